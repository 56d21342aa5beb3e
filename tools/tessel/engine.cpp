// The engine. One reader (the calling thread) makes one sequential pass over
// standard input: it reads the input in large chunks, parses the lines in
// place and collects the selected blocks into batches, each with the
// output space of its blocks and references to the chunks that hold their
// data, so that a record's data is read once, into the buffer it is
// inflated from. A sealed batch is inflated by a worker or inline on the
// reader, helped by threads that have nothing else to do (they take its
// blocks one at a time), and then handed to the writer, a role that
// whichever thread finished the next batch in stream order takes: it
// prints each block's mark and messages and places the block, batch after
// batch, in stream order. On one CPU there are no workers and the reader
// inflates and writes each batch itself as it seals it; everything
// observable comes from the same code on every CPU count.
//
// Before a read that may wait for data (a pipe), the reader hands on every
// block it has completed and announces the block whose data it is reading,
// so that the writer prints that block's mark once every earlier block is
// reported: the marks show while their data arrives.

#include "engine.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "inflater.h"
#include "interrupt.h"

namespace tessel {

namespace {

// Output bytes handed on at once for small blocks: many blocks per batch.
constexpr uint64_t kBatchBytes = uint64_t(128) << 10;
// Larger blocks go this many to a batch, up to kMaxBatchBytes (a block
// larger than that makes a batch alone): each hand-on and write then
// serves several blocks, more blocks are in flight for the threads to take
// (idle ones help with a batch), and memory stays a few batches per CPU.
constexpr uint64_t kBatchBlocks = 4;
constexpr uint64_t kMaxBatchBytes = uint64_t(2) << 20;
// At most this many blocks go into one batch (blocks of a few bytes).
constexpr size_t kMaxBatchJobs = 512;
// Input is read in chunks of this size, unless one record's data and line
// take more than a quarter of it; chunks are then one record long and read
// exactly as far as the record goes.
constexpr uint64_t kChunkBytes = uint64_t(256) << 10;
// Chunks one batch may hold on to.
constexpr size_t kChunksPerBatch = 4;
// Bytes of batches and chunks in flight at most, where the CPU count would
// keep more (very large blocks).
constexpr uint64_t kWindowBytes = uint64_t(256) << 20;
// Batches in flight beyond one per worker: the one the reader fills, the
// one the writer handles and one waiting.
constexpr unsigned kSpareBatches = 3;
// At most this many blocks, or bytes, go into one write: a run stops once
// it holds kRunBytes. Writes much larger than that into a file being
// created cost the system more time per byte, not less.
constexpr size_t kRunBlocks = 64;
constexpr uint64_t kRunBytes = uint64_t(1) << 20;

// A heap buffer that knows its size; allocation failure is reported, not thrown.
struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;

