/*
 * Drives a NodeCore in process: the tests build Command payloads byte by byte, hand them to run()
 * with an Origin and check the reply code and the words at fixed offsets. The fixture first
 * initialises an application, whose reply gives the nonce and the application handle, and then
 * opens a session with both. Logins, user management and listings build on that session, because a
 * password block is encrypted with the node's key and bound to a session handle and the nonce.
 * Other tests call server_info, e2e_init and the closing calls directly to follow linked channels
 * through set-up, authorisation and teardown. The last two check password block decryption alone
 * and certificate retrieval on a node of their own.
 */
#include "hsm_sim/node.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "hsm_sim/codes.h"
#include "key_store.h"
#include "node_state.h"
#include "orv/wire.h"
#include "test_support.h"

namespace hsm_sim {
namespace {

using test::Bytes;

// Needs at + 4 bytes in the span. subspan does not check its range, so the EXPECT cannot catch a
// reply that is too short; check the reply size first where a short one is possible.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  orv::WireReader r(b.subspan(at, 4));
  uint32_t v = 0;
  EXPECT_TRUE(r.u32be(v));
  return v;
}

// The inputs are joined without separators into one payload, so {header, block} and a single
// buffer with the same bytes make the same command. rlen is the reply size the sender expects; a
// reply that does not fit is answered with kResultSize.
Command cmd(uint16_t opcode, std::vector<Bytes> inputs, uint32_t rlen = 16, uint32_t sess = 0) {
  Command c;
  c.opcode = opcode;
  c.rlen = rlen;
  c.sess_handle = sess;
  for (auto& i : inputs) c.data.insert(c.data.end(), i.begin(), i.end());
  return c;
}

// A node with one application and one plain session, as a client sees it after start-up.
class NodeTest : public ::testing::Test {
 protected:
  // The order matters: open_session() puts nonce_ and app_ into its request, so both must have
  // been read from the initialise reply (offsets 4 and 16) before it runs. The request is 32 bytes
  // with the partition name in the second half.
  NodeTest() : node_(make_config(), make_settings()) {
    Bytes init(32, 0);
    std::memcpy(init.data() + 16, "PARTITION_1", 11);
    Reply r = node_.run(cmd(op::kAppInitialize, {init}, 20), Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.data.size(), 20u);
    nonce_ = be32(r.data, 4);
    app_ = be32(r.data, 16);
    session_ = open_session();
  }

  static NodeConfig make_config() {
    NodeConfig c;
    c.node_id = 3;
    c.zone_id = 1;
    return c;
  }
  static Settings make_settings() {
    Settings s;
    s.admin_password = "quillfen";
    // With a limit of 3, the third wrong password is the one that answers kUserLoginFailCount.
    // Tests that provoke refusals and then log in as the same user must stay below it.
    s.login_fail_limit = 3;
    return s;
  }

