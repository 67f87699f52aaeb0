// Users and logins: log in and out, create, delete and list users, change a password.
#include <openssl/crypto.h>

#include <algorithm>

#include "commands.h"
#include "admin_state.h"
#include "crypto_users.h"
#include "hsm_sim/codes.h"
#include "key_store.h"
#include "orv/wire.h"
#include "quorum_state.h"

namespace hsm_sim {

namespace {

// The common user command (64 bytes).
struct UserCommand {
  uint32_t flags = 0;
  uint32_t session = 0;
  // The type as sent; the parser does not check it, so each caller applies its own rule.
  uint32_t type = 0;
  uint32_t name_len = 0;
  std::string name;
  uint32_t pswd_len = 0;
  // A view into the command's data, not a copy: it must not outlive that data.
  std::span<const uint8_t> rest;  // what follows the 64 bytes
};

// Reads the fixed part: 8 + 4 + 4 + 4 + 4 + 4 + 32 + 4 = 64 bytes. pswd_len is not compared with
// what follows, so a caller that cuts the password out of rest has to do that first.
std::optional<UserCommand> parse_user_command(std::span<const uint8_t> data) {
  orv::WireReader r(data);
  UserCommand u;
  std::span<const uint8_t> name;
  if (!r.skip(8) || !r.u32be(u.flags) || !r.u32be(u.session) || !r.skip(4) || !r.u32be(u.type) ||
      !r.u32be(u.name_len) || !r.bytes(32, name) || !r.u32be(u.pswd_len)) {
    return std::nullopt;
  }
  // At most 31 characters, so a name never fills the whole 32-byte field.
  if (u.name_len == 0 || u.name_len > 31) return std::nullopt;
  u.name = text_field(name);
  // The declared length and the text in the field must agree: name_len 6 with a five-character
  // text is refused.
  if (u.name.size() != u.name_len) return std::nullopt;
  u.session &= kHandleMask;
  u.rest = r.rest();
  return u;
}

bool owns_objects(NodeState& st, uint32_t user_id) {
  bool owns = false;
  // The walk visits the whole store, so the result is or-ed together; a plain assignment would let
  // a later object of another owner clear it.
  keys::KeyStore::of(st).for_each([&](const keys::KeyObject& o) { owns = owns || o.owner == user_id; });
  return owns;
}

// Applied at creation only. The explicit ranges keep the test to ASCII letters, digits and
// underscore whatever the locale.
bool valid_user_name(const std::string& n) {
  if (n.empty() || n.size() > 31) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  });
}

// The login is recorded on the application, not on the session, so the sessions of one application
// share it. A failed attempt is counted only once the account is found, its type fits and it is
// not locked.
Reply login(NodeState& st, const Command& c, const Origin& o) {
  auto u = parse_user_command(c.data);
  // Must come before the first() and subspan() calls below, whose behaviour is undefined when the
  // length exceeds the span.
  if (!u || u->pswd_len > u->rest.size()) return status_only(rc::kInvalidInput);
  auto sess = st.sessions.find(u->session);
  if (sess == st.sessions.end()) return status_only(rc::kSessionHandleInvalid);
  // A command that came through an end-to-end session may only log in a session of the same
  // application.
  if (o.e2e_session != 0) {
    auto via = st.sessions.find(o.e2e_session);
    if (via == st.sessions.end() || via->second.app != sess->second.app) {
      return status_only(rc::kInvalidSession);
    }
  }
  NodeState::App* app = st.app_of_session(u->session);
  if (app == nullptr) return status_only(rc::kAppNotInitialized);
  uint32_t type = u->type == user_type::k2faCryptoUser ? user_type::kCryptoUser : u->type;
  // A range test, so it depends on the numeric order of the user_type constants.
  if (type < user_type::kCryptoUser || type > user_type::kPreOfficer) {
    return status_only(rc::kUnknownUserType);
  }
  if (app->logged_in) {
    // An application logged in as kPco counts as the same user type when kCryptoOfficer is asked
    // for, as in the account check further down.
    const bool same = app->login_type == type ||
                      (app->login_type == user_type::kPco && type == user_type::kCryptoOfficer);
    return status_only(same ? rc::kUserAlreadyLoggedIn : rc::kAnotherUserLoggedIn);
  }
  // A value here is the final answer, success or not; an empty result lets the ordinary user
  // lookup go on.
  if (auto d = default_account_login(st, *app, u->name, type, u->rest.first(u->pswd_len), u->session)) {
    return status_only(*d);
  }
  if (second_factor_required(st, type, u->flags)) return status_only(rc::kUserLoginFailure);
  NodeState::User* user = st.find_user(u->name);
  if (user == nullptr) return status_only(rc::kUserDoesNotExist);
  const bool type_ok = user->type == type ||
                       (user->type == user_type::kPco && type == user_type::kCryptoOfficer);
  if (!type_ok) return status_only(rc::kUserLoginFailure);
  // A locked account is refused before its password is looked at, so even the right one fails.
  // change_password sets the count back to zero.
  if (user->failures >= st.settings.login_fail_limit) return status_only(rc::kUserLoginFailCount);
  PasswordCheck pc =
      decrypt_password_block(st.pek, u->rest.first(u->pswd_len), u->session, app->nonce);
  Wipe wipe{pc.password};
  // Evaluated left to right: the password is compared only if decryption worked, and the second
  // factor is checked only if the password matched. All three failures count alike, and the reply
  // does not say which one it was.
  if (!pc.ok || !st.password_matches(*user, pc.password) ||
      check_second_factor(st, user->id, u->flags, u->rest.first(u->pswd_len), u->rest.subspan(u->pswd_len)) != 0) {
    // Counted before the comparison. With a limit of 3, the first two wrong attempts return
    // kUserLoginFailure, the third returns kUserLoginFailCount, and a fourth is stopped by the
    // lock test above.
    ++user->failures;
    return status_only(user->failures >= st.settings.login_fail_limit ? rc::kUserLoginFailCount
                                                                     : rc::kUserLoginFailure);
  }
  user->failures = 0;
  app->logged_in = true;
  app->login_user = user->id;
  // Takes the stored type, not the requested one: a kPco user who logs in as kCryptoOfficer is
  // recorded as kPco, which the later role checks accept separately.
  app->login_type = user->type;
  return status_only(rc::kOk);
}

