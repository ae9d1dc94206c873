"""Slow and idle clients: a request head must come within HeadTimeOut, one client address
holds at most MaxAddressConnections of a tree's connections, and a full tree drops its
oldest connection that has not sent a whole request for a new one. Under slowhttptest's
slow headers from one address, a client from another address is served throughout."""

import csv
import glob
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import ControlCenter, ServerTestCase, is_served, program, read_to_end, wait_for

SERVER_KEY = "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server"


def set_server_value(home, name, value):
    subprocess.run([program("pelorin-reg"), "add", SERVER_KEY, "/v", name, "/t", "REG_DWORD",
                    "/d", str(value), "/f"], env=home.env, check=True, stdout=subprocess.DEVNULL)


def connect_from(source, port, timeout=30):
    """A connection to the tree (on 127.0.0.1) from the local address `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def served_from(source, port):
    try:
        with connect_from(source, port, timeout=10) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return is_served(read_to_end(s))
    except OSError:
        return False


def half_head(source, port):
    """A connection whose request line is sent and whose headers never end."""
    s = connect_from(source, port)
    s.sendall(b"GET /slow HTTP/1.0\r\nX-Slow: ")
    return s


class HeadTimeOut(ServerTestCase):
    def before_start(self):
        set_server_value(self.home, "HeadTimeOut", 1)   # NetworkTimeOut stays 60 s

    def test_a_head_that_does_not_come_whole_in_time_is_closed(self):
        s = half_head("127.0.0.1", self.ports[0])
        try:
            s.settimeout(30)   # far below NetworkTimeOut: the head's own limit closes it
            started = time.monotonic()
            self.assertEqual(read_to_end(s), b"")
            self.assertLess(time.monotonic() - started, 30)
        finally:
            s.close()
        self.assertTrue(wait_for(lambda: "did not send its whole request head within the time-out"
                                 in self.home.log("debug.log")))


class AddressShare(ServerTestCase):
    # Connection starts are traced: a worker starts on a connection only once the tree has
    # counted it, so the test knows when all three held ones are in the address's share.
    server_args = ("/x", "0x40000")

    def before_start(self):
        set_server_value(self.home, "MaxAddressConnections", 3)

    def test_one_address_holds_its_share_and_others_are_served(self):
        held = [half_head("127.0.0.1", self.ports[0]) for _ in range(3)]
        try:
            counted = lambda: self.home.log("debug.log").count(", client 127.0.0.1") >= 3
            self.assertTrue(wait_for(counted))
            # The fourth from the same address is refused with the text and a 503 line.
            with connect_from("127.0.0.1", self.ports[0]) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(read_to_end(s).startswith(b"HTTP/1.0 503 "))
            self.assertTrue(wait_for(lambda: "as one address may" in self.home.log("error.log")))
            self.assertIn("127.0.0.1 - - [", self.home.log("error.log"))
            # Another address is served.
            self.assertTrue(served_from("127.0.0.2", self.ports[0]))
        finally:
            for s in held:
                s.close()


class FullTree(ServerTestCase):
    # Connection starts are traced, so the test knows when each one is being served.
    server_args = ("/x", "0x40000")

    def before_start(self):
        cc = ControlCenter(self.home)
        try:
            self.assertEqual(cc.set_tree(1, "MaxConnections", 3), 0)
        finally:
            cc.close()

    def test_a_full_tree_drops_its_oldest_waiting_connection_for_a_new_one(self):
        port = self.ports[0]
        started = lambda address: address in self.home.log("debug.log")
        oldest = half_head("127.0.0.3", port)
        self.assertTrue(wait_for(lambda: started("127.0.0.3")))
        others = [half_head("127.0.0.%d" % n, port) for n in (4, 5)]
        try:
            self.assertTrue(wait_for(lambda: started("127.0.0.4") and started("127.0.0.5")))
            self.assertTrue(served_from("127.0.0.6", port))
            # The oldest waiting connection was closed to make room; the others wait on.
            oldest.settimeout(10)
            self.assertEqual(read_to_end(oldest), b"")
            for s in others:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    s.recv(1)
        finally:
            oldest.close()
            for s in others:
                s.close()


class SlowHeaders(ServerTestCase):
    @unittest.skipIf(shutil.which("slowhttptest") is None, "slowhttptest is not installed")
    def test_a_thousand_slow_connections_from_one_address_lock_nobody_else_out(self):
        port = self.ports[0]
        served = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                served.append(served_from("127.0.0.2", port))
                time.sleep(0.5)

        prefix = os.path.join(self.home.dir, "slow-headers")
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            done = subprocess.run(
                ["slowhttptest", "-H", "-c", "1000", "-r", "500", "-i", "5", "-l", "12", "-p", "3",
                 "-g", "-o", prefix, "-u", "http://127.0.0.1:%d/" % port],
                capture_output=True, text=True, timeout=120)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        reports = glob.glob(prefix + "*.csv")
        self.assertTrue(reports, "slowhttptest wrote no statistics")
        with open(reports[0], newline="") as f:
            rows = [{key.strip().lower(): value.strip() for key, value in row.items()}
                    for row in csv.DictReader(f)]
        peak = max(int(row.get("connected", 0) or 0) for row in rows)
        # The attack did hold connections open, and the other client was served throughout.
        self.assertGreater(peak, 0)
        self.assertTrue(served and all(served), "another address was locked out: %r" % served)
        self.assertTrue(served_from("127.0.0.2", port))


if __name__ == "__main__":
    unittest.main()
