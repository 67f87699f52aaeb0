// The session's RSA operations against a simulated node: the vectors of python3-cryptography-vectors
// with their keys imported, cross-checks with python3-cryptography on fresh 2048- and 3072-bit
// keys, sign-recover and verify-recover, the input limits and texts, verification outcomes, that a
// refused piece ends the operation without a request, and raw RSA against Python's modular
// exponentiation with its key check and modulus check settled before anything is sent.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/ops/rsa/operations.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_rsa_sim.h"

namespace provider_rsa_test {
namespace {

using orvelant::testing::hex;
using orvelant::testing::unhex;
using Level = orvelant::util::log::Level;
using core::HashAlgorithm;
using core::VerifyStatus;
namespace zrsa = zeph1::rsa;

std::vector<core::StreamBytes> halves(std::span<const uint8_t> m) {
  std::vector<core::StreamBytes> out;
  out.push_back(bytes_of(m.first(m.size() / 2)));
  out.push_back(bytes_of(m.subspan(m.size() / 2)));
  return out;
}

class RsaOps : public ProviderRsaSim {
 protected:
  // A key pair as two objects: the private key signs and decrypts, the public key verifies and
  // encrypts.
  struct Pair {
    keys::HsmKey priv;
    keys::HsmKey pub;
  };
  Pair import_pair(const rsa_oracle::VectorKey& vk) { return {import_rsa(vk.pkcs8), import_rsa_public(vk)}; }

  // Every chunk answered, then the final item; the answers to the chunks go to `answers`.
  template <typename Streams, typename In>
  auto run(Streams& streams, std::vector<In> inputs, std::vector<std::string>* errors = nullptr) {
    for (auto& in : inputs) {
      auto a = pool_.run(streams.exchange(std::move(in)));
      EXPECT_TRUE(a);
      if (errors && a && !a->has_value()) errors->push_back(a->error().display());
    }
    auto last = pool_.run(streams.finish());
    EXPECT_TRUE(last);
    return std::move(*last);
  }
  std::optional<Bytes> sign(const keys::HsmKey& key, std::optional<HashAlgorithm> digest, std::span<const uint8_t> m) {
    auto streams = pool_.run(session_->rsa_pkcs_sign(key, digest));
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return std::nullopt;
    auto last = run(*streams, halves(m));
    if (!last) {
      ADD_FAILURE() << last.error().display();
      return std::nullopt;
    }
    return last->signature;
  }
  static std::vector<core::VerifyInputData> verify_inputs(std::span<const uint8_t> m, std::span<const uint8_t> sig) {
    std::vector<core::VerifyInputData> in;
    for (auto& piece : halves(m)) in.push_back(core::VerifyInputData::data(std::move(piece)));
    in.push_back(core::VerifyInputData::signature(bytes_of(sig)));
    return in;
  }
  core::StreamResult<VerifyStatus, core::RsaPkcsVerifyStreamError> verify(const keys::HsmKey& key,
                                                                         std::optional<HashAlgorithm> digest,
                                                                         std::span<const uint8_t> m,
                                                                         std::span<const uint8_t> sig) {
    auto streams = pool_.run(session_->rsa_pkcs_verify(key, digest));
    EXPECT_TRUE(streams);
    return run(*streams, verify_inputs(m, sig));
  }
  template <typename Open>
  std::optional<Bytes> cipher(Open open, std::span<const uint8_t> m) {
    auto streams = pool_.run(open());
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return std::nullopt;
    auto last = run(*streams, halves(m));
    if (!last || !last->has_value()) {
      ADD_FAILURE() << (last ? "no output" : last.error().display());
      return std::nullopt;
    }
    return plain(**last);
  }
  std::optional<Bytes> oaep_encrypt(const keys::HsmKey& key, HashAlgorithm h, std::span<const uint8_t> m) {
    return cipher([&] { return session_->rsa_pkcs_oaep_encrypt(key, core::RsaPkcsOaepParams::create(h, h)); }, m);
  }
  std::optional<Bytes> oaep_decrypt(const keys::HsmKey& key, HashAlgorithm h, std::span<const uint8_t> c) {
    return cipher([&] { return session_->rsa_pkcs_oaep_decrypt(key, core::RsaPkcsOaepParams::create(h, h)); }, c);
  }
  std::optional<Bytes> pkcs_encrypt(const keys::HsmKey& key, std::span<const uint8_t> m) {
    return cipher([&] { return session_->rsa_pkcs_encrypt(key); }, m);
  }
  std::optional<Bytes> pkcs_decrypt(const keys::HsmKey& key, std::span<const uint8_t> c) {
    return cipher([&] { return session_->rsa_pkcs_decrypt(key); }, c);
  }
  std::optional<Bytes> pss_sign(const keys::HsmKey& key, uint64_t salt, HashAlgorithm h, std::span<const uint8_t> m) {
    auto streams = pool_.run(session_->rsa_pkcs_pss_sign_with_digest(key, salt, h));
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return std::nullopt;
    auto last = run(*streams, halves(m));
    if (!last) {
      ADD_FAILURE() << last.error().display();
      return std::nullopt;
    }
    return last->signature;
  }
  core::StreamResult<VerifyStatus, core::RsaPkcsPssVerifyStreamError> pss_verify(const keys::HsmKey& key, uint64_t salt,
                                                                                HashAlgorithm h,
                                                                                std::span<const uint8_t> m,
                                                                                std::span<const uint8_t> sig) {
    auto streams = pool_.run(session_->rsa_pkcs_pss_verify_with_digest(key, salt, h));
    EXPECT_TRUE(streams);
    return run(*streams, verify_inputs(m, sig));
  }

  static uint16_t sign_opcode() {
    const Bytes d(1);
    return opcode_of(zrsa::rsa_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(1, 1, d, 256));
  }
  static uint16_t sign_init_opcode() { return opcode_of(zrsa::rsa_pkcs::PrivateKeyRsaPkcsSignInit::create_request(1, 1)); }
  static uint16_t oaep_opcode() {
    const Bytes d(1);
    return opcode_of(zrsa::rsa_pkcs_oaep::create_rsa_pkcs_oaep_encryption_request(1, 1, d, HashAlgorithm::Sha256, 256));
  }
  static uint16_t pkcs_encrypt_opcode() {
    const Bytes d(1);
    return opcode_of(zrsa::rsa_pkcs::RsaPkcsEncrypt::create_request(1, 1, d, 256));
  }

