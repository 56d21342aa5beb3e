#include "tessel_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tesseltest {

namespace {

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the reader is gone: the rest is not wanted
    p += w;
    n -= size_t(w);
  }
}

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(buf, size_t(r));
  }
  return s;
}

// The command that starts a built program: the emulator first when cross-built.
std::vector<std::string> command(const char* program = TESSEL_BINARY) {
  std::vector<std::string> cmd;
  std::string emulator = TESSEL_EMULATOR;
  size_t start = 0;
  while (!emulator.empty() && start <= emulator.size()) {
    size_t end = emulator.find(';', start);
    if (end == std::string::npos) end = emulator.size();
    if (end > start) cmd.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  cmd.push_back(program);
  return cmd;
}

}  // namespace

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string blockContents(uint32_t number, size_t size) {
  std::string s(size, '\0');
  uint32_t x = number * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) x = x * 1103515245u + 12345u;
    s[i] = char('A' + (x >> 16) % 26);
  }
  return s;
}

std::string zlibOf(const std::string& plain, int level) {
  uLongf n = compressBound(uLong(plain.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(plain.data()), uLong(plain.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(n);
  return out;
}

std::string headerLine(uint32_t blockSize, uint32_t count) {
  return "zblocks: " + hex(blockSize) + " " + hex(count) + "\n";
}

std::string record(uint32_t number, const std::string& data) {
  return "zblock: " + hex(number) + " " + hex(data.size()) + "\n" + data + "\n";
}

std::string blockRecord(uint32_t number, uint32_t blockSize) {
  return record(number, zlibOf(blockContents(number, blockSize)));
}

int inflateLikeTessel(const std::string& data, size_t size, std::string& out) {
  out.assign(size, '\0');
  uLongf n = uLongf(size);
  int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                          reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()));
  out.resize(n);
  return status;
}

void fillerBytes(uint64_t from, char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = char("filler, not zlib data\n"[(from + i) % 22]);
}

Scratch::Scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tessel-test-XXXXXX";
  if (!::mkdtemp(templ.data())) die("mkdtemp");
  dir_ = templ;
}

