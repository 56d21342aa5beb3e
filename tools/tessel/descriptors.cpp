#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace tessel {

namespace {

// The lowest descriptor of our own: 0, 1 and 2 stay the standard streams,
// closed or not.
constexpr int kFirstOwnFd = 3;

// Moves fd to a close-on-exec descriptor of kFirstOwnFd or above (when it
// is not one already); the new descriptor, or -1 (fd closed).
int aboveStandard(int fd) {
  if (fd < 0 || fd >= kFirstOwnFd) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnFd);
  ::close(fd);
  return moved;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Both ends are moved before either is checked, so that neither is left
  // behind on a standard descriptor.
  readEnd.reset(aboveStandard(fds[0]));
  writeEnd.reset(aboveStandard(fds[1]));
  if (readEnd.get() >= 0 && writeEnd.get() >= 0) return true;
  readEnd.reset(-1);
  writeEnd.reset(-1);
  return false;
}

}  // namespace tessel
