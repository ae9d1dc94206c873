"""Logs that cannot be written: a full disk leaves only whole lines in a log, and the lines
after the space came back are written; a log that could not be opened at start is tried
again. The full disk is a small tmpfs on the home's logs folder, mounted in a mount
namespace of the test's own; where the machine allows none, that test is skipped."""

import os
import re
import resource
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import Home, Server, free_port, http_exchange, program, wait_for

SERVER_KEY = "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server"
ACCESS_LINE = re.compile(r'^127\.0\.0\.1 - - \[\d\d/\d\d/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                         r'"GET /\?[a-z0-9-]+ HTTP/1\.0" 200 \d+ \S+ "Sample site"$')


def namespace_problem():
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        return "no mount namespace with a tmpfs here: " + probe.stderr.strip()
    return None


class Inside(unittest.TestCase):
    """Run inside the mount namespace (this file with --inside)."""

    def test_a_full_disk_leaves_whole_lines_and_writing_resumes(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        logs = os.path.join(home.dir, "logs")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", logs], check=True)
        server = Server(home)
        self.addCleanup(server.close)
        server.wait_listening(port)
        http_exchange(port, b"GET /?before HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "before" in home.log("access.log")))

        # Fill the disk, then ask for enough to cross the log's last page.
        filler = os.path.join(logs, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass   # no space left
        finally:
            os.close(fd)
        for n in range(120):
            http_exchange(port, ("GET /?while-full-%03d HTTP/1.0\r\n\r\n" % n).encode())
        self.assertTrue(wait_for(lambda: "access.log was lost because the write failed"
                                 in server.stderr_text(), limit=10), server.stderr_text())
        os.unlink(filler)
        for n in range(5):
            http_exchange(port, ("GET /?after-%d HTTP/1.0\r\n\r\n" % n).encode())
        self.assertTrue(wait_for(lambda: "after-4" in home.log("access.log")))

        log = home.log("access.log")
        self.assertTrue(log.endswith("\r\n"))
        lines = log[:-2].split("\r\n")
        for line in lines:
            self.assertRegex(line, ACCESS_LINE)
        for n in range(5):
            self.assertIn("GET /?after-%d HTTP/1.0" % n, log)


class CutLines(unittest.TestCase):
    def test_a_line_cut_by_the_file_size_limit_is_taken_back(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        server = Server(home)
        self.addCleanup(server.close)
        server.wait_listening(port)
        access = os.path.join(home.dir, "logs", "access.log")
        http_exchange(port, b"GET /?before HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "before" in home.log("access.log")))
        # The next line stops half way: the limit lets 40 more bytes out of ~100.
        limit = os.path.getsize(access) + 40
        resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        http_exchange(port, b"GET /?cut-by-the-limit HTTP/1.0\r\n\r\n")
        http_exchange(port, b"GET /?lost-too HTTP/1.0\r\n\r\n")
        time.sleep(1)   # the logger has tried both by now (nothing shows it otherwise)
        resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        http_exchange(port, b"GET /?after HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "after" in home.log("access.log")))
        log = home.log("access.log")
        self.assertTrue(log.endswith("\r\n"))
        lines = log[:-2].split("\r\n")
        for line in lines:
            self.assertRegex(line, ACCESS_LINE)
        # The line before and the line after; of the two lost ones nothing is left.
        self.assertEqual(len(lines), 2, log)
        self.assertIsNone(server.process.poll())


class LogFailures(unittest.TestCase):
    def test_full_disk_in_a_mount_namespace(self):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        done = subprocess.run(["unshare", "-rm", sys.executable, os.path.abspath(__file__), "--inside"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("OK", done.stdout)

    def test_a_log_that_could_not_be_opened_is_tried_again(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        later = os.path.join(home.dir, "later")
        subprocess.run([program("pelorin-reg"), "add", SERVER_KEY, "/v", "AccessLog", "/d",
                        os.path.join(later, "access.log"), "/f"], env=home.env, check=True,
                       stdout=subprocess.DEVNULL)
        server = Server(home)
        self.addCleanup(server.close)
        server.wait_listening(port)
        # Said at start: the log is not open, and so the start does not claim they all are.
        text = server.stderr_text()
        self.assertIn("could not be opened", text)
        self.assertNotIn("its logs are open", text)
        os.makedirs(later)

        def logged():
            http_exchange(port, b"GET /?retried HTTP/1.0\r\n\r\n")
            path = os.path.join(later, "access.log")
            return os.path.exists(path) and "retried" in open(path, encoding="latin-1").read()
        self.assertTrue(wait_for(logged, step=0.5))


if __name__ == "__main__":
    if sys.argv[1:] == ["--inside"]:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Inside)
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
        sys.exit(0 if result.wasSuccessful() else 1)
    unittest.main(argv=[sys.argv[0], "CutLines", "LogFailures"])
