// SPDX-License-Identifier: GPL-2.0-only
// The engine: one reader (the calling thread) makes one sequential pass
// over standard input through the input buffer, parses the lines in place,
// and the batch builder collects the selected blocks into batches, each with
// the output space of its blocks and references to the chunks that hold
// their data. The flow hands sealed batches to the workers (and to the
// reader while it waits for a buffer) through its queue and then, strictly
// in stream order, to its ordered output, whose writer prints each block's
// mark and messages and places it. On one CPU there are no workers and the
// reader inflates and writes each batch itself as it seals it; everything
// observable comes from the same code on every CPU count. The engine wires
// the end of the run into the input (Cancellation).
//
// Before a read that may wait for data (a pipe), the reader hands on every
// block it has completed and tells the flow which block's data it awaits;
// the ordered output prints that block's mark once every earlier block is
// reported: the marks show while their data arrives.
//
// Locking: the reader's own state here has no lock; what it shares with
// the workers is the flow's, under the flow's mutex (flow.h).

#include "engine.h"

#include "batch_builder.h"
#include "inflater.h"
#include "input_buffer.h"
#include "pool.h"
#include "cancellation.h"
#include "flow.h"
#include "system.h"
#include "crew.h"
#include "writer.h"

namespace tessel {

namespace {

// The sequential pass over the stream: lines, selection, data reads and
// skips.
class Reader {
 public:
  // maxWorkers: the workers to run beside the reader once a block size is
  // known.
  Reader(Source& source, Selection& selection, Flow& flow, Crew& crew, Inflater& inflater,
         unsigned maxWorkers)
      : source_(source),
        selection_(selection),
        flow_(flow),
        crew_(crew),
        inflater_(inflater),
        maxWorkers_(maxWorkers),
        input_(source, flow),
        builder_(flow) {}

  // Reads the whole stream, then waits until the writer has written all of
  // it. Ends at the end of input, right after the last requested block
  // (reading nothing more) or when the run is over.
  void readAll() {
    pass();
    flow_.helpUntilWritten();
  }

 private:
  // Takes a step of the input buffer until it is done (true) or the input
  // ends. Where it would wait, the reader hands on every block it has
  // completed first: before a wait for input the flow is told that the
  // data of the block arriving is awaited (its mark shows while the data
  // arrives); before a wait for a chunk, the batches that hold chunks are
  // handed on.
  // Then it takes the step again, now waiting.
  template <typename Take>
  bool until(Take take) {
    MayWait may;
    for (;;) {
      switch (take(may)) {
        case Step::kDone:
          return true;
        case Step::kEnd:
          return false;
        case Step::kWaitForInput:
          builder_.handOn(BatchBuilder::Wait::kForInput);
          may.input = true;
          break;
        case Step::kWaitForChunk:
          builder_.handOn(BatchBuilder::Wait::kForChunk);
          may.chunk = true;
          break;
      }
    }
  }

  void skip(uint64_t n) {
    input_.beginSkip(n);
    until([&](MayWait may) { return input_.skip(may); });
  }

  void pass() {
    if (!input_.attach()) return;
    const unsigned char* line;
    size_t n;
    while (!flow_.over() && until([&](MayWait may) { return input_.line(line, n, may); })) {
      const uint64_t start = input_.position() - n;  // where the line begins in the input
      uint32_t number, length, blockSize;
      if (matchBlockLine(line, n, number, length)) {
        // The data and the separator byte; 64 bits, so 0xffffffff + 1 does not wrap.
        uint64_t record = uint64_t(length) + 1;
        if (!selection_.matches(number)) {
          skip(record);
          continue;
        }
        const Layout& layout = flow_.layout();
        if (!layout.sized) {
          // Nothing to size the block by: reported and passed over; the same
          // block number is still sought.
          Job job;
          job.what = NoHeader{number};
          job.start = start;
          if (!builder_.add(job)) return;
          skip(record);
          continue;
        }
        bool read = length > layout.compressed ? inflateArriving(number, length, start)
                                               : readBlock(number, length, start);
        if (!read) return;
        // The separator byte stays in the input and is read as an empty line.
        if (!selection_.advance()) break;
      } else if (matchHeaderLine(line, n, blockSize)) {
        if (!resize(blockSize, start)) return;
      }
    }
    RunEnd ending;
    ending.signal = source_.interruption();
    ending.error = source_.error();
    Job end;
    end.what = ending;
    end.start = end.end = input_.position();
    if (builder_.add(end)) builder_.seal();
  }

