// RSA keys and vectors for the tests of the provider's RSA operations, with python3-cryptography
// as the independent side: the "# Label:" vector files of python3-cryptography-vectors (PKCS#1
// v1.5 signatures and encryption, OAEP, PSS) read into keys (PKCS #8 DER, to import) and their
// examples, fresh keys, and Python's own signatures, verifications and decryptions.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "crypto_oracle.h"

namespace rsa_oracle {

using Bytes = std::vector<uint8_t>;
using orvelant::testing::hex;
using orvelant::testing::unhex;

struct Example {
  Bytes message;  // the message, or the value signed/encrypted
  Bytes result;   // the signature or cipher text
  Bytes salt;     // PSS only
};
struct VectorKey {
  Bytes pkcs8;
  Bytes modulus;  // big-endian, no leading zeros
  Bytes public_der;  // SubjectPublicKeyInfo
  Bytes exponent;    // the public exponent, big-endian
  std::vector<Example> examples;
};

// The parser, in Python: labels ("# Modulus:") followed by hex lines; a key ends at its
// coefficient, an example at its signature or cipher text.
inline constexpr const char* kParseVectors = R"PY(
import json, sys
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
path = sys.argv[1]
entries, label = [], None
for raw in open(path):
    line = raw.strip()
    if line.startswith('#'):
        text = line[1:].strip()
        if text.endswith(':'):
            label = text[:-1].strip(); entries.append([label, '']); continue
        label = None; continue
    if label is not None and line and all(c in '0123456789abcdefABCDEF ' for c in line):
        entries[-1][1] += line.replace(' ', '')
keys, key, private, example = [], {}, False, None
for label, value in entries:
    if label == 'Public exponent': private = True; key['e'] = int(value, 16); continue
    if label == 'Modulus': key['n'] = int(value, 16); continue
    if label == 'Exponent':
        if private: key['d'] = int(value, 16)
        else: key['e'] = int(value, 16)
        continue
    names = {'Prime 1': 'p', 'Prime 2': 'q', 'Prime exponent 1': 'dp', 'Prime exponent 2': 'dq'}
    if label in names: key[names[label]] = int(value, 16); continue
    if label == 'Coefficient':
        key['qi'] = int(value, 16); private = False
        pub = rsa.RSAPublicNumbers(key['e'], key['n'])
        k = rsa.RSAPrivateNumbers(key['p'], key['q'], key['d'], key['dp'], key['dq'], key['qi'], pub).private_key()
        keys.append({'pkcs8': k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex(),
                     'public': k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex(),
                     'n': '%x' % key['n'], 'e': '%x' % key['e'], 'examples': []})
        key = {}; continue
    if label in ('Message to be signed', 'Message', 'Message to be encrypted'):
        example = {'message': value, 'salt': ''}; continue
    if label == 'Salt' and example is not None: example['salt'] = value; continue
    if label in ('Signature', 'Encryption') and example is not None:
        example['result'] = value; keys[-1]['examples'].append(example); example = None
print(json.dumps(keys))
)PY";

inline std::vector<VectorKey> read_vector_keys(const orvelant::testing::TempDir& dir, const std::string& relative) {
  const std::string script = dir.file("parse_vectors.py");
  std::ofstream(script) << kParseVectors;
  const auto out =
      orvelant::testing::run_output("/usr/bin/python3 " + script + " " + orvelant::testing::vector_path(relative));
  std::vector<VectorKey> keys;
  for (const auto& k : nlohmann::json::parse(out)) {
    VectorKey key{unhex(k["pkcs8"].get<std::string>()), orvelant::testing::unhex_number(k["n"].get<std::string>()),
                  unhex(k["public"].get<std::string>()), orvelant::testing::unhex_number(k["e"].get<std::string>()), {}};
    for (const auto& e : k["examples"]) {
      key.examples.push_back({unhex(e["message"].get<std::string>()), unhex(e["result"].get<std::string>()),
                              unhex(e["salt"].get<std::string>())});
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// A fresh key of `bits` from Python.
inline VectorKey generate_key(const orvelant::testing::TempDir& dir, int bits) {
  const auto out = orvelant::testing::python(dir, R"PY(
import json
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
k = rsa.generate_private_key(public_exponent=65537, key_size=)PY" + std::to_string(bits) + R"PY()
print(json.dumps({'pkcs8': k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex(),
                  'public': k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex(),
                  'n': '%x' % k.public_key().public_numbers().n, 'e': '%x' % k.public_key().public_numbers().e}))
)PY");
  const auto k = nlohmann::json::parse(out);
  return {unhex(k["pkcs8"].get<std::string>()), orvelant::testing::unhex_number(k["n"].get<std::string>()),
          unhex(k["public"].get<std::string>()), orvelant::testing::unhex_number(k["e"].get<std::string>()), {}};
}

// Python's view of a key (a DER file) and a few operations on it; each returns hex or "ok"/"bad".
inline std::string py(const orvelant::testing::TempDir& dir, const VectorKey& key, const std::string& body) {
  orvelant::testing::write_file(dir.file("key.der"), key.pkcs8);
  const std::string head = R"PY(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.exceptions import InvalidSignature
key = serialization.load_der_private_key(open(')PY" + dir.file("key.der") + R"PY(', 'rb').read(), None)
pub = key.public_key()
H = {'sha1': hashes.SHA1, 'sha224': hashes.SHA224, 'sha256': hashes.SHA256, 'sha384': hashes.SHA384, 'sha512': hashes.SHA512}
)PY";
  auto out = orvelant::testing::python(dir, head + body);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace rsa_oracle
