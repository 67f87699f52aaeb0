// The node's administrative commands in process, from the hostile side: requests whose sizes,
// order or numbers do not add up are refused and leave the node's state as it was; commands
// that change the HSM need a logged-in officer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "admin_state.h"
#include "hsm_sim/codes.h"
#include "hsm_sim/node.h"
#include "node_state.h"
#include "orv/bytes.h"
#include "orv/wire.h"

namespace {

using namespace hsm_sim;
using Bytes = std::vector<uint8_t>;

uint32_t be32(const Bytes& b, size_t at) {
  return b.size() >= at + 4 ? (uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3])
                            : 0;
}

class AdminNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes init(32, 0);
    std::memcpy(init.data() + 16, "PARTITION_1", 11);
    Reply r = run(op::kAppInitialize, init, 20);
    const uint32_t nonce = be32(r.data, 4);
    app_ = be32(r.data, 16);
    Bytes oc;
    orv::WireWriter(oc).zeros(12).u32be(nonce).u32be(2).u16be(1).zeros(6).u32be(app_).zeros(4);
    session_ = be32(run(op::kOpenSession, oc, 20).data, 16);
  }
  void login(uint32_t type) {
    node_.inspect([&](NodeState& st) {
      auto& a = st.apps.at(app_);
      a.logged_in = true;
      a.login_user = 1;
      a.login_type = type;
    });
  }
  Reply run(uint16_t opcode, const Bytes& data, uint32_t rlen, uint16_t command_type = 0, uint16_t param2 = 0) {
    Command c;
    c.opcode = opcode;
    c.command_type = command_type;
    c.param2 = param2;
    c.rlen = rlen;
    c.data = data;
    c.sess_handle = session_;
    return node_.run(c, Origin{1, 0});
  }
  // A command header naming the session, then the fields.
  Bytes header(uint32_t flags = 0) {
    Bytes b;
    orv::WireWriter(b).zeros(8).u32be(flags).u32be(session_).zeros(4);
    return b;
  }
  Bytes chunk(uint32_t len, uint32_t total, uint32_t offset, uint32_t flags, const char* name = "PARTITION_1") {
    Bytes b = header();
    orv::WireWriter w(b);
    w.u32be(len).u32be(total).u32be(offset).u32be(flags);
    Bytes n(16, 0);
    std::memcpy(n.data(), name, std::strlen(name));
    w.bytes(n).zeros(len);
    return b;
  }
  Bytes private_data() {
    Bytes out;
    node_.inspect([&](NodeState& st) { out = AdminState::of(st).partition("PARTITION_1")->private_data; });
    return out;
  }

  NodeCore node_{NodeConfig{}, Settings{}};
  uint32_t app_ = 0, session_ = 0;
};

TEST_F(AdminNode, ChangesNeedAnOfficer) {
  EXPECT_EQ(run(admin_op::kZeroize, header(), 16).code, rc::kUserNotLoggedIn);
  login(user_type::kCryptoUser);
  for (uint16_t opcode : {admin_op::kZeroize, admin_op::kInitToken, admin_op::kCreatePartition, admin_op::kFwUpdateBegin,
                          admin_op::kStorageUpdate})
    EXPECT_EQ(run(opcode, header(), 16).code, rc::kCoNotLoggedIn) << opcode;
  login(user_type::kCryptoOfficer);
  EXPECT_EQ(run(admin_op::kZeroize, header(), 16).code, rc::kOk);
}

