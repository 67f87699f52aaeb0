/*
 * Builds and decodes HSM requests for three kinds of RSA: PKCS#1 v1.5, OAEP and raw modular
 * exponentiation. A create function checks sizes, describes the output and runs a Vqx2 call inside
 * from_vqx2_fn, which yields the HsmRequest. A process function later takes the HsmResponse,
 * checks the header status and only then unpacks the payload. The PKCS#1 v1.5 init pairs are
 * probes, where the wanted answer is a refusal that carries the output length. Nothing is kept
 * between the two halves, so the caller must hand each response to the process function that
 * belongs to its request.
 */
#include "orvelant/zeph1/rsa.h"

#include <array>
#include <vector>

#include "crypto_cmds.h"
#include "vorlin/vorlin_rsa.h"

namespace orvelant::zeph1::rsa {

namespace {

constexpr std::string_view kPkcs = "zeph1_marshaling::rsa::rsa_pkcs";
constexpr std::string_view kOaep = "zeph1_marshaling::rsa::rsa_pkcs_oaep";
constexpr std::string_view kRaw = "zeph1_marshaling::rsa::rsa_no_padding";
// Block selectors handed to the Vqx2Pkcs1v15 calls: 0 for sign and verify, 1 for encrypt and
// decrypt. They are not the block type bytes 01 and 02 that PKCS#1 writes into the padding, so do
// not swap those in.
constexpr uint32_t kSignatureBlock = 0;
constexpr uint32_t kEncryptionBlock = 1;

// Call this before the error is moved into the returned one, since it reads e to print it.
void log_ffi(std::string_view target, std::string_view prefix, const HsmRequestFfiError& e) {
  ORV_ERROR(target, "{}{}", prefix, e.debug());
}

// A length-value reply: the header status, then the value after the big-endian u16 length.
template <typename E>
std::expected<ByteBuf, E> length_value_reply(HsmResponse response) {
  // The status has to be read before into_payload consumes the response. A failing status returns
  // here, so the payload of an error reply is never taken for a length and a value.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(E(E::Kind::FirmwareError, std::move(status.error())));
  }
  // A payload of 00 03 61 62 63 gives the three bytes 61 62 63. One that cannot be unpacked is
  // reported as PayloadProcessing, which keeps it apart from a refusal by the firmware.
  auto value = get_value_from_length_value_array(std::move(response).into_payload());
  if (!value) return std::unexpected(E(E::Kind::PayloadProcessing, std::move(value.error())));
  return std::move(*value);
}

// A probe refusal: InvalidLength carries the operation's output length.
template <typename E>
std::expected<uint16_t, E> probe_reply(HsmResponse response, typename E::Kind unexpected,
                                       std::string_view usable_line) {
  // There are three outcomes. Another firmware error is returned as Firmware, a plain success
  // becomes the kind the caller passed as unexpected, and the length refusal goes on to the length
  // word below.
  auto answer = detail::invalid_length_probe(response.header().status);
  if (!answer) return std::unexpected(E(E::Kind::Firmware, std::move(answer.error())));
  if (*answer == detail::ProbeAnswer::UnexpectedSuccess) return std::unexpected(E(unexpected));
  // The line is a function argument and not a compile-time format string, so fmt needs the runtime
  // wrapper. It is still parsed as a format, so a caller's text must not contain single braces.
  ORV_TRACE(kPkcs, fmt::runtime(usable_line));
  // The payload is read although the status was an error, because this refusal is the one that
  // brings the length with it.
  auto length = detail::leading_length(response.payload(), kPkcs);
  if (!length) return std::unexpected(E(E::Kind::PayloadProcessing, std::move(length.error())));
  return *length;
}

// One PKCS#1 v1.5 operation: the data (at most 65,535 bytes) and an output description.
template <typename E, typename Call>
std::expected<HsmRequest, E> pkcs_operation(std::span<const uint8_t> data, size_t output_length, Call call) {
  // The callers cast data.size() to uint16_t inside their lambdas, and this check keeps that cast
  // exact: 65,535 passes, while 65,536 would wrap to 0.
  if (data.size() > kMaxData) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  uint8_t* out = detail::output_description(output_length);
  auto req = from_vqx2_fn([&](packet_info* info) { return call(out, info); });
  if (req) return std::move(*req);
  log_ffi(kPkcs, "HsmRequestFfiError: ", req.error());
  // Both kinds go to code_or_wrap so that a return code from the library can be told apart from a
  // failure of the bridge itself.
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

// A probe: refusal codes are logged, other bridge errors are not.
template <typename E, typename Call>
std::expected<HsmRequest, E> pkcs_probe(Call call) {
  // No size check is needed here, because the probes send either no data or a fixed 50 bytes.
  auto req = from_vqx2_fn(call);
  if (req) return std::move(*req);
  if (req.error().kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) log_ffi(kPkcs, "HsmRequestFfiError: ", req.error());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

}  // namespace

namespace rsa_pkcs {

// The caller supplies output_length as the room for the result. A PKCS#1 v1.5 ciphertext is as
// long as the modulus, so a 2048-bit key needs 256.
std::expected<HsmRequest, CreateRsaPkcsEncryptRequestError> RsaPkcsEncrypt::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data, size_t output_length) {
  return pkcs_operation<CreateRsaPkcsEncryptRequestError>(data, output_length, [&](uint8_t* out,
                                                                                   packet_info* info) {
    // The call takes the address of this word, seeded with the output room. It sits inside the
    // lambda, so every run starts from output_length again.
    uint64_t len = output_length;
    return Vqx2Pkcs1v15Enc2(session_handle, 0, key_handle, kEncryptionBlock, static_cast<uint16_t>(data.size()),
                            data.data(), out, &len, nullptr, info);
  });
}

// The plaintext is shorter than the ciphertext, as the padding takes at least 11 bytes: a 256-byte
// block holds at most 245 bytes of data. So output_length is an upper bound, and the true size
// comes from the length word of the reply.
std::expected<HsmRequest, CreateRsaPkcsDecryptRequestError> RsaPkcsDecrypt::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> ciphertext, size_t output_length) {
  return pkcs_operation<CreateRsaPkcsDecryptRequestError>(ciphertext, output_length, [&](uint8_t* out,
                                                                                         packet_info* info) {
    uint64_t len = output_length;
    return Vqx2Pkcs1v15CrtDec2(session_handle, 0, key_handle, kEncryptionBlock,
                               static_cast<uint16_t>(ciphertext.size()), ciphertext.data(), out, 0, &len,
                               nullptr, info);
  });
}

// No hash is computed or named here. For a standard PKCS#1 v1.5 signature the caller passes the
// finished DigestInfo, that is the digest with its algorithm prefix, and not the message.
std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignRequestError> PrivateKeyRsaPkcsSign::create_sign_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data, size_t output_length) {
  return pkcs_operation<CreatePrivateKeyRsaPkcsSignRequestError>(data, output_length, [&](uint8_t* out,
                                                                                          packet_info* info) {
    uint64_t len = output_length;
    return Vqx2Pkcs1v15CrtEnc2(session_handle, 0, key_handle, kSignatureBlock, static_cast<uint16_t>(data.size()),
                               data.data(), out, &len, nullptr, info);
  });
}

