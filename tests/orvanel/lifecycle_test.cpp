// SPDX-License-Identifier: GPL-2.0-only
// The driver's life in the kernel: module information and loading, probe
// with and without platform data, identification failures, init, reset,
// chip identification and remove. Everything goes through the kernel's
// entry points (module init and exit, the I2C core's probe and remove) and
// the sub-device's operation tables, against the sensor model.
#include <cerrno>

#include <linux/gfp.h>
#include <media/v4l2-chip-ident.h>

#include "driver_fixture.h"
#include "expected_traffic.h"

namespace orvanel_test {
namespace {

// ---- Module ----------------------------------------------------------------

TEST(Module, Information) {
  ktest::reset();
  const ktest::ModInfo m = ktest::modinfo();
  EXPECT_EQ(m.name, "orvanel");
  EXPECT_EQ(m.license, "GPL");
  EXPECT_EQ(m.description, "A low-level driver for ORVANEL sensors");
  EXPECT_EQ(m.aliases, Lines{"i2c:orvanel"});
  // Nothing but the kernel: no other module to load first.
  for (const auto &tag : m.tags) {
    if (tag.first == "depends") {
      EXPECT_EQ(tag.second, "");
    }
    // No module parameters: a board configures the driver by platform
    // data only.
    EXPECT_NE(tag.first, "parm");
    EXPECT_NE(tag.first, "parmtype");
  }
}

class ModuleTest : public ktest::Test {
 protected:
  model::SensorModel sensor{kAddress};
};

TEST_F(ModuleTest, FailedRegistrationFailsTheLoad) {
  ktest::fail_driver_registration(-ENOMEM);
  EXPECT_EQ(ktest::load_module(), -ENOMEM);
  EXPECT_FALSE(ktest::module_loaded());
}

TEST_F(ModuleTest, BindsOnlyDevicesNamedOrvanel) {
  ASSERT_NE(ktest::add_adapter(kAdapter, kAdapterName, &sensor), nullptr);
  ASSERT_EQ(ktest::load_module(), 0);
  i2c_client *other = ktest::new_client(kAdapter, "ov7670", 0x21);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(ktest::bound(other));
  EXPECT_EQ(sensor.transfer_count(), 0u);
  i2c_client *ours = ktest::new_client(kAdapter, "orvanel", kAddress);
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(ktest::bound(ours));
  EXPECT_EQ(ktest::driver_calls(), Lines{"probe 2-0030 orvanel"});
}

// A board file declares the sensor before its bus exists; the sensor is
// probed once both the driver and the adapter are there.
TEST_F(ModuleTest, BoardDeclaredSensorIsProbed) {
  static orvanel_config config = {0, 0, 24};
  ktest::declare_board_device(kAdapter, "orvanel", kAddress, &config);
  ASSERT_EQ(ktest::load_module(), 0);
  ASSERT_NE(ktest::add_adapter(kAdapter, kAdapterName, &sensor), nullptr);
  std::vector<i2c_client *> c = ktest::clients(kAdapter);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(ktest::bound(c[0]));
  EXPECT_EQ(ktest::driver_log(), Lines{kFoundLine});
}

TEST_F(ModuleTest, UnloadRemovesBoundSensors) {
  ASSERT_NE(ktest::add_adapter(kAdapter, kAdapterName, &sensor), nullptr);
  ASSERT_EQ(ktest::load_module(), 0);
  i2c_client *c = ktest::new_client(kAdapter, "orvanel", kAddress);
  ASSERT_TRUE(ktest::bound(c));
  v4l2_subdev *sd = ktest::subdev(c);
  sensor.clear_log();
  EXPECT_EQ(ktest::unload_module(), 0);
  EXPECT_FALSE(ktest::module_loaded());
  EXPECT_FALSE(ktest::bound(c));
  EXPECT_EQ(ktest::driver_calls(),
            (Lines{"probe 2-0030 orvanel", "remove 2-0030 orvanel"}));
  EXPECT_EQ(ktest::unregister_subdev_calls(),
            std::vector<v4l2_subdev *>{sd});
  EXPECT_EQ(ktest::live_allocations(), 0u);
  EXPECT_EQ(sensor.transfer_count(), 0u);
}

// ---- Probe -------------------------------------------------------------------

struct ProbeCase {
  const char *name;
  bool has_config;
  orvanel_config config;
  u8 clkdiv;
  Lines log;
};
ORVANEL_PRINTS_AS_NAME(ProbeCase)

// The board's input clock decides the clock divider base: 1 for 48 MHz,
// 0 for 24 MHz or when the board does not say (0); any other clock is
// warned about and runs with 0. The minimum sizes are copied as given.
const ProbeCase kProbeCases[] = {
    {"NoPlatformData", false, {}, 0, {kFoundLine}},
    {"ClockUnknown", true, {320, 240, 0}, 0, {kFoundLine}},
    {"Clock24", true, {0, 0, 24}, 0, {kFoundLine}},
    {"Clock48", true, {640, 0, 48}, 1, {kFoundLine}},
    {"Clock12", true, {-1, 481, 12}, 0,
     {"<4>orvanel 2-0030: Unknown clock input setting: 12 MHz. Clock divider "
      "disabled.\n",
      kFoundLine}},
};

class ProbeTest : public DriverTest,
                  public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, BindsWithDefaults) {
  const ProbeCase &c = GetParam();
  orvanel_config config = c.config;
  ASSERT_NE(declare(c.has_config ? &config : nullptr), nullptr);
  ASSERT_TRUE(ktest::bound(client)) << ktest::probe_result(client);
  EXPECT_EQ(ktest::driver_log(), c.log);
  // Probe only reads the two identification registers.
  EXPECT_EQ(sensor.ops(), (Ops{"P 0", "R 0x0001", "R 0x0002"}));

  sd = ktest::subdev(client);
  ASSERT_NE(sd, nullptr);
  info = orvanel_shim_info(sd);
  // The record is the one zero-filled kernel block, the sub-device first.
  std::vector<ktest::Allocation> blocks = ktest::allocations();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].ptr, static_cast<const void *>(info));
  EXPECT_EQ(blocks[0].ptr, static_cast<const void *>(sd));
  EXPECT_EQ(blocks[0].flags, GFP_KERNEL | __GFP_ZERO);

  // The platform data is read once; changing it later changes nothing.
  config.min_width = 999;
  config.clock_speed = 48;

  const orvanel_shim_state st = state();
  EXPECT_EQ(st.min_width, c.has_config ? c.config.min_width : 0);
  EXPECT_EQ(st.min_height, c.has_config ? c.config.min_height : 0);
  EXPECT_EQ(st.clkdiv, c.clkdiv);
  EXPECT_EQ(st.sat, 32);
  EXPECT_EQ(st.hue, 0);
  EXPECT_EQ(st.exposure, 128);
  EXPECT_EQ(st.autoexp, 1);
  EXPECT_EQ(st.fmt, 0);
  EXPECT_EQ(st.frame_rate, 0);
  EXPECT_EQ(st.win_size, 0);
  EXPECT_EQ(st.page, 0);  // after the reads of page 0
  EXPECT_STREQ(st.mutex_name, "&info->reg_mutex");
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ProbeTest, ::testing::ValuesIn(kProbeCases),
    [](const ::testing::TestParamInfo<ProbeCase> &i) {
      return std::string(i.param.name);
    });

