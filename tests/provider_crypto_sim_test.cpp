// The provider's cryptographic commands against one simulated node, with keys of known value and
// python3-cryptography and openssl as the host-side oracles: AES ECB/CBC/CTR/GCM, triple-DES, RSA
// PKCS#1 v1.5, OAEP and raw operations, ECDSA on the six curves, HMAC (RFC 4231), CMAC (NIST SP
// 800-38B), random numbers, and every key probe with a usable key and with one that is not.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "orvelant/crypto/ec_curve.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"
#include "orvelant/zeph1/random.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_sim_keys.h"

namespace orvelant::zeph1 {
namespace {

namespace aes = aes_encrypt_decrypt;
namespace des3 = des3_encrypt_decrypt;
using orvelant::testing::hex;

// Keeps only text that a newline ends: "a\nb\nc" gives {"a", "b"}, and empty output gives an empty
// vector. That suits Python's print, which ends each line with a newline, so the number of lines
// equals the number of prints. Blank lines are kept as empty strings.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  // nl gets its value in the loop condition, before the body or the step reads it. The step then
  // starts one past the newline, so the newline itself lands in no line.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}
Bytes vec(const ByteBuf& b) { return b.to_vector(); }

// Each test follows one path: import a key of known value, build a request, let run() send it and
// parse the reply, then compare with what py() printed. The import helpers, the session s_, the
// link and the simulator control come from the base class. GoogleTest builds a new fixture object
// for each test, so key handles and temporary files are not passed from one test to the next.
class ProviderCryptoAgainstSimulator : public ProviderSimKeys {
 protected:
  // Runs a python3-cryptography script; its output lines.
  std::vector<std::string> py(const std::string& script) {
    // The script sees only what is pasted into its text, so binary values travel as hex in both
    // directions. Callers assert the number of returned lines before they index into them.
    return lines_of(orvelant::testing::python(tmp_, "import sys\n" + script));
  }
  // Sends a request and hands the reply to `process`.
  template <typename R, typename P>
  auto run(R req, P process) -> decltype(process(std::declval<HsmResponse>())) {
    // The return type is whatever `process` returns for an HsmResponse, so one helper serves all
    // the reply parsers, including lambdas that bind an extra argument.
    std::optional<HsmResponse> reply;
    // Chosen at compile time from the type of `req`: a bare HsmRequest goes straight to the link,
    // anything else, such as the wrapped result of a request builder, goes through send(). Only
    // the matching branch is instantiated, so the other need not compile for that type.
    if constexpr (std::is_same_v<R, HsmRequest>) {
      reply = link_->call(std::move(req));
    } else {
      reply = send(std::move(req));
    }
    // An exception is used because GoogleTest's ASSERT macros need a function that returns void,
    // and this one returns the parser's result. GoogleTest reports the exception as a failure of
    // the running test.
    if (!reply) throw std::runtime_error("no reply");
    return process(std::move(*reply));
  }
  // Working directory for the Python scripts; the ECDSA test also keeps its message, PEM and
  // signature files here so that openssl and Python can read them.
  orvelant::testing::TempDir tmp_;
};

// --- AES -------------------------------------------------------------------------------------

TEST_F(ProviderCryptoAgainstSimulator, AesModesAgreeWithPythonCryptography) {
  const Bytes key = unhex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
  // 48 bytes, exactly three AES blocks. ECB and CBC are compared with a Python cipher that adds no
  // padding, so the length has to stay a multiple of 16.
  const Bytes msg = unhex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411E5FBC1191A0A52EF");
  const std::array<uint8_t, 16> iv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The counter block ends in 0xFF, so the second block already needs a carry: ...FE FF becomes
  // ...FF 00. An implementation that increments only the last byte would differ from the oracle
  // from there on.
  const std::array<uint8_t, 16> ctr = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                       0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  const uint64_t h = import_secret(key, KeyType::Aes, {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)});
  ASSERT_NE(h, 0u);
  // The script rebuilds the IV and the counter block from ranges: range(16) has to equal `iv` and
  // range(0xF0, 0x100) has to equal `ctr`. Change one side and the other must follow.
  const auto want = py("from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                       "k = bytes.fromhex('" + hex(key) + "'); m = bytes.fromhex('" + hex(msg) + "')\n"
                       "def enc(mode): e = Cipher(algorithms.AES(k), mode).encryptor(); return (e.update(m) + e.finalize()).hex()\n"
                       "print(enc(modes.ECB())); print(enc(modes.CBC(bytes(range(16))))); print(enc(modes.CTR(bytes(range(0xF0, 0x100)))))\n");
  ASSERT_EQ(want.size(), 3u);

  auto ecb = run(aes::aes_ecb::create_encrypt_aes_ecb_request(h, s_.session, msg), aes::aes_ecb::process_ecb_encrypt_response);
  ASSERT_TRUE(ecb) << ecb.error().display();
  EXPECT_EQ(hex(vec(*ecb)), want[0]);
  // Decryption is fed the oracle's ciphertext, not the HSM's own output. A mistake that encryption
  // and decryption share would cancel out in a plain round trip, but not here. CBC and CTR below
  // do the same.
  auto ecb_back = run(aes::aes_ecb::Zeph1AesEcbDecryption::create_request(s_.session, h, unhex(want[0])),
                      aes::aes_ecb::Zeph1AesEcbDecryption::process_response);
  ASSERT_TRUE(ecb_back);
  EXPECT_EQ(vec(*ecb_back), msg);

