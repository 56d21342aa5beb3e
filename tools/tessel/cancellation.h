// SPDX-License-Identifier: GPL-2.0-only
// How the end of the run reaches the reader's reads: the flow's end flag,
// watched by the input, and, once workers run (another thread may then end
// the run while the reader waits in a read), a wake pipe that the flow
// writes to as the run ends. The pipe is made only when workers are to
// start, so that a run on one CPU opens no descriptor of its own for it.
//
// Locking: used by the reader alone, before workers start and after they
// are joined; the flow guards its copy of the wake descriptor.
#pragma once

#include "descriptors.h"
#include "flow.h"
#include "source.h"

namespace tessel {

class Cancellation {
 public:
  Cancellation(Source& source, Flow& flow);
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  ~Cancellation();

  // Makes the wake pipe, once; false when it cannot be had (then no worker
  // may run).
  bool makeWakeable();

 private:
  Source& source_;
  Flow& flow_;
  Fd wakeRead_, wakeWrite_;  // readable once the run is over
};

}  // namespace tessel
