// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's packer: the work queue of compression jobs, the ring of
// slots they fill, the chunks of a streamed image and the records written
// in order.
//
// Locking: see packer.h; the work queue guards the counts and the slots'
// states.
#include "packer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "report.h"
#include "system.h"

namespace pack {

namespace {

// A streamed image's first chunk is read into a buffer that starts at this
// size and doubles as it fills.
constexpr uint64_t kFirstBytes = uint64_t(1) << 20;

}  // namespace

Packer::Packer(ImageSource& image, const Settings& settings)
    : image_(image),
      settings_(settings),
      blockSize_(settings.blockSize),
      positioned_(image.positioned()),
      order_(settings.shuffle, settings.seed),
      plan_(Plan::of(settings.blockSize, tessel::availableCores())) {
  if (positioned_) {
    queue_.setTotal(blocksOf(image_.size(), blockSize_));
    plan_.fitImage(queue_.total());
  }
  bound_ = compressBound(uLong(blockSize_));
}

int Packer::run() {
  // A stream tessel could not place whole is not written at all.
  if (positioned_ && queue_.total() > kMaxBlocks) return tooManyBlocks();
  // A streamed image's first chunk is read before the header, so that an
  // image that ends within its first window gets its exact count, and
  // before the rest of the buffers, so that a short image takes only what
  // it needs.
  if (!positioned_) {
    records_.reset(new (std::nothrow) uint64_t[2 * plan_.chunk]);
    if (!records_) return allocationFailure();
    while (queue_.total() == kUnknown && filled_ < plan_.chunk * blockSize_ && !outOfMemory_)
      advance();
    if (queue_.total() == kUnknown && filled_ <= plan_.window * blockSize_ && !outOfMemory_) {
      int error = 0;
      if (image_.atEnd(error)) finishStream(0);
      if (error != 0) finishStream(error);
    }
    if (outOfMemory_) return allocationFailure();
    if (readError_ != 0 && queue_.total() == 0) return reportRead(readError_);
    if (queue_.total() != kUnknown) plan_.fit(queue_.total());
  }
  if (!allocate()) return allocationFailure();
  // Within the first window only, so that the header is the same on any
  // number of cores.
  uint64_t total = queue_.total();
  bool countKnown = positioned_ || (total <= plan_.window && readError_ == 0);

  StreamOutput out;
  out.header(blockSize_, total, countKnown);

  startWorkers();
  bool ok = writeRecords(out);
  stopWorkers();
  if (!ok) return kExitFailure;
  if (readError_ != 0) return reportAfter(out, readError_);
  if (out.flush() != 0) return writeFailure(out.error());
  if (int error = out.rewriteCount(queue_.total())) return writeFailure(error);
  return 0;
}

// Reserves the rest of the buffers (pages are touched only as they are
// used): a positioned image's block per worker, the second chunk of a
// streamed one that goes on beyond its first; false when the memory cannot
// be had.
bool Packer::allocate() {
  uint64_t plainBytes = positioned_          ? plan_.workers * blockSize_
                        : queue_.total() == kUnknown ? plan_.chunk * blockSize_
                                             : 0;
  uint64_t slots = queue_.total() == 0 ? 0 : plan_.jobs * plan_.perJob;
  if (plainBytes > SIZE_MAX || slots > SIZE_MAX / bound_) return false;
  if (plainBytes > 0) {
    unsigned char* plain = new (std::nothrow) unsigned char[plainBytes];
    (positioned_ ? first_ : second_).reset(plain);
    if (!plain) return false;
  }
  if (positioned_) records_.reset(new (std::nothrow) uint64_t[2 * plan_.chunk]);
  packed_.reset(new (std::nothrow) unsigned char[slots * bound_]);
  lengths_.reset(new (std::nothrow) uLong[slots]);
  ring_.reset(new (std::nothrow) Slot[plan_.jobs]);
  deflaters_.reset(new (std::nothrow) Deflater[plan_.workers]);
  if (!packed_ || !lengths_ || !ring_ || !records_ || !deflaters_ || !queue_.allocate())
    return false;
  for (uint64_t j = 0; j < plan_.jobs; ++j) {
    ring_[j].lengths = lengths_.get() + j * plan_.perJob;
    ring_[j].packed = packed_.get() + j * plan_.perJob * bound_;
  }
  for (unsigned t = 0; t < plan_.workers; ++t)
    if (!deflaters_[t].init(settings_.level)) return false;
  return true;
}

// Grows the first chunk's buffer to `bytes`, keeping what it holds (only
// while the first chunk is read, before any worker runs); false, with
// outOfMemory_ set, when the memory cannot be had.
bool Packer::growFirst(uint64_t bytes) {
  unsigned char* grown = bytes <= SIZE_MAX ? new (std::nothrow) unsigned char[bytes] : nullptr;
  if (!grown) {
    outOfMemory_ = true;
    return false;
  }
  if (filled_ > 0) std::memcpy(grown, first_.get(), filled_);
  first_.reset(grown);
  capacity_ = bytes;
  return true;
}

// Brings in more of the image (this thread only): the order of a
// positioned image's next chunk, or what one read gives of a streamed one.
void Packer::advance() {
  if (positioned_) {
    uint64_t first = queue_.available();
    publish(first, std::min(first + plan_.chunk, queue_.total()));
    return;
  }
  uint64_t chunkBytes = plan_.chunk * blockSize_;
  uint64_t at = filled_ % chunkBytes;
  bool firstChunk = filled_ < chunkBytes;
  if (firstChunk && filled_ == capacity_ &&
      !growFirst(std::min(chunkBytes, std::max(2 * capacity_, kFirstBytes))))
    return;
  unsigned char* buffer = chunkBuffer(filled_ / chunkBytes);
  int error = 0;
  ssize_t r = image_.readSome(buffer + at, (firstChunk ? capacity_ : chunkBytes) - at, error);
  if (r < 0) return finishStream(error);
  if (r == 0) return finishStream(0);
  filled_ += uint64_t(r);
  uint64_t windowBytes = plan_.window * blockSize_;
  uint64_t whole = filled_ / windowBytes * plan_.window;
  if (whole > queue_.available()) publish(queue_.available(), whole);
}

// The end of a streamed image (error 0) or a read failure there: the last
// partial block is padded with zeros and the rest is published; after a
// failure only the windows read in full count.
void Packer::finishStream(int error) {
  uint64_t total = queue_.available();
  if (error == 0) {
    uint64_t chunkBytes = plan_.chunk * blockSize_;
    total = blocksOf(filled_, blockSize_);
    uint64_t end = total * blockSize_;
    if (end > filled_) {
      // The block's bytes are in one chunk; the first may not have room yet.
      if (end <= chunkBytes && end > capacity_ && !growFirst(end)) return;
      std::memset(chunkBuffer(filled_ / chunkBytes) + filled_ % chunkBytes, 0, end - filled_);
    }
  }
  readError_ = error;
  if (total > queue_.available()) publish(queue_.available(), total);
  queue_.setTotal(total);
}

// Orders the windows of blocks first .. last - 1 (whole windows but for
// the image's last) and hands them to the workers.
void Packer::publish(uint64_t first, uint64_t last) {
  for (uint64_t w = first; w < last; w += plan_.window) {
    uint64_t size = std::min(plan_.window, last - w);
    order_.next(w, size, records_.get() + w % (2 * plan_.chunk));
  }
  queue_.publish(last);
}

// Compresses the records of the claimed job that begins at record first
// into its slot (any thread, without the lock).
void Packer::compressJob(uint64_t first, uint64_t records, unsigned worker) {
  Slot& job = ring_[plan_.slotOf(first)];
  job.failedAt = records;
  job.status = Z_OK;
  job.readError = 0;
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t block = records_[(first + i) % (2 * plan_.chunk)];
    const unsigned char* plain;
    if (positioned_) {
      unsigned char* own = first_.get() + uint64_t(worker) * blockSize_;
      job.readError = image_.readBlock(block, blockSize_, own);
      if (job.readError != 0) {
        job.failedAt = i;
        return;
      }
      plain = own;
    } else {
      uint64_t chunkBytes = plan_.chunk * blockSize_;
      plain = chunkBuffer(block * blockSize_ / chunkBytes) + block * blockSize_ % chunkBytes;
    }
    job.status = deflaters_[worker].compress(plain, blockSize_, job.packed + i * bound_, bound_,
                                             job.lengths[i]);
    if (job.status != Z_OK) {
      job.failedAt = i;
      return;
    }
  }
}

