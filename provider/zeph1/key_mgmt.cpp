/*
 * Builds requests that generate, import and derive keys or multiply an EC point by a key held in
 * the HSM, and reads handles, ciphertext or coordinates from the replies. Most builders follow one
 * path: check the arguments, encode the attributes as a template buffer, then let a Vqx2 call fill
 * in the packet and translate its failures into the operation's own error type. Readers test the
 * packet status first and, for replies with a response header, the code inside the payload too.
 * Importing a secret key takes two round trips: one wraps the plaintext, the next sends the
 * wrapped bytes with the same wrapping key handle, mechanism and initial value.
 */
#include "orvelant/zeph1/key_mgmt.h"

#include <limits>

#include "orv/bytes.h"
#include "orvelant/util/log.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_wrap.h"

namespace orvelant::zeph1 {

namespace {

// The library takes lengths as 32-bit values. Caller-sized buffers are compared with this limit
// before the cast, since a longer length would be silently cut.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// With duplicates the first attribute wins. The result points into the template, so read what is
// needed from it before the template is moved.
const core::Attribute* first_of(const core::AttributeTemplate& attributes, core::AttributeType t) {
  for (const auto& a : attributes) {
    if (a.type() == t) return &a;
  }
  return nullptr;
}

const core::KeyType* key_type_of(const core::AttributeTemplate& attributes) {
  const core::Attribute* a = first_of(attributes, core::AttributeType::KeyType);
  return a ? a->get<core::KeyType>() : nullptr;
}

Arg key_type_name(HsmKeyType t) { return Arg::name(std::string(to_string(t))); }

}  // namespace

// --- Symmetric key generation ---------------------------------------------------------------

namespace symmetric_key_generation {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::symmetric_key_generation";
}

// Needs both a KeyType and a Size attribute. The type is checked first, so a template lacking both
// reports KeyTypeNotSpecified.
std::expected<HsmRequest, CreateSymmetricKeyPkcsRequestError> create_generate_symmetric_key_pkcs_request(
    uint32_t session_handle, core::AttributeTemplate attributes, SubTemplates sub_templates) {
  using E = CreateSymmetricKeyPkcsRequestError;
  using K = E::Kind;
  const core::KeyType* key_type = key_type_of(attributes);
  if (!key_type) {
    ORV_ERROR(kTarget, "Key type not specified for generate symmetric key operation.");
    return std::unexpected(E(K::KeyTypeNotSpecified));
  }
  // Copied out now because key_type points into attributes, which are moved away below.
  const HsmKeyType code = to_hsm_key_type(*key_type);
  // EC and RSA keys come in pairs and are made by create_generate_key_pair_request.
  if (*key_type == core::KeyType::Ec || *key_type == core::KeyType::Rsa) {
    return std::unexpected(E(K::InvalidKeyType, {key_type_name(code)}));
  }
  const core::Attribute* size = first_of(attributes, core::AttributeType::Size);
  if (!size) {
    ORV_ERROR(kTarget, "Key size not specified for generate symmetric key operation.");
    return std::unexpected(E(K::KeySizeNotSpecified));
  }
  // The size is read as a 64-bit value and copied before the move. It has to fit the library's
  // 32-bit parameter, so 4294967295 is the largest size that passes.
  const uint64_t key_size = *size->get<uint64_t>();
  if (key_size > kU32Max) return std::unexpected(E(K::KeySizeConversion));
  auto tmpl = from_attributes_to_template(std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    const auto& e = tmpl.error();
    // Each stage of template building has its own error kind here. The cause is cloned because the
    // error is only borrowed from tmpl.
    switch (e.kind()) {
      case TemplateCreationError::Kind::AttributesToBuffer:
        return std::unexpected(E(K::AttributesToBuffer, core::Error(e.inner()->clone())));
      case TemplateCreationError::Kind::SubTemplateToBuffer:
        return std::unexpected(E(K::SubTemplateToBuffer, core::Error(e.inner()->clone())));
      case TemplateCreationError::Kind::AttributeRequest:
        return std::unexpected(E(K::Internal, core::Error(e.inner()->clone())));
    }
  }
  if (tmpl->buffer.size() > kU32Max) {
    return std::unexpected(E(K::TypeConversionTou32, {uint64_t{tmpl->buffer.size()}}));
  }
  ORV_TRACE(kTarget, "Successfully converted attributes to key-template buffer.");
  // The lambda borrows tmpl by reference; the buffer has to stay alive and unchanged until the
  // library call returns.
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2GenerateSymmetricKeyPkcs(session_handle, static_cast<uint32_t>(code), static_cast<uint32_t>(key_size),
                                        static_cast<uint32_t>(tmpl->buffer.size()), tmpl->buffer.data(), 0, nullptr,
                                        nullptr, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>{.target = {}, .wrap = K::Internal, .unhandled = K::FfiUnhandledRc}));
  }
  return std::move(*req);
}