  // ---- raw RSA ----
  static uint16_t raw_sign_opcode() {
    const Bytes d(1);
    return opcode_of(zrsa::rsa_no_padding::PrivateKeyRsaNoPaddingEncrypt::create_request(1, 1, d));
  }
  static uint16_t raw_encrypt_opcode() {
    const Bytes d(1);
    return opcode_of(zrsa::rsa_no_padding::PublicKeyRsaNoPaddingEncrypt::create_request(1, 1, d, 256));
  }
  // The outcome of one raw operation over `m` in two pieces: its output, or the error's text.
  using Outcome = std::expected<Bytes, std::string>;
  template <typename Open>
  Outcome raw(Open open, std::span<const uint8_t> m) {
    auto streams = pool_.run(open());
    if (!streams) return std::unexpected("set-up: " + streams.error().display());
    auto last = run(*streams, halves(m));
    if (!last) return std::unexpected(last.error().display());
    if constexpr (requires { last->signature; }) {
      return last->signature.value_or(Bytes{});
    } else {
      return last->has_value() ? plain(**last) : Bytes{};
    }
  }
  Outcome raw_sign(const keys::HsmKey& key, std::span<const uint8_t> m) {
    return raw([&] { return session_->rsa_no_padding_sign(key); }, m);
  }
  Outcome raw_sign_checked(const keys::HsmKey& key, std::span<const uint8_t> m,
                           std::optional<Bytes> modulus = std::nullopt) {
    return raw([&] { return session_->rsa_no_padding_sign_checked(key, modulus); }, m);
  }
  Outcome raw_encrypt(const keys::HsmKey& key, std::span<const uint8_t> m) {
    return raw([&] { return session_->rsa_no_padding_public_key_encrypt(key); }, m);
  }
  Outcome raw_encrypt_checked(const keys::HsmKey& key, std::span<const uint8_t> m,
                              std::optional<Bytes> modulus = std::nullopt) {
    return raw([&] { return session_->rsa_no_padding_public_key_encrypt_checked(key, modulus); }, m);
  }
  Outcome raw_decrypt(const keys::HsmKey& key, std::span<const uint8_t> c) {
    return raw([&] { return session_->rsa_no_padding_private_key_decrypt(key); }, c);
  }
  std::expected<VerifyStatus, std::string> raw_verify(const keys::HsmKey& key, std::span<const uint8_t> m,
                                                      std::span<const uint8_t> sig) {
    auto streams = pool_.run(session_->rsa_no_padding_verify(key));
    if (!streams) return std::unexpected("set-up: " + streams.error().display());
    auto last = run(*streams, verify_inputs(m, sig));
    if (!last) return std::unexpected(last.error().display());
    return *last;
  }
};

const std::string kDataLenRange = core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display();

// ---- vectors ----

// The 1536- and 2048-bit keys of the file, one per case (a verification opens signatures of 129
// bytes or more).
class RsaSignatureVectors : public RsaOps, public ::testing::WithParamInterface<size_t> {};

TEST_P(RsaSignatureVectors, SignAndVerify) {
  const auto vector_keys = rsa_oracle::read_vector_keys(tmp_, "asymmetric/RSA/pkcs1v15sign-vectors.txt");
  ASSERT_EQ(vector_keys.size(), 15u);
  const auto& vk = vector_keys[GetParam()];
  const auto [key, pub] = import_pair(vk);
  const Bytes prefix = unhex("3021300906052b0e03021a05000414");
  for (const auto& ex : vk.examples) {
    SCOPED_TRACE(hex(ex.message));
    EXPECT_EQ(hex(sign(key, HashAlgorithm::Sha1, ex.message).value_or(Bytes{})), hex(ex.result));
    const Bytes info = orvelant::testing::concat(prefix, host_digest(EVP_sha1(), ex.message));
    EXPECT_EQ(hex(sign(key, std::nullopt, info).value_or(Bytes{})), hex(ex.result));
    auto valid = verify(pub, HashAlgorithm::Sha1, ex.message, ex.result);
    ASSERT_TRUE(valid) << valid.error().display();
    EXPECT_EQ(*valid, VerifyStatus::Valid);
    Bytes other = ex.message;
    other.back() ^= 0x80;
    auto invalid = verify(pub, HashAlgorithm::Sha1, other, ex.result);
    ASSERT_TRUE(invalid) << invalid.error().display();
    EXPECT_EQ(*invalid, VerifyStatus::Invalid);
    auto raw_valid = verify(pub, std::nullopt, info, ex.result);
    ASSERT_TRUE(raw_valid) << raw_valid.error().display();
    EXPECT_EQ(*raw_valid, VerifyStatus::Valid);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, RsaSignatureVectors, ::testing::Values(size_t{13}, size_t{14}));

// One vector file per case: PKCS#1 v1.5 or OAEP decryption (the OAEP files use one hash for
// the data and MGF1).
struct DecryptionFile {
  const char* path;
  bool oaep;
  HashAlgorithm hash;
};
class RsaDecryptionVectors : public RsaOps, public ::testing::WithParamInterface<DecryptionFile> {};

TEST_P(RsaDecryptionVectors, DecryptToTheMessage) {
  const auto& f = GetParam();
  size_t opened = 0;
  const auto vector_keys = rsa_oracle::read_vector_keys(tmp_, f.path);
  for (size_t i = 0; i < vector_keys.size(); ++i) {
    const auto& vk = vector_keys[i];
    // Every fourth key (the files grow in modulus size), and only keys whose modulus leaves room
    // for the hash (OAEP needs k >= 2 hLen + 2).
    if (i % 4 != 0 && i + 1 != vector_keys.size()) continue;
    if (f.oaep && vk.modulus.size() < size_t{2} * core::hash_size(f.hash) + 2) continue;
    const auto key = import_rsa(vk.pkcs8);
    for (const auto& ex : vk.examples) {
      auto got = f.oaep ? oaep_decrypt(key, f.hash, ex.result) : pkcs_decrypt(key, ex.result);
      EXPECT_EQ(hex(got.value_or(Bytes{1, 2, 3})), hex(ex.message));
      ++opened;
    }
  }
  EXPECT_GT(opened, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RsaDecryptionVectors,
    ::testing::Values(DecryptionFile{"asymmetric/RSA/pkcs1v15crypt-vectors.txt", false, HashAlgorithm::Sha1},
                      DecryptionFile{"asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-vect.txt", true, HashAlgorithm::Sha1},
                      DecryptionFile{"asymmetric/RSA/oaep-custom/oaep-sha224-sha224.txt", true, HashAlgorithm::Sha224},
                      DecryptionFile{"asymmetric/RSA/oaep-custom/oaep-sha256-sha256.txt", true, HashAlgorithm::Sha256},
                      DecryptionFile{"asymmetric/RSA/oaep-custom/oaep-sha384-sha384.txt", true, HashAlgorithm::Sha384},
                      DecryptionFile{"asymmetric/RSA/oaep-custom/oaep-sha512-sha512.txt", true, HashAlgorithm::Sha512}),
    [](const ::testing::TestParamInfo<DecryptionFile>& file) {
      const std::string path = file.param.path;
      std::string name = path.substr(path.rfind('/') + 1);
      name = name.substr(0, name.find('.'));
      std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
      return name;
    });

TEST_F(RsaOps, PssVectorsVerify) {
  const auto vector_keys = rsa_oracle::read_vector_keys(tmp_, "asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt");
  ASSERT_EQ(vector_keys.size(), 10u);
  size_t checked = 0;
  for (const auto& vk : vector_keys) {
    // The modulus size comes in bytes from the HSM, so the encoding is for whole-byte moduli.
    if ((vk.modulus.front() & 0x80) == 0) continue;
    const auto key = import_rsa_public(vk);
    for (const auto& ex : vk.examples) {
      auto valid = pss_verify(key, ex.salt.size(), HashAlgorithm::Sha1, ex.message, ex.result);
      ASSERT_TRUE(valid) << valid.error().display();
      EXPECT_EQ(*valid, VerifyStatus::Valid);
      Bytes changed = ex.result;
      changed[changed.size() / 2] ^= 1;
      auto invalid = pss_verify(key, ex.salt.size(), HashAlgorithm::Sha1, ex.message, changed);
      // A changed signature opens to a block that is not a PSS encoding of the hash.
      if (invalid) {
        EXPECT_EQ(*invalid, VerifyStatus::Invalid);
      } else {
        EXPECT_EQ(invalid.error().display(), "The supplied signature is invalid.");
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 12u);
}

// ---- cross-checks with Python on fresh keys ----

TEST_F(RsaOps, CrossChecksWithPython) {
  for (int bits : {2048, 3072}) {
    SCOPED_TRACE(bits);
    const auto vk = rsa_oracle::generate_key(tmp_, bits);
    const auto [key, pub] = import_pair(vk);
    const size_t k = vk.modulus.size();
    const Bytes message = random_bytes(500);
    const Bytes secret = random_bytes(100);
    // Ours, for Python to check.
    auto pkcs_sig = sign(key, HashAlgorithm::Sha256, message);
    ASSERT_TRUE(pkcs_sig);
    std::string script = "m = bytes.fromhex('" + hex(message) + "')\n";
    script += "pub.verify(bytes.fromhex('" + hex(*pkcs_sig) + "'), m, padding.PKCS1v15(), hashes.SHA256()); print('ok')\n";
    struct Pss {
      HashAlgorithm h;
      const char* py;
      uint64_t salt;
    };
    const std::vector<Pss> pss = {{HashAlgorithm::Sha1, "sha1", 20}, {HashAlgorithm::Sha256, "sha256", 0},
                                  {HashAlgorithm::Sha384, "sha384", 48}, {HashAlgorithm::Sha512, "sha512", 64}};
    for (const auto& p : pss) {
      auto s = pss_sign(key, p.salt, p.h, message);
      ASSERT_TRUE(s);
      script += std::string("pub.verify(bytes.fromhex('") + hex(*s) + "'), m, padding.PSS(padding.MGF1(H['" + p.py +
                "']()), " + std::to_string(p.salt) + "), H['" + p.py + "']()); print('ok')\n";
    }
    auto oaep_ct = oaep_encrypt(pub, HashAlgorithm::Sha256, secret);
    ASSERT_TRUE(oaep_ct);
    auto pkcs_ct = pkcs_encrypt(pub, secret);
    ASSERT_TRUE(pkcs_ct);
    script += "print(key.decrypt(bytes.fromhex('" + hex(*oaep_ct) +
              "'), padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None)).hex())\n";
    script += "print(key.decrypt(bytes.fromhex('" + hex(*pkcs_ct) + "'), padding.PKCS1v15()).hex())\n";
    // Python's, for us to check.
    script += "s = bytes.fromhex('" + hex(secret) + "')\n";
    script += "print(key.sign(m, padding.PKCS1v15(), hashes.SHA256()).hex())\n";
    for (const auto& p : pss) {
      script += std::string("print(key.sign(m, padding.PSS(padding.MGF1(H['") + p.py + "']()), " +
                std::to_string(p.salt) + "), H['" + p.py + "']()).hex())\n";
    }
    script += "print(pub.encrypt(s, padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None)).hex())\n";
    script += "print(pub.encrypt(s, padding.PKCS1v15()).hex())\n";
    std::istringstream lines(rsa_oracle::py(tmp_, vk, script));
    std::string line;
    for (size_t i = 0; i < 1 + pss.size(); ++i) {
      lines >> line;
      EXPECT_EQ(line, "ok");
    }
    lines >> line;
    EXPECT_EQ(line, hex(secret));
    lines >> line;
    EXPECT_EQ(line, hex(secret));
    lines >> line;
    auto v = verify(pub, HashAlgorithm::Sha256, message, unhex(line));
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, VerifyStatus::Valid);
    for (const auto& p : pss) {
      lines >> line;
      auto pv = pss_verify(pub, p.salt, p.h, message, unhex(line));
      ASSERT_TRUE(pv) << pv.error().display();
      EXPECT_EQ(*pv, VerifyStatus::Valid);
    }
    lines >> line;
    EXPECT_EQ(hex(oaep_decrypt(key, HashAlgorithm::Sha256, unhex(line)).value_or(Bytes{})), hex(secret));
    lines >> line;
    EXPECT_EQ(hex(pkcs_decrypt(key, unhex(line)).value_or(Bytes{})), hex(secret));
    EXPECT_EQ(pkcs_sig->size(), k);
  }
}

// ---- limits and texts ----

TEST_F(RsaOps, InputLimitsAndTexts) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  static constexpr const char* kTooLong = "Data length {} for this operation is larger than expected {}";
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(size_t)> run;  // an error text, or success
    size_t limit;
    const char* too_long = kTooLong;  // the error line of an update over the limit
  };
  auto over = [&](auto open, size_t n) -> std::expected<void, std::string> {
    auto streams = pool_.run(open());
    if (!streams) return std::unexpected(streams.error().display());
    auto a = pool_.run(streams->exchange(bytes_of(random_bytes(n))));
    if (!a) return std::unexpected(std::string("closed"));
    if (!a->has_value()) return std::unexpected(a->error().display());
    return {};
  };
  const std::vector<Case> cases = {
      {"PKCS#1 v1.5 encryption", [&](size_t n) { return over([&] { return session_->rsa_pkcs_encrypt(pub); }, n); }, 245,
       "Data length {} for encrypt operation is larger than expected {}"},
      {"PKCS#1 v1.5 signature", [&](size_t n) { return over([&] { return session_->rsa_pkcs_sign(key, std::nullopt); }, n); }, 245},
      {"OAEP SHA-256", [&](size_t n) { return over([&] { return session_->rsa_pkcs_oaep_encrypt(pub, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha256, HashAlgorithm::Sha256)); }, n); }, 190},
      {"OAEP SHA-1", [&](size_t n) { return over([&] { return session_->rsa_pkcs_oaep_encrypt(pub, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha1, HashAlgorithm::Sha1)); }, n); }, 214},
      {"OAEP SHA-512", [&](size_t n) { return over([&] { return session_->rsa_pkcs_oaep_encrypt(pub, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha512, HashAlgorithm::Sha512)); }, n); }, 126},
      {"PSS without digest, SHA-256", [&](size_t n) { return over([&] { return session_->rsa_pkcs_pss_sign_with_no_digest(key, 32, HashAlgorithm::Sha256); }, n); }, 32},
      {"PKCS#1 v1.5 decryption", [&](size_t n) { return over([&] { return session_->rsa_pkcs_decrypt(key); }, n); }, 256,
       "Data length {} for decrypt operation is larger than expected {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run(c.limit));
    orvelant::testing::LogCapture log;
    auto refused = c.run(c.limit + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
    EXPECT_TRUE(has_line(log, Level::Error, fmt::format(fmt::runtime(c.too_long), c.limit + 1, c.limit)));
  }
  // The OAEP hash and mask hash must be the same; nothing is sent.
  clear_trace();
  auto mismatch = pool_.run(session_->rsa_pkcs_oaep_encrypt(
      pub, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha256, HashAlgorithm::Sha1)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "Cannot specify Sha1 Mask Generation Function for Sha256 Digest algorithm");
  EXPECT_EQ(requests(oaep_opcode()), 0u);
}

TEST_F(RsaOps, WithoutKeyCheckAtSetUpTheModulusIs512) {
  connect({{"validate_key_at_init", false}});
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto key = import_rsa(vk.pkcs8);
  clear_trace();
  auto streams = pool_.run(session_->rsa_pkcs_sign(key, std::nullopt));
  ASSERT_TRUE(streams);
  auto final_length = pool_.run(streams->get_expected_output_length(501, true));
  ASSERT_TRUE(final_length);
  EXPECT_EQ(*final_length, 512u);
  auto a = pool_.run(streams->exchange(bytes_of(random_bytes(501))));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->has_value());
  EXPECT_EQ(requests(sign_init_opcode()), 0u);  // no key check at set-up
}

// A refused piece ends the operation: 246 bytes in two pieces for a signature with k = 256 give
// error items only and no sign request (without the rule, 245 or 246 bytes would be signed as if
// they were the caller's whole message).
TEST_F(RsaOps, RefusedPieceEndsTheOperationWithoutARequest) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  auto streams = pool_.run(session_->rsa_pkcs_sign(key, std::nullopt));
  ASSERT_TRUE(streams);
  clear_trace();  // after the key check at set-up, which may share the sign request's opcode
  std::vector<std::string> errors;
  const Bytes m = random_bytes(246);
  std::vector<core::StreamBytes> pieces;
  pieces.push_back(bytes_of(std::span(m).first(200)));
  pieces.push_back(bytes_of(std::span(m).subspan(200)));
  pieces.push_back(bytes_of(std::span(m).first(1)));
  auto last = run(*streams, std::move(pieces), &errors);
  EXPECT_EQ(errors.size(), 2u);  // the crossing piece, and the one after it
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().display(), core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
  EXPECT_EQ(requests(sign_opcode()), 0u);
  // The same for PKCS#1 v1.5 encryption and OAEP.
  auto refused_cipher = [&](auto open, uint16_t opcode) {
    auto s = pool_.run(open());
    ASSERT_TRUE(s);
    clear_trace();
    std::vector<std::string> errs;
    std::vector<core::StreamBytes> ps;
    ps.push_back(bytes_of(random_bytes(150)));
    ps.push_back(bytes_of(random_bytes(150)));
    auto end = run(*s, std::move(ps), &errs);
    EXPECT_EQ(errs.size(), 1u);
    EXPECT_FALSE(end);
    EXPECT_EQ(requests(opcode), 0u);
  };
  refused_cipher([&] { return session_->rsa_pkcs_encrypt(pub); }, pkcs_encrypt_opcode());
  refused_cipher(
      [&] {
        return session_->rsa_pkcs_oaep_encrypt(
            pub, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha256, HashAlgorithm::Sha256));
      },
      oaep_opcode());
}

