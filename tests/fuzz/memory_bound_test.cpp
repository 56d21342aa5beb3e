// SPDX-License-Identifier: GPL-2.0-only
// tessel's memory stays bounded by the data a stream really holds, not by
// the lengths it claims: the built binary runs as a child under an address
// space limit (RLIMIT_AS) far below what the claimed lengths would need, and
// must end by its own exit with the expected status and messages, never by
// the limit (an abort from a failed allocation, a signal).
//
// Under an address space limit, a run on every CPU gives exactly what the
// same run gives on one: the workers, their stacks and their zlib streams
// are had only beyond the buffers one CPU needs, and fewer workers (down to
// none) run when they cannot all be had.
//
// Under AddressSanitizer the address space limit cannot be used (the
// sanitizer reserves terabytes of shadow memory); there the child runs with
// ASan's max_allocation_size_mb instead, which turns any single allocation
// above the limit into a fatal report.

#include "run_tessel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tessel_run::Block;
using tessel_run::Compress;
using tessel_run::Pattern;
using tessel_run::Result;

// The child's whole address space: enough for tessel with a thread per core
// (stacks and allocator arenas), far too little for any claimed length here.
constexpr rlim_t kAddressSpaceLimit = rlim_t{1} << 30;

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

Result RunLimited(const std::string &stream,
                  const std::vector<std::string> &args, bool pipe_input) {
  return tessel_run::Run(stream, args, {pipe_input, kAddressSpaceLimit});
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

// Limits around the least that one CPU needs, from well below it to well
// above: at every one, all CPUs give what one CPU gives (status, standard
// error and image), and above it both rebuild the image.
TEST(MemoryBoundCpus, AllCpusAsOneAtEveryLimit) {
  if (TESSEL_UNDER_ASAN)
    GTEST_SKIP() << "the address space limit cannot work under ASan";
  if (TESSEL_EMULATOR[0] != '\0')
    GTEST_SKIP() << "under the emulator the limit bounds the emulator's own memory";
  std::string stream = "zblocks: 10000 80000\n";
  std::string image;
  for (unsigned n = 0; n < 8; ++n) {
    std::string plain = Pattern(0x10000, n + 11);
    stream += Block(n, Compress(plain));
    image += plain;
  }
  auto run = [&](rlim_t limit, int cpus) {
    tessel_run::Options options;
    options.address_space = limit;
    options.cpus = cpus;
    return tessel_run::Run(stream, {}, options);
  };
  auto succeeds = [&](const Result& r) { return r.exited && r.status == 0 && r.image == image; };
  // The least limit at which one CPU rebuilds the image, to 64 KiB.
  rlim_t low = rlim_t{1} << 20, high = rlim_t{1} << 30;
  ASSERT_TRUE(succeeds(run(high, 1)));
  while (high - low > (rlim_t{64} << 10)) {
    rlim_t mid = low + (high - low) / 2;
    (succeeds(run(mid, 1)) ? high : low) = mid;
  }
  for (rlim_t limit = high - (rlim_t{2} << 20); limit <= high + (rlim_t{16} << 20);
       limit += rlim_t{256} << 10) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Result one = run(limit, 1);
    Result all = run(limit, 0);
    EXPECT_EQ(all.exited, one.exited);
    EXPECT_EQ(all.status, one.status);
    EXPECT_EQ(all.signal, one.signal);
    EXPECT_EQ(all.err, one.err);
    EXPECT_TRUE(all.image == one.image)
        << "images of " << all.image.size() << " and " << one.image.size() << " bytes differ";
    if (limit >= high) {
      EXPECT_TRUE(succeeds(all)) << all.err;
    }
  }
}

} // namespace
