#!/usr/bin/env bash
# The HTTP benchmark: pelorin, nginx, lighttpd, h2o and the limit program serving the same
# files on loopback, each loaded in turn with wrk and ab at 50, 200 and 1000 connections.
#
#   bench/http.sh [--quick] [--keep] [--no-build]
#
#   --quick     a short smoke run: 1 KiB and the deep path, 50 connections, 1 s per run
#   --keep      leave the scratch folder (configurations, logs) in place
#   --no-build  measure the programs already in build/release/bin
#
# Builds the release pelorin, installs the peers and the load tools from Debian when they
# are missing, writes every configuration into a scratch folder and starts every server
# in the foreground as a child of this script, with its own pid and log files; the exit
# trap stops them all, also on Ctrl-C or an error. System configurations and services
# are never touched. Not part of the test run.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
here="$repo/bench/http"
quick=0
keep=0
build=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "http.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done

say() { printf '%s\n' "http.sh: $*" >&2; }
die() { say "$*"; exit 1; }

# --- what the run needs ------------------------------------------------------------------

if [ "$build" -eq 1 ]; then
  say "building the release pelorin"
  (cd "$repo" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target pelorin pelorin-setup pelorin-reg http_limit) ||
    die "the release build failed"
fi
bin="$repo/build/release/bin"
for program in pelorin pelorin-setup pelorin-reg http_limit; do
  [ -x "$bin/$program" ] || die "$bin/$program is missing: run without --no-build"
done

declare -A package_of=([nginx]=nginx [lighttpd]=lighttpd [h2o]=h2o [ab]=apache2-utils
                       [wrk]=wrk [curl]=curl [perl]=perl-base)
missing=()
for tool in "${!package_of[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${package_of[$tool]}")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# 1000 connections take a descriptor each in the server and in the load tool.
hard="$(ulimit -Hn)"
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"
[ "$(ulimit -n)" -ge 4096 ] || die "the open-files limit is $(ulimit -n); 1000 connections need 4096"

workers="$(nproc)"

# --- the scratch folder and the documents ------------------------------------------------

scratch="$(mktemp -d "${TMPDIR:-/tmp}/pelorin-bench-http.XXXXXX")"
# h2o started as root serves as nobody: the documents must be readable by everyone.
chmod 755 "$scratch"
mkdir -p "$scratch"/{docs,deep/a/b/c/d,logs,nginx,lighttpd,h2o}

started=()     # "name pid" of every server this script started
stop_servers() {
  local entry name pid descendants i
  for entry in "${started[@]}"; do
    read -r name pid <<<"$entry"
    kill -0 "$pid" 2>/dev/null || continue
    descendants="$(pgrep -P "$pid" || true)"
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      say "$name did not stop on SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    # Workers left behind by a master that was killed.
    for i in $descendants; do kill -KILL "$i" 2>/dev/null || true; done
  done
  started=()
}
finish() {
  local status=$?
  trap - EXIT INT TERM
  stop_servers
  if [ "$keep" -eq 1 ]; then say "scratch folder kept: $scratch"; else rm -rf "$scratch"; fi
  exit "$status"
}
trap finish EXIT
trap 'say "interrupted"; exit 130' INT TERM

head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$scratch/docs/1k.html"
head -c 102400 /dev/urandom >"$scratch/docs/100k.bin"
head -c 1048576 /dev/urandom >"$scratch/docs/1m.bin"
cp "$scratch/docs/1k.html" "$scratch/deep/a/b/c/d/1k.html"
chmod -R a+rX "$scratch"

user=bench
password=benchpw
hash="$(perl -e 'print crypt($ARGV[0], $ARGV[1])' "$password" pb)"
[ "${#hash}" -eq 13 ] || die "crypt(3) gave no DES hash ($hash)"
printf '%s:%s\n' "$user" "$hash" >"$scratch/htpasswd"
printf '%s:{SHA}%s\n' "$user" "$(python3 -c '
import base64, hashlib, sys
print(base64.b64encode(hashlib.sha1(sys.argv[1].encode()).digest()).decode())' "$password")" \
  >"$scratch/htpasswd-sha"
basic="$(printf '%s:%s' "$user" "$password" | base64)"

