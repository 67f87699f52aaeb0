// Backup and restore, cloning, key-backup keys, the source/target key exchange and masking-key
// rotation. Backups are sealed blobs (key_transport.h): keys and objects under the partition's
// key-backup key, users and configuration under the masking key. Cloning gives the target the
// source's masking key through an ephemeral X25519 exchange whose last message is sealed under the
// agreed key and bound to the transcript; its steps must come in order. Every command here needs a
// crypto officer. See README.md, "Keys across the node's boundary".
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "admin_state.h"
#include "hsm_sim/codes.h"
#include "orv/bytes.h"
#include "key_commands.h"
#include "key_transport.h"

namespace hsm_sim {

namespace {

using namespace keys;

namespace opc {
constexpr uint16_t kCloneSourceInit = 80;
constexpr uint16_t kCloneTargetInit = 81;
constexpr uint16_t kCloneSourceStage1 = 82;
constexpr uint16_t kCloneTargetStage1 = 83;
constexpr uint16_t kWrapKbk = 166;
constexpr uint16_t kUnwrapKbk = 167;
constexpr uint16_t kBackupBegin = 168;
constexpr uint16_t kBackupConfig = 170;
constexpr uint16_t kBackupHsmConfig = 171;
constexpr uint16_t kBackupUsers = 172;
constexpr uint16_t kBackupHsmUsers = 173;
constexpr uint16_t kBackupEnd = 174;
constexpr uint16_t kBackupHsmEnd = 175;
constexpr uint16_t kRestoreBegin = 176;
constexpr uint16_t kRestoreConfig = 178;
constexpr uint16_t kRestoreUsers = 179;
constexpr uint16_t kRestoreEnd = 180;
constexpr uint16_t kRestoreHsmEnd = 181;
constexpr uint16_t kRestoreHsmUsers = 182;
constexpr uint16_t kRestoreHsmConfig = 183;
constexpr uint16_t kBackupKey = 187;
constexpr uint16_t kRestoreKey = 188;
constexpr uint16_t kBackupObject = 203;
constexpr uint16_t kRestoreObject = 204;
constexpr uint16_t kStoreKbkShare = 217;
constexpr uint16_t kSetKbkPrimary = 250;
constexpr uint16_t kGetKbkSlotInfo = 251;
constexpr uint16_t kKeyExchangeSource = 7;  // command class 9
constexpr uint16_t kKeyExchangeTarget = 8;
constexpr uint16_t kKeyExchangeClass = 9;
}  // namespace opc

constexpr size_t kPrecursor = 164;
constexpr size_t kSizedHead = 20;
constexpr size_t kUsersHead = 28;
constexpr size_t kMaxRestoreUsers = 30;
constexpr size_t kKbkSlotReply = 992;
constexpr size_t kCloneHead = 20;
constexpr size_t kX25519 = 32;
constexpr uint32_t kRotateFlag = 1;
constexpr std::string_view kKeyPurpose = "key backup";
constexpr std::string_view kObjectsPurpose = "object backup";
constexpr std::string_view kUserPurpose = "user backup";
constexpr std::string_view kConfigPurpose = "configuration backup";
constexpr std::string_view kHsmConfigPurpose = "hsm configuration backup";
constexpr std::string_view kKbkPurpose = "key-backup key";
constexpr std::string_view kClonePurpose = "clone";
constexpr uint8_t kCloneTag[4][4] = {{'C', 'L', 'N', '1'}, {'C', 'L', 'N', '2'}, {'C', 'L', 'N', '3'}, {'C', 'L', 'N', '4'}};
// A user record holds id, type, a 32-byte name field, salt and password hash.

// The officer a command names (session word at offset 12), or the status to answer.
std::expected<Caller, uint32_t> officer_of(NodeState& st, std::span<const uint8_t> data, size_t at = 12) {
  orv::WireReader r(data);
  uint32_t session = 0;
  if (!r.skip(at) || !r.u32be(session)) return std::unexpected(rc::kInvalidInput);
  auto c = caller_of(st, session & kHandleMask);
  if (!c) return std::unexpected(c.error());
  if (!c->officer()) return std::unexpected(rc::kCoNotLoggedIn);
  return *c;
}

uint32_t be32_at(std::span<const uint8_t> d, size_t at) {
  return d.size() >= at + 4 ? orv::get_be32(d.data() + at) : 0;
}

// A reply of the sized form: ResponseHeader, the blob's size, the blob when it fits the reply.
Reply sized(const Command& c, std::span<const uint8_t> blob) {
  const size_t room = c.rlen > kSizedHead ? c.rlen - kSizedHead : 0;
  const uint32_t code = blob.size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> out = response_header(code);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(blob.size()));
  if (code == rc::kOk) w.bytes(blob);
  return Reply{code, std::move(out), std::nullopt};
}

std::span<const uint8_t, 32> kbk_of(NodeState& st) { return TransportState::of(st).kbk(); }

// RET_INVALID_OBJECT: a backup names a key the partition does not hold.
constexpr uint32_t kNoSuchKey = 0xA9;
// Bit 0 of a begin request's flags: the backup or restore uses the key-backup key all nodes share.
constexpr uint32_t kPresharedFlag = 1;
// The key-backup key mechanism that travels wrapped (RFC 3394) under the key agreed with the card.
constexpr uint32_t kKbkCertAuthMode = 3;
constexpr size_t kWrappedKbk = 40;

// Opens a backup or restore: which key-backup key it uses. Its end goes back to the shared one.
void set_session_kbk(TransportState& t, bool preshared) {
  t.preshared_kbk = preshared;
  if (t.session_kbk) OPENSSL_cleanse(t.session_kbk->data(), t.session_kbk->size());
  t.session_kbk.reset();
}
void open_session_kbk(TransportState& t, const Command& c) {
  set_session_kbk(t, (be32_at(c.data, 8) & kPresharedFlag) != 0);
}
std::span<const uint8_t, 32> masking_of(NodeState& st) { return TransportState::of(st).masking_key(); }

// --- sessions -------------------------------------------------------------------------------------

Reply backup_begin(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  auto& t = TransportState::of(st);
  t.backup_open = true;
  open_session_kbk(t, c);
  // The precursor names the backup: a tag, the node id and a random id.
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.raw("BKP1", 4).u32be(st.cfg.node_id).u64be(random_u64()).u64be(random_u64()).zeros(kPrecursor - 24);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

Reply backup_end(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  TransportState::of(st).backup_open = false;
  set_session_kbk(TransportState::of(st), true);
  // The length of trailing data: none.
  std::vector<uint8_t> out;
  if (c.rlen >= 4) orv::WireWriter(out).u32be(0);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

Reply restore_begin(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  // The 192-byte form carries a precursor after the partition index, the 28-byte form none.
  if (c.data.size() != 28 && c.data.size() != 28 + kPrecursor) return status_only(rc::kInvalidInput);
  auto& t = TransportState::of(st);
  t.restore_open = true;
  open_session_kbk(t, c);
  std::vector<uint8_t> out = response_header(rc::kOk);
  out.resize(out.size() + kPrecursor, 0);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

Reply restore_end(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  TransportState::of(st).restore_open = false;
  set_session_kbk(TransportState::of(st), true);
  return Reply{rc::kOk, {}, std::nullopt};
}

// --- configuration ----------------------------------------------------------------------------------

std::vector<uint8_t> configuration(const NodeState& st, bool hsm) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  w.u32be(hsm ? 2 : 1);
  put_text(w, hsm ? st.cfg.label : st.cfg.partition, 64);
  w.u32be(st.settings.login_fail_limit).u32be(st.settings.min_password_length).u32be(st.settings.max_password_length);
  return out;
}

Reply backup_config(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const bool hsm = c.opcode == opc::kBackupHsmConfig;
  return sized(c, seal(masking_of(st), hsm ? kHsmConfigPurpose : kConfigPurpose, configuration(st, hsm)));
}

// Restoring configuration checks that the blob is one of this cluster's; the simulator keeps its
// own settings.
Reply restore_config(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const bool hsm = c.opcode == opc::kRestoreHsmConfig;
  const size_t head = hsm ? 72 : 32;
  const uint32_t len = be32_at(c.data, hsm ? 20 : 24);
  if (c.data.size() < head || c.data.size() - head != len) return status_only(rc::kInvalidInput);
  auto plain = open_sealed(masking_of(st), hsm ? kHsmConfigPurpose : kConfigPurpose,
                           std::span(c.data).subspan(head));
  if (!plain) return status_only(rc::kInvalidInput);
  return status_only(rc::kOk);
}

// --- users --------------------------------------------------------------------------------------------

std::vector<uint8_t> user_record(NodeState& st, const NodeState::User& u) {
  const SecretBytes plain = serialize_user(u);
  return seal(masking_of(st), kUserPurpose, plain.span());
}

// Users from `index` on, as many records as the reply holds. The head: ResponseHeader (flags: the
// index to continue from), record size, users from the index on, users in this reply.
Reply backup_users(NodeState& st, const Command& c, const Origin&) {
  const bool hsm = c.opcode == opc::kBackupHsmUsers;
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const uint32_t index = be32_at(c.data, 0);
  const uint32_t type = hsm ? 0 : be32_at(c.data, 20);
  std::vector<const NodeState::User*> users;
  for (const auto& [id, u] : st.users)
    if (type == 0 || u.type == type) users.push_back(&u);
  const size_t record = seal(masking_of(st), kUserPurpose, std::vector<uint8_t>(kUserRecordPlain)).size();
  const size_t from = std::min<size_t>(index, users.size());
  const size_t left = users.size() - from;
  const size_t room = c.rlen > kUsersHead ? (c.rlen - kUsersHead) / record : 0;
  const size_t n = std::min(left, room);
  if (left == 0 && users.empty()) return status_only(0xDC);  // no users to back up
  std::vector<uint8_t> out = response_header(n < left ? rc::kResultSize : rc::kOk, static_cast<uint32_t>(from + n));
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(record)).u32be(static_cast<uint32_t>(left)).u32be(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) w.bytes(user_record(st, *users[from + i]));
  return Reply{n < left ? rc::kResultSize : rc::kOk, std::move(out), std::nullopt};
}

// Adds the users of sealed records; a name the node already holds is kept as it is. The reply's
// flags word holds the number of users added.
Reply restore_user_records(NodeState& st, std::span<const uint8_t> data, size_t k, size_t record) {
  uint32_t added = 0;
  for (size_t i = 0; i < k; ++i) {
    auto plain = open_sealed(masking_of(st), kUserPurpose, data.subspan(i * record, record));
    if (!plain || plain->size() != kUserRecordPlain) return status_only(rc::kInvalidInput);
    auto read = deserialize_user(plain->span());
    if (!read) return status_only(rc::kInvalidInput);
    NodeState::User& u = *read;
    if (st.find_user(u.name) != nullptr) continue;
    if (st.users.size() >= st.settings.max_users) return status_only(rc::kMaxUsers);
    if (u.id == 0 || st.users.contains(u.id)) u.id = st.next_user_id;
    st.next_user_id = std::max(st.next_user_id, u.id + 1);
    st.users[u.id] = u;
    ++added;
  }
  std::vector<uint8_t> out = response_header(rc::kOk, added);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

Reply restore_users(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const bool hsm = c.opcode == opc::kRestoreHsmUsers;
  const uint32_t count = be32_at(c.data, hsm ? 20 : 24);
  if (count == 0) return status_only(rc_kt::kNoUsersToRestore);
  // Partition users: the request states the whole count and carries at most 30 records; HSM
  // users: every record is counted, each length word holds the data's whole length.
  const size_t k = hsm ? count : std::min<size_t>(count, kMaxRestoreUsers);
  if (k > kMaxRestoreUsers || c.data.size() < 32 + 4 * k) return status_only(rc::kInvalidInput);
  const uint32_t first = be32_at(c.data, 32);
  const size_t data_len = c.data.size() - 32 - 4 * k;
  const size_t record = hsm ? (first != 0 ? first / k : 0) : first;
  if (record == 0 || record * k != data_len) return status_only(rc::kInvalidInput);
  return restore_user_records(st, std::span(c.data).subspan(32 + 4 * k), k, record);
}

// --- keys and objects ---------------------------------------------------------------------------------

Reply backup_key(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const uint64_t handle = c.data.size() >= 32 ? orv::get_be64(c.data.data() + 24) : 0;
  // The officer backs up the partition's keys, whoever owns them.
  const KeyObject* o = KeyStore::of(st).find(handle);
  if (o == nullptr) return status_only(kNoSuchKey);
  const auto* kbk = TransportState::of(st).active_kbk();
  if (kbk == nullptr) return status_only(admin_rc::kInvalidCertAuthState);
  SecretBytes plain = serialize_object(*o);
  return sized(c, seal(*kbk, kKeyPurpose, plain.span()));
}

// Puts a restored object under its own handle; `replace` removes one already there.
std::expected<KeyObject*, uint32_t> restore_object(NodeState& st, KeyObject obj, bool replace) {
  const uint32_t handle = obj.handle;
  if (replace) KeyStore::of(st).erase(handle);
  obj.sessions.clear();
  return KeyStore::of(st).insert(std::move(obj), is_session_handle(handle), handle);
}

Reply restore_key(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const uint32_t len = be32_at(c.data, 24);
  if (c.data.size() < 28 || c.data.size() - 28 != len) return status_only(rc::kInvalidInput);
  if (c.rlen < 32) return status_only(rc::kResultSize);  // no room for the handle: nothing restored
  const auto* kbk = TransportState::of(st).active_kbk();
  if (kbk == nullptr) return status_only(admin_rc::kInvalidCertAuthState);
  auto plain = open_sealed(*kbk, kKeyPurpose, std::span(c.data).subspan(28));
  if (!plain) return status_only(rc::kInvalidInput);
  auto obj = deserialize_object(plain->span());
  if (!obj) return status_only(rc::kInvalidInput);
  if (is_session_handle(obj->handle)) return status_only(rc::kInvalidInput);  // session objects are not kept
  auto stored = restore_object(st, std::move(*obj), (be32_at(c.data, 8) & 1) != 0);
  if (!stored) return status_only(stored.error());
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter(out).u64be(0).u64be((*stored)->handle);
  return creation_reply(st, std::move(out));
}

// Every token object the officer sees, each as its length and bytes, sealed as one blob.
Reply backup_objects(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  std::vector<uint8_t> all;
  orv::WireWriter w(all);
  for (KeyObject* o : KeyStore::of(st).in_order()) {
    if (!o->token()) continue;
    SecretBytes one = serialize_object(*o);
    w.u32be(static_cast<uint32_t>(one.size())).bytes(one.span());
  }
  auto blob = seal(kbk_of(st), kObjectsPurpose, all);
  OPENSSL_cleanse(all.data(), all.size());
  return sized(c, blob);
}

Reply restore_objects(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const uint32_t len = be32_at(c.data, 28);
  if (c.data.size() < 32 || c.data.size() - 32 != len) return status_only(rc::kInvalidInput);
  auto plain = open_sealed(kbk_of(st), kObjectsPurpose, std::span(c.data).subspan(32));
  if (!plain) return status_only(rc::kInvalidInput);
  orv::WireReader r(plain->span());
  while (!r.done()) {
    uint32_t n = 0;
    std::span<const uint8_t> one;
    if (!r.u32be(n) || !r.bytes(n, one)) return status_only(rc::kInvalidInput);
    auto obj = deserialize_object(one);
    if (!obj) return status_only(rc::kInvalidInput);
    if (KeyStore::of(st).find(obj->handle) != nullptr) continue;  // already held
    auto stored = restore_object(st, std::move(*obj), false);
    if (!stored) return status_only(stored.error());
  }
  return status_only(rc::kOk);
}

// The officer of the header's session (commands that name none in their buffer).
std::expected<Caller, uint32_t> header_officer(NodeState& st, const Command& c) {
  auto who = caller_of(st, c.sess_handle & kHandleMask);
  if (!who) return std::unexpected(who.error());
  if (!who->officer()) return std::unexpected(rc::kCoNotLoggedIn);
  return *who;
}

// --- key-backup keys ----------------------------------------------------------------------------------

// The key-backup key in one sealed part (mode 1) or as three sealed XOR shares (mode 0).
Reply wrap_kbk(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const uint32_t mode = be32_at(c.data, 20);
  std::vector<std::vector<uint8_t>> parts;
  auto& t = TransportState::of(st);
  if (mode == kKbkCertAuthMode) {
    // A fresh key-backup key for this backup, wrapped under the key agreed with the card.
    if (!t.certauth.agreed) return status_only(admin_rc::kInvalidCertAuthState);
    auto k = random_secret(32);
    if (!k) return status_only(rc::kFunctionFailed);
    auto wrapped = aes_kw(*t.certauth.agreed, k->span(), false, true);
    if (!wrapped || wrapped->size() != kWrappedKbk) return status_only(rc::kFunctionFailed);
    std::array<uint8_t, 32> key{};
    std::copy(k->span().begin(), k->span().end(), key.begin());
    if (t.session_kbk) OPENSSL_cleanse(t.session_kbk->data(), t.session_kbk->size());
    t.session_kbk = key;
    OPENSSL_cleanse(key.data(), key.size());
    parts.push_back(std::move(*wrapped));
  } else if (mode == 0) {
    auto a = random_secret(32), b = random_secret(32);
    if (!a || !b) return status_only(rc::kFunctionFailed);
    SecretBytes third(32);
    for (size_t i = 0; i < 32; ++i) third.data()[i] = kbk_of(st)[i] ^ a->data()[i] ^ b->data()[i];
    for (const SecretBytes* s : {&*a, &*b, &third}) parts.push_back(seal(masking_of(st), kKbkPurpose, s->span()));
  } else {
    parts.push_back(seal(masking_of(st), kKbkPurpose, kbk_of(st)));
  }
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  const uint32_t code = c.rlen < kUsersHead || total > c.rlen - kUsersHead ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> out = response_header(code);
  orv::WireWriter w(out);
  for (size_t i = 0; i < 3; ++i) w.u32be(i < parts.size() ? static_cast<uint32_t>(parts[i].size()) : 0);
  if (code == rc::kOk)
    for (const auto& p : parts) w.bytes(p);
  return Reply{code, std::move(out), std::nullopt};
}

Reply unwrap_kbk(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  const uint32_t mode = be32_at(c.data, 20);
  const uint32_t l1 = be32_at(c.data, 28), l2 = be32_at(c.data, 32), l3 = be32_at(c.data, 36);
  if (mode == kKbkCertAuthMode) {
    // The key-backup key of a restore, wrapped under the key agreed with the card.
    auto& t = TransportState::of(st);
    if (!t.certauth.agreed) return status_only(admin_rc::kInvalidCertAuthState);
    if (c.data.size() != 40 + uint64_t{l1} || l1 != kWrappedKbk) return status_only(rc::kInvalidInput);
    auto plain = aes_kw(*t.certauth.agreed, std::span(c.data).subspan(40), false, false);
    if (!plain || plain->size() != 32) return status_only(rc::kInvalidInput);
    std::array<uint8_t, 32> key{};
    std::copy(plain->begin(), plain->end(), key.begin());
    OPENSSL_cleanse(plain->data(), plain->size());
    if (t.session_kbk) OPENSSL_cleanse(t.session_kbk->data(), t.session_kbk->size());
    t.session_kbk = key;
    OPENSSL_cleanse(key.data(), key.size());
    return status_only(rc::kOk);
  }
  const std::vector<uint32_t> lens = mode == 0 ? std::vector<uint32_t>{l1, l2, l3} : std::vector<uint32_t>{l1};
  orv::WireReader r(std::span(c.data).subspan(std::min<size_t>(40, c.data.size())));
  std::array<uint8_t, 32> kbk{};
  for (uint32_t n : lens) {
    std::span<const uint8_t> part;
    if (c.data.size() < 40 || !r.bytes(n, part)) return status_only(rc::kInvalidInput);
    auto plain = open_sealed(masking_of(st), kKbkPurpose, part);
    if (!plain || plain->size() != 32) return status_only(rc::kInvalidInput);
    for (size_t i = 0; i < 32; ++i) kbk[i] ^= plain->data()[i];
  }
  if (!r.done()) return status_only(rc::kInvalidInput);
  TransportState::of(st).set_kbk(kbk);
  OPENSSL_cleanse(kbk.data(), kbk.size());
  return status_only(rc::kOk);
}

// Share 31: the partition's fixed key, encrypted with the RSA key of the node's HSM certificate
// (type 2, the firmware key here; PKCS#1 v1.5). The node keeps the first 8 bytes of its SHA-256.
constexpr uint32_t kFixedKeyShare = 31;

Reply store_fixed_key(NodeState& st, std::span<const uint8_t> encrypted) {
  EVP_PKEY* key = KeyStore::of(st).firmware_key(st);
  if (key == nullptr || encrypted.empty()) return status_only(rc::kInvalidInput);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, encrypted.data(), encrypted.size()) != 1) {
    return status_only(rc::kInvalidInput);
  }
  std::vector<uint8_t> plain(n);
  Wipe wipe{plain};
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, encrypted.data(), encrypted.size()) != 1 || n == 0) {
    return status_only(rc::kInvalidInput);
  }
  uint8_t digest[32];
  unsigned int dlen = 0;
  if (EVP_Digest(plain.data(), n, digest, &dlen, EVP_sha256(), nullptr) != 1) return status_only(rc::kFunctionFailed);
  std::copy_n(digest, 8, AdminState::of(st).fixed_key_fingerprint.begin());
  return status_only(rc::kOk);
}

