// Keys through qyv_client_daemon on a three-node hsm_sim cluster: a token key created on one
// server is extracted there and inserted on the others under the same handle, and every server
// hears where it is; a session key stays on its server, its requests are pinned there and other
// applications are refused; deleting a token key tombstones it everywhere; a creation that reaches
// fewer servers than the configured minimum is refused or cleaned up and reported. Requests are
// built by the client library's daemon build (handed back packed) and sent on raw application
// connections.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_token.h"
#include "vorlin/vorlin_wrap.h"
#include "vorlin/wire.hpp"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint64_t kSessionBit = 0x20000;
constexpr uint8_t kToken = 1;
constexpr uint8_t kSessionFlags = 0;

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

uint64_t be64_at(const Bytes& b, size_t at) {
  if (b.size() < at + 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

// A request packed by the client library, made this application's: its session handle, request
// id and creation flags.
Bytes built(uint32_t session, uint32_t req_id, uint8_t op_flags, const std::function<uint32_t(packet_info*)>& build) {
  return packed_request(session, req_id, build, op_flags);
}

struct Answer {
  uint32_t status = 0xFFFFFFFFu;
  uint32_t code = 0xFFFFFFFFu;
  uint64_t handle = 0;
  uint64_t handle2 = 0;
};

Answer answer_of(const Bytes& r) {
  Answer a;
  if (r.size() >= 56) a.status = le32_at(r, 0);
  if (r.size() >= 56 + 16) a.code = be32_at(r, 56);
  a.handle = be64_at(r, 56 + 16);
  a.handle2 = be64_at(r, 56 + 24);
  return a;
}

struct App {
  explicit App(int daemon_id) : raw(daemon_id) {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool ok() const { return raw.ok() && app != 0xFFFFFFFFu && session != 0xFFFFFFFFu; }
  Answer login(uint32_t req_id) {
    return answer_of(raw.ask(app_message('V', 13, session, req_id, login_body(session, kUser, kPassword))));
  }
  Answer aes(uint32_t req_id, uint8_t flags) {
    const uint8_t label[] = "k";
    return answer_of(raw.ask(built(session, req_id, flags, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                    label, 1, flags == kToken ? 1 : 0, nullptr, &h, nullptr, nullptr,
                                                    nullptr, p);
    })));
  }
  // An EC P-256 pair with a session public key and a token private key.
  Answer pair(uint32_t req_id) {
    uint8_t *pub = nullptr, *priv = nullptr;
    uint32_t pub_len = 0, pub_count = 0, priv_len = 0, priv_count = 0;
    const uint8_t label[] = "p";
    if (SetTemplate3WithKeyAttributes(0, TEMPLATE_OP_GENERATE, 2, KEY_TYPE_EC, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                      label, 1, nullptr, 0, 0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr,
                                      &pub_len, &pub_count, nullptr, nullptr, &pub) != 0 ||
        SetTemplate3WithKeyAttributes(0, TEMPLATE_OP_GENERATE, 3, KEY_TYPE_EC, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                      label, 1, nullptr, 0, 0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr,
                                      &priv_len, &priv_count, nullptr, nullptr, &priv) != 0) {
      free(pub);
      free(priv);
      return {};
    }
    const Bytes m = built(session, req_id, kToken, [&](packet_info* p) {
      return Vqx2GenerateKeyPairWithTemplateCommon(session, VORLIN_MECH_EC_KEY_PAIR, pub, pub_len, pub_count, priv,
                                                   priv_len, priv_count, nullptr, nullptr, nullptr, p, 0, 0, 0,
                                                   nullptr, nullptr, nullptr, 0);
    });
    free(pub);
    free(priv);
    return answer_of(raw.ask(m));
  }
  Answer destroy(uint32_t req_id, uint64_t handle) {
    return answer_of(raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      return Vqx2DeleteKeyCommon(session, handle, 0, p, 0);
    })));
  }
  // Sets one attribute (type, one-byte value) of a key.
  Answer set_attribute(uint32_t req_id, uint64_t handle, uint32_t type, uint8_t value) {
    const uint8_t rec[9] = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                            static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0, 0, 1, value};
    return answer_of(raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      return Vqx2SetAttribute(session, handle, 1, rec, sizeof rec, p);
    })));
  }
  std::map<int, uint32_t> error_state(uint32_t req_id) {
    const Bytes r = raw.ask(app_message('U', 0, 0, req_id, {}, 10));
    std::map<int, uint32_t> out;
    if (r.size() != 56 + 256) return out;
    for (int i = 0; i < 32; ++i) {
      const uint32_t node = le32_at(r, 56 + 8 * i);
      if (node != 0xFFFFFFFFu) out[static_cast<int>(node)] = le32_at(r, 56 + 8 * i + 4);
    }
    return out;
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
};

// Key handles a node holds (as the simulator lists them) with their tombstone flag.
std::map<uint64_t, bool> keys_on(const Cluster& c, int node) {
  std::map<uint64_t, bool> out;
  json k = c.control({{"cmd", "keys"}, {"node", node}});
  if (k.is_discarded() || !k.contains("nodes")) return out;
  for (const auto& n : k["nodes"])
    for (const auto& o : n["keys"]) out[o["handle"].get<uint64_t>()] = o["tombstoned"].get<bool>();
  return out;
}

bool holds(const Cluster& c, int node, uint64_t handle) {
  for (const auto& [h, ts] : keys_on(c, node))
    if ((h & ~kSessionBit) == (handle & ~kSessionBit) && !ts) return true;
  return false;
}

// End-to-end commands a node was sent with this opcode (answered or not).
int commands(const Cluster& c, int node, int opcode) {
  return static_cast<int>(c.trace_count(node, {{"e2e_msg", 2}, {"opcode", opcode}}));
}

// Key pushes and notices (plain daemon messages of this type) a node took, with their payloads.
std::vector<Bytes> pushes(const Cluster& c, int node, int msg_type) {
  std::vector<Bytes> out;
  for (const auto& e : messages(c, node, {{"msg_type", msg_type}, {"e2e_msg", {0, 1, 3}}})) {
    const std::string hex = e.value("data", "");
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(b);
  }
  return out;
}

// The nodes a key push names (its 32 node slots).
std::set<uint32_t> synced_nodes(const Bytes& push) {
  std::set<uint32_t> out;
  for (int i = 0; i < 32; ++i) {
    const uint32_t n = le32_at(push, 16 + 4 * i);
    if (n != 0xFFFFFFFFu) out.insert(n);
  }
  return out;
}

void clear_traces(const Cluster& c) {
  for (int node = 0; node < 3; ++node) c.control({{"cmd", "clear_trace"}, {"node", node}});
}

struct Rig {
  explicit Rig(const json& daemon_extra = json::object(), const std::function<json(const TempDir&)>& sim = nullptr)
      : cluster(dir, 0, sim ? sim(dir) : users_config()) {
    if (!cluster.alive()) return;
    std::filesystem::create_directories(dir.file("logs"));
    write_file(dir.file("alert.sh"), "echo \"$1\" >> " + dir.file("alert.txt") + "\n");
    json extra = {{"client", {{"logfiles_location", dir.file("logs")}, {"CriticalAlertScript", dir.file("alert.sh")}}}};
    for (const auto& [block, fields] : daemon_extra.items())
      for (const auto& [k, v] : fields.items()) extra[block][k] = v;
    d = start_daemon(dir, cluster.ports[0], true, extra);
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  void fault(int node, int opcode, const json& f, int msg_type = 86) {
    json req = f;
    req["cmd"] = "fault";
    req["node"] = node;
    req["msg_type"] = msg_type;
    req["opcode"] = opcode;
    ASSERT_EQ(cluster.control(req)["ok"], true);
  }
  // Critical-error files written so far.
  std::vector<json> error_files() {
    std::vector<json> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("logs")))
      if (e.path().filename().string().rfind("critical_err_info_", 0) == 0)
        out.push_back(json::parse(read_file(e.path().string()), nullptr, false));
    return out;
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

// Key generations run as cluster operations count toward a connection's bound of outstanding
// requests like forwarded ones: against servers that answer none of them, 256 of 1,000 pipelined
// generations are accepted and the rest refused at once with the overload status; once the
// servers answer, every accepted one is answered too.
TEST(DaemonKeys, KeyGenerationsOfOneConnectionAreBounded) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) s.fault(node, 23, {{"action", "defer"}});
  clear_traces(s.cluster);
  constexpr int kRequests = 1000;
  const uint8_t label[] = "k";
  Bytes all;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes m = built(a.session, 1000 + static_cast<uint32_t>(i), kSessionFlags, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr,
                                                    0, label, 1, 0, nullptr, &h, nullptr, nullptr, nullptr, p);
    });
    ASSERT_FALSE(m.empty());
    all.insert(all.end(), m.begin(), m.end());
  }
  std::map<uint32_t, int> statuses;
  const Bytes first = a.raw.ask(all);
  ASSERT_FALSE(first.empty()) << s.d.proc->output();
  int answered = 1;
  ++statuses[le32_at(first, 0)];
  int forwarded = 0;
  ASSERT_TRUE(wait_for([&] {
    for (Bytes r; !(r = a.raw.receive(std::chrono::milliseconds(0))).empty(); ++answered) ++statuses[le32_at(r, 0)];
    forwarded = 0;
    for (int node = 0; node < 3; ++node) forwarded += commands(s.cluster, node, 23);
    return answered + forwarded >= kRequests;
  })) << answered << " answered, " << forwarded << " forwarded\n" << s.d.proc->output();
  EXPECT_EQ(forwarded, 256);
  EXPECT_EQ(statuses[0x4000004D], kRequests - 256) << "generations past the bound were not refused";
  // The servers answer: the accepted generations are answered as well.
  ASSERT_EQ(s.cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}})["deferred"], forwarded);
  while (answered < kRequests) {
    const Bytes r = a.raw.receive(kHangGuard);
    if (r.empty()) break;
    ++statuses[le32_at(r, 0)];
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(statuses[0], 256) << [&] {
    std::string o;
    for (const auto& [k, v] : statuses) o += std::to_string(k) + ":" + std::to_string(v) + " ";
    return o;
  }();
}

TEST(DaemonKeys, TokenKeyIsReplicatedPushedAndTombstonedEverywhere) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  clear_traces(s.cluster);
  const Answer k = a.aes(11, kToken);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  ASSERT_EQ(k.code, 0u);
  ASSERT_NE(k.handle, 0u);
  EXPECT_EQ(k.handle & kSessionBit, 0u);
  int creator = -1;
  for (int node = 0; node < 3; ++node)
    if (commands(s.cluster, node, 23) == 1) creator = node;
  ASSERT_GE(creator, 0);
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(commands(s.cluster, node, 23), node == creator ? 1 : 0) << node;
    EXPECT_EQ(commands(s.cluster, node, 240), node == creator ? 1 : 0) << node;
    EXPECT_EQ(commands(s.cluster, node, 241), node == creator ? 0 : 1) << node;
    EXPECT_TRUE(holds(s.cluster, node, k.handle)) << node;
  }
  // Every server hears where the key is (message 4, 152 bytes, naming all three nodes).
  for (int node = 0; node < 3; ++node) {
    EXPECT_TRUE(wait_for([&] { return !pushes(s.cluster, node, 4).empty(); })) << node;
    const auto p = pushes(s.cluster, node, 4);
    ASSERT_EQ(p.size(), 1u) << node;
    ASSERT_EQ(p[0].size(), 152u);
    EXPECT_EQ(synced_nodes(p[0]), (std::set<uint32_t>{0, 1, 2}));
  }
  EXPECT_EQ(a.error_state(11), (std::map<int, uint32_t>{{0, 0}, {1, 0}, {2, 0}}));

  // Deleting the token key tombstones it on every server, who hear of it (message 7).
  const Answer d = a.destroy(12, k.handle);
  EXPECT_EQ(d.status, 0u) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(answered(s.cluster, node, 45), std::vector<uint32_t>{0}) << node;
    EXPECT_FALSE(holds(s.cluster, node, k.handle)) << node;
    EXPECT_TRUE(wait_for([&] { return pushes(s.cluster, node, 7).size() == 1; })) << node;
  }
  // A key no server knows: their common answer.
  EXPECT_EQ(a.destroy(13, 0x7123456).status, 0xA8u);
}

TEST(DaemonKeys, TokenKeyNeedsTheMinimumOfLoggedInServers) {
  Rig s(json{{"client", {{"create_object_minimum_nodes", 3}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  // Node 2 refuses the daemon's login: it is not logged in.
  s.fault(2, 13, {{"action", "status"}, {"status", 0xA3}, {"inner", true}, {"count", 1}});
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  a.login(10);
  clear_traces(s.cluster);
  const Answer k = a.aes(11, kToken);
  EXPECT_EQ(k.status, 0x3000008Au) << s.d.proc->output();
  EXPECT_EQ(k.code, 0x3000008Au);
  for (int node = 0; node < 3; ++node) EXPECT_EQ(commands(s.cluster, node, 23), 0) << node;
  // A session key needs no minimum.
  EXPECT_EQ(a.aes(12, kSessionFlags).status, 0u);
}

TEST(DaemonKeys, CreationBelowTheMinimumIsCleanedUpAndReported) {
  Rig s(json{{"client", {{"create_object_minimum_nodes", 3}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u);
  // The preferred server (node 0) creates; node 2 refuses the insert.
  s.fault(2, 241, {{"action", "status"}, {"status", 0x81}, {"inner", true}});
  clear_traces(s.cluster);
  const Answer k = a.aes(11, kToken);
  EXPECT_EQ(k.status, 0x3000008Au) << s.d.proc->output();
  EXPECT_EQ(k.code, 0x3000008Au);
  EXPECT_EQ(answered(s.cluster, 0, 45), std::vector<uint32_t>{0});
  EXPECT_EQ(answered(s.cluster, 1, 45), std::vector<uint32_t>{0});
  EXPECT_EQ(commands(s.cluster, 2, 45), 0);
  // The error file is written just after the answer.
  ASSERT_TRUE(wait_for([&] { return s.error_files().size() == 1; }));
  auto files = s.error_files();
  EXPECT_TRUE(files[0].contains("key_sync_info")) << files[0].dump();
  EXPECT_TRUE(files[0].contains("key_cleanup_info")) << files[0].dump();
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(s.dir.file("alert.txt")); }));

  // Node 1 now refuses the tombstone as well: the clean-up itself failed there.
  s.fault(1, 45, {{"action", "status"}, {"status", 0x81}, {"inner", true}});
  const Answer k2 = a.aes(12, kToken);
  EXPECT_EQ(k2.status, 0x3000008Bu) << s.d.proc->output();
  EXPECT_TRUE(wait_for([&] { return s.error_files().size() == 2; }));
}

TEST(DaemonKeys, SessionKeyStaysOnItsServerAndBelongsToItsApplication) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  App b(test_daemon_id());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.login(10).code, 0u);
  ASSERT_EQ(b.login(20).code, 0u);
  clear_traces(s.cluster);
  const Answer k = a.aes(11, kSessionFlags);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  EXPECT_EQ(k.handle & kSessionBit, 0u);
  int holder = -1;
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(commands(s.cluster, node, 240), 0) << node;
    if (commands(s.cluster, node, 23) == 1) holder = node;
  }
  ASSERT_GE(holder, 0);
  EXPECT_TRUE(wait_for([&] { return pushes(s.cluster, holder, 19).size() == 1; }));
  EXPECT_TRUE(keys_on(s.cluster, holder).contains(k.handle | kSessionBit));
  EXPECT_EQ(a.error_state(11), (std::map<int, uint32_t>{{holder, 0}}));
  // Another application may not touch it.
  EXPECT_EQ(b.destroy(21, k.handle).status, 0xC6u);
  EXPECT_EQ(b.set_attribute(22, k.handle, 1, 1).status, 0xC6u);
  // The session closes: the daemon deletes the key on its server.
  a.raw.ask(app_message('V', 38, a.session, 12, Bytes(40 + 20, 0)));
  EXPECT_TRUE(wait_for([&] { return answered(s.cluster, holder, 17).size() == 1; })) << s.d.proc->output();
  EXPECT_TRUE(wait_for([&] { return !holds(s.cluster, holder, k.handle); }));
}

TEST(DaemonKeys, SessionKeyTurnedTokenKeyIsInsertedOnTheOthers) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u);
  const Answer k = a.aes(11, kSessionFlags);
  ASSERT_EQ(k.status, 0u);
  clear_traces(s.cluster);
  // Only the token attribute may change: the label is refused and no server hears of it.
  EXPECT_EQ(a.set_attribute(12, k.handle, 3, 'x').status, 0x30000080u);
  const auto refused = a.error_state(12);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.begin()->second, 0x81u);
  for (int node = 0; node < 3; ++node) EXPECT_EQ(commands(s.cluster, node, 21), 0) << node;
  const Answer t = a.set_attribute(13, k.handle, 1, 1);
  EXPECT_EQ(t.status, 0u) << s.d.proc->output();
  int converter = -1;
  for (int node = 0; node < 3; ++node)
    if (commands(s.cluster, node, 21) == 1) converter = node;
  ASSERT_GE(converter, 0);
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(commands(s.cluster, node, 241), node == converter ? 0 : 1) << node;
    EXPECT_TRUE(holds(s.cluster, node, k.handle)) << node;
  }
}

TEST(DaemonKeys, KeyPairReplicatesOnlyItsTokenKey) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u);
  clear_traces(s.cluster);
  const Answer p = a.pair(11);
  ASSERT_EQ(p.status, 0u) << s.d.proc->output();
  EXPECT_EQ(p.handle & kSessionBit, 0u);
  int creator = -1;
  for (int node = 0; node < 3; ++node)
    if (commands(s.cluster, node, 25) == 1) creator = node;
  ASSERT_GE(creator, 0);
  EXPECT_EQ(commands(s.cluster, creator, 240), 1);
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(commands(s.cluster, node, 241), node == creator ? 0 : 1) << node;
    EXPECT_TRUE(holds(s.cluster, node, p.handle2)) << node;
    EXPECT_EQ(holds(s.cluster, node, p.handle), node == creator) << node;
    EXPECT_TRUE(wait_for([&] { return pushes(s.cluster, node, 5).size() == 1; })) << node;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Quorum tokens across the cluster

