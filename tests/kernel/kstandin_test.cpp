// SPDX-License-Identifier: GPL-2.0-only
// Tests of the kernel stand-in itself, driven through the kernel symbols and
// ktest, with the small "kcheck" driver (testmod/kapi_check.c) loaded as the
// module and the sensor model on the bus.
#include <linux/errno.h>
#include <linux/slab.h>
#include <media/v4l2-chip-ident.h>
#include <media/v4l2-common.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ktest_gtest.h"
#include "sensor_model.h"

using Lines = std::vector<std::string>;

extern "C" {
struct kstandin_layout_entry {
  const char *what;
  unsigned long value;
};
extern const kstandin_layout_entry kstandin_c_layout[];
}

namespace {

struct kcheck_config {
  int id_reg;
};

std::string strprintf_ptr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

class KernelTest : public ktest::Test {
 protected:
  // Collects misuse reports instead of failing, for tests that provoke them.
  void expect_violations() {
    ktest::set_violation_handler([this](const std::string &w) { seen.push_back(w); });
  }
  std::vector<std::string> seen;
  model::SensorModel sensor1{0x30};
  model::SensorModel sensor2{0x31};
};

// The C compiler in kernel mode and the C++ compiler agree on every record
// both sides touch: sizes and member offsets.
TEST_F(KernelTest, RecordLayoutsAgreeBetweenKernelCAndCxx) {
#define LAYOUT(type, member) {#type "." #member, offsetof(type, member)}
#define SIZE(type) {#type, sizeof(type)}
  const std::vector<std::pair<std::string, std::size_t>> cxx = {
      SIZE(mutex), SIZE(module), SIZE(device), SIZE(i2c_msg), SIZE(i2c_adapter),
      SIZE(i2c_client), SIZE(i2c_driver), SIZE(i2c_device_id), SIZE(i2c_board_info),
      SIZE(v4l2_subdev), SIZE(v4l2_subdev_ops), SIZE(v4l2_subdev_core_ops),
      SIZE(v4l2_subdev_video_ops), SIZE(v4l2_mbus_framefmt), SIZE(v4l2_dbg_chip_ident),
      SIZE(v4l2_queryctrl), SIZE(v4l2_control), SIZE(v4l2_streamparm),
      SIZE(v4l2_frmsizeenum), SIZE(v4l2_frmivalenum),
      LAYOUT(i2c_client, addr), LAYOUT(i2c_client, adapter), LAYOUT(i2c_client, driver),
      LAYOUT(i2c_client, dev), LAYOUT(i2c_adapter, nr), LAYOUT(i2c_adapter, name),
      LAYOUT(i2c_driver, probe), LAYOUT(i2c_driver, remove), LAYOUT(i2c_driver, driver),
      LAYOUT(i2c_driver, id_table), LAYOUT(device, platform_data),
      LAYOUT(device, driver_data), LAYOUT(v4l2_subdev, ops), LAYOUT(v4l2_subdev, name),
      LAYOUT(v4l2_subdev, dev_priv), LAYOUT(v4l2_subdev_core_ops, init),
      LAYOUT(v4l2_subdev_core_ops, reset), LAYOUT(v4l2_subdev_core_ops, queryctrl),
      LAYOUT(v4l2_subdev_core_ops, s_ctrl),
      LAYOUT(v4l2_subdev_core_ops, interrupt_service_routine),
      LAYOUT(v4l2_subdev_video_ops, g_parm), LAYOUT(v4l2_subdev_video_ops, enum_frameintervals),
      LAYOUT(v4l2_subdev_video_ops, s_mbus_fmt), LAYOUT(v4l2_subdev_ops, video),
      LAYOUT(v4l2_mbus_framefmt, colorspace), LAYOUT(v4l2_dbg_chip_ident, ident),
      LAYOUT(v4l2_streamparm, parm),
  };
#undef LAYOUT
#undef SIZE
  std::size_t n = 0;
  for (; kstandin_c_layout[n].what; n++) {
    ASSERT_LT(n, cxx.size());
    SCOPED_TRACE(cxx[n].first);
    EXPECT_EQ(kstandin_c_layout[n].what, cxx[n].first);
    EXPECT_EQ(kstandin_c_layout[n].value, cxx[n].second);
  }
  EXPECT_EQ(n, cxx.size());
}

// printk keeps each call as one line, byte for byte, and returns its length.
TEST_F(KernelTest, PrintkCapturesEachCallWhole) {
  EXPECT_EQ(printk(KERN_ERR "%s %d-%04x: Error %d on register write\n", "orvanel", 2, 0x30, -5),
            46);
  EXPECT_EQ(printk(KERN_INFO "no newline"), 13);
  EXPECT_EQ(printk("%s", ""), 0);
  EXPECT_EQ(ktest::log(),
            (Lines{"<3>orvanel 2-0030: Error -5 on register write\n", "<6>no newline", ""}));
  EXPECT_EQ(ktest::driver_log(), ktest::log());
  ktest::clear_log();
  EXPECT_TRUE(ktest::log().empty());
}

// Loading calls the module's init (which registers its driver), unloading
// its exit; modinfo shows the MODULE_* tags and the alias of each id.
TEST_F(KernelTest, ModuleLoadsUnloadsAndShowsItsInformation) {
  ktest::ModInfo info = ktest::modinfo();
  EXPECT_EQ(info.name, "kapi_check");
  EXPECT_EQ(info.license, "GPL");
  EXPECT_EQ(info.description, "A test driver for the kernel stand-in");
  EXPECT_EQ(info.aliases, (Lines{"i2c:kcheck", "i2c:kcheck2"}));
  bool has_vermagic = false;
  for (auto &[tag, value] : info.tags) has_vermagic |= tag == "vermagic";
  EXPECT_TRUE(has_vermagic);

  ktest::add_adapter(1, "bus one", &sensor1);
  EXPECT_EQ(ktest::unload_module(), -ENOENT);
  ASSERT_EQ(ktest::load_module(), 0);
  EXPECT_EQ(ktest::load_module(), -EEXIST);
  EXPECT_TRUE(ktest::module_loaded());
  // The driver is registered: a new device of its name is probed at once.
  i2c_client *c = ktest::new_client(1, "kcheck", 0x30);
  EXPECT_TRUE(ktest::bound(c));
  EXPECT_EQ(ktest::unload_module(), 0);
  EXPECT_FALSE(ktest::module_loaded());
  EXPECT_FALSE(ktest::bound(c));
  EXPECT_EQ(ktest::live_allocations(), 0u);
}

// A failing registration keeps the module out, with the error as result.
TEST_F(KernelTest, FailedRegistrationFailsTheLoad) {
  ktest::fail_driver_registration(-ENOMEM);
  EXPECT_EQ(ktest::load_module(), -ENOMEM);
  EXPECT_FALSE(ktest::module_loaded());
  EXPECT_EQ(ktest::load_module(), 0);
}

// The I2C core probes devices declared before the driver in creation
// order, devices declared after at once, only names of the id table, and
// removes in reverse binding order at unload, every record freed.
TEST_F(KernelTest, CoreProbesAndRemovesInOrder) {
  ktest::declare_board_device(2, "kcheck2", 0x31);
  ktest::add_adapter(1, "bus one", &sensor1);
  ktest::add_adapter(2, "bus two", &sensor2);
  i2c_client *a = ktest::new_client(1, "kcheck", 0x30);
  i2c_client *other = ktest::new_client(1, "other", 0x40);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ktest::new_client(1, "kcheck", 0x30), nullptr);  // address taken
  EXPECT_TRUE(ktest::driver_calls().empty());

