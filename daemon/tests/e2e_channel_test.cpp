// The daemon's end-to-end channel (handshake steps, record framing, out-of-order replies) against
// the firmware end of the shared record layer, and the logging of the firmware command packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "orv/e2e.h"
#include "orv/wire.h"
#include "qyvd/daemon_conf.h"
#include "test_support.h"
#include "vorlin/wire.hpp"

namespace {

// Drives the daemon's channel functions inside the test process, in the order a session needs:
// setup, two client handshake calls, the finish message, then sealing and opening of records.
// Firmware plays the other end, and the messages pass between the two as byte vectors, with no
// socket. The fixture sets the owner certificate path before a channel is made and releases the
// channel afterwards. The packet and request-id tests at the end use no channel.
const std::string kPki = ORV_TEST_PKI_DIR;

struct Firmware {
  orv::SslCtxPtr ctx;
  std::optional<orv::E2eChannel> ch;
  // Each certificate is loaded with the same firmware.key, so a case differs only in its
  // certificate. Errors are thrown because a constructor cannot use the ASSERT macros.
  explicit Firmware(const std::string& cert) {
    auto c = orv::e2e_server_context(kPki + "/" + cert, kPki + "/firmware.key");
    if (!c) throw std::runtime_error(c.error().message());
    ctx = std::move(*c);
    auto made = orv::E2eChannel::create(ctx.get(), orv::E2eRole::server);
    if (!made) throw std::runtime_error(made.error().message());
    ch.emplace(std::move(*made));
  }
  std::vector<uint8_t> step(const std::vector<uint8_t>& in) {
    auto r = ch->handshake(in);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
};

class DaemonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // setup_e2e_encryption takes the owner certificate path from this global, so it must be set
    // before a channel is made.
    snprintf(conf.c_gen.owner_cert_path, sizeof conf.c_gen.owner_cert_path, "%s/owner.crt", kPki.c_str());
  }
  // In tests that never call run_to_g this passes a null pointer, so the cleanup has to accept
  // one.
  void TearDown() override { e2e_encryption_cleanup_resources(ch_); }

  // Runs the C/D, E/G steps; returns the G payload the firmware produced.
  std::vector<uint8_t> run_to_g(Firmware& fw) {
    ch_ = setup_e2e_encryption(1);
    EXPECT_NE(ch_, nullptr);
    std::vector<uint8_t> c, e;
    // With no input the client produces its opening message. EXPECT is used instead of ASSERT
    // because this helper returns a value.
    EXPECT_EQ(client_handshake(ch_, nullptr, 0, c), 0);
    EXPECT_FALSE(c.empty());
    auto d = fw.step(c);
    EXPECT_EQ(client_handshake(ch_, d.data(), d.size(), e), 0);
    EXPECT_FALSE(e.empty());
    return fw.step(e);
  }

  e2e_encryption* ch_ = nullptr;
};

TEST_F(DaemonE2e, GMessageOf50BytesIsRefusedAndOf51OrMoreAccepted) {
  Firmware fw("firmware.crt");
  auto g = run_to_g(fw);
  // ChangeCipherSpec is a 5-byte record header plus 1 byte; Finished is 5 + 8 nonce + 16 content +
  // 16 tag = 45.
  ASSERT_EQ(g.size(), 51u) << "ChangeCipherSpec (6) and Finished (45)";
  qyvtest::LogCapture log;
  // One byte short must be refused without spoiling the channel: the same message is accepted
  // below at full length.
  EXPECT_NE(e2e_server_finish_msg(ch_, g.data(), 50), 0);
  EXPECT_TRUE(log.contains("Mismatch in data length."));
  EXPECT_EQ(is_bio_handshake_done(ch_), 0);
  g.insert(g.end(), {0xAA, 0xBB, 0xCC});  // bytes beyond 51 are ignored
  EXPECT_EQ(e2e_server_finish_msg(ch_, g.data(), g.size()), 0);
  EXPECT_EQ(is_bio_handshake_done(ch_), 1);
}

