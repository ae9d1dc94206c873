"""Kept connections: several requests on one connection, one after the other and
pipelined, each answered and logged on its own; what closes a connection (the client's
wish, an answer of unknown length, the keep-alive time-out, a paused tree, a half sent
head); and KeepAliveTimeOut 0, which answers every request as a closing server does."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import (PAUSED, RM_DT_CONTINUE, RM_DT_PAUSE, RUNNING, ControlCenter,
                             ServerTestCase, http_exchange, program, read_to_end, wait_for)

SERVER_KEY = "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server"
TREE_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1"
KEEP_ALIVE_SECONDS = 2
NETWORK_SECONDS = 1


def set_server_value(home, name, value):
    subprocess.run([program("pelorin-reg"), "add", SERVER_KEY, "/v", name, "/t", "REG_DWORD",
                    "/d", str(value), "/f"], env=home.env, check=True, stdout=subprocess.DEVNULL)


def write_documents(home):
    htdocs = os.path.join(home.dir, "htdocs")
    for n in range(10):
        with open(os.path.join(htdocs, "doc%d.txt" % n), "w") as f:
            f.write("document %d\n" % n)
    # A CGI/1.1 program that sends no Content-length: its answer ends with the connection.
    programs = os.path.join(home.dir, "bin")
    os.makedirs(programs)
    script = os.path.join(programs, "nolength.cgi")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nno length here\\n'\n")
    os.chmod(script, 0o755)
    # A program of the spooled kind that speaks of the connection itself.
    script = os.path.join(home.dir, "cgi-bin", "closing.cgi")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf 'Content-type: text/plain\\r\\nConnection: close\\r\\n\\r\\nbye\\n'"
                " > \"$OUTPUT_FILE\"\n")
    os.chmod(script, 0o755)
    reg = [program("pelorin-reg"), "--home", home.dir, "add"]
    subprocess.run(reg + [TREE_KEY + r"\/\bin", "/v", "StdCGI", "/d", programs], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(reg + [TREE_KEY, "/v", "Alias", "/t", "REG_MULTI_SZ", "/d",
                          r"/icons/Standard\0/cgi-bin/CGI\0/bin/StdCGI", "/f"], check=True,
                   stdout=subprocess.DEVNULL)


class Reader:
    """Reads whole answers off one connection: headers, then the body by Content-length
    (none for HEAD, 304 and 204)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the server closed the connection")
        self.buffer += chunk

    def answer(self, head_only=False):
        # Some replies end their header lines with LF alone, as clients allow.
        end = re.compile(rb"\r?\n\r?\n")
        while not end.search(self.buffer):
            self._fill()
        found = end.search(self.buffer)
        head, self.buffer = self.buffer[:found.start()], self.buffer[found.end():]
        lines = re.split(r"\r?\n", head.decode("latin-1"))
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0
        status = int(lines[0].split()[1])
        if not head_only and status not in (204, 304):
            length = int(headers["content-length"])
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines[0], headers, body

    def closed(self, limit=20):
        """True when the server closes the connection with nothing more sent."""
        self.sock.settimeout(limit)
        try:
            rest = read_to_end(self.sock)
        except socket.timeout:
            return False
        return self.buffer + rest == b""


def get(path, version="HTTP/1.1", extra=""):
    host = "Host: localhost\r\n" if version == "HTTP/1.1" else ""
    return ("GET %s %s\r\n%s%s\r\n" % (path, version, host, extra)).encode()


