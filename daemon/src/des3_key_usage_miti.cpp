#include "des3_key_usage_miti.h"

#include <pthread.h>

#include <list>

#include "ha_ops.h"
#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"
#include "vorlin/wire.hpp"

namespace {

enum miti_state : uint32_t { MITIGATION_3DES_KEY_USAGE_INVALID = 0, MITIGATION_3DES_KEY_USAGE_INITIATED = 1 };

struct mitigation_3des_key_usage_info_t {
  uint64_t key_handle;
  uint32_t node_id;
  miti_state state;
  struct timespec req_time;
};

pthread_mutex_t mitigation_3des_key_usage_lock = PTHREAD_MUTEX_INITIALIZER;
// Newest first.
std::list<mitigation_3des_key_usage_info_t> mitigation_3des_key_usage_list;
bool g_checked = false;
struct timespec g_last_check {};
des3_miti_sender g_sender = nullptr;

// The engine's clock (monotonic in the daemon, a fake one in tests).
struct timespec now_ts() {
  struct timeval tv {};
  ha_io().now(&tv);
  return {tv.tv_sec, tv.tv_usec * 1000};
}

long whole_seconds_between(const struct timespec& from, const struct timespec& to) {
  long s = to.tv_sec - from.tv_sec;
  if (to.tv_nsec < from.tv_nsec) --s;
  return s;
}

// The caller holds the lock.
bool inprogress_no_lock(uint64_t key, uint32_t node) {
  for (const auto& e : mitigation_3des_key_usage_list)
    if (e.state == MITIGATION_3DES_KEY_USAGE_INITIATED && e.key_handle == key && e.node_id == node) return true;
  return false;
}

uint32_t node_of(server_data_t* s) {
  PthreadLock g(&s->synclock);
  return s->nodeid;
}

unsigned long printed(uint64_t key) { return static_cast<unsigned long>(key & ~uint64_t{0x20000}); }

}  // namespace

void set_des3_miti_sender(des3_miti_sender fn) { g_sender = fn; }

void encode_3des_miti_info(uint64_t key_handle, const struct timespec& t, uint8_t out[k3desMitiInfoSize]) {
  orv::put_le64(out, key_handle);
  orv::put_le64(out + 8, static_cast<uint64_t>(t.tv_sec));
  orv::put_le64(out + 16, static_cast<uint64_t>(t.tv_nsec));
}

void initiate_3des_key_usage_mitigation(uint64_t key_handle, uint32_t app_sess_handle, server_data_t* server) {
  if (key_handle == 0 || server == nullptr) return;
  PthreadLock g(&mitigation_3des_key_usage_lock);
  const uint32_t node = node_of(server);
  if (inprogress_no_lock(key_handle, node)) return;
  const struct timespec t = now_ts();
  uint32_t key_node = 0;
  const int kind = is_session_key(key_handle, app_sess_handle, &key_node);
  if (kind != 0) {
    // The masked refresh of a session key on its server is not built: the key is left as it is.
    DLOG_INF("3des key usage mitigation of session key %lu not started\n", printed(key_handle));
    return;
  }
  {
    PthreadLock sl(&server->synclock);
    if (server->conn_state != LOGIN_TRUE) return;
  }
  uint8_t msg[QYV_MSG_FIXED_SIZE + k3desMitiInfoSize] = {};
  qyv_msg_fixed h{};
  h.in_len = k3desMitiInfoSize;
  h.opcode = 0;
  h.pending_req.data = key_handle;
  h.inconnid = ~uint64_t{0};
  h.msg_type = D2S_INIT_3DES_KEY_USAGE_MITIGATION;
  vorlin::wire::write_header(h, msg);
  encode_3des_miti_info(key_handle, t, msg + QYV_MSG_FIXED_SIZE);
  if (g_sender == nullptr || !g_sender(server, msg, sizeof msg)) {
    DLOG_ERR("Failed to add msg to evbuffer\n");
    return;
  }
  mitigation_3des_key_usage_list.push_front({key_handle, node, MITIGATION_3DES_KEY_USAGE_INITIATED, t});
  DLOG_INF("Started 3DES mitigation process for key:%lu on node:%d\n", static_cast<unsigned long>(key_handle),
           static_cast<int>(node));
}

