// SPDX-License-Identifier: GPL-2.0-only
// The order of the records within each window of the image: ascending, or
// a Fisher-Yates shuffle driven by a 64-bit Mersenne Twister seeded with
// the seed (the same on every platform), continued from window to window.
// The order depends on the seed and the windows' sizes alone.
//
// Locking: none; the packer's main thread orders every window.
#pragma once

#include <cstdint>
#include <random>

namespace pack {

class WindowOrder {
 public:
  // Ascending when not shuffled.
  WindowOrder(bool shuffle, uint64_t seed) : shuffle_(shuffle), random_(seed) {}

  // Writes the order of the next window, records first .. first + size - 1,
  // into order[0, size).
  void next(uint64_t first, uint64_t size, uint64_t* order);

 private:
  bool shuffle_;
  std::mt19937_64 random_;
};

}  // namespace pack
