"""Runs the real pelorin on a fresh home for black-box tests.

Every test makes its own home under PELORIN_TEST_ROOT with pelorin-setup, on ports picked
free, and talks to the server with plain sockets and with pelorin-test-cc, a stand-in for
the Control Center that speaks through the registry manager.
"""

import atexit
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN_DIR = os.environ.get("PELORIN_BIN_DIR", "")
TEST_ROOT = os.environ.get("PELORIN_TEST_ROOT", tempfile.gettempdir())

RM_DT_START = 0x1
RM_DT_STOP = 0x2
RM_DT_PAUSE = 0x4
RM_DT_CONTINUE = 0x8
RM_SRV_BUSY = 0x10000000
RM_SRV_IDLE = 0x20000000
RUNNING = 0x80000
STOPPED = 0x100000
PAUSED = 0x200000

WAIT_LIMIT = 20.0  # seconds for anything the server is expected to do "at once"


def program(name):
    return os.path.join(BIN_DIR, name)


def free_port():
    """A port nobody uses now, below the ephemeral range: ports of that range are taken
    as source ports by the outgoing connections of the tests running beside this one."""
    while True:
        port = random.randint(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


def wait_for(predicate, limit=WAIT_LIMIT, step=0.02):
    """Polls predicate until it returns a true value; returns the last value."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def http_exchange(port, request=b"GET / HTTP/1.0\r\n\r\n", address="127.0.0.1", timeout=WAIT_LIMIT):
    """Sends request and reads until the server closes; returns the bytes received."""
    with socket.create_connection((address, port), timeout=timeout) as s:
        if request:
            try:
                s.sendall(request)
            except OSError:
                pass
        return read_to_end(s)


def is_served(reply):
    """True for a reply of the request code (any status but the refusals' 503)."""
    return reply.startswith(b"HTTP/1.0 ") and not reply.startswith(b"HTTP/1.0 503")


def read_to_end(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


# The homes this process made, removed when it ends (a home holds a few megabytes, some
# tests' tens more); PELORIN_KEEP_HOMES=1 keeps them to look at after a run.
_homes_made = []


def _remove_homes():
    if os.environ.get("PELORIN_KEEP_HOMES") == "1":
        return
    for path in _homes_made:
        shutil.rmtree(path, ignore_errors=True)


atexit.register(_remove_homes)


class Home:
    """A fresh home with one tree per entry of trees: (address, port)."""

    def __init__(self, trees, kind="--application"):
        os.makedirs(TEST_ROOT, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="server-", dir=TEST_ROOT)
        _homes_made.append(self.dir)
        args = [program("pelorin-setup"), "--home", self.dir, kind]
        for address, port in trees:
            args += ["--tree", "%s:%d:%s" % (address, port, os.path.join(self.dir, "htdocs"))]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        self.env = dict(os.environ, PELORIN_HOME=self.dir)

    def log(self, name):
        path = os.path.join(self.dir, "logs", name)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")


class Server:
    """The pelorin process of a home."""

    def __init__(self, home, args=(), preexec_fn=None):
        self.home = home
        self.stderr_path = os.path.join(home.dir, "pelorin.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([program("pelorin"), *args], env=home.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr, preexec_fn=preexec_fn)

    def wait_listening(self, port, address="127.0.0.1"):
        def connects():
            if self.process.poll() is not None:
                raise AssertionError("pelorin ended at start: " + self.stderr_text())
            try:
                with socket.create_connection((address, port), timeout=1):
                    return True
            except OSError:
                return False
        if not wait_for(connects):
            raise AssertionError("pelorin does not listen on %d" % port)

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, limit=WAIT_LIMIT):
        return self.process.wait(timeout=limit)

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("latin-1")

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=WAIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()


class ControlCenter:
    """pelorin-test-cc: commands in, answers and the server's messages out."""

    def __init__(self, home):
        self.process = subprocess.Popen([program("pelorin-test-cc")], env=home.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.answers = queue.Queue()
        self.messages = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = self.answers.get(timeout=WAIT_LIMIT)
        if ready != "ready 0":
            raise AssertionError("control center stand-in did not attach: " + ready)

    def _read(self):
        for line in self.process.stdout:
            line = line.strip()
            if line.startswith("message "):
                _, message_id, payload = line.split()
                with self.lock:
                    self.messages.append((int(message_id), int(payload)))
            else:
                self.answers.put(line)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.answers.get(timeout=WAIT_LIMIT)

    def send(self, message_id, tree):
        answer = self.command("send %d %d" % (message_id, tree))
        return int(answer.split()[1])

    def status(self, tree):
        _, rc, value = self.command("status %d" % tree).split()
        return int(value)

    def wait_status(self, tree, expected):
        return wait_for(lambda: self.status(tree) == expected)

    def set_server(self, field, value):
        return int(self.command("server-set %s %s" % (field, value)).split()[1])

    def add_mime_type(self, extension, mime_type):
        return int(self.command("mime %s %s" % (extension, mime_type)).split()[1])

    def set_tree(self, tree, field, value):
        return int(self.command("tree-set %d %s %s" % (tree, field, value)).split()[1])

    def delete_tree(self, tree):
        return int(self.command("delete %d" % tree).split()[1])

    def create_tree(self, address, port, root):
        _, rc, tree = self.command("create %s %d %s" % (address, port, root)).split()
        return int(rc), int(tree)

    def received(self, wanted=None):
        with self.lock:
            return [m for m in self.messages if wanted is None or m[0] in wanted]

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=WAIT_LIMIT)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=WAIT_LIMIT)
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


class ServerTestCase(unittest.TestCase):
    """A running server on a fresh home and a Control Center attached to it."""

    trees = (("127.0.0.1", None),)
    server_args = ()

    def setUp(self):
        self.ports = []
        addresses = []
        for address, port in self.trees:
            port = port or free_port()
            self.ports.append(port)
            addresses.append((address, port))
        self.addresses = addresses
        self.home = Home(addresses)
        self.before_start()
        self.server = Server(self.home, self.server_args)
        self.addCleanup(self.server.close)
        for address, port in addresses:
            self.server.wait_listening(port, address)
        self.cc = ControlCenter(self.home)
        self.addCleanup(self.cc.close)
        self.assertTrue(self.cc.wait_status(0, RUNNING), "the server never reported running")

    def before_start(self):
        """Changes to the home before the server starts."""
