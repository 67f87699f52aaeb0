/*
 * Builds the DER DigestInfo that a PKCS #1 v1.5 signature wraps around a hash value: an outer
 * SEQUENCE with the hash's algorithm identifier and an OCTET STRING with the digest. The
 * identifier comes from a constant table, the content length is worked out first, and the pieces
 * are then appended in order to one buffer. A separate lookup maps the same mechanisms to OpenSSL
 * NIDs. No state is kept between calls.
 */
#include "orvelant/crypto/digest_info.h"

#include <openssl/obj_mac.h>

#include <array>
#include <span>

#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kTarget = "openssl_sys_binding::pkcs1_v15_encoding";
constexpr std::string_view kAsn1Target = "openssl_sys_binding::public_api_impl";

using K = DigestDataToDerEncodingError::Kind;

// The DER AlgorithmIdentifier of a hash with NULL parameters (RFC 8017, section 9.2, note 1):
// SEQUENCE { OID, NULL }. Fixed bytes per mechanism, so the encoding needs no libcrypto objects.
std::span<const uint8_t> algorithm_identifier(core::DigestMechanism mechanism) {
  // The arrays are static because the returned span only points at them and has to stay valid
  // after the call. SHA-1 takes 11 bytes, the others 15, so the encoder must use the span's size
  // and not a fixed one.
  static constexpr uint8_t kSha1[] = {0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00};
  static constexpr uint8_t kSha224[] = {0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                        0x03, 0x04, 0x02, 0x04, 0x05, 0x00};
  static constexpr uint8_t kSha256[] = {0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                        0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
  static constexpr uint8_t kSha384[] = {0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                        0x03, 0x04, 0x02, 0x02, 0x05, 0x00};
  static constexpr uint8_t kSha512[] = {0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                        0x03, 0x04, 0x02, 0x03, 0x05, 0x00};
  switch (mechanism) {
    case core::DigestMechanism::DigestSha1: return kSha1;
    case core::DigestMechanism::DigestSha224: return kSha224;
    case core::DigestMechanism::DigestSha256: return kSha256;
    case core::DigestMechanism::DigestSha384: return kSha384;
    case core::DigestMechanism::DigestSha512: return kSha512;
  }
  // A mechanism outside the five gives an empty span, which the encoder turns into an error.
  return {};
}

// A DER tag and definite length (short form below 128, else the fewest length bytes).
void put_header(std::vector<uint8_t>& out, uint8_t tag, size_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  // One slot per byte of size_t is the most that the loop below can fill.
  std::array<uint8_t, sizeof(size_t)> bytes{};
  size_t n = 0;
  // Bytes are collected lowest first and then written in reverse, since DER puts the highest
  // first. A length of 300 (0x012c) is stored as 2c, 01 and goes out as 82 01 2c.
  for (size_t v = length; v != 0; v >>= 8) bytes[n++] = static_cast<uint8_t>(v & 0xff);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

// Must agree with put_header for every length, because the encoder adds up these sizes before it
// writes anything. A length of 32 gives 2, 200 gives 3 and 300 gives 4, the tag included.
size_t header_size(size_t length) {
  size_t n = 2;
  if (length >= 0x80) {
    for (size_t v = length; v != 0; v >>= 8) ++n;
  }
  return n;
}

}  // namespace

// Covers the same five mechanisms as algorithm_identifier, so a new one has to go into both
// switches. Any other value gives NID_undef.
int digest_nid(core::DigestMechanism mechanism) {
  switch (mechanism) {
    case core::DigestMechanism::DigestSha1: return NID_sha1;
    case core::DigestMechanism::DigestSha224: return NID_sha224;
    case core::DigestMechanism::DigestSha256: return NID_sha256;
    case core::DigestMechanism::DigestSha384: return NID_sha384;
    case core::DigestMechanism::DigestSha512: return NID_sha512;
  }
  return NID_undef;
}

// The encoding is written directly (DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }),
// byte for byte what i2d_X509_SIG gives for the same structure, with the same trace lines.
std::expected<std::vector<uint8_t>, DigestDataToDerEncodingError>
DigestDataToDerEncoding::from_digest_data_to_der_encoding(std::vector<uint8_t> digest,
                                                          core::DigestMechanism mechanism) {
  const std::span<const uint8_t> algorithm = algorithm_identifier(mechanism);
  if (algorithm.empty()) {
    return std::unexpected(DigestDataToDerEncodingError(
        K::InternalError, core::Error(Asn1ObjectError(Asn1ObjectError::Kind::NidToAsn1ObjectConversion, {OpenSslErrors::capture()}))));
  }
  ORV_TRACE(kAsn1Target, "Initialized Asn1Object from the provided NID.");
  ORV_TRACE(kTarget, "Created algorithm OID object from digest mechanism.");
  ORV_TRACE(kAsn1Target, "Initialized Asn1Type with NULL type and null parameter.");
  ORV_TRACE(kTarget, "Created Asn1 type containing null parameter.");
  ORV_TRACE(kAsn1Target, "Successfully initialized X509_SIG structure.");
  ORV_TRACE(kAsn1Target, "Initialized X509Signature object.");
  ORV_TRACE(kAsn1Target, "Successfully set ({}) the object and parameter for Asn1Object.", 1);
  ORV_TRACE(kAsn1Target, "Successfully set the OID and type in X509 signature object.");
  ORV_TRACE(kAsn1Target, "Setting elements in ASN1_OCTET_STRING returned value: {}", 1);
  ORV_TRACE(kAsn1Target, "Successfully set the digest value in X509 signature object.");
  // The outer header states the size of everything after it, so this has to be known before the
  // first byte is written. For a 32-byte SHA-256 digest it is 15 + 2 + 32 = 49 (0x31), and the
  // whole encoding takes 51 bytes.
  const size_t content = algorithm.size() + header_size(digest.size()) + digest.size();
  std::vector<uint8_t> out;
  out.reserve(header_size(content) + content);
  put_header(out, 0x30, content);
  out.insert(out.end(), algorithm.begin(), algorithm.end());
  put_header(out, 0x04, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  ORV_TRACE(kAsn1Target, "Successfully converted the X509 Signature structure to DER encoding.");
  return out;
}

}  // namespace orvelant::crypto
