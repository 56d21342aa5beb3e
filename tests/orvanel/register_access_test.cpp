// SPDX-License-Identifier: GPL-2.0-only
// The driver's register layer, driven on a probed device against the
// sensor model: the exact bytes of every transfer, the page cache, the two
// phases of a read and their failures, list replay, the default list's
// bytes as init sends them, and the lock held across a read-modify-write.
#include <atomic>
#include <cerrno>
#include <thread>

#include "driver_fixture.h"
#include "expected_traffic.h"

namespace orvanel_test {
namespace {

constexpr u8 kInvalidPage = 0xff;

class RegisterTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    probe();
  }

  // Every logged transfer carries one message to the sensor's address.
  void expect_single_messages() {
    for (const model::Event &ev : sensor.events()) {
      if (ev.kind != model::Event::Kind::Transfer) continue;
      ASSERT_EQ(ev.msgs.size(), 1u) << ev.to_string();
      EXPECT_EQ(ev.msgs[0].addr, kAddress) << ev.to_string();
    }
  }
};

// ---- Exact transfers and the page cache ----------------------------------

struct Access {
  bool read;
  u16 reg;
  u8 value;  // written, or expected back
};

struct TransferCase {
  const char *name;
  u8 start_page;               // page cache before the accesses
  std::vector<Access> accesses;
  Lines transfers;             // the bus transfers, in order
  u8 end_page;
};

// Expected bytes follow the sensor's bus protocol: a page select is a
// two-byte write of register 0x00 with the page; a register write sends the
// register number and the value; a read is a one-byte write of the register
// number followed by a separate one-byte read. A page select is sent only
// when the cached page differs, and the first access from an invalid cache
// selects even page 0.
const TransferCase kTransferCases[] = {
    {"ReadFromInvalidCacheSelectsPageZero", kInvalidPage,
     {{true, 0x0001, 0x12}},
     {"T 0x30 W 00 00 -> 1", "T 0x30 W 01 -> 1", "T 0x30 R 12 -> 1"}, 0},
    {"WriteToOtherPageSelectsIt", 0,
     {{false, 0x0312, 0x3d}},
     {"T 0x30 W 00 03 -> 1", "T 0x30 W 12 3d -> 1"}, 3},
    {"SecondWriteOnSamePageSendsNoSelect", 0,
     {{false, 0x0312, 0x3d}, {false, 0x03c0, 0x24}},
     {"T 0x30 W 00 03 -> 1", "T 0x30 W 12 3d -> 1", "T 0x30 W c0 24 -> 1"},
     3},
    {"AcrossPagesSelectsEachTime", 2,
     {{false, 0x0210, 0xd0}, {false, 0x0005, 0x02}, {true, 0x0005, 0x02},
      {false, 0x0134, 0x7d}},
     {"T 0x30 W 10 d0 -> 1", "T 0x30 W 00 00 -> 1", "T 0x30 W 05 02 -> 1",
      "T 0x30 W 05 -> 1", "T 0x30 R 02 -> 1", "T 0x30 W 00 01 -> 1",
      "T 0x30 W 34 7d -> 1"},
     1},
    {"WriteFromInvalidCacheSelectsPageZero", kInvalidPage,
     {{false, 0x0004, 0x00}},
     {"T 0x30 W 00 00 -> 1", "T 0x30 W 04 00 -> 1"}, 0},
    {"RegisterFfOfPageZeroIsPlainWrite", 0,
     {{false, 0x00ff, 0x00}},
     {"T 0x30 W ff 00 -> 1"}, 0},
    {"ReadOnCurrentPage", 3,
     {{false, 0x03ab, 0x82}, {true, 0x03ab, 0x82}},
     {"T 0x30 W ab 82 -> 1", "T 0x30 W ab -> 1", "T 0x30 R 82 -> 1"}, 3},
};

ORVANEL_PRINTS_AS_NAME(TransferCase)

