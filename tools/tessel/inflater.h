// SPDX-License-Identifier: GPL-2.0-only
// Inflation of a block's zlib data with exactly the result that zlib's
// uncompress gives: the same output bytes, status and output length. zlib
// decides every result; its stream is made once per thread and reused, so
// that inflating a block allocates nothing.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "repeats.h"

namespace tessel {

// One zlib inflate stream, owned by one thread at a time.
//
// A record held whole is first inflated in one call with zlib's check value
// off; a stream that ends there is taken when the Adler-32 of its output,
// computed with libdeflate's vectorised code, equals the stream's trailer.
// On any other outcome (a mismatch, an error, output space too small, data
// that ends early) the record is inflated again with zlib's own check and
// uncompress's own loop, and that is the result.
//
// A record that arrives in pieces goes through begin(), feed() and
// finish(), which run uncompress's loop (inflate with Z_NO_FLUSH until it
// returns anything but Z_OK) with zlib's check. inflate's result does not
// depend on how its input is cut, as long as it is called with no input
// only once the whole data has been handed over; feed() keeps to that.
// Both ways give uncompress(out, &capacity, data, total), including its
// mapping of Z_NEED_DICT, and of Z_BUF_ERROR with output space left, to
// Z_DATA_ERROR.
//
// inflateBlock() is inflate() for the blocks of a stream: a record that
// repeats one of the last few whose output was uniform (Repeats) takes
// that result instead of being inflated again.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater();

  // Allocates the stream and its window, so that no later call allocates;
  // false when they cannot be had.
  bool open();

  // Inflates data[0, length) into out[0, capacity); gives uncompress's
  // status, and its output length in produced.
  int inflate(unsigned char* out, uint32_t capacity, const unsigned char* data, uint32_t length,
              uint64_t& produced);

  // The same, through the results of repeated records; zero tells whether
  // the output is produced bytes of zeros (none is not zero).
  int inflateBlock(unsigned char* out, uint32_t capacity, const unsigned char* data,
                   uint32_t length, uint64_t& produced, bool& zero);

  // Starts on data of `total` bytes that arrives in pieces, inflating into
  // out[0, capacity).
  void begin(unsigned char* out, uint32_t capacity, uint32_t total);

  // Hands over the next n bytes of the data (n at most what remains). Once
  // inflation has ended the rest of the data is not needed; handing it over
  // does nothing.
  void feed(const unsigned char* p, size_t n);

  // Ends inflation (after the whole data was fed, or at once) and gives
  // uncompress's status; produced is its output length.
  int finish(uint64_t& produced);

 private:
  // Calls inflate as uncompress does until more input is needed or it ends.
  void inflateAvailable();

  z_stream z_{};
  Repeats repeats_;
  bool open_ = false;
  bool ended_ = true;
  bool toBuffer_ = false;   // capacity 0: uncompress inflates into one spare byte
  unsigned char spare_[1];  // that byte
  uint32_t left_ = 0;       // output space not yet handed to inflate
  uint32_t remaining_ = 0;  // data bytes not yet handed over
  int err_ = Z_OK;          // last result of inflate
};

}  // namespace tessel