  auto cbc = run(aes::aes_cbc::create_encrypt_aes_cbc_request(h, s_.session, iv, msg, msg.size()),
                 aes::aes_cbc::process_cbc_encrypt_response);
  ASSERT_TRUE(cbc) << cbc.error().display();
  EXPECT_EQ(hex(vec(*cbc)), want[1]);
  auto cbc_back = run(aes::aes_cbc::create_decrypt_aes_cbc_request(h, s_.session, iv, unhex(want[1]), msg.size()),
                      aes::aes_cbc::process_cbc_decrypt_response);
  ASSERT_TRUE(cbc_back);
  EXPECT_EQ(vec(*cbc_back), msg);

  auto ctr_out = run(aes::aes_ctr::create_aes_ctr_encrypt_request(h, s_.session, ctr, msg),
                     aes::aes_ctr::process_ctr_encrypt_response);
  ASSERT_TRUE(ctr_out) << ctr_out.error().display();
  EXPECT_EQ(hex(vec(*ctr_out)), want[2]);
  auto ctr_back = run(aes::aes_ctr::create_aes_ctr_decrypt_request(h, s_.session, ctr, unhex(want[2])),
                      aes::aes_ctr::process_ctr_decrypt_response);
  ASSERT_TRUE(ctr_back);
  EXPECT_EQ(vec(*ctr_back), msg);
}

TEST_F(ProviderCryptoAgainstSimulator, AesGcmBothWays) {
  const Bytes key = unhex("FEFFE9928665731C6D6A8F9467308308");
  const uint64_t h = import_secret(key, KeyType::Aes, {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)});
  ASSERT_NE(h, 0u);
  const Bytes iv = unhex("CAFEBABEFACEDBADDECAF888"), aad = unhex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  // 60 bytes, so the last block is only 12 bytes long. GCM needs no padding, and the output is
  // expected to grow by the tag alone.
  const Bytes msg = unhex("D9313225F88406E5A55909C5AFF5269A86A7A9531534F7DA2E4C303D8A318A721C3C0C95956809532FCF0E2449A6B525B16AEDF5AA0DE657BA637B39");
  // Two tag lengths, each with and without additional data, give four combinations on the same
  // key.
  for (size_t tag_length : {size_t{16}, size_t{12}}) {
    SCOPED_TRACE(tag_length);
    for (bool with_aad : {true, false}) {
      // run() passes the parser only the reply, so the lambda adds tag_length. Without additional
      // data the request gets nullopt, while the Python side authenticates an empty string; for
      // GCM the two mean the same.
      auto enc = run(aes::aes_gcm::create_encrypt_aes_gcm_request(
                         h, s_.session, iv, with_aad ? std::optional<std::span<const uint8_t>>(aad) : std::nullopt, msg,
                         tag_length),
                     [&](HsmResponse r) { return aes::aes_gcm::process_encrypt_response(std::move(r), tag_length); });
      ASSERT_TRUE(enc) << enc.error().display();
      // Ciphertext and tag arrive joined: 60 + 16 = 76 bytes for the long tag, 60 + 12 = 72 for
      // the short one. The Python script cuts the same number of bytes off the end to get the tag.
      ASSERT_EQ(enc->output.size(), msg.size() + tag_length);
      // The IV the HSM used opens the result on the host.
      const auto opened = py("from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                             "k = bytes.fromhex('" + hex(key) + "'); iv = bytes.fromhex('" + hex(enc->iv) + "')\n"
                             "c = bytes.fromhex('" + hex(vec(enc->output)) + "'); t = c[-" + std::to_string(tag_length) +
                             ":]; c = c[:-" + std::to_string(tag_length) + "]\n"
                             "d = Cipher(algorithms.AES(k), modes.GCM(iv, t, min_tag_length=12)).decryptor()\n"
                             "d.authenticate_additional_data(bytes.fromhex('" + (with_aad ? hex(aad) : "") + "'))\n"
                             "print((d.update(c) + d.finalize()).hex())\n");
      // The script prints only after finalize() has accepted the tag, so a line here means the tag
      // was right. min_tag_length=12 is needed because the library refuses tags under 16 bytes by
      // default.
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0], hex(msg));
    }
  }
  // python3-cryptography's AESGCM result opens on the HSM; a changed tag does not.
  const auto sealed = py("from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                         "print(AESGCM(bytes.fromhex('" + hex(key) + "')).encrypt(bytes.fromhex('" + hex(iv) +
                         "'), bytes.fromhex('" + hex(msg) + "'), bytes.fromhex('" + hex(aad) + "')).hex())\n");
  ASSERT_EQ(sealed.size(), 1u);
  Bytes ct = unhex(sealed[0]);
  // AESGCM returns the ciphertext with its 16-byte tag appended, 76 bytes here, while the decrypt
  // request takes them apart. The tag has to be copied before the resize drops those bytes, which
  // leaves the 60 of the ciphertext.
  Bytes tag(ct.end() - 16, ct.end());
  ct.resize(ct.size() - 16);
  auto dec = run(aes::aes_gcm::create_decrypt_aes_gcm_request(h, s_.session, iv, aad, ct, tag),
                 aes::aes_gcm::process_decrypt_response);
  ASSERT_TRUE(dec) << dec.error().display();
  EXPECT_EQ(vec(*dec), msg);
  // One flipped bit in the tag; key, IV, additional data and ciphertext stay as in the accepted
  // call, so the tag alone explains the refusal.
  tag[0] ^= 1;
  EXPECT_FALSE(run(aes::aes_gcm::create_decrypt_aes_gcm_request(h, s_.session, iv, aad, ct, tag),
                   aes::aes_gcm::process_decrypt_response));
}

TEST_F(ProviderCryptoAgainstSimulator, AesAndTripleDesProbes) {
  // Three keys cover the cases: one with both rights, one that may only encrypt, and a triple-DES
  // key that may only decrypt. Each right that matters is set explicitly, also when it is false.
  const uint64_t both = import_secret(Bytes(16, 1), KeyType::Aes,
                                      {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)});
  const uint64_t enc_only = import_secret(Bytes(16, 2), KeyType::Aes,
                                          {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(false)});
  const uint64_t des = import_secret(Bytes(24, 3), KeyType::Des3,
                                     {Attribute::of<AT::Encrypt>(false), Attribute::of<AT::Decrypt>(true)});
  ASSERT_NE(both, 0u);
  ASSERT_NE(enc_only, 0u);
  ASSERT_NE(des, 0u);
  namespace c = aes::common;
  EXPECT_TRUE(run(c::create_encrypt_init_request_for_aes_key(both, s_.session), c::process_encrypt_init_response_for_aes_key));
  EXPECT_TRUE(run(c::create_decrypt_init_request_for_aes_key(both, s_.session), c::process_decrypt_init_response_for_aes_key));
  EXPECT_TRUE(run(c::create_encrypt_init_request_for_aes_key(enc_only, s_.session), c::process_encrypt_init_response_for_aes_key));
  // The same key has just passed the encrypt probe, so the missing Decrypt right is what gets
  // refused. The error has to count as the caller's, since the key was simply not made for this
  // use.
  auto refused = run(c::create_decrypt_init_request_for_aes_key(enc_only, s_.session), c::process_decrypt_init_response_for_aes_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant_name(), "Firmware");
  EXPECT_EQ(refused.error().error_cause(), core::ErrorCause::CallerError);
  // A triple-DES key is no AES key.
  EXPECT_FALSE(run(c::create_encrypt_init_request_for_aes_key(des, s_.session), c::process_encrypt_init_response_for_aes_key));

  namespace dc = des3::common;
  // `header` is passed to each triple-DES request builder. Both values must give the same outcome:
  // decryption allowed, encryption refused.
  for (bool header : {false, true}) {
    SCOPED_TRACE(header);
    EXPECT_TRUE(run(dc::create_decrypt_init_request_for_des3_key(des, s_.session, header),
                    dc::process_decrypt_init_response_for_des3_key));
    auto no = run(dc::create_encrypt_init_request_for_des3_key(des, s_.session, header),
                  dc::process_encrypt_init_response_for_des3_key);
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().variant_name(), "Firmware");
  }
}

