// The command marshalers without a peer: control messages against hand-written bytes, reply
// processors as tables, argument checks, the per-module conversion of bridge errors and the four
// end-to-end record conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orv/bytes.h"
#include "orv/e2e_packet.h"
#include "orv/wire.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/info.h"
#include "orvelant/zeph1/login.h"
#include "orvelant/zeph1/startup.h"
#include "orvelant/zeph1/users.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::ErrorCause;
using testing::LogCapture;
using FK = FirmwareError::Kind;

// The 56-byte header written out by hand: every field little-endian at its offset.
Bytes header_bytes(uint8_t msg_type, uint16_t in_len, uint16_t out_len = 0, uint8_t srv_flag = 0) {
  // Lengths have their low byte first: in_len at 16 and 17, out_len at 18 and 19. The message type
  // is at 48 and the server flag at 53. The other bytes are zero, so a field that a builder sets
  // without need also fails the comparison.
  Bytes h(56, 0);
  h[16] = static_cast<uint8_t>(in_len);
  h[17] = static_cast<uint8_t>(in_len >> 8);
  h[18] = static_cast<uint8_t>(out_len);
  h[19] = static_cast<uint8_t>(out_len >> 8);
  h[48] = msg_type;
  h[53] = srv_flag;
  return h;
}

// The first argument is taken by value and extended, so a caller's own vector is left as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives the bytes of a request as one run, header first and then the payload. It consumes the
// request, so anything needed later has to be read before.
Bytes wire(HsmRequest req) { return std::move(req).into_vec().to_vector(); }

// The 16 bytes that open a firmware reply: four big-endian words, of which the first is the
// response code and the second the flags. The start-up tests use the second word for the login
// nonce.
Bytes response_header(uint32_t code, uint32_t flags = 0) {
  Bytes b;
  orv::WireWriter(b).u32be(code).u32be(flags).u32be(0).u32be(0);
  return b;
}

// Builds a reply whose in_len agrees with its payload. The status in the header and the response
// code inside the payload are separate things, and many tests below set one of them while the
// other stays 0.
HsmResponse reply(uint32_t status, const Bytes& payload, uint16_t opcode = 0, uint8_t msg_type = 0x56,
                  uint8_t e2e = 0) {
  qyv_msg_fixed h;
  h.status = status;
  h.opcode = opcode;
  h.msg_type = msg_type;
  h.e2e_msg = e2e;
  h.in_len = static_cast<uint16_t>(payload.size());
  return HsmResponse(h, ByteBuf::copy_of(payload));
}

// --- Control messages ----------------------------------------------------------------------------

TEST(ControlMessages, ByteExact) {
  // The two version numbers travel as one byte each, so the payload is 2 bytes long.
  auto version = ServerVersionInfoCommandBuilder().major_version(2).minor_version(8).create_daemon_version_packet();
  ASSERT_TRUE(version);
  EXPECT_EQ(wire(std::move(*version)), concat(header_bytes(10, 2), {2, 8}));

  EXPECT_EQ(wire(create_keepalive_request()), header_bytes(3, 0));
  // This request has no payload but announces room for the reply: 0x1108 is 4360, which is 32 node
  // entries of 136 bytes plus an 8-byte count.
  const Bytes cluster = wire(create_cluster_info_request());
  EXPECT_EQ(cluster, header_bytes(33, 0, 0x1108));
  EXPECT_EQ(cluster[18], 0x08);
  EXPECT_EQ(cluster[19], 0x11);

  // The payload is 48 zero bytes and the server flag is set; the cryptographic variant below
  // differs in message type and carries a value.
  EXPECT_EQ(wire(ManagementConnectionServerInfo::create_request()),
            concat(header_bytes(244, 48, 0, 1), Bytes(48, 0)));
  // The 64-bit argument is written low byte first, so 0x0102030405060708 starts with 08 and ends
  // with 01, and zeros fill the rest up to 48 bytes.
  Bytes value = {8, 7, 6, 5, 4, 3, 2, 1};
  value.resize(48, 0);
  EXPECT_EQ(wire(CryptographicConnectionServerInfo::create_request(0x0102030405060708ull)),
            concat(header_bytes(245, 48, 0, 1), value));
}

// The major number is checked first: with neither set the error is about the major one, and the
// complaint about the minor one appears only when the major is present.
TEST(ControlMessages, VersionBuilderNeedsBothNumbers) {
  using K = ServerVersionInfoRequestError::Kind;
  auto none = ServerVersionInfoCommandBuilder().create_daemon_version_packet();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), K::InvalidMajorVersionParameter);
  EXPECT_EQ(none.error().display(), "Invalid major version parameter value.");
  auto major_only = ServerVersionInfoCommandBuilder().major_version(2).create_daemon_version_packet();
  ASSERT_FALSE(major_only);
  EXPECT_EQ(major_only.error().kind(), K::InvalidMinorVersionParameter);
  EXPECT_EQ(major_only.error().error_cause(), ErrorCause::CallerError);
}

TEST(ControlMessages, ClientVersionRecord) {
  core::SdkVersion v;
  v.major = 3;
  v.minor = 4;
  v.revision = 5;
  v.platform = "Linux";
  v.build = "build-77";
  struct {
    core::SdkType type;
    uint8_t component;
  } types[] = {{core::SdkType::Pkcs11, 4}, {core::SdkType::OpenSSL, 5}, {core::SdkType::Jce, 3},
               {core::SdkType::CLI, 2}};
  for (const auto& t : types) {
    v.sdk_type = t.type;
    // A new capture for each round, so the count of one message below belongs to this request
    // alone.
    LogCapture log(util::log::Level::Info);
    auto req = ZxoClientVersionInfo::create_request(v);
    ASSERT_TRUE(req);
    // After four fixed bytes come major, minor and revision as little-endian 32-bit words, then
    // the component byte at offset 16. The text starts at 32, and the whole record is 164 bytes
    // long.
    Bytes record = {0xE0, 0xD1, 0x00, 0x0F, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, t.component};
    record.resize(32, 0);
    const std::string text = "Linux:build-77";
    record.insert(record.end(), text.begin(), text.end());
    record.resize(164, 0);
    EXPECT_EQ(wire(std::move(*req)), concat(header_bytes(170, 164), record));
    ASSERT_EQ(log.messages(util::log::Level::Info).size(), 1u);
    EXPECT_EQ(log.messages(util::log::Level::Info)[0].rfind("Reporting sdk version ", 0), 0u);
  }
  // Platform text, colon and build text: 129 bytes fill the field without a NUL; 130 are refused.
  v.platform = "plat6x";
  // Six bytes of platform, one colon and 122 bytes of build text make 129, so the text fills
  // offsets 32 to 160 completely.
  v.build = std::string(122, 'b');
  auto full = ZxoClientVersionInfo::create_request(v);
  ASSERT_TRUE(full);
  const Bytes record = std::move(*full).into_vec().to_vector();
  // Skips the 56-byte message header, so the offsets below count from the start of the record.
  const Bytes payload(record.begin() + 56, record.end());
  ASSERT_EQ(payload.size(), 164u);
  EXPECT_EQ(payload[32 + 6], ':');
  EXPECT_EQ(payload[160], 'b');
  // The bytes between the component and the text, and the three after the text field, must be sent
  // as zeros.
  for (size_t i = 17; i < 32; ++i) EXPECT_EQ(payload[i], 0) << i;
  for (size_t i = 161; i < 164; ++i) EXPECT_EQ(payload[i], 0) << i;
  // One more byte makes 130. The text is then refused and not cut short, and the error counts as a
  // system error.
  v.build.push_back('b');
  auto too_long = ZxoClientVersionInfo::create_request(v);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "UX001: Length of Build ID is too large for reporting 130.");
  EXPECT_EQ(too_long.error().error_cause(), ErrorCause::SystemError);
}

