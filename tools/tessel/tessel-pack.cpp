// tessel-pack: cuts an image into a zblock stream, the input of tessel.
//
//   tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE]
//
// Writes on standard output the header "zblocks: <block size> <block count>\n"
// and then one record per block, "zblock: <number> <length>\n", that many bytes
// of zlib data (compress2 at LEVEL) and "\n", all numbers in lower-case
// hexadecimal. A final partial block is padded with zeros to the block size.
// The records come in ascending order, or shuffled deterministically by SEED.
// Blocks are compressed on every available core; the output is the same.

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kDefaultBlockSize = 65536;
constexpr int kDefaultLevel = 6;
// tessel places blocks at block number x block size with both taken as
// signed 32-bit values, so a block size stays below 2 GiB.
constexpr uint64_t kMaxBlockSize = 0x7fffffff;
// Blocks compressed per batch: enough to keep every core busy.
constexpr uint64_t kBatchBytes = uint64_t(32) << 20;
constexpr uint64_t kMaxBatchBytes = uint64_t(256) << 20;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE]\n"
    "Cuts IMAGE (standard input when absent or \"-\") into blocks and writes\n"
    "them as a zblock stream on standard output, for tessel to rebuild.\n"
    "Standard output must not be a terminal.\n"
    "  -b BLOCK_SIZE  block size in bytes, decimal or 0x hexadecimal, with an\n"
    "                 optional K, M or G suffix (1K = 1024; default 64K, at\n"
    "                 most 0x7fffffff)\n"
    "  -l LEVEL       zlib compression level 0 to 9 (default 6)\n"
    "  -s SEED        write the records in an order shuffled by SEED (the same\n"
    "                 SEED gives the same order); ascending without it\n"
    "  -h, --help     print this text\n"
    "A final partial block is padded with zeros to the block size.\n";

// Prints "tessel-pack: <message>\n", and the hint when there is one, on
// standard error in one write.
void report(const char* hint, const char* format, va_list args) {
  char message[4096];
  std::vsnprintf(message, sizeof message, format, args);
  std::fprintf(stderr, "tessel-pack: %s\n%s", message, hint);
}

__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("", format, args);
  va_end(args);
}

// Reports a usage error and where to find the usage; gives the exit status
// of one.
__attribute__((format(printf, 1, 2))) int usageError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("Try 'tessel-pack --help' for more information.\n", format, args);
  va_end(args);
  return kExitUsage;
}

// Parses a decimal or 0x-hexadecimal number with an optional binary K, M or G
// suffix.
bool parseSize(const char* text, uint64_t& value) {
  if (!*text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text)))
    return false;
  errno = 0;
  char* end;
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long v = std::strtoull(text, &end, hex ? 16 : 10);
  if (errno || end == text) return false;
  int shift = 0;
  switch (*end) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
  }
  if (shift) ++end;
  if (*end || v > UINT64_MAX >> shift) return false;
  value = uint64_t(v) << shift;
  return true;
}

