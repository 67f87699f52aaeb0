/*
 * Builds HSM requests for AES in ECB, CBC, CTR and GCM modes and turns the responses into output
 * buffers or errors. A builder first checks that its lengths fit the library's 16-bit fields, then
 * runs the library call inside from_vqx2_fn, which supplies the packet_info and yields the
 * request. The response functions are separate calls and must be paired with the builder of the
 * same mode and direction. The helpers in common use the CBC builders as a probe of whether a key
 * may be used, without producing any output.
 */
#include "orvelant/zeph1/aes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto_cmds.h"
#include "vorlin/vorlin_sym.h"

namespace orvelant::zeph1::aes_encrypt_decrypt {

namespace {

// Log targets, one for the shared code and one for each mode.
constexpr std::string_view kCommon = "zeph1_marshaling::aes_encrypt_decrypt::common";
constexpr std::string_view kEcb = "zeph1_marshaling::aes_encrypt_decrypt::aes_ecb";
constexpr std::string_view kCbc = "zeph1_marshaling::aes_encrypt_decrypt::aes_cbc";
constexpr std::string_view kCtr = "zeph1_marshaling::aes_encrypt_decrypt::aes_ctr";
constexpr std::string_view kGcm = "zeph1_marshaling::aes_encrypt_decrypt::aes_gcm";

using detail::output_description;

// The library's 16-byte IV field: the 12-byte IV, then four zero bytes.
std::array<uint8_t, 16> gcm_iv_block(std::span<const uint8_t> iv) {
  // Value initialisation supplies the four trailing zeros. The copy reads kIvLength bytes without
  // a check of its own, so callers must verify the IV length first, as both GCM builders do.
  std::array<uint8_t, 16> block{};
  std::memcpy(block.data(), iv.data(), aes_gcm::kIvLength);
  return block;
}

}  // namespace

// --- common ----------------------------------------------------------------------------------

namespace common {

// Builds a probe, not a real encryption: the output length is 0, so the firmware is expected to
// refuse the request for its length. process_encrypt_init_response_for_aes_key then reads that
// refusal as a sign that the key can encrypt.
std::expected<HsmRequest, CreateEncryptInitRequestError> create_encrypt_init_request_for_aes_key(
    uint64_t key_handle, uint32_t session_handle) {
  // One array serves as both IV and data. Its 16 bytes form a whole AES block, which leaves the
  // output length as the part to be refused.
  const std::array<uint8_t, 16> zeros{};
  auto req = aes_cbc::create_encrypt_aes_cbc_request(key_handle, session_handle, zeros, zeros, 0);
  if (!req) {
    return std::unexpected(
        CreateEncryptInitRequestError(CreateEncryptInitRequestError::Kind::Internal, std::move(req.error())));
  }
  return std::move(*req);
}

// The same probe for decryption; its answer belongs to process_decrypt_init_response_for_aes_key.
std::expected<HsmRequest, CreateDecryptInitRequestError> create_decrypt_init_request_for_aes_key(
    uint64_t key_handle, uint32_t session_handle) {
  const std::array<uint8_t, 16> zeros{};
  auto req = aes_cbc::create_decrypt_aes_cbc_request(key_handle, session_handle, zeros, zeros, 0);
  if (!req) {
    return std::unexpected(
        CreateDecryptInitRequestError(CreateDecryptInitRequestError::Kind::Internal, std::move(req.error())));
  }
  return std::move(*req);
}

// Judges the answer to a probe, where the usual sense is inverted: the invalid-length error is the
// good result, plain success is an error, and other firmware failures are passed on. The target
// parameter lets a caller log under its own name.
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_probe(HsmResponse response,
                                                                           std::string_view target) {
  using K = ProcessEncryptInitResponseError::Kind;
  auto answer = detail::invalid_length_probe(response.header().status);
  if (!answer) return std::unexpected(ProcessEncryptInitResponseError(K::Firmware, std::move(answer.error())));
  if (*answer == detail::ProbeAnswer::UnexpectedSuccess) {
    return std::unexpected(ProcessEncryptInitResponseError(K::UnexpectedEncryptSuccess));
  }
  ORV_TRACE(target, "Received invalid length error from firmware. Key can be used for encryption.");
  return {};
}

std::expected<void, ProcessDecryptInitResponseError> process_decrypt_probe(HsmResponse response,
                                                                           std::string_view target) {
  using K = ProcessDecryptInitResponseError::Kind;
  // Only the status in the header matters here; the payload is not looked at.
  auto answer = detail::invalid_length_probe(response.header().status);
  if (!answer) return std::unexpected(ProcessDecryptInitResponseError(K::Firmware, std::move(answer.error())));
  // Success would mean the firmware accepted a request made to be refused, so it says nothing
  // reliable about the key.
  if (*answer == detail::ProbeAnswer::UnexpectedSuccess) {
    return std::unexpected(ProcessDecryptInitResponseError(K::UnexpectedDecryptSuccess));
  }
  ORV_TRACE(target, "Received invalid length error from firmware. Key can be used for decryption.");
  return {};
}

std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_aes_key(
    HsmResponse response) {
  // Applies the shared probe logic under the common log target.
  return process_encrypt_probe(std::move(response), kCommon);
}

std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_aes_key(
    HsmResponse response) {
  return process_decrypt_probe(std::move(response), kCommon);
}

}  // namespace common

// --- ECB -------------------------------------------------------------------------------------

namespace aes_ecb {

std::expected<HsmRequest, CreateEncryptAesEcbRequestError> create_encrypt_aes_ecb_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> plaintext) {
  using E = CreateEncryptAesEcbRequestError;
  // Must come before the cast to uint16_t below, which would silently cut a longer length: 65,537
  // would become 1. Block alignment is not tested here, so a length such as 20 goes on to the
  // library call.
  if (plaintext.size() > kMaxChunk) {
    ORV_ERROR(kEcb, "Failed to convert plaintext length {} into u16", plaintext.size());
    return std::unexpected(E(E::Kind::TypeConversion));
  }
  ORV_TRACE(kEcb, "Plaintext length {}", plaintext.size());
  // ECB without padding yields as many bytes as it takes in, so the output is described with the
  // input's length.
  auto out = output_description(plaintext.size());
  // The lambda captures locals by reference, so it is valid only while this function runs.
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2EncryptAesECB(session_handle, 0, static_cast<uint16_t>(plaintext.size()), plaintext.data(),
                             out, key_handle, nullptr, info);
  });
  if (req) return std::move(*req);
  ORV_ERROR(kEcb, "Encrypt Aes Ecb received HsmRequestFfiError. Error: {}", req.error().display());
  // The error is moved away here, so the log line that reads it has to come first.
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<ByteBuf, FirmwareError> process_ecb_encrypt_response(HsmResponse response) {
  // The payload length fills the placeholder in the message, so the text must keep exactly one.
  return detail::output_on_success(std::move(response), kEcb,
                                   "Successfully verified encrypt response packet. Payload length: {}");
}

