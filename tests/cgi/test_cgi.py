"""CGI runs through the real server: the DOS CGI environment and arguments, the Windows
CGI profile and its form fields, the output cases, non-parsed output, the spool files
with and without the trace option, the time-out and a tree stopped with ForceExit."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from pelorin_harness import (RM_DT_STOP, STOPPED, ServerTestCase, http_exchange, program,  # noqa: E402
                             read_to_end, wait_for)

FIXTURES = os.path.join(HERE, "fixtures")
TREE_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1"
SERVER_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\Server"
CGI_NAMES = ["AUTH_TYPE", "CONTENT_FILE", "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE",
             "HTTP_ACCEPT", "HTTP_USER_AGENT", "OUTPUT_FILE", "PATH_INFO", "PATH_TRANSLATED",
             "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER", "REQUEST_METHOD",
             "SCRIPT_NAME", "SERVER_ADMIN", "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL",
             "SERVER_SOFTWARE"]


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def section(text, start, end="--- "):
    """The lines of the probe's report between "--- start" and the next "--- " line."""
    lines = text.split("\n")
    begin = lines.index("--- " + start) + 1
    out = []
    for line in lines[begin:]:
        if line.startswith(end):
            break
        out.append(line)
    return out


def profile_sections(lines):
    sections = []
    for line in lines:
        if line.startswith("["):
            sections.append((line[1:-1], []))
        elif "=" in line and sections:
            key, _, value = line.partition("=")
            sections[-1][1].append((key, value))
    return sections


class CgiTestCase(ServerTestCase):
    settings = {}      # Parameters\Server values (REG_DWORD) set before the start

    def reg(self, *args):
        subprocess.run([program("pelorin-reg"), "--home", self.home.dir, *args], check=True,
                       stdout=subprocess.DEVNULL)

    def before_start(self):
        home = self.home.dir
        self.cgi_bin = os.path.join(home, "cgi-bin")
        self.wincgi = os.path.join(home, "wincgi")
        self.spool = os.path.join(home, "spool")
        self.pids = os.path.join(home, "pids")
        os.makedirs(self.wincgi)
        for name in os.listdir(FIXTURES):
            if name.endswith(".c"):
                continue
            target = os.path.join(self.cgi_bin, name)
            shutil.copy(os.path.join(FIXTURES, name), target)
            os.chmod(target, 0o755)
        for folder in (self.cgi_bin, self.wincgi):
            shutil.copy(program("pelorin-test-cgi-probe"), os.path.join(folder, "probe"))
        with open(os.path.join(self.cgi_bin, "data.txt"), "w") as f:
            f.write("no program\n")
        os.makedirs(os.path.join(self.cgi_bin, "folder"))
        with open(os.path.join(home, "htdocs", "page.htm"), "w") as f:
            f.write("<P>the page</P>\n")
        self.reg("add", TREE_KEY + r"\/\wincgi", "/v", "WinCGI", "/d", self.wincgi)
        self.reg("add", TREE_KEY, "/v", "Alias", "/t", "REG_MULTI_SZ", "/d",
                 r"/icons/Standard\0/cgi-bin/CGI\0/wincgi/WinCGI")
        for name, value in self.settings.items():
            self.reg("add", SERVER_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value))
        self.home.env["PELORIN_TEST_PIDS"] = self.pids

    def get(self, path, headers=(), method="GET", body=b"", protocol=" HTTP/1.0"):
        request = ("%s %s%s\r\n" % (method, path, protocol)).encode("latin-1")
        if protocol:
            for header in headers:
                request += header.encode("latin-1") + b"\r\n"
            if body:
                request += b"Content-length: %d\r\n" % len(body)
            request += b"\r\n" + body
        return http_exchange(self.ports[0], request)

    def probe(self, path, **kwargs):
        head, body = split_reply(self.get(path, **kwargs))
        self.assertTrue(head.startswith("HTTP/1.0 200 Ok"), head)
        return body.decode("latin-1")

    def spool_files(self):
        """The files in the spool folder and its sub-folders, as paths relative to it."""
        names = []
        for folder, _, files in os.walk(self.spool):
            relative = os.path.relpath(folder, self.spool)
            names += [name if relative == "." else os.path.join(relative, name) for name in files]
        return sorted(names)

    def in_spool(self, path, extension):
        """True for a spool file of the given extension in a sub-folder of the spool folder."""
        folder, name = os.path.split(path)
        return (os.path.dirname(folder) == self.spool and os.path.basename(folder).isdigit()
                and name.startswith("KS") and name.endswith(extension))

    def assert_gone(self, pid):
        def gone():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (FileNotFoundError, ProcessLookupError):
                return True
        self.assertTrue(wait_for(gone), "process %d still runs" % pid)

    def read_pids(self):
        self.assertTrue(wait_for(lambda: os.path.exists(self.pids)), "the program never started")
        with open(self.pids) as f:
            return [int(word) for word in f.read().split()]


