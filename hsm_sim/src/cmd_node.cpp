// Node settings: the node id (47), which an officer sets (0 to 31); the partition information
// shows it.
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

constexpr uint16_t kSetNodeId = 47;
constexpr uint32_t kMaxNodeId = 31;

// The request must be exactly 24 bytes: 12 skipped, the session handle, 4 skipped, then the node
// id. The handle is masked before the lookup.
Reply set_node_id(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  uint32_t node_id = 0;
  if (c.data.size() != 24 || !r.skip(12) || !r.u32be(handle) || !r.skip(4) || !r.u32be(node_id)) {
    return status_only(rc::kInvalidInput);
  }
  auto logged = st.logged_in_app(handle & kHandleMask);
  if (!logged) return status_only(logged.error());
  const uint32_t type = (*logged)->login_type;
  // The login type is judged before the range, so a session with another login type gets
  // kCoNotLoggedIn even for an id such as 32.
  if (type != user_type::kCryptoOfficer && type != user_type::kPco) return status_only(rc::kCoNotLoggedIn);
  if (node_id > kMaxNodeId) return status_only(rc::kInvalidInput);
  // This is reached only after every check has passed, so a refused command leaves the old id in
  // place.
  st.cfg.node_id = node_id;
  return status_only(rc::kOk);
}

}  // namespace

void register_node_commands(CommandTable& t) { t.add({kSetNodeId, "set_node_id", set_node_id}); }

}  // namespace hsm_sim