TEST_F(AdminNode, PrivateDataChunksThatDoNotAddUpAreRefused) {
  login(user_type::kCryptoOfficer);
  struct Case {
    Bytes req;
    uint32_t code;
  };
  const Case cases[] = {
      {chunk(10, 20, 0, 2), rc::kInvalidInput},           // no update begun
      {chunk(10, 0, 0, 3), rc::kInvalidInput},            // nothing in total
      {chunk(10, 5, 0, 3), rc::kInvalidInput},            // beyond the total
      {chunk(10, 20, 0, 3), rc::kInvalidInput},           // last chunk with bytes missing
      {chunk(10, 2u << 20, 0, 1), rc::kInvalidInput},     // too large
      {chunk(20, 20, 1u << 20, 3), rc::kInvalidInput},    // ends past the 1 MiB of private data
      {chunk(20, 20, 0xFFFFFF00u, 3), rc::kInvalidInput}, // ... far past it
      {chunk(10, 20, 0, 1, "NOPE"), rc::kInvalidPartition},
  };
  for (const auto& c : cases) EXPECT_EQ(run(admin_op::kStorageUpdate, c.req, 16).code, c.code);
  EXPECT_TRUE(private_data().empty());
  // A chunk whose declared length disagrees with the bytes sent.
  Bytes lying = chunk(10, 20, 0, 1);
  lying.resize(lying.size() - 1);
  EXPECT_EQ(run(admin_op::kStorageUpdate, lying, 16).code, rc::kInvalidInput);
  // Chunks out of order, then the last: stored once complete.
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 100, 1), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 95, 0), 16).code, rc::kInvalidInput);  // before the base
  EXPECT_TRUE(private_data().empty());
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 110, 1), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 100, 2), 16).code, rc::kInvalidInput);  // 110..119 missing
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 100, 1), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 110, 0), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kStorageUpdate, chunk(10, 20, 100, 2), 16).code, rc::kOk);
  EXPECT_EQ(private_data().size(), 120u);
  // A read far past the end gives no bytes.
  Bytes get = header();
  orv::WireWriter(get).u32be(100).u32be(0xFFFFFFF0u).raw("PARTITION_1\0\0\0\0\0", 16);
  Reply r = run(admin_op::kStorageGet, get, 116);
  EXPECT_EQ(r.code, rc::kOk);
  EXPECT_EQ(r.data.size(), 16u);
}

TEST_F(AdminNode, UpdatesCheckSizesAndOrder) {
  login(user_type::kCryptoOfficer);
  auto req = [&](uint32_t flags, uint32_t w20, uint32_t w24, size_t extra) {
    Bytes b = header(flags);
    orv::WireWriter(b).u32be(w20).u32be(w24).zeros(4).zeros(extra);
    return b;
  };
  EXPECT_EQ(run(admin_op::kFwUpdate, req(0, 0, 10, 10), 16).code, rc::kInvalidInput);  // no update begun
  EXPECT_EQ(run(admin_op::kFwUpdateEnd, req(0, 4, 0, 4), 16).code, rc::kInvalidInput);
  EXPECT_EQ(run(admin_op::kFwUpdateBegin, req(0, 0, 20, 0), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdate, req(0, 0, 10, 10), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdate, req(0, 0, 11, 11), 16).code, rc::kInvalidInput);  // past the size
  // The refused chunk ended the update: even a fitting chunk is refused now.
  EXPECT_EQ(run(admin_op::kFwUpdate, req(0, 0, 10, 10), 16).code, rc::kInvalidInput);
  EXPECT_EQ(run(admin_op::kFwUpdateBegin, req(8, 0, 10, 0), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdate, req(0, 0, 10, 10), 16).code, rc::kInvalidInput);  // other flags
  EXPECT_EQ(run(admin_op::kFwUpdateBegin, req(8, 0, 10, 0), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdate, req(8, 0, 10, 10), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdateEnd, req(8, 4, 0, 3), 16).code, rc::kInvalidInput);  // trailer short
  EXPECT_EQ(run(admin_op::kFwUpdateBegin, req(8, 0, 10, 0), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdate, req(8, 0, 10, 10), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdateEnd, req(8, 4, 0, 4), 16).code, rc::kOk);  // secure machine: no zeroisation
  EXPECT_EQ(run(admin_op::kFwUpdateBegin, req(2, 0, 0, 0), 16).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kFwUpdateEnd, req(0, 4, 0, 4), 16).code, admin_rc::kZeroize);
  // The zeroisation logged the officer out.
  EXPECT_EQ(run(admin_op::kFwUpdateBegin, req(0, 0, 0, 0), 16).code, rc::kUserNotLoggedIn);
}

