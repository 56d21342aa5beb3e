// SPDX-License-Identifier: GPL-2.0-only
// The run: one sequential pass over the stream that hands the selected
// blocks, in batches, to inflation and then to one writer that reports and
// places them strictly in stream order.
#pragma once

#include "log.h"
#include "source.h"
#include "stream.h"

namespace tessel {

// Runs the whole stream, with inflation on the CPUs this process may run
// on (on one, everything on the calling thread); returns the exit status.
int runStream(Source& source, Selection& selection, Log& log);

}  // namespace tessel
