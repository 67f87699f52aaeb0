// The cryptographic command marshalers without a peer: length limits against the client API
// library's own refusals, error rows (variant, text, cause, retry), probe outcomes, and the reply
// processors fed byte tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/crypto/ecdsa_signature.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"
#include "orvelant/zeph1/random.h"
#include "orvelant/zeph1/rsa.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::ErrorCause;
namespace aes = aes_encrypt_decrypt;
namespace des3 = des3_encrypt_decrypt;

// Works for every error type that offers these four accessors, so request and reply errors share
// one check. Leaving out retry asserts that the error is not retryable; it does not skip the
// check. Text is compared whole, punctuation included. Cause and retry failures print the text,
// because the reported line lies in this helper and not in the calling test.
template <typename E>
void expect_error(const E& e, std::string_view variant, std::string_view text, ErrorCause cause, bool retry = false) {
  EXPECT_EQ(e.variant_name(), variant);
  EXPECT_EQ(e.display(), text);
  EXPECT_EQ(e.error_cause(), cause) << text;
  EXPECT_EQ(e.retryable(), retry) << text;
}

// Builds a response without a peer. Only the status is filled in; the other header fields stay
// zero even when a payload is given, so a row describes a reply completely by its status and its
// bytes.
HsmResponse reply(uint32_t status, const Bytes& payload = {}) {
  qyv_msg_fixed h{};
  h.status = status;
  return HsmResponse(h, ByteBuf::copy_of(payload));
}

// The first argument is taken by value, so shared fixtures such as iv_block are not changed by the
// append and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Bytes that count up from start, so a shifted, cut or reordered copy compares unequal where a
// zero fill would not. The cast wraps at 256: in seq(300) the byte at index 256 is 0 again.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// A result code the HSM answers with for each firmware error kind the tests need.
constexpr uint32_t kInvalidLength = 0xB7;  // RET_RESULT_SIZE
// The raw status that the triple-DES reply test expects to be mapped to TooManyRecords. It is
// written out, not looked up with code_of, so the test pins the mapping itself.
constexpr uint32_t kTooManyRecords = 0x99;
// Reverse lookup in the library's own table: the first failure row of the wanted kind gives the
// code. Tests that use it check how a kind is handled, not which number stands for it.
uint32_t code_of(FirmwareError::Kind k) {
  for (const auto& info : result_code_table()) {
    // The success flag is tested first, so the kind held by a success row can never be taken for a
    // match.
    if (!info.outcome.success && info.outcome.kind == k) return info.code;
  }
  // ADD_FAILURE records the failure and lets the function go on to return a value; the fatal
  // FAIL() returns void and would not compile here. The 0 after it only completes the function, as
  // the test has already failed.
  ADD_FAILURE() << "no code for kind";
  return 0;
}

// The 16 and 8 byte IVs are arrays, with their length fixed in the type. The GCM IV is a vector
// because its builder takes other lengths and refuses them at run time.
const std::array<uint8_t, 16> kIv16{};
const std::array<uint8_t, 8> kIv8{};
const Bytes kIv12(12, 0x11);

// --- random ----------------------------------------------------------------------------------

TEST(RandomGeneration, RequestsAndReplies) {
  // Both ends of the 16-bit range are accepted as a requested length, zero included.
  EXPECT_TRUE(create_generate_random_request(0x4001, 0));
  EXPECT_TRUE(create_generate_random_request(0x4001, 65535));
  // A status other than 0 can be a success too, so the processor cannot simply compare with 0.
  auto random = get_generate_random_response(reply(156, seq(7)));
  ASSERT_TRUE(random) << "status 156 is a success";
  EXPECT_EQ(random->to_vector(), seq(7)) << "the payload whatever the requested length";
  EXPECT_EQ(get_generate_random_response(reply(kInvalidLength)).error().kind(), FirmwareError::Kind::InvalidLength);

  using E = CreateRandomGenerationRequestError;
  // Errors are built by hand here to pin their text and flags. The expected text does end in two
  // full stops, and the comparison is exact.
  expect_error(E(E::Kind::Internal, HsmRequestFfiError(HsmRequestFfiError::Kind::CApiInvalidParameters)), "Internal",
               "FFI API call error, Passed invalid parameters to the zeph1_api..", ErrorCause::SystemError, true);
  // This type prints the unhandled code inside quotation marks; the AES, triple-DES and RSA errors
  // below print the bare code.
  expect_error(E(E::Kind::FfiUnhandledRc, {"brennmoor_api Return Code: 5"}), "FfiUnhandledRc",
               "Unhandled return code received from brennmoor_api. Error: \"brennmoor_api Return Code: 5\".",
               ErrorCause::SystemError);
}

// --- AES -------------------------------------------------------------------------------------

