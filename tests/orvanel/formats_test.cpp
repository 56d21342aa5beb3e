// SPDX-License-Identifier: GPL-2.0-only
// Format negotiation and frame sizes of the orvanel driver, through its
// video operations on a probed device, against the sensor model.
//
// The expected register lists, codes, colorspaces and sizes are the
// sensor's documented format and window tables (sensor_tables.h): 0x0312
// selects the format (0x3d YUYV, 0xcb RGB565); 0x0005 and 0x03c0..0x03c4
// set the window.

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <media/orvanel.h>

#include "driver_fixture.h"
#include "expected_traffic.h"

namespace orvanel_test {
namespace {

// Formats and windows by their position in the driver's tables: the
// device starts on YUYV and 640x480.
enum { kYuyv = 0, kRgb565 = 1 };
enum { kVga = 0, kQvga = 1, kQqvga = 2 };

class FormatsTest : public DriverTest {
 protected:
  // Binds the sensor, with the board's platform data when config is given,
  // and forgets the probe's own traffic and log. Probe leaves the page
  // cache on page 0.
  void Probe(const orvanel_config *config = nullptr) {
    if (config)
      config_ = *config;
    probe(config ? &config_ : nullptr);
  }

  int Enum(unsigned int index, v4l2_mbus_pixelcode *code) {
    return video()->enum_mbus_fmt(sd, index, code);
  }
  int Try(v4l2_mbus_framefmt *fmt) { return video()->try_mbus_fmt(sd, fmt); }
  int Set(v4l2_mbus_framefmt *fmt) { return video()->s_mbus_fmt(sd, fmt); }
  int Sizes(v4l2_frmsizeenum *fsize) {
    return video()->enum_framesizes(sd, fsize);
  }
  int Init() { return core()->init(sd, 0); }

  // Every bus access of the driver is one message in a transfer of its own.
  void ExpectSingleMessageTransfers() {
    for (const model::Event &e : sensor.events()) {
      if (e.kind == model::Event::Kind::Transfer) {
        EXPECT_EQ(e.msgs.size(), 1u) << e.to_string();
      }
    }
  }

