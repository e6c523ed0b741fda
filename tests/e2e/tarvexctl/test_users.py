"""tarvexctl user: the three account types with their property, no
half-made account when the property is refused, and stored passwords never
shown."""

import os

from tarvexctl.ctlcase import PASSWORD, CtlTestCase


class UserTest(CtlTestCase):

    def setUp(self):
        super().setUp()
        self.init()

    def test_each_account_type(self):
        self.ctl("user", "add", "localhost", "bob", "--password", "Bob-Pass", "--description", "Bob Smith")
        self.ctl("user", "add", "localhost", "sales", "--alias-to", "bob")
        self.ctl("user", "add", "localhost", "joe", "--forward-to", "joe@elsewhere.example")
        users = self.users("localhost")
        self.assertEqual(users["bob"], ("user", "-", "Bob Smith"))
        self.assertEqual(users["sales"], ("alias", "bob", "sales"))
        self.assertEqual(users["joe"], ("forward", "joe@elsewhere.example", "joe"))
        self.assertEqual(self.passwords("localhost"), {"bob": "Bob-Pass", "postmaster": PASSWORD, "root": PASSWORD})
        self.assertEqual(self.ctl("user", "get", "localhost", "sales", "Type").stdout, "2\n")
        self.assertEqual(self.ctl("user", "get", "localhost", "joe", "ForwardTo").stdout,
                         "joe@elsewhere.example\n")
        self.assertDirectory("localhost", "bob")

    def test_generated_and_standard_input_passwords(self):
        result = self.ctl("user", "add", "localhost", "ann")
        password = result.stdout.split(": ", 1)[1].strip()
        self.assertEqual(result.stdout, f"Password of ann@localhost: {password}\n")
        self.assertEqual(self.passwords("localhost")["ann"], password)
        self.ctl("user", "set", "localhost", "ann", "Password", "-", input="Typed-Pass\n")
        self.assertEqual(self.passwords("localhost")["ann"], "Typed-Pass")
        result = self.ctl("user", "get", "localhost", "ann", "Password", code=1)
        self.assertNotIn("Typed-Pass", result.stdout + result.stderr)
        # An empty password would let an empty login in; the console never
        # stores one.
        for value, stdin in (("", None), ("-", "\n")):
            result = self.ctl("user", "set", "localhost", "ann", "password", value, input=stdin, code=1)
            self.assertEqual(result.stderr, "The password cannot be empty.\n")
        self.assertEqual(self.passwords("localhost")["ann"], "Typed-Pass")

    def test_refused_property_leaves_no_account(self):
        cases = [
            (("--alias-to", "nobody"),
             "error 19: AliasTo property check failed: Broken link looking for account 'nobody' "
             "from account name 'x'."),
            (("--alias-to", "X"),
             "error 19: AliasTo property check failed: AliasTo cannot alias back to own account name."),
            (("--forward-to", "bob"), "error 19: ForwardTo property cannot be set to a local address."),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = self.ctl("user", "add", "localhost", "x", *args, code=1)
                self.assertEqual(result.stderr.strip(), text)
                self.assertNotIn("x", self.users("localhost"))
                self.assertDirectory("localhost", "x", exists=False)
        # The mailbox of an earlier account of that name is not the refused one's to take.
        mail = self.tree.path("localhost", "x", "INBOX")
        os.makedirs(os.path.dirname(mail))
        with open(mail, "w") as f:
            f.write("From: a@b\n\nkept\n")
        self.ctl("user", "add", "localhost", "x", "--alias-to", "nobody", code=1)
        with open(mail) as f:
            self.assertIn("kept", f.read())

    def test_set_delete_and_list(self):
        self.ctl("user", "add", "localhost", "bob", "--password", "Bob-Pass")
        self.ctl("user", "set", "localhost", "bob", "Description", "Robert")
        self.assertEqual(self.ctl("user", "get", "localhost", "bob", "Description").stdout, "Robert\n")
        self.ctl("user", "delete", "localhost", "bob")
        self.assertEqual(set(self.users("localhost")), {"root", "postmaster"})
        self.assertNotIn("bob", self.passwords("localhost"))
        result = self.ctl("user", "list", "nowhere.example", code=1)
        self.assertEqual(result.stderr.strip(), "error 4: The specified domain was not found.")
