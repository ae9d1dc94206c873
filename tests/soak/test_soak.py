"""Soak: a real pelorin with three trees under mixed load while a second process drives it.

Client threads ask for static files, listings, image-map clicks, CGI runs, protected,
refused and missing pages, and abort some of their connections; a Control Center
stand-in meanwhile pauses, continues, stops and starts the trees, changes server
settings, tree names and MIME types through the registry manager and reopens the logs.
Every request line is unique, so afterwards each answer is matched with its one log
line. The registry, the Control Center's cache and the server's cache must then hold
the same settings, MIME types, tree names and states: the stand-in's reading functions
are compared with the databases, and the server's with what it does (Content-type per
extension, the tree names in its log lines, its time-out, its debug and access log
fields). Last, the server must be back where it was after the warm-up: no descriptor,
thread or spool file left over, and its memory within a small margin.

Runs about 30 seconds; PELORIN_SOAK_SECONDS=N or --large (10 minutes) for a long run.
"""

import collections
import itertools
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("PELORIN_SOURCE_DIR", ""), "tests", "hostile"))

from hostile_harness import (SERVER_KEY, TREE_KEY, ControlCenter, Home, ProcessFigures,  # noqa: E402
                             Response, RM_DT_CONTINUE, RM_DT_PAUSE, RM_DT_START, RM_DT_STOP,
                             RM_RELOAD_LOGS, RUNNING, bad_log_lines, cc_dump, cgi_script,
                             exchange, free_port, is_complete, is_refusal, log_lines,
                             mime_file_lines, program, registry_key, rm_commands,
                             sanitizer_report, set_server_dword, start_server, wait_for,
                             write_file)

LARGE = "--large" in sys.argv
if LARGE:
    sys.argv.remove("--large")
SOAK_SECONDS = float(os.environ.get("PELORIN_SOAK_SECONDS", 600 if LARGE else 30))
WARM_UP_SECONDS = 3.0
CLIENTS = 12
TREES = 3
NETWORK_TIMEOUT = 10
OK_BODY = b"<html>soak</html>\n"
BIG_BODY = bytes(range(256)) * 1024   # 256 KB: long enough for a stop to land mid-send

SOAK_CGI = cgi_script(b"printf 'Content-type: text/plain\\r\\n\\r\\nran %s\\n' \"$QUERY_STRING\" > \"$OUTPUT_FILE\"")
# Takes long enough that its access line always carries a processing time when asked to.
SLOW_CGI = cgi_script(b"sleep 0.05\nprintf 'Content-type: text/plain\\r\\n\\r\\nslow\\n' > \"$OUTPUT_FILE\"")
SOAK_MAP = b"rect /ok.html 0,0 100000000,100000000\n"
# The extensions whose MIME lines the driver sets, retypes and removes; no line of the
# installed table is a prefix of one, so a missing line means the default type.
SOAK_EXTENSIONS = [".sk%02d" % i for i in range(16)]
TRACE_REQUEST, TRACE_IO = 0x1000, 0x2000


class Outcome:
    def __init__(self, kind, tree, line, start, end, result, raw):
        self.kind, self.tree, self.line = kind, tree, line
        self.start, self.end, self.result, self.raw = start, end, result, raw


