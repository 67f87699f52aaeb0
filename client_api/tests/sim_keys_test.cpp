// Keys on a simulated HSM through the client API: generation of every key type, public values and
// attestations, the node's key view, owners and sharing, lifetimes, paged searches, tombstones,
// password-based keys and derivations. The requests travel through a send path given as the test
// parameter; today the test send path straight to one node (the daemon path needs its cluster-wide
// login first).
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../src/thread_table.h"
#include "orv/bytes.h"
#include "sim_cluster_fixture.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_objects.h"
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

// The node the requests go to: the second of two, so that handles carry node bits 1.
constexpr size_t kNode = 1;
// Codes the tests expect back. kInvalidObjHandle answers for an object that is gone, by deletion
// or with its session; kNotTombstoned and kTombstoned tell the two states of a live object apart
// when a request needs the other one.
constexpr uint32_t kInvalidObjHandle = 0xA8;
constexpr uint32_t kKeyAccessDenied = 0xC6;
constexpr uint32_t kNotTombstoned = 0x102;
constexpr uint32_t kTombstoned = 0x103;
// Three bytes without a terminator. Several calls pass the length as a literal 3, and the
// attribute list is expected to return it with a zero added, so a label of another length means
// changing those places too.
const Bytes kLabel = {'k', 'e', 'y'};

// The suite's parameter type: each value given to INSTANTIATE_TEST_SUITE_P at the end runs every
// test once more.
enum class SendPath { DirectToNode };

