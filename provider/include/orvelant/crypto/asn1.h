// Owning wrappers over the libcrypto ASN.1 objects the provider builds: a type holding NULL, an
// object identifier, an OCTET STRING and an X509_SIG (the DigestInfo structure of PKCS #1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/util/slice.h"

namespace orvelant::crypto {

using core::CauseRule;
using core::ErrorFamily;
using core::KindRow;
using core::RetryRule;
using core::SourceRule;

// The error tables in this header share one shape: kVariants has one row per Kind in enumerator
// order, and kLast names the final enumerator. Adding, removing or reordering a kind means
// changing all three together, or a kind ends up with another kind's text and rules. The remarks
// beside the enumerators name the payload that fills the placeholders.
struct Asn1TypeErrorKinds {
  static constexpr std::string_view kTypeName = "Asn1TypeError";
  // UnsupportedType counts as the caller's mistake because the type asked for a value does not
  // hold one of the supported kind; Initialization is a libcrypto failure.
  enum class Kind : uint8_t { UnsupportedType, Initialization /* OpenSSL errors */ };
  static constexpr Kind kLast = Kind::Initialization;
  static constexpr KindRow kVariants[] = {
      core::caller_row("UnsupportedType", "Unsupported type used to retrieve the value."),
      core::system_row("Initialization", "Failed to initialize Asn1Type. Error: {}.", true),
  };
};
using Asn1TypeError = ErrorFamily<Asn1TypeErrorKinds>;

struct Asn1ObjectErrorKinds {
  static constexpr std::string_view kTypeName = "Asn1ObjectError";
  enum class Kind : uint8_t { NidToAsn1ObjectConversion /* OpenSSL errors */ };
  static constexpr Kind kLast = Kind::NidToAsn1ObjectConversion;
  static constexpr KindRow kVariants[] = {
      core::system_row("NidToAsn1ObjectConversion",
                       "Failed to create Asn1Object from the provided NID. Error: {}.", true),
  };
};
using Asn1ObjectError = ErrorFamily<Asn1ObjectErrorKinds>;

// BufferTooLarge exists because libcrypto's d2i functions take the input length as a signed long,
// so a span's size_t length has to fit that type before parsing can start.
struct Asn1OctetStringErrorKinds {
  static constexpr std::string_view kTypeName = "Asn1OctetStringError";
  enum class Kind : uint8_t { DerToObject /* OpenSSL errors */, BufferTooLarge /* length */ };
  static constexpr Kind kLast = Kind::BufferTooLarge;
  static constexpr KindRow kVariants[] = {
      core::system_row("DerToObject",
                       "Failed to create Asn1OctetString object from provided byte slice. Error: {}",
                       true),
      core::system_row("BufferTooLarge",
                       "Buffer (length: {}) provided for DER encoding is too large for conversion.",
                       true),
  };
};
using Asn1OctetStringError = ErrorFamily<Asn1OctetStringErrorKinds>;

// SliceExtraction carries a whole nested error, shown through {inner} and also exposed as the
// source, whereas InnerDataBufferTooLarge carries just a length. Its row is written out in full to
// name SourceRule::Inner.
struct Asn1OctetStringReadInnerErrorKinds {
  static constexpr std::string_view kTypeName = "Asn1OctetStringReadInnerError";
  enum class Kind : uint8_t { InnerDataBufferTooLarge /* length */, SliceExtraction /* inner */ };
  static constexpr Kind kLast = Kind::SliceExtraction;
  static constexpr KindRow kVariants[] = {
      core::system_row("InnerDataBufferTooLarge", "Failed to initialize Asn1OctetString. Error: {}.",
                       true),
      {"SliceExtraction", "Failed to initialize Asn1OctetString. Error: {inner}.",
       CauseRule::System, RetryRule::Yes, SourceRule::Inner},
  };
};
using Asn1OctetStringReadInnerError = ErrorFamily<Asn1OctetStringReadInnerErrorKinds>;

struct Asn1OctetStringFromNonDerBytesErrorKinds {
  static constexpr std::string_view kTypeName = "Asn1OctetStringFromNonDerBytesError";
  enum class Kind : uint8_t {
    StringSet,              // OpenSSL errors
    // Blamed on the caller, unlike its neighbours: libcrypto takes an octet string's length as an
    // int, so content above 2147483647 bytes cannot be passed on.
    InputBufferLenInvalid,  // length
    StringCreate,           // OpenSSL errors
  };
  static constexpr Kind kLast = Kind::StringCreate;
  static constexpr KindRow kVariants[] = {
      core::system_row("StringSet", "Failed to set Octet String.", true),
      core::caller_row("InputBufferLenInvalid", "Buffer len is too long."),
      core::system_row("StringCreate", "Failed to create Octet String.", true),
  };
};
using Asn1OctetStringFromNonDerBytesError = ErrorFamily<Asn1OctetStringFromNonDerBytesErrorKinds>;

// The two kinds follow the two steps of an i2d encoding: a first call without an output buffer
// yields the size, a second writes the bytes.
struct ToDerEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "ToDerEncodingError";
  enum class Kind : uint8_t { RetrieveBuffSize, I2dConversion };  // OpenSSL errors
  static constexpr Kind kLast = Kind::I2dConversion;
  static constexpr KindRow kVariants[] = {
      core::system_row("RetrieveBuffSize", "OpenSSL API error while retrieving buffer size: {}",
                       true),
      core::system_row("I2dConversion", "OpenSSL API error while retrieving buffer size: {}", true),
  };
};
using ToDerEncodingError = ErrorFamily<ToDerEncodingErrorKinds>;

