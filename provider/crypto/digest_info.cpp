#include "orvelant/crypto/digest_info.h"

#include <openssl/obj_mac.h>

#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kTarget = "openssl_sys_binding::pkcs1_v15_encoding";

using K = DigestDataToDerEncodingError::Kind;

template <typename E>
DigestDataToDerEncodingError internal(E&& e) {
  return DigestDataToDerEncodingError(K::InternalError, core::Error(std::forward<E>(e)));
}
}  // namespace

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

std::expected<std::vector<uint8_t>, DigestDataToDerEncodingError>
DigestDataToDerEncoding::from_digest_data_to_der_encoding(std::vector<uint8_t> digest,
                                                          core::DigestMechanism mechanism) {
  auto object = Asn1Object::from_digest_nid(digest_nid(mechanism));
  if (!object) return std::unexpected(internal(std::move(object.error())));
  ORV_TRACE(kTarget, "Created algorithm OID object from digest mechanism.");
  auto type = Asn1Type::new_as_null();
  if (!type) return std::unexpected(internal(std::move(type.error())));
  ORV_TRACE(kTarget, "Created Asn1 type containing null parameter.");
  auto sig = X509Signature::create();
  if (!sig) return std::unexpected(internal(std::move(sig.error())));
  if (auto r = sig->set_object_identifier_and_type(*object, *type); !r) {
    return std::unexpected(internal(std::move(r.error())));
  }
  if (auto r = sig->set_octet_string_with_digest_value(digest); !r) {
    return std::unexpected(internal(std::move(r.error())));
  }
  auto der = std::move(*sig).into_der(digest.size());
  if (!der) {
    if (der.error().kind() == X509SignatureError::Kind::DerEncodingLengthLargerThanExpected) {
      return std::unexpected(DigestDataToDerEncodingError(K::InvalidMaximumLength, std::move(der.error())));
    }
    return std::unexpected(internal(std::move(der.error())));
  }
  return std::move(*der);
}

}  // namespace orvelant::crypto
