// Every key command of the hsm_sim program, sent plain and through the end-to-end channel: the
// same sequence of requests on each path, with the handles, op_flags byte, attestations and
// codes the node answers, and the node's key view on the control socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "e2e_client.h"
#include "key_attrs.h"
#include "key_crypto.h"
#include "key_requests.h"

namespace hsm_sim::test {
namespace {

constexpr size_t kNode = 1;
namespace a = keys::attr;

uint64_t be64(std::span<const uint8_t> b, size_t at) {
  orv::WireReader r(b.subspan(at, 8));
  uint64_t v = 0;
  EXPECT_TRUE(r.u64be(v));
  return v;
}

struct Answer {
  uint32_t code = 0;
  uint8_t op_flags = 0;
  Bytes data;
};

// A command body with the attest byte of the request buffer.
Bytes body_with_attest(const std::vector<Bytes>& inputs, uint32_t rlen, bool attest) {
  Bytes b = command_body(0, 0, inputs, {static_cast<uint16_t>(rlen)});
  b[3] = attest ? 1 : 0;
  return b;
}

// A command packet whose flag byte (offset 31) carries the attestation bit.
Bytes packet_with_flag(uint32_t channel, uint16_t opcode, uint16_t rlen, const std::vector<Bytes>& in, bool attest) {
  Bytes p = packet(channel, opcode, rlen, in);
  p[31] = attest ? 0x02 : 0;
  return p;
}

// One way to the node: plain commands on a TLS connection, or records of an end-to-end channel.
class Path {
 public:
  virtual ~Path() = default;
  Answer call(uint16_t opcode, uint32_t rlen, const std::vector<Bytes>& in, bool attest = false) {
    return send(opcode, rlen, in, attest);
  }
  uint32_t session = 0;
  const char* name = "";

 private:
  virtual Answer send(uint16_t opcode, uint32_t rlen, const std::vector<Bytes>& in, bool attest) = 0;
};

class PlainPath : public Path {
 public:
  explicit PlainPath(const SimProcess& sim) : tls_(sim.client(kNode)) { name = "plain"; }
  TlsClient& tls() { return *tls_; }
  Answer send(uint16_t opcode, uint32_t rlen, const std::vector<Bytes>& in, bool attest) override {
    Header h = command_header(opcode, session, rlen);
    auto m = tls_->call(h, body_with_attest(in, rlen, attest));
    EXPECT_TRUE(m);
    if (!m) return {};
    return Answer{m->h.status, m->h.serveridx, m->payload};
  }

 private:
  std::unique_ptr<TlsClient> tls_;
};

class E2ePath : public Path {
 public:
  explicit E2ePath(const SimProcess& sim) : client_(sim, kNode) { name = "end-to-end"; }
  E2eClient& client() { return client_; }
  Answer send(uint16_t opcode, uint32_t rlen, const std::vector<Bytes>& in, bool attest) override {
    Inner r = client_.call_packet(opcode, session, static_cast<uint16_t>(rlen),
                                  packet_with_flag(client_.handle(), opcode, static_cast<uint16_t>(rlen), in, attest));
    EXPECT_EQ(r.outer_status, 0u);
    return Answer{r.code, r.outer_serveridx, r.data};
  }

