// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack: cuts an image into a zblock stream, the input of tessel.
//
//   tessel-pack [-b BLOCK_SIZE] [-l LEVEL] [-s SEED] [IMAGE] > STREAM
//
// Writes on standard output the header "zblocks: <block size> <block count>\n"
// and then one record per block, "zblock: <number> <length>\n", that many bytes
// of zlib data (what compress2 makes at LEVEL) and "\n", all numbers in
// lower-case hexadecimal. A final partial block is padded with zeros to the
// block size.
//
// The image is read once, front to back: a regular file or a block device by
// positioned reads, anything else (a pipe) as it comes into two buffers of
// whole windows, so that memory does not grow with the image. The records come
// in ascending order, or shuffled by SEED within each window of 16 MiB of the
// image; the order depends only on the arguments and the image's length,
// never on how the image arrives. Blocks are compressed on every available
// core; the output is the same on any number of cores.
//
// The block count is exact whenever the image's length is known when the
// header is written: a regular file, a block device, or an input that ends
// within its first window. Otherwise the header holds 16 zeros (count
// unknown), filled in with the count at the end when standard output is a
// file that can be written in place.
//
// Like tessel, it refuses a terminal on the side where the data goes in or
// comes out (nobody types an image or reads a stream), and --help and
// --version print on standard output and read nothing.
//
// Sources: options.* (the command line and the usage), report.* (the
// messages), image_source.* (the image and its reads), plan.* (how the work
// is cut), window_order.* (the records' order in each window), deflater.*
// (one core's zlib state), work_queue.* (the jobs claimed, done and
// written), packer.* (the ring of compressed jobs, the chunks of a streamed
// image, the records written in order), stream_output.* (the
// stream on standard output and the header's count); tessel's system.* for
// what both programs ask of the system.
//
// Locking: none here; the packer starts and joins its workers (packer.h).

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "image_source.h"
#include "options.h"
#include "packer.h"
#include "report.h"
#include "system.h"

int main(int argc, char** argv) {
  using namespace pack;
  // A write past the file size limit fails with EFBIG and is reported.
  tessel::SignalsIgnored quiet{SIGXFSZ};
  Settings settings;
  if (int status = parseOptions(argc, argv, settings); status >= 0) return status;
  if (::isatty(STDOUT_FILENO)) {
    complain("standard output is a terminal; send the stream to a file or a pipe");
    return kExitFailure;
  }
  // A person cannot type an image: waiting for one would end in an empty
  // stream.
  if ((!settings.image || std::strcmp(settings.image, "-") == 0) && ::isatty(STDIN_FILENO)) {
    return refusal(
        "standard input is a terminal; tessel-pack reads the image from a file or a "
        "pipe");
  }
  ImageSource image;
  if (!image.open(settings.image)) return kExitFailure;
  if (image.sameFileAs(STDOUT_FILENO)) {
    complain("%s: input file is output file", image.name());
    return kExitFailure;
  }
  return Packer(image, settings).run();
}
