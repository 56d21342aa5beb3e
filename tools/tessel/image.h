// SPDX-License-Identifier: GPL-2.0-only
// The image on standard output that the ordered writer places blocks into,
// and the test for a block of zeros.
//
// Locking: none here. The Image belongs to the ordered writer, whose role
// only one thread holds at a time (see writer.h).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace tessel {

// Whether n bytes at p are all zeros.
bool allZero(const unsigned char* p, uint64_t n);

// The image on standard output. Blocks are placed with positioned writes;
// on a regular file open for writing, a block of zeros that lies wholly at
// or beyond the file's current end (and within the file size limit) is not
// written: the file is extended over it once, at the end of the run, so its
// empty space takes no disk.
class Image {
 public:
  // kSeek and kWrite are a block's positioning and writing; kExtend is the
  // extension at the end (which only ever grows the file), kPosition the
  // seek that leaves the file offset after the last block (lseek).
  enum class Fault { kNone, kSeek, kWrite, kExtend, kPosition };

  Image();

  int error() const { return error_; }
  // The size or offset that kExtend or kPosition concerns.
  int64_t faultOffset() const { return faultOffset_; }

  // Writes n bytes at offset; zero says they are all zeros. kSeek when the
  // output cannot be positioned there (a pipe, a negative or too large
  // offset), kWrite when fewer than n bytes could be written; error() then
  // holds the system's error.
  Fault place(int64_t offset, const unsigned char* p, uint64_t n, bool zero);

  // Whether a block of n bytes at offset may go into one write with its
  // neighbours: only where place() would write it as it is. A block of
  // zeros inside the file (overwriting) is written like any other, so it
  // joins the run instead of costing a write of its own; one at or past
  // the end is left to the extension. The blocks of a run lie end to end
  // and the end only grows, so the end before the run decides this for
  // every block of it as place() would one by one.
  bool plainWrite(int64_t offset, uint64_t n, bool zero) const {
    return offset >= 0 && n > 0 && !(sparse_ && zero && offset >= end_);
  }

  // Writes count buffers laid end to end from offset with one system call
  // (where the output takes it). Returns the bytes written, which may be
  // fewer than asked; no error is reported here, place() does that.
  uint64_t placeSpan(int64_t offset, const struct iovec* parts, int count);

  // Extends the file over the blocks of zeros left unwritten at its end, and
  // leaves the file offset right after the last block placed, where a
  // seek-and-write program leaves it. kNone, or the fault (error() and
  // faultOffset() set).
  Fault finish();

 private:
  bool fitsFile(int64_t offset, int64_t past);
  bool growTo(int64_t size);
  bool seekTo(int64_t offset);

  bool sparse_ = false;        // a file open for writing: zero blocks at its end may be left out
  int64_t end_ = 0;            // the file's current size
  int64_t final_ = 0;          // its size once the left-out blocks are added
  int64_t limit_ = INT64_MAX;  // the file size limit (RLIMIT_FSIZE)
  int64_t position_ = -1;      // end of the last block placed, if any
  int64_t seekable_ = -1;      // the furthest offset a block left out was checked to
  int error_ = 0;
  int64_t faultOffset_ = 0;
};

}  // namespace tessel