// Why an X509_ALGOR could not be set: libcrypto refused, or the parameter type is not NULL.
struct X509AlgorithmErrorKinds {
  static constexpr std::string_view kTypeName = "X509AlgorithmError";
  enum class Kind : uint8_t { OpenSsl /* OpenSSL errors */, Asn1Type /* inner Asn1TypeError */ };
  static constexpr Kind kLast = Kind::Asn1Type;
  // The Asn1Type row has no text of its own because it wraps the Asn1TypeError that reports a
  // parameter other than NULL.
  static constexpr KindRow kVariants[] = {
      core::system_row("OpenSsl", "Failed to initialize X509Algorithm. Error: {}.", true),
      core::wraps_error("Asn1Type"),
  };
};
using X509AlgorithmError = ErrorFamily<X509AlgorithmErrorKinds>;

struct X509SignatureErrorKinds {
  static constexpr std::string_view kTypeName = "X509SignatureError";
  enum class Kind : uint8_t {
    Initialization,                      // OpenSSL errors
    // This kind and the two after it have no payload, so their texts contain no placeholder.
    AlgorithmNotInitialized,
    OctetStringNotInitialized,
    // The i2d functions return the length as a signed int; a negative value such as -1 has no
    // size_t equivalent.
    DerEncodingLengthConversion,
    // The payload order matters, since the placeholders are filled as length, then limit. For a
    // 32-byte digest the limit is 32 + 512 = 544, so an encoding of 600 bytes reads "600 is larger
    // than expected: 544". DigestDataToDerEncodingError keeps this kind apart as
    // InvalidMaximumLength and groups the others under InternalError.
    DerEncodingLengthLargerThanExpected,  // length, limit
    DerConversion,                        // OpenSSL errors
    Asn1StringUpdateFailed,               // OpenSSL errors
    // A refused parameter type arrives here nested twice: Asn1TypeError inside X509AlgorithmError
    // inside this kind.
    X509AlgorithmUpdateFailed,            // inner X509AlgorithmError
  };
  static constexpr Kind kLast = Kind::X509AlgorithmUpdateFailed;
  static constexpr KindRow kVariants[] = {
      core::system_row("Initialization", "Failed to initialize X509Signature. Error: {}.", true),
      core::system_row("AlgorithmNotInitialized",
                       "UX001: Algorithm pointer retrieved was null for initialized structure."),
      core::system_row("OctetStringNotInitialized",
                       "UX001: Octet string pointer retrieved was null for initialized structure."),
      core::system_row("DerEncodingLengthConversion",
                       "UX001: Length returned by DER encoding conversion could not be converted "
                       "to usize."),
      {"DerEncodingLengthLargerThanExpected",
       "Final DER Encoding length {} is larger than expected: {}.", CauseRule::Caller,
       RetryRule::Yes},
      core::system_row("DerConversion", "X509Signature conversion to DER encoding failed. Error: {}.",
                       true),
      core::system_row("Asn1StringUpdateFailed",
                       "Failed to update the ASN1_OCTET_STRING in X509_SIG structure. Error: {}.",
                       true),
      {"X509AlgorithmUpdateFailed",
       "Failed to update the X509_ALGOR in X509_SIG structure. Error: {inner}.", CauseRule::System,
       RetryRule::Yes, SourceRule::Inner},
  };
};
using X509SignatureError = ErrorFamily<X509SignatureErrorKinds>;

