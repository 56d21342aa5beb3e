// SPDX-License-Identifier: GPL-2.0-only
// Standard error: the progress marks and the messages, and the writes that
// carry them.
//
// Locking: a Log has no lock. The ordered writer's role holder writes to it
// (see writer.h), and only one thread holds that role at a time; before and
// after the threads run, the reader alone does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

// Standard error: the progress marks and the messages, each written with one
// system call as soon as it is formed (nothing is held back in a buffer).
// Once a write fails (EPIPE from a closed progress pipe, or any other
// error), nothing more is written: losing standard error loses only the
// messages, never the run.
class Log {
 public:
  // The progress mark of a block.
  void mark(uint32_t number);
  // A system error in the form of perror: "what: description\n".
  void error(const char* what, int err);
  // Bytes already formed, in one system call.
  void write(const char* text, size_t n);
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Ends the line of marks, if one is open, so that a message about the run
  // as a whole stands on a line of its own.
  void endLine();

 private:
  bool lineOpen_ = false;  // the last byte written was not a newline
  bool failed_ = false;    // a write failed: no more are tried
};

}  // namespace tessel
