// Runs the built tessel binary as a child, the way a user does: the stream
// on standard input (a regular file, or a pipe this process feeds),
// standard output on a regular file, standard error captured; optionally
// under a memory limit. Shared by the tests of this folder.
#ifndef TESSEL_RUN_TESSEL_H
#define TESSEL_RUN_TESSEL_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sanitizers.h"

namespace tessel_run {

namespace fs = std::filesystem;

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

// The first n CPUs this process may run on.
inline cpu_set_t FirstCpus(int n) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof all, &all) != 0)
    return all;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  return some;
}

// How long a run may take before it counts as hung; sanitizers and
// emulation multiply a run's time by up to DEVKIT_TIME_SCALE (set by the
// build).
constexpr std::chrono::seconds kHangBound{120 * DEVKIT_TIME_SCALE};

inline std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

inline Result Run(const std::string &stream,
                  const std::vector<std::string> &args, Options opt = {}) {
  char tmpl[] = "/tmp/tessel-run-XXXXXX";
  const char *dir_name = mkdtemp(tmpl);
  if (dir_name == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const fs::path dir = dir_name;
  const fs::path in_path = dir / "stream";
  const fs::path out_path = dir / "image";
  const fs::path err_path = dir / "stderr";
  {
    std::ofstream(in_path, std::ios::binary) << stream;
    std::ofstream(out_path, std::ios::binary);
  }

  int feed[2] = {-1, -1};
  if (opt.pipe_input && pipe(feed) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }

  // Cross built: tessel runs under the emulator, whose own address space
  // needs no limit of ours (the guest's 32 bits are the limit there).
  const std::string emulator = TESSEL_EMULATOR;
  if (!emulator.empty())
    opt.address_space = 0;
  std::vector<std::string> argv_store;
  if (!emulator.empty())
    argv_store.push_back(emulator);
  argv_store.push_back(TESSEL_BINARY);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string asan_options;
  if (const char *old = std::getenv("ASAN_OPTIONS"))
    asan_options = std::string(old) + ":";
  asan_options += "max_allocation_size_mb=" +
                  std::to_string(opt.address_space >> 20);

  const cpu_set_t cpus = FirstCpus(opt.cpus);

  pid_t pid = fork();
  if (pid == 0) {
    int in = opt.pipe_input ? feed[0] : open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_RDWR);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0)
      _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (opt.pipe_input) {
      close(feed[0]);
      close(feed[1]);
    }
    if (opt.cpus > 0 && sched_setaffinity(0, sizeof cpus, &cpus) != 0)
      _exit(124);
    if (opt.address_space != 0) {
      if (TESSEL_UNDER_ASAN) {
        setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
      } else {
        struct rlimit limit = {opt.address_space, opt.address_space};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
          _exit(126);
      }
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (opt.pipe_input) {
    close(feed[0]);
    // tessel may stop reading early; a closed pipe is then no error here.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < stream.size()) {
      ssize_t n = write(feed[1], stream.data() + done, stream.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    close(feed[1]);
  }
  // A run that does not end is a hang: stopped and reported, rather than
  // left to block the test program. The bound is generous: every run here
  // ends within a second when it works.
  int wstatus = 0;
  Result r;
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  pid_t done;
  while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "tessel did not finish: killed after "
                    << kHangBound.count() << " s";
      fs::remove_all(dir);
      return r;
    }
    usleep(2000);
  }
  if (done != pid) {
    ADD_FAILURE() << "waitpid failed";
    return r;
  }
  r.exited = WIFEXITED(wstatus);
  r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.err = ReadFile(err_path);
  r.image = ReadFile(out_path);
  fs::remove_all(dir);
  return r;
}

// zlib data of raw, at the best compression.
inline std::string Compress(const std::string &raw) {
  uLongf len = compressBound(raw.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef *>(out.data()), &len,
                reinterpret_cast<const Bytef *>(raw.data()), raw.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    ADD_FAILURE() << "compress2 failed";
  out.resize(len);
  return out;
}

// One block record: its line, the data and the separator byte.
inline std::string Block(unsigned number, const std::string &data) {
  char line[64];
  std::snprintf(line, sizeof line, "zblock: %x %zx\n", number, data.size());
  return line + data + "\n";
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
