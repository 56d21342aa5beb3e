// SPDX-License-Identifier: GPL-2.0-only
// Inputs the fuzzer found to break tessel, reduced to their point and run
// through the built binary with exact expectations. Each case names what
// went wrong before it was fixed.

#include "run_tessel.h"

#include <string>
#include <vector>

namespace {

using tessel_run::Block;
using tessel_run::Compress;
using tessel_run::Pattern;

struct RegressionCase {
  std::string name;
  std::string stream;
  std::vector<std::string> args;
  bool pipe_input;
  int cpus;  // 1: tessel's single-threaded path; 4: its parallel pipeline
  int status;
  std::string err;
  std::string image;
};

void PrintTo(const RegressionCase &c, std::ostream *os) { *os << c.name; }

// Each input runs from a file and from a pipe, on one CPU and on four, with
// the same expected result.
void AddRuns(std::vector<RegressionCase> &cases, const std::string &name,
             const std::string &stream, int status, const std::string &err,
             const std::string &image) {
  for (bool pipe_input : {false, true})
    for (int cpus : {1, 4})
      cases.push_back({name + (pipe_input ? "FromPipe" : "FromFile") +
                           (cpus == 1 ? "OneCpu" : "FourCpus"),
                       stream, {}, pipe_input, cpus, status, err, image});
}

std::vector<RegressionCase> Cases() {
  std::vector<RegressionCase> cases;

  // A line that starts like a header but has only one number, or a second
  // field that is no number, is not a header: the block size of the header
  // before it stays in force. The next block is then inflated into buffers
  // of 0x40 bytes, although its data inflates to 0x200: zlib stops when the
  // buffer is full (Z_BUF_ERROR, -5, with 0x40 bytes out), which is
  // reported, and those 0x40 bytes are written at offset 0. Found by the
  // fuzzer: the broken line replaced the block size without new buffers, so
  // the block was inflated past the end of its buffer.
  const std::string raw = Pattern(0x200, 5);
  const std::string block0 = Block(0, Compress(raw));
  const std::string short_block = "\r0000Uncompress failure at block 0x0 - -5\n\n";
  AddRuns(cases, "OneNumberHeader", "zblocks: 40 0\nzblocks: 200\n" + block0, 0,
          short_block, raw.substr(0, 0x40));
  AddRuns(cases, "SecondFieldNotANumber",
          "zblocks: 40 0\nzblocks: 200 zz\n" + block0, 0, short_block,
          raw.substr(0, 0x40));

  // Block 0xffffffff is block -1 as a signed 32-bit number: its offset is
  // negative and the seek fails, which ends the run at once with status 1;
  // nothing after it is written or reported, not even the final newline.
  // Found by the fuzzer's comparison of the two paths: the parallel pipeline
  // went on after the failed seek, wrote the next block and ended with 0.
  const std::string block1 = Block(1, Compress(Pattern(0x200, 9)));
  AddRuns(cases, "FailedSeekEndsTheRun",
          "zblocks: 200 0\n" + Block(0xffffffffu, Compress(raw)) + block1 +
              block0,
          1, "\rfffffffffseek: Invalid argument\n", "");
  return cases;
}

class FuzzRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(FuzzRegression, RunsAsSpecified) {
  const RegressionCase &c = GetParam();
  tessel_run::Result r = tessel_run::Run(c.stream, c.args, {c.pipe_input, 0, c.cpus});
  ASSERT_TRUE(r.exited) << "tessel died of signal " << r.signal
                        << "; stderr: " << r.err;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.image, c.image);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FuzzRegression, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<RegressionCase> &info) {
      return info.param.name;
    });

}  // namespace