class KeptConnections(ServerTestCase):
    def before_start(self):
        set_server_value(self.home, "KeepAliveTimeOut", KEEP_ALIVE_SECONDS)
        set_server_value(self.home, "NetworkTimeOut", NETWORK_SECONDS)
        write_documents(self.home)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=20)
        self.addCleanup(s.close)
        return s, Reader(s)

    def access_lines(self, count):
        pattern = re.compile(r'"GET /doc\d\.txt HTTP/1\.[01]" 200 ')
        return wait_for(lambda: len(pattern.findall(self.home.log("access.log"))) >= count) and \
            pattern.findall(self.home.log("access.log"))

    def check_documents(self, answers, numbers):
        self.assertEqual(len(answers), len(numbers))
        for (status, headers, body), n in zip(answers, numbers):
            self.assertEqual(status, "HTTP/1.0 200 Ok")
            self.assertEqual(headers.get("connection"), "keep-alive")
            self.assertEqual(body, b"document %d\n" % n)

    def test_requests_one_after_the_other_on_one_connection(self):
        for count in (2, 10):
            with self.subTest(count=count):
                s, reader = self.connect()
                answers = []
                for n in range(count):
                    s.sendall(get("/doc%d.txt" % n))
                    answers.append(reader.answer())
                self.check_documents(answers, range(count))
        self.assertEqual(len(self.access_lines(12)), 12)

    def test_pipelined_requests_are_answered_in_order(self):
        for count in (2, 10):
            with self.subTest(count=count):
                s, reader = self.connect()
                s.sendall(b"".join(get("/doc%d.txt" % n) for n in reversed(range(count))))
                answers = [reader.answer() for _ in range(count)]
                self.check_documents(answers, list(reversed(range(count))))
        self.assertEqual(len(self.access_lines(12)), 12)

    def test_every_request_starts_afresh(self):
        # What one request sent (HEAD, If-Modified-Since, credentials, a missing file)
        # must not shape the answer to the plain GET after it.
        status = os.stat(os.path.join(self.home.dir, "htdocs", "doc1.txt"))
        since = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(status.st_mtime + 3600))
        firsts = {
            "head": ("HEAD /doc1.txt HTTP/1.1\r\nHost: localhost\r\n\r\n".encode(), 200, True),
            "not modified": (get("/doc1.txt", extra="If-Modified-Since: %s\r\n" % since), 304, False),
            "credentials": (get("/doc1.txt", extra="Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), 200, False),
            "not found": (get("/missing.txt"), 404, False),
            "redirect": (get("/docs"), 302, False),
        }
        for name, (first, first_status, head_only) in firsts.items():
            with self.subTest(first=name):
                s, reader = self.connect()
                s.sendall(first)
                status_line, headers, _ = reader.answer(head_only=head_only)
                self.assertIn(" %d " % first_status, status_line + " ")
                self.assertEqual(headers.get("connection"), "keep-alive")
                s.sendall(get("/doc1.txt"))
                self.check_documents([reader.answer()], [1])
        # The name sent once is in its own request's line only.
        # A line for every second request, and one for the request with credentials.
        wanted, expected = '"GET /doc1.txt HTTP/1.1" 200 ', len(firsts) + 1
        wait_for(lambda: self.home.log("access.log").count(wanted) >= expected)
        lines = [line for line in self.home.log("access.log").splitlines() if wanted in line]
        self.assertEqual(len(lines), expected, lines)
        self.assertEqual([line.split()[2] for line in lines].count("user"), 1, lines)

    def test_what_closes_after_one_answer(self):
        cases = {
            "HTTP/1.1 with Connection: close": (get("/doc0.txt", extra="Connection: close\r\n"), 200),
            "HTTP/1.0 without keep-alive": (get("/doc0.txt", version="HTTP/1.0"), 200),
            "HTTP/1.1 without Host": (b"GET /doc0.txt HTTP/1.1\r\n\r\n", 400),
            "a CGI answer without a length": (get("/bin/nolength.cgi"), 200),
            "a CGI answer that says Connection itself": (get("/cgi-bin/closing.cgi"), 200),
        }
        for name, (request, status) in cases.items():
            with self.subTest(case=name):
                # A second request right behind the first: a closing server never answers it.
                reply = http_exchange(self.ports[0], request + get("/doc1.txt"))
                self.assertTrue(reply.startswith(b"HTTP/1.0 %d " % status), reply[:200])
                self.assertEqual(reply.count(b"HTTP/1.0 "), 1, reply)
                self.assertNotIn(b"Connection: keep-alive", reply)

    def test_a_cgi_answer_of_a_length_the_server_counted_is_kept(self):
        s, reader = self.connect()
        for n in range(2):
            s.sendall(get("/cgi-bin/hello.cgi?%d" % n))
            status, headers, body = reader.answer()
            self.assertEqual(status, "HTTP/1.0 200 Ok")
            self.assertEqual(headers.get("connection"), "keep-alive")
            self.assertIn(b"Request method: GET", body)
        s.sendall(get("/doc0.txt"))
        self.check_documents([reader.answer()], [0])

    def test_http10_asking_to_keep_is_kept(self):
        s, reader = self.connect()
        for n in range(2):
            s.sendall(get("/doc%d.txt" % n, version="HTTP/1.0", extra="Connection: Keep-Alive\r\n"))
            self.check_documents([reader.answer()], [n])

    def test_an_idle_connection_closes_at_the_time_out(self):
        s, reader = self.connect()
        s.sendall(get("/doc0.txt"))
        self.check_documents([reader.answer()], [0])
        started = time.monotonic()
        self.assertTrue(reader.closed(limit=20))
        # Not before its time (the network time-out is shorter and must not close it).
        self.assertGreaterEqual(time.monotonic() - started, KEEP_ALIVE_SECONDS - 0.5)

    def test_half_a_second_request_is_cut_at_the_network_time_out(self):
        s, reader = self.connect()
        s.sendall(get("/doc0.txt"))
        self.check_documents([reader.answer()], [0])
        s.sendall(b"GET /doc1.txt HTTP/1.1\r\nHo")
        self.assertTrue(reader.closed(limit=20))
        self.assertEqual(len(self.access_lines(1)), 1)

    def test_expect_100_continue_is_answered_before_the_body(self):
        s, reader = self.connect()
        s.sendall(b"POST /cgi-bin/hello.cgi HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n\r\n")
        while b"\r\n\r\n" not in reader.buffer:
            reader._fill()
        self.assertTrue(reader.buffer.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), reader.buffer)
        reader.buffer = reader.buffer[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
        s.sendall(b"a=b&c")
        reply = reader.buffer + read_to_end(s)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply[:200])
        self.assertIn(b"Request method: POST", reply)

    def test_pausing_the_tree_closes_idle_connections_and_refuses_new_ones(self):
        s, reader = self.connect()
        s.sendall(get("/doc0.txt"))
        self.check_documents([reader.answer()], [0])
        self.cc.send(RM_DT_PAUSE, 1)
        self.assertTrue(self.cc.wait_status(1, PAUSED))
        # Far sooner than the keep-alive time-out would.
        self.assertTrue(reader.closed(limit=KEEP_ALIVE_SECONDS - 0.5))
        refused = http_exchange(self.ports[0], get("/doc0.txt"))
        self.assertTrue(refused.startswith(b"HTTP/1.0 503"), refused[:200])
        self.cc.send(RM_DT_CONTINUE, 1)
        self.assertTrue(self.cc.wait_status(1, RUNNING))
        s, reader = self.connect()
        for n in range(2):
            s.sendall(get("/doc%d.txt" % n))
            self.check_documents([reader.answer()], [n])


class FullTreeWithKeptConnections(ServerTestCase):
    """MaxConnections counts kept connections; a full tree closes its oldest idle one to
    take a new connection."""

    def before_start(self):
        set_server_value(self.home, "KeepAliveTimeOut", 5)
        write_documents(self.home)
        cc = ControlCenter(self.home)
        try:
            self.assertEqual(cc.set_tree(1, "MaxConnections", 2), 0)
        finally:
            cc.close()

    def kept(self, n):
        s = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=20)
        self.addCleanup(s.close)
        reader = Reader(s)
        s.sendall(get("/doc%d.txt" % n))
        self.assertEqual(reader.answer()[2], b"document %d\n" % n)
        return s, reader

    def test_the_oldest_idle_connection_makes_room(self):
        first, first_reader = self.kept(0)
        second, second_reader = self.kept(1)
        # A worker counts its connection idle a moment after the answer has gone out.
        time.sleep(0.5)
        self.kept(2)   # the tree was full: the oldest idle connection closed for it
        self.assertTrue(first_reader.closed(limit=20))
        second.sendall(get("/doc3.txt"))
        self.assertEqual(second_reader.answer()[2], b"document 3\n")


