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
variable    state  lower     upper
burglary    yes    0.056892  0.249908
earthquake  yes    0.028940  0.067610
alarm       on     0.107575  0.377766
call        yes    1.000000  1.000000  observed
OUT
run alarm 0 infer "$examples/alarm.json" -e call=yes
same alarm "$tmp/alarm.want"
printf 'variable  state  lower     upper\nburglary  yes    0.010829  0.075710\n' >"$tmp/quake2.want"
run alarm_quake 0 infer "$examples/alarm.json" -e call=yes -e earthquake=yes -q burglary
same alarm_quake "$tmp/quake2.want"
cat >"$tmp/alarm_json.want" <<'OUT'
{"method": "exact", "converged": true, "iterations": 1, "max_change": 0.0, "zero_probability_possible": false, "evidence": {"call": "yes"}, "variables": {
  "burglary": {"state": "yes", "lower": 0.056892379970117542, "upper": 0.24990760537757825, "observed": false, "method": "exact", "exact": true, "bracket": {"lower": [0.056892379970117542, 0.056892379970117542], "upper": [0.24990760537757825, 0.24990760537757825]}}
}}
OUT
run alarm_json 0 infer "$examples/alarm.json" -e call=yes -q burglary --json
same alarm_json "$tmp/alarm_json.want"

# The precise earthquake network: P(Burglary = True | both calls) = 0.556522 (state 1 of each
# variable is the file's second state, False).
cat >"$tmp/quake.want" <<'OUT'
variable    state  lower     upper
Burglary    False  0.443478  0.443478
Earthquake  False  0.648231  0.648231
Alarm       False  0.046218  0.046218
JohnCalls   False  0.000000  0.000000  observed
MaryCalls   False  0.000000  0.000000  observed
OUT
run quake 0 infer "$data/earthquake.bif" -e JohnCalls=True -e MaryCalls=True
same quake "$tmp/quake.want"
empty quake.err

# The same as one JSON object; evidence from a file, states by name or 0/1.
printf '{"JohnCalls": "True", "MaryCalls": 0}\n' >"$tmp/ev.json"
run quake_json 0 infer "$data/earthquake.bif" --evidence-file "$tmp/ev.json" --json
has quake_json.out '{"method": "exact", "converged": true, "iterations": 1, "max_change": 0.0, "zero_probability_possible": false, "evidence": {"JohnCalls": "True", "MaryCalls": "True"}, "variables": {'
has quake_json.out '"Burglary": {"state": "False", "lower": 0.44347793784281236, "upper": 0.44347793784281236, "observed": false, "method": "exact", "exact": true'
has quake_json.out '"MaryCalls": {"state": "False", "lower": 0.0, "upper": 0.0, "observed": true, "method": "observed"'
if command -v python3 >/dev/null; then
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d["variables"]) == 5' \
    "$tmp/quake_json.out" || fail "quake_json is not one JSON object with 5 variables"
fi

# -q: the queried rows only, in file order (0 is state 0, True); uncertain evidence with -l.
cat >"$tmp/query.want" <<'OUT'
variable  state  lower     upper
Burglary  False  0.443478  0.443478
Alarm     False  0.046218  0.046218
OUT
run query 0 infer "$data/earthquake.bif" -e JohnCalls=0 -e MaryCalls=True -q Alarm -q Burglary
same query "$tmp/query.want"
run soft 0 infer "$data/earthquake.bif" -l Burglary=0.6:0.8 -q Burglary
has soft.out 'Burglary  False'

# The interval pair of asia has a loop: loopy propagation, which says so and converges.
run asia 0 infer "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" -e xray=yes --threads 4 \
  --method loopy
[ "$(wc -l <"$tmp/asia.out")" -eq 9 ] || fail "asia: not 9 lines"
has asia.out 'xray      no     0.000000  0.000000  observed'
has asia.err 'loopy propagation (an approximation) converged after'
run asia_json 0 infer "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" --json --method loopy
has asia_json.out '{"method": "loopy", "converged": true,'
# With loops, the exact method searches the network's vertices; asia's are few, so it finishes.
run exact_loops 0 infer "$data/asia.bif" --method exact -e dysp=yes
[ "$(wc -l <"$tmp/exact_loops.out")" -eq 9 ] || fail "exact_loops: not 9 lines"
has exact_loops.out 'dysp      no     0.000000  0.000000  observed'
run capped 3 infer "$data/asia.bif" -e dysp=yes --max-iterations 2 --method loopy
[ "$(wc -l <"$tmp/capped.out")" -eq 9 ] || fail "capped: the results are not printed"
has capped.err 'did not converge within 2 iterations'

# --dot draws the bounds on the network.
run dot 0 infer "$data/earthquake.bif" -e JohnCalls=True --dot "$tmp/quake.dot"
has quake.dot 'digraph'
has quake.dot 'observed: True'
[ "$(grep -c -- ' -> ' "$tmp/quake.dot")" -eq 4 ] || fail "dot: not 4 edges"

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
run no_equals 2 infer "$data/asia.bif" -e xray
run bad_range 2 infer "$data/asia.bif" -l xray=0.2
run threads 2 infer "$data/asia.bif" --threads 0
run method 2 infer "$data/asia.bif" --method fastest
run help 0 infer --help
grep -q '^Usage: ipbounds-net infer' "$tmp/help.out" || fail "infer --help: no usage on stdout"

if [ "$fails" -ne 0 ]; then
  echo "$fails checks failed"
  exit 1
fi
echo "ipbounds-net infer: all checks passed"
