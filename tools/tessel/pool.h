// SPDX-License-Identifier: GPL-2.0-only
// The buffer pool: the batches and input chunks of one block size, and what
// a batch carries (its jobs are job.h's). A batch is the unit handed from the reader to inflation
// and to the writer: the blocks' jobs in stream order, their output space,
// and references to the chunks their data was read into (blocks are
// inflated where they were read).
//
// Locking: a Pool has no lock of its own. Its owner, the Flow, calls every
// method with the flow's mutex held (see flow.h), which so guards every
// field here and every Chunk's refs (a Chunk's touched is the reader's,
// which alone asks for buffers). A Batch's jobs and output belong to the
// reader until the batch is sealed, then to the thread that claimed each job,
// then to the thread in the writer role; its claimed and finished counts
// are guarded by the flow's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "job.h"

namespace tessel {

// At most this many blocks go into one batch (blocks of a few bytes).
constexpr size_t kMaxBatchJobs = 512;
// Chunks one batch may hold on to: a block's data lies in one chunk, and a
// batch is sealed before a block is begun when it already holds this many.
constexpr size_t kChunksPerBatch = 3;

// A heap buffer that knows its size; allocation failure is reported, not thrown.
struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;

  bool allocate(uint64_t n);
};

// Reserves room for n elements; false (nothing thrown) when it cannot.
template <typename T>
bool reserve(std::vector<T>& v, size_t n) {
  try {
    v.reserve(n);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// How buffers are cut for a block size.
struct Layout {
  bool sized = false;         // a header line has set the block size
  uint32_t blockSize = 0;     // that size
  uint64_t compressed = 0;    // its compressed buffer: longer records are streamed
  uint64_t output = 0;        // output bytes of a batch
  size_t jobs = 0;            // blocks of a batch at most
  uint64_t chunk = 0;         // bytes of an input chunk
  bool recordChunks = false;  // chunks hold one record: reads stop at its end

  static Layout of(bool sized, uint32_t blockSize);
};

// A stretch of input; blocks are inflated from it where it was read.
struct Chunk {
  Bytes bytes;
  unsigned refs = 0;     // the reader and the batches that use it
  uint64_t touched = 0;  // bytes of it ever read into: the reader's alone, which
                         // sets it as it reads and looks at it when it asks for buffers

  void touch(uint64_t end) {
    if (end > touched) touched = end;
  }
};

// Blocks handed on together, in stream order.
struct Batch {
  Bytes output;           // the blocks' output space
  uint64_t used = 0;      // output space taken
  std::vector<Job> jobs;  // in stream order
  Chunk* chunks[kChunksPerBatch] = {};
  size_t chunkCount = 0;  // chunks that its blocks' data lies in
  size_t claimed = 0;     // jobs a thread has claimed to inflate
  size_t finished = 0;    // jobs inflated (or with nothing to inflate)

  bool uses(const Chunk* c) const;
  // Whether it holds as many chunks as it may: the builder seals it before
  // it begins another block.
  bool chunksFull() const { return chunkCount >= kChunksPerBatch; }
  // Holds chunk c, not held yet, for its blocks' data; false, holding
  // nothing, when it is full (which the builder's sealing rules out).
  bool hold(Chunk* c);
  // Every job is done with: the writer may deliver it.
  bool ready() const { return finished == jobs.size(); }
};

class Pool {
 public:
  const Layout& layout() const { return layout_; }

  // Releases every buffer of the earlier layout, then takes this one: one
  // batch and one chunk of at least firstChunk bytes (what the reader
  // carries over) are allocated now, and with them all that one batch in
  // flight needs. False when that cannot be had.
  bool configure(const Layout& layout, size_t firstChunk);

  // How many batches may be in flight: one with no workers, a few more than
  // the workers with them, within a window of memory. The room to keep
  // track of them is reserved here; where it cannot be had, fewer.
  void allowFor(unsigned workers);

  // A free batch, or (with mayAllocate) a new one while fewer than allowed
  // exist; nullptr when neither can be had now. Memory that runs out
  // lowers the limit.
  Batch* takeBatch(bool mayAllocate);

  // The same for a chunk, taken with one reference.
  Chunk* takeChunk();

  // One use of a chunk ends.
  void drop(Chunk* c);

  // Every job of a sealed batch is inflated: its uses of chunks end (its
  // data is no longer read), so that the reader may read on into them
  // while the batch waits for the writer.
  void inflated(Batch* b);

  // A written batch comes back, and its uses of chunks end if they have
  // not yet.
  void giveBack(Batch* b);

 private:
  Batch* newBatch();
  Chunk* newChunk(size_t least);

  // With large blocks, whether memory of `more` bytes may be touched on
  // top of what the buffers there are hold (see kLargeWindow).
  bool withinWindow(uint64_t more) const;
  // The most of any chunk read into: what a new chunk is expected to take.
  uint64_t largestTouched() const;

  // Reserves room for this many batches and chunks; false when it cannot.
  bool reserveFor(size_t batches, size_t chunks);

  Layout layout_;
  std::vector<std::unique_ptr<Batch>> batches_;  // every batch of the layout
  std::vector<std::unique_ptr<Chunk>> chunks_;   // every chunk of the layout
  size_t maxBatches_ = 0, maxChunks_ = 0;        // of them at most
  std::vector<Batch*> freeBatches_;              // batches nobody uses
  std::vector<Chunk*> freeChunks_;               // chunks nobody uses
};

}  // namespace tessel