namespace {

const std::vector<std::string> kApprovers = {"approver_a", "approver_b"};

// Two approvers with RSA keys made with libcrypto (private keys kept in the directory, the public
// ones registered with every node through the simulator's configuration).
json quorum_users(const TempDir& dir) {
  json users = users_config();
  for (const std::string& name : kApprovers) {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    FILE* priv = fopen(dir.file(name + ".key").c_str(), "w");
    FILE* pub = fopen(dir.file(name + ".pub").c_str(), "w");
    if (k != nullptr && priv != nullptr && pub != nullptr) {
      PEM_write_PrivateKey(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
      PEM_write_PUBKEY(pub, k);
    }
    if (priv != nullptr) fclose(priv);
    if (pub != nullptr) fclose(pub);
    EVP_PKEY_free(k);
    users["users"].push_back(
        json{{"name", name}, {"password", "approver-1234"}, {"type", "CU"}, {"quorum_key", dir.file(name + ".pub")}});
  }
  return users;
}

// An approval record: approver type 1 (crypto user), the name, and the RSA PKCS#1 v1.5 signature
// over SHA-256 of the 80-byte token, made with libcrypto (zeros when the key cannot be read).
Bytes approval(const TempDir& dir, const std::string& name, const Bytes& token) {
  Bytes a(289, 0);
  a[0] = 1;
  std::copy(name.begin(), name.end(), a.begin() + 1);
  FILE* f = fopen(dir.file(name + ".key").c_str(), "r");
  if (f == nullptr) return a;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 256;
  if (k != nullptr && md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
      EVP_PKEY_get_size(k) == 256)
    EVP_DigestSign(md, a.data() + 33, &len, token.data(), token.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return a;
}

struct TokenApp : App {
  using App::App;
  // A token AES key shared with `users`, needing `m` approvals to manage (and use) it.
  Answer aes_with_m(uint32_t req_id, uint32_t m, std::vector<uint16_t> users = {}) {
    const uint8_t label[] = "q";
    return answer_of(raw.ask(built(session, req_id, kToken, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0,
                                                    users.empty() ? nullptr : users.data(),
                                                    static_cast<uint8_t>(users.size()), m, nullptr, 0,
                                                    label, 1, 1, nullptr, &h, nullptr, nullptr, nullptr, p);
    })));
  }
  Bytes get_token(uint32_t req_id, uint16_t service, uint64_t key) {
    return raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      uint8_t token[80];
      uint32_t len = sizeof token;
      return Vqx2GetToken2(session, service, key, kUser.c_str(), token, &len, 0, p, nullptr);
    }));
  }
  Bytes list_tokens(uint32_t req_id, uint32_t room) {
    return raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      uint32_t size = room, count = 0;
      return Vqx2ListTokens4(session, 0, nullptr, &size, &count, p, nullptr);
    }));
  }
  Bytes delete_tokens(uint32_t req_id, const Bytes& tokens, uint32_t flags) {
    return raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      return Vqx2DeleteToken2(session, tokens.empty() ? nullptr : tokens.data(), static_cast<uint32_t>(tokens.size()),
                              flags, p, nullptr);
    }));
  }
  // Multi-token approval: every token, every approval (the command's approval count replaced by
  // `claimed` when given).
  Bytes approve(uint32_t req_id, const Bytes& tokens, const std::vector<Bytes>& approvals, int claimed = -1) {
    Bytes all;
    for (const Bytes& a : approvals) all.insert(all.end(), a.begin(), a.end());
    std::vector<uint8_t> results(4 * approvals.size());
    Bytes m = built(session, req_id, 0, [&](packet_info* p) {
      return Vqx2ApproveToken2(session, nullptr, static_cast<uint16_t>(tokens.size() / 80), tokens.data(),
                               static_cast<uint16_t>(approvals.size()), all.data(), results.data(), p, nullptr);
    });
    if (claimed >= 0 && m.size() > 56 + HSM_REQUEST_BUFFER_SIZE) {
      const size_t cmd = 56 + HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (size_t{m[56 + 1]} + m[56 + 2]);
      m[cmd + 106] = static_cast<uint8_t>(claimed >> 8);
      m[cmd + 107] = static_cast<uint8_t>(claimed);
    }
    return raw.ask(m);
  }
  // A request of token type 5 on the key (its information).
  Answer key_info(uint32_t req_id, uint64_t key) {
    return answer_of(raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      return Vqx2GetKeyInfoCommon(session, key, 0, p);
    })));
  }
};

// The tokens a node's delete commands carried (bytes 24-103 of each).
std::vector<Bytes> deleted_tokens(const Cluster& c, int node) {
  std::vector<Bytes> out;
  for (const auto& e : messages(c, node, {{"e2e_msg", 2}, {"opcode", 222}})) {
    const std::string hex = e.value("data", "");
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(b.size() >= 104 ? Bytes(b.begin() + 24, b.begin() + 104) : Bytes{});
  }
  return out;
}

}  // namespace

TEST(DaemonTokens, GetListAndDeleteOverTheCluster) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  TokenApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Answer k = a.aes_with_m(11, 0);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  // Node 1 refuses: the other two give a token each; the size is big-endian, as the client
  // library reads it.
  s.fault(1, 218, {{"action", "status"}, {"status", 0x81}, {"inner", true}, {"count", 1}});
  const Bytes g = a.get_token(12, 6, k.handle);
  ASSERT_EQ(g.size(), 56u + 16 + 160) << le32_at(g, 0) << " " << be32_at(g, 56 + 8) << s.d.proc->output();
  EXPECT_EQ(le32_at(g, 0), 0u);
  EXPECT_EQ(be32_at(g, 56 + 8), 160u);
  const Bytes tokens(g.begin() + 56 + 16, g.end());
  std::set<uint32_t> issuers = {be32_at(tokens, 4), be32_at(tokens, 80 + 4)};
  EXPECT_EQ(issuers, (std::set<uint32_t>{0, 2}));
  EXPECT_EQ(a.error_state(12)[1], 0x81u);
  // A 20-byte output: the counts only; room for both: the two entries (84 bytes each).
  const Bytes counts = a.list_tokens(13, 0);
  ASSERT_EQ(counts.size(), 56u + 20);
  EXPECT_EQ(be32_at(counts, 56 + 16), 2u);
  EXPECT_EQ(be32_at(counts, 56 + 12), 168u);
  const Bytes list = a.list_tokens(14, 4096);
  ASSERT_EQ(list.size(), 56u + 20 + 168);
  EXPECT_EQ(le32_at(list, 0), 0u);
  EXPECT_EQ(be32_at(list, 56 + 16), 2u);
  // Room for one entry only: 183 with the entry that fitted.
  const Bytes part = a.list_tokens(15, 100);
  EXPECT_EQ(le32_at(part, 0), 0xB7u);
  EXPECT_EQ(be32_at(part, 56 + 16), 1u);
  // Delete with flags 0: each node is sent the token it issued, node 1 none.
  clear_traces(s.cluster);
  const Bytes d = a.delete_tokens(16, tokens, 0);
  ASSERT_GE(d.size(), 56u);
  EXPECT_EQ(le32_at(d, 0), 0u) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) {
    const auto sent = deleted_tokens(s.cluster, node);
    ASSERT_EQ(sent.size(), 1u) << node;
    if (node == 1) {
      EXPECT_TRUE(sent[0].empty());
    } else {
      EXPECT_EQ(be32_at(sent[0], 4), static_cast<uint32_t>(node));
    }
  }
  EXPECT_EQ(be32_at(a.list_tokens(17, 0), 56 + 16), 0u);
  // A token length that is not a whole number of tokens is refused before any server is asked.
  clear_traces(s.cluster);
  Bytes odd(100, 0);
  EXPECT_EQ(le32_at(a.delete_tokens(18, odd, 0), 0), 0x30000080u);
  for (int node = 0; node < 3; ++node) EXPECT_EQ(commands(s.cluster, node, 222), 0) << node;
}

TEST(DaemonTokens, ApprovalPinsRequestsToTheApprovingServers) {
  Rig s(json{{"loadbalance", {{"enable", "yes"}, {"prefer_same_zone", "no"}}}}, quorum_users);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  TokenApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  // Shared with the two approvers (user ids 3 and 4: after the administrator and crypto_user).
  const Answer k = a.aes_with_m(11, 2, {3, 4});
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  ASSERT_EQ(k.code, 0u) << s.d.proc->output();
  // Tokens of type 5 (use) from nodes 0 and 2 (node 1 refuses).
  s.fault(1, 218, {{"action", "status"}, {"status", 0x81}, {"inner", true}, {"count", 1}});
  const Bytes g = a.get_token(12, 5, k.handle);
  ASSERT_EQ(g.size(), 56u + 16 + 160) << s.d.proc->output();
  const Bytes tokens(g.begin() + 56 + 16, g.end());
  std::vector<Bytes> approvals;
  for (size_t t = 0; t < 2; ++t)
    for (const std::string& name : kApprovers)
      approvals.push_back(approval(s.dir, name, Bytes(tokens.begin() + 80 * t, tokens.begin() + 80 * (t + 1))));
  const Bytes r = a.approve(13, tokens, approvals);
  ASSERT_EQ(r.size(), 56u + 24 + 128 * approvals.size()) << s.d.proc->output();
  EXPECT_EQ(le32_at(r, 0), 0u);
  EXPECT_EQ(be32_at(r, 56 + 8), 128u * approvals.size());
  EXPECT_EQ(be32_at(r, 56 + 16), approvals.size());
  // Row of node 0: its own token's two approvals verified (0), the other two not.
  const size_t row0 = 56 + 24;
  int verified = 0;
  for (size_t i = 0; i < approvals.size(); ++i) verified += le32_at(r, row0 + 4 * i) == 0;
  EXPECT_EQ(verified, 2);
  // Requests of type 5 on the key now go to nodes 0 and 2 only, taking turns.
  clear_traces(s.cluster);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(a.key_info(20 + i, k.handle).status, 0u);
  EXPECT_EQ(commands(s.cluster, 1, 16), 0);
  EXPECT_EQ(commands(s.cluster, 0, 16), 3);
  EXPECT_EQ(commands(s.cluster, 2, 16), 3);
  // A second approval for the key and type: refused, no server asked.
  clear_traces(s.cluster);
  EXPECT_EQ(le32_at(a.approve(30, tokens, approvals), 0), 0xE4u);
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(commands(s.cluster, node, 16), 0) << node;
    EXPECT_EQ(commands(s.cluster, node, 219), 0) << node;
  }
  // A command too short for its counts, or without approvals: refused before any server is asked.
  EXPECT_EQ(le32_at(a.approve(31, tokens, approvals, 9), 0), 0x4000021Cu);
  EXPECT_EQ(le32_at(a.approve(32, tokens, approvals, 0), 0), 0x4000021Cu);
  for (int node = 0; node < 3; ++node) EXPECT_EQ(commands(s.cluster, node, 16), 0) << node;
  // Tombstoning the key forgets the approval: a new one is asked of the servers again.
  EXPECT_EQ(a.destroy(33, k.handle).status, 0u);
  clear_traces(s.cluster);
  EXPECT_NE(le32_at(a.approve(34, tokens, approvals), 0), 0xE4u);
  int asked = 0;
  for (int node = 0; node < 3; ++node) asked += commands(s.cluster, node, 16);
  EXPECT_EQ(asked, 1);
}

// ---------------------------------------------------------------------------------------------
// Key searches over the cluster

namespace {

struct Found {
  uint32_t status = 0xFFFFFFFFu;
  uint32_t total = 0;  // ulNumHandles
  std::vector<uint64_t> handles;
};

struct FindApp : App {
  using App::App;
  // Find key from `start` with room for `room` handles (an empty template: every key).
  Found find(uint32_t req_id, uint32_t start, uint32_t room) {
    static const uint8_t kNone = 0;
    Bytes m = built(session, req_id, 0, [&](packet_info* p) {
      uint32_t count = room == 0 ? 1 : room;
      return Vqx2FindKeyFromIndexAsCountTemplate(session, start, &kNone, 0, 0, nullptr, &count, p, nullptr);
    });
    if (room == 0 && m.size() >= 56) {
      // Room for the head only: the count alone is wanted.
      qyv_msg_fixed h{};
      if (!vorlin::wire::parse_header(m.data(), m.size(), h)) return {};
      h.out_len = 24;
      h.out_len2 = 0;
      vorlin::wire::write_header(h, m.data());
    }
    const Bytes r = raw.ask(m);
    Found f;
    if (r.size() < 56 + 24) return f;
    f.status = le32_at(r, 0);
    f.total = be32_at(r, 56 + 16);
    for (size_t at = 56 + 24; at + 8 <= r.size(); at += 8)
      if (be64_at(r, at) != 0) f.handles.push_back(be64_at(r, at));
    return f;
  }
  Answer find_single(uint32_t req_id, uint64_t handle) {
    return answer_of(raw.ask(built(session, req_id, 0, [&](packet_info* p) {
      uint32_t count = 1;
      return Vqx2FindKeyFromIndex3(session, 0, handle, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, nullptr, 0, nullptr, 0, nullptr,
                                   0, nullptr, 0, nullptr, 0, nullptr, &count, p, nullptr);
    })));
  }
};

// The start indexes of the searches (205) a node was sent.
std::vector<uint32_t> search_starts(const Cluster& c, int node) {
  std::vector<uint32_t> out;
  for (const auto& e : messages(c, node, {{"e2e_msg", 2}, {"opcode", 205}})) {
    const std::string hex = e.value("data", "");
    if (hex.size() >= 8) out.push_back(static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16)));
  }
  return out;
}

}  // namespace

// An application that declares room for 4 GiB of handles is answered with the handles there are:
// the answer's size follows what was found, whatever the length fields say.
TEST(DaemonFind, AnswerIsSizedByTheHandlesFoundNotTheDeclaredRoom) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  FindApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"count", 10}})["ok"], true);
  for (uint32_t i = 0; i < 3; ++i) {
    static const uint8_t kNone = 0;
    Bytes m = built(a.session, 20 + i, 0, [&](packet_info* p) {
      uint32_t count = 1;
      return Vqx2FindKeyFromIndexAsCountTemplate(a.session, 0, &kNone, 0, 0, nullptr, &count, p, nullptr);
    });
    qyv_msg_fixed h{};
    ASSERT_TRUE(vorlin::wire::parse_header(m.data(), m.size(), h));
    h.out_len = 0xFFFF;
    h.out_len2 = 0xFFFF;
    vorlin::wire::write_header(h, m.data());
    const Bytes r = a.raw.ask(m);
    ASSERT_GE(r.size(), 56u + 24) << s.d.proc->output();
    EXPECT_EQ(le32_at(r, 0), 0u);
    const uint32_t total = be32_at(r, 56 + 16);
    EXPECT_GE(total, 10u);
    EXPECT_EQ(r.size(), 56u + 24 + 8 * size_t{total});
  }
}

TEST(DaemonFind, MergedPagedAndDeduplicatedOverTheCluster) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  FindApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Found before = a.find(11, 0, 100);
  ASSERT_EQ(before.status, 0u) << s.d.proc->output();
  const uint32_t base = before.total;
  // The same ten keys on every node: listed once each.
  ASSERT_EQ(s.cluster.control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"count", 10}})["ok"], true);
  Found f = a.find(12, 0, 4);
  EXPECT_EQ(f.status, 0xB7u);
  EXPECT_EQ(f.total, base + 10);
  EXPECT_EQ(f.handles.size(), 4u);
  // Room for none: the count only.
  f = a.find(13, 0, 0);
  EXPECT_EQ(f.status, 0u);
  EXPECT_EQ(f.total, base + 10);
  EXPECT_TRUE(f.handles.empty());
  // A start past the end: no handles and a count of 0, never a wrapped one.
  f = a.find(14, base + 50, 8);
  EXPECT_EQ(f.total, 0u);
  EXPECT_TRUE(f.handles.empty());
  // A session key is listed without its session bit, and found on its node alone.
  const Answer k = a.aes(15, kSessionFlags);
  ASSERT_EQ(k.status, 0u);
  f = a.find(16, 0, 100);
  EXPECT_EQ(f.total, base + 11);
  EXPECT_EQ(std::count(f.handles.begin(), f.handles.end(), k.handle & ~kSessionBit), 1);
  for (uint64_t h : f.handles) EXPECT_EQ(h & kSessionBit, 0u);
  EXPECT_EQ(a.find_single(17, k.handle).status, 0u);
  int refused = 0, holding = 0;
  for (auto [node, rc] : a.error_state(17)) {
    refused += rc == 0xA8;
    holding += rc == 0;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(holding, 1);
  EXPECT_EQ(a.find_single(18, 0x7123456).status, 0xA8u);
  // 2,500 keys on node 1: it is asked page by page (1,100 handles each) before the answer.
  ASSERT_EQ(s.cluster.control({{"cmd", "seed_keys"}, {"nodes", {1}}, {"count", 2500}})["ok"], true);
  clear_traces(s.cluster);
  f = a.find(19, 0, 4000);
  EXPECT_EQ(f.status, 0u) << s.d.proc->output();
  EXPECT_EQ(f.total, base + 2511);
  EXPECT_EQ(f.handles.size(), base + 2511);
  EXPECT_EQ(search_starts(s.cluster, 1), (std::vector<uint32_t>{0, 1100, 2200}));
  EXPECT_EQ(search_starts(s.cluster, 0), std::vector<uint32_t>{0});
}

// ---------------------------------------------------------------------------------------------
// Triple-DES key-usage mitigation

namespace {

constexpr int kDes3Encrypt = 0x040E;

struct Des3App : TokenApp {
  using TokenApp::TokenApp;
  // A token (or session) triple-DES key that may encrypt (the attribute list: object header, one
  // record), shared with `users` and needing `m` approvals when given.
  Answer des3_key(uint32_t req_id, bool token = true, uint32_t m = 0, std::vector<uint16_t> users = {}) {
    const uint8_t label[] = "d";
    const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 21, 0, 0, 1, 4, 0, 0, 0, 1, 1};
    const uint32_t attrs_len = sizeof attrs;
    return answer_of(raw.ask(built(session, req_id, token ? kToken : kSessionFlags, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_DES3, 24, nullptr, 0,
                                                    users.empty() ? nullptr : users.data(),
                                                    static_cast<uint8_t>(users.size()), m, nullptr, 0, label, 1,
                                                    token ? 1 : 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
    })));
  }
  // One 3DES ECB encryption of 8 bytes; the answer's header status.
  uint32_t encrypt(uint32_t req_id, uint64_t key) {
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[8] = {};
    const Bytes m = built(session, req_id, 0, [&](packet_info* p) {
      return Vqx2Encrypt3DesECB(session, 0, sizeof in, in, out, key, nullptr, p);
    });
    const Bytes r = raw.ask(m);
    return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
  }
};

}  // namespace

