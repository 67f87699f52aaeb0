// The provider's key-creating commands against the simulated HSM: generation of every key type and
// both key-pair types, plaintext imports through the HSM's import key, public keys, SP 800-108
// derivation and unwrapping of keys wrapped on the host with python3-cryptography. Each request is
// built by the provider's builders and each reply read by its processors; the created objects are
// checked through the simulator's control interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_sim_keys.h"

namespace orvelant::zeph1 {
namespace {

using ProviderKeysAgainstSimulator = ProviderSimKeys;

// Each case goes the same way: a builder makes the request, send brings back the reply, the
// matching processor turns it into a handle, and object reads that handle's record from the
// simulator. Later tests in this file follow the same path, so a failure at one of these steps
// tells whether transport, reply parsing or the stored object is at fault.
TEST_F(ProviderKeysAgainstSimulator, GenerateSecretKeysAndKeyPairs) {
  namespace skg = symmetric_key_generation;
  // Sizes are in bytes, so 32 asks for a 256-bit AES key and 24 for a three-part DES key. The code
  // is the number the simulator reports as key_type, written out here so that the check does not
  // lean on the provider's own mapping of KeyType.
  const struct {
    KeyType type;
    uint64_t size;
    uint32_t code;
  } secret[] = {{KeyType::Aes, 32, 31}, {KeyType::Des3, 24, 21}, {KeyType::GenericSecret, 40, 16}};
  for (const auto& c : secret) {
    SCOPED_TRACE(c.code);
    // The nested wrap template is covered only by the HSM accepting the request, since no
    // expectation below reads it back.
    auto reply = send(skg::create_generate_symmetric_key_pkcs_request(
        s_.session,
        {Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey), Attribute::of<AT::KeyType>(c.type),
         Attribute::of<AT::Size>(c.size), Attribute::of<AT::Label>("gen"), Attribute::of<AT::Token>(false),
         Attribute::of<AT::Encrypt>(true)},
        {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::Token>(false)}}}));
    ASSERT_TRUE(reply);
    // The processor consumes the reply, so the check that there is one has to come first and the
    // reply cannot be read again afterwards.
    auto handle = skg::process_generate_symmetric_key_response(std::move(*reply));
    ASSERT_TRUE(handle) << handle.error().display();
    const json o = object(*handle);
    EXPECT_EQ(o["class"], 4);
    EXPECT_EQ(o["key_type"], c.code);
    // The simulator reports class and key_type as numbers but entries under attributes as text, so
    // the size is turned into a decimal string first: 32 is compared as "32".
    EXPECT_EQ(o["attributes"]["VALUE_LEN"], std::to_string(c.size));
    EXPECT_EQ(o["attributes"]["LABEL"], "gen") << "the label arrives with its trailing zero byte; the store keeps the text";
  }

  namespace kpg = key_pair_generation;
  // The public template comes before the private one. The modulus length and the public exponent
  // (010001, big-endian, which is 65537) stand only in the public template.
  auto rsa = send(kpg::create_generate_key_pair_request(
      s_.session, KeyType::Rsa,
      {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Rsa),
       Attribute::of<AT::ModulusBits>(2048), Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001"))),
       Attribute::of<AT::Token>(false)},
      {},
      {Attribute::of<AT::ObjectClass>(ObjectClass::PrivateKey), Attribute::of<AT::KeyType>(KeyType::Rsa),
       Attribute::of<AT::Token>(false), Attribute::of<AT::Sign>(true)},
      {}));
  ASSERT_TRUE(rsa);
  auto rsa_pair = kpg::process_generate_key_pair_response(std::move(*rsa));
  ASSERT_TRUE(rsa_pair) << rsa_pair.error().display();
  // The pair comes back in the opposite order to the templates: first is the private key (class
  // 3), second the public key (class 2). Swapping the two would make later code use the wrong
  // half.
  EXPECT_EQ(object(rsa_pair->first)["class"], 3);
  EXPECT_EQ(object(rsa_pair->second)["class"], 2);
  EXPECT_EQ(object(rsa_pair->second)["attributes"]["MODULUS_BITS"], "2048");

  // The curve is named by its DER object identifier: a tag byte, the length 08 and eight bytes of
  // value. Here both templates carry it, unlike the RSA modulus length above.
  const Bytes p256 = unhex("06082A8648CE3D030107");
  auto ec = send(kpg::create_generate_key_pair_request(
      s_.session, KeyType::Ec,
      {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Ec),
       Attribute::of_bytes<AT::EcParams>(p256), Attribute::of<AT::Token>(false)},
      {},
      {Attribute::of<AT::ObjectClass>(ObjectClass::PrivateKey), Attribute::of<AT::KeyType>(KeyType::Ec),
       Attribute::of_bytes<AT::EcParams>(p256), Attribute::of<AT::Token>(false)},
      {}));
  ASSERT_TRUE(ec);
  auto ec_pair = kpg::process_generate_key_pair_response(std::move(*ec));
  ASSERT_TRUE(ec_pair) << ec_pair.error().display();
  // This 3 is the key type for EC and has nothing to do with the 3 that stands for a private key
  // in class.
  EXPECT_EQ(object(ec_pair->first)["key_type"], 3);
  EXPECT_EQ(object(ec_pair->second)["class"], 2);
}

