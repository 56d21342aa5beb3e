// SPDX-License-Identifier: GPL-2.0-only
// A model of the orvanel image sensor on its I2C bus, for host tests of the
// driver against the kernel stand-in (tests/kernel/ktest.h).
//
// The sensor has four pages of 256 8-bit registers, reached only through
// bus messages to its 7-bit address:
//
//   write 2 bytes  0x00, p    page select: page p (0..3) for every later access
//   write 2 bytes  r, v       register r of the selected page := v
//   write 1 byte   r          address phase: r is the register to read next
//   read  1 byte              data phase: the register last addressed (by
//                             an address phase or a write), selected page
//
// Registers start at 0 with page 0 selected, except the identification
// registers 0x0001 = 0x12 and 0x0002 = 0x13. Register 0x00 of every page
// reads back the selected page. A message to another address is not
// acknowledged (-ENXIO, or the error set with set_nak_error()); a message of
// another shape, or a select of a page beyond 3, is refused with -EREMOTEIO
// and changes nothing. Refused and failed messages change nothing.
//
// Every transfer is logged in order, together with every lock and unlock of
// a kernel mutex (the kernel tells the buses), in one event log. ops()
// decodes the log into register-level operations:
//
//   "P 3"            page select of page 3
//   "W 0x0312=0x3d"  write of register 0x12 of page 3
//   "R 0x0001"       address phase then data phase of register 0x0001
//   "A 0x0001"       an address phase not followed by a data phase
//   "D 0x0001"       a data phase without its address phase
//   "? 0x31 W 01 02" any other message (address, direction, bytes)
//   "lock &info->reg_mutex", "unlock &info->reg_mutex"  (with_locks)
//
// A failed message gets its error appended: "W 0x0312=0x3d (-5)"; a read
// whose data phase failed reads "R 0x0001 (-5)", one whose address phase
// failed "A 0x0001 (-5)".
//
// Faults: each fail_* makes transfers fail with the chosen negative errno
// (without effect on the registers) until heal(). The model is thread-safe:
// transfers from several threads are performed one at a time.
#ifndef MODEL_SENSOR_MODEL_H
#define MODEL_SENSOR_MODEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ktest.h"

namespace model {

// One message of a logged transfer.
struct Message {
  std::uint16_t addr = 0;
  std::uint16_t flags = 0;           // I2C_M_RD for a read
  std::vector<std::uint8_t> bytes;   // written, or read (empty if it failed)
  std::size_t len = 0;               // the message's length
  int page = 0;                      // page selected when it began
  std::uint8_t pointer = 0;          // register last addressed when it began
  int error = 0;                     // 0, or the negative errno it failed with
};

// One entry of the event log: a transfer, or a kernel mutex taken/released.
struct Event {
  enum class Kind { Transfer, Lock, Unlock };
  Kind kind = Kind::Transfer;
  std::vector<Message> msgs;  // Transfer: its messages, in order
  int result = 0;             // Transfer: what i2c_transfer() returned
  std::string lock;           // Lock/Unlock: the mutex's name
  int thread = 0;             // the thread (ktest::thread_id()) it came from
  // "T 0x30 W 00 03 -> 1", "T 0x30 R 12 -> 1", "T 0x30 W 01 -> -5",
  // "L 0 &info->reg_mutex", "U 0 &info->reg_mutex" (L/U: thread, name).
  std::string to_string() const;
};

class SensorModel : public ktest::BusDevice {
 public:
  static constexpr int kPages = 4;
  static constexpr std::uint8_t kId1 = 0x12;  // register 0x0001
  static constexpr std::uint8_t kId2 = 0x13;  // register 0x0002

  explicit SensorModel(std::uint16_t address = 0x30);

  std::uint16_t address() const { return address_; }

  // ktest::BusDevice
  int master_xfer(struct i2c_msg *msgs, int num) override;
  void lock_event(const ktest::LockEvent &ev) override;

  // Registers, by 16-bit address (page in the high byte). set_reg() does
  // not touch the bus and is not logged.
  std::uint8_t reg(std::uint16_t address) const;
  void set_reg(std::uint16_t address, std::uint8_t value);
  int page() const;
  void set_page(int page);

  // The event log.
  std::vector<Event> events() const;
  std::vector<std::string> event_strings() const;
  std::size_t transfer_count() const;
  std::vector<std::string> ops(bool with_locks = false) const;
  void clear_log();

  // Faults, with err a negative errno. They add up until heal().
  void fail_transfer(int k, int err);  // the k-th transfer from now (1: next)
  void fail_from(int k, int err);      // the k-th from now and all after it
  void fail_all(int err);              // every transfer
  void fail_address_phases(int err);   // every one-byte write
  void fail_data_phases(int err);      // every read
  // Every two-byte write that reaches this register of the selected page
  // (a page select while page p is selected is a write of 0xpp00).
  void fail_writes_to(std::uint16_t address, int err);
  void heal();
  // The error of a message to an address nobody answers (-ENXIO).
  void set_nak_error(int err);

 private:
  // Performs one message to this address; 0 or a negative errno.
  int perform(struct i2c_msg &msg);
  int injected(const struct i2c_msg &msg) const;

  const std::uint16_t address_;
  mutable std::mutex lock_;
  std::uint8_t regs_[kPages][256];
  int page_ = 0;
  std::uint8_t pointer_ = 0;  // register last addressed
  std::vector<Event> log_;
  std::size_t transfers_ = 0;
  std::size_t fail_once_at_ = 0;  // transfer number, 0: none
  int fail_once_err_ = 0;
  std::size_t fail_from_ = 0;
  int fail_from_err_ = 0;
  int fail_address_err_ = 0;
  int fail_data_err_ = 0;
  std::map<std::uint16_t, int> fail_writes_;
  int nak_err_;
};

}  // namespace model

#endif  // MODEL_SENSOR_MODEL_H
