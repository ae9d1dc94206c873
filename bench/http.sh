#!/usr/bin/env bash
# The HTTP benchmark: pelorin, nginx, lighttpd, h2o and the limit program serving the same
# files on loopback, each loaded in turn with wrk and ab at 50, 200 and 1000 connections;
# then directory listings, image-map clicks and CGI runs against the peers that have them.
#
#   bench/http.sh [--quick] [--keep] [--no-build] [--only GROUP,...] [--cores N]
#                 [--documents NAME,...] [--connections N,...] [--tools wrk,ab] [--rounds N]
#                 [--keep-alive] [--idle N]
#
#   --quick     a short smoke run: 50 connections, 1 s per run, 1 KiB and the deep path
#               of the static files and every row of the other groups
#   --keep      leave the scratch folder (configurations, logs) in place
#   --no-build  measure the programs already in build/release/bin
#   --only      run only these row groups: static (the files and the deep path), listing
#               (a folder of 1,000 files), imagemap (a click on a 200-line map), cgi (a
#               script's GET, a 20-field form POST to a program that counts the fields
#               and the same POST to one that only writes its output, and the GET and
#               the counting POST through the StdCGI alias); all four by default
#   --cores N   pin every server (and the limit) to the first N cores (0 to N-1), give
#               the peers N workers or threads, and run the load tools on the other cores:
#               the figures of a machine with N cores on a machine with more
#   --documents only these documents (1k, 100k, 1m, deep, listing, imagemap, 1k-direct,
#               cgi-get, cgi-post, cgi-post-plain, stdcgi-get, stdcgi-post)
#   --connections, --tools, --rounds
#               only these connection counts, only these load tools, this many rounds
#               of every case (3 by default)
#   --keep-alive the load tools keep their connections (wrk without "Connection: close",
#               ab -k), as every server here keeps them by default; otherwise every
#               request comes on a connection of its own
#   --idle N    then hold N idle kept connections to each server at once (one request
#               answered on each) and read its resident memory and threads; with
#               --tools none only that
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
only=static,listing,imagemap,cgi
cores=""
measure_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --no-build) build=0 ;;
    --keep-alive) measure_options+=("$1") ;;
    --idle) [ $# -ge 2 ] || { echo "http.sh: --idle needs a number" >&2; exit 2; }
            measure_options+=(--idle "$2"); shift ;;
    --only) [ $# -ge 2 ] || { echo "http.sh: --only needs a list of groups" >&2; exit 2; }
            only="$2"; shift ;;
    --only=*) only="${1#--only=}" ;;
    --cores) [ $# -ge 2 ] || { echo "http.sh: --cores needs a number" >&2; exit 2; }
             cores="$2"; shift ;;
    --cores=*) cores="${1#--cores=}" ;;
    --documents|--connections|--tools|--rounds)
             [ $# -ge 2 ] || { echo "http.sh: $1 needs a value" >&2; exit 2; }
             measure_options+=("$1" "$2"); shift ;;
    --documents=*|--connections=*|--tools=*|--rounds=*) measure_options+=("$1") ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "http.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
declare -A group=()
IFS=',' read -r -a only_list <<<"$only"
for g in "${only_list[@]}"; do
  case "$g" in
    static|listing|imagemap|cgi) group[$g]=1 ;;
    *) echo "http.sh: unknown group $g (static, listing, imagemap, cgi)" >&2; exit 2 ;;
  esac
