#!/usr/bin/env bash
# The README's quick start on a fresh machine: a minimal Debian 12 root with nothing but make and
# git (made with mmdebstrap from this machine's own apt sources), the repository cloned into it,
# and the README's two commands run inside it with chroot, as root, with no step by hand; before
# that, the first command run by a user who is not root must stop at once with the apt-get line.
#
#   tests/fresh_machine.sh            uses a new folder under /var/tmp, removed afterwards
#   KEEP_ROOT=1 tests/fresh_machine.sh   keeps it (the folder is printed) for a look inside
#
# Needs root, mmdebstrap and a reachable apt mirror. Prints the time each command took.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine.sh: must run as root (it mounts and chroots)" >&2; exit 2; }
command -v mmdebstrap >/dev/null || { echo "fresh_machine.sh: needs mmdebstrap (scripts/install-deps ci)" >&2; exit 2; }

work=$(mktemp -d /var/tmp/ipbounds-fresh.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ "${KEEP_ROOT:-0}" = 1 ]; then echo "fresh_machine.sh: kept $root"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The machine's own sources (deb822 or one-line form), so the root sees the same mirror.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -s "$f" ] && grep -q '^[^#]' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "fresh_machine.sh: no apt sources on this machine" >&2; exit 2; }

echo "== making a Debian 12 root in $root"
mmdebstrap --quiet --variant=apt --include=make,git,ca-certificates bookworm "$root" "${sources[@]}"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
for m in proc sys dev dev/pts; do
  case "$m" in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac
  mounted+=("$root/$m")
done
mount -t tmpfs shm "$root/dev/shm"
mounted+=("$root/dev/shm")

echo "== cloning the repository into it"
mkdir -p "$root/mnt/source"
mount --bind "$repo" "$root/mnt/source"
mounted+=("$root/mnt/source")
chroot "$root" git config --global --add safe.directory /mnt/source
chroot "$root" git clone --quiet /mnt/source /srv/ipbounds

# A clean environment: nothing of this machine's (its PATH, its Python) leaks into the root.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$@"
}

# Not root: the first command stops at once, with the line to run, before any build.
echo "== make run, not as root"
if in_root setpriv --reuid=65534 --regid=65534 --clear-groups \
  bash -c 'cd /srv/ipbounds && make run' >"$work/user.log" 2>&1; then
  echo "fresh_machine.sh: make run succeeded without root on a fresh machine" >&2
  exit 1
fi
cat "$work/user.log"
grep -q 'run as root:  apt-get install' "$work/user.log" || {
  echo "fresh_machine.sh: make run without root did not give the apt-get line" >&2
  exit 1
}
[ ! -e "$root/srv/ipbounds/build" ] || {
  echo "fresh_machine.sh: make run without root started a build" >&2
  exit 1
}

for cmd in "make run" "make test"; do
  echo "== $cmd"
  start=$SECONDS
  in_root bash -c "cd /srv/ipbounds && $cmd"
  echo "== $cmd: passed in $((SECONDS - start)) s"
done
