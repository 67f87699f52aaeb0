#!/usr/bin/python3
"""An independent model of the BIKE-1 Level 1 KEMs of rounds 1 and 2, written from their algorithms:
the AES-256-CTR pseudo-random function with python3-cryptography (AES-256-ECB of the little-endian
block numbers), SHA-384 with hashlib, polynomials over GF(2) as Python integers (bit i = the
coefficient of x^i) multiplied by shift-and-XOR, and the black-gray bit-flipping decoder with plain
integer counters (no bit slicing, no word rotations).

Used by the unit tests: reads a JSON list of cases on standard input and prints a JSON list of
results (see main)."""

import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

D = 71  # weight of each secret polynomial
T1 = 134  # error weight


class Round:
    def __init__(self, number, r, seeds):
        self.number = number
        self.r = r
        self.size = (r + 7) // 8
        self.mask = (1 << r) - 1
        self.n = 2 * r
        self.nsize = (2 * r + 7) // 8
        self.seeds = seeds


ROUNDS = {"r1": Round(1, 10163, 2), "r2": Round(2, 11779, 3)}


# ---- the PRF ----

class Prf:
    """The stream AES-256-ECB_seed(C0) || AES-256-ECB_seed(C1) || ..., Ci = i as 8 little-endian
    bytes followed by 8 zero bytes; draws continue the stream."""

    def __init__(self, seed):
        self.enc = Cipher(algorithms.AES(seed), modes.ECB()).encryptor()
        self.block = 0
        self.pending = b""

    def draw(self, n):
        while len(self.pending) < n:
            self.pending += self.enc.update(self.block.to_bytes(8, "little") + bytes(8))
            self.block += 1
        out, self.pending = self.pending[:n], self.pending[n:]
        return out


def rand_mod(prf, n):
    """Values masked to the bit length of n; the first one below n."""
    mask = (1 << n.bit_length()) - 1
    while True:
        v = int.from_bytes(prf.draw(4), "little") & mask
        if v < n:
            return v


def sparse(prf, weight, n):
    """weight distinct positions below n in draw order; a repeated value is drawn again."""
    positions = []
    while len(positions) < weight:
        v = rand_mod(prf, n)
        if v not in positions:
            positions.append(v)
    return positions


def from_positions(positions):
    v = 0
    for p in positions:
        v |= 1 << p
    return v


def uniform(rd, prf, odd):
    v = int.from_bytes(prf.draw(rd.size), "little") & rd.mask
    if odd and bin(v).count("1") % 2 == 0:
        v ^= 1
    return v


# ---- GF(2)[x] ----

def clmul(a, b):
    if bin(a).count("1") > bin(b).count("1"):
        a, b = b, a
    acc = 0
    while a:
        low = a & -a
        acc ^= b << (low.bit_length() - 1)
        a ^= low
    return acc


def mulmod(rd, a, b):
    """a * b folded once at x^r: the product modulo x^r - 1 when both operands are below x^r.
    Vectors from a peer may carry bits above r in their last byte; the product routine folds its
    double-length result once and keeps r bits, which is what this does too."""
    p = clmul(a, b)
    return (p ^ (p >> rd.r)) & rd.mask


def to_bytes(rd, v):
    return v.to_bytes(rd.size, "little")


def weight(v):
    return bin(v).count("1")


# ---- the decoder ----

LANES_OF_BITS = bytes.maketrans(b"01", b"\x00\x01")


def counters(rd, s, positions):
    """Counter p = the number of set bits s[(p + pos) mod r] over the listed positions, as bytes.
    Each bit of s becomes one byte lane of a big integer, so a rotation of the lanes and one
    addition count all positions at once (no counter exceeds 71, so lanes never carry)."""
    r = rd.r
    lanes = int.from_bytes(format(s, "0%db" % r)[::-1].encode().translate(LANES_OF_BITS), "little")
    lane_mask = (1 << (8 * r)) - 1
    total = 0
    for pos in positions:
        total += ((lanes >> (8 * pos)) | (lanes << (8 * (r - pos)))) & lane_mask
    return total.to_bytes(r, "little")


def select(counts, predicate):
    """The bit vector of the positions whose counter satisfies predicate."""
    table = bytes(0x31 if predicate(c) else 0x30 for c in range(256))
    return int(counts.translate(table)[::-1].decode(), 2)


def threshold(s):
    return int(0.0069721 * weight(s) + 13.53)


def syndrome(rd, c0, c1, h):
    return mulmod(rd, c0, h[0]) ^ mulmod(rd, c1, h[1])


def decode(rd, c0, c1, h, wl):
    """Returns (syndrome is zero at the end, e0, e1)."""
    e = [0, 0]
    s = syndrome(rd, c0, c1, h)
    for iteration in range(5):
        t = threshold(s)
        black, gray = [0, 0], [0, 0]
        for i in range(2):
            cnt = counters(rd, s, wl[i])
            black[i] = select(cnt, lambda c: c >= t)
            gray[i] = select(cnt, lambda c: t - 3 <= c < t)
            e[i] ^= black[i]
        s = syndrome(rd, c0 ^ e[0], c1 ^ e[1], h)
        if iteration == 0:
            for marked in (black, gray):
                for i in range(2):
                    cnt = counters(rd, s, wl[i])
                    e[i] ^= marked[i] & select(cnt, lambda c: c >= 37)
                s = syndrome(rd, c0 ^ e[0], c1 ^ e[1], h)
    return s == 0, e[0], e[1]


# ---- the KEMs ----

