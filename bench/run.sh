#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds what the benchmark needs in the given CMake build directory, then
# runs it. Everything after the build directory goes to bench.py:
#   bench/run.sh build             full run (1 GiB ext4 image, 5 runs each)
#   bench/run.sh build --quick     about a minute on 2 cores
#   bench/run.sh build --help      every option
set -euo pipefail

if [ $# -lt 1 ]; then
	echo "usage: bench/run.sh <build dir> [--quick] [bench.py options]" >&2
	exit 2
fi
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

cmake --build "$build" --target tessel tessel-pack bench-inflate bench-iofloor bench-run
exec python3 "$here/bench.py" --build "$build" "$@"
