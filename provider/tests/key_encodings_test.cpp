// PKCS #8 and X.509 keys: what we encode loads in python3-cryptography and passes `openssl pkey
// -check` with the same numbers; what python3-cryptography, openssl and the DER_Serialization
// vectors encode decodes here to the same numbers; keys of the wrong type or curve are refused.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/internal.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/ec_point.h"
#include "orvelant/crypto/ecdsa_signature.h"
#include "orvelant/crypto/private_key_info.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/crypto/rsa_pss_padding.h"
#include "tests/crypto_oracle.h"

namespace orvelant::crypto {
namespace {

using core::BigEndianUnsignedBigInteger;
using testing::Bytes;
using testing::hex;
using testing::TempDir;
using testing::unhex;
using testing::unhex_number;

// std::span has no equality operator, so views are copied into a vector before the checks compare
// them. The copy also outlives the key it came from.
Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Python that prints the eight numbers of an RSA private key `key` in hex, one line.
constexpr const char* kPrintRsaNumbers = R"(
def numbers(key):
    p = key.private_numbers()
    return ' '.join(format(v, 'x') for v in (p.public_numbers.n, p.public_numbers.e, p.d, p.p, p.q,
                                             p.dmp1, p.dmq1, p.iqmp))
)";

// Splits one line printed by numbers() into its eight values, in the order n, e, d, p, q, dmp1,
// dmq1, iqmp. That order is fixed by kPrintRsaNumbers, and numbers_of uses it too, so the arrays
// can be compared slot by slot. A line with too few words is not reported here; it shows up later
// as unequal numbers.
std::array<Bytes, 8> read_numbers(const std::string& line) {
  std::istringstream in(line);
  std::array<Bytes, 8> out;
  for (auto& v : out) {
    // Declared inside the loop so that a failed read leaves an empty string and not the previous
    // number.
    std::string h;
    in >> h;
    v = unhex_number(h);
  }
  return out;
}

// Lists a decoded key in the same order as read_numbers. Any change of order has to be made in the
// Python text, here and in the encoder call of the first test together.
std::array<Bytes, 8> numbers_of(const rsa::RsaPrivateKey& key) {
  EXPECT_TRUE(key.crt);
  // EXPECT_TRUE records the failure but carries on, so this return keeps the next line from
  // dereferencing an empty optional. The eight empty values returned then fail the caller's
  // comparison as well.
  if (!key.crt) return {};
  const auto& c = *key.crt;
  return {key.n, key.e, bytes_of(key.d), bytes_of(c.p), bytes_of(c.q), bytes_of(c.dmp1),
          bytes_of(c.dmq1), bytes_of(c.iqmp)};
}

// Sends one key round a full circle: Python generates it, our encoder writes it, openssl checks
// it, Python loads it again, and our decoder reads it. The same eight numbers must come out at
// each reading.
TEST(Pkcs8, RsaComponentsLoadInPythonAndOpenssl) {
  TempDir dir;
  const std::string made = testing::python(dir, std::string(kPrintRsaNumbers) + R"(
from cryptography.hazmat.primitives.asymmetric import rsa
print(numbers(rsa.generate_private_key(public_exponent=65537, key_size=2048)))
)");
  const auto numbers = read_numbers(made);
  // The arguments follow the array, slots 0 to 7. Swapping two of them, say p and q, still
  // compiles because they all have one type; the openssl check and the comparisons below are what
  // catch it.
  auto der = private_key_info::from_rsa_private_key_components_to_private_key_info_der_encoding(
      BigEndianUnsignedBigInteger(numbers[0]), BigEndianUnsignedBigInteger(numbers[1]),
      BigEndianUnsignedBigInteger(numbers[2]), BigEndianUnsignedBigInteger(numbers[3]),
      BigEndianUnsignedBigInteger(numbers[4]), BigEndianUnsignedBigInteger(numbers[5]),
      BigEndianUnsignedBigInteger(numbers[6]), BigEndianUnsignedBigInteger(numbers[7]));
  ASSERT_TRUE(der) << der.error().display();
  const std::string path = dir.file("rsa.p8");
  testing::write_file(path, der->inner_secret());
  // With -check openssl verifies that the numbers belong together, and a zero exit status means
  // they do. ASSERT stops the test here, since loading a refused file in Python would only add a
  // second, less direct failure.
  ASSERT_EQ(testing::run("openssl pkey -inform DER -check -noout -in " + path + " >/dev/null"), 0);
  const std::string loaded = testing::python(dir, std::string(kPrintRsaNumbers) + R"(
from cryptography.hazmat.primitives import serialization as s
print(numbers(s.load_der_private_key(open(')" + path + R"(', 'rb').read(), None)))
)");
  // Compares numbers and not text, so the spelling of the hex digits plays no part.
  EXPECT_EQ(read_numbers(loaded), numbers);

  // Reads the encoded bytes from memory, not from the file, which closes the circle without
  // outside tools.
  auto decoded = rsa::RsaPrivateKey::from_pkcs8_encoded_bytes(der->inner_secret());
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(numbers_of(*decoded), numbers);
}

// Python makes one private value for each curve, our code encodes it and reads it back inside the
// loop, and a single Python run at the end loads all the files together.
TEST(Pkcs8, EcScalarsLoadInPythonAndOpenssl) {
  TempDir dir;
  const std::string made = testing::python(dir, R"(
from cryptography.hazmat.primitives.asymmetric import ec
for curve in (ec.SECP192R1(), ec.SECP256R1(), ec.SECP256K1(), ec.SECP224R1(), ec.SECP384R1(),
              ec.SECP521R1()):
    print(format(ec.generate_private_key(curve).private_numbers().private_value, 'x'))
)");
  std::istringstream in(made);
  std::string files;
  std::vector<Bytes> scalars;
  // The values are matched to curves by position alone, so the curve list in the Python text must
  // have the order of kCurves. A row added to kCurves without a curve in that list runs out of
  // input and fails at the read below.
  for (const CurveRow& row : kCurves) {
    SCOPED_TRACE(row.name);
    std::string h;
    ASSERT_TRUE(in >> h);
    // Python prints no leading zeros, so the number of digits can be odd: a full 521-bit value
    // takes 131 of them. That is why the text goes through unhex_number and not unhex.
    const Bytes scalar = unhex_number(h);
    auto key = private_key_info::EcPrivateKey::create(row.id, scalar);
    ASSERT_TRUE(key) << key.error().display();
    // The call consumes the key, hence the move; key must not be used after it.
    auto der = std::move(*key).into_private_key_info_der_encoding();
    ASSERT_TRUE(der) << der.error().display();
    const Bytes blob = bytes_of(der->inner_secret());
    // Named curve: the algorithm identifier is id-ecPublicKey followed by the curve's OID.
    Bytes named = unhex("06072A8648CE3D0201");
    // The curve's identifier has to come with its own tag and length, because the search below
    // looks for both identifiers back to back as they stand in the DER. A key with explicit
    // parameters would have a SEQUENCE in this place and would not match.
    const auto oid = get_der_encoded_oid(row.id);
    named.insert(named.end(), oid.begin(), oid.end());
    EXPECT_NE(std::search(blob.begin(), blob.end(), named.begin(), named.end()), blob.end());
    const std::string path = dir.file(std::string(row.name) + ".p8");
    testing::write_file(path, blob);
    EXPECT_EQ(testing::run("openssl pkey -inform DER -check -noout -in " + path + " >/dev/null"), 0);
    // Builds the inside of a Python list literal, for example 'a.p8','b.p8', and Python accepts
    // the trailing comma.
    files += "'" + path + "',";
    scalars.push_back(scalar);

    // Decodes the blob just written and expects the same curve and the same private value.
    auto back = ec::EcPrivateKey::from_pkcs8_encoded_bytes(blob);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->curve, row.id);
    EXPECT_EQ(bytes_of(back->private_scalar), scalar);
    // The decoded key must carry the parameters that the wrapper builds from the curve's
    // identifier alone. If the wrapper refuses the identifier, value() throws and the test fails.
    EXPECT_EQ(back->parameters,
              ec::EcParameterWrapper::from_ec_param(get_der_encoded_oid(row.id)).value().into_inner());
  }
  // One interpreter run loads all the files, in the order in which the loop above added them, and
  // prints a curve name and a value for each.
  const std::string loaded = testing::python(dir, R"(
from cryptography.hazmat.primitives import serialization as s
for path in [)" + files + R"(]:
    key = s.load_der_private_key(open(path, 'rb').read(), None)
    print(key.curve.name, format(key.private_numbers().private_value, 'x'))
)");
  std::istringstream out(loaded);
  // An ASSERT that fails in the first loop leaves the test, so at this point scalars holds one
  // entry for each row and the index stays in range.
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    std::string curve, value;
    ASSERT_TRUE(out >> curve >> value);
    // The curve name is read only to label a failure; it is not compared.
    EXPECT_EQ(unhex_number(value), scalars[i]) << curve;
  }
}

