// SPDX-License-Identifier: GPL-2.0-only
// Tests of the sensor model, reached as a driver reaches it: i2c_transfer()
// on the adapter the model sits on.
#include "sensor_model.h"

#include <linux/errno.h>
#include <linux/i2c.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ktest_gtest.h"

using Lines = std::vector<std::string>;

namespace {

class SensorModelTest : public ktest::Test {
 protected:
  void SetUp() override {
    ktest::Test::SetUp();
    adap = ktest::add_adapter(3, "model bus", &sensor);
  }

  // One single-message transfer written as "w 00 03" (bytes to write) or
  // "r" (read one byte), optionally prefixed by an address "@31 w 01".
  // Returns the result of i2c_transfer, and the byte read in *out.
  int xfer(const std::string &message, std::uint8_t *out = nullptr) {
    std::istringstream in(message);
    std::string word;
    in >> word;
    std::uint16_t addr = sensor.address();
    if (word[0] == '@') {
      addr = static_cast<std::uint16_t>(std::stoi(word.substr(1), nullptr, 16));
      in >> word;
    }
    std::vector<std::uint8_t> buf;
    for (std::string b; in >> b;) buf.push_back(static_cast<std::uint8_t>(std::stoi(b, nullptr, 16)));
    i2c_msg msg{};
    msg.addr = addr;
    if (word == "r") {
      msg.flags = I2C_M_RD;
      buf.assign(1, 0xee);
    }
    msg.len = static_cast<std::uint16_t>(buf.size());
    msg.buf = buf.data();
    int ret = i2c_transfer(adap, &msg, 1);
    if (out) *out = buf.empty() ? 0 : buf[0];
    return ret;
  }

  model::SensorModel sensor{0x30};
  i2c_adapter *adap = nullptr;
};

// The four message forms on the selected page, read back through the bus,
// decoded into register operations. Expected values follow from the
// sensor's protocol: page select, register write, address then data phase.
TEST_F(SensorModelTest, MessagesReachThePagedRegisters) {
  std::uint8_t v = 0;
  EXPECT_EQ(xfer("w 01"), 1);
  EXPECT_EQ(xfer("r", &v), 1);
  EXPECT_EQ(v, 0x12);
  EXPECT_EQ(xfer("w 02"), 1);
  EXPECT_EQ(xfer("r", &v), 1);
  EXPECT_EQ(v, 0x13);
  EXPECT_EQ(xfer("w 00 03"), 1);
  EXPECT_EQ(xfer("w 12 3d"), 1);
  EXPECT_EQ(xfer("w c0 80"), 1);
  EXPECT_EQ(xfer("r", &v), 1);  // the register last addressed: 0xc0
  EXPECT_EQ(v, 0x80);
  EXPECT_EQ(xfer("w 00 00"), 1);
  EXPECT_EQ(xfer("w 12 01"), 1);
  EXPECT_EQ(xfer("w 00"), 1);  // register 0x00 reads back the page
  EXPECT_EQ(xfer("r", &v), 1);
  EXPECT_EQ(v, 0x00);
  EXPECT_EQ(xfer("w 12"), 1);
  EXPECT_EQ(xfer("w 00 03"), 1);  // a page select addresses register 0x00
  EXPECT_EQ(xfer("r", &v), 1);
  EXPECT_EQ(v, 0x03);

  EXPECT_EQ(sensor.reg(0x0312), 0x3d);
  EXPECT_EQ(sensor.reg(0x03c0), 0x80);
  EXPECT_EQ(sensor.reg(0x0012), 0x01);
  EXPECT_EQ(sensor.reg(0x0112), 0x00);
  EXPECT_EQ(sensor.page(), 3);
  EXPECT_EQ(sensor.transfer_count(), 15u);
  EXPECT_EQ(ktest::transfer_count(3), 15u);
  EXPECT_EQ(sensor.ops(), (Lines{"R 0x0001", "R 0x0002", "P 3", "W 0x0312=0x3d", "W 0x03c0=0x80",
                                 "D 0x03c0", "P 0", "W 0x0012=0x01", "R 0x0000", "A 0x0012",
                                 "P 3", "D 0x0300"}));
  EXPECT_EQ(sensor.event_strings().front(), "T 0x30 W 01 -> 1");
  EXPECT_EQ(sensor.event_strings().at(1), "T 0x30 R 12 -> 1");
}

// Messages the sensor does not take are refused and change nothing: other
// addresses are not acknowledged, other shapes and pages beyond 3 refused.
TEST_F(SensorModelTest, RefusesWhatItDoesNotAnswer) {
  struct Case {
    const char *message;
    int result;
    const char *op;
  } cases[] = {
      {"@31 w 00 03", -ENXIO, "? 0x31 W 00 03 (-6)"},
      {"@31 r", -ENXIO, "? 0x31 R [1] (-6)"},
      {"w 12 34 56", -EREMOTEIO, "? 0x30 W 12 34 56 (-121)"},
      {"w", -EREMOTEIO, "? 0x30 W (-121)"},
      {"w 00 04", -EREMOTEIO, "P 4 (-121)"},
  };
  Lines expected;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(xfer(c.message), c.result);
    expected.push_back(c.op);
  }
  EXPECT_EQ(sensor.ops(), expected);
  EXPECT_EQ(sensor.page(), 0);
  EXPECT_EQ(sensor.reg(0x0012), 0);
  sensor.set_nak_error(-EREMOTEIO);
  EXPECT_EQ(xfer("@50 w 01"), -EREMOTEIO);
}

