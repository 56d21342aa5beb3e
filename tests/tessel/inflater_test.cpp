// SPDX-License-Identifier: GPL-2.0-only
// The inflater against zlib's uncompress: for every input below, whole or
// cut into pieces in many ways, it must give exactly uncompress's status,
// output length and output bytes. One stream serves every record, as a
// thread's does in tessel, so that nothing of a record carries over into the
// next.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "inflater.h"
#include "repeats.h"
#include "tessel_run.h"

namespace {

struct Outcome {
  int status;
  std::string out;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << o.status << ", " << o.out.size() << " bytes";
}

Outcome viaUncompress(const std::string& data, uint32_t capacity) {
  std::string out(capacity, '\x55');
  uLongf n = capacity;
  int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                          reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()));
  // uncompress may write past the length it reports only where a caller
  // never looks; the comparison takes the reported bytes.
  out.resize(n);
  return {status, out};
}

// The one stream that every record here goes through.
tessel::Inflater& shared() {
  static tessel::Inflater inflater;
  static const bool opened = inflater.open();
  EXPECT_TRUE(opened);
  return inflater;
}

// A record held whole, as a worker inflates it.
Outcome viaWhole(const std::string& data, uint32_t capacity) {
  std::string out(capacity, '\x55');
  uint64_t produced = 0;
  int status = shared().inflate(reinterpret_cast<unsigned char*>(out.data()), capacity,
                                reinterpret_cast<const unsigned char*>(data.data()),
                                uint32_t(data.size()), produced);
  out.resize(produced);
  return {status, out};
}

// Feeds data in pieces of the given sizes (cycled), as the reader does:
// every byte is handed over, also after inflation has ended.
Outcome viaPieces(const std::string& data, uint32_t capacity, const std::vector<size_t>& cuts) {
  std::string out(capacity, '\x55');
  tessel::Inflater& inflater = shared();
  inflater.begin(reinterpret_cast<unsigned char*>(out.data()), capacity, uint32_t(data.size()));
  size_t at = 0;
  for (size_t k = 0; at < data.size(); ++k) {
    size_t n = std::min(cuts[k % cuts.size()], data.size() - at);
    inflater.feed(reinterpret_cast<const unsigned char*>(data.data()) + at, n);
    at += n;
  }
  uint64_t produced = 0;
  int status = inflater.finish(produced);
  out.resize(produced);
  return {status, out};
}

