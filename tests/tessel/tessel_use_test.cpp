// SPDX-License-Identifier: GPL-2.0-only
// tessel under careless use, through its built binary: standard streams
// closed, unreadable or gone, --help and --version, a terminal as standard
// input, standard error in the image file, standard input and output on one
// file, an output opened for appending, outputs that refuse writes,
// interrupt signals while the input stalls. Each
// case runs on one CPU and on all, with the same expected standard output
// and error, exit status and image bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tessel_run.h"

using namespace tesseltest;

namespace {

constexpr uint32_t kSize = 512;  // block size of the streams below

const auto kCores = testing::Values(1u, 0u);

// A case of one of the tables below, run on one CPU or on all (0).
template <typename Case>
using OnCores = std::tuple<Case, unsigned>;

// Its test's name, which also names it in test listings and failures.
template <typename Case>
std::string nameOf(const OnCores<Case>& param) {
  return std::get<0>(param).name + coresName(std::get<1>(param));
}

template <typename Case>
void PrintTo(const OnCores<Case>& param, std::ostream* os) {
  *os << nameOf(param);
}

const auto caseName = [](const auto& info) { return nameOf(info.param); };

// What the output file held before each run, so that bytes no block covers
// can be seen to keep it.
const std::string kHeld(3000, 'h');

std::string ascending(uint32_t first, uint32_t last) {
  std::string s = headerLine(kSize, last - first + 1);
  for (uint32_t n = first; n <= last; ++n) s += blockRecord(n, kSize);
  return s;
}

// The progress marks of blocks first..last.
std::string marksOf(uint32_t first, uint32_t last) {
  std::string s;
  for (uint32_t n = first; n <= last; ++n) s += progressMarks({n});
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
  EXPECT_TRUE(diff.first == got.end())
      << "image differs first at byte " << (diff.first - got.begin());
}

// ---- Standard streams closed, unreadable or gone ----

// A stream and, from a socket, where its peer resets the connection: after
// `sentBeforeReset` bytes, once standard error holds `resetOn` (tessel then
// waits for more).
struct Sent {
  Sent(std::string bytes, size_t sentBeforeReset = SIZE_MAX, std::string resetOn = "")
      : bytes(std::move(bytes)), sentBeforeReset(sentBeforeReset), resetOn(std::move(resetOn)) {}
  std::string bytes;
  size_t sentBeforeReset;
  std::string resetOn;
};

struct ClosedCase {
  std::string name;
  Source in;
  Sink out;
  ErrSink err;
  Sent stream;
  std::string stderrBytes;  // standard error, exactly (what reached it)
  int status;
  std::string image;  // the output file afterwards (Sink::kFile)
};

// Expected values: what tessel does on one CPU, where it opens nothing of
// its own. A standard input that cannot be read (closed, a directory, open
// for writing only, a connection reset by its peer) is a fatal error at the
// read that fails: "read: <error>" on a line of its own, status 1, the
// blocks read in full before it placed and the zero blocks left to the
// extension added. A closed standard output fails at the first block's
// seek. A standard error closed, or a pipe whose reader has gone, loses
// the messages only; a full non-blocking one loses none. The status stays
// what the run makes it.
std::vector<ClosedCase> closedCases() {
  std::string ten = ascending(0, 9);
  std::string all = imageWith(kHeld, 0, 9);
  std::string cut = ascending(0, 4) + "zblock: 5 40\nshort";
  std::string many = ascending(0, 1499);  // more marks than a pipe of one page holds
  std::string reset = "read: Connection reset by peer\n";
  // Sixteen records over a connection: reset after four of them, or inside
  // the fifth's data (also where it is longer than its compressed buffer);
  // or after a block of zeros beyond the file's end.
  std::string four = headerLine(kSize, 16);
  for (uint32_t n = 0; n <= 3; ++n) four += blockRecord(n, kSize);
  std::string sixteen = four;
  for (uint32_t n = 4; n <= 15; ++n) sixteen += blockRecord(n, kSize);
  std::string record4 = blockRecord(4, kSize);
  size_t inside4 = four.size() + record4.find('\n') + 1 + 20;
  // Stored data longer than the compressed buffer: inflated as it arrives.
  std::string long4 = zlibOf(blockContents(4, 4 * kSize), 0);
  std::string longSixteen = four + record(4, long4) + sixteen.substr(four.size() + record4.size());
  size_t insideLong4 = four.size() + record(4, long4).find('\n') + 1 + long4.size() / 2;
  std::string zeros =
      headerLine(kSize) + record(9, zlibOf(std::string(kSize, '\0'))) + blockRecord(0, kSize);
  const auto file = Sink::kFile;
  const auto errPipe = ErrSink::kPipe;
  return {
      {"InputClosed", Source::kClosed, file, errPipe, ten, "read: Bad file descriptor\n", 1, kHeld},
      {"InputDirectory", Source::kDirectory, file, errPipe, ten, "read: Is a directory\n", 1,
       kHeld},
      {"InputWriteOnlyFile", Source::kWriteOnlyFile, file, errPipe, ten,
       "read: Bad file descriptor\n", 1, kHeld},
      {"InputWriteOnlyPipe", Source::kWriteOnlyPipe, file, errPipe, ten,
       "read: Bad file descriptor\n", 1, kHeld},
      {"InputResetBetweenRecords",
       Source::kSocket,
       file,
       errPipe,
       {sixteen, four.size(), marksOf(0, 3)},
       marksOf(0, 3) + "\n" + reset,
       1,
       imageWith(kHeld, 0, 3)},
      {"InputResetInsideARecord",
       Source::kSocket,
       file,
       errPipe,
       {sixteen, inside4, marksOf(0, 4)},
       marksOf(0, 4) + "\n" + reset,
       1,
       imageWith(kHeld, 0, 3)},
      {"InputResetInsideALongRecord",
       Source::kSocket,
       file,
       errPipe,
       {longSixteen, insideLong4, marksOf(0, 4)},
       marksOf(0, 4) + "\n" + reset,
       1,
       imageWith(kHeld, 0, 3)},
      {"InputResetAfterZeroBlocks",
       Source::kSocket,
       file,
       errPipe,
       {zeros + ten, zeros.size(), progressMarks({9, 0})},
       progressMarks({9, 0}) + "\n" + reset,
       1,
       imageWith(kHeld, 0, 0) + std::string(10 * kSize - kHeld.size(), '\0')},
      {"InputUnreadErrorGone", Source::kDirectory, file, ErrSink::kGone, ten, "", 1, kHeld},
      {"OutputClosedFromFile", Source::kFile, Sink::kClosed, ErrSink::kPipe, ten,
       progressMarks({0}) + "fseek: Bad file descriptor\n", 1, ""},
      {"OutputClosedFromPipe", Source::kPipe, Sink::kClosed, ErrSink::kPipe, ten,
       progressMarks({0}) + "fseek: Bad file descriptor\n", 1, ""},
      {"ErrorClosedFromFile", Source::kFile, Sink::kFile, ErrSink::kClosed, ten, "", 0, all},
      {"ErrorClosedFromPipe", Source::kPipe, Sink::kFile, ErrSink::kClosed, ten, "", 0, all},
      {"ErrorClosedShortRead", Source::kPipe, Sink::kFile, ErrSink::kClosed, cut, "", 1,
       imageWith(kHeld, 0, 4)},
      {"ErrorGoneFromFile", Source::kFile, file, ErrSink::kGone, ten, "", 0, all},
      {"ErrorGoneFromPipe", Source::kPipe, file, ErrSink::kGone, ten, "", 0, all},
      {"ErrorGoneShortRead", Source::kPipe, file, ErrSink::kGone, cut, "", 1,
       imageWith(kHeld, 0, 4)},
      {"ErrorGoneAfterOneByteFromFile", Source::kFile, file, ErrSink::kFirstByte, many, "\r", 0,
       imageWith(kHeld, 0, 1499)},
      {"ErrorGoneAfterOneByteFromPipe", Source::kPipe, file, ErrSink::kFirstByte, many, "\r", 0,
       imageWith(kHeld, 0, 1499)},
      {"ErrorFullNonBlockingFromFile", Source::kFile, file, ErrSink::kNonBlocking, many,
       marksOf(0, 1499) + "\n", 0, imageWith(kHeld, 0, 1499)},
      {"ErrorFullNonBlockingFromPipe", Source::kPipe, file, ErrSink::kNonBlocking, many,
       marksOf(0, 1499) + "\n", 0, imageWith(kHeld, 0, 1499)},
  };
}

class TesselClosed : public testing::TestWithParam<OnCores<ClosedCase>> {};

TEST_P(TesselClosed, AsOnOneCore) {
  const auto& [c, cores] = GetParam();
  Scratch dir;
  Options o;
  o.in = c.in;
  o.out = c.out;
  o.err = c.err;
  o.cores = cores;
  o.prefill = kHeld;
  o.withheldFrom = c.stream.sentBeforeReset;
  o.releaseOn = c.stream.resetOn;
  Result r = runTessel(dir, c.stream.bytes, o);
  EXPECT_EQ(r.killedBy, 0);
  EXPECT_EQ(r.err, c.stderrBytes);
  EXPECT_EQ(r.status, c.status);
  if (c.out == Sink::kFile) expectBytes(readFile(r.imagePath), c.image);
  if (!c.stream.resetOn.empty()) {
    EXPECT_TRUE(r.errBeforeRest) << "standard error before the reset: " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselClosed,
                         testing::Combine(testing::ValuesIn(closedCases()), kCores), caseName);

// ---- Help, terminals, shared and appending outputs ----

// The usage text, typed in as tessel is to print it.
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
const std::string kSameInputLine =
    "Standard input and standard output are the same file; the image would be written over "
    "the stream\n";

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
  std::string image;  // the output file afterwards, where there is one
  bool readsNothing;  // ends before any input is there (from a pipe)
};

// Expected values: --help and --version alone print on standard output,
// exit 0 and read nothing; any other argument is a block number (strtol,
// base 0: text without a number is 0). A terminal as standard input is
// refused with a hint and the usage (status 1). Standard output and error
// on the same regular file are refused before anything is read (status 1):
// an empty file then holds the one line, any other is left as it was; a
// pipe, a terminal or /dev/null shared by both is used as ever. Standard
// input and output on the same file are refused before anything is read
// or written (status 1), the file left as it was. An output opened for
// appending takes the blocks at their offsets.
std::vector<UseCase> useCases() {
  std::string ten = ascending(0, 9);
  std::string version = std::string("tessel ") + TESSEL_VERSION + "\n";
  std::string seekFails = progressMarks({0}) + "fseek: Illegal seek\n";
  const auto file = Sink::kFile, pipe = Sink::kPipe;
  const auto errPipe = ErrSink::kPipe;
  return {
      {"Help", {"--help"}, Source::kPipe, pipe, errPipe, "", kUsage, "", 0, "", true},
      {"Version", {"--version"}, Source::kPipe, pipe, errPipe, "", version, "", 0, "", true},
      {"HelpAtATerminal",
       {"--help"},
       Source::kTerminal,
       pipe,
       errPipe,
       "",
       kUsage,
       "",
       0,
       "",
       false},
      {"HelpBesideABlockIsABlock",
       {"--help", "3"},
       Source::kFile,
       file,
       errPipe,
       kHeld,
       "",
       progressMarks({0, 3}) + "\n",
       0,
       imageWith(imageWith(kHeld, 0, 0), 3, 3),
       false},
      {"ShortHelpIsABlock",
       {"-h"},
       Source::kFile,
       file,
       errPipe,
       kHeld,
       "",
       progressMarks({0}) + "\n",
       0,
       imageWith(kHeld, 0, 0),
       false},
      {"FileNameIsABlock",
       {"disk.zb"},
       Source::kFile,
       file,
       errPipe,
       kHeld,
       "",
       progressMarks({0}) + "\n",
       0,
       imageWith(kHeld, 0, 0),
       false},
      {"TerminalInput",
       {},
       Source::kTerminal,
       file,
       errPipe,
       kHeld,
       "",
       kTerminalHint + kUsage,
       1,
       kHeld,
       false},
      {"TerminalInputWithBlocks",
       {"3", "5"},
       Source::kTerminal,
       file,
       errPipe,
       kHeld,
       "",
       kTerminalHint + kUsage,
       1,
       kHeld,
       false},
      {"SharedEmptyFile",
       {},
       Source::kPipe,
       file,
       ErrSink::kOutput,
       "",
       "",
       "",
       1,
       kSharedLine,
       true},
      {"SharedImageLeftAsItWas",
       {},
       Source::kPipe,
       file,
       ErrSink::kOutput,
       kHeld,
       "",
       "",
       1,
       kHeld,
       true},
      {"SharedEmptyFileOpenedTwice",
       {},
       Source::kPipe,
       file,
       ErrSink::kOutputAgain,
       "",
       "",
       "",
       1,
       kSharedLine,
       true},
      {"SharedImageOpenedTwice",
       {},
       Source::kPipe,
       file,
       ErrSink::kOutputAgain,
       kHeld,
       "",
       "",
       1,
       kHeld,
       true},
      {"SharedBeforeTheTerminalHint",
       {},
       Source::kTerminal,
       file,
       ErrSink::kOutput,
       kHeld,
       "",
       "",
       1,
       kHeld,
       false},
      {"SharedPipeAllowed",
       {},
       Source::kFile,
       pipe,
       ErrSink::kOutput,
       "",
       seekFails,
       "",
       1,
       "",
       false},
      {"SharedTerminalAllowed",
       {},
       Source::kFile,
       Sink::kTerminal,
       ErrSink::kOutput,
       "",
       seekFails,
       "",
       1,
       "",
       false},
      {"SharedNullAllowed",
       {},
       Source::kFile,
       Sink::kNull,
       ErrSink::kOutput,
       "",
       "",
       "",
       0,
       "",
       false},
      {"InputIsTheOutput",
       {},
       Source::kOutputFile,
       file,
       errPipe,
       ten,
       "",
       kSameInputLine,
       1,
       ten,
       false},
      {"InputIsTheAppendedOutput",
       {"3"},
       Source::kOutputFile,
       Sink::kAppend,
       errPipe,
       ten,
       "",
       kSameInputLine,
       1,
       ten,
       false},
      {"InputIsTheOutputDevice",
       {},
       Source::kOutputFile,
       Sink::kDevice,
       errPipe,
       ten,
       "",
       kSameInputLine,
       1,
       ten,
       false},
      {"InputIsTheOutputBesideStandardError",
       {},
       Source::kOutputFile,
       file,
       ErrSink::kOutput,
       ten,
       "",
       "",
       1,
       ten,
       false},
      {"Appending",
       {},
       Source::kPipe,
       Sink::kAppend,
       errPipe,
       kHeld,
       "",
       progressMarks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) + "\n",
       0,
       imageWith(kHeld, 0, 9),
       false},
      {"AppendOnlyFile",
       {},
       Source::kPipe,
       Sink::kAppendOnly,
       errPipe,
       kHeld,
       "",
       "fcntl: Operation not permitted (cannot clear O_APPEND on standard output)\n",
       1,
       kHeld,
       true},
  };
}

