// SPDX-License-Identifier: GPL-2.0-only
// How tessel-pack cuts its work (see plan.h).
//
// Locking: none.
#include "plan.h"

#include <algorithm>

namespace pack {

namespace {

// A job, what one worker compresses at a time: about kJobBytes of blocks,
// at least one, at most kMaxJobRecords.
constexpr uint64_t kJobBytes = uint64_t(256) << 10;
constexpr uint64_t kMaxJobRecords = 1024;
// The ring of jobs compressed ahead of the writer: about kRingBytes of
// blocks and at most kMaxRingRecords records, but one job more than there
// are workers.
constexpr uint64_t kRingBytes = uint64_t(16) << 20;
constexpr uint64_t kMaxRingRecords = uint64_t(1) << 16;
// At most this many bytes of blocks are compressed at the same time (but one
// block), so that very large blocks take fewer cores.
constexpr uint64_t kMaxParallelBytes = uint64_t(256) << 20;

}  // namespace

uint64_t blocksOf(uint64_t bytes, uint64_t blockSize) {
  return bytes / blockSize + (bytes % blockSize != 0);
}

Plan Plan::of(uint64_t blockSize, unsigned cores) {
  Plan p;
  p.window = std::clamp<uint64_t>(kWindowBytes / blockSize, 1, kMaxWindowRecords);
  p.perJob = std::clamp<uint64_t>(kJobBytes / blockSize, 1, kMaxJobRecords);
  uint64_t parallel = std::max<uint64_t>(kMaxParallelBytes / blockSize, 1);
  p.workers = unsigned(std::min<uint64_t>(cores, parallel));
  p.jobs = std::min(kRingBytes / (p.perJob * blockSize), kMaxRingRecords / p.perJob);
  p.jobs = std::max<uint64_t>(p.jobs, uint64_t(p.workers) + 1);
  p.chunk = p.window * ((p.workers + p.window - 1) / p.window);
  return p;
}

void Plan::fit(uint64_t blocks) {
  blocks = std::max<uint64_t>(blocks, 1);
  perJob = std::min(perJob, blocks);
  uint64_t needed = (blocks + perJob - 1) / perJob;
  jobs = std::min(jobs, needed);
  workers = unsigned(std::min<uint64_t>(workers, needed));
}

void Plan::fitImage(uint64_t blocks) {
  fit(blocks);
  chunk = std::min(chunk, window * ((blocks + window - 1) / window));
  chunk = std::max<uint64_t>(chunk, 1);
}

bool Plan::chunkFree(uint64_t b, uint64_t written) const {
  uint64_t first = b / chunk * chunk;
  return first < 2 * chunk || written + chunk >= first;
}

bool Plan::claimable(uint64_t first, uint64_t total, uint64_t available,
                     uint64_t written) const {
  if (first >= total) return false;
  uint64_t last = std::min(first + perJob, total);
  return last <= available && first < written + jobs * perJob;
}

}  // namespace pack
