// SPDX-License-Identifier: GPL-2.0-only
// Interrupt signals. SIGINT, SIGTERM and SIGHUP end the reading of the
// stream: the run then ends as at the end of its input (every block read in
// full is reported and placed, the image extended, the final newline
// printed) and exits with 128 + the signal's number. A second signal ends
// the process at once, by that signal's default action. They need no free
// descriptor: the worker threads hold them off (so they reach the reader),
// and the reader holds them off from its last look at them until its wait
// for input lets them in, so one that comes meanwhile ends that wait.
#pragma once

#include <signal.h>

#include "descriptors.h"

namespace tessel {

// Catches the interrupt signals while it lives. The handlers are the
// process's only for that time and the dispositions found are restored
// after, so that a caller of main sees no change; a signal that was ignored
// at the start (as under nohup) stays ignored.
class Interrupts {
 public:
  Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  ~Interrupts();

  // The number of the first signal caught, 0 before any.
  int received() const;

  // Readable once a signal has been caught (so that a read that waits can
  // be ended); -1 for want of a pipe (the signals are caught all the same).
  int fd() const { return read_.get(); }

 private:
  static constexpr int kCount = 3;  // SIGINT, SIGTERM, SIGHUP
  Fd read_, write_;                 // the pipe that the handler writes to
  struct sigaction saved_[kCount];  // the dispositions found
  bool installed_[kCount] = {};     // the ones replaced
};

// The set of the interrupt signals.
void interruptSignals(sigset_t* set);

// The name of an interrupt signal ("SIGINT").
const char* signalName(int signo);

}  // namespace tessel
