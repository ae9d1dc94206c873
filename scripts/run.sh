#!/usr/bin/env bash
# Installs what the server needs, builds the server and its tools (build/run/bin), makes
# a home inside the checkout on first use, and runs the server in the foreground on
# http://127.0.0.1:8080/. Ctrl-C stops it; the programs stay in build/run/bin.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --run
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)"

bin=build/run/bin
export PELORIN_HOME="${PELORIN_HOME:-$PWD/home}"

# A home is what pelorin-setup makes: its registry, its logs folder and a document tree.
home_complete() {
  [ -f "$PELORIN_HOME/registry/machine.db" ] && [ -d "$PELORIN_HOME/logs" ] &&
    [ -d "$PELORIN_HOME/htdocs" ] && [ -f "$PELORIN_HOME/conf/mime.types" ]
}
if ! home_complete; then
  # pelorin-setup refuses, and says why, when the folder holds settings of its own.
  "$bin/pelorin-setup" --home "$PELORIN_HOME" --application
fi

exec "$bin/pelorin"
