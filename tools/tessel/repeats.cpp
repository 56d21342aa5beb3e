// Repeated records (see repeats.h). Locking: none; a Repeats is one
// thread's.
#include "repeats.h"

#include <cstring>
#include <new>

namespace tessel {

int uniformByte(const unsigned char* p, uint64_t n) {
  if (n == 0 || (p[0] != 0x00 && p[0] != 0xff)) return -1;
  // Comparing the range with itself shifted by one byte checks that each byte equals its
  // neighbour, so all equal p[0]. For n == 1 the compare covers zero bytes and p[0] is returned.
  return std::memcmp(p, p + 1, size_t(n - 1)) == 0 ? p[0] : -1;
}

bool Repeats::open() {
  if (open_) return true;
  for (Kept& k : kept_) {
    k.data.reset(new (std::nothrow) unsigned char[kMaxData]);
    if (!k.data) {
      // All copies or none: open_ stays false, so keep() stores nothing and a later open() may try
      // again.
      for (Kept& r : kept_) r.data.reset();
      return false;
    }
  }
  open_ = true;
  return true;
}

bool Repeats::reuse(unsigned char* out, uint32_t capacity, const unsigned char* data,
                    uint32_t length, int& status, uint64_t& produced) const {
  for (const Kept& k : kept_) {
    if (!k.used || k.length != length || k.capacity != capacity) continue;
    // The equal length, capped at kMaxData by keep(), bounds this compare within the copy.
    if (std::memcmp(k.data.get(), data, length) != 0) continue;
    std::memset(out, k.fill, size_t(k.produced));
    status = k.status;
    produced = k.produced;
    return true;
  }
  return false;
}

void Repeats::keep(int fill, uint32_t capacity, const unsigned char* data, uint32_t length,
                   int status, uint64_t produced) {
  if (!open_ || fill < 0 || length > kMaxData) return;
  Kept& k = kept_[next_];
  // Slots go 0, 1, 2, 3, 0, so a fifth record overwrites the first; equal records are not merged.
  next_ = (next_ + 1) % kKept;
  std::memcpy(k.data.get(), data, length);
  k.length = length;
  k.capacity = capacity;
  k.status = status;
  k.produced = produced;
  k.fill = static_cast<unsigned char>(fill);
  k.used = true;
}

}  // namespace tessel
