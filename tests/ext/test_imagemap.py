"""Image-map clicks through the real pelorin: maps under an Image alias."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("PELORIN_SOURCE_DIR", ""), "tests", "dispatch"))

from dispatch_harness import DispatchTestCase  # noqa: E402

NAV_MAP = b"""# the navigation bar
default /none.html
rect /a.html 0,0 100,100
circle http://example.test/c 200,200 200,210
poly help.html (300,300) (400,300) (400,400)
"""


class ImageMapTest(DispatchTestCase):
    files = (
        ("a.html", b"A page\n"),
        ("none.html", b"Nothing here\n"),
        ("maps/nav.map", NAV_MAP),
        ("maps/loop.map", b"default /maps/loop.map?1,1\n"),
        ("maps/small.map", b"rect /a.html 0,0 10,10\n"),
        ("maps/bad.map", b"rect /a.html 0,0 10\n"),
    )
    commands = ("alias\t1\t5\t/maps\t{root}/maps",)

    def test_local_url_is_served_as_requested(self):
        answer = self.request("/maps/nav.map?50,50")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, b"A page\n")
        line = self.wait_log("access.log", "GET /maps/nav.map?50,50 HTTP/1.0")
        self.assertIn('" 200 7 ', line)

    def test_default_wherever_it_stands(self):
        answer = self.request("/maps/nav.map?999,999")
        self.assertEqual(answer.body, b"Nothing here\n")

    def test_other_urls_are_redirected(self):
        for query, location in (("?205,200", "http://example.test/c"), ("?350,320", "help.html")):
            with self.subTest(query=query):
                answer = self.request("/maps/nav.map" + query)
                self.assertEqual(answer.status, 302, answer.raw)
                self.assertEqual(answer.header("Location"), location)
                self.assertEqual(answer.header("URI"), location)

    def test_click_without_comma_is_a_bad_request(self):
        self.assertEqual(self.request("/maps/nav.map?12").status, 400)

    def test_map_leading_to_itself_ends_with_server_error(self):
        self.assertEqual(self.request("/maps/loop.map?1,1").status, 500)

    def test_point_without_y_is_a_server_error(self):
        self.assertEqual(self.request("/maps/bad.map?1,1").status, 500)

    def test_missing_map_is_a_server_error(self):
        self.assertEqual(self.request("/maps/missing.map?1,1").status, 500)

    def test_no_region_and_no_default_gives_no_reply(self):
        self.assertEqual(self.raw("GET /maps/small.map?50,50 HTTP/1.0\r\n\r\n"), b"")


if __name__ == "__main__":
    unittest.main()
