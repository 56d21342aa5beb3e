// SPDX-License-Identifier: GPL-2.0-only
// The orvanel driver loaded the way a Linux 3.0 kernel loads it, against
// the model of the sensor on I2C adapter 2: module init, a board's client
// "orvanel" at 0x30 and its probe, then what a camera host does (init, a
// format, a frame rate, init again, controls, one refused and one failing
// on the bus), remove and module exit.
//
// Prints each operation with its result and the bus traffic it caused, as
// the sensor model decodes it, then what the sensor's registers hold at
// the end and what they mean, the kernel log, and where the files are;
// where a figure would puzzle (a cached value beside a register that
// differs, a register value shared by two frame rates, the address in the
// log), a note says why.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <media/orvanel.h>

#include "ktest.h"
#include "sensor_model.h"
#include "sensor_tables.h"

namespace {

constexpr int kAdapter = 2;
constexpr unsigned short kAddress = 0x30;

model::SensorModel sensor{kAddress};

// A negative errno by name, as the kernel's headers spell it ("-EBUSY"),
// or by number when it is none the driver or the bus gives.
std::string errno_name(int err) {
  static const std::map<int, const char *> names = {
      {EINVAL, "EINVAL"}, {ERANGE, "ERANGE"},       {EBUSY, "EBUSY"},
      {ENODEV, "ENODEV"}, {ENOMEM, "ENOMEM"},       {EIO, "EIO"},
      {ENXIO, "ENXIO"},   {EREMOTEIO, "EREMOTEIO"}, {ETIMEDOUT, "ETIMEDOUT"},
  };
  const auto name = names.find(-err);
  return name == names.end() ? std::to_string(err) : "-" + std::string(name->second);
}

// An operation's result: 0, or the error by name and number ("-EBUSY
// (-16)").
std::string result_text(int ret) {
  if (ret >= 0) return std::to_string(ret);
  const std::string name = errno_name(ret);
  return name == std::to_string(ret) ? name : name + " (" + std::to_string(ret) + ")";
}

// The traffic since the log was last cleared, as the model decodes it, each
// read that succeeded followed by the value it gave ("R 0x0001 -> 0x12"),
// each failed access by its error's name ("W 0x03aa=0x28 (-EIO)").
std::vector<std::string> traffic() {
  std::vector<int> values;
  for (const model::Event &e : sensor.events())
    for (const model::Message &m : e.msgs)
      if ((m.flags & I2C_M_RD) && m.len == 1 && !m.error) values.push_back(m.bytes.at(0));
  std::vector<std::string> out;
  std::size_t next_value = 0;
  for (std::string op : sensor.ops()) {
    const std::size_t open = op.find(" (-");
    if (open != std::string::npos) {
      op = op.substr(0, open) + " (" + errno_name(std::stoi(op.substr(open + 2))) + ")";
    } else if (op[0] == 'R' && next_value < values.size()) {
      char value[12];
      std::snprintf(value, sizeof value, " -> 0x%02x", values[next_value++]);
      op += value;
    }
    out.push_back(op);
  }
  return out;
}

// Prints operations on indented lines of at most 76 columns.
void print_ops(const std::vector<std::string> &ops, std::size_t from, std::size_t to) {
  std::string line = "      ";
  for (std::size_t i = from; i < to; ++i) {
    if (line.size() > 6 && line.size() + 2 + ops[i].size() > 76) {
      std::printf("%s\n", line.c_str());
      line = "      ";
    }
    line += (line.size() > 6 ? "  " : "") + ops[i];
  }
  if (line.size() > 6) std::printf("%s\n", line.c_str());
}

// Prints text as a note on indented lines of at most 76 columns.
void explain(const std::string &text, const char *indent = "      ") {
  std::string line = indent;
  const std::size_t bare = line.size();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (line.size() > bare && line.size() + 1 + word.size() > 76) {
      std::printf("%s\n", line.c_str());
      line = indent;
    }
    line += (line.size() > bare ? " " : "") + word;
    at = end + 1;
  }
  if (line.size() > bare) std::printf("%s\n", line.c_str());
}