class TransferTest : public RegisterTest,
                     public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, SendsExactBytes) {
  const TransferCase &c = GetParam();
  assume_page(c.start_page);
  for (const Access &a : c.accesses) {
    if (a.read) {
      u8 v = 0;
      ASSERT_EQ(orvanel_shim_read_register(info, a.reg, &v), 0);
      EXPECT_EQ(v, a.value);
    } else {
      ASSERT_EQ(orvanel_shim_write_register(info, a.reg, a.value), 0);
      EXPECT_EQ(sensor.reg(a.reg), a.value);
    }
  }
  EXPECT_EQ(transfers(), c.transfers);
  expect_single_messages();
  EXPECT_EQ(state().page, c.end_page);
  EXPECT_EQ(sensor.page(), c.end_page);
  EXPECT_TRUE(ktest::log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Registers, TransferTest, ::testing::ValuesIn(kTransferCases),
    [](const ::testing::TestParamInfo<TransferCase> &i) {
      return std::string(i.param.name);
    });

TEST_F(RegisterTest, ProbeLeavesPageZeroCached) {
  // Probe read both identification registers on page 0.
  EXPECT_EQ(state().page, 0);
  ASSERT_EQ(orvanel_shim_write_register(info, 0x0010, 0x34), 0);
  EXPECT_EQ(transfers(), Lines{"T 0x30 W 10 34 -> 1"});
}

TEST_F(RegisterTest, RawWriteSendsNoPageSelect) {
  assume_page(kInvalidPage);
  ASSERT_EQ(orvanel_shim_write_i2c(info, 0x12, 0x3d), 0);
  EXPECT_EQ(transfers(), Lines{"T 0x30 W 12 3d -> 1"});
  EXPECT_EQ(state().page, kInvalidPage);
}

// ---- A failed page select -------------------------------------------------

// Bus errors come back unchanged, whatever their number.
const int kBusErrors[] = {-EIO, -EREMOTEIO, -ETIMEDOUT, -ENXIO};

TEST_F(RegisterTest, FailedPageSelectLeavesCacheInvalid) {
  for (int err : kBusErrors) {
    SCOPED_TRACE(err);
    assume_page(0);
    forget();
    sensor.fail_transfer(1, err);
    EXPECT_EQ(orvanel_shim_write_register(info, 0x0312, 0x3d), err);
    EXPECT_EQ(sensor.ops(), Ops{"P 3 (" + std::to_string(err) + ")"});
    EXPECT_EQ(sensor.reg(0x0312), 0);
    EXPECT_EQ(state().page, kInvalidPage);
    EXPECT_TRUE(ktest::log().empty());

    // The sensor's page is unknown now: the next access to that same page
    // selects it again instead of writing into whatever page is current.
    sensor.clear_log();
    ASSERT_EQ(orvanel_shim_write_register(info, 0x0313, 0x01), 0);
    EXPECT_EQ(sensor.ops(), (Ops{"P 3", "W 0x0313=0x01"}));
    EXPECT_EQ(sensor.reg(0x0313), 0x01);
    EXPECT_EQ(sensor.reg(0x0013), 0x00);
    EXPECT_EQ(state().page, 3);
  }
}

// ---- The two phases of a read ---------------------------------------------

enum class ReadFault { None, PageSelect, AddressPhase, DataPhase };

struct ReadCase {
  const char *name;
  ReadFault fault;
  int err;
  Ops ops;
  Lines log;
};

// A read is a page select when needed, an address phase and a data phase.
// Only a failed address phase is logged ("Error %d on register write");
// every failure leaves the caller's byte as it was.
const ReadCase kReadCases[] = {
    {"Succeeds", ReadFault::None, 0, {"P 1", "R 0x0110"}, {}},
    {"PageSelectFails", ReadFault::PageSelect, -EIO, {"P 1 (-5)"}, {}},
    {"AddressPhaseFails", ReadFault::AddressPhase, -EREMOTEIO,
     {"P 1", "A 0x0110 (-121)"}, {address_error_line(-EREMOTEIO)}},
    {"DataPhaseFails", ReadFault::DataPhase, -ETIMEDOUT,
     {"P 1", "R 0x0110 (-110)"}, {}},
};

ORVANEL_PRINTS_AS_NAME(ReadCase)

class ReadTest : public RegisterTest,
                 public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, PhasesAndFailures) {
  const ReadCase &c = GetParam();
  sensor.set_reg(0x0110, 0x5a);
  switch (c.fault) {
    case ReadFault::None: break;
    case ReadFault::PageSelect: sensor.fail_transfer(1, c.err); break;
    case ReadFault::AddressPhase: sensor.fail_address_phases(c.err); break;
    case ReadFault::DataPhase: sensor.fail_data_phases(c.err); break;
  }
  u8 value = 0xa5;
  EXPECT_EQ(orvanel_shim_read_register(info, 0x0110, &value), c.err);
  EXPECT_EQ(value, c.err ? 0xa5 : 0x5a);
  EXPECT_EQ(sensor.ops(), c.ops);
  EXPECT_EQ(ktest::log(), c.log);
  // Never one combined write-and-read transfer with a repeated start.
  expect_single_messages();
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ReadTest, ::testing::ValuesIn(kReadCases),
    [](const ::testing::TestParamInfo<ReadCase> &i) {
      return std::string(i.param.name);
    });

