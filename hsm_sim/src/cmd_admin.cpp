// HSM administration: initialisation (the 168-byte record sets label, FIPS state, password lengths
// and the login-failure limit) and its completion, zeroisation, shutdown, the FIPS self-test,
// configuration values, the pre-generation cache, the slave configuration, M values, the label,
// the firmware version and policies. Changes need a logged-in crypto officer; reads a session.
#include <fmt/format.h>

#include <algorithm>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using namespace admin_op;

// Smallest full init command. The 168-byte record at offset 20 ends at 188, so this minimum also
// keeps the span over it in range.
constexpr size_t kInitCommand = 220;
constexpr size_t kConfigAt = 20;

// Runs `f` for a logged-in officer, else answers the refusal.
template <typename F>
Reply as_officer(NodeState& st, const Command& c, F&& f) {
  // The callback runs only when officer_of accepts the caller. Handlers that answer through bare()
  // call officer_of themselves, since a refusal here goes through status_only().
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  return f(*caller);
}

Reply ok() { return status_only(rc::kOk); }

Reply init_token(NodeState& st, const Command& c, const Origin&) {
  // The other request form is told apart by its exact size and must be caught first, because 212
  // bytes would fail the 220-byte minimum below.
  if (c.data.size() == 212) return init_shell_form(st, c);
  return as_officer(st, c, [&](const Caller&) {
    if (c.data.size() < kInitCommand) return status_only(rc::kInvalidInput);
    const std::span<const uint8_t> cfg(c.data.data() + kConfigAt, 168);
    orv::WireReader r(cfg);
    uint32_t fips = 0, fail = 0, max_pw = 0, min_pw = 0;
    std::span<const uint8_t> group, label;
    // Offsets within the record: FIPS state 0, failure limit 32, maximum and minimum password
    // length 52 and 56, group 64, label 96 to 145. The last 22 bytes are not read.
    if (!r.u32be(fips) || !r.skip(28) || !r.u32be(fail) || !r.skip(16) || !r.u32be(max_pw) || !r.u32be(min_pw) ||
        !r.skip(4) || !r.bytes(32, group) || !r.bytes(50, label)) {
      return status_only(rc::kInvalidInput);
    }
    // A zero limit or length keeps the node's current value (a board file need not name them).
    if (fail == 0) fail = st.settings.login_fail_limit;
    if (max_pw == 0) max_pw = st.settings.max_password_length;
    if (min_pw == 0) min_pw = st.settings.min_password_length;
    // Checked after the zeros are replaced, so a length sent alone is compared with the current
    // value of the other: a minimum of 12 is refused while the kept maximum is 10.
    if ((fips != 0 && fips != 2 && fips != 3) || fail > 20 || min_pw > max_pw || max_pw > 32)
      return status_only(rc::kInvalidInput);
    // State is changed only from here on, so a refused request leaves the earlier settings whole.
    AdminState& a = AdminState::of(st);
    st.cfg.fips_state = static_cast<uint8_t>(fips);
    st.cfg.label = text_field(label);
    st.settings.login_fail_limit = fail;
    st.settings.min_password_length = min_pw;
    st.settings.max_password_length = max_pw;
    a.group_id = text_field(group);
    a.initialised = true;
    return ok();
  });
}

// Completing the initialisation of a zeroised partition needs its first officer, made since (the
// initial administrator does not count).
Reply init_done(NodeState& st, const Command& c, const Origin&) {
  return as_officer(st, c, [&](const Caller&) {
    AdminState& a = AdminState::of(st);
    // Looks for a user of the pre-officer type under an id other than the initial administrator's.
    const bool has_pco = std::any_of(st.users.begin(), st.users.end(), [&](const auto& u) {
      return u.second.type == user_type::kPreOfficer && u.first != st.initial_admin.id;
    });
    // The officer is demanded only while needs_pre_officer is set. Success clears it, so repeating
    // the command passes until the flag is set again.
    if (a.needs_pre_officer && !has_pco) return status_only(rc::kCoNotLoggedIn);
    a.needs_pre_officer = false;
    return ok();
  });
}

// Serves both the plain and the vendor zeroize opcodes; the clearing itself is done by
// AdminState::zeroise.
Reply zeroize(NodeState& st, const Command& c, const Origin&) {
  return as_officer(st, c, [&](const Caller&) {
    AdminState::of(st).zeroise(st);
    return ok();
  });
}

