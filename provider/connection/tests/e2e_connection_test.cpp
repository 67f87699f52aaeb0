// The end-to-end channel against an in-process firmware end (orv::E2eChannel in the server role)
// that answers the set-up messages; the error tables and conversions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/connection/e2e_connection.h"

namespace orvelant::connection {
namespace {

using util::async::testing::Pool;
using EK = E2eEncryptionError::Kind;
using HK = HsmConnectionError::Kind;
using zeph1::HsmRequest;
using zeph1::HsmResponse;
using zeph1::qyv_msg_fixed;

const std::string kPki = ORV_TEST_PKI_DIR;

// The payload is copied, so callers may pass local arrays. out_len has 16 bits, so a payload must
// stay within 65535 bytes for the header to agree with it. The default status 0 is what the
// replies of a successful set-up carry.
HsmResponse reply(uint8_t msg_type, std::span<const uint8_t> payload, uint32_t status = 0) {
  qyv_msg_fixed h;
  h.msg_type = msg_type;
  h.status = status;
  h.out_len = static_cast<uint16_t>(payload.size());
  return HsmResponse(h, payload.empty() ? util::ByteBuf() : util::ByteBuf::copy_of(payload));
}

// The firmware end: a server channel on the firmware certificate `cert`, with scripted faults.
struct Firmware {
  // Whatever the certificate, the key is firmware.key, so the foreign and expired certificates
  // must be issued for that same key pair.
  explicit Firmware(const std::string& cert = "firmware.crt") {
    auto ctx = orv::e2e_server_context(kPki + "/" + cert, kPki + "/firmware.key");
    // EXPECT, because googletest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message());
    ctx_ = std::move(*ctx);
    channel.emplace(std::move(*orv::E2eChannel::create(ctx_.get(), orv::E2eRole::server)));
  }
  // Every request seen, by msg_type.
  std::vector<uint8_t> seen;
  // A copy of the bytes, because the request they belong to ends with the call to answer.
  std::vector<uint8_t> init_payload;
  std::optional<HsmResponse> override_reply;  // replaces the reply to `override_type`
  uint8_t override_type = 0;
  // Declared before channel, which is created from its raw pointer: members are destroyed in
  // reverse order, so the context goes last.
  orv::SslCtxPtr ctx_;
  std::optional<orv::E2eChannel> channel;

