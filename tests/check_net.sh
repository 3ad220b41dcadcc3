#!/usr/bin/env bash
# Runs ipbounds-net as a user does and checks what it prints and the files it writes.
#   check_net.sh PROGRAM DATA_DIR
set -euo pipefail
prog=$1
data=$2
# shellcheck source=tests/cli_lib.sh
source "$(dirname "$0")/cli_lib.sh"

cat >"$tmp/asia.want" <<'OUT'
network: unknown
variables: 8
edges: 8
largest in-degree: 2
free parameters: 0
not a polytree
cycle: smoke - lung - either - dysp - bronc
OUT
run asia 0 check "$data/asia.bif"
same asia "$tmp/asia.want"
empty asia.err

cat >"$tmp/cancer.want" <<'OUT'
network: unknown
variables: 5
edges: 4
largest in-degree: 2
free parameters: 0
polytree
OUT
run cancer 0 check "$data/cancer.bif"
same cancer "$tmp/cancer.want"

# The interval pair: 18 free parameters, no notes (the pair is consistent up to rounding).
sed 's/free parameters: 0/free parameters: 18/' "$tmp/asia.want" >"$tmp/pair.want"
run pair 0 check "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif"
same pair "$tmp/pair.want"
empty pair.err
run eps 0 check "$data/asia.bif" --epsilon 0.05
same eps "$tmp/pair.want"

run andes 0 check "$data/andes.bif.gz"
grep -qx 'variables: 223' "$tmp/andes.out" || fail "andes: $(cat "$tmp/andes.out")"

# convert: BIF pair -> JSON -> JSON gives the same text, and the JSON checks as the pair does.
run to_json 0 convert "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" -o "$tmp/asia.json"
empty to_json.out
run json_check 0 check "$tmp/asia.json"
same json_check "$tmp/pair.want"
run again 0 convert "$tmp/asia.json" -o "$tmp/asia2.json"
cmp -s "$tmp/asia.json" "$tmp/asia2.json" || fail "JSON -> JSON changed the text"
run stdout 0 convert "$tmp/asia.json" -o -
cmp -s "$tmp/asia.json" "$tmp/stdout.out" || fail "-o - wrote other text than the file"

run to_dot 0 convert "$data/asia.bif" -o "$tmp/asia.dot"
head -n 1 "$tmp/asia.dot" | grep -qx 'digraph "unknown" {' || fail "dot: $(head -n 1 "$tmp/asia.dot")"
[ "$(grep -c -- ' -> ' "$tmp/asia.dot")" -eq 8 ] || fail "dot: not 8 edges"

# Multi-state networks check and convert.
run survey 0 check "$data/survey.bif" --epsilon 0.05
grep -qx "states: 2 to 3 (2 variables with more than 2)" "$tmp/survey.out" ||
  fail "survey: $(cat "$tmp/survey.out")"
run alarm_json 0 convert "$data/alarm.bif" -o "$tmp/alarm.json"
run alarm_back 0 convert "$tmp/alarm.json" -o "$tmp/alarm2.json"
cmp -s "$tmp/alarm.json" "$tmp/alarm2.json" || fail "alarm does not round-trip through JSON"

# A bad model: exit 1, the message on stderr, nothing on stdout, no output file.
printf 'variable A {\n  type discrete [ 3 ] { x, y, z };\n}\nprobability ( A ) { table 0.5, 0.5, 0.5; }\n' \
  >"$tmp/bad.bif"
run bad 1 check "$tmp/bad.bif"
empty bad.out
grep -q "bad.bif:4:21: variable 'A': the probabilities 0.5, 0.5 and 0.5 sum to 1.5, not 1" \
  "$tmp/bad.err" || fail "bad: $(cat "$tmp/bad.err")"
echo keep >"$tmp/keep.json"
run bad_convert 1 convert "$tmp/bad.bif" -o "$tmp/keep.json"
[ "$(cat "$tmp/keep.json")" = keep ] || fail "a failed convert changed its output file"
run missing 1 check "$tmp/nothere.json"
run unwritable 1 convert "$data/asia.bif" -o "$tmp/no/such/dir/out.json"
[ -z "$(find "$tmp" -name '*.tmp-*')" ] || fail "a temporary file was left behind"

# The pair's tightening is noted once per file on stderr.
head_bif='variable A { type discrete [ 2 ] { a0, a1 }; }'
printf '%s\nprobability ( A ) { table 0.1, 0.1; }\n' "$head_bif" >"$tmp/lo.bif"
printf '%s\nprobability ( A ) { table 0.7, 0.95; }\n' "$head_bif" >"$tmp/up.bif"
run notes 0 check "$tmp/lo.bif" "$tmp/up.bif"
[ "$(grep -c '^ipbounds-net: note: ' "$tmp/notes.err")" -eq 2 ] ||
  fail "notes: $(cat "$tmp/notes.err")"

# Bad usage: exit 2. Help: exit 0, on stdout.
run eps_range 2 check "$data/asia.bif" --epsilon 1.5
grep -q -- '--epsilon 1.5 is outside \[0, 1\]' "$tmp/eps_range.err" || fail "eps: $(cat "$tmp/eps_range.err")"
run eps_pair 2 check "$data/asia_eps05_lower.bif" "$data/asia_eps05_upper.bif" --epsilon 0.1
run no_command 2
run no_model 2 check
run three 2 check a.bif b.bif c.bif
run no_output 2 convert "$data/asia.bif"
run bad_name 2 convert "$data/asia.bif" -o "$tmp/out.txt"
run bad_option 2 check "$data/asia.bif" --frobnicate
for args in "--help" "check --help" "convert --help"; do
  # shellcheck disable=SC2086
  run help 0 $args
  grep -q '^Usage: ipbounds-net' "$tmp/help.out" || fail "'$args': no usage on stdout"
done
run version 0 --version
grep -qx 'ipbounds-net [0-9.]*' "$tmp/version.out" || fail "version: $(cat "$tmp/version.out")"

if [ "$fails" -ne 0 ]; then
  echo "$fails checks failed"
  exit 1
fi
echo "ipbounds-net: all checks passed"
