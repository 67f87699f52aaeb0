#!/usr/bin/python3
"""A TLS 1.2 or TLS 1.3 peer of the q8z interop tests on Python's ssl module.

server ROOT CHAIN KEY: listens on 127.0.0.1 (port printed as "PORT n"), requires a client certificate
from ROOT, reads one line and answers it reversed.
client ROOT CHAIN KEY PORT: connects with a client certificate, sends one line, prints the answer.
Both use ECDHE-RSA-AES128-GCM-SHA256 and give up after 20 seconds. The roles server13 and
client13 speak TLS 1.3 only (the default TLS 1.3 suites).
"""
import socket
import ssl
import sys

CIPHER = "ECDHE-RSA-AES128-GCM-SHA256"


def context(purpose, root, chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if purpose.startswith("server") else ssl.PROTOCOL_TLS_CLIENT)
    if purpose.endswith("13"):
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(CIPHER)
    ctx.load_verify_locations(root)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.check_hostname = False
    ctx.load_cert_chain(chain, key)
    return ctx


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def main():
    role, files = sys.argv[1], sys.argv[2:5]
    if role.startswith("server"):
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(20)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        raw, _ = listener.accept()
        raw.settimeout(20)
        with context(role, *files).wrap_socket(raw, server_side=True) as conn:
            line = read_line(conn)
            conn.sendall(line[:-1][::-1] + b"\n")
            print("PEER " + conn.getpeercert()["subject"][0][0][1], flush=True)
    else:
        raw = socket.create_connection(("127.0.0.1", int(sys.argv[5])), timeout=20)
        with context(role, *files).wrap_socket(raw) as conn:
            conn.sendall(b"hello from python\n")
            print("REPLY " + read_line(conn).decode(), end="", flush=True)
            print("CIPHER " + conn.cipher()[0], flush=True)


if __name__ == "__main__":
    main()
