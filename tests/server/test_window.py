"""The server's window is a library of its own: it is mapped only in application mode
with a display (or --window), never with --no-window, without a display, or in service
mode, whatever the command line asks."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelorin_harness import Home, Server, free_port, http_exchange, is_served


def mapped(pid, name):
    with open("/proc/%d/maps" % pid) as maps:
        return name in maps.read()


class WindowLibrary(unittest.TestCase):
    def run_server(self, args, env_changes, kind="--application"):
        port = free_port()
        home = Home([("127.0.0.1", port)], kind=kind)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            home.env.pop(name, None)
        home.env.update(env_changes)
        server = Server(home, args)
        self.addCleanup(server.close)
        server.wait_listening(port)
        self.assertTrue(is_served(http_exchange(port)))
        return server

    def test_where_qt_is_loaded(self):
        rows = (
            # name, arguments, environment, kind, window expected
            ("offscreen with --window", ["--window"], {"QT_QPA_PLATFORM": "offscreen"}, "--application", True),
            ("a display", [], {"DISPLAY": ":97", "QT_QPA_PLATFORM": "offscreen"}, "--application", True),
            ("no display", [], {}, "--application", False),
            ("a display but --no-window", ["--no-window"], {"DISPLAY": ":97", "QT_QPA_PLATFORM": "offscreen"},
             "--application", False),
            ("service mode asked for a window", ["--window", "1", "Serv"],
             {"DISPLAY": ":97", "QT_QPA_PLATFORM": "offscreen"}, "--service", False),
        )
        for name, args, env, kind, expected in rows:
            with self.subTest(name):
                server = self.run_server(args, env, kind)
                pid = server.process.pid
                self.assertEqual(mapped(pid, "libpelorin-window.so"), expected)
                self.assertEqual(mapped(pid, "libQt6Widgets"), expected)
                self.assertEqual(mapped(pid, "libQt6Core"), expected)
                # With or without the window, SIGTERM stops the server cleanly.
                server.signal(signal.SIGTERM)
                self.assertEqual(server.wait_exit(), 0, server.stderr_text())


if __name__ == "__main__":
    unittest.main()
