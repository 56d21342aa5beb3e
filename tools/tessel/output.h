// SPDX-License-Identifier: GPL-2.0-only
// Standard output as the run takes it over before anything is read: the
// checks that it is neither standard error nor standard input, and
// positioned writes on a file opened for appending.
//
// Locking: none. Output is used before any thread starts.
#pragma once

#include "log.h"

namespace tessel {

// Standard output as the run takes it over, before anything is read.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Sets O_APPEND again where prepare() cleared it.
  ~Output();

  // Refuses a standard output that is also standard error (the same
  // regular file or block device: messages would land in the image),
  // saying why only where that cannot damage it (an empty file), and one
  // that is also standard input (the blocks would land on the stream),
  // saying why; makes
  // a regular file or block device opened for appending take positioned
  // writes (O_APPEND cleared). False when the run must not start.
  bool prepare(Log& log);

 private:
  bool appendCleared_ = false;  // O_APPEND was set and is to be set again
};

}  // namespace tessel
