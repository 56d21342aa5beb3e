// SPDX-License-Identifier: GPL-2.0-only
// Expected bus traffic built from the sensor's documented tables
// (sensor_tables.h), each operation with the table and position that its
// value comes from, and the comparison that names that position when the
// driver sent something else:
//
//   default list entry 87: expected W 0x0312=0x3d, saw W 0x0312=0x3c
//   (operation 91 of 251)
//
// Operations are written as the sensor model decodes them ("P 3",
// "W 0x0312=0x3d", "R 0x0001"), or as its transfers ("T 0x30 W 12 3d -> 1").
#ifndef ORVANEL_EXPECTED_TRAFFIC_H
#define ORVANEL_EXPECTED_TRAFFIC_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensor_tables.h"

namespace orvanel_test {

// A register's address as written everywhere: "0x0312".
inline std::string RegName(std::uint16_t reg) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%04x", reg);
  return name;
}

// One operation the driver must make, and where its value comes from.
struct ExpectedOp {
  std::string op;      // "W 0x0312=0x3d"
  std::string source;  // "default list entry 87"
};

// The operations a device must send, in order, from a known page cache.
class Traffic {
 public:
  static constexpr int kNoPage = -1;

  // Traffic of a device whose page cache holds page (kNoPage: invalid).
  explicit Traffic(int page = kNoPage) : page_(page) {}

  // One register write, after the page select it needs.
  Traffic &write(std::uint16_t reg, std::uint8_t value,
                 const std::string &source) {
    select(reg, source);
    char op[24];
    std::snprintf(op, sizeof op, "W 0x%04x=0x%02x", reg, value);
    ops_.push_back({op, source});
    return *this;
  }

  // One register read (address and data phase), after its page select.
  Traffic &read(std::uint16_t reg, const std::string &source) {
    select(reg, source);
    char op[16];
    std::snprintf(op, sizeof op, "R 0x%04x", reg);
    ops_.push_back({op, source});
    return *this;
  }

  // Every entry of a list, in order, as "<name> entry <index>".
  Traffic &list(const std::string &name, sensor::RegList regs) {
    for (std::size_t i = 0; i < regs.size(); ++i)
      write(regs[i].reg, regs[i].value, name + " entry " + std::to_string(i));
    return *this;
  }

  // Programming frame-rate entry `entry` on a device of clock divider base
  // clock_base whose register 0x0004 holds reg0004: the read of 0x0004,
  // its write back with the divider in bits 3:2, the blankings, 0x0134.
  Traffic &frame_rate(int entry, int clock_base, std::uint8_t reg0004) {
    const sensor::FrameRate &r = sensor::kFrameRates[entry];
    const std::string e = "frame-rate table entry " + std::to_string(entry) +
                          " (" + std::to_string(r.fps) + " fps)";
    const unsigned divider = (r.clkdiv + clock_base) & 3;
    read(0x0004, e + ": read of 0x0004");
    write(0x0004, static_cast<std::uint8_t>((reg0004 & ~0x0c) | divider << 2),
          e + " clkdiv " + std::to_string(r.clkdiv) + " + clock base " +
              std::to_string(clock_base) + " in 0x0004 bits 3:2");
    write(0x0021, r.hblank & 0xff, e + " hblank bits 7:0");
    write(0x0023, r.vblank & 0xff, e + " vblank bits 7:0");
    write(0x0020,
          static_cast<std::uint8_t>((r.vblank >> 8 & 0x0f) |
                                    (r.hblank >> 8 & 0x0f) << 4),
          e + " vblank and hblank bits 11:8");
    write(0x0134, r.reg134, e + " reg134");
    return *this;
  }

  // Loading format entry `format` and then window entry `window`.
  Traffic &format_and_window(int format, int window) {
    list(sensor::kFormats[format].list, sensor::kFormats[format].regs);
    list(sensor::kWindows[window].list, sensor::kWindows[window].regs);
    return *this;
  }

  // Init: the page cache made invalid, the default list, the frame-rate
  // entry, the format's and the window's lists, then 0x0003 = 0x05.
  Traffic &init(int format, int window, int rate, int clock_base) {
    page_ = kNoPage;
    list("default list", sensor::kDefaultRegs);
    frame_rate(rate, clock_base,
               static_cast<std::uint8_t>(
                   sensor::ValueIn(sensor::kDefaultRegs, 0x0004)));
    format_and_window(format, window);
    write(0x0003, 0x05, "init's final write of 0x0003");
    return *this;
  }

  const std::vector<ExpectedOp> &ops() const { return ops_; }

  // The same operations as the transfers of a sensor at address addr:
  // a page select or register write is one two-byte write.
  std::vector<ExpectedOp> transfers(std::uint16_t addr) const {
    std::vector<ExpectedOp> out;
    char t[40];
    for (const ExpectedOp &e : ops_) {
      unsigned reg = 0, value = 0;
      if (std::sscanf(e.op.c_str(), "P %u", &value) == 1)
        reg = 0;
      else if (std::sscanf(e.op.c_str(), "W 0x%x=0x%x", &reg, &value) != 2)
        ADD_FAILURE() << "no single transfer for " << e.op;
      std::snprintf(t, sizeof t, "T 0x%02x W %02x %02x -> 1", addr,
                    reg & 0xff, value);
      out.push_back({t, e.source});
    }
    return out;
  }

 private:
  void select(std::uint16_t reg, const std::string &source) {
    const int page = reg >> 8;
    if (page == page_) return;
    page_ = page;
    ops_.push_back({"P " + std::to_string(page), "page select for " + source});
  }

  int page_;
  std::vector<ExpectedOp> ops_;
};

// Whether the driver sent exactly the expected operations; if not, each
// differing position (the first ten) with its source, what was expected
// there and what the driver sent.
inline ::testing::AssertionResult SameTraffic(
    const std::vector<ExpectedOp> &want, const std::vector<std::string> &seen) {
  constexpr int kShown = 10;
  const std::size_t n = std::max(want.size(), seen.size());
  std::ostringstream out;
  int wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < want.size() && i < seen.size() && want[i].op == seen[i]) continue;
    if (++wrong > kShown) continue;
    out << "\n  ";
    if (i < want.size())
      out << want[i].source << ": expected " << want[i].op << ", saw "
          << (i < seen.size() ? seen[i] : "nothing");
    else
      out << "beyond the expected traffic: saw " << seen[i];
    out << " (operation " << i + 1 << " of " << want.size() << ")";
  }
  if (!wrong) return ::testing::AssertionSuccess();
  if (wrong > kShown) out << "\n  ... and " << wrong - kShown << " more";
  return ::testing::AssertionFailure()
         << wrong << " operations differ from the expected " << want.size()
         << " (the driver sent " << seen.size() << "):" << out.str();
}

inline ::testing::AssertionResult SameTraffic(
    const Traffic &want, const std::vector<std::string> &seen) {
  return SameTraffic(want.ops(), seen);
}

}  // namespace orvanel_test

#endif  // ORVANEL_EXPECTED_TRAFFIC_H
