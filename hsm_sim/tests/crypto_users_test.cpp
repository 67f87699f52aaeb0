// Crypto users given to every node by the configuration, and the second factor of those with a
// public key: a login flagged 0x40000000 carrying an RSA PKCS#1 v1.5 signature over the SHA-256 of
// its encrypted password block.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "hsm_sim/codes.h"
#include "hsm_sim/config.h"
#include "hsm_sim/node.h"
#include "node_state.h"
#include "orv/wire.h"
#include "test_support.h"

namespace hsm_sim {
namespace {

using test::Bytes;
using nlohmann::json;

// Deleter that lets a unique_ptr own an OpenSSL key, so each key a test generates is freed even
// when an assertion leaves the test early.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Writes only the public half of the pair, as PEM text, into a memory BIO. BIO_get_mem_data hands
// back a pointer into the BIO's own buffer, so the text must be copied into the string before the
// BIO is freed on return.
std::string public_pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(b.get(), k);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Hashes the data first, because EVP_PKEY_sign takes a finished digest and not the message. Naming
// SHA-256 as the signature digest makes the PKCS#1 v1.5 padding carry the digest's identifier;
// without it the bare 32 bytes would be padded and a standard verifier would refuse them. The
// 256-byte buffer fits a 2048-bit modulus, so a larger key would need more room.
Bytes sign_sha256(EVP_PKEY* k, const Bytes& data) {
  uint8_t digest[32];
  unsigned int dlen = 0;
  EVP_Digest(data.data(), data.size(), digest, &dlen, EVP_sha256(), nullptr);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t n = 256;
  Bytes sig(n);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest, dlen), 1);
  sig.resize(n);
  return sig;
}

// Reads a big-endian word out of a reply. The caller must know that four bytes exist at the
// offset, since subspan itself does not check the range.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  orv::WireReader r(b.subspan(at, 4));
  uint32_t v = 0;
  EXPECT_TRUE(r.u32be(v));
  return v;
}

// The inputs are joined end to end with nothing between them, so their order and exact sizes are
// all that places a field.
Command cmd(uint16_t opcode, std::vector<Bytes> inputs, uint32_t rlen = 16, uint32_t sess = 0) {
  Command c;
  c.opcode = opcode;
  c.rlen = rlen;
  c.sess_handle = sess;
  for (auto& i : inputs) c.data.insert(c.data.end(), i.begin(), i.end());
  return c;
}

// Fixture holding a node with two configured users and one open session. The constructor stores
// the nonce, application id and session handle from the replies, and each login then encrypts its
// password with that session and nonce.
class CryptoUsers : public ::testing::Test {
 protected:
  // The two commands must run in this order: the first reply gives the nonce (offset 4) and the
  // application id (offset 16), and both are written into the open-session request. There the
  // nonce lands at offset 12 and the application id at 28, since 12 + 4 + 4 + 2 + 6 = 28, and the
  // request ends at 36 bytes.
  CryptoUsers() : key_(EVP_RSA_gen(2048)), node_(NodeConfig{}, settings(public_pem(key_.get()))) {
    Bytes init(32, 0);
    Reply r = node_.run(cmd(op::kAppInitialize, {init}, 20), Origin{1, 0});
    nonce_ = be32(r.data, 4);
    app_ = be32(r.data, 16);
    Bytes oc;
    orv::WireWriter(oc).zeros(12).u32be(nonce_).u32be(2).u16be(1).zeros(6).u32be(app_).zeros(4);
    session_ = be32(node_.run(cmd(op::kOpenSession, {oc}, 20, app_), Origin{1, 0}).data, 16);
  }
  // Static because the constructor calls it while node_ is still being built. Alice's key text is
  // empty, which means no second factor; bob gets the public half of key_.
  static Settings settings(const std::string& pem) {
    Settings s;
    s.users = {{"alice", "alice-pass-1", 1, ""}, {"bob", "bob-pass-12", 1, pem}};
    return s;
  }
  // A login as a crypto user, flagged as dual factor when a signature (or bad bytes) is given.
  uint32_t login(const std::string& name, const std::string& pw, bool flagged, const Bytes* signature = nullptr) {
    // A new block is encrypted on each call, so a signature made beforehand over another block
    // does not match this one.
    Bytes block = test::encrypt_password(node_.pek(), pw, session_, nonce_);
    Bytes tail = signature != nullptr ? *signature : Bytes{};
    // The two words differ only in the dual-factor bit: 0x10000010 | 0x40000000 = 0x50000010.
    Bytes head = test::user_command(flagged ? 0x50000010 : 0x10000010, session_, 1, name,
                                    static_cast<uint32_t>(block.size()));
    // Block, signature and zeros together fill 484 bytes, whatever the signature's size. With a
    // 256-byte signature, 228 bytes remain for block and zeros. Block and signature must not
    // exceed 484 together, or the unsigned subtraction wraps to a huge size.
    Bytes zeros(484 - block.size() - tail.size(), 0);
    return node_.run(cmd(op::kLogin, {head, block, tail, zeros, Bytes(1, 0)}), Origin{1, 0}).code;
  }
  uint32_t logout() { return node_.run(cmd(op::kLogout, {test::session_header(session_)}), Origin{1, 0}).code; }
  // Hands out the encrypted block as well as the signature, because the signature is good only
  // when sent with exactly those bytes.
  Bytes signature_for(const std::string& pw, Bytes* block_out) {
    *block_out = test::encrypt_password(node_.pek(), pw, session_, nonce_);
    return sign_sha256(key_.get(), *block_out);
  }

