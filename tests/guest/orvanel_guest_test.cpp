// SPDX-License-Identifier: GPL-2.0-only
// The orvanel driver's Linux 6.1 or 6.12 binding (the same tests on each)
// in a booted ARMv7 guest, through
// its sub-device node (/dev/v4l-subdev*), against the sensor model of the
// test module orvanel_guest.ko (module/orvanel_guest.c), which user space
// reaches in debugfs. The sensor is a node of the guest's device tree
// (board.dtso) with its clock, supplies and lines. Every test compares the
// exact bus traffic and power line changes the model logged, the register
// file it holds and the kernel log lines of the driver.
//
// The expected traffic comes from a simulated sensor (Expect) that the
// documented sequences are applied to: the default register list, the
// frame-rate, format and window registers (the host tests' documented
// tables, tests/orvanel/sensor_tables.h), and the control encodings
// written out below.
#include <fcntl.h>
#include <glob.h>
#include <time.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensor_tables.h"

namespace {

const std::string kDebugfs = "/sys/kernel/debug/orvanel-guest/";
constexpr std::uint32_t kYuyv = 0x2008;    // MEDIA_BUS_FMT_YUYV8_2X8
constexpr std::uint32_t kRgb565 = 0x1008;  // MEDIA_BUS_FMT_RGB565_2X8_LE
constexpr int kEio = -5;

// ---- the test module's debugfs files ----

std::string ReadFile(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  close(fd);
  return text;
}

// Writes text in one write(); 0 or the errno it failed with.
int WriteFile(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  ssize_t n = write(fd, text.data(), text.size());
  int err = n < 0 ? errno : 0;
  close(fd);
  return err;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

using Regs = std::array<std::uint8_t, 4 * 256>;

struct Model {
  static std::vector<std::string> Log() { return Lines(ReadFile(kDebugfs + "log")); }
  static void ClearLog() { ASSERT_EQ(WriteFile(kDebugfs + "log", "clear"), 0); }
  static int Fault(const std::string &cmd) { return WriteFile(kDebugfs + "fault", cmd); }
  static int Device(const std::string &cmd) { return WriteFile(kDebugfs + "device", cmd); }
  static int Stream(bool on) { return WriteFile(kDebugfs + "stream", on ? "1" : "0"); }
  static int Adapter() { return std::stoi(ReadFile(kDebugfs + "adapter")); }
  // The sensor's client in sysfs.
  static std::string Client() {
    return "/sys/bus/i2c/devices/" + std::to_string(Adapter()) + "-0030/";
  }
  // The client's runtime PM status: "active", "suspended", ...
  static std::string RuntimeStatus() {
    std::string s = ReadFile(Client() + "power/runtime_status");
    return s.substr(0, s.find('\n'));
  }
  // Sets the client's autosuspend delay. A test that looks at the sensor
  // between a stop and its suspend lengthens it first, so that a host that
  // holds the emulated guest back for a second cannot make the suspend
  // come early; setting the driver's 1 s again lets it suspend as usual.
  static void AutosuspendDelay(int ms) {
    ASSERT_EQ(WriteFile(Client() + "power/autosuspend_delay_ms", std::to_string(ms)), 0);
  }
  // Waits for the sensor to suspend (the driver's delay is 1 s). Up to
  // 60 s: only a sensor that never suspends takes that long, while a busy
  // host may hold the emulated guest back for seconds.
  static bool WaitSuspended() {
    for (int i = 0; i < 6000; i++) {
      if (RuntimeStatus() == "suspended") return true;
      timespec ts{0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    return false;
  }

  // Suspends the whole guest to idle (s2idle) until the virt machine's
  // PL031 RTC wakes it 2 s later; 0 or the errno of the write that
  // failed. The write to /sys/power/state returns after resume.
  static int SleepAndWake() {
    const std::string alarm = "/sys/class/rtc/rtc0/wakealarm";
    int err = WriteFile(alarm, "0");
    if (!err) err = WriteFile(alarm, "+2");
    if (!err) err = WriteFile("/sys/power/state", "freeze");
    WriteFile(alarm, "0");
    return err;
  }

  static Regs Registers() {
    Regs regs{};
    int fd = open((kDebugfs + "regs").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, regs.data(), regs.size(), 0), (ssize_t)regs.size());
    close(fd);
    return regs;
  }
  static void SetRegisters(const Regs &regs) {
    int fd = open((kDebugfs + "regs").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, regs.data(), regs.size(), 0), (ssize_t)regs.size());
    close(fd);
  }
  // A sensor as it comes out of reset: zeros and the identification.
  static Regs PowerOnRegisters() {
    Regs regs{};
    regs[0x0001] = 0x12;
    regs[0x0002] = 0x13;
    return regs;
  }
};

// The driver's kernel log lines since construction, as "<level>text".
class Kmsg {
 public:
  Kmsg() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK)) {
    if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
  }
  ~Kmsg() {
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::string> Driver() {
    std::vector<std::string> lines;
    char rec[2048];
    ssize_t n;
    while ((n = read(fd_, rec, sizeof rec - 1)) > 0 || (n < 0 && errno == EPIPE)) {
      if (n <= 0) continue;
      rec[n] = '\0';
      // "prefix,seq,usec,flags;text\n" with prefix = facility * 8 + level
      const char *text = std::strchr(rec, ';');
      if (!text) continue;
      std::string line(text + 1, std::strcspn(text + 1, "\n"));
      if (line.rfind("orvanel ", 0) == 0)
        lines.push_back("<" + std::to_string(std::atoi(rec) & 7) + ">" + line);
    }
    return lines;
  }

 private:
  int fd_;
};

std::string Prefix() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "orvanel %d-0030: ", Model::Adapter());
  return buf;
}

// Whether the guest runs a kernel of the 6.1 series.
bool Linux61() {
  utsname u{};
  uname(&u);
  return std::strncmp(u.release, "6.1.", 4) == 0;
}

// The lines the kernel itself adds under the sensor's prefix.
//
// Binding: 6.1's async framework notes a match of the sensor's device
// node with the bridge's endpoint (6.12 takes either without a word).
std::vector<std::string> BindNotice() {
  if (!Linux61()) return {};
  return {"<5>" + Prefix() + "Consider updating driver orvanel to match on endpoints"};
}
// A failed probe: 6.12's driver core reports every error but -ENODEV,
// -ENXIO and -EPROBE_DEFER under the device's prefix (6.1 under the
// driver's name, "orvanel: probe of ...", which is no line of the device).
std::vector<std::string> ProbeFailed(int err) {
  if (Linux61() || err == 0 || err == -ENODEV || err == -ENXIO) return {};
  return {"<3>" + Prefix() + "probe with driver orvanel failed with error " + std::to_string(err)};
}

std::vector<std::string> SubdevNodes() {
  std::vector<std::string> nodes;
  glob_t g;
  if (glob("/dev/v4l-subdev*", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; i++) nodes.push_back(g.gl_pathv[i]);
    globfree(&g);
  }
  return nodes;
}

// ---- power ----

