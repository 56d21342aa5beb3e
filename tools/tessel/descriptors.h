// SPDX-License-Identifier: GPL-2.0-only
// File descriptors that tessel opens itself. Each is close-on-exec and
// numbered 3 or above, so that one never takes the place of a standard
// stream that was closed when tessel started (a closed standard input must
// not become a pipe of our own).
#pragma once

namespace tessel {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  void reset(int fd);
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Makes a non-blocking pipe of two such descriptors; false (both left
// closed) when it cannot.
bool makePipe(Fd& readEnd, Fd& writeEnd);

}  // namespace tessel
