// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's work queue (see work_queue.h).
//
// Locking: mutex_ guards the counts and the slots' states.
#include "work_queue.h"

#include <algorithm>
#include <new>

namespace pack {

bool WorkQueue::allocate() {
  slots_.reset(new (std::nothrow) SlotState[plan_.jobs]);
  return slots_ != nullptr;
}

void WorkQueue::setTotal(uint64_t total) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
  }
  // Every waiter must recheck: the total can make a short last job claimable, and ends the wait of
  // workers left without one.
  work_.notify_all();
}

void WorkQueue::publish(uint64_t last) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    available_ = last;
  }
  work_.notify_all();
}

bool WorkQueue::claim(uint64_t& first, uint64_t& records) {
  Lock lock(mutex_);
  work_.wait(lock, [&] { return stop_ || next_ >= total_ || claimable(next_); });
  if (stop_ || next_ >= total_) return false;
  first = claimLocked(records);
  return true;
}

uint64_t WorkQueue::claimLocked(uint64_t& records) {
  uint64_t first = next_;
  // Steps a full job even past the end, so starts stay multiples of perJob: with perJob 4 and
  // total 10, the third claim gives first 8, records 2, next_ 12.
  next_ += plan_.perJob;
  records = std::min(plan_.perJob, total_ - first);
  slots_[plan_.slotOf(first)].records = records;
  return first;
}

void WorkQueue::done(uint64_t first) {
  Lock lock(mutex_);
  slots_[plan_.slotOf(first)].done = true;
  // Compared under the lock, as written_ moves; next() finds jobs done out of order once their
  // turn comes.
  bool oldest = first == written_;
  lock.unlock();
  if (oldest) main_.notify_one();
}

void WorkQueue::written(uint64_t records) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before written_ moves on, or the slot's next job would look done before it is
    // compressed.
    slots_[plan_.slotOf(written_)].done = false;
    written_ += records;
  }
  work_.notify_one();  // a slot is free
}

void WorkQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
}

}  // namespace pack
