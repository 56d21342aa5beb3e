#include "queue.h"

#include <unistd.h>

#include "image.h"

namespace tessel {

namespace {

// Output bytes of the jobs a thread claims at once: several small blocks,
// or one larger one.
constexpr uint64_t kClaimBytes = uint64_t(32) << 10;

// Inflates a block straight into its place in the batch's output, and
// finds whether it inflated to zeros only (while it is in this core's
// cache).
void inflateJob(Batch& b, Job& job, Inflater& inflater) {
  unsigned char* out = b.output.data.get() + job.out;
  job.status = inflater.inflateBlock(out, job.size, job.data, job.length, job.produced, job.zero);
  job.inflated = true;
}

}  // namespace

Queue::Queue(Writer& writer, Source& source, Inflater& inflater)
    : writer_(writer), source_(source), inflater_(inflater) {
  // A fatal error found on the reader's own thread ends its reads too.
  source_.cancelWith(&over_, -1);
}

Queue::~Queue() {
  source_.cancelWith(nullptr, -1);
}

bool Queue::configure(const Layout& layout, size_t firstChunk) {
  Lock lock(mutex_);
  return pool_.configure(layout, firstChunk);
}

void Queue::workersStarted(unsigned workers) {
  Lock lock(mutex_);
  workers_ = workers;
  pool_.allowFor(workers);
}

void Queue::retireWorkers(bool retire) {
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

bool Queue::makeWakeable() {
  if (wakeRead_.get() >= 0) return true;
  if (!makePipe(wakeRead_, wakeWrite_)) return false;
  source_.cancelWith(&over_, wakeRead_.get());
  return true;
}

Batch* Queue::takeBatch() {
  Lock lock(mutex_);
  Batch* b = nullptr;
  // A batch more helps only where threads would inflate its blocks: while
  // finished batches wait for the writer, the reader waits for one of them.
  auto batchFree = [&] { return (b = pool_.takeBatch(!writerBehind())) != nullptr; };
  return waitHelping(lock, batchFree) ? b : nullptr;
}

Chunk* Queue::takeChunk(Chunk* current, bool mayWait) {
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

void Queue::leave(Chunk* c) {
  Lock lock(mutex_);
  pool_.drop(c);
}

void Queue::use(Batch& b, Chunk* c) {
  if (b.uses(c)) return;
  Lock lock(mutex_);
  ++c->refs;
  b.chunks[b.chunkCount++] = c;
}

void Queue::seal(Batch* b) {
  Lock lock(mutex_);
  order_.push_back(b);
  ++sealed_;
  if (workers_ == 0) {
    while (!over() && jobWaiting()) inflateRun(lock, inflater_);
    return;
  }
  bool wake = sleepers_ > 0;
  lock.unlock();
  if (wake) jobReady_.notify_one();
}

void Queue::announce(uint32_t number) {
  Lock lock(mutex_);
  announced_ = true;
  announcedSeq_ = sealed_;
  announcedNumber_ = number;
  write(lock);
}

void Queue::waitAllWritten() {
  Lock lock(mutex_);
  waitHelping(lock, [&] { return allWritten(); });
}

void Queue::deliverAlone(const Job& job) {
  Lock lock(mutex_);
  if (!waitHelping(lock, [&] { return allWritten(); })) return;
  writing_ = true;
  lock.unlock();
  bool over = writer_.deliverAlone(job);
  lock.lock();
  writing_ = false;
  if (over) stopLocked();
}

void Queue::serve(Inflater& inflater) {
  Lock lock(mutex_);
  for (;;) {
    ++sleepers_;
    jobReady_.wait(lock, [&] { return over() || retiring_ || jobWaiting(); });
    --sleepers_;
    if (over() || retiring_) return;
    inflateRun(lock, inflater);
  }
}

void Queue::stop() {
  Lock lock(mutex_);
  stopLocked();
}

Batch* Queue::jobWaiting() const {
  for (Batch* b : order_)
    if (b->claimed < b->jobs.size()) return b;
  return nullptr;
}

// The oldest batch is ready (the writer is on it) and so is the next.
bool Queue::writerBehind() const {
  return order_.size() >= 2 && order_[0]->ready() && order_[1]->ready();
}

bool Queue::markDue() const {
  return announced_ && announcedSeq_ == written_ && markedSeq_ != written_;
}

template <typename Ready>
bool Queue::waitHelping(Lock& lock, Ready ready) {
  for (;;) {
    if (over()) return false;
    if (ready()) return true;
    if (jobWaiting())
      inflateRun(lock, inflater_);
    else
      roomReady_.wait(lock);
  }
}

void Queue::inflateRun(Lock& lock, Inflater& inflater) {
  Batch* b = jobWaiting();
  const size_t first = b->claimed;
  size_t last = first;
  uint64_t bytes = 0;
  do {
    bytes += b->jobs[last].size;
    ++last;
  } while (last < b->jobs.size() && bytes < kClaimBytes);
  b->claimed = last;
  // Jobs are left that no awake worker has claimed: another one claims them.
  bool wake = sleepers_ > 0 && jobWaiting();
  lock.unlock();
  if (wake) jobReady_.notify_one();
  // Until these jobs count as finished the batch cannot be written and
  // reused, so b stays valid here.
  for (size_t i = first; i < last; ++i) {
    Job& job = b->jobs[i];
    if (job.kind == Kind::kBlock && !job.inflated) inflateJob(*b, job, inflater);
  }
  lock.lock();
  b->finished += last - first;
  if (!b->ready()) return;
  pool_.inflated(b);
  // The reader may be waiting for one of those chunks.
  roomReady_.notify_one();
  if (order_.front() == b) write(lock);
}

void Queue::write(Lock& lock) {
  if (writing_) return;  // its holder looks again before it gives the role back
  writing_ = true;
  while (!over()) {
    if (!order_.empty() && order_.front()->ready()) {
      Batch* b = order_.front();
      bool marked = markedSeq_ == written_;
      lock.unlock();
      bool over = writer_.deliver(*b, marked);
      lock.lock();
      order_.pop_front();
      ++written_;
      pool_.giveBack(b);
      roomReady_.notify_one();
      if (over) stopLocked();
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
  writing_ = false;
  roomReady_.notify_one();
}

void Queue::stopLocked() {
  over_.store(true, std::memory_order_release);
  jobReady_.notify_all();
  roomReady_.notify_all();
  if (wakeWrite_.get() >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t w = ::write(wakeWrite_.get(), &c, 1);
  }
}

}  // namespace tessel
