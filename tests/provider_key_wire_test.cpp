// The provider's key-creating requests read back by the simulated HSM's own request parser
// (hsm_sim_core): opcode, mechanism, key-type codes, templates and counts, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "hsm_sim/frame.h"
#include "provider_wire_decode.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "orvelant/zeph1/key_mgmt.h"
#include "orvelant/zeph1/unwrap.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::Attribute;
using AT = core::AttributeType;


// Builds key-creating requests with the provider's own functions, passes each through decode() and
// walks the resulting command data with a WireReader. The reader is a cursor, so fields have to be
// read in wire order: session_words() takes the five leading words where a request has them, and
// object_template() takes an object header with its template. Expected templates come either from
// from_attributes_to_template(), which checks placement and framing, or from hex literals, which
// pin the encoded entries themselves. The point multiplication test instead checks fixed offsets,
// since its data is a row of equal slots.
Bytes bytes(const SecureBytes& s) { return Bytes(s.begin(), s.end()); }

// The secret-key template the tests send: class, key type, a label, the access entry.
core::AttributeTemplate secret_key_template() {
  return {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
          Attribute::of<AT::KeyType>(core::KeyType::Aes), Attribute::of<AT::Label>("k1"),
          Attribute::of<AT::Token>(true)};
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, Unwrap) {
  const Bytes iv(8, 0xA6);
  for (bool with_iv : {true, false}) {
    SCOPED_TRACE(with_iv);
    const SubTemplates subs = {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::Token>(true)}}};
    // Built from the same attributes and sub-templates as the request, so count and bytes can be
    // compared exactly without spelling out the encoding here.
    auto want = from_attributes_to_template(secret_key_template(), subs);
    ASSERT_TRUE(want);
    // The two rounds differ in three linked arguments: with an initial value the mechanism is AES
    // key wrap and no hash is selected, without one it is RSA OAEP with SHA-256.
    auto d = decode(unwrap::create_request_inner(
        0xC0004001, SecureBytes(40, 0x5C), 0x1234, with_iv ? HashType::UNSUPPORTED_HASH : HashType::SHA256_TYPE,
        with_iv ? unwrap::kMechAesKeyWrap : unwrap::kMechRsaOaep,
        with_iv ? std::optional<std::span<const uint8_t>>(iv) : std::nullopt, secret_key_template(), subs));
    EXPECT_EQ(d.cmd.opcode, 226);
    orv::WireReader r(d.cmd.data);
    // reserved, and zero below it, start at 1 so that a field that was never read cannot pass the
    // later comparison with 0.
    uint32_t w[5] = {}, mech = 0, wrapped_len = 0, reserved = 1, count = 0, size = 0;
    uint64_t key = 0, zero = 1;
    for (auto& x : w) ASSERT_TRUE(r.u32be(x));
    // 0xC0004001 goes in and 0x4001 has to come out, so the two highest bits must not reach the
    // wire.
    EXPECT_EQ(w[3], 0x4001u) << "session handle with its top bits cleared";
    EXPECT_EQ(w[4] & 0xFF, with_iv ? 0xFFu : 3u) << "the hash selector travels in the flag byte";
    ASSERT_TRUE(r.u32be(mech) && r.u64be(key) && r.u64be(zero) && r.u32be(wrapped_len));
    EXPECT_EQ(mech, with_iv ? 4240u : 9u);
    EXPECT_EQ(key, 0x1234u);
    EXPECT_EQ(zero, 0u);
    ASSERT_EQ(wrapped_len, 40u);
    std::span<const uint8_t> wrapped, tmpl, rest;
    ASSERT_TRUE(r.bytes(40, wrapped));
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.end()), Bytes(40, 0x5C));
    ASSERT_TRUE(r.u32be(reserved) && r.u32be(count) && r.u32be(size));
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(count, want->count);
    // The size field counts the 12 bytes of its own header (reserved, count, size) as well as the
    // template. It is a fatal check because size - 12 is the next read length and would wrap
    // around for a smaller value.
    ASSERT_EQ(size, 12 + want->buffer.size());
    ASSERT_TRUE(r.bytes(size - 12, tmpl));
    EXPECT_EQ(Bytes(tmpl.begin(), tmpl.end()), bytes(want->buffer));
    // The initial value is the last thing in the request and has no length field of its own;
    // without one, nothing may follow the template.
    rest = r.rest();
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), with_iv ? iv : Bytes{});
  }
}


