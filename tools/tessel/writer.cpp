// SPDX-License-Identifier: GPL-2.0-only
#include "writer.h"

#include <sys/uio.h>

#include <cstring>

#include "interrupt.h"

namespace tessel {

namespace {

// At most this many blocks, or bytes, go into one write: a run stops once
// it holds kRunBytes. Writes much larger than that into a file being
// created cost the system more time per byte, not less.
constexpr size_t kRunBlocks = 64;
constexpr uint64_t kRunBytes = uint64_t(1) << 20;

}  // namespace

bool Writer::deliver(const Batch& b, bool firstMarked) {
  bool over = deliverJobs(b, firstMarked);
  flushMarks();
  return over;
}

bool Writer::deliverJobs(const Batch& b, bool firstMarked) {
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
      if (deliverOne(jobs[i], base, firstMarked && i == 0)) return true;
      ++i;
      continue;
    }
    struct iovec parts[kRunBlocks];
    for (size_t k = i; k < j; ++k)
      parts[k - i] = {const_cast<unsigned char*>(base + jobs[k].out), size_t(jobs[k].produced)};
    uint64_t written = image_.placeSpan(offsetOf(jobs[i]), parts, int(j - i));
    // Marks of the blocks written whole, then the rest one by one.
    size_t k = i;
    for (uint64_t done = 0; k < j && done + jobs[k].produced <= written; ++k) {
      done += jobs[k].produced;
      if (!(firstMarked && k == 0)) queueMark(jobs[k].number);
    }
    for (; k < j; ++k)
      if (deliverOne(jobs[k], base, firstMarked && k == 0)) return true;
    i = j;
  }
  return false;
}

// Adds a block's mark to those printed together.
void Writer::queueMark(uint32_t number) {
  if (pendingBytes_ + kMarkRoom > sizeof pending_) flushMarks();
  char mark[kMarkRoom];
  size_t m = formatMark(number, mark);
  std::memcpy(pending_ + pendingBytes_, mark, m);
  pendingBytes_ += m;
}

// Prints the marks queued, with one system call.
void Writer::flushMarks() {
  log_.write(pending_, pendingBytes_);
  pendingBytes_ = 0;
}

// Reports and places one job; true when the run is over.
bool Writer::deliverOne(const Job& job, const unsigned char* base, bool marked) {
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
      return end(1);
    case Kind::kNoMemory:
      // The header line is given back.
      inputLeftAt_ = int64_t(job.start);
      log_.print("Cannot allocate the buffers for block size 0x%x\n", unsigned(job.askedSize));
      return end(1);
    case Kind::kEnd:
      // Where the reading stopped; the record of a block cut short by a
      // signal is given back whole.
      inputLeftAt_ = int64_t(job.ending.cut ? job.start : job.end);
      // The block cut short by a signal is not written, but its line was
      // read: its mark is out, as that of a short read would be.
      if (job.ending.cut && !marked) log_.mark(job.number);
      if (job.ending.error != 0) {
        log_.endLine();
        log_.error("read", job.ending.error);
        return end(1);
      }
      if (!extendImage()) return end(1);
      log_.print("\n");
      if (job.ending.signal == 0) return end(0);
      if (job.ending.cut)
        log_.print("Interrupted by %s; block 0x%x not written\n", signalName(job.ending.signal),
                   unsigned(job.number));
      else
        log_.print("Interrupted by %s\n", signalName(job.ending.signal));
      return end(128 + job.ending.signal);
  }
  return false;
}

// Block number and block size are taken as signed 32-bit values and
// multiplied in 64 bits, where the product cannot overflow; a negative
// offset fails at the seek.
int64_t Writer::offsetOf(const Job& job) {
  return int64_t(int32_t(job.size)) * int64_t(int32_t(job.number));
}

// A block with nothing to report, written as it is.
bool Writer::clean(const Job& job) const {
  return job.kind == Kind::kBlock && job.status == Z_OK && job.produced == job.size &&
         image_.plainWrite(offsetOf(job), job.produced, job.zero);
}

// Reports a block that failed to inflate or has the wrong size (and goes
// on), then writes it at its place (a failure there ends the run).
bool Writer::place(const Job& job, const unsigned char* block) {
  if (job.status != Z_OK || job.produced != job.size) flushMarks();
  if (job.status != Z_OK)
    log_.print("Uncompress failure at block 0x%x - %d\n", unsigned(job.number), job.status);
  if (job.produced != job.size)
    log_.print("Uncompressed buffer bad size (%lld) at block 0x%x\n",
               static_cast<long long>(job.produced), unsigned(job.number));
  if (!reportFault(image_.place(offsetOf(job), block, job.produced, job.zero))) return false;
  // The record of the block that could not be placed is given back.
  inputLeftAt_ = int64_t(job.start);
  return end(1);
}

// Prints a fault of the image; true when there was one.
bool Writer::reportFault(Image::Fault fault) {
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
bool Writer::extendImage() {
  if (extended_) return true;
  extended_ = true;
  return !reportFault(image_.finish());
}

// Ends the run after a fatal error or at its end; the blocks left to the
// extension of the image are added on every path.
bool Writer::end(int status) {
  extendImage();
  status_ = status;
  return true;
}

}  // namespace tessel
