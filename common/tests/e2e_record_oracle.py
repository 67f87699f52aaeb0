#!/usr/bin/python3
"""Independent TLS 1.2 AES-128-GCM record oracle (RFC 5246 PRF, RFC 5288 records).

Usage: e2e_record_oracle.py MASTER CLIENT_RANDOM SERVER_RANDOM CLIENT_RECORD CLIENT_SEQ
                            SERVER_PLAINTEXT SERVER_SEQ          (all byte strings in hex)
Prints two lines: the plaintext of CLIENT_RECORD (a complete record the client sealed under
CLIENT_SEQ), and a complete record carrying SERVER_PLAINTEXT sealed by the server under
SERVER_SEQ with a random explicit nonce.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def p_sha256(secret, seed, length):
    out = b""
    a = seed
    while len(out) < length:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:length]


def main():
    master, crand, srand, crec, cseq, splain, sseq = sys.argv[1:8]
    master, crand, srand = bytes.fromhex(master), bytes.fromhex(crand), bytes.fromhex(srand)
    block = p_sha256(master, b"key expansion" + srand + crand, 40)
    ckey, skey, civ, siv = block[0:16], block[16:32], block[32:36], block[36:40]

    rec = bytes.fromhex(crec)
    rtype, version, length = struct.unpack(">BHH", rec[:5])
    assert version == 0x0303 and length == len(rec) - 5
    explicit, sealed = rec[5:13], rec[13:]
    aad = struct.pack(">QBHH", int(cseq), rtype, version, len(sealed) - 16)
    print(AESGCM(ckey).decrypt(civ + explicit, sealed, aad).hex())

    plain = bytes.fromhex(splain)
    explicit = os.urandom(8)
    aad = struct.pack(">QBHH", int(sseq), 23, 0x0303, len(plain))
    body = explicit + AESGCM(skey).encrypt(siv + explicit, plain, aad)
    print((struct.pack(">BHH", 23, 0x0303, len(body)) + body).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
