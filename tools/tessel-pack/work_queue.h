// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's work queue: the records at hand and their count once known,
// the compression jobs claimed and done, and the records written, for the
// main thread (which brings in the image, publishes records and writes done
// jobs in order) and the workers (which claim jobs and mark them done). A
// job is perJob consecutive records; its slot in the ring is free again
// once it is written.
//
// Locking: mutex_ guards every field below it and each slot's state. The
// main thread alone changes the total and the records at hand, so it reads
// them without the lock (total(), available()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "plan.h"

namespace pack {

class WorkQueue {
 public:
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // What the main thread does next.
  struct Step {
    enum Kind {
      kFinished,  // every record is written
      kWrite,     // write the job that begins at `first`, done
      kAdvance,   // bring in more of the image
      kCompress,  // compress the job that begins at `first` (no workers)
    } kind = kFinished;
    uint64_t first = 0;
    uint64_t records = 0;  // the job's
  };

  explicit WorkQueue(const Plan& plan) : plan_(plan) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The slots' states for plan.jobs jobs; false when the memory cannot be
  // had.
  bool allocate();

  // The main thread's reads of what it alone changes.
  uint64_t total() const { return total_; }
  uint64_t available() const { return available_; }

  // The count of records, once known (main thread; before any worker
  // starts, or with them running).
  void setTotal(uint64_t total);
  // Records 0 .. last - 1 are at hand, ordered (main thread).
  void publish(uint64_t last);

  // A worker's next job: waits until one may be claimed; false when none
  // will be (every job claimed, or stopped).
  bool claim(uint64_t& first, uint64_t& records);
  // The job that begins at `first` is compressed (any thread).
  void done(uint64_t first);

  // The main thread's next step, waiting while there is none: the oldest
  // job once it is done, else more of the image where mayAdvance(written)
  // says so, else (compressHere: no workers) a job to compress itself.
  template <typename MayAdvance>
  Step next(MayAdvance mayAdvance, bool compressHere);

  // The job the main thread was given to write is written: its slot is
  // free.
  void written(uint64_t records);

  // Ends the workers' waits (they then end).
  void stop();

 private:
  using Lock = std::unique_lock<std::mutex>;

  struct SlotState {
    bool done = false;     // compressed, not yet written
    uint64_t records = 0;  // in its job
  };

  // The job that begins at record first may be claimed now (mutex_ held).
  bool claimable(uint64_t first) const {
    return plan_.claimable(first, total_, available_, written_);
  }
  // Claims the next job, claimable (mutex_ held): its first record.
  uint64_t claimLocked(uint64_t& records);

  const Plan& plan_;
  std::unique_ptr<SlotState[]> slots_;  // one per slot of the ring

  std::mutex mutex_;
  std::condition_variable work_;  // a job may be claimable, or stop_
  std::condition_variable main_;  // the next job to write is done
  uint64_t total_ = kUnknown;     // records in the stream, once known
  uint64_t available_ = 0;        // records whose windows are ordered and at hand
  uint64_t written_ = 0;          // records written
  uint64_t next_ = 0;             // the first record of the next job to claim
  bool stop_ = false;
};

template <typename MayAdvance>
WorkQueue::Step WorkQueue::next(MayAdvance mayAdvance, bool compressHere) {
  Lock lock(mutex_);
  for (;;) {
    if (written_ >= total_) return {};
    const SlotState& oldest = slots_[plan_.slotOf(written_)];
    if (oldest.done) return {Step::kWrite, written_, oldest.records};
    if (mayAdvance(written_)) return {Step::kAdvance};
    if (compressHere && claimable(next_)) {
      Step step{Step::kCompress};
      step.first = claimLocked(step.records);
      return step;
    }
    main_.wait(lock);
  }
}

}  // namespace pack