// Session handle comes before key handle here, the reverse of create_encrypt_aes_ecb_request. Both
// are integers, so swapped arguments would still compile.
std::expected<HsmRequest, CreateDecryptAesEcbRequestError> Zeph1AesEcbDecryption::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> ciphertext) {
  using E = CreateDecryptAesEcbRequestError;
  if (ciphertext.size() > kMaxChunk) {
    ORV_ERROR(kEcb, "Failed to convert ciphertext length {} into u16", ciphertext.size());
    // Decryption has its own kind for an oversized input, where ECB encryption reports
    // TypeConversion.
    return std::unexpected(E(E::Kind::CiphertextLengthToU16));
  }
  ORV_TRACE(kEcb, "Ciphertext length {}", ciphertext.size());
  auto out = output_description(ciphertext.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2DecryptAesECB(session_handle, 0, static_cast<uint16_t>(ciphertext.size()), ciphertext.data(),
                             out, key_handle, nullptr, info);
  });
  if (req) return std::move(*req);
  ORV_ERROR(kEcb, "Error when creating request for AES-ECB decryption. Internal error: {}", req.error().display());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<ByteBuf, FirmwareError> Zeph1AesEcbDecryption::process_response(HsmResponse response) {
  return detail::output_on_success(std::move(response), kEcb,
                                   "Successfully verified AES-ECB decryption response packet. Payload length: {}");
}

}  // namespace aes_ecb

// --- CBC -------------------------------------------------------------------------------------

