#!/usr/bin/env bash
# Measures what the fuzz target reaches: fuzzes for a bounded time from a copy of the seed
# corpus (as run.sh does), replays the grown corpus through a build instrumented for source
# coverage (clang's -fprofile-instr-generate -fcoverage-mapping), and prints llvm-cov's line
# coverage of the library's files, the transform's threads and recording in parts first.
#   bash fuzz/coverage.sh [seconds]        default 60
# Needs clang++, llvm-profdata and llvm-cov of the same version (Debian's clang and llvm).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cxx="${FUZZ_CXX:-clang++}"
version="$("$cxx" -dumpversion | cut -d. -f1)"
profdata="$(command -v "llvm-profdata-$version" || command -v llvm-profdata)"
cov="$(command -v "llvm-cov-$version" || command -v llvm-cov)"

cmake -S "$src/fuzz" -B "$tmp/fuzz" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$tmp/configure.log"
cmake --build "$tmp/fuzz" -j "${JOBS:-4}" --target fuzz_checked >"$tmp/build.log"
cmake -S "$src/fuzz" -B "$tmp/cov" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >"$tmp/configure-cov.log"
cmake --build "$tmp/cov" -j "${JOBS:-4}" --target fuzz_checked >"$tmp/build-cov.log"

cp -r "$src/fuzz/corpus" "$tmp/corpus"
ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
  "$tmp/fuzz/fuzz_checked" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 "$tmp/corpus" >"$tmp/fuzz.log" 2>&1
echo "corpus after ${seconds} s of fuzzing: $(find "$tmp/corpus" -type f | wc -l) inputs"

ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1" LLVM_PROFILE_FILE="$tmp/cov.profraw" \
  "$tmp/cov/fuzz_checked" -runs=0 "$tmp/corpus" >"$tmp/replay.log" 2>&1
"$profdata" merge -sparse "$tmp/cov.profraw" -o "$tmp/cov.profdata"
files=()
for f in common/support/team.cpp node/transform/corners.hpp node/transform/butterfly.cpp \
  node/transform/setup.cpp node/transform/lambda_transform.cpp node/transform/pi_transform.cpp \
  node/transform/auto.cpp node/bounds/lambda_bounds.cpp node/bounds/message.hpp \
  node/bounds/walk.hpp node/api/checked.cpp; do
  files+=("$src/$f")
done
"$cov" report "$tmp/cov/fuzz_checked" -instr-profile="$tmp/cov.profdata" "${files[@]}" |
  sed "s|$src/||"
# The recording in parts: the lines of record_corners from its multi-part branch on.
"$cov" show "$tmp/cov/fuzz_checked" -instr-profile="$tmp/cov.profdata" \
  -show-instantiations=false "$src/node/transform/corners.hpp" >"$tmp/corners.txt"
awk -F'|' '
  /const int parts = tm.size;/ { on = 1 }
  on && $2 ~ /[0-9]/ { total++; if ($2 + 0 > 0) hit++ }
  on && $3 ~ /^}$/ { on = 0 }
  END { printf "record_corners, recording in parts: %d of %d lines run\n", hit, total }
' "$tmp/corners.txt"