// An ASN1_TYPE.
class Asn1Type {
 public:
  // A type holding ASN.1 NULL.
  static std::expected<Asn1Type, Asn1TypeError> new_as_null();
  // Lends the pointer while the wrapper keeps ownership, so callers must not free it or use it
  // after the wrapper is gone. The pointee is not const, even through a const wrapper.
  ASN1_TYPE* get() const { return p_.get(); }

 private:
  // Private, so outside code obtains an instance through a factory and sees a libcrypto failure as
  // an error value.
  explicit Asn1Type(Asn1TypePtr p) : p_(std::move(p)) {}
  Asn1TypePtr p_;
};

// An ASN1_OBJECT (an object identifier).
class Asn1Object {
 public:
  // Expects the NID of the hash itself, as digest_nid() supplies, because a DigestInfo names the
  // hash and not a signature algorithm.
  static std::expected<Asn1Object, Asn1ObjectError> from_digest_nid(int nid);
  ASN1_OBJECT* get() const { return p_.get(); }

 private:
  explicit Asn1Object(Asn1ObjectPtr p) : p_(std::move(p)) {}
  Asn1ObjectPtr p_;
};

// An ASN1_OCTET_STRING.
class Asn1OctetString {
 public:
  // Parses a DER OCTET STRING.
  static std::expected<Asn1OctetString, Asn1OctetStringError> from_bytes(
      std::span<const uint8_t> der);
  // An OCTET STRING holding `content`.
  static std::expected<Asn1OctetString, Asn1OctetStringFromNonDerBytesError> from_non_der_bytes(
      std::vector<uint8_t> content);

  // Returns tag, length and content. A string made by from_non_der_bytes from AB CD encodes as 04
  // 02 AB CD, which is also the form from_bytes accepts.
  std::expected<std::vector<uint8_t>, ToDerEncodingError> to_der_encoding() const;
  // The content bytes (a view into the string; empty when it holds none).
  std::expected<std::span<const uint8_t>, Asn1OctetStringReadInnerError> content() const;
  // Borrowed like the other get() results; changing the string through this pointer can invalidate
  // a span obtained from content().
  ASN1_OCTET_STRING* get() const { return p_.get(); }

 private:
  explicit Asn1OctetString(Asn1OctetStringPtr p) : p_(std::move(p)) {}
  Asn1OctetStringPtr p_;
};

// An X509_SIG: AlgorithmIdentifier and digest, as PKCS #1 DigestInfo.
class X509Signature {
 public:
  // Gives a structure whose algorithm and digest are still to be set. Both setters have to succeed
  // before into_der, otherwise the result is not a DigestInfo for the digest.
  static std::expected<X509Signature, X509SignatureError> create();
  // Sets the algorithm to `object` with `type` as parameter; only a NULL parameter is accepted.
  std::expected<void, X509SignatureError> set_object_identifier_and_type(const Asn1Object& object,
                                                                         const Asn1Type& type);
  // Takes the bare hash bytes; the OCTET STRING tag and length are added by the DER encoding, so
  // passing an already encoded string would wrap it twice.
  std::expected<void, X509SignatureError> set_octet_string_with_digest_value(
      std::span<const uint8_t> digest);
  // The DER encoding; at most digest_length + 512 bytes.
  std::expected<std::vector<uint8_t>, X509SignatureError> into_der(size_t digest_length) &&;

 private:
  // The rvalue qualifier on into_der makes callers write std::move(signature).into_der(n), marking
  // the signature as used up. For SHA-256 the encoding is 19 bytes of prefix plus 32 of digest, 51
  // in all and well under the limit of 544.
  explicit X509Signature(X509SigPtr p) : p_(std::move(p)) {}
  X509SigPtr p_;
};

}  // namespace orvelant::crypto