class Load:
    """The client threads and what each request came to."""

    def __init__(self, ports):
        self.ports = ports
        self.outcomes = []
        self.lock = threading.Lock()
        self.numbers = itertools.count(1)
        self.stop_at = 0.0

    def request_line(self, kind, n):
        return {
            "static": "GET /ok.html?s%d HTTP/1.0" % n,
            "big": "GET /big.bin?b%d HTTP/1.0" % n,
            "listing": "GET /list/?l%d HTTP/1.0" % n,
            "map": "GET /maps/soak.map?%d,%d HTTP/1.0" % (n, n),
            "cgi": "GET /cgi-bin/soak.cgi?c%d HTTP/1.0" % n,
            "401": "GET /private/x.html?p%d HTTP/1.0" % n,
            "403": "GET /denied/x.html?d%d HTTP/1.0" % n,
            "404": "GET /missing-%d.html HTTP/1.0" % n,
            "abort": "GET /ok.html?a%d HTTP/1.0" % n,
        }[kind]

    def one(self, rng):
        kind = rng.choice(("static", "static", "big", "listing", "map", "cgi", "401", "403", "404",
                           "abort"))
        tree = rng.randrange(TREES)
        line = self.request_line(kind, next(self.numbers))
        start = time.monotonic()
        raw, result = b"", None
        try:
            with socket.create_connection(("127.0.0.1", self.ports[tree]), timeout=NETWORK_TIMEOUT + 20) as s:
                if kind == "abort":
                    # Half the request line, or all of it and gone before the reply.
                    if rng.random() < 0.5:
                        s.sendall(line.encode()[:12])
                    else:
                        s.sendall(line.encode() + b"\r\n\r\n")
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    result = "aborted"
                else:
                    s.sendall(line.encode() + b"\r\nUser-Agent: soak\r\n\r\n")
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        raw += chunk
        except ConnectionRefusedError:
            result = "connection refused"
        except (ConnectionResetError, BrokenPipeError):
            result = "reset"
        except socket.timeout:
            result = "timed out"
        if result is None:
            if is_refusal(raw):
                result = "refusal"
            elif is_complete(raw):
                result = "answer"
            else:
                result = "cut"
        with self.lock:
            self.outcomes.append(Outcome(kind, tree, line, start, time.monotonic(), result, raw))

    def run(self, seconds, seed):
        self.stop_at = time.monotonic() + seconds
        threads = [threading.Thread(target=self._client, args=(seed * 100 + i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        return threads

    def _client(self, seed):
        rng = random.Random(seed)
        while time.monotonic() < self.stop_at:
            self.one(rng)


class Driver:
    """The Control Center's part: status commands, settings, MIME types, log reopening."""

    def __init__(self, cc, home):
        self.cc, self.home = cc, home
        self.stops = []          # (tree index, from, to): when its connections may be cut
        self.failures = []
        self.actions = collections.Counter()
        self.stop_at = 0.0
        # What the driver last wrote, for the end: setting -> value, extension -> type
        # (None once removed), tree number -> TreeName.
        self.settings = {}
        self.mime = {}
        self.tree_names = {}

    def run(self, seconds, seed):
        self.stop_at = time.monotonic() + seconds
        thread = threading.Thread(target=self._drive, args=(random.Random(seed),))
        thread.start()
        return thread

    def check(self, what, result):
        if result != 0:
            self.failures.append("%s answered %r" % (what, result))
        return result == 0

    def mime_answer(self, line):
        return int(self.cc.command(line).split()[1])

    def _drive(self, rng):
        changes = itertools.count(1)
        while time.monotonic() < self.stop_at:
            action = rng.choice(("pause", "stop", "server-pause", "setting", "mime", "tree-name",
                                 "reopen"))
            tree = rng.randrange(TREES)
            self.actions[action] += 1
            self.last_action = (action, tree + 1, time.monotonic())
            if action == "pause":
                self.check("pause", self.cc.send(RM_DT_PAUSE, tree + 1))
                time.sleep(rng.uniform(0.1, 0.6))
                self.check("continue", self.cc.send(RM_DT_CONTINUE, tree + 1))
            elif action == "stop":
                begin = time.monotonic()
                self.check("stop", self.cc.send(RM_DT_STOP, tree + 1))
                time.sleep(rng.uniform(0.1, 0.6))
                self.check("start", self.cc.send(RM_DT_START, tree + 1))
                if not self.cc.wait_status(tree + 1, RUNNING):
                    self.failures.append("tree %d did not run again" % (tree + 1))
                self.stops.append((tree, begin, time.monotonic()))
            elif action == "server-pause":
                self.check("server pause", self.cc.send(RM_DT_PAUSE, 0))
                time.sleep(rng.uniform(0.1, 0.4))
                self.check("server continue", self.cc.send(RM_DT_CONTINUE, 0))
            elif action == "setting":
                # Time-outs two seconds apart, so that the end can tell them by the clock.
                field, value = rng.choice((("DebugMask", rng.choice((0, TRACE_REQUEST, TRACE_IO))),
                                           ("NetworkTimeOut", NETWORK_TIMEOUT + 2 * rng.randrange(3)),
                                           ("AccessTime", rng.choice((0, 1)))))
                if self.check("server-set " + field, self.cc.set_server(field, str(value))):
                    self.settings[field] = value
            elif action == "mime":
                # Through the one Control Center: a second process in its role would take
                # its messages away from it.
                extension = rng.choice(SOAK_EXTENSIONS)
                if rng.random() < 0.25:
                    if self.check("mime-delete", self.mime_answer("mime-delete %s" % extension)):
                        self.mime[extension] = None
                else:
                    mime_type = "application/x-soak%s-%d" % (extension[3:], next(changes))
                    answer = self.mime_answer("mime-set %s %s" % (extension, mime_type))
                    if self.check("mime-set", answer):
                        self.mime[extension] = mime_type
            elif action == "tree-name":
                name = "soak-tree%d-%d" % (tree + 1, next(changes))
                if self.check("tree-set TreeName", self.cc.set_tree(tree + 1, "TreeName", name)):
                    self.tree_names[tree + 1] = name
            elif action == "reopen":
                self.check("reopen", self.cc.send(RM_RELOAD_LOGS, 0))
            time.sleep(rng.uniform(0.05, 0.3))
        # Everything running again for the checks.
        self.check("server continue", self.cc.send(RM_DT_CONTINUE, 0))
        for tree in range(TREES):
            self.cc.send(RM_DT_CONTINUE, tree + 1)
            if not self.cc.wait_status(tree + 1, RUNNING):
                self.failures.append("tree %d not running at the end" % (tree + 1))


def thread_stacks(pid):
    """The server's thread stacks, for a failure that looks like a hang."""
    if not shutil.which("gdb"):
        return "(gdb is not installed)"
    done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                          capture_output=True, text=True, timeout=60)
    return "\n".join(line for line in done.stdout.splitlines() if line.startswith(("#", "Thread")))


def idle_cut_after(port):
    """Seconds until the server closes a connection that sends half a request line."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /idle-probe")
        start = time.monotonic()
        try:
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass
        return time.monotonic() - start


def is_sanitized(binary):
    """Whether the program was built with a sanitizer (its runtime is linked dynamically)."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


class SoakTest(unittest.TestCase):
    def setUp(self):
        self.ports = [free_port() for _ in range(TREES)]
        self.home = Home([("127.0.0.1", port) for port in self.ports])
        root = os.path.join(self.home.dir, "htdocs")
        write_file(os.path.join(root, "ok.html"), OK_BODY)
        write_file(os.path.join(root, "big.bin"), BIG_BODY)
        for i in range(30):
            write_file(os.path.join(root, "list", "file%02d.txt" % i), b"x" * i)
        write_file(os.path.join(root, "private", "x.html"), b"private\n")
        write_file(os.path.join(root, "denied", "x.html"), b"denied\n")
        write_file(os.path.join(root, "maps", "soak.map"), SOAK_MAP)
        write_file(os.path.join(self.home.dir, "cgi-bin", "soak.cgi"), SOAK_CGI, 0o755)
        write_file(os.path.join(self.home.dir, "cgi-bin", "slow.cgi"), SLOW_CGI, 0o755)
        for extension in SOAK_EXTENSIONS:
            write_file(os.path.join(root, "mime", "f" + extension), b"typed\n")
        set_server_dword(self.home, "NetworkTimeOut", NETWORK_TIMEOUT)
        commands = []
        for tree in range(1, TREES + 1):
            commands += ["user\t%d\talice\tsecret1" % tree, "users\t%d\t\\private\tu:alice" % tree,
                         "hosts\t%d\t\\denied\t0\t10.9.9.9" % tree,
                         "alias\t%d\t5\t/maps\t%s" % (tree, os.path.join(root, "maps"))]
        rm_commands(self.home, commands)
        self.server = start_server(self.home, self.ports)
        self.addCleanup(self.server.close)
        self.cc = ControlCenter(self.home)
        self.addCleanup(self.cc.close)
        self.assertTrue(self.cc.wait_status(0, RUNNING))
        self.figures = ProcessFigures(self.server.process.pid)

    def wait_idle(self, threads_at_rest):
        """Workers beyond the last one waiting on each socket end after 30 seconds
        without work; wait for them."""
        return wait_for(lambda: self.figures.threads() <= threads_at_rest, limit=45, step=0.5)

    def test_soak(self):
        # The kinds answer as they should before the load, so that the load means something.
        probe = Load(self.ports)
        expected = {"static": 200, "listing": 200, "map": 200, "cgi": 200, "401": 401, "403": 403,
                    "404": 404, "big": 200}
        for kind, status in expected.items():
            line = probe.request_line(kind, 0)
            with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=20) as s:
                s.sendall(line.encode() + b"\r\n\r\n")
                answer = Response(b"".join(iter(lambda: s.recv(65536), b"")))
            self.assertEqual(answer.status, status, "%s: %r" % (kind, answer.raw[:200]))
        time.sleep(1)
        fds_at_rest = self.figures.fds()
        threads_at_rest = self.figures.threads()

        warm = Load(self.ports)
        for t in warm.run(WARM_UP_SECONDS, 1):
            t.join()
        rss_warm = self.figures.rss_kb()

        load = Load(self.ports)
        load.numbers = itertools.count(10 ** 6)
        driver = Driver(self.cc, self.home)
        threads = load.run(SOAK_SECONDS, 2) + [driver.run(SOAK_SECONDS, 3)]
        for t in threads:
            t.join()
        self.assertEqual(driver.failures, [])
        self.assertIsNone(self.server.process.poll(), "pelorin ended: " + self.server.stderr_text()[-3000:])

        # Settle: one marked request per tree after everything, its line waited for.
        for tree, port in enumerate(self.ports, 1):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                s.sendall(b"GET /settled HTTP/1.0\r\n\r\n")
                try:
                    s.recv(1)
                except socket.timeout:
                    self.fail("tree %d accepts but does not answer; server threads:\n%s\n"
                              "Control Center threads:\n%s" % (
                                  tree, thread_stacks(self.server.process.pid),
                                  thread_stacks(self.cc.process.pid)))
        wait_for(lambda: self.home.log("error.log").count('"GET /settled HTTP/1.0"') >= TREES)

        results = collections.Counter(o.result for o in load.outcomes)
        kinds = collections.Counter(o.kind for o in load.outcomes if o.result == "answer")
        print("soak: %d requests in %.0f s: %s; answered by kind: %s; driver: %s" % (
            len(load.outcomes), SOAK_SECONDS, dict(results), dict(kinds), dict(driver.actions)))
        for kind in expected:
            self.assertGreater(kinds[kind], 0, "no %s request was answered" % kind)

        for o in load.outcomes:
            if o.result in ("timed out", "cut", "reset"):
                print("soak: %s after %.1f s: %s on tree %d, %r; stops %r" % (
                    o.result, o.end - o.start, o.line, o.tree + 1, o.raw[:80],
                    [(t + 1, round(b - o.start, 2), round(e - o.start, 2)) for t, b, e in driver.stops
                     if t == o.tree and b - 1 <= o.end and o.start <= e + 1]))
        self.check_every_request_ended_cleanly(load, driver)
        self.check_one_log_line_per_answer(load, warm)
        self.check_registry_and_caches_agree(driver)

        # Nothing left over once the workers beyond those waiting have ended.
        self.assertTrue(self.wait_idle(threads_at_rest),
                        "threads: %d at rest, %d now" % (threads_at_rest, self.figures.threads()))
        self.assertTrue(wait_for(lambda: self.figures.fds() <= fds_at_rest, limit=10),
                        "descriptors: %d at rest, %d now: %s" % (
                            fds_at_rest, self.figures.fds(),
                            sorted(os.readlink("/proc/%d/fd/%s" % (self.server.process.pid, fd))
                                   for fd in os.listdir("/proc/%d/fd" % self.server.process.pid))))
        spool = os.path.join(self.home.dir, "spool")
        self.assertEqual([name for _, _, files in os.walk(spool) for name in files], [])
        rss_end = self.figures.rss_kb()
        if is_sanitized(program("pelorin")):
            # AddressSanitizer keeps freed blocks in quarantine (256 MB by default), so the
            # resident size of a sanitizer build says nothing about leaks; its leak checker
            # does that at exit.
            print("soak: sanitizer build, memory comparison skipped (VmRSS %d KB after the "
                  "warm-up, %d KB at the end)" % (rss_warm, rss_end))
        else:
            margin = rss_warm // 5 + 8192
            self.assertLessEqual(rss_end, rss_warm + margin,
                                 "VmRSS %d KB after the warm-up, %d KB at the end" % (rss_warm, rss_end))
        print("soak: VmRSS %d KB after warm-up, %d KB at the end; fds %d, threads %d" % (
            rss_warm, rss_end, self.figures.fds(), self.figures.threads()))

        self.server.close()
        self.assertIsNone(sanitizer_report(self.server))
        shutil.rmtree(self.home.dir, ignore_errors=True)

    def check_registry_and_caches_agree(self, driver):
        """The databases, the Control Center stand-in's cache and the server's cache hold
        the same server settings, MIME table, tree settings and states, and these are what
        the driver last wrote. Whole sets are compared, so that one lost change message
        in either process shows."""
        self.assertTrue(driver.settings and driver.mime and driver.tree_names,
                        "the driver changed too little to compare: %r" % dict(driver.actions))
        server_values, _ = registry_key(self.home, SERVER_KEY)
        _, tree_keys = registry_key(self.home, TREE_KEY.rsplit("\\", 1)[0])
        tree_numbers = sorted(int(path.rsplit("\\", 1)[1]) for path in tree_keys)
        trees = {n: registry_key(self.home, TREE_KEY % n)[0] for n in tree_numbers}
        mime_file = mime_file_lines(server_values["MIMETypes"])

        # The server's time-out by the clock: an idle connection is cut after it. That
        # takes a while, so it runs beside the other checks.
        cut_after = []
        prober = threading.Thread(target=lambda: cut_after.append(idle_cut_after(trees[1]["Port"])))
        prober.start()

        problems = []

        def compare(what, expected, seen):
            if isinstance(expected, int):
                try:
                    seen = int(seen)
                except (TypeError, ValueError):
                    pass
            if expected != seen:
                problems.append("%s: expected %r, seen %r" % (what, expected, seen))

        # The Control Center's cache against the databases.
        dump = cc_dump(self.cc)
        server = dict(dump["server"])
        compare("Control Center: RMGetServerProps result", 0, server.pop("rc"))
        for name, value in server.items():
            compare("Control Center: server " + name, server_values.get(name), value)
        compare("Control Center: server status", (0, server_values["TreeStatus"]), dump["status"][0])
        compare("Control Center: DefaultMIMEType", server_values["DefaultMIMEType"],
                dump["default-mime"]["DefaultMIMEType"])
        compare("Control Center: tree list", tree_numbers, sorted(dump["trees"]))
        for n in tree_numbers:
            fields = dict(dump["trees"].get(n, {"rc": None}))
            compare("Control Center: RMGetTreeProps(%d) result" % n, 0, fields.pop("rc"))
            for name, value in fields.items():
                compare("Control Center: tree %d %s" % (n, name), trees[n].get(name), value)
            compare("Control Center: tree %d status" % n, (0, trees[n]["TreeStatus"]),
                    dump["status"].get(n))
        compare("Control Center: MIME table size", len(mime_file), dump["counts"]["mime-table"][1])
        if dump["mime"] != mime_file:
            problems.append("Control Center: MIME table differs from the file: only in the file %r, "
                            "only in the cache %r" % (sorted(set(mime_file) - set(dump["mime"]))[:10],
                                                      sorted(set(dump["mime"]) - set(mime_file))[:10]))

        # The databases hold what the driver wrote, and everything runs again.
        for name, value in driver.settings.items():
            compare("registry: %s, the driver's last" % name, value, server_values[name])
        for n, name in driver.tree_names.items():
            compare("registry: TreeName of tree %d, the driver's last" % n, name, trees[n]["TreeName"])
        for extension in SOAK_EXTENSIONS:
            if extension in driver.mime:
                wanted = [driver.mime[extension]] if driver.mime[extension] else []
                compare("MIME file: lines of %s, the driver's last" % extension, wanted,
                        [t for e, t, _ in mime_file if e.lower() == extension])
        compare("registry: server status", RUNNING, server_values["TreeStatus"])
        for n in tree_numbers:
            compare("registry: tree %d status" % n, RUNNING, trees[n]["TreeStatus"])

        # The server's cache, through what it does: every tree answers on its port under
        # its name, with the log fields its settings ask for...
        debug_before = len(self.home.log("debug.log"))
        for n in tree_numbers:
            line = "GET /cgi-bin/slow.cgi?final%d HTTP/1.0" % n
            answer = Response(exchange(trees[n]["Port"], line.encode() + b"\r\n\r\n") or b"")
            compare("server: answer of tree %d" % n, 200, answer.status)
            logged = wait_for(lambda: [entry for entry in log_lines(self.home, "access.log")[0]
                                       if ('"%s"' % line) in entry])
            if len(logged) != 1:
                problems.append("%r logged %d times" % (line, len(logged)))
                continue
            _status, _size, elapsed, tree_name = logged[0].split('" ', 1)[1].split(" ", 3)
            compare("server: TreeName of tree %d in its log line" % n, trees[n]["TreeName"],
                    tree_name.strip('"'))
            timed = re.fullmatch(r"\d+\.\d{3}", elapsed) is not None
            compare("server: AccessTime (processing time %r in its log line)" % elapsed,
                    server_values["AccessTime"], int(timed))
        time.sleep(0.5)
        debug = self.home.log("debug.log")[debug_before:].split("\r\n")
        for bit in (TRACE_REQUEST, TRACE_IO):
            written = any(entry.startswith("%08x " % bit) for entry in debug)
            compare("server: DebugMask bit 0x%x (lines in its debug log)" % bit,
                    int(server_values["DebugMask"] & bit != 0), int(written))

        # ...the Content-type of every extension the driver could touch...
        for i, extension in enumerate(SOAK_EXTENSIONS):
            port = trees[tree_numbers[i % len(tree_numbers)]]["Port"]
            request = b"GET /mime/f%s HTTP/1.0\r\n\r\n" % extension.encode()
            answer = Response(exchange(port, request) or b"")
            lines = [t for e, t, _ in mime_file if e.lower() == extension]
            compare("server: Content-type of %s" % extension,
                    lines[-1] if lines else server_values["DefaultMIMEType"],
                    answer.header("Content-type"))

        # ...and its time-out.
        prober.join()
        timeout = server_values["NetworkTimeOut"]
        if not (cut_after and timeout - 0.5 <= cut_after[0] <= timeout + 1.5):
            problems.append("server: NetworkTimeOut: registry %d s, an idle connection cut after %r s"
                            % (timeout, cut_after))
        print("soak: registry and caches compared: settings %r, %d MIME lines (%d soak types set), "
              "tree names %r" % (driver.settings, len(mime_file),
                                 sum(1 for t in driver.mime.values() if t), driver.tree_names))
        self.maxDiff = None
        self.assertEqual(problems, [])

    def check_every_request_ended_cleanly(self, load, driver):
        """A whole answer or a refusal, except where the client's tree was being stopped."""
        def during_stop(o):
            return any(tree == o.tree and begin - 0.5 <= o.end and o.start <= end + 0.5
                       for tree, begin, end in driver.stops)
        # A connection refused is a clean refusal too (no listener, nothing half-sent).
        bad = [(o.line, o.result, o.raw[:120]) for o in load.outcomes
               if o.result not in ("answer", "refusal", "aborted", "connection refused")
               and not during_stop(o)]
        self.assertEqual(bad, [])

    def check_one_log_line_per_answer(self, load, warm):
        for log in ("access.log", "error.log"):
            self.assertEqual(bad_log_lines(self.home, log), [], log)
        logged = collections.Counter()
        statuses = {}
        for log in ("access.log", "error.log"):
            lines, _ = log_lines(self.home, log)
            for line in lines:
                request = line.split('"')[1]
                logged[request] += 1
                statuses[request] = int(line.split('" ', 1)[1].split()[0])
        probe_lines = {o.line for o in warm.outcomes}
        problems = []
        for o in load.outcomes:
            count = logged.get(o.line, 0)
            if o.result == "answer":
                status = Response(o.raw).status
                if count != 1:
                    problems.append("%s answered %d, logged %d times" % (o.line, status, count))
                elif statuses[o.line] != status:
                    problems.append("%s answered %d, logged %d" % (o.line, status, statuses[o.line]))
            elif o.result in ("refusal", "connection refused"):
                if count != 0:
                    problems.append("%s refused, logged %d times" % (o.line, count))
            elif count > 1:
                problems.append("%s (%s) logged %d times" % (o.line, o.result, count))
        # No line for a request nobody made; an aborted half line may be logged as sent.
        asked = {o.line for o in load.outcomes} | probe_lines | {"GET /settled HTTP/1.0"}
        asked |= {load.request_line(kind, 0) for kind in ("static", "listing", "map", "cgi", "401",
                                                          "403", "404", "big")}
        halves = {o.line[:12] for o in load.outcomes + warm.outcomes if o.kind == "abort"}
        unknown = [r for r in logged if r not in asked and r not in halves]
        self.assertEqual(problems[:20], [])
        self.assertEqual(unknown[:20], [])


if __name__ == "__main__":
    unittest.main()