Scratch::~Scratch() {
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  std::string s = drain(fd);
  ::close(fd);
  return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  writeAll(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// The null-terminated argument vector of cmd, for execv; cmd must outlive it.
static std::vector<char*> argvOf(std::vector<std::string>& cmd) {
  std::vector<char*> argv;
  for (auto& c : cmd) argv.push_back(c.data());
  argv.push_back(nullptr);
  return argv;
}

PackResult runPack(const std::vector<std::string>& args, const std::string& input) {
  PackResult result;
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) die("pipe");
  std::vector<std::string> cmd = command(TESSEL_PACK_BINARY);
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(cmd);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread feeder([&] {
    writeAll(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  std::thread errReader([&] { result.err = drain(err[0]); });
  result.out = drain(out[0]);
  feeder.join();
  errReader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string readAt(const std::string& path, uint64_t offset, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  std::string s(n, '\0');
  ssize_t r = ::pread(fd, s.data(), n, off_t(offset));
  ::close(fd);
  s.resize(r < 0 ? 0 : size_t(r));
  return s;
}

unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(CPU_COUNT(&set));
}

Result runTessel(const Scratch& dir, const std::string& stream, const Options& options) {
  Result result;
  // A pipe whose reader has gone must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  int inFd = -1, inWrite = -1;
  if (options.in == Source::kFile) {
    std::string path = dir.path("stream");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open stream");
    writeAll(fd, stream.data(), stream.size());
    ::close(fd);
    inFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
    inFd = p[0];
    inWrite = p[1];
  }

  int outFd = -1, outRead = -1;
  switch (options.out) {
    case Sink::kFile:
    case Sink::kAppend: {
      result.imagePath = dir.path("image");
      int fd = ::open(result.imagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) die("open image");
      writeAll(fd, options.prefill.data(), options.prefill.size());
      ::close(fd);
      int flags = O_WRONLY | O_CLOEXEC | (options.out == Sink::kAppend ? O_APPEND : 0);
      outFd = ::open(result.imagePath.c_str(), flags);
      break;
    }
    case Sink::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
      outRead = p[0];
      outFd = p[1];
      break;
    }
    case Sink::kFull:
      outFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
  }
  if (inFd < 0 || outFd < 0) die("open standard streams");

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) die("pipe");

  std::vector<std::string> cmd = command();
  cmd.insert(cmd.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = argvOf(cmd);

  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errPipe[1], 2);
    if (options.cores > 0) {
      cpu_set_t mine, set;
      CPU_ZERO(&set);
      if (sched_getaffinity(0, sizeof mine, &mine) == 0) {
        unsigned taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < options.cores; ++c)
          if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &set);
            ++taken;
          }
        sched_setaffinity(0, sizeof set, &set);
      }
    }
    if (options.addressLimit > 0) {
      struct rlimit lim = {rlim_t(options.addressLimit), rlim_t(options.addressLimit)};
      setrlimit(RLIMIT_AS, &lim);
    }
    if (options.fileLimit > 0) {
      // Writes past the limit then fail with EFBIG instead of killing tessel.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {rlim_t(options.fileLimit), rlim_t(options.fileLimit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(inFd);
  // The output file stays open here, sharing tessel's file offset.
  int outShared = options.out == Sink::kFile ? outFd : -1;
  if (outShared < 0) ::close(outFd);
  ::close(errPipe[1]);

  // Standard error as it comes, for a feeder that waits for some of it.
  std::mutex errMutex;
  std::condition_variable errGrew;
  std::string err;
  bool errClosed = false;

  // Sends stream[from, to), with the filler where it goes.
  auto send = [&](size_t from, size_t to) {
    if (options.fillerBytes > 0 && options.fillerAt >= from && options.fillerAt < to) {
      writeAll(inWrite, stream.data() + from, options.fillerAt - from);
      // A whole number of patterns, so that every piece is the same.
      std::string piece(22 * 47662, '\0');
      fillerBytes(0, piece.data(), piece.size());
      for (uint64_t done = 0; done < options.fillerBytes;) {
        size_t n = size_t(std::min<uint64_t>(piece.size(), options.fillerBytes - done));
        writeAll(inWrite, piece.data(), n);
        done += n;
      }
      from = options.fillerAt;
    }
    writeAll(inWrite, stream.data() + from, to - from);
  };
  std::thread feeder, outReader;
  if (inWrite >= 0) {
    feeder = std::thread([&] {
      size_t first = std::min(options.withheldFrom, stream.size());
      send(0, first);
      if (first < stream.size()) {
        // Withhold the rest until tessel has ended or standard error holds
        // what is waited for (or a minute has passed, which only a tessel
        // that waits for more input would need).
        auto ended = [pid] {
          siginfo_t info{};
          return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock lock(errMutex);
        while (std::chrono::steady_clock::now() < until) {
          if (!options.releaseOn.empty() && err.find(options.releaseOn) != std::string::npos) {
            result.errBeforeRest = true;
            break;
          }
          // Standard error closes a moment before the exit can be seen.
          if (ended()) break;
          errGrew.wait_for(lock, std::chrono::milliseconds(errClosed ? 1 : 5));
        }
        lock.unlock();
        result.exitedBeforeRest = ended();
        send(first, stream.size());
      }
      ::close(inWrite);
    });
  }
  if (outRead >= 0) outReader = std::thread([&] { result.piped = drain(outRead); });
  for (char buf[4096];;) {
    ssize_t r = ::read(errPipe[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    std::lock_guard lock(errMutex);
    if (r <= 0) {
      errClosed = true;
      errGrew.notify_all();
      break;
    }
    err.append(buf, size_t(r));
    errGrew.notify_all();
  }
  result.err = err;
  ::close(errPipe[0]);
  if (feeder.joinable()) feeder.join();
  if (outReader.joinable()) outReader.join();
  if (outRead >= 0) ::close(outRead);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (outShared >= 0) {
    result.outputOffset = int64_t(::lseek(outShared, 0, SEEK_CUR));
    ::close(outShared);
  }
  return result;
}

}  // namespace tesseltest