  // Builds a 36-byte request with the nonce at offset 12 and the application handle at 28; the new
  // handle is at offset 16 of the 20-byte reply. session_ is left alone, so a test can open a
  // second session beside the fixture's own.
  uint32_t open_session() {
    Bytes oc;
    orv::WireWriter(oc).zeros(12).u32be(nonce_).u32be(2).u16be(1).zeros(6).u32be(app_).zeros(4);
    Reply r = node_.run(cmd(op::kOpenSession, {oc}, 20, app_), Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    return be32(r.data, 16);
  }

  // Encrypts the password for the same session that the command names, so a mismatch between the
  // two has to be built by hand. Zero for sess or nonce selects the fixture's value, which means
  // this helper cannot send a zero handle or nonce.
  uint32_t login(uint32_t type, const std::string& name, const std::string& pw,
                 uint32_t sess = 0, uint32_t nonce = 0, bool nonce_le = false) {
    if (sess == 0) sess = session_;
    if (nonce == 0) nonce = nonce_;
    Bytes block = test::encrypt_password(node_.pek(), pw, sess, nonce, nonce_le);
    return node_.run(cmd(op::kLogin, test::login_inputs(sess, type, name, block)), Origin{conn_, 0})
        .code;
  }
  uint32_t logout() {
    return node_.run(cmd(op::kLogout, {test::session_header(session_)}), Origin{conn_, 0}).code;
  }
  // An empty password sends the user command alone, with a block length of 0, as deletion needs.
  // Otherwise the encrypted block follows the command and its size is announced in it. The block
  // is bound to session_, so the acting user must be logged in there.
  uint32_t user_op(uint16_t opcode, uint32_t type, const std::string& name, const std::string& pw) {
    std::vector<Bytes> in;
    if (pw.empty()) {
      in = {test::user_command(0, session_, type, name, 0)};
    } else {
      Bytes block = test::encrypt_password(node_.pek(), pw, session_, nonce_);
      in = {test::user_command(0, session_, type, name, static_cast<uint32_t>(block.size())), block};
    }
    return node_.run(cmd(opcode, in), Origin{conn_, 0}).code;
  }
  // One page of the user list: (word 16, word 20, names).
  std::tuple<uint32_t, uint32_t, std::vector<std::string>> list(uint32_t start, uint32_t count) {
    // The reply has a 24-byte head and 44 bytes for each user, so a request for 10 users allows
    // for 24 + 440 = 464 bytes. The node may return fewer than asked, so the size check uses the
    // count in the reply.
    Bytes lc = test::session_header(session_);
    orv::WireWriter(lc).u32be(start).u32be(count);
    Reply r = node_.run(cmd(op::kListUsers, {lc}, 24 + 44 * count), Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    std::vector<std::string> names;
    const uint32_t n = be32(r.data, 20);
    EXPECT_EQ(r.data.size(), 24 + 44u * n);
    for (uint32_t i = 0; i < n; ++i) {
      // The name starts 8 bytes into the record and its field is 32 bytes wide. strnlen stops at
      // that width, so a name that fills the field without a terminating zero does not run on into
      // the next word.
      const uint8_t* p = r.data.data() + 24 + 44 * i + 8;
      names.emplace_back(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 32));
    }
    return {be32(r.data, 16), n, names};
  }
  // Activates the initial administrator and logs in as crypto officer.
  void become_officer() {
    // The password change is what turns the pre-officer into a crypto officer, and the session
    // stays logged in, so callers can manage users at once. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(login(user_type::kPreOfficer, "admin", "quillfen"), 0u);
    ASSERT_EQ(user_op(op::kChangePassword, user_type::kPreOfficer, "admin", "new-secret-1"), 0u);
  }

  NodeCore node_;
  // Chosen by the fixture, not obtained from new_connection(). Tests that need further connections
  // use other numbers.
  uint64_t conn_ = 1;
  uint32_t nonce_ = 0;
  uint32_t app_ = 0;
  uint32_t session_ = 0;
};

// The low 14 bits of a handle number the session and the next 16 bits the application. Slot 1
// gives 1 << 14 = 0x4000 with a session part of zero, and a session of that application keeps
// those bits and adds a non-zero low part.
TEST_F(NodeTest, ApplicationAndSessionHandlesShareTheApplicationBits) {
  EXPECT_NE(nonce_, 0u);
  EXPECT_EQ(app_ & 0x3FFF, 0u);
  EXPECT_NE(app_ & 0x3FFFC000, 0u);
  EXPECT_EQ(session_ & 0x3FFFC000, app_);
  EXPECT_NE(session_ & 0x3FFF, 0u);
}

TEST_F(NodeTest, InitialAdministratorLogsInWithConfiguredPassword) {
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen"), 0u);
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen"), rc::kUserAlreadyLoggedIn);
  // The login state is looked at before the user type: on a session without a login the same
  // request gets kUserLoginFailure, because admin is not a crypto user.
  EXPECT_EQ(login(user_type::kCryptoUser, "admin", "quillfen"), rc::kAnotherUserLoggedIn);
  EXPECT_EQ(logout(), 0u);
  EXPECT_EQ(logout(), rc::kUserNotLoggedIn);
  // The nonce may also come in host byte order.
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen", 0, 0, true), 0u);
}

TEST_F(NodeTest, PasswordBlockMustNameThisSessionAndNonce) {
  // login() puts the altered nonce into the block only; the command itself carries no nonce, so
  // the refusal comes from the decrypted content.
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen", session_, nonce_ ^ 1),
            rc::kUserLoginFailure);
  const uint32_t other = open_session();
  Bytes block = test::encrypt_password(node_.pek(), "quillfen", other, nonce_);
  // Block made for another session than the one the command names.
  Reply r = node_.run(cmd(op::kLogin, test::login_inputs(session_, 6, "admin", block)), Origin{conn_, 0});
  EXPECT_EQ(r.code, rc::kUserLoginFailure);
  // At most two failures precede this login, one below the limit, so the account is still open. It
  // also shows that a second session of the same application works with the same nonce.
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen", other), 0u);
}

TEST_F(NodeTest, AnOfficerSetsTheNodeIdThatPartitionInformationShows) {
  // The session header takes 20 bytes and the node id the next 4. Resizing to 20 therefore cuts
  // off exactly the id, which makes the short request tested below.
  const auto set_id = [&](uint32_t id, size_t size = 24) {
    Bytes in = test::session_header(session_);
    orv::WireWriter(in).u32be(id);
    in.resize(size);
    return node_.run(cmd(47, {in}), Origin{conn_, 0}).code;
  };
  const auto partition_node_id = [&] {
    Bytes pc = test::session_header(session_);
    pc.resize(36);
    std::memcpy(pc.data() + 20, "PARTITION_1", 11);
    Reply r = node_.run(cmd(op::kPartitionInfo, {pc}, 264), Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    // The node id sits at offset 112 of the reply. 0xFFFFFFFF stands for a reply of the wrong size
    // and equals no id the test expects, so the comparison fails without reading past the data.
    return r.data.size() == 264 ? be32(r.data, 16 + 96) : 0xFFFFFFFFu;
  };
  EXPECT_EQ(partition_node_id(), 3u);
  EXPECT_EQ(set_id(5), rc::kUserNotLoggedIn) << "nobody logged in";
  ASSERT_EQ(login(user_type::kPreOfficer, "admin", "quillfen"), 0u);
  EXPECT_EQ(set_id(5), rc::kCoNotLoggedIn) << "a pre-officer is no officer yet";
  ASSERT_EQ(user_op(op::kChangePassword, user_type::kPreOfficer, "admin", "new-secret-1"), 0u);
  // Valid ids run from 0 to 31: 32 is the first one refused, and both ends of the range are
  // accepted below. The id is read again after the refusals to show that they changed nothing.
  EXPECT_EQ(set_id(32), rc::kInvalidInput);
  EXPECT_EQ(set_id(5, 20), rc::kInvalidInput) << "a request without the node id";
  EXPECT_EQ(partition_node_id(), 3u);
  EXPECT_EQ(set_id(31), 0u);
  EXPECT_EQ(partition_node_id(), 31u);
  EXPECT_EQ(set_id(0), 0u);
  EXPECT_EQ(partition_node_id(), 0u);
}

TEST_F(NodeTest, FailedLoginsLockTheUserAtTheLimit) {
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "wrong-one"), rc::kUserLoginFailure);
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "wrong-two"), rc::kUserLoginFailure);
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "wrong-three"), rc::kUserLoginFailCount);
  // Locked: even the right password is refused.
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen"), rc::kUserLoginFailCount);
  auto [remaining, n, names] = list(0, 10);
  ASSERT_EQ(n, 1u);
  Bytes lc = test::session_header(session_);
  // Asks for a single record, 24 + 44 = 68 bytes, because list() does not return the failure
  // counter. That is in the low 30 bits of the word at offset 40 of the record, hence the mask. It
  // is 3 after four attempts: a login refused because of the lock is not counted.
  orv::WireWriter(lc).u32be(0).u32be(1);
  Reply r = node_.run(cmd(op::kListUsers, {lc}, 68), Origin{conn_, 0});
  EXPECT_EQ(be32(r.data, 24 + 40) & 0x3FFFFFFF, 3u);
}

