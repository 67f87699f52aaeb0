// Host-side encodings: DigestInfo against RFC 8017 and against what `openssl pkeyutl` signs, the
// ASN.1 wrappers, the fixed-size values and the secure-heap memory BIO.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvelant/crypto/asn1.h"
#include "orvelant/crypto/digest_info.h"
#include "orvelant/crypto/host.h"
#include "orvelant/crypto/mem_bio.h"
#include "orvelant/crypto/rsa_signature.h"
#include "tests/crypto_oracle.h"

namespace orvelant::crypto {
namespace {

using core::DigestMechanism;
using testing::Bytes;
using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::unhex;

// One row per supported digest, shared by the three DigestInfo tests. openssl_name is pasted into
// command lines and file names, so it must be a spelling that openssl accepts. length is the
// digest size in bytes and equals the last byte of prefix, for example 0x14 = 20 for SHA-1.
struct DigestCase {
  DigestMechanism mechanism;
  const char* openssl_name;
  size_t length;
  const char* prefix;  // RFC 8017, section 9.2, note 1
};
// Each prefix holds only for a digest of the row's own length, because its second byte counts
// everything after it: for SHA-1, 0x21 = 33 is the 13 remaining prefix bytes plus 20 digest bytes.
constexpr DigestCase kDigests[] = {
    {DigestMechanism::DigestSha1, "sha1", 20, "30 21 30 09 06 05 2b 0e 03 02 1a 05 00 04 14"},
    {DigestMechanism::DigestSha224, "sha224", 28,
     "30 2d 30 0d 06 09 60 86 48 01 65 03 04 02 04 05 00 04 1c"},
    {DigestMechanism::DigestSha256, "sha256", 32,
     "30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"},
    {DigestMechanism::DigestSha384, "sha384", 48,
     "30 41 30 0d 06 09 60 86 48 01 65 03 04 02 02 05 00 04 30"},
    {DigestMechanism::DigestSha512, "sha512", 64,
     "30 51 30 0d 06 09 60 86 48 01 65 03 04 02 03 05 00 04 40"},
};

// A failed encoding is recorded with its error text and becomes an empty vector, so the caller's
// comparison fails too but its loop goes on to the next digest. ASSERT_TRUE can't be used here
// because it needs a function returning void.
Bytes digest_info(const Bytes& digest, DigestMechanism m) {
  auto der = DigestDataToDerEncoding::from_digest_data_to_der_encoding(digest, m);
  EXPECT_TRUE(der) << (der ? "" : der.error().display());
  return der ? *der : Bytes{};
}

TEST(DigestInfo, PrefixesOfRfc8017) {
  for (const auto& c : kDigests) {
    SCOPED_TRACE(c.openssl_name);
    Bytes digest(c.length);
    // Distinct byte values make a shifted, reversed or truncated digest show up in the comparison.
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    Bytes expected = unhex(c.prefix);
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(digest_info(digest, c.mechanism), expected);
  }
  // The digest length is not checked against the mechanism.
  const Bytes long_digest(32, 0x11);
  // 47 bytes are 2 of outer header, 11 of algorithm identifier and 2 + 32 of octet string. The
  // outer length is therefore 0x2d = 45, not the 0x21 of the table's prefix.
  Bytes sha1_of_32 = digest_info(long_digest, DigestMechanism::DigestSha1);
  ASSERT_EQ(sha1_of_32.size(), 47u);
  EXPECT_EQ(Bytes(sha1_of_32.begin(), sha1_of_32.begin() + 13), unhex("30 2d 30 09 06 05 2b 0e 03 02 1a 05 00"));
  EXPECT_EQ(sha1_of_32[13], 0x04);
  EXPECT_EQ(sha1_of_32[14], 32);
  EXPECT_EQ(digest_info(Bytes(20, 0), DigestMechanism::DigestSha1).size(), 35u);
}

// Digests of any length (the length is not checked) are encoded as libcrypto encodes the same
// X509_SIG, short and long DER length forms alike.
TEST(DigestInfo, AnyLengthAsLibcryptoEncodesIt) {
  for (const auto& c : kDigests) {
    // The lengths straddle the DER length forms. With a SHA-2 algorithm identifier of 15 bytes,
    // 110 gives an outer length of 15 + 2 + 110 = 127, the largest short form; 255 needs one extra
    // length byte inside but two outside, and 70000 needs three.
    for (size_t length : {size_t{0}, size_t{1}, size_t{100}, size_t{108}, size_t{109}, size_t{110}, size_t{200},
                          size_t{255}, size_t{256}, size_t{300}, size_t{70000}}) {
      SCOPED_TRACE(std::string(c.openssl_name) + " " + std::to_string(length));
      Bytes digest(length);
      for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
      X509_SIG* sig = X509_SIG_new();
      ASSERT_NE(sig, nullptr);
      X509_ALGOR* algorithm = nullptr;
      ASN1_OCTET_STRING* value = nullptr;
      // Both pointers refer to parts inside sig, so freeing sig releases them as well.
      X509_SIG_getm(sig, &algorithm, &value);
      // V_ASN1_NULL writes the explicit 05 00 parameters that the prefixes carry; absent
      // parameters would encode differently.
      ASSERT_EQ(X509_ALGOR_set0(algorithm, OBJ_nid2obj(digest_nid(c.mechanism)), V_ASN1_NULL, nullptr), 1);
      ASSERT_EQ(ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size())), 1);
      // With a null output pointer i2d only returns the size, which is used to allocate the
      // buffer.
      const int size = i2d_X509_SIG(sig, nullptr);
      ASSERT_GT(size, 0);
      Bytes expected(static_cast<size_t>(size));
      // i2d advances the pointer it is given past the written bytes, so it gets a copy.
      unsigned char* out = expected.data();
      ASSERT_EQ(i2d_X509_SIG(sig, &out), size);
      X509_SIG_free(sig);
      EXPECT_EQ(digest_info(digest, c.mechanism), expected);
    }
  }
}

