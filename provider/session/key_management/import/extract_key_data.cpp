// The key material of an import: taken out of the template (or read there) and encoded on the
// host into the key data the HSM requests carry. Every buffer that holds plaintext material wipes
// itself when it is released, on every path.
#include <algorithm>
#include <limits>

#include "orvelant/crypto/ec_curve.h"
#include "orvelant/session/key_management/import/import_key.h"

namespace orvelant::session::key_management {

namespace {

using core::KeyImportError;
using AT = core::AttributeType;
using A = core::CommonAttributeError;
using util::SecureBytes;

KeyImportError incomplete_import_template() { return KeyImportError(A(A::Kind::IncompleteTemplate)); }
KeyImportError invalid_attribute_value(core::ErrorAttribute named) {
  return KeyImportError(A(A::Kind::InvalidAttributeValue, {named}));
}

AttributeRetrievalError invalid_type(const core::Attribute& found) {
  return AttributeRetrievalError(AttributeRetrievalError::Kind::InvalidType, {core::ErrorAttribute(found)});
}

// The curve named by an EcParams value; an unknown curve is an invalid EcParams.
std::expected<crypto::EcKeyCurve, KeyImportError> curve_of(std::span<const uint8_t> ec_params) {
  // Both EC extractions depend on this lookup, since a point or a private number can only be
  // interpreted on a known curve.
  auto curve = crypto::EcKeyCurve::from_ec_params(ec_params);
  if (!curve) {
    ORV_ERROR(kExtractKeyDataTarget, "{}", curve.error().display());
    return std::unexpected(invalid_attribute_value(AT::EcParams));
  }
  return *curve;
}

// The byte value under `kind`, left in the template; `what` names it in the log of a missing one.
std::expected<const SecureBytes*, KeyImportError> read_bytes(const AttributeMap& attributes, AT kind,
                                                             std::string_view missing_line) {
  // Uses find rather than extract, so the entry stays in the map and is still sent to the HSM with
  // the other attributes.
  auto it = attributes.find(kind);
  if (it == attributes.end()) {
    ORV_ERROR(kExtractKeyDataTarget, "{}", missing_line);
    return std::unexpected(incomplete_import_template());
  }
  const SecureBytes* bytes = it->second.get<SecureBytes>();
  // A null result means that the entry exists but holds another type. That is reported as an
  // internal error, whereas an absent entry is an incomplete template.
  if (bytes == nullptr) {
    ORV_ERROR(kExtractKeyDataTarget, "{}", invalid_type(it->second).display());
    return std::unexpected(KeyImportError(KeyImportError::Kind::Internal, core::Error(invalid_type(it->second))));
  }
  // The pointer refers to storage inside the map entry, so it is valid only while that entry stays
  // in place and unchanged.
  return bytes;
}

// The bytes of a number, for the RSA key data without CRT values.
void append(SecureBytes& out, const core::BigEndianUnsignedBigInteger& n) {
  // The bytes go in as they are, big-endian and without a length prefix, so the reader of the
  // buffer must know where one number ends and the next begins.
  out.insert(out.end(), n.bytes().begin(), n.bytes().end());
}

}  // namespace

// Moves a byte attribute out of the template. What is left in the map later becomes the attribute
// list of the HSM request, so taking Value out here keeps the plaintext key from travelling there.
// The entry is gone even when the type check below fails, so a failed call cannot simply be
// repeated on the same map.
std::expected<SecureBytes, KeyImportError> remove_byte_vec_attribute_from_map(AttributeMap& attributes, AT kind) {
  auto node = attributes.extract(kind);
  if (node.empty()) {
    ORV_ERROR(kExtractKeyDataTarget, "Attribute not found during key import.");
    return std::unexpected(incomplete_import_template());
  }
  core::Attribute& found = node.mapped();
  // Both tests must pass: the requested kind is one of the three byte kinds, and the stored value
  // really holds bytes. Asking for Modulus, for example, fails here whatever the entry contains.
  const bool known_kind = kind == AT::EcParams || kind == AT::EcPoint || kind == AT::Value;
  if (!known_kind || found.get<SecureBytes>() == nullptr) {
    ORV_ERROR(kExtractKeyDataTarget, "{}", invalid_type(found).display());
    return std::unexpected(KeyImportError(
        core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(invalid_type(found)))));
  }
  // A copy: the attribute's own storage wipes itself when the taken-out entry is released here.
  return util::secure_copy(*found.get<SecureBytes>());
}

