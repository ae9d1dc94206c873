"""Faults around a real pelorin: a kill under load, a locked registry, a vanished log
folder, a full disk, a CGI program whose child never ends and a client that trickles."""

import fcntl
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("PELORIN_SOURCE_DIR", ""), "tests", "hostile"))

from hostile_harness import (BIN_DIR_LIB, ControlCenter, Home, ProcessFigures, Response,  # noqa: E402
                             RM_DT_CONTINUE, RM_DT_PAUSE, RUNNING, PAUSED, STOPPED, SERVER_KEY,
                             cgi_script, exchange, free_port, program, rm_commands,
                             sanitizer_report, set_server_dword, set_value, start_server, wait_for,
                             write_file)

OK_BODY = b"<html>fault</html>\n"
NETWORK_TIMEOUT = 3
LOST_LINE_TEXT = "was lost because the write failed"


def get(path):
    return ("GET %s HTTP/1.0\r\n\r\n" % path).encode()


class FaultCase(unittest.TestCase):
    """A fresh home and server per test; NetworkTimeOut and HeadTimeOut short."""

    def setUp(self):
        self.port = free_port()
        self.home = Home([("127.0.0.1", self.port)])
        self.root = os.path.join(self.home.dir, "htdocs")
        write_file(os.path.join(self.root, "ok.html"), OK_BODY)
        set_server_dword(self.home, "NetworkTimeOut", NETWORK_TIMEOUT)
        set_server_dword(self.home, "HeadTimeOut", NETWORK_TIMEOUT)
        self.prepare()
        self.server = start_server(self.home, [self.port])
        self.addCleanup(self.finish)

    def prepare(self):
        """Changes to the home before the server starts."""

    def finish(self):
        self.server.close()
        report = sanitizer_report(self.server)
        if report:
            raise AssertionError("pelorin reported: " + report)

    def served(self):
        return Response(exchange(self.port, get("/ok.html")) or b"").status == 200


STATUS_PROBE = """
import ctypes, os, sys, time
lib = ctypes.CDLL(os.path.join(sys.argv[1], "libcfgmate.so"))
# As the Control Center's view does: every announced message is taken off the queue, or
# the changes queued behind it are never applied to this process's mirror.
message = ctypes.create_string_buffer(4096)
callback = ctypes.CFUNCTYPE(None)(lambda: lib.RMGetMessage(message))
attached = lib.RMInitConfig(0, 0, 0, callback)
init = lib.RMInitTreeStatus() if sys.argv[2] == "init" else 0
def status(tree):
    value = ctypes.c_int32(0)
    return lib.RMGetServerStatus(tree, ctypes.byref(value)), value.value
# The new statuses reach this process's mirror through its own queue.
end = time.monotonic() + 5
while status(0)[1] != int(sys.argv[3]) and time.monotonic() < end:
    time.sleep(0.05)
print(attached, init, *status(0), *status(1))
lib.RMTermConfig()
"""


def library_environment(env):
    """The environment for loading libcfgmate.so into Python: a sanitizer build's runtime
    has to be loaded first, and Python's own leaks are not the library's."""
    listed = subprocess.run(["ldd", os.path.join(BIN_DIR_LIB, "libcfgmate.so")], capture_output=True,
                            text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in listed.splitlines()
                if "=>" in line and ("libasan" in line or "libubsan" in line)]
    env = dict(env)
    if runtimes:
        env["LD_PRELOAD"] = ":".join(runtimes)
        # Later options win: the leak check stays off whatever the caller's options say.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