TEST_F(ProviderCryptoAgainstSimulator, TripleDesAgreesWithPythonCryptography) {
  const Bytes key = unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  // 24 characters, three 8-byte DES blocks. As with AES, neither side pads, so a new text must
  // also have a length divisible by 8.
  const std::string text = "The quick brown fox jump";
  const Bytes msg(text.begin(), text.end());
  const std::array<uint8_t, 8> iv = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};
  const uint64_t h = import_secret(key, KeyType::Des3, {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)});
  ASSERT_NE(h, 0u);
  // The library warns that TripleDES is deprecated, so the warning filter is set before the
  // import.
  const auto want = py("import warnings; warnings.simplefilter('ignore')\n"
                       "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                       "k = bytes.fromhex('" + hex(key) + "'); m = bytes.fromhex('" + hex(msg) + "')\n"
                       "def enc(mode): e = Cipher(algorithms.TripleDES(k), mode).encryptor(); return (e.update(m) + e.finalize()).hex()\n"
                       "print(enc(modes.ECB())); print(enc(modes.CBC(bytes.fromhex('" + hex(iv) + "'))))\n");
  ASSERT_EQ(want.size(), 2u);
  for (bool header : {false, true}) {
    SCOPED_TRACE(header);
    // Triple-DES encryption replies, ECB and CBC alike, are read here with the AES ECB parser, and
    // CBC decryption replies below with the AES CBC one. A change to those AES parsers therefore
    // affects this test too.
    auto ecb = run(des3::des3_ecb::create_encrypt_des3_ecb_request(h, s_.session, msg, header),
                   aes::aes_ecb::process_ecb_encrypt_response);
    ASSERT_TRUE(ecb) << ecb.error().display();
    EXPECT_EQ(hex(vec(*ecb)), want[0]);
    // This reply goes through the triple-DES parser instead; the same parser also reads the
    // encryption replies at the end of this test.
    auto ecb_back = run(des3::des3_ecb::create_decrypt_des3_ecb_request(h, s_.session, unhex(want[0]), header),
                        des3::common::process_des3_response);
    ASSERT_TRUE(ecb_back);
    EXPECT_EQ(vec(*ecb_back), msg);
    auto cbc = run(des3::des3_cbc::create_encrypt_des3_cbc_request(h, s_.session, iv, msg, msg.size(), header),
                   aes::aes_ecb::process_ecb_encrypt_response);
    ASSERT_TRUE(cbc) << cbc.error().display();
    EXPECT_EQ(hex(vec(*cbc)), want[1]);
    auto cbc_back = run(des3::des3_cbc::create_decrypt_des3_cbc_request(h, s_.session, iv, unhex(want[1]), header),
                        aes::aes_cbc::process_cbc_decrypt_response);
    ASSERT_TRUE(cbc_back);
    EXPECT_EQ(vec(*cbc_back), msg);
  }
  // The HSM's "too many operations for this key" answer (0x99) reaches the caller as TooManyRecords.
  auto req = des3::des3_ecb::create_encrypt_des3_ecb_request(h, s_.session, msg, false);
  ASSERT_TRUE(req);
  const json fault = sim_->control({{"cmd", "fault"}, {"node", 0}, {"msg_type", req->header().msg_type},
                                    {"opcode", req->header().opcode}, {"action", "status"}, {"status", 0x99},
                                    {"count", 1}});
  // Were the fault not accepted, the encryption below would simply succeed and the next assertion
  // would point at the wrong cause; the dump shows the simulator's answer instead.
  ASSERT_EQ(fault["ok"], true) << fault.dump();
  auto refused = run(std::move(*req), des3::common::process_des3_response);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FirmwareError::Kind::TooManyRecords);
  // The fault had a count of 1, so the first matching request consumed it. The same encryption now
  // succeeds, which shows that the key is still usable after the refusal.
  EXPECT_TRUE(run(des3::des3_ecb::create_encrypt_des3_ecb_request(h, s_.session, msg, false),
                  des3::common::process_des3_response))
      << "the fault was used up";
}