// The counterpart of the byte version for the RSA numbers, with the same effect on the map: the
// entry is removed before it is checked, and an absent one gives an incomplete template.
std::expected<core::BigEndianUnsignedBigInteger, KeyImportError> remove_big_endian_unsigned_integer_from_map(
    AttributeMap& attributes, AT kind) {
  auto node = attributes.extract(kind);
  if (node.empty()) {
    ORV_ERROR(kExtractKeyDataTarget, "Attribute not found during key import.");
    return std::unexpected(incomplete_import_template());
  }
  core::Attribute& found = node.mapped();
  constexpr AT kNumbers[] = {AT::Coefficient, AT::Exponent1, AT::Exponent2,        AT::Modulus,
                             AT::Prime1,      AT::Prime2,    AT::PrivateExponent, AT::PublicExponent};
  // A new numeric attribute must be added to the list above before it can be fetched through this
  // function; otherwise it is refused as an invalid type even if it holds a number.
  const bool known_kind = std::find(std::begin(kNumbers), std::end(kNumbers), kind) != std::end(kNumbers);
  const auto* number = found.get<core::BigEndianUnsignedBigInteger>();
  if (!known_kind || number == nullptr) {
    ORV_ERROR(kExtractKeyDataTarget, "{}", invalid_type(found).display());
    return std::unexpected(KeyImportError(KeyImportError::Kind::Internal, core::Error(invalid_type(found))));
  }
  // The number is copied into the result before the extracted node, which owns the original, is
  // destroyed on return.
  return *number;
}

std::expected<SecureBytes, KeyImportError> get_key_data_for_symmetric_keys_and_update_attribute_map(
    AttributeMap& attributes) {
  // A symmetric key needs no host encoding: the raw Value bytes are the key data. The other
  // attributes stay in the map for the import request.
  auto value = remove_byte_vec_attribute_from_map(attributes, AT::Value);
  if (!value) return std::unexpected(std::move(value).error());
  ORV_TRACE(kExtractKeyDataTarget, "Successfully retrieved key value for import.");
  return std::move(*value);
}

std::expected<SecureBytes, KeyImportError> extract_key_data_for_rsa_private_key_with_crt_components(
    AttributeMap& attributes) {
  // The order is a contract with the encoder call below, which receives the numbers by position:
  // c[0] is the modulus, c[3] the first prime and c[7] the coefficient. Reordering this list
  // without the call would build a wrong key.
  constexpr AT kOrder[] = {AT::Modulus, AT::PublicExponent, AT::PrivateExponent, AT::Prime1,
                           AT::Prime2,  AT::Exponent1,      AT::Exponent2,       AT::Coefficient};
  std::vector<core::BigEndianUnsignedBigInteger> c;
  c.reserve(std::size(kOrder));
  for (AT kind : kOrder) {
    auto n = remove_big_endian_unsigned_integer_from_map(attributes, kind);
    // Stops at the first absent or mistyped number. The ones fetched before it have already left
    // the map.
    if (!n) return std::unexpected(std::move(n).error());
    c.push_back(std::move(*n));
  }
  auto der = crypto::private_key_info::from_rsa_private_key_components_to_private_key_info_der_encoding(
      std::move(c[0]), std::move(c[1]), std::move(c[2]), std::move(c[3]), std::move(c[4]), std::move(c[5]),
      std::move(c[6]), std::move(c[7]));
  if (!der) return std::unexpected(from_rsa_private_key_info_encoding_error_to_key_import_error(der.error()));
  // The encoding still belongs to the local der object, so its bytes are copied into a wiping
  // buffer before der is destroyed.
  return util::secure_copy(der->inner_secret());
}

