// Drives the built tessel binary as a user would: standard input from a file
// or a pipe, standard output to a (pre-filled) file, a pipe or a full device,
// standard error captured whole; and builds zblock streams with real zlib.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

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

// ---- Running tessel ----

enum class Source { kFile, kPipe };
enum class Sink { kFile, kPipe, kFull, kAppend };

struct Options {
  std::vector<std::string> args;
  Source in = Source::kFile;
  Sink out = Sink::kFile;
  std::string prefill;        // what the output file holds before the run
  unsigned cores = 0;         // CPUs tessel may use; 0 = all the test may use
  uint64_t addressLimit = 0;  // RLIMIT_AS for tessel, 0 = none
  uint64_t fileLimit = 0;     // RLIMIT_FSIZE for tessel (SIGXFSZ ignored), 0 = none
  // With a pipe as standard input: only this many bytes of the stream are
  // written before tessel exits, the rest after (SIZE_MAX = all at once).
  size_t withheldFrom = SIZE_MAX;
  // With withheldFrom: the rest is sent as soon as standard error holds
  // these bytes (or tessel has ended), instead of waiting for the end.
  std::string releaseOn;
  // With a pipe as standard input: this many bytes of filler (a fixed
  // pattern, made as they are sent) go in after fillerAt bytes of the stream.
  uint64_t fillerBytes = 0;
  size_t fillerAt = 0;
};

struct Result {
  int status = -1;                // exit status, or 128 + signal
  std::string err;                // standard error, every byte
  std::string piped;              // what came out of a pipe on standard output
  std::string imagePath;          // the output file (Sink::kFile / kAppend)
  bool exitedBeforeRest = false;  // with withheldFrom: tessel ended first
  bool errBeforeRest = false;     // with releaseOn: standard error held it first
  int64_t outputOffset = -1;      // the output file's offset when tessel ended
};

class Scratch {
 public:
  Scratch();
  ~Scratch();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs tessel over `stream` in scratch directory `dir`.
Result runTessel(const Scratch& dir, const std::string& stream, const Options& options);

// Runs tessel-pack with args; its standard input is `input` (a pipe), or
// nothing when the image is named in args. `out` of the result is its
// standard output.
struct PackResult {
  int status = -1;
  std::string out;
  std::string err;
};
PackResult runPack(const std::vector<std::string>& args, const std::string& input);

// The filler bytes of Options::fillerBytes, from byte `from` of the filler.
void fillerBytes(uint64_t from, char* out, size_t n);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string readAt(const std::string& path, uint64_t offset, size_t n);
unsigned usableCores();

}  // namespace tesseltest
