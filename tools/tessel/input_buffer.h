// SPDX-License-Identifier: GPL-2.0-only
// The input buffer: the chunk of standard input the reader reads into, and
// what it takes from it in place: lines, the data of records, and skips.
// Chunks come from the flow's pool; blocks are later inflated from the
// chunk their data was read into, so a record's data is read once. Lines
// and record data are read from the chunk in place; the bytes not yet taken
// move to the start of another chunk (or of this one) when it fills.
//
// Nothing here waits unasked: a step that would wait for standard input or
// for a free chunk stops and says so, and the reader, having handed on what
// it has, takes the same step again, allowed to wait. Every step can be
// taken again where it stopped.
//
// Locking: only the reader uses an InputBuffer; it has no lock. The
// chunk's reference count is the pool's, changed through the flow. A step
// that waits for a chunk helps with inflation and writing meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "source.h"
#include "pool.h"
#include "flow.h"

namespace tessel {

// How a step of the input buffer ended.
enum class Step {
  kDone,          // it did what it was asked
  kEnd,           // the input ended first (or the run is over)
  kWaitForInput,  // standard input has no byte at hand yet
  kWaitForChunk,  // every chunk is in use
};

// What a step may wait for: standard input, a free chunk.
struct MayWait {
  bool input = false;
  bool chunk = false;
};

class InputBuffer {
 public:
  InputBuffer(Source& source, Flow& flow) : source_(source), flow_(flow) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { detach(); }

  // Takes a chunk of the flow's layout, with `keep` (if any) at its start.
  // False when the run is over.
  bool attach(const Bytes* keep = nullptr);

  // Lets go of the chunk; with keep, its bytes not yet taken are copied
  // there first. False when they cannot be kept (the chunk is let go).
  bool detach(Bytes* keep = nullptr);

  // Each step below waits for input or for a chunk only where `may` says so.

  // Takes the next line (p, n): the bytes up to and including the next
  // newline, at most kLinePiece of them. kEnd at the end of input.
  Step line(const unsigned char*& p, size_t& n, MayWait may);

  // Passes over the next n bytes: by a relative seek where the input can
  // seek, else (a pipe) by reading and discarding them, so that data bytes
  // are never taken for lines. beginSkip() starts it, skip() carries it on.
  void beginSkip(uint64_t n);
  Step skip(MayWait may);

  // Reads the next `length` bytes (which fit a chunk) whole into the chunk
  // and moves past them; data points at them in chunk(). kEnd when they do
  // not all arrive (or the run is over).
  Step readWhole(uint32_t length, const unsigned char*& data, MayWait may);

  // Reads the next piece (p, n) of at most `most` bytes as it arrives (the
  // data of a record too long for a chunk) and moves past it. kEnd when no
  // byte arrives.
  Step readPiece(uint32_t most, const unsigned char*& p, size_t& n, MayWait may);

  // The offset in standard input of the next byte not yet taken.
  uint64_t position() const { return source_.offset() - (end_ - pos_); }

  // The chunk being read (held by the reader).
  Chunk* chunk() const { return chunk_; }

 private:
  unsigned char* base() const { return chunk_->bytes.data.get(); }
  size_t capacity() const { return chunk_->bytes.size; }
  Step fill(size_t want, bool mayWait);
  Step move(size_t from, bool mayWait);

  Source& source_;
  Flow& flow_;
  Chunk* chunk_ = nullptr;  // the chunk being read
  size_t pos_ = 0;          // next unread byte in it
  size_t end_ = 0;          // end of the bytes read into it
  uint64_t skipLeft_ = 0;   // bytes of a skip still to pass over
};

}  // namespace tessel