done
[ ${#group[@]} -gt 0 ] || { echo "http.sh: --only names no group" >&2; exit 2; }
wants() { [ -n "${group[$1]:-}" ]; }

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
# --cores: the servers on cores 0 to N-1, the load tools on the rest (at least 2 of them).
server_pin=()
load_cpus=""
if [ -n "$cores" ]; then
  case "$cores" in ''|*[!0-9]*) die "--cores wants a number of cores" ;; esac
  all="$(nproc)"
  [ "$cores" -ge 1 ] && [ $((all - cores)) -ge 2 ] ||
    die "--cores $cores leaves fewer than 2 of the $all cores for the load tools"
  command -v taskset >/dev/null 2>&1 || die "taskset (util-linux) is missing"
  server_pin=(taskset -c "0-$((cores - 1))")
  load_cpus="$cores-$((all - 1))"
  workers="$cores"
fi

# --- the scratch folder and the documents ------------------------------------------------

scratch="$(mktemp -d "${TMPDIR:-/tmp}/pelorin-bench-http.XXXXXX")"
# h2o started as root serves as nobody: the documents must be readable by everyone.
chmod 755 "$scratch"
mkdir -p "$scratch"/{docs/list,deep/a/b/c/d,logs,nginx,lighttpd,h2o,maps,cgi-bin,wincgi,lighttpd-cgi}
# The file system a folder is on, by its mount ("stat -f" names ext4 "ext2/ext3").
fs_type() { local t; t="$(findmnt -n -o FSTYPE --target "$1" 2>/dev/null | tail -n 1)"; echo "${t:-$(stat -f -c %T "$1")}"; }
# The first pelorin's home, and so its spool folder, is on ext4, the disk of the CGI
# rows: when the scratch folder is on another file system and this runs as root, on an
# ext4 image of its own, loop-mounted in the scratch folder; otherwise the results say so.
home_root="$scratch"
ext4_mount=""
if wants cgi && [ "$(fs_type "$scratch")" != ext4 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null 2>&1; then
    truncate -s 1G "$scratch/ext4.img"
    mkfs.ext4 -q -F "$scratch/ext4.img" || die "mkfs.ext4 failed on $scratch/ext4.img"
    mkdir -p "$scratch/ext4"
    mount -o loop "$scratch/ext4.img" "$scratch/ext4" || die "the ext4 image could not be mounted"
    ext4_mount="$scratch/ext4"
    chmod 755 "$ext4_mount"
    home_root="$ext4_mount"
  else
    say "the scratch folder is on $(fs_type "$scratch"), not ext4, and no ext4 image can be mounted here: the disk rows are not ext4's"
  fi
fi
# The second pelorin of the CGI rows keeps its home, and so its spool folder, on tmpfs.
shm_root=""
if wants cgi; then
  [ -d /dev/shm ] && [ "$(stat -f -c %T /dev/shm)" = tmpfs ] || die "/dev/shm is not a tmpfs mount"
  shm_root="$(mktemp -d /dev/shm/pelorin-bench-http.XXXXXX)"
fi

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
  if [ "$keep" -eq 1 ]; then
    say "scratch folder kept: $scratch${shm_root:+ (and the folder of the tmpfs home, $shm_root)}"
    [ -z "$ext4_mount" ] || say "its ext4 image stays mounted on $ext4_mount: umount it when done"
  else
    [ -z "$ext4_mount" ] || umount "$ext4_mount" || say "could not unmount $ext4_mount"
    rm -rf "$scratch"
    [ -z "$shm_root" ] || rm -rf "$shm_root"
  fi
  exit "$status"
}
trap finish EXIT
trap 'say "interrupted"; exit 130' INT TERM

head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$scratch/docs/1k.html"
head -c 102400 /dev/urandom >"$scratch/docs/100k.bin"
head -c 1048576 /dev/urandom >"$scratch/docs/1m.bin"
cp "$scratch/docs/1k.html" "$scratch/deep/a/b/c/d/1k.html"

# The listed folder: 1,000 files of three kinds and sizes from 0 to about 94 KiB.
python3 - "$scratch/docs/list" <<'PYTHON'
import os, sys
kinds = (".txt", ".gif", ".bin")
for i in range(1000):
    with open(os.path.join(sys.argv[1], f"file-{i:04d}{kinds[i % 3]}"), "wb") as f:
        f.write(b"x" * (i * 97))
PYTHON

# The map: 199 regions the click misses (rectangles, circles, polygons), then the one it
# hits, on the last of its 200 lines: the click reads the whole file and is served
# /1k.html as if that had been requested.
python3 - "$scratch/maps/bench.map" <<'PYTHON'
import sys
lines = []
for i in range(199):
    x, y = 1000 + 10 * i, 1000 + 7 * i
    shape = i % 3
    if shape == 0:
        lines.append(f"rect /miss-{i}.html {x},{y} {x + 8},{y + 5}")
    elif shape == 1:
        lines.append(f"circle /miss-{i}.html {x},{y} {x + 4},{y}")
    else:
        lines.append(f"poly /miss-{i}.html {x},{y} {x + 8},{y} {x + 8},{y + 5} {x + 2},{y + 6}")
lines.append("rect /1k.html 0,0 100,100")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PYTHON
map_click="/maps/bench.map?40,60"

# The CGI scripts: the same work for pelorin and lighttpd, each through its own interface.
# GET: a line naming the method, into $OUTPUT_FILE (pelorin's DOS CGI) or to standard
# output (lighttpd). POST: the fields of the form counted by the shell alone, read from
# the Windows CGI profile's [Form Literal] section (pelorin) or from the body on standard
# input (lighttpd).
cat >"$scratch/cgi-bin/hello.cgi" <<'SCRIPT'
#!/bin/sh
printf 'Content-type: text/plain\r\n\r\nhello from %s\n' "$REQUEST_METHOD" >"$OUTPUT_FILE"
SCRIPT
cat >"$scratch/lighttpd-cgi/hello.cgi" <<'SCRIPT'
#!/bin/sh
printf 'Content-type: text/plain\r\n\r\nhello from %s\n' "$REQUEST_METHOD"
SCRIPT
cat >"$scratch/wincgi/form.cgi" <<'SCRIPT'
#!/bin/sh
# Windows CGI: $1 the profile, $2 the body, $3 the output file.
fields=0
section=
while IFS= read -r line; do
  case "$line" in
    "[Form Literal]") section=form ;;
    "["*) [ "$section" = form ] && break; section=other ;;
    *=*) [ "$section" = form ] && fields=$((fields + 1)) ;;
  esac
