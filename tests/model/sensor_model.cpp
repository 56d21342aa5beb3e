// SPDX-License-Identifier: GPL-2.0-only
// The sensor model: register pages behind the bus messages, the event log
// and its decoding, fault injection.
#include "sensor_model.h"

#include <linux/errno.h>
#include <linux/i2c.h>

#include <cstdio>
#include <cstring>

namespace model {

namespace {

// Plays the sensor's side of the bus: each transfer is numbered, checked against the injected
// faults, applied message by message to the paged registers, and logged with the page and register
// pointer it met. Mutex events join the same log, so their order relative to transfers is kept.
// The decoders work later on a copy of that log and rebuild register names from the recorded
// state, not from the current one. One non-recursive mutex guards registers, log and faults, so a
// method holding it must not call another that takes it.
std::string hex_bytes(const std::vector<std::uint8_t> &bytes) {
  std::string s;
  // Room for a space, two hex digits and the terminator.
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, " %02x", v);
    s += b;
  }
  return s;
}

// Zero means success and adds nothing; -5 turns "R 0x0134" into "R 0x0134 (-5)".
std::string with_error(std::string s, int error) {
  if (error) s += " (" + std::to_string(error) + ")";
  return s;
}

std::string reg_name(int page, std::uint8_t reg) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x%02x", page & 0xff, reg);
  return b;
}

}  // namespace

std::string Event::to_string() const {
  if (kind != Kind::Transfer)
    return std::string(kind == Kind::Lock ? "L " : "U ") + std::to_string(thread) + " " + lock;
  std::string s = "T";
  // Fits the longest 16-bit address, " 0xffff", with its terminator.
  char b[8];
  for (const Message &m : msgs) {
    std::snprintf(b, sizeof b, " 0x%02x", m.addr);
    s += b;
    s += (m.flags & I2C_M_RD) ? " R" : " W";
    s += hex_bytes(m.bytes);
  }
  return s + " -> " + std::to_string(result);
}

SensorModel::SensorModel(std::uint16_t address) : address_(address), nak_err_(-ENXIO) {
  std::memset(regs_, 0, sizeof regs_);
  regs_[0][0x01] = kId1;
  regs_[0][0x02] = kId2;
}

// Looks up the standing faults without changing any state. The message's shape picks the fault: a
// one-byte write is an address phase, a read a data phase, and a two-byte write is looked up by
// register.
int SensorModel::injected(const i2c_msg &msg) const {
  bool read = msg.flags & I2C_M_RD;
  if (!read && msg.len == 1 && fail_address_err_) return fail_address_err_;
  if (read && fail_data_err_) return fail_data_err_;
  if (!read && msg.len == 2) {
    // The key uses the page selected before this message: with page 3 selected, a write to
    // register 0x12 looks up 0x0312, and a page select looks up 0x0300.
    auto it = fail_writes_.find(static_cast<std::uint16_t>((page_ << 8) | msg.buf[0]));
    if (it != fail_writes_.end()) return it->second;
  }
  return 0;
}

int SensorModel::perform(i2c_msg &msg) {
  if (msg.addr != address_ || (msg.flags & I2C_M_TEN)) return nak_err_;
  // Comes before any state change, so an injected fault leaves registers, page and pointer as they
  // were.
  if (int err = injected(msg)) return err;
  bool read = msg.flags & I2C_M_RD;
  if (read) {
    if (msg.len != 1) return -EREMOTEIO;
    // Register 0x00 is answered from the selected page, not from storage. The pointer does not
    // advance, so repeated reads return the same register.
    msg.buf[0] = pointer_ == 0 ? static_cast<std::uint8_t>(page_) : regs_[page_][pointer_];
    return 0;
  }
  if (msg.len == 1) {
    pointer_ = msg.buf[0];
    return 0;
  }
  if (msg.len != 2) return -EREMOTEIO;
  if (msg.buf[0] == 0x00) {
    if (msg.buf[1] >= kPages) return -EREMOTEIO;
    page_ = msg.buf[1];
  } else {
    regs_[page_][msg.buf[0]] = msg.buf[1];
  }
  // Two-byte writes move the pointer too: after "00 03" a bare read addresses register 0x00 and
  // returns 3.
  pointer_ = msg.buf[0];
  return 0;
}