TEST(AesCommands, LengthLimitsOfBuilderAndLibrary) {
  // 65535 is the largest length that fits in 16 bits and 65536 the first that does not. The pair
  // separates the two layers of checks: the first gets past the builder's conversion, the second
  // does not.
  const Bytes max(65535), over(65536);
  const auto ecb = aes::aes_ecb::create_encrypt_aes_ecb_request(1, 2, max);
  // The length converts, so the refusal comes from the library and arrives as its code with cause
  // SystemError. One byte more fails in the builder and is blamed on the caller.
  expect_error(ecb.error(), "FfiUnhandledRc", "Unhandled return code received from zeph1_api. Error: 40000188.",
               ErrorCause::SystemError);
  expect_error(aes::aes_ecb::create_encrypt_aes_ecb_request(1, 2, over).error(), "TypeConversion",
               "Failed to convert data type into another type", ErrorCause::CallerError);
  // ECB decryption has its own variant for the same oversized input, so callers cannot match on
  // TypeConversion for both directions.
  expect_error(aes::aes_ecb::Zeph1AesEcbDecryption::create_request(2, 1, over).error(), "CiphertextLengthToU16",
               "Failed to convert ciphertext length into u16", ErrorCause::CallerError);
  EXPECT_EQ(aes::aes_ecb::Zeph1AesEcbDecryption::create_request(2, 1, max).error().variant_name(), "FfiUnhandledRc");
  EXPECT_EQ(aes::aes_cbc::create_encrypt_aes_cbc_request(1, 2, kIv16, over, 16).error().variant_name(),
            "TypeConversion");
  // 32752 bytes (2047 blocks of 16) in each direction is accepted and 32753 is refused, with the
  // code that ECB gets for 65535 bytes. The usable limit here is therefore far below what the
  // 16-bit conversion allows.
  EXPECT_EQ(aes::aes_cbc::create_encrypt_aes_cbc_request(1, 2, kIv16, Bytes(32752), 32752).has_value(), true);
  EXPECT_EQ(aes::aes_cbc::create_encrypt_aes_cbc_request(1, 2, kIv16, Bytes(32753), 32753).error().display(),
            "Unhandled return code received from zeph1_api. Error: 40000188.");
  // 17 bytes is not a whole number of 16-byte blocks. The builder lets it through and the library
  // refuses it, so the cause is SystemError although the caller supplied the data.
  expect_error(aes::aes_cbc::create_decrypt_aes_cbc_request(1, 2, kIv16, Bytes(17), 17).error(), "FfiUnhandledRc",
               "Unhandled return code received from zeph1_api. Error: 40000180.", ErrorCause::SystemError);
  // The CTR builders name the direction and the actual length in the text, unlike the fixed
  // TypeConversion text of ECB above.
  const auto ctr = aes::aes_ctr::create_aes_ctr_encrypt_request(1, 2, kIv16, over);
  expect_error(ctr.error(), "TypeConversion", "Failed to convert plaintext length 65536 into u16",
               ErrorCause::CallerError);
  EXPECT_EQ(aes::aes_ctr::create_aes_ctr_decrypt_request(1, 2, kIv16, over).error().display(),
            "Failed to convert ciphertext length 65536 into u16");
}

// An init request is a probe that is meant to be refused. The invalid-length answer is the good
// outcome and status 0 is an error, the reverse of an ordinary command.
TEST(AesCommands, ProbeOutcomes) {
  ASSERT_TRUE(aes::common::create_encrypt_init_request_for_aes_key(1, 2));
  ASSERT_TRUE(aes::common::create_decrypt_init_request_for_aes_key(1, 2));
  EXPECT_TRUE(aes::common::process_encrypt_init_response_for_aes_key(reply(kInvalidLength)));
  EXPECT_TRUE(aes::common::process_decrypt_init_response_for_aes_key(reply(kInvalidLength)));
  expect_error(aes::common::process_encrypt_init_response_for_aes_key(reply(0)).error(), "UnexpectedEncryptSuccess",
               "Unexpected success code received for encryption.", ErrorCause::SystemError);
  expect_error(aes::common::process_decrypt_init_response_for_aes_key(reply(0)).error(), "UnexpectedDecryptSuccess",
               "Unexpected success code received for decryption.", ErrorCause::SystemError);
  // A refusal for another reason is handed on: the firmware's text and its CallerError cause show
  // through the wrapping variant.
  const auto refused = aes::common::process_encrypt_init_response_for_aes_key(
      reply(code_of(FirmwareError::Kind::KeyNotPermitted)));
  expect_error(refused.error(), "Firmware", "The key used does not support the requested operation.",
               ErrorCause::CallerError);
  // The wrapped firmware error is visible in the text only; it is not offered as a source in the
  // error chain.
  EXPECT_EQ(refused.error().source(), nullptr);
}

// These replies carry no length prefix, so the processors return the payload as it is. An empty
// payload gives an empty result, not an error.
TEST(AesCommands, DataRepliesAreTheWholePayload) {
  EXPECT_TRUE(aes::aes_ecb::process_ecb_encrypt_response(reply(0))->empty());
  EXPECT_EQ(aes::aes_cbc::process_cbc_decrypt_response(reply(0, seq(5)))->to_vector(), seq(5));
  EXPECT_EQ(aes::aes_ctr::process_ctr_encrypt_response(reply(0, seq(33)))->to_vector(), seq(33));
  EXPECT_EQ(aes::aes_gcm::process_decrypt_response(reply(0, seq(3)))->to_vector(), seq(3));
  // The status decides before the payload: 16 bytes of data do not turn a failure status into a
  // result.
  EXPECT_EQ(aes::aes_cbc::process_cbc_encrypt_response(reply(kInvalidLength, seq(16))).error().kind(),
            FirmwareError::Kind::InvalidLength);
}

