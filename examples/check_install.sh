#!/usr/bin/env bash
# Installs ipbounds into a temporary prefix, once with the static library (the default) and once
# with the shared one (BUILD_SHARED_LIBS=ON), moves the installed tree, builds the example
# against it twice (a CMake project with find_package, and one compiler call with the
# pkg-config flags), runs both and compares their output with the expected one; the same for the
# network example, and every C++ block of the README and of docs/ compiled and linked as written. Also checks the
# shared library's soname, that the moved program still finds its library, and that a consumer
# compiling below C++20 gets the one error that says so. Leaves nothing behind.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
jobs="${JOBS:-4}"
cxx="${CXX:-g++}"
status=0
fail() {
  echo "$*" >&2
  status=1
}

check_variant() {
  local kind="$1" shared="$2"
  local dir="$tmp/$kind"
  echo "[$kind] building and installing into a temporary prefix"
  cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DIPB_BUILD_TESTS=OFF \
    -DIPB_BUILD_PYTHON=OFF -DBUILD_SHARED_LIBS="$shared" -DIPB_WERROR="${IPB_WERROR:-OFF}" \
    -DCMAKE_INSTALL_PREFIX="$dir/prefix" >"$dir-configure.log"
  cmake --build "$dir/build" -j "$jobs" >"$dir-build.log"
  cmake --install "$dir/build" >"$dir-install.log"
  # Nothing of the build tree may leak into what is installed.
  if grep -rl "$dir/build\|$src" "$dir/prefix" >/dev/null 2>&1; then
    fail "[$kind] installed files name the build or source tree:"
    grep -rl "$dir/build\|$src" "$dir/prefix" >&2
  fi
  # Move the installed tree: the CMake package, the pkg-config file and the program's search
  # for the shared library must follow it.
  mv "$dir/prefix" "$dir/moved"
  local prefix="$dir/moved"
  local pcfile libdir
  pcfile="$(find "$prefix" -name ipbounds.pc -print -quit)"
  libdir="$(dirname "$(dirname "$pcfile")")"

  local static_libs shared_libs
  static_libs="$(find "$libdir" -maxdepth 1 -name 'libipbounds.a' | wc -l)"
  shared_libs="$(find "$libdir" -maxdepth 1 -name 'libipbounds.so*' | wc -l)"
  if [ "$shared" = ON ]; then
    [ "$static_libs" -eq 0 ] && [ "$shared_libs" -eq 3 ] ||
      fail "[$kind] expected libipbounds.so, its soname link and the library alone"
    local soname
    soname="$(readelf -d "$libdir/libipbounds.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
    [[ "$soname" =~ ^libipbounds\.so\.[0-9]+(\.[0-9]+)?$ ]] && [ -e "$libdir/$soname" ] ||
      fail "[$kind] soname '$soname' is not versioned or not installed"
    echo "[$kind] soname $soname"
  else
    [ "$static_libs" -eq 1 ] && [ "$shared_libs" -eq 0 ] ||
      fail "[$kind] expected libipbounds.a alone"
  fi
  local first
  first="$(set +o pipefail; "$prefix/bin/ipbounds" | head -n 1)"
  [ "$first" = "0.172000, 0.518000" ] || fail "[$kind] the installed program printed '$first'"

  echo "[$kind] example with find_package"
  cmake -S "$src/examples" -B "$dir/example" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >"$dir-example-configure.log"
  cmake --build "$dir/example" >"$dir-example-build.log"

  echo "[$kind] example with pkg-config"
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH="$(dirname "$pcfile")"
  local example
  for example in node_bounds network_infer; do
    # shellcheck disable=SC2046  # the flags are meant to split
    "$cxx" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
      "$src/examples/$example.cpp" $(pkg-config --cflags --libs ipbounds) -o "$dir/${example}_pc"
  done

  echo "[$kind] the C++ blocks of the README and of docs/, as written"
  local page
  for page in "$src/README.md" "$src"/docs/*.md; do
    bash "$src/examples/check_snippets.sh" "$page" "$dir/snippets/$(basename "$page" .md)" \
      "$cxx -std=c++20 $(pkg-config --cflags ipbounds)" "$(pkg-config --libs ipbounds)" ||
      fail "[$kind] a C++ block of $page does not build against the installed package"
  done

  local version exe
  version="$(pkg-config --modversion ipbounds)"
  # The network program is installed beside the node program and runs from the moved tree.
  local net_version header
  net_version="$("$prefix/bin/ipbounds-net" --version)"
  [ "$net_version" = "ipbounds-net $version" ] ||
    fail "[$kind] installed ipbounds-net says '$net_version', expected 'ipbounds-net $version'"
  # Exactly the public headers are installed: the list in cmake/public_headers.cmake, plus the
  # umbrella and version headers.
  local want got
  want="$(sed -n '/^set(IPB_PUBLIC_HEADERS/,/)/p' "$src/cmake/public_headers.cmake" |
    grep -o '[a-z_]*/[a-z_]*\.hpp' | sort)"
  got="$(cd "$prefix/include/ipbounds" && find . -name '*.hpp' -path './*/*' | sed 's|^\./||' |
    grep -v '^ipbounds/' | sort)"
  [ "$want" = "$got" ] || {
    diff <(echo "$want") <(echo "$got") >&2
    fail "[$kind] the installed headers are not exactly the public ones"
  }
  for exe in "$dir/example/node_bounds" "$dir/node_bounds_pc"; do
    # The pkg-config build has no run path: the loader is told where the shared library is.
    LD_LIBRARY_PATH="$libdir" "$exe" >"$dir/out.txt"
    first="$(head -n 1 "$dir/out.txt")"
    [ "$first" = "ipbounds $version" ] ||
      fail "$exe: first line '$first', expected 'ipbounds $version'"
    tail -n +2 "$dir/out.txt" | diff -u "$src/examples/expected.txt" - >&2 ||
      fail "$exe: output differs from examples/expected.txt"
  done
  for exe in "$dir/example/network_infer" "$dir/network_infer_pc"; do
    LD_LIBRARY_PATH="$libdir" "$exe" "$src/examples/alarm.json" >"$dir/net.txt" ||
      fail "$exe failed"
    diff -u "$src/examples/network_expected.txt" "$dir/net.txt" >&2 ||
      fail "$exe: output differs from examples/network_expected.txt"
  done

  if [ "$shared" = OFF ]; then
    echo "[$kind] a consumer below C++20"
    # shellcheck disable=SC2046
    if "$cxx" -std=c++17 -fsyntax-only "$src/examples/node_bounds.cpp" \
      $(pkg-config --cflags ipbounds) 2>"$dir/cxx17.log"; then
      fail "[$kind] the example compiled with -std=c++17"
    elif ! grep -q "ipbounds needs C++20" "$dir/cxx17.log" ||
      grep -q "node_bounds.cpp:[0-9]*:[0-9]*: error" "$dir/cxx17.log"; then
      cat "$dir/cxx17.log" >&2
      fail "[$kind] below C++20 the compiler should stop at the one error that says so"
    fi
  fi
  [ "$status" -eq 0 ] && echo "[$kind] both builds of the example print the expected output" \
    "(version $version)"
  return 0
}

check_variant static OFF
check_variant shared ON
exit "$status"
