// SPDX-License-Identifier: GPL-2.0-only
// The flow of batches (see flow.h).
//
// Locking: mutex_ guards everything but over_ (atomic) and the layout
// (the reader's).
#include "flow.h"

#include <unistd.h>

#include "image.h"

namespace tessel {

namespace {

// Inflates a block straight into its place in the batch's output, and
// finds whether it inflated to zeros only (while it is in this core's
// cache).
void inflateJob(Batch& b, Block& job, Inflater& inflater) {
  unsigned char* out = b.output.data.get() + job.out;
  job.status = inflater.inflateBlock(out, job.size, job.data, job.length, job.produced, job.zero);
  job.inflated = true;
}

}  // namespace

Flow::Flow(Writer& writer, Inflater& inflater)
    : inflater_(inflater),
      output_(writer, OrderedOutput::Host{&over_, [this](Batch* b) { written(b); },
                                          [this] { roomReady_.notify_one(); },
                                          [this] { stopLocked(); }}) {}

void Flow::wakeWith(int fd) {
  Lock lock(mutex_);
  wake_ = fd;
}

bool Flow::configure(const Layout& layout, size_t firstChunk) {
  Lock lock(mutex_);
  return pool_.configure(layout, firstChunk);
}

void Flow::workersStarted(unsigned workers) {
  Lock lock(mutex_);
  workers_ = workers;
  pool_.allowFor(workers);
}

void Flow::retireWorkers(bool retire) {
  {
    Lock lock(mutex_);
    retiring_ = retire;
    if (retire) {
      workers_ = 0;
      pool_.allowFor(0);
    }
  }
  if (retire) jobReady_.notify_all();
}

Batch* Flow::takeBatchHelping() {
  Lock lock(mutex_);
  Batch* b = nullptr;
  // A batch more helps only where threads would inflate its blocks: while
  // finished batches wait for the writer, the reader waits for one of them.
  auto batchFree = [&] { return (b = pool_.takeBatch(!output_.behind())) != nullptr; };
  return waitHelping(lock, batchFree) ? b : nullptr;
}

Chunk* Flow::takeChunkHelping(Chunk* current, bool mayWait) {
  Lock lock(mutex_);
  Chunk* c = nullptr;
  auto chunkFree = [&] {
    if (current && current->refs == 1) {
      c = current;
      return true;
    }
    if (!(c = pool_.takeChunk())) return false;
    if (current) pool_.drop(current);
    return true;
  };
  if (mayWait) return waitHelping(lock, chunkFree) ? c : nullptr;
  return !over() && chunkFree() ? c : nullptr;
}

void Flow::giveBack(Batch* b) {
  Lock lock(mutex_);
  pool_.giveBack(b);
  roomReady_.notify_one();
}

void Flow::leave(Chunk* c) {
  Lock lock(mutex_);
  pool_.drop(c);
}

void Flow::use(Batch& b, Chunk* c) {
  if (b.uses(c)) return;
  Lock lock(mutex_);
  if (b.hold(c)) ++c->refs;
}

void Flow::sealHelping(Batch* b) {
  Lock lock(mutex_);
  queue_.add(b);
  output_.sealed(b);
  if (workers_ == 0) {
    while (!over() && queue_.waiting()) inflateClaim(lock, inflater_);
    return;
  }
  bool wake = sleepers_ > 0;
  lock.unlock();
  if (wake) jobReady_.notify_one();
}

void Flow::awaitedWriting(uint32_t number) {
  Lock lock(mutex_);
  output_.awaited(lock, number);
}

void Flow::helpUntilWritten() {
  Lock lock(mutex_);
  waitHelping(lock, [&] { return output_.allWritten(); });
}

void Flow::writeAlone(const Job& job) {
  Lock lock(mutex_);
  if (!waitHelping(lock, [&] { return output_.allWritten(); })) return;
  output_.writeAlone(lock, job);
}

void Flow::serve(Inflater& inflater) {
  Lock lock(mutex_);
  for (;;) {
    ++sleepers_;
    jobReady_.wait(lock, [&] { return over() || retiring_ || queue_.waiting(); });
    --sleepers_;
    if (over() || retiring_) return;
    inflateClaim(lock, inflater);
  }
}

void Flow::stop() {
  Lock lock(mutex_);
  stopLocked();
}

void Flow::written(Batch* b) {
  pool_.giveBack(b);
  roomReady_.notify_one();
}

template <typename Ready>
bool Flow::waitHelping(Lock& lock, Ready ready) {
  for (;;) {
    if (over()) return false;
    if (ready()) return true;
    if (queue_.waiting())
      inflateClaim(lock, inflater_);
    else
      roomReady_.wait(lock);
  }
}

void Flow::inflateClaim(Lock& lock, Inflater& inflater) {
  Claim claim = queue_.claim();
  // Jobs are left that no awake worker has claimed: another one claims them.
  bool wake = sleepers_ > 0 && queue_.waiting();
  lock.unlock();
  if (wake) jobReady_.notify_one();
  // Until these jobs count as finished the batch cannot be written and
  // reused, so claim.batch stays valid here.
  Batch& b = *claim.batch;
  for (size_t i = claim.first; i < claim.last; ++i) {
    Block* block = b.jobs[i].block();
    if (block && !block->inflated) inflateJob(b, *block, inflater);
  }
  lock.lock();
  if (!Queue::finish(claim)) return;
  // Its data is no longer read: its chunks go back now, not once it is
  // written, and the reader may be waiting for one of them.
  pool_.inflated(&b);
  roomReady_.notify_one();
  output_.finished(lock, &b);
}

void Flow::stopLocked() {
  over_.store(true, std::memory_order_release);
  jobReady_.notify_all();
  roomReady_.notify_all();
  if (wake_ >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t w = ::write(wake_, &c, 1);
  }
}

}  // namespace tessel
