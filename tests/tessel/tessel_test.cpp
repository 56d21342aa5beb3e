// SPDX-License-Identifier: GPL-2.0-only
// tessel through its built binary: standard input from a file and from a
// pipe, standard output to a pre-filled file, a pipe or a full device; the
// exact standard error, the exit status and the image bytes of every run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tessel_run.h"

using namespace tesseltest;

namespace {

constexpr uint32_t kSize = 512;  // block size of most streams below

// The output file holds this before each run, so that bytes no block covers
// can be seen to keep what the file held.
std::string prefill(size_t n = 6000) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = "prefill-"[i % 8];
  return s;
}

struct Placed {
  uint64_t offset;
  std::string bytes;
};

Placed block(uint32_t number, uint32_t size = kSize) {
  return {uint64_t(number) * size, blockContents(number, size)};
}

// Compares the output file with prefill overlaid by writes, in order. Images
// larger than 64 MiB are compared by their size and the written stretches.
void expectImage(const std::string& path, const std::string& held,
                 const std::vector<Placed>& writes) {
  uint64_t size = held.size();
  for (const auto& w : writes) size = std::max<uint64_t>(size, w.offset + w.bytes.size());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size) << "image size";
  if (size > (uint64_t(64) << 20)) {
    EXPECT_EQ(readAt(path, 0, held.size()), held);
    for (const auto& w : writes) EXPECT_EQ(readAt(path, w.offset, w.bytes.size()), w.bytes);
    return;
  }
  std::string want = held;
  want.resize(size, '\0');
  for (const auto& w : writes) want.replace(w.offset, w.bytes.size(), w.bytes);
  std::string got = readFile(path);
  ASSERT_EQ(got.size(), want.size());
  auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_TRUE(diff.first == got.end())
      << "image differs first at byte " << (diff.first - got.begin());
}

std::string ascending(uint32_t first, uint32_t last, uint32_t size = kSize) {
  std::string s = headerLine(size, last - first + 1);
  for (uint32_t n = first; n <= last; ++n) s += blockRecord(n, size);
  return s;
}

std::string marks(std::initializer_list<uint32_t> numbers) {
  return progressMarks(numbers);
}

const char* sourceName(Source s) {
  return s == Source::kFile ? "FromFile" : "FromPipe";
}

// ---- One table shape for every run: a stream, arguments, what comes out ----

struct Case {
  std::string name;
  std::string stream;
  std::vector<std::string> args;
  std::string err;             // standard error, exactly
  int status = 0;              // exit status
  std::vector<Placed> writes;  // what lands in the pre-filled output file
  Sink out = Sink::kFile;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Every case runs on one core (everything on one thread) and on every core
// (the parallel pipeline): the results must be the same.
using CaseParam = std::tuple<Case, Source, unsigned>;

std::string caseName(const testing::TestParamInfo<CaseParam>& info) {
  return std::get<0>(info.param).name + sourceName(std::get<1>(info.param)) +
         coresName(std::get<2>(info.param));
}

// Names the case in test listings and failures as its test name does.
void PrintTo(const CaseParam& param, std::ostream* os) {
  PrintTo(std::get<0>(param), os);
  *os << sourceName(std::get<1>(param)) << coresName(std::get<2>(param));
}

const auto kSources = testing::Values(Source::kFile, Source::kPipe);
const auto kCores = testing::Values(1u, 0u);

class TesselRun : public testing::TestWithParam<CaseParam> {
 protected:
  void check() {
    const auto& [c, source, cores] = GetParam();
    Options o;
    o.cores = cores;
    o.args = c.args;
    o.in = source;
    o.out = c.out;
    o.prefill = prefill();
    Result r = runTessel(dir_, c.stream, o);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.out == Sink::kFile) {
      expectImage(r.imagePath, o.prefill, c.writes);
    }
    if (c.out == Sink::kPipe) {
      EXPECT_EQ(r.piped, "");
    }
  }
  Scratch dir_;
};

// ---- Selection ----