class TesselUse : public testing::TestWithParam<OnCores<UseCase>> {};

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
  if (r.unsupported) GTEST_SKIP() << "no append-only files or loop devices here";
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
                         caseName);

// ---- Outputs that refuse some writes ----

struct FaultCase {
  std::string name;
  Sink out;
  uint64_t fileLimit;  // RLIMIT_FSIZE, 0 for none
  std::string prefill;
  std::vector<int> blocks;  // stream order: n >= 0 data block n, ~n zero block n
  std::string stderrBytes;
  std::string image;
};

// Expected values: a block that cannot be written fails at that block, as
// its write would ("fwrite" with the system's error), also when it is a
// zero block that an extension at the end could have stood for; what only
// the extension finds is reported at the end as its own call, with the size
// it was to give, on a line of its own. Blocks before the failure remain, and the extension over
// the zero blocks left to it is still made. A write past the file size
// limit is such a failure, never the end of tessel by SIGXFSZ (started as
// a shell starts it). The same from a file and from a pipe.
std::vector<FaultCase> faultCases() {
  std::string zeros(kSize, '\0');
  std::string d0 = blockContents(0, kSize), d2 = blockContents(2, kSize);
  return {
      {"ReadOnlyOutput",
       Sink::kReadOnly,
       0,
       kHeld,
       {~8, 0},
       progressMarks({8}) + "fwrite: Bad file descriptor\n",
       kHeld},
      {"FileLimitAtAZeroBlock",
       Sink::kFile,
       2 * kSize + kSize / 2,
       "",
       {0, ~1, ~3, 2},
       progressMarks({0, 1, 3}) + "fwrite: File too large\n",
       d0 + zeros},
      {"FileLimitInsideAZeroBlock",
       Sink::kFile,
       2 * kSize + kSize / 2,
       "",
       {0, ~2},
       progressMarks({0, 2}) + "fwrite: File too large\n",
       d0 + zeros + std::string(kSize / 2, '\0')},
      {"FileLimitInsideZerosOverHeldBytes",
       Sink::kFile,
       2 * kSize + kSize / 2,
       std::string(4 * kSize, 'h'),
       {0, ~1, ~2, 3},
       progressMarks({0, 1, 2}) + "fwrite: File too large\n",
       d0 + zeros + std::string(kSize / 2, '\0') + std::string(kSize / 2 + kSize, 'h')},
      {"FileThatMayNotGrow",
       Sink::kSealed,
       0,
       std::string(kSize, 'h'),
       {0, ~4, 0},
       progressMarks({0, 4, 0}) +
           "\nftruncate: Operation not permitted (extending the image to 2560 bytes)\n",
       d0},
      {"FileThatMayNotGrowAfterAFailedWrite",
       Sink::kSealed,
       0,
       std::string(kSize, 'h'),
       {0, ~4, 6},
       progressMarks({0, 4, 6}) + "fwrite: Operation not permitted\n" +
           "ftruncate: Operation not permitted (extending the image to 2560 bytes)\n",
       d0},
  };
}

