// SPDX-License-Identifier: GPL-2.0-only
// Drives the built tessel binary as a user would: standard input from a file
// or a pipe, standard output to a (pre-filled) file, a pipe or a full device,
// standard error captured whole; and builds zblock streams with real zlib.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

// Built with a sanitizer (the programs under test then are too): its
// shadow memory takes more address space than any limit a test could set.
#include "sanitizers.h"

namespace tesseltest {

// ---- Streams ----

// Deterministic, compressible, never-zero contents for block `number`.
std::string blockContents(uint32_t number, size_t size);
// zlib data (RFC 1950) of `plain` at `level`.
std::string zlibOf(const std::string& plain, int level = 6);
// The header line "zblocks: <size> <count>\n".
std::string headerLine(uint32_t blockSize, uint32_t count = 1);
// A record: "zblock: <number> <length>\n", the data, "\n".
std::string record(uint32_t number, const std::string& data);
// A record holding block `number` of blockContents, compressed.
std::string blockRecord(uint32_t number, uint32_t blockSize);
// What uncompress makes of `data` into a buffer of `size` bytes: status and output.
int inflateLikeTessel(const std::string& data, size_t size, std::string& out);
std::string hex(uint64_t v);
// The progress marks of these blocks, "\r%.4x" each.
std::string progressMarks(std::initializer_list<uint32_t> numbers);
// A test name's part for the CPUs a case runs on: 1, or every one (0).
std::string coresName(unsigned cores);

// ---- Running tessel ----

// kClosed: the descriptor is closed when tessel starts (`<&-`, `>&-`).
// kTerminal: a pseudo-terminal in raw mode, whose other side the harness
// holds (what reaches it as standard output is Result::piped).
// kDirectory: a directory (`< /tmp`); kWriteOnlyFile, kWriteOnlyPipe: the
// stream file, or a pipe's write end, open for writing only (`0> stream`);
// kSocket: a TCP connection over the loopback, whose peer resets it where a
// pipe would send the rest (Options::withheldFrom); kOutputFile: the output
// file (or device) itself, opened for reading (`< image 1<> image`).
enum class Source {
  kFile,
  kPipe,
  kClosed,
  kTerminal,
  kDirectory,
  kWriteOnlyFile,
  kWriteOnlyPipe,
  kSocket,
  kOutputFile
};
// Names a source in test listings and failures.
void PrintTo(Source s, std::ostream* os);
// kFile: the output file (`1<> image`), kAppend: opened for appending
// (`>> image`), kAppendOnly: the same on a file marked append-only (Result::
// unsupported where that cannot be done here), kReadOnly: opened for reading
// only, kSealed: a memory file that may not grow (copied to imagePath
// afterwards); kDevice: a loop device over imagePath (Result::unsupported
// where none can be made; what is written may not have reached the file
// when the run ends); kNull: /dev/null.
enum class Sink {
  kFile,
  kPipe,
  kFull,
  kAppend,
  kAppendOnly,
  kReadOnly,
  kSealed,
  kDevice,
  kClosed,
  kNull,
  kTerminal
};
// Standard error: a pipe read whole into Result::err, closed (`2>&-`), the
// very descriptor of standard output (`2>&1`), or the output file opened
// once more for appending (`2>> image`); a pipe whose reader is gone before
// tessel starts (kGone) or after its first byte (kFirstByte, `| head -c1`);
// a pipe of one page that tessel has open without blocking (shared), read
// only once it is full (kNonBlocking); a pipe of one page read only once it
// is full, Options::signals sent to tessel then (kStalled: a paused pager).
enum class ErrSink {
  kPipe,
  kClosed,
  kOutput,
  kOutputAgain,
  kGone,
  kFirstByte,
  kNonBlocking,
  kStalled
};

struct Options {
  std::vector<std::string> args;
  Source in = Source::kFile;
  Sink out = Sink::kFile;
  ErrSink err = ErrSink::kPipe;
  std::string prefill;        // what the output file holds before the run
  unsigned cores = 0;         // CPUs tessel may use; 0 = all the test may use
  uint64_t addressLimit = 0;  // RLIMIT_AS for tessel, 0 = none
  uint64_t fileLimit = 0;     // RLIMIT_FSIZE for tessel, 0 = none
  // With a pipe as standard input: only this many bytes of the stream are
  // written before tessel exits, the rest after (SIZE_MAX = all at once).
  // With a socket: the connection is reset in place of the rest.
  size_t withheldFrom = SIZE_MAX;
  // With withheldFrom: the rest is sent as soon as standard error holds
  // these bytes (or tessel has ended), instead of waiting for the end.
  std::string releaseOn;
  // With a pipe as standard input: this many bytes of filler (a fixed
  // pattern, made as they are sent) go in after fillerAt bytes of the stream.
  uint64_t fillerBytes = 0;
  size_t fillerAt = 0;
  // With withheldFrom and releaseOn: once standard error holds releaseOn,
  // these signals are sent to tessel in turn instead of the rest of the
  // stream, and standard input stays open, stalled, until tessel ends.
  std::vector<int> signals;
  // The signals are sent while tessel is stopped (SIGSTOP, then SIGCONT
  // after them), so that all of them are pending at once.
  bool signalsWhileStopped = false;
  // Signals that tessel starts with ignored (as under nohup).
  std::vector<int> ignored;
  // RLIMIT_NOFILE for tessel (`ulimit -n`), 0 = as it is.
  uint64_t descriptorLimit = 0;
  // With a file as standard input: its offset when tessel starts.
  int64_t inputOffset = 0;
  // With withheldFrom and releaseOn: called with the output file's path
  // once standard error holds releaseOn, before the rest is sent; with
  // ErrSink::kStalled, once standard error is full (another writer at work
  // while tessel waits).
  std::function<void(const std::string& imagePath)> whileStalled;
};

struct Result {
  int status = -1;                // exit status, or 128 + signal
  int killedBy = 0;               // the signal that ended tessel, 0 when it exited
  std::string err;                // standard error, every byte
  std::string piped;              // what came out of a pipe or reached the terminal
  std::string imagePath;          // the output file (a Sink that is one)
  bool appending = false;         // the output file is open for appending afterwards
  bool unsupported = false;       // the output asked for cannot be made here
  bool exitedBeforeRest = false;  // with withheldFrom: tessel ended first
  bool errBeforeRest = false;     // with releaseOn: standard error held it first
  int64_t outputOffset = -1;      // the output file's offset when tessel ended
  int64_t inputOffset = -1;       // a file as standard input: its offset when tessel ended
};

class Scratch {
 public:
  Scratch();
  ~Scratch();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs tessel over `stream` in scratch directory `dir`, started as a shell
// starts a command: every signal at its default action, none blocked
// (Options::ignored apart).
Result runTessel(const Scratch& dir, const std::string& stream, const Options& options);

// ---- Running tessel-pack ----

enum class PackSink { kPipe, kFile, kAppend, kFull, kTerminal, kClosed };

struct PackOptions {
  PackSink out = PackSink::kPipe;
  // The output file of kFile and kAppend, holding `prefill` before the run;
  // tessel-pack's standard output is at its end.
  std::string outPath;
  std::string prefill;
  unsigned cores = 0;         // CPUs tessel-pack may use; 0 = all the test may use
  uint64_t addressLimit = 0;  // RLIMIT_AS for tessel-pack, 0 = none
  uint64_t fileLimit = 0;     // RLIMIT_FSIZE for tessel-pack, 0 = none
  // Standard input piece by piece, each call filling the next piece, until
  // it gives false (instead of `input`).
  std::function<bool(std::string& piece)> feed;
  // Standard input is a terminal (as a shell leaves it, line by line) on
  // which `input` is typed and then end-of-file (^D), instead of a pipe.
  bool terminalInput = false;
};

struct PackResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output: what came out of the pipe, the
                    // output file's whole contents, or what reached the terminal
  std::string err;  // standard error, every byte
};

// Runs tessel-pack with args, started as a shell starts a command; its
// standard input is a pipe (or a terminal) that carries `input` (or what
// options.feed gives) and then ends.
PackResult runPack(const std::vector<std::string>& args, const std::string& input,
                   const PackOptions& options = {});

// The filler bytes of Options::fillerBytes, from byte `from` of the filler.
void fillerBytes(uint64_t from, char* out, size_t n);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string readAt(const std::string& path, uint64_t offset, size_t n);
unsigned usableCores();

}  // namespace tesseltest
