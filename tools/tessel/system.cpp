#include "system.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessel {

namespace {

// The lowest descriptor of our own: 0, 1 and 2 stay the standard streams,
// closed or not.
constexpr int kFirstOwnFd = 3;

}  // namespace

unsigned availableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

int aboveStandard(int fd) {
  if (fd < 0 || fd >= kFirstOwnFd) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnFd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace tessel