// --- RSA -------------------------------------------------------------------------------------

TEST_F(ProviderCryptoAgainstSimulator, RsaAgreesWithPythonCryptographyBothWays) {
  namespace p = rsa::rsa_pkcs;
  namespace o = rsa::rsa_pkcs_oaep;
  namespace r = rsa::rsa_no_padding;
  // The key, a DigestInfo block and its signature, PKCS#1 v1.5 and OAEP ciphertexts (one per hash)
  // and a raw pair x, x^d mod n.
  const auto k = py(R"(
from cryptography.hazmat.primitives.asymmetric import rsa, padding as pd
from cryptography.hazmat.primitives import serialization as s, hashes as H
key = rsa.generate_private_key(65537, 2048); pub = key.public_key(); n = pub.public_numbers().n
print(key.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
print(n.to_bytes(256, 'big').hex())
d = H.Hash(H.SHA256()); d.update(b'message'); digest = d.finalize()
print((bytes.fromhex('3031300d060960864801650304020105000420') + digest).hex())
print(key.sign(b'message', pd.PKCS1v15(), H.SHA256()).hex())
print(pub.encrypt(b'pkcs1 v1.5 plaintext', pd.PKCS1v15()).hex())
for h in (H.SHA1(), H.SHA224(), H.SHA256(), H.SHA384(), H.SHA512()):
    print(pub.encrypt(b'oaep plaintext', pd.OAEP(pd.MGF1(h), h, None)).hex())
x = int.from_bytes(bytes(range(1, 200)), 'big')
print(x.to_bytes(256, 'big').hex()); print(pow(x, key.private_numbers().d, n).to_bytes(256, 'big').hex())
print(pow(x, 65537, n).to_bytes(256, 'big').hex())
)");
  // By index: 0 private key, 1 modulus, 2 DigestInfo block, 3 its signature, 4 PKCS#1 ciphertext,
  // 5 to 9 OAEP ciphertexts, 10 x, 11 x^d, 12 x^e. That is 13 lines; a print added in the middle
  // of the script shifts every index after it. The key is new on each run, so none of these values
  // can be written down as constants.
  ASSERT_EQ(k.size(), 13u);
  const uint64_t priv = import_private(unhex(k[0]), KeyType::Rsa);
  ASSERT_NE(priv, 0u);
  // The public half is imported as its own object: the modulus is the key value and the exponent
  // an attribute. 010001 is 65537, the exponent the script generated the key with.
  auto pub_reply = send(key_import::ImportPublicKey::create_request(
      s_.session, unhex(k[1]),
      {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Rsa),
       Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001"))),
       Attribute::of<AT::Token>(false)},
      {}));
  ASSERT_TRUE(pub_reply);
  auto pub = key_import::ImportPublicKey::process_response(std::move(*pub_reply));
  ASSERT_TRUE(pub) << pub.error().display();

  // The probes report the modulus length; a secret key is refused.
  EXPECT_EQ(run(p::PrivateKeyRsaPkcsSignInit::create_request(s_.session, priv), p::PrivateKeyRsaPkcsSignInit::process_response)
                .value_or(0), 256);
  // 2048 bits are 256 bytes. value_or(0) turns an error into 0, so a refused probe fails the
  // comparison instead of reading a missing value.
  EXPECT_EQ(run(p::RsaPkcsDecryptInit::create_decrypt_init_request(s_.session, priv), p::RsaPkcsDecryptInit::process_response)
                .value_or(0), 256);
  EXPECT_EQ(run(p::PublicKeyRsaPkcsVerifyInit::create_request(s_.session, *pub), p::PublicKeyRsaPkcsVerifyInit::process_response)
                .value_or(0), 256);
  EXPECT_EQ(run(p::RsaPkcsEncryptInit::create_encrypt_init_request(s_.session, *pub),
                p::RsaPkcsEncryptInit::process_encrypt_init_response)
                .value_or(0), 256);
  // The AES key is given the Sign right on purpose, so that the refusal comes from its type and
  // not from a missing right.
  const uint64_t aes_key = import_secret(Bytes(16, 9), KeyType::Aes, {Attribute::of<AT::Sign>(true)});
  auto wrong = run(p::PrivateKeyRsaPkcsSignInit::create_request(s_.session, aes_key), p::PrivateKeyRsaPkcsSignInit::process_response);
  ASSERT_FALSE(wrong);
  // The name differs from the "Firmware" that the AES and triple-DES errors report for the same
  // kind of refusal, so the expected strings cannot be swapped between the tests.
  EXPECT_EQ(wrong.error().variant_name(), "FirmwareError");

  // PKCS#1 v1.5 both ways.
  auto sig = run(p::PrivateKeyRsaPkcsSign::create_sign_request(s_.session, priv, unhex(k[2]), 256),
                 p::PrivateKeyRsaPkcsSign::process_response);
  ASSERT_TRUE(sig) << sig.error().display();
  EXPECT_EQ(hex(vec(*sig)), k[3]) << "PKCS#1 v1.5 signatures are deterministic";
  // The parser returns the recovered block, not a yes or no, so comparing it with the DigestInfo
  // is the actual signature check.
  auto recovered = run(p::PublicKeyRsaPkcsVerify::create_request(s_.session, *pub, unhex(k[3])),
                       p::PublicKeyRsaPkcsVerify::process_response);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(hex(vec(*recovered)), k[2]);
  auto plain = run(p::RsaPkcsDecrypt::create_request(s_.session, priv, unhex(k[4]), 256), p::RsaPkcsDecrypt::process_response);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), "pkcs1 v1.5 plaintext");
  const std::string msg = "from the hsm";
  const Bytes msg_bytes(msg.begin(), msg.end());
  // PKCS#1 v1.5 encryption uses random padding, so this ciphertext has no fixed expected value. It
  // is kept and opened by Python at the end of the test.
  auto ct = run(p::RsaPkcsEncrypt::create_request(s_.session, *pub, msg_bytes, 256), p::RsaPkcsEncrypt::process_response);
  ASSERT_TRUE(ct) << ct.error().display();

  // OAEP with each hash, both ways.
  const core::HashAlgorithm hashes[] = {core::HashAlgorithm::Sha1, core::HashAlgorithm::Sha224, core::HashAlgorithm::Sha256,
                                        core::HashAlgorithm::Sha384, core::HashAlgorithm::Sha512};
  // Collects quoted hex strings, each followed by a comma, which the last script pastes between
  // parentheses as a Python tuple.
  std::string oaep_out;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto dec = run(o::create_rsa_pkcs_oaep_decryption_request(priv, s_.session, unhex(k[5 + i]), hashes[i]),
                   o::process_rsa_pkcs_oaep_decryption_response);
    ASSERT_TRUE(dec) << dec.error().display();
    EXPECT_EQ(std::string(dec->span().begin(), dec->span().end()), "oaep plaintext");
    // OAEP allows 256 - 2 * hash length - 2 bytes of message. SHA-512 is the tightest with 126,
    // far above the 12 bytes sent here.
    auto enc = run(o::create_rsa_pkcs_oaep_encryption_request(*pub, s_.session, msg_bytes, hashes[i], 256),
                   o::process_rsa_pkcs_oaep_encryption_response);
    ASSERT_TRUE(enc) << enc.error().display();
    oaep_out += "'" + hex(vec(*enc)) + "',";
  }

  // Raw RSA: the four exponentiations.
  auto raw_sign = run(r::PrivateKeyRsaNoPaddingEncrypt::create_request(s_.session, priv, unhex(k[10])),
                      r::PrivateKeyRsaNoPaddingEncrypt::process_response);
  ASSERT_TRUE(raw_sign) << raw_sign.error().display();
  EXPECT_EQ(hex(vec(*raw_sign)), k[11]);
  // Undoes the step before: (x^d)^65537 mod n is x again. The next pair goes the other way round,
  // x^65537 first and then the private exponent.
  auto raw_open = run(r::PublicKeyRsaNoPaddingDecrypt::create_request(s_.session, *pub, unhex(k[11])),
                      r::PublicKeyRsaNoPaddingDecrypt::process_response);
  ASSERT_TRUE(raw_open) << raw_open.error().display();
  EXPECT_EQ(hex(vec(*raw_open)), k[10]);
  auto raw_enc = run(r::PublicKeyRsaNoPaddingEncrypt::create_request(s_.session, *pub, unhex(k[10]), 256),
                     r::PublicKeyRsaNoPaddingEncrypt::process_response);
  ASSERT_TRUE(raw_enc) << raw_enc.error().display();
  EXPECT_EQ(hex(vec(*raw_enc)), k[12]);
  auto raw_dec = run(r::PrivateKeyRsaNoPaddingDecrypt::create_request(s_.session, priv, unhex(k[12])),
                     r::PrivateKeyRsaNoPaddingDecrypt::process_response);
  ASSERT_TRUE(raw_dec) << raw_dec.error().display();
  EXPECT_EQ(hex(vec(*raw_dec)), k[10]);

  // The HSM's ciphertexts open with python3-cryptography.
  const auto opened = py(R"(
from cryptography.hazmat.primitives.asymmetric import padding as pd
from cryptography.hazmat.primitives import serialization as s, hashes as H
key = s.load_der_private_key(bytes.fromhex(')" + k[0] + R"('), None)
print(key.decrypt(bytes.fromhex(')" + hex(vec(*ct)) + R"('), pd.PKCS1v15()).decode())
for h, c in zip((H.SHA1(), H.SHA224(), H.SHA256(), H.SHA384(), H.SHA512()), ()" + oaep_out + R"()):
    print(key.decrypt(bytes.fromhex(c), pd.OAEP(pd.MGF1(h), h, None)).decode())
)");
  // One line for the PKCS#1 ciphertext and one for each of the five OAEP ciphertexts; all six
  // carried the same message.
  ASSERT_EQ(opened.size(), 6u);
  for (const auto& line : opened) EXPECT_EQ(line, msg);
}