// A private value must lie between 1 and the group order minus 1. The four inputs sit just outside
// that range: no bytes at all, zero, the order itself and the order plus one.
TEST(Pkcs8, RefusedScalarsAndKeys) {
  using K = EcPrivateKeyInitError::Kind;
  const Bytes order = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  Bytes above = order;
  // The last byte goes from 0x51 to 0x52, so there is no carry to pass on.
  above.back() += 1;
  for (const Bytes& scalar : {Bytes{}, Bytes(32, 0), order, above}) {
    SCOPED_TRACE(hex(scalar));
    auto key = private_key_info::EcPrivateKey::create(CurveId::Prime256v1, scalar);
    ASSERT_FALSE(key);
    // The refusal may come from either of two steps, the check of the private value or the
    // calculation of the public point. Both kinds are accepted here, but the cause must be
    // SystemError in either case.
    EXPECT_TRUE(key.error().kind() == K::PrivateKeyVerification ||
                key.error().kind() == K::PublicKeyPointCalculation)
        << key.error().debug();
    EXPECT_EQ(key.error().error_cause(), core::ErrorCause::SystemError);
  }
  // A null key pointer must come back as an error value blamed on the caller, and not be
  // dereferenced.
  auto null = private_key_info::from_pkey_ptr_to_private_key_info_der_encoding(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().display(), "Null pkey provided for encoding operation not permitted.");
  EXPECT_EQ(null.error().error_cause(), core::ErrorCause::CallerError);
}