  // The closure holds only this, so the Firmware must stay in place while a set-up uses it. An
  // asio awaitable starts suspended and reads this through the closure, so the closure too must
  // live until the call has been awaited.
  E2eExchange exchange() {
    return [this](HsmRequest r) -> asio::awaitable<std::expected<HsmResponse, E2eEncryptionError>> {
      co_return answer(std::move(r));
    };
  }
  // Plays the firmware's dispatcher without suspending. The initialisation request is answered
  // here with a fixed handle; any other type is taken as a handshake step, and what the server
  // channel produces for it becomes the reply's payload.
  std::expected<HsmResponse, E2eEncryptionError> answer(HsmRequest r) {
    const uint8_t type = r.header().msg_type;
    seen.push_back(type);
    // The type is recorded first, so seen also lists requests whose reply is replaced. The
    // scripted reply is moved out and therefore serves one request, which is enough because a
    // set-up sends each type once.
    if (override_reply && type == override_type) return std::move(*override_reply);
    if (type == orv::kE2eMsgInitRequest) {
      init_payload.assign(r.payload().begin(), r.payload().end());
      // The session handle in little-endian order: 34 12 00 00 reads as 0x1234, the value the
      // set-up test expects from the connection.
      const uint8_t handle[] = {0x34, 0x12, 0, 0};
      return reply(orv::kE2eMsgInitReply, handle);
    }
    auto out = channel->handshake(r.payload());
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return reply(type + 1, {}, 0x30000088);
    return reply(type == orv::kE2eMsgHelloRequest ? orv::kE2eMsgHelloReply : orv::kE2eMsgKeyExchangeReply,
                 *out);
  }
};

// Runs the whole client set-up to its end on the pool. The application id 0x01020304 has four
// different bytes, so a wrong byte order would show in init_payload, where it must appear as 4, 3,
// 2, 1.
std::expected<std::shared_ptr<E2eConnection>, E2eEncryptionError> set_up(
    Pool& pool, Firmware& fw, const std::string& ca = kPki + "/owner.crt") {
  return pool.run(E2eConnection::create(fw.exchange(), 1, ca, 0x01020304));
}

TEST(E2eConnectionTest, SetUpCarriesTheInitialisationAndBothHandshakeSteps) {
  Pool pool(1);
  Firmware fw;
  auto conn = set_up(pool, fw);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ((*conn)->e2e_session_handle(), 0x1234u);
  // Initialisation, hello and key exchange, once each and in this order; a repeated or skipped
  // step would change the list.
  EXPECT_EQ(fw.seen, (std::vector<uint8_t>{75, 67, 69}));
  // Application id little-endian, management flag, three zero bytes.
  EXPECT_EQ(fw.init_payload, (std::vector<uint8_t>{4, 3, 2, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(fw.channel->established());
}

TEST(E2eConnectionTest, RepliesDecryptInAnyOrderAndEachNumberOnce) {
  Pool pool(1);
  Firmware fw;
  auto conn = set_up(pool, fw);
  ASSERT_TRUE(conn);
  // The client's records open at the firmware.
  auto rec = (*conn)->encrypt(std::vector<uint8_t>(100, 0xAB));
  ASSERT_TRUE(rec);
  // A 5-byte record header, then the 100 plaintext bytes with 24 bytes of encryption overhead.
  EXPECT_EQ(rec->record.size(), 5u + 124u);
  // The sequence number travels beside the record, not inside it, which is what lets either end
  // open records out of order.
  auto opened = fw.channel->open(rec->record, rec->sequence_number);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, std::vector<uint8_t>(100, 0xAB));

  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  auto ra = fw.channel->seal(a);
  auto rb = fw.channel->seal(b);
  ASSERT_TRUE(ra && rb);
  // The later record is opened first, so the earlier number has to be accepted after a higher one.
  auto pb = (*conn)->decrypt(rb->record, rb->seq);
  auto pa = (*conn)->decrypt(ra->record, ra->seq);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(std::vector<uint8_t>(pa->span().begin(), pa->span().end()), a);
  EXPECT_EQ(std::vector<uint8_t>(pb->span().begin(), pb->span().end()), b);

  // The same number again: the window refuses it and the channel disconnects the request.
  auto again = (*conn)->decrypt(ra->record, ra->seq);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EK::DecryptFailed);  // below the window now
  // A record that fails to open leaves the channel usable.
  auto rc = fw.channel->seal(a);
  auto bad = rc->record;
  // One flipped bit in the last byte is enough to fail authentication. bad is a copy, so
  // rc->record stays intact for the second attempt.
  bad.back() ^= 1;
  EXPECT_EQ((*conn)->decrypt(bad, rc->seq).error().kind(), EK::DecryptFailed);
  // The same number is accepted after the failed attempt, so a record that does not authenticate
  // must not mark its number as processed.
  EXPECT_TRUE((*conn)->decrypt(rc->record, rc->seq));
}

TEST(E2eConnectionTest, RecordsTheChannelCannotOpen) {
  Pool pool(1);
  Firmware fw;
  auto conn = set_up(pool, fw);
  ASSERT_TRUE(conn);
  testing::LogCapture logs;
  // An empty 5-byte record has no tag to authenticate it: refused, not an empty response.
  const std::vector<uint8_t> empty = {23, 3, 3, 0, 0};
  // The five bytes are a bare TLS record header: type 23 (application data), version bytes 3 and
  // 3, and length 0.
  EXPECT_EQ((*conn)->decrypt(empty, 1).error().kind(), EK::DecryptFailed);
  EXPECT_NE(logs.all().find("Tls library silently failed to decrypt the payload."), std::string::npos);
  // Another record type.
  const std::vector<uint8_t> alert = {21, 3, 3, 0, 2, 1, 0};
  // A well-formed alert record: type 21 with a two-byte body. It is turned down for its type, and
  // the error names the type found.
  auto e = (*conn)->decrypt(alert, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(),
            "E2E connection to the HSM is disconnected. Error: Expected application data record: "
            "APPLICATION_DATA, Instead found record of type: 21.");
  // Far beyond the window.
  auto r = fw.channel->seal(std::vector<uint8_t>{1});
  // One record is offered under two numbers that are not its own. With 1025 the result is a failed
  // decryption; 70000 is refused by the sequence handling and reported as a disconnect.
  EXPECT_EQ((*conn)->decrypt(r->record, 1025).error().kind(), EK::DecryptFailed);
  auto far = (*conn)->decrypt(r->record, 70000);
  EXPECT_EQ(far.error().display(),
            "E2E connection to the HSM is disconnected. Error: Unordered sequence number handling "
            "failed. Error: Error handling sequence number");
  // A sealed empty plaintext is a 29-byte record and opens to an empty payload.
  auto sealed_empty = fw.channel->seal(std::vector<uint8_t>{});
  ASSERT_TRUE(sealed_empty);
  // The 5-byte header plus the same 24 bytes of overhead, with no plaintext between them. That
  // overhead is what the bare header above lacks.
  EXPECT_EQ(sealed_empty->record.size(), 29u);
  // This also shows that the refused numbers 1025 and 70000 did not push the window past the
  // record's own number.
  auto nothing = (*conn)->decrypt(sealed_empty->record, sealed_empty->seq);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->span().empty());
}

// Each attempt gets a new Firmware, since its channel carries the state of a single handshake and
// seen must start empty.
TEST(E2eConnectionTest, SetUpFailures) {
  Pool pool(1);
  {
    // Missing CA file: refused before anything is sent.
    Firmware fw;
    auto e = set_up(pool, fw, kPki + "/no-such.crt");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), EK::InvalidCACertPath);
    EXPECT_TRUE(fw.seen.empty());
    EXPECT_EQ(to_connection_error(e.error()).display(),
              "Could not read config-referenced file at location: \"" + kPki +
                  "/no-such.crt\" (hsm_ca_file: No such file or directory)");
  }
  {
    // A firmware certificate from another owner.
    Firmware fw("firmware-foreign.crt");
    auto e = set_up(pool, fw);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), EK::NegotiateFailed);
    // A failed negotiation is marked retryable, and for the connection it becomes an
    // initialisation error, not a problem with the configured CA file.
    EXPECT_TRUE(e.error().retryable());
    EXPECT_EQ(to_connection_error(e.error()).kind(), HK::E2eInitializeError);
  }
  {
    // A CA file whose owner CA is the second certificate: only the first is trusted.
    // Files of this process's own, removed at the end of the block.
    const std::string both = ::testing::TempDir() + "two-cas-" + std::to_string(::getpid()) + ".crt";
    // The process id keeps test processes running side by side from overwriting or removing each
    // other's files. TempDir already ends in a separator.
    const std::string garbage = ::testing::TempDir() + "garbage-" + std::to_string(::getpid()) + ".crt";
    // Removal sits in a destructor because a failing ASSERT returns from the test at once and
    // would skip any clean-up written at the end.
    struct Remove {
      std::vector<std::string> paths;
      ~Remove() {
        for (const auto& p : paths) std::remove(p.c_str());
      }
    } remove{{both, garbage}};
    {
      std::ifstream f1(kPki + "/foreign-owner.crt"), f2(kPki + "/owner.crt");
      // The inner scope closes the stream, and so flushes it, before set_up reads the file.
      std::ofstream out(both);
      out << f1.rdbuf() << f2.rdbuf();
    }
    Firmware fw;
    auto e = set_up(pool, fw, both);
    ASSERT_FALSE(e);
    // The default firmware certificate belongs to owner.crt, so the set-up would succeed here if
    // the second certificate in the file were trusted too.
    EXPECT_EQ(e.error().kind(), EK::NegotiateFailed);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next set-up.
    std::ofstream(garbage) << "not a certificate";
    Firmware fw2;
    const auto refused = set_up(pool, fw2, garbage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EK::InvalidCACertPath);
    EXPECT_NE(to_connection_error(refused.error()).display().find("\" (hsm_ca_file: "), std::string::npos)
        << to_connection_error(refused.error()).display();
    // A directory is refused before it is read, with the reason.
    Firmware fw3;
    const auto dir = set_up(pool, fw3, kPki);
    ASSERT_FALSE(dir);
    EXPECT_EQ(to_connection_error(dir.error()).display(),
              "Could not read config-referenced file at location: \"" + kPki + "\" (hsm_ca_file: not a regular file)");
  }
  // type is the request whose reply is replaced by answer; kind and text are the error the set-up
  // must then end with.
  struct Case {
    uint8_t type;
    HsmResponse answer;
    EK kind;
    std::string text;
  };
  const uint8_t three[] = {1, 2, 3};
  // Despite its name this is one zero byte, not an empty payload.
  const uint8_t none[] = {0};
  std::vector<Case> cases;
  // Type and status are right, so only the length is at fault: 3 bytes where the handle needs 4.
  cases.push_back({75, reply(74, three), EK::E2eInitializeFailed, "Failed to initialize E2E with the HSM."});
  // This payload is too short as well, yet the kind differs from the case above: the status is
  // judged before the length.
  cases.push_back({75, reply(74, none, 5), EK::E2eInitializeResponseFailed,
                   "Failed to process initialize response from the HSM."});
  // Again 3 bytes, but under the wrong type, so the type is also judged before the length.
  cases.push_back({75, reply(73, three), EK::E2eInitializeResponseFailed,
                   "Failed to process initialize response from the HSM."});
  cases.push_back({67, reply(68, none, 0x30000088), EK::HandshakeStepResponseFailed,
                   "E2E handshake step. Response type failed: 68. Reason: HSM returned an error during "
                   "E2E handshake."});
  // The text names the expected type 71 as the failed response; the received 70 appears only in
  // the reason.
  cases.push_back({69, reply(70, none), EK::HandshakeStepResponseFailed,
                   "E2E handshake step. Response type failed: 71. Reason: Invalid message type received "
                   "from the dispatcher. received: 70, expected: 71"});
  for (auto& c : cases) {
    Firmware fw;
    fw.override_type = c.type;
    fw.override_reply.emplace(std::move(c.answer));
    // A capture for each case, so that a line logged by an earlier one cannot satisfy the check
    // below.
    testing::LogCapture logs;
    auto e = set_up(pool, fw);
    // The cast makes the type print as a number; a uint8_t would be streamed as a character.
    ASSERT_FALSE(e) << int(c.type);
    EXPECT_EQ(e.error().kind(), c.kind);
    EXPECT_EQ(e.error().display(), c.text);
    if (c.kind == EK::E2eInitializeFailed) {
      EXPECT_NE(logs.all().find("Invalid hsm response payload length received. Payload length: 3. "
                                "Minimum expected: 4"),
                std::string::npos);
    }
  }
}