class DosCgi(CgiTestCase):
    def test_path_info_and_url_arguments(self):
        text = self.probe("/cgi-bin/probe/p/q?name=Ann&x=1")
        self.assertIn("argc=2\nargv[1]=name~Ann&x~1\n", text)
        env = section(text, "env")
        self.assertIn("PATH_INFO=/p/q", env)
        self.assertIn("PATH_TRANSLATED=" + os.path.join(self.home.dir, "htdocs", "p", "q"), env)
        self.assertIn("QUERY_STRING=name~Ann&x~1", env)
        self.assertIn("SCRIPT_NAME=/cgi-bin/probe", env)
        self.assertIn("REQUEST_METHOD=GET", env)
        self.assertFalse([e for e in env if e.startswith("CONTENT_")], env)
        self.assertEqual(section(text, "content"), ["(none)", ""])

    def test_spool_files_while_the_program_runs(self):
        # A run with no body is never told of a content file and makes none.
        for method, body, extensions in (("GET", b"", ["acc", "out"]),
                                         ("POST", b"a=1", ["acc", "out", "tmp"])):
            names = self.probe("/cgi-bin/spool.cgi", method=method, body=body).split()
            self.assertEqual(sorted(name.rsplit(".", 1)[1] for name in names), extensions, names)
            self.assertTrue(all(name.startswith("KS") for name in names), names)
        self.assertEqual(self.spool_files(), [])

    def test_semicolon_query_gives_no_path_info(self):
        env = section(self.probe("/cgi-bin/probe;a=1?b=2"), "env")
        self.assertIn("QUERY_STRING=a~1?b~2", env)
        self.assertFalse([e for e in env if e.startswith("PATH_INFO=")])

    def test_environment_contents_and_order(self):
        text = self.probe("/cgi-bin/probe?q", headers=(
            "X-Forwarded-For: 1.2.3.4", "Proxy: http://evil:1/", "Authorization: Basic dTpw",
            "Proxy-Authorization: Basic c2VjcmV0", "X-A: 1", "X_A: 2",
            "Accept: text/html, image/gif; q=0.2, */*"))
        env = section(text, "env")
        names = [e.split("=", 1)[0] for e in env]
        # The server's own environment comes first, then the request's variables in order.
        self.assertLess(names.index("PELORIN_HOME"), names.index("GATEWAY_INTERFACE"))
        cgi = [n for n in names if n in CGI_NAMES or n.startswith("HTTP_")]
        # No user rule covers the program, so the name sent is unchecked: no AUTH_TYPE and
        # no REMOTE_USER vouch for it.
        self.assertEqual(cgi, ["GATEWAY_INTERFACE", "HTTP_ACCEPT", "HTTP_X_FORWARDED_FOR",
                               "HTTP_USER_AGENT", "OUTPUT_FILE", "QUERY_STRING", "REMOTE_ADDR",
                               "REQUEST_METHOD", "SCRIPT_NAME", "SERVER_ADMIN",
                               "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE"])
        self.assertIn("HTTP_X_FORWARDED_FOR=1.2.3.4", env)
        self.assertIn("HTTP_USER_AGENT=", env)
        self.assertIn("GATEWAY_INTERFACE=CGI/1.1 (DOS)", env)
        self.assertIn("SERVER_PORT=%d" % self.ports[0], env)
        self.assertIn("SERVER_PROTOCOL=HTTP/1.0", env)
        self.assertIn("PELORIN_TEST_PIDS=" + self.pids, env)
        self.assertNotIn("c2VjcmV0", text)
        self.assertNotIn("dTpw", text)
        # The accept file holds the types without parameters.
        accept_file = [e for e in env if e.startswith("HTTP_ACCEPT=")][0].split("=", 1)[1]
        self.assertTrue(self.in_spool(accept_file, ".acc"), accept_file)
        self.assertEqual(section(text, "accept"), ["text/html", "*/*"])

    def test_post_body_reaches_the_content_file(self):
        body = b"a=1&b=two"
        text = self.probe("/cgi-bin/probe", method="POST", body=body,
                          headers=("Content-type: application/x-www-form-urlencoded",))
        env = section(text, "env")
        self.assertIn("CONTENT_LENGTH=9", env)
        self.assertIn("CONTENT_TYPE=application/x-www-form-urlencoded", env)
        content = [e for e in env if e.startswith("CONTENT_FILE=")][0].split("=", 1)[1]
        self.assertTrue(self.in_spool(content, ".tmp"), content)
        self.assertEqual(section(text, "content")[0], "a=1&b=two")

    def test_url_arguments_come_after_the_script(self):
        # "?-s" is the script's argument, never an option of the interpreter of "#!".
        head, body = split_reply(self.get("/cgi-bin/args.cgi?-s+x%20y"))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(body, b"[-s+x%20y]\n")
        head, body = split_reply(self.get("/cgi-bin/args.cgi?a=1"))
        self.assertEqual(body, b"[a~1]\n")

    def test_batch_script_arguments_reach_it_as_data(self):
        head, body = split_reply(self.get("/cgi-bin/script.bat?a=1&b=(2)|x"))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertEqual(body, b"[a~1%26b~%282%29%7Cx]\n")

    def test_program_without_association_and_folders(self):
        self.assertTrue(self.get("/cgi-bin/data.txt").startswith(b"HTTP/1.0 400"))
        self.assertTrue(self.get("/cgi-bin/folder/x").startswith(b"HTTP/1.0 404"))
        self.assertTrue(self.get("/cgi-bin/folder/").startswith(b"HTTP/1.0 404"))
        self.assertTrue(self.get("/cgi-bin/missing.cgi").startswith(b"HTTP/1.0 404"))

    def test_no_spool_file_remains_without_the_trace_option(self):
        self.probe("/cgi-bin/probe")
        self.probe("/wincgi/probe", method="POST", body=b"c=%0D%0A",
                   headers=("Content-type: application/x-www-form-urlencoded",))
        self.get("/cgi-bin/output.cgi?nolf")
        self.assertEqual(self.spool_files(), [])
        self.assertEqual(stat.S_IMODE(os.stat(self.spool).st_mode), 0o700)
        # The runs spread over sub-folders made at the start, each the server's alone.
        shards = os.listdir(self.spool)
        self.assertTrue(shards and all(name.isdigit() for name in shards), shards)
        for name in shards:
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.spool, name)).st_mode), 0o700)