void handle_3des_key_usage_mitigation_msg(const uint8_t* msg, server_data_t* server, int msg_len,
                                          const qyv_msg_fixed* header) {
  if (msg == nullptr || server == nullptr || header == nullptr || msg_len != static_cast<int>(k3desMitiInfoSize))
    return;
  const uint64_t key = orv::get_le64(msg);
  const auto sec = static_cast<time_t>(orv::get_le64(msg + 8));
  const auto nsec = static_cast<long>(orv::get_le64(msg + 16));
  const uint32_t node = node_of(server);
  {
    PthreadLock g(&mitigation_3des_key_usage_lock);
    for (auto it = mitigation_3des_key_usage_list.begin(); it != mitigation_3des_key_usage_list.end(); ++it) {
      if (it->state == MITIGATION_3DES_KEY_USAGE_INITIATED && it->key_handle == key && it->node_id == node &&
          it->req_time.tv_sec == sec && it->req_time.tv_nsec == nsec) {
        mitigation_3des_key_usage_list.erase(it);
        break;
      }
    }
  }
  if (header->status == 0) {
    delete_key_tokens_on_node(node, key);
    DLOG_INF("Completed 3DES mitigation process for key:%lu on node:%d\n", printed(key), static_cast<int>(node));
  } else {
    DLOG_ERR("3DES mitigation failed for key:%lu on node:%d with status:%u\n", printed(key), static_cast<int>(node),
             header->status);
  }
}

bool is_3des_key_usage_miti_inprogress(uint64_t key_hdl, uint32_t node_id) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  return inprogress_no_lock(key_hdl, node_id);
}

bool check_3des_key_usage_mitigation(uint64_t key_hdl) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  for (const auto& e : mitigation_3des_key_usage_list)
    if (e.state == MITIGATION_3DES_KEY_USAGE_INITIATED && e.key_handle == key_hdl) return true;
  return false;
}

uint32_t get_3des_key_usage_servers_to_exclude(uint64_t key_handle) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  uint32_t mask = 0;
  for (const auto& e : mitigation_3des_key_usage_list)
    if (e.state == MITIGATION_3DES_KEY_USAGE_INITIATED && e.key_handle == key_handle) mask |= 1u << (e.node_id & 31);
  return mask;
}

void daemon_check_3des_key_usage_mitigation_status() {
  const struct timespec now = now_ts();
  if (g_checked && whole_seconds_between(g_last_check, now) < k3desMitiCheckSeconds) return;
  {
    PthreadLock g(&mitigation_3des_key_usage_lock);
    mitigation_3des_key_usage_list.remove_if([&](const mitigation_3des_key_usage_info_t& e) {
      return e.state == MITIGATION_3DES_KEY_USAGE_INITIATED &&
             whole_seconds_between(e.req_time, now) > k3desMitiExpirySeconds;
    });
  }
  g_last_check = now;
  g_checked = true;
}

void del_3des_key_usage_mitigation_info(uint64_t key_hdl, uint32_t node_id) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  for (auto it = mitigation_3des_key_usage_list.begin(); it != mitigation_3des_key_usage_list.end(); ++it) {
    if (it->state == MITIGATION_3DES_KEY_USAGE_INITIATED && it->key_handle == key_hdl && it->node_id == node_id) {
      mitigation_3des_key_usage_list.erase(it);
      return;
    }
  }
}

void del_server_3des_key_usage_mitigation_list(uint32_t node_id) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  mitigation_3des_key_usage_list.remove_if([&](const mitigation_3des_key_usage_info_t& e) { return e.node_id == node_id; });
}

size_t des3_miti_entries() {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  return mitigation_3des_key_usage_list.size();
}

void clear_3des_key_usage_mitigation_list() {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  mitigation_3des_key_usage_list.clear();
  g_checked = false;
}
