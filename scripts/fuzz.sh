#!/usr/bin/env bash
# Fuzz tessel with libFuzzer under ASan and UBSan.
#
#   scripts/fuzz.sh [SECONDS]     one bounded run (default 120 s), as CI does
#   FUZZ_JOBS=8 scripts/fuzz.sh 3600
#                                 a long run on 8 cores (libFuzzer fork mode)
#
# Builds the "fuzz" preset (clang-14, libclang-rt-14-dev), writes the seed
# corpus from fresh tessel-pack streams, and fuzzes into build-fuzz/corpus,
# which grows across runs. Any crash, leak, timeout (a hang), out-of-memory
# or sanitizer report fails the run; libFuzzer leaves the input that caused
# it in build-fuzz/artifacts/. Put such an input in tests/fuzz/crashes/ so
# the test suite replays it for good.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

corpus=$build/corpus
artifacts=$build/artifacts
mkdir -p "$corpus" "$artifacts"

args=(
  "$corpus" "$build/tests/fuzz/seeds"
  -max_total_time="$seconds"
  # A single input running this long is a hang: each takes milliseconds,
  # and this leaves room for a busy machine (libFuzzer counts wall time).
  -timeout=30
  -rss_limit_mb=2048
  -malloc_limit_mb=1024  # the target leaves block sizes above 1 MiB to the memory test
  -max_len=65536
  -dict=tests/fuzz/tessel.dict
  -print_final_stats=1
  -artifact_prefix="$artifacts/"
)
if [ "$jobs" -gt 1 ]; then
  args+=(-fork="$jobs")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

log=$build/fuzz.log
set +e
"$build/tests/fuzz/tessel_fuzz" "${args[@]}" >"$log" 2>&1
status=$?
set -e
grep -E '^(INFO: seed corpus|#[0-9]+[[:space:]]+(INITED|DONE))|^==[0-9]+==|^SUMMARY|^artifact_prefix|Test unit written' "$log" || true

# Executions: the sum of the final statistics (one per worker in fork mode).
execs=$(awk '/^stat::number_of_executed_units/ {s += $2} END {print s + 0}' "$log")
units=$(find "$corpus" -type f | wc -l)
echo "fuzz: $execs executions in ${seconds}s, corpus $units inputs, exit status $status"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "fuzz: FAILED; the input that failed is in $artifacts/ (full log: $log)" >&2
  exit 1
fi
