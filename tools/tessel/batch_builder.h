// The batch builder: collects the reader's selected blocks, and the jobs
// without data (messages, the end of the run), into the open batch, and
// seals it into the queue when it is full, when the reader is about to
// wait, or when a change of layout needs everything written.
//
// Locking: only the reader uses a BatchBuilder; it has no lock. The open
// batch belongs to the reader until it is sealed.
#pragma once

#include <cstdint>

#include "pool.h"
#include "queue.h"

namespace tessel {

class BatchBuilder {
 public:
  explicit BatchBuilder(Queue& queue) : queue_(queue) {}

  // Adds a job without data; false when the run is over.
  bool add(const Job& job);

  // Begins a selected block in the open batch (in a batch of its own with
  // alone), its line at `start` in the input; its data is read next, and
  // it is the one arriving until complete() or cutShort(). nullptr when the
  // run is over.
  Job* begin(uint32_t number, uint32_t length, bool alone, uint64_t start);

  // The block arriving is complete, its data in chunk c (none when it was
  // inflated as it arrived) and ending at `end` in the input; the batch is
  // sealed when it is full.
  void complete(const unsigned char* data, Chunk* c, uint64_t end);

  // The block arriving is the last one in the open batch.
  Job& arriving() { return open_->jobs.back(); }
  // Its output space.
  unsigned char* arrivingOutput() { return open_->output.data.get() + open_->jobs.back().out; }

  // The data of the block arriving ends early: with a signal or a read
  // error that cut it off it becomes the end of the run, otherwise a short
  // read; sealed.
  void cutShort(int signal, int error);

  // Hands on the complete blocks of the open batch; the block arriving
  // moves to a new batch of its own (and, with announceArriving, is
  // announced).
  void handOn(bool announceArriving);

  // Seals the open batch if it holds a job; an empty one is given up (it
  // returns with the rest when the layout changes).
  void seal();

 private:
  // A batch with room for one more job (a block, with block), the open
  // one if it has room. nullptr when the run is over.
  Batch* room(bool block);

  Queue& queue_;
  Batch* open_ = nullptr;  // the batch being filled
  bool arriving_ = false;  // its last block's data is still being read
};

}  // namespace tessel
