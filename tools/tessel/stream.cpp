// SPDX-License-Identifier: GPL-2.0-only
#include "stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessel {

namespace {

constexpr uint64_t kSlackNumerator = 102;
constexpr uint64_t kSlackDenominator = 100;
constexpr uint64_t kSlackBytes = 12;

const char kBlockKeyword[] = "zblock:";
const char kHeaderKeyword[] = "zblocks:";

bool isBlank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts one number at p as scanf's %x does: leading white space, an
// optional sign, an optional 0x or 0X prefix (a lone "0x" reads as 0, as the C
// library's scanf takes it), hexadecimal digits. The field is 32-bit unsigned
// on every platform: a magnitude beyond 32 bits saturates at 0xffffffff and a
// minus sign negates modulo 2^32, as strtoul does with a 32-bit long. Returns
// false when no number converts; p moves past what was read.
bool scanHex(const unsigned char*& p, const unsigned char* end, uint32_t& value) {
  while (p < end && isBlank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  bool digits = false;
  if (p < end && *p == '0') {
    digits = true;
    ++p;
    if (p < end && (*p == 'x' || *p == 'X')) ++p;
  }
  uint64_t magnitude = 0;
  for (int d; p < end && (d = hexDigit(*p)) >= 0; ++p) {
    digits = true;
    if (magnitude <= UINT32_MAX) magnitude = magnitude * 16 + unsigned(d);
  }
  if (!digits) return false;
  if (magnitude > UINT32_MAX)
    value = UINT32_MAX;
  else
    value = negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
  return true;
}

// Matches "<keyword> %x %x" at the very first byte of [p, p + n): both numbers
// must convert; whatever follows the second one is ignored.
bool matchLine(const unsigned char* p, size_t n, const char* keyword, size_t keywordLength,
               uint32_t& first, uint32_t& second) {
  if (n < keywordLength || std::memcmp(p, keyword, keywordLength) != 0) return false;
  const unsigned char* q = p + keywordLength;
  const unsigned char* end = p + n;
  // Both numbers are taken into temporaries: a line whose second number does
  // not convert is no match and leaves the caller's values as they were.
  uint32_t a, b;
  if (!scanHex(q, end, a) || !scanHex(q, end, b)) return false;
  first = a;
  second = b;
  return true;
}

// Converts a block-number argument like strtol with base 0, held as a signed
// 32-bit value that saturates at both ends (the same with a 32-bit long).
int32_t argumentValue(const char* text) {
  long long v = std::strtoll(text, nullptr, 0);
  return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

uint64_t compressedSize(uint32_t blockSize) {
  // 64-bit arithmetic: the product overflows 32 bits for block sizes above
  // 40 MiB.
  return uint64_t(blockSize) * kSlackNumerator / kSlackDenominator + kSlackBytes;
}

bool matchBlockLine(const unsigned char* p, size_t n, uint32_t& number, uint32_t& length) {
  return matchLine(p, n, kBlockKeyword, sizeof kBlockKeyword - 1, number, length);
}

bool matchHeaderLine(const unsigned char* p, size_t n, uint32_t& blockSize) {
  uint32_t unused;
  return matchLine(p, n, kHeaderKeyword, sizeof kHeaderKeyword - 1, blockSize, unused);
}

size_t formatMark(uint32_t number, char (&out)[kMarkRoom]) {
  // What snprintf's "\r%.4x" gives, without its cost: the writer formats a
  // mark for every block.
  static const char kDigits[] = "0123456789abcdef";
  size_t digits = 4;
  while (digits < 8 && (number >> (4 * digits)) != 0) ++digits;
  out[0] = '\r';
  for (size_t i = 0; i < digits; ++i) out[digits - i] = kDigits[(number >> (4 * i)) & 0xf];
  return digits + 1;
}

Selection::Selection(int argc, char** argv) : next_(argv + 1), end_(argv + std::max(argc, 1)) {
  if (next_ < end_) sought_ = argumentValue(*next_++);
}

bool Selection::advance() {
  if (next_ < end_) {
    sought_ = argumentValue(*next_++);
    return true;
  }
  return sought_ == kAnyBlock;
}

}  // namespace tessel
