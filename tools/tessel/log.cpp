#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stream.h"

namespace tessel {

namespace {

// Waits until fd takes a write (or has failed: the write then tells); false
// when even the wait fails.
bool waitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    // A non-blocking descriptor (shared with whoever made it so) that is
    // full: nothing is dropped, the write waits as a blocking one would.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(fd)) return false;
      continue;
    }
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

void Log::mark(uint32_t number) {
  char text[kMarkRoom];
  write(text, formatMark(number, text));
}

void Log::error(const char* what, int err) {
  print("%s: %s\n", what, std::strerror(err));
}

void Log::write(const char* text, size_t n) {
  if (n == 0 || failed_) return;
  // A failed write (a closed progress pipe, a full disk) ends the messages
  // only; what was cut short of this one is not retried.
  failed_ = !writeAll(STDERR_FILENO, text, n);
  lineOpen_ = text[n - 1] != '\n';
}

void Log::endLine() {
  if (lineOpen_) write("\n", 1);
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

}  // namespace tessel