// Each kind of fault fails exactly the transfers it names, with the chosen
// error and without effect; heal() ends them. The sequence is a page
// select, a write, and a read of the same register; the expected results
// follow from which transfer each fault names.
TEST_F(SensorModelTest, FaultsFailTheChosenTransfers) {
  const std::vector<std::string> seq = {"w 00 01", "w 34 aa", "w 34", "r"};
  struct Case {
    const char *name;
    void (*inject)(model::SensorModel &);
    Lines ops;
    std::uint8_t reg0134;
  } cases[] = {
      {"None", [](model::SensorModel &) {},
       {"P 1", "W 0x0134=0xaa", "R 0x0134"}, 0xaa},
      {"SecondTransfer", [](model::SensorModel &s) { s.fail_transfer(2, -EIO); },
       {"P 1", "W 0x0134=0xaa (-5)", "R 0x0134"}, 0x00},
      {"FromThird", [](model::SensorModel &s) { s.fail_from(3, -ETIMEDOUT); },
       {"P 1", "W 0x0134=0xaa", "A 0x0134 (-110)", "D 0x0134 (-110)"}, 0xaa},
      {"All", [](model::SensorModel &s) { s.fail_all(-EREMOTEIO); },
       {"P 1 (-121)", "W 0x0034=0xaa (-121)", "A 0x0034 (-121)", "D 0x0000 (-121)"}, 0x00},
      {"AddressPhases", [](model::SensorModel &s) { s.fail_address_phases(-EIO); },
       {"P 1", "W 0x0134=0xaa", "A 0x0134 (-5)", "D 0x0134"}, 0xaa},
      {"DataPhases", [](model::SensorModel &s) { s.fail_data_phases(-EIO); },
       {"P 1", "W 0x0134=0xaa", "R 0x0134 (-5)"}, 0xaa},
      {"WritesToRegister", [](model::SensorModel &s) { s.fail_writes_to(0x0134, -EBUSY); },
       {"P 1", "W 0x0134=0xaa (-16)", "R 0x0134"}, 0x00},
      {"PageSelect", [](model::SensorModel &s) { s.fail_writes_to(0x0000, -EIO); },
       {"P 1 (-5)", "W 0x0034=0xaa", "R 0x0034"}, 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ktest::reset();
    model::SensorModel s(0x30);
    adap = ktest::add_adapter(3, "model bus", &s);
    c.inject(s);
    for (const std::string &message : seq) xfer(message);
    EXPECT_EQ(s.ops(), c.ops);
    EXPECT_EQ(s.reg(0x0134), c.reg0134);
    s.heal();
    s.clear_log();
    EXPECT_EQ(xfer("w 00 02"), 1);
    EXPECT_EQ(xfer("w 01"), 1);
    EXPECT_EQ(s.ops(), (Lines{"P 2", "A 0x0201"}));
    ktest::remove_adapter(3);  // before s goes
  }
}

// Several threads on one bus: every transfer is performed whole, one at a
// time, and every write lands.
TEST_F(SensorModelTest, ConcurrentTransfersAreSerialised) {
  constexpr int kThreads = 4, kWrites = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kWrites; i++) {
        std::uint8_t buf[2] = {static_cast<std::uint8_t>(0x10 + t), static_cast<std::uint8_t>(i)};
        i2c_msg msg{sensor.address(), 0, 2, buf};
        EXPECT_EQ(i2c_transfer(adap, &msg, 1), 1);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(sensor.transfer_count(), static_cast<std::size_t>(kThreads * kWrites));
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(sensor.reg(static_cast<std::uint16_t>(0x10 + t)), kWrites - 1);
}

}  // namespace
