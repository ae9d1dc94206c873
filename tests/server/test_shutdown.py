"""How the server ends: a stop refuses new connections, closes those without a request at
once and gives requests in progress StopTimeOut; a second signal or SIGQUIT cuts them;
the signals a daemon is sent; exit codes; the run mode and the command-line options; a
server without trees or without a home."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import (is_served, ControlCenter, Home, RUNNING, STOPPED, Server, ServerTestCase,
                             TEST_ROOT, WAIT_LIMIT, free_port, http_exchange, program, read_to_end,
                             wait_for)

# Far below NetworkTimeOut (60 s): a stop that awaited an idle connection would miss it.
PROMPT_EXIT = 30


def open_half_request(port, path="/awaited"):
    """A connection whose request line is sent but whose headers are not finished."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n")
    return s


def open_request_in_progress(port, query="awaited"):
    """A POST to a CGI program whose head is complete and whose body is half sent: a
    request in progress (the server reads the body before it starts the program)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"POST /cgi-bin/hello.cgi?" + query.encode() +
              b" HTTP/1.0\r\nContent-Length: 10\r\n\r\n12345")
    return s


def set_server_value(home, name, value):
    key = "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server"
    subprocess.run([program("pelorin-reg"), "add", key, "/v", name, "/t", "REG_DWORD",
                    "/d", str(value), "/f"], env=home.env, check=True, stdout=subprocess.DEVNULL)


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False   # the socket was closing as it took the connection: ask again


class Ending(ServerTestCase):
    def wait_serving(self):
        # The connection is being served once the server has told the Control Center
        # it is busy.
        self.assertTrue(wait_for(lambda: self.cc.received({0x10000000})))

    def test_stop_closes_connections_without_a_request_at_once(self):
        s = open_half_request(self.ports[0])
        quiet = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=30)
        try:
            self.wait_serving()
            self.server.signal(signal.SIGTERM)
            self.assertEqual(read_to_end(s), b"")
            # The connection that sent nothing does not hold the stop either.
            self.assertEqual(self.server.wait_exit(PROMPT_EXIT), 0)
        finally:
            s.close()
            quiet.close()
        self.assertIn("Logging stopped", self.home.log("debug.log"))
        self.assertEqual(self.cc.status(1), STOPPED)

    def test_stop_gives_a_request_in_progress_its_grace(self):
        s = open_request_in_progress(self.ports[0])
        try:
            self.wait_serving()
            self.server.signal(signal.SIGTERM)
            # The listener is closed at once: no new connection is taken.
            self.assertTrue(wait_for(lambda: refused(self.ports[0])))
            # The console says what the server waits for.
            self.assertTrue(wait_for(lambda: "1 requests in progress get at most 5 seconds"
                                     in self.server.stderr_text()), self.server.stderr_text())
            s.sendall(b"67890")
            reply = read_to_end(s)
        finally:
            s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply[:100])
        self.assertIn(b"Request method: POST", reply)
        self.assertEqual(self.server.wait_exit(PROMPT_EXIT), 0)
        # The awaited request was logged before the logger stopped.
        self.assertIn("POST /cgi-bin/hello.cgi?awaited HTTP/1.0", self.home.log("access.log"))
        self.assertIn("Logging stopped", self.home.log("debug.log"))

    def test_sigquit_cuts_a_request_in_progress(self):
        s = open_request_in_progress(self.ports[0], "cut")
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
        s = open_request_in_progress(self.ports[0], "forced")
        try:
            self.wait_serving()
            self.server.signal(signal.SIGTERM)
            reply = read_to_end(s)
        finally:
            s.close()
        self.assertEqual(reply, b"")
        self.assertEqual(self.server.wait_exit(), 0)

    def test_usr1_reopens_the_logs_by_their_names(self):
        access = os.path.join(self.home.dir, "logs", "access.log")
        http_exchange(self.ports[0], b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_for(lambda: os.path.exists(access) and "GET / HTTP" in self.home.log("access.log")))
        os.rename(access, access + ".1")
        self.server.signal(signal.SIGUSR1)
        # Lines written after the reopen go to a new file of the old name.
        def logged_anew():
            http_exchange(self.ports[0], b"GET /?after-rotation HTTP/1.0\r\n\r\n")
            return "after-rotation" in self.home.log("access.log")
        self.assertTrue(wait_for(logged_anew, step=0.2))
        with open(access + ".1", encoding="latin-1") as rotated:
            self.assertNotIn("after-rotation", rotated.read())


class LongGrace(ServerTestCase):
    """A grace far longer than the test: only a second signal can end the wait in time."""

    def before_start(self):
        set_server_value(self.home, "StopTimeOut", 600)

    def test_second_signal_cuts_at_once(self):
        s = open_request_in_progress(self.ports[0], "second")
        try:
            self.assertTrue(wait_for(lambda: self.cc.received({0x10000000})))
            self.server.signal(signal.SIGINT)
            self.assertTrue(wait_for(lambda: "get at most 600 seconds"
                                     in self.server.stderr_text()), self.server.stderr_text())
            self.server.signal(signal.SIGINT)
            reply = read_to_end(s)
        finally:
            s.close()
        self.assertEqual(reply, b"")
        self.assertEqual(self.server.wait_exit(PROMPT_EXIT), 0)


class HangUp(unittest.TestCase):
    def start(self, ignore_hangup):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        # As nohup starts a program: SIGHUP ignored, which the program inherits.
        preexec = (lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) if ignore_hangup else None
        server = Server(home, preexec_fn=preexec)
        self.addCleanup(server.close)
        server.wait_listening(port)
        return server, port

    def test_ignored_hangup_stays_ignored(self):
        server, port = self.start(ignore_hangup=True)
        server.signal(signal.SIGHUP)
        # A request that follows the signal is still served.
        self.assertTrue(is_served(http_exchange(port)))
        self.assertIsNone(server.process.poll())
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(), 0)

    def test_hangup_stops_an_application_started_from_a_terminal(self):
        server, _ = self.start(ignore_hangup=False)
        server.signal(signal.SIGHUP)
        self.assertEqual(server.wait_exit(), 0)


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
        self.assertEqual(server.wait_exit(), 1)
        self.assertIn("No document tree is configured", server.stderr_text())
        self.assertIn("No document tree is configured", home.log("debug.log"))

    def test_a_configuration_that_cannot_be_attached_ends_the_start_with_a_failure(self):
        port = free_port()
        home = Home([("127.0.0.1", port)])
        # Without its MIME type file setting the registry manager refuses to attach.
        subprocess.run([program("pelorin-reg"), "delete", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server",
                        "/v", "MIMETypes", "/f"], env=home.env, check=True, stdout=subprocess.DEVNULL)
        server = Server(home)
        self.addCleanup(server.close)
        self.assertEqual(server.wait_exit(), 1)
        self.assertIn("could not attach to its configuration", server.stderr_text())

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
        self.assertIn("The address 127.0.0.1:%d could not be bound for the document tree" % taken,
                      wait_for(lambda: home.log("debug.log") if "could not be bound"
                               in home.log("debug.log") else ""))

    def test_only_tree_on_a_port_in_use_ends_the_server_with_a_failure(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(busy.close)
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        home, server, _ = self.start(trees=[("127.0.0.1", taken)])
        self.assertEqual(server.wait_exit(), 1)
        text = server.stderr_text()
        self.assertIn("The address 127.0.0.1:%d could not be bound for the document tree" % taken, text)
        self.assertIn("Address already in use", text)
        self.assertIn("None of the configured document trees could be started", text)
        self.assertNotIn("No document tree is configured", text)

    def test_running_server_names_its_trees_and_logs(self):
        home, server, port = self.start()
        server.wait_listening(port)
        text = wait_for(lambda: server.stderr_text() if "The logs are" in server.stderr_text() else "")
        self.assertIn("answers on http://127.0.0.1:%d/" % port, text)
        self.assertIn(os.path.join(home.dir, "logs", "access.log"), text)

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

    def test_service_stop_closes_a_waiting_connection_at_once(self):
        port = free_port()
        home = Home([("127.0.0.1", port)], "--service")
        # Request paths are traced, so the test sees its connection being served.
        subprocess.run([program("pelorin-reg"), "add",
                        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pelorin\\Parameters\\Server",
                        "/v", "DebugMask", "/t", "REG_DWORD", "/d", "0x1000", "/f"],
                       env=home.env, check=True, stdout=subprocess.DEVNULL)
        server = Server(home, ("1", "Serv"))
        self.addCleanup(server.close)
        server.wait_listening(port)
        s = open_half_request(port)
        try:
            self.assertTrue(wait_for(lambda: "/awaited" in home.log("debug.log")))
            server.signal(signal.SIGTERM)
            self.assertEqual(read_to_end(s), b"")
            self.assertEqual(server.wait_exit(PROMPT_EXIT), 0)
        finally:
            s.close()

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
        self.assertEqual(server.wait_exit(), 1)
        self.assertIn("cannot load the message texts", server.stderr_text())

    def test_options_have_no_effect_in_service_mode(self):
        home, server, port = self.start(args=("/x", "0x1000", "1", "Serv"))
        server.wait_listening(port)
        http_exchange(port, b"GET /service-untraced HTTP/1.0\r\n\r\n")
        # The request is logged (404) once it has been served; no trace line came first.
        self.assertTrue(wait_for(lambda: "service-untraced" in home.log("error.log")))
        self.assertNotIn("service-untraced", home.log("debug.log"))


class NoHome(unittest.TestCase):
    def run_server(self, args, home):
        env = dict(os.environ, PELORIN_HOME=home)
        return subprocess.run([program("pelorin"), *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=WAIT_LIMIT)

    def test_start_without_a_home_creates_nothing_and_fails(self):
        os.makedirs(TEST_ROOT, exist_ok=True)
        parent = tempfile.mkdtemp(prefix="nohome-", dir=TEST_ROOT)
        self.addCleanup(shutil.rmtree, parent, True)
        for home in (os.path.join(parent, "missing"), parent):   # absent, and empty
            with self.subTest(home=home):
                done = self.run_server([], home)
                self.assertEqual(done.returncode, 1)
                self.assertIn(home, done.stderr)
                self.assertIn("pelorin-setup --home", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(home, "registry")))

    def test_help_prints_the_usage_without_a_home(self):
        os.makedirs(TEST_ROOT, exist_ok=True)
        home = os.path.join(tempfile.mkdtemp(prefix="nohome-", dir=TEST_ROOT), "missing")
        done = self.run_server(["--help"], home)
        self.assertEqual(done.returncode, 0)
        self.assertIn("Usage: pelorin", done.stdout)
        self.assertFalse(os.path.exists(home))


if __name__ == "__main__":
    unittest.main()
