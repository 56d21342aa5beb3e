// SPDX-License-Identifier: GPL-2.0-only
// The sensor's documented register set-up and tables, typed in from the
// sensor's documentation as test data of their own: the default register
// list (every address and value, in list order), the two format lists, the
// three window lists, the format and window tables, the frame-rate table
// and the 64 * sine table of the hue control. The tests never read the
// driver's own tables: they compare what the driver sends over the bus,
// and what its operations report, with these.
//
// The static_asserts at the end hold the typed-in data to the facts the
// documentation states about it (counts, order, which values agree), so
// that a slip of the keyboard here is caught when the tests are built.
#ifndef ORVANEL_SENSOR_TABLES_H
#define ORVANEL_SENSOR_TABLES_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace orvanel_test::sensor {

// One register write of a list: 16-bit address (page in the high byte) and
// value.
struct Reg {
  std::uint16_t reg;
  std::uint8_t value;
};

using RegList = std::span<const Reg>;

// ---- Register lists ---------------------------------------------------------

// The full set-up, 226 writes, loaded first by init. Rows hold the
// entries whose addresses agree in all but the last hexadecimal digit.
inline constexpr Reg kDefaultRegs[] = {
    // Page 0: 12 entries, from entry 0.
    {0x0004, 0x00}, {0x0005, 0x03}, {0x0007, 0x32},
    {0x0010, 0x34}, {0x0011, 0x27}, {0x0012, 0x21}, {0x0016, 0xce},
    {0x0017, 0xaa},
    {0x0020, 0x00}, {0x0021, 0x01}, {0x0022, 0x01}, {0x0023, 0x01},
    // Page 1: 11 entries, from entry 12.
    {0x0111, 0x14}, {0x0112, 0x78}, {0x0113, 0x78}, {0x0114, 0x78},
    {0x011d, 0x04}, {0x011e, 0x08},
    {0x0134, 0x7d},
    {0x0140, 0x60},
    {0x0170, 0xd4}, {0x0174, 0x07}, {0x0179, 0x69},
    // Page 2: 62 entries, from entry 23.
    {0x0210, 0xd0}, {0x0211, 0xc0}, {0x0212, 0x80}, {0x0213, 0x7f},
    {0x0214, 0x7f}, {0x0215, 0xfe}, {0x0216, 0x80}, {0x0217, 0xcb},
    {0x0218, 0x70}, {0x0219, 0x94}, {0x021a, 0x6c}, {0x021b, 0x94},
    {0x021c, 0x6c}, {0x021d, 0x94}, {0x021e, 0x6c},
    {0x0220, 0xe8}, {0x0221, 0x30}, {0x0222, 0xa4}, {0x0223, 0x20},
    {0x0224, 0x20}, {0x0226, 0x0f}, {0x0227, 0x01}, {0x0228, 0xb4},
    {0x0229, 0xb0}, {0x022a, 0x92}, {0x022b, 0x8e}, {0x022c, 0x88},
    {0x022d, 0x88},
    {0x0230, 0x00}, {0x0231, 0x10}, {0x0232, 0x00}, {0x0233, 0x10},
    {0x0234, 0x02}, {0x0235, 0x76}, {0x0236, 0x01}, {0x0237, 0xd6},
    {0x0240, 0x01}, {0x0241, 0x04}, {0x0242, 0x08}, {0x0243, 0x10},
    {0x0244, 0x12}, {0x0245, 0x35}, {0x0246, 0x64},
    {0x0250, 0x33}, {0x0251, 0x20}, {0x0252, 0xe5}, {0x0253, 0xfb},
    {0x0254, 0x13}, {0x0255, 0x26}, {0x0256, 0x07}, {0x0257, 0xf5},
    {0x0258, 0xea}, {0x0259, 0x21},
    {0x0262, 0x88}, {0x0263, 0xb3}, {0x0264, 0xc3}, {0x0265, 0xb3},
    {0x0266, 0xc3}, {0x0267, 0xdd}, {0x0268, 0xa0}, {0x0269, 0xdd},
    {0x026a, 0xa0},
    // Page 3: 141 entries, from entry 85.
    {0x0310, 0xff}, {0x0311, 0x1d}, {0x0312, 0x3d}, {0x0314, 0x04},
    {0x0318, 0x00}, {0x0319, 0x56}, {0x031a, 0x56}, {0x031b, 0x12},
    {0x031c, 0x04}, {0x031d, 0x00}, {0x031e, 0x00}, {0x031f, 0x08},
    {0x0320, 0x04}, {0x0321, 0x0f},
    {0x0330, 0x00}, {0x0331, 0x04}, {0x0332, 0x0b}, {0x0333, 0x24},
    {0x0334, 0x49}, {0x0335, 0x66}, {0x0336, 0x7c}, {0x0337, 0x8d},
    {0x0338, 0x9b}, {0x0339, 0xaa}, {0x033a, 0xb6}, {0x033b, 0xca},
    {0x033c, 0xdc}, {0x033d, 0xef}, {0x033e, 0xf8}, {0x033f, 0xff},
    {0x0340, 0x11}, {0x0341, 0x11}, {0x0342, 0x22}, {0x0343, 0x33},
    {0x0344, 0x44}, {0x0345, 0x55}, {0x0346, 0x12}, {0x0347, 0x20},
    {0x0348, 0x01}, {0x0349, 0x20}, {0x034a, 0x01}, {0x034b, 0x20},
    {0x034c, 0x01}, {0x034d, 0x00}, {0x034e, 0x04}, {0x034f, 0x50},
    {0x0350, 0xd0}, {0x0351, 0x80}, {0x0352, 0x00}, {0x0353, 0x00},
    {0x0354, 0x00}, {0x0355, 0x00},
    {0x0360, 0x57}, {0x0361, 0xff}, {0x0362, 0x77}, {0x0363, 0x38},
    {0x0364, 0x38}, {0x0366, 0x0c}, {0x0367, 0xff}, {0x0368, 0x04},
    {0x0369, 0x08}, {0x036a, 0xaf}, {0x036b, 0x78}, {0x036d, 0x84},
    {0x0371, 0x42}, {0x0372, 0xbf}, {0x0373, 0x00}, {0x0374, 0x0f},
    {0x0375, 0x31}, {0x0376, 0x00}, {0x0377, 0x00}, {0x0378, 0xbc},
    {0x0379, 0x44}, {0x037a, 0x56}, {0x037b, 0xbf}, {0x037c, 0xeb},
    {0x037d, 0x1a}, {0x037e, 0x22}, {0x037f, 0x04},
    {0x0380, 0xdc}, {0x0381, 0xc9}, {0x0382, 0x5b}, {0x0383, 0x4d},
    {0x0384, 0xc0}, {0x0385, 0xf3}, {0x0386, 0x18}, {0x0387, 0x24},
    {0x0388, 0x04}, {0x0389, 0xe0}, {0x038a, 0xcb}, {0x038b, 0x55},
    {0x038c, 0x10}, {0x038d, 0xa4}, {0x038e, 0x06}, {0x038f, 0x00},
    {0x0390, 0x15}, {0x0391, 0x15}, {0x0392, 0xf0}, {0x0394, 0x00},
    {0x0396, 0xf0}, {0x0398, 0x00}, {0x039a, 0x08}, {0x039b, 0x18},
    {0x039f, 0x0c},
    {0x03a0, 0x0c}, {0x03a1, 0x33}, {0x03a9, 0x10}, {0x03aa, 0x10},
    {0x03ab, 0x82}, {0x03ae, 0x40}, {0x03af, 0x86},
    {0x03b9, 0x10}, {0x03ba, 0x20},
    {0x03c0, 0x24}, {0x03c1, 0x00}, {0x03c2, 0x80}, {0x03c3, 0x00},
    {0x03c4, 0xe0}, {0x03cc, 0x40}, {0x03cd, 0x00}, {0x03ce, 0x58},
    {0x03cf, 0x40},
    {0x03d0, 0xea}, {0x03d1, 0xd3}, {0x03d2, 0x40}, {0x03d3, 0x6f},
    {0x03d4, 0x00}, {0x03d9, 0x08}, {0x03da, 0x1f}, {0x03db, 0x05},
    {0x03dc, 0x08}, {0x03dd, 0x3c}, {0x03de, 0xfb}, {0x03df, 0x10},
    {0x03e0, 0x60}, {0x03e1, 0x90}, {0x03e2, 0x08}, {0x03e3, 0x0a},
    {0x03e5, 0x15}, {0x03e6, 0x20}, {0x03e7, 0x04},
};