// Does not use pkcs_operation, because the size rule is a range and the error reports the
// offending size. The signature is sent with the signature block selector, and its own size serves
// as the output room, since what is recovered from it cannot be longer.
std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyRequestError> PublicKeyRsaPkcsVerify::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> signature) {
  using E = CreatePublicKeyRsaPkcsVerifyRequestError;
  // Both ends of the range are allowed. An empty signature is refused as long as kMinSignature is
  // above zero, and the casts below rely on kMaxSignature fitting into 16 bits.
  if (signature.size() < kMinSignature || signature.size() > kMaxSignature) {
    return std::unexpected(E(E::Kind::InvalidDataLength, {uint64_t{signature.size()}}));
  }
  uint8_t* out = detail::output_description(signature.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    // This call takes a pointer to a 16-bit length, while the other PKCS#1 v1.5 calls take a
    // 64-bit one. The variable's type must match the call.
    uint16_t len = static_cast<uint16_t>(signature.size());
    return Vqx2Pkcs1v15Dec2(session_handle, 0, key_handle, kSignatureBlock, static_cast<uint16_t>(signature.size()),
                            signature.data(), out, 0, &len, nullptr, info);
  });
  if (req) return std::move(*req);
  log_ffi(kPkcs, "HsmRequestFfiError: ", req.error());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

