/*
 * Reads EC public points from affine coordinates, octet strings or DER OCTET STRINGs, and writes
 * them back as bytes, coordinates or key encodings. The strict readers look at the leading byte
 * first and then share one decoder; the DER reader unwraps its input and hands the content to the
 * uncompressed reader. EcPointWrapper is more lenient: it tries DER first and falls back to raw
 * octets. Each point object owns its group and point, and the methods marked && move these out, so
 * an object must not be used after such a call.
 */
#include "orvelant/crypto/ec_point.h"

#include <openssl/err.h>

#include <algorithm>

#include "crypto/internal.h"
#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kEncodingTarget = "openssl_sys_binding::ec_public_key_encoding";
constexpr std::string_view kCoordinatesTarget = "openssl_sys_binding::ec_point_coordinates";

// Whether the bytes have the shape of a DER point of the curve: tag 0x04 and the length of the
// DER of an uncompressed or a compressed point.
bool has_der_point_shape(CurveId curve, std::span<const uint8_t> bytes) {
  // The tag alone cannot decide, because a raw uncompressed point also starts with 0x04. The
  // length settles it: on a 256-bit prime curve a raw point has 65 bytes, while the DER forms have
  // 67 (uncompressed) and 35 (compressed).
  return !bytes.empty() && bytes[0] == 0x04 &&
         (bytes.size() == der_uncompressed_point_length(curve) ||
          bytes.size() == der_compressed_point_length(curve));
}

// Whether the parsed string is the whole input in DER: libcrypto parses a leading OCTET STRING
// and ignores what follows it, and accepts lengths in non-minimal form.
bool is_whole_der(const Asn1OctetString& s, std::span<const uint8_t> bytes) {
  // Encodes the parsed string again and compares it with the input. 04 03 aa bb cc ff parses, but
  // encodes to the first five bytes only and is refused; 04 81 03 aa bb cc comes back as 04 03 aa
  // bb cc and is refused too. A failed encoding also counts as no match.
  auto der = s.to_der_encoding();
  return der && std::ranges::equal(*der, bytes);
}

}  // namespace

// The decoding shared by the three point readers: any octet form OpenSSL reads, on the curve.
struct EcPointDecoding {
  // Names the step that failed without tying it to one reader's error type; to() does the
  // translation.
  enum class Failure : uint8_t { Context, Group, Point };
  struct Error {
    Failure what;
    core::Arg reason;
  };

  static std::expected<UnCompressedEcPoint, Error> decode(EcKeyCurve curve,
                                                          std::span<const uint8_t> bytes) {
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return std::unexpected(Error{Failure::Context, OpenSslErrors::capture()});
    auto group = curve.to_ec_group();
    if (!group) return std::unexpected(Error{Failure::Group, group.error()});
    ORV_TRACE(kEncodingTarget, "Successfully converted EC Key Curve to EcGroup.");
    EcPointPtr point(EC_POINT_new(group->get()));
    // EC_POINT_oct2point also checks that the point is on the curve. It would accept 00, the point
    // at infinity, so callers have to look at the leading byte beforehand, as the compressed and
    // uncompressed readers do.
    if (!point || EC_POINT_oct2point(group->get(), point.get(), bytes.data(), bytes.size(),
                                     ctx.get()) != 1) {
      return std::unexpected(Error{Failure::Point, OpenSslErrors::capture()});
    }
    ORV_TRACE(kEncodingTarget, "Successfully created ec point from buffer.");
    return UnCompressedEcPoint(curve, std::move(*group), std::move(point));
  }

  // The same failure as a kind of E (each reader's error has the three kinds).
  template <typename E>
  static E to(Error f) {
    // The error is taken by value so that its reason can be moved into the new one. Any type used
    // as E has to offer these three kinds under exactly these names.
    switch (f.what) {
      case Failure::Context: return E(E::Kind::BigNumContextCreation, {std::move(f.reason)});
      case Failure::Group: return E(E::Kind::EcCurveToEcGroup, {std::move(f.reason)});
      case Failure::Point: return E(E::Kind::EcPointCreation, {std::move(f.reason)});
    }
    // Reached only if the enum holds a value outside the three cases.
    return E(E::Kind::EcPointCreation, {std::move(f.reason)});
  }
};

