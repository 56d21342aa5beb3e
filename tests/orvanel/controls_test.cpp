// SPDX-License-Identifier: GPL-2.0-only
// The ten image controls of the orvanel driver, through its core
// operations queryctrl, g_ctrl and s_ctrl on a probed device, against the
// sensor model.
//
// Sensor registers: 0x03ab brightness (sign-magnitude), 0x03ac contrast
// (0x80 | value), 0x03a9/0x03aa saturation, 0x03ae/0x03af the hue's cosine
// and sine terms (sign-magnitude, 64 = 1.0), 0x0112..0x0114 exposure,
// 0x0132 gain, 0x0004 bit 0 horizontal and bit 1 vertical flip, 0x0110
// bit 7 automatic exposure.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "expected_traffic.h"

namespace orvanel_test {
namespace {

constexpr std::uint8_t kPageInvalid = 0xff;
constexpr std::int32_t kUntouched = 0x5a5a5a5a;

// What a fresh device caches: saturation, hue, exposure, automatic exposure.
constexpr int kSat = 32, kHue = 0, kExposure = 128;

const std::string kErrorLine = address_error_line(-EIO);

// The ten controls, by name, for traces and case names.
std::string CtrlName(std::uint32_t id) {
  switch (id) {
  case V4L2_CID_BRIGHTNESS: return "Brightness";
  case V4L2_CID_CONTRAST: return "Contrast";
  case V4L2_CID_SATURATION: return "Saturation";
  case V4L2_CID_HUE: return "Hue";
  case V4L2_CID_EXPOSURE: return "Exposure";
  case V4L2_CID_AUTOGAIN: return "Autogain";
  case V4L2_CID_GAIN: return "Gain";
  case V4L2_CID_HFLIP: return "Hflip";
  case V4L2_CID_VFLIP: return "Vflip";
  case V4L2_CID_EXPOSURE_AUTO: return "ExposureAuto";
  }
  return "Id" + std::to_string(id);
}

class ControlsTest : public DriverTest {
 protected:
  // Binds the sensor with automatic exposure as asked (1: on, as probe
  // leaves it; 0: turned off through its control), then forgets the
  // traffic and log so far and makes the driver's page cache invalid, so
  // that the first access of the operation under test selects its page.
  void Probe(int autoexp = 1) {
    probe();
    if (!autoexp) {
      ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
    }
    ASSERT_EQ(state().autoexp, autoexp);
    forget();
    assume_page(kPageInvalid);
  }

  int Set(std::uint32_t id, std::int32_t value) {
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = value;
    int ret = core()->s_ctrl(sd, &ctrl);
    // Set reads the request and never writes into it.
    EXPECT_EQ(ctrl.id, id);
    EXPECT_EQ(ctrl.value, value);
    return ret;
  }

  // The result of g_ctrl; *value starts as kUntouched.
  int Get(std::uint32_t id, std::int32_t *value) {
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = kUntouched;
    int ret = core()->g_ctrl(sd, &ctrl);
    EXPECT_EQ(ctrl.id, id);
    *value = ctrl.value;
    return ret;
  }

  int Query(v4l2_queryctrl *qc) { return core()->queryctrl(sd, qc); }

