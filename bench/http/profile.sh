#!/usr/bin/env bash
# Where pelorin spends its time under the benchmark's load: runs the release pelorin of a
# scratch folder kept by `bench/http.sh --keep`, loads it with wrk and samples it with
# perf (cpu-clock, so it works where the hardware counters are not offered).
#
#   bench/http/profile.sh SCRATCH [PATH] [CONNECTIONS] [SECONDS] [post]
#
# PATH defaults to /1k.html, CONNECTIONS to 50, SECONDS to 5; "post" sends the form of the
# CGI rows (SCRATCH/post.lua) instead of a GET. Prints the functions by their own share
# and by their share with callees; perf.data stays in SCRATCH.
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="${1:?usage: profile.sh SCRATCH [PATH] [CONNECTIONS] [SECONDS] [post]}"
path="${2:-/1k.html}"
connections="${3:-50}"
seconds="${4:-5}"
method="${5:-get}"
bin="$repo/build/release/bin"
export PELORIN_HOME="$scratch/pelorin-home"
# A scratch folder off ext4 has the home on its own ext4 image.
[ -d "$PELORIN_HOME" ] || PELORIN_HOME="$scratch/ext4/pelorin-home"
[ -d "$PELORIN_HOME" ] || { echo "profile.sh: no pelorin home in $scratch" >&2; exit 1; }
command -v perf >/dev/null || { echo "profile.sh: perf is missing (Debian: linux-perf)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

port="$("$bin/pelorin-reg" query 'HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1' /v Port |
  sed -n 's/^ *Port *REG_DWORD *//p')"
port=$((port))
auth=()
case "$path" in /deep/*) auth=(-H "Authorization: Basic $(printf 'bench:benchpw' | base64)") ;; esac
if [ "$method" = post ]; then
  [ -f "$scratch/post.lua" ] || { echo "profile.sh: no $scratch/post.lua (a run with the cgi rows makes it)" >&2; exit 1; }
  auth+=(-s "$scratch/post.lua")
fi

setsid "$bin/pelorin" >"$scratch/profile-pelorin.out" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
  sleep 0.1
done
wrk -t 2 -c 20 -d 1s -H 'Connection: close' "${auth[@]}" "http://127.0.0.1:$port$path" >/dev/null

wrk -t 8 -c "$connections" -d "$((seconds + 1))s" -H 'Connection: close' "${auth[@]}" \
  "http://127.0.0.1:$port$path" >"$scratch/profile-wrk.out" &
load=$!
sleep 0.5
perf record -q -F 1999 -e cpu-clock -g -p "$pid" -o "$scratch/perf.data" -- sleep "$seconds" 2>/dev/null
wait "$load"
grep -E 'Requests/sec|requests in' "$scratch/profile-wrk.out"

echo "== own share (self), by function"
perf report -i "$scratch/perf.data" --no-children --sort symbol --percent-limit 0.7 --stdio 2>/dev/null |
  grep -E "^ +[0-9]" | sed "s/  */ /g" | head -40
echo "== share with callees (children), by function"
perf report -i "$scratch/perf.data" --children --sort symbol --percent-limit 2 --stdio 2>/dev/null |
  grep -E "^ +[0-9]" | sed "s/  */ /g" | head -40