// The traffic of one operation: in full when short; else its first and
// last few operations and, between them, what it did page by page.
void print_traffic(const std::vector<std::string> &ops) {
  constexpr std::size_t kFull = 16, kEnds = 8;
  if (ops.size() <= kFull) {
    print_ops(ops, 0, ops.size());
    return;
  }
  std::printf("      the first %zu of its %zu operations:\n", kEnds, ops.size());
  print_ops(ops, 0, kEnds);
  int selects = 0, reads = 0, writes = 0;
  std::map<int, int> per_page;
  for (const std::string &op : ops) {
    if (op[0] == 'P') ++selects;
    if (op[0] == 'R') ++reads;
    if (op[0] == 'W') {
      ++writes;
      ++per_page[std::stoi(op.substr(4, 2), nullptr, 16)];
    }
  }
  std::printf(
      "      in all: %d page selects, %d read%s, %d writes\n"
      "        (",
      selects, reads, reads == 1 ? "" : "s", writes);
  const char *sep = "";
  for (const auto &[page, n] : per_page) {
    std::printf("%spage %d: %d", sep, page, n);
    sep = ", ";
  }
  std::printf(")\n      the last %zu:\n", kEnds);
  print_ops(ops, ops.size() - kEnds, ops.size());
}

// Runs one operation from a clean bus log, then prints its result and its
// traffic. run returns the operation's result and may add a note (the
// value a get reported).
void step(const std::string &what, const std::function<int(std::string *note)> &run) {
  sensor.clear_log();
  std::string note;
  const int result = run(&note);
  std::string shown = result_text(result);
  if (!note.empty()) shown += ", " + note;
  std::printf("  %-38s %-22s %9zu\n", what.c_str(), shown.c_str(), sensor.transfer_count());
  print_traffic(traffic());
}

int s_ctrl(v4l2_subdev *sd, u32 id, s32 value) {
  v4l2_control ctrl{};
  ctrl.id = id;
  ctrl.value = value;
  return sd->ops->core->s_ctrl(sd, &ctrl);
}

int g_ctrl(v4l2_subdev *sd, u32 id, std::string *note) {
  v4l2_control ctrl{};
  ctrl.id = id;
  const int ret = sd->ops->core->g_ctrl(sd, &ctrl);
  if (!ret) *note = "value " + std::to_string(ctrl.value);
  return ret;
}

// A sign-magnitude byte (bit 7 the sign) as a number.
int sign_magnitude(int byte) {
  return byte & 0x80 ? -(byte & 0x7f) : byte;
}

std::string hex(int byte) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", byte);
  return b;
}

// The registers the operations above reach, what each holds at the end and
// what that means.
void print_registers() {
  auto r = [](u16 reg) { return static_cast<int>(sensor.reg(reg)); };
  auto line = [](const char *regs, const char *meaning, const std::string &value) {
    std::printf("  %-15s %-22s %s\n", regs, meaning, value.c_str());
  };
  const int misc = r(0x0004);
  const int width = (r(0x03c0) >> 4) << 8 | r(0x03c2);
  const int height = (r(0x03c0) >> 2 & 3) << 8 | r(0x03c4);
  line("0x0001 0x0002", "chip identification",
       hex(r(0x0001)) + " " + hex(r(0x0002)) + " (an orvanel sensor)");
  line("0x0003", "written last by init", hex(r(0x0003)));
  line("0x0004", "divider (3:2), flips",
       hex(misc) + " (divider " + std::to_string(misc >> 2 & 3) + ", hflip " +
           (misc & 1 ? "on" : "off") + ", vflip " + (misc & 2 ? "on" : "off") + ")");
  line("0x0005", "window scaler",
       hex(r(0x0005)) + " (" +
           (r(0x0005) == 2   ? "640x480"
            : r(0x0005) == 1 ? "320x240"
                             : "160x120") +
           ")");
  line("0x0021 0x0023", "blanking h, v (7:0)", hex(r(0x0021)) + " " + hex(r(0x0023)));
  line("0x0020", "blanking v, h (11:8)", hex(r(0x0020)));
  line("0x0110", "auto exposure (bit 7)",
       hex(r(0x0110)) + " (" + (r(0x0110) & 0x80 ? "on" : "off: manual") + ")");
  line("0x0112..0x0114", "exposure",
       hex(r(0x0112)) + " " + hex(r(0x0113)) + " " + hex(r(0x0114)) + " (" +
           std::to_string(r(0x0112)) + ")");
  line("0x0132", "gain", hex(r(0x0132)) + " (" + std::to_string(r(0x0132)) + ")");
  // The frame rate is the clock divider (above the board's base, 0 at 24
  // MHz), the vertical blanking and 0x0134 together.
  const unsigned divider = misc >> 2 & 3;
  const unsigned vblank = (r(0x0020) & 0x0f) << 8 | r(0x0023);
  std::string rates_of_0134, rate = "none of the sensor's";
  for (const auto &f : orvanel_test::sensor::kFrameRates) {
    if (f.reg134 == r(0x0134))
      rates_of_0134 += (rates_of_0134.empty() ? "" : " and ") + std::to_string(f.fps);
    if (f.reg134 == r(0x0134) && f.clkdiv == divider && f.vblank == vblank)
      rate = std::to_string(f.fps) + " per second";
  }
  line("0x0134", "frame-rate value",
       hex(r(0x0134)) + " (" + std::to_string(r(0x0134)) + ": that of " + rates_of_0134 +
           " per second)");
  line("", "frame rate",
       rate + " (divider " + std::to_string(divider) + ", v blanking " + std::to_string(vblank) +
           ")");
  line("0x0312", "output format",
       hex(r(0x0312)) + " (" + (r(0x0312) == 0xcb ? "RGB565" : "YUYV") + ")");
  line("0x03a9 0x03aa", "saturation",
       hex(r(0x03a9)) + " " + hex(r(0x03aa)) + " (" + std::to_string(r(0x03a9)) + ", " +
           std::to_string(r(0x03aa)) + ")");
  line("0x03ab", "brightness",
       hex(r(0x03ab)) + " (" + std::to_string(sign_magnitude(r(0x03ab))) + ")");
  line("0x03ac", "contrast (5:0)", hex(r(0x03ac)) + " (" + std::to_string(r(0x03ac) & 0x3f) + ")");
  line("0x03ae 0x03af", "hue: 64 cos, 64 sin",
       hex(r(0x03ae)) + " " + hex(r(0x03af)) + " (" + std::to_string(sign_magnitude(r(0x03ae))) +
           ", " + std::to_string(sign_magnitude(r(0x03af))) + ")");
  line("0x03c0..0x03c4", "window size",
       hex(r(0x03c0)) + " " + hex(r(0x03c1)) + " " + hex(r(0x03c2)) + " " + hex(r(0x03c3)) + " " +
           hex(r(0x03c4)) + " (" + std::to_string(width) + "x" + std::to_string(height) + ")");
}

}  // namespace

