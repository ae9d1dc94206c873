"""URL to file mapping against a real server: folding, climbing, aliases, redirects,
index documents, fragments and what may be opened as a document."""

import os
import stat
import unittest

from dispatch_harness import DispatchTestCase, TREE

INDEX = b"<html>index of docs</html>\n"
B_HTML = b"<html>b</html>\n"
# Only the program's source holds the marker; what it prints does not.
SCRIPT = b"#!/bin/sh\n# SOURCE-MARKER\necho 'Content-type: text/plain'\necho\necho ran\n"


class MappingTest(DispatchTestCase):
    files = (
        ("b.html", B_HTML),
        ("a/", b""),
        ("docs/index.html", INDEX),
        ("bare/", b""),
        ("a b/", b""),
        ("q?x/", b""),
        ("locked/", b""),
        ("private/a/b.html", b"private b\n"),
        ("private/x.html", b"private x\n"),
        ("private#/x.html", b"not private\n"),
        ("elsewhere-target.html", b"unused\n"),
    )
    commands = (
        "alias\t%d\t2\t/old\thttp://example.test/new" % TREE,
        "alias\t%d\t2\t/slashed\thttp://example.test/n/" % TREE,
        "alias\t%d\t2\t/other\t{home}/other" % TREE,
        "user\t%d\talice\tsecret1" % TREE,
        "users\t%d\t\\private\tu:alice" % TREE,
    )

    @classmethod
    def prepare(cls):
        other = os.path.join(cls.home.dir, "other")
        os.makedirs(other, exist_ok=True)
        with open(os.path.join(other, "x.html"), "wb") as f:
            f.write(b"from the other folder\n")
        script = os.path.join(cls.home.dir, "cgi-bin", "show.cgi")
        with open(script, "wb") as f:
            f.write(SCRIPT)
        os.chmod(script, 0o755)
        os.symlink(os.path.join(cls.root, "b.html"), os.path.join(cls.root, "link.html"))
        os.symlink("/dev/null", os.path.join(cls.root, "null.html"))
        os.mkfifo(os.path.join(cls.root, "pipe.html"))
        os.chmod(os.path.join(cls.root, "locked"), 0o555)

    def test_dot_segments_inside_the_root_are_resolved(self):
        for path in ("/a/../b.html", "/a/./../b.html", "//b.html", "/./b.html", "\\b.html",
                     "/a\\..\\b.html"):
            with self.subTest(path=path):
                answer = self.request(path)
                self.assertEqual(answer.status, 200, answer.raw)
                self.assertEqual(answer.body, B_HTML)

    def test_climbing_above_the_root_is_refused(self):
        for path in ("/../x", "/..\\x", "/a/../../b.html", "/a\\..\\..\\b.html", "/..",
                     "/%2e%2e/b.html", "/a/%2E%2E/%2e%2e/etc/passwd"):
            with self.subTest(path=path):
                answer = self.request(path)
                self.assertEqual(answer.status, 400, answer.raw)

    def test_a_path_that_folds_to_nothing_is_an_internal_error(self):
        answer = self.request("/a/..")
        self.assertEqual(answer.status, 500, answer.raw)

    def test_a_decoded_nul_is_refused(self):
        for path in ("/b.html%00.txt", "/b.html%00", "/a%00/../b.html"):
            with self.subTest(path=path):
                self.assertEqual(self.request(path).status, 400)

    def test_a_folder_without_slash_is_redirected_to_its_own_url(self):
        cases = (("/docs", "/docs/"), ("/a%20b", "/a%20b/"), ("/q%3Fx", "/q%3Fx/"),
                 ("/locked", "/locked/"), ("//docs", "/docs/"))
        for path, target in cases:
            with self.subTest(path=path):
                answer = self.request(path)
                self.assertEqual(answer.status, 302, answer.raw)
                expected = "http://127.0.0.1:%d%s" % (self.port, target)
                self.assertEqual(answer.header("Location"), expected)
                self.assertEqual(answer.header("URI"), expected)

    def test_the_index_document_is_served_for_a_folder(self):
        answer = self.request("/docs/")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, INDEX)
        self.assertEqual(answer.header("Content-type"), "text/html")

    def test_a_folder_without_index_document_goes_to_the_listing(self):
        # Whatever the listing answers, it is not the index of another folder nor a
        # failure of the mapping.
        answer = self.request("/bare/")
        self.assertIsNotNone(answer.status, answer.raw)
        self.assertNotIn(answer.status, (302, 400, 500), answer.raw)
        self.assertNotIn(INDEX, answer.body)

    def test_a_slash_after_a_file_name_is_a_bad_request(self):
        self.assertEqual(self.request("/b.html/").status, 400)

    def test_missing_documents_are_not_found(self):
        for path in ("/missing.html", "/b.html/x", "/missing/x.html"):
            with self.subTest(path=path):
                self.assertEqual(self.request(path).status, 404)

    def test_a_standard_alias_to_a_url_redirects_with_the_rest_of_the_path(self):
        cases = (("/old/x.html", "http://example.test/new/x.html"),
                 ("/old", "http://example.test/new"),
                 ("/slashed/y.html", "http://example.test/n/y.html"),
                 ("/OLD/a%20b.html", "http://example.test/new/a%20b.html"))
        for path, location in cases:
            with self.subTest(path=path):
                answer = self.request(path)
                self.assertEqual(answer.status, 302, answer.raw)
                self.assertEqual(answer.header("Location"), location)

    def test_a_standard_alias_to_a_folder_serves_from_there(self):
        answer = self.request("/other/x.html")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, b"from the other folder\n")

    def test_a_program_under_the_cgi_alias_is_never_sent_as_its_source(self):
        for path in ("/cgi-bin/show.cgi", "/CGI-BIN/show.cgi", "//cgi-bin/show.cgi",
                     "/./cgi-bin/show.cgi", "/cgi-bin//show.cgi", "/x/../cgi-bin/show.cgi",
                     "\\cgi-bin\\show.cgi"):
            with self.subTest(path=path):
                answer = self.request(path)
                self.assertIsNotNone(answer.status, answer.raw)
                self.assertNotIn(b"SOURCE-MARKER", answer.raw)

    def test_a_fragment_is_cut_from_the_url_as_sent(self):
        answer = self.request("/b.html#part")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, B_HTML)
        # A raw "#" ends the path before the checks: /private is still protected.
        self.assertEqual(self.request("/private#/x.html").status, 401)

    def test_an_escaped_hash_is_a_name_character(self):
        answer = self.request("/private%23/x.html")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, b"not private\n")

    def test_a_user_permission_holds_for_every_level_below(self):
        for path in ("/private/x.html", "/private/a/b.html", "/private/a/", "//private/x.html",
                     "/./private/x.html", "/PRIVATE/x.html", "/a/../private/x.html",
                     "/private", "/private/"):
            with self.subTest(path=path):
                answer = self.request(path)
                self.assertEqual(answer.status, 401, answer.raw)

    def test_symbolic_links_inside_the_tree_are_followed(self):
        answer = self.request("/link.html")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, B_HTML)

    def test_only_regular_files_are_documents(self):
        # A FIFO would hang a worker that opened it for reading; a device is no document.
        for path in ("/pipe.html", "/null.html"):
            with self.subTest(path=path):
                self.assertEqual(self.request(path).status, 403)
        self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(self.root, "pipe.html")).st_mode))


if __name__ == "__main__":
    unittest.main()