// A 1024-bit key (k = 128) is too small for OAEP with SHA-512 (2 * 64 + 2 = 130): the decryption
// opens, and its final length query fails with FunctionFailed after the line that says so.
TEST_F(RsaOps, OaepDecryptionWithAModulusTooSmallForTheHash) {
  const auto key = import_rsa(rsa_oracle::generate_key(tmp_, 1024).pkcs8);
  auto streams = pool_.run(session_->rsa_pkcs_oaep_decrypt(
      key, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha512, HashAlgorithm::Sha512)));
  ASSERT_TRUE(streams) << streams.error().display();
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(128, false)).value_or(1), 0u);
  orvelant::testing::LogCapture log;
  auto final_length = pool_.run(streams->get_expected_output_length(128, true));
  ASSERT_FALSE(final_length);
  EXPECT_EQ(final_length.error().display(),
            core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed).display());
  EXPECT_TRUE(has_line(log, Level::Error, "UX000: Could not subtract space for hash from rsa modulus byte size."));
}

// The lines of OAEP: each set-up says its streams are ready; the decryption traces each update and
// its final step, tells the cipher text collected before each chunk it accepts and traces the
// processing of the response, which a refused chunk leaves out.
TEST_F(RsaOps, OaepSetUpAndDecryptionLines) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  const Bytes secret = random_bytes(32);
  using Line = std::pair<Level, std::string>;
  const auto decryption_lines = [](const orvelant::testing::LogCapture& log) {
    std::vector<Line> seen;
    for (const auto& r : log.records()) {
      if (r.target == "orvelant_provider::zeph1::session::rsa_pkcs_oaep::decrypt") seen.emplace_back(r.level, r.message);
    }
    return seen;
  };
  const Line update{Level::Trace, "Decrypt update closure for RSA PKCS OAEP called."};
  const auto collected = [](size_t n) {
    return Line{Level::Debug, "RSA PKCS OAEP decryption: cipher text data length is: " + std::to_string(n)};
  };
  const Line ready{Level::Debug, "Streams are ready for RSA PKCS OAEP Decrypt"};
  const Line final_step{Level::Trace, "Decrypt final closure for RSA PKCS OAEP called"};
  std::optional<Bytes> ct;
  {
    orvelant::testing::LogCapture log;
    ct = oaep_encrypt(pub, HashAlgorithm::Sha256, secret);
    ASSERT_TRUE(ct);
    EXPECT_TRUE(has_line(log, Level::Debug, "Streams are ready for RSA PKCS OAEP Encrypt"));
  }
  {
    orvelant::testing::LogCapture log;
    EXPECT_EQ(hex(oaep_decrypt(key, HashAlgorithm::Sha256, *ct).value_or(Bytes{})), hex(secret));  // 128 + 128
    EXPECT_EQ(decryption_lines(log), (std::vector<Line>{ready, update, collected(0), update, collected(128), final_step,
                                                        {Level::Trace, "Processing RSA PKCS OAEP Decrypt Response"}}));
  }
  orvelant::testing::LogCapture log;
  auto streams = pool_.run(session_->rsa_pkcs_oaep_decrypt(
      key, core::RsaPkcsOaepParams::create(HashAlgorithm::Sha256, HashAlgorithm::Sha256)));
  ASSERT_TRUE(streams);
  std::vector<core::StreamBytes> pieces;
  pieces.push_back(bytes_of(std::span(*ct).first(200)));
  pieces.push_back(bytes_of(std::span(*ct).first(100)));  // 300 > 256: refused
  std::vector<std::string> errors;
  EXPECT_FALSE(run(*streams, std::move(pieces), &errors));
  EXPECT_EQ(errors, std::vector<std::string>{kDataLenRange});
  EXPECT_EQ(decryption_lines(log), (std::vector<Line>{ready, update, collected(0), update, final_step}));
}

