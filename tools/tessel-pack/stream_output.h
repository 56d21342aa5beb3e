// SPDX-License-Identifier: GPL-2.0-only
// The stream on standard output: the header, the records through a large
// stdio buffer, and the header's count written over at the end when it was
// not known at the start. The first failure is kept with its errno.
//
// Locking: none; the packer's main thread alone writes the stream.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pack {

class StreamOutput {
 public:
  StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  // The header line: with the count when it is known, else with
  // kCountDigits zeros, which rewriteCount may fill in later.
  void header(uint64_t blockSize, uint64_t count, bool countKnown);

  // One record: its line, its zlib data and the separator.
  void record(uint64_t number, const unsigned char* data, uint64_t length);

  // Sends everything buffered; 0 or the errno of the first failure.
  int flush();
  int error() const { return error_; }

  // Writes the count over the header's zeros, after flush(), when standard
  // output is a file that can be written in place (else does nothing); 0
  // or the errno of the failure.
  int rewriteCount(uint64_t count);

 private:
  void write(const void* data, size_t n);
  // Writes a line made of format and two numbers; its length.
  int print(const char* format, uint64_t a, uint64_t b);

  static char buffer_[size_t(1) << 20];
  int error_ = 0;
  off_t rewriteAt_ = -1;  // where the count goes when it is known only at the end
};

}  // namespace pack
