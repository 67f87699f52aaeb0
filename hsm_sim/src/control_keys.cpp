// Key seeding, key removal and the token view of the control socket.
#include "control_keys.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "key_store.h"
#include "quorum_state.h"

namespace hsm_sim {

namespace {

using nlohmann::json;

// The largest "count" accepted: 200000 passes, 200001 is refused before a node is touched.
constexpr uint64_t kMaxSeed = 200000;
constexpr uint32_t kKeyTypeAes = 0x1F;

// Each byte gives two lowercase digits with its leading zero, so the bytes 0a ff read "0aff" and
// the text is twice as long as the token.
std::string token_hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// A secret key of known value and type, that may also sign and verify (MAC keys).
struct KnownValue {
  std::vector<uint8_t> value;
  uint32_t key_type = kKeyTypeAes;
  bool wrap = false;  // may also wrap and unwrap
  bool extractable = true;
};

// An AES-128 token key of random value, or a key of `known` value (a session key of `app` when it is
// not 0) owned by `owner`.
keys::KeyObject seeded_key(uint32_t owner, const std::vector<uint16_t>& shared, uint8_t m, uint32_t app,
                           uint64_t conn, uint32_t session, const std::string& label,
                           const std::optional<KnownValue>& known) {
  // The key is built as a random AES key first; a known value then overrides part of it, so the
  // block for `known` has to stay behind the defaults.
  keys::KeyObject o;
  o.owner = owner;
  o.shared = shared;
  o.m_value = m;
  o.use_m_value = m;
  o.app = app;
  o.conn = conn;
  // Session 0 stands for no session, so a token key keeps an empty session list.
  if (session != 0) o.sessions.push_back(session);
  o.attrs.set_code(keys::attr::kClass, keys::kClassSecret);
  o.attrs.set_code(keys::attr::kKeyType, kKeyTypeAes);
  // The application id alone decides the kind of key here: 0 makes a token key, another id a
  // session key.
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
  // What is not set again here, such as the label and the encrypt and decrypt rights, stays as
  // above. A 32-byte value changes the length attribute from 16 to 32.
  if (known) {
    o.attrs.set_code(keys::attr::kKeyType, known->key_type);
    o.attrs.set_number(keys::attr::kValueLen, known->value.size());
    o.attrs.set_bool(keys::attr::kSign, true);
    o.attrs.set_bool(keys::attr::kVerify, true);
    o.attrs.set_bool(keys::attr::kWrap, known->wrap);
    o.attrs.set_bool(keys::attr::kUnwrap, known->wrap);
    o.attrs.set_bool(keys::attr::kExtractable, known->extractable);
    // The 16-byte buffer is replaced by one of the new length before the copy, which would
    // otherwise overrun it for a longer value.
    o.value = keys::SecretBytes(known->value.size());
    std::copy(known->value.begin(), known->value.end(), o.value.data());
  }
  return o;
}

}  // namespace

// Each command checks its request, works on a node's state inside the callback given to inspect(),
// and answers with JSON text. A refused request is an answer too, with "ok" false; an empty
// optional means only that the command is not handled here.
std::optional<std::string> key_store_control(const std::string& cmd, const json& req,
                                             const std::vector<NodeCore*>& nodes, const std::vector<size_t>& targets) {
  auto fail = [](const std::string& e) { return json{{"ok", false}, {"error", e}}.dump(); };
  if (cmd == "seed_keys") {
    // {"nodes":[..], "count":N | "handles":[..], "owner":u, "shared":[..], "m_value":m,
    //  "session":bool (a session key of the owner's logged-in application), "label":text,
    //  "value":hex (a key of this value, which may also sign and verify), "key_type":code,
    //  "wrap":bool (the key of known value may also wrap and unwrap),
    //  "extractable":bool (the key of known value may be wrapped; default true)}
    std::vector<size_t> on = targets;
    // A list in the request replaces the targets instead of adding to them.
    if (req.contains("nodes")) {
      on.clear();
      if (!req["nodes"].is_array()) return fail("\"nodes\" must list node indexes");
      for (const auto& n : req["nodes"]) {
        // The type test comes first, so a negative number or a fraction is refused before it is
        // converted. With 3 nodes, index 2 passes and 3 does not.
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
      // The owner takes one of the kMaxOwners places, hence the list must stay below that number.
      if (!req["shared"].is_array() || req["shared"].size() >= keys::kMaxOwners) return fail("\"shared\" must list at most 7 user ids");
      for (const auto& u : req["shared"]) shared.push_back(u.get<uint16_t>());
    }
    std::optional<KnownValue> known;
    // The key type, wrap and extractable settings are read only in this block; without "value"
    // they have no effect.
    if (req.contains("value")) {
      const auto text = req.value("value", std::string());
      known.emplace();
      auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Two digits make a byte, so the limit of 256 digits is 128 bytes, and an odd count is
      // refused before the loop reads text[i + 1].
      if (text.empty() || text.size() % 2 != 0 || text.size() > 256) return fail("\"value\" must be 1 to 128 bytes in hex");
      for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return fail("\"value\" must be 1 to 128 bytes in hex");
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        known->value.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      known->key_type = req.value("key_type", kKeyTypeAes);
      known->wrap = req.value("wrap", false);
      known->extractable = req.value("extractable", true);
    }
    // While this list is empty the store chooses the handles, so an empty "handles" list acts like
    // none at all and "count" applies.
    std::vector<uint32_t> handles;
    if (req.contains("handles")) {
      if (!req["handles"].is_array()) return fail("\"handles\" must list handles");
      for (const auto& h : req["handles"]) handles.push_back(h.get<uint32_t>());
    }
    // The callback returns nothing, so it reports a failure through this text, which ends the loop
    // over the nodes. Keys added before the failure stay in their stores.
    std::string err;
    // The first node makes the handles (unless given); every other node takes the same ones.
    for (size_t idx : on) {
      nodes[idx]->inspect([&](NodeState& st) {
        if (!err.empty()) return;
        uint32_t app = 0, sess = 0;
        uint64_t conn = 0;
        if (session) {
          // A session key needs the application and the connection of the owner's login on this
          // very node, so both are looked up again for each node. With several matches the last
          // one visited is used.
          for (const auto& [id, a] : st.apps) {
            if (a.logged_in && a.login_user == owner) {
              app = id;
              conn = a.conn;
            }
          }
          for (const auto& [h, s] : st.sessions) {
            if (s.app == app && app != 0) sess = h;
          }
          // Both are required: a login without an open session cannot hold a session key.
          if (app == 0 || sess == 0) {
            err = "the owner has no logged-in application on node " + std::to_string(idx);
            return;
          }
        }
        keys::KeyStore& ks = keys::KeyStore::of(st);
        // Decided anew for each node. With a count of 3 on nodes 0 and 1, node 0 finds the list
        // empty and fills it with 3 handles; node 1 then finds it filled and inserts under those
        // 3.
        const bool fresh = handles.empty();
        const size_t n = fresh ? count : handles.size();
        for (size_t i = 0; i < n; ++i) {
          // Each call draws its own random bytes, so without a known value the nodes hold
          // separately drawn values under the same handle.
          keys::KeyObject o = seeded_key(owner, shared, m, app, conn, sess, label, known);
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
        // Counts removals, not handles: one handle erased on two nodes adds 2, and one that a node
        // does not hold adds 0.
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
          list.push_back(json{{"token", token_hex(t.bytes)}, {"required", t.required}, {"approvers", t.approvers}});
        }
      });
      // A node without tokens is still listed, with an empty array.
      out.push_back(json{{"node", idx}, {"tokens", list}});
    }
    return json{{"ok", true}, {"nodes", out}}.dump();
  }
  return std::nullopt;
}

}  // namespace hsm_sim
