// SPDX-License-Identifier: GPL-2.0-only
// Differential fuzz target for tessel's inflater: every record must give
// exactly what zlib's uncompress gives (output bytes, status and output
// length), inflated whole by a reused stream with the fast check, as a
// block through the results of repeated records (twice), and in pieces as
// the reader streams it. A disagreement aborts, which libFuzzer
// records as a crash with its input.
//
// Input layout: byte 0 picks the zlib level of the compressed record, bytes
// 1 and 2 the output space, bytes 3 and 4 a damage (where and which bits),
// byte 5 the size of the pieces; the rest is taken twice: as a record as it
// stands (random data, and the corpus's mutated records), and as plain data
// that is compressed and then damaged at one byte (mutated records that
// still look like zlib data to the very end).
//
// Built with libFuzzer (inflate_fuzz) and as a replayer (inflate_fuzz_replay)
// that the test suite runs over the seed corpus.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inflater.h"

namespace {

struct Outcome {
  int status = 0;
  std::string out;
  bool operator==(const Outcome&) const = default;
};

[[noreturn]] void Fail(const char* how, const Outcome& want, const Outcome& got) {
  std::fprintf(
      stderr,
      "inflate_fuzz: %s differs from uncompress: status %d, %zu bytes against %d, %zu bytes\n", how,
      got.status, got.out.size(), want.status, want.out.size());
  std::abort();
}

tessel::Inflater& Shared() {
  static tessel::Inflater inflater;
  static const bool opened = inflater.open();
  if (!opened) std::abort();
  return inflater;
}

Outcome ViaUncompress(const std::string& data, uint32_t capacity) {
  Outcome o;
  o.out.assign(capacity, '\x55');
  uLongf n = capacity;
  o.status = uncompress(reinterpret_cast<Bytef*>(o.out.data()), &n,
                        reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()));
  o.out.resize(n);
  return o;
}

Outcome ViaWhole(const std::string& data, uint32_t capacity) {
  Outcome o;
  o.out.assign(capacity, '\x55');
  uint64_t produced = 0;
  o.status = Shared().inflate(reinterpret_cast<unsigned char*>(o.out.data()), capacity,
                              reinterpret_cast<const unsigned char*>(data.data()),
                              uint32_t(data.size()), produced);
  o.out.resize(produced);
  return o;
}

Outcome ViaPieces(const std::string& data, uint32_t capacity, size_t piece) {
  Outcome o;
  o.out.assign(capacity, '\x55');
  tessel::Inflater& inflater = Shared();
  inflater.begin(reinterpret_cast<unsigned char*>(o.out.data()), capacity, uint32_t(data.size()));
  for (size_t at = 0; at < data.size(); at += piece)
    inflater.feed(reinterpret_cast<const unsigned char*>(data.data()) + at,
                  std::min(piece, data.size() - at));
  uint64_t produced = 0;
  o.status = inflater.finish(produced);
  o.out.resize(produced);
  return o;
}

// As a worker inflates a block: through the results of repeated records,
// which the shared stream keeps from one input to the next.
Outcome ViaBlock(const std::string& data, uint32_t capacity) {
  Outcome o;
  o.out.assign(capacity, '\x55');
  uint64_t produced = 0;
  bool zero = false;
  o.status = Shared().inflateBlock(reinterpret_cast<unsigned char*>(o.out.data()), capacity,
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   uint32_t(data.size()), produced, zero);
  o.out.resize(produced);
  bool allZero = !o.out.empty() && o.out.find_first_not_of('\0') == std::string::npos;
  if (zero != allZero) std::abort();
  return o;
}

void Check(const std::string& data, uint32_t capacity, size_t piece) {
  Outcome want = ViaUncompress(data, capacity);
  Outcome whole = ViaWhole(data, capacity);
  if (!(whole == want)) Fail("whole", want, whole);
  // Twice: the second time a uniform result is taken from the first.
  for (int i = 0; i < 2; ++i) {
    Outcome block = ViaBlock(data, capacity);
    if (!(block == want)) Fail(i ? "as a block again" : "as a block", want, block);
  }
  Outcome pieces = ViaPieces(data, capacity, piece);
  if (!(pieces == want)) Fail("in pieces", want, pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 6) return 0;
  const int level = bytes[0] % 10;
  const unsigned space = unsigned(bytes[1]) << 8 | bytes[2];
  const size_t damageAt = bytes[3];
  const uint8_t damage = bytes[4];
  const size_t piece = size_t(bytes[5] % 64) + 1;
  const std::string rest(reinterpret_cast<const char*>(bytes) + 6, size - 6);

  // The rest as a record; output space up to 64 KiB.
  Check(rest, space, piece);

  // The rest compressed, damaged at one byte (none when damage is 0), with
  // output space around the plain size: smaller, exact or larger.
  std::string packed(compressBound(uLong(rest.size())), '\0');
  uLongf packedSize = packed.size();
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(rest.data()), uLong(rest.size()), level) != Z_OK)
    std::abort();
  packed.resize(packedSize);
  // Damage counted from the end for odd values, so that the trailer and
  // the last block are hit as often as the header.
  size_t at = damageAt % packed.size();
  if (damageAt & 1) at = packed.size() - 1 - at;
  packed[at] = char(packed[at] ^ damage);
  const uint32_t plain = uint32_t(rest.size());
  const uint32_t spaces[] = {plain, plain + 1 + (space & 0xff), plain > 0 ? plain - 1 : 0};
  Check(packed, spaces[space % 3], piece);
  return 0;
}
