#include "hsm_sim/node.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

constexpr uint32_t kHandleMask = 0x3FFFFFFF;
constexpr uint32_t kAppMask = 0x3FFFC000;
constexpr uint32_t kMaxAppSlots = 1023;
constexpr uint32_t kMaxSessionsPerApp = 0x3FFF;
constexpr size_t kMaxSessionsPerNode = 16384;
constexpr int kPbkdf2Iterations = 1000;

// Wipes a byte vector when it goes out of scope.
struct Wipe {
  std::vector<uint8_t>& v;
  ~Wipe() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

Reply status_only(uint32_t code) { return Reply{code, response_header(code)}; }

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

// Fixed-size text field: the bytes up to the first NUL (at most the field).
std::string text_field(std::span<const uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

void put_text(orv::WireWriter& w, std::string_view s, size_t field) {
  const size_t n = std::min(s.size(), field);
  w.raw(s.data(), n).zeros(field - n);
}

// The common user command (64 bytes).
struct UserCommand {
  uint32_t flags = 0;
  uint32_t session = 0;
  uint32_t type = 0;
  uint32_t name_len = 0;
  std::string name;
  uint32_t pswd_len = 0;
  std::span<const uint8_t> rest;  // what follows the 64 bytes
};

std::optional<UserCommand> parse_user_command(std::span<const uint8_t> data) {
  orv::WireReader r(data);
  UserCommand u;
  std::span<const uint8_t> name;
  if (!r.skip(8) || !r.u32be(u.flags) || !r.u32be(u.session) || !r.skip(4) || !r.u32be(u.type) ||
      !r.u32be(u.name_len) || !r.bytes(32, name) || !r.u32be(u.pswd_len)) {
    return std::nullopt;
  }
  if (u.name_len == 0 || u.name_len > 31) return std::nullopt;
  u.name = text_field(name);
  if (u.name.size() != u.name_len) return std::nullopt;
  u.session &= kHandleMask;
  u.rest = r.rest();
  return u;
}

bool valid_user_name(const std::string& n) {
  if (n.empty() || n.size() > 31) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  });
}

}  // namespace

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
  if (body < 8) return out;
  const size_t pw_len = body - 8;
  orv::WireReader r(std::span<const uint8_t>(plain).subspan(pw_len, 8));
  uint32_t handle = 0, nonce_be = 0;
  if (!r.u32be(handle)) return out;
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

NodeCore::NodeCore(NodeConfig cfg, const Settings& settings)
    : cfg_(std::move(cfg)), settings_(settings) {
  if (RAND_bytes(pek_.data(), static_cast<int>(pek_.size())) != 1) {
    throw std::runtime_error("no random bytes for the password-encryption key");
  }
  User admin;
  admin.id = next_user_id_++;
  admin.type = user_type::kPreOfficer;
  admin.name = settings_.admin_name;
  set_password(admin, std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(settings_.admin_password.data()),
                          settings_.admin_password.size()));
  OPENSSL_cleanse(settings_.admin_password.data(), settings_.admin_password.size());
  settings_.admin_password.clear();
  users_.emplace(admin.id, std::move(admin));
}

NodeCore::~NodeCore() {
  OPENSSL_cleanse(pek_.data(), pek_.size());
  for (auto& [id, u] : users_) OPENSSL_cleanse(u.hash.data(), u.hash.size());
}

void NodeCore::set_password(User& u, std::span<const uint8_t> password) {
  if (RAND_bytes(u.salt.data(), static_cast<int>(u.salt.size())) != 1) u.salt.fill(0x11);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                    static_cast<int>(password.size()), u.salt.data(),
                    static_cast<int>(u.salt.size()), kPbkdf2Iterations, EVP_sha256(),
                    static_cast<int>(u.hash.size()), u.hash.data());
}

bool NodeCore::password_matches(const User& u, std::span<const uint8_t> password) const {
  std::array<uint8_t, 32> h{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                    static_cast<int>(password.size()), u.salt.data(),
                    static_cast<int>(u.salt.size()), kPbkdf2Iterations, EVP_sha256(),
                    static_cast<int>(h.size()), h.data());
  const bool same = CRYPTO_memcmp(h.data(), u.hash.data(), h.size()) == 0;
  OPENSSL_cleanse(h.data(), h.size());
  return same;
}

uint64_t NodeCore::new_connection() {
  std::lock_guard lock(mu_);
  return next_conn_++;
}

