"""What a CGI program may not do or leave behind, through the real server: take the
tree's port, outlive its run, keep running for a client that has gone, get a body cut
short, have its output taken for another run's, or survive a server that was killed."""

import os
import signal
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from pelorin_harness import Server, http_exchange, read_to_end, wait_for  # noqa: E402
from test_cgi import CgiTestCase, split_reply  # noqa: E402


def raw_request(port, request, then=None, timeout=30):
    """Sends request, calls then(socket) if given, and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        if then:
            then(s)
        return read_to_end(s)


class Containment(CgiTestCase):
    settings = {"NetworkTimeOut": 60}

    def before_start(self):
        super().before_start()
        # One spool sub-folder: the stale files below are where every run looks.
        self.home.env["PELORIN_SPOOL_SHARDS"] = "1"

    def test_a_program_and_its_child_cannot_take_the_port_or_stop_the_server(self):
        _, body = split_reply(self.get("/cgi-bin/takeover.cgi"))
        results = set(body.decode().split("\n")) - {""}
        expected = set()
        for who in ("program", "child"):
            expected |= {who + " reuseport EPERM", who + " bind EADDRINUSE", who + " signal-server EPERM",
                         who + " signal-all EPERM", who + " signal-procfd EPERM", who + " setsid EPERM"}
        self.assertEqual(results, expected)
        # Every connection still reaches the server.
        for _ in range(20):
            self.assertTrue(http_exchange(self.ports[0]).startswith(b"HTTP/1.0 200"))

    def test_a_background_child_ends_with_the_run(self):
        _, body = split_reply(self.get("/cgi-bin/background.cgi"))
        self.assertEqual(body, b"answered\n")
        for pid in self.read_pids():
            self.assert_gone(pid)
        self.assertTrue(wait_for(lambda: self.spool_files() == [], limit=5), self.spool_files())
        time.sleep(0.3)   # a child still running would have written the output again
        self.assertEqual(self.spool_files(), [])

    def test_a_cut_connection_ends_its_program_at_once(self):
        s = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=30)
        s.sendall(b"GET /cgi-bin/sleep.cgi HTTP/1.0\r\n\r\n")
        pids = self.read_pids()
        cut = time.monotonic()
        s.close()
        for pid in pids:
            self.assert_gone(pid)
        # Far inside the time-out of 60 s the program would otherwise have.
        self.assertLess(time.monotonic() - cut, 20)
        self.assertTrue(wait_for(lambda: self.spool_files() == [], limit=10), self.spool_files())
        self.assertTrue(http_exchange(self.ports[0]).startswith(b"HTTP/1.0 200"))

    def test_an_output_file_left_in_the_folder_is_never_served(self):
        self.assertTrue(self.get("/cgi-bin/output.cgi?none").startswith(b"HTTP/1.0 204"))
        # Every spool name but one already has an output file, made behind the server's
        # back: the run must take the free one, and its program wrote nothing.
        free = 0x1234
        for number in range(1, 0x10000):
            if number != free:
                with open(os.path.join(self.spool, "0", "KS%04X.out" % number), "w") as f:
                    f.write("Content-type: text/plain\n\nstale\n")
        reply = self.get("/cgi-bin/output.cgi?none")
        self.assertTrue(reply.startswith(b"HTTP/1.0 204"), reply[:300])
        self.assertNotIn("0/KS%04X.out" % free, self.spool_files())
        self.assertEqual(len(self.spool_files()), 0xfffe)


class OutputHeaders(CgiTestCase):
    def before_start(self):
        super().before_start()
        target = os.path.join(self.wincgi, "output.cgi")
        os.rename(os.path.join(self.cgi_bin, "wincgi-output.cgi"), target)

    def test_a_header_that_could_split_the_reply_is_refused_in_both_flavours(self):
        for flavour in ("cgi-bin", "wincgi"):
            for case in ("crheader", "nulheader", "badname"):
                with self.subTest(flavour=flavour, case=case):
                    before = self.home.log("error.log")
                    reply = self.get("/%s/output.cgi?%s" % (flavour, case))
                    self.assertTrue(reply.startswith(b"HTTP/1.0 500"), reply[:300])
                    self.assertNotIn(b"Set-Cookie", reply)
                    self.assertNotIn(b"evil", reply)
                    self.assertTrue(wait_for(lambda: len(self.home.log("error.log")) > len(before), limit=10))
                    line = self.home.log("error.log")[len(before):]
                    self.assertIn("output.cgi?%s" % case, line)
                    self.assertIn(" 500 ", line)
            # The same program with a sound header block is answered.
            head, body = split_reply(self.get("/%s/output.cgi?extra" % flavour))
            self.assertTrue(head.startswith("HTTP/1.0 200"), head)
            self.assertEqual(body, b"abc")


class ShortBody(CgiTestCase):
    settings = {"NetworkTimeOut": 2}
    request = (b"POST /cgi-bin/sleep.cgi HTTP/1.0\r\nContent-type: text/plain\r\n"
               b"Content-length: 100\r\n\r\n0123456789")

    def error_lines(self, marker):
        def found():
            return [line for line in self.home.log("error.log").split("\r\n") if marker in line]
        return wait_for(found, limit=10)

    def test_a_client_that_waits_gets_400_and_no_program_runs(self):
        reply = raw_request(self.ports[0], self.request)
        self.assertTrue(reply.startswith(b"HTTP/1.0 400"), reply[:300])
        lines = self.error_lines("cut short: 10 of 100 bytes")
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(" 400 ", lines[0])
        self.assertFalse(os.path.exists(self.pids))
        self.assertEqual(self.spool_files(), [])

    def test_a_client_that_ended_its_sending_gets_400_and_no_program_runs(self):
        reply = raw_request(self.ports[0], self.request, then=lambda s: s.shutdown(socket.SHUT_WR))
        self.assertTrue(reply.startswith(b"HTTP/1.0 400"), reply[:300])
        self.assertEqual(len(self.error_lines("cut short: 10 of 100 bytes")), 1)
        self.assertFalse(os.path.exists(self.pids))

    def test_a_client_gone_gets_nothing_and_no_program_runs(self):
        with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=30) as s:
            s.sendall(self.request)
            time.sleep(0.5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        lines = self.error_lines("of 100 bytes, client gone")
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(" 400 ", lines[0])
        self.assertFalse(os.path.exists(self.pids))
        self.assertEqual(self.spool_files(), [])


class KilledServer(CgiTestCase):
    settings = {"NetworkTimeOut": 60}

    def test_the_next_start_removes_the_leftovers_and_the_programs(self):
        card = b"card=4111111111111111"
        s = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=30)
        self.addCleanup(s.close)
        s.sendall(b"POST /cgi-bin/sleep.cgi HTTP/1.0\r\nContent-length: %d\r\n\r\n%s" % (len(card), card))
        pids = self.read_pids()
        bodies = [name for name in self.spool_files() if name.endswith(".tmp")]
        self.assertEqual(len(bodies), 1, self.spool_files())
        self.server.process.kill()
        self.server.process.wait()
        self.server.close()
        # The program itself goes with its server.
        self.assert_gone(pids[0])
        self.assertTrue(os.path.exists(os.path.join(self.spool, bodies[0])))

        self.server = Server(self.home)
        self.addCleanup(self.server.close)
        self.server.wait_listening(self.ports[0])
        for pid in pids:
            self.assert_gone(pid)
        self.assertEqual([name for name in self.spool_files() if os.path.basename(name).startswith("KS")], [])
        self.assertTrue(http_exchange(self.ports[0]).startswith(b"HTTP/1.0 200"))


if __name__ == "__main__":
    unittest.main()
