// SPDX-License-Identifier: GPL-2.0-only
// Replays fuzz inputs through the fuzz target without libFuzzer, so that any
// compiler (and the ASan/UBSan build of the whole suite) runs tessel's real
// code over the seed corpus and over every input that once crashed it.
//
// Usage: tessel_fuzz_replay FILE_OR_FOLDER...  Each folder is replayed file
// by file in name order. Exits 0 when every input ran; a fault aborts.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static bool Replay(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tessel_fuzz_replay: cannot read %s\n",
                 file.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()),
                         bytes.size());
  return true;
}

int main(int argc, char **argv) {
  size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    fs::path arg = argv[i];
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const fs::directory_entry &e : fs::directory_iterator(arg))
        if (e.is_regular_file())
          files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const fs::path &f : files) {
      ok = Replay(f) && ok;
      ++count;
    }
  }
  std::fprintf(stderr, "tessel_fuzz_replay: %zu inputs\n", count);
  if (count == 0) {
    std::fprintf(stderr, "tessel_fuzz_replay: no inputs\n");
    return 1;
  }
  return ok ? 0 : 1;
}
