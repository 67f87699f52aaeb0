/*
 * Keeps one node's administrative state and supplies the helpers its command handlers share. The
 * state hangs off NodeState and is built by the first AdminState::of call, which also snapshots
 * the configuration; zeroise later rebuilds partitions, limits and label from that snapshot. The
 * audit log is a sliding window whose record numbers keep rising as old records drop out. The
 * remaining functions check the caller, read input fields or lay out reply bytes, reaching the
 * state through of again.
 */
#include "admin_state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

// The first call must come before anything edits st.cfg or st.settings, because the values found
// then are what zeroise restores.
AdminState& AdminState::of(NodeState& st) {
  AdminState& a = st.ext<AdminState>();
  if (!a.made) {
    a.made = true;
    a.original_cfg = st.cfg;
    a.original_settings = st.settings;
    a.kek_method = st.cfg.kek_method;
    Partition p;
    p.name = st.cfg.partition;
    a.partitions.push_back(std::move(p));
  }
  return a;
}

// The pointer goes into the partitions vector, so adding or removing a partition can invalidate
// it.
Partition* AdminState::partition(const std::string& name) {
  for (auto& p : partitions)
    if (p.name == name) return &p;
  return nullptr;
}

void AdminState::zeroise(NodeState& st) {
  KeyStore::of(st).zeroise();
  // Hashes are overwritten before the clear, which would free their memory with the contents
  // intact.
  for (auto& [id, u] : st.users) OPENSSL_cleanse(u.hash.data(), u.hash.size());
  st.users.clear();
  NodeState::User admin = st.initial_admin;
  st.users.emplace(admin.id, admin);
  // The counter never moves back: with next id 9 and administrator id 1 it stays 9, so ids of
  // erased users are not handed out again.
  st.next_user_id = std::max(st.next_user_id, admin.id + 1);
  // Applications stay registered and lose only their login. The audit log is likewise left alone,
  // so its numbering continues.
  for (auto& [id, app] : st.apps) {
    app.logged_in = false;
    app.login_user = 0;
    app.login_type = 0;
  }
  st.cfg.label = original_cfg.label;
  st.cfg.fips_state = kFipsZeroised;
  st.settings.login_fail_limit = original_settings.login_fail_limit;
  st.settings.min_password_length = original_settings.min_password_length;
  st.settings.max_password_length = original_settings.max_password_length;
  for (auto& p : partitions) OPENSSL_cleanse(p.private_data.data(), p.private_data.size());
  partitions.clear();
  Partition p;
  p.name = original_cfg.partition;
  partitions.push_back(std::move(p));
  for (auto& [name, d] : pending_data) OPENSSL_cleanse(d.bytes.data(), d.bytes.size());
  pending_data.clear();
  policies.clear();
  config_values.clear();
  m_values.clear();
  fixed_key_fingerprint.fill(0);
  pregen_template.clear();
  initialised = false;
  group_id.clear();
  fw = Update{};
  smapp = Update{};
  stored_certs.clear();
  init_flags = cloning = cert_auth = 0;
  needs_pre_officer = false;
  kek_method = original_cfg.kek_method;
  kek.wipe();
  kek_key.reset();
}

void AdminState::audit(NodeState& st, const Command& c, uint32_t code) {
  std::array<uint8_t, kAuditRecordSize> rec{};
  // With first number 1 and 8192 records held, the new one gets 8193; the oldest is then dropped
  // and the first number becomes 2.
  const uint64_t number = audit_first + audit_log.size();
  uint32_t user = 0, type = 0;
  if (const NodeState::App* app = st.app_of_session(c.sess_handle); app && app->logged_in) {
    user = app->login_user;
    type = app->login_type;
  }
  // The fields fill 44 of the 128 bytes, big-endian; the rest stays zero.
  orv::WireWriter w(std::span<uint8_t>(rec.data(), rec.size()));
  w.u64be(number)
      .u64be(static_cast<uint64_t>(std::time(nullptr)))
      .u16be(c.opcode)
      .u16be(c.command_type)
      .u32be(code)
      .u32be(c.sess_handle & kHandleMask)
      .u32be(user)
      .u32be(type)
      .u32be(st.cfg.node_id)
      .u32be(c.dlen);
  audit_log.push_back(rec);
  if (audit_log.size() > kMaxAuditRecords) {
    audit_log.pop_front();
    ++audit_first;
  }
}

std::optional<std::vector<uint8_t>> AdminState::audit_range(uint64_t from, uint64_t to) const {
  // The whole range is refused if any record in it is missing: with first number 5 and 10 records,
  // 14 is the last accepted end.
  if (from == 0 || from < audit_first || to < from || to >= audit_first + audit_log.size()) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve((to - from + 1) * kAuditRecordSize);
  for (uint64_t n = from; n <= to; ++n) {
    const auto& r = audit_log[n - audit_first];
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

std::expected<Caller, uint32_t> officer_of(NodeState& st, const Command& c) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return caller;
  if (!caller->officer() && caller->user_type != user_type::kPreOfficer) return std::unexpected(rc::kCoNotLoggedIn);
  return caller;
}

// A result of 0 can mean a stored zero or input that is too short.
uint32_t be32_at(const std::vector<uint8_t>& d, size_t at) {
  orv::WireReader r(d);
  uint32_t v = 0;
  if (!r.skip(at) || !r.u32be(v)) return 0;
  return v;
}

Reply bare(uint32_t code) { return Reply{code, {}}; }

void put_partition_record(orv::WireWriter& w, NodeState& st, const Partition& p, uint8_t status) {
  const AdminState& a0 = AdminState::of(st);
  put_text(w, p.name, 16);
  w.u8(status).zeros(3);
  const uint32_t sessions = static_cast<uint32_t>(st.sessions.size());
  w.u32be(st.settings.max_password_length).u32be(st.settings.min_password_length);
  w.u32be(sessions).u32be(sessions).u32be(0);
  w.u16be(static_cast<uint16_t>(st.settings.max_users));
  // Free user slots; the min stops the unsigned subtraction wrapping, so 12 users against a limit
  // of 10 give 0.
  w.u16be(static_cast<uint16_t>(st.settings.max_users - std::min<size_t>(st.users.size(), st.settings.max_users)));
  w.u8(0).u8(0).u8(1).u8(1);         // status bits, reserved, key import, key export
  w.u8(st.cfg.fips_state).zeros(3);  // FipsState at record offset 48
  w.u32be(p.size1 ? p.size1 : 100000).u32be(0).u32be(0).u32be(0).u32be(p.size3 ? p.size3 : 1024).u32be(0);
  w.u8(1).zeros(7);
  w.u8(a0.init_flags).u8(a0.cloning).u8(static_cast<uint8_t>(a0.kek_method)).u8(a0.cert_auth);
  w.u16be(0).zeros(5).u8(0);  // N value, M values
  w.u32be(st.cfg.node_id);
  auto* a = &AdminState::of(st);
  put_text(w, a->group_id.empty() ? "group0" : a->group_id, 32);
  // The fields before this take 132 bytes; 8 and 108 more complete the 248-byte record.
  w.bytes(a->fixed_key_fingerprint).zeros(108);
}

// Uses find so that a lookup adds no empty entry; the pointer lasts until that entry is removed.
const std::vector<uint8_t>* stored_certificate(NodeState& st, uint32_t type) {
  AdminState& a = AdminState::of(st);
  auto it = a.stored_certs.find(type);
  return it == a.stored_certs.end() ? nullptr : &it->second;
}

bool partition_exists(NodeState& st, const std::string& name) {
  return AdminState::of(st).partition(name) != nullptr;
}

}  // namespace hsm_sim