done <"$1"
printf 'Content-type: text/plain\r\n\r\nfields=%s\n' "$fields" >"$3"
SCRIPT
# The plain POST: the program writes its output and reads nothing (lighttpd runs its
# hello.cgi above, which leaves the body in its pipe), so that the rows compare what the
# servers do with the form: pelorin spools it and writes its fields into the profile.
cat >"$scratch/wincgi/hello.cgi" <<'SCRIPT'
#!/bin/sh
# Windows CGI: $3 the output file; the profile and the body are not read.
printf 'Content-type: text/plain\r\n\r\nhello from %s\n' POST >"$3"
SCRIPT
cat >"$scratch/lighttpd-cgi/form.cgi" <<'SCRIPT'
#!/bin/sh
# The body has no line end: read leaves it in body and returns non-zero.
IFS= read -r body || true
fields=0
rest="$body&"
while [ -n "$rest" ]; do
  field="${rest%%&*}"
  rest="${rest#*&}"
  case "$field" in *=*) fields=$((fields + 1)) ;; esac
done
printf 'Content-type: text/plain\r\n\r\nfields=%s\n' "$fields"
SCRIPT
chmod 755 "$scratch"/cgi-bin/*.cgi "$scratch"/wincgi/*.cgi "$scratch"/lighttpd-cgi/*.cgi
# The form: 20 fields, URL-encoded as a browser sends them.
python3 - "$scratch/form.body" <<'PYTHON'
import sys, urllib.parse
fields = [(f"field{i:02d}", f"value {i} & more/{i * 37}") for i in range(1, 21)]
open(sys.argv[1], "w").write(urllib.parse.urlencode(fields))
PYTHON
form_type=application/x-www-form-urlencoded
cat >"$scratch/post.lua" <<LUA
wrk.method = "POST"
wrk.body = io.open("$scratch/form.body"):read("*a")
wrk.headers["Content-Type"] = "$form_type"
LUA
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
read -r port_pelorin port_pelorin_tmpfs port_nginx port_lighttpd port_h2o port_limit < <(python3 -c '
import socket
held = [socket.socket() for _ in range(6)]
for s in held: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')

fill() {   # fill TEMPLATE OUTPUT PORT: the template with its @...@ words replaced
  sed -e "s|@SCRATCH@|$scratch|g" -e "s|@PORT@|$3|g" -e "s|@WORKERS@|$workers|g" "$1" >"$2"
}
fill "$here/nginx.conf.in" "$scratch/nginx/nginx.conf" "$port_nginx"
fill "$here/lighttpd.conf.in" "$scratch/lighttpd/lighttpd.conf" "$port_lighttpd"
fill "$here/h2o.conf.in" "$scratch/h2o/h2o.conf" "$port_h2o"

# --- pelorin's homes ---------------------------------------------------------------------

tree_key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1'
server_key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin\Parameters\Server'
multi_sz_hex() {   # the REGEDIT4 hex(7) bytes of entries separated by the two characters \0
  python3 -c '
import sys
entries = [e for e in sys.argv[1].split("\\0") if e]
data = b"".join(e.encode() + b"\0" for e in entries) + b"\0"
print(",".join(f"{b:02x}" for b in data))' "$1"
}
reg_value() {   # reg_value HOME KEY NAME: the data of a value as pelorin-reg shows it
  "$bin/pelorin-reg" --home "$1" query "$2" /v "$3" | sed -n "s/^ *$3 *REG_[A-Z_]* *//p"
}
make_home() {   # make_home HOME PORT: a fresh home serving the documents, and the additions
  local home="$1" port="$2" aliases
  "$bin/pelorin-setup" --home "$home" --application --tree "127.0.0.1:$port:$scratch/docs" \
    >>"$scratch/logs/pelorin-setup.out" || die "pelorin-setup failed (see $scratch/logs/pelorin-setup.out)"
  aliases="$(reg_value "$home" "$tree_key" Alias)"
  sed -e "s|@SCRATCH@|$scratch|g" \
      -e "s|@ALIAS_HEX@|$(multi_sz_hex "${aliases:+$aliases\\0}/deep/Standard\\0/maps/Image\\0/wincgi/WinCGI\\0/stdcgi/StdCGI")|" \
      -e "s|@HOSTS_HEX@|$(multi_sz_hex 127.0.0.1)|" \
      -e "s|@USERS_HEX@|$(multi_sz_hex "1$user")|" \
      -e "s|@PASSWORD_HASH@|$hash|" \
      "$here/pelorin.reg.in" >"$home.reg"
  "$bin/pelorin-reg" --home "$home" import "$home.reg" >/dev/null || die "pelorin-reg import failed"
  # Kept connections are on by default (KeepAliveTimeOut 5), as they are on the peers.
}
# The home on the scratch folder's file system or its ext4 image (where profile.sh looks
# for it), and for the CGI rows a second one on tmpfs: a spool folder lives in its home
# and may not be a link.
home="$home_root/pelorin-home"
make_home "$home" "$port_pelorin"
declare -A home_of=([pelorin]="$home")
if wants cgi; then
  home_of[pelorin-tmpfs]="$shm_root/pelorin-home"
  make_home "${home_of[pelorin-tmpfs]}" "$port_pelorin_tmpfs"
