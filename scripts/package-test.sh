#!/usr/bin/env bash
# The Debian package, end to end: builds it (cmake --workflow --preset deb), checks it
# with lintian, then on a scratch Debian root made by mmdebstrap from Debian's package
# registry (with this machine's apt sources) installs it, starts the server as the
# service runs it, asks it with curl, rotates its logs with SIGUSR1, removes it (the
# home stays) and purges it (the home and logs go).
#
# Needs root (mmdebstrap, chroot, namespaces) and takes a few minutes, most of it the
# download of the package's dependencies; it is not part of scripts/test.sh.
#   scripts/package-test.sh [--keep]    --keep leaves the scratch root for a look
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
case "${1:-}" in
  --keep) keep=1 ;;
  "") ;;
  *) echo "usage: $0 [--keep]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (mmdebstrap --mode=root, chroot, unshare)" >&2
  exit 2
fi

./scripts/install-deps.sh

step() { echo "== package-test: $*"; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

step "build the package"
cmake --workflow --preset deb >/dev/null
deb=$(ls -t build/deb/package/pelorin_*_amd64.deb | head -n 1)
[ -f "$deb" ] || fail "no package in build/deb/package"
echo "$deb"

step "lintian"
lintian --fail-on error --suppress-tags no-manual-page "$deb"

work=$(mktemp -d /var/tmp/pelorin-package-test.XXXXXX)
root=$work/root
cleanup() {
  if [ "$keep" -eq 1 ]; then
    echo "package-test: the scratch root stays in $root"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

# The suite and mirrors of this machine, and its options for reaching them.
mirrors=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && grep -q '^[^#]' "$f" && mirrors+=("$f")
done
[ ${#mirrors[@]} -gt 0 ] || fail "no apt sources on this machine"
aptopts=()
for f in /etc/apt/apt.conf.d/*; do
  grep -qE '^\s*Acquire::' "$f" 2>/dev/null && aptopts+=("--aptopt=$f")
done
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

step "scratch root ($suite) in $root"
mmdebstrap --quiet --mode=root --variant=apt "${aptopts[@]}" "$suite" "$root" "${mirrors[@]}"
cp "$deb" "$root/tmp/pelorin.deb"

# Runs a command in the scratch root with its own /proc and /dev/shm, in a mount
# namespace of its own (nothing is left mounted afterwards). With --net the command also
# gets a network namespace of its own with only loopback.
in_root() {
  local unshare_args=(--mount --fork) net=0
  if [ "$1" = "--net" ]; then unshare_args+=(--net --pid --mount-proc); net=1; shift; fi
  unshare "${unshare_args[@]}" /bin/sh -euc '
    root=$1 net=$2; shift 2
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    if [ "$net" -eq 1 ]; then ip link set lo up; fi
    exec "$@"
  ' in_root "$root" "$net" "$@"
}

step "install"
# mmdebstrap leaves no package lists behind.
in_root chroot "$root" apt-get update -q >"$work/update.log" 2>&1 || { cat "$work/update.log"; fail "apt-get update"; }
in_root chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/pelorin.deb >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install"; }
grep -E 'pelorin|Setting up' "$work/install.log" | tail -n 5

getent_root() { chroot "$root" getent "$@"; }
getent_root passwd pelorin >/dev/null || fail "no account pelorin"
getent_root group pelorin >/dev/null || fail "no group pelorin"
[ -f "$root/var/lib/pelorin/registry/machine.db" ] || fail "pelorin-setup --service made no registry"
[ "$(chroot "$root" stat -c %U /var/lib/pelorin/registry/machine.db)" = "pelorin" ] || fail "the registry is not the account's"
[ "$(readlink "$root/var/lib/pelorin/logs")" = "/var/log/pelorin" ] || fail "the home's logs do not lead to /var/log/pelorin"
grep -q '^User=pelorin$' "$root/usr/lib/systemd/system/pelorin.service" || fail "the unit runs as root"
grep -q 'USR1' "$root/etc/logrotate.d/pelorin" || fail "logrotate sends no SIGUSR1"

step "start the server as the unit does, ask it with curl, rotate its logs"
# Inside one network namespace of its own: the scratch root's server on 127.0.0.1:8080
# and the curl that asks it.
cat >"$work/run.sh" <<'EOF'
set -eu
root=$1
chroot "$root" setpriv --reuid=pelorin --regid=pelorin --init-groups \
  env PELORIN_HOME=/var/lib/pelorin sh -c 'cd /var/lib/pelorin/spool && exec /usr/bin/pelorin 1 Serv' \
  >"$root/tmp/server.out" 2>&1 &
server=$!
ask() {
  for _ in $(seq 1 100); do
    if curl -fsS -o "$root/tmp/page.html" -w '%{http_code}' "http://127.0.0.1:8080/$1" >"$root/tmp/code" 2>/dev/null; then
      return 0
    fi
    kill -0 "$server" 2>/dev/null || { echo "the server ended:"; cat "$root/tmp/server.out"; return 1; }
    sleep 0.2
  done
  echo "no answer from the server"; return 1
}
ask "" || exit 1
echo "GET / -> $(cat "$root/tmp/code"), $(wc -c <"$root/tmp/page.html") bytes"
# The namespace has its own process ids: the only pelorin is this server.
pid=$(pgrep -x pelorin)
uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[ "$uid" != 0 ] || { echo "the server runs as root"; exit 1; }
echo "the server runs as uid $uid"
if grep -q 'libQt6' "/proc/$pid/maps"; then echo "the service has Qt mapped"; exit 1; fi
# logrotate moves the logs; SIGUSR1 (what the unit's reload and postrotate send) makes
# the server write to new files.
chroot "$root" logrotate -f /etc/logrotate.d/pelorin
[ -f "$root/var/log/pelorin/access.log.1" ] || { echo "logrotate moved no access log"; exit 1; }
kill -USR1 "$pid"
sleep 1
ask "?after-rotation" || exit 1
for _ in $(seq 1 50); do
  grep -q 'after-rotation' "$root/var/log/pelorin/access.log" 2>/dev/null && break
  sleep 0.2
done
grep -q 'after-rotation' "$root/var/log/pelorin/access.log" || { echo "no line in the new access log"; exit 1; }
grep -q 'after-rotation' "$root/var/log/pelorin/access.log.1" && { echo "the line went to the moved log"; exit 1; }
kill -TERM "$pid"
wait "$server" || true
echo "server stopped"
# Application mode finds the installed window library (offscreen here).
chroot "$root" setpriv --reuid=pelorin --regid=pelorin --init-groups env HOME=/tmp \
  pelorin-setup --home /tmp/app-home --application --tree 127.0.0.1:8081:/tmp/app-home/htdocs >/dev/null
chroot "$root" setpriv --reuid=pelorin --regid=pelorin --init-groups \
  env PELORIN_HOME=/tmp/app-home QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp /usr/bin/pelorin --window \
  >"$root/tmp/app.out" 2>&1 &
app=$!
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:8081/" 2>/dev/null && break
  sleep 0.2
done
apppid=$(pgrep -f 'pelorin --window' | head -n 1)
grep -q 'pelorin/libpelorin-window.so' "/proc/$apppid/maps" || { echo "no window library in application mode:"; cat "$root/tmp/app.out"; exit 1; }
echo "application mode maps $(grep -o '/[^ ]*libpelorin-window.so' "/proc/$apppid/maps" | head -n 1)"
kill -TERM "$apppid"
wait "$app" || true
EOF
in_root --net /bin/sh "$work/run.sh" "$root" || { cat "$root/tmp/server.out" 2>/dev/null; fail "server"; }

step "remove keeps the home, purge deletes it"
in_root chroot "$root" apt-get remove -y -q pelorin >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
[ -f "$root/var/lib/pelorin/registry/machine.db" ] || fail "remove deleted the home"
[ ! -e "$root/usr/bin/pelorin" ] || fail "remove left the server"
in_root chroot "$root" apt-get purge -y -q pelorin >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
[ ! -e "$root/var/lib/pelorin" ] || fail "purge left /var/lib/pelorin"
[ ! -e "$root/var/log/pelorin" ] || fail "purge left /var/log/pelorin"

step "passed"