 private:
  E2eClient client_;
};

uint32_t user_change(Path& p, uint16_t opcode, uint32_t type, const std::string& name, const Bytes& pek,
                     const std::string& pw, uint32_t nonce) {
  Bytes block = encrypt_password(pek, pw, p.session, nonce);
  return p.call(opcode, 16, {user_command(0, p.session, type, name, static_cast<uint32_t>(block.size())), block}).code;
}

// The whole sequence on one path; `bob` is a second user to share with.
void run_sequence(Path& p, const SimProcess& sim, uint16_t bob) {
  SCOPED_TRACE(p.name);
  const uint32_t s = p.session;
  auto ok = [&](uint16_t opcode, uint32_t rlen, const std::vector<Bytes>& in, bool attest = false) {
    Answer r = p.call(opcode, rlen, in, attest);
    EXPECT_EQ(r.code, 0u) << "opcode " << opcode;
    return r;
  };
  // 23: a generic secret to derive and split from, its handle from this node.
  Tmpl base = secret_template(0x10, 64, true, "base", false);
  Answer gen = ok(op::kGenerateKey, 24, generate_key_inputs(s, 0x350, base));
  ASSERT_EQ(gen.data.size(), 24u);
  const uint64_t h = be64(gen.data, 16);
  EXPECT_EQ(h >> 27, kNode);
  EXPECT_EQ(gen.op_flags, kNode) << "the node's index in the reply header";
  // With an attestation: the KeyGenAttest after the response.
  Answer att = ok(op::kGenerateKey, 24 + 952, generate_key_inputs(s, 0x1080, secret_template(0x1F, 32, true)), true);
  ASSERT_EQ(att.data.size(), 24u + 952);
  EXPECT_EQ(be64(att.data, 24 + 8), be64(att.data, 16));
  // 25: an EC pair.
  Tmpl pub, priv;
  pub.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 3)).add(rec_int(a::kToken, 1)).add(rec_int(a::kModulusBits, 415));
  priv.add(rec_int(a::kClass, 3)).add(rec_int(a::kKeyType, 3)).add(rec_int(a::kToken, 1));
  Answer pair = ok(op::kGenerateKeyPair, 984, generate_pair_inputs(s, 0x1040, pub, priv));
  EXPECT_EQ(be64(pair.data, 16) >> 27, kNode);
  // 15: a public key from its point.
  keys::PkeyPtr ec = keys::generate_ec(NID_X9_62_prime256v1);
  Tmpl ecpub;
  ecpub.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 3)).add(rec_int(a::kToken, 1)).add(rec_int(a::kModulusBits, 415));
  ok(op::kCreateObject, 24, create_object_inputs(s, ecpub, keys::ec_point(ec.get())));
  // 24: split; 69: derive; 155: password-based.
  Answer split = ok(op::kSplitSecretKey, 424, {split_input(s, h, 2), secret_template(0x1F, 16, true, "part").object()});
  EXPECT_EQ(split.data.size(), 424u);
  const Bytes params = kdf_params(32, 1, 32, {{1, Bytes{'L'}}, {2, Bytes{'C'}}});
  Answer derived = ok(op::kDeriveKey, 24, derive_inputs(s, 0x251, h, params, secret_template(0x1F, 16, true, "der")));
  EXPECT_EQ(derived.op_flags, kNode);
  Tmpl pbe;
  pbe.add(rec_int(a::kClass, 4)).add(rec_int(a::kKeyType, 0x15)).add(rec_int(a::kToken, 1)).add(rec(a::kLabel, std::string("pbe")));
  ok(op::kGeneratePbeKey, 24, pbe_inputs(s, 0x820D, "secret words", Bytes(8, 1), 100, pbe));
  // 28: the KEK agreed by ECDH with a P-521 host key; 29 (the PEK) takes only an RSA host key,
  // and is left alone here since it would change the node's password key.
  keys::PkeyPtr kek_host = keys::generate_ec(NID_secp521r1);
  const std::string host = keys::public_pem(kek_host.get());
  Bytes xc = session_cmd(s);
  orv::WireWriter(xc).u32be(static_cast<uint32_t>(host.size() + 32));
  ok(op::kGenKeyEncKey, 20 + 32 + 1024, {xc, Bytes(32, 9), Bytes(host.begin(), host.end())});
  EXPECT_EQ(p.call(op::kGenPswdEncKey, 20 + 1024, {xc, Bytes(32, 9), Bytes(host.begin(), host.end())}).code,
            rc::kInvalidInput);
  // 19, 20: the value of the non-sensitive base key, and a size.
  Answer value = ok(op::kGetAttributeValue, 20 + 64, {get_attribute_input(s, h, a::kValue)});
  EXPECT_EQ(value.data.size(), 20u + 64);
  ok(op::kGetAttributeSize, 20, {get_attribute_input(s, h, a::kLabel)});
  // 21: a new label; 22, 191, 205 find it.
  Tmpl label;
  label.add(rec(a::kLabel, std::string("renamed")));
  ok(op::kModifyObject, 16, set_attribute_inputs(s, h, label));
  for (uint16_t opcode : {op::kFindObjects, op::kFindObjectsFromIndex, op::kFindObjectsUsingCount}) {
    Answer f = ok(opcode, 24 + 80, find_inputs(s, opcode, 0, label));
    ASSERT_EQ(f.data.size(), 32u) << opcode;
    EXPECT_EQ(be64(f.data, 24), h) << opcode;
  }
  // 33, 34: every attribute; with the attestation appendix on 34.
  ok(op::kGetAllAttributeSize, 20, {object_cmd(s, h)});
  Answer all = ok(op::kGetAllAttributeValue, 20 + 2000 + 256, {object_cmd(s, h)}, true);
  EXPECT_EQ(all.data.size(), 20u + 2000 + 256);
  // 16, 18: information and sharing.
  ok(op::kShareObject, 16, {share_input(s, h, true, {bob})});
  Answer info = ok(op::kGetObjectInfo, 72, {object_cmd(s, h & 0x7FFFFFF), Bytes(40, 0)});
  ASSERT_EQ(info.data.size(), 72u);
  EXPECT_EQ(info.data[17] >> 4, 2);
  // 206, 242, 243: listings.
  for (uint16_t opcode : {op::kFindAllObjectsUsingCount, op::kFindAllObjectsInRange, op::kFindAllObjects}) {
    Answer l = ok(opcode, 24 + 9 * 50, {session_cmd(s)});
    EXPECT_GE(l.data.size(), 24u + 9) << opcode;
  }
  // 45, 46, 17: tombstone and delete; 258: a key handed to bob.
  const uint64_t t = be64(ok(op::kGenerateKey, 24, generate_key_inputs(s, 0x1080, secret_template(0x1F, 16, true))).data, 16);
  ok(op::kTombstoneObject, 16, {object_cmd(s, t & 0x7FFFFFF)});
  ok(op::kDeleteTombstonedObject, 16, {object_cmd(s, t & 0x7FFFFFF)});
  ok(op::kDestroyObject, 16, {object_cmd(s, be64(pair.data, 16) & 0x7FFFFFF)});
  Bytes owner = session_cmd(s);
  orv::WireWriter(owner).u32be(0).u64be(h).u16be(bob).zeros(8).u8(0).zeros(5);
  ok(op::kModifyKeyOwner, 20, {owner});
  EXPECT_EQ(p.call(op::kModifyObject, 16, set_attribute_inputs(s, h, label)).code, rc::kKeyAccessDenied);
  // The node's view holds the renamed key, owned by bob now.
  json view = sim.control({{"cmd", "keys"}, {"node", kNode}});
  bool seen = false;
  for (const auto& k : view["nodes"][0]["keys"]) {
    if (k["handle"].get<uint64_t>() != h) continue;
    seen = true;
    EXPECT_EQ(k["attributes"]["LABEL"], "renamed");
    EXPECT_EQ(k["owner"].get<uint32_t>(), bob);
  }
  EXPECT_TRUE(seen);
}