Reply store_kbk_share(NodeState& st, const Command& c, const Origin&) {
  // The share command names no session in its buffer: the header's session decides.
  auto who = header_officer(st, c);
  if (!who) return status_only(who.error());
  const uint32_t first = be32_at(c.data, 24), second = be32_at(c.data, 28);
  if (c.data.size() < 52 || c.data.size() - 52 != uint64_t{first} + second) return status_only(rc::kInvalidInput);
  const uint8_t index = c.data[48];
  if (be32_at(c.data, 20) == kFixedKeyShare) return store_fixed_key(st, std::span(c.data).subspan(52));
  if (index < 1 || index > 3) return status_only(rc::kInvalidInput);
  // Kept sealed: what the node stores of a share never lies in the clear.
  TransportState::of(st).kbk_shares[index - 1] = seal(masking_of(st), kKbkPurpose, std::span(c.data).subspan(52));
  return status_only(rc::kOk);
}

Reply set_kbk_primary(NodeState& st, const Command& c, const Origin&) {
  auto who = header_officer(st, c);
  if (!who) return status_only(who.error());
  if (c.data.size() < 24 || c.data[23] < 1 || c.data[23] > 3) return status_only(rc::kInvalidInput);
  TransportState::of(st).kbk_primary = c.data[23];
  return Reply{rc::kOk, {}, std::nullopt};
}

