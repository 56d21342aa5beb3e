// SPDX-License-Identifier: GPL-2.0-only
// bench-inflate: the inflate floors. Loads a zblock stream into memory, then
// inflates every block record on one thread or on several, and reports the
// time of the inflation alone. Nothing is written.
//
//   bench-inflate [-j THREADS] [-m METHOD] STREAM
//
// THREADS 0 (the default) means one thread per core this process may run on.
// METHOD is how each record is inflated:
//   uncompress  zlib's uncompress (the default): a stream made per record
//   exact       tessel's inflater: one stream per thread, reused, with the
//               output's Adler-32 checked by libdeflate; the same results
//   libdeflate  libdeflate's own zlib decompressor, for reference only: it
//               accepts some damaged data that zlib rejects
// One line goes to standard output:
//   method=M blocks=N bytes=B threads=T wall=S user=S sys=S failures=F
// The exit status is 1 when any block fails to inflate to its block size.

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "inflater.h"

namespace {

struct Record {
    const unsigned char* data;
    unsigned long length;
    unsigned long block_size;
};

bool read_file(const char* path, std::vector<unsigned char>& out)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    unsigned char chunk[1 << 16];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror(path);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

// Walks the stream: header lines set the block size, block lines are
// followed by their data and one separator byte; other lines are passed over.
bool parse(const std::vector<unsigned char>& s, std::vector<Record>& records)
{
    unsigned long block_size = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        const void* nl = std::memchr(s.data() + pos, '\n', s.size() - pos);
        size_t end = nl ? static_cast<const unsigned char*>(nl) - s.data() : s.size();
        std::string line(reinterpret_cast<const char*>(s.data() + pos), end - pos);
        pos = end + 1;
        unsigned int number;
        unsigned long a, b;
        if (line.compare(0, 7, "zblock:") == 0 &&
            std::sscanf(line.c_str(), "zblock: %x %lx", &number, &a) == 2) {
            if (block_size == 0) {
                std::fprintf(stderr, "block 0x%x before any header line\n", number);
                return false;
            }
            if (pos > s.size() || a > s.size() - pos) {
                std::fprintf(stderr, "block 0x%x: data runs past the end\n", number);
                return false;
            }
            records.push_back({s.data() + pos, a, block_size});
            pos += a + 1;
        } else if (line.compare(0, 8, "zblocks:") == 0 &&
                   std::sscanf(line.c_str(), "zblocks: %lx %lx", &a, &b) == 2) {
            block_size = a;
        }
    }
    return true;
}

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int available_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char usage[] = "usage: bench-inflate [-j THREADS] [-m uncompress|exact|libdeflate] STREAM\n";
    int threads = 0;
    std::string method = "uncompress";
    int opt;
    while ((opt = getopt(argc, argv, "j:m:")) != -1) {
        if (opt == 'j') {
            threads = std::atoi(optarg);
        } else if (opt == 'm') {
            method = optarg;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (optind + 1 != argc ||
        (method != "uncompress" && method != "exact" && method != "libdeflate")) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (threads <= 0)
        threads = available_cores();

    std::vector<unsigned char> stream;
    std::vector<Record> records;
    if (!read_file(argv[optind], stream) || !parse(stream, records))
        return 2;
    unsigned long largest = 0;
    for (const Record& r : records)
        largest = std::max(largest, r.block_size);

    std::atomic<size_t> next{0};
    std::atomic<size_t> failures{0};
    std::atomic<uint64_t> total{0};
    // Records are handed out in runs of up to 1 MiB of output, so that the
    // counter is not the bottleneck at 4 KiB blocks and the last runs still
    // spread over every thread at 1 MiB blocks.
    const size_t run = std::clamp<size_t>((1u << 20) / std::max(largest, 1ul), 1, 16);
    auto work = [&] {
        std::vector<unsigned char> out(largest);
        uint64_t bytes = 0;
        size_t bad = 0;
        // Each thread's own stream or decompressor, made before it starts.
        tessel::Inflater inflater;
        libdeflate_decompressor* d = nullptr;
        if (method == "exact" && !inflater.open()) {
            ++failures;
            return;
        }
        if (method == "libdeflate" && !(d = libdeflate_alloc_decompressor())) {
            ++failures;
            return;
        }
        for (;;) {
            size_t first = next.fetch_add(run, std::memory_order_relaxed);
            if (first >= records.size())
                break;
            size_t last = std::min(records.size(), first + run);
            for (size_t i = first; i < last; ++i) {
                const Record& r = records[i];
                uint64_t length = 0;
                bool ok;
                if (method == "uncompress") {
                    uLongf n = r.block_size;
                    ok = uncompress(out.data(), &n, r.data, r.length) == Z_OK;
                    length = n;
                } else if (method == "exact") {
                    ok = inflater.inflate(out.data(), uint32_t(r.block_size), r.data,
                                          uint32_t(r.length), length) == Z_OK;
                } else {
                    size_t n = 0;
                    ok = libdeflate_zlib_decompress(d, r.data, r.length, out.data(),
                                                    r.block_size, &n) == LIBDEFLATE_SUCCESS;
                    length = n;
                }
                if (!ok || length != r.block_size)
                    ++bad;
                bytes += length;
            }
        }
        if (d)
            libdeflate_free_decompressor(d);
        failures += bad;
        total += bytes;
    };

    struct rusage before, after;
    timespec t0, t1;
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (threads == 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(work);
        for (std::thread& t : pool)
            t.join();
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    getrusage(RUSAGE_SELF, &after);

    double wall = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                  static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("method=%s blocks=%zu bytes=%" PRIu64 " threads=%d wall=%.6f user=%.6f sys=%.6f failures=%zu\n",
                method.c_str(), records.size(), total.load(), threads, wall,
                seconds(after.ru_utime) - seconds(before.ru_utime),
                seconds(after.ru_stime) - seconds(before.ru_stime), failures.load());
    return failures.load() == 0 ? 0 : 1;
}