namespace aes_cbc {

namespace {

// Shared body of both CBC directions. Call is the library function, and both functions must accept
// the same argument order; E must offer the kinds TypeConversion, FfiUnhandledRc and Internal. The
// encrypt flag only selects log wording, so it has to agree with the function passed in.
template <typename E, typename Call>
std::expected<HsmRequest, E> cbc_request(Call call, bool encrypt, uint64_t key_handle, uint32_t session_handle,
                                         const std::array<uint8_t, 16>& iv, std::span<const uint8_t> data,
                                         size_t output_length) {
  const std::string_view what = encrypt ? "plaintext" : "ciphertext";
  if (data.size() > kMaxChunk) {
    ORV_ERROR(kCbc, "Failed to convert {} length {} into u16", what, data.size());
    return std::unexpected(E(E::Kind::TypeConversion));
  }
  if (encrypt) {
    ORV_TRACE(kCbc, "Plaintext length {}", data.size());
  } else {
    ORV_TRACE(kCbc, "ciphertext length {}", data.size());
  }
  auto out = output_description(output_length);
  // The output length is the caller's choice and is not derived from the data: the key probes pass
  // 0 with 16 bytes of input. The library gets the address of this local copy, and nothing reads
  // it back afterwards.
  uint64_t out_len = output_length;
  auto req = from_vqx2_fn([&](packet_info* info) {
    // A zero output length turns into a null output pointer, with out_len still pointing at 0. The
    // probes in common depend on this form.
    return call(session_handle, 0, static_cast<uint16_t>(data.size()), data.data(),
                output_length ? out : nullptr, &out_len, iv.data(), key_handle, nullptr, info);
  });
  if (req) return std::move(*req);
  ORV_ERROR(kCbc, "{} Aes Cbc received HsmRequestFfiError. Error: {}", encrypt ? "Encrypt" : "Decrypt",
            req.error().debug());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

}  // namespace

std::expected<HsmRequest, CreateEncryptAesCbcRequestError> create_encrypt_aes_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& iv,
    std::span<const uint8_t> plaintext, size_t output_length) {
  // The library function decides the operation; true merely makes the log messages speak of
  // plaintext and encryption.
  return cbc_request<CreateEncryptAesCbcRequestError>(Vqx2EncryptAes2, true, key_handle, session_handle, iv,
                                                      plaintext, output_length);
}

std::expected<HsmRequest, CreateDecryptAesCbcRequestError> create_decrypt_aes_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& iv,
    std::span<const uint8_t> ciphertext, size_t output_length) {
  return cbc_request<CreateDecryptAesCbcRequestError>(Vqx2DecryptAes2, false, key_handle, session_handle, iv,
                                                      ciphertext, output_length);
}

std::expected<ByteBuf, FirmwareError> process_cbc_encrypt_response(HsmResponse response) {
  // Differs from the decrypt version only in the logged text; both hand the response to
  // output_on_success.
  return detail::output_on_success(std::move(response), kCbc,
                                   "Successfully verified encrypt response packet. Payload length: {}");
}

std::expected<ByteBuf, FirmwareError> process_cbc_decrypt_response(HsmResponse response) {
  return detail::output_on_success(std::move(response), kCbc,
                                   "Successfully verified decrypt response packet. Payload length: {}");
}

}  // namespace aes_cbc

// --- CTR -------------------------------------------------------------------------------------

namespace aes_ctr {

namespace {

// Shared body of both CTR directions. There is no output length parameter as in CBC, because CTR
// works as a stream and the output is exactly as long as the input: 5 bytes in, 5 bytes out.
template <typename E, typename Call>
std::expected<HsmRequest, E> ctr_request(Call call, bool encrypt, uint64_t key_handle, uint32_t session_handle,
                                         const std::array<uint8_t, 16>& counter_block,
                                         std::span<const uint8_t> data) {
  const std::string_view what = encrypt ? "plaintext" : "ciphertext";
  if (data.size() > kMaxChunk) {
    // Here the message travels inside the error and is not logged, so the caller decides whether
    // it is shown.
    return std::unexpected(
        E(E::Kind::TypeConversion, {fmt::format("Failed to convert {} length {} into u16", what, data.size())}));
  }
  ORV_TRACE(kCtr, "{} length {}", encrypt ? "Plaintext" : "Ciphertext", data.size());
  auto out = output_description(data.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    // All 16 bytes of the counter block are handed over as given; splitting it into nonce and
    // counter is not done here.
    return call(session_handle, 0, static_cast<uint16_t>(data.size()), data.data(), out,
                counter_block.data(), key_handle, nullptr, info);
  });
  if (req) return std::move(*req);
  // Only encryption logs a failed library call; for decryption the returned error is the sole
  // report.
  if (encrypt) ORV_ERROR(kCtr, "Encrypt Aes Ctr received HsmRequestFfiError. Error: {}", req.error().debug());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

}  // namespace

std::expected<HsmRequest, CreateEncryptAesCtrRequestError> create_aes_ctr_encrypt_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& counter_block,
    std::span<const uint8_t> plaintext) {
  return ctr_request<CreateEncryptAesCtrRequestError>(Vqx2EncryptAesCtr, true, key_handle, session_handle,
                                                      counter_block, plaintext);
}