class TesselOutputFault : public testing::TestWithParam<OnCores<FaultCase>> {};

TEST_P(TesselOutputFault, ReportedAtItsBlock) {
  const auto& [c, cores] = GetParam();
  std::string stream = headerLine(kSize);
  for (int code : c.blocks) {
    uint32_t n = uint32_t(code >= 0 ? code : ~code);
    stream += record(n, zlibOf(code >= 0 ? blockContents(n, kSize) : std::string(kSize, '\0')));
  }
  for (Source in : {Source::kFile, Source::kPipe}) {
    SCOPED_TRACE(testing::PrintToString(in));
    Scratch dir;
    Options o;
    o.in = in;
    o.out = c.out;
    o.fileLimit = c.fileLimit;
    o.cores = cores;
    o.prefill = c.prefill;
    Result r = runTessel(dir, stream, o);
    EXPECT_EQ(r.killedBy, 0);
    EXPECT_EQ(r.err, c.stderrBytes);
    EXPECT_EQ(r.status, 1);
    expectBytes(readFile(r.imagePath), c.image);
  }
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselOutputFault,
                         testing::Combine(testing::ValuesIn(faultCases()), kCores), caseName);

// A block of several MiB goes out in more than one write: each part lands
// at its place, and a file size limit inside the block fails there, after
// the bytes before the limit.
TEST(TesselOutputFault, LargeBlockWrittenInParts) {
  const uint32_t size = 3 << 20;
  const std::string plain = blockContents(1, size);
  const std::string stream = headerLine(size) + record(1, zlibOf(plain));
  const std::string before(size, '\0');  // the hole before block 1
  struct Case {
    const char* name;
    uint64_t fileLimit;  // RLIMIT_FSIZE, 0 for none
    std::string stderrBytes;
    int status;
    std::string image;
  };
  const uint64_t cut = (5 << 20) / 2 + 7;  // inside the block's second MiB
  const Case cases[] = {
      {"Whole", 0, progressMarks({1}) + "\n", 0, before + plain},
      {"UpToAFileLimit", size + cut, progressMarks({1}) + "fwrite: File too large\n", 1,
       before + plain.substr(0, cut)},
  };
  Scratch dir;
  for (const Case& c : cases)
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + coresName(cores));
      Options o;
      o.fileLimit = c.fileLimit;
      o.cores = cores;
      Result r = runTessel(dir, stream, o);
      EXPECT_EQ(r.err, c.stderrBytes);
      EXPECT_EQ(r.status, c.status);
      expectBytes(readFile(r.imagePath), c.image);
    }
}