fi

# --- the servers -------------------------------------------------------------------------

start() {   # start NAME PORT COMMAND...: runs it in the background and waits for its port
  local name="$1" port="$2" pid i
  shift 2
  # A session of its own: lighttpd signals its whole process group when it stops, and a
  # terminal's Ctrl-C reaches the servers only through the exit trap. The environment of
  # a service as systemd starts one, not this shell's: pelorin hands its own environment
  # on to every CGI program, and a shell's few dozen entries cost each program's start.
  setsid "${server_pin[@]}" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG="${LANG:-C.UTF-8}" "$@" >"$scratch/logs/$name.out" 2>&1 &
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
# The servers the chosen groups load.
names=()
add_names() { local n m; for n in "$@"; do for m in "${names[@]}"; do [ "$m" = "$n" ] && continue 2; done; names+=("$n"); done; }
wants static && add_names pelorin nginx lighttpd h2o limit
wants listing && add_names pelorin nginx lighttpd
wants imagemap && add_names pelorin
wants cgi && add_names pelorin pelorin-tmpfs lighttpd
serves() { local n; for n in "${names[@]}"; do [ "$n" = "$1" ] && return 0; done; return 1; }

start pelorin "$port_pelorin" env PELORIN_HOME="$home" "$bin/pelorin"
if serves pelorin-tmpfs; then
  start pelorin-tmpfs "$port_pelorin_tmpfs" env PELORIN_HOME="${home_of[pelorin-tmpfs]}" "$bin/pelorin"
fi
if serves nginx; then
  start nginx "$port_nginx" nginx -p "$scratch/nginx" -e "$scratch/logs/nginx-error.log" \
    -c "$scratch/nginx/nginx.conf"
fi
serves lighttpd && start lighttpd "$port_lighttpd" lighttpd -D -f "$scratch/lighttpd/lighttpd.conf"
serves h2o && start h2o "$port_h2o" h2o -c "$scratch/h2o/h2o.conf"
serves limit && start limit "$port_limit" "$bin/http_limit" --port "$port_limit" --threads "$workers"

pid_of() {
  local entry name pid
  for entry in "${started[@]}"; do read -r name pid <<<"$entry"; [ "$name" = "$1" ] && echo "$pid"; done
}
port_of() { local var="port_${1//-/_}"; echo "${!var}"; }

# --- what each server answers ------------------------------------------------------------

deep=/deep/a/b/c/d/1k.html
post_options="--data-binary @$scratch/form.body -H Content-Type:$form_type"
checks=(   # group, what, path, expected status, the file the body must equal ("~text": the
           # body must hold the text), curl options, the servers asked
  "static|1k|/1k.html|200|docs/1k.html||pelorin nginx lighttpd h2o"
  "static|100k|/100k.bin|200|docs/100k.bin||pelorin nginx lighttpd h2o"
  "static|1m|/1m.bin|200|docs/1m.bin||pelorin nginx lighttpd h2o"
  "static|deep as bench|$deep|200|deep/a/b/c/d/1k.html|-u $user:$password|pelorin nginx lighttpd h2o"
  "static|deep without user|$deep|401|||pelorin nginx lighttpd h2o"
  "static|deep from 127.0.0.2|$deep|403||-u $user:$password --interface 127.0.0.2|pelorin nginx lighttpd h2o"
  "listing|listing|/list/|200|~file-0999.txt||pelorin nginx lighttpd"
  "imagemap|map click|$map_click|200|docs/1k.html||pelorin"
  "cgi|cgi get|/cgi-bin/hello.cgi|200|~hello from GET||pelorin pelorin-tmpfs lighttpd"
  "cgi|form post|/wincgi/form.cgi|200|~fields=20|$post_options|pelorin pelorin-tmpfs lighttpd"
  "cgi|plain post|/wincgi/hello.cgi|200|~hello from POST|$post_options|pelorin pelorin-tmpfs lighttpd"
  "cgi|stdcgi get|/stdcgi/hello.cgi|200|~hello from GET||pelorin lighttpd"
  "cgi|stdcgi post|/stdcgi/form.cgi|200|~fields=20|$post_options|pelorin lighttpd"
)
say "what each server answers (expected status, got)"
pelorin_serves=()
for name in "${names[@]}"; do
  [ "$name" = limit ] && continue
  line="  $name:"
  for check in "${checks[@]}"; do
    IFS='|' read -r check_group what path expected file options asked <<<"$check"
    wants "$check_group" || continue
    case " $asked " in *" $name "*) ;; *) continue ;; esac
    # shellcheck disable=SC2086  # the options are words
    got="$(curl -s -o "$scratch/body" -w '%{http_code}' --max-time 10 $options \
      "http://127.0.0.1:$(port_of "$name")$path" || true)"
    verdict=ok
    [ "$got" = "$expected" ] || verdict=DIFFERS
    if [ "$verdict" = ok ] && [ "${file#\~}" != "$file" ]; then
      grep -qF -- "${file#\~}" "$scratch/body" || verdict="DIFFERS (body)"
    elif [ "$verdict" = ok ] && [ -n "$file" ] && ! cmp -s "$scratch/body" "$scratch/$file"; then
      verdict="DIFFERS (body)"
    fi
    line+=" $what $expected $got $verdict;"
    case "$name" in pelorin*) pelorin_serves+=("$name, $what ($path): expected $expected, got $got, $verdict") ;; esac
  done
  printf '%s\n' "$line" >&2
