// SPDX-License-Identifier: GPL-2.0-only
// tessel's engine through its built binary: when the marks show while a
// pipe delivers data, records longer than their compressed buffer (inflated
// as they arrive), repeated records and their near-copies, blocks of
// 4 MiB, memory under an address-space limit while a record
// delivers hundreds of MiB, and whole streams repeated through a pipe. Each
// runs on one CPU and on all, with the same expected bytes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessel_run.h"

using namespace tesseltest;

namespace {

// The name of a case run from a source on a CPU count: (case, Source, cores).
template <typename Param>
std::string caseName(const testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param).name +
         (std::get<1>(info.param) == Source::kFile ? "FromFile" : "FromPipe") +
         coresName(std::get<2>(info.param));
}

// The image a run must leave in an output file that held `before` (empty:
// none): writes laid over it, and over zeros past its end, in order.
struct Write {
  uint64_t offset;
  std::string bytes;
};

std::string imageOf(const std::vector<Write>& writes, const std::string& before = "") {
  std::string image = before;
  for (const auto& w : writes) {
    image.resize(std::max<size_t>(image.size(), w.offset + w.bytes.size()), '\0');
    image.replace(w.offset, w.bytes.size(), w.bytes);
  }
  return image;
}

// A record's line and the messages and write that uncompress's result over
// its data gives (the failure rules: status, then output length).
struct Expected {
  std::string err;
  std::vector<Write> writes;
};

void expectBlock(Expected& e, uint32_t number, uint32_t size, const std::string& data) {
  std::string out;
  int status = inflateLikeTessel(data, size, out);
  e.err += progressMarks({number});
  if (status != Z_OK)
    e.err += "Uncompress failure at block 0x" + hex(number) + " - " + std::to_string(status) + "\n";
  if (out.size() != size)
    e.err += "Uncompressed buffer bad size (" + std::to_string(out.size()) + ") at block 0x" +
             hex(number) + "\n";
  e.writes.push_back({uint64_t(number) * size, out});
}

