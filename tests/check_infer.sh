#!/usr/bin/env bash
# Runs ipbounds-net infer as a user does and checks what it prints, the files it writes and its
# exit codes.
#   check_infer.sh PROGRAM DATA_DIR EXAMPLES_DIR
set -euo pipefail
prog=$1
data=$2
examples=$3
# shellcheck source=tests/cli_lib.sh
source "$(dirname "$0")/cli_lib.sh"

# The README's worked session.
cat >"$tmp/alarm.want" <<'OUT'
variable    state  lower     upper     kind      brackets
burglary    yes    0.056892  0.249908  exact
earthquake  yes    0.028940  0.067610  exact
alarm       on     0.107575  0.377766  exact
call        yes    1.000000  1.000000  exact     observed
OUT
run alarm 0 infer "$examples/alarm.json" -e call=yes
same alarm "$tmp/alarm.want"
empty alarm.err  # every row exact: no summary
printf 'variable  state  lower     upper     kind      brackets\nburglary  yes    0.010829  0.075710  exact\n' >"$tmp/quake2.want"
run alarm_quake 0 infer "$examples/alarm.json" -e call=yes -e earthquake=yes -q burglary
same alarm_quake "$tmp/quake2.want"
# A budget of inf is no limit, as 0 is, on every path; below 0 or not a number is bad usage.
run budget_inf 0 infer "$examples/alarm.json" -e call=yes -e earthquake=yes -q burglary --budget inf
same budget_inf "$tmp/quake2.want"
run budget_neg 2 infer "$examples/alarm.json" --budget -1
has budget_neg.err "--budget: '-1' is not a number of seconds at or above 0 (0 or inf: no limit)"
cat >"$tmp/alarm_json.want" <<'OUT'
{"method": "exact", "converged": true, "iterations": 1, "max_change": 0.0, "zero_probability_possible": false, "evidence": {"call": "yes"}, "counts": {"exact": 1, "bracket": 0, "estimate": 0}, "interrupted": false, "variables": {
  "burglary": {"state": "yes", "lower": 0.056892379970117542, "upper": 0.24990760537757825, "observed": false, "method": "exact", "exact": true, "kind": "exact", "bracket": {"lower": [0.056892379970117542, 0.056892379970117542], "upper": [0.24990760537757825, 0.24990760537757825]}, "states": {"no": {"lower": 0.75009239462242172, "upper": 0.94310762002988247, "kind": "exact", "exact": true, "bracket": {"lower": [0.75009239462242172, 0.75009239462242172], "upper": [0.94310762002988247, 0.94310762002988247]}}, "yes": {"lower": 0.056892379970117542, "upper": 0.24990760537757825, "kind": "exact", "exact": true, "bracket": {"lower": [0.056892379970117542, 0.056892379970117542], "upper": [0.24990760537757825, 0.24990760537757825]}}}}
}}
OUT
run alarm_json 0 infer "$examples/alarm.json" -e call=yes -q burglary --json
same alarm_json "$tmp/alarm_json.want"

# The precise earthquake network: P(Burglary = True | both calls) = 0.556522 (state 1 of each
# variable is the file's second state, False). An observed row shows the state observed.
cat >"$tmp/quake.want" <<'OUT'
variable    state  lower     upper     kind      brackets
Burglary    False  0.443478  0.443478  exact
Earthquake  False  0.648231  0.648231  exact
Alarm       False  0.046218  0.046218  exact
JohnCalls   True   1.000000  1.000000  exact     observed
MaryCalls   True   1.000000  1.000000  exact     observed
OUT
run quake 0 infer "$data/earthquake.bif" -e JohnCalls=True -e MaryCalls=True
same quake "$tmp/quake.want"
empty quake.err

# The same as one JSON object; evidence from a file, states by name or 0/1.
printf '{"JohnCalls": "True", "MaryCalls": 0}\n' >"$tmp/ev.json"
run quake_json 0 infer "$data/earthquake.bif" --evidence-file "$tmp/ev.json" --json
has quake_json.out '{"method": "exact", "converged": true, "iterations": 1, "max_change": 0.0, "zero_probability_possible": false, "evidence": {"JohnCalls": "True", "MaryCalls": "True"}, "counts": {"exact": 5, "bracket": 0, "estimate": 0}, "interrupted": false, "variables": {'
has quake_json.out '"Burglary": {"state": "False", "lower": 0.44347793784281236, "upper": 0.44347793784281236, "observed": false, "method": "exact", "exact": true, "kind": "exact"'
has quake_json.out '"MaryCalls": {"state": "False", "lower": 0.0, "upper": 0.0, "observed": true, "method": "observed"'
if command -v python3 >/dev/null; then
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d["variables"]) == 5' \
    "$tmp/quake_json.out" || fail "quake_json is not one JSON object with 5 variables"
