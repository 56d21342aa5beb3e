// SPDX-License-Identifier: GPL-2.0-only
// Fuzz target for tessel: arbitrary bytes become tessel's standard input,
// with one of a few argument vectors, and tessel's own run (runTessel, from
// tessel's core library) goes over them in-process.
//
// Input layout: byte 0 picks the argument vector (modulo the table's size),
// the remaining bytes are the zblock stream. Standard input, output and error
// are memory files (memfd), so the output is a seekable regular file and
// nothing touches the disk. Each input runs three times: on one CPU
// (everything on one thread), on up to four (inflation on workers), and on
// up to four with standard input a pipe that a thread of the harness feeds
// (reads that wait, skips that read, marks announced while data arrives). Beyond
// the sanitizers, the harness checks what every run must satisfy: exit
// status 0 or 1, a run that ends with 0 has written its final newline, and
// both runs agree byte for byte on standard error, exit status and image.
//
// Run it without libFuzzer's -close_fd_mask: the harness captures tessel's
// standard streams itself and sends sanitizer reports to the real standard
// error.
//
// Built two ways: with clang's libFuzzer (tessel_fuzz) and, with any
// compiler, as a replayer of files and folders (tessel_fuzz_replay), which
// the test suite runs over the seed corpus and every input that once crashed.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessel.h"

extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void *fd);

namespace {

// Argument vectors worth covering: none (every block), an ascending pair, the
// "any block" marker first and last, a pair out of order, the bases strtol
// accepts, a value that saturates, and repeats.
const std::vector<std::vector<const char *>> kArgVectors = {
    {},
    {"3", "5"},
    {"-1", "9"},
    {"7", "-1"},
    {"5", "3"},
    {"0"},
    {"-1"},
    {"0x10", "010", "abc"},
    {"2147483648"},
    {"1", "1", "-1"},
};

// Header block sizes above this are left to the memory-limit test: a stream
// may legitimately ask for gigabytes of buffers, which says nothing about
// tessel's input handling and would only trip the fuzzer's malloc limit.
constexpr unsigned long kMaxFuzzBlockSize = 1UL << 20;

struct Files {
  int in = -1;
  int out = -1;
  int err = -1;
  int saved_err = -1;
};

int saved_stderr = -1;  // the real standard error, kept while tessel runs

// Reports a broken invariant on the real standard error and aborts, which
// libFuzzer records as a crash with its input.
[[noreturn]] void Fail(const char *what) {
  if (saved_stderr >= 0)
    dup2(saved_stderr, 2);
  std::fprintf(stderr, "tessel_fuzz: %s\n", what);
  std::abort();
}

int MemFile(const char *name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0)
    Fail("memfd_create failed");
  return fd;
}

Files &TheFiles() {
  static Files files = [] {
    Files f;
    f.in = MemFile("tessel-stdin");
    f.out = MemFile("tessel-stdout");
    f.err = MemFile("tessel-stderr");
    // Keep the real standard error for the harness and for sanitizer
    // reports, which must not vanish into tessel's captured standard error.
    f.saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (f.saved_err < 0)
      Fail("cannot keep standard error");
    saved_stderr = f.saved_err;
    if (__sanitizer_set_report_fd)
      __sanitizer_set_report_fd(
          reinterpret_cast<void *>(static_cast<intptr_t>(f.saved_err)));
    return f;
  }();
  return files;
}

void Reset(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
    Fail("cannot reset a memory file");
}

void WriteAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      Fail("cannot fill standard input");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Does any header line in the stream ask for a block size the fuzzer leaves
// alone? Looks at every "zblocks:" anywhere, which is more than tessel takes
// as a header, so nothing it would take slips through.
bool AsksForHugeBlocks(const uint8_t *data, size_t size) {
  static const char kKey[] = "zblocks:";
  const size_t key_len = sizeof kKey - 1;
  for (size_t i = 0; i + key_len <= size; ++i) {
    if (std::memcmp(data + i, kKey, key_len) != 0)
      continue;
    char field[64];
    size_t n = 0;
    for (size_t j = i + key_len; j < size && n + 1 < sizeof field; ++j) {
      if (data[j] == '\n' || data[j] == '\0')
        break;
      field[n++] = static_cast<char>(data[j]);
    }
    field[n] = '\0';
    // Larger than 32 bits or negative counts as huge too: tessel
    // saturates such a field at 0xffffffff.
    unsigned long block_size = 0;
    if (std::sscanf(field, "%lx", &block_size) == 1 &&
        block_size > kMaxFuzzBlockSize)
      return true;
  }
  return false;
}

