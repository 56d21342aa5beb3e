// SPDX-License-Identifier: GPL-2.0-only
// Several camera-host threads calling the operations of one device at once,
// against the sensor model: flips and frame rates, which share register
// 0x0004 through read-modify-writes, controls on pages 1 and 3, reads on
// page 0 and of the cached controls, and (in the first phase) init.
//
// From the model's log of every transfer and every lock event, in the order
// they happened, the test checks that
//   - every transfer is made by the thread that holds reg_mutex;
//   - every thread's accesses land on the registers it meant (the page the
//     sensor really had selected), in the order of its own operations;
//   - no read-modify-write of 0x0004 loses another thread's bits: each write
//     of 0x0004 changes only the bits of its own operation, relative to what
//     the register held at that moment;
//   - the final 0x0004 holds the last flip bits and the last rate's divider
//     bits;
//   - nothing deadlocks (a watchdog aborts the run), nothing is logged but
//     init's own lines, nothing leaks.
// The iteration counts are fixed; the run is meant for ThreadSanitizer too
// (the tsan preset), where tests/tsan.supp names the few plain fields of the
// device record that the driver reads and writes without a lock by design.

#include <linux/errno.h>
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "sensor_tables.h"

namespace {

using orvanel_test::Ops;
using orvanel_test::SetCtrl;
using orvanel_test::SubdevFn;

constexpr u16 kMisc = 0x0004;  // flips in bits 1:0, clock divider in bits 3:2
constexpr u8 kHflipBit = 0x01;
constexpr u8 kVflipBit = 0x02;
constexpr u8 kClkdivMask = 0x0c;
constexpr int kClkdivShift = 2;

// Iterations per worker thread, and init calls in the first phase.
constexpr int kPhaseOneIterations = 300;
constexpr int kPhaseTwoIterations = 1500;
constexpr int kInits = 12;
// A run that takes longer than this has deadlocked (it takes well under a
// second without sanitizers; they and emulation multiply that by up to
// DEVKIT_TIME_SCALE, set by the build).
constexpr auto kWatchdog = std::chrono::seconds(120 * DEVKIT_TIME_SCALE);

// One operation a worker may call, what it must do to the sensor (its
// register accesses, recorded on the same device before the threads start),
// and what it means for register 0x0004.
struct Op {
  std::string name;
  SubdevFn fn;
  int expected_result = 0;
  Ops landed;      // register accesses, 0x0004 values masked
  u8 misc_mask = 0;  // bits of 0x0004 it sets by read-modify-write
  u8 misc_bits = 0;
};

SubdevFn GetCtrl(u32 id) {
  return [=](struct v4l2_subdev *sd) {
    struct v4l2_control c = {id, 0};
    return sd->ops->core->g_ctrl(sd, &c);
  };
}

SubdevFn SetRate(u32 fps) {
  return [=](struct v4l2_subdev *sd) {
    struct v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = fps;
    return sd->ops->video->s_parm(sd, &parm);
  };
}

SubdevFn GetRate() {
  return [](struct v4l2_subdev *sd) {
    struct v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return sd->ops->video->g_parm(sd, &parm);
  };
}

int Init(struct v4l2_subdev *sd) { return sd->ops->core->init(sd, 0); }

// A transfer as the sensor took it: "W 0x0312=0x3d" at the page it really
// had selected, "A 0x0312" for an address phase, "D" for a data phase; page
// selects give "". Values written to 0x0004 are masked, as they depend on
// the other threads.
std::string Landed(const model::Event &e, bool values) {
  const model::Message &m = e.msgs.at(0);
  char buf[32];
  if (m.flags & I2C_M_RD)
    return "D";
  const unsigned reg = static_cast<unsigned>(m.page) << 8 | m.bytes.at(0);
  if (m.len == 1) {
    std::snprintf(buf, sizeof buf, "A 0x%04x", reg);
  } else if (m.bytes.at(0) == 0) {
    return "";
  } else if (!values || reg == kMisc) {
    std::snprintf(buf, sizeof buf, "W 0x%04x", reg);
  } else {
    std::snprintf(buf, sizeof buf, "W 0x%04x=0x%02x", reg, m.bytes.at(1));
  }
  return buf;
}

Ops LandedBy(const std::vector<model::Event> &events, int thread, bool values) {
  Ops out;
  for (const model::Event &e : events) {
    if (e.kind != model::Event::Kind::Transfer || e.thread != thread)
      continue;
    std::string s = Landed(e, values);
    if (!s.empty())
      out.push_back(s);
  }
  return out;
}

// A worker: its thread's kernel id, the operations it may call, and the
// ones it called, in order.
struct Worker {
  std::string name;
  std::vector<int> choices;  // indexes into the op table
  int step = 1;              // walks the choices with this stride
  bool values = true;        // compare written values too
  int thread = -1;
  std::vector<int> called;
  int iterations = 0;
};

class Stress : public orvanel_test::DriverTest {
 protected:
  void SetUp() override {
    orvanel_test::DriverTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(probe());
    ASSERT_EQ(Init(sd), 0);
    BuildOps();
  }

