#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stream.h"

namespace tessel {

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool allZero(const unsigned char* p, uint64_t n) {
  return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, size_t(n - 1)) == 0;
}

void Log::mark(uint32_t number) {
  char text[kMarkRoom];
  write(text, formatMark(number, text));
}

void Log::error(const char* what, int err) {
  print("%s: %s\n", what, std::strerror(err));
}

void Log::write(const char* text, size_t n) {
  if (n > 0) writeAll(STDERR_FILENO, text, n);
}

void Log::print(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  write(text, std::min(size_t(n), sizeof text - 1));
}

Image::Image() {
  struct stat st;
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  // An output opened for appending takes every write at its end, so no
  // block may be left to an extension there.
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      !(flags & O_APPEND)) {
    sparse_ = true;
    end_ = st.st_size;
    final_ = end_;
  }
}

Image::Fault Image::place(int64_t offset, const unsigned char* p, uint64_t n, bool zero) {
  if (n == 0) {
    if (!seekTo(offset)) return Fault::kSeek;
    position_ = offset;
    return Fault::kNone;
  }
  if (sparse_ && zero && offset >= end_) {
    // Left to the extension at the end; checked now as the write would be.
    if (!seekTo(offset)) return Fault::kSeek;
    if (!seekTo(offset + int64_t(n))) {
      error_ = EFBIG;
      return Fault::kWrite;
    }
    final_ = std::max(final_, offset + int64_t(n));
    position_ = offset + int64_t(n);
    return Fault::kNone;
  }
  uint64_t done = 0;
  while (done < n) {
    size_t chunk = size_t(std::min<uint64_t>(n - done, SSIZE_MAX));
    ssize_t w = ::pwrite(STDOUT_FILENO, p + done, chunk, off_t(offset + int64_t(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = w < 0 ? errno : EIO;
      // Nothing written: tell a failed positioning from a failed write.
      if (done == 0 && w < 0 && !seekTo(offset)) return Fault::kSeek;
      if (sparse_) end_ = std::max(end_, offset + int64_t(done));
      position_ = offset + int64_t(done);
      return Fault::kWrite;
    }
    done += uint64_t(w);
  }
  if (sparse_) end_ = std::max(end_, offset + int64_t(n));
  position_ = offset + int64_t(n);
  return Fault::kNone;
}

uint64_t Image::placeRun(int64_t offset, const struct iovec* parts, int count) {
  ssize_t w;
  do {
    w = ::pwritev(STDOUT_FILENO, parts, count, off_t(offset));
  } while (w < 0 && errno == EINTR);
  if (w <= 0) return 0;
  if (sparse_) end_ = std::max(end_, offset + int64_t(w));
  position_ = offset + int64_t(w);
  return uint64_t(w);
}

Image::Fault Image::finish() {
  if (position_ >= 0 && !seekTo(position_)) return Fault::kSeek;
  if (!sparse_ || final_ <= end_) return Fault::kNone;
  while (::ftruncate(STDOUT_FILENO, off_t(final_)) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    return Fault::kWrite;
  }
  end_ = final_;
  return Fault::kNone;
}

bool Image::seekTo(int64_t offset) {
  if (::lseek(STDOUT_FILENO, off_t(offset), SEEK_SET) >= 0) return true;
  error_ = errno;
  return false;
}

}  // namespace tessel