// The format lists: register 0x0312 selects the output format.
inline constexpr Reg kYuv422Regs[] = {{0x0312, 0x3d}};
inline constexpr Reg kRgb565Regs[] = {{0x0312, 0xcb}};

// The window lists: 0x0005, then 0x03c0..0x03c4, in this order.
inline constexpr Reg kVgaRegs[] = {
    {0x0005, 0x02}, {0x03c0, 0x24}, {0x03c1, 0x00},
    {0x03c2, 0x80}, {0x03c3, 0x00}, {0x03c4, 0xe0},
};
inline constexpr Reg kQvgaRegs[] = {
    {0x0005, 0x01}, {0x03c0, 0x10}, {0x03c1, 0x00},
    {0x03c2, 0x40}, {0x03c3, 0x00}, {0x03c4, 0xf0},
};
inline constexpr Reg kQqvgaRegs[] = {
    {0x0005, 0x00}, {0x03c0, 0x00}, {0x03c1, 0x00},
    {0x03c2, 0xa0}, {0x03c3, 0x00}, {0x03c4, 0x78},
};

// ---- Format and window tables ----------------------------------------------

// A format entry: media-bus pixel code, colorspace, and its register list
// with the name failures give it.
struct Format {
  const char *name;
  std::uint32_t code;
  std::uint32_t colorspace;
  RegList regs;
  const char *list;
};