TEST_F(ProviderKeysAgainstSimulator, ImportPrivateAndPublicKeys) {
  const orvelant::testing::TempDir tmp;
  // Keys drawn by python3-cryptography: PKCS #8 DER of the private keys, the RSA modulus, the
  // uncompressed EC point and the RSA private exponent.
  const std::string out = orvelant::testing::python(tmp, R"(
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(65537, 2048)
e = ec.generate_private_key(ec.SECP256R1())
der = lambda k: k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex()
print(der(r)); print(der(e))
print(r.public_key().public_numbers().n.to_bytes(256, 'big').hex())
print(e.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
print(r.private_numbers().d.to_bytes(256, 'big').hex())
)");
  std::vector<std::string> lines;
  // Only text that ends in a newline becomes a line: "a\nb\n" gives "a" and "b", and the empty
  // rest after the last newline ends the loop. The count below must hold before the fixed indexes
  // are used.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u);

  const uint64_t aes = import_secret(unhex("00CF3BA3E3CC6CC2887CA4115725F521"), KeyType::Aes);
  ASSERT_NE(aes, 0u);
  EXPECT_EQ(object(aes)["key_type"], 31);
  // The form without CRT values is the modulus followed by the private exponent, 256 bytes each.
  // Python pads both to that width, so the exponent starts at byte 256 even when its value has
  // leading zero bytes.
  Bytes modulus_and_exponent = unhex(lines[2]);
  const Bytes d = unhex(lines[4]);
  modulus_and_exponent.insert(modulus_and_exponent.end(), d.begin(), d.end());
  // The PKCS #8 form carries the whole key. The raw form has no place for the modulus length or
  // the public exponent, so these go along as attributes.
  for (bool crt : {true, false}) {
    const uint64_t r = crt ? import_private(unhex(lines[0]), KeyType::Rsa)
                           : import_private(modulus_and_exponent, KeyType::Rsa, false,
                                            {Attribute::of<AT::ModulusBits>(2048),
                                             Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001")))});
    ASSERT_NE(r, 0u);
    EXPECT_EQ(object(r)["class"], 3);
    // Both import forms must lead to the same modulus. The comparison is of text, so the
    // simulator's hex has to be lower case, as Python prints it.
    EXPECT_EQ(object(r)["attributes"]["MODULUS"], lines[2]);
  }
  const uint64_t e = import_private(unhex(lines[1]), KeyType::Ec);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(object(e)["key_type"], 3);

  using key_import::ImportPublicKey;
  // The value sent for an RSA public key is the bare modulus; the exponent travels as an
  // attribute.
  auto rsa_pub = send(ImportPublicKey::create_request(
      s_.session, unhex(lines[2]),
      {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Rsa),
       Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001"))),
       Attribute::of<AT::Token>(false)},
      {}));
  ASSERT_TRUE(rsa_pub);
  auto rsa_handle = ImportPublicKey::process_response(std::move(*rsa_pub));
  ASSERT_TRUE(rsa_handle) << rsa_handle.error().display();
  EXPECT_EQ(object(*rsa_handle)["attributes"]["MODULUS"], lines[2]);

  // The value sent for an EC public key is the uncompressed point, 65 bytes for this curve: a
  // format byte and two 32-byte coordinates. The curve itself comes from EcParams.
  auto ec_pub = send(ImportPublicKey::create_request(
      s_.session, unhex(lines[3]),
      {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Ec),
       Attribute::of_bytes<AT::EcParams>(unhex("06082A8648CE3D030107")), Attribute::of<AT::Token>(false)},
      {}));
  ASSERT_TRUE(ec_pub);
  auto ec_handle = ImportPublicKey::process_response(std::move(*ec_pub));
  ASSERT_TRUE(ec_handle) << ec_handle.error().display();
  EXPECT_EQ(object(*ec_handle)["key_type"], 3);
}

// The unwrapped key is compared with a direct import of the same bytes through their check values,
// so no key value has to be read out of the HSM.
TEST_F(ProviderKeysAgainstSimulator, UnwrapKeysWrappedOnTheHost) {
  const Bytes kek = unhex("00112233445566778899AABBCCDDEEFF0011223344556677");
  const Bytes target = unhex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
  const uint64_t wrapping = import_secret(kek, KeyType::Aes, {Attribute::of<AT::Unwrap>(true)});
  ASSERT_NE(wrapping, 0u);
  // The same value imported directly: its check value is what the unwrapped key must show.
  const uint64_t direct = import_secret(target, KeyType::Aes);
  ASSERT_NE(direct, 0u);
  const json want_kcv = object(direct)["attributes"]["KCV"];
  // Without this check a missing KCV on both objects would compare as null with null and the loop
  // below would pass without proving anything.
  ASSERT_FALSE(want_kcv.is_null());

  const orvelant::testing::TempDir tmp;
  const std::string out = orvelant::testing::python(
      tmp, "from cryptography.hazmat.primitives.keywrap import aes_key_wrap as w, aes_key_wrap_with_padding as p\n"
           "k = bytes.fromhex('" + orvelant::testing::hex(kek) + "'); t = bytes.fromhex('" +
               orvelant::testing::hex(target) + "')\nprint(w(k, t).hex()); print(p(k, t).hex())\n");
  const std::string kw = out.substr(0, out.find('\n'));
  // The second line is taken without its closing newline, hence the 2: for "ab\ncd\n" the size is
  // 6 and the first newline is at 2, so two characters are taken from position 3.
  const std::string kwp = out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 2);
  // This is the standard initial value of AES key wrap, which Python's aes_key_wrap uses by
  // default. The HSM must be given the same eight bytes or its integrity check would fail.
  const Bytes iv(8, 0xA6);
  // The iv member is a view into the local vector above, which must outlive the table. The padded
  // form is sent with no initial value.
  const struct {
    const char* name;
    std::string wrapped;
    uint32_t mechanism;
    std::optional<std::span<const uint8_t>> iv;
  } cases[] = {{"aes_key_wrap", kw, unwrap::kMechAesKeyWrap, std::span<const uint8_t>(iv)},
               {"aes_key_wrap_with_padding", kwp, unwrap::kMechAesKeyWrapZeroPad, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither mechanism uses a hash, so the hash argument is filled with the unsupported value.
    auto reply = send(unwrap::create_request_inner(
        s_.session, util::secure_copy(unhex(c.wrapped)), wrapping, HashType::UNSUPPORTED_HASH, c.mechanism, c.iv,
        {Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey), Attribute::of<AT::KeyType>(KeyType::Aes),
         Attribute::of<AT::Token>(false), Attribute::of<AT::Label>("unwrapped")},
        {}));
    ASSERT_TRUE(reply);
    auto handle = unwrap::process_unwrap_key_response(std::move(*reply));
    ASSERT_TRUE(handle) << handle.error().display();
    EXPECT_EQ(object(*handle)["attributes"]["KCV"], want_kcv);
  }
}