  bool allocate(uint64_t n) {
    data.reset();
    size = 0;
    if (n > SIZE_MAX) return false;
    data.reset(new (std::nothrow) unsigned char[size_t(n)]);
    if (!data) return false;
    size = size_t(n);
    return true;
  }
};

// Reserves room for n elements; false (nothing thrown) when it cannot.
template <typename T>
bool reserve(std::vector<T>& v, size_t n) {
  try {
    v.reserve(n);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// How buffers are cut for a block size.
struct Layout {
  bool sized = false;       // a header line has set the block size
  uint32_t blockSize = 0;   // that size
  uint64_t compressed = 0;  // its compressed buffer: longer records are streamed
  uint64_t output = 0;      // output bytes of a batch
  size_t jobs = 0;          // blocks of a batch at most
  uint64_t chunk = 0;       // bytes of an input chunk
  bool recordChunks = false;  // chunks hold one record: reads stop at its end

  static Layout of(bool sized, uint32_t blockSize) {
    Layout l;
    l.sized = sized;
    l.blockSize = blockSize;
    l.compressed = compressedSize(blockSize);
    uint64_t several =
        std::clamp<uint64_t>(uint64_t(blockSize) * kBatchBlocks, kBatchBytes, kMaxBatchBytes);
    l.output = sized ? std::max<uint64_t>(blockSize, several) : 0;
    l.jobs = sized ? size_t(std::clamp<uint64_t>(l.output / std::max(blockSize, 1u), 1,
                                                 kMaxBatchJobs))
                   : kMaxBatchJobs;
    uint64_t record = l.compressed + kLineBufferSize;
    l.recordChunks = sized && record * 4 > kChunkBytes;
    l.chunk = l.recordChunks ? record : kChunkBytes;
    return l;
  }
};

// A stretch of input; blocks are inflated from it where it was read.
struct Chunk {
  Bytes bytes;
  unsigned refs = 0;  // the reader and the batches that use it (the pool's mutex)
};

enum class Kind {
  kBlock,      // a selected block, its data read
  kNoHeader,   // a selected block line before any header line
  kShortRead,  // a selected block whose data ends early (fatal)
  kNoMemory,   // buffers for a block size cannot be had (fatal)
  kEnd,        // the end of the run (at the end of input, cut short by a signal or a read error)
};

struct Job {
  Kind kind = Kind::kEnd;
  uint32_t number = 0;                  // block number
  uint32_t size = 0;                    // block size (kNoMemory: the size asked for)
  const unsigned char* data = nullptr;  // the compressed data
  uint32_t length = 0;                  // its length
  uint64_t out = 0;                     // offset of its block in the batch's output
  bool inflated = false;                // already inflated (streamed by the reader)
  int status = Z_OK;                    // result of uncompress
  uint64_t produced = 0;                // output length that uncompress reported
  bool zero = false;                    // those bytes are all zeros
  int signal = 0;                       // kEnd: the signal that ended the reading, if any
  int error = 0;                        // kEnd: the failed read that ended it (fatal), if any
  bool cut = false;                     // kEnd: in block `number`, whose data is incomplete
};

// Blocks handed on together, in stream order.
struct Batch {
  Bytes output;                 // the blocks' output space
  uint64_t used = 0;            // output space taken
  std::vector<Job> jobs;        // in stream order
  Chunk* chunks[kChunksPerBatch] = {};
  size_t chunkCount = 0;        // chunks that its blocks' data lies in
  std::atomic<bool> ready{false};  // inflated: the writer may take it
  // Several threads may inflate one batch's jobs: each takes the next job
  // by `claimed`, and the one whose job makes `inflatedJobs` reach the
  // number of jobs hands the batch on.
  std::atomic<size_t> claimed{0};       // jobs taken by a thread
  std::atomic<size_t> inflatedJobs{0};  // jobs done with

  bool uses(const Chunk* c) const {
    return std::find(chunks, chunks + chunkCount, c) != chunks + chunkCount;
  }
};

// Inflates a block with one uncompress call straight into its place in the
// batch's output, and finds whether it inflated to zeros only (while it is
// in this core's cache).
void inflateJob(Batch& b, Job& job) {
  unsigned char* out = b.output.data.get() + job.out;
  uLongf produced = job.size;
  job.status = ::uncompress(out, &produced, job.data, uLong(job.length));
  job.produced = produced;
  job.zero = allZero(out, job.produced);
  job.inflated = true;
}

void inflateBatch(Batch& b) {
  for (Job& job : b.jobs)
    if (job.kind == Kind::kBlock && !job.inflated) inflateJob(b, job);
}

// Reports and places the blocks in stream order, and decides the exit status.
class Writer {
 public:
  explicit Writer(Log& log) : log_(log) {}

  // Handles a batch's jobs in order; the first one's mark is already out
  // when firstMarked. Runs of clean blocks that lie end to end in the image
  // are written with one system call; a run not written whole is taken
  // again block by block, so a failure is reported at its block as it
  // would be alone. The marks of blocks with nothing to report are printed
  // together, before any message and once the batch is handled. True when
  // the run is over.
  bool handle(const Batch& b, bool firstMarked) {
    bool over = handleJobs(b, firstMarked);
    flushMarks();
    return over;
  }

  void mark(uint32_t number) { log_.mark(number); }

  // Handles a job without data on its own; true when the run is over.
  bool handleAlone(const Job& job) { return handleOne(job, nullptr, false); }

  int status() const { return status_; }

 private:
  bool handleJobs(const Batch& b, bool firstMarked) {
    const std::vector<Job>& jobs = b.jobs;
    const unsigned char* base = b.output.data.get();
    size_t i = 0;
    while (i < jobs.size()) {
      size_t j = i;
      uint64_t bytes = 0;
      while (j < jobs.size() && j - i < kRunBlocks && bytes < kRunBytes && clean(jobs[j]) &&
             (j == i || offsetOf(jobs[j]) == offsetOf(jobs[i]) + int64_t(bytes))) {
        bytes += jobs[j].produced;
        ++j;
      }
      if (j - i < 2) {
        if (handleOne(jobs[i], base, firstMarked && i == 0)) return true;
        ++i;
        continue;
      }
      struct iovec parts[kRunBlocks];
      for (size_t k = i; k < j; ++k)
        parts[k - i] = {const_cast<unsigned char*>(base + jobs[k].out), size_t(jobs[k].produced)};
      uint64_t written = image_.placeRun(offsetOf(jobs[i]), parts, int(j - i));
      // Marks of the blocks written whole, then the rest one by one.
      size_t k = i;
      for (uint64_t done = 0; k < j && done + jobs[k].produced <= written; ++k) {
        done += jobs[k].produced;
        if (!(firstMarked && k == 0)) queueMark(jobs[k].number);
      }
      for (; k < j; ++k)
        if (handleOne(jobs[k], base, firstMarked && k == 0)) return true;
      i = j;
    }
    return false;
  }

  // Adds a block's mark to those printed together.
  void queueMark(uint32_t number) {
    if (pendingBytes_ + kMarkRoom > sizeof pending_) flushMarks();
    char mark[kMarkRoom];
    size_t m = formatMark(number, mark);
    std::memcpy(pending_ + pendingBytes_, mark, m);
    pendingBytes_ += m;
  }

  // Prints the marks queued, with one system call.
  void flushMarks() {
    log_.write(pending_, pendingBytes_);
    pendingBytes_ = 0;
  }

  // Handles one job; true when the run is over.
  bool handleOne(const Job& job, const unsigned char* base, bool marked) {
    if (job.kind != Kind::kBlock) flushMarks();
    switch (job.kind) {
      case Kind::kBlock:
        if (!marked) queueMark(job.number);
        return place(job, base + job.out);
      case Kind::kNoHeader:
        log_.mark(job.number);
        log_.print("No block size for block 0x%x before any header line; record skipped\n",
                   unsigned(job.number));
        return false;
      case Kind::kShortRead:
        if (!marked) log_.mark(job.number);
        log_.print("Short read at block 0x%x\n", unsigned(job.number));
        return stop(1);
      case Kind::kNoMemory:
        log_.print("Cannot allocate the buffers for block size 0x%x\n", unsigned(job.size));
        return stop(1);
      case Kind::kEnd:
        // The block cut short by a signal is not written, but its line was
        // read: its mark is out, as that of a short read would be.
        if (job.cut && !marked) log_.mark(job.number);
        if (job.error != 0) {
          log_.endLine();
          log_.error("read", job.error);
          return stop(1);
        }
        if (!finish()) return stop(1);
        log_.print("\n");
        if (job.signal == 0) return stop(0);
        if (job.cut)
          log_.print("Interrupted by %s; block 0x%x not written\n", signalName(job.signal),
                     unsigned(job.number));
        else
          log_.print("Interrupted by %s\n", signalName(job.signal));
        return stop(128 + job.signal);
    }
    return false;
  }

  // Block number and block size are taken as signed 32-bit values and
  // multiplied in 64 bits, where the product cannot overflow; a negative
  // offset fails at the seek.
  static int64_t offsetOf(const Job& job) {
    return int64_t(int32_t(job.size)) * int64_t(int32_t(job.number));
  }

  // A block with nothing to report, written as it is.
  bool clean(const Job& job) const {
    return job.kind == Kind::kBlock && job.status == Z_OK && job.produced == job.size &&
           image_.plainWrite(offsetOf(job), job.produced, job.zero);
  }

  // Reports a block that failed to inflate or has the wrong size (and goes
  // on), then writes it at its place (a failure there ends the run).
  bool place(const Job& job, const unsigned char* block) {
    if (job.status != Z_OK || job.produced != job.size) flushMarks();
    if (job.status != Z_OK)
      log_.print("Uncompress failure at block 0x%x - %d\n", unsigned(job.number), job.status);
    if (job.produced != job.size)
      log_.print("Uncompressed buffer bad size (%lld) at block 0x%x\n",
                 static_cast<long long>(job.produced), unsigned(job.number));
    return report(image_.place(offsetOf(job), block, job.produced, job.zero)) && stop(1);
  }

  // Prints a fault of the image; true when there was one.
  bool report(Image::Fault fault) {
    if (fault != Image::Fault::kNone) flushMarks();
    switch (fault) {
      case Image::Fault::kNone:
        return false;
      case Image::Fault::kSeek:
        log_.error("fseek", image_.error());
        return true;
      case Image::Fault::kWrite:
        log_.error("fwrite", image_.error());
        return true;
      case Image::Fault::kExtend:
        log_.endLine();
        log_.print("ftruncate: %s (extending the image to %lld bytes)\n",
                   std::strerror(image_.error()), static_cast<long long>(image_.faultOffset()));
        return true;
      case Image::Fault::kPosition:
        log_.endLine();
        log_.print("lseek: %s (leaving the output at byte %lld, after the last block)\n",
                   std::strerror(image_.error()), static_cast<long long>(image_.faultOffset()));
        return true;
    }
    return false;
  }

  // Adds the blocks left to the extension of the image, once; false
  // (reported) when that fails.
  bool finish() {
    if (finished_) return true;
    finished_ = true;
    return !report(image_.finish());
  }

  // Ends the run after a fatal error or at its end; the blocks left to the
  // extension of the image are added on every path.
  bool stop(int status) {
    finish();
    status_ = status;
    return true;
  }

  Log& log_;
  char pending_[kMaxBatchJobs * kMarkRoom];  // marks not yet printed
  size_t pendingBytes_ = 0;
  Image image_;
  bool finished_ = false;  // the image has been finished
  int status_ = 0;
};

// The CPUs this process may run on.
unsigned availableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

// The batches and chunks of one layout, the workers, the order in which
// sealed batches reach the writer, and the writer role.
class Engine {
 public:
  Engine(Writer& writer, Source& source) : writer_(writer), source_(source) {}
  ~Engine() { shutDown(); }

  // Starts up to `workers` threads; with none (or without the pipe that
  // ends a waiting read) every batch is inflated on the reader.
  void start(unsigned workers) {
    // A fatal error found on the reader's own thread ends its reads too.
    source_.cancelWith(&stop_, -1);
    if (workers == 0) return;
    // Without it a fatal error could not end a read that waits on a pipe.
    if (!makePipe(wakeRead_, wakeWrite_)) return;
    if (!reserve(threads_, workers)) return;
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
    }
    if (!threads_.empty()) source_.cancelWith(&stop_, wakeRead_.get());
  }

  // Stops every thread and waits for them.
  void shutDown() {
    stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    source_.cancelWith(nullptr, -1);
  }

  bool over() const { return stop_.load(std::memory_order_seq_cst); }

  const Layout& layout() const { return layout_; }

  // Takes a layout, with everything handled (idle()) and no chunk held by
  // the reader: releases the buffers of the earlier one, then allocates one
  // batch and one chunk of the new one, the chunk of at least `firstChunk`
  // bytes (what the reader carries over). False when they cannot be had.
  bool configure(const Layout& layout, size_t firstChunk = 0) {
    // A thread that has just handled the last batch may still look at the
    // ring once more.
    while (draining_.load(std::memory_order_seq_cst) > 0) std::this_thread::yield();
    std::lock_guard lock(mutex_);
    free_.clear();
    freeChunks_.clear();
    queue_.clear();
    shared_.clear();
    batches_.reset();
    chunks_.reset();
    batchCount_ = chunkCount_ = 0;
    layout_ = layout;
    unsigned workers = unsigned(threads_.size());
    uint64_t perBatch = layout.output + layout.chunk;
    maxBatches_ = workers == 0 ? 1
                               : unsigned(std::clamp<uint64_t>(kWindowBytes / perBatch, 2,
                                                               workers + kSpareBatches));
    maxChunks_ = unsigned(kChunksPerBatch * maxBatches_ + 2);
    // The ring outlives every layout: more batches are never in flight.
    if (!order_) {
      ring_ = workers + kSpareBatches + 1;
      order_.reset(new (std::nothrow) std::atomic<Batch*>[ring_]);
      if (!order_) return false;
      for (size_t i = 0; i < ring_; ++i) order_[i].store(nullptr, std::memory_order_relaxed);
    }
    batches_.reset(new (std::nothrow) Batch[maxBatches_]);
    chunks_.reset(new (std::nothrow) Chunk[maxChunks_]);
    if (!batches_ || !chunks_ || !reserve(free_, maxBatches_) || !reserve(queue_, maxBatches_) ||
        !reserve(shared_, maxBatches_) || !reserve(freeChunks_, maxChunks_))
      return false;
    Batch* b = newBatch();
    Chunk* c = newChunk(firstChunk);
    if (!b || !c) return false;
    free_.push_back(b);
    freeChunks_.push_back(c);
    return true;
  }

  // A free batch for the reader; waits (inflating queued batches meanwhile)
  // while every batch is in flight. nullptr when the run is over.
  Batch* takeBatch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (over()) return nullptr;
      if (!free_.empty()) {
        Batch* b = free_.back();
        free_.pop_back();
        return b;
      }
      if (batchCount_ < maxBatches_) {
        if (Batch* b = newBatch()) return b;
        maxBatches_ = batchCount_;  // no more memory: go on with the batches there are
      }
      waitOrHelp(lock);
    }
  }

