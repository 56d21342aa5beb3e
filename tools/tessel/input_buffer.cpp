// SPDX-License-Identifier: GPL-2.0-only
#include "input_buffer.h"

#include <algorithm>
#include <cstring>

#include "stream.h"

namespace tessel {

bool InputBuffer::attach(const Bytes* keep) {
  if (!(chunk_ = flow_.takeChunkHelping(nullptr, true))) return false;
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
  flow_.leave(chunk_);
  chunk_ = nullptr;
  pos_ = end_ = 0;
  return kept;
}

Step InputBuffer::line(const unsigned char*& p, size_t& n, MayWait may) {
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
    if (capacity() - pos_ < kLinePiece) {
      if (Step s = move(pos_, may.chunk); s != Step::kDone) return s;
      continue;
    }
    Step s = fill(kLinePiece - avail, may.input);
    if (s == Step::kEnd) {
      // A piece cut off by a signal or a read error is no line: the rest
      // of it never came.
      if (avail == 0 || source_.interruption() || source_.error()) return Step::kEnd;
      n = avail;  // the last line has no newline
      break;
    }
    if (s != Step::kDone) return s;
  }
  p = base() + pos_;
  pos_ += n;
  return Step::kDone;
}

void InputBuffer::beginSkip(uint64_t n) {
  size_t avail = end_ - pos_;
  if (n <= avail) {
    pos_ += size_t(n);
    skipLeft_ = 0;
    return;
  }
  skipLeft_ = n - avail;
  pos_ = end_;
  if (source_.seekForward(skipLeft_)) skipLeft_ = 0;
}

Step InputBuffer::skip(MayWait may) {
  while (skipLeft_ > 0) {
    if (capacity() - end_ < capacity() / 2) {
      if (Step s = move(end_, may.chunk); s != Step::kDone) return s;
    }
    size_t got;
    Source::Read r = source_.read(base() + end_, capacity() - end_, may.input, got);
    if (r == Source::Read::kWouldWait) return Step::kWaitForInput;
    if (r == Source::Read::kEnd) {
      skipLeft_ = 0;
      return Step::kDone;  // the next line read finds the end
    }
    chunk_->touch(end_ + got);
    if (got <= skipLeft_) {
      skipLeft_ -= got;
    } else {
      pos_ = end_ + size_t(skipLeft_);
      end_ += got;
      skipLeft_ = 0;
    }
  }
  return Step::kDone;
}

Step InputBuffer::readWhole(uint32_t length, const unsigned char*& data, MayWait may) {
  if (capacity() - pos_ < length) {
    if (Step s = move(pos_, may.chunk); s != Step::kDone) return s;
  }
  while (end_ - pos_ < length)
    if (Step s = fill(length - (end_ - pos_), may.input); s != Step::kDone) return s;
  data = base() + pos_;
  pos_ += length;
  return Step::kDone;
}

Step InputBuffer::readPiece(uint32_t most, const unsigned char*& p, size_t& n, MayWait may) {
  if (pos_ == end_) {
    if (capacity() - end_ < capacity() / 2) {
      if (Step s = move(end_, may.chunk); s != Step::kDone) return s;
    }
    if (Step s = fill(most, may.input); s != Step::kDone) return s;
  }
  n = std::min<size_t>(end_ - pos_, most);
  p = base() + pos_;
  pos_ += n;
  return Step::kDone;
}

// Reads into the chunk after its data: everything that fits, or where
// chunks hold one record, no more than `want` bytes.
Step InputBuffer::fill(size_t want, bool mayWait) {
  size_t room = capacity() - end_;
  size_t ask = flow_.layout().recordChunks ? std::min(room, want) : room;
  size_t got;
  switch (source_.read(base() + end_, std::max<size_t>(ask, 1), mayWait, got)) {
    case Source::Read::kData:
      end_ += got;
      chunk_->touch(end_);
      return Step::kDone;
    case Source::Read::kWouldWait:
      return Step::kWaitForInput;
    case Source::Read::kEnd:
      break;
  }
  return Step::kEnd;
}

// Moves the bytes from `from` on to the start of a chunk (another one, or
// this one when nothing else uses it). kEnd when the run is over.
Step InputBuffer::move(size_t from, bool mayWait) {
  Chunk* next = flow_.takeChunkHelping(chunk_, mayWait);
  if (!next) return mayWait || flow_.over() ? Step::kEnd : Step::kWaitForChunk;
  size_t keep = end_ - from;
  if (next == chunk_)
    std::memmove(base(), base() + from, keep);
  else
    std::memcpy(next->bytes.data.get(), base() + from, keep);
  chunk_ = next;
  pos_ -= from;
  end_ = keep;
  chunk_->touch(end_);
  return Step::kDone;
}

}  // namespace tessel
