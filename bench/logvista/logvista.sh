#!/usr/bin/env bash
# The log browser against glogg on the same 1,000,000-line access log, both on one
# virtual X display (xvfb-run). Build first:
#   cmake --preset release && cmake --build --preset release --target logvista_bench
# Usage: bench/logvista/logvista.sh [LINES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
lines=${1:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/access.wac"
python3 "$here/make_access_log.py" "$log" "$lines"
echo "log: $lines lines, $(du -m "$log" | cut -f1) MB"

echo "== logvista"
xvfb-run -a -s "-screen 0 1600x1000x24" "$root/build/release/bin/logvista_bench" "$log"

# glogg has no way to say that it has indexed a file, so its open time is the time from
# its start until its CPU time stops growing (sampled every 20 ms, quiet for 1 s), and
# its peak memory is VmHWM of /proc/PID/status at that moment.
echo "== glogg"
cat > "$work/glogg.sh" <<'INNER'
#!/usr/bin/env bash
log=$1
start=$(date +%s%N)
glogg "$log" >/dev/null 2>&1 &
pid=$!
last_cpu=-1; last_change=$start
while true; do
  sleep 0.02
  [ -r /proc/$pid/stat ] || { echo "glogg ended"; exit 1; }
  read -r -a stat < /proc/$pid/stat
  cpu=$(( stat[13] + stat[14] ))
  now=$(date +%s%N)
  if [ "$cpu" != "$last_cpu" ]; then last_cpu=$cpu; last_change=$now; fi
  if [ $(( now - last_change )) -gt 1000000000 ] && [ $(( now - start )) -gt 1500000000 ]; then break; fi
done
echo "open_ms $(( (last_change - start) / 1000000 ))"
echo "peak_rss_mib $(awk '/VmHWM/ {printf "%.1f", $2/1024}' /proc/$pid/status)"
kill "$pid"
wait "$pid" 2>/dev/null || true
INNER
chmod +x "$work/glogg.sh"
xvfb-run -a -s "-screen 0 1600x1000x24" "$work/glogg.sh" "$log"
