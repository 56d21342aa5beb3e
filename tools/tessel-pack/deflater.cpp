// SPDX-License-Identifier: GPL-2.0-only
// One core's deflate state (see deflater.h).
//
// Locking: none.
#include "deflater.h"

namespace pack {

Deflater::~Deflater() {
  if (ready_) deflateEnd(&z_);
}

bool Deflater::init(int level) { return ready_ = deflateInit(&z_, level) == Z_OK; }

int Deflater::compress(const unsigned char* plain, uint64_t size, unsigned char* packed,
                       uLong capacity, uLong& length) {
  // Keeps the level and the memory deflateInit took, and sets total_out back to zero, so the
  // length below counts this block alone.
  deflateReset(&z_);
  z_.next_in = const_cast<Bytef*>(plain);
  z_.avail_in = uInt(size);
  z_.next_out = packed;
  z_.avail_out = uInt(capacity);
  int status = deflate(&z_, Z_FINISH);
  // Z_OK here means packed filled up before the stream ended; passed on, it would read as success.
  if (status != Z_STREAM_END) return status == Z_OK ? Z_BUF_ERROR : status;
  length = z_.total_out;
  return Z_OK;
}

}  // namespace pack
