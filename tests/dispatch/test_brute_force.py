"""Guessing passwords against a real server: an address with too many failed Basic checks
in a minute has its further guesses refused untested, other addresses are not, and the
error log's 401 lines are what the shipped fail2ban filter counts (fail2ban-regex on
the real log)."""

import os
import re
import shutil
import subprocess
import unittest

from dispatch_harness import DispatchTestCase, TREE, program
from test_access import OTHER_CLIENT, basic

SERVER_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\Server"
FILTER = os.path.join(os.environ.get("PELORIN_SOURCE_DIR", ""), "packaging", "fail2ban", "filter.d",
                      "pelorin.conf")
LIMIT = 5


class BruteForceTest(DispatchTestCase):
    files = (("vault/x.html", b"vault document\n"),)
    commands = (
        "user\t%d\tdora\tright-password" % TREE,
        "users\t%d\t\\vault\tu:dora" % TREE,
    )

    @classmethod
    def prepare(cls):
        subprocess.run([program("pelorin-reg"), "add", SERVER_KEY, "/v", "MaxAuthFailures", "/t", "REG_DWORD",
                        "/d", str(LIMIT), "/f"], env=cls.home.env, check=True, stdout=subprocess.DEVNULL)

    def status(self, password, source=None, path="/vault/x.html"):
        headers = [basic("dora", password)] if password is not None else []
        return self.request(path, headers=headers, source=source).status

    def test_guesses_past_the_limit_are_refused_untested_and_fail2ban_sees_them(self):
        self.assertEqual(self.status(None), 401)   # asked for credentials: not a failure
        for i in range(LIMIT):
            self.assertEqual(self.status("guess-%d" % i), 401)
        # The right password now fails too, from this address only.
        self.assertEqual(self.status("right-password"), 401)
        try:
            self.assertEqual(self.status("right-password", source=OTHER_CLIENT), 200)
        except OSError as error:
            self.skipTest("no second loopback address here: %s" % error)
        refused = self.wait_log("error.log", "too many failed authentications from 127.0.0.1")
        self.assertIn('"GET /vault/x.html HTTP/1.0" 401', refused)
        failed = [line for line in self.log_lines("error.log") if "authentication failed for dora" in line]
        self.assertEqual(len(failed), LIMIT, failed)

        if shutil.which("fail2ban-regex") is None:
            self.skipTest("fail2ban-regex is not installed")
        done = subprocess.run(["fail2ban-regex", "--print-all-matched", "-v",
                               os.path.join(self.home.dir, "logs", "error.log"), FILTER],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        matched = re.search(r"Lines: \d+ lines, \d+ ignored, (\d+) matched", done.stdout)
        self.assertIsNotNone(matched, done.stdout)
        self.assertEqual(int(matched.group(1)), LIMIT + 1, done.stdout)
        self.assertIn("127.0.0.1", done.stdout)


if __name__ == "__main__":
    unittest.main()
