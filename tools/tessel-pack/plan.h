// SPDX-License-Identifier: GPL-2.0-only
// How tessel-pack cuts its work for a block size and the cores at hand: the
// shuffle windows, the jobs, the ring of slots, the chunks of a streamed
// image, and when a job or a chunk may be taken. None of it changes the
// stream: only how much runs at once. Pure functions of their arguments.
//
// Locking: none; a Plan is the packer's, fixed before any worker starts.
#pragma once

#include <cstdint>

namespace pack {

// Records are shuffled within windows of this many bytes of the image
// (whole blocks, at least one), and of at most kMaxWindowRecords records.
constexpr uint64_t kWindowBytes = uint64_t(16) << 20;
constexpr uint64_t kMaxWindowRecords = uint64_t(1) << 18;

// The blocks of an image of `bytes` bytes, a partial last one included.
uint64_t blocksOf(uint64_t bytes, uint64_t blockSize);

// Records and blocks are counted alike: window w holds records and blocks
// w * window .. (w + 1) * window - 1, the records in the window's order. A
// chunk of whole windows is what one of two buffers holds of a streamed
// image; the order of two chunks is kept.
struct Plan {
  unsigned workers = 1;  // compressing threads, at most one per core
  uint64_t window = 1;   // records per shuffle window
  uint64_t perJob = 1;   // records per job
  uint64_t jobs = 1;     // slots in the ring
  uint64_t chunk = 1;    // blocks per chunk: whole windows, at least one per worker

  // The plan for blocks of blockSize bytes on this many cores.
  static Plan of(uint64_t blockSize, unsigned cores);

  // Takes no more jobs, slots and workers than an image of `blocks` blocks
  // needs.
  void fit(uint64_t blocks);

  // The same for a positioned image, whose chunks then hold no more
  // windows than the image has.
  void fitImage(uint64_t blocks);

  // Whether the chunk of block b may have its buffer and its part of the
  // order, with `written` records written: the chunk two before it is
  // written.
  bool chunkFree(uint64_t b, uint64_t written) const;

  // Whether the job that begins at record first may be compressed now, of
  // `total` records with `available` at hand and `written` written: its
  // records at hand, its slot in the ring free.
  bool claimable(uint64_t first, uint64_t total, uint64_t available, uint64_t written) const;

  // The slot in the ring of the job that begins at record first.
  uint64_t slotOf(uint64_t first) const { return first / perJob % jobs; }
};

}  // namespace pack
