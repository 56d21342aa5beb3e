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

Run Writer::deliver(const Batch& b, bool firstMarked) {
  Run run = deliverJobs(b, firstMarked);
  flushMarks();
  return run;
}

Run Writer::deliverJobs(const Batch& b, bool firstMarked) {
  const std::vector<Job>& jobs = b.jobs;
  const unsigned char* base = b.output.data.get();
  const Block* run[kRunBlocks];  // the clean blocks of a run, end to end
  size_t i = 0;
  while (i < jobs.size()) {
    size_t j = i;
    uint64_t bytes = 0;
    while (j < jobs.size() && j - i < kRunBlocks && bytes < kRunBytes) {
      const Block* block = clean(jobs[j]);
      if (!block || (j > i && offsetOf(*block) != offsetOf(*run[0]) + int64_t(bytes))) break;
      run[j - i] = block;
      bytes += block->produced;
      ++j;
    }
    if (j - i < 2) {
      if (deliverOne(jobs[i], base, firstMarked && i == 0) == Run::kOver) return Run::kOver;
      ++i;
      continue;
    }
    struct iovec parts[kRunBlocks];
    for (size_t k = i; k < j; ++k)
      parts[k - i] = {const_cast<unsigned char*>(base + run[k - i]->out),
                      size_t(run[k - i]->produced)};
    uint64_t written = image_.placeSpan(offsetOf(*run[0]), parts, int(j - i));
    // Marks of the blocks written whole, then the rest one by one.
    size_t k = i;
    for (uint64_t done = 0; k < j && done + run[k - i]->produced <= written; ++k) {
      done += run[k - i]->produced;
      if (!(firstMarked && k == 0)) queueMark(run[k - i]->number);
    }
    for (; k < j; ++k)
      if (deliverOne(jobs[k], base, firstMarked && k == 0) == Run::kOver) return Run::kOver;
    i = j;
  }
  return Run::kGoesOn;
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

// Reports and places one job.
Run Writer::deliverOne(const Job& job, const unsigned char* base, bool marked) {
  if (!job.block()) flushMarks();
  return std::visit(
      Visitor{
          [&](const Block& block) {
            if (!marked) queueMark(block.number);
            return place(job, block, base + block.out);
          },
          [&](const NoHeader& line) {
            log_.mark(line.number);
            log_.print("No block size for block 0x%x before any header line; record skipped\n",
                       unsigned(line.number));
            return Run::kGoesOn;
          },
          [&](const ShortRead& shortRead) {
            if (!marked) log_.mark(shortRead.number);
            log_.print("Short read at block 0x%x\n", unsigned(shortRead.number));
            return end(1);
          },
          [&](const NoMemory& noMemory) {
            // The header line is given back.
            inputLeftAt_ = int64_t(job.start);
            log_.print("Cannot allocate the buffers for block size 0x%x\n",
                       unsigned(noMemory.askedSize));
            return end(1);
          },
          [&](const RunEnd& ending) { return endRun(job, ending, marked); },
      },
      job.what);
}

// Reports the end of the run.
Run Writer::endRun(const Job& job, const RunEnd& ending, bool marked) {
  // Where the reading stopped; the record of a block cut short by a
  // signal is given back whole.
  inputLeftAt_ = int64_t(ending.cut ? job.start : job.end);
  // The block cut short by a signal is not written, but its line was
  // read: its mark is out, as that of a short read would be.
  if (ending.cut && !marked) log_.mark(ending.number);
  if (ending.error != 0) {
    log_.endLine();
    log_.error("read", ending.error);
    return end(1);
  }
  if (!extendImage()) return end(1);
  log_.print("\n");
  if (ending.signal == 0) return end(0);
  if (ending.cut)
    log_.print("Interrupted by %s; block 0x%x not written\n", signalName(ending.signal),
               unsigned(ending.number));
  else
    log_.print("Interrupted by %s\n", signalName(ending.signal));
  return end(128 + ending.signal);
}

// Block number and block size are taken as signed 32-bit values and
// multiplied in 64 bits, where the product cannot overflow; a negative
// offset fails at the seek.
int64_t Writer::offsetOf(const Block& block) {
  return int64_t(int32_t(block.size)) * int64_t(int32_t(block.number));
}

// The block of a job with nothing to report, written as it is; null for a
// job of another kind or a block to report.
const Block* Writer::clean(const Job& job) const {
  const Block* block = job.block();
  if (block && block->status == Z_OK && block->produced == block->size &&
      image_.plainWrite(offsetOf(*block), block->produced, block->zero))
    return block;
  return nullptr;
}

// Reports a block that failed to inflate or has the wrong size (and goes
// on), then writes it at its place (a failure there ends the run).
Run Writer::place(const Job& job, const Block& block, const unsigned char* bytes) {
  if (block.status != Z_OK || block.produced != block.size) flushMarks();
  if (block.status != Z_OK)
    log_.print("Uncompress failure at block 0x%x - %d\n", unsigned(block.number), block.status);
  if (block.produced != block.size)
    log_.print("Uncompressed buffer bad size (%lld) at block 0x%x\n",
               static_cast<long long>(block.produced), unsigned(block.number));
  if (noFault(image_.place(offsetOf(block), bytes, block.produced, block.zero)))
    return Run::kGoesOn;
  // The record of the block that could not be placed is given back.
  inputLeftAt_ = int64_t(job.start);
  return end(1);
}

// Prints a fault of the image, if any; true when there was none.
bool Writer::noFault(Image::Fault fault) {
  if (fault != Image::Fault::kNone) flushMarks();
  switch (fault) {
    case Image::Fault::kNone:
      return true;
    case Image::Fault::kSeek:
      log_.error("fseek", image_.error());
      return false;
    case Image::Fault::kWrite:
      log_.error("fwrite", image_.error());
      return false;
    case Image::Fault::kExtend:
      log_.endLine();
      log_.print("ftruncate: %s (extending the image to %lld bytes)\n",
                 std::strerror(image_.error()), static_cast<long long>(image_.faultOffset()));
      return false;
    case Image::Fault::kPosition:
      log_.endLine();
      log_.print("lseek: %s (leaving the output at byte %lld, after the last block)\n",
                 std::strerror(image_.error()), static_cast<long long>(image_.faultOffset()));
      return false;
  }
  return true;
}

// Adds the blocks left to the extension of the image, once; false
// (reported) when that fails.
bool Writer::extendImage() {
  if (extended_) return true;
  extended_ = true;
  return noFault(image_.finish());
}

// Ends the run after a fatal error or at its end; the blocks left to the
// extension of the image are added on every path.
Run Writer::end(int status) {
  extendImage();
  status_ = status;
  return Run::kOver;
}

}  // namespace tessel
