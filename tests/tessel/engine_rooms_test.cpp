// SPDX-License-Identifier: GPL-2.0-only
// tessel's engine rooms on their own, in-process through tessel_core: the
// ordered output (marks and messages in stream order whatever order the
// batches finish in, a mark announced while input is awaited), the queue
// (claims), the flow (retiring workers, an empty batch given back) and the
// pool (batches and chunks). Standard output and standard error are memory
// files for the time of a test: the image the writer places into and the
// messages it prints.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "batch_builder.h"
#include "flow.h"
#include "inflater.h"
#include "ordered_output.h"
#include "pool.h"
#include "queue.h"
#include "tessel_run.h"
#include "writer.h"

namespace {

using tessel::Batch;
using tesseltest::progressMarks;

// Standard output and error on memory files while it lives, or until
// restore(). GoogleTest prints on standard output too: a test takes what
// it needs while redirected and checks it after restore(), so that its
// failures are seen.
class Redirected {
 public:
  Redirected() {
    for (int i = 0; i < 2; ++i) {
      saved_[i] = ::dup(kFds[i]);
      int fd = ::memfd_create(i == 0 ? "image" : "stderr", MFD_CLOEXEC);
      ::dup2(fd, kFds[i]);
      ::close(fd);
    }
  }
  ~Redirected() { restore(); }
  void restore() {
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      ::dup2(saved_[i], kFds[i]);
      ::close(saved_[i]);
      saved_[i] = -1;
    }
  }
  static std::string image() { return contents(STDOUT_FILENO); }
  static std::string err() { return contents(STDERR_FILENO); }

 private:
  static std::string contents(int fd) {
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) return s;
      s.append(buf, size_t(n));
      at += n;
    }
  }
  static constexpr int kFds[2] = {STDOUT_FILENO, STDERR_FILENO};
  int saved_[2] = {-1, -1};
};

constexpr uint32_t kBlockSize = 16;

// A batch of blocks already inflated, as a worker leaves them: block n
// holds the byte 'a' + n, or comes with the status given.
struct FakeBatch {
  Batch batch;
  explicit FakeBatch(std::vector<uint32_t> numbers, int status = Z_OK) {
    batch.output.allocate(numbers.size() * kBlockSize);
    for (uint32_t n : numbers) {
      tessel::Block block;
      block.number = n;
      block.size = kBlockSize;
      block.out = batch.used;
      block.inflated = true;
      block.status = status;
      block.produced = kBlockSize;
      std::memset(batch.output.data.get() + block.out, 'a' + int(n), kBlockSize);
      batch.used += kBlockSize;
      tessel::Job job;
      job.what = block;
      batch.jobs.push_back(job);
    }
    batch.claimed = batch.jobs.size();
  }
  void finish() { batch.finished = batch.jobs.size(); }
};

// The flow's part as the ordered output sees it: which batches came back,
// whether the run is over.
struct FakeHost {
  std::atomic<bool> over_{false};
  std::vector<Batch*> written_;

  tessel::OrderedOutput::Host host() {
    return {&over_, [this](Batch* b) { written_.push_back(b); }, [] {},
            [this] { over_ = true; }};
  }
};

// An ordered output over a real writer on memory files, with a fake flow
// around it and the flow's mutex held.
struct OrderedRoom {
  Redirected io;
  tessel::Log log;
  tessel::Writer writer{log};
  FakeHost host;
  tessel::OrderedOutput output{writer, host.host()};
  std::mutex mutex;
  std::unique_lock<std::mutex> lock{mutex};

  std::tuple<Redirected&, FakeHost&, tessel::OrderedOutput&, std::unique_lock<std::mutex>&>
  parts() {
    return {io, host, output, lock};
  }
};

// The image the blocks numbered `numbers` make, 'a' + n at block n.
std::string imageOf(std::vector<uint32_t> numbers) {
  std::string image;
  for (uint32_t n : numbers) {
    if (image.size() < (n + 1) * kBlockSize) image.resize((n + 1) * kBlockSize, '\0');
    std::fill_n(image.begin() + n * kBlockSize, kBlockSize, char('a' + n));
  }
  return image;
}