  // A chunk for the reader, which holds `current` and wants to keep part of
  // it: `current` itself when nothing else uses it (compacted in place), a
  // free one, a new one; else, with mayWait, waits for one (the reader has
  // handed on every batch that uses chunks). nullptr when it would wait or
  // the run is over. The reader's hold passes to the chunk returned.
  Chunk* takeChunk(Chunk* current, bool mayWait) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (over()) return nullptr;
      if (current && current->refs == 1) return current;
      Chunk* c = nullptr;
      if (!freeChunks_.empty()) {
        c = freeChunks_.back();
        freeChunks_.pop_back();
      } else if (chunkCount_ < maxChunks_) {
        c = newChunk();
        if (!c) maxChunks_ = chunkCount_;
      }
      if (c) {
        c->refs = 1;
        if (current) drop(current);
        return c;
      }
      if (!mayWait) return nullptr;
      waitOrHelp(lock);
    }
  }

  // The reader lets go of its chunk.
  void leave(Chunk* c) {
    std::lock_guard lock(mutex_);
    drop(c);
  }

  // A batch's blocks use chunk c from now on.
  void use(Batch& b, Chunk* c) {
    if (b.uses(c)) return;
    std::lock_guard lock(mutex_);
    ++c->refs;
    b.chunks[b.chunkCount++] = c;
  }

  // Hands a batch on, in stream order: to the workers, or inflated and
  // written at once where there are none.
  void seal(Batch* b) {
    std::unique_lock lock(mutex_);
    order_[sealed_++ % ring_].store(b, std::memory_order_seq_cst);
    ++inFlight_;
    if (threads_.empty()) {
      lock.unlock();
      inflateBatch(*b);
      finished(*b);
      return;
    }
    queue_.push_back(b);
    bool wake = sleepers_ > 0;
    lock.unlock();
    if (wake) work_.notify_one();
  }

  // The reader is about to wait for input while the data of `number`, the
  // first block of the next batch it seals, is arriving: its mark goes out
  // once every earlier block is reported.
  void announce(uint32_t number) {
    {
      std::lock_guard lock(mutex_);
      announcing_.store(true, std::memory_order_seq_cst);
      announced_ = true;
      announcedSeq_ = sealed_;
      announcedNumber_ = number;
    }
    drain();
  }

  // Waits until every sealed batch is handled or the run is over.
  void idle() {
    std::unique_lock lock(mutex_);
    while (!over() && inFlight_ > 0) waitOrHelp(lock, true);
  }

  // Hands a job to the writer directly, with nothing in flight (idle()).
  void handleNow(const Job& job) {
    while (writing_.exchange(true, std::memory_order_seq_cst)) std::this_thread::yield();
    if (writer_.handleAlone(job)) stop();
    writing_.store(false, std::memory_order_seq_cst);
  }

 private:
  // A new batch of the layout, or nullptr (mutex_ held).
  Batch* newBatch() {
    Batch& b = batches_[batchCount_];
    if (!b.output.allocate(layout_.output) || !reserve(b.jobs, layout_.jobs)) return nullptr;
    ++batchCount_;
    return &b;
  }

  // A new chunk of the layout, of at least `least` bytes, or nullptr
  // (mutex_ held).
  Chunk* newChunk(size_t least = 0) {
    Chunk& c = chunks_[chunkCount_];
    if (!c.bytes.allocate(std::max<uint64_t>(layout_.chunk, least))) return nullptr;
    ++chunkCount_;
    return &c;
  }

  // One use of a chunk ends (mutex_ held).
  void drop(Chunk* c) {
    if (--c->refs == 0) freeChunks_.push_back(c);
  }

  // Inflates a waiting batch on this thread, or sleeps until a batch is
  // handled or the run ends (mutex_ held through lock). While the reader
  // inflates it reads nothing, so it does so only when more batches wait
  // than the workers can take meanwhile (or it has nothing more to read):
  // else the workers would run dry and sleep.
  //
  // It also inflates one job of a batch that workers are on: the reader
  // waits for the oldest batches to be handled, so it helps them along, a
  // job at a time so that it is soon back to reading.
  void waitOrHelp(std::unique_lock<std::mutex>& lock, bool done = false) {
    if (!queue_.empty() && (done || queue_.size() > threads_.size())) {
      size_t first;
      Batch* b = takeQueued(first);
      lock.unlock();
      inflateJobs(*b, first, false);
      lock.lock();
      return;
    }
    size_t job;
    if (Batch* b = claimShared(job)) {
      lock.unlock();
      inflateJobs(*b, job, true);
      lock.lock();
      return;
    }
    ++readerWaiting_;
    handled_.wait(lock);
    --readerWaiting_;
  }

  // A worker: inflates the batches in the order they are sealed; with none
  // waiting, it takes jobs of the oldest batch that others are inflating,
  // the one the writer waits for.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Batch* b = nullptr;
      size_t job = 0;
      while (!over() && !(b = takeQueued(job)) && !(b = claimShared(job))) {
        ++sleepers_;
        work_.wait(lock);
        --sleepers_;
      }
      if (over()) return;
      // Work is left that no awake worker has claimed: another one takes it.
      bool wake = sleepers_ > 0 && (!queue_.empty() || !shared_.empty());
      lock.unlock();
      if (wake) work_.notify_one();
      inflateJobs(*b, job, false);
      lock.lock();
    }
  }

  // Takes the oldest sealed batch that no thread has taken, and its first
  // job (in `job`); with more jobs, others may take them from now on.
  // nullptr when none waits (mutex_ held).
  Batch* takeQueued(size_t& job) {
    if (queue_.empty()) return nullptr;
    Batch* b = queue_.front();
    queue_.erase(queue_.begin());
    job = b->claimed.fetch_add(1, std::memory_order_relaxed);
    if (b->jobs.size() > 1) shared_.push_back(b);
    return b;
  }

  // Takes a job of the oldest batch whose jobs are not all taken (in
  // `job`), or nullptr (mutex_ held). The thread that takes the last job
  // removes the batch from shared_ before that job is done, so a batch
  // there is never one that has been handed on (and perhaps reused).
  Batch* claimShared(size_t& job) {
    for (Batch* b : shared_) {
      size_t n = b->jobs.size();
      if (b->claimed.load(std::memory_order_relaxed) >= n) continue;
      job = b->claimed.fetch_add(1, std::memory_order_relaxed);
      if (job >= n) continue;
      if (job == n - 1) unshare(b);
      return b;
    }
    return nullptr;
  }

  // The last job of b is taken (mutex_ held).
  void unshare(Batch* b) { shared_.erase(std::find(shared_.begin(), shared_.end(), b)); }

  // Inflates job `first` of b, which this thread has taken, and then (but
  // for onlyOne) the next jobs no thread has taken. The next one is taken
  // before this one counts as done: while a thread holds a job not done,
  // the batch cannot be handed on, so b stays valid for it. Whoever is
  // done with the last job hands the batch on.
  void inflateJobs(Batch& b, size_t first, bool onlyOne) {
    const size_t n = b.jobs.size();
    for (size_t job = first;;) {
      Job& j = b.jobs[job];
      if (j.kind == Kind::kBlock && !j.inflated) inflateJob(b, j);
      size_t next = n;
      if (!onlyOne) {
        next = b.claimed.fetch_add(1, std::memory_order_relaxed);
        if (next == n - 1) {
          std::lock_guard lock(mutex_);
          unshare(&b);
        }
      }
      // Publishes this job's result to the thread that finishes the batch.
      if (b.inflatedJobs.fetch_add(1, std::memory_order_acq_rel) + 1 == n) finished(b);
      if (next >= n) return;
      job = next;
    }
  }

  // A batch is inflated: the writer may take it.
  void finished(Batch& b) {
    b.ready.store(true, std::memory_order_seq_cst);
    drain();
  }

  // Takes the writer role, if no thread holds it, and handles everything
  // that is ready. After letting the role go it looks again, since another
  // thread may have made something ready while it was held (and so left it
  // to this one): every batch made ready is handled by someone.
  void drain() {
    draining_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      if (writing_.exchange(true, std::memory_order_seq_cst)) break;
      write();
      writing_.store(false, std::memory_order_seq_cst);
      if (!writable()) break;
    }
    draining_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Whether the writer has something to do now.
  bool writable() {
    if (over()) return false;
    uint64_t next = next_.load(std::memory_order_seq_cst);
    Batch* b = order_[next % ring_].load(std::memory_order_seq_cst);
    if (b && b->ready.load(std::memory_order_seq_cst)) return true;
    if (!announcing_.load(std::memory_order_seq_cst)) return false;
    std::lock_guard lock(mutex_);
    return announced_ && announcedSeq_ == next && markedSeq_ != next;
  }

  // The writer (role held): handles the ready batches in stream order and
  // gives their buffers back before it moves on, then prints the mark of an
  // announced block that every earlier block has been reported before.
  void write() {
    while (!over()) {
      uint64_t next = next_.load(std::memory_order_relaxed);
      Batch* b = order_[next % ring_].load(std::memory_order_seq_cst);
      if (!b || !b->ready.load(std::memory_order_seq_cst)) break;
      bool marked = false;
      if (announcing_.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(mutex_);
        marked = markedSeq_ == next;
      }
      bool done = writer_.handle(*b, marked);
      order_[next % ring_].store(nullptr, std::memory_order_relaxed);
      recycle(b);
      next_.store(next + 1, std::memory_order_seq_cst);
      if (done) {
        stop();
        return;
      }
    }
    if (over() || !announcing_.load(std::memory_order_seq_cst)) return;
    uint64_t next = next_.load(std::memory_order_relaxed);
    uint32_t number = 0;
    bool print = false;
    {
      std::lock_guard lock(mutex_);
      if (announced_ && announcedSeq_ == next && markedSeq_ != next) {
        markedSeq_ = next;
        number = announcedNumber_;
        print = true;
      }
    }
    if (print) writer_.mark(number);
  }

  // Gives a handled batch and its chunks back to the pool.
  void recycle(Batch* b) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < b->chunkCount; ++i) drop(b->chunks[i]);
      b->chunkCount = 0;
      b->jobs.clear();
      b->used = 0;
      b->ready.store(false, std::memory_order_relaxed);
      b->claimed.store(0, std::memory_order_relaxed);
      b->inflatedJobs.store(0, std::memory_order_relaxed);
      free_.push_back(b);
      --inFlight_;
      wake = readerWaiting_ > 0;
    }
    if (wake) handled_.notify_all();
  }

  // Ends the run: every thread stops, and a read that waits returns.
  void stop() {
    stop_.store(true, std::memory_order_seq_cst);
    { std::lock_guard lock(mutex_); }
    work_.notify_all();
    handled_.notify_all();
    if (wakeWrite_.get() >= 0) {
      char c = 0;
      [[maybe_unused]] ssize_t w = ::write(wakeWrite_.get(), &c, 1);
    }
  }

  Writer& writer_;
  Source& source_;
  std::atomic<bool> stop_{false};     // the run is over: every thread ends
  std::atomic<bool> writing_{false};  // a thread holds the writer role
  std::atomic<uint64_t> next_{0};     // batches the writer has handled (seq of the next)
  std::atomic<int> draining_{0};      // threads in drain()
  std::atomic<bool> announcing_{false};  // a mark has ever been announced

  std::mutex mutex_;  // guards everything below but the ring's slots
  std::condition_variable work_;     // workers waiting for a batch
  std::condition_variable handled_;  // the reader waiting for a batch to be handled
  Layout layout_;
  std::unique_ptr<Batch[]> batches_;             // every batch of the layout
  std::unique_ptr<Chunk[]> chunks_;              // every chunk of the layout
  std::unique_ptr<std::atomic<Batch*>[]> order_;  // sealed batches, slot seq % ring_
  size_t ring_ = 0;
  unsigned batchCount_ = 0, maxBatches_ = 0;  // batches allocated, and at most
  unsigned chunkCount_ = 0, maxChunks_ = 0;   // chunks allocated, and at most
  std::vector<Batch*> free_;                  // batches ready for the reader
  std::vector<Chunk*> freeChunks_;            // chunks nobody uses
  std::vector<Batch*> queue_;                 // sealed batches no thread has taken
  std::vector<Batch*> shared_;                // taken batches with jobs not taken yet
  uint64_t sealed_ = 0;                       // batches sealed
  unsigned inFlight_ = 0;                     // sealed and not yet handled
  unsigned sleepers_ = 0;                     // workers waiting for a job
  unsigned readerWaiting_ = 0;                // the reader waits for a handled batch
  bool announced_ = false;                    // a block's mark is announced:
  uint64_t announcedSeq_ = 0;                 //   the first of this batch,
  uint32_t announcedNumber_ = 0;              //   with this number
  uint64_t markedSeq_ = UINT64_MAX;           // the batch whose first mark is out

  Fd wakeRead_, wakeWrite_;  // ends a waiting read of the input
  std::vector<std::thread> threads_;
};