// Entry 0 is where every device starts and the fallback for unknown codes.
inline constexpr Format kFormats[] = {
    // V4L2_MBUS_FMT_YUYV8_2X8, V4L2_COLORSPACE_JPEG
    {"YUYV", 0x2008, 7, kYuv422Regs, "YUYV format list"},
    // V4L2_MBUS_FMT_RGB565_2X8_LE, V4L2_COLORSPACE_SRGB
    {"RGB565", 0x1008, 8, kRgb565Regs, "RGB565 format list"},
};

// A window entry: width, height, and its register list with the name
// failures give it.
struct Window {
  int width;
  int height;
  RegList regs;
  const char *list;
};

// Largest first; entry 0 is where every device starts.
inline constexpr Window kWindows[] = {
    {640, 480, kVgaRegs, "640x480 window list"},
    {320, 240, kQvgaRegs, "320x240 window list"},
    {160, 120, kQqvgaRegs, "160x120 window list"},
};

// ---- Frame rates ------------------------------------------------------------

// A frame-rate entry. Programming it writes 0x0004 bits 3:2 with the low
// two bits of clkdiv plus the device's clock divider base, hblank bits 7:0
// to 0x0021, vblank bits 7:0 to 0x0023, vblank bits 11:8 and hblank bits
// 11:8 to bits 3:0 and 7:4 of 0x0020, and reg134 to 0x0134.
struct FrameRate {
  int fps;
  std::uint32_t vblank;
  std::uint32_t hblank;
  std::uint32_t clkdiv;
  std::uint8_t reg134;
};

// Highest rate first; a request takes the first entry at or below it.
inline constexpr FrameRate kFrameRates[] = {
    {30, 1, 1, 0, 125},  {25, 126, 1, 0, 125}, {20, 251, 1, 0, 125},
    {15, 1, 1, 1, 62},   {10, 251, 1, 1, 62},  {5, 251, 1, 2, 31},
};

// ---- Hue --------------------------------------------------------------------

// Entry k is 64 * sin(5k degrees), rounded: 0 to 90 degrees in steps of 5.
inline constexpr std::uint8_t kSinTable[] = {
    0,  6,  11, 17, 22, 27, 32, 37, 41, 45,
    49, 52, 55, 58, 60, 62, 63, 64, 64,
};

// ---- What the documentation says of the data above -------------------------

// The value a list writes to reg, or -1 when it does not write it.
constexpr int ValueIn(RegList list, std::uint16_t reg) {
  for (const Reg &r : list)
    if (r.reg == reg) return r.value;
  return -1;
}

constexpr std::size_t CountOnPage(RegList list, int page) {
  std::size_t n = 0;
  for (const Reg &r : list)
    if (r.reg >> 8 == page) ++n;
  return n;
}

// Sorted by ascending address, no address twice, pages 0 to 3, never a
// page-select register (0x00 of a page) nor the end mark's address 0x00ff.
constexpr bool WellFormed(RegList list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && list[i - 1].reg >= list[i].reg) return false;
    if (list[i].reg >> 8 > 3 || (list[i].reg & 0xff) == 0 ||
        list[i].reg == 0x00ff)
      return false;
  }
  return true;
}

