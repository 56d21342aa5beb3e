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

INSTANTIATE_TEST_SUITE_P(Inputs, InflaterTest, testing::ValuesIn(inputs()),
                         [](const testing::TestParamInfo<Input>& info) { return info.param.name; });

}  // namespace