fi

# -q: the queried rows only, in file order (0 is state 0, True); uncertain evidence with -l.
cat >"$tmp/query.want" <<'OUT'
variable  state  lower     upper     kind      brackets
Burglary  False  0.443478  0.443478  exact
Alarm     False  0.046218  0.046218  exact
OUT
run query 0 infer "$data/earthquake.bif" -e JohnCalls=0 -e MaryCalls=True -q Alarm -q Burglary
same query "$tmp/query.want"
run soft 0 infer "$data/earthquake.bif" -l Burglary=0.6:0.8 -q Burglary
has soft.out 'Burglary  False'

# The interval pair of asia has a loop: loopy propagation gives estimates, marked, and says so.
run asia 0 infer "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" -e xray=yes --threads 4 \
  --method loopy
[ "$(wc -l <"$tmp/asia.out")" -eq 9 ] || fail "asia: not 9 lines"
has asia.out 'xray      yes    1.000000  1.000000  exact     observed'
[ "$(grep -c '  estimate$' "$tmp/asia.out")" -eq 7 ] || fail "asia: not 7 estimate rows"
has asia.err 'loopy propagation (estimates, no guarantee) converged after'
has asia.err 'ipbounds-net: 1 exact, 0 bracketed, 7 estimates (loopy propagation, no guarantee)'
run asia_json 0 infer "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" --json --method loopy
has asia_json.out '{"method": "loopy", "converged": true,'
has asia_json.out '"counts": {"exact": 0, "bracket": 0, "estimate": 8}'
has asia_json.out '"exact": false, "kind": "estimate", "bracket": {"lower": [0.0, 1.0], "upper": [0.0, 1.0]}, "states": {'
# By default the same pair is searched: exact everywhere, no estimate left, nothing on stderr.
run asia_auto 0 infer "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" -e xray=yes
[ "$(grep -c '  exact$' "$tmp/asia_auto.out")" -eq 7 ] || fail "asia_auto: not 7 exact rows"
empty asia_auto.err
# With loops, the exact method searches the network's vertices; asia's are few, so it finishes.
run exact_loops 0 infer "$data/asia.bif" --method exact -e dysp=yes
[ "$(wc -l <"$tmp/exact_loops.out")" -eq 9 ] || fail "exact_loops: not 9 lines"
has exact_loops.out 'dysp      yes    1.000000  1.000000  exact     observed'
# Exit 3 only where a printed estimate comes from loopy propagation that did not converge.
run capped 3 infer "$data/asia.bif" -e dysp=yes --max-iterations 2 --method loopy
[ "$(wc -l <"$tmp/capped.out")" -eq 9 ] || fail "capped: the results are not printed"
has capped.err 'did not converge within 2 iterations'
run capped_auto 0 infer "$data/asia.bif" -e dysp=yes --max-iterations 2
empty capped_auto.err

# Stopped early: brackets, marked, with their certified ends, and a summary on stderr (exit 0).
w95=("$data/win95pts.bif" --epsilon 0.01 -e Problem1=No_Output -e Problem2=Too_Long
  -e PrtStatToner=Low__None)
run bracket 0 infer "${w95[@]}" -q NtwrkCnfg --max-nodes 3
has bracket.out 'variable   state      lower     upper     kind      brackets'
grep -qE '^NtwrkCnfg  Incorrect  0\.[0-9]{6}  0\.[0-9]{6}  bracket   \[0\.[0-9]{6}, 0\.[0-9]{6}\] \[0\.[0-9]{6}, 0\.[0-9]{6}\]  estimate \[0\.[0-9]{6}, 0\.[0-9]{6}\]$' \
  "$tmp/bracket.out" || fail "bracket: not a bracket row with loopy's estimate: $(cat "$tmp/bracket.out")"
has bracket.err 'ipbounds-net: 0 exact, 1 bracketed (node limit reached), 0 estimates'
run bracket_json 0 infer "${w95[@]}" -q NtwrkCnfg --max-nodes 3 --json
has bracket_json.out '"exact": false, "kind": "bracket", "estimate": ['

# --max-nodes alone: the same bytes for 1, 2 and 8 threads.
for t in 1 2 8; do
  run "nodes$t" 0 infer "${w95[@]}" --max-nodes 4 --threads "$t" --json
