// The job queue: how sealed batches go from the reader to the threads that
// inflate them and on to the writer, strictly in stream order, and the one
// way every thread waits.
//
// Sealed batches wait in a deque in stream order until they are written. A
// thread with nothing else to do (a worker, or the reader while it waits for
// a buffer) claims a run of jobs from the oldest batch with jobs not yet
// claimed and inflates them outside the lock. Whoever finishes the jobs that
// make the oldest batch ready takes the writer role, unless another thread
// holds it: the role is a flag under the mutex, and its holder looks again
// under the mutex before giving it back, so every ready batch is written by
// someone, in order. With no workers, the reader inflates and writes each
// batch itself as it seals it; the code is the same.
//
// Locking: one mutex, mutex_, guards every field below it, the pool's
// buffers and every batch's progress counts (see pool.h). Each wait is on a
// condition variable with a named predicate: workers wait on jobReady_ for
// jobWaiting() (or their end), the reader on roomReady_ for a free buffer or
// for allWritten(). over_ is also read without the lock by the input, to end
// a read; it only ever goes from false to true. The pool's layout is the
// reader's: it changes it (with nothing in flight) and reads it without the
// lock. The wake pipe is made by the reader before any worker starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "descriptors.h"
#include "inflater.h"
#include "input.h"
#include "pool.h"
#include "writer.h"

namespace tessel {

class Queue {
 public:
  // inflater is the reader's, for the jobs the reader claims.
  Queue(Writer& writer, Source& source, Inflater& inflater);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue();

  // Whether the run is over (every thread ends).
  bool over() const { return over_.load(std::memory_order_acquire); }

  // The flag that over() reads, for the input to watch.
  const std::atomic<bool>& overFlag() const { return over_; }

  // The layout of the buffers; the reader alone reads it and changes it.
  const Layout& layout() const { return pool_.layout(); }

  // Takes a layout, with everything written (waitAllWritten()) and no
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
  Batch* takeBatch();

  // A chunk for the reader, which holds `current` and wants to keep part of
  // it: `current` itself when nothing else uses it (compacted in place), a
  // free one, a new one; else, with mayWait, waits for one (the reader has
  // handed on every batch that uses chunks). nullptr when it would wait or
  // the run is over. The reader's use passes to the chunk returned.
  Chunk* takeChunk(Chunk* current, bool mayWait);

  // The reader lets go of its chunk.
  void leave(Chunk* c);

  // A batch's blocks use chunk c from now on.
  void use(Batch& b, Chunk* c);

  // Hands a batch on, in stream order: to the workers, or, with none,
  // inflated and written by the reader now.
  void seal(Batch* b);

  // The reader is about to wait for input while the data of `number`, the
  // first block of the next batch it seals, is arriving: its mark goes out
  // once every earlier block is reported.
  void announce(uint32_t number);

  // Waits (helping) until every sealed batch is written or the run is over.
  void waitAllWritten();

  // Reports a job without data at once, with everything written.
  void deliverAlone(const Job& job);

  // Makes the pipe through which another thread ends a read that waits,
  // once; false when it cannot be had (then no worker may run).
  bool makeWakeable();

  // Serves as a worker until the run is over or workers retire.
  void serve(Inflater& inflater);

  // Ends the run: every thread stops, and a read that waits returns.
  void stop();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Predicates of the waits (mutex_ held).
  Batch* jobWaiting() const;  // the oldest batch with a job not claimed
  bool allWritten() const { return order_.empty() && !writing_; }
  bool writerBehind() const;
  bool markDue() const;

  // The reader's wait for `ready` (a predicate; mutex_ held through lock):
  // it inflates waiting jobs meanwhile, else sleeps on roomReady_. False
  // when the run is over first.
  template <typename Ready>
  bool waitHelping(Lock& lock, Ready ready);

  // Claims a run of jobs of the oldest batch with jobs waiting, inflates
  // them with the lock let go, counts them and, when that makes the oldest
  // batch ready, writes (mutex_ held through lock).
  void inflateRun(Lock& lock, Inflater& inflater);

  // Takes the writer role, unless a thread holds it, and writes every
  // ready batch in order and a mark that is due (mutex_ held through lock;
  // let go while writing).
  void write(Lock& lock);

  // Sets over_ and wakes every thread (mutex_ held).
  void stopLocked();

  Writer& writer_;
  Source& source_;
  Inflater& inflater_;
  std::atomic<bool> over_{false};
  Fd wakeRead_, wakeWrite_;  // readable once the run is over

  std::mutex mutex_;
  std::condition_variable jobReady_;   // workers: a job waits, or they end
  std::condition_variable roomReady_;  // the reader: a batch written, the role given back
  Pool pool_;
  std::deque<Batch*> order_;         // sealed batches not yet written, in stream order
  uint64_t sealed_ = 0;              // batches sealed
  uint64_t written_ = 0;             // batches written: the next one's sequence number
  bool writing_ = false;             // a thread holds the writer role
  unsigned workers_ = 0;             // worker threads running
  unsigned sleepers_ = 0;            // of them, those waiting for a job
  bool retiring_ = false;            // workers end once no job is waiting
  bool announced_ = false;           // a block's mark is announced:
  uint64_t announcedSeq_ = 0;        //   the first of this batch,
  uint32_t announcedNumber_ = 0;     //   with this number
  uint64_t markedSeq_ = UINT64_MAX;  // the batch whose first mark is out
};

}  // namespace tessel