enum class Fault {
  WrongChip,      // 0x0001 reads 0x11
  WrongVersion,   // 0x0001 reads 0x12, 0x0002 reads 0x12
  DeadBus,        // every transfer fails
  AddressPhase,   // the first read's address phase fails
  SecondRead,     // the data phase of the second read fails
  NoMemory,       // the record cannot be allocated
  NobodyThere,    // no device answers at the client's address
};

struct IdentCase {
  const char *name;
  Fault fault;
  int result;
  Ops ops;
  Lines log;
};
ORVANEL_PRINTS_AS_NAME(IdentCase)

const std::string kNotFound31 =
    "<7>orvanel 2-0031: chip found @ 0x62 (omap_i2c.2) is not an orvanel "
    "chip.\n";

// The chip identifies itself by 0x0001 = 0x12 and 0x0002 = 0x13. Every
// failure after the record was allocated ends with the debug line, bus
// errors as well as wrong values; a failed address phase logs its own
// error line first. No memory: -ENOMEM and nothing else.
const IdentCase kIdentCases[] = {
    {"WrongChip", Fault::WrongChip, -ENODEV, {"P 0", "R 0x0001"},
     {kNotFoundLine}},
    {"WrongVersion", Fault::WrongVersion, -ENODEV,
     {"P 0", "R 0x0001", "R 0x0002"}, {kNotFoundLine}},
    {"DeadBus", Fault::DeadBus, -EIO, {"P 0 (-5)"}, {kNotFoundLine}},
    {"AddressPhase", Fault::AddressPhase, -EREMOTEIO,
     {"P 0", "A 0x0001 (-121)"},
     {address_error_line(-EREMOTEIO), kNotFoundLine}},
    {"SecondRead", Fault::SecondRead, -ETIMEDOUT,
     {"P 0", "R 0x0001", "R 0x0002 (-110)"}, {kNotFoundLine}},
    {"NoMemory", Fault::NoMemory, -ENOMEM, {}, {}},
    {"NobodyThere", Fault::NobodyThere, -ENXIO, {}, {kNotFound31}},
};

