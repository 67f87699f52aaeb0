#!/usr/bin/python3
"""A TLS 1.2 or TLS 1.3 peer of the q8z interop tests on Python's ssl module.

server ROOT CHAIN KEY: listens on 127.0.0.1 (port printed as "PORT n"), requires a client certificate
from ROOT, reads one line and answers it reversed.
client ROOT CHAIN KEY PORT: connects with a client certificate, sends one line, prints the answer.
Both speak TLS 1.2 only with ECDHE-RSA-AES128-GCM-SHA256 over P-256 and give up after 20 seconds.
The roles server13 and client13 speak TLS 1.3 only over P-256 (the one curve set_ecdh_curve takes
in every Python 3.11), with the TLS 1.3 suites of the OpenSSL configuration (Python's ssl cannot
name them: the tests ask it first whether it has the one they need). Nothing is left to the
configuration's defaults that Python can set.

With "-close" after the role the end of the connection is watched as well, by a context that
reports a stream ended without close_notify ("-lenient-close": Python's default, which takes such
an end for a clean one). server-close ROOT CHAIN KEY [COUNT]: serves COUNT connections (default 1)
with one context (its session cache), prints "REUSED True|False" for each, then closes both ways
(sends close_notify, waits for the peer's) and prints "CLOSE clean" or "CLOSE unclean: <error>".
client-close ROOT CHAIN KEY PORT: after the answer reads on until the stream ends and prints "EOF
clean" (the server's close_notify) or "EOF unclean: <error>" (then "CLOSE skipped"), and answers a
clean end with its own close_notify ("CLOSE clean").
"""
import socket
import ssl
import sys

CIPHER = "ECDHE-RSA-AES128-GCM-SHA256"
CURVE = "prime256v1"


def context(purpose, root, chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if purpose.startswith("server") else ssl.PROTOCOL_TLS_CLIENT)
    if purpose.endswith("13"):
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.set_ecdh_curve(CURVE)
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(CIPHER)
        ctx.set_ecdh_curve(CURVE)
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


def close_both_ways(conn):
    try:
        conn.unwrap()
        print("CLOSE clean", flush=True)
    except (ssl.SSLError, OSError) as error:
        print("CLOSE unclean: %s" % error, flush=True)


def strict_context(role, files, lenient=False):
    """Unless lenient, a context that reports a stream ended without close_notify (Python's
    default takes such an end for a clean one)."""
    ctx = context(role, *files)
    if not lenient:
        ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return ctx


def serve_and_close(role, files, count, lenient):
    ctx = strict_context(role, files, lenient)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(20)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for _ in range(count):
        raw, _ = listener.accept()
        raw.settimeout(20)
        conn = ctx.wrap_socket(raw, server_side=True)
        line = read_line(conn)
        conn.sendall(line[:-1][::-1] + b"\n")
        print("REUSED %s" % conn.session_reused, flush=True)
        close_both_ways(conn)
        raw.close()


def connect_and_watch_the_end(role, files, port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    conn = strict_context(role, files).wrap_socket(raw, suppress_ragged_eofs=False)
    conn.sendall(b"hello from python\n")
    print("REPLY " + read_line(conn).decode(), end="", flush=True)
    try:
        rest = conn.recv(4096)
        print("EOF clean" if rest == b"" else "EOF with data", flush=True)
    except (ssl.SSLError, OSError) as error:
        print("EOF unclean: %s" % error, flush=True)
        print("CLOSE skipped", flush=True)
        raw.close()
        return
    close_both_ways(conn)
    raw.close()


def main():
    role, files = sys.argv[1], sys.argv[2:5]
    if role.endswith("-close"):
        role = role[: -len("-close")]
        lenient = role.endswith("-lenient")
        role = role[: -len("-lenient")] if lenient else role
        if role.startswith("server"):
            serve_and_close(role, files, int(sys.argv[5]) if len(sys.argv) > 5 else 1, lenient)
        else:
            connect_and_watch_the_end(role, files, int(sys.argv[5]))
        return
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
