// tessel-pack through its built binary: the stream it writes, read back
// record by record with zlib and rebuilt by tessel, and its usage errors.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tessel_run.h"

using namespace tesseltest;

namespace {

struct Record {
  uint64_t number;
  std::string data;
};

// Splits a stream into its header fields and records; fails the test on any
// byte out of place.
void parseStream(const std::string& s, uint64_t& blockSize, uint64_t& count,
                 std::vector<Record>& records) {
  size_t nl = s.find('\n');
  ASSERT_NE(nl, std::string::npos);
  char tail = 0;
  unsigned long size = 0, blocks = 0;
  ASSERT_EQ(std::sscanf(s.substr(0, nl + 1).c_str(), "zblocks: %lx %lx%c", &size, &blocks, &tail),
            3);
  blockSize = size;
  count = blocks;
  ASSERT_EQ(s.substr(0, nl + 1), "zblocks: " + hex(blockSize) + " " + hex(count) + "\n");
  size_t at = nl + 1;
  while (at < s.size()) {
    nl = s.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string line = s.substr(at, nl - at);
    unsigned long number = 0, length = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "zblock: %lx %lx", &number, &length), 2) << line;
    ASSERT_EQ(line, "zblock: " + hex(number) + " " + hex(length));
    at = nl + 1;
    ASSERT_LE(at + length + 1, s.size());
    records.push_back({number, s.substr(at, length)});
    ASSERT_EQ(s[at + length], '\n');
    at += length + 1;
  }
}

struct PackCase {
  const char* name;
  std::vector<std::string> args;  // the image's path is added after them
  uint64_t blockSize;
  bool shuffled;
  bool fromPipe;  // the image comes on standard input instead
};

void PrintTo(const PackCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values follow tessel-pack's interface: the header with block size
// and count, one record per block (zero-padded to a whole block), ascending
// or shuffled by the seed, each record zlib data of its block.
const PackCase kPackCases[] = {
    {"Defaults", {}, 65536, false, false},
    {"DecimalSize", {"-b", "4096"}, 4096, false, false},
    {"HexSizeFromPipe", {"-b", "0x1000"}, 4096, false, true},
    {"KSuffixShuffled", {"-b", "4K", "-s", "7"}, 4096, true, false},
    {"MSuffixLevelNine", {"-b", "1M", "-l", "9"}, 1 << 20, false, false},
    {"OddSizeLevelZeroShuffledFromPipe", {"-b", "1000", "-l", "0", "-s", "99"}, 1000, true, true},
};

class PackRoundTrip : public testing::TestWithParam<PackCase> {};

TEST_P(PackRoundTrip, StreamRebuildsTheImage) {
  const PackCase& c = GetParam();
  Scratch dir;
  // 300 KiB of text, zeros and noise: not a whole number of blocks.
  std::string image = blockContents(1, 100000) + std::string(100000, '\0');
  uint32_t x = 7;
  for (int i = 0; i < 107200; ++i) image += char((x = x * 1103515245u + 12345u) >> 24);
  std::string path = dir.path("in.img");
  writeFile(path, image);

  std::vector<std::string> args = c.args;
  if (!c.fromPipe) args.push_back(path);
  PackResult packed = runPack(args, c.fromPipe ? image : "");
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");

  uint64_t blockSize = 0, count = 0;
  std::vector<Record> records;
  parseStream(packed.out, blockSize, count, records);
  EXPECT_EQ(blockSize, c.blockSize);
  uint64_t blocks = (image.size() + c.blockSize - 1) / c.blockSize;
  EXPECT_EQ(count, blocks);
  ASSERT_EQ(records.size(), blocks);
  std::string padded = image;
  padded.resize(blocks * c.blockSize, '\0');
  std::vector<uint64_t> order;
  for (const auto& r : records) {
    std::string out;
    ASSERT_EQ(inflateLikeTessel(r.data, c.blockSize, out), Z_OK);
    EXPECT_EQ(out, padded.substr(r.number * c.blockSize, c.blockSize)) << "block " << r.number;
    order.push_back(r.number);
  }
  std::vector<uint64_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (uint64_t i = 0; i < blocks; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_EQ(order != sorted, c.shuffled && blocks > 2);

  // The same arguments give the same stream.
  EXPECT_EQ(runPack(args, c.fromPipe ? image : "").out, packed.out);

  // tessel rebuilds the padded image from it.
  Options o;
  o.in = Source::kPipe;
  Result r = runTessel(dir, packed.out, o);
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_TRUE(readFile(r.imagePath) == padded);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackRoundTrip, testing::ValuesIn(kPackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two seeds give two orders of the same records.
TEST(PackOrder, SeedChangesTheOrder) {
  Scratch dir;
  std::string path = dir.path("in.img");
  writeFile(path, blockContents(3, 64 * 512));
  PackResult a = runPack({"-b", "512", "-s", "1", path}, "");
  PackResult b = runPack({"-b", "512", "-s", "2", path}, "");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(a.out.size(), b.out.size());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err;  // what standard error begins with
  const char* out;  // what standard output begins with
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values follow tessel-pack's usage: -h prints the usage on
// standard output with status 0; a bad value names itself, an unknown option
// or a second image prints the usage on standard error; all with status 1.
const UsageCase kUsageCases[] = {
    {"Help", {"-h"}, 0, "", "usage: tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE]\n"},
    {"ZeroBlockSize",
     {"-b", "0"},
     1,
     "tessel-pack: bad block size \"0\" (1 to 0x7fffffff bytes)\n",
     ""},
    {"BlockSizeTooLarge", {"-b", "2048M"}, 1, "tessel-pack: bad block size \"2048M\"", ""},
    {"BlockSizeNotANumber", {"-b", "4Q"}, 1, "tessel-pack: bad block size \"4Q\"", ""},
    {"LevelOutOfRange", {"-l", "10"}, 1, "tessel-pack: bad level \"10\" (0 to 9)\n", ""},
    {"BadSeed", {"-s", "-3"}, 1, "tessel-pack: bad seed \"-3\"", ""},
    {"MissingImage",
     {"/nonexistent/image"},
     1,
     "tessel-pack: /nonexistent/image: No such file or directory\n",
     ""},
    {"TwoImages", {"a", "b"}, 1, "usage: tessel-pack", ""},
};

class PackUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(PackUsage, StatusAndMessage) {
  const UsageCase& c = GetParam();
  PackResult r = runPack(c.args, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
  if (!*c.err) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out);
  if (!*c.out) {
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Pack, PackUsage, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