# Free ports, all held at once so that they differ, then let go for the servers.
read -r port_pelorin port_nginx port_lighttpd port_h2o port_limit < <(python3 -c '
import socket
held = [socket.socket() for _ in range(5)]
for s in held: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')

fill() {   # fill TEMPLATE OUTPUT PORT: the template with its @...@ words replaced
  sed -e "s|@SCRATCH@|$scratch|g" -e "s|@PORT@|$3|g" -e "s|@WORKERS@|$workers|g" "$1" >"$2"
}
fill "$here/nginx.conf.in" "$scratch/nginx/nginx.conf" "$port_nginx"
fill "$here/lighttpd.conf.in" "$scratch/lighttpd/lighttpd.conf" "$port_lighttpd"
fill "$here/h2o.conf.in" "$scratch/h2o/h2o.conf" "$port_h2o"

# --- pelorin's home ----------------------------------------------------------------------

home="$scratch/pelorin-home"
export PELORIN_HOME="$home"
"$bin/pelorin-setup" --home "$home" --application --tree "127.0.0.1:$port_pelorin:$scratch/docs" \
  >"$scratch/logs/pelorin-setup.out" || die "pelorin-setup failed (see $scratch/logs/pelorin-setup.out)"
tree_key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1'
aliases="$("$bin/pelorin-reg" query "$tree_key" /v Alias | sed -n 's/^ *Alias *REG_MULTI_SZ *//p')"
multi_sz_hex() {   # the REGEDIT4 hex(7) bytes of entries separated by the two characters \0
  python3 -c '
import sys
entries = [e for e in sys.argv[1].split("\\0") if e]
data = b"".join(e.encode() + b"\0" for e in entries) + b"\0"
print(",".join(f"{b:02x}" for b in data))' "$1"
}
sed -e "s|@SCRATCH@|$scratch|g" \
    -e "s|@ALIAS_HEX@|$(multi_sz_hex "${aliases:+$aliases\\0}/deep/Standard")|" \
    -e "s|@HOSTS_HEX@|$(multi_sz_hex 127.0.0.1)|" \
    -e "s|@USERS_HEX@|$(multi_sz_hex "1$user")|" \
    -e "s|@PASSWORD_HASH@|$hash|" \
    "$here/pelorin.reg.in" >"$scratch/pelorin.reg"
"$bin/pelorin-reg" import "$scratch/pelorin.reg" >/dev/null || die "pelorin-reg import failed"
server_key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin\Parameters\Server'
pelorin_access="$("$bin/pelorin-reg" query "$server_key" /v AccessLog | sed -n 's/^ *AccessLog *REG_SZ *//p')"
pelorin_error="$("$bin/pelorin-reg" query "$server_key" /v ErrorLog | sed -n 's/^ *ErrorLog *REG_SZ *//p')"

# --- the servers -------------------------------------------------------------------------

start() {   # start NAME PORT COMMAND...: runs it in the background and waits for its port
  local name="$1" port="$2" pid i
  shift 2
  # A session of its own: lighttpd signals its whole process group when it stops, and a
  # terminal's Ctrl-C reaches the servers only through the exit trap.
  setsid "$@" >"$scratch/logs/$name.out" 2>&1 &
  pid=$!
  started+=("$name $pid")
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || die "$name ended at start: $(tail -n 5 "$scratch/logs/$name.out")"
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
      say "$name is serving on 127.0.0.1:$port (pid $pid)"
      return
    fi
    sleep 0.1
  done
  die "$name does not answer on port $port: $(tail -n 5 "$scratch/logs/$name.out")"
}
start pelorin "$port_pelorin" "$bin/pelorin"
start nginx "$port_nginx" nginx -p "$scratch/nginx" -e "$scratch/logs/nginx-error.log" \
  -c "$scratch/nginx/nginx.conf"
start lighttpd "$port_lighttpd" lighttpd -D -f "$scratch/lighttpd/lighttpd.conf"
start h2o "$port_h2o" h2o -c "$scratch/h2o/h2o.conf"
start limit "$port_limit" "$bin/http_limit" --port "$port_limit" --threads "$workers"

pid_of() {
  local entry name pid
  for entry in "${started[@]}"; do read -r name pid <<<"$entry"; [ "$name" = "$1" ] && echo "$pid"; done
}
port_of() { local var="port_$1"; echo "${!var}"; }

# --- what each server answers ------------------------------------------------------------

deep=/deep/a/b/c/d/1k.html
checks=(   # what, path, expected status, the file the body must equal, curl options
  "1k|/1k.html|200|docs/1k.html|"
  "100k|/100k.bin|200|docs/100k.bin|"
  "1m|/1m.bin|200|docs/1m.bin|"
  "deep as bench|$deep|200|deep/a/b/c/d/1k.html|-u $user:$password"
  "deep without user|$deep|401||"
  "deep from 127.0.0.2|$deep|403||-u $user:$password --interface 127.0.0.2"
)
say "what each server answers (expected status, got)"
pelorin_serves=()
for name in pelorin nginx lighttpd h2o; do
  line="  $name:"
  for check in "${checks[@]}"; do
    IFS='|' read -r what path expected file options <<<"$check"
    # shellcheck disable=SC2086  # the options are words
    got="$(curl -s -o "$scratch/body" -w '%{http_code}' --max-time 10 $options \
      "http://127.0.0.1:$(port_of "$name")$path" || true)"
    verdict=ok
    [ "$got" = "$expected" ] || verdict=DIFFERS
    if [ "$verdict" = ok ] && [ -n "$file" ] && ! cmp -s "$scratch/body" "$scratch/$file"; then
      verdict="DIFFERS (body)"
    fi
    line+=" $what $expected $got $verdict;"
    if [ "$name" = pelorin ]; then pelorin_serves+=("$what ($path): expected $expected, got $got, $verdict"); fi
  done
  printf '%s\n' "$line" >&2
done

# --- the loads ---------------------------------------------------------------------------

config="$scratch/measure.json"
python3 - "$config" <<EOF
import json, sys
servers = [{"name": n, "pid": int(p), "port": int(q)} for n, p, q in (
    ("pelorin", "$(pid_of pelorin)", "$port_pelorin"),
    ("nginx", "$(pid_of nginx)", "$port_nginx"),
    ("lighttpd", "$(pid_of lighttpd)", "$port_lighttpd"),
    ("h2o", "$(pid_of h2o)", "$port_h2o"),
    ("limit", "$(pid_of limit)", "$port_limit"))]
documents = [
    {"name": "1k", "path": "/1k.html"},
    {"name": "100k", "path": "/100k.bin"},
    {"name": "1m", "path": "/1m.bin"},
    {"name": "deep", "path": "$deep",
     "auth": {"user": "$user:$password", "basic": "$basic"}},
]
json.dump({"servers": servers, "documents": documents, "subject": "pelorin", "limit": "limit"},
          open(sys.argv[1], "w"), indent=1)
EOF

results_dir="$repo/build/release/bench-http"
mkdir -p "$results_dir"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
{
  echo "# HTTP benchmark $stamp"
  echo
  echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), Linux $(uname -r)"
  echo "- load average (1, 5, 15 min) before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- peers: nginx $(nginx -v 2>&1 | sed 's|.*/||'), lighttpd $(lighttpd -v | sed -n 's|^lighttpd/\([^ ]*\).*|\1|p'), h2o $(h2o --version | sed -n 's/^h2o version //p'); $workers workers or threads each"
  changed="$(git -C "$repo" status --porcelain -- platform cfgmate server messages | wc -l)"
  echo "- pelorin built from $(git -C "$repo" rev-parse --short HEAD)$([ "$changed" -eq 0 ] || echo " with $changed uncommitted files changed under platform, cfgmate, server, messages"); what it answered:"
  for served in "${pelorin_serves[@]}"; do echo "  - $served"; done
} >"$results_dir/$stamp.md"
say "loading (results also in $results_dir/$stamp.md)"
quick_flag=()
[ "$quick" -eq 1 ] && quick_flag=(--quick)
python3 "$here/measure.py" --config "$config" "${quick_flag[@]}" \
  --markdown "$results_dir/$stamp.runs.md" --json "$results_dir/$stamp.json"
printf '%s\n\n' "- load average (1, 5, 15 min) after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results_dir/$stamp.md"
cat "$results_dir/$stamp.runs.md" >>"$results_dir/$stamp.md"
rm -f "$results_dir/$stamp.runs.md"

{
  echo
  echo "Log lines written: pelorin access $(wc -l <"$pelorin_access" 2>/dev/null || echo 0), error $(wc -l <"$pelorin_error" 2>/dev/null || echo 0);" \
    "nginx access $(wc -l <"$scratch/logs/nginx-access.log")," \
    "lighttpd access $(wc -l <"$scratch/logs/lighttpd-access.log")," \
    "h2o access $(wc -l <"$scratch/logs/h2o-access.log")."
} | tee -a "$results_dir/$stamp.md"