std::expected<HsmRequest, DecryptAesCtrCommandError> create_aes_ctr_decrypt_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& counter_block,
    std::span<const uint8_t> ciphertext) {
  // Decryption reports through DecryptAesCtrCommandError, which must offer the same three kinds as
  // the encryption error, since the template uses them by name.
  return ctr_request<DecryptAesCtrCommandError>(Vqx2DecryptAesCtr, false, key_handle, session_handle,
                                                counter_block, ciphertext);
}

std::expected<ByteBuf, FirmwareError> process_ctr_encrypt_response(HsmResponse response) {
  return detail::output_on_success(std::move(response), kCtr,
                                   "Successfully verified encrypt response packet. Payload length: {}");
}

std::expected<ByteBuf, FirmwareError> process_ctr_decrypt_response(HsmResponse response) {
  return detail::output_on_success(std::move(response), kCtr,
                                   "Successfully verified decrypt response packet. Payload length: {}");
}

}  // namespace aes_ctr

// --- GCM -------------------------------------------------------------------------------------

namespace aes_gcm {

namespace {

// AAD: absent and empty are both "none". Longer than 65,535 bytes: logged, false.
bool check_aad(std::optional<std::span<const uint8_t>>& aad) {
  // Resets the caller's optional through the reference. An empty span may carry a non-null
  // pointer, and after this the library call gets a null pointer and length 0 in both cases.
  if (aad && aad->empty()) aad.reset();
  if (!aad) return true;
  if (aad->size() > kMaxChunk) {
    ORV_ERROR(kGcm, "Failed to convert AAD length {} into u16", aad->size());
    return false;
  }
  ORV_TRACE(kGcm, "AAD length {}", aad->size());
  return true;
}

}  // namespace

std::expected<HsmRequest, CreateEncryptAesGcmRequestError> create_encrypt_aes_gcm_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> iv,
    std::optional<std::span<const uint8_t>> aad, std::span<const uint8_t> plaintext, size_t tag_length) {
  using E = CreateEncryptAesGcmRequestError;
  // The length must match exactly, and the test must precede gcm_iv_block, which copies that many
  // bytes unchecked.
  if (iv.size() != kIvLength) {
    return std::unexpected(E(E::Kind::InvalidIvLength, {uint64_t{iv.size()}, uint64_t{kIvLength}}));
  }
  std::array<uint8_t, 16> iv_block = gcm_iv_block(iv);
  // The error itself carries no detail; the AAD length appears only in the log written by
  // check_aad.
  if (!check_aad(aad)) return std::unexpected(E(E::Kind::TypeConversion));
  if (plaintext.size() > kMaxChunk) {
    ORV_ERROR(kGcm, "Failed to convert plaintext length {} into u16", plaintext.size());
    return std::unexpected(E(E::Kind::TypeConversion));
  }
  ORV_TRACE(kGcm, "Plaintext length {}", plaintext.size());
  // Gives the library call somewhere to write a tag. This array is dropped on return; the tag that
  // callers receive is taken from the response payload by process_encrypt_response.
  std::array<uint8_t, 16> tag{};
  // The description covers ciphertext and tag, while out_len counts ciphertext alone: 100 bytes of
  // plaintext with a 16-byte tag give 116 and 100.
  auto out = output_description(plaintext.size() + tag_length);
  uint64_t out_len = plaintext.size();
  ORV_TRACE(kGcm, "Ciphertext length {}", plaintext.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2EncryptAesGcm2(session_handle, 0, iv_block.data(), key_handle,
                              static_cast<uint16_t>(aad ? aad->size() : 0), aad ? aad->data() : nullptr,
                              static_cast<uint16_t>(plaintext.size()), plaintext.data(), out, &out_len,
                              tag.data(), nullptr, info);
  });
  if (req) return std::move(*req);
  ORV_ERROR(kGcm, "Encrypt Aes Gcm received HsmRequestFfiError. Error: {}", req.error().debug());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

