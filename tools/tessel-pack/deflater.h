// SPDX-License-Identifier: GPL-2.0-only
// One core's deflate state, made once and reset for every block, so that the
// workers allocate nothing while they run.
//
// Locking: none; each Deflater belongs to one worker.
#pragma once

#include <zlib.h>

#include <cstdint>

namespace pack {

class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater();

  // False when zlib cannot make the state.
  bool init(int level);

  // Compresses size bytes of plain into packed (capacity bytes, at least
  // compressBound(size)) as one zlib stream, the bytes compress2 makes;
  // Z_OK and the length, or zlib's status.
  int compress(const unsigned char* plain, uint64_t size, unsigned char* packed, uLong capacity,
               uLong& length);

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace pack
