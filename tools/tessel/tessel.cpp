// tessel: rebuilds a raw image from a zblock stream.
//
// Standard input carries the stream, a text header line and block records:
//
//   zblocks: <block size> <block count>\n      sets the block size (hexadecimal)
//   zblock: <block number> <length>\n          one record: this line (hexadecimal),
//   <length bytes of zlib data>\n              then the data and one separator byte
//
// Every selected block is inflated with zlib's uncompress and written at byte
// offset block number x block size into the seekable file open on standard
// output, which is never truncated. The arguments are block numbers (strtol,
// base 0), sought one after another; -1 matches any block; with no argument
// every block is extracted. A progress mark "\r%.4x" per extracted block and
// every message go to standard error. Exit status: 0 at the normal end (also
// when blocks failed to inflate), 1 after a short read, a failed seek or write
// of the output, or a failed allocation.
//
// File descriptors 0, 1 and 2 are used directly, through the program's own
// buffering; the C stdio streams are not touched.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

static_assert(sizeof(off_t) == 8, "tessel needs 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// Line buffer of the stream reader: a line is taken in pieces of at most
// kLineBufferSize - 1 bytes, each handled as a line of its own.
constexpr size_t kLineBufferSize = 2048;
constexpr size_t kLinePiece = kLineBufferSize - 1;

// Selection value that matches any block number.
constexpr int32_t kAnyBlock = -1;

// The compressed buffer holds block size * 102 / 100 + 12 bytes, the most a
// block's zlib data is expected to take.
constexpr uint64_t kSlackNumerator = 102;
constexpr uint64_t kSlackDenominator = 100;
constexpr uint64_t kSlackBytes = 12;

// Input is read in chunks of this size.
constexpr size_t kInputChunk = size_t(1) << 21;

// Smallest step by which a compressed buffer grows for a record whose data
// is longer than the buffer of its header.
constexpr size_t kGrowStep = size_t(1) << 16;

const char kBlockKeyword[] = "zblock:";
const char kHeaderKeyword[] = "zblocks:";

// Writes all of [p, p + n) to fd, retrying partial writes; false on an error.
bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

// Standard error: the progress marks and the messages, each written with one
// system call as soon as it is formed (nothing is held back in a buffer).
class Log {
 public:
  // The progress mark of a block: a carriage return and at least four
  // lower-case hexadecimal digits.
  void mark(uint32_t number) { print("\r%.4x", unsigned(number)); }

  // A system error in the form of perror: "what: description\n".
  void error(const char* what, int err) { print("%s: %s\n", what, std::strerror(err)); }

  // Text already formed, in one system call.
  void write(const std::string& text) {
    if (!text.empty()) writeAll(STDERR_FILENO, text.data(), text.size());
  }

  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    writeAll(STDERR_FILENO, text, std::min(size_t(n), sizeof text - 1));
  }
};

// A heap buffer that knows its size; allocation failure is reported, not thrown.
struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;

  bool allocate(uint64_t n) {
    data.reset();
    size = 0;
    if (n > SIZE_MAX) return false;
    data.reset(new (std::nothrow) unsigned char[size_t(n)]);
    if (!data) return false;
    size = size_t(n);
    return true;
  }
  void release() {
    data.reset();
    size = 0;
  }
};

// The two buffers of one block: the block buffer (block size bytes) and the
// compressed buffer.
struct BufferSet {
  uint32_t blockSize = 0;
  Bytes block;
  Bytes compressed;

  static uint64_t compressedSize(uint32_t blockSize) {
    // 64-bit arithmetic: the product overflows 32 bits for block sizes
    // above 40 MiB.
    return uint64_t(blockSize) * kSlackNumerator / kSlackDenominator + kSlackBytes;
  }
  bool allocate(uint32_t size) {
    blockSize = size;
    return block.allocate(size) && compressed.allocate(compressedSize(size));
  }
  void release() {
    block.release();
    compressed.release();
  }
};

// ---- Line patterns ----