  ASSERT_EQ(ktest::load_module(), 0);
  sensor1.set_reg(0x0001, 0x12);
  EXPECT_EQ(ktest::driver_calls(), (Lines{"probe 2-0031 kcheck", "probe 1-0030 kcheck"}));
  EXPECT_FALSE(ktest::bound(other));
  EXPECT_EQ(ktest::live_allocations(), 2u);

  v4l2_subdev *sd = ktest::subdev(a);
  ASSERT_NE(sd, nullptr);
  EXPECT_STREQ(sd->name, "kcheck 1-0030");
  EXPECT_EQ(sd->flags & V4L2_SUBDEV_FL_IS_I2C, V4L2_SUBDEV_FL_IS_I2C);
  EXPECT_EQ(sd->owner, &__this_module);
  EXPECT_EQ(v4l2_get_subdevdata(sd), a);
  EXPECT_STREQ(a->driver->driver.name, "kcheck");

  // A camera host holding a sub-device holds the module.
  ASSERT_EQ(ktest::register_subdev(sd), 0);
  EXPECT_EQ(ktest::unload_module(), -EWOULDBLOCK);
  v4l2_device_unregister_subdev(sd);

  v4l2_subdev *sd2 = ktest::subdev(ktest::clients(2).at(0));
  ASSERT_EQ(ktest::unload_module(), 0);
  EXPECT_EQ(ktest::driver_calls(), (Lines{"probe 2-0031 kcheck", "probe 1-0030 kcheck",
                                          "remove 1-0030 kcheck", "remove 2-0031 kcheck"}));
  EXPECT_EQ(ktest::unregister_subdev_calls(), (std::vector<v4l2_subdev *>{sd, sd, sd2}));
  EXPECT_EQ(ktest::live_allocations(), 0u);
  EXPECT_EQ(ktest::subdev(a), nullptr);
  EXPECT_EQ(a->driver, nullptr);