done
cmp -s "$tmp/nodes1.out" "$tmp/nodes2.out" || fail "--max-nodes: 1 and 2 threads differ"
cmp -s "$tmp/nodes1.out" "$tmp/nodes8.out" || fail "--max-nodes: 1 and 8 threads differ"

# An n x n grid, each variable a child of its upper and left neighbours: binary with prior
# [0.2, 0.3] rising by 0.15 per parent in state 1 (k = 2), or three states a, b, c with the same
# row everywhere (k = 3).
grid() {  # grid N K
  awk -v n="$1" -v k="$2" 'BEGIN { printf "{\"variables\": ["
    for (i = 0; i < n; i++) for (j = 0; j < n; j++) {
      if (i || j) printf ",\n"
      printf "{\"name\": \"g%d_%d\", ", i, j
      if (k == 3) printf "\"states\": [\"a\", \"b\", \"c\"], "
      printf "\"parents\": ["
      m = 0
      if (i) { printf "\"g%d_%d\"", i - 1, j; m++ }
      if (j) { printf "%s\"g%d_%d\"", (m ? ", " : ""), i, j - 1; m++ }
      printf "], \"p\": ["
      for (c = 0; c < k ^ m; c++) {
        if (k == 3) printf "%s[[0.2, 0.3], [0.3, 0.4], [0.3, 0.5]]", (c ? ", " : "")
        else printf "%s[%.2f, %.2f]", (c ? ", " : ""), 0.2 + 0.15 * c, 0.3 + 0.15 * c
      }
      printf "]}"
    }
    print "]}" }'
}

# A relevant part too wide to eliminate (a 27 x 27 grid, treewidth 27): that variable gets the
# bracket of the regions around it by the exact method, within its Markov blanket's
# [0.105677, 0.684507], and loopy's estimate by default (the bracket beside it); the run goes on.
grid 27 2 >"$tmp/grid.json"
run wide 0 infer "$tmp/grid.json" -e g26_26=1 -q g0_0 -q g13_13 --method exact --budget 1
awk '$1 == "g0_0" { ok = $3 > 0.105677 && $4 < 0.684507 && $5 == "bracket" } END { exit !ok }' \
  "$tmp/wide.out" || fail "wide: g0_0 not within its blanket's bracket: $(cat "$tmp/wide.out")"
has wide.err '0 exact, 2 bracketed (too wide to eliminate), 0 estimates'
run wide_auto 0 infer "$tmp/grid.json" -e g26_26=1 -q g0_0 -q g13_13 --budget 1
[ "$(grep -c '  estimate  \[' "$tmp/wide_auto.out")" -eq 2 ] || fail "wide_auto: not 2 estimates"
has wide_auto.err '0 exact, 0 bracketed, 2 estimates'
# The same with three states per variable (a 20 x 20 grid): the Markov blanket's bracket for
# every state, where the evidence's ancestors are too wide even to decide whether it can have
# probability 0 (so nothing is said about that).
grid 20 3 >"$tmp/grid3.json"
run wide3 0 infer "$tmp/grid3.json" -e g19_19=a -q g19_18 --method exact
has wide3.out 'g19_18    a      0.129032  0.428571  bracket   [0.129032, 0.428571] [0.129032, 0.428571]'
has wide3.err '0 exact, 1 bracketed (too wide to eliminate), 0 estimates'
grep -q 'probability 0' "$tmp/wide3.err" && fail "wide3: claims zero-probability evidence"

# SIGINT and SIGTERM end the search at once and print every row with what it has.
stop_after() {  # stop_after NAME SIGNAL EXPECTED_EXIT ARGS...
  local name=$1 sig=$2 want=$3 got=0 pid t0 t1
  shift 3
  "$prog" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null &
  pid=$!
  sleep 1
  t0=$(date +%s%N)
  kill "-$sig" "$pid"
  wait "$pid" || got=$?
  t1=$(date +%s%N)
  [ "$got" -eq "$want" ] || fail "$name: exit $got, expected $want"
  # Generous for a loaded machine; the latency itself is about 10 ms.
  [ $(((t1 - t0) / 1000000)) -lt 2000 ] || fail "$name: $(((t1 - t0) / 1000000)) ms to stop"
  echo "$name: stopped $(((t1 - t0) / 1000000)) ms after SIG$sig"
}
stop_after sigint INT 130 infer "${w95[@]}" --method exact --budget 0
[ "$(wc -l <"$tmp/sigint.out")" -eq 77 ] || fail "sigint: not every row printed"
has sigint.err 'ipbounds-net: interrupted'
grep -qE 'bracketed \((.*)interrupted' "$tmp/sigint.err" || fail "sigint: no summary"
stop_after sigterm TERM 143 infer "${w95[@]}" --budget 0 --json
has sigterm.err 'ipbounds-net: stopped by SIGTERM'
has sigterm.out '"interrupted": true'
if command -v python3 >/dev/null; then
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d["variables"]) == 76' \
    "$tmp/sigterm.out" || fail "sigterm: not one JSON object with 76 variables"