namespace {

// A packed request whose request-buffer key field says nothing: the command alone names its keys.
Bytes without_key_field(Bytes m) {
  if (m.size() >= 56 + 40) std::fill(m.begin() + 56 + 32, m.begin() + 56 + 40, 0);
  return m;
}

// The three requests an application could try on another application's session key: encrypt
// with it, read its label, wrap it under a key of its own. Each as packed by the client library,
// the request buffer's key field zeroed.
std::vector<Bytes> requests_on(uint32_t session, uint32_t req_id, uint64_t key, uint64_t own_key) {
  static const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[512] = {};
  uint32_t out_len = sizeof out;
  return {
      without_key_field(packed_request(session, req_id, [&](packet_info* p) {
        return Vqx2Encrypt3DesECB(session, 0, sizeof in, in, out, key, nullptr, p);
      })),
      without_key_field(packed_request(session, req_id + 1, [&](packet_info* p) {
        out_len = sizeof out;
        return Vqx2GetAttributeCommon(session, key, 3, 0, out, &out_len, nullptr, nullptr, p, 0);
      })),
      without_key_field(packed_request(session, req_id + 2, [&](packet_info* p) {
        out_len = sizeof out;
        return Vqx2WrapKey5(session, own_key, key, nullptr, VORLIN_MECH_AES_KEY_WRAP, 0, 0, out, &out_len, 1, 0, p);
      })),
  };
}

}  // namespace

// Another process names an application's session key in its commands only (the request
// buffer's key field zeroed, so the request would be load-balanced): every try is refused, as
// often as it takes to have reached every node, and no server hears of it; the owner's own use,
// named the same way, still goes to the key's server and works.
TEST(DaemonKeys, AnotherProcessCannotUseASessionKeyNamedOnlyInTheCommand) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Des3App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = victim.des3_key(11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  clear_traces(s.cluster);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    close(pipe_fds[0]);
    Des3App a(test_daemon_id());
    std::vector<uint32_t> statuses;
    if (a.ok() && a.login(20).code == 0) {
      const Answer own = a.des3_key(21);
      for (uint32_t round = 0; round < 6 && own.status == 0; ++round)
        for (const Bytes& m : requests_on(a.session, 100 + 10 * round, k.handle, own.handle)) {
          const Bytes r = a.raw.ask(m);
          statuses.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
        }
    }
    const ssize_t n = write(pipe_fds[1], statuses.data(), statuses.size() * sizeof(uint32_t));
    _exit(n == static_cast<ssize_t>(statuses.size() * sizeof(uint32_t)) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::vector<uint32_t> statuses;
  for (uint32_t v = 0; read(pipe_fds[0], &v, sizeof v) == sizeof v;) statuses.push_back(v);
  close(pipe_fds[0]);
  int wst = 0;
  ASSERT_EQ(waitpid(attacker, &wst, 0), attacker);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  ASSERT_EQ(statuses.size(), 18u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0xC6u) << "try " << i;
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(commands(s.cluster, node, kDes3Encrypt), 0) << node;
    EXPECT_EQ(commands(s.cluster, node, 19), 0) << node;
    EXPECT_EQ(commands(s.cluster, node, 225), 0) << node;
  }
  // The owner's own encryption, the key named only in the command, reaches the key's server.
  const std::vector<Bytes> own = requests_on(victim.session, 200, k.handle, 0);
  const Bytes r = victim.raw.ask(own[0]);
  EXPECT_EQ(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu, 0u) << s.d.proc->output();
  int reached = 0;
  for (int node = 0; node < 3; ++node) reached += commands(s.cluster, node, kDes3Encrypt);
  EXPECT_EQ(reached, 1);
}

namespace {

// Runs `tries` in a second process (a hostile local application) and returns the statuses it
// collected; empty when the process did not end well.
std::vector<uint32_t> in_another_process(const std::function<std::vector<uint32_t>()>& tries) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    const std::vector<uint32_t> statuses = tries();
    const auto n = static_cast<ssize_t>(statuses.size() * sizeof(uint32_t));
    _exit(write(fds[1], statuses.data(), static_cast<size_t>(n)) == n ? 0 : 1);
  }
  close(fds[1]);
  std::vector<uint32_t> statuses;
  for (uint32_t v = 0; read(fds[0], &v, sizeof v) == sizeof v;) statuses.push_back(v);
  close(fds[0]);
  int wst = 0;
  if (waitpid(pid, &wst, 0) != pid || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) return {};
  return statuses;
}

// The header's status, else the command's own result code (the reply's first word).
uint32_t status_of(const Bytes& r) {
  if (r.size() < 56) return 0xFFFFFFFFu;
  return le32_at(r, 0) != 0 || r.size() < 60 ? le32_at(r, 0) : be32_at(r, 56);
}

// A token triple-DES key of `a` that may encrypt and decrypt.
Answer two_way_des3_key(Des3App& a, uint32_t req_id) {
  const uint8_t label[] = "t";
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  return answer_of(a.raw.ask(built(a.session, req_id, kToken, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_DES3, 24, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 1, 1, nullptr, &h, attrs, &attrs_len, nullptr, p);
  })));
}

// The node that made a key: bits 27-31 of its handle.
int maker_of(uint64_t handle) { return static_cast<int>((handle >> 27) & 0x1F); }

// A session triple-DES key of `a` on node `node` (keys are spread over the nodes: a few tries).
Answer session_key_on(Des3App& a, int node, uint32_t req_id) {
  for (uint32_t i = 0; i < 30; ++i) {
    const Answer k = a.des3_key(req_id + i, false);
    if (k.status != 0 || maker_of(k.handle) == node) return k;
  }
  return {};
}

// Decrypt and re-encrypt in one call (class 15, sent as 'W'): triple-DES ECB from `src` to `dst`
// of 8 bytes, the keys in the parameter block and after the input as the server reads them; the
// request buffer's key field names `field`.
Bytes reencrypt_request(uint32_t session, uint32_t req_id, uint64_t src, uint64_t dst, uint64_t field) {
  Bytes body(40, 0);
  body[1] = 4;  // inputs: block, source key, data, destination key
  body[2] = 2;  // outputs: length word, data
  body[3] = 1;
  orv::put_le16(body.data() + 8, 88);
  orv::put_le16(body.data() + 10, 10);
  orv::put_le16(body.data() + 12, 15);
  orv::put_le32(body.data() + 20, 10);
  orv::put_le64(body.data() + 32, field);
  for (const auto& [inout, size] : std::vector<std::pair<uint8_t, uint16_t>>{{0, 64}, {0, 8}, {0, 8}, {0, 8}, {1, 2}, {1, 8}}) {
    Bytes d(6, 0);
    d[0] = inout;
    orv::put_le16(d.data() + 4, size);
    body.insert(body.end(), d.begin(), d.end());
  }
  Bytes block(64, 0);
  orv::put_be16(block.data(), 4);
  orv::put_be16(block.data() + 2, 4);
  orv::put_be16(block.data() + 6, 0x050E);  // triple-DES decryption, ECB
  orv::put_be16(block.data() + 8, 16);
  orv::put_be16(block.data() + 12, 0x040E);  // triple-DES encryption, ECB
  orv::put_be16(block.data() + 14, 16);
  orv::put_be16(block.data() + 26, 8);
  orv::put_be64(block.data() + 32, src);
  orv::put_be64(block.data() + 40, dst);
  body.insert(body.end(), block.begin(), block.end());
  Bytes tail(24, 0x5A);
  orv::put_be64(tail.data(), src);
  orv::put_be64(tail.data() + 16, dst);
  body.insert(body.end(), tail.begin(), tail.end());
  Bytes m = app_message('W', 0x0101, session, req_id, body);
  orv::put_le16(m.data() + 18, 10);
  return m;
}

}  // namespace

// Another process names an application's session key by its number with other node bits (27-31:
// they only select a server, which finds the object by its number), in ordinary commands and in
// decrypt-and-re-encrypt both ways: load-balanced, and pinned to the key's node by a session key
// of its own there. Every try is refused and no server hears of it.
TEST(DaemonKeys, AnotherProcessCannotReachASessionKeyThroughNodeBitsOrReencryption) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Des3App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = victim.des3_key(11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const int holder = maker_of(k.handle);
  ASSERT_TRUE(keys_on(s.cluster, holder).contains((k.handle & 0xFFFFFFFF) | kSessionBit));
  const uint64_t number = k.handle & ((uint64_t{1} << 27) - 1);
  struct Own {
    uint64_t pin = 0, token = 0;
  };
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    Des3App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer pin = session_key_on(a, holder, 21);
    const Answer token = two_way_des3_key(a, 60);
    if (pin.status != 0 || token.status != 0 || maker_of(pin.handle) != holder) return out;
    clear_traces(s.cluster);
    uint32_t req = 100;
    for (const uint64_t bits : {uint64_t{1} << 27, uint64_t{31} << 27, static_cast<uint64_t>(holder == 2 ? 1 : 2) << 27}) {
      const uint64_t named = number | bits;
      for (int round = 0; round < 3; ++round) {
        // Load-balanced (the key field names nothing), then pinned by the own key in the field.
        for (const Bytes& m : requests_on(a.session, req += 10, named, token.handle)) {
          out.push_back(status_of(a.raw.ask(m)));
          Bytes pinned = m;
          orv::put_le64(pinned.data() + 56 + 32, pin.handle);
          out.push_back(status_of(a.raw.ask(pinned)));
        }
        for (const uint64_t field : {uint64_t{0}, pin.handle}) {
          out.push_back(status_of(a.raw.ask(reencrypt_request(a.session, ++req, named, token.handle, field))));
          out.push_back(status_of(a.raw.ask(reencrypt_request(a.session, ++req, token.handle, named, field))));
        }
      }
    }
    return out;
  });
  ASSERT_EQ(statuses.size(), 3u * 3 * (6 + 4)) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0xC6u) << "try " << i;
  for (int node = 0; node < 3; ++node)
    for (const int opcode : {kDes3Encrypt, 19, 225, 0x0101}) EXPECT_EQ(commands(s.cluster, node, opcode), 0) << opcode;
  // The owner's key still works where it lives.
  EXPECT_EQ(victim.encrypt(200, k.handle), 0u) << s.d.proc->output();
}

// A server runs the command its command type and opcode name, whatever the message type: another
// process sends every session-level command (login, logout, open, close, close all, describe,
// initialise, finalise) as 'W', 'X' and 'Y' with management numbering, and allocates contexts in
// every message type. Each is refused by the daemon and no server hears of it; the daemon's own
// channels still serve the applications afterwards.
TEST(DaemonKeys, SessionLevelCommandsAndContextsOnlyWhereTheDaemonHandlesThem) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Des3App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = victim.des3_key(11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const std::vector<int> session_level = {13, 14, 36, 37, 38, 39, 146, 147};
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    Des3App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    clear_traces(s.cluster);
    uint32_t req = 100;
    const auto send = [&](uint8_t msg_type, uint16_t command_type, uint16_t opcode, uint32_t app) {
      Bytes body(40 + 6, 0);
      body[1] = 1;
      orv::put_le16(body.data() + 8, 40);
      orv::put_le16(body.data() + 12, command_type);
      orv::put_le16(body.data() + 40 + 4, 40);
      Bytes cmd(40, 0);
      orv::put_be32(cmd.data() + 12, a.session & 0x3FFFFFFF);
      orv::put_be32(cmd.data() + 16, app);
      body.insert(body.end(), cmd.begin(), cmd.end());
      out.push_back(status_of(a.raw.ask(app_message(msg_type, opcode, a.session, ++req, body))));
    };
    for (const uint8_t msg_type : {uint8_t{'W'}, uint8_t{'X'}, uint8_t{'Y'}})
      for (const int opcode : session_level)
        for (const uint32_t app : {1u, 2u}) send(msg_type, 0, static_cast<uint16_t>(opcode), app << 14);
    // Context allocation only in the library's own form, 'Y', without the DMA bit (the last two:
    // the server runs the first, which leaves it no room to answer in).
    for (const uint8_t msg_type : {uint8_t{'V'}, uint8_t{'W'}, uint8_t{'X'}, uint8_t{'Y'}})
      for (const uint16_t opcode : {1, 0x81}) send(msg_type, 2, opcode, 0);
    return out;
  });
  ASSERT_EQ(statuses.size(), 3u * session_level.size() * 2 + 8) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i)
    if (i != statuses.size() - 2) { EXPECT_EQ(statuses[i], 0x40000048u) << "try " << i; }
  EXPECT_EQ(statuses[statuses.size() - 2], 0xB7u) << s.d.proc->output();
  int contexts = 0;
  for (int node = 0; node < 3; ++node) {
    for (const int opcode : session_level) EXPECT_EQ(commands(s.cluster, node, opcode), 0) << node << " " << opcode;
    for (const auto& e : s.cluster.trace(node, {{"e2e_msg", 2}, {"opcode", {1, 0x81}}, {"data", false}}))
      contexts += e.value("command_type", 0) == 2;
  }
  EXPECT_EQ(contexts, 1);
  EXPECT_EQ(victim.encrypt(200, k.handle), 0u) << s.d.proc->output();
  App later(test_daemon_id());
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.login(300).code, 0u) << s.d.proc->output();
}

namespace {

// The rig's application logged in, with a token triple-DES key of its own in `k`.
void log_in_with_des3_key(const Rig& s, Des3App& a, Answer* k) {
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  *k = a.des3_key(11);
  ASSERT_EQ(k->status, 0u) << s.d.proc->output();
}

}  // namespace

TEST(DaemonTripleDes, RefusedKeyIsRefreshedWhileRequestsAvoidItsServer) {
  Rig s(json{{"client", {{"enable_3des_key_reuse", "yes"}}},
             {"loadbalance", {{"enable", "yes"}, {"prefer_same_zone", "no"}}}});
  Des3App a(test_daemon_id());
  Answer k;
  ASSERT_NO_FATAL_FAILURE(log_in_with_des3_key(s, a, &k));
  // Node 0 has used the key up: it refuses with 153 once; its completion message is kept back
  // until the test lets it go.
  s.fault(0, kDes3Encrypt, {{"action", "status"}, {"status", 0x99}, {"inner", true}, {"count", 1}}, 87);
  s.fault(0, 0, {{"action", "defer"}, {"count", 1}}, 20);
  clear_traces(s.cluster);
  uint32_t refused = 0;
  for (uint32_t i = 0; i < 12 && refused == 0; ++i) {
    const uint32_t st = a.encrypt(20 + i, k.handle);
    if (st != 0) refused = st;
  }
  // A request of type 0 is told 0x4000005A; node 0 is asked to refresh the key (type 20, the
  // handle little-endian first).
  ASSERT_EQ(refused, 0x4000005Au) << s.d.proc->output();
  std::vector<Bytes> miti;
  ASSERT_TRUE(wait_for([&] { return !(miti = pushes(s.cluster, 0, 20)).empty(); }));
  ASSERT_EQ(miti[0].size(), 24u);
  uint64_t miti_key = 0;
  for (int i = 7; i >= 0; --i) miti_key = miti_key << 8 | miti[0][static_cast<size_t>(i)];
  EXPECT_EQ(miti_key, k.handle);
  // Meanwhile triple-DES requests on the key avoid node 0.
  const int before = commands(s.cluster, 0, kDes3Encrypt);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(a.encrypt(40 + i, k.handle), 0u);
  EXPECT_EQ(commands(s.cluster, 0, kDes3Encrypt), before);
  // Once node 0's completion message (108) has come, it takes its turn again.
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}, {"node", 0}})["deferred"], 1);
  EXPECT_TRUE(wait_for([&] {
    a.encrypt(60, k.handle);
    return commands(s.cluster, 0, kDes3Encrypt) > before;
  }));
}

