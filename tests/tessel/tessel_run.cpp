// SPDX-License-Identifier: GPL-2.0-only
// The harness (see tessel_run.h): tessel and tessel-pack run as children
// on the standard streams a test asks for, and the zblock streams they read.
#include "tessel_run.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace tesseltest {

namespace {

// How long a run may take before it counts as hung: every run of the suite
// ends within seconds when it works, also on a busy machine; sanitizers and
// emulation multiply that by up to DEVKIT_TIME_SCALE (set by the build).
constexpr std::chrono::seconds kHangBound{120 * DEVKIT_TIME_SCALE};

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes all n bytes; false when the reader is gone (the rest is not wanted).
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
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

// In a child before exec: the signal dispositions and mask that a shell
// gives a command it starts (every signal at its default action, none
// blocked), whatever this process has set or inherited.
void shellSignals() {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a child before exec: a limit on open descriptors (0: as it is),
// counted from the standard three: whatever else the test inherited (from
// ctest, say) is closed first.
void limitDescriptors(uint64_t descriptorLimit) {
  if (descriptorLimit == 0) return;
  ::close_range(3, ~0u, 0);
  struct rlimit lim = {rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
  setrlimit(RLIMIT_NOFILE, &lim);
}

// In a child before exec: a file size limit (0: none).
void limitFileSize(uint64_t fileLimit) {
  if (fileLimit == 0) return;
  struct rlimit lim = {rlim_t(fileLimit), rlim_t(fileLimit)};
  setrlimit(RLIMIT_FSIZE, &lim);
}

// What a child is limited to: the first `cores` CPUs of this process (0:
// all of them) and an address-space limit (0: none). Made in the parent,
// applied in the child before exec without allocating. Under ASan, whose
// shadow memory no address-space limit leaves room for, the child's
// allocator is limited to the same size instead (ASan's
// max_allocation_size_mb, added to the ASAN_OPTIONS this process has).
class ChildLimits {
 public:
  ChildLimits(unsigned cores, uint64_t addressLimit) : cores_(cores), addressLimit_(addressLimit) {
    if (cores > 0) {
      cpu_set_t mine;
      CPU_ZERO(&set_);
      if (sched_getaffinity(0, sizeof mine, &mine) == 0) {
        unsigned taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c)
          if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &set_);
            ++taken;
          }
      } else {
        cores_ = 0;
      }
    }
    if (addressLimit > 0 && TESSEL_UNDER_ASAN) {
      const char* old = std::getenv("ASAN_OPTIONS");
      asanOptions_ = std::string("ASAN_OPTIONS=") + (old ? std::string(old) + ":" : "") +
                     "max_allocation_size_mb=" + std::to_string(addressLimit >> 20);
    }
  }

  // In the child, before exec.
  void apply() {
    if (cores_ > 0) sched_setaffinity(0, sizeof set_, &set_);
    if (addressLimit_ == 0) return;
    if (TESSEL_UNDER_ASAN) {
      ::putenv(asanOptions_.data());
      return;
    }
    struct rlimit lim = {rlim_t(addressLimit_), rlim_t(addressLimit_)};
    setrlimit(RLIMIT_AS, &lim);
  }

 private:
  unsigned cores_;
  uint64_t addressLimit_;
  cpu_set_t set_;
  std::string asanOptions_;
};

}  // namespace

void PrintTo(Source s, std::ostream* os) {
  switch (s) {
    case Source::kFile:
      *os << "FromFile";
      break;
    case Source::kPipe:
      *os << "FromPipe";
      break;
    case Source::kClosed:
      *os << "Closed";
      break;
    case Source::kTerminal:
      *os << "FromTerminal";
      break;
    case Source::kDirectory:
      *os << "FromDirectory";
      break;
    case Source::kWriteOnlyFile:
      *os << "FromWriteOnlyFile";
      break;
    case Source::kWriteOnlyPipe:
      *os << "FromWriteOnlyPipe";
      break;
    case Source::kSocket:
      *os << "FromSocket";
      break;
    case Source::kOutputFile:
      *os << "FromOutputFile";
      break;
  }
}

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string progressMarks(std::initializer_list<uint32_t> numbers) {
  std::string s;
  char b[16];
  for (uint32_t n : numbers) {
    std::snprintf(b, sizeof b, "\r%.4x", unsigned(n));
    s += b;
  }
  return s;
}