// --- ECDSA -----------------------------------------------------------------------------------

TEST_F(ProviderCryptoAgainstSimulator, EcdsaOnSixCurves) {
  namespace e = ecdsa::sign_verify;
  // `python` is the class name in Python's ec module. It also names the PEM file and labels the
  // result lines, so it must be unique in the table.
  const struct {
    crypto::CurveId id;
    const char* python;
  } curves[] = {{crypto::CurveId::Prime192v1, "SECP192R1"}, {crypto::CurveId::Prime256v1, "SECP256R1"},
                {crypto::CurveId::Secp256k1, "SECP256K1"}, {crypto::CurveId::Secp224r1, "SECP224R1"},
                {crypto::CurveId::Secp384r1, "SECP384R1"}, {crypto::CurveId::Secp521r1, "SECP521R1"}};
  // Pasted into Python source between single quotes, so it must not contain a quote or a
  // backslash. The file copy written next is for openssl, which hashes the message itself.
  const std::string message = "sign me on the hsm";
  orvelant::testing::write_file(tmp_.file("msg.bin"), Bytes(message.begin(), message.end()));
  // For every curve, in one python3-cryptography run: the key, its public point (also as
  // pub-<curve>.pem), the message digest and a signature (r, s) of its own.
  std::string keys_script = R"(
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives import serialization as s, hashes as H
def one(curve, name, L):
    key = ec.generate_private_key(curve)
    print(key.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
    print(key.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
    open(')" + tmp_.file("pub-") + R"(' + name + '.pem', 'wb').write(key.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))
    d = H.Hash(H.SHA256()); d.update(b')" + message + R"('); print(d.finalize().hex())
    r, t = decode_dss_signature(key.sign(b')" + message + R"(', ec.ECDSA(H.SHA256())))
    print(r.to_bytes(L, 'big').hex()); print(t.to_bytes(L, 'big').hex())
)";
  // Adds one call per curve. The last argument is the width in bytes to which r and s are padded;
  // for the 521-bit curve that is 66, as 65 bytes hold only 520 bits.
  for (const auto& c : curves) {
    keys_script += std::string("one(ec.") + c.python + "(), '" + c.python + "', " +
                   std::to_string(crypto::prime_length(c.id)) + ")\n";
  }
  const auto all_keys = py(keys_script);
  // Five lines per curve: private key, public point, digest, r, s. Six curves make 30.
  ASSERT_EQ(all_keys.size(), 5 * std::size(curves));
  // The r || s forms the HSM gave, checked with python3-cryptography in one run after the loop.
  std::string concat_checks = R"(
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives import serialization as s, hashes as H
def check(name, r, t):
    pub = s.load_pem_public_key(open(')" + tmp_.file("pub-") + R"(' + name + '.pem', 'rb').read())
    try:
        pub.verify(encode_dss_signature(int(r, 16), int(t, 16)), b')" + message + R"(', ec.ECDSA(H.SHA256()))
        print(name, 'ok')
    except Exception as e:
        print(name, 'refused', type(e).__name__)
)";
  // Grows in step with the check() calls in concat_checks. A refused signature prints the curve's
  // name and the exception type, so a mismatch shows which curve failed.
  std::vector<std::string> concat_wanted;
  for (size_t ci = 0; ci < std::size(curves); ++ci) {
    const auto& c = curves[ci];
    SCOPED_TRACE(c.python);
    const size_t L = crypto::prime_length(c.id);
    const std::string pub_pem = tmp_.file(std::string("pub-") + c.python + ".pem");
    const std::vector<std::string> k(all_keys.begin() + static_cast<long>(5 * ci),
                                     all_keys.begin() + static_cast<long>(5 * ci + 5));
    const uint64_t priv = import_private(unhex(k[0]), KeyType::Ec);
    ASSERT_NE(priv, 0u);
    const auto oid = crypto::get_der_encoded_oid(c.id);
    // For an EC key the value is the uncompressed point, and the curve is named by its DER-encoded
    // OID in the EcParams attribute.
    auto pub_reply = send(key_import::ImportPublicKey::create_request(
        s_.session, unhex(k[1]),
        {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Ec),
         Attribute::of_bytes<AT::EcParams>(Bytes(oid.begin(), oid.end())), Attribute::of<AT::Token>(false)},
        {}));
    ASSERT_TRUE(pub_reply);
    auto pub = key_import::ImportPublicKey::process_response(std::move(*pub_reply));
    ASSERT_TRUE(pub) << pub.error().display();

    // The sign probe returns the curve's prime length, and the sign requests below pass that value
    // on instead of the locally computed L. The two have to agree.
    auto prime = run(e::EcdsaSignInit::create_request(s_.session, priv), e::EcdsaSignInit::process_response_and_get_prime_length);
    ASSERT_TRUE(prime) << prime.error().display();
    EXPECT_EQ(*prime, L);
    EXPECT_TRUE(run(e::EcdsaVerifyInit::create_request(s_.session, *pub), e::EcdsaVerifyInit::process_response));

    const Bytes digest = unhex(k[2]);
    // The HSM signs the digest as given. openssl and Python are handed the message and hash it
    // with SHA-256, so both sides meet only because k[2] is the SHA-256 of that same message.
    auto sig = run(e::EcdsaSign::create_request(s_.session, priv, digest, *prime), e::EcdsaSign::process_response);
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sig->prime_length(), L);
    // The length is read before this line because the conversion takes the signature by move. Both
    // halves must have the full width L, leading zeros included.
    auto halves = std::move(*sig).into_r_and_s();
    ASSERT_TRUE(halves);
    EXPECT_EQ(halves->first.size(), L);
    EXPECT_EQ(halves->second.size(), L);
    // Sign again for each form (each conversion consumes the signature).
    auto der_sig = run(e::EcdsaSign::create_request(s_.session, priv, digest, *prime), e::EcdsaSign::process_response);
    auto raw_sig = run(e::EcdsaSign::create_request(s_.session, priv, digest, *prime), e::EcdsaSign::process_response);
    ASSERT_TRUE(der_sig && raw_sig);
    auto der = std::move(*der_sig).into_concatenated_der_encoded_byte_array();
    ASSERT_TRUE(der) << der.error().display();
    orvelant::testing::write_file(tmp_.file("sig.der"), *der);
    // openssl exits with 0 only if the signature verifies. It expects the DER form and a PEM
    // public key, which the key script has written for this curve.
    EXPECT_EQ(orvelant::testing::run("openssl dgst -sha256 -verify " + pub_pem + " -signature " +
                                     tmp_.file("sig.der") + " " + tmp_.file("msg.bin") + " >/dev/null"),
              0)
        << "the DER form verifies with openssl";
    auto concat = std::move(*raw_sig).into_concatenated_non_der_encoded_byte_array();
    ASSERT_TRUE(concat);
    ASSERT_EQ(concat->size(), 2 * L);
    // r is the first L bytes and s the rest. For the 521-bit curve that is 132 bytes split into 66
    // and 66.
    const Bytes rr(concat->begin(), concat->begin() + static_cast<long>(L)), ss(concat->begin() + static_cast<long>(L), concat->end());
    concat_checks += std::string("check('") + c.python + "', '" + hex(rr) + "', '" + hex(ss) + "')\n";
    concat_wanted.push_back(std::string(c.python) + " ok");

    // python3-cryptography's signature verifies on the HSM; a changed byte does not.
    const Bytes pr = unhex(k[3]), ps = unhex(k[4]);
    // r and s were padded to L bytes by the script, so they fit the width the request states.
    EXPECT_TRUE(run(e::EcdsaVerify::create_request(s_.session, *pub, digest, pr, ps, static_cast<uint16_t>(L)),
                    e::EcdsaVerify::process_response));
    // The digest is changed, not the signature. Key, r and s are the ones just accepted, so the
    // refusal can only come from the digest.
    Bytes bad = digest;
    bad[0] ^= 1;
    EXPECT_FALSE(run(e::EcdsaVerify::create_request(s_.session, *pub, bad, pr, ps, static_cast<uint16_t>(L)),
                     e::EcdsaVerify::process_response));
  }
  // Compares the whole list, so a missing, extra or reordered line fails as well as a refused
  // signature.
  EXPECT_EQ(py(concat_checks), concat_wanted) << "r || s verifies with python3-cryptography";
  // A secret key is refused by both probes (the simulator checks no usage rights on public-key
  // operations, so the key type stands in for a missing right).
  const uint64_t aes_key = import_secret(Bytes(16, 6), KeyType::Aes, {Attribute::of<AT::Sign>(true)});
  auto sign_init = run(e::EcdsaSignInit::create_request(s_.session, aes_key), e::EcdsaSignInit::process_response_and_get_prime_length);
  ASSERT_FALSE(sign_init);
  EXPECT_EQ(sign_init.error().variant_name(), "FirmwareError");
  auto verify_init = run(e::EcdsaVerifyInit::create_request(s_.session, aes_key), e::EcdsaVerifyInit::process_response);
  ASSERT_FALSE(verify_init);
  EXPECT_EQ(verify_init.error().variant_name(), "FirmwareError");
}