// --- Start-up replies ----------------------------------------------------------------------------

TEST(StartupReplies, ProtocolVersion) {
  using K = ServerVersionInfoResponseError::Kind;
  // A version reply is exactly two bytes, major and then minor; one byte too few or too many is
  // refused below.
  auto ok = process_component_version_response(reply(0, {2, 3}, 0, 10));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->major, 2);
  EXPECT_EQ(ok->minor, 3);
  for (const Bytes& bad : {Bytes{}, Bytes{2}, Bytes{2, 3, 4}}) {
    auto r = process_component_version_response(reply(0, bad, 0, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::HsmResponseProcessingFailed);
    EXPECT_EQ(r.error().error_cause(), ErrorCause::CallerError);
  }
  // The payload is well formed, but the status in the header decides, and the kind differs from
  // the one for a malformed reply.
  auto failed = process_component_version_response(reply(0x81, {2, 3}, 0, 10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), K::HsmOperationFailed);
  EXPECT_EQ(failed.error().display().rfind("HSM returned error. Error: Input data or parameter", 0), 0u);
}

// The payload must be parsed without its contents getting into the log, which is captured at every
// level.
TEST(StartupReplies, ServerDetailsAreReadButNeverLogged) {
  using K = ProcessServerInformationResponseError::Kind;
  // The reply has 80 bytes and only the first 64 are kept: a longer reply is accepted and its tail
  // ignored, while one of 63 bytes is refused.
  Bytes payload(80);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  LogCapture log;
  auto details = ManagementConnectionServerInfo::process_response(reply(0, payload, 0, 244));
  ASSERT_TRUE(details);
  EXPECT_EQ(Bytes(details->bytes().begin(), details->bytes().end()), Bytes(payload.begin(), payload.begin() + 64));
  auto short_reply = ManagementConnectionServerInfo::process_response(reply(0, Bytes(63, 0xA5), 0, 244));
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().kind(), K::PayloadProcessing);
  EXPECT_EQ(short_reply.error().display(),
            "Failed to process HSM response with reason Server details response has invalid payload "
            "length. Length: 63. Expected: 64");
  // With an error status the result shows the firmware error for 0x81 itself, without a prefix.
  auto refused = ManagementConnectionServerInfo::process_response(reply(0x81, payload, 0, 244));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), make_firmware_error(FK::InvalidInputData, 0x81).display());
  // Neither the key bytes nor their decimal forms appear in any log line.
  for (const auto& r : log.records()) {
    // 0xA5 is 165 in decimal. It stands at index 5 of the long payload and fills the whole short
    // one, so a dump of either in decimal or hex would contain one of the two strings.
    EXPECT_EQ(r.message.find("165"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("a5"), std::string::npos) << r.message;
  }
}

TEST(StartupReplies, ApplicationInitialisation) {
  using K = AppInitializeError::Kind;
  // The nonce sits in the second word of the header and the application id follows it, which makes
  // 16 + 4 = 20 bytes.
  Bytes good = response_header(0, 0x11223344);
  orv::WireWriter(good).u32be(0x00004000);
  auto props = InitializationProps::from_hsm_response(reply(0, good, 146));
  ASSERT_TRUE(props);
  EXPECT_EQ(props->app_id, 0x4000u);
  EXPECT_EQ(props->login_nonce, 0x11223344u);

  // The header status is 0 but the code inside is 5, which must count as a failed operation
  // although the length is right.
  Bytes failed = response_header(5, 0x11223344);
  orv::WireWriter(failed).u32be(0x4000);
  auto code = InitializationProps::from_hsm_response(reply(0, failed, 146));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), K::HsmOperationFailed);
  EXPECT_EQ(code.error().display(), "HSM returned error. Error: General HSM Error: \"Initialize Failed\". Response Code: 5");

  LogCapture log;
  // One byte less than 20, one more, and nothing at all. The 19 comes first because the log check
  // below looks at the first error.
  for (size_t n : {19u, 21u, 0u}) {
    auto r = InitializationProps::from_hsm_response(reply(0, Bytes(n, 0xAB), 146));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::HsmResponseProcessingFailed);
  }
  // The reply holds the login nonce: only its length is logged.
  const auto errors = log.messages(util::log::Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0],
            "Failed to process response of application initialization. Response: 19 bytes. Error: "
            "Invalid length of slice. Expect 20 bytes, but got 19 bytes.");
  // 0xAB, the byte that fills these replies, is 171 in decimal; finding it would mean that the
  // payload itself was logged.
  for (const auto& e : errors) EXPECT_EQ(e.find("171"), std::string::npos) << e;

  // The payload is the good one from above, so only the status in the header can cause this
  // refusal.
  auto status = InitializationProps::from_hsm_response(reply(0x81, good, 146));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), K::HsmOperationFailed);
}

TEST(StartupReplies, SessionAuthorisation) {
  using K = AuthorizeSessionResponseError::Kind;
  // The function is static, so a plain pointer to it is enough and no builder is needed.
  const auto process = AuthorizeSessionCommandBuilder::process_authorize_response;
  EXPECT_TRUE(process(reply(0, response_header(0), 221)));
  // 149 counts as success in a header status but not inside the reply.
  EXPECT_TRUE(process(reply(149, response_header(0), 221)));
  auto inner = process(reply(0, response_header(149), 221));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind(), K::HsmOperationFailed);
  EXPECT_EQ(inner.error().display(),
            "HSM returned error. Error: General HSM Error: \"Authorize Session Failed\". Response Code: 149");
  EXPECT_EQ(inner.error().error_cause(), ErrorCause::SystemError);
  // The reply must be the bare 16-byte header; one byte either way is refused.
  for (size_t n : {0u, 15u, 17u}) {
    auto r = process(reply(0, Bytes(n, 0), 221));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::HsmResponseProcessingFailed);
  }

  using BK = AuthorizeSessionError::Kind;
  // Both handles are needed, and each error names the one that was not given.
  auto target_only = AuthorizeSessionCommandBuilder().target_session_handle(7).create_authorize_request();
  ASSERT_FALSE(target_only);
  EXPECT_EQ(target_only.error().kind(), BK::InvalidSessionHandle);
  auto session_only = AuthorizeSessionCommandBuilder().session_handle(7).create_authorize_request();
  ASSERT_FALSE(session_only);
  EXPECT_EQ(session_only.error().kind(), BK::InvalidTargetSessionHandle);
  EXPECT_TRUE(AuthorizeSessionCommandBuilder().session_handle(7).target_session_handle(8).create_authorize_request());
}

// --- Bridge errors as each module converts them -------------------------------------------------