// Reads the same two vector files with Python and with our decoder and compares the results.
// Python prints three lines: the eight private numbers, then n and e, then the public key encoded
// again.
TEST(Pkcs8, VectorFilesDecode) {
  TempDir dir;
  const std::string rsa_path = testing::vector_path("asymmetric/DER_Serialization/unenc-rsa-pkcs8.der");
  const std::string pub_path = testing::vector_path("asymmetric/DER_Serialization/rsa_public_key.der");
  const std::string out = testing::python(dir, std::string(kPrintRsaNumbers) + R"(
from cryptography.hazmat.primitives import serialization as s
print(numbers(s.load_der_private_key(open(')" + rsa_path + R"(', 'rb').read(), None)))
pub = s.load_der_public_key(open(')" + pub_path + R"(', 'rb').read())
n = pub.public_numbers()
print(format(n.n, 'x'), format(n.e, 'x'))
print(pub.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
)");
  std::istringstream in(out);
  std::string line, n, e, spki;
  // getline has to come first: it takes the whole line of eight numbers with its line break, and
  // the word reads that follow then start on the second line.
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_TRUE(in >> n >> e >> spki);

  auto key = rsa::RsaPrivateKey::from_pkcs8_encoded_bytes(testing::read_file(rsa_path));
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(numbers_of(*key), read_numbers(line));

  auto pub = rsa::RsaPublicKey::from_x509_encoded_bytes(testing::read_file(pub_path));
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(pub->n, unhex_number(n));
  EXPECT_EQ(pub->e, unhex_number(e));
  // Encodes the decoded numbers again, so a fault in either direction shows up in the comparison
  // below.
  auto encoded = rsa::from_rsa_pubic_key_components_to_public_key_info_der_encoding(pub->n, pub->e);
  ASSERT_TRUE(encoded) << encoded.error().display();
  // The reference is Python's own SubjectPublicKeyInfo output and not the bytes of the vector
  // file, so the check does not depend on how that file is laid out.
  EXPECT_EQ(hex(*encoded), spki);
}

// A SubjectPublicKeyInfo of an RSA key with the given numbers, written by hand (no check of the
// numbers).
Bytes rsa_spki(const Bytes& n, const Bytes& e) {
  using testing::concat;
  using testing::der_tlv;
  // The inner key is a SEQUENCE (0x30) of two INTEGERs (0x02), n and then e. The bytes go in as
  // given, so a first byte of 0x80 or more would read as a negative number; the callers here pass
  // only 0 and 3.
  const Bytes key = der_tlv(0x30, concat(der_tlv(0x02, n), der_tlv(0x02, e)));
  // The fixed bytes are the algorithm identifier for RSA with its NULL parameter. The key sits in
  // a BIT STRING (0x03), whose content starts with a count of unused bits, here 0.
  return der_tlv(0x30, concat(unhex("300d06092a864886f70d0101010500"), der_tlv(0x03, concat(Bytes{0}, key))));
}

// Feeds each decoder a key of the other type, damaged input and numbers of zero, after one good
// PEM key has shown that the accepted path works.
TEST(Keys, PemWrongTypesAndEmptyNumbers) {
  TempDir dir;
  // PEM text has several lines, so it is printed as hex; each item is then a single word that the
  // stream can read.
  const std::string out = testing::python(dir, R"(
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(public_exponent=3, key_size=1024)
e = ec.generate_private_key(ec.SECP256R1())
for k in (r, e):
    print(k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo).hex())
    print(k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
    print(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
print(format(r.public_key().public_numbers().n, 'x'))
)");
  std::istringstream in(out);
  // The order follows the Python loop: PEM, public DER and PKCS #8 for the RSA key, the same three
  // for the EC key, and last the RSA modulus.
  std::string rsa_pem, rsa_spki_hex, rsa_p8, ec_pem, ec_spki, ec_p8, n;
  ASSERT_TRUE(in >> rsa_pem >> rsa_spki_hex >> rsa_p8 >> ec_pem >> ec_spki >> ec_p8 >> n);
  auto text = [](const std::string& h) {
    const Bytes b = unhex(h);
    return std::string(b.begin(), b.end());
  };

  auto pem = rsa::RsaPublicKey::from_pem_key(text(rsa_pem));
  ASSERT_TRUE(pem) << pem.error().display();
  EXPECT_EQ(pem->n, unhex_number(n));
  EXPECT_EQ(pem->e, Bytes{3});

  using PK = rsa::RsaPublicKeyConversionError::Kind;
  // The first input is well-formed PEM with the wrong kind of key, the other two contain no PEM
  // block. All three must end in the same error kind.
  const std::pair<std::string, const char*> bad_pem[] = {
      {text(ec_pem), "an EC key"}, {"not a key", "no PEM block"}, {"", "nothing"}};
  for (const auto& [input, what] : bad_pem) {
    SCOPED_TRACE(what);
    auto refused = rsa::RsaPublicKey::from_pem_key(input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PK::PemDecode);
    // Only the fixed beginning is compared, because the words after it come from OpenSSL and can
    // differ between its releases.
    EXPECT_TRUE(refused.error().display().starts_with(
        "Failed to decode the PEM formatted RSA public key. Reason: error:"))
        << refused.error().display();
  }
  auto ec_as_rsa = rsa::RsaPublicKey::from_x509_encoded_bytes(unhex(ec_spki));
  ASSERT_FALSE(ec_as_rsa);
  EXPECT_EQ(ec_as_rsa.error().kind(), PK::X509Decode);
  EXPECT_NE(ec_as_rsa.error().display().find("expecting an rsa key"), std::string::npos);

  auto ec_p8_as_rsa = rsa::RsaPrivateKey::from_pkcs8_encoded_bytes(unhex(ec_p8));
  ASSERT_FALSE(ec_p8_as_rsa);
  EXPECT_TRUE(ec_p8_as_rsa.error().display().starts_with(
      "Failed to decode the PKCS8 encoded RSA private key. Reason: "));
  // The same mistake the other way round: an RSA key offered to the EC decoder.
  auto rsa_p8_as_ec = ec::EcPrivateKey::from_pkcs8_encoded_bytes(unhex(rsa_p8));
  ASSERT_FALSE(rsa_p8_as_ec);
  EXPECT_EQ(rsa_p8_as_ec.error().kind(), ec::EcPrivateKeyFromPkcs8EncodedBytesError::Kind::Decode);
  EXPECT_TRUE(rsa_p8_as_ec.error().display().starts_with(
      "Failed to decode the PKCS8 encoded EC private key. Reason: "));
  auto rsa_as_ec = ec::EcPublicKey::from_der_encoded_bytes(unhex(rsa_spki_hex));
  ASSERT_FALSE(rsa_as_ec);
  EXPECT_EQ(rsa_as_ec.error().kind(), ec::EcPublicKeyFromDerEncodedBytesError::Kind::Decode);

  // Truncated blobs.
  Bytes cut = unhex(rsa_p8);
  // The outer SEQUENCE still announces its full length while half of the bytes are gone, so both
  // decoders must refuse the blob whichever key type they expect.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(rsa::RsaPrivateKey::from_pkcs8_encoded_bytes(cut));
  EXPECT_FALSE(ec::EcPrivateKey::from_pkcs8_encoded_bytes(cut));
  // A lone 0x30 is a tag without a length, and the next line offers not even a tag.
  EXPECT_FALSE(rsa::RsaPublicKey::from_x509_encoded_bytes(Bytes{0x30}));
  EXPECT_FALSE(ec::EcPublicKey::from_der_encoded_bytes(Bytes{}));

  // Empty numbers: e is checked before n.
  auto no_n = rsa::RsaPublicKey::from_x509_encoded_bytes(rsa_spki(Bytes{0}, Bytes{3}));
  ASSERT_FALSE(no_n);
  EXPECT_EQ(no_n.error().display(), "The value of Modulus (n) cannot be empty");
  auto neither = rsa::RsaPublicKey::from_x509_encoded_bytes(rsa_spki(Bytes{0}, Bytes{0}));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().display(), "The value of PublicExponent (e) cannot be empty");
}

// Keys on a named curve outside the six, and keys with explicit domain parameters (even of a
// supported curve), are refused with the two unsupported-curve texts.
TEST(Keys, UnsupportedCurves) {
  TempDir dir;
  struct Source {
    const char* what;
    std::string ecparam;
    std::string reason;
  };
  // The number of the brainpool curve is looked up in the linked OpenSSL and not written out here.
  // The explicit key describes P-256 itself, yet it names no curve, so the decoder has no
  // identifier to go by.
  const Source sources[] = {
      {"brainpoolP256r1", "-name brainpoolP256r1",
       "Nid Nid(" + std::to_string(OBJ_sn2nid("brainpoolP256r1")) + ") is not supported."},
      {"explicit P-256", "-name prime256v1 -param_enc explicit",
       "Unable to determine curve ID of the provided encoded bytes"},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.what);
    // Both rounds use the same three file names. Each command is therefore asserted: a failure
    // must not let the second round read files left by the first.
    const std::string key = dir.file("key.pem"), pub = dir.file("pub.der"), p8 = dir.file("key.p8");
    ASSERT_EQ(testing::run("openssl ecparam -genkey -noout " + s.ecparam + " -out " + key), 0);
    ASSERT_EQ(testing::run("openssl pkey -in " + key + " -pubout -outform DER -out " + pub), 0);
    ASSERT_EQ(testing::run("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out " + p8), 0);
    // The public and the private decoder must give the same text for the same curve.
    const std::string expected = "Provided EC curve is unsupported. Reason: " + s.reason;
    auto public_key = ec::EcPublicKey::from_der_encoded_bytes(testing::read_file(pub));
    ASSERT_FALSE(public_key);
    EXPECT_EQ(public_key.error().display(), expected);
    auto private_key = ec::EcPrivateKey::from_pkcs8_encoded_bytes(testing::read_file(p8));
    ASSERT_FALSE(private_key);
    EXPECT_EQ(private_key.error().display(), expected);
  }
}

