// ECDSA signatures between DER and fixed-width r || s: NIST SigGen vectors re-encoded by us verify
// in python3-cryptography, and the decoding rules hold for hostile inputs.
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/crypto/ecdsa_signature.h"
#include "tests/crypto_oracle.h"

namespace orvelant::crypto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::left_pad;
using testing::TempDir;
using testing::unhex;
using testing::unhex_number;

// Decodes ECDSA signatures given as DER or as raw r || s, encodes them again, and compares the
// result with published vectors, Python and libcrypto. The table built from this type ties a
// section of the vector files to a curve and to its Python class. The first test sends each
// matching vector through both forms and then has Python verify the DER. The second runs a table
// of edge cases that fixes how an input is classified and which error it yields. The last one pins
// the DER bytes.
struct VectorCurve {
  // The comma belongs to the prefix, so the whole curve name has to match; the hash name follows
  // it in the section title.
  const char* section_prefix;
  CurveId curve;
  // The script looks this name up as an attribute of the ec module, so it has to be spelt as the
  // class is.
  const char* python;
};
constexpr VectorCurve kVectorCurves[] = {
    {"P-192,", CurveId::Prime192v1, "SECP192R1"}, {"P-224,", CurveId::Secp224r1, "SECP224R1"},
    {"P-256,", CurveId::Prime256v1, "SECP256R1"}, {"K-256,", CurveId::Secp256k1, "SECP256K1"},
    {"P-384,", CurveId::Secp384r1, "SECP384R1"},  {"P-521,", CurveId::Secp521r1, "SECP521R1"},
};

// The r and s of the NIST and secp256k1 SigGen vectors on the six curves: decoded from our DER
// and from the raw form to the same padded values, and our DER verifies against the vector's Q.
TEST(EcdsaSignature, SigGenVectorsRoundTripAndVerify) {
  std::vector<testing::VectorRecord> records =
      testing::read_vectors("asymmetric/ECDSA/FIPS_186-3/SigGen.txt", "Msg");
  // The secp256k1 vectors live in a file of their own; once appended, they run through the same
  // loop.
  const auto k256 = testing::read_vectors("asymmetric/ECDSA/SECP256K1/SigGen.txt", "Msg");
  records.insert(records.end(), k256.begin(), k256.end());
  TempDir dir;
  std::string lines;
  size_t count = 0;
  std::set<CurveId> curves_seen;
  for (const auto& record : records) {
    const std::string section = record.get("section");
    const VectorCurve* vc = nullptr;
    for (const auto& c : kVectorCurves) {
      if (section.starts_with(c.section_prefix)) vc = &c;
    }
    // The vector file also has sections for curves outside the table, and these are passed over.
    if (vc == nullptr) continue;
    SCOPED_TRACE(section + " " + record.get("R"));
    const size_t l = prime_length(vc->curve);
    const Bytes r = unhex_number(record.get("R")), s = unhex_number(record.get("S"));
    auto der = EcdsaDecodedSignature::from_r_and_s(r, s).into_der_encoded_signature();
    ASSERT_TRUE(der) << der.error().display();
    // Tries the DER form and the raw form of the same numbers. Both have to give r and s padded to
    // the prime length, since raw halves have to be of equal width.
    for (const Bytes& signature : {*der, concat(left_pad(r, l), left_pad(s, l))}) {
      auto decoded = EcdsaDecodedSignature::from_signature_and_curve_id(signature, vc->curve);
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(decoded->r(), left_pad(r, l));
      EXPECT_EQ(decoded->s(), left_pad(s, l));
    }
    // Takes what follows the comma, such as SHA-256; the script removes the hyphen to get the
    // class name SHA256.
    const std::string hash = section.substr(section.find(',') + 1);
    // The script splits a line at blanks into six fields, so none of them may be empty or contain
    // a blank.
    lines += std::string(vc->python) + " " + hash + " " + record.get("Qx") + " " + record.get("Qy") +
             " " + record.get("Msg") + " " + hex(*der) + "\n";
    curves_seen.insert(vc->curve);
    ++count;
  }
  // Together with the count below this shows that the vectors were really read and that no curve
  // was silently skipped.
  EXPECT_EQ(curves_seen.size(), 6u);
  ASSERT_GT(count, 300u);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir.file("signatures.txt")) << lines;
  const std::string out = testing::python(dir, R"(
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes
good = 0
for line in open(')" + dir.file("signatures.txt") + R"('):
    curve, hash_name, qx, qy, msg, der = line.split()
    h = getattr(hashes, hash_name.replace('-', ''))()
    key = ec.EllipticCurvePublicNumbers(int(qx, 16), int(qy, 16), getattr(ec, curve)()).public_key()
    key.verify(bytes.fromhex(der), bytes.fromhex(msg), ec.ECDSA(h))
    good += 1
print(good)
)");
  // verify raises an exception on a bad signature and the script then ends before it prints, so
  // the number appears only if the whole file verified.
  EXPECT_EQ(std::stoul(out), count);
}

