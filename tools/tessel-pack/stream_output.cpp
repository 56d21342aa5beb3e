// SPDX-License-Identifier: GPL-2.0-only
// The stream on standard output (see stream_output.h).
//
// Locking: none.
#include "stream_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "system.h"

namespace pack {

namespace {

// Width of a block count written before it is known (64 bits in hexadecimal,
// as "%016" PRIx64 writes it).
constexpr int kCountDigits = 16;

// Where a header's count can be written over at the end: the offset of
// standard output when it is a regular file or a block device that is not
// appending; -1 otherwise.
off_t rewritableOffset() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return -1;
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_APPEND)) return -1;
  return ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

}  // namespace

char StreamOutput::buffer_[size_t(1) << 20];

StreamOutput::StreamOutput() { std::setvbuf(stdout, buffer_, _IOFBF, sizeof buffer_); }

void StreamOutput::header(uint64_t blockSize, uint64_t count, bool countKnown) {
  if (countKnown) {
    print("zblocks: %" PRIx64 " %" PRIx64 "\n", blockSize, count);
    return;
  }
  off_t at = rewritableOffset();
  int n = print("zblocks: %" PRIx64 " %016" PRIx64 "\n", blockSize, 0);
  if (at >= 0) rewriteAt_ = at + n - 1 - kCountDigits;
}

void StreamOutput::record(uint64_t number, const unsigned char* data, uint64_t length) {
  print("zblock: %" PRIx64 " %" PRIx64 "\n", number, length);
  write(data, length);
  write("\n", 1);
}

void StreamOutput::write(const void* data, size_t n) {
  if (error_ != 0) return;
  errno = 0;
  if (std::fwrite(data, 1, n, stdout) != n) error_ = errno ? errno : EIO;
}

int StreamOutput::print(const char* format, uint64_t a, uint64_t b) {
  char line[80];
  int n = std::snprintf(line, sizeof line, format, a, b);
  write(line, size_t(n));
  return n;
}

int StreamOutput::flush() {
  if (error_ != 0) return error_;
  errno = 0;
  if (std::fflush(stdout) != 0) error_ = errno ? errno : EIO;
  return error_;
}

int StreamOutput::rewriteCount(uint64_t count) {
  if (rewriteAt_ < 0) return 0;
  char digits[kCountDigits + 1];
  std::snprintf(digits, sizeof digits, "%016" PRIx64, count);
  return tessel::writeAllAt(STDOUT_FILENO, digits, kCountDigits, rewriteAt_);
}

}  // namespace pack