TEST_F(AdminNode, AuditSignatureNeedsRecordsRead) {
  login(user_type::kCryptoOfficer);
  Bytes sign = header();
  orv::WireWriter(sign).zeros(4).u64be(0).u8(0).u8(1).zeros(6);
  EXPECT_EQ(run(admin_op::kAuditSign, sign, 312, admin_op::kAuditClass).code, admin_rc::kInvalidAuditLogState);
  Bytes read = header();
  orv::WireWriter(read).zeros(4).u64be(0).u64be(1).u32be(68).zeros(4);
  Reply r = run(admin_op::kAuditLogs, read, 24 + 68 * 128, admin_op::kAuditClass);
  ASSERT_EQ(r.code, rc::kOk);
  const uint32_t n = be32(r.data, 16);
  EXPECT_GE(n, 2u);  // application initialisation, session, the zeroise refusals ...
  EXPECT_EQ(r.data.size(), 24u + n * 128);
  // A number past what was read is refused; a reply length below one record returns none.
  Bytes far = header();
  orv::WireWriter(far).zeros(4).u64be(1000).u8(1).u8(1).zeros(6);
  EXPECT_EQ(run(admin_op::kAuditSign, far, 312, admin_op::kAuditClass).code, admin_rc::kInvalidAuditLogState);
  r = run(admin_op::kAuditLogs, read, 100, admin_op::kAuditClass);
  EXPECT_EQ(be32(r.data, 16), 0u);
  // The digest alone (this node has no firmware key to sign with), then its acknowledgement.
  Bytes digest_only = header();
  orv::WireWriter(digest_only).zeros(4).u64be(0).u8(0).u8(0).zeros(6);
  r = run(admin_op::kAuditSign, digest_only, 312, admin_op::kAuditClass);
  ASSERT_EQ(r.code, rc::kOk);
  EXPECT_EQ(run(admin_op::kAuditSign, sign, 312, admin_op::kAuditClass).code, admin_rc::kError);
  Bytes ack = header();
  ack.resize(308, 0);
  EXPECT_EQ(run(admin_op::kAuditAck, ack, 16, admin_op::kAuditClass).code, admin_rc::kInvalidAuditLogState);
  std::copy(r.data.begin() + 16, r.data.begin() + 48, ack.begin() + 20);
  EXPECT_EQ(run(admin_op::kAuditAck, ack, 16, admin_op::kAuditClass).code, rc::kOk);
}

TEST_F(AdminNode, ZeroisationRestoresTheConfiguredState) {
  login(user_type::kCryptoOfficer);
  Bytes create = header();
  orv::WireWriter(create).raw("PART_X\0\0\0\0\0\0\0\0\0\0", 16).u32be(1).u32be(2).u32be(3).u32be(0).zeros(20);
  ASSERT_EQ(run(admin_op::kCreatePartition, create, 32).code, rc::kOk);
  EXPECT_EQ(run(admin_op::kCreatePartition, create, 32).code, admin_rc::kPartitionExists);
  Bytes init = header();
  orv::WireWriter w(init);
  w.u32be(3).zeros(28).u32be(5).zeros(16).u32be(16).u32be(9).zeros(4).raw("grp", 3).zeros(29).raw("lab", 3).zeros(47);
  w.zeros(220 - init.size());
  ASSERT_EQ(run(admin_op::kInitToken, init, 16).code, rc::kOk);
  node_.inspect([&](NodeState& st) {
    EXPECT_EQ(st.cfg.label, "lab");
    EXPECT_EQ(st.settings.login_fail_limit, 5u);
    EXPECT_EQ(st.settings.max_password_length, 16u);
  });
  // Zero limits and lengths keep what the node has.
  Bytes keep = header();
  orv::WireWriter(keep).u32be(2).zeros(200);
  ASSERT_EQ(run(admin_op::kInitToken, keep, 16).code, rc::kOk);
  node_.inspect([&](NodeState& st) {
    EXPECT_EQ(st.settings.login_fail_limit, 5u);
    EXPECT_EQ(st.settings.min_password_length, 9u);
    EXPECT_EQ(st.cfg.fips_state, 2);
  });
  ASSERT_EQ(run(admin_op::kZeroize, header(), 16).code, rc::kOk);
  node_.inspect([&](NodeState& st) {
    EXPECT_EQ(st.cfg.label, "");
    EXPECT_EQ(st.settings.login_fail_limit, 20u);
    EXPECT_EQ(AdminState::of(st).partitions.size(), 1u);
    EXPECT_EQ(st.users.size(), 1u);
    EXPECT_FALSE(st.apps.at(app_).logged_in);
  });
}