// Builds the key data as the modulus followed directly by the private exponent, with no DER around
// them. PublicExponent is not touched and remains in the map as an attribute.
std::expected<SecureBytes, KeyImportError> extract_key_data_for_rsa_private_key_without_crt_components(
    AttributeMap& attributes) {
  auto modulus = remove_big_endian_unsigned_integer_from_map(attributes, AT::Modulus);
  if (!modulus) return std::unexpected(std::move(modulus).error());
  auto private_exponent = remove_big_endian_unsigned_integer_from_map(attributes, AT::PrivateExponent);
  if (!private_exponent) return std::unexpected(std::move(private_exponent).error());
  // The size comes from the byte length, so a modulus of 256 bytes gives 2048 bits. Widening to 64
  // bits before multiplying keeps the product from wrapping before the range check on the next
  // line.
  const uint64_t bits = uint64_t{modulus->bytes().size()} * 8u;
  if (bits > std::numeric_limits<uint32_t>::max()) return std::unexpected(invalid_attribute_value(AT::Modulus));
  // The modulus has left the map, so its size is recorded in its place. A ModulusBits value
  // supplied in the template is overwritten by the computed one.
  attributes.insert_or_assign(AT::ModulusBits, core::Attribute::of<AT::ModulusBits>(static_cast<uint32_t>(bits)));
  SecureBytes key_data;
  // Reserving the full length first means the two appends do not reallocate while key material is
  // in the buffer. Two numbers of 256 bytes each need 512.
  key_data.reserve(modulus->bytes().size() + private_exponent->bytes().size());
  append(key_data, *modulus);
  append(key_data, *private_exponent);
  return key_data;
}

// Takes both EcParams and Value out of the map, builds the private key on the host and returns its
// PKCS#8 encoding. Neither attribute is sent separately afterwards.
std::expected<SecureBytes, KeyImportError> extract_key_data_for_ec_private_key(AttributeMap& attributes) {
  auto ec_params = remove_byte_vec_attribute_from_map(attributes, AT::EcParams);
  if (!ec_params) return std::unexpected(std::move(ec_params).error());
  auto value = remove_byte_vec_attribute_from_map(attributes, AT::Value);
  if (!value) return std::unexpected(std::move(value).error());
  ORV_TRACE(kExtractKeyDataTarget, "Successfully retrieved EcParams and Value attribute for import.");
  auto curve = curve_of(*ec_params);
  if (!curve) return std::unexpected(std::move(curve).error());
  auto key = crypto::private_key_info::EcPrivateKey::create(*curve, *value);
  if (!key) return std::unexpected(from_ec_private_key_init_error_to_key_import_error(key.error()));
  // The encoding step consumes the key object, so key must not be used after this call.
  auto der = std::move(*key).into_private_key_info_der_encoding();
  if (!der) return std::unexpected(from_ec_private_key_encoding_error_to_key_import_error(der.error()));
  return util::secure_copy(der->inner_secret());
}

std::expected<SecureBytes, KeyImportError> extract_key_data_for_rsa_public_key(AttributeMap& attributes) {
  // The modulus is only read here, so it serves both as the key data and as an attribute of the
  // request; the private key paths remove it instead.
  auto it = attributes.find(AT::Modulus);
  if (it == attributes.end()) {
    ORV_ERROR(kExtractKeyDataTarget, "Modulus attribute not found during key import.");
    return std::unexpected(incomplete_import_template());
  }
  const auto* modulus = it->second.get<core::BigEndianUnsignedBigInteger>();
  if (modulus == nullptr) {
    ORV_ERROR(kExtractKeyDataTarget, "{}", invalid_type(it->second).display());
    return std::unexpected(KeyImportError(KeyImportError::Kind::Internal, core::Error(invalid_type(it->second))));
  }
  return util::secure_copy(modulus->bytes());
}