// Expected values follow the selection rules: arguments converted like
// strtol with base 0 and held as saturating signed 32-bit values, each sought
// among the records after the previous match, -1 matching any record, the run
// ending right after the last argument's block.
std::vector<Case> selectionCases() {
  std::string ten = ascending(0, 9);
  std::string mixed = headerLine(kSize) + blockRecord(16, kSize) + blockRecord(8, kSize) +
                      blockRecord(0, kSize) + blockRecord(5, kSize);
  std::string ones = headerLine(1) + blockRecord(0xffffffff, 1) + blockRecord(0x7fffffff, 1) +
                     blockRecord(0x12345, 1);
  return {
      {"NoArgumentsTakesAll",
       ten,
       {},
       marks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) + "\n",
       0,
       {block(0), block(1), block(2), block(3), block(4), block(5), block(6), block(7), block(8),
        block(9)}},
      {"TwoInStreamOrder", ten, {"3", "5"}, marks({3, 5}) + "\n", 0, {block(3), block(5)}},
      {"SecondBeforeFirstIsNeverFound", ten, {"5", "3"}, marks({5}) + "\n", 0, {block(5)}},
      {"MissingBlock", ten, {"42"}, "\n", 0, {}},
      {"AnyThenNine", ten, {"-1", "9"}, marks({0, 9}) + "\n", 0, {block(0), block(9)}},
      {"SevenThenAny",
       ten,
       {"7", "-1"},
       marks({7, 8, 9}) + "\n",
       0,
       {block(7), block(8), block(9)}},
      {"AnyAlone",
       ten,
       {"-1"},
       marks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) + "\n",
       0,
       {block(0), block(1), block(2), block(3), block(4), block(5), block(6), block(7), block(8),
        block(9)}},
      {"HexOctalAndText",
       mixed,
       {"0x10", "010", "abc"},
       marks({0x10, 8, 0}) + "\n",
       0,
       {block(16), block(8), block(0)}},
      {"BlanksSignsAndTrailingText",
       ten,
       {"  +3", "0X5", "8th"},
       marks({3, 5, 8}) + "\n",
       0,
       {block(3), block(5), block(8)}},
      {"SameNumberTwice", ten, {"4", "4"}, marks({4}) + "\n", 0, {block(4)}},
      {"LargeArgumentSaturates",
       ones,
       {"4294967295"},
       marks({0x7fffffff}) + "\n",
       0,
       {block(0x7fffffff, 1)}},
      {"FiveDigitMark", ones, {"0x12345"}, "\r12345\n", 0, {block(0x12345, 1)}},
  };
}

class Selection : public TesselRun {};
TEST_P(Selection, Run) {
  check();
}
INSTANTIATE_TEST_SUITE_P(Tessel, Selection,
                         testing::Combine(testing::ValuesIn(selectionCases()), kSources, kCores),
                         caseName);

// ---- Lines and patterns ----

