// Inflation of one record whose data arrives in pieces, with exactly the
// result that zlib's uncompress gives over the whole data at once.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace tessel {

// Runs uncompress's own loop (inflate with Z_NO_FLUSH until it returns
// anything but Z_OK) over input handed in pieces. inflate's result does not
// depend on how its input is cut, as long as it is called with no input
// only once the whole data has been handed over; feed() keeps to that. The
// output bytes, the status and the output length are therefore those of
// uncompress(out, &capacity, data, total), including its mapping of
// Z_NEED_DICT, and of Z_BUF_ERROR with output space left, to Z_DATA_ERROR.
class StreamInflater {
 public:
  StreamInflater() = default;
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;
  ~StreamInflater();

  // Starts on data of `total` bytes, inflating into out[0, capacity).
  void begin(unsigned char* out, uint32_t capacity, uint32_t total);

  // Hands over the next n bytes of the data (n at most what remains).
  // Returns false once inflation has ended; the rest of the data, this
  // piece's included, is then not needed.
  bool feed(const unsigned char* p, size_t n);

  // Whether inflation has ended (it may end before the data does).
  bool ended() const { return ended_; }

  // Ends inflation (after the whole data was fed, or at once) and gives
  // uncompress's status; produced is its output length.
  int finish(uint64_t& produced);

 private:
  // Calls inflate as uncompress does until more input is needed or it ends.
  void run();

  z_stream z_{};
  bool initialised_ = false;
  bool ended_ = true;
  bool toBuffer_ = false;   // capacity 0: uncompress inflates into one spare byte
  unsigned char spare_[1];  // that byte
  uint32_t left_ = 0;       // output space not yet handed to inflate
  uint32_t remaining_ = 0;  // data bytes not yet handed over
  int err_ = Z_OK;          // last result of inflate (or inflateInit)
};

}  // namespace tessel