// The shared helper does the parsing and returns the new handle; only the log texts belong to this
// operation.
std::expected<uint64_t, FirmwareError> process_generate_symmetric_key_response(HsmResponse response) {
  return process_new_handle_response(
      std::move(response),
      {.target = kTarget,
       .record_failure = "Failed to process response of symmetric key generation. Response: {}. Error: {}",
       .processed = "Successfully processed response of symmetric key generation.",
       .code_failure = "HSM failed to generate symmetric key: {}.",
       .success = "Symmetric key generate response successful."});
}

}  // namespace symmetric_key_generation

// --- Key pair generation ---------------------------------------------------------------------

namespace key_pair_generation {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::key_pair_generation";
using E = CreateGenerateKeyPairRequestError;
using K = E::Kind;

// One of the two templates: list entries by key type, sub-templates, access entry.
std::expected<SecureBytes, E> key_pair_template(core::KeyType key_type, core::AttributeTemplate attributes,
                                                SubTemplates sub_templates) {
  auto out = get_template_buffer_for_key_type(key_type, std::move(attributes));
  if (!out) return out;
  auto subs = get_sub_template_buffer_from_hashmap(std::move(sub_templates));
  if (!subs) {
    // The arguments are copied beside the cloned cause, so the new error keeps both the values and
    // the reason.
    std::vector<Arg> args(subs.error().args().begin(), subs.error().args().end());
    return std::unexpected(E(K::InvalidSubTemplate, std::move(args), core::Error(subs.error().inner()->clone())));
  }
  auto access = get_access_attribute_with_value_set();
  if (!access) return std::unexpected(E(K::Internal, std::move(access.error())));
  // The parts are joined only after all three have been built, so a failure never yields a
  // half-filled template. The sub-templates go in before the access entry.
  out->insert(out->end(), subs->begin(), subs->end());
  out->insert(out->end(), access->begin(), access->end());
  return out;
}

}  // namespace

// Both branches give InvalidAttribute and differ in the cause. An UnsupportedAttribute error
// becomes the cause itself, while for other kinds the inner error is cloned, so those must have
// one.
CreateGenerateKeyPairRequestError map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(
    const AttributesToBufferError& e) {
  std::vector<Arg> args(e.args().begin(), e.args().end());
  if (e.kind() == AttributesToBufferError::Kind::UnsupportedAttribute) {
    return E(K::InvalidAttribute, std::move(args), core::Error(e));
  }
  return E(K::InvalidAttribute, std::move(args), core::Error(e.inner()->clone()));
}

// RSA and EC attribute lists are encoded by different functions. The default branch keeps other
// key types from being encoded by the wrong one.
std::expected<SecureBytes, CreateGenerateKeyPairRequestError> get_template_buffer_for_key_type(
    core::KeyType key_type, core::AttributeTemplate attributes) {
  std::expected<SecureBytes, AttributesToBufferError> list;
  switch (key_type) {
    case core::KeyType::Rsa: list = get_template_buffer(std::move(attributes)); break;
    case core::KeyType::Ec: list = get_template_buffer_for_ec_key(std::move(attributes)); break;
    default: return std::unexpected(E(K::UnsupportedKeyType, {Arg::name(std::string(core::to_string(key_type)))}));
  }
  if (!list) return std::unexpected(map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(list.error()));
  return std::move(*list);
}

