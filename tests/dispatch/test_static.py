"""Static documents against a real server: types and encodings, the conditional GET,
HEAD, simple requests, empty and very large files, the access-log line, and a client
that leaves during the body."""

import calendar
import os
import socket
import struct
import time
import unittest

from dispatch_harness import DispatchTestCase, Response, TIMEOUT

PAGE = b"<html><body>a page of the test site</body></html>\n" * 20
FILE_TIME = calendar.timegm((2020, 1, 2, 3, 4, 5))      # Thursday, 2 Jan 2020 03:04:05 GMT
BIG_SIZE = 2 * 1024 ** 3 + 5                              # past every 32-bit length
BIG_TAIL = b"tail!"
STREAM_SIZE = 256 * 1024 ** 2


class StaticTest(DispatchTestCase):
    files = (
        ("page.html", PAGE),
        ("README", b"read me\n"),
        ("empty.txt", b""),
        ("archive.tgz", b"\x1f\x8b not really\n"),
        ("dir.d/NOTES", b"notes\n"),
    )
    commands = (
        "defaulttype\tapplication/x-test-default",
        "mime\t.tgz\tapplication/x-tar\tx-gzip",
    )

    @classmethod
    def prepare(cls):
        os.utime(os.path.join(cls.root, "page.html"), (FILE_TIME, FILE_TIME))
        for name, size, tail in (("big.bin", BIG_SIZE, BIG_TAIL), ("stream.bin", STREAM_SIZE, b"")):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.truncate(size - len(tail))
                f.seek(size - len(tail))
                f.write(tail)

    def test_a_document_is_sent_with_its_type_length_and_date(self):
        answer = self.request("/page.html")
        self.assertEqual(answer.status_line, "HTTP/1.0 200 Ok")
        self.assertEqual(answer.body, PAGE)
        self.assertEqual(answer.header("Content-type"), "text/html")
        self.assertEqual(answer.header("Content-length"), str(len(PAGE)))
        self.assertEqual(answer.header("Last-modified"), "Thursday, 2 Jan 2020 03:04:05 GMT")
        self.assertIsNone(answer.header("Content-encoding"))

    def test_types_and_encodings_come_from_the_extension(self):
        cases = (("/README", "application/x-test-default", None),
                 ("/dir.d/NOTES", "application/x-test-default", None),
                 ("/archive.tgz", "application/x-tar", "x-gzip"))
        for path, mime_type, encoding in cases:
            with self.subTest(path=path):
                answer = self.request(path, headers=[("Content-type", "text/x-from-client")])
                self.assertEqual(answer.status, 200, answer.raw)
                self.assertEqual(answer.header("Content-type"), mime_type)
                self.assertEqual(answer.header("Content-encoding"), encoding)

    def test_if_modified_since(self):
        cases = (
            ("same time", "Thu, 02 Jan 2020 03:04:05 GMT", 304),
            ("same text as Last-modified", "Thursday, 2 Jan 2020 03:04:05 GMT", 304),
            ("later", "Fri, 03 Jan 2020 00:00:00 GMT", 304),
            ("RFC 850 form", "Thursday, 02-Jan-20 03:04:05 GMT", 304),
            ("one second earlier", "Thu, 02 Jan 2020 03:04:04 GMT", 200),
            ("a year earlier", "Wed, 02 Jan 2019 03:04:05 GMT", 200),
            ("no zone word", "Thu, 02 Jan 2020 03:04:05", 200),
            ("asctime form", "Thu Jan  2 03:04:05 2020", 200),
            ("not a date", "yesterday", 200),
        )
        for name, value, status in cases:
            with self.subTest(name):
                answer = self.request("/page.html", headers=[("If-Modified-Since", value)])
                self.assertEqual(answer.status, status, answer.raw)
                self.assertEqual(answer.body, b"" if status == 304 else PAGE)

    def test_head_has_the_same_head_as_get_and_no_body(self):
        def without_date(answer):
            return [line for line in answer.head.split("\r\n") if not line.startswith("Date:")]
        for path in ("/page.html", "/empty.txt", "/README"):
            with self.subTest(path=path):
                get = self.request(path)
                head = self.request(path, method="HEAD")
                self.assertEqual(without_date(head), without_date(get))
                self.assertEqual(head.body, b"")
                self.assertTrue(head.raw.endswith(b"\r\n\r\n"), head.raw)

    def test_a_simple_request_gets_the_bare_bytes(self):
        self.assertEqual(self.raw("GET /page.html\r\n"), PAGE)
        self.assertEqual(self.raw("GET /empty.txt\r\n"), b"")

    def test_a_simple_head_request_is_a_bad_request(self):
        # Without a protocol there is no head to send, so HEAD cannot be answered.
        raw = self.raw("HEAD /page.html\r\n")
        self.assertFalse(raw.startswith(b"HTTP/"), raw)
        self.assertIn(b"400", raw)
        self.assertNotIn(PAGE, raw)

    def test_an_empty_file_is_a_document(self):
        answer = self.request("/empty.txt")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.header("Content-length"), "0")
        self.assertEqual(answer.body, b"")
        self.wait_log("access.log", '"GET /empty.txt HTTP/1.0" 200 0 ')

    def test_the_access_line_names_the_request_status_size_and_tree(self):
        self.request("/page.html?for-the-log")
        line = self.wait_log("access.log", '"GET /page.html?for-the-log HTTP/1.0"')
        self.assertTrue(line.startswith("127.0.0.1 - - ["), line)
        # The elapsed field is "-" or seconds and milliseconds, as AccessTime and the
        # time taken decide.
        self.assertRegex(line, r'" 200 %d (-|\d+\.\d{3}) "Sample site"$' % len(PAGE))

    def test_a_small_document_changed_on_disk_is_sent_as_it_is_now(self):
        # Settled on disk (its times two seconds old), it is kept in memory after the
        # first answer; each change is seen at the next request all the same.
        path = os.path.join(self.root, "edited.txt")
        with open(path, "wb") as f:
            f.write(b"version one\n")
        time.sleep(2.2)
        for _ in range(2):
            self.assertEqual(self.request("/edited.txt").body, b"version one\n")
        with open(path, "r+b") as f:              # the same size, written in place
            f.write(b"VERSION")
        self.assertEqual(self.request("/edited.txt").body, b"VERSION one\n")
        time.sleep(2.2)
        self.assertEqual(self.request("/edited.txt").body, b"VERSION one\n")
        with open(path + ".new", "wb") as f:       # replaced, as an editor saves
            f.write(b"version two\n")
        os.replace(path + ".new", path)
        self.assertEqual(self.request("/edited.txt").body, b"version two\n")
        os.unlink(path)
        self.assertEqual(self.request("/edited.txt").status, 404)

    def test_a_file_past_two_gibibytes_is_sent_whole(self):
        head = self.request("/big.bin", method="HEAD")
        self.assertEqual(head.header("Content-length"), str(BIG_SIZE))
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            buffer = bytearray(4 * 1024 * 1024)
            view = memoryview(buffer)
            received = 0
            last = b""
            while True:
                count = s.recv_into(view)
                if count == 0:
                    break
                received += count
                last = (last + bytes(view[max(0, count - 64):count]))[-64:]
        head_length = len(head.raw)
        self.assertEqual(received - head_length, BIG_SIZE)
        self.assertTrue(last.endswith(BIG_TAIL))
        self.wait_log("access.log", '"GET /big.bin HTTP/1.0" 200 %d ' % BIG_SIZE)

    def test_a_client_that_leaves_during_the_body_leaves_no_log_line_or_event(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /stream.bin?left HTTP/1.0\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.0 200"))
            # Reset, not a polite close: the server's next write fails at once.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        time.sleep(0.2)
        self.settle()
        for name in ("access.log", "error.log"):
            self.assertNotIn("stream.bin?left", self.home.log(name), name)
        self.assertNotIn("could not be sent", self.home.log("debug.log"))


if __name__ == "__main__":
    unittest.main()