std::string coresName(unsigned cores) { return cores == 1 ? "OneCore" : "AllCores"; }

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

PackResult runPack(const std::vector<std::string>& args, const std::string& input,
                   const PackOptions& options) {
  PackResult result;
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], err[2];
  if (options.terminalInput) {
    // The harness types on the terminal's other side, in[1].
    in[1] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in[1] < 0 || ::grantpt(in[1]) != 0 || ::unlockpt(in[1]) != 0) die("posix_openpt");
    in[0] = ::open(::ptsname(in[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in[0] < 0) die("open the terminal");
  } else if (::pipe2(in, O_CLOEXEC)) {
    die("pipe");
  }
  if (::pipe2(err, O_CLOEXEC)) die("pipe");
  int outFd = -1, outRead = -1;
  switch (options.out) {
    case PackSink::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
      outRead = p[0];
      outFd = p[1];
      break;
    }
    case PackSink::kFile:
    case PackSink::kAppend:
      writeFile(options.outPath, options.prefill);
      outFd = ::open(options.outPath.c_str(),
                     O_WRONLY | O_CLOEXEC | (options.out == PackSink::kAppend ? O_APPEND : 0));
      if (outFd >= 0) ::lseek(outFd, 0, SEEK_END);
      break;
    case PackSink::kFull:
    case PackSink::kClosed:  // closed in the child
      outFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case PackSink::kTerminal:
      // The terminal's other side stays here, to see what reached it.
      outRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (outRead < 0 || ::grantpt(outRead) != 0 || ::unlockpt(outRead) != 0) die("posix_openpt");
      outFd = ::open(::ptsname(outRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
      break;
  }
  if (outFd < 0) die("open standard output");
  std::vector<std::string> cmd = command(TESSEL_PACK_BINARY);
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(cmd);
  ChildLimits limits(options.cores, options.addressLimit);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    shellSignals();
    ::dup2(in[0], 0);
    ::dup2(outFd, 1);
    ::dup2(err[1], 2);
    if (options.out == PackSink::kClosed) ::close(1);
    limits.apply();
    limitFileSize(options.fileLimit);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(outFd);
  ::close(err[1]);
  std::thread feeder([&] {
    if (options.feed) {
      std::string piece;
      while (options.feed(piece) && writeAll(in[1], piece.data(), piece.size())) {
      }
    } else {
      writeAll(in[1], input.data(), input.size());
    }
    // A terminal ends its input with ^D at the start of a line; it stays
    // open (its echo unread) until tessel-pack has ended.
    if (options.terminalInput)
      writeAll(in[1], "\x04", 1);
    else
      ::close(in[1]);
  });
  std::thread outReader;  // ends at the pipe's end, or when the terminal has no writer
  if (outRead >= 0) outReader = std::thread([&] { result.out = drain(outRead); });
  result.err = drain(err[0]);
  feeder.join();
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (options.terminalInput) ::close(in[1]);
  if (outReader.joinable()) outReader.join();
  if (outRead >= 0) ::close(outRead);
  if (options.out == PackSink::kFile || options.out == PackSink::kAppend)
    result.out = readFile(options.outPath);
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

namespace {

// Marks a file append-only (FS_APPEND_FL), or clears the mark; false where
// the file system or the privileges do not allow it.
bool markAppendOnly(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A TCP connection over the loopback: the end tessel reads and the end
// this process writes (and may reset).
void openConnection(int& reading, int& writing) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    die("listen on the loopback");
  reading = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (reading < 0 || ::connect(reading, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    die("connect");
  writing = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (writing < 0) die("accept");
  ::close(listener);
}

// Waits until the pipe read at fd has stopped filling for a while (its
// writer has met a full pipe, or is slow), or `ended` says the writer is gone.
void waitFull(int fd, const std::function<bool()>& ended) {
  int last = -1;
  for (int still = 0; still < 50 && !ended(); ++still) {
    int held = 0;
    if (::ioctl(fd, FIONREAD, &held) != 0) return;
    if (held != last || held == 0) still = 0;
    last = held;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A loop device over a file, detached when it goes out of scope; empty
// where this process may not make one (not root, no losetup, no devices).
struct LoopDevice {
  std::string path;
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    if (!path.empty() && std::system(("losetup -d '" + path + "'").c_str()) != 0)
      std::fprintf(stderr, "could not detach %s\n", path.c_str());
  }
  bool attach(const std::string& file, const std::string& list) {
    if (::geteuid() != 0) return false;
    std::string cmd = "losetup -f --show '" + file + "' > '" + list + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    path = readFile(list);
    path.resize(std::min(path.size(), path.find('\n')));
    return !path.empty();
  }
};

// A pseudo-terminal in raw mode (bytes pass unchanged): its two sides.
void openTerminal(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) die("posix_openpt");
  slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) die("open the terminal");
  struct termios t;
  if (::tcgetattr(slave, &t) != 0) die("tcgetattr");
  ::cfmakeraw(&t);
  if (::tcsetattr(slave, TCSANOW, &t) != 0) die("tcsetattr");
}

// One run of tessel as a child, step by step: prepare() opens the three
// standard streams as the options ask, start() forks and execs tessel on
// them, feed() sends its input and reads its standard error until that
// closes, collect() reaps it and reads what it left (exit status, offsets,
// the image). The steps share the state below; the feeder and the reader
// of standard output are threads of their own.
class TesselRun {
 public:
  TesselRun(const Scratch& dir, const std::string& stream, const Options& options, Result& result)
      : dir_(dir), stream_(stream), options_(options), result_(result) {}
  TesselRun(const TesselRun&) = delete;
  TesselRun& operator=(const TesselRun&) = delete;

  // False when the output asked for cannot be made here (result.unsupported).
  bool prepare();
  void start();
  void feed();
  void collect();

 private:
  void openInput();
  bool openOutput();
  void openErr();
  [[noreturn]] void runChild(ChildLimits& limits);
  bool ended() const;
  void send(size_t from, size_t to);
  void feedInput();
  void readErr();

  const Scratch& dir_;
  const std::string& stream_;
  const Options& options_;
  Result& result_;

  int terminal_ = -1, terminalSlave_ = -1;
  int inFd_ = -1, inWrite_ = -1, inUnused_ = -1;
  int outFd_ = -1, outRead_ = -1;
  LoopDevice device_;
  std::string outPath_;  // what standard output was opened from, where it is a file
  int errPipe_[2] = {-1, -1};
  std::vector<std::string> cmd_;
  std::vector<char*> argv_;
  pid_t pid_ = -1;
  int inShared_ = -1;   // a file as standard input, sharing tessel's offset
  int outShared_ = -1;  // the output file, sharing tessel's file offset

  // Standard error as it comes, for a feeder that waits for some of it.
  std::mutex errMutex_;
  std::condition_variable errGrew_;
  std::string err_;
  bool errClosed_ = false;

  // A run that does not end is a hang: killed after kHangBound, so that
  // the test fails on its results instead of blocking the suite.
  std::mutex reapMutex_;
  std::condition_variable reapDone_;
  bool reaped_ = false;
  std::thread watchdog_;
  std::thread feeder_, outReader_;
};

bool TesselRun::prepare() {
  if (options_.in == Source::kTerminal || options_.out == Sink::kTerminal)
    openTerminal(terminal_, terminalSlave_);

  openInput();
  if (!openOutput()) return false;
  if (outPath_.empty()) outPath_ = result_.imagePath;
  if (options_.in == Source::kOutputFile) inFd_ = ::open(outPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (inFd_ < 0 || outFd_ < 0) die("open standard streams");
  // The harness keeps no side of the terminal that tessel gets: its other
  // side then sees the end once tessel has ended.
  if (terminalSlave_ >= 0) ::close(terminalSlave_);

  openErr();
  cmd_ = command();
  cmd_.insert(cmd_.end(), options_.args.begin(), options_.args.end());
  argv_ = argvOf(cmd_);
  return true;
}

void TesselRun::openInput() {
  switch (options_.in) {
    case Source::kFile:
    case Source::kClosed:  // closed in the child
    case Source::kWriteOnlyFile: {
      std::string path = dir_.path("stream");
      writeFile(path, stream_);
      inFd_ = ::open(path.c_str(),
                     (options_.in == Source::kWriteOnlyFile ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      if (inFd_ >= 0 && options_.inputOffset > 0)
        ::lseek(inFd_, off_t(options_.inputOffset), SEEK_SET);
      break;
    }
    case Source::kPipe:
    case Source::kWriteOnlyPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
      if (options_.in == Source::kPipe) {
        inFd_ = p[0];
        inWrite_ = p[1];
      } else {
        inFd_ = p[1];
        inUnused_ = p[0];
      }
      break;
    }
    case Source::kSocket:
      openConnection(inFd_, inWrite_);
      break;
    case Source::kDirectory:
      inFd_ = ::open(dir_.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      break;
    case Source::kTerminal:
      inFd_ = ::dup(terminalSlave_);
      break;
    case Source::kOutputFile:  // opened with the output
      break;
  }
}

bool TesselRun::openOutput() {
  switch (options_.out) {
    case Sink::kFile:
    case Sink::kAppend:
    case Sink::kAppendOnly:
    case Sink::kReadOnly: {
      result_.imagePath = dir_.path("image");
      writeFile(result_.imagePath, options_.prefill);
      if (options_.out == Sink::kAppendOnly && !markAppendOnly(result_.imagePath, true)) {
        result_.unsupported = true;
        return false;
      }
      int flags = options_.out == Sink::kFile       ? O_WRONLY
                  : options_.out == Sink::kReadOnly ? O_RDONLY
                                                    : O_WRONLY | O_APPEND;
      outFd_ = ::open(result_.imagePath.c_str(), flags | O_CLOEXEC);
      break;
    }
    case Sink::kDevice:
      result_.imagePath = dir_.path("image");
      writeFile(result_.imagePath, options_.prefill);
      if (!device_.attach(result_.imagePath, dir_.path("loop"))) {
        result_.unsupported = true;
        return false;
      }
      outPath_ = device_.path;
      outFd_ = ::open(outPath_.c_str(), O_WRONLY | O_CLOEXEC);
      break;
    case Sink::kSealed:
      result_.imagePath = dir_.path("image");
      outFd_ = ::memfd_create("image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (outFd_ < 0) die("memfd_create");
      writeAll(outFd_, options_.prefill.data(), options_.prefill.size());
      if (::fcntl(outFd_, F_ADD_SEALS, F_SEAL_GROW) != 0) die("F_ADD_SEALS");
      break;
    case Sink::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
      outRead_ = p[0];
      outFd_ = p[1];
      break;
    }
    case Sink::kFull:
    case Sink::kClosed:  // closed in the child
      outFd_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Sink::kNull:
      outFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case Sink::kTerminal:
      outFd_ = ::dup(terminalSlave_);
      outRead_ = terminal_;
      break;
  }
  return true;
}

void TesselRun::openErr() {
  if (::pipe2(errPipe_, O_CLOEXEC) != 0) die("pipe");
  if (options_.err == ErrSink::kGone) {
    ::close(errPipe_[0]);
    errPipe_[0] = -1;
  }
  if (options_.err == ErrSink::kNonBlocking) {
    // The smallest pipe, open without blocking: tessel's description of it.
    ::fcntl(errPipe_[1], F_SETPIPE_SZ, 4096);
    if (::fcntl(errPipe_[1], F_SETFL, O_NONBLOCK) != 0) die("O_NONBLOCK");
  }
  if (options_.err == ErrSink::kStalled) ::fcntl(errPipe_[1], F_SETPIPE_SZ, 4096);
}

void TesselRun::start() {
  ChildLimits limits(options_.cores, options_.addressLimit);
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) runChild(limits);
  // A file as standard input stays open here, sharing tessel's offset.
  inShared_ = options_.in == Source::kFile ? inFd_ : -1;
  if (inShared_ < 0) ::close(inFd_);
  if (inUnused_ >= 0) ::close(inUnused_);
  // The output file stays open here, sharing tessel's file offset.
  outShared_ = result_.imagePath.empty() ? -1 : outFd_;
  if (outShared_ < 0) ::close(outFd_);
  ::close(errPipe_[1]);
  errClosed_ = errPipe_[0] < 0;
}

// In the child: the standard streams, signals and limits asked for, then
// tessel itself.
void TesselRun::runChild(ChildLimits& limits) {
  shellSignals();
  ::dup2(inFd_, 0);
  ::dup2(outFd_, 1);
  switch (options_.err) {
    case ErrSink::kPipe:
    case ErrSink::kGone:
    case ErrSink::kFirstByte:
    case ErrSink::kNonBlocking:
    case ErrSink::kStalled:
      ::dup2(errPipe_[1], 2);
      break;
    case ErrSink::kClosed:
      ::close(2);
      break;
    case ErrSink::kOutput:
      ::dup2(outFd_, 2);
      break;
    case ErrSink::kOutputAgain: {
      int fd = ::open(result_.imagePath.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 2);
      break;
    }
  }
  if (options_.in == Source::kClosed) ::close(0);
  if (options_.out == Sink::kClosed) ::close(1);
  for (int sig : options_.ignored) ::signal(sig, SIG_IGN);
  limits.apply();
  limitFileSize(options_.fileLimit);
  limitDescriptors(options_.descriptorLimit);
  ::execv(argv_[0], argv_.data());
  ::_exit(127);
}

bool TesselRun::ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

// Sends stream[from, to), with the filler where it goes.
void TesselRun::send(size_t from, size_t to) {
  if (options_.fillerBytes > 0 && options_.fillerAt >= from && options_.fillerAt < to) {
    writeAll(inWrite_, stream_.data() + from, options_.fillerAt - from);
    // A whole number of patterns, so that every piece is the same.
    std::string piece(22 * 47662, '\0');
    fillerBytes(0, piece.data(), piece.size());
    for (uint64_t done = 0; done < options_.fillerBytes;) {
      size_t n = size_t(std::min<uint64_t>(piece.size(), options_.fillerBytes - done));
      writeAll(inWrite_, piece.data(), n);
      done += n;
    }
    from = options_.fillerAt;
  }
  writeAll(inWrite_, stream_.data() + from, to - from);
}

// The feeder: the stream, with what the options hold back or put instead.
void TesselRun::feedInput() {
  size_t first = std::min(options_.withheldFrom, stream_.size());
  send(0, first);
  if (first < stream_.size()) {
    // Withhold the rest until tessel has ended or standard error holds
    // what is waited for (or half the hang bound has passed, which only
    // a tessel that waits for more input would need).
    auto until = std::chrono::steady_clock::now() + kHangBound / 2;
    std::unique_lock lock(errMutex_);
    while (std::chrono::steady_clock::now() < until) {
      if (!options_.releaseOn.empty() && err_.find(options_.releaseOn) != std::string::npos) {
        result_.errBeforeRest = true;
        break;
      }
      // Standard error closes a moment before the exit can be seen.
      if (ended()) break;
      errGrew_.wait_for(lock, std::chrono::milliseconds(errClosed_ ? 1 : 5));
    }
    if (options_.whileStalled && result_.errBeforeRest) {
      lock.unlock();
      options_.whileStalled(result_.imagePath);
      lock.lock();
    }
    if (options_.in == Source::kSocket) {
      // The connection reset instead of the rest: closed at once,
      // without lingering, it sends a reset.
      lock.unlock();
      struct linger now = {1, 0};
      ::setsockopt(inWrite_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else if (!options_.signals.empty() && result_.errBeforeRest) {
      // Signals instead of the rest; the input stalls until the end.
      if (options_.signalsWhileStopped) ::kill(pid_, SIGSTOP);
      for (int sig : options_.signals) ::kill(pid_, sig);
      if (options_.signalsWhileStopped) ::kill(pid_, SIGCONT);
      while (!ended()) errGrew_.wait_for(lock, std::chrono::milliseconds(errClosed_ ? 1 : 5));
      lock.unlock();
      result_.exitedBeforeRest = true;
    } else {
      lock.unlock();
      result_.exitedBeforeRest = ended();
      send(first, stream_.size());
    }
  }
  ::close(inWrite_);
}

void TesselRun::feed() {
  watchdog_ = std::thread([this] {
    std::unique_lock lock(reapMutex_);
    if (!reapDone_.wait_for(lock, kHangBound, [&] { return reaped_; })) ::kill(pid_, SIGKILL);
  });
  if (inWrite_ >= 0) feeder_ = std::thread([this] { feedInput(); });
  if (outRead_ >= 0) outReader_ = std::thread([this] { result_.piped = drain(outRead_); });
  if (options_.err == ErrSink::kNonBlocking || options_.err == ErrSink::kStalled)
    waitFull(errPipe_[0], [this] { return ended(); });
  if (options_.err == ErrSink::kStalled) {
    if (options_.whileStalled) options_.whileStalled(result_.imagePath);
    for (int sig : options_.signals) ::kill(pid_, sig);
  }
  readErr();
}

// Standard error until it closes (or, kFirstByte, its first byte).
void TesselRun::readErr() {
  // kFirstByte: one byte is read, then the reader is gone.
  const bool once = options_.err == ErrSink::kFirstByte;
  for (char buf[4096]; errPipe_[0] >= 0;) {
    ssize_t r = ::read(errPipe_[0], buf, once ? 1 : sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    std::lock_guard lock(errMutex_);
    if (r > 0) err_.append(buf, size_t(r));
    if (r <= 0 || once) {
      ::close(errPipe_[0]);
      errPipe_[0] = -1;
    }
    errClosed_ = errPipe_[0] < 0;
    errGrew_.notify_all();
  }
  result_.err = err_;
}

void TesselRun::collect() {
  if (feeder_.joinable()) feeder_.join();
  if (outReader_.joinable()) outReader_.join();
  if (outRead_ >= 0) ::close(outRead_);
  if (terminal_ >= 0 && terminal_ != outRead_) ::close(terminal_);

  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(reapMutex_);
    reaped_ = true;
  }
  reapDone_.notify_all();
  watchdog_.join();
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.killedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (inShared_ >= 0) {
    result_.inputOffset = int64_t(::lseek(inShared_, 0, SEEK_CUR));
    ::close(inShared_);
  }
  if (outShared_ >= 0) {
    result_.outputOffset = int64_t(::lseek(outShared_, 0, SEEK_CUR));
    int flags = ::fcntl(outShared_, F_GETFL);
    result_.appending = flags >= 0 && (flags & O_APPEND);
    if (options_.out == Sink::kSealed) {
      std::string image;
      char buf[65536];
      ssize_t r;
      for (off_t at = 0; (r = ::pread(outShared_, buf, sizeof buf, at)) > 0; at += r)
        image.append(buf, size_t(r));
      writeFile(result_.imagePath, image);
    }
    ::close(outShared_);
  }
  if (options_.out == Sink::kAppendOnly) markAppendOnly(result_.imagePath, false);
}

}  // namespace

Result runTessel(const Scratch& dir, const std::string& stream, const Options& options) {
  Result result;
  // A pipe whose reader has gone must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  TesselRun run(dir, stream, options, result);
  if (!run.prepare()) return result;
  run.start();
  run.feed();
  run.collect();
  return result;
}

}  // namespace tesseltest