// A signature longer than k with a host digest: the update and the final step each write the
// length line and the data-length error's own text, and answer SignatureDataLenRange.
TEST_F(RsaOps, VerifyWithDigestRefusesASignatureLongerThanTheModulus) {
  const auto vk = rsa_oracle::generate_key(tmp_, 1024);
  const auto pub = import_rsa_public(vk);
  auto streams = pool_.run(session_->rsa_pkcs_verify(pub, HashAlgorithm::Sha256));
  ASSERT_TRUE(streams) << streams.error().display();
  const std::string too_long = "Data length 129 for this operation is larger than expected 128";
  const std::string signature_len_range =
      core::RsaPkcsVerifyStreamError(core::RsaPkcsVerifyStreamError::Kind::SignatureDataLenRange).display();
  auto lines = [&](const orvelant::testing::LogCapture& log) {
    std::vector<std::string> seen;
    for (const auto& m : log.messages(Level::Error)) {
      if (m == too_long || m == kDataLenRange) seen.push_back(m);
    }
    return seen;
  };
  const std::vector<std::string> both = {too_long, kDataLenRange};
  {
    orvelant::testing::LogCapture log;
    auto a = pool_.run(streams->exchange(core::VerifyInputData::signature(bytes_of(random_bytes(129)))));
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->has_value());
    EXPECT_EQ(a->error().display(), signature_len_range);
    EXPECT_EQ(lines(log), both);
  }
  orvelant::testing::LogCapture log;
  auto last = pool_.run(streams->finish());
  ASSERT_TRUE(last);
  ASSERT_FALSE(*last);
  EXPECT_EQ(last->error().display(), signature_len_range);
  EXPECT_EQ(lines(log), both);
}