std::string packed(uint32_t number, uint32_t size = kSize) {
  return zlibOf(blockContents(number, size));
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A record whose block line is written by hand: `line` is the text before
// the newline, with the real data after it.
std::string handRecord(const std::string& line, const std::string& data) {
  return line + "\n" + data + "\n";
}

// Expected values follow the line rules: pieces of at most 2047 bytes, the
// keyword at the first byte, scanf's %x (white space, sign, 0x prefix, text
// after the second number ignored), lines matching neither pattern ignored,
// each header line setting the block size of the records after it.
std::vector<Case> lineCases() {
  std::string h = headerLine(kSize);
  std::string d5 = packed(5), l5 = hex(d5.size());
  std::string ok5 = marks({5}) + "\n";
  std::string none = "\n";
  std::string big1 = blockContents(101, 2 * kSize);
  std::string other1 = blockContents(77, kSize);
  return {
      {"NoBlankAfterColon", h + handRecord("zblock:5 " + l5, d5), {}, ok5, 0, {block(5)}},
      {"AnyWhiteSpace", h + handRecord("zblock:\t\v5\f\r " + l5, d5), {}, ok5, 0, {block(5)}},
      {"PrefixesAndUpperCase",
       h + handRecord("zblock: 0X5 0x" + upper(l5), d5),
       {},
       ok5,
       0,
       {block(5)}},
      {"PlusSigns", h + handRecord("zblock: +5 +" + l5, d5), {}, ok5, 0, {block(5)}},
      {"LoneZeroXIsZero",
       h + handRecord("zblock: 0x " + hex(packed(0).size()), packed(0)),
       {},
       marks({0}) + "\n",
       0,
       {block(0)}},
      {"TextAfterSecondNumber",
       h + handRecord("zblock: 5 " + l5 + " and more text", d5),
       {},
       ok5,
       0,
       {block(5)}},
      {"KeywordNotAtFirstByte", h + handRecord(" zblock: 5 " + l5, d5), {}, none, 0, {}},
      {"KeywordCaseMatters", h + handRecord("Zblock: 5 " + l5, d5), {}, none, 0, {}},
      {"LengthMissing", h + handRecord("zblock: 5", d5), {}, none, 0, {}},
      {"HexDigitMissing", h + handRecord("zblock: 0xg " + l5, d5), {}, none, 0, {}},
      {"OtherLinesIgnored",
       h + "# a comment\n\n   \nzblocks are made of zblock: records\n" + blockRecord(1, kSize) +
           "\n\nzblock\n" + blockRecord(2, kSize),
       {},
       marks({1, 2}) + "\n",
       0,
       {block(1), block(2)}},
      {"LongLineSecondPieceIsALine",
       h + std::string(2047, 'x') + "zblock: 5 " + l5 + "\n" + d5 + "\n",
       {},
       ok5,
       0,
       {block(5)}},
      {"KeywordAcrossPieces",
       h + std::string(2046, 'x') + "zblock: 5 " + l5 + "\n" + d5 + "\n",
       {},
       none,
       0,
       {}},
      {"HeaderWithoutBlank",
       "zblocks:200 1\n" + blockRecord(3, kSize),
       {},
       marks({3}) + "\n",
       0,
       {block(3)}},
      {"HeaderPrefixesAndText",
       "zblocks: 0X200 +0xa trailing\n" + blockRecord(3, kSize),
       {},
       marks({3}) + "\n",
       0,
       {block(3)}},
      {"SecondHeaderResizes",
       h + blockRecord(0, kSize) + blockRecord(1, kSize) + headerLine(2 * kSize) +
           record(1, zlibOf(big1)),
       {},
       marks({0, 1, 1}) + "\n",
       0,
       {block(0), block(1), {2 * kSize, big1}}},
      {"LaterDuplicateWins",
       h + blockRecord(1, kSize) + record(1, zlibOf(other1)),
       {},
       marks({1, 1}) + "\n",
       0,
       {block(1), {kSize, other1}}},
      // The byte after an extracted block's data is read as a line of its
      // own; when it is not a newline it starts the next line.
      {"SeparatorStartsNextLine",
       h + "zblock: 1 " + hex(packed(1).size()) + "\n" + packed(1) + "X" + blockRecord(2, kSize),
       {},
       marks({1}) + "\n",
       0,
       {block(1)}},
  };
}

class Lines : public TesselRun {};
TEST_P(Lines, Run) {
  check();
}
INSTANTIATE_TEST_SUITE_P(Tessel, Lines,
                         testing::Combine(testing::ValuesIn(lineCases()), kSources, kCores),
                         caseName);

// ---- Failures ----

// Expected values follow the failure rules: a short read, a failed seek or a
// failed write of the output ends the run at once with status 1 and no final
// newline; a block that does not inflate cleanly is reported (with zlib's
// status, and its output length when that differs from the block size) and
// still written with that length; the run goes on.
std::vector<Case> failureCases() {
  std::string h = headerLine(kSize);
  std::string d1 = packed(1);
  std::string badSum = d1;
  badSum.back() = char(badSum.back() ^ 0x55);  // the Adler-32 check fails
  std::string half = d1.substr(0, d1.size() / 2);
  std::string halfOut;
  int halfStatus = inflateLikeTessel(half, kSize, halfOut);
  std::string shortPlain = blockContents(1, 100);
  std::string longPlain = blockContents(1, kSize + 88);
  std::string two = ascending(0, 1);
  return {
      {"ShortRead",
       h + blockRecord(0, kSize) + "zblock: 1 " + hex(d1.size()) + "\n" + d1.substr(0, 10),
       {},
       marks({0, 1}) + "Short read at block 0x1\n",
       1,
       {block(0)}},
      {"LastLineWithoutNewline",
       h + blockRecord(0, kSize) + "zblock: 2 5",
       {},
       marks({0, 2}) + "Short read at block 0x2\n",
       1,
       {block(0)}},
      {"LengthBeyond32BitsSaturates",
       h + "zblock: 5 100000000" + hex(packed(5).size()) + "\n" + packed(5) + "\n",
       {},
       marks({5}) + "Short read at block 0x5\n",
       1,
       {}},
      {"BadChecksum",
       h + record(1, badSum) + blockRecord(2, kSize),
       {},
       marks({1}) + "Uncompress failure at block 0x1 - -3\n" + marks({2}) + "\n",
       0,
       {block(1), block(2)}},
      {"NotZlibData",
       h + record(1, "this is not zlib data") + blockRecord(2, kSize),
       {},
       marks({1}) +
           "Uncompress failure at block 0x1 - -3\nUncompressed buffer bad size (0) at block 0x1\n" +
           marks({2}) + "\n",
       0,
       {block(2)}},
      {"TruncatedData",
       h + record(1, half),
       {},
       marks({1}) + "Uncompress failure at block 0x1 - " + std::to_string(halfStatus) +
           "\nUncompressed buffer bad size (" + std::to_string(halfOut.size()) +
           ") at block 0x1\n\n",
       0,
       {{kSize, halfOut}}},
      {"EmptyData",
       h + record(3, ""),
       {},
       marks({3}) + "Uncompress failure at block 0x3 - -3\nUncompressed buffer bad size (0) at "
                    "block 0x3\n\n",
       0,
       {}},
      {"InflatesShort",
       h + record(1, zlibOf(shortPlain)),
       {},
       marks({1}) + "Uncompressed buffer bad size (100) at block 0x1\n\n",
       0,
       {{kSize, shortPlain}}},
      {"InflatesLong",
       h + record(1, zlibOf(longPlain)),
       {},
       marks({1}) + "Uncompress failure at block 0x1 - -5\n\n",
       0,
       {{kSize, longPlain.substr(0, kSize)}}},
      {"NegativeOffset",
       h + blockRecord(1, kSize) + blockRecord(0x80000000, kSize) + blockRecord(2, kSize),
       {"1", "-2147483649"},
       marks({1, 0x80000000}) + "fseek: Invalid argument\n",
       1,
       {block(1)}},
      {"AllOnesOnlyByAny",
       h + blockRecord(2, kSize) + blockRecord(0xffffffff, kSize) + blockRecord(3, kSize),
       {},
       marks({2, 0xffffffff}) + "fseek: Invalid argument\n",
       1,
       {block(2)}},
      {"NumberBeyond32BitsSaturates",
       h + handRecord("zblock: 100000005 " + hex(packed(5).size()), packed(5)),
       {},
       marks({0xffffffff}) + "fseek: Invalid argument\n",
       1,
       {}},
      {"OutputIsAPipe", two, {}, marks({0}) + "fseek: Illegal seek\n", 1, {}, Sink::kPipe},
      {"OutputIsAPipeNothingSelected", two, {"7"}, "\n", 0, {}, Sink::kPipe},
      {"OutputDeviceFull",
       two,
       {},
       marks({0}) + "fwrite: No space left on device\n",
       1,
       {},
       Sink::kFull},
      {"OutputDeviceFullSmallBlocks",
       ascending(0, 3, 16),
       {},
       marks({0}) + "fwrite: No space left on device\n",
       1,
       {},
       Sink::kFull},
  };
}

class Failures : public TesselRun {};
TEST_P(Failures, Run) {
  check();
}
INSTANTIATE_TEST_SUITE_P(Tessel, Failures,
                         testing::Combine(testing::ValuesIn(failureCases()), kSources, kCores),
                         caseName);

// ---- Mended behaviours ----

// Records that are passed over, with level-0 (stored) data that holds block
// and header lines verbatim; the selected block comes after them.
std::vector<Case> mendedCases() {
  std::string h = headerLine(kSize);
  std::string decoy = "\nzblock: 5 0\n\nzblocks: 10 1\nzblock: 5 3\nabc\n";
  std::string plain = decoy + std::string(kSize - decoy.size(), '-');
  std::string stored = zlibOf(plain, 0);
  // zlib data longer than the compressed buffer (534 bytes for 512): many
  // empty stored blocks before the real one, made by full flushes.
  std::string longData;
  {
    z_stream z{};
    deflateInit(&z, 6);
    std::string content = blockContents(1, kSize);
    std::string out(8192, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    for (int i = 0; i < 300; ++i) deflate(&z, Z_FULL_FLUSH);
    z.next_in = reinterpret_cast<Bytef*>(content.data());
    z.avail_in = uInt(content.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    longData = out;
  }
  // Data of a record passed over, larger than any input buffer, made of
  // block and header lines.
  std::string decoys;
  while (decoys.size() < (size_t(5) << 20)) decoys += decoy;
  return {
      // Skipped by reading and discarding where the input cannot seek, so the
      // decoy lines in the data are never read as lines.
      {"SkippedDataNeverReadAsLines",
       h + blockRecord(1, kSize) + record(2, stored) + blockRecord(5, kSize),
       {"5"},
       marks({5}) + "\n",
       0,
       {block(5)}},
      {"LongSkippedDataNeverReadAsLines",
       h + record(2, decoys) + blockRecord(5, kSize) + record(3, decoys) + blockRecord(6, kSize),
       {"5", "6"},
       marks({5, 6}) + "\n",
       0,
       {block(5), block(6)}},
      // Data longer than the compressed buffer is read whole and inflated; the
      // stream stays in step.
      {"DataLongerThanBuffer",
       h + record(1, longData) + blockRecord(2, kSize),
       {},
       marks({1, 2}) + "\n",
       0,
       {block(1), block(2)}},
      // A selected block before any header: reported, passed over, and the
      // same block is still sought.
      {"BlockBeforeHeader",
       blockRecord(4, kSize) + blockRecord(3, kSize) + h + blockRecord(3, kSize) +
           blockRecord(4, kSize),
       {"4"},
       marks({4}) + "No block size for block 0x4 before any header line; record skipped\n" +
           marks({4}) + "\n",
       0,
       {block(4)}},
      // A record of length 0xffffffff passed over: the skip is 0x100000000
      // bytes, which takes the rest of this stream with it.
      {"SkipLengthDoesNotWrap",
       h + "zblock: 1 ffffffff\n" + blockRecord(5, kSize) + blockRecord(6, kSize),
       {"5"},
       "\n",
       0,
       {}},
  };
}

class Mended : public TesselRun {};
TEST_P(Mended, Run) {
  check();
}
INSTANTIATE_TEST_SUITE_P(Tessel, Mended,
                         testing::Combine(testing::ValuesIn(mendedCases()), kSources, kCores),
                         caseName);

// ---- Buffers that cannot be allocated ----

class TesselMemory : public testing::TestWithParam<std::tuple<Source, unsigned>> {
 protected:
  Scratch dir_;
};

// 4 GiB for the block buffer and 4.38 GiB for the compressed one do not fit
// under a 4.5 GiB address limit (nor in a 32-bit process at all); the 2.5 GiB
// pair of a 0x50000000 header does, twice in a row only if the first pair is
// released when the second header comes.
TEST_P(TesselMemory, HeaderBuffersThatCannotBeHad) {
#if TESSEL_SANITIZED
  GTEST_SKIP() << "address limits do not mix with sanitizer shadow memory";
#endif
  Options o;
  o.in = std::get<0>(GetParam());
  o.cores = std::get<1>(GetParam());
  o.prefill = prefill();
  if (sizeof(void*) == 8) o.addressLimit = uint64_t(9) << 29;
  std::string stream = ascending(0, 1);
  if (sizeof(void*) == 8)
    stream +=
        headerLine(0x50000000) + headerLine(0x50000000) + headerLine(kSize) + blockRecord(2, kSize);
  stream += headerLine(0xffffffff) + blockRecord(3, kSize);
  Result r = runTessel(dir_, stream, o);
  EXPECT_EQ(r.err, marks({0, 1}) + (sizeof(void*) == 8 ? marks({2}) : "") +
                       "Cannot allocate the buffers for block size 0xffffffff\n");
  EXPECT_EQ(r.status, 1);
  std::vector<Placed> writes = {block(0), block(1)};
  if (sizeof(void*) == 8) writes.push_back(block(2));
  expectImage(r.imagePath, o.prefill, writes);
}

INSTANTIATE_TEST_SUITE_P(Memory, TesselMemory, testing::Combine(kSources, kCores),
                         [](const auto& info) {
                           return std::string(sourceName(std::get<0>(info.param))) +
                                  coresName(std::get<1>(info.param));
                         });

// ---- The early end ----

// The run ends right after the last requested block: with the rest of the
// stream held back in the pipe, tessel has already ended with its final
// newline and status 0.
TEST(TesselEarlyEnd, EndsWithoutReadingFurther) {
  Scratch dir;
  std::string head = ascending(0, 5);
  std::string stream = head + blockRecord(6, kSize) + blockRecord(7, kSize);
  struct Step {
    std::vector<std::string> args;
    size_t sent;  // bytes sent before tessel must end
    std::string err;
    std::vector<Placed> writes;
  };
  // The last requested block's data ends one byte before the separator: the
  // separator itself may stay in the pipe.
  const Step steps[] = {
      {{"3", "5"}, head.size() - 1, marks({3, 5}) + "\n", {block(3), block(5)}},
      {{"-1", "2"}, ascending(0, 2).size() - 1, marks({0, 2}) + "\n", {block(0), block(2)}},
  };
  for (unsigned cores : {1u, 0u})
    for (const auto& s : steps) {
      SCOPED_TRACE(s.args[0] + " " + s.args[1] + " " + coresName(cores));
      Options o;
      o.cores = cores;
      o.args = s.args;
      o.in = Source::kPipe;
      o.prefill = prefill();
      o.withheldFrom = s.sent;
      Result r = runTessel(dir, stream, o);
      EXPECT_TRUE(r.exitedBeforeRest);
      EXPECT_EQ(r.err, s.err);
      EXPECT_EQ(r.status, 0);
      expectImage(r.imagePath, o.prefill, s.writes);
    }
}

}  // namespace

// A fatal error ends the run at once, also while more input is yet to come
// through the pipe (the reader may be waiting for it on another thread).
TEST(TesselEarlyEnd, FatalErrorDoesNotWaitForInput) {
  Scratch dir;
  std::string rest = blockRecord(4, kSize) + blockRecord(5, kSize);
  struct Step {
    const char* name;
    std::string head;  // sent before tessel must end
    Sink out;
    std::string err;
  };
  const Step steps[] = {
      {"OutputIsAPipe", ascending(0, 3), Sink::kPipe, marks({0}) + "fseek: Illegal seek\n"},
      {"NegativeOffset", ascending(0, 1) + blockRecord(0x80000000, kSize), Sink::kFile,
       marks({0, 1, 0x80000000}) + "fseek: Invalid argument\n"},
  };
  for (unsigned cores : {1u, 0u})
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(s.name) + coresName(cores));
      Options o;
      o.in = Source::kPipe;
      o.out = s.out;
      o.cores = cores;
      o.withheldFrom = s.head.size();
      Result r = runTessel(dir, s.head + rest, o);
      EXPECT_TRUE(r.exitedBeforeRest);
      EXPECT_EQ(r.err, s.err);
      EXPECT_EQ(r.status, 1);
    }
}

