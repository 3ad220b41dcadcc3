#!/usr/bin/env bash
# Checks the program's output as a user reads it.
#   check_output.sh PROGRAM first-line   the first line, with and without arguments
#   check_output.sh PROGRAM full         the whole run: the example line, then 75 benchmark lines
set -euo pipefail
prog=$1
mode=$2
want_first="0.172000, 0.518000"

if [ "$mode" = first-line ]; then
  for args in "" "--help" "-n 3 extra words"; do
    # shellcheck disable=SC2086
    first=$(set +o pipefail; "$prog" $args </dev/null | head -n 1)
    [ "$first" = "$want_first" ] || { echo "args '$args': first line '$first'"; exit 1; }
  done
  echo "first line ok"
  exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
"$prog" some arguments </dev/null >"$out"   # a non-zero exit fails the check here
echo "sweep took $(( $(date +%s) - start )) s"

# A timing field: tab, seconds with four decimals, the last one 0 (whole milliseconds). Written
# without interval expressions, which not every awk supports.
awk -v want="$want_first" '
  BEGIN { d = "[0-9]"; t = "\t" d "+\\." d d d "0" }
  NR == 1 { if ($0 != want) { print "line 1: " $0; bad = 1 }; next }
  {
    if ($0 !~ ("^[ 0-9][0-9]" t t t t "\t" d "\\." d d d d d d "$")) {
      print "line " NR " malformed: " $0; bad = 1; next
    }
    n = int(substr($0, 1, 2)); want_n = int((NR - 2) / 5)
    if (n != want_n) { print "line " NR ": n = " n ", expected " want_n; bad = 1 }
    split($0, f, "\t")
    if (f[6] != "0.000000") { print "line " NR ": disagreement " f[6]; bad = 1 }
  }
  END {
    if (NR != 76) { print "expected 76 lines, got " NR; bad = 1 }
    exit bad
  }' "$out"
echo "output ok: $(wc -l <"$out") lines"
grep '^14' "$out"
