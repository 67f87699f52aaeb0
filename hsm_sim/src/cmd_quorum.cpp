// Quorum ("M of N") tokens: getting (218), approving (219), listing (220) and deleting (222)
// tokens, the token time-outs (224), and the registration of a user's M-of-N public key (the
// change-password opcode 9 with ulFlags 0x10, handed over by the users family).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "key_store.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "quorum_state.h"

namespace hsm_sim {

namespace quorum {

// The handlers and register_key all reach the node's tokens, registered keys and time-outs through
// this accessor, so a change made by one command is seen by the next.
QuorumState& QuorumState::of(NodeState& st) { return st.ext<QuorumState>(); }

bool has_registered_key(NodeState& st, uint32_t user_id) { return QuorumState::of(st).keys.contains(user_id); }

namespace {

constexpr uint16_t kGetToken = 218, kApproveToken = 219, kListTokens = 220, kDeleteToken = 222,
                   kTokenTimeout = 224;
// A 24-byte head and an 80-byte token area, of which get_token reads the service at 2, the key
// handle at 8 and the name at 32.
constexpr size_t kGetCommand = 104;
constexpr size_t kApproveHead = 112;
// One approval record: the approver type (1 byte), the user name (32) and the signature (256).
constexpr size_t kApproval = 289;
constexpr size_t kSignature = 256;
constexpr size_t kKeyBlock = 512;
constexpr size_t kUserHead = 64;
// With the 64-byte head, the key block and the signature taking 832 bytes, this leaves at most
// 7360 for the tag.
constexpr size_t kMaxRegistration = 8192;
// The 16-byte response header and the 32-bit token count.
constexpr size_t kListHead = 20;
constexpr size_t kNameField = 32;
// The token's approver types.
constexpr uint8_t kApproverCu = 1, kApproverCo = 2;

// Token ages use the steady clock, so setting the system time neither expires a token nor prolongs
// it.
uint64_t now_s() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
// The calendar time is written into the token's bytes; time-outs do not use it.
uint64_t wall_s() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool officer(uint32_t type) { return type == user_type::kCryptoOfficer || type == user_type::kPco; }

// A user of the given approver (or registration) type: 1 a crypto user, 2 an officer.
bool type_matches(const NodeState::User& u, uint32_t type) {
  if (type == kApproverCu) return u.type == user_type::kCryptoUser;
  if (type == kApproverCo) return officer(u.type);
  return false;
}

std::string name_of(std::span<const uint8_t> field) { return text_field(field); }

// RSA PKCS#1 v1.5 with SHA-256 of `data` under `key`.
bool verify_sha256(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // Relies on the short-circuit order: a null context or a failed init ends the chain before pctx
  // is used.
  return ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The token records whose timers ran out are dropped: not approved within the creation time-out,
// or approved and unused past the approval time-out.
void drop_timed_out(QuorumState& q) {
  const uint64_t t = now_s();
  std::erase_if(q.tokens, [&](const Token& k) {
    const bool approved = k.approvers.size() >= k.required;
    // Age is counted from the issue in both cases and must exceed the limit: with a limit of 600,
    // a token goes at 601 seconds. One that requires no approvals counts as approved from the
    // start.
    return t - k.issued > (approved ? q.approval_timeout : q.creation_timeout);
  });
}

// Checks the request, finds how many approvals the service needs, then stores a new token and
// returns its bytes. Those bytes are what approvers sign and what later commands must present to
// name the token.
Reply get_token(NodeState& st, const Command& c, const Origin&) {
  if (c.data.size() != kGetCommand) return status_only(rc::kInvalidInput);
  const std::span<const uint8_t> d(c.data);
  const uint32_t flags = orv::get_be32(d.data() + 8);
  auto logged = st.logged_in_app(orv::get_be32(d.data() + 12));
  if (!logged) return status_only(logged.error());
  const NodeState::App* app = *logged;
  const uint16_t service = orv::get_be16(d.data() + 24 + 2);
  const uint64_t key = orv::get_be64(d.data() + 24 + 8);
  // Bit 4 is the one flag accepted, and services run from 1 to 6.
  if ((flags & ~uint32_t{4}) != 0 || service == 0 || service > 6) return status_only(rc::kInvalidInput);
  uint8_t required = 0;
  // Services 1 to 4 are asked for by an officer and take their count from the node's settings,
  // where a missing entry leaves it at 0. Services 5 and 6 concern a key and take the count from
  // that key.
  if (service <= 4) {
    if (!officer(app->login_type)) return status_only(rc::kCoNotLoggedIn);
    const auto& m = AdminState::of(st).m_values;
    if (auto it = m.find(service); it != m.end()) required = it->second;
  } else {
    auto caller = keys::caller_of(st, orv::get_be32(d.data() + 12));
    if (!caller) return status_only(caller.error());
    auto o = keys::KeyStore::of(st).use(key, *caller);
    if (!o) return status_only(o.error());
    required = service == 5 ? (*o)->use_m_value : (*o)->m_value;
  }
  QuorumState& q = QuorumState::of(st);
  // Timed-out tokens are cleared here just when the table is full and the caller set bit 4;
  // without the bit, a full table refuses the request even if some of its tokens have expired.
  if (q.tokens.size() >= kMaxTokens && (flags & 4) != 0) drop_timed_out(q);
  if (q.tokens.size() >= kMaxTokens) return status_only(rc::kMaxObjectsReached);
  // Tested before the token is built, so a reply buffer that is too small uses up neither an id
  // nor a place in the table.
  if (c.rlen < 16 + kTokenSize) return Reply{rc::kResultSize, response_header(rc::kResultSize, 0, kTokenSize, 0)};
  Token t;
  t.required = required;
  t.issued = now_s();
  uint8_t* b = t.bytes.data();
  orv::put_be16(b, q.next_token_id++);
  // The 16-bit id wraps from 65535 to 0; zero is skipped and numbering goes on at 1.
  if (q.next_token_id == 0) q.next_token_id = 1;
  orv::put_be16(b + 2, service);
  orv::put_be32(b + 4, st.cfg.node_id);
  orv::put_be64(b + 8, service >= 5 ? key : 0);
  if (RAND_bytes(b + 16, 16) != 1) return status_only(rc::kFunctionFailed);
  // The name is copied as the request gives it; delete_token with flag 4 later compares this field
  // with the name of the logged-in user.
  std::memcpy(b + 32, d.data() + 24 + 32, kNameField);
  orv::put_be64(b + 64, wall_s());
  std::vector<uint8_t> out = response_header(rc::kOk, 0, kTokenSize, kTokenSize);
  out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  q.tokens.push_back(t);
  return Reply{rc::kOk, std::move(out)};
}

// A token is identified by all of its bytes, not by its id. The pointer leads into q.tokens and
// holds until that container changes.
Token* find_token(QuorumState& q, std::span<const uint8_t> bytes) {
  for (Token& t : q.tokens) {
    if (std::equal(t.bytes.begin(), t.bytes.end(), bytes.begin(), bytes.end())) return &t;
  }
  return nullptr;
}

Reply approve_token(NodeState& st, const Command& c, const Origin&) {
  const std::span<const uint8_t> d(c.data);
  if (d.size() < kApproveHead) return status_only(rc::kInvalidInput);
  const uint32_t flags = orv::get_be32(d.data() + 8);
  const size_t n = orv::get_be16(d.data() + 104), m = orv::get_be16(d.data() + 106);
  // The two counts must account for the whole command: with no token list and two approvals it is
  // 112 + 2 * 289 = 690 bytes. At least one approval is required.
  if (d.size() != kApproveHead + kTokenSize * n + kApproval * m || m == 0) return status_only(rc::kInvalidInput);
  auto logged = st.logged_in_app(orv::get_be32(d.data() + 12));
  if (!logged) return status_only(logged.error());
  // The token of interest: the single one, or of the list the one this node issued (else the
  // first).
  std::span<const uint8_t> wanted = d.subspan(24, kTokenSize);
  if ((flags & 1) != 0) {
    if (n == 0) return status_only(rc::kInvalidInput);
    // The first listed token is the fallback; the loop replaces it when an entry carries this
    // node's id at offset 4.
    wanted = d.subspan(kApproveHead, kTokenSize);
    for (size_t i = 0; i < n; ++i) {
      const auto t = d.subspan(kApproveHead + kTokenSize * i, kTokenSize);
      if (orv::get_be32(t.data() + 4) == st.cfg.node_id) {
        wanted = t;
        break;
      }
    }
  }
  QuorumState& q = QuorumState::of(st);
  Token* token = find_token(q, wanted);
  if (token == nullptr) return status_only(rc::kInvalidInput);
  std::vector<uint32_t> status;
  const size_t approvals_at = kApproveHead + kTokenSize * n;
  // Each approval gets its own status and a bad one does not stop the rest, so the reply's overall
  // code is kOk even if all are refused.
  for (size_t i = 0; i < m; ++i) {
    const auto a = d.subspan(approvals_at + kApproval * i, kApproval);
    const std::string name = name_of(a.subspan(1, kNameField));
    const NodeState::User* u = st.find_user(name);
    uint32_t s = rc::kOk;
    if (u == nullptr || !type_matches(*u, a[0])) {
      // A user of another type than the record claims is reported like an unknown one.
      s = rc::kUserDoesNotExist;
    } else if (auto k = q.keys.find(u->id); k == q.keys.end()) {
      s = rc::kInvalidAuthInput;
    } else if (!verify_sha256(k->second.get(), token->bytes, a.subspan(1 + kNameField, kSignature))) {
      s = rc::kInvalidAuthInput;
    } else if (std::find(token->approvers.begin(), token->approvers.end(), name) == token->approvers.end()) {
      // Reached when the signature is good and the name is new. A repeated approval also gets kOk
      // but is not counted, so one user cannot fill several places.
      token->approvers.push_back(name);
      // Equality makes the approval time be written once, by the approval that completes the
      // quorum. It changes the stored bytes, so from then on the token is matched, and signatures
      // are checked, in the stamped form.
      if (token->approvers.size() == token->required) orv::put_be64(token->bytes.data() + 72, wall_s());
    }
    status.push_back(s);
  }
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(m)).u32be(static_cast<uint32_t>(token->approvers.size()));
  for (uint32_t s : status) w.u32be(s);
  return Reply{rc::kOk, std::move(out)};
}

Reply list_tokens(NodeState& st, const Command& c, const Origin&) {
  const std::span<const uint8_t> d(c.data);
  if (d.size() != 24 || c.rlen < kListHead) return status_only(rc::kInvalidInput);
  // The session has to exist, but no login is asked for here.
  const uint32_t session = orv::get_be32(d.data() + 12) & kHandleMask;
  if (!st.sessions.contains(session)) return status_only(rc::kSessionHandleInvalid);
  const uint32_t start = orv::get_be32(d.data() + 20);
  QuorumState& q = QuorumState::of(st);
  std::vector<uint8_t> entries;
  orv::WireWriter e(entries);
  uint32_t count = 0;
  // start is an index into the current table; one past the end gives an empty list and a count of
  // 0.
  for (size_t i = start; i < q.tokens.size(); ++i) {
    const Token& t = q.tokens[i];
    e.bytes(t.bytes).u16be(static_cast<uint16_t>(t.approvers.size())).u16be(t.required);
    // Each approver adds one name field, so entries differ in length and a reader needs the
    // approver count written before the names.
    for (const std::string& a : t.approvers) put_text(e, a, kNameField);
    ++count;
  }
  const size_t room = c.rlen - kListHead;
  const uint32_t size = static_cast<uint32_t>(entries.size());
  // Nothing is sent in part: if the entries do not fit, the reply gives their size and number, for
  // which the check of rlen at the top has left room.
  if (room < entries.size()) {
    std::vector<uint8_t> out = response_header(rc::kResultSize, 0, 0, size);
    orv::WireWriter(out).u32be(count);
    return Reply{rc::kResultSize, std::move(out)};
  }
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 0, size);
  orv::WireWriter(out).u32be(count).bytes(entries);
  return Reply{rc::kOk, std::move(out)};
}

Reply delete_token(NodeState& st, const Command& c, const Origin&) {
  const std::span<const uint8_t> d(c.data);
  if (d.size() < 24) return status_only(rc::kInvalidInput);
  const uint32_t flags = orv::get_be32(d.data() + 8);
  uint32_t len = 0;
  std::memcpy(&len, d.data() + 16, 4);  // the token area's length, in the sender's byte order
  len = le32toh(len);
  auto logged = st.logged_in_app(orv::get_be32(d.data() + 12));
  if (!logged) return status_only(logged.error());
  const NodeState::App* app = *logged;
  QuorumState& q = QuorumState::of(st);
  // Flag 2 empties the whole table and needs an officer; flag 4 drops the tokens that bear the
  // caller's name; 0 deletes the tokens listed in the command.
  if (flags == 2) {
    if (!officer(app->login_type)) return status_only(rc::kCoNotLoggedIn);
    q.tokens.clear();
    return status_only(rc::kOk);
  }
  if (flags == 4) {
    const auto u = st.users.find(app->login_user);
    const std::string me = u != st.users.end() ? u->second.name : std::string();
    std::erase_if(q.tokens, [&](const Token& t) { return name_of(std::span(t.bytes).subspan(32, kNameField)) == me; });
    return status_only(rc::kOk);
  }
  // The list must hold whole tokens and lie within the data. Widening len to size_t keeps the sum
  // from wrapping in 32 bits.
  if (flags != 0 || len == 0 || len % kTokenSize != 0 || d.size() < 24 + size_t{len}) {
    return status_only(rc::kInvalidInput);
  }
  size_t removed = 0;
  for (size_t at = 24; at < 24 + size_t{len}; at += kTokenSize) {
    const auto bytes = d.subspan(at, kTokenSize);
    removed += std::erase_if(q.tokens, [&](const Token& t) {
      return std::equal(t.bytes.begin(), t.bytes.end(), bytes.begin(), bytes.end());
    });
  }
  // One match is enough for success; listed tokens that are not found are passed over.
  return status_only(removed != 0 ? rc::kOk : rc::kInvalidInput);
}

Reply token_timeout(NodeState& st, const Command& c, const Origin&) {
  const std::span<const uint8_t> d(c.data);
  if (d.size() != 28) return status_only(rc::kInvalidInput);
  const uint32_t flags = orv::get_be32(d.data() + 8);
  auto logged = st.logged_in_app(orv::get_be32(d.data() + 12));
  if (!logged) return status_only(logged.error());
  QuorumState& q = QuorumState::of(st);
  // Flag 1 reads both time-outs and needs a login; flag 3 sets them and needs an officer.
  if (flags == 1) {
    std::vector<uint8_t> out = response_header(rc::kOk);
    orv::WireWriter(out).u32be(q.creation_timeout).u32be(q.approval_timeout);
    return Reply{rc::kOk, std::move(out)};
  }
  if (flags != 3) return status_only(rc::kInvalidInput);
  if (!officer((*logged)->login_type)) return status_only(rc::kCoNotLoggedIn);
  const uint32_t which = orv::get_be32(d.data() + 16);
  const uint32_t creation = orv::get_be32(d.data() + 20), approval = orv::get_be32(d.data() + 24);
  // Bit 4 selects the creation time-out and bit 8 the approval time-out, so 12 sets both. A value
  // whose bit is clear is ignored, even if it is zero.
  if ((which & ~uint32_t{12}) != 0 || which == 0) return status_only(rc::kInvalidInput);
  if (((which & 4) != 0 && creation == 0) || ((which & 8) != 0 && approval == 0)) {
    return status_only(rc::kInvalidInput);
  }
  // Both values were checked before either is stored, so a refused command changes nothing. Tokens
  // already issued are judged by the new limits too, as drop_timed_out reads them at the time of
  // the check.
  if ((which & 4) != 0) q.creation_timeout = creation;
  if ((which & 8) != 0) q.approval_timeout = approval;
  return status_only(rc::kOk);
}

}  // namespace

// The size is tested first because the flags at offset 8 are read next; shorter data is simply no
// registration.
bool is_key_registration(std::span<const uint8_t> data) {
  return data.size() >= kUserHead && orv::get_be32(data.data() + 8) == kRegisterKeyFlag;
}

// Stores a user's public key once the sender has shown, by signing the tag, that the matching
// private key is at hand. approve_token later checks that user's approvals with it.
Reply register_key(NodeState& st, const Command& c) {
  const std::span<const uint8_t> d(c.data);
  if (d.size() < kUserHead || d.size() > kMaxRegistration) return status_only(rc::kInvalidInput);
  const uint32_t type = orv::get_be32(d.data() + 20), name_len = orv::get_be32(d.data() + 24);
  const size_t tag_len = orv::get_be32(d.data() + 60);
  // All lengths must add up exactly: a 32-byte tag makes 64 + 32 + 512 + 256 = 864 bytes.
  if (name_len == 0 || name_len > kNameField || tag_len == 0 || d.size() != kUserHead + tag_len + kKeyBlock + kSignature) {
    return status_only(rc::kInvalidInput);
  }
  auto logged = st.logged_in_app(orv::get_be32(d.data() + 12));
  if (!logged) return status_only(logged.error());
  const NodeState::App* app = *logged;
  // The name ends at name_len or at the first zero byte, whichever comes first, so a padded field
  // still matches the stored name.
  const std::string name(reinterpret_cast<const char*>(d.data() + 28), strnlen(reinterpret_cast<const char*>(d.data() + 28), name_len));
  NodeState::User* u = st.find_user(name);
  if (u == nullptr) return status_only(rc::kUserDoesNotExist);
  if (!type_matches(*u, type)) return status_only(rc::kUserTypeInvalid);
  // Users may register a key for themselves; for somebody else it takes an officer.
  if (app->login_user != u->id && !officer(app->login_type)) return status_only(rc::kCoNotLoggedIn);
  const auto tag = d.subspan(kUserHead, tag_len);
  const auto block = d.subspan(kUserHead + tag_len, kKeyBlock);
  const auto sig = d.subspan(kUserHead + tag_len + kKeyBlock, kSignature);
  // The block: the 256-byte modulus, then the public exponent right-aligned at the block's end.
  auto exponent = block.subspan(256);
  while (!exponent.empty() && exponent.front() == 0) exponent = exponent.subspan(1);
  // The exponent has lost its leading zeros by now: 65537 arrives as 253 zero bytes and then 01 00
  // 01.
  keys::PkeyPtr key = keys::rsa_public_key(block.first(256), exponent);
  // From 2041 to 2048 bits the modulus fills exactly 256 bytes, which is also the length of the
  // signature fields in this command and in approvals.
  if (!key || keys::key_bits(key.get()) < 2041 || keys::key_bits(key.get()) > 2048) {
    return status_only(rc::kInvalidAuthInput);
  }
  if (!verify_sha256(key.get(), tag, sig)) return status_only(rc::kInvalidAuthInput);
  // A key registered earlier for this user is replaced. Keys are filed by user id, while a token
  // records its approvers by name.
  QuorumState::of(st).keys[u->id] = std::move(key);
  return status_only(rc::kOk);
}

}  // namespace quorum

// Key registration has no entry here, since it arrives under the change-password opcode and is
// told apart by is_key_registration.
void register_quorum_commands(CommandTable& t) {
  using namespace quorum;
  t.add({kGetToken, "get_token", get_token});
  t.add({kApproveToken, "approve_token", approve_token});
  t.add({kListTokens, "list_tokens", list_tokens, true});
  t.add({kDeleteToken, "delete_token", delete_token});
  t.add({kTokenTimeout, "token_timeout", token_timeout});
}

}  // namespace hsm_sim