Reply logout(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  // The handle ends at byte 16, yet the command must have at least 20 bytes; the last four are not
  // read.
  if (c.data.size() < 20 || !r.skip(12) || !r.u32be(handle)) return status_only(rc::kInvalidInput);
  auto logged = st.logged_in_app(handle);
  if (!logged) return status_only(logged.error());
  NodeState::App* app = *logged;
  // Ends the login for every session of the application; the sessions themselves stay in place.
  app->logged_in = false;
  app->login_user = 0;
  app->login_type = 0;
  return status_only(rc::kOk);
}

// Creation: opcode 3 names the type in the command; 4, 35 and 252 create an officer, a pre-
// officer and an appliance user whatever the command says.
Reply create_user_of(NodeState& st, const Command& c, std::optional<uint32_t> forced_type) {
  auto u = parse_user_command(c.data);
  // Set before any check on the type, so the validity test and the second-factor rule see the
  // forced type rather than the one sent.
  if (u && forced_type) u->type = *forced_type;
  if (!u || u->pswd_len > u->rest.size()) return status_only(rc::kInvalidInput);
  auto logged = st.logged_in_app(u->session);
  if (!logged) return status_only(logged.error());
  NodeState::App* app = *logged;
  if (app->login_type != user_type::kCryptoOfficer && app->login_type != user_type::kPco) {
    return status_only(rc::kCoNotLoggedIn);
  }
  if (!valid_user_name(u->name)) return status_only(rc::kInvalidInput);
  if (u->type != user_type::kCryptoUser && u->type != user_type::kCryptoOfficer &&
      u->type != user_type::k2faCryptoUser && u->type != user_type::kApplianceUser &&
      u->type != user_type::kPreOfficer) {
    return status_only(rc::kInvalidUserType);
  }
  // The lookup is by name alone, so one name cannot serve two users of different types.
  if (st.find_user(u->name) != nullptr) return status_only(rc::kUserExists);
  // With max_users at 10, the tenth user is created and the eleventh refused.
  if (st.users.size() >= st.settings.max_users) return status_only(rc::kMaxUsers);
  if (second_factor_required(st, u->type, u->flags)) return status_only(rc::kInvalidAuthInput);
  PasswordCheck pc =
      decrypt_password_block(st.pek, u->rest.first(u->pswd_len), u->session, app->nonce);
  Wipe wipe{pc.password};
  if (!pc.ok) return status_only(rc::kInvalidAuthInput);
  if (pc.password.size() < st.settings.min_password_length ||
      pc.password.size() > st.settings.max_password_length) {
    return status_only(rc::kPasswordLengthMismatch);
  }
  NodeState::User nu;
  // The id is only borrowed here; the counter moves on after the last check that can refuse, so a
  // rejected creation uses up no id.
  nu.id = st.next_user_id;
  // A second factor: the public-key block and the signature over the encrypted password.
  if ((u->flags & kLoginSecondFactorFlag) != 0) {
    // Stores the key under an id that has no user yet. It has to remain the last step that can
    // refuse, or a later refusal would leave a key behind for the next user given this id.
    const uint32_t k = set_second_factor_key(st, nu.id, u->rest.first(u->pswd_len), u->rest.subspan(u->pswd_len));
    if (k != rc::kOk) return status_only(k);
  }
  ++st.next_user_id;
  nu.type = u->type;
  nu.name = u->name;
  st.set_password(nu, pc.password);
  st.users.emplace(nu.id, std::move(nu));
  return status_only(rc::kOk);
}

