// The provider's test link to one simulated node: requests built by the provider's own builders
// go over the simulator tests' TLS client; the end-to-end mode runs every request through the four
// record conversions around the shared record layer. Start-up helpers: application
// initialisation, a session, and the password block of a login.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv/e2e.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/info.h"
#include "orvelant/zeph1/login.h"
#include "orvelant/zeph1/startup.h"
#include "orvelant/zeph1/users.h"
#include "process_support.h"
#include "vorlin/vorlin_session.h"

namespace orvelant::zeph1 {
namespace {

using hsm_sim::test::Bytes;
using hsm_sim::test::SimProcess;
using hsm_sim::test::TempDir;
using nlohmann::json;
using FK = FirmwareError::Kind;

constexpr uint8_t kClusterPush = 85;
// How long a reply may take: only a hang guard (an RSA key generation on the node under the
// sanitizers, on a loaded machine, takes many seconds).
constexpr int kReplyGuardMs = 120000;
const std::string kAdmin = "admin";
const std::string kAdminPassword = "quillfen";

// One connection to a simulated node, speaking through the provider's packet objects.
class SimLink {
 public:
  SimLink(const SimProcess& sim, size_t node) : tls_(sim.client(node)) {}
  bool ok() const { return tls_->ok(); }

  // Sends the request with a fresh request id; nothing is awaited.
  bool send(HsmRequest req) {
    req.set_header_inconnid(++next_id_);
    const ByteBuf bytes = std::move(req).into_vec();
    return tls_->send_raw(bytes.span());
  }

  // Sends the request and reads the reply that carries its request id.
  std::optional<HsmResponse> call(HsmRequest req) {
    if (!send(std::move(req))) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
      auto m = tls_->recv(kReplyGuardMs);
      if (!m) return std::nullopt;
      if (m->h.msg_type == kClusterPush) continue;
      EXPECT_EQ(m->h.inconnid, next_id_) << "a reply answers its own request";
      Bytes bytes;
      m->h.write(bytes);
      bytes.insert(bytes.end(), m->payload.begin(), m->payload.end());
      auto r = HsmResponse::from_slice(bytes);
      EXPECT_TRUE(r);
      if (!r) return std::nullopt;
      return std::move(*r);
    }
    return std::nullopt;
  }

  // Messages 75, 67 and 69 for application `app` on this (management) connection.
  void set_up_channel(uint32_t app) {
    auto ctx = orv::e2e_client_context(std::string(ORV_TEST_PKI_DIR) + "/owner.crt");
    ASSERT_TRUE(ctx);
    ctx_ = std::move(*ctx);
    Bytes init;
    orv::WireWriter w(init);
    orv::E2eInitMsg{app, 1}.write(w);
    auto j = call(control(orv::kE2eMsgInitRequest, init));
    ASSERT_TRUE(j);
    ASSERT_EQ(j->header().status, 0u);
    ASSERT_EQ(j->payload().size(), 4u);
    orv::WireReader r(j->payload());
    ASSERT_TRUE(r.u32le(e2e_session_));
    auto ch = orv::E2eChannel::create(ctx_.get(), orv::E2eRole::client);
    ASSERT_TRUE(ch);
    channel_.emplace(std::move(*ch));
    auto hello = channel_->handshake({});
    ASSERT_TRUE(hello);
    auto d = call(control(orv::kE2eMsgHelloRequest, *hello));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->header().status, 0u);
    auto second = channel_->handshake(d->payload());
    ASSERT_TRUE(second) << second.error().message();
    auto g = call(control(orv::kE2eMsgKeyExchangeRequest, *second));
    ASSERT_TRUE(g);
    ASSERT_EQ(g->header().status, 0u);
    ASSERT_TRUE(channel_->handshake(g->payload()));
    ASSERT_TRUE(channel_->established());
  }
  uint32_t e2e_session() const { return e2e_session_; }

  // Through the channel: packet request, sealed record, encrypted request; then the reply's
  // record, opened, and the inner reply for the command's own processor.
  std::optional<HsmResponse> call_e2e(HsmRequest req) {
    auto packet = prepare_packet_data_wrapper(std::move(req), e2e_session_);
    EXPECT_TRUE(packet) << (packet ? "" : packet.error().display());
    if (!packet) return std::nullopt;
    auto sealed = channel_->seal(packet->request.payload());
    EXPECT_TRUE(sealed);
    if (!sealed) return std::nullopt;
    auto enc = create_e2e_encrypt_record(
        std::move(packet->request), packet->frag0_rlen, packet->frag1_rlen,
        EncryptedRecordWithSequenceNumber::create(std::move(sealed->record), sealed->seq));
    EXPECT_TRUE(enc) << (enc ? "" : enc.error().display());
    if (!enc) return std::nullopt;
    auto reply = call(std::move(*enc));
    if (!reply) return std::nullopt;
    auto seq = prepare_e2e_response_for_decrypt(*reply);
    EXPECT_TRUE(seq) << (seq ? "" : seq.error().display());
    if (!seq) return std::nullopt;
    auto opened = channel_->open(reply->payload(), *seq);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (!opened) return std::nullopt;
    reply->set_payload(ByteBuf::take(std::move(opened->plaintext)));
    auto inner = create_e2e_decrypt_record(*reply);
    EXPECT_TRUE(inner) << (inner ? "" : inner.error().display());
    if (!inner) return std::nullopt;
    return reply;
  }

