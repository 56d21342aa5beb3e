// SPDX-License-Identifier: GPL-2.0-only
// The image tessel-pack cuts, and how it is read.
//
// Locking: none (see image_source.h).
#include "image_source.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "report.h"
#include "system.h"

namespace pack {

namespace {

// The pipe size asked for a streamed image (the most an unprivileged process
// may set by default).
constexpr int kPipeBytes = 1 << 20;

}  // namespace

ImageSource::~ImageSource() {
  if (fd_ > STDERR_FILENO) ::close(fd_);
}

bool ImageSource::open(const char* path) {
  if (path && std::strcmp(path, "-") != 0) {
    name_ = path;
    fd_ = tessel::aboveStandard(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd_ < 0) {
      complain("%s: %s", name_, std::strerror(errno));
      return false;
    }
  }
  struct stat& st = stat_;
  if (::fstat(fd_, &st) != 0) {
    complain("%s: %s", name_, std::strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    positioned_ = true;
    size_ = uint64_t(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    positioned_ = true;
    if (::ioctl(fd_, BLKGETSIZE64, &size_) != 0) {
      complain("%s: %s", name_, std::strerror(errno));
      return false;
    }
  } else if (S_ISFIFO(st.st_mode)) {
    // A larger pipe takes the stream in fewer, longer reads; where the
    // system refuses, the pipe stays as it is.
    ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
  }
  return true;
}

bool ImageSource::sameFileAs(int fd) const { return tessel::sameFile(fd, stat_); }

int ImageSource::readBlock(uint64_t i, uint64_t blockSize, unsigned char* buffer) const {
  uint64_t start = i * blockSize;
  uint64_t n = std::min(blockSize, size_ - start);
  for (uint64_t done = 0; done < n;) {
    ssize_t r = ::pread(fd_, buffer + done, n - done, off_t(start + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return kShrank;
    done += uint64_t(r);
  }
  std::memset(buffer + n, 0, blockSize - n);
  return 0;
}

ssize_t ImageSource::readSome(unsigned char* buffer, uint64_t n, int& error) {
  if (held_) {
    buffer[0] = heldByte_;
    held_ = false;
    return 1;
  }
  if (ended_) return 0;
  for (;;) {
    ssize_t r = ::read(fd_, buffer, std::min<uint64_t>(n, SSIZE_MAX));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) error = errno;
    ended_ = r == 0;
    return r;
  }
}

bool ImageSource::atEnd(int& error) {
  error = 0;
  if (!ended_ && !held_) held_ = readSome(&heldByte_, 1, error) == 1;
  return ended_;
}

}  // namespace pack
