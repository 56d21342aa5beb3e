// SPDX-License-Identifier: GPL-2.0-only
// How the end of the run reaches the reader's reads (see cancellation.h).
//
// Locking: the reader alone.
#include "cancellation.h"

namespace tessel {

Cancellation::Cancellation(Source& source, Flow& flow) : source_(source), flow_(flow) {
  // A fatal error found on the reader's own thread ends its reads too.
  source_.cancelWith(&flow_.overFlag(), -1);
}

Cancellation::~Cancellation() {
  source_.cancelWith(nullptr, -1);
  flow_.wakeWith(-1);
}

bool Cancellation::makeWakeable() {
  if (wakeRead_.get() >= 0) return true;
  if (!makePipe(wakeRead_, wakeWrite_)) return false;
  source_.cancelWith(&flow_.overFlag(), wakeRead_.get());
  flow_.wakeWith(wakeWrite_.get());
  return true;
}

}  // namespace tessel
