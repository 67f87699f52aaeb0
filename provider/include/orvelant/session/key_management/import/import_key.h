// Import of existing key material as a new HSM key: AES, triple-DES and generic secret keys, RSA
// and EC private keys, RSA and EC public keys. The material comes in as attributes of the
// builder's template; the import mode takes it out of the template and encodes it on the host
// (the key data), then makes the key on one HSM:
//   - secret and private keys: the HSM first wraps the plaintext key data under its own import
//     key, then imports the wrapped bytes as a new key object with the template;
//   - public keys: one request creates the object from the key data and the template.
// The import mode is the key creator of the creation pipeline, which checks the template, adds
// the defaults, turns the handle into a key object and copies a token key to the other HSMs.
//
// Plaintext key material (the Value, the RSA components, the PKCS #8 DER of a private key) lives
// in wiping storage from the template to the request, and is never logged.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "orvelant/core/key_management.h"
#include "orvelant/crypto/ec_point.h"
#include "orvelant/crypto/private_key_info.h"
#include "orvelant/session/key_management/creation.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/key_mgmt.h"

namespace orvelant::session::key_management {

inline constexpr std::string_view kKeyImportBuilderTarget =
    "orvelant_provider::zeph1::session::key_management::import::key_import_builder_impl";
inline constexpr std::string_view kImportKeyInnerTarget =
    "orvelant_provider::zeph1::session::key_management::import::import_key_inner";
inline constexpr std::string_view kExtractKeyDataTarget =
    "orvelant_provider::zeph1::session::key_management::import::extract_key_data";
inline constexpr std::string_view kImportErrorTarget =
    "orvelant_provider::zeph1::session::key_management::import::error";

// An attribute found under a kind whose value has another form (a template built by the builder
// never holds one).
struct AttributeRetrievalErrorKinds {
  static constexpr std::string_view kTypeName = "AttributeRetrievalError";
  enum class Kind : uint8_t { InvalidType /* the attribute's name */ };
  static constexpr Kind kLast = Kind::InvalidType;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("InvalidType", "UX000: Invalid attribute type retrieved {}."),
  };
};
using AttributeRetrievalError = core::ErrorFamily<AttributeRetrievalErrorKinds>;

// Whether an RSA private key comes with its five CRT values or with none.
enum class RsaPrivateKeyImportMode : uint8_t { WithCrtComponents, WithoutCrtComponents };

// The key creator of an import.
class ImportKeyMode final : public CreateKey<core::KeyImportError> {
 public:
  enum class Kind : uint8_t { Symmetric, RsaPublic, RsaPrivate, EcPublic, EcPrivate };

  static ImportKeyMode symmetric() { return ImportKeyMode(Kind::Symmetric, std::nullopt); }
  // The mode of a builder's operation mode; an RSA private key's from the components present in
  // the builder's attributes (before the pipeline's checks). A non-import mode is refused.
  static std::expected<ImportKeyMode, core::KeyImportError> from_operation_mode(OperationMode mode,
                                                                              const AttributeMap& attributes);

  Kind kind() const { return kind_; }
  std::optional<RsaPrivateKeyImportMode> rsa_private_mode() const { return rsa_; }
  // Whether the key travels wrapped by the HSM (secret and private keys).
  bool encrypted_road() const { return kind_ != Kind::RsaPublic && kind_ != Kind::EcPublic; }

  // Takes the key material out of the template (or reads it there) and encodes it: the key data.
  // The template keeps what goes to the HSM as the new key's attributes.
  std::expected<util::SecureBytes, core::KeyImportError> attributes_to_key_data(AttributeMap& attributes) const;

  // The new key on the HSM of the connection: its handle. The key data is taken out of the
  // template, then imported by `import_key_data`.
  asio::awaitable<std::expected<uint64_t, core::KeyImportError>> create_key(HsmConnectionPtr hsm_connection,
                                                                          uint32_t session_handle,
                                                                          AttributeMap attributes,
                                                                          SubTemplateMap sub_templates) override;
  // Key data already encoded on the host (ECDH derivation's cut shared secret, say) made into a
  // new key with the template on the HSM of the connection, by this mode's road: its handle.
  asio::awaitable<std::expected<uint64_t, core::KeyImportError>> import_key_data(HsmConnectionPtr hsm_connection,
                                                                               uint32_t session_handle,
                                                                               util::SecureBytes key_data,
                                                                               AttributeMap attributes,
                                                                               SubTemplateMap sub_templates) const;

  // The import request of the encrypted road (refused for the public modes).
  std::expected<zeph1::HsmRequest, core::KeyImportError> create_import_encrypted_key_request(
      uint32_t session_handle, util::SecureBytes encrypted_key_data, core::AttributeTemplate attributes,
      SubTemplateMap sub_templates) const;

 private:
  ImportKeyMode(Kind kind, std::optional<RsaPrivateKeyImportMode> rsa) : kind_(kind), rsa_(rsa) {}
  Kind kind_;
  std::optional<RsaPrivateKeyImportMode> rsa_;
};

std::expected<RsaPrivateKeyImportMode, core::KeyImportError> rsa_private_key_import_mode_from_attributes(
    const AttributeMap& attributes);

