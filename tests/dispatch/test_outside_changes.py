"""Changes written to the store by another process than the Control Center (pelorin-reg
import, add, delete) reach the running server at once, and pelorin-reg says so."""

import re
import shutil
import subprocess
import unittest

from dispatch_harness import DispatchTestCase, TREE, program
from pelorin_harness import Home, free_port
from test_access import basic

TREE_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale\Pelorin\Parameters\DocumentTrees\%d" % TREE
READ = "pelorin-reg: the running server has read the change"


def reg(home, *args, stdin=None):
    return subprocess.run([program("pelorin-reg"), *args], env=home.env, input=stdin, capture_output=True,
                          text=True, timeout=60)


class OutsideChangesTest(DispatchTestCase):
    files = (("guarded/x.html", b"guarded document\n"),)

    def rule_file(self):
        """The user and the rule for /guarded of another home, as an administrator would
        export them: the tree's subkeys without the tree's own values."""
        scratch = Home([("127.0.0.1", free_port())])
        self.addCleanup(shutil.rmtree, scratch.dir, True)
        done = subprocess.run([program("pelorin-test-rm")], env=scratch.env, text=True, capture_output=True,
                              input="user\t%d\tdora\tpw-of-dora\nusers\t%d\t\\guarded\tu:dora\n" % (TREE, TREE))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        exported = reg(scratch, "export", TREE_KEY, "-")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        sections = re.split(r"\n(?=\[)", exported.stdout)
        kept = [s for s in sections if s.startswith("[") and not s.startswith("[%s]" % TREE_KEY)]
        self.assertTrue(kept, exported.stdout)
        # With no server running in that home, pelorin-reg has nothing to say of one.
        added = reg(scratch, "add", TREE_KEY + r"\x", "/v", "y", "/d", "z")
        self.assertEqual((added.returncode, added.stdout), (0, ""))
        return "REGEDIT4\n\n" + "\n".join(kept) + "\n"

    def test_an_import_that_restricts_a_folder_is_in_force_when_pelorin_reg_returns(self):
        self.assertEqual(self.request("/guarded/x.html").status, 200)
        imported = reg(self.home, "import", "-", stdin=self.rule_file())
        self.assertEqual(imported.returncode, 0, imported.stderr)
        self.assertIn(READ, imported.stdout)
        self.assertEqual(self.request("/guarded/x.html").status, 401)
        self.assertEqual(self.request("/guarded/x.html", headers=[basic("dora", "pw-of-dora")]).status, 200)

        # A deleted rule is gone as soon, and so is a deleted user.
        deleted = reg(self.home, "delete", TREE_KEY + r"\<Users>", "/v", "dora", "/f")
        self.assertEqual(deleted.returncode, 0, deleted.stderr)
        self.assertIn(READ, deleted.stdout)
        self.assertEqual(self.request("/guarded/x.html", headers=[basic("dora", "pw-of-dora")]).status, 401)


if __name__ == "__main__":
    unittest.main()
