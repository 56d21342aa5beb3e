// SPDX-License-Identifier: GPL-2.0-only
// The image tessel-pack cuts: a regular file or a block device, read by
// positioned reads in any order; or anything else (a pipe, a character
// device, an empty-looking pseudo-file), read once as it comes.
//
// Locking: none. Positioned reads (readBlock) may come from any thread at
// once, as they change nothing; a streamed image is read by the main
// thread alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace pack {

// A positioned read that found the image shorter than it was.
constexpr int kShrank = -1;

class ImageSource {
 public:
  ImageSource() = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  ~ImageSource();

  // Opens path (standard input when null or "-"); reports why it cannot.
  bool open(const char* path);

  const char* name() const { return name_; }
  bool positioned() const { return positioned_; }
  uint64_t size() const { return size_; }  // of a positioned image

  // Whether the image is the same file or device as the one open on fd.
  bool sameFileAs(int fd) const;

  // Reads block i of a positioned image into buffer (blockSize bytes, zeros
  // past the end); 0, the errno of the failure, or kShrank.
  int readBlock(uint64_t i, uint64_t blockSize, unsigned char* buffer) const;

  // Reads at most n (> 0) bytes of a streamed image, what one read gives;
  // their number, 0 at the image's end, or -1 with error set to the read's
  // errno.
  ssize_t readSome(unsigned char* buffer, uint64_t n, int& error);

  // Whether a streamed image has no byte left, reading one ahead when it
  // must (readSome gives that byte first); error is the errno of a failed
  // read, else 0.
  bool atEnd(int& error);

 private:
  int fd_ = STDIN_FILENO;
  const char* name_ = "standard input";
  bool positioned_ = false;
  struct stat stat_ = {};  // what the image is, for sameFileAs
  uint64_t size_ = 0;
  bool ended_ = false;  // a streamed image's end has been read
  bool held_ = false;   // heldByte_ was read ahead by atEnd, not yet given
  unsigned char heldByte_ = 0;
};

}  // namespace pack