// Reads the session header (five words) and returns them.
std::array<uint32_t, 5> session_words(orv::WireReader& r) {
  std::array<uint32_t, 5> w{};
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. A
  // word that cannot be read is reported and the test goes on.
  for (auto& x : w) EXPECT_TRUE(r.u32be(x));
  return w;
}

// Reads an object header and the template after it.
Bytes object_template(orv::WireReader& r, uint32_t* count = nullptr) {
  uint32_t reserved = 1, n = 0, size = 0;
  std::span<const uint8_t> t;
  // The order of this chain matters: size >= 12 is tested before size - 12 is computed, so the
  // unsigned subtraction cannot wrap. If any step fails, t stays empty and the caller gets an
  // empty template along with the reported failure.
  EXPECT_TRUE(r.u32be(reserved) && r.u32be(n) && r.u32be(size) && size >= 12 && r.bytes(size - 12, t));
  EXPECT_EQ(reserved, 0u);
  if (count) *count = n;
  return Bytes(t.begin(), t.end());
}

// Spaces may stand between byte pairs but not inside one, so "00000122 00000006" gives eight
// bytes. A single digit left at the end is ignored, and std::stoi throws when a pair does not
// start with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  // Written as i + 1 < size because size - 1 would wrap for an empty string.
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Matches at any byte offset, not only at the start of a template entry. The needles therefore
// carry type and length along with the value where possible, which makes a chance match unlikely.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, SymmetricKeyGeneration) {
  const struct {
    core::KeyType type;
    uint32_t mechanism;
  } cases[] = {{core::KeyType::Aes, 0x1080}, {core::KeyType::Des3, 0x131}, {core::KeyType::GenericSecret, 0x350}};
  for (const auto& c : cases) {
    SCOPED_TRACE(core::to_string(c.type));
    // Size is 24 for all three key types, so between rounds only the key type and the mechanism
    // expected for it change.
    core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                     Attribute::of<AT::KeyType>(c.type), Attribute::of<AT::Size>(uint64_t{24})};
    auto want = from_attributes_to_template(attrs, {});
    auto d = decode(symmetric_key_generation::create_generate_symmetric_key_pkcs_request(0x4001, attrs, {}));
    EXPECT_EQ(d.cmd.opcode, 23);
    orv::WireReader r(d.cmd.data);
    const auto w = session_words(r);
    EXPECT_EQ(w[3], 0x4001u);
    uint32_t mech = 0, count = 0;
    ASSERT_TRUE(r.u32be(mech));
    EXPECT_EQ(mech, c.mechanism) << "the library's generation mechanism for the key type";
    EXPECT_EQ(object_template(r, &count), bytes(want->buffer));
    EXPECT_EQ(count, want->count);
    // Nothing may follow the template in a generation request.
    EXPECT_TRUE(r.done());
  }
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, KeyPairGeneration) {
  const Bytes p256 = hex("06082A8648CE3D030107");
  for (core::KeyType type : {core::KeyType::Rsa, core::KeyType::Ec}) {
    SCOPED_TRACE(core::to_string(type));
    const bool rsa = type == core::KeyType::Rsa;
    core::AttributeTemplate pub = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey),
                                   Attribute::of<AT::KeyType>(type)};
    if (rsa) {
      pub.push_back(Attribute::of<AT::ModulusBits>(2048));
      pub.push_back(Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(hex("010001"))));
    } else {
      pub.push_back(Attribute::of_bytes<AT::EcParams>(p256));
    }
    core::AttributeTemplate priv = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                    Attribute::of<AT::KeyType>(type), Attribute::of<AT::Label>("k1")};
    auto d = decode(key_pair_generation::create_generate_key_pair_request(0x4001, type, pub, {}, priv, {}));
    EXPECT_EQ(d.cmd.opcode, 25);
    orv::WireReader r(d.cmd.data);
    (void)session_words(r);
    uint32_t mech = 0, pub_count = 0, priv_count = 0;
    // The four bytes after the mechanism are stepped over without being checked; the public object
    // header starts right behind them.
    ASSERT_TRUE(r.u32be(mech) && r.skip(4));
    EXPECT_EQ(mech, rsa ? 0x0Au : 0x1040u);
    // The public template comes first and the private one second. Swapping these two calls would
    // read each under the other's name.
    const Bytes pub_t = object_template(r, &pub_count);
    const Bytes priv_t = object_template(r, &priv_count);
    EXPECT_TRUE(r.done());
    // Each count is one more than the number of attributes passed in: four become five for RSA,
    // three become four for EC and for the private key.
    EXPECT_EQ(pub_count, rsa ? 5u : 4u);
    EXPECT_EQ(priv_count, 4u);
    if (rsa) {
      // Type 0x122, length 6, then the ASCII digits of 65537 (0x010001) and a newline.
      EXPECT_TRUE(contains(pub_t, hex("00000122 00000006 36353533370A"))) << "the exponent as text";
    } else {
      // The curve's object identifier is replaced by a number in text: type 0x121, length 4, then
      // "415" and a newline.
      EXPECT_TRUE(contains(pub_t, hex("00000121 00000004 3431350A"))) << "prime256v1 as ModulusBits 415";
      EXPECT_FALSE(contains(pub_t, hex("00000180"))) << "no EcParams entry";
    }
    // The label "k1" is sent with its terminating zero, which the length of 3 includes.
    EXPECT_TRUE(contains(priv_t, hex("00000003 00000003 6B3100")));
    // The last entry takes ten bytes: type 0x171, length 2, then the text "1" and a newline.
    EXPECT_EQ(Bytes(priv_t.end() - 10, priv_t.end()), hex("00000171 00000002 310A"));
  }
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, PlaintextKeyEncryption) {
  for (size_t len : {13u, 16u, 8191u}) {
    SCOPED_TRACE(len);
    // Padding always adds between 1 and 8 bytes. A length of 13 gets 3, 8191 gets 1, and 16,
    // already a multiple of 8, gets a whole block of 8.
    const size_t n = 8 - len % 8;
    Bytes key(len, 0x3C);
    auto d = decode(key_import::EncryptPlaintextKeyForImportRequest::create_request(0xC0004001, util::secure_copy(key)));
    EXPECT_EQ(d.cmd.opcode, 227);
    // For the 13-byte key this is 16 + 13 + 3 + 8 = 40.
    EXPECT_EQ(d.cmd.rlen, 16 + len + n + 8);
    orv::WireReader r(d.cmd.data);
    uint64_t zero = 1, zero2 = 1, handle = 0, iv = 0;
    uint32_t mech = 0, session = 0, direction = 0, in_len = 0;
    ASSERT_TRUE(r.u64be(zero) && r.u32be(mech) && r.u32be(session) && r.u64be(zero2) && r.u64be(handle) &&
                r.u32be(direction) && r.u32be(in_len) && r.u64be(iv));
    EXPECT_EQ(mech, 4242u);
    // The top two bits are masked off before comparing, so this test makes no statement about
    // them.
    EXPECT_EQ(session & 0x3FFFFFFF, 0x4001u);
    EXPECT_EQ(handle, 4u) << "the import key";
    EXPECT_EQ(direction, 1u);
    EXPECT_EQ(iv, 0xA6A6A6A6A6A6A6A6u);
    ASSERT_EQ(in_len, len + n);
    Bytes padded = key;
    // Each padding byte holds the padding length, so 13 key bytes are followed by 03 03 03.
    padded.insert(padded.end(), n, static_cast<uint8_t>(n));
    // rest() is called twice in one expression, which relies on it leaving the reader where it is.
    EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), padded);
  }
  // One byte beyond the longest key tried above. The refusal comes from create_request itself, so
  // there is no request to decode.
  auto refused = key_import::EncryptPlaintextKeyForImportRequest::create_request(1, SecureBytes(8192, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unhandled return code received from zeph1_api. Error: 4000021C.");
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, EncryptedKeyImport) {
  using IK = key_import::ImportEncryptedKey;
  const core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                         Attribute::of<AT::KeyType>(core::KeyType::Rsa),
                                         Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(hex("010001")))};
  for (bool crt : {true, false}) {
    SCOPED_TRACE(crt);
    // Both variants get the same key bytes and attributes; the differing expectation is the third
    // session word, checked below.
    auto req = crt ? IK::create_request_for_rsa_private_key_with_crt_components(1, SecureBytes(48, 7), attrs, {})
                   : IK::create_request_for_rsa_private_key_with_no_crt_components(1, SecureBytes(48, 7), attrs, {});
    auto d = decode(std::move(req));
    EXPECT_EQ(d.cmd.opcode, 226);
    orv::WireReader r(d.cmd.data);
    const auto w = session_words(r);
    EXPECT_EQ(w[2], crt ? 0u : 1u) << "the import format, halved";
    uint32_t mech = 0, wrapped_len = 0, count = 0;
    uint64_t key = 0, zero = 1;
    ASSERT_TRUE(r.u32be(mech) && r.u64be(key) && r.u64be(zero) && r.u32be(wrapped_len));
    EXPECT_EQ(mech, 4242u);
    EXPECT_EQ(key, 4u);
    std::span<const uint8_t> wrapped;
    ASSERT_TRUE(r.bytes(wrapped_len, wrapped));
    EXPECT_EQ(wrapped.size(), 48u);
    const Bytes t = object_template(r, &count);
    EXPECT_EQ(count, 4u);
    // Here the three exponent bytes 01 00 01 are widened to four with a leading zero, unlike the
    // text form used for key pair generation and public key creation.
    EXPECT_TRUE(contains(t, hex("00000122 00000004 00010001"))) << "the exponent in binary form";
    EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), Bytes(8, 0xA6)) << "the initial value";
  }
}

