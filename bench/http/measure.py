#!/usr/bin/env python3
"""The load runs of bench/http.sh: every server through the same loads, interleaved.

For each document and number of connections, each tool (wrk, then ab) is run against
every server in turn, the order rotating from one round to the next; every case is run
--rounds times and the table gives the median of each figure (and the lowest and highest
req/s), so that a burst of other load on the machine moves one run, not the ranking.
Around each run the CPU time of the server's processes is read from /proc (utime + stime
of the server and all its descendants), and during the run their resident memory is
sampled every 50 ms (see RssSampler). For documents answered by programs (CGI) the CPU
time of the programs the servers waited for is read as well (cutime + cstime of the same
processes).
A document may name the servers that have it, its own connection counts, a smaller ab
request count and a POST body. The table goes to standard output and, with --markdown and
--json, to files.
"""

import argparse
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


# --- the server's processes ------------------------------------------------------------

def process_tree(root):
    """The pid and every live descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(pids, children=False):
    """utime + stime of the processes (all their threads, ended ones included); with
    children, cutime + cstime instead: the time of the children they have waited for."""
    first = 13 if children else 11
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[first]) + int(fields[first + 1])
    return ticks / CLOCK_TICKS


_libc = ctypes.CDLL(None, use_errno=True)
SYS_KCMP = {"x86_64": 312, "aarch64": 272}.get(os.uname().machine)
KCMP_VM = 1
# The cgroup v2 hierarchy: beside v1's controllers, or the only one.
CGROUP_ROOT = next((root for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")
                    if os.path.isfile(os.path.join(root, "cgroup.controllers"))), "/sys/fs/cgroup/unified")


def shares_memory(pid, other):
    """Whether two processes run on one address space: a child started with CLONE_VM (or
    vfork) before its exec, whose resident memory is its parent's."""
    if SYS_KCMP is None:
        return False
    return _libc.syscall(SYS_KCMP, pid, other, KCMP_VM, 0, 0) == 0


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_SIZE
    except OSError:
        return 0


class ServerTrees:
    """Where each server's process tree is looked up during a run. Each server (and the
    processes it has already started) is moved into a cgroup of its own, which every
    process it starts later joins, so a sample reads one list of pids, the live ones;
    where no cgroup can be made, all of /proc is read at every sample instead. Never a
    pid list kept from an earlier look: at thousands of short CGI programs a second its
    pids soon name other processes of the machine."""

    def __init__(self, servers):
        self.groups = {}
        self.base = None
        if not os.path.isfile(os.path.join(CGROUP_ROOT, "cgroup.procs")):
            return
        try:
            self.base = os.path.join(CGROUP_ROOT, f"pelorin-bench-{os.getpid()}")
            os.mkdir(self.base)
        except OSError:
            self.base = None
            return
        for server in servers:
            group = os.path.join(self.base, server["name"])
            try:
                os.mkdir(group)
                for pid in process_tree(server["pid"]):
                    with open(os.path.join(group, "cgroup.procs"), "w") as f:
                        f.write(str(pid))
            except OSError as error:
                print(f"measure.py: no cgroup for {server['name']} ({error}); its tree is read from /proc",
                      file=sys.stderr)
                continue
            self.groups[server["pid"]] = group

    def members(self, root):
        group = self.groups.get(root)
        if group is None:
            return process_tree(root)
        try:
            with open(os.path.join(group, "cgroup.procs")) as f:
                return [int(pid) for pid in f.read().split()]
        except OSError:
            return process_tree(root)

    def rss_bytes(self, root):
        """The root's resident memory plus that of every other member with an address
        space of its own."""
        total = resident_bytes(root)
        for pid in self.members(root):
            if pid != root and not shares_memory(pid, root):
                total += resident_bytes(pid)
        return total

    def close(self):
        """Moves the servers' processes back to the hierarchy's root and removes the
        cgroups."""
        if self.base is None:
            return
        for group in self.groups.values():
            try:
                with open(os.path.join(group, "cgroup.procs")) as f:
                    pids = f.read().split()
                for pid in pids:
                    try:
                        with open(os.path.join(CGROUP_ROOT, "cgroup.procs"), "w") as f:
                            f.write(pid)
                    except OSError:
                        pass   # ended meanwhile
                os.rmdir(group)
            except OSError:
                pass
        try:
            os.rmdir(self.base)
        except OSError:
            pass