// ---- Many blocks in flight ----

namespace {

// How a block of the streams below is damaged, and what that gives: the
// messages of the failure rules, in stream order after the block's mark, and
// the bytes written at its place.
enum class Damage { kNone, kBadChecksum, kNotZlib, kInflatesShort, kInflatesLong };

struct Built {
  std::string stream;
  std::string err;
  std::vector<Placed> writes;
};

std::string markOf(uint32_t number) {
  char b[16];
  std::snprintf(b, sizeof b, "\r%.4x", unsigned(number));
  return b;
}

// Appends a record for block `number` damaged as `damage` to b, with what
// it must print and write.
void addBlock(Built& b, uint32_t number, uint32_t size, Damage damage) {
  std::string plain = blockContents(number, size);
  std::string data = zlibOf(plain);
  std::string h = hex(number);
  std::string err = markOf(number);
  uint64_t at = uint64_t(number) * size;
  switch (damage) {
    case Damage::kNone:
      b.writes.push_back({at, plain});
      break;
    case Damage::kBadChecksum:
      data.back() = char(data.back() ^ 1);
      err += "Uncompress failure at block 0x" + h + " - -3\n";
      b.writes.push_back({at, plain});
      break;
    case Damage::kNotZlib:
      data = "not zlib data for block " + h;
      err += "Uncompress failure at block 0x" + h + " - -3\n" +
             "Uncompressed buffer bad size (0) at block 0x" + h + "\n";
      break;
    case Damage::kInflatesShort:
      plain.resize(size / 3);
      data = zlibOf(plain);
      err +=
          "Uncompressed buffer bad size (" + std::to_string(size / 3) + ") at block 0x" + h + "\n";
      b.writes.push_back({at, plain});
      break;
    case Damage::kInflatesLong:
      data = zlibOf(plain + blockContents(number + 1, 100));
      err += "Uncompress failure at block 0x" + h + " - -5\n";
      b.writes.push_back({at, plain});
      break;
  }
  b.stream += record(number, data);
  b.err += err;
}

// The block numbers 0 .. n-1, ascending or in a fixed shuffled order.
std::vector<uint32_t> numbers(uint32_t n, bool shuffled) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  if (shuffled) {
    uint32_t x = 12345;
    for (uint32_t i = n; i > 1; --i) {
      x = x * 1103515245u + 12345u;
      std::swap(v[i - 1], v[(x >> 8) % i]);
    }
  }
  return v;
}

