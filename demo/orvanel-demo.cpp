// The orvanel driver loaded the way a Linux 3.0 kernel loads it, against
// the model of the sensor on I2C adapter 2: module init, a board's client
// "orvanel" at 0x30 and its probe, then what a camera host does first
// (init, a format, a frame rate, a few controls), remove and module exit.
// Prints each operation with its result and its bus traffic, then the
// kernel log.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <media/orvanel.h>

#include "ktest.h"
#include "sensor_model.h"

namespace {

constexpr int kAdapter = 2;
constexpr unsigned short kAddress = 0x30;

model::SensorModel sensor{kAddress};

// Runs one step, then prints its result and the bus traffic it caused:
// transfers, and the register writes, reads and page selects they made.
void step(const std::string &what, const std::function<int()> &run) {
  sensor.clear_log();
  const int result = run();
  int writes = 0, reads = 0, selects = 0;
  for (const std::string &op : sensor.ops()) {
    switch (op[0]) {
      case 'W': ++writes; break;
      case 'R': ++reads; break;
      case 'P': ++selects; break;
      default: break;
    }
  }
  std::printf("  %-30s %6d %9zu %7d %6d %8d\n", what.c_str(), result,
              sensor.transfer_count(), writes, reads, selects);
}

int s_ctrl(v4l2_subdev *sd, u32 id, s32 value) {
  v4l2_control ctrl{};
  ctrl.id = id;
  ctrl.value = value;
  return sd->ops->core->s_ctrl(sd, &ctrl);
}

}  // namespace

int main() {
  ktest::reset();
  ktest::set_violation_handler([](const std::string &what) {
    std::fprintf(stderr, "kernel: %s\n", what.c_str());
  });

  static orvanel_config config = {0, 0, 24};  // the board's platform data
  ktest::add_adapter(kAdapter, "omap_i2c.2", &sensor);

  const ktest::ModInfo info = ktest::modinfo();
  std::printf("orvanel driver against the sensor model\n");
  std::printf("  module %s: license %s, \"%s\", alias %s\n\n",
              info.name.c_str(), info.license.c_str(),
              info.description.c_str(),
              info.aliases.empty() ? "-" : info.aliases[0].c_str());
  std::printf("  %-30s %6s %9s %7s %6s %8s\n", "operation", "result",
              "transfers", "writes", "reads", "selects");

  i2c_client *client = nullptr;
  v4l2_subdev *sd = nullptr;
  step("module init", [] { return ktest::load_module(); });
  step("probe orvanel 2-0030", [&] {
    client = ktest::new_client(kAdapter, "orvanel", kAddress, &config);
    return client ? ktest::probe_result(client) : -ENODEV;
  });
  sd = client ? ktest::subdev(client) : nullptr;
  if (!sd) {
    std::printf("the sensor was not bound\n");
    return 1;
  }

  step("init", [&] { return sd->ops->core->init(sd, 0); });
  step("s_mbus_fmt RGB565 320x240", [&] {
    v4l2_mbus_framefmt fmt{};
    fmt.code = V4L2_MBUS_FMT_RGB565_2X8_LE;
    fmt.width = 320;
    fmt.height = 240;
    return sd->ops->video->s_mbus_fmt(sd, &fmt);
  });
  step("s_parm 1/15", [&] {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 15};
    return sd->ops->video->s_parm(sd, &parm);
  });
  step("s_ctrl brightness -2",
       [&] { return s_ctrl(sd, V4L2_CID_BRIGHTNESS, -2); });
  step("s_ctrl hue -45", [&] { return s_ctrl(sd, V4L2_CID_HUE, -45); });
  step("s_ctrl hflip 1", [&] { return s_ctrl(sd, V4L2_CID_HFLIP, 1); });
  step("s_ctrl exposure_auto manual",
       [&] { return s_ctrl(sd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL); });
  step("s_ctrl gain 40", [&] { return s_ctrl(sd, V4L2_CID_GAIN, 40); });
  step("s_ctrl exposure 200 (busy)",
       [&] { return s_ctrl(sd, V4L2_CID_EXPOSURE, 200); });
  step("init (replays format, rate)",
       [&] { return sd->ops->core->init(sd, 0); });
  step("reset", [&] { return sd->ops->core->reset(sd, 0); });
  step("remove", [&] {
    ktest::remove_client(client);
    return 0;
  });
  step("module exit", [] { return ktest::unload_module(); });

  std::printf("\n  sensor: 0x0004=0x%02x 0x0312=0x%02x 0x03c2=0x%02x "
              "0x03ab=0x%02x; blocks still allocated: %zu\n",
              sensor.reg(0x0004), sensor.reg(0x0312), sensor.reg(0x03c2),
              sensor.reg(0x03ab), ktest::live_allocations());

  std::printf("\nkernel log:\n");
  for (const std::string &line : ktest::log()) std::printf("  %s", line.c_str());
  return 0;
}