def high_water_bytes(pid):
    """VmHWM of the process: its peak resident memory since the last reset."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def reset_high_water(pid):
    """Starts VmHWM afresh (needs the right to write /proc/PID/clear_refs); False when
    it could not."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class RssSampler:
    """Peak of the resident memory of a server's process tree while a run lasts: sampled
    every 50 ms, the tree looked up afresh at each sample; and the server process's own
    peak (VmHWM, reset at the start) when that is higher than any sample saw."""

    def __init__(self, trees, root):
        self.trees = trees
        self.root = root
        self.peak = 0
        self.own_peak = reset_high_water(root)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, self.trees.rss_bytes(self.root))
            self.stop.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, self.trees.rss_bytes(self.root))
        if self.own_peak:
            self.peak = max(self.peak, high_water_bytes(self.root))


# --- the load tools ----------------------------------------------------------------------

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def parse_wrk(text):
    result = {}
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)", text)
    if m:
        result["requests"] = int(m.group(1))
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        result["rps"] = float(m.group(1))
    for name, pct in (("p50", "50"), ("p99", "99")):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        if m:
            result[name] = float(m.group(1)) * UNITS[m.group(2)]
    # The latency line: average, deviation, maximum.
    m = re.search(r"^\s+Latency\s+[\d.]+\w+\s+[\d.]+\w+\s+([\d.]+)(us|ms|s)\b", text, re.M)
    if m:
        result["max"] = float(m.group(1)) * UNITS[m.group(2)]
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    result["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    result["errors"] = sum(int(g) for g in m.groups()) if m else 0
    return result


def parse_ab(text):
    result = {}
    m = re.search(r"Complete requests:\s+(\d+)", text)
    if m:
        result["requests"] = int(m.group(1))
    m = re.search(r"Requests per second:\s+([\d.]+)", text)
    if m:
        result["rps"] = float(m.group(1))
    for name, pct in (("p50", "50"), ("p99", "99")):
        m = re.search(rf"^\s+{pct}%\s+(\d+)", text, re.M)
        if m:
            result[name] = float(m.group(1))
    m = re.search(r"^\s+100%\s+(\d+)", text, re.M)
    if m:
        result["max"] = float(m.group(1))
    m = re.search(r"Non-2xx responses:\s+(\d+)", text)
    result["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Failed requests:\s+(\d+)", text)
    result["errors"] = int(m.group(1)) if m else 0
    return result


def load_command(tool, url, connections, document, settings):
    auth, post = document.get("auth"), document.get("post")
    if tool == "wrk":
        command = ["wrk", "-t", str(min(8, connections)), "-c", str(connections),
                   "-d", f"{settings.wrk_seconds}s", "--timeout", "5s", "--latency"]
        if not settings.keep_alive:
            command += ["-H", "Connection: close"]
        if auth:
            command += ["-H", f"Authorization: Basic {auth['basic']}"]
        if post:
            command += ["-s", post["lua"]]   # method, body and its type
        bound = settings.wrk_seconds + 30
    else:
        requests = settings.ab_requests
        if document.get("ab_requests") and not settings.quick:
            requests = min(requests, document["ab_requests"])
        # -t before -n: the time bound stays and the count replaces its implied 50000.
        command = ["ab", "-q", "-r", "-s", "10", "-t", str(settings.ab_seconds),
                   "-n", str(max(requests, connections)), "-c", str(connections)]
        if settings.keep_alive:
            command += ["-k"]
        if auth:
            command += ["-A", auth["user"]]
        if post:
            command += ["-p", post["body"], "-T", post["type"]]
        bound = settings.ab_seconds + 30
    # Every run ends, whatever the server does.
    return ["timeout", "-k", "5", str(bound)] + settings.load_pin + command + [url]


def run_load(tool, server, document, connections, settings, trees):
    url = f"http://127.0.0.1:{server['port']}{document['path']}"
    command = load_command(tool, url, connections, document, settings)
    pids = trees.members(server["pid"])
    before = cpu_seconds(pids)
    programs_before = cpu_seconds(pids, children=True)
    with RssSampler(trees, server["pid"]) as sampler:
        started = time.monotonic()
        done = subprocess.run(command, capture_output=True, text=True)
        wall = time.monotonic() - started
    # Descendants that ended during the run took their time with them; the workers of
    # these servers live as long as the server. A program's time reaches its server's
    # cutime when the server waits for it.
    pids = trees.members(server["pid"])
    after = cpu_seconds(pids)
    programs_after = cpu_seconds(pids, children=True)
    result = (parse_wrk if tool == "wrk" else parse_ab)(done.stdout)
    result.update(server=server["name"], tool=tool, document=document["name"],
                  connections=connections, wall=wall, exit=done.returncode,
                  peak_rss=sampler.peak, cpu=after - before)
    requests = result.get("requests", 0)
    result["cpu_us"] = (after - before) / requests * 1e6 if requests else None
    if document.get("programs"):
        result["program_cpu_us"] = (programs_after - programs_before) / requests * 1e6 if requests else None
    if done.returncode != 0 or "rps" not in result:
        result["failure"] = (done.stderr.strip() or done.stdout.strip())[-300:]
    return result


# --- the report --------------------------------------------------------------------------

def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:,.{digits}f}"
    return f"{value:,}"


