/*
 * Checks how 32-bit result codes become FirmwareError values and how replies are judged by them. A
 * string table gives the expected outcomes; expected_classification expands it into a map, and the
 * sweep compares from_u32_to_firmware_error with it, taking codes absent from the map as unmapped.
 * Further tests fix the cause and retry sets, the texts and the log lines. The last part builds
 * replies with response and response_header_bytes and feeds them to the header checks, where a
 * failing status wins over the payload, and the payload must have the right length before its code
 * counts.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "log_capture.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::zeph1 {
namespace {

using FK = FirmwareError::Kind;
using util::log::Level;

// The whole classification, as one table: outcome, then the codes (runs as first-last).
// "success" rows classify as success; every code not listed classifies as UnMappedErrorCode.
constexpr std::pair<const char*, const char*> kClassification[] = {
    {"success", "0x0, 0x95, 0x9C"},
    {"UnMappedErrorCode", "0x80, 0xE1, 0xE2, 0x123, 0x129, 0x136, 0x140, 0x145, 0x20B-0x21B, 0x21D-0x22B, 0x258-0x279, 0x40000105, 0x4000010A"},
    {"InternalError", "0x1, 0x2, 0x7, 0x13, 0x1A, 0x42, 0x83-0x8A, 0x97, 0x9A, 0xA2, 0xCF, 0xD6, 0xD7, 0xDA, 0x10D, 0x124-0x128, 0x12D-0x12F, 0x131-0x133, 0x142-0x144, 0x200-0x202, 0x205-0x209, 0x30000083, 0x30000088, 0x30000089, 0x40000044, 0x40000047, 0x40000048, 0x4000004B, 0x4000004C, 0x4000004F, 0x40000052, 0x40000056, 0x4000005E, 0x40000104, 0x4000010B, 0x4000010E, 0x40000110, 0x40000112, 0x40000115, 0x40000118, 0x40000119, 0x40000189, 0x4000018B"},
    {"OfficerNotLoggedIn", "0xA1"},
    {"FunctionFailed", "0xC0, 0xC1, 0xD9, 0xDC, 0xDE, 0x30000080, 0x30000081, 0x3000008A, 0x3000008B, 0x4000004E, 0x4000005A-0x4000005D"},
    {"KeyNotPermitted", "0x119, 0x203"},
    {"DeviceFailure", "0x98, 0xB5, 0xB6, 0xB9, 0xBA, 0xBC, 0xBF, 0xC3-0xC5, 0xC9-0xCB, 0xDD, 0xDF, 0xE0, 0xE3, 0xE5, 0xE6, 0xF5, 0xF6, 0xFA, 0x104-0x10C, 0x110, 0x111, 0x120, 0x122, 0x12C, 0x130, 0x20A, 0x30000082, 0x30000084, 0x30000085, 0x40000041-0x40000043, 0x40000045, 0x40000046, 0x4000004A, 0x4000004D, 0x40000053, 0x40000054, 0x40000057, 0x40000058, 0x40000100, 0x40000101, 0x40000103, 0x40000106-0x40000109, 0x4000010C, 0x4000010D, 0x4000010F, 0x40000111"},
    {"BadArguments", "0x3, 0x6, 0x8-0xA, 0xD, 0xE, 0x18, 0x19, 0x24, 0x28, 0x2D, 0x2F, 0x3C, 0x41, 0x82, 0x8E, 0x93, 0xA6, 0xC7, 0xC8, 0xE7, 0xE8, 0xEA, 0xEB, 0xFF, 0x10E, 0x11F, 0x121, 0x40000102, 0x40000113, 0x40000114, 0x40000181-0x40000187, 0x4000018A"},
    {"InvalidLength", "0xF, 0xB7, 0x40000116, 0x40000117, 0x40000180, 0x40000188"},
    {"InvalidSession", "0x8B-0x8D, 0x90, 0x91, 0xBD, 0xBE, 0x40000051"},
    {"InvalidUserType", "0x92, 0x94, 0xA5, 0xDB, 0x40000049"},
    {"AnotherUserAlreadyLoggedIn", "0x9E"},
    {"UserAlreadyLoggedIn", "0x9F"},
    {"LoginPending", "0xCD"},
    {"UserNotLoggedIn", "0xA0, 0xA7, 0x135, 0x40000050"},
    {"LoginFailure", "0x96, 0x9B, 0xA3, 0xCE"},
    {"UserLocked", "0xA4"},
    {"InvalidObject", "0xA8, 0xA9, 0x101-0x103"},
    {"InvalidKeyLength", "0x10"},
    {"KeyTypeInconsistent", "0x118"},
    {"KeyNotFound", "0xC6, 0xD0"},
    {"UnextractableKey", "0x11E"},
    {"MaxObjects", "0xAB, 0xD8"},
    {"KeySize", "0xB1"},
    {"InProgress", "0xB8, 0xBB, 0xE4, 0x141, 0x40000059"},
    {"AttributeValueInvalid", "0xAA, 0xFB, 0x204"},
    {"AttributeTypeInvalid", "0xAF"},
    {"AttributeReadOnly", "0xAE"},
    {"PinIncorrect", "0xC2, 0xCC"},
    {"PinNotSet", "0x9D"},
    {"TemplateInconsistent", "0xB0"},
    {"ReadWriteSoAlreadyExists", "0x8F"},
    {"TokenNotPresent", "0x40000040"},
    {"UseDifferentNode", "0x40000055"},
    {"ObjectNotSynced", "0x30000086"},
    {"ObjectNotInAllServers", "0x30000087"},
    {"Certificate", "0xE9, 0xEC-0xF4, 0xF7, 0x10F, 0x134"},
    {"Policy", "0xB2-0xB4"},
    {"InvalidQuorumUser", "0xD3"},
    {"InvalidQuorumMValue", "0xD1"},
    {"InvalidQuorumService", "0xD2"},
    {"QuorumFailed", "0xD5"},
    {"DuplicateQuorumUser", "0xD4"},
    {"UnwrappingKeyInvalid", "0x11B"},
    {"UnwrappingKeyInconsistent", "0x11A"},
    {"WrappingKeyInvalid", "0x11D"},
    {"WrappingKeyInconsistent", "0x11C"},
    {"TooManyRecords", "0x99"},
    {"InvalidInputData", "0xC, 0x12, 0x1B, 0x40, 0x81, 0xAC, 0xAD"},
};

// Splits each code list at the commas and gives each code in a run its own map entry. "0x83-0x8A"
// becomes eight entries, all InternalError, while a single code such as "0xA1" has no dash, so
// first and last are equal.
std::map<uint32_t, std::string> expected_classification() {
  std::map<uint32_t, std::string> out;
  for (const auto& [outcome, codes] : kClassification) {
    std::stringstream ss(codes);
    std::string item;
    while (std::getline(ss, item, ',')) {
      const auto dash = item.find('-');
      // stoul skips the blank after a comma and accepts the 0x prefix in base 16. Without a dash,
      // substr receives npos and returns the whole item.
      const uint32_t first = static_cast<uint32_t>(std::stoul(item.substr(0, dash), nullptr, 16));
      const uint32_t last =
          dash == std::string::npos ? first : static_cast<uint32_t>(std::stoul(item.substr(dash + 1), nullptr, 16));
      // A 64-bit counter can step past 0xFFFFFFFF, so a run ending there would still finish; a
      // 32-bit one would wrap to zero and never leave the range.
      for (uint64_t c = first; c <= last; ++c) {
        // emplace does not overwrite, so a code listed under two outcomes keeps the first and
        // fails here.
        EXPECT_TRUE(out.emplace(static_cast<uint32_t>(c), outcome).second) << "listed twice: " << c;
      }
    }
  }
  return out;
}

// Takes 0 to 0x3FF in full, 96 codes from each of nine bases, and six single values: 1024 + 864 +
// 6 = 1894 codes. The window at 0x30000070 ends at 0x300000CF, so it takes in the tabled run from
// 0x30000080 to 0x3000008B along with unlisted neighbours on both sides.
std::vector<uint32_t> codes_to_sweep() {
  std::vector<uint32_t> out;
  for (uint32_t c = 0; c < 0x400; ++c) out.push_back(c);
  for (uint32_t base : {0x20000000u, 0x30000070u, 0x40000030u, 0x40000170u, 0x40000200u,
                        0x44000070u, 0x440001F0u, 0x44400070u, 0x444000F0u}) {
    for (uint32_t c = base; c < base + 0x60; ++c) out.push_back(c);
  }
  for (uint32_t c : {0xFFFFFF92u, 0xFFFFFFF0u, 0xFFFFFFF3u, 0xFFFFFFF4u, 0xFFFFFFFFu, 0x7FFFFFFFu})
    out.push_back(c);
  return out;
}

TEST(FirmwareErrorClassification, EveryCodeAsTabled) {
  // A code without a known name logs an error line when it is mapped, so logging is switched off
  // for the sweep.
  util::log::set_level(Level::Off);
  const auto expected = expected_classification();
  for (uint32_t code : codes_to_sweep()) {
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << code);
    auto it = expected.find(code);
    const std::string want = it == expected.end() ? "UnMappedErrorCode" : it->second;
    const auto got = from_u32_to_firmware_error(code);
    if (want == "success") {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().variant_name(), want);
    // Code-carrying kinds carry the input code itself.
    if (FirmwareErrorKinds::carries_code(got.error().kind())) {
      EXPECT_EQ(firmware_error_code(got.error()), code);
    } else {
      // Kinds without a code drop the number: 0x11A becomes a plain UnwrappingKeyInconsistent, and
      // the code cannot be read back from the error.
      EXPECT_EQ(firmware_error_code(got.error()), std::nullopt);
    }
  }
  util::log::set_level(Level::Info);
}

TEST(FirmwareErrorClassification, EveryTabledCodeIsANamedCode) {
  for (const auto& [code, outcome] : expected_classification()) {
    EXPECT_TRUE(result_code_name(code).has_value()) << std::hex << code;
  }
  // And the name table is exactly the four enumerations: 253 + 12 + 31 + 65 names.
  EXPECT_EQ(result_code_table().size(), 361u);
}

// Each mask has bit i set when kind number i has the property, so the constants depend on
// enumerator order, and inserting a kind shifts the bits above it. The system mask 0x3E0000002B
// stands for kinds 0, 1, 3, 5 and 33 to 37; the retry mask 0x1800001028 for 3, 5, 12, 35 and 36.
// Kind 12 is thus retryable although its cause is not SystemError.
TEST(FirmwareError, CauseAndRetrySetsAndCodeCarriers) {
  uint64_t system = 0, retry = 0;
  size_t carriers = 0;
  for (size_t i = 0; i <= static_cast<size_t>(FirmwareErrorKinds::kLast); ++i) {
    const auto k = static_cast<FK>(i);
    const FirmwareError e = make_firmware_error(k, 7);
    // The shifted one must be 64 bits wide, as kind numbers run up to 49.
    if (e.error_cause() == core::ErrorCause::SystemError) system |= uint64_t{1} << i;
    if (e.retryable()) retry |= uint64_t{1} << i;
    if (FirmwareErrorKinds::carries_code(k)) ++carriers;
  }
  EXPECT_EQ(static_cast<size_t>(FirmwareErrorKinds::kLast) + 1, 50u);
  EXPECT_EQ(system, 0x3E0000002Bu);
  EXPECT_EQ(retry, 0x1800001028u);
  EXPECT_EQ(carriers, 16u);
}

TEST(FirmwareError, TextsAndForms) {
  auto unmapped = from_u32_to_firmware_error(0x4000021C);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().display(),
            "An unmapped error code, 0x4000021C, was returned while processing the request.");
  auto input = from_u32_to_firmware_error(0x81);
  EXPECT_EQ(input.error().display(),
            "Input data or parameter is not valid for this operation. Internal error code: 0x00000081");
  // debug() prints the code in decimal, 131 for 0x83, while display() writes it as eight hex
  // digits.
  EXPECT_EQ(make_firmware_error(FK::InternalError, 131).debug(), "InternalError(131)");
  EXPECT_EQ(make_firmware_error(FK::UnwrappingKeyInconsistent, 0x11A).debug(),
            "UnwrappingKeyInconsistent");
  EXPECT_EQ(make_firmware_error(FK::KeyNotFound, 0xD0).display(),
            "Key not found, or you don't have permission to key. Internal error code: 0x000000D0");
  EXPECT_EQ(make_firmware_error(FK::QuorumFailed).display(), "Quorum Failed");
  EXPECT_EQ(make_firmware_error(FK::UserNotLoggedIn).display(),
            "No user is logged in to do this operation");
}

// The value side of firmware_error_try_from is a FirmwareError, and a success code has none to
// offer, so it lands on the error side with the code as first argument. from_u32_to_firmware_error
// treats the same three codes as success.
TEST(FirmwareError, TryFromTreatsSuccessAsAnError) {
  for (uint32_t ok : {0u, 0x95u, 0x9Cu}) {
    auto r = firmware_error_try_from(ok);
    ASSERT_FALSE(r) << ok;
    EXPECT_EQ(r.error().args()[0].as_u64(), ok);
  }
  EXPECT_EQ(firmware_error_try_from(0x95).error().display(),
            "Failed to map response code firmware error. Internal error code: 0x00000095");
  EXPECT_EQ(firmware_error_try_from(0x30000086)->kind(), FK::ObjectNotSynced);
}

TEST(FirmwareError, LogLines) {
  testing::LogCapture logs;
  (void)from_u32_to_firmware_error(0x4000021C);
  // 1073742364 is 0x4000021C in decimal; this log line does not use the hex form that display()
  // shows.
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{"Failed to map return value 1073742364 to any known error enum."});
  (void)from_u32_to_firmware_error(0x118);
  const auto trace = logs.messages(Level::Trace);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "Mapped RET_KEY_TYPE_INCONSISTENT to Err(KeyTypeInconsistent(280))");
  (void)from_u32_to_firmware_error(0x95);
  EXPECT_EQ(logs.messages(Level::Trace).back(), "Mapped RET_AUTH_SUCCESS to Ok(())");
  // A named code that classifies as unmapped is not an error-level event.
  const size_t errors = logs.messages(Level::Error).size();
  (void)from_u32_to_firmware_error(0x80);
  EXPECT_EQ(logs.messages(Level::Error).size(), errors);
}

TEST(OpenSessionRequestError, Forms) {
  const OpenSessionRequestError rc(OpenSessionRequestError::Kind::FfiUnhandledRc, {0x4000004Au});
  EXPECT_EQ(rc.display(), "Unhandled return code received from zeph1_api. Error: 4000004A.");
  EXPECT_EQ(rc.error_cause(), core::ErrorCause::SystemError);
  // The request error takes its retry answer from the DeviceFailure it wraps, and its text ends
  // with the inner text, code included.
  const OpenSessionRequestError wrapped(OpenSessionRequestError::Kind::UnexpectedRequestGenerationError,
                                        make_firmware_error(FK::DeviceFailure, 0x98));
  EXPECT_EQ(wrapped.display(),
            "Failed to generated HSM request. Error: The device failed to handle the request. "
            "Internal error code: 0x00000098");
  EXPECT_TRUE(wrapped.retryable());
}

// --- Response verification -------------------------------------------------------------------

HsmResponse response(uint32_t status, std::vector<uint8_t> payload) {
  // in_len is taken from the payload before the return line moves it away, so header and body
  // agree. The field is cast to 16 bits, so payloads must stay below 65536 bytes.
  qyv_msg_fixed h;
  h.status = status;
  h.in_len = static_cast<uint16_t>(payload.size());
  return HsmResponse(h, ByteBuf::take(std::move(payload)));
}

// Writes one 16-byte header with the given code as its first four bytes, most significant first.
// The other fields are fixed, since the tests here check only the code.
std::vector<uint8_t> response_header_bytes(uint32_t code) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  ResponseHeader{code, 0x11223344, 16, 0}.write(w);
  return out;
}

TEST(VerifyResponseHeaders, StatusFailureWinsWithoutLookingAtThePayload) {
  // The three-byte payload would fail the length check with HsmResponseProcessing, so getting
  // InvalidSession proves that the status 0x8C was judged first.
  auto r = verify_response_headers(response(0x8C, {1, 2, 3}), "login");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FK::InvalidSession);
  EXPECT_EQ(firmware_error_code(r.error()), 0x8Cu);
}

TEST(VerifyResponseHeaders, PayloadMustBeExactlyOneResponseHeader) {
  testing::LogCapture logs;
  // Sizes around the 16 that fit: nothing, one short, one over, and 32, which could hold two whole
  // headers and is still refused. The log keeps the loop's order, so errors[0] belongs to the
  // empty payload and errors[1] to 15 bytes.
  for (size_t n : {0u, 15u, 17u, 32u}) {
    auto r = verify_response_headers(response(0, std::vector<uint8_t>(n, 0)), "login");
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), FK::HsmResponseProcessing);
  }
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Failed to process response of login. Error: Empty slice is not allowed.");
  EXPECT_EQ(errors[1],
            "Failed to process response of login. Error: Invalid length of slice. Expect 16 bytes, "
            "but got 15 bytes.");
}

// The status is zero throughout, so the outcome rests on the code in the payload: 0x96 fails as
// LoginFailure, while 0 and 0x9C pass because both classify as success.
TEST(VerifyResponseHeaders, ResponseCodeIsReadBigEndian) {
  // The reply code 0x96 travels as 00 00 00 96.
  auto r = verify_response_headers(response(0, response_header_bytes(0x96)), "login");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FK::LoginFailure);
  EXPECT_EQ(firmware_error_code(r.error()), 0x96u);
  // A non-zero code in the last byte alone must not read as 0x96000000 (unmapped).
  EXPECT_EQ(response_header_bytes(0x96)[3], 0x96);
  EXPECT_TRUE(verify_response_headers(response(0, response_header_bytes(0)), "login"));
  EXPECT_TRUE(verify_response_headers(response(0, response_header_bytes(0x9C)), "login"));
}

TEST(VerifyResponseHeaders, WorksOnPayloadsAtAnyAddress) {
  // A payload copied out of a larger receive buffer at an odd offset.
  std::vector<uint8_t> big(64, 0xEE);
  auto rh = response_header_bytes(0x99);
  // Offset 3 is not a multiple of four, so the four-byte code does not start on a word boundary
  // within big. The 0xEE filler makes a read that begins too early yield some other code than
  // 0x99.
  std::copy(rh.begin(), rh.end(), big.begin() + 3);
  qyv_msg_fixed h;
  h.in_len = 16;
  auto r = verify_response_headers(
      HsmResponse(h, ByteBuf::copy_of(std::span<const uint8_t>(big).subspan(3, 16))), "op");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FK::TooManyRecords);
}

TEST(VerifyL3Header, LogsTheFailureInDecimal) {
  testing::LogCapture logs;
  // 0x118 is 280 in decimal, the form the log line uses. A default ResponseHeader passes as
  // success further down, and its message goes to trace level.
  auto r = verify_l3_header(ResponseHeader{0x118, 0, 0, 0}, "delete");
  ASSERT_FALSE(r);
  EXPECT_EQ(logs.messages(Level::Error).back(), "Received failure for delete. Response Code: 280.");
  EXPECT_TRUE(verify_l3_header(ResponseHeader{}, "delete"));
  EXPECT_EQ(logs.messages(Level::Trace).back(), "Operation: delete was successful.");
}

// The conversion error's text goes to the error log, and the returned error has the kind
// HsmResponseProcessing, the same one a payload of the wrong length gives.
TEST(FirmwareError, FromConversionErrorIsResponseProcessing) {
  testing::LogCapture logs;
  const auto e = firmware_error_from(util::ConversionError(util::ConversionError::Kind::UndersizedSlice));
  EXPECT_EQ(e.kind(), FK::HsmResponseProcessing);
  EXPECT_EQ(logs.messages(Level::Error).back(),
            "Error in deserialization of data: Slice too short for given variable length type");
}

}  // namespace
}  // namespace orvelant::zeph1