// The power line changes of the 24 MHz board, as the model logs them: the
// supplies in order, the clock's gate, powerdown released, reset released;
// and the reverse.
std::vector<std::string> PowerOn(const std::string &clock = "clk24") {
  return {"L avdd=1", "L dovdd=1", "L dvdd=1", "L " + clock + "=1", "L powerdown=0", "L nreset=1"};
}
std::vector<std::string> PowerOff(const std::string &clock = "clk24") {
  return {"L nreset=0", "L powerdown=1", "L " + clock + "=0", "L dvdd=0", "L dovdd=0", "L avdd=0"};
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kProbeReads = {"P 0", "R 0x0001", "R 0x0002"};

// ---- the documented register sequences ----

namespace sensor = orvanel_test::sensor;
using sensor::kDefaultRegs;
using sensor::kQqvgaRegs;
using sensor::kQvgaRegs;
using sensor::kRgb565Regs;
using sensor::kVgaRegs;
using sensor::kYuv422Regs;
using sensor::RegList;

// The documented frame-rate entry of fps.
const sensor::FrameRate &FrameRateOf(int fps) {
  for (const sensor::FrameRate &r : sensor::kFrameRates)
    if (r.fps == fps) return r;
  ADD_FAILURE() << "no frame rate " << fps;
  return sensor::kFrameRates[0];
}

// Hue angle -> the cosine and sine terms (0x03ae, 0x03af).
const std::map<int, std::pair<std::uint8_t, std::uint8_t>> kHueTerms = {
    {0, {0x40, 0x00}},    {180, {0xc0, 0x00}}, {-180, {0xc0, 0x80}}, {-45, {0x2d, 0xad}},
    {95, {0x86, 0x40}},   {135, {0xad, 0x2d}}, {90, {0x00, 0x40}},   {-90, {0x00, 0xc0}},
};

std::uint8_t SignMagnitude(int v) { return v < 0 ? 0x80 | -v : v; }

// The automatic exposure's bias menu (thousandths of an EV) and the
// target level each entry writes to 0x0112..0x0114: 128 at 0 EV, doubled
// by each EV.
constexpr std::int64_t kBiasMenu[] = {-4000, -3500, -3000, -2500, -2000, -1500,
                                      -1000, -500,  0,     500,   1000};
constexpr std::uint8_t kBiasTargets[] = {8, 11, 16, 23, 32, 45, 64, 91, 128, 181, 255};

// The control values the sensor is set up with at stream on.
struct Controls {
  int brightness = 0, contrast = 16, saturation = 32, hue = 0, gain = 8;
  int hflip = 0, vflip = 0, exposure_auto = V4L2_EXPOSURE_MANUAL, bias = 8;
};

// A simulated sensor: the operations the driver is expected to make, in
// order, with the register values they leave. The page cache starts
// unknown, as after probe and before every set-up.
class Expect {
 public:
  explicit Expect(const Regs &regs) : regs_(regs) {}

  void Write(std::uint16_t reg, std::uint8_t value) {
    Select(reg);
    char buf[32];
    std::snprintf(buf, sizeof buf, "W 0x%04x=0x%02x", reg, value);
    ops_.push_back(buf);
    regs_[reg] = value;
  }
  std::uint8_t Read(std::uint16_t reg) {
    Select(reg);
    char buf[16];
    std::snprintf(buf, sizeof buf, "R 0x%04x", reg);
    ops_.push_back(buf);
    return regs_[reg];
  }
  void Update(std::uint16_t reg, std::uint8_t mask, std::uint8_t bits) {
    Write(reg, (Read(reg) & ~mask) | (bits & mask));
  }
  void List(RegList list) {
    for (const sensor::Reg &r : list) Write(r.reg, r.value);
  }
  // A frame rate on a device with clock divider base clkdiv.
  void Rate(int fps, int clkdiv) {
    const sensor::FrameRate &rate = FrameRateOf(fps);
    Update(0x0004, 0x0c, ((rate.clkdiv + clkdiv) & 3) << 2);
    Write(0x0021, rate.hblank & 0xff);
    Write(0x0023, rate.vblank & 0xff);
    Write(0x0020, ((rate.vblank >> 8) & 0x0f) | ((rate.hblank >> 8) & 0x0f) << 4);
    Write(0x0134, rate.reg134);
  }
  // The whole set-up: default list, rate, format, window, start.
  void Setup(RegList format, RegList window, int fps, int clkdiv) {
    page_ = -1;
    List(kDefaultRegs);
    Rate(fps, clkdiv);
    List(format);
    List(window);
    Write(0x0003, 0x05);
  }
  // Automatic exposure on or off, then the manual gain when it is off.
  void ExposureMode(int exposure_auto, int gain) {
    Update(0x0110, 0x80, exposure_auto == V4L2_EXPOSURE_AUTO ? 0x80 : 0);
    if (exposure_auto != V4L2_EXPOSURE_AUTO) Write(0x0132, gain);
  }
  void Bias(int index) {
    for (std::uint16_t reg : {0x0112, 0x0113, 0x0114}) Write(reg, kBiasTargets[index]);
  }
  // Every control, in the order of their ids; the exposure cluster (the
  // mode and the gain it governs) at the gain's place.
  void AllControls(const Controls &c) {
    Write(0x03ab, SignMagnitude(c.brightness));
    Write(0x03ac, 0x80 | c.contrast);
    Write(0x03a9, c.saturation);
    Write(0x03aa, c.saturation);
    Write(0x03ae, kHueTerms.at(c.hue).first);
    Write(0x03af, kHueTerms.at(c.hue).second);
    ExposureMode(c.exposure_auto, c.gain);
    Update(0x0004, 0x01, c.hflip ? 0x01 : 0);
    Update(0x0004, 0x02, c.vflip ? 0x02 : 0);
    Bias(c.bias);
  }
  // Entries that are not register accesses: power line changes.
  void Log(const std::vector<std::string> &entries) {
    ops_.insert(ops_.end(), entries.begin(), entries.end());
  }

  const std::vector<std::string> &ops() const { return ops_; }
  const Regs &regs() const { return regs_; }
  // Expectations made so far are met; the next ones start from here.
  void Done() { ops_.clear(); }

 private:
  void Select(std::uint16_t reg) {
    if ((reg >> 8) != page_) {
      page_ = reg >> 8;
      ops_.push_back("P " + std::to_string(page_));
    }
  }

  Regs regs_;
  std::vector<std::string> ops_;
  int page_ = -1;
};

// ---- the sub-device node ----

class Node {
 public:
  Node() {
    auto nodes = SubdevNodes();
    if (nodes.size() == 1) fd_ = open(nodes[0].c_str(), O_RDWR);
  }
  ~Node() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // ioctl's errno, or 0.
  template <typename T>
  int Ioctl(unsigned long request, T *arg) const {
    return ioctl(fd_, request, arg) < 0 ? errno : 0;
  }

  int SetFormat(std::uint32_t which, std::uint32_t code, std::uint32_t width,
                std::uint32_t height, v4l2_mbus_framefmt *out = nullptr) const {
    v4l2_subdev_format f{};
    f.which = which;
    f.format.code = code;
    f.format.width = width;
    f.format.height = height;
    int err = Ioctl(VIDIOC_SUBDEV_S_FMT, &f);
    if (out) *out = f.format;
    return err;
  }
  v4l2_mbus_framefmt Format(std::uint32_t which) const {
    v4l2_subdev_format f{};
    f.which = which;
    EXPECT_EQ(Ioctl(VIDIOC_SUBDEV_G_FMT, &f), 0);
    return f.format;
  }
  int SetInterval(std::uint32_t num, std::uint32_t den, v4l2_fract *out = nullptr) const {
    v4l2_subdev_frame_interval fi{};
    fi.interval = {num, den};
    int err = Ioctl(VIDIOC_SUBDEV_S_FRAME_INTERVAL, &fi);
    if (out) *out = fi.interval;
    return err;
  }
  v4l2_fract Interval() const {
    v4l2_subdev_frame_interval fi{};
    EXPECT_EQ(Ioctl(VIDIOC_SUBDEV_G_FRAME_INTERVAL, &fi), 0);
    return fi.interval;
  }
  int SetCtrl(std::uint32_t id, int value) const {
    v4l2_control c{id, value};
    return Ioctl(VIDIOC_S_CTRL, &c);
  }
  int Ctrl(std::uint32_t id) const {
    v4l2_control c{id, 0};
    EXPECT_EQ(Ioctl(VIDIOC_G_CTRL, &c), 0);
    return c.value;
  }
  v4l2_queryctrl Query(std::uint32_t id) const {
    v4l2_queryctrl q{};
    q.id = id;
    EXPECT_EQ(Ioctl(VIDIOC_QUERYCTRL, &q), 0);
    return q;
  }

 private:
  int fd_ = -1;
};

// ---- fixtures ----

// A sensor fresh from reset, no faults, an empty log, no device.
// A sensor fresh from reset, no faults, an empty log, no device.
class Guest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Model::Fault("heal"), 0);
    Model::SetRegisters(Model::PowerOnRegisters());
    Model::ClearLog();
    ASSERT_TRUE(SubdevNodes().empty()) << "a device is left from an earlier test";
  }
  void TearDown() override {
    Model::Fault("heal");
    if (added_) {
      EXPECT_EQ(Model::Device("remove"), 0);
    }
  }
  void Add(const std::string &cmd = "add") {
    ASSERT_EQ(Model::Device(cmd), 0);
    added_ = true;
  }
  void Remove() {
    ASSERT_EQ(Model::Device("remove"), 0);
    added_ = false;
  }

  bool added_ = false;
};