// An expired firmware certificate still completes the handshake, while the foreign one makes the
// client fail on the firmware's first answer.
TEST_F(DaemonE2e, FirmwareCertificateChecks) {
  struct Case {
    const char* cert;
    bool completes;
  } cases[] = {{"firmware.crt", true}, {"firmware-expired.crt", true}, {"firmware-foreign.crt", false}};
  for (const auto& c : cases) {
    Firmware fw(c.cert);
    e2e_encryption* ch = setup_e2e_encryption(1);
    ASSERT_NE(ch, nullptr);
    std::vector<uint8_t> hello, e;
    ASSERT_EQ(client_handshake(ch, nullptr, 0, hello), 0);
    auto d = fw.step(hello);
    const int rc = client_handshake(ch, d.data(), d.size(), e);
    if (c.completes) {
      ASSERT_EQ(rc, 0) << c.cert;
      auto g = fw.step(e);
      EXPECT_EQ(e2e_server_finish_msg(ch, g.data(), g.size()), 0) << c.cert;
    } else {
      EXPECT_NE(rc, 0) << c.cert << " must not be trusted";
    }
    e2e_encryption_cleanup_resources(ch);
  }
}

// An owner certificate that cannot be used: the channel is not set up, and the line names the file
// and the cause.
TEST_F(DaemonE2e, AnOwnerCertificateThatCannotBeUsedIsNamedWithItsCause) {
  // The missing file gives the system's own error text. The key file exists but is refused as a
  // certificate, so only the separator before the cause is checked.
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {{kPki + "/none.crt", ": No such file or directory\n"}, {kPki + "/owner.key", ": "}};
  for (const auto& c : cases) {
    snprintf(conf.c_gen.owner_cert_path, sizeof conf.c_gen.owner_cert_path, "%s", c.path.c_str());
    qyvtest::LogCapture log;
    EXPECT_EQ(setup_e2e_encryption(1), nullptr) << c.path;
    EXPECT_TRUE(log.contains("Could not load the certificate " + c.path + c.cause)) << log.all();
  }
}

TEST_F(DaemonE2e, RecordFramingAndOutOfOrderReplies) {
  Firmware fw("firmware.crt");
  auto g = run_to_g(fw);
  ASSERT_EQ(e2e_server_finish_msg(ch_, g.data(), g.size()), 0);

  // A 100-byte plaintext gives a 152-byte record: 28-byte prefix and a 124-byte body.
  std::vector<uint8_t> pt(100, 0x5A);
  uint8_t* rec = nullptr;
  uint32_t rec_len = 0;
  ASSERT_EQ(e2e_encrypt_record_from_buffer(ch_, pt.data(), 100, &rec, &rec_len, 156, 0), 0);
  ASSERT_EQ(rec_len, 152u);
  auto parsed = orv::E2eEncRecord::parse(std::span<const uint8_t>(rec, rec_len));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->body.size(), 124u);
  // The 156 passed to the encrypt call appears in the record raised by 24, the same 8 + 16 bytes
  // that sealing adds to a body.
  EXPECT_EQ(parsed->rlength, 156u + 24u);
  EXPECT_EQ(parsed->frag1_rlen, 0u);
  EXPECT_EQ(parsed->write_seq, ch_->write_seq_no);
  auto opened = fw.ch->open_body(parsed->body, parsed->write_seq);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, pt);
  free(rec);

  // The firmware answers three commands; the replies arrive in another order and all decrypt.
  std::vector<std::vector<uint8_t>> replies;
  for (uint8_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> body(40 + i, static_cast<uint8_t>(i + 1));
    auto sealed = fw.ch->seal(body);
    ASSERT_TRUE(sealed.has_value());
    std::vector<uint8_t> msg(sealed->body().begin(), sealed->body().end());
    // A reply carries its sequence number as 8 big-endian bytes after the sealed body, so it can
    // be opened whatever the arrival order.
    orv::WireWriter(msg).u64be(sealed->seq);
    replies.push_back(msg);
  }
  for (int idx : {2, 0, 1}) {
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    ASSERT_EQ(e2e_decrypt_record_from_buffer(ch_, replies[idx].data(), static_cast<uint32_t>(replies[idx].size()),
                                             &plain, &plain_len),
              0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain_len, 40u + idx);
    EXPECT_EQ(plain[0], idx + 1);
    free(plain);
  }
  // A replayed reply and a record too short to hold nonce, tag and sequence number are refused.
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  EXPECT_EQ(e2e_decrypt_record_from_buffer(ch_, replies[0].data(), static_cast<uint32_t>(replies[0].size()), &plain,
                                           &plain_len),
            -1);
  // An 8-byte nonce, a 16-byte tag and an 8-byte sequence number need 32 bytes, so 31 is one too
  // few.
  EXPECT_EQ(e2e_decrypt_record_from_buffer(ch_, replies[0].data(), 31, &plain, &plain_len), -1);
}