// Accepts a point with or without a DER wrapper, compressed or not, and reduces it to plain
// uncompressed bytes. EcPoint leaves the map, while EcParams is read in place and stays for the
// request.
std::expected<SecureBytes, KeyImportError> extract_key_data_for_ec_public_key(AttributeMap& attributes) {
  auto point = remove_byte_vec_attribute_from_map(attributes, AT::EcPoint);
  if (!point) return std::unexpected(std::move(point).error());
  ORV_TRACE(kExtractKeyDataTarget, "Successfully retrieved Ec Point for import.");
  auto ec_params = read_bytes(attributes, AT::EcParams, "EcParams attribute not found during key import.");
  if (!ec_params) return std::unexpected(std::move(ec_params).error());
  ORV_TRACE(kExtractKeyDataTarget, "Successfully retrieved Ec Params for import.");
  // The first dereference opens the expected, the second follows the pointer into the map entry.
  auto curve = curve_of(**ec_params);
  if (!curve) return std::unexpected(std::move(curve).error());
  ORV_TRACE(kExtractKeyDataTarget, "Successfully converted Ec Params to Ec Curve.");

  SecureBytes bytes = std::move(*point);
  // First probe: try to read the input as a DER wrapped point. Success replaces bytes with the
  // content, and InputNotDerEncoded keeps them unchanged; any other error means a wrapper was
  // recognised but the point is bad, and ends the import.
  auto der = crypto::DerEncodedEcPoint::create(*curve, bytes);
  if (der) {
    auto inside = std::move(*der).into_value();
    if (!inside) return std::unexpected(from_der_encoded_ec_point_extraction_error_to_key_import_error(inside.error()));
    bytes = util::secure_copy(*inside);
  } else if (der.error().kind() == crypto::DerEncodedEcPointInitError::Kind::InputNotDerEncoded) {
    ORV_DEBUG(kExtractKeyDataTarget, "Input EcPoint is not DER encoded.");
  } else {
    return std::unexpected(from_der_encoded_ec_point_init_error_to_key_import_error(der.error()));
  }

  // Second probe, on the bytes left by the first. A DER wrapped compressed point is changed by
  // both steps, while a bare uncompressed point is changed by neither and returned as it came. The
  // order matters, because the compression form can only be seen once the wrapper is off.
  auto decompressed = crypto::UnCompressedEcPoint::try_from_compressed_ec_point_bytes(*curve, bytes);
  if (decompressed) {
    auto uncompressed = std::move(*decompressed).into_bytes();
    if (!uncompressed) {
      return std::unexpected(from_uncompressed_ec_point_conversion_error_to_key_import_error(uncompressed.error()));
    }
    return util::secure_copy(*uncompressed);
  }
  // Not being compressed is the expected result for an uncompressed point, so it has to be tested
  // before the remaining errors are converted into failures.
  if (decompressed.error().kind() == crypto::UnCompressedEcPointInitError::Kind::InputNotCompressed) {
    ORV_DEBUG(kExtractKeyDataTarget, "Input EcPoint is not compressed.");
    return bytes;
  }
  return std::unexpected(from_uncompressed_ec_point_init_error_to_key_import_error(decompressed.error()));
}

// Chooses the extraction by key kind. Each one changes the map in its own way, so the caller must
// send the map as it stands after this call, not an earlier copy.
std::expected<SecureBytes, KeyImportError> ImportKeyMode::attributes_to_key_data(AttributeMap& attributes) const {
  switch (kind_) {
    case Kind::Symmetric: return get_key_data_for_symmetric_keys_and_update_attribute_map(attributes);
    case Kind::RsaPublic: return extract_key_data_for_rsa_public_key(attributes);
    case Kind::RsaPrivate:
      // An empty rsa_ compares unequal to the enumerator and would take the CRT path;
      // from_operation_mode sets it for RSA private keys.
      if (rsa_ == RsaPrivateKeyImportMode::WithoutCrtComponents) {
        return extract_key_data_for_rsa_private_key_without_crt_components(attributes);
      }
      return extract_key_data_for_rsa_private_key_with_crt_components(attributes);
    case Kind::EcPublic: return extract_key_data_for_ec_public_key(attributes);
    case Kind::EcPrivate: return extract_key_data_for_ec_private_key(attributes);
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
  return std::unexpected(KeyImportError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
}

}  // namespace orvelant::session::key_management