  int AddOp(const std::string &name, SubdevFn fn, u8 mask = 0, u8 bits = 0) {
    Op op{name, std::move(fn), 0, {}, mask, bits};
    // Recorded alone on this device: the accesses it makes when no other
    // thread is about, from wherever the page cache stands.
    forget();
    op.expected_result = op.fn(sd);
    EXPECT_EQ(op.expected_result, 0) << name;
    op.landed = LandedBy(sensor.events(), ktest::thread_id(), true);
    ops.push_back(op);
    return static_cast<int>(ops.size() - 1);
  }

  void BuildOps() {
    for (s32 v : {0, 1, 2}) {
      std::string n = std::to_string(v);
      hflip.push_back(AddOp("hflip " + n, SetCtrl(V4L2_CID_HFLIP, v), kHflipBit,
                            v ? kHflipBit : 0));
      vflip.push_back(AddOp("vflip " + n, SetCtrl(V4L2_CID_VFLIP, v), kVflipBit,
                            v ? kVflipBit : 0));
    }
    // Each rate's divider step, from the sensor's documented frame-rate
    // table, with the device's base 0 (no platform data).
    for (const orvanel_test::sensor::FrameRate &r :
         orvanel_test::sensor::kFrameRates) {
      const u8 bits = static_cast<u8>((r.clkdiv << kClkdivShift) & kClkdivMask);
      rate.push_back(AddOp("rate " + std::to_string(r.fps),
                           SetRate(static_cast<u32>(r.fps)), kClkdivMask, bits));
    }
    for (s32 v : {10, 200, 255})
      page1.push_back(AddOp("exposure " + std::to_string(v),
                            SetCtrl(V4L2_CID_EXPOSURE, v)));
    for (s32 v : {-2, 100})
      page3.push_back(AddOp("brightness " + std::to_string(v),
                            SetCtrl(V4L2_CID_BRIGHTNESS, v)));
    for (s32 v : {-45, 135, 7})
      page3.push_back(AddOp("hue " + std::to_string(v), SetCtrl(V4L2_CID_HUE, v)));
    for (s32 v : {5, 60})
      page3.push_back(AddOp("saturation " + std::to_string(v),
                            SetCtrl(V4L2_CID_SATURATION, v)));
    page3.push_back(AddOp("contrast 16", SetCtrl(V4L2_CID_CONTRAST, 16)));
    reads.push_back(AddOp("get hflip", GetCtrl(V4L2_CID_HFLIP)));
    reads.push_back(AddOp("get vflip", GetCtrl(V4L2_CID_VFLIP)));
    reads.push_back(AddOp("get saturation", GetCtrl(V4L2_CID_SATURATION)));
    reads.push_back(AddOp("get hue", GetCtrl(V4L2_CID_HUE)));
    reads.push_back(AddOp("get exposure", GetCtrl(V4L2_CID_EXPOSURE)));
    reads.push_back(AddOp("get rate", GetRate()));
    init_op = AddOp("init", Init);
  }