std::expected<HsmRequest, CreateGenerateKeyPairRequestError> create_generate_key_pair_request(
    uint32_t session_handle, core::KeyType key_type, core::AttributeTemplate public_attributes,
    SubTemplates public_sub_templates, core::AttributeTemplate private_attributes,
    SubTemplates private_sub_templates) {
  // Checked before any template work, so a wrong key type is reported ahead of faults in the
  // attributes.
  if (key_type != core::KeyType::Rsa && key_type != core::KeyType::Ec) {
    return std::unexpected(E(K::UnsupportedKeyType, {Arg::name(std::string(core::to_string(key_type)))}));
  }
  // The public template is built first. If both are faulty, the caller sees the error of the
  // public one.
  auto pub = key_pair_template(key_type, std::move(public_attributes), std::move(public_sub_templates));
  if (!pub) return std::unexpected(std::move(pub.error()));
  auto priv = key_pair_template(key_type, std::move(private_attributes), std::move(private_sub_templates));
  if (!priv) return std::unexpected(std::move(priv.error()));
  const HsmKeyType code = to_hsm_key_type(key_type);
  // Both lengths are cast to 32 bits in the call below, so both are checked here.
  for (const SecureBytes* t : {&*pub, &*priv}) {
    if (t->size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, {uint64_t{t->size()}}));
  }
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2GenerateKeyPairPkcs(session_handle, static_cast<uint32_t>(code), static_cast<uint32_t>(pub->size()),
                                   pub->data(), static_cast<uint32_t>(priv->size()), priv->data(), 0, nullptr,
                                   nullptr, out);
  });
  if (!req) {
    // The code text pads to at least six hex digits: 0x21C is printed as 0x00021C, while an
    // eight-digit code is printed in full.
    return std::unexpected(convert_ffi_error(
        std::move(req.error()),
        FfiConversion<E>{.target = {}, .wrap = K::Internal, .unhandled = K::FfiUnhandledRc, .code_text = "0x{:06X}"}));
  }
  return std::move(*req);
}

// Reads a fixed-size record: a big-endian response code at byte 0 and two 64-bit big-endian
// handles at bytes 16 and 24.
std::expected<std::pair<uint64_t, uint64_t>, FirmwareError> process_generate_key_pair_response(
    HsmResponse response) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  const ByteBuf payload = std::move(response).into_payload();
  if (auto ok = util::check_element(payload.span(), kKeyPairReplySize); !ok) {
    ORV_ERROR(kTarget, "Failed to process response of key pair generation. Response: <{} bytes>. Error: {}",
              payload.size(), ok.error().display());
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  ORV_TRACE(kTarget, "Successfully processed response of key pair generation.");
  const uint32_t code = orv::get_be32(payload.data());
  // The handles mean something only if this inner code maps to success, so it is tested before
  // they are read.
  if (auto status = from_u32_to_firmware_error(code); !status) {
    ORV_ERROR(kTarget, "HSM failed to generate key pair: {}.", code);
    return std::unexpected(std::move(status.error()));
  }
  ORV_TRACE(kTarget, "Key Pair Generation successful.");
  // The pair is in the reverse of the wire order: the handle at byte 24 comes first and the one at
  // byte 16 second. Callers depend on the position, as both have the same type.
  return std::pair{orv::get_be64(payload.data() + 24), orv::get_be64(payload.data() + 16)};
}

}  // namespace key_pair_generation

// --- Key import ------------------------------------------------------------------------------