  void ExpectCache(int sat, int hue, int exposure, int autoexp) {
    orvanel_shim_state s = state();
    EXPECT_EQ(s.sat, sat);
    EXPECT_EQ(s.hue, hue);
    EXPECT_EQ(s.exposure, exposure);
    EXPECT_EQ(s.autoexp, autoexp);
  }
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

// ---- Setting: ranges, busy rules, encodings, traffic -------------------------

struct SetCase {
  const char *name;
  std::uint32_t id;
  int autoexp;          // automatic exposure before the set
  std::int32_t value;
  int result;
  Ops ops;              // the traffic, from an invalid page cache
  std::int32_t readback;  // what get reports afterwards, when accepted
};
ORVANEL_PRINTS_AS_NAME(SetCase)

// Ranges: brightness -127..127, contrast and saturation 0..63, exposure
// 0..255, gain 0..159. Exposure is refused while automatic exposure is off
// and gain while it is on, before the range is looked at. Brightness is a
// sign-magnitude byte, contrast 0x80 with the value in bits 0-5.
// Saturation goes to both its registers, exposure to all three, in
// address order. Automatic gain accepts anything and does nothing.
const SetCase kSetCases[] = {
    {"BrightnessMinusTwo", V4L2_CID_BRIGHTNESS, 1, -2, 0,
     {"P 3", "W 0x03ab=0x82"}, -2},
    {"BrightnessMinusOne", V4L2_CID_BRIGHTNESS, 1, -1, 0,
     {"P 3", "W 0x03ab=0x81"}, -1},
    {"BrightnessZero", V4L2_CID_BRIGHTNESS, 1, 0, 0,
     {"P 3", "W 0x03ab=0x00"}, 0},
    {"BrightnessMin", V4L2_CID_BRIGHTNESS, 1, -127, 0,
     {"P 3", "W 0x03ab=0xff"}, -127},
    {"BrightnessMax", V4L2_CID_BRIGHTNESS, 1, 127, 0,
     {"P 3", "W 0x03ab=0x7f"}, 127},
    {"BrightnessBelowMin", V4L2_CID_BRIGHTNESS, 1, -128, -ERANGE, {}, 0},
    {"BrightnessAboveMax", V4L2_CID_BRIGHTNESS, 1, 128, -ERANGE, {}, 0},
    {"BrightnessIntMin", V4L2_CID_BRIGHTNESS, 1, INT_MIN, -ERANGE, {}, 0},
    {"ContrastDefault", V4L2_CID_CONTRAST, 1, 16, 0,
     {"P 3", "W 0x03ac=0x90"}, 16},
    {"ContrastMin", V4L2_CID_CONTRAST, 1, 0, 0, {"P 3", "W 0x03ac=0x80"}, 0},
    {"ContrastMax", V4L2_CID_CONTRAST, 1, 63, 0, {"P 3", "W 0x03ac=0xbf"},
     63},
    {"ContrastNegative", V4L2_CID_CONTRAST, 1, -1, -ERANGE, {}, 0},
    {"ContrastAboveMax", V4L2_CID_CONTRAST, 1, 64, -ERANGE, {}, 0},
    {"SaturationMin", V4L2_CID_SATURATION, 1, 0, 0,
     {"P 3", "W 0x03a9=0x00", "W 0x03aa=0x00"}, 0},
    {"SaturationMid", V4L2_CID_SATURATION, 1, 40, 0,
     {"P 3", "W 0x03a9=0x28", "W 0x03aa=0x28"}, 40},
    {"SaturationMax", V4L2_CID_SATURATION, 1, 63, 0,
     {"P 3", "W 0x03a9=0x3f", "W 0x03aa=0x3f"}, 63},
    {"SaturationNegative", V4L2_CID_SATURATION, 1, -1, -ERANGE, {}, 0},
    {"SaturationAboveMax", V4L2_CID_SATURATION, 1, 64, -ERANGE, {}, 0},
    {"ExposureMax", V4L2_CID_EXPOSURE, 1, 255, 0,
     {"P 1", "W 0x0112=0xff", "W 0x0113=0xff", "W 0x0114=0xff"}, 255},
    {"ExposureMin", V4L2_CID_EXPOSURE, 1, 0, 0,
     {"P 1", "W 0x0112=0x00", "W 0x0113=0x00", "W 0x0114=0x00"}, 0},
    {"ExposureAboveMax", V4L2_CID_EXPOSURE, 1, 256, -ERANGE, {}, 0},
    {"ExposureNegative", V4L2_CID_EXPOSURE, 1, -1, -ERANGE, {}, 0},
    {"ExposureBusyWhenManual", V4L2_CID_EXPOSURE, 0, 100, -EBUSY, {}, 0},
    {"ExposureBusyBeforeRange", V4L2_CID_EXPOSURE, 0, 300, -EBUSY, {}, 0},
    {"ExposureBusyBeforeNegative", V4L2_CID_EXPOSURE, 0, -1, -EBUSY, {}, 0},
    {"GainMax", V4L2_CID_GAIN, 0, 159, 0, {"P 1", "W 0x0132=0x9f"}, 159},
    {"GainMin", V4L2_CID_GAIN, 0, 0, 0, {"P 1", "W 0x0132=0x00"}, 0},
    {"GainAboveMax", V4L2_CID_GAIN, 0, 160, -ERANGE, {}, 0},
    {"GainNegative", V4L2_CID_GAIN, 0, -1, -ERANGE, {}, 0},
    {"GainBusyWhenAuto", V4L2_CID_GAIN, 1, 8, -EBUSY, {}, 0},
    {"GainBusyBeforeRange", V4L2_CID_GAIN, 1, 200, -EBUSY, {}, 0},
    {"AutogainOn", V4L2_CID_AUTOGAIN, 1, 1, 0, {}, 0},
    {"AutogainOff", V4L2_CID_AUTOGAIN, 1, 0, 0, {}, 0},
    {"AutogainAnything", V4L2_CID_AUTOGAIN, 0, -7, 0, {}, 0},
    {"AutogainHuge", V4L2_CID_AUTOGAIN, 1, INT_MAX, 0, {}, 0},
};

class CtrlSetTest : public ControlsTest,
                    public ::testing::WithParamInterface<SetCase> {};

TEST_P(CtrlSetTest, ChecksThenWritesInOrder) {
  const SetCase &c = GetParam();
  Probe(c.autoexp);
  EXPECT_EQ(Set(c.id, c.value), c.result);
  EXPECT_EQ(sensor.ops(), c.ops);
  EXPECT_TRUE(ktest::driver_log().empty());

  // Only an accepted value of a cached control changes the cache.
  bool ok = c.result == 0;
  ExpectCache(ok && c.id == V4L2_CID_SATURATION ? c.value : kSat,
              ok && c.id == V4L2_CID_HUE ? c.value : kHue,
              ok && c.id == V4L2_CID_EXPOSURE ? c.value : kExposure,
              c.autoexp);
  if (ok) {
    std::int32_t value;
    EXPECT_EQ(Get(c.id, &value), 0);
    EXPECT_EQ(value, c.readback);
  }
}

INSTANTIATE_TEST_SUITE_P(Controls, CtrlSetTest, ::testing::ValuesIn(kSetCases),
                         CaseName<SetCase>);

// ---- Hue rotation --------------------------------------------------------------

struct HueCase {
  const char *name;
  std::int32_t hue;
  std::uint8_t cosine, sine;  // the bytes of 0x03ae and 0x03af
};
ORVANEL_PRINTS_AS_NAME(HueCase)

// 64 * cos(hue) and 64 * sin(hue) as sign-magnitude bytes, from the sine
// table of 5-degree steps (0, 6, 11, ... 45 at 45 degrees, ... 64, 64); an
// angle off the step takes the entry at or below it (towards 90 degrees
// above 90), and a negative angle keeps its sign bit at magnitude 0. The
// cosine is the sine of 90 - hue, less 360 when that passes 180.
const HueCase kHueCases[] = {
    {"Zero", 0, 0x40, 0x00},
    {"Plus180", 180, 0xc0, 0x00},
    {"Minus180", -180, 0xc0, 0x80},
    {"Minus45", -45, 0x2d, 0xad},
    {"Plus45", 45, 0x2d, 0x2d},
    {"Plus95", 95, 0x86, 0x40},
    {"Plus135", 135, 0xad, 0x2d},
    {"Minus135", -135, 0xad, 0xad},
    {"Plus90", 90, 0x00, 0x40},
    {"Minus90", -90, 0x00, 0xc0},
    {"Minus91", -91, 0x80, 0xc0},
    {"Plus30", 30, 0x37, 0x20},
    {"OffStep7", 7, 0x3f, 0x06},
    {"OffStep93", 93, 0x80, 0x40},
    {"OffStepMinus1", -1, 0x40, 0x80},
    {"OffStep3", 3, 0x40, 0x00},
    {"OffStep179", 179, 0xc0, 0x00},
};

class CtrlHueTest : public ControlsTest,
                public ::testing::WithParamInterface<HueCase> {};

TEST_P(CtrlHueTest, WritesCosineThenSineAndCachesTheAngle) {
  const HueCase &c = GetParam();
  Probe();
  EXPECT_EQ(Set(V4L2_CID_HUE, c.hue), 0);
  char cosine[24], sine[24];
  std::snprintf(cosine, sizeof cosine, "W 0x03ae=0x%02x", c.cosine);
  std::snprintf(sine, sizeof sine, "W 0x03af=0x%02x", c.sine);
  EXPECT_EQ(sensor.ops(), (Ops{"P 3", cosine, sine}));
  ExpectCache(kSat, c.hue, kExposure, 1);

  // Get reports the angle as set, off the step included, from the cache.
  sensor.clear_log();
  std::int32_t value;
  EXPECT_EQ(Get(V4L2_CID_HUE, &value), 0);
  EXPECT_EQ(value, c.hue);
  EXPECT_TRUE(sensor.ops().empty());
}

INSTANTIATE_TEST_SUITE_P(Angles, CtrlHueTest, ::testing::ValuesIn(kHueCases),
                         CaseName<HueCase>);

// Every entry of the sine table, reached through the hue control in both
// terms. A term of angle a (-180..180) is entry |a| / 5 up to 90 degrees
// and entry (180 - |a|) / 5 above, with bit 7 set for a negative a; the
// sine term's angle is the hue, the cosine term's 90 - hue (less 360 when
// that passes 180). Entry k is thus the sine term of hues 5k and -5k and
// the cosine term of hues 90 - 5k and 90 + 5k; each of those writes both
// terms, each from the entry its own angle selects.
struct SineEntryCase {
  std::string name;
  int entry;
};

void PrintTo(const SineEntryCase &c, std::ostream *os) { *os << c.name; }

std::vector<SineEntryCase> SineEntryCases() {
  std::vector<SineEntryCase> cases;
  for (std::size_t k = 0; k < std::size(sensor::kSinTable); ++k)
    cases.push_back({"Entry" + std::to_string(k), static_cast<int>(k)});
  return cases;
}

// The term of angle a as the sensor takes it, and the table entry it uses.
struct Term {
  int entry;
  std::uint8_t byte;
};

Term TermOf(int angle) {
  const int m = angle < 0 ? -angle : angle;
  const int entry = m <= 90 ? m / 5 : (180 - m) / 5;
  const std::uint8_t sign = angle < 0 ? 0x80 : 0x00;
  return {entry, static_cast<std::uint8_t>(sign | sensor::kSinTable[entry])};
}

class CtrlSineTableTest : public ControlsTest,
                          public ::testing::WithParamInterface<SineEntryCase> {
};

TEST_P(CtrlSineTableTest, HuesThatSelectTheEntryWriteItsValue) {
  const int k = GetParam().entry;
  Probe();
  Traffic want;
  std::vector<int> hues;
  for (int hue : {5 * k, -5 * k, 90 - 5 * k, 90 + 5 * k})
    if (std::find(hues.begin(), hues.end(), hue) == hues.end())
      hues.push_back(hue);
  for (int hue : hues) {
    EXPECT_EQ(Set(V4L2_CID_HUE, hue), 0) << "hue " << hue;
    const int cosine_angle = 90 - hue > 180 ? -270 - hue : 90 - hue;
    const Term cosine = TermOf(cosine_angle), sine = TermOf(hue);
    const std::string h = "hue " + std::to_string(hue);
    want.write(0x03ae, cosine.byte,
               h + " cosine term (sine table entry " +
                   std::to_string(cosine.entry) + ")");
    want.write(0x03af, sine.byte,
               h + " sine term (sine table entry " +
                   std::to_string(sine.entry) + ")");
  }
  EXPECT_TRUE(SameTraffic(want, sensor.ops()));
}

INSTANTIATE_TEST_SUITE_P(
    Hue, CtrlSineTableTest, ::testing::ValuesIn(SineEntryCases()),
    [](const ::testing::TestParamInfo<SineEntryCase> &i) {
      return i.param.name;
    });

TEST_F(ControlsTest, HueOutsideHalfTurnIsRefused) {
  Probe();
  for (std::int32_t hue : {181, -181, 360, INT_MIN, INT_MAX}) {
    SCOPED_TRACE("hue " + std::to_string(hue));
    EXPECT_EQ(Set(V4L2_CID_HUE, hue), -ERANGE);
  }
  EXPECT_TRUE(sensor.ops().empty());
  ExpectCache(kSat, kHue, kExposure, 1);
}

// ---- Read-modify-write: flips and automatic exposure -----------------------

struct UpdateCase {
  const char *name;
  std::uint32_t id;
  int autoexp;           // automatic exposure before the set
  std::uint8_t before;   // the register's content before
  std::int32_t value;
  std::uint8_t after;    // what is written back
  int autoexp_after;
  std::int32_t readback;
};
ORVANEL_PRINTS_AS_NAME(UpdateCase)

// A flip sets its bit of 0x0004 (bit 0 horizontal, bit 1 vertical) for
// any non-zero value and clears it for 0, keeping the other bits, the
// clock divider in bits 3:2 among them. Automatic exposure sets bit 7 of
// 0x0110 for 0 (automatic) and clears it for anything else (manual); get
// reports 0 for bit 7 set, 1 for clear.
const UpdateCase kUpdateCases[] = {
    {"HflipFiveKeepsDivider", V4L2_CID_HFLIP, 1, 0x0c, 5, 0x0d, 1, 1},
    {"HflipOnAllSet", V4L2_CID_HFLIP, 1, 0xfe, 1, 0xff, 1, 1},
    {"HflipOff", V4L2_CID_HFLIP, 1, 0xff, 0, 0xfe, 1, 0},
    {"HflipNegativeIsOn", V4L2_CID_HFLIP, 1, 0x00, -1, 0x01, 1, 1},
    {"VflipOnKeepsDivider", V4L2_CID_VFLIP, 1, 0x0c, 1, 0x0e, 1, 1},
    {"VflipOff", V4L2_CID_VFLIP, 1, 0xff, 0, 0xfd, 1, 0},
    {"VflipIntMinIsOn", V4L2_CID_VFLIP, 1, 0x01, INT_MIN, 0x03, 1, 1},
    {"ExposureAutoManual", V4L2_CID_EXPOSURE_AUTO, 1, 0xff, 1, 0x7f, 0, 1},
    {"ExposureAutoShutterPriority", V4L2_CID_EXPOSURE_AUTO, 1, 0x80, 2, 0x00,
     0, 1},
    {"ExposureAutoAperturePriority", V4L2_CID_EXPOSURE_AUTO, 1, 0x81, 3, 0x01,
     0, 1},
    {"ExposureAutoNegative", V4L2_CID_EXPOSURE_AUTO, 1, 0x80, -1, 0x00, 0, 1},
    {"ExposureAutoBackOn", V4L2_CID_EXPOSURE_AUTO, 0, 0x7f, 0, 0xff, 1, 0},
    {"ExposureAutoOnAgain", V4L2_CID_EXPOSURE_AUTO, 1, 0x00, 0, 0x80, 1, 0},
};

class CtrlUpdateTest : public ControlsTest,
                   public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(CtrlUpdateTest, ReadsThenWritesBackUnderOneLock) {
  const UpdateCase &c = GetParam();
  Probe(c.autoexp);
  const bool flip = c.id != V4L2_CID_EXPOSURE_AUTO;
  const std::uint16_t reg = flip ? 0x0004 : 0x0110;
  sensor.set_reg(reg, c.before);

  EXPECT_EQ(Set(c.id, c.value), 0);
  char read[16], write[24];
  std::snprintf(read, sizeof read, "R 0x%04x", reg);
  std::snprintf(write, sizeof write, "W 0x%04x=0x%02x", reg, c.after);
  const std::string page = flip ? "P 0" : "P 1";
  // One lock held from the read until the write back.
  EXPECT_EQ(sensor.ops(true),
            (Ops{"lock &info->reg_mutex", page, read, write,
                 "unlock &info->reg_mutex"}));
  // A separate address phase and data phase, then the write.
  char bytes[4][32];
  std::snprintf(bytes[0], sizeof bytes[0], "T 0x30 W 00 %02x -> 1",
                flip ? 0 : 1);
  std::snprintf(bytes[1], sizeof bytes[1], "T 0x30 W %02x -> 1", reg & 0xff);
  std::snprintf(bytes[2], sizeof bytes[2], "T 0x30 R %02x -> 1", c.before);
  std::snprintf(bytes[3], sizeof bytes[3], "T 0x30 W %02x %02x -> 1",
                reg & 0xff, c.after);
  EXPECT_EQ(transfers(),
            (std::vector<std::string>{bytes[0], bytes[1], bytes[2], bytes[3]}));
  EXPECT_EQ(sensor.reg(reg), c.after);
  ExpectCache(kSat, kHue, kExposure, c.autoexp_after);

  std::int32_t value;
  EXPECT_EQ(Get(c.id, &value), 0);
  EXPECT_EQ(value, c.readback);
}

INSTANTIATE_TEST_SUITE_P(Controls, CtrlUpdateTest,
                         ::testing::ValuesIn(kUpdateCases),
                         CaseName<UpdateCase>);

TEST_F(ControlsTest, AutomaticExposureDecidesWhichOfExposureAndGainIsSet) {
  Probe();
  EXPECT_EQ(Set(V4L2_CID_GAIN, 10), -EBUSY);
  EXPECT_EQ(Set(V4L2_CID_EXPOSURE, 10), 0);
  ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
  EXPECT_EQ(Set(V4L2_CID_EXPOSURE, 20), -EBUSY);
  EXPECT_EQ(Set(V4L2_CID_GAIN, 20), 0);
  ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO), 0);
  EXPECT_EQ(Set(V4L2_CID_GAIN, 30), -EBUSY);
  EXPECT_EQ(Set(V4L2_CID_EXPOSURE, 30), 0);
  ExpectCache(kSat, kHue, 30, 1);
  EXPECT_EQ(sensor.reg(0x0132), 20);
  EXPECT_EQ(sensor.reg(0x0114), 30);
}

// ---- Reading -------------------------------------------------------------------

struct GetCase {
  const char *name;
  std::uint32_t id;
  std::uint16_t reg;     // the register preset, and read unless cached
  std::uint8_t content;
  std::int32_t value;    // reported
  Ops ops;               // from an invalid page cache
};
ORVANEL_PRINTS_AS_NAME(GetCase)

// Brightness decodes the sign-magnitude byte, contrast bits 0-5, gain the
// whole byte, the flips their bit of 0x0004, automatic exposure bit 7 of
// 0x0110 (set: 0 automatic, clear: 1 manual). Saturation, hue and
// exposure report the driver's cache (32, 0, 128 on a new device) whatever
// the sensor holds; automatic gain is always 0.
const GetCase kGetCases[] = {
    {"BrightnessMinusTwo", V4L2_CID_BRIGHTNESS, 0x03ab, 0x82, -2,
     {"P 3", "R 0x03ab"}},
    {"BrightnessNegativeZero", V4L2_CID_BRIGHTNESS, 0x03ab, 0x80, 0,
     {"P 3", "R 0x03ab"}},
    {"BrightnessMin", V4L2_CID_BRIGHTNESS, 0x03ab, 0xff, -127,
     {"P 3", "R 0x03ab"}},
    {"BrightnessMax", V4L2_CID_BRIGHTNESS, 0x03ab, 0x7f, 127,
     {"P 3", "R 0x03ab"}},
    {"ContrastAllSet", V4L2_CID_CONTRAST, 0x03ac, 0xff, 63,
     {"P 3", "R 0x03ac"}},
    {"ContrastDefault", V4L2_CID_CONTRAST, 0x03ac, 0x90, 16,
     {"P 3", "R 0x03ac"}},
    {"ContrastBit6Only", V4L2_CID_CONTRAST, 0x03ac, 0x40, 0,
     {"P 3", "R 0x03ac"}},
    {"GainWholeByte", V4L2_CID_GAIN, 0x0132, 0xff, 255, {"P 1", "R 0x0132"}},
    {"GainAboveRange", V4L2_CID_GAIN, 0x0132, 0xa0, 160, {"P 1", "R 0x0132"}},
    {"HflipOn", V4L2_CID_HFLIP, 0x0004, 0x01, 1, {"P 0", "R 0x0004"}},
    {"HflipOffOthersSet", V4L2_CID_HFLIP, 0x0004, 0xfe, 0,
     {"P 0", "R 0x0004"}},
    {"VflipOn", V4L2_CID_VFLIP, 0x0004, 0x02, 1, {"P 0", "R 0x0004"}},
    {"VflipOffOthersSet", V4L2_CID_VFLIP, 0x0004, 0xfd, 0,
     {"P 0", "R 0x0004"}},
    {"ExposureAutoBitSet", V4L2_CID_EXPOSURE_AUTO, 0x0110, 0x80, 0,
     {"P 1", "R 0x0110"}},
    {"ExposureAutoBitClear", V4L2_CID_EXPOSURE_AUTO, 0x0110, 0x7f, 1,
     {"P 1", "R 0x0110"}},
    {"SaturationFromCache", V4L2_CID_SATURATION, 0x03a9, 0x3f, 32, {}},
    {"HueFromCache", V4L2_CID_HUE, 0x03af, 0x40, 0, {}},
    {"ExposureFromCache", V4L2_CID_EXPOSURE, 0x0112, 0x05, 128, {}},
    {"AutogainAlwaysZero", V4L2_CID_AUTOGAIN, 0x0132, 0x01, 0, {}},
};

class CtrlGetTest : public ControlsTest,
                    public ::testing::WithParamInterface<GetCase> {};

TEST_P(CtrlGetTest, ReportsDecodedRegisterOrCache) {
  const GetCase &c = GetParam();
  Probe();
  sensor.set_reg(c.reg, c.content);
  std::int32_t value;
  EXPECT_EQ(Get(c.id, &value), 0);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(sensor.ops(), c.ops);
  ExpectCache(kSat, kHue, kExposure, 1);
}

INSTANTIATE_TEST_SUITE_P(Controls, CtrlGetTest, ::testing::ValuesIn(kGetCases),
                         CaseName<GetCase>);

// ---- Failing accesses ----------------------------------------------------------

struct FailureCase {
  const char *name;
  bool set;              // s_ctrl, else g_ctrl
  std::uint32_t id;
  int autoexp;           // automatic exposure before
  std::int32_t value;    // set only
  void (*fault)(model::SensorModel &);
  int result;
  Ops ops;               // from an invalid page cache, nothing after the fault
  bool error_line;       // the read's address phase failed and was logged
  int sat, hue, exposure, autoexp_after;  // the cache afterwards
};
ORVANEL_PRINTS_AS_NAME(FailureCase)

void FailWrites(model::SensorModel &s, std::uint16_t reg, int err) {
  s.fail_writes_to(reg, err);
}

// The first failing access ends the operation with its error; the
// accesses after it are not made. Saturation, hue and exposure cache the
// value before writing, so a failed write leaves the new value cached. A
// failed read of 0x0004 or 0x0110 writes nothing and leaves automatic
// exposure as it was; once 0x0110 has been read, automatic exposure takes
// its new state even if the write back fails. A failed get leaves the
// caller's value alone.
const FailureCase kFailureCases[] = {
    {"SaturationFirstWrite", true, V4L2_CID_SATURATION, 1, 40,
     [](model::SensorModel &s) { FailWrites(s, 0x03a9, -EIO); }, -EIO,
     {"P 3", "W 0x03a9=0x28 (-5)"}, false, 40, kHue, kExposure, 1},
    {"SaturationSecondWrite", true, V4L2_CID_SATURATION, 1, 40,
     [](model::SensorModel &s) { FailWrites(s, 0x03aa, -EIO); }, -EIO,
     {"P 3", "W 0x03a9=0x28", "W 0x03aa=0x28 (-5)"}, false, 40, kHue,
     kExposure, 1},
    {"HueCosineWrite", true, V4L2_CID_HUE, 1, 30,
     [](model::SensorModel &s) { FailWrites(s, 0x03ae, -EREMOTEIO); },
     -EREMOTEIO, {"P 3", "W 0x03ae=0x37 (-121)"}, false, kSat, 30, kExposure,
     1},
    {"HueSineWrite", true, V4L2_CID_HUE, 1, 30,
     [](model::SensorModel &s) { FailWrites(s, 0x03af, -EIO); }, -EIO,
     {"P 3", "W 0x03ae=0x37", "W 0x03af=0x20 (-5)"}, false, kSat, 30,
     kExposure, 1},
    {"ExposureFirstWrite", true, V4L2_CID_EXPOSURE, 1, 200,
     [](model::SensorModel &s) { FailWrites(s, 0x0112, -EIO); }, -EIO,
     {"P 1", "W 0x0112=0xc8 (-5)"}, false, kSat, kHue, 200, 1},
    {"ExposureSecondWrite", true, V4L2_CID_EXPOSURE, 1, 200,
     [](model::SensorModel &s) { FailWrites(s, 0x0113, -EIO); }, -EIO,
     {"P 1", "W 0x0112=0xc8", "W 0x0113=0xc8 (-5)"}, false, kSat, kHue, 200,
     1},
    {"ExposureThirdWrite", true, V4L2_CID_EXPOSURE, 1, 200,
     [](model::SensorModel &s) { FailWrites(s, 0x0114, -ETIMEDOUT); },
     -ETIMEDOUT,
     {"P 1", "W 0x0112=0xc8", "W 0x0113=0xc8", "W 0x0114=0xc8 (-110)"}, false,
     kSat, kHue, 200, 1},
    {"BrightnessPageSelect", true, V4L2_CID_BRIGHTNESS, 1, -2,
     // The model is on page 0: the select is a write of its register 0.
     [](model::SensorModel &s) { FailWrites(s, 0x0000, -EIO); }, -EIO,
     {"P 3 (-5)"}, false, kSat, kHue, kExposure, 1},
    {"BrightnessWrite", true, V4L2_CID_BRIGHTNESS, 1, -2,
     [](model::SensorModel &s) { FailWrites(s, 0x03ab, -EIO); }, -EIO,
     {"P 3", "W 0x03ab=0x82 (-5)"}, false, kSat, kHue, kExposure, 1},
    {"ContrastWrite", true, V4L2_CID_CONTRAST, 1, 16,
     [](model::SensorModel &s) { FailWrites(s, 0x03ac, -EIO); }, -EIO,
     {"P 3", "W 0x03ac=0x90 (-5)"}, false, kSat, kHue, kExposure, 1},
    {"GainWrite", true, V4L2_CID_GAIN, 0, 159,
     [](model::SensorModel &s) { FailWrites(s, 0x0132, -EIO); }, -EIO,
     {"P 1", "W 0x0132=0x9f (-5)"}, false, kSat, kHue, kExposure, 0},
    {"HflipAddressPhase", true, V4L2_CID_HFLIP, 1, 1,
     [](model::SensorModel &s) { s.fail_address_phases(-EIO); }, -EIO,
     {"P 0", "A 0x0004 (-5)"}, true, kSat, kHue, kExposure, 1},
    {"HflipDataPhase", true, V4L2_CID_HFLIP, 1, 1,
     [](model::SensorModel &s) { s.fail_data_phases(-EIO); }, -EIO,
     {"P 0", "R 0x0004 (-5)"}, false, kSat, kHue, kExposure, 1},
    {"VflipWriteBack", true, V4L2_CID_VFLIP, 1, 1,
     [](model::SensorModel &s) { FailWrites(s, 0x0004, -EIO); }, -EIO,
     {"P 0", "R 0x0004", "W 0x0004=0x02 (-5)"}, false, kSat, kHue, kExposure,
     1},
    {"ExposureAutoOffDataPhase", true, V4L2_CID_EXPOSURE_AUTO, 1, 1,
     [](model::SensorModel &s) { s.fail_data_phases(-EIO); }, -EIO,
     {"P 1", "R 0x0110 (-5)"}, false, kSat, kHue, kExposure, 1},
    {"ExposureAutoOnAddressPhase", true, V4L2_CID_EXPOSURE_AUTO, 0, 0,
     [](model::SensorModel &s) { s.fail_address_phases(-EIO); }, -EIO,
     {"P 1", "A 0x0110 (-5)"}, true, kSat, kHue, kExposure, 0},
    {"ExposureAutoOffWriteBack", true, V4L2_CID_EXPOSURE_AUTO, 1, 1,
     [](model::SensorModel &s) { FailWrites(s, 0x0110, -EIO); }, -EIO,
     {"P 1", "R 0x0110", "W 0x0110=0x00 (-5)"}, false, kSat, kHue, kExposure,
     0},
    {"ExposureAutoOnWriteBack", true, V4L2_CID_EXPOSURE_AUTO, 0, 0,
     [](model::SensorModel &s) { FailWrites(s, 0x0110, -EIO); }, -EIO,
     {"P 1", "R 0x0110", "W 0x0110=0x80 (-5)"}, false, kSat, kHue, kExposure,
     1},
    {"GetBrightnessDataPhase", false, V4L2_CID_BRIGHTNESS, 1, 0,
     [](model::SensorModel &s) { s.fail_data_phases(-EREMOTEIO); },
     -EREMOTEIO, {"P 3", "R 0x03ab (-121)"}, false, kSat, kHue, kExposure, 1},
    {"GetContrastAddressPhase", false, V4L2_CID_CONTRAST, 1, 0,
     [](model::SensorModel &s) { s.fail_address_phases(-EIO); }, -EIO,
     {"P 3", "A 0x03ac (-5)"}, true, kSat, kHue, kExposure, 1},
    {"GetGainDataPhase", false, V4L2_CID_GAIN, 0, 0,
     [](model::SensorModel &s) { s.fail_data_phases(-EIO); }, -EIO,
     {"P 1", "R 0x0132 (-5)"}, false, kSat, kHue, kExposure, 0},
    {"GetHflipPageSelect", false, V4L2_CID_HFLIP, 1, 0,
     [](model::SensorModel &s) { s.fail_all(-ENXIO); }, -ENXIO,
     {"P 0 (-6)"}, false, kSat, kHue, kExposure, 1},
    {"GetVflipDataPhase", false, V4L2_CID_VFLIP, 1, 0,
     [](model::SensorModel &s) { s.fail_data_phases(-EIO); }, -EIO,
     {"P 0", "R 0x0004 (-5)"}, false, kSat, kHue, kExposure, 1},
    {"GetExposureAutoDataPhase", false, V4L2_CID_EXPOSURE_AUTO, 1, 0,
     [](model::SensorModel &s) { s.fail_data_phases(-EIO); }, -EIO,
     {"P 1", "R 0x0110 (-5)"}, false, kSat, kHue, kExposure, 1},
};

class CtrlFailureTest : public ControlsTest,
                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CtrlFailureTest, StopsAtTheFailingAccess) {
  const FailureCase &c = GetParam();
  Probe(c.autoexp);
  c.fault(sensor);
  if (c.set) {
    EXPECT_EQ(Set(c.id, c.value), c.result);
  } else {
    std::int32_t value;
    EXPECT_EQ(Get(c.id, &value), c.result);
    EXPECT_EQ(value, kUntouched);
  }
  EXPECT_EQ(sensor.ops(), c.ops);
  EXPECT_EQ(ktest::driver_log(),
            c.error_line ? std::vector<std::string>{kErrorLine}
                         : std::vector<std::string>{});
  ExpectCache(c.sat, c.hue, c.exposure, c.autoexp_after);
}