// The shell's 212-byte initialisation request: refused for a wrong group password, an impossible
// setting or a caller who is no officer, leaving the node as it was; applied whole otherwise. The
// completion needs the partition's first officer.
TEST_F(AdminNode, ShellInitialisationRequestAndCompletion) {
  const auto request = [&](const char* group_password, uint32_t node_id, uint32_t max_pw) {
    Bytes b = header();
    b.resize(212, 0);
    orv::put_be32(b.data() + 20, 3);
    b[51] = 3;
    orv::put_be32(b.data() + 72, max_pw);
    orv::put_be32(b.data() + 76, 7);
    std::memcpy(b.data() + 84, "grp", 3);
    std::memcpy(b.data() + 116, "lab", 3);
    orv::put_be32(b.data() + 168, 1);
    orv::put_be32(b.data() + 176, node_id);
    std::memcpy(b.data() + 180, group_password, std::strlen(group_password));
    return b;
  };
  EXPECT_EQ(run(admin_op::kInitToken, request("KELP_TORVA", 5, 8), 16).code, rc::kUserNotLoggedIn);
  login(user_type::kCryptoOfficer);
  // Zeroisation leaves the partition zeroised (FIPS state -1).
  ASSERT_EQ(run(admin_op::kZeroize, header(), 16).code, rc::kOk);
  node_.inspect([&](NodeState& st) { EXPECT_EQ(st.cfg.fips_state, kFipsZeroised); });
  login(user_type::kCryptoOfficer);
  EXPECT_EQ(run(admin_op::kInitToken, request("KELP_TORVB", 5, 8), 16).code, rc::kInvalidAuthInput);
  EXPECT_EQ(run(admin_op::kInitToken, request("KELP_TORVA", 32, 8), 16).code, rc::kInvalidInput);
  EXPECT_EQ(run(admin_op::kInitToken, request("KELP_TORVA", 5, 33), 16).code, rc::kInvalidInput);
  node_.inspect([&](NodeState& st) { EXPECT_EQ(st.cfg.fips_state, kFipsZeroised); });
  ASSERT_EQ(run(admin_op::kInitToken, request("KELP_TORVA", 5, 8), 16).code, rc::kOk);
  node_.inspect([&](NodeState& st) {
    EXPECT_EQ(st.cfg.fips_state, 3);
    EXPECT_EQ(st.cfg.node_id, 5u);
    EXPECT_EQ(st.cfg.label, "lab");
    EXPECT_EQ(st.settings.max_password_length, 8u);
    EXPECT_EQ(st.settings.min_password_length, 7u);
    EXPECT_EQ(AdminState::of(st).kek_method, 1u);
    EXPECT_EQ(AdminState::of(st).init_flags, 3);
    EXPECT_EQ(AdminState::of(st).group_id, "grp");
  });
  // Completion needs a pre-officer besides the initial administrator.
  EXPECT_EQ(run(admin_op::kInitDone, header(), 16).code, rc::kCoNotLoggedIn) << "no pre-officer yet";
  node_.inspect([&](NodeState& st) {
    NodeState::User u;
    u.id = 77;
    u.type = user_type::kPreOfficer;
    u.name = "pco";
    st.users.emplace(u.id, u);
  });
  EXPECT_EQ(run(admin_op::kInitDone, header(), 16).code, rc::kOk);
}

// The key agreements refuse what is not a usable host key; a short hand-over is ignored.
TEST_F(AdminNode, KeyAgreementsRefuseBadHostKeys) {
  for (uint16_t opcode : {uint16_t{28}, uint16_t{29}}) {
    Bytes b = header();
    orv::WireWriter w(b);
    const std::string junk = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    w.u32be(static_cast<uint32_t>(32 + junk.size())).zeros(32).raw(junk.data(), junk.size());
    EXPECT_EQ(run(opcode, b, 2048).code, rc::kInvalidInput) << opcode;
    Bytes cut = header();
    orv::WireWriter(cut).u32be(100).zeros(32);
    EXPECT_EQ(run(opcode, cut, 2048).code, rc::kInvalidInput) << opcode;
  }
}

}  // namespace
