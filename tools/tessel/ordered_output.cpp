// SPDX-License-Identifier: GPL-2.0-only
// The ordered output (see ordered_output.h).
//
// Locking: every call with the flow's mutex held; write() lets it go while
// the writer role's holder writes.
#include "ordered_output.h"

namespace tessel {

void OrderedOutput::awaited(Lock& lock, uint32_t number) {
  announced_ = true;
  announcedSeq_ = sealed_;
  announcedNumber_ = number;
  write(lock);
}

void OrderedOutput::finished(Lock& lock, const Batch* b) {
  if (order_.front() == b) write(lock);
}

void OrderedOutput::write(Lock& lock, const Job* alone) {
  {
    WriterRole role(writing_);
    if (!role.taken()) return;  // its holder looks again before it gives the role back
    if (alone) {
      lock.unlock();
      Run run = writer_.deliverAlone(*alone);
      lock.lock();
      if (run == Run::kOver) host_.end();
      return;
    }
    while (!over()) {
      if (!order_.empty() && order_.front()->ready()) {
        Batch* b = order_.front();
        bool marked = markedSeq_ == written_;
        lock.unlock();
        Run run = writer_.deliver(*b, marked);
        lock.lock();
        order_.pop_front();
        ++written_;
        host_.written(b);
        if (run == Run::kOver) host_.end();
      } else if (markDue()) {
        markedSeq_ = written_;
        uint32_t number = announcedNumber_;
        lock.unlock();
        writer_.mark(number);
        lock.lock();
      } else {
        break;
      }
    }
  }
  host_.roleGivenBack();
}

}  // namespace tessel