  // Runs the workers at once, each for its iterations, under the watchdog.
  void RunAll(std::vector<Worker> &workers) {
    forget();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::mutex done_lock;
    std::condition_variable done_cv;
    int done = 0;
    std::vector<std::thread> threads;
    for (Worker &w : workers) {
      threads.emplace_back([&, wp = &w] {
        Worker &me = *wp;
        me.thread = ktest::thread_id();
        ready++;
        while (!go.load())
          std::this_thread::yield();
        const std::size_t n = me.choices.size();
        for (int i = 0; i < me.iterations; ++i) {
          const int id = me.choices[(static_cast<std::size_t>(i) * me.step + i / n) % n];
          const int ret = ops[id].fn(sd);
          if (ret != ops[id].expected_result)
            ADD_FAILURE() << me.name << ": " << ops[id].name << " returned " << ret;
          me.called.push_back(id);
        }
        std::lock_guard<std::mutex> g(done_lock);
        ++done;
        done_cv.notify_all();
      });
    }
    while (ready.load() < static_cast<int>(workers.size()))
      std::this_thread::yield();
    go = true;
    {
      std::unique_lock<std::mutex> g(done_lock);
      if (!done_cv.wait_for(g, kWatchdog,
                            [&] { return done == static_cast<int>(workers.size()); })) {
        std::fprintf(stderr, "orvanel stress: the workers did not finish: deadlock\n");
        std::abort();
      }
    }
    for (std::thread &t : threads)
      t.join();
  }

  // The checks on the log of one run; misc_start is 0x0004 before it.
  void CheckRun(const std::vector<Worker> &workers, u8 misc_start) {
    const std::vector<model::Event> events = sensor.events();
    std::map<int, const Worker *> by_thread;
    for (const Worker &w : workers)
      by_thread[w.thread] = &w;

    // Every transfer inside a reg_mutex section of its own thread.
    int holder = -1;
    std::size_t transfers = 0;
    for (const model::Event &e : events) {
      if (e.kind == model::Event::Kind::Transfer) {
        ++transfers;
        ASSERT_EQ(e.thread, holder) << "transfer outside its thread's lock: " << e.to_string();
        ASSERT_EQ(e.result, 1) << e.to_string();
      } else if (e.lock == "&info->reg_mutex") {
        if (e.kind == model::Event::Kind::Lock) {
          ASSERT_EQ(holder, -1) << "reg_mutex taken while held";
          holder = e.thread;
        } else {
          ASSERT_EQ(holder, e.thread) << "reg_mutex released by another thread";
          holder = -1;
        }
      }
    }
    EXPECT_EQ(holder, -1);
    RecordProperty("transfers", static_cast<int>(transfers));

    // Every thread's accesses are those of its own operations, in order.
    for (const Worker &w : workers) {
      SCOPED_TRACE(w.name);
      Ops want;
      for (int id : w.called) {
        for (const std::string &s : ops[id].landed) {
          if (!w.values && s[0] == 'W')
            want.push_back(s.substr(0, 8));
          else if (s.compare(0, 8, "W 0x0004") == 0)
            want.push_back("W 0x0004");
          else
            want.push_back(s);
        }
      }
      EXPECT_EQ(LandedBy(events, w.thread, w.values), want);
    }

    // Each write of 0x0004 changes only its own operation's bits of what
    // the register held right then. Init's list writes 0x0004 outright;
    // its frame-rate step may take any divider but keeps the other bits.
    u8 misc = misc_start;
    std::map<int, std::size_t> next_call;  // per thread: index into called
    std::map<int, int> pending;            // per thread: op of the next 0x0004 write
    for (const model::Event &e : events) {
      if (e.kind != model::Event::Kind::Transfer)
        continue;
      const model::Message &m = e.msgs[0];
      if ((m.flags & I2C_M_RD) || m.len != 2 || m.bytes[0] != (kMisc & 0xff) ||
          m.page != (kMisc >> 8))
        continue;
      const u8 value = m.bytes[1];
      const Worker *w = by_thread.at(e.thread);
      // The operation this write belongs to: the next called op of that
      // thread that writes 0x0004.
      std::size_t &at = next_call[e.thread];
      while (at < w->called.size() && ops[w->called[at]].misc_mask == 0 &&
             w->called[at] != init_op)
        ++at;
      ASSERT_LT(at, w->called.size()) << w->name << " wrote 0x0004 once too often";
      const Op &op = ops[w->called[at]];
      if (w->called[at] == init_op) {
        // First the default list's write, then the rate's read-modify-write.
        int &seen = pending[e.thread];
        if (seen == 0) {
          seen = 1;
        } else {
          EXPECT_EQ(value & ~kClkdivMask, misc & ~kClkdivMask)
              << "init's rate step changed bits other than the divider";
          seen = 0;
          ++at;
        }
      } else {
        const u8 want = static_cast<u8>((misc & ~op.misc_mask) | op.misc_bits);
        EXPECT_EQ(int(value), int(want)) << w->name << " (" << op.name << ") wrote 0x"
                               << std::hex << int(value) << " over 0x" << int(misc);
        ++at;
      }
      misc = value;
    }
    EXPECT_EQ(sensor.reg(kMisc), misc);

    // Nothing logged but init's own lines.
    int inits = 0;
    for (const Worker &w : workers)
      for (int id : w.called)
        inits += id == init_op;
    EXPECT_EQ(ktest::driver_log(),
              std::vector<std::string>(inits, "<6>orvanel 2-0030: init...\n"));
    EXPECT_EQ(ktest::live_allocations(), 1u);
  }

