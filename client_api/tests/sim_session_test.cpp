// Applications, sessions, login and users through the API's direct forms against a running
// simulated HSM node (hsm_sim), reached over TLS by the client_api_simsend send path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/thread_table.h"
#include "orv/wire.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_session.h"

namespace {

using vorlin::simtest::Bytes;
using vorlin::simtest::encrypt_password;
using vorlin::simtest::SimNode;
using vorlin::simtest::TempDir;
namespace ss = vorlin::simsend;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "quillfen";
constexpr uint32_t kFailLimit = 3;

// Result codes of the node.
constexpr uint32_t kAppNotInitialized = 0x8A;
constexpr uint32_t kSessionHandleInvalid = 0x90;
constexpr uint32_t kUserAlreadyLoggedIn = 0x9F;
constexpr uint32_t kUserNotLoggedIn = 0xA0;
constexpr uint32_t kCoNotLoggedIn = 0xA1;
constexpr uint32_t kUserLoginFailure = 0xA3;
constexpr uint32_t kUserLoginFailCount = 0xA4;
constexpr uint32_t kUserExists = 0xA6;
constexpr uint32_t kUserDoesNotExist = 0xCE;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct UserRecord {
  uint32_t id = 0;
  uint32_t type = 0;
  std::string name;
  uint32_t failures = 0;
};

// Stands in for the daemon connection a thread record needs; the requests themselves go over TLS.
int null_daemon() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

class SimSession : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<SimNode>(dir_);
    ASSERT_NE(node_->port(), 0) << "hsm_sim did not become ready";
    const std::string pki = ORV_TEST_PKI_DIR;
    ss::Endpoint ep;
    ep.address = "127.0.0.1";
    ep.port = node_->port();
    ep.ca_file = pki + "/ca.crt";
    ep.cert_file = pki + "/client.crt";
    ep.key_file = pki + "/client.key";
    std::string why;
    ASSERT_TRUE(ss::connect(ep, &why)) << why;
    ASSERT_NO_FATAL_FAILURE(server_information());
  }
  void TearDown() override {
    ss::disconnect();
    node_.reset();
    OPENSSL_cleanse(pek_.data(), pek_.size());
  }

  // Message 244 (no API function sends it): the 64-byte server details, whose bytes 24-55 are
  // the node's password-encryption key.
  void server_information() {
    Bytes msg;
    orv::WireWriter w(msg);
    w.u32le(0).u32le(0x7E000001u).u32le(0).u32le(0);     // status, req_id, handles
    w.u16le(48).u16le(0).u16le(0).u16le(0);               // in_len, out_len, opcode, pending
    w.u64le(0).u64le(0).u64le(0);                         // pending_req, inconnid, op_ctx
    w.u8(244).u8(0).u8(0).u8(0).u8(0).u8(1).u16le(0);     // msg_type ... srv_flag 1, out_len2
    w.zeros(48);                                          // value 0, then zero
    ASSERT_TRUE(w.ok());
    uint32_t rc = 0;
    auto rep = ss::exchange(msg, &rc);
    ASSERT_TRUE(rep.has_value()) << std::hex << rc;
    ASSERT_EQ(rep->header.status, 0u);
    ASSERT_GE(rep->payload.size(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rep->payload.data())), "PARTITION_1");
    pek_.assign(rep->payload.begin() + 24, rep->payload.begin() + 56);
    OPENSSL_cleanse(rep->payload.data(), rep->payload.size());
  }

  // Application and one read-write session, through the API.
  void start(uint32_t& app, uint32_t& session) {
    uint8_t nonce[4] = {};
    ASSERT_EQ(Vqx2Initialize6(0, 0, "PARTITION_1", &app, nonce), 0u);
    nonce_ = be32(nonce);
    ASSERT_EQ(Vqx2OpenSession2(app, &session), 0u);
  }

  uint32_t login(uint32_t session, uint32_t type, const std::string& name, const std::string& pw) {
    const Bytes block = encrypt_password(pek_, pw, session, nonce_);
    return Vqx2LoginHSM(session, type, name.c_str(), static_cast<uint32_t>(name.size()),
                        block.data(), static_cast<uint32_t>(block.size()));
  }

  uint32_t change_password(uint32_t session, uint32_t type, const std::string& name,
                           const std::string& pw) {
    const Bytes block = encrypt_password(pek_, pw, session, nonce_);
    return Vqx2ChangeUserPswd(session, type, name.c_str(), static_cast<uint32_t>(name.size()),
                              block.data(), static_cast<uint32_t>(block.size()), nullptr, nullptr);
  }

  uint32_t create_user(uint32_t session, uint32_t type, const std::string& name,
                       const std::string& pw) {
    const Bytes block = encrypt_password(pek_, pw, session, nonce_);
    return Vqx2CreateUser(session, type, name.c_str(), static_cast<uint32_t>(name.size()),
                          block.data(), static_cast<uint32_t>(block.size()));
  }

  std::vector<UserRecord> list_users(uint32_t session) {
    std::vector<uint8_t> records(200 * VORLIN_USER_INFO_SIZE, 0xCC);
    uint32_t count = 200;
    uint32_t next = 0xFFFFFFFFu;
    const uint32_t rc = Vqx2ListUsers(session, 0, records.data(), &count, &next);
    EXPECT_EQ(rc, 0u);
    std::vector<UserRecord> out;
    if (rc != 0 || count > 200) return out;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* r = records.data() + i * VORLIN_USER_INFO_SIZE;
      UserRecord u;
      u.id = be32(r);
      u.type = be32(r + 4);
      u.name.assign(reinterpret_cast<const char*>(r + 8), strnlen(reinterpret_cast<const char*>(r + 8), 32));
      u.failures = be32(r + 40) & 0x3FFFFFFFu;
      out.push_back(u);
    }
    return out;
  }

  // The listed record of one user (an empty record, and a test failure, when it is not listed).
  UserRecord user(uint32_t session, const std::string& name) {
    const auto users = list_users(session);
    if (const UserRecord* u = find(users, name)) return *u;
    ADD_FAILURE() << name << " is not listed";
    return {};
  }

  static const UserRecord* find(const std::vector<UserRecord>& users, const std::string& name) {
    for (const auto& u : users)
      if (u.name == name) return &u;
    return nullptr;
  }

  TempDir dir_;
  std::unique_ptr<SimNode> node_;
  Bytes pek_;
  uint32_t nonce_ = 0;
};

