// SPDX-License-Identifier: GPL-2.0-only
// The ordered output: the sealed batches in stream order, the writer role
// that writes them, and the schedule of the progress marks. Beneath it the
// Writer reports and places each batch's blocks (with the Image and the
// Log beneath that). The reader, the batch builder and the workers only
// hand it facts: a batch sealed, a block awaited (its data arriving while
// the reader waits for input), a batch's jobs finished. It alone decides
// when a batch is written and when a mark goes out.
//
// The writer role: whoever hands it a fact that lets something be written
// takes the role, unless another thread holds it, and writes every ready
// batch in order and a mark that is due; its holder looks again under the
// mutex before giving the role back, so every ready batch is written by
// someone, in order. The role is a WriterRole, taken in write() alone.
//
// A block awaited: its mark goes out once every block before it is
// reported, that is once the batches sealed before the announcement are
// written, and then its batch's writer leaves it out.
//
// Locking: an OrderedOutput has no lock of its own. Its owner, the Flow,
// calls every method with the flow's mutex held (see flow.h), which guards
// every field here; write() lets the mutex go while the role's holder
// writes, and the Writer's state is the role holder's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "pool.h"
#include "writer.h"

namespace tessel {

class OrderedOutput {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // What the output asks of the flow around it, each called with the
  // flow's mutex held. Plain callbacks, not virtual functions: no object
  // of the flow's is reached through a base class while it is made.
  struct Host {
    // Set once the run is over: nothing more is written.
    const std::atomic<bool>* over = nullptr;
    // A batch is written: it goes back to the pool, and the reader may
    // take it.
    std::function<void(Batch*)> written;
    // The role was given back: the reader may find everything written.
    std::function<void()> roleGivenBack;
    // The Writer ended the run (a fatal error, or its end).
    std::function<void()> end;
  };

  OrderedOutput(Writer& writer, Host host) : writer_(writer), host_(std::move(host)) {}
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;

  // A batch is sealed: it is written after every batch sealed before it.
  void sealed(Batch* b) {
    order_.push_back(b);
    ++sealed_;
  }

  // The data of block `number`, the first block of the next batch to be
  // sealed, is arriving while the reader waits: its mark goes out once
  // every earlier block is reported, maybe now (lock held; may write).
  void awaited(Lock& lock, uint32_t number);

  // Jobs of batch b are finished and b is ready: written now if it is the
  // oldest (lock held; may write).
  void finished(Lock& lock, const Batch* b);

  // Reports a job without data on its own, with everything written (lock
  // held; writes).
  void writeAlone(Lock& lock, const Job& job) { write(lock, &job); }

  // Every sealed batch is written and nobody holds the role.
  bool allWritten() const { return order_.empty() && !writing_; }

  // The oldest batch is ready (the writer is on it) and so is the next.
  bool behind() const {
    return order_.size() >= 2 && order_[0]->ready() && order_[1]->ready();
  }

 private:
  // The writer role, held while it lives when it could be taken: a thread
  // that finds it held leaves the writing to its holder.
  class WriterRole {
   public:
    explicit WriterRole(bool& held) : held_(held), taken_(!held) { held_ = true; }
    WriterRole(const WriterRole&) = delete;
    WriterRole& operator=(const WriterRole&) = delete;
    ~WriterRole() {
      if (taken_) held_ = false;
    }
    bool taken() const { return taken_; }

   private:
    bool& held_;
    bool taken_;
  };

  // Takes the role, unless a thread holds it, and writes: `alone` by
  // itself, or else every ready batch in order and a mark that is due
  // (lock held; let go while writing).
  void write(Lock& lock, const Job* alone = nullptr);

  // The mark of the block awaited is due: every batch sealed before it
  // was announced is written, and it is not out yet.
  bool markDue() const {
    return announced_ && announcedSeq_ == written_ && markedSeq_ != written_;
  }

  bool over() const { return host_.over->load(std::memory_order_acquire); }

  Writer& writer_;
  const Host host_;
  std::deque<Batch*> order_;         // sealed batches not yet written, in stream order
  uint64_t sealed_ = 0;              // batches sealed
  uint64_t written_ = 0;             // batches written: the next one's sequence number
  bool writing_ = false;             // a thread holds the writer role
  bool announced_ = false;           // a block's mark is announced:
  uint64_t announcedSeq_ = 0;        //   the first of this batch,
  uint32_t announcedNumber_ = 0;     //   with this number
  uint64_t markedSeq_ = UINT64_MAX;  // the batch whose first mark is out
};

}  // namespace tessel
