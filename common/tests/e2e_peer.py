#!/usr/bin/python3
"""An independent TLS 1.2 peer for the end-to-end channel tests, driven over stdin/stdout.

Usage: e2e_peer.py server CERT KEY | e2e_peer.py client CA

Frames in both directions: kind (1 byte), length (4 bytes, big-endian), data.
  H  handshake bytes to feed; answer H: done flag (1 byte) + bytes to send back
  D  application-data records to read; answer P: the plaintext read, then R: one record that
     carries b"echo:" + that plaintext
  Q  quit
"""
import os
import struct
import sys

# The peer's groups and signature algorithms (e2e_peer_openssl.cnf): named before the ssl module
# loads OpenSSL, which reads its configuration then.
os.environ["OPENSSL_CONF"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e_peer_openssl.cnf")
import ssl  # noqa: E402


def read_frame(stream):
    head = stream.read(5)
    if len(head) < 5:
        return None, None
    kind, length = struct.unpack(">cI", head)
    data = stream.read(length)
    if len(data) != length:
        return None, None
    return kind, data


def write_frame(stream, kind, data):
    stream.write(struct.pack(">cI", kind, len(data)) + data)
    stream.flush()


def main():
    role = sys.argv[1]
    if role == "server":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(sys.argv[2])
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256")
    ctx.options |= ssl.OP_NO_TICKET
    incoming = ssl.MemoryBIO()
    outgoing = ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=(role == "server"))

    rin = sys.stdin.buffer
    rout = sys.stdout.buffer
    done = False
    while True:
        kind, data = read_frame(rin)
        if kind is None or kind == b"Q":
            return 0
        if kind == b"H":
            incoming.write(data)
            if not done:
                try:
                    obj.do_handshake()
                    done = True
                except ssl.SSLWantReadError:
                    pass
            write_frame(rout, b"H", bytes([1 if done else 0]) + outgoing.read())
        elif kind == b"D":
            incoming.write(data)
            plain = b""
            while True:
                try:
                    plain += obj.read(65536)
                except ssl.SSLWantReadError:
                    break
            write_frame(rout, b"P", plain)
            obj.write(b"echo:" + plain)
            write_frame(rout, b"R", outgoing.read())
        else:
            return 2


if __name__ == "__main__":
    sys.exit(main())
