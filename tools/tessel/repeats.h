// Repeated records: the results of the last few records that inflated to
// one byte repeated (all zeros, or all 0xff as erased flash reads), kept
// with a copy of their data, so that a record whose data is byte for byte
// the same, inflated into the same capacity, is not inflated again. The
// result of uncompress is a function of its input and the output space
// alone, so the kept status, output length and bytes are exactly what
// inflating the record again would give. Only the whole data decides a
// match (its length, then every byte), never a digest of it.
//
// Locking: a Repeats belongs to one thread at a time (the one that owns the
// Inflater it sits in); it has no lock and shares nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessel {

// The byte that every one of p[0, n) is, where that byte is 0x00 or 0xff;
// -1 otherwise, and for n == 0.
int uniformByte(const unsigned char* p, uint64_t n);

class Repeats {
 public:
  // Records kept at once, the oldest replaced first.
  static constexpr size_t kKept = 4;
  // Data longer than this is not kept: a uniform block of 64 MiB compresses
  // to less at every level but 0, where inflating costs a copy anyway.
  static constexpr uint32_t kMaxData = uint32_t(64) << 10;

  // Allocates the copies, so that no later call allocates; false when they
  // cannot be had (the Repeats then keeps nothing).
  bool open();

  // The result of a kept record equal to data[0, length) inflated into
  // `capacity` bytes: its bytes are written to out, and status and produced
  // set as inflating it gives. False (nothing written) when none matches.
  bool reuse(unsigned char* out, uint32_t capacity, const unsigned char* data, uint32_t length,
             int& status, uint64_t& produced) const;

  // Keeps a record just inflated into `capacity` bytes, with its status and
  // output out[0, produced), when that output is uniform (fill, from
  // uniformByte: 0x00 or 0xff; -1 keeps nothing) and its data is short
  // enough.
  void keep(int fill, uint32_t capacity, const unsigned char* data, uint32_t length, int status,
            uint64_t produced);

 private:
  struct Kept {
    std::unique_ptr<unsigned char[]> data;  // kMaxData bytes
    uint32_t length = 0;                    // of them, the record's
    uint32_t capacity = 0;                  // the output space it was inflated into
    int status = 0;                         // the result: status,
    uint64_t produced = 0;                  //   output length,
    unsigned char fill = 0;                 //   and the byte that output is
    bool used = false;
  };

  Kept kept_[kKept];
  size_t next_ = 0;  // the entry replaced next
  bool open_ = false;
};

}  // namespace tessel