  // Reads a selected block's data into the chunk, whole (it fits).
  bool readBlock(uint32_t number, uint32_t length, uint64_t start) {
    if (!builder_.begin(number, length, false, start)) return false;
    const unsigned char* data;
    if (!until([&](MayWait may) { return input_.readWhole(length, data, may); }))
      return dataEndedEarly();
    builder_.complete(data, input_.chunk(), input_.position());
    return true;
  }

  // A selected block whose data is longer than its compressed buffer: it is
  // inflated here as its data arrives, through the chunk, into the first
  // block of a batch of its own (so nothing before it waits for it).
  bool inflateArriving(uint32_t number, uint32_t length, uint64_t start) {
    if (!builder_.begin(number, length, true, start)) return false;
    streamer_.begin(builder_.arrivingOutput(), flow_.layout().blockSize, length);
    for (uint32_t remaining = length; remaining > 0;) {
      const unsigned char* p;
      size_t piece;
      if (!until([&](MayWait may) { return input_.readPiece(remaining, p, piece, may); }))
        return dataEndedEarly();
      streamer_.feed(p, piece);
      remaining -= uint32_t(piece);
    }
    // The block is alone in its batch, so a hand-on while its data arrived
    // left it where it was.
    Block& job = builder_.arriving();
    job.status = streamer_.finish(job.produced);
    job.zero = allZero(builder_.arrivingOutput(), job.produced);
    job.inflated = true;
    builder_.complete(nullptr, nullptr, input_.position());
    return true;
  }

  // The data of the block being read ends early: reported, and the run
  // ends. Cut off by a signal, the block is not written and the run ends as
  // at the end of input; by a read error, the block is not written and that
  // error is what is reported.
  bool dataEndedEarly() {
    builder_.endArriving(source_.interruption(), source_.error());
    return false;
  }

  // A header line: a new block size takes new buffers, once every block
  // before it is written and its buffers released; the same size keeps
  // them. The workers end first and start again after, so that the buffers
  // a run needs are had, or not, as on one CPU.
  bool resize(uint32_t blockSize, uint64_t start) {
    const Layout& old = flow_.layout();
    if (old.sized && old.blockSize == blockSize) return true;
    builder_.seal();
    flow_.helpUntilWritten();
    if (flow_.over()) return false;
    // The bytes after the header line are kept while the pool is replaced.
    Bytes rest;
    if (!input_.detach(&rest)) return noMemory(blockSize, start);
    crew_.retire();
    if (!flow_.configure(Layout::of(true, blockSize), rest.size) || !inflater_.open() ||
        !streamer_.open())
      return noMemory(blockSize, start);
    crew_.start(maxWorkers_);
    return input_.attach(&rest);
  }

  // Buffers for a block size cannot be had: reported, and the run ends.
  bool noMemory(uint32_t blockSize, uint64_t start) {
    Job job;
    job.what = NoMemory{blockSize};
    job.start = start;
    flow_.writeAlone(job);
    return false;
  }

  Source& source_;
  Selection& selection_;
  Flow& flow_;
  Crew& crew_;
  Inflater& inflater_;  // the reader's, for the batches it inflates
  Inflater streamer_;   // the reader's, for the records it inflates as they arrive
  const unsigned maxWorkers_;
  InputBuffer input_;
  BatchBuilder builder_;
};

}  // namespace

int runStream(Source& source, Selection& selection, Log& log) {
  unsigned cores = availableCores();
  Writer writer(log);
  Inflater inflater;
  Flow flow(writer, inflater);
  Cancellation cancellation(source, flow);
  Crew crew(flow, cancellation);
  const Layout unsized = Layout::of(false, 0);
  if (!flow.configure(unsized, 0)) {
    log.print("Cannot allocate the input buffer of %llu bytes\n",
              static_cast<unsigned long long>(unsized.chunk));
    return 1;
  }
  {
    // The reader inflates too while the workers are busy, so the threads
    // that may run at once are no more than the CPUs.
    Reader reader(source, selection, flow, crew, inflater, cores - 1);
    reader.readAll();
  }
  flow.stop();
  crew.retire();
  source.leaveAt(writer.inputLeftAt());
  return writer.status();
}

}  // namespace tessel