// Runs the stream from `source` on `cores` over an output that holds
// `before`, and checks standard error, the exit status (0) and the image.
void expectRun(const std::string& stream, Source source, unsigned cores, const Expected& e,
               const std::string& before = "") {
  Scratch dir;
  Options o;
  o.in = source;
  o.cores = cores;
  o.prefill = before;
  Result r = runTessel(dir, stream, o);
  EXPECT_EQ(r.err, e.err + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(readFile(r.imagePath) == imageOf(e.writes, before)) << "the image differs";
}

// zlib data of `plain` whose first `flushes` bytes each end in a full flush
// (an empty stored block): a valid stream far longer than its compressed
// buffer.
std::string padded(const std::string& plain, int flushes, int level = 6) {
  z_stream z{};
  deflateInit(&z, level);
  std::string out(compressBound(uLong(plain.size())) + 16 * size_t(flushes) + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  for (int i = 0; i < flushes && size_t(i) < plain.size(); ++i) {
    z.avail_in = 1;
    deflate(&z, Z_FULL_FLUSH);
  }
  z.avail_in = uInt(plain.size() - (reinterpret_cast<const char*>(z.next_in) - plain.data()));
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// ---- Marks while the data arrives ----

struct ArrivalCase {
  std::string name;
  std::string stream;
  size_t sent;          // bytes sent before standard error must hold `early`
  std::string early;    // what standard error must hold by then
  std::string err;      // all of standard error
  std::vector<Write> writes;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected values: a block's mark is out as soon as its line has been read
// and every block before it reported, with its data still to come.
std::vector<ArrivalCase> arrivalCases() {
  std::vector<ArrivalCase> cases;
  {
    const uint32_t size = 4096;
    std::string h = headerLine(size);
    std::string d0 = zlibOf(blockContents(0, size));
    std::string line = "zblock: 0 " + hex(d0.size()) + "\n";
    cases.push_back({"LineOnly", h + line + d0 + "\n", h.size() + line.size(), progressMarks({0}),
                     progressMarks({0}) + "\n", {{0, blockContents(0, size)}}});
    cases.push_back({"HalfTheData", h + line + d0 + "\n", h.size() + line.size() + d0.size() / 2,
                     progressMarks({0}), progressMarks({0}) + "\n", {{0, blockContents(0, size)}}});
  }
  {
    // Blocks before it, one of them damaged: their marks and messages first.
    const uint32_t size = 4096;
    std::string head = headerLine(size) + blockRecord(0, size);
    std::string d1 = zlibOf(blockContents(1, size));
    d1.back() = char(d1.back() ^ 1);
    head += record(1, d1);
    std::string d2 = zlibOf(blockContents(2, size));
    std::string line = "zblock: 2 " + hex(d2.size()) + "\n";
    std::string early =
        progressMarks({0}) + progressMarks({1}) + "Uncompress failure at block 0x1 - -3\n" + progressMarks({2});
    cases.push_back({"AfterReportedBlocks", head + line + d2 + "\n", head.size() + line.size() + 10,
                     early, early + "\n",
                     {{0, blockContents(0, size)},
                      {size, blockContents(1, size)},
                      {2 * size, blockContents(2, size)}}});
  }
  {
    // A record longer than its compressed buffer, inflated as it arrives.
    const uint32_t size = 512;
    std::string d = padded(blockContents(5, size), 200);
    std::string head = headerLine(size) + "zblock: 5 " + hex(d.size()) + "\n";
    cases.push_back({"LongRecord", head + d + "\n", head.size() + d.size() / 3, progressMarks({5}),
                     progressMarks({5}) + "\n", {{5 * size, blockContents(5, size)}}});
  }
  {
    // A block of 1 MiB, whose chunk holds that one record.
    const uint32_t size = 1 << 20;
    std::string d = zlibOf(blockContents(1, size), 0);
    std::string head = headerLine(size) + blockRecord(0, size) + "zblock: 1 " + hex(d.size()) + "\n";
    cases.push_back({"OneMiBBlocks", head + d + "\n", head.size() + 100000,
                     progressMarks({0}) + progressMarks({1}), progressMarks({0}) + progressMarks({1}) + "\n",
                     {{0, blockContents(0, size)}, {size, blockContents(1, size)}}});
  }
  return cases;
}

class TesselArrival : public testing::TestWithParam<std::tuple<ArrivalCase, unsigned>> {};

TEST_P(TesselArrival, MarkBeforeTheRestOfTheData) {
  const auto& [c, cores] = GetParam();
  Scratch dir;
  Options o;
  o.in = Source::kPipe;
  o.cores = cores;
  o.withheldFrom = c.sent;
  o.releaseOn = c.early;
  Result r = runTessel(dir, c.stream, o);
  EXPECT_TRUE(r.errBeforeRest) << "standard error before the rest was sent: " << r.err;
  EXPECT_FALSE(r.exitedBeforeRest);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(r.imagePath), imageOf(c.writes));
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselArrival,
                         testing::Combine(testing::ValuesIn(arrivalCases()),
                                          testing::Values(1u, 0u)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  coresName(std::get<1>(info.param));
                         });

// ---- Records longer than their compressed buffer ----

struct LongCase {
  std::string name;
  uint32_t size;     // block size
  std::string data;  // the long record's data, for block 1
};

void PrintTo(const LongCase& c, std::ostream* os) {
  *os << c.name;
}

// Data longer than block size * 1.02 + 12 bytes, inflated as it arrives:
// the results must be uncompress's over the whole record (expected values
// come from uncompress itself), and the stream stays in step for the
// record after it.
std::vector<LongCase> longCases() {
  const uint32_t size = 4096;
  std::string plain = blockContents(1, size);
  std::string valid = padded(plain, 2000);
  std::string damaged = valid;
  damaged[valid.size() - 100] = char(damaged[valid.size() - 100] ^ 0x10);
  std::string incompressible(3 * size, '\0');
  for (size_t i = 0; i < incompressible.size(); ++i)
    incompressible[i] = char((i * 2654435761u) >> 13);
  std::string dictionary;
  {
    z_stream z{};
    deflateInit(&z, 6);
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>("dict"), 4);
    dictionary.assign(64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(dictionary.data());
    z.avail_out = 64;
    deflate(&z, Z_FINISH);
    dictionary.resize(64 - z.avail_out);
    deflateEnd(&z);
    dictionary += std::string(5000, 'd');
  }
  return {
      {"ValidBehindEmptyBlocks", size, valid},
      {"InflatesPastTheBlockSize", size, zlibOf(incompressible, 0)},
      {"InflatesShort", size, padded(plain.substr(0, 1000), 2000)},
      {"TrailingBytes", size, zlibOf(plain) + std::string(6000, 't')},
      {"DamagedNearTheEnd", size, damaged},
      {"EndsEarly", size, valid.substr(0, valid.size() - 3)},
      {"NotZlib", size, std::string(9000, 'x')},
      {"PresetDictionary", size, dictionary},
      {"BlockSizeZero", 0, zlibOf("") + "more bytes"},
      {"BlockSizeZeroWithOutput", 0, padded("abc", 3)},
  };
}

using LongParam = std::tuple<LongCase, Source, unsigned>;

class TesselLongRecord : public testing::TestWithParam<LongParam> {};

TEST_P(TesselLongRecord, AsUncompressGivesIt) {
  const auto& [c, source, cores] = GetParam();
  ASSERT_GT(c.data.size(), uint64_t(c.size) * 102 / 100 + 12);
  std::string next = c.size ? blockRecord(2, c.size) : record(2, zlibOf(""));
  std::string stream = headerLine(c.size) + blockRecord(0, c.size) + record(1, c.data) + next;
  Expected e;
  if (c.size) {
    expectBlock(e, 0, c.size, zlibOf(blockContents(0, c.size)));
    expectBlock(e, 1, c.size, c.data);
    expectBlock(e, 2, c.size, zlibOf(blockContents(2, c.size)));
  } else {
    expectBlock(e, 0, 0, zlibOf(blockContents(0, 0)));
    expectBlock(e, 1, 0, c.data);
    expectBlock(e, 2, 0, zlibOf(""));
  }
  expectRun(stream, source, cores, e);
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselLongRecord,
                         testing::Combine(testing::ValuesIn(longCases()),
                                          testing::Values(Source::kFile, Source::kPipe),
                                          testing::Values(1u, 0u)),
                         caseName<LongParam>);

// ---- Repeated records ----

// A stream as a list of steps: a header line (a block size) or a record.
struct RepeatStep {
  uint32_t header = 0;  // a header line for this block size, when data is empty
  uint32_t number = 0;
  std::string data;
};

struct RepeatCase {
  std::string name;
  std::vector<RepeatStep> steps;
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
  *os << c.name;
}

// Records repeated many times over (so that every thread meets them), among
// them records one byte away from a repeat, and the same record under other
// block sizes: each must give uncompress's own result (expected values from
// uncompress, record by record), none that of the record it resembles.
std::vector<RepeatCase> repeatCases() {
  const std::string zeros = zlibOf(std::string(4096, '\0'));
  const std::string ones = zlibOf(std::string(4096, '\xff'));
  std::string lastByte = zeros;
  lastByte.back() = char(lastByte.back() ^ 0x01);  // the check value
  std::string middleByte = zeros;
  middleByte[middleByte.size() / 2] = char(middleByte[middleByte.size() / 2] ^ 0x40);
  std::string onesLastByte = ones;
  onesLastByte.back() = char(onesLastByte.back() ^ 0x80);
  const std::string cut = zeros.substr(0, zeros.size() - 2);
  auto header = [](uint32_t size) { return RepeatStep{size, 0, ""}; };
  auto block = [](uint32_t number, const std::string& d) { return RepeatStep{0, number, d}; };
  std::vector<RepeatCase> v;
  {
    RepeatCase c{"OneByteDiffers", {header(4096)}};
    for (uint32_t n = 0; n < 120; ++n) {
      const std::string* d = &zeros;
      if (n % 17 == 5) d = &lastByte;
      if (n % 23 == 11) d = &middleByte;
      if (n % 29 == 3) d = &ones;
      if (n % 31 == 7) d = &onesLastByte;
      c.steps.push_back(n % 13 == 0 ? block(n, zlibOf(blockContents(n, 4096))) : block(n, *d));
    }
    v.push_back(c);
  }
  {
    RepeatCase c{"AcrossBlockSizes", {header(4096), block(0, zeros), block(1, zeros), header(2048),
                                      block(4, zeros), block(5, zeros), header(8192), block(3, zeros),
                                      block(2, zeros), header(4096), block(6, zeros), block(7, zeros),
                                      header(1024), block(30, ones), header(4096), block(8, ones)}};
    v.push_back(c);
  }
  {
    RepeatCase c{"FailedUniformResults", {header(4096)}};
    for (uint32_t n = 0; n < 60; ++n) c.steps.push_back(block(n, n % 3 ? cut : zeros));
    v.push_back(c);
  }
  {
    RepeatCase c{"LargerBlocks", {header(65536)}};
    const std::string big = zlibOf(std::string(65536, '\0'));
    std::string bigOneByte = big;
    bigOneByte[big.size() - 5] = char(bigOneByte[big.size() - 5] ^ 0x02);
    for (uint32_t n = 0; n < 48; ++n)
      c.steps.push_back(block(n, n == 20 ? bigOneByte : n % 9 == 4 ? zlibOf(blockContents(n, 65536)) : big));
    v.push_back(c);
  }
  return v;
}

using RepeatParam = std::tuple<RepeatCase, Source, unsigned>;

class TesselRepeats : public testing::TestWithParam<RepeatParam> {};

// Over an output that already holds other bytes, so that every block is
// written, zero blocks too.
TEST_P(TesselRepeats, EachAsUncompressGivesIt) {
  const auto& [c, source, cores] = GetParam();
  std::string stream;
  Expected e;
  uint32_t size = 0;
  uint64_t end = 0;
  for (const RepeatStep& s : c.steps) {
    if (s.data.empty()) {
      size = s.header;
      stream += headerLine(size);
      continue;
    }
    stream += record(s.number, s.data);
    expectBlock(e, s.number, size, s.data);
    end = std::max(end, uint64_t(s.number + 1) * size);
  }
  expectRun(stream, source, cores, e, std::string(end, 'p'));
}

INSTANTIATE_TEST_SUITE_P(Tessel, TesselRepeats,
                         testing::Combine(testing::ValuesIn(repeatCases()),
                                          testing::Values(Source::kFile, Source::kPipe),
                                          testing::Values(1u, 0u)),
                         caseName<RepeatParam>);

// ---- Very large blocks ----

// Blocks of 4 MiB, where the buffers in flight are bounded by the memory
// they hold: incompressible records (whose chunks fill), zero blocks and
// text, out of order and with a repeated header, from a file and a pipe.
// Every block is placed as uncompress gives it.
TEST(TesselLargeBlocks, IncompressibleZeroAndText) {
  const uint32_t size = 4 << 20;
  std::string noise(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  const std::string stored = zlibOf(noise, 0);
  const std::string zeros = zlibOf(std::string(size, '\0'));
  std::string stream = headerLine(size);
  Expected e;
  const uint32_t order[] = {3, 0, 5, 1, 4, 2, 7, 6};
  for (size_t i = 0; i < std::size(order); ++i) {
    uint32_t n = order[i];
    std::string d = n % 3 == 0 ? stored : n % 3 == 1 ? zeros : zlibOf(blockContents(n, size), 1);
    if (i == 4) stream += headerLine(size);
    stream += record(n, d);
    expectBlock(e, n, size, d);
  }
  for (Source source : {Source::kFile, Source::kPipe})
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(source == Source::kFile ? "FromFile" : "FromPipe") + coresName(cores));
      expectRun(stream, source, cores, e);
    }
}

// ---- Memory that claimed lengths do not set ----

// A record at 4 KiB blocks that claims 0xffffffff bytes and delivers 700 MiB
// of them through a pipe, and one that claims 700 MiB and delivers them all,
// under a 1 GiB address-space limit: memory stays that of the block size
// (buffering the data would take 700 MiB and more), the first ends with a
// short read, the second is inflated from its first bytes (uncompress
// ignores what follows a complete stream) and the block after it follows.
TEST(TesselMemoryBound, HundredsOfMiBInOneRecord) {
#if TESSEL_SANITIZED
  GTEST_SKIP() << "address limits do not mix with sanitizer shadow memory";
#endif
  const uint32_t size = 4096;
  // Emulated (32-bit) runs have no limit of ours; less data keeps them short.
  const uint64_t delivered = sizeof(void*) == 8 ? uint64_t(700) << 20 : uint64_t(64) << 20;
  std::string d0 = zlibOf(blockContents(0, size));
  struct Step {
    const char* name;
    std::string stream;
    size_t fillerAt;
    std::string err;
    int status;
    std::string image;
  };
  std::string claimAll = headerLine(size) + "zblock: 0 ffffffff\n" + d0;
  std::string exact = headerLine(size) + "zblock: 0 " + hex(d0.size() + delivered) + "\n" + d0;
  const Step steps[] = {
      {"ClaimsFourGiB", claimAll + "x", claimAll.size(), progressMarks({0}) + "Short read at block 0x0\n",
       1, ""},
      {"DeliversAll", exact + "\n" + blockRecord(1, size), exact.size(),
       progressMarks({0}) + progressMarks({1}) + "\n", 0, blockContents(0, size) + blockContents(1, size)},
  };
  Scratch dir;
  for (const auto& s : steps)
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(s.name) + coresName(cores));
      Options o;
      o.in = Source::kPipe;
      o.cores = cores;
      o.fillerBytes = delivered;
      o.fillerAt = s.fillerAt;
      if (sizeof(void*) == 8) o.addressLimit = uint64_t(1) << 30;
      Result r = runTessel(dir, s.stream, o);
      EXPECT_EQ(r.err, s.err);
      EXPECT_EQ(r.status, s.status);
      EXPECT_EQ(readFile(r.imagePath), s.image);
    }
}