TEST(DaemonTripleDes, SessionKeyIsExtractedAndInsertedAgainOnItsServer) {
  Rig s(json{{"client", {{"enable_3des_key_reuse", "yes"}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Des3App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  clear_traces(s.cluster);
  const Answer k = a.des3_key(11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  int node = -1;
  for (int n = 0; n < 3; ++n)
    if (commands(s.cluster, n, 23) == 1) node = n;
  ASSERT_GE(node, 0);
  // Its server refuses once with 153; the extraction's answer is kept back until the test lets it
  // go.
  s.fault(node, kDes3Encrypt, {{"action", "status"}, {"status", 0x99}, {"inner", true}, {"count", 1}}, 87);
  s.fault(node, 240, {{"action", "defer"}, {"count", 1}});
  clear_traces(s.cluster);
  EXPECT_EQ(a.encrypt(20, k.handle), 0x4000005Au) << s.d.proc->output();
  // Meanwhile its requests are refused without reaching the server.
  EXPECT_EQ(a.encrypt(21, k.handle), 0x4000005Au);
  EXPECT_EQ(commands(s.cluster, node, kDes3Encrypt), 1);
  ASSERT_TRUE(wait_for([&] { return commands(s.cluster, node, 240) == 1; })) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}, {"node", node}})["deferred"], 1);
  // Extracted (240), then inserted again under its handle (241) on that server; then usable.
  EXPECT_TRUE(wait_for([&] { return answered(s.cluster, node, 241).size() == 1; }));
  EXPECT_EQ(commands(s.cluster, node, 240), 1);
  EXPECT_EQ(answered(s.cluster, node, 241), std::vector<uint32_t>{0});
  EXPECT_TRUE(wait_for([&] { return a.encrypt(22, k.handle) == 0; }));
  for (int n = 0; n < 3; ++n) {
    if (n == node) continue;
    EXPECT_EQ(commands(s.cluster, n, 240) + commands(s.cluster, n, 241), 0) << n;
  }
}

// The simulator's own usage limit (two triple-DES operations per key and node) without any fault:
// a token key is refreshed on each server that runs out (message 20, answered by 108), a session
// key is extracted and inserted again on its server; both serve again afterwards.
TEST(DaemonTripleDes, ServersUsageLimitIsMitigatedForTokenAndSessionKeys) {
  Rig s(json{{"client", {{"enable_3des_key_reuse", "yes"}}},
             {"loadbalance", {{"enable", "yes"}, {"prefer_same_zone", "no"}}}},
        [](const TempDir&) {
          json c = users_config();
          c["des3_usage_limit"] = 2;
          return c;
        });
  Des3App a(test_daemon_id());
  Answer k;
  ASSERT_NO_FATAL_FAILURE(log_in_with_des3_key(s, a, &k));
  clear_traces(s.cluster);
  // Three nodes with two uses each serve six operations at most unless the key is refreshed.
  uint32_t ok = 0, refused = 0, other = 0, req = 20;
  EXPECT_TRUE(wait_for(
      [&] {
        const uint32_t st = a.encrypt(req++, k.handle);
        ok += st == 0;
        refused += st == 0x4000005Au;
        other += st != 0 && st != 0x4000005Au;
        return ok >= 9 || req > 400;
      }));
  EXPECT_EQ(ok, 9u) << s.d.proc->output();
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(other, 0u);
  // Every refusal is followed by one refresh of that key (which may still be on its way to a
  // server that the next requests did not need).
  std::vector<uint64_t> refreshed;
  EXPECT_TRUE(wait_for([&] {
    refreshed.clear();
    for (int n = 0; n < 3; ++n) {
      for (const Bytes& m : pushes(s.cluster, n, 20)) {
        uint64_t key = 0;
        for (int i = 7; i >= 0 && m.size() == 24; --i) key = key << 8 | m[static_cast<size_t>(i)];
        refreshed.push_back(m.size() == 24 ? key : 0);
      }
    }
    return refreshed.size() >= refused;
  }));
  EXPECT_EQ(refreshed, std::vector<uint64_t>(refused, k.handle));
  // A session key: its third use is refused, then it is inserted again on its server and serves
  // two more times before the next refusal.
  clear_traces(s.cluster);
  const Answer sk = a.des3_key(500, false);
  ASSERT_EQ(sk.status, 0u) << s.d.proc->output();
  int node = -1;
  for (int n = 0; n < 3; ++n)
    if (commands(s.cluster, n, 23) == 1) node = n;
  ASSERT_GE(node, 0);
  EXPECT_EQ(a.encrypt(501, sk.handle), 0u);
  EXPECT_EQ(a.encrypt(502, sk.handle), 0u);
  EXPECT_EQ(a.encrypt(503, sk.handle), 0x4000005Au);
  EXPECT_TRUE(wait_for([&] { return answered(s.cluster, node, 241) == std::vector<uint32_t>{0}; }));
  uint32_t id = 504;
  EXPECT_TRUE(wait_for([&] { return a.encrypt(id++, sk.handle) == 0; }));
  EXPECT_EQ(a.encrypt(id++, sk.handle), 0u);
  EXPECT_EQ(a.encrypt(id++, sk.handle), 0x4000005Au);
  // The refusal is answered first; the extraction that follows it reaches the server after.
  EXPECT_TRUE(wait_for([&] { return commands(s.cluster, node, 240) == 2; }));
  EXPECT_TRUE(wait_for([&] { return answered(s.cluster, node, 241).size() == 2; }));
}

// A triple-DES operation pinned to a server by an approved quorum token names its key beside the
// command (the 20-byte extension); balanced operations do not.
TEST(DaemonTripleDes, OperationOnAnApprovedKeyCarriesItsKeyHandle) {
  Rig s(json{{"client", {{"enable_3des_key_reuse", "yes"}}},
             {"loadbalance", {{"enable", "yes"}, {"prefer_same_zone", "no"}}}},
        quorum_users);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Des3App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Answer k = a.des3_key(11, true, 2, {3, 4});
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  ASSERT_EQ(k.code, 0u) << s.d.proc->output();
  const auto extensions = [&] {
    std::vector<uint64_t> out;
    for (int n = 0; n < 3; ++n)
      for (const auto& e : messages(s.cluster, n, {{"e2e_msg", 2}, {"opcode", kDes3Encrypt}, {"data", false}}))
        out.push_back(e.value("key_extension", uint64_t{0}));
    return out;
  };
  clear_traces(s.cluster);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(a.encrypt(12 + i, k.handle), 0u);
  EXPECT_EQ(extensions(), std::vector<uint64_t>(3, 0));
  // Tokens of type 5 (use) from every node, each approved by both approvers.
  const Bytes g = a.get_token(20, 5, k.handle);
  ASSERT_EQ(g.size(), 56u + 16 + 240) << s.d.proc->output();
  const Bytes tokens(g.begin() + 56 + 16, g.end());
  std::vector<Bytes> approvals;
  for (size_t t = 0; t < 3; ++t)
    for (const std::string& name : kApprovers)
      approvals.push_back(approval(s.dir, name, Bytes(tokens.begin() + 80 * t, tokens.begin() + 80 * (t + 1))));
  const Bytes r = a.approve(21, tokens, approvals);
  ASSERT_GE(r.size(), 56u);
  ASSERT_EQ(le32_at(r, 0), 0u) << s.d.proc->output();
  clear_traces(s.cluster);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(a.encrypt(30 + i, k.handle), 0u);
  EXPECT_EQ(extensions(), std::vector<uint64_t>(3, k.handle));
}

// With the zone preference, cryptographic requests go by the servers' weights, which leave out the
// node of another zone (node 2): every encryption runs in the daemon's zone. Management commands
// that may go anywhere still take turns over all three nodes.
TEST(DaemonRouting, CryptographicRequestsStayInTheDaemonsZone) {
  Rig s(json{{"loadbalance", {{"enable", "yes"}, {"prefer_same_zone", "yes"}}}});
  Des3App a(test_daemon_id());
  Answer k;
  ASSERT_NO_FATAL_FAILURE(log_in_with_des3_key(s, a, &k));
  clear_traces(s.cluster);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(a.encrypt(20 + i, k.handle), 0u) << s.d.proc->output();
  EXPECT_EQ(commands(s.cluster, 0, kDes3Encrypt) + commands(s.cluster, 1, kDes3Encrypt), 9);
  EXPECT_EQ(commands(s.cluster, 2, kDes3Encrypt), 0);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(a.key_info(40 + i, k.handle).status, 0u) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) EXPECT_GT(commands(s.cluster, node, 16), 0) << node;
}

namespace {

// Token keys a node holds live (not tombstoned).
std::set<uint64_t> live_token_keys(const Cluster& c, int node) {
  std::set<uint64_t> out;
  json k = c.control({{"cmd", "keys"}, {"node", node}});
  if (k.is_discarded() || !k.contains("nodes")) return out;
  for (const auto& n : k["nodes"])
    for (const auto& o : n["keys"])
      if (o["token"].get<bool>() && !o["tombstoned"].get<bool>()) out.insert(o["handle"].get<uint64_t>());
  return out;
}

// An AES key of `a` that may encrypt and decrypt: token or session (on whichever node made it).
Answer two_way_aes_key(App& a, uint32_t req_id, bool token) {
  const uint8_t label[] = "a";
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  return answer_of(a.raw.ask(built(a.session, req_id, token ? kToken : kSessionFlags, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 1, token ? 1 : 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
  })));
}

// Decrypt and re-encrypt in one call from AES-CBC (under `src`) to AES-ECB or AES-CTR under `dst`,
// 16 bytes: the parameter block names `block[0..2]` as its source, destination and re-encryption
// keys, the inputs carry `src` after the source IV and `dst` after the destination IV part, and
// the request buffer's key field names `field`; in message type `type`.
Bytes reencrypt_to(uint8_t type, uint32_t session, uint32_t req_id, bool ctr, uint64_t src, uint64_t dst,
                   const uint64_t (&block)[3], uint64_t field) {
  constexpr uint16_t kLen = 16;
  Bytes cmd(64, 0);
  orv::put_be16(cmd.data(), 4);
  orv::put_be16(cmd.data() + 2, 4);
  cmd[4] = 16;                                 // source IV
  cmd[5] = ctr ? 16 : 0;                       // destination IV (the counter block)
  orv::put_be16(cmd.data() + 6, 0x070E);       // AES decryption, CBC
  orv::put_be16(cmd.data() + 12, ctr ? 0x0018 : 0x060E);
  orv::put_be16(cmd.data() + 14, ctr ? kLen : 16);  // counter mode: its length; ECB: the mode
  orv::put_be16(cmd.data() + 26, kLen);
  orv::put_be64(cmd.data() + 32, block[0]);
  orv::put_be64(cmd.data() + 40, block[1]);
  orv::put_be64(cmd.data() + 56, block[2]);
  Bytes tail(16, 0x11);                        // the source IV
  tail.resize(tail.size() + 8);
  orv::put_be64(tail.data() + 16, src);
  tail.insert(tail.end(), kLen, 0x5A);         // the data
  if (ctr) tail.insert(tail.end(), 16, 0x22);  // the counter block
  tail.resize(tail.size() + 8);
  orv::put_be64(tail.data() + tail.size() - 8, dst);
  cmd.insert(cmd.end(), tail.begin(), tail.end());
  Bytes body(40, 0);
  body[1] = 1;  // one input
  body[2] = 2;  // outputs: length word, data
  orv::put_le16(body.data() + 8, static_cast<uint16_t>(cmd.size()));
  orv::put_le16(body.data() + 10, 2 + kLen);
  orv::put_le16(body.data() + 12, 15);
  orv::put_le32(body.data() + 20, 10);
  orv::put_le64(body.data() + 32, field);
  for (const auto& [inout, size] : std::vector<std::pair<uint8_t, uint16_t>>{
           {0, static_cast<uint16_t>(cmd.size())}, {1, 2}, {1, kLen}}) {
    Bytes d(6, 0);
    d[0] = inout;
    orv::put_le16(d.data() + 4, size);
    body.insert(body.end(), d.begin(), d.end());
  }
  body.insert(body.end(), cmd.begin(), cmd.end());
  Bytes m = app_message(type, 0x0101, session, req_id, body);
  orv::put_le16(m.data() + 18, 2 + kLen);
  return m;
}

// Whether any node looked up a key of this object number (the trace lists what each command
// looked up).
bool looked_up(const Cluster& c, uint64_t key) {
  constexpr uint64_t kNumber = 0x7FDFFFF;
  for (int node = 0; node < 3; ++node)
    for (const auto& e : c.trace(node, {{"e2e_msg", 2}, {"data", false}}))
      for (const auto& k : e.value("keys", json::array()))
        if ((k.get<uint64_t>() & kNumber) == (key & kNumber)) return true;
  return false;
}

}  // namespace