TEST(BridgeErrors, EachModuleConvertsInItsStyle) {
  using HK = HsmRequestFfiError::Kind;
  // Makes the error for a return code that the bridge has no special meaning for; each module
  // below then decides how to present that code.
  const auto unhandled = [](uint32_t code) { return HsmRequestFfiError(HK::FfiUnhandledRc, {code}); };
  const HsmRequestFfiError malloc_failed(HK::CApiMallocFailed);
  const HsmRequestFfiError invalid(HK::CApiInvalidParameters);

  // Application initialisation: the invalid-input code has a variant of its own.
  {
    // The capture has a block of its own, so it ends and restores the former log sink before the
    // conversions that follow.
    LogCapture log;
    // The log line shows the code in decimal: 0x4000021C is 1073741824 + 540 = 1073742364.
    auto e = from_ffi_error<AppInitializeError>(unhandled(0x4000021C));
    EXPECT_EQ(e.kind(), AppInitializeError::Kind::CApiInvalidParameterSpecified);
    EXPECT_EQ(e.display(), "Invalid parameter specified to zeph1_api.");
    EXPECT_EQ(log.messages(util::log::Level::Error).at(0),
              "HsmRequestFfiError received during app initialization: FfiUnhandledRc(1073742364)");
  }
  auto other = from_ffi_error<AppInitializeError>(unhandled(0x40000206));
  EXPECT_EQ(other.display(), "Unhandled return code received from zeph1_api. Error: C API Return Code: 1073742342.");
  EXPECT_EQ(other.error_cause(), ErrorCause::SystemError);
  EXPECT_FALSE(other.retryable());
  // The conversion gets a copy, because malloc_failed is used again for other modules further
  // down.
  auto malloc_init = from_ffi_error<AppInitializeError>(HsmRequestFfiError(malloc_failed));
  EXPECT_EQ(malloc_init.kind(), AppInitializeError::Kind::UnexpectedRequestGenerationError);
  EXPECT_EQ(malloc_init.display(), "Failed to generated HSM request. Error: C library malloc failed.");
  EXPECT_EQ(malloc_init.error_cause(), ErrorCause::SystemError);
  // Running out of memory can pass, so this error may be retried, while the unknown return code
  // above may not.
  EXPECT_TRUE(malloc_init.retryable());
  ASSERT_NE(malloc_init.source(), nullptr);

  // The same code that has its own variant in application initialisation is an ordinary unhandled
  // code here.
  EXPECT_EQ(from_ffi_error<AuthorizeSessionError>(unhandled(0x4000021C)).display(),
            "Unhandled return code received from zeph1_api. Error: C API Return Code: 1073742364.");
  // Partition information keeps the code as a number, shown in hexadecimal.
  auto partition = from_ffi_error<CreateGetPartitionInfoRequestError>(unhandled(0x4000021C));
  EXPECT_EQ(partition.display(), "Unhandled return code received from zeph1_api. Error: 4000021C.");
  EXPECT_EQ(from_ffi_error<CreateGetHSMInfoRequestError>(unhandled(7)).display(),
            "Unhandled return code received from zeph1_api. Error: zeph1_api Return Code: 7.");
  EXPECT_EQ(from_ffi_error<CreateGetHSMInfoRequestError>(HsmRequestFfiError(malloc_failed)).display(),
            "Failed to create GetHSMInfo request. Error: C library malloc failed.");

  // The wrapping style logs nothing and forwards cause and retry flag.
  LogCapture log;
  auto login_malloc = from_ffi_error<login::RequestError>(HsmRequestFfiError(malloc_failed));
  EXPECT_EQ(login_malloc.kind(), login::RequestError::Kind::InternalError);
  EXPECT_EQ(login_malloc.display(), "Failed to create Login request. Error: C library malloc failed.");
  EXPECT_EQ(login_malloc.error_cause(), ErrorCause::SystemError);
  EXPECT_TRUE(login_malloc.retryable());
  // Invalid parameters are the caller's mistake, and the wrapper passes that cause on unchanged.
  auto create_invalid = from_ffi_error<create_user::RequestError>(HsmRequestFfiError(invalid));
  EXPECT_EQ(create_invalid.error_cause(), ErrorCause::CallerError);
  EXPECT_FALSE(create_invalid.retryable());
  // The code 0x81 is shown in decimal as 129. The texts are compared letter for letter, spelling
  // included.
  EXPECT_EQ(from_ffi_error<list_users::RequestError>(unhandled(0x81)).display(),
            "Failed to create list user request. Error: Unahndled response code received from zeph1_api. "
            "Response code: 129");
  // Covers the three conversions since the capture began: none of them may write a log record.
  EXPECT_TRUE(log.records().empty());
}

// --- Keep-alive and information replies ---------------------------------------------------------

TEST(InfoReplies, KeepAlive) {
  // Only the message type counts. An error status and five bytes of payload are accepted with type
  // 3, while a reply with status 0 and type 4 is refused.
  EXPECT_TRUE(is_keepalive_response_valid(reply(0x81, Bytes(5, 1), 0, 3)));
  auto bad = is_keepalive_response_valid(reply(0, {}, 0, 4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid message type 4 in Keep Alive response header");
  EXPECT_EQ(bad.error().error_cause(), ErrorCause::CallerError);
}

// Builds the 4360-byte cluster reply: 32 slots of 136 bytes, then the number of nodes as a
// little-endian 64-bit value at 32 * 136 = 4352. The count and the number of filled slots are
// separate arguments, so a test can make them disagree, and size allows a reply of the wrong
// length.
Bytes cluster_reply(uint64_t num_nodes, size_t entries, size_t size = 4360) {
  Bytes p(size, 0);
  for (size_t i = 0; i < entries && i < 32; ++i) {
    const std::string name = "node-" + std::to_string(i) + ".example";
    // The name field is 128 bytes long and already zero, so the copied name ends with a NUL
    // without one being written.
    std::memcpy(p.data() + i * 136, name.data(), name.size());
    p[i * 136 + 128] = static_cast<uint8_t>(i % 3);  // zone id, little-endian
    p[i * 136 + 130] = static_cast<uint8_t>(i);      // node id
  }
  // A shorter reply has no room for the count, and writing it would run past the end of the
  // vector.
  if (size >= 4360) {
    for (int b = 0; b < 8; ++b) p[4352 + b] = static_cast<uint8_t>(num_nodes >> (8 * b));
  }
  return p;
}

TEST(InfoReplies, ClusterInformation) {
  using K = ClusterInfoResponseProcessError::Kind;
  // No nodes is a valid answer and gives an empty list, not an error.
  auto none = process_cluster_response(reply(0, cluster_reply(0, 0), 0, 33));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = process_cluster_response(reply(0, cluster_reply(32, 32), 0, 33));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 32u);
  // The last slot, 31, has zone 31 % 3 = 1 and node id 31.
  EXPECT_EQ((*all)[31], (NodeInfo{"node-31.example", 1, 31}));

  // Gives the second node an id of 2 where its slot is 1, so the parser must take the id from the
  // record and not from the position.
  Bytes two = cluster_reply(2, 2);
  two[136 + 128] = 1;  // zone id 01 00
  two[136 + 130] = 2;  // node id 02 00
  auto pair = process_cluster_response(reply(0, two, 0, 33));
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)[1], (NodeInfo{"node-1.example", 1, 2}));

  // The reply has the right size, but it claims one node more than there are slots. The count must
  // be checked before it is used to walk the slots.
  auto too_many = process_cluster_response(reply(0, cluster_reply(33, 32), 0, 33));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), K::ResponseProcessing);
  EXPECT_EQ(too_many.error().display(),
            "UX000: Failed to process cluster info response. Error Invalid 'num_nodes' in response. "
            "Expected <= 32, Found 33");
  // One size ends before the count, one is 8 bytes too long and one cuts the last byte of the
  // count. A wrong size is a different error kind from a wrong count.
  for (size_t size : {4352u, 4368u, 4359u}) {
    auto r = process_cluster_response(reply(0, cluster_reply(1, 1, size), 0, 33));
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().kind(), K::Internal) << size;
  }
  // Only the second of three names is damaged, yet the whole reply is refused and no partial list
  // is returned.
  Bytes bad_name = cluster_reply(3, 3);
  bad_name[136] = 0xC3;  // a lead byte followed by ASCII
  bad_name[137] = 0x28;
  auto not_utf8 = process_cluster_response(reply(0, bad_name, 0, 33));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "UX000: Failed to process cluster info response. Error Error converting hostname CStr to str.");
  Bytes long_name = cluster_reply(1, 1);
  // The name then takes all 128 bytes and must end at the border of the field, without running on
  // into the zone id.
  std::memset(long_name.data(), 'h', 128);  // no NUL inside the field
  auto full = process_cluster_response(reply(0, long_name, 0, 33));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0].hostname, std::string(128, 'h'));
  // An error status keeps the firmware error as the source, so a caller can still get at it.
  auto refused = process_cluster_response(reply(0x81, cluster_reply(0, 0), 0, 33));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Response);
  EXPECT_NE(refused.error().source(), nullptr);
  EXPECT_EQ(refused.error().display().rfind("Cluster Info failed. Error: Input data", 0), 0u);
}