// ---- key material ----

// The byte value taken out of the template (EcParams, EcPoint, Value).
std::expected<util::SecureBytes, core::KeyImportError> remove_byte_vec_attribute_from_map(AttributeMap& attributes,
                                                                                         core::AttributeType kind);
// The big-endian number taken out of the template (the RSA components).
std::expected<core::BigEndianUnsignedBigInteger, core::KeyImportError> remove_big_endian_unsigned_integer_from_map(
    AttributeMap& attributes, core::AttributeType kind);

std::expected<util::SecureBytes, core::KeyImportError> get_key_data_for_symmetric_keys_and_update_attribute_map(
    AttributeMap& attributes);
std::expected<util::SecureBytes, core::KeyImportError> extract_key_data_for_rsa_private_key_with_crt_components(
    AttributeMap& attributes);
std::expected<util::SecureBytes, core::KeyImportError> extract_key_data_for_rsa_private_key_without_crt_components(
    AttributeMap& attributes);
std::expected<util::SecureBytes, core::KeyImportError> extract_key_data_for_ec_private_key(AttributeMap& attributes);
std::expected<util::SecureBytes, core::KeyImportError> extract_key_data_for_rsa_public_key(AttributeMap& attributes);
std::expected<util::SecureBytes, core::KeyImportError> extract_key_data_for_ec_public_key(AttributeMap& attributes);

// ---- the roads to the HSM ----

// The key data wrapped by the HSM under its import key (one request).
asio::awaitable<std::expected<util::SecureBytes, core::KeyImportError>> encrypt_key_data(
    HsmConnectionPtr hsm_connection, uint32_t session_handle, util::SecureBytes key_data);
// The wrapped key data imported as a new key with the template: its handle.
asio::awaitable<std::expected<uint64_t, core::KeyImportError>> import_encrypted_key_data_with_attributes(
    ImportKeyMode mode, HsmConnectionPtr hsm_connection, uint32_t session_handle, util::SecureBytes encrypted_key_data,
    AttributeMap attributes, SubTemplateMap sub_templates);
// A public key made from its key data and the template: its handle.
asio::awaitable<std::expected<uint64_t, core::KeyImportError>> import_public_key(HsmConnectionPtr hsm_connection,
                                                                               uint32_t session_handle,
                                                                               util::SecureBytes key_data,
                                                                               AttributeMap attributes,
                                                                               SubTemplateMap sub_templates);

// ---- conversions into KeyImportError ----

core::KeyImportError from_process_encrypt_plaintext_key_response_error_to_symmetric_key_import_error(
    const zeph1::key_import::ProcessEncryptPlaintextKeyResponseError& e);
core::KeyImportError from_import_encrypted_key_response_error_to_symmetric_key_import_error(
    const zeph1::key_import::ImportEncryptedKeyResponseError& e);
core::KeyImportError from_import_public_key_response_error_to_key_import_error(
    const zeph1::key_import::ImportPublicKeyResponseError& e);
core::KeyImportError from_firmware_error_to_key_import_error(const zeph1::FirmwareError& e);
core::KeyImportError from_import_encrypted_key_request_error_to_key_import_error(
    const zeph1::key_import::ImportEncryptedKeyRequestError& e);
core::KeyImportError from_import_public_key_request_error_to_key_import_error(
    const zeph1::key_import::ImportPublicKeyRequestError& e);
core::KeyImportError from_rsa_private_key_info_encoding_error_to_key_import_error(
    const crypto::RsaPrivateKeyInfoEncodingError& e);
core::KeyImportError from_private_key_info_encoding_error_to_key_import_error(
    const crypto::PrivateKeyInfoEncodingError& e);
core::KeyImportError from_ec_private_key_init_error_to_key_import_error(const crypto::EcPrivateKeyInitError& e);
core::KeyImportError from_ec_private_key_encoding_error_to_key_import_error(const crypto::EcPrivateKeyEncodingError& e);
core::KeyImportError from_der_encoded_ec_point_init_error_to_key_import_error(
    const crypto::DerEncodedEcPointInitError& e);
core::KeyImportError from_der_encoded_ec_point_extraction_error_to_key_import_error(
    const crypto::DerEncodedEcPointExtractionError& e);
core::KeyImportError from_uncompressed_ec_point_init_error_to_key_import_error(
    const crypto::UnCompressedEcPointInitError& e);
core::KeyImportError from_uncompressed_ec_point_conversion_error_to_key_import_error(
    const crypto::UnCompressedEcPointConversionError& e);

// ---- the front step and the session's builders ----

// The import of the builder's key: the session checks, any usable HSM and its session handle,
// the import mode, then the pipeline. Consumes the builder.
asio::awaitable<std::expected<keys::HsmKey, core::KeyImportError>> import_key(ProviderKeyBuilder builder);

// An import builder in `mode` (one of the seven import modes) for the session.
std::unique_ptr<core::KeyImportBuilder> create_import_key_builder(std::weak_ptr<VorlinSession> session,
                                                                  OperationMode mode);

}  // namespace orvelant::session::key_management