// The process functions of the four operations differ only in their error type. Each of them
// unpacks a length-value reply through the same helper.
std::expected<ByteBuf, ProcessRsaPkcsEncryptResponseError> RsaPkcsEncrypt::process_response(HsmResponse response) {
  return length_value_reply<ProcessRsaPkcsEncryptResponseError>(std::move(response));
}
std::expected<ByteBuf, ProcessRsaPkcsDecryptResponseError> RsaPkcsDecrypt::process_response(HsmResponse response) {
  return length_value_reply<ProcessRsaPkcsDecryptResponseError>(std::move(response));
}
std::expected<ByteBuf, ProcessPrivateKeyRsaPkcsSignResponseError> PrivateKeyRsaPkcsSign::process_response(
    HsmResponse response) {
  return length_value_reply<ProcessPrivateKeyRsaPkcsSignResponseError>(std::move(response));
}
// Returns the value from the reply and not a verdict. No expected digest is passed in, so the
// comparison is up to the caller, and a successful return alone does not mean that the signature
// matches the message.
std::expected<ByteBuf, ProcessPublicKeyRsaPkcsVerifyResponseError> PublicKeyRsaPkcsVerify::process_response(
    HsmResponse response) {
  return length_value_reply<ProcessPublicKeyRsaPkcsVerifyResponseError>(std::move(response));
}

// Encrypt-init and sign-init send no data and describe only the length word; decrypt-init and
// verify-init send 50 zero bytes with no room for a result.
std::expected<HsmRequest, CreateRsaPkcsEncryptInitRequestError> RsaPkcsEncryptInit::create_encrypt_init_request(
    uint32_t session_handle, uint64_t key_handle) {
  // The null output and the zero length are what make this a probe: the firmware is meant to
  // refuse for lack of room and to name the size it needs.
  return pkcs_probe<CreateRsaPkcsEncryptInitRequestError>([&](packet_info* info) {
    uint64_t len = 0;
    return Vqx2Pkcs1v15CrtEnc2(session_handle, 0, key_handle, kEncryptionBlock, 0, nullptr, nullptr, &len, nullptr,
                               info);
  });
}

std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignInitRequestError> PrivateKeyRsaPkcsSignInit::create_request(
    uint32_t session_handle, uint64_t key_handle) {
  // The same call as the encrypt probe, with only the block selector changed from 1 to 0. A change
  // to one of them probably belongs in the other too.
  return pkcs_probe<CreatePrivateKeyRsaPkcsSignInitRequestError>([&](packet_info* info) {
    uint64_t len = 0;
    return Vqx2Pkcs1v15CrtEnc2(session_handle, 0, key_handle, kSignatureBlock, 0, nullptr, nullptr, &len, nullptr,
                               info);
  });
}

std::expected<HsmRequest, CreateRsaPkcsDecryptInitRequestError> RsaPkcsDecryptInit::create_decrypt_init_request(
    uint32_t session_handle, uint64_t key_handle) {
  // The lambda captures this by reference, so it must live until pkcs_probe returns. Fifty bytes
  // is no full ciphertext for a common key size, as a 2048-bit key has blocks of 256 bytes.
  const std::array<uint8_t, 50> zeros{};
  return pkcs_probe<CreateRsaPkcsDecryptInitRequestError>([&](packet_info* info) {
    uint64_t len = 0;
    return Vqx2Pkcs1v15CrtDec2(session_handle, 0, key_handle, kEncryptionBlock, zeros.size(), zeros.data(), nullptr,
                               0, &len, nullptr, info);
  });
}

std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyInitRequestError> PublicKeyRsaPkcsVerifyInit::create_request(
    uint32_t session_handle, uint64_t key_handle) {
  const std::array<uint8_t, 50> zeros{};
  return pkcs_probe<CreatePublicKeyRsaPkcsVerifyInitRequestError>([&](packet_info* info) {
    // A 16-bit length again, as in the full verify request, because both go through
    // Vqx2Pkcs1v15Dec2.
    uint16_t len = 0;
    return Vqx2Pkcs1v15Dec2(session_handle, 0, key_handle, kSignatureBlock, zeros.size(), zeros.data(), nullptr, 0,
                            &len, nullptr, info);
  });
}

