// The buffer pool: the batches and input chunks of one block size, and what
// a batch carries. A batch is the unit handed from the reader to inflation
// and to the writer: the blocks' jobs in stream order, their output space,
// and references to the chunks their data was read into (blocks are
// inflated where they were read).
//
// Locking: a Pool has no lock of its own. Its owner, the Queue, calls every
// method with the queue's mutex held (see queue.h), which so guards every
// field here and every Chunk's refs. A Batch's jobs and output belong to the
// reader until the batch is sealed, then to the thread that claimed each job,
// then to the thread in the writer role; its claimed and finished counts
// are guarded by the queue's mutex.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessel {

// At most this many blocks go into one batch (blocks of a few bytes).
constexpr size_t kMaxBatchJobs = 512;
// Chunks one batch may hold on to: a block's data lies in one chunk, and a
// batch is sealed before a block is begun when it already holds this many.
constexpr size_t kChunksPerBatch = 3;

// A heap buffer that knows its size; allocation failure is reported, not thrown.
struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;

  bool allocate(uint64_t n);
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
  bool sized = false;         // a header line has set the block size
  uint32_t blockSize = 0;     // that size
  uint64_t compressed = 0;    // its compressed buffer: longer records are streamed
  uint64_t output = 0;        // output bytes of a batch
  size_t jobs = 0;            // blocks of a batch at most
  uint64_t chunk = 0;         // bytes of an input chunk
  bool recordChunks = false;  // chunks hold one record: reads stop at its end

  static Layout of(bool sized, uint32_t blockSize);
};

// A stretch of input; blocks are inflated from it where it was read.
struct Chunk {
  Bytes bytes;
  unsigned refs = 0;  // the reader and the batches that use it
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
  int status = Z_OK;                    // uncompress's status
  uint64_t produced = 0;                // uncompress's output length
  bool zero = false;                    // those bytes are all zeros
  int signal = 0;                       // kEnd: the signal that ended the reading, if any
  bool cut = false;                     // kEnd: in block `number`, whose data is incomplete
  int error = 0;                        // kEnd: the failed read that ended it (fatal), if any
  // Offsets in standard input: where its line begins (kNoMemory: the
  // header line's), and where the run left off after it (a block: the end
  // of its data; kEnd: where the reading stopped).
  uint64_t start = 0;
  uint64_t end = 0;
};

// Blocks handed on together, in stream order.
struct Batch {
  Bytes output;           // the blocks' output space
  uint64_t used = 0;      // output space taken
  std::vector<Job> jobs;  // in stream order
  Chunk* chunks[kChunksPerBatch] = {};
  size_t chunkCount = 0;  // chunks that its blocks' data lies in
  size_t claimed = 0;     // jobs a thread has claimed to inflate
  size_t finished = 0;    // jobs inflated (or with nothing to inflate)

  bool uses(const Chunk* c) const;
  // Every job is done with: the writer may deliver it.
  bool ready() const { return finished == jobs.size(); }
};

class Pool {
 public:
  const Layout& layout() const { return layout_; }

  // Releases every buffer of the earlier layout, then takes this one: one
  // batch and one chunk of at least firstChunk bytes (what the reader
  // carries over) are allocated now, and with them all that one batch in
  // flight needs. False when that cannot be had.
  bool configure(const Layout& layout, size_t firstChunk);

  // How many batches may be in flight: one with no workers, a few more than
  // the workers with them, within a window of memory. The room to keep
  // track of them is reserved here; where it cannot be had, fewer.
  void allowFor(unsigned workers);

  // A free batch, or (with mayAllocate) a new one while fewer than allowed
  // exist; nullptr when neither can be had now. Memory that runs out
  // lowers the limit.
  Batch* takeBatch(bool mayAllocate);

  // The same for a chunk, taken with one reference.
  Chunk* takeChunk();

  // One use of a chunk ends.
  void drop(Chunk* c);

  // A written batch comes back, and its uses of chunks end.
  void giveBack(Batch* b);

 private:
  Batch* newBatch();
  Chunk* newChunk(size_t least);

  // Reserves room for this many batches and chunks; false when it cannot.
  bool reserveFor(size_t batches, size_t chunks);

  Layout layout_;
  std::vector<std::unique_ptr<Batch>> batches_;  // every batch of the layout
  std::vector<std::unique_ptr<Chunk>> chunks_;   // every chunk of the layout
  size_t maxBatches_ = 0, maxChunks_ = 0;        // of them at most
  std::vector<Batch*> freeBatches_;              // batches nobody uses
  std::vector<Chunk*> freeChunks_;               // chunks nobody uses
};

}  // namespace tessel