int SensorModel::master_xfer(i2c_msg *msgs, int num) {
  int thread = ktest::thread_id();
  std::lock_guard<std::mutex> g(lock_);
  // Counts failed transfers as well, and numbering starts at 1, which leaves 0 free to mean that
  // no fault is set.
  std::size_t n = ++transfers_;
  int forced = 0;
  // The one-shot fault wins when both name this transfer. It needs no clearing, because the count
  // has moved past its number by the next transfer.
  if (fail_once_at_ && n == fail_once_at_) forced = fail_once_err_;
  else if (fail_from_ && n >= fail_from_) forced = fail_from_err_;

  Event ev;
  ev.kind = Event::Kind::Transfer;
  ev.thread = thread;
  ev.result = num;
  for (int i = 0; i < num; i++) {
    i2c_msg &msg = msgs[i];
    Message m;
    m.addr = msg.addr;
    m.flags = msg.flags;
    m.len = msg.len;
    // Taken before the message runs, since a page select changes the page and ops() must name
    // registers by the one in force at the start.
    m.page = page_;
    m.pointer = pointer_;
    if (!(msg.flags & I2C_M_RD)) m.bytes.assign(msg.buf, msg.buf + msg.len);
    int err = forced ? forced : perform(msg);
    m.error = err;
    // Read data exists only once perform() has filled the buffer; a failed read keeps its byte
    // list empty.
    if (!err && (msg.flags & I2C_M_RD)) m.bytes.assign(msg.buf, msg.buf + msg.len);
    ev.msgs.push_back(m);
    if (err) {
      ev.result = err;
      break;  // the transaction ends at the first failed message
    }
  }
  int result = ev.result;
  log_.push_back(std::move(ev));
  return result;
}

void SensorModel::lock_event(const ktest::LockEvent &lev) {
  Event ev;
  ev.kind = lev.locked ? Event::Kind::Lock : Event::Kind::Unlock;
  ev.lock = lev.name;
  ev.thread = lev.thread;
  std::lock_guard<std::mutex> g(lock_);
  log_.push_back(std::move(ev));
}

std::uint8_t SensorModel::reg(std::uint16_t address) const {
  std::lock_guard<std::mutex> g(lock_);
  int page = address >> 8;
  if (page >= kPages) return 0;
  if ((address & 0xff) == 0) return static_cast<std::uint8_t>(page_);
  return regs_[page][address & 0xff];
}

// Storing to register 0x00 of a page does not select that page, and reads of it still return the
// selected page.
void SensorModel::set_reg(std::uint16_t address, std::uint8_t value) {
  std::lock_guard<std::mutex> g(lock_);
  if ((address >> 8) < kPages) regs_[address >> 8][address & 0xff] = value;
}

int SensorModel::page() const {
  std::lock_guard<std::mutex> g(lock_);
  return page_;
}

void SensorModel::set_page(int page) {
  std::lock_guard<std::mutex> g(lock_);
  if (page >= 0 && page < kPages) page_ = page;
}

std::vector<Event> SensorModel::events() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

std::vector<std::string> SensorModel::event_strings() const {
  std::vector<std::string> out;
  for (const Event &e : events()) out.push_back(e.to_string());
  return out;
}

// Counts what is in the log, so clear_log() brings it back to 0, while the numbering used by the
// faults runs on.
std::size_t SensorModel::transfer_count() const {
  std::lock_guard<std::mutex> g(lock_);
  std::size_t n = 0;
  for (const Event &e : log_) n += e.kind == Event::Kind::Transfer;
  return n;
}

