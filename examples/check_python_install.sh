#!/usr/bin/env bash
# Installs the Python package as the README says, from a clean copy of the repository (its
# tracked files only) and without any package index (--no-index: everything comes from Debian's
# packages), into a virtual environment in a temporary folder; then imports it from another
# folder, checks that the type stubs are installed, and runs the pytest suite against the
# installed package. Leaves nothing behind.
#   PYTHON=/usr/bin/python3 bash examples/check_python_install.sh
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-/usr/bin/python3}"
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

echo "installing into a virtual environment with $python"
"$python" -m venv --system-site-packages "$tmp/venv"
(cd "$tmp/clone" &&
  "$tmp/venv/bin/pip" install --no-build-isolation --no-index . >"$tmp/pip.log" 2>&1) ||
  { cat "$tmp/pip.log" >&2; echo "pip install failed" >&2; exit 1; }

echo "importing it from another folder"
mkdir "$tmp/elsewhere"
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
EOF

echo "the pytest suite against the installed package"
PYTHONDONTWRITEBYTECODE=1 "$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$tmp/clone/python/tests"
