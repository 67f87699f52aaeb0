/*
 * Keeps one node's users, applications, sessions and links, and carries its commands from lookup
 * to reply. NodeCore is the entry point: it takes the node's mutex and works on the NodeState it
 * owns, whose methods do no locking themselves. A client is expected to call server_info first,
 * which hands out the password-encryption key and the link value, then e2e_init to open a channel
 * on an existing application, and then run for each command. Teardown goes from connection to
 * application to session, telling the registered extensions at each level so that they can drop
 * what they hold.
 */
#include "hsm_sim/node.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "admin_state.h"
#include "commands.h"
#include "key_store.h"
#include "sym_context.h"
#include "crypto_users.h"
#include "hsm_sim/codes.h"
#include "node_state.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

// Shared by set_password and password_matches. A serialized user carries salt and hash but not
// this count, so after a change here hashes made earlier no longer match.
constexpr int kPbkdf2Iterations = 1000;
constexpr size_t kMaxE2eReplyData = 16296;

}  // namespace

// Clears the storage v holds at destruction; a buffer given up by an earlier reallocation is not
// reached, so size the vector before use. OPENSSL_cleanse is used because a plain memset before
// release may be optimised away.
Wipe::~Wipe() {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

Reply status_only(uint32_t code) { return Reply{code, response_header(code)}; }

// Draws again on zero, so callers can use zero to mean "not set".
uint32_t random_u32() {
  uint32_t v = 0;
  while (v == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0x5A5A5A5A;
  }
  return v;
}

uint64_t random_u64() {
  uint64_t v = 0;
  while (v == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0x5A5A5A5A5A5A5A5Aull;
  }
  return v;
}

// Reads a fixed-width field up to its first zero byte: 'a','b',0,'c' gives "ab". A field without a
// zero is taken whole.
std::string text_field(std::span<const uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

// Writes exactly `field` bytes. For a width of 16, a 5-character text gets 11 zeros, while a
// 20-character one is cut to 16 and has no terminator, which text_field accepts.
void put_text(orv::WireWriter& w, std::string_view s, size_t field) {
  const size_t n = std::min(s.size(), field);
  w.raw(s.data(), n).zeros(field - n);
}

// The block is a 16-byte IV and AES-256-CBC data; the plaintext is password, 4-byte session
// handle, 4-byte nonce, PKCS#7 padding. A 10-byte password gives 10 + 8 = 18 bytes, padded by 14
// to 32, so the block is 48 bytes. Handle and nonce tie the block to one session and one
// challenge. The result is marked ok only after the last check.
PasswordCheck decrypt_password_block(std::span<const uint8_t, 32> pek,
                                     std::span<const uint8_t> block, uint32_t session_handle,
                                     uint32_t nonce) {
  PasswordCheck out;
  // IV, then at least one block; whole blocks only.
  if (block.size() < 32 || (block.size() - 16) % 16 != 0 || block.size() > 16 + 512) return out;
  const size_t n = block.size() - 16;
  std::vector<uint8_t> plain(n + 16);
  Wipe wipe{plain};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  int len1 = 0, len2 = 0;
  // OpenSSL's own padding removal is off because the padding is checked by hand below, so
  // decryption has to return all n bytes.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pek.data(), block.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len1, block.data() + 16,
                        static_cast<int>(n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len1, &len2) != 1 ||
      static_cast<size_t>(len1 + len2) != n) {
    return out;
  }
  const uint8_t pad = plain[n - 1];
  if (pad == 0 || pad > 16 || pad > n) return out;
  for (size_t i = n - pad; i < n; ++i) {
    if (plain[i] != pad) return out;
  }
  const size_t body = n - pad;
  // Keeps the subtraction below from wrapping. A body of exactly 8 bytes passes and yields an
  // empty password.
  if (body < 8) return out;
  const size_t pw_len = body - 8;
  orv::WireReader r(std::span<const uint8_t>(plain).subspan(pw_len, 8));
  uint32_t handle = 0, nonce_be = 0;
  if (!r.u32be(handle)) return out;
  // The nonce is accepted in either byte order: 0x01020304 matches 01 02 03 04 and 04 03 02 01.
  // Two readers are needed because reading advances a reader.
  std::span<const uint8_t> nonce_bytes;
  if (!r.bytes(4, nonce_bytes)) return out;
  orv::WireReader nb(nonce_bytes);
  uint32_t nonce_le = 0;
  orv::WireReader nb2(nonce_bytes);
  if (!nb.u32be(nonce_be) || !nb2.u32le(nonce_le)) return out;
  if ((handle & kHandleMask) != (session_handle & kHandleMask)) return out;
  if (nonce_be != nonce && nonce_le != nonce) return out;
  out.password.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(pw_len));
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------------------------------------
// NodeState

NodeState::~NodeState() {
  // Extensions are destroyed first, while the rest of the node's state still exists.
  extensions_.clear();
  OPENSSL_cleanse(pek.data(), pek.size());
  for (auto& [id, u] : users) OPENSSL_cleanse(u.hash.data(), u.hash.size());
}

// A fresh salt on each call gives equal passwords different hashes. The salt has to be in place
// before the derivation reads it.
void NodeState::set_password(User& u, std::span<const uint8_t> password) {
  if (RAND_bytes(u.salt.data(), static_cast<int>(u.salt.size())) != 1) u.salt.fill(0x11);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                    static_cast<int>(password.size()), u.salt.data(),
                    static_cast<int>(u.salt.size()), kPbkdf2Iterations, EVP_sha256(),
                    static_cast<int>(u.hash.size()), u.hash.data());
}