class IdentTest : public DriverTest,
                  public ::testing::WithParamInterface<IdentCase> {};

TEST_P(IdentTest, FailsAndFreesTheRecord) {
  const IdentCase &c = GetParam();
  unsigned short addr = kAddress;
  switch (c.fault) {
    case Fault::WrongChip: sensor.set_reg(0x0001, 0x11); break;
    case Fault::WrongVersion: sensor.set_reg(0x0002, 0x12); break;
    case Fault::DeadBus: sensor.fail_all(-EIO); break;
    case Fault::AddressPhase: sensor.fail_transfer(2, -EREMOTEIO); break;
    case Fault::SecondRead: sensor.fail_transfer(5, -ETIMEDOUT); break;
    case Fault::NoMemory: ktest::fail_allocation(1); break;
    case Fault::NobodyThere: addr = 0x31; break;
  }
  ASSERT_NE(declare(nullptr, addr), nullptr);
  EXPECT_FALSE(ktest::bound(client));
  EXPECT_EQ(ktest::probe_result(client), c.result);
  EXPECT_EQ(ktest::driver_log(), c.log);
  Ops ops = sensor.ops();
  if (c.fault == Fault::NobodyThere) {
    ASSERT_EQ(ops.size(), 1u);  // the page select, to nobody
    ops.clear();
  }
  EXPECT_EQ(ops, c.ops);
  EXPECT_EQ(ktest::live_allocations(), 0u);
  EXPECT_EQ(ktest::subdev(client), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, IdentTest, ::testing::ValuesIn(kIdentCases),
    [](const ::testing::TestParamInfo<IdentCase> &i) {
      return std::string(i.param.name);
    });

// ---- Init ----------------------------------------------------------------------

const std::string kInitLine = "<6>orvanel 2-0030: init...\n";

// Init's traffic, from the sensor's documented tables: the default list
// from an invalid page cache (a select of page 0 first, also when page 0
// was current), then the frame-rate entry, the format's list, the window's
// list and 0x0003 = 0x05. A new device is at 30 frames per second (entry
// 0), YUYV (entry 0), 640x480 (entry 0); no platform data: clock base 0.
Traffic DefaultInit() { return Traffic().init(0, 0, 0, 0); }

class InitTest : public DriverTest {};

TEST_F(InitTest, LoadsTheWholeSetUp) {
  probe();
  ASSERT_EQ(state().page, 0);
  EXPECT_EQ(core()->init(sd, 0), 0);
  EXPECT_EQ(ktest::driver_log(), Lines{kInitLine});
  EXPECT_TRUE(SameTraffic(DefaultInit(), sensor.ops()));
  EXPECT_EQ(transfers().size(), 251u);
  // Cached control values are neither reset nor written back.
  const orvanel_shim_state st = state();
  EXPECT_EQ(st.sat, 32);
  EXPECT_EQ(st.hue, 0);
  EXPECT_EQ(st.exposure, 128);
  EXPECT_EQ(st.autoexp, 1);
}

// After init the sensor holds the documented set-up: every register of the
// default list its value there, except 0x0005, which the 640x480 window
// list sets to 0x02 (frame-rate entry 0 and the YUYV and 640x480 lists
// write nothing else that differs), and 0x0003 init's own 0x05. Registers
// that only operations write keep their power-on 0.
TEST_F(InitTest, LeavesTheDocumentedSetUpInTheSensor) {
  probe();
  ASSERT_EQ(core()->init(sd, 0), 0);
  for (std::size_t i = 0; i < std::size(sensor::kDefaultRegs); ++i) {
    const sensor::Reg &r = sensor::kDefaultRegs[i];
    if (r.reg == 0x0005) {
      EXPECT_EQ(sensor.reg(r.reg), sensor::kVgaRegs[0].value)
          << "640x480 window list entry 0 (0x0005) after default list entry "
          << i;
    } else {
      EXPECT_EQ(sensor.reg(r.reg), r.value)
          << "default list entry " << i << " (" << RegName(r.reg) << ")";
    }
  }
  EXPECT_EQ(sensor.reg(0x0005), 0x02);
  EXPECT_EQ(sensor.reg(0x0003), 0x05);
  for (u16 reg : {0x0110, 0x0132, 0x03ac}) {
    EXPECT_EQ(sensor.reg(reg), 0) << RegName(reg);
  }
}

TEST_F(InitTest, TwoInitsSendTheSameTraffic) {
  probe();
  ASSERT_EQ(core()->init(sd, 0), 0);
  const Lines first = transfers();
  forget();
  ASSERT_EQ(core()->init(sd, 0), 0);
  EXPECT_EQ(transfers(), first);
  EXPECT_EQ(ktest::driver_log(), Lines{kInitLine});
}

struct ReplayCase {
  const char *name;
  int clock_speed;
  u32 fps;      // set through s_parm first, 0: not set
  u32 code;     // set through s_mbus_fmt first with the size, 0: not set
  u32 width, height;
  int rate, format, window;  // the entries init then replays
};
ORVANEL_PRINTS_AS_NAME(ReplayCase)

// Init programs the recorded frame rate (0x0004 bits 3:2 = entry step +
// clock base, 1 for a 48 MHz clock; blankings; 0x0134), then the recorded
// format's list and the recorded window's list.
const ReplayCase kReplayCases[] = {
    {"Rate15", 24, 15, 0, 0, 0, 3, 0, 0},
    {"Rgb565At320x240Rate15", 24, 15, V4L2_MBUS_FMT_RGB565_2X8_LE, 320, 240,
     3, 1, 1},
    {"YuyvAt160x120Rate5Clock48", 48, 5, V4L2_MBUS_FMT_YUYV8_2X8, 160, 120, 5,
     0, 2},
    {"Clock48", 48, 0, 0, 0, 0, 0, 0, 0},
};

class ReplayTest : public DriverTest,
                   public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayTest, InitReplaysWhatWasSet) {
  const ReplayCase &c = GetParam();
  orvanel_config config = {0, 0, c.clock_speed};
  probe(&config);
  if (c.fps) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, c.fps};
    ASSERT_EQ(video()->s_parm(sd, &parm), 0);
  }
  if (c.code) {
    v4l2_mbus_framefmt fmt{};
    fmt.code = static_cast<v4l2_mbus_pixelcode>(c.code);
    fmt.width = c.width;
    fmt.height = c.height;
    ASSERT_EQ(video()->s_mbus_fmt(sd, &fmt), 0);
  }
  forget();
  EXPECT_EQ(core()->init(sd, 0), 0);
  EXPECT_TRUE(SameTraffic(
      Traffic().init(c.format, c.window, c.rate, c.clock_speed == 48),
      sensor.ops()));
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ReplayTest, ::testing::ValuesIn(kReplayCases),
    [](const ::testing::TestParamInfo<ReplayCase> &i) {
      return std::string(i.param.name);
    });

