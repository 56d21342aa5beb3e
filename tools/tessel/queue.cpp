// SPDX-License-Identifier: GPL-2.0-only
// The job queue (see queue.h).
//
// Locking: every call with the flow's mutex held.
#include "queue.h"

#include <cstdint>

namespace tessel {

namespace {

// Output bytes of the jobs a thread claims at once: several small blocks,
// or one larger one.
constexpr uint64_t kClaimBytes = uint64_t(32) << 10;

}  // namespace

Claim Queue::claim() {
  Batch* b = waiting_.front();
  Claim c{b, b->claimed, b->claimed};
  uint64_t bytes = 0;
  do {
    const Block* block = b->jobs[c.last].block();
    bytes += block ? block->size : 0;
    ++c.last;
  } while (c.last < b->jobs.size() && bytes < kClaimBytes);
  b->claimed = c.last;
  if (b->claimed == b->jobs.size()) waiting_.pop_front();
  return c;
}

bool Queue::finish(const Claim& c) {
  c.batch->finished += c.last - c.first;
  return c.batch->ready();
}

}  // namespace tessel
