/*
 * Keeps one lasting end state for standard input: end of file, a read error or a cancellation sets
 * eof_, after which reads return 0 and seeks are refused. Input that may wait is polled first, at
 * once to decide on the hook, then together with the cancel descriptor.
 */
#include "input.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessel {

Source::Source() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
    seekable_ = ::lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0;
  regular_ = seekable_;
}

void Source::cancelWith(const std::atomic<bool>* flag, int fd) {
  cancelled_ = flag;
  cancelFd_ = fd;
}

size_t Source::read(unsigned char* p, size_t n, WaitHook* hook) {
  bool told = false;
  while (!eof_) {
    if (cancelled_ && cancelled_->load(std::memory_order_acquire)) break;
    if (!regular_) {
      // At most one hook call per read, even when EINTR or EAGAIN repeats the loop.
      if (!told && hook && !readable()) {
        told = true;
        hook->beforeWait();
        continue;  // the hook may have ended the run
      }
      if (cancelFd_ >= 0 && !waitReadable()) break;
    }
    ssize_t r = ::read(STDIN_FILENO, p, n);
    if (r > 0) return size_t(r);
    if (r < 0 && errno == EINTR) continue;
    // Without a cancel descriptor nothing above has waited, so this polls before retrying instead
    // of spinning.
    if (r < 0 && errno == EAGAIN) {
      // A non-blocking descriptor shared with another program.
      if (cancelFd_ < 0) waitReadable();
      continue;
    }
    break;
  }
  eof_ = true;
  return 0;
}

bool Source::seekForward(uint64_t n) {
  if (!seekable_ || eof_) return false;
  // May land past a regular file's end; the next read then returns 0.
  return ::lseek(STDIN_FILENO, off_t(n), SEEK_CUR) >= 0;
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
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, cancelFd_ >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the read itself report
    // Tested before input, so cancellation wins when both are ready.
    if (cancelFd_ >= 0 && fds[1].revents) return false;
    return true;
  }
}

}  // namespace tessel
