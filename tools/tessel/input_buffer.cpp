#include "input_buffer.h"

#include <algorithm>
#include <cstring>

#include "stream.h"

namespace tessel {

bool InputBuffer::attach(const Bytes* keep) {
  if (!(chunk_ = queue_.takeChunk(nullptr, true))) return false;
  pos_ = end_ = 0;
  if (keep && keep->size > 0) {
    std::memcpy(base(), keep->data.get(), keep->size);
    end_ = keep->size;
  }
  return true;
}

bool InputBuffer::detach(Bytes* keep) {
  if (!chunk_) return true;
  size_t rest = end_ - pos_;
  bool kept = !keep || rest == 0 || keep->allocate(rest);
  if (kept && keep && rest > 0) std::memcpy(keep->data.get(), base() + pos_, rest);
  queue_.leave(chunk_);
  chunk_ = nullptr;
  pos_ = end_ = 0;
  return kept;
}

bool InputBuffer::line(const unsigned char*& p, size_t& n) {
  for (;;) {
    size_t avail = end_ - pos_;
    const unsigned char* start = base() + pos_;
    if (const void* nl = std::memchr(start, '\n', std::min(avail, kLinePiece))) {
      n = size_t(static_cast<const unsigned char*>(nl) - start) + 1;
      break;
    }
    if (avail >= kLinePiece) {
      n = kLinePiece;
      break;
    }
    if (capacity() - pos_ < kLinePiece && !move(pos_)) return false;
    if (fill(kLinePiece - avail) == 0) {
      // A piece cut off by a signal or a read error is no line: the rest
      // of it never came.
      if (avail == 0 || source_.interruption() || source_.error()) return false;
      n = avail;  // the last line has no newline
      break;
    }
  }
  p = base() + pos_;
  pos_ += n;
  return true;
}

void InputBuffer::skip(uint64_t n) {
  size_t avail = end_ - pos_;
  if (n <= avail) {
    pos_ += size_t(n);
    return;
  }
  n -= avail;
  pos_ = end_;
  if (source_.seekForward(n)) return;
  while (n > 0) {
    if (capacity() - end_ < capacity() / 2 && !move(end_)) return;
    size_t got = source_.read(base() + end_, capacity() - end_, &waits_);
    if (got == 0) return;
    if (got <= n) {
      n -= got;
    } else {
      pos_ = end_ + size_t(n);
      end_ += got;
      n = 0;
    }
  }
}

bool InputBuffer::readWhole(uint32_t length, const unsigned char*& data) {
  if (capacity() - pos_ < length && !move(pos_)) return false;
  while (end_ - pos_ < length)
    if (fill(length - (end_ - pos_)) == 0) return false;
  data = base() + pos_;
  pos_ += length;
  return true;
}

bool InputBuffer::readPiece(uint32_t most, const unsigned char*& p, size_t& n) {
  if (pos_ == end_) {
    if (capacity() - end_ < capacity() / 2 && !move(end_)) return false;
    if (fill(most) == 0) return false;
  }
  n = std::min<size_t>(end_ - pos_, most);
  p = base() + pos_;
  pos_ += n;
  return true;
}

// Reads into the chunk after its data: everything that fits, or where
// chunks hold one record, no more than `want` bytes. 0 at the end.
size_t InputBuffer::fill(size_t want) {
  size_t room = capacity() - end_;
  size_t ask = queue_.layout().recordChunks ? std::min(room, want) : room;
  size_t got = source_.read(base() + end_, std::max<size_t>(ask, 1), &waits_);
  end_ += got;
  return got;
}

// Moves the bytes from `from` on to the start of a chunk (another one, or
// this one when nothing else uses it). False when the run is over.
bool InputBuffer::move(size_t from) {
  Chunk* next = queue_.takeChunk(chunk_, false);
  if (!next) {
    waits_.beforeChunkWait();
    next = queue_.takeChunk(chunk_, true);
    if (!next) return false;
  }
  size_t keep = end_ - from;
  if (next == chunk_)
    std::memmove(base(), base() + from, keep);
  else
    std::memcpy(next->bytes.data.get(), base() + from, keep);
  chunk_ = next;
  pos_ -= from;
  end_ = keep;
  return true;
}

}  // namespace tessel