TEST_F(NodeTest, UnknownUserAndWrongTypeAreRefused) {
  EXPECT_EQ(login(user_type::kCryptoUser, "nobody", "whatever1"), rc::kUserDoesNotExist);
  // The right password with the wrong type gets the same code as a wrong password, whereas a type
  // value the node does not know, such as 9, has a code of its own.
  EXPECT_EQ(login(user_type::kCryptoUser, "admin", "quillfen"), rc::kUserLoginFailure);
  EXPECT_EQ(login(9, "admin", "quillfen"), rc::kUnknownUserType);
}

TEST_F(NodeTest, PreOfficerBecomesOfficerAndManagesUsers) {
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "alice", "alice-pass"),
            rc::kUserNotLoggedIn);
  become_officer();
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "alice", "alice-pass"), 0u);
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "alice", "alice-pass"), rc::kUserExists);
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "bad-name", "alice-pass"),
            rc::kInvalidInput);
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "bob", "short"),
            rc::kPasswordLengthMismatch);
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kPco, "carol", "carol-pass"), rc::kInvalidUserType);
  EXPECT_EQ(logout(), 0u);
  // The administrator is now a crypto officer with the new password.
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "new-secret-1"), rc::kUserLoginFailure);
  // Together with the line before, this makes two failures for admin, still under the limit of 3,
  // so the correct login that follows is accepted. A further refusal added here would lock the
  // account.
  EXPECT_EQ(login(user_type::kCryptoOfficer, "admin", "quillfen"), rc::kUserLoginFailure);
  EXPECT_EQ(login(user_type::kCryptoOfficer, "admin", "new-secret-1"), 0u);
  // An officer sets another user's password without giving the old one; the request carries only
  // the new password.
  EXPECT_EQ(user_op(op::kChangePassword, user_type::kCryptoUser, "alice", "alice-pass-2"), 0u);
  // The type in a delete request must match the stored user: alice is a crypto user, so naming her
  // as an officer is refused. The officer's own account is refused too while it is the one logged
  // in.
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoOfficer, "alice", ""), rc::kUserTypeInvalid);
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoOfficer, "admin", ""),
            rc::kLoggedInUserChangeDenied);
  EXPECT_EQ(logout(), 0u);
  EXPECT_EQ(login(user_type::kCryptoUser, "alice", "alice-pass"), rc::kUserLoginFailure);
  EXPECT_EQ(login(user_type::kCryptoUser, "alice", "alice-pass-2"), 0u);
  // A crypto user may change its own password but manages nobody else.
  EXPECT_EQ(user_op(op::kChangePassword, user_type::kCryptoUser, "alice", "alice-pass-3"), 0u);
  EXPECT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "dave", "dave-pass"), rc::kCoNotLoggedIn);
  EXPECT_EQ(user_op(op::kChangePassword, user_type::kCryptoOfficer, "admin", "xxxxxxxxx"),
            rc::kCoNotLoggedIn);
  EXPECT_EQ(logout(), 0u);
  EXPECT_EQ(login(user_type::kCryptoOfficer, "admin", "new-secret-1"), 0u);
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoUser, "alice", ""), 0u);
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoUser, "alice", ""), rc::kUserDoesNotExist);
}