struct FlightCase {
  const char* name;
  uint32_t blocks;
  uint32_t size;
  bool shuffled;
};

// Several hundred blocks, every fifth one damaged in one of four ways, so
// that many messages belong to blocks in flight at the same time: standard
// error must hold them exactly in stream order, as on one core.
TEST(TesselInFlight, MessagesInStreamOrder) {
  const FlightCase cases[] = {
      {"Ascending4K", 400, 4096, false},
      {"Shuffled4K", 400, 4096, true},
      {"Shuffled64K", 120, 65536, true},
  };
  const Damage cycle[] = {Damage::kBadChecksum, Damage::kNotZlib, Damage::kInflatesShort,
                          Damage::kInflatesLong};
  Scratch dir;
  for (const auto& c : cases) {
    Built b;
    b.stream = headerLine(c.size, c.blocks);
    unsigned k = 0;
    for (uint32_t n : numbers(c.blocks, c.shuffled))
      addBlock(b, n, c.size, k++ % 5 == 4 ? cycle[(k / 5) % 4] : Damage::kNone);
    for (unsigned cores : {1u, 0u})
      for (Source source : {Source::kFile, Source::kPipe}) {
        SCOPED_TRACE(std::string(c.name) + sourceName(source) + coresName(cores));
        Options o;
        o.in = source;
        o.cores = cores;
        Result r = runTessel(dir, b.stream, o);
        EXPECT_EQ(r.err, b.err + "\n");
        EXPECT_EQ(r.status, 0);
        expectImage(r.imagePath, "", b.writes);
      }
  }
}

