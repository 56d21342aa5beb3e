// SPDX-License-Identifier: GPL-2.0-only
// A job: what the reader hands on for one selected record, or for an event
// of the run that is reported in stream order (a record before any header
// line, a short read, buffers that cannot be had, the end of the run).
// Each kind uses its own fields: a block its data and its inflation's
// result, the end of the run a RunEnd, a failed allocation the size asked
// for; every kind where it lies in the input.
//
// Locking: none here. A job belongs to the reader until its batch is
// sealed, then to the thread that claimed it, then to the writer role's
// holder (see pool.h and flow.h).
#pragma once

#include <zlib.h>

#include <cstdint>

namespace tessel {

enum class Kind {
  kBlock,      // a selected block, its data read
  kNoHeader,   // a selected block line before any header line
  kShortRead,  // a selected block whose data ends early (fatal)
  kNoMemory,   // buffers for a block size cannot be had (fatal)
  kEnd,        // the end of the run (at the end of input, cut short by a signal or a read error)
};

// How the run ended (a kEnd job).
struct RunEnd {
  int signal = 0;    // the signal that ended the reading, if any
  bool cut = false;  // in block `number`, whose data is incomplete
  int error = 0;     // the failed read that ended it (fatal), if any
};

struct Job {
  Kind kind = Kind::kEnd;
  uint32_t number = 0;  // block number (kBlock, kNoHeader, kShortRead; kEnd when cut)

  // kBlock, and kShortRead (a block begun):
  uint32_t size = 0;                    // block size
  const unsigned char* data = nullptr;  // the compressed data
  uint32_t length = 0;                  // its length
  uint64_t out = 0;                     // offset of its block in the batch's output
  bool inflated = false;                // already inflated (streamed by the reader)
  int status = Z_OK;                    // uncompress's status
  uint64_t produced = 0;                // uncompress's output length
  bool zero = false;                    // those bytes are all zeros

  uint32_t askedSize = 0;  // kNoMemory: the block size whose buffers cannot be had
  RunEnd ending;           // kEnd

  // Offsets in standard input: where its line begins (kNoMemory: the
  // header line's), and where the run left off after it (a block: the end
  // of its data; kEnd: where the reading stopped).
  uint64_t start = 0;
  uint64_t end = 0;
};

}  // namespace tessel