INSTANTIATE_TEST_SUITE_P(Faults, CtrlFailureTest,
                         ::testing::ValuesIn(kFailureCases),
                         CaseName<FailureCase>);

TEST_F(ControlsTest, FailedSaturationWriteLeavesOldValueInSecondRegister) {
  Probe();
  sensor.set_reg(0x03aa, 0x11);
  sensor.fail_writes_to(0x03a9, -EIO);
  EXPECT_EQ(Set(V4L2_CID_SATURATION, 40), -EIO);
  EXPECT_EQ(sensor.reg(0x03aa), 0x11);
  std::int32_t value;
  EXPECT_EQ(Get(V4L2_CID_SATURATION, &value), 0);
  EXPECT_EQ(value, 40);
}

// ---- Querying --------------------------------------------------------------------

struct QueryCase {
  const char *name;
  std::uint32_t id;
  int autoexp;
  std::int32_t min, max, step, def;  // passed to the fill
  std::uint32_t flags;               // what the driver adds to the fill's
};
ORVANEL_PRINTS_AS_NAME(QueryCase)

constexpr std::uint32_t kInactive = V4L2_CTRL_FLAG_INACTIVE;
constexpr std::uint32_t kDisabled = V4L2_CTRL_FLAG_DISABLED;

// Each control's reported range, step and default. Exposure is inactive
// while automatic exposure is off, gain while it is on; automatic gain is
// always disabled. Automatic exposure reports default 1 (manual).
const QueryCase kQueryCases[] = {
    {"Brightness", V4L2_CID_BRIGHTNESS, 1, -127, 127, 1, 0, 0},
    {"Contrast", V4L2_CID_CONTRAST, 1, 0, 63, 1, 16, 0},
    {"Saturation", V4L2_CID_SATURATION, 1, 0, 63, 1, 32, 0},
    {"Hue", V4L2_CID_HUE, 1, -180, 180, 5, 0, 0},
    {"ExposureAuto", V4L2_CID_EXPOSURE, 1, 0, 255, 1, 128, 0},
    {"ExposureManual", V4L2_CID_EXPOSURE, 0, 0, 255, 1, 128, kInactive},
    {"AutogainAuto", V4L2_CID_AUTOGAIN, 1, 0, 1, 1, 1, kDisabled},
    {"AutogainManual", V4L2_CID_AUTOGAIN, 0, 0, 1, 1, 1, kDisabled},
    {"GainAuto", V4L2_CID_GAIN, 1, 0, 159, 1, 8, kInactive},
    {"GainManual", V4L2_CID_GAIN, 0, 0, 159, 1, 8, 0},
    {"Hflip", V4L2_CID_HFLIP, 1, 0, 1, 1, 0, 0},
    {"Vflip", V4L2_CID_VFLIP, 1, 0, 1, 1, 0, 0},
    {"ExposureAutoWhileAuto", V4L2_CID_EXPOSURE_AUTO, 1, 0, 1, 1, 1, 0},
    {"ExposureAutoWhileManual", V4L2_CID_EXPOSURE_AUTO, 0, 0, 1, 1, 1, 0},
    {"BrightnessWhileManual", V4L2_CID_BRIGHTNESS, 0, -127, 127, 1, 0, 0},
};

