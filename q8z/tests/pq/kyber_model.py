#!/usr/bin/python3
"""An independent model of the three Kyber512 KEMs (round 3, round 2, round-2 90s), written from
the mathematics of the CRYSTALS-Kyber specifications: polynomials in Z_q[X]/(X^256 + 1) multiplied
schoolbook, the NTT evaluated by its definition (no butterflies, no Montgomery arithmetic), the
centered binomial distribution and bit packing as defined, hashlib for SHA-3, SHAKE and SHA-2, and
python3-cryptography for AES-256-CTR.

Used by the unit tests: reads a JSON list of cases on standard input and prints a JSON list of
results (see main)."""

import hashlib
import json
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

Q = 3329
N = 256
ZETA = 17  # primitive 256th root of unity mod q


def brv7(i):
    return int(format(i, "07b")[::-1], 2)


# The NTT: f_hat[2i] = f_even(g_i), f_hat[2i+1] = f_odd(g_i) with g_i = zeta^(2 brv7(i) + 1),
# the 128 roots of X^128 + 1. Its inverse interpolates: f[2j] = 1/128 sum_i f_hat[2i] g_i^-j.
GAMMA = [pow(ZETA, 2 * brv7(i) + 1, Q) for i in range(128)]
FWD = [[pow(g, j, Q) for j in range(128)] for g in GAMMA]
INV128 = pow(128, -1, Q)
BWD = [[INV128 * pow(g, -j, Q) % Q for g in GAMMA] for j in range(128)]


def ntt(f):
    even, odd = f[0::2], f[1::2]
    out = [0] * N
    for i, row in enumerate(FWD):
        out[2 * i] = sum(a * b for a, b in zip(row, even)) % Q
        out[2 * i + 1] = sum(a * b for a, b in zip(row, odd)) % Q
    return out


def invntt(fh):
    even, odd = fh[0::2], fh[1::2]
    out = [0] * N
    for j, row in enumerate(BWD):
        out[2 * j] = sum(a * b for a, b in zip(row, even)) % Q
        out[2 * j + 1] = sum(a * b for a, b in zip(row, odd)) % Q
    return out


def polymul(a, b):
    """Schoolbook product in Z_q[X]/(X^256 + 1)."""
    c = [0] * (2 * N)
    for i, ai in enumerate(a):
        if ai:
            c[i:i + N] = [x + ai * y for x, y in zip(c[i:i + N], b)]
    return [(c[k] - c[k + N]) % Q for k in range(N)]


def polyadd(*ps):
    return [sum(cs) % Q for cs in zip(*ps)]


def polysub(a, b):
    return [(x - y) % Q for x, y in zip(a, b)]


# ---- encodings (little-endian bit strings) ----