// Pairs each address phase with the data phase after it. A successful one-byte write is first
// output as "A 0x0001"; if the next message is a one-byte read, that line is rewritten in place as
// "R 0x0001".
std::vector<std::string> SensorModel::ops(bool with_locks) const {
  std::vector<Event> log = events();
  std::vector<std::string> out;
  // The address phase waiting for its data phase: its index in out and
  // its register.
  long pending = -1;
  std::string pending_reg;
  for (const Event &e : log) {
    if (e.kind != Event::Kind::Transfer) {
      if (with_locks)
        out.push_back((e.kind == Event::Kind::Lock ? "lock " : "unlock ") + e.lock);
      // Leaves the pending address phase alone, so a lock event between the two phases does not
      // split a read.
      continue;
    }
    for (const Message &m : e.msgs) {
      bool read = m.flags & I2C_M_RD;
      bool ours = m.addr == address_ && !(m.flags & I2C_M_TEN);
      if (ours && read && m.len == 1 && pending >= 0) {
        out[pending] = with_error("R " + pending_reg, m.error);
        pending = -1;
        continue;
      }
      // Any message other than the matching data phase breaks the pair, and the earlier line stays
      // an "A".
      pending = -1;
      if (ours && read && m.len == 1) {
        out.push_back(with_error("D " + reg_name(m.page, m.pointer), m.error));
      } else if (ours && !read && m.len == 1) {
        std::string r = reg_name(m.page, m.bytes[0]);
        out.push_back(with_error("A " + r, m.error));
        // A failed address phase did not move the pointer, so a read after it is shown as "D" with
        // the register really addressed.
        if (!m.error) {
          pending = static_cast<long>(out.size()) - 1;
          pending_reg = r;
        }
      } else if (ours && !read && m.len == 2 && m.bytes[0] == 0x00) {
        out.push_back(with_error("P " + std::to_string(m.bytes[1]), m.error));
      } else if (ours && !read && m.len == 2) {
        char b[24];
        std::snprintf(b, sizeof b, "W %s=0x%02x", reg_name(m.page, m.bytes[0]).c_str(),
                      m.bytes[1]);
        out.push_back(with_error(b, m.error));
      } else {
        char b[16];
        std::snprintf(b, sizeof b, "? 0x%02x %s", m.addr, read ? "R" : "W");
        // A read shows its length instead of bytes, as in "? 0x31 R [1]", since a failed one has
        // none.
        std::string bytes = read ? " [" + std::to_string(m.len) + "]" : hex_bytes(m.bytes);
        out.push_back(with_error(b + bytes, m.error));
      }
    }
  }
  return out;
}

void SensorModel::clear_log() {
  std::lock_guard<std::mutex> g(lock_);
  log_.clear();
}

void SensorModel::fail_transfer(int k, int err) {
  std::lock_guard<std::mutex> g(lock_);
  // Relative to the transfers so far: after 5 of them, k = 2 names number 7. A second call
  // replaces the first.
  fail_once_at_ = transfers_ + static_cast<std::size_t>(k);
  fail_once_err_ = err;
}

void SensorModel::fail_from(int k, int err) {
  std::lock_guard<std::mutex> g(lock_);
  fail_from_ = transfers_ + static_cast<std::size_t>(k);
  fail_from_err_ = err;
}

void SensorModel::fail_all(int err) { fail_from(1, err); }

void SensorModel::fail_address_phases(int err) {
  std::lock_guard<std::mutex> g(lock_);
  fail_address_err_ = err;
}

void SensorModel::fail_data_phases(int err) {
  std::lock_guard<std::mutex> g(lock_);
  fail_data_err_ = err;
}

void SensorModel::fail_writes_to(std::uint16_t address, int err) {
  std::lock_guard<std::mutex> g(lock_);
  fail_writes_[address] = err;
}

// Lifts the faults but keeps registers, page, log, transfer count and the error set by
// set_nak_error().
void SensorModel::heal() {
  std::lock_guard<std::mutex> g(lock_);
  fail_once_at_ = 0;
  fail_from_ = 0;
  fail_address_err_ = 0;
  fail_data_err_ = 0;
  fail_writes_.clear();
}

void SensorModel::set_nak_error(int err) {
  std::lock_guard<std::mutex> g(lock_);
  nak_err_ = err;
}

}  // namespace model