TEST_F(RegisterTest, FailedWriteIsReturnedUnlogged) {
  for (int err : kBusErrors) {
    SCOPED_TRACE(err);
    forget();
    sensor.fail_writes_to(0x0021, err);
    EXPECT_EQ(orvanel_shim_write_register(info, 0x0021, 0x01), err);
    EXPECT_TRUE(ktest::log().empty());
    EXPECT_EQ(state().page, 0);  // the page select was not involved
    sensor.heal();
  }
}

// ---- List replay ----------------------------------------------------------

struct ListCase {
  const char *name;
  std::vector<orvanel_shim_reg> list;  // closed by the end mark below
  int fail_transfer;                   // k-th transfer fails, 0: none
  int result;
  Ops ops;
};

constexpr orvanel_shim_reg kEnd = {0x00ff, 0xff};

// A list runs in order up to the entry 0x00ff/0xff, which is not sent; any
// other value at 0x00ff is a write of register 0xff of page 0; the first
// failing write ends the replay with its error.
const ListCase kListCases[] = {
    {"EndMarkFirstSendsNothing", {kEnd, {0x0010, 0x01}}, 0, 0, {}},
    {"FfWithOtherValueIsWritten",
     {{0x0010, 0x01}, {0x00ff, 0x00}, {0x0011, 0x02}, kEnd}, 0, 0,
     {"W 0x0010=0x01", "W 0x00ff=0x00", "W 0x0011=0x02"}},
    {"StopsAtEndMarkInTheMiddle",
     {{0x0010, 0x01}, kEnd, {0x0011, 0x02}, kEnd}, 0, 0, {"W 0x0010=0x01"}},
    {"SelectsPagesAsItGoes",
     {{0x0010, 0x01}, {0x0112, 0x78}, {0x0113, 0x78}, {0x0312, 0xcb}, kEnd},
     0, 0,
     {"W 0x0010=0x01", "P 1", "W 0x0112=0x78", "W 0x0113=0x78", "P 3",
      "W 0x0312=0xcb"}},
    {"ThirdWriteFails",
     {{0x0010, 0x01}, {0x0011, 0x02}, {0x0012, 0x03}, {0x0013, 0x04}, kEnd},
     3, -EIO, {"W 0x0010=0x01", "W 0x0011=0x02", "W 0x0012=0x03 (-5)"}},
};

ORVANEL_PRINTS_AS_NAME(ListCase)

class ListTest : public RegisterTest,
                 public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, Replays) {
  const ListCase &c = GetParam();
  if (c.fail_transfer) sensor.fail_transfer(c.fail_transfer, -EIO);
  EXPECT_EQ(orvanel_shim_write_array(info, c.list.data()), c.result);
  EXPECT_EQ(sensor.ops(), c.ops);
  EXPECT_TRUE(ktest::log().empty());
  EXPECT_EQ(sensor.reg(0x00ff), 0);  // the end mark never reaches the chip
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ListTest, ::testing::ValuesIn(kListCases),
    [](const ::testing::TestParamInfo<ListCase> &i) {
      return std::string(i.param.name);
    });

// Init replays the default list from an invalid page cache: its first
// 230 transfers are one two-byte write message each, the page select of
// pages 0, 1, 2 and 3 in turn before their 12, 11, 62 and 141 entries, and
// every entry's register and value as the sensor's documented set-up has
// them, 0x0004=0x00 first and 0x03e7=0x04 last. The end mark is not sent.
TEST_F(RegisterTest, InitSendsTheDefaultListAs230TwoByteWrites) {
  ASSERT_EQ(core()->init(sd, 0), 0);
  const std::vector<std::string> t = transfers();
  ASSERT_GE(t.size(), 230u);
  const std::vector<ExpectedOp> want =
      Traffic().list("default list", sensor::kDefaultRegs).transfers(kAddress);
  ASSERT_EQ(want.size(), 230u);
  EXPECT_TRUE(SameTraffic(
      want, std::vector<std::string>(t.begin(), t.begin() + 230)));
  expect_single_messages();
  int n = 0;
  for (const model::Event &ev : sensor.events()) {
    if (ev.kind != model::Event::Kind::Transfer) continue;
    if (++n > 230) break;
    EXPECT_EQ(ev.msgs[0].flags, 0) << "transfer " << n;
    EXPECT_EQ(ev.msgs[0].len, 2u) << "transfer " << n;
  }
  // What follows is frame-rate programming's read of 0x0004: the end mark
  // 0x00ff/0xff never reached the bus.
  EXPECT_EQ(t[230], "T 0x30 W 00 00 -> 1");
  EXPECT_EQ(t[231], "T 0x30 W 04 -> 1");
  EXPECT_EQ(sensor.reg(0x00ff), 0);
}

