// SPDX-License-Identifier: GPL-2.0-only
#include "interrupt.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessel {

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler touches: lock-free atomics and write(2), nothing else,
// all of it safe in a signal handler. Set for one run at a time.
std::atomic<int> caught{0};        // the first signal caught
std::atomic<int> wakeWriteFd{-1};  // the pipe's write end
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int signo) {
  int savedErrno = errno;
  int none = 0;
  if (caught.compare_exchange_strong(none, signo)) {
    int fd = wakeWriteFd.load();
    if (fd >= 0) {
      char c = 0;
      [[maybe_unused]] ssize_t w = ::write(fd, &c, 1);
    }
  } else {
    // A second signal: its default action, at once, so that whoever waits
    // for tessel sees it end by that signal. It is blocked while this
    // handler runs and delivered as the handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::raise(signo);
  }
  errno = savedErrno;
}

}  // namespace

Interrupts::Interrupts() {
  caught.store(0);
  // The pipe needs two free descriptors. Without it the signals are caught
  // all the same: the reader's waits let them in only while they wait
  // (interruptSignals()), so a signal ends a wait with EINTR.
  if (makePipe(read_, write_)) wakeWriteFd.store(write_.get());
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  // One handler at a time on a thread, and system calls restarted: the
  // reader's waits are ended by the pipe or, being polls, by EINTR.
  interruptSignals(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    struct sigaction found;
    if (::sigaction(kSignals[i], nullptr, &found) != 0) continue;
    if (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kSignals[i], &sa, &saved_[i]) == 0;
  }
}

Interrupts::~Interrupts() {
  for (int i = 0; i < kCount; ++i)
    if (installed_[i]) ::sigaction(kSignals[i], &saved_[i], nullptr);
  // The pipe closes after this. The run's other threads have ended, so no
  // handler of ours is still running.
  wakeWriteFd.store(-1);
}

void interruptSignals(sigset_t* set) {
  sigemptyset(set);
  for (int s : kSignals) sigaddset(set, s);
}

int Interrupts::received() const {
  return caught.load();
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

}  // namespace tessel