// P-256 order n.
const Bytes kOrder256 = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

// A DER INTEGER of the given content bytes (taken as they are), and a SEQUENCE.
Bytes der_integer(const Bytes& content) { return testing::der_tlv(0x02, content); }
Bytes der_sequence(const Bytes& content) { return testing::der_tlv(0x30, content); }

// One row of the decoding table: the input, and either the two padded halves or the error it must
// produce.
struct DecodeCase {
  const char* name;
  CurveId curve;
  Bytes signature;
  // Expected r and s, or the expected error text.
  Bytes r, s;
  // An empty text means that decoding must succeed and that r and s are to be compared.
  std::string error;
  // Set when the numbers themselves are at fault. If it is empty in a failing row, the error must
  // be of the InvalidLength kind.
  std::optional<EcdsaSignatureValidationError::Kind> validation;
};

TEST(EcdsaSignature, DecodingRules) {
  const Bytes a(32, 0x11), b(32, 0x22), a31(31, 0x33), b31(31, 0x44);
  const Bytes r30(30, 0x55), s28(28, 0x66);
  // The size is 2 + (2 + 30) + (2 + 28) = 64, exactly two P-256 halves. The input fits both forms,
  // and the row below expects it to be read as DER.
  const Bytes der64 = der_sequence(concat(der_integer(r30), der_integer(s28)));
  ASSERT_EQ(der64.size(), 64u);
  // The byte 77 has its top bit clear, so 65 of them form a valid positive INTEGER that is one
  // byte shorter than the P-521 prime and needs padding.
  Bytes r65(65, 0x77);
  const Bytes der521 = der_sequence(concat(der_integer(r65), der_integer(Bytes{0x01})));
  Bytes der_trailing = der_sequence(concat(der_integer(Bytes(28, 0x12)), der_integer(Bytes(28, 0x13))));
  ASSERT_EQ(der_trailing.size(), 64u - 2);
  // 62 bytes of DER and two more make 64 again, so the input has the length of a raw signature.
  der_trailing.insert(der_trailing.end(), {0xAB, 0xCD});
  Bytes long_form{0x30, 0x81, 0x06};
  const Bytes small = concat(der_integer(Bytes{0x05}), der_integer(Bytes{0x06}));
  long_form.insert(long_form.end(), small.begin(), small.end());  // 9 bytes: read as raw, odd
  // 33 bytes are one more than a P-256 number may have. 7F keeps the INTEGER positive and minimal,
  // so the structure is valid DER and fails on the length of r.
  const Bytes too_long_r = der_sequence(concat(der_integer(Bytes(33, 0x7F)), der_integer(Bytes{0x01})));
  // The content FF stands for -1. The structure is 30 06 02 01 FF 02 01 01, eight bytes, which the
  // raw reading splits into 30 06 02 01 and FF 02 01 01.
  const Bytes negative_r = der_sequence(concat(der_integer(Bytes{0xFF}), der_integer(Bytes{0x01})));
  using VK = EcdsaSignatureValidationError::Kind;
  // Input that is strict DER is read as DER, and other input as raw halves. Raw input must have an
  // even length of at most 2L, and the halves are padded to L. After that r and s must be above
  // zero and below the order, with r checked first. Empty input has an even length, so it passes
  // the length rules and fails because r is zero.
  const std::vector<DecodeCase> cases = {
      {"64 raw bytes split in halves", CurveId::Prime256v1, concat(a, b), a, b, "", {}},
      {"62 raw bytes padded", CurveId::Prime256v1, concat(a31, b31), left_pad(a31, 32),
       left_pad(b31, 32), "", {}},
      {"odd length", CurveId::Prime256v1, Bytes(63, 1), {}, {},
       "The length of signature is invalid. Reason: Signature length must be even", {}},
      {"longer than 2L", CurveId::Prime256v1, Bytes(66, 1), {}, {},
       "The length of signature is invalid. Reason: The total signature length 66 is larger than "
       "double of prime length 64",
       {}},
      {"empty", CurveId::Prime256v1, {}, {}, {}, "`r` is invalid because it is not positive",
       VK::RIsNotPositive},
      {"r equal to the order", CurveId::Prime256v1, concat(kOrder256, b), {}, {},
       "`r` is invalid because it should be smaller than order", VK::InvalidRComparingToOrder},
      {"s zero", CurveId::Prime256v1, concat(a, Bytes(32, 0)), {}, {},
       "`s` is invalid because it is not positive", VK::SIsNotPositive},
      {"s equal to the order", CurveId::Prime256v1, concat(a, kOrder256), {}, {},
       "`s` is invalid because it should be smaller than order", VK::InvalidSComparingToOrder},
      {"DER that is also 2L long is DER", CurveId::Prime256v1, der64, left_pad(r30, 32),
       left_pad(s28, 32), "", {}},
      {"P-521 DER r of 65 bytes", CurveId::Secp521r1, der521, left_pad(r65, 66),
       left_pad(Bytes{1}, 66), "", {}},
      {"DER integer longer than L", CurveId::Prime256v1, too_long_r, {}, {},
       "The length of signature is invalid. Reason: The length of `r` or `s` 33 is larger than the "
       "prime length 32",
       {}},
      // A DER structure followed by other bytes is not a DER signature: the whole input is raw.
      {"DER prefix with trailing bytes", CurveId::Prime256v1, der_trailing,
       Bytes(der_trailing.begin(), der_trailing.begin() + 32),
       Bytes(der_trailing.begin() + 32, der_trailing.end()), "", {}},
      // A long-form length where the short form fits is not DER.
      {"BER length form", CurveId::Prime256v1, long_form, {}, {},
       "The length of signature is invalid. Reason: Signature length must be even", {}},
      // libcrypto reads a negative INTEGER as its magnitude, which re-encodes differently: such
      // a structure is no DER signature, and its bytes are r || s.
      {"negative DER r", CurveId::Prime256v1, negative_r, left_pad(Bytes(negative_r.begin(), negative_r.begin() + 4), 32),
       left_pad(Bytes(negative_r.begin() + 4, negative_r.end()), 32), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvelant::testing::LogCapture log;
    auto decoded = EcdsaDecodedSignature::from_signature_and_curve_id(c.signature, c.curve);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(hex(decoded->r()), hex(c.r));
      EXPECT_EQ(hex(decoded->s()), hex(c.s));
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), c.error);
    // The validation error is wrapped in the creation error, so the outer kind is checked first
    // and the inner error is then fetched by its type.
    if (c.validation) {
      ASSERT_EQ(decoded.error().kind(), EcdsaDecodedSignatureCreationError::Kind::Validation);
      const auto* inner = decoded.error().inner()->as<EcdsaSignatureValidationError>();
      // Has to stop the test here, because the lines below dereference the pointer.
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->kind(), *c.validation);
      EXPECT_EQ(inner->error_cause(), core::ErrorCause::CallerError);
      EXPECT_FALSE(inner->retryable());
    } else {
      EXPECT_EQ(decoded.error().kind(), EcdsaDecodedSignatureCreationError::Kind::InvalidLength);
    }
  }
  // Decodes the overlong r once more with a fresh capture, to check that the log names r as the
  // number that did not fit and holds no second message.
  orvelant::testing::LogCapture log;
  EXPECT_FALSE(EcdsaDecodedSignature::from_signature_and_curve_id(too_long_r, CurveId::Prime256v1));
  EXPECT_EQ(log.messages(util::log::Level::Error),
            std::vector<std::string>{"Failed to convert `r` from big number to padded vector"});
}

