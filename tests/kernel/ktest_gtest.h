// SPDX-License-Identifier: GPL-2.0-only
// A GoogleTest fixture for tests against the kernel stand-in.
//
// Each test starts from a freshly reset kernel and ends by resetting it
// again (unloading the module if the test left it loaded). Misuse of the
// kernel interfaces that the stand-in detects (see ktest::violations())
// fails the test where it happens.
//
//   class ProbeTest : public ktest::Test {
//    protected:
//     model::SensorModel sensor{0x30};   // outlives the kernel's adapters
//   };
#ifndef KTEST_GTEST_H
#define KTEST_GTEST_H

#include <gtest/gtest.h>

#include "ktest.h"

namespace ktest {

class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ktest::reset();
    ktest::set_violation_handler(
        [](const std::string &what) { ADD_FAILURE() << "kernel: " << what; });
  }
  void TearDown() override {
    ktest::reset();
    ktest::set_violation_handler(nullptr);
  }
};

}  // namespace ktest

#endif  // KTEST_GTEST_H
