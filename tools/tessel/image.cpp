// SPDX-License-Identifier: GPL-2.0-only
#include "image.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "system.h"

namespace tessel {

bool allZero(const unsigned char* p, uint64_t n) {
  return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, size_t(n - 1)) == 0;
}

namespace {

// A block is written in pieces of at most this size: into a file being
// created, larger writes cost the system more time per byte, not less.
constexpr uint64_t kWritePiece = uint64_t(1) << 20;

// How far ahead of a block left to the extension the file is tried for
// the offsets that blocks after it may take.
constexpr int64_t kSeekAhead = int64_t(1) << 30;

}  // namespace

Image::Image() {
  struct stat st;
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  // Blocks are left to the extension only where writing them could not
  // have failed otherwise: not where every write lands at the end
  // (appending), nor where no write can succeed (open for reading only),
  // nor past the file size limit (checked as blocks come).
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      !(flags & O_APPEND) && (flags & O_ACCMODE) != O_RDONLY) {
    sparse_ = true;
    end_ = st.st_size;
    final_ = end_;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < rlim_t(INT64_MAX))
      limit_ = int64_t(limit.rlim_cur);
  }
}

Image::Fault Image::place(int64_t offset, const unsigned char* p, uint64_t n, bool zero) {
  // A negative offset is refused before anything is tried, as the seek to
  // it fails on a file: also on outputs that take any seek (/dev/null), and
  // for a block of no bytes. An output that cannot seek at all says so.
  if (offset < 0) {
    error_ = ::lseek(STDOUT_FILENO, 0, SEEK_CUR) < 0 ? errno : EINVAL;
    return Fault::kSeek;
  }
  if (n == 0) {
    if (!seekTo(offset)) return Fault::kSeek;
    position_ = offset;
    return Fault::kNone;
  }
  if (sparse_ && zero && offset >= end_ && n <= uint64_t(limit_) && offset <= limit_ - int64_t(n) &&
      fitsFile(offset, offset + int64_t(n))) {
    // Left to the extension at the end.
    final_ = std::max(final_, offset + int64_t(n));
    position_ = offset + int64_t(n);
    return Fault::kNone;
  }
  uint64_t done = 0;
  while (done < n) {
    size_t chunk = size_t(std::min<uint64_t>(n - done, kWritePiece));
    ssize_t w = ::pwrite(STDOUT_FILENO, p + done, chunk, off_t(offset + int64_t(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = w < 0 ? errno : EIO;
      // Nothing written: tell a failed positioning from a failed write.
      if (done == 0 && w < 0 && !seekTo(offset)) return Fault::kSeek;
      // Only bytes written make the file longer.
      if (sparse_ && done > 0) end_ = std::max(end_, offset + int64_t(done));
      position_ = offset + int64_t(done);
      return Fault::kWrite;
    }
    done += uint64_t(w);
  }
  if (sparse_) end_ = std::max(end_, offset + int64_t(n));
  position_ = offset + int64_t(n);
  return Fault::kNone;
}

uint64_t Image::placeSpan(int64_t offset, const struct iovec* parts, int count) {
  ssize_t w;
  do {
    w = ::pwritev(STDOUT_FILENO, parts, count, off_t(offset));
  } while (w < 0 && errno == EINTR);
  if (w <= 0) return 0;
  if (sparse_) end_ = std::max(end_, offset + int64_t(w));
  position_ = offset + int64_t(w);
  return uint64_t(w);
}

Image::Fault Image::finish() {
  if (position_ >= 0 && !seekTo(position_)) {
    faultOffset_ = position_;
    return Fault::kPosition;
  }
  if (!sparse_ || final_ <= end_) return Fault::kNone;
  if (!growTo(final_)) {
    faultOffset_ = final_;
    return Fault::kExtend;
  }
  end_ = final_;
  return Fault::kNone;
}

// Makes the file at least `size` bytes long, never shorter: another writer
// may have made it longer while the run went on, and what it wrote stays.
// Its size is looked at right before the truncation that extends it (an
// allocation of its last byte would extend it without that look, but would
// take disk where the zero blocks are to take none). False (error_ set)
// when it cannot be extended.
bool Image::growTo(int64_t size) {
  for (;;) {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) == 0 && st.st_size >= size) return true;
    if (::ftruncate(STDOUT_FILENO, off_t(size)) == 0) return true;
    if (errno == EINTR) continue;
    error_ = errno;
    return false;
  }
}

// Whether the file takes offsets up to past, checked by seeking to both
// ends of the block, as its write would reach them. A regular file takes
// every offset from 0 up to one it has taken, so a block below the furthest
// offset taken needs no seeks of its own; after a check, one seek well
// ahead (which may fail, and then only decides nothing) spares the checks
// of the blocks that follow. A block the file cannot take whole (it lies
// beyond or across the file system's largest file) is written instead,
// failing where a block of data would and leaving the file as long.
bool Image::fitsFile(int64_t offset, int64_t past) {
  if (past <= seekable_) return true;
  if (::lseek(STDOUT_FILENO, off_t(offset), SEEK_SET) < 0 ||
      ::lseek(STDOUT_FILENO, off_t(past), SEEK_SET) < 0)
    return false;
  seekable_ = past;
  int64_t ahead = past <= INT64_MAX - kSeekAhead ? past + kSeekAhead : INT64_MAX;
  if (::lseek(STDOUT_FILENO, off_t(ahead), SEEK_SET) >= 0) seekable_ = ahead;
  return true;
}

bool Image::seekTo(int64_t offset) {
  if (::lseek(STDOUT_FILENO, off_t(offset), SEEK_SET) >= 0) return true;
  error_ = errno;
  return false;
}

}  // namespace tessel
