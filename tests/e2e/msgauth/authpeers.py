"""What the message authentication scenarios share: a DKIM key made with
Python's cryptography for signing test mail, a DNS relay in front of the
private nsd that never answers names containing "timeout" (the DNS time-out
of the tables), lookups of the private nsd for Python's dkim and spf, the
Authentication-Results fields of a delivered message parsed by authres, and
sending from an untrusted loopback address."""

import base64
import email
import email.policy
import select
import smtplib
import socket
import threading

import authres
import dns.message
import dns.query
import dns.resolver
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

# Not a trusted address of the server (its defaults trust 127.0.0.1 only).
OUTSIDE = "127.0.0.20"


def rsa_key():
    """(private key PEM, DNS record text) of a new RSA 2048 key."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    return pem, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


def ed25519_key():
    """(private key as Python's dkim takes it, DNS record text) of a new Ed25519 key (RFC 8463)."""
    import nacl.signing
    key = nacl.signing.SigningKey.generate()
    return (base64.b64encode(bytes(key)),
            "v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(key.verify_key)).decode())


def txt_strings(text):
    """Zone-file strings of at most 255 bytes."""
    return " ".join(f'"{text[i:i + 255]}"' for i in range(0, len(text), 255))


class SilentRelay:
    """UDP on 127.0.0.1:port relayed to the nsd at `upstream`, except that a
    query whose name contains "timeout" is never answered."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join(5)
        self.socket.close()

    def _run(self):
        pending = {}  # upstream socket -> client address
        while not self._stop:
            ready, _, _ = select.select([self.socket, *pending], [], [], 0.1)
            for s in ready:
                if s is self.socket:
                    data, client = s.recvfrom(65535)
                    if b"timeout" in data.lower():
                        continue
                    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    out.sendto(data, self.upstream)
                    pending[out] = client
                else:
                    data, _ = s.recvfrom(65535)
                    self.socket.sendto(data, pending.pop(s))
                    s.close()


def resolver(port, timeout=2.0):
    """A dnspython resolver that asks 127.0.0.1:port only."""
    r = dns.resolver.Resolver(configure=False)
    r.nameservers = ["127.0.0.1"]
    r.port = port
    r.timeout = r.lifetime = timeout
    return r


def txt_lookup(port):
    """A dnsfunc for Python's dkim: the TXT record of a name at 127.0.0.1:port (over TCP)."""
    def lookup(name, timeout=5):
        query = dns.message.make_query(name.decode() if isinstance(name, bytes) else name, "TXT")
        answer = dns.query.tcp(query, "127.0.0.1", timeout=timeout, port=port)
        for rrset in answer.answer:
            for record in rrset:
                return b"".join(record.strings)
        return b""
    return lookup


def send_from_outside(port, sender, rcpts, text, helo="client.test", source=OUTSIDE):
    """One message from an untrusted address; the end-of-data reply (code, text)."""
    with smtplib.SMTP("127.0.0.1", port, local_hostname=helo, source_address=(source, 0), timeout=30) as client:
        client.ehlo()
        code, reply = client.mail(sender)
        assert code == 250, reply
        for rcpt in rcpts:
            code, reply = client.rcpt(rcpt)
            assert code == 250, reply
        code, reply = client.data(text.encode() if isinstance(text, str) else text)
        return code, reply.decode()


def header_fields(message):
    """The header fields of a stored message, in order, as (name, unfolded value)."""
    parsed = email.message_from_bytes(message, policy=email.policy.compat32)
    return [(name, " ".join(value.split())) for name, value in parsed.items()]


def results(message, server_name):
    """{method: result} of the message's Authentication-Results fields, parsed
    by authres, each field's authserv-id checked to be `server_name`."""
    found = {}
    for name, value in header_fields(message):
        if name.lower() != "authentication-results":
            continue
        header = authres.AuthenticationResultsHeader.parse(f"{name}: {value}")
        assert header.authserv_id == server_name, header.authserv_id
        for result in header.results:
            found.setdefault(result.method, result.result)
    return found
