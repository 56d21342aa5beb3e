// SPDX-License-Identifier: GPL-2.0-only
// Standard input: the stream's bytes, read with system calls the reader
// asks for, and a way to end a read that waits. A read never waits unless
// its caller says it may: else it says it would, and the caller does what it
// must first.
//
// Locking: only the reader uses a Source. Another thread ends its reading
// through the flag and the descriptor given to cancelWith() (the flag is
// atomic, the descriptor a pipe), a signal through the interrupts' own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "interrupt.h"

namespace tessel {

class Source {
 public:
  Source();

  // Lets another thread end the reading: once *flag is set and fd made
  // readable (which ends a read that waits), every further read sees the end.
  void cancelWith(const std::atomic<bool>* flag, int fd);

  // Lets an interrupt signal end the reading in the same way.
  void interruptWith(const Interrupts& interrupts) { interrupts_ = &interrupts; }

  // What a read found.
  enum class Read {
    kData,       // bytes (got of them)
    kEnd,        // the end of the input, a read error (kept in error()), a
                 // cancel or an interrupt signal: every further read sees it
    kWouldWait,  // no byte is at hand yet, and the caller may not wait
  };

  // One read of at most n bytes (n > 0) into p. Where no byte is at hand (a
  // pipe), it waits for them only with mayWait, else says kWouldWait.
  Read read(unsigned char* p, size_t n, bool mayWait, size_t& got);

  // The signal that ended the reading, 0 when the input ended otherwise
  // (or has not ended): then the bytes not read were never sent, not cut off.
  int interruption() const { return interruption_; }

  // The system's error of the read that failed and ended the reading, 0
  // when none did.
  int error() const { return error_; }

  // Moves the input n bytes forward by a relative seek; false (nothing
  // moved) where standard input cannot seek or has ended.
  bool seekForward(uint64_t n);

  // The offset of standard input after the bytes read and sought so far
  // (counted from where it stood at the start, where it can seek).
  uint64_t offset() const { return offset_; }

  // Leaves a seekable standard input at byte `at` (nothing with -1, or
  // where it cannot seek), for whoever reads it next.
  void leaveAt(int64_t at);

 private:
  // Waits until standard input has data (or its end); false when cancelled
  // or interrupted.
  bool waitReadable();
  // Whether the reading has been cut short: cancelled, or interrupted
  // (interruption_ then set).
  bool readingStopped();
  // Whether a read now would return at once.
  bool readable();

  bool seekable_ = false;                         // skips may seek
  bool regular_ = false;                          // reads never wait (or fail at once)
  bool eof_ = false;                              // the end was seen: no more reads
  const std::atomic<bool>* cancelled_ = nullptr;  // the run is being cut short
  int cancelFd_ = -1;                             // readable once it is
  const Interrupts* interrupts_ = nullptr;        // the signals that end the reading
  int interruption_ = 0;                          // the one that did
  int error_ = 0;                                 // the failed read's error
  uint64_t offset_ = 0;                           // see offset()
};

}  // namespace tessel