// ---- Whole streams one after another ----

// Streams concatenated through a pipe, as `cat a.zb b.zb | tessel` does: each
// repeats its header (the same block size, or another one) and holds long
// records; everything is reported and placed as for each stream alone, in
// order. Expected values: each stream's own, one after another.
TEST(TesselHeaders, StreamsOneAfterAnother) {
  struct Part {
    uint32_t size;
    uint32_t blocks;
  };
  struct Step {
    const char* name;
    std::vector<Part> parts;
  };
  const Step steps[] = {
      {"SameSizeFourTimes", {{4096, 40}, {4096, 40}, {4096, 40}, {4096, 40}}},
      {"SizesInTurn", {{4096, 30}, {65536, 6}, {4096, 30}, {65536, 6}}},
  };
  Scratch dir;
  for (const auto& s : steps) {
    std::string stream;
    Expected e;
    for (const auto& p : s.parts) {
      stream += headerLine(p.size, p.blocks);
      for (uint32_t n = 0; n < p.blocks; ++n) {
        // Every third record is longer than its compressed buffer.
        std::string plain = blockContents(n + p.size, p.size);
        std::string data = n % 3 == 0 ? padded(plain, int(p.size / 4)) : zlibOf(plain);
        stream += record(n, data);
        expectBlock(e, n, p.size, data);
      }
    }
    for (unsigned cores : {1u, 0u}) {
      SCOPED_TRACE(std::string(s.name) + coresName(cores));
      Options o;
      o.in = Source::kPipe;
      o.cores = cores;
      Result r = runTessel(dir, stream, o);
      EXPECT_EQ(r.err, e.err + "\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(readFile(r.imagePath), imageOf(e.writes));
    }
  }
}

}  // namespace