class ManyIdleKeptConnections(ServerTestCase):
    """Idle kept connections wait in the server's poller, not each on a thread: many of
    them held at once cost no thread apiece, each is served again when its next request
    comes, and all close at the keep-alive time-out."""

    COUNT = 400

    def before_start(self):
        set_server_value(self.home, "KeepAliveTimeOut", 3)
        set_server_value(self.home, "MaxAddressConnections", 0)
        write_documents(self.home)
        cc = ControlCenter(self.home)
        try:
            self.assertEqual(cc.set_tree(1, "MaxConnections", 1000), 0)
        finally:
            cc.close()

    def threads(self):
        with open("/proc/%d/status" % self.server.process.pid) as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))

    def test_idle_connections_hold_no_thread(self):
        held = []
        for n in range(self.COUNT):
            s = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=20)
            self.addCleanup(s.close)
            reader = Reader(s)
            s.sendall(get("/doc%d.txt" % (n % 10)))
            self.assertEqual(reader.answer()[2], b"document %d\n" % (n % 10))
            held.append((s, reader))
        # A worker per connection would make it over 400; the pool keeps a few a shard.
        self.assertLess(self.threads(), self.COUNT // 2)
        # Each is taken up again for its next request, in any order.
        for n, (s, reader) in reversed(list(enumerate(held))):
            s.sendall(get("/doc%d.txt" % ((n + 1) % 10)))
        for n, (s, reader) in enumerate(held):
            self.assertEqual(reader.answer()[2], b"document %d\n" % ((n + 1) % 10))
        self.assertLess(self.threads(), self.COUNT // 2)
        # Quiet from now on: every one closes at the time-out, with nothing sent.
        for s, reader in held:
            self.assertTrue(reader.closed(limit=20))


class KeepAliveOff(ServerTestCase):
    """KeepAliveTimeOut 0: a request of either version is answered as an HTTP/1.0 request
    without keep-alive is, and the connection closes."""

    def before_start(self):
        set_server_value(self.home, "KeepAliveTimeOut", 0)
        write_documents(self.home)

    def test_answers_are_those_of_a_closing_server(self):
        requests = {
            "GET": "GET /doc0.txt {v}\r\n{h}\r\n",
            "GET without Host": "GET /doc0.txt {v}\r\n\r\n",
            "not found": "GET /missing.txt {v}\r\n{h}\r\n",
            "keep-alive asked": "GET /doc0.txt {v}\r\n{h}Connection: keep-alive\r\n\r\n",
            "HEAD": "HEAD /doc0.txt {v}\r\n{h}\r\n",
        }
        date = re.compile(rb"Date: [^\r]*\r\n")
        plain_request = "GET /doc0.txt HTTP/1.0\r\n\r\n"
        for name, template in requests.items():
            with self.subTest(request=name):
                # The same request as a plain HTTP/1.0 client sends it: the closing answer.
                plain = http_exchange(self.ports[0], template.format(v="HTTP/1.0", h="").encode())
                self.assertTrue(plain.startswith(b"HTTP/1.0 "), plain[:200])
                for version in ("HTTP/1.1", "HTTP/1.0"):
                    text = template.format(v=version, h="Host: localhost\r\n")
                    # A second request right behind it is never answered.
                    reply = http_exchange(self.ports[0], text.encode() + plain_request.encode())
                    self.assertEqual(date.sub(b"", reply), date.sub(b"", plain), version)
                    self.assertNotIn(b"Connection:", reply)

    def test_expect_100_continue_gets_no_interim_answer(self):
        with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=20) as s:
            s.sendall(b"POST /cgi-bin/hello.cgi HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                      b"Expect: 100-continue\r\n\r\na=b&c")
            reply = read_to_end(s)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply[:200])


if __name__ == "__main__":
    unittest.main()