// ---- The fatal-error cut-off ----

struct CutOff {
  const char* name;
  Built built;
  uint64_t fileLimit = 0;
};

// A fatal error in the middle of hundreds of blocks, with many blocks after
// it already read and inflated on other cores: the blocks before it are
// written, no block after it, and standard error ends with its message.
// Expected values follow the failure rules, block by block in stream order.
std::vector<CutOff> cutOffCases() {
  const uint32_t size = 4096, count = 300;
  std::vector<CutOff> cases;
  {
    CutOff c{"NegativeOffset", {headerLine(size), "", {}}};
    auto order = numbers(count, true);
    for (uint32_t i = 0; i < count; ++i) {
      if (i == 170) {
        c.built.stream += blockRecord(0x80000000, size);
        c.built.err += markOf(0x80000000) + "fseek: Invalid argument\n";
        for (uint32_t j = i; j < count; ++j) c.built.stream += blockRecord(order[j], size);
        break;
      }
      addBlock(c.built, order[i], size, Damage::kNone);
    }
    cases.push_back(c);
  }
  {
    CutOff c{"ShortRead", {headerLine(size), "", {}}};
    for (uint32_t n : numbers(200, true)) addBlock(c.built, n, size, Damage::kNone);
    std::string last = zlibOf(blockContents(7, size));
    c.built.stream += "zblock: 7 " + hex(last.size()) + "\n" + last.substr(0, last.size() - 1);
    c.built.err += markOf(7) + "Short read at block 0x7\n";
    cases.push_back(c);
  }
  for (bool shuffled : {false, true}) {
    // The file may not grow past 100.5 blocks: the block that crosses the
    // limit is written up to it, then its write fails.
    CutOff c{shuffled ? "FileLimitShuffled" : "FileLimitAscending", {headerLine(size), "", {}}};
    c.fileLimit = 100 * size + size / 2;
    bool failed = false;
    for (uint32_t n : numbers(count, shuffled)) {
      uint64_t at = uint64_t(n) * size;
      c.built.stream += blockRecord(n, size);
      if (failed) continue;
      if (at + size <= c.fileLimit) {
        c.built.err += markOf(n);
        c.built.writes.push_back({at, blockContents(n, size)});
        continue;
      }
      c.built.err += markOf(n) + "fwrite: File too large\n";
      if (at < c.fileLimit)
        c.built.writes.push_back({at, blockContents(n, size).substr(0, c.fileLimit - at)});
      failed = true;
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(TesselCutOff, NothingAfterAFatalError) {
  Scratch dir;
  for (const auto& c : cutOffCases())
    for (unsigned cores : {1u, 0u})
      for (Source source : {Source::kFile, Source::kPipe}) {
        SCOPED_TRACE(std::string(c.name) + sourceName(source) + coresName(cores));
        Options o;
        o.in = source;
        o.cores = cores;
        o.fileLimit = c.fileLimit;
        Result r = runTessel(dir, c.built.stream, o);
        EXPECT_EQ(r.err, c.built.err);
        EXPECT_EQ(r.status, 1);
        expectImage(r.imagePath, "", c.built.writes);
      }
}

// ---- Sparse output ----

struct SparseCase {
  const char* name;
  std::string prefill;      // what the output file held
  std::vector<int> blocks;  // stream order: n >= 0 data block n, ~n zero block n
  uint64_t size;            // the image's size afterwards
  uint64_t unallocated;     // at least this many bytes take no disk
  bool truncated = false;   // the stream ends inside one more block
};

constexpr uint32_t kSparseBlock = 65536;

// Expected values follow the sparse rule: a zero block that lies wholly at
// or beyond the file's current end is not written, the file is extended
// once at the end (also after a fatal error), and bytes the file held are
// always overwritten.
std::vector<SparseCase> sparseCases() {
  const uint64_t b = kSparseBlock;
  return {
      {"ZerosAfterTheEnd", "", {0, ~1, ~2, 3, ~4, ~5}, 6 * b, 4 * b},
      {"ZerosOverHeldBytes", std::string(3 * b, 'x'), {~0, ~1, ~2, ~3, ~4}, 5 * b, 2 * b},
      {"ZerosBeforeDataShuffled", "", {~4, 7, ~2, ~9, 0}, 10 * b, 6 * b},
      {"ExtendedAfterShortRead", "", {0, ~1, ~2}, 3 * b, 2 * b, true},
  };
}

TEST(TesselSparse, ZeroBlocksTakeNoDisk) {
  Scratch dir;
  for (const auto& c : sparseCases())
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + coresName(cores));
      std::string stream = headerLine(kSparseBlock);
      std::string err;
      std::vector<Placed> writes;
      for (int code : c.blocks) {
        uint32_t n = uint32_t(code >= 0 ? code : ~code);
        std::string plain =
            code >= 0 ? blockContents(n, kSparseBlock) : std::string(kSparseBlock, '\0');
        stream += record(n, zlibOf(plain));
        err += markOf(n);
        writes.push_back({uint64_t(n) * kSparseBlock, plain});
      }
      if (c.truncated) {
        stream += "zblock: 9 100\nabc";
        err += markOf(9) + "Short read at block 0x9\n";
      } else {
        err += "\n";
      }
      Options o;
      o.cores = cores;
      o.prefill = c.prefill;
      Result r = runTessel(dir, stream, o);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.status, c.truncated ? 1 : 0);
      expectImage(r.imagePath, c.prefill, writes);
      struct stat st;
      ASSERT_EQ(::stat(r.imagePath.c_str(), &st), 0);
      EXPECT_EQ(uint64_t(st.st_size), c.size);
      EXPECT_LE(uint64_t(st.st_blocks) * 512, c.size - c.unallocated);
    }
}