// The sequential pass over the stream: lines, selection, data reads and
// skips, all through the current chunk.
class Reader final : public WaitHook {
 public:
  Reader(Source& source, Selection& selection, Engine& engine)
      : source_(source), selection_(selection), engine_(engine) {}

  ~Reader() {
    if (chunk_) engine_.leave(chunk_);
  }

  // Reads the whole stream, then waits until the writer has handled all of
  // it. Ends at the end of input, right after the last requested block
  // (reading nothing more) or when the run is over.
  void run() {
    pass();
    engine_.idle();
  }

  // Before a read that waits: every complete block is handed on and the
  // block whose data is arriving announced.
  void beforeWait() override { publish(true); }

 private:
  void pass() {
    if (!(chunk_ = engine_.takeChunk(nullptr, true))) return;
    const unsigned char* line;
    size_t n;
    while (!engine_.over() && this->line(line, n)) {
      uint32_t number, length, blockSize;
      if (matchBlockLine(line, n, number, length)) {
        // The data and the separator byte; 64 bits, so 0xffffffff + 1 does not wrap.
        uint64_t record = uint64_t(length) + 1;
        if (!selection_.matches(number)) {
          skip(record);
          continue;
        }
        const Layout& layout = engine_.layout();
        if (!layout.sized) {
          // Nothing to size the block by: reported and passed over; the same
          // block number is still sought.
          Job job;
          job.kind = Kind::kNoHeader;
          job.number = number;
          if (!add(job)) return;
          skip(record);
          continue;
        }
        bool read = length > layout.compressed ? stream(number, length) : take(number, length);
        if (!read) return;
        // The separator byte stays in the input and is read as an empty line.
        if (!selection_.advance()) break;
      } else if (matchHeaderLine(line, n, blockSize)) {
        if (!resize(blockSize)) return;
      }
    }
    Job end;
    end.kind = Kind::kEnd;
    end.signal = source_.interruption();
    end.error = source_.error();
    if (add(end)) sealOpen();
  }