TEST(E2eConnectionTest, ExpiredFirmwareCertificateIsAccepted) {
  Pool pool(1);
  Firmware fw("firmware-expired.crt");
  // In place before the set-up, because the certificate is checked during the handshake.
  testing::LogCapture logs;
  auto conn = set_up(pool, fw);
  ASSERT_TRUE(conn) << conn.error().display();
  const auto all = logs.all();
  // Expiry is tolerated but not silently: both lines must be logged. A certificate from another
  // owner still fails the set-up, as SetUpFailures checks.
  EXPECT_NE(all.find("Cluster certificate has expired. Ignoring."), std::string::npos);
  EXPECT_NE(all.find("Certificate verification error with error code 50 and depth"), std::string::npos);
}

TEST(E2eConnectionTest, ErrorConversions) {
  testing::LogCapture logs;
  // The response preparation: memory issues, firmware errors, success codes, sizes.
  using PK = zeph1::PrepareE2eResponseError::Kind;
  auto mem = from_prepare_response_error(zeph1::PrepareE2eResponseError(PK::ErrorResponseCode, {0x44400084u}));
  EXPECT_EQ(mem.display(), "E2E connection to the HSM is disconnected. Error: Server reported memory issues. Disconnecting.");
  EXPECT_FALSE(mem.retryable());
  // The reason is dropped in this conversion; callers of the connection see only that the HSM is
  // disconnected.
  EXPECT_EQ(to_connection_error(mem).display(), "HSM is disconnected");
  auto fw = from_prepare_response_error(zeph1::PrepareE2eResponseError(PK::ErrorResponseCode, {0xA3u}));
  EXPECT_EQ(fw.kind(), EK::ServerResponseError);
  EXPECT_EQ(to_connection_error(fw).kind(), HK::ServerResponseError);
  // Handed in as an error code like the two before it, but 149 is not reported as a firmware
  // error: it counts as a bad response header.
  EXPECT_EQ(from_prepare_response_error(zeph1::PrepareE2eResponseError(PK::ErrorResponseCode, {149u})).kind(),
            EK::E2eResponseHeaderFailed);
  EXPECT_EQ(from_prepare_response_error(zeph1::PrepareE2eResponseError(PK::InvalidResponseSize, {70000u})).kind(),
            EK::E2eResponseLengthExceeded);
  EXPECT_EQ(from_prepare_response_error(zeph1::PrepareE2eResponseError(PK::InvalidResponseBuffer)).kind(),
            EK::E2eResponseHeaderFailed);
  // The window's errors.
  EXPECT_EQ(sequence_error(orv::E2eErrc::below_window, 0).display(), "Sequence number 0 is outside of window.");
  EXPECT_EQ(sequence_error(orv::E2eErrc::already_processed, 2).display(),
            "Sequence number 2 has already been processed.");
  // A repeated number is converted in two steps, first to a sequence error and then to an
  // encryption error of kind Disconnected.
  EXPECT_EQ(from_sequence_error(sequence_error(orv::E2eErrc::already_processed, 2)).kind(), EK::Disconnected);
  // Into connection errors.
  EXPECT_EQ(to_connection_error(E2eEncryptionError(EK::E2eInitializeFailed)).display(),
            "Failed to initialize E2E with the HSM. E2E Encryption Initialization failed");
  EXPECT_EQ(to_connection_error(E2eEncryptionError(EK::EncryptFailed)).display(),
            "E2e failed to process the request. Failed to encrypt using E2e session keys.");
  // The prefix tells the direction: a failed encryption concerns the request, a failed decryption
  // the HSM's response.
  EXPECT_EQ(to_connection_error(E2eEncryptionError(EK::DecryptFailed)).display(),
            "E2e failed to process the HSM response. Failed to decrypt using e2e.");
  EXPECT_EQ(to_connection_error(E2eEncryptionError(EK::E2eResponseLengthExceeded)).kind(), HK::E2eInternalError);
  EXPECT_EQ(from_establish_error(EstablishE2eError(EstablishE2eError::Kind::InvalidFutureState)).display(),
            "TLS negotiation failed. Internal error: Invalid future state found when negotiating E2E.");
}

}  // namespace
}  // namespace orvelant::connection