// Lowercase, two digits per byte with no separators, so results compare directly with the
// simulator's JSON and with od output. The three-byte buffer holds two digits and snprintf's
// terminator.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Runs a shell command; its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty string also stands for a shell that could not be started. The exit status is dropped
  // below, so callers judge by the text alone and add 2>&1 where they want error messages in it.
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a command started afterwards reads it.
void write_bytes(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// Stands in for the daemon's connection where a test needs the SDK initialised but no daemon runs.
// The caller gets an open descriptor, or -1 if the open fails.
int null_daemon() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Every test gets a simulator process and directory of its own, so object counts are exact and
// nothing carries over. SetUp leaves two logged-in applications, the officer's and alice's, and
// the tests pick one by passing its Login to the helpers below.
class SimKeys : public ::testing::TestWithParam<SendPath> {
 protected:
  void SetUp() override {
    node_ = std::make_unique<SimNode>(dir_, 2);
    ASSERT_NE(node_->port(kNode), 0) << "hsm_sim did not become ready";
    const std::string pki = ORV_TEST_PKI_DIR;
    ss::Endpoint ep;
    ep.address = SimNode::address(kNode);
    ep.port = node_->port(kNode);
    ep.ca_file = pki + "/ca.crt";
    ep.cert_file = pki + "/client.crt";
    ep.key_file = pki + "/client.key";
    std::string why;
    // The order matters from here: the connection carries the request for the password key, and
    // that key is needed to encrypt each password that follows.
    ASSERT_TRUE(ss::connect(ep, &why)) << why;
    ASSERT_NO_FATAL_FAILURE(server_information());
    // The administrator becomes an officer and makes a crypto user; each works on an
    // application of its own.
    ASSERT_NO_FATAL_FAILURE(officer_ = start());
    ASSERT_EQ(login(officer_, QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
    // A password block is encrypted for one session and nonce. Both this one and alice's first
    // password below travel on the officer's session, so they use the officer's values, not those
    // of the user concerned.
    Bytes pw = encrypt_password(pek_, "officer-pass-1", officer_.session, officer_.nonce);
    ASSERT_EQ(Vqx2ChangeUserPswd(officer_.session, QD_CRYPTO_PRE_OFFICER, "admin", 5, pw.data(),
                                 static_cast<uint32_t>(pw.size()), nullptr, nullptr), 0u);
    Bytes upw = encrypt_password(pek_, "alice-pass-1", officer_.session, officer_.nonce);
    ASSERT_EQ(Vqx2CreateUser(officer_.session, QD_CRYPTO_USER, "alice", 5, upw.data(),
                             static_cast<uint32_t>(upw.size())), 0u);
    ASSERT_NO_FATAL_FAILURE(alice_ = start());
    ASSERT_EQ(login(alice_, QD_CRYPTO_USER, "alice", "alice-pass-1"), 0u);
    // Looked up through the officer's session. Zero means the lookup failed, so the assertion
    // stops the test before a wrong id reaches the owner and sharing checks.
    alice_id_ = user_id("alice");
    ASSERT_NE(alice_id_, 0u);
  }
  // GoogleTest also runs this when SetUp stops at a failed assertion, so each step must work on a
  // half-built fixture: resetting an empty node_ and wiping an empty pek_ do nothing. The client
  // disconnects before the simulator goes away.
  void TearDown() override {
    ss::disconnect();
    node_.reset();
    OPENSSL_cleanse(pek_.data(), pek_.size());
  }

  void server_information() { read_password_key(pek_); }

  Login start() { return start_application(); }
  // Returns the login's code unchecked. The Login must come from start(), because its session and
  // nonce go into the password block.
  uint32_t login(const Login& l, uint32_t type, const std::string& name, const std::string& pw) {
    return login_user(pek_, l, type, name, pw);
  }
  // Finds a user's id among at most 16 records. Each record starts with the id as a big-endian
  // 32-bit number and has the name, zero-terminated, at offset 8. Returns 0 when the request fails
  // or no name matches.
  uint16_t user_id(const std::string& name) {
    std::vector<uint8_t> records(16 * VORLIN_USER_INFO_SIZE);
    uint32_t count = 16, next = 0;
    if (Vqx2ListUsers(officer_.session, 0, records.data(), &count, &next) != 0) return 0;
    // The second bound keeps the loop inside the buffer even if the count reported exceeds the 16
    // records it has room for.
    for (uint32_t i = 0; i < count && i < 16; ++i) {
      const uint8_t* r = records.data() + i * VORLIN_USER_INFO_SIZE;
      if (std::string(reinterpret_cast<const char*>(r + 8)) == name) return static_cast<uint16_t>(orv::get_be32(r));
    }
    return 0;
  }

  // Makes a symmetric key of `len` bytes (16 for a 128-bit AES key). With token 0 it becomes a
  // session object, which ends with the session. A failure is reported without stopping the test,
  // so the caller goes on with whatever handle is left.
  uint64_t secret(const Login& l, uint32_t key_type, uint32_t len, uint8_t token = 1, const Bytes& label = kLabel) {
    uint64_t h = 0;
    EXPECT_EQ(Vqx2GenerateSymmetricKey3(l.session, key_type, len, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                        label.data(), static_cast<uint32_t>(label.size()), token, 1, &h, nullptr,
                                        nullptr), 0u)
        << std::hex << key_type;
    return h;
  }
  // Returns the code rather than checking it, so tests can also expect a refusal; `out` is left
  // untouched unless the read succeeds.
  uint32_t read(const Login& l, uint64_t h, uint32_t type, Bytes* out = nullptr) {
    Bytes buf(512);
    // Capacity on the way in, length of the value on the way out.
    uint32_t n = static_cast<uint32_t>(buf.size());
    const uint32_t rc = Vqx2GetAttribute(l.session, h, type, buf.data(), &n);
    if (out && rc == 0) out->assign(buf.begin(), buf.begin() + n);
    return rc;
  }
  // For reads that must succeed. Numbers and booleans arrive as decimal text here, \"2048\" or
  // \"1\", unlike the binary values of all_attributes().
  std::string text(const Login& l, uint64_t h, uint32_t type) {
    Bytes v;
    EXPECT_EQ(read(l, h, type, &v), 0u) << std::hex << type;
    return std::string(v.begin(), v.end());
  }
  // The node's view of one object (null when it holds none under that handle).
  json node_key(uint64_t h) {
    // Asks the simulator over its control channel, not through the client API, so the answer needs
    // no login or session and still works after an application has shut down.
    json r = node_->control({{"cmd", "keys"}, {"node", kNode}});
    for (const auto& k : r["nodes"][0]["keys"])
      if (k["handle"].get<uint64_t>() == h) return k;
    return nullptr;
  }
  // The attribute list of an object, by attribute number.
  std::map<uint32_t, Bytes> all_attributes(const Login& l, uint64_t h) {
    // The first call, without a buffer, only asks for the length; the second fills a buffer of
    // that size.
    uint32_t len = 0;
    EXPECT_EQ(Vqx2GetAllAttributes(l.session, h, nullptr, &len), 0u);
    Bytes list(len);
    EXPECT_EQ(Vqx2GetAllAttributes(l.session, h, list.data(), &len), 0u);
    std::map<uint32_t, Bytes> out;
    if (list.size() < 12) return out;
    // The list has a 12-byte header with the record count at offset 4. Each record is a big-endian
    // type, a big-endian length and the value.
    const uint32_t count = orv::get_be32(list.data() + 4);
    size_t at = 12;
    for (uint32_t i = 0; i < count && at + 8 <= list.size(); ++i) {
      const uint32_t type = orv::get_be32(list.data() + at), n = orv::get_be32(list.data() + at + 4);
      // A record running past the end stops the parse, and the records before it are kept. For a
      // label stored as \"key\" and a zero, n is 4 and the next record starts 12 bytes further on.
      if (at + 8 + n > list.size()) break;
      out[type] = Bytes(list.begin() + static_cast<long>(at + 8), list.begin() + static_cast<long>(at + 8 + n));
      at += 8 + n;
    }
    return out;
  }

  // Declared before node_ so that the directory is destroyed after the simulator that was started
  // in it.
  TempDir dir_;
  std::unique_ptr<SimNode> node_;
  Bytes pek_;
  Login officer_, alice_;
  // Sixteen bits wide because Vqx2ShareKey and Vqx2GetKeyInfo take user ids of that size by
  // pointer.
  uint16_t alice_id_ = 0;
};

// Makes six secret keys and three key pairs, twelve objects in all, then compares three accounts
// of each: single attribute reads, the attribute list and the simulator's own view.
TEST_P(SimKeys, EveryKeyTypeWithNodeBitsAndTheNodesViewAgrees) {
  struct Row {
    const char* name;
    uint32_t key_type, len;
  };
  std::vector<uint64_t> made;
  for (const Row& r : {Row{"aes16", KEY_TYPE_AES, 16}, Row{"aes24", KEY_TYPE_AES, 24}, Row{"aes32", KEY_TYPE_AES, 32},
                       Row{"des3", KEY_TYPE_DES3, 24}, Row{"generic", KEY_TYPE_GENERIC_SECRET, 48},
                       Row{"rc4", KEY_TYPE_RC4, 16}}) {
    made.push_back(secret(alice_, r.key_type, r.len));
    EXPECT_EQ(text(alice_, made.back(), OBJ_ATTR_VALUE_LEN), std::to_string(r.len)) << r.name;
  }
  uint64_t pub = 0, priv = 0;
  ASSERT_EQ(Vqx2RSAGenKeyPair(alice_.session, 2048, 65537, nullptr, 0, kLabel.data(), 3, kLabel.data(), 3, 1, &pub,
                              &priv), 0u);
  EXPECT_EQ(text(alice_, pub, OBJ_ATTR_MODULUS_BITS), "2048");
  made.insert(made.end(), {pub, priv});
  ASSERT_EQ(Vqx2ECCGenKeyPair(alice_.session, 415, nullptr, 0, kLabel.data(), 3, kLabel.data(), 3, 1, &pub, &priv),
            0u);
  Bytes point;
  ASSERT_EQ(read(alice_, pub, 0x181, &point), 0u);
  // An uncompressed point with 32-byte coordinates: 1 + 32 + 32 bytes.
  EXPECT_EQ(point.size(), 65u);
  made.insert(made.end(), {pub, priv});
  ASSERT_EQ(Vqx2DSAGenKeyPair(alice_.session, 1024, nullptr, 0, kLabel.data(), 3, kLabel.data(), 3, 1, &pub, &priv),
            0u);
  made.insert(made.end(), {pub, priv});

  for (uint64_t h : made) {
    // The node index sits from bit 27 upwards, so handles made on node 1 start at 0x8000000. Using
    // node 1 makes the check meaningful, since a handle without node bits would give 0.
    EXPECT_EQ(h >> 27, kNode) << std::hex << h << ": the creating node's index";
    const json view = node_key(h);
    ASSERT_TRUE(view.is_object()) << std::hex << h;
    // The node's view and the attribute list hold the same attributes with the same values.
    const auto list = all_attributes(alice_, h);
    EXPECT_EQ(view["attributes"].size(), list.size()) << std::hex << h;
    // The list holds class and key type as binary values whose first byte is enough here, while
    // the view gives them as numbers.
    EXPECT_EQ(view["class"].get<uint32_t>(), list.at(OBJ_ATTR_CLASS).at(0));
    EXPECT_EQ(view["key_type"].get<uint32_t>(), list.at(OBJ_ATTR_KEY_TYPE).at(0));
    EXPECT_EQ(view["attributes"]["LABEL"], "key");
    EXPECT_EQ(list.at(OBJ_ATTR_LABEL), (Bytes{'k', 'e', 'y', 0}));
    // Not every object has a check value, so it is compared only where the list carries one: three
    // bytes against six hex digits.
    if (list.contains(OBJ_ATTR_KCV)) {
      EXPECT_EQ(view["attributes"]["KCV"], hex(list.at(OBJ_ATTR_KCV).data(), 3));
    }
    if (list.contains(OBJ_ATTR_MODULUS_BITS)) {
      // The same number in two encodings: bytes 00 00 08 00 in the list, the text 2048 in the
      // view.
      EXPECT_EQ(view["attributes"]["MODULUS_BITS"], std::to_string(orv::get_be32(list.at(OBJ_ATTR_MODULUS_BITS).data())));
    }
    EXPECT_EQ(view["owner"].get<uint32_t>(), alice_id_);
    EXPECT_FALSE(view["attributes"].contains("VALUE")) << "no secret in the view";
  }
}

// Checks the attestation's fields against the new pair, then its signature. The layout used is a
// 24-byte header, two key records of 336 bytes, private key first, and a 256-byte signature at 24
// + 2 * 336 = 696.
TEST_P(SimKeys, KeyGenAttestMatchesAndVerifiesAgainstTheNodeCertificate) {
  Bytes attest(VORLIN_KEY_GEN_ATTEST_SIZE, 0);
  uint64_t pub = 0, priv = 0;
  uint32_t reqid = 0;
  ASSERT_EQ(Vqx2GenerateKeyPair4(alice_.session, KEY_TYPE_RSA, 2048, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0,
                                 nullptr, 0, 1, nullptr, 0, kLabel.data(), 3, kLabel.data(), 3, 1, 1, 0, &pub, &priv,
                                 attest.data(), &reqid), 0u);
  EXPECT_NE(reqid, 0u);
  EXPECT_EQ(orv::get_be32(attest.data()), uint32_t{QD_GENERATE_KEY_PAIR});
  EXPECT_EQ(orv::get_be64(attest.data() + 8), priv);
  EXPECT_EQ(orv::get_be64(attest.data() + 16), pub);
  const uint8_t* key1 = attest.data() + 24;
  EXPECT_EQ(orv::get_be64(key1), priv);
  EXPECT_EQ(orv::get_be32(key1 + 8), 2048u) << "modulus bits";
  EXPECT_EQ(key1[24], 3) << "private key class";
  EXPECT_EQ(key1[25], KEY_TYPE_RSA);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key1 + 39)), "key");
  EXPECT_EQ(orv::get_be16(key1 + 308), alice_id_) << "the owner first among the users";
  // The second key record begins 336 bytes after the first and opens with the public key's handle.
  EXPECT_EQ(orv::get_be64(attest.data() + 24 + 336), pub);

  // openssl verifies the signature over the record with the node certificate's key.
  const std::string pki = ORV_TEST_PKI_DIR;
  write_bytes(dir_.file("attest.bin"), attest.data(), 696);
  write_bytes(dir_.file("attest.sig"), attest.data() + 696, 256);
  // The signature is checked with a bare public key, so it is first extracted from the
  // certificate.
  run("openssl x509 -in " + pki + "/firmware.crt -pubkey -noout > " + dir_.file("node.pub"));
  const std::string out = run("openssl dgst -sha256 -verify " + dir_.file("node.pub") + " -signature " +
                              dir_.file("attest.sig") + " " + dir_.file("attest.bin") + " 2>&1");
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  // One flipped bit inside the first key record must spoil the result. This shows that the success
  // above depended on the record's content and not just on the command running.
  attest[40] ^= 1;
  write_bytes(dir_.file("attest.bin"), attest.data(), 696);
  EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir_.file("node.pub") + " -signature " + dir_.file("attest.sig") +
                " " + dir_.file("attest.bin") + " 2>&1").find("Verified OK"),
            std::string::npos);
}