// ---- Interrupt signals ----

struct InterruptCase {
  std::string name;
  std::string head;          // the stream up to where it stalls
  std::string waitFor;       // standard error once tessel waits for more
  std::vector<int> signals;  // then sent in turn
  std::vector<int> ignored;  // signals ignored from the start
  std::string stderrBytes;
  int status;
  std::string image;  // over an output file that held kHeld (Sink::kSealed: 512 'h')
  Sink out = Sink::kFile;
  uint64_t descriptorLimit = 0;  // `ulimit -n`, 0 for as it is
};

// Expected values: a signal ends the reading; every block whose data has
// been read in full is reported and placed, the one whose data was still
// arriving is not written (its mark was out; the notice names it), zero
// blocks are added by the extension as at the end of input, the final
// newline and the notice follow, and the exit status is 128 + the signal.
// A fatal error met on the way (here the extension itself) wins: its
// message, status 1, no final newline. A signal ignored from the start
// stays ignored. None of it needs a free descriptor: at `ulimit -n` 4 only
// one is free beside the standard three, too few for a pipe of tessel's
// own; at 5 and 8 there is room for one or more.
std::vector<InterruptCase> interruptCases() {
  std::string h = headerLine(kSize);
  std::string three = h + blockRecord(0, kSize) + blockRecord(1, kSize) + blockRecord(2, kSize);
  std::string d3 = zlibOf(blockContents(3, kSize));
  std::string insideBlock3 =
      three + "zblock: 3 " + hex(d3.size()) + "\n" + d3.substr(0, d3.size() / 2);
  // Stored data longer than the compressed buffer: inflated as it arrives.
  std::string longData = zlibOf(blockContents(3, 4 * kSize), 0);
  std::string insideLong3 =
      three + "zblock: 3 " + hex(longData.size()) + "\n" + longData.substr(0, longData.size() / 2);
  std::string zeros = zlibOf(std::string(kSize, '\0'));
  std::string withZeros = h + record(9, zeros) + blockRecord(0, kSize) + "zblock: 5 100\n" + "abc";
  std::string sealed = h + blockRecord(0, kSize) + record(4, zeros) + "zblock: 6 100\nabc";
  std::string upTo2 = imageWith(kHeld, 0, 2);
  std::string marks0to3 = progressMarks({0, 1, 2, 3});
  std::vector<InterruptCase> fewDescriptors;
  for (uint64_t limit : {4, 5, 8})
    for (auto [sig, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}})
      fewDescriptors.push_back(
          {"Descriptors" + std::to_string(limit) + name,
           insideBlock3,
           marks0to3,
           {sig},
           {},
           marks0to3 + "\nInterrupted by " + name + "; block 0x3 not written\n",
           128 + sig,
           upTo2,
           Sink::kFile,
           limit});
  std::vector<InterruptCase> cases = {
      {"InsideABlock",
       insideBlock3,
       marks0to3,
       {SIGINT},
       {},
       marks0to3 + "\nInterrupted by SIGINT; block 0x3 not written\n",
       128 + SIGINT,
       upTo2},
      {"InsideALongRecord",
       insideLong3,
       marks0to3,
       {SIGTERM},
       {},
       marks0to3 + "\nInterrupted by SIGTERM; block 0x3 not written\n",
       128 + SIGTERM,
       upTo2},
      {"BetweenRecords",
       three,
       progressMarks({0, 1, 2}),
       {SIGTERM},
       {},
       progressMarks({0, 1, 2}) + "\nInterrupted by SIGTERM\n",
       128 + SIGTERM,
       upTo2},
      {"InsideALine",
       three + "zblock: 3 1",
       progressMarks({0, 1, 2}),
       {SIGHUP},
       {},
       progressMarks({0, 1, 2}) + "\nInterrupted by SIGHUP\n",
       128 + SIGHUP,
       upTo2},
      {"ZeroBlocksAdded",
       withZeros,
       progressMarks({9, 0, 5}),
       {SIGINT},
       {},
       progressMarks({9, 0, 5}) + "\nInterrupted by SIGINT; block 0x5 not written\n",
       128 + SIGINT,
       imageWith(kHeld, 0, 0) + std::string(10 * kSize - kHeld.size(), '\0')},
      {"IgnoredSignalStaysIgnored",
       insideBlock3,
       marks0to3,
       {SIGHUP, SIGTERM},
       {SIGHUP},
       marks0to3 + "\nInterrupted by SIGTERM; block 0x3 not written\n",
       128 + SIGTERM,
       upTo2},
      {"ExtensionFailsAfterASignal",
       sealed,
       progressMarks({0, 4, 6}),
       {SIGTERM},
       {},
       progressMarks({0, 4, 6}) +
           "\nftruncate: Operation not permitted (extending the image to 2560 bytes)\n",
       1,
       blockContents(0, kSize),
       Sink::kSealed},
  };
  cases.insert(cases.end(), fewDescriptors.begin(), fewDescriptors.end());
  return cases;
}

