// SPDX-License-Identifier: GPL-2.0-only
// bench-iofloor: the I/O floor. Reads standard input to its end in large
// chunks and writes SIZE bytes to standard output with pwrite at ascending
// offsets, interleaving the two, so that it does the system's share of an
// image rebuild (read the stream, fill the image) with no inflation at all.
//
//   bench-iofloor SIZE < STREAM > IMAGE
//
// The bytes written are a fixed non-zero pattern.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-iofloor SIZE < STREAM > IMAGE\n");
        return 2;
    }
    char* end = nullptr;
    unsigned long long size = std::strtoull(argv[1], &end, 0);
    if (*argv[1] == '\0' || *end != '\0') {
        std::fprintf(stderr, "bench-iofloor: bad size %s\n", argv[1]);
        return 2;
    }

    const size_t chunk = 1 << 20;
    std::vector<unsigned char> in(chunk);
    std::vector<unsigned char> out(chunk);
    for (size_t i = 0; i < chunk; ++i)
        out[i] = static_cast<unsigned char>(i * 131 + 7) | 1;

    bool at_end = false;
    unsigned long long written = 0;
    while (!at_end || written < size) {
        if (!at_end) {
            ssize_t n = read(0, in.data(), chunk);
            if (n < 0 && errno != EINTR) {
                std::perror("read");
                return 1;
            }
            at_end = n == 0;
        }
        if (written < size) {
            size_t want = size - written < chunk ? static_cast<size_t>(size - written) : chunk;
            ssize_t n = pwrite(1, out.data(), want, static_cast<off_t>(written));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("pwrite");
                return 1;
            }
            written += static_cast<unsigned long long>(n);
        }
    }
    return 0;
}
