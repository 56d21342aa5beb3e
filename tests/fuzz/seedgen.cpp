// SPDX-License-Identifier: GPL-2.0-only
// Seed corpus for the tessel fuzz target, derived from real tessel-pack
// streams.
//
//   tessel_fuzz_seedgen image PATH SIZE SEED
//       writes a test image of SIZE bytes: runs of zeros, text, a counter and
//       noise, so that blocks compress well, badly and not at all.
//   tessel_fuzz_seedgen seeds OUTDIR STREAM...
//       reads zblock streams made by tessel-pack and writes the seeds to
//       OUTDIR: each stream as it is and damaged, truncated, with huge
//       lengths, long lines, a second header, blocks before any header,
//       renumbered blocks and lines without blanks.
//
//   tessel_fuzz_seedgen records OUTDIR STREAM...
//       writes seeds of the inflater's differential target to OUTDIR: the
//       first records of each stream, each after the target's six bytes of
//       settings (output space of the block size, no damage).
//
// A seed of the tessel target is one selector byte (which argument vector
// the fuzz target uses) followed by the stream.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Record {
  std::string line;  // the block line with its newline
  unsigned number = 0;
  std::string data;  // exactly the claimed length
};

struct Stream {
  std::string header;  // the header line with its newline
  std::vector<Record> records;
};

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "tessel_fuzz_seedgen: %s\n", what.c_str());
  std::exit(1);
}

std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    Die("cannot read " + p.string());
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  if (!out)
    Die("cannot write " + p.string());
}

// Splits a well-formed stream (as tessel-pack writes it) into its header and
// records.
Stream Parse(const std::string &s) {
  Stream st;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos)
      Die("stream ends inside a line");
    std::string line = s.substr(at, nl + 1 - at);
    at = nl + 1;
    unsigned number = 0;
    unsigned long len = 0;
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "zblock: %x %lx", &number, &len) == 2) {
      if (at + len + 1 > s.size())
        Die("record runs past the end of the stream");
      Record r;
      r.line = line;
      r.number = number;
      r.data = s.substr(at, len);
      at += len + 1;  // the data and its separator byte
      st.records.push_back(r);
    } else if (std::sscanf(line.c_str(), "zblocks: %lx %lx", &a, &b) == 2) {
      if (!st.header.empty())
        Die("more than one header in a base stream");
      st.header = line;
    }
  }
  if (st.header.empty() || st.records.empty())
    Die("base stream without header or records");
  return st;
}

std::string Line(unsigned number, unsigned long len) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "zblock: %x %lx\n", number, len);
  return buf;
}

std::string Join(const Stream &st) {
  std::string s = st.header;
  for (const Record &r : st.records)
    s += r.line + r.data + "\n";
  return s;
}

Record WithNumber(Record r, unsigned number) {
  r.number = number;
  r.line = Line(number, r.data.size());
  return r;
}

class Writer {
 public:
  explicit Writer(fs::path dir) : dir_(std::move(dir)) {}

  void Add(const std::string &name, uint8_t selector,
           const std::string &stream) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03u-", count_++);
    WriteFile(dir_ / (prefix + name),
              std::string(1, static_cast<char>(selector)) + stream);
  }

  unsigned count() const { return count_; }

 private:
  fs::path dir_;
  unsigned count_ = 0;
};

// Selectors of the fuzz target's argument vectors (its table, in order):
// none, "3 5", "-1 9", "7 -1", "5 3", "0", "-1", "0x10 010 abc",
// "2147483648", "1 1 -1".
constexpr uint8_t kSelectors = 10;

