/*
 * Counts usable CPUs, moves descriptors clear of 0 to 2, and swaps signal dispositions for an
 * object's lifetime.
 */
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
