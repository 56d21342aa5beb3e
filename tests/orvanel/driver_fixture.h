// SPDX-License-Identifier: GPL-2.0-only
// Shared set-up for the orvanel driver tests: a sensor model at 0x30 on
// I2C adapter 2, the module loaded as the kernel loads it, and a client
// "orvanel" probed on that bus. Everything is reached the way the kernel
// and a camera host reach it: module init, the I2C core's probe and
// remove, and the sub-device's operation tables.
#ifndef ORVANEL_DRIVER_FIXTURE_H
#define ORVANEL_DRIVER_FIXTURE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <media/orvanel.h>

#include "ktest_gtest.h"
#include "orvanel_shim.h"
#include "sensor_model.h"

namespace orvanel_test {

// An operation on a bound device, for tables of operations.
using SubdevFn = std::function<int(struct v4l2_subdev *)>;

// The core operation s_ctrl with one control id and value.
inline SubdevFn SetCtrl(u32 id, s32 value) {
  return [=](struct v4l2_subdev *sd) {
    struct v4l2_control c = {id, value};
    return sd->ops->core->s_ctrl(sd, &c);
  };
}

constexpr int kAdapter = 2;
constexpr unsigned short kAddress = 0x30;
constexpr const char *kAdapterName = "omap_i2c.2";
constexpr const char *kPrefix = "orvanel 2-0030: ";

// The log line of a failed address phase, for error err.
inline std::string address_error_line(int err) {
  return "<3>orvanel 2-0030: Error " + std::to_string(err) +
         " on register write\n";
}

// The probe's closing lines.
inline const std::string kFoundLine =
    "<6>orvanel 2-0030: chip found @ 0x60 (omap_i2c.2)\n";
inline const std::string kNotFoundLine =
    "<7>orvanel 2-0030: chip found @ 0x60 (omap_i2c.2) is not an orvanel "
    "chip.\n";

using Ops = std::vector<std::string>;
using Lines = std::vector<std::string>;

// The module loaded, the bus up; probe() binds a sensor.
class DriverTest : public ktest::Test {
 protected:
  void SetUp() override {
    ktest::Test::SetUp();
    ASSERT_NE(ktest::add_adapter(kAdapter, kAdapterName, &sensor), nullptr);
    ASSERT_EQ(ktest::load_module(), 0);
  }

  // Declares the client and lets the I2C core probe it; returns the
  // client (null when the stand-in refused it).
  struct i2c_client *declare(struct orvanel_config *config = nullptr,
                             unsigned short addr = kAddress) {
    client = ktest::new_client(kAdapter, "orvanel", addr, config);
    return client;
  }

  // Declares and probes a client that must bind, then forgets the probe's
  // traffic and log lines.
  void probe(struct orvanel_config *config = nullptr) {
    ASSERT_NE(declare(config), nullptr);
    ASSERT_TRUE(ktest::bound(client)) << ktest::probe_result(client);
    sd = ktest::subdev(client);
    ASSERT_NE(sd, nullptr);
    info = orvanel_shim_info(sd);
    forget();
  }

  // Clears the bus log and the kernel log.
  void forget() {
    sensor.clear_log();
    ktest::clear_log();
  }

  // Makes the driver's page cache hold page (0xff: no page known) and,
  // for a real page, has the sensor on that page too, as after an access.
  void assume_page(u8 page) {
    orvanel_shim_set_page(info, page);
    if (page != 0xff) sensor.set_page(page);
  }

  // The logged transfers alone ("T 0x30 W 00 03 -> 1"), without the lock
  // events.
  Lines transfers() const {
    Lines out;
    for (const std::string &e : sensor.event_strings())
      if (e[0] == 'T') out.push_back(e);
    return out;
  }

  orvanel_shim_state state() const {
    orvanel_shim_state st{};
    orvanel_shim_get_state(info, &st);
    return st;
  }

  // The operation tables, as a camera host calls them.
  const v4l2_subdev_core_ops *core() const { return sd->ops->core; }
  const v4l2_subdev_video_ops *video() const { return sd->ops->video; }

  model::SensorModel sensor{kAddress};
  struct i2c_client *client = nullptr;
  struct v4l2_subdev *sd = nullptr;
  struct orvanel_info *info = nullptr;
};

// Table cases print as their names in test failures.
#define ORVANEL_PRINTS_AS_NAME(Case)                                  \
  inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

}  // namespace orvanel_test

#endif  // ORVANEL_DRIVER_FIXTURE_H
