// SPDX-License-Identifier: GPL-2.0-only
// The job queue: which jobs of the sealed batches wait to be inflated, the
// claims of runs of them, and their count as finished. Batches are claimed
// from in stream order: a thread with nothing else to do claims a run of
// jobs of the oldest batch with jobs not yet claimed.
//
// Locking: a Queue has no lock of its own. Its owner, the Flow, calls every
// method with the flow's mutex held (see flow.h), which so guards every
// field here and every batch's claimed and finished counts.
#pragma once

#include <cstddef>
#include <deque>

#include "pool.h"

namespace tessel {

// A run of jobs [first, last) of one batch, claimed by one thread.
struct Claim {
  Batch* batch = nullptr;
  size_t first = 0;
  size_t last = 0;
};

class Queue {
 public:
  // A sealed batch (with at least one job) waits to be claimed from.
  void add(Batch* b) { waiting_.push_back(b); }

  // The oldest batch with a job not claimed; nullptr when none.
  Batch* waiting() const { return waiting_.empty() ? nullptr : waiting_.front(); }

  // Claims a run of jobs of waiting(), which is not null: several small
  // blocks, or one larger one.
  Claim claim();

  // Counts a claim's jobs as finished; whether that makes its batch ready.
  static bool finish(const Claim& c);

 private:
  std::deque<Batch*> waiting_;  // sealed batches with jobs not claimed, in stream order
};

}  // namespace tessel