void NodeCore::remove_app(uint32_t app_id) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.app == app_id ? sessions_.erase(it) : std::next(it);
  }
  apps_.erase(app_id);
}

void NodeCore::connection_closed(uint64_t conn) {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> owned;
  for (const auto& [id, a] : apps_) {
    if (a.conn == conn) owned.push_back(id);
  }
  for (uint32_t id : owned) remove_app(id);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = (it->second.conn == conn && it->second.e2e) ? sessions_.erase(it) : std::next(it);
  }
  for (auto it = links_.begin(); it != links_.end();) {
    it = it->second == conn ? links_.erase(it) : std::next(it);
  }
}

size_t NodeCore::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

size_t NodeCore::user_count() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

Reply NodeCore::server_info(uint64_t conn, bool management, uint64_t link_value,
                            uint64_t* linked_conn) {
  std::lock_guard lock(mu_);
  uint64_t link = link_value;
  if (management) {
    if (link == 0 || links_.contains(link)) link = random_u64();
    links_[link] = conn;
  } else {
    auto it = links_.find(link);
    if (it == links_.end()) return Reply{rc::kInvalidInput, {}};
    if (linked_conn != nullptr) *linked_conn = it->second;
  }
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  put_text(w, cfg_.partition, 16);
  w.u32le(cfg_.node_id).u32le(cfg_.zone_id).bytes(pek_).u64le(link);
  return Reply{rc::kOk, std::move(out)};
}

uint32_t NodeCore::e2e_init(uint64_t conn, std::span<const uint8_t, 4> app_id_bytes,
                            bool management, uint32_t& session_handle, uint64_t linked_conn) {
  std::lock_guard lock(mu_);
  orv::WireReader le(app_id_bytes), be(app_id_bytes);
  uint32_t v_le = 0, v_be = 0;
  if (!le.u32le(v_le) || !be.u32be(v_be)) return rc::kInvalidInput;
  App* app = nullptr;
  App* fallback = nullptr;
  for (uint32_t v : {v_le & kAppMask, v_be & kAppMask}) {
    auto it = apps_.find(v);
    if (v == 0 || it == apps_.end()) continue;
    if (it->second.conn == conn || (linked_conn != 0 && it->second.conn == linked_conn)) {
      app = &it->second;
      break;
    }
    if (fallback == nullptr) fallback = &it->second;
  }
  if (app == nullptr) app = fallback;
  if (app == nullptr) return rc::kAppNotInitialized;
  if (app->next_session > kMaxSessionsPerApp || sessions_.size() >= kMaxSessionsPerNode) {
    return rc::kMaxSessions;
  }
  Session s;
  s.handle = app->id | app->next_session++;
  s.app = app->id;
  s.conn = conn;
  s.e2e = true;
  s.management = management;
  sessions_[s.handle] = s;
  session_handle = s.handle;
  return rc::kOk;
}

void NodeCore::e2e_closed(uint32_t session_handle) {
  std::lock_guard lock(mu_);
  sessions_.erase(session_handle & kHandleMask);
}

NodeCore::App* NodeCore::app_of_session(uint32_t handle) {
  auto it = sessions_.find(handle & kHandleMask);
  if (it == sessions_.end()) return nullptr;
  auto a = apps_.find(it->second.app);
  return a == apps_.end() ? nullptr : &a->second;
}

std::expected<NodeCore::App*, uint32_t> NodeCore::logged_in_app(uint32_t handle) {
  if (!sessions_.contains(handle & kHandleMask)) return std::unexpected(rc::kSessionHandleInvalid);
  App* app = app_of_session(handle);
  if (app == nullptr) return std::unexpected(rc::kAppNotInitialized);
  if (!app->logged_in) return std::unexpected(rc::kUserNotLoggedIn);
  return app;
}

