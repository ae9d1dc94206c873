"""Attack tools against a real pelorin on loopback: nmap's HTTP scripts and slowhttptest.

Both tools end with status 0 whatever they find, so their reports are read: nmap's XML
must carry no finding, and slowhttptest's statistics must show the service available
throughout, while this test's own client is served 200 during every slow attack.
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

from hostile_harness import (Home, Response, exchange, free_port, sanitizer_report, set_server_dword,
                             start_server, write_file)

OK_BODY = b"<html>peer</html>\n"
NETWORK_TIMEOUT = 3
SLOW_SECONDS = 10
BASH_CGI = (b"#!/bin/bash\nprintf 'Content-type: text/plain\\r\\n\\r\\nbash here\\n' > \"$OUTPUT_FILE\"\n")


class PeerToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.home = Home([("127.0.0.1", cls.port)])
        root = os.path.join(cls.home.dir, "htdocs")
        write_file(os.path.join(root, "ok.html"), OK_BODY)
        write_file(os.path.join(cls.home.dir, "cgi-bin", "bash.cgi"), BASH_CGI, 0o755)
        set_server_dword(cls.home, "NetworkTimeOut", NETWORK_TIMEOUT)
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
        raw = exchange(self.port, b"GET /ok.html HTTP/1.0\r\n\r\n", timeout=10) or b""
        return Response(raw).status == 200

    def test_nmap_http_scripts_find_nothing(self):
        if not shutil.which("nmap"):
            self.skipTest("nmap is not installed")
        out = os.path.join(self.reports, "nmap.xml")
        done = subprocess.run(
            ["nmap", "-Pn", "-n", "-p", str(self.port), "--host-timeout", "60s",
             "--script", "+http-passwd,+http-shellshock",
             "--script-args", "http-shellshock.uri=/cgi-bin/bash.cgi,http-passwd.root=/",
             "-oX", out, "127.0.0.1"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        tree = ElementTree.parse(out)
        scripts = {s.get("id"): s.get("output", "") for s in tree.iter("script")}
        print("nmap scripts: %s" % {k: v.strip()[:80] for k, v in scripts.items()})
        for name, output in scripts.items():
            with self.subTest(script=name):
                self.assertNotIn("VULNERABLE", output.upper().replace("NOT VULNERABLE", ""))
                self.assertNotIn("Directory traversal found", output)
                self.assertNotIn("root:", output)
        # The scripts did run: their probes are in the logs, and no traversal was served.
        time.sleep(0.5)
        access, errors = self.home.log("access.log"), self.home.log("error.log")
        self.assertIn("passwd", errors, "no probe of http-passwd reached the server")
        self.assertIn("/cgi-bin/bash.cgi", access, "no probe of http-shellshock reached the server")
        self.assertFalse([line for line in access.split("\r\n") if "passwd" in line or "boot.ini" in line])
        self.assertTrue(self.served())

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
