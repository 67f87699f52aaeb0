// HSM administration against a simulated node through the test send path (straight to the node;
// the daemon path needs its cluster-wide login first): initialisation from a board file,
// partitions and private data, policies, statistics, zeroisation, firmware updates, certificates,
// the signed audit log and core dumps.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orv/bytes.h"
#include "sim_cluster_fixture.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_firmware.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_local.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_session.h"

namespace {

using vorlin::simtest::Bytes;
using vorlin::simtest::encrypt_password;
using vorlin::simtest::Login;
using vorlin::simtest::login_user;
using vorlin::simtest::read_password_key;
using vorlin::simtest::start_application;
using vorlin::simtest::SimNode;
using vorlin::simtest::TempDir;
using nlohmann::json;
namespace ss = vorlin::simsend;

// Reply codes compared in the tests below. A wrong password gives 0xA3 while tries remain and 0xA4
// once the limit is reached; after that even the right password gets 0xA4.
constexpr uint32_t kUserLoginFailure = 0xA3;
constexpr uint32_t kUserLoginFailCount = 0xA4;
constexpr uint32_t kInvalidPartition = 0xC5;
constexpr uint32_t kUserDoesNotExist = 0xCE;

// Runs a shell command and returns what it wrote to standard output, or an empty string if it
// could not be started. The exit status is dropped, so callers search the text for a phrase, and
// they add 2>&1 where the phrase may go to standard error.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// command started next reads it whole. Opening it also empties an existing file, which
// SignedAuditLog relies on when it writes records.bin a second time.
void write_bytes(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// Every test gets its own node and starts with officer_ logged in as crypto officer. The order in
// SetUp matters: the node must be listening before the connection, the password key must be read
// before any password can be encrypted, and the login must come before the password change.
class SimAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<SimNode>(dir_, 1);
    ASSERT_NE(node_->port(0), 0) << "hsm_sim did not become ready";
    const std::string pki = ORV_TEST_PKI_DIR;
    ss::Endpoint ep;
    ep.address = SimNode::address(0);
    ep.port = node_->port(0);
    ep.ca_file = pki + "/ca.crt";
    ep.cert_file = pki + "/client.crt";
    ep.key_file = pki + "/client.key";
    std::string why;
    ASSERT_TRUE(ss::connect(ep, &why)) << why;
    // A failed ASSERT inside a helper returns from that helper alone. This wrapper ends SetUp as
    // well, so no login is tried with an empty key.
    ASSERT_NO_FATAL_FAILURE(server_information());
    officer_ = start();
    ASSERT_EQ(login(officer_, QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
    ASSERT_NO_FATAL_FAILURE(set_officer_password());
  }
  void TearDown() override {
    // The connection is closed while its node still runs, then the node is stopped, and the
    // password key is wiped from memory last.
    ss::disconnect();
    node_.reset();
    OPENSSL_cleanse(pek_.data(), pek_.size());
  }

  void server_information() { read_password_key(pek_); }
  Login start() { return start_application(); }
  // Returns the code instead of asserting, because several tests expect a login to fail and
  // compare the exact reason.
  uint32_t login(const Login& l, uint32_t type, const std::string& name, const std::string& pw) {
    return login_user(pek_, l, type, name, pw);
  }
  // The pre-officer sets its own password and so becomes the crypto officer.
  void set_officer_password() {
    // The new password travels encrypted under pek_, with the session and its nonce as further
    // inputs, so the block has to be made for the session that sends it. The 5 in the call is the
    // length of "admin".
    Bytes pw = encrypt_password(pek_, "officer-pass-1", officer_.session, officer_.nonce);
    ASSERT_EQ(Vqx2ChangeUserPswd(officer_.session, QD_CRYPTO_PRE_OFFICER, "admin", 5, pw.data(),
                                 static_cast<uint32_t>(pw.size()), nullptr, nullptr), 0u);
  }
  // After a zeroisation: the initial administrator again.
  void login_again() {
    // The session and nonce obtained in SetUp are used again: zeroising ends the login but not the
    // application's session. The pre-officer's configured password is valid again, so it has to be
    // changed once more before officer commands.
    ASSERT_EQ(login(officer_, QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
    ASSERT_NO_FATAL_FAILURE(set_officer_password());
  }
  uint32_t create_user(const std::string& name, const std::string& pw) {
    // The new user's password is encrypted for the officer's session, not the user's, since the
    // officer is the one who sends it.
    Bytes block = encrypt_password(pek_, pw, officer_.session, officer_.nonce);
    return Vqx2CreateUser(officer_.session, QD_CRYPTO_USER, name.c_str(), static_cast<uint32_t>(name.size()),
                          block.data(), static_cast<uint32_t>(block.size()));
  }
  // The node's trace entries of one opcode.
  std::vector<json> traced(uint16_t opcode) {
    std::vector<json> out;
    const json t = node_->control({{"cmd", "trace"}, {"node", 0}});
    // Entries that lack an event or an opcode are skipped through the defaults; -1 cannot equal a
    // 16-bit opcode. The trace grows through the whole test, so a test that counts entries clears
    // it first.
    for (const auto& e : t["trace"])
      if (e.value("event", "") == "message" && e.value("opcode", -1) == opcode) out.push_back(e);
    return out;
  }
  // The HSM information, asked for through the send path.
  Bytes hsm_info() {
    Bytes reply(GET_HSM_INFO_RESPONSE_SIZE);
    api_request_desc d{};
    d.opcode = QD_TOKEN_INFO;
    // The descriptor is filled by hand here, so the top two bits of the session handle have to be
    // removed here too.
    d.sess_handle = officer_.session & 0x3FFFFFFF;
    d.param2 = d.rlen = GET_HSM_INFO_RESPONSE_SIZE;
    d.timeout = 120;
    d.outcnt = 1;
    d.outptr[0] = reinterpret_cast<uintptr_t>(reply.data());
    d.outsize[0] = GET_HSM_INFO_RESPONSE_SIZE;
    // Two results have to be checked: the return value tells whether the exchange worked, and
    // d.status holds what the node answered to the command.
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(d.status, 0u);
    return reply;
  }

  TempDir dir_;
  std::unique_ptr<SimNode> node_;
  Bytes pek_;
  Login officer_;
};

TEST_F(SimAdmin, InitialiseFromABoardFile) {
  // FIPS state 2: in state 3 the node would want a second factor for the user made below.
  std::ofstream(dir_.file("board.cfg")) << "# test board\nlabel=sim-board-7\nfips_state=2\nlogin_fail_count=2\n"
                                           "min_password_length=8\nmax_password_length=32\n";
  ASSERT_EQ(Vqx2InitHSM(officer_.session, dir_.file("board.cfg").c_str()), 0u);
  // Initialisation takes two calls, and the settings of the board file are read back after the
  // second: the label through its own call and through the HSM information, the FIPS state through
  // the information and the partition.
  ASSERT_EQ(Vqx2InitHSMDone2(officer_.session, 0), 0u);
  char label[50] = {};
  ASSERT_EQ(Vqx2GetHSMLabel(officer_.session, label), 0u);
  EXPECT_STREQ(label, "sim-board-7");
  const Bytes info = hsm_info();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 20)), "sim-board-7");
  // The label begins at offset 20 and the 32-bit words 116 bytes after it. The state is the word
  // with index 13, so it is read at 20 + 116 + 52 = 188, in big-endian order.
  EXPECT_EQ(orv::get_be32(info.data() + 20 + 116 + 13 * 4), 2u);  // uiFipsState
  PartitionInfo p{};
  ASSERT_EQ(Vqx2GetPartitionInfoDirect(officer_.session, "PARTITION_1", 11, &p), 0u);
  EXPECT_EQ(p.FipsState, 2);
  // The lowered login-failure limit (2; the node started with 3) locks a user on the second failure.
  ASSERT_EQ(create_user("alice", "alice-pass-1"), 0u);
  // The user gets a session of its own, so the failed logins do not touch the officer's.
  Login a = start();
  EXPECT_EQ(login(a, QD_CRYPTO_USER, "alice", "wrong-pass-1"), kUserLoginFailure);
  EXPECT_EQ(login(a, QD_CRYPTO_USER, "alice", "wrong-pass-2"), kUserLoginFailCount);
  EXPECT_EQ(login(a, QD_CRYPTO_USER, "alice", "alice-pass-1"), kUserLoginFailCount);
}

TEST_F(SimAdmin, PartitionsAndPrivateData) {
  const uint32_t s = officer_.session;
  ASSERT_EQ(Vqx2CreatePartition(s, "PART_B", 6, 500, 20, 30, 0), 0u);
  PartitionInfo p{};
  ASSERT_EQ(Vqx2GetPartitionInfoDirect(s, "PART_B", 6, &p), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p.name), "PART_B");
  // Resizing adds to the present amounts instead of replacing them: the 500 from creation plus 100
  // here are read back below as 600, and the amount given as 0 leaves the 30 unchanged.
  ASSERT_EQ(Vqx2ResizePartition(s, "PART_B", 6, 100, 1, 0, 0, 0, 0, 0), 0u);
  std::vector<PartitionInfo> all(33);
  uint32_t count_value = 0;
  ASSERT_EQ(Vqx2GetAllPartitionInfo(s, all.data(), nullptr, nullptr, &count_value, nullptr, nullptr, nullptr,
                                    nullptr, nullptr), 0u);
  EXPECT_EQ(count_value, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(all[0].name), "PARTITION_1");
  EXPECT_STREQ(reinterpret_cast<const char*>(all[1].name), "PART_B");
  EXPECT_EQ(all[1].status, 1);
  uint8_t count = 0, ids[33];
  uint32_t v1[33], v2[33], v3[33];
  ASSERT_EQ(Vqx2GetPartitionCount(s, &count, ids, v1, v2, v3), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(v1[1], 600u);
  EXPECT_EQ(v3[1], 30u);
  // 8141 bytes of private data go as two chunks and come back equal.
  std::vector<uint8_t> data(8141);
  // The values run 1, 14, 27 and so on, and repeat after 256 bytes. Neighbouring bytes differ, so
  // a byte lost or doubled where the chunks join would break the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  node_->control({{"cmd", "clear_trace"}});
  ASSERT_EQ(Vqx2UpdatePartnPriveData(s, "PART_B", 6, data.data(), 8141, 0), 0u);
  EXPECT_EQ(traced(QD_PARTN_STORAGE_UPDATE).size(), 2u);
  std::vector<uint8_t> back(8141);
  // The length goes in as the size of the buffer and comes back as the number of bytes stored.
  uint32_t len = 8141;
  ASSERT_EQ(Vqx2GetPartnPriveData(s, "PART_B", 6, back.data(), &len, 0), 0u);
  EXPECT_EQ(len, 8141u);
  EXPECT_EQ(back, data);
  ASSERT_EQ(Vqx2DeletePartnPriveData(s, "PART_B", 6), 0u);
  // Once the private data is deleted, reading it is not an error: the call succeeds and sets the
  // length to 0.
  len = 100;
  ASSERT_EQ(Vqx2GetPartnPriveData(s, "PART_B", 6, back.data(), &len, 0), 0u);
  EXPECT_EQ(len, 0u);
  // Delete: the partition is gone; the configured one cannot be deleted.
  ASSERT_EQ(Vqx2DeletePartitionCommon(s, "PART_B", 6, 0), 0u);
  EXPECT_EQ(Vqx2GetPartitionInfoDirect(s, "PART_B", 6, &p), kInvalidPartition);
  EXPECT_NE(Vqx2DeletePartitionCommon(s, "PARTITION_1", 11, 0), 0u);
}

TEST_F(SimAdmin, PoliciesAndStatistics) {
  const uint32_t s = officer_.session;
  // Builds the record that Vqx2SetPolicy takes: id, value length, then the value. The two numbers
  // are copied in host byte order, whereas the entries read back further down are big-endian.
  auto set = [&](uint32_t id, const Bytes& value) {
    Bytes rec(8 + value.size());
    const uint32_t len = static_cast<uint32_t>(value.size());
    std::memcpy(rec.data(), &id, 4);
    std::memcpy(rec.data() + 4, &len, 4);
    std::copy(value.begin(), value.end(), rec.begin() + 8);
    policy_update u{s, rec.data()};
    return Vqx2SetPolicy(&u);
  };
  // The policies are set in descending order of id and come back ascending: 8, 0x102, 0x202. The
  // expected text below depends on that order.
  ASSERT_EQ(set(0x0202, {1}), 0u);
  ASSERT_EQ(set(0x0102, {0, 0, 0, 1}), 0u);
  ASSERT_EQ(set(8, {0}), 0u);
  // The query is made twice. With a null buffer it reports the count and the size needed; the
  // second call fills a buffer of that size and must report the same size again.
  policy_set_query q{s, 0, 0, nullptr};
  ASSERT_EQ(Vqx2GetPolicySet(&q), 0u);
  EXPECT_EQ(q.count, 3);
  Bytes buf(q.size);
  q.buffer = buf.data();
  ASSERT_EQ(Vqx2GetPolicySet(&q), 0u);
  ASSERT_EQ(q.size, buf.size());
  // Each entry printed with its exact text; the mask lists the partitions in use.
  std::string printed;
  size_t at = 0;
  // The stated count and the bytes left both bound the loop, so an entry header is not read past
  // the end. An entry takes 8 bytes plus its value, so a one-byte value moves the position by 9.
  for (int i = 0; i < q.count && at + 8 <= buf.size(); ++i) {
    policy_entry e{};
    e.id = orv::get_be32(buf.data() + at);
    e.kind = orv::get_be32(buf.data() + at + 4);
    std::memcpy(e.value, buf.data() + at + 8, e.kind);
    at += 8 + e.kind;
    // Text still waiting in the stdio buffer would otherwise land in the capture. The flush after
    // printing has the opposite purpose: it brings the printed text into the capture before that
    // ends.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    print_policy_str(&e, s);
    std::fflush(stdout);
    printed += ::testing::internal::GetCapturedStdout();
  }
  char want[1024];
  // The ids are printed in decimal, so 0x102 appears as 258 and 0x202 as 514. The audit policy's
  // value is a partition mask: 0x00000001 has its lowest bit set, which adds the line for
  // PARTITION_1.
  std::snprintf(want, sizeof want,
                "\n\t%-50s [%3d%-10s %u"
                "\n\t%-50s [%3d%-10s 0x%08X\n%54s %10u"
                "\n\t%-50s [%3d%-10s %u",
                "MCO HSM Policy: AUTH_ZEROIZE", 8, "]", 0u, "MCO Partitions Policy: Audit Policy", 0x102, "]", 1u,
                "PARTITION_1", 1u, "PCO Policy: CRYPTO_LOGGING", 0x202, "]", 1u);
  EXPECT_EQ(printed, want);
  // Statistics: groups 4 and 5 need 10396 bytes.
  std::vector<uint8_t> stats(10396);
  uint32_t size = 10396;
  // The query keeps a pointer to size, so assigning 10395 below changes what the second call sees
  // without building a new query. One byte too few is refused, not answered with a shortened
  // reply.
  hsm_stats_query sq{stats.data(), &size, s, 0x0602, 2, {4, 5}};
  ASSERT_EQ(Vqx2GetHSMStats(&sq), 0u);
  EXPECT_EQ(size, 10396u);
  EXPECT_EQ(orv::get_be16(stats.data()), 4);
  EXPECT_EQ(orv::get_be16(stats.data() + 2), 7416);
  // A group starts with its 16-bit number and 16-bit length. Group 4 takes 4 + 7416 = 7420 bytes,
  // so group 5 begins there and fills the remaining 2976 of the 10396.
  EXPECT_EQ(orv::get_be16(stats.data() + 7420), 5);
  size = 10395;
  EXPECT_EQ(Vqx2GetHSMStats(&sq), ERR_INVALID_INPUT);
}

TEST_F(SimAdmin, ZeroisationRemovesKeysAndUsers) {
  const uint32_t s = officer_.session;
  ASSERT_EQ(create_user("alice", "alice-pass-1"), 0u);
  const uint8_t label[] = {'k'};
  uint64_t h = 0;
  ASSERT_EQ(Vqx2GenerateSymmetricKey3(s, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0, label, 1, 1, 1, &h,
                                      nullptr, nullptr), 0u);
  // The key count is taken from the simulator's control channel, so it shows what the node holds
  // without relying on the driver.
  json keys = node_->control({{"cmd", "keys"}, {"node", 0}});
  ASSERT_EQ(keys["nodes"][0]["keys"].size(), 1u);
  ASSERT_EQ(Vqx2ZeroizeHSM2(s, 0), 0u);
  keys = node_->control({{"cmd", "keys"}, {"node", 0}});
  EXPECT_EQ(keys["nodes"][0]["keys"].size(), 0u);
  Login a = start();
  // The right password is used on purpose. The code must say that the user is unknown, which
  // differs from the one for a wrong password.
  EXPECT_EQ(login(a, QD_CRYPTO_USER, "alice", "alice-pass-1"), kUserDoesNotExist);
  // The initial administrator is back, with its configured password.
  ASSERT_NO_FATAL_FAILURE(login_again());
  std::vector<uint8_t> records(8 * VORLIN_USER_INFO_SIZE);
  // n goes in as the number of records there is room for and comes back as the number returned: 8
  // in, 1 out, so the administrator is the one user left.
  uint32_t n = 8, next = 0;
  ASSERT_EQ(Vqx2ListUsers(s, 0, records.data(), &n, &next), 0u);
  EXPECT_EQ(n, 1u);
}

TEST_F(SimAdmin, FirmwareAndBootloaderUpdates) {
  const std::string image = dir_.file("fw.bin"), trailer = dir_.file("fw.trl");
  std::ofstream(image, std::ios::binary) << std::string(16320, 'F');
  std::ofstream(trailer, std::ios::binary) << std::string(256, 'T');
  node_->control({{"cmd", "clear_trace"}});
  // The node answers the finished update with RET_ZEROIZE and zeroises; the driver reports success.
  ASSERT_EQ(Vqx2FirmwareUpdate(officer_.session, image.c_str(), 16320, trailer.c_str(), 256), 0u);
  const auto chunks = traced(QD_FW_UPDATE);
  // The 16320 bytes of the image go out as two messages, followed by one closing message, and it
  // is the closing one that carries RET_ZEROIZE.
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& c : chunks) EXPECT_EQ(c["status"], 0);
  ASSERT_EQ(traced(QD_FW_UPDATE_END).size(), 1u);
  EXPECT_EQ(traced(QD_FW_UPDATE_END)[0]["status"], RET_ZEROIZE);
  ASSERT_NO_FATAL_FAILURE(login_again());
  // Unlike the firmware update, this call hands the node's RET_ZEROIZE to the caller, so here a
  // nonzero result marks a finished update. The node has zeroised again, and the officer must log
  // in before the next command.
  EXPECT_EQ(Vqx2BootloaderUpdate(officer_.session, image.c_str(), 16320, trailer.c_str(), 256), RET_ZEROIZE);
  ASSERT_NO_FATAL_FAILURE(login_again());
  // The trailer file holds 256 bytes while 300 are asked for, so the call fails on reading its
  // input.
  EXPECT_EQ(Vqx2FirmwareUpdate(officer_.session, image.c_str(), 16320, trailer.c_str(), 300), ERR_READ_INPUT_FILE);
  // A secure-machine application update.
  std::ofstream(dir_.file("app.hdr"), std::ios::binary) << std::string(100, 'H');
  sm_app_update app{officer_.session, 10000, image.c_str(), nullptr, 100, 1};
  // The path is kept in a named string because the request stores a bare pointer; the text of a
  // temporary would be gone before the call. The size of 10000 set at first is replaced by the
  // image's real 16320.
  const std::string hdr = dir_.file("app.hdr");
  app.header_path = hdr.c_str();
  app.size = 16320;
  EXPECT_EQ(Vqx2SmAppUpdate(&app), 0u);
}