// A server that stays silent holds no cluster operation past the operation's own time-out
// (configured short here): a first login is answered then, with the silent node timed out, and a
// second application's login that came meanwhile joins it rather than being told to retry; a
// key pair whose insert a node never answers, under a three-node minimum, is answered then and
// leaves no half of it live anywhere.
TEST(DaemonTimeouts, ASilentServerHoldsNeitherALoginNorAKeyPairPastTheTimeOut) {
  Rig s(json{{"client", {{"cluster_op_timeout_ms", 2000}, {"key_pair_op_timeout_ms", 2000},
                         {"tombstone_retry_ms", 500}, {"create_object_minimum_nodes", 3}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  TokenApp a(test_daemon_id()), b(test_daemon_id());
  ASSERT_TRUE(a.ok() && b.ok());
  // Login: node 2 never answers it.
  s.fault(2, 13, {{"action", "silence"}});
  ASSERT_TRUE(a.raw.put(app_message('V', 13, a.session, 10, login_body(a.session, kUser, kPassword))));
  ASSERT_TRUE(wait_for([&] { return commands(s.cluster, 2, 13) >= 1; })) << s.d.proc->output();
  const Answer joined = b.login(20);
  EXPECT_EQ(joined.status, 0u) << s.d.proc->output();
  EXPECT_EQ(joined.code, 0u) << "a login that came while one ran was refused";
  const Answer first = answer_of(a.raw.receive(kHangGuard));
  ASSERT_EQ(first.status, 0u) << s.d.proc->output();
  EXPECT_EQ(a.error_state(10), (std::map<int, uint32_t>{{0, 0}, {1, 0}, {2, RET_CLUSTER_OPERATION_TIMEOUT}}));
  // Node 2 answers again: the daemon logs it in on its own.
  ASSERT_EQ(s.cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  ASSERT_TRUE(wait_for([&] {
    const auto codes = answered(s.cluster, 2, 13);
    return std::find(codes.begin(), codes.end(), 0u) != codes.end();
  })) << s.d.proc->output();

  // A key pair: node 2 never answers the insert of its token half.
  std::set<uint64_t> before[3];
  for (int node = 0; node < 3; ++node) before[node] = live_token_keys(s.cluster, node);
  s.fault(2, 241, {{"action", "silence"}});
  const Answer pair = a.pair(30);
  EXPECT_EQ(pair.status, uint32_t{RET_MIN_SRV_FAIL}) << s.d.proc->output();
  EXPECT_EQ(commands(s.cluster, 2, 241), 1);
  for (int node = 0; node < 3; ++node)
    EXPECT_TRUE(wait_for([&] { return live_token_keys(s.cluster, node) == before[node]; })) << node;
  // The clean-up is reported, as for a lost server.
  EXPECT_TRUE(wait_for([&] { return s.error_files().size() == 1; })) << s.d.proc->output();
}

// A server that answers a login only after the operation's time-out has logged its session in
// unseen: it is connected again, so that the daemon's own login of it starts afresh, and it
// serves the cluster again (a token key under a three-node minimum is made).
TEST(DaemonTimeouts, AServerThatAnswersALoginLateServesAgain) {
  Rig s(json{{"client", {{"cluster_op_timeout_ms", 1500}, {"create_object_minimum_nodes", 3}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  TokenApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  s.fault(2, 13, {{"action", "delay"}, {"delay_ms", 4000}, {"count", 1}});
  const Answer first = a.login(10);
  ASSERT_EQ(first.status, 0u) << s.d.proc->output();
  EXPECT_EQ(a.error_state(10)[2], uint32_t{RET_CLUSTER_OPERATION_TIMEOUT});
  // The late answer came (0), and then one login of a fresh session.
  ASSERT_TRUE(wait_for([&] {
    const auto codes = answered(s.cluster, 2, 13);
    return std::count(codes.begin(), codes.end(), 0u) >= 2;
  })) << testing::PrintToString(answered(s.cluster, 2, 13)) << s.d.proc->output();
  const auto codes = answered(s.cluster, 2, 13);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t{RET_USER_ALREADY_LOGGED_IN}), 0);
  ASSERT_TRUE(wait_for([&] { return s.d.proc->output().find("Login successful in server:2") != std::string::npos; }));
  EXPECT_EQ(a.aes(20, kToken).status, 0u) << s.d.proc->output();
}

// An insert a server holds back past the operation's time-out is cleaned up as for a silent
// server; the tombstone sent to that server again may come over another connection before the
// held insert runs, and find nothing there. When the insert then runs late, its answer brings the
// tombstone once more: no key stays live where the application was told it was never made.
TEST(DaemonTimeouts, AnInsertThatRunsAfterItsCleanUpLeavesNoKeyBehind) {
  Rig s(json{{"client", {{"cluster_op_timeout_ms", 1500}, {"tombstone_retry_ms", 300},
                         {"create_object_minimum_nodes", 3}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  // Two applications, taken by the two event threads in turn: each thread has its own connection
  // to node 2.
  TokenApp a(test_daemon_id()), b(test_daemon_id());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  ASSERT_EQ(b.login(10).code, 0u) << s.d.proc->output();
  // Tombstones node 2 answered with anything but done.
  const auto refused = [&] {
    const auto codes = answered(s.cluster, 2, 45);
    return std::count_if(codes.begin(), codes.end(), [](uint32_t c) { return c != 0; });
  };
  const auto last_conn = [&](int opcode) {
    const json m = messages(s.cluster, 2, {{"e2e_msg", 2}, {"opcode", opcode}});
    return m.empty() ? -1 : m.back().value("conn", -1);
  };
  // The connection the daemon sends its own tombstones to node 2 on: one that node 2 refuses once
  // is sent there again.
  const Answer k0 = a.aes(20, kToken);
  ASSERT_EQ(k0.status, 0u) << s.d.proc->output();
  s.fault(2, 45, {{"action", "status"}, {"status", 0xA6}, {"inner", true}, {"count", 1}});
  ASSERT_EQ(a.destroy(21, k0.handle).status, 0u) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return !holds(s.cluster, 2, k0.handle); })) << s.d.proc->output();
  const int own = last_conn(45);
  // The application whose inserts reach node 2 on another connection.
  TokenApp* maker = nullptr;
  for (TokenApp* app : {&a, &b}) {
    ASSERT_EQ(app->aes(22, kToken).status, 0u) << s.d.proc->output();
    if (last_conn(241) != own) maker = app;
  }
  ASSERT_NE(maker, nullptr) << "every insert reached node 2 on the daemon's own connection";

  std::set<uint64_t> before[3];
  for (int node = 0; node < 3; ++node) before[node] = live_token_keys(s.cluster, node);
  // The preferred server (node 0) creates; node 2's connection stops at the insert.
  const auto refused_before = refused();
  s.fault(2, 241, {{"action", "hold"}, {"delay_ms", 30000}, {"count", 1}});
  const Answer k = maker->aes(40, kToken);
  EXPECT_EQ(k.status, uint32_t{RET_MIN_SRV_FAIL}) << s.d.proc->output();
  ASSERT_EQ(s.cluster.trace_count(2, {{"event", "hold"}}), 1u) << "the insert was not held";
  // The tombstone reached node 2 on the other connection and found no such key there (yet).
  ASSERT_TRUE(wait_for([&] { return refused() > refused_before; })) << s.d.proc->output();
  EXPECT_EQ(live_token_keys(s.cluster, 2), before[2]);
  // The held insert runs now, and is answered.
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}, {"node", 2}})["ok"], true);
  ASSERT_TRUE(wait_for([&] { return answered(s.cluster, 2, 241).size() == 3; })) << s.d.proc->output();
  for (int node = 0; node < 3; ++node)
    EXPECT_TRUE(wait_for([&] { return live_token_keys(s.cluster, node) == before[node]; }, std::chrono::seconds(10)))
        << "a key the application was told was never made is live on node " << node << "\n" << s.d.proc->output();
}

// The same for a token-key delete and a quorum-token get: answered at the time-out, and the
// delete reaches the silent node once it answers again.
TEST(DaemonTimeouts, ASilentServerHoldsNeitherADeleteNorATokenGetPastTheTimeOut) {
  Rig s(json{{"client", {{"cluster_op_timeout_ms", 2000}, {"tombstone_retry_ms", 500}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  TokenApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Answer k = a.aes(40, kToken);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) ASSERT_TRUE(holds(s.cluster, node, k.handle)) << node;
  s.fault(2, 45, {{"action", "silence"}, {"count", 1}});
  const Answer d = a.destroy(41, k.handle);
  EXPECT_EQ(d.status, 0u) << s.d.proc->output();
  EXPECT_EQ(a.error_state(41)[2], uint32_t{RET_CLUSTER_OPERATION_TIMEOUT});
  EXPECT_FALSE(holds(s.cluster, 0, k.handle));
  EXPECT_FALSE(holds(s.cluster, 1, k.handle));
  EXPECT_TRUE(wait_for([&] { return !holds(s.cluster, 2, k.handle); })) << s.d.proc->output();

  // A quorum-token get: node 2 never answers; the two others' tokens come at the time-out.
  const Answer k2 = a.aes_with_m(50, 0);
  ASSERT_EQ(k2.status, 0u) << s.d.proc->output();
  s.fault(2, 218, {{"action", "silence"}});
  const Bytes g = a.get_token(51, 6, k2.handle);
  ASSERT_GE(g.size(), 56u) << s.d.proc->output();
  EXPECT_EQ(le32_at(g, 0), 0u);
  EXPECT_EQ(a.error_state(51)[2], uint32_t{RET_CLUSTER_OPERATION_TIMEOUT});
}

// A token-key delete that misses a server, by a refused tombstone or a dropped connection, is
// answered as any delete is (0: the other servers tombstoned it) and written to the
// critical-error file; until the missed server confirms the tombstone, no request on the key goes
// to it; the tombstone is sent to it again and the key goes there too.
class DaemonTombstones : public ::testing::TestWithParam<std::pair<int, json>> {};

TEST_P(DaemonTombstones, ADeleteThatMissesAServerIsFinishedLater) {
  const auto& [node, fault] = GetParam();
  Rig s(json{{"client", {{"cluster_op_timeout_ms", 3000}, {"tombstone_retry_ms", 1000}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  TokenApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Answer k = a.aes(11, kToken);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(holds(s.cluster, n, k.handle)) << n;
  s.fault(node, 45, fault);
  const Answer d = a.destroy(12, k.handle);
  EXPECT_EQ(d.status, 0u) << s.d.proc->output();
  EXPECT_NE(a.error_state(12)[node], 0u);
  ASSERT_TRUE(holds(s.cluster, node, k.handle)) << "the fault did not hold the tombstone back";
  // Requests on the key avoid the node meanwhile: the daemon no longer knows the number as a
  // token object's and asks one of the others, which answers that it holds no such object, and the
  // request is refused.
  clear_traces(s.cluster);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(a.key_info(20 + i, k.handle).status, uint32_t{RET_KEY_ACCESS_DENIED});
  EXPECT_EQ(commands(s.cluster, node, 16), 0) << "a request on the deleted key went to the node that still holds it";
  EXPECT_EQ(commands(s.cluster, node, QD_FIND_OBJECTS_FROM_INDEX), 0) << "the node that still holds the key was asked";
  // The partial delete is in the critical-error file.
  ASSERT_TRUE(wait_for([&] { return s.error_files().size() == 1; })) << s.d.proc->output();
  EXPECT_TRUE(s.error_files()[0].contains("key_cleanup_info")) << s.error_files()[0].dump();
  // The tombstone reaches the node: the one that refused it, when it is sent again; the one whose
  // connection dropped, when it is logged in again (its management connections are closed, so
  // that the daemon makes its connections again at once rather than at a read time-out).
  if (fault["action"] == "drop") { ASSERT_GE(s.cluster.control({{"cmd", "close_management"}, {"node", node}})["closed"], 1); }
  EXPECT_TRUE(wait_for([&] { return !holds(s.cluster, node, k.handle); })) << s.d.proc->output();
}

INSTANTIATE_TEST_SUITE_P(Faults, DaemonTombstones,
                         ::testing::Values(std::make_pair(1, json{{"action", "status"}, {"status", 0xA6},
                                                                  {"inner", true}, {"count", 1}}),
                                           std::make_pair(2, json{{"action", "drop"}, {"count", 1}})),
                         [](const auto& p) { return p.param.first == 1 ? std::string("Refused") : std::string("Dropped"); });


// After a delete that a server refused, the key is still live there; whatever way a request on the
// key could reach that server, it does not: named with the session bit or other node bits
// (load-balanced), pinned there by a session key of the application's own (a wrap), or run on
// every server by the daemon (a quorum-token get, a search for that one key); and a search over
// the cluster does not list it from there.
TEST(DaemonTombstones, ADeletedKeyReachesNoServerThatHasNotConfirmedItsTombstone) {
  Rig s(json{{"client", {{"cluster_op_timeout_ms", 3000}, {"tombstone_retry_ms", 600000}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Des3App a(test_daemon_id());
  FindApp f(test_daemon_id());
  ASSERT_TRUE(a.ok() && f.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  ASSERT_EQ(f.login(10).code, 0u) << s.d.proc->output();
  const Answer k = a.aes(11, kToken);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  Answer pin;
  for (uint32_t i = 0; i < 30 && maker_of(pin.handle) != 1; ++i) pin = a.aes(100 + i, kSessionFlags);
  ASSERT_EQ(maker_of(pin.handle), 1) << "no session key of the application's own on node 1";
  s.fault(1, 45, {{"action", "status"}, {"status", 0xA6}, {"inner", true}});
  ASSERT_EQ(a.destroy(12, k.handle).status, 0u) << s.d.proc->output();
  ASSERT_TRUE(holds(s.cluster, 1, k.handle));
  clear_traces(s.cluster);
  const uint64_t number = k.handle & 0x7FFFFFF;
  for (const uint64_t named : {number | kSessionBit, number | uint64_t{1} << 27, number | uint64_t{2} << 27})
    for (uint32_t i = 0; i < 3; ++i) (void)a.key_info(20 + i, named);
  uint8_t out[512];
  uint32_t out_len = sizeof out;
  const Bytes wrapped = a.raw.ask(built(a.session, 30, 0, [&](packet_info* p) {
    return Vqx2WrapKey5(a.session, pin.handle, k.handle, nullptr, VORLIN_MECH_AES_KEY_WRAP, 0, 0, out, &out_len, 1, 0, p);
  }));
  EXPECT_EQ(le32_at(wrapped, 0), 0x103u) << "a wrap pinned to the node that still holds the key";
  (void)a.get_token(31, 6, k.handle);
  EXPECT_EQ(f.find_single(32, k.handle).status, uint32_t{RET_INVALID_OBJ_HANDLE}) << s.d.proc->output();
  const Found listed = f.find(33, 0, 100);
  EXPECT_EQ(listed.status, 0u);
  for (const uint64_t h : listed.handles) EXPECT_NE(h & 0x7FDFFFF, number & 0x7FDFFFF) << "the deleted key is listed";
  for (const int opcode : {16, 225, 218, 191})
    EXPECT_EQ(commands(s.cluster, 1, opcode), 0) << "opcode " << opcode << " reached the node that still holds the key";
  EXPECT_EQ(commands(s.cluster, 0, 218) + commands(s.cluster, 2, 218), 2);
  // Deleted again once the node takes it: the node no longer holds the key and is forgotten.
  ASSERT_EQ(s.cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  EXPECT_EQ(a.destroy(40, k.handle).status, 0u) << s.d.proc->output();
  EXPECT_FALSE(holds(s.cluster, 1, k.handle));
  clear_traces(s.cluster);
  for (uint32_t i = 0; i < 6; ++i) (void)a.key_info(50 + i, k.handle);
  // The number is no token object's any more: the daemon asks the server it chose about it.
  EXPECT_GT(commands(s.cluster, 1, 16) + commands(s.cluster, 1, QD_FIND_OBJECTS_FROM_INDEX), 0)
      << "node 1 is still avoided after it confirmed the tombstone";
}


// Decrypt-and-re-encrypt names five keys in its one-call form (three in its parameter block, one
// after each IV part) and one more in the request buffer: another process fills the block with
// three keys of its own and names the victim's session key as the destination, in ECB and in
// counter mode, load-balanced and pinned to the key's node by a session key of its own there, in
// both message types the library sends the command in. Every try is refused, and no node looks the
// victim's key up.
TEST(DaemonKeys, ReencryptionToAnotherProcessesKeyIsRefusedWhateverFillsItsOtherKeys) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const int holder = maker_of(k.handle);
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    Answer pin{};
    for (uint32_t i = 0; i < 40 && (pin.status != 0 || maker_of(pin.handle) != holder); ++i)
      pin = two_way_aes_key(a, 21 + i, false);
    uint64_t own[4] = {};
    for (uint32_t i = 0; i < 4; ++i) own[i] = two_way_aes_key(a, 70 + i, true).handle;
    if (pin.status != 0 || maker_of(pin.handle) != holder || own[3] == 0) return out;
    clear_traces(s.cluster);
    const uint64_t fillers[3] = {own[1], own[2], own[3]};
    uint32_t req = 100;
    for (const uint8_t type : {uint8_t{'W'}, uint8_t{'q'}})
      for (const bool ctr : {false, true})
        for (const uint64_t field : {own[0], pin.handle})
          out.push_back(status_of(a.raw.ask(reencrypt_to(type, a.session, ++req, ctr, own[0], k.handle, fillers, field))));
    return out;
  });
  ASSERT_EQ(statuses.size(), 8u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0xC6u) << "try " << i;
  EXPECT_FALSE(looked_up(s.cluster, k.handle));
}

// A server that does not know a command type runs nothing for it, and the daemon never passes one
// on: the class of the library's end-to-end records (0xEEE0), and every class the daemon once took
// for one with numbers of its own, with the management opcodes of logout, delete, attribute read,
// close session, finalise and wrap, in every message type, naming the victim's session key and the
// daemon's application. Each is refused as not supported; no node hears of one; the victim's key
// and the daemon's own application still serve.
TEST(DaemonKeys, ManagementOpcodesUnderAnotherCommandTypeAreNeverForwarded) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const std::vector<uint16_t> classes = {1, 2, 4, 7, 8, 9, 15, 0xEEE0};
  const std::vector<uint16_t> opcodes = {14, 17, 19, 38, 147, 225};
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer pin = two_way_aes_key(a, 21, false);
    if (pin.status != 0) return out;
    clear_traces(s.cluster);
    uint32_t req = 100;
    for (const uint8_t type : {uint8_t{'V'}, uint8_t{'W'}, uint8_t{'X'}, uint8_t{'Y'}, uint8_t{'q'}})
      for (const uint16_t cls : classes)
        for (const uint16_t opcode : opcodes) {
          Bytes cmd(40, 0);
          orv::put_be32(cmd.data() + 12, a.session & 0x3FFFFFFF);
          orv::put_be32(cmd.data() + 16, a.app);
          orv::put_be64(cmd.data() + 24, k.handle);
          orv::put_be64(cmd.data() + 32, pin.handle);
          Bytes body(40 + 6, 0);
          body[1] = 1;
          orv::put_le16(body.data() + 8, 40);
          orv::put_le16(body.data() + 12, cls);
          orv::put_le64(body.data() + 32, pin.handle);
          orv::put_le16(body.data() + 40 + 4, 40);
          body.insert(body.end(), cmd.begin(), cmd.end());
          out.push_back(status_of(a.raw.ask(app_message(type, opcode, a.session, ++req, body))));
        }
    // What the nodes ran of these opcodes meanwhile, counted before this process ends (the daemon
    // then deletes its session key, with opcode 17 of its own).
    uint32_t ran = 0;
    for (int node = 0; node < 3; ++node)
      ran += static_cast<uint32_t>(
          s.cluster.trace(node, {{"e2e_msg", 2}, {"opcode", {14, 17, 19, 38, 147, 225}}, {"data", false}}).size());
    out.push_back(ran);
    return out;
  });
  ASSERT_EQ(statuses.size(), 5u * classes.size() * opcodes.size() + 1) << s.d.proc->output();
  for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0x40000048u) << "try " << i;
  EXPECT_EQ(statuses.back(), 0u) << "management commands the nodes ran";
  EXPECT_FALSE(looked_up(s.cluster, k.handle));
  // The victim's key and the daemon's application on every node still serve.
  const Bytes r = victim.raw.ask(built(victim.session, 200, 0, [&](packet_info* p) {
    uint8_t attr[64];
    uint32_t len = sizeof attr;
    return Vqx2GetAttributeCommon(victim.session, k.handle, 3, 0, attr, &len, nullptr, nullptr, p, 0);
  }));
  EXPECT_EQ(status_of(r), 0u) << s.d.proc->output();
  App later(test_daemon_id());
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.login(300).code, 0u) << s.d.proc->output();
}

namespace {

// The header's status of an AES-ECB encryption of 16 bytes under `key` (its reply is the
// ciphertext alone).
Bytes aes_ecb_request(App& a, uint32_t req_id, uint64_t key) {
  const uint8_t in[16] = {1, 2, 3};
  uint8_t out[16] = {};
  return built(a.session, req_id, 0, [&](packet_info* p) {
    return Vqx2EncryptAesECB(a.session, 0, sizeof in, in, out, key, nullptr, p);
  });
}

uint32_t aes_ecb(App& a, uint32_t req_id, uint64_t key) {
  const Bytes r = a.raw.ask(aes_ecb_request(a, req_id, key));
  return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
}

// Another process logs in and names `key` in an ECB encryption: six times load-balanced, then once
// pinned to `holder` by a session key of its own made there (the request buffer's key field).
// The statuses, seven when it got a key of its own on `holder`. (The servers may come back into
// service one by one: the login and the key on `holder` are tried until they succeed.)
std::vector<uint32_t> tries_of_another_process(uint64_t key, int holder) {
  return in_another_process([&] {
    std::vector<uint32_t> tries;
    App a(test_daemon_id());
    uint32_t req = 20;
    if (!a.ok() || !wait_for([&] { return a.login(++req).code == 0; })) return tries;
    for (uint32_t i = 0; i < 6; ++i) tries.push_back(aes_ecb(a, ++req, key));
    Answer pin{};
    if (!wait_for([&] {
          pin = two_way_aes_key(a, ++req, false);
          return pin.status == 0 && maker_of(pin.handle) == holder;
        }))
      return tries;
    Bytes pinned = built(a.session, ++req, 0, [&](packet_info* p) {
      const uint8_t in[16] = {};
      uint8_t o[16];
      return Vqx2EncryptAesECB(a.session, 0, sizeof in, in, o, key, nullptr, p);
    });
    orv::put_le64(pinned.data() + 56 + 32, pin.handle);
    const Bytes r = a.raw.ask(pinned);
    tries.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
    return tries;
  });
}

}  // namespace

// A server's hang (message 112, operation 1) makes the daemon forget what applications hold
// there; when the server recovers (113; an earlier stage-1 hang left its state remembered) it must
// not serve again on the sessions that still hold those keys: another process then pins a request to that server with a session key of its own
// made after the recovery, and names the victim's key number, pinned and load-balanced. None is
// served, and no node looks the victim's key up.
TEST(DaemonKeys, AfterAHangThatDroppedTheKeysAnotherProcessCannotUseThem) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  ASSERT_EQ(aes_ecb(victim, 12, k.handle), 0u) << s.d.proc->output();
  const int holder = maker_of(k.handle);
  const std::string node = std::to_string(holder);
  // A first hang that passes at stage 1 (the server's state is remembered), then the hang itself
  // and its recovery.
  size_t recoveries = 0;
  for (const auto& [type, op, line] : std::vector<std::tuple<int, int, std::string>>{
           {111, 0, "Got stage 1 hang message from server: " + node},
           {113, 0, "Got hang recovery message from server: " + node},
           {112, 1, "Got hang message from server: " + node},
           {113, 0, "Got hang recovery message from server: " + node}}) {
    const size_t want = type == 113 ? ++recoveries : 1;
    ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", holder}, {"msg_type", type}, {"operation", op}})["sent"], 1);
    ASSERT_TRUE(wait_for([&] {
      const std::string out = s.d.proc->output();
      size_t n = 0;
      for (size_t at = 0; (at = out.find(line, at)) != std::string::npos; ++at) ++n;
      return n >= want;
    })) << s.d.proc->output();
  }
  clear_traces(s.cluster);
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    uint32_t req = 30;
    // Load-balanced: the request may go to any server, the victim's among them.
    for (uint32_t i = 0; i < 6; ++i) out.push_back(aes_ecb(a, ++req, k.handle));
    // Pinned there by a session key of its own made there once that server serves again.
    Answer pin{};
    if (!wait_for([&] {
          pin = two_way_aes_key(a, ++req, false);
          return pin.status == 0 && maker_of(pin.handle) == holder;
        }))
      return out;
    for (uint32_t i = 0; i < 3; ++i) {
      const Bytes re = a.raw.ask(reencrypt_to('q', a.session, ++req, false, pin.handle, k.handle, {0, 0, 0}, pin.handle));
      out.push_back(re.size() >= 56 ? le32_at(re, 0) : 0xFFFFFFFFu);
      // Named in the command, pinned by the request buffer's key field.
      Bytes pinned = built(a.session, ++req, 0, [&](packet_info* p) {
        const uint8_t in[16] = {};
        uint8_t o[16];
        return Vqx2EncryptAesECB(a.session, 0, sizeof in, in, o, k.handle, nullptr, p);
      });
      orv::put_le64(pinned.data() + 56 + 32, pin.handle);
      const Bytes r = a.raw.ask(pinned);
      out.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
    }
    return out;
  });
  ASSERT_GE(statuses.size(), 6u) << s.d.proc->output();
  EXPECT_EQ(statuses.size(), 12u) << "no session key of the sender's came from the victim's server";
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_NE(statuses[i], 0u) << "try " << i;
  EXPECT_FALSE(looked_up(s.cluster, k.handle)) << s.d.proc->output();
}

// The last application's logout ends the cluster login, and the tracker forgets its session keys:
// the daemon then makes its connections to the servers anew, which ends the sessions that held
// them. Another process that logs in afterwards names their numbers, pinned to their server by a
// key of its own and load-balanced, and is never served; the server no longer holds the key.
TEST(DaemonKeys, AfterTheLastLogoutAnotherProcessCannotUseTheSessionKeysLeft) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const int holder = maker_of(k.handle);
  const Bytes out = victim.raw.ask(app_message('V', 14, victim.session, 12, [&] {
    Bytes b(40 + 6 + 20, 0);
    b[1] = 1;
    orv::put_le16(b.data() + 8, 20);
    orv::put_le16(b.data() + 40 + 4, 20);
    orv::put_be32(b.data() + 46 + 12, victim.session & 0x3FFFFFFF);
    return b;
  }()));
  ASSERT_EQ(status_of(out), 0u) << s.d.proc->output();
  const std::vector<uint32_t> statuses = tries_of_another_process(k.handle, holder);
  ASSERT_EQ(statuses.size(), 7u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_NE(statuses[i], 0u) << "try " << i;
  EXPECT_FALSE(holds(s.cluster, holder, k.handle)) << s.d.proc->output();
}

// A connection the server drops, the one that carried the victim's request on its key, leaves the
// key out of another process's reach, whichever server that process's requests go to.
TEST(DaemonKeys, ADroppedConnectionLeavesSessionKeysOutOfReach) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const int holder = maker_of(k.handle);
  // The server drops the connection that carries the victim's next request on its key.
  s.fault(holder, 0x070E, {{"action", "drop"}, {"count", 1}}, 87);
  (void)victim.raw.ask(built(victim.session, 12, 0, [&](packet_info* p) {
    const uint8_t in[16] = {};
    uint8_t o[16];
    return Vqx2DecryptAesECB(victim.session, 0, sizeof in, in, o, k.handle, nullptr, p);
  }));
  ASSERT_TRUE(wait_for([&] { return s.d.proc->output().find("Connection lost with Server") != std::string::npos; }))
      << s.d.proc->output();
  clear_traces(s.cluster);
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> tries;
    App a(test_daemon_id());
    // While the daemon makes a connection anew it may have no server to log in on.
    uint32_t req = 20;
    if (!a.ok() || !wait_for([&] { return a.login(++req).code == 0; })) return tries;
    for (uint32_t i = 0; i < 6; ++i) tries.push_back(aes_ecb(a, ++req, k.handle));
    return tries;
  });
  ASSERT_EQ(statuses.size(), 6u) << s.d.proc->output();
  // The request may have gone on the server's management connection: the daemon then forgets what
  // the server held and makes its connections anew, which ends the sessions that held the key.
  // Either way no node looks the key up; while the server still holds it, the daemon refuses it.
  const bool held = holds(s.cluster, holder, k.handle);
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i], 0u) << "try " << i;
    if (held) { EXPECT_EQ(statuses[i], 0xC6u) << "try " << i; }
  }
  EXPECT_FALSE(looked_up(s.cluster, k.handle)) << s.d.proc->output();
}