class WindowsCgi(CgiTestCase):
    def test_get_names_an_empty_content_file_and_no_content_keys(self):
        text = self.probe("/wincgi/probe/more?x=1")
        self.assertIn("argc=5\n", text)
        lines = text.split("\n")
        profile_path = lines[lines.index("argc=5") + 1].split("=", 1)[1]
        self.assertTrue(self.in_spool(profile_path, ".ini"), profile_path)
        self.assertIn("argv[4]=x~1", lines)
        sections = dict(profile_sections(section(text, "profile")))
        cgi = dict(sections["CGI"])
        self.assertEqual(cgi["Request Method"], "GET")
        self.assertEqual(cgi["Executable Path"], "/wincgi/probe")
        self.assertEqual(cgi["Logical Path"], "/more")
        self.assertEqual(cgi["Physical Path"], os.path.join(self.home.dir, "htdocs", "more"))
        self.assertEqual(cgi["Query String"], "x~1")
        self.assertEqual(cgi["CGI Version"], "CGI/1.2 (WIN)")
        self.assertNotIn("Content Type", cgi)
        self.assertNotIn("Content File", dict(sections["System"]))
        self.assertEqual(dict(sections["System"])["Debug Mode"], "No")
        self.assertEqual(section(text, "content"), [""])   # named, and empty

    def test_form_fields_literal_external_and_huge(self):
        raw_65535 = "e" * 65535
        huge = "h" * 70000
        body = ("a=1&b=hello+world&c=%0D%0A&x=1&x=2&long=" + "p" * 300 + "&edge=" + raw_65535 +
                "&huge=" + huge + "&z").encode()
        text = self.probe("/wincgi/probe", method="POST", body=body, headers=(
            "Content-type: application/x-www-form-urlencoded", "Referer: http://r/",
            "X-Thing: 1", "Accept: text/html; q=0.9, image/gif", "User-Agent: Agent/3"))
        sections = profile_sections(section(text, "profile"))
        names = [name for name, _ in sections]
        self.assertEqual(names, ["CGI", "System", "Form Literal", "Form External", "Form Huge",
                                 "Accept", "Extra Headers"])
        sections = dict(sections)
        self.assertEqual(sections["Form Literal"], [("a", "1"), ("b", "hello world"), ("x", "1"), ("x_1", "2")])
        external = dict(sections["Form External"])
        self.assertEqual(sorted(external), ["c", "edge", "long"])
        for key, length in (("c", "2"), ("long", "300"), ("edge", "65535")):
            path, size = external[key].rsplit(" ", 1)
            self.assertEqual(size, length)
            self.assertTrue(self.in_spool(path, ""), path)
        self.assertEqual(sections["Form Huge"], [("huge", "%d 70000" % (body.index(b"&huge=") + 6))])
        report = section(text, "external", "--- end")
        self.assertIn("external c 2 0D0A", report)
        self.assertIn("external long 300 " + "70" * 300, report)
        cgi = dict(sections["CGI"])
        self.assertEqual(cgi["Content Length"], str(len(body)))
        self.assertEqual(cgi["Referer"], "http://r/")
        self.assertEqual(sections["Accept"], [("image/gif", "Yes")])
        self.assertEqual(sections["Extra Headers"], [("User-Agent", "Agent/3"), ("X-Thing", "1")])
        self.assertEqual(self.spool_files(), [])

    def test_form_with_a_charset_is_not_decoded(self):
        text = self.probe("/wincgi/probe", method="POST", body=b"a=1",
                          headers=("Content-type: application/x-www-form-urlencoded; charset=x",))
        names = [name for name, _ in profile_sections(section(text, "profile"))]
        self.assertNotIn("Form Literal", names)