  unsigned char* base() const { return chunk_->bytes.data.get(); }
  size_t capacity() const { return chunk_->bytes.size; }

  // Takes the next line: the bytes up to and including the next newline, at
  // most kLinePiece of them. False at the end of input.
  bool line(const unsigned char*& p, size_t& n) {
    for (;;) {
      size_t avail = end_ - pos_;
      const unsigned char* start = base() + pos_;
      if (const void* nl = std::memchr(start, '\n', std::min(avail, kLinePiece))) {
        n = size_t(static_cast<const unsigned char*>(nl) - start) + 1;
        break;
      }
      if (avail >= kLinePiece) {
        n = kLinePiece;
        break;
      }
      if (capacity() - pos_ < kLinePiece && !move(pos_)) return false;
      if (fill(kLinePiece - avail) == 0) {
        // A piece cut off by a signal or a read error is no line: the rest
        // of it never came.
        if (avail == 0 || source_.interruption() || source_.error()) return false;
        n = avail;  // the last line has no newline
        break;
      }
    }
    p = base() + pos_;
    pos_ += n;
    return true;
  }

  // Reads into the chunk after its data: everything that fits, or where
  // chunks hold one record, no more than `want` bytes. 0 at the end.
  size_t fill(size_t want) {
    size_t room = capacity() - end_;
    size_t ask = engine_.layout().recordChunks ? std::min(room, want) : room;
    size_t got = source_.read(base() + end_, std::max<size_t>(ask, 1), this);
    end_ += got;
    return got;
  }

