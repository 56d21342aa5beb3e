// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's messages on standard error.
//
// Locking: none; only the main thread reports.
#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace pack {

namespace {

const char kHelpHint[] = "Try 'tessel-pack --help' for more information.\n";

// Prints "tessel-pack: <message>\n", and the hint when there is one, on
// standard error in one write.
void report(const char* hint, const char* format, va_list args) {
  char message[4096];
  std::vsnprintf(message, sizeof message, format, args);
  std::fprintf(stderr, "tessel-pack: %s\n%s", message, hint);
}

}  // namespace

void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("", format, args);
  va_end(args);
}

int usageError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(kHelpHint, format, args);
  va_end(args);
  return kExitUsage;
}

int refusal(const char* message) {
  std::fprintf(stderr, "tessel-pack: %s\n%s", message, kHelpHint);
  return kExitFailure;
}

}  // namespace pack
