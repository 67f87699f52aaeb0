#!/usr/bin/env python3
"""Public-key test vectors of python3-cryptography-vectors as JSON lines for the simulator tests.

Usage: pk_vectors.py KIND FILE [KEYS] [CASES]
  rsa     a '# Label:' file of RSA keys and cases: one line per key with its PKCS#8 DER (hex),
          its modulus length and up to CASES cases (msg, ct, sig, salt where present)
  siggen  FIPS 186-3 SigGen.txt: per P-curve and hash section, CASES cases with the PKCS#8 of d,
          the curve id, the digest, k, R and S
  sigver  FIPS 186-3 SigVer.rsp: per P-curve and hash section, CASES cases with the curve id,
          Qx, Qy, the digest, R, S and the expected result
  ed25519 sign.input: CASES lines with the PKCS#8 of the seed, the public key, message, signature
"""
import hashlib
import json
import re
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

PKCS8 = dict(encoding=serialization.Encoding.DER, format=serialization.PrivateFormat.PKCS8,
             encryption_algorithm=serialization.NoEncryption())
CURVES = {"P-192": (0, ec.SECP192R1()), "P-224": (1, ec.SECP224R1()), "P-256": (2, ec.SECP256R1()),
          "P-384": (3, ec.SECP384R1()), "P-521": (4, ec.SECP521R1())}
HASHES = {"SHA-1": hashlib.sha1, "SHA-224": hashlib.sha224, "SHA-256": hashlib.sha256,
          "SHA-384": hashlib.sha384, "SHA-512": hashlib.sha512}


def rsa_file(path, max_keys, max_cases):
    tokens = []
    label = None
    for line in open(path):
        if line.startswith("#"):
            text = line[1:].strip()
            if text.endswith(":"):
                label = text[:-1].strip()
                tokens.append([label, ""])
            else:
                label = None
        elif label and re.fullmatch(r"[0-9a-fA-F ]+", line.strip() or "x"):
            tokens[-1][1] += line.replace(" ", "").strip()
    keys, cur, case = [], None, None
    for name, value in tokens:
        if name == "Modulus":
            if cur is None or "qi" in cur:
                cur = {"cases": []}
                keys.append(cur)
            cur["n"] = value
        elif cur is None:
            continue
        elif name == "Exponent":
            cur["d" if "e" in cur else "e"] = value
        elif name == "Public exponent":
            cur["e"] = value
        elif name in ("Prime 1", "Prime 2", "Prime exponent 1", "Prime exponent 2", "Coefficient"):
            cur[{"Prime 1": "p", "Prime 2": "q", "Prime exponent 1": "dp", "Prime exponent 2": "dq",
                 "Coefficient": "qi"}[name]] = value
        elif name.startswith("Message"):
            case = {"msg": value}
            cur["cases"].append(case)
        elif case is not None and name in ("Encryption", "Signature", "Salt"):
            case[{"Encryption": "ct", "Signature": "sig", "Salt": "salt"}[name]] = value
    for k in keys[:max_keys]:
        i = lambda f: int(k[f], 16)
        pub = rsa.RSAPublicNumbers(i("e"), i("n"))
        priv = rsa.RSAPrivateNumbers(i("p"), i("q"), i("d"), i("dp"), i("dq"), i("qi"), pub).private_key()
        print(json.dumps({"pkcs8": priv.private_bytes(**PKCS8).hex(),
                          "modulus_len": (i("n").bit_length() + 7) // 8,
                          "cases": k["cases"][:max_cases]}))


def sections(path):
    section, entry, entry_section = None, {}, None
    for line in open(path):
        line = line.strip()
        m = re.fullmatch(r"\[(P-\d+),(SHA-\d+)\]", line)
        if m:
            section = m.groups()
            continue
        if " = " in line and section:
            k, v = line.split(" = ", 1)
            if k == "Msg":
                if entry:
                    yield entry_section, entry
                entry, entry_section = {}, section
            entry[k] = v
    if entry:
        yield entry_section, entry


def fips(kind, path, max_cases):
    seen = {}
    for (curve, hname), e in sections(path):
        if curve not in CURVES or hname not in HASHES or "R" not in e:
            continue
        n = seen.get((curve, hname), 0)
        if n >= max_cases:
            continue
        seen[(curve, hname)] = n + 1
        cid, cobj = CURVES[curve]
        digest = HASHES[hname](bytes.fromhex(e["Msg"])).hexdigest()
        out = {"curve": cid, "digest": digest, "r": e["R"], "s": e["S"]}
        if kind == "siggen":
            key = ec.derive_private_key(int(e["d"], 16), cobj)
            out.update(pkcs8=key.private_bytes(**PKCS8).hex(), k=e["k"])
        else:
            out.update(qx=e["Qx"], qy=e["Qy"], ok=e["Result"].startswith("P"))
        print(json.dumps(out))


def ed(path, max_cases):
    for n, line in enumerate(open(path)):
        if n >= max_cases:
            break
        sk, pk, msg, sig = line.strip().split(":")[:4]
        key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sk[:64]))
        print(json.dumps({"pkcs8": key.private_bytes(**PKCS8).hex(), "pub": pk, "msg": msg,
                          "sig": sig[:128]}))


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    keys = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    cases = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    if kind == "rsa":
        rsa_file(path, keys, cases)
    elif kind in ("siggen", "sigver"):
        fips(kind, path, cases)
    elif kind == "ed25519":
        ed(path, cases)