  // Moves the bytes from `from` on to the start of a chunk (another one, or
  // this one when nothing else uses it). False when the run is over.
  bool move(size_t from) {
    Chunk* next = engine_.takeChunk(chunk_, false);
    if (!next) {
      // Every chunk is in use: the batches that use them are handed on.
      publish(false);
      next = engine_.takeChunk(chunk_, true);
      if (!next) return false;
    }
    size_t keep = end_ - from;
    if (next == chunk_)
      std::memmove(base(), base() + from, keep);
    else
      std::memcpy(next->bytes.data.get(), base() + from, keep);
    chunk_ = next;
    pos_ -= from;
    end_ = keep;
    return true;
  }

  // Passes over the next n bytes: by a relative seek where the input can
  // seek, else (a pipe) by reading and discarding them into the chunk's free
  // space, so that data bytes are never taken for lines.
  void skip(uint64_t n) {
    size_t avail = end_ - pos_;
    if (n <= avail) {
      pos_ += size_t(n);
      return;
    }
    n -= avail;
    pos_ = end_;
    if (source_.seekForward(n)) return;
    while (n > 0) {
      if (capacity() - end_ < capacity() / 2 && !move(end_)) return;
      size_t got = source_.read(base() + end_, capacity() - end_, this);
      if (got == 0) return;
      if (got <= n) {
        n -= got;
      } else {
        pos_ = end_ + size_t(n);
        end_ += got;
        n = 0;
      }
    }
  }