// A crypto user that owns an object of the key store is not deleted (0xC7, as for the partition's
// primary officer); once the object is gone it is. Only crypto users are held back this way.
TEST_F(NodeTest, ACryptoUserOwningObjectsIsNotDeleted) {
  become_officer();
  ASSERT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "alice", "alice-pass"), 0u);
  ASSERT_EQ(user_op(op::kCreateUser, user_type::kCryptoOfficer, "olga", "olga-pass-1"), 0u);
  uint32_t alice = 0, olga = 0, handle = 0;
  // Objects are put straight into the node's state, as ownership is all that matters here. Alice
  // and olga get one each, but only alice's handle is kept, because olga's object does not hold
  // back her deletion. An ASSERT that fails in here leaves just the lambda.
  node_.inspect([&](NodeState& st) {
    for (const auto& [id, u] : st.users) {
      if (u.name == "alice") alice = id;
      if (u.name == "olga") olga = id;
    }
    auto& ks = keys::KeyStore::of(st);
    for (uint32_t owner : {alice, olga}) {
      keys::KeyObject o;
      o.owner = owner;
      auto stored = ks.insert(std::move(o), false);
      ASSERT_TRUE(stored);
      if (owner == alice) handle = (*stored)->handle;
    }
  });
  ASSERT_NE(alice, 0u);
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoUser, "alice", ""), rc::kPcoDeletionDenied);
  // The three are admin, alice and olga. At the end only admin is left.
  EXPECT_EQ(std::get<1>(list(0, 10)), 3u) << "nothing was deleted";
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoOfficer, "olga", ""), 0u);
  node_.inspect([&](NodeState& st) { EXPECT_TRUE(keys::KeyStore::of(st).erase(handle)); });
  EXPECT_EQ(user_op(op::kDeleteUser, user_type::kCryptoUser, "alice", ""), 0u);
  EXPECT_EQ(std::get<1>(list(0, 10)), 1u);
}

TEST_F(NodeTest, UserListPagesFromTheLastIdSeen) {
  become_officer();
  for (int i = 0; i < 249; ++i) {
    ASSERT_EQ(user_op(op::kCreateUser, user_type::kCryptoUser, "user_" + std::to_string(i),
                      "password" + std::to_string(i)),
              0u);
  }
  // 250 users. The first answer to a request for no records gives the total.
  auto [total, none, n0] = list(0, 0);
  // Word 16 counts the users after the start id, including those on the page itself. From 0 that
  // is 250 whatever the page size; from 200 it is 50, equal to the page count, which tells a
  // client to stop.
  EXPECT_EQ(total, 250u);
  EXPECT_EQ(none, 0u);
  auto [remaining1, n1, names1] = list(0, 200);
  EXPECT_EQ(remaining1, 250u);
  EXPECT_EQ(n1, 200u);  // more to come: the page count differs from word 16
  EXPECT_EQ(names1.front(), "admin");
  // The start is a user id, not an index. 200 works as both here because nobody was deleted, so
  // the first page ended with id 200.
  auto [remaining2, n2, names2] = list(200, 200);
  EXPECT_EQ(remaining2, 50u);
  EXPECT_EQ(n2, 50u);   // last page: the counts agree
  EXPECT_EQ(names2.back(), "user_248");
  Bytes lc = test::session_header(session_);
  // A page holds at most 200 records. The request for 201 is built by hand because list() expects
  // success, and its rlen is large enough that the refusal can only concern the count.
  orv::WireWriter(lc).u32be(0).u32be(201);
  EXPECT_EQ(node_.run(cmd(op::kListUsers, {lc}, 24 + 44 * 201), Origin{conn_, 0}).code,
            rc::kInvalidInput);
}

TEST_F(NodeTest, ReplyLargerThanTheSenderExpectsIsRefused) {
  Bytes lc = test::session_header(session_);
  orv::WireWriter(lc).u32be(0).u32be(10);
  // One user exists, so the answer would take 24 + 44 = 68 bytes and does not fit into 30. What
  // counts is the size of the actual reply, not the 10 records asked for.
  EXPECT_EQ(node_.run(cmd(op::kListUsers, {lc}, 30), Origin{conn_, 0}).code, rc::kResultSize);
  // The information record comes in its long form, or cut to what the sender asked for.
  EXPECT_EQ(node_.run(cmd(op::kTokenInfo, {}, 748), Origin{conn_, 0}).data.size(), 748u);
  EXPECT_EQ(node_.run(cmd(op::kTokenInfo, {}, 664), Origin{conn_, 0}).data.size(), 664u);
  EXPECT_EQ(node_.run(cmd(op::kTokenInfo, {}, 400), Origin{conn_, 0}).code, rc::kResultSize);
}