// A sensor of the 24 MHz board, bound and suspended, its node open, the
// log cleared.
class Bound : public Guest {
 protected:
  void SetUp() override {
    Guest::SetUp();
    Add();
    node_ = std::make_unique<Node>();
    ASSERT_TRUE(node_->ok());
    ASSERT_TRUE(Model::WaitSuspended());
    Model::ClearLog();
  }
  void TearDown() override {
    Model::Stream(false);
    node_.reset();
    Guest::TearDown();
  }
  // Starts streaming from suspended and returns the simulated sensor
  // after the set-up: powered up, then the set-up and every control.
  Expect Start(RegList format, RegList window, int fps, const Controls &c,
               const std::string &clock = "clk24", int clkdiv = 0) {
    Expect e(Model::PowerOnRegisters());
    e.Log(PowerOn(clock));
    e.Setup(format, window, fps, clkdiv);
    e.AllControls(c);
    EXPECT_EQ(Model::Stream(true), 0);
    EXPECT_EQ(Model::Log(), e.ops());
    EXPECT_EQ(Model::RuntimeStatus(), "active");
    Model::ClearLog();
    e.Done();
    return e;
  }
  // Stops streaming: nothing is written, and the sensor powers down at
  // once.
  void Stop(const std::string &clock = "clk24") {
    ASSERT_EQ(Model::Stream(false), 0);
    EXPECT_EQ(Model::RuntimeStatus(), "suspended");
    EXPECT_EQ(Model::Log(), PowerOff(clock));
    Model::ClearLog();
  }

  std::unique_ptr<Node> node_;
};

// ---- probe and remove ----

TEST_F(Guest, ProbePowersUpIdentifiesAndSuspends) {
  Kmsg kmsg;
  Add();
  // Probe powers up before the first bus access and holds the sensor
  // until it has been offered to the bridge.
  std::vector<std::string> probe = Cat(PowerOn(), kProbeReads);
  std::vector<std::string> log = Model::Log();
  ASSERT_GE(log.size(), probe.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + probe.size()), probe);
  EXPECT_EQ(kmsg.Driver(),
            Cat(BindNotice(), {"<6>" + Prefix() + "chip found @ 0x60 (orvanel-model)"}));
  EXPECT_EQ(SubdevNodes().size(), 1u);

  // Then it suspends, after the autosuspend delay, which powers it down.
  ASSERT_TRUE(Model::WaitSuspended());
  EXPECT_EQ(Model::Log(), Cat(probe, PowerOff()));
  EXPECT_EQ(Model::Registers(), Model::PowerOnRegisters());

  // Remove sends nothing on the bus; the driver core resumes the device
  // for it, and remove powers the sensor down again.
  Model::ClearLog();
  Remove();
  EXPECT_EQ(Model::Log(), Cat(PowerOn(), PowerOff()));
  EXPECT_TRUE(SubdevNodes().empty());
}

struct RejectCase {
  const char *name;
  std::uint8_t id1, id2;
  const char *fault;  // for the test module, or ""
  std::vector<std::string> ops;
  std::vector<std::string> lines;  // of the driver, after the prefix
  int err;                         // probe's
};

void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

class ProbeRejects : public Guest, public ::testing::WithParamInterface<RejectCase> {};

// Identification registers 0x0001 = 0x12 and 0x0002 = 0x13; the second is
// not read when the first is wrong. Probe fails, powers the sensor down at
// once, logs the error line and leaves no device node.
const RejectCase kRejectCases[] = {
    {"WrongFirstId", 0x11, 0x13, "", {"P 0", "R 0x0001"},
     {"error -ENODEV: chip found @ 0x60 (orvanel-model) is not an orvanel chip."}, -ENODEV},
    {"WrongSecondId", 0x12, 0x12, "", {"P 0", "R 0x0001", "R 0x0002"},
     {"error -ENODEV: chip found @ 0x60 (orvanel-model) is not an orvanel chip."}, -ENODEV},
    // A bus error is not taken for another chip.
    {"BusFailsEveryTransfer", 0x12, 0x13, "all -5", {"P 0 (-5)"},
     {"error -EIO: cannot read the identification of the chip @ 0x60 (orvanel-model)"}, -EIO},
    {"SecondReadFails", 0x12, 0x13, "transfer 4 -5", {"P 0", "R 0x0001", "A 0x0002 (-5)"},
     {"Error -5 on register write",
      "error -EIO: cannot read the identification of the chip @ 0x60 (orvanel-model)"},
     -EIO},
};

TEST_P(ProbeRejects, WithTheErrorLineAndNoNode) {
  const RejectCase &c = GetParam();
  Regs regs = Model::PowerOnRegisters();
  regs[0x0001] = c.id1;
  regs[0x0002] = c.id2;
  Model::SetRegisters(regs);
  if (*c.fault) {
    ASSERT_EQ(Model::Fault(c.fault), 0);
  }
  Kmsg kmsg;
  Add();
  EXPECT_EQ(Model::Log(), Cat(Cat(PowerOn(), c.ops), PowerOff()));
  std::vector<std::string> lines;
  for (const std::string &line : c.lines) lines.push_back("<3>" + Prefix() + line);
  EXPECT_EQ(kmsg.Driver(), Cat(lines, ProbeFailed(c.err)));
  EXPECT_TRUE(SubdevNodes().empty());
}