// 0x0005 first, then 0x03c0..0x03c4 with the low eight bits of the width
// in 0x03c2 and of the height in 0x03c4, the bits above as (width >> 8) *
// 16 + (height >> 8) * 4 in 0x03c0, and 0 in 0x03c1 and 0x03c3.
constexpr bool EncodesItsSize(const Window &w) {
  const std::uint16_t order[] = {0x0005, 0x03c0, 0x03c1,
                                 0x03c2, 0x03c3, 0x03c4};
  if (w.regs.size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (w.regs[i].reg != order[i]) return false;
  return w.regs[1].value == (w.width >> 8) * 16 + (w.height >> 8) * 4 &&
         w.regs[2].value == 0 && w.regs[3].value == (w.width & 0xff) &&
         w.regs[4].value == 0 && w.regs[5].value == (w.height & 0xff);
}

static_assert(std::size(kDefaultRegs) == 226);
static_assert(CountOnPage(kDefaultRegs, 0) == 12);
static_assert(CountOnPage(kDefaultRegs, 1) == 11);
static_assert(CountOnPage(kDefaultRegs, 2) == 62);
static_assert(CountOnPage(kDefaultRegs, 3) == 141);
static_assert(kDefaultRegs[0].reg == 0x0004 && kDefaultRegs[0].value == 0x00);
static_assert(kDefaultRegs[225].reg == 0x03e7 &&
              kDefaultRegs[225].value == 0x04);
static_assert(WellFormed(kDefaultRegs) && WellFormed(kYuv422Regs) &&
              WellFormed(kRgb565Regs) && WellFormed(kVgaRegs) &&
              WellFormed(kQvgaRegs) && WellFormed(kQqvgaRegs));
static_assert(EncodesItsSize(kWindows[0]) && EncodesItsSize(kWindows[1]) &&
              EncodesItsSize(kWindows[2]));
static_assert(std::size(kFrameRates) == 6 && std::size(kSinTable) == 19);

// The default list holds the 640x480 window's 0x03c0..0x03c4 and the YUYV
// format's 0x0312, but a 0x0005 of no window's; its 0x0004, 0x0020, 0x0021,
// 0x0023 and 0x0134 are what 30 frames per second programs on clock base 0.
static_assert(ValueIn(kDefaultRegs, 0x03c0) == 0x24 &&
              ValueIn(kDefaultRegs, 0x03c1) == 0x00 &&
              ValueIn(kDefaultRegs, 0x03c2) == 0x80 &&
              ValueIn(kDefaultRegs, 0x03c3) == 0x00 &&
              ValueIn(kDefaultRegs, 0x03c4) == 0xe0);
static_assert(ValueIn(kDefaultRegs, 0x0312) == ValueIn(kYuv422Regs, 0x0312));
static_assert(ValueIn(kDefaultRegs, 0x0005) == 0x03 &&
              ValueIn(kVgaRegs, 0x0005) != 0x03 &&
              ValueIn(kQvgaRegs, 0x0005) != 0x03 &&
              ValueIn(kQqvgaRegs, 0x0005) != 0x03);
static_assert(ValueIn(kDefaultRegs, 0x0004) == 0x00 &&
              ValueIn(kDefaultRegs, 0x0020) == 0x00 &&
              ValueIn(kDefaultRegs, 0x0021) == kFrameRates[0].hblank &&
              ValueIn(kDefaultRegs, 0x0023) == kFrameRates[0].vblank &&
              ValueIn(kDefaultRegs, 0x0134) == kFrameRates[0].reg134);
// Registers that only operations write, never a list.
static_assert(ValueIn(kDefaultRegs, 0x0003) == -1 &&
              ValueIn(kDefaultRegs, 0x0110) == -1 &&
              ValueIn(kDefaultRegs, 0x0132) == -1 &&
              ValueIn(kDefaultRegs, 0x03ac) == -1);
static_assert(kSinTable[0] == 0 && kSinTable[9] == 45 &&
              kSinTable[17] == 64 && kSinTable[18] == 64);

}  // namespace orvanel_test::sensor

#endif  // ORVANEL_SENSOR_TABLES_H