NodeCore::User* NodeCore::find_user(const std::string& name) {
  for (auto& [id, u] : users_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

bool NodeCore::user_logged_in(uint32_t user_id) const {
  return std::any_of(apps_.begin(), apps_.end(), [&](const auto& kv) {
    return kv.second.logged_in && kv.second.login_user == user_id;
  });
}

Reply NodeCore::run(const Command& c, const Origin& o) {
  std::lock_guard lock(mu_);
  if (o.e2e_session != 0) {
    auto it = sessions_.find(o.e2e_session);
    if (it == sessions_.end()) return status_only(rc::kE2eAppSessionsInvalid);
    if (!it->second.authorised && c.opcode != op::kAuthorizeSession) {
      return status_only(rc::kE2eAppSessionsInvalid);
    }
  }
  Reply r;
  switch (c.opcode) {
    case op::kAppInitialize: r = app_initialize(c, o); break;
    case op::kAppFinalize: r = app_finalize(c); break;
    case op::kOpenSession: r = open_session(c, o); break;
    case op::kCloseSession: r = close_session(c); break;
    case op::kAuthorizeSession: r = authorize_session(c, o); break;
    case op::kTokenInfo: return token_info(c);
    case op::kPartitionInfo: r = partition_info(c); break;
    case op::kLogin: r = login(c, o); break;
    case op::kLogout: r = logout(c); break;
    case op::kCreateUser: r = create_user(c); break;
    case op::kChangePassword: r = change_password(c); break;
    case op::kDeleteUser: r = delete_user(c); break;
    case op::kListUsers: r = list_users(c); break;
    default: return status_only(rc::kInvalidCommand);
  }
  if (r.data.size() > c.rlen) {
    Reply small = status_only(rc::kResultSize);
    small.data.resize(std::min<size_t>(small.data.size(), c.rlen));
    return small;
  }
  return r;
}

Reply NodeCore::app_initialize(const Command& c, const Origin& o) {
  if (c.data.size() != 32) return status_only(rc::kInvalidInput);
  uint32_t slot = 0;
  for (uint32_t s = 1; s <= kMaxAppSlots; ++s) {
    if (!apps_.contains(s << 14)) {
      slot = s;
      break;
    }
  }
  if (slot == 0) return status_only(rc::kMaxAppsReached);
  App a;
  a.id = slot << 14;
  a.nonce = random_u32();
  a.conn = o.conn;
  apps_[a.id] = a;
  std::vector<uint8_t> out = response_header(rc::kOk, a.nonce);
  orv::WireWriter(out).u32be(a.id);
  return Reply{rc::kOk, std::move(out)};
}

Reply NodeCore::app_finalize(const Command& c) {
  orv::WireReader r(c.data);
  uint32_t app = 0;
  if (c.data.size() < 24 || !r.skip(16) || !r.u32be(app)) return status_only(rc::kInvalidInput);
  app &= kAppMask;
  if (!apps_.contains(app)) return status_only(rc::kAppNotInitialized);
  remove_app(app);
  return status_only(rc::kOk);
}

Reply NodeCore::open_session(const Command& c, const Origin& o) {
  orv::WireReader r(c.data);
  uint32_t nonce = 0, type = 0, app_id = 0;
  uint16_t slot = 0;
  if (c.data.size() != 36 || !r.skip(12) || !r.u32be(nonce) || !r.u32be(type) || !r.u16be(slot) ||
      !r.skip(6) || !r.u32be(app_id)) {
    return status_only(rc::kInvalidInput);
  }
  auto it = apps_.find(app_id & kAppMask);
  if ((app_id & kAppMask) == 0 || it == apps_.end()) return status_only(rc::kAppNotInitialized);
  App& a = it->second;
  if (a.next_session > kMaxSessionsPerApp || sessions_.size() >= kMaxSessionsPerNode) {
    return status_only(rc::kMaxSessions);
  }
  Session s;
  s.handle = a.id | a.next_session++;
  s.app = a.id;
  s.conn = o.conn;
  sessions_[s.handle] = s;
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u32be(s.handle);
  if (c.rlen >= 52) {
    std::array<uint8_t, 32> rnd{};
    RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
    w.bytes(rnd);
  }
  return Reply{rc::kOk, std::move(out)};
}

Reply NodeCore::close_session(const Command& c) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  if (c.data.size() < 20 || !r.skip(12) || !r.u32be(handle)) return status_only(rc::kInvalidInput);
  handle &= kHandleMask;
  if (!sessions_.contains(handle)) return status_only(rc::kSessionHandleInvalid);
  sessions_.erase(handle);
  return status_only(rc::kOk);
}

Reply NodeCore::authorize_session(const Command& c, const Origin& o) {
  orv::WireReader r(c.data);
  uint32_t master = 0, target = 0;
  if (c.data.size() != 24 || !r.skip(12) || !r.u32be(master) || !r.skip(4) || !r.u32be(target)) {
    return status_only(rc::kInvalidInput);
  }
  master &= kHandleMask;
  target &= kHandleMask;
  auto m = sessions_.find(master);
  auto t = sessions_.find(target);
  if (o.e2e_session == 0 || m == sessions_.end() || t == sessions_.end() || !m->second.e2e ||
      !t->second.e2e || !m->second.management || m->second.app != t->second.app) {
    return status_only(rc::kInvalidSession);
  }
  // The target is authorised through its own channel, or through the channel of the management
  // session that vouches for it; the management session must be authorised itself unless it is
  // the target.
  const bool via_own = o.e2e_session == target;
  const bool via_master = o.e2e_session == master;
  if (!via_own && !via_master) return status_only(rc::kInvalidSession);
  if (master != target && !m->second.authorised) return status_only(rc::kInvalidSession);
  t->second.authorised = true;
  return status_only(rc::kOk);
}

Reply NodeCore::token_info(const Command& c) {
  constexpr size_t kFull = 748, kShort = 420;
  if (c.rlen < kShort) {
    Reply small = status_only(rc::kResultSize);
    small.data.resize(std::min<size_t>(small.data.size(), c.rlen));
    return small;
  }
  const size_t n = std::min<size_t>(kFull, c.rlen);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(n - 20));
  // HSMInfo
  put_text(w, cfg_.label, 50);
  put_text(w, "SIM-HSM", 32);
  put_text(w, fmt::format("1.0-SIM-{:06}", cfg_.node_id), 32);
  w.zeros(2);
  const uint32_t sessions = static_cast<uint32_t>(sessions_.size());
  w.u32be(0)                                           // uiFlags
      .u32be(1024).u32be(sessions)                     // sessions
      .u32be(1024).u32be(sessions)                     // read-write sessions
      .u32be(settings_.max_password_length).u32be(settings_.min_password_length)
      .u32be(0x40000000).u32be(0x30000000)             // RAM
      .u32be(0x10000000).u32be(0x0F000000)             // flash
      .u32be(settings_.login_fail_limit).u32be(settings_.login_fail_limit)
      .u32be(cfg_.fips_state)
      .u32be(100000).u32be(0)                          // user keys
      .u32be(1024).u32be(1024)                         // SSL contexts
      .u32be(0).u32be(0);                              // master/slave config
  w.u32be(0x1).u32be(0x2).u32be(0x3).u32be(0x4);       // manufacturer id
  w.u8(1).u8(0);                                       // hardware version
  w.u8(3).u8(4);                                       // firmware version
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char utc[17] = {};
  std::strftime(utc, sizeof utc, "%Y%m%d%H%M%S00", &tm);
  w.raw(utc, 16);
  w.u32be(100000).u32be(0).u32be(0).u32be(0).u32be(0);  // session keys, cloning, kek, auth path
  w.u32be(40);                                          // temperature
  put_text(w, "sim-build-1", 16);
  put_text(w, fmt::format("{:<25}{}.{:02}.{:02}", "Simulated HSM firmware", 3, 4, 5), 64);
  put_text(w, "SIM-PART-0001", 64);
  w.zeros(8).zeros(8);                                  // key fingerprints
  w.zeros(16).zeros(16).u32be(0);                       // file system, queues, fds
  put_text(w, utc, 128);
  put_text(w, "sim-bootloader-1.0", 64);
  w.zeros(84);
  out.resize(n);
  return Reply{rc::kOk, std::move(out)};
}

