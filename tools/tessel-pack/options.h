// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's command line: the settings of a run, how they are read,
// the usage text.
//
// Locking: none; the main thread reads the command line before anything
// else runs.
#pragma once

#include <cstdint>

namespace pack {

constexpr uint64_t kDefaultBlockSize = 65536;
constexpr int kDefaultLevel = 6;
// tessel places blocks at block number x block size with both taken as
// signed 32-bit values, so a block size stays below 2 GiB and an image has
// at most blocks 0 to 0x7fffffff.
constexpr uint64_t kMaxBlockSize = 0x7fffffff;
constexpr uint64_t kMaxBlocks = uint64_t(1) << 31;

struct Settings {
  uint64_t blockSize = kDefaultBlockSize;
  int level = kDefaultLevel;
  bool shuffle = false;
  uint64_t seed = 0;
  const char* image = nullptr;  // the image's path; standard input when null
};

// Parses a decimal or 0x-hexadecimal number with an optional binary K, M or G
// suffix; false when text is not one or it does not fit in 64 bits.
bool parseSize(const char* text, uint64_t& value);

// Reads the command line into settings. -1 when the run goes on; else the
// exit status, after the usage or the version was printed (--help,
// --version) or a usage error was reported.
int parseOptions(int argc, char** argv, Settings& settings);

}  // namespace pack
