// SPDX-License-Identifier: GPL-2.0-only
// Bus-fault sweeps: every operation that touches the sensor, with the k-th
// of its transfers failing, for every k up to the number of transfers the
// operation makes on a healthy bus.
//
// For each k the operation must return the injected error, make no transfer
// after the failed one (those before it are exactly the healthy ones), log
// only what it must (the address-phase error line when a read's address
// phase failed; probe's closing line), leak nothing, and leave the device
// usable: with the bus healed, the operation again reaches the registers it
// meant (right page, right values), and then init and the operation produce
// exactly the traffic, log and register contents of a device that never saw
// a fault.
//
// The healthy traffic of each operation is not written down here: it is
// what the same operation does on the model with no fault, which the
// driver's own traffic tests pin. The sweep checks how the driver behaves
// when that traffic is cut at each point.

#include <linux/errno.h>
#include <linux/videodev2.h>
#include <media/v4l2-mediabus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using orvanel_test::address_error_line;
using orvanel_test::kAdapter;
using orvanel_test::kAdapterName;
using orvanel_test::kAddress;
using orvanel_test::kFoundLine;
using orvanel_test::kNotFoundLine;
using orvanel_test::Lines;
using orvanel_test::Ops;
using orvanel_test::SetCtrl;
using orvanel_test::SubdevFn;

const std::string kInitLine = "<6>orvanel 2-0030: init...\n";

// The injected errors, taken in turn, so that each is seen passed up
// unchanged (not turned into one fixed error).
const int kErrors[] = {-EIO, -EREMOTEIO, -ETIMEDOUT, -ENXIO, -EAGAIN};

int ErrorFor(size_t k) { return kErrors[k % (sizeof kErrors / sizeof kErrors[0])]; }

// Where the page cache stands when the operation starts.
enum class Start {
  kProgrammed,  // after probe and init: page 0 selected
  kOnPage3,     // then a read of a page-3 register: page 3 selected
};

struct OpCase {
  std::string name;
  Start start;
  SubdevFn prepare;  // extra set-up on a healthy bus, or null
  SubdevFn run;      // the operation under test
  Lines own_lines;   // what it logs before its first transfer
};

void PrintTo(const OpCase &c, std::ostream *os) { *os << c.name; }

// ---- The operations ------------------------------------------------------

// A get whose value must stay untouched when it fails.
SubdevFn GetCtrl(u32 id) {
  return [=](struct v4l2_subdev *sd) {
    const s32 untouched = 0x5a5a5a5a;
    struct v4l2_control c = {id, untouched};
    int ret = sd->ops->core->g_ctrl(sd, &c);
    if (ret != 0) {
      EXPECT_EQ(c.value, untouched) << "g_ctrl wrote its value on failure";
    }
    return ret;
  };
}

SubdevFn SetFormat(u32 code, u32 width, u32 height) {
  return [=](struct v4l2_subdev *sd) {
    struct v4l2_mbus_framefmt fmt = {};
    fmt.width = width;
    fmt.height = height;
    fmt.code = static_cast<enum v4l2_mbus_pixelcode>(code);
    return sd->ops->video->s_mbus_fmt(sd, &fmt);
  };
}

SubdevFn SetInterval(u32 numerator, u32 denominator) {
  return [=](struct v4l2_subdev *sd) {
    struct v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = numerator;
    parm.parm.capture.timeperframe.denominator = denominator;
    return sd->ops->video->s_parm(sd, &parm);
  };
}

int Init(struct v4l2_subdev *sd) { return sd->ops->core->init(sd, 0); }

