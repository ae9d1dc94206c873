"""The address a tree answers on: 127.0.0.1 is the loopback interface and no other local
address, 0.0.0.0 ("All local hostnames") is every address. The other local address is
made on a veth pair inside a network namespace of the test's own; where the machine
allows no namespace the tests are skipped and say why."""

import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import Home, Server, free_port, http_exchange, is_served

# The address of the namespace's own interface (never reached outside the namespace).
OTHER_ADDRESS = "10.200.0.1"


def make_other_interface():
    """Inside the namespace: loopback up, and a veth pair with OTHER_ADDRESS on one end."""
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "pel0", "type", "veth", "peer", "name", "pel1"],
                    ["ip", "addr", "add", OTHER_ADDRESS + "/24", "dev", "pel0"],
                    ["ip", "link", "set", "pel0", "up"],
                    ["ip", "link", "set", "pel1", "up"]):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def namespace_problem():
    """Why a namespace with a veth pair cannot be made here, or None."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return "unshare or ip is not installed"
    probe = subprocess.run(
        ["unshare", "-rn", "sh", "-c", "ip link add pel0 type veth peer name pel1"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        return "no network namespace with a veth pair here: " + probe.stderr.strip()
    return None


def connection_refused(address, port):
    try:
        with socket.create_connection((address, port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True


class Inside(unittest.TestCase):
    """Run inside the namespace (this file with --inside)."""

    def serve(self, trees):
        home = Home(trees)
        server = Server(home)
        self.addCleanup(server.close)
        for address, port in trees:
            server.wait_listening(port, address)
        return server

    def test_loopback_tree_refuses_the_other_local_address(self):
        port = free_port()
        self.serve([("127.0.0.1", port)])
        self.assertTrue(is_served(http_exchange(port)))
        self.assertTrue(connection_refused(OTHER_ADDRESS, port))

    def test_every_address_tree_answers_on_both(self):
        port = free_port()
        self.serve([("0.0.0.0", port)])
        self.assertTrue(is_served(http_exchange(port, address="127.0.0.1")))
        self.assertTrue(is_served(http_exchange(port, address=OTHER_ADDRESS)))

    def test_trees_on_one_port_answer_each_on_its_address(self):
        port = free_port()
        self.serve([("127.0.0.1", port), (OTHER_ADDRESS, port)])
        self.assertTrue(is_served(http_exchange(port, address="127.0.0.1")))
        self.assertTrue(is_served(http_exchange(port, address=OTHER_ADDRESS)))


class Addresses(unittest.TestCase):
    def test_in_a_network_namespace(self):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        done = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--inside"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("OK", done.stdout)


if __name__ == "__main__":
    if sys.argv[1:] == ["--inside"]:
        make_other_interface()
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Inside)
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
        sys.exit(0 if result.wasSuccessful() else 1)
    unittest.main(argv=[sys.argv[0], "Addresses"])