// Slot information: slot, primary slot, whether each slot holds a share, the key-backup key's
// check value (first 3 bytes of AES-256-ECB of a zero block).
Reply kbk_slot_info(NodeState& st, const Command& c, const Origin&) {
  auto who = header_officer(st, c);
  if (!who) return status_only(who.error());
  if (c.data.size() < 28) return status_only(rc::kInvalidInput);
  auto& t = TransportState::of(st);
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.zeros(8).u8(c.data[27]).u8(t.kbk_primary);
  for (const auto& s : t.kbk_shares) w.u8(s.empty() ? 0 : 1);
  const auto kcv = key_check_value(kKeyAes, t.kbk());
  w.bytes(kcv.value_or(std::vector<uint8_t>(3, 0)));
  out.resize(kKbkSlotReply, 0);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

// The source/target key exchange hands the key-backup key from one node to another, sealed under
// the masking key they share. Replies of class 9 carry no ResponseHeader.
Reply key_exchange_source(NodeState& st, const Command& c, const Origin&) {
  auto who = header_officer(st, c);
  if (!who) return status_only(who.error());
  auto blob = seal(masking_of(st), kKbkPurpose, kbk_of(st));
  if (c.rlen < 4 + blob.size()) return status_only(rc::kResultSize);
  std::vector<uint8_t> out;
  orv::WireWriter(out).u32be(static_cast<uint32_t>(blob.size())).bytes(blob);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

// The last step of a certificate authentication: the peer's key-exchange blob, answering the blob
// this node gave out in its validation.
Reply certauth_finish(NodeState& st, const Command& c) {
  auto caller = caller_of(st, c.sess_handle & kHandleMask);
  if (!caller) return status_only(caller.error());
  CertAuthState& ca = TransportState::of(st).certauth;
  if (!ca.ephemeral || !ca.peer_key) return status_only(admin_rc::kInvalidCertAuthState);
  auto point = certx::open_blob(ca.peer_key.get(), c.data, ca.peer_random, ca.own_random);
  if (!point) {
    ca.ephemeral.reset();
    return status_only(admin_rc::kSignatureVerificationFailed);
  }
  ca.agreed = certx::agree(ca.ephemeral.get(), *point, ca.own_random, ca.peer_random);
  ca.ephemeral.reset();
  if (!ca.agreed) return status_only(rc::kFunctionFailed);
  return Reply{rc::kOk, {}, std::nullopt};
}

Reply key_exchange_target(NodeState& st, const Command& c, const Origin&) {
  if (certx::is_exchange_blob(c.data)) return certauth_finish(st, c);
  auto who = header_officer(st, c);
  if (!who) return status_only(who.error());
  auto plain = open_sealed(masking_of(st), kKbkPurpose, c.data);
  if (!plain || plain->size() != 32) return status_only(rc::kInvalidInput);
  std::array<uint8_t, 32> k{};
  std::copy(plain->span().begin(), plain->span().end(), k.begin());
  TransportState::of(st).set_kbk(k);
  OPENSSL_cleanse(k.data(), k.size());
  return Reply{rc::kOk, {}, std::nullopt};
}

// --- cloning ------------------------------------------------------------------------------------------

struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

PkeyPtr x25519_key() {
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1) return nullptr;
  return PkeyPtr(k);
}

std::vector<uint8_t> x25519_public(const EVP_PKEY* k) {
  std::vector<uint8_t> out(kX25519);
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &n) != 1 || n != kX25519) return {};
  return out;
}

