"""Independent model of SIKEp434 (round 3) and SIKEp503 (round 1), on Python integers.

Written from the published SIKE algorithms: GF(p^2) = GF(p)[i] with i^2 = -1, x-only
Montgomery arithmetic, the three-point ladder in its branching form, isogeny chains walked with a
plain balanced strategy (not the library's tables), the KEM with SHAKE256 (hashlib) or cSHAKE256
(pycryptodome). Field values are canonical integers; the Montgomery radix R only enters the
field-routine cases, which state what a routine computes on Montgomery representatives.

Reads a JSON list of cases on standard input and prints the list of results.
"""
import hashlib
import json
import os
import sys

from Cryptodome.Hash import cSHAKE256

PARAMS = {
    "p434": dict(e2=216, e3=137, words=7, fp_bytes=55, A=6, msg=16, sk_b=28, sk_a=27, a_mask=0xFF, b_mask=0x01),
    "p503": dict(e2=250, e3=159, words=8, fp_bytes=63, A=0, msg=24, sk_b=32, sk_a=32, a_mask=0x03, b_mask=0x0F),
}
GEN_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sike_public_parameters.json")


class Set:
    def __init__(self, name):
        self.name = name
        for k, v in PARAMS[name].items():
            setattr(self, k, v)
        self.p = 2**self.e2 * 3**self.e3 - 1
        self.R = 2 ** (64 * self.words)

    # ---- GF(p) and GF(p^2) on canonical values ----
    def add(self, a, b):
        return ((a[0] + b[0]) % self.p, (a[1] + b[1]) % self.p)

    def sub(self, a, b):
        return ((a[0] - b[0]) % self.p, (a[1] - b[1]) % self.p)

    def mul(self, a, b):
        return ((a[0] * b[0] - a[1] * b[1]) % self.p, (a[0] * b[1] + a[1] * b[0]) % self.p)

    def sqr(self, a):
        return self.mul(a, a)

    def inv(self, a):
        n = (a[0] * a[0] + a[1] * a[1]) % self.p
        ni = pow(n, self.p - 2, self.p)
        return (a[0] * ni % self.p, -a[1] * ni % self.p)

    def k(self, v):
        return (v % self.p, 0)

    # ---- curve formulas (projective points are pairs (X, Z)) ----
    def xdbl(self, P, a24p, c24):
        X, Z = P
        d2, s2 = self.sqr(self.sub(X, Z)), self.sqr(self.add(X, Z))
        e = self.sub(s2, d2)
        return (self.mul(self.mul(c24, d2), s2), self.mul(self.add(self.mul(c24, d2), self.mul(a24p, e)), e))

    def xtpl(self, P, a24m, a24p):
        X, Z = P
        d2, s2 = self.sqr(self.sub(X, Z)), self.sqr(self.add(X, Z))
        T = self.sub(self.mul(a24m, self.sqr(d2)), self.mul(a24p, self.sqr(s2)))
        S = self.mul(self.sub(self.sub(self.mul(self.k(4), self.sqr(X)), s2), d2),
                     self.sub(self.mul(a24p, s2), self.mul(a24m, d2)))
        return (self.mul(self.mul(self.k(2), X), self.sqr(self.add(T, S))),
                self.mul(self.mul(self.k(2), Z), self.sqr(self.sub(T, S))))

    def xadd(self, P, Q, D):
        """x(P + Q) from P, Q and D = P - Q, all projective."""
        U = self.mul(self.sub(P[0], P[1]), self.add(Q[0], Q[1]))
        V = self.mul(self.add(P[0], P[1]), self.sub(Q[0], Q[1]))
        return (self.mul(D[1], self.sqr(self.add(U, V))), self.mul(D[0], self.sqr(self.sub(U, V))))

    def xdbladd(self, P, Q, xpq, a24):
        """[2]P with a24 = (A + 2) / 4 and P + Q with x(P - Q) = xpq (Z = 1)."""
        X, Z = P
        s2, d2 = self.sqr(self.add(X, Z)), self.sqr(self.sub(X, Z))
        e = self.sub(s2, d2)
        return (self.mul(s2, d2), self.mul(e, self.add(self.mul(a24, e), d2))), self.xadd(P, Q, (xpq, self.k(1)))

    def get_4_isog(self, P):
        X, Z = P
        return (self.mul(self.k(4), self.sqr(self.sqr(X))), self.mul(self.k(4), self.sqr(self.sqr(Z))),
                [self.mul(self.k(4), self.sqr(Z)), self.sub(X, Z), self.add(X, Z)])

    def eval_4_isog(self, Q, c):
        X, Z = Q
        u, w = self.mul(self.add(X, Z), c[1]), self.mul(self.sub(X, Z), c[2])
        t = self.mul(self.mul(c[0], self.add(X, Z)), self.sub(X, Z))
        a, b = self.sqr(self.add(u, w)), self.sqr(self.sub(u, w))
        return (self.mul(self.add(a, t), a), self.mul(b, self.sub(b, t)))

    def get_3_isog(self, P):
        X, Z = P
        x2, d2, s2 = self.sqr(X), self.sqr(self.sub(X, Z)), self.sqr(self.add(X, Z))
        f, e = self.mul(self.k(4), x2), self.mul(self.k(8), x2)
        a24m = self.mul(self.sub(f, d2), self.add(self.sub(e, s2), self.mul(self.k(2), d2)))
        a24p = self.mul(self.sub(f, s2), self.sub(self.add(e, self.mul(self.k(2), s2)), d2))
        return a24m, a24p, [self.sub(X, Z), self.add(X, Z)]

    def eval_3_isog(self, Q, c):
        X, Z = Q
        a, b = self.mul(c[0], self.add(X, Z)), self.mul(c[1], self.sub(X, Z))
        return (self.mul(X, self.sqr(self.add(a, b))), self.mul(Z, self.sqr(self.sub(b, a))))

    def get_A(self, xp, xq, xr):
        one = self.k(1)
        num = self.sqr(self.sub(self.sub(self.sub(one, self.mul(xp, xq)), self.mul(xp, xr)), self.mul(xq, xr)))
        den = self.mul(self.k(4), self.mul(self.mul(xp, xq), xr))
        return self.sub(self.mul(num, self.inv(den)), self.add(self.add(xp, xq), xr))

    def j_inv(self, A, C):
        A2, C2 = self.sqr(A), self.sqr(C)
        num = self.mul(self.k(256), self.mul(self.sqr(self.sub(A2, self.mul(self.k(3), C2))), self.sub(A2, self.mul(self.k(3), C2))))
        den = self.mul(self.sqr(C2), self.sub(A2, self.mul(self.k(4), C2)))
        return self.mul(num, self.inv(den))

    # ---- SIDH ----
    def ladder(self, m, xp, xq, xpq, A):
        """x(P + [m]Q): x0 = [2^i]Q, x1 = P + [m mod 2^i]Q, x2 = x1 - x0."""
        one = self.k(1)
        a24 = self.mul(self.add(A, self.k(2)), self.inv(self.k(4)))
        x0, x1, x2 = (xq, one), (xp, one), (xpq, one)
        while m:
            if m & 1:
                x1 = self.xadd(x0, x1, x2)
            else:
                x2 = self.xadd(x0, x2, x1)
            x0 = self.xdbladd(x0, x0, self.k(0), a24)[0]
            m >>= 1
        return x1

    def mult(self, side, P, curve, n):
        for _ in range(n):
            P = self.xdbl(self.xdbl(P, *curve), *curve) if side == "A" else self.xtpl(P, *curve)
        return P

    def chain(self, side, R, n, curve, images):
        """The isogeny of kernel <R>, R of order l^n (l = 4 or 3): balanced divide and conquer."""
        if n == 1:
            if side == "A":
                a, c, coeff = self.get_4_isog(R)
                return (a, c), [self.eval_4_isog(Q, coeff) for Q in images]
            a, c, coeff = self.get_3_isog(R)
            return (a, c), [self.eval_3_isog(Q, coeff) for Q in images]
        h = n // 2
        curve, imgs = self.chain(side, self.mult(side, R, curve, n - h), h, curve, images + [R])
        return self.chain(side, imgs[-1], n - h, curve, imgs[:-1])

    def gens(self, who):
        data = json.load(open(GEN_FILE))["p434_r3" if self.name == "p434" else "p503_r1"][who]
        v = {e["element"]: int(e["hex"], 16) for e in data}
        return [(v[x + ".re"], v.get(x + ".im", 0)) for x in ("xP", "xQ", "xR")]

    def steps(self, side):
        return self.e2 // 2 if side == "A" else self.e3

    def start(self, side, A):
        if side == "A":
            return (self.add(A, self.k(2)), self.k(4))
        return (self.sub(A, self.k(2)), self.add(A, self.k(2)))

    def enc_fp2(self, x):
        return x[0].to_bytes(self.fp_bytes, "little") + x[1].to_bytes(self.fp_bytes, "little")

    def dec_fp2(self, b):
        n = self.fp_bytes
        return (int.from_bytes(b[:n], "little") % self.p, int.from_bytes(b[n:2 * n], "little") % self.p)

    def keygen(self, side, secret):
        own, other = self.gens("alice" if side == "A" else "bob"), self.gens("bob" if side == "A" else "alice")
        A = self.k(self.A)
        R = self.ladder(int.from_bytes(secret, "little"), *own, A)
        _, imgs = self.chain(side, R, self.steps(side), self.start(side, A), [(x, self.k(1)) for x in other])
        return b"".join(self.enc_fp2(self.mul(X, self.inv(Z))) for X, Z in imgs)

    def agree(self, side, secret, pk):
        n = 2 * self.fp_bytes
        xs = [self.dec_fp2(pk[i * n:(i + 1) * n]) for i in range(3)]
        A = self.get_A(*xs)
        R = self.ladder(int.from_bytes(secret, "little"), *xs, A)
        (c0, c1), _ = self.chain(side, R, self.steps(side), self.start(side, A), [])
        if side == "A":  # (A + 2C, 4C)
            Af, Cf = self.sub(c0, self.mul(c1, self.inv(self.k(2)))), self.mul(c1, self.inv(self.k(4)))
        else:  # (A - 2C, A + 2C)
            Af, Cf = self.add(c0, c1), self.mul(self.sub(c1, c0), self.inv(self.k(2)))
        return self.enc_fp2(self.j_inv(Af, Cf))

    # ---- KEM ----
    def hash(self, custom, data, n):
        if self.name == "p434":
            return hashlib.shake_256(data).digest(n)
        return cSHAKE256.new(data=data, custom=bytes([custom & 0xFF, custom >> 8])).read(n)

    def ephemeral(self, m, pk):
        r = bytearray(self.hash(0, m + pk, self.sk_a))
        r[-1] &= self.a_mask
        return bytes(r)

    def kem_keypair(self, draws):
        s, b = draws[:self.msg], bytearray(draws[self.msg:self.msg + self.sk_b])
        b[-1] &= self.b_mask
        pk = self.keygen("B", bytes(b))
        return pk, s + bytes(b) + pk

    def kem_enc(self, draws, pk):
        m = draws[:self.msg]
        r = self.ephemeral(m, pk)
        c0 = self.keygen("A", r)
        h = self.hash(2, self.agree("A", r, pk), self.msg)
        ct = c0 + bytes(x ^ y for x, y in zip(m, h))
        return ct, self.hash(1, m + ct, 16)

    def kem_dec(self, ct, sk):
        s, b, pk = sk[:self.msg], sk[self.msg:self.msg + self.sk_b], sk[self.msg + self.sk_b:]
        n = len(pk)
        h = self.hash(2, self.agree("B", b, ct[:n]), self.msg)
        m = bytes(x ^ y for x, y in zip(ct[n:], h))
        ok = self.keygen("A", self.ephemeral(m, pk)) == ct[:n]
        return self.hash(1, (m if ok else s) + ct, 16)


