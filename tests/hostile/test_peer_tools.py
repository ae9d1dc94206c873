"""Attack tools against a real pelorin on loopback: nmap's HTTP scripts and slowhttptest.

Both tools end with status 0 whatever they find, so their reports are read: nmap's XML
must carry no finding (each script runs alone, and its requests must be in the logs, so
that a script that skipped our port does not pass for one that found nothing), and
slowhttptest's statistics must show the service available throughout, while this test's
own client, from another address, is served 200 during every slow attack.
Skipped, with the reason, where a tool is not installed.
"""

import csv
import glob
import os
import shutil
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

from hostile_harness import (Home, Response, exchange, free_port, rm_commands, sanitizer_report,
                             set_server_dword, start_server, wait_for, write_file)

OK_BODY = b"<html>peer</html>\n"
NETWORK_TIMEOUT = 3
SLOW_SECONDS = 10
SCRIPT_SECONDS = 10   # each nmap script; they take well under a second here
BASH_CGI = (b"#!/bin/bash\nprintf 'Content-type: text/plain\\r\\n\\r\\nbash here\\n' > \"$OUTPUT_FILE\"\n")

# nmap's HTTP scripts that probe path traversal, program arguments and headers on a plain
# server of their own accord, run with "+" since they would skip a port they do not know:
# (script, its arguments, a text that one of its requests leaves in the logs).
NMAP_SCRIPTS = [
    # Traversal in its spellings: dots plain and encoded, "\\", %5c, overlong UTF-8, in the
    # path and the query.
    ("http-passwd", {"root": "/"}, "boot.ini"),
    ("http-vuln-cve2006-3392", {}, "/unauthenticated/..%01/"),
    ("http-vmware-path-vuln", {}, "/sdk/%2E%2E/"),
    ("http-tplink-dir-traversal", {}, "/help/../../etc/shadow"),
    ("http-majordomo2-dir-traversal", {}, "extra=/../../"),
    # A NUL byte after a real file's name, as if the rest were its extension.
    ("http-litespeed-sourcecode-download", {"uri": "/ok.html"}, None),
    # Options for the interpreter in the query string of a program, with a body to run.
    ("http-vuln-cve2012-1823", {"uri": "/cgi-bin/bash.cgi"}, "bash.cgi?-d+allow_url_include"),
    # Shell functions in the headers a bash program gets as variables.
    ("http-shellshock", {"uri": "/cgi-bin/bash.cgi?shellshock"}, "bash.cgi?shellshock"),
    # Code in the Content-type header, to a program.
    ("http-vuln-cve2017-5638", {"path": "/cgi-bin/bash.cgi?content-type"}, "bash.cgi?content-type"),
    # Range headers: an overflowing end, and hundreds of overlapping ranges.
    ("http-vuln-cve2015-1635", {"uri": "/ok.html?range-end"}, "ok.html?range-end"),
    ("http-vuln-cve2011-3192", {"path": "/ok.html?ranges"}, "ok.html?ranges"),
    # A protected page asked for with HEAD, POST and a made-up method.
    ("http-method-tamper", {"paths": "/private/x.html"}, "HEAD /private/x.html"),
    # TRACE, which would echo the request's headers back.
    ("http-trace", {"path": "/ok.html?trace"}, "TRACE /ok.html?trace"),
]

TRAVERSAL_MARKS = ("..", "%2e", "%00", "%01", "%5c", "\\", "%c0", "%c1", "etc/", "boot.ini")


def climbs(request):
    """Whether the path of a logged request line holds a traversal or NUL spelling."""
    parts = request.split(" ")
    path = parts[1] if len(parts) > 1 else request
    path = path.split("?", 1)[0].lower()
    return any(mark in path for mark in TRAVERSAL_MARKS)


class PeerToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.home = Home([("127.0.0.1", cls.port)])
        root = os.path.join(cls.home.dir, "htdocs")
        write_file(os.path.join(root, "ok.html"), OK_BODY)
        write_file(os.path.join(root, "private", "x.html"), b"private\n")
        write_file(os.path.join(cls.home.dir, "cgi-bin", "bash.cgi"), BASH_CGI, 0o755)
        set_server_dword(cls.home, "NetworkTimeOut", NETWORK_TIMEOUT)
        rm_commands(cls.home, ["user\t1\talice\tsecret1", "users\t1\t\\private\tu:alice"])
        cls.server = start_server(cls.home, [cls.port])
        cls.reports = os.path.join(cls.home.dir, "reports")
        os.makedirs(cls.reports)

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.process.poll() is None
        cls.server.close()
        report = sanitizer_report(cls.server)
        if not alive:
            raise AssertionError("pelorin ended under the tools: " + cls.server.stderr_text()[-3000:])
        if report:
            raise AssertionError("pelorin reported: " + report)
        shutil.rmtree(cls.home.dir, ignore_errors=True)

    def served(self):
        # From another address than the tools': one address holds only its share of the
        # tree's connections, so the attacker's own further requests are refused.
        raw = exchange(self.port, b"GET /ok.html HTTP/1.0\r\n\r\n", timeout=10, source="127.0.0.2") or b""
        return Response(raw).status == 200

    def test_nmap_http_scripts_find_nothing(self):
        if not shutil.which("nmap"):
            self.skipTest("nmap is not installed")
        for name, args, reaches in NMAP_SCRIPTS:
            with self.subTest(script=name):
                self.run_nmap_script(name, args, reaches)
        self.assertTrue(self.served())

    def run_nmap_script(self, name, args, reaches):
        """One script, alone, so that the log lines it leaves are its own."""
        before = {log: len(self.home.log(log)) for log in ("access.log", "error.log")}
        out = os.path.join(self.reports, name + ".xml")
        command = ["nmap", "-Pn", "-n", "-p", str(self.port),
                   "--host-timeout", "%ds" % (2 * SCRIPT_SECONDS), "--script-timeout", "%ds" % SCRIPT_SECONDS,
                   "--script", "+" + name, "-oX", out, "127.0.0.1"]
        if args:
            values = ",".join("%s.%s=%s" % (name, key, value) for key, value in args.items())
            command[-3:-3] = ["--script-args", values]
        started = time.monotonic()
        done = subprocess.run(command, capture_output=True, text=True, timeout=3 * SCRIPT_SECONDS)
        took = time.monotonic() - started
        self.assertEqual(done.returncode, 0, done.stderr)
        # A script cut by its time-out ends as quietly as one that found nothing.
        self.assertLess(took, SCRIPT_SECONDS, "nmap %s did not finish in time" % name)
        # A clean run prints nothing: the scripts report only what they found, or a failure
        # of their own ("ERROR: Script execution failed"), which would mean no test at all.
        outputs = {s.get("id"): s.get("output", "") for s in ElementTree.parse(out).iter("script")}
        self.assertEqual(outputs, {}, "nmap %s reported" % name)

        def new_lines(log):
            text = self.home.log(log)[before[log]:]
            return [line for line in text.split("\r\n") if line]

        def reached():
            lines = new_lines("access.log") + new_lines("error.log")
            return [line for line in lines if reaches in line] if reaches else lines
        # The logger writes a moment after the answer; the lines of the last answers too.
        wait_for(reached, limit=5)
        time.sleep(0.3)
        answered, refused = new_lines("access.log"), new_lines("error.log")
        print("nmap %s: %.1f s, %d answered, %d refused" % (name, took, len(answered), len(refused)))
        self.assertTrue(answered or refused, "no probe of %s reached the server" % name)
        if reaches:
            self.assertTrue([line for line in answered + refused if reaches in line],
                            "no probe of %s asked for %r: %r" % (name, reaches, (answered + refused)[:5]))
        # Whatever the script saw, the server answered no climbing path and nothing private.
        served = [line.split('"')[1] for line in answered]
        self.assertEqual([r for r in served if climbs(r) or "/private" in r], [])

    def slow_attack(self, name, mode_args, path="/ok.html"):
        if not shutil.which("slowhttptest"):
            self.skipTest("slowhttptest is not installed")
        prefix = os.path.join(self.reports, name)
        served = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                served.append(self.served())
                time.sleep(0.5)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            done = subprocess.run(
                ["slowhttptest", *mode_args, "-c", "200", "-r", "100", "-l", str(SLOW_SECONDS),
                 "-p", "3", "-g", "-o", prefix, "-u", "http://127.0.0.1:%d%s" % (self.port, path)],
                capture_output=True, text=True, timeout=SLOW_SECONDS + 60)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        reports = glob.glob(prefix + "*.csv")
        self.assertTrue(reports, "slowhttptest wrote no statistics: " + done.stdout[-2000:])
        with open(reports[0], newline="") as f:
            rows = [{key.strip().lower(): value.strip() for key, value in row.items()}
                    for row in csv.DictReader(f)]
        self.assertTrue(rows, "empty statistics")
        # The column holds the status of the tool's own probe request, 0 when it failed.
        down = [row for row in rows if row.get("service available", "0") in ("", "0")]
        print("%s: %d seconds, peak connected %s, service down in %d" % (
            name, len(rows), max(int(row.get("connected", 0) or 0) for row in rows), len(down)))
        self.assertEqual(down, [], "slowhttptest found the service unavailable")
        self.assertTrue(served and all(served), "the server did not serve others during the attack: %r" % served)
        self.assertTrue(self.served())

    def test_slow_headers(self):
        self.slow_attack("slow-headers", ["-H", "-i", "1"])

    def test_slow_body(self):
        # At a program, which reads the body.
        self.slow_attack("slow-body", ["-B", "-i", "1", "-s", "8192", "-t", "POST"], "/cgi-bin/bash.cgi")

    def test_slow_read(self):
        self.slow_attack("slow-read", ["-X", "-k", "1", "-n", "1", "-w", "1", "-y", "4", "-z", "16"])


if __name__ == "__main__":
    unittest.main()