done
# After a run without the trace option no spool file stays behind.
for name in pelorin pelorin-tmpfs; do
  serves "$name" && wants cgi || continue
  left="$(find "${home_of[$name]}/spool" -type f | wc -l)"
  pelorin_serves+=("$name: spool files left after the checks: $left")
done

# --- the loads ---------------------------------------------------------------------------

config="$scratch/measure.json"
server_rows=""
for name in "${names[@]}"; do server_rows+="$name $(pid_of "$name") $(port_of "$name");"; done
python3 - "$config" "$server_rows" "${!group[@]}" <<EOF
import json, sys
servers = [{"name": n, "pid": int(p), "port": int(q)}
           for n, p, q in (row.split() for row in sys.argv[2].split(";") if row)]
groups = set(sys.argv[3:])
documents = []
if "static" in groups:
    documents += [
        {"name": "1k", "path": "/1k.html", "group": "static"},
        {"name": "100k", "path": "/100k.bin", "group": "static"},
        {"name": "1m", "path": "/1m.bin", "group": "static"},
        {"name": "deep", "path": "$deep", "group": "static",
         "auth": {"user": "$user:$password", "basic": "$basic"}},
    ]
if "listing" in groups:
    documents.append({"name": "listing", "path": "/list/", "group": "listing",
                      "servers": ["pelorin", "nginx", "lighttpd"], "connections": [50, 200],
                      "ab_requests": 5000})
