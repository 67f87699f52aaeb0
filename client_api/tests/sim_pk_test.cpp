// Public-key requests against a simulated node: RSA (PKCS#1 v1.5, OAEP, PSS, modular
// exponentiation, raw operations), EC point arithmetic and ECDH, ECDSA, Ed25519 and the generic
// hash-and-sign commands, checked with the vectors of python3-cryptography-vectors and with
// python3-cryptography and openssl as oracles.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "sim_cluster_fixture.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_rsa.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_keys.h"

namespace {

using namespace vorlin::simtest;

// These hash identifiers go with the OAEP and PSS requests. The hash-and-sign requests near the
// end take a mechanism number instead, so the two must not be mixed.
constexpr uint32_t kSha1 = 2, kSha256 = 3;
// The status for a request that is well formed but whose signature does not match. The negative
// checks compare with it rather than with "not 0" where the exact refusal matters.
constexpr uint32_t kSignatureMismatch = 0x12;
const std::string kVectors = std::string(ORV_VECTORS_DIR) + "/asymmetric/";

// Fixture for the public-key tests. A test gets a key from vectors() or python(), loads it with
// import_private() and sends requests in the session s(). The answers are compared with a
// published vector or checked by a host program, so the node is not judged by its own output
// alone.
class SimPk : public SimCluster {
 protected:
  size_t node_count() const override { return 1; }

