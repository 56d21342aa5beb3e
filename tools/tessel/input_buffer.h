// The input buffer: the chunk of standard input the reader reads into, and
// what it takes from it in place: lines, the data of records, and skips.
// Chunks come from the queue's pool; blocks are later inflated from the
// chunk their data was read into, so a record's data is read once.
// Lines and record data are read from the chunk in place; the bytes not yet
// taken move to the start of another chunk (or of this one) when it fills.
//
// Locking: only the reader uses an InputBuffer; it has no lock. The
// chunk's reference count is the pool's, changed through the queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input.h"
#include "pool.h"
#include "queue.h"

namespace tessel {

// What the input buffer tells the reader before it waits: beforeWait() when
// standard input has no data yet, beforeChunkWait() when every chunk is in
// use (the batches that hold them are then to be handed on).
class Waits : public WaitHook {
 public:
  virtual void beforeChunkWait() = 0;

 protected:
  ~Waits() = default;
};

class InputBuffer {
 public:
  InputBuffer(Source& source, Queue& queue, Waits& waits)
      : source_(source), queue_(queue), waits_(waits) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { detach(); }

  // Takes a chunk of the queue's layout, with `keep` (if any) at its start.
  // False when the run is over.
  bool attach(const Bytes* keep = nullptr);

  // Lets go of the chunk; with keep, its bytes not yet taken are copied
  // there first. False when they cannot be kept (the chunk is let go).
  bool detach(Bytes* keep = nullptr);

  // Takes the next line: the bytes up to and including the next newline, at
  // most kLinePiece of them. False at the end of input.
  bool line(const unsigned char*& p, size_t& n);

  // Passes over the next n bytes: by a relative seek where the input can
  // seek, else (a pipe) by reading and discarding them, so that data bytes
  // are never taken for lines.
  void skip(uint64_t n);

  // Reads the next `length` bytes (which fit a chunk) whole into the chunk
  // and moves past them; data points at them in chunk(). False when they do
  // not all arrive (or the run is over).
  bool readWhole(uint32_t length, const unsigned char*& data);

  // Reads the next piece of at most `most` bytes as it arrives (the data of
  // a record too long for a chunk) and moves past it. False when no byte
  // arrives.
  bool readPiece(uint32_t most, const unsigned char*& p, size_t& n);

  // The chunk being read (held by the reader).
  Chunk* chunk() const { return chunk_; }

 private:
  unsigned char* base() const { return chunk_->bytes.data.get(); }
  size_t capacity() const { return chunk_->bytes.size; }
  size_t fill(size_t want);
  bool move(size_t from);

  Source& source_;
  Queue& queue_;
  Waits& waits_;
  Chunk* chunk_ = nullptr;  // the chunk being read
  size_t pos_ = 0;          // next unread byte in it
  size_t end_ = 0;          // end of the bytes read into it
};

}  // namespace tessel