INSTANTIATE_TEST_SUITE_P(Guest, ProbeRejects, ::testing::ValuesIn(kRejectCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct BoardCase {
  const char *name;
  const char *board;  // node of the device tree
  const char *line;   // the driver's error line, after the prefix, or ""
  const char *deferred;  // the reason probe waits for, or ""
  int err;               // probe's
};

void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class BoardRejects : public Guest, public ::testing::WithParamInterface<BoardCase> {};

// Boards the sensor cannot work on: probe fails before powering anything,
// with its message, and leaves no node. A supply whose regulator is not
// there makes probe wait for it, with its reason recorded. The sensor has
// fixed polarities (hsync and vsync active high, pclk sampled rising), an
// input clock it cannot run without, and no window above 640x480.
const BoardCase kBoardCases[] = {
    {"UnsupportedClockRate", "orvanel-i2c-27",
     "error -EINVAL: input clock of 27000000 Hz: the sensor takes 24 or 48 MHz", "",
     -EINVAL},
    {"MissingSupply", "orvanel-i2c-nosupply", "", "orvanel: cannot get the supplies",
     0},
    {"CsiEndpoint", "orvanel-i2c-csi2",
     "error -ENXIO: the endpoint is not a parallel bus, the only one the sensor drives", "",
     -ENXIO},
    {"NoClock", "orvanel-i2c-noclock", "error -ENOENT: cannot get the input clock", "",
     -ENOENT},
    {"MinWidthAboveLargest", "orvanel-i2c-wide",
     "error -EINVAL: devkit,min-width = <800>: the largest width is 640", "", -EINVAL},
    {"MinHeightAboveLargest", "orvanel-i2c-tall",
     "error -EINVAL: devkit,min-height = <600>: the largest height is 480", "", -EINVAL},
    {"HsyncActiveLow", "orvanel-i2c-hsync",
     "error -EINVAL: hsync-active = <0>: the sensor drives only hsync-active = <1>", "",
     -EINVAL},
    {"VsyncActiveLow", "orvanel-i2c-vsync",
     "error -EINVAL: vsync-active = <0>: the sensor drives only vsync-active = <1>", "",
     -EINVAL},
    {"PclkSampleFalling", "orvanel-i2c-pclk",
     "error -EINVAL: pclk-sample = <0>: the sensor drives only pclk-sample = <1>", "",
     -EINVAL},
};

TEST_P(BoardRejects, BeforePoweringAnything) {
  const BoardCase &c = GetParam();
  Kmsg kmsg;
  Add(std::string("add ") + c.board);
  EXPECT_TRUE(Model::Log().empty());
  std::vector<std::string> lines;
  if (*c.line) lines.push_back("<3>" + Prefix() + c.line);
  EXPECT_EQ(kmsg.Driver(), Cat(lines, ProbeFailed(c.err)));
  EXPECT_TRUE(SubdevNodes().empty());
  EXPECT_FALSE(access((Model::Client() + "driver").c_str(), F_OK) == 0);
  std::string deferred;
  for (const std::string &line : Lines(ReadFile("/sys/kernel/debug/devices_deferred")))
    if (line.rfind(std::to_string(Model::Adapter()) + "-0030\t", 0) == 0)
      deferred = line.substr(line.find('\t') + 1);
  EXPECT_EQ(deferred, c.deferred);
}

INSTANTIATE_TEST_SUITE_P(Guest, BoardRejects, ::testing::ValuesIn(kBoardCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- formats, sizes, intervals ----

// Codes, sizes and intervals, TRY and ACTIVE alike (v4l2-compliance 1.22.1
// stops its own TRY frame-interval test at its second enumeration, see
// tests/guest/init).
TEST_F(Bound, EnumeratesTwoCodesThreeSizesAndSixIntervals) {
  for (std::uint32_t which : {V4L2_SUBDEV_FORMAT_TRY, V4L2_SUBDEV_FORMAT_ACTIVE}) {
    SCOPED_TRACE(which == V4L2_SUBDEV_FORMAT_TRY ? "TRY" : "ACTIVE");
    for (std::uint32_t i = 0; i < 3; i++) {
      v4l2_subdev_mbus_code_enum ce{};
      ce.index = i;
      ce.which = which;
      int err = node_->Ioctl(VIDIOC_SUBDEV_ENUM_MBUS_CODE, &ce);
      if (i < 2) {
        EXPECT_EQ(err, 0);
        EXPECT_EQ(ce.code, i == 0 ? kYuyv : kRgb565);
      } else {
        EXPECT_EQ(err, EINVAL);
      }
    }
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{640, 480}, {320, 240}, {160, 120}};
    for (std::uint32_t code : {kYuyv, kRgb565, 0x1234u}) {
      for (std::uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE("code " + std::to_string(code) + " index " + std::to_string(i));
        v4l2_subdev_frame_size_enum fse{};
        fse.index = i;
        fse.code = code;
        fse.which = which;
        int err = node_->Ioctl(VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &fse);
        if (i < 3 && code != 0x1234u) {
          ASSERT_EQ(err, 0);
          EXPECT_EQ(fse.min_width, sizes[i].first);
          EXPECT_EQ(fse.max_width, sizes[i].first);
          EXPECT_EQ(fse.min_height, sizes[i].second);
          EXPECT_EQ(fse.max_height, sizes[i].second);
        } else {
          EXPECT_EQ(err, EINVAL);
        }
      }
    }
    const std::uint32_t fps[] = {30, 25, 20, 15, 10, 5};
    for (std::uint32_t code : {kYuyv, kRgb565}) {
      for (auto [w, h] : sizes) {
        for (std::uint32_t i = 0; i < 7; i++) {
          SCOPED_TRACE(std::to_string(code) + " " + std::to_string(w) + "x" + std::to_string(h) +
                       " index " + std::to_string(i));
          v4l2_subdev_frame_interval_enum fie{};
          fie.index = i;
          fie.code = code;
          fie.width = w;
          fie.height = h;
          fie.which = which;
          int err = node_->Ioctl(VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL, &fie);
          if (i < 6) {
            ASSERT_EQ(err, 0);
            EXPECT_EQ(fie.interval.numerator, 1u);
            EXPECT_EQ(fie.interval.denominator, fps[i]);
          } else {
            EXPECT_EQ(err, EINVAL);
          }
        }
      }
    }
    // No intervals for a size or code not offered, nor on a second pad.
    for (auto [code, w, h, pad] : std::vector<std::array<std::uint32_t, 4>>{
             {kYuyv, 100, 100, 0}, {kYuyv, 640, ~0u, 0}, {0x1234, 640, 480, 0}, {kYuyv, 640, 480, 1}}) {
      v4l2_subdev_frame_interval_enum odd{};
      odd.code = code;
      odd.width = w;
      odd.height = h;
      odd.pad = pad;
      odd.which = which;
      EXPECT_EQ(node_->Ioctl(VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL, &odd), EINVAL)
          << code << " " << w << "x" << h << " pad " << pad;
    }
  }
  EXPECT_TRUE(Model::Log().empty());
}

struct FormatCase {
  std::uint32_t code, width, height;
  std::uint32_t want_code, want_width, want_height, want_colorspace;
};

// A code not offered becomes YUYV; the size becomes the nearest offered
// one (the smallest sum of the width's and the height's distances, the
// smaller size on a tie), nothing being larger than 640x480.
const FormatCase kFormatCases[] = {
    {kRgb565, 800, 600, kRgb565, 640, 480, V4L2_COLORSPACE_SRGB},
    {kYuyv, 640, 480, kYuyv, 640, 480, V4L2_COLORSPACE_JPEG},
    {kYuyv, 640, 479, kYuyv, 640, 480, V4L2_COLORSPACE_JPEG},
    {kYuyv, 640, 239, kYuyv, 640, 480, V4L2_COLORSPACE_JPEG},
    {kRgb565, 400, 300, kRgb565, 320, 240, V4L2_COLORSPACE_SRGB},
    {kRgb565, 319, 1000, kRgb565, 320, 240, V4L2_COLORSPACE_SRGB},
    {kYuyv, 240, 180, kYuyv, 160, 120, V4L2_COLORSPACE_JPEG},
    {kYuyv, 200, 150, kYuyv, 160, 120, V4L2_COLORSPACE_JPEG},
    {0x1234, 0, 0, kYuyv, 160, 120, V4L2_COLORSPACE_JPEG},
    {0, 0xffffffff, 0xffffffff, kYuyv, 640, 480, V4L2_COLORSPACE_JPEG},
};

TEST_F(Bound, SetFormatTakesTheNearestSizeAndRecordsWithoutTraffic) {
  v4l2_mbus_framefmt active = node_->Format(V4L2_SUBDEV_FORMAT_ACTIVE);
  EXPECT_EQ(active.code, kYuyv);
  EXPECT_EQ(active.width, 640u);
  EXPECT_EQ(active.height, 480u);
  EXPECT_EQ(active.field, (std::uint32_t)V4L2_FIELD_NONE);
  EXPECT_EQ(active.colorspace, (std::uint32_t)V4L2_COLORSPACE_JPEG);
  for (std::uint32_t which : {V4L2_SUBDEV_FORMAT_TRY, V4L2_SUBDEV_FORMAT_ACTIVE}) {
    for (const FormatCase &c : kFormatCases) {
      SCOPED_TRACE((which == V4L2_SUBDEV_FORMAT_TRY ? "TRY " : "ACTIVE ") +
                   std::to_string(c.code) + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height));
      v4l2_mbus_framefmt got;
      ASSERT_EQ(node_->SetFormat(which, c.code, c.width, c.height, &got), 0);
      EXPECT_EQ(got.code, c.want_code);
      EXPECT_EQ(got.width, c.want_width);
      EXPECT_EQ(got.height, c.want_height);
      EXPECT_EQ(got.colorspace, c.want_colorspace);
      EXPECT_EQ(got.field, (std::uint32_t)V4L2_FIELD_NONE);
      v4l2_mbus_framefmt back = node_->Format(which);
      EXPECT_EQ(back.code, c.want_code);
      EXPECT_EQ(back.width, c.want_width);
      EXPECT_EQ(back.height, c.want_height);
    }
  }
  // TRY formats belong to the file handle.
  ASSERT_EQ(node_->SetFormat(V4L2_SUBDEV_FORMAT_TRY, kRgb565, 320, 240), 0);
  Node other;
  ASSERT_TRUE(other.ok());
  v4l2_mbus_framefmt fresh = other.Format(V4L2_SUBDEV_FORMAT_TRY);
  EXPECT_EQ(fresh.code, kYuyv);
  EXPECT_EQ(fresh.width, 640u);
  EXPECT_EQ(node_->Format(V4L2_SUBDEV_FORMAT_TRY).width, 320u);
  EXPECT_TRUE(Model::Log().empty());
}

// The whole array is read out at every size: the crop is fixed, the
// array itself, and setting it gives it back unchanged.
TEST_F(Bound, SelectionGivesThePixelArray) {
  for (std::uint32_t which : {V4L2_SUBDEV_FORMAT_TRY, V4L2_SUBDEV_FORMAT_ACTIVE}) {
    for (std::uint32_t target : {V4L2_SEL_TGT_CROP, V4L2_SEL_TGT_NATIVE_SIZE,
                                 V4L2_SEL_TGT_CROP_BOUNDS, V4L2_SEL_TGT_CROP_DEFAULT}) {
      SCOPED_TRACE(std::to_string(which) + " target " + std::to_string(target));
      v4l2_subdev_selection sel{};
      sel.which = which;
      sel.target = target;
      ASSERT_EQ(node_->Ioctl(VIDIOC_SUBDEV_G_SELECTION, &sel), 0);
      EXPECT_EQ(sel.r.left, 0);
      EXPECT_EQ(sel.r.top, 0);
      EXPECT_EQ(sel.r.width, 640u);
      EXPECT_EQ(sel.r.height, 480u);
    }
    v4l2_subdev_selection crop{};
    crop.which = which;
    crop.target = V4L2_SEL_TGT_CROP;
    crop.r = {8, 4, 320, 240};
    ASSERT_EQ(node_->Ioctl(VIDIOC_SUBDEV_S_SELECTION, &crop), 0);
    EXPECT_EQ(crop.r.left, 0);
    EXPECT_EQ(crop.r.top, 0);
    EXPECT_EQ(crop.r.width, 640u);
    EXPECT_EQ(crop.r.height, 480u);
    // No other target is set, and there is no compose.
    for (std::uint32_t target : {V4L2_SEL_TGT_CROP_BOUNDS, V4L2_SEL_TGT_COMPOSE}) {
      v4l2_subdev_selection other{};
      other.which = which;
      other.target = target;
      EXPECT_EQ(node_->Ioctl(VIDIOC_SUBDEV_S_SELECTION, &other), EINVAL) << target;
    }
    v4l2_subdev_selection compose{};
    compose.which = which;
    compose.target = V4L2_SEL_TGT_COMPOSE;
    EXPECT_EQ(node_->Ioctl(VIDIOC_SUBDEV_G_SELECTION, &compose), EINVAL);
  }
  EXPECT_TRUE(Model::Log().empty());
}

TEST_F(Bound, FrameIntervalsAreChosenAndRecordedWithoutTraffic) {
  v4l2_fract now = node_->Interval();
  EXPECT_EQ(now.numerator, 1u);
  EXPECT_EQ(now.denominator, 30u);
  // Requested interval -> rate: the first rate at or below the request,
  // 30 for a zero term, the lowest for a request below it.
  const struct {
    std::uint32_t num, den, fps;
  } cases[] = {{1, 30, 30}, {1, 31, 30}, {1, 1000, 30}, {2, 59, 25}, {1, 24, 20}, {1, 19, 15},
               {1, 12, 10}, {1, 9, 5},   {1, 1, 5},     {2, 1, 5},   {0, 1, 30}, {1, 0, 30},
               {0, 0, 30}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    v4l2_fract got;
    ASSERT_EQ(node_->SetInterval(c.num, c.den, &got), 0);
    EXPECT_EQ(got.numerator, 1u);
    EXPECT_EQ(got.denominator, c.fps);
    EXPECT_EQ(node_->Interval().denominator, c.fps);
  }
  EXPECT_TRUE(Model::Log().empty());

  // The answer's reserved words (as a 6.1 header has them) are zero, but
  // for the second on 6.12: there the first two are the interval's new
  // "stream" (0) and "which", set to ACTIVE (1) for a client that has not
  // said it knows the field, which v4l2-compliance 1.22.1 takes for a
  // reserved word (tests/guest/init).
  v4l2_subdev_frame_interval fi{};
  ASSERT_EQ(node_->Ioctl(VIDIOC_SUBDEV_G_FRAME_INTERVAL, &fi), 0);
  std::vector<std::uint32_t> reserved(std::begin(fi.reserved), std::end(fi.reserved));
  std::vector<std::uint32_t> want(reserved.size(), 0);
  if (!Linux61()) want[1] = V4L2_SUBDEV_FORMAT_ACTIVE;
  EXPECT_EQ(reserved, want);
}

// ---- controls ----

// The frame timing of every rate at every window: read-only controls
// whose range is their one value, the rate's blankings from the
// documented table and the pixel rate at which a frame of the window
// with those blankings takes exactly the rate's interval. Nothing reaches
// the sensor.
TEST_F(Bound, FrameTimingControlsFollowTheRateAndTheWindow) {
  for (const sensor::FrameRate &rate : sensor::kFrameRates) {
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {640, 480}, {320, 240}, {160, 120}}) {
      SCOPED_TRACE(std::to_string(rate.fps) + " fps at " + std::to_string(w) + "x" +
                   std::to_string(h));
      ASSERT_EQ(node_->SetInterval(1, rate.fps), 0);
      ASSERT_EQ(node_->SetFormat(V4L2_SUBDEV_FORMAT_ACTIVE, kYuyv, w, h), 0);
      const std::int64_t pixel_rate =
          (std::int64_t)(w + rate.hblank) * (h + rate.vblank) * rate.fps;
      const struct {
        std::uint32_t id;
        std::int64_t value;
      } want[] = {{V4L2_CID_PIXEL_RATE, pixel_rate},
                  {V4L2_CID_HBLANK, rate.hblank},
                  {V4L2_CID_VBLANK, rate.vblank}};
      for (const auto &c : want) {
        SCOPED_TRACE(c.id);
        v4l2_query_ext_ctrl q{};
        q.id = c.id;
        ASSERT_EQ(node_->Ioctl(VIDIOC_QUERY_EXT_CTRL, &q), 0);
        EXPECT_EQ(q.minimum, c.value);
        EXPECT_EQ(q.maximum, c.value);
        EXPECT_EQ(q.default_value, c.value);
        EXPECT_TRUE(q.flags & V4L2_CTRL_FLAG_READ_ONLY);
        v4l2_ext_control ctrl{};
        ctrl.id = c.id;
        v4l2_ext_controls ctrls{};
        ctrls.which = V4L2_CTRL_WHICH_CUR_VAL;
        ctrls.count = 1;
        ctrls.controls = &ctrl;
        ASSERT_EQ(node_->Ioctl(VIDIOC_G_EXT_CTRLS, &ctrls), 0);
        EXPECT_EQ(c.id == V4L2_CID_PIXEL_RATE ? ctrl.value64 : ctrl.value, c.value);
        ASSERT_EQ(node_->Ioctl(VIDIOC_S_EXT_CTRLS, &ctrls), EACCES);
      }
    }
  }
  EXPECT_TRUE(Model::Log().empty());
}

