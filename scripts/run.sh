#!/usr/bin/env bash
# Installs what is missing, builds, makes a home inside the checkout on first use,
# and runs the server in the foreground on http://127.0.0.1:8080/.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

bin=build/dev/bin
export PELORIN_HOME="${PELORIN_HOME:-$PWD/home}"
if [ ! -f "$PELORIN_HOME/registry/machine.db" ]; then
  "$bin/pelorin-setup" --home "$PELORIN_HOME" --application
fi

if [ -x "$bin/pelorin" ]; then
  exec "$bin/pelorin"
fi
echo "The server program is not built yet; the installed configuration is:"
"$bin/pelorin-reg" export 'HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin' -