std::string zlibWithDictionary(const std::string& plain) {
  z_stream z{};
  deflateInit(&z, 6);
  static const char kDict[] = "a preset dictionary";
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(kDict), sizeof kDict - 1);
  std::string out(compressBound(uLong(plain.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = uInt(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Input {
  std::string name;
  std::string data;
};

// Names the input in test listings and failures.
void PrintTo(const Input& i, std::ostream* os) {
  *os << i.name;
}

// Complete, truncated, damaged, padded and dictionary streams, and data
// that is no zlib stream at all.
std::vector<Input> inputs() {
  const std::string plain = tesseltest::blockContents(3, 3000);
  const std::string deflated = tesseltest::zlibOf(plain, 6);
  const std::string stored = tesseltest::zlibOf(plain, 0);
  std::vector<Input> v = {
      {"Empty", ""},
      {"Deflated", deflated},
      {"Stored", stored},
      {"EmptyPlain", tesseltest::zlibOf("", 6)},
      {"TrailingBytes", deflated + "trailing bytes after the stream"},
      {"Dictionary", zlibWithDictionary(plain)},
      {"NotZlib", "this is not zlib data at all, only text"},
  };
  for (size_t cut : {size_t(1), size_t(2), deflated.size() / 2, deflated.size() - 4,
                     deflated.size() - 1})
    v.push_back({"DeflatedCutTo" + std::to_string(cut), deflated.substr(0, cut)});
  for (size_t cut : {size_t(7), stored.size() / 2, stored.size() - 1})
    v.push_back({"StoredCutTo" + std::to_string(cut), stored.substr(0, cut)});
  for (size_t at : {size_t(0), size_t(1), size_t(5), deflated.size() / 3, deflated.size() - 4,
                    deflated.size() - 2, deflated.size() - 1}) {
    std::string d = deflated;
    d[at] = char(d[at] ^ 0x24);
    v.push_back({"DeflatedDamagedAt" + std::to_string(at), d});
  }
  // A check value that the output does not have, whole and with bytes
  // after it (where the trailer is no longer the data's last four bytes).
  {
    std::string d = stored;
    d[d.size() - 3] = char(d[d.size() - 3] ^ 0x80);
    v.push_back({"StoredWrongCheck", d});
    v.push_back({"StoredWrongCheckThenBytes", d + "abcd"});
  }
  v.push_back({"DeflatedThenDeflated", deflated + deflated});
  {
    std::string d = stored;
    d[2] = char(d[2] ^ 0x01);  // the stored block's header: no longer a last block
    v.push_back({"StoredNotLast", d});
  }
  return v;
}

class InflaterTest : public testing::TestWithParam<Input> {};

// Expected values are uncompress's own, for output space smaller than,
// equal to and larger than the plain data, and none at all.
TEST_P(InflaterTest, SameAsUncompress) {
  const std::string& data = GetParam().data;
  const std::vector<std::vector<size_t>> cutsList = {
      {1u << 30}, {1}, {2}, {7}, {100}, {1, 1000}, {3, 5, 1}, {511}};
  for (uint32_t capacity : {0u, 1u, 100u, 2999u, 3000u, 3001u, 8192u}) {
    Outcome want = viaUncompress(data, capacity);
    EXPECT_EQ(viaWhole(data, capacity), want) << "whole, capacity " << capacity;
    for (const auto& cuts : cutsList) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", first piece " +
                   std::to_string(cuts[0]));
      EXPECT_EQ(viaPieces(data, capacity, cuts), want);
    }
  }
}

// Every cut of a valid stream into two pieces, and into a piece and
// single bytes from there on.
TEST(Inflater, EveryCutPoint) {
  const std::string plain = tesseltest::blockContents(9, 2000);
  for (int level : {0, 1, 9}) {
    const std::string data = tesseltest::zlibOf(plain, level) + "junk";
    for (uint32_t capacity : {1999u, 2000u}) {
      Outcome want = viaUncompress(data, capacity);
      ASSERT_EQ(viaWhole(data, capacity), want);
      for (size_t cut = 1; cut < data.size(); ++cut) {
        SCOPED_TRACE("level " + std::to_string(level) + ", capacity " +
                     std::to_string(capacity) + ", cut " + std::to_string(cut));
        ASSERT_EQ(viaPieces(data, capacity, {cut, data.size()}), want);
        ASSERT_EQ(viaPieces(data, capacity, {cut, 1}), want);
      }
    }
  }
}

// Every record cut short, and every single bit of a record flipped: the
// outcomes that the check value alone decides (a damaged literal in a
// stored block, a damaged trailer) are among them.
TEST(Inflater, EveryTruncationAndBitFlip) {
  const std::string plain = tesseltest::blockContents(4, 600);
  for (int level : {0, 6}) {
    const std::string data = tesseltest::zlibOf(plain, level);
    for (size_t cut = 0; cut <= data.size(); ++cut) {
      std::string d = data.substr(0, cut);
      ASSERT_EQ(viaWhole(d, 600), viaUncompress(d, 600)) << "level " << level << ", cut " << cut;
    }
    for (size_t bit = 0; bit < data.size() * 8; ++bit) {
      std::string d = data;
      d[bit / 8] = char(d[bit / 8] ^ (1 << (bit % 8)));
      ASSERT_EQ(viaWhole(d, 600), viaUncompress(d, 600)) << "level " << level << ", bit " << bit;
    }
  }
}

// ---- Repeated records ----

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A kept result is taken only for data equal to the kept record's in its
// length and every byte, inflated into the same capacity; the status,
// output length and bytes are the kept ones.
TEST(Repeats, OnlyTheWholeSameDataAtTheSameCapacity) {
  tessel::Repeats repeats;
  ASSERT_TRUE(repeats.open());
  const std::string zeros = tesseltest::zlibOf(std::string(4096, '\0'));
  repeats.keep(0x00, 4096, bytesOf(zeros), uint32_t(zeros.size()), Z_OK, 4096);
  std::string out(8192, 'x');
  int status = -99;
  uint64_t produced = 0;
  auto reuse = [&](const std::string& d, uint32_t capacity) {
    out.assign(8192, 'x');
    status = -99;
    return repeats.reuse(reinterpret_cast<unsigned char*>(out.data()), capacity, bytesOf(d),
                         uint32_t(d.size()), status, produced);
  };
  ASSERT_TRUE(reuse(zeros, 4096));
  EXPECT_EQ(status, Z_OK);
  EXPECT_EQ(produced, 4096u);
  EXPECT_EQ(out, std::string(4096, '\0') + std::string(4096, 'x'));
  for (size_t at = 0; at < zeros.size(); ++at) {
    std::string d = zeros;
    d[at] = char(d[at] ^ 0x01);
    EXPECT_FALSE(reuse(d, 4096)) << "byte " << at << " differs";
  }
  for (uint32_t capacity : {0u, 4095u, 4097u, 8192u})
    EXPECT_FALSE(reuse(zeros, capacity)) << "capacity " << capacity;
  EXPECT_FALSE(reuse(zeros.substr(0, zeros.size() - 1), 4096));
  EXPECT_FALSE(reuse(zeros + "\n", 4096));
  EXPECT_EQ(out, std::string(8192, 'x'));  // nothing written without a match
}

// What is kept: a uniform output of 0x00 or 0xff bytes (with whatever status
// it came with), data up to kMaxData bytes, the last kKept records.
TEST(Repeats, KeepsTheLastUniformResults) {
  tessel::Repeats repeats;
  ASSERT_TRUE(repeats.open());
  const std::string a(100, 'a');
  const std::string b(100, 'b');
  const std::string longData(tessel::Repeats::kMaxData + 1, 'c');
  unsigned char out[64];
  int status;
  uint64_t produced;
  auto has = [&](const std::string& d, uint32_t capacity) {
    return repeats.reuse(out, capacity, bytesOf(d), uint32_t(d.size()), status, produced);
  };
  repeats.keep(-1, 64, bytesOf(a), uint32_t(a.size()), Z_OK, 64);
  EXPECT_FALSE(has(a, 64)) << "not uniform";
  repeats.keep(0x00, 64, bytesOf(longData), uint32_t(longData.size()), Z_OK, 64);
  EXPECT_FALSE(has(longData, 64)) << "data longer than kMaxData";
  repeats.keep(0xff, 64, bytesOf(b), uint32_t(b.size()), Z_DATA_ERROR, 10);
  ASSERT_TRUE(has(b, 64));
  EXPECT_EQ(status, Z_DATA_ERROR);
  EXPECT_EQ(produced, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), std::string(10, '\xff'));
  // kKept more records: the first of them is replaced, the others stay.
  for (uint32_t i = 0; i < tessel::Repeats::kKept; ++i)
    repeats.keep(0x00, 1 + i, bytesOf(a), uint32_t(a.size()), Z_OK, 1 + i);
  EXPECT_FALSE(has(b, 64));
  for (uint32_t i = 0; i < tessel::Repeats::kKept; ++i) {
    ASSERT_TRUE(has(a, 1 + i)) << i;
    EXPECT_EQ(produced, 1 + i);
  }
}

TEST(Repeats, UniformByte) {
  struct Case {
    std::string bytes;
    int want;
  };
  const std::vector<Case> cases = {
      {"", -1},
      {std::string(1, '\0'), 0x00},
      {std::string(4096, '\0'), 0x00},
      {std::string(4096, '\xff'), 0xff},
      {std::string(4096, 'a'), -1},
      {std::string(4095, '\0') + "\x01", -1},
      {"\x01" + std::string(4095, '\0'), -1},
      {std::string(2048, '\xff') + std::string(2048, '\0'), -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tessel::uniformByte(bytesOf(c.bytes), c.bytes.size()), c.want)
        << c.bytes.size() << " bytes";
}

// A record inflated through the results of repeats, as the workers do.
Outcome viaBlock(tessel::Inflater& inflater, const std::string& data, uint32_t capacity,
                 bool& zero) {
  std::string out(capacity, '\x55');
  uint64_t produced = 0;
  int status = inflater.inflateBlock(reinterpret_cast<unsigned char*>(out.data()), capacity,
                                     bytesOf(data), uint32_t(data.size()), produced, zero);
  out.resize(produced);
  return {status, out};
}

struct Sequence {
  std::string name;
  std::vector<std::pair<std::string, uint32_t>> records;  // data, capacity
};

void PrintTo(const Sequence& s, std::ostream* os) {
  *os << s.name;
}

// Runs of repeats and near-repeats: each record must give uncompress's own
// result, whether it was taken from an earlier one or inflated.
std::vector<Sequence> sequences() {
  const std::string zeros = tesseltest::zlibOf(std::string(4096, '\0'));
  const std::string ones = tesseltest::zlibOf(std::string(4096, '\xff'));
  const std::string text = tesseltest::zlibOf(tesseltest::blockContents(2, 4096));
  std::string lastByte = zeros;
  lastByte.back() = char(lastByte.back() ^ 0x01);  // the check value
  std::string middleByte = zeros;
  middleByte[middleByte.size() / 2] = char(middleByte[middleByte.size() / 2] ^ 0x40);
  const std::string cut = zeros.substr(0, zeros.size() - 2);
  const std::string stored = tesseltest::zlibOf(std::string(tessel::Repeats::kMaxData * 2, '\0'), 0);
  const std::string level1 = tesseltest::zlibOf(std::string(4096, '\0'), 1);
  auto at = [](const std::string& d, std::initializer_list<uint32_t> capacities) {
    std::vector<std::pair<std::string, uint32_t>> v;
    for (uint32_t c : capacities) v.push_back({d, c});
    return v;
  };
  std::vector<Sequence> v;
  v.push_back({"ZerosRepeated", at(zeros, {4096, 4096, 4096})});
  v.push_back({"OneByteDiffers", {{zeros, 4096}, {lastByte, 4096}, {zeros, 4096},
                                  {middleByte, 4096}, {middleByte, 4096}, {zeros, 4096}}});
  v.push_back({"CapacityChanges", at(zeros, {4096, 2048, 2048, 8192, 8192, 4096, 0, 1, 4096})});
  v.push_back({"ZerosAndOnesInTurn", {{zeros, 4096}, {ones, 4096}, {zeros, 4096}, {ones, 4096},
                                      {text, 4096}, {zeros, 4096}, {text, 4096}, {ones, 4096}}});
  v.push_back({"FailedUniformResult", {{cut, 4096}, {cut, 4096}, {zeros, 4096}, {cut, 4096}}});
  v.push_back({"DataTooLongToKeep", at(stored, {uint32_t(tessel::Repeats::kMaxData * 2),
                                                uint32_t(tessel::Repeats::kMaxData * 2)})});
  v.push_back({"SameOutputOtherData", {{zeros, 4096}, {level1, 4096}, {zeros, 4096},
                                       {level1, 4096}}});
  {
    // More uniform records than are kept, in a cycle.
    Sequence s{"MoreThanKept", {}};
    for (int round = 0; round < 3; ++round)
      for (uint32_t c : {4096u, 4095u, 4097u, 3000u, 5000u, 100u}) s.records.push_back({zeros, c});
    v.push_back(s);
  }
  return v;
}

class RepeatedRecords : public testing::TestWithParam<Sequence> {};

TEST_P(RepeatedRecords, SameAsUncompress) {
  tessel::Inflater inflater;
  ASSERT_TRUE(inflater.open());
  size_t i = 0;
  for (const auto& [data, capacity] : GetParam().records) {
    SCOPED_TRACE("record " + std::to_string(i++) + ", capacity " + std::to_string(capacity));
    bool zero = false;
    Outcome want = viaUncompress(data, capacity);
    ASSERT_EQ(viaBlock(inflater, data, capacity, zero), want);
    EXPECT_EQ(zero, tessel::uniformByte(bytesOf(want.out), want.out.size()) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RepeatedRecords, testing::ValuesIn(sequences()),
                         [](const testing::TestParamInfo<Sequence>& info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Inputs, InflaterTest, testing::ValuesIn(inputs()),
                         [](const testing::TestParamInfo<Input>& info) { return info.param.name; });

}  // namespace