Reply NodeCore::partition_info(const Command& c) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  std::span<const uint8_t> name;
  if (c.data.size() != 36 || !r.skip(12) || !r.u32be(handle) || !r.skip(4) || !r.bytes(16, name)) {
    return status_only(rc::kInvalidInput);
  }
  if (handle != 0 && !sessions_.contains(handle & kHandleMask)) {
    return status_only(rc::kSessionHandleInvalid);
  }
  if (text_field(name) != cfg_.partition) return status_only(rc::kInvalidPartition);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 248, 248);
  orv::WireWriter w(out);
  put_text(w, cfg_.partition, 16);
  w.u8(0).zeros(3);
  const uint32_t sessions = static_cast<uint32_t>(sessions_.size());
  w.u32be(settings_.max_password_length).u32be(settings_.min_password_length);
  w.u32be(sessions).u32be(sessions).u32be(0);
  w.u16be(static_cast<uint16_t>(settings_.max_users));
  w.u16be(static_cast<uint16_t>(settings_.max_users - std::min<size_t>(users_.size(), settings_.max_users)));
  w.u8(0).u8(0).u8(1).u8(1);       // status bits, reserved, key import, key export
  w.u8(cfg_.fips_state).zeros(3);  // FipsState at record offset 48
  w.u32be(100000).u32be(0).u32be(0).u32be(0).u32be(1024).u32be(0);
  w.u8(1).zeros(7);
  w.u8(0).u8(0).u8(0).u8(0);       // flags, cloning, kek, cert auth
  w.u16be(0).zeros(5).u8(0);       // N value, M values
  w.u32be(cfg_.node_id);
  put_text(w, "group0", 32);
  w.zeros(8).zeros(108);
  return Reply{rc::kOk, std::move(out)};
}

