// The import mode as the key creator of the creation pipeline: the key material taken out of the
// template, then the encrypted road (the HSM wraps the plaintext key data, then imports the
// wrapped bytes) or the public road (one request) on the chosen HSM connection.
#include "orvelant/session/key_management/import/import_key.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvelant::session::key_management {

namespace {

using core::KeyImportError;
using AT = core::AttributeType;
using util::SecureBytes;
namespace ki = zeph1::key_import;

KeyImportError function_failed() {
  return KeyImportError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
}

}  // namespace

// Decides between the two RSA private forms from which attributes are present, without looking at
// their values. The CRT values count only as a full set: 5 of 5 selects the CRT form and 0 of 5
// the short one, while 3 of 5 is refused rather than silently dropped.
std::expected<RsaPrivateKeyImportMode, KeyImportError> rsa_private_key_import_mode_from_attributes(
    const AttributeMap& attributes) {
  // PublicExponent is required in both forms, although the key data without CRT values holds only
  // the modulus and the private exponent.
  constexpr AT kRequired[] = {AT::Modulus, AT::PrivateExponent, AT::PublicExponent};
  constexpr AT kCrt[] = {AT::Prime1, AT::Prime2, AT::Exponent1, AT::Exponent2, AT::Coefficient};
  const auto present = [&](AT kind) { return attributes.contains(kind); };
  const bool required = std::all_of(std::begin(kRequired), std::end(kRequired), present);
  const size_t crt = static_cast<size_t>(std::count_if(std::begin(kCrt), std::end(kCrt), present));
  if (required && crt == std::size(kCrt)) return RsaPrivateKeyImportMode::WithCrtComponents;
  if (required && crt == 0) return RsaPrivateKeyImportMode::WithoutCrtComponents;
  ORV_ERROR(kImportKeyInnerTarget, "Incomplete set of RSA private key components provided for import operation.");
  return std::unexpected(KeyImportError(core::CommonAttributeError(core::CommonAttributeError::Kind::IncompleteTemplate)));
}

// Turns the operation mode into an import mode. The template is consulted only for RSA private
// keys, so gaps in the other templates show up later, when the key data is extracted.
std::expected<ImportKeyMode, KeyImportError> ImportKeyMode::from_operation_mode(OperationMode mode,
                                                                              const AttributeMap& attributes) {
  switch (mode) {
    case OperationMode::ImportAesKey:
    case OperationMode::ImportGenericSecretKey:
    case OperationMode::ImportTripleDesKey:
      return ImportKeyMode(Kind::Symmetric, std::nullopt);
    case OperationMode::ImportEcPrivateKey: return ImportKeyMode(Kind::EcPrivate, std::nullopt);
    case OperationMode::ImportEcPublicKey: return ImportKeyMode(Kind::EcPublic, std::nullopt);
    case OperationMode::ImportRsaPublicKey: return ImportKeyMode(Kind::RsaPublic, std::nullopt);
    case OperationMode::ImportRsaPrivateKey: {
      auto rsa = rsa_private_key_import_mode_from_attributes(attributes);
      // An incomplete RSA template is refused at this point, before any attribute is removed or
      // any request is sent to the HSM.
      if (!rsa) return std::unexpected(std::move(rsa).error());
      return ImportKeyMode(Kind::RsaPrivate, *rsa);
    }
    // Modes that are not imports end here with FunctionFailed, as does a new import mode until it
    // gets a case above.
    default:
      ORV_ERROR(kImportKeyInnerTarget, "Invalid operation mode found during import: {}", to_string(mode));
      return std::unexpected(function_failed());
  }
}