struct QueryCase {
  const char *name;
  std::uint32_t id, type;
  std::int32_t min, max, step, def;
  std::uint32_t flags;  // with automatic exposure off, as after probe
};

// Ranges, steps and defaults of the controls, and the board's orientation
// and rotation from the device tree. The gain is the manual control of the
// automatic exposure's cluster; the bias acts on automatic exposure only.
const QueryCase kQueryCases[] = {
    {"Brightness", V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, -127, 127, 1, 0,
     V4L2_CTRL_FLAG_SLIDER},
    {"Contrast", V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, 0, 63, 1, 16, V4L2_CTRL_FLAG_SLIDER},
    {"Saturation", V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, 0, 63, 1, 32,
     V4L2_CTRL_FLAG_SLIDER},
    {"Hue", V4L2_CID_HUE, V4L2_CTRL_TYPE_INTEGER, -180, 180, 5, 0, V4L2_CTRL_FLAG_SLIDER},
    {"Gain", V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, 0, 159, 1, 8, 0},
    {"Hflip", V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 0, 0},
    {"Vflip", V4L2_CID_VFLIP, V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 0, 0},
    {"ExposureAuto", V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, 0, 1, 1, 1,
     V4L2_CTRL_FLAG_UPDATE},
    {"ExposureBias", V4L2_CID_AUTO_EXPOSURE_BIAS, V4L2_CTRL_TYPE_INTEGER_MENU, 0, 10, 1, 8,
     V4L2_CTRL_FLAG_INACTIVE},
    {"Orientation", V4L2_CID_CAMERA_ORIENTATION, V4L2_CTRL_TYPE_MENU, 0, 2, 1,
     V4L2_CAMERA_ORIENTATION_FRONT, V4L2_CTRL_FLAG_READ_ONLY},
    {"Rotation", V4L2_CID_CAMERA_SENSOR_ROTATION, V4L2_CTRL_TYPE_INTEGER, 180, 180, 1, 180,
     V4L2_CTRL_FLAG_READ_ONLY},
};

