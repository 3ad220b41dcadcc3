#!/usr/bin/env bash
# Runs ipbounds-net learn, infer --records, classify and evaluate as a user does and checks what
# they print, the files they write and their exit codes.
#   check_data.sh PROGRAM
set -euo pipefail
prog=$1
# shellcheck source=tests/cli_lib.sh
source "$(dirname "$0")/cli_lib.sh"

cat >"$tmp/s.json" <<'EOF_'
{"name": "toy", "variables": [
 {"name": "C", "states": ["no", "yes"], "p": [0.5]},
 {"name": "A", "parents": ["C"], "p": [0.5, 0.5]},
 {"name": "B", "states": ["lo", "hi"], "parents": ["C"], "p": [0.5, 0.5]}]}
EOF_
printf 'C,A,B\nyes,1,hi\nno,0,lo\nyes,,hi\n,1,lo\nno,0,\nyes,1,hi\n' >"$tmp/d.csv"

# C: 3 yes of 5 observed; A | C=no: 0 of 2; A | C=yes: 2 of 2; B | C=no: 0 of 1; B | yes: 3 of 3.
cat >"$tmp/learn.want" <<'OUT'
{"name": "toy",
 "variables": [
  {"name": "C", "states": ["no", "yes"], "parents": [], "p": [[0.42857142857142855, 0.7142857142857143]]},
  {"name": "A", "parents": ["C"], "p": [[0, 0.5], [0.5, 1]]},
  {"name": "B", "states": ["lo", "hi"], "parents": ["C"], "p": [[0, 0.6666666666666666], [0.6, 1]]}
 ]}
OUT
run learn 0 learn "$tmp/s.json" "$tmp/d.csv" -o "$tmp/net.json"
cp "$tmp/net.json" "$tmp/learn.out"
same learn "$tmp/learn.want"

cat >"$tmp/records.want" <<'OUT'
record,variable,state,lower,upper,kind
1,B,hi,1,1,exact
2,B,hi,0,0,exact
3,B,hi,1,1,exact
4,B,hi,0,0,exact
5,B,hi,0,0.6666666666666666,exact
6,B,hi,1,1,exact
OUT
run records 0 infer "$tmp/net.json" --records "$tmp/d.csv" -q B --threads 3
same records "$tmp/records.want"
run records_out 0 infer "$tmp/net.json" --records "$tmp/d.csv" -q B --out "$tmp/rows.csv"
empty records_out.out
cp "$tmp/rows.csv" "$tmp/rows.out"
same rows "$tmp/records.want"
# An impossible record is marked and the run goes on.
printf 'C,A\nno,1\n' >"$tmp/zero.csv"
cat >"$tmp/zero.json" <<'EOF_'
{"variables": [{"name": "C", "states": ["no", "yes"], "p": [0.5]},
 {"name": "A", "parents": ["C"], "p": [0, 1]}]}
EOF_
run zero 0 infer "$tmp/zero.json" --records "$tmp/zero.csv"
printf 'record,variable,state,lower,upper,kind\n1,C,yes,,,impossible\n1,A,1,,,impossible\n' >"$tmp/zero.want"
same zero "$tmp/zero.want"
has zero.err "1 of 1 records have evidence of probability 0"
run records_e 2 infer "$tmp/net.json" --records "$tmp/d.csv" -e C=yes

cat >"$tmp/classify.want" <<'OUT'
{"records": 6, "determinacy": 0, "single_accuracy": null, "set_accuracy": 1, "discounted_accuracy": 0.5, "u65": 0.65, "u80": 0.8, "precise_accuracy": 1}
OUT
run classify 0 classify "$tmp/net.json" --class C "$tmp/d.csv" --json --out "$tmp/answers.csv"
same classify "$tmp/classify.want"
printf 'record,classes\n1,no|yes\n2,no|yes\n3,no|yes\n4,no|yes\n5,no|yes\n6,no|yes\n' >"$tmp/answers.want"
cp "$tmp/answers.csv" "$tmp/answers.out"
same answers "$tmp/answers.want"

run evaluate 0 evaluate "$tmp/s.json" "$tmp/d.csv" --class C --folds 3 --s 2 --json
has evaluate.out '{"s": 2, "records": 6, "determinacy": '
run evaluate_list 0 evaluate "$tmp/s.json" "$tmp/d.csv" --class C --folds 3 --s 1,2
has evaluate_list.out "determinacy"
[ "$(wc -l <"$tmp/evaluate_list.out")" -eq 3 ] || fail "evaluate_list: expected a header and 2 rows"

# Errors name the file, line and column.
printf 'C,A,X\n' >"$tmp/bad1.csv"
run bad_column 1 learn "$tmp/s.json" "$tmp/bad1.csv"
has bad_column.err "bad1.csv:1:5: column \"X\" names no variable of the network"
printf 'C,A,B\nyes,1,hi\nno,2,lo\n' >"$tmp/bad2.csv"
run bad_state 1 infer "$tmp/net.json" --records "$tmp/bad2.csv"
has bad_state.err "bad2.csv:3:4: \"2\" is no state of \"A\""
printf 'C,A\nyes,1\n' >"$tmp/bad3.csv"
run bad_missing 1 learn "$tmp/s.json" "$tmp/bad3.csv"
has bad_missing.err "no column for the variable \"B\""
run bad_class 1 classify "$tmp/net.json" --class Z "$tmp/d.csv"
has bad_class.err "--class: unknown variable \"Z\""
run bad_s 2 learn "$tmp/s.json" "$tmp/d.csv" --s -1
run bad_folds 2 evaluate "$tmp/s.json" "$tmp/d.csv" --class C --folds 7
# Records take binary variables only, for now: a network with a variable of three states is
# refused by name, before anything is counted.
printf '{"variables": [{"name": "A", "states": ["x", "y", "z"], "p": [[0.2, 0.3, 0.5]]}]}\n' \
  >"$tmp/three.json"
printf 'A\nx\n' >"$tmp/three.csv"
run three 1 learn "$tmp/three.json" "$tmp/three.csv"
has three.err "takes binary variables only; 'A' has 3 states"

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
