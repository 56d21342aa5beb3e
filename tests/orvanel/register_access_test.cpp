// The driver's register layer and register tables, driven on a probed
// device against the sensor model: the exact bytes of every transfer, the
// page cache, the two phases of a read and their failures, list replay,
// and the lock held across a read-modify-write.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "driver_fixture.h"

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

TEST_F(RegisterTest, DefaultListFromInvalidCacheIs230Writes) {
  assume_page(kInvalidPage);
  ASSERT_EQ(orvanel_shim_write_array(info, orvanel_shim_list(
                                               ORVANEL_SHIM_DEFAULT_REGS)),
            0);
  const std::vector<std::string> t = transfers();
  ASSERT_EQ(t.size(), 230u);
  expect_single_messages();
  for (const model::Event &ev : sensor.events()) {
    if (ev.kind != model::Event::Kind::Transfer) continue;
    EXPECT_EQ(ev.msgs[0].flags, 0);
    EXPECT_EQ(ev.msgs[0].len, 2u);
  }
  // One page select per page, in turn, before its 12, 11, 62 and 141
  // entries; the list opens with 0x0004=0x00 and ends with 0x03e7=0x04.
  EXPECT_EQ(t[0], "T 0x30 W 00 00 -> 1");
  EXPECT_EQ(t[1], "T 0x30 W 04 00 -> 1");
  EXPECT_EQ(t[13], "T 0x30 W 00 01 -> 1");
  EXPECT_EQ(t[25], "T 0x30 W 00 02 -> 1");
  EXPECT_EQ(t[88], "T 0x30 W 00 03 -> 1");
  EXPECT_EQ(t[229], "T 0x30 W e7 04 -> 1");
  const Ops ops = sensor.ops();
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                          [](const std::string &s) { return s[0] == 'P'; }),
            4);
  EXPECT_EQ(state().page, 3);
}

// ---- The tables -------------------------------------------------------------

struct ListShape {
  int list;
  const char *name;
  int entries;
};

// Entry counts of the sensor's register set-up: the full default set-up,
// one register per format, six per window.
const ListShape kListShapes[] = {
    {ORVANEL_SHIM_DEFAULT_REGS, "default", 226},
    {ORVANEL_SHIM_YUV422_REGS, "yuv422", 1},
    {ORVANEL_SHIM_RGB565_REGS, "rgb565", 1},
    {ORVANEL_SHIM_VGA_REGS, "vga", 6},
    {ORVANEL_SHIM_QVGA_REGS, "qvga", 6},
    {ORVANEL_SHIM_QQVGA_REGS, "qqvga", 6},
};

std::vector<orvanel_shim_reg> entries_of(int list) {
  std::vector<orvanel_shim_reg> out;
  for (const orvanel_shim_reg *r = orvanel_shim_list(list);
       !(r->reg == kEnd.reg && r->value == kEnd.value); ++r)
    out.push_back(*r);
  return out;
}

TEST(RegisterTables, CountsAndInvariants) {
  for (const ListShape &s : kListShapes) {
    SCOPED_TRACE(s.name);
    std::vector<orvanel_shim_reg> e = entries_of(s.list);
    EXPECT_EQ(static_cast<int>(e.size()), s.entries);
    for (std::size_t i = 0; i < e.size(); ++i) {
      SCOPED_TRACE(e[i].reg);
      // Sorted strictly ascending: no address twice.
      if (i > 0) {
        EXPECT_LT(e[i - 1].reg, e[i].reg);
      }
      EXPECT_LE(e[i].reg >> 8, 3);              // pages 0 to 3
      EXPECT_NE(e[i].reg & 0xff, 0);            // no page-select register
      EXPECT_NE(e[i].reg, kEnd.reg);            // no end-mark address
    }
  }
}

TEST(RegisterTables, DefaultListPagesAndEnds) {
  std::vector<orvanel_shim_reg> e = entries_of(ORVANEL_SHIM_DEFAULT_REGS);
  ASSERT_EQ(e.size(), 226u);
  int per_page[4] = {};
  for (const orvanel_shim_reg &r : e) ++per_page[r.reg >> 8];
  EXPECT_EQ(per_page[0], 12);
  EXPECT_EQ(per_page[1], 11);
  EXPECT_EQ(per_page[2], 62);
  EXPECT_EQ(per_page[3], 141);
  EXPECT_EQ(e.front().reg, 0x0004);
  EXPECT_EQ(e.front().value, 0x00);
  EXPECT_EQ(e.back().reg, 0x03e7);
  EXPECT_EQ(e.back().value, 0x04);
}