TEST(InfoReplies, PartitionInformation) {
  // The reply is the 16-byte header followed by one record of 248 bytes, in which the name is at
  // the start and the FIPS state at offset 48.
  Bytes p = response_header(0);
  Bytes record(248, 0);
  std::memcpy(record.data(), "PARTITION_1", 11);
  record[48] = 1;
  p.insert(p.end(), record.begin(), record.end());
  // Reading and judging are two steps: a partition in state 1 is decoded without complaint, and
  // verify_partition_info then refuses it.
  auto fips1 = process_get_partition_info_response(reply(0, p, 162));
  ASSERT_TRUE(fips1);
  EXPECT_EQ(fips1->name(), "PARTITION_1");
  EXPECT_EQ(Bytes(fips1->bytes.begin(), fips1->bytes.end()), record);
  auto verified = verify_partition_info(*fips1);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "Invalid FIPS state 1. Must be greater than or equal to 2");
  EXPECT_EQ(verified.error().error_cause(), ErrorCause::CallerError);
  // Changes the state inside the finished reply, where the record begins after the 16-byte header.
  // The call below also shows that status 149 counts as success.
  p[16 + 48] = 2;
  EXPECT_TRUE(verify_partition_info(*process_get_partition_info_response(reply(149, p, 162))));

  // One byte less than the full 264 is enough for a refusal.
  auto short_reply = process_get_partition_info_response(reply(0, Bytes(p.begin(), p.end() - 1), 162));
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().kind(), FK::HsmResponseProcessing);
  Bytes refused = p;
  // The response code is big-endian, so index 3 is its lowest byte and the code becomes 0x81.
  refused[3] = 0x81;  // ulResponseCode
  auto code = process_get_partition_info_response(reply(0, refused, 162));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), FK::InvalidInputData);
  // The status in the header is mapped by the same rules as the code inside the reply: 0x90 gives
  // the invalid-session kind.
  auto status = process_get_partition_info_response(reply(0x90, p, 162));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), FK::InvalidSession);
}

TEST(InfoReplies, HsmInformation) {
  using K = ProcessGetHSMInfoResponseError::Kind;
  Bytes p = response_header(0);
  // Between the header and the record stands the record's length, so a full reply has 16 + 4 + 728
  // = 748 bytes.
  orv::WireWriter(p).u32be(728);
  Bytes record(728, 0);
  std::memcpy(record.data() + 50, "SIM-HSM", 7);
  std::memcpy(record.data() + 82, "1.0-SIM-000001", 14);
  // The FIPS state is a big-endian word at offset 168 of the record; the firmware major version is
  // the single byte at 214.
  orv::put_be32(record.data() + 168, 2);
  record[214] = 3;
  record[215] = 4;
  p.insert(p.end(), record.begin(), record.end());
  auto info = extract_hsm_info_from_response(reply(0, p, 148));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model(), "SIM-HSM");
  EXPECT_EQ(info->serial_number(), "1.0-SIM-000001");
  EXPECT_EQ(info->fips_state(), 2u);
  EXPECT_EQ(info->firmware_version().major, 3);
  EXPECT_EQ(Bytes(info->bytes.begin(), info->bytes.end()), record);

  Bytes failed = p;
  // Sets the lowest byte of the response code to 5, which appears again in the message.
  failed[3] = 5;
  auto code = extract_hsm_info_from_response(reply(0, failed, 148));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), K::HsmOperationFailed);
  EXPECT_EQ(code.error().display(),
            "HSM returned error. Error: General HSM Error: \"GetHSMInfo Failed\". Response Code: 5");
  // All three sizes miss 748: by one field, by one byte below and by one byte above.
  for (size_t n : {744u, 747u, 749u}) {
    Bytes q = p;
    q.resize(n, 0);
    auto r = extract_hsm_info_from_response(reply(0, q, 148));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::HsmResponseProcessingFailed);
  }
  // A check of the reply that returns firmware errors directly; status 156 counts as success
  // there.
  EXPECT_TRUE(verify_get_hsm_info_response(reply(156, p, 148)));
  EXPECT_EQ(verify_get_hsm_info_response(reply(0x81, p, 148)).error().kind(), FK::InvalidInputData);
}

// --- Status-only and list replies ---------------------------------------------------------------

TEST(StatusOnlyReplies, LoginLogoutAndUserCommands) {
  using Processor = std::expected<void, FirmwareError> (*)(HsmResponse);
  // These five commands get an answer without data, and their processors share one signature, so
  // one table of cases can run against all of them.
  const Processor processors[] = {login::process_response, logout::process_response,
                                  create_user::process_response, delete_user::process_response,
                                  change_password::process_response};
  // The last row shows the order of checks: with status 0x81 and an empty payload the status is
  // reported, not the bad length. The length must be exactly 16, so 20 zero bytes are refused
  // although their response code would be 0.
  struct Case {
    uint32_t status;
    Bytes payload;
    bool ok;
    FK kind;
  } cases[] = {
      {0, response_header(0), true, {}},
      {149, response_header(0), true, {}},
      {156, response_header(0), true, {}},
      {0, {}, false, FK::HsmResponseProcessing},
      {0, Bytes(20, 0), false, FK::HsmResponseProcessing},
      {0, response_header(0xA3), false, FK::LoginFailure},
      {0, response_header(0xA4), false, FK::UserLocked},
      {0x81, response_header(0), false, FK::InvalidInputData},
      {0x81, {}, false, FK::InvalidInputData},
  };
  for (Processor process : processors) {
    for (const auto& c : cases) {
      auto r = process(reply(c.status, c.payload));
      EXPECT_EQ(r.has_value(), c.ok) << c.status << " / " << c.payload.size();
      // The expectation above does not stop the loop, and error() may be read only when there is
      // an error, so both conditions are needed.
      if (!r && !c.ok) {
        EXPECT_EQ(r.error().kind(), c.kind);
      }
    }
  }
}