TEST_P(SimKeys, SessionKeyDiesWithItsSessionTokenKeyOutlivesItsApplication) {
  const uint64_t session_key = secret(alice_, KEY_TYPE_AES, 16, 0);
  EXPECT_NE(session_key & 0x20000, 0u) << "session objects carry bit 17";
  EXPECT_EQ(text(alice_, session_key, OBJ_ATTR_TOKEN), "0");
  ASSERT_EQ(Vqx2CloseSession(alice_.session), 0u);
  // The login belongs to the application, so a new session needs no new one. The read below
  // therefore fails because the object is gone, not for want of a user.
  ASSERT_EQ(Vqx2OpenSession2(alice_.app, &alice_.session), 0u);
  EXPECT_EQ(read(alice_, session_key, OBJ_ATTR_LABEL), kInvalidObjHandle);
  EXPECT_TRUE(node_key(session_key).is_null());

  // A session key made a token key moves to the handle without bit 17 and stays.
  const uint64_t kept = secret(alice_, KEY_TYPE_AES, 16, 0);
  // A boolean as text with its terminator, hence the length of 2 in the record that follows.
  const Bytes token = {'1', 0};
  Bytes rec;
  orv::WireWriter(rec).u32be(OBJ_ATTR_TOKEN).u32be(2).bytes(token);
  ASSERT_EQ(Vqx2SetAttribute(alice_.session, kept, 1, rec.data(), static_cast<uint32_t>(rec.size()), nullptr), 0u);
  // Clearing bit 17 gives the new handle: 0x8020005, for example, would become 0x8000005.
  const uint64_t kept_token = kept & ~uint64_t{0x20000};
  EXPECT_EQ(text(alice_, kept_token, OBJ_ATTR_TOKEN), "1");

  const uint64_t token_key = secret(alice_, KEY_TYPE_AES, 32, 1);
  // The shutdown is made between SDK initialisation and cleanup, and initialisation wants a daemon
  // connection, so the substitute goes in first. It is taken out after cleanup so that later tests
  // in this process do not inherit it.
  vorlin::detail::set_daemon_transport(&null_daemon, nullptr);
  ASSERT_EQ(Vqx2SDKInit(0, 0), 0u);
  EXPECT_EQ(Vqx2Shutdown3(alice_.app, 0, 0), 0u);
  Vqx2SDKCleanup();
  vorlin::detail::set_daemon_transport(nullptr, nullptr);
  EXPECT_FALSE(node_key(token_key).is_null());
  EXPECT_FALSE(node_key(kept_token).is_null());
  // The shutdown ended alice's application, so alice_ can no longer be used; reading the key again
  // takes a new application and a password block made for its session and nonce.
  Login again = start();
  ASSERT_EQ(login(again, QD_CRYPTO_USER, "alice", "alice-pass-1"), 0u);
  EXPECT_EQ(text(again, token_key, OBJ_ATTR_LABEL), "key");
}