// The set-up's values for the registers that frame-rate programming, the
// formats and the windows write again: the default list matches 30 frames
// per second, YUYV and 640x480, except 0x0005 (0x03), which no window has.
TEST(RegisterTables, DefaultListAgreesWithFirstEntries) {
  std::vector<orvanel_shim_reg> e = entries_of(ORVANEL_SHIM_DEFAULT_REGS);
  auto value_of = [&](u16 reg) {
    for (const orvanel_shim_reg &r : e)
      if (r.reg == reg) return static_cast<int>(r.value);
    return -1;
  };
  EXPECT_EQ(value_of(0x0004), 0x00);
  EXPECT_EQ(value_of(0x0020), 0x00);
  EXPECT_EQ(value_of(0x0021), 0x01);
  EXPECT_EQ(value_of(0x0023), 0x01);
  EXPECT_EQ(value_of(0x0134), 0x7d);
  for (const orvanel_shim_reg &r : entries_of(ORVANEL_SHIM_VGA_REGS))
    if (r.reg != 0x0005) {
      EXPECT_EQ(value_of(r.reg), r.value) << r.reg;
    }
  EXPECT_EQ(value_of(0x0005), 0x03);
  EXPECT_EQ(value_of(0x0312), entries_of(ORVANEL_SHIM_YUV422_REGS)[0].value);
  // Registers written only outside the lists.
  for (u16 reg : {0x0003, 0x0110, 0x0132, 0x03ac}) EXPECT_EQ(value_of(reg), -1);
}

struct WindowShape {
  int width, height, list;
  u8 scaler;  // 0x0005
};

// Windows, largest first; each list writes 0x0005 and the window size
// registers 0x03c0..0x03c4: low bytes in 0x03c2/0x03c4, the bits above as
// (width >> 8) * 16 + (height >> 8) * 4 in 0x03c0.
const WindowShape kWindows[] = {
    {640, 480, ORVANEL_SHIM_VGA_REGS, 0x02},
    {320, 240, ORVANEL_SHIM_QVGA_REGS, 0x01},
    {160, 120, ORVANEL_SHIM_QQVGA_REGS, 0x00},
};

TEST(RegisterTables, WindowsEncodeTheirSize) {
  ASSERT_EQ(orvanel_shim_win_size_count(), 3);
  for (int i = 0; i < 3; ++i) {
    const WindowShape &w = kWindows[i];
    SCOPED_TRACE(w.width);
    orvanel_shim_win_size ws{};
    orvanel_shim_get_win_size(i, &ws);
    EXPECT_EQ(ws.width, w.width);
    EXPECT_EQ(ws.height, w.height);
    EXPECT_EQ(ws.regs, w.list);
    std::vector<orvanel_shim_reg> e = entries_of(w.list);
    ASSERT_EQ(e.size(), 6u);
    const u16 regs[] = {0x0005, 0x03c0, 0x03c1, 0x03c2, 0x03c3, 0x03c4};
    const int values[] = {w.scaler,
                          (w.width >> 8) * 16 + (w.height >> 8) * 4, 0,
                          w.width & 0xff, 0, w.height & 0xff};
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(e[k].reg, regs[k]);
      EXPECT_EQ(e[k].value, values[k]) << regs[k];
    }
  }
}

// Formats: YUYV (JPEG colorspace) first, then RGB565 (sRGB); each selects
// its output with register 0x0312.
TEST(RegisterTables, Formats) {
  ASSERT_EQ(orvanel_shim_format_count(), 2);
  orvanel_shim_format f{};
  orvanel_shim_get_format(0, &f);
  EXPECT_EQ(f.code, 0x2008u);
  EXPECT_EQ(f.colorspace, static_cast<u32>(V4L2_COLORSPACE_JPEG));
  EXPECT_EQ(f.regs, ORVANEL_SHIM_YUV422_REGS);
  orvanel_shim_get_format(1, &f);
  EXPECT_EQ(f.code, 0x1008u);
  EXPECT_EQ(f.colorspace, static_cast<u32>(V4L2_COLORSPACE_SRGB));
  EXPECT_EQ(f.regs, ORVANEL_SHIM_RGB565_REGS);
  EXPECT_EQ(entries_of(ORVANEL_SHIM_YUV422_REGS)[0].reg, 0x0312);
  EXPECT_EQ(entries_of(ORVANEL_SHIM_YUV422_REGS)[0].value, 0x3d);
  EXPECT_EQ(entries_of(ORVANEL_SHIM_RGB565_REGS)[0].reg, 0x0312);
  EXPECT_EQ(entries_of(ORVANEL_SHIM_RGB565_REGS)[0].value, 0xcb);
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