void Variants(Writer &w, const std::string &tag, const Stream &st,
              const Stream &other) {
  const std::string whole = Join(st);
  for (uint8_t sel = 0; sel < kSelectors; ++sel)
    w.Add(tag + "-valid", sel, whole);

  const size_t mid = st.records.size() / 2;

  // Damaged data: flipped bits inside a block, a broken checksum, a block
  // that inflates to less than the block size.
  {
    Stream d = st;
    std::string &data = d.records[mid].data;
    for (size_t i = 2; i < data.size(); i += 7)
      data[i] = static_cast<char>(data[i] ^ 0x5a);
    w.Add(tag + "-damaged", 0, Join(d));
    Stream c = st;
    c.records[mid].data.back() ^= 0x01;
    w.Add(tag + "-bad-checksum", 0, Join(c));
    Stream t = st;
    Record &r = t.records[mid];
    r.data.resize(r.data.size() / 2);
    r.line = Line(r.number, r.data.size());
    w.Add(tag + "-short-zlib", 0, Join(t));
  }

  // Truncations: inside the header, right after a block line, inside the
  // data, right before a separator.
  w.Add(tag + "-cut-header", 0, whole.substr(0, st.header.size() / 2));
  {
    std::string prefix = st.header;
    for (size_t i = 0; i < mid; ++i)
      prefix += st.records[i].line + st.records[i].data + "\n";
    const Record &r = st.records[mid];
    w.Add(tag + "-cut-after-line", 0, prefix + r.line);
    w.Add(tag + "-cut-in-data", 0, prefix + r.line + r.data.substr(0, r.data.size() / 3));
    w.Add(tag + "-cut-before-separator", 0, prefix + r.line + r.data);
  }

  // Huge claimed lengths: the last record claims 4 GiB, 2 GiB or far more
  // than the compressed buffer holds; selected and skipped.
  for (unsigned long len : {0xffffffffUL, 0x7fffffffUL, 0x10000UL}) {
    Stream h = st;
    Record &r = h.records.back();
    r.line = Line(r.number, len);
    std::string s = Join(h);
    s.resize(s.size() - r.data.size() - 1);
    s += r.data;
    char name[64];
    std::snprintf(name, sizeof name, "-claims-%lx", len);
    w.Add(tag + name, 0, s);
    w.Add(tag + name + "-skipped", 5, s);
  }
  {
    // A real zlib stream padded past the compressed buffer's size.
    Stream p = st;
    Record &r = p.records[mid];
    r.data += std::string(3000, '\x11');
    r.line = Line(r.number, r.data.size());
    w.Add(tag + "-padded-data", 0, Join(p));
  }

  // Long lines: text longer than one line read, a keyword that lands at the
  // start of a 2047-byte piece, and a long line that hides a block line.
  {
    std::string s = st.header + std::string(5000, 'x') + "\n";
    for (const Record &r : st.records)
      s += r.line + r.data + "\n";
    w.Add(tag + "-long-line", 0, s);
    std::string hidden = st.header + std::string(2047, 'y');
    const Record &r = st.records[0];
    hidden += r.line + r.data + "\n";
    w.Add(tag + "-keyword-at-piece", 0, hidden);
    std::string overlong = st.header + std::string(3000, ' ') + "zblocks: 10 0\n";
    for (const Record &rr : st.records)
      overlong += rr.line + rr.data + "\n";
    w.Add(tag + "-long-header-line", 0, overlong);
  }

  // Two headers: the other stream's header and records follow this one's.
  w.Add(tag + "-two-headers", 0, whole + Join(other));
  w.Add(tag + "-two-headers-args", 2, whole + Join(other));

  // Blocks before any header, then the header and the rest.
  {
    std::string s;
    for (const Record &r : st.records)
      s += r.line + r.data + "\n";
    w.Add(tag + "-no-header", 0, s);
    w.Add(tag + "-blocks-before-header", 3, s + whole);
  }

  // Renumbered blocks: the highest block number, one that makes the offset
  // negative, duplicates, a reversed order.
  {
    Stream n = st;
    n.records[0] = WithNumber(n.records[0], 0xffffffffu);
    n.records[mid] = WithNumber(n.records[mid], 0x80000000u);
    w.Add(tag + "-big-numbers", 0, Join(n));
    w.Add(tag + "-big-numbers-any", 6, Join(n));
    Stream dup = st;
    for (Record &r : dup.records)
      r = WithNumber(r, 3);
    w.Add(tag + "-duplicates", 1, Join(dup));
    Stream rev = st;
    std::vector<Record> recs(rev.records.rbegin(), rev.records.rend());
    rev.records = recs;
    w.Add(tag + "-reversed", 4, Join(rev));
  }

  // Pattern edge cases: no blanks, signs and prefixes, text between records,
  // a zero block size.
  {
    std::string s = st.header;
    for (const Record &r : st.records) {
      char line[64];
      std::snprintf(line, sizeof line, "zblock:0x%x\t+%zX  trailing words\n",
                    r.number, r.data.size());
      s += "# comment\n\n" + std::string(line) + r.data + "\n";
    }
    w.Add(tag + "-odd-spacing", 0, s);
    Stream z = st;
    z.header = "zblocks: 0 0\n";
    w.Add(tag + "-zero-block-size", 0, Join(z));
    // Header lines that do not count (one number, a second field that is
    // not a number): the block size stays as it was, also for the records of
    // the other stream that follow, which inflate to its larger size.
    unsigned long other_size = 0, unused = 0;
    std::sscanf(other.header.c_str(), "zblocks: %lx %lx", &other_size, &unused);
    char one_number[64];
    std::snprintf(one_number, sizeof one_number, "zblocks: %lx\n", other_size);
    std::string partial = st.header + st.records[0].line +
                          st.records[0].data + "\n" + one_number;
    for (const Record &r : other.records)
      partial += r.line + r.data + "\n";
    partial += "zblocks: 10 zz\n";
    for (size_t i = 1; i < st.records.size(); ++i)
      partial += st.records[i].line + st.records[i].data + "\n";
    w.Add(tag + "-partial-headers", 0, partial);
  }
}