def sha384(data):
    return hashlib.sha384(data).digest()


def parallel_hash(m):
    la = len(m)
    s = (la // 8 - 111) // 128 * 128 + 111
    digests = b"".join(sha384(m[i * s:(i + 1) * s]) for i in range(8))
    return sha384(digests + m[8 * s:])


def keypair(rd, draws):
    seeds = [draws[32 * i:32 * i + 32] for i in range(rd.seeds)]
    h_prf = Prf(seeds[0])
    wl0 = sparse(h_prf, D, rd.r)
    sigma = []
    if rd.number == 2:
        s_prf = Prf(seeds[2])
        sigma = [uniform(rd, s_prf, False), uniform(rd, s_prf, False)]
    wl1 = sparse(h_prf, D, rd.r)
    h0, h1 = from_positions(wl0), from_positions(wl1)
    g = uniform(rd, Prf(seeds[1]), True)
    pk = to_bytes(rd, mulmod(rd, g, h1)) + to_bytes(rd, mulmod(rd, g, h0))
    sk = struct.pack("<71I", *wl0) + struct.pack("<71I", *wl1) + to_bytes(rd, h0) + to_bytes(rd, h1)
    sk += b"".join(to_bytes(rd, x) for x in sigma)
    return pk, sk


def halves(rd, data):
    return int.from_bytes(data[:rd.size], "little"), int.from_bytes(data[rd.size:2 * rd.size], "little")


def function_h(rd, x0b, x1b):
    e = from_positions(sparse(Prf(sha384(x0b + x1b)[:32]), T1, rd.n))
    return e & rd.mask, e >> rd.r


def encaps(rd, draws, pk):
    seeds = [draws[32 * i:32 * i + 32] for i in range(rd.seeds)]
    f0, f1 = halves(rd, pk)
    m = uniform(rd, Prf(seeds[1]), False)
    if rd.number == 1:
        e = from_positions(sparse(Prf(seeds[0]), T1, rd.n))
        c0 = mulmod(rd, m, f0) ^ (e & rd.mask)
        c1 = mulmod(rd, m, f1) ^ (e >> rd.r)
        ct = to_bytes(rd, c0) + to_bytes(rd, c1)
        return ct, parallel_hash(e.to_bytes(rd.nsize, "little"))[:32]
    x0b, x1b = to_bytes(rd, mulmod(rd, m, f0)), to_bytes(rd, mulmod(rd, m, f1))
    e0, e1 = function_h(rd, x0b, x1b)
    x0, x1 = halves(rd, x0b + x1b)
    ct = to_bytes(rd, x0 ^ e0) + to_bytes(rd, x1 ^ e1)
    return ct, sha384(x0b + x1b + ct)[:32]


def decode_ct(rd, ct, sk):
    """The decoder run on a ciphertext with a secret key: (syndrome zero at the end, e0, e1)."""
    wl = [list(struct.unpack_from("<71I", sk, 0)), list(struct.unpack_from("<71I", sk, 284))]
    h = halves(rd, sk[568:])
    c0, c1 = halves(rd, ct)
    return decode(rd, c0, c1, h, wl)


def decaps(rd, ct, sk):
    """(return code, shared secret or None)."""
    c0, c1 = halves(rd, ct)
    ok, e0, e1 = decode_ct(rd, ct, sk)
    if rd.number == 1:
        if not ok or weight(e0) + weight(e1) != T1:
            return -1, None
        return 0, parallel_hash((e0 | e1 << rd.r).to_bytes(rd.nsize, "little"))[:32]
    # Ciphertext bytes are taken as they are, including any bits above r in their last bytes.
    x0b = to_bytes(rd, c0 ^ e0)
    x1b = to_bytes(rd, c1 ^ e1)
    ok = ok and weight(e0) + weight(e1) == T1 and function_h(rd, x0b, x1b) == (e0, e1)
    sigma = sk[568 + 2 * rd.size:568 + 4 * rd.size]
    if ok:
        return 0, sha384(x0b + x1b + ct)[:32]
    return 0, sha384(sigma + ct)[:32]


def main():
    """Each case: {"round": "r1"|"r2", "keypair_draws": hex, "enc_draws": hex, "pk": hex (optional:
    encapsulate to this key instead of the generated one), "altered": [hex ciphertexts]}.
    Result: pk, sk, ct, ss, dec (the decapsulation of ct: {"rc", "ss"}, with what the decoder
    gave: "decoded" (final syndrome zero) and "e" (e0 || e1)) and one such for each altered
    ciphertext."""
    out = []
    for case in json.load(sys.stdin):
        rd = ROUNDS[case["round"]]
        pk, sk = keypair(rd, bytes.fromhex(case["keypair_draws"]))
        enc_pk = bytes.fromhex(case["pk"]) if "pk" in case else pk
        ct, ss = encaps(rd, bytes.fromhex(case["enc_draws"]), enc_pk)
        result = {"pk": pk.hex(), "sk": sk.hex(), "ct": ct.hex(), "ss": ss.hex()}
        decs = []
        for c in [ct] + [bytes.fromhex(a) for a in case.get("altered", [])]:
            rc, secret = decaps(rd, c, sk)
            decoded, e0, e1 = decode_ct(rd, c, sk)
            decs.append({"rc": rc, "ss": secret.hex() if secret is not None else "", "decoded": decoded,
                         "e": (to_bytes(rd, e0) + to_bytes(rd, e1)).hex()})
        result["dec"] = decs
        out.append(result)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