// This request has no mechanism or key handle, so the object header follows the session words
// directly. The modulus is passed separately from the attributes and travels after the template,
// behind a length word.
TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, PublicKeyCreation) {
  const Bytes modulus(256, 0xC5);
  auto d = decode(key_import::ImportPublicKey::create_request(
      0x4001, modulus,
      {Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<AT::KeyType>(core::KeyType::Rsa),
       Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(hex("010001")))},
      {}));
  EXPECT_EQ(d.cmd.opcode, 15);
  orv::WireReader r(d.cmd.data);
  (void)session_words(r);
  uint32_t count = 0, len = 0;
  const Bytes t = object_template(r, &count);
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(contains(t, hex("00000122 00000006 36353533370A"))) << "the exponent as text";
  ASSERT_TRUE(r.u32be(len));
  EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), modulus);
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, Sp800_108Derivation) {
  // The ASCII text LABEL, a zero byte, then CONTEXT: 13 bytes in all.
  const Bytes enc = hex("4C4142454C00434F4E54455854");
  auto fixed = core::Sp800_108FixedInputData::create(core::Sp800_108CounterFormat::create(16), enc, 6);
  ASSERT_TRUE(fixed);
  const core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                         Attribute::of<AT::KeyType>(core::KeyType::Aes),
                                         Attribute::of<AT::Size>(uint64_t{16})};
  auto want = from_attributes_to_template(attrs, {});
  // Fixed input, base key and template stay the same in both rounds, so the pseudorandom function
  // alone decides the mechanism code.
  for (auto prf : {core::Sp800_108KdfType::hmac(core::DigestMechanism::DigestSha384), core::Sp800_108KdfType::aes_cmac()}) {
    SCOPED_TRACE(prf.debug());
    auto d = decode(derive::Zeph1Sp800_108KeyDerivation::create_request(
        0x4001, 0x77, prf, core::Sp800_108DataType::fixed_input(*fixed), attrs, {}));
    EXPECT_EQ(d.cmd.opcode, 69);
    orv::WireReader r(d.cmd.data);
    const auto w = session_words(r);
    EXPECT_EQ(w[3], 0x4001u);
    uint32_t mech = 0, plen = 0, count = 0;
    uint64_t base = 0;
    std::span<const uint8_t> params;
    // && evaluates left to right, so plen is filled in before it is used as the length of the
    // parameter block.
    ASSERT_TRUE(r.u32be(mech) && r.u64be(base) && r.u32be(plen) && r.skip(4) && r.bytes(plen, params));
    EXPECT_EQ(mech, prf.prf == core::Sp800_108KdfType::Prf::AesCmac ? 0x90000000u : 0x261u);
    EXPECT_EQ(base, 0x77u);
    // The parameter block is only searched for the fixed input; its remaining layout is not pinned
    // here.
    EXPECT_TRUE(contains(Bytes(params.begin(), params.end()), enc));
    EXPECT_EQ(object_template(r, &count), bytes(want->buffer));
    EXPECT_EQ(count, want->count);
  }
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, PointMultiplicationByAKey) {
  using crypto::CurveId;
  const struct {
    CurveId curve;
    uint32_t code;
    size_t L;
  } curves[] = {{CurveId::Prime192v1, 0, 24}, {CurveId::Secp224r1, 1, 28}, {CurveId::Prime256v1, 2, 32},
                {CurveId::Secp384r1, 3, 48},  {CurveId::Secp521r1, 4, 66}, {CurveId::Secp256k1, 34, 32}};
  for (const auto& c : curves) {
    SCOPED_TRACE(crypto::to_string(c.curve));
    auto prime = crypto::EcKeyCurve(c.curve).into_prime_info();
    ASSERT_TRUE(prime);
    ASSERT_EQ(prime->size(), c.L);
    // A short x (leading zeros dropped by the caller) and a y with one leading zero too many.
    Bytes y(c.L + 1, 0x5A);
    y[0] = 0;
    auto d = decode(derive::create_ec_point_multiplication_request(0xC0004001, 0x2042, c.curve, *prime,
                                                                   core::EcPoint{Bytes{0x01, 0x02}, y}));
    // Rounds the field length up to a multiple of 8: 24 stays 24, 28 becomes 32 and 66 becomes 72.
    const size_t T = (c.L + 7) / 8 * 8;
    EXPECT_EQ(d.cmd.opcode, 0x201E);
    EXPECT_EQ(d.cmd.command_type, 4) << "the scalar is a key on the node";
    // The curve code is split across two parameters: its low four bits sit in param1, the next
    // three in bits 13 to 15 of param2. Only Secp256k1 needs the upper part: 34 is 2 in param1
    // plus 2 << 4 from param2.
    EXPECT_EQ((d.cmd.param1 & 0xFu) | ((d.cmd.param2 >> 13) & 7u) << 4, c.code);
    EXPECT_EQ(d.cmd.rlen, 2 * T);
    // Three slots of T bytes (x, y and the prime) plus an 8-byte key handle between y and the
    // prime. For Secp521r1 that is 3 * 72 + 8 = 224. The check is fatal because the slices below
    // index into the data without bounds checks.
    ASSERT_EQ(d.cmd.data.size(), 3 * T + 8);
    // The two-byte x has to arrive left-padded with zeros to the full field length, and the y with
    // its extra zero has to be trimmed to it.
    Bytes x(c.L, 0);
    x[c.L - 2] = 1;
    x[c.L - 1] = 2;
    const auto at = [&](size_t from, size_t n) { return Bytes(d.cmd.data.begin() + from, d.cmd.data.begin() + from + n); };
    // Values start at the beginning of their slot. Where T exceeds L, by 4 bytes for Secp224r1 and
    // 6 for Secp521r1, the bytes after the value are not compared.
    EXPECT_EQ(at(0, c.L), x);
    EXPECT_EQ(at(T, c.L), Bytes(c.L, 0x5A));
    EXPECT_EQ(orv::get_be64(d.cmd.data.data() + 2 * T), 0x2042u);
    EXPECT_EQ(at(2 * T + 8, c.L), *prime);
  }
}

}  // namespace
}  // namespace orvelant::zeph1