// One user entry of 4 + 4 + 32 + 4 = 44 bytes. The name may have at most 32 bytes, because the
// padding is worked out as an unsigned 32 - size, which would wrap round for a longer one.
Bytes user_record(uint32_t id, uint32_t type, const std::string& name, uint32_t flags) {
  Bytes b;
  orv::WireWriter w(b);
  w.u32be(id).u32be(type).raw(name.data(), name.size()).zeros(32 - name.size()).u32be(flags);
  return b;
}

// n is the number of entries the reply claims to hold. It is set apart from the entries really
// added, so that a test can promise more than it delivers.
Bytes list_reply(uint32_t code, uint32_t user_count, uint32_t n, const std::vector<Bytes>& records) {
  Bytes p = response_header(code);
  orv::WireWriter(p).u32be(user_count).u32be(n);
  for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
  return p;
}

TEST(ListUsers, Replies) {
  using list_users::process_response;
  // The low bits count failed logins, here 5. The entry with bit 30 must come out with both flags
  // set, and bob's bit 31 with mofn_pub_key only.
  const Bytes alice = user_record(2, 1, "alice", (1u << 30) | 5);
  const Bytes bob = user_record(3, 2, "bob", 1u << 31);
  // The reply says there are 7 users and carries 2. The first number is passed on as it is and
  // need not match the list.
  auto ok = process_response(reply(0, list_reply(0, 7, 2, {alice, bob}), 253));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_count, 7u);
  ASSERT_EQ(ok->users.size(), 2u);
  const auto& a = ok->users[0];
  EXPECT_EQ(a.user_id, 2u);
  EXPECT_EQ(a.user_type, UserType::QD_CRYPTO_USER);
  EXPECT_EQ(a.user_name, "alice");
  EXPECT_EQ(a.login_failure_cnt, 5u);
  EXPECT_TRUE(a.two_factor);
  EXPECT_TRUE(a.mofn_pub_key);
  EXPECT_FALSE(ok->users[1].two_factor);
  EXPECT_TRUE(ok->users[1].mofn_pub_key);
  EXPECT_EQ(ok->users[1].user_type, UserType::QD_CRYPTO_OFFICER);
  // A full 32-byte name has no NUL.
  auto long_name = process_response(reply(0, list_reply(0, 1, 1, {user_record(4, 1, std::string(32, 'n'), 0)}), 253));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->users[0].user_name, std::string(32, 'n'));

  struct Case {
    const char* what;
    HsmResponse r;
    FK kind;
  };
  Bytes bad_utf8 = user_record(5, 1, "x", 0);
  // The name starts at offset 8, after the id and the type, and 0xFF does not occur in valid
  // UTF-8.
  bad_utf8[8] = 0xFF;
  // The table fixes the order of checks: status first, then the entries, then the response code. A
  // list that is one entry short is therefore malformed even with code 0x81, while code 0xA1 is
  // reported once the entries are complete. The huge count times 44 bytes does not fit in 32 bits
  // and must still be refused.
  Case cases[] = {
      {"opcode 252", reply(0, list_reply(0, 2, 2, {alice, bob}), 252), FK::HsmResponseProcessing},
      {"shortfall", reply(0, list_reply(0, 2, 2, {alice}), 253), FK::HsmResponseProcessing},
      {"shortfall before the code", reply(0, list_reply(0x81, 2, 2, {alice}), 253), FK::HsmResponseProcessing},
      {"user type 7", reply(0, list_reply(0, 1, 1, {user_record(6, 7, "t", 0)}), 253), FK::HsmResponseProcessing},
      {"user type 0", reply(0, list_reply(0, 1, 1, {user_record(6, 0, "t", 0)}), 253), FK::HsmResponseProcessing},
      {"name not UTF-8", reply(0, list_reply(0, 1, 1, {bad_utf8}), 253), FK::HsmResponseProcessing},
      {"huge count", reply(0, list_reply(0, 1, 0xFFFFFFFF, {alice}), 253), FK::HsmResponseProcessing},
      {"no header", reply(0, Bytes(10, 0), 253), FK::HsmResponseProcessing},
      {"code after records", reply(0, list_reply(0xA1, 1, 1, {alice}), 253), FK::OfficerNotLoggedIn},
      {"status", reply(0x90, list_reply(0, 1, 1, {alice}), 253), FK::InvalidSession},
  };
  for (auto& c : cases) {
    // The processor takes the reply by value, so each case is moved out and can be used only once;
    // the loop variable is not const for that reason.
    auto r = process_response(std::move(c.r));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  }
}

// --- Argument checks of the library-built commands ----------------------------------------------

util::SecretVec secret(std::string_view s) {
  // Text is handed over as bytes because the secret container works on uint8_t.
  return util::SecretVec::from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(Builders, LoginArguments) {
  using K = login::RequestError::Kind;
  const std::string name33(33, 'a'), name32(32, 'a');
  // The password is empty as well, so the error about the name shows that the name is checked
  // first.
  auto long_name = login::create_request(1, 2, name33, util::SecretVec(), std::nullopt);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind(), K::InvalidUsernameLength);
  EXPECT_EQ(long_name.error().display(), "Invalid username length: 33. Maximum allowed length is: 32.");
  // 32 bytes pass the checks; the library refuses them with its invalid-string-operation code.
  auto lib = login::create_request(1, 2, name32, secret("pw"), std::nullopt);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind(), K::InternalError);
  EXPECT_EQ(lib.error().display(),
            "Failed to create Login request. Error: Unahndled response code received from zeph1_api. "
            "Response code: 1145045124");
  // The explicit length of 6 matters: built from the plain literal, the view would end at the NUL
  // and hold just two characters.
  auto nul = login::create_request(1, 2, std::string_view("ad\0min", 6), secret("pw"), std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), K::NullInUsername);
  auto empty = login::create_request(1, 2, "admin", util::SecretVec(), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Invalid password length: 0");
  // The accepted counterpart to the refusals above, with the same name and a password that is not
  // empty.
  EXPECT_TRUE(login::create_request(1, 2, "admin", secret("pw"), std::nullopt));
  EXPECT_TRUE(logout::create_request(1));
}

