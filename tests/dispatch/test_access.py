"""Access checks against a real server: Basic authentication (401), host addresses,
host names and domain suffixes (403), a client whose name cannot be found, and what the
logs may show of credentials."""

import base64
import os
import subprocess
import unittest

from dispatch_harness import DispatchTestCase, TREE, program

OTHER_CLIENT = "127.0.0.2"   # a loopback address without a name


def basic(user, password, scheme="Basic"):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    return ("Authorization", "%s %s" % (scheme, token))


class AccessTest(DispatchTestCase):
    files = tuple((folder + "/x.html", folder.encode() + b" document\n") for folder in (
        "open", "private", "private/deeper", "secret", "byname", "bysuffix", "named", "addronly"))
    commands = (
        "user\t%d\talice\tsecret1" % TREE,
        "user\t%d\tbob\tpw2" % TREE,
        "user\t%d\tcarol\tpw3" % TREE,
        "group\t%d\tstaff\tbob" % TREE,
        "users\t%d\t\\private\tu:alice\tg:staff" % TREE,
        "hosts\t%d\t\\secret\t1\t127.0.0.1\t%s" % (TREE, OTHER_CLIENT),
        "hosts\t%d\t\\byname\t1\tLOCALHOST" % TREE,
        "hosts\t%d\t\\bysuffix\t0\t.example.com" % TREE,
        "hosts\t%d\t\\named\t0\tlocalhost" % TREE,
        "hosts\t%d\t\\addronly\t0\t%s" % (TREE, OTHER_CLIENT),
    )

    def test_a_restricted_folder_asks_for_credentials(self):
        answer = self.request("/private/x.html")
        self.assertEqual(answer.status, 401, answer.raw)
        self.assertTrue(answer.header("WWW-Authenticate").startswith("Basic Realm="), answer.head)
        self.assertIsNone(answer.header("Content-type"))
        self.assertNotIn(b"private document", answer.raw)

    def test_credentials_are_tested_at_every_level(self):
        cases = (
            ("listed user", [basic("alice", "secret1")], 200),
            ("user name in another case", [basic("ALICE", "secret1")], 200),
            ("scheme in lower case", [basic("alice", "secret1", "basic")], 200),
            ("member of a listed group", [basic("bob", "pw2")], 200),
            ("wrong password", [basic("alice", "secret2")], 401),
            ("password in another case", [basic("alice", "SECRET1")], 401),
            ("user not listed", [basic("carol", "pw3")], 401),
            ("no colon", [("Authorization", "Basic " + base64.b64encode(b"alice").decode())], 401),
        )
        for name, headers, status in cases:
            for path in ("/private/x.html", "/private/deeper/x.html"):
                with self.subTest(name, path=path):
                    self.assertEqual(self.request(path, headers=headers).status, status)

    def test_an_authorization_header_that_cannot_be_decoded_is_a_bad_request(self):
        answer = self.request("/open/x.html", headers=[("Authorization", "Basic")])
        self.assertEqual(answer.status, 400, answer.raw)
        answer = self.request("/open/x.html", headers=[("Authorization", "Digest abc")])
        self.assertEqual(answer.status, 400, answer.raw)
        self.assertIn(b"Digest", answer.body)

    def test_passwords_never_reach_a_log_and_the_user_is_in_the_user_field(self):
        self.assertEqual(self.request("/private/x.html?logged", headers=[basic("alice", "secret1")]).status, 200)
        self.assertEqual(self.request("/private/x.html?logged", headers=[basic("alice", "hunter22")]).status, 401)
        line = self.wait_log("access.log", '"GET /private/x.html?logged HTTP/1.0" 200')
        self.assertTrue(line.startswith("127.0.0.1 - alice ["), line)
        refused = self.wait_log("error.log", '"GET /private/x.html?logged HTTP/1.0" 401')
        self.assertIn(" - alice [", refused)
        self.settle()
        for name in ("access.log", "error.log", "debug.log"):
            text = self.home.log(name)
            for secret in ("secret1", "hunter22", base64.b64encode(b"alice:secret1").decode(),
                           base64.b64encode(b"alice:hunter22").decode()):
                self.assertNotIn(secret, text, name)

    def test_hosts_are_refused_by_address_name_and_domain(self):
        cases = (("/secret/x.html?by-address", 403), ("/byname/x.html", 403), ("/bysuffix/x.html", 403),
                 ("/named/x.html", 200), ("/open/x.html", 200))
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual(self.request(path).status, status)
        line = self.wait_log("error.log", '"GET /secret/x.html?by-address HTTP/1.0" 403')
        self.assertTrue(line.startswith("127.0.0.1 "), line)

    def test_a_client_whose_name_cannot_be_found_is_refused_where_a_name_decides(self):
        try:
            answer = self.request("/named/x.html", source=OTHER_CLIENT)
        except OSError as error:
            self.skipTest("no second loopback address here: %s" % error)
        self.assertEqual(answer.status, 403, answer.raw)
        self.assertEqual(self.request("/bysuffix/x.html", source=OTHER_CLIENT).status, 403)
        # The address alone admits it where it is listed, with no name wanted.
        self.assertEqual(self.request("/addronly/x.html", source=OTHER_CLIENT).status, 200)
        self.assertEqual(self.request("/secret/x.html", source=OTHER_CLIENT).status, 403)
        # One client without a name does not cost the others theirs.
        self.assertEqual(self.request("/named/x.html").status, 200)