TEST_F(ProviderKeysAgainstSimulator, DeriveWithFixedInput) {
  // The base key must carry the Derive attribute to be used as input to a derivation, as the
  // wrapping key above carries Unwrap.
  const uint64_t base = import_secret(unhex("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397"),
                                      KeyType::GenericSecret, {Attribute::of<AT::Derive>(true)});
  ASSERT_NE(base, 0u);
  auto fixed = core::Sp800_108FixedInputData::create(core::Sp800_108CounterFormat::create(32),
                                                      unhex("4C4142454C00434F4E54455854"), 0);
  ASSERT_TRUE(fixed);
  auto reply = send(derive::Zeph1Sp800_108KeyDerivation::create_request(
      s_.session, base, core::Sp800_108KdfType::hmac(core::DigestMechanism::DigestSha256),
      core::Sp800_108DataType::fixed_input(std::move(*fixed)),
      {Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey), Attribute::of<AT::KeyType>(KeyType::Aes),
       Attribute::of<AT::Size>(uint64_t{32}), Attribute::of<AT::Token>(false)},
      {}));
  ASSERT_TRUE(reply);
  auto handle = derive::Zeph1Sp800_108KeyDerivation::process_response(std::move(*reply));
  ASSERT_TRUE(handle) << handle.error().display();
  // The type must come from the derivation template and not from the base key, which is a generic
  // secret. The length alone would not show this, as both keys have 32 bytes.
  EXPECT_EQ(object(*handle)["key_type"], 31);
  EXPECT_EQ(object(*handle)["attributes"]["VALUE_LEN"], "32");
}