std::expected<zeph1::HsmRequest, KeyImportError> ImportKeyMode::create_import_encrypted_key_request(
    uint32_t session_handle, SecureBytes encrypted_key_data, core::AttributeTemplate attributes,
    SubTemplateMap sub_templates) const {
  // Public keys have their own request type, so a mode off the encrypted road is refused before
  // the key data or the attributes are moved from.
  if (!encrypted_road()) {
    ORV_ERROR(kImportKeyInnerTarget, "Invalid import key mode specified during import operation.");
    return std::unexpected(function_failed());
  }
  auto request = rsa_ == RsaPrivateKeyImportMode::WithoutCrtComponents
                     ? ki::ImportEncryptedKey::create_request_for_rsa_private_key_with_no_crt_components(
                           session_handle, std::move(encrypted_key_data), std::move(attributes), std::move(sub_templates))
                     : ki::ImportEncryptedKey::create_request_for_rsa_private_key_with_crt_components(
                           session_handle, std::move(encrypted_key_data), std::move(attributes), std::move(sub_templates));
  // Builder errors mostly concern the template, so they go through the conversion that names the
  // attribute at fault.
  if (!request) return std::unexpected(from_import_encrypted_key_request_error_to_key_import_error(request.error()));
  return std::move(*request);
}

// First half of the encrypted road: sends the plaintext key data to the HSM over the end-to-end
// channel and returns the wrapped bytes. The parameters are taken by value, so they live in the
// coroutine frame and remain valid while it is suspended.
asio::awaitable<std::expected<SecureBytes, KeyImportError>> encrypt_key_data(HsmConnectionPtr hsm_connection,
                                                                           uint32_t session_handle,
                                                                           SecureBytes key_data) {
  using Result = std::expected<SecureBytes, KeyImportError>;
  auto request = ki::EncryptPlaintextKeyForImportRequest::create_request(session_handle, std::move(key_data));
  if (!request) {
    // This request carries no template, so a failure to build it is internal and blames no
    // attribute.
    co_return Result(std::unexpected(KeyImportError(KeyImportError::Kind::Internal, core::Error(request.error()))));
  }
  auto response = co_await hsm_connection->send_to_management_e2e(std::move(*request), session_handle);
  // A connection failure has its own conversion and returns at once, without passing through the
  // metrics update below.
  if (!response) co_return Result(std::unexpected(from_connection_error<KeyImportError>(response.error())));
  auto encrypted = ki::EncryptPlaintextKeyForImportRequest::process_response(std::move(*response));
  if (!encrypted) {
    KeyImportError mapped =
        from_process_encrypt_plaintext_key_response_error_to_symmetric_key_import_error(encrypted.error());
    // The metrics update reads the mapped error, so it has to finish before the next line moves
    // that error into the result.
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm_connection, mapped);
    co_return Result(std::unexpected(std::move(mapped)));
  }
  ORV_TRACE(kImportKeyInnerTarget, "Successfully encrypted key data for import.");
  co_return Result(std::move(*encrypted));
}

// Second half of the encrypted road: sends the wrapped bytes with the remaining attributes and
// returns the handle of the new key. The mode is taken by value, so this coroutine does not depend
// on the caller's object.
asio::awaitable<std::expected<uint64_t, KeyImportError>> import_encrypted_key_data_with_attributes(
    ImportKeyMode mode, HsmConnectionPtr hsm_connection, uint32_t session_handle, SecureBytes encrypted_key_data,
    AttributeMap attributes, SubTemplateMap sub_templates) {
  using Result = std::expected<uint64_t, KeyImportError>;
  // The map is turned into the request's attribute list here. It must already have been through
  // attributes_to_key_data, or the key material would be sent again as plain attributes.
  auto request = mode.create_import_encrypted_key_request(session_handle, std::move(encrypted_key_data),
                                                          attribute_list(std::move(attributes)), std::move(sub_templates));
  // The error already has its final type, because the request method converts builder errors
  // itself.
  if (!request) co_return Result(std::unexpected(std::move(request).error()));
  ORV_TRACE(kImportKeyInnerTarget, "Successfully created import key request for importing encrypted key.");
  auto response = co_await hsm_connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(from_connection_error<KeyImportError>(response.error())));
  ORV_TRACE(kImportKeyInnerTarget, "Successfully received response for import key request.");
  auto handle = ki::ImportEncryptedKey::process_response(std::move(*response));
  if (!handle) {
    // This conversion logs a firmware refusal and uses the fuller import table, so the HSM can
    // still point to an attribute value or the template at this stage.
    KeyImportError mapped = from_import_encrypted_key_response_error_to_symmetric_key_import_error(handle.error());
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm_connection, mapped);
    co_return Result(std::unexpected(std::move(mapped)));
  }
  co_return Result(*handle);
}