// The key both sides agree on: SHA-256 of the key the certificate authentication of the two
// nodes agreed, the X25519 secret and the transcript so far.
std::optional<std::array<uint8_t, 32>> agreed_key(const CertAuthState& ca, const EVP_PKEY* mine,
                                                  std::span<const uint8_t> peer,
                                                  std::span<const uint8_t> transcript) {
  if (!ca.agreed) return std::nullopt;
  PkeyPtr other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(mine), nullptr));
  std::vector<uint8_t> secret(kX25519);
  size_t n = secret.size();
  if (!other || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1) {
    return std::nullopt;
  }
  secret.insert(secret.begin(), ca.agreed->begin(), ca.agreed->end());
  secret.insert(secret.end(), transcript.begin(), transcript.end());
  std::array<uint8_t, 32> k{};
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), k.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(secret.data(), secret.size());
  return k;
}

Reply clone_reply(const Command& c, std::span<const uint8_t> body) {
  const size_t room = c.rlen > kCloneHead ? c.rlen - kCloneHead : 0;
  const uint32_t code = body.size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> out = response_header(code);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(body.size()));
  if (code == rc::kOk) w.bytes(body);
  return Reply{code, std::move(out), std::nullopt};
}

// The data of a clone step: `len` bytes after the 28-byte command, beginning with the tag of the
// step that made them.
std::optional<std::span<const uint8_t>> clone_data(const Command& c, size_t step) {
  const uint32_t len = be32_at(c.data, 20);
  if (c.data.size() < 28 + uint64_t{len} || len < 4 || std::memcmp(c.data.data() + 28, kCloneTag[step], 4) != 0) {
    return std::nullopt;
  }
  return std::span(c.data).subspan(28 + 4, len - 4);
}

