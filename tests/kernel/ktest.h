// SPDX-License-Identifier: GPL-2.0-only
// ktest: the C++ side of the host stand-in for the Linux 3.0 kernel.
//
// Test code drives a driver built with kernel_c_sources() the way the
// kernel would, and looks at what the kernel saw:
//
//   ktest::reset();                                // fresh kernel state
//   model::SensorModel sensor(0x30);               // tests/model
//   ktest::add_adapter(2, "omap_i2c", &sensor);    // bus 2, sensor on it
//   ktest::load_module();                          // init_module()
//   i2c_client *c = ktest::new_client(2, "orvanel", 0x30, &config);
//   v4l2_subdev *sd = ktest::subdev(c);            // bound by probe
//   sd->ops->core->init(sd, 0);
//   EXPECT_EQ(ktest::log(), (std::vector<std::string>{"<6>orvanel 2-0030: init...\n"}));
//   ktest::unload_module();                        // cleanup_module()
//   EXPECT_EQ(ktest::live_allocations(), 0u);
//
// ktest_gtest.h has a GoogleTest fixture that resets the kernel around each
// test and turns misuse of the kernel interfaces (unlocking a mutex the
// thread does not hold, locking one twice, freeing a block twice...) into
// test failures.
//
// Everything here is safe to call from several threads; the kernel state is
// process-wide, one kernel per test program.
#ifndef KTEST_H
#define KTEST_H

#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <linux/videodev2.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ktest {

// ---- Kernel state --------------------------------------------------------

// Returns the kernel to its boot state: unloads a loaded module (its exit
// function runs), removes every client, adapter, driver and board
// declaration, frees what is still allocated, and clears the log, the
// recorded calls, the injected failures and the misuse reports.
void reset();

// A small number naming the calling thread: 0 for the first thread that
// asks after reset(), then 1, 2, ...
int thread_id();

// Misuse of the kernel interfaces, in order, e.g.
// "mutex_unlock: &info->reg_mutex is held by thread 0, not by thread 1".
std::vector<std::string> violations();
// Also called at once for each new report (the fixture makes it a failure).
void set_violation_handler(std::function<void(const std::string &)> handler);

// ---- Kernel log ----------------------------------------------------------

// Every printk, one entry per call, byte for byte as formatted: level
// marker, text and trailing newline ("<6>orvanel 2-0030: init...\n").
std::vector<std::string> log();
// Only the lines the module printed, without the kernel's own (the I2C
// core's "probe of 2-0030 failed with error -5", for instance).
std::vector<std::string> driver_log();
void clear_log();

// ---- Kernel heap ---------------------------------------------------------

// Blocks from kmalloc/kzalloc not yet given back with kfree.
std::size_t live_allocations();
// Successful kmalloc/kzalloc calls since reset().
std::size_t allocation_count();
// The size and flags of each live block, oldest first.
struct Allocation {
  const void *ptr;
  std::size_t size;
  gfp_t flags;
};
std::vector<Allocation> allocations();
// Makes the k-th allocation from now (1: the next one) return NULL.
void fail_allocation(int k = 1);

// ---- I2C -----------------------------------------------------------------

// A lock or unlock of a kernel mutex, as the bus devices see it.
struct LockEvent {
  std::string name;  // the name mutex_init() gave it, "&info->reg_mutex"
  const struct mutex *lock;
  int thread;        // thread_id() of the thread that took or released it
  bool locked;       // true: taken, false: released
};

// What sits on an adapter's bus: it performs each transfer. The sensor
// model is one.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // Performs the num messages of one i2c_transfer() as one bus
  // transaction; returns num or a negative errno. Called with the
  // adapter's bus lock held, from the driver's thread.
  virtual int master_xfer(struct i2c_msg *msgs, int num) = 0;
  // Told about every kernel mutex lock and unlock, in the order they
  // happen: right after a lock is taken and right before it is released.
  virtual void lock_event(const LockEvent &) {}
};

