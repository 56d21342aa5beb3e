// Standard input: the stream's bytes, read with system calls the reader
// asks for, and a way to end a read that waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessel {

// Told before a read of standard input that may wait for data.
class WaitHook {
 public:
  virtual void beforeWait() = 0;

 protected:
  ~WaitHook() = default;
};

class Source {
 public:
  Source();

  // Whether reads never wait (a regular file or a block device).
  bool regular() const { return regular_; }

  // Lets another thread end the reading: once *flag is set and fd made
  // readable (which ends a read that waits), every further read sees the end.
  void cancelWith(const std::atomic<bool>* flag, int fd);

  // One read of at most n bytes (n > 0) into p; 0 at the end of the input, on
  // a read error (taken as the end, and kept) or when cancelled. Where the
  // read would wait for data, hook->beforeWait() is called first.
  size_t read(unsigned char* p, size_t n, WaitHook* hook);

  // Moves the input n bytes forward by a relative seek; false (nothing
  // moved) where standard input cannot seek or has ended.
  bool seekForward(uint64_t n);

 private:
  // Waits until standard input has data (or its end); false when cancelled.
  bool waitReadable();
  // Whether a read now would return at once.
  bool readable();

  bool seekable_ = false;                         // skips may seek
  bool regular_ = false;                          // reads never wait
  bool eof_ = false;                              // the end was seen: no more reads
  const std::atomic<bool>* cancelled_ = nullptr;  // the run is being cut short
  int cancelFd_ = -1;                             // readable once it is
};

}  // namespace tessel