class Output(CgiTestCase):
    def test_status_line_and_the_access_log(self):
        head, body = split_reply(self.get("/cgi-bin/output.cgi?status"))
        self.assertTrue(head.startswith("HTTP/1.0 404 Not here\r\n"), head)
        self.assertIn("\r\nContent-type: text/plain", head)
        self.assertIn("\r\nContent-length: 1", head)
        self.assertEqual(body, b"x")
        self.assertTrue(wait_for(lambda: "output.cgi?status HTTP/1.0\" 200 1 " in self.home.log("access.log")),
                        self.home.log("access.log"))

    def test_remote_location(self):
        reply = self.get("/cgi-bin/output.cgi?remote").decode("latin-1")
        self.assertTrue(reply.startswith("HTTP/1.0 302"), reply)
        self.assertIn("Location: ftp://files/pub/\n", reply)
        self.assertIn("URI: ftp://files/pub/\n", reply)

    def test_local_locations(self):
        for case, start, body in (("local", "HTTP/1.0 200", b"<P>the page</P>\n"),
                                  ("localquery", "HTTP/1.0 404 Not here", b"x"),
                                  ("file", "HTTP/1.0 200", b"<P>the page</P>\n")):
            with self.subTest(case):
                head, got = split_reply(self.get("/cgi-bin/output.cgi?" + case, method="POST", body=b"q=1"))
                self.assertTrue(head.startswith(start), head)
                self.assertEqual(got, body)

    def test_extra_headers_pass_after_the_standard_ones(self):
        head, body = split_reply(self.get("/cgi-bin/output.cgi?extra"))
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.0 200 Ok")
        self.assertEqual(lines[-1], "X-Thing: 1")
        self.assertIn("Content-length: 3", lines)
        self.assertEqual(body, b"abc")

    def test_program_length_never_doubles_the_servers(self):
        head, body = split_reply(self.get("/cgi-bin/output.cgi?length"))
        self.assertEqual([l for l in head.split("\r\n") if l.lower().startswith("content-length")],
                         ["Content-length: 4"])
        self.assertEqual(body, b"four")

    def test_hundred_header_lines(self):
        head, body = split_reply(self.get("/cgi-bin/output.cgi?hundred"))
        self.assertIn("\r\nX-Line-0: 0\r\n", head)
        self.assertTrue(head.endswith("X-Line-99: 99"), head[-40:])
        self.assertEqual(body, b"Content-type: late\n\nrest")

    def test_failures(self):
        for case, status in (("nolf", "500"), ("nocolon", "500"), ("crlocation", "500"),
                             ("loop", "500"), ("none", "204"), ("empty", "500")):
            with self.subTest(case):
                reply = self.get("/cgi-bin/output.cgi?" + case)
                self.assertTrue(reply.startswith(("HTTP/1.0 " + status).encode()), reply[:200])
                self.assertNotIn(b"Set-Cookie", reply)
        self.assertEqual(self.spool_files(), [])

    def test_head_and_simple_requests(self):
        head, body = split_reply(self.get("/cgi-bin/output.cgi?extra", method="HEAD"))
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertIn("X-Thing: 1", head)
        self.assertEqual(body, b"")
        self.assertEqual(self.get("/cgi-bin/output.cgi?extra", protocol=""), b"abc")

    def test_non_parsed_output(self):
        self.assertEqual(self.get("/cgi-bin/nph-raw.cgi"), b"raw bytes, no header block")
        self.assertEqual(self.get("/cgi-bin/status-line.cgi"), b"hTtP/1.0 299 Mine\r\nX-Own: 1\r\n\r\nown")