TEST_F(NodeTest, InformationRecords) {
  Reply hsm = node_.run(cmd(op::kTokenInfo, {}, 748), Origin{conn_, 0});
  ASSERT_EQ(hsm.data.size(), 748u);
  // The length word at offset 16 counts the bytes that follow it: 748 - 20 = 728.
  EXPECT_EQ(be32(hsm.data, 16), 728u);
  const std::string serial(reinterpret_cast<const char*>(hsm.data.data() + 20 + 82), 3);
  EXPECT_EQ(serial, "1.0");
  const char* fw = reinterpret_cast<const char*>(hsm.data.data() + 292);
  EXPECT_EQ(fw[25], '3');
  EXPECT_EQ(std::string(fw + 27, 2), "04");
  EXPECT_EQ(std::string(fw + 30, 2), "05");
  Bytes pc = test::session_header(session_);
  Bytes name(16, 0);
  std::memcpy(name.data(), "PARTITION_1", 11);
  Reply part = node_.run(cmd(op::kPartitionInfo, {pc, name}, 264), Origin{conn_, 0});
  ASSERT_EQ(part.code, 0u);
  ASSERT_EQ(part.data.size(), 264u);
  EXPECT_EQ(part.data[64], 2);  // FIPS state
  // Both names have 11 characters, so the copy replaces the old one completely and the zero
  // padding up to 16 bytes stays.
  std::memcpy(name.data(), "PARTITION_2", 11);
  EXPECT_EQ(node_.run(cmd(op::kPartitionInfo, {pc, name}, 264), Origin{conn_, 0}).code,
            rc::kInvalidPartition);
}

TEST_F(NodeTest, ServerInformationLinksTheDataConnections) {
  // The management connection asks with true and a link of 0 and receives a fresh link in the last
  // 8 bytes; a data connection then presents that link with false. The link lasts as long as the
  // management connection, as the end of the test shows.
  Reply m = node_.server_info(conn_, true, 0);
  ASSERT_EQ(m.code, 0u);
  ASSERT_EQ(m.data.size(), 64u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data.data())), "PARTITION_1");
  EXPECT_EQ(m.data[16], 3);  // node id, host order
  EXPECT_EQ(m.data[20], 1);  // zone id
  EXPECT_TRUE(std::equal(m.data.begin() + 24, m.data.begin() + 56, node_.pek().begin()));
  uint64_t link = 0;
  orv::WireReader r(std::span<const uint8_t>(m.data).subspan(56));
  ASSERT_TRUE(r.u64le(link));
  EXPECT_NE(link, 0u);
  EXPECT_EQ(node_.server_info(2, false, link).code, 0u);
  EXPECT_NE(node_.server_info(2, false, link + 1).code, 0u);
  node_.connection_closed(conn_);
  EXPECT_NE(node_.server_info(2, false, link).code, 0u);
}

TEST_F(NodeTest, EndToEndSessionsAreAuthorisedInEitherForm) {
  Bytes le, be;
  orv::WireWriter(le).u32le(app_);
  orv::WireWriter(be).u32be(app_);
  uint32_t mgmt = 0, data = 0, data2 = 0;
  ASSERT_EQ(node_.e2e_init(1, std::span<const uint8_t, 4>(le.data(), 4), true, mgmt), 0u);
  ASSERT_EQ(node_.e2e_init(2, std::span<const uint8_t, 4>(be.data(), 4), false, data), 0u);
  ASSERT_EQ(node_.e2e_init(3, std::span<const uint8_t, 4>(le.data(), 4), false, data2), 0u);
  Bytes bad;
  // The next slot, 2 << 14 = 0x8000, has no application. Read in the other byte order the bytes
  // give 0x00800000, slot 512, which is free as well, so neither reading finds an application.
  orv::WireWriter(bad).u32le(app_ + (1 << 14));
  uint32_t none = 0;
  EXPECT_EQ(node_.e2e_init(4, std::span<const uint8_t, 4>(bad.data(), 4), true, none),
            rc::kAppNotInitialized);
  // `via` is the channel the command arrives on, `master` the session that vouches and `target`
  // the one being authorised. Connection 9 belongs to none of the channels: the node goes by the
  // handle in the Origin here.
  auto authorise = [&](uint32_t via, uint32_t master, uint32_t target) {
    Bytes a = test::session_header(master);
    orv::WireWriter(a).u32be(target);
    return node_.run(cmd(op::kAuthorizeSession, {a}, 16), Origin{9, via}).code;
  };
  auto info = [&](uint32_t via) { return node_.run(cmd(op::kTokenInfo, {}, 748), Origin{9, via}).code; };
  EXPECT_EQ(info(mgmt), rc::kE2eAppSessionsInvalid);
  // A data session cannot vouch for anyone, and the management session must come first.
  EXPECT_EQ(authorise(data, data, data), rc::kInvalidSession);
  EXPECT_EQ(authorise(data, mgmt, data), rc::kInvalidSession);
  // The management session authorises itself first; until then it cannot vouch for a data session,
  // as the line before shows.
  EXPECT_EQ(authorise(mgmt, mgmt, mgmt), 0u);
  EXPECT_EQ(info(mgmt), 0u);
  // Through the management channel, naming the data session ...
  EXPECT_EQ(authorise(mgmt, mgmt, data), 0u);
  EXPECT_EQ(info(data), 0u);
  // ... or through the data session's own channel.
  EXPECT_EQ(info(data2), rc::kE2eAppSessionsInvalid);
  // The authorise command is accepted on a channel that is not yet authorised, while the
  // information request just before was refused there. Without that exception a data channel could
  // not be brought up through itself.
  EXPECT_EQ(authorise(data2, mgmt, data2), 0u);
  EXPECT_EQ(info(data2), 0u);
  // A login through the data channel names the management session of the same application.
  Bytes block = test::encrypt_password(node_.pek(), "quillfen", mgmt, nonce_);
  EXPECT_EQ(node_.run(cmd(op::kLogin, test::login_inputs(mgmt, 6, "admin", block)), Origin{9, data}).code,
            0u);
}