// Sign-recover signs the collected block with PKCS#1 v1.5 type-1 padding and verify-recover gives
// it back: Python recovers our signatures, and its own (computed from the numbers) recover here;
// the limits of a 2048-bit key; a 128-byte signature (a 1024-bit key) cannot be recovered.
TEST_F(RsaOps, SignRecoverAndVerifyRecover) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  const Bytes data = random_bytes(100);
  auto signer = pool_.run(session_->rsa_pkcs_sign_recover(key));
  ASSERT_TRUE(signer) << signer.error().display();
  EXPECT_EQ(pool_.run(signer->get_expected_output_length(245, true)).value_or(0), 256u);
  EXPECT_EQ(pool_.run(signer->get_expected_output_length(245, false)).value_or(1), 0u);
  EXPECT_FALSE(pool_.run(signer->get_expected_output_length(246, true)));
  auto signed_item = run(*signer, halves(data));
  ASSERT_TRUE(signed_item) << signed_item.error().display();
  ASSERT_TRUE(signed_item->signature);
  const Bytes sig = *signed_item->signature;
  ASSERT_EQ(sig.size(), 256u);

  std::istringstream lines(rsa_oracle::py(tmp_, vk, R"PY(
print(pub.recover_data_from_signature(bytes.fromhex(')PY" + hex(sig) + R"PY('), padding.PKCS1v15(), None).hex())
n = pub.public_numbers().n
d = key.private_numbers().d
m = bytes.fromhex(')PY" + hex(data) + R"PY(')
em = b'\x00\x01' + b'\xff' * (256 - 3 - len(m)) + b'\x00' + m
print(pow(int.from_bytes(em, 'big'), d, n).to_bytes(256, 'big').hex())
)PY"));
  std::string recovered_by_python, python_sig;
  lines >> recovered_by_python >> python_sig;
  EXPECT_EQ(recovered_by_python, hex(data));
  EXPECT_EQ(python_sig, hex(sig));  // type-1 padding is deterministic
  auto recoverer = pool_.run(session_->rsa_pkcs_verify_recover(pub));
  ASSERT_TRUE(recoverer) << recoverer.error().display();
  EXPECT_EQ(pool_.run(recoverer->get_expected_output_length(256, true)).value_or(0), 245u);
  auto recovered = run(*recoverer, halves(unhex(python_sig)));
  ASSERT_TRUE(recovered) << recovered.error().display();
  ASSERT_TRUE(recovered->data);
  EXPECT_EQ(hex(plain(*recovered->data)), hex(data));

  // 246 bytes for sign-recover: refused, and the end of input answers it without a request.
  auto over = pool_.run(session_->rsa_pkcs_sign_recover(key));
  ASSERT_TRUE(over);
  clear_trace();
  std::vector<std::string> errors;
  const Bytes long_data = random_bytes(246);
  auto refused = run(*over, halves(long_data), &errors);
  EXPECT_EQ(errors.size(), 1u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
  EXPECT_EQ(requests(sign_opcode()), 0u);

  // A 1024-bit key: its 128-byte signatures are below what the recovery request takes.
  const auto small = rsa_oracle::generate_key(tmp_, 1024);
  const auto small_pub = import_rsa_public(small);
  auto small_recoverer = pool_.run(session_->rsa_pkcs_verify_recover(small_pub));
  ASSERT_TRUE(small_recoverer) << small_recoverer.error().display();
  orvelant::testing::LogCapture log;
  auto too_short = run(*small_recoverer, halves(random_bytes(128)));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().display(), core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
  bool logged = false;
  for (const auto& m : log.messages(Level::Error)) {
    logged = logged || m.starts_with("Failed to create RSA PKCS VerifyRecover request: ");
  }
  EXPECT_TRUE(logged);
}

// Verification outcomes: a mismatch is the invalid status; a signature the HSM cannot open is
// SignatureInvalid.
TEST_F(RsaOps, VerificationOutcomes) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  const Bytes m = random_bytes(64);
  auto sig = sign(key, HashAlgorithm::Sha256, m);
  ASSERT_TRUE(sig);
  auto other = verify(pub, HashAlgorithm::Sha256, random_bytes(64), *sig);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, VerifyStatus::Invalid);
  Bytes garbage = *sig;
  garbage[10] ^= 0xFF;
  auto bad = verify(pub, HashAlgorithm::Sha256, m, garbage);
  if (bad) {
    EXPECT_EQ(*bad, VerifyStatus::Invalid);
  } else {
    EXPECT_EQ(bad.error().display(), "The supplied signature is invalid.");
  }
  // PSS: a valid signature of another hash is the invalid status.
  auto pss = pss_sign(key, 32, HashAlgorithm::Sha256, m);
  ASSERT_TRUE(pss);
  auto pss_other = pss_verify(pub, 32, HashAlgorithm::Sha256, random_bytes(64), *pss);
  ASSERT_TRUE(pss_other) << pss_other.error().display();
  EXPECT_EQ(*pss_other, VerifyStatus::Invalid);
}

