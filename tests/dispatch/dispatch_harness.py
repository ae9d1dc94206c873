"""A real pelorin on a fresh home for the dispatch tests.

Each test case class gets its own home (pelorin-setup), a tree on 127.0.0.1 at a free
port, files of its own under the document root, and aliases, users and permissions set
through the registry manager by pelorin-test-rm before the server starts.
"""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("PELORIN_SOURCE_DIR", ""), "tests", "server"))

from pelorin_harness import Home, Server, free_port, program, read_to_end, wait_for  # noqa: E402

TREE = 1
TIMEOUT = 20.0


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, sep, body = raw.partition(b"\r\n\r\n")
        if not sep:
            # Redirects and 401 end their header block with LF LF.
            head, sep, body = raw.partition(b"\n\n")
        self.head = head.decode("latin-1")
        self.body = body
        lines = self.head.replace("\r\n", "\n").split("\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def header(self, name):
        return self.headers.get(name.lower())


def exchange(port, request, source=None):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        return read_to_end(s)


class DispatchTestCase(unittest.TestCase):
    """One server for the whole class; tests only read what it serves."""

    # (path under the document root, bytes); a path ending in "/" is a folder.
    files = ()
    # pelorin-test-rm command lines, fields separated by tabs ({root} and {home} are
    # replaced by the document root and the home).
    commands = ()

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.home = Home([("127.0.0.1", cls.port)])
        cls.root = os.path.join(cls.home.dir, "htdocs")
        for path, data in cls.files:
            full = os.path.join(cls.root, path)
            if path.endswith("/"):
                os.makedirs(full, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        cls.prepare()
        lines = [line.format(root=cls.root, home=cls.home.dir) for line in cls.commands]
        if lines:
            done = subprocess.run([program("pelorin-test-rm")], input="\n".join(lines) + "\n",
                                  env=cls.home.env, text=True, capture_output=True, timeout=60)
            if done.returncode != 0:
                raise AssertionError("pelorin-test-rm: " + done.stdout + done.stderr)
        cls.server = Server(cls.home)
        try:
            cls.server.wait_listening(cls.port)
        except Exception:
            cls.server.close()
            raise

    @classmethod
    def prepare(cls):
        """Changes to the home before the server starts."""

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        with open(cls.server.stderr_path, "rb") as f:
            stderr = f.read().decode("latin-1")
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer"):
            if mark in stderr:
                raise AssertionError("pelorin reported: " + stderr[-4000:])
        shutil.rmtree(cls.home.dir, ignore_errors=True)

    def raw(self, request, source=None):
        if isinstance(request, str):
            request = request.encode("latin-1")
        return exchange(self.port, request, source)

    def request(self, path, method="GET", headers=(), source=None):
        text = "%s %s HTTP/1.0\r\n" % (method, path)
        for name, value in headers:
            text += "%s: %s\r\n" % (name, value)
        return Response(self.raw(text + "\r\n", source))

    def log_lines(self, name):
        return [line for line in self.home.log(name).split("\r\n") if line]

    def wait_log(self, name, fragment):
        """The first line of log `name` that holds `fragment`, waited for."""
        def find():
            for line in self.log_lines(name):
                if fragment in line:
                    return line
            return None
        line = wait_for(find, limit=TIMEOUT)
        self.assertIsNotNone(line, "no line with %r in %s:\n%s" % (fragment, name, self.home.log(name)))
        return line

    def settle(self):
        """Makes one request that leaves an access line and waits for it, so that every
        line of the requests before it has been written."""
        marker = "/settle-%d" % time.monotonic_ns()
        self.request(marker)
        self.wait_log("error.log", marker)
