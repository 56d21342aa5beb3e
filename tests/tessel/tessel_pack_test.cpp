// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack through its built binary: the stream it writes, record by
// record against zlib's own output, rebuilt by tessel; images from a file, a
// pipe and a block device; the header's block count; the shuffle windows;
// the same stream on any number of cores; usage, --version, errors and
// refusals (a terminal on either side); its memory under an address-space
// limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessel_run.h"

using namespace tesseltest;

namespace {

// Records are shuffled within windows of 16 MiB of the image.
constexpr uint64_t kWindowBytes = uint64_t(16) << 20;
const std::string kUnknownCount(16, '0');
const char kHint[] = "Try 'tessel-pack --help' for more information.\n";
// The block sizes -b takes, as its error names them.
const char kBlockSizeForms[] =
    "(decimal or 0x hexadecimal digits, an optional K, M or G suffix; 1 to 0x7fffffff bytes, "
    "one byte below 2G)\n";

struct Record {
  uint64_t number;
  std::string data;
};

struct Stream {
  uint64_t blockSize = 0;
  std::string count;  // the header's count field, as written
  std::vector<Record> records;
};

// Splits a stream into its header and records; fails the test on any byte
// out of place.
void parseStream(const std::string& s, Stream& st) {
  size_t nl = s.find('\n');
  ASSERT_NE(nl, std::string::npos);
  char count[32] = "";
  unsigned long size = 0;
  ASSERT_EQ(std::sscanf(s.substr(0, nl).c_str(), "zblocks: %lx %31[0-9a-f]", &size, count), 2)
      << s.substr(0, nl);
  st.blockSize = size;
  st.count = count;
  ASSERT_EQ(s.substr(0, nl + 1), "zblocks: " + hex(size) + " " + st.count + "\n");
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
    st.records.push_back({number, s.substr(at, length)});
    ASSERT_EQ(s[at + length], '\n');
    at += length + 1;
  }
}

// Everything after the header line.
std::string body(const std::string& stream) {
  return stream.substr(std::min(stream.find('\n') + 1, stream.size()));
}

// `image` padded with zeros to whole blocks.
std::string padded(const std::string& image, uint64_t blockSize) {
  std::string p = image;
  p.resize((image.size() + blockSize - 1) / blockSize * blockSize, '\0');
  return p;
}

// An image of text, zeros and noise, `size` bytes.
std::string mixedImage(size_t size) {
  std::string image;
  image.reserve(size);
  uint32_t x = 7;
  for (size_t part = 0; image.size() < size; ++part) {
    size_t n = std::min<size_t>(100000 + part * 977, size - image.size());
    if (part % 3 == 0) image += blockContents(uint32_t(part), n);
    if (part % 3 == 1) image += std::string(n, '\0');
    if (part % 3 == 2)
      for (size_t i = 0; i < n; ++i) image += char((x = x * 1103515245u + 12345u) >> 24);
  }
  return image;
}

// Checks that the records are every block of `image` once, each the zlib
// data compress2 makes of it at `level`, and that each window's records come
// before the next window's. Gives the record order.
std::vector<uint64_t> expectBlocks(const Stream& st, const std::string& image, int level) {
  std::vector<uint64_t> order;
  const uint64_t bs = st.blockSize;
  const uint64_t blocks = (image.size() + bs - 1) / bs;
  const uint64_t window = std::max<uint64_t>(kWindowBytes / bs, 1);
  std::string all = padded(image, bs);
  EXPECT_EQ(st.records.size(), blocks);
  for (size_t k = 0; k < st.records.size(); ++k) {
    const Record& r = st.records[k];
    EXPECT_EQ(r.number / window, k / window) << "record " << k << " is block " << r.number;
    if (r.number >= blocks) {
      ADD_FAILURE() << "block " << r.number << " is beyond the image";
      continue;
    }
    EXPECT_TRUE(r.data == zlibOf(all.substr(r.number * bs, bs), level)) << "block " << r.number;
    order.push_back(r.number);
  }
  std::vector<uint64_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a repeat";
  return order;
}

bool ascendingOrder(const std::vector<uint64_t>& order) {
  return std::is_sorted(order.begin(), order.end());
}

// ---- Round trips ----