Reply NodeCore::login(const Command& c, const Origin& o) {
  auto u = parse_user_command(c.data);
  if (!u || u->pswd_len > u->rest.size()) return status_only(rc::kInvalidInput);
  auto sess = sessions_.find(u->session);
  if (sess == sessions_.end()) return status_only(rc::kSessionHandleInvalid);
  if (o.e2e_session != 0) {
    auto via = sessions_.find(o.e2e_session);
    if (via == sessions_.end() || via->second.app != sess->second.app) {
      return status_only(rc::kInvalidSession);
    }
  }
  App* app = app_of_session(u->session);
  if (app == nullptr) return status_only(rc::kAppNotInitialized);
  uint32_t type = u->type == user_type::k2faCryptoUser ? user_type::kCryptoUser : u->type;
  if (type < user_type::kCryptoUser || type > user_type::kPreOfficer) {
    return status_only(rc::kUnknownUserType);
  }
  if (app->logged_in) {
    const bool same = app->login_type == type ||
                      (app->login_type == user_type::kPco && type == user_type::kCryptoOfficer);
    return status_only(same ? rc::kUserAlreadyLoggedIn : rc::kAnotherUserLoggedIn);
  }
  User* user = find_user(u->name);
  if (user == nullptr) return status_only(rc::kUserDoesNotExist);
  const bool type_ok = user->type == type ||
                       (user->type == user_type::kPco && type == user_type::kCryptoOfficer);
  if (!type_ok) return status_only(rc::kUserLoginFailure);
  if (user->failures >= settings_.login_fail_limit) return status_only(rc::kUserLoginFailCount);
  PasswordCheck pc =
      decrypt_password_block(pek_, u->rest.first(u->pswd_len), u->session, app->nonce);
  Wipe wipe{pc.password};
  if (!pc.ok || !password_matches(*user, pc.password)) {
    ++user->failures;
    return status_only(user->failures >= settings_.login_fail_limit ? rc::kUserLoginFailCount
                                                                     : rc::kUserLoginFailure);
  }
  user->failures = 0;
  app->logged_in = true;
  app->login_user = user->id;
  app->login_type = user->type;
  return status_only(rc::kOk);
}

Reply NodeCore::logout(const Command& c) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  if (c.data.size() < 20 || !r.skip(12) || !r.u32be(handle)) return status_only(rc::kInvalidInput);
  auto logged = logged_in_app(handle);
  if (!logged) return status_only(logged.error());
  App* app = *logged;
  app->logged_in = false;
  app->login_user = 0;
  app->login_type = 0;
  return status_only(rc::kOk);
}

Reply NodeCore::create_user(const Command& c) {
  auto u = parse_user_command(c.data);
  if (!u || u->pswd_len > u->rest.size()) return status_only(rc::kInvalidInput);
  auto logged = logged_in_app(u->session);
  if (!logged) return status_only(logged.error());
  App* app = *logged;
  if (app->login_type != user_type::kCryptoOfficer && app->login_type != user_type::kPco) {
    return status_only(rc::kCoNotLoggedIn);
  }
  if (!valid_user_name(u->name)) return status_only(rc::kInvalidInput);
  if (u->type != user_type::kCryptoUser && u->type != user_type::kCryptoOfficer &&
      u->type != user_type::k2faCryptoUser && u->type != user_type::kApplianceUser) {
    return status_only(rc::kInvalidUserType);
  }
  if (find_user(u->name) != nullptr) return status_only(rc::kUserExists);
  if (users_.size() >= settings_.max_users) return status_only(rc::kMaxUsers);
  PasswordCheck pc =
      decrypt_password_block(pek_, u->rest.first(u->pswd_len), u->session, app->nonce);
  Wipe wipe{pc.password};
  if (!pc.ok) return status_only(rc::kInvalidAuthInput);
  if (pc.password.size() < settings_.min_password_length ||
      pc.password.size() > settings_.max_password_length) {
    return status_only(rc::kPasswordLengthMismatch);
  }
  User nu;
  nu.id = next_user_id_++;
  nu.type = u->type;
  nu.name = u->name;
  set_password(nu, pc.password);
  users_.emplace(nu.id, std::move(nu));
  return status_only(rc::kOk);
}