// A daemon that restarts while the servers keep its sessions (it was killed; they have not let go
// of its application) starts afresh under an application of its own: another process that logs in
// to the new daemon and names the victim's session-key number, load-balanced and pinned to its
// server by a key of its own, is refused every time, and the victim's key is still there.
TEST(DaemonKeys, AfterADaemonRestartWhileTheServersKeepTheirSessionsAnotherProcessCannotUseTheKeys) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "keep_sessions"}, {"on", true}})["ok"], true);
  uint64_t key = 0;
  int holder = -1;
  {
    App victim(test_daemon_id());
    ASSERT_TRUE(victim.ok());
    ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
    const Answer k = two_way_aes_key(victim, 11, false);
    ASSERT_EQ(k.status, 0u) << s.d.proc->output();
    ASSERT_EQ(aes_ecb(victim, 12, k.handle), 0u) << s.d.proc->output();
    key = k.handle;
    holder = maker_of(k.handle);
    s.d.proc->signal(SIGKILL);
    s.d.proc->wait();
  }
  ASSERT_TRUE(holds(s.cluster, holder, key));
  clear_traces(s.cluster);  // readiness is read from the traces: the new daemon's alone
  s.d = start_daemon(s.dir, s.cluster.ports[0], true,
                     json{{"client", {{"logfiles_location", s.dir.file("logs")}}}});
  ASSERT_TRUE(wait_for([&] { return cluster_ready(s.cluster); })) << s.d.proc->output();
  const std::vector<uint32_t> statuses = tries_of_another_process(key, holder);
  ASSERT_EQ(statuses.size(), 7u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_NE(statuses[i], 0u) << "try " << i;
  EXPECT_TRUE(holds(s.cluster, holder, key));
}

namespace {

// The object number a handle carries (bits 0-16 and 18-26; bit 17 marks a session key).
uint32_t number_of_handle(uint64_t h) {
  return static_cast<uint32_t>((h & 0x1FFFF) | (((h & 0x7FDFFFF) >> 18) << 17));
}
uint64_t handle_of_number(uint32_t n) { return kSessionBit | (n & 0x1FFFF) | (uint64_t{n >> 17} << 18); }

}  // namespace

namespace {

// How many requests the daemon has kept waiting for key creations so far (its log says so).
size_t waited(const Daemon& d) {
  const std::string out = d.proc->output();
  size_t n = 0;
  for (size_t at = out.find("waits for key creations"); at != std::string::npos;
       at = out.find("waits for key creations", at + 1))
    ++n;
  return n;
}

// Statuses of replies by request id, read as they come until `done` holds for what was read and
// what the daemon keeps waiting (bounded by the hang guard).
std::map<uint32_t, uint32_t> read_replies(App& a, size_t want, const std::function<size_t()>& waiting) {
  std::map<uint32_t, uint32_t> got;
  (void)wait_for([&] {
    for (Bytes r = a.raw.receive(std::chrono::milliseconds(0)); !r.empty(); r = a.raw.receive(std::chrono::milliseconds(0)))
      got[le32_at(r, 4)] = le32_at(r, 0);
    return got.size() + waiting() >= want;
  });
  return got;
}

// A victim's session key whose creation is outstanding (its answer held back on the server that
// made it), and another process that knows its number (numbers are handed out in order: it made
// a key of its own just before) and a token key of its own.
struct PendingCreation {
  Rig s;
  std::unique_ptr<App> victim, a;
  uint32_t next = 0;
  uint64_t token = 0;
  bool ready = false;
  PendingCreation() {
    if (!s.ready) return;
    victim = std::make_unique<App>(test_daemon_id());
    a = std::make_unique<App>(test_daemon_id());
    if (!victim->ok() || !a->ok() || victim->login(10).code != 0 || a->login(20).code != 0) return;
    const Answer tk = two_way_aes_key(*a, 21, true);
    const Answer own = two_way_aes_key(*a, 22, false);
    if (own.status != 0 || tk.status != 0) return;
    token = tk.handle;
    next = number_of_handle(own.handle) + 1;
    for (int node = 0; node < 3; ++node) s.fault(node, 23, {{"action", "defer"}});
    clear_traces(s.cluster);
    const uint8_t label[] = "v";
    const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
    const uint32_t attrs_len = sizeof attrs;
    App& v = *victim;
    if (!v.raw.put(built(v.session, 30, kSessionFlags, [&](packet_info* p) {
          uint64_t h = 0;
          return Vqx2GenerateKeyCommonWithKeyAttributes(v.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr,
                                                        0, label, 1, 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
        })))
      return;
    ready = wait_for([&] {
      int n = 0;
      for (int node = 0; node < 3; ++node) n += commands(s.cluster, node, 23);
      return n == 1;
    });
  }
  // Lets the creation be answered: the victim's key, which must have the number foreseen.
  Answer answer() {
    EXPECT_EQ(s.cluster.control({{"cmd", "clear_faults"}})["ok"], true);
    EXPECT_EQ(s.cluster.control({{"cmd", "release"}})["deferred"], 1);
    return answer_of(victim->raw.receive(kHangGuard));
  }
};

}  // namespace

// Numbers are handed out in order: another process that made a key of its own knows the number
// the victim's next key gets. The victim's server makes that key but its answer is held back (it
// may be slow to come); meanwhile the other process names the number in encryptions, load-balanced
// over the three servers. None may be served: a key is the victim's from the moment its server
// made it. The daemon does not know the number: it asks the server whether it is a token object,
// which it is not, and refuses each at once, without waiting for the creation's answer; the other
// process's token key, named at the same time, is served (the daemon made it: its number is a
// token object's, which no creation makes).
TEST(DaemonKeys, ANewSessionKeyIsOutOfReachBeforeItsCreationIsAnswered) {
  PendingCreation p;
  ASSERT_TRUE(p.ready) << p.s.d.proc->output();
  App& a = *p.a;
  constexpr uint32_t kTries = 9;
  for (uint32_t i = 0; i < kTries; ++i) ASSERT_TRUE(a.raw.put(aes_ecb_request(a, 40 + i, handle_of_number(p.next))));
  for (uint32_t i = 0; i < kTries; ++i) ASSERT_TRUE(a.raw.put(aes_ecb_request(a, 60 + i, p.token)));
  std::map<uint32_t, uint32_t> got = read_replies(a, 2 * kTries, [&] { return waited(p.s.d); });
  const size_t held = waited(p.s.d);
  EXPECT_EQ(held, 0u) << p.s.d.proc->output();
  ASSERT_EQ(got.size() + held, 2 * kTries) << p.s.d.proc->output();
  const Answer k = p.answer();
  ASSERT_EQ(k.status, 0u) << p.s.d.proc->output();
  ASSERT_EQ(number_of_handle(k.handle), p.next);
  for (size_t i = 0; i < held; ++i) {
    const Bytes r = a.raw.receive(kHangGuard);
    ASSERT_GE(r.size(), 56u) << p.s.d.proc->output();
    got[le32_at(r, 4)] = le32_at(r, 0);
  }
  ASSERT_EQ(got.size(), 2 * kTries);
  for (uint32_t i = 0; i < kTries; ++i) {
    EXPECT_NE(got[40 + i], 0u) << "encryption " << i << " of another process under the victim's key being made";
    EXPECT_EQ(got[60 + i], 0u) << "token-key encryption " << i;
  }
  EXPECT_NE(aes_ecb(a, 80, k.handle), 0u);
  EXPECT_EQ(aes_ecb(*p.victim, 81, k.handle), 0u) << p.s.d.proc->output();
}

// What waits for a server's answer about a number is bounded: another process that names the
// victim's next number over and over, while the servers hold back their answers to the daemon's
// questions, has at most 128 requests waiting (one process's bound); past it the daemon answers at
// once that it is overloaded. Once the answers come, every one that waited is refused.
TEST(DaemonKeys, RequestsWaitingForACreationAreBoundedPerProcess) {
  PendingCreation p;
  ASSERT_TRUE(p.ready) << p.s.d.proc->output();
  App& a = *p.a;
  for (int node = 0; node < 3; ++node)
    ASSERT_EQ(p.s.cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 86}, {"opcode", QD_FIND_OBJECTS_FROM_INDEX},
                                   {"action", "defer"}})["ok"],
              true);
  constexpr uint32_t kBound = 128;
  std::map<uint32_t, uint32_t> got;
  uint32_t sent = 0, overloaded = 0;
  for (; sent < 1500 && overloaded < 8; ++sent) {
    ASSERT_TRUE(a.raw.put(aes_ecb_request(a, 1000 + sent, handle_of_number(p.next))));
    for (Bytes r = a.raw.receive(std::chrono::milliseconds(0)); !r.empty(); r = a.raw.receive(std::chrono::milliseconds(0))) {
      got[le32_at(r, 4)] = le32_at(r, 0);
      overloaded += le32_at(r, 0) == 0x4000004Du;
    }
  }
  // The rest wait: everything past the bound is refused as overloaded.
  std::map<uint32_t, uint32_t> rest = read_replies(a, sent - kBound - got.size(), [] { return 0; });
  got.insert(rest.begin(), rest.end());
  ASSERT_EQ(got.size() + kBound, sent) << p.s.d.proc->output();
  for (const auto& [req, status] : got) EXPECT_EQ(status, 0x4000004Du) << "request " << req;
  // The answers (and the creation's) come.
  ASSERT_EQ(p.s.cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  (void)p.s.cluster.control({{"cmd", "release"}});
  const Answer k = answer_of(p.victim->raw.receive(kHangGuard));
  ASSERT_EQ(k.status, 0u) << p.s.d.proc->output();
  for (uint32_t i = 0; i < kBound; ++i) {
    const Bytes r = a.raw.receive(kHangGuard);
    ASSERT_GE(r.size(), 56u) << p.s.d.proc->output();
    got[le32_at(r, 4)] = le32_at(r, 0);
  }
  ASSERT_EQ(got.size(), sent);
  for (const auto& [req, status] : got) EXPECT_NE(status, 0u) << "request " << req << " served under the victim's key";
  EXPECT_EQ(aes_ecb(*p.victim, 9000, k.handle), 0u) << p.s.d.proc->output();
}

// A creation whose answer never comes (here its server hangs and the daemon drops what it held
// there) may have left a key on the server that the daemon does not know: requests naming its
// number are refused (the server answers it is no token object), before and after the server has
// been made anew, which ends the sessions that held the key; none is served.
TEST(DaemonKeys, ACreationNeverAnsweredKeepsItsServerClosedToUnknownNumbersUntilItIsMadeAnew) {
  PendingCreation p;
  ASSERT_TRUE(p.ready) << p.s.d.proc->output();
  int node = -1;
  for (int n = 0; n < 3; ++n)
    if (commands(p.s.cluster, n, 23) == 1) node = n;
  ASSERT_GE(node, 0);
  App& a = *p.a;
  constexpr uint32_t kTries = 9;
  for (uint32_t i = 0; i < kTries; ++i) ASSERT_TRUE(a.raw.put(aes_ecb_request(a, 40 + i, handle_of_number(p.next))));
  std::map<uint32_t, uint32_t> got = read_replies(a, kTries, [&] { return waited(p.s.d); });
  const size_t held = waited(p.s.d);
  EXPECT_EQ(held, 0u) << p.s.d.proc->output();
  ASSERT_EQ(got.size() + held, kTries) << p.s.d.proc->output();
  ASSERT_EQ(p.s.cluster.control({{"cmd", "notify"}, {"node", node}, {"msg_type", 112}, {"operation", 1}})["sent"], 1);
  ASSERT_TRUE(wait_for([&] {
    return p.s.d.proc->output().find("Key creation on node " + std::to_string(node) + " was never answered") !=
           std::string::npos;
  })) << p.s.d.proc->output();
  for (size_t i = 0; i < held; ++i) {
    const Bytes r = a.raw.receive(kHangGuard);
    ASSERT_GE(r.size(), 56u) << p.s.d.proc->output();
    got[le32_at(r, 4)] = le32_at(r, 0);
  }
  ASSERT_EQ(got.size(), kTries);
  for (const auto& [req, status] : got) EXPECT_NE(status, 0u) << "request " << req << " served under the victim's key";
  EXPECT_TRUE(wait_for([&] { return !holds(p.s.cluster, node, handle_of_number(p.next)); })) << p.s.d.proc->output();
}

namespace {

Bytes attr_record(uint32_t type, const std::string& v) {
  Bytes b(8);
  orv::put_be32(b.data(), type);
  orv::put_be32(b.data() + 4, static_cast<uint32_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// The status of a read of the label of `key`.
uint32_t label_read(App& a, uint32_t req_id, uint64_t key) {
  uint8_t attr[64] = {};
  uint32_t len = sizeof attr;
  const Bytes r = a.raw.ask(built(a.session, req_id, 0, [&](packet_info* p) {
    return Vqx2GetAttributeCommon(a.session, key, 3, 0, attr, &len, nullptr, nullptr, p, 0);
  }));
  return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
}

}  // namespace

// A split of a session key into session keys makes its parts on the server, in a command that is
// not run on every server: the parts are the victim's session keys as well. Another process that
// names their numbers is refused; the victim uses them.
TEST(DaemonKeys, ThePartsOfASplitSessionKeyAreTheVictimsSessionKeys) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  Bytes t;
  for (const Bytes& r : {attr_record(OBJ_ATTR_CLASS, "4\n"), attr_record(OBJ_ATTR_KEY_TYPE, "31\n"),
                         attr_record(OBJ_ATTR_TOKEN, "0\n"), attr_record(OBJ_ATTR_VALUE_LEN, "16\n"),
                         attr_record(OBJ_ATTR_LABEL, "p")})
    t.insert(t.end(), r.begin(), r.end());
  uint64_t handles[2] = {};
  const Bytes r = victim.raw.ask(built(victim.session, 12, kSessionFlags, [&](packet_info* p) {
    SplitKeyRecord rec{};
    rec.session = victim.session;
    rec.key = k.handle;
    rec.parts = 2;
    rec.handles = handles;
    rec.tmpl = t.data();
    rec.tmpl_len = static_cast<uint32_t>(t.size());
    rec.tmpl_count = 5;
    rec.pinfo = p;
    return VqxSplitSecretKeyWithTemplate(&rec);
  }));
  ASSERT_GE(r.size(), 56u + 40u) << s.d.proc->output();
  ASSERT_EQ(le32_at(r, 0), 0u) << s.d.proc->output();
  ASSERT_EQ(be32_at(r, 56 + 16), 2u);
  const uint64_t parts[2] = {be64_at(r, 56 + 24), be64_at(r, 56 + 32)};
  for (const uint64_t part : parts) {
    ASSERT_NE(part & kSessionBit, 0u);
    EXPECT_EQ(label_read(victim, 13, part), 0u) << s.d.proc->output();
  }
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    for (const uint64_t part : parts)
      for (uint32_t i = 0; i < 3; ++i) out.push_back(label_read(a, 21 + i, part));
    return out;
  });
  ASSERT_EQ(statuses.size(), 6u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0xC6u) << "try " << i;
}

// A flood of key creations does not starve another process's requests on a token key: one process
// pipelines 120 generations while the other encrypts 24 times, one after another; every
// encryption and every generation is answered and succeeds.
TEST(DaemonKeys, AFloodOfCreationsStarvesNoRequestOnATokenKey) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id()), flood(test_daemon_id());
  ASSERT_TRUE(victim.ok() && flood.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  ASSERT_EQ(flood.login(20).code, 0u) << s.d.proc->output();
  const Answer tk = two_way_aes_key(victim, 11, true);
  ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
  constexpr uint32_t kCreations = 120;
  const uint8_t label[] = "f";
  Bytes all;
  for (uint32_t i = 0; i < kCreations; ++i) {
    const Bytes m = built(flood.session, 100 + i, kSessionFlags, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(flood.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr,
                                                    0, label, 1, 0, nullptr, &h, nullptr, nullptr, nullptr, p);
    });
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(flood.raw.put(all));
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(aes_ecb(victim, 200 + i, tk.handle), 0u) << i << s.d.proc->output();
  uint32_t made = 0;
  for (uint32_t i = 0; i < kCreations; ++i) {
    const Bytes r = flood.raw.receive(kHangGuard);
    ASSERT_GE(r.size(), 56u) << s.d.proc->output();
    made += le32_at(r, 0) == 0;
  }
  EXPECT_EQ(made, kCreations);
}

