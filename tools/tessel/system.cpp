// SPDX-License-Identifier: GPL-2.0-only
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessel {

namespace {

// The lowest descriptor of our own: 0, 1 and 2 stay the standard streams,
// closed or not.
constexpr int kFirstOwnFd = 3;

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

int writeAllAt(int fd, const void* p, size_t n, off_t offset) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, c, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    c += w;
    n -= size_t(w);
    offset += w;
  }
  return 0;
}

bool sameFile(int fd, const struct stat& st) {
  struct stat other;
  if (::fstat(fd, &other) != 0) return false;
  if (S_ISBLK(st.st_mode)) return S_ISBLK(other.st_mode) && other.st_rdev == st.st_rdev;
  return S_ISREG(st.st_mode) && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

unsigned availableCores() {
  cpu_set_t set;
  // A kernel CPU mask wider than cpu_set_t also fails here, giving 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

int aboveStandard(int fd) {
  if (fd < 0 || fd >= kFirstOwnFd) return fd;
  // Takes the lowest free number from 3 up: 1 becomes 4 when 3 is in use.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnFd);
  // close may overwrite the errno of a failed fcntl.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

SignalsIgnored::SignalsIgnored(std::initializer_list<int> signals) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signo : signals) {
    if (count_ == kMax) break;
    signals_[count_] = signo;
    // A failed sigaction leaves no disposition to restore, so the destructor skips that entry.
    installed_[count_] = ::sigaction(signo, &ignore, &saved_[count_]) == 0;
    ++count_;
  }
}

SignalsIgnored::~SignalsIgnored() {
  for (int i = 0; i < count_; ++i)
    if (installed_[i]) ::sigaction(signals_[i], &saved_[i], nullptr);
}

}  // namespace tessel
