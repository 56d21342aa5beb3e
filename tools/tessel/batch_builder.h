// SPDX-License-Identifier: GPL-2.0-only
// The batch builder: collects the reader's selected blocks, and the jobs
// without data (messages, the end of the run), into the open batch, and
// seals it into the flow when it is full, when the reader is about to
// wait, or when a change of layout needs everything written. It tells the
// flow the facts: a batch sealed, a block awaited.
//
// Locking: only the reader uses a BatchBuilder; it has no lock. The open
// batch belongs to the reader until it is sealed.
#pragma once

#include <cstdint>

#include "pool.h"
#include "flow.h"

namespace tessel {

class BatchBuilder {
 public:
  explicit BatchBuilder(Flow& flow) : flow_(flow) {}

  // Adds a job without data; false when the run is over.
  bool add(const Job& job);

  // Begins a selected block in the open batch (in a batch of its own with
  // alone), its line at `start` in the input; its data is read next, and
  // it is the one arriving until complete() or endArriving(). nullptr when the
  // run is over.
  Block* begin(uint32_t number, uint32_t length, bool alone, uint64_t start);

  // The block arriving is complete, its data in chunk c (none when it was
  // inflated as it arrived) and ending at `end` in the input; the batch is
  // sealed when it is full.
  void complete(const unsigned char* data, Chunk* c, uint64_t end);

  // The block arriving is the last one in the open batch.
  Block& arriving() { return *open_->jobs.back().block(); }
  // Its output space.
  unsigned char* arrivingOutput() { return open_->output.data.get() + arriving().out; }

  // The data of the block arriving ends early: with a signal or a read
  // error that cut it off it becomes the end of the run, otherwise a short
  // read; sealed.
  void endArriving(int signal, int error);

  // What the reader is about to wait for.
  enum class Wait { kForInput, kForChunk };

  // Hands on the complete blocks of the open batch before the reader
  // waits; the block arriving moves to a new batch of its own and, before
  // a wait for input, the flow is told that its data is awaited.
  void handOn(Wait wait);

  // Seals the open batch if it holds a job; an empty one goes back to the
  // pool.
  void seal();

 private:
  // A batch with room for one more job (a block, with block), the open
  // one if it has room. nullptr when the run is over.
  Batch* room(bool block);

  Flow& flow_;
  Batch* open_ = nullptr;  // the batch being filled
  bool arriving_ = false;  // its last block's data is still being read
};

}  // namespace tessel
