// The provider's marshalers against the simulated HSM cluster: a connection's start-up,
// information queries, the end-to-end channel, login and user management, each request built by
// the provider's own builders and each reply read by its own processors. The test link sends
// requests over the simulator tests' TLS client; its end-to-end mode runs every request through
// the four record conversions around the shared record layer.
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
      auto m = tls_->recv();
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

class ProviderAgainstSimulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const json nodes = {
        {{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}},
        {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}, {"zone_id", 1}},
        {{"address", "127.0.0.3"}, {"port", 0}, {"node_id", 2}, {"zone_id", 2}, {"fips_state", 1}}};
    sim_ = new SimProcess(*dir_, json{{"nodes", nodes}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(sim_->nodes.size(), 3u) << "the simulator did not start"; }

  static TempDir* dir_;
  static SimProcess* sim_;
};
TempDir* ProviderAgainstSimulator::dir_ = nullptr;
SimProcess* ProviderAgainstSimulator::sim_ = nullptr;

template <typename T, typename E>
void expect_firmware(const std::expected<T, E>& r, FK kind, const char* what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().kind(), kind) << what << ": " << r.error().display();
}

TEST_F(ProviderAgainstSimulator, StartUpInformationLoginAndUsers) {
  SimLink link(*sim_, 0);
  ASSERT_TRUE(link.ok());

  // Version exchange, client version report, server information.
  auto version = link.call(*ServerVersionInfoCommandBuilder().major_version(2).minor_version(8).create_daemon_version_packet());
  ASSERT_TRUE(version);
  auto peer = process_component_version_response(std::move(*version));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->major, 2);
  core::SdkVersion sdk;
  sdk.major = 1;
  sdk.minor = 2;
  sdk.revision = 3;
  sdk.platform = "linux-x86_64";
  sdk.build = "test";
  auto report = ZxoClientVersionInfo::create_request(sdk);
  ASSERT_TRUE(report);
  const Bytes report_payload(report->payload().begin(), report->payload().end());
  ASSERT_TRUE(link.send(std::move(*report)));
  auto info = link.call(ManagementConnectionServerInfo::create_request());
  ASSERT_TRUE(info);
  auto details = ManagementConnectionServerInfo::process_response(std::move(*info));
  ASSERT_TRUE(details);

  Started s = initialise(link);
  ASSERT_NE(s.session, 0u);
  s.pek.assign(details->bytes().begin() + 24, details->bytes().begin() + 56);

  // The end-to-end channel, and its session authorised through it.
  link.set_up_channel(s.app);
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t e2e = link.e2e_session();
  auto auth = link.call_e2e(*AuthorizeSessionCommandBuilder().session_handle(e2e).target_session_handle(e2e).create_authorize_request());
  ASSERT_TRUE(auth);
  EXPECT_TRUE(AuthorizeSessionCommandBuilder::process_authorize_response(std::move(*auth)));

  // HSM and partition information, keep-alive, cluster information.
  auto hsm = link.call(*create_get_hsm_info_request(s.session));
  ASSERT_TRUE(hsm);
  EXPECT_TRUE(verify_get_hsm_info_response(*hsm));
  auto hsm_info = extract_hsm_info_from_response(std::move(*hsm));
  ASSERT_TRUE(hsm_info) << hsm_info.error().display();
  EXPECT_EQ(hsm_info->model(), "SIM-HSM");
  EXPECT_EQ(hsm_info->fips_state(), 2u);
  const std::string partition = "PARTITION_1";
  auto part = link.call(*create_get_partition_info_request(
      s.session, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(partition.data()), partition.size())));
  ASSERT_TRUE(part);
  auto part_info = process_get_partition_info_response(std::move(*part));
  ASSERT_TRUE(part_info) << part_info.error().display();
  EXPECT_EQ(part_info->name(), partition);
  EXPECT_TRUE(verify_partition_info(*part_info));
  auto alive = link.call(create_keepalive_request());
  ASSERT_TRUE(alive);
  EXPECT_TRUE(is_keepalive_response_valid(*alive));
  auto cluster = link.call(create_cluster_info_request());
  ASSERT_TRUE(cluster);
  auto nodes = process_cluster_response(std::move(*cluster));
  ASSERT_TRUE(nodes) << nodes.error().display();
  EXPECT_EQ(*nodes, (std::vector<NodeInfo>{{"127.0.0.2", 1, 1}, {"127.0.0.3", 2, 2}}));

  // The initial administrator: a wrong password first, then its own; it sets a new password.
  const auto login_as = [&](uint32_t type, const std::string& name,
                            const std::string& pw) -> std::expected<void, FirmwareError> {
    auto r = link.call(*login::create_request(s.session, type, name, password_block(s, pw), std::nullopt));
    EXPECT_TRUE(r);
    if (!r) return std::unexpected(FirmwareError(FK::HsmResponseProcessing));
    return login::process_response(std::move(*r));
  };
  const auto logout_now = [&] {
    auto r = link.call(*logout::create_request(s.session));
    EXPECT_TRUE(r);
    EXPECT_TRUE(logout::process_response(std::move(*r)));
  };
  expect_firmware(login_as(6, kAdmin, "not-the-password"), FK::LoginFailure, "wrong password");
  ASSERT_TRUE(login_as(6, kAdmin, kAdminPassword));
  auto changed = link.call(*change_password::create_request(s.session, 6, kAdmin, password_block(s, "quillfen-2"), std::nullopt));
  ASSERT_TRUE(changed);
  ASSERT_TRUE(change_password::process_response(std::move(*changed)));

  // Users: create, list (also from a last user id past the first ones).
  for (const auto& [name, type] : std::vector<std::pair<std::string, uint32_t>>{{"alice", 1}, {"bob", 1}, {"carol", 2}}) {
    auto r = link.call(*create_user::create_request(s.session, type, name, password_block(s, name + "-pw-1")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(create_user::process_response(std::move(*r))) << name;
  }
  const auto list_from = [&](uint32_t last_user_id) {
    auto r = link.call(*list_users::create_request(s.session, last_user_id));
    EXPECT_TRUE(r);
    auto out = list_users::process_response(std::move(*r));
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    std::vector<std::string> names;
    if (out) {
      for (const auto& u : out->users) names.push_back(u.user_name);
    }
    return names;
  };
  EXPECT_EQ(list_from(0), (std::vector<std::string>{"admin", "alice", "bob", "carol"}));
  EXPECT_EQ(list_from(2), (std::vector<std::string>{"bob", "carol"}));
  logout_now();

  // A user locked by wrong passwords stays locked with the right one.
  expect_firmware(login_as(1, "alice", "wrong"), FK::LoginFailure, "first failure");
  expect_firmware(login_as(1, "alice", "wrong"), FK::LoginFailure, "second failure");
  expect_firmware(login_as(1, "alice", "wrong"), FK::UserLocked, "third failure");
  expect_firmware(login_as(1, "alice", "alice-pw-1"), FK::UserLocked, "locked");

  // The officer resets the password and deletes a user.
  ASSERT_TRUE(login_as(2, kAdmin, "quillfen-2"));
  auto reset = link.call(*change_password::create_request(s.session, 1, "alice", password_block(s, "alice-pw-2"), std::nullopt));
  ASSERT_TRUE(reset);
  EXPECT_TRUE(change_password::process_response(std::move(*reset)));
  auto removed = link.call(*delete_user::create_request(s.session, 1, "bob"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(delete_user::process_response(std::move(*removed)));
  logout_now();

  // Through the end-to-end channel: login, HSM information, list users, logout.
  auto e2e_login = link.call_e2e(*login::create_request(s.session, 2, kAdmin, password_block(s, "quillfen-2"), std::nullopt));
  ASSERT_TRUE(e2e_login);
  EXPECT_TRUE(login::process_response(std::move(*e2e_login)));
  auto e2e_hsm = link.call_e2e(*create_get_hsm_info_request(s.session));
  ASSERT_TRUE(e2e_hsm);
  EXPECT_TRUE(verify_get_hsm_info_response(*e2e_hsm));
  auto e2e_info = extract_hsm_info_from_response(std::move(*e2e_hsm));
  ASSERT_TRUE(e2e_info) << e2e_info.error().display();
  EXPECT_EQ(e2e_info->serial_number(), hsm_info->serial_number());
  auto e2e_list = link.call_e2e(*list_users::create_request(s.session, 0));
  ASSERT_TRUE(e2e_list);
  auto listed = list_users::process_response(std::move(*e2e_list));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->users.size(), 3u);
  EXPECT_EQ(listed->users[1].user_name, "alice");
  EXPECT_EQ(listed->users[1].login_failure_cnt, 0u);
  EXPECT_EQ(listed->users[2].user_type, UserType::QD_CRYPTO_OFFICER);

  // A status injected through the control socket reaches the processor as its firmware error:
  // in the header of a plain reply, and as the inner result of an end-to-end reply.
  auto fault = sim_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", 148}, {"action", "status"},
                              {"status", 0x90}, {"count", 1}});
  ASSERT_TRUE(fault.value("ok", false)) << fault.dump();
  auto faulted = link.call(*create_get_hsm_info_request(s.session));
  ASSERT_TRUE(faulted);
  expect_firmware(verify_get_hsm_info_response(*faulted), FK::InvalidSession, "injected status");
  auto inner = sim_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", 253}, {"action", "status"},
                              {"status", 0xA1}, {"inner", true}, {"count", 1}});
  ASSERT_TRUE(inner.value("ok", false)) << inner.dump();
  auto inner_reply = link.call_e2e(*list_users::create_request(s.session, 0));
  ASSERT_TRUE(inner_reply);
  EXPECT_EQ(inner_reply->header().status, 0xA1u);
  expect_firmware(list_users::process_response(std::move(*inner_reply)), FK::OfficerNotLoggedIn, "injected inner status");

  auto e2e_logout = link.call_e2e(*logout::create_request(s.session));
  ASSERT_TRUE(e2e_logout);
  EXPECT_TRUE(logout::process_response(std::move(*e2e_logout)));

  // The simulator saw the 164-byte client version report as built.
  bool seen = false;
  for (const auto& t : sim_->trace(0)) {
    if (t.value("msg_type", 0) == 170) {
      EXPECT_EQ(t.value("data", std::string()), hsm_sim::test::hex(report_payload));
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(ProviderAgainstSimulator, PartitionOutsideFipsStateTwoFailsVerification) {
  SimLink link(*sim_, 2);
  ASSERT_TRUE(link.ok());
  const Started s = initialise(link);
  ASSERT_NE(s.session, 0u);
  const std::string partition = "PARTITION_1";
  auto part = link.call(*create_get_partition_info_request(
      s.session, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(partition.data()), partition.size())));
  ASSERT_TRUE(part);
  auto info = process_get_partition_info_response(std::move(*part));
  ASSERT_TRUE(info) << info.error().display();
  auto verified = verify_partition_info(*info);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "Invalid FIPS state 1. Must be greater than or equal to 2");
}

}  // namespace
}  // namespace orvelant::zeph1
