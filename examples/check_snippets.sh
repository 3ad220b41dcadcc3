#!/usr/bin/env bash
# Compiles and links every ```cpp block of a Markdown page as written, against an installed
# ipbounds, so that the manual's C++ examples stay true.
#
#   check_snippets.sh PAGE.md WORKDIR "COMPILER AND CFLAGS" "LIBS"
#
# A block that holds a main() is a whole program; any other block is a fragment: its #include
# lines go to the top and the rest becomes the body of main(), after the standard headers that
# fragments take for granted (<cstdio>, <cstdint>, <optional>, <string>, <vector>).
set -euo pipefail
page="$1" work="$2" cxx="$3" libs="$4"
mkdir -p "$work"
rm -f "$work"/snippet_*.cpp
awk -v dir="$work" '
  /^```cpp[[:space:]]*$/ { n++; inside = 1; file = sprintf("%s/snippet_%02d.cpp", dir, n);
                           line = NR; printf "" > file; next }
  inside && /^```[[:space:]]*$/ { inside = 0; close(file); print line > (file ".line"); next }
  inside { print >> file }
' "$page"
status=0
for body in "$work"/snippet_*.cpp; do
  [ -e "$body" ] || continue
  line="$(cat "$body.line")"
  unit="${body%.cpp}_unit.cpp"
  if grep -q '\bint main\b' "$body"; then
    cp "$body" "$unit"
  else
    {
      printf '#include <cstdint>\n#include <cstdio>\n#include <optional>\n#include <string>\n'
      printf '#include <vector>\n'
      grep '^#include' "$body" || true
      printf 'int main() {\n'
      grep -v '^#include' "$body" || true
      printf 'return 0;\n}\n'
    } >"$unit"
  fi
  # shellcheck disable=SC2086  # the flags are meant to split
  if ! $cxx -w "$unit" -o "${unit%.cpp}" $libs 2>"${unit%.cpp}.log"; then
    echo "$page:$line: this C++ block does not build:" >&2
    head -n 20 "${unit%.cpp}.log" >&2
    status=1
  fi
done
exit "$status"
