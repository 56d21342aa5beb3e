// SPDX-License-Identifier: GPL-2.0-only
// Frame rates on a probed device, through the video operations s_parm,
// g_parm and enum_frameintervals against the sensor model: which entry a
// request chooses, what each entry programs, the quotients of s_parm, what
// g_parm reports, and where a failing access stops the programming.
#include <cerrno>
#include <climits>
#include <cstring>

#include "driver_fixture.h"
#include "expected_traffic.h"

namespace orvanel_test {
namespace {

class FrameRateTest : public DriverTest {
 protected:
  void probe_at(int clock_speed) {
    orvanel_config config = {0, 0, clock_speed};
    probe(&config);
  }

  static v4l2_streamparm capture_parm(u32 num, u32 den) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {num, den};
    return parm;
  }

  int s_parm(u32 num, u32 den) {
    v4l2_streamparm parm = capture_parm(num, den);
    return video()->s_parm(sd, &parm);
  }

  // The denominator g_parm reports (numerator 1).
  u32 reported_fps() {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(video()->g_parm(sd, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
    return parm.parm.capture.timeperframe.denominator;
  }
};

// ---- Choosing an entry -------------------------------------------------------

struct RequestCase {
  int fps;
  int entry;  // -1: refused
};

// A request takes the first rate at or below it, of 30, 25, 20, 15, 10
// and 5; below 5 nothing qualifies.
const RequestCase kRequests[] = {
    {30, 0},   {31, 0},   {1000, 0}, {INT_MAX, 0}, {29, 1},  {25, 1},
    {24, 2},   {20, 2},   {19, 3},   {15, 3},      {14, 4},  {10, 4},
    {9, 5},    {6, 5},    {5, 5},    {4, -1},      {0, -1},  {-1, -1},
    {INT_MIN, -1},
};

TEST_F(FrameRateTest, RequestChoosesFirstEntryAtOrBelow) {
  probe();
  for (const RequestCase &c : kRequests) {
    SCOPED_TRACE(c.fps);
    // Start from 10 frames per second so that every choice shows.
    ASSERT_EQ(orvanel_shim_set_frame_rate(info, 10), 0);
    forget();
    if (c.entry < 0) {
      EXPECT_EQ(orvanel_shim_set_frame_rate(info, c.fps), -EINVAL);
      EXPECT_EQ(state().frame_rate, 4);
      EXPECT_EQ(sensor.transfer_count(), 0u);
    } else {
      EXPECT_EQ(orvanel_shim_set_frame_rate(info, c.fps), 0);
      EXPECT_EQ(state().frame_rate, c.entry);
    }
  }
}

// ---- Programming an entry ------------------------------------------------------

struct ProgramCase {
  const char *name;
  int clock_speed;  // MHz; 48 gives the clock divider base 1
  u32 fps;
  u8 reg0004_before;
  Ops ops;
};
ORVANEL_PRINTS_AS_NAME(ProgramCase)

// Each entry writes 0x0004 with bits 3:2 = (entry step + clock base) & 3
// and its other bits as read, then hblank bits 7:0 to 0x0021, vblank bits
// 7:0 to 0x0023, both blankings' bits 11:8 to 0x0020 and the entry's
// 0x0134 value: 30 fps 0x01 0x01 0x00 0x7d, 25 fps 0x01 0x7e 0x00 0x7d,
// 20 fps 0x01 0xfb 0x00 0x7d, 15 fps 0x01 0x01 0x00 0x3e, 10 fps 0x01 0xfb
// 0x00 0x3e, 5 fps 0x01 0xfb 0x00 0x1f.
const ProgramCase kProgramCases[] = {
    {"Fps30Clock24", 24, 30, 0x00,
     {"R 0x0004", "W 0x0004=0x00", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x7d"}},
    {"Fps25Clock24", 24, 25, 0x00,
     {"R 0x0004", "W 0x0004=0x00", "W 0x0021=0x01", "W 0x0023=0x7e",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x7d"}},
    {"Fps20Clock24", 24, 20, 0x00,
     {"R 0x0004", "W 0x0004=0x00", "W 0x0021=0x01", "W 0x0023=0xfb",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x7d"}},
    {"Fps15Clock24", 24, 15, 0x00,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x3e"}},
    {"Fps10Clock24", 24, 10, 0x00,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0xfb",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x3e"}},
    {"Fps5Clock24", 24, 5, 0x00,
     {"R 0x0004", "W 0x0004=0x08", "W 0x0021=0x01", "W 0x0023=0xfb",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x1f"}},
    {"Fps30Clock48", 48, 30, 0x00,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x7d"}},
    {"Fps20Clock48", 48, 20, 0x00,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0xfb",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x7d"}},
    {"Fps15Clock48", 48, 15, 0x00,
     {"R 0x0004", "W 0x0004=0x08", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x3e"}},
    {"Fps5Clock48", 48, 5, 0x00,
     {"R 0x0004", "W 0x0004=0x0c", "W 0x0021=0x01", "W 0x0023=0xfb",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x1f"}},
    // The other bits of 0x0004, the flips among them, are kept.
    {"KeepsOtherBitsOf0xff", 24, 30, 0xff,
     {"R 0x0004", "W 0x0004=0xf3", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x7d"}},
    {"KeepsFlipsAt5Clock48", 48, 5, 0x03,
     {"R 0x0004", "W 0x0004=0x0f", "W 0x0021=0x01", "W 0x0023=0xfb",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x1f"}},
};

class ProgramTest : public FrameRateTest,
                    public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramTest, WritesTheEntry) {
  const ProgramCase &c = GetParam();
  probe_at(c.clock_speed);
  sensor.set_reg(0x0004, c.reg0004_before);
  EXPECT_EQ(s_parm(1, c.fps), 0);
  EXPECT_EQ(sensor.ops(), c.ops);
  EXPECT_EQ(reported_fps(), c.fps);
  EXPECT_TRUE(ktest::log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    FrameRate, ProgramTest, ::testing::ValuesIn(kProgramCases),
    [](const ::testing::TestParamInfo<ProgramCase> &i) {
      return std::string(i.param.name);
    });

struct ProgramFailCase {
  const char *name;
  int fail_at;  // transfer of the programming, counted from 1
  Ops ops;
};
ORVANEL_PRINTS_AS_NAME(ProgramFailCase)

// The first failing access ends the programming with its error, and the
// new entry stays recorded. Transfers at 15 fps from page 0: the read's
// two phases, then 0x0004, 0x0021, 0x0023, 0x0020, the select of page 1
// and 0x0134.
const ProgramFailCase kProgramFailCases[] = {
    {"ReadAddressPhase", 1, {"A 0x0004 (-5)"}},
    {"ReadDataPhase", 2, {"R 0x0004 (-5)"}},
    {"Write0004", 3, {"R 0x0004", "W 0x0004=0x04 (-5)"}},
    {"WriteVblank", 5,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0x01 (-5)"}},
    {"SelectPage1", 7,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1 (-5)"}},
    {"Write0134", 8,
     {"R 0x0004", "W 0x0004=0x04", "W 0x0021=0x01", "W 0x0023=0x01",
      "W 0x0020=0x00", "P 1", "W 0x0134=0x3e (-5)"}},
};

class ProgramFailTest : public FrameRateTest,
                        public ::testing::WithParamInterface<ProgramFailCase> {
};

TEST_P(ProgramFailTest, StopsAndKeepsTheNewRate) {
  const ProgramFailCase &c = GetParam();
  probe();
  sensor.fail_transfer(c.fail_at, -EIO);
  EXPECT_EQ(s_parm(1, 15), -EIO);
  EXPECT_EQ(sensor.ops(), c.ops);
  sensor.heal();
  EXPECT_EQ(reported_fps(), 15u);
}

INSTANTIATE_TEST_SUITE_P(
    FrameRate, ProgramFailTest, ::testing::ValuesIn(kProgramFailCases),
    [](const ::testing::TestParamInfo<ProgramFailCase> &i) {
      return std::string(i.param.name);
    });

// ---- The documented table, entry by entry -----------------------------------

struct EntryCase {
  std::string name;
  int entry;       // of the sensor's frame-rate table
  int clock_base;  // the device's clock divider base: 1 for 48 MHz
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

// Every documented entry, on a 24 and on a 48 MHz clock.
std::vector<EntryCase> EntryCases() {
  std::vector<EntryCase> cases;
  for (std::size_t e = 0; e < std::size(sensor::kFrameRates); ++e)
    for (int base : {0, 1})
      cases.push_back({"Entry" + std::to_string(e) + "Fps" +
                           std::to_string(sensor::kFrameRates[e].fps) +
                           (base ? "Clock48" : "Clock24"),
                       static_cast<int>(e), base});
  return cases;
}

class EntryTest : public FrameRateTest,
                  public ::testing::WithParamInterface<EntryCase> {};

// A request of exactly an entry's rate programs that entry, field by
// field (its fps through the choice and the report, clkdiv, hblank,
// vblank and reg134 through the registers); g_parm then reports it, and
// enum_frameintervals offers it at its index.
TEST_P(EntryTest, ProgramsAndReportsTheEntry) {
  const EntryCase &c = GetParam();
  const sensor::FrameRate &r = sensor::kFrameRates[c.entry];
  const std::string e = "frame-rate table entry " + std::to_string(c.entry);
  probe_at(c.clock_base ? 48 : 24);
  // Start from another entry, so that the choice shows in g_parm.
  // That programming ends on page 1.
  ASSERT_EQ(s_parm(1, c.entry ? 30 : 5), 0);
  forget();
  sensor.set_reg(0x0004, 0x00);

  EXPECT_EQ(s_parm(1, static_cast<u32>(r.fps)), 0);
  EXPECT_TRUE(SameTraffic(Traffic(1).frame_rate(c.entry, c.clock_base, 0x00),
                          sensor.ops()));
  EXPECT_EQ(reported_fps(), static_cast<u32>(r.fps)) << e << " fps (g_parm)";

  v4l2_frmivalenum ival{};
  ival.index = static_cast<u32>(c.entry);
  ASSERT_EQ(video()->enum_frameintervals(sd, &ival), 0);
  EXPECT_EQ(ival.discrete.numerator, 1u) << e;
  EXPECT_EQ(ival.discrete.denominator, static_cast<u32>(r.fps))
      << e << " fps (enum_frameintervals)";
}

INSTANTIATE_TEST_SUITE_P(
    FrameRate, EntryTest, ::testing::ValuesIn(EntryCases()),
    [](const ::testing::TestParamInfo<EntryCase> &i) { return i.param.name; });

// ---- s_parm --------------------------------------------------------------------

struct QuotientCase {
  const char *name;
  u32 num, den;
  int result;
  u32 fps;  // reported by g_parm afterwards
};
ORVANEL_PRINTS_AS_NAME(QuotientCase)

// The requested rate is denominator / numerator in unsigned division, 30
// when either is 0; a quotient of 2^31 or more counts as negative. Every
// case starts from 15 frames per second.
const QuotientCase kQuotientCases[] = {
    {"OneThirtieth", 1, 30, 0, 30},   {"TwoOver59", 2, 59, 0, 25},
    {"OneTwelfth", 1, 12, 0, 10},     {"OneFifth", 1, 5, 0, 5},
    {"OneFourth", 1, 4, -EINVAL, 15}, {"TwoOverOne", 2, 1, -EINVAL, 15},
    {"ZeroOverOne", 0, 1, 0, 30},     {"OneOverZero", 1, 0, 0, 30},
    {"ZeroOverZero", 0, 0, 0, 30},    {"Thousand", 1, 1000, 0, 30},
    {"QuotientTwoTo31", 1, 0x80000000u, -EINVAL, 15},
    {"QuotientMax", 1, 0xffffffffu, -EINVAL, 15},
    {"QuotientJustBelow2To31", 1, 0x7fffffffu, 0, 30},
};

class QuotientTest : public FrameRateTest,
                     public ::testing::WithParamInterface<QuotientCase> {};

TEST_P(QuotientTest, ChoosesRate) {
  const QuotientCase &c = GetParam();
  probe();
  ASSERT_EQ(s_parm(1, 15), 0);
  forget();
  v4l2_streamparm parm = capture_parm(c.num, c.den);
  const v4l2_streamparm before = parm;
  EXPECT_EQ(video()->s_parm(sd, &parm), c.result);
  // The caller's record keeps what it came with.
  EXPECT_EQ(std::memcmp(&parm, &before, sizeof parm), 0);
  if (c.result) {
    EXPECT_EQ(sensor.transfer_count(), 0u);
  }
  EXPECT_EQ(reported_fps(), c.fps);
}

INSTANTIATE_TEST_SUITE_P(
    FrameRate, QuotientTest, ::testing::ValuesIn(kQuotientCases),
    [](const ::testing::TestParamInfo<QuotientCase> &i) {
      return std::string(i.param.name);
    });

TEST_F(FrameRateTest, SParmRefusesOtherTypesAndExtendedModes) {
  probe();
  v4l2_streamparm output = capture_parm(1, 5);
  output.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  EXPECT_EQ(video()->s_parm(sd, &output), -EINVAL);
  v4l2_streamparm extended = capture_parm(1, 5);
  extended.parm.capture.extendedmode = 1;
  EXPECT_EQ(video()->s_parm(sd, &extended), -EINVAL);
  EXPECT_EQ(sensor.transfer_count(), 0u);
  EXPECT_EQ(reported_fps(), 30u);
}

// ---- g_parm and enum_frameintervals ------------------------------------------

TEST_F(FrameRateTest, GParmReportsCurrentEntryOnly) {
  probe();
  v4l2_streamparm parm;
  std::memset(&parm, 0xa5, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(video()->g_parm(sd, &parm), 0);
  v4l2_captureparm expected;
  std::memset(&expected, 0, sizeof expected);
  expected.capability = V4L2_CAP_TIMEPERFRAME;
  expected.timeperframe = {1, 30};
  EXPECT_EQ(std::memcmp(&parm.parm.capture, &expected, sizeof expected), 0);
  EXPECT_EQ(sensor.transfer_count(), 0u);  // no register is read

  // After a request of 1/12 the report is 1/10.
  ASSERT_EQ(s_parm(1, 12), 0);
  EXPECT_EQ(reported_fps(), 10u);
}

TEST_F(FrameRateTest, GParmRefusesOtherTypesAndWritesNothing) {
  probe();
  v4l2_streamparm parm;
  std::memset(&parm, 0xa5, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  const v4l2_streamparm before = parm;
  EXPECT_EQ(video()->g_parm(sd, &parm), -EINVAL);
  EXPECT_EQ(std::memcmp(&parm, &before, sizeof parm), 0);
}

// Every format and size is offered the six intervals of the documented
// table, 1/30 first.
TEST_F(FrameRateTest, EnumFrameIntervals) {
  probe();
  for (u32 index = 0; index < std::size(sensor::kFrameRates); ++index) {
    SCOPED_TRACE("frame-rate table entry " + std::to_string(index));
    v4l2_frmivalenum ival;
    std::memset(&ival, 0x5a, sizeof ival);
    ival.index = index;
    ival.pixel_format = 0x12345678;  // no format of the driver's
    ival.width = 1;
    ival.height = 99999;
    ASSERT_EQ(video()->enum_frameintervals(sd, &ival), 0);
    EXPECT_EQ(ival.type, static_cast<u32>(V4L2_FRMIVAL_TYPE_DISCRETE));
    EXPECT_EQ(ival.discrete.numerator, 1u);
    EXPECT_EQ(ival.discrete.denominator,
              static_cast<u32>(sensor::kFrameRates[index].fps));
    EXPECT_EQ(ival.pixel_format, 0x12345678u);
    EXPECT_EQ(ival.width, 1u);
    EXPECT_EQ(ival.height, 99999u);
  }
  for (u32 index : {6u, 7u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(index);
    v4l2_frmivalenum ival;
    std::memset(&ival, 0x5a, sizeof ival);
    ival.index = index;
    const v4l2_frmivalenum before = ival;
    EXPECT_EQ(video()->enum_frameintervals(sd, &ival), -EINVAL);
    EXPECT_EQ(std::memcmp(&ival, &before, sizeof ival), 0);
  }
  EXPECT_EQ(sensor.transfer_count(), 0u);
}

}  // namespace
}  // namespace orvanel_test
