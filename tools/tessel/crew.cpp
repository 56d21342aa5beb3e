// SPDX-License-Identifier: GPL-2.0-only
#include "crew.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "interrupt.h"
#include "sanitizers.h"

namespace tessel {

namespace {

// A worker's stack: inflation and the writer's work need little; the
// sanitizers' instrumented frames need more.
constexpr size_t kStackBytes = TESSEL_SANITIZED ? size_t(4) << 20 : size_t(512) << 10;

}  // namespace

unsigned Crew::start(unsigned n) {
  if (n == 0 || running_ > 0) return running_;
  // Without the pipe a fatal error on a worker could not end a read that
  // waits on a pipe.
  if (!cancellation_.makeWakeable()) return 0;
  workers_.reset(new (std::nothrow) Worker[n]);
  if (!workers_) return 0;
  flow_.retireWorkers(false);
  // The workers hold the interrupt signals off from their start, so that
  // every one reaches the reader, which may be waiting for input.
  sigset_t held, kept;
  interruptSignals(&held);
  pthread_sigmask(SIG_BLOCK, &held, &kept);
  unsigned started = 0;
  for (; started < n; ++started) {
    Worker& w = workers_[started];
    w.flow = &flow_;
    if (!w.inflater.open() || !mapStack(w)) break;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    size_t page = size_t(::sysconf(_SC_PAGESIZE));
    int r = pthread_attr_setstack(&attr, static_cast<char*>(w.stack) + page, w.mapped - page);
    if (r == 0) r = pthread_create(&w.thread, &attr, run, &w);
    pthread_attr_destroy(&attr);
    if (r != 0) {
      unmapStack(w);
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  running_ = started;
  if (running_ == 0) workers_.reset();
  flow_.workersStarted(running_);
  return running_;
}

void Crew::retire() {
  if (running_ > 0) {
    flow_.retireWorkers(true);
    for (unsigned i = 0; i < running_; ++i) {
      pthread_join(workers_[i].thread, nullptr);
      unmapStack(workers_[i]);
    }
    running_ = 0;
  }
  workers_.reset();
}

void* Crew::run(void* worker) {
  Worker& w = *static_cast<Worker*>(worker);
  w.flow->serve(w.inflater);
  return nullptr;
}

bool Crew::mapStack(Worker& w) {
  size_t page = size_t(::sysconf(_SC_PAGESIZE));
  size_t mapped = kStackBytes + page;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) return false;
  if (::mprotect(p, page, PROT_NONE) != 0) {
    ::munmap(p, mapped);
    return false;
  }
  w.stack = p;
  w.mapped = mapped;
  return true;
}

void Crew::unmapStack(Worker& w) {
  if (w.stack) ::munmap(w.stack, w.mapped);
  w.stack = nullptr;
  w.mapped = 0;
}

}  // namespace tessel
