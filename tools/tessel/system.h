// What tessel and tessel-pack both ask of the system: the CPUs they may run
// on, descriptors of their own above the standard three, and signals that
// must not end the process while it runs.
//
// Locking: none. SignalsIgnored keeps the dispositions it found, for the
// thread that made it (main) to put back.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace tessel {

// The CPUs of this process's affinity mask (at least 1).
unsigned availableCores();

// Moves fd, a descriptor the program opened, to a close-on-exec one of 3 or
// above when it is not one already, so that a standard stream closed at the
// start never hands its number to it. The descriptor, or -1 (fd is closed;
// errno is that of the failed move). A negative fd is given back as it is.
int aboveStandard(int fd);

// Ignores the given signals (at most two) while it lives; the dispositions
// found are restored after. For the signals a failed write raises (SIGPIPE,
// SIGXFSZ): the write then fails with EPIPE or EFBIG and is reported,
// instead of ending the process without a word.
class SignalsIgnored {
 public:
  explicit SignalsIgnored(std::initializer_list<int> signals);
  SignalsIgnored(const SignalsIgnored&) = delete;
  SignalsIgnored& operator=(const SignalsIgnored&) = delete;
  ~SignalsIgnored();

 private:
  static constexpr int kMax = 2;
  int count_ = 0;                 // signals_[0, count_) are the ones given
  int signals_[kMax] = {};        // those signals
  struct sigaction saved_[kMax];  // the dispositions found
  bool installed_[kMax] = {};     // the ones replaced
};

}  // namespace tessel