class TesselInterrupt : public testing::TestWithParam<OnCores<InterruptCase>> {};

TEST_P(TesselInterrupt, WhileTheInputStalls) {
  const auto& [c, cores] = GetParam();
  // The emulator of a cross build (and the script that starts it) needs
  // descriptors of its own.
  if (c.descriptorLimit > 0 && std::string(TESSEL_EMULATOR) != "")
    GTEST_SKIP() << "descriptor limits are the emulator's under emulation";
  Scratch dir;
  Options o;
  o.in = Source::kPipe;
  o.out = c.out;
  o.cores = cores;
  o.prefill = c.out == Sink::kSealed ? std::string(kSize, 'h') : kHeld;
  o.withheldFrom = c.head.size();
  o.releaseOn = c.waitFor;
  o.signals = c.signals;
  o.ignored = c.ignored;
  o.descriptorLimit = c.descriptorLimit;
  // The rest of the stream, never sent: the input stalls until tessel ends.
  Result r = runTessel(dir, c.head + std::string(4096, 'r'), o);
  EXPECT_TRUE(r.errBeforeRest) << "standard error before the signal: " << r.err;
  EXPECT_EQ(r.killedBy, 0);
  EXPECT_EQ(r.err, c.stderrBytes);
  EXPECT_EQ(r.status, c.status);
  expectBytes(readFile(r.imagePath), c.image);
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselInterrupt,
                         testing::Combine(testing::ValuesIn(interruptCases()), kCores), caseName);