  orvanel_config config_{};
};

// A format request with every field the driver must not touch filled in.
v4l2_mbus_framefmt Request(std::uint32_t code, std::uint32_t width,
                           std::uint32_t height) {
  v4l2_mbus_framefmt fmt;
  std::memset(&fmt, 0xa5, sizeof fmt);
  // Codes the driver does not know may lie outside the enumeration's
  // range: store and load them as the 32-bit field they are.
  std::memcpy(&fmt.code, &code, sizeof code);
  fmt.width = width;
  fmt.height = height;
  fmt.field = V4L2_FIELD_INTERLACED;
  fmt.colorspace = V4L2_COLORSPACE_SMPTE170M;
  return fmt;
}

static_assert(sizeof(v4l2_mbus_framefmt::code) == sizeof(std::uint32_t));

std::uint32_t CodeOf(const v4l2_mbus_framefmt &fmt) {
  std::uint32_t code;
  std::memcpy(&code, &fmt.code, sizeof code);
  return code;
}

void ExpectReservedUntouched(const v4l2_mbus_framefmt &fmt) {
  for (std::uint32_t word : fmt.reserved)
    EXPECT_EQ(word, 0xa5a5a5a5u);
}

// ---- Pixel codes -----------------------------------------------------------

TEST_F(FormatsTest, EnumMbusFmtListsBothCodesThenStops) {
  Probe();
  // The sensor's two media-bus codes, YUYV first; past them, nothing.
  struct Case {
    unsigned int index;
    int result;
    std::uint32_t code;
  } const cases[] = {
      {0, 0, V4L2_MBUS_FMT_YUYV8_2X8},
      {1, 0, V4L2_MBUS_FMT_RGB565_2X8_LE},
      {2, -EINVAL, V4L2_MBUS_FMT_FIXED},
      {3, -EINVAL, V4L2_MBUS_FMT_FIXED},
      {UINT_MAX, -EINVAL, V4L2_MBUS_FMT_FIXED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    v4l2_mbus_pixelcode code = V4L2_MBUS_FMT_FIXED;
    EXPECT_EQ(Enum(c.index, &code), c.result);
    EXPECT_EQ(static_cast<std::uint32_t>(code), c.code);
  }
  EXPECT_TRUE(sensor.ops().empty());
}

// ---- Adjusting a request ---------------------------------------------------

struct SizeCase {
  const char *name;
  std::uint32_t width, height;  // requested
  std::uint32_t out_width, out_height;
};

// The first window, largest first (640x480, 320x240, 160x120), that fits
// inside the request in both directions, compared as unsigned values; the
// smallest when none fits.
const SizeCase kSizeCases[] = {
    {"Exact640x480", 640, 480, 640, 480},
    {"Larger800x600", 800, 600, 640, 480},
    {"OneLineShort", 640, 479, 320, 240},
    {"HeightBelowQvga", 640, 239, 160, 120},
    {"Between400x300", 400, 300, 320, 240},
    {"Exact320x240", 320, 240, 320, 240},
    {"NarrowTall", 319, 1000, 160, 120},
    {"Exact160x120", 160, 120, 160, 120},
    {"BelowSmallest", 159, 119, 160, 120},
    {"Zero", 0, 0, 160, 120},
    {"LargestUnsigned", UINT32_MAX, UINT32_MAX, 640, 480},
    {"TopBitWidth", 0x80000000u, 480, 640, 480},
    {"TopBitHeight", 640, 0x80000000u, 640, 480},
    {"HugeWidthShortHeight", UINT32_MAX, 200, 160, 120},
};

ORVANEL_PRINTS_AS_NAME(SizeCase)

class TrySizeTest : public FormatsTest,
                    public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TrySizeTest, ChoosesFirstWindowThatFits) {
  Probe();
  const SizeCase &c = GetParam();
  for (std::uint32_t code :
       {std::uint32_t{V4L2_MBUS_FMT_YUYV8_2X8},
        std::uint32_t{V4L2_MBUS_FMT_RGB565_2X8_LE}}) {
    SCOPED_TRACE("code " + std::to_string(code));
    v4l2_mbus_framefmt fmt = Request(code, c.width, c.height);
    EXPECT_EQ(Try(&fmt), 0);
    EXPECT_EQ(fmt.width, c.out_width);
    EXPECT_EQ(fmt.height, c.out_height);
    EXPECT_EQ(CodeOf(fmt), code);
    ExpectReservedUntouched(fmt);
  }
  // Adjusting touches neither the sensor nor the device.
  EXPECT_TRUE(sensor.ops().empty());
  EXPECT_EQ(state().fmt, kYuyv);
  EXPECT_EQ(state().win_size, kVga);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TrySizeTest, ::testing::ValuesIn(kSizeCases),
    [](const ::testing::TestParamInfo<SizeCase> &info) {
      return std::string(info.param.name);
    });

struct CodeCase {
  const char *name;
  std::uint32_t code;  // requested
  std::uint32_t out_code;
  std::uint32_t colorspace;
};

// The two codes the sensor delivers keep their code and get their own
// colorspace (YUYV: JPEG, RGB565: SRGB); any other code falls back to YUYV.
const CodeCase kCodeCases[] = {
    {"Yuyv", V4L2_MBUS_FMT_YUYV8_2X8, V4L2_MBUS_FMT_YUYV8_2X8,
     V4L2_COLORSPACE_JPEG},
    {"Rgb565", V4L2_MBUS_FMT_RGB565_2X8_LE, V4L2_MBUS_FMT_RGB565_2X8_LE,
     V4L2_COLORSPACE_SRGB},
    {"Rgb565BigEndian", V4L2_MBUS_FMT_RGB565_2X8_BE, V4L2_MBUS_FMT_YUYV8_2X8,
     V4L2_COLORSPACE_JPEG},
    {"Uyvy", V4L2_MBUS_FMT_UYVY8_2X8, V4L2_MBUS_FMT_YUYV8_2X8,
     V4L2_COLORSPACE_JPEG},
    {"Zero", 0, V4L2_MBUS_FMT_YUYV8_2X8, V4L2_COLORSPACE_JPEG},
    {"AllOnes", 0xffffffffu, V4L2_MBUS_FMT_YUYV8_2X8, V4L2_COLORSPACE_JPEG},
};

ORVANEL_PRINTS_AS_NAME(CodeCase)

class TryCodeTest : public FormatsTest,
                    public ::testing::WithParamInterface<CodeCase> {};

TEST_P(TryCodeTest, SetsCodeColorspaceAndField) {
  Probe();
  const CodeCase &c = GetParam();
  v4l2_mbus_framefmt fmt = Request(c.code, 800, 600);
  EXPECT_EQ(Try(&fmt), 0);
  EXPECT_EQ(CodeOf(fmt), c.out_code);
  EXPECT_EQ(static_cast<std::uint32_t>(fmt.colorspace), c.colorspace);
  EXPECT_EQ(fmt.field, V4L2_FIELD_NONE);
  EXPECT_EQ(fmt.width, 640u);
  EXPECT_EQ(fmt.height, 480u);
  ExpectReservedUntouched(fmt);
  EXPECT_TRUE(sensor.ops().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TryCodeTest, ::testing::ValuesIn(kCodeCases),
    [](const ::testing::TestParamInfo<CodeCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(FormatsTest, TryIgnoresTheBoardMinimumSize) {
  // The minimum only narrows what frame-size enumeration offers.
  const orvanel_config config = {320, 240, 24};
  Probe(&config);
  v4l2_mbus_framefmt fmt = Request(V4L2_MBUS_FMT_YUYV8_2X8, 160, 120);
  EXPECT_EQ(Try(&fmt), 0);
  EXPECT_EQ(fmt.width, 160u);
  EXPECT_EQ(fmt.height, 120u);
}

// ---- Frame sizes -------------------------------------------------------------

struct SizesCase {
  const char *name;
  bool platform_data;
  int min_width, min_height;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offered;
};

// The windows, largest first, less those narrower than a non-zero
// min_width or lower than a non-zero min_height (signed compares, so a
// negative bound excludes nothing).
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kAllSizes = {
    {640, 480}, {320, 240}, {160, 120}};
const SizesCase kSizesCases[] = {
    {"NoPlatformData", false, 0, 0, kAllSizes},
    {"NoBounds", true, 0, 0, kAllSizes},
    {"MinWidthAtQvga", true, 320, 0, {{640, 480}, {320, 240}}},
    {"MinWidthAboveQvga", true, 321, 0, {{640, 480}}},
    {"MinWidthAtVga", true, 640, 0, {{640, 480}}},
    {"MinWidthAboveVga", true, 641, 0, {}},
    {"MinHeightAboveQqvga", true, 0, 121, {{640, 480}, {320, 240}}},
    {"MinHeightAboveVga", true, 0, 481, {}},
    {"BothAtSmallest", true, 160, 120, kAllSizes},
    {"WidthAndHeightBoth", true, 161, 241, {{640, 480}}},
    {"NegativeWidth", true, -1, 0, kAllSizes},
    {"MostNegative", true, INT_MIN, INT_MIN, kAllSizes},
    {"NegativeWidthHeightBound", true, -640, 240, {{640, 480}, {320, 240}}},
};

ORVANEL_PRINTS_AS_NAME(SizesCase)

class FrameSizesTest : public FormatsTest,
                       public ::testing::WithParamInterface<SizesCase> {};

TEST_P(FrameSizesTest, OffersWindowsNotBelowTheMinimum) {
  const SizesCase &c = GetParam();
  const orvanel_config config = {c.min_width, c.min_height, 24};
  Probe(c.platform_data ? &config : nullptr);
  // pixel_format plays no part, whatever it holds.
  for (std::uint32_t pixel_format :
       {0u, std::uint32_t{V4L2_PIX_FMT_YUYV}, std::uint32_t{V4L2_PIX_FMT_RGB565},
        std::uint32_t{V4L2_PIX_FMT_MJPEG}}) {
    SCOPED_TRACE("pixel_format " + std::to_string(pixel_format));
    for (std::size_t i = 0; i < c.offered.size(); i++) {
      SCOPED_TRACE("index " + std::to_string(i));
      v4l2_frmsizeenum fsize;
      std::memset(&fsize, 0x5a, sizeof fsize);
      fsize.index = static_cast<std::uint32_t>(i);
      fsize.pixel_format = pixel_format;
      ASSERT_EQ(Sizes(&fsize), 0);
      EXPECT_EQ(fsize.type, V4L2_FRMSIZE_TYPE_DISCRETE);
      EXPECT_EQ(fsize.discrete.width, c.offered[i].first);
      EXPECT_EQ(fsize.discrete.height, c.offered[i].second);
      EXPECT_EQ(fsize.index, i);
      EXPECT_EQ(fsize.pixel_format, pixel_format);
    }
    // Past the last size offered, and far past it: -EINVAL, nothing written.
    for (std::uint32_t index :
         {static_cast<std::uint32_t>(c.offered.size()), 3u, UINT32_MAX}) {
      SCOPED_TRACE("past the end, index " + std::to_string(index));
      v4l2_frmsizeenum fsize, before;
      std::memset(&fsize, 0x5a, sizeof fsize);
      fsize.index = index;
      fsize.pixel_format = pixel_format;
      before = fsize;
      EXPECT_EQ(Sizes(&fsize), -EINVAL);
      EXPECT_EQ(std::memcmp(&fsize, &before, sizeof fsize), 0);
    }
  }
  EXPECT_TRUE(sensor.ops().empty());
  EXPECT_EQ(state().min_width, c.platform_data ? c.min_width : 0);
  EXPECT_EQ(state().min_height, c.platform_data ? c.min_height : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Minimums, FrameSizesTest, ::testing::ValuesIn(kSizesCases),
    [](const ::testing::TestParamInfo<SizesCase> &info) {
      return std::string(info.param.name);
    });

// ---- Setting a format --------------------------------------------------------

struct SetCase {
  const char *name;
  std::uint32_t code, width, height;  // requested
  int format, window;                 // chosen
};

// A request is adjusted as try_mbus_fmt does, and the chosen format's list
// and then the chosen window's list are loaded.
const SetCase kSetCases[] = {
    {"YuyvVga", V4L2_MBUS_FMT_YUYV8_2X8, 640, 480, kYuyv, kVga},
    {"YuyvQvga", V4L2_MBUS_FMT_YUYV8_2X8, 320, 240, kYuyv, kQvga},
    {"Rgb565Qqvga", V4L2_MBUS_FMT_RGB565_2X8_LE, 160, 120, kRgb565, kQqvga},
    {"Rgb565Large", V4L2_MBUS_FMT_RGB565_2X8_LE, 800, 600, kRgb565, kVga},
    {"UnknownCodeBetweenSizes", V4L2_MBUS_FMT_UYVY8_2X8, 400, 300, kYuyv,
     kQvga},
    {"ZeroSize", V4L2_MBUS_FMT_RGB565_2X8_LE, 0, 0, kRgb565, kQqvga},
};

ORVANEL_PRINTS_AS_NAME(SetCase)

class SetFormatTest : public FormatsTest,
                      public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetFormatTest, LoadsFormatThenWindowAndRecordsBoth) {
  Probe();
  const SetCase &c = GetParam();
  v4l2_mbus_framefmt fmt = Request(c.code, c.width, c.height);
  v4l2_mbus_framefmt tried = fmt;
  ASSERT_EQ(Try(&tried), 0);

  EXPECT_EQ(Set(&fmt), 0);
  // The caller sees the same adjustment as try_mbus_fmt gives.
  EXPECT_EQ(std::memcmp(&fmt, &tried, sizeof fmt), 0);
  // Probe left the page cache on page 0. No frame-rate register is touched.
  EXPECT_TRUE(SameTraffic(Traffic(0).format_and_window(c.format, c.window),
                          sensor.ops()));
  ExpectSingleMessageTransfers();
  EXPECT_EQ(state().fmt, c.format);
  EXPECT_EQ(state().win_size, c.window);
  EXPECT_TRUE(ktest::driver_log().empty());

  // The next init replays the format and the window just set.
  sensor.clear_log();
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(SameTraffic(Traffic().init(c.format, c.window, 0, 0),
                          sensor.ops()));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SetFormatTest, ::testing::ValuesIn(kSetCases),
    [](const ::testing::TestParamInfo<SetCase> &info) {
      return std::string(info.param.name);
    });

// ---- The documented tables, entry by entry ----------------------------------

struct TableCase {
  std::string name;
  int format, window;  // entries of the sensor's format and window tables
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

// Every documented format with every documented window.
std::vector<TableCase> TableCases() {
  std::vector<TableCase> cases;
  for (std::size_t f = 0; f < std::size(sensor::kFormats); ++f)
    for (std::size_t w = 0; w < std::size(sensor::kWindows); ++w)
      cases.push_back({std::string(sensor::kFormats[f].name) + "At" +
                           std::to_string(sensor::kWindows[w].width) + "x" +
                           std::to_string(sensor::kWindows[w].height),
                       static_cast<int>(f), static_cast<int>(w)});
  return cases;
}

class FormatTableTest : public FormatsTest,
                        public ::testing::WithParamInterface<TableCase> {};

// The format's code is offered at its index and the window's size at its
// own; a request for exactly that code and size comes back with the
// format's code and colorspace at that size, from try_mbus_fmt and
// s_mbus_fmt alike, and s_mbus_fmt loads exactly the format's list and
// then the window's.
TEST_P(FormatTableTest, RequestGetsTheDocumentedEntries) {
  const TableCase &c = GetParam();
  const sensor::Format &f = sensor::kFormats[c.format];
  const sensor::Window &w = sensor::kWindows[c.window];
  const std::string fe = "format table entry " + std::to_string(c.format);
  const std::string we = "window table entry " + std::to_string(c.window);
  Probe();

  v4l2_mbus_pixelcode code = V4L2_MBUS_FMT_FIXED;
  ASSERT_EQ(Enum(static_cast<unsigned>(c.format), &code), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(code), f.code) << fe << " code";
  v4l2_frmsizeenum fsize{};
  fsize.index = static_cast<std::uint32_t>(c.window);
  ASSERT_EQ(Sizes(&fsize), 0);
  EXPECT_EQ(fsize.discrete.width, static_cast<std::uint32_t>(w.width))
      << we << " width";
  EXPECT_EQ(fsize.discrete.height, static_cast<std::uint32_t>(w.height))
      << we << " height";

  v4l2_mbus_framefmt tried = Request(f.code, w.width, w.height);
  v4l2_mbus_framefmt set = tried;
  ASSERT_EQ(Try(&tried), 0);
  ASSERT_EQ(Set(&set), 0);
  for (const v4l2_mbus_framefmt *got : {&tried, &set}) {
    SCOPED_TRACE(got == &tried ? "try_mbus_fmt" : "s_mbus_fmt");
    EXPECT_EQ(CodeOf(*got), f.code) << fe << " code";
    EXPECT_EQ(static_cast<std::uint32_t>(got->colorspace), f.colorspace)
        << fe << " colorspace";
    EXPECT_EQ(got->width, static_cast<std::uint32_t>(w.width))
        << we << " width";
    EXPECT_EQ(got->height, static_cast<std::uint32_t>(w.height))
        << we << " height";
  }
  EXPECT_TRUE(SameTraffic(Traffic(0).format_and_window(c.format, c.window),
                          sensor.ops()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FormatTableTest, ::testing::ValuesIn(TableCases()),
    [](const ::testing::TestParamInfo<TableCase> &info) {
      return info.param.name;
    });

TEST_F(FormatsTest, InitAfterSetLeavesTheSensorOnTheSetWindow) {
  Probe();
  v4l2_mbus_framefmt fmt = Request(V4L2_MBUS_FMT_RGB565_2X8_LE, 320, 240);
  ASSERT_EQ(Set(&fmt), 0);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(Init(), 0);
  // RGB565 at 320x240 in the sensor, not the set-up's YUYV at 640x480.
  EXPECT_EQ(sensor.reg(0x0312), 0xcb);
  EXPECT_EQ(sensor.reg(0x0005), 0x01);
  EXPECT_EQ(sensor.reg(0x03c0), 0x10);
  EXPECT_EQ(sensor.reg(0x03c2), 0x40);
  EXPECT_EQ(sensor.reg(0x03c4), 0xf0);
}

struct SetFailureCase {
  const char *name;
  // Injects the fault into the model.
  void (*fault)(model::SensorModel &);
  int error;
  Ops ops;  // the traffic of the failing set, nothing after the failure
};

// The device was set to RGB565 at 320x240 (page cache on page 3), then a
// set of YUYV at 160x120 meets a fault: it stops at the failing access and
// returns its error.
const SetFailureCase kSetFailureCases[] = {
    {"FormatWrite",
     [](model::SensorModel &s) { s.fail_writes_to(0x0312, -EIO); }, -EIO,
     {"W 0x0312=0x3d (-5)"}},
    {"PageSelectForWindow",
     // The select of page 0 is a write of register 0 while page 3 is on.
     [](model::SensorModel &s) { s.fail_writes_to(0x0300, -EREMOTEIO); },
     -EREMOTEIO,
     {"W 0x0312=0x3d", "P 0 (-121)"}},
    {"FirstWindowWrite",
     [](model::SensorModel &s) { s.fail_writes_to(0x0005, -ETIMEDOUT); },
     -ETIMEDOUT,
     {"W 0x0312=0x3d", "P 0", "W 0x0005=0x00 (-110)"}},
    {"MiddleWindowWrite",
     [](model::SensorModel &s) { s.fail_writes_to(0x03c2, -EIO); }, -EIO,
     {"W 0x0312=0x3d", "P 0", "W 0x0005=0x00", "P 3", "W 0x03c0=0x00",
      "W 0x03c1=0x00", "W 0x03c2=0xa0 (-5)"}},
    {"LastWindowWrite",
     [](model::SensorModel &s) { s.fail_writes_to(0x03c4, -EIO); }, -EIO,
     {"W 0x0312=0x3d", "P 0", "W 0x0005=0x00", "P 3", "W 0x03c0=0x00",
      "W 0x03c1=0x00", "W 0x03c2=0xa0", "W 0x03c3=0x00",
      "W 0x03c4=0x78 (-5)"}},
    {"EveryTransfer", [](model::SensorModel &s) { s.fail_all(-ENXIO); },
     -ENXIO,
     {"W 0x0312=0x3d (-6)"}},
};

ORVANEL_PRINTS_AS_NAME(SetFailureCase)

class SetFormatFailureTest
    : public FormatsTest,
      public ::testing::WithParamInterface<SetFailureCase> {};

TEST_P(SetFormatFailureTest, StopsReturnsErrorAndKeepsLastSetFormat) {
  Probe();
  const SetFailureCase &c = GetParam();
  v4l2_mbus_framefmt first = Request(V4L2_MBUS_FMT_RGB565_2X8_LE, 320, 240);
  ASSERT_EQ(Set(&first), 0);
  sensor.clear_log();

  c.fault(sensor);
  v4l2_mbus_framefmt fmt = Request(V4L2_MBUS_FMT_UYVY8_2X8, 200, 150);
  EXPECT_EQ(Set(&fmt), c.error);
  EXPECT_EQ(sensor.ops(), c.ops);
  ExpectSingleMessageTransfers();
  EXPECT_TRUE(ktest::driver_log().empty());
  // The caller's format is adjusted all the same.
  EXPECT_EQ(CodeOf(fmt),
            std::uint32_t{V4L2_MBUS_FMT_YUYV8_2X8});
  EXPECT_EQ(fmt.width, 160u);
  EXPECT_EQ(fmt.height, 120u);
  EXPECT_EQ(fmt.field, V4L2_FIELD_NONE);
  EXPECT_EQ(fmt.colorspace, V4L2_COLORSPACE_JPEG);
  ExpectReservedUntouched(fmt);
  // The device still records the last format that was set in full.
  EXPECT_EQ(state().fmt, kRgb565);
  EXPECT_EQ(state().win_size, kQvga);

  // Once the bus is healthy, init replays that format and window.
  sensor.heal();
  sensor.clear_log();
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(SameTraffic(Traffic().init(kRgb565, kQvga, 0, 0),
                          sensor.ops()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SetFormatFailureTest, ::testing::ValuesIn(kSetFailureCases),
    [](const ::testing::TestParamInfo<SetFailureCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(FormatsTest, FailedSetOnNewDeviceKeepsProbeFormat) {
  Probe();
  sensor.fail_from(1, -EIO);
  v4l2_mbus_framefmt fmt = Request(V4L2_MBUS_FMT_RGB565_2X8_LE, 320, 240);
  EXPECT_EQ(Set(&fmt), -EIO);
  // Probe left page 0 selected: the select of page 3 is the one attempt.
  EXPECT_EQ(sensor.ops(), (Ops{"P 3 (-5)"}));
  EXPECT_EQ(fmt.width, 320u);
  EXPECT_EQ(fmt.colorspace, V4L2_COLORSPACE_SRGB);
  EXPECT_EQ(state().fmt, kYuyv);
  EXPECT_EQ(state().win_size, kVga);

  sensor.heal();
  sensor.clear_log();
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(SameTraffic(Traffic().init(kYuyv, kVga, 0, 0), sensor.ops()));
}

}  // namespace
}  // namespace orvanel_test