// Offsets beyond 4 GiB (also where long is 32 bits): a data block just past
// 4 GiB is written there, and a zero block at 8 GiB only extends the file.
TEST(TesselSparse, BlocksBeyondFourGiB) {
  Scratch dir;
  const uint32_t past4G = 0x10001, at8G = 0x20000;
  std::string plain = blockContents(past4G, kSparseBlock);
  std::string stream = headerLine(kSparseBlock) + record(past4G, zlibOf(plain)) +
                       record(at8G, zlibOf(std::string(kSparseBlock, '\0')));
  for (unsigned cores : {1u, 0u}) {
    SCOPED_TRACE(coresName(cores));
    Options o;
    o.cores = cores;
    Result r = runTessel(dir, stream, o);
    EXPECT_EQ(r.err, "\r10001\r20000\n");
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(::stat(r.imagePath.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), (uint64_t(at8G) + 1) * kSparseBlock);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, uint64_t(4) * kSparseBlock);
    EXPECT_EQ(readAt(r.imagePath, uint64_t(past4G) * kSparseBlock, kSparseBlock), plain);
    EXPECT_EQ(readAt(r.imagePath, uint64_t(at8G) * kSparseBlock, kSparseBlock),
              std::string(kSparseBlock, '\0'));
    EXPECT_EQ(readAt(r.imagePath, 0, 4096), std::string(4096, '\0'));
  }
}

