// Fuzz target for tessel: arbitrary bytes become tessel's standard input,
// with one of a few argument vectors, and tessel's own main (compiled into
// this binary under the name tessel_main) runs over them in-process.
//
// Input layout: byte 0 picks the argument vector (modulo the table's size),
// the remaining bytes are the zblock stream. Standard input, output and error
// are memory files (memfd), so the output is a seekable regular file and
// nothing touches the disk. Beyond the sanitizers, the harness checks what
// every run must satisfy: exit status 0 or 1, and a run that ends with 0 has
// written its final newline to standard error.
//
// Run it without libFuzzer's -close_fd_mask: the harness captures tessel's
// standard streams itself and sends sanitizer reports to the real standard
// error.
//
// Built two ways: with clang's libFuzzer (tessel_fuzz) and, with any
// compiler, as a replayer of files and folders (tessel_fuzz_replay), which
// the test suite runs over the seed corpus and every input that once crashed.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int tessel_main(int argc, char **argv);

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
  Reset(f.in);
  Reset(f.out);
  Reset(f.err);
  WriteAll(f.in, stream, stream_size);
  if (lseek(f.in, 0, SEEK_SET) != 0)
    Fail("cannot rewind standard input");

  std::vector<std::string> storage;
  storage.emplace_back("tessel");
  for (const char *a : args)
    storage.emplace_back(a);
  std::vector<char *> argv;
  for (std::string &s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  Redirect(f);
  int status = tessel_main(static_cast<int>(argv.size() - 1), argv.data());
  Restore(f);

  if (status != 0 && status != 1)
    Fail("exit status neither 0 nor 1");
  if (status == 0) {
    std::string err = ReadAll(f.err);
    if (err.empty() || err.back() != '\n')
      Fail("status 0 without the final newline on standard error");
  }
  return 0;
}