  // Removing an adapter removes its devices from their driver first.
  ASSERT_EQ(ktest::load_module(), 0);
  ktest::remove_adapter(2);
  EXPECT_EQ(ktest::driver_calls().back(), "remove 2-0031 kcheck");
  EXPECT_EQ(ktest::clients(2).size(), 0u);
}

// A failed probe leaves the device unbound and the record freed; the
// driver core reports failures other than -ENODEV and -ENXIO.
TEST_F(KernelTest, FailedProbesLeaveNothingBehind) {
  // Where each expected value comes from: kcheck returns -ENODEV for a
  // wrong identification, the bus error of a failed read, -ENOMEM without
  // memory; the core adds its warning for the latter two.
  struct Case {
    const char *name;
    int id;            // value of the identification register
    int fail_address;  // error of the address phase, 0: none
    bool no_memory;
    int result;
    Lines log;
  } cases[] = {
      {"WrongId", 0x11, 0, false, -ENODEV, {}},
      {"BusError", 0x12, -EIO, false, -EIO,
       {"<3>kcheck 1-0030: Error -5 on register write\n",
        "<4>kcheck: probe of 1-0030 failed with error -5\n"}},
      {"NoMemory", 0x12, 0, true, -ENOMEM,
       {"<4>kcheck: probe of 1-0030 failed with error -12\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ktest::reset();
    model::SensorModel sensor(0x30);
    sensor.set_reg(0x0001, static_cast<std::uint8_t>(c.id));
    if (c.fail_address) sensor.fail_address_phases(c.fail_address);
    ktest::add_adapter(1, "bus one", &sensor);
    ASSERT_EQ(ktest::load_module(), 0);
    if (c.no_memory) ktest::fail_allocation(1);
    i2c_client *client = ktest::new_client(1, "kcheck", 0x30);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ktest::probe_result(client), c.result);
    EXPECT_FALSE(ktest::bound(client));
    EXPECT_EQ(client->driver, nullptr);
    EXPECT_EQ(i2c_get_clientdata(client), nullptr);
    EXPECT_EQ(ktest::log(), c.log);
    EXPECT_EQ(ktest::live_allocations(), 0u);
    ktest::reset();
  }
}

// A driver's mutex is seen by the bus as lock and unlock events around the
// transfers made under it, named as mutex_init() named it.
TEST_F(KernelTest, LockEventsInterleaveWithTransfers) {
  kcheck_config config = {0x05};
  sensor1.set_reg(0x0005, 0x12);
  ktest::add_adapter(1, "bus one", &sensor1);
  ASSERT_EQ(ktest::load_module(), 0);
  i2c_client *c = ktest::new_client(1, "kcheck", 0x30, &config);
  ASSERT_TRUE(ktest::bound(c));
  EXPECT_EQ(sensor1.event_strings(),
            (Lines{"L 0 &info->lock", "T 0x30 W 05 -> 1", "T 0x30 R 12 -> 1", "U 0 &info->lock"}));
  EXPECT_EQ(ktest::log(), (Lines{"<6>kcheck 1-0030: kcheck found @ 0x60 (bus one), id 0\n"}));
}

// Locking a mutex twice, unlocking it from another thread, unlocking a free
// one, freeing one that is held and freeing a block twice are reported.
TEST_F(KernelTest, MutexAndHeapMisuseIsReported) {
  expect_violations();
  auto *m = static_cast<struct mutex *>(kzalloc(sizeof(struct mutex), GFP_KERNEL));
  mutex_init(m);
  mutex_lock(m);
  mutex_lock(m);  // would deadlock: reported and refused
  std::thread([m] { mutex_unlock(m); }).join();
  EXPECT_TRUE(mutex_is_locked(m));
  mutex_unlock(m);
  mutex_unlock(m);
  mutex_lock(m);
  kfree(m);
  kfree(m);
  struct mutex never;
  std::memset(&never, 0, sizeof never);
  mutex_lock(&never);
  EXPECT_EQ(seen, (Lines{"mutex_lock: m taken again by thread 0, which holds it",
                         "mutex_unlock: m is held by thread 0, not by thread 1",
                         "mutex_unlock: m is not held", "kfree: freeing m while it is held",
                         "kfree: " + strprintf_ptr(m) + " is not an allocated block (freed twice?)",
                         "mutex_lock: mutex " + strprintf_ptr(&never) +
                             " was never initialised with mutex_init"}));
}

// kzalloc zero-fills, kmalloc does not (the block is poisoned), the
// k-th allocation can be made to fail, and the heap counts what is live.
TEST_F(KernelTest, HeapCountsAndFailsOnRequest) {
  auto *z = static_cast<unsigned char *>(kzalloc(64, GFP_KERNEL));
  auto *p = static_cast<unsigned char *>(kmalloc(64, GFP_KERNEL));
  ASSERT_NE(z, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(z, z + 64, 0), 64);
  EXPECT_EQ(std::count(p, p + 64, 0), 0);
  EXPECT_EQ(ktest::live_allocations(), 2u);
  std::vector<ktest::Allocation> live = ktest::allocations();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].ptr, z);
  EXPECT_EQ(live[0].size, 64u);
  EXPECT_EQ(live[0].flags, GFP_KERNEL | __GFP_ZERO);
  ktest::fail_allocation(2);
  void *first = kzalloc(8, GFP_KERNEL);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(kzalloc(8, GFP_KERNEL), nullptr);
  void *third = kzalloc(8, GFP_KERNEL);
  EXPECT_NE(third, nullptr);
  kfree(first);
  kfree(third);
  kfree(p);
  kfree(z);
  kfree(nullptr);
  EXPECT_EQ(ktest::live_allocations(), 0u);
  EXPECT_EQ(ktest::allocation_count(), 4u);
}

