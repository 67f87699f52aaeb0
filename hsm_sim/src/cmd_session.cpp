// Applications and sessions: initialise and finalise an application, open, close and authorise
// sessions.
#include <openssl/rand.h>

#include <array>

#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

// Keeps the node's tables of applications and sessions, st.apps and st.sessions, through five
// command handlers that parse c.data and answer with a status or a small reply. An application
// takes a free slot and its id is the slot shifted left by 14; a session handle is that id with a
// per-application number in the low bits. So app_initialize has to come before open_session, and
// authorize_session works on sessions already opened. Finalising and closing hand the cleanup to
// st.remove_app and st.remove_session.
Reply app_initialize(NodeState& st, const Command& c, const Origin& o) {
  if (c.data.size() != 32) return status_only(rc::kInvalidInput);
  uint32_t slot = 0;
  // Slots count from 1, so no application gets id 0, which open_session refuses. The lowest free
  // one wins: with slots 1 and 3 taken, slot 2 gives id 0x8000.
  for (uint32_t s = 1; s <= kMaxAppSlots; ++s) {
    if (!st.apps.contains(s << 14)) {
      slot = s;
      break;
    }
  }
  if (slot == 0) return status_only(rc::kMaxAppsReached);
  NodeState::App a;
  a.id = slot << 14;
  a.nonce = random_u32();
  a.conn = o.conn;
  st.apps[a.id] = a;
  std::vector<uint8_t> out = response_header(rc::kOk, a.nonce);
  orv::WireWriter(out).u32be(a.id);
  return Reply{rc::kOk, std::move(out)};
}

Reply app_finalize(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint32_t app = 0;
  if (c.data.size() < 24 || !r.skip(16) || !r.u32be(app)) return status_only(rc::kInvalidInput);
  app &= kAppMask;
  if (!st.apps.contains(app)) return status_only(rc::kAppNotInitialized);
  st.remove_app(app);
  return status_only(rc::kOk);
}

Reply open_session(NodeState& st, const Command& c, const Origin& o) {
  orv::WireReader r(c.data);
  uint32_t nonce = 0, type = 0, app_id = 0;
  uint16_t slot = 0;
  if (c.data.size() != 36 || !r.skip(12) || !r.u32be(nonce) || !r.u32be(type) || !r.u16be(slot) ||
      !r.skip(6) || !r.u32be(app_id)) {
    return status_only(rc::kInvalidInput);
  }
  auto it = st.apps.find(app_id & kAppMask);
  if ((app_id & kAppMask) == 0 || it == st.apps.end()) return status_only(rc::kAppNotInitialized);
  NodeState::App& a = it->second;
  // Both limits are tested before next_session moves or anything is stored, so a refused open uses
  // up no session number.
  if (a.next_session > kMaxSessionsPerApp || st.sessions.size() >= kMaxSessionsPerNode) {
    return status_only(rc::kMaxSessions);
  }
  NodeState::Session s;
  // Application 0x8000 with next_session 5 yields handle 0x8005 and leaves 6 for the next open.
  // The number has to stay below 1 << 14, or it would run into the slot bits.
  s.handle = a.id | a.next_session++;
  s.app = a.id;
  s.conn = o.conn;
  st.sessions[s.handle] = s;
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

Reply close_session(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  if (c.data.size() < 20 || !r.skip(12) || !r.u32be(handle)) return status_only(rc::kInvalidInput);
  handle &= kHandleMask;
  if (!st.sessions.contains(handle)) return status_only(rc::kSessionHandleInvalid);
  st.remove_session(handle);
  return status_only(rc::kOk);
}

Reply authorize_session(NodeState& st, const Command& c, const Origin& o) {
  orv::WireReader r(c.data);
  uint32_t master = 0, target = 0;
  if (c.data.size() != 24 || !r.skip(12) || !r.u32be(master) || !r.skip(4) || !r.u32be(target)) {
    return status_only(rc::kInvalidInput);
  }
  master &= kHandleMask;
  target &= kHandleMask;
  auto m = st.sessions.find(master);
  auto t = st.sessions.find(target);
  // The end() tests stand before the dereferences and must stay there. All these failures share
  // one status, so the caller does not learn which condition failed.
  if (o.e2e_session == 0 || m == st.sessions.end() || t == st.sessions.end() || !m->second.e2e ||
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

}  // namespace

void register_session_commands(CommandTable& t) {
  t.add({op::kAppInitialize, "app_initialize", app_initialize});
  t.add({op::kAppFinalize, "app_finalize", app_finalize});
  t.add({op::kOpenSession, "open_session", open_session});
  t.add({op::kCloseSession, "close_session", close_session});
  t.add({op::kAuthorizeSession, "authorize_session", authorize_session});
}

}  // namespace hsm_sim
