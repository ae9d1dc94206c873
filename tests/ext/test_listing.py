"""Directory listings through the real pelorin, with a new installation's display options."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("PELORIN_SOURCE_DIR", ""), "tests", "dispatch"))

from dispatch_harness import DispatchTestCase, program  # noqa: E402

# Files are dated 5 March 2026, 07:08 UTC; the server runs in UTC.
FILE_TIME = 1772694480
FILE_DATE = "5-Mar-26 07:08"
LISTING_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\1\<DirListProps>"

HEADER = b"<P>Welcome to the documents.</P>\n"


def row_start(link, text, icon):
    cell = text[:22] + "</A>"
    return '<A HREF="%s"><IMG SRC="%s" BORDER=0>%-26.26s     ' % (link, icon, cell)


def dir_row(link, text, icon, description=""):
    return row_start(link, text, icon) + "%15.15s   %5.5s  " % ("", "") + "%s\n" % description


def file_row(link, text, size, icon, description):
    size_field = ("%9.9s  " if size.startswith("&") else "%5.5s  ") % size
    return row_start(link, text, icon) + "%-15.15s   " % FILE_DATE + size_field + "%s\n" % description


def set_listing_value(home, name, kind, data):
    subprocess.run([program("pelorin-reg"), "--home", home.dir, "add", LISTING_KEY, "/v", name,
                    "/t", kind, "/d", data, "/f"], check=True, stdout=subprocess.DEVNULL)


class ListingTest(DispatchTestCase):
    files = (
        ("files/sub/", b""),
        ("files/a.txt", b"hello"),
        ("files/my file.txt", b"x" * 3000),
        ("files/<b>.txt", b""),
        ("files/page.html", b"<HTML><HEAD><TITLE>My page</TITLE></HEAD></HTML>"),
        ("files/header.html", HEADER),
    )

    @classmethod
    def prepare(cls):
        cls.home.env["TZ"] = "UTC"
        folder = os.path.join(cls.root, "files")
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                os.utime(path, (FILE_TIME, FILE_TIME))

    def test_page_with_icons_descriptions_titles_and_header(self):
        answer = self.request("/files/")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.header("Content-type"), "text/html; charset=UTF-8")
        title = "Index of /files/"
        expected = (
            "<HEAD><TITLE>%s</TITLE></HEAD><BODY>\n" % title
            + HEADER.decode()
            + "<PRE>" + '<IMG SRC="/icons/DBLANK.GIF"> '
            + "%-22.22s    %-13.13s     %5.5s  %s\n<HR>\n" % ("Name", "Last modified", "Size", "Description")
            + dir_row("/", "..", "/icons/BACK.GIF")
            + dir_row("sub/", "sub/", "/icons/MENU.GIF")
            # The name is text in the page: escaped, and still 22 columns wide.
            + '<A HREF="%3cb%3e.txt"><IMG SRC="/icons/TEXT.GIF" BORDER=0>&lt;b&gt;.txt</A>'
            + " " * (22 - len("<b>.txt")) + "     "
            + "%-15.15s   %5.5s  %s\n" % (FILE_DATE, "0K", "Text file")
            + file_row("a.txt", "a.txt", "&#60; 1K", "/icons/TEXT.GIF", "Text file")
            + file_row("header.html", "header.html", "&#60; 1K", "/icons/LAYOUT.GIF", "HTML document")
            + file_row("my%20file.txt", "my%20file.txt", "   2K", "/icons/TEXT.GIF", "Text file")
            + file_row("page.html", "page.html", "&#60; 1K", "/icons/LAYOUT.GIF", "My page")
            + "</PRE></BODY>")
        self.assertEqual(answer.body.decode("latin-1"), expected)

    def test_access_line_counts_the_page(self):
        answer = self.request("/files/sub/")
        self.assertEqual(answer.status, 200, answer.raw)
        line = self.wait_log("access.log", "GET /files/sub/ HTTP/1.0")
        self.assertIn('" 200 %d ' % len(answer.body), line)

    def test_parent_of_a_subfolder(self):
        body = self.request("/files/sub/").body.decode("latin-1")
        self.assertIn(dir_row("/files/", "..", "/icons/BACK.GIF"), body)

    def test_head_gets_the_head_only_and_no_access_line(self):
        raw = self.raw("HEAD /files/ HTTP/1.0\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.0 200 Ok\r\n"), raw)
        self.assertTrue(raw.endswith(b"Content-type: text/html; charset=UTF-8\r\n\r\n"), raw)
        self.settle()
        self.assertFalse([line for line in self.log_lines("access.log") if "HEAD /files/" in line])

    def test_simple_request_gets_the_page_alone(self):
        raw = self.raw("GET /files/sub/\r\n")
        self.assertTrue(raw.startswith(b"<HEAD><TITLE>Index of /files/sub/</TITLE></HEAD><BODY>\n"), raw)


class ListingControlBytesTest(DispatchTestCase):
    """Names with line breaks and other control bytes keep one row a line."""
    files = (("files/new\nline.txt", b"a"), ("files/cr\rname.txt", b"b"), ("files/esc\x1b[1m.txt", b"c"))

    def test_control_bytes_are_control_pictures_in_the_text(self):
        body = self.request("/files/").body.decode("latin-1")
        table = body.split("<HR>\n", 1)[1].split("</PRE>", 1)[0]
        rows = table.split("\n")[:-1]
        self.assertEqual(len(rows), 4, table)   # "..", then the three files
        self.assertTrue(all(row.startswith("<A HREF=") for row in rows), table)
        for link, text in (("cr%0dname.txt", "cr&#9229;name.txt"), ("esc%1b[1m.txt", "esc&#9243;[1m.txt"),
                           ("new%0aline.txt", "new&#9226;line.txt")):
            self.assertIn('<A HREF="%s"><IMG SRC="/icons/TEXT.GIF" BORDER=0>%s</A>' % (link, text), table)


class ListingOffTest(DispatchTestCase):
    files = (("files/a.txt", b"hello"),)

    @classmethod
    def prepare(cls):
        set_listing_value(cls.home, "AllowDirLists", "REG_DWORD", "0")

    def test_listing_is_forbidden(self):
        answer = self.request("/files/")
        self.assertEqual(answer.status, 403, answer.raw)
        self.assertNotIn(b"a.txt", answer.body)


class ListingTextHeaderTest(DispatchTestCase):
    files = (("files/README", b"Read <me>\n"), ("files/FOOTER.txt", b"The end"))

    @classmethod
    def prepare(cls):
        set_listing_value(cls.home, "IndexHeader", "REG_SZ", "README")
        set_listing_value(cls.home, "IndexFooter", "REG_SZ", "FOOTER.txt")
        set_listing_value(cls.home, "IncludeIcons", "REG_DWORD", "0")
        set_listing_value(cls.home, "ShowDescs", "REG_DWORD", "0")

    def test_text_header_and_footer_inside_pre(self):
        body = self.request("/files/").body.decode("latin-1")
        self.assertTrue(body.startswith("<HEAD><TITLE>Index of /files/</TITLE></HEAD><BODY>\n"
                                        "<PRE>Read <me>\n</PRE><PRE>"), body)
        self.assertNotIn("<H1>", body)
        self.assertIn("%-22.22s    %-13.13s     %5.5s  %s\n<HR>\n" % ("Name", "Last modified", "Size", " "), body)
        self.assertTrue(body.endswith("</PRE><HR><PRE>The end</PRE></BODY>"), body)


# Names that a link must escape to reach the file, and one in UTF-8.
AWKWARD_NAMES = ("hash#frag.txt", "ask?x=1.txt", "pct%41.txt", "plus+sign.txt", "semi;colon.txt",
                 "with blank.txt", "colon:name.txt", "a:b", "caf\u00e9.txt")


class AwkwardNamesTest(DispatchTestCase):
    files = tuple(("odd/" + name, ("file " + name).encode()) for name in AWKWARD_NAMES)

    def test_a_real_client_reaches_every_file_through_its_link(self):
        target = os.path.join(self.home.dir, "fetched")
        subprocess.run(["wget", "-q", "-r", "-l", "1", "-np", "-nH", "--restrict-file-names=nocontrol",
                        "-P", target, "http://127.0.0.1:%d/odd/" % self.port],
                       check=False, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # wget names what it saved after its own rules ("pct%41.txt" as "pctA.txt"): what
        # counts is that each file's own bytes came through its link.
        fetched = set()
        for name in os.listdir(os.path.join(target, "odd")):
            with open(os.path.join(target, "odd", name), "rb") as f:
                fetched.add(f.read())
        for name in AWKWARD_NAMES:
            with self.subTest(name=name):
                self.assertIn(("file " + name).encode(), fetched)

    def test_the_page_says_its_charset(self):
        answer = self.request("/odd/")
        self.assertEqual(answer.header("Content-type"), "text/html; charset=UTF-8")
        os.rename(os.path.join(self.root, "odd", "caf\u00e9.txt").encode(),
                  os.path.join(self.root, "odd").encode() + b"/caf\xe9.txt")
        self.addCleanup(os.rename, os.path.join(self.root, "odd").encode() + b"/caf\xe9.txt",
                        os.path.join(self.root, "odd", "caf\u00e9.txt").encode())
        answer = self.request("/odd/")
        self.assertEqual(answer.header("Content-type"), "text/html; charset=ISO-8859-1")
        self.assertIn(b"caf\xe9.txt", answer.body)

    def test_a_colon_in_the_path_is_a_file_and_an_absolute_url_is_not(self):
        self.assertEqual(self.request("/odd/colon:name.txt").body, b"file colon:name.txt")
        self.assertEqual(self.request("/odd/colon%3Aname.txt").body, b"file colon:name.txt")
        self.assertEqual(self.request("http://127.0.0.1/odd/a.txt").status, 501)


if __name__ == "__main__":
    unittest.main()