def encode(coeffs, bits):
    acc = 0
    for i, c in enumerate(coeffs):
        acc |= (c & ((1 << bits) - 1)) << (bits * i)
    return acc.to_bytes(len(coeffs) * bits // 8, "little")


def decode(data, bits):
    acc = int.from_bytes(data, "little")
    return [(acc >> (bits * i)) & ((1 << bits) - 1) for i in range(len(data) * 8 // bits)]


def compress(x, d):
    """round(2^d / q * x) mod 2^d (q is odd, so there are no ties)."""
    return ((x << (d + 1)) + Q) // (2 * Q) % (1 << d)


def decompress(y, d):
    """round(q / 2^d * y), halves rounded up."""
    return (Q * y + (1 << (d - 1))) >> d


def cbd(buf, eta):
    bits = [(buf[k // 8] >> (k % 8)) & 1 for k in range(8 * len(buf))]
    return [(sum(bits[2 * i * eta:2 * i * eta + eta]) - sum(bits[2 * i * eta + eta:2 * i * eta + 2 * eta])) % Q
            for i in range(N)]


# ---- the three variants ----

def aes256_ctr(key, nonce12, length):
    enc = Cipher(algorithms.AES(key), modes.CTR(nonce12 + b"\x00" * 4)).encryptor()
    return enc.update(b"\x00" * length) + enc.finalize()


class Round3:
    name = "r3"
    eta1, eta2, dv = 3, 2, 4

    @staticmethod
    def H(x):
        return hashlib.sha3_256(x).digest()

    @staticmethod
    def G(x):
        return hashlib.sha3_512(x).digest()

    @staticmethod
    def KDF(x):
        return hashlib.shake_256(x).digest(32)

    @staticmethod
    def PRF(key, nonce, length):
        return hashlib.shake_256(key + bytes([nonce])).digest(length)

    @staticmethod
    def XOF(rho, x, y, length):
        return hashlib.shake_128(rho + bytes([x, y])).digest(length)

    @staticmethod
    def parse(stream):
        """Two 12-bit candidates per 3 bytes, kept when below q."""
        out = []
        for k in range(0, len(stream) - 2, 3):
            b0, b1, b2 = stream[k:k + 3]
            for d in ((b0 | b1 << 8) & 0xFFF, (b1 >> 4) | (b2 << 4)):
                if d < Q and len(out) < N:
                    out.append(d)
        return out


class Round2(Round3):
    name = "r2"
    eta1, eta2, dv = 2, 2, 3

    @staticmethod
    def parse(stream):
        """16-bit little-endian candidates, kept when below 19 q, taken mod q."""
        out = []
        for k in range(0, len(stream) - 1, 2):
            v = stream[k] | stream[k + 1] << 8
            if v < 19 * Q and len(out) < N:
                out.append(v % Q)
        return out


class Round2With90s(Round2):
    name = "90s"

    @staticmethod
    def H(x):
        return hashlib.sha256(x).digest()

    @staticmethod
    def G(x):
        return hashlib.sha512(x).digest()

    @staticmethod
    def KDF(x):
        return hashlib.sha256(x).digest()

    @staticmethod
    def PRF(key, nonce, length):
        return aes256_ctr(key, bytes([nonce]) + b"\x00" * 11, length)

    @staticmethod
    def XOF(rho, x, y, length):
        return aes256_ctr(rho, bytes([x, y]) + b"\x00" * 10, length)


VARIANTS = {v.name: v for v in (Round3, Round2, Round2With90s)}


def sample_uniform(V, rho, x, y):
    """Rejection sampling over the XOF stream read from its start."""
    length = 1024
    while True:
        coeffs = V.parse(V.XOF(rho, x, y, length))
        if len(coeffs) == N:
            return coeffs
        length *= 2


_matrix_cache = {}


def matrix(V, rho):
    """A[i][j] = Parse(XOF(rho, j, i)) in the NTT domain, returned in the normal domain."""
    key = (V.name, rho)
    if key not in _matrix_cache:
        _matrix_cache[key] = [[invntt(sample_uniform(V, rho, j, i)) for j in range(2)] for i in range(2)]
    return _matrix_cache[key]


def noise(V, seed, nonce, eta):
    return cbd(V.PRF(seed, nonce, 64 * eta), eta)


def cpa_keygen(V, d):
    g = V.G(d)
    rho, sigma = g[:32], g[32:]
    A = matrix(V, rho)
    s = [noise(V, sigma, n, V.eta1) for n in (0, 1)]
    e = [noise(V, sigma, n, V.eta1) for n in (2, 3)]
    t = [polyadd(polymul(A[i][0], s[0]), polymul(A[i][1], s[1]), e[i]) for i in range(2)]
    pk = b"".join(encode(ntt(ti), 12) for ti in t) + rho
    sk = b"".join(encode(ntt(si), 12) for si in s)
    return pk, sk


def cpa_enc(V, pk, m, coins):
    t = [invntt([c % Q for c in decode(pk[384 * i:384 * (i + 1)], 12)]) for i in range(2)]
    A = matrix(V, pk[768:800])
    r = [noise(V, coins, n, V.eta1) for n in (0, 1)]
    e1 = [noise(V, coins, n, V.eta2) for n in (2, 3)]
    e2 = noise(V, coins, 4, V.eta2)
    mpoly = [decompress(bit, 1) for bit in decode(m, 1)]
    u = [polyadd(polymul(A[0][i], r[0]), polymul(A[1][i], r[1]), e1[i]) for i in range(2)]
    v = polyadd(polymul(t[0], r[0]), polymul(t[1], r[1]), e2, mpoly)
    return b"".join(encode([compress(x, 10) for x in ui], 10) for ui in u) + encode([compress(x, V.dv) for x in v], V.dv)


def cpa_dec(V, sk, c):
    u = [[decompress(y, 10) for y in decode(c[320 * i:320 * (i + 1)], 10)] for i in range(2)]
    v = [decompress(y, V.dv) for y in decode(c[640:], V.dv)]
    s = [invntt([x % Q for x in decode(sk[384 * i:384 * (i + 1)], 12)]) for i in range(2)]
    w = polysub(v, polyadd(polymul(s[0], u[0]), polymul(s[1], u[1])))
    return encode([compress(x, 1) for x in w], 1)


def kem_keypair(V, d, z):
    pk, cpa_sk = cpa_keygen(V, d)
    return pk, cpa_sk + pk + V.H(pk) + z


def kem_enc(V, pk, raw):
    m = V.H(raw)
    kr = V.G(m + V.H(pk))
    ct = cpa_enc(V, pk, m, kr[32:])
    return ct, V.KDF(kr[:32] + V.H(ct))


def kem_dec(V, sk, ct):
    cpa_sk, pk, h, z = sk[:768], sk[768:1568], sk[1568:1600], sk[1600:1632]
    m = cpa_dec(V, cpa_sk, ct)
    kr = V.G(m + h)
    pre = kr[:32] if cpa_enc(V, pk, m, kr[32:]) == ct else z
    return V.KDF(pre + V.H(ct))


def main():
    """Each case: {"variant", "d", "z", "m" (hex), "flip" (a ciphertext bit), optional "pk" (hex,
    used instead of the generated key)}. Each result: pk, sk, ct, ss (encapsulated), ss_dec,
    ct_flipped, ss_flipped (decapsulation of the altered ciphertext), all hex."""
    out = []
    for case in json.load(sys.stdin):
        V = VARIANTS[case["variant"]]
        pk, sk = kem_keypair(V, bytes.fromhex(case["d"]), bytes.fromhex(case["z"]))
        if "pk" in case:
            pk = bytes.fromhex(case["pk"])
        ct, ss = kem_enc(V, pk, bytes.fromhex(case["m"]))
        res = {"pk": pk.hex(), "sk": sk.hex(), "ct": ct.hex(), "ss": ss.hex()}
        if "pk" not in case:
            bad = bytearray(ct)
            bad[case["flip"] // 8] ^= 1 << (case["flip"] % 8)
            res["ss_dec"] = kem_dec(V, sk, ct).hex()
            res["ct_flipped"] = bytes(bad).hex()
            res["ss_flipped"] = kem_dec(V, sk, bytes(bad)).hex()
        out.append(res)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
