#!/usr/bin/env bash
# Checks that the server's rooms depend on one another one way only: every file of a room
# (server/ROOM/*.h, *.cpp and its tests/) includes from server/ only its own room and the
# rooms below it, as the table says. A room's tests may include the fixtures they share
# (server/tests/) as well. A folder with sources that the table does not know fails too,
# so that a new room gets its place in the order.
#
#   server/check-rooms.sh [SERVER_DIR]
#
# Prints every include that points the wrong way and exits 1 when there is one.
set -euo pipefail

server="${1:-$(cd "$(dirname "$0")" && pwd)}"

# The rooms below each room, lowest rooms first. ext (a library of its own on the core)
# and net stand side by side on dispatch; window (loaded by control) sits on net.
declare -A below=(
  [state]=""
  [http]=""
  [diagnostics]="http"
  [conn]="state http diagnostics"
  [dispatch]="state http diagnostics conn"
  [ext]="state http diagnostics conn dispatch"
  [net]="state http diagnostics conn dispatch"
  [window]="state http diagnostics conn dispatch net"
  [control]="state http diagnostics conn dispatch net window"
)

faults=0
fault() {
  printf 'check-rooms: %s\n' "$*" >&2
  faults=$((faults + 1))
}

shopt -s nullglob
for folder in "$server"/*/; do
  room="$(basename "$folder")"
  [ "$room" = tests ] && continue   # the shared fixtures
  sources=("$folder"*.h "$folder"*.cpp "$folder"tests/*.h "$folder"tests/*.cpp)
  [ ${#sources[@]} -gt 0 ] || continue
  if [ -z "${below[$room]+known}" ]; then
    fault "server/$room/ is no room of the order in check-rooms.sh"
    continue
  fi
  allowed=" $room ${below[$room]} "
  for file in "${sources[@]}"; do
    in_tests=0
    [[ "$file" == "$folder"tests/* ]] && in_tests=1
    while IFS=: read -r line target; do
      used="${target%%/*}"
      if [ "$used" = tests ] && [ $in_tests -eq 1 ]; then continue; fi
      if [[ "$allowed" != *" $used "* ]]; then
        if [ -n "${below[$room]}" ]; then
          fault "${file#"$server"/}:$line includes server/$target: $room may use only ${below[$room]}"
        else
          fault "${file#"$server"/}:$line includes server/$target: $room may use no other room"
        fi
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"server/' "$file" |
             sed 's/^\([0-9]*\):.*"server\/\([^"]*\)".*/\1:\2/')
  done
done

if [ $faults -ne 0 ]; then
  printf 'check-rooms: %d fault(s) against the order of the rooms\n' "$faults" >&2
  exit 1
fi
echo "check-rooms: every include of server/ follows the order of the rooms"