// An output opened for appending (`>> image`) is taken as `1<> image`:
// blocks land at their offsets, and zero blocks beyond the file's end are
// left to the extension as on any output file.
TEST(TesselSparse, AppendingOutputAsReadWrite) {
  Scratch dir;
  std::string data = blockContents(1, kSparseBlock);
  std::string zeros(kSparseBlock, '\0');
  std::string stream = headerLine(kSparseBlock) + record(0, zlibOf(zeros)) +
                       record(1, zlibOf(data)) + record(5, zlibOf(zeros));
  for (unsigned cores : {1u, 0u}) {
    SCOPED_TRACE(coresName(cores));
    Options o;
    o.cores = cores;
    o.out = Sink::kAppend;
    o.prefill = "held";
    Result r = runTessel(dir, stream, o);
    EXPECT_EQ(r.err, "\r0000\r0001\r0005\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(r.imagePath), zeros + data + std::string(4 * kSparseBlock, '\0'));
    struct stat st;
    ASSERT_EQ(::stat(r.imagePath.c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, 2 * uint64_t(kSparseBlock));
  }
}

// The output's file offset ends right after the last block placed, as
// after a seek and a write of each block, so that a command writing to the
// same open file next goes on from there (a zero block left to the
// extension counts as written).
TEST(TesselOutput, OffsetAfterLastBlock) {
  Scratch dir;
  struct Step {
    const char* name;
    std::string stream;
    int64_t offset;
  };
  std::string zeros(kSize, '\0');
  const Step steps[] = {
      {"DataLast", headerLine(kSize) + blockRecord(7, kSize) + blockRecord(2, kSize), 3 * kSize},
      {"ZeroBlockLast", headerLine(kSize) + blockRecord(2, kSize) + record(20, zlibOf(zeros)),
       21 * kSize},
      {"NothingPlaced", headerLine(kSize), 0},
  };
  for (const auto& s : steps)
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(s.name) + coresName(cores));
      Options o;
      o.cores = cores;
      Result r = runTessel(dir, s.stream, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.outputOffset, s.offset);
    }
}

}  // namespace
