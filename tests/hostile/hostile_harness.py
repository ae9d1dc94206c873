"""A real pelorin under attack: homes, raw exchanges, log checks and process figures.

Builds on the server tests' harness (homes made by pelorin-setup, the server process, the
Control Center stand-in) and adds what the hostile, soak and fault tests share: server
settings written before the start, registry-manager commands, complete-reply and log-line
checks, and the file descriptors, threads and memory of the running server.
"""

import os
import re
import socket
import subprocess
import sys
import time

SOURCE_DIR = os.environ.get("PELORIN_SOURCE_DIR", "")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "server"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "dispatch"))

from pelorin_harness import (BIN_DIR, ControlCenter, Home, Server, free_port, program,  # noqa: E402,F401
                             read_to_end, wait_for, WAIT_LIMIT, RM_DT_START, RM_DT_STOP,
                             RM_DT_PAUSE, RM_DT_CONTINUE, RUNNING, STOPPED, PAUSED)
from dispatch_harness import Response  # noqa: E402,F401

SERVER_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\Server"
TREE_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\%d"
RM_RELOAD_LOGS = 0x8000
BIN_DIR_LIB = os.path.join(os.path.dirname(BIN_DIR), "lib")   # libcfgmate.so

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")

# One access or error line: client, a dash, the user (quoted when it holds blanks), date, quoted request line, status, then
# the rest; inside a line nothing below a blank (the logger writes those as \xNN).
LOG_LINE = re.compile(r'^\S+ \S+ (?:\S+|"(?:[^"\\]|\\.)*") \[[^\]\r\n]+\] "(?:[^"\\]|\\.)*" \d{3} \S+[ -~\x80-\xff]*$')


def set_value(home, key, name, kind, data):
    subprocess.run([program("pelorin-reg"), "--home", home.dir, "add", key, "/v", name,
                    "/t", kind, "/d", str(data), "/f"], check=True, stdout=subprocess.DEVNULL)


def set_server_dword(home, name, value):
    set_value(home, SERVER_KEY, name, "REG_DWORD", value)


def rm_commands(home, lines):
    """Runs pelorin-test-rm with tab-separated command lines; fails on the first refusal."""
    done = subprocess.run([program("pelorin-test-rm")], input="\n".join(lines) + "\n",
                          env=home.env, text=True, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("pelorin-test-rm: " + done.stdout + done.stderr)


def registry_key(home, key):
    """One key as `pelorin-reg query` reads it from the database, in a process of its
    own: ({value name: data}, [subkey paths]). Data: an int for REG_DWORD, a list for
    REG_MULTI_SZ, the text otherwise."""
    done = subprocess.run([program("pelorin-reg"), "--home", home.dir, "query", key],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("pelorin-reg query %s: %s" % (key, done.stderr))
    values, subkeys, seen_key = {}, [], False
    for line in done.stdout.splitlines():
        if not line.strip():
            continue
        if line.startswith("    ") and seen_key and not subkeys:
            name, kind, data = (line[4:].split("    ", 2) + ["", ""])[:3]
            if kind == "REG_DWORD":
                data = int(data, 16)
            elif kind == "REG_MULTI_SZ":
                data = data.split("\\0") if data else []
            values[name] = data
        elif not seen_key:
            seen_key = True
        else:
            subkeys.append(line)
    return values, subkeys


def unescape_dump(text):
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def cc_dump(cc):
    """What the Control Center stand-in's reading functions answer, from its own cache:
    {"server": {...}, "status": {tree: (rc, value)}, "default-mime": {...},
     "trees": {tree: {...}}, "mime": [(extension, type, encoding), ...] in file order}."""
    first = cc.command("dump")
    dump = {"status": {}, "trees": {}, "mime": [], "counts": {}}
    line = first
    while line != "dumped":
        words = line.split(" ")
        if words[0] != "dump":
            raise AssertionError("not a dump line: %r" % line)
        fields = {}
        for word in words[2:]:
            name, _, value = word.partition("=")
            fields[name] = unescape_dump(value)
        kind = words[1]
        if kind == "status":
            dump["status"][int(fields["tree"])] = (int(fields["rc"]), int(fields["TreeStatus"]))
        elif kind == "tree":
            dump["trees"][int(fields.pop("tree"))] = fields
        elif kind == "mime":
            dump["mime"].append((fields["Extension"], fields["Type"], fields["Encoding"]))
        elif kind in ("trees", "mime-table"):
            dump["counts"][kind] = (int(fields["rc"]), int(fields["count"]))
        else:
            dump[kind] = fields
        line = cc.answers.get(timeout=WAIT_LIMIT)
    return dump


def mime_file_lines(path):
    """The lines of a MIME type file as (extension, type, encoding), in file order."""
    lines = []
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").split("\n"):
            raw = raw.rstrip("\r")
            if not raw:
                continue
            extension, _, rest = raw.partition("\t")
            rest = rest.lstrip("\t")
            mime_type, _, rest = rest.partition("\t")
            encoding = rest.lstrip("\t").split("\t")[0]
            lines.append((extension, mime_type, encoding))
    return lines


def write_file(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def cgi_script(body):
    """A shell CGI program: body is shell code; the reply goes to $OUTPUT_FILE."""
    return b"#!/bin/sh\n" + body + b"\n"


def exchange(port, request, timeout=20.0, half_close=False, source=None):
    """Sends request, reads until the server closes; returns the bytes received. `source`
    is the local address to connect from (another client than the default 127.0.0.1)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        try:
            s.sendall(request)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            return read_to_end(s)
        except socket.timeout:
            return None


def is_complete(raw):
    """A whole reply: a status line, the end of the head and, where the head gives a
    Content-length, exactly that many bytes; generated pages end their body."""
    if raw is None or not raw.startswith(b"HTTP/1.0 "):
        return False
    answer = Response(raw)
    if answer.status is None:
        return False
    length = answer.header("Content-length")
    if length is not None:
        return length.isdigit() and len(answer.body) == int(length)
    body = answer.body.rstrip(b"\r\n")
    return body.endswith(b"</BODY>") or body.endswith(b"</body>") or body == b""


def is_refusal(raw):
    return raw is not None and raw.startswith(b"HTTP/1.0 503")


def log_lines(home, name):
    """The lines of log `name` without their CR LF, and whether the file ends cleanly."""
    text = home.log(name)
    if not text:
        return [], True
    return text.split("\r\n")[:-1], text.endswith("\r\n")


def bad_log_lines(home, name):
    """Lines that are torn, forged or hold raw control characters."""
    lines, clean_end = log_lines(home, name)
    bad = [line for line in lines if not LOG_LINE.match(line)]
    if not clean_end:
        bad.append("(the file does not end with a whole line)")
    return bad


def sanitizer_report(server):
    with open(server.stderr_path, "rb") as f:
        text = f.read().decode("latin-1")
    for mark in SANITIZER_MARKS:
        if mark in text:
            return text[-4000:]
    return None


class ProcessFigures:
    """File descriptors, threads and resident memory of a running process."""

    def __init__(self, pid):
        self.pid = pid

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def start_server(home, ports):
    server = Server(home)
    try:
        for port in ports:
            server.wait_listening(port)
    except Exception:
        server.close()
        raise
    return server


def until_ok(predicate, limit=20.0):
    return wait_for(predicate, limit=limit, step=0.05)


def elapsed(start):
    return time.monotonic() - start