std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromCoordinatesError>
UnCompressedEcPoint::try_from_coordinates(EcKeyCurve curve, std::span<const uint8_t> x,
                                          std::span<const uint8_t> y) {
  using E = UnCompressedEcPointInitFromCoordinatesError;
  auto group = curve.to_ec_group();
  if (!group) return std::unexpected(E(E::Kind::EcGroup, {group.error()}));
  // Both numbers are converted before the test, so the error does not tell which of the two
  // failed.
  BignumPtr bx = detail::bn_from_bytes(x), by = detail::bn_from_bytes(y);
  if (!bx || !by) return std::unexpected(E(E::Kind::BigNum, {OpenSslErrors::capture()}));
  EcPointPtr point = detail::ec_point_from_affine(curve.to_raw_nid(), group->get(), bx.get(), by.get());
  if (!point) return std::unexpected(E(E::Kind::EcPublicKey, {OpenSslErrors::capture()}));
  // The object takes over the group along with the point, since later encoding and checking need
  // both.
  return UnCompressedEcPoint(curve, std::move(*group), std::move(point));
}

std::expected<UnCompressedEcPoint, UnCompressedEcPointInitError>
UnCompressedEcPoint::try_from_compressed_ec_point_bytes(EcKeyCurve curve,
                                                        std::span<const uint8_t> bytes) {
  using E = UnCompressedEcPointInitError;
  if (bytes.empty()) return std::unexpected(E(E::Kind::EmptyEcPointValue));
  // The leading byte of a compressed point is 02 or 03, depending on whether y is even or odd.
  // Only x follows it, and the decoder works out y from the curve equation. The result is
  // therefore a full point, and into_bytes writes it in the longer uncompressed form.
  if (bytes[0] != 0x02 && bytes[0] != 0x03) {
    ORV_TRACE(kEncodingTarget, "Ec point is not in compressed format.");
    return std::unexpected(E(E::Kind::InputNotCompressed));
  }
  ORV_TRACE(kEncodingTarget, "Creating Ec point from compressed ec point bytes.");
  auto point = EcPointDecoding::decode(curve, bytes);
  if (!point) return std::unexpected(EcPointDecoding::to<E>(std::move(point.error())));
  // The explicit move is needed because the point is a member of the expected object, and its
  // owning pointers cannot be copied.
  return std::move(*point);
}

std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromUncompressedBytesError>
UnCompressedEcPoint::try_from_uncompressed_ec_point_bytes(EcKeyCurve curve,
                                                          std::span<const uint8_t> bytes) {
  using E = UnCompressedEcPointInitFromUncompressedBytesError;
  if (bytes.empty()) return std::unexpected(E(E::Kind::EmptyEcPointValue));
  // 04 marks the form in which x and y follow in full. The hybrid forms 06 and 07, which OpenSSL
  // can read as well, are turned away here.
  if (bytes[0] != 0x04) {
    ORV_TRACE(kEncodingTarget, "Ec point is not in uncompressed format.");
    return std::unexpected(E(E::Kind::InputNotUncompressedEcPoint));
  }
  ORV_TRACE(kEncodingTarget, "Creating Ec point from uncompressed ec point bytes.");
  auto point = EcPointDecoding::decode(curve, bytes);
  if (!point) return std::unexpected(EcPointDecoding::to<E>(std::move(point.error())));
  return std::move(*point);
}