class CtrlQueryTest : public ControlsTest,
                  public ::testing::WithParamInterface<QueryCase> {};

TEST_P(CtrlQueryTest, PassesRangeToFillAndAddsFlags) {
  const QueryCase &c = GetParam();
  Probe(c.autoexp);
  // What the platform's fill gives this control by itself.
  v4l2_queryctrl reference{};
  reference.id = c.id;
  ASSERT_EQ(v4l2_ctrl_query_fill(&reference, c.min, c.max, c.step, c.def), 0);
  const std::size_t calls_before = ktest::ctrl_query_fill_calls().size();

  v4l2_queryctrl qc{};
  qc.id = c.id;
  EXPECT_EQ(Query(&qc), 0);
  std::vector<ktest::QueryFillCall> calls = ktest::ctrl_query_fill_calls();
  ASSERT_EQ(calls.size(), calls_before + 1);
  const ktest::QueryFillCall &call = calls.back();
  EXPECT_EQ(call.id, c.id);
  EXPECT_EQ(call.min, c.min);
  EXPECT_EQ(call.max, c.max);
  EXPECT_EQ(call.step, c.step);
  EXPECT_EQ(call.def, c.def);
  EXPECT_EQ(qc.minimum, c.min);
  EXPECT_EQ(qc.maximum, c.max);
  EXPECT_EQ(qc.step, c.step);
  EXPECT_EQ(qc.default_value, c.def);
  EXPECT_EQ(qc.flags, reference.flags | c.flags);
  EXPECT_EQ(std::memcmp(qc.name, reference.name, sizeof qc.name), 0);
  EXPECT_TRUE(sensor.ops().empty());
  ExpectCache(kSat, kHue, kExposure, c.autoexp);
}