// Every operation that reaches the sensor, each from both page-cache states
// (init from one: it invalidates the cache first).
std::vector<OpCase> Cases() {
  struct Base {
    std::string name;
    SubdevFn prepare;
    SubdevFn run;
  };
  const SubdevFn manual_exposure = SetCtrl(V4L2_CID_EXPOSURE_AUTO, 1);
  const std::vector<Base> bases = {
      {"SetFormatYuyvVga", nullptr, SetFormat(V4L2_MBUS_FMT_YUYV8_2X8, 640, 480)},
      {"SetFormatRgb565Qvga", nullptr,
       SetFormat(V4L2_MBUS_FMT_RGB565_2X8_LE, 320, 240)},
      {"SetFormatYuyvQqvga", nullptr, SetFormat(V4L2_MBUS_FMT_YUYV8_2X8, 160, 120)},
      {"SetInterval30", nullptr, SetInterval(1, 30)},
      {"SetInterval15", nullptr, SetInterval(1, 15)},
      {"SetInterval5", nullptr, SetInterval(1, 5)},
      {"SetBrightness", nullptr, SetCtrl(V4L2_CID_BRIGHTNESS, -2)},
      {"SetContrast", nullptr, SetCtrl(V4L2_CID_CONTRAST, 16)},
      {"SetSaturation", nullptr, SetCtrl(V4L2_CID_SATURATION, 40)},
      {"SetHue", nullptr, SetCtrl(V4L2_CID_HUE, -45)},
      {"SetExposure", nullptr, SetCtrl(V4L2_CID_EXPOSURE, 200)},
      {"SetAutogain", nullptr, SetCtrl(V4L2_CID_AUTOGAIN, 1)},
      {"SetGain", manual_exposure, SetCtrl(V4L2_CID_GAIN, 100)},
      {"SetHflip", nullptr, SetCtrl(V4L2_CID_HFLIP, 1)},
      {"SetVflip", nullptr, SetCtrl(V4L2_CID_VFLIP, 1)},
      {"SetExposureManual", nullptr, SetCtrl(V4L2_CID_EXPOSURE_AUTO, 1)},
      {"SetExposureAuto", manual_exposure, SetCtrl(V4L2_CID_EXPOSURE_AUTO, 0)},
      {"GetBrightness", nullptr, GetCtrl(V4L2_CID_BRIGHTNESS)},
      {"GetContrast", nullptr, GetCtrl(V4L2_CID_CONTRAST)},
      {"GetGain", nullptr, GetCtrl(V4L2_CID_GAIN)},
      {"GetHflip", nullptr, GetCtrl(V4L2_CID_HFLIP)},
      {"GetVflip", nullptr, GetCtrl(V4L2_CID_VFLIP)},
      {"GetExposureAuto", nullptr, GetCtrl(V4L2_CID_EXPOSURE_AUTO)},
  };
  std::vector<OpCase> cases;
  cases.push_back({"Init", Start::kProgrammed, nullptr, Init, {kInitLine}});
  for (const Base &b : bases) {
    cases.push_back({b.name, Start::kProgrammed, b.prepare, b.run, {}});
    cases.push_back({b.name + "FromPage3", Start::kOnPage3, b.prepare, b.run, {}});
  }
  return cases;
}

// ---- What the bus and the kernel saw -------------------------------------

std::vector<model::Event> Transfers(const model::SensorModel &sensor) {
  std::vector<model::Event> out;
  for (const model::Event &e : sensor.events())
    if (e.kind == model::Event::Kind::Transfer)
      out.push_back(e);
  return out;
}

// The register accesses as the sensor took them (its own page at the time),
// without the page selects: where each access landed.
Ops Landed(const model::SensorModel &sensor) {
  Ops out;
  for (const std::string &op : sensor.ops())
    if (op.rfind("P ", 0) != 0)
      out.push_back(op);
  return out;
}

std::vector<std::uint8_t> Registers(const model::SensorModel &sensor) {
  std::vector<std::uint8_t> regs;
  for (int page = 0; page < model::SensorModel::kPages; ++page)
    for (int r = 1; r < 256; ++r)
      regs.push_back(sensor.reg(static_cast<std::uint16_t>(page << 8 | r)));
  return regs;
}

bool IsAddressPhase(const model::Event &e) {
  return e.msgs.size() == 1 && !(e.msgs[0].flags & I2C_M_RD) &&
         e.msgs[0].len == 1;
}

// The same message as the healthy one: address, direction, length, and the
// bytes of a write (a failed read brings no bytes).
void ExpectSameMessage(const model::Event &got, const model::Event &want) {
  ASSERT_EQ(got.msgs.size(), 1u);
  ASSERT_EQ(want.msgs.size(), 1u);
  const model::Message &g = got.msgs[0];
  const model::Message &w = want.msgs[0];
  EXPECT_EQ(g.addr, w.addr);
  EXPECT_EQ(g.flags, w.flags);
  EXPECT_EQ(g.len, w.len);
  if (!(w.flags & I2C_M_RD)) {
    EXPECT_EQ(g.bytes, w.bytes);
  }
}

// What one healthy segment of a run looked like.
struct Segment {
  int result = 0;
  std::vector<std::string> events;  // transfers and lock events, in order
  Ops landed;
  Lines log;
};

// ---- The fixture: a fresh kernel and sensor for every pass ---------------

