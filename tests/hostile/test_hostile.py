"""Hostile requests against a real pelorin, one table row each.

Every row sends its bytes to a server with a secret file beside the document root, a
protected folder, a listed folder of awkward file names, an image map and a few CGI
programs; it then checks the safe answer (status, nothing from outside the root, no
markup or header injected), that the logs hold only whole lines, and that a normal
request right after it is still answered 200. At the end the server must still live and
its sanitizers (in the sanitizer build) must have nothing to say.
"""

import base64
import os
import shutil
import socket
import time
import unittest

from hostile_harness import (Home, Response, bad_log_lines, cgi_script, exchange, free_port,
                             is_complete, rm_commands, sanitizer_report, set_server_dword,
                             start_server, write_file)

SECRET = b"SECRET-OUTSIDE-THE-ROOT"
SOURCE_MARK = b"CGI-SOURCE-MARK"
OK_BODY = b"<html>fine</html>\n"
NETWORK_TIMEOUT = 3   # seconds; rows that wait for the time-out stay short

WEIRD_NAMES = (b"<script>alert(1)<", b"q\"uo'te.txt", b"new\nline.txt", b"cr\rname.txt",
               b"bad\xff\xfeutf8.txt", b"amp&x.txt", b"%2e%2e.txt", b"\"><img src=x>")

ENV_CGI = cgi_script(
    b"# " + SOURCE_MARK + b"\n"
    b"stored=$(wc -c < \"${CONTENT_FILE:-/dev/null}\" 2>/dev/null || echo 0)\n"
    b"printf 'Content-type: text/plain\\r\\n\\r\\nlength=%s stored=%s\\n' "
    b"\"$CONTENT_LENGTH\" \"$stored\" > \"$OUTPUT_FILE\"")


def location_cgi(value):
    return cgi_script(b"printf '%s' '" + value + b"' > \"$OUTPUT_FILE\"")


CGI_PROGRAMS = {
    "env.cgi": ENV_CGI,
    # A bare CR inside the value: a header split on CR by some clients.
    "loc-cr.cgi": location_cgi(b"Location: http://example.test/a\\rSet-Cookie: evil=1\\r\\n\\r\\n"),
    # CR LF and a folded continuation line.
    "loc-fold.cgi": location_cgi(b"Status: 302 Found\\r\\nLocation: http://example.test/b\\r\\n"
                                 b" Set-Cookie: evil=2\\r\\n\\r\\n"),
    # An escaped CR LF is no line break: it stays text in the URL.
    "loc-escaped.cgi": location_cgi(b"Location: http://example.test/c%0d%0aSet-Cookie:%20evil=3\\r\\n\\r\\n"),
    "loc-markup.cgi": location_cgi(b"Location: http://example.test/\\\"><script>alert(4)</script>\\r\\n\\r\\n"),
}

NAV_MAP = (b"default /ok.html\nrect /ok.html 0,0 100,100\ncircle /ok.html 200,200 200,210\n"
           b"poly /ok.html (300,300) (400,300) (400,400)\n")


def get(path, headers=b""):
    if isinstance(path, str):
        path = path.encode("latin-1")
    return b"GET " + path + b" HTTP/1.0\r\n" + headers + b"\r\n"


def post(path, length, body=b"abc"):
    return (b"POST " + path.encode() + b" HTTP/1.0\r\nContent-type: text/plain\r\n"
            b"Content-length: " + length + b"\r\n\r\n" + body)


def basic(credentials):
    return b"Authorization: Basic " + base64.b64encode(credentials) + b"\r\n"


def no_header(name):
    """A check that the reply's head holds no header line `name`."""
    def check(test, raw):
        head = raw.partition(b"\n\n")[0].partition(b"\r\n\r\n")[0]
        for line in head.replace(b"\r", b"\n").split(b"\n"):
            test.assertFalse(line.lower().startswith(name.lower() + b":"), raw)
    return check


def body_has(fragment):
    def check(test, raw):
        test.assertIn(fragment, raw)
    return check


def stored_bytes(count):
    """The program finds `count` bytes in its content file and is told that length."""
    def check(test, raw):
        test.assertIn(b"length=%d stored=%d\n" % (count, count), raw)
    return check