INSTANTIATE_TEST_SUITE_P(Controls, CtrlQueryTest, ::testing::ValuesIn(kQueryCases),
                         CaseName<QueryCase>);

struct FillFailureCase {
  const char *name;
  std::uint32_t id;
  int autoexp;
  std::uint32_t flags;  // added on top of the caller's
};
ORVANEL_PRINTS_AS_NAME(FillFailureCase)

// A failing fill's result is returned as it is, and the driver's flags are
// added all the same, to whatever the record held.
const FillFailureCase kFillFailureCases[] = {
    {"Brightness", V4L2_CID_BRIGHTNESS, 1, 0},
    {"ExposureAuto", V4L2_CID_EXPOSURE, 1, 0},
    {"ExposureManual", V4L2_CID_EXPOSURE, 0, kInactive},
    {"GainAuto", V4L2_CID_GAIN, 1, kInactive},
    {"GainManual", V4L2_CID_GAIN, 0, 0},
    {"Autogain", V4L2_CID_AUTOGAIN, 1, kDisabled},
};

class CtrlFillFailureTest : public ControlsTest,
                        public ::testing::WithParamInterface<FillFailureCase> {
};

TEST_P(CtrlFillFailureTest, ReturnsFillResultWithFlagsAdded) {
  const FillFailureCase &c = GetParam();
  Probe(c.autoexp);
  for (int err : {-EINVAL, -ENOMEM}) {
    SCOPED_TRACE("fill result " + std::to_string(err));
    ktest::fail_ctrl_query_fill(err);
    v4l2_queryctrl qc{};
    qc.id = c.id;
    qc.flags = V4L2_CTRL_FLAG_READ_ONLY;
    EXPECT_EQ(Query(&qc), err);
    EXPECT_EQ(qc.flags, V4L2_CTRL_FLAG_READ_ONLY | c.flags);
    std::vector<ktest::QueryFillCall> calls = ktest::ctrl_query_fill_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().id, c.id);
    EXPECT_EQ(calls.back().result, err);
  }
  EXPECT_TRUE(sensor.ops().empty());
}

