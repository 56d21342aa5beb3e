// SPDX-License-Identifier: GPL-2.0-only
#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include "system.h"

namespace tessel {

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
