// SPDX-License-Identifier: GPL-2.0-only
// Cuts the image into records and writes the stream. The main thread reads
// a streamed image, orders each window and writes the records in order;
// workers compress jobs of consecutive records into a ring of slots, each
// job as soon as its records' blocks are at hand and its slot is free. On
// one core the main thread does it all; the stream is the same on any
// number of cores.
//
// Locking: the work queue's mutex guards the counts and the slots' states
// (work_queue.h). A claimed job's slot belongs to the thread that claimed
// it until it is done, then to the main thread until it is written. The
// buffers of a chunk are written by the main thread alone, before the
// chunk's records are made available; the plan, the order of a window and
// everything else here the main thread's only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "deflater.h"
#include "image_source.h"
#include "options.h"
#include "plan.h"
#include "stream_output.h"
#include "window_order.h"
#include "work_queue.h"

namespace pack {

class Packer {
 public:
  Packer(ImageSource& image, const Settings& settings);
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Writes the whole stream; the exit status.
  int run();

 private:
  static constexpr uint64_t kUnknown = WorkQueue::kUnknown;

  // What one job left in its slot for the writer.
  struct Slot {
    uint64_t failedAt = 0;            // the first record that failed, or `records`
    int status = Z_OK;                // zlib's status for that record
    int readError = 0;                // or its read failure: an errno value or kShrank
    uLong* lengths = nullptr;         // of each record's zlib data
    unsigned char* packed = nullptr;  // bound_ bytes per record
  };

  bool allocate();
  unsigned char* chunkBuffer(uint64_t c) const { return (c % 2 ? second_ : first_).get(); }
  bool growFirst(uint64_t bytes);
  void advance();
  void finishStream(int error);
  void publish(uint64_t first, uint64_t last);
  void compressJob(uint64_t first, uint64_t records, unsigned worker);
  void workerLoop(unsigned worker);
  bool writeRecords(StreamOutput& out);
  bool writeJob(StreamOutput& out, const Slot& job, uint64_t first, uint64_t records);
  void startWorkers();
  void stopWorkers();
  int reportAfter(StreamOutput& out, int error);
  int reportRead(int error);
  int tooManyBlocks();
  int allocationFailure();
  int writeFailure(int error);

  ImageSource& image_;
  const Settings& settings_;
  const uint64_t blockSize_;
  const bool positioned_;
  WindowOrder order_;  // this thread's only
  Plan plan_;
  uLong bound_ = 0;      // room for one block's zlib data
  uint64_t filled_ = 0;  // bytes of a streamed image read (this thread's only)
  int readError_ = 0;    // the failure that ended a streamed image, reported last

  // A streamed image's chunks 0, 2, 4 ... and 1, 3, 5 ...; a positioned
  // image's block per worker in first_.
  std::unique_ptr<unsigned char[]> first_;
  std::unique_ptr<unsigned char[]> second_;
  uint64_t capacity_ = 0;                    // bytes in first_ while the first chunk is read
  bool outOfMemory_ = false;                 // the first chunk's buffer could not grow
  std::unique_ptr<unsigned char[]> packed_;  // the ring's zlib data
  std::unique_ptr<uLong[]> lengths_;         // the ring's record lengths
  std::unique_ptr<Slot[]> ring_;
  std::unique_ptr<uint64_t[]> records_;    // block numbers of two chunks' records, in order
  std::unique_ptr<Deflater[]> deflaters_;  // one per worker
  std::vector<std::thread> threads_;
  WorkQueue queue_{plan_};
};

}  // namespace pack
