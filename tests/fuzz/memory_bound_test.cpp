// tessel's memory stays bounded by the data a stream really holds, not by
// the lengths it claims: the built binary runs as a child under an address
// space limit (RLIMIT_AS) far below what the claimed lengths would need, and
// must end by its own exit with the expected status and messages, never by
// the limit (an abort from a failed allocation, a signal).
//
// Under AddressSanitizer the address space limit cannot be used (the
// sanitizer reserves terabytes of shadow memory); there the child runs with
// ASan's max_allocation_size_mb instead, which turns any single allocation
// above the limit into a fatal report.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TESSEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSEL_UNDER_ASAN 1
#endif
#endif
#ifndef TESSEL_UNDER_ASAN
#define TESSEL_UNDER_ASAN 0
#endif

namespace fs = std::filesystem;

namespace {

// The child's whole address space: enough for tessel with a thread per core
// (stacks and allocator arenas), far too little for any claimed length here.
constexpr rlim_t kAddressSpaceLimit = rlim_t{1} << 30;
constexpr const char *kAsanLimit = "max_allocation_size_mb=1024";

std::string Compress(const std::string &raw) {
  uLongf len = compressBound(raw.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef *>(out.data()), &len,
                reinterpret_cast<const Bytef *>(raw.data()), raw.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    ADD_FAILURE() << "compress2 failed";
  out.resize(len);
  return out;
}

std::string Block(unsigned number, const std::string &data) {
  char line[64];
  std::snprintf(line, sizeof line, "zblock: %x %zx\n", number, data.size());
  return line + data + "\n";
}

// A block line that claims `claimed` data bytes, followed by only `held`
// bytes of junk and the end of the stream.
std::string ClaimingBlock(unsigned number, uint32_t claimed, size_t held) {
  char line[64];
  std::snprintf(line, sizeof line, "zblock: %x %x\n", number,
                static_cast<unsigned>(claimed));
  std::string junk(held, '\0');
  for (size_t i = 0; i < held; ++i)
    junk[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return line + junk;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * seed + i / 7) & 0xff);
  return s;
}

// Four blocks of 0x200 bytes, all fine: the limit must not disturb a normal
// run.
std::string ValidStream() {
  std::string s = "zblocks: 200 800\n";
  for (unsigned n = 0; n < 4; ++n)
    s += Block(n, Compress(Pattern(0x200, n + 3)));
  return s;
}

std::string ValidImage() {
  std::string image;
  for (unsigned n = 0; n < 4; ++n)
    image += Pattern(0x200, n + 3);
  return image;
}

struct Result {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string err;
  std::string image;
};

std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// Runs the built tessel with `args`, the stream on standard input (a regular
// file, or a pipe fed by this process), standard output on an empty regular
// file, under the memory limit.
Result RunLimited(const std::string &stream,
                  const std::vector<std::string> &args, bool pipe_input) {
  char tmpl[] = "/tmp/tessel-memory-XXXXXX";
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
  if (pipe_input && pipe(feed) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }

  std::vector<std::string> argv_store = {TESSEL_PATH};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string asan_options;
  if (const char *old = std::getenv("ASAN_OPTIONS"))
    asan_options = std::string(old) + ":";
  asan_options += kAsanLimit;

  pid_t pid = fork();
  if (pid == 0) {
    int in = pipe_input ? feed[0] : open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_RDWR);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0)
      _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (pipe_input) {
      close(feed[0]);
      close(feed[1]);
    }
    if (TESSEL_UNDER_ASAN) {
      setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    } else {
      struct rlimit limit = {kAddressSpaceLimit, kAddressSpaceLimit};
      if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pipe_input) {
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
  int wstatus = 0;
  Result r;
  if (waitpid(pid, &wstatus, 0) != pid) {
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

struct MemoryCase {
  const char *name;
  std::string stream;
  std::vector<std::string> args;
  bool pipe_input;
  int status;
  std::string err;
  std::string image;
};

// Expected results: a selected block whose data ends early is a short read
// (its progress mark, then the message, exit 1) however long the block line
// claims it to be; a record that is not selected is passed over to the end
// of the input, which ends the run normally (final newline, exit 0). The
// four valid blocks are rebuilt as if no limit were set.
std::vector<MemoryCase> Cases() {
  const std::string header = "zblocks: 200 800\n";
  return {
      {"ValidStreamFromFile", ValidStream(), {}, false, 0,
       "\r0000\r0001\r0002\r0003\n", ValidImage()},
      {"ValidStreamFromPipe", ValidStream(), {}, true, 0,
       "\r0000\r0001\r0002\r0003\n", ValidImage()},
      {"SelectedClaims4GiBFromFile",
       header + ClaimingBlock(0, 0xffffffffu, 1024), {}, false, 1,
       "\r0000Short read at block 0x0\n", ""},
      {"SelectedClaims4GiBFromPipe",
       header + ClaimingBlock(0, 0xffffffffu, 1024), {}, true, 1,
       "\r0000Short read at block 0x0\n", ""},
      {"SelectedClaims2GiBFromPipe",
       header + ClaimingBlock(7, 0x7fffffffu, 1024), {"7"}, true, 1,
       "\r0007Short read at block 0x7\n", ""},
      {"SelectedClaims64MiBAfterValidBlock",
       header + Block(0, Compress(Pattern(0x200, 3))) +
           ClaimingBlock(1, 0x4000000u, 1024),
       {}, true, 1, "\r0000\r0001Short read at block 0x1\n",
       Pattern(0x200, 3)},
      {"SkippedClaims4GiBFromFile",
       header + ClaimingBlock(0, 0xffffffffu, 1024), {"1"}, false, 0, "\n",
       ""},
      {"SkippedClaims4GiBFromPipe",
       header + ClaimingBlock(0, 0xffffffffu, 1024), {"1"}, true, 0, "\n",
       ""},
  };
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MemoryCase &c, std::ostream *os) { *os << c.name; }

class MemoryBound : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryBound, EndsByItsOwnExit) {
  const MemoryCase &c = GetParam();
  Result r = RunLimited(c.stream, c.args, c.pipe_input);
  ASSERT_TRUE(r.exited) << "tessel died of signal " << r.signal
                        << "; stderr: " << r.err;
  EXPECT_EQ(r.status, c.status) << "stderr: " << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.image, c.image);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MemoryBound, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<MemoryCase> &info) {
      return std::string(info.param.name);
    });

// A header that asks for 4 GiB blocks gets buffers tessel cannot allocate
// under the limit: it says so, naming the block size, and exits with 1
// rather than dying of the failed allocation.
TEST(MemoryBoundHeader, UnallocatableBlockSizeIsReported) {
  if (TESSEL_UNDER_ASAN)
    GTEST_SKIP() << "an allocation ASan refuses is fatal there by design";
  std::string stream = "zblocks: ffffffff 0\n" + ClaimingBlock(0, 16, 16);
  for (bool pipe_input : {false, true}) {
    SCOPED_TRACE(pipe_input ? "pipe" : "file");
    Result r = RunLimited(stream, {}, pipe_input);
    ASSERT_TRUE(r.exited) << "tessel died of signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.find("ffffffff") != std::string::npos ||
                r.err.find("4294967295") != std::string::npos)
        << "stderr: " << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_EQ(r.image, "");
  }
}

} // namespace
