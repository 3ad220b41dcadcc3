# Shared by the scripts that run the programs as a user does: a temporary folder, a failure
# count and the checks. Source it after setting `prog` to the program under test.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# run NAME EXPECTED_EXIT ARGS...: stdout in $tmp/NAME.out, stderr in $tmp/NAME.err
run() {
  local name=$1 want=$2
  shift 2
  local got=0
  "$prog" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null || got=$?
  [ "$got" -eq "$want" ] || fail "$name: exit $got, expected $want (stderr: $(cat "$tmp/$name.err"))"
}
same() {  # same NAME FILE_WITH_EXPECTED_TEXT
  diff -u "$2" "$tmp/$1.out" >"$tmp/diff" || { fail "$1: output differs"; cat "$tmp/diff"; }
}
has() {  # has FILE TEXT: the file (under $tmp) holds the text (fixed string)
  grep -qF -- "$2" "$tmp/$1" || fail "$1 lacks '$2': $(head -c 400 "$tmp/$1")"
}
empty() { [ ! -s "$tmp/$1" ] || fail "$1 is not empty: $(head -c 300 "$tmp/$1")"; }