// Covers the three outcomes of crt_values: all five pointers null, all five set, and a mixture.
TEST(Keys, CrtValuesAreAllOrNone) {
  BignumPtr one(BN_new()), zero(BN_new());
  BN_one(one.get());
  BN_zero(zero.get());
  // The empty braces set all five pointers to null. That is a success without CRT values, so the
  // outer result holds a value and the optional inside it is empty.
  const BIGNUM* none[5] = {};
  EXPECT_FALSE(detail::crt_values(none).value().has_value());
  // Slot 2 is dmp1 and slot 4 is iqmp. The array only borrows the pointers; one and zero own the
  // numbers and must outlive the call.
  const BIGNUM* all[5] = {one.get(), one.get(), zero.get(), one.get(), one.get()};
  auto values = detail::crt_values(all);
  // Two questions in one: did the call succeed, and did it yield values.
  ASSERT_TRUE(values && *values);
  EXPECT_TRUE((*values)->dmp1.empty());  // zero is present, and empty
  EXPECT_EQ(bytes_of((*values)->iqmp), Bytes{1});
  // Three slots are null, and the error names the first of them: index 2, which kCrtNames turns
  // into dmp1.
  const BIGNUM* no_dmp1[5] = {one.get(), one.get(), nullptr, nullptr, nullptr};
  auto missing = detail::crt_values(no_dmp1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(rsa::kCrtNames[missing.error()], "PrimeExponentP (dmp1)");
  // The index found above becomes the argument of the public error, which puts the component's
  // name into its text.
  EXPECT_EQ(rsa::RsaPrivateKeyFromPkcs8EncodedBytesError(
                rsa::RsaPrivateKeyFromPkcs8EncodedBytesError::Kind::MissingCrtValue,
                {rsa::kCrtNames[missing.error()]})
                .display(),
            "The CRT component PrimeExponentP (dmp1) is required but it is missing");
}

// Every table of the host encodings: one row per kind, each with its own name and a text.
template <typename... Kinds>
void check_tables() {
  (
      [] {
        // Each table is handled in a lambda call of its own, so this trace ends with its table and
        // a failure names only the table it belongs to.
        SCOPED_TRACE(std::string(Kinds::kTypeName));
        std::set<std::string_view> names;
        for (const auto& row : Kinds::kVariants) {
          EXPECT_FALSE(row.text.empty()) << row.name;
          // insert returns false in second when the name is already in the set, which is how a
          // duplicate is found.
          EXPECT_TRUE(names.insert(row.name).second) << "name used twice: " << row.name;
        }
      }(),
      ...);
}

// The list is kept by hand: a family of errors that is not named here is not checked.
TEST(ErrorTables, HostEncodingFamilies) {
  check_tables<NidToCurveIdConversionErrorKinds, EcKeyCurveInitErrorKinds, CurveIdInitErrorKinds,
               EcKeyParamsToEcGroupConversionErrorKinds, PrimeRetrievalErrorKinds,
               UnCompressedEcPointInitErrorKinds, UnCompressedEcPointInitFromUncompressedBytesErrorKinds,
               UnCompressedEcPointInitFromDerUncompressedBytesErrorKinds, CheckDerEncodedEcPointErrorKinds,
               DecodeDerEncodedPointKinds, DerEncodedEcPointInitErrorKinds,
               DerEncodedEcPointExtractionErrorKinds, UnCompressedEcPointConversionErrorKinds,
               UnCompressedEcPointDerEncodingErrorKinds, EcPublicKeyCheckErrorKinds,
               UnCompressedEcPointInitFromCoordinatesErrorKinds, EcPointWrapperInitErrorKinds,
               EcPointCoordRetrievalErrorKinds, EcPublicKeyToOpenSSLDerEncodedBytesErrorKinds,
               EcdsaSignatureValidationErrorKinds, EcdsaDecodedSignatureCreationErrorKinds,
               EcdsaEncodedSignatureCreationErrorKinds, RsaPkcsPssPaddingInitializationErrorKinds,
               RsaPkcsPssSignPaddingErrorKinds, RsaPkcsPssVerifyPaddingErrorKinds,
               PrivateKeyInfoEncodingErrorKinds, EcPrivateKeyInitErrorKinds,
               EcPrivateKeyEncodingErrorKinds, RsaPrivateKeyInfoEncodingErrorKinds,
               rsa::RsaPrivateKeyFromPkcs8EncodedBytesErrorKinds, rsa::RsaPublicKeyConversionErrorKinds,
               rsa::RsaPublicKeyInfoEncodingErrorKinds, ec::EcPublicKeyFromDerEncodedBytesErrorKinds,
               ec::EcParameterFromEcGroupErrorKinds, ec::EcPrivateKeyFromPkcs8EncodedBytesErrorKinds,
               ec::EcParameterFromOIDErrorKinds>();
}

// Kinds that wrap another error answer with its cause and retry flag where the tables say so.
TEST(ErrorTables, WrappedCausesAndRetryFlags) {
  // A read error of the BIO: its own cause and flag (a system error that may be retried).
  const PrivateKeyInfoEncodingError read(
      PrivateKeyInfoEncodingError::Kind::ReadBioError,
      BioReadError(BioReadError::Kind::InvalidDataLength, {-1}));
  // The text, the cause and the retry flag all come from the wrapped read error; the outer error
  // adds no words of its own.
  EXPECT_EQ(read.error_cause(), core::ErrorCause::SystemError);
  EXPECT_TRUE(read.retryable());
  EXPECT_EQ(read.display(), "Failed to convert data length -1 to u64.");
  const EcPrivateKeyEncodingError encoding(EcPrivateKeyEncodingError::Kind::Encoding,
                                           PrivateKeyInfoEncodingError(
                                               PrivateKeyInfoEncodingError::Kind::NullPKeyPointer));
  // CallerError belongs to the inner null-pointer kind and reaches the caller through the wrapper.
  // Since the wrapper shows the inner error as itself, it reports no separate source.
  EXPECT_EQ(encoding.error_cause(), core::ErrorCause::CallerError);
  EXPECT_EQ(encoding.source(), nullptr);
  EXPECT_EQ(encoding.display(), "Null pkey provided for encoding operation not permitted.");
  const EcdsaSignatureValidationError group(EcdsaSignatureValidationError::Kind::EcKeyCurveToEcGroup,
                                            {nid_arg(415), "reason"});
  EXPECT_EQ(group.display(), "Failed to create EcGroup from provided Nid: Nid(415). Reason: reason");
  EXPECT_FALSE(group.retryable());
  // The same error type answers differently here than for the group above: the retry flag belongs
  // to the kind, not to the type.
  EXPECT_TRUE(EcdsaSignatureValidationError(EcdsaSignatureValidationError::Kind::BigNumberInitialization,
                                            {"x"})
                  .retryable());
  // Retried or not, an initialization error shows and causes as itself.
  const RsaPkcsPssSignPaddingError init(
      RsaPkcsPssSignPaddingError::Kind::Initialization,
      RsaPkcsPssPaddingInitializationError(RsaPkcsPssPaddingInitializationError::Kind::BitSet, {"e"}));
  EXPECT_EQ(init.display(), "Failed to set bit in modulus. Error: e");
  EXPECT_EQ(init.error_cause(), core::ErrorCause::SystemError);
  EXPECT_EQ(init.source(), nullptr);
}

}  // namespace
}  // namespace orvelant::crypto