void MakeImage(const fs::path &path, size_t size, unsigned seed) {
  std::string img(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  const char *text = "tessel rebuilds an image block by block. ";
  const size_t text_len = std::strlen(text);
  for (size_t i = 0; i < size; ++i) {
    switch ((i / 1024 + seed) % 4) {
      case 0:  // zeros
        break;
      case 1:
        img[i] = text[i % text_len];
        break;
      case 2:
        img[i] = static_cast<char>(i / 3);
        break;
      default:
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[i] = static_cast<char>(x);
        break;
    }
  }
  WriteFile(path, img);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "image") == 0) {
    MakeImage(argv[2], std::strtoul(argv[3], nullptr, 0),
              static_cast<unsigned>(std::strtoul(argv[4], nullptr, 0)));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "seeds") == 0) {
    const fs::path dir = argv[2];
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<Stream> streams;
    for (int i = 3; i < argc; ++i)
      streams.push_back(Parse(ReadFile(argv[i])));
    Writer w(dir);
    for (size_t i = 0; i < streams.size(); ++i) {
      Variants(w, "s" + std::to_string(i), streams[i],
               streams[(i + 1) % streams.size()]);
    }
    std::printf("%u seeds in %s\n", w.count(), dir.c_str());
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "records") == 0) {
    const fs::path dir = argv[2];
    fs::remove_all(dir);
    fs::create_directories(dir);
    unsigned count = 0;
    for (int i = 3; i < argc; ++i) {
      Stream st = Parse(ReadFile(argv[i]));
      unsigned long blockSize =
          std::strtoul(st.header.c_str() + std::strlen("zblocks:"), nullptr, 16);
      for (size_t r = 0; r < st.records.size() && r < 8; ++r) {
        const char settings[6] = {6, static_cast<char>(blockSize >> 8 & 0xff),
                                  static_cast<char>(blockSize & 0xff), 0, 0, 63};
        char name[32];
        std::snprintf(name, sizeof name, "%03u-record", count++);
        WriteFile(dir / name, std::string(settings, sizeof settings) +
                                  st.records[r].data);
      }
    }
    std::printf("%u seeds in %s\n", count, dir.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: tessel_fuzz_seedgen image PATH SIZE SEED\n"
               "       tessel_fuzz_seedgen seeds OUTDIR STREAM...\n"
               "       tessel_fuzz_seedgen records OUTDIR STREAM...\n");
  return 2;
}
