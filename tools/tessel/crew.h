// SPDX-License-Identifier: GPL-2.0-only
// The workers: threads that inflate the jobs the flow hands out. Each
// owns its stack and its zlib stream, both made by the reader before the
// thread starts, so that no worker allocates anything while it runs; a
// worker whose memory cannot be had is not started, and the run goes on
// with fewer (down to none: the reader then inflates every batch itself).
// Retired workers give all of it back.
//
// Locking: a Crew is used by the reader alone and has no lock; a worker
// touches only its own Worker record (its stream) and the flow, whose
// mutex guards what they share (see flow.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>

#include "inflater.h"
#include "cancellation.h"
#include "flow.h"

namespace tessel {

class Crew {
 public:
  Crew(Flow& flow, Cancellation& cancellation) : flow_(flow), cancellation_(cancellation) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { retire(); }

  // Starts up to n workers (none running); returns how many run, which the
  // flow is told.
  unsigned start(unsigned n);

  // Lets every worker end (with nothing waiting, or at the end of the run)
  // and waits for them; their memory is given back.
  void retire();

 private:
  struct Worker {
    Inflater inflater;
    void* stack = nullptr;  // its stack, mapped below by a guard page
    size_t mapped = 0;      // bytes mapped, the guard page included
    pthread_t thread{};
    Flow* flow = nullptr;
  };

  static void* run(void* worker);
  static bool mapStack(Worker& w);
  static void unmapStack(Worker& w);

  Flow& flow_;
  Cancellation& cancellation_;
  std::unique_ptr<Worker[]> workers_;
  unsigned running_ = 0;
};

}  // namespace tessel
