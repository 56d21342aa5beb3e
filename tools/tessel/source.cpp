// SPDX-License-Identifier: GPL-2.0-only
#include "source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessel {

Source::Source() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    seekable_ = at >= 0;
    if (seekable_) offset_ = uint64_t(at);
  }
  // A descriptor open for writing only is never readable: poll would wait
  // on it for ever where the read itself fails at once.
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  regular_ = seekable_ || (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY);
}

void Source::cancelWith(const std::atomic<bool>* flag, int fd) {
  cancelled_ = flag;
  cancelFd_ = fd;
}

Source::Read Source::read(unsigned char* p, size_t n, bool mayWait, size_t& got) {
  got = 0;
  while (!eof_) {
    if (readingStopped()) break;
    if (!regular_ && !readable()) {
      if (!mayWait) return Read::kWouldWait;
      // Waits here, where the wait can be ended, not in read() itself.
      if (!waitReadable()) continue;
    }
    ssize_t r = ::read(STDIN_FILENO, p, n);
    if (r > 0) {
      got = size_t(r);
      offset_ += got;
      return Read::kData;
    }
    if (r == 0) break;
    // EAGAIN: a non-blocking descriptor, shared; the wait above comes first.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    error_ = errno;
    break;
  }
  eof_ = true;
  return Read::kEnd;
}

bool Source::readingStopped() {
  if (cancelled_ && cancelled_->load(std::memory_order_acquire)) return true;
  interruption_ = interrupts_ ? interrupts_->received() : 0;
  return interruption_ != 0;
}

bool Source::seekForward(uint64_t n) {
  if (!seekable_ || eof_) return false;
  off_t at = ::lseek(STDIN_FILENO, off_t(n), SEEK_CUR);
  if (at < 0) return false;
  offset_ = uint64_t(at);
  return true;
}

void Source::leaveAt(int64_t at) {
  if (seekable_ && at >= 0) ::lseek(STDIN_FILENO, off_t(at), SEEK_SET);
}

bool Source::readable() {
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  int r;
  do {
    r = ::poll(&fd, 1, 0);
  } while (r < 0 && errno == EINTR);
  // An error or a hang-up: the read itself tells.
  return r != 0;
}

bool Source::waitReadable() {
  // Standard input, then whichever of the two ends is there (a descriptor
  // of -1 is left out by poll).
  struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                          {cancelFd_, POLLIN, 0},
                          {interrupts_ ? interrupts_->fd() : -1, POLLIN, 0}};
  // The interrupt signals are held off from the look at them to the wait,
  // which lets them in: one that comes in between ends the wait at once.
  sigset_t held, open;
  interruptSignals(&held);
  ::pthread_sigmask(SIG_BLOCK, &held, &open);
  bool readable = true;
  for (;;) {
    if (readingStopped()) {
      readable = false;
      break;
    }
    int r = ::ppoll(fds, 3, nullptr, &open);
    if (r < 0 && errno == EINTR) continue;
    // An error: the read itself reports.
    if (r > 0 && (fds[1].revents || fds[2].revents)) readable = !readingStopped();
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
  return readable;
}

}  // namespace tessel