struct InitFailCase {
  const char *name;
  int fail_at;  // the failing transfer of init, counted from 1
};
ORVANEL_PRINTS_AS_NAME(InitFailCase)

// Transfer numbers within init at 30 frames per second, YUYV 640x480:
// 1-230 the default list with its four page selects, 231-239 frame rate
// (select, the read's two phases, 0x0004, 0x0021, 0x0023, 0x0020, select,
// 0x0134), 240-241 the format list, 242-249 the window list, 250-251
// register 0x0003.
const InitFailCase kInitFailCases[] = {
    {"FirstPageSelect", 1},    {"MiddleOfDefaultList", 100},
    {"LastOfDefaultList", 230}, {"FrameRateRead", 233},
    {"FrameRateVblank", 236},  {"FormatList", 241},
    {"WindowList", 245},       {"FinalWrite", 251},
};

class InitFailTest : public DriverTest,
                     public ::testing::WithParamInterface<InitFailCase> {};

TEST_P(InitFailTest, StopsAtFirstFailure) {
  const InitFailCase &c = GetParam();
  probe();
  sensor.fail_transfer(c.fail_at, -EIO);
  EXPECT_EQ(core()->init(sd, 0), -EIO);
  const Lines t = transfers();
  ASSERT_EQ(static_cast<int>(t.size()), c.fail_at);
  EXPECT_EQ(t.back().substr(t.back().size() - 2), "-5");
  if (c.fail_at < 251) {
    EXPECT_EQ(sensor.reg(0x0003), 0);
  }
  EXPECT_EQ(ktest::driver_log(), Lines{kInitLine});

  // The next init starts over from the first step.
  sensor.heal();
  forget();
  EXPECT_EQ(core()->init(sd, 0), 0);
  EXPECT_TRUE(SameTraffic(DefaultInit(), sensor.ops()));
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, InitFailTest, ::testing::ValuesIn(kInitFailCases),
    [](const ::testing::TestParamInfo<InitFailCase> &i) {
      return std::string(i.param.name);
    });

