// SPDX-License-Identifier: GPL-2.0-only
// A job: what the reader hands on for one selected record, or for an event
// of the run that is reported in stream order (a record before any header
// line, a short read, buffers that cannot be had, the end of the run).
// Each kind is a record of its own, held in the job's variant, so that a
// block's fields, a failed allocation's size and the run's end are only
// there for their own kind; every kind says where it lies in the input.
//
// Locking: none here. A job belongs to the reader until its batch is
// sealed, then to the thread that claimed it, then to the writer role's
// holder (see pool.h and flow.h).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <variant>

namespace tessel {

// A selected block, its data read.
struct Block {
  uint32_t number = 0;                  // block number
  uint32_t size = 0;                    // block size
  const unsigned char* data = nullptr;  // the compressed data
  uint32_t length = 0;                  // its length
  uint64_t out = 0;                     // offset of its block in the batch's output
  bool inflated = false;                // already inflated (streamed by the reader)
  int status = Z_OK;                    // uncompress's status
  uint64_t produced = 0;                // uncompress's output length
  bool zero = false;                    // those bytes are all zeros
};

// A selected block line before any header line.
struct NoHeader {
  uint32_t number = 0;
};

// A selected block whose data ends early (fatal).
struct ShortRead {
  uint32_t number = 0;
};

// Buffers for a block size cannot be had (fatal).
struct NoMemory {
  uint32_t askedSize = 0;  // the block size whose buffers cannot be had
};

// The end of the run: at the end of input, cut short by a signal or a
// read error.
struct RunEnd {
  int signal = 0;       // the signal that ended the reading, if any
  bool cut = false;     // in block `number`, whose data is incomplete
  int error = 0;        // the failed read that ended it (fatal), if any
  uint32_t number = 0;  // the block cut short (when cut)
};

struct Job {
  std::variant<Block, NoHeader, ShortRead, NoMemory, RunEnd> what;

  // Offsets in standard input: where its line begins (NoMemory: the
  // header line's), and where the run left off after it (a block: the end
  // of its data; RunEnd: where the reading stopped).
  uint64_t start = 0;
  uint64_t end = 0;

  // The block, or null for a job of another kind.
  Block* block() { return std::get_if<Block>(&what); }
  const Block* block() const { return std::get_if<Block>(&what); }
};

// The visitor of a job's kinds: one callable for each.
template <typename... F>
struct Visitor : F... {
  using F::operator()...;
};
template <typename... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace tessel
