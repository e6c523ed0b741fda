"""tarvexctl domain: add, rename and delete keep the mailbox directories in
step with the store, the primary domain stays primary, and no name reaches
outside the mailbox root."""

import os
import subprocess

from tarvexctl.ctlcase import PASSWORD, CtlTestCase


class DomainTest(CtlTestCase):

    def setUp(self):
        super().setUp()
        self.init()

    def write_mail(self, domain):
        path = self.tree.path(domain, "root", "INBOX")
        with open(path, "w") as f:
            f.write("From: a@b\n\nkept\n")
        return path

    def test_add_rename_delete_move_the_directory(self):
        self.ctl("domain", "add", "example.org", "--ip", "10.0.0.5", "--description", "Second site",
                 "--password", PASSWORD)
        self.assertEqual(self.domains()["example.org"], ("secondary", "10.0.0.5", "Second site"))
        self.assertEqual(set(self.users("example.org")), {"root", "postmaster"})
        self.write_mail("example.org")

        self.ctl("domain", "rename", "example.org", "example.net")
        self.assertDirectory("example.org", exists=False)
        with open(self.tree.path("example.net", "root", "INBOX")) as f:
            self.assertIn("kept", f.read())
        self.assertEqual(self.domains()["example.net"], ("secondary", "10.0.0.5", "Second site"))
        self.assertNotIn("example.org", self.domains())

        self.ctl("domain", "delete", "example.net")
        self.assertDirectory("example.net", exists=False)
        self.assertEqual(list(self.domains()), ["localhost"])
        self.assertDirectory("localhost")

    def test_a_relative_base_directory_is_below_the_program_directory(self):
        # As the server takes it, wherever tarvexctl is started from.
        self.ctl("config", "set", "Main", "BaseDir", "../mail")
        elsewhere = self.tree.path("var", "elsewhere")
        os.makedirs(elsewhere)

        def ctl(*args):
            result = subprocess.run([self.tree.path("bin", "tarvexctl"), *args], capture_output=True, text=True,
                                    env=self.tree.env, cwd=elsewhere, timeout=30)
            self.assertEqual(result.returncode, 0, f"{args}: {result.stderr}")

        ctl("domain", "add", "example.org", "--password", PASSWORD)
        self.assertDirectory("mail", "example.org", "root")
        ctl("user", "add", "example.org", "ann", "--password", "Ann-Pass")
        self.assertDirectory("mail", "example.org", "ann")
        ctl("domain", "rename", "example.org", "example.net")
        self.assertDirectory("mail", "example.net", "ann")
        ctl("domain", "delete", "example.net")
        self.assertDirectory("mail", "example.net", exists=False)
        self.assertDirectory("var", "mail", exists=False)

    def test_names_in_another_case_find_the_stored_directory(self):
        self.ctl("domain", "add", "Case.Example", "--password", PASSWORD)
        self.write_mail("Case.Example")
        self.ctl("domain", "rename", "case.example", "moved.example")
        self.assertDirectory("Case.Example", exists=False)
        with open(self.tree.path("moved.example", "root", "INBOX")) as f:
            self.assertIn("kept", f.read())
        result = self.ctl("domain", "delete", "MOVED.EXAMPLE")
        self.assertEqual(result.stderr, "")
        self.assertDirectory("moved.example", exists=False)

    def test_failed_add_keeps_mail_already_in_the_directory(self):
        # Mail left from an earlier domain of that name, and a file where the
        # new root account's directory must go, so that adding it fails.
        os.makedirs(self.tree.path("back.example", "ann"))
        with open(self.tree.path("back.example", "ann", "INBOX"), "w") as f:
            f.write("From: a@b\n\nkept\n")
        with open(self.tree.path("back.example", "root"), "w") as f:
            f.write("not a directory\n")
        result = self.ctl("domain", "add", "back.example", "--password", PASSWORD, code=1)
        self.assertIn("error 12:", result.stderr)
        self.assertNotIn("back.example", self.domains())
        self.assertTrue(os.path.exists(self.tree.path("back.example", "ann", "INBOX")))

    def test_kinds_in_the_listing(self):
        self.ctl("domain", "add", "virtual.example", "--virtual", "--password", PASSWORD)
        self.ctl("domain", "add", "plain.example", "--password", PASSWORD)
        self.ctl("domain", "add", "bound.example", "--ip", "10.1.1.1", "--password", PASSWORD)
        listing = self.domains()
        self.assertEqual(list(listing)[0], "localhost", "the primary domain comes first")
        self.assertEqual({name: row[:2] for name, row in listing.items()}, {
            "localhost": ("primary", "127.0.0.1"),
            "virtual.example": ("virtual", "virtual"),
            "plain.example": ("virtual", "virtual"),
            "bound.example": ("secondary", "10.1.1.1"),
        })

    def test_generated_password_of_a_new_domain(self):
        result = self.ctl("domain", "add", "new.example")
        password = result.stdout.split(": ", 1)[1].strip()
        self.assertEqual(self.passwords("new.example"), {"postmaster": password, "root": password})

    def test_rename_onto_an_existing_directory(self):
        self.ctl("domain", "add", "old.example", "--password", PASSWORD)
        os.makedirs(self.tree.path("new.example"))
        result = self.ctl("domain", "rename", "old.example", "new.example", code=1)
        self.assertIn("A directory already exists with the name '%s/'." % self.tree.path("new.example"),
                      result.stderr)
        self.assertIn("old.example", self.domains())
        self.assertNotIn("new.example", self.domains())

        self.ctl("domain", "rename", "old.example", "new.example", "--reuse-directory")
        self.assertIn("new.example", self.domains())
        self.assertDirectory("old.example")

    def test_rename_without_old_directory_creates_the_new_one(self):
        self.ctl("domain", "add", "old.example", "--password", PASSWORD)
        os.rename(self.tree.path("old.example"), self.tree.path("elsewhere"))
        self.ctl("domain", "rename", "old.example", "new.example")
        self.assertDirectory("new.example")

    def test_delete_reports_a_directory_left_behind(self):
        self.ctl("domain", "add", "gone.example", "--password", PASSWORD)
        os.rename(self.tree.path("gone.example"), self.tree.path("elsewhere"))
        result = self.ctl("domain", "delete", "gone.example")
        self.assertEqual(result.stderr.strip(),
                         "warning: Unable to delete the directory for this domain: Directory does not exist.")
        self.assertNotIn("gone.example", self.domains())

    def test_renamed_primary_domain_stays_primary(self):
        self.ctl("domain", "add", "aaa.example", "--password", PASSWORD)
        self.ctl("domain", "rename", "localhost", "zzz.example")
        self.assertEqual(self.domains()["zzz.example"][0], "primary")
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "SmtpHostName").stdout, "zzz.example\n")
        self.assertEqual(self.ctl("domain", "get", "zzz.example", "IsPrimary").stdout, "yes\n")

    def test_primary_domain_is_deleted_last(self):
        self.ctl("domain", "add", "other.example", "--password", PASSWORD)
        result = self.ctl("domain", "delete", "localhost", code=1)
        self.assertIn("Cannot delete the primary domain while other domains still exist.", result.stderr)
        self.ctl("domain", "delete", "other.example")
        self.ctl("domain", "delete", "localhost")
        self.assertEqual(self.domains(), {})
        self.assertDirectory("localhost", exists=False)
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "SmtpHostName").stdout, "\n")
        self.assertDirectory("bin")

    def test_first_domain_becomes_primary_and_is_not_virtual(self):
        self.ctl("domain", "delete", "localhost")
        self.ctl("domain", "add", "first.example", "--virtual", code=1)
        self.ctl("domain", "add", "first.example", "--password", PASSWORD)
        self.assertEqual(self.domains()["first.example"][0], "primary")
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "SmtpHostName").stdout, "first.example\n")

    def test_no_name_reaches_outside_the_mailbox_root(self):
        for args in [("domain", "add", ".."), ("domain", "add", "../escape"), ("domain", "add", ""),
                     ("domain", "rename", "localhost", "../escape"), ("domain", "rename", "localhost", ""),
                     ("domain", "delete", ".."), ("domain", "delete", ""),
                     ("user", "add", "localhost", "../escape", "--password", "x"),
                     ("user", "add", "localhost", "..", "--password", "x")]:
            with self.subTest(args=args):
                self.ctl(*args, code=1)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tree.root), "escape")))
        self.assertEqual(sorted(os.listdir(self.tree.root)), ["bin", "lib", "localhost", "out", "var"])
        self.assertEqual(list(self.domains()), ["localhost"])