TEST(Builders, UserCommandArguments) {
  // For creating and deleting a user 31 bytes is the longest name these checks let through; login
  // above lets 32 pass on to the library.
  const std::string name31(31, 'u'), name32(32, 'u');
  EXPECT_TRUE(create_user::create_request(1, 1, name31, secret("pw")));
  EXPECT_TRUE(delete_user::create_request(1, 1, name31));
  auto create32 = create_user::create_request(1, 1, name32, secret("pw"));
  ASSERT_FALSE(create32);
  EXPECT_EQ(create32.error().display(), "Invalid username length: 32. Maximum allowed length is: 32.");
  auto delete32 = delete_user::create_request(1, 1, name32);
  ASSERT_FALSE(delete32);
  EXPECT_EQ(delete32.error().kind(), delete_user::RequestError::Kind::InvalidUsernameLength);
  // Change password accepts 32 bytes; the library then refuses them (invalid string operation).
  auto change32 = change_password::create_request(1, 1, name32, secret("pw"), std::nullopt);
  ASSERT_FALSE(change32);
  EXPECT_EQ(change32.error().kind(), change_password::RequestError::Kind::InternalError);
  EXPECT_NE(change32.error().display().find("1145045124"), std::string::npos);

  // A dash, a space, an empty name and a byte outside ASCII are each refused as an invalid name.
  for (const char* bad : {"al-ice", "al ice", "", "a\xC3\xA9"}) {
    auto r = create_user::create_request(1, 1, bad, secret("pw"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), create_user::RequestError::Kind::InvalidUsername) << bad;
  }
  // The complaint is about the password, so the name has passed: capital letters, digits and the
  // underscore are allowed.
  EXPECT_EQ(create_user::create_request(1, 1, "Al_1ce", util::SecretVec()).error().kind(),
            create_user::RequestError::Kind::InvalidPasswordLength);
  // As with login, the length is given so that the NUL stays inside the name.
  EXPECT_EQ(delete_user::create_request(1, 1, std::string_view("a\0b", 3)).error().kind(),
            delete_user::RequestError::Kind::NullInUsername);

  using CK = change_password::RequestError::Kind;
  // The signature type takes the 256 bytes of an RSA-2048 signature; its contents do not matter
  // for these checks.
  auto sig = crypto::Sha256Rsa2048Signature::from_vec_u8(Bytes(256, 9));
  ASSERT_TRUE(sig);
  // The modulus must have 256 bytes, so 255 is refused while the exponent 1, 0, 1, which is 65537,
  // is fine.
  auto short_modulus = change_password::create_request(
      1, 1, "alice", secret("pw"), change_password::PublicKeyWithSignature{Bytes(255, 1), {1, 0, 1}, *sig});
  ASSERT_FALSE(short_modulus);
  EXPECT_EQ(short_modulus.error().kind(), CK::InvalidModulusLength);
  EXPECT_EQ(short_modulus.error().display(), "Invalid public key modulus length: 255.");
  // Here the modulus is right and the exponent is one byte longer than the 256 bytes of the
  // modulus.
  auto long_exponent = change_password::create_request(
      1, 1, "alice", secret("pw"), change_password::PublicKeyWithSignature{Bytes(256, 1), Bytes(257, 1), *sig});
  ASSERT_FALSE(long_exponent);
  EXPECT_EQ(long_exponent.error().kind(), CK::InvalidExponentLength);
  EXPECT_EQ(change_password::create_request(1, 1, "alice", util::SecretVec(), std::nullopt).error().kind(),
            CK::InvalidPasswordLength);

  // The limit is inclusive: 1024 is accepted and 1025 is the first id refused.
  EXPECT_TRUE(list_users::create_request(1, 1024));
  auto past = list_users::create_request(1, 1025);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(),
            "Invalid last user id for paginated request: 1025. Maximum user id for paginated request is: 1024.");

  // This refusal comes from the library and not from a check before it: its return code is shown
  // in hexadecimal.
  auto empty_partition = create_get_partition_info_request(1, {});
  ASSERT_FALSE(empty_partition);
  EXPECT_EQ(empty_partition.error().kind(), CreateGetPartitionInfoRequestError::Kind::FfiUnhandledRc);
  EXPECT_EQ(empty_partition.error().display(), "Unhandled return code received from zeph1_api. Error: 4000021C.");
}

// Every block released while a password is handled is wiped first, on success and on refusal.
std::vector<std::pair<size_t, bool>> g_released;
// Called with each block as it is released. It notes the size and whether all bytes were zero, and
// keeps none of the contents. An empty block counts as zero.
void observe(std::span<const uint8_t> block, bool) {
  bool zero = true;
  for (uint8_t b : block) zero = zero && b == 0;
  g_released.emplace_back(block.size(), zero);
}

TEST(Builders, PasswordsAreWipedOnEveryPath) {
  const auto prev = util::secret_testing::set_release_observer(&observe);
  // Starts from an empty list. The results of the calls below are thrown away at once, so the
  // requests built there are also released while the observer is still in place.
  g_released.clear();
  (void)login::create_request(1, 2, "admin", secret("password-one"), std::nullopt);
  (void)login::create_request(1, 2, std::string(33, 'x'), secret("password-two"), std::nullopt);
  (void)create_user::create_request(1, 1, "bad-name", secret("password-three"));
  (void)change_password::create_request(1, 1, "alice", secret("password-four"), std::nullopt);
  // Restored before the first ASSERT, which would otherwise leave the test with the observer still
  // installed for the tests after it.
  util::secret_testing::set_release_observer(prev);
  // At least one block for each of the four passwords; without this bound an observer that was not
  // called at all would pass.
  ASSERT_GE(g_released.size(), 4u);
  for (const auto& [size, zero] : g_released) EXPECT_TRUE(zero) << size;
}

// --- End-to-end records --------------------------------------------------------------------------

TEST(E2eRecords, ReplyBeforeDecryption) {
  using K = PrepareE2eResponseError::Kind;
  // The bytes run from 1 to 20. The last eight, 0x0D to 0x14, are the sequence number in
  // big-endian order, and the first twelve are the encrypted body.
  Bytes payload(20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
  HsmResponse r = reply(0, payload, 13, 0x56, 2);
  auto seq = prepare_e2e_response_for_decrypt(r);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 0x0D0E0F1011121314ull);
  // The five bytes are a TLS record header: type 0x17 for application data, version 3.3 and a
  // length of 0x000C, which is 20 - 8 = 12.
  Bytes record = {0x17, 0x03, 0x03, 0x00, 0x0C};
  record.insert(record.end(), payload.begin(), payload.begin() + 12);
  EXPECT_EQ(Bytes(r.payload().begin(), r.payload().end()), record);

  // Eight bytes hold just the sequence number. The body is then empty, which this step accepts,
  // and the header announces length 0.
  HsmResponse eight = reply(0, Bytes(8, 0), 13, 0x56, 2);
  ASSERT_TRUE(prepare_e2e_response_for_decrypt(eight));
  EXPECT_EQ(Bytes(eight.payload().begin(), eight.payload().end()), (Bytes{0x17, 3, 3, 0, 0}));

  // Status 149 is refused before anything else, even on a reply that is not end-to-end.
  HsmResponse status = reply(149, {}, 13, 0x56, 0);
  auto refused = prepare_e2e_response_for_decrypt(status);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::ErrorResponseCode);
  EXPECT_EQ(refused.error().display(), "Received error response code from Server. Response Code: 149");
  // The payload is good, but the end-to-end mark is 3 where an encrypted reply has 2.
  HsmResponse plain = reply(0, payload, 13, 0x56, 3);
  EXPECT_EQ(prepare_e2e_response_for_decrypt(plain).error().kind(), K::InvalidResponseBuffer);
  // Seven bytes cannot hold the 8-byte sequence number, so there is nothing to split off.
  HsmResponse seven = reply(0, Bytes(7, 0), 13, 0x56, 2);
  EXPECT_EQ(prepare_e2e_response_for_decrypt(seven).error().kind(), K::InvalidResponseBuffer);

  // The body alone, for opening without a header: the same number and the same refusals, and a
  // refused reply keeps its payload.
  HsmResponse body_only = reply(0, payload, 13, 0x56, 2);
  // Unlike the call above, this puts no record header in front: the payload shrinks to its first
  // twelve bytes.
  auto body_seq = take_e2e_response_body(body_only);
  ASSERT_TRUE(body_seq);
  EXPECT_EQ(*body_seq, 0x0D0E0F1011121314ull);
  EXPECT_EQ(Bytes(body_only.payload().begin(), body_only.payload().end()), Bytes(payload.begin(), payload.begin() + 12));
  struct Refused {
    uint32_t status;
    Bytes payload;
    uint8_t e2e_msg;
    K kind;
  };
  for (const Refused& c : {Refused{149, {}, 0, K::ErrorResponseCode}, Refused{0, payload, 3, K::InvalidResponseBuffer},
                           Refused{0, Bytes(7, 1), 2, K::InvalidResponseBuffer}}) {
    HsmResponse r2 = reply(c.status, c.payload, 13, 0x56, c.e2e_msg);
    auto no = take_e2e_response_body(r2);
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().kind(), c.kind);
    EXPECT_EQ(Bytes(r2.payload().begin(), r2.payload().end()), c.payload);
  }
}