// The block that `openssl pkeyutl -verifyrecover` takes out of a PKCS #1 v1.5 signature made over
// a digest by `openssl pkeyutl -sign -pkeyopt digest:...` is the DigestInfo we build.
TEST(DigestInfo, InsideSignaturesMadeByOpenssl) {
  TempDir dir;
  const std::string key = dir.file("key.pem");
  ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key), 0);
  // The temporary stream is flushed and closed at the end of this statement, before openssl reads
  // the file.
  std::ofstream(dir.file("msg")) << "orvelant digest info";
  for (const auto& c : kDigests) {
    SCOPED_TRACE(c.openssl_name);
    const std::string name = c.openssl_name;
    const std::string dgst = dir.file(name + ".dgst"), sig = dir.file(name + ".sig"),
                      rec = dir.file(name + ".rec");
    ASSERT_EQ(run("openssl dgst -" + name + " -binary -out " + dgst + " " + dir.file("msg")), 0);
    // The digest option makes pkeyutl wrap the raw digest in a DigestInfo before padding.
    ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + key + " -pkeyopt digest:" + name + " -in " + dgst +
                  " -out " + sig),
              0);
    // No digest option here: only the padding is stripped, so the whole DigestInfo comes out, 19 +
    // 32 = 51 bytes for SHA-256.
    ASSERT_EQ(run("openssl pkeyutl -verifyrecover -inkey " + key + " -in " + sig + " -out " + rec), 0);
    const Bytes digest = read_file(dgst);
    ASSERT_EQ(digest.size(), c.length);
    EXPECT_EQ(digest_info(digest, c.mechanism), read_file(rec));
  }
}