Reply create_user(NodeState& st, const Command& c, const Origin& /*o*/) { return create_user_of(st, c, std::nullopt); }

// Serves both a user changing its own password and an officer resetting another user's. The named
// user is the target; the login of the session's application decides what is allowed.
Reply change_password(NodeState& st, const Command& c, const Origin& /*o*/) {
  // ulFlags 0x10: the registration of a user's M-of-N public key (the quorum family).
  if (quorum::is_key_registration(c.data)) return quorum::register_key(st, c);
  auto u = parse_user_command(c.data);
  if (!u || u->pswd_len > u->rest.size()) return status_only(rc::kInvalidInput);
  auto logged = st.logged_in_app(u->session);
  if (!logged) return status_only(logged.error());
  NodeState::App* app = *logged;
  NodeState::User* target = st.find_user(u->name);
  if (target == nullptr) return status_only(rc::kUserDoesNotExist);
  const bool type_ok = target->type == u->type ||
                       (target->type == user_type::kPco && u->type == user_type::kCryptoOfficer);
  if (!type_ok) return status_only(rc::kUserTypeInvalid);
  const bool self = app->login_user == target->id;
  const bool officer =
      app->login_type == user_type::kCryptoOfficer || app->login_type == user_type::kPco;
  // Users may change their own password whatever their type. An officer may also set another
  // user's, except for kPco and kPreOfficer targets; a crypto user naming someone else gets
  // kCoNotLoggedIn.
  if (!self && !(officer && target->type != user_type::kPco &&
                 target->type != user_type::kPreOfficer)) {
    return status_only(rc::kCoNotLoggedIn);
  }
  PasswordCheck pc =
      decrypt_password_block(st.pek, u->rest.first(u->pswd_len), u->session, app->nonce);
  Wipe wipe{pc.password};
  if (!pc.ok) return status_only(rc::kInvalidAuthInput);
  if (pc.password.size() < st.settings.min_password_length ||
      pc.password.size() > st.settings.max_password_length) {
    return status_only(rc::kPasswordLengthMismatch);
  }
  // Done before the password is stored, so a refused key leaves the old password in force.
  if ((u->flags & kLoginSecondFactorFlag) != 0) {
    const uint32_t k = set_second_factor_key(st, target->id, u->rest.first(u->pswd_len), u->rest.subspan(u->pswd_len));
    if (k != rc::kOk) return status_only(k);
  }
  st.set_password(*target, pc.password);
  // Also unlocks an account that had reached the login failure limit.
  target->failures = 0;
  // The initial administrator becomes a crypto officer once it has set its own password.
  if (self && target->type == user_type::kPreOfficer) {
    target->type = user_type::kCryptoOfficer;
    // Each application keeps its own copy of the type, taken at login. Without this update the
    // role checks would go on seeing kPreOfficer and refuse officer commands until the next login.
    for (auto& [id, a] : st.apps) {
      if (a.logged_in && a.login_user == target->id) a.login_type = user_type::kCryptoOfficer;
    }
  }
  return status_only(rc::kOk);
}