void Packer::workerLoop(unsigned worker) {
  uint64_t first, records;
  while (queue_.claim(first, records)) {
    compressJob(first, records, worker);
    queue_.done(first);
  }
}

// Writes every record in order while bringing in the image; false after
// a reported failure.
bool Packer::writeRecords(StreamOutput& out) {
  // More of the image is wanted, and the chunk it goes into is free: the
  // chunk two before it is written (with the queue's lock held).
  auto mayAdvance = [&](uint64_t written) {
    uint64_t total = queue_.total(), available = queue_.available();
    bool more = positioned_ ? available < total : total == kUnknown;
    return more && plan_.chunkFree(positioned_ ? available : filled_ / blockSize_, written);
  };
  for (;;) {
    WorkQueue::Step step = queue_.next(mayAdvance, threads_.empty());
    switch (step.kind) {
      case WorkQueue::Step::kFinished:
        return true;
      case WorkQueue::Step::kWrite:
        if (!writeJob(out, ring_[plan_.slotOf(step.first)], step.first, step.records))
          return false;
        queue_.written(step.records);
        break;
      case WorkQueue::Step::kAdvance:
        advance();
        break;
      case WorkQueue::Step::kCompress:
        // No worker: this thread compresses.
        compressJob(step.first, step.records, 0);
        queue_.done(step.first);
        break;
    }
  }
}