// --- random ----------------------------------------------------------------------------------

TEST_F(ProviderCryptoAgainstSimulator, RandomBytes) {
  // A request for zero bytes must succeed with an empty result, not an error. The explicit
  // uint16_t gives the list a single element type.
  for (uint16_t n : {uint16_t{0}, uint16_t{1}, uint16_t{8856}}) {
    SCOPED_TRACE(n);
    auto bytes = run(create_generate_random_request(s_.session, n), get_generate_random_response);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->size(), n);
  }
  auto a = run(create_generate_random_request(s_.session, 32), get_generate_random_response);
  auto b = run(create_generate_random_request(s_.session, 32), get_generate_random_response);
  ASSERT_TRUE(a && b);
  // Two independent 32-byte draws are equal with a chance of 2^-256, so equal values would mean
  // that the same output was served twice.
  EXPECT_NE(vec(*a), vec(*b));
}

// --- HMAC and CMAC ---------------------------------------------------------------------------

TEST_F(ProviderCryptoAgainstSimulator, HmacMatchesRfc4231) {
  // Holds the expected MACs as lower-case hex, so they compare directly with the hex() of the
  // reply.
  struct Case {
    const char* name;
    Bytes key, data;
    std::string sha224, sha256, sha384, sha512;
  };
  const Case cases[] = {
      {"test case 1", Bytes(20, 0x0B), unhex("4869205468657265"),
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
  };
  // Test case 6 (a key longer than the hash's block): python's hmac module is the oracle.
  const Bytes long_key(131, 0xAA);
  const std::string tc6_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Bytes tc6_data(tc6_text.begin(), tc6_text.end());
  const auto tc6 = py("import hmac\nk = bytes([0xaa] * 131); d = b'" + tc6_text + "'\n"
                      "for h in ('sha224', 'sha256', 'sha384', 'sha512'): print(hmac.new(k, d, h).hexdigest())\n");
  ASSERT_EQ(tc6.size(), 4u);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The braces fill Case by position, so the script's hash order, sha224 to sha512, must stay the
  // order of the fields.
  all.push_back({"test case 6", long_key, tc6_data, tc6[0], tc6[1], tc6[2], tc6[3]});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    // Imported once per case and used with all four hashes: the hash is chosen in each request,
    // not fixed by the key.
    const uint64_t h = import_secret(c.key, KeyType::GenericSecret, {Attribute::of<AT::Sign>(true)});
    ASSERT_NE(h, 0u);
    const std::pair<core::HashAlgorithm, std::string> rows[] = {{core::HashAlgorithm::Sha224, c.sha224},
                                                                {core::HashAlgorithm::Sha256, c.sha256},
                                                                {core::HashAlgorithm::Sha384, c.sha384},
                                                                {core::HashAlgorithm::Sha512, c.sha512}};
    for (const auto& [hash, want] : rows) {
      auto mac = run(hmac::create_hmac_request(s_.session, h, c.data, hash), hmac::get_hmac_result);
      ASSERT_TRUE(mac) << mac.error().display();
      EXPECT_EQ(hex(vec(*mac)), want);
    }
  }
}

