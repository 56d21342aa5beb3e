// tessel under careless use, through its built binary: standard streams
// closed at the start, --help and --version, a terminal as standard input,
// standard error in the image file, an output opened for appending. Each
// case runs on one CPU and on all, with the same expected standard output
// and error, exit status and image bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessel_run.h"

using namespace tesseltest;

namespace {

constexpr uint32_t kSize = 512;  // block size of the streams below

std::string coresName(unsigned cores) {
  return cores == 1 ? "OneCore" : "AllCores";
}

const auto kCores = testing::Values(1u, 0u);

// What the output file held before each run, so that bytes no block covers
// can be seen to keep it.
const std::string kHeld(3000, 'h');

std::string ascending(uint32_t first, uint32_t last) {
  std::string s = headerLine(kSize, last - first + 1);
  for (uint32_t n = first; n <= last; ++n) s += blockRecord(n, kSize);
  return s;
}

// `held` with blocks first..last of blockContents laid over it at their offsets.
std::string imageWith(std::string held, uint32_t first, uint32_t last) {
  for (uint32_t n = first; n <= last; ++n) {
    size_t at = size_t(n) * kSize;
    if (held.size() < at + kSize) held.resize(at + kSize, '\0');
    held.replace(at, kSize, blockContents(n, kSize));
  }
  return held;
}

void expectBytes(const std::string& got, const std::string& want) {
  ASSERT_EQ(got.size(), want.size()) << "image size";
  auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_TRUE(diff.first == got.end()) << "image differs first at byte " << (diff.first - got.begin());
}

// ---- Standard streams closed at the start ----

struct ClosedCase {
  std::string name;
  Source in;
  Sink out;
  ErrSink err;
  std::string stream;
  std::string stderrBytes;  // standard error, exactly (nothing when it is closed)
  int status;
  std::string image;        // the output file afterwards (Sink::kFile)
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values: what tessel does on one CPU, where it opens nothing of
// its own. A closed standard input reads as an empty stream (a read error
// is taken as the end of input), a closed standard output fails at the
// first block's seek, a closed standard error loses the messages only.
std::vector<ClosedCase> closedCases() {
  std::string ten = ascending(0, 9);
  std::string all = imageWith(kHeld, 0, 9);
  std::string cut = ascending(0, 4) + "zblock: 5 40\nshort";
  return {
      {"InputClosed", Source::kClosed, Sink::kFile, ErrSink::kPipe, ten, "\n", 0, kHeld},
      {"OutputClosedFromFile", Source::kFile, Sink::kClosed, ErrSink::kPipe, ten,
       progressMarks({0}) + "fseek: Bad file descriptor\n", 1, ""},
      {"OutputClosedFromPipe", Source::kPipe, Sink::kClosed, ErrSink::kPipe, ten,
       progressMarks({0}) + "fseek: Bad file descriptor\n", 1, ""},
      {"ErrorClosedFromFile", Source::kFile, Sink::kFile, ErrSink::kClosed, ten, "", 0, all},
      {"ErrorClosedFromPipe", Source::kPipe, Sink::kFile, ErrSink::kClosed, ten, "", 0, all},
      {"ErrorClosedShortRead", Source::kPipe, Sink::kFile, ErrSink::kClosed, cut, "", 1,
       imageWith(kHeld, 0, 4)},
  };
}

class TesselClosed : public testing::TestWithParam<std::tuple<ClosedCase, unsigned>> {};

TEST_P(TesselClosed, AsOnOneCore) {
  const auto& [c, cores] = GetParam();
  Scratch dir;
  Options o;
  o.in = c.in;
  o.out = c.out;
  o.err = c.err;
  o.cores = cores;
  o.prefill = kHeld;
  Result r = runTessel(dir, c.stream, o);
  EXPECT_EQ(r.err, c.stderrBytes);
  EXPECT_EQ(r.status, c.status);
  if (c.out == Sink::kFile) expectBytes(readFile(r.imagePath), c.image);
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselClosed, testing::Combine(testing::ValuesIn(closedCases()), kCores),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + coresName(std::get<1>(info.param));
                         });

// ---- Help, terminals, shared and appending outputs ----

// The usage text, as the manual page gives it.
const std::string kUsage =
    "usage: tessel [BLOCK...] < STREAM > IMAGE\n"
    "Rebuilds a raw image from the zblock stream on standard input: each block\n"
    "is inflated and written at offset block number x block size into the\n"
    "seekable file on standard output (a regular file or a block device), which\n"
    "is never truncated. BLOCK numbers (decimal, 0x hexadecimal or 0 octal) are\n"
    "extracted one after another in stream order; -1 stands for any block; with\n"
    "none, every block is extracted. Progress marks and messages go to standard\n"
    "error.\n"
    "  tessel --help      print this text\n"
    "  tessel --version   print the version\n";

const std::string kTerminalHint =
    "Standard input is a terminal; tessel reads a zblock stream from a file or a pipe\n";
const std::string kSharedLine =
    "Standard output and standard error are the same file; the messages would be written "
    "into the image\n";

struct UseCase {
  std::string name;
  std::vector<std::string> args;
  Source in;
  Sink out;
  ErrSink err;
  std::string prefill;      // what the output file holds before the run
  std::string outBytes;     // standard output through a pipe or a terminal
  std::string stderrBytes;  // standard error through its pipe
  int status;
  std::string image;        // the output file afterwards, where there is one
  bool readsNothing;        // ends before any input is there (from a pipe)
};

void PrintTo(const UseCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values: --help and --version alone print on standard output,
// exit 0 and read nothing; any other argument is a block number (strtol,
// base 0: text without a number is 0). A terminal as standard input is
// refused with a hint and the usage (status 1). Standard output and error
// on the same regular file are refused before anything is read (status 1):
// an empty file then holds the one line, any other is left as it was; a
// pipe, a terminal or /dev/null shared by both is used as ever. An output
// opened for appending takes the blocks at their offsets.
std::vector<UseCase> useCases() {
  std::string ten = ascending(0, 9);
  std::string version = std::string("tessel ") + TESSEL_VERSION + "\n";
  std::string seekFails = progressMarks({0}) + "fseek: Illegal seek\n";
  const auto file = Sink::kFile, pipe = Sink::kPipe;
  const auto errPipe = ErrSink::kPipe;
  return {
      {"Help", {"--help"}, Source::kPipe, pipe, errPipe, "", kUsage, "", 0, "", true},
      {"Version", {"--version"}, Source::kPipe, pipe, errPipe, "", version, "", 0, "", true},
      {"HelpAtATerminal", {"--help"}, Source::kTerminal, pipe, errPipe, "", kUsage, "", 0, "", false},
      {"HelpBesideABlockIsABlock", {"--help", "3"}, Source::kFile, file, errPipe, kHeld, "",
       progressMarks({0, 3}) + "\n", 0, imageWith(imageWith(kHeld, 0, 0), 3, 3), false},
      {"ShortHelpIsABlock", {"-h"}, Source::kFile, file, errPipe, kHeld, "",
       progressMarks({0}) + "\n", 0, imageWith(kHeld, 0, 0), false},
      {"FileNameIsABlock", {"disk.zb"}, Source::kFile, file, errPipe, kHeld, "",
       progressMarks({0}) + "\n", 0, imageWith(kHeld, 0, 0), false},
      {"TerminalInput", {}, Source::kTerminal, file, errPipe, kHeld, "", kTerminalHint + kUsage, 1,
       kHeld, false},
      {"TerminalInputWithBlocks", {"3", "5"}, Source::kTerminal, file, errPipe, kHeld, "",
       kTerminalHint + kUsage, 1, kHeld, false},
      {"SharedEmptyFile", {}, Source::kPipe, file, ErrSink::kOutput, "", "", "", 1, kSharedLine,
       true},
      {"SharedImageLeftAsItWas", {}, Source::kPipe, file, ErrSink::kOutput, kHeld, "", "", 1,
       kHeld, true},
      {"SharedEmptyFileOpenedTwice", {}, Source::kPipe, file, ErrSink::kOutputAgain, "", "", "",
       1, kSharedLine, true},
      {"SharedImageOpenedTwice", {}, Source::kPipe, file, ErrSink::kOutputAgain, kHeld, "", "", 1,
       kHeld, true},
      {"SharedBeforeTheTerminalHint", {}, Source::kTerminal, file, ErrSink::kOutput, kHeld, "", "",
       1, kHeld, false},
      {"SharedPipeAllowed", {}, Source::kFile, pipe, ErrSink::kOutput, "", seekFails, "", 1, "",
       false},
      {"SharedTerminalAllowed", {}, Source::kFile, Sink::kTerminal, ErrSink::kOutput, "",
       seekFails, "", 1, "", false},
      {"SharedNullAllowed", {}, Source::kFile, Sink::kNull, ErrSink::kOutput, "", "", "", 0, "",
       false},
      {"Appending", {}, Source::kPipe, Sink::kAppend, errPipe, kHeld, "",
       progressMarks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) + "\n", 0, imageWith(kHeld, 0, 9), false},
      {"AppendOnlyFile", {}, Source::kPipe, Sink::kAppendOnly, errPipe, kHeld, "",
       "fcntl: Operation not permitted (cannot clear O_APPEND on standard output)\n", 1, kHeld,
       true},
  };
}

class TesselUse : public testing::TestWithParam<std::tuple<UseCase, unsigned>> {};

TEST_P(TesselUse, Run) {
  const auto& [c, cores] = GetParam();
  Scratch dir;
  Options o;
  o.args = c.args;
  o.in = c.in;
  o.out = c.out;
  o.err = c.err;
  o.cores = cores;
  o.prefill = c.prefill;
  // From a pipe, the stream is held back until tessel has ended when it
  // must read nothing, else sent at once.
  if (c.readsNothing) o.withheldFrom = 0;
  Result r = runTessel(dir, ascending(0, 9), o);
  if (r.unsupported) GTEST_SKIP() << "no append-only files here";
  EXPECT_EQ(r.piped, c.outBytes);
  EXPECT_EQ(r.err, c.stderrBytes);
  EXPECT_EQ(r.status, c.status);
  if (!r.imagePath.empty()) expectBytes(readFile(r.imagePath), c.image);
  if (c.readsNothing) {
    EXPECT_TRUE(r.exitedBeforeRest);
  }
  // Whoever shares an appending output goes on appending after the run.
  if (c.out == Sink::kAppend) {
    EXPECT_TRUE(r.appending);
  }
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselUse, testing::Combine(testing::ValuesIn(useCases()), kCores),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + coresName(std::get<1>(info.param));
                         });

