"""The access log in the NCSA combined format (AccessLogFormat 1), read by GoAccess as it
reads any other server's log; the server's own format stays the default."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import ServerTestCase, http_exchange, program, wait_for

SERVER_KEY = "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server"


def request(port, path, headers=b""):
    http_exchange(port, b"GET " + path.encode() + b" HTTP/1.0\r\n" + headers + b"\r\n")


class OwnFormatByDefault(ServerTestCase):
    def test_access_lines_end_in_cr_lf_and_name_the_tree(self):
        request(self.ports[0], "/")
        log = wait_for(lambda: self.home.log("access.log"))
        self.assertTrue(log.endswith('"Sample site"\r\n'), log)


class CombinedFormat(ServerTestCase):
    def before_start(self):
        subprocess.run([program("pelorin-reg"), "add", SERVER_KEY, "/v", "AccessLogFormat",
                        "/t", "REG_DWORD", "/d", "1", "/f"], env=self.home.env, check=True,
                       stdout=subprocess.DEVNULL)

    def serve_some(self):
        port = self.ports[0]
        request(port, "/", b"Referer: http://referer.example/start\r\nUser-Agent: Mozilla/5.0 (X11; Linux)\r\n")
        request(port, "/readme.txt", b"User-Agent: curl/8.0\r\n")
        request(port, "/readme.txt?again", b"User-Agent: curl/8.0\r\n")
        return wait_for(lambda: self.home.log("access.log") if self.home.log("access.log").count("\n") >= 3
                        else "")

    def test_lines_are_combined_and_lf_ended(self):
        log = self.serve_some()
        lines = log.split("\n")[:-1]
        self.assertEqual(len(lines), 3, log)
        self.assertNotIn("\r", log)
        self.assertRegex(lines[0], r'^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                                   r'"GET / HTTP/1\.0" 200 \d+ "http://referer\.example/start" '
                                   r'"Mozilla/5\.0 \(X11; Linux\)"$')
        self.assertRegex(lines[1], r'"GET /readme\.txt HTTP/1\.0" 200 \d+ "-" "curl/8\.0"$')

    @unittest.skipIf(shutil.which("goaccess") is None, "goaccess is not installed")
    def test_goaccess_reads_the_log(self):
        self.serve_some()
        report = os.path.join(self.home.dir, "report.json")
        subprocess.run(["goaccess", os.path.join(self.home.dir, "logs", "access.log"),
                        "--log-format=COMBINED", "--no-global-config", "-o", report],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(report, encoding="utf-8") as f:
            data = json.load(f)
        general = data["general"]
        self.assertEqual(general["total_requests"], 3)
        self.assertEqual(general["valid_requests"], 3)
        self.assertEqual(general["failed_requests"], 0)
        paths = {entry["data"] for entry in data["requests"]["data"] + data["static_requests"]["data"]}
        self.assertIn("/", paths)
        self.assertIn("/readme.txt", paths)
        referrers = {entry["data"] for entry in data["referring_sites"]["data"]}
        self.assertIn("referer.example", referrers)


if __name__ == "__main__":
    unittest.main()