TEST_F(Bound, ControlsReportRangesAndTheExposureCluster) {
  for (const QueryCase &c : kQueryCases) {
    SCOPED_TRACE(c.name);
    v4l2_queryctrl q = node_->Query(c.id);
    EXPECT_EQ(q.type, c.type);
    EXPECT_EQ(q.minimum, c.min);
    EXPECT_EQ(q.maximum, c.max);
    EXPECT_EQ(q.step, c.step);
    EXPECT_EQ(q.default_value, c.def);
    EXPECT_EQ(q.flags, c.flags);
  }
  // The sensor has no exposure time of its own and no automatic gain.
  for (std::uint32_t id : {V4L2_CID_EXPOSURE, V4L2_CID_AUTOGAIN, V4L2_CID_EXPOSURE_ABSOLUTE}) {
    v4l2_queryctrl q{};
    q.id = id;
    EXPECT_EQ(node_->Ioctl(VIDIOC_QUERYCTRL, &q), EINVAL) << id;
  }
  for (std::uint32_t i = 0; i < 3; i++) {
    v4l2_querymenu m{};
    m.id = V4L2_CID_EXPOSURE_AUTO;
    m.index = i;
    EXPECT_EQ(node_->Ioctl(VIDIOC_QUERYMENU, &m), i < 2 ? 0 : EINVAL);
  }
  for (std::uint32_t i = 0; i < 12; i++) {
    v4l2_querymenu m{};
    m.id = V4L2_CID_AUTO_EXPOSURE_BIAS;
    m.index = i;
    EXPECT_EQ(node_->Ioctl(VIDIOC_QUERYMENU, &m), i < 11 ? 0 : EINVAL);
    if (i < 11) {
      EXPECT_EQ(m.value, kBiasMenu[i]);
    }
  }
  // Automatic exposure on: the gain it governs inactive, the bias active;
  // an inactive control still takes a value.
  ASSERT_EQ(node_->SetCtrl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO), 0);
  EXPECT_EQ(node_->Query(V4L2_CID_GAIN).flags, (std::uint32_t)V4L2_CTRL_FLAG_INACTIVE);
  EXPECT_EQ(node_->Query(V4L2_CID_AUTO_EXPOSURE_BIAS).flags, 0u);
  EXPECT_EQ(node_->SetCtrl(V4L2_CID_GAIN, 10), 0);
  EXPECT_EQ(node_->Ctrl(V4L2_CID_GAIN), 10);
  ASSERT_EQ(node_->SetCtrl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
  EXPECT_EQ(node_->Query(V4L2_CID_GAIN).flags, 0u);
  EXPECT_EQ(node_->Query(V4L2_CID_AUTO_EXPOSURE_BIAS).flags,
            (std::uint32_t)V4L2_CTRL_FLAG_INACTIVE);
  EXPECT_TRUE(Model::Log().empty());
}

TEST_F(Bound, ControlsAreRecordedWithoutTrafficWhileSuspended) {
  // Value set -> value read back: the control framework clamps to the
  // range and rounds to the step.
  const struct {
    std::uint32_t id;
    int set, get;
  } cases[] = {{V4L2_CID_BRIGHTNESS, -2, -2}, {V4L2_CID_BRIGHTNESS, -128, -127},
               {V4L2_CID_CONTRAST, 63, 63},   {V4L2_CID_CONTRAST, -1, 0},
               {V4L2_CID_SATURATION, 10, 10}, {V4L2_CID_HUE, 7, 5},
               {V4L2_CID_HUE, -180, -180},    {V4L2_CID_GAIN, 200, 159},
               {V4L2_CID_HFLIP, 1, 1},        {V4L2_CID_VFLIP, 1, 1},
               {V4L2_CID_AUTO_EXPOSURE_BIAS, 3, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(c.set));
    ASSERT_EQ(node_->SetCtrl(c.id, c.set), 0);
    EXPECT_EQ(node_->Ctrl(c.id), c.get);
  }
  EXPECT_EQ(node_->SetCtrl(V4L2_CID_EXPOSURE_AUTO, 2), ERANGE);
  EXPECT_EQ(node_->SetCtrl(V4L2_CID_AUTO_EXPOSURE_BIAS, 11), ERANGE);
  EXPECT_EQ(node_->SetCtrl(V4L2_CID_CAMERA_SENSOR_ROTATION, 0), EACCES);
  EXPECT_EQ(Model::RuntimeStatus(), "suspended");
  EXPECT_TRUE(Model::Log().empty());
}

// ---- streaming and power ----

TEST_F(Bound, StreamOnPowersUpAndLoadsTheSetupThenEveryControl) {
  ASSERT_EQ(node_->SetFormat(V4L2_SUBDEV_FORMAT_ACTIVE, kRgb565, 320, 240), 0);
  ASSERT_EQ(node_->SetInterval(1, 15), 0);
  Controls c;
  c.brightness = -2;
  c.contrast = 63;
  c.saturation = 10;
  c.hue = -45;
  c.gain = 100;
  c.hflip = 1;
  c.bias = 2;
  for (auto [id, v] : std::vector<std::pair<std::uint32_t, int>>{
           {V4L2_CID_BRIGHTNESS, c.brightness}, {V4L2_CID_CONTRAST, c.contrast},
           {V4L2_CID_SATURATION, c.saturation}, {V4L2_CID_HUE, c.hue},
           {V4L2_CID_GAIN, c.gain},             {V4L2_CID_HFLIP, c.hflip},
           {V4L2_CID_AUTO_EXPOSURE_BIAS, c.bias}})
    ASSERT_EQ(node_->SetCtrl(id, v), 0);
  ASSERT_TRUE(Model::Log().empty());

  // The start logs nothing at the default log level (a debug line).
  Kmsg kmsg;
  Expect e = Start(kRgb565Regs, kQvgaRegs, 15, c);
  EXPECT_EQ(Model::Registers(), e.regs());
  EXPECT_TRUE(kmsg.Driver().empty());

  // Stopping writes nothing and powers the sensor down at once, within
  // the stop, not after the autosuspend delay: the sensor stops driving
  // the bus when it stops streaming.
  EXPECT_EQ(ReadFile(Model::Client() + "power/autosuspend_delay_ms"), "1000\n");
  Model::AutosuspendDelay(60000);
  ASSERT_EQ(Model::Stream(false), 0);
  EXPECT_EQ(Model::RuntimeStatus(), "suspended");
  EXPECT_EQ(Model::Log(), PowerOff());
  Model::AutosuspendDelay(1000);
  Model::ClearLog();

  // Starting again powers up and loads everything again.
  Start(kRgb565Regs, kQvgaRegs, 15, c);
}

