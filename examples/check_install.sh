#!/usr/bin/env bash
# Installs ipbounds into a temporary prefix, builds the example against it twice (a CMake project
# with find_package, and one compiler call with the pkg-config flags), runs both and compares
# their output with the expected one. Leaves nothing behind.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
jobs="${JOBS:-4}"
cxx="${CXX:-g++}"

echo "building and installing into a temporary prefix"
cmake -S "$src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DIPB_BUILD_TESTS=OFF \
  -DIPB_WERROR="${IPB_WERROR:-OFF}" -DCMAKE_INSTALL_PREFIX="$tmp/prefix" >"$tmp/configure.log"
cmake --build "$tmp/build" -j "$jobs" >"$tmp/build.log"
cmake --install "$tmp/build" >"$tmp/install.log"
# Nothing of the build tree may leak into what is installed.
if grep -rl "$tmp/build\|$src" "$tmp/prefix" >/dev/null 2>&1; then
  echo "installed files name the build or source tree:" >&2
  grep -rl "$tmp/build\|$src" "$tmp/prefix" >&2
  exit 1
fi
# Move the installed tree: both the CMake package and the pkg-config file must follow it.
mv "$tmp/prefix" "$tmp/moved"
prefix="$tmp/moved"

echo "example with find_package"
cmake -S "$src/examples" -B "$tmp/example" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/example-configure.log"
cmake --build "$tmp/example" >"$tmp/example-build.log"

echo "example with pkg-config"
pcdir="$(dirname "$(find "$prefix" -name ipbounds.pc -print -quit)")"
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046  # the flags are meant to split
"$cxx" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
  "$src/examples/node_bounds.cpp" $(pkg-config --cflags --libs ipbounds) -o "$tmp/node_bounds_pc"

version="$(pkg-config --modversion ipbounds)"
# The network program is installed beside the node program and runs from the moved tree.
net_version="$("$prefix/bin/ipbounds-net" --version)"
if [ "$net_version" != "ipbounds-net $version" ]; then
  echo "installed ipbounds-net says '$net_version', expected 'ipbounds-net $version'" >&2
  exit 1
fi
for header in net/network.hpp formats/json.hpp formats/bif.hpp formats/dot.hpp formats/load.hpp; do
  [ -f "$prefix/include/ipbounds/$header" ] || { echo "not installed: $header" >&2; exit 1; }
done
status=0
for exe in "$tmp/example/node_bounds" "$tmp/node_bounds_pc"; do
  "$exe" >"$tmp/out.txt"
  first="$(head -n 1 "$tmp/out.txt")"
  if [ "$first" != "ipbounds $version" ]; then
    echo "$exe: first line '$first', expected 'ipbounds $version'" >&2
    status=1
  fi
  if ! tail -n +2 "$tmp/out.txt" | diff -u "$src/examples/expected.txt" - >&2; then
    echo "$exe: output differs from examples/expected.txt" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "both builds of the example print the expected output (version $version)"
exit "$status"