  // A batch with room for one more job of the layout, the open one if it
  // has room. nullptr when the run is over.
  Batch* room(bool block) {
    const Layout& layout = engine_.layout();
    if (open_ && (open_->jobs.size() == open_->jobs.capacity() ||
                  (block && (open_->used + layout.blockSize > open_->output.size ||
                             open_->chunkCount + 2 > kChunksPerBatch))))
      sealOpen();
    if (!open_) open_ = engine_.takeBatch();
    return open_;
  }

  // Adds a job without data to the open batch; false when the run is over.
  bool add(const Job& job) {
    if (!room(false)) return false;
    open_->jobs.push_back(job);
    return true;
  }

  // Starts a selected block in the open batch; its data is read next.
  Job* begin(uint32_t number, uint32_t length) {
    if (!room(true)) return nullptr;
    Job job;
    job.kind = Kind::kBlock;
    job.number = number;
    job.size = engine_.layout().blockSize;
    job.length = length;
    job.out = open_->used;
    open_->used += job.size;
    open_->jobs.push_back(job);
    arriving_ = true;
    return &open_->jobs.back();
  }

  // The block whose data is arriving is complete; the batch is handed on
  // when it is full.
  void complete() {
    arriving_ = false;
    const Layout& layout = engine_.layout();
    if (open_->jobs.size() == open_->jobs.capacity() ||
        open_->used + layout.blockSize > open_->output.size)
      sealOpen();
  }