TEST_F(SimSession, ApplicationSessionsOpenCloseAndFinalise) {
  uint32_t app = 0;
  uint8_t nonce[4] = {};
  ASSERT_EQ(Vqx2Initialize6(0, 0, "PARTITION_1", &app, nonce), 0u);
  EXPECT_NE(app & 0x3FFFC000u, 0u);  // an application slot
  EXPECT_EQ(app & 0x3FFFu, 0u);      // no session part
  EXPECT_EQ(app >> 30, 0u);          // device 0

  // A second application gets its own slot.
  uint32_t app2 = 0;
  ASSERT_EQ(Vqx2Initialize3(0, 0, "PARTITION_1", &app2), 0u);
  EXPECT_NE(app2, app);

  uint32_t s1 = 0, s2 = 0;
  ASSERT_EQ(Vqx2OpenSession2(app, &s1), 0u);
  ASSERT_EQ(Vqx2OpenSession3(app, FLAG_RW_SESSION, &s2), 0u);
  EXPECT_EQ(s1 & 0x3FFFC000u, app & 0x3FFFC000u);
  EXPECT_EQ(s2 & 0x3FFFC000u, app & 0x3FFFC000u);
  EXPECT_NE(s1, s2);
  EXPECT_NE(s1 & 0x3FFFu, 0u);

  EXPECT_EQ(Vqx2CloseSession(s1), 0u);
  EXPECT_EQ(Vqx2CloseSession(s1), kSessionHandleInvalid);
  EXPECT_EQ(Vqx2CloseSession2(s2, 0, nullptr), 0u);

  // An application the node never gave out has no sessions.
  uint32_t none = 0;
  EXPECT_EQ(Vqx2OpenSession2(0x3FF << 14, &none), kAppNotInitialized);

  // Finalising needs the library's per-thread state.
  vorlin::detail::set_daemon_transport(&null_daemon, nullptr);
  ASSERT_EQ(Vqx2SDKInit(0, 0), 0u);
  EXPECT_EQ(Vqx2Shutdown3(app2, 0, 0), 0u);
  EXPECT_EQ(Vqx2OpenSession2(app2, &none), kAppNotInitialized);
  EXPECT_EQ(Vqx2OpenSession2(app, &s1), 0u);  // the other application is untouched
  Vqx2SDKCleanup();
  vorlin::detail::set_daemon_transport(nullptr, nullptr);
}

