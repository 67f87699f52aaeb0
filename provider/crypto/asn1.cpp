/*
 * Wraps OpenSSL's ASN.1 objects in owning types and uses them to build a DER-encoded X509_SIG, an
 * algorithm identifier plus a digest. A caller creates the X509Signature, sets the identifier with
 * its NULL parameter, sets the digest, and finally calls into_der, which consumes the object.
 * Separate functions parse, fill, read and encode octet strings. Failed OpenSSL calls are returned
 * as errors that usually carry the captured OpenSSL error queue.
 */
#include "orvelant/crypto/asn1.h"

#include <openssl/objects.h>

#include <climits>
#include <limits>

#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kTarget = "openssl_sys_binding::public_api_impl";
}  // namespace

std::expected<Asn1Type, Asn1TypeError> Asn1Type::new_as_null() {
  Asn1TypePtr t(ASN1_TYPE_new());
  if (!t) {
    return std::unexpected(Asn1TypeError(Asn1TypeError::Kind::Initialization, {OpenSslErrors::capture()}));
  }
  // NULL carries no value, so there is nothing for the ASN1_TYPE to take ownership of.
  ASN1_TYPE_set(t.get(), V_ASN1_NULL, nullptr);
  ORV_TRACE(kTarget, "Initialized Asn1Type with NULL type and null parameter.");
  return Asn1Type(std::move(t));
}

std::expected<Asn1Object, Asn1ObjectError> Asn1Object::from_digest_nid(int nid) {
  // For built-in NIDs this is a pointer into OpenSSL's static table, and ASN1_OBJECT_free leaves
  // such objects alone.
  Asn1ObjectPtr o(OBJ_nid2obj(nid));
  if (!o) {
    return std::unexpected(
        Asn1ObjectError(Asn1ObjectError::Kind::NidToAsn1ObjectConversion, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kTarget, "Initialized Asn1Object from the provided NID.");
  return Asn1Object(std::move(o));
}

std::expected<Asn1OctetString, Asn1OctetStringError> Asn1OctetString::from_bytes(
    std::span<const uint8_t> der) {
  // d2i takes a long, which has 32 bits on some platforms, so a larger size would change its value
  // in the cast below.
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return std::unexpected(
        Asn1OctetStringError(Asn1OctetStringError::Kind::BufferTooLarge, {der.size()}));
  }
  // d2i moves the pointer it is given past the parsed bytes, so it gets a local copy.
  const unsigned char* p = der.data();
  Asn1OctetStringPtr s(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(der.size())));
  if (!s) {
    return std::unexpected(
        Asn1OctetStringError(Asn1OctetStringError::Kind::DerToObject, {OpenSslErrors::capture()}));
  }
  return Asn1OctetString(std::move(s));
}

// Takes raw content and wraps it, unlike from_bytes, which expects input already encoded as DER.
std::expected<Asn1OctetString, Asn1OctetStringFromNonDerBytesError>
Asn1OctetString::from_non_der_bytes(std::vector<uint8_t> content) {
  using K = Asn1OctetStringFromNonDerBytesError::Kind;
  Asn1OctetStringPtr s(ASN1_OCTET_STRING_new());
  if (!s) {
    return std::unexpected(
        Asn1OctetStringFromNonDerBytesError(K::StringCreate, {OpenSslErrors::capture()}));
  }
  // A size above INT_MAX could turn negative in the cast, and OpenSSL takes a negative length as a
  // request to measure the data with strlen.
  if (content.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(Asn1OctetStringFromNonDerBytesError(K::InputBufferLenInvalid, {content.size()}));
  }
  if (ASN1_OCTET_STRING_set(s.get(), content.data(), static_cast<int>(content.size())) <= 0) {
    return std::unexpected(Asn1OctetStringFromNonDerBytesError(K::StringSet, {OpenSslErrors::capture()}));
  }
  return Asn1OctetString(std::move(s));
}

std::expected<std::vector<uint8_t>, ToDerEncodingError> Asn1OctetString::to_der_encoding() const {
  // The first call has no output buffer and just measures; the second writes. Three content bytes
  // give 5: a tag, a length and the content.
  const int size = i2d_ASN1_OCTET_STRING(p_.get(), nullptr);
  if (size < 0) {
    return std::unexpected(
        ToDerEncodingError(ToDerEncodingError::Kind::RetrieveBuffSize, {OpenSslErrors::capture()}));
  }
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  // i2d advances this pointer past what it writes, so it is kept apart from the vector's own data
  // pointer.
  unsigned char* p = out.data();
  if (i2d_ASN1_OCTET_STRING(p_.get(), &p) < 0) {
    return std::unexpected(
        ToDerEncodingError(ToDerEncodingError::Kind::I2dConversion, {OpenSslErrors::capture()}));
  }
  return out;
}

// Returns a view into the OpenSSL object, not a copy, so it is valid only while this string lives
// and its content is unchanged.
std::expected<std::span<const uint8_t>, Asn1OctetStringReadInnerError> Asn1OctetString::content()
    const {
  using K = Asn1OctetStringReadInnerError::Kind;
  const int length = ASN1_STRING_length(p_.get());
  if (length < 0) return std::unexpected(Asn1OctetStringReadInnerError(K::InnerDataBufferTooLarge, {length}));
  auto slice = util::get_slice(ASN1_STRING_get0_data(p_.get()), static_cast<uint64_t>(length));
  if (!slice) {
    return std::unexpected(
        Asn1OctetStringReadInnerError(K::SliceExtraction, util::to_byte_buffer_error(slice.error())));
  }
  // When get_slice succeeds without a slice, the content reads as an empty span instead of an
  // error.
  return slice->value_or(std::span<const uint8_t>());
}