// Writes the records of a job that begins at record first; reports the
// failure of one, or of the output, and gives false.
bool Packer::writeJob(StreamOutput& out, const Slot& job, uint64_t first, uint64_t records) {
  for (uint64_t i = 0; i < records; ++i) {
    if (i == job.failedAt) {
      if (job.readError != 0) {
        reportAfter(out, job.readError);
      } else {
        if (out.flush() != 0) writeFailure(out.error());
        complain("compression failed (zlib status %d)", job.status);
      }
      return false;
    }
    out.record(records_[(first + i) % (2 * plan_.chunk)], job.packed + i * bound_,
               job.lengths[i]);
  }
  if (out.error() != 0) {
    writeFailure(out.error());
    return false;
  }
  return true;
}

void Packer::startWorkers() {
  if (plan_.workers < 2) return;  // one core: this thread does it all
  try {
    for (unsigned t = 0; t < plan_.workers; ++t) threads_.emplace_back(&Packer::workerLoop, this, t);
  } catch (const std::exception&) {
    // The workers there are do the work (none: this thread); the output
    // is the same.
  }
}

void Packer::stopWorkers() {
  queue_.stop();
  for (auto& t : threads_) t.join();
}

// Sends the records before a read failure, then reports it (after the
// output's own failure, if any); the exit status.
int Packer::reportAfter(StreamOutput& out, int error) {
  if (out.flush() != 0) writeFailure(out.error());
  return reportRead(error);
}

int Packer::reportRead(int error) {
  complain("%s: %s", image_.name(),
           error == kShrank ? "file shrank while being read" : std::strerror(error));
  return kExitFailure;
}

// The image has more blocks than tessel can place; the message names the
// smallest block size that would do.
int Packer::tooManyBlocks() {
  uint64_t size = image_.size();
  uint64_t least = size / kMaxBlocks + (size % kMaxBlocks != 0);
  char hint[96];
  if (least <= kMaxBlockSize)
    std::snprintf(hint, sizeof hint, "a block size of %" PRIu64 " or more would do", least);
  else
    std::snprintf(hint, sizeof hint, "no block size would do");
  complain("%s: %" PRIu64 " blocks of %" PRIu64 " bytes, more than the %" PRIu64
           " tessel can place; %s",
           image_.name(), queue_.total(), blockSize_, kMaxBlocks, hint);
  return kExitFailure;
}

int Packer::allocationFailure() {
  complain("cannot allocate the buffers for blocks of %" PRIu64 " bytes", blockSize_);
  return kExitFailure;
}

int Packer::writeFailure(int error) {
  complain("writing standard output: %s", std::strerror(error));
  return kExitFailure;
}

}  // namespace pack