// A second signal ends tessel at once, by that signal: here two arrive
// together (sent while tessel is stopped), and the one handled second ends
// it before the run can end on its own.
TEST(TesselInterruptTwice, EndsByTheSecondSignal) {
  std::string h = headerLine(kSize);
  std::string d3 = zlibOf(blockContents(3, kSize));
  std::string head = h + blockRecord(0, kSize) + blockRecord(1, kSize) + blockRecord(2, kSize) +
                     "zblock: 3 " + hex(d3.size()) + "\n" + d3.substr(0, 10);
  std::string marks0to3 = progressMarks({0, 1, 2, 3});
  for (unsigned cores : {1u, 0u}) {
    SCOPED_TRACE(coresName(cores));
    Scratch dir;
    Options o;
    o.in = Source::kPipe;
    o.cores = cores;
    o.prefill = kHeld;
    o.withheldFrom = head.size();
    o.releaseOn = marks0to3;
    o.signals = {SIGINT, SIGTERM};
    o.signalsWhileStopped = true;
    Result r = runTessel(dir, head + d3.substr(10) + "\n", o);
    EXPECT_TRUE(r.killedBy == SIGINT || r.killedBy == SIGTERM) << "ended by " << r.killedBy;
    // Where a thread of the run took the first signal while another took
    // the second, the run may have begun to end: its final lines, at most.
    EXPECT_EQ(r.err.substr(0, marks0to3.size()), marks0to3);
    EXPECT_EQ(readFile(r.imagePath).substr(0, 3 * kSize),
              imageWith(kHeld, 0, 2).substr(0, 3 * kSize));
  }
}

// ---- Another writer ----

// While tessel waits (its standard error full, as behind a paused pager),
// another writer puts a block of its own into the image: the final
// extension over the zero blocks left out only ever grows the file, so that
// block stays, beyond the image or inside the part the extension adds.
TEST(TesselOtherWriter, BlockAddedDuringTheRunStays) {
  const uint32_t blocks = 1500;  // more marks than a pipe of one page holds
  const std::string zeros = zlibOf(std::string(kSize, '\0'));
  const std::string theirs(kSize, 'w');
  struct Case {
    const char* name;
    uint32_t zeroBlock;   // left out, due at the final extension
    uint32_t theirBlock;  // where the other writer puts its block
  };
  const Case cases[] = {
      {"BeyondTheExtension", blocks + 10, blocks + 20},
      {"InsideTheExtension", blocks + 20, blocks + 10},
  };
  for (const Case& c : cases)
    for (Source in : {Source::kFile, Source::kPipe})
      for (unsigned cores : {1u, 0u}) {
        SCOPED_TRACE(std::string(c.name) + testing::PrintToString(in) + coresName(cores));
        std::string stream = headerLine(kSize) + record(c.zeroBlock, zeros);
        std::string marks = progressMarks({c.zeroBlock});
        for (uint32_t n = 0; n < blocks; ++n) {
          stream += blockRecord(n, kSize);
          marks += progressMarks({n});
        }
        Scratch dir;
        Options o;
        o.in = in;
        o.err = ErrSink::kStalled;
        o.cores = cores;
        const uint64_t at = uint64_t(c.theirBlock) * kSize;
        o.whileStalled = [&](const std::string& image) {
          std::string held = readFile(image);
          if (held.size() < at + kSize) held.resize(at + kSize, '\0');
          held.replace(at, kSize, theirs);
          // In place, as a writer of its own would: not a new file.
          int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::pwrite(fd, theirs.data(), kSize, off_t(at)), ssize_t(kSize));
          ::close(fd);
        };
        Result r = runTessel(dir, stream, o);
        EXPECT_EQ(r.err, marks + "\n");
        EXPECT_EQ(r.status, 0);
        std::string want = imageWith("", 0, blocks - 1);
        uint64_t length = std::max<uint64_t>(at, uint64_t(c.zeroBlock) * kSize) + kSize;
        want.resize(size_t(length), '\0');
        want.replace(size_t(at), kSize, theirs);
        expectBytes(readFile(r.imagePath), want);
      }
}

// ---- Where a seekable input is left ----

// The offset just past the data of record `number` in `stream`, and the
// offset of its line.
uint64_t dataEnd(const std::string& stream, uint32_t number) {
  size_t line = stream.find("zblock: " + hex(number) + " ");
  size_t nl = stream.find('\n', line);
  uint64_t length = std::stoull(stream.substr(stream.find(' ', line + 8) + 1, nl), nullptr, 16);
  return nl + 1 + length;
}
uint64_t recordStart(const std::string& stream, uint32_t number) {
  return stream.find("zblock: " + hex(number) + " ");
}