// A client that loses its management connection starts up again while an old data connection
// is still being torn down: the new application takes the freed slot, so its channels get the
// same handles as the old ones. The old connection's end must not take the new session with it.
TEST_F(NodeTest, AnOldConnectionsEndLeavesItsReusedHandleToTheNewOwner) {
  Bytes le;
  orv::WireWriter(le).u32le(app_);
  const std::span<const uint8_t, 4> app_id(le.data(), 4);
  // A management channel on `mgmt_conn` and data channels on `data_conns`, linked to it.
  auto start_up = [&](uint64_t mgmt_conn, std::vector<uint64_t> data_conns, uint32_t& mgmt,
                      std::vector<uint32_t>& data) {
    // The order is fixed: the link must be fetched on the management connection before a data
    // connection can present it. server_info then reports the owning connection, and passing that
    // to e2e_init ties the channel to the right application.
    Reply link = node_.server_info(mgmt_conn, true, 0);
    ASSERT_EQ(link.code, 0u);
    uint64_t link_value = 0;
    orv::WireReader lr(std::span<const uint8_t>(link.data).subspan(56));
    ASSERT_TRUE(lr.u64le(link_value));
    ASSERT_EQ(node_.e2e_init(mgmt_conn, app_id, true, mgmt), 0u);
    for (uint64_t c : data_conns) {
      uint64_t owner = 0;
      uint32_t h = 0;
      ASSERT_EQ(node_.server_info(c, false, link_value, &owner).code, 0u);
      ASSERT_EQ(node_.e2e_init(c, app_id, false, h, owner), 0u);
      data.push_back(h);
    }
  };
  auto authorise = [&](uint32_t master, uint32_t target) {
    Bytes a = test::session_header(master);
    orv::WireWriter(a).u32be(target);
    return node_.run(cmd(op::kAuthorizeSession, {a}, 16), Origin{9, target}).code;
  };
  auto info = [&](uint32_t via) { return node_.run(cmd(op::kTokenInfo, {}, 748), Origin{9, via}).code; };
  uint32_t old_mgmt = 0;
  std::vector<uint32_t> old_data;
  start_up(conn_, {2}, old_mgmt, old_data);
  node_.connection_closed(conn_);  // the management link drops: the application and its sessions end
  Bytes init(32, 0);
  Reply again = node_.run(cmd(op::kAppInitialize, {init}, 20), Origin{3, 0});
  ASSERT_EQ(again.code, 0u);
  ASSERT_EQ(be32(again.data, 16), app_);
  // The old application had a plain session before its channels; the new one has a second data
  // channel instead, which takes the old data channel's handle.
  uint32_t mgmt = 0;
  std::vector<uint32_t> data;
  start_up(3, {4, 5}, mgmt, data);
  ASSERT_EQ(data.size(), 2u);
  // Both are the third session of their application: first plain, management, data; now
  // management, data, data. Without this equality the rest of the test would prove nothing about
  // reused handles.
  ASSERT_EQ(data[1], old_data[0]);
  ASSERT_EQ(authorise(mgmt, mgmt), 0u);
  for (uint32_t h : data) ASSERT_EQ(authorise(mgmt, h), 0u);
  ASSERT_EQ(info(data[1]), 0u);
  // The old data connection ends only now.
  node_.e2e_closed(2, old_data[0]);
  node_.connection_closed(2);
  EXPECT_EQ(info(data[1]), 0u);
  EXPECT_EQ(node_.session_count(), 3u);
  // Its own connection still ends it.
  node_.e2e_closed(5, data[1]);
  EXPECT_EQ(info(data[1]), rc::kE2eAppSessionsInvalid);
  EXPECT_EQ(node_.session_count(), 2u);
}