Reply delete_user(NodeState& st, const Command& c, const Origin& /*o*/) {
  auto u = parse_user_command(c.data);
  if (!u) return status_only(rc::kInvalidInput);
  auto logged = st.logged_in_app(u->session);
  if (!logged) return status_only(logged.error());
  NodeState::App* app = *logged;
  if (app->login_type != user_type::kCryptoOfficer && app->login_type != user_type::kPco) {
    return status_only(rc::kCoNotLoggedIn);
  }
  NodeState::User* target = st.find_user(u->name);
  if (target == nullptr) return status_only(rc::kUserDoesNotExist);
  // A kPco target named as kCryptoOfficer passes here so that the next test can answer with
  // kPcoDeletionDenied instead of a type error.
  const bool type_ok = target->type == u->type ||
                       (target->type == user_type::kPco && u->type == user_type::kCryptoOfficer);
  if (!type_ok) return status_only(rc::kUserTypeInvalid);
  if (target->type == user_type::kPco) return status_only(rc::kPcoDeletionDenied);
  // Applications refer to their user by id, so erasing a logged-in user would leave a login
  // without an account. It also keeps officers from deleting themselves, since the caller is
  // logged in.
  if (st.user_logged_in(target->id)) return status_only(rc::kLoggedInUserChangeDenied);
  // A crypto user that owns objects keeps them: the node refuses to delete it.
  if (target->type == user_type::kCryptoUser && owns_objects(st, target->id)) {
    return status_only(rc::kPcoDeletionDenied);
  }
  // Erasing the entry frees its memory without clearing it, so the hash is overwritten first.
  OPENSSL_cleanse(target->hash.data(), target->hash.size());
  // Has to precede the erase, after which target points to a destroyed user.
  forget_second_factor_key(st, target->id);
  st.users.erase(target->id);
  return status_only(rc::kOk);
}

// Returns one page of users with ids above start; the client continues by sending the last id it
// received. No login is required.
Reply list_users(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint32_t handle = 0, start = 0, count = 0;
  if (c.data.size() != 28 || !r.skip(12) || !r.u32be(handle) || !r.skip(4) || !r.u32be(start) ||
      !r.u32be(count)) {
    return status_only(rc::kInvalidInput);
  }
  // Bounds the reply: a record takes 4 + 4 + 32 + 4 = 44 bytes, so 200 of them make 8800 bytes
  // after the header and the two counts.
  if (start > 1024 || count > 200) return status_only(rc::kInvalidInput);
  // Handle 0 means no session and is accepted; any other must name an open one.
  if (handle != 0 && !st.sessions.contains(handle & kHandleMask)) {
    return status_only(rc::kSessionHandleInvalid);
  }
  // Word 16: users from the start on (this page and the ones after it); word 20: records here.
  uint32_t remaining = 0;
  // With ids 1 to 5, start 2 and count 2, remaining is 3 and the page holds 3 and 4. The next
  // request, with start 4, gives remaining 1 and user 5.
  for (const auto& [id, u] : st.users) remaining += id > start ? 1 : 0;
  std::vector<const NodeState::User*> page;
  // Paging by last id relies on st.users being walked in ascending id order; otherwise users could
  // be skipped. The stored pointers stay valid because nothing changes the map before they are
  // read.
  for (const auto& [id, u] : st.users) {
    if (id > start && page.size() < count) page.push_back(&u);
  }
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u32be(remaining).u32be(static_cast<uint32_t>(page.size()));
  for (const NodeState::User* u : page) {
    w.u32be(u->id).u32be(u->type);
    put_text(w, u->name, 32);
    // Bit 31: the user registered an M-of-N public key; bit 30: a second-factor key.
    const uint32_t keys = (quorum::has_registered_key(st, u->id) ? 0x80000000u : 0u) |
                          (has_second_factor_key(st, u->id) ? 0x40000000u : 0u);
    // The mask keeps the failure count out of the two flag bits: two failures plus an M-of-N key
    // give 0x80000002.
    w.u32be((u->failures & 0x3FFFFFFF) | keys);
  }
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

void register_users_commands(CommandTable& t) {
  t.add({op::kLogin, "login", login});
  t.add({op::kLogout, "logout", logout});
  t.add({op::kCreateUser, "create_user", create_user});
  // The captureless lambdas give create_user_of the three-argument handler signature and fix the
  // type by opcode.
  t.add({4, "create_officer",
         [](NodeState& st, const Command& c, const Origin&) { return create_user_of(st, c, user_type::kCryptoOfficer); }});
  t.add({35, "create_pre_officer",
         [](NodeState& st, const Command& c, const Origin&) { return create_user_of(st, c, user_type::kPreOfficer); }});
  t.add({252, "create_appliance_user", [](NodeState& st, const Command& c, const Origin&) {
           return create_user_of(st, c, user_type::kApplianceUser);
         }});
  t.add({op::kChangePassword, "change_password", change_password});
  t.add({op::kDeleteUser, "delete_user", delete_user});
  t.add({op::kListUsers, "list_users", list_users});
}

}  // namespace hsm_sim