namespace key_import {

namespace {

constexpr std::string_view kEncryptTarget = "zeph1_marshaling::key_mgmt::import::key_data_encryption";
constexpr std::string_view kImportTarget = "zeph1_marshaling::key_mgmt::import::import_encrypted_key";
constexpr std::string_view kPublicTarget = "zeph1_marshaling::key_mgmt::import::import_public_key";
constexpr std::string_view kFfiLogLine = "HsmRequestFfiError: {}";

// A reply that must be exactly one 24-byte key-creating record; the reply errors of both import
// commands have the same three kinds.
template <typename R>
std::expected<uint64_t, R> read_import_reply(HsmResponse response, std::string_view target,
                                             std::string_view processed) {
  using RK = typename R::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(RK::FirmwareError, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  // A short payload gets its own error kind, with its size. 20 bytes stop here, 32 bytes pass this
  // test and fail the exact check below, and 24 bytes go on.
  if (payload.size() < kNewKeyReplySize) {
    return std::unexpected(R(RK::PayloadMissingResponseHeader, {payload.size()}));
  }
  if (auto ok = util::check_element(payload.span(), kNewKeyReplySize); !ok) {
    return std::unexpected(R(RK::ResponseProcessingFailed, std::move(ok.error())));
  }
  ORV_TRACE(target, fmt::runtime(processed));
  // The inner code is tested even though the packet status was good, and failures from either
  // place come back as the same FirmwareError kind.
  if (auto status = from_u32_to_firmware_error(orv::get_be32(payload.data())); !status) {
    return std::unexpected(R(RK::FirmwareError, std::move(status.error())));
  }
  // The new handle follows the response header directly, in big-endian order.
  return orv::get_be64(payload.data() + ResponseHeader::kSize);
}

}  // namespace

// Asks the HSM to wrap a plaintext key under kImportKeyHandle. The padded input is always a
// multiple of 8 bytes, which AES key wrap needs.
std::expected<HsmRequest, EncryptPlaintextKeyForImportRequestError> EncryptPlaintextKeyForImportRequest::create_request(
    uint32_t session_handle, SecureBytes plaintext) {
  using E = EncryptPlaintextKeyForImportRequestError;
  using K = E::Kind;
  // PKCS#5: 1 to 8 bytes of value n, up to the next multiple of 8.
  const size_t n = 8 - plaintext.size() % 8;
  // 13 bytes get 3 of padding, making 16 and an output of 24. 16 bytes get a full 8, making 24 and
  // an output of 32. An empty key becomes 8 bytes of padding.
  const uint64_t padded_len = uint64_t{plaintext.size()} + n;
  if (padded_len > kU32Max) return std::unexpected(E(K::DataBufferTooLarge, {padded_len}));
  // Wrapping adds 8 bytes, so an input that just fits in 32 bits can still have an output that
  // does not.
  if (padded_len + 8 > kU32Max) return std::unexpected(E(K::CiphertextLengthConversion, {padded_len + 8}));
  SecureBytes padded = std::move(plaintext);
  // Each padding byte holds the number of padding bytes, so whoever removes them can read the
  // count from the last byte.
  padded.insert(padded.end(), n, static_cast<uint8_t>(n));
  // The call needs an output buffer of the wrapped size, but its contents are not used afterwards.
  // The ciphertext is taken from the HSM's reply in process_response.
  SecureBytes output(padded.size() + 8, 0);
  uint32_t output_len = static_cast<uint32_t>(output.size());
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2AesWrapUnwrapBufferCommon(session_handle, kImportKeyHandle, padded.data(),
                                         static_cast<uint32_t>(padded.size()), kImportInitialValue, output.data(),
                                         &output_len, 1, kImportMechanism, 0, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>::logging(kEncryptTarget, kFfiLogLine, K::Internal, K::FfiUnhandledRc)));
  }
  return std::move(*req);
}

