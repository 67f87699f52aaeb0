/*
 * Tracks 3DES key usage mitigations by key handle and server node, from request to answer or
 * expiry. A session key is extracted masked and then inserted again on the same server; a key of
 * the other kind is handled by one daemon message that carries the start time. An entry in the
 * shared list marks a mitigation as under way, blocks a second start for the same key and node,
 * and feeds the query functions. Success deletes the key's tokens on that node. One mutex guards
 * the list, and counts of outstanding inserts are taken back after it is released.
 */
#include "des3_key_usage_miti.h"

#include <pthread.h>

#include <list>
#include <utility>
#include <vector>

#include "app_route.h"
#include "ha_ops.h"
#include "key_ha_ops.h"
#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/wire.hpp"

namespace {

constexpr uint32_t kMaskedObjectOffset = 20;  // response header and ulObjectLen

enum miti_state : uint32_t { MITIGATION_3DES_KEY_USAGE_INVALID = 0, MITIGATION_3DES_KEY_USAGE_INITIATED = 1 };

// One mitigation, identified by key_handle and node_id together. req_time serves twice: the sweep
// measures the entry's age from it, and the answer to a daemon message must repeat it to match.
struct mitigation_3des_key_usage_info_t {
  uint64_t key_handle;
  uint32_t node_id;
  miti_state state;
  struct timespec req_time;
  // A session key's insert counted as outstanding on the server: the count is taken back when
  // its answer comes or the entry goes otherwise.
  bool insert_counted;
  // Meaningful while insert_counted is set: the header the insert was counted with, kept so that
  // the count is taken back with the same values.
  qyv_msg_fixed insert_header;
};

// Counted inserts of entries that went, with their servers' node ids: uncounted once the list's
// lock is released (the server lookup takes the cluster's locks).
using counted_inserts = std::vector<std::pair<uint32_t, qyv_msg_fixed>>;

void uncount_inserts(const counted_inserts& gone) {
  // A node whose server is no longer found is passed over, as there are no statistics left to
  // correct.
  for (const auto& [node, h] : gone)
    if (server_data_t* s = get_server_from_nodeid(node); s != nullptr) reset_server_pending_cmd_stats(h, s, false);
}

// Guards the list and the entries in it. initiate_3des_key_usage_mitigation takes a server's
// synclock while holding this lock, so code that holds a synclock must not then ask for this one.
pthread_mutex_t mitigation_3des_key_usage_lock = PTHREAD_MUTEX_INITIALIZER;
// Newest first.
std::list<mitigation_3des_key_usage_info_t> mitigation_3des_key_usage_list;
// False until the first sweep, when g_last_check holds no real time yet.
bool g_checked = false;
struct timespec g_last_check {};
// While this is null, mitigation by daemon message fails and leaves no entry; the session key path
// does not use it.
des3_miti_sender g_sender = nullptr;

// The engine's clock (monotonic in the daemon, a fake one in tests).
struct timespec now_ts() {
  struct timeval tv {};
  ha_io().now(&tv);
  // Microseconds become nanoseconds, so 250 turns into 250000.
  return {tv.tv_sec, tv.tv_usec * 1000};
}

long whole_seconds_between(const struct timespec& from, const struct timespec& to) {
  long s = to.tv_sec - from.tv_sec;
  // Drops the unfinished second: from 10.9 s to 12.1 s gives 1, not 2.
  if (to.tv_nsec < from.tv_nsec) --s;
  return s;
}

// The caller holds the lock.
mitigation_3des_key_usage_info_t* find_no_lock(uint64_t key, uint32_t node) {
  // The pointer is good only while the lock is held, since another thread may erase the entry
  // afterwards.
  for (auto& e : mitigation_3des_key_usage_list)
    if (e.state == MITIGATION_3DES_KEY_USAGE_INITIATED && e.key_handle == key && e.node_id == node) return &e;
  return nullptr;
}

bool inprogress_no_lock(uint64_t key, uint32_t node) { return find_no_lock(key, node) != nullptr; }

// Clears the counted mark of the key's entry on the node; true when it was set.
bool take_counted_insert(uint64_t key, uint32_t node) {
  // The test and the clearing share one hold of the lock, so of several callers racing for the
  // same count just one gets true and takes it back.
  PthreadLock g(&mitigation_3des_key_usage_lock);
  auto* e = find_no_lock(key, node);
  if (e == nullptr || !e->insert_counted) return false;
  e->insert_counted = false;
  return true;
}

// Reads nodeid under the server's own lock and returns a copy, so callers keep one value for the
// whole operation.
uint32_t node_of(server_data_t* s) {
  PthreadLock g(&s->synclock);
  return s->nodeid;
}

// Clears bit 0x20000 of the handle for log lines, so 0x20007 is printed as 7. List lookups use the
// full handle.
unsigned long printed(uint64_t key) { return static_cast<unsigned long>(key & ~uint64_t{0x20000}); }

}  // namespace