class FaultSweep : public ::testing::Test {
 protected:
  void TearDown() override {
    ktest::reset();
    ktest::set_violation_handler(nullptr);
  }

  // A fresh kernel with the module loaded and the sensor on adapter 2.
  void Boot() {
    ktest::reset();
    ktest::set_violation_handler(
        [](const std::string &what) { ADD_FAILURE() << "kernel: " << what; });
    sensor = std::make_unique<model::SensorModel>(kAddress);
    ASSERT_NE(ktest::add_adapter(kAdapter, kAdapterName, sensor.get()), nullptr);
    ASSERT_EQ(ktest::load_module(), 0);
  }

  // Declares the client; the I2C core probes it at once.
  void Declare() {
    client = ktest::new_client(kAdapter, "orvanel", kAddress);
    ASSERT_NE(client, nullptr);
    sd = ktest::subdev(client);
  }

  void Forget() {
    sensor->clear_log();
    ktest::clear_log();
  }

  // Runs fn on a healthy bus from a clean log and records what it did.
  Segment Record(const SubdevFn &fn) {
    Forget();
    Segment s;
    s.result = fn(sd);
    s.events = sensor->event_strings();
    s.landed = Landed(*sensor);
    s.log = ktest::driver_log();
    return s;
  }

  // Probe, init, the page-cache start and the case's own set-up.
  void Programmed(const OpCase &c) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_NO_FATAL_FAILURE(Declare());
    ASSERT_TRUE(ktest::bound(client));
    ASSERT_EQ(Init(sd), 0);
    if (c.start == Start::kOnPage3) {
      ASSERT_EQ(GetCtrl(V4L2_CID_BRIGHTNESS)(sd), 0);
    }
    if (c.prepare) {
      ASSERT_EQ(c.prepare(sd), 0);
    }
  }

  std::unique_ptr<model::SensorModel> sensor;
  struct i2c_client *client = nullptr;
  struct v4l2_subdev *sd = nullptr;
};

class OperationFaults : public FaultSweep,
                        public ::testing::WithParamInterface<OpCase> {};

TEST_P(OperationFaults, FailsCleanlyAtEveryTransfer) {
  const OpCase &c = GetParam();

  // The device that never sees a fault: the operation, init, the operation.
  ASSERT_NO_FATAL_FAILURE(Programmed(c));
  Forget();
  ASSERT_EQ(c.run(sd), 0);
  const std::vector<model::Event> healthy = Transfers(*sensor);
  const Ops healthy_landed = Landed(*sensor);
  const Lines healthy_log = ktest::driver_log();
  const Segment ref_init = Record(Init);
  const Segment ref_again = Record(c.run);
  const std::vector<std::uint8_t> ref_regs = Registers(*sensor);
  ASSERT_EQ(ref_init.result, 0);
  ASSERT_EQ(ref_again.result, 0);
  const std::size_t live = ktest::live_allocations();
  RecordProperty("sweep_cases", static_cast<int>(healthy.size()));

  for (std::size_t k = 1; k <= healthy.size(); ++k) {
    SCOPED_TRACE("transfer " + std::to_string(k) + " of " +
                 std::to_string(healthy.size()) + " fails");
    const int err = ErrorFor(k);
    ASSERT_NO_FATAL_FAILURE(Programmed(c));
    Forget();
    sensor->fail_transfer(static_cast<int>(k), err);
    EXPECT_EQ(c.run(sd), err);

    // Cut exactly at the failed transfer, the ones before it as healthy.
    const std::vector<model::Event> got = Transfers(*sensor);
    ASSERT_EQ(got.size(), k) << "transfers after the failed one";
    for (std::size_t i = 0; i + 1 < k; ++i) {
      EXPECT_EQ(got[i].to_string(), healthy[i].to_string()) << "transfer " << i + 1;
    }
    ExpectSameMessage(got[k - 1], healthy[k - 1]);
    EXPECT_EQ(got[k - 1].result, err);

    Lines want_log = c.own_lines;
    if (IsAddressPhase(healthy[k - 1]))
      want_log.push_back(address_error_line(err));
    EXPECT_EQ(ktest::driver_log(), want_log);
    EXPECT_EQ(ktest::live_allocations(), live);

    // The bus heals: the operation reaches the registers it meant.
    sensor->heal();
    const Segment again = Record(c.run);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.landed, healthy_landed);
    EXPECT_EQ(again.log, healthy_log);

    // Then init and the operation exactly as on the device without faults.
    const Segment init = Record(Init);
    EXPECT_EQ(init.result, 0);
    EXPECT_EQ(init.events, ref_init.events);
    EXPECT_EQ(init.log, ref_init.log);
    const Segment last = Record(c.run);
    EXPECT_EQ(last.result, 0);
    EXPECT_EQ(last.events, ref_again.events);
    EXPECT_EQ(last.log, ref_again.log);
    EXPECT_EQ(Registers(*sensor), ref_regs);
    EXPECT_EQ(ktest::live_allocations(), live);

    ktest::remove_client(client);
    EXPECT_EQ(ktest::live_allocations(), 0u) << "remove left memory behind";
    if (HasFailure())
      break;  // one broken k tells the story; the rest would repeat it
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OperationFaults, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<OpCase> &info) { return info.param.name; });

