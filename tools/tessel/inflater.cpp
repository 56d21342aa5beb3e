// SPDX-License-Identifier: GPL-2.0-only
#include "inflater.h"

#include <libdeflate.h>

namespace tessel {

namespace {

// A zlib stream of one stored zero byte: inflating it with Z_NO_FLUSH makes
// zlib allocate the stream's window, which it otherwise does on the first
// record that needs one (and which inflateReset keeps).
const unsigned char kOneZero[] = {0x78, 0x01, 0x01, 0x01, 0x00, 0xfe,
                                  0xff, 0x00, 0x00, 0x01, 0x00, 0x01};

}  // namespace

Inflater::~Inflater() {
  if (open_) inflateEnd(&z_);
}

bool Inflater::open() {
  if (open_) return true;
  if (!repeats_.open()) return false;
  z_ = z_stream{};
  if (inflateInit(&z_) != Z_OK) return false;
  open_ = true;
  unsigned char byte;
  z_.next_in = const_cast<unsigned char*>(kOneZero);
  z_.avail_in = sizeof kOneZero;
  z_.next_out = &byte;
  z_.avail_out = 1;
  if (::inflate(&z_, Z_NO_FLUSH) == Z_STREAM_END) return true;
  inflateEnd(&z_);
  open_ = false;
  return false;
}

int Inflater::inflate(unsigned char* out, uint32_t capacity, const unsigned char* data,
                      uint32_t length, uint64_t& produced) {
  if (open_ && capacity > 0) {
    // One call with the whole data and output space decodes exactly what
    // uncompress's loop decodes; Z_FINISH only spares zlib the copy into
    // its window of a stream that ends in this call.
    inflateReset(&z_);
    inflateValidate(&z_, 0);
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = length;
    z_.next_out = out;
    z_.avail_out = capacity;
    if (::inflate(&z_, Z_FINISH) == Z_STREAM_END) {
      // The stream ended right after its trailer: the four bytes before
      // next_in, the Adler-32 of the output in big-endian order.
      const unsigned char* t = z_.next_in - 4;
      uint32_t trailer = uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3];
      if (libdeflate_adler32(1, out, z_.total_out) == trailer) {
        produced = z_.total_out;
        return Z_OK;
      }
    }
  }
  begin(out, capacity, length);
  if (length > 0) feed(data, length);
  return finish(produced);
}

int Inflater::inflateBlock(unsigned char* out, uint32_t capacity, const unsigned char* data,
                           uint32_t length, uint64_t& produced, bool& zero) {
  int status;
  int fill;
  if (repeats_.reuse(out, capacity, data, length, status, produced)) {
    fill = produced > 0 ? out[0] : -1;
  } else {
    status = inflate(out, capacity, data, length, produced);
    fill = uniformByte(out, produced);
    repeats_.keep(fill, capacity, data, length, status, produced);
  }
  zero = fill == 0;
  return status;
}

void Inflater::begin(unsigned char* out, uint32_t capacity, uint32_t total) {
  toBuffer_ = capacity == 0;
  left_ = toBuffer_ ? 1 : capacity;
  remaining_ = total;
  if (!open_) {
    err_ = Z_MEM_ERROR;
    ended_ = true;
    return;
  }
  inflateReset(&z_);
  inflateValidate(&z_, 1);
  err_ = Z_OK;
  ended_ = false;
  z_.next_out = toBuffer_ ? spare_ : out;
  z_.avail_out = 0;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  // With no data at all, uncompress calls inflate at once with no input.
  if (remaining_ == 0) inflateAvailable();
}

void Inflater::feed(const unsigned char* p, size_t n) {
  if (ended_) return;
  // Pieces are never longer than the data (32 bits), so they fit avail_in.
  z_.next_in = const_cast<unsigned char*>(p);
  z_.avail_in = uInt(n);
  remaining_ -= uint32_t(n);
  inflateAvailable();
}

void Inflater::inflateAvailable() {
  for (;;) {
    if (z_.avail_out == 0) {
      z_.avail_out = left_;
      left_ = 0;
    }
    // uncompress hands over the whole data before its first call; here a
    // call waits for the next piece while data remains.
    if (z_.avail_in == 0 && remaining_ > 0) return;
    err_ = ::inflate(&z_, Z_NO_FLUSH);
    if (err_ != Z_OK) {
      ended_ = true;
      return;
    }
  }
}

int Inflater::finish(uint64_t& produced) {
  // uncompress sets the output length to 0 before it starts; with no
  // output space it is never updated.
  produced = 0;
  if (!open_) return err_;
  // Data that never came (a caller that stops early) counts as input that
  // ended, which is what uncompress would have seen.
  if (!ended_) {
    remaining_ = 0;
    inflateAvailable();
  }
  uint64_t left = left_;
  if (!toBuffer_)
    produced = z_.total_out;
  else if (z_.total_out && err_ == Z_BUF_ERROR)
    left = 1;
  ended_ = true;
  if (err_ == Z_STREAM_END) return Z_OK;
  if (err_ == Z_NEED_DICT) return Z_DATA_ERROR;
  if (err_ == Z_BUF_ERROR && left + z_.avail_out != 0) return Z_DATA_ERROR;
  return err_;
}

}  // namespace tessel
