"""tarvexctl queue: the waiting messages as their files show them, with no
server running: incoming and outgoing files, done and pending recipients,
the retry mark, and one message's envelope and header fields."""

import os
import time

from tarvexlib import InstallRootTestCase


class QueueCliTest(InstallRootTestCase):

    def setUp(self):
        super().setUp()
        result = self.tree.ctl("init", "--host", "localhost", "--ip", "127.0.0.1", "--dns", "127.0.0.1",
                               "--password", "Init-Secret-1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.out = self.tree.path("out")

    def write(self, name, content, age=0, retry_at=None):
        path = os.path.join(self.out, name)
        with open(path, "wb") as f:
            f.write(content.encode())
        if age:
            when = time.time() - age
            os.utime(path, (when, when))
        if retry_at is not None:
            os.setxattr(path, "user.tarvex.retry", str(int(retry_at)).encode())
        return path

    def ctl(self, *args, code=0):
        result = self.tree.ctl(*args)
        self.assertEqual(result.returncode, code, result.stderr)
        return result

    def test_list_and_show(self):
        self.write("newmsg_3.msg", "From: a@client.net\r\nTo: root@localhost\r\n\r\nSubject: in\r\n\r\nx\r\n")
        self.write("outgng_7.msg",
                   "From: \r\nto: done@x.net\r\nTo: b@x.net\r\nTo: c@y.net\r\n\r\n"
                   "Subject: out\r\nX-Long: one\r\n two\r\n\r\nbody\r\n", age=2 * 3600 + 300,
                   retry_at=time.time() + 600)
        self.write("_outgng_9.msg", "From: s@x.net\r\nTo: d@z.net\r\n\r\nb\r\n", age=26 * 3600,
                   retry_at=time.time() - 5)
        self.write("outgng_11.msg", "garbage")
        self.write("temp_outmsg_2.msg", "From: s\r\n")
        rows = {line.split()[0]: line.split() for line in self.ctl("queue", "list").stdout.splitlines()}
        self.assertEqual(set(rows), {"newmsg_3.msg", "outgng_7.msg", "_outgng_9.msg", "outgng_11.msg"})
        self.assertEqual(rows["newmsg_3.msg"][2:], ["-", "a@client.net", "root@localhost"])
        self.assertEqual(rows["outgng_7.msg"][1], "2h05m")
        self.assertRegex(rows["outgng_7.msg"][2], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        self.assertEqual(rows["outgng_7.msg"][3:], ["<>", "b@x.net,c@y.net"])
        self.assertEqual(rows["_outgng_9.msg"][1:], ["1d02h", "due", "s@x.net", "d@z.net"])
        self.assertEqual(rows["outgng_11.msg"][4:], ["(not", "a", "message", "file)"])

        shown = self.ctl("queue", "show", "outgng_7.msg").stdout.splitlines()
        self.assertEqual(shown[0], "File: " + os.path.join(self.out, "outgng_7.msg"))
        self.assertEqual(shown[3:], ["From: <>", "To: done@x.net (done)", "To: b@x.net (pending)",
                                     "To: c@y.net (pending)", "", "Subject: out", "X-Long: one", " two"])
        # The null reverse-path as the server writes it, and a declared body type.
        self.write("newmsg_4.msg", "From: <>\r\nBody: 8BITMIME\r\nTo: root@localhost\r\n\r\nSubject: 8\r\n\r\nx\r\n")
        self.assertEqual(self.ctl("queue", "show", "newmsg_4.msg").stdout.splitlines()[3:6],
                         ["From: <>", "Body: 8BITMIME", "To: root@localhost (pending)"])

    def test_show_takes_only_names_of_message_files(self):
        self.write("outgng_7.msg", "From: s@x.net\r\nTo: b@x.net\r\n\r\nb\r\n")
        for name in ("../var/registry.db", "registry.db", "/etc/passwd", "outgng_8.msg"):
            result = self.ctl("queue", "show", name, code=1)
            self.assertTrue(result.stderr, name)
        self.assertEqual(self.ctl("queue", "list").stdout.split()[0], "outgng_7.msg")