TEST(SimKeys, EveryKeyCommandPlainAndEndToEnd) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  // Plain: the administrator becomes an officer and makes a second user.
  PlainPath plain(sim);
  Started s = start_up(plain.tls());
  ASSERT_NE(s.session, 0u);
  plain.session = s.session;
  Bytes block = encrypt_password(s.pek, "quillfen", s.session, s.nonce);
  ASSERT_EQ(plain.call(op::kLogin, 16, login_inputs(s.session, user_type::kPreOfficer, "admin", block)).code, 0u);
  ASSERT_EQ(user_change(plain, op::kChangePassword, user_type::kPreOfficer, "admin", s.pek, "officer-pass-1", s.nonce), 0u);
  ASSERT_EQ(user_change(plain, op::kCreateUser, user_type::kCryptoUser, "bob", s.pek, "bob-pass-0001", s.nonce), 0u);
  const uint16_t bob = 2;
  ASSERT_NO_FATAL_FAILURE(run_sequence(plain, sim, bob));

  // End to end: the officer on another application, through its management channel.
  E2ePath e2e(sim);
  Started t = start_up(e2e.client().tls());
  Bytes app;
  orv::WireWriter(app).u32be(t.app);
  ASSERT_NO_FATAL_FAILURE(e2e.client().set_up(std::span<const uint8_t, 4>(app.data(), 4), true));
  ASSERT_EQ(e2e.client().authorise(e2e.client().handle(), e2e.client().handle()).code, 0u);
  e2e.session = t.session;
  Bytes b2 = encrypt_password(t.pek, "officer-pass-1", t.session, t.nonce);
  ASSERT_EQ(e2e.call(op::kLogin, 16, login_inputs(t.session, user_type::kCryptoOfficer, "admin", b2)).code, 0u);
  ASSERT_NO_FATAL_FAILURE(run_sequence(e2e, sim, bob));

  // The password-based key's password reached neither trace.
  const std::string trace = sim.trace(kNode).dump();
  EXPECT_EQ(trace.find(hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("secret words"), 12))),
            std::string::npos);
  EXPECT_NE(trace.find("\"opcode\":155"), std::string::npos);
}

}  // namespace
}  // namespace hsm_sim::test