// Probe: the page select and the two identification reads, each failing in
// turn. Probe returns the error, logs the address-phase line when that
// failed and its closing line, frees the record, and a later probe of the
// same sensor on a healed bus binds it with exactly the healthy traffic.
TEST_F(FaultSweep, ProbeFailsCleanlyAtEveryTransfer) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  Forget();
  ASSERT_NO_FATAL_FAILURE(Declare());
  ASSERT_TRUE(ktest::bound(client));
  const std::vector<model::Event> healthy = Transfers(*sensor);
  const std::vector<std::string> healthy_events = sensor->event_strings();
  ASSERT_EQ(ktest::driver_log(), Lines{kFoundLine});
  const Segment ref_init = Record(Init);
  const std::vector<std::uint8_t> ref_regs = Registers(*sensor);
  RecordProperty("sweep_cases", static_cast<int>(healthy.size()));

  for (std::size_t k = 1; k <= healthy.size(); ++k) {
    SCOPED_TRACE("transfer " + std::to_string(k) + " of " +
                 std::to_string(healthy.size()) + " fails");
    const int err = ErrorFor(k);
    ASSERT_NO_FATAL_FAILURE(Boot());
    Forget();
    sensor->fail_transfer(static_cast<int>(k), err);
    ASSERT_NO_FATAL_FAILURE(Declare());
    EXPECT_FALSE(ktest::bound(client));
    EXPECT_EQ(ktest::probe_result(client), err);

    const std::vector<model::Event> got = Transfers(*sensor);
    ASSERT_EQ(got.size(), k) << "transfers after the failed one";
    for (std::size_t i = 0; i + 1 < k; ++i) {
      EXPECT_EQ(got[i].to_string(), healthy[i].to_string()) << "transfer " << i + 1;
    }
    ExpectSameMessage(got[k - 1], healthy[k - 1]);

    Lines want_log;
    if (IsAddressPhase(healthy[k - 1]))
      want_log.push_back(address_error_line(err));
    want_log.push_back(kNotFoundLine);
    EXPECT_EQ(ktest::driver_log(), want_log);
    EXPECT_EQ(ktest::live_allocations(), 0u) << "the failed probe leaked";

    // Healed: the same sensor, declared again, binds as if nothing happened.
    sensor->heal();
    ktest::remove_client(client);
    Forget();
    ASSERT_NO_FATAL_FAILURE(Declare());
    ASSERT_TRUE(ktest::bound(client));
    EXPECT_EQ(sensor->event_strings(), healthy_events);
    EXPECT_EQ(ktest::driver_log(), Lines{kFoundLine});
    const Segment init = Record(Init);
    EXPECT_EQ(init.result, 0);
    EXPECT_EQ(init.events, ref_init.events);
    EXPECT_EQ(Registers(*sensor), ref_regs);
    if (HasFailure())
      break;
  }
}

// A probe that cannot get its record fails with -ENOMEM before any
// transfer, logs nothing, and the next probe binds normally.
TEST_F(FaultSweep, ProbeWithoutMemory) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  Forget();
  ktest::fail_allocation(1);
  ASSERT_NO_FATAL_FAILURE(Declare());
  EXPECT_FALSE(ktest::bound(client));
  EXPECT_EQ(ktest::probe_result(client), -ENOMEM);
  EXPECT_EQ(Transfers(*sensor).size(), 0u);
  EXPECT_EQ(ktest::driver_log(), Lines{});
  EXPECT_EQ(ktest::live_allocations(), 0u);
  ktest::remove_client(client);
  ASSERT_NO_FATAL_FAILURE(Declare());
  EXPECT_TRUE(ktest::bound(client));
  EXPECT_EQ(ktest::live_allocations(), 1u);
}

}  // namespace