TEST_F(DaemonE2e, ReplyBeforeHandshakeIsNotDecrypted) {
  Firmware fw("firmware.crt");
  run_to_g(fw);
  std::vector<uint8_t> bogus(60, 1);
  // Both outputs start with non-zero values to show that the call itself clears them.
  uint8_t* plain = reinterpret_cast<uint8_t*>(1);
  uint32_t plain_len = 7;
  qyvtest::LogCapture log;
  // The result is 0 although nothing was decrypted, so a caller has to look at the plaintext
  // pointer as well.
  EXPECT_EQ(e2e_decrypt_record_from_buffer(ch_, bogus.data(), 60, &plain, &plain_len), 0);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(plain_len, 0u);
  EXPECT_TRUE(log.contains("SSL Bios is not ready..."));
}

// ---------------------------------------------------------------------------------------------
// Command packets

// The packet layout is tested with the shared functions (common/tests/e2e_packet_test.cpp); here
// the daemon's wrappers log through the daemon's log.

std::vector<uint8_t> reply_packet(uint32_t len, uint32_t code, uint16_t frag0_len, uint16_t frag1_len = 0) {
  // Bytes 22 and 23 hold the first fragment's length and 24 to 27 the code, both big-endian, so
  // len must be at least 28.
  std::vector<uint8_t> p(len, 0);
  p[22] = static_cast<uint8_t>(frag0_len >> 8);
  p[23] = static_cast<uint8_t>(frag0_len);
  p[24] = static_cast<uint8_t>(code >> 24);
  p[25] = static_cast<uint8_t>(code >> 16);
  p[26] = static_cast<uint8_t>(code >> 8);
  p[27] = static_cast<uint8_t>(code);
  for (uint32_t i = 56; i < len; ++i) p[i] = static_cast<uint8_t>(i);
  if (len >= 8952) {
    p[8950] = static_cast<uint8_t>(frag1_len >> 8);
    p[8951] = static_cast<uint8_t>(frag1_len);
  }
  return p;
}

TEST(ReplyPacket, ErrorTrace) {
  qyvtest::LogCapture log;
  auto p = reply_packet(400, 5, 200);
  const uint32_t entries[][2] = {{0x11, 0x22}, {0x33, 0x44}, {0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      const uint32_t v = entries[i][k];
      // An entry is two big-endian words, 8 bytes: the second pair, 0x33 and 0x44, lands at 192
      // and 196.
      uint8_t* q = p.data() + 184 + i * 8 + k * 4;
      q[0] = static_cast<uint8_t>(v >> 24);
      q[1] = static_cast<uint8_t>(v >> 16);
      q[2] = static_cast<uint8_t>(v >> 8);
      q[3] = static_cast<uint8_t>(v);
    }
  }
  uint8_t* data = nullptr;
  uint32_t data_len = 0, code = 0;
  EXPECT_EQ(get_response_buffer(p.data(), 400, &data, &data_len, &code), 0);
  free(data);
  EXPECT_TRUE(log.contains("dump_error_info: Trace start for err 5"));
  EXPECT_TRUE(log.contains("00000033 : 00000044"));
  // A fragment length beyond the received bytes skips the trace and fails the unpacking.
  auto bad = reply_packet(150, 5, 300);
  EXPECT_EQ(get_response_buffer(bad.data(), 150, &data, &data_len, &code), 1);
  EXPECT_EQ(dump_error_info(150, 100, bad.data(), 5), 0);
  EXPECT_TRUE(log.contains("Received corrupted error info."));
}

TEST(PendingRequestIds, AreDistinctCountersNotAddresses) {
  // Ids of one thread lie kPendingIdSlots apart, so b follows a by exactly that step only because
  // both calls run in the same thread.
  const uint64_t a = next_pending_req_id();
  const uint64_t b = next_pending_req_id();
  EXPECT_NE(a, 0u);
  // The next count, in the same thread's slot.
  EXPECT_EQ(b, a + kPendingIdSlots);
}

}  // namespace