int main() {
  ktest::reset();
  ktest::set_violation_handler(
      [](const std::string &what) { std::fprintf(stderr, "kernel: %s\n", what.c_str()); });

  static orvanel_config config = {0, 0, 24};  // the board's platform data
  ktest::add_adapter(kAdapter, "omap_i2c.2", &sensor);

  const ktest::ModInfo info = ktest::modinfo();
  std::printf(
      "orvanel demo: the driver run as a Linux 3.0 kernel runs it, "
      "on the sensor model\n");
  std::printf("  module %s: \"%s\"\n    licence %s, alias %s\n", info.name.c_str(),
              info.description.c_str(), info.license.c_str(),
              info.aliases.empty() ? "-" : info.aliases[0].c_str());
  std::printf(
      "  the sensor: I2C adapter 2 (\"omap_i2c.2\"), address 0x30; "
      "the board says 24 MHz\n\n");
  std::printf(
      "  operation   the call, as the kernel or the camera host "
      "makes it\n");
  std::printf(
      "  result      what it returned: 0, or an error by name and "
      "number; a get's value\n");
  std::printf(
      "  transfers   the I2C transfers it made (a register read "
      "takes two)\n");
  std::printf(
      "  below each  its bus traffic as the sensor took it: P 3 "
      "selects page 3,\n");
  std::printf(
      "              W 0x0312=0x3d writes 0x3d to register 0x12 of "
      "page 3,\n");
  std::printf(
      "              R 0x0001 -> 0x12 reads register 0x01 of page 0, "
      "which holds 0x12;\n");
  std::printf(
      "              (-EIO) after one: the bus failed it with that "
      "error\n\n");
  std::printf("  %-38s %-22s %9s\n", "operation", "result", "transfers");

  i2c_client *client = nullptr;
  v4l2_subdev *sd = nullptr;
  step("module init", [](std::string *) { return ktest::load_module(); });
  step("probe orvanel 2-0030", [&](std::string *) {
    client = ktest::new_client(kAdapter, "orvanel", kAddress, &config);
    return client ? ktest::probe_result(client) : -ENODEV;
  });
  sd = client ? ktest::subdev(client) : nullptr;
  if (!sd) {
    std::printf("the sensor was not bound\n");
    return 1;
  }

  step("init", [&](std::string *) { return sd->ops->core->init(sd, 0); });
  step("s_mbus_fmt RGB565 320x240", [&](std::string *) {
    v4l2_mbus_framefmt fmt{};
    fmt.code = V4L2_MBUS_FMT_RGB565_2X8_LE;
    fmt.width = 320;
    fmt.height = 240;
    return sd->ops->video->s_mbus_fmt(sd, &fmt);
  });
  step("s_parm 1/15 s", [&](std::string *) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 15};
    return sd->ops->video->s_parm(sd, &parm);
  });
  step("g_parm", [&](std::string *note) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int ret = sd->ops->video->g_parm(sd, &parm);
    *note = std::to_string(parm.parm.capture.timeperframe.numerator) + "/" +
            std::to_string(parm.parm.capture.timeperframe.denominator) + " s";
    return ret;
  });
  step("init (replays format, window, rate)",
       [&](std::string *) { return sd->ops->core->init(sd, 0); });
  step("s_ctrl brightness -2", [&](std::string *) { return s_ctrl(sd, V4L2_CID_BRIGHTNESS, -2); });
  step("g_ctrl brightness",
       [&](std::string *note) { return g_ctrl(sd, V4L2_CID_BRIGHTNESS, note); });
  step("s_ctrl hue -45", [&](std::string *) { return s_ctrl(sd, V4L2_CID_HUE, -45); });
  step("s_ctrl hflip 1", [&](std::string *) { return s_ctrl(sd, V4L2_CID_HFLIP, 1); });
  step("s_ctrl exposure_auto manual",
       [&](std::string *) { return s_ctrl(sd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL); });
  step("s_ctrl gain 40", [&](std::string *) { return s_ctrl(sd, V4L2_CID_GAIN, 40); });
  step("s_ctrl exposure 200 (manual now)",
       [&](std::string *) { return s_ctrl(sd, V4L2_CID_EXPOSURE, 200); });
  step("s_ctrl saturation 40, 0x03aa failing", [&](std::string *) {
    sensor.fail_writes_to(0x03aa, -EIO);
    const int ret = s_ctrl(sd, V4L2_CID_SATURATION, 40);
    sensor.heal();
    return ret;
  });
  step("g_ctrl saturation (cached)",
       [&](std::string *note) { return g_ctrl(sd, V4L2_CID_SATURATION, note); });
  explain(
      "(the 3.0 binding records a control's value before writing it, "
      "and g_ctrl answers from that record without reaching the "
      "sensor: 40, although the failed write left 0x03aa at " +
      std::to_string(sensor.reg(0x03aa)) +
      ", below; the -EIO told the caller that the sensor may not hold "
      "it)");
  step("reset", [&](std::string *) { return sd->ops->core->reset(sd, 0); });
  step("remove", [&](std::string *) {
    ktest::remove_client(client);
    return 0;
  });
  step("module exit", [](std::string *) { return ktest::unload_module(); });
  std::printf("  kernel blocks still allocated: %zu\n", ktest::live_allocations());

  std::printf("\nThe sensor's registers at the end:\n");
  print_registers();

  explain(
      "The frame rate is the clock divider, the vertical blanking and "
      "0x0134 together: 0x0134 holds 125 for 30, 25 and 20 per second, "
      "62 for 15 and 10, 31 for 5, and the blanking (1, 126 or 251) "
      "tells the rates of one value apart.",
      "  ");

  std::printf("\nThe kernel log:\n");
  for (const std::string &line : ktest::log()) std::printf("  %s", line.c_str());
  explain(
      "\"chip found @ 0x60\" names the sensor's address in its 8-bit "
      "form, the 7-bit address 0x30 shifted left past the read/write "
      "bit, as the driver logs it; the client's name "
      "2-0030 and the board file use the 7-bit form.",
      "  ");

  std::printf("\nFiles:\n");
  const std::string src = DEMO_SOURCE_DIR;
  const std::pair<const char *, std::string> files[] = {
      {"this demo", src + "/demo/orvanel-demo.cpp"},
      {"its program", std::string(DEMO_BINARY_DIR) + "/orvanel-demo"},
      {"the sensor core", src + "/drivers/orvanel/orvanel_core.c"},
      {"the Linux 3.0 binding", src + "/drivers/orvanel/orvanel_linux30.c"},
      {"the sensor model", src + "/tests/model/sensor_model.h"},
      {"the kernel stand-in", src + "/tests/kernel/ktest.h"},
  };
  for (const auto &[what, path] : files) std::printf("  %-22s %s\n", what, path.c_str());
  return 0;
}