TEST_F(ProviderCryptoAgainstSimulator, CmacMatchesNistVectors) {
  namespace cm = cmac::sign_verify;
  for (const char* file : {"CMAC/nist-800-38b-aes128.txt", "CMAC/nist-800-38b-aes192.txt", "CMAC/nist-800-38b-aes256.txt"}) {
    SCOPED_TRACE(file);
    for (const auto& v : orvelant::testing::read_vectors(file, "COUNT")) {
      SCOPED_TRACE(v.get("COUNT"));
      const uint64_t h = import_secret(unhex(v.get("KEY")), KeyType::Aes,
                                       {Attribute::of<AT::Sign>(true), Attribute::of<AT::Verify>(true)});
      ASSERT_NE(h, 0u);
      const Bytes msg = unhex(v.get("MESSAGE"));
      auto mac = run(cm::create_cmac_sign_request(s_.session, h, msg), cm::process_cmac_sign_response);
      ASSERT_TRUE(mac) << mac.error().display();
      // The expected value is decoded and encoded again, so upper-case or lower-case digits in the
      // vector file make no difference to the comparison.
      EXPECT_EQ(hex(vec(*mac)), orvelant::testing::hex(unhex(v.get("OUTPUT"))));
      Bytes expected = unhex(v.get("OUTPUT"));
      EXPECT_TRUE(run(cm::CmacVerify::create_request(s_.session, h, msg, expected), cm::CmacVerify::process_response));
      // Flips a single bit of the MAC that was just accepted, so key and message are known to be
      // good and the MAC alone causes the refusal.
      expected[3] ^= 0x40;
      auto wrong = run(cm::CmacVerify::create_request(s_.session, h, msg, expected), cm::CmacVerify::process_response);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().variant_name(), "FirmwareError");
    }
  }
}