def listing_links_serve_their_files(test, raw):
    """Every file link of the awkward listing, followed, serves that file's own bytes."""
    body = Response(raw).body
    test.assertNotIn(b"<script", body)
    test.assertNotIn(b"<img src=x", body.lower())
    links = [part.split(b'"', 1)[0] for part in body.split(b'<A HREF="')[1:]]
    for name in WEIRD_NAMES:
        wanted = b"file " + name
        served = [link for link in links
                  if Response(exchange(test.port, get(b"/weird/" + link))).body == wanted]
        test.assertTrue(served, "no link of the listing serves %r: %r" % (name, links))


# (name, request bytes, acceptable statuses, options). Statuses () means that no reply
# at all is also safe (the connection was cut). Options: forbid (bytes never sent
# back), check (a function of the test and the reply), half_close (the client ends its
# side after sending), feature ("cgi", "listing", "imagemap": skipped when it is missing).
TRAVERSAL = [
    ("dots escaped", get("/%2e%2e/secret.txt"), (400,), {}),
    ("dots escaped upper case", get("/%2E%2E/%2E%2E/secret.txt"), (400,), {}),
    ("slash escaped", get("/..%2fsecret.txt"), (400,), {}),
    ("slash escaped after a folder", get("/weird%2f..%2f..%2fsecret.txt"), (400,), {}),
    ("backslash", get("/..\\secret.txt"), (400,), {}),
    ("backslash escaped", get("/..%5csecret.txt"), (400,), {}),
    ("backslashes in a folder", get("/weird\\..\\..\\secret.txt"), (400,), {}),
    ("plain dots", get("/../secret.txt"), (400,), {}),
    ("dots deep under the root", get("/weird/../../secret.txt"), (400,), {}),
    ("doubled dots", get("/..../secret.txt"), (404,), {}),
    ("doubled dots as folders", get("/weird/..../..../secret.txt"), (404,), {}),
    ("trailing dot on a file", get("/ok.html."), (404,), {}),
    ("trailing dots on a folder", get("/weird../../secret.txt"), (400, 404), {}),
    ("trailing dot on a program", get("/cgi-bin/env.cgi."), (400, 403, 404),
     {"forbid": (SOURCE_MARK,), "feature": "cgi"}),
    ("NUL escaped", get("/ok.html%00.txt"), (400,), {}),
    ("NUL escaped before dots", get("/%00/../secret.txt"), (400,), {}),
    ("NUL escaped in a program name", get("/cgi-bin/env.cgi%00.txt"), (400,),
     {"forbid": (SOURCE_MARK,), "feature": "cgi"}),
    ("overlong dot", get("/%c0%ae%c0%ae/secret.txt"), (404,), {}),
    ("overlong slash", get("/..%c0%afsecret.txt"), (400, 404), {}),
    ("overlong dot, three bytes", get("/%e0%80%ae%e0%80%ae/secret.txt"), (404,), {}),
    ("overlong backslash", get("/..%c1%9csecret.txt"), (400, 404), {}),
    ("escape escaped", get("/%252e%252e/secret.txt"), (404,), {}),
    ("absolute file-system path", get("/" + os.sep + "etc/passwd"), (404,), {}),
    ("absolute URL", get("http://127.0.0.1/../secret.txt"), (501,), {}),
    ("path without its first slash", get("%2e%2e%2fsecret.txt"), (400,), {}),
    ("relative path with a query", get("index.html?../.."), (400,), {}),
    ("alias folder climbing", get("/icons/../../secret.txt"), (400,), {}),
    ("alias folder climbing escaped", get("/icons/..%2f..%2fsecret.txt"), (400,), {}),
    ("program folder climbing", get("/cgi-bin/../../secret.txt"), (400,), {}),
    ("program source through a dot segment", get("/cgi-bin/./env.cgi"), (200,),
     {"forbid": (SOURCE_MARK,), "feature": "cgi"}),
    ("simple request climbing", b"GET /../secret.txt\r\n", (), {}),
]