// ---- raw RSA ----

// Raw RSA is modular exponentiation: the private-key operations equal Python's pow(x, d, n), the
// public-key ones pow(x, e, n); the checked forms refuse a message that is not below the modulus
// (given by the caller or read from the HSM) and send nothing then.
TEST_F(RsaOps, RawRsaIsModularExponentiation) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  ASSERT_EQ(vk.modulus.size(), 256u);
  Bytes m = random_bytes(256);
  m[0] = static_cast<uint8_t>(vk.modulus[0] - 1);  // below n
  Bytes low = random_bytes(256);
  low[0] = 0;  // a leading zero counts against the length, not in the comparison
  std::istringstream lines(rsa_oracle::py(tmp_, vk, R"PY(
n, e, d = pub.public_numbers().n, pub.public_numbers().e, key.private_numbers().d
for h in (')PY" + hex(m) + "', '" + hex(low) + R"PY('):
    x = int(h, 16)
    print(pow(x, d, n).to_bytes(256, 'big').hex(), pow(x, e, n).to_bytes(256, 'big').hex())
)PY"));
  std::string m_d, m_e, low_d, low_e;
  lines >> m_d >> m_e >> low_d >> low_e;
  struct Case {
    const char* name;
    Outcome got;
    std::string want;
  };
  const Case cases[] = {
      {"sign", raw_sign(key, m), m_d},
      {"sign, checked, modulus read from the HSM", raw_sign_checked(key, m), m_d},
      {"sign, checked, caller's modulus", raw_sign_checked(key, m, vk.modulus), m_d},
      {"sign, checked, leading zero", raw_sign_checked(key, low), low_d},
      {"encrypt", raw_encrypt(pub, m), m_e},
      {"encrypt, checked", raw_encrypt_checked(pub, low), low_e},
      {"decrypt", raw_decrypt(key, unhex(m_e)), hex(m)},
      {"decrypt of Python's exponentiation", raw_decrypt(key, m), m_d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error();
    EXPECT_EQ(hex(*c.got), c.want);
  }
  // Verification compares the public-key operation's output with the message.
  EXPECT_EQ(raw_verify(pub, m, unhex(m_d)).value_or(VerifyStatus::InProgress), VerifyStatus::Valid);
  Bytes other = m;
  other.back() ^= 1;
  EXPECT_EQ(raw_verify(pub, other, unhex(m_d)).value_or(VerifyStatus::InProgress), VerifyStatus::Invalid);
  EXPECT_EQ(raw_verify(pub, std::span(m).subspan(1), unhex(m_d)).value_or(VerifyStatus::InProgress),
            VerifyStatus::Invalid);  // a different length is a mismatch

  // Messages not below the modulus: refused by the checked forms, with no request.
  Bytes n_plus_1 = vk.modulus;
  for (size_t i = n_plus_1.size(); i-- > 0 && ++n_plus_1[i] == 0;) {
  }
  const Bytes small_modulus(vk.modulus.begin() + 1, vk.modulus.end());
  struct Refused {
    const char* name;
    std::function<Outcome()> run;
    uint16_t opcode;
  };
  const Refused refused[] = {
      {"sign, checked, the modulus", [&] { return raw_sign_checked(key, vk.modulus); }, raw_sign_opcode()},
      {"sign, checked, above", [&] { return raw_sign_checked(key, n_plus_1); }, raw_sign_opcode()},
      {"sign, checked, caller's smaller modulus", [&] { return raw_sign_checked(key, m, small_modulus); },
       raw_sign_opcode()},
      {"encrypt, checked, the modulus", [&] { return raw_encrypt_checked(pub, vk.modulus); }, raw_encrypt_opcode()},
      {"encrypt, checked, above", [&] { return raw_encrypt_checked(pub, n_plus_1); }, raw_encrypt_opcode()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    clear_trace();
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kDataLenRange);
    EXPECT_EQ(requests(c.opcode), 0u);
  }

  // At most k bytes: the piece that crosses it is refused, and so is the end of input.
  auto streams = pool_.run(session_->rsa_no_padding_sign(key));
  ASSERT_TRUE(streams);
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(256, true)).value_or(0), 256u);
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(256, false)).value_or(1), 0u);
  EXPECT_FALSE(pool_.run(streams->get_expected_output_length(257, true)));
  clear_trace();
  std::vector<std::string> errors;
  auto over = run(*streams, halves(random_bytes(257)), &errors);
  EXPECT_EQ(errors.size(), 1u);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), kDataLenRange);
  EXPECT_EQ(requests(raw_sign_opcode()), 0u);

  // A public-key object cannot sign: the key check at set-up refuses it, and nothing more is sent.
  clear_trace();
  auto wrong_class = raw_sign(pub, m);
  ASSERT_FALSE(wrong_class);
  EXPECT_EQ(wrong_class.error(),
            "set-up: " + core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyTypeInconsistent).display());
  EXPECT_EQ(requests(sign_init_opcode()), 1u);
  EXPECT_EQ(requests(raw_sign_opcode()), 0u);
}