  // Runs the vector script and reads its output as one JSON document per line. No output gives an
  // empty vector, so tests that take keys[0] check for that first.
  std::vector<json> vectors(const std::string& kind, const std::string& file, int keys, int cases) {
    std::stringstream lines(run_command("/usr/bin/python3 " PK_VECTORS_SCRIPT " " + kind + " " + kVectors + file + " " +
                                        std::to_string(keys) + " " + std::to_string(cases)));
    std::vector<json> out;
    // json::parse throws on a line that is not JSON, which ends the test as failed instead of
    // quietly dropping a vector.
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  // Runs a python3 program (python3-cryptography at hand); its standard output, trimmed.
  std::string python(const std::string& program) {
    // The same file is overwritten by each call, so a program has to finish before the next one is
    // written.
    const std::string path = dir_.file("check.py");
    // The temporary stream is closed at the end of this statement, so the program is complete on
    // disk before the interpreter starts. The prelude holds the imports the snippets share; a
    // snippet that needs dsa, ed25519 or secrets imports it itself.
    std::ofstream(path) << "import sys, hashlib\nfrom cryptography.hazmat.primitives import hashes, serialization\n"
                           "from cryptography.hazmat.primitives.asymmetric import padding, ec, utils\n"
                        << program;
    // Success is judged by the text alone. A verify() that fails raises before the snippet reaches
    // its print('ok'), so the caller's comparison with "ok" fails.
    std::string out = run_command("/usr/bin/python3 " + path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Loads a PKCS#8 key and returns its handle. Sign, decrypt and derive are all allowed, so one
  // helper serves the signature, decryption and ECDH tests.
  uint64_t import_private(const std::string& pkcs8_hex, uint32_t key_type) {
    uint64_t h = 0;
    // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. After
    // a failed import the test therefore goes on with the handle as import_key left it, and later
    // requests may fail as a consequence.
    EXPECT_EQ(import_key(key_type, from_hex(pkcs8_hex), &h,
                         {rec(OBJ_ATTR_SIGN, "1"), rec(OBJ_ATTR_DECRYPT, "1"), rec(OBJ_ATTR_DERIVE, "1")}, 3),
              0u);
    return h;
  }
  uint32_t s() const { return alice().session; }
};

// Hashes on the host, for requests that take a finished digest. The result is sized from the
// algorithm, so the length EVP_Digest reports in n is not needed.
Bytes sha(const EVP_MD* md, const Bytes& m) {
  Bytes d(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, md, nullptr);
  return d;
}
// The first argument is taken by value, so the caller's prefix stays unchanged and can be reused
// for the next case.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SimPk, Pkcs1v15DecryptionAndTypeOneOperationReproduceTheVectors) {
  for (const json& key : vectors("rsa", "RSA/pkcs1v15crypt-vectors.txt", 2, 3)) {
    const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
    // The modulus length in bytes. It sizes the ciphertext, signature and output buffers below.
    const uint16_t k = key["modulus_len"];
    for (const json& c : key["cases"]) {
      const Bytes ct = from_hex(c["ct"]);
      // A full modulus length is more than enough: PKCS#1 v1.5 padding takes at least 11 bytes, so
      // a 128-byte modulus carries at most 117 bytes of message.
      Bytes out(k);
      uint16_t len = 0;
      ASSERT_EQ(Vqx2Pkcs1v15Dec(s(), 0, h, VORLIN_RSA_BT2, k, ct.data(), out.data(), 0, &len, nullptr), 0u);
      // The length comes back in wire order, so it is read from the variable's bytes. A 5-byte
      // message leaves 00 05; used directly on a little-endian host that would be 1280.
      EXPECT_EQ(to_hex(out.data(), orv::get_be16(reinterpret_cast<uint8_t*>(&len))), c["msg"].get<std::string>());
    }
    // An encryption by the node opens on the host.
    const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Bytes ct(k);
    // Type-2 padding is random, so this ciphertext cannot be compared with a vector. The host
    // decrypts it with the same private key instead.
    ASSERT_EQ(Vqx2Pkcs1v15Enc(s(), 0, h, VORLIN_RSA_BT2, k, 5, msg.data(), ct.data(), nullptr), 0u);
    EXPECT_EQ(python("k = serialization.load_der_private_key(bytes.fromhex('" + key["pkcs8"].get<std::string>() +
                     "'), None)\nprint(k.decrypt(bytes.fromhex('" + to_hex(ct) + "'), padding.PKCS1v15()).hex())"),
              to_hex(msg));
  }
  // The type-1 operation over the SHA-1 DigestInfo gives each signature of the signing vectors,
  // and the verification request takes it (a flipped byte is refused).
  const Bytes prefix = from_hex("3021300906052b0e03021a05000414");
  for (const json& key : vectors("rsa", "RSA/pkcs1v15sign-vectors.txt", 2, 3)) {
    const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
    const uint16_t k = key["modulus_len"];
    for (const json& c : key["cases"]) {
      // The DigestInfo is the 15-byte prefix followed by the 20-byte SHA-1 digest, 35 bytes in
      // all. The node pads what it is given and does not hash here, so the host has to build this
      // block.
      const Bytes info = cat(prefix, sha(EVP_sha1(), from_hex(c["msg"])));
      Bytes sig(k);
      ASSERT_EQ(Vqx2Pkcs1v15Enc(s(), 0, h, VORLIN_RSA_BT1, k, static_cast<uint16_t>(info.size()), info.data(),
                                sig.data(), nullptr),
                0u);
      // Type-1 padding has no random part, so the signature must equal the vector byte for byte.
      EXPECT_EQ(to_hex(sig), c["sig"].get<std::string>());
      EXPECT_EQ(Vqx2Pkcs1v15Verify(s(), 0, 0, h, k, static_cast<uint16_t>(info.size()), info.data(), sig.data(),
                                   nullptr),
                0u);
      // Changing a middle byte leaves the top half of the number as it was, so the request stays
      // well formed and it is the signature that gets refused.
      sig[k / 2] ^= 1;
      EXPECT_EQ(Vqx2Pkcs1v15Verify(s(), 0, 0, h, k, static_cast<uint16_t>(info.size()), info.data(), sig.data(),
                                   nullptr),
                kSignatureMismatch);
    }
  }
}

TEST_F(SimPk, OaepDecryptsTheVectorsAndEncryptsForTheHost) {
  // One vector file with its hash named twice: as the identifier for the node and as the class
  // name in python's hashes module. Both must mean the same hash, or the host cannot open what the
  // node encrypted.
  struct File {
    const char* path;
    uint32_t hash;
    const char* name;
  };
  for (const File& f : {File{"RSA/pkcs-1v2-1d2-vec/oaep-vect.txt", kSha1, "SHA1"},
                        File{"RSA/oaep-custom/oaep-sha256-sha256.txt", kSha256, "SHA256"}}) {
    for (const json& key : vectors("rsa", f.path, 2, 2)) {
      const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
      const uint16_t k = key["modulus_len"];
      for (const json& c : key["cases"]) {
        const Bytes ct = from_hex(c["ct"]);
        Bytes out(k);
        uint32_t len = 0;
        ASSERT_EQ(Vqx2Pkcs1v22Dec(s(), 0, h, VORLIN_RSA_OAEP, f.hash, 0, k, ct.data(), out.data(), &len, 0, nullptr),
                  0u);
        // This call returns a 32-bit length, unlike the 16-bit one of the PKCS#1 v1.5 call, but
        // also in wire order: a 20-byte message leaves 00 00 00 14.
        const uint32_t n = orv::get_be32(reinterpret_cast<uint8_t*>(&len));
        EXPECT_EQ(to_hex(out.data(), n), c["msg"].get<std::string>()) << f.path;
        // The length-prefixed form of the same opcode.
        uint64_t len2 = k;
        // The second form gets its own buffer and length, so a result left over from the first
        // call cannot make this check pass.
        Bytes out2(k);
        ASSERT_EQ(Vqx2Pkcs1v22Dec2(s(), 0, h, VORLIN_RSA_OAEP, f.hash, 0, k, ct.data(), out2.data(), &len2, 0,
                                   nullptr, nullptr),
                  0u);
        // Although the variable has 64 bits, the answer is in its first two bytes in memory,
        // big-endian. For a 20-byte message these are 00 14, so the variable must not be used as a
        // number.
        EXPECT_EQ(orv::get_be16(reinterpret_cast<uint8_t*>(&len2)), n);
      }
      // Twenty bytes fit under both hashes. OAEP leaves the modulus length less twice the hash
      // length less 2, which for SHA-256 and a 128-byte modulus is 128 - 64 - 2 = 62.
      const Bytes msg(20, 0x42);
      Bytes ct(k);
      ASSERT_EQ(Vqx2Pkcs1v22Enc(s(), 0, h, VORLIN_RSA_OAEP, f.hash, 0, k, 20, msg.data(), ct.data(), nullptr), 0u);
      const std::string alg = std::string("hashes.") + f.name + "()";
      // The oracle uses the same hash for MGF1 and for the label, with no label given. OAEP is
      // randomised, so decrypting on the host is the way to check it.
      EXPECT_EQ(python("k = serialization.load_der_private_key(bytes.fromhex('" + key["pkcs8"].get<std::string>() +
                       "'), None)\nprint(k.decrypt(bytes.fromhex('" + to_hex(ct) + "'), padding.OAEP(padding.MGF1(" +
                       alg + "), " + alg + ", None)).hex())"),
                to_hex(msg));
    }
  }
}

TEST_F(SimPk, PssVerifiesTheVectorsAndSignsForTheHost) {
  for (const json& key : vectors("rsa", "RSA/pkcs-1v2-1d2-vec/pss-vect.txt", 2, 3)) {
    const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
    const uint16_t k = key["modulus_len"];
    for (const json& c : key["cases"]) {
      // The request takes the digest, not the message, so the host hashes first. The length 20
      // passed below is that of SHA-1.
      const Bytes digest = sha(EVP_sha1(), from_hex(c["msg"]));
      Bytes sig = from_hex(c["sig"]);
      // Just the salt's length is sent. A PSS verifier recovers the salt itself from the signature
      // and needs the length to find where it starts.
      const uint32_t salt = static_cast<uint32_t>(from_hex(c["salt"]).size());
      EXPECT_EQ(Vqx2Pkcs1v22VerifyWithSalt(s(), 0, h, VORLIN_RSA_PSS, kSha1, k, 20, digest.data(), 1, salt,
                                           sig.data(), nullptr),
                0u);
      sig[3] ^= 0x10;
      EXPECT_EQ(Vqx2Pkcs1v22VerifyWithSalt(s(), 0, h, VORLIN_RSA_PSS, kSha1, k, 20, digest.data(), 1, salt,
                                           sig.data(), nullptr),
                kSignatureMismatch);
    }
    // A node signature (default salt: the hash length) verifies on the host.
    const Bytes digest = sha(EVP_sha256(), Bytes{'a', 'b', 'c'});
    Bytes sig(k);
    // The capacity goes in and the signature length comes out, both in host order, so it can be
    // compared directly with k. The decryption calls above return wire order instead.
    uint64_t len = k;
    ASSERT_EQ(Vqx2Pkcs1v22Sign2(s(), 0, h, VORLIN_RSA_PSS, kSha256, 0, 32, digest.data(), sig.data(), &len, nullptr),
              0u);
    ASSERT_EQ(len, k);
    // Prehashed tells the library that the bytes are already a digest; without it they would be
    // hashed a second time. The salt length 32 has to match the node's default for SHA-256.
    EXPECT_EQ(python("k = serialization.load_der_private_key(bytes.fromhex('" + key["pkcs8"].get<std::string>() +
                     "'), None).public_key()\nk.verify(bytes.fromhex('" + to_hex(sig) + "'), bytes.fromhex('" +
                     to_hex(digest) +
                     "'), padding.PSS(padding.MGF1(hashes.SHA256()), 32), utils.Prehashed(hashes.SHA256()))\n"
                     "print('ok')"),
              "ok");
    // Too small a buffer: RET_RESULT_SIZE with the length needed; the variable holds it.
    uint64_t small = 8;
    EXPECT_EQ(Vqx2Pkcs1v22Sign2(s(), 0, h, VORLIN_RSA_PSS, kSha256, 0, 32, digest.data(), sig.data(), &small, nullptr),
              static_cast<uint32_t>(RET_RESULT_SIZE));
    // The variable goes from 8 to the modulus length, so a caller can allocate that much and
    // repeat the request.
    EXPECT_EQ(small, k);
  }
}

TEST_F(SimPk, ModularExponentiationAndRawOperations) {
  Bytes m(256), e(3), b(256);
  RAND_bytes(m.data(), 256);
  RAND_bytes(e.data(), 3);
  RAND_bytes(b.data(), 256);
  // The numbers are big-endian, so byte 0 is the top one. Setting its high bit makes the modulus a
  // full 2048 bits. The base b is not reduced and may be larger than m.
  m[0] |= 0x80;
  // The last byte holds the lowest bit. An odd modulus is what RSA uses and what Montgomery
  // exponentiation requires.
  m[255] |= 1;
  Bytes out(256);
  ASSERT_EQ(Vqx2ModExp(s(), 0, 256, b.data(), 3, e.data(), 256, m.data(), out.data(), nullptr), 0u);
  // to_bytes(256, 'big') keeps leading zeros, so a small result still has the same width as the
  // node's buffer and the hex strings can be compared.
  EXPECT_EQ(to_hex(out), python("print(pow(int('" + to_hex(b) + "',16), int('" + to_hex(e) + "',16), int('" +
                                to_hex(m) + "',16)).to_bytes(256,'big').hex())"));

  // The private raw operation undone by the public one on a key of the node.
  const json keys = vectors("rsa", "RSA/pkcs1v15crypt-vectors.txt", 1, 0);
  // The vectors became a const JSON array, and indexing that past its end is undefined. The test
  // has to stop here, so this is an ASSERT.
  ASSERT_FALSE(keys.empty()) << "the vector oracle gave no key";
  const json key = keys[0];
  const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
  const uint16_t k = key["modulus_len"];
  // One byte less than the modulus, so the number is sure to be smaller than it, as an RSA
  // operation without padding requires.
  Bytes data(k - 1, 0x33);
  Bytes priv(k), pub(k);
  uint16_t len = k;
  ASSERT_EQ(Vqx2RawRSAPrivOpWithKeyOnHSM(s(), 0, h, 0, 1, static_cast<uint16_t>(data.size()), data.data(), &len,
                                         priv.data(), nullptr),
            0u);
  ASSERT_EQ(len, k);
  // Each call overwrites len with the length it produced, so the capacity is set again before the
  // next one.
  len = k;
  ASSERT_EQ(Vqx2RawRSAPubOpWithKeyOnHSM(s(), 0, h, 0, 1, k, priv.data(), &len, pub.data(), nullptr), 0u);
  // The result has the full modulus width, so the data starts at index 1. With a 128-byte modulus
  // the 127 data bytes are pub[1] to pub[127].
  EXPECT_EQ(to_hex(pub.data() + 1, k - 1), to_hex(data));
  // Signature recovery and its verification recovery.
  const Bytes msg = {1, 2, 3, 4};
  len = k;
  ASSERT_EQ(Vqx2RawRSASignRecoveryWithKeyOnHSM(s(), 0, h, 0, 4, msg.data(), &len, priv.data(), nullptr), 0u);
  len = k;
  ASSERT_EQ(Vqx2RawRSAVerifyRecoveryWithKeyOnHSM(s(), 0, h, 0, k, priv.data(), &len, pub.data(), nullptr), 0u);
  // Here the length drops from k to 4: recovery removes the padding and returns the message
  // itself, unlike the raw operation above.
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(to_hex(pub.data(), 4), to_hex(msg));
}

TEST_F(SimPk, EcdsaVectorsGiveTheirSignaturesAndVerdicts) {
  for (const json& v : vectors("siggen", "ECDSA/FIPS_186-3/SigGen.txt", 0, 1)) {
    const uint64_t h = import_private(v["pkcs8"], KEY_TYPE_EC);
    uint32_t T = 0;
    // L is the width in bytes in which this curve's nonce, r and s are passed. It differs from
    // vector to vector, so the buffers are sized inside the loop.
    const uint32_t L = vorlin_ec_curve_lengths(v["curve"], &T);
    const std::string k_hex = v["k"];
    // The vectors write numbers without fixed width, and from_hex needs whole bytes. An odd count
    // of digits gets a leading zero: "abc" becomes "0abc", two bytes.
    Bytes k = from_hex(k_hex.size() % 2 ? "0" + k_hex : k_hex), digest = from_hex(v["digest"]);
    // Pads on the left to the full width, which leaves a big-endian number unchanged. The value
    // must not be longer than L, since the difference is unsigned.
    k.insert(k.begin(), L - k.size(), 0);
    Bytes r(L), sv(L);
    // The vector's nonce k is passed in. ECDSA results depend on it, so r and s can match the
    // published values only when it is fixed.
    ASSERT_EQ(Vqx2ECDSASign(s(), 0, v["curve"], h, k.data(), L, digest.data(),
                            static_cast<uint32_t>(digest.size()), r.data(), sv.data(), nullptr),
              0u);
    // Drops leading zeros so that fixed-width output and the vectors' shorter notation compare as
    // numbers: "00a1" and "a1" both give "a1". For a string of zeros find_first_not_of gives npos,
    // min() limits that to the size, and the result is empty.
    auto strip = [](std::string x) { return x.erase(0, std::min(x.find_first_not_of('0'), x.size())); };
    EXPECT_EQ(strip(to_hex(r)), strip(v["r"])) << v.dump();
    EXPECT_EQ(strip(to_hex(sv)), strip(v["s"]));
  }
  int checked = 0;
  for (const json& v : vectors("sigver", "ECDSA/FIPS_186-3/SigVer.rsp", 0, 3)) {
    uint32_t T = 0;
    const uint32_t L = vorlin_ec_curve_lengths(v["curve"], &T);
    // The same widening as for the nonce above, applied to the coordinates and to both halves of
    // the signature.
    auto pad = [L](const std::string& hx) {
      Bytes b = from_hex(hx.size() % 2 ? "0" + hx : hx);
      b.insert(b.begin(), L - b.size(), 0);
      return b;
    };
    const Bytes qx = pad(v["qx"]), qy = pad(v["qy"]), r = pad(v["r"]), sv = pad(v["s"]),
                digest = from_hex(v["digest"]);
    const uint32_t rc = Vqx2ECDSAVerify(s(), 0, v["curve"], qx.data(), qy.data(), digest.data(),
                                        static_cast<uint32_t>(digest.size()), r.data(), sv.data(), nullptr);
    // The vectors say valid or not, without a reason, so a refusal with whatever status counts as
    // "not valid". The status is printed in hex to help when a verdict differs.
    EXPECT_EQ(rc == 0, v["ok"].get<bool>()) << v.dump() << " " << std::hex << rc;
    ++checked;
  }
  // Guards against a loop that passed because the script delivered few vectors or none.
  EXPECT_GE(checked, 50);
}

TEST_F(SimPk, EcdsaOnTheNodeVerifiesOnTheHostAndProbesAnswerTheirLengths) {
  const std::string pkcs8 =
      python("k = ec.generate_private_key(ec.SECP256R1())\nprint(k.private_bytes(serialization.Encoding.DER, "
             "serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).hex())");
  const uint64_t h = import_private(pkcs8, KEY_TYPE_EC);
  const Bytes digest = sha(EVP_sha256(), Bytes{'m'});
  // The probe: RET_RESULT_SIZE with twice the prime length.
  uint16_t plen = 0;
  // With no digest and no output buffers the request asks just for the size, and RET_RESULT_SIZE
  // is the expected answer, not a failure.
  EXPECT_EQ(Vqx2ECDSASign2(s(), 0, h, nullptr, &plen, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            static_cast<uint32_t>(RET_RESULT_SIZE));
  // The answer is in wire order, bytes 00 40, which is 64: 32 bytes each for r and s on P-256.
  EXPECT_EQ(orv::get_be16(reinterpret_cast<uint8_t*>(&plen)), 64);
  const Bytes zero_k(32, 0);
  // Set afresh rather than reused: signing takes the length of one half, 32, in host order, while
  // the probe left twice that in wire order.
  plen = 32;
  Bytes r(32), sv(32);
  ASSERT_EQ(Vqx2ECDSASign2(s(), 0, h, zero_k.data(), &plen, digest.data(), 32, r.data(), sv.data(), nullptr,
                           nullptr),
            0u);
  // The library expects a DER signature, so the two fixed-width halves are turned into integers
  // and encoded first.
  EXPECT_EQ(python("k = serialization.load_der_private_key(bytes.fromhex('" + pkcs8 +
                   "'), None).public_key()\nk.verify(utils.encode_dss_signature(int('" + to_hex(r) + "',16), int('" +
                   to_hex(sv) + "',16)), bytes.fromhex('" + to_hex(digest) +
                   "'), ec.ECDSA(utils.Prehashed(hashes.SHA256())))\nprint('ok')"),
            "ok");
  // Verification by key handle: the node uses the key it holds, so no public coordinates are sent.
  EXPECT_EQ(Vqx2ECDSAVerify2(s(), 0, 32, h, digest.data(), 32, r.data(), sv.data(), 0, nullptr, nullptr), 0u);
  sv[5] ^= 1;
  // Without a packet_info the status counts: a bad signature is not reported as valid.
  EXPECT_EQ(Vqx2ECDSAVerify2(s(), 0, 32, h, digest.data(), 32, r.data(), sv.data(), 0, nullptr, nullptr),
            kSignatureMismatch);
  uint16_t vlen = 0;
  // The verification probe likewise has neither digest nor signature, but it answers with
  // RET_KEY_OPERATION_SANITY_OK where the signing probe gives RET_RESULT_SIZE.
  EXPECT_EQ(Vqx2EcdsaGetPrimeLenAndVerify(s(), 0, &vlen, h, nullptr, 0, nullptr, nullptr, 1, nullptr),
            static_cast<uint32_t>(RET_KEY_OPERATION_SANITY_OK));
}

TEST_F(SimPk, PointArithmeticAndEcdhAgreeWithTheHost) {
  // a, b, a*G, b*G, (a+b)*G, 2a*G and the shared point of a key on the node with b*G.
  const std::string pkcs8 =
      python("k = ec.generate_private_key(ec.SECP256R1())\nprint(k.private_bytes(serialization.Encoding.DER, "
             "serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).hex())");
  const uint64_t h = import_private(pkcs8, KEY_TYPE_EC);
  // In this program n is the curve object, not its order; the order is the long constant in pt().
  // Both a and b lie between 1 and 2^255, below the order, but a + b and 2 * a can exceed it, so
  // pt() reduces its argument. Points are printed as x and y of 64 digits each, without the 04
  // prefix.
  std::stringstream ref(python(
      "n = ec.SECP256R1()\nimport secrets\na = secrets.randbelow(2**255) + 1\nb = secrets.randbelow(2**255) + 1\n"
      "def pt(x):\n  p = ec.derive_private_key(x % 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551, n)"
      ".public_key().public_numbers()\n  return '%064x%064x' % (p.x, p.y)\n"
      "k = serialization.load_der_private_key(bytes.fromhex('" + pkcs8 + "'), None)\n"
      "print('%064x' % a, '%064x' % b, pt(1), pt(a), pt(b), pt(a + b), pt(2 * a), "
      "k.exchange(ec.ECDH(), ec.derive_private_key(b, n).public_key()).hex())"));
  std::string a_hex, b_hex, g, ag, bg, abg, a2g, shared;
  ref >> a_hex >> b_hex >> g >> ag >> bg >> abg >> a2g >> shared;
  // The values are read in the order they were printed and this one is last, so if it arrived the
  // others did too.
  ASSERT_FALSE(shared.empty());
  const Bytes prime = from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // Each point is 64 bytes, x then y, which is why the calls below pass data() and data() + 32.
  const Bytes a = from_hex(a_hex), G = from_hex(g), AG = from_hex(ag), BG = from_hex(bg);
  Bytes x(32), y(32);
  ASSERT_EQ(Vqx2PointMul(s(), 0, 2, a.data(), prime.data(), 0, G.data(), G.data() + 32, x.data(), y.data(), nullptr),
            0u);
  EXPECT_EQ(to_hex(x) + to_hex(y), ag);
  ASSERT_EQ(Vqx2PointAdd(s(), 0, 2, prime.data(), AG.data(), AG.data() + 32, BG.data(), BG.data() + 32, x.data(),
                         y.data(), nullptr),
            0u);
  EXPECT_EQ(to_hex(x) + to_hex(y), abg);
  // Doubling has its own request because the usual formula for adding points divides by the
  // difference of the x coordinates, which is zero when both points are the same.
  ASSERT_EQ(Vqx2PointDouble(s(), 0, 2, prime.data(), AG.data(), AG.data() + 32, x.data(), y.data(), nullptr), 0u);
  EXPECT_EQ(to_hex(x) + to_hex(y), a2g);
  // The scalar is the node's own private key, named by its handle, so this multiplication is the
  // ECDH step with b*G as the peer's public key.
  ASSERT_EQ(Vqx2PointMulWithScalarOnHSM(s(), 0, 2, prime.data(), h, BG.data(), BG.data() + 32, x.data(), y.data(),
                                        nullptr, nullptr),
            0u);
  // The ECDH secret is the x coordinate alone, so y has nothing to be compared with.
  EXPECT_EQ(to_hex(x), shared);
  // The client's prime must be the curve's; a point off the curve is refused.
  Bytes other = prime;
  // Turns the last byte from ff into fd, giving the prime less 2. The point itself is still good,
  // so the refusal is due to the prime.
  other[31] ^= 2;
  EXPECT_EQ(Vqx2PointDouble(s(), 0, 2, other.data(), AG.data(), AG.data() + 32, x.data(), y.data(), nullptr), 0x09u);
  Bytes off = AG;
  // Flips the lowest bit of y and keeps x. For one x just y and p - y lie on the curve, so the
  // changed point is off it.
  off[63] ^= 1;
  EXPECT_EQ(Vqx2PointDouble(s(), 0, 2, prime.data(), off.data(), off.data() + 32, x.data(), y.data(), nullptr),
            0x41u);
}

TEST_F(SimPk, Ed25519PureContextAndPrehashed) {
  for (const json& v : vectors("ed25519", "Ed25519/sign.input", 0, 4)) {
    const uint64_t h = import_private(v["pkcs8"], KEY_TYPE_EC);
    const Bytes msg = from_hex(v["msg"]), pub = from_hex(v["pub"]);
    uint16_t plen = 32;
    Bytes R(32), S(32);
    // An empty message is sent as a null pointer with length 0 instead of relying on what data()
    // returns for an empty vector.
    ASSERT_EQ(Vqx2EdDSASign(s(), 0, &plen, h, VORLIN_EDDSA_PURE, nullptr, 0, msg.empty() ? nullptr : msg.data(),
                            static_cast<uint16_t>(msg.size()), R.data(), S.data(), nullptr),
              0u);
    EXPECT_EQ(plen, 32);
    // Ed25519 signatures are deterministic, so the two halves joined must equal the vector
    // exactly.
    EXPECT_EQ(to_hex(R) + to_hex(S), v["sig"].get<std::string>());
    EXPECT_EQ(Vqx2EdDSAVerify(s(), 0, 258, pub.data(), VORLIN_EDDSA_PURE, nullptr, 0,
                              msg.empty() ? nullptr : msg.data(), static_cast<uint16_t>(msg.size()), R.data(),
                              S.data(), nullptr),
              0u);
    R[0] ^= 1;
    // Verifies with the key on the node, while the call above sent the public key. A changed R may
    // fail to decode or fail the equation, so this check asks just for a refusal.
    EXPECT_NE(Vqx2EdDSAVerifyWithKeyOnHSM(s(), 0, 32, h, VORLIN_EDDSA_PURE, nullptr, 0,
                                          msg.empty() ? nullptr : msg.data(), static_cast<uint16_t>(msg.size()),
                                          R.data(), S.data(), nullptr),
              0u);
  }
  // RFC 8032 7.2 (context "foo") and 7.3 (pre-hashed "abc").
  struct Rfc {
    const char* seed;
    const char* pub;
    Bytes msg;
    uint32_t mode;
    const char* ctx;
    const char* sig;
  };
  const Bytes abc = {'a', 'b', 'c'};
  // In the pre-hashed case the message field holds the 64-byte SHA-512 digest of "abc", since the
  // host does the hashing. Its context is null, which becomes length 0 below.
  const Rfc cases[] = {
      {"0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
       "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", from_hex("f726936d19c800494e3fdaff20b276a8"),
       VORLIN_EDDSA_CONTEXT, "foo",
       "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", sha(EVP_sha512(), abc),
       VORLIN_EDDSA_PREHASH, nullptr,
       "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406"},
  };
  for (const Rfc& c : cases) {
    // The RFC gives bare 32-byte seeds, while import_private() takes PKCS#8, so python wraps the
    // seed first.
    const std::string pkcs8 = python(std::string("from cryptography.hazmat.primitives.asymmetric import ed25519\n") +
                                     "print(ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex('" + c.seed +
                                     "')).private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,"
                                     " serialization.NoEncryption()).hex())");
    const uint64_t h = import_private(pkcs8, KEY_TYPE_EC);
    const auto* ctx = reinterpret_cast<const uint8_t*>(c.ctx);
    // One byte is enough for the length: RFC 8032 limits a context to 255 bytes.
    const uint8_t ctx_len = c.ctx ? static_cast<uint8_t>(std::strlen(c.ctx)) : 0;
    uint16_t plen = 32;
    Bytes sig(64);
    // With a null pointer for S, both halves go into the one 64-byte buffer, R first. The vectors
    // above used the other form, with two buffers of 32 bytes.
    ASSERT_EQ(Vqx2EdDSASign(s(), 0, &plen, h, c.mode, ctx, ctx_len, c.msg.data(), static_cast<uint16_t>(c.msg.size()),
                            sig.data(), nullptr, nullptr),
              0u);
    EXPECT_EQ(to_hex(sig), c.sig);
    const Bytes pub = from_hex(c.pub);
    EXPECT_EQ(Vqx2EdDSAVerify(s(), 0, 258, pub.data(), c.mode, ctx, ctx_len, c.msg.data(),
                              static_cast<uint16_t>(c.msg.size()), sig.data(), nullptr, nullptr),
              0u);
    // The other mode's domain separation does not verify.
    EXPECT_EQ(Vqx2EdDSAVerify(s(), 0, 258, pub.data(), VORLIN_EDDSA_PURE, nullptr, 0, c.msg.data(),
                              static_cast<uint16_t>(c.msg.size()), sig.data(), nullptr, nullptr),
              kSignatureMismatch);
  }
  // The verification probe: the prime length and RET_KEY_OPERATION_SANITY_OK.
  const json keys = vectors("ed25519", "Ed25519/sign.input", 0, 1);
  ASSERT_FALSE(keys.empty()) << "the vector oracle gave no key";
  const uint64_t h = import_private(keys[0]["pkcs8"], KEY_TYPE_EC);
  uint32_t plen = 0;
  EXPECT_EQ(Vqx2EdDSAGetPrimeLenAndVerify(s(), 0, &plen, h, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
            static_cast<uint32_t>(RET_KEY_OPERATION_SANITY_OK));
  // This probe returns a 32-bit length in host order, so it is compared directly, unlike the ECDSA
  // signing probe.
  EXPECT_EQ(plen, 32u);
}

// Encodings that decode to no point (RFC 8032 5.1.3) are refused, as the public key and as R, and
// the node goes on serving: y not below p = 2^255 - 19, a y for which no x exists, x = 0 with
// its sign bit set.
TEST_F(SimPk, Ed25519EncodingsOfNoPointAreRefused) {
  const json vs = vectors("ed25519", "Ed25519/sign.input", 0, 1);
  ASSERT_FALSE(vs.empty()) << "the vector oracle gave no vector";
  const json v = vs[0];
  const Bytes msg = from_hex(v["msg"]), pub = from_hex(v["pub"]), sig = from_hex(v["sig"]);
  // Splits a signature into R and S and returns the plain status, so that the caller can tell a
  // bad public key from a bad signature.
  auto verify = [&](const Bytes& p, const Bytes& signature) {
    Bytes R(signature.begin(), signature.begin() + 32), S(signature.begin() + 32, signature.end());
    return Vqx2EdDSAVerify(s(), 0, 258, p.data(), VORLIN_EDDSA_PURE, nullptr, 0, msg.empty() ? nullptr : msg.data(),
                           static_cast<uint16_t>(msg.size()), R.data(), S.data(), nullptr);
  };
  constexpr uint32_t kBadPublicKey = 0x28;
  std::vector<Bytes> encodings;
  // Encodings are little-endian, so the first byte is the lowest: 0xED is 256 - 19, which with the
  // other bytes at their maximum gives p. Taken modulo p, the first two would become y = 0 and y =
  // 1, which do belong to points, so a decoder has to check the range before it reduces.
  for (uint8_t low : {uint8_t{0xED}, uint8_t{0xEE}, uint8_t{0xFF}}) {  // y = p, p + 1, 2^255 - 1
    // The top bit of the last byte is the sign of x and not part of y. Each y is tried with that
    // bit clear and set, which makes six encodings.
    for (uint8_t top : {uint8_t{0x7F}, uint8_t{0xFF}}) {
      Bytes y(32, 0xFF);
      y[0] = low;
      y[31] = top;
      encodings.push_back(y);
    }
  }
  Bytes no_x(32, 0);  // y = 65535: (y^2 - 1) / (d y^2 + 1) is not a square
  no_x[0] = no_x[1] = 0xFF;
  encodings.push_back(no_x);
  Bytes minus_zero(32, 0);  // y = 1, so x = 0, with the sign bit set
  minus_zero[0] = 1;
  // Without this bit the same bytes are the valid encoding of the neutral element, so the sign bit
  // alone makes them wrong.
  minus_zero[31] = 0x80;
  encodings.push_back(minus_zero);
  for (const Bytes& enc : encodings) {
    SCOPED_TRACE(to_hex(enc));
    EXPECT_EQ(verify(enc, sig), kBadPublicKey);
    Bytes forged = sig;
    // Replaces R and keeps S. An R that is no point counts as a bad signature, whereas the same
    // bytes as public key give a status of their own.
    std::copy(enc.begin(), enc.end(), forged.begin());
    EXPECT_EQ(verify(pub, forged), kSignatureMismatch);
  }
  // The untouched signature comes last, to show that the node still answers correctly after the
  // malformed ones.
  EXPECT_EQ(verify(pub, sig), 0u);
}

TEST_F(SimPk, GenericSignaturesVerifyWithOpensslAndCarryTheAttestation) {
  const json keys = vectors("rsa", "RSA/pkcs1v15crypt-vectors.txt", 1, 0);
  ASSERT_FALSE(keys.empty()) << "the vector oracle gave no key";
  const json key = keys[0];
  const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
  const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  Bytes sig(512);
  uint32_t len = static_cast<uint32_t>(sig.size());
  // The whole message is sent and the node hashes it. len holds the capacity going in and the
  // signature length coming out.
  ASSERT_EQ(Vqx2Sign(s(), msg.data(), static_cast<uint32_t>(msg.size()), sig.data(), &len, h, 0x40), 0u);
  sig.resize(len);
  {
    std::ofstream(dir_.file("key.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(from_hex(key["pkcs8"]).data()), from_hex(key["pkcs8"]).size());
    std::ofstream(dir_.file("msg"), std::ios::binary).write(reinterpret_cast<const char*>(msg.data()), msg.size());
    std::ofstream(dir_.file("sig"), std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
  // openssl dgst -verify needs a public key file, so one is derived from the private key on the
  // host, independently of the node.
  run_command("openssl pkey -inform DER -in " + dir_.file("key.der") + " -pubout -out " + dir_.file("pub.pem"));
  // Without padding options openssl checks an RSA signature as PKCS#1 v1.5. The verdict is taken
  // from the printed text, and 2>&1 brings error messages into it too.
  EXPECT_NE(run_command("openssl dgst -sha256 -verify " + dir_.file("pub.pem") + " -signature " + dir_.file("sig") +
                        " " + dir_.file("msg") + " 2>&1")
                .find("Verified OK"),
            std::string::npos);
  EXPECT_EQ(Vqx2Verify(s(), msg.data(), static_cast<uint32_t>(msg.size()), sig.data(), len, h, 0x40), 0u);
  Bytes flipped = msg;
  // This time the message is changed and not the signature, which shows that the node hashes what
  // it is sent.
  flipped[0] ^= 1;
  EXPECT_EQ(Vqx2Verify(s(), flipped.data(), static_cast<uint32_t>(flipped.size()), sig.data(), len, h, 0x40),
            kSignatureMismatch);

  // ECDSA with SHA-256 (r || s) opens on the host.
  const std::string ec_pkcs8 =
      python("k = ec.generate_private_key(ec.SECP384R1())\nprint(k.private_bytes(serialization.Encoding.DER, "
             "serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).hex())");
  const uint64_t eh = import_private(ec_pkcs8, KEY_TYPE_EC);
  Bytes esig(200);
  // The RSA signature left its own length in len, so the capacity is set again.
  len = static_cast<uint32_t>(esig.size());
  ASSERT_EQ(Vqx2Sign(s(), msg.data(), static_cast<uint32_t>(msg.size()), esig.data(), &len, eh, 0x1044), 0u);
  // P-384 numbers take 48 bytes, so r and s together are 96 and the host check splits them at 48.
  ASSERT_EQ(len, 96u);
  EXPECT_EQ(python("k = serialization.load_der_private_key(bytes.fromhex('" + ec_pkcs8 +
                   "'), None).public_key()\nk.verify(utils.encode_dss_signature(int('" + to_hex(esig.data(), 48) +
                   "',16), int('" + to_hex(esig.data() + 48, 48) + "',16)), bytes.fromhex('" + to_hex(msg) +
                   "'), ec.ECDSA(hashes.SHA256()))\nprint('ok')"),
            "ok");

  // DSA with SHA-1 (r || s, each of the length of q) opens on the host and verifies on the node.
  const std::string dsa_pkcs8 = python(
      "from cryptography.hazmat.primitives.asymmetric import dsa\nk = dsa.generate_private_key(2048)\n"
      "print(k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, "
      "serialization.NoEncryption()).hex())");
  const uint64_t dh = import_private(dsa_pkcs8, KEY_TYPE_DSA);
  Bytes dsig(200);
  len = static_cast<uint32_t>(dsig.size());
  ASSERT_EQ(Vqx2DsaSign(s(), msg.data(), static_cast<uint32_t>(msg.size()), dsig.data(), &len, dh), 0u);
  // For this key q has 256 bits, so r and s are 32 bytes each. The width follows q and not the
  // 20-byte SHA-1 digest.
  ASSERT_EQ(len, 64u);
  EXPECT_EQ(python("k = serialization.load_der_private_key(bytes.fromhex('" + dsa_pkcs8 +
                   "'), None).public_key()\nk.verify(utils.encode_dss_signature(int('" + to_hex(dsig.data(), 32) +
                   "',16), int('" + to_hex(dsig.data() + 32, 32) + "',16)), bytes.fromhex('" + to_hex(msg) +
                   "'), hashes.SHA1())\nprint('ok')"),
            "ok");
  EXPECT_EQ(Vqx2DsaVerify(s(), msg.data(), static_cast<uint32_t>(msg.size()), dsig.data(), 64, dh), 0u);
  dsig[10] ^= 1;
  EXPECT_EQ(Vqx2DsaVerify(s(), msg.data(), static_cast<uint32_t>(msg.size()), dsig.data(), 64, dh),
            kSignatureMismatch);

  // A signing request with the attestation appendix: the node's firmware key signs the output.
  uint8_t cmd_reply[16] = {};
  Bytes out(256, 0);
  api_request_desc d{};
  // The signing command is built by hand because appendAttestation() works on a request
  // descriptor, which Vqx2Sign() does not expose. Its numbers are big-endian: session at 12,
  // message length at 20, mechanism at 28 and the key handle in the last 8 of the 40 bytes.
  uint8_t cmd[40] = {};
  orv::put_be32(cmd + 12, s() & 0x3FFFFFFF);
  orv::put_be32(cmd + 20, static_cast<uint32_t>(msg.size()));
  orv::put_be32(cmd + 28, 0x40);
  orv::put_be64(cmd + 32, h);
  d.opcode = QD_SIGN;
  d.sess_handle = s() & 0x3FFFFFFF;
  d.key_handle = h;
  d.timeout = 120;
  // The descriptor carries addresses as integers and owns nothing, so the command, message and
  // output buffers must live until the call returns.
  d.inptr[0] = reinterpret_cast<uintptr_t>(cmd);
  d.insize[0] = 40;
  d.inptr[1] = reinterpret_cast<uintptr_t>(msg.data());
  d.insize[1] = static_cast<uint32_t>(msg.size());
  d.incnt = 2;
  // The total of both inputs: 40 bytes of command and 7 of message make 47. It has to agree with
  // the two insize entries.
  d.dlen = d.param1 = static_cast<uint16_t>(40 + msg.size());
  d.outptr[0] = reinterpret_cast<uintptr_t>(cmd_reply);
  d.outsize[0] = 16;
  d.outptr[1] = reinterpret_cast<uintptr_t>(out.data());
  d.outsize[1] = 256;
  d.outcnt = 2;
  // The reply side likewise: 16 bytes of reply header and 256 of output space make 272, the sum of
  // the two outsize entries.
  d.rlen = d.param2 = 16 + 256;
  // Holds the complete reply followed by the attestation, so the attestation starts at offset 272.
  Bytes att(16 + 256 + VORLIN_ATTESTATION_SIZE);
  uint32_t att_len = static_cast<uint32_t>(att.size());
  ASSERT_EQ(appendAttestation(&d, att.data(), &att_len), 0u);
  ASSERT_EQ(att_len, att.size());
  {
    // The attestation covers the full 272 bytes, including the output space beyond the signature,
    // so the whole body is written out and not just the used part.
    std::ofstream(dir_.file("body"), std::ios::binary).write(reinterpret_cast<const char*>(att.data()), 16 + 256);
    std::ofstream(dir_.file("att"), std::ios::binary)
        .write(reinterpret_cast<const char*>(att.data() + 16 + 256), VORLIN_ATTESTATION_SIZE);
  }
  const std::string pki = ORV_TEST_PKI_DIR;
  // The matching public key is taken from the firmware certificate that the simulator was
  // configured with.
  run_command("openssl x509 -in " + pki + "/firmware.crt -pubkey -noout > " + dir_.file("fw.pem"));
  EXPECT_NE(run_command("openssl dgst -sha256 -verify " + dir_.file("fw.pem") + " -signature " + dir_.file("att") +
                        " " + dir_.file("body") + " 2>&1")
                .find("Verified OK"),
            std::string::npos);
  EXPECT_EQ(orv::get_be32(att.data()), 0u);
  // The signature length in the reply header: 128 bytes, the modulus length of this key, although
  // 256 were offered.
  EXPECT_EQ(orv::get_be32(att.data() + 12), 128u);
}


TEST_F(SimPk, DecryptionAndEcdhIntoAContext) {
  const json keys = vectors("rsa", "RSA/pkcs1v15crypt-vectors.txt", 1, 1);
  ASSERT_FALSE(keys.empty()) << "the vector oracle gave no key";
  const json key = keys[0];
  const uint64_t h = import_private(key["pkcs8"], KEY_TYPE_RSA);
  const uint16_t k = key["modulus_len"];
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(s(), &ctx), 0u);
  const Bytes ct = from_hex(key["cases"][0]["ct"]);
  uint8_t ctx_bytes[8];
  // With the flag 1 in the call below, the output pointer supplies the 8-byte context handle
  // instead of receiving the plaintext. The result stays in the node, so the test can check the
  // status but not the bytes.
  std::memcpy(ctx_bytes, &ctx, 8);
  uint16_t len = 64;
  EXPECT_EQ(Vqx2Pkcs1v15Dec(s(), 0, h, VORLIN_RSA_BT2, k, ct.data(), ctx_bytes, 1, &len, nullptr), 0u);
  // A handle this test did not allocate. Key and ciphertext are the same as before, so the
  // different status comes from the context.
  uint64_t other = ctx + 0x1000;
  std::memcpy(ctx_bytes, &other, 8);
  EXPECT_EQ(Vqx2Pkcs1v15Dec(s(), 0, h, VORLIN_RSA_BT2, k, ct.data(), ctx_bytes, 1, &len, nullptr), 0x81u);

  const std::string pkcs8 =
      python("k = ec.generate_private_key(ec.SECP256R1())\nprint(k.private_bytes(serialization.Encoding.DER, "
             "serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).hex())");
  const uint64_t eh = import_private(pkcs8, KEY_TYPE_EC);
  // The peer's public key in uncompressed form: the byte 04, then x and y, 65 bytes for P-256.
  const Bytes point = from_hex(python(
      "k = ec.generate_private_key(ec.SECP256R1()).public_key()\n"
      "print(k.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex())"));
  EXPECT_EQ(Vqx2Ecdh(s(), point.data(), static_cast<uint32_t>(point.size()), eh, 0, ctx), 0u);
  Bytes off = point;
  // Index 64 is the last byte of y, so the point leaves the curve. The status is the same as the
  // one for doubling such a point.
  off[64] ^= 1;
  EXPECT_EQ(Vqx2Ecdh(s(), off.data(), static_cast<uint32_t>(off.size()), eh, 0, ctx), 0x41u);
}

}  // namespace
