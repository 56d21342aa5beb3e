// SPDX-License-Identifier: GPL-2.0-only
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stream.h"
#include "system.h"

namespace tessel {

void Log::mark(uint32_t number) {
  char text[kMarkRoom];
  write(text, formatMark(number, text));
}

void Log::error(const char* what, int err) {
  print("%s: %s\n", what, std::strerror(err));
}

void Log::write(const char* text, size_t n) {
  if (n == 0 || failed_) return;
  // A failed write (a closed progress pipe, a full disk) ends the messages
  // only; what was cut short of this one is not retried.
  failed_ = !writeAll(STDERR_FILENO, text, n);
  lineOpen_ = text[n - 1] != '\n';
}

void Log::endLine() {
  if (lineOpen_) write("\n", 1);
}

void Log::print(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  write(text, std::min(size_t(n), sizeof text - 1));
}

}  // namespace tessel