// ---- Reset, chip identification, remove ---------------------------------------

TEST_F(InitTest, ResetOnlyLogs) {
  probe();
  EXPECT_EQ(core()->reset(sd, 0), 0);
  EXPECT_EQ(ktest::driver_log(), Lines{"<6>orvanel 2-0030: reset...\n"});
  EXPECT_EQ(sensor.transfer_count(), 0u);
  EXPECT_EQ(state().page, 0);
}

struct ChipIdentCase {
  const char *name;
  int platform_error;  // 0: the platform answers
};

// The driver hands identifier 310 and revision 0 to the platform's answer
// for its client and returns the platform's result unchanged.
const ChipIdentCase kChipIdentCases[] = {
    {"Answered", 0}, {"PlatformFails", -EINVAL}, {"PlatformBusy", -EBUSY}};

TEST_F(InitTest, ChipIdentification) {
  probe();
  for (const ChipIdentCase &c : kChipIdentCases) {
    SCOPED_TRACE(c.name);
    ktest::fail_chip_ident(c.platform_error);
    const std::size_t calls = ktest::chip_ident_calls().size();
    v4l2_dbg_chip_ident chip{};
    chip.match.type = V4L2_CHIP_MATCH_I2C_ADDR;
    chip.match.addr = kAddress;
    EXPECT_EQ(core()->g_chip_ident(sd, &chip), c.platform_error);
    std::vector<ktest::ChipIdentCall> all = ktest::chip_ident_calls();
    ASSERT_EQ(all.size(), calls + 1);
    EXPECT_EQ(all.back().client, client);
    EXPECT_EQ(all.back().chip, &chip);
    EXPECT_EQ(all.back().ident, 310u);
    EXPECT_EQ(all.back().revision, 0u);
    if (!c.platform_error) {
      EXPECT_EQ(chip.ident, 310u);
      EXPECT_EQ(chip.revision, 0u);
    }
  }
  ktest::fail_chip_ident(0);
  EXPECT_EQ(sensor.transfer_count(), 0u);
}

TEST_F(InitTest, RemoveFreesTheRecordWithoutTraffic) {
  probe();
  ASSERT_EQ(ktest::live_allocations(), 1u);
  ktest::remove_client(client);
  EXPECT_EQ(ktest::driver_calls(),
            (Lines{"probe 2-0030 orvanel", "remove 2-0030 orvanel"}));
  EXPECT_EQ(ktest::unregister_subdev_calls(),
            std::vector<v4l2_subdev *>{sd});
  EXPECT_EQ(ktest::live_allocations(), 0u);
  EXPECT_EQ(sensor.transfer_count(), 0u);
  EXPECT_TRUE(ktest::driver_log().empty());
}

}  // namespace
}  // namespace orvanel_test