Reply clone_step(NodeState& st, const Command& c, const Origin&) {
  auto who = officer_of(st, c.data);
  if (!who) return status_only(who.error());
  auto& t = TransportState::of(st);
  CloneState& cs = t.clone;
  using Step = CloneState::Step;
  if (c.opcode == opc::kCloneTargetStage1 && (be32_at(c.data, 8) & kRotateFlag) != 0) {
    // Rotation: a fresh masking key; masked objects sealed before no longer open here.
    auto k = random_secret(32);
    if (!k) return status_only(rc::kFunctionFailed);
    std::array<uint8_t, 32> key{};
    std::copy(k->span().begin(), k->span().end(), key.begin());
    t.set_masking_key(key);
    OPENSSL_cleanse(key.data(), key.size());
    return Reply{rc::kOk, {}, std::nullopt};
  }
  auto out_of_order = [&] {
    cs = CloneState{};
    return status_only(rc::kFunctionNotPermitted);
  };
  // Cloning follows a certificate authentication of the two nodes: its key protects the stages.
  if ((c.opcode == opc::kCloneSourceInit || c.opcode == opc::kCloneTargetInit) && !t.certauth.agreed) {
    cs = CloneState{};
    return status_only(admin_rc::kInvalidCertAuthState);
  }
  switch (c.opcode) {
    case opc::kCloneSourceInit: {
      cs = CloneState{};
      cs.ephemeral = x25519_key();
      if (!cs.ephemeral) return status_only(rc::kFunctionFailed);
      std::vector<uint8_t> body(kCloneTag[0], kCloneTag[0] + 4);
      const auto pub = x25519_public(cs.ephemeral.get());
      body.insert(body.end(), pub.begin(), pub.end());
      cs.transcript = body;
      cs.step = Step::SourceInit;
      cs.session = who->session;
      return clone_reply(c, body);
    }
    case opc::kCloneTargetInit: {
      auto in = clone_data(c, 0);
      if (!in || in->size() != kX25519) return out_of_order();
      cs = CloneState{};
      cs.ephemeral = x25519_key();
      if (!cs.ephemeral) return status_only(rc::kFunctionFailed);
      std::vector<uint8_t> body(kCloneTag[1], kCloneTag[1] + 4);
      const auto pub = x25519_public(cs.ephemeral.get());
      body.insert(body.end(), pub.begin(), pub.end());
      cs.transcript.assign(kCloneTag[0], kCloneTag[0] + 4);
      cs.transcript.insert(cs.transcript.end(), in->begin(), in->end());
      cs.transcript.insert(cs.transcript.end(), body.begin(), body.end());
      cs.peer.assign(in->begin(), in->end());
      cs.step = Step::TargetInit;
      cs.session = who->session;
      return clone_reply(c, body);
    }
    case opc::kCloneSourceStage1: {
      auto in = clone_data(c, 1);
      if (cs.step != Step::SourceInit || cs.session != who->session || !in || in->size() != kX25519) {
        return out_of_order();
      }
      cs.transcript.insert(cs.transcript.end(), kCloneTag[1], kCloneTag[1] + 4);
      cs.transcript.insert(cs.transcript.end(), in->begin(), in->end());
      auto k = agreed_key(t.certauth, cs.ephemeral.get(), *in, cs.transcript);
      if (!k) return out_of_order();
      // The masking key, sealed under the agreed key with the transcript bound in.
      std::vector<uint8_t> purpose(kClonePurpose.begin(), kClonePurpose.end());
      purpose.insert(purpose.end(), cs.transcript.begin(), cs.transcript.end());
      const std::string bound(purpose.begin(), purpose.end());
      std::vector<uint8_t> body(kCloneTag[2], kCloneTag[2] + 4);
      const auto sealed = seal(*k, bound, t.masking_key());
      body.insert(body.end(), sealed.begin(), sealed.end());
      OPENSSL_cleanse(k->data(), k->size());
      cs.step = Step::SourceStaged;
      return clone_reply(c, body);
    }
    case opc::kCloneTargetStage1: {
      auto in = clone_data(c, 2);
      if (cs.step != Step::TargetInit || cs.session != who->session || !in) return out_of_order();
      auto k = agreed_key(t.certauth, cs.ephemeral.get(), cs.peer, cs.transcript);
      if (!k) return out_of_order();
      std::vector<uint8_t> purpose(kClonePurpose.begin(), kClonePurpose.end());
      purpose.insert(purpose.end(), cs.transcript.begin(), cs.transcript.end());
      const std::string bound(purpose.begin(), purpose.end());
      auto masking = open_sealed(*k, bound, *in);
      OPENSSL_cleanse(k->data(), k->size());
      if (!masking || masking->size() != 32) return out_of_order();
      std::array<uint8_t, 32> key{};
      std::copy(masking->span().begin(), masking->span().end(), key.begin());
      t.set_masking_key(key);
      OPENSSL_cleanse(key.data(), key.size());
      cs = CloneState{};
      // The last stage hands the host nothing to keep.
      return clone_reply(c, {});
    }
    default:
      return out_of_order();
  }
}

}  // namespace