// The public road: a single request carries the key data in the clear, without the wrapping step.
asio::awaitable<std::expected<uint64_t, KeyImportError>> import_public_key(HsmConnectionPtr hsm_connection,
                                                                         uint32_t session_handle, SecureBytes key_data,
                                                                         AttributeMap attributes,
                                                                         SubTemplateMap sub_templates) {
  using Result = std::expected<uint64_t, KeyImportError>;
  // The key data is copied into an ordinary vector, which does not wipe itself. That fits only
  // public material, here an RSA modulus or an EC point, so private key data must not be routed
  // through this function.
  auto request = ki::ImportPublicKey::create_request(session_handle, std::vector<uint8_t>(key_data.begin(), key_data.end()),
                                                     attribute_list(std::move(attributes)), std::move(sub_templates));
  // Unlike the encrypted road, where the mode's method converts the builder error, the conversion
  // happens here.
  if (!request) co_return Result(std::unexpected(from_import_public_key_request_error_to_key_import_error(request.error())));
  ORV_TRACE(kImportKeyInnerTarget, "Created HSM request to import public key.");
  auto response = co_await hsm_connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(from_connection_error<KeyImportError>(response.error())));
  ORV_TRACE(kImportKeyInnerTarget, "Received response for public key import request.");
  auto handle = ki::ImportPublicKey::process_response(std::move(*response));
  if (!handle) co_return Result(std::unexpected(from_import_public_key_response_error_to_key_import_error(handle.error())));
  ORV_TRACE(kImportKeyInnerTarget, "Successfully processed response for public key import. HSM handle: {}", *handle);
  co_return Result(*handle);
}

// Entry point for the creation pipeline: extracts the key data, then imports it. This is a member
// coroutine that keeps using the object through its this pointer, so the ImportKeyMode must
// outlive the awaited operation.
asio::awaitable<std::expected<uint64_t, KeyImportError>> ImportKeyMode::create_key(HsmConnectionPtr hsm_connection,
                                                                                 uint32_t session_handle,
                                                                                 AttributeMap attributes,
                                                                                 SubTemplateMap sub_templates) {
  using Result = std::expected<uint64_t, KeyImportError>;
  // Has to run before the attributes are moved on, because it removes entries from this local map
  // and, for RSA without CRT values, adds ModulusBits. The import then sends the updated map.
  auto key_data = attributes_to_key_data(attributes);
  if (!key_data) co_return Result(std::unexpected(std::move(key_data).error()));
  ORV_TRACE(kImportKeyInnerTarget, "Successfully extracted key_data from the attribute list.");
  co_return co_await import_key_data(std::move(hsm_connection), session_handle, std::move(*key_data),
                                     std::move(attributes), std::move(sub_templates));
}

// Takes key data that is already encoded, together with a map from which the material has been
// removed. An RSA private key costs two exchanges with the HSM, one to wrap and one to import; an
// RSA public key costs one.
asio::awaitable<std::expected<uint64_t, KeyImportError>> ImportKeyMode::import_key_data(HsmConnectionPtr hsm_connection,
                                                                                      uint32_t session_handle,
                                                                                      SecureBytes key_data,
                                                                                      AttributeMap attributes,
                                                                                      SubTemplateMap sub_templates) const {
  using Result = std::expected<uint64_t, KeyImportError>;
  if (!encrypted_road()) {
    co_return co_await import_public_key(std::move(hsm_connection), session_handle, std::move(key_data),
                                         std::move(attributes), std::move(sub_templates));
  }
  // The connection pointer is passed without a move because the import below needs it again. Both
  // requests use the same connection and session handle.
  auto encrypted = co_await encrypt_key_data(hsm_connection, session_handle, std::move(key_data));
  // If wrapping fails, no import request is sent, so no key is created by this call.
  if (!encrypted) co_return Result(std::unexpected(std::move(encrypted).error()));
  // This is the last use of the connection, the wrapped bytes and the maps, so all of them can be
  // moved; the mode goes by value into the new coroutine's frame.
  co_return co_await import_encrypted_key_data_with_attributes(*this, std::move(hsm_connection), session_handle,
                                                               std::move(*encrypted), std::move(attributes),
                                                               std::move(sub_templates));
}

}  // namespace orvelant::session::key_management