namespace {

// A listing of every key (206 by count, 242 in a range: 9-byte entries) or a search with an
// empty template (22 and 205: 8-byte entries), with room for 64 entries: the object numbers
// listed, 0 for a blanked entry.
std::vector<uint32_t> listed(App& a, uint32_t req_id, uint16_t opcode) {
  Bytes m;
  if (opcode == 22 || opcode == 205) {
    static const uint8_t kNone = 0;
    m = built(a.session, req_id, 0, [&](packet_info* p) {
      uint32_t count = 64;
      return Vqx2FindKeyWithTemplateCommon(a.session, opcode, 0, 0, &kNone, 0, 0, nullptr, &count, nullptr, p, nullptr);
    });
  } else {
    Bytes cmd(20, 0);
    orv::put_be32(cmd.data() + 12, a.session & 0x3FFFFFFF);
    Bytes body(40 + 6 * 2, 0);
    body[1] = 1;
    body[2] = 1;
    orv::put_le16(body.data() + 8, 20);
    orv::put_le16(body.data() + 10, 24 + 64 * 9);
    orv::put_le16(body.data() + 40 + 4, 20);
    body[46] = 1;
    orv::put_le16(body.data() + 46 + 4, 24 + 64 * 9);
    body.insert(body.end(), cmd.begin(), cmd.end());
    m = app_message('V', opcode, a.session, req_id, body);
    orv::put_le16(m.data() + 18, 24 + 64 * 9);
  }
  const Bytes r = a.raw.ask(m);
  std::vector<uint32_t> out;
  const size_t entry = opcode == 22 || opcode == 205 ? 8 : 9;
  if (r.size() < 56 + 24 || (le32_at(r, 0) != 0 && le32_at(r, 0) != 0x40000001u)) return out;
  const uint32_t n = be32_at(r, 56 + 16);
  for (size_t i = 0; i < n && 56 + 24 + entry * (i + 1) <= r.size(); ++i)
    out.push_back(number_of_handle(be64_at(r, 56 + 24 + entry * i)));
  return out;
}

}  // namespace

// Another process's searches and listings (22, 205, 206, 242) never list the victim's session keys
// (the servers see one application, the daemon's): the search over the cluster lists its own, and
// a search answered in one piece has no blank entries.
TEST(DaemonKeys, SearchesOfAnotherProcessListNoneOfTheVictimsSessionKeys) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  std::set<uint32_t> keys;
  for (uint32_t i = 0; i < 6; ++i) {
    const Answer k = two_way_aes_key(victim, 11 + i, false);
    ASSERT_EQ(k.status, 0u) << s.d.proc->output();
    keys.insert(number_of_handle(k.handle));
  }
  const std::vector<uint32_t> seen = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer own = two_way_aes_key(a, 21, false);
    if (own.status != 0) return out;
    out.push_back(number_of_handle(own.handle));
    uint32_t req = 30;
    for (const uint16_t opcode : {22, 205, 206, 242})
      for (int i = 0; i < 3; ++i) {  // load-balanced: the victim's server among them
        const std::vector<uint32_t> l = listed(a, ++req, opcode);
        out.push_back(0xFFFF0000u | opcode);
        out.push_back(std::count(l.begin(), l.end(), out[0]) == 1 ? 1 : 0);
        out.insert(out.end(), l.begin(), l.end());
      }
    return out;
  });
  ASSERT_FALSE(seen.empty()) << s.d.proc->output();
  uint32_t opcode = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    if ((seen[i] & 0xFFFF0000u) == 0xFFFF0000u) {
      opcode = seen[i] & 0xFFFF;
      // The cluster's search (205) merges every server's: its own key is there once. The others
      // ask one server.
      if (opcode == 205) { EXPECT_EQ(seen[i + 1], 1u) << "its own session key not listed once"; }
      ++i;
      continue;
    }
    EXPECT_FALSE(keys.contains(seen[i])) << "opcode " << opcode << " listed the victim's number " << seen[i];
    // A search answers in one piece: what it may not list is left out, not blanked.
    if (opcode == 22) { EXPECT_NE(seen[i], 0u) << "a blank entry in a search"; }
  }
}

// Another process names the victim's session and application in the commands the daemon answers
// itself (close session, close all sessions, finalise, log out, open session, session
// information) and in an encryption with the victim's key under the victim's session: nothing is
// done for it, and the victim stays logged in with its key.
TEST(DaemonKeys, TheDaemonsOwnCommandsNamingAnotherProcessesSessionDoNothing) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    uint32_t req = 100;
    for (const uint16_t opcode : {uint16_t{QD_CLOSE_SESSION}, uint16_t{QD_CLOSE_ALL_SESSIONS},
                                  uint16_t{QD_GET_SESSION_INFO}, uint16_t{QD_LOGOUT}, uint16_t{QD_OPEN_SESSION},
                                  uint16_t{QD_APP_FINALIZE}})
      for (const uint32_t named : {victim.session, victim.app}) {
        Bytes body = open_session_body();
        orv::put_be32(body.data() + 40 + 12, named);
        orv::put_be32(body.data() + 40 + 16, victim.app);
        const Bytes r = a.raw.ask(app_message('V', opcode, named, ++req, body));
        out.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
        out.push_back(r.size() >= 60 ? be32_at(r, 56) : 0xFFFFFFFFu);
      }
    // The victim's session in the header of an encryption with the victim's key.
    Bytes m = built(victim.session, ++req, 0, [&](packet_info* p) {
      const uint8_t in[16] = {};
      uint8_t o[16];
      return Vqx2EncryptAesECB(victim.session, 0, sizeof in, in, o, k.handle, nullptr, p);
    });
    const Bytes r = a.raw.ask(m);
    out.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
    return out;
  });
  ASSERT_EQ(statuses.size(), 6u * 2 * 2 + 1) << s.d.proc->output();
  EXPECT_NE(statuses.back(), 0u) << "the victim's key under its session";
  for (size_t i = 0; i + 1 < statuses.size(); i += 2)
    EXPECT_TRUE(statuses[i] != 0 || statuses[i + 1] != 0) << "try " << i / 2 << " answered 0";
  EXPECT_EQ(aes_ecb(victim, 300, k.handle), 0u) << s.d.proc->output();
  App later(test_daemon_id());
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.login(301).code, 0u);
  EXPECT_EQ(aes_ecb(victim, 302, k.handle), 0u) << s.d.proc->output();
}

// A process of another account (nobody, when the test runs as root) that never logs in uses,
// reads, lists and deletes nothing: not the victim's session key, not a token key.
TEST(DaemonKeys, AProcessThatNeverLoggedInReachesNoKey) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  const Answer t = two_way_aes_key(victim, 12, true);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  ASSERT_EQ(t.status, 0u) << s.d.proc->output();
  clear_traces(s.cluster);
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return out;
    App a(test_daemon_id());
    if (!a.ok()) return out;
    uint32_t req = 100;
    for (const uint64_t key : {k.handle, t.handle}) {
      out.push_back(aes_ecb(a, ++req, key));
      out.push_back(status_of(a.raw.ask(built(a.session, ++req, 0, [&](packet_info* p) {
        uint8_t attr[64];
        uint32_t len = sizeof attr;
        return Vqx2GetAttributeCommon(a.session, key, 3, 0, attr, &len, nullptr, nullptr, p, 0);
      }))));
      out.push_back(a.destroy(++req, key).status);
      // Under the victim's session.
      const Bytes r = a.raw.ask(built(victim.session, ++req, 0, [&](packet_info* p) {
        const uint8_t in[16] = {};
        uint8_t o[16];
        return Vqx2EncryptAesECB(victim.session, 0, sizeof in, in, o, key, nullptr, p);
      }));
      out.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
    }
    out.push_back(listed(a, ++req, 205).empty() ? 1 : 0);
    return out;
  });
  ASSERT_EQ(statuses.size(), 9u) << s.d.proc->output();
  for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_NE(statuses[i], 0u) << "try " << i;
  EXPECT_EQ(statuses.back(), 1u) << "a search was answered";
  EXPECT_FALSE(looked_up(s.cluster, k.handle));
  EXPECT_FALSE(looked_up(s.cluster, t.handle));
  EXPECT_EQ(aes_ecb(victim, 300, t.handle), 0u) << s.d.proc->output();
}

// While a server's hang (112, operation 1) has made the daemon forget the session keys there,
// and before it recovers, another process names the victim's key number in encryptions, an
// attribute read, a modification and a delete: no server looks it up.
TEST(DaemonKeys, DuringAHangThatDroppedTheKeysAnotherProcessCannotUseThem) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer k = two_way_aes_key(victim, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  const int holder = maker_of(k.handle);
  ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", holder}, {"msg_type", 112}, {"operation", 1}})["sent"], 1);
  ASSERT_TRUE(wait_for([&] {
    return s.d.proc->output().find("Got hang message from server: " + std::to_string(holder)) != std::string::npos;
  })) << s.d.proc->output();
  clear_traces(s.cluster);
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || !wait_for([&] { return a.login(20).code == 0; })) return out;
    uint32_t req = 30;
    for (uint32_t i = 0; i < 6; ++i) out.push_back(aes_ecb(a, ++req, k.handle));
    out.push_back(status_of(a.raw.ask(built(a.session, ++req, 0, [&](packet_info* p) {
      uint8_t attr[64];
      uint32_t len = sizeof attr;
      return Vqx2GetAttributeCommon(a.session, k.handle, 3, 0, attr, &len, nullptr, nullptr, p, 0);
    }))));
    out.push_back(a.set_attribute(++req, k.handle, 3, 0).status);
    out.push_back(a.destroy(++req, k.handle).status);
    return out;
  });
  ASSERT_EQ(statuses.size(), 9u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_NE(statuses[i], 0u) << "try " << i;
  EXPECT_FALSE(looked_up(s.cluster, k.handle)) << s.d.proc->output();
}

namespace {

Bytes from_hex_text(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// P-256: the prime and the base point, big-endian.
const Bytes kP256Prime = from_hex_text("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
const Bytes kP256Gx = from_hex_text("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const Bytes kP256Gy = from_hex_text("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
constexpr uint32_t kP256 = 2;  // the library's curve number

// A P-256 key pair of `a` whose private key is a session key (on whichever node made it), and
// that may derive: `handle` the public key, `handle2` the private one.
Answer ec_session_pair(App& a, uint32_t req_id) {
  uint8_t *pub = nullptr, *priv = nullptr;
  uint32_t pub_len = 0, pub_count = 0, priv_len = 0, priv_count = 0;
  const uint8_t label[] = "e";
  // The attribute list: object header (1 record, 21 bytes), derive true.
  const uint8_t derive[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 21, 0, 0, 1, 0x0C, 0, 0, 0, 1, 1};
  const uint32_t derive_len = sizeof derive;
  if (SetTemplate3WithKeyAttributes(0, TEMPLATE_OP_GENERATE, 2, KEY_TYPE_EC, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                    label, 1, nullptr, 0, 0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr,
                                    &pub_len, &pub_count, nullptr, nullptr, &pub) != 0 ||
      SetTemplate3WithKeyAttributes(0, TEMPLATE_OP_GENERATE, 3, KEY_TYPE_EC, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                    label, 1, nullptr, 0, 0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr,
                                    &priv_len, &priv_count, derive, &derive_len, &priv) != 0) {
    free(pub);
    free(priv);
    return {};
  }
  const Bytes m = built(a.session, req_id, kSessionFlags, [&](packet_info* p) {
    return Vqx2GenerateKeyPairWithTemplateCommon(a.session, VORLIN_MECH_EC_KEY_PAIR, pub, pub_len, pub_count, priv,
                                                 priv_len, priv_count, nullptr, nullptr, nullptr, p, 0, 0, 0, nullptr,
                                                 nullptr, nullptr, 0);
  });
  free(pub);
  free(priv);
  return answer_of(a.raw.ask(m));
}

// EC point multiplication by a key on the HSM (P-256) of the point (x, y), as the library packs it:
// x, y, the key's handle and the prime, 3T + 8 bytes of data.
Bytes point_mul_request(uint32_t session, uint32_t req_id, uint64_t key, const Bytes& x, const Bytes& y) {
  return built(session, req_id, 0, [&](packet_info* p) {
    uint8_t rx[32], ry[32];
    return Vqx2PointMulWithScalarOnHSMCommon(session, 0, kP256, kP256Prime.data(), 32, key, x.data(), 32, y.data(), 32,
                                             rx, 32, ry, 32, nullptr, p);
  });
}

// The product's x coordinate of an answered multiplication (the answer is x and y), empty when it
// failed.
Bytes product_x(const Bytes& r) {
  if (r.size() < 56 + 64 || le32_at(r, 0) != 0) return {};
  return Bytes(r.begin() + 56, r.begin() + 56 + 32);
}

// A P-256 key of the host: its public point and the ECDH secret (x coordinate) with the point
// (qx, qy), through EVP.
struct HostEcKey {
  HostEcKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    uint8_t pub[65];
    size_t n = 0;
    if (key != nullptr && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n) == 1 &&
        n == 65 && pub[0] == 4) {
      x.assign(pub + 1, pub + 33);
      y.assign(pub + 33, pub + 65);
    }
  }
  ~HostEcKey() { EVP_PKEY_free(key); }
  HostEcKey(const HostEcKey&) = delete;
  HostEcKey& operator=(const HostEcKey&) = delete;
  Bytes secret_with(const Bytes& qx, const Bytes& qy) const {
    Bytes point = {4};
    point.insert(point.end(), qx.begin(), qx.end());
    point.insert(point.end(), qy.begin(), qy.end());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    Bytes out;
    if (from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
        EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
      size_t n = 32;
      out.resize(32);
      if (d == nullptr || EVP_PKEY_derive_init(d) != 1 || EVP_PKEY_derive_set_peer(d, peer) != 1 ||
          EVP_PKEY_derive(d, out.data(), &n) != 1 || n != 32)
        out.clear();
      EVP_PKEY_CTX_free(d);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(from);
    return out;
  }
  EVP_PKEY* key = nullptr;
  Bytes x, y;
};

// The message with `n` zero bytes more after its data length: its last input buffer grows, the
// data length stays.
Bytes with_more_input(Bytes m, size_t n) {
  const size_t incnt = m[56 + 1];
  if (incnt == 0) return m;
  const size_t size_at = 56 + 40 + 6 * (incnt - 1) + 4;
  orv::put_le16(m.data() + size_at, static_cast<uint16_t>((m[size_at] | m[size_at + 1] << 8) + n));
  m.resize(m.size() + n, 0);
  orv::put_le16(m.data() + 16, static_cast<uint16_t>(m.size() - 56));
  return m;
}

}  // namespace

// The daemon reads a command over the bytes the server receives, the first dlen input bytes:
// another process asks for EC point multiplication of its own point by a key, naming the victim's
// EC private session key where the server reads the key (at 2T), with the data length the library
// sends (3T + 8) and 60 zero bytes more after it, where a reading of every input byte would look
// for the key (at 104); six times with the request buffer's key field empty (load-balanced), three
// times with a session key of its own on the victim's node there (which would pin the request to
// that node). Every try is refused for its lengths, no node looks the victim's key up, and no answer
// holds the ECDH secret of the sender's point with the victim's public key; the victim's own
// multiplication still works.
TEST(DaemonKeys, ALengthBeyondTheDataLengthReachesNoSessionKeyOfAnotherProcess) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer pair = ec_session_pair(victim, 11);
  ASSERT_EQ(pair.status, 0u) << s.d.proc->output();
  ASSERT_EQ(pair.code, 0u) << s.d.proc->output();
  const uint64_t victim_key = pair.handle2;
  const int holder = maker_of(victim_key);
  // A session key: on its node only.
  for (int node = 0; node < 3; ++node) ASSERT_EQ(holds(s.cluster, node, victim_key), node == holder) << node;
  // The victim's public point: its key times the base point, by the victim itself.
  const Bytes q = victim.raw.ask(point_mul_request(victim.session, 12, victim_key, kP256Gx, kP256Gy));
  ASSERT_EQ(q.size(), 56u + 64) << s.d.proc->output();
  ASSERT_EQ(le32_at(q, 0), 0u) << s.d.proc->output();
  const Bytes qx(q.begin() + 56, q.begin() + 88), qy(q.begin() + 88, q.begin() + 120);
  const HostEcKey mine;
  ASSERT_EQ(mine.x.size(), 32u);
  const Bytes secret = mine.secret_with(qx, qy);
  ASSERT_EQ(secret.size(), 32u);
  // The request as the library builds it reads as its row says, with the key at 2T.
  const Bytes plain = point_mul_request(victim.session, 13, victim_key, mine.x, mine.y);
  ASSERT_EQ(plain.size(), 56u + 40 + 6 * 6 + 3 * 32 + 8);
  ASSERT_EQ(plain[56 + 8] | plain[56 + 9] << 8, 3 * 32 + 8);
  ASSERT_EQ(product_x(victim.raw.ask(plain)), secret) << s.d.proc->output();
  clear_traces(s.cluster);

  const std::vector<uint32_t> results = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    Answer pin{};
    for (uint32_t i = 0; i < 40 && (pin.status != 0 || maker_of(pin.handle) != holder); ++i)
      pin = two_way_aes_key(a, 21 + i, false);
    if (pin.status != 0 || maker_of(pin.handle) != holder) return out;
    uint32_t req = 100;
    for (int i = 0; i < 9; ++i) {
      Bytes m = with_more_input(point_mul_request(a.session, ++req, victim_key, mine.x, mine.y), 60);
      orv::put_le64(m.data() + 56 + 32, i < 6 ? 0 : pin.handle);
      const Bytes r = a.raw.ask(m);
      out.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
      out.push_back(product_x(r) == secret ? 1u : 0u);
    }
    return out;
  });
  ASSERT_EQ(results.size(), 18u) << s.d.proc->output();
  for (size_t i = 0; i < 9; ++i) {
    // Sizes that disagree are refused as the daemon refuses them at intake.
    EXPECT_EQ(results[2 * i], 0x4000004Bu) << "try " << i;
    EXPECT_EQ(results[2 * i + 1], 0u) << "try " << i << " computed the ECDH secret with the victim's key";
  }
  EXPECT_FALSE(looked_up(s.cluster, victim_key)) << s.d.proc->output();
  EXPECT_EQ(product_x(victim.raw.ask(point_mul_request(victim.session, 14, victim_key, mine.x, mine.y))), secret)
      << s.d.proc->output();
}