fi
# The same for the search over every state of a network with variables of more states.
stop_after sigint_states INT 130 infer "$data/alarm.bif" --epsilon 0.05 -e HRBP=HIGH --budget 0
grep -qE '^HR +HIGH ' "$tmp/sigint_states.out" || fail "sigint_states: no row for HR = HIGH"
grep -qE '(bracketed|estimates?) \(interrupted[;)]' "$tmp/sigint_states.err" ||
  fail "sigint_states: no summary"

# The budget holds for the whole run, also where an end's first relaxations alone outlast its
# share: 214 states with loops, given evidence, in 2 s (this took 22 s for a budget of 10 s
# once). Generous for a loaded machine and the sanitizers.
t0=$(date +%s%N)
run hail_budget 0 infer "$data/hailfinder.bif.gz" --epsilon 0.01 -e R5Fcst=SVR -e Date=Jul2_Jul15 \
  --budget 2 --json
t1=$(date +%s%N)
[ $(((t1 - t0) / 1000000)) -lt 7000 ] || fail "hail_budget: $(((t1 - t0) / 1000000)) ms for 2 s"
if command -v python3 >/dev/null; then
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d["variables"]) == 56' \
    "$tmp/hail_budget.out" || fail "hail_budget: not one JSON object with 56 variables"
fi