// Returns the wrapped key from a reply of variable length: a response header, then as many bytes
// as the header announces. The result is what the import request takes as wrapped_key.
std::expected<SecureBytes, ProcessEncryptPlaintextKeyResponseError> EncryptPlaintextKeyForImportRequest::process_response(
    HsmResponse response) {
  using R = ProcessEncryptPlaintextKeyResponseError;
  using RK = R::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(RK::FirmwareError, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  // The header must be complete before its length field can be relied on for the second size
  // check.
  if (payload.size() < ResponseHeader::kSize) {
    return std::unexpected(R(RK::PayloadMissingResponseHeader, {payload.size()}));
  }
  orv::WireReader r(payload.span().first(ResponseHeader::kSize));
  auto header = ResponseHeader::read(r);
  if (!header) return std::unexpected(R(RK::ResponseProcessingFailed, std::move(header.error())));
  ORV_TRACE(kEncryptTarget, "Successfully processed response of key_data encryption.");
  if (auto status = from_u32_to_firmware_error(header->ulResponseCode); !status) {
    return std::unexpected(R(RK::FirmwareError, std::move(status.error())));
  }
  // Held in 64 bits so that adding the header size below does not wrap at 32 bits.
  const uint64_t len = header->ulBufferSize;
  ORV_TRACE(kEncryptTarget, "Encrypted key_data response length is {}", len);
  // Bytes beyond the announced length are tolerated and left out of the result. Too few bytes is
  // an error that gives both the actual and the needed size.
  if (payload.size() < ResponseHeader::kSize + len) {
    return std::unexpected(R(RK::PayloadMissingResponsePayload, {payload.size(), ResponseHeader::kSize + len}));
  }
  // The bytes are copied because the payload is released when this function returns.
  return util::secure_copy(payload.span().subspan(ResponseHeader::kSize, len));
}

// Common path of the four import methods below, which differ only in import_format. The HSM key
// type comes from the KeyType attribute, not from the method that was called.
std::expected<HsmRequest, ImportEncryptedKeyRequestError> ImportEncryptedKey::create_import_encrypted_key_request(
    uint32_t session_handle, SecureBytes wrapped_key, core::AttributeTemplate attributes,
    SubTemplates sub_templates, uint32_t import_format) {
  using E = ImportEncryptedKeyRequestError;
  using K = E::Kind;
  const core::KeyType* key_type = key_type_of(attributes);
  if (!key_type) {
    ORV_ERROR(kImportTarget, "Key type not specified for import key operation.");
    return std::unexpected(E(K::KeyTypeNotSpecified));
  }
  // Taken before attributes are moved into the template, since key_type points into them.
  const HsmKeyType code = to_hsm_key_type(*key_type);
  auto tmpl = assemble_template(TemplateListRule::Import, std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    // The four kinds tell this error type how to report each way that building the template can
    // fail.
    return std::unexpected(template_error<E>(tmpl.error(), K::InvalidAttribute, K::UnsupportedAttribute,
                                             K::InvalidSubTemplate, K::Internal));
  }
  ORV_TRACE(kImportTarget, "Successfully converted attributes to key-template buffer.");
  if (wrapped_key.size() > kU32Max) return std::unexpected(E(K::DataBufferTooLarge));
  if (tmpl->buffer.size() > kU32Max) {
    return std::unexpected(E(K::TypeConversionTou32, {uint64_t{tmpl->buffer.size()}}));
  }
  // The initial value goes in as 8 big-endian bytes here but as an integer when wrapping. Both
  // come from kImportInitialValue, and unwrapping only works with the value used to wrap.
  uint8_t iv[8];
  orv::put_be64(iv, kImportInitialValue);
  // The call requires a place for a handle, but this one is not passed on. The handle callers get
  // is read from the reply by process_response.
  uint64_t new_handle = 0;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2ImportKeyPkcs(session_handle, static_cast<uint32_t>(code), import_format, wrapped_key.data(),
                             static_cast<uint32_t>(wrapped_key.size()), 0, 0, 0, 0, iv, kImportMechanism,
                             static_cast<uint32_t>(tmpl->buffer.size()), tmpl->buffer.data(), kImportKeyHandle,
                             &new_handle, nullptr, nullptr, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>::logging(kImportTarget, kFfiLogLine, K::Internal, K::FfiUnhandledRc)));
  }
  return std::move(*req);
}

// Uses import format 0, as do the EC and RSA-with-CRT variants.
std::expected<HsmRequest, ImportEncryptedKeyRequestError> ImportEncryptedKey::create_request_for_symmetric_keys(
    uint32_t session_handle, SecureBytes wrapped_key, core::AttributeTemplate attributes, SubTemplates sub_templates) {
  return create_import_encrypted_key_request(session_handle, std::move(wrapped_key), std::move(attributes),
                                             std::move(sub_templates), 0);
}

std::expected<HsmRequest, ImportEncryptedKeyRequestError> ImportEncryptedKey::create_request_for_ec_private_keys(
    uint32_t session_handle, SecureBytes wrapped_key, core::AttributeTemplate attributes, SubTemplates sub_templates) {
  return create_import_encrypted_key_request(session_handle, std::move(wrapped_key), std::move(attributes),
                                             std::move(sub_templates), 0);
}

std::expected<HsmRequest, ImportEncryptedKeyRequestError>
ImportEncryptedKey::create_request_for_rsa_private_key_with_crt_components(uint32_t session_handle,
                                                                           SecureBytes wrapped_key,
                                                                           core::AttributeTemplate attributes,
                                                                           SubTemplates sub_templates) {
  return create_import_encrypted_key_request(session_handle, std::move(wrapped_key), std::move(attributes),
                                             std::move(sub_templates), 0);
}