def fp2(v):
    return (int(v[0], 16), int(v[1], 16))


def hx2(x):
    return ["%x" % x[0], "%x" % x[1]]


def field_case(S, c):
    """What a field routine yields on Montgomery representatives, as a canonical value."""
    p, R = S.p, S.R
    Ri = pow(R, p - 2, p)
    fn, a = c["fn"], c["a"]
    if fn.startswith("fp2"):
        a = fp2(a)
        b = fp2(c["b"]) if "b" in c else None
        if fn == "fp2mul":
            r = S.mul(S.mul(a, b), S.k(Ri))
        elif fn == "fp2sqr":
            r = S.mul(S.sqr(a), S.k(Ri))
        else:  # fp2inv: (a R^-1)^-1 R
            r = S.mul(S.inv(a), S.k(R * R))
        return hx2(r)
    a = int(a, 16)
    b = int(c.get("b", "0"), 16)
    r = {
        "add": lambda: a + b, "sub": lambda: a - b, "neg": lambda: -a, "div2": lambda: a * pow(2, p - 2, p),
        "correction": lambda: a, "mul": lambda: a * b * Ri, "sqr": lambda: a * a * Ri,
        "inv": lambda: pow(a, p - 2, p) * R * R, "to_mont": lambda: a * R, "from_mont": lambda: a * Ri,
    }[fn]()
    return "%x" % (r % p)