// Leading zero bytes of r and s never reach the DER form, which equals what libcrypto writes.
TEST(EcdsaSignature, EncodingIsMinimal) {
  // Both numbers start with zero bytes: two surplus ones in r, and in s a single one that DER
  // needs.
  const Bytes r = unhex("00000102030405"), s = unhex("00ff");
  auto padded = EcdsaDecodedSignature::from_r_and_s(r, s);
  EXPECT_EQ(padded.r(), r);  // kept as given
  auto der = padded.into_der_encoded_signature();
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, *EcdsaDecodedSignature::from_r_and_s(unhex("0102030405"), unhex("ff"))
                       .into_der_encoded_signature());
  // The expected bytes come from libcrypto itself. ECDSA_SIG_set0 hands the two numbers over to
  // sig, which frees them, so they have no owner of their own here.
  EcdsaSigPtr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  Bytes expected(static_cast<size_t>(i2d_ECDSA_SIG(sig.get(), nullptr)));
  // i2d_ECDSA_SIG advances the pointer it is given, so it gets a copy. The call above with a null
  // pointer just returned the size.
  unsigned char* p = expected.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  EXPECT_EQ(*der, expected);
  // The content is 7 bytes for r and 4 for s, 11 in all, hence 0b. s keeps one 00 before ff,
  // because without it the INTEGER would be negative.
  EXPECT_EQ(*der, unhex("300b0205010203040502 0200ff"));
}

}  // namespace
}  // namespace orvelant::crypto
