"""Control messages from a second process: start, stop, pause and continue of the server
and of trees with the statuses the registry shows, a tree moved while paused, busy and
idle messages, settings changed live."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import (is_served, PAUSED, RM_DT_CONTINUE, RM_DT_PAUSE, RM_DT_START, RM_DT_STOP,
                             RM_SRV_BUSY, RM_SRV_IDLE, RUNNING, STOPPED, ServerTestCase,
                             free_port, http_exchange, read_to_end, wait_for)


def refused_at_tcp(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False   # taken into the backlog of a socket that was closing: ask again


class TreeControl(ServerTestCase):
    def test_statuses_after_start(self):
        self.assertEqual(self.cc.status(0), RUNNING)
        self.assertTrue(self.cc.wait_status(1, RUNNING))

    def test_stop_and_start_a_tree(self):
        port = self.ports[0]
        self.assertEqual(self.cc.send(RM_DT_STOP, 1), 0)
        self.assertTrue(self.cc.wait_status(1, STOPPED))
        self.assertTrue(wait_for(lambda: refused_at_tcp(port)))
        self.assertEqual(self.cc.send(RM_DT_START, 1), 0)
        self.assertTrue(self.cc.wait_status(1, RUNNING))
        self.assertTrue(is_served(http_exchange(port)))

    def test_pause_of_a_stopped_tree_reports_it_stopped(self):
        self.assertEqual(self.cc.send(RM_DT_STOP, 1), 0)
        self.assertTrue(self.cc.wait_status(1, STOPPED))
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 1), 0)
        # A later start proves the pause was carried out before it, and left it stopped.
        self.assertEqual(self.cc.send(RM_DT_CONTINUE, 1), 0)
        self.assertTrue(self.cc.wait_status(1, RUNNING))

    def test_unknown_tree_is_reported_stopped_and_the_server_runs_on(self):
        self.assertEqual(self.cc.send(RM_DT_START, 7), 0)
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 1), 0)
        self.assertTrue(self.cc.wait_status(1, PAUSED))
        self.assertEqual(self.cc.status(0), RUNNING)
        self.assertIn("RM_DT_STOP_CHG", wait_for(lambda: self.home.log("debug.log")
                                                  if "RM_DT_STOP_CHG" in self.home.log("debug.log")
                                                  else ""))

    def test_tree_moved_to_another_port_while_paused_stays_paused_there(self):
        old_port = self.ports[0]
        new_port = free_port()
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 1), 0)
        self.assertTrue(self.cc.wait_status(1, PAUSED))
        self.assertEqual(self.cc.set_tree(1, "Port", new_port), 0)
        # The old socket closes and the new one opens within one step of the server.
        self.assertTrue(wait_for(lambda: refused_at_tcp(old_port)))
        self.assertTrue(wait_for(lambda: not refused_at_tcp(new_port)))
        self.assertTrue(self.cc.wait_status(1, PAUSED))
        reply = http_exchange(new_port)
        self.assertTrue(reply.startswith(b"HTTP/1.0 503"), reply[:100])
        self.assertEqual(self.cc.send(RM_DT_CONTINUE, 1), 0)
        self.assertTrue(self.cc.wait_status(1, RUNNING))
        self.assertTrue(is_served(http_exchange(new_port)))

    def test_deleting_a_running_tree_is_refused_and_it_keeps_listening(self):
        self.assertEqual(self.cc.delete_tree(1), 0)
        self.assertTrue(wait_for(lambda: "RM_DT_DELTREE_CHG" in self.home.log("debug.log")))
        # The server keeps the tree and its socket; with its settings gone from the
        # registry a connection can only be answered with the "cannot serve" text.
        reply = http_exchange(self.ports[0])
        self.assertTrue(reply.startswith(b"HTTP/1.0 503"), reply[:100])
        self.assertIn(b"could not take on your request", reply)

    def test_new_tree_enters_stopped_and_serves_once_started(self):
        port = free_port()
        rc, tree = self.cc.create_tree("127.0.0.1", port, os.path.join(self.home.dir, "htdocs"))
        self.assertEqual((rc, tree), (0, 2))
        # Never started by its creation: reported stopped, nothing listens.
        self.assertTrue(self.cc.wait_status(2, STOPPED))
        self.assertTrue(refused_at_tcp(port))
        self.assertEqual(self.cc.send(RM_DT_START, 2), 0)
        self.assertTrue(self.cc.wait_status(2, RUNNING))
        self.assertTrue(is_served(http_exchange(port)))

    def test_starting_a_tree_on_the_port_of_a_running_tree_reports_it_stopped(self):
        rc, tree = self.cc.create_tree("127.0.0.1", self.ports[0],
                                       os.path.join(self.home.dir, "htdocs"))
        self.assertEqual(rc, 0)
        self.assertTrue(self.cc.wait_status(tree, STOPPED))
        self.assertEqual(self.cc.send(RM_DT_START, tree), 0)
        # The start is carried out before a later pause of tree 1.
        self.assertEqual(self.cc.send(RM_DT_PAUSE, 1), 0)
        self.assertTrue(self.cc.wait_status(1, PAUSED))
        self.assertEqual(self.cc.status(tree), STOPPED)

    def test_reopen_message_opens_the_logs_afresh(self):
        error_log = os.path.join(self.home.dir, "logs", "error.log")
        moved = error_log + ".old"
        http_exchange(self.ports[0], b"GET /before-move HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "before-move" in self.home.log("error.log")))
        os.rename(error_log, moved)
        self.assertEqual(self.cc.send(0x8000, 0), 0)
        self.assertTrue(wait_for(lambda: os.path.exists(error_log)))
        def logged_afresh():
            http_exchange(self.ports[0], b"GET /after-reopen HTTP/1.0\r\n\r\n")
            return "after-reopen" in self.home.log("error.log")
        self.assertTrue(wait_for(logged_afresh, step=0.1))
        self.assertNotIn("before-move", self.home.log("error.log"))

    def test_stop_of_the_server_ends_the_process_and_reports_it_stopped(self):
        self.assertEqual(self.cc.send(RM_DT_STOP, 0), 0)
        self.assertEqual(self.server.wait_exit(), 0)
        self.assertTrue(self.cc.wait_status(0, STOPPED))
        self.assertEqual(self.cc.status(1), STOPPED)
        self.assertIn("Logging stopped", self.home.log("debug.log"))


class BusyAndIdle(ServerTestCase):
    server_args = ("/x", "0x1000")   # trace the request line of every connection

    def requests_read(self, path):
        return sum(1 for l in self.home.log("debug.log").splitlines()
                   if l.startswith("00001000 ") and l.rstrip('"').endswith(" " + path))

    def test_ten_parallel_connections_give_one_busy_and_one_idle(self):
        port = self.ports[0]
        # The probes of the start-up may still be ending: one whole exchange and its idle
        # message first, so that no connection is open when the ten begin.
        http_exchange(port)
        self.assertTrue(wait_for(lambda: self.cc.received({RM_SRV_IDLE})))
        time.sleep(0.3)
        with self.cc.lock:
            self.cc.messages.clear()
        clients = []
        try:
            for _ in range(10):
                s = socket.create_connection(("127.0.0.1", port), timeout=20)
                # The request line without the blank line: every worker waits for headers.
                s.sendall(b"GET /parallel HTTP/1.0\r\n")
                clients.append(s)
            # All ten are being served at once before any of them may end.
            self.assertTrue(wait_for(lambda: self.requests_read("/parallel") == 10),
                            self.home.log("debug.log"))
            for s in clients:
                s.sendall(b"\r\n")
            replies = [read_to_end(s) for s in clients]
        finally:
            for s in clients:
                s.close()
        for reply in replies:
            self.assertTrue(is_served(reply), reply[:100])
        self.assertTrue(wait_for(lambda: self.cc.received({RM_SRV_IDLE})))
        # Nothing else follows once the last connection has ended.
        time.sleep(0.3)
        self.assertEqual(self.cc.received({RM_SRV_BUSY, RM_SRV_IDLE}),
                         [(RM_SRV_BUSY, 0), (RM_SRV_IDLE, 0)])


class LiveSettings(ServerTestCase):
    def test_debug_mask_changed_live_traces_the_next_request(self):
        http_exchange(self.ports[0], b"GET /before-change HTTP/1.0\r\n\r\n")
        self.assertEqual(self.cc.set_server("DebugMask", "0x1000"), 0)
        def traced():
            http_exchange(self.ports[0], b"GET /after-change HTTP/1.0\r\n\r\n")
            return "after-change" in self.home.log("debug.log")
        self.assertTrue(wait_for(traced, step=0.1))
        debug = self.home.log("debug.log")
        self.assertNotIn("before-change", debug)
        self.assertTrue(any(line.startswith("00001000 ") and "after-change" in line
                            for line in debug.splitlines()), debug)

    def test_log_name_changed_live_reopens_the_logs(self):
        new_error_log = os.path.join(self.home.dir, "logs", "renamed-error.log")
        self.assertEqual(self.cc.set_server("ErrorLog", new_error_log), 0)
        # Requests served before the server has taken the change still go to the old
        # file; once one reaches the new file, every later one does.
        def logged_in_new_file():
            http_exchange(self.ports[0], b"GET /to-the-new-log HTTP/1.0\r\n\r\n")
            return "to-the-new-log" in self.home.log("renamed-error.log")
        self.assertTrue(wait_for(logged_in_new_file, step=0.1))
        http_exchange(self.ports[0], b"GET /after-the-switch HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "after-the-switch" in self.home.log("renamed-error.log")))
        self.assertNotIn("after-the-switch", self.home.log("error.log"))

if __name__ == "__main__":
    unittest.main()
