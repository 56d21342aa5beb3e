// SPDX-License-Identifier: GPL-2.0-only
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system.h"

namespace tessel {

namespace {

// Whether a line written to standard error now would make up the whole of
// the shared file st: the file is empty and the line would go at its start.
bool onlyLineOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
  int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  return flags >= 0 && ((flags & O_APPEND) || ::lseek(STDERR_FILENO, 0, SEEK_CUR) == 0);
}

}  // namespace

bool Output::prepare(Log& log) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return true;  // closed: the first block reports it
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return true;
  if (sameFile(STDERR_FILENO, st)) {
    if (onlyLineOf(st))
      log.print(
          "Standard output and standard error are the same file; "
          "the messages would be written into the image\n");
    return false;
  }
  // The blocks would be written over stream data not read yet.
  if (sameFile(STDIN_FILENO, st)) {
    log.print(
        "Standard input and standard output are the same file; "
        "the image would be written over the stream\n");
    return false;
  }
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || !(flags & O_APPEND)) return true;
  // Appending, every write would land at the end: cleared, so that blocks
  // land at their offsets as with "1<>".
  if (::fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_APPEND) != 0) {
    log.print("fcntl: %s (cannot clear O_APPEND on standard output)\n", std::strerror(errno));
    return false;
  }
  appendCleared_ = true;
  return true;
}

Output::~Output() {
  if (!appendCleared_) return;
  // Whoever shares the open file goes on appending, as before the run.
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_APPEND);
}

}  // namespace tessel