std::expected<X509Signature, X509SignatureError> X509Signature::create() {
  X509SigPtr sig(X509_SIG_new());
  if (!sig) {
    return std::unexpected(
        X509SignatureError(X509SignatureError::Kind::Initialization, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kTarget, "Successfully initialized X509_SIG structure.");
  ORV_TRACE(kTarget, "Initialized X509Signature object.");
  return X509Signature(std::move(sig));
}

std::expected<void, X509SignatureError> X509Signature::set_object_identifier_and_type(
    const Asn1Object& object, const Asn1Type& type) {
  using K = X509SignatureError::Kind;
  X509_ALGOR* algorithm = nullptr;
  X509_SIG_getm(p_.get(), &algorithm, nullptr);
  if (algorithm == nullptr) return std::unexpected(X509SignatureError(K::AlgorithmNotInitialized));
  // Other types are refused because the call below always writes a NULL parameter; accepting them
  // would silently drop the caller's parameter.
  if (ASN1_TYPE_get(type.get()) != V_ASN1_NULL) {
    return std::unexpected(X509SignatureError(
        K::X509AlgorithmUpdateFailed,
        X509AlgorithmError(X509AlgorithmError::Kind::Asn1Type,
                           Asn1TypeError(Asn1TypeError::Kind::UnsupportedType))));
  }
  // The algorithm takes its own copy of the object (a built-in OID is shared, never freed).
  ASN1_OBJECT* copy = OBJ_dup(object.get());
  // On success the algorithm owns the copy, which must then not be freed here. A failed
  // duplication yields 0 and so shares the error path below.
  const int rc = copy == nullptr ? 0 : X509_ALGOR_set0(algorithm, copy, V_ASN1_NULL, nullptr);
  if (rc <= 0) {
    // Ownership didn't pass on failure, so the copy is released here; freeing a null pointer does
    // nothing.
    ASN1_OBJECT_free(copy);
    return std::unexpected(X509SignatureError(
        K::X509AlgorithmUpdateFailed,
        X509AlgorithmError(X509AlgorithmError::Kind::OpenSsl, {OpenSslErrors::capture()})));
  }
  ORV_TRACE(kTarget, "Successfully set ({}) the object and parameter for Asn1Object.", rc);
  ORV_TRACE(kTarget, "Successfully set the OID and type in X509 signature object.");
  return {};
}

std::expected<void, X509SignatureError> X509Signature::set_octet_string_with_digest_value(
    std::span<const uint8_t> digest) {
  using K = X509SignatureError::Kind;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(p_.get(), nullptr, &value);
  if (value == nullptr) return std::unexpected(X509SignatureError(K::OctetStringNotInitialized));
  // An oversized digest becomes 0, the same result as a failed set, and never reaches the cast.
  // ASN1_STRING_set copies the bytes, so the caller's buffer needn't outlive this call.
  const int rc = digest.size() > static_cast<size_t>(INT_MAX)
                     ? 0
                     : ASN1_STRING_set(value, digest.data(), static_cast<int>(digest.size()));
  ORV_TRACE(kTarget, "Setting elements in ASN1_OCTET_STRING returned value: {}", rc);
  if (rc <= 0) {
    return std::unexpected(X509SignatureError(K::Asn1StringUpdateFailed, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kTarget, "Successfully set the digest value in X509 signature object.");
  return {};
}

std::expected<std::vector<uint8_t>, X509SignatureError> X509Signature::into_der(
    size_t digest_length) && {
  using K = X509SignatureError::Kind;
  // Moving the pointer into a local frees the structure on each return path, failures included, so
  // this object can't be encoded again.
  const X509SigPtr sig = std::move(p_);
  const int size = i2d_X509_SIG(sig.get(), nullptr);
  if (size < 0) {
    OpenSslErrors errors = OpenSslErrors::capture();
    // Without a queued OpenSSL error there is no library cause to attach, so the negative length
    // itself is reported.
    if (errors.empty()) return std::unexpected(X509SignatureError(K::DerEncodingLengthConversion));
    return std::unexpected(X509SignatureError(K::DerConversion, {errors}));
  }
  // Bounds the allocation by the digest length plus room for the header. For SHA-256 the limit is
  // 32 + 512 = 544, while the usual encoding takes 51 bytes.
  const size_t limit = digest_length + 512;
  if (static_cast<size_t>(size) > limit) {
    return std::unexpected(
        X509SignatureError(K::DerEncodingLengthLargerThanExpected, {size, limit}));
  }
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  unsigned char* p = out.data();
  // The written size must equal the measured one; otherwise the vector would hold unused trailing
  // zeros or an incomplete encoding.
  if (i2d_X509_SIG(sig.get(), &p) != size) {
    return std::unexpected(X509SignatureError(K::DerConversion, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kTarget, "Successfully converted the X509 Signature structure to DER encoding.");
  return out;
}

}  // namespace orvelant::crypto