class KillUnderLoad(FaultCase):
    def kill_under_load(self):
        stop = threading.Event()

        def load():
            while not stop.is_set():
                try:
                    exchange(self.port, get("/ok.html"), timeout=5)
                except OSError:
                    pass
        clients = [threading.Thread(target=load) for _ in range(6)]
        for t in clients:
            t.start()
        try:
            time.sleep(1.0)
            self.server.process.send_signal(signal.SIGKILL)
            self.server.process.wait(timeout=10)
        finally:
            stop.set()
            for t in clients:
                t.join()
        # The kill let go of every object the server held.
        self.assertEqual(self.held_objects(), [])

    def control_center_sees(self, init):
        """A Control Center attaching now: (attached, RMInitTreeStatus, server, tree 1)."""
        done = subprocess.run([sys.executable, "-c", STATUS_PROBE, BIN_DIR_LIB, init, str(STOPPED)],
                              env=library_environment(self.home.env), capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        attached, init_result, rc0, server, rc1, tree = (int(v) for v in done.stdout.split())
        self.assertEqual((attached, init_result, rc0, rc1), (0, 0, 0, 0), done.stdout)
        return server, tree

    def test_status_after_init_tree_status_reads_stopped_in_the_same_process(self):
        self.kill_under_load()
        self.assertEqual(self.control_center_sees("init"), (STOPPED, STOPPED))

    def test_killed_server_is_seen_stopped_and_starts_again(self):
        self.kill_under_load()
        self.control_center_sees("init")
        # The next Control Center reads the statuses RMInitTreeStatus stored.
        self.assertEqual(self.control_center_sees("read"), (STOPPED, STOPPED))

        # The server starts again on the same home; the queue carries requests both ways.
        self.server.close()
        self.server = start_server(self.home, [self.port])
        self.assertTrue(self.served())
        cc = ControlCenter(self.home)
        try:
            self.assertTrue(cc.wait_status(0, RUNNING))
            self.assertEqual(cc.send(RM_DT_PAUSE, 1), 0)
            self.assertTrue(cc.wait_status(1, PAUSED))
            self.assertEqual(cc.send(RM_DT_CONTINUE, 1), 0)
            self.assertTrue(cc.wait_status(1, RUNNING))
        finally:
            cc.close()
        self.assertTrue(self.served())

        # No named object outlives its holders: with everyone gone, none is left.
        self.server.close()
        self.assertEqual(self.held_objects(), [], "named objects still held after every process ended")

    def held_objects(self):
        """Named objects of the home that some process still holds (its lock file in run/)."""
        run = os.path.join(self.home.dir, "run")
        held = []
        for lock in os.listdir(run) if os.path.isdir(run) else []:
            with open(os.path.join(run, lock), "rb") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    held.append(lock)
        return held


class LockedRegistry(FaultCase):
    def test_calls_wait_or_fail_and_nothing_is_corrupted(self):
        database = os.path.join(self.home.dir, "registry", "machine.db")
        cc = ControlCenter(self.home)
        self.addCleanup(cc.close)
        holder = sqlite3.connect(database, isolation_level=None, timeout=10)
        holder.execute("BEGIN EXCLUSIVE")
        holder.execute("SELECT count(*) FROM sqlite_master").fetchall()
        held_from = time.monotonic()
        try:
            served_meanwhile = self.served()
            start = time.monotonic()
            result = cc.set_server("AccessTime", "0")
            took = time.monotonic() - start
        finally:
            time.sleep(max(0.0, 3.0 - (time.monotonic() - held_from)))
            holder.execute("COMMIT")
            holder.close()
        self.assertTrue(served_meanwhile, "the server stopped serving while the registry was locked")
        print("locked registry: RMSetServerProps answered %d after %.1f s" % (result, took))
        stored = subprocess.run([program("pelorin-reg"), "--home", self.home.dir, "query", SERVER_KEY,
                                 "/v", "AccessTime"], capture_output=True, text=True).stdout
        if result == 0:
            self.assertIn("0x0", stored)
        else:
            self.assertIn("0x1", stored, "a failed call changed the value")
        # A lock let go while a call waits: the call goes through.
        holder = sqlite3.connect(database, isolation_level=None, timeout=10, check_same_thread=False)
        holder.execute("BEGIN EXCLUSIVE")
        release = threading.Timer(2.0, lambda: (holder.execute("COMMIT"), holder.close()))
        release.start()
        start = time.monotonic()
        result = cc.set_server("AccessTime", "0")
        took = time.monotonic() - start
        release.join()
        self.assertEqual(result, 0, "a call that could wait for the lock failed")
        self.assertGreater(took, 1.0)
        # The store is whole and still takes writes.
        self.assertEqual(cc.set_server("AccessTime", "1"), 0)
        check = subprocess.run(["sqlite3", database, "PRAGMA integrity_check"], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.stdout.strip(), "ok", check.stderr)
        self.assertTrue(self.served())


class VanishingLogFolder(FaultCase):
    def prepare(self):
        # The debug log (where events are copied) lives outside the folder that goes.
        set_value(self.home, SERVER_KEY, "DebugLog", "REG_SZ", os.path.join(self.home.dir, "debug.log"))

    def test_serving_goes_on_and_lost_lines_are_reported(self):
        logs = os.path.join(self.home.dir, "logs")
        self.assertTrue(self.served())
        self.assertTrue(wait_for(lambda: "GET /ok.html" in self.home.log("access.log")))
        shutil.rmtree(logs)
        for _ in range(5):
            self.assertTrue(self.served())
        debug = os.path.join(self.home.dir, "debug.log")

        def reported():
            self.served()
            with open(debug, "rb") as f:
                return LOST_LINE_TEXT in f.read().decode("latin-1")
        self.assertTrue(wait_for(reported, step=0.2), "no event about the lost lines")
        # With the folder back, the next lines land in new files.
        os.makedirs(logs)

        def logging_again():
            exchange(self.port, get("/back-again"))
            return "/back-again" in self.home.log("error.log")
        self.assertTrue(wait_for(logging_again, step=0.2))


class FullDisk(FaultCase):
    def prepare(self):
        self.mount = os.path.join(self.home.dir, "small-disk")
        os.makedirs(self.mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.mount],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: " + (done.stderr.strip() or "mount failed"))
        self.addCleanup(lambda: subprocess.run(["umount", "-l", self.mount]))
        for name in ("AccessLog", "ErrorLog"):
            set_value(self.home, SERVER_KEY, name, "REG_SZ", os.path.join(self.mount, name.lower() + ".log"))
        set_value(self.home, SERVER_KEY, "DebugLog", "REG_SZ", os.path.join(self.home.dir, "debug.log"))

    def test_full_disk_loses_lines_reports_them_and_serves_on(self):
        filler = os.path.join(self.mount, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 1024) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        for _ in range(20):
            self.assertTrue(self.served())

        def reported():
            self.served()
            with open(os.path.join(self.home.dir, "debug.log"), "rb") as f:
                return LOST_LINE_TEXT in f.read().decode("latin-1")
        self.assertTrue(wait_for(reported, step=0.2), "no event about the lost lines")
        os.remove(filler)

        def logging_again():
            exchange(self.port, get("/room-again"))
            with open(os.path.join(self.mount, "errorlog.log"), "rb") as f:
                return b"/room-again" in f.read()
        self.assertTrue(wait_for(logging_again, step=0.2))
        # Lines cut by the full disk are ended, never glued to the next one.
        with open(os.path.join(self.mount, "accesslog.log"), "rb") as f:
            for line in f.read().split(b"\r\n")[:-1]:
                self.assertEqual(line.count(b'"GET '), 1, line)


class CgiChildThatNeverEnds(FaultCase):
    def prepare(self):
        self.pid_file = os.path.join(self.home.dir, "child.pid")
        cgi = os.path.join(self.home.dir, "cgi-bin")
        # The program ends at once and leaves a child behind that never ends.
        write_file(os.path.join(cgi, "leaver.cgi"), cgi_script(
            b"sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > '" + self.pid_file.encode() + b"'\n"
            b"printf 'Content-type: text/plain\\r\\n\\r\\nleft\\n' > \"$OUTPUT_FILE\""), 0o755)
        # The program waits for its child, which never ends.
        write_file(os.path.join(cgi, "waiter.cgi"), cgi_script(
            b"sleep 1000 &\necho $! > '" + self.pid_file.encode() + b".2'\nwait"), 0o755)

    def child_alive(self, path):
        with open(path) as f:
            pid = int(f.read())
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(") ")[-1][0] != "Z"
        except FileNotFoundError:
            return False

    def test_program_that_leaves_a_child_is_answered_at_once(self):
        start = time.monotonic()
        answer = Response(exchange(self.port, get("/cgi-bin/leaver.cgi"), timeout=NETWORK_TIMEOUT + 10))
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, b"left\n")
        self.assertLess(time.monotonic() - start, NETWORK_TIMEOUT)
        self.assertTrue(self.served())
        # What the program left running ends with its run.
        self.assertTrue(wait_for(lambda: not self.child_alive(self.pid_file), limit=5),
                        "the program's child outlived its run")

    def test_program_whose_child_never_ends_is_ended_with_it_at_the_time_out(self):
        figures = ProcessFigures(self.server.process.pid)
        fds_before = figures.fds()
        start = time.monotonic()
        answer = Response(exchange(self.port, get("/cgi-bin/waiter.cgi"), timeout=NETWORK_TIMEOUT + 15))
        took = time.monotonic() - start
        self.assertEqual(answer.status, 500, answer.raw)
        self.assertLess(took, NETWORK_TIMEOUT + 5)
        self.assertTrue(wait_for(lambda: not self.child_alive(self.pid_file + ".2"), limit=5),
                        "the program's child outlived the time-out")
        self.assertTrue(self.served())
        self.assertTrue(wait_for(lambda: figures.fds() <= fds_before, limit=5))
        # No spool file in the folder nor in its sub-folders.
        spool = os.path.join(self.home.dir, "spool")
        self.assertEqual([name for _, _, files in os.walk(spool) for name in files], [])