def row_text(r):
    spread = (f"{fmt(r['rps_low'], 0)} to {fmt(r['rps_high'], 0)}"
              if r.get("rps_low") is not None and r.get("runs", 1) > 1 else "-")
    return (f"| {r['document']} | {r['connections']} | {r['tool']} | {r['server']} | "
            f"{fmt(r.get('rps'), 0)} | {spread} | {fmt(r.get('p50'), 2)} | {fmt(r.get('p99'), 2)} | "
            f"{fmt(r.get('max'), 2)} | "
            f"{fmt(r.get('cpu_us'), 1)} | {fmt(r['peak_rss'] / 2**20, 1)} | "
            f"{fmt(r.get('non2xx'))} | {fmt(r.get('errors'))} |")


TABLE_HEAD = ("| document | conns | tool | server | req/s | req/s low to high | p50 ms | p99 ms | "
              "max ms | CPU us/req | peak RSS MiB | non-2xx | errors |\n"
              "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def combine(runs):
    """One row from the rounds of one case: medians, the memory peak, summed failures."""
    row = {k: runs[0][k] for k in ("server", "tool", "document", "connections")}
    row["runs"] = len(runs)
    for key in ("rps", "p50", "p99", "max", "cpu_us", "program_cpu_us"):
        values = [r[key] for r in runs if r.get(key) is not None]
        row[key] = statistics.median(values) if values else None
    rates = [r["rps"] for r in runs if r.get("rps") is not None]
    row["rps_low"], row["rps_high"] = (min(rates), max(rates)) if rates else (None, None)
    row["peak_rss"] = max(r["peak_rss"] for r in runs)
    row["non2xx"] = sum(r.get("non2xx", 0) for r in runs)
    row["errors"] = sum(r.get("errors", 0) for r in runs)
    return row


def ratio_lines(results, subject):
    """For every case: the subject's req/s over each other server's; a second instance of
    the subject ("pelorin-tmpfs") gets a line of its own."""
    lines = []
    groups = {}
    for r in results:
        groups.setdefault((r["document"], r["connections"], r["tool"]), {})[r["server"]] = r
    for (document, connections, tool), by_server in groups.items():
        for me in (n for n in by_server if n == subject or n.startswith(subject + "-")):
            mine = by_server[me]
            if not mine.get("rps"):
                continue
            parts = []
            for name, other in by_server.items():
                if name != me and other.get("rps"):
                    parts.append(f"{name} {mine['rps'] / other['rps']:.2f}")
            label = "" if me == subject else f" ({me})"
            if parts:
                lines.append(f"| {document}{label} | {connections} | {tool} | {', '.join(parts)} |")
    return lines


def peer_goal_lines(results, subject, peers_of):
    """The goals of the listing and CGI rows (wrk): req/s at least 1.0 x the faster of the
    document's peers, for every instance of the subject; and, for CGI, the programs' CPU."""
    rows = {(r["document"], r["server"], r["connections"]): r for r in results
            if r["tool"] == "wrk" and r.get("rps")}
    lines = []

    def verdict(ok):
        return "met" if ok else "NOT met"

    for document, peers in peers_of.items():
        counts = sorted({c for (d, _, c) in rows if d == document})
        for connections in counts:
            others = [rows[(document, p, connections)] for p in peers if (document, p, connections) in rows]
            if not others:
                continue
            best = max(others, key=lambda r: r["rps"])
            mine = [r for (d, n, c), r in rows.items() if d == document and c == connections and
                    (n == subject or n.startswith(subject + "-"))]
            for r in sorted(mine, key=lambda r: r["server"]):
                lines.append(f"- {document} at {connections}, {r['server']}: req/s at least 1.0 x the faster peer: "
                             f"{verdict(r['rps'] >= best['rps'])} ({r['rps']:,.0f} against {best['server']} "
                             f"{best['rps']:,.0f}, {r['rps'] / best['rps']:.2f} x; p99 {fmt(r.get('p99'), 2)} "
                             f"against {fmt(best.get('p99'), 2)} ms; CPU {fmt(r.get('cpu_us'))} against "
                             f"{fmt(best.get('cpu_us'))} us)")
            for r in sorted(mine + others, key=lambda r: r["server"]):
                if r.get("program_cpu_us") is not None:
                    lines.append(f"  - {r['server']}: the programs' own CPU per request "
                                 f"{fmt(r['program_cpu_us'])} us, the server's {fmt(r.get('cpu_us'))} us")
    return lines


def map_lines(results, subject):
    """The image-map click against the file it leads to, requested directly in the same run."""
    rows = {(r["document"], r["tool"], r["connections"]): r for r in results
            if r["server"] == subject and r.get("rps")}
    lines = []
    for (document, tool, connections), click in sorted(rows.items()):
        direct = rows.get(("1k-direct", tool, connections))
        if document != "imagemap" or not direct:
            continue
        lines.append(f"- {tool} at {connections}: the click {click['rps']:,.0f} req/s, "
                     f"{click['rps'] / direct['rps']:.2f} x the file itself ({direct['rps']:,.0f}); "
                     f"p99 {fmt(click.get('p99'), 2)} against {fmt(direct.get('p99'), 2)} ms; "
                     f"CPU {fmt(click.get('cpu_us'))} against {fmt(direct.get('cpu_us'))} us per request")
    return lines


def goal_lines(results, subject, peers, limit):
    """The goals on the 1 KiB document, judged from the wrk rows."""
    rows = {(r["server"], r["connections"]): r for r in results
            if r["document"] == "1k" and r["tool"] == "wrk" and r.get("rps")}
    lines = []

    def verdict(ok):
        return "met" if ok else "NOT met"

    for connections in (50, 200):
        mine = rows.get((subject, connections))
        if not mine:
            continue
        others = [rows[(p, connections)] for p in peers if (p, connections) in rows]
        if others:
            best = max(others, key=lambda r: r["rps"])
            lines.append(f"- req/s above every peer at {connections}: {verdict(mine['rps'] > best['rps'])} "
                         f"({mine['rps']:,.0f} against {best['server']} {best['rps']:,.0f})")
        if (limit, connections) in rows:
            ceiling = rows[(limit, connections)]["rps"]
            lines.append(f"- at least 0.9 x the limit at {connections}: {verdict(mine['rps'] >= 0.9 * ceiling)} "
                         f"({mine['rps'] / ceiling:.2f} x)")
    for connections in sorted({c for (_, c) in rows}):
        mine = rows.get((subject, connections))
        others = [rows[(p, connections)] for p in peers if (p, connections) in rows]
        if not mine or not others:
            continue
        cheapest = min((r for r in others if r.get("cpu_us")), key=lambda r: r["cpu_us"], default=None)
        if cheapest and mine.get("cpu_us"):
            lines.append(f"- less CPU per request than any peer at {connections}: "
                         f"{verdict(mine['cpu_us'] < cheapest['cpu_us'])} "
                         f"({mine['cpu_us']:.1f} us against {cheapest['server']} {cheapest['cpu_us']:.1f} us)")
        quickest = min((r for r in others if r.get("p99") is not None), key=lambda r: r["p99"], default=None)
        if quickest and mine.get("p99") is not None:
            lines.append(f"- p99 no worse than the best peer's at {connections}: "
                         f"{verdict(mine['p99'] <= quickest['p99'])} "
                         f"({mine['p99']:.2f} ms against {quickest['server']} {quickest['p99']:.2f} ms)")
    mine, nginx = rows.get((subject, 1000)), rows.get(("nginx", 1000))
    if mine and nginx:
        lines.append(f"- memory at most 2 x nginx's at 1000: {verdict(mine['peak_rss'] <= 2 * nginx['peak_rss'])} "
                     f"({mine['peak_rss'] / 2**20:.1f} MiB against {nginx['peak_rss'] / 2**20:.1f} MiB)")
    answered = [r for r in results if r["server"] == subject and r["document"] == "1k"]
    if any(r.get("non2xx") for r in answered):
        lines.append(f"- note: {subject} answered the 1k document with non-2xx statuses; its rows measure those answers")
    return lines


# --- idle kept connections -------------------------------------------------------------

def thread_count(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass
    return total


def idle_run(server, count, trees):
    """Opens `count` connections to the server, asks for the 1 KiB document on each and
    keeps them, quiet, as a browser keeps the connections it may use again; then reads
    the server's resident memory and threads, checks how many it still holds open, and
    closes them."""
    import selectors
    import socket
    request = b"GET /1k.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    pids = trees.members(server["pid"])
    before = trees.rss_bytes(server["pid"])
    selector = selectors.DefaultSelector()
    waiting = {}   # socket -> bytes read so far
    held = []
    failed = 0
    started = time.monotonic()

    def answered(data):
        head, sep, body = data.partition(b"\r\n\r\n")
        if not sep:
            return False
        match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        return match is not None and len(body) >= int(match.group(1))

    for n in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", server["port"]))
        except OSError:
            failed += 1
            s.close()
            continue
        selector.register(s, selectors.EVENT_WRITE)
        waiting[s] = b""
        # Never more than 500 on their way at once: a burst beyond the listen queue is
        # not what this measures.
        while len(waiting) >= 500 or (n == count - 1 and waiting):
            for key, events in selector.select(timeout=20):
                sock = key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        sock.send(request)
                        selector.modify(sock, selectors.EVENT_READ)
                    except OSError:
                        selector.unregister(sock)
                        del waiting[sock]
                        sock.close()
                        failed += 1
                    continue
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    selector.unregister(sock)
                    del waiting[sock]
                    sock.close()
                    failed += 1
                    continue
                waiting[sock] += chunk
                if answered(waiting[sock]):
                    selector.unregister(sock)
                    del waiting[sock]
                    held.append(sock)
            if time.monotonic() - started > 300:
                break
    time.sleep(1.0)
    rss = trees.rss_bytes(server["pid"])
    threads = thread_count(trees.members(server["pid"]))
    # Still open: nothing to read (a closed one reads as readable, at its end).
    still = 0
    for sock in held:
        selector.register(sock, selectors.EVENT_READ)
    ready = {key.fileobj for key, _ in selector.select(timeout=0)}
    still = sum(1 for sock in held if sock not in ready)
    for sock in held:
        selector.unregister(sock)
        sock.close()
    for sock in waiting:
        sock.close()
    selector.close()
    return dict(server=server["name"], count=count, kept=len(held), still_open=still, failed=failed,
                rss=rss, rss_before=before, threads=threads, processes=len(pids))


def idle_lines(results, subject):
    lines = ["| server | connections | kept | still open after 1 s | RSS MiB | RSS before MiB | threads |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append(f"| {r['server']} | {r['count']} | {r['kept']} | {r['still_open']} | "
                     f"{r['rss'] / 2**20:.1f} | {r['rss_before'] / 2**20:.1f} | {r['threads']} |")
    mine = next((r for r in results if r["server"] == subject), None)
    nginx = next((r for r in results if r["server"] == "nginx"), None)
    if mine and nginx:
        met = mine["rss"] <= nginx["rss"]
        lines += ["", f"- RSS with {mine['count']} idle kept connections at most nginx's: "
                      f"{'met' if met else 'NOT met'} ({mine['rss'] / 2**20:.1f} MiB against "
                      f"{nginx['rss'] / 2**20:.1f} MiB), {mine['threads']} threads"]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config", required=True, help="JSON: servers and documents")
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--rounds", type=int, default=3, help="runs of every case (median)")
    parser.add_argument("--markdown", help="write the tables here too")
    parser.add_argument("--json", help="write every run's figures here")
    parser.add_argument("--load-cpus", help="run the load tools on these cores (taskset -c)")
    parser.add_argument("--documents", help="only these documents (comma-separated names)")
    parser.add_argument("--connections", help="only these connection counts (comma-separated)")
    parser.add_argument("--tools", default="wrk,ab", help="the load tools, of wrk and ab")
    parser.add_argument("--keep-alive", action="store_true",
                        help="the tools keep their connections (wrk's default, ab -k)")
    parser.add_argument("--idle", type=int, default=0,
                        help="then hold this many idle kept connections to each server")
    args = parser.parse_args()

    with open(args.config) as f:
        config = json.load(f)
    settings = argparse.Namespace(
        quick=args.quick,
        wrk_seconds=1 if args.quick else 4,
        ab_requests=2000 if args.quick else 20000,
        ab_seconds=5 if args.quick else 8,
        keep_alive=args.keep_alive,
        load_pin=["taskset", "-c", args.load_cpus] if args.load_cpus else [])
    tools = [t for t in ("wrk", "ab") if t in args.tools.split(",")]
    only_documents = set(args.documents.split(",")) if args.documents else None
    only_connections = {int(c) for c in args.connections.split(",")} if args.connections else None
    rounds = 1 if args.quick else max(1, args.rounds)
    documents = [d for d in config["documents"]
                 if not args.quick or d.get("group", "static") != "static" or d["name"] in ("1k", "deep")]
    if only_documents is not None:
        documents = [d for d in documents if d["name"] in only_documents]
    servers = config["servers"]
    subject, limit = config["subject"], config["limit"]
    # The peers of the static goals: every server but the subject's instances and the limit.
    peers = [s["name"] for s in servers
             if s["name"] not in (subject, limit) and not s["name"].startswith(subject + "-")]

    for server in servers:   # a warm-up, unmeasured: threads, caches, first log lines
        warm = f"http://127.0.0.1:{server['port']}/1k.html"
        subprocess.run(["timeout", "20"] + settings.load_pin + ["wrk", "-t", "2", "-c", "20", "-d", "1s",
                        "-H", "Connection: close", warm], capture_output=True)

    runs = []
    turn = 0
    trees = ServerTrees(servers)
    try:
        print(TABLE_HEAD, flush=True)
        for document in documents:
            connection_counts = document.get("connections", [50, 200, 1000])
            if args.quick:
                connection_counts = connection_counts[:1]
            if only_connections is not None:
                connection_counts = [c for c in connection_counts if c in only_connections]
            for connections in connection_counts:
                for tool in tools:
                    if "servers" in document:
                        eligible = [s for s in servers if s["name"] in document["servers"]]
                    else:
                        eligible = [s for s in servers if s["name"] != limit or document["name"] == "1k"]
                        eligible = [s for s in eligible if not s["name"].startswith(subject + "-")]
                    if not eligible:
                        continue
                    for _ in range(rounds):
                        shift = turn % len(eligible)
                        turn += 1
                        for server in eligible[shift:] + eligible[:shift]:
                            run = run_load(tool, server, document, connections, settings, trees)
                            runs.append(run)
                            print(row_text(run), flush=True)
                            if "failure" in run:
                                print(f"  ({server['name']} {tool}: exit {run['exit']}: {run['failure']})",
                                      file=sys.stderr, flush=True)
                            time.sleep(0.5)
        idle_results = []
        if args.idle > 0:
            for server in servers:
                if server["name"] == limit or server["name"].startswith(subject + "-"):
                    continue
                idle_results.append(idle_run(server, args.idle, trees))
                time.sleep(1.0)
    finally:
        trees.close()

    cases = {}
    for run in runs:
        cases.setdefault((run["document"], run["connections"], run["tool"], run["server"]), []).append(run)
    results = [combine(case) for case in cases.values()]
    order = {s["name"]: i for i, s in enumerate(servers)}
    results.sort(key=lambda r: ([d["name"] for d in documents].index(r["document"]),
                                r["connections"], r["tool"] != "wrk", order[r["server"]]))
    report = [f"## Medians of {rounds} run{'s' if rounds > 1 else ''} per case", "", TABLE_HEAD]
    report += [row_text(r) for r in results]
    report += ["", f"## req/s of {subject} divided by each other server's", "",
               "| document | conns | tool | ratios |", "|---|---:|---|---|"]
    report += ratio_lines(results, subject)
    if any(r["document"] == "1k" for r in results):
        report += ["", "## Goals (1 KiB document, wrk rows)", ""] + goal_lines(results, subject, peers, limit)
    peer_goals = peer_goal_lines(results, subject, config.get("peers_of", {}))
    if peer_goals:
        report += ["", "## Goals (listing and CGI, wrk rows)", ""] + peer_goals
    if idle_results:
        report += ["", f"## {args.idle} idle kept connections", ""] + idle_lines(idle_results, subject)
    clicks = map_lines(results, subject)
    if clicks:
        report += ["", "## The image-map click against its file", ""] + clicks
    text = "\n".join(report)
    print("\n" + text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": runs, "medians": results}, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)   # Ctrl-C: http.sh stops the servers
