// tessel-pack: cuts an image into a zblock stream, the input of tessel.
//
//   tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE] > STREAM
//
// Writes on standard output the header "zblocks: <block size> <block count>\n"
// and then one record per block, "zblock: <number> <length>\n", that many bytes
// of zlib data (what compress2 makes at LEVEL) and "\n", all numbers in
// lower-case hexadecimal. A final partial block is padded with zeros to the
// block size.
//
// The image is read once, front to back: a regular file or a block device by
// positioned reads, anything else (a pipe) as it comes into two buffers of
// whole windows, so that memory does not grow with the image. The records come
// in ascending order, or shuffled by SEED within each window of kWindowBytes
// of the image; the order depends only on the arguments and the image's
// length, never on how the image arrives. Blocks are compressed on every
// available core; the output is the same on any number of cores.
//
// The block count is exact whenever the image's length is known when the
// header is written: a regular file, a block device, or an input that ends
// within its first window. Otherwise the header holds kCountDigits zeros
// (count unknown), filled in with the count at the end when standard output
// is a file that can be written in place.

#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "system.h"

namespace {

constexpr uint64_t kDefaultBlockSize = 65536;
constexpr int kDefaultLevel = 6;
// tessel places blocks at block number x block size with both taken as
// signed 32-bit values, so a block size stays below 2 GiB and an image has
// at most blocks 0 to 0x7fffffff.
constexpr uint64_t kMaxBlockSize = 0x7fffffff;
constexpr uint64_t kMaxBlocks = uint64_t(1) << 31;
// Records are shuffled within windows of this many bytes of the image
// (whole blocks, at least one), and of at most kMaxWindowRecords records.
constexpr uint64_t kWindowBytes = uint64_t(16) << 20;
constexpr uint64_t kMaxWindowRecords = uint64_t(1) << 18;
// A job, what one worker compresses at a time: about kJobBytes of blocks,
// at least one, at most kMaxJobRecords.
constexpr uint64_t kJobBytes = uint64_t(256) << 10;
constexpr uint64_t kMaxJobRecords = 1024;
// The ring of jobs compressed ahead of the writer: about kRingBytes of
// blocks and at most kMaxRingRecords records, but one job more than there
// are workers.
constexpr uint64_t kRingBytes = uint64_t(16) << 20;
constexpr uint64_t kMaxRingRecords = uint64_t(1) << 16;
// At most this many bytes of blocks are compressed at the same time (but one
// block), so that very large blocks take fewer cores.
constexpr uint64_t kMaxParallelBytes = uint64_t(256) << 20;
// A streamed image's first chunk is read into a buffer that starts at this
// size and doubles as it fills.
constexpr uint64_t kFirstBytes = uint64_t(1) << 20;
// Width of a block count written before it is known (64 bits in hexadecimal,
// as "%016" PRIx64 writes it).
constexpr int kCountDigits = 16;
// The pipe size asked for a streamed image (the most an unprivileged process
// may set by default).
constexpr int kPipeBytes = 1 << 20;
// A positioned read that found the image shorter than it was.
constexpr int kShrank = -1;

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
    "  -s SEED        shuffle the records by SEED within each window of 16 MiB\n"
    "                 of the image (whole blocks, at least one; the same SEED\n"
    "                 gives the same order); ascending without it\n"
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

// The image: a regular file or a block device, read by positioned reads in
// any order; or anything else (a pipe, a character device, an empty-looking
// pseudo-file), read once as it comes.
class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
  }

  // Opens path (standard input when null or "-"); reports why it cannot.
  bool open(const char* path) {
    if (path && std::strcmp(path, "-") != 0) {
      name_ = path;
      fd_ = tessel::aboveStandard(::open(path, O_RDONLY | O_CLOEXEC));
      if (fd_ < 0) {
        complain("%s: %s", name_, std::strerror(errno));
        return false;
      }
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      complain("%s: %s", name_, std::strerror(errno));
      return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    file_ = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      positioned_ = true;
      size_ = uint64_t(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
      positioned_ = true;
      if (::ioctl(fd_, BLKGETSIZE64, &size_) != 0) {
        complain("%s: %s", name_, std::strerror(errno));
        return false;
      }
    } else if (S_ISFIFO(st.st_mode)) {
      // A larger pipe takes the stream in fewer, longer reads; where the
      // system refuses, the pipe stays as it is.
      ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    }
    return true;
  }

  const char* name() const { return name_; }
  bool positioned() const { return positioned_; }
  uint64_t size() const { return size_; }  // of a positioned image

  // Whether the image is the same file or device as the one open on fd.
  bool sameFileAs(int fd) const {
    struct stat st;
    return file_ && ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  // Reads block i of a positioned image into buffer (blockSize bytes, zeros
  // past the end); 0, the errno of the failure, or kShrank.
  int readBlock(uint64_t i, uint64_t blockSize, unsigned char* buffer) const {
    uint64_t start = i * blockSize;
    uint64_t n = std::min(blockSize, size_ - start);
    for (uint64_t done = 0; done < n;) {
      ssize_t r = ::pread(fd_, buffer + done, n - done, off_t(start + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) return kShrank;
      done += uint64_t(r);
    }
    std::memset(buffer + n, 0, blockSize - n);
    return 0;
  }

  // Reads at most n (> 0) bytes of a streamed image, what one read gives;
  // their number, 0 at the image's end, or -1 with error set to the read's
  // errno.
  ssize_t readSome(unsigned char* buffer, uint64_t n, int& error) {
    if (held_) {
      buffer[0] = heldByte_;
      held_ = false;
      return 1;
    }
    if (ended_) return 0;
    for (;;) {
      ssize_t r = ::read(fd_, buffer, std::min<uint64_t>(n, SSIZE_MAX));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error = errno;
      ended_ = r == 0;
      return r;
    }
  }

  // Whether a streamed image has no byte left, reading one ahead when it
  // must (readSome gives that byte first); error is the errno of a failed
  // read, else 0.
  bool atEnd(int& error) {
    error = 0;
    if (!ended_ && !held_) held_ = readSome(&heldByte_, 1, error) == 1;
    return ended_;
  }

 private:
  int fd_ = STDIN_FILENO;
  const char* name_ = "standard input";
  bool positioned_ = false;
  bool file_ = false;  // a regular file or a block device
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint64_t size_ = 0;
  bool ended_ = false;  // a streamed image's end has been read
  bool held_ = false;   // heldByte_ was read ahead by atEnd, not yet given
  unsigned char heldByte_ = 0;
};

// One core's deflate state, made once and reset for every block, so that the
// workers allocate nothing while they run.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  bool init(int level) { return ready_ = deflateInit(&z_, level) == Z_OK; }

  // Compresses size bytes of plain into packed (compressBound(size) bytes)
  // as one zlib stream, the bytes compress2 makes; Z_OK and the length, or
  // zlib's status.
  int compress(const unsigned char* plain, uint64_t size, unsigned char* packed, uLong capacity,
               uLong& length) {
    deflateReset(&z_);
    z_.next_in = const_cast<Bytef*>(plain);
    z_.avail_in = uInt(size);
    z_.next_out = packed;
    z_.avail_out = uInt(capacity);
    int status = deflate(&z_, Z_FINISH);
    if (status != Z_STREAM_END) return status == Z_OK ? Z_BUF_ERROR : status;
    length = z_.total_out;
    return Z_OK;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// Standard output through a large stdio buffer; the first failure is kept
// with its errno.
class Output {
 public:
  Output() { std::setvbuf(stdout, buffer_, _IOFBF, sizeof buffer_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(const void* data, size_t n) {
    if (error_ != 0) return;
    errno = 0;
    if (std::fwrite(data, 1, n, stdout) != n) error_ = errno ? errno : EIO;
  }
  // Writes a line made of format and two numbers; its length.
  int print(const char* format, uint64_t a, uint64_t b) {
    char line[80];
    int n = std::snprintf(line, sizeof line, format, a, b);
    write(line, size_t(n));
    return n;
  }
  // Sends everything buffered; 0 or the errno of the first failure.
  int flush() {
    if (error_ != 0) return error_;
    errno = 0;
    if (std::fflush(stdout) != 0) error_ = errno ? errno : EIO;
    return error_;
  }
  int error() const { return error_; }

 private:
  static char buffer_[size_t(1) << 20];
  int error_ = 0;
};

char Output::buffer_[size_t(1) << 20];

// Writes n bytes at offset of standard output, retrying partial writes; 0 or
// the errno of the failure (ENOSPC where nothing more goes in).
int writeAt(const char* p, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(STDOUT_FILENO, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return 0;
}

// Where a header's count can be written over at the end: the offset of
// standard output when it is a regular file or a block device that is not
// appending; -1 otherwise.
off_t rewritableOffset() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return -1;
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_APPEND)) return -1;
  return ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

struct Settings {
  uint64_t blockSize = kDefaultBlockSize;
  int level = kDefaultLevel;
  bool shuffle = false;
  uint64_t seed = 0;
};

// Cuts the image into records and writes the stream. This thread reads a
// streamed image, shuffles each window and writes the records in order;
// workers compress jobs of consecutive records into a ring of slots, each
// job as soon as its records' blocks are at hand and its slot is free (the
// pigz pattern). On one core this thread does it all.
//
// Records and blocks are counted alike: window w holds records and blocks
// w * window_ .. (w + 1) * window_ - 1, the records in the window's order. A
// chunk of whole windows is what one of two buffers holds of a streamed
// image; the order of two chunks is kept.
class Packer {
 public:
  Packer(Image& image, const Settings& settings)
      : image_(image),
        settings_(settings),
        blockSize_(settings.blockSize),
        positioned_(image.positioned()),
        random_(settings.seed) {}
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Writes the whole stream; the exit status.
  int run() {
    plan();
    // A stream tessel could not place whole is not written at all.
    if (positioned_ && total_ > kMaxBlocks) return tooManyBlocks();
    // A streamed image's first chunk is read before the header, so that an
    // image that ends within its first window gets its exact count, and
    // before the rest of the buffers, so that a short image takes only what
    // it needs.
    if (!positioned_) {
      order_.reset(new (std::nothrow) uint64_t[2 * chunk_]);
      if (!order_) return allocationFailure();
      while (total_ == kUnknown && filled_ < chunk_ * blockSize_ && !outOfMemory_) advance();
      if (total_ == kUnknown && filled_ <= window_ * blockSize_ && !outOfMemory_) {
        int error = 0;
        if (image_.atEnd(error)) finishStream(0);
        if (error != 0) finishStream(error);
      }
      if (outOfMemory_) return allocationFailure();
      if (readError_ != 0 && total_ == 0) return reportRead(readError_);
      if (total_ != kUnknown) fit(total_);
    }
    if (!allocate()) return allocationFailure();
    // Within the first window only, so that the header is the same on any
    // number of cores.
    bool countKnown = positioned_ || (total_ <= window_ && readError_ == 0);

    Output out;
    off_t rewriteAt = -1;  // where the count goes when it is known only at the end
    if (countKnown) {
      out.print("zblocks: %" PRIx64 " %" PRIx64 "\n", blockSize_, total_);
    } else {
      off_t at = rewritableOffset();
      int n = out.print("zblocks: %" PRIx64 " %016" PRIx64 "\n", blockSize_, 0);
      if (at >= 0) rewriteAt = at + n - 1 - kCountDigits;
    }

    startWorkers();
    bool ok = writeAll(out);
    stopWorkers();
    if (!ok) return kExitFailure;
    if (readError_ != 0) return reportAfter(out, readError_);
    if (out.flush() != 0) return writeFailure(out.error());
    if (rewriteAt >= 0) {
      char digits[kCountDigits + 1];
      std::snprintf(digits, sizeof digits, "%016" PRIx64, total_);
      if (int error = writeAt(digits, kCountDigits, rewriteAt)) return writeFailure(error);
    }
    return 0;
  }

 private:
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // What one job left in its slot for the writer.
  struct Job {
    bool done = false;
    uint64_t records = 0;             // in the job
    uint64_t failedAt = 0;            // the first record that failed, or `records`
    int status = Z_OK;                // zlib's status for that record
    int readError = 0;                // or its read failure: an errno value or kShrank
    uLong* lengths = nullptr;         // of each record's zlib data
    unsigned char* packed = nullptr;  // bound_ bytes per record
  };

  // Sizes of the window, jobs, ring and chunks for this block size and the
  // cores at hand (none of them changes the output).
  void plan() {
    window_ = std::clamp<uint64_t>(kWindowBytes / blockSize_, 1, kMaxWindowRecords);
    perJob_ = std::clamp<uint64_t>(kJobBytes / blockSize_, 1, kMaxJobRecords);
    uint64_t parallel = std::max<uint64_t>(kMaxParallelBytes / blockSize_, 1);
    workers_ = unsigned(std::min<uint64_t>(tessel::availableCores(), parallel));
    jobs_ = std::min(kRingBytes / (perJob_ * blockSize_), kMaxRingRecords / perJob_);
    jobs_ = std::max<uint64_t>(jobs_, uint64_t(workers_) + 1);
    chunk_ = window_ * ((workers_ + window_ - 1) / window_);
    if (positioned_) {
      total_ = image_.size() / blockSize_ + (image_.size() % blockSize_ != 0);
      fit(total_);
      chunk_ = std::min(chunk_, window_ * ((total_ + window_ - 1) / window_));
      chunk_ = std::max<uint64_t>(chunk_, 1);
    }
    bound_ = compressBound(uLong(blockSize_));
  }

  // Takes no more jobs, slots and workers than an image of `blocks` blocks
  // needs.
  void fit(uint64_t blocks) {
    blocks = std::max<uint64_t>(blocks, 1);
    perJob_ = std::min(perJob_, blocks);
    uint64_t jobs = (blocks + perJob_ - 1) / perJob_;
    jobs_ = std::min(jobs_, jobs);
    workers_ = unsigned(std::min<uint64_t>(workers_, jobs));
  }

  // Reserves the rest of the buffers (pages are touched only as they are
  // used): a positioned image's block per worker, the second chunk of a
  // streamed one that goes on beyond its first; false when the memory cannot
  // be had.
  bool allocate() {
    uint64_t plainBytes = positioned_          ? workers_ * blockSize_
                          : total_ == kUnknown ? chunk_ * blockSize_
                                               : 0;
    uint64_t slots = total_ == 0 ? 0 : jobs_ * perJob_;
    if (plainBytes > SIZE_MAX || slots > SIZE_MAX / bound_) return false;
    if (plainBytes > 0) {
      unsigned char* plain = new (std::nothrow) unsigned char[plainBytes];
      (positioned_ ? first_ : second_).reset(plain);
      if (!plain) return false;
    }
    if (positioned_) order_.reset(new (std::nothrow) uint64_t[2 * chunk_]);
    packed_.reset(new (std::nothrow) unsigned char[slots * bound_]);
    lengths_.reset(new (std::nothrow) uLong[slots]);
    ring_.reset(new (std::nothrow) Job[jobs_]);
    deflaters_.reset(new (std::nothrow) Deflater[workers_]);
    if (!packed_ || !lengths_ || !ring_ || !order_ || !deflaters_) return false;
    for (uint64_t j = 0; j < jobs_; ++j) {
      ring_[j].lengths = lengths_.get() + j * perJob_;
      ring_[j].packed = packed_.get() + j * perJob_ * bound_;
    }
    for (unsigned t = 0; t < workers_; ++t)
      if (!deflaters_[t].init(settings_.level)) return false;
    return true;
  }

  // The buffer of chunk c of a streamed image.
  unsigned char* chunkBuffer(uint64_t c) const { return (c % 2 ? second_ : first_).get(); }

  // Grows the first chunk's buffer to `bytes`, keeping what it holds (only
  // while the first chunk is read, before any worker runs); false, with
  // outOfMemory_ set, when the memory cannot be had.
  bool growFirst(uint64_t bytes) {
    unsigned char* grown = bytes <= SIZE_MAX ? new (std::nothrow) unsigned char[bytes] : nullptr;
    if (!grown) {
      outOfMemory_ = true;
      return false;
    }
    if (filled_ > 0) std::memcpy(grown, first_.get(), filled_);
    first_.reset(grown);
    capacity_ = bytes;
    return true;
  }

  // Whether the chunk of block b may have its buffer and its part of the
  // order: the chunk two before it is written. Called with the lock held.
  bool chunkFree(uint64_t b) const {
    uint64_t first = b / chunk_ * chunk_;
    return first < 2 * chunk_ || written_ + chunk_ >= first;
  }

  // Brings in more of the image (this thread only): the order of a
  // positioned image's next chunk, or what one read gives of a streamed one.
  void advance() {
    if (positioned_) {
      uint64_t first = available_;
      publish(first, std::min(first + chunk_, total_));
      return;
    }
    uint64_t chunkBytes = chunk_ * blockSize_;
    uint64_t at = filled_ % chunkBytes;
    bool firstChunk = filled_ < chunkBytes;
    if (firstChunk && filled_ == capacity_ &&
        !growFirst(std::min(chunkBytes, std::max(2 * capacity_, kFirstBytes))))
      return;
    unsigned char* buffer = chunkBuffer(filled_ / chunkBytes);
    int error = 0;
    ssize_t r = image_.readSome(buffer + at, (firstChunk ? capacity_ : chunkBytes) - at, error);
    if (r < 0) return finishStream(error);
    if (r == 0) return finishStream(0);
    filled_ += uint64_t(r);
    uint64_t windowBytes = window_ * blockSize_;
    uint64_t whole = filled_ / windowBytes * window_;
    if (whole > available_) publish(available_, whole);
  }

  // The end of a streamed image (error 0) or a read failure there: the last
  // partial block is padded with zeros and the rest is published; after a
  // failure only the windows read in full count.
  void finishStream(int error) {
    uint64_t total = available_;
    if (error == 0) {
      uint64_t chunkBytes = chunk_ * blockSize_;
      total = filled_ / blockSize_ + (filled_ % blockSize_ != 0);
      uint64_t end = total * blockSize_;
      if (end > filled_) {
        // The block's bytes are in one chunk; the first may not have room yet.
        if (end <= chunkBytes && end > capacity_ && !growFirst(end)) return;
        std::memset(chunkBuffer(filled_ / chunkBytes) + filled_ % chunkBytes, 0, end - filled_);
      }
    }
    readError_ = error;
    if (total > available_) publish(available_, total);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      total_ = total;
    }
    work_.notify_all();
  }

  // Orders the windows of blocks first .. last - 1 (whole windows but for
  // the image's last) and hands them to the workers.
  void publish(uint64_t first, uint64_t last) {
    for (uint64_t w = first; w < last; w += window_) {
      uint64_t size = std::min(window_, last - w);
      uint64_t* order = order_.get() + w % (2 * chunk_);
      for (uint64_t i = 0; i < size; ++i) order[i] = w + i;
      // A Fisher-Yates shuffle driven by a 64-bit Mersenne Twister seeded
      // with SEED (the same on every platform), continued from window to
      // window.
      if (settings_.shuffle)
        for (uint64_t i = size; i > 1; --i) std::swap(order[i - 1], order[random_() % i]);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      available_ = last;
    }
    work_.notify_all();
  }

  // The job that begins at record first, when it may be compressed now:
  // its blocks at hand, its slot free. Called with the lock held.
  bool claimable(uint64_t first) const {
    if (first >= total_) return false;
    uint64_t last = std::min(first + perJob_, total_);
    return last <= available_ && first < written_ + jobs_ * perJob_;
  }

  // Claims the next job (called with the lock held, when it is claimable):
  // its first record.
  uint64_t claim() {
    uint64_t first = next_;
    next_ += perJob_;
    ring_[first / perJob_ % jobs_].records = std::min(perJob_, total_ - first);
    return first;
  }

  // Compresses the records of the claimed job that begins at record first
  // into its slot (any thread, without the lock).
  void compressJob(uint64_t first, unsigned worker) {
    Job& job = ring_[first / perJob_ % jobs_];
    job.failedAt = job.records;
    job.status = Z_OK;
    job.readError = 0;
    for (uint64_t i = 0; i < job.records; ++i) {
      uint64_t block = order_[(first + i) % (2 * chunk_)];
      const unsigned char* plain;
      if (positioned_) {
        unsigned char* own = first_.get() + uint64_t(worker) * blockSize_;
        job.readError = image_.readBlock(block, blockSize_, own);
        if (job.readError != 0) {
          job.failedAt = i;
          return;
        }
        plain = own;
      } else {
        uint64_t chunkBytes = chunk_ * blockSize_;
        plain = chunkBuffer(block * blockSize_ / chunkBytes) + block * blockSize_ % chunkBytes;
      }
      job.status = deflaters_[worker].compress(plain, blockSize_, job.packed + i * bound_, bound_,
                                               job.lengths[i]);
      if (job.status != Z_OK) {
        job.failedAt = i;
        return;
      }
    }
  }

  void workerLoop(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || next_ >= total_ || claimable(next_); });
      if (stop_ || next_ >= total_) return;
      uint64_t first = claim();
      lock.unlock();
      compressJob(first, worker);
      lock.lock();
      ring_[first / perJob_ % jobs_].done = true;
      if (first == written_) {
        lock.unlock();
        main_.notify_one();
        lock.lock();
      }
    }
  }

  // Writes every record in order while bringing in the image; false after
  // a reported failure.
  bool writeAll(Output& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (written_ >= total_) return true;
      Job& job = ring_[written_ / perJob_ % jobs_];
      if (job.done) {
        lock.unlock();
        bool ok = writeJob(out, job, written_);
        lock.lock();
        if (!ok) return false;
        job.done = false;
        written_ += job.records;
        lock.unlock();
        work_.notify_one();  // a slot is free
        lock.lock();
        continue;
      }
      bool more = positioned_ ? available_ < total_ : total_ == kUnknown;
      if (more && chunkFree(positioned_ ? available_ : filled_ / blockSize_)) {
        lock.unlock();
        advance();
        lock.lock();
        continue;
      }
      if (pool_.empty() && claimable(next_)) {
        // No worker: this thread compresses.
        uint64_t first = claim();
        lock.unlock();
        compressJob(first, 0);
        lock.lock();
        ring_[first / perJob_ % jobs_].done = true;
        continue;
      }
      main_.wait(lock);
    }
  }

  // Writes the records of a job that begins at record first; reports the
  // failure of one, or of the output, and gives false.
  bool writeJob(Output& out, const Job& job, uint64_t first) {
    for (uint64_t i = 0; i < job.records; ++i) {
      if (i == job.failedAt) {
        if (job.readError != 0) {
          reportAfter(out, job.readError);
        } else {
          if (out.flush() != 0) writeFailure(out.error());
          complain("compression failed (zlib status %d)", job.status);
        }
        return false;
      }
      out.print("zblock: %" PRIx64 " %" PRIx64 "\n", order_[(first + i) % (2 * chunk_)],
                job.lengths[i]);
      out.write(job.packed + i * bound_, job.lengths[i]);
      out.write("\n", 1);
    }
    if (out.error() != 0) {
      writeFailure(out.error());
      return false;
    }
    return true;
  }

  void startWorkers() {
    if (workers_ < 2) return;  // one core: this thread does it all
    try {
      for (unsigned t = 0; t < workers_; ++t) pool_.emplace_back(&Packer::workerLoop, this, t);
    } catch (const std::exception&) {
      // The workers there are do the work (none: this thread); the output
      // is the same.
    }
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : pool_) t.join();
  }

  // Sends the records before a read failure, then reports it (after the
  // output's own failure, if any); the exit status.
  int reportAfter(Output& out, int error) {
    if (out.flush() != 0) writeFailure(out.error());
    return reportRead(error);
  }

  int reportRead(int error) {
    complain("%s: %s", image_.name(),
             error == kShrank ? "file shrank while being read" : std::strerror(error));
    return kExitFailure;
  }

  // The image has more blocks than tessel can place; the message names the
  // smallest block size that would do.
  int tooManyBlocks() {
    uint64_t size = image_.size();
    uint64_t least = size / kMaxBlocks + (size % kMaxBlocks != 0);
    char hint[96];
    if (least <= kMaxBlockSize)
      std::snprintf(hint, sizeof hint, "a block size of %" PRIu64 " or more would do", least);
    else
      std::snprintf(hint, sizeof hint, "no block size would do");
    complain("%s: %" PRIu64 " blocks of %" PRIu64 " bytes, more than the %" PRIu64
             " tessel can place; %s",
             image_.name(), total_, blockSize_, kMaxBlocks, hint);
    return kExitFailure;
  }

  int allocationFailure() {
    complain("cannot allocate the buffers for blocks of %" PRIu64 " bytes", blockSize_);
    return kExitFailure;
  }

  int writeFailure(int error) {
    complain("writing standard output: %s", std::strerror(error));
    return kExitFailure;
  }

  Image& image_;
  const Settings& settings_;
  const uint64_t blockSize_;
  const bool positioned_;
  std::mt19937_64 random_;  // the shuffle's, this thread's only
  unsigned workers_ = 1;    // compressing threads, at most one per core
  uint64_t window_ = 1;     // records per shuffle window
  uint64_t perJob_ = 1;     // records per job
  uint64_t jobs_ = 1;       // slots in the ring
  uint64_t chunk_ = 1;      // blocks per chunk: whole windows, at least one per worker
  uLong bound_ = 0;         // room for one block's zlib data
  uint64_t filled_ = 0;     // bytes of a streamed image read (this thread's only)
  int readError_ = 0;       // the failure that ended a streamed image, reported last

  // A streamed image's chunks 0, 2, 4 ... and 1, 3, 5 ...; a positioned
  // image's block per worker in first_.
  std::unique_ptr<unsigned char[]> first_;
  std::unique_ptr<unsigned char[]> second_;
  uint64_t capacity_ = 0;                    // bytes in first_ while the first chunk is read
  bool outOfMemory_ = false;                 // the first chunk's buffer could not grow
  std::unique_ptr<unsigned char[]> packed_;  // the ring's zlib data
  std::unique_ptr<uLong[]> lengths_;         // the ring's record lengths
  std::unique_ptr<Job[]> ring_;
  std::unique_ptr<uint64_t[]> order_;      // block numbers of two chunks' records, in order
  std::unique_ptr<Deflater[]> deflaters_;  // one per worker
  std::vector<std::thread> pool_;

  // Under mutex_ (written by this thread; workers read them):
  std::mutex mutex_;
  std::condition_variable work_;  // a job may be claimable, or stop_
  std::condition_variable main_;  // the next job to write is done
  uint64_t total_ = kUnknown;     // records in the stream, once known
  uint64_t available_ = 0;        // records whose windows are ordered and at hand
  uint64_t written_ = 0;          // records written
  uint64_t next_ = 0;             // the first record of the next job to claim
  bool stop_ = false;
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Prints the usage on standard output; the exit status.
int help() {
  errno = 0;
  if (std::fputs(kUsage, stdout) < 0 || std::fflush(stdout) != 0) {
    complain("writing standard output: %s", std::strerror(errno ? errno : EIO));
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit fails with EFBIG and is reported.
  tessel::SignalsIgnored quiet{SIGXFSZ};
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
  Image image;
  if (!image.open(optind < argc ? argv[optind] : nullptr)) return kExitFailure;
  if (image.sameFileAs(STDOUT_FILENO)) {
    complain("%s: input file is output file", image.name());
    return kExitFailure;
  }
  return Packer(image, settings).run();
}