// Points file descriptors 0, 1 and 2 at the memory files and makes the
// stdio streams start afresh on them.
void Redirect(Files &f) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (dup2(f.in, 0) < 0 || dup2(f.out, 1) < 0 || dup2(f.err, 2) < 0)
    Fail("dup2 failed");
  // fseek drops whatever the streams buffered during the previous run and
  // clears their end-of-file and error marks.
  clearerr(stdin);
  clearerr(stdout);
  clearerr(stderr);
  if (std::fseek(stdin, 0, SEEK_SET) != 0 ||
      std::fseek(stdout, 0, SEEK_SET) != 0)
    Fail("cannot rewind the standard streams");
}

void Restore(Files &f) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (dup2(f.saved_err, 2) < 0)
    Fail("cannot restore standard error");
  clearerr(stderr);
}

// What one run left behind: its exit status, its standard error, and the
// image: its size, its data extents and a hash of their bytes.
struct Outcome {
  int status = -1;
  std::string err;
  std::string image;
  bool operator==(const Outcome &) const = default;
};

// Image bytes hashed per run; a run may write more (large blocks, far
// offsets), the rest is compared by extent only.
constexpr off_t kMaxImageBytes = off_t{64} << 20;

// FNV-1a over the bytes, in 8-byte words. Left out of the fuzzer's
// instrumentation: it is the harness's bookkeeping, not tessel's code.
#if defined(__clang__)
__attribute__((no_sanitize("coverage", "address", "undefined")))
#endif
uint64_t Hash(uint64_t hash, const char *p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    hash = (hash ^ word) * 1099511628211ULL;
  }
  for (; i < n; ++i)
    hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  return hash;
}

std::string ImageOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    Fail("fstat of the image failed");
  std::string out = "size " + std::to_string(st.st_size);
  uint64_t hash = 1469598103934665603ULL;
  static char buf[1 << 16];
  off_t budget = kMaxImageBytes;
  off_t at = 0;
  while (at < st.st_size) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0)
      break;  // only a hole up to the end
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0)
      hole = st.st_size;
    out += " data " + std::to_string(data) + "+" + std::to_string(hole - data);
    for (off_t pos = data; pos < hole && budget > 0;) {
      const size_t want = static_cast<size_t>(
          std::min<off_t>({hole - pos, budget, off_t{sizeof buf}}));
      const ssize_t n = pread(fd, buf, want, pos);
      if (n <= 0)
        Fail("cannot read the image back");
      hash = Hash(hash, buf, static_cast<size_t>(n));
      pos += n;
      budget -= n;
    }
    at = hole;
  }
  return out + " hash " + std::to_string(hash);
}

// The CPUs the harness started on: a run on the first alone takes tessel's
// single-threaded path, a run on up to four of them its parallel pipeline.
struct Cpus {
  cpu_set_t all;
  cpu_set_t one;
  cpu_set_t some;
};

const Cpus &TheCpus() {
  static const Cpus cpus = [] {
    Cpus c;
    if (sched_getaffinity(0, sizeof c.all, &c.all) != 0)
      Fail("sched_getaffinity failed");
    CPU_ZERO(&c.one);
    CPU_ZERO(&c.some);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
      if (!CPU_ISSET(cpu, &c.all))
        continue;
      if (taken == 0)
        CPU_SET(cpu, &c.one);
      CPU_SET(cpu, &c.some);
      ++taken;
    }
    return c;
  }();
  return cpus;
}