// Passes import format 2 where the variant with CRT components passes 0. The format must match how
// the wrapped key bytes are laid out, and it is not checked against them here.
std::expected<HsmRequest, ImportEncryptedKeyRequestError>
ImportEncryptedKey::create_request_for_rsa_private_key_with_no_crt_components(uint32_t session_handle,
                                                                              SecureBytes wrapped_key,
                                                                              core::AttributeTemplate attributes,
                                                                              SubTemplates sub_templates) {
  return create_import_encrypted_key_request(session_handle, std::move(wrapped_key), std::move(attributes),
                                             std::move(sub_templates), 2);
}

// Both import replies have the same form, so one template reads them; only the error type and log
// target differ.
std::expected<uint64_t, ImportEncryptedKeyResponseError> ImportEncryptedKey::process_response(HsmResponse response) {
  return read_import_reply<ImportEncryptedKeyResponseError>(std::move(response), kImportTarget,
                                                            "Successfully processed response of import operation.");
}

// Sends the public key bytes as they are, without a wrapping step, so this import takes one round
// trip.
std::expected<HsmRequest, ImportPublicKeyRequestError> ImportPublicKey::create_request(
    uint32_t session_handle, std::vector<uint8_t> key_data, core::AttributeTemplate attributes,
    SubTemplates sub_templates) {
  using E = ImportPublicKeyRequestError;
  using K = E::Kind;
  const core::KeyType* key_type = key_type_of(attributes);
  if (!key_type) {
    ORV_ERROR(kPublicTarget, "Key type not specified for import key operation.");
    return std::unexpected(E(K::KeyTypeNotSpecified));
  }
  const HsmKeyType code = to_hsm_key_type(*key_type);
  // The reverse of the rule for symmetric generation: only RSA and EC pass. The error carries the
  // numeric HSM code rather than the name.
  if (*key_type != core::KeyType::Rsa && *key_type != core::KeyType::Ec) {
    return std::unexpected(E(K::InvalidKeyType, {static_cast<uint32_t>(code)}));
  }
  // EC attributes are encoded by their own list rule; RSA, the only other type left at this point,
  // uses the text rule.
  auto tmpl = assemble_template(*key_type == core::KeyType::Ec ? TemplateListRule::Ec : TemplateListRule::Text,
                                std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    return std::unexpected(template_error<E>(tmpl.error(), K::InvalidAttribute, K::UnsupportedAttribute,
                                             K::InvalidSubTemplate, K::Internal));
  }
  ORV_TRACE(kPublicTarget, "Successfully converted attributes to key-template buffer.");
  if (key_data.size() > kU32Max) return std::unexpected(E(K::DataBufferTooLarge));
  if (tmpl->buffer.size() > kU32Max) {
    return std::unexpected(E(K::TypeConversionTou32, {uint64_t{tmpl->buffer.size()}}));
  }
  // Filled by the library but not returned; the handle comes from the reply.
  uint64_t new_handle = 0;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2CreatePublicKeyPkcs(session_handle, static_cast<uint32_t>(code), 0, 0, key_data.data(),
                                   static_cast<uint32_t>(key_data.size()), static_cast<uint32_t>(tmpl->buffer.size()),
                                   tmpl->buffer.data(), 0, &new_handle, nullptr, nullptr, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>::logging(kPublicTarget, kFfiLogLine, K::Internal, K::FfiUnhandledRc)));
  }
  return std::move(*req);
}

std::expected<uint64_t, ImportPublicKeyResponseError> ImportPublicKey::process_response(HsmResponse response) {
  return read_import_reply<ImportPublicKeyResponseError>(
      std::move(response), kPublicTarget, "Successfully processed response of public key import operation.");
}

}  // namespace key_import

// --- SP 800-108 key derivation --------------------------------------------------------------

namespace derive {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::derive::sp800_108_key_derivation";
// The one library return code that create_request reports as InvalidSp800_108Data, because it
// points to the caller's derivation input.
constexpr uint32_t kInvalidArgument = 0x4000021C;
}  // namespace