void set_des3_miti_sender(des3_miti_sender fn) { g_sender = fn; }

// Three little-endian 8-byte fields: handle at 0, seconds at 8, nanoseconds at 16.
// handle_3des_key_usage_mitigation_msg reads the same layout, so the two must change together.
void encode_3des_miti_info(uint64_t key_handle, const struct timespec& t, uint8_t out[k3desMitiInfoSize]) {
  orv::put_le64(out, key_handle);
  orv::put_le64(out + 8, static_cast<uint64_t>(t.tv_sec));
  orv::put_le64(out + 16, static_cast<uint64_t>(t.tv_nsec));
}

void initiate_3des_key_usage_mitigation(uint64_t key_handle, uint32_t app_sess_handle, server_data_t* server) {
  if (key_handle == 0 || server == nullptr) return;
  // Held to the end of the function, so the duplicate check and the insertion are one step and two
  // threads cannot both start the same key on the same node. Functions called from here must not
  // take this lock again.
  PthreadLock g(&mitigation_3des_key_usage_lock);
  const uint32_t node = node_of(server);
  if (inprogress_no_lock(key_handle, node)) return;
  const struct timespec t = now_ts();
  uint32_t key_node = 0;
  const int kind = is_session_key(key_handle, app_sess_handle, &key_node);
  if (kind == 1) {
    // A session key lives on this server alone: it is extracted masked and inserted again there.
    if (extract_3des_key_info(key_handle, app_sess_handle, server) != 0) {
      DLOG_ERR("Failed to extract 3des key info\n");
      return;
    }
    // Added after the request has gone out, yet a response handled on another thread cannot miss
    // it: the handler's lookup waits for the lock held here.
    mitigation_3des_key_usage_list.push_front({key_handle, node, MITIGATION_3DES_KEY_USAGE_INITIATED, t, false, {}});
    DLOG_INF("Started 3DES mitigation process for key:%lu on node:%d\n", static_cast<unsigned long>(key_handle),
             static_cast<int>(node));
    return;
  }
  // Results other than 0 and 1 start nothing and leave no entry.
  if (kind != 0) return;
  {
    // The inner scope releases synclock before the message is built and handed to the sender.
    PthreadLock sl(&server->synclock);
    if (server->conn_state != LOGIN_TRUE) return;
  }
  uint8_t msg[QYV_MSG_FIXED_SIZE + k3desMitiInfoSize] = {};
  qyv_msg_fixed h{};
  h.in_len = k3desMitiInfoSize;
  h.opcode = 0;
  // The handle travels in the header as well as in the payload.
  h.pending_req.data = key_handle;
  h.inconnid = ~uint64_t{0};
  h.msg_type = D2S_INIT_3DES_KEY_USAGE_MITIGATION;
  vorlin::wire::write_header(h, msg);
  // The same t goes into the message and the entry; a second clock reading would make the answer
  // fail to match.
  encode_3des_miti_info(key_handle, t, msg + QYV_MSG_FIXED_SIZE);
  // The entry is added only after the sender accepts the message, so a failure here leaves the key
  // free for another attempt.
  if (g_sender == nullptr || !g_sender(server, msg, sizeof msg)) {
    DLOG_ERR("Failed to add msg to evbuffer\n");
    return;
  }
  mitigation_3des_key_usage_list.push_front({key_handle, node, MITIGATION_3DES_KEY_USAGE_INITIATED, t, false, {}});
  DLOG_INF("Started 3DES mitigation process for key:%lu on node:%d\n", static_cast<unsigned long>(key_handle),
           static_cast<int>(node));
}