// Without the key check at set-up the check runs at the end of input, before anything else: a key
// the HSM refuses for signing is reported and the raw private-key request is never sent; a
// checked signature of a value not below the modulus sends nothing after its checks.
TEST_F(RsaOps, RawKeyCheckAndModulusCheckComeBeforeTheRequest) {
  connect({{"validate_key_at_init", false}});
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  const Bytes m(256, 0x01);
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    uint16_t probe;
    uint16_t request;
  };
  const Case cases[] = {
      {"sign with a public key", [&] { return raw_sign(pub, m); }, sign_init_opcode(), raw_sign_opcode()},
      {"checked sign with a public key", [&] { return raw_sign_checked(pub, m, vk.modulus); }, sign_init_opcode(),
       raw_sign_opcode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_trace();
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().starts_with("set-up: ")) << got.error();  // the set-up sent nothing
    EXPECT_EQ(requests(c.probe), 1u);
    EXPECT_EQ(requests(c.request), 0u);
  }
  clear_trace();
  auto above = raw_sign_checked(key, vk.modulus);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), kDataLenRange);
  EXPECT_EQ(requests(sign_init_opcode()), 1u);
  EXPECT_EQ(requests(raw_sign_opcode()), 0u);
  // The same key and a value below n: the check passes at the end and the signature is sent.
  clear_trace();
  EXPECT_TRUE(raw_sign_checked(key, m));
  EXPECT_EQ(requests(raw_sign_opcode()), 1u);
  {
    // Nothing sent at set-up, and the calculator bounds the message by 512 bytes.
    clear_trace();
    auto streams = pool_.run(session_->rsa_no_padding_private_key_decrypt(key));
    ASSERT_TRUE(streams);
    EXPECT_EQ(pool_.run(streams->get_expected_output_length(512, true)).value_or(0), 512u);
    EXPECT_FALSE(pool_.run(streams->get_expected_output_length(513, true)));
    EXPECT_EQ(requests(opcode_of(zrsa::rsa_pkcs::RsaPkcsDecryptInit::create_decrypt_init_request(1, 1))), 0u);
    EXPECT_TRUE(pool_.run(streams->finish()));
  }
}