class ReverseDnsTest(DispatchTestCase):
    """With ReverseDNS on, the logs name a client by its confirmed name."""

    files = (("open/x.html", b"open\n"),)
    commands = ("reversedns\t1",)

    def test_the_logs_name_the_client_when_its_name_is_known(self):
        self.assertEqual(self.request("/open/x.html?named").status, 200)
        line = self.wait_log("access.log", '"GET /open/x.html?named HTTP/1.0"')
        self.assertTrue(line.startswith("localhost - - ["), line)
        # Answered before dispatch: the name is in its line all the same.
        self.assertEqual(self.request("/open/x.html?brew", method="BREW").status, 501)
        line = self.wait_log("error.log", '"BREW /open/x.html?brew HTTP/1.0"')
        self.assertTrue(line.startswith("localhost - - ["), line)
        try:
            answer = self.request("/open/x.html?nameless", source=OTHER_CLIENT)
        except OSError as error:
            self.skipTest("no second loopback address here: %s" % error)
        self.assertEqual(answer.status, 200)
        line = self.wait_log("access.log", '"GET /open/x.html?nameless HTTP/1.0"')
        self.assertTrue(line.startswith(OTHER_CLIENT + " - - ["), line)


USERS_KEY = r"HKLM\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\%d\<Users>" % TREE


class PasswordHashTest(DispatchTestCase):
    files = (("vault/x.html", b"vault document\n"),)
    commands = (
        "user\t%d\tdora\ta long passphrase" % TREE,
        # A hash stored by an older version: DES of "password".
        "userhash\t%d\told\tabJnggxhB/yWI" % TREE,
        "users\t%d\t\\vault\tu:dora\tu:old" % TREE,
    )

    def stored(self, name):
        done = subprocess.run([program("pelorin-reg"), "query", USERS_KEY, "/v", name], env=self.home.env,
                              capture_output=True, text=True, check=True)
        return done.stdout

    def test_a_new_hash_is_strong_and_every_character_counts(self):
        self.assertIn("$y$j75$", self.stored("dora"))
        cases = (("the password", "a long passphrase", 200), ("its first eight", "a long p", 401),
                 ("one more character", "a long passphrasex", 401), ("again, remembered", "a long passphrase", 200),
                 ("one character changed", "a long passphrasE", 401))
        for name, password, status in cases:
            with self.subTest(name):
                self.assertEqual(self.request("/vault/x.html", headers=[basic("dora", password)]).status, status)

    def test_a_stored_des_hash_still_admits_its_user(self):
        self.assertIn("abJnggxhB/yWI", self.stored("old"))
        self.assertEqual(self.request("/vault/x.html", headers=[basic("old", "password")]).status, 200)
        self.assertEqual(self.request("/vault/x.html", headers=[basic("old", "Password")]).status, 401)


if __name__ == "__main__":
    unittest.main()
