#include "inflater.h"

namespace tessel {

StreamInflater::~StreamInflater() {
  if (initialised_) inflateEnd(&z_);
}

void StreamInflater::begin(unsigned char* out, uint32_t capacity, uint32_t total) {
  if (initialised_) inflateEnd(&z_);
  initialised_ = false;
  z_ = z_stream{};
  toBuffer_ = capacity == 0;
  left_ = toBuffer_ ? 1 : capacity;
  remaining_ = total;
  err_ = inflateInit(&z_);
  if (err_ != Z_OK) {
    ended_ = true;
    return;
  }
  initialised_ = true;
  ended_ = false;
  z_.next_out = toBuffer_ ? spare_ : out;
  z_.avail_out = 0;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  // With no data at all, uncompress calls inflate at once with no input.
  if (remaining_ == 0) run();
}

bool StreamInflater::feed(const unsigned char* p, size_t n) {
  if (ended_) return false;
  // Pieces are never longer than the data (32 bits), so they fit avail_in.
  z_.next_in = const_cast<unsigned char*>(p);
  z_.avail_in = uInt(n);
  remaining_ -= uint32_t(n);
  run();
  return !ended_;
}

void StreamInflater::run() {
  for (;;) {
    if (z_.avail_out == 0) {
      z_.avail_out = left_;
      left_ = 0;
    }
    // uncompress hands over the whole data before its first call; here a
    // call waits for the next piece while data remains.
    if (z_.avail_in == 0 && remaining_ > 0) return;
    err_ = inflate(&z_, Z_NO_FLUSH);
    if (err_ != Z_OK) {
      ended_ = true;
      return;
    }
  }
}

int StreamInflater::finish(uint64_t& produced) {
  // uncompress sets the output length to 0 before it starts; with no
  // output space it is never updated.
  produced = 0;
  if (!initialised_) return err_;
  // Data that never came (a caller that stops early) counts as input that
  // ended, which is what uncompress would have seen.
  if (!ended_) {
    remaining_ = 0;
    run();
  }
  uint64_t left = left_;
  if (!toBuffer_)
    produced = z_.total_out;
  else if (z_.total_out && err_ == Z_BUF_ERROR)
    left = 1;
  uInt availOut = z_.avail_out;
  inflateEnd(&z_);
  initialised_ = false;
  if (err_ == Z_STREAM_END) return Z_OK;
  if (err_ == Z_NEED_DICT) return Z_DATA_ERROR;
  if (err_ == Z_BUF_ERROR && left + availOut != 0) return Z_DATA_ERROR;
  return err_;
}

}  // namespace tessel