TEST(E2eRecords, ReplyAfterDecryption) {
  using K = PrepareE2eResponseError::Kind;
  // 40 bytes cannot hold the 56-byte packet header. The reply must keep its payload when it is
  // refused.
  HsmResponse short_packet = reply(0, Bytes(40, 0));
  auto refused = create_e2e_decrypt_record(short_packet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InvalidResponseBuffer);
  EXPECT_EQ(short_packet.payload().size(), 40u);

  // A decrypted packet: a 56-byte header with the data length, big-endian, at offset 22 and the
  // status at 24, followed by 16 bytes of data.
  Bytes packet(56 + 16, 0);
  orv::put_be16(packet.data() + 22, 16);
  orv::put_be32(packet.data() + 24, 0x81);
  // Each data byte equals its own offset, so a cut in the wrong place shows at once.
  for (size_t i = 56; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  HsmResponse r = reply(0, packet, 253);
  ASSERT_TRUE(create_e2e_decrypt_record(r));
  // The reply came with status 0 outside, and the status from inside the packet replaces it. The
  // opcode is kept.
  EXPECT_EQ(r.header().status, 0x81u);
  EXPECT_EQ(r.header().out_len, 16);
  EXPECT_EQ(r.header().opcode, 253);
  EXPECT_EQ(Bytes(r.payload().begin(), r.payload().end()), Bytes(packet.begin() + 56, packet.end()));
  // The processor for listing users now sees the inner status and reports it, so it needs to know
  // nothing about the encryption.
  EXPECT_EQ(list_users::process_response(std::move(r)).error().kind(), FK::InvalidInputData);
}

TEST(E2eRecords, EncryptedRequest) {
  using K = PrepareEncryptRecordError::Kind;
  // Building a record consumes the request, so each attempt below needs a fresh one.
  auto make = [] {
    auto req = create_get_hsm_info_request(0x4001);
    EXPECT_TRUE(req);
    return std::move(*req);
  };
  Bytes body(40);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0x80 + i);
  // The record header says type 23, version 3.3 and 40 bytes of body. These five bytes are checked
  // and then dropped; they do not appear in the request.
  Bytes record = {23, 3, 3, 0, 40};
  record.insert(record.end(), body.begin(), body.end());
  HsmRequest req = make();
  // Copied before the request is moved, because the expected header is this one with only two
  // fields changed.
  const qyv_msg_fixed before = req.header();
  auto sent = create_e2e_encrypt_record(std::move(req), 804, 0, EncryptedRecordWithSequenceNumber::create(record, 5));
  ASSERT_TRUE(sent);
  qyv_msg_fixed expected = before;
  expected.e2e_msg = 2;
  // The body is preceded by a prefix of 8 + 8 + 4 + 4 + 4 = 28 bytes, so in_len is 68.
  expected.in_len = 28 + 40;
  EXPECT_EQ(sent->header(), expected);
  Bytes prefix;
  // The sequence number is big-endian and the lengths are little-endian. The first reply length
  // grows by 24, from 804 to 828, while the second stays 0 because there is no second fragment.
  orv::WireWriter(prefix).u64be(5).u64be(0).u32le(40).u32le(804 + 24).u32le(0);
  EXPECT_EQ(Bytes(sent->payload().begin(), sent->payload().end()), concat(prefix, body));

  // With an extended header, in_len counts it too.
  HsmRequest with_ext = make();
  ASSERT_TRUE(with_ext.set_extended_header_from_key_handle(0x1122));
  auto sent_ext = create_e2e_encrypt_record(std::move(with_ext), 100, 7, EncryptedRecordWithSequenceNumber::create(record, 6));
  ASSERT_TRUE(sent_ext);
  // The 20 bytes of the extended header are counted too, which gives 88.
  EXPECT_EQ(sent_ext->header().in_len, 20 + 28 + 40);
  EXPECT_EQ(sent_ext->extended_header().size(), 20u);

  // One row for each fault in the record: no body, fewer than the five header bytes, another
  // record type, and a length that says 2 where 3 bytes follow. The texts repeat the numbers
  // found.
  struct Case {
    Bytes record;
    K kind;
    std::string text;
  } cases[] = {
      {{23, 3, 3, 0, 0}, K::TlsRecordLengthIsZero, "TlsRecordLengthIsZero"},
      {{23, 3, 3, 0}, K::EncryptedPacketLengthTooSmall, "EncryptedPacketLengthTooSmall(4, 5)"},
      {{22, 3, 3, 0, 1, 9}, K::InvalidTlsRecordType, "InvalidTlsRecordType(22)"},
      {{23, 3, 3, 0, 2, 9, 9, 9}, K::InvalidTlsRecordLength, "InvalidTlsRecordLength(2, 3)"},
  };
  for (const auto& c : cases) {
    auto r = create_e2e_encrypt_record(make(), 1, 0, EncryptedRecordWithSequenceNumber::create(c.record, 1));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }

  // In two steps: the frame of a request whose 16-byte payload seals into the 40-byte body above
  // has the same header and, once the record is written into it, the same payload; the plaintext
  // comes back. A record that does not fill the room exactly is refused.
  HsmRequest plain = make();
  const Bytes plaintext(16, 0x5A);
  // Set to the new payload size, since the header and the payload of a request have to agree.
  plain.header().in_len = 16;
  auto rebuilt = HsmRequest::create(plain.header(), ByteBuf(), ByteBuf::copy_of(plaintext));
  ASSERT_TRUE(rebuilt);
  auto frame = create_e2e_encrypt_frame(std::move(*rebuilt));
  ASSERT_TRUE(frame);
  // The frame already has its final length: sealing adds 24 bytes, so 16 become 40, and 28 more
  // for the prefix give the same 68 as above.
  EXPECT_EQ(frame->request.header(), expected);
  EXPECT_EQ(Bytes(frame->plaintext.span().begin(), frame->plaintext.span().end()), plaintext);
  // Works on a copy of the frame's payload, so the frame stays unused for the second variant
  // further down.
  auto room = ByteBuf::copy_of(frame->request.payload());
  ASSERT_TRUE(write_e2e_encrypt_record(room.mutable_span(), 804, 0, EncryptedRecordWithSequenceNumber::create(record, 5)));
  EXPECT_EQ(Bytes(room.span().begin(), room.span().end()), concat(prefix, body));
  // The record is consistent in itself, 39 announced and 39 present, but one byte smaller than the
  // room.
  Bytes short_record = {23, 3, 3, 0, 39};
  short_record.insert(short_record.end(), body.begin(), body.end() - 1);
  auto refused = write_e2e_encrypt_record(room.mutable_span(), 804, 0, EncryptedRecordWithSequenceNumber::create(short_record, 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::RequestMaxLengthExceeded);

  // Sealed straight into the room: the body's place after the header, then the header, give the
  // same payload; a body of another size is refused.
  auto sealed_room = ByteBuf::copy_of(frame->request.payload());
  auto body_room = e2e_encrypt_record_body(sealed_room.mutable_span(), body.size());
  ASSERT_TRUE(body_room);
  // The body's place begins right behind the 28-byte prefix, inside the same buffer, so nothing
  // has to be moved after sealing.
  EXPECT_EQ(body_room->data(), sealed_room.data() + 28);
  std::copy(body.begin(), body.end(), body_room->begin());
  // Written after the body and still must leave it untouched; the comparison below covers both
  // parts.
  write_e2e_encrypt_prefix(sealed_room.mutable_span(), 804, 0, 5);
  EXPECT_EQ(Bytes(sealed_room.span().begin(), sealed_room.span().end()), concat(prefix, body));
  EXPECT_EQ(e2e_encrypt_record_body(sealed_room.mutable_span(), body.size() - 1).error().kind(),
            K::RequestMaxLengthExceeded);
}

TEST(E2eRecords, PacketRequest) {
  using K = PreparePacketDataError::Kind;
  auto req = create_get_hsm_info_request(0x4001);
  ASSERT_TRUE(req);
  // The header and the body are copied here because the next call consumes the request; the later
  // cases are built from these copies.
  const qyv_msg_fixed h = req->header();
  const Bytes body(req->payload().begin(), req->payload().end());
  auto packet = prepare_packet_data_wrapper(std::move(*req), 0xABCD0001);
  ASSERT_TRUE(packet);
  // The reply to this command has 748 bytes, and inside the packet a 56-byte header is added: 804
  // in one fragment, so nothing is left for a second.
  EXPECT_EQ(packet->frag0_rlen, 748 + 56);
  EXPECT_EQ(packet->frag1_rlen, 0);
  const auto p = packet->request.payload();
  ASSERT_EQ(p.size(), 56u);  // this command has no input data
  EXPECT_EQ(packet->request.header().in_len, 56);
  EXPECT_EQ(packet->request.header().req_type, 1);
  EXPECT_EQ(packet->request.header().opcode, h.opcode);
  // Inside the packet the numbers are big-endian: the second argument at offset 32, the reply
  // length at 38 and the opcode 148 at 40.
  EXPECT_EQ(orv::get_be32(p.data() + 32), 0xABCD0001u);
  EXPECT_EQ(orv::get_be16(p.data() + 38), 748);
  EXPECT_EQ(orv::get_be16(p.data() + 40), 148);

  // A payload longer than in_len is refused before the packet is built.
  qyv_msg_fixed lying = h;
  // One less than the real payload size, which is enough to count as inconsistent.
  lying.in_len = static_cast<uint16_t>(body.size() - 1);
  auto inconsistent = prepare_packet_data_wrapper(HsmRequest::from_header_and_payload(lying, ByteBuf::copy_of(body)), 1);
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().kind(), K::InconsistentRequest);
  EXPECT_EQ(inconsistent.error().error_cause(), ErrorCause::CallerError);

  // More reply than one fragment holds on a management message.
  Bytes big = body;
  // Offset 10 of the request body holds the expected reply length, low byte first. It is raised to
  // 9000 and the rest stays valid.
  orv::WireWriter(std::span<uint8_t>(big.data() + 10, 2)).u16le(9000);
  qyv_msg_fixed bh = h;
  auto too_big = prepare_packet_data_wrapper(HsmRequest::from_header_and_payload(bh, ByteBuf::copy_of(big)), 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), K::RequestMaxLengthExceeded);
  EXPECT_EQ(too_big.error().display(), "Maximum request length for E2E is exceeded.");
  // A body that is not a request.
  auto garbage = prepare_packet_data_wrapper(HsmRequest::from_header_and_payload(bh, ByteBuf::copy_of(Bytes(10, 0))), 1);
  // Here the lengths agree, so the refusal comes from the packet builder, whose code 1073742364 is
  // 0x4000021C.
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().display(), "Unexpected failure when invoking brennmoor_api. Response code: 1073742364.");

  // The extended header stays with the packet request.
  auto ext = create_get_hsm_info_request(0x4001);
  ASSERT_TRUE(ext->set_extended_header_from_key_handle(7));
  auto with_ext = prepare_packet_data_wrapper(std::move(*ext), 1);
  ASSERT_TRUE(with_ext);
  EXPECT_EQ(with_ext->request.extended_header().size(), 20u);
  // in_len covers the 20-byte extended header and the 56-byte packet, 76 in all.
  EXPECT_EQ(with_ext->request.header().in_len, 20 + 56);
}