INSTANTIATE_TEST_SUITE_P(Controls, CtrlFillFailureTest,
                         ::testing::ValuesIn(kFillFailureCases),
                         CaseName<FillFailureCase>);

// ---- Ids that are not controls of this sensor ------------------------------

TEST_F(ControlsTest, OtherIdsAreRefusedWithNothingTouched) {
  // Neighbours of the ten, other classes, and the enumeration flag alone or
  // on a known id: the driver has no control enumeration of its own.
  const std::uint32_t ids[] = {
      0,
      V4L2_CID_BASE - 1,
      V4L2_CID_AUTO_WHITE_BALANCE,
      V4L2_CID_RED_BALANCE,
      V4L2_CID_EXPOSURE_ABSOLUTE,
      V4L2_CID_EXPOSURE_AUTO + 1,
      V4L2_CID_CAMERA_CLASS_BASE,
      V4L2_CTRL_FLAG_NEXT_CTRL,
      V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CID_BRIGHTNESS,
      V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CID_EXPOSURE_AUTO,
      0xffffffffu,
  };
  Probe();
  for (std::uint32_t id : ids) {
    SCOPED_TRACE("id " + std::to_string(id));
    v4l2_queryctrl qc, before;
    std::memset(&qc, 0x5a, sizeof qc);
    qc.id = id;
    before = qc;
    EXPECT_EQ(Query(&qc), -EINVAL);
    EXPECT_EQ(std::memcmp(&qc, &before, sizeof qc), 0);

    std::int32_t value;
    EXPECT_EQ(Get(id, &value), -EINVAL);
    EXPECT_EQ(value, kUntouched);
    for (std::int32_t v : {0, 1, 5, -1}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(Set(id, v), -EINVAL);
    }
  }
  EXPECT_TRUE(ktest::ctrl_query_fill_calls().empty());
  EXPECT_TRUE(sensor.ops().empty());
  EXPECT_TRUE(ktest::driver_log().empty());
  ExpectCache(kSat, kHue, kExposure, 1);
}