def curve_case(S, c):
    x = [fp2(v) for v in c["args"]]
    fn = c["fn"]
    if fn == "xDBL":
        out = S.xdbl((x[0], x[1]), x[2], x[3])
        return [hx2(out[0]), hx2(out[1])]
    if fn == "xTPL":
        out = S.xtpl((x[0], x[1]), x[2], x[3])
        return [hx2(out[0]), hx2(out[1])]
    if fn == "xDBLADD":
        P, Q = S.xdbladd((x[0], x[1]), (x[2], x[3]), x[4], x[5])
        return [hx2(P[0]), hx2(P[1]), hx2(Q[0]), hx2(Q[1])]
    if fn == "get_4_isog":
        a, cc, coeff = S.get_4_isog((x[0], x[1]))
        return [hx2(a), hx2(cc)] + [hx2(v) for v in coeff]
    if fn == "eval_4_isog":
        out = S.eval_4_isog((x[0], x[1]), x[2:5])
        return [hx2(out[0]), hx2(out[1])]
    if fn == "get_3_isog":
        a, cc, coeff = S.get_3_isog((x[0], x[1]))
        return [hx2(a), hx2(cc)] + [hx2(v) for v in coeff]
    if fn == "eval_3_isog":
        out = S.eval_3_isog((x[0], x[1]), x[2:4])
        return [hx2(out[0]), hx2(out[1])]
    if fn == "get_A":
        return [hx2(S.get_A(x[0], x[1], x[2]))]
    if fn == "j_inv":
        return [hx2(S.j_inv(x[0], x[1]))]
    raise ValueError(fn)


def run(c):
    S = Set(c["set"])
    op = c["op"]
    if op == "field":
        return field_case(S, c)
    if op == "curve":
        return curve_case(S, c)
    if op == "keygen":
        return S.keygen(c["side"], bytes.fromhex(c["secret"])).hex()
    if op == "agree":
        return S.agree(c["side"], bytes.fromhex(c["secret"]), bytes.fromhex(c["pk"])).hex()
    if op == "kem":
        pk, sk = S.kem_keypair(bytes.fromhex(c["kp"]))
        ct, ss = S.kem_enc(bytes.fromhex(c["enc"]), pk)
        return {"pk": pk.hex(), "sk": sk.hex(), "ct": ct.hex(), "ss": ss.hex(), "ss_dec": S.kem_dec(ct, sk).hex(),
                "ss_altered": [S.kem_dec(bytes.fromhex(a), sk).hex() for a in c.get("altered", [])]}
    raise ValueError(op)


if __name__ == "__main__":
    print(json.dumps([run(c) for c in json.load(sys.stdin)]))