// The HSM multiplies the peer's public point by our private key. The x coordinate of the product
// is the ECDH secret, so it can be compared with what Python's exchange returns.
TEST_F(ProviderKeysAgainstSimulator, EcdhByPointMultiplicationOnTheHsm) {
  using crypto::CurveId;
  // L is the byte length of a coordinate, rounded up from the curve's bits: 521 bits give (521 +
  // 7) / 8 = 66. The script computes the same L, so its coordinates have fixed width.
  const struct {
    CurveId curve;
    const char* py;
    size_t L;
  } curves[] = {{CurveId::Prime256v1, "SECP256R1", 32}, {CurveId::Secp384r1, "SECP384R1", 48},
                {CurveId::Secp521r1, "SECP521R1", 66}, {CurveId::Secp256k1, "SECP256K1", 32}};
  for (const auto& c : curves) {
    SCOPED_TRACE(c.py);
    // Our key (PKCS #8, imported), the peer's public point and the ECDH secret, all from
    // python3-cryptography.
    const orvelant::testing::TempDir tmp;
    const std::string out = orvelant::testing::python(tmp, std::string(R"(
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization as s
ours = ec.generate_private_key(ec.)") + c.py + R"(())
peer = ec.generate_private_key(ours.curve)
n = peer.public_key().public_numbers()
L = (ours.curve.key_size + 7) // 8
print(ours.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
print(n.x.to_bytes(L, 'big').hex()); print(n.y.to_bytes(L, 'big').hex())
print(ours.exchange(ec.ECDH(), peer.public_key()).hex())
)");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u);
    const uint64_t key = import_private(unhex(lines[0]), KeyType::Ec);
    ASSERT_NE(key, 0u);
    auto prime = crypto::EcKeyCurve(c.curve).into_prime_info();
    ASSERT_TRUE(prime);
    auto reply = send(derive::create_ec_point_multiplication_request(s_.session, key, c.curve, std::move(*prime),
                                                                     core::EcPoint{unhex(lines[1]), unhex(lines[2])}));
    ASSERT_TRUE(reply);
    auto product = derive::process_ec_point_multiplication_response(std::move(*reply));
    ASSERT_TRUE(product) << product.error().display();
    // Each half is the prime length padded to 8 bytes; the caller trims it.
    const size_t T = (c.L + 7) / 8 * 8;
    // For lengths that are already multiples of 8 nothing is added: 32 stays 32 and 48 stays 48.
    // Only P-521 shows the padding, where 66 becomes 72.
    ASSERT_EQ(product->x.size(), T);
    ASSERT_EQ(product->y.size(), T);
    // The padding sits at the end of the half, so the first L bytes are the coordinate; for P-521
    // bytes 66 to 71 are left out. Of y only the length is checked, because the secret is x alone.
    EXPECT_EQ(Bytes(product->x.begin(), product->x.begin() + c.L), unhex(lines[3]));
  }
}

}  // namespace
}  // namespace orvelant::zeph1
