// SPDX-License-Identifier: GPL-2.0-only
// The zblock stream's text: its line patterns, the progress mark's format
// and the selection of blocks by the command line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

// Line buffer of the stream reader: a line is taken in pieces of at most
// kLineBufferSize - 1 bytes, each handled as a line of its own.
constexpr size_t kLineBufferSize = 2048;
constexpr size_t kLinePiece = kLineBufferSize - 1;

// Selection value that matches any block number.
constexpr int32_t kAnyBlock = -1;

// The compressed buffer of a block size: block size * 102 / 100 + 12 bytes,
// the most a block's zlib data is expected to take. Records longer than
// that are inflated as their data arrives.
uint64_t compressedSize(uint32_t blockSize);

// A block line, "zblock: %x %lx": block number and compressed length.
bool matchBlockLine(const unsigned char* p, size_t n, uint32_t& number, uint32_t& length);

// A header line, "zblocks: %lx %lx": block size and a second field (unused).
bool matchHeaderLine(const unsigned char* p, size_t n, uint32_t& blockSize);

// Room for the longest progress mark.
constexpr size_t kMarkRoom = 16;

// Formats the progress mark of a block, "\r%.4x" (a carriage return and at
// least four lower-case hexadecimal digits), into out; returns its length.
size_t formatMark(uint32_t number, char (&out)[kMarkRoom]);

// The block numbers asked for on the command line, sought one after another.
class Selection {
 public:
  Selection(int argc, char** argv);
  // Whether a record with this number is the one sought (32-bit patterns).
  bool matches(uint32_t number) const {
    return sought_ == kAnyBlock || uint32_t(sought_) == number;
  }
  // Moves on after a block was extracted. False when that was the last
  // argument's block and the run ends (a last -1 goes on to the end).
  bool advance();

 private:
  char** next_;                 // argument cursor: next argument not yet converted
  char** end_;                  // end of the arguments
  int32_t sought_ = kAnyBlock;  // the block number now sought, or kAnyBlock
};

}  // namespace tessel