TEST_P(SimKeys, AnotherUserIsRefusedUntilTheKeyIsShared) {
  const uint64_t h = secret(officer_, KEY_TYPE_AES, 16);
  EXPECT_EQ(read(alice_, h, OBJ_ATTR_LABEL), kKeyAccessDenied);
  uint32_t sessions[8] = {};
  uint16_t users[8] = {};
  // ns and nu carry the arrays' capacity in and the number of entries out, so they are set back to
  // 8 before every further call. Starting m at 0xFF shows that the call really wrote the 0
  // expected below.
  uint8_t ns = 8, nu = 8, m = 0xFF;
  ASSERT_EQ(Vqx2GetKeyInfo(officer_.session, h, sessions, &ns, users, &nu, &m, nullptr), 0u);
  EXPECT_EQ(ns, 0) << "a token key lives in no session";
  ASSERT_EQ(nu, 1);
  EXPECT_NE(users[0], alice_id_);
  EXPECT_EQ(m, 0);
  uint32_t reqid = 0;
  // The third argument chooses the direction: 1 shares the key with the users listed, 0 withdraws
  // it.
  ASSERT_EQ(Vqx2ShareKey(officer_.session, h, 1, nullptr, 0, &alice_id_, 1, &reqid), 0u);
  EXPECT_NE(reqid, 0u);
  ns = nu = 8;
  ASSERT_EQ(Vqx2GetKeyInfo(officer_.session, h, sessions, &ns, users, &nu, &m, nullptr), 0u);
  ASSERT_EQ(nu, 2);
  // The owner keeps the first place and users it is shared with follow.
  EXPECT_EQ(users[1], alice_id_);
  EXPECT_EQ(text(alice_, h, OBJ_ATTR_LABEL), "key");
  // The shared user sees the information but may not delete, share or unshare.
  ns = nu = 8;
  EXPECT_EQ(Vqx2GetKeyInfo(alice_.session, h, sessions, &ns, users, &nu, &m, nullptr), 0u);
  EXPECT_EQ(Vqx2DeleteKey(alice_.session, h), kKeyAccessDenied);
  EXPECT_EQ(Vqx2ShareKey(alice_.session, h, 0, nullptr, 0, &alice_id_, 1, nullptr), kKeyAccessDenied);
  ASSERT_EQ(Vqx2ShareKey(officer_.session, h, 0, nullptr, 0, &alice_id_, 1, nullptr), 0u);
  // Withdrawal takes effect at once, on a session that could read the key a moment ago.
  EXPECT_EQ(read(alice_, h, OBJ_ATTR_LABEL), kKeyAccessDenied);
  // A session key lists its session.
  const uint64_t s = secret(officer_, KEY_TYPE_AES, 16, 0);
  ns = nu = 8;
  ASSERT_EQ(Vqx2GetKeyInfo(officer_.session, s, sessions, &ns, users, &nu, &m, nullptr), 0u);
  ASSERT_EQ(ns, 1);
  // The node reports the session number without its top two bits, so the client's value is masked
  // to 30 bits before comparing.
  EXPECT_EQ(sessions[0], officer_.session & 0x3FFFFFFF);
}