// Moves a descriptor this program opened above the standard three, so that
// a closed standard stream never hands its number to it.
int aboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// Where the blocks come from: a regular file read with positioned reads, or
// the whole input held in memory (a pipe).
class Source {
 public:
  ~Source() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
  }

  bool open(const char* path) {
    if (path && std::strcmp(path, "-") != 0) {
      fd_ = aboveStandard(::open(path, O_RDONLY | O_CLOEXEC));
      if (fd_ < 0) {
        std::fprintf(stderr, "tessel-pack: %s: %s\n", path, std::strerror(errno));
        return false;
      }
      name_ = path;
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
      file_ = true;
    }
    if (file_ && S_ISREG(st.st_mode)) {
      size_ = uint64_t(st.st_size);
      return true;
    }
    // Not a regular file: read it whole.
    memory_ = true;
    std::vector<unsigned char> chunk(1 << 20);
    for (;;) {
      ssize_t r = ::read(fd_, chunk.data(), chunk.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        std::fprintf(stderr, "tessel-pack: %s: %s\n", name_, std::strerror(errno));
        return false;
      }
      if (r == 0) break;
      data_.insert(data_.end(), chunk.data(), chunk.data() + r);
    }
    size_ = data_.size();
    return true;
  }

  uint64_t size() const { return size_; }
  const char* name() const { return name_; }

  // Whether the image is the same file or device as the one open on fd.
  bool sameFileAs(int fd) const {
    struct stat st;
    return file_ && ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  // Fills buffer with block i (size bytes), zeros past the end of the image.
  bool read(uint64_t i, uint64_t size, unsigned char* buffer) const {
    uint64_t start = i * size;
    uint64_t n = std::min(size, size_ - start);
    if (memory_) {
      std::memcpy(buffer, data_.data() + start, n);
    } else {
      uint64_t done = 0;
      while (done < n) {
        ssize_t r = ::pread(fd_, buffer + done, n - done, off_t(start + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          std::fprintf(stderr, "tessel-pack: %s: %s\n", name_,
                       r < 0 ? std::strerror(errno) : "file shrank while being read");
          return false;
        }
        done += uint64_t(r);
      }
    }
    std::memset(buffer + n, 0, size - n);
    return true;
  }

 private:
  int fd_ = STDIN_FILENO;
  const char* name_ = "standard input";
  bool memory_ = false;
  std::vector<unsigned char> data_;
  uint64_t size_ = 0;
  bool file_ = false;  // a regular file or a block device
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

unsigned availableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

// The record order: ascending, or a Fisher-Yates shuffle driven by a 64-bit
// Mersenne Twister seeded with SEED (the same on every platform).
std::vector<uint64_t> recordOrder(uint64_t count, bool shuffle, uint64_t seed) {
  std::vector<uint64_t> order(count);
  for (uint64_t i = 0; i < count; ++i) order[i] = i;
  if (shuffle) {
    std::mt19937_64 random(seed);
    for (uint64_t i = count; i > 1; --i) std::swap(order[i - 1], order[random() % i]);
  }
  return order;
}

int pack(const Source& source, uint64_t blockSize, int level, bool shuffle, uint64_t seed) {
  uint64_t count = (source.size() + blockSize - 1) / blockSize;
  std::vector<uint64_t> order = recordOrder(count, shuffle, seed);
  std::vector<char> outBuffer(1 << 20);
  std::setvbuf(stdout, outBuffer.data(), _IOFBF, outBuffer.size());
  std::printf("zblocks: %" PRIx64 " %" PRIx64 "\n", blockSize, count);

  unsigned threads = availableCores();
  // About kBatchBytes of blocks per batch, at least one per core while the
  // batch stays within kMaxBatchBytes.
  uint64_t batch = std::max<uint64_t>(kBatchBytes / blockSize,
                                      std::min<uint64_t>(threads, kMaxBatchBytes / blockSize));
  batch = std::max<uint64_t>(batch, 1);
  batch = std::min(batch, std::max<uint64_t>(count, 1));
  uLong bound = compressBound(uLong(blockSize));
  struct Slot {
    std::vector<unsigned char> plain, packed;
    uLongf length = 0;
    int status = Z_OK;
    bool readOk = true;
  };
  std::vector<Slot> slots(batch);
  for (uint64_t first = 0; first < count; first += batch) {
    uint64_t n = std::min(batch, count - first);
    std::atomic<uint64_t> next{0};
    auto work = [&] {
      for (uint64_t k; (k = next++) < n;) {
        Slot& s = slots[k];
        s.plain.resize(blockSize);
        s.packed.resize(bound);
        s.readOk = source.read(order[first + k], blockSize, s.plain.data());
        if (!s.readOk) continue;
        s.length = bound;
        s.status = compress2(s.packed.data(), &s.length, s.plain.data(), uLong(blockSize), level);
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<uint64_t>(threads, n); ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (uint64_t k = 0; k < n; ++k) {
      Slot& s = slots[k];
      if (!s.readOk) return 1;
      if (s.status != Z_OK) {
        std::fprintf(stderr, "tessel-pack: compression failed (zlib status %d)\n", s.status);
        return 1;
      }
      std::printf("zblock: %" PRIx64 " %lx\n", order[first + k],
                  static_cast<unsigned long>(s.length));
      std::fwrite(s.packed.data(), 1, s.length, stdout);
      std::putchar('\n');
    }
    if (std::ferror(stdout)) break;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tessel-pack: writing standard output: %s\n", std::strerror(errno));
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return 0;
}

struct Settings {
  uint64_t blockSize = kDefaultBlockSize;
  int level = kDefaultLevel;
  bool shuffle = false;
  uint64_t seed = 0;
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Prints the usage on standard output; the exit status.
int help() {
  std::fputs(kUsage, stdout);
  if (std::fflush(stdout) != 0) {
    complain("writing standard output: %s", std::strerror(errno));
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  opterr = 0;  // every message names the program alone, not its path
  int opt;
  while ((opt = getopt_long(argc, argv, ":b:l:s:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'b':
        if (!parseSize(optarg, settings.blockSize) || settings.blockSize == 0 ||
            settings.blockSize > kMaxBlockSize)
          return usageError("bad block size \"%s\" (1 to 0x7fffffff bytes)", optarg);
        break;
      case 'l': {
        char* end;
        long v = std::strtol(optarg, &end, 10);
        if (end == optarg || *end || v < 0 || v > 9)
          return usageError("bad level \"%s\" (0 to 9)", optarg);
        settings.level = int(v);
        break;
      }
      case 's':
        if (!parseSize(optarg, settings.seed))
          return usageError("bad seed \"%s\" (an unsigned number)", optarg);
        settings.shuffle = true;
        break;
      case 'h':
        return help();
      case ':':
        return usageError("option -%c needs a value", optopt);
      default: {
        const char* arg = argv[optind - 1];
        if (std::strncmp(arg, "--", 2) != 0) return usageError("unknown option -%c", optopt);
        if (optopt != 0) return usageError("option --%s takes no value", kLongOptions[0].name);
        return usageError("unknown option %.*s", int(std::strcspn(arg, "=")), arg);
      }
    }
  }
  if (argc - optind > 1)
    return usageError("unexpected argument \"%s\" after the image \"%s\"", argv[optind + 1],
                      argv[optind]);
  if (::isatty(STDOUT_FILENO)) {
    complain("standard output is a terminal; send the stream to a file or a pipe");
    return kExitFailure;
  }
  Source source;
  if (!source.open(optind < argc ? argv[optind] : nullptr)) return kExitFailure;
  if (source.sameFileAs(STDOUT_FILENO)) {
    complain("%s: input file is output file", source.name());
    return kExitFailure;
  }
  return pack(source, settings.blockSize, settings.level, settings.shuffle, settings.seed);
}