// Adds I2C adapter number nr named name, with bus (may be null: nothing
// answers) on it, and creates the devices the board declared for bus nr.
// The bus must outlive the adapter (reset() removes it).
struct i2c_adapter *add_adapter(int nr, const std::string &name,
                                BusDevice *bus);
// Removes the adapter and, first, every client on it.
void remove_adapter(int nr);
// i2c_transfer() calls on adapter nr since reset().
std::size_t transfer_count(int nr);

// Declares an I2C device on bus nr, as a board or the camera host does
// with i2c_new_device(): name ("orvanel"), 7-bit address, platform data.
// If a registered driver names it in its id table, it is probed at once.
// Null if the bus does not exist or the address is taken or invalid.
struct i2c_client *new_client(int nr, const std::string &name,
                              unsigned short addr,
                              void *platform_data = nullptr);
// i2c_unregister_device(): removes the driver from it first when bound.
void remove_client(struct i2c_client *client);
// Declares a device for bus nr before the adapter exists, as a board file
// does with i2c_register_board_info().
void declare_board_device(int nr, const std::string &name, unsigned short addr,
                          void *platform_data = nullptr);
// The clients on bus nr, in the order they were created.
std::vector<struct i2c_client *> clients(int nr);

// Whether a driver is bound to the client (its probe succeeded).
bool bound(const struct i2c_client *client);
// The result of the last probe of the client, 0 if never probed.
int probe_result(const struct i2c_client *client);
// The client's sub-device: its client data, as v4l2_i2c_subdev_init()
// stored it at probe. Null when not bound.
struct v4l2_subdev *subdev(const struct i2c_client *client);

// The I2C core's calls into drivers, in order: "probe 2-0030 orvanel",
// "remove 2-0030 orvanel" (and " -> <result>" when not 0).
std::vector<std::string> driver_calls();

// Makes the next i2c_register_driver() fail with err.
void fail_driver_registration(int err);

// ---- Module --------------------------------------------------------------

// Loads the module linked into the test program: calls its init function
// (module_init). Returns its result; the module stays unloaded when it is
// not 0. -EEXIST when already loaded, -ENOENT without a module.
int load_module();
// Unloads it: calls its exit function (module_exit). -ENOENT when not
// loaded, -EBUSY without an exit function, -EWOULDBLOCK while a camera
// host holds one of its sub-devices.
int unload_module();
bool module_loaded();

// The module information, as modinfo shows it.
struct ModInfo {
  std::string name;         // the module's name
  std::string license;      // "GPL"
  std::string description;
  std::vector<std::string> aliases;  // from the device table: "i2c:orvanel"
  // Every "tag=value" of the module, in order (aliases last, as the module
  // build adds them).
  std::vector<std::pair<std::string, std::string>> tags;
};
ModInfo modinfo();

// ---- V4L2 ----------------------------------------------------------------

// Registers the sub-device with the test's camera host (a v4l2_device of
// the harness), which holds the module while it is registered.
int register_subdev(struct v4l2_subdev *sd);
// The sub-devices currently registered with the harness's camera host.
std::vector<struct v4l2_subdev *> registered_subdevs();
// Every v4l2_device_unregister_subdev() argument, in order.
std::vector<struct v4l2_subdev *> unregister_subdev_calls();

// A v4l2_chip_ident_i2c_client() call: its arguments and result.
struct ChipIdentCall {
  struct i2c_client *client;
  struct v4l2_dbg_chip_ident *chip;
  u32 ident;
  u32 revision;
  int result;
};
std::vector<ChipIdentCall> chip_ident_calls();
// Makes every later call return err without touching the request (0: heal).
void fail_chip_ident(int err);

// A v4l2_ctrl_query_fill() call: the control id, the range and default
// passed, and the result.
struct QueryFillCall {
  u32 id;
  s32 min, max, step, def;
  int result;
};
std::vector<QueryFillCall> ctrl_query_fill_calls();
// Makes every later call return err without filling the record (0: heal).
void fail_ctrl_query_fill(int err);

}  // namespace ktest

#endif  // KTEST_H