// With `piped`, standard input is a pipe that a thread fills with the
// stream (tessel may end before reading it all: the rest is dropped).
Outcome RunOnce(Files &f, std::vector<char *> &argv, const cpu_set_t &cpus,
                const uint8_t *stream = nullptr, size_t stream_size = 0,
                bool piped = false) {
  Reset(f.out);
  Reset(f.err);
  if (lseek(f.in, 0, SEEK_SET) != 0)
    Fail("cannot rewind standard input");
  // tessel sizes its pipeline by the calling thread's CPUs; its threads
  // inherit them.
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
    Fail("sched_setaffinity failed");
  Redirect(f);
  int pipe_fds[2] = {-1, -1};
  std::thread feeder;
  if (piped) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0 || dup2(pipe_fds[0], 0) < 0)
      Fail("cannot make the input pipe");
    close(pipe_fds[0]);
    feeder = std::thread([&] {
      size_t done = 0;
      while (done < stream_size) {
        ssize_t n = write(pipe_fds[1], stream + done, stream_size - done);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;  // tessel has ended and closed the pipe
        done += static_cast<size_t>(n);
      }
      close(pipe_fds[1]);
    });
  }
  Outcome o;
  o.status = tessel::runTessel(static_cast<int>(argv.size() - 1), argv.data());
  if (piped) {
    // Ends a feeder still writing: the pipe has no reader any more.
    if (dup2(f.in, 0) < 0)
      Fail("cannot restore standard input");
    feeder.join();
  }
  Restore(f);
  if (sched_setaffinity(0, sizeof TheCpus().all, &TheCpus().all) != 0)
    Fail("cannot restore the CPU affinity");
  o.err = ReadAll(f.err);
  o.image = ImageOf(f.out);

  // tessel caught an interrupt signal meant for this process (Ctrl-C) and
  // ended its run: handed on to the dispositions tessel restored, which end
  // the fuzzer as they would have.
  if (o.status > 128) {
    std::raise(o.status - 128);
    std::_Exit(o.status);
  }
  if (o.status != 0 && o.status != 1)
    Fail("exit status neither 0 nor 1");
  if (o.status == 0 && (o.err.empty() || o.err.back() != '\n'))
    Fail("status 0 without the final newline on standard error");
  return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const std::vector<const char *> &args =
      kArgVectors[data[0] % kArgVectors.size()];
  const uint8_t *stream = data + 1;
  const size_t stream_size = size - 1;
  if (AsksForHugeBlocks(stream, stream_size))
    return -1;

  Files &f = TheFiles();
  // A write into a pipe tessel has stopped reading fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  Reset(f.in);
  WriteAll(f.in, stream, stream_size);

  std::vector<std::string> storage;
  storage.emplace_back("tessel");
  for (const char *a : args)
    storage.emplace_back(a);
  std::vector<char *> argv;
  for (std::string &s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  // The single-threaded run and the parallel pipeline must agree byte for
  // byte: standard error, exit status and image.
  const Outcome serial = RunOnce(f, argv, TheCpus().one);
  const Outcome parallel = RunOnce(f, argv, TheCpus().some);
  const Outcome piped =
      RunOnce(f, argv, TheCpus().some, stream, stream_size, true);
  if (!(serial == piped)) {
    dprintf(saved_stderr,
            "tessel_fuzz: file run: status %d, stderr %zu bytes; piped run: "
            "status %d, stderr %zu bytes%s%s\n",
            serial.status, serial.err.size(), piped.status, piped.err.size(),
            serial.err == piped.err ? "" : "; stderr differs",
            serial.image == piped.image ? "" : "; image differs");
    Fail("the run from a file and the run from a pipe differ");
  }
  if (!(serial == parallel)) {
    dprintf(saved_stderr,
            "tessel_fuzz: serial run: status %d, stderr %zu bytes, image %zu "
            "bytes; parallel run: status %d, stderr %zu bytes, image %zu bytes%s%s\n",
            serial.status, serial.err.size(), serial.image.size(),
            parallel.status, parallel.err.size(), parallel.image.size(),
            serial.err == parallel.err ? "" : "; stderr differs",
            serial.image == parallel.image ? "" : "; image differs");
    Fail("the serial and the parallel run differ");
  }
  return 0;
}
