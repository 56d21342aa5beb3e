// SPDX-License-Identifier: GPL-2.0-only
// The order of the records within a window (see window_order.h).
//
// Locking: none.
#include "window_order.h"

#include <utility>

namespace pack {

void WindowOrder::next(uint64_t first, uint64_t size, uint64_t* order) {
  for (uint64_t i = 0; i < size; ++i) order[i] = first + i;
  if (shuffle_)
    for (uint64_t i = size; i > 1; --i) std::swap(order[i - 1], order[random_() % i]);
}

}  // namespace pack