// An invalid-length refusal is the good outcome and yields the output length, which the caller can
// use to size the real operation. A success status is returned as an error.
std::expected<uint16_t, ProcessRsaPkcsEncryptInitResponseError> RsaPkcsEncryptInit::process_encrypt_init_response(
    HsmResponse response) {
  using E = ProcessRsaPkcsEncryptInitResponseError;
  return probe_reply<E>(std::move(response), E::Kind::UnexpectedEncryptionSuccess,
                        "Received invalid length error from firmware. Key can be used for encryption.");
}
std::expected<uint16_t, ProcessRsaPkcsDecryptInitResponseError> RsaPkcsDecryptInit::process_response(
    HsmResponse response) {
  using E = ProcessRsaPkcsDecryptInitResponseError;
  return probe_reply<E>(std::move(response), E::Kind::UnexpectedDecryptSuccess,
                        "Received invalid length error from firmware. Key can be used for decryption.");
}
std::expected<uint16_t, ProcessPrivateKeyRsaPkcsSignInitResponseError> PrivateKeyRsaPkcsSignInit::process_response(
    HsmResponse response) {
  using E = ProcessPrivateKeyRsaPkcsSignInitResponseError;
  return probe_reply<E>(std::move(response), E::Kind::UnexpectedSignSuccess,
                        "Received invalid length error from firmware. Key can be used for sign.");
}
std::expected<uint16_t, ProcessPublicKeyRsaPkcsVerifyInitResponseError> PublicKeyRsaPkcsVerifyInit::process_response(
    HsmResponse response) {
  using E = ProcessPublicKeyRsaPkcsVerifyInitResponseError;
  return probe_reply<E>(std::move(response), E::Kind::UnexpectedVerifySuccess,
                        "Received invalid length error from firmware. Key can be used for verify.");
}

// PKCS#1 v1.5 wrapping has no hash parameter, so the unsupported hash type stands in as "none".
// The wrapped key, the attributes and the sub-templates are moved on, and the caller's objects
// should not be used afterwards.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> RsaPkcsUnwrapKey::create_request(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
    core::AttributeTemplate attributes, SubTemplates sub_templates) {
  return unwrap::create_request_inner(session_handle, std::move(wrapped_key), unwrapping_key_handle,
                                      HashType::UNSUPPORTED_HASH, unwrap::kMechRsaPkcs1, std::nullopt,
                                      std::move(attributes), std::move(sub_templates));
}

std::expected<uint64_t, FirmwareError> RsaPkcsUnwrapKey::process_response(HsmResponse response) {
  return unwrap::process_unwrap_key_response_common(std::move(response));
}

}  // namespace rsa_pkcs

// ---- OAEP -----------------------------------------------------------------------------------

namespace rsa_pkcs_oaep {

namespace {
constexpr uint32_t kOaepScheme = 2;
}

// The key handle comes before the session handle here, the reverse of the PKCS#1 v1.5 and raw
// functions. Both are plain integers, so swapped arguments would still compile.
std::expected<HsmRequest, RsaPkcsOaepEncryptionRequestError> create_rsa_pkcs_oaep_encryption_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> plaintext, core::HashAlgorithm hash,
    size_t output_length) {
  using E = RsaPkcsOaepEncryptionRequestError;
  const auto selector = static_cast<uint32_t>(to_hash_type(hash));
  // This guards only the 16-bit length field. The limit of OAEP itself is much lower and is not
  // tested here: a 2048-bit key with SHA-256 takes at most 256 - 2 * 32 - 2 = 190 bytes.
  if (plaintext.size() > kMaxData) {
    ORV_ERROR(kOaep, "Failed to convert plaintext length {} into u16", plaintext.size());
    return std::unexpected(E(E::Kind::InvalidPlainTextLength, {uint64_t{plaintext.size()}}));
  }
  uint8_t* out = detail::output_description(output_length);
  uint64_t len = output_length;
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Pkcs1v22Enc2(session_handle, 0, key_handle, kOaepScheme, selector, 0,
                            static_cast<uint16_t>(plaintext.size()), plaintext.data(), out, &len, nullptr,
                            info);
  });
  // Every bridge error ends in the one kind FfiError. Unlike the PKCS#1 v1.5 requests, return
  // codes are not split off and nothing is logged here.
  if (!req) return std::unexpected(E(E::Kind::FfiError, std::move(req.error())));
  return std::move(*req);
}