// A key check the HSM refuses ends the set-up: the reasons a key check names are their common
// errors, the others internal errors; each check writes its own line first.
TEST_F(RsaOps, KeyCheckRefusals) {
  using FK = zeph1::FirmwareError::Kind;
  auto code_of = [](FK kind) {
    for (const auto& info : zeph1::result_code_table()) {
      if (!info.outcome.success && info.outcome.kind == kind) return info.code;
    }
    return uint32_t{0};
  };
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto [key, pub] = import_pair(vk);
  const uint16_t verify_init = opcode_of(zrsa::rsa_pkcs::PublicKeyRsaPkcsVerifyInit::create_request(1, 1));
  // The set-up's failure as (variant, text), or "opened".
  auto outcome = [&](auto r) -> std::pair<std::string, std::string> {
    if (r) return {"opened", ""};
    return {std::string(r.error().variant_name()), r.error().display()};
  };
  const std::string key_handle_invalid =
      core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid).display();
  struct Case {
    const char* name;
    uint16_t opcode;
    FK refusal;
    std::function<std::pair<std::string, std::string>()> open;
    std::string variant;
    std::string line;  // the error line's start
  };
  const Case cases[] = {
      {"PKCS#1 v1.5 signature", sign_init_opcode(), FK::KeyNotFound,
       [&] { return outcome(pool_.run(session_->rsa_pkcs_sign(key, std::nullopt))); }, "KeyUsage",
       "Rsa pkcs operation received firmware error: "},
      {"sign-recover", sign_init_opcode(), FK::KeyNotFound,
       [&] { return outcome(pool_.run(session_->rsa_pkcs_sign_recover(key))); }, "KeyUsage",
       "Rsa pkcs operation received firmware error: "},
      {"PKCS#1 v1.5 verification", verify_init, FK::KeyNotFound,
       [&] { return outcome(pool_.run(session_->rsa_pkcs_verify(pub, HashAlgorithm::Sha256))); }, "KeyUsage",
       "Rsa pkcs verify init operation received firmware error: "},
      {"PSS signature, login pending", sign_init_opcode(), FK::LoginPending,
       [&] { return outcome(pool_.run(session_->rsa_pkcs_pss_sign_with_digest(key, 32, HashAlgorithm::Sha256))); },
       "Provider", "Rsa pkcs pss sign init failed with: "},
      {"PSS signature, bad arguments", sign_init_opcode(), FK::BadArguments,
       [&] { return outcome(pool_.run(session_->rsa_pkcs_pss_sign_with_no_digest(key, 32, HashAlgorithm::Sha256))); },
       "ArgumentsBad", "Rsa pkcs pss sign init failed with: "},
      {"PSS verification, key not found", verify_init, FK::KeyNotFound,
       [&] { return outcome(pool_.run(session_->rsa_pkcs_pss_verify_with_digest(pub, 32, HashAlgorithm::Sha256))); },
       "KeyUsage", "Rsa pkcs pss verify init failed with: "},
      {"raw signature", sign_init_opcode(), FK::KeyNotFound,
       [&] { return outcome(pool_.run(session_->rsa_no_padding_sign(key))); }, "KeyUsage",
       "Rsa No Padding sign init operation received firmware error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fault({{"opcode", c.opcode}, {"action", "status"}, {"status", code_of(c.refusal)}, {"inner", true},
                       {"count", 1}}));
    orvelant::testing::LogCapture log;
    const auto [variant, text] = c.open();
    EXPECT_EQ(variant, c.variant);
    if (c.refusal == FK::KeyNotFound) {
      EXPECT_EQ(text, key_handle_invalid);
    }
    size_t lines = 0;
    for (const auto& m : log.messages(Level::Error)) lines += m.starts_with(c.line) ? 1 : 0;
    EXPECT_EQ(lines, 1u);
  }
}

TEST(RawRsaInputCheck, ComparesUnsignedBigEndianNumbers) {
  namespace rsa = orvelant::ops::rsa;
  const Bytes n = unhex("c5");
  struct Case {
    Bytes data;
    bool below;
  };
  const Case cases[] = {
      {{}, true},  {unhex("00"), true}, {unhex("c4"), true},  {unhex("0000c4"), true},
      {unhex("c5"), false}, {unhex("00c5"), false}, {unhex("c6"), false}, {unhex("0100"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.data));
    auto r = rsa::validate_input_data(n, c.data);
    EXPECT_EQ(r.has_value(), c.below);
    if (!r) {
      EXPECT_EQ(r.error().display(), kDataLenRange);
    }
  }
  EXPECT_FALSE(rsa::validate_input_data({}, {}));  // nothing is below a zero modulus
}

// A modulus of 10 bytes leaves no room for PKCS#1 v1.5 padding: encryption, signature without
// digest and sign-recover fail at set-up with their texts, verify-recover with Data(DataLenRange);
// decryption and the signature with digest open.
TEST_F(RsaOps, ModulusTooSmallForPkcsPadding) {
  const auto out = orvelant::testing::python(tmp_, R"PY(
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
def prime(n):
    while any(pow(a, n - 1, n) != 1 for a in (2, 3, 5, 7, 11, 13)): n += 2
    return n
p = prime((1 << 39) + 1); q = prime(p + 2); e = 65537; n = p * q
d = pow(e, -1, (p - 1) * (q - 1))
k = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), rsa.RSAPublicNumbers(e, n)).private_key()
print(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex(), '%x' % n)
)PY");
  std::istringstream fields(out);
  std::string pkcs8, n;
  fields >> pkcs8 >> n;
  rsa_oracle::VectorKey vk{unhex(pkcs8), orvelant::testing::unhex_number(n), {}, unhex("010001"), {}};
  ASSERT_EQ(vk.modulus.size(), 10u);
  const auto [key, pub] = import_pair(vk);
  auto error_of = [&](auto r) { return r ? std::string("opened") : r.error().display(); };
  EXPECT_EQ(error_of(pool_.run(session_->rsa_pkcs_encrypt(pub))), "Modulus length too small for RSA PKCS operation: 10.");
  EXPECT_EQ(error_of(pool_.run(session_->rsa_pkcs_sign(key, std::nullopt))),
            "Modulus length too small for the Rsa pkcs operation: 10.");
  EXPECT_EQ(error_of(pool_.run(session_->rsa_pkcs_sign_recover(key))),
            "Modulus length too small for the Rsa pkcs operation: 10.");
  auto recover = pool_.run(session_->rsa_pkcs_verify_recover(pub));
  ASSERT_FALSE(recover);
  EXPECT_EQ(recover.error().variant_name(), "Data");
  EXPECT_EQ(recover.error().display(), kDataLenRange);
  EXPECT_EQ(error_of(pool_.run(session_->rsa_pkcs_decrypt(key))), "opened");
  EXPECT_EQ(error_of(pool_.run(session_->rsa_pkcs_sign(key, HashAlgorithm::Sha256))), "opened");
}

}  // namespace
}  // namespace provider_rsa_test