bool NodeState::password_matches(const User& u, std::span<const uint8_t> password) const {
  std::array<uint8_t, 32> h{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                    static_cast<int>(password.size()), u.salt.data(),
                    static_cast<int>(u.salt.size()), kPbkdf2Iterations, EVP_sha256(),
                    static_cast<int>(h.size()), h.data());
  // Compares in constant time, so the duration does not tell how many leading bytes agree.
  const bool same = CRYPTO_memcmp(h.data(), u.hash.data(), h.size()) == 0;
  OPENSSL_cleanse(h.data(), h.size());
  return same;
}

// An unknown or already removed handle returns early, so extensions hear of each closing once. By
// the time they are told, the session is no longer in the map.
void NodeState::remove_session(uint32_t handle) {
  if (sessions.erase(handle & kHandleMask) == 0) return;
  for (auto& [type, e] : extensions_) e->session_closed(*this, handle & kHandleMask);
}

void NodeState::remove_app(uint32_t app_id) {
  // Handles are collected first because remove_session erases from the map being walked.
  // Extensions see session_closed while the application entry still exists, and app_removed after
  // it is gone.
  std::vector<uint32_t> gone;
  for (const auto& [h, s] : sessions) {
    if (s.app == app_id) gone.push_back(h);
  }
  for (uint32_t h : gone) remove_session(h);
  if (apps.erase(app_id) != 0) {
    for (auto& [type, e] : extensions_) e->app_removed(*this, app_id);
  }
}

// Applications go first, taking their sessions on any connection with them. The second pass then
// finds channels opened here for applications that belong to other connections.
// keep_sessions_on_close spares both, but links are still dropped and extensions still told.
void NodeState::connection_closed(uint64_t conn) {
  std::vector<uint32_t> owned;
  for (const auto& [id, a] : apps) {
    if (a.conn == conn && !keep_sessions_on_close) owned.push_back(id);
  }
  for (uint32_t id : owned) remove_app(id);
  std::vector<uint32_t> channels;
  for (const auto& [h, s] : sessions) {
    if (s.conn == conn && s.e2e && !keep_sessions_on_close) channels.push_back(h);
  }
  for (uint32_t h : channels) remove_session(h);
  for (auto it = links.begin(); it != links.end();) {
    it = it->second == conn ? links.erase(it) : std::next(it);
  }
  for (auto& [type, e] : extensions_) e->connection_closed(*this, conn);
}

NodeState::App* NodeState::app_of_session(uint32_t handle) {
  auto it = sessions.find(handle & kHandleMask);
  if (it == sessions.end()) return nullptr;
  auto a = apps.find(it->second.app);
  return a == apps.end() ? nullptr : &a->second;
}

// The order of checks decides the code returned: unknown session, then missing application, then
// no login.
std::expected<NodeState::App*, uint32_t> NodeState::logged_in_app(uint32_t handle) {
  if (!sessions.contains(handle & kHandleMask)) return std::unexpected(rc::kSessionHandleInvalid);
  App* app = app_of_session(handle);
  if (app == nullptr) return std::unexpected(rc::kAppNotInitialized);
  if (!app->logged_in) return std::unexpected(rc::kUserNotLoggedIn);
  return app;
}

