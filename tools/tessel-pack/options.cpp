// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's command line and usage text.
//
// Locking: none; the main thread alone reads the command line (getopt's
// state is process-wide).
#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace pack {

namespace {

const char kUsage[] =
    "usage: tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE]\n"
    "Cuts IMAGE (standard input when absent or \"-\") into blocks and writes\n"
    "them as a zblock stream on standard output, for tessel to rebuild.\n"
    "Standard output must not be a terminal.\n"
    "  -b BLOCK_SIZE  block size in bytes, decimal or 0x hexadecimal, with an\n"
    "                 optional K, M or G suffix (1K = 1024; default 64K, at\n"
    "                 most 0x7fffffff)\n"
    "  -l LEVEL       zlib compression level 0 to 9 (default 6)\n"
    "  -s SEED        shuffle the records by SEED within each window of 16 MiB\n"
    "                 of the image (whole blocks, at least one; the same SEED\n"
    "                 gives the same order); ascending without it\n"
    "  -h, --help     print this text\n"
    "A final partial block is padded with zeros to the block size.\n";

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Prints the usage on standard output; the exit status.
int help() {
  // A stdio failure that leaves errno at zero is then reported as EIO, not as a stale error.
  errno = 0;
  // The flush brings out a write error while it can still change the exit status.
  if (std::fputs(kUsage, stdout) < 0 || std::fflush(stdout) != 0) {
    complain("writing standard output: %s", std::strerror(errno ? errno : EIO));
    return kExitFailure;
  }
  return 0;
}

}  // namespace

bool parseSize(const char* text, uint64_t& value) {
  // strtoull would skip leading space and take a sign, turning "-1" into the largest value, so
  // these are refused first.
  if (!*text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text)))
    return false;
  errno = 0;
  char* end;
  // The base is chosen here because base 0 would read a leading zero as octal; "010" is ten.
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long v = std::strtoull(text, &end, hex ? 16 : 10);
  if (errno || end == text) return false;
  int shift = 0;
  switch (*end) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
  }
  if (shift) ++end;
  // Tests v before shifting, so no high bits are lost: "64K" gives 64 << 10 = 65536, while a K
  // value of 2^54 is refused. Trailing text fails here too, as in "64KB" or a bare "0x", where
  // strtoull stops at the x. On failure value is left untouched.
  if (*end || v > UINT64_MAX >> shift) return false;
  value = uint64_t(v) << shift;
  return true;
}

int parseOptions(int argc, char** argv, Settings& settings) {
  opterr = 0;  // every message names the program alone, not its path
  int opt;
  // The leading colon makes a missing value come back as ':', apart from the unknown options.
  while ((opt = getopt_long(argc, argv, ":b:l:s:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'b':
        if (!parseSize(optarg, settings.blockSize) || settings.blockSize == 0 ||
            settings.blockSize > kMaxBlockSize)
          return usageError("bad block size \"%s\" (1 to 0x7fffffff bytes)", optarg);
        break;
      case 'l': {
        char* end;
        long v = std::strtol(optarg, &end, 10);
        // No errno check is needed: strtol clamps an overflow to LONG_MIN or LONG_MAX, both
        // outside 0 to 9.
        if (end == optarg || *end || v < 0 || v > 9)
          return usageError("bad level \"%s\" (0 to 9)", optarg);
        settings.level = int(v);
        break;
      }
      case 's':
        if (!parseSize(optarg, settings.seed))
          return usageError("bad seed \"%s\" (an unsigned number)", optarg);
        // A flag of its own, so that seed 0 shuffles too.
        settings.shuffle = true;
        break;
      case 'h':
        return help();
      case ':':
        return usageError("option -%c needs a value", optopt);
      default: {
        // After a long option optind is already past it, so this is the argument as typed.
        const char* arg = argv[optind - 1];
        if (std::strncmp(arg, "--", 2) != 0) return usageError("unknown option -%c", optopt);
        // optopt is 0 for an unknown long option, but 'h' for --help=x. Entry 0 is the sole long
        // option; adding another means looking its name up here.
        if (optopt != 0) return usageError("option --%s takes no value", kLongOptions[0].name);
        return usageError("unknown option %.*s", int(std::strcspn(arg, "=")), arg);
      }
    }
  }
  if (argc - optind > 1)
    return usageError("unexpected argument \"%s\" after the image \"%s\"", argv[optind + 1],
                      argv[optind]);
  // Without an operand image stays null, which stands for standard input.
  if (optind < argc) settings.image = argv[optind];
  return -1;
}

}  // namespace pack