struct PackCase {
  const char* name;
  std::vector<std::string> args;  // the image's path is added after them
  uint64_t blockSize;
  int level;
  bool shuffled;
  bool fromPipe;  // the image comes on standard input instead
};

void PrintTo(const PackCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values follow tessel-pack's interface: the header with block size
// and count, one record per block (zero-padded to a whole block), each the
// zlib data compress2 makes at the level, ascending or shuffled by the seed.
const PackCase kPackCases[] = {
    {"Defaults", {}, 65536, 6, false, false},
    {"DecimalSize", {"-b", "4096"}, 4096, 6, false, false},
    {"HexSizeFromPipe", {"-b", "0x1000", "-"}, 4096, 6, false, true},
    {"KSuffixShuffled", {"-b", "4K", "-s", "7"}, 4096, 6, true, false},
    {"MSuffixLevelNine", {"-b", "1M", "-l", "9"}, 1 << 20, 9, false, false},
    {"OddSizeLevelZeroShuffledFromPipe",
     {"-b", "1000", "-l", "0", "-s", "99"},
     1000,
     0,
     true,
     true},
    {"OneByteBlocksLevelOne", {"-b", "1", "-l", "1"}, 1, 1, false, false},
    {"LowerCaseSuffixFromPipe", {"-b", "2k", "-l", "3"}, 2048, 3, false, true},
};

class PackRoundTrip : public testing::TestWithParam<PackCase> {};

TEST_P(PackRoundTrip, StreamRebuildsTheImage) {
  const PackCase& c = GetParam();
  Scratch dir;
  // 300 KiB of text, zeros and noise: not a whole number of blocks.
  std::string image = mixedImage(307200 - 7);
  std::string path = dir.path("in.img");
  writeFile(path, image);

  std::vector<std::string> args = c.args;
  if (!c.fromPipe) args.push_back(path);
  PackResult packed = runPack(args, c.fromPipe ? image : "");
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");

  Stream st;
  parseStream(packed.out, st);
  EXPECT_EQ(st.blockSize, c.blockSize);
  uint64_t blocks = (image.size() + c.blockSize - 1) / c.blockSize;
  EXPECT_EQ(st.count, hex(blocks));
  std::vector<uint64_t> order = expectBlocks(st, image, c.level);
  EXPECT_EQ(!ascendingOrder(order), c.shuffled);

  // The same arguments give the same stream.
  EXPECT_EQ(runPack(args, c.fromPipe ? image : "").out, packed.out);

  // tessel rebuilds the padded image from it.
  Options o;
  o.in = Source::kPipe;
  Result r = runTessel(dir, packed.out, o);
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_TRUE(readFile(r.imagePath) == padded(image, c.blockSize));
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

// ---- Windows and cores ----

// An image of two whole windows and a bit, shuffled: the records of each
// window come before the next window's, shuffled among themselves; a file
// and a pipe, one core and all, give the same records in the same order.
TEST(PackWindows, ShuffledWithinEachWindowOnAnyInputAndCores) {
  Scratch dir;
  std::string image = mixedImage(2 * kWindowBytes + 100000);
  std::string path = dir.path("in.img");
  writeFile(path, image);
  const std::vector<std::string> args = {"-b", "64K", "-l", "1", "-s", "5"};
  std::string first;  // the stream of the first run
  for (bool fromPipe : {false, true})
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(fromPipe ? "FromPipe" : "FromFile") +
                   (cores == 1 ? "OneCore" : "AllCores"));
      std::vector<std::string> a = args;
      if (!fromPipe) a.push_back(path);
      PackOptions o;
      o.cores = cores;
      PackResult r = runPack(a, fromPipe ? image : "", o);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      Stream st;
      parseStream(r.out, st);
      // A pipe longer than a window: its length is not known at the header.
      EXPECT_EQ(st.count, fromPipe ? kUnknownCount : hex(514));
      if (!first.empty()) {
        EXPECT_TRUE(body(r.out) == body(first));
        continue;
      }
      first = r.out;
      std::vector<uint64_t> order = expectBlocks(st, image, 1);
      ASSERT_EQ(order.size(), 514u);
      for (size_t w = 0; w < 512; w += 256)
        EXPECT_FALSE(std::is_sorted(order.begin() + w, order.begin() + w + 256)) << "window " << w;
      Options t;
      Result rebuilt = runTessel(dir, r.out, t);
      EXPECT_EQ(rebuilt.status, 0);
      EXPECT_TRUE(readFile(rebuilt.imagePath) == padded(image, 65536));
    }
}