TEST(AesGcm, IvAndAad) {
  // Only 12-byte IVs are accepted, even though 16 bytes would fit a whole block. The builder
  // reports the length it was given, in both directions.
  const auto e = aes::aes_gcm::create_encrypt_aes_gcm_request(1, 2, Bytes(16), std::nullopt, Bytes(16), 16);
  expect_error(e.error(), "InvalidIvLength", "Invalid IV length 16, expect 12 bytes", ErrorCause::CallerError);
  EXPECT_EQ(aes::aes_gcm::create_decrypt_aes_gcm_request(1, 2, Bytes(11), std::nullopt, Bytes(16), Bytes(16))
                .error()
                .display(),
            "Invalid IV length 11, expect 12 bytes");
  // No AAD and an AAD of length zero must give byte-identical requests. The bytes are compared,
  // since success alone would not show a difference between the two.
  const Bytes empty;
  auto none = aes::aes_gcm::create_encrypt_aes_gcm_request(1, 2, kIv12, std::nullopt, Bytes(16, 7), 16);
  auto zero = aes::aes_gcm::create_encrypt_aes_gcm_request(1, 2, kIv12, std::span<const uint8_t>(empty), Bytes(16, 7), 16);
  // Both results are checked before they are dereferenced, and into_vec is called on an rvalue, so
  // each request is used up by its comparison.
  ASSERT_TRUE(none && zero);
  EXPECT_EQ(std::move(*none).into_vec().to_vector(), std::move(*zero).into_vec().to_vector());
  auto dnone = aes::aes_gcm::create_decrypt_aes_gcm_request(1, 2, kIv12, std::nullopt, Bytes(16), Bytes(16));
  auto dzero = aes::aes_gcm::create_decrypt_aes_gcm_request(1, 2, kIv12, std::span<const uint8_t>(empty), Bytes(16), Bytes(16));
  ASSERT_TRUE(dnone && dzero);
  EXPECT_EQ(std::move(*dnone).into_vec().to_vector(), std::move(*dzero).into_vec().to_vector());
  // The library refuses a tag length that is 0 or not a multiple of 4.
  EXPECT_EQ(aes::aes_gcm::create_decrypt_aes_gcm_request(1, 2, kIv12, std::nullopt, Bytes(16), Bytes(13))
                .error()
                .display(),
            "Unhandled return code received from zeph1_api. Error: 4000021C.");
  // IV and plaintext are valid here, so it is the 65536-byte AAD that fails the 16-bit conversion.
  EXPECT_EQ(aes::aes_gcm::create_encrypt_aes_gcm_request(1, 2, kIv12, Bytes(65536), Bytes(16), 16).error().variant_name(),
            "TypeConversion");
}

// A GCM encryption reply is a 16-byte block that begins with the IV, then the ciphertext, then a
// 16-byte tag. The processor returns the first 12 bytes as the IV, and the ciphertext followed by
// the tag cut to the requested length.
TEST(AesGcm, EncryptReplyTable) {
  // The IV, the four zero bytes after it, the ciphertext and the tag have distinct byte ranges, so
  // a wrong offset shows up in the comparison.
  const Bytes iv_block = cat(seq(12, 0xA0), Bytes(4, 0));
  const Bytes tag = seq(16, 0xE0);
  struct Case {
    const char* name;
    uint32_t status;
    Bytes payload;
    // The tag length asked for by the caller. The tag in the reply is 16 bytes long whatever this
    // says.
    size_t tag_length;
    Bytes output;  // empty with ok=false: HsmResponseProcessing
    bool ok;
    // The single error-level log line expected from a failing row; nullptr means that nothing may
    // be logged at that level.
    const char* error_line;
  };
  // With 5 bytes of ciphertext the reply has 16 + 5 + 16 = 37 bytes, the tag starts at 21 and the
  // output has 21 bytes. With 31 bytes the tag would start at 31 - 16 = 15, inside the IV block,
  // which is logged. 10 bytes cannot hold a tag at all and fail without a log line. The last row
  // has a failure status as well, yet it is the tag length that is reported.
  const Case cases[] = {
      {"32 bytes, tag 16", 0, cat(iv_block, tag), 16, tag, true, nullptr},
      {"32 bytes, tag 12", 0, cat(iv_block, tag), 12, Bytes(tag.begin(), tag.begin() + 12), true, nullptr},
      {"ciphertext and tag", 0, cat(cat(iv_block, seq(5, 1)), tag), 16, cat(seq(5, 1), tag), true, nullptr},
      {"31 bytes", 0, Bytes(31), 16, {}, false, "Tag index should be at least 16, got 15"},
      {"10 bytes", 0, Bytes(10), 16, {}, false, nullptr},
      {"tag 17 before the status", kInvalidLength, cat(iv_block, tag), 17, {}, false, "Max tag length 16, get 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop and before the call, so the count of error lines below belongs to
    // this row alone.
    testing::LogCapture log(util::log::Level::Trace);
    auto r = aes::aes_gcm::process_encrypt_response(reply(c.status, c.payload), c.tag_length);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(Bytes(r->iv.begin(), r->iv.end()), seq(12, 0xA0));
      EXPECT_EQ(r->output.to_vector(), c.output);
    } else {
      ASSERT_FALSE(r);
      // All failing rows share this kind, including the one with status kInvalidLength, so only
      // the log line tells them apart.
      EXPECT_EQ(r.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
      const auto errors = log.messages(util::log::Level::Error);
      if (c.error_line) {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.error_line);
      } else {
        EXPECT_TRUE(errors.empty());
      }
    }
  }
}

// --- triple-DES ------------------------------------------------------------------------------

