"""tarvexctl's command line: usage errors exit 2 with the usage, --help on
every command, store refusals exit 1 with the library's code and text, and
--registry chooses the store."""

import os

from tarvexctl.ctlcase import CtlTestCase


class CommandLineTest(CtlTestCase):

    def test_usage_errors_exit_2_with_the_usage(self):
        cases = [
            (),
            ("bogus",),
            ("domain",),
            ("domain", "add"),
            ("domain", "add", "a.example", "--ip", "10.0.0.1", "--virtual"),
            ("user", "add", "a.example", "bob", "--password", "x", "--alias-to", "root"),
            ("init",),
            ("init", "--host", "localhost", "--port", "0"),
            ("config", "get", "Main"),
            ("ip", "check", "10.0.0.1", "--max-age", "soon"),
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.ctl(*args, code=2)
                self.assertIn("Usage:", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_help_on_every_command(self):
        commands = [(), ("init",), ("domain",), ("domain", "add"), ("domain", "rename"), ("user",),
                    ("user", "add"), ("config", "set"), ("stats",), ("ip", "register")]
        for command in commands:
            with self.subTest(command=command):
                help = self.ctl(*command, "--help").stdout
                self.assertIn("Usage:", help)
                self.assertIn("--registry", help)
        self.assertFalse(os.path.exists(self.tree.registry), "--help must not open the store")

    def test_refusals_print_the_library_error_and_exit_1(self):
        self.init()
        cases = [
            (("domain", "add", "LOCALHOST"), "error 6: The specified domain already exists."),
            (("domain", "get", "nowhere.example", "Description"), "error 4: The specified domain was not found."),
            (("domain", "rename", "nowhere.example", "b.example"), "error 4: The specified domain was not found."),
            (("domain", "delete", "nowhere.example"), "error 4: The specified domain was not found."),
            (("domain", "get", "localhost", "NoSuchProperty"), "error 5: The default value was used."),
            (("domain", "set", "localhost", "IpAddress", "300.1.1.1"),
             "error 16: The IpAddress property is not a valid IP address: "
             "Ip Address part 1 is 300, not between 0 and 255."),
            (("domain", "add", "bad-.example"),
             "error 20: Domain name parts cannot start or end with a '-' character as in 'bad-.example'."),
            (("user", "add", "nowhere.example", "bob", "--password", "x"),
             "error 4: The specified domain was not found."),
            (("user", "add", "localhost", "Root", "--password", "x"),
             "error 10: The specified user already exists in the domain."),
            (("user", "delete", "localhost", "nobody"), "error 11: The specified user was not found in the domain."),
            (("user", "set", "localhost", "root", "Type", "2"),
             "error 19: The Type property can only be set when the user is added."),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = self.ctl(*args, code=1)
                self.assertEqual(result.stderr.strip(), text)

    def test_registry_option_overrides_the_environment(self):
        other = self.tree.path("var", "other.db")
        self.ctl("config", "set", "Main", "Marker", "from-option", "--registry", other)
        self.assertTrue(os.path.exists(other))
        self.assertFalse(os.path.exists(self.tree.registry))
        self.assertEqual(self.ctl("--registry", other, "config", "get", "Main", "Marker").stdout, "from-option\n")
        self.ctl("config", "get", "Main", "Marker", code=1)