// Describes a counter-mode or fixed-input derivation in a DeriveSymKeyArgs record, adds the
// template for the new key and has the library build the packet.
std::expected<HsmRequest, CreateZeph1Sp800_108KeyDerivationRequestError> Zeph1Sp800_108KeyDerivation::create_request(
    uint32_t session_handle, uint64_t base_key_handle, core::Sp800_108KdfType prf, core::Sp800_108DataType data,
    core::AttributeTemplate attributes, SubTemplates sub_templates) {
  using E = CreateZeph1Sp800_108KeyDerivationRequestError;
  using K = E::Kind;
  // Zeroed first and then filled by exactly one of the two branches, so a single library call
  // serves both input forms.
  DeriveSymKeyArgs args{};
  // as_counter gives null when data holds the other form. The else branch relies on there being
  // just these two.
  if (const auto* c = data.as_counter()) {
    auto rec = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
        session_handle, base_key_handle, prf,
        {.counter_width_bits = c->counter_format.width_bits,
         .dkm_width_bits = c->dkm_length_bits,
         .counter_after_fixed_input = c->dkm_length_method,
         .label = c->label,
         .context = c->context});
    if (!rec) return std::unexpected(E(K::DeriveSymKeyArgsCreation, std::move(rec.error())));
    // rec ends with this block, so its record is copied out. The copy still holds pointers to the
    // caller's input, which data keeps alive.
    args = rec->args();
  } else {
    const auto& f = *data.as_fixed_input();
    auto rec = DeriveSymKeyArgsWithSp800_108FixedInputData::new_from_sp800_108_key_derivation(
        session_handle, base_key_handle, prf,
        {.counter_width_bits = f.counter_format().width_bits,
         .enc_info = f.enc_info(),
         .counter_offset = f.counter_offset()});
    if (!rec) return std::unexpected(E(K::DeriveSymKeyArgsCreation, std::move(rec.error())));
    args = rec->args();
  }
  auto tmpl = from_attributes_to_template(std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    return std::unexpected(template_error<E>(tmpl.error(), K::InvalidAttribute, K::UnsupportedAttribute,
                                             K::InvalidSubTemplate, K::Internal));
  }
  if (tmpl->buffer.size() > kU32Max) {
    return std::unexpected(E(K::TypeConversionToU32, {uint64_t{tmpl->buffer.size()}}));
  }
  // This library call takes the number of template entries as well as the byte length, and both
  // are cast to 32 bits.
  if (tmpl->count > kU32Max) return std::unexpected(E(K::TypeConversionToU32, {uint64_t{tmpl->count}}));
  // `data` owns the label, context and fixed input the record points into; it lives until here.
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2DeriveKeyHmacKdfpkcs(&args, tmpl->buffer.data(), static_cast<uint32_t>(tmpl->buffer.size()),
                                    static_cast<uint32_t>(tmpl->count), out);
  });
  if (!req) {
    // Return code 0x4000021C becomes InvalidSp800_108Data and other return codes become
    // FfiUnhandledRc, both with the code attached. Failures that are not return codes are wrapped
    // as Internal.
    const HsmRequestFfiError& e = req.error();
    if (e.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
      const uint32_t code = ffi_unhandled_code(e);
      if (code == kInvalidArgument) return std::unexpected(E(K::InvalidSp800_108Data, {code}));
      return std::unexpected(E(K::FfiUnhandledRc, {code}));
    }
    return std::unexpected(E(K::Internal, std::move(req.error())));
  }
  return std::move(*req);
}

// Uses the same handle reader as symmetric key generation, but leaves the processed and success
// texts at their defaults.
std::expected<uint64_t, FirmwareError> Zeph1Sp800_108KeyDerivation::process_response(HsmResponse response) {
  return process_new_handle_response(
      std::move(response),
      {.target = kTarget,
       .record_failure = "Failed to process response of SP800-108 key derivation. Response: {}. Error: {}",
       .code_failure = "HSM failed to handle SP800-108 key derivation: {}."});
}

// These are the HSM's own curve numbers, which must match what the library expects. They are not
// consecutive: after 4 for Secp521r1 comes 34 for Secp256k1.
uint32_t hsm_curve_code(crypto::CurveId curve) {
  switch (curve) {
    case crypto::CurveId::Prime192v1: return 0;
    case crypto::CurveId::Secp224r1: return 1;
    case crypto::CurveId::Prime256v1: return 2;
    case crypto::CurveId::Secp384r1: return 3;
    case crypto::CurveId::Secp521r1: return 4;
    case crypto::CurveId::Secp256k1: return 34;
  }
  // Reached only for a value outside the listed curves. The result equals none of the codes above,
  // so it cannot be mistaken for a known curve.
  return 0xFFFFFFFF;
}

