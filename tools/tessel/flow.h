// SPDX-License-Identifier: GPL-2.0-only
// The flow of batches: from the reader to the threads that inflate them and
// on to the ordered output, and the one way every thread waits. It holds
// the one mutex and the rooms it guards: the pool (buffers), the queue
// (which jobs wait to be inflated) and the ordered output (stream order,
// the writer role and the marks).
//
// A thread with nothing else to do (a worker, or the reader while it waits
// for a buffer) claims a run of jobs from the queue and inflates them
// outside the lock; the ordered output is told when they are finished and
// writes what that makes ready. With no workers, the reader inflates and
// writes each batch itself as it seals it; the code is the same. A call
// that may inflate or write (the reader's waits help) says so in its name:
// ...Helping, or write... .
//
// Locking: one mutex, mutex_, guards every field below it, the pool's
// buffers, the queue, the ordered output and every batch's progress counts
// (see pool.h). Each wait is on a condition variable with a named
// predicate: workers wait on jobReady_ for a job waiting in the queue (or
// their end), the reader on roomReady_ for a free buffer or for
// everything written. over_ is also read without the lock by the input, to
// end a read; it only ever goes from false to true. The pool's layout is
// the reader's: it changes it (with nothing in flight) and reads it
// without the lock. The wake descriptor is set by the reader before any
// worker starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "inflater.h"
#include "ordered_output.h"
#include "pool.h"
#include "queue.h"
#include "writer.h"

namespace tessel {

class Flow {
 public:
  // inflater is the reader's, for the jobs the reader claims.
  Flow(Writer& writer, Inflater& inflater);
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Whether the run is over (every thread ends).
  bool over() const { return over_.load(std::memory_order_acquire); }

  // The flag that over() reads, for the input to watch.
  const std::atomic<bool>& overFlag() const { return over_; }

  // A descriptor written to once the run is over (-1: none), so that a read
  // that waits on it returns.
  void wakeWith(int fd);

  // The layout of the buffers; the reader alone reads it and changes it.
  const Layout& layout() const { return pool_.layout(); }

  // Takes a layout, with everything written (helpUntilWritten()) and no
  // chunk held by the reader; one batch may be in flight until
  // workersStarted(). False when its buffers cannot be had.
  bool configure(const Layout& layout, size_t firstChunk);

  // This many workers run from now on.
  void workersStarted(unsigned workers);

  // Asks every worker to end once no job is waiting (they are then
  // joined), or lets workers run again (false).
  void retireWorkers(bool retire);

  // A free batch for the reader; waits (helping with jobs meanwhile)
  // while every batch is in flight. nullptr when the run is over.
  Batch* takeBatchHelping();

  // A chunk for the reader, which holds `current` and wants to keep part of
  // it: `current` itself when nothing else uses it (compacted in place), a
  // free one, a new one; else, with mayWait, waits for one, helping (the
  // reader has handed on every batch that uses chunks). nullptr when it
  // would wait or the run is over. The reader's use passes to the chunk
  // returned.
  Chunk* takeChunkHelping(Chunk* current, bool mayWait);

  // The reader gives back a batch it took and put nothing into.
  void giveBack(Batch* b);

  // The reader lets go of its chunk.
  void leave(Chunk* c);

  // A batch's blocks use chunk c from now on.
  void use(Batch& b, Chunk* c);

  // Hands a batch on, in stream order: to the workers, or, with none,
  // inflated and written by the reader now.
  void sealHelping(Batch* b);

  // The reader is about to wait for input while the data of `number`, the
  // first block of the next batch it seals, is arriving; its mark may go
  // out now.
  void awaitedWriting(uint32_t number);

  // Waits (helping) until every sealed batch is written or the run is over.
  void helpUntilWritten();

  // Reports a job without data at once, with everything written.
  void writeAlone(const Job& job);

  // Serves as a worker until the run is over or workers retire.
  void serve(Inflater& inflater);

  // Ends the run: every thread stops, and a read that waits returns.
  void stop();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // What the ordered output asks of the flow (mutex_ held): a batch is
  // written.
  void written(Batch* b);

  // The reader's wait for `ready` (a predicate; mutex_ held through lock):
  // it inflates waiting jobs meanwhile, else sleeps on roomReady_. False
  // when the run is over first.
  template <typename Ready>
  bool waitHelping(Lock& lock, Ready ready);

  // Claims a run of jobs of the oldest batch with jobs waiting, inflates
  // them with the lock let go, counts them and hands the fact on to the
  // ordered output (mutex_ held through lock).
  void inflateClaim(Lock& lock, Inflater& inflater);

  // Sets over_ and wakes every thread (mutex_ held).
  void stopLocked();

  Inflater& inflater_;
  std::atomic<bool> over_{false};
  int wake_ = -1;  // written to once the run is over

  std::mutex mutex_;
  std::condition_variable jobReady_;   // workers: a job waits, or they end
  std::condition_variable roomReady_;  // the reader: a batch written, the role given back
  Pool pool_;
  Queue queue_;
  OrderedOutput output_;
  unsigned workers_ = 0;   // worker threads running
  unsigned sleepers_ = 0;  // of them, those waiting for a job
  bool retiring_ = false;  // workers end once no job is waiting
};

}  // namespace tessel