TEST_P(SimKeys, PagedSearchWithCapacityEightFindsEachOfThirtyKeysOnce) {
  const Bytes label = {'p', 'a', 'g', 'e', 'd'};
  std::set<uint64_t> made;
  for (int i = 0; i < 30; ++i) made.insert(secret(alice_, KEY_TYPE_AES, 16, 1, label));
  secret(alice_, KEY_TYPE_AES, 16, 1);  // another label
  uint32_t total = 0;
  // Without a handle array the call returns just the number of matches.
  ASSERT_EQ(Vqx2FindKeyFromIndexAsCount(alice_.session, 0, 0, 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, nullptr, 0,
                                        label.data(), static_cast<uint32_t>(label.size()), nullptr, 0, nullptr, &total),
            0u);
  EXPECT_EQ(total, 30u);
  std::set<uint64_t> seen;
  uint32_t start = 0;
  // Thirty keys in pages of eight start at 0, 8, 16 and 24, and the fourth page brings the last
  // six. The limit of ten rounds ends the loop if the search never reports completion.
  for (int round = 0; round < 10; ++round) {
    uint64_t handles[8] = {};
    uint32_t count = 8;
    const uint32_t rc = Vqx2FindKeyFromIndexAsCount(alice_.session, 0, start, 4, KEY_TYPE_AES, 1, nullptr, 0,
                                                    nullptr, 0, nullptr, 0, label.data(),
                                                    static_cast<uint32_t>(label.size()), nullptr, 0, handles, &count);
    // RET_RESULT_SIZE is no failure here: the page is full and more matches remain. Zero marks the
    // last page.
    ASSERT_TRUE(rc == 0 || rc == RET_RESULT_SIZE) << std::hex << rc;
    for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(seen.insert(handles[i]).second) << "found twice";
    start += count;
    if (rc == 0) break;
  }
  EXPECT_EQ(seen, made);
  // The officer does not find them; listing the user's objects does.
  uint64_t none[8];
  uint32_t count = 8;
  // Finding nothing is a success with a count of 0, not an error.
  EXPECT_EQ(Vqx2FindKey2(officer_.session, 0, 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, nullptr, 0, label.data(),
                         static_cast<uint32_t>(label.size()), nullptr, 0, nullptr, 0, none, &count),
            0u);
  EXPECT_EQ(count, 0u);
  uint32_t listed = 0;
  ASSERT_EQ(Vqx2FindAllKeys(officer_.session, alice_id_, &listed), 0u);
  // The thirty labelled keys and the one with another label.
  EXPECT_EQ(listed, 31u);
}