  // Must stay declared before node_: members are built in declaration order, and the node's
  // settings are made from this key.
  Pkey key_;
  NodeCore node_;
  uint32_t nonce_ = 0, app_ = 0, session_ = 0;
};

TEST_F(CryptoUsers, ConfiguredUsersLogInWithTheirPasswords) {
  EXPECT_EQ(node_.user_count(), 3u);  // the administrator and the two
  EXPECT_EQ(login("alice", "wrong-pass-1", false), rc::kUserLoginFailure);
  EXPECT_EQ(login("alice", "alice-pass-1", false), 0u);
  EXPECT_EQ(logout(), 0u);
  // Without a key there is no second factor to give.
  EXPECT_EQ(login("alice", "alice-pass-1", true), rc::kUserLoginFailure);
}

// Bob is refused with the password alone, with a junk signature and with a genuine signature over
// a different block; the last step shows that the right pairing is what gets him in.
TEST_F(CryptoUsers, AUserWithAKeyLogsInOnlyWithItsSignature) {
  EXPECT_EQ(login("bob", "bob-pass-12", false), rc::kUserLoginFailure);
  // As long as a real 2048-bit signature, so its length alone does not give it away.
  Bytes bad(256, 0x42);
  EXPECT_EQ(login("bob", "bob-pass-12", true, &bad), rc::kUserLoginFailure);
  // The signature covers the encrypted block sent with it, not another one.
  Bytes block;
  // The block returned here goes unused by the next login, which encrypts its own; it is kept for
  // the accepted login below.
  Bytes other_sig = signature_for("bob-pass-12", &block);
  EXPECT_EQ(login("bob", "bob-pass-12", true, &other_sig), rc::kUserLoginFailure);
  // Signed over this very block: accepted.
  Bytes sig = sign_sha256(key_.get(), block);
  // Built by hand instead of through login(), which would encrypt a fresh block and leave the
  // signature covering the wrong bytes. The layout is the same, 484 bytes after the head.
  Bytes head = test::user_command(0x50000010, session_, 1, "bob", static_cast<uint32_t>(block.size()));
  Bytes zeros(484 - block.size() - sig.size(), 0);
  EXPECT_EQ(node_.run(cmd(op::kLogin, {head, block, sig, zeros, Bytes(1, 0)}), Origin{1, 0}).code, 0u);
}

