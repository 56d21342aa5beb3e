// tessel: rebuilds a raw image from a zblock stream.
//
// Standard input carries the stream, a text header line and block records:
//
//   zblocks: <block size> <block count>\n      sets the block size (hexadecimal)
//   zblock: <block number> <length>\n          one record: this line (hexadecimal),
//   <length bytes of zlib data>\n              then the data and one separator byte
//
// Every selected block is inflated as zlib's uncompress does and written at
// byte offset block number x block size into the seekable file open on
// standard output, which is never truncated. The arguments are block numbers
// (strtol, base 0), sought one after another; -1 matches any block; with no
// argument every block is extracted. A progress mark "\r%.4x" per extracted
// block and every message go to standard error. Exit status: 0 at the normal
// end (also when blocks failed to inflate), 1 after a short read, a failed
// seek or write of the output, or a failed allocation.
//
// File descriptors 0, 1 and 2 are used directly, through the program's own
// buffering; the C stdio streams are not touched.
//
// Sources: stream.* (line patterns, marks, selection), input.* (standard
// input), image.* (standard error and the image), inflater.* (inflation of
// data that arrives in pieces), engine.* (the reader, the batches, the
// workers and the writer).

#include <sys/types.h>

#include "engine.h"

static_assert(sizeof(off_t) == 8, "tessel needs 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// The whole run lives in objects local to this call, with no process-wide
// state and no exit() on any path, so main may be called again in the same
// process (a test harness builds tessel's sources with -Dmain=<name>, points
// file descriptors 0, 1 and 2 where it likes and calls it once per input).
int main(int argc, char** argv) {
  tessel::Log log;
  tessel::Source source;
  tessel::Selection selection(argc, argv);
  return tessel::runStream(source, selection, log);
}
