"""Connections the server refuses: the text the client gets, and the 503 error-log line
of a full tree."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import (is_served, ControlCenter, PAUSED, RM_DT_CONTINUE, RM_DT_PAUSE, RM_DT_START,
                             RM_DT_STOP, RUNNING, STOPPED, ServerTestCase, free_port,
                             http_exchange, wait_for)

REFUSED_STATUS = b"HTTP/1.0 503 Service Unavailable\r\n"


def assert_refusal(test, reply, host_text=None):
    test.assertTrue(reply.startswith(REFUSED_STATUS), reply[:200])
    test.assertIn(b"Date: ", reply)
    test.assertIn(socket.gethostname().encode(), reply)
    if host_text is not None:
        test.assertIn(host_text.encode(), reply)


class PausedAndStoppedRefusals(ServerTestCase):
    # Two trees on one port with different addresses share its socket.
    trees = (("127.0.0.2", None), ("127.0.0.3", None))

    def setUp(self):
        port = free_port()
        self.trees = (("127.0.0.2", port), ("127.0.0.3", port))
        super().setUp()
        self.port = port

    def test_paused_server_refuses_every_tree_until_continued(self):
        # The trees' own reports of running may reach this process after the server's.
        self.assertTrue(self.cc.wait_status(1, RUNNING))
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 0), 0)
        self.assertTrue(self.cc.wait_status(0, PAUSED))
        for address in ("127.0.0.2", "127.0.0.3"):
            assert_refusal(self, http_exchange(self.port, address=address))
        # The trees themselves were not touched.
        self.assertEqual(self.cc.status(1), RUNNING)
        self.assertEqual(self.cc.send(RM_DT_CONTINUE, 0), 0)
        self.assertTrue(self.cc.wait_status(0, RUNNING))
        self.assertTrue(is_served(http_exchange(self.port, address="127.0.0.2")))

    def test_paused_tree_refuses_and_the_other_tree_serves(self):
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 2), 0)
        self.assertTrue(self.cc.wait_status(2, PAUSED))
        assert_refusal(self, http_exchange(self.port, address="127.0.0.3"))
        self.assertTrue(is_served(http_exchange(self.port, address="127.0.0.2")))
        self.assertEqual(self.cc.send(RM_DT_START, 2), 0)
        self.assertTrue(self.cc.wait_status(2, RUNNING))
        self.assertTrue(is_served(http_exchange(self.port, address="127.0.0.3")))

    def test_stopped_tree_on_a_shared_port_no_longer_listens_on_its_address(self):
        self.assertEqual(self.cc.send(RM_DT_STOP, 2), 0)
        self.assertTrue(self.cc.wait_status(2, STOPPED))
        # Each tree listens on its own address: 127.0.0.3 is closed, tree 1 serves on.
        with self.assertRaises(ConnectionRefusedError):
            http_exchange(self.port, address="127.0.0.3")
        self.assertTrue(is_served(http_exchange(self.port, address="127.0.0.2")))

    def test_refused_client_that_sends_nothing_gets_the_text_too(self):
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 1), 0)
        self.assertTrue(self.cc.wait_status(1, PAUSED))
        assert_refusal(self, http_exchange(self.port, request=b"", address="127.0.0.2"))


class FullTreeRefusals(ServerTestCase):
    trees = (("127.0.0.1", None), ("127.0.0.1", None))

    def before_start(self):
        cc = ControlCenter(self.home)
        try:
            self.assertEqual(cc.set_tree(1, "MaxConnections", 0), 0)
            self.assertEqual(cc.set_tree(1, "ServerHost", "full.example.test"), 0)
            self.assertEqual(cc.set_tree(1, "TreeName", "FullTree"), 0)
        finally:
            cc.close()

    def test_full_tree_refuses_with_its_server_host_and_logs_503(self):
        assert_refusal(self, http_exchange(self.ports[0]), "full.example.test")
        line = wait_for(lambda: [l for l in self.home.log("error.log").splitlines()
                                 if '" 503 ' in l])
        self.assertTrue(line, self.home.log("error.log"))
        fields = line[0]
        self.assertTrue(fields.startswith("- - - ["), fields)
        self.assertIn('] "-" 503 - "FullTree" "', fields)
        self.assertIn("connection limit", fields)

    def test_clients_that_never_read_do_not_hold_up_other_trees(self):
        idle = []
        try:
            for _ in range(40):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.connect(("127.0.0.1", self.ports[0]))
                idle.append(s)
            reply = http_exchange(self.ports[1])
            self.assertTrue(is_served(reply), reply[:100])
        finally:
            for s in idle:
                s.close()
        # Every refusal was still logged.
        self.assertTrue(wait_for(lambda: self.home.log("error.log").count('" 503 ') >= 40))


if __name__ == "__main__":
    unittest.main()