int extract_3des_key_info(uint64_t key_hdl, uint32_t app_sess_hdl, server_data_t* server) {
  uint32_t resp = 0;
  // The lambda builds the request for the session it is given, and a nonzero code from it reports
  // a failed build. The result tells whether the request went out; the masked object is dealt with
  // in handle_3des_key_extract_response.
  return ha_send_own_request(server, &resp, key_hdl, app_sess_hdl, [key_hdl](uint32_t sess, qyv_inf* inf) {
    const uint32_t rc = Vqx2ExtractMaskedObjectCommon(sess, QD_EXTRACT_MASKED_OBJECT_USER, key_hdl, 0, 0, nullptr,
                                                      nullptr, nullptr, reinterpret_cast<packet_info*>(inf), nullptr, 0);
    if (rc != 0) DLOG_ERR("Failed to get extract masked obj buffer \n");
    return rc;
  });
}

// Second step for a session key: checks the extracted object and sends it back as an insert.
// Returns 0 once the insert is sent and 1 otherwise. Without an entry for the key and node the
// answer is refused.
int handle_3des_key_extract_response(const qyv_msg_fixed* header, server_data_t* server, const uint8_t* msg,
                                     int msg_len) {
  if (header == nullptr || server == nullptr) return 1;
  const uint64_t key = header->pending_req.data;
  const uint32_t node = node_of(server);
  if (!is_3des_key_usage_miti_inprogress(key, node)) {
    DLOG_ERR("Failed to find server %u session key %lu in mitigation list \n", node, static_cast<unsigned long>(key));
    return 1;
  }
  // For failures before the insert: removing the entry lets a new mitigation of this key start at
  // once instead of waiting for expiry.
  const auto end = [&] {
    del_3des_key_usage_mitigation_info(key, node);
    return 1;
  };
  uint32_t key_node = 0;
  // Asked again because the key may have changed since the extract was requested.
  if (is_session_key(key, header->app_sess_handle, &key_node) != 1) {
    DLOG_ERR("Invalid server %u session key %lu\n", node, static_cast<unsigned long>(key));
    return end();
  }
  // An operation or a delete of the key still under way on the server: no insert behind it.
  if (check_pending_queue_ntx_or_del_key_op(server, key)) {
    DLOG_INF("Deletion of server %u session key %lu in progress\n", node, static_cast<unsigned long>(key));
    return end();
  }
  // A null message or a negative length counts as 0 bytes, so the checks below need to look at len
  // alone.
  const uint32_t len = msg != nullptr && msg_len > 0 ? static_cast<uint32_t>(msg_len) : 0;
  // The header's status wins; if it is zero, the first four bytes of the body are read as a
  // big-endian status, provided they are there.
  const uint32_t status = header->status != 0 ? header->status : len >= 4 ? orv::get_be32(msg) : 0;
  const NodeInfo ni = node_info(server);
  if (status != 0 || len < kMaskedObjectOffset) {
    DLOG_ERR("3des key usage mitigation failed for session key %lu with response code 0x%x on node: %u [%s, %u], "
             "partition name:%s\n",
             printed(key), status, node, ni.host, ni.port, ni.part);
    return end();
  }
  // The masked object: at most 5120 bytes, and no more than the answer holds.
  const uint32_t obj_len = orv::get_be32(msg + 16);
  // The subtraction cannot wrap, because len was found to be at least 20 above. An answer of 120
  // bytes allows an object of up to 100.
  if (obj_len > kKdataSize || obj_len > len - kMaskedObjectOffset) {
    DLOG_ERR("ExtractMaskedObjectResponse length is more than %d for key %lu from node: %u [%s, %u], partition "
             "name:%s\n",
             static_cast<int>(kKdataSize), printed(key), node, ni.host, ni.port, ni.part);
    return end();
  }
  const uint8_t* obj = msg + kMaskedObjectOffset;
  uint32_t resp = 0;
  bool counted = false;
  qyv_msg_fixed counted_h{};
  const int rc = ha_send_own_request(server, &resp, key, header->app_sess_handle, [&](uint32_t sess, qyv_inf* inf) {
    // A copy, because the call takes the handle by pointer and key is still needed for the
    // lookups.
    uint64_t wanted = key;
    const uint32_t r = Vqx2InsertMaskedObjectCommon(sess, QD_INSERT_MASKED_OBJECT_USER, &wanted, obj, obj_len, 1, 0, 0,
                                                    reinterpret_cast<packet_info*>(inf), nullptr, 0);
    if (r != 0) {
      DLOG_ERR("Failed to insert masked object\n");
      return r;
    }
    // Counted as outstanding before it is sent (its answer may come at once), and only while the
    // entry that takes the count back still exists.
    const auto* built = static_cast<const uint8_t*>(inf->bufptr);
    // A request whose header cannot be read is still sent, but not counted.
    if (built == nullptr || !vorlin::wire::parse_header(built, vorlin_daemon_msg_len(built), counted_h)) return r;
    PthreadLock g(&mitigation_3des_key_usage_lock);
    if (auto* e = find_no_lock(key, node); e != nullptr && !e->insert_counted) {
      e->insert_counted = true;
      e->insert_header = counted_h;
      // Done under the list's lock, so whoever clears insert_counted later cannot take the count
      // back before it has been added.
      update_server_pending_cmd_stats(counted_h, server);
      counted = true;
    }
    return r;
  });
  if (rc != 0) {
    // The count is taken back; the entry is left to expire.
    DLOG_ERR("Failed to encrypt msg\n");
    // The answer, a deletion or the sweep may already have taken the count back;
    // take_counted_insert then returns false and it is not subtracted twice.
    if (counted && take_counted_insert(key, node)) reset_server_pending_cmd_stats(counted_h, server, false);
    return 1;
  }
  return 0;
}