std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromDerUncompressedBytesError>
UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(
    EcKeyCurve curve, std::span<const uint8_t> bytes) {
  using E = UnCompressedEcPointInitFromDerUncompressedBytesError;
  using D = DecodeDerEncodedPoint;
  using C = CheckDerEncodedEcPointError;
  if (bytes.empty()) return std::unexpected(E(E::Kind::EmptyEcPointValue));
  // This cheap test runs before any parsing. It also lets the DER of a compressed point through:
  // on a 256-bit prime curve, 35 bytes starting 04 21 02 pass here, and are refused later as
  // InputNotUncompressedEcPoint because the content starts with 02.
  if (!has_der_point_shape(curve.curve_id(), bytes)) {
    ORV_TRACE(kEncodingTarget, "Ec public key point is not DER Encoded.");
    return std::unexpected(E(E::Kind::InputNotDerEncodedEcPoint, C(C::Kind::InputNotDerEncoded)));
  }
  // Declared outside the block so that the copied content outlives the parsed string, which is
  // released at the closing brace.
  std::vector<uint8_t> value;
  {
    auto octets = Asn1OctetString::from_bytes(bytes);
    if (!octets) {
      return std::unexpected(E(E::Kind::InputNotDerEncodedEcPoint,
                               D(D::Kind::Asn1OctetStringCreation, std::move(octets.error()))));
    }
    // Parsing alone is not enough, since it would let trailing bytes and overlong lengths through.
    // The same error is used as for a wrong shape.
    if (!is_whole_der(*octets, bytes)) {
      ORV_TRACE(kEncodingTarget, "Ec public key point is not DER Encoded.");
      return std::unexpected(E(E::Kind::InputNotDerEncodedEcPoint, C(C::Kind::InputNotDerEncoded)));
    }
    ORV_TRACE(kEncodingTarget, "Successfully converted DER Encoded Ec Point to Octet String.");
    auto content = octets->content();
    if (!content) {
      return std::unexpected(E(E::Kind::InputNotDerEncodedEcPoint,
                               D(D::Kind::DecodingDerEncodingAsn1String, std::move(content.error()))));
    }
    if (content->empty()) {
      return std::unexpected(
          E(E::Kind::DerEncodedEmptyEcPointValue, D(D::Kind::NoDataPresentInEncoded)));
    }
    ORV_TRACE(kEncodingTarget, "Successfully retrieved the inner value from DER encoded point.");
    value.assign(content->begin(), content->end());
  }

  auto point = try_from_uncompressed_ec_point_bytes(curve, value);
  if (point) return std::move(*point);
  const auto& error = point.error();
  // The arguments are copied because the error they belong to stays inside the result and is only
  // borrowed here.
  const std::vector<core::Arg> reason(error.args().begin(), error.args().end());
  using U = UnCompressedEcPointInitFromUncompressedBytesError::Kind;
  // Translates the inner reader's error into this reader's type. The two format errors are logged
  // and passed on without a reason; the three libcrypto errors keep theirs.
  switch (error.kind()) {
    case U::EmptyEcPointValue:
      ORV_ERROR(kEncodingTarget, "{}", error.display());
      return std::unexpected(E(E::Kind::EmptyEcPointValue));
    case U::InputNotUncompressedEcPoint:
      ORV_ERROR(kEncodingTarget, "{}", error.display());
      return std::unexpected(E(E::Kind::InputNotUncompressedEcPoint));
    case U::BigNumContextCreation: return std::unexpected(E(E::Kind::BigNumContextCreation, reason));
    case U::EcCurveToEcGroup: return std::unexpected(E(E::Kind::EcCurveToEcGroup, reason));
    case U::EcPointCreation: return std::unexpected(E(E::Kind::EcPointCreation, reason));
  }
  return std::unexpected(E(E::Kind::EcPointCreation, reason));
}