TEST_F(NodeTest, ByteOrderOfTheApplicationIdPrefersTheLinkedApplication) {
  // 256 applications: the id of slot 1 read in the other byte order names slot 256.
  Bytes init(32, 0);
  uint32_t slot256 = 0;
  // The fixture holds slot 1, so 255 more applications fill slots 2 to 256. The id 0x00004000 read
  // backwards is 0x00400000 = 256 << 14, so both readings name a live application and only the
  // link can decide.
  for (int i = 0; i < 255; ++i) {
    Reply r = node_.run(cmd(op::kAppInitialize, {init}, 20), Origin{50, 0});
    ASSERT_EQ(r.code, 0u);
    slot256 = be32(r.data, 16);
  }
  ASSERT_EQ(slot256, 256u << 14);
  ASSERT_EQ(app_, 1u << 14);
  Bytes be;
  orv::WireWriter(be).u32be(app_);
  Reply link = node_.server_info(conn_, true, 0);
  uint64_t link_value = 0;
  orv::WireReader lr(std::span<const uint8_t>(link.data).subspan(56));
  ASSERT_TRUE(lr.u64le(link_value));
  uint64_t owner = 0;
  ASSERT_EQ(node_.server_info(7, false, link_value, &owner).code, 0u);
  EXPECT_EQ(owner, conn_);
  uint32_t h = 0;
  ASSERT_EQ(node_.e2e_init(7, std::span<const uint8_t, 4>(be.data(), 4), false, h, owner), 0u);
  EXPECT_EQ(h & 0x3FFFC000, app_);
  // No owner is passed for the management channel: conn_ itself started the application in slot 1,
  // while slot 256 belongs to connection 50.
  ASSERT_EQ(node_.e2e_init(conn_, std::span<const uint8_t, 4>(be.data(), 4), true, h), 0u);
  EXPECT_EQ(h & 0x3FFFC000, app_);
}

TEST_F(NodeTest, SessionsAreBounded) {
  Bytes oc;
  orv::WireWriter(oc).zeros(12).u32be(nonce_).u32be(2).u16be(1).zeros(6).u32be(app_).zeros(4);
  uint32_t last = 0;
  int opened = 0;
  // The bound of 20000 only keeps the loop finite if the limit should fail to apply. The fixture's
  // session already counts, so 16382 more succeed, 16383 = 0x3FFF in total; the session part 0
  // belongs to the application handle.
  for (int i = 0; i < 20000; ++i) {
    last = node_.run(cmd(op::kOpenSession, {oc}, 20, app_), Origin{conn_, 0}).code;
    if (last != 0) break;
    ++opened;
  }
  // One application holds at most 16383 sessions (the session part of a handle).
  EXPECT_EQ(last, rc::kMaxSessions);
  EXPECT_EQ(node_.session_count(), 16383u);
  EXPECT_EQ(opened, 16382);
  // The node holds at most 16384, whatever the application.
  Bytes init(32, 0);
  Reply other = node_.run(cmd(op::kAppInitialize, {init}, 20), Origin{2, 0});
  ASSERT_EQ(other.code, 0u);
  Bytes oc2;
  orv::WireWriter(oc2).zeros(12).u32be(be32(other.data, 4)).u32be(2).u16be(1).zeros(6);
  orv::WireWriter(oc2).u32be(be32(other.data, 16)).zeros(4);
  // This is session 16384, the last the node has room for. The next one is refused although its
  // application holds just one.
  EXPECT_EQ(node_.run(cmd(op::kOpenSession, {oc2}, 20), Origin{2, 0}).code, 0u);
  EXPECT_EQ(node_.run(cmd(op::kOpenSession, {oc2}, 20), Origin{2, 0}).code, rc::kMaxSessions);
}

TEST_F(NodeTest, ClosingTheConnectionEndsItsApplication) {
  EXPECT_EQ(login(user_type::kPreOfficer, "admin", "quillfen"), 0u);
  node_.connection_closed(conn_);
  // The session itself is gone, so the answer is kSessionHandleInvalid and not kUserNotLoggedIn,
  // even though a user was logged in when the connection closed.
  EXPECT_EQ(logout(), rc::kSessionHandleInvalid);
  EXPECT_EQ(node_.session_count(), 0u);
}

TEST_F(NodeTest, FinalizeRemovesTheApplication) {
  Bytes fin;
  orv::WireWriter(fin).zeros(16).u32be(app_).u32be(0);
  EXPECT_EQ(node_.run(cmd(op::kAppFinalize, {fin}, 16, app_), Origin{conn_, 0}).code, 0u);
  // The repeat is refused because the application no longer exists. Its sessions went with it,
  // although the connection is still open.
  EXPECT_EQ(node_.run(cmd(op::kAppFinalize, {fin}, 16, app_), Origin{conn_, 0}).code,
            rc::kAppNotInitialized);
  EXPECT_EQ(logout(), rc::kSessionHandleInvalid);
}

