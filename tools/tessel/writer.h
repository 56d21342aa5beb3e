// SPDX-License-Identifier: GPL-2.0-only
// The writer beneath the ordered output: reports and places the blocks of
// the batch it is handed, and decides the exit status. It prints each
// block's mark and messages on standard error and writes the block into
// the image; clean blocks that lie end to end go into one write. Which
// batch, which mark and when are the ordered output's to decide.
//
// Locking: a Writer has no lock. Only the thread that holds the writer role
// (a WriterRole under the flow's mutex, see ordered_output.h) calls it, so
// every field here belongs to that thread for the time it holds the role;
// taking and giving back the role under that mutex orders one holder's
// writes before the next one's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image.h"
#include "log.h"
#include "pool.h"
#include "stream.h"

namespace tessel {

// What a delivery leaves the run: going on, or over (the exit status is
// decided).
enum class Run { kGoesOn, kOver };

class Writer {
 public:
  explicit Writer(Log& log) : log_(log) {}

  // Reports and places a batch's jobs in order; the first one's mark is
  // already out when firstMarked. Runs of clean blocks that lie end to end
  // in the image are written with one system call; a run not written whole
  // is taken again block by block, so a failure is reported at its block as
  // it would be alone. The marks of blocks with nothing to report are
  // printed together, before any message and once the batch is done.
  Run deliver(const Batch& b, bool firstMarked);

  // Reports a job without data on its own.
  Run deliverAlone(const Job& job) { return deliverOne(job, nullptr, false); }

  // Prints a block's mark now (its data is still arriving).
  void mark(uint32_t number) { log_.mark(number); }

  int status() const { return status_; }

  // Where a seekable standard input is to be left when the run ended
  // before the end of its input: just past the last record the run dealt
  // with (a block placed, or passed over), so that a run after it on the
  // same input goes on with the next; -1 to leave it where it is (at the
  // end of the input, or the run never got that far).
  int64_t inputLeftAt() const { return inputLeftAt_; }

 private:
  Run deliverJobs(const Batch& b, bool firstMarked);
  Run deliverOne(const Job& job, const unsigned char* base, bool marked);
  void queueMark(uint32_t number);
  void flushMarks();
  Run endRun(const Job& job, const RunEnd& ending, bool marked);
  static int64_t offsetOf(const Block& block);
  const Block* clean(const Job& job) const;
  Run place(const Job& job, const Block& block, const unsigned char* bytes);
  bool noFault(Image::Fault fault);
  bool extendImage();
  Run end(int status);

  Log& log_;
  char pending_[kMaxBatchJobs * kMarkRoom];  // marks not yet printed
  size_t pendingBytes_ = 0;
  Image image_;
  bool extended_ = false;  // the image has been extended and positioned
  int status_ = 0;
  int64_t inputLeftAt_ = -1;
};

}  // namespace tessel