std::expected<HsmRequest, RsaPkcsOaepDecryptionRequestError> create_rsa_pkcs_oaep_decryption_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> ciphertext, core::HashAlgorithm hash) {
  using E = RsaPkcsOaepDecryptionRequestError;
  const auto selector = static_cast<uint32_t>(to_hash_type(hash));
  if (ciphertext.size() > kMaxData) {
    ORV_ERROR(kOaep, "Failed to convert ciphertext length {} into u16", ciphertext.size());
    // This error carries no size, so the log line above is the only place where the offending
    // length is recorded.
    return std::unexpected(E(E::Kind::TypeConversion));
  }
  // The ciphertext size is a sufficient bound for the output, as OAEP plaintext is always shorter
  // than its ciphertext. The caller therefore passes no output length, and the reply gives the
  // true one.
  uint8_t* out = detail::output_description(ciphertext.size());
  uint64_t len = ciphertext.size();
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Pkcs1v22Dec2(session_handle, 0, key_handle, kOaepScheme, selector, 1,
                            static_cast<uint16_t>(ciphertext.size()), ciphertext.data(), out, &len, 0, nullptr,
                            info);
  });
  if (!req) return std::unexpected(E(E::Kind::FfiError, std::move(req.error())));
  return std::move(*req);
}

// Follows the same steps as length_value_reply but cannot use it, since that template needs the
// kinds FirmwareError and PayloadProcessing, and this error type is used with Firmware and
// InternalError.
std::expected<ByteBuf, RsaPkcsOaepEncryptionResultError> process_rsa_pkcs_oaep_encryption_response(
    HsmResponse response) {
  using E = RsaPkcsOaepEncryptionResultError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(E(E::Kind::Firmware, std::move(status.error())));
  }
  // The size has to be logged before the next line, which gives the payload away.
  ORV_TRACE(kOaep, "Successfully verified encrypt response packet. Payload length: {}", response.payload().size());
  auto value = get_value_from_length_value_array(std::move(response).into_payload());
  if (!value) return std::unexpected(E(E::Kind::InternalError, std::move(value.error())));
  return std::move(*value);
}

// The decryption counterpart reports the same two failures under other kind names, so code that
// handles both results cannot share its checks on the kind.
std::expected<ByteBuf, ProcessRsaPkcsOaepDecryptResponseError> process_rsa_pkcs_oaep_decryption_response(
    HsmResponse response) {
  using E = ProcessRsaPkcsOaepDecryptResponseError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(E(E::Kind::FirmwareError, std::move(status.error())));
  }
  ORV_TRACE(kOaep, "Successfully verified decrypt response packet. Payload length: {}", response.payload().size());
  auto value = get_value_from_length_value_array(std::move(response).into_payload());
  if (!value) return std::unexpected(E(E::Kind::PayloadProcessing, std::move(value.error())));
  return std::move(*value);
}

// Unlike the PKCS#1 v1.5 unwrap, this one needs the hash, which must be the one used when the key
// was wrapped, or the OAEP decoding fails.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> RsaPkcsOaepUnwrapKey::create_request(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, core::HashAlgorithm hash,
    core::AttributeTemplate attributes, SubTemplates sub_templates) {
  return unwrap::create_request_with_hash_algorithm_and_mechanism_type(
      session_handle, std::move(wrapped_key), unwrapping_key_handle, hash, unwrap::kMechRsaOaep, std::move(attributes),
      std::move(sub_templates));
}

}  // namespace rsa_pkcs_oaep

// ---- raw RSA --------------------------------------------------------------------------------