// Packets built one after another on one thread come out at their own length, byte for byte as
// the packet builder writes them into a buffer of their own, whatever the thread built before: a
// two-fragment packet, then a short one, then one without data.
TEST(E2eRecords, PacketRequestsInARowAreEachTheirOwn) {
  constexpr uint8_t kLong = orv::kE2eLongMessageType;
  constexpr uint16_t kOpcode = 0x601e;
  // Writes a request with dlen bytes of input and room for 64 bytes of reply. The fixed part has
  // 40 bytes, and each buffer description adds 6, so the data starts at 52.
  auto body_of = [](uint16_t dlen, uint8_t seed) {
    Bytes b;
    orv::WireWriter w(b);
    w.u8(0).u8(dlen > 0 ? 1 : 0).u8(1).u8(0).u16le(1).u16le(2).u16le(dlen).u16le(64);
    w.u16le(3).u16le(0).u32le(0).u32le(120).u64le(0).u64le(0);
    // The description of the input exists only when there is data, in step with the count written
    // as the second byte.
    if (dlen > 0) w.u8(0).u8(0).u16le(0).u16le(dlen);
    w.u8(1).u8(0).u16le(0).u16le(64);
    // The seed shifts the pattern, so bytes left over from an earlier packet would differ from
    // those expected at the same place.
    for (uint16_t i = 0; i < dlen; ++i) b.push_back(static_cast<uint8_t>(seed + i * 7));
    return b;
  };
  // The longest comes first so that the shorter ones follow a thread that has just built a bigger
  // packet.
  for (const auto& [dlen, seed] : {std::pair<uint16_t, uint8_t>{12000, 1}, {40, 2}, {0, 3}}) {
    SCOPED_TRACE(dlen);
    const Bytes body = body_of(dlen, seed);
    Bytes expected(orv::kE2eMaxPacket);
    // The reference builder gets a copy of its own, because the untouched body is needed again for
    // the request below.
    Bytes scratch_body = body;
    orv::E2ePacketSizes sizes;
    ASSERT_EQ(orv::prepare_packet_data(scratch_body, kLong, kOpcode, expected, 0x77, sizes), 0u);
    // The buffer was made as large as a packet can be; cut to the reported length, it can be
    // compared as a whole, size included.
    expected.resize(sizes.total_len);
    qyv_msg_fixed h;
    h.msg_type = kLong;
    h.opcode = kOpcode;
    h.in_len = static_cast<uint16_t>(body.size());
    auto packet = prepare_packet_data_wrapper(HsmRequest::from_header_and_payload(h, ByteBuf::copy_of(body)), 0x77);
    ASSERT_TRUE(packet);
    const auto p = packet->request.payload();
    EXPECT_EQ(Bytes(p.begin(), p.end()), expected);
    EXPECT_EQ(packet->request.header().in_len, sizes.total_len);
    // The wrapper reports the reply length as a signed number and the builder's value is cast to
    // match, so the comparison does not mix signs.
    EXPECT_EQ(packet->frag1_rlen, static_cast<int32_t>(sizes.reply_frag1_len));
  }
}

}  // namespace
}  // namespace orvelant::zeph1