// ---- Read-modify-write ----------------------------------------------------

TEST_F(RegisterTest, UpdateHoldsLockFromReadToWrite) {
  sensor.set_reg(0x0004, 0xf3);
  int read_done = 0;
  ASSERT_EQ(orvanel_shim_update_register(info, 0x0004, 0x0c, 0x08,
                                         &read_done),
            0);
  EXPECT_EQ(read_done, 1);
  EXPECT_EQ(sensor.reg(0x0004), 0xfb);  // only the masked bits change
  // Traffic of a read then a write, inside one hold of the lock.
  EXPECT_EQ(sensor.ops(true),
            (Ops{"lock &info->reg_mutex", "R 0x0004", "W 0x0004=0xfb",
                 "unlock &info->reg_mutex"}));
}

TEST_F(RegisterTest, SeparateReadAndWriteEachTakeTheLock) {
  u8 v = 0;
  ASSERT_EQ(orvanel_shim_read_register(info, 0x0004, &v), 0);
  ASSERT_EQ(orvanel_shim_write_register(info, 0x0004, v | 1), 0);
  EXPECT_EQ(sensor.ops(true),
            (Ops{"lock &info->reg_mutex", "R 0x0004",
                 "unlock &info->reg_mutex", "lock &info->reg_mutex",
                 "W 0x0004=0x01", "unlock &info->reg_mutex"}));
}

struct UpdateFailCase {
  const char *name;
  bool fail_read;
  int read_done;
  Ops ops;
};

// A failed read ends the update before any write; a failed write comes
// after a read that succeeded. Either way the lock is released.
const UpdateFailCase kUpdateFailCases[] = {
    {"ReadFails", true, 0,
     {"lock &info->reg_mutex", "R 0x0110 (-5)", "unlock &info->reg_mutex"}},
    {"WriteFails", false, 1,
     {"lock &info->reg_mutex", "R 0x0110", "W 0x0110=0x80 (-5)",
      "unlock &info->reg_mutex"}},
};

TEST_F(RegisterTest, UpdateFailures) {
  for (const UpdateFailCase &c : kUpdateFailCases) {
    SCOPED_TRACE(c.name);
    assume_page(1);
    forget();
    if (c.fail_read)
      sensor.fail_data_phases(-EIO);
    else
      sensor.fail_writes_to(0x0110, -EIO);
    int read_done = 0;
    EXPECT_EQ(orvanel_shim_update_register(info, 0x0110, 0x80, 0x80,
                                           &read_done),
              -EIO);
    EXPECT_EQ(read_done, c.read_done);
    EXPECT_EQ(sensor.ops(true), c.ops);
    EXPECT_EQ(sensor.reg(0x0110), 0);
    sensor.heal();
  }
}

// Two host threads updating different bits of 0x0004, the flips and the
// clock divider of the frame rate, never lose each other's bits.
TEST_F(RegisterTest, ConcurrentUpdatesKeepEachOthersBits) {
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::thread flips([&] {
    v4l2_control ctrl{};
    ctrl.id = V4L2_CID_HFLIP;
    for (int i = 0; i < kRounds; ++i) {
      ctrl.value = i % 2;  // ends on
      if (core()->s_ctrl(sd, &ctrl)) ++failures;
    }
  });
  std::thread rates([&] {
    for (int i = 0; i < kRounds; ++i) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe = {1, i % 2 ? 15u : 5u};  // ends on 15
      if (video()->s_parm(sd, &parm)) ++failures;
    }
  });
  flips.join();
  rates.join();
  EXPECT_EQ(failures.load(), 0);
  // Horizontal flip on, clock divider step 1 of 15 frames per second.
  EXPECT_EQ(sensor.reg(0x0004), 0x05);
}

}  // namespace
}  // namespace orvanel_test