Reply shutdown(NodeState& st, const Command& c, const Origin&) {
  // Answers success to an officer and changes no state.
  return as_officer(st, c, [&](const Caller&) { return ok(); });
}

// The reply reflects the officer check alone, with no test run here.
Reply invoke_fips(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  return bare(caller ? rc::kOk : caller.error());
}

Reply set_hsm_config(NodeState& st, const Command& c, const Origin&) {
  return as_officer(st, c, [&](const Caller&) {
    if (c.data.size() < 28) return status_only(rc::kInvalidInput);
    const uint32_t key = be32_at(c.data, 20), value = be32_at(c.data, 24);
    // Every key is stored as given, but only key 3 also takes effect in the settings: key 3 with
    // value 5 makes the login-failure limit 5.
    AdminState::of(st).config_values[key] = value;
    if (key == 3) st.settings.login_fail_limit = value;  // the login-failure limit
    return ok();
  });
}

Reply set_pregen_cache(NodeState& st, const Command& c, const Origin&) {
  return as_officer(st, c, [&](const Caller&) {
    if (c.data.size() < 64) return status_only(rc::kInvalidInput);
    const uint32_t len = be32_at(c.data, 52 + 8);
    // The length at offset 60 counts 12 bytes more than the template that starts at 64. A 100-byte
    // command carries 36 template bytes and must say 48. Testing for less than 12 first keeps the
    // subtraction from wrapping; exactly 12 stores an empty template.
    if (len < 12 || len - 12 != c.data.size() - 64) return status_only(rc::kInvalidInput);
    AdminState::of(st).pregen_template.assign(c.data.begin() + 64, c.data.end());
    return ok();
  });
}

// Serves two opcodes: the size query returns the count alone, the value query the count and the
// template.
Reply get_pregen_cache(NodeState& st, const Command& c, const Origin&) {
  const std::string& t = AdminState::of(st).pregen_template;
  const bool with_value = c.opcode == kGetPregenCacheValue;
  const uint32_t n = static_cast<uint32_t>(t.size());
  // The 20 bytes are the response header and the count, so a 36-byte template needs room for 56. A
  // smaller buffer still receives the header and count, cut to its size, with kResultSize.
  if (with_value && c.rlen < 20 + t.size()) {
    std::vector<uint8_t> out = response_header(rc::kResultSize, 0, n, n);
    orv::WireWriter(out).u32be(n);
    out.resize(std::min<size_t>(out.size(), c.rlen));
    return Reply{rc::kResultSize, std::move(out)};
  }
  std::vector<uint8_t> out = response_header(rc::kOk, 0, n, n);
  orv::WireWriter w(out);
  w.u32be(n);
  if (with_value) w.raw(t.data(), t.size());
  return Reply{rc::kOk, std::move(out)};
}

Reply rsa_cache_size(NodeState&, const Command&, const Origin&) {
  // The figures are fixed and do not follow node state. The 12 in the header covers the three
  // counts, not the zero word before them.
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 12, 12);
  orv::WireWriter(out).u32be(0).u32be(16).u32be(8).u32be(4);  // RSA 2048, 3072, 4096 keys ready
  return Reply{rc::kOk, std::move(out)};
}

Reply slave_config(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return bare(caller.error());
  // The setting travels in the command's param2, not in its data.
  AdminState::of(st).slave_config = c.param2;
  return bare(rc::kOk);
}

Reply get_m_value(NodeState& st, const Command& c, const Origin&) {
  if (c.data.size() < 20) return status_only(rc::kInvalidInput);
  const uint32_t service = be32_at(c.data, 16);
  const auto& m = AdminState::of(st).m_values;
  // A service without an entry reads as 0 with an OK status, and find() avoids adding one.
  const auto it = m.find(service);
  // The M value travels in the low byte of ulTotalSize.
  return Reply{rc::kOk, response_header(rc::kOk, 0, it == m.end() ? 0 : it->second, 0)};
}

Reply set_m_value(NodeState& st, const Command& c, const Origin&) {
  return as_officer(st, c, [&](const Caller&) {
    if (c.data.size() < 20) return status_only(rc::kInvalidInput);
    const uint32_t m = be32_at(c.data, 0), service = be32_at(c.data, 16);
    // The limit of 8 also makes the narrowing to one byte lossless. Zero is stored like other
    // values and reads back the same as no entry.
    if (m > 8) return status_only(rc::kInvalidInput);
    AdminState::of(st).m_values[service] = static_cast<uint8_t>(m);
    return ok();
  });
}