bool isBlank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts one number at p as scanf's %x does: leading white space, an
// optional sign, an optional 0x or 0X prefix (a lone "0x" reads as 0, as the C
// library's scanf takes it), hexadecimal digits. The field is 32-bit unsigned
// on every platform: a magnitude beyond 32 bits saturates at 0xffffffff and a
// minus sign negates modulo 2^32, as strtoul does with a 32-bit long. Returns
// false when no number converts; p moves past what was read.
bool scanHex(const unsigned char*& p, const unsigned char* end, uint32_t& value) {
  while (p < end && isBlank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  bool digits = false;
  if (p < end && *p == '0') {
    digits = true;
    ++p;
    if (p < end && (*p == 'x' || *p == 'X')) ++p;
  }
  uint64_t magnitude = 0;
  for (int d; p < end && (d = hexDigit(*p)) >= 0; ++p) {
    digits = true;
    if (magnitude <= UINT32_MAX) magnitude = magnitude * 16 + unsigned(d);
  }
  if (!digits) return false;
  if (magnitude > UINT32_MAX)
    value = UINT32_MAX;
  else
    value = negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
  return true;
}

// Matches "<keyword> %x %x" at the very first byte of [p, p + n): both numbers
// must convert; whatever follows the second one is ignored.
bool matchLine(const unsigned char* p, size_t n, const char* keyword, size_t keywordLength,
               uint32_t& first, uint32_t& second) {
  if (n < keywordLength || std::memcmp(p, keyword, keywordLength) != 0) return false;
  const unsigned char* q = p + keywordLength;
  const unsigned char* end = p + n;
  // Both numbers are taken into temporaries: a line whose second number does
  // not convert is no match and leaves the caller's values as they were.
  uint32_t a, b;
  if (!scanHex(q, end, a) || !scanHex(q, end, b)) return false;
  first = a;
  second = b;
  return true;
}

// A block line, "zblock: %x %lx": block number and compressed length.
bool matchBlockLine(const unsigned char* p, size_t n, uint32_t& number, uint32_t& length) {
  return matchLine(p, n, kBlockKeyword, sizeof kBlockKeyword - 1, number, length);
}

// A header line, "zblocks: %lx %lx": block size and a second field (unused).
bool matchHeaderLine(const unsigned char* p, size_t n, uint32_t& blockSize) {
  uint32_t unused;
  return matchLine(p, n, kHeaderKeyword, sizeof kHeaderKeyword - 1, blockSize, unused);
}

// ---- Selection ----

// Converts a block-number argument like strtol with base 0, held as a signed
// 32-bit value that saturates at both ends (the same with a 32-bit long).
int32_t argumentValue(const char* text) {
  long long v = std::strtoll(text, nullptr, 0);
  return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The block numbers asked for on the command line, sought one after another.
class Selection {
 public:
  Selection(int argc, char** argv) : next_(argv + 1), end_(argv + std::max(argc, 1)) {
    if (next_ < end_) sought_ = argumentValue(*next_++);
  }
  // Whether a record with this number is the one sought (32-bit patterns).
  bool matches(uint32_t number) const {
    return sought_ == kAnyBlock || uint32_t(sought_) == number;
  }
  // Moves on after a block was extracted. False when that was the last
  // argument's block and the run ends (a last -1 goes on to the end).
  bool advance() {
    if (next_ < end_) {
      sought_ = argumentValue(*next_++);
      return true;
    }
    return sought_ == kAnyBlock;
  }

 private:
  char** next_;                 // argument cursor: next argument not yet converted
  char** end_;                  // end of the arguments
  int32_t sought_ = kAnyBlock;  // the block number now sought, or kAnyBlock
};

// ---- Standard input ----

// The stream on standard input, read in large chunks through one buffer so
// that line reads, data reads and skips all follow one logical position.
class Input {
 public:
  Input() {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
      seekable_ = ::lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0;
    regular_ = seekable_;
  }

  bool allocate() { return buffer_.allocate(kInputChunk); }

  // Whether reads never wait (a regular file or a block device).
  bool regular() const { return regular_; }

  // Lets another thread end the reading: once *flag is set (and fd made
  // readable, which ends a read that blocks), every further read of the input
  // sees its end.
  void cancelWith(const std::atomic<bool>* flag, int fd) {
    cancelled_ = flag;
    cancelFd_ = fd;
  }

  // Takes the next line: the bytes up to and including the next newline, at
  // most kLinePiece of them. False at the end of input or on a read error.
  bool line(const unsigned char*& p, size_t& n) {
    for (;;) {
      size_t avail = end_ - pos_;
      const unsigned char* start = buffer_.data.get() + pos_;
      if (const void* nl = std::memchr(start, '\n', std::min(avail, kLinePiece))) {
        n = size_t(static_cast<const unsigned char*>(nl) - start) + 1;
        break;
      }
      if (avail >= kLinePiece) {
        n = kLinePiece;
        break;
      }
      if (!fill()) {
        if (avail == 0) return false;
        n = avail;  // the last line has no newline
        break;
      }
    }
    p = buffer_.data.get() + pos_;
    pos_ += n;
    return true;
  }

  // The next n bytes, consumed, straight from the input buffer when they fit
  // in half of it; nullptr (nothing consumed) when they do not fit or the input
  // ends first.
  const unsigned char* view(uint64_t n) {
    if (n > buffer_.size / 2) return nullptr;
    while (end_ - pos_ < n) {
      if (buffer_.size - pos_ < n) compact();
      if (!fill()) return nullptr;
    }
    const unsigned char* p = buffer_.data.get() + pos_;
    pos_ += size_t(n);
    return p;
  }

  enum class Read { kComplete, kShort, kNoMemory };

  // Reads the next n bytes into b. A b smaller than n grows only as the data
  // really arrives, so a false length costs no more memory than the input holds.
  Read read(Bytes& b, uint64_t n) {
    if (n > SIZE_MAX) return Read::kNoMemory;
    size_t got = 0;
    while (got < n) {
      if (got == b.size && !grow(b, got, size_t(n))) return Read::kNoMemory;
      size_t want = std::min(size_t(n) - got, b.size - got);
      if (end_ == pos_ && want >= buffer_.size / 2) {
        // A long stretch goes straight into b, without passing the buffer.
        ssize_t r = readSome(b.data.get() + got, want);
        if (r <= 0) return Read::kShort;
        got += size_t(r);
        continue;
      }
      if (end_ == pos_ && !fill()) return Read::kShort;
      size_t take = std::min(want, end_ - pos_);
      std::memcpy(b.data.get() + got, buffer_.data.get() + pos_, take);
      pos_ += take;
      got += take;
    }
    return Read::kComplete;
  }

  // Passes over the next n bytes: by a relative seek where the input can
  // seek, else (a pipe) by reading and discarding them, so that data bytes are
  // never taken for lines.
  void skip(uint64_t n) {
    size_t avail = end_ - pos_;
    if (n <= avail) {
      pos_ += size_t(n);
      return;
    }
    n -= avail;
    pos_ = end_ = 0;
    if (seekable_ && !eof_ && ::lseek(STDIN_FILENO, off_t(n), SEEK_CUR) >= 0) return;
    while (n > 0 && fill()) {
      size_t take = size_t(std::min<uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
  }

 private:
  void compact() {
    std::memmove(buffer_.data.get(), buffer_.data.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }

  // Appends what the next read brings to the buffer. False at the end of the
  // input, on a read error (taken as the end, and kept) or when cancelled.
  bool fill() {
    if (end_ == buffer_.size) compact();
    ssize_t r = readSome(buffer_.data.get() + end_, buffer_.size - end_);
    if (r <= 0) return false;
    end_ += size_t(r);
    return true;
  }

  // One read of at most n bytes from standard input; 0 at the end.
  ssize_t readSome(unsigned char* p, size_t n) {
    while (!eof_) {
      if (cancelled_ && cancelled_->load(std::memory_order_relaxed)) break;
      if (cancelFd_ >= 0 && !regular_ && !waitReadable()) break;
      ssize_t r = ::read(STDIN_FILENO, p, n);
      if (r > 0) return r;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) {
        if (cancelFd_ < 0) waitReadable();
        continue;
      }
      break;
    }
    eof_ = true;
    return 0;
  }

  // Waits until standard input has data (or its end); false when cancelled.
  bool waitReadable() {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, cancelFd_ >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return true;  // let the read itself report
      if (cancelFd_ >= 0 && fds[1].revents) return false;
      return true;
    }
  }

  // Makes b larger for a record of n bytes of which got have arrived.
  static bool grow(Bytes& b, size_t got, size_t n) {
    size_t size = std::max(b.size, kGrowStep);
    size = size > n / 2 ? n : size * 2;
    Bytes bigger;
    if (!bigger.allocate(size)) return false;
    if (got > 0) std::memcpy(bigger.data.get(), b.data.get(), got);
    b = std::move(bigger);
    return true;
  }

  Bytes buffer_;
  size_t pos_ = 0;                                // next unread byte in buffer_
  size_t end_ = 0;                                // end of the bytes read into buffer_
  bool seekable_ = false;                         // skips may seek
  bool regular_ = false;                          // reads never block
  bool eof_ = false;                              // the end was seen: no more reads
  const std::atomic<bool>* cancelled_ = nullptr;  // the run is being cut short
  int cancelFd_ = -1;                             // readable once it is
};

// ---- Standard output ----

// Whether n bytes at p are all zeros.
bool allZero(const unsigned char* p, uint64_t n) {
  return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, size_t(n - 1)) == 0;
}

// The image on standard output. Blocks are placed with positioned writes;
// on a regular file, a block of zeros that lies wholly at or beyond the
// file's current end is not written: the file is extended over it once, at
// the end of the run, so its empty space takes no disk.
class Image {
 public:
  enum class Fault { kNone, kSeek, kWrite };

  Image() {
    struct stat st;
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    // An output opened for appending takes every write at its end, so no
    // block may be left to an extension there.
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
        !(flags & O_APPEND)) {
      sparse_ = true;
      end_ = st.st_size;
      final_ = end_;
    }
  }

  int error() const { return error_; }

  // Writes n bytes at offset. kSeek when the output cannot be positioned
  // there (a pipe, a negative or too large offset), kWrite when fewer than n
  // bytes could be written; error() then holds the system's error.
  Fault place(int64_t offset, const unsigned char* p, uint64_t n, bool zero) {
    if (n == 0) {
      if (!seekTo(offset)) return Fault::kSeek;
      position_ = offset;
      return Fault::kNone;
    }
    if (sparse_ && zero && offset >= end_) {
      // Left to the extension at the end; checked now as the write would be.
      if (!seekTo(offset)) return Fault::kSeek;
      if (!seekTo(offset + int64_t(n))) {
        error_ = EFBIG;
        return Fault::kWrite;
      }
      final_ = std::max(final_, offset + int64_t(n));
      position_ = offset + int64_t(n);
      return Fault::kNone;
    }
    uint64_t done = 0;
    while (done < n) {
      size_t chunk = size_t(std::min<uint64_t>(n - done, SSIZE_MAX));
      ssize_t w = ::pwrite(STDOUT_FILENO, p + done, chunk, off_t(offset + int64_t(done)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = w < 0 ? errno : EIO;
        // Nothing written: tell a failed positioning from a failed write.
        if (done == 0 && w < 0 && !seekTo(offset)) return Fault::kSeek;
        if (sparse_) end_ = std::max(end_, offset + int64_t(done));
        position_ = offset + int64_t(done);
        return Fault::kWrite;
      }
      done += uint64_t(w);
    }
    if (sparse_) end_ = std::max(end_, offset + int64_t(n));
    position_ = offset + int64_t(n);
    return Fault::kNone;
  }

  // Whether a block of n bytes at offset may go into one write with its
  // neighbours: only where place() would write it as it is.
  bool plainWrite(int64_t offset, uint64_t n, bool zero) const {
    return offset >= 0 && n > 0 && !(sparse_ && zero);
  }

  // Whether a block of zeros at offset would be left out.
  bool mayLeaveOut(int64_t offset) const { return sparse_ && offset >= end_; }

  // Writes count buffers laid end to end from offset with one system call
  // (where the output takes it). Returns the bytes written, which may be
  // fewer than asked; no error is reported here, place() does that.
  uint64_t placeRun(int64_t offset, const struct iovec* parts, int count) {
    ssize_t w;
    do {
      w = ::pwritev(STDOUT_FILENO, parts, count, off_t(offset));
    } while (w < 0 && errno == EINTR);
    if (w <= 0) return 0;
    if (sparse_) end_ = std::max(end_, offset + int64_t(w));
    position_ = offset + int64_t(w);
    return uint64_t(w);
  }

  // Extends the file over the blocks of zeros left unwritten at its end, and
  // leaves the file offset right after the last block placed, where a
  // seek-and-write program leaves it. False (error() set) when it cannot
  // extend the file.
  bool finish() {
    if (position_ >= 0) ::lseek(STDOUT_FILENO, off_t(position_), SEEK_SET);
    if (!sparse_ || final_ <= end_) return true;
    while (::ftruncate(STDOUT_FILENO, off_t(final_)) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    end_ = final_;
    return true;
  }

 private:
  bool seekTo(int64_t offset) {
    if (::lseek(STDOUT_FILENO, off_t(offset), SEEK_SET) >= 0) return true;
    error_ = errno;
    return false;
  }
  bool sparse_ = false;    // a regular file: zero blocks at its end may be left out
  int64_t end_ = 0;        // the file's current size
  int64_t final_ = 0;      // its size once the left-out blocks are added
  int64_t position_ = -1;  // end of the last block placed, if any
  int error_ = 0;
};

// ---- Jobs: what the reader hands on, in stream order ----

enum class Kind {
  kBlock,      // a selected block, its data read
  kNoHeader,   // a selected block line before any header line
  kShortRead,  // a selected block whose data ends early (fatal)
  kNoMemory,   // buffers for a block size cannot be had (fatal)
  kEnd,        // the end of the run
};

struct Job {
  Kind kind = Kind::kEnd;
  bool marked = false;  // its progress mark is already on standard error
  uint32_t number = 0;  // block number
  uint32_t size = 0;    // block size of its header (kNoMemory: the size asked for)
  BufferSet* buffers = nullptr;
  std::unique_ptr<BufferSet> owned;     // buffers, when the job owns them
  const unsigned char* data = nullptr;  // the compressed data
  uint64_t length = 0;                  // its length
  int status = Z_OK;                    // result of uncompress
  uint64_t produced = 0;                // output length that uncompress reported
  bool zeroKnown = false;               // zero below has been found
  bool zero = false;                    // those bytes are all zeros
};

// Inflates a block with one uncompress call straight into its block buffer.
// With checkZero, also finds whether it inflated to zeros only (on a worker,
// while the block is in that core's cache).
void inflate(Job& job, bool checkZero) {
  uLongf produced = job.size;
  job.status = ::uncompress(job.buffers->block.data.get(), &produced, job.data, uLong(job.length));
  job.produced = produced;
  if (checkZero) {
    job.zero = allZero(job.buffers->block.data.get(), job.produced);
    job.zeroKnown = true;
  }
}

// Reports and places the jobs in stream order, and decides the exit status.
class Writer {
 public:
  explicit Writer(Log& log) : log_(log) {}

  // Handles one job. True when the run is over; status() is then its exit status.
  bool handle(const Job& job) {
    switch (job.kind) {
      case Kind::kBlock:
        if (!job.marked) log_.mark(job.number);
        return place(job);
      case Kind::kNoHeader:
        log_.mark(job.number);
        log_.print("No block size for block 0x%x before any header line; record skipped\n",
                   unsigned(job.number));
        return false;
      case Kind::kShortRead:
        if (!job.marked) log_.mark(job.number);
        log_.print("Short read at block 0x%x\n", unsigned(job.number));
        return stop(1);
      case Kind::kNoMemory:
        log_.print("Cannot allocate the buffers for block size 0x%x\n", unsigned(job.size));
        return stop(1);
      case Kind::kEnd:
        if (!image_.finish()) {
          log_.error("fwrite", image_.error());
          return stop(1);
        }
        log_.print("\n");
        return stop(0);
    }
    return false;
  }

  int status() const { return status_; }

  // Handles jobs in order, as handle() would one by one; runs of clean
  // blocks that lie end to end in the image are written with one system
  // call and their marks printed with one more. Any run that is not written
  // whole is taken again block by block, so a failure is reported at its
  // block exactly as handle() reports it. True when the run is over.
  bool handleAll(std::vector<Job>& jobs) {
    size_t i = 0;
    while (i < jobs.size()) {
      size_t j = i;
      uint64_t bytes = 0;
      while (j < jobs.size() && j - i < kRunBlocks && bytes < kRunBytes && clean(jobs[j]) &&
             (j == i || offsetOf(jobs[j]) == offsetOf(jobs[i]) + int64_t(bytes))) {
        bytes += jobs[j].produced;
        ++j;
      }
      if (j - i < 2) {
        if (handle(jobs[i])) return true;
        ++i;
        continue;
      }
      struct iovec parts[kRunBlocks];
      for (size_t k = i; k < j; ++k)
        parts[k - i] = {jobs[k].buffers->block.data.get(), size_t(jobs[k].produced)};
      uint64_t written = image_.placeRun(offsetOf(jobs[i]), parts, int(j - i));
      // Marks of the blocks written whole, then the rest one by one.
      std::string marks;
      size_t k = i;
      for (uint64_t done = 0; k < j && done + jobs[k].produced <= written; ++k) {
        done += jobs[k].produced;
        char mark[16];
        int n = std::snprintf(mark, sizeof mark, "\r%.4x", unsigned(jobs[k].number));
        marks.append(mark, size_t(n));
      }
      log_.write(marks);
      for (; k < j; ++k)
        if (handle(jobs[k])) return true;
      i = j;
    }
    return false;
  }

 private:
  // At most this many blocks, or bytes, go into one write.
  static constexpr size_t kRunBlocks = 64;
  static constexpr uint64_t kRunBytes = uint64_t(4) << 20;

  // Block number and block size are taken as signed 32-bit values and
  // multiplied in 64 bits, where the product cannot overflow; a negative
  // offset fails at the seek.
  static int64_t offsetOf(const Job& job) {
    return int64_t(int32_t(job.size)) * int64_t(int32_t(job.number));
  }

  // A block with nothing to report, written as it is.
  bool clean(const Job& job) const {
    return job.kind == Kind::kBlock && !job.marked && job.status == Z_OK &&
           job.produced == job.size &&
           image_.plainWrite(offsetOf(job), job.produced, !job.zeroKnown || job.zero);
  }

  // Reports a block that failed to inflate or has the wrong size (and goes
  // on), then writes it at its place (a failure there ends the run).
  bool place(const Job& job) {
    if (job.status != Z_OK)
      log_.print("Uncompress failure at block 0x%x - %d\n", unsigned(job.number), job.status);
    if (job.produced != job.size)
      log_.print("Uncompressed buffer bad size (%lld) at block 0x%x\n",
                 static_cast<long long>(job.produced), unsigned(job.number));
    int64_t offset = offsetOf(job);
    const unsigned char* block = job.buffers->block.data.get();
    bool zero =
        job.zeroKnown ? job.zero : image_.mayLeaveOut(offset) && allZero(block, job.produced);
    switch (image_.place(offset, block, job.produced, zero)) {
      case Image::Fault::kNone:
        return false;
      case Image::Fault::kSeek:
        log_.error("fseek", image_.error());
        return stop(1);
      case Image::Fault::kWrite:
        log_.error("fwrite", image_.error());
        return stop(1);
    }
    return false;
  }

  // Ends the run after a fatal error or at its end; the blocks left to the
  // extension of the image are added on every path.
  bool stop(int status) {
    if (status != 0) image_.finish();
    status_ = status;
    return true;
  }

  Log& log_;
  Image image_;
  int status_ = 0;
};

// ---- The pipeline between the reader and the writer ----

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Called before a selected block's data is read; true when it has printed
  // the block's progress mark.
  virtual bool announce(uint32_t number) = 0;
  // Takes a new block size: the buffers of the earlier one are released.
  // False when the new buffers cannot be allocated.
  virtual bool resize(uint32_t blockSize) = 0;
  // Buffers for the next block; nullptr when the run is being cut short.
  virtual BufferSet* take() = 0;
  // Whether a block's data may be left in the input buffer (it is inflated
  // before the next read).
  virtual bool inPlace() const = 0;
  // Hands on a job in stream order. False when the run is over.
  virtual bool submit(Job&& job) = 0;
};

// Every job handled on the reader's thread. From input whose reads never
// wait, a few clean blocks are inflated into buffers of their own before
// the writer takes them together: one write for a run of blocks that lie
// end to end, and one for their progress marks. The writer reports every
// block in order as if one by one, so only the timing of the marks
// differs. From input that may wait (a pipe), each block's mark is printed
// before its data is read and the block is written at once.
class SerialPipeline final : public Pipeline {
 public:
  SerialPipeline(Writer& writer, Log& log, bool batch)
      : writer_(writer), log_(log), batch_(batch) {}

  bool announce(uint32_t number) override {
    if (batch_) return false;
    // Flushed at once, so that the mark shows while the block is read.
    log_.mark(number);
    return true;
  }
  bool resize(uint32_t blockSize) override {
    // The blocks still held are written with the buffers of their header.
    if (!flush()) return true;  // the run is over; the reader stops next
    sets_.clear();
    uint64_t wanted = batch_ ? std::clamp<uint64_t>(kBatchBytes / std::max(blockSize, 1u), 1,
                                                    kBatchBlocks)
                             : 1;
    while (sets_.size() < wanted) {
      auto set = std::make_unique<BufferSet>();
      if (!set->allocate(blockSize)) break;
      sets_.push_back(std::move(set));
    }
    // Fewer sets only make smaller batches; none is a failed allocation.
    return !sets_.empty();
  }
  BufferSet* take() override { return over_ ? nullptr : sets_[pending_.size()].get(); }
  bool inPlace() const override { return true; }
  bool submit(Job&& job) override {
    if (over_) return false;
    if (job.kind == Kind::kBlock) inflate(job, true);
    if (job.buffers && job.buffers->compressed.size > BufferSet::compressedSize(job.size))
      job.buffers->compressed.allocate(BufferSet::compressedSize(job.size));
    bool block = job.kind == Kind::kBlock;
    pending_.push_back(std::move(job));
    if (block && pending_.size() < sets_.size()) return true;
    return flush();
  }

 private:
  // Blocks held at once, and the bytes of their block buffers.
  static constexpr uint64_t kBatchBlocks = 64;
  static constexpr uint64_t kBatchBytes = uint64_t(1) << 20;

  // Hands the held jobs to the writer; false when the run is over.
  bool flush() {
    if (!over_ && !pending_.empty()) over_ = writer_.handleAll(pending_);
    pending_.clear();
    return !over_;
  }

  Writer& writer_;
  Log& log_;
  bool batch_;                                    // blocks are held and written together
  bool over_ = false;                             // the writer has ended the run
  std::vector<std::unique_ptr<BufferSet>> sets_;  // buffers of the blocks held
  std::vector<Job> pending_;                      // jobs held, in stream order
};

// ---- The reader ----

void readStream(Input& in, Selection& selection, Pipeline& pipeline);

// ---- Inflation on every core ----

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The CPUs this process may run on.
unsigned availableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

// Machines with at least this many CPUs keep one for the reader and one for
// the writer.
constexpr unsigned kSeparateCores = 6;

// Blocks in flight are bounded by count and by the memory of their buffers.
constexpr unsigned kSetsPerWorker = 8;
constexpr uint64_t kWindowBytes = uint64_t(96) << 20;
// Room in the job ring beyond the buffer sets, for jobs without buffers.
constexpr unsigned kSpareJobs = 16;

// Where threads that have nothing to do sleep until another thread changes
// what they wait for. The one who changes it calls wake() afterwards, which
// costs nothing while no thread sleeps here.
class Waker {
 public:
  // Returns once ready() holds; sleeps while it does not.
  template <typename Ready>
  void waitUntil(Ready ready) {
    if (ready()) return;
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    // Pairs with the fence in wake(): either this thread sees the change, or
    // the waking thread sees it asleep (and takes the lock to reach it).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (!ready()) condition_.wait(lock);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // How many threads sleep here now (a hint: it may change at once).
  int sleepers() const { return sleepers_.load(std::memory_order_relaxed); }

  // Wakes one (or every) sleeping thread, after a change it may wait for.
  void wake(bool all = false) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    if (all)
      condition_.notify_all();
    else
      condition_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<int> sleepers_{0};
};

// Inflation on a pool of worker threads between one reader thread (the
// sequential pass over standard input) and one writer (the calling thread),
// which handles the jobs strictly in stream order: standard error, the
// image and the exit status are those of the serial pipeline. A fixed ring
// of jobs and a bounded pool of buffer sets keep the memory in flight
// bounded; a fatal error stops the reader and the workers, and no job after
// it is handled.
//
// The ring is driven by atomic counters and per-slot states, so the threads
// meet on a lock only where the reader and the writer share the pool of
// buffer sets; a thread sleeps (on a Waker) only when it has nothing to do.
class ParallelPipeline final : public Pipeline {
 public:
  ParallelPipeline(Writer& writer, unsigned workers)
      : writer_(writer),
        workers_(workers),
        ring_(2 * (kSetsPerWorker * workers + kSetsPerWorker) + kSpareJobs),
        state_(ring_.size()) {}

  ~ParallelPipeline() override { shutDown(); }

  // Runs the whole stream; false (nothing read) when no thread could be started.
  bool run(Input& in, Selection& selection) {
    int fds[2];
    // Without it a fatal error could not end a read that waits on a pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead_ = std::make_unique<Fd>(fds[0]);
    wakeWrite_ = std::make_unique<Fd>(fds[1]);
    in.cancelWith(&stop_, wakeRead_->get());
    try {
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
    started_ = unsigned(threads_.size());
    try {
      if (started_ > 0) reader_ = std::thread([&] { readStream(in, selection, *this); });
    } catch (const std::system_error&) {
    }
    if (!reader_.joinable()) {
      shutDown();
      in.cancelWith(nullptr, -1);
      return false;
    }
    write();
    shutDown();
    return true;
  }

  bool announce(uint32_t) override { return false; }
  bool inPlace() const override { return false; }

  bool resize(uint32_t blockSize) override {
    // Every earlier block is handled first, so the buffers of the earlier
    // size are all released before those of the new one are allocated.
    waitReader([&] { return head_.load(std::memory_order_acquire) == tail_; });
    if (stopped()) return true;  // take() ends the reader
    std::unique_lock lock(poolMutex_);
    free_.clear();
    live_ = 0;
    blockSize_ = blockSize;
    lock.unlock();
    auto set = std::make_unique<BufferSet>();
    if (!set->allocate(blockSize)) return false;
    lock.lock();
    free_.push_back(std::move(set));
    live_ = 1;
    uint64_t perSet = uint64_t(blockSize) + BufferSet::compressedSize(blockSize);
    maxSets_ = unsigned(std::clamp<uint64_t>(kWindowBytes / std::max<uint64_t>(perSet, 1), 1,
                                             kSetsPerWorker * workers_ + kSetsPerWorker));
    return true;
  }

  BufferSet* take() override {
    for (;;) {
      uint64_t seen = headMoves_.load(std::memory_order_acquire);
      if (stopped()) return nullptr;
      std::unique_lock lock(poolMutex_);
      if (!free_.empty()) {
        lent_ = std::move(free_.back());
        free_.pop_back();
        return lent_.get();
      }
      if (live_ < maxSets_) {
        ++live_;
        uint32_t size = blockSize_;
        lock.unlock();
        auto set = std::make_unique<BufferSet>();
        if (set->allocate(size)) {
          lent_ = std::move(set);
          return lent_.get();
        }
        // No more memory: go on with the sets there are.
        lock.lock();
        --live_;
        maxSets_ = std::max(live_, 1u);
        continue;
      }
      lock.unlock();
      readerWaker_.waitUntil([&] { return stopped() || headMoves_.load() != seen; });
    }
  }

  bool submit(Job&& job) override {
    waitReader([&] { return tail_ - head_.load(std::memory_order_acquire) < ring_.size(); });
    if (stopped()) return false;
    if (job.buffers && lent_ && job.buffers == lent_.get()) job.owned = std::move(lent_);
    size_t slot = size_t(tail_ % ring_.size());
    bool inflate = job.kind == Kind::kBlock;
    ring_[slot] = std::move(job);
    if (inflate) {
      state_[slot].store(stateOf(tail_, kPending), std::memory_order_release);
      tail_ += 1;
      published_.store(tail_, std::memory_order_release);
      // Waking a worker costs the reader a system call: only when no worker
      // is awake to take the job, or jobs pile up. The fence pairs with the
      // one a worker passes before it sleeps: either it sees this job, or
      // this thread sees it asleep.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (unsigned(workerWaker_.sleepers()) >= started_ ||
          tail_ - claimed_.load(std::memory_order_acquire) > kBacklog)
        workerWaker_.wake();
    } else {
      // Nothing to inflate: straight to the writer, past the workers.
      state_[slot].store(stateOf(tail_, kReady), std::memory_order_release);
      writerWaker_.wake();
      tail_ += 1;
      published_.store(tail_, std::memory_order_release);
    }
    return true;
  }

 private:
  // Slot states: kEmpty -> kPending (a block to inflate) -> kReady -> kEmpty,
  // held together with the sequence number of the slot's job, so that a
  // worker never takes a reused slot's job for the one it claimed.
  static constexpr uint64_t kEmpty = 0, kPending = 1, kReady = 2;
  static uint64_t stateOf(uint64_t seq, uint64_t state) { return seq << 2 | state; }
  // Jobs waiting for a worker beyond which another worker is woken.
  static constexpr uint64_t kBacklog = 2;
  // At most this many jobs are handed to the writer at once.
  static constexpr size_t kBatchJobs = 32;

  bool stopped() const { return stop_.load(std::memory_order_acquire); }

  // Waits on the writer's progress until ready() or the run stops.
  template <typename Ready>
  void waitReader(Ready ready) {
    readerWaker_.waitUntil([&] { return stopped() || ready(); });
  }

  // A worker: claims the jobs in the order they arrive and inflates the
  // blocks among them.
  void work() {
    for (;;) {
      uint64_t seq = claimed_.load(std::memory_order_relaxed);
      uint64_t available = published_.load(std::memory_order_acquire);
      if (stopped()) return;
      if (seq >= available) {
        workerWaker_.waitUntil(
            [&] { return stopped() || published_.load(std::memory_order_acquire) != available; });
        continue;
      }
      if (!claimed_.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel)) continue;
      // Jobs piling up: another worker takes one meanwhile.
      if (seq + kBacklog < available) workerWaker_.wake();
      size_t slot = size_t(seq % ring_.size());
      // A job without data goes to the writer as it is (and may be gone).
      if (state_[slot].load(std::memory_order_acquire) != stateOf(seq, kPending)) continue;
      inflate(ring_[slot], true);
      state_[slot].store(stateOf(seq, kReady), std::memory_order_release);
      writerWaker_.wake();
    }
  }

  // The writer: handles the jobs in stream order until the run is over,
  // taking every job that is ready at the head of the ring at once.
  void write() {
    std::vector<Job> batch;
    batch.reserve(kBatchJobs);
    uint64_t head = 0;
    for (;;) {
      size_t slot = size_t(head % ring_.size());
      writerWaker_.waitUntil(
          [&] { return state_[slot].load(std::memory_order_acquire) == stateOf(head, kReady); });
      for (uint64_t seq = head; batch.size() < kBatchJobs; ++seq) {
        size_t k = size_t(seq % ring_.size());
        if (state_[k].load(std::memory_order_acquire) != stateOf(seq, kReady)) break;
        batch.push_back(std::move(ring_[k]));
      }
      bool over = writer_.handleAll(batch);
      for (size_t k = 0; k < batch.size(); ++k)
        state_[size_t((head + k) % ring_.size())].store(kEmpty, std::memory_order_relaxed);
      head += batch.size();
      head_.store(head, std::memory_order_release);
      {
        std::lock_guard lock(poolMutex_);
        for (Job& job : batch) release(job);
      }
      batch.clear();
      if (over) {
        stop_.store(true, std::memory_order_release);
        break;
      }
      headMoves_.fetch_add(1, std::memory_order_release);
      readerWaker_.wake();
    }
  }

  // Gives a handled job's buffers back to the pool (poolMutex_ held).
  void release(Job& job) {
    if (!job.owned || job.owned->blockSize != blockSize_) return;  // freed with the job
    if (job.owned->compressed.size == BufferSet::compressedSize(blockSize_))
      free_.push_back(std::move(job.owned));
    else
      --live_;  // grown for a long record: dropped, made anew when needed
  }

  // Stops every thread and waits for them.
  void shutDown() {
    stop_.store(true, std::memory_order_release);
    if (wakeWrite_) {
      char c = 0;
      [[maybe_unused]] ssize_t w = ::write(wakeWrite_->get(), &c, 1);
    }
    readerWaker_.wake(true);
    workerWaker_.wake(true);
    if (reader_.joinable()) reader_.join();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  Writer& writer_;
  const unsigned workers_;
  unsigned started_ = 0;  // workers running (fewer when threads ran out)

  std::vector<Job> ring_;                     // jobs in stream order, slot = sequence % size
  std::vector<std::atomic<uint64_t>> state_;  // state of each slot, see stateOf()
  uint64_t tail_ = 0;                         // jobs submitted (reader only)
  std::atomic<uint64_t> published_{0};        // jobs the workers may look at
  std::atomic<uint64_t> claimed_{0};          // jobs a worker has looked at
  std::atomic<uint64_t> head_{0};             // jobs handled by the writer
  std::atomic<uint64_t> headMoves_{0};        // moves on each time the writer frees room
  std::atomic<bool> stop_{false};             // the run is over: every thread ends
  Waker workerWaker_;                         // workers waiting for jobs
  Waker writerWaker_;                         // the writer waiting for the job at the head
  Waker readerWaker_;                         // the reader waiting for room or buffers

  std::mutex poolMutex_;                          // guards the pool below (reader and writer only)
  uint32_t blockSize_ = 0;                        // block size of the sets in the pool
  std::vector<std::unique_ptr<BufferSet>> free_;  // sets ready for a block
  unsigned live_ = 0;                             // sets of blockSize_ in existence
  unsigned maxSets_ = 1;                          // at most this many of them
  std::unique_ptr<BufferSet> lent_;               // the set the reader is filling (reader only)

  std::unique_ptr<Fd> wakeRead_, wakeWrite_;  // ends a blocking read of the input
  std::vector<std::thread> threads_;
  std::thread reader_;
};

// ---- The reader ----

// One sequential pass over the stream: lines, selection, data reads and
// skips. Ends at the end of input, right after the last requested block
// (reading nothing more) or when the pipeline says the run is over.
void readStream(Input& in, Selection& selection, Pipeline& pipeline) {
  bool haveSize = false;   // a header line has been seen
  uint32_t blockSize = 0;  // block size of the latest header line
  const unsigned char* line;
  size_t n;
  while (in.line(line, n)) {
    uint32_t number, length;
    if (matchBlockLine(line, n, number, length)) {
      // The data and the separator byte; 64 bits, so 0xffffffff + 1 does not wrap.
      uint64_t record = uint64_t(length) + 1;
      if (!selection.matches(number)) {
        in.skip(record);
        continue;
      }
      if (!haveSize) {
        // Nothing to size the block by: reported and passed over; the same
        // block number is still sought.
        Job job;
        job.kind = Kind::kNoHeader;
        job.number = number;
        if (!pipeline.submit(std::move(job))) return;
        in.skip(record);
        continue;
      }
      Job job;
      job.marked = pipeline.announce(number);
      job.number = number;
      job.size = blockSize;
      job.length = length;
      job.buffers = pipeline.take();
      if (!job.buffers) return;
      if (pipeline.inPlace()) job.data = in.view(length);
      if (!job.data) {
        switch (in.read(job.buffers->compressed, length)) {
          case Input::Read::kComplete:
            break;
          case Input::Read::kShort:
            job.kind = Kind::kShortRead;
            pipeline.submit(std::move(job));
            return;
          case Input::Read::kNoMemory:
            job.kind = Kind::kNoMemory;
            pipeline.submit(std::move(job));
            return;
        }
        job.data = job.buffers->compressed.data.get();
      }
      job.kind = Kind::kBlock;
      if (!pipeline.submit(std::move(job))) return;
      // The separator byte stays in the input and is read as an empty line.
      if (!selection.advance()) break;
    } else if (matchHeaderLine(line, n, blockSize)) {
      haveSize = true;
      if (!pipeline.resize(blockSize)) {
        Job job;
        job.kind = Kind::kNoMemory;
        job.size = blockSize;
        pipeline.submit(std::move(job));
        return;
      }
    }
  }
  pipeline.submit(Job{});
}

// One run of the program over the standard streams; returns its exit status.
int run(int argc, char** argv) {
  Log log;
  Input in;
  if (!in.allocate()) {
    log.print("Cannot allocate the input buffer\n");
    return 1;
  }
  Selection selection(argc, argv);
  Writer writer(log);
  // One core: everything on this thread, with no hand-off between threads.
  unsigned cores = availableCores();
  if (cores > 1) {
    // From kSeparateCores CPUs on, the reader and the writer, each busy
    // all along, get a CPU of their own and the workers the rest: measured
    // faster than a worker on every CPU (1 GiB, 15 CPUs: 0.57 s -> 0.50 s).
    unsigned workers = cores >= kSeparateCores ? cores - 2 : cores;
    ParallelPipeline pipeline(writer, workers);
    if (pipeline.run(in, selection)) return writer.status();
  }
  SerialPipeline pipeline(writer, log, in.regular());
  readStream(in, selection, pipeline);
  return writer.status();
}

}  // namespace

// The whole run lives in objects local to this call, with no process-wide
// state and no exit() on any path, so main may be called again in the same
// process (a test harness builds this file with -Dmain=<name>, points file
// descriptors 0, 1 and 2 where it likes and calls it once per input).
int main(int argc, char** argv) {
  return run(argc, argv);
}
