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
  int status;
  std::string err;
  std::string image;
};

void PrintTo(const RegressionCase &c, std::ostream *os) { *os << c.name; }

// A line that starts like a header but has only one number, or a second
// field that is no number, is not a header: the block size of the header
// before it stays in force. The next block is then inflated into buffers of
// 0x40 bytes, although its data inflates to 0x200: zlib stops when the
// buffer is full (Z_BUF_ERROR, -5, with 0x40 bytes out), which is reported,
// and those 0x40 bytes are written at offset 0. Found by the fuzzer: the
// broken line used to replace the block size without new buffers, so the
// block was inflated past the end of its buffer.
std::vector<RegressionCase> Cases() {
  const std::string raw = Pattern(0x200, 5);
  const std::string block = Block(0, Compress(raw));
  const std::string err = "\r0000Uncompress failure at block 0x0 - -5\n\n";
  const std::string image = raw.substr(0, 0x40);
  std::vector<RegressionCase> cases;
  for (bool pipe_input : {false, true}) {
    const std::string from = pipe_input ? "FromPipe" : "FromFile";
    cases.push_back({"OneNumberHeader" + from,
                     "zblocks: 40 0\nzblocks: 200\n" + block, {}, pipe_input,
                     0, err, image});
    cases.push_back({"SecondFieldNotANumber" + from,
                     "zblocks: 40 0\nzblocks: 200 zz\n" + block, {},
                     pipe_input, 0, err, image});
  }
  return cases;
}

class FuzzRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(FuzzRegression, RunsAsSpecified) {
  const RegressionCase &c = GetParam();
  tessel_run::Result r = tessel_run::Run(c.stream, c.args, {c.pipe_input, 0});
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
