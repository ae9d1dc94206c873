"""SIGUSR1 after the logs were moved away, as logrotate does: the lines written after the
reopen go to new files of the old names, and no line is lost or written twice while
requests keep coming through the move."""

import os
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import ServerTestCase, http_exchange, wait_for

LOGS = ("access.log", "error.log", "debug.log")


class RotationUnderLoad(ServerTestCase):
    # Requests are traced in the debug log.
    server_args = ("/x", "0x1000")

    def marks(self, path, prefix):
        """The numbers K of the marks prefix-K found in a log file."""
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        found = []
        for line in text.splitlines():
            at = line.find(prefix)
            if at < 0:
                continue
            digits = ""
            for c in line[at + len(prefix):]:
                if not c.isdigit():
                    break
                digits += c
            if digits:
                found.append(int(digits))
        return found

    def test_every_line_lands_once_in_the_old_or_the_new_file(self):
        logs = os.path.join(self.home.dir, "logs")
        total = 240
        sent = []
        moved = threading.Event()

        def client():
            # One found document (access log) and one missing (error log) per round; the
            # debug log traces both.
            for k in range(total):
                if k == total // 3:
                    moved.set()
                http_exchange(self.ports[0], b"GET /?mark-%d HTTP/1.0\r\n\r\n" % k)
                http_exchange(self.ports[0], b"GET /missing-mark-%d HTTP/1.0\r\n\r\n" % k)
                sent.append(k)

        worker = threading.Thread(target=client)
        worker.start()
        self.assertTrue(moved.wait(60))
        for name in LOGS:
            os.rename(os.path.join(logs, name), os.path.join(logs, name + ".1"))
        self.server.signal(signal.SIGUSR1)
        worker.join(120)
        self.assertFalse(worker.is_alive())
        self.assertEqual(len(sent), total)

        def written(name, prefix):
            old = self.marks(os.path.join(logs, name + ".1"), prefix)
            new = self.marks(os.path.join(logs, name), prefix)
            return old, new

        # The logger writes behind the requests: wait for the last line of each log.
        checks = (("access.log", "?mark-"), ("error.log", "/missing-mark-"),
                  ("debug.log", "for /missing-mark-"))
        for name, prefix in checks:
            self.assertTrue(wait_for(lambda: (total - 1) in written(name, prefix)[1]),
                            "%s: the last line never reached the new file" % name)
            old, new = written(name, prefix)
            self.assertTrue(old, "%s: nothing was written before the move" % name)
            self.assertTrue(new, "%s: nothing went to the new file" % name)
            self.assertEqual(sorted(old + new), list(range(total)),
                             "%s: lines lost or written twice" % name)
            # Once the new file is written, no later line goes to the moved one.
            self.assertLess(max(old), min(new), name)


if __name__ == "__main__":
    unittest.main()