TEST_F(Bound, AControlSetWhileSuspendedReachesTheSensorAtTheNextStreamOn) {
  ASSERT_EQ(node_->SetCtrl(V4L2_CID_BRIGHTNESS, -2), 0);
  EXPECT_TRUE(Model::Log().empty());
  Controls c;
  c.brightness = -2;
  Start(kYuv422Regs, kVgaRegs, 30, c);

  // Stopped: powered down at once, so nothing is written.
  ASSERT_EQ(Model::Stream(false), 0);
  EXPECT_EQ(Model::RuntimeStatus(), "suspended");
  EXPECT_EQ(Model::Log(), PowerOff());
  Model::ClearLog();
  ASSERT_EQ(node_->SetCtrl(V4L2_CID_CONTRAST, 5), 0);
  EXPECT_TRUE(Model::Log().empty());
  c.contrast = 5;
  Start(kYuv422Regs, kVgaRegs, 30, c);
}

TEST_F(Bound, WhileStreamingEveryChangeIsWrittenAtOnce) {
  Expect e = Start(kYuv422Regs, kVgaRegs, 30, Controls{});
  auto step = [&](const char *what, int err, int want_err) {
    SCOPED_TRACE(what);
    EXPECT_EQ(err, want_err);
    EXPECT_EQ(Model::Log(), e.ops());
    Model::ClearLog();
    e.Done();
  };
  e.Write(0x03ab, 0xff);
  step("brightness -127", node_->SetCtrl(V4L2_CID_BRIGHTNESS, -127), 0);
  e.Write(0x03ab, 0x7f);
  step("brightness 127", node_->SetCtrl(V4L2_CID_BRIGHTNESS, 127), 0);
  e.Write(0x03ac, 0x80);
  step("contrast 0", node_->SetCtrl(V4L2_CID_CONTRAST, 0), 0);
  e.Write(0x03a9, 0x3f);
  e.Write(0x03aa, 0x3f);
  step("saturation 63", node_->SetCtrl(V4L2_CID_SATURATION, 63), 0);
  for (int hue : {135, -180, 180, 95, -90, 90}) {
    e.Write(0x03ae, kHueTerms.at(hue).first);
    e.Write(0x03af, kHueTerms.at(hue).second);
    step(("hue " + std::to_string(hue)).c_str(), node_->SetCtrl(V4L2_CID_HUE, hue), 0);
  }
  e.Update(0x0004, 0x02, 0x02);
  step("vflip 1", node_->SetCtrl(V4L2_CID_VFLIP, 1), 0);
  e.Update(0x0004, 0x01, 0x01);
  step("hflip 1", node_->SetCtrl(V4L2_CID_HFLIP, 1), 0);
  // The bias's target is written in either mode; it acts under automatic
  // exposure only.
  e.Bias(0);
  step("bias -4 EV while manual", node_->SetCtrl(V4L2_CID_AUTO_EXPOSURE_BIAS, 0), 0);
  e.Write(0x0132, 0x9f);
  step("gain 159", node_->SetCtrl(V4L2_CID_GAIN, 159), 0);
  e.ExposureMode(V4L2_EXPOSURE_AUTO, 0);
  step("automatic exposure", node_->SetCtrl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO), 0);
  // The control framework passes on changes only.
  step("automatic exposure again", node_->SetCtrl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO),
       0);
  e.Bias(10);
  step("bias +1 EV", node_->SetCtrl(V4L2_CID_AUTO_EXPOSURE_BIAS, 10), 0);
  // A gain set under automatic exposure is kept for manual exposure.
  step("gain while automatic", node_->SetCtrl(V4L2_CID_GAIN, 1), 0);
  e.ExposureMode(V4L2_EXPOSURE_MANUAL, 0x01);
  step("manual exposure", node_->SetCtrl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
  e.Rate(5, 0);
  step("interval 1/5", node_->SetInterval(1, 5), 0);
  e.Rate(20, 0);
  step("interval 1/24", node_->SetInterval(1, 24), 0);
  step("active format", node_->SetFormat(V4L2_SUBDEV_FORMAT_ACTIVE, kRgb565, 160, 120), EBUSY);
  step("the active format again", node_->SetFormat(V4L2_SUBDEV_FORMAT_ACTIVE, kYuyv, 640, 480),
       0);
  step("try format", node_->SetFormat(V4L2_SUBDEV_FORMAT_TRY, kRgb565, 160, 120), 0);
  EXPECT_EQ(node_->Format(V4L2_SUBDEV_FORMAT_ACTIVE).code, kYuyv);
  EXPECT_EQ(Model::Registers(), e.regs());

  e.Log(PowerOff());
  step("stop", Model::Stream(false), 0);
  step("brightness after stop", node_->SetCtrl(V4L2_CID_BRIGHTNESS, 3), 0);
  EXPECT_EQ(Model::Registers(), e.regs());
}

TEST_F(Bound, AFailedStreamOnLeavesTheSensorPoweredDownAndStopped) {
  Expect e = Start(kYuv422Regs, kVgaRegs, 30, Controls{});
  ASSERT_EQ(Model::Fault("writes 0x03aa -5"), 0);
  e.Write(0x03a9, 0x0a);
  e.Write(0x03aa, 0x0a);
  std::vector<std::string> want = e.ops();
  want.back() += " (-5)";
  EXPECT_EQ(node_->SetCtrl(V4L2_CID_SATURATION, 10), EIO);
  EXPECT_EQ(Model::Log(), want);
  EXPECT_EQ(node_->Ctrl(V4L2_CID_SATURATION), 32);  // not taken
  ASSERT_EQ(Model::Fault("heal"), 0);
  Model::ClearLog();
  Stop();

  // The 50th transfer of a set-up is a write of the default list's page
  // 2; the sensor is powered down at once, not after the delay.
  Expect full(Model::PowerOnRegisters());
  full.Setup(kYuv422Regs, kVgaRegs, 30, 0);
  want.assign(full.ops().begin(), full.ops().begin() + 50);
  want.back() += " (-5)";
  ASSERT_EQ(Model::Fault("transfer 50 -5"), 0);
  EXPECT_EQ(Model::Stream(true), EIO);
  EXPECT_EQ(Model::RuntimeStatus(), "suspended");
  EXPECT_EQ(Model::Log(), Cat(Cat(PowerOn(), want), PowerOff()));

  // A fault in the controls' part: the same.
  Model::ClearLog();
  ASSERT_EQ(Model::Fault("heal"), 0);
  ASSERT_EQ(Model::Fault("writes 0x0132 -5"), 0);
  Expect ctrls(Model::PowerOnRegisters());
  ctrls.Setup(kYuv422Regs, kVgaRegs, 30, 0);
  ctrls.AllControls(Controls{});
  want = ctrls.ops();
  auto gain = std::find(want.begin(), want.end(), "W 0x0132=0x08");
  ASSERT_NE(gain, want.end());
  *gain += " (-5)";
  want.erase(gain + 1, want.end());
  EXPECT_EQ(Model::Stream(true), EIO);
  EXPECT_EQ(Model::RuntimeStatus(), "suspended");
  EXPECT_EQ(Model::Log(), Cat(Cat(PowerOn(), want), PowerOff()));

  // Stopped: a control is recorded, not written, and stream off is not
  // needed before the next start.
  Model::ClearLog();
  EXPECT_EQ(node_->SetCtrl(V4L2_CID_BRIGHTNESS, 1), 0);
  EXPECT_TRUE(Model::Log().empty()) << "stopped after the failed start";
  ASSERT_EQ(Model::Fault("heal"), 0);
  Controls c;
  c.brightness = 1;
  Start(kYuv422Regs, kVgaRegs, 30, c);
}