// Last step for a session key: settles the count, deletes the tokens on success and removes the
// entry whatever the status. Returns 1 when the status reports a failure.
int handle_3des_key_insert_response(const qyv_msg_fixed* header, server_data_t* server, const uint8_t* msg,
                                    int msg_len) {
  if (header == nullptr || server == nullptr) return 1;
  const uint64_t key = header->pending_req.data;
  const uint32_t node = node_of(server);
  const uint32_t status = header->status != 0 ? header->status : msg != nullptr && msg_len >= 4 ? orv::get_be32(msg) : 0;
  {
    qyv_msg_fixed counted{};
    bool was_counted = false;
    {
      PthreadLock g(&mitigation_3des_key_usage_lock);
      if (auto* e = find_no_lock(key, node); e != nullptr && e->insert_counted) {
        // Cleared before the entry is deleted below, or del_3des_key_usage_mitigation_info would
        // take the same count back again.
        e->insert_counted = false;
        counted = e->insert_header;
        was_counted = true;
      }
    }
    if (was_counted) reset_server_pending_cmd_stats(counted, server, false);
  }
  int rc = 0;
  if (status != 0) {
    const NodeInfo ni = node_info(server);
    DLOG_ERR("3des key usage mitigation failed for session key %lu with response code 0x%x on node: %u [%s, %u], "
             "partition name:%s\n",
             printed(key), status, node, ni.host, ni.port, ni.part);
    rc = 1;
  } else {
    // Runs before the entry is removed, so the key still shows as under way on this node until its
    // tokens are gone.
    delete_key_tokens_on_node(node, key);
  }
  DLOG_INF("Completed 3DES mitigation process for key:%lu on node:%d\n", printed(key), static_cast<int>(node));
  del_3des_key_usage_mitigation_info(key, node);
  return rc;
}