 private:
  static HsmRequest control(uint8_t msg_type, const Bytes& payload) {
    HsmRequest r = control_request(msg_type, ByteBuf::copy_of(payload));
    r.header().e2e_msg = orv::kE2eHandshakeMsg;
    return r;
  }

  std::unique_ptr<hsm_sim::test::TlsClient> tls_;
  uint64_t next_id_ = 0x1000;
  orv::SslCtxPtr ctx_;
  std::optional<orv::E2eChannel> channel_;
  uint32_t e2e_session_ = 0;
};

// What a connection learns during start-up.
struct Started {
  Bytes pek;
  uint32_t app = 0;
  uint32_t nonce = 0;
  uint32_t session = 0;
};

// Application initialisation and a session opened through the client API's packing form.
Started initialise(SimLink& link) {
  Started s;
  auto init = link.call(*ApplInitializeCommand::create_initialize_request());
  EXPECT_TRUE(init);
  if (!init) return s;
  auto props = InitializationProps::from_hsm_response(std::move(*init));
  EXPECT_TRUE(props) << (props ? "" : props.error().display());
  if (!props) return s;
  s.app = props->app_id;
  s.nonce = props->login_nonce;
  open_session_args args{};
  args.slot_id = 1;
  args.app_id = s.app;
  args.session_type = FLAG_RW_SESSION;
  auto open = from_vqx2_fn([&](packet_info* out) { return Vqx2OpenSessionCommon(&args, s.nonce, out); });
  EXPECT_TRUE(open);
  auto reply = link.call(std::move(*open));
  EXPECT_TRUE(reply);
  if (!reply) return s;
  EXPECT_EQ(reply->header().status, 0u);
  EXPECT_GE(reply->payload().size(), 20u);
  if (reply->payload().size() >= 20) s.session = hsm_sim::test::be32(reply->payload(), 16);
  return s;
}

util::SecretVec secret(const Bytes& b) { return util::SecretVec::from(std::span<const uint8_t>(b)); }

// The password block the HSM expects: the password with session handle and login nonce,
// AES-256-CBC under the partition's password-encryption key.
util::SecretVec password_block(const Started& s, const std::string& password) {
  return secret(hsm_sim::test::encrypt_password(s.pek, password, s.session, s.nonce));
}

bool log_in(SimLink& link, const Started& s, uint32_t type, const std::string& name, const std::string& pw) {
  auto r = link.call(*login::create_request(s.session, type, name, password_block(s, pw), std::nullopt));
  return r && login::process_response(std::move(*r)).has_value();
}

// Starts the connection and logs in as the crypto user "keys". With `make_user` the user is made
// first: the node's administrator sets its own password and creates it (once per node).
[[maybe_unused]] Started start_crypto_user(SimLink& link, bool make_user) {
  auto info = link.call(ManagementConnectionServerInfo::create_request());
  EXPECT_TRUE(info);
  if (!info) return {};
  auto details = ManagementConnectionServerInfo::process_response(std::move(*info));
  EXPECT_TRUE(details);
  if (!details) return {};
  Started s = initialise(link);
  EXPECT_NE(s.session, 0u);
  s.pek.assign(details->bytes().begin() + 24, details->bytes().begin() + 56);
  if (make_user) {
    EXPECT_TRUE(log_in(link, s, 6, kAdmin, kAdminPassword));
    auto changed = link.call(
        *change_password::create_request(s.session, 6, kAdmin, password_block(s, "quillfen-2"), std::nullopt));
    EXPECT_TRUE(changed && change_password::process_response(std::move(*changed)));
    auto made = link.call(*create_user::create_request(s.session, 1, "keys", password_block(s, "keys-pw-1")));
    EXPECT_TRUE(made && create_user::process_response(std::move(*made)));
    auto out = link.call(*logout::create_request(s.session));
    EXPECT_TRUE(out && logout::process_response(std::move(*out)));
  }
  EXPECT_TRUE(log_in(link, s, 1, "keys", "keys-pw-1"));
  return s;
}

}  // namespace
}  // namespace orvelant::zeph1
