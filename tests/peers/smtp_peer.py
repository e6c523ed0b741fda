"""A remote SMTP host on loopback for the tests of our client side.

Built on aiosmtpd (Debian's python3-aiosmtpd).  It accepts mail and keeps
it, and can be told to misbehave at every stage:

    from peers.smtp_peer import SmtpPeer

    with SmtpPeer() as peer:                    # listens on 127.0.0.1, a free port
        peer.greeting = ["220-mx.test ESMTP", "220 second line"]   # or ["421 busy"], ["220 plain"]
        peer.replies["MAIL"] = "451 4.3.0 try later"   # stage -> reply: EHLO HELO MAIL DATA END ETRN
        peer.rcpt_replies["bad@remote.test"] = "550 5.1.1 no such user"
        peer.drop_at = "DATA"                  # close without a reply at a stage (or "CONNECT")
        peer.pipelining = True                 # offer PIPELINING (RFC 2920) in the EHLO reply
        peer.tls_context = ssl_context         # offer STARTTLS with this server context
        peer.tls_required = False              # then take mail without TLS too (default: not)
        peer.implicit_tls = ssl_context        # TLS from the connection's start instead (port 465)
        peer.logins = {"user": "password"}     # require AUTH (over TLS) with these users
        peer.auth_results                      # (user, accepted) of every login attempt
        peer.defer_share = 0.3                 # answer 451 to that share of RCPTs and final dots
        peer.end_delay = 0.2                   # seconds before the reply to a final "."
        peer.early                             # command lines (and "." for a final dot) that came
                                               # with more bytes behind them: not waiting for the reply
        ... point the client at ("127.0.0.1", peer.port) ...
        peer.wait_for_messages(1)
        msg = peer.messages[0]                 # .mail_from, .rcpt_tos, .data (bytes, unstuffed)
        peer.commands                          # every command line received, in order

A stage without an entry gets aiosmtpd's normal reply; "END" is the reply
to the final ".".  A stage followed by "#N" ("MAIL#2", "END#2", in replies
or drop_at) means that stage of the N-th mail transaction of a connection
only, and takes precedence.  Settings may be changed between sessions.  Run as a
program (python3 smtp_peer.py --port N) it serves until interrupted and
prints each message's envelope.
"""

import argparse
import asyncio
import random
import socket
import threading
import time
from dataclasses import dataclass, field

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

try:
    from .ports import free_loopback_ports
except ImportError:  # run as a program
    from ports import free_loopback_ports


@dataclass
class Message:
    mail_from: str
    rcpt_tos: list
    data: bytes


def free_port(host="127.0.0.1"):
    return free_loopback_ports(1, host)[0]


class _PeerSmtp(SMTP):
    """aiosmtpd's server with a configurable greeting, ETRN and drops."""

    # Long lines are the client's business to send whole; take them.
    line_length_limit = 1 << 20

    def __init__(self, handler, peer, **kwargs):
        super().__init__(handler, **kwargs)
        self._peer = peer
        self._greeted = False
        self.transactions = 0  # MAIL commands of this connection

    async def push(self, status):
        if not self._greeted:
            self._greeted = True
            if self._peer.drop_at == "CONNECT":
                self.transport.close()
                return
            if self._peer.greeting:
                status = "\r\n".join(self._peer.greeting)
                await super().push(status)
                if not self._peer.greeting[-1].startswith("2"):
                    self.transport.close()
                return
        await super().push(status)

    async def _handle_client(self):
        # Record every command line before aiosmtpd parses it.
        reader = self._reader
        original = reader.readuntil

        async def readuntil(separator=b"\n"):
            line = await original(separator)
            early = len(reader._buffer) > 0  # the client sent on before this line's reply
            if not self._peer._in_data(self):
                command = line.rstrip(b"\r\n").decode("latin-1")
                self._peer.commands.append(command)
                if early:
                    self._peer.early.append(command)
            elif line == b".\r\n" and early:
                self._peer.early.append(".")
            return line

        reader.readuntil = readuntil
        await super()._handle_client()

    async def _stage(self, stage):
        """True when the stage's reply or drop has been done here."""
        if self._peer._drops(self, stage):
            self.transport.close()
            return True
        reply = self._peer._reply(self, stage)
        if reply is not None:
            await self.push(reply)
            return True
        return False

    async def smtp_EHLO(self, arg):
        if not await self._stage("EHLO"):
            await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        if not await self._stage("HELO"):
            await super().smtp_HELO(arg)

    async def smtp_MAIL(self, arg):
        self.transactions += 1
        if not await self._stage("MAIL"):
            await super().smtp_MAIL(arg)

    async def smtp_DATA(self, arg):
        if self.envelope.rcpt_tos and await self._stage("DATA"):
            return
        self._peer._data_sessions.add(id(self))
        try:
            await super().smtp_DATA(arg)
        finally:
            self._peer._data_sessions.discard(id(self))

    async def smtp_ETRN(self, arg):
        if not await self._stage("ETRN"):
            await self.push("250 Queuing started")