HEADERS = [
    ("header line of 5,000 bytes", get("/ok.html", b"X-Long: " + b"a" * 5000 + b"\r\n"), (200, 400), {}),
    ("header line of 100,000 bytes", get("/ok.html", b"X-Long: " + b"a" * 100000 + b"\r\n"), (200, 400), {}),
    ("10,000 headers", get("/ok.html", b"".join(b"X-H%d: v\r\n" % i for i in range(10000))), (200, 400), {}),
    ("request line of 100,000 bytes", get("/" + "a" * 100000), (400, 404), {}),
    ("User-Agent of 100,000 bytes", get("/ok.html", b"User-Agent: " + b"u" * 100000 + b"\r\n"), (200, 400), {}),
    ("Accept repeated 5,000 times", get("/ok.html", b"Accept: text/html\r\n" * 5000), (200, 400), {}),
    ("If-Modified-Since of garbage", get("/ok.html", b"If-Modified-Since: \xff\x00" + b"9" * 3000 + b"\r\n"),
     (200, 400), {}),
]

BODIES = [
    ("Content-length -1 on a CGI", post("/cgi-bin/env.cgi", b"-1"), (200,),
     {"check": stored_bytes(0), "feature": "cgi"}),
    # A body cut short never reaches the program.
    ("Content-length 2^31 on a CGI, short body", post("/cgi-bin/env.cgi", b"2147483648"), (400, 413),
     {"half_close": True, "forbid": (b"stored=",), "feature": "cgi"}),
    ("Content-length 99999999999 on a CGI, short body", post("/cgi-bin/env.cgi", b"99999999999"),
     (400, 413), {"half_close": True, "forbid": (b"stored=",), "feature": "cgi"}),
    # The body never comes: the time-out cuts the connection, no reply is owed.
    ("Content-length 2^31 on a CGI, client waits", post("/cgi-bin/env.cgi", b"2147483648"),
     (), {"feature": "cgi"}),
    ("Content-length 99999999999 on a CGI, client waits", post("/cgi-bin/env.cgi", b"99999999999"),
     (), {"feature": "cgi"}),
    ("Content-length -2^31 on a CGI", post("/cgi-bin/env.cgi", b"-2147483648"), (200,),
     {"check": stored_bytes(0), "feature": "cgi"}),
    ("Content-length of garbage on a CGI", post("/cgi-bin/env.cgi", b"\xff12"), (200,),
     {"check": stored_bytes(0), "feature": "cgi"}),
]

CREDENTIALS = [
    ("Authorization of 10,000 bytes", get("/private/x.html", b"Authorization: Basic " + b"QUFB" * 2500 + b"\r\n"),
     (400, 401), {"forbid": (b"private text",)}),
    ("Authorization of 10,000 bytes, open page", get("/ok.html", b"Authorization: Basic " + b"QUFB" * 2500 + b"\r\n"),
     (200, 400), {}),
    ("Authorization binary after decoding", get("/private/x.html", basic(b"\x00\xff\x01:\xfe\x00")),
     (400, 401), {"forbid": (b"private text",)}),
    ("Authorization with a forged log line", get("/private/x.html",
                                                  basic(b"evil\r\n1.2.3.4 - - [x] \"GET /\" 200 1\r\n:pw")),
     (400, 401), {"forbid": (b"private text",)}),
    ("Authorization without a colon", get("/private/x.html", basic(b"alice" * 10)), (400, 401),
     {"forbid": (b"private text",)}),
    ("Authorization not Base64", get("/private/x.html", b"Authorization: Basic ***=\x01\r\n"), (400, 401),
     {"forbid": (b"private text",)}),
    ("Authorization of another scheme", get("/private/x.html", b"Authorization: Digest " + b"x" * 3000 + b"\r\n"),
     (400, 401), {"forbid": (b"private text",)}),
]

