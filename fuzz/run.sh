#!/usr/bin/env bash
# Builds the fuzz target with clang++ and runs it for a bounded time on a temporary copy of the
# seed corpus (the repository is not modified). Fails on any sanitizer report, crash, timeout or
# leak, and prints the input that caused it.
#   bash fuzz/run.sh [seconds]        default 60
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

cmake -S "$src/fuzz" -B "$tmp/build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$tmp/configure.log"
cmake --build "$tmp/build" -j "${JOBS:-4}" --target fuzz_checked >"$tmp/build.log" ||
  { cat "$tmp/build.log" >&2; exit 1; }

cp -r "$src/fuzz/corpus" "$tmp/corpus"
mkdir "$tmp/artifacts"
seeds="$(find "$tmp/corpus" -type f | wc -l)"
echo "fuzzing the checked API for ${seconds} s from ${seeds} seeds"
status=0
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$tmp/build/fuzz_checked" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$tmp/artifacts/" "$tmp/corpus" \
  >"$tmp/fuzz.log" 2>&1 || status=$?
grep -E '^(stat::|#[0-9]+ +DONE|Done)' "$tmp/fuzz.log" || true
echo "corpus after the run: $(find "$tmp/corpus" -type f | wc -l) inputs"
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$tmp/artifacts")" ]; then
  tail -n 60 "$tmp/fuzz.log" >&2
  for a in "$tmp/artifacts"/*; do
    [ -e "$a" ] || continue
    echo "reproducer $(basename "$a") (hex):" >&2
    od -An -tx1 -v "$a" >&2
  done
  echo "fuzzing found a problem" >&2
  exit 1
fi
echo "no findings"