Reply get_label(NodeState& st, const Command&, const Origin&) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  // Cutting the label to 49 characters leaves at least one byte of the 50-byte field beyond the
  // text.
  put_text(w, st.cfg.label.substr(0, 49), 50);
  return Reply{rc::kOk, std::move(out)};
}

Reply get_version(NodeState&, const Command& c, const Origin&) {
  std::string v = fmt::format("{}.{:02}.{:02}", 3, 4, 5);
  std::vector<uint8_t> out(v.begin(), v.end());
  // The text is "3.04.05"; the reply is padded with zeros or cut to the caller's length, at most
  // 32 bytes. A length of 4 gives "3.04".
  out.resize(std::min<size_t>(c.rlen, 32), 0);
  return Reply{rc::kOk, std::move(out)};
}

// Policies: entries of id u32, value kind u32 (1: one byte, 4: a 32-bit mask) and the value,
// all big-endian.
Reply set_policy(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return bare(caller.error());
  if (c.data.size() < 72) return bare(rc::kInvalidInput);
  const uint32_t id = be32_at(c.data, 64), len = be32_at(c.data, 68);
  const uint32_t type = id >> 8;
  // The length must match the bytes present and be 1 or 4. The id's upper bits select a type from
  // 0 to 2, and type 0 allows only ids 1 to 11: id 12 is refused, while 0x0105 passes as type 1.
  if (len != c.data.size() - 72 || (len != 1 && len != 4) || type > 2 || (type == 0 && (id == 0 || id > 11)))
    return bare(rc::kInvalidInput);
  // Replaces the value held earlier under the same id.
  AdminState::of(st).policies[id].assign(c.data.begin() + 72, c.data.end());
  return bare(rc::kOk);
}

Reply get_policy_set(NodeState& st, const Command& c, const Origin&) {
  const auto& p = AdminState::of(st).policies;
  std::vector<uint8_t> entries;
  orv::WireWriter e(entries);
  for (const auto& [id, v] : p) e.u32be(id).u32be(static_cast<uint32_t>(v.size())).bytes(v);
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  // Eight bytes lead the reply: policy count, total entry bytes and four zeros.
  w.u16be(static_cast<uint16_t>(p.size())).u16be(static_cast<uint16_t>(entries.size())).zeros(4);
  // Room for no more than the lead is treated as a size query and answered with OK, so this test
  // must come before the size refusal.
  if (c.rlen <= 8) return Reply{rc::kOk, std::move(out)};
  // A one-byte policy takes 9 bytes and a mask 12, so one of each needs 8 + 21 = 29. With less,
  // the caller gets the lead alone and can read the needed size from it.
  if (c.rlen < 8 + entries.size()) {
    out.resize(std::min<size_t>(out.size(), c.rlen));
    return Reply{rc::kResultSize, std::move(out)};
  }
  w.bytes(entries);
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

void register_admin_commands(CommandTable& t) {
  t.add({kZeroize, "zeroize", zeroize});
  t.add({kInitToken, "init token", init_token});
  t.add({kVendorZeroize, "vendor zeroize", zeroize});
  t.add({kSetPolicy, "set policy", set_policy});
  // The entries here with a trailing true are the ones whose handlers read c.rlen themselves.
  t.add({kGetPolicySet, "get policy set", get_policy_set, true});
  t.add({kInitDone, "init done", init_done});
  t.add({kGetVersion, "firmware version", get_version, true});
  t.add({kSlaveConfig, "slave config", slave_config});
  t.add({kInvokeFips, "invoke FIPS self-test", invoke_fips});
  t.add({kGetMValue, "get M value", get_m_value});
  t.add({kSetMValue, "set M value", set_m_value});
  t.add({kGetHsmLabel, "HSM label", get_label});
  t.add({kSetHsmConfig, "set HSM config", set_hsm_config});
  t.add({kShutdown, "shutdown", shutdown});
  t.add({kRsaCacheSize, "RSA cache size", rsa_cache_size});
  t.add({kSetPregenCache, "set pre-generation cache", set_pregen_cache});
  t.add({kGetPregenCacheSize, "pre-generation cache size", get_pregen_cache, true});
  t.add({kGetPregenCacheValue, "pre-generation cache value", get_pregen_cache, true});
}

}  // namespace hsm_sim