// Walks one key through its states, live, tombstoned, gone, and checks the code for each request
// made in the wrong state; a second key is deleted directly. The 32-bit casts lose nothing, as
// node 1's handles fit in 32 bits.
TEST_P(SimKeys, TombstoneDeleteAndDeleteTombstoned) {
  const uint64_t a = secret(alice_, KEY_TYPE_AES, 16);
  const uint64_t b = secret(alice_, KEY_TYPE_AES, 16);
  EXPECT_EQ(Vqx2DeleteTombstoneKey(alice_.session, static_cast<uint32_t>(a)), kNotTombstoned);
  ASSERT_EQ(Vqx2TombstoneKey(alice_.session, static_cast<uint32_t>(a)), 0u);
  EXPECT_EQ(Vqx2TombstoneKey(alice_.session, static_cast<uint32_t>(a)), kTombstoned);
  EXPECT_EQ(read(alice_, a, OBJ_ATTR_LABEL), kTombstoned);
  // A tombstoned key refuses reads but still exists on the node until it is deleted.
  EXPECT_TRUE(node_key(a)["tombstoned"].get<bool>());
  ASSERT_EQ(Vqx2DeleteTombstoneKey(alice_.session, static_cast<uint32_t>(a)), 0u);
  EXPECT_TRUE(node_key(a).is_null());
  EXPECT_EQ(Vqx2DeleteTombstoneKey(alice_.session, static_cast<uint32_t>(a)), kInvalidObjHandle);
  ASSERT_EQ(Vqx2DeleteKey(alice_.session, b), 0u);
  EXPECT_EQ(read(alice_, b, OBJ_ATTR_LABEL), kInvalidObjHandle);
  EXPECT_EQ(Vqx2DeleteKey(alice_.session, b), kInvalidObjHandle);
}