if "imagemap" in groups:
    # The click and, in the same run, the file it leads to requested directly.
    documents += [
        {"name": "imagemap", "path": "$map_click", "group": "imagemap", "servers": ["pelorin"],
         "connections": [50, 200], "ab_requests": 5000},
        {"name": "1k-direct", "path": "/1k.html", "group": "imagemap", "servers": ["pelorin"],
         "connections": [50, 200], "ab_requests": 5000},
    ]
if "cgi" in groups:
    cgi_servers = ["pelorin", "pelorin-tmpfs", "lighttpd"]
    documents += [
        {"name": "cgi-get", "path": "/cgi-bin/hello.cgi", "group": "cgi", "servers": cgi_servers,
         "connections": [50], "ab_requests": 5000, "programs": True},
        {"name": "cgi-post", "path": "/wincgi/form.cgi", "group": "cgi", "servers": cgi_servers,
         "connections": [50], "ab_requests": 5000, "programs": True,
         "post": {"body": "$scratch/form.body", "type": "$form_type", "lua": "$scratch/post.lua"}},
        {"name": "cgi-post-plain", "path": "/wincgi/hello.cgi", "group": "cgi", "servers": cgi_servers,
         "connections": [50], "ab_requests": 5000, "programs": True,
         "post": {"body": "$scratch/form.body", "type": "$form_type", "lua": "$scratch/post.lua"}},
        # The same scripts for both: pelorin runs lighttpd's own through its StdCGI alias.
        {"name": "stdcgi-get", "path": "/stdcgi/hello.cgi", "group": "cgi", "servers": ["pelorin", "lighttpd"],
         "connections": [20, 200], "ab_requests": 5000, "programs": True},
        {"name": "stdcgi-post", "path": "/stdcgi/form.cgi", "group": "cgi", "servers": ["pelorin", "lighttpd"],
         "connections": [20, 200], "ab_requests": 5000, "programs": True,
         "post": {"body": "$scratch/form.body", "type": "$form_type", "lua": "$scratch/post.lua"}},
    ]
