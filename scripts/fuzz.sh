#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Fuzz tessel with libFuzzer under ASan and UBSan.
#
#   scripts/fuzz.sh [SECONDS [INFLATE_SECONDS]]
#                                 one bounded run, as CI does: tessel for
#                                 SECONDS (default 120), then the inflater's
#                                 differential target for INFLATE_SECONDS
#                                 (default half of SECONDS)
#   FUZZ_JOBS=8 scripts/fuzz.sh 3600
#                                 a long run on 8 cores (libFuzzer fork mode)
#
# Builds the "fuzz" preset (clang-14, libclang-rt-14-dev), writes the seed
# corpora from fresh tessel-pack streams, and fuzzes into build-fuzz/corpus
# (tessel) and build-fuzz/inflate-corpus (the inflater against zlib's
# uncompress: any difference in bytes, status or length aborts), which grow
# across runs. Any crash, leak, timeout (a hang), out-of-memory
# or sanitizer report fails the run; libFuzzer leaves the input that caused
# it in build-fuzz/artifacts/. Put such an input in tests/fuzz/crashes/ so
# the test suite replays it for good.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
inflate_seconds=${2:-$((seconds / 2))}
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts=$build/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz NAME SECONDS CORPUS SEEDS... -- EXTRA OPTIONS...
fuzz() {
  local name=$1 time=$2 corpus=$3
  shift 3
  local dirs=("$corpus")
  while [ "$1" != "--" ]; do
    dirs+=("$1")
    shift
  done
  shift
  mkdir -p "$corpus"
  local args=(
    "${dirs[@]}"
    -max_total_time="$time"
    # A single input running this long is a hang: each takes milliseconds,
    # and this leaves room for a busy machine (libFuzzer counts wall time).
    -timeout=30
    -rss_limit_mb=2048
    -max_len=65536
    -print_final_stats=1
    -artifact_prefix="$artifacts/$name-"
    "$@"
  )
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs")
  fi
  local log=$build/$name.log status
  set +e
  "$build/tests/fuzz/$name" "${args[@]}" >"$log" 2>&1
  status=$?
  set -e
  grep -E '^(INFO: seed corpus|#[0-9]+[[:space:]]+(INITED|DONE))|^==[0-9]+==|^SUMMARY|^artifact_prefix|Test unit written' "$log" || true
  # Executions: the sum of the final statistics (one per worker in fork mode).
  local execs units
  execs=$(awk '/^stat::number_of_executed_units/ {s += $2} END {print s + 0}' "$log")
  units=$(find "$corpus" -type f | wc -l)
  echo "$name: $execs executions in ${time}s, corpus $units inputs, exit status $status"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "$name: FAILED; the input that failed is in $artifacts/ (full log: $log)" >&2
    exit 1
  fi
}

# The target leaves block sizes above 1 MiB to the memory test.
fuzz tessel_fuzz "$seconds" "$build/corpus" "$build/tests/fuzz/seeds" -- \
  -malloc_limit_mb=1024 -dict=tests/fuzz/tessel.dict
fuzz inflate_fuzz "$inflate_seconds" "$build/inflate-corpus" \
  "$build/tests/fuzz/inflate-seeds" "$build/tests/fuzz/seeds" -- -malloc_limit_mb=1024
