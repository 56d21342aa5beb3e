// Interrupt signals. SIGINT, SIGTERM and SIGHUP end the reading of the
// stream: the run then ends as at the end of its input (every block read in
// full is reported and placed, the image extended, the final newline
// printed) and exits with 128 + the signal's number. A second signal ends
// the process at once, by that signal's default action.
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
  // be ended); -1 when none are caught, for want of a pipe.
  int fd() const { return read_.get(); }

 private:
  static constexpr int kCount = 3;  // SIGINT, SIGTERM, SIGHUP
  Fd read_, write_;                 // the pipe that the handler writes to
  struct sigaction saved_[kCount];  // the dispositions found
  bool installed_[kCount] = {};     // the ones replaced
};

// The name of an interrupt signal ("SIGINT").
const char* signalName(int signo);

}  // namespace tessel
