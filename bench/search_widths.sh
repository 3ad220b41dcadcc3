#!/usr/bin/env bash
# Bracket widths of the search (--method exact) on the whole of win95pts and andes and on the
# andes queries of docs/search.md, for several budgets and thread counts.
#
#   bench/search_widths.sh [PROGRAM] [BUDGETS] [THREADS]
#
# PROGRAM defaults to build/release/cli/ipbounds-net; BUDGETS ("1 10") and THREADS ("1 4") are
# lists; CASES=networks or CASES=queries runs only those. Each line: the case, budget, threads,
# then over the unobserved variables how many are exact, how many bracketed, how many of those
# have both brackets (b - a and d - c) below 1e-3, how many the budget did not reach ([0, 1] or
# the Markov blanket's bracket), the median and largest of the wider of the two, and the run's
# wall time. Run it from the source tree; timings depend on the machine's
# load, so repeat them.
set -euo pipefail
prog=${1:-build/release/cli/ipbounds-net}
budgets=${2:-1 10}
threads=${3:-1 4}
data=tests/data

summary() {  # reads the program's JSON on stdin
  python3 -c '
import json, statistics, sys
d = json.load(sys.stdin)
ex = br = small = waiting = 0
widths = []
for v in d["variables"].values():
    if v["observed"]:
        continue
    if v["kind"] == "exact":
        ex += 1
        continue
    br += 1
    a, b = v["bracket"]["lower"]
    c, e = v["bracket"]["upper"]
    # Not reached within the budget: [0, 1], or the blanket bracket (a = c, b = d).
    waiting += (a, b, c, e) == (0.0, 1.0, 0.0, 1.0) or (a == c and b == e)
    w = max(b - a, e - c)
    widths.append(w)
    small += w < 1e-3
med = statistics.median(widths) if widths else 0.0
top = max(widths) if widths else 0.0
print(f"exact {ex:3d}  bracket {br:3d}  below 1e-3 {small:3d}  not reached {waiting:3d}  "
      f"width median {med:.2e} largest {top:.2e}")
'
}

run() {  # run NAME ARGS...
  local name=$1
  shift
  for b in $budgets; do
    for t in $threads; do
      local t0 t1 out
      t0=$(date +%s.%N)
      out=$("$prog" infer "$@" --method exact --budget "$b" --threads "$t" --json 2>/dev/null | summary)
      t1=$(date +%s.%N)
      printf '%-26s budget %3s s, %2s threads: %s  (%.1f s)\n' "$name" "$b" "$t" "$out" \
        "$(echo "$t1 - $t0" | bc)"
    done
  done
}

w95=(-e Problem1=No_Output -e Problem2=Too_Long -e PrtStatToner=Low__None)
andes=(-e SNode_14=true -e GOAL_99=false -e SNode_123=true)
cases=${CASES:-all}
for eps in 0.01 0.05; do
  [ "$cases" = queries ] && break
  run "win95pts eps $eps" "$data/win95pts.bif" --epsilon "$eps" "${w95[@]}"
  run "andes eps $eps" "$data/andes.bif.gz" --epsilon "$eps" "${andes[@]}"
done

# The andes queries whose relevant part is large (docs/search.md), one at a time.
[ "$cases" = networks ] && exit 0
while read -r q ev; do
  args=()
  for o in ${ev//,/ }; do args+=(-e "$o"); done
  run "andes $q" "$data/andes.bif.gz" --epsilon 0.01 "${args[@]}" -q "$q"
done <<'EOF'
SYSTEM18 SNode_115=true,VECTOR70=false,SNode_27=false
GOAL_56 GOAL_66=true,RApp5=true,FIND58=false
GOAL_110 GOAL_150=false,SNode_73=true,RApp4=false
SNode_125 SNode_37=true,VELOCITY7=true,TRY15=false
EOF