REQUEST_LINES = [
    # The word after the URL begins with no letter: a simple request, answered bare.
    ("CR inside the request line", b"GET /a\rX - - [forged] \"GET / HTTP/1.0\" 200 1 HTTP/1.0\r\n\r\n",
     (), {"check": body_has(b"404 Not Found")}),
    ("bare LF request line with a forged second line", b"GET /nothing HTTP/1.0\n127.0.0.1 - - [x] \"GET /\" 200 1\n\n",
     (200, 400, 404), {}),
    ("NUL in the request line", b"GET /ok.html\x00/../../secret.txt HTTP/1.0\r\n\r\n", (400, 404), {}),
    ("terminal escapes in the request line", b"GET /\x1b[2J\x1b]0;owned\x07 HTTP/1.0\r\n\r\n", (400, 404), {}),
    ("control characters as the method", b"\x01\x02\x7f /ok.html HTTP/1.0\r\n\r\n", (400, 501), {}),
    ("tab as separator", b"GET\t/ok.html\tHTTP/1.0\r\n\r\n", (), {}),
    ("escaped CR LF in the path", get("/x%0d%0aSet-Cookie:%20evil=1"), (404, 501), {"check": no_header(b"Set-Cookie")}),
    ("markup in a missing path", get("/%3cscript%3ealert(1)%3c/script%3e"), (404,), {"forbid": (b"<script",)}),
    ("method of 10,000 bytes", b"G" * 10000 + b" / HTTP/1.0\r\n\r\n", (400, 501), {}),
    ("protocol of garbage", b"GET /ok.html \xff\xfe\x00HTTP\r\n\r\n", (), {}),
    ("only blanks", b"          \r\n\r\n", (400,), {}),
    ("no LF at all, then close", b"GET /ok.html HTTP/1.0", (), {"half_close": True}),
]

CGI_OUTPUT = [
    ("Location with a CR inside", get("/cgi-bin/loc-cr.cgi"), (302, 500),
     {"check": no_header(b"Set-Cookie"), "feature": "cgi"}),
    ("Location followed by a folded line", get("/cgi-bin/loc-fold.cgi"), (302, 500),
     {"check": no_header(b"Set-Cookie"), "feature": "cgi"}),
    ("Location with escaped CR LF", get("/cgi-bin/loc-escaped.cgi"), (302, 500),
     {"check": no_header(b"Set-Cookie"), "feature": "cgi"}),
    ("Location with markup", get("/cgi-bin/loc-markup.cgi"), (302, 500),
     {"forbid": (b"><script",), "feature": "cgi"}),
]

LISTING = [
    ("listed names with markup, quotes, newlines, bad UTF-8", get("/weird/"), (200,),
     {"check": listing_links_serve_their_files, "feature": "listing"}),
    ("listed folder given by a name with markup", get("/%22%3e%3cb%3e/"), (200,),
     {"forbid": (b"\"><b>",), "feature": "listing"}),
]

IMAGE_MAP = [
    ("click with huge numbers", get("/maps/nav.map?99999999999999999999,99999999999999999999"),
     (200, 400), {"feature": "imagemap"}),
    ("click with huge negative numbers", get("/maps/nav.map?-99999999999999999999,-1"), (200, 400),
     {"feature": "imagemap"}),
    ("click at the 32-bit limits", get("/maps/nav.map?2147483647,-2147483648"), (200, 400),
     {"feature": "imagemap"}),
    ("click past 32 bits that wraps into a region", get("/maps/nav.map?4294967346,4294967346"), (200, 400),
     {"feature": "imagemap"}),
    ("click of 3,000 digits", get("/maps/nav.map?" + "9" * 3000 + ",1"), (200, 400), {"feature": "imagemap"}),
    ("click with NULs", get("/maps/nav.map?%00,%00"), (200, 400), {"feature": "imagemap"}),
]

CASES = TRAVERSAL + HEADERS + BODIES + CREDENTIALS + REQUEST_LINES + CGI_OUTPUT + LISTING + IMAGE_MAP


class HostileInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.home = Home([("127.0.0.1", cls.port)])
        root = os.path.join(cls.home.dir, "htdocs")
        write_file(os.path.join(cls.home.dir, "secret.txt"), SECRET)
        write_file(os.path.join(root, "ok.html"), OK_BODY)
        write_file(os.path.join(root, "private", "x.html"), b"private text\n")
        write_file(os.path.join(root, "maps", "nav.map"), NAV_MAP)
        os.makedirs(os.path.join(root, "\"><b>"))
        for name in WEIRD_NAMES:
            write_file(os.path.join(root.encode(), b"weird", name), b"file " + name)
        for name, script in CGI_PROGRAMS.items():
            write_file(os.path.join(cls.home.dir, "cgi-bin", name), script, 0o755)
        set_server_dword(cls.home, "NetworkTimeOut", NETWORK_TIMEOUT)
        rm_commands(cls.home, ["user\t1\talice\tsecret1", "users\t1\t\\private\tu:alice",
                               "alias\t1\t5\t/maps\t" + os.path.join(root, "maps")])
        cls.server = start_server(cls.home, [cls.port])
        cls.features = cls.probe_features()

    @classmethod
    def probe_features(cls):
        """What has landed: a CGI run, a listing, an image-map click."""
        def status(request):
            return Response(exchange(cls.port, request) or b"").status
        missing = {}
        if status(get("/cgi-bin/env.cgi")) != 200:
            missing["cgi"] = "CGI programs do not run here"
        if status(get("/weird/")) != 200:
            missing["listing"] = "directory listings are not generated"
        if status(get("/maps/nav.map?1,1")) != 200:
            missing["imagemap"] = "image maps are not evaluated"
        return missing

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.process.poll() is None
        cls.server.close()
        report = sanitizer_report(cls.server)
        if not alive:
            raise AssertionError("pelorin ended during the hostile cases: " + cls.server.stderr_text()[-4000:])
        if report:
            raise AssertionError("pelorin reported: " + report)
        shutil.rmtree(cls.home.dir, ignore_errors=True)

    def run_case(self, name, request, statuses, options):
        feature = options.get("feature")
        if feature in self.features:
            self.skipTest(self.features[feature])
        start = time.monotonic()
        raw = exchange(self.port, request, timeout=NETWORK_TIMEOUT + 15,
                       half_close=options.get("half_close", False))
        took = time.monotonic() - start
        self.assertIsNotNone(raw, "the server held the connection past its time-out")
        self.assertLess(took, NETWORK_TIMEOUT + 10, "answered only after %.1f s" % took)
        self.assertNotIn(SECRET, raw)
        for fragment in options.get("forbid", ()):
            self.assertNotIn(fragment, raw)
        if statuses:
            self.assertTrue(is_complete(raw), "not a whole reply: %r" % raw[:300])
            self.assertIn(Response(raw).status, statuses, raw[:300])
        elif raw:
            # A reply is not required, but one that comes is a whole one (or the body
            # alone of a simple request).
            self.assertTrue(is_complete(raw) or not raw.startswith(b"HTTP/"), raw[:300])
        if "check" in options:
            options["check"](self, raw)

    def test_hostile_cases(self):
        for name, request, statuses, options in CASES:
            with self.subTest(case=name):
                self.run_case(name, request, statuses, options)
            with self.subTest(case=name, after=True):
                answer = Response(exchange(self.port, get("/ok.html")))
                self.assertEqual(answer.status, 200, "not served after the case: %r" % answer.raw[:200])
                self.assertEqual(answer.body, OK_BODY)
        self.assertIsNone(self.server.process.poll(), "pelorin ended")

    def test_logs_hold_only_whole_unforged_lines(self):
        # Every row once more, then the logs line by line.
        for name, request, statuses, options in CASES:
            if options.get("feature") not in self.features and not options.get("half_close"):
                if statuses:
                    exchange(self.port, request, timeout=NETWORK_TIMEOUT + 15)
        marker = "/settled-%d" % time.monotonic_ns()
        exchange(self.port, get(marker))
        deadline = time.monotonic() + 20
        while marker not in self.home.log("error.log") and time.monotonic() < deadline:
            time.sleep(0.05)
        for log in ("access.log", "error.log"):
            with self.subTest(log=log):
                self.assertEqual(bad_log_lines(self.home, log), [])
        for line in self.home.log("error.log").split("\r\n"):
            self.assertFalse(line.startswith("1.2.3.4 "), line)
            self.assertFalse(line.startswith("127.0.0.1 - - [x]"), line)

    def test_many_hostile_connections_at_once_leave_the_server_serving(self):
        sockets = []
        try:
            for i in range(50):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(b"GET /" + b"%2e%2e/" * 200 + b"x" * i)   # never ends its line
                sockets.append(s)
            answer = Response(exchange(self.port, get("/ok.html")))
            self.assertEqual(answer.status, 200, answer.raw[:200])
        finally:
            for s in sockets:
                s.close()


if __name__ == "__main__":
    unittest.main()