// Goes from accepted configurations, through node placement, to a table of refused ones. The
// accepted cases come first so that a later refusal can be put down to the one thing changed.
TEST(CryptoUsersConfig, UsersAreCheckedWhenRead) {
  const test::TempDir dir;
  Pkey rsa(EVP_RSA_gen(2048)), small(EVP_RSA_gen(1024));
  const std::string good = dir.file("cu_good.pem"), weak = dir.file("cu_small.pem");
  // Both PEM files must exist before parsing, because public_key names a path; the parsed settings
  // hold the text read from it.
  for (auto [path, k] : {std::pair{good, rsa.get()}, std::pair{weak, small.get()}}) {
    FILE* f = std::fopen(path.c_str(), "w");
    const std::string pem = public_pem(k);
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
  }
  // A configuration that is valid apart from the users passed in. The braces matter: the JSON
  // library turns a list of pairs that start with a string into an object and other lists into
  // arrays, hence the extra level around the single node.
  auto with = [](json users) {
    return json{{"tls", {{"ca", "/x/ca.crt"}, {"cert", "/x/s.crt"}, {"key", "/x/s.key"}}},
                {"nodes", {{{"address", "127.0.0.1"}, {"port", 0}}}},
                {"users", users}};
  };
  auto c = parse_config(with({{{"name", "cu1"}, {"password", "cu1-pass-1"}},
                              {{"name", "co1"}, {"password", "co1-pass-1"}, {"type", "CO"}, {"public_key", good}}})
                            .dump());
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->settings.users.size(), 2u);
  // No type was given for this user, so 1 is the default; "CO" gives 2 and, further down, "PCO"
  // gives 3.
  EXPECT_EQ(c->settings.users[0].type, 1u);
  EXPECT_EQ(c->settings.users[1].type, 2u);
  EXPECT_NE(c->settings.users[1].public_key_pem.find("BEGIN PUBLIC KEY"), std::string::npos);
  // A primary officer, and one name on different nodes: each node makes the users it is given.
  json three = with({{{"name", "ann"}, {"password", "ann-pass-1"}, {"type", "PCO"}, {"nodes", {0}}},
                     {{"name", "ann"}, {"password", "ann-pass-2"}, {"type", "CO"}, {"nodes", {1, 2}}},
                     {{"name", "cu1"}, {"password", "cu1-pass-1"}}});
  three["nodes"] = {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}},
                    {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}},
                    {{"address", "127.0.0.3"}, {"port", 0}, {"node_id", 2}}};
  auto placed = parse_config(three.dump());
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_EQ(placed->settings.users.size(), 3u);
  EXPECT_EQ(placed->settings.users[0].type, 3u);
  // A listed placement is kept as node indexes, while a user without one leaves the optional unset
  // and is made on every node.
  EXPECT_EQ(placed->settings.users[1].nodes, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(placed->settings.users[2].nodes);
  for (uint32_t index = 0; index < 3; ++index) {
    NodeCore node(placed->nodes[index], placed->settings, index);
    std::map<std::string, uint32_t> types;
    node.inspect([&](NodeState& st) {
      for (const auto& [id, u] : st.users) types[u.name] = u.type;
    });
    // The administrator, ann and cu1 make three on each node. Ann's two entries never meet, since
    // one is for node 0 and the other for nodes 1 and 2, so she has type 3 on the first node and 2
    // on the others.
    EXPECT_EQ(types.size(), 3u) << "node " << index;
    EXPECT_EQ(types["ann"], index == 0 ? 3u : 2u) << "node " << index;
    EXPECT_EQ(types["cu1"], 1u);
  }
  auto unplaced = three;
  // Three nodes have indexes 0 to 2, so 3 is the first one out of range.
  unplaced["users"][1]["nodes"] = {3};
  auto beyond = parse_config(unplaced.dump());
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().find("names node 3"), std::string::npos) << beyond.error();

  // Each row pairs a users value with a piece of the error it must give. Names clash as soon as
  // placements share a node: {0} and {1, 0} meet at node 0, and an entry without nodes meets all
  // others. "admin" is refused even when listed once.
  const struct {
    json users;
    const char* expect;
  } bad[] = {
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"nodes", {0}}},
        {{"name", "cu1"}, {"password", "cu1-pass-2"}, {"nodes", {1, 0}}}}, "unique"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"nodes", {0}}},
        {{"name", "cu1"}, {"password", "cu1-pass-2"}}}, "unique"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"nodes", json::array()}}}, "must list node indexes"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"nodes", {"a"}}}}, "must list node indexes"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"nodes", 0}}}, "must list node indexes"},
      {json::object(), "must be an array"},
      {{{{"name", "cu1"}, {"password", "short"}}}, "password length"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"type", "XX"}}}, "CU, CO or PCO"},
      {{{{"name", "admin"}, {"password", "cu1-pass-1"}}}, "unique"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}}, {{"name", "cu1"}, {"password", "cu1-pass-2"}}}, "unique"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"public_key", dir.file("none.pem")}}}, "cannot be read"},
      {{{{"name", "cu1"}, {"password", "cu1-pass-1"}, {"public_key", weak}}}, "2048-bit RSA"},
  };
  for (const auto& b : bad) {
    auto r = parse_config(with(b.users).dump());
    ASSERT_FALSE(r) << b.users.dump();
    EXPECT_NE(r.error().find(b.expect), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace hsm_sim