TEST_F(SimSession, InitialAdministratorLogsInAndOut) {
  uint32_t app = 0, s = 0;
  ASSERT_NO_FATAL_FAILURE(start(app, s));

  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, "not-the-password"), kUserLoginFailure);
  EXPECT_EQ(user(s, kAdmin).failures, 1u);
  EXPECT_EQ(user(s, kAdmin).type, uint32_t{QD_CRYPTO_PRE_OFFICER});

  // The block is bound to the session it was encrypted for.
  uint32_t other = 0;
  ASSERT_EQ(Vqx2OpenSession2(app, &other), 0u);
  const Bytes foreign = encrypt_password(pek_, kAdminPassword, other, nonce_);
  EXPECT_EQ(Vqx2LoginHSM(s, QD_CRYPTO_PRE_OFFICER, kAdmin, 5, foreign.data(),
                         static_cast<uint32_t>(foreign.size())),
            kUserLoginFailure);

  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, kAdminPassword), 0u);
  EXPECT_EQ(user(s, kAdmin).failures, 0u);  // a good login clears the count
  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, kAdminPassword), kUserAlreadyLoggedIn);

  EXPECT_EQ(Vqx2LogoutHSM2(s), 0u);
  EXPECT_EQ(Vqx2LogoutHSM2(s), kUserNotLoggedIn);
  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, "nobody", kAdminPassword), kUserDoesNotExist);
  EXPECT_EQ(Vqx2CloseSession(s), 0u);
  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, kAdminPassword), kSessionHandleInvalid);
}

TEST_F(SimSession, WrongPasswordsLockTheUser) {
  uint32_t app = 0, s = 0;
  ASSERT_NO_FATAL_FAILURE(start(app, s));
  for (uint32_t i = 1; i < kFailLimit; ++i)
    EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, "wrong-password"), kUserLoginFailure) << i;
  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, "wrong-password"), kUserLoginFailCount);
  // Locked: the right password no longer helps.
  EXPECT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, kAdminPassword), kUserLoginFailCount);
  EXPECT_EQ(user(s, kAdmin).failures, kFailLimit);
}

TEST_F(SimSession, OfficerManagesUsersAndPasswords) {
  uint32_t app = 0, s = 0;
  ASSERT_NO_FATAL_FAILURE(start(app, s));
  ASSERT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, kAdminPassword), 0u);

  // A pre-officer manages no users until it has set its own password.
  EXPECT_EQ(create_user(s, QD_CRYPTO_USER, "alice", "alice-pass-1"), kCoNotLoggedIn);
  ASSERT_EQ(change_password(s, QD_CRYPTO_PRE_OFFICER, kAdmin, "officer-pass-1"), 0u);
  EXPECT_EQ(user(s, kAdmin).type, uint32_t{QD_CRYPTO_OFFICER});

  ASSERT_EQ(create_user(s, QD_CRYPTO_USER, "alice", "alice-pass-1"), 0u);
  EXPECT_EQ(create_user(s, QD_CRYPTO_USER, "alice", "alice-pass-2"), kUserExists);
  ASSERT_EQ(create_user(s, QD_CRYPTO_OFFICER, "bob_2", "bob-pass-0001"), 0u);

  auto users = list_users(s);
  ASSERT_EQ(users.size(), 3u);
  ASSERT_NE(find(users, "alice"), nullptr);
  ASSERT_NE(find(users, "bob_2"), nullptr);
  EXPECT_EQ(find(users, "alice")->type, uint32_t{QD_CRYPTO_USER});
  EXPECT_EQ(find(users, "bob_2")->type, uint32_t{QD_CRYPTO_OFFICER});
  EXPECT_NE(find(users, "alice")->id, find(users, "bob_2")->id);

  // The officer sets alice's password; the new one works, the old one does not.
  ASSERT_EQ(change_password(s, QD_CRYPTO_USER, "alice", "alice-pass-3"), 0u);
  uint32_t s2 = 0;
  ASSERT_EQ(Vqx2OpenSession2(app, &s2), 0u);
  ASSERT_EQ(Vqx2LogoutHSM2(s), 0u);
  EXPECT_EQ(login(s2, QD_CRYPTO_USER, "alice", "alice-pass-1"), kUserLoginFailure);
  EXPECT_EQ(login(s2, QD_CRYPTO_USER, "alice", "alice-pass-3"), 0u);
  ASSERT_EQ(Vqx2LogoutHSM2(s2), 0u);

  ASSERT_EQ(login(s, QD_CRYPTO_OFFICER, kAdmin, "officer-pass-1"), 0u);
  EXPECT_EQ(Vqx2DeleteUser(s, QD_CRYPTO_USER, "alice", 5), 0u);
  EXPECT_EQ(Vqx2DeleteUser(s, QD_CRYPTO_USER, "alice", 5), kUserDoesNotExist);
  users = list_users(s);
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(find(users, "alice"), nullptr);
  ASSERT_EQ(Vqx2LogoutHSM2(s), 0u);
  EXPECT_EQ(login(s, QD_CRYPTO_USER, "alice", "alice-pass-3"), kUserDoesNotExist);
}