// A run that ends before the end of a seekable input leaves it just past
// the last record it dealt with: after the data of the last block asked
// for, or at the start of the record it could not place (a failed write or
// seek), so that a second run on the same input goes on from there; a short
// read is at the end of the input. From a pipe nothing can be given back,
// and the run is the same.
TEST(TesselInputOffset, JustPastTheLastRecordUsed) {
  const std::string zeros = zlibOf(std::string(kSize, '\0'));
  // Two parts, each with its header line, as streams cut apart and joined.
  const std::string parts = ascending(0, 4) + ascending(5, 9);
  const std::string ten = ascending(0, 9);
  const std::string far = headerLine(kSize) + blockRecord(0, kSize) + blockRecord(1, kSize) +
                          record(0x80000000u, zlibOf(blockContents(2, kSize))) + headerLine(kSize) +
                          blockRecord(3, kSize);
  const std::string cut = ascending(0, 4) + "zblock: 5 40\nshort";
  struct Run {
    std::vector<std::string> args;
    uint64_t fileLimit;
    std::string stderrBytes;
    int status;
  };
  struct Case {
    const char* name;
    std::string stream;
    Run first;
    uint64_t leftAt;  // where the first run leaves a file
    Run second;       // then, on the same input
    std::string image;
  };
  auto noSize = [](uint32_t n) {
    return progressMarks({n}) + "No block size for block 0x" + hex(n) +
           " before any header line; record skipped\n";
  };
  const std::string tooLarge = "fwrite: File too large\n";
  const std::vector<Case> cases = {
      {"AfterTheLastBlockAskedFor",
       parts,
       {{"3"}, 0, progressMarks({3}) + "\n", 0},
       dataEnd(parts, 3),
       {{"5"}, 0, progressMarks({5}) + "\n", 0},
       imageWith(imageWith(kHeld, 3, 3), 5, 5)},
      {"WithoutAHeaderOfItsOwn",
       ten,
       {{"3"}, 0, progressMarks({3}) + "\n", 0},
       dataEnd(ten, 3),
       {{"5"}, 0, noSize(5) + "\n", 0},
       imageWith(kHeld, 3, 3)},
      {"AtAFailedWrite",
       parts,
       {{}, 7 * kSize, progressMarks({0, 1, 2, 3, 4, 5, 6, 7}) + tooLarge, 1},
       recordStart(parts, 7),
       {{}, 0, noSize(7) + noSize(8) + noSize(9) + "\n", 0},
       imageWith(kHeld, 0, 6)},
      {"AtAFailedSeek",
       far,
       {{}, 0, progressMarks({0, 1, 0x80000000u}) + "fseek: Invalid argument\n", 1},
       recordStart(far, 0x80000000u),
       {{}, 0, noSize(0x80000000u) + progressMarks({3}) + "\n", 0},
       imageWith(imageWith(kHeld, 0, 1), 3, 3)},
      {"AtAShortRead",
       cut,
       {{}, 0, progressMarks({0, 1, 2, 3, 4, 5}) + "Short read at block 0x5\n", 1},
       cut.size(),
       {{}, 0, "\n", 0},
       imageWith(kHeld, 0, 4)},
  };
  for (const Case& c : cases)
    for (Source in : {Source::kFile, Source::kPipe})
      for (unsigned cores : {1u, 0u}) {
        SCOPED_TRACE(std::string(c.name) + testing::PrintToString(in) + coresName(cores));
        Scratch dir;
        Options o;
        o.in = in;
        o.cores = cores;
        o.prefill = kHeld;
        o.args = c.first.args;
        o.fileLimit = c.first.fileLimit;
        Result r = runTessel(dir, c.stream, o);
        EXPECT_EQ(r.err, c.first.stderrBytes);
        EXPECT_EQ(r.status, c.first.status);
        if (in == Source::kPipe) continue;
        EXPECT_EQ(r.inputOffset, int64_t(c.leftAt));
        o.prefill = readFile(r.imagePath);
        o.args = c.second.args;
        o.fileLimit = c.second.fileLimit;
        o.inputOffset = r.inputOffset;
        Result second = runTessel(dir, c.stream, o);
        EXPECT_EQ(second.err, c.second.stderrBytes);
        EXPECT_EQ(second.status, c.second.status);
        expectBytes(readFile(second.imagePath), c.image);
      }
}

// A signal that ends a run over a file (its standard error full, as behind
// a paused pager) leaves the input just past the last record whose block
// was placed, never past a block read but not placed: every block marked
// and placed lies before the offset, the next one after it.
TEST(TesselInputOffset, SignalLeavesItAfterTheBlocksPlaced) {
  // More than the run holds in flight on many CPUs, and more marks than a
  // pipe of one page holds.
  const uint32_t blocks = 20000;
  std::string stream = ascending(0, blocks - 1);
  for (unsigned cores : {1u, 0u}) {
    SCOPED_TRACE(coresName(cores));
    Scratch dir;
    Options o;
    o.err = ErrSink::kStalled;
    o.signals = {SIGINT};
    o.cores = cores;
    o.prefill = kHeld;
    Result r = runTessel(dir, stream, o);
    EXPECT_EQ(r.killedBy, 0);
    EXPECT_EQ(r.status, 128 + SIGINT);
    size_t notice = r.err.find("\nInterrupted by SIGINT");
    ASSERT_NE(notice, std::string::npos) << "the run ended before the signal";
    uint32_t marked = uint32_t(notice / 5);
    ASSERT_GT(marked, 0u);
    EXPECT_EQ(r.err.substr(0, notice), marksOf(0, marked - 1));
    // The block whose data was being read when the signal came is not
    // written, and its record is given back whole.
    std::string cut = "; block 0x" + hex(marked - 1) + " not written\n";
    uint32_t placed = marked;
    if (r.err.substr(notice) == "\nInterrupted by SIGINT" + cut) {
      placed = marked - 1;
      EXPECT_EQ(uint64_t(r.inputOffset), recordStart(stream, placed));
    } else {
      EXPECT_EQ(r.err.substr(notice), "\nInterrupted by SIGINT\n");
      EXPECT_GE(uint64_t(r.inputOffset), dataEnd(stream, placed - 1));
      EXPECT_LE(uint64_t(r.inputOffset), recordStart(stream, placed));
    }
    expectBytes(readFile(r.imagePath), placed ? imageWith(kHeld, 0, placed - 1) : kHeld);
  }
}

// ---- Blocks at negative offsets ----

