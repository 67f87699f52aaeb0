#!/usr/bin/python3
"""An independent model of the BIKE Level 1 round 3 KEM, written from its algorithms: the AES-CTR
pseudo-random function, rejection draws and distinct-position sampling of bike_model.py (AES-256-ECB
with python3-cryptography), H, L and K with hashlib's SHA-384, polynomials over GF(2) as Python
integers (bit i = the coefficient of x^i; products by shift-and-XOR, the inverse by the extended
Euclidean algorithm), and the Black-Gray-Flip decoder with plain integer counters (no bit slicing,
no word rotations, no exponent chain).

Used by the unit tests: reads a JSON list of requests on standard input and prints a JSON list of
results (see main)."""

import hashlib
import os
import struct
import sys
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bike_model import Prf, clmul, counters, from_positions, rand_mod, select, sparse, weight  # noqa: E402

R = 12323
RBYTES = 1541
MASK = (1 << R) - 1
D = 71
T = 134
SK_PK = 568 + 2 * RBYTES
SK_SIGMA = SK_PK + RBYTES


class Params:
    r = R


def mulmod(a, b):
    """The product folded once at x^r and cut to r bits: a * b mod x^r - 1 for operands below x^r.
    Peer data may carry bits above r in its last byte; they enter the product as they are."""
    p = clmul(a, b)
    return (p ^ (p >> R)) & MASK


def deg(a):
    return a.bit_length() - 1


def inverse(a):
    """a^-1 modulo x^r - 1 by the extended Euclidean algorithm."""
    r0, r1 = (1 << R) | 1, a
    s0, s1 = 0, 1
    while r1:
        while r1 and deg(r0) >= deg(r1):
            shift = deg(r0) - deg(r1)
            r0 ^= r1 << shift
            s0 ^= s1 << shift
        r0, r1, s0, s1 = r1, r0, s1, s0
    assert r0 == 1, "not invertible"
    return mulmod(s0, 1) if s0 >> R else s0


def to_bytes(v):
    return v.to_bytes(RBYTES, "little")


def from_bytes(b):
    return int.from_bytes(b, "little")


def sha384(data):
    return hashlib.sha384(data).digest()


def function_h(m):
    e = from_positions(sparse(Prf(m), T, 2 * R))
    return e & MASK, e >> R


def function_l(e0, e1):
    return sha384(to_bytes(e0) + to_bytes(e1))[:32]


def function_k(m, ct):
    return sha384(m + ct)[:32]


def keypair(draws):
    prf = Prf(draws[:32])
    wl0 = sparse(prf, D, R)
    wl1 = sparse(prf, D, R)
    h0, h1 = from_positions(wl0), from_positions(wl1)
    h = mulmod(h1, inverse(h0))
    sk = struct.pack("<71I", *wl0) + struct.pack("<71I", *wl1) + to_bytes(h0) + to_bytes(h1) + to_bytes(h)
    return to_bytes(h), sk + draws[32:64]


def encaps(draws, pk):
    m = draws[:32]
    e0, e1 = function_h(m)
    c0 = mulmod(e1, from_bytes(pk)) ^ e0
    c1 = bytes(x ^ y for x, y in zip(m, function_l(e0, e1)))
    ct = to_bytes(c0) + c1
    return ct, function_k(m, ct)


def threshold(s):
    return max(36, int(0.0069722 * weight(s) + 13.53))


def decode(ct, sk):
    """(syndrome zero at the end, e0, e1)."""
    wl = [list(struct.unpack_from("<71I", sk, 0)), list(struct.unpack_from("<71I", sk, 284))]
    h0 = from_bytes(sk[568:568 + RBYTES])
    pk = from_bytes(sk[SK_PK:SK_PK + RBYTES])
    c0 = from_bytes(ct[:RBYTES])  # as it stands, bits above r included

    def syndrome(e):
        return mulmod(mulmod(e[1], pk) ^ c0 ^ e[0], h0)

    e = [0, 0]
    s = mulmod(c0, h0)
    for iteration in range(5):
        th = threshold(s)
        black, gray = [0, 0], [0, 0]
        for i in range(2):
            cnt = counters(Params, s, wl[i])
            black[i] = select(cnt, lambda c: c >= th)
            gray[i] = select(cnt, lambda c: th - 3 <= c < th)
            e[i] ^= black[i]
        s = syndrome(e)
        if iteration == 0:
            for marked in (black, gray):
                for i in range(2):
                    cnt = counters(Params, s, wl[i])
                    e[i] ^= marked[i] & select(cnt, lambda c: c >= 37)
                s = syndrome(e)
    return s == 0, e[0], e[1]


def decaps(ct, sk, draws):
    ok, e0, e1 = decode(ct, sk)
    ok = ok and weight(e0) + weight(e1) == T
    if not ok:
        e0, e1 = function_h(draws[:32])  # the stand-in error vector
    m = bytes(x ^ y for x, y in zip(ct[RBYTES:], function_l(e0, e1)))
    if function_h(m) != (e0, e1):
        m = sk[SK_SIGMA:SK_SIGMA + 32]
    return function_k(m, ct)


def main():
    """Requests, each with "op":
    "kem": keypair_draws, enc_draws (hex), optional pk (encapsulate to it instead), altered (hex
      ciphertexts), dec_draws (hex, the draw of every decapsulation): pk, sk, ct, ss and for the
      ciphertext and each altered one {"ss", "decoded", "e"};
    "mulmod": a, b (hex, little-endian) -> the product as RBYTES hex bytes;
    "inverse": a -> its inverse;
    "indices": seed, n, z -> the distinct values drawn, in order;
    "k": m, ct -> K(m, ct)."""
    out = []
    for req in json.load(sys.stdin):
        op = req["op"]
        if op == "mulmod":
            out.append(to_bytes(mulmod(from_bytes(bytes.fromhex(req["a"])), from_bytes(bytes.fromhex(req["b"])))).hex())
        elif op == "inverse":
            out.append(to_bytes(inverse(from_bytes(bytes.fromhex(req["a"])))).hex())
        elif op == "indices":
            prf = Prf(bytes.fromhex(req["seed"]))
            out.append(sparse(prf, req["n"], req["z"]))
        elif op == "k":
            out.append(function_k(bytes.fromhex(req["m"]), bytes.fromhex(req["ct"])).hex())
        elif op == "kem":
            pk, sk = keypair(bytes.fromhex(req["keypair_draws"]))
            enc_pk = bytes.fromhex(req["pk"]) if "pk" in req else pk
            ct, ss = encaps(bytes.fromhex(req["enc_draws"]), enc_pk)
            dec_draws = bytes.fromhex(req["dec_draws"])
            decs = []
            for c in [ct] + [bytes.fromhex(a) for a in req.get("altered", [])]:
                decoded, e0, e1 = decode(c, sk)
                decs.append({"ss": decaps(c, sk, dec_draws).hex(), "decoded": decoded,
                             "e": (to_bytes(e0) + to_bytes(e1)).hex()})
            out.append({"pk": pk.hex(), "sk": sk.hex(), "ct": ct.hex(), "ss": ss.hex(), "dec": decs})
        else:
            raise ValueError(op)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
