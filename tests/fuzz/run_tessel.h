// SPDX-License-Identifier: GPL-2.0-only
// Runs the built tessel binary as a child, the way a user does, through the
// shared harness (tests/tessel/tessel_run.h), in the form the tests of this
// folder take: the stream on standard input (a regular file, or a pipe the
// harness feeds), standard output on an empty regular file, standard error
// captured; optionally under a memory limit.
#ifndef TESSEL_RUN_TESSEL_H
#define TESSEL_RUN_TESSEL_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sanitizers.h"
#include "tessel_run.h"

namespace tessel_run {

struct Result {
  bool exited = false;  // ended by its own exit, not by a signal
  int status = -1;
  int signal = 0;
  std::string err;
  std::string image;
};

struct Options {
  bool pipe_input = false;
  // Address space limit of the child in bytes (0: none). Under ASan, where
  // such a limit cannot work, the child gets ASan's max_allocation_size_mb
  // of the same size instead.
  rlim_t address_space = 0;
  // Run the child on the first this many of this process's CPUs (0: all of
  // them). tessel takes its single-threaded path on one CPU and its
  // parallel pipeline on more.
  int cpus = 0;
};

inline Result Run(const std::string &stream,
                  const std::vector<std::string> &args, Options opt = {}) {
  tesseltest::Scratch dir;
  tesseltest::Options o;
  o.args = args;
  o.in = opt.pipe_input ? tesseltest::Source::kPipe : tesseltest::Source::kFile;
  o.cores = unsigned(opt.cpus);
  // Cross built: tessel runs under the emulator, whose own address space
  // needs no limit of ours (the guest's 32 bits are the limit there).
  o.addressLimit = TESSEL_EMULATOR[0] != '\0' ? 0 : opt.address_space;
  tesseltest::Result r = tesseltest::runTessel(dir, stream, o);
  Result out;
  out.exited = r.killedBy == 0;
  out.status = out.exited ? r.status : -1;
  out.signal = r.killedBy;
  out.err = r.err;
  out.image = tesseltest::readFile(r.imagePath);
  return out;
}

// zlib data of raw, at the best compression.
inline std::string Compress(const std::string &raw) {
  return tesseltest::zlibOf(raw, Z_BEST_COMPRESSION);
}

// One block record: its line, the data and the separator byte.
inline std::string Block(unsigned number, const std::string &data) {
  return tesseltest::record(number, data);
}

// Bytes that compress a little, different for each seed.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * seed + i / 7) & 0xff);
  return s;
}

}  // namespace tessel_run

#endif  // TESSEL_RUN_TESSEL_H