// A block from 0x80000000 up (block size below 0x80000000) lies at a
// negative offset: refused before anything is written, with the seek's
// message, on every output that can seek (a dry run into /dev/null fails
// where the rebuild fails), for data and for a block of no bytes alike.
TEST(TesselNegativeOffset, RefusedOnEveryOutput) {
  const uint32_t far = 0x80000000u;
  const std::string head = headerLine(kSize) + blockRecord(0, kSize);
  const std::string data = head + record(far, zlibOf(blockContents(far, kSize)));
  const std::string empty = head + record(far, zlibOf(""));
  const std::string marks = progressMarks({0, far});
  const std::string fails = "fseek: Invalid argument\n";
  const std::string noBytes = "Uncompressed buffer bad size (0) at block 0x80000000\n";
  for (Sink out : {Sink::kFile, Sink::kNull, Sink::kDevice})
    for (bool zeroBytes : {false, true})
      for (Source in : {Source::kFile, Source::kPipe})
        for (unsigned cores : {1u, 0u}) {
          SCOPED_TRACE(std::to_string(int(out)) + (zeroBytes ? "NoBytes" : "Data") +
                       testing::PrintToString(in) + coresName(cores));
          Scratch dir;
          Options o;
          o.in = in;
          o.out = out;
          o.cores = cores;
          o.prefill = kHeld;
          Result r = runTessel(dir, zeroBytes ? empty : data, o);
          if (r.unsupported) continue;  // no loop device here
          EXPECT_EQ(r.err, marks + (zeroBytes ? noBytes : "") + fails);
          EXPECT_EQ(r.status, 1);
          if (out == Sink::kFile) expectBytes(readFile(r.imagePath), imageWith(kHeld, 0, 0));
        }
}

// ---- Zero blocks at the file size limit ----

// The largest offset a file in dir may have: found by seeking a file
// there; 0 when its file system takes offsets as far as they go.
int64_t largestFile(const Scratch& dir) {
  std::string path = dir.path("probe");
  writeFile(path, "");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t low = 0, high = INT64_MAX;
  if (::lseek(fd, off_t(high), SEEK_SET) >= 0) low = high;
  while (low < high) {
    int64_t mid = low + (high - low) / 2 + 1;
    if (::lseek(fd, off_t(mid), SEEK_SET) >= 0)
      low = mid;
    else
      high = mid - 1;
  }
  ::close(fd);
  return low == INT64_MAX || low >= (int64_t(1) << 62) ? 0 : low;
}

// A block of zeros left out of a file ends at a limit exactly as a block
// of data does: the same message and status, the file as long (up to the
// limit, zeros there), whether the limit is the process's (`ulimit -f`) or
// the file system's largest file (left out where there is none that tessel
// can reach).
TEST(TesselZeroAtTheLimit, EndsAsADataBlock) {
  Scratch dir;
  const uint64_t fileLimit = 2 * kSize + kSize / 2;
  const int64_t largest = largestFile(dir);
  const uint32_t big = 1 << 20;  // a block size that reaches the largest file
  const bool reachable = largest > 0 && largest % big != 0 && largest / big < 0x7fffffff;
  const uint32_t across = uint32_t(largest / big);
  struct Case {
    std::string name;
    uint32_t size;       // block size
    uint64_t fileLimit;  // RLIMIT_FSIZE, 0 for none
    uint32_t number;     // the block at the limit
    std::string tail;    // standard error after the marks
    int64_t length;      // of the file afterwards
  };
  std::vector<Case> cases = {
      {"AcrossAFileLimit", kSize, fileLimit, 2, "fwrite: File too large\n", int64_t(fileLimit)},
      {"BeyondAFileLimit", kSize, fileLimit, 3, "fwrite: File too large\n", int64_t(kSize)},
  };
  if (reachable) {
    cases.push_back({"AcrossTheLargestFile", big, 0, across, "fwrite: File too large\n", largest});
    cases.push_back(
        {"BeyondTheLargestFile", big, 0, across + 1, "fseek: Invalid argument\n", int64_t(big)});
  }
  for (const Case& c : cases)
    for (bool zero : {false, true})
      for (Source in : {Source::kFile, Source::kPipe})
        for (unsigned cores : {1u, 0u}) {
          SCOPED_TRACE(c.name + (zero ? "Zeros" : "Data") + testing::PrintToString(in) +
                       coresName(cores));
          std::string block = zero ? std::string(c.size, '\0') : blockContents(c.number, c.size);
          std::string stream =
              headerLine(c.size) + blockRecord(0, c.size) + record(c.number, zlibOf(block));
          Options o;
          o.in = in;
          o.cores = cores;
          o.fileLimit = c.fileLimit;
          Result r = runTessel(dir, stream, o);
          EXPECT_EQ(r.err, progressMarks({0, c.number}) + c.tail);
          EXPECT_EQ(r.status, 1);
          struct stat st;
          ASSERT_EQ(::stat(r.imagePath.c_str(), &st), 0);
          EXPECT_EQ(int64_t(st.st_size), c.length);
          EXPECT_EQ(readAt(r.imagePath, 0, c.size), blockContents(0, c.size));
          int64_t at = int64_t(c.number) * c.size;
          if (at < c.length) {
            EXPECT_EQ(readAt(r.imagePath, uint64_t(at), c.size),
                      block.substr(0, size_t(c.length - at)));
          }
        }
  if (!reachable) GTEST_SKIP() << "no file system here with a largest file tessel can reach";
}

}  // namespace