NodeState::User* NodeState::find_user(const std::string& name) {
  for (auto& [id, u] : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

bool NodeState::user_logged_in(uint32_t user_id) const {
  return std::any_of(apps.begin(), apps.end(), [&](const auto& kv) {
    return kv.second.logged_in && kv.second.login_user == user_id;
  });
}

// ---------------------------------------------------------------------------------------------
// NodeCore

NodeCore::NodeCore(NodeConfig cfg, const Settings& settings, uint32_t index)
    : st_(std::make_unique<NodeState>(std::move(cfg), settings)) {
  NodeState& st = *st_;
  st.node_index = index;
  if (RAND_bytes(st.pek.data(), static_cast<int>(st.pek.size())) != 1) {
    throw std::runtime_error("no random bytes for the password-encryption key");
  }
  NodeState::User admin;
  admin.id = st.next_user_id++;
  admin.type = user_type::kPreOfficer;
  admin.name = st.settings.admin_name;
  st.set_password(admin, std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(st.settings.admin_password.data()),
                             st.settings.admin_password.size()));
  // The node's copy of the configured password is wiped once it has been hashed. Only the salted
  // hash remains in the user record.
  OPENSSL_cleanse(st.settings.admin_password.data(), st.settings.admin_password.size());
  st.settings.admin_password.clear();
  // Copied before the move below empties `admin`.
  st.initial_admin = admin;
  st.users.emplace(admin.id, std::move(admin));
  provision_crypto_users(st);
}

NodeCore::~NodeCore() = default;

const NodeConfig& NodeCore::config() const { return st_->cfg; }
// A view of the node's own bytes, valid only as long as the node; no lock is taken.
std::span<const uint8_t, 32> NodeCore::pek() const { return st_->pek; }

uint64_t NodeCore::new_connection() {
  std::lock_guard lock(mu_);
  return st_->next_conn++;
}

void NodeCore::connection_closed(uint64_t conn) {
  std::lock_guard lock(mu_);
  st_->connection_closed(conn);
}

size_t NodeCore::session_count() const {
  std::lock_guard lock(mu_);
  return st_->sessions.size();
}

size_t NodeCore::user_count() const {
  std::lock_guard lock(mu_);
  return st_->users.size();
}

// The lock is held for as long as f runs, so commands wait for it.
void NodeCore::inspect(const std::function<void(NodeState&)>& f) {
  std::lock_guard lock(mu_);
  f(*st_);
}

// A management connection registers a link value, and another connection presents that value to be
// paired with it through linked_conn. An unknown value gets a reply with no data at all, not even
// a header.
Reply NodeCore::server_info(uint64_t conn, bool management, uint64_t link_value,
                            uint64_t* linked_conn) {
  std::lock_guard lock(mu_);
  NodeState& st = *st_;
  uint64_t link = link_value;
  if (management) {
    // A value already registered is replaced by a random one, since storing it again would
    // redirect the existing link. The caller has to use the value in the reply.
    if (link == 0 || st.links.contains(link)) link = random_u64();
    st.links[link] = conn;
  } else {
    auto it = st.links.find(link);
    if (it == st.links.end()) return Reply{rc::kInvalidInput, {}};
    if (linked_conn != nullptr) *linked_conn = it->second;
  }
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  put_text(w, st.cfg.partition, 16);
  w.u32le(st.cfg.node_id).u32le(st.cfg.zone_id).bytes(st.pek).u64le(link);
  return Reply{rc::kOk, std::move(out)};
}

uint32_t NodeCore::e2e_init(uint64_t conn, std::span<const uint8_t, 4> app_id_bytes,
                            bool management, uint32_t& session_handle, uint64_t linked_conn) {
  std::lock_guard lock(mu_);
  NodeState& st = *st_;
  orv::WireReader le(app_id_bytes), be(app_id_bytes);
  uint32_t v_le = 0, v_be = 0;
  if (!le.u32le(v_le) || !be.u32be(v_be)) return rc::kInvalidInput;
  NodeState::App* app = nullptr;
  NodeState::App* fallback = nullptr;
  // The application id may arrive in either byte order, and the little-endian reading is tried
  // first. An application on this or the linked connection wins at once; otherwise the first one
  // found under either reading is used.
  for (uint32_t v : {v_le & kAppMask, v_be & kAppMask}) {
    auto it = st.apps.find(v);
    if (v == 0 || it == st.apps.end()) continue;
    if (it->second.conn == conn || (linked_conn != 0 && it->second.conn == linked_conn)) {
      app = &it->second;
      break;
    }
    if (fallback == nullptr) fallback = &it->second;
  }
  if (app == nullptr) app = fallback;
  if (app == nullptr) return rc::kAppNotInitialized;
  // remove_session does not lower next_session, so the first limit counts handles given out to the
  // application, while the second counts sessions open on the node.
  if (app->next_session > kMaxSessionsPerApp || st.sessions.size() >= kMaxSessionsPerNode) {
    return rc::kMaxSessions;
  }
  NodeState::Session s;
  s.handle = app->id | app->next_session++;
  s.app = app->id;
  s.conn = conn;
  s.e2e = true;
  s.management = management;
  st.sessions[s.handle] = s;
  session_handle = s.handle;
  return rc::kOk;
}

void NodeCore::e2e_closed(uint64_t conn, uint32_t session_handle) {
  std::lock_guard lock(mu_);
  NodeState& st = *st_;
  auto it = st.sessions.find(session_handle & kHandleMask);
  // The connection must match too, so a late close from one connection cannot end a channel that
  // belongs to another.
  if (it == st.sessions.end() || !it->second.e2e || it->second.conn != conn || st.keep_sessions_on_close) return;
  st.remove_session(session_handle);
}

Reply NodeCore::run(const Command& c, const Origin& o) {
  const CommandSpec* spec = command_table().find(c.command_type, c.opcode);
  std::unique_lock lock(mu_);
  NodeState& st = *st_;
  // Checked before the unknown-command answer, so an unauthorised channel gets the session error
  // whatever it sends. Only the authorising opcode passes before authorisation.
  if (o.e2e_session != 0) {
    auto it = st.sessions.find(o.e2e_session);
    if (it == st.sessions.end()) return status_only(rc::kE2eAppSessionsInvalid);
    if (!it->second.authorised && c.opcode != op::kAuthorizeSession) {
      return status_only(rc::kE2eAppSessionsInvalid);
    }
  }
  if (spec == nullptr) return status_only(rc::kInvalidCommand);
  keys::KeyStore& store = keys::KeyStore::of(st);
  sym::ContextStore& contexts = sym::ContextStore::of(st);
  // Both stores are reset before the handler runs, so the lists read afterwards belong to this
  // command.
  store.start_command();
  contexts.start_command();
  Reply r = spec->run(st, c, o);
  // What the command looked up, taken while the lock is held (another command may run while this
  // one works outside it), and kept whatever reply it ends with.
  const std::vector<uint64_t> looked_up(store.resolved_keys().begin(), store.resolved_keys().end());
  const std::vector<uint64_t> contexts_used = contexts.resolved_contexts();
  if (r.outside_lock) {
    // Moved out of r because r is overwritten with the result. Other commands may change the node
    // while the work runs, so it must carry what it needs rather than rely on references into the
    // state.
    const std::function<Reply()> work = std::move(r.outside_lock);
    lock.unlock();
    r = work();
    lock.lock();
  }
  // An end-to-end reply packet carries at most 16296 bytes of data: a longer reply is refused
  // rather than cut.
  if (o.e2e_session != 0 && r.data.size() > kMaxE2eReplyData) r = status_only(rc::kResultSize);
  // The handler has already run, so its changes to the node stand even when its reply is replaced.
  // The status reply is itself cut to rlen: with a 16-byte header and rlen 8, 8 bytes are sent.
  if (!spec->sizes_own_reply && r.data.size() > c.rlen) {
    Reply small = status_only(rc::kResultSize);
    small.data.resize(std::min<size_t>(small.data.size(), c.rlen));
    r = std::move(small);
  }
  // Every management command becomes an audit record (the audit, diagnostic and certificate
  // classes are not recorded: reading the log must not change it).
  if (c.command_type != admin_op::kAuditClass && c.command_type != admin_op::kDiagClass &&
      c.command_type != admin_op::kCertClass) {
    // Runs after the size rules, so the record holds the code the sender receives.
    AdminState::of(st).audit(st, c, r.code);
  }
  // Set last because the steps above may have replaced r entirely.
  r.keys = looked_up;
  r.contexts = contexts_used;
  return r;
}

}  // namespace hsm_sim