// ---- Outputs that refuse some writes ----

struct FaultCase {
  std::string name;
  Sink out;
  uint64_t fileLimit;       // RLIMIT_FSIZE, 0 for none
  std::string prefill;
  std::vector<int> blocks;  // stream order: n >= 0 data block n, ~n zero block n
  std::string stderrBytes;
  std::string image;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values: a block that cannot be written fails at that block, as
// its write would ("fwrite" with the system's error), also when it is a
// zero block that an extension at the end could have stood for; what only
// the extension finds is reported at the end as its own call, with the size
// it was to give. Blocks before the failure remain, and the extension over
// the zero blocks left to it is still made.
std::vector<FaultCase> faultCases() {
  std::string zeros(kSize, '\0');
  std::string d0 = blockContents(0, kSize), d2 = blockContents(2, kSize);
  return {
      {"ReadOnlyOutput", Sink::kReadOnly, 0, kHeld, {~8, 0},
       progressMarks({8}) + "fwrite: Bad file descriptor\n", kHeld},
      {"FileLimitAtAZeroBlock", Sink::kFile, 2 * kSize + kSize / 2, "", {0, ~1, ~3, 2},
       progressMarks({0, 1, 3}) + "fwrite: File too large\n", d0 + zeros},
      {"FileLimitInsideAZeroBlock", Sink::kFile, 2 * kSize + kSize / 2, "", {0, ~2},
       progressMarks({0, 2}) + "fwrite: File too large\n",
       d0 + zeros + std::string(kSize / 2, '\0')},
      {"FileThatMayNotGrow", Sink::kSealed, 0, std::string(kSize, 'h'), {0, ~4, 0},
       progressMarks({0, 4, 0}) +
           "ftruncate: Operation not permitted (extending the image to 2560 bytes)\n",
       d0},
  };
}

class TesselOutputFault : public testing::TestWithParam<std::tuple<FaultCase, unsigned>> {};

TEST_P(TesselOutputFault, ReportedAtItsBlock) {
  const auto& [c, cores] = GetParam();
  std::string stream = headerLine(kSize);
  for (int code : c.blocks) {
    uint32_t n = uint32_t(code >= 0 ? code : ~code);
    stream += record(n, zlibOf(code >= 0 ? blockContents(n, kSize) : std::string(kSize, '\0')));
  }
  Scratch dir;
  Options o;
  o.out = c.out;
  o.fileLimit = c.fileLimit;
  o.cores = cores;
  o.prefill = c.prefill;
  Result r = runTessel(dir, stream, o);
  EXPECT_EQ(r.err, c.stderrBytes);
  EXPECT_EQ(r.status, 1);
  expectBytes(readFile(r.imagePath), c.image);
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselOutputFault,
                         testing::Combine(testing::ValuesIn(faultCases()), kCores),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + coresName(std::get<1>(info.param));
                         });

}  // namespace