// System sleep while streaming: suspend powers the sensor down, resume
// powers it up, loads the whole set-up and every control and so restarts
// the stream, which goes on as before. A stopped sensor sleeps through it
// untouched.
TEST_F(Bound, SystemSleepStopsTheStreamAndResumeRestartsIt) {
  ASSERT_EQ(node_->SetFormat(V4L2_SUBDEV_FORMAT_ACTIVE, kRgb565, 160, 120), 0);
  ASSERT_EQ(node_->SetInterval(1, 10), 0);
  ASSERT_EQ(node_->SetCtrl(V4L2_CID_HUE, 90), 0);
  Controls c;
  c.hue = 90;
  Start(kRgb565Regs, kQqvgaRegs, 10, c);

  Kmsg kmsg;
  ASSERT_EQ(Model::SleepAndWake(), 0);
  Expect e(Model::PowerOnRegisters());
  e.Log(PowerOff());
  e.Log(PowerOn());
  e.Setup(kRgb565Regs, kQqvgaRegs, 10, 0);
  e.AllControls(c);
  EXPECT_EQ(Model::Log(), e.ops());
  EXPECT_EQ(Model::Registers(), e.regs());
  EXPECT_EQ(Model::RuntimeStatus(), "active");
  EXPECT_TRUE(kmsg.Driver().empty());
  Model::ClearLog();
  e.Done();

  // Still streaming: a control is written at once; stop powers down.
  e.Write(0x03ab, 0x05);
  ASSERT_EQ(node_->SetCtrl(V4L2_CID_BRIGHTNESS, 5), 0);
  EXPECT_EQ(Model::Log(), e.ops());
  Model::ClearLog();
  Stop();

  ASSERT_EQ(Model::SleepAndWake(), 0);
  EXPECT_TRUE(Model::Log().empty());
  EXPECT_EQ(Model::RuntimeStatus(), "suspended");
}

// ---- the board's configuration ----

struct ClockCase {
  const char *name;
  const char *board;  // node of the device tree
  const char *clock;  // the clock's enable line
  int clkdiv;
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

class Clock : public Bound, public ::testing::WithParamInterface<ClockCase> {
 protected:
  void SetUp() override {
    Guest::SetUp();
    Add(std::string("add ") + GetParam().board);
    node_ = std::make_unique<Node>();
    ASSERT_TRUE(node_->ok());
    ASSERT_TRUE(Model::WaitSuspended());
    Model::ClearLog();
  }
};

// The input clock's rate decides the clock divider base: 0 at 24 MHz, 1
// at 48 MHz, added to each frame rate's divider step in 0x0004.
const ClockCase kClockCases[] = {
    {"Mhz24", "orvanel-i2c-24", "clk24", 0},
    {"Mhz48", "orvanel-i2c-48", "clk48", 1},
};

TEST_P(Clock, SetsTheDividerBase) {
  const ClockCase &c = GetParam();
  for (int fps : {30, 5}) {
    SCOPED_TRACE(fps);
    ASSERT_EQ(node_->SetInterval(1, fps), 0);
    Start(kYuv422Regs, kVgaRegs, fps, Controls{}, c.clock, c.clkdiv);
    EXPECT_EQ(Model::Registers()[0x0004] & 0x0c,
              (int)((FrameRateOf(fps).clkdiv + c.clkdiv) & 3) << 2);
    Stop(c.clock);
  }
}

INSTANTIATE_TEST_SUITE_P(Guest, Clock, ::testing::ValuesIn(kClockCases),
                         [](const auto &info) { return std::string(info.param.name); });

// get_mbus_config: the parallel bus (type 1) at the sensor's own fixed
// polarities, whether the endpoint writes them out, leaves them out or
// the board has no endpoint (the flags: master 0x1, hsync active high 0x4,
// vsync high 0x10, pclk sampled rising 0x40; an endpoint asking for
// others is refused at probe, see BoardRejects).
TEST_F(Guest, TheBusIsTheSensorsOwnWithFixedPolarities) {
  const struct {
    const char *add, *bus;
  } cases[] = {
      {"add orvanel-i2c-24", "type 1 flags 0x55 bus-width 8"},  // the sensor's, written out
      {"add orvanel-i2c-48", "type 1 flags 0x55 bus-width 8"},  // none given
      {"pdata 0 0 24", "type 1 flags 0x55 bus-width 8"},       // no endpoint
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.add);
    Add(c.add);
    EXPECT_EQ(ReadFile(kDebugfs + "bus"), std::string(c.bus) + "\n");
    Remove();
  }
}

// The 48 MHz board takes no frame smaller than 320x240.
TEST_F(Guest, BoardMinimumsLimitTheFrameSizesAndTheFormat) {
  Add("add orvanel-i2c-48");
  Node node;
  ASSERT_TRUE(node.ok());
  std::vector<std::uint32_t> widths;
  for (std::uint32_t i = 0;; i++) {
    v4l2_subdev_frame_size_enum fse{};
    fse.index = i;
    fse.code = kYuyv;
    if (node.Ioctl(VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &fse)) break;
    widths.push_back(fse.min_width);
  }
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{640, 320}));
  v4l2_subdev_frame_interval_enum fie{};
  fie.code = kYuyv;
  fie.width = 160;
  fie.height = 120;
  EXPECT_EQ(node.Ioctl(VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL, &fie), EINVAL);
  // A size below the minimums becomes the nearest one offered.
  for (std::uint32_t which : {V4L2_SUBDEV_FORMAT_TRY, V4L2_SUBDEV_FORMAT_ACTIVE}) {
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{160, 120}, {0, 0}}) {
      SCOPED_TRACE(std::to_string(which) + " " + std::to_string(w) + "x" + std::to_string(h));
      v4l2_mbus_framefmt got;
      ASSERT_EQ(node.SetFormat(which, kRgb565, w, h, &got), 0);
      EXPECT_EQ(got.width, 320u);
      EXPECT_EQ(got.height, 240u);
      EXPECT_EQ(node.Format(which).width, 320u);
    }
  }
}

struct PlatformCase {
  const char *name;
  int clock, clkdiv;
  bool warns;
};

void PrintTo(const PlatformCase &c, std::ostream *os) { *os << c.name; }

class PlatformData : public Guest, public ::testing::WithParamInterface<PlatformCase> {};

// A board without a device tree node passes platform data, on a bus with
// nothing to switch (the model's bare adapter): the supplies are the
// regulator core's dummies, and the clock in the platform data decides the
// divider base; a clock other than 0, 24 or 48 MHz is logged.
const PlatformCase kPlatformCases[] = {
    {"Unknown0", 0, 0, false},
    {"Mhz24", 24, 0, false},
    {"Mhz48", 48, 1, false},
    {"Mhz12", 12, 0, true},
};

TEST_P(PlatformData, SetsTheDividerBaseAndTheMinimums) {
  const PlatformCase &c = GetParam();
  Kmsg kmsg;
  Add("pdata 320 0 " + std::to_string(c.clock));
  std::vector<std::string> lines;
  for (const char *supply : {"avdd", "dovdd", "dvdd"})
    lines.push_back("<4>" + Prefix() + "supply " + supply + " not found, using dummy regulator");
  if (c.warns)
    lines.push_back("<4>" + Prefix() + "Unknown clock input setting: " + std::to_string(c.clock) +
                    " MHz. Clock divider disabled.");
  lines.push_back("<6>" + Prefix() + "chip found @ 0x60 (orvanel-model)");
  EXPECT_EQ(kmsg.Driver(), lines);  // no endpoint to match: no notice
  EXPECT_EQ(Model::Log(), kProbeReads);

  Node node;
  ASSERT_TRUE(node.ok());
  v4l2_mbus_framefmt got;
  ASSERT_EQ(node.SetFormat(V4L2_SUBDEV_FORMAT_ACTIVE, kYuyv, 160, 120, &got), 0);
  EXPECT_EQ(got.width, 320u);
  ASSERT_TRUE(Model::WaitSuspended());
  Model::ClearLog();
  for (int fps : {30, 5}) {
    SCOPED_TRACE(fps);
    ASSERT_EQ(node.SetInterval(1, fps), 0);
    Expect e(Model::Registers());
    e.Setup(kYuv422Regs, kQvgaRegs, fps, c.clkdiv);
    e.AllControls(Controls{});
    ASSERT_EQ(Model::Stream(true), 0);
    EXPECT_EQ(Model::Log(), e.ops());
    ASSERT_EQ(Model::Stream(false), 0);
    Model::ClearLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Guest, PlatformData, ::testing::ValuesIn(kPlatformCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