TEST_P(SimKeys, PasswordKeyKcvEqualsTheHostsPbkdf2KeyThroughOpenssl) {
  const std::string password = "correct horse battery";
  const Bytes salt = {0x53, 0x41, 0x4c, 0x54, 0x01, 0x02, 0x03, 0x04};
  const Bytes label = {'p', 'b', 'e'};
  // Selector 0 derives with HMAC-SHA1 and 1 with HMAC-SHA256. Password, salt, iteration count and
  // length must be the same on both sides for the check values to agree.
  for (uint8_t selector : {0, 1}) {
    uint64_t h = 0;
    ASSERT_EQ(Vqx2GeneratePBEKey3(alice_.session, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, label.data(), 3,
                                  reinterpret_cast<const uint8_t*>(password.data()),
                                  static_cast<uint32_t>(password.size()), salt.data(), 8, 1000, 0, 1, selector, 1, &h,
                                  nullptr, nullptr), 0u);
    Bytes kcv;
    ASSERT_EQ(read(alice_, h, OBJ_ATTR_KCV, &kcv), 0u);
    ASSERT_EQ(kcv.size(), 3u);
    uint8_t key[24];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), 8, 1000,
                                selector ? EVP_sha256() : EVP_sha1(), 24, key), 1);
    // The check value is the start of a zero block encrypted under the key. One 8-byte block goes
    // in, -nopad keeps a second from being added, and od and tr reduce the output to six hex
    // digits.
    const std::string out = run("head -c 8 /dev/zero | openssl enc -des-ede3 -nopad -K " + hex(key, 24) +
                                " | od -An -tx1 -N3 | tr -d ' \\n'");
    OPENSSL_cleanse(key, sizeof key);
    EXPECT_EQ(out, hex(kcv.data(), 3)) << "selector " << int(selector);
    // The password never reaches the node's trace.
    const json trace = node_->control({{"cmd", "trace"}, {"node", kNode}});
    // The search is for the password's lowercase hex form, as binary data would not appear as
    // plain text in the JSON.
    std::string pw_hex = hex(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    EXPECT_EQ(trace.dump().find(pw_hex), std::string::npos);
  }
}