class _Handler:
    def __init__(self, peer):
        self.peer = peer

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.peer.pipelining:
            responses.insert(-1, "250-PIPELINING")
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.peer._drops(server, "RCPT"):
            server.transport.close()
            return "421 closing"
        reply = self.peer.rcpt_replies.get(address)
        if reply is not None:
            return reply
        if self.peer._defers():
            return "451 4.3.0 deferred at random"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.peer.end_delay:
            await asyncio.sleep(self.peer.end_delay)
        if self.peer._drops(server, "END"):
            server.transport.close()
            return "421 closing"
        reply = self.peer._reply(server, "END")
        if reply is not None and not reply.startswith("2"):
            return reply
        if self.peer._defers():
            return "451 4.3.0 deferred at random"
        with self.peer._lock:
            self.peer.messages.append(
                Message(envelope.mail_from, list(envelope.rcpt_tos), bytes(envelope.original_content)))
        return reply or "250 Message accepted for delivery"


class SmtpPeer:
    def __init__(self, host="127.0.0.1", port=None, hostname="peer.test"):
        self.host = host
        self.port = port or free_port(host)
        self.hostname = hostname
        self.greeting = None
        self.replies = {}
        self.rcpt_replies = {}
        self.drop_at = None
        self.pipelining = False
        self.tls_context = None
        self.tls_required = True
        self.implicit_tls = None
        self.logins = None
        self.auth_results = []
        self.defer_share = 0.0
        self.end_delay = 0.0
        self.early = []
        self.rng = random.Random(0)
        self.messages = []
        self.commands = []
        self._lock = threading.Lock()
        self._data_sessions = set()
        self._controller = None

    def _in_data(self, server):
        return id(server) in self._data_sessions

    def _drops(self, server, stage):
        return self.drop_at in (stage, f"{stage}#{server.transactions}")

    def _defers(self):
        return self.defer_share > 0 and self.rng.random() < self.defer_share

    def _reply(self, server, stage):
        return self.replies.get(f"{stage}#{server.transactions}", self.replies.get(stage))

    def start(self):
        handler = _Handler(self)
        peer = self

        class PeerController(Controller):
            def factory(self):
                extra = {}
                if peer.tls_context is not None:
                    extra.update(tls_context=peer.tls_context, require_starttls=peer.tls_required)
                if peer.logins is not None:
                    # aiosmtpd counts only STARTTLS as TLS; implicit TLS is TLS too.
                    extra.update(authenticator=peer._authenticate, auth_required=True,
                                 auth_require_tls=peer.implicit_tls is None)
                return _PeerSmtp(self.handler, peer, hostname=peer.hostname,
                                 data_size_limit=64 << 20, enable_SMTPUTF8=True, **extra)

            def _trigger_server(self):
                # The controller's own check connects once; a greeting that
                # refuses or a drop must not trip it.
                with socket.create_connection((self.hostname, self.port), 1.0):
                    pass

        extra = {"ssl_context": self.implicit_tls} if self.implicit_tls is not None else {}
        self._controller = PeerController(handler, hostname=self.host, port=self.port, **extra)
        self._controller.start()
        return self

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        from aiosmtpd.smtp import AuthResult, LoginPassword
        user = password = None
        if isinstance(auth_data, LoginPassword):
            user, password = auth_data.login.decode(), auth_data.password.decode()
        accepted = user is not None and self.logins.get(user) == password
        with self._lock:
            self.auth_results.append((user, mechanism, accepted))
        return AuthResult(success=accepted, handled=False)

    def stop(self):
        if self._controller:
            self._controller.stop(no_assert=True)
            self._controller = None

    def wait_for_messages(self, count, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.messages) >= count:
                    return True
            time.sleep(0.01)
        return False

    @classmethod
    def for_test(cls, test, host="127.0.0.1", port=25, **settings):
        """A peer on host:port with `settings` (greeting=..., replies=...), started
        and stopped when the unittest `test` ends."""
        peer = cls(host, port, hostname=f"peer-{host}.test")
        for key, value in settings.items():
            setattr(peer, key, value)
        peer.start()
        test.addCleanup(peer.stop)
        return peer

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    with SmtpPeer(args.host, args.port or None) as peer:
        print(f"listening on {peer.host}:{peer.port}", flush=True)
        seen = 0
        try:
            while True:
                time.sleep(0.2)
                for m in peer.messages[seen:]:
                    print(f"from {m.mail_from} to {', '.join(m.rcpt_tos)}: {len(m.data)} bytes", flush=True)
                seen = len(peer.messages)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