namespace {

constexpr std::string_view kPointMultTarget = "zeph1_marshaling::key_mgmt::derive::ec_point_mult";
// Used for input refused before the library is called, so callers handle it like a return code
// from the library itself.
constexpr uint32_t kArgumentsBad = 0x40000206;

// A big-endian value in exactly `len` bytes: leading zeros dropped or added; nullopt when the
// value's significant bytes do not fit.
std::optional<SecureBytes> fixed_length(std::span<const uint8_t> value, size_t len) {
  while (value.size() > len && value.front() == 0) value = value.subspan(1);
  // For a length of 32, a 33-byte value with a leading zero is cut to 32 bytes and accepted, while
  // one with a nonzero first byte gives nullopt.
  if (value.size() > len) return std::nullopt;
  // The zeros go in front, which keeps the big-endian number the same: a 31-byte value gets one
  // zero byte before it.
  SecureBytes out(len - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace

// Multiplies the given point by the private key behind key_handle. The scalar is named only by its
// handle and does not pass through this code.
std::expected<HsmRequest, CreateEcPointMultiplicationRequestError> create_ec_point_multiplication_request(
    uint32_t session_handle, uint64_t key_handle, crypto::EcKeyCurve curve, std::vector<uint8_t> prime,
    core::EcPoint point) {
  using E = CreateEcPointMultiplicationRequestError;
  using K = E::Kind;
  const uint32_t code = hsm_curve_code(curve.curve_id());
  // The library reads every value in the curve's prime length: the buffers handed to it must hold
  // exactly that many bytes.
  const size_t len = vorlin_ec_curve_lengths(code, nullptr);
  auto p = fixed_length(prime, len);
  auto x = fixed_length(point.x, len);
  auto y = fixed_length(point.y, len);
  // The zero length needs its own test: an empty or all-zero value shrinks to nothing and would
  // count as fitting a length of 0.
  if (len == 0 || !p || !x || !y) {
    ORV_ERROR(kPointMultTarget, "Point multiplication input does not fit the curve's {}-byte prime length.", len);
    return std::unexpected(E(K::FfiUnhandledRc, {kArgumentsBad}));
  }
  // Room for the two result coordinates, which the call requires at the full prime length. The
  // product is read from the reply instead.
  SecureBytes rx(len, 0), ry(len, 0);
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2PointMulWithScalarOnHSM(session_handle, 0, code, p->data(), key_handle, x->data(), y->data(),
                                       rx.data(), ry.data(), nullptr, out);
  });
  if (!req) {
    // A library return code is logged and passed on as a number, while other failures keep the
    // whole error as their cause.
    if (req.error().kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
      log_ffi_error(kPointMultTarget, "HsmRequestFfiError: {}", req.error());
      return std::unexpected(E(K::FfiUnhandledRc, {ffi_unhandled_code(req.error())}));
    }
    return std::unexpected(E(K::Internal, std::move(req.error())));
  }
  return std::move(*req);
}

// This payload is read without a response header: all of it is the two coordinates, so the packet
// status is the only result code to check.
std::expected<EcPointProduct, ProcessEcPointMultiplicationResponseError> process_ec_point_multiplication_response(
    HsmResponse response) {
  using R = ProcessEcPointMultiplicationResponseError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(R::Kind::Firmware, std::move(status.error())));
  }
  // The payload lives in a wiping buffer; the halves are copied into wiping buffers.
  const ByteBuf payload = std::move(response).into_payload();
  ORV_TRACE(kPointMultTarget,
            "Successfully verified Point Multiplication response packet. Payload length: {}", payload.size());
  // The curve is not known here, so even length is the only size rule. An odd length could not be
  // split into two equal coordinates.
  if (payload.size() % 2 != 0) {
    return std::unexpected(R(R::Kind::PayloadProcessing, {"Expected payload length to be divisible by 2."}));
  }
  const size_t half = payload.size() / 2;
  // A 64-byte payload gives bytes 0 to 31 as the first coordinate and 32 to 63 as the second.
  // Leading zeros are kept, so both have the same length.
  return EcPointProduct{util::secure_copy(payload.span().first(half)), util::secure_copy(payload.span().subspan(half))};
}

}  // namespace derive

}  // namespace orvelant::zeph1
