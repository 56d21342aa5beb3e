// SPDX-License-Identifier: GPL-2.0-only
#include "pool.h"

#include <algorithm>
#include <new>

#include "stream.h"

namespace tessel {

namespace {

// Output bytes handed on at once for small blocks: many blocks per batch.
constexpr uint64_t kBatchBytes = uint64_t(128) << 10;
// Larger blocks go this many to a batch, up to kMaxBatchBytes (a block
// larger than that makes a batch alone): each hand-on and write then
// serves several blocks, more blocks are in flight for the threads to take,
// and memory stays a few batches per CPU.
constexpr uint64_t kBatchBlocks = 4;
constexpr uint64_t kMaxBatchBytes = uint64_t(2) << 20;
// Input is read in chunks of this size, unless one record's data and line
// take more than a quarter of it; chunks are then one record long and read
// exactly as far as the record goes.
constexpr uint64_t kChunkBytes = uint64_t(256) << 10;
// Bytes of batches and chunks in flight at most, where the CPU count would
// keep more (very large blocks).
constexpr uint64_t kWindowBytes = uint64_t(256) << 20;
// Batches in flight beyond one per worker: the one the reader fills, the
// one the writer handles and one waiting.
constexpr unsigned kSpareBatches = 3;
// With batches of this size or more (very large blocks), new buffers are
// taken only while all of them together hold at most kLargeWindow bytes
// of memory: each batch's output, and of each chunk what has been read
// into it. Compressible records leave most of their chunk untouched, so
// more batches fit in flight than of incompressible ones, which the
// writer bounds anyway; either way memory stays within the window.
constexpr uint64_t kLargeBatch = uint64_t(4) << 20;
constexpr uint64_t kLargeWindow = uint64_t(96) << 20;

}  // namespace

bool Bytes::allocate(uint64_t n) {
  data.reset();
  size = 0;
  if (n > SIZE_MAX) return false;
  data.reset(new (std::nothrow) unsigned char[size_t(n)]);
  if (!data) return false;
  size = size_t(n);
  return true;
}

Layout Layout::of(bool sized, uint32_t blockSize) {
  Layout l;
  l.sized = sized;
  l.blockSize = blockSize;
  l.compressed = compressedSize(blockSize);
  uint64_t several =
      std::clamp<uint64_t>(uint64_t(blockSize) * kBatchBlocks, kBatchBytes, kMaxBatchBytes);
  l.output = sized ? std::max<uint64_t>(blockSize, several) : 0;
  l.jobs = sized
               ? size_t(std::clamp<uint64_t>(l.output / std::max(blockSize, 1u), 1, kMaxBatchJobs))
               : kMaxBatchJobs;
  uint64_t record = l.compressed + kLineBufferSize;
  l.recordChunks = sized && record * 4 > kChunkBytes;
  l.chunk = l.recordChunks ? record : kChunkBytes;
  return l;
}

bool Batch::hold(Chunk* c) {
  if (chunksFull()) return false;
  chunks[chunkCount++] = c;
  return true;
}

bool Batch::uses(const Chunk* c) const {
  return std::find(chunks, chunks + chunkCount, c) != chunks + chunkCount;
}

bool Pool::configure(const Layout& layout, size_t firstChunk) {
  freeBatches_.clear();
  freeChunks_.clear();
  batches_.clear();
  chunks_.clear();
  layout_ = layout;
  maxBatches_ = 1;
  maxChunks_ = kChunksPerBatch + 2;
  if (!reserveFor(maxBatches_, maxChunks_)) return false;
  Batch* b = newBatch();
  Chunk* c = newChunk(firstChunk);
  if (!b || !c) return false;
  freeBatches_.push_back(b);
  freeChunks_.push_back(c);
  return true;
}

void Pool::allowFor(unsigned workers) {
  uint64_t perBatch = layout_.output + layout_.chunk;
  size_t want =
      workers == 0
          ? 1
          : size_t(std::clamp<uint64_t>(kWindowBytes / perBatch, 2, workers + kSpareBatches));
  // Never below what exists; a limit that memory lowered stays lowered.
  want = std::max(want, batches_.size());
  if (want <= maxBatches_ || !reserveFor(want, kChunksPerBatch * want + 2)) return;
  maxBatches_ = want;
  maxChunks_ = kChunksPerBatch * want + 2;
}

bool Pool::reserveFor(size_t batches, size_t chunks) {
  return reserve(batches_, batches) && reserve(freeBatches_, batches) && reserve(chunks_, chunks) &&
         reserve(freeChunks_, chunks);
}

uint64_t Pool::largestTouched() const {
  uint64_t most = 0;
  for (const auto& c : chunks_) most = std::max(most, c->touched);
  return most;
}

bool Pool::withinWindow(uint64_t more) const {
  if (layout_.output < kLargeBatch) return true;
  uint64_t held = more + uint64_t(batches_.size()) * layout_.output;
  for (const auto& c : chunks_) held += c->touched;
  return held <= kLargeWindow;
}

Batch* Pool::takeBatch(bool mayAllocate) {
  if (!freeBatches_.empty()) {
    Batch* b = freeBatches_.back();
    freeBatches_.pop_back();
    return b;
  }
  if (mayAllocate && batches_.size() < maxBatches_ && withinWindow(layout_.output)) {
    if (Batch* b = newBatch()) return b;
    maxBatches_ = batches_.size();  // no more memory: go on with the batches there are
  }
  return nullptr;
}

Chunk* Pool::takeChunk() {
  Chunk* c = nullptr;
  if (!freeChunks_.empty()) {
    c = freeChunks_.back();
    freeChunks_.pop_back();
  } else if (chunks_.size() < maxChunks_ && withinWindow(largestTouched())) {
    c = newChunk(0);
    if (!c) maxChunks_ = chunks_.size();
  }
  if (c) c->refs = 1;
  return c;
}

void Pool::drop(Chunk* c) {
  if (--c->refs == 0) freeChunks_.push_back(c);
}

void Pool::inflated(Batch* b) {
  for (size_t i = 0; i < b->chunkCount; ++i) drop(b->chunks[i]);
  b->chunkCount = 0;
}

void Pool::giveBack(Batch* b) {
  inflated(b);
  b->jobs.clear();
  b->used = 0;
  b->claimed = 0;
  b->finished = 0;
  freeBatches_.push_back(b);
}

// The room for its record was reserved: push_back neither allocates nor
// throws.
Batch* Pool::newBatch() {
  std::unique_ptr<Batch> b(new (std::nothrow) Batch);
  if (!b || !b->output.allocate(layout_.output) || !reserve(b->jobs, layout_.jobs)) return nullptr;
  batches_.push_back(std::move(b));
  return batches_.back().get();
}

Chunk* Pool::newChunk(size_t least) {
  std::unique_ptr<Chunk> c(new (std::nothrow) Chunk);
  if (!c || !c->bytes.allocate(std::max<uint64_t>(layout_.chunk, least))) return nullptr;
  chunks_.push_back(std::move(c));
  return chunks_.back().get();
}

}  // namespace tessel
