/*
 * Pins the core value types to literal expectations: big-endian integers, the pairing of object
 * classes with key types, digest sizes, EC parameters, attributes and their text forms, and the
 * translation of operation types to Java ordinals. Several tests cast loop indices to enumerators
 * or enumerators to integers, so reordering those enumerations breaks them even where no name
 * changes. The text forms are compared literally, including quotes and brackets. The operation
 * tests work on two numberings, the C++ one and the Java one, and the constant list of Java names
 * is the reference for the second.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "orvelant/core/configuration.h"
#include "orvelant/core/connection.h"
#include "orvelant/core/objects.h"

namespace orvelant::core {
namespace {

TEST(BigInteger, LeadingZerosAndU32) {
  // Leading zeros are dropped on construction, so {0, 0, 1, 2} is held as {1, 2}. A value made up
  // of zeros alone ends up with no bytes at all, not with a single zero byte.
  const std::vector<uint8_t> b = {0, 0, 1, 2};
  const BigEndianUnsignedBigInteger v(b);
  EXPECT_EQ(std::vector<uint8_t>(v.bytes().begin(), v.bytes().end()), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(BigEndianUnsignedBigInteger(std::vector<uint8_t>{0, 0}).bytes().empty());
  // No bytes means zero, not an error. The next value is 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 =
  // 16909060.
  EXPECT_EQ(BigEndianUnsignedBigInteger().to_u32(), 0u);
  EXPECT_EQ(BigEndianUnsignedBigInteger(std::vector<uint8_t>{1, 2, 3, 4}).to_u32(), 16909060u);
  // The first byte is 1, so nothing is stripped and five bytes remain, one more than a u32 can
  // hold. The conversion reports the count instead of truncating to the low four bytes, which
  // would give 0.
  auto five = BigEndianUnsignedBigInteger(std::vector<uint8_t>{1, 0, 0, 0, 0}).to_u32();
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().display(), "Invalid number of bytes for u32. Expected 0 to 4 bytes. Found 5");
  EXPECT_EQ(five.error().debug(), "InvalidNumberOfBytes(5)");
  EXPECT_EQ(five.error().error_cause(), ErrorCause::CallerError);
}

TEST(Vocabulary, PairingRule) {
  // Written out by hand: a new key type has to be added here to be checked against certificates.
  const KeyType all_types[] = {KeyType::Aes, KeyType::Des3, KeyType::Ec, KeyType::GenericSecret, KeyType::Rsa};
  for (KeyType t : all_types) EXPECT_FALSE(is_valid_key_type(ObjectClass::Certificate, t));
  // The two predicates express one pairing with the arguments swapped: one takes the key type
  // first, the other the object class.
  EXPECT_TRUE(is_valid_object_class(KeyType::Rsa, ObjectClass::PublicKey));
  EXPECT_TRUE(is_valid_object_class(KeyType::Rsa, ObjectClass::PrivateKey));
  EXPECT_FALSE(is_valid_object_class(KeyType::Rsa, ObjectClass::SecretKey));
  EXPECT_TRUE(is_valid_key_type(ObjectClass::SecretKey, KeyType::GenericSecret));
  EXPECT_FALSE(is_valid_key_type(ObjectClass::PrivateKey, KeyType::Aes));
}

TEST(Vocabulary, DigestsAndKdf) {
  // Sizes in bytes. One index is cast to both enumerations, so DigestMechanism and HashAlgorithm
  // must list their digests in the same order, with the 20-byte one at 0 and the 64-byte one at 4.
  const uint16_t sizes[] = {20, 28, 32, 48, 64};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(length_bytes(static_cast<DigestMechanism>(i)), sizes[i]);
    EXPECT_EQ(hash_size(static_cast<HashAlgorithm>(i)), sizes[i]);
  }
  EXPECT_EQ(Sp800_108KdfType::aes_cmac().debug(), "AesCmac");
  EXPECT_EQ(Sp800_108KdfType::hmac(DigestMechanism::DigestSha384).debug(), "Hmac(DigestSha384)");
  EXPECT_EQ(static_cast<int>(SubTemplateAttribute::UnwrapTemplate), 0);
  EXPECT_EQ(static_cast<int>(SubTemplateAttribute::WrapTemplate), 1);
}

TEST(EcParameter, Equality) {
  EcParameter a{std::vector<uint8_t>{1}, {2}, {3}, {4}, {5}, 1, {{6}, {7}}};
  // A seed that one side lacks does not count as a difference, but two seeds that are both present
  // must agree. Equality here therefore does not mean that all fields are identical.
  EcParameter no_seed = a;
  no_seed.seed.reset();
  EXPECT_EQ(a, no_seed);
  EcParameter other_seed = a;
  other_seed.seed = std::vector<uint8_t>{9};
  EXPECT_FALSE(a == other_seed);
  EcParameter cofactor = a;
  cofactor.cofactor = 2;
  EXPECT_FALSE(a == cofactor);
  // Each byte string in `a` is one byte long, so {0, 2} already differs from its p in length.
  EcParameter longer_p = a;
  longer_p.p = {0, 2};
  EXPECT_FALSE(a == longer_p);
}

TEST(Attribute, TableAndKinds) {
  EXPECT_EQ(to_string(AttributeType::ObjectClass), "ObjectClass");
  EXPECT_EQ(to_string(AttributeType::UnwrapTemplate), "UnwrapTemplate");
  EXPECT_EQ(static_cast<int>(AttributeType::ModulusBits), 17);
  EXPECT_EQ(static_cast<int>(AttributeType::WrapWithTrusted), 38);
  // from_value refuses a value whose alternative does not fit the attribute type: Token holds a
  // bool, so a uint32_t is turned down, while ModulusBits accepts one.
  EXPECT_FALSE(Attribute::from_value(AttributeType::Token, Attribute::Value(uint32_t{1})));
  EXPECT_TRUE(Attribute::from_value(AttributeType::ModulusBits, Attribute::Value(uint32_t{2048})));
  const Attribute label = Attribute::of<AttributeType::Label>("x");
  // display() gives the bare name and debug() adds the value, with strings in quotes and bytes as
  // decimal numbers.
  EXPECT_EQ(label.display(), "Label");
  EXPECT_EQ(label.debug(), "Label(\"x\")");
  EXPECT_EQ(Attribute::of<AttributeType::Token>(true).debug(), "Token(true)");
  EXPECT_EQ(Attribute::of<AttributeType::Size>(32).debug(), "Size(32)");
  EXPECT_EQ(Attribute::of<AttributeType::KeyType>(KeyType::Aes).debug(), "KeyType(Aes)");
  const uint8_t id[] = {1, 2};
  EXPECT_EQ(Attribute::of_bytes<AttributeType::Id>(id).debug(), "Id([1, 2])");
  EXPECT_EQ(Attribute::of<AttributeType::Modulus>(BigEndianUnsignedBigInteger(id)).debug(),
            "Modulus(BigEndianUnsignedBigInteger([1, 2]))");
}

TEST(Attribute, SecretValuesNeverAppearInAnyText) {
  // The marks are the first three bytes in decimal (0xC3 = 195, 0xA7 = 167, 0x5E = 94), because
  // debug text prints bytes in decimal. The first byte is not zero, so the integer form keeps all
  // four bytes.
  const std::vector<uint8_t> secret = {0xC3, 0xA7, 0x5E, 0x11};
  const std::string marks[] = {"195", "167", "94"};
  const AttributeType secret_types[] = {AttributeType::Value, AttributeType::Coefficient,
                                        AttributeType::Exponent1, AttributeType::Exponent2,
                                        AttributeType::Prime1, AttributeType::Prime2,
                                        AttributeType::PrivateExponent};
  for (AttributeType t : secret_types) {
    SCOPED_TRACE(std::string(to_string(t)));
    // The attribute table decides which alternative to build. With the wrong one from_value would
    // yield nothing, and its result is dereferenced below without a check.
    Attribute::Value v = attribute_info(t).kind == AttributeValueKind::Bytes
                             ? Attribute::Value(util::secure_copy(secret))
                             : Attribute::Value(BigEndianUnsignedBigInteger(secret));
    const Attribute a = *Attribute::from_value(t, std::move(v));
    EXPECT_TRUE(a.is_secret());
    // Directly, inside a template, and inside an error that names it.
    const Attribute tmpl = Attribute::of<AttributeType::UnwrapTemplate>({a, Attribute::of<AttributeType::Token>(true)});
    for (const std::string& text : {a.debug(), a.display(), tmpl.debug(), ErrorAttribute(a).display()}) {
      for (const auto& m : marks) EXPECT_EQ(text.find(m), std::string::npos) << text;
    }
    // Redaction replaces the value but keeps the name, as in Prime1(<redacted>), so a log still
    // tells which attribute was involved.
    EXPECT_EQ(a.debug(), std::string(to_string(t)) + "(<redacted>)");
  }
  // Public values still print.
  EXPECT_FALSE(attribute_info(AttributeType::Modulus).secret);
  EXPECT_FALSE(attribute_info(AttributeType::PublicExponent).secret);
  EXPECT_FALSE(attribute_info(AttributeType::EcPoint).secret);
}

// The Java OperationType constants in the order of their ordinals.
constexpr const char* kJavaOperationTypes =
    "AES_CBC_ENCRYPT, AES_CBC_DECRYPT, AES_CBC_PKCS7_PADDING_ENCRYPT, AES_CBC_PKCS7_PADDING_DECRYPT, "
    "AES_CBC_UNWRAP, AES_CTR_ENCRYPT, AES_CTR_DECRYPT, AES_ECB_ENCRYPT, AES_ECB_DECRYPT, "
    "AES_ECB_PKCS7_PADDING_ENCRYPT, AES_ECB_PKCS7_PADDING_DECRYPT, AES_GCM_ENCRYPT, AES_GCM_DECRYPT, "
    "AES_GCM_WRAP, AES_GCM_UNWRAP, AES_GCM_ORVEL_ANT_ENCRYPT, AES_GCM_ORVEL_ANT_DECRYPT, "
    "AES_GCM_ORVEL_ANT_WRAP, AES_GCM_ORVEL_ANT_UNWRAP, AES_KEY_GENERATE, AES_KEY_IMPORT, AES_WRAP, "
    "AES_UNWRAP, AES_PKCS5_PADDING_WRAP, AES_PKCS5_PADDING_UNWRAP, AES_ZERO_PADDING_WRAP, "
    "AES_ZERO_PADDING_UNWRAP, CMAC_SIGN, CMAC_VERIFY, CMAC_KDF, DES3_CBC_ENCRYPT, DES3_CBC_DECRYPT, "
    "DES3_CBC_PKCS7_PADDING_ENCRYPT, DES3_CBC_PKCS7_PADDING_DECRYPT, DES3_ECB_ENCRYPT, "
    "DES3_ECB_DECRYPT, DES3_ECB_PKCS7_PADDING_ENCRYPT, DES3_ECB_PKCS7_PADDING_DECRYPT, "
    "DES3_DUKPT_CBC_DECRYPT, DES3_DUKPT_ECB_DECRYPT, DES3_KEY_GENERATE, DES3_KEY_IMPORT, "
    "ECDH_DERIVE_AES, ECDH_DERIVE_GENERIC_SECRET, ECDH_DERIVE_DES3, ECDH_WITHOUT_DERIVATION, "
    "ECDSA_SIGN, ECDSA_VERIFY, EC_KEY_GENERATE, EC_KEY_IMPORT, GENERIC_SECRET_KEY_GENERATE, "
    "GENERIC_SECRET_KEY_IMPORT, HMAC_SIGN, HMAC_VERIFY, RANDOM_GENERATE, RSA_AES_WRAP, "
    "RSA_AES_UNWRAP, RSA_KEY_GENERATE, RSA_KEY_IMPORT, RSA_ENCRYPT, RSA_DECRYPT, RSA_PKCS_ENCRYPT, "
    "RSA_PKCS_DECRYPT, RSA_PKCS_WRAP, RSA_PKCS_UNWRAP, RSA_PKCS_SIGN, RSA_PKCS_VERIFY, "
    "ENCRYPT_RSA_NO_PADDING, DECRYPT_RSA_NO_PADDING, RSA_PKCS_SIGN_RECOVER, RSA_PKCS_VERIFY_RECOVER, "
    "RSA_PKCS_OAEP_ENCRYPT, RSA_PKCS_OAEP_DECRYPT, RSA_PKCS_OAEP_WRAP, RSA_PKCS_OAEP_UNWRAP, "
    "RSA_PKCS_PSS_SIGN, RSA_PKCS_PSS_VERIFY, SHA_DIGEST, SP800_108_DERIVE_AES, "
    "SP800_108_DERIVE_GENERIC_SECRET, SP800_108_DERIVE_DES3";

TEST(OperationType, JavaOrdinalsMatchTheJavaEnumeration) {
  std::vector<std::string> java;
  std::stringstream ss(kJavaOperationTypes);
  std::string item;
  while (std::getline(ss, item, ',')) java.push_back(item.substr(item.find_first_not_of(' ')));
  // Stops the test on a miscount, since the ordinals below index this vector. The list holds 81
  // names.
  ASSERT_EQ(java.size(), kOperationTypeCount);
  // Marks the ordinals already handed out. As many types as there are slots, each in range and
  // none repeated, means that as_jint reaches every Java constant exactly once.
  std::vector<bool> seen(kOperationTypeCount, false);
  for (size_t i = 0; i < kOperationTypeCount; ++i) {
    const auto t = static_cast<OperationType>(i);
    const auto jint = as_jint(t);
    // These two are assertions because the ordinal is used as an index next; a negative one cast
    // to size_t would land far outside both vectors.
    ASSERT_GE(jint, 0);
    ASSERT_LT(static_cast<size_t>(jint), kOperationTypeCount);
    EXPECT_FALSE(seen[static_cast<size_t>(jint)]) << "ordinal used twice: " << jint;
    seen[static_cast<size_t>(jint)] = true;
    EXPECT_EQ(java[static_cast<size_t>(jint)], operation_type_info(t).java_constant) << to_string(t);
  }
  // Positions counted from 0 in the list above: AES_CBC_UNWRAP is the fifth name, hence 4.
  EXPECT_EQ(as_jint(OperationType::AesCbcUnwrap), 4);
  EXPECT_EQ(as_jint(OperationType::AesCtrEncrypt), 5);
  EXPECT_EQ(as_jint(OperationType::ShaDigest), 77);
  EXPECT_EQ(as_jint(OperationType::Des3DukptEcbDecrypt), 39);
}

TEST(OperationType, DefaultConfigurations) {
  const auto configs = OperationConfig::default_supported_operation_configs();
  // Three of the 81 types are left out of the defaults, and they must be numbered 78 to 80,
  // because configuration i has to carry type number i. Sp800_108DeriveDes3, the last default, is
  // thus 77 in C++ but 80 in Java, which is why a plain cast cannot replace as_jint.
  ASSERT_EQ(configs.size(), 78u);
  for (size_t i = 0; i < configs.size(); ++i) EXPECT_EQ(static_cast<size_t>(configs[i].operation_type), i);
  EXPECT_EQ(configs.back().operation_type, OperationType::Sp800_108DeriveDes3);
  EXPECT_EQ(configs.front().debug(), "OperationConfig { operation_type: AesCbcEncrypt }");
}

TEST(SdkVersion, Display) {
  // The SDK type comes after the three version numbers in the initializer but leads the text.
  const SdkVersion v{5, 7, 0, SdkType::Jce, "p", "b"};
  EXPECT_EQ(v.display(), "Jce:5.7.0-p:b");
}

}  // namespace
}  // namespace orvelant::core