struct FinishOrder {
  const char* name;
  std::vector<int> order;  // the batches, by index, in the order they finish
  // After each: the marks out so far (blocks 0 1 | 2 | 3 4 5 in batches 0 1 2).
  std::vector<std::vector<uint32_t>> marks;
};

class OrderedOutputTest : public testing::TestWithParam<FinishOrder> {};

TEST_P(OrderedOutputTest, MarksAndBlocksInStreamOrderWhateverOrderBatchesFinish) {
  const FinishOrder& c = GetParam();
  OrderedRoom room;
  auto [io, host, output, lock] = room.parts();
  FakeBatch batches[] = {FakeBatch({0, 1}), FakeBatch({2}), FakeBatch({3, 4, 5})};
  for (FakeBatch& b : batches) output.sealed(&b.batch);
  std::vector<std::string> seen;  // standard error after each step
  for (int index : c.order) {
    FakeBatch& b = batches[index];
    b.finish();
    output.finished(lock, &b.batch);
    seen.push_back(io.err());
  }
  std::string image = io.image();
  io.restore();
  for (size_t step = 0; step < c.order.size(); ++step) {
    std::string want;
    for (uint32_t n : c.marks[step]) want += progressMarks({n});
    EXPECT_EQ(seen[step], want) << "after batch " << c.order[step] << " finished";
  }
  EXPECT_TRUE(output.allWritten());
  std::vector<Batch*> inOrder = {&batches[0].batch, &batches[1].batch, &batches[2].batch};
  EXPECT_EQ(host.written_, inOrder);
  EXPECT_EQ(image, imageOf({0, 1, 2, 3, 4, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, OrderedOutputTest,
    testing::Values(FinishOrder{"InOrder", {0, 1, 2}, {{0, 1}, {0, 1, 2}, {0, 1, 2, 3, 4, 5}}},
                    FinishOrder{"Reversed", {2, 1, 0}, {{}, {}, {0, 1, 2, 3, 4, 5}}},
                    FinishOrder{"FirstLast", {1, 2, 0}, {{}, {}, {0, 1, 2, 3, 4, 5}}},
                    FinishOrder{"SecondFirst", {1, 0, 2}, {{}, {0, 1, 2}, {0, 1, 2, 3, 4, 5}}},
                    FinishOrder{"LastBetween", {0, 2, 1}, {{0, 1}, {0, 1}, {0, 1, 2, 3, 4, 5}}}),
    [](const testing::TestParamInfo<FinishOrder>& info) { return std::string(info.param.name); });

TEST(OrderedOutputMarks, AnAwaitedBlockIsMarkedOnceEveryEarlierBlockIsReported) {
  OrderedRoom room;
  auto [io, host, output, lock] = room.parts();
  FakeBatch first({0, 1}), awaited({7, 8});
  output.sealed(&first.batch);
  // Block 7's data arrives while block 0 and 1 are still being inflated:
  // its mark waits for theirs.
  output.awaited(lock, 7);
  std::string beforeItsTurn = io.err();
  first.finish();
  output.finished(lock, &first.batch);
  std::string inItsTurn = io.err();
  // Its batch is written without its mark a second time.
  output.sealed(&awaited.batch);
  awaited.finish();
  output.finished(lock, &awaited.batch);
  std::string afterItsBatch = io.err();
  // With everything reported, an awaited block is marked at once.
  output.awaited(lock, 9);
  std::string atOnce = io.err(), image = io.image();
  io.restore();
  EXPECT_EQ(beforeItsTurn, "");
  EXPECT_EQ(inItsTurn, progressMarks({0, 1, 7}));
  EXPECT_EQ(afterItsBatch, progressMarks({0, 1, 7, 8}));
  EXPECT_EQ(atOnce, progressMarks({0, 1, 7, 8, 9}));
  EXPECT_EQ(image, imageOf({0, 1, 7, 8}));
}

TEST(OrderedOutputMarks, MessagesFollowTheMarksOfTheBlocksBeforeThem) {
  OrderedRoom room;
  auto [io, host, output, lock] = room.parts();
  FakeBatch clean({0}), damaged({1, 2}, Z_DATA_ERROR), after({3});
  for (FakeBatch* b : {&clean, &damaged, &after}) output.sealed(&b->batch);
  for (FakeBatch* b : {&after, &damaged, &clean}) {
    b->finish();
    output.finished(lock, &b->batch);
  }
  std::string err = io.err(), image = io.image();
  io.restore();
  EXPECT_EQ(err, progressMarks({0, 1}) + "Uncompress failure at block 0x1 - -3\n" +
                          progressMarks({2}) + "Uncompress failure at block 0x2 - -3\n" +
                          progressMarks({3}));
  EXPECT_EQ(image, imageOf({0, 1, 2, 3}));
}

TEST(OrderedOutputMarks, TheEndOfTheRunStopsTheWriting) {
  OrderedRoom room;
  auto [io, host, output, lock] = room.parts();
  FakeBatch end({}), later({5});
  tessel::Job job;
  job.what = tessel::RunEnd{};
  end.batch.jobs.push_back(job);
  end.batch.claimed = 1;
  output.sealed(&end.batch);
  output.sealed(&later.batch);
  later.finish();
  end.finish();
  output.finished(lock, &end.batch);
  std::string err = io.err();
  io.restore();
  EXPECT_TRUE(host.over_);
  EXPECT_EQ(host.written_, std::vector<Batch*>{&end.batch}) << "nothing after the end";
  EXPECT_EQ(err, "\n");
  EXPECT_EQ(room.writer.status(), 0);
}

// Jobs of `size` bytes each, `count` of them, in one batch.
Batch jobsOf(uint32_t size, size_t count) {
  Batch b;
  for (size_t i = 0; i < count; ++i) {
    tessel::Block block;
    block.size = size;
    tessel::Job job;
    job.what = block;
    b.jobs.push_back(job);
  }
  return b;
}

TEST(QueueClaims, RunsOfAbout32KiBOfOutputOldestBatchFirst) {
  struct {
    const char* name;
    uint32_t size;
    size_t count;
    std::vector<size_t> runs;  // the claims' lengths
  } const cases[] = {
      {"small blocks", 512, 130, {64, 64, 2}},
      {"blocks that fill a claim", 32768, 3, {1, 1, 1}},
      {"larger blocks", 65536, 2, {1, 1}},
      {"uneven", 20000, 5, {2, 2, 1}},
      {"jobs without data", 0, 4, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessel::Queue queue;
    Batch b = jobsOf(c.size, c.count), next = jobsOf(c.size, 1);
    queue.add(&b);
    queue.add(&next);
    std::vector<tessel::Claim> claims;
    for (size_t run : c.runs) {
      ASSERT_EQ(queue.waiting(), &b);
      tessel::Claim claim = queue.claim();
      EXPECT_EQ(claim.batch, &b);
      EXPECT_EQ(claim.last - claim.first, run);
      claims.push_back(claim);
    }
    EXPECT_EQ(queue.waiting(), &next) << "every job of the oldest is claimed";
    // Finished out of order: ready with the last one.
    for (size_t i = claims.size(); i-- > 0;)
      EXPECT_EQ(tessel::Queue::finish(claims[i]), i == 0);
    queue.claim();
    EXPECT_EQ(queue.waiting(), nullptr);
  }
}

TEST(PoolBuffers, BatchesAndChunksWithinTheirLimits) {
  tessel::Pool pool;
  ASSERT_TRUE(pool.configure(tessel::Layout::of(true, 4096), 0));
  // One batch in flight until workers are allowed for.
  Batch* first = pool.takeBatch(true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool.takeBatch(true), nullptr);
  pool.allowFor(2);
  Batch* second = pool.takeBatch(true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pool.takeBatch(false), nullptr) << "no new batch unless allowed to allocate";
  pool.giveBack(first);
  EXPECT_EQ(pool.takeBatch(false), first) << "a batch given back is reused";
  // A chunk's uses: the reader's and each batch's; free once all end.
  tessel::Chunk* c = pool.takeChunk();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->refs, 1u);
  ++c->refs;
  ASSERT_TRUE(second->hold(c));
  pool.drop(c);
  EXPECT_EQ(c->refs, 1u);
  pool.giveBack(second);
  EXPECT_EQ(c->refs, 0u);
  EXPECT_EQ(second->chunkCount, 0u);
  EXPECT_EQ(pool.takeChunk(), c) << "a chunk nobody uses is reused";
}

TEST(PoolBuffers, ABatchHoldsNoMoreChunksThanItHasRoomFor) {
  Batch b;
  tessel::Chunk chunks[tessel::kChunksPerBatch + 1];
  for (size_t i = 0; i < tessel::kChunksPerBatch; ++i) {
    EXPECT_FALSE(b.chunksFull());
    EXPECT_TRUE(b.hold(&chunks[i]));
  }
  EXPECT_TRUE(b.chunksFull());
  EXPECT_FALSE(b.hold(&chunks[tessel::kChunksPerBatch]));
  EXPECT_EQ(b.chunkCount, tessel::kChunksPerBatch);
  EXPECT_FALSE(b.uses(&chunks[tessel::kChunksPerBatch]));
}

TEST(FlowWorkers, RetiredWorkersEndAndMayServeAgain) {
  Redirected io;
  tessel::Log log;
  tessel::Writer writer(log);
  tessel::Inflater inflater;
  tessel::Flow flow(writer, inflater);
  ASSERT_TRUE(flow.configure(tessel::Layout::of(true, 4096), 0));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    flow.retireWorkers(false);
    std::vector<tessel::Inflater> inflaters(3);
    std::vector<std::thread> workers;
    for (auto& i : inflaters) {
      ASSERT_TRUE(i.open());
      workers.emplace_back([&] { flow.serve(i); });
    }
    flow.workersStarted(3);
    flow.retireWorkers(true);
    for (auto& t : workers) t.join();  // a hang here is a worker that did not retire
  }
  bool overBefore = flow.over();
  flow.stop();
  std::string err = io.err();
  io.restore();
  EXPECT_FALSE(overBefore);
  EXPECT_TRUE(flow.over());
  EXPECT_EQ(err, "");
}

TEST(BatchBuilderSeal, ABatchIsHandedOnWhenFullAndOnOneCpuWrittenAtOnce) {
  Redirected io;
  tessel::Log log;
  tessel::Writer writer(log);
  tessel::Inflater inflater;
  ASSERT_TRUE(inflater.open());
  tessel::Flow flow(writer, inflater);
  const tessel::Layout layout = tessel::Layout::of(true, kBlockSize);
  ASSERT_TRUE(flow.configure(layout, 0));
  tessel::BatchBuilder builder(flow);
  // Blocks inflated as they arrived (no chunk): one batch holds
  // layout.jobs of them.
  std::string marks, image;
  for (uint32_t n = 0; n <= layout.jobs; ++n) {
    tessel::Block* job = builder.begin(n, 1, false, 0);
    ASSERT_NE(job, nullptr);
    std::memset(builder.arrivingOutput(), 'a' + int(n % 16), kBlockSize);
    job->inflated = true;
    job->produced = kBlockSize;
    builder.complete(nullptr, nullptr, 0);
    if (n < layout.jobs) {
      marks += progressMarks({n});
      image.append(kBlockSize, char('a' + n % 16));
    }
  }
  // The full batch is written (no workers: by the reader as it seals it);
  // the next block waits in the open batch.
  std::string errFull = io.err(), imageFull = io.image();
  builder.handOn(tessel::BatchBuilder::Wait::kForInput);
  flow.helpUntilWritten();
  std::string errAll = io.err();
  io.restore();
  EXPECT_EQ(errFull, marks);
  EXPECT_EQ(imageFull, image);
  EXPECT_EQ(errAll, marks + progressMarks({uint32_t(layout.jobs)}));
}

}  // namespace