std::expected<std::vector<uint8_t>, UnCompressedEcPointConversionError>
UnCompressedEcPoint::into_bytes() && {
  using E = UnCompressedEcPointConversionError;
  // Both members move into locals, so the group and point are released when the call ends, whether
  // it succeeds or fails.
  const EcGroupPtr group = std::move(group_);
  const EcPointPtr point = std::move(point_);
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(E(E::Kind::BigNumContextCreation, {OpenSslErrors::capture()}));
  // The first call has no buffer and only returns the size needed, for example 65 on a 256-bit
  // prime curve. The second call writes, and must report that same size.
  const size_t length = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                           nullptr, 0, ctx.get());
  std::vector<uint8_t> out(length);
  if (length == 0 || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                        out.data(), out.size(), ctx.get()) != length) {
    return std::unexpected(E(E::Kind::Encoding, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kEncodingTarget, "Successfully encoded ec point in uncompressed binary representation.");
  return out;
}

std::expected<std::vector<uint8_t>, UnCompressedEcPointDerEncodingError>
UnCompressedEcPoint::try_into_der_encoded_ec_point() && {
  using E = UnCompressedEcPointDerEncodingError;
  // This uses up the object, even if a later step fails.
  auto bytes = std::move(*this).into_bytes();
  if (!bytes) return std::unexpected(E(E::Kind::EcPointValueRetrieval, std::move(bytes.error())));
  // These bytes are the content of the string and not an encoding of it, which is why from_bytes,
  // used for parsing, is not called. A 65-byte point comes out as 04 41 followed by the point, 67
  // bytes in all, the length the DER reader expects.
  auto octets = Asn1OctetString::from_non_der_bytes(std::move(*bytes));
  if (!octets) {
    return std::unexpected(E(E::Kind::OctetStringCreationFailed, std::move(octets.error())));
  }
  auto der = octets->to_der_encoding();
  if (!der) return std::unexpected(E(E::Kind::DerEncodingFailed, std::move(der.error())));
  return std::move(*der);
}

std::expected<void, EcPublicKeyCheckError> UnCompressedEcPoint::check_public_key() const {
  using E = EcPublicKeyCheckError;
  // Builds a temporary key for the check and leaves the object as it was, so the point can still
  // be encoded afterwards. The readers do not call this themselves; it is a separate step for the
  // caller.
  EvpPkeyPtr key = detail::ec_pkey_from_point(curve_.to_raw_nid(), group_.get(), point_.get());
  if (!key) return std::unexpected(E(E::Kind::PublicKeyCreation, {OpenSslErrors::capture()}));
  ORV_TRACE(kEncodingTarget, "Successfully create EC public key object from key components.");
  if (!detail::ec_pkey_check(key.get(), false)) {
    return std::unexpected(E(E::Kind::PublicKeyVerification, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kEncodingTarget, "Successfully verified the EC public key object.");
  return {};
}

std::expected<DerEncodedEcPoint, DerEncodedEcPointInitError> DerEncodedEcPoint::create(
    const EcKeyCurve& curve, std::span<const uint8_t> bytes) {
  using E = DerEncodedEcPointInitError;
  if (bytes.empty()) return std::unexpected(E(E::Kind::InputDataIsEmpty));
  // Accepts the DER of either point form. The content itself is not looked at here, so a success
  // says nothing yet about whether the point is on the curve.
  if (!has_der_point_shape(curve.curve_id(), bytes)) {
    ORV_TRACE(kEncodingTarget, "Ec public key point is not DER Encoded.");
    return std::unexpected(E(E::Kind::InputNotDerEncoded));
  }
  auto octets = Asn1OctetString::from_bytes(bytes);
  if (!octets) {
    return std::unexpected(E(E::Kind::Asn1OctetStringCreation, {}, std::move(octets.error())));
  }
  // Failing here gives the same kind as a wrong shape, InputNotDerEncoded. EcPointWrapper relies
  // on that kind to decide whether to try the bytes as a raw point, so it should not be changed on
  // its own.
  if (!is_whole_der(*octets, bytes)) {
    ORV_TRACE(kEncodingTarget, "Ec public key point is not DER Encoded.");
    return std::unexpected(E(E::Kind::InputNotDerEncoded));
  }
  ORV_TRACE(kEncodingTarget, "Successfully converted DER Encoded Ec Point to Octet String.");
  return DerEncodedEcPoint(std::move(*octets));
}

std::expected<std::vector<uint8_t>, DerEncodedEcPointExtractionError>
DerEncodedEcPoint::into_value() && {
  using E = DerEncodedEcPointExtractionError;
  // Takes the string out of the object; it is released on return, after its content has been
  // copied into the result.
  const Asn1OctetString s = std::move(s_);
  auto content = s.content();
  if (!content) {
    return std::unexpected(E(E::Kind::DecodingDerEncodingAsn1String, {}, std::move(content.error())));
  }
  if (content->empty()) return std::unexpected(E(E::Kind::NoDataPresentInEncoded));
  return std::vector<uint8_t>(content->begin(), content->end());
}

std::expected<EcPointWrapper, EcPointWrapperInitError> EcPointWrapper::from_octet_formatted_point(
    std::span<const uint8_t> bytes, EcKeyCurve curve) {
  using E = EcPointWrapperInitError;
  auto group = curve.to_ec_group();
  if (!group) return std::unexpected(E(E::Kind::EcCurveToEcGroup, {group.error()}));
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(E(E::Kind::BigNumContextCreation, {OpenSslErrors::capture()}));
  EcPointPtr point(EC_POINT_new(group->get()));
  // Unlike the strict readers, this one does not restrict the leading byte, so compressed,
  // uncompressed and hybrid forms are all read.
  if (!point || EC_POINT_oct2point(group->get(), point.get(), bytes.data(), bytes.size(),
                                   ctx.get()) != 1) {
    return std::unexpected(E(E::Kind::EcPointCreation, {OpenSslErrors::capture()}));
  }
  // The octet form 00 is the point at infinity, which is no public key.
  if (EC_POINT_is_at_infinity(group->get(), point.get()) == 1) {
    // The decoding itself succeeded, so libcrypto has recorded no error for this case. Raising one
    // gives the capture on the next line a reason to report.
    ERR_raise(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
    return std::unexpected(E(E::Kind::EcPointCreation, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kCoordinatesTarget, "Successfully created EcPoint.");
  return EcPointWrapper(curve, std::move(*group), std::move(point));
}

std::expected<EcPointWrapper, EcPointWrapperInitError> EcPointWrapper::from_ec_public_key_encoded(
    EcKeyCurve curve, const EcPublicKeyEncoded& encoded) {
  using E = EcPointWrapperInitError;
  // The encoded key holds either a pair of coordinates or a byte string. Coordinates need no
  // decoding and go straight to a point.
  if (const auto* coordinates = std::get_if<core::EcPoint>(&encoded)) {
    auto group = curve.to_ec_group();
    if (!group) return std::unexpected(E(E::Kind::EcCurveToEcGroup, {group.error()}));
    BignumPtr x = detail::bn_from_bytes(coordinates->x), y = detail::bn_from_bytes(coordinates->y);
    // The point is only attempted when both numbers exist, so a failed conversion and a rejected
    // point end in the same null check.
    EcPointPtr point = x && y ? detail::ec_point_from_affine(curve.to_raw_nid(), group->get(),
                                                             x.get(), y.get())
                              : nullptr;
    if (!point) return std::unexpected(E(E::Kind::EcPointCreation, {OpenSslErrors::capture()}));
    ORV_TRACE(kCoordinatesTarget, "Successfully created EcPoint.");
    return EcPointWrapper(curve, std::move(*group), std::move(point));
  }
  const auto& bytes = std::get<std::vector<uint8_t>>(encoded);
  // DER is tried first, with its strict test of shape and length. A raw 65-byte point on a 256-bit
  // prime curve starts with 04 as well, but matches neither 67 nor 35 bytes and so takes the
  // fallback below.
  auto der = DerEncodedEcPoint::create(curve, bytes);
  if (der) {
    auto content = std::move(*der).into_value();
    if (!content) return std::unexpected(E(E::Kind::EcPointCreation, {content.error()}));
    return from_octet_formatted_point(*content, curve);
  }
  // Only this kind means that the bytes may be a raw point. Empty input and a failed parse have
  // other kinds and are reported as errors.
  if (der.error().kind() == DerEncodedEcPointInitError::Kind::InputNotDerEncoded) {
    return from_octet_formatted_point(bytes, curve);
  }
  return std::unexpected(E(E::Kind::EcPointCreation, {der.error()}));
}

std::expected<std::vector<uint8_t>, EcPublicKeyToOpenSSLDerEncodedBytesError>
EcPointWrapper::public_key_to_openssl_der_encoded_bytes() const {
  using E = EcPublicKeyToOpenSSLDerEncodedBytesError;
  EvpPkeyPtr key = detail::ec_pkey_from_point(curve_.to_raw_nid(), group_.get(), point_.get());
  if (!key) return std::unexpected(E(E::Kind::Create, {OpenSslErrors::capture()}));
  ORV_TRACE(kCoordinatesTarget, "Successfully create EC public key object from key components.");
  std::vector<uint8_t> der = detail::pkey_to_spki_der(key.get());
  // An empty vector is how the helper signals failure, as a key encoding always has some bytes.
  if (der.empty()) return std::unexpected(E(E::Kind::Convert, {OpenSslErrors::capture()}));
  return der;
}

std::expected<core::EcPoint, EcPointCoordRetrievalError> EcPointWrapper::into_ec_point() && {
  using E = EcPointCoordRetrievalError;
  const EcGroupPtr group = std::move(group_);
  const EcPointPtr point = std::move(point_);
  BignumPtr x(BN_new()), y(BN_new());
  if (!x || !y) return std::unexpected(E(E::Kind::BigNumCreation, {OpenSslErrors::capture()}));
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(E(E::Kind::BigNumContextCreation, {OpenSslErrors::capture()}));
  core::EcPoint out;
  // The order matters: the coordinates have to be read before they can be written out. Both are
  // then written for a width of prime_length_, so x and y get the same size even when one has
  // leading zero bytes. If any part fails, the partly filled result is dropped.
  if (EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()) != 1 ||
      !detail::bn_to_padded(x.get(), prime_length_, out.x) ||
      !detail::bn_to_padded(y.get(), prime_length_, out.y)) {
    return std::unexpected(E(E::Kind::AffineCoordinatesRetrieval, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kCoordinatesTarget, "Successfully retrieved the ec point coordinates.");
  return out;
}

}  // namespace orvelant::crypto