// The derived keys are compared by check value, so their contents never have to leave the node.
// Each call makes a new key from the same base and varies at most one input.
TEST_P(SimKeys, IdenticalDerivationsGiveEqualKcvs) {
  const uint64_t base = secret(alice_, KEY_TYPE_GENERIC_SECRET, 32);
  auto derive = [&](const std::string& label, uint32_t mode) {
    DeriveSymKeyArgs args{};
    args.session = alice_.session;
    args.base_key = base;
    args.counter_width = 32;
    args.counter_mode = mode;
    args.ulWidthInBits = 32;
    args.prf_mechanism = 0x251;
    // The structures hold plain pointers, so the label, the context and kLabel must stay alive
    // until Vqx2DeriveKey returns.
    args.prfLabel = reinterpret_cast<const uint8_t*>(label.data());
    args.prfLabel_len = static_cast<uint32_t>(label.size());
    const Bytes ctx = {1, 2, 3};
    args.prfCtx = ctx.data();
    args.prfCtx_len = 3;
    DerivedKeyAttributes at{};
    at.key_type = KEY_TYPE_AES;
    at.value_len = 32;
    at.token = 1;
    at.extractable = 1;
    at.label = kLabel.data();
    at.label_len = 3;
    EXPECT_EQ(Vqx2DeriveKey(&args, &at), 0u);
    EXPECT_EQ(args.new_key_handle >> 27, kNode);
    Bytes kcv;
    EXPECT_EQ(read(alice_, args.new_key_handle, OBJ_ATTR_KCV, &kcv), 0u);
    return kcv;
  };
  const Bytes first = derive("label", 1);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(derive("label", 1), first);
  // Changing the counter mode or the label alone must give another key; otherwise the equality
  // above could come from inputs being ignored.
  EXPECT_NE(derive("label", 2), first);
  EXPECT_NE(derive("other", 1), first);
}

// A further send path is added as another value here, and the whole suite then runs once for each.
INSTANTIATE_TEST_SUITE_P(Paths, SimKeys, ::testing::Values(SendPath::DirectToNode));

}  // namespace
