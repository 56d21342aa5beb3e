// SPDX-License-Identifier: GPL-2.0-only
// What tessel and tessel-pack both ask of the system: the CPUs they may run
// on, descriptors of their own above the standard three, whole writes, the
// identity of an open file, and signals that must not end the process
// while it runs.
//
// A function of tessel's and tessel-pack's that says whether it did its
// work returns true when it did (false: it failed, and says how); one that
// reports a failure by its errno returns 0 for none. A question (over(),
// sameFile) returns its answer; an outcome that is neither (a run going on
// or over) has an enum of its own.
//
// Locking: none. SignalsIgnored keeps the dispositions it found, for the
// thread that made it (main) to put back.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>

namespace tessel {

// Writes all of [p, p + n) to fd, retrying partial writes and waiting where
// a non-blocking fd is full; false on an error.
bool writeAll(int fd, const void* p, size_t n);

// Writes all of [p, p + n) at offset of fd, retrying partial writes; 0 or
// the errno of the failure (ENOSPC where nothing more goes in).
int writeAllAt(int fd, const void* p, size_t n, off_t offset);

// Whether the file open on fd is the file st describes: the same regular
// file, or the same block device through whichever node either was opened.
// Anything else (a pipe, a terminal, a closed fd) is never the same.
bool sameFile(int fd, const struct stat& st);

// The CPUs of this process's affinity mask (at least 1).
unsigned availableCores();

// Moves fd, a descriptor the program opened, to a close-on-exec one of 3 or
// above when it is not one already, so that a standard stream closed at the
// start never hands its number to it. The descriptor, or -1 (fd is closed;
// errno is that of the failed move). A negative fd is given back as it is.
int aboveStandard(int fd);

// Ignores the given signals (at most two) while it lives; the dispositions
// found are restored after. For the signals a failed write raises (SIGPIPE,
// SIGXFSZ): the write then fails with EPIPE or EFBIG and is reported,
// instead of ending the process without a word.
class SignalsIgnored {
 public:
  explicit SignalsIgnored(std::initializer_list<int> signals);
  SignalsIgnored(const SignalsIgnored&) = delete;
  SignalsIgnored& operator=(const SignalsIgnored&) = delete;
  ~SignalsIgnored();

 private:
  static constexpr int kMax = 2;
  int count_ = 0;                 // signals_[0, count_) are the ones given
  int signals_[kMax] = {};        // those signals
  struct sigaction saved_[kMax];  // the dispositions found
  bool installed_[kMax] = {};     // the ones replaced
};

}  // namespace tessel
