// Key seeding, key removal and the token view of the control socket.
#include "control_keys.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "key_store.h"
#include "quorum_state.h"

namespace hsm_sim {

namespace {

using nlohmann::json;

constexpr uint64_t kMaxSeed = 200000;
constexpr uint32_t kKeyTypeAes = 0x1F;

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// An AES-128 token key (a session key of `app` when it is not 0) owned by `owner`.
keys::KeyObject seeded_key(uint32_t owner, const std::vector<uint16_t>& shared, uint8_t m, uint32_t app,
                           uint64_t conn, uint32_t session, const std::string& label) {
  keys::KeyObject o;
  o.owner = owner;
  o.shared = shared;
  o.m_value = m;
  o.use_m_value = m;
  o.app = app;
  o.conn = conn;
  if (session != 0) o.sessions.push_back(session);
  o.attrs.set_code(keys::attr::kClass, keys::kClassSecret);
  o.attrs.set_code(keys::attr::kKeyType, kKeyTypeAes);
  o.attrs.set_bool(keys::attr::kToken, app == 0);
  o.attrs.set_bool(keys::attr::kPrivate, true);
  o.attrs.set_bool(keys::attr::kSensitive, true);
  o.attrs.set_bool(keys::attr::kEncrypt, true);
  o.attrs.set_bool(keys::attr::kDecrypt, true);
  o.attrs.set_bool(keys::attr::kWrap, false);
  o.attrs.set_bool(keys::attr::kUnwrap, false);
  o.attrs.set_bool(keys::attr::kExtractable, true);
  o.attrs.set_bool(keys::attr::kModifiable, true);
  o.attrs.set_number(keys::attr::kValueLen, 16);
  o.attrs.set_bytes(keys::attr::kLabel, std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                    keys::Kind::Label);
  o.value = keys::SecretBytes(16);
  RAND_bytes(o.value.data(), 16);
  return o;
}

}  // namespace

std::optional<std::string> key_store_control(const std::string& cmd, const json& req,
                                             const std::vector<NodeCore*>& nodes, const std::vector<size_t>& targets) {
  auto fail = [](const std::string& e) { return json{{"ok", false}, {"error", e}}.dump(); };
  if (cmd == "seed_keys") {
    // {"nodes":[..], "count":N | "handles":[..], "owner":u, "shared":[..], "m_value":m,
    //  "session":bool (a session key of the owner's logged-in application), "label":text}
    std::vector<size_t> on = targets;
    if (req.contains("nodes")) {
      on.clear();
      if (!req["nodes"].is_array()) return fail("\"nodes\" must list node indexes");
      for (const auto& n : req["nodes"]) {
        if (!n.is_number_unsigned() || n.get<size_t>() >= nodes.size()) return fail("\"nodes\" must list node indexes");
        on.push_back(n.get<size_t>());
      }
    }
    if (on.empty()) return fail("no node named");
    const uint64_t count = req.value("count", uint64_t{1});
    if (count == 0 || count > kMaxSeed) return fail(fmt::format("\"count\" must be 1 to {}", kMaxSeed));
    const uint32_t owner = req.value("owner", 0u);
    const uint8_t m = req.value("m_value", uint8_t{0});
    const bool session = req.value("session", false);
    const std::string label = req.value("label", std::string("seeded"));
    std::vector<uint16_t> shared;
    if (req.contains("shared")) {
      if (!req["shared"].is_array() || req["shared"].size() >= keys::kMaxOwners) return fail("\"shared\" must list at most 7 user ids");
      for (const auto& u : req["shared"]) shared.push_back(u.get<uint16_t>());
    }
    std::vector<uint32_t> handles;
    if (req.contains("handles")) {
      if (!req["handles"].is_array()) return fail("\"handles\" must list handles");
      for (const auto& h : req["handles"]) handles.push_back(h.get<uint32_t>());
    }
    std::string err;
    // The first node makes the handles (unless given); every other node takes the same ones.
    for (size_t idx : on) {
      nodes[idx]->inspect([&](NodeState& st) {
        if (!err.empty()) return;
        uint32_t app = 0, sess = 0;
        uint64_t conn = 0;
        if (session) {
          for (const auto& [id, a] : st.apps) {
            if (a.logged_in && a.login_user == owner) {
              app = id;
              conn = a.conn;
            }
          }
          for (const auto& [h, s] : st.sessions) {
            if (s.app == app && app != 0) sess = h;
          }
          if (app == 0 || sess == 0) {
            err = "the owner has no logged-in application on node " + std::to_string(idx);
            return;
          }
        }
        keys::KeyStore& ks = keys::KeyStore::of(st);
        const bool fresh = handles.empty();
        const size_t n = fresh ? count : handles.size();
        for (size_t i = 0; i < n; ++i) {
          keys::KeyObject o = seeded_key(owner, shared, m, app, conn, sess, label);
          auto r = fresh ? ks.insert(std::move(o), session) : ks.insert(std::move(o), session, handles[i]);
          if (!r) {
            err = fmt::format("node {}: cannot add a key ({:#x})", idx, r.error());
            return;
          }
          if (fresh) handles.push_back((*r)->handle);
        }
      });
      if (!err.empty()) return fail(err);
    }
    return json{{"ok", true}, {"handles", handles}}.dump();
  }
  if (cmd == "remove_keys") {
    if (!req.contains("handles") || !req["handles"].is_array()) return fail("\"handles\" must list handles");
    size_t removed = 0;
    for (size_t idx : targets) {
      nodes[idx]->inspect([&](NodeState& st) {
        keys::KeyStore& ks = keys::KeyStore::of(st);
        for (const auto& h : req["handles"]) removed += ks.erase(h.get<uint64_t>()) ? 1 : 0;
      });
    }
    return json{{"ok", true}, {"removed", removed}}.dump();
  }
  if (cmd == "tokens") {
    json out = json::array();
    for (size_t idx : targets) {
      json list = json::array();
      nodes[idx]->inspect([&](NodeState& st) {
        for (const auto& t : quorum::QuorumState::of(st).tokens) {
          list.push_back(json{{"token", hex(t.bytes)}, {"required", t.required}, {"approvers", t.approvers}});
        }
      });
      out.push_back(json{{"node", idx}, {"tokens", list}});
    }
    return json{{"ok", true}, {"nodes", out}}.dump();
  }
  return std::nullopt;
}

}  // namespace hsm_sim
