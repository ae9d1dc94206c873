"""CGI/1.1 programs through the real server (alias type "StdCGI"): the meta-variables,
shell, Python and Perl programs reading a query and a form, a body of megabytes on
standard input, output passed on as it is written, nph output, standard error in the
error log, redirects, the faults that must never hold a worker, and a real program from
the system's own packages (git's http-backend) serving a clone."""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from pelorin_harness import ServerTestCase, http_exchange, program, read_to_end as read_all, wait_for  # noqa: E402

PROGRAMS = os.path.join(HERE, "stdcgi")
TREE_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1"
SERVER_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\Server"
GIT_BACKEND_DIR = "/usr/lib/git-core"


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class StandardCgiCase(ServerTestCase):
    settings = {"NetworkTimeOut": 30}

    def reg(self, *args):
        subprocess.run([program("pelorin-reg"), "--home", self.home.dir, *args], check=True,
                       stdout=subprocess.DEVNULL)

    def before_start(self):
        home = self.home.dir
        self.bin = os.path.join(home, "bin")
        os.makedirs(self.bin)
        for name in os.listdir(PROGRAMS):
            shutil.copy(os.path.join(PROGRAMS, name), os.path.join(self.bin, name))
            os.chmod(os.path.join(self.bin, name), 0o755)
        with open(os.path.join(home, "htdocs", "page.htm"), "w") as f:
            f.write("<P>the page</P>\n")
        self.pids = os.path.join(home, "pids")
        self.go = os.path.join(home, "go")
        self.repos = os.path.join(home, "repos")
        self.reg("add", TREE_KEY + r"\/\bin", "/v", "StdCGI", "/d", self.bin)
        self.reg("add", TREE_KEY + r"\/\git", "/v", "StdCGI", "/d", GIT_BACKEND_DIR)
        self.reg("add", TREE_KEY, "/v", "Alias", "/t", "REG_MULTI_SZ", "/d",
                 r"/icons/Standard\0/cgi-bin/CGI\0/bin/StdCGI\0/git/StdCGI", "/f")
        for name, value in self.settings.items():
            self.reg("add", SERVER_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
        self.home.env["PELORIN_TEST_PIDS"] = self.pids
        self.home.env["PELORIN_TEST_GO"] = self.go
        self.home.env["GIT_PROJECT_ROOT"] = self.repos
        self.home.env["GIT_HTTP_EXPORT_ALL"] = "1"
        self.home.env["HTTP_PROXY"] = "http://server-own-proxy.test/"

    def get(self, path, headers=(), method="GET", body=b""):
        request = ("%s %s HTTP/1.0\r\n" % (method, path)).encode("latin-1")
        for header in headers:
            request += header.encode("latin-1") + b"\r\n"
        if body or method == "POST":
            request += b"Content-Length: %d\r\n" % len(body)
        request += b"\r\n" + body
        return http_exchange(self.ports[0], request, timeout=60)

    def read_pids(self):
        self.assertTrue(wait_for(lambda: os.path.exists(self.pids)), "the program never started")
        with open(self.pids) as f:
            return [int(word) for word in f.read().split()]

    def assert_gone(self, pid):
        def gone():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (FileNotFoundError, ProcessLookupError):
                return True
        self.assertTrue(wait_for(gone), "process %d still runs" % pid)


class Programs(StandardCgiCase):
    FORM = "application/x-www-form-urlencoded"

    def test_meta_variables(self):
        head, body = split_reply(self.get(
            "/bin/env.sh/extra/path?a=1&b=%41+c", headers=(
                "User-Agent: tester/1", "Accept: text/html", "X-Forwarded-For: 1.2.3.4",
                "Proxy: http://evil.test/", "Proxy-Connection: keep", "Cookie: c=1",
                "Authorization: Basic dTpw")))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        env = dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["QUERY_STRING"], "a=1&b=%41+c")
        self.assertEqual(env["PATH_INFO"], "/extra/path")
        self.assertEqual(env["PATH_TRANSLATED"], os.path.join(self.home.dir, "htdocs", "extra", "path"))
        self.assertEqual(env["SCRIPT_NAME"], "/bin/env.sh")
        self.assertEqual(env["REQUEST_METHOD"], "GET")
        self.assertEqual(env["SERVER_PORT"], str(self.ports[0]))
        self.assertEqual(env["SERVER_PROTOCOL"], "HTTP/1.0")
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertIn("SERVER_NAME", env)
        self.assertIn("SERVER_SOFTWARE", env)
        self.assertEqual(env["HTTP_USER_AGENT"], "tester/1")
        self.assertEqual(env["HTTP_ACCEPT"], "text/html")
        self.assertEqual(env["HTTP_X_FORWARDED_FOR"], "1.2.3.4")
        self.assertEqual(env["HTTP_COOKIE"], "c=1")
        for withheld in ("HTTP_PROXY", "HTTP_PROXY_CONNECTION", "HTTP_AUTHORIZATION",
                         "CONTENT_LENGTH", "CONTENT_TYPE", "OUTPUT_FILE", "CONTENT_FILE", "AUTH_TYPE",
                         "REMOTE_USER"):
            self.assertNotIn(withheld, env)
        self.assertNotIn(b"dTpw", body)
        self.assertNotIn(b"server-own-proxy", body)
        self.assertNotIn("arg", env)   # a query with '=' gives no arguments

    def test_search_query_gives_decoded_arguments(self):
        _, body = split_reply(self.get("/bin/env.sh?one+two%20three"))
        self.assertEqual([l for l in body.decode().splitlines() if l.startswith("arg=")],
                         ["arg=one", "arg=two three"])

    def test_each_language_reads_a_query_and_a_form(self):
        form = b"name=Ann+Lee&x=1&x=2"
        for program_name in ("form.py", "form.pl"):
            with self.subTest(program=program_name):
                head, body = split_reply(self.get("/bin/%s?name=Bob&y=%%26" % program_name))
                self.assertRegex(head, r"^HTTP/1.0 20[01] ")
                self.assertEqual(body.decode().splitlines(), ["name=Bob", "y=&"])
                head, body = split_reply(self.get("/bin/" + program_name, method="POST", body=form,
                                                  headers=("Content-Type: " + self.FORM,)))
                self.assertRegex(head, r"^HTTP/1.0 20[01] ")
                self.assertEqual(body.decode().splitlines(), ["name=Ann Lee", "x=1,2"])
        head, body = split_reply(self.get("/bin/form.py?a=b"))
        self.assertTrue(head.startswith("HTTP/1.0 201 Made"), head)
        # A program that ended with its answer has the answer's length told.
        self.assertIn("\r\nContent-length: %d" % len(body), head)
        self.assertIn("\r\nX-Program: python", head)
        self.assertIn("Content-type: text/plain", head)
        _, body = split_reply(self.get("/bin/form.sh?q=1&r"))
        self.assertEqual(body.decode().splitlines(), ["gateway=CGI/1.1", "method=GET", "query=q=1&r"])
        _, body = split_reply(self.get("/bin/form.sh", method="POST", body=form,
                                       headers=("Content-Type: " + self.FORM,)))
        self.assertEqual(body.decode().splitlines(),
                         ["gateway=CGI/1.1", "method=POST", "query=", "length=%d" % len(form),
                          "type=" + self.FORM, "body=" + form.decode()])

    def test_a_body_of_megabytes_comes_back_whole(self):
        data = os.urandom(6 * 1024 * 1024)
        head, body = split_reply(self.get("/bin/echo.sh", method="POST", body=data,
                                          headers=("Content-Type: application/octet-stream",)))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(len(body), len(data))
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_a_body_reaches_the_program_exactly_however_it_arrives(self):
        # (name, the body, the bytes sent with the head, bytes sent after the length)
        form = b"name=Ann+Lee&x=1&x=2"
        rows = [
            ("with the head", form, len(form), b""),
            ("after the head", form, 0, b""),
            ("half with the head", form, len(form) // 2, b""),
            ("more than the head's read holds", os.urandom(20000), 20000, b""),
            ("followed by bytes past its length", form, len(form), b"GET /page.htm HTTP/1.0\r\n\r\n"),
        ]
        for name, data, with_head, extra in rows:
            with self.subTest(name):
                head = (b"POST /bin/echo.sh HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(data))
                with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=60) as s:
                    s.sendall(head + data[:with_head] + (extra if with_head == len(data) else b""))
                    if with_head < len(data):
                        time.sleep(0.3)
                        s.sendall(data[with_head:] + extra)
                    reply = read_all(s)
                head_text, body = split_reply(reply)
                self.assertTrue(head_text.startswith("HTTP/1.0 200"), head_text)
                self.assertEqual(body, data)

    def test_a_program_that_answers_before_it_reads_its_body(self):
        # Both pipes fill: the server must take the answer while it still feeds the body.
        data = os.urandom(4 * 1024 * 1024)
        head, body = split_reply(self.get("/bin/answer-first.py", method="POST", body=data))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(body, b"a" * (1 << 20) + b"\n" + hashlib.sha256(data).hexdigest().encode() + b"\n")

    def test_head_gets_the_head_only(self):
        head, body = split_reply(self.get("/bin/form.py?a=b", method="HEAD"))
        self.assertTrue(head.startswith("HTTP/1.0 201 Made"), head)
        self.assertEqual(body, b"")

    def test_output_reaches_the_client_as_it_is_written(self):
        with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=60) as s:
            s.sendall(b"GET /bin/stream.py HTTP/1.0\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received or len(received.partition(b"\r\n\r\n")[2]) < 1000:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the reply ended before its first piece: %r" % received[:200])
                received += chunk
            # The program waits for this file before it writes the rest: the first
            # piece came while it ran.
            open(self.go, "w").close()
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                received += chunk
        head, body = split_reply(received)
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertNotIn("Content-length", head)   # sent before its end was known
        piece = bytes(range(256)) * 400
        self.assertEqual(len(body), 102 * len(piece))
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(piece * 102).hexdigest())

    def test_nph_output_goes_out_unchanged(self):
        self.assertEqual(self.get("/bin/nph-raw.sh"), b"HTTP/1.0 299 Odd\r\nX-Raw: yes\r\n\r\nraw body")

    def test_standard_error_lines_go_to_the_error_log(self):
        _, body = split_reply(self.get("/bin/stderr.sh"))
        self.assertEqual(body, b"ok\n")
        program_path = os.path.join(self.bin, "stderr.sh")

        def logged():
            log = self.home.log("error.log")
            return all(("%s: %s" % (program_path, text)) in log
                       for text in ("first complaint", "second complaint"))
        self.assertTrue(wait_for(logged), self.home.log("error.log"))

    def test_redirects(self):
        head, _ = split_reply(self.get("/bin/redirect.sh"))
        self.assertTrue(head.startswith("HTTP/1.0 302"), head)
        self.assertIn("Location: http://elsewhere.test/x", head)
        head, body = split_reply(self.get("/bin/redirect.sh?local"))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(body, b"<P>the page</P>\n")
        head, _ = split_reply(self.get("/bin/redirect.sh?loop"))
        self.assertTrue(head.startswith("HTTP/1.0 500"), head)

    def test_a_header_with_a_lone_cr_is_refused(self):
        reply = self.get("/bin/badheader.sh")
        self.assertTrue(reply.startswith(b"HTTP/1.0 500"), reply[:200])
        self.assertNotIn(b"X-Bad", reply)

    def test_a_program_that_leaves_a_process_holding_its_output_is_answered(self):
        start = time.monotonic()
        head, body = split_reply(self.get("/bin/daemon.sh"))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(body, b"done\n")
        self.assertLess(time.monotonic() - start, 25, "the reply waited for the time-out")
        for pid in self.read_pids():
            self.assert_gone(pid)

    def test_a_program_that_closes_its_output_and_never_reads_its_body_is_answered(self):
        start = time.monotonic()
        head, body = split_reply(self.get("/bin/closes.sh", method="POST", body=b"z" * (4 << 20)))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(body, b"not read\n")
        self.assertLess(time.monotonic() - start, 25, "the reply waited for the time-out")
        for pid in self.read_pids():
            self.assert_gone(pid)

    def test_a_real_cgi_program_serves_a_clone(self):
        if not os.access(os.path.join(GIT_BACKEND_DIR, "git-http-backend"), os.X_OK):
            self.skipTest("git's http-backend is not installed")
        source = os.path.join(self.home.dir, "work")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
        subprocess.run(git + ["init", "-q", source], check=True)
        with open(os.path.join(source, "file.txt"), "w") as f:
            f.write("through pelorin\n")
        subprocess.run(git + ["-C", source, "add", "file.txt"], check=True)
        subprocess.run(git + ["-C", source, "commit", "-q", "-m", "one"], check=True)
        os.makedirs(self.repos)
        subprocess.run(git + ["clone", "-q", "--bare", source, os.path.join(self.repos, "r.git")], check=True)
        target = os.path.join(self.home.dir, "clone")
        env = dict(os.environ, GIT_TERMINAL_PROMPT="0", no_proxy="*", NO_PROXY="*")
        env.pop("http_proxy", None)
        env.pop("HTTP_PROXY", None)
        url = "http://127.0.0.1:%d/git/git-http-backend/r.git" % self.ports[0]
        subprocess.run(git + ["clone", "-q", url, target], check=True, env=env, timeout=120)
        with open(os.path.join(target, "file.txt")) as f:
            self.assertEqual(f.read(), "through pelorin\n")
        access = self.home.log("access.log")
        self.assertIn("git-upload-pack", access)


class TimeOut(StandardCgiCase):
    settings = {"NetworkTimeOut": 2}

    def test_a_program_past_its_time_out_gets_500_and_is_gone(self):
        reply = self.get("/bin/sleep.sh")
        self.assertTrue(reply.startswith(b"HTTP/1.0 500"), reply[:200])
        for pid in self.read_pids():
            self.assert_gone(pid)


if __name__ == "__main__":
    unittest.main()