// v4l2_ctrl_query_fill describes standard controls as V4L2 does: name,
// type, flags; booleans get the range 0..1 step 1 whatever is passed; an
// unknown id is -EINVAL. Expected names and flags are those V4L2 gives the
// user and camera class controls.
TEST_F(KernelTest, CtrlQueryFillDescribesStandardControls) {
  struct Case {
    u32 id;
    s32 min, max, step, def;
    int result;
    const char *name;
    u32 type, flags;
    s32 rmin, rmax, rstep;
  } cases[] = {
      {V4L2_CID_BRIGHTNESS, -127, 127, 1, 0, 0, "Brightness", V4L2_CTRL_TYPE_INTEGER,
       V4L2_CTRL_FLAG_SLIDER, -127, 127, 1},
      {V4L2_CID_HUE, -180, 180, 5, 0, 0, "Hue", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER,
       -180, 180, 5},
      {V4L2_CID_EXPOSURE, 0, 255, 1, 128, 0, "Exposure", V4L2_CTRL_TYPE_INTEGER, 0, 0, 255, 1},
      {V4L2_CID_GAIN, 0, 159, 1, 8, 0, "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 0, 159, 1},
      {V4L2_CID_AUTOGAIN, 0, 7, 2, 1, 0, "Gain, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 0, 1, 1},
      {V4L2_CID_VFLIP, 0, 1, 1, 0, 0, "Vertical Flip", V4L2_CTRL_TYPE_BOOLEAN, 0, 0, 1, 1},
      {V4L2_CID_EXPOSURE_AUTO, 0, 1, 1, 1, 0, "Auto Exposure", V4L2_CTRL_TYPE_MENU, 0, 0, 1, 1},
      {V4L2_CID_PRIVATE_BASE, 0, 1, 1, 0, -EINVAL, "", V4L2_CTRL_TYPE_INTEGER, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    v4l2_queryctrl q;
    std::memset(&q, 0xee, sizeof q);
    q.id = c.id;
    q.name[0] = '\0';
    q.minimum = q.maximum = q.step = 0;
    EXPECT_EQ(v4l2_ctrl_query_fill(&q, c.min, c.max, c.step, c.def), c.result);
    EXPECT_EQ(q.type, c.type);
    EXPECT_EQ(q.flags, c.flags);
    EXPECT_STREQ(reinterpret_cast<const char *>(q.name), c.name);
    EXPECT_EQ(q.minimum, c.rmin);
    EXPECT_EQ(q.maximum, c.rmax);
    EXPECT_EQ(q.step, c.rstep);
    if (c.result == 0) {
      EXPECT_EQ(q.default_value, c.def);
    }
  }
  ASSERT_EQ(ktest::ctrl_query_fill_calls().size(), std::size(cases));
  EXPECT_EQ(ktest::ctrl_query_fill_calls()[3].def, 8);

  ktest::fail_ctrl_query_fill(-EIO);
  v4l2_queryctrl q{};
  q.id = V4L2_CID_BRIGHTNESS;
  EXPECT_EQ(v4l2_ctrl_query_fill(&q, -127, 127, 1, 0), -EIO);
  EXPECT_EQ(q.name[0], 0);
  EXPECT_EQ(ktest::ctrl_query_fill_calls().back().result, -EIO);
}

// A chip-identification request is answered when it names the client by
// driver name or by address, marked ambiguous when already answered, and
// left alone otherwise. Expected values: the V4L2 chip-match rules.
TEST_F(KernelTest, ChipIdentAnswersMatchingRequests) {
  sensor1.set_reg(0x0001, 0x12);
  ktest::add_adapter(1, "bus one", &sensor1);
  ASSERT_EQ(ktest::load_module(), 0);
  i2c_client *client = ktest::new_client(1, "kcheck", 0x30);
  v4l2_subdev *sd = ktest::subdev(client);
  ASSERT_NE(sd, nullptr);
  struct Case {
    const char *name;
    u32 type;
    u32 addr;
    const char *driver;
    u32 ident_before;
    u32 ident, revision;
  } cases[] = {
      {"ByDriver", V4L2_CHIP_MATCH_I2C_DRIVER, 0, "kcheck", V4L2_IDENT_NONE, 9999, 0},
      {"ByAddress", V4L2_CHIP_MATCH_I2C_ADDR, 0x30, nullptr, V4L2_IDENT_NONE, 9999, 0},
      {"OtherAddress", V4L2_CHIP_MATCH_I2C_ADDR, 0x31, nullptr, V4L2_IDENT_NONE, 0, 7},
      {"OtherDriver", V4L2_CHIP_MATCH_I2C_DRIVER, 0, "orvanel", V4L2_IDENT_NONE, 0, 7},
      {"Host", V4L2_CHIP_MATCH_HOST, 0, nullptr, V4L2_IDENT_NONE, 0, 7},
      {"Answered", V4L2_CHIP_MATCH_I2C_ADDR, 0x30, nullptr, 5, V4L2_IDENT_AMBIGUOUS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    v4l2_dbg_chip_ident chip{};
    chip.match.type = c.type;
    if (c.driver) std::strcpy(chip.match.name, c.driver);
    else chip.match.addr = c.addr;
    chip.ident = c.ident_before;
    chip.revision = 7;
    EXPECT_EQ(sd->ops->core->g_chip_ident(sd, &chip), 0);
    EXPECT_EQ(chip.ident, c.ident_before == V4L2_IDENT_NONE && c.ident == 0 ? 0u : c.ident);
    EXPECT_EQ(chip.revision, c.revision);
  }
  ktest::ChipIdentCall last = ktest::chip_ident_calls().back();
  EXPECT_EQ(last.client, client);
  EXPECT_EQ(last.ident, 9999u);
  EXPECT_EQ(last.revision, 0u);

  ktest::fail_chip_ident(-EINVAL);
  v4l2_dbg_chip_ident chip{};
  chip.match.type = V4L2_CHIP_MATCH_I2C_ADDR;
  chip.match.addr = 0x30;
  EXPECT_EQ(sd->ops->core->g_chip_ident(sd, &chip), -EINVAL);
  EXPECT_EQ(chip.ident, 0u);
}

}  // namespace
