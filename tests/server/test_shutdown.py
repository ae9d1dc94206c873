"""How the server ends: SIGTERM awaits open connections, SIGQUIT cuts them; the run mode
and the command-line options; a server without trees."""

import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import (is_served, ControlCenter, Home, RUNNING, STOPPED, Server, ServerTestCase,
                             free_port, http_exchange, read_to_end, wait_for)


def open_half_request(port, path="/awaited"):
    """A connection whose request line is sent but whose headers are not finished."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n")
    return s


class Ending(ServerTestCase):
    def wait_serving(self):
        # The connection is being served once the server has told the Control Center
        # it is busy.
        self.assertTrue(wait_for(lambda: self.cc.received({0x10000000})))

    def test_sigterm_awaits_the_open_connection_then_ends(self):
        s = open_half_request(self.ports[0])
        try:
            self.wait_serving()
            self.server.signal(signal.SIGTERM)
            # The listener is closed at once: no new connection is taken.
            self.assertTrue(wait_for(lambda: self._refused(self.ports[0])))
            s.sendall(b"\r\n")
            reply = read_to_end(s)
        finally:
            s.close()
        self.assertTrue(is_served(reply), reply[:100])
        self.assertEqual(self.server.wait_exit(), 0)
        # The awaited request was logged before the logger stopped.
        self.assertIn("GET /awaited HTTP/1.0", self.home.log("error.log"))
        debug = self.home.log("debug.log")
        self.assertIn("Logging stopped", debug)
        self.assertEqual(self.cc.status(1), STOPPED)

    def test_sigquit_cuts_the_open_connection(self):
        s = open_half_request(self.ports[0], "/cut")
        try:
            self.wait_serving()
            self.server.signal(signal.SIGQUIT)
            reply = read_to_end(s)
        finally:
            s.close()
        self.assertEqual(reply, b"")
        self.assertEqual(self.server.wait_exit(), 0)
        self.assertIn("Logging stopped", self.home.log("debug.log"))

    def test_force_exit_setting_makes_sigterm_cut_connections(self):
        self.assertEqual(self.cc.set_server("ForceExit", 1), 0)
        # The setting has reached the server once a later message has been carried out.
        self.assertEqual(self.cc.send(0x4, 1), 0)
        self.assertTrue(self.cc.wait_status(1, 0x200000))
        self.assertEqual(self.cc.send(0x8, 1), 0)
        self.assertTrue(self.cc.wait_status(1, RUNNING))
        s = open_half_request(self.ports[0], "/forced")
        try:
            self.wait_serving()
            self.server.signal(signal.SIGTERM)
            reply = read_to_end(s)
        finally:
            s.close()
        self.assertEqual(reply, b"")
        self.assertEqual(self.server.wait_exit(), 0)

    @staticmethod
    def _refused(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                return False
        except ConnectionRefusedError:
            return True
        except ConnectionResetError:
            return False   # the socket was closing as it took the connection: ask again


class StartUp(unittest.TestCase):
    def start(self, args=(), trees=None):
        port = free_port()
        # The service marker selects the service installation's settings.
        kind = "--service" if args[-2:] == ("1", "Serv") else "--application"
        home = Home(trees if trees is not None else [("127.0.0.1", port)], kind)
        server = Server(home, args)
        self.addCleanup(server.close)
        return home, server, port

    def test_no_tree_ends_the_server_at_once(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        cc = ControlCenter(home)
        try:
            self.assertEqual(cc.delete_tree(1), 0)
        finally:
            cc.close()
        server = Server(home)
        self.addCleanup(server.close)
        self.assertEqual(server.wait_exit(), 0)
        self.assertIn("No document tree is configured", server.stderr_text())
        self.assertIn("No document tree is configured", home.log("debug.log"))

    def test_tree_on_a_port_in_use_is_dropped_and_reported(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(busy.close)
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        free = free_port()
        home, server, _ = self.start(trees=[("127.0.0.1", taken), ("127.0.0.1", free)])
        server.wait_listening(free)
        self.assertTrue(is_served(http_exchange(free)))
        self.assertIn("The port %d could not be bound" % taken,
                      wait_for(lambda: home.log("debug.log") if "could not be bound"
                               in home.log("debug.log") else ""))

    def test_debug_option_overrides_the_registry_in_application_mode(self):
        home, server, port = self.start(args=("/x", "0x1000"))
        server.wait_listening(port)
        http_exchange(port, b"GET /option-traced HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "option-traced" in home.log("debug.log")))

    def test_service_marker_runs_service_mode_without_systemd(self):
        home, server, port = self.start(args=("1", "Serv"))
        server.wait_listening(port)
        self.assertTrue(is_served(http_exchange(port)))
        self.assertTrue(wait_for(lambda: "started as a service" in home.log("debug.log")))
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(), 0)

    def test_service_states_go_to_the_notify_socket(self):
        port = free_port()
        home = Home([("127.0.0.1", port)], "--service")
        path = os.path.abspath(os.path.join(home.dir, "notify.sock"))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.settimeout(20)
        home.env["NOTIFY_SOCKET"] = path
        server = Server(home, ("1", "Serv"))
        self.addCleanup(server.close)
        states = []
        while not any("READY=1" in s for s in states):
            states.append(listener.recv(4096).decode())
        self.assertEqual(states, [
            "STATUS=SERVICE_START_PENDING (check point 1)",
            "STATUS=SERVICE_START_PENDING (check point 3)",
            "STATUS=SERVICE_START_PENDING (check point 2)",
            "STATUS=SERVICE_START_PENDING (check point 4)",
            "STATUS=SERVICE_START_PENDING (check point 5)",
            "STATUS=SERVICE_START_PENDING (check point 6)",
            "READY=1\nSTATUS=SERVICE_RUNNING",
        ])
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(), 0)
        ending = []
        while not ending or ending[-1] != "STATUS=SERVICE_STOPPED":
            ending.append(listener.recv(4096).decode())
        self.assertEqual(ending[0], "STOPPING=1\nSTATUS=SERVICE_STOP_PENDING (check point 1)")

    def test_application_mode_says_nothing_to_the_notify_socket(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        path = os.path.abspath(os.path.join(home.dir, "notify.sock"))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        home.env["NOTIFY_SOCKET"] = path
        server = Server(home)
        self.addCleanup(server.close)
        server.wait_listening(port)
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(), 0)
        listener.setblocking(False)
        with self.assertRaises(BlockingIOError):
            listener.recv(4096)

    def test_lower_case_marker_is_application_mode_and_options_then_count(self):
        home, server, port = self.start(args=("-x", "0x1000", "1", "serv"))
        server.wait_listening(port)
        self.assertTrue(wait_for(lambda: "started as an application" in home.log("debug.log")))
        http_exchange(port, b"GET /lower-case-marker HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: "lower-case-marker" in home.log("debug.log")))

    def test_library_that_cannot_be_loaded_is_reported_and_the_server_runs(self):
        home, server, port = self.start(args=("/l", "/nonexistent/libpelorin-missing.so"))
        server.wait_listening(port)
        self.assertTrue(is_served(http_exchange(port)))
        self.assertTrue(wait_for(lambda: "libpelorin-missing.so named on the command line could "
                                 "not be loaded" in home.log("debug.log")))

    def test_unreadable_message_texts_end_the_start_with_a_clear_error(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        os.makedirs(os.path.join(home.dir, "messages"), exist_ok=True)
        with open(os.path.join(home.dir, "messages", "pelorms1.mc"), "w") as f:
            f.write("MessageId=0x1\nLanguage=English\nonly one text\n.\n")
        server = Server(home)
        self.addCleanup(server.close)
        self.assertEqual(server.wait_exit(), 0)
        self.assertIn("cannot load the message texts", server.stderr_text())

    def test_options_have_no_effect_in_service_mode(self):
        home, server, port = self.start(args=("/x", "0x1000", "1", "Serv"))
        server.wait_listening(port)
        http_exchange(port, b"GET /service-untraced HTTP/1.0\r\n\r\n")
        # The request is logged (404) once it has been served; no trace line came first.
        self.assertTrue(wait_for(lambda: "service-untraced" in home.log("error.log")))
        self.assertNotIn("service-untraced", home.log("debug.log"))


if __name__ == "__main__":
    unittest.main()