# --dot draws the bounds on the network.
run dot 0 infer "$data/earthquake.bif" -e JohnCalls=True --dot "$tmp/quake.dot"
has quake.dot 'digraph'
has quake.dot 'observed: True'
[ "$(grep -c -- ' -> ' "$tmp/quake.dot")" -eq 4 ] || fail "dot: not 4 edges"
run dot_loopy 0 infer "$data/asia.bif" --method loopy --dot "$tmp/asia.dot"
[ "$(grep -c '] estimate"' "$tmp/asia.dot")" -eq 8 ] || fail "dot_loopy: estimates not marked"

# Evidence of probability 0: an error naming an observation; possible only under some
# distributions: a note.
cat >"$tmp/copy.json" <<'NET'
{"variables": [{"name": "a", "p": [[0, 0.3]]}, {"name": "b", "parents": ["a"], "p": [0, 1]}]}
NET
run zero 0 infer "$tmp/copy.json" -e b=1 --json
has zero.out '"zero_probability_possible": true'
has zero.out '"a": {"state": "1", "lower": 1.0, "upper": 1.0, "observed": false, "method": "exact"'
run zero_note 0 infer "$tmp/copy.json" -e b=1
has zero_note.err 'some distributions give the evidence probability 0'
sed 's/\[0, 0.3\]/0/' "$tmp/copy.json" >"$tmp/never.json"
run never 1 infer "$tmp/never.json" -e b=1
has never.err 'the evidence has probability 0 under every distribution of the network: "b" = "1" is impossible'
empty never.out

# Bad evidence: exit 1; bad usage: exit 2.
run bad_state 1 infer "$data/asia.bif" -e xray=maybe
has bad_state.err 'variable "xray" has no state "maybe" (its states are "yes" and "no")'
run bad_var 1 infer "$data/asia.bif" -e nothing=yes
run bad_query 1 infer "$data/asia.bif" -q nothing
run twice 1 infer "$data/asia.bif" -e xray=yes -e xray=no
run bad_soft 1 infer "$data/asia.bif" -l xray=0.7:0.2
printf '{"xray": "yes",}' >"$tmp/bad.json"
run bad_file 1 infer "$data/asia.bif" --evidence-file "$tmp/bad.json"
has bad_file.err 'bad.json:1:'
run no_file 1 infer "$data/asia.bif" --evidence-file "$tmp/none.json"
has no_file.err "$tmp/none.json"
: >"$tmp/empty.json"
run empty_file 1 infer "$data/asia.bif" --evidence-file "$tmp/empty.json"
has empty_file.err "$tmp/empty.json: the file is empty"
printf 'BAYES\n2\n2 2\n' >"$tmp/net.uai"
cp "$tmp/net.uai" "$tmp/uai.bif"
for f in net.uai uai.bif; do
  run "foreign_$f" 1 infer "$tmp/$f"
  has "foreign_$f.err" "which is not a supported format"
done
run no_equals 2 infer "$data/asia.bif" -e xray
run bad_range 2 infer "$data/asia.bif" -l xray=0.2
run threads 2 infer "$data/asia.bif" --threads 0
run damping_nan 2 infer "$data/asia.bif" --damping nan
run damping_one 2 infer "$data/asia.bif" --damping 1
has damping_one.err "'1' is not a number from 0 up to but not including 1"
run method 2 infer "$data/asia.bif" --method fastest
run help 0 infer --help
grep -q '^Usage: ipbounds-net infer' "$tmp/help.out" || fail "infer --help: no usage on stdout"
has help.out '3 a printed estimate comes'
has help.out '130 after SIGINT, 143 after SIGTERM'
has help.out 'depends on the machine'

# Variables of more than two states: a row per state, by the search; binary variables as above.
# (A node cap, not a time budget: the same rows on any machine, under the sanitizers too.)
cat >"$tmp/survey.want" <<'OUT'
variable  state  lower     upper     kind      brackets
A         old    1.000000  1.000000  exact     observed
E         uni    0.105830  0.156780  exact
T         car    0.528511  0.589044  exact
T         train  0.264052  0.324772  exact
T         other  0.143381  0.200414  exact
OUT
run survey 0 infer "$data/survey.bif" --epsilon 0.05 -e A=old -q T -q E -q A --max-nodes 100000
same survey "$tmp/survey.want"
empty survey.err
run survey_json 0 infer "$data/survey.bif" --epsilon 0.05 -e A=2 -q T --json --max-nodes 100000
has survey_json.out '"evidence": {"A": "old"}'
has survey_json.out '"T": {"observed": false, "method": "search", "kind": "exact", "states": {"car": {"lower": 0.5285'
# Cut short, the default method gives each open state as an estimate reached by distributions
# (b and c) inside its certified bracket; --method exact gives the certified ends instead.
run alarm_estimate 0 infer "$data/alarm.bif" --epsilon 0.05 -e HRBP=HIGH -q CO --max-nodes 20
grep -qE '^CO +LOW +0\.[0-9]{6}  0\.[0-9]{6}  estimate  \[0\.[0-9]{6}, 0\.[0-9]{6}\] \[0\.[0-9]{6}, 0\.[0-9]{6}\]$' \
  "$tmp/alarm_estimate.out" || fail "alarm_estimate: not an estimate row: $(cat "$tmp/alarm_estimate.out")"
has alarm_estimate.err '0 exact, 0 bracketed, 1 estimate (node limit reached; values reached'
for method in auto exact; do
  run "alarm_$method" 0 infer "$data/alarm.bif" --epsilon 0.05 -e HRBP=HIGH -q CO --max-nodes 20 \
    --json --method "$method"
done
if command -v python3 >/dev/null; then
  python3 - "$tmp/alarm_auto.out" "$tmp/alarm_exact.out" <<'PY' || fail "alarm_auto/exact: see above"
import json, sys
auto, exact = (json.load(open(f)) for f in sys.argv[1:])
assert auto["counts"] == {"exact": 0, "bracket": 0, "estimate": 1}, auto["counts"]
assert exact["counts"] == {"exact": 0, "bracket": 1, "estimate": 0}, exact["counts"]
assert auto["variables"]["CO"]["kind"] == "estimate" and exact["variables"]["CO"]["kind"] == "bracket"
for name, s in auto["variables"]["CO"]["states"].items():
    (a, b), (c, d) = s["bracket"]["lower"], s["bracket"]["upper"]
    assert s["kind"] == "estimate" and not s["exact"], s
    assert a < b == s["lower"] <= s["upper"] == c < d, s
    e = exact["variables"]["CO"]["states"][name]
    assert e["kind"] == "bracket" and e["bracket"] == s["bracket"], e
    assert (e["lower"], e["upper"]) == (a, d), e
PY
fi
run survey_soft 2 infer "$data/survey.bif" -l E=0.2:0.4
has survey_soft.err 'uncertain evidence is available on networks of binary variables only'
run survey_loopy 2 infer "$data/survey.bif" --method loopy
run survey_state 1 infer "$data/survey.bif" -e T=bike
has survey_state.err 'variable "T" has no state "bike" (its states are "car", "train" and "other")'

if [ "$fails" -ne 0 ]; then
  echo "$fails checks failed"
  exit 1
fi
echo "ipbounds-net infer: all checks passed"