namespace rsa_no_padding {

namespace {

// Selects which half of the key pair the exponentiation uses. The direction is not sent in any
// other form, so encrypt and decrypt with the same half make the same kind of request.
constexpr uint8_t kPublic = 0;
constexpr uint8_t kPrivate = 1;

// The modular exponentiation with the key; the output is `output_length` bytes with no length word.
std::expected<HsmRequest, HsmRequestFfiError> mod_exp(uint32_t session_handle, uint64_t key_handle, uint8_t private_key,
                                                      std::span<const uint8_t> data, size_t output_length) {
  // Both lengths are cast to uint16_t in the call below and are not checked here, so each caller
  // must first hold data and output_length to kMaxData.
  uint8_t* out = detail::output_description(output_length);
  return from_vqx2_fn([&](packet_info* info) {
    return Vqx2ModExpWithKeyOnHSM(session_handle, 0, key_handle, private_key, static_cast<uint16_t>(data.size()),
                                  data.data(), static_cast<uint16_t>(output_length), out, nullptr, info);
  });
}

// There is no length word to strip and no padding is removed, so the caller gets the whole block
// and must interpret it.
std::expected<ByteBuf, FirmwareError> whole_payload(HsmResponse response) {
  return detail::output_on_success(std::move(response), kRaw, {});
}

}  // namespace

// The only raw operation that takes the output size separately, so the data may be shorter than
// the modulus: 200 bytes under a 2048-bit key still give a 256-byte result with modulus_length
// 256.
std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingEncryptRequestError> PublicKeyRsaNoPaddingEncrypt::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data, size_t modulus_length) {
  using E = CreatePublicKeyRsaNoPaddingEncryptRequestError;
  if (data.size() > kMaxData) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  // The second length needs its own check because it is cast to 16 bits as well. Its error reports
  // the size, while the one for the data does not.
  if (modulus_length > kMaxData) return std::unexpected(E(E::Kind::ModulusSizeTooLarge, {uint64_t{modulus_length}}));
  auto req = mod_exp(session_handle, key_handle, kPublic, data, modulus_length);
  if (req) return std::move(*req);
  log_ffi(kRaw, "HsmRequestFfiError for Public Key Rsa No Padding Encrypt: ", req.error());
  return std::unexpected(E(E::Kind::Internal, std::move(req.error())));
}

// The input size is also the output size, so the caller should pass a full block: 256 bytes in and
// 256 out for a 2048-bit key. One check on data therefore covers both casts.
std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingDecryptRequestError> PrivateKeyRsaNoPaddingDecrypt::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data) {
  using E = CreatePrivateKeyRsaNoPaddingDecryptRequestError;
  if (data.size() > kMaxData) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  auto req = mod_exp(session_handle, key_handle, kPrivate, data, data.size());
  if (req) return std::move(*req);
  log_ffi(kRaw, "HsmRequestFfiError for Private Rsa No Padding Decrypt: ", req.error());
  return std::unexpected(E(E::Kind::Internal, std::move(req.error())));
}

// Sends the same exponentiation as the private decrypt. What differs is the error handling, which
// here separates return codes from other bridge errors instead of putting them all under Internal.
std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingEncryptRequestError> PrivateKeyRsaNoPaddingEncrypt::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data) {
  using E = CreatePrivateKeyRsaNoPaddingEncryptRequestError;
  if (data.size() > kMaxData) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  auto req = mod_exp(session_handle, key_handle, kPrivate, data, data.size());
  if (req) return std::move(*req);
  log_ffi(kRaw, "HsmRequestFfiError: ", req.error());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

// Uses the public half like the public encrypt, but takes the output size from the data, because a
// block made with the private key is already as long as the modulus.
std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingDecryptRequestError> PublicKeyRsaNoPaddingDecrypt::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data) {
  using E = CreatePublicKeyRsaNoPaddingDecryptRequestError;
  if (data.size() > kMaxData) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  auto req = mod_exp(session_handle, key_handle, kPublic, data, data.size());
  if (req) return std::move(*req);
  log_ffi(kRaw, "HsmRequestFfiError: ", req.error());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<ByteBuf, FirmwareError> PublicKeyRsaNoPaddingEncrypt::process_response(HsmResponse response) {
  return whole_payload(std::move(response));
}
std::expected<ByteBuf, FirmwareError> PrivateKeyRsaNoPaddingDecrypt::process_response(HsmResponse response) {
  return whole_payload(std::move(response));
}
std::expected<ByteBuf, FirmwareError> PrivateKeyRsaNoPaddingEncrypt::process_response(HsmResponse response) {
  return whole_payload(std::move(response));
}
std::expected<ByteBuf, FirmwareError> PublicKeyRsaNoPaddingDecrypt::process_response(HsmResponse response) {
  return whole_payload(std::move(response));
}

}  // namespace rsa_no_padding

}  // namespace orvelant::zeph1::rsa