Reply NodeCore::change_password(const Command& c) {
  auto u = parse_user_command(c.data);
  if (!u || u->pswd_len > u->rest.size()) return status_only(rc::kInvalidInput);
  auto logged = logged_in_app(u->session);
  if (!logged) return status_only(logged.error());
  App* app = *logged;
  User* target = find_user(u->name);
  if (target == nullptr) return status_only(rc::kUserDoesNotExist);
  const bool type_ok = target->type == u->type ||
                       (target->type == user_type::kPco && u->type == user_type::kCryptoOfficer);
  if (!type_ok) return status_only(rc::kUserTypeInvalid);
  const bool self = app->login_user == target->id;
  const bool officer =
      app->login_type == user_type::kCryptoOfficer || app->login_type == user_type::kPco;
  if (!self && !(officer && target->type != user_type::kPco &&
                 target->type != user_type::kPreOfficer)) {
    return status_only(rc::kCoNotLoggedIn);
  }
  PasswordCheck pc =
      decrypt_password_block(pek_, u->rest.first(u->pswd_len), u->session, app->nonce);
  Wipe wipe{pc.password};
  if (!pc.ok) return status_only(rc::kInvalidAuthInput);
  if (pc.password.size() < settings_.min_password_length ||
      pc.password.size() > settings_.max_password_length) {
    return status_only(rc::kPasswordLengthMismatch);
  }
  set_password(*target, pc.password);
  target->failures = 0;
  // The initial administrator becomes a crypto officer once it has set its own password.
  if (self && target->type == user_type::kPreOfficer) {
    target->type = user_type::kCryptoOfficer;
    for (auto& [id, a] : apps_) {
      if (a.logged_in && a.login_user == target->id) a.login_type = user_type::kCryptoOfficer;
    }
  }
  return status_only(rc::kOk);
}

Reply NodeCore::delete_user(const Command& c) {
  auto u = parse_user_command(c.data);
  if (!u) return status_only(rc::kInvalidInput);
  auto logged = logged_in_app(u->session);
  if (!logged) return status_only(logged.error());
  App* app = *logged;
  if (app->login_type != user_type::kCryptoOfficer && app->login_type != user_type::kPco) {
    return status_only(rc::kCoNotLoggedIn);
  }
  User* target = find_user(u->name);
  if (target == nullptr) return status_only(rc::kUserDoesNotExist);
  const bool type_ok = target->type == u->type ||
                       (target->type == user_type::kPco && u->type == user_type::kCryptoOfficer);
  if (!type_ok) return status_only(rc::kUserTypeInvalid);
  if (target->type == user_type::kPco) return status_only(rc::kPcoDeletionDenied);
  if (user_logged_in(target->id)) return status_only(rc::kLoggedInUserChangeDenied);
  OPENSSL_cleanse(target->hash.data(), target->hash.size());
  users_.erase(target->id);
  return status_only(rc::kOk);
}

Reply NodeCore::list_users(const Command& c) {
  orv::WireReader r(c.data);
  uint32_t handle = 0, start = 0, count = 0;
  if (c.data.size() != 28 || !r.skip(12) || !r.u32be(handle) || !r.skip(4) || !r.u32be(start) ||
      !r.u32be(count)) {
    return status_only(rc::kInvalidInput);
  }
  if (start > 1024 || count > 200) return status_only(rc::kInvalidInput);
  if (handle != 0 && !sessions_.contains(handle & kHandleMask)) {
    return status_only(rc::kSessionHandleInvalid);
  }
  // Word 16: users from the start on (this page and the ones after it); word 20: records here.
  uint32_t remaining = 0;
  for (const auto& [id, u] : users_) remaining += id > start ? 1 : 0;
  std::vector<const User*> page;
  for (const auto& [id, u] : users_) {
    if (id > start && page.size() < count) page.push_back(&u);
  }
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u32be(remaining).u32be(static_cast<uint32_t>(page.size()));
  for (const User* u : page) {
    w.u32be(u->id).u32be(u->type);
    put_text(w, u->name, 32);
    w.u32be(u->failures & 0x3FFFFFFF);
  }
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace hsm_sim
