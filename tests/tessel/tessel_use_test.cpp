// tessel under careless use, through its built binary: standard streams
// closed at the start. Each case runs on one CPU and on all, with the same
// expected standard error, exit status and image bytes.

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

}  // namespace