TEST(PasswordBlock, PaddingAndLengthsAreChecked) {
  std::array<uint8_t, 32> pek{};
  pek.fill(0x42);
  Bytes ok = test::encrypt_password(pek, "abcdefgh", 0x4001, 77);
  EXPECT_EQ(ok.size(), 48u);  // 8 + 8 bytes, a whole block of padding, and the IV
  auto good = decrypt_password_block(pek, ok, 0x4001, 77);
  ASSERT_TRUE(good.ok);
  EXPECT_EQ(std::string(good.password.begin(), good.password.end()), "abcdefgh");
  // 8 + 7 bytes leave room for one byte of padding in a single block, so with the IV the result is
  // 32 bytes; one character more costs a whole extra block.
  EXPECT_EQ(test::encrypt_password(pek, "abcdefg", 0x4001, 77).size(), 32u);
  EXPECT_TRUE(decrypt_password_block(pek, ok, 0xC0004001, 77).ok);  // device bits ignored
  EXPECT_FALSE(decrypt_password_block(pek, ok, 0x4002, 77).ok);
  // 47 bytes are not a whole number of 16-byte blocks, and the 16 bytes tried next have room for
  // an IV but no encrypted data. Both must be refused, not read out of range.
  Bytes cut(ok.begin(), ok.end() - 1);
  EXPECT_FALSE(decrypt_password_block(pek, cut, 0x4001, 77).ok);
  EXPECT_FALSE(decrypt_password_block(pek, std::span<const uint8_t>(ok).first(16), 0x4001, 77).ok);
  Bytes flipped = ok;
  flipped.back() ^= 0x80;  // breaks the padding
  EXPECT_FALSE(decrypt_password_block(pek, flipped, 0x4001, 77).ok);
}

// Certificate retrieval (class 9, sub-command 4, the type in param2) is numbered apart from the
// management commands: the same opcode of the management class is not a certificate request.
TEST(NodeCertificates, RetrievalByTypeAndTheNotInstalledCodes) {
  const std::string pki = ORV_TEST_PKI_DIR;
  NodeConfig cfg;
  cfg.certificates = {{4, pki + "/owner.crt"}, {8, pki + "/firmware.crt"}, {64, pki + "/no-such-file.crt"}};
  NodeCore node(cfg, Settings{});
  const uint64_t conn = node.new_connection();
  Bytes init(32, 0);
  std::memcpy(init.data() + 16, "PARTITION_1", 11);
  Reply r = node.run(cmd(op::kAppInitialize, {init}, 20), Origin{conn, 0});
  const uint32_t app = be32(r.data, 16);
  Bytes oc;
  orv::WireWriter(oc).zeros(12).u32be(be32(r.data, 4)).u32be(2).u16be(1).zeros(6).u32be(app).zeros(4);
  r = node.run(cmd(op::kOpenSession, {oc}, 20, app), Origin{conn, 0});
  const uint32_t session = be32(r.data, 16);

  // The session travels in the command's handle field, not in a payload, and 0 selects the one
  // opened above. The default rlen of 4100 leaves 4096 bytes for the certificate after its 4-byte
  // length.
  auto get = [&](uint32_t type, uint16_t command_type = 9, uint32_t sess = 0, uint32_t rlen = 4100) {
    Command c = cmd(4, {}, rlen, sess != 0 ? sess : session);
    c.command_type = command_type;
    c.param2 = static_cast<uint16_t>(type);
    return node.run(c, Origin{conn, 0});
  };
  std::ifstream owner_file(pki + "/owner.crt", std::ios::binary);
  const std::string owner{std::istreambuf_iterator<char>(owner_file), std::istreambuf_iterator<char>()};
  Reply cert = get(4);
  ASSERT_EQ(cert.code, 0u);
  ASSERT_EQ(cert.data.size(), 4 + owner.size());
  EXPECT_EQ(be32(cert.data, 0), owner.size());
  EXPECT_EQ(std::string(cert.data.begin() + 4, cert.data.end()), owner);
  EXPECT_EQ(get(8).code, 0u);
  struct Case {
    uint32_t type;
    uint32_t code;
  };
  // Types 1 and 2 are valid but not configured and have different codes. Type 64 is configured,
  // but its file does not exist, which counts as not installed. Type 3 is no certificate type at
  // all, so the input is invalid.
  for (const Case c : {Case{2, rc::kHsmCertNotInstalled}, Case{64, rc::kVorlinCertNotInstalled},
                       Case{1, rc::kVorlinCertNotInstalled}, Case{3, rc::kInvalidInput}}) {
    EXPECT_EQ(get(c.type).code, c.code) << c.type;
  }
  // 0x12345 splits into application slot 4 and session 0x2345; this node has a single application,
  // so the handle names nothing.
  EXPECT_EQ(get(4, 9, 0x12345).code, rc::kSessionHandleInvalid);
  EXPECT_EQ(get(4, 9, session, 100).code, rc::kResultSize) << "the certificate does not fit";
  // Opcode 4 of the management numbering is no certificate request (it creates an officer, and
  // the request is no user command), and class 9 has no management commands.
  EXPECT_EQ(get(4, 0).code, rc::kInvalidInput);
  // The same opcode is a valid request in the management class, so the refusal comes from the
  // class alone.
  Command other = cmd(op::kPartitionInfo, {}, 264, session);
  other.command_type = 9;
  EXPECT_EQ(node.run(other, Origin{conn, 0}).code, rc::kInvalidCommand);
}

}  // namespace
}  // namespace hsm_sim
