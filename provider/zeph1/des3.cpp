/*
 * Builds triple-DES requests for the HSM in ECB and CBC mode and reads the replies, including
 * those to key probes. A builder checks the chunk length, has the library pack a request through
 * from_vqx2_fn, and passes the result to finish, which maps errors to the caller's type and adds
 * the key-handle header on request. The encrypt probe goes through the CBC builder with an empty
 * output, while the decrypt probe calls the library itself. Replies go to the AES probe readers or
 * to output_on_success.
 */
#include "orvelant/zeph1/des3.h"

#include <vector>

#include "crypto_cmds.h"
#include "vorlin/vorlin_sym.h"

namespace orvelant::zeph1::des3_encrypt_decrypt {

namespace {

constexpr std::string_view kEcb = "zeph1_marshaling::des3_encrypt_decrypt::des3_ecb";
constexpr std::string_view kCbc = "zeph1_marshaling::des3_encrypt_decrypt::des3_cbc";
constexpr std::string_view kCommon = "zeph1_marshaling::des3_encrypt_decrypt::common";
// Shared with AES. Lengths are narrowed to uint16_t after being checked against this limit, so it
// must stay within 65535.
constexpr size_t kMaxChunk = aes_encrypt_decrypt::kMaxChunk;

// Puts the key-handle extended header in front of the payload when asked for.
std::expected<HsmRequest, ExtendedHeaderError> with_header(HsmRequest req, uint64_t key_handle, bool wanted) {
  if (wanted) {
    if (auto ok = req.set_extended_header_from_key_handle(key_handle); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return req;
}

// E is the caller's error type and must have the kinds FfiUnhandledRc and Internal. log_line needs
// one {} for the error text, and an empty one turns logging off. Only a packing failure is logged;
// a failure to add the header comes back as Internal without a log line.
template <typename E>
std::expected<HsmRequest, E> finish(std::expected<HsmRequest, HsmRequestFfiError> req, uint64_t key_handle,
                                    bool with_key_handle_header, std::string_view log_target,
                                    std::string_view log_line, bool debug_form) {
  if (!req) {
    if (!log_line.empty()) {
      ORV_ERROR(log_target, fmt::runtime(log_line), debug_form ? req.error().debug() : req.error().display());
    }
    return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
  }
  auto done = with_header(std::move(*req), key_handle, with_key_handle_header);
  if (!done) return std::unexpected(E(E::Kind::Internal, std::move(done.error())));
  return std::move(*done);
}

}  // namespace

namespace des3_ecb {

std::expected<HsmRequest, CreateEncryptDes3EcbRequestError> create_encrypt_des3_ecb_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> plaintext,
    bool with_key_handle_header) {
  using E = CreateEncryptDes3EcbRequestError;
  // Checked before the cast to uint16_t below, which would cut a longer length down: 65537 would
  // become 1.
  if (plaintext.size() > kMaxChunk) return std::unexpected(E(E::Kind::TypeConversion, {uint64_t{plaintext.size()}}));
  ORV_TRACE(kEcb, "Plaintext length {}", plaintext.size());
  // ECB output is as long as its input, so the input length sizes the reply area.
  uint8_t* out = detail::output_description(plaintext.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Encrypt3DesECB(session_handle, 0, static_cast<uint16_t>(plaintext.size()), plaintext.data(),
                              out, key_handle, nullptr, info);
  });
  return finish<E>(std::move(req), key_handle, with_key_handle_header, kEcb,
                   "Encrypt Des3 Ecb received HsmRequestFfiError. Error: {}", false);
}

std::expected<HsmRequest, CreateDecryptDes3EcbRequestError> create_decrypt_des3_ecb_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> ciphertext,
    bool with_key_handle_header) {
  using E = CreateDecryptDes3EcbRequestError;
  if (ciphertext.size() > kMaxChunk) return std::unexpected(E(E::Kind::TypeConversion, {uint64_t{ciphertext.size()}}));
  ORV_TRACE(kEcb, "Ciphertext length {}", ciphertext.size());
  uint8_t* out = detail::output_description(ciphertext.size());
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Decrypt3DesECB(session_handle, 0, static_cast<uint16_t>(ciphertext.size()), ciphertext.data(),
                              out, key_handle, nullptr, info);
  });
  return finish<E>(std::move(req), key_handle, with_key_handle_header, kEcb,
                   "Decrypt Des3 Ecb received HsmRequestFfiError. Error: {}", false);
}

}  // namespace des3_ecb