  // Reads a selected block's data into the chunk, whole (it fits).
  bool take(uint32_t number, uint32_t length) {
    if (!begin(number, length)) return false;
    if (capacity() - pos_ < length && !move(pos_)) return false;
    while (end_ - pos_ < length)
      if (fill(length - (end_ - pos_)) == 0) return shortRead();
    Job& job = open_->jobs.back();
    job.data = base() + pos_;
    pos_ += length;
    engine_.use(*open_, chunk_);
    complete();
    return true;
  }

  // A selected block whose data is longer than its compressed buffer: it is
  // inflated here as its data arrives, through the chunk, into the first
  // block of a batch of its own (so nothing before it waits for it).
  bool stream(uint32_t number, uint32_t length) {
    if (open_ && !open_->jobs.empty()) sealOpen();
    if (!begin(number, length)) return false;
    StreamInflater inflater;
    inflater.begin(open_->output.data.get(), engine_.layout().blockSize, length);
    uint32_t remaining = length;
    while (remaining > 0) {
      if (pos_ == end_) {
        if (capacity() - end_ < capacity() / 2 && !move(end_)) return false;
        if (fill(remaining) == 0) return shortRead();
      }
      size_t piece = std::min<size_t>(end_ - pos_, remaining);
      inflater.feed(base() + pos_, piece);
      pos_ += piece;
      remaining -= uint32_t(piece);
    }
    Job& job = open_->jobs.back();
    job.status = inflater.finish(job.produced);
    job.zero = allZero(open_->output.data.get(), job.produced);
    job.inflated = true;
    complete();
    return true;
  }

  // The data of the block being read ends early: reported, and the run
  // ends. Cut off by a signal, the block is not written and the run ends as
  // at the end of input; by a read error, the block is not written and that
  // error is what is reported.
  bool shortRead() {
    if (!engine_.over() && open_) {
      Job& job = open_->jobs.back();
      int signal = source_.interruption();
      if (signal || source_.error()) {
        job.kind = Kind::kEnd;
        job.signal = signal;
        job.error = source_.error();
        job.cut = true;
      } else {
        job.kind = Kind::kShortRead;
      }
      arriving_ = false;
      sealOpen();
    }
    return false;
  }

  // Hands on the complete blocks of the open batch; the block whose data is
  // arriving moves to a new batch of its own (and, with announceArriving,
  // is announced).
  void publish(bool announceArriving) {
    if (!open_) return;
    size_t complete = open_->jobs.size() - (arriving_ ? 1 : 0);
    if (complete > 0) {
      if (!arriving_) {
        sealOpen();
        return;
      }
      Job job = open_->jobs.back();
      open_->jobs.pop_back();
      open_->used -= job.size;
      sealOpen();
      if (!(open_ = engine_.takeBatch())) return;
      job.out = 0;
      open_->used = job.size;
      open_->jobs.push_back(job);
    }
    if (arriving_ && announceArriving) engine_.announce(open_->jobs.back().number);
  }

  void sealOpen() {
    if (!open_) return;
    if (!open_->jobs.empty()) {
      engine_.seal(open_);
      open_ = nullptr;
    }
  }

  // A header line: a new block size takes new buffers, once every block
  // before it is handled and its buffers released; the same size keeps them.
  bool resize(uint32_t blockSize) {
    const Layout& old = engine_.layout();
    if (old.sized && old.blockSize == blockSize) return true;
    sealOpen();
    if (open_) {
      // An empty batch: given back with the rest.
      open_ = nullptr;
    }
    engine_.idle();
    if (engine_.over()) return false;
    // The bytes after the header line are kept while the pool is replaced.
    Bytes rest;
    size_t keep = end_ - pos_;
    if (keep > 0 && !rest.allocate(keep)) return noMemory(blockSize);
    if (keep > 0) std::memcpy(rest.data.get(), base() + pos_, keep);
    engine_.leave(chunk_);
    chunk_ = nullptr;
    pos_ = end_ = 0;
    if (!engine_.configure(Layout::of(true, blockSize), keep)) return noMemory(blockSize);
    if (!(chunk_ = engine_.takeChunk(nullptr, true))) return false;
    if (keep > 0) std::memcpy(base(), rest.data.get(), keep);
    end_ = keep;
    return true;
  }

  // Buffers for a block size cannot be had: reported, and the run ends.
  bool noMemory(uint32_t blockSize) {
    Job job;
    job.kind = Kind::kNoMemory;
    job.size = blockSize;
    engine_.handleNow(job);
    return false;
  }

  Source& source_;
  Selection& selection_;
  Engine& engine_;
  Chunk* chunk_ = nullptr;  // the chunk being read (held by the reader)
  size_t pos_ = 0;          // next unread byte in it
  size_t end_ = 0;          // end of the bytes read into it
  Batch* open_ = nullptr;   // the batch being filled
  bool arriving_ = false;   // its last block's data is still being read
};

}  // namespace

int runStream(Source& source, Selection& selection, Log& log) {
  unsigned cores = availableCores();
  Writer writer(log);
  Engine engine(writer, source);
  // The reader inflates too while the workers are busy, so the threads
  // that may run at once are no more than the CPUs.
  engine.start(cores > 1 ? cores - 1 : 0);
  const Layout unsized = Layout::of(false, 0);
  if (!engine.configure(unsized)) {
    log.print("Cannot allocate the input buffer of %llu bytes\n",
              static_cast<unsigned long long>(unsized.chunk));
    return 1;
  }
  {
    Reader reader(source, selection, engine);
    reader.run();
  }
  engine.shutDown();
  return writer.status();
}

}  // namespace tessel