class UnreadableHive(unittest.TestCase):
    def test_the_start_failure_names_the_hive_file_and_what_is_wrong(self):
        home = Home([("127.0.0.1", free_port())])
        self.addCleanup(shutil.rmtree, home.dir, True)
        hive = os.path.join(home.dir, "registry", "machine.db")
        for leftover in (hive + "-wal", hive + "-shm"):
            if os.path.exists(leftover):
                os.remove(leftover)
        with open(hive, "wb") as f:
            f.write(b"this is no database\n" * 400)
        done = subprocess.run([program("pelorin")], env=home.env, capture_output=True, text=True, timeout=60)
        self.assertIn("could not attach to its configuration", done.stderr)
        self.assertIn(hive + ": the hive file is not a registry database", done.stderr)


class TricklingClient(FaultCase):
    def test_one_byte_a_second_is_cut_and_holds_only_its_own_worker(self):
        request = b"GET /ok.html HTTP/1.0\r\nX-Slow: " + b"s" * 60 + b"\r\n\r\n"
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        start = time.monotonic()
        cut_after = None
        others = []
        try:
            for byte in request:
                try:
                    s.sendall(bytes([byte]))
                except OSError:
                    cut_after = time.monotonic() - start
                    break
                others.append(self.served())
                s.settimeout(1.0)
                try:
                    if s.recv(100) == b"":
                        cut_after = time.monotonic() - start
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    cut_after = time.monotonic() - start
                    break
        finally:
            s.close()
        self.assertIsNotNone(cut_after, "never cut while it trickled for %.0f s" % (time.monotonic() - start))
        self.assertLess(cut_after, NETWORK_TIMEOUT + 3)
        self.assertTrue(others and all(others), "other clients were not served meanwhile")
        self.assertTrue(self.served())


if __name__ == "__main__":
    unittest.main()