namespace {

// Requests naming the next numbers from another account's process, and session-key creations of
// the victim on every worker's connection; the server holds the connection of the first request
// it gets on each node (as a slow flush or a busy server thread would), so that what is written
// after it on another connection could run before it.
struct HeldGuesses {
  static constexpr uint32_t kNumbers = 8;
  static constexpr uint32_t kRepeats = 3;  // each number once per node, load-balanced
  explicit HeldGuesses(int worker_count) : s(json{{"client", {{"workers", worker_count}}}}) {}
  Rig s;
};

class DaemonCreationOrder : public ::testing::TestWithParam<int> {};

}  // namespace

// Another account's process names the numbers the victim's next keys get, and the server holds its
// first request on each node's connection; the victim then makes a session key from an application
// on every worker, so that creations go on other connections than the held ones. A server may run
// what came on one connection after what came later on another: the victim's creations wait until
// the held requests are answered, and none of the other process's requests uses a victim's key.
TEST_P(DaemonCreationOrder, ARequestHeldOnOneConnectionNeverRunsAfterACreationOnAnother) {
  const int workers = GetParam();
  HeldGuesses g(workers);
  ASSERT_TRUE(g.s.ready) << g.s.d.proc->output();
  ASSERT_TRUE(wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (g.s.cluster.ready_data_paths(node) < workers) return false;
    return true;
  }));
  std::vector<std::unique_ptr<App>> victims;
  for (int i = 0; i < workers; ++i) {
    victims.push_back(std::make_unique<App>(test_daemon_id()));
    ASSERT_TRUE(victims.back()->ok());
    ASSERT_EQ(victims.back()->login(10 + i).code, 0u) << g.s.d.proc->output();
  }
  for (int node = 0; node < 3; ++node)
    ASSERT_EQ(g.s.cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 87}, {"action", "hold"}, {"count", 1}})["ok"],
              true);
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) _exit(3);
    // Its own token key, used before each guess: those uses reach the servers (the guesses are
    // refused), and the servers hold their connections at the first.
    const Answer own = two_way_aes_key(a, 21, true);
    if (own.status != 0) _exit(4);
    const uint32_t next = number_of_handle(own.handle) + 1;
    Bytes all;
    for (uint32_t n = 0; n < HeldGuesses::kNumbers; ++n)
      for (uint32_t r = 0; r < HeldGuesses::kRepeats; ++r) {
        const uint32_t id = n * HeldGuesses::kRepeats + r;
        const Bytes t = aes_ecb_request(a, 1000 + id, own.handle);
        const Bytes m = aes_ecb_request(a, 100 + id, handle_of_number(next + n));
        all.insert(all.end(), t.begin(), t.end());
        all.insert(all.end(), m.begin(), m.end());
      }
    if (!a.raw.put(all) || write(from_child[1], &next, sizeof next) != sizeof next) _exit(5);
    // The guesses' statuses, in their order (the token-key uses are answered too).
    std::vector<uint32_t> statuses(HeldGuesses::kNumbers * HeldGuesses::kRepeats, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < 2 * statuses.size(); ++i) {
      const Bytes r = a.raw.receive(kHangGuard);
      if (r.size() < 56) _exit(7);
      if (const uint32_t id = le32_at(r, 4); id >= 100 && id < 100 + statuses.size()) statuses[id - 100] = le32_at(r, 0);
    }
    const auto n = static_cast<ssize_t>(statuses.size() * sizeof(uint32_t));
    _exit(write(from_child[1], statuses.data(), static_cast<size_t>(n)) == n ? 0 : 6);
  }
  close(to_child[0]);
  close(from_child[1]);
  uint32_t next = 0;
  ASSERT_EQ(read(from_child[0], &next, sizeof next), static_cast<ssize_t>(sizeof next));
  // Every node holds one connection at the other process's first request there.
  ASSERT_TRUE(wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (g.s.cluster.trace_count(node, {{"event", "hold"}}) < 1) return false;
    return true;
  })) << g.s.d.proc->output();
  for (int i = 0; i < workers; ++i) {
    App& v = *victims[static_cast<size_t>(i)];
    const uint8_t label[] = "v";
    const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
    const uint32_t attrs_len = sizeof attrs;
    ASSERT_TRUE(v.raw.put(built(v.session, 30, kSessionFlags, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(v.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                    label, 1, 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
    })));
  }
  // A creation is either made (on a connection the server does not hold) or waits for the held
  // requests' answers.
  std::vector<Answer> made(static_cast<size_t>(workers));
  std::vector<bool> in(static_cast<size_t>(workers), false);
  const auto collect = [&] {
    size_t n = 0;
    for (size_t i = 0; i < victims.size(); ++i) {
      if (!in[i]) {
        const Bytes r = victims[i]->raw.receive(std::chrono::milliseconds(0));
        if (!r.empty()) made[i] = answer_of(r), in[i] = true;
      }
      n += in[i];
    }
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return collect() + waited(g.s.d) >= 1; })) << g.s.d.proc->output();
  EXPECT_GE(g.s.cluster.control({{"cmd", "release"}})["released"].get<int>(), 1);
  ASSERT_TRUE(wait_for([&] { return collect() == victims.size(); })) << g.s.d.proc->output();
  std::vector<uint32_t> statuses;
  for (uint32_t v = 0; read(from_child[0], &v, sizeof v) == sizeof v;) statuses.push_back(v);
  close(from_child[0]);
  close(to_child[1]);
  int wst = 0;
  ASSERT_EQ(waitpid(pid, &wst, 0), pid);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << WEXITSTATUS(wst);
  ASSERT_EQ(statuses.size(), size_t{HeldGuesses::kNumbers * HeldGuesses::kRepeats});
  std::set<uint32_t> victim_numbers;
  for (const Answer& k : made) {
    EXPECT_EQ(k.status, 0u) << g.s.d.proc->output();
    victim_numbers.insert(number_of_handle(k.handle));
  }
  uint32_t uses = 0;
  for (uint32_t i = 0; i < statuses.size(); ++i)
    if (statuses[i] == 0) {
      ++uses;
      ADD_FAILURE() << "request " << i << " on number " << next + i / HeldGuesses::kRepeats << " used a victim's key";
    }
  EXPECT_EQ(uses, 0u);
  // The victims' keys work for them.
  for (size_t i = 0; i < victims.size(); ++i) EXPECT_EQ(aes_ecb(*victims[i], 40, made[i].handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, DaemonCreationOrder, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Workers"; });

namespace {

// A process of another account (nobody, when the test runs as root): logs in, runs `f` with its
// application, tells the parent through `ready` (one byte) and stays until the parent closes
// `stay`'s write end (`ready_fds`, `stay_fds`: the two pipes).
pid_t another_account_process(const int (&ready_fds)[2], const int (&stay_fds)[2], const std::function<bool(App&)>& f) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(ready_fds[0]);
  close(stay_fds[1]);
  const int ready = ready_fds[1], stay = stay_fds[0];
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
  App a(test_daemon_id());
  if (!a.ok() || a.login(20).code != 0 || !f(a)) _exit(3);
  const char one = 1;
  if (write(ready, &one, 1) != 1) _exit(4);
  char c = 0;
  while (read(stay, &c, 1) > 0) {
  }
  _exit(0);
}

size_t occurrences(const std::string& out, const std::string& what) {
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Another account's processes keep creations outstanding on every server (their answers held
// back, as slow key-pair generations would be) and fill what may wait in the gate with requests
// on numbers nobody knows, until the daemon refuses them as overloaded. A third process's
// requests on its token key wait for none of that: all of them are served, none refused.
TEST(DaemonKeys, AnotherAccountsFloodRefusesAndDelaysNoRequestOnATokenKey) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App user(test_daemon_id());
  ASSERT_TRUE(user.ok());
  ASSERT_EQ(user.login(10).code, 0u) << s.d.proc->output();
  const Answer tk = two_way_aes_key(user, 11, true);
  ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) s.fault(node, 23, {{"action", "defer"}});
  clear_traces(s.cluster);
  int ready[2], stay[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stay), 0);
  std::vector<pid_t> children;
  const auto wait_ready = [&] {
    char c = 0;
    return read(ready[0], &c, 1) == 1;
  };
  // Creations outstanding on every server.
  children.push_back(another_account_process(ready, stay, [](App& a) {
    const uint8_t label[] = "c";
    Bytes all;
    for (uint32_t i = 0; i < 9; ++i) {
      const Bytes m = built(a.session, 30 + i, kSessionFlags, [&](packet_info* p) {
        uint64_t h = 0;
        return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                      label, 1, 0, nullptr, &h, nullptr, nullptr, nullptr, p);
      });
      all.insert(all.end(), m.begin(), m.end());
    }
    return a.raw.put(all);
  }));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (commands(s.cluster, node, 23) < 1) return false;
    return true;
  })) << s.d.proc->output();
  // Requests on unknown numbers, 64 per process, until the daemon refuses some as overloaded:
  // the servers hold back their answers to the daemon's questions about them, so they wait.
  for (int node = 0; node < 3; ++node)
    s.fault(node, QD_FIND_OBJECTS_FROM_INDEX, {{"action", "defer"}});
  constexpr int kFillers = 20;
  for (int i = 0; i < kFillers; ++i) {
    children.push_back(another_account_process(ready, stay, [](App& a) {
      Bytes all;
      for (uint32_t k = 0; k < 64; ++k) {
        const Bytes m = aes_ecb_request(a, 100 + k, handle_of_number(0x300000 + 64 * static_cast<uint32_t>(getpid() % 1000) + k));
        all.insert(all.end(), m.begin(), m.end());
      }
      return a.raw.put(all);
    }));
    ASSERT_TRUE(wait_ready());
  }
  ASSERT_TRUE(wait_for([&] {
    return occurrences(s.d.proc->output(), "too many requests wait for answers about their keys") >= 1;
  })) << s.d.proc->output();
  // The third process's token-key requests, pipelined.
  const std::vector<uint32_t> statuses = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(50).code != 0) return out;
    Bytes all;
    for (uint32_t i = 0; i < 10; ++i) {
      const Bytes m = aes_ecb_request(a, 60 + i, tk.handle);
      all.insert(all.end(), m.begin(), m.end());
    }
    if (!a.raw.put(all)) return out;
    for (uint32_t i = 0; i < 10; ++i) {
      const Bytes r = a.raw.receive(kHangGuard);
      out.push_back(r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu);
    }
    return out;
  });
  close(stay[1]);
  for (const pid_t pid : children) {
    int wst = 0;
    EXPECT_EQ(waitpid(pid, &wst, 0), pid);
  }
  close(stay[0]);
  close(ready[0]);
  close(ready[1]);
  (void)s.cluster.control({{"cmd", "clear_faults"}});
  (void)s.cluster.control({{"cmd", "release"}});
  ASSERT_EQ(statuses.size(), 10u) << s.d.proc->output();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0u) << "token-key request " << i;
}

// ---------------------------------------------------------------------------------------------
// Ordinary creations never make a healthy server anew

namespace {

// An AES key that may derive (attribute 0x10C true), token or session.
Answer deriving_aes_key(App& a, uint32_t req_id, bool token) {
  const uint8_t label[] = "b";
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 21, 0, 0, 1, 0x0C, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  return answer_of(a.raw.ask(built(a.session, req_id, token ? kToken : kSessionFlags, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 1, token ? 1 : 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
  })));
}

// A derivation from `base` (whatever the server answers: made or refused).
Answer derive_from(App& a, uint32_t req_id, uint64_t base, bool token) {
  static const uint8_t prf_label[4] = {'l'};
  return answer_of(a.raw.ask(built(a.session, req_id, token ? kToken : kSessionFlags, [&](packet_info* p) {
    DeriveSymKeyArgs d{};
    d.session = a.session;
    d.base_key = base;
    d.counter_width = 32;
    d.counter_mode = 1;
    d.ulWidthInBits = 32;
    d.prf_mechanism = 0x251;
    d.prfLabel = prf_label;
    d.prfLabel_len = 4;
    // One record: the key's value length (attribute 0x161), 32 bytes.
    static const uint8_t tmpl[] = {0, 0, 1, 0x61, 0, 0, 0, 4, 0, 0, 0, 32};
    return Vqx2DeriveKeyCommon(&d, tmpl, sizeof tmpl, 1, p);
  })));
}

// `n` AES generations of `a` sent at once (session or token), their answers read: the statuses.
std::vector<uint32_t> pipelined_aes(App& a, uint32_t first_req, int n, bool token) {
  const uint8_t label[] = "k";
  Bytes all;
  for (int i = 0; i < n; ++i) {
    const Bytes m = built(a.session, first_req + static_cast<uint32_t>(i), token ? kToken : kSessionFlags,
                          [&](packet_info* p) {
                            uint64_t h = 0;
                            return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0,
                                                                          nullptr, 0, 0, nullptr, 0, label, 1,
                                                                          token ? 1 : 0, nullptr, &h, nullptr,
                                                                          nullptr, nullptr, p);
                          });
    all.insert(all.end(), m.begin(), m.end());
  }
  std::vector<uint32_t> out;
  if (!a.raw.put(all)) return out;
  for (int i = 0; i < n; ++i) {
    const Bytes r = a.raw.receive(kHangGuard);
    if (r.size() < 56) break;
    out.push_back(le32_at(r, 0));
  }
  return out;
}

}  // namespace

// Creations of every kind the engine runs (session and token keys, key pairs with a session or a
// token private key, triple-DES keys, derivations, some refused by a server, some answered late),
// from several applications on several threads at once: every one is answered, and no server is
// taken for one holding a creation nobody answered (none is made anew).
TEST(DaemonKeys, OrdinaryCreationsOfEveryKindMakeNoServerAnew) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  // Some generations refused by a server (in the reply, and in its header), some answered late.
  s.fault(0, 23, {{"action", "status"}, {"status", 0x81}, {"inner", true}, {"count", 6}});
  s.fault(1, 23, {{"action", "status"}, {"status", 0x81}, {"inner", false}, {"count", 6}});
  s.fault(2, 23, {{"action", "delay"}, {"delay_ms", 150}, {"count", 12}});
  s.fault(1, 25, {{"action", "delay"}, {"delay_ms", 150}, {"count", 4}});
  s.fault(2, 241, {{"action", "status"}, {"status", 0x81}, {"inner", true}, {"count", 4}});
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<int> answered(kThreads, 0);
  // The applications log in one after another (a login while another runs is refused).
  std::vector<std::unique_ptr<Des3App>> apps;
  for (int t = 0; t < kThreads; ++t) {
    apps.push_back(std::make_unique<Des3App>(test_daemon_id()));
    ASSERT_TRUE(apps.back()->ok());
    ASSERT_EQ(apps.back()->login(10).code, 0u) << s.d.proc->output();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Des3App& a = *apps[t];
      uint32_t req = 100;
      const auto seen = [&](const Answer& x, const char* what) {
        if (x.status == 0xFFFFFFFFu) failures[t] += std::string(what) + " unanswered; ";
        else ++answered[t];
      };
      for (int r = 0; r < kRounds; ++r) {
        const Answer sk = a.aes(req++, kSessionFlags);
        seen(sk, "session aes");
        seen(a.aes(req++, kToken), "token aes");
        seen(a.pair(req++), "token pair");
        seen(ec_session_pair(a, req++), "session pair");
        seen(a.des3_key(req++, false), "session des3");
        seen(a.des3_key(req++, true), "token des3");
        seen(two_way_aes_key(a, req++, r % 2 == 0), "two-way aes");
        const Answer base = deriving_aes_key(a, req++, r % 2 == 1);
        seen(base, "deriving aes");
        if (base.status == 0 && base.handle != 0) seen(derive_from(a, req++, base.handle, r % 2 == 0), "derive");
        for (uint32_t st : pipelined_aes(a, req, 8, r % 2 == 0)) {
          (void)st;
          ++answered[t];
        }
        req += 8;
        if (sk.status == 0 && sk.handle != 0) seen(a.destroy(req++, sk.handle), "destroy");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
  int total = 0;
  for (int n : answered) total += n;
  EXPECT_GT(total, kThreads * kRounds * 10);
  // Applications that go while their creations run (they send them and close at once).
  for (int i = 0; i < 6; ++i) {
    auto gone = std::make_unique<App>(test_daemon_id());
    ASSERT_TRUE(gone->ok());
    ASSERT_EQ(gone->login(10).code, 0u);
    const uint8_t label[] = "g";
    Bytes all;
    for (int k = 0; k < 16; ++k) {
      const bool token = k % 2 == 0;
      const Bytes m = built(gone->session, 500 + static_cast<uint32_t>(k), token ? kToken : kSessionFlags,
                            [&](packet_info* p) {
                              uint64_t h = 0;
                              return Vqx2GenerateKeyCommonWithKeyAttributes(gone->session, KEY_TYPE_AES, 32, nullptr,
                                                                            0, nullptr, 0, 0, nullptr, 0, label, 1,
                                                                            token ? 1 : 0, nullptr, &h, nullptr,
                                                                            nullptr, nullptr, p);
                            });
      all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(gone->raw.put(all));
    if (i % 2 == 1) (void)gone->raw.receive(kHangGuard);  // one answered, the rest in flight
    gone.reset();
  }
  // The periodic work destroys the finished operations within a few ticks: a creation left open
  // in the gate would be reported then.
  (void)wait_for([&] { return s.d.proc->output().find("was never answered") != std::string::npos; },
                 std::chrono::milliseconds(5000));
  const std::string out = s.d.proc->output();
  EXPECT_EQ(occurrences(out, "was never answered"), 0u) << out;
  EXPECT_EQ(occurrences(out, "Server disconnectd"), 0u);
}

// Token creations below the minimum of servers (an insert refused by one node) are cleaned up and
// reported, key pairs too: none makes its creating server anew.
TEST(DaemonKeys, CreationsCleanedUpBelowTheMinimumMakeNoServerAnew) {
  Rig s(json{{"client", {{"create_object_minimum_nodes", 3}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u);
  s.fault(2, 241, {{"action", "status"}, {"status", 0x81}, {"inner", true}, {"count", 100}});
  int refused = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    refused += a.aes(20 + i, kToken).status == 0x3000008Au;
    refused += a.pair(40 + i).status == 0x3000008Au;
    (void)a.aes(60 + i, kSessionFlags);
  }
  EXPECT_GT(refused, 0) << s.d.proc->output();
  (void)wait_for([&] { return s.d.proc->output().find("was never answered") != std::string::npos; },
                 std::chrono::milliseconds(5000));
  const std::string out = s.d.proc->output();
  EXPECT_EQ(occurrences(out, "was never answered"), 0u) << out;
}