TEST_F(ProviderCryptoAgainstSimulator, CmacProbes) {
  namespace cm = cmac::sign_verify;
  // This key may sign but has Verify set to false, so one handle shows that the two probes check
  // different rights.
  const uint64_t signer = import_secret(Bytes(16, 4), KeyType::Aes, {Attribute::of<AT::Sign>(true), Attribute::of<AT::Verify>(false)});
  ASSERT_NE(signer, 0u);
  EXPECT_TRUE(run(cm::CmacSignInit::create_request(s_.session, signer), cm::CmacSignInit::process_response));
  auto no = run(cm::CmacVerifyInit::create_request(s_.session, signer), cm::CmacVerifyInit::process_response);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().variant_name(), "FirmwareError");
  // Here Sign is left out altogether, unlike the explicit false above. The sign probe at the end
  // must refuse the key all the same.
  const uint64_t verifier = import_secret(Bytes(16, 5), KeyType::Aes, {Attribute::of<AT::Verify>(true)});
  EXPECT_TRUE(run(cm::CmacVerifyInit::create_request(s_.session, verifier), cm::CmacVerifyInit::process_response));
  EXPECT_FALSE(run(cm::CmacSignInit::create_request(s_.session, verifier), cm::CmacSignInit::process_response));
}

}  // namespace
}  // namespace orvelant::zeph1
