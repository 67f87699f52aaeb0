// The DER DigestInfo (RFC 8017, section 9.2) that PKCS #1 v1.5 signatures over a digest the caller
// has already computed wrap around that digest: the digest's AlgorithmIdentifier with NULL
// parameters, then the digest as an OCTET STRING.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/crypto/asn1.h"

namespace orvelant::crypto {

struct DigestDataToDerEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "DigestDataToDerEncodingError";
  enum class Kind : uint8_t {
    InvalidMaximumLength,  // inner X509SignatureError (DerEncodingLengthLargerThanExpected)
    InternalError,         // inner: any other failure
  };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      {"InvalidMaximumLength", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::None},
      {"InternalError", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource},
  };
};
using DigestDataToDerEncodingError = ErrorFamily<DigestDataToDerEncodingErrorKinds>;

// The libcrypto NID of a digest mechanism's hash.
int digest_nid(core::DigestMechanism mechanism);

struct DigestDataToDerEncoding {
  // The DigestInfo of `digest` under `mechanism`'s OID. The digest's length is not checked
  // against the mechanism.
  static std::expected<std::vector<uint8_t>, DigestDataToDerEncodingError>
  from_digest_data_to_der_encoding(std::vector<uint8_t> digest, core::DigestMechanism mechanism);
};

}  // namespace orvelant::crypto
