#!/usr/bin/env bash
# Installs the Python package from a source distribution made from a clean copy of the repository
# (its tracked files only) and without any package index (--no-index: everything comes from Debian's
# packages), into a virtual environment in a temporary folder; then imports it from another
# folder, checks that the type stubs are installed, runs the node routines and the network
# session (load, infer, to_json, to_dot) there on copies of the sample networks, and runs the
# pytest suite against the installed package. Leaves nothing behind.
#   PYTHON=/usr/bin/python3 [PROGRAM=build/release/cli/ipbounds-net] \
#     bash examples/check_python_install.sh
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-/usr/bin/python3}"
program="${PROGRAM:+$(realpath "$PROGRAM")}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-4}"

echo "copying the tracked files of the repository"
mkdir "$tmp/clone"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z | tar -C "$src" --null -T - -cf - | tar -C "$tmp/clone" -xf -
else
  tar -C "$src" --exclude=./build --exclude=./.venv -cf - . | tar -C "$tmp/clone" -xf -
fi

echo "making a source distribution of it, and installing that into a virtual environment with $python"
"$python" -m venv --system-site-packages "$tmp/venv"
# A stray file in the work tree must not reach the source distribution.
touch "$tmp/clone/slow-unit-0000" "$tmp/clone/crash-0000"
(cd "$tmp/clone" && "$tmp/venv/bin/python" setup.py -q sdist -d "$tmp/dist" >"$tmp/sdist.log" 2>&1) ||
  { cat "$tmp/sdist.log" >&2; echo "making the source distribution failed" >&2; exit 1; }
sdist="$(find "$tmp/dist" -name 'ipbounds-*.tar.gz' -print -quit)"
if tar -tzf "$sdist" | grep -E '/(slow-unit|crash)-|/build/|\.git/'; then
  echo "the source distribution carries files that are not the project's" >&2
  exit 1
fi
"$tmp/venv/bin/pip" install --no-build-isolation --no-index "$sdist" >"$tmp/pip.log" 2>&1 ||
  { cat "$tmp/pip.log" >&2; echo "pip install failed" >&2; exit 1; }

echo "importing it from another folder, with the sample networks at hand"
mkdir "$tmp/elsewhere"
cp "$tmp/clone/tests/data/"{asia_eps05_lower.bif,asia_eps05_upper.bif,asia.bif,earthquake.bif} \
  "$tmp/elsewhere"
cd "$tmp/elsewhere"
"$tmp/venv/bin/python" - <<'EOF'
import pathlib

import ipbounds as ipb

where = pathlib.Path(ipb.__file__).parent
assert "site-packages" in str(where), where
for stub in ("py.typed", "_core.pyi"):
    assert (where / stub).is_file(), f"{stub} is not installed"
lo, hi, min_corners, max_corners = ipb.pi_bounds(
    [0.9, 1.0, 0.2, 0.82], [0.8, 0.5, 0.5, 0.1], [0.9, 0.7, 0.5, 0.4])
assert (round(lo, 6), round(hi, 6)) == (0.172, 0.518), (lo, hi)
print(f"ipbounds {ipb.__version__} from {where}: {lo:.6f}, {hi:.6f}")

net = ipb.load("asia_eps05_lower.bif", "asia_eps05_upper.bif")
post = net.infer(evidence={"smoke": "yes", "xray": "yes"})
lung = tuple(round(x, 6) for x in post["lung"])
assert lung == (0.252658, 0.668289), lung
assert (post.method, post.converged) == ("search", True), (post.method, post.converged)
assert net.parents("either") == ["lung", "tub"] and not net.is_polytree
net.to_json("asia.json")
net.to_dot("asia.dot", posterior=post)
assert ipb.load("asia.json") == net and "P(no) = [0.252658, 0.668289]" in open("asia.dot").read()
assert ipb.load("asia.bif", epsilon=0.05).variables == net.variables
quake = ipb.load("earthquake.bif").infer({"JohnCalls": "True", "MaryCalls": "True"})
burglary = round(1 - quake["Burglary"].upper, 6)
assert burglary == 0.556522, burglary
print(f"networks: P(lung = no | smoke, xray) in [{lung[0]}, {lung[1]}], "
      f"P(Burglary | both calls) = {burglary}")
EOF

# Without the program (not built here) the tests that compare with ipbounds-net are skipped;
# PROGRAM=build/release/cli/ipbounds-net runs them too.
echo "the pytest suite against the installed package"
IPB_TEST_DATA="$tmp/clone/tests/data" IPB_NET_PROGRAM="$program" PYTHONDONTWRITEBYTECODE=1 \
  "$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider -rs "$tmp/clone/python/tests"