  std::vector<Worker> Workers(int iterations, bool with_init) {
    std::vector<Worker> w = {
        {"hflip", hflip, 1, true, -1, {}, iterations},
        {"vflip", vflip, 2, true, -1, {}, iterations},
        {"rate", rate, 5, true, -1, {}, iterations},
        {"page 1", page1, 1, true, -1, {}, iterations},
        {"page 3", page3, 3, true, -1, {}, iterations},
        {"reads", reads, 1, true, -1, {}, iterations},
    };
    if (with_init)
      w.push_back({"init", {init_op}, 1, false, -1, {}, kInits});
    return w;
  }

  std::vector<Op> ops;
  std::vector<int> hflip, vflip, rate, page1, page3, reads;
  int init_op = -1;
};

// Flips, rates, page 1 and page 3 controls, reads and init, all at once.
TEST_F(Stress, ConcurrentCallersWithInit) {
  std::vector<Worker> workers = Workers(kPhaseOneIterations, true);
  const u8 start = sensor.reg(kMisc);
  RunAll(workers);
  CheckRun(workers, start);
}

// Without init the last flips and the last rate stay: the final 0x0004
// holds exactly their bits.
TEST_F(Stress, ConcurrentReadModifyWritesKeepEachOthersBits) {
  std::vector<Worker> workers = Workers(kPhaseTwoIterations, false);
  const u8 start = sensor.reg(kMisc);
  RunAll(workers);
  CheckRun(workers, start);

  const Op &last_h = ops[workers[0].called.back()];
  const Op &last_v = ops[workers[1].called.back()];
  const Op &last_rate = ops[workers[2].called.back()];
  EXPECT_EQ(sensor.reg(kMisc) & (kHflipBit | kVflipBit | kClkdivMask),
            last_h.misc_bits | last_v.misc_bits | last_rate.misc_bits)
      << "last: " << last_h.name << ", " << last_v.name << ", " << last_rate.name;
  RecordProperty("iterations", kPhaseTwoIterations * static_cast<int>(workers.size()));
}

}  // namespace