// ---- The block count ----

struct CountCase {
  const char* name;
  const char* blockSize;
  size_t imageBytes;
  PackSink out;
  std::string prefill;  // what the output file held, the stream written after it
  std::string count;    // the header's count field
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values follow the count rule: exact when the image's length is
// known before the header is written (a file; a pipe that ends within its
// first window); otherwise 16 zeros, written over with the count at the end
// where standard output can be written in place (not when it appends).
const CountCase kCountCases[] = {
    {"PipeWithinAWindow", "1M", kWindowBytes - 5, PackSink::kPipe, "", "10"},
    {"PipeOfExactlyAWindow", "1M", kWindowBytes, PackSink::kPipe, "", "10"},
    {"PipeBeyondAWindow", "1M", kWindowBytes + 1, PackSink::kPipe, "", kUnknownCount},
    {"PipeBeyondAWindowToAFile", "1M", kWindowBytes + 1, PackSink::kFile, "", "0000000000000011"},
    {"PipeBeyondAWindowToAFileAfterOtherOutput", "1M", kWindowBytes + 1, PackSink::kFile, "held\n",
     "0000000000000011"},
    {"PipeBeyondAWindowAppended", "1M", kWindowBytes + 1, PackSink::kAppend, "held\n",
     kUnknownCount},
    // Large blocks: what is read ahead on many cores is more than a window;
    // the count still depends on the first window alone.
    {"LargeBlocksPipeBeyondAWindow", "4M", kWindowBytes + 1, PackSink::kPipe, "", kUnknownCount},
    {"EmptyPipe", "1M", 0, PackSink::kPipe, "", "0"},
};

class PackCount : public testing::TestWithParam<CountCase> {};

TEST_P(PackCount, HeaderCount) {
  const CountCase& c = GetParam();
  Scratch dir;
  std::string image = mixedImage(c.imageBytes);
  PackOptions o;
  o.out = c.out;
  o.outPath = dir.path("out.zb");
  o.prefill = c.prefill;
  PackResult r = runPack({"-b", c.blockSize, "-l", "0"}, image, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.substr(0, c.prefill.size()), c.prefill);
  Stream st;
  parseStream(r.out.substr(c.prefill.size()), st);
  EXPECT_EQ(st.count, c.count);
  EXPECT_TRUE(ascendingOrder(expectBlocks(st, image, 0)));
}

INSTANTIATE_TEST_SUITE_P(Pack, PackCount, testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Usage ----

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // standard error, exactly
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values follow tessel-pack's usage: a usage error names what was
// wrong, then where to find the usage, with status 2; an image that cannot
// be read is named with the system's reason, with status 1; nothing reaches
// standard output, and every message begins with the program's name alone.
const UsageCase kUsageCases[] = {
    {"ZeroBlockSize",
     {"-b", "0"},
     2,
     std::string("tessel-pack: bad block size \"0\" ") + kBlockSizeForms + kHint},
    {"BlockSizeTooLarge",
     {"-b", "2G"},
     2,
     std::string("tessel-pack: bad block size \"2G\" ") + kBlockSizeForms + kHint},
    {"BlockSizeNotANumber",
     {"-b", "4Q"},
     2,
     std::string("tessel-pack: bad block size \"4Q\" ") + kBlockSizeForms + kHint},
    {"BlockSizeInKB",
     {"-b", "64KB"},
     2,
     std::string("tessel-pack: bad block size \"64KB\" ") + kBlockSizeForms + kHint},
    {"BlockSizeOverflowing",
     {"-b", "0x40000000000000000"},
     2,
     std::string("tessel-pack: bad block size \"0x40000000000000000\" ") + kBlockSizeForms + kHint},
    {"BlockSizeNegative",
     {"-b", "-4K"},
     2,
     std::string("tessel-pack: bad block size \"-4K\" ") + kBlockSizeForms + kHint},
    {"LevelOutOfRange",
     {"-l", "10"},
     2,
     std::string("tessel-pack: bad level \"10\" (0 to 9)\n") + kHint},
    {"BadSeed",
     {"-s", "-3"},
     2,
     std::string("tessel-pack: bad seed \"-3\" (an unsigned number)\n") + kHint},
    {"UnknownOption", {"-x"}, 2, std::string("tessel-pack: unknown option -x\n") + kHint},
    {"UnknownOptionAmongOthers",
     {"-l1", "-qb", "4K"},
     2,
     std::string("tessel-pack: unknown option -q\n") + kHint},
    {"UnknownLongOption",
     {"--fast=yes"},
     2,
     std::string("tessel-pack: unknown option --fast\n") + kHint},
    {"HelpWithAValue",
     {"--help=all"},
     2,
     std::string("tessel-pack: option --help takes no value\n") + kHint},
    {"VersionWithAValue",
     {"--version=2"},
     2,
     std::string("tessel-pack: option --version takes no value\n") + kHint},
    {"MissingValue", {"-s"}, 2, std::string("tessel-pack: option -s needs a value\n") + kHint},
    {"TwoImages",
     {"a.img", "b.img"},
     2,
     std::string("tessel-pack: unexpected argument \"b.img\" after the image \"a.img\"\n") + kHint},
    {"MissingImage",
     {"/nonexistent/image"},
     1,
     "tessel-pack: /nonexistent/image: No such file or directory\n"},
    {"ImageIsADirectory", {"/"}, 1, "tessel-pack: /: Is a directory\n"},
};

class PackUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(PackUsage, StatusAndMessage) {
  const UsageCase& c = GetParam();
  PackResult r = runPack(c.args, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Pack, PackUsage, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -h, --help and its abbreviation print the usage on standard output and
// read nothing, with status 0.
TEST(PackHelp, UsageOnStandardOutput) {
  PackResult h = runPack({"-h"}, "not read");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out.substr(0, h.out.find('\n') + 1),
            "usage: tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE]\n");
  for (const char* option : {"-b BLOCK_SIZE", "K, M or G", "-l LEVEL", "-s SEED", "16 MiB",
                             "-h, --help", "--version", "terminal"})
    EXPECT_NE(h.out.find(option), std::string::npos) << option;
  for (const char* alias : {"--help", "--he"}) {
    SCOPED_TRACE(alias);
    PackResult r = runPack({"-b", "4K", alias, "image.img"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, h.out);
  }
}

// --version and its abbreviation print the project's version, as tessel's
// --version does, on standard output and read nothing, with status 0;
// options before it are checked first.
TEST(PackVersion, VersionOnStandardOutput) {
  const std::string version = std::string("tessel-pack ") + TESSEL_VERSION + "\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, version, ""},
      {{"--vers"}, 0, version, ""},
      {{"-b", "4K", "--version", "image.img"}, 0, version, ""},
      {{"-b", "0", "--version"},
       2,
       "",
       std::string("tessel-pack: bad block size \"0\" ") + kBlockSizeForms + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    PackResult r = runPack(c.args, "not read");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Block sizes in every accepted form, up to the largest, on an empty image:
// the header alone.
TEST(PackSizes, SuffixesUpToTheLargest) {
  const struct {
    const char* arg;
    const char* header;
  } sizes[] = {
      {"1G", "zblocks: 40000000 0\n"},
      {"1g", "zblocks: 40000000 0\n"},
      {"2047M", "zblocks: 7ff00000 0\n"},
      {"3m", "zblocks: 300000 0\n"},
      {"2k", "zblocks: 800 0\n"},
      {"0x10K", "zblocks: 4000 0\n"},
      {"0X7fffffff", "zblocks: 7fffffff 0\n"},
      {"1", "zblocks: 1 0\n"},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.arg);
    PackResult r = runPack({"-b", s.arg}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, s.header);
  }
}

// ---- Where the stream goes ----

// A stream is never written to a terminal; a full device, a write past the
// file size limit (never the end by SIGXFSZ, started as a shell starts it)
// and an image that is also standard output are reported; standard output
// closed at the start is a failed write, never the image opened in its
// place. Status 1 for each; the stream up to the failure is written.
TEST(PackOutput, RefusalsAndFailures) {
  Scratch dir;
  std::string image = mixedImage(200000);
  std::string path = dir.path("in.img");
  writeFile(path, image);
  const std::string stream = runPack({path}, "").out;
  const uint64_t limit = stream.size() / 2;
  const std::string tooLarge = "tessel-pack: writing standard output: File too large\n";
  const struct {
    const char* name;
    PackSink out;
    bool imageIsOutput;
    std::string err;
    uint64_t fileLimit = 0;  // RLIMIT_FSIZE, 0 for none
    bool fromPipe = false;   // the image on standard input
  } steps[] = {
      {"Terminal", PackSink::kTerminal, false,
       "tessel-pack: standard output is a terminal; send the stream to a file or a pipe\n"},
      {"FullDevice", PackSink::kFull, false,
       "tessel-pack: writing standard output: No space left on device\n"},
      {"Closed", PackSink::kClosed, false,
       "tessel-pack: writing standard output: Bad file descriptor\n"},
      {"ImageIsOutput", PackSink::kFile, true,
       "tessel-pack: " + path + ": input file is output file\n"},
      {"ImageIsAppendedOutput", PackSink::kAppend, true,
       "tessel-pack: " + path + ": input file is output file\n"},
      {"FileLimitFromFile", PackSink::kFile, false, tooLarge, limit},
      {"FileLimitFromPipe", PackSink::kFile, false, tooLarge, limit, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    writeFile(path, image);
    PackOptions o;
    o.out = s.out;
    o.outPath = s.imageIsOutput ? path : dir.path("out.zb");
    o.prefill = s.imageIsOutput ? image : "";
    o.fileLimit = s.fileLimit;
    PackResult r = s.fromPipe ? runPack({}, image, o) : runPack({path}, "", o);
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.status, 1);
    if (s.imageIsOutput) {
      EXPECT_TRUE(r.out == image) << "the image changed";
    } else {
      EXPECT_TRUE(r.out == stream.substr(0, s.fileLimit)) << "the stream written";
    }
  }
}

// An image is never read from a terminal (nobody types one; it would end in
// an empty stream): with no image, or "-", and standard input a terminal,
// tessel-pack refuses with a hint, status 1, before reading; a named image,
// the usage, the version and usage errors are as ever, and a terminal on
// standard output is named first. A tessel-pack that read the terminal would
// get the line typed on it and then its end.
TEST(PackInput, TerminalRefused) {
  Scratch dir;
  const std::string image = mixedImage(100000);
  const std::string path = dir.path("in.img");
  writeFile(path, image);
  const std::string stream = runPack({path}, "").out;
  const std::string refused =
      std::string(
          "tessel-pack: standard input is a terminal; tessel-pack reads the image from "
          "a file or a pipe\n") +
      kHint;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    PackSink sink = PackSink::kPipe;
  } cases[] = {
      {"NoImage", {}, 1, "", refused},
      {"Dash", {"-"}, 1, "", refused},
      {"WithOptions", {"-b", "4K", "-s", "1", "-l", "0"}, 1, "", refused},
      {"NamedImage", {path}, 0, stream, ""},
      {"Help", {"-h"}, 0, runPack({"-h"}, "").out, ""},
      {"Version", {"--version"}, 0, std::string("tessel-pack ") + TESSEL_VERSION + "\n", ""},
      {"UsageError",
       {"-l", "x"},
       2,
       "",
       std::string("tessel-pack: bad level \"x\" (0 to 9)\n") + kHint},
      {"OutputTerminalToo",
       {},
       1,
       "",
       "tessel-pack: standard output is a terminal; send the stream to a file or a pipe\n",
       PackSink::kTerminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackOptions o;
    o.terminalInput = true;
    o.out = c.sink;
    PackResult r = runPack(c.args, "typed on the terminal\n", o);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes out";
  }
}

// ---- Images tessel could not place ----

// tessel places blocks 0 to 0x7fffffff. An image of more blocks than that
// (a sparse file, so the test makes it at once) is refused before anything
// is written, with a message naming the count, the limit and the smallest
// block size that would do: status 1, at once, and no stream at all.
TEST(PackTooManyBlocks, RefusedBeforeTheHeader) {
  Scratch dir;
  const std::string path = dir.path("sparse.img");
  const struct {
    const char* size;  // -b
    uint64_t bytes;    // the image's length
    std::string err;
  } cases[] = {
      {"1", (uint64_t(1) << 31) + 1,
       "tessel-pack: " + path +
           ": 2147483649 blocks of 1 bytes, more than the 2147483648 tessel can place; a block "
           "size of 2 or more would do\n"},
      {"4K", (uint64_t(1) << 43) + 1,
       "tessel-pack: " + path +
           ": 2147483649 blocks of 4096 bytes, more than the 2147483648 tessel can place; a "
           "block size of 4097 or more would do\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, off_t(c.bytes)) != 0) {
      ::close(fd);
      GTEST_SKIP() << "no sparse file of " << c.bytes << " bytes here";
    }
    ::close(fd);
    for (PackSink out : {PackSink::kPipe, PackSink::kFile}) {
      PackOptions o;
      o.out = out;
      o.outPath = dir.path("out.zb");
      PackResult r = runPack({"-b", c.size, path}, "", o);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- Memory ----

// A 256 MiB image through a pipe, shuffled, under an address-space limit of
// 128 MiB (a packer that held the image would need it all): every block
// comes out once, in its window, whole.
TEST(PackMemory, LargePipeUnderAnAddressLimit) {
#if TESSEL_SANITIZED
  GTEST_SKIP() << "address limits do not mix with sanitizer shadow memory";
#endif
  if (sizeof(void*) != 8) GTEST_SKIP() << "the emulator of a 32-bit build reserves its own space";
  const uint64_t bs = 65536, blocks = 4096;  // 256 MiB
  // Block n: its number, then zeros; the last block half full.
  auto contents = [&](uint64_t n) {
    std::string b(n + 1 == blocks ? bs / 2 : bs, '\0');
    std::memcpy(b.data(), &n, sizeof n);
    return b;
  };
  uint64_t fed = 0;
  PackOptions o;
  o.addressLimit = uint64_t(128) << 20;
  o.feed = [&](std::string& piece) {
    if (fed == blocks) return false;
    piece = contents(fed++);
    return true;
  };
  PackResult r = runPack({"-b", "64K", "-l", "1", "-s", "11"}, "", o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Stream st;
  parseStream(r.out, st);
  EXPECT_EQ(st.count, kUnknownCount);
  ASSERT_EQ(st.records.size(), blocks);
  std::vector<bool> seen(blocks);
  const uint64_t window = kWindowBytes / bs;
  for (size_t k = 0; k < st.records.size(); ++k) {
    const Record& rec = st.records[k];
    ASSERT_LT(rec.number, blocks);
    EXPECT_FALSE(seen[rec.number]) << "block " << rec.number << " twice";
    seen[rec.number] = true;
    EXPECT_EQ(rec.number / window, k / window) << "record " << k;
    std::string out;
    EXPECT_EQ(inflateLikeTessel(rec.data, bs, out), Z_OK);
    std::string want = contents(rec.number);
    want.resize(bs, '\0');
    EXPECT_TRUE(out == want) << "block " << rec.number;
  }
}

// ---- A block device ----

// A loop device over an image (where this test may make one: as root, with
// losetup) packs as the image file itself does.
TEST(PackDevice, LoopDeviceAsItsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  Scratch dir;
  std::string path = dir.path("device.img");
  std::string image = mixedImage(3 << 20);
  writeFile(path, image);
  std::string list = dir.path("loop");
  std::string attach = "losetup -f --show '" + path + "' > '" + list + "' 2>/dev/null";
  if (std::system(attach.c_str()) != 0) GTEST_SKIP() << "no loop device here";
  std::string device = readFile(list);
  device.resize(device.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() {
      if (std::system(("losetup -d '" + device + "'").c_str()) != 0)
        std::fprintf(stderr, "could not detach %s\n", device.c_str());
    }
  } detach{device};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-b", "64K"}, {"-b", "5000", "-s", "3", "-l", "1"}}) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> a = args;
    a.push_back(device);
    PackResult fromDevice = runPack(a, "");
    a.back() = path;
    PackResult fromFile = runPack(a, "");
    EXPECT_EQ(fromDevice.status, 0);
    EXPECT_EQ(fromDevice.err, "");
    EXPECT_TRUE(fromDevice.out == fromFile.out);
    Stream st;
    parseStream(fromDevice.out, st);
    EXPECT_EQ(st.count, hex((image.size() + st.blockSize - 1) / st.blockSize));
  }
}

}  // namespace