namespace des3_cbc {

// output_length is separate from the plaintext length so that a caller can ask for no output: 0
// passes a null output pointer and an out_len of 0, which is how the encrypt probe is made.
std::expected<HsmRequest, CreateEncryptDes3CbcRequestError> create_encrypt_des3_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 8>& iv,
    std::span<const uint8_t> plaintext, size_t output_length, bool with_key_handle_header) {
  using E = CreateEncryptDes3CbcRequestError;
  if (plaintext.size() > kMaxChunk) {
    return std::unexpected(E(E::Kind::LengthTypeConversion,
                             {fmt::format("Failed to convert plaintext length {} into u16", plaintext.size())}));
  }
  ORV_TRACE(kCbc, "Plaintext length {}", plaintext.size());
  uint8_t* out = detail::output_description(output_length);
  uint64_t out_len = output_length;
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Encrypt3Des2(session_handle, 0, static_cast<uint16_t>(plaintext.size()), plaintext.data(),
                            output_length ? out : nullptr, &out_len, iv.data(), key_handle, nullptr, info);
  });
  return finish<E>(std::move(req), key_handle, with_key_handle_header, kCbc,
                   "Encrypt Des3 Cbc received HsmRequestFfiError. Error: {}", true);
}

std::expected<HsmRequest, CreateDecryptDes3CbcRequestError> create_decrypt_des3_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 8>& iv,
    std::span<const uint8_t> ciphertext, bool with_key_handle_header) {
  using E = CreateDecryptDes3CbcRequestError;
  if (ciphertext.size() > kMaxChunk) {
    return std::unexpected(E(E::Kind::LengthTypeConversion,
                             {fmt::format("Failed to convert ciphertext length {} into u16", ciphertext.size())}));
  }
  ORV_TRACE(kCbc, "Ciphertext length {}", ciphertext.size());
  uint8_t* out = detail::output_description(ciphertext.size());
  // There is no output_length parameter for decryption: the reply area is described at the
  // ciphertext's full length.
  uint64_t out_len = ciphertext.size();
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Decrypt3Des2(session_handle, 0, static_cast<uint16_t>(ciphertext.size()), ciphertext.data(),
                            out, &out_len, iv.data(), key_handle, nullptr, info);
  });
  // The empty log line keeps finish silent on a packing failure, so the debug-form flag has no
  // effect here.
  return finish<E>(std::move(req), key_handle, with_key_handle_header, kCbc, {}, true);
}

}  // namespace des3_cbc

namespace common {

// Nothing in it depends on mode or direction: on success the whole payload is the output.
std::expected<ByteBuf, FirmwareError> process_des3_response(HsmResponse response) {
  return detail::output_on_success(std::move(response), kCommon,
                                   "Successfully verified response packet. Payload length: {}");
}

// Sends one 8-byte zero block with a zero IV and asks for no output, so the probe carries no
// caller data. The CBC builder's error is wrapped whole in core::Error.
std::expected<HsmRequest, core::Error> create_encrypt_init_request_for_des3_key(uint64_t key_handle,
                                                                                 uint32_t session_handle,
                                                                                 bool with_key_handle_header) {
  const std::array<uint8_t, 8> zeros{};
  auto req = des3_cbc::create_encrypt_des3_cbc_request(key_handle, session_handle, zeros, zeros, 0,
                                                       with_key_handle_header);
  if (!req) return std::unexpected(core::Error(std::move(req.error())));
  return std::move(*req);
}

std::expected<HsmRequest, core::Error> create_decrypt_init_request_for_des3_key(uint64_t key_handle,
                                                                                 uint32_t session_handle,
                                                                                 bool with_key_handle_header) {
  const std::array<uint8_t, 8> zeros{};
  uint64_t out_len = 0;
  // Packs directly because create_decrypt_des3_cbc_request would describe 8 bytes of output, while
  // the probe passes a null output and a length of 0. A packing error is therefore wrapped as it
  // comes, without the CBC error type around it.
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Decrypt3Des2(session_handle, 0, 8, zeros.data(), nullptr, &out_len, zeros.data(), key_handle,
                            nullptr, info);
  });
  if (!req) return std::unexpected(core::Error(std::move(req.error())));
  auto done = with_header(std::move(*req), key_handle, with_key_handle_header);
  if (!done) return std::unexpected(core::Error(std::move(done.error())));
  return std::move(*done);
}

// This is the AES probe reader with a 3DES log target, so a change there also changes which 3DES
// keys count as usable.
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_des3_key(
    HsmResponse response) {
  return aes_encrypt_decrypt::common::process_encrypt_probe(std::move(response), kCommon);
}

std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_des3_key(
    HsmResponse response) {
  return aes_encrypt_decrypt::common::process_decrypt_probe(std::move(response), kCommon);
}

}  // namespace common

}  // namespace orvelant::zeph1::des3_encrypt_decrypt
