#!/usr/bin/env bash
# Builds the fuzz targets with clang++ and runs each for a bounded time on a temporary copy of
# its seed corpus (the repository is not modified). Fails on any sanitizer report, crash,
# timeout or leak, and prints the input that caused it.
#   bash fuzz/run.sh [seconds] [target...]    seconds per target, default 60; default every target
# Targets and their seeds:
#   fuzz_checked  the checked API          fuzz/corpus/
#   fuzz_core     the core's buffer sizes  fuzz/corpus_core/
#   fuzz_json     the JSON network reader  fuzz/corpus_json/
#   fuzz_bif      the BIF readers          fuzz/corpus_bif/
#   fuzz_records  the CSV records reader   fuzz/corpus_records/
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_checked fuzz_core fuzz_json fuzz_bif fuzz_records)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

corpus_of() {
  case "$1" in
    fuzz_checked) echo corpus ;;
    fuzz_core) echo corpus_core ;;
    fuzz_json) echo corpus_json ;;
    fuzz_bif) echo corpus_bif ;;
    fuzz_records) echo corpus_records ;;
    *) echo "unknown fuzz target '$1'" >&2; exit 2 ;;
  esac
}
what_of() {
  case "$1" in
    fuzz_checked) echo "the checked API" ;;
    fuzz_core) echo "the core's buffer sizes" ;;
    fuzz_json) echo "the JSON reader" ;;
    fuzz_bif) echo "the BIF readers" ;;
    fuzz_records) echo "the CSV records reader" ;;
  esac
}
max_len_of() {
  case "$1" in
    fuzz_checked) echo 8192 ;;
    fuzz_core) echo 256 ;;
    *) echo 16384 ;;
  esac
}
for t in "${targets[@]}"; do corpus_of "$t" >/dev/null; done

cmake -S "$src/fuzz" -B "$tmp/build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$tmp/configure.log"
cmake --build "$tmp/build" -j "${JOBS:-4}" --target "${targets[@]}" >"$tmp/build.log" ||
  { cat "$tmp/build.log" >&2; exit 1; }

status=0
for t in "${targets[@]}"; do
  corpus="$tmp/$(corpus_of "$t")"
  cp -r "$src/fuzz/$(corpus_of "$t")" "$corpus"
  mkdir -p "$tmp/artifacts/$t"
  seeds="$(find "$corpus" -type f | wc -l)"
  echo "fuzzing $(what_of "$t") for ${seconds} s from ${seeds} seeds"
  run=0
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$tmp/build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$t")" -print_final_stats=1 -artifact_prefix="$tmp/artifacts/$t/" \
    "$corpus" >"$tmp/$t.log" 2>&1 || run=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE|Done)' "$tmp/$t.log" || true
  echo "corpus after the run: $(find "$corpus" -type f | wc -l) inputs"
  if [ "$run" -ne 0 ] || [ -n "$(ls -A "$tmp/artifacts/$t")" ]; then
    tail -n 60 "$tmp/$t.log" >&2
    for a in "$tmp/artifacts/$t"/*; do
      [ -e "$a" ] || continue
      echo "reproducer $(basename "$a") (hex):" >&2
      od -An -tx1 -v "$a" >&2
    done
    echo "fuzzing $(what_of "$t") found a problem" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no findings"
exit "$status"