// A list reply cut short by the server, to every length below its fixed head, is an error: it
// is never read as a list of zero entries.
TEST_F(SimSession, ListRepliesCutShortAreErrorsNotEmptyLists) {
  uint32_t app = 0, s = 0;
  ASSERT_NO_FATAL_FAILURE(start(app, s));
  ASSERT_EQ(login(s, QD_CRYPTO_PRE_OFFICER, kAdmin, kAdminPassword), 0u);
  ASSERT_EQ(change_password(s, QD_CRYPTO_PRE_OFFICER, kAdmin, "officer-pass-1"), 0u);
  auto cut = [&](uint16_t opcode, uint32_t length) {
    const nlohmann::json r = node_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", opcode}, {"action", "short"},
                                   {"length", length}, {"count", 1}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  };
  std::vector<uint8_t> records(200 * VORLIN_USER_INFO_SIZE);
  // Listing users: a 24-byte head (response header, next id, total).
  for (uint32_t length = 0; length < 24; ++length) {
    ASSERT_NO_FATAL_FAILURE(cut(QD_LIST_USERS, length));
    uint32_t count = 200, next = 0;
    EXPECT_EQ(Vqx2ListUsers(s, 0, records.data(), &count, &next), uint32_t{BRENNMOORVALEX_INVALID_MSG}) << length;
    ASSERT_NO_FATAL_FAILURE(cut(QD_LIST_USERS, length));
    count = 0;
    EXPECT_EQ(Vqx2ListUsers(s, 0, nullptr, &count, &next), uint32_t{BRENNMOORVALEX_INVALID_MSG}) << length;
  }
  // The users' records cut short of what the head announces.
  ASSERT_NO_FATAL_FAILURE(cut(QD_LIST_USERS, 24 + VORLIN_USER_INFO_SIZE - 1));
  uint32_t count = 200, next = 0;
  EXPECT_NE(Vqx2ListUsers(s, 0, records.data(), &count, &next), 0u);
  // Counting and listing keys: a 24-byte head (response header, count, pad).
  for (uint32_t length = 0; length < VORLIN_FIND_HEAD_SIZE; ++length) {
    ASSERT_NO_FATAL_FAILURE(cut(QD_FIND_ALL_OBJECTS, length));
    uint32_t keys = 0;
    EXPECT_EQ(Vqx2FindAllKeys(s, 0, &keys), uint32_t{BRENNMOORVALEX_INVALID_MSG}) << length;
  }
  // Whole replies are read as before.
  count = 200;
  ASSERT_EQ(Vqx2ListUsers(s, 0, records.data(), &count, &next), 0u);
  EXPECT_EQ(count, 1u);
  uint32_t keys = 99;
  EXPECT_EQ(Vqx2FindAllKeys(s, 0, &keys), 0u);
  EXPECT_EQ(keys, 0u);
}

TEST_F(SimSession, ANodeThatGoesAwayEndsTheRequest) {
  uint32_t app = 0, s = 0;
  ASSERT_NO_FATAL_FAILURE(start(app, s));
  node_->stop();
  const uint32_t rc = Vqx2CloseSession(s);
  EXPECT_TRUE(rc == BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN || rc == BRENNMOORVALEX_SOCKET_SND_ERROR)
      << std::hex << rc;
  // The broken connection is dropped: later requests fail at once.
  EXPECT_FALSE(ss::connected());
  EXPECT_EQ(Vqx2CloseSession(s), uint32_t{BRENNMOORVALEX_SOCKET_CONNECT});
}

}  // namespace