TEST_F(SimAdmin, Certificates) {
  const uint32_t s = officer_.session;
  std::vector<uint8_t> pem(8192);
  uint32_t len = static_cast<uint32_t>(pem.size());
  ASSERT_EQ(Vqx2GetCert(s, VORLIN_CERT_TYPE_PARTITION, pem.data(), &len), 0u);
  write_bytes(dir_.file("node.pem"), pem.data(), len);
  EXPECT_NE(run("openssl x509 -noout -subject -in " + dir_.file("node.pem") + " 2>&1").find("subject="),
            std::string::npos);
  // A stored certificate comes back.
  std::ifstream cf(std::string(ORV_TEST_PKI_DIR) + "/client.crt", std::ios::binary);
  const std::string client((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  ASSERT_EQ(Vqx2StoreCert(s, 32, reinterpret_cast<const uint8_t*>(client.data()), static_cast<uint32_t>(client.size())),
            0u);
  len = static_cast<uint32_t>(pem.size());
  ASSERT_EQ(Vqx2GetCert(s, 32, pem.data(), &len), 0u);
  // The certificate must come back byte for byte, and len cuts off the unused rest of the
  // 8192-byte buffer.
  EXPECT_EQ(std::string(pem.begin(), pem.begin() + len), client);
  len = 16;
  EXPECT_EQ(Vqx2GetCert(s, 32, pem.data(), &len), RET_RESULT_SIZE);  // the node will not cut it
  // The certificate request verifies.
  len = static_cast<uint32_t>(pem.size());
  ASSERT_EQ(Vqx2GetCertReq(s, 8, pem.data(), &len), 0u);
  write_bytes(dir_.file("req.pem"), pem.data(), len);
  EXPECT_NE(run("openssl req -verify -noout -in " + dir_.file("req.pem") + " 2>&1").find("verify OK"),
            std::string::npos);
  // Peer verification and validation against the node's CA.
  uint8_t out[512];
  uint32_t olen = sizeof out;
  ASSERT_EQ(Vqx2CertAuthPeerCertVerify(s, reinterpret_cast<const uint8_t*>(client.data()),
                                       static_cast<uint32_t>(client.size()), 1, out, &olen), 0u);
  EXPECT_NE(std::string(reinterpret_cast<char*>(out), olen).find("CN="), std::string::npos);
  // Certificate validation (a step of the certificate authentication): the chain must come from
  // the partition owner's CA; the node answers with the random of its source-random request and
  // a key-exchange blob.
  std::ifstream ff(std::string(ORV_TEST_PKI_DIR) + "/firmware.crt", std::ios::binary);
  const std::string chain((std::istreambuf_iterator<char>(ff)), std::istreambuf_iterator<char>());
  uint8_t random[64] = {1}, own[64] = {};
  uint32_t o2len = sizeof out;
  // This chain is refused with 0xEC, and the same call succeeds further down with the firmware
  // certificate. The difference between the two calls that decides is the certificate.
  EXPECT_EQ(Vqx2ValidateCert(s, 0, reinterpret_cast<const uint8_t*>(client.data()),
                             static_cast<uint32_t>(client.size()), random, nullptr, 0, own, out, &o2len),
            0xECu) << "the TLS client certificate is not the owner's";
  // Two randoms are requested so that the later check can tell them apart: validation must return
  // r2, the most recent one, and not r1.
  uint8_t r1[64] = {}, r2[64] = {};
  ASSERT_EQ(Vqx2GetSourceRandom(s, 0, r1), 0u);
  ASSERT_EQ(Vqx2GetSourceRandom(s, 0, r2), 0u);
  EXPECT_NE(std::memcmp(r1, r2, 64), 0);
  // The length is both input and output, so the full buffer size is set again before the call is
  // repeated.
  o2len = sizeof out;
  ASSERT_EQ(Vqx2ValidateCert(s, 0, reinterpret_cast<const uint8_t*>(chain.data()), static_cast<uint32_t>(chain.size()),
                             random, nullptr, 0, own, out, &o2len), 0u);
  EXPECT_EQ(std::memcmp(own, r2, 64), 0) << "the random of the source-random request";
  ASSERT_GT(o2len, 4u);
  EXPECT_EQ(std::memcmp(out, "CAX1", 4), 0);
}

TEST_F(SimAdmin, SignedAuditLog) {
  const uint32_t s = officer_.session;
  char label[50];
  // Each request leaves a record in the log. Ninety of them push it past 68 records, the most one
  // read returns, so the loop below has to make a second read.
  for (int i = 0; i < 90; ++i) ASSERT_EQ(Vqx2GetHSMLabel(s, label), 0u);
  audit_log_info info{};
  info.handle = s;
  ASSERT_EQ(Vqx2GetAuditLogInfo(&info), 0u);
  ASSERT_EQ(info.first, 1u);
  ASSERT_GT(info.last, 68u);
  // Read every record in steps of 68.
  std::vector<uint8_t> all;
  std::vector<uint8_t> step(AUDIT_MAX_RECORDS * AUDIT_RECORD_SIZE);
  uint64_t next = info.first;
  int steps = 0;
  while (next <= info.last && steps++ < 10) {
    audit_log_query q{};
    q.handle = s;
    q.start = next;
    // The last read asks for what is left, counting both ends. If the log ended at 100, the first
    // read would take 1 to 68 and the second 100 - 69 + 1 = 32 records.
    q.wanted = static_cast<uint32_t>(std::min<uint64_t>(AUDIT_MAX_RECORDS, info.last - next + 1));
    q.records = step.data();
    ASSERT_EQ(Vqx2GetAuditLogs(&q), 0u);
    ASSERT_EQ(q.returned, q.wanted);
    all.insert(all.end(), step.begin(), step.begin() + q.returned * AUDIT_RECORD_SIZE);
    next += q.returned;
  }
  ASSERT_EQ(steps, 2);
  ASSERT_EQ(all.size(), (info.last - info.first + 1) * AUDIT_RECORD_SIZE);
  EXPECT_EQ(orv::get_be64(all.data()), 1u);
  EXPECT_EQ(orv::get_be16(all.data() + 16), QD_APP_INITIALIZE);  // the first command the node ran
  uint8_t b32[32], b256[256];
  uint64_t value = 0;
  ASSERT_EQ(Vqx2GetAuditSign(s, 0, 0, b32, b256, &value), 0u);
  // The call leaves the number in big-endian byte order inside value, so it is decoded through a
  // byte pointer instead of being compared directly. It must name the last record read above, or
  // the digest would cover a different range.
  EXPECT_EQ(orv::get_be64(reinterpret_cast<uint8_t*>(&value)), info.last);
  uint8_t md[32];
  unsigned int mdlen = 0;
  // The digest is a SHA-256 over all the raw records joined in order, so one that is missing,
  // repeated or misplaced makes the comparison fail.
  ASSERT_EQ(EVP_Digest(all.data(), all.size(), md, &mdlen, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(std::memcmp(md, b32, 32), 0);
  // The signature verifies with the node certificate's key.
  std::vector<uint8_t> pem(8192);
  uint32_t len = static_cast<uint32_t>(pem.size());
  ASSERT_EQ(Vqx2GetCert(s, VORLIN_CERT_TYPE_PARTITION, pem.data(), &len), 0u);
  write_bytes(dir_.file("node.pem"), pem.data(), len);
  write_bytes(dir_.file("records.bin"), all.data(), all.size());
  write_bytes(dir_.file("sig.bin"), b256, sizeof b256);
  // The shell redirects the public key into a file, so run returns no text here and its result is
  // not used.
  run("openssl x509 -pubkey -noout -in " + dir_.file("node.pem") + " > " + dir_.file("pub.pem"));
  const std::string verify = "openssl dgst -sha256 -verify " + dir_.file("pub.pem") + " -signature " +
                             dir_.file("sig.bin") + " " + dir_.file("records.bin") + " 2>&1";
  EXPECT_NE(run(verify).find("Verified OK"), std::string::npos);
  // One flipped bit in the first record must break the signature. The altered records go into the
  // same file, which lets the same command be run again.
  all[40] ^= 1;
  write_bytes(dir_.file("records.bin"), all.data(), all.size());
  EXPECT_EQ(run(verify).find("Verified OK"), std::string::npos);
  // The acknowledgement is made with the digest of the signed records. A second one for the same
  // digest is refused.
  ASSERT_EQ(Vqx2AckAuditSign(s, b32, nullptr), 0u);
  EXPECT_NE(Vqx2AckAuditSign(s, b32, nullptr), 0u);  // acknowledged already
  EXPECT_EQ(Vqx2FinalizeLogs(s, "PARTITION_1", 11), 0u);
}

TEST_F(SimAdmin, DiagnosticsAndLocalRequests) {
  const uint32_t s = officer_.session;
  const std::string path = dir_.file("core.bin");
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  // The call reports the path of the dump on standard output, hence the capture. Its result is
  // checked after the capture has ended, so a failed ASSERT cannot leave the output redirected.
  const uint32_t rc = Vqx2GetCoreDump(s, path.c_str(), 0, 1, 1);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0u);
  std::ifstream in(path, std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dump.size(), 3000u);
  // Searching backwards from position 0 can match at the very start alone, so this tests that the
  // dump begins with the marker.
  EXPECT_EQ(dump.rfind("SIMCORE", 0), 0u);
  EXPECT_NE(out.find("Dump file is stored at: " + path), std::string::npos);
  ASSERT_EQ(Vqx2DeleteCoreDump(s, 0, 1), 0u);
  std::vector<uint8_t> diag(HSM_DIAG_INFO_SIZE);
  ASSERT_EQ(Vqx2GetHSMDiagInfoWithoutTempRead(s, diag.data()), 0u);
  EXPECT_EQ(orv::get_be32(diag.data() + 8), 0u);
  std::vector<uint8_t> boot(HSM_BOOT_LOG_SIZE);
  error_log_query eq{s, HSM_BOOT_LOG_SIZE, boot.data()};
  ASSERT_EQ(Vqx2GetHSMErrorLogs(&eq), 0u);
  EXPECT_NE(std::string(reinterpret_cast<char*>(boot.data())).find("boot stage"), std::string::npos);
  // The expected result is 0x106, not 0, although the file is written: its size is checked next as
  // 3 * 4096 = 12288 bytes.
  ASSERT_EQ(Vqx2DumpIt(s, dir_.file("dump.bin").c_str()), 0x106u);
  EXPECT_EQ(std::filesystem::file_size(dir_.file("dump.bin")), 3u * 4096u);
  // Starts at a value other than the 2 stored below, so reading 2 proves that the call wrote it.
  uint8_t m = 9;
  ASSERT_EQ(Vqx2SetMValue(s, 3, 2, nullptr), 0u);
  ASSERT_EQ(Vqx2GetMValue(s, 3, &m, nullptr), 0u);
  EXPECT_EQ(m, 2);
  uint8_t cache[12];
  ASSERT_EQ(Vqx2RSAPregenCacheSize(s, cache), 0u);
  uint8_t version[32] = {};
  uint32_t vlen = sizeof version;
  ASSERT_EQ(Vqx2FWVersion(s, version, &vlen), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(version), "3.04.05");
  // Requests the local daemon answers are refused by a send path without one.
  uint8_t key[32];
  EXPECT_EQ(Vqx2GetPEK(key), BRENNMOORVALEX_INVALID_OPERATION);
  audit_udd udd{};
  EXPECT_EQ(Vqx2GetAuditUDD(&udd), BRENNMOORVALEX_INVALID_OPERATION);
}

}  // namespace