// Takes apart a payload made of a 16-byte IV field, the ciphertext and a 16-byte tag. The result
// holds the IV separately, and its output is the ciphertext followed by the first tag_length bytes
// of the tag. The tag length should match the one given to the request builder.
std::expected<GcmEncryptOutput, FirmwareError> process_encrypt_response(HsmResponse response,
                                                                        size_t tag_length) {
  const FirmwareError processing(FirmwareError::Kind::HsmResponseProcessing);
  // Bounds the tag before it enters the length arithmetic below: with at most 16 bytes, the copied
  // range stays inside the payload.
  if (tag_length > kMaxTagLength) {
    ORV_ERROR(kGcm, "Max tag length {}, get {}", kMaxTagLength, tag_length);
    return std::unexpected(processing);
  }
  ORV_TRACE(kGcm, "Verified requested tag length.");
  // The status is settled before the payload is taken, so a refused request is never parsed as
  // ciphertext.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  ByteBuf payload = std::move(response).into_payload();
  const size_t n = payload.size();
  ORV_TRACE(kGcm, "Successfully verified encrypt response packet. Payload length: {}", n);
  // Both subtractions are unsigned, so this test has to come first or n - 16 would wrap. Together
  // the two tests require at least 32 bytes; exactly 32 is valid and means an empty ciphertext.
  if (n < 16) return std::unexpected(processing);
  if (n - 16 < 16) {
    ORV_ERROR(kGcm, "Tag index should be at least {}, got {}", 16, n - 16);
    return std::unexpected(processing);
  }
  GcmEncryptOutput result{};
  // Only the first 12 bytes of the IV field are kept. They must be copied out now, because the
  // move below overwrites the front of the block.
  std::memcpy(result.iv.data(), payload.data(), kIvLength);
  // The output moves to the front of the payload's own block; the rest is wiped.
  const size_t out_len = n - 32 + tag_length;
  // memmove is needed because source and destination overlap. With 100 bytes of ciphertext and
  // tag_length 12, n is 132 and out_len is 132 - 32 + 12 = 112; truncate then wipes the remaining
  // 20 bytes.
  std::memmove(payload.data(), payload.data() + 16, out_len);
  payload.truncate(out_len);
  result.output = std::move(payload);
  return result;
}

// Takes the tag apart from the ciphertext, so a caller holding the joined output of
// process_encrypt_response has to split it first.
std::expected<HsmRequest, DecryptAesGcmCommandError> create_decrypt_aes_gcm_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> iv,
    std::optional<std::span<const uint8_t>> aad, std::span<const uint8_t> ciphertext,
    std::span<const uint8_t> tag) {
  using E = DecryptAesGcmCommandError;
  if (iv.size() != kIvLength) {
    return std::unexpected(E(E::Kind::InvalidIvLength, {uint64_t{iv.size()}, uint64_t{kIvLength}}));
  }
  const std::array<uint8_t, 16> iv_block = gcm_iv_block(iv);
  if (!check_aad(aad)) return std::unexpected(E(E::Kind::TypeConversion));
  if (ciphertext.size() > kMaxChunk) {
    ORV_ERROR(kGcm, "Failed to convert ciphertext length {} into u16", ciphertext.size());
    return std::unexpected(E(E::Kind::TypeConversion));
  }
  ORV_TRACE(kGcm, "ciphertext length {}", ciphertext.size());
  // The tag is only held to the 16-bit field here, not to kMaxTagLength as on the encryption side.
  if (tag.size() > kMaxChunk) {
    ORV_ERROR(kGcm, "Failed to convert tag length {} into u16", tag.size());
    return std::unexpected(E(E::Kind::TypeConversion));
  }
  // Since the tag is passed separately, the plaintext is as long as the ciphertext and needs no
  // extra room.
  auto out = output_description(ciphertext.size());
  uint64_t out_len = ciphertext.size();
  ORV_TRACE(kGcm, "Plaintext length {}", ciphertext.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    // The input tag and its length sit between ciphertext and output, unlike the encryption call,
    // where the tag is an output placed after out_len.
    return Vqx2DecryptAesGcm2(session_handle, 0, iv_block.data(), key_handle,
                              static_cast<uint16_t>(aad ? aad->size() : 0), aad ? aad->data() : nullptr,
                              static_cast<uint16_t>(ciphertext.size()), ciphertext.data(),
                              static_cast<uint16_t>(tag.size()), tag.data(), out, &out_len, nullptr, info);
  });
  if (req) return std::move(*req);
  ORV_ERROR(kGcm, "Decrypt Aes Gcm received HsmRequestFfiError. Error: {}", req.error().debug());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<ByteBuf, FirmwareError> process_decrypt_response(HsmResponse response) {
  // Nothing from the payload is returned unless the status passes, so a failed decryption gives
  // the caller an error and no plaintext.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  ORV_TRACE(kGcm, "Verified hsm response for decrypt request.");
  // The whole payload is the plaintext; unlike the encryption response, it has no IV field or tag
  // to strip.
  return std::move(response).into_payload();
}

}  // namespace aes_gcm

}  // namespace orvelant::zeph1::aes_encrypt_decrypt