void register_backup_commands(CommandTable& t) {
  t.add({opc::kCloneSourceInit, "clone_source_init", fitted<clone_step>, true});
  t.add({opc::kCloneTargetInit, "clone_target_init", fitted<clone_step>, true});
  t.add({opc::kCloneSourceStage1, "clone_source_stage1", fitted<clone_step>, true});
  t.add({opc::kCloneTargetStage1, "clone_target_stage1", fitted<clone_step>, true});
  t.add({opc::kWrapKbk, "wrap_kbk", fitted<wrap_kbk>, true});
  t.add({opc::kUnwrapKbk, "unwrap_kbk", fitted<unwrap_kbk>, true, 0, true});
  t.add({opc::kBackupBegin, "backup_begin", fitted<backup_begin>, true});
  t.add({opc::kBackupConfig, "backup_config", fitted<backup_config>, true});
  t.add({opc::kBackupHsmConfig, "backup_hsm_config", fitted<backup_config>, true});
  t.add({opc::kBackupUsers, "backup_users", fitted<backup_users>, true});
  t.add({opc::kBackupHsmUsers, "backup_hsm_users", fitted<backup_users>, true});
  t.add({opc::kBackupEnd, "backup_end", fitted<backup_end>, true});
  t.add({opc::kBackupHsmEnd, "backup_hsm_end", fitted<backup_end>, true});
  t.add({opc::kRestoreBegin, "restore_begin", fitted<restore_begin>, true});
  t.add({opc::kRestoreConfig, "restore_config", fitted<restore_config>, true});
  t.add({opc::kRestoreUsers, "restore_users", fitted<restore_users>, true});
  t.add({opc::kRestoreEnd, "restore_end", fitted<restore_end>, true});
  t.add({opc::kRestoreHsmEnd, "restore_hsm_end", fitted<restore_end>, true});
  t.add({opc::kRestoreHsmUsers, "restore_hsm_users", fitted<restore_users>, true});
  t.add({opc::kRestoreHsmConfig, "restore_hsm_config", fitted<restore_config>, true});
  t.add({opc::kBackupKey, "backup_key", fitted<backup_key>, true});
  t.add({opc::kRestoreKey, "restore_key", fitted<restore_key>, true});
  t.add({opc::kBackupObject, "backup_object", fitted<backup_objects>, true});
  t.add({opc::kRestoreObject, "restore_object", fitted<restore_objects>, true});
  t.add({opc::kStoreKbkShare, "store_kbk_share", fitted<store_kbk_share>, true, 0, true});
  t.add({opc::kSetKbkPrimary, "set_kbk_primary", fitted<set_kbk_primary>, true});
  t.add({opc::kGetKbkSlotInfo, "get_kbk_slot_info", fitted<kbk_slot_info>, true});
  t.add({opc::kKeyExchangeSource, "key_exchange_source", fitted<key_exchange_source>, true, opc::kKeyExchangeClass});
  t.add({opc::kKeyExchangeTarget, "key_exchange_target", fitted<key_exchange_target>, true, opc::kKeyExchangeClass, true});
}

}  // namespace hsm_sim