TEST(Des3Commands, KeyHandleHeader) {
  const Bytes data(16, 3);
  // Eight different bytes, so the order in which the handle is written can be read from the
  // request.
  const uint64_t key = 0x0102030405060708;
  // The two requests differ only in the last argument, so any difference between them comes from
  // the key handle header.
  auto plain = des3::des3_cbc::create_encrypt_des3_cbc_request(key, 2, kIv8, data, 16, false);
  auto with = des3::des3_cbc::create_encrypt_des3_cbc_request(key, 2, kIv8, data, 16, true);
  ASSERT_TRUE(plain && with);
  // The extra 20 bytes are counted in in_len and announced by bit 0x10 of srv_flag. The headers
  // are read here because into_vec below consumes both requests.
  EXPECT_EQ(with->header().in_len, plain->header().in_len + 20);
  EXPECT_EQ(with->header().srv_flag & 0x10, 0x10);
  EXPECT_EQ(plain->header().srv_flag & 0x10, 0);
  const Bytes a = std::move(*plain).into_vec().to_vector(), b = std::move(*with).into_vec().to_vector();
  ASSERT_EQ(b.size(), a.size() + 20);
  // The extension occupies bytes 56 to 75, in front of the payload. Its last eight bytes are the
  // key handle with the lowest byte first: 0x0102030405060708 becomes 8, 7, 6 and so on down to 1.
  const Bytes ext(b.begin() + 56, b.begin() + 76);
  EXPECT_EQ(ext, Bytes({1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  // Byte 56 of the plain request must match byte 56 + 20 = 76 of the other, and so on to the end.
  // The first 56 bytes are left out of the comparison.
  EXPECT_TRUE(std::equal(a.begin() + 56, a.end(), b.begin() + 76)) << "the payload follows unchanged";
  // The remaining builders are only checked for accepting the flag either way; the layout is
  // examined on CBC encryption alone.
  for (bool h : {false, true}) {
    EXPECT_TRUE(des3::des3_ecb::create_encrypt_des3_ecb_request(key, 2, data, h));
    EXPECT_TRUE(des3::des3_ecb::create_decrypt_des3_ecb_request(key, 2, data, h));
    EXPECT_TRUE(des3::des3_cbc::create_decrypt_des3_cbc_request(key, 2, kIv8, data, h));
    EXPECT_TRUE(des3::common::create_encrypt_init_request_for_des3_key(key, 2, h));
    EXPECT_TRUE(des3::common::create_decrypt_init_request_for_des3_key(key, 2, h));
  }
}

TEST(Des3Commands, LengthsAndReplies) {
  const Bytes over(65536);
  // CBC calls this failure LengthTypeConversion and ECB calls it TypeConversion, with the same
  // text. Code that matches on the variant has to know both.
  const auto cbc = des3::des3_cbc::create_encrypt_des3_cbc_request(1, 2, kIv8, over, 0, false);
  expect_error(cbc.error(), "LengthTypeConversion", "Failed to convert plaintext length 65536 into u16",
               ErrorCause::CallerError);
  EXPECT_EQ(des3::des3_cbc::create_decrypt_des3_cbc_request(1, 2, kIv8, over, false).error().display(),
            "Failed to convert ciphertext length 65536 into u16");
  expect_error(des3::des3_ecb::create_encrypt_des3_ecb_request(1, 2, over, true).error(), "TypeConversion",
               "Failed to convert plaintext length 65536 into u16", ErrorCause::CallerError);
  // 65535 fits in 16 bits, so this refusal comes from the library and not from the builder.
  EXPECT_EQ(des3::des3_ecb::create_decrypt_des3_ecb_request(1, 2, Bytes(65535), true).error().display(),
            "Unhandled return code received from zeph1_api. Error: 40000188.");
  // The one processor serves triple-DES data replies of either mode and direction, so it is tested
  // once here.
  EXPECT_EQ(des3::common::process_des3_response(reply(kTooManyRecords)).error().kind(),
            FirmwareError::Kind::TooManyRecords);
  EXPECT_EQ(des3::common::process_des3_response(reply(0, seq(8)))->to_vector(), seq(8));
  // The probes follow the AES rule: invalid length is the good outcome, status 0 an error.
  EXPECT_TRUE(des3::common::process_decrypt_init_response_for_des3_key(reply(kInvalidLength)));
  EXPECT_EQ(des3::common::process_encrypt_init_response_for_des3_key(reply(0)).error().variant_name(),
            "UnexpectedEncryptSuccess");
}

// --- RSA -------------------------------------------------------------------------------------

TEST(RsaPkcsCommands, RequestLimits) {
  namespace p = rsa::rsa_pkcs;
  const Bytes over(65536);
  expect_error(p::RsaPkcsEncrypt::create_request(1, 2, over, 256).error(), "DataBufferTooLarge",
               "Data buffer too large for Rsa Pkcs encrypt request.", ErrorCause::CallerError);
  expect_error(p::RsaPkcsDecrypt::create_request(1, 2, over, 256).error(), "DataBufferTooLarge",
               "Data buffer too large for Rsa Pkcs decrypt request.", ErrorCause::CallerError);
  expect_error(p::PrivateKeyRsaPkcsSign::create_sign_request(1, 2, over, 256).error(), "DataBufferTooLarge",
               "Data buffer too large for Rsa Pkcs sign request.", ErrorCause::CallerError);
  // The builder itself limits the verify length. 128 and 513 lie just outside the accepted range
  // and the next loop tests its ends, 129 and 512.
  for (size_t n : {size_t{128}, size_t{513}}) {
    expect_error(p::PublicKeyRsaPkcsVerify::create_request(1, 2, Bytes(n)).error(), "InvalidDataLength",
                 fmt::format("Data buffer length {} not supported for Rsa Pkcs verify operation.", n),
                 ErrorCause::CallerError);
  }
  for (size_t n : {size_t{129}, size_t{512}}) EXPECT_TRUE(p::PublicKeyRsaPkcsVerify::create_request(1, 2, Bytes(n)));
  // Decryption has no such range check in its builder. Both lengths reach the library, which
  // answers with the same code for too short and too long.
  for (size_t n : {size_t{16}, size_t{513}}) {
    expect_error(p::RsaPkcsDecrypt::create_request(1, 2, Bytes(n), 256).error(), "FfiUnhandledRc",
                 "Unhandled return code received from zeph1_api. Error: 40000180.", ErrorCause::SystemError);
  }
  EXPECT_TRUE(p::RsaPkcsEncrypt::create_request(1, 2, Bytes(10), 0)) << "an empty output buffer is still described";
  // The four requests are built before the loop starts, and the loop sees only booleans, so a
  // failure does not say which builder refused.
  for (auto ok : {p::RsaPkcsEncryptInit::create_encrypt_init_request(1, 2).has_value(),
                  p::RsaPkcsDecryptInit::create_decrypt_init_request(1, 2).has_value(),
                  p::PrivateKeyRsaPkcsSignInit::create_request(1, 2).has_value(),
                  p::PublicKeyRsaPkcsVerifyInit::create_request(1, 2).has_value()}) {
    EXPECT_TRUE(ok);
  }
  // Internal never forwards: a library parameter refusal is still a retryable system error.
  using E = p::CreateRsaPkcsEncryptRequestError;
  expect_error(E(E::Kind::Internal, HsmRequestFfiError(HsmRequestFfiError::Kind::CApiInvalidParameters)), "Internal",
               "Rsa Pkcs encrypt request creation failed with Passed invalid parameters to the zeph1_api..",
               ErrorCause::SystemError, true);
}

TEST(RsaPkcsCommands, ProbeAndOperationReplies) {
  namespace p = rsa::rsa_pkcs;
  // A successful RSA probe returns a length read from the first two payload bytes, high byte
  // first: 0x01 0x00 is 256, 0x00 0x80 is 128. Bytes after those two are ignored.
  EXPECT_EQ(*p::RsaPkcsEncryptInit::process_encrypt_init_response(reply(kInvalidLength, {0x01, 0x00, 0xFF})), 256);
  EXPECT_EQ(*p::RsaPkcsDecryptInit::process_response(reply(kInvalidLength, {0x02, 0x00})), 512);
  EXPECT_EQ(*p::PrivateKeyRsaPkcsSignInit::process_response(reply(kInvalidLength, {0x00, 0x80})), 128);
  // One byte is too short for that length, so a reply with the expected status can still fail.
  const auto short_payload = p::PublicKeyRsaPkcsVerifyInit::process_response(reply(kInvalidLength, {0x01}));
  expect_error(short_payload.error(), "PayloadProcessing", "Payload length 1 is smaller than expected 2.",
               ErrorCause::CallerError);
  // Status 0 is an error even though the payload holds a readable length.
  expect_error(p::RsaPkcsEncryptInit::process_encrypt_init_response(reply(0, {1, 0})).error(),
               "UnexpectedEncryptionSuccess", "Unexpected success code received for encryption.",
               ErrorCause::SystemError);
  EXPECT_EQ(p::RsaPkcsDecryptInit::process_response(reply(0)).error().display(),
            "Unexpected success code received for decrypt.");
  EXPECT_EQ(p::PrivateKeyRsaPkcsSignInit::process_response(reply(0)).error().display(),
            "Unexpected success code received for sign.");
  EXPECT_EQ(p::PublicKeyRsaPkcsVerifyInit::process_response(reply(0)).error().display(),
            "Unexpected success code received for verify.");
  // The same firmware refusal is called FirmwareError by the sign probe and Firmware by the
  // encrypt probe.
  const auto refused = p::PrivateKeyRsaPkcsSignInit::process_response(reply(code_of(FirmwareError::Kind::KeyNotPermitted)));
  EXPECT_EQ(refused.error().variant_name(), "FirmwareError");
  EXPECT_EQ(p::RsaPkcsEncryptInit::process_encrypt_init_response(reply(code_of(FirmwareError::Kind::KeyNotPermitted)))
                .error()
                .variant_name(),
            "Firmware");

  // Data replies start with a two-byte length. Here it says 3, so AA BB CC is returned and DD is
  // dropped. In the next check it says 5 with one byte following, and the reported length of 1
  // leaves out the prefix.
  EXPECT_EQ(p::RsaPkcsEncrypt::process_response(reply(0, {0, 3, 0xAA, 0xBB, 0xCC, 0xDD}))->to_vector(),
            Bytes({0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(p::PublicKeyRsaPkcsVerify::process_response(reply(0, {0, 5, 0xAA})).error().display(),
            "Payload length 1 is smaller than expected 5.");
  EXPECT_EQ(p::RsaPkcsDecrypt::process_response(reply(kInvalidLength)).error().variant_name(), "FirmwareError");
}

TEST(RsaOaepCommands, LimitsAndReplies) {
  namespace o = rsa::rsa_pkcs_oaep;
  expect_error(o::create_rsa_pkcs_oaep_encryption_request(1, 2, Bytes(65536), core::HashAlgorithm::Sha256, 256).error(),
               "InvalidPlainTextLength", "Failed to convert plaintext length 65536 into u16", ErrorCause::CallerError);
  expect_error(o::create_rsa_pkcs_oaep_decryption_request(1, 2, Bytes(65536), core::HashAlgorithm::Sha256).error(),
               "TypeConversion", "Failed to convert data type into another type", ErrorCause::CallerError);
  // OAEP replies use the same two-byte prefix. A single byte cannot hold it and fails, while a
  // prefix of zero is a valid empty result.
  EXPECT_EQ(o::process_rsa_pkcs_oaep_decryption_response(reply(0, {0, 2, 0x41, 0x42}))->to_vector(), Bytes({0x41, 0x42}));
  EXPECT_EQ(o::process_rsa_pkcs_oaep_decryption_response(reply(0, {0})).error().variant_name(), "PayloadProcessing");
  EXPECT_EQ(o::process_rsa_pkcs_oaep_encryption_response(reply(0, {0})).error().display(),
            "Unexpected result from HSM, Payload length 1 is smaller than expected 2.");
  const auto fw = o::process_rsa_pkcs_oaep_encryption_response(reply(kInvalidLength));
  EXPECT_EQ(fw.error().variant_name(), "Firmware");
  // Only the beginning is compared: the OAEP wrapper's words followed by the start of the firmware
  // error's own text.
  EXPECT_TRUE(fw.error().display().starts_with("Unexpected result from HSM, Response buffer size is too small"));
  EXPECT_TRUE(o::process_rsa_pkcs_oaep_encryption_response(reply(0, {0, 0}))->empty());
}

TEST(RawRsaCommands, Limits) {
  namespace r = rsa::rsa_no_padding;
  const Bytes over(65536);
  EXPECT_EQ(r::PublicKeyRsaNoPaddingEncrypt::create_request(1, 2, over, 65536).error().variant_name(),
            "DataBufferTooLarge")
      << "the input is checked before the modulus length";
  // The input is short enough here, so the check of the modulus length is reached; 65536 is the
  // first value it refuses.
  expect_error(r::PublicKeyRsaNoPaddingEncrypt::create_request(1, 2, Bytes(10), 65536).error(), "ModulusSizeTooLarge",
               "Modulus size provided: 65536 is too large for Rsa No Padding encrypt request.", ErrorCause::CallerError);
  EXPECT_EQ(r::PrivateKeyRsaNoPaddingDecrypt::create_request(1, 2, over).error().display(),
            "Ciphertext buffer too large for Rsa NoPadding decrypt request.");
  EXPECT_EQ(r::PrivateKeyRsaNoPaddingEncrypt::create_request(1, 2, over).error().display(),
            "Data buffer too large for Rsa NoPadding encrypt request.");
  EXPECT_EQ(r::PublicKeyRsaNoPaddingDecrypt::create_request(1, 2, over).error().display(),
            "Ciphertext buffer too large for Rsa NoPadding decrypt request.");
  // 65,535 bytes pass the builder's own check; the library cannot fit them and an output of the same
  // length into one request and refuses (a bridge error other than a result code: Internal).
  EXPECT_EQ(r::PrivateKeyRsaNoPaddingEncrypt::create_request(1, 2, Bytes(65535)).error().variant_name(), "Internal");
  EXPECT_TRUE(r::PrivateKeyRsaNoPaddingEncrypt::create_request(1, 2, Bytes(512)));
  // The builder accepts an empty ciphertext; it sets an upper limit but no lower one.
  EXPECT_TRUE(r::PublicKeyRsaNoPaddingDecrypt::create_request(1, 2, {}));
  // Unlike the padded operations, a raw RSA reply has no length prefix: all 300 bytes are the
  // result.
  EXPECT_EQ(r::PrivateKeyRsaNoPaddingDecrypt::process_response(reply(0, seq(300)))->size(), 300u);
}

// --- ECDSA -----------------------------------------------------------------------------------

TEST(EcdsaCommands, SignReplyTable) {
  namespace e = ecdsa::sign_verify;
  // Only the payload varies; each row is sent with status 0, so the failures come from parsing
  // alone.
  struct Case {
    const char* name;
    Bytes payload;
    size_t prime;  // 0: fails
    const char* error;
  };
  // The first two bytes give twice the prime length, high byte first, and the rest is split into
  // equal halves for r and s. 0x40 is 64, so the prime length is 32. 0x41 is 65 and odd; 63
  // remaining bytes cannot be halved; 0x42 asks for 33 bytes from halves of 32. With 72 bytes the
  // halves have 36 each, and only the first 32 of each are used.
  const Case cases[] = {
      {"00 40 + 64", cat({0x00, 0x40}, seq(64)), 32, nullptr},
      {"00 41", cat({0x00, 0x41}, seq(64)), 0, "Unexpected failure: HSM returned double prime length 65 which is not divided by 2"},
      {"00 40 + 63", cat({0x00, 0x40}, seq(63)), 0,
       "Unexpected failure: Expected length of HSM response signatures without prime length 63 to be even"},
      {"00 42 + 64", cat({0x00, 0x42}, seq(64)), 0,
       "Unexpected failure: Length of first signature (r) 32 is smaller than expected 33"},
      {"00 40 + 72", cat({0x00, 0x40}, seq(72)), 32, nullptr},
      {"one byte", {0x00}, 0, "Failed to process HSM response payload: Payload length 1 is smaller than expected 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = e::EcdsaSign::process_response(reply(0, c.payload));
    if (!c.prime) {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().display(), c.error);
      EXPECT_EQ(sig.error().error_cause(), ErrorCause::SystemError);
      continue;
    }
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sig->prime_length(), c.prime);
    // The debug form shows the prime length and leaves out r and s. Each successful row has length
    // 32, so the text can be fixed.
    EXPECT_EQ(sig->debug(), "Zeph1EcdsaSignature { prime_length: 32 }");
    // The offset of s comes from the payload size and not from the prime length: for 72 bytes it
    // is 36, not 32.
    const size_t half = (c.payload.size() - 2) / 2;
    const Bytes r(c.payload.begin() + 2, c.payload.begin() + 2 + 32);
    const Bytes s(c.payload.begin() + 2 + half, c.payload.begin() + 2 + half + 32);
    // Each conversion consumes its signature, so two more are built from the same uncut halves,
    // one for each remaining output form.
    auto copy = e::Zeph1EcdsaSignature::create(Bytes(c.payload.begin() + 2, c.payload.begin() + 2 + half),
                                               Bytes(c.payload.begin() + 2 + half, c.payload.end()), 32);
    auto copy2 = e::Zeph1EcdsaSignature::create(Bytes(c.payload.begin() + 2, c.payload.begin() + 2 + half),
                                                Bytes(c.payload.begin() + 2 + half, c.payload.end()), 32);
    EXPECT_EQ(*std::move(*sig).into_concatenated_non_der_encoded_byte_array(), cat(r, s));
    EXPECT_EQ(*std::move(*copy).into_r_and_s(), std::pair(r, s));
    // The DER form encodes the values (the first 32 bytes of each half), not the padded halves.
    EXPECT_EQ(*std::move(*copy2).into_concatenated_der_encoded_byte_array(),
              *crypto::EcdsaDecodedSignature::from_r_and_s(r, s).into_der_encoded_signature());
  }
  EXPECT_EQ(e::EcdsaSign::process_response(reply(kInvalidLength)).error().variant_name(), "FirmwareError");
  // Both parts are longer than the prime length of 30, so it is their unequal length alone that is
  // refused.
  EXPECT_EQ(e::Zeph1EcdsaSignature::create(Bytes(32), Bytes(31), 30).error().display(),
            "Length of first signature (r) 32 is different from length of second signature (s) 31");
}

TEST(EcdsaCommands, ProbesAndRequests) {
  namespace e = ecdsa::sign_verify;
  const uint32_t invalid_input = code_of(FirmwareError::Kind::InvalidInputData);
  // The sign probe answers with twice the prime length: 0x42 is 66, so 33 is returned. 0x43 is 67
  // and cannot be halved.
  EXPECT_EQ(*e::EcdsaSignInit::process_response_and_get_prime_length(reply(kInvalidLength, {0x00, 0x42})), 33);
  EXPECT_EQ(e::EcdsaSignInit::process_response_and_get_prime_length(reply(kInvalidLength, {0x00, 0x43})).error().display(),
            "HSM returned double prime length 67 that cannot be divided by 2");
  EXPECT_EQ(e::EcdsaSignInit::process_response_and_get_prime_length(reply(kInvalidLength, {0x00})).error().display(),
            "Payload length 1 is smaller than expected 2.");
  // This status is not the expected refusal, so the firmware error is returned with its own text
  // about the key length.
  const auto key_size = e::EcdsaSignInit::process_response_and_get_prime_length(reply(invalid_input));
  EXPECT_EQ(key_size.error().variant_name(), "FirmwareError");
  EXPECT_EQ(key_size.error().display(), "Incorrect key length.");
  EXPECT_EQ(e::EcdsaSignInit::process_response_and_get_prime_length(reply(0)).error().display(),
            "Unexpected success received for ECDSA sign init");

  // The verify probe accepts two different refusals as its good outcome, and reads no length from
  // either.
  EXPECT_TRUE(e::EcdsaVerifyInit::process_response(reply(0x123)));
  EXPECT_TRUE(e::EcdsaVerifyInit::process_response(reply(kInvalidLength)));
  expect_error(e::EcdsaVerifyInit::process_response(reply(0)).error(), "UnexpectedVerifySuccess",
               "Unexpected success received for EC verify init", ErrorCause::SystemError);
  EXPECT_EQ(e::EcdsaVerifyInit::process_response(reply(invalid_input)).error().display(), "Incorrect key length.");
  // The operation itself uses the ordinary meaning again: an invalid-length status is a failure. A
  // payload that comes with status 0 is ignored.
  EXPECT_FALSE(e::EcdsaVerify::process_response(reply(kInvalidLength)));
  EXPECT_TRUE(e::EcdsaVerify::process_response(reply(0, seq(4))));

  EXPECT_TRUE(e::EcdsaSignInit::create_request(1, 2));
  EXPECT_TRUE(e::EcdsaVerifyInit::create_request(1, 2));
  EXPECT_TRUE(e::EcdsaSign::create_request(1, 2, Bytes(32), 32));
  expect_error(e::EcdsaSign::create_request(1, 2, Bytes(31), 32).error(), "DataBufferLengthInvalid",
               "Length of data buffer is not a valid Hash length for ECDSA sign", ErrorCause::CallerError);
  // 65536 is not a hash length either, so this variant shows that the size limit is checked before
  // the list of valid lengths.
  expect_error(e::EcdsaSign::create_request(1, 2, Bytes(65536), 32).error(), "DataBufferTooLarge",
               "Data buffer is too large for ECDSA sign", ErrorCause::CallerError);
  EXPECT_EQ(e::EcdsaSign::create_request(1, 2, Bytes(32), 81).error().variant_name(), "Internal")
      << "the library refuses a prime length above 80";
  // Digest, r, s and the prime length are all 48 here, so other lengths than 32 are accepted as
  // well.
  EXPECT_TRUE(e::EcdsaVerify::create_request(1, 2, Bytes(48), Bytes(48), Bytes(48), 48));
  EXPECT_EQ(e::EcdsaVerify::create_request(1, 2, Bytes(31), Bytes(32), Bytes(32), 32).error().display(),
            "Length of data buffer is not a valid Hash length for ECDSA Verify");
  EXPECT_EQ(e::EcdsaVerify::create_request(1, 2, Bytes(65536), Bytes(32), Bytes(32), 32).error().display(),
            "Data buffer 65536 is too large for ECDSA Verify");
}

// --- HMAC and CMAC ---------------------------------------------------------------------------

TEST(MacCommands, HmacAndCmacLimits) {
  namespace c = cmac::sign_verify;
  // An oversized HMAC input is reported as a retryable system error, while the other builders
  // blame the caller and do not allow a retry.
  expect_error(hmac::create_hmac_request(1, 2, Bytes(65536), core::HashAlgorithm::Sha384).error(), "DataBufferTooLarge",
               "While creating the Vqx2Hmac packet in CreateHmacRequestError, the data_buffer could not be cast to u16.",
               ErrorCause::SystemError, true);
  // The result is the whole payload; its size is not compared with that of a hash.
  EXPECT_EQ(hmac::get_hmac_result(reply(0, seq(70)))->size(), 70u);
  EXPECT_TRUE(c::create_cmac_sign_request(1, 2, Bytes(16000)));
  // 16000 bytes is the most that a CMAC request takes. The refusal one byte later comes from the
  // library, as its code shows.
  expect_error(c::create_cmac_sign_request(1, 2, Bytes(16001)).error(), "FfiUnhandledRc",
               "Unhandled return code received from zeph1_api. Error: 4000020F.", ErrorCause::SystemError);
  // A signature longer than 16 bytes is refused by the library when the request is built, before
  // anything could be sent.
  EXPECT_EQ(c::CmacVerify::create_request(1, 2, Bytes(16), Bytes(17)).error().display(),
            "Unhandled return code received from zeph1_api. Error: 40000206.");
  EXPECT_TRUE(c::CmacVerify::create_request(1, 2, Bytes(16), Bytes(16)));
  EXPECT_TRUE(c::CmacSignInit::create_request(1, 2));
  EXPECT_TRUE(c::CmacVerifyInit::create_request(1, 2));
}

TEST(MacCommands, CmacReplies) {
  namespace c = cmac::sign_verify;
  EXPECT_EQ(c::process_cmac_sign_response(reply(0, seq(16)))->to_vector(), seq(16));
  // 16 bytes is an upper limit only: a shorter signature of 3 bytes is returned as it is, and 17
  // bytes is an error.
  EXPECT_EQ(c::process_cmac_sign_response(reply(0, seq(3)))->size(), 3u);
  expect_error(c::process_cmac_sign_response(reply(0, seq(17))).error(), "UnexpectedFailure",
               "Unexpected failure: Expected signature to be at most 16 bytes but got 17 bytes", ErrorCause::SystemError);
  EXPECT_TRUE(c::CmacVerify::process_response(reply(0)));
  // CMAC verification insists on an empty payload when the status is 0, where ECDSA verification
  // ignores one.
  EXPECT_EQ(c::CmacVerify::process_response(reply(0, seq(4))).error().display(),
            "Unexpected failure: Expected verification payload to be 0 length, but found length: 4");
  EXPECT_EQ(c::CmacVerify::process_response(reply(code_of(FirmwareError::Kind::InvalidInputData))).error().variant_name(),
            "FirmwareError");
  struct Probe {
    uint32_t status;
    // Holds either a display text or the word FirmwareError, which is then compared with the
    // variant name. The loop looks at this field alone to choose the check, so verify must be of
    // the same sort in each row.
    const char* sign;  // nullptr: success
    const char* verify;
  };
  // Here 0x123 is the only good outcome. The invalid-length status, which the AES, triple-DES, RSA
  // and ECDSA probes accept, is a firmware error for CMAC.
  const Probe probes[] = {
      {0x123, nullptr, nullptr},
      {0, "Unexpected success received for Cmac sign init", "Unexpected success received for Cmac verify init"},
      {kInvalidLength, "FirmwareError", "FirmwareError"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.status);
    auto s = c::CmacSignInit::process_response(reply(p.status));
    auto v = c::CmacVerifyInit::process_response(reply(p.status));
    if (!p.sign) {
      EXPECT_TRUE(s && v);
      continue;
    }
    // Fatal checks, because error() may only be read from a result that holds an error.
    ASSERT_FALSE(s);
    ASSERT_FALSE(v);
    if (std::string_view(p.sign) == "FirmwareError") {
      EXPECT_EQ(s.error().variant_name(), "FirmwareError");
      EXPECT_EQ(v.error().variant_name(), "FirmwareError");
    } else {
      EXPECT_EQ(s.error().display(), p.sign);
      EXPECT_EQ(v.error().display(), p.verify);
    }
  }
}

}  // namespace
}  // namespace orvelant::zeph1