TEST(Asn1, OctetStringsAndTypes) {
  auto empty = Asn1OctetString::from_non_der_bytes({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->to_der_encoding(), (Bytes{0x04, 0x00}));
  auto content = empty->content();
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->empty());

  auto three = Asn1OctetString::from_non_der_bytes({1, 2, 3});
  ASSERT_TRUE(three);
  const Bytes der = *three->to_der_encoding();
  EXPECT_EQ(der, (Bytes{0x04, 0x03, 1, 2, 3}));
  auto parsed = Asn1OctetString::from_bytes(der);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Bytes(parsed->content()->begin(), parsed->content()->end()), (Bytes{1, 2, 3}));

  auto bad = Asn1OctetString::from_bytes(Bytes{0x02, 0x01, 0x05});  // an INTEGER
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Asn1OctetStringError::Kind::DerToObject);
  EXPECT_TRUE(bad.error().retryable());
  // Only the fixed start of the message is compared, leaving the detail after it free to vary.
  EXPECT_NE(bad.error().display().find("Failed to create Asn1OctetString object from provided byte slice. Error: "),
            std::string::npos);

  auto null_type = Asn1Type::new_as_null();
  ASSERT_TRUE(null_type);
  EXPECT_EQ(ASN1_TYPE_get(null_type->get()), V_ASN1_NULL);
  EXPECT_TRUE(Asn1Object::from_digest_nid(digest_nid(DigestMechanism::DigestSha384)));
  // A negative number is no libcrypto NID, so the object lookup must fail.
  auto none = Asn1Object::from_digest_nid(-5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error_cause(), core::ErrorCause::SystemError);
}

TEST(FixedValues, SignaturesHashesAndNumbers) {
  auto sig = Sha256Rsa2048Signature::from_vec_u8(Bytes(255, 1));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().display(), "Invalid signature length: 255. The valid size is: 256");
  auto good = Sha256Rsa2048Signature::from_vec_u8(Bytes(256, 7));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->len(), 256u);
  EXPECT_EQ(good->as_mut_ptr()[255], 7);

  auto hash = Sha256Hash::from_hashed_vec(Bytes(31, 0));
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().display(), "Invalid hash length: 31. Expected hash length: 32 bytes.");
  EXPECT_TRUE(Sha256Hash::from_hashed_vec(Bytes(32, 0)));

  // Only leading zeros go: an all-zero number becomes empty rather than a single zero, a trailing
  // zero stays, and a high first bit gets no sign byte in front.
  EXPECT_EQ(*trim_big_number_leading_zeros(Bytes{0, 0, 1, 2}), (Bytes{1, 2}));
  EXPECT_TRUE(trim_big_number_leading_zeros(Bytes{0, 0})->empty());
  EXPECT_TRUE(trim_big_number_leading_zeros(Bytes{})->empty());
  EXPECT_EQ(*trim_big_number_leading_zeros(Bytes{0x80, 0}), (Bytes{0x80, 0}));

  // 22 and 24 are the direct neighbours of 23, the one accepted value.
  for (uint8_t t : {20, 21, 22, 24}) EXPECT_FALSE(RecordType::is_application_data(t)) << int(t);
  EXPECT_TRUE(RecordType::is_application_data(23));
  EXPECT_EQ(RecordType{22}.debug(), "HANDSHAKE");
  EXPECT_EQ(RecordType{99}.debug(), "RecordType(99)");
}

TEST(MemBio, HandsBackWhatWasWritten) {
  auto bio = MemBio::create();
  ASSERT_TRUE(bio) << bio.error().display();
  ASSERT_EQ(BIO_write(bio->get(), "secret key bytes", 16), 16);
  // get_buf is called on an rvalue, so the BIO is given up here and must not be used afterwards.
  auto buf = std::move(*bio).get_buf();
  ASSERT_TRUE(buf);
  EXPECT_EQ(std::string(buf->inner_secret().begin(), buf->inner_secret().end()), "secret key bytes");
  // A BIO that was never written to yields an empty buffer, not an error.
  auto empty = MemBio::create();
  ASSERT_TRUE(empty);
  auto nothing = std::move(*empty).get_buf();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->len(), 0u);
}

}  // namespace
}  // namespace orvelant::crypto