class TraceOption(CgiTestCase):
    settings = {"DebugMask": 0x40}

    def test_every_spool_file_remains(self):
        self.probe("/cgi-bin/probe?a=1")
        self.probe("/wincgi/probe", method="POST", body=b"c=%0D%0A&d=2",
                   headers=("Content-type: application/x-www-form-urlencoded",))
        extensions = sorted(name.rsplit(".", 1)[1] for name in self.spool_files())
        self.assertEqual(extensions, ["000", "acc", "ini", "out", "out", "tmp", "tmp"])
        # With the option a run with no body makes its empty content file as well.
        self.assertEqual(self.probe("/cgi-bin/spool.cgi").split()[-1].rsplit(".", 1)[1], "tmp")
        self.assertTrue(all(os.path.basename(name).startswith("KS") and os.path.dirname(name).isdigit()
                            for name in self.spool_files()), self.spool_files())


class TimeOut(CgiTestCase):
    settings = {"NetworkTimeOut": 2}

    def test_a_program_past_its_time_out_gets_500_and_is_gone(self):
        reply = self.get("/cgi-bin/sleep.cgi")
        self.assertTrue(reply.startswith(b"HTTP/1.0 500"), reply[:200])
        for pid in self.read_pids():
            self.assert_gone(pid)
        self.assertEqual(self.spool_files(), [])


class ForceExit(CgiTestCase):
    settings = {"ForceExit": 1}

    def test_stopping_the_tree_kills_a_running_program(self):
        replies = []
        s = socket.create_connection(("127.0.0.1", self.ports[0]), timeout=30)
        s.sendall(b"GET /cgi-bin/sleep.cgi HTTP/1.0\r\n\r\n")
        reader = threading.Thread(target=lambda: replies.append(read_to_end(s)))
        reader.start()
        try:
            pids = self.read_pids()
            self.assertEqual(self.cc.send(RM_DT_STOP, 1), 0)
            reader.join(timeout=30)
            self.assertFalse(reader.is_alive())
        finally:
            s.close()
        self.assertEqual(replies, [b""])
        for pid in pids:
            self.assert_gone(pid)
        self.assertTrue(self.cc.wait_status(1, STOPPED))
        self.assertTrue(wait_for(lambda: self.spool_files() == []), self.spool_files())


if __name__ == "__main__":
    unittest.main()
