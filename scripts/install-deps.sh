#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with.
#   install-deps.sh         everything: building, running and every test
#   install-deps.sh --run   only what building and running the server and its tools need
# Idempotent and quick when everything is already there.
set -euo pipefail

# Building and running the server, pelorin-reg and pelorin-setup.
run_packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 libcrypt-dev libsystemd-dev libseccomp-dev nettle-dev
)

# The tests, the sanitizer and fuzz builds, the benchmarks and the peer tools they use.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  curl python3 procps psmisc iproute2 wget
  nmap slowhttptest goaccess fail2ban lintian mmdebstrap
  libcgi-pm-perl
  qt6-base-dev libqt6svg6 fonts-dejavu-core xvfb xauth poppler-utils
)

packages=("${run_packages[@]}")
case "${1:-}" in
  --run) ;;
  "") packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
