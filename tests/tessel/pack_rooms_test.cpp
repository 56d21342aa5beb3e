// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's rooms on their own, through its library: the command-line
// numbers, how the work is cut for a block size and the cores, when a job
// or a chunk may be taken, and the order of the records in each window;
// the work queue's steps; and the same-file check both programs share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "options.h"
#include "plan.h"
#include "system.h"
#include "window_order.h"
#include "work_queue.h"

namespace {

struct SizeCase {
  const char* text;
  bool ok;
  uint64_t value;
};

TEST(PackOptions, SizesTakeDecimalHexAndBinarySuffixes) {
  const SizeCase cases[] = {
      {"0", true, 0},
      {"512", true, 512},
      {"0x200", true, 512},
      {"0X1f", true, 31},
      {"64K", true, 65536},
      {"64k", true, 65536},
      {"1M", true, uint64_t(1) << 20},
      {"2g", true, uint64_t(2) << 30},
      {"0x10K", true, 16384},
      {"18446744073709551615", true, UINT64_MAX},
      {"17179869183G", true, uint64_t(17179869183) << 30},
      // Past 64 bits, with or without the suffix.
      {"18446744073709551616", false, 0},
      {"17179869184G", false, 0},
      // Signs, blanks, empty text, trailing bytes, a suffix alone.
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1KB", false, 0},
      {"K", false, 0},
      {"0x", false, 0},
      {"12T", false, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 7;
    EXPECT_EQ(pack::parseSize(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : uint64_t(7)) << "a refused text leaves the value alone";
  }
}

struct PlanCase {
  const char* name;
  uint64_t blockSize;
  unsigned cores;
  pack::Plan want;  // workers, window, perJob, jobs, chunk
};

TEST(PackPlan, CutsTheWorkForBlockSizeAndCores) {
  const PlanCase cases[] = {
      // 16 MiB windows, 256 KiB jobs, a 16 MiB ring.
      {"64K on one core", 65536, 1, {1, 256, 4, 64, 256}},
      {"64K on eight", 65536, 8, {8, 256, 4, 64, 256}},
      // Small blocks: a job holds at most 1024 records, a window 2^18,
      // the ring 2^16 records.
      {"512 bytes on four", 512, 4, {4, 32768, 512, 64, 32768}},
      {"one byte on two", 1, 2, {2, 262144, 1024, 64, 262144}},
      // Blocks beyond the window: one record a window and a job, a chunk
      // of one window a worker, one slot more than workers.
      {"32M on three", uint64_t(32) << 20, 3, {3, 1, 1, 4, 3}},
      // No more than 256 MiB compressed at once, but one block.
      {"128M on eight", uint64_t(128) << 20, 8, {2, 1, 1, 3, 2}},
      {"largest on four", 0x7fffffff, 4, {1, 1, 1, 2, 1}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    pack::Plan p = pack::Plan::of(c.blockSize, c.cores);
    EXPECT_EQ(p.workers, c.want.workers);
    EXPECT_EQ(p.window, c.want.window);
    EXPECT_EQ(p.perJob, c.want.perJob);
    EXPECT_EQ(p.jobs, c.want.jobs);
    EXPECT_EQ(p.chunk, c.want.chunk);
  }
}

struct FitCase {
  const char* name;
  uint64_t blockSize;
  unsigned cores;
  uint64_t blocks;
  pack::Plan want;
};

TEST(PackPlan, FitsASmallImage) {
  const FitCase cases[] = {
      // Three blocks: one job of three, one slot, one worker, the chunk one
      // whole window.
      {"three 64K blocks", 65536, 8, 3, {1, 256, 3, 1, 256}},
      // Ten jobs' worth on four cores: all four work, ten slots would do
      // but the ring keeps its size.
      {"forty 64K blocks", 65536, 4, 40, {4, 256, 4, 10, 256}},
      // An empty image takes one job of one record, and a chunk of one
      // block.
      {"empty", 65536, 4, 0, {1, 256, 1, 1, 1}},
      // Large blocks: the chunk no larger than the image's windows.
      {"two 32M blocks on eight", uint64_t(32) << 20, 8, 2, {2, 1, 1, 2, 2}},
      {"one 32M block on eight", uint64_t(32) << 20, 8, 1, {1, 1, 1, 1, 1}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    pack::Plan p = pack::Plan::of(c.blockSize, c.cores);
    p.fitImage(c.blocks);
    EXPECT_EQ(p.workers, c.want.workers);
    EXPECT_EQ(p.window, c.want.window);
    EXPECT_EQ(p.perJob, c.want.perJob);
    EXPECT_EQ(p.jobs, c.want.jobs);
    EXPECT_EQ(p.chunk, c.want.chunk);
  }
}

TEST(PackPlan, BlocksOfAnImageCountAPartialLastOne) {
  EXPECT_EQ(pack::blocksOf(0, 512), 0u);
  EXPECT_EQ(pack::blocksOf(1, 512), 1u);
  EXPECT_EQ(pack::blocksOf(512, 512), 1u);
  EXPECT_EQ(pack::blocksOf(513, 512), 2u);
  EXPECT_EQ(pack::blocksOf(UINT64_MAX, 0x7fffffff), UINT64_MAX / 0x7fffffff + 1);
}

struct ClaimCase {
  const char* name;
  uint64_t first, total, available, written;
  bool claimable;
};

TEST(PackPlan, AJobIsClaimableWithItsRecordsAtHandAndItsSlotFree) {
  pack::Plan p;
  p.perJob = 4;
  p.jobs = 3;  // the ring holds records written .. written + 11
  const ClaimCase cases[] = {
      {"first job, all at hand", 0, 100, 100, 0, true},
      {"its last record not at hand", 0, 100, 3, 0, false},
      {"exactly at hand", 0, 100, 4, 0, true},
      {"a short last job of the image", 96, 98, 98, 88, true},
      {"past the image", 100, 100, 100, 96, false},
      {"the ring full", 12, 100, 100, 0, false},
      {"the ring's last slot", 8, 100, 100, 0, true},
      {"a slot freed by a write", 12, 100, 100, 4, true},
      {"count not known yet", 0, UINT64_MAX, 4, 0, true},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.claimable(c.first, c.total, c.available, c.written), c.claimable);
  }
  EXPECT_EQ(p.slotOf(0), 0u);
  EXPECT_EQ(p.slotOf(4), 1u);
  EXPECT_EQ(p.slotOf(12), 0u);
}

TEST(PackPlan, AChunkIsFreeOnceTheChunkTwoBeforeItIsWritten) {
  pack::Plan p;
  p.chunk = 10;
  struct {
    uint64_t block, written;
    bool free;
  } const cases[] = {
      {0, 0, true},   {19, 0, true},  // the two buffers' first use
      {20, 0, false}, {20, 9, false}, {20, 10, true},
      {35, 19, false}, {35, 20, true}, {41, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + " after " + std::to_string(c.written));
    EXPECT_EQ(p.chunkFree(c.block, c.written), c.free);
  }
}

std::vector<uint64_t> orderOf(pack::WindowOrder& order, uint64_t first, uint64_t size) {
  std::vector<uint64_t> v(size);
  order.next(first, size, v.data());
  return v;
}

TEST(PackWindowOrder, AscendingWithoutAShuffle) {
  pack::WindowOrder order(false, 99);
  EXPECT_EQ(orderOf(order, 0, 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(orderOf(order, 5, 3), (std::vector<uint64_t>{5, 6, 7}));
}

TEST(PackWindowOrder, ASeedGivesTheSameOrderOnEveryPlatform) {
  // Streams made anywhere with the same seed agree: the generator is
  // continued from window to window, never started again.
  pack::WindowOrder one(true, 1);
  EXPECT_EQ(orderOf(one, 0, 8), (std::vector<uint64_t>{4, 6, 3, 5, 1, 7, 2, 0}));
  EXPECT_EQ(orderOf(one, 8, 5), (std::vector<uint64_t>{10, 11, 9, 12, 8}));
  pack::WindowOrder other(true, 0xfeed);
  EXPECT_EQ(orderOf(other, 100, 6), (std::vector<uint64_t>{105, 101, 103, 100, 102, 104}));
}

TEST(PackWindowOrder, EachWindowIsAPermutationOfItsRecords) {
  for (uint64_t size : {1u, 2u, 3u, 64u, 1000u}) {
    SCOPED_TRACE(size);
    pack::WindowOrder order(true, size);
    std::vector<uint64_t> v = orderOf(order, 1000, size);
    std::sort(v.begin(), v.end());
    std::vector<uint64_t> want(size);
    std::iota(want.begin(), want.end(), 1000);
    EXPECT_EQ(v, want);
  }
}

std::string stepName(const pack::WorkQueue::Step& s) {
  const char* kinds[] = {"finished", "write", "advance", "compress"};
  return std::string(kinds[s.kind]) + " " + std::to_string(s.first) + "+" +
         std::to_string(s.records);
}

TEST(PackWorkQueue, OneThreadCompressesWritesAndAdvancesInOrder) {
  pack::Plan plan;
  plan.perJob = 2;
  plan.jobs = 2;  // two jobs ahead of the writer at most
  pack::WorkQueue queue(plan);
  ASSERT_TRUE(queue.allocate());
  uint64_t wantMore = 3;  // the image has 5 records, brought in 3 then 2
  auto mayAdvance = [&](uint64_t) { return queue.available() < wantMore; };
  std::vector<std::string> steps;
  for (;;) {
    pack::WorkQueue::Step step = queue.next(mayAdvance, true);
    steps.push_back(stepName(step));
    if (step.kind == pack::WorkQueue::Step::kFinished) break;
    if (step.kind == pack::WorkQueue::Step::kAdvance) {
      queue.publish(wantMore);
      if (wantMore == 5) queue.setTotal(5);
      wantMore = 5;
    } else if (step.kind == pack::WorkQueue::Step::kCompress) {
      queue.done(step.first);
    } else {
      queue.written(step.records);
    }
    ASSERT_LT(steps.size(), 20u) << "no end";
  }
  // The oldest job once done comes first, then more of the image, then a
  // job to compress: the image is brought in whole before any job, and
  // each job is written as soon as it is compressed.
  EXPECT_EQ(steps, (std::vector<std::string>{"advance 0+0", "advance 0+0", "compress 0+2",
                                             "write 0+2", "compress 2+2", "write 2+2",
                                             "compress 4+1", "write 4+1", "finished 0+0"}));
}

TEST(PackWorkQueue, WorkersClaimNothingOnceStoppedOrAllClaimed) {
  pack::Plan plan;
  plan.perJob = 4;
  plan.jobs = 4;
  pack::WorkQueue queue(plan);
  ASSERT_TRUE(queue.allocate());
  queue.publish(6);
  queue.setTotal(6);
  uint64_t first = 99, records = 99;
  ASSERT_TRUE(queue.claim(first, records));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(records, 4u);
  ASSERT_TRUE(queue.claim(first, records));
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(records, 2u) << "the image's last job is short";
  EXPECT_FALSE(queue.claim(first, records)) << "every job claimed";
  pack::WorkQueue stopped(plan);
  ASSERT_TRUE(stopped.allocate());
  stopped.stop();
  EXPECT_FALSE(stopped.claim(first, records));
}

// Opens path for reading, or fails the test.
int openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

TEST(SystemSameFile, OneRegularFileUnderAnyDescriptor) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("samefile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string a = (dir / "a").string(), b = (dir / "b").string(), link = (dir / "link").string();
  for (const std::string& p : {a, b}) ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
  fs::create_hard_link(a, link);
  int fa = openFile(a), fb = openFile(b), fl = openFile(link), fn = openFile("/dev/null");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct stat sa, sn, sp;
  ASSERT_EQ(::fstat(fa, &sa), 0);
  ASSERT_EQ(::fstat(fn, &sn), 0);
  ASSERT_EQ(::fstat(pipeFds[0], &sp), 0);
  EXPECT_TRUE(tessel::sameFile(fa, sa));
  EXPECT_TRUE(tessel::sameFile(fl, sa)) << "a hard link is the same file";
  EXPECT_FALSE(tessel::sameFile(fb, sa));
  EXPECT_FALSE(tessel::sameFile(fn, sa));
  // Only files and block devices can be written over: a character device
  // or a pipe is never the same, even as itself.
  EXPECT_FALSE(tessel::sameFile(fn, sn));
  EXPECT_FALSE(tessel::sameFile(pipeFds[0], sp));
  EXPECT_FALSE(tessel::sameFile(-1, sa)) << "a closed descriptor";
  for (int fd : {fa, fb, fl, fn, pipeFds[0], pipeFds[1]}) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