// ---- The cache and init --------------------------------------------------------

TEST_F(ControlsTest, CachedValuesSurviveInitUnwritten) {
  Probe();
  ASSERT_EQ(Set(V4L2_CID_SATURATION, 50), 0);
  ASSERT_EQ(Set(V4L2_CID_HUE, 30), 0);
  ASSERT_EQ(Set(V4L2_CID_EXPOSURE, 200), 0);
  ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
  ASSERT_EQ(core()->init(sd, 0), 0);

  // The sensor holds its set-up again, the driver its last values.
  EXPECT_EQ(sensor.reg(0x03a9), 0x10);
  EXPECT_EQ(sensor.reg(0x03aa), 0x10);
  EXPECT_EQ(sensor.reg(0x03ae), 0x40);
  EXPECT_EQ(sensor.reg(0x03af), 0x86);
  EXPECT_EQ(sensor.reg(0x0112), 0x78);
  sensor.clear_log();
  struct {
    std::uint32_t id;
    std::int32_t value;
  } const cached[] = {{V4L2_CID_SATURATION, 50},
                      {V4L2_CID_HUE, 30},
                      {V4L2_CID_EXPOSURE, 200}};
  for (const auto &c : cached) {
    SCOPED_TRACE(CtrlName(c.id));
    std::int32_t value;
    EXPECT_EQ(Get(c.id, &value), 0);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_TRUE(sensor.ops().empty());
  // Automatic exposure stays off: exposure is busy, gain is accepted.
  EXPECT_EQ(state().autoexp, 0);
  EXPECT_EQ(Set(V4L2_CID_EXPOSURE, 100), -EBUSY);
  EXPECT_EQ(Set(V4L2_CID_GAIN, 100), 0);
}

TEST_F(ControlsTest, NewDeviceAfterInitReportsCacheAndSetup) {
  Probe();
  ASSERT_EQ(core()->init(sd, 0), 0);
  // Cached: the probe's values, though the set-up wrote other bytes to
  // their registers. Read back: the set-up's brightness byte 0x82 and the
  // flips of its 0x0004 = 0x00.
  struct {
    std::uint32_t id;
    std::int32_t value;
  } const expected[] = {
      {V4L2_CID_SATURATION, 32}, {V4L2_CID_HUE, 0}, {V4L2_CID_EXPOSURE, 128},
      {V4L2_CID_BRIGHTNESS, -2}, {V4L2_CID_HFLIP, 0}, {V4L2_CID_VFLIP, 0},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(CtrlName(e.id));
    std::int32_t value;
    EXPECT_EQ(Get(e.id, &value), 0);
    EXPECT_EQ(value, e.value);
  }
  // The query still reports brightness default 0.
  v4l2_queryctrl qc{};
  qc.id = V4L2_CID_BRIGHTNESS;
  EXPECT_EQ(Query(&qc), 0);
  EXPECT_EQ(qc.default_value, 0);
}

}  // namespace
}  // namespace orvanel_test