void handle_3des_key_usage_mitigation_msg(const uint8_t* msg, server_data_t* server, int msg_len,
                                          const qyv_msg_fixed* header) {
  // The length must match exactly, which keeps the three fixed-offset reads below inside the
  // message.
  if (msg == nullptr || server == nullptr || header == nullptr || msg_len != static_cast<int>(k3desMitiInfoSize))
    return;
  const uint64_t key = orv::get_le64(msg);
  const auto sec = static_cast<time_t>(orv::get_le64(msg + 8));
  const auto nsec = static_cast<long>(orv::get_le64(msg + 16));
  const uint32_t node = node_of(server);
  {
    PthreadLock g(&mitigation_3des_key_usage_lock);
    // The start time must match as well as key and node, so a late answer to an expired request
    // does not remove the entry of a newer one.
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

// Asks about the key on whichever node, unlike is_3des_key_usage_miti_inprogress, which asks about
// one.
bool check_3des_key_usage_mitigation(uint64_t key_hdl) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  for (const auto& e : mitigation_3des_key_usage_list)
    if (e.state == MITIGATION_3DES_KEY_USAGE_INITIATED && e.key_handle == key_hdl) return true;
  return false;
}

uint32_t get_3des_key_usage_servers_to_exclude(uint64_t key_handle) {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  // One bit per node, chosen by the low five bits of its id so that the shift stays below 32: node
  // 3 sets 0x8, and node 35 sets the same bit. Zero means no server is excluded.
  uint32_t mask = 0;
  for (const auto& e : mitigation_3des_key_usage_list)
    if (e.state == MITIGATION_3DES_KEY_USAGE_INITIATED && e.key_handle == key_handle) mask |= 1u << (e.node_id & 31);
  return mask;
}

bool des3_mitigation_under_way() {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  return !mitigation_3des_key_usage_list.empty();
}

void daemon_check_3des_key_usage_mitigation_status() {
  const struct timespec now = now_ts();
  // Callers may call this as often as they like: the list is swept on the first call and then once
  // at least k3desMitiCheckSeconds have passed.
  if (g_checked && whole_seconds_between(g_last_check, now) < k3desMitiCheckSeconds) return;
  counted_inserts gone;
  {
    PthreadLock g(&mitigation_3des_key_usage_lock);
    mitigation_3des_key_usage_list.remove_if([&](const mitigation_3des_key_usage_info_t& e) {
      // Strictly greater, so an entry aged exactly k3desMitiExpirySeconds stays until a later
      // sweep.
      const bool expired = e.state == MITIGATION_3DES_KEY_USAGE_INITIATED &&
                           whole_seconds_between(e.req_time, now) > k3desMitiExpirySeconds;
      // Saved before remove_if destroys the entry, as the header is needed after the lock is
      // released.
      if (expired && e.insert_counted) gone.emplace_back(e.node_id, e.insert_header);
      return expired;
    });
    g_last_check = now;
    g_checked = true;
  }
  uncount_inserts(gone);
}

// Removes the entry for one key on one node and takes back its count if it had one. Does nothing
// when there is no such entry, so a second call is harmless.
void del_3des_key_usage_mitigation_info(uint64_t key_hdl, uint32_t node_id) {
  counted_inserts gone;
  {
    PthreadLock g(&mitigation_3des_key_usage_lock);
    for (auto it = mitigation_3des_key_usage_list.begin(); it != mitigation_3des_key_usage_list.end(); ++it) {
      if (it->state == MITIGATION_3DES_KEY_USAGE_INITIATED && it->key_handle == key_hdl && it->node_id == node_id) {
        if (it->insert_counted) gone.emplace_back(it->node_id, it->insert_header);
        // erase invalidates the iterator, so the loop has to stop here. One match is enough, since
        // a second start for the same key and node is refused.
        mitigation_3des_key_usage_list.erase(it);
        break;
      }
    }
  }
  uncount_inserts(gone);
}

void del_server_3des_key_usage_mitigation_list(uint32_t node_id) {
  counted_inserts gone;
  {
    PthreadLock g(&mitigation_3des_key_usage_lock);
    mitigation_3des_key_usage_list.remove_if([&](const mitigation_3des_key_usage_info_t& e) {
      // Matches on the node alone, so mitigations of different keys on that server go together.
      if (e.node_id != node_id) return false;
      if (e.insert_counted) gone.emplace_back(e.node_id, e.insert_header);
      return true;
    });
  }
  uncount_inserts(gone);
}

// Counts entries over all nodes, so a key being mitigated on two servers counts twice.
size_t des3_miti_entries() {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  return mitigation_3des_key_usage_list.size();
}

void clear_3des_key_usage_mitigation_list() {
  PthreadLock g(&mitigation_3des_key_usage_lock);
  mitigation_3des_key_usage_list.clear();
  // Makes the next status check sweep at once instead of waiting out the interval.
  g_checked = false;
}