json.dump({"servers": servers, "documents": documents, "subject": "pelorin", "limit": "limit",
           "peers_of": {"listing": ["nginx", "lighttpd"], "cgi-get": ["lighttpd"],
                        "cgi-post": ["lighttpd"], "cgi-post-plain": ["lighttpd"],
                        "stdcgi-get": ["lighttpd"], "stdcgi-post": ["lighttpd"]}},
          open(sys.argv[1], "w"), indent=1)
EOF

results_dir="$repo/build/release/bench-http"
mkdir -p "$results_dir"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
{
  echo "# HTTP benchmark $stamp"
  echo
  echo "- groups: ${only}"
  echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), Linux $(uname -r)"
  echo "- load average (1, 5, 15 min) before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  [ -z "$cores" ] || echo "- --cores $cores: the servers pinned to cores ${server_pin[2]}, the load tools to cores $load_cpus"
  echo "- peers: nginx $(nginx -v 2>&1 | sed 's|.*/||'), lighttpd $(lighttpd -v | sed -n 's|^lighttpd/\([^ ]*\).*|\1|p'), h2o $(h2o --version | sed -n 's/^h2o version //p'); $workers workers or threads each"
  for name in pelorin pelorin-tmpfs; do
    serves "$name" || continue
    image=""
    [ "$name" = pelorin ] && [ -n "$ext4_mount" ] && image=" (an ext4 image mounted for the run)"
    echo "- $name: home ${home_of[$name]}, spool folder on $(fs_type "${home_of[$name]}/spool")$image"
  done
  changed="$(git -C "$repo" status --porcelain -- platform cfgmate server messages | wc -l)"
  echo "- pelorin built from $(git -C "$repo" rev-parse --short HEAD)$([ "$changed" -eq 0 ] || echo " with $changed uncommitted files changed under platform, cfgmate, server, messages"); what it answered:"
  for served in "${pelorin_serves[@]}"; do echo "  - $served"; done
} >"$results_dir/$stamp.md"
say "loading (results also in $results_dir/$stamp.md)"
quick_flag=()
[ "$quick" -eq 1 ] && quick_flag=(--quick)
[ -z "$load_cpus" ] || measure_options+=(--load-cpus "$load_cpus")
python3 "$here/measure.py" --config "$config" "${quick_flag[@]}" "${measure_options[@]}" \
  --markdown "$results_dir/$stamp.runs.md" --json "$results_dir/$stamp.json"
printf '%s\n\n' "- load average (1, 5, 15 min) after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results_dir/$stamp.md"
cat "$results_dir/$stamp.runs.md" >>"$results_dir/$stamp.md"
rm -f "$results_dir/$stamp.runs.md"

lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
{
  echo
  text="Log lines written:"
  for name in pelorin pelorin-tmpfs; do
    serves "$name" || continue
    text+=" $name access $(lines_of "$(reg_value "${home_of[$name]}" "$server_key" AccessLog)"),"
    text+=" error $(lines_of "$(reg_value "${home_of[$name]}" "$server_key" ErrorLog)");"
  done
  for name in nginx lighttpd h2o; do
    serves "$name" && text+=" $name access $(lines_of "$scratch/logs/$name-access.log"),"
  done
  echo "${text%[,;]}."
  if wants cgi; then
    for name in pelorin pelorin-tmpfs; do
      echo "Spool files left in $name's spool folder: $(find "${home_of[$name]}/spool" -type f | wc -l)."
    done
  fi
} | tee -a "$results_dir/$stamp.md"
