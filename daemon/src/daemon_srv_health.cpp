// Keep-alive, idle, latency and loss checks of servers, and reconnection.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../evmt/connection.h"
#include "../evmt/loadbalancer.h"
#include "des3_key_usage_miti.h"
#include "../evmt/workqueue.h"
#include "app_route.h"
#include "daemon_e2e.h"
#include "des3_key_usage_miti.h"
#include "daemon_srv.h"
#include "orv/wire.h"
#include "rsrc_tracker.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "vorlin/vorlin_result.h"
#include "qyvd/daemon_main.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/wire.hpp"
#include "daemon_srv_internal.h"
#include "lgn_ha_ops.h"
#include "lgn_hsm.h"
#include "ha_ops.h"

using namespace srv_detail;

namespace {
// Watches servers by timestamps: it sends keep-alives, drops servers that have gone silent or are
// stuck in their handshake, withdraws idle ones and lowers the priority of slow ones.
// daemon_periodic_work runs the keep-alive, loss and reconnect checks, and daemon_periodic_next_us
// works out from the same timestamps and settings how long they can wait.
// daemon_server_state_timeout runs the latency and idle checks and returns the wait until they are
// next needed. The list walks hold clust_srv_lock and take a server's own lock inside it, in that
// order. Servers to be closed or withdrawn are collected during the walk and handled once both
// locks are released.
constexpr long kIdleCheckUs = 100000;
constexpr long kIdleCheckMaxUs = 500000;
// Monotonic time of the last round of pings. It starts at zero, so the first round is due as soon
// as the clock itself exceeds the interval. daemon_periodic_next_us reads it to plan the next
// wake-up.
struct timeval last_pingtime = {0, 0};
struct timeval last_worker_pingtime = {0, 0};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Keep-alive and reconnection

namespace {

int send_keepalive(connid conn) {
  qyv_msg_fixed h{};
  // The rest of the header stays zero, so the message announces no payload. The result is that of
  // send_msg: 1 sent, 0 not.
  h.msg_type = kMsgKeepAlive;
  return send_msg(conn, h, nullptr, 0);
}

// The servers of the cluster list, walked in place with clust_srv_lock held (no walk's body
// changes the list): the checks of the 10 ms tick allocate nothing.
struct ServersLocked {
  struct iterator {
    vorlin_list_head* l;
    server_data_t* operator*() const { return server_of_link(l); }
    // The step reads the link of the current entry, so a loop body that unlinked it would break
    // the walk.
    iterator& operator++() {
      l = list_next(l);
      return *this;
    }
    bool operator!=(const iterator& o) const { return l != o.l; }
  };
  iterator begin() const { return {vorlin_list_first(&clust_list)}; }
  // The end is the list head itself: the list is circular and the walk stops when it comes back
  // round to it.
  iterator end() const { return {&clust_list}; }
};
ServersLocked servers_locked() { return {}; }

}  // namespace

void daemon_ping_servers(const struct timeval* now) {
  if (ms_between(&last_pingtime, now) < conf.c_gen.keepalive_interval_ms) return;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    // State and connection id are copied under synclock and the send happens after it is released.
    // The worker variant below can't do this, because it needs the lock for the whole walk of
    // workerconns.
    const bool up = s->conn_state != DISCONNECTED;
    const connid mgmt = s->mgmt_connid;
    pthread_mutex_unlock(&s->synclock);
    if (up && mgmt != 0) send_keepalive(mgmt);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  // Set after the walk and whether or not the sends succeeded, so a failed ping is not retried
  // before the next interval.
  last_pingtime = *now;
}

void daemon_ping_servers_on_workers(const struct timeval* now) {
  if (ms_between(&last_worker_pingtime, now) < conf.c_gen.worker_keepalive_interval_ms) return;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state != DISCONNECTED) {
      // The cast in the body relies on the list link being the first member of worker_conn.
      // synclock is held until the walk ends, so the list must not be changed without it.
      for (vorlin_list_head* l = vorlin_list_first(&s->workerconns); l != &s->workerconns; l = list_next(l)) {
        // A failed send is only logged. Losing the connection is decided by
        // daemon_check_worker_conn_status, from the keep-alive time.
        if (send_keepalive(reinterpret_cast<worker_conn*>(l)->conn) != 1) DLOG_DBG("Failed to send to connection \n");
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  last_worker_pingtime = *now;
}

void daemon_check_conn_status(const struct timeval* now) {
  std::vector<server_data_t*> lost;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    const connid mgmt = s->mgmt_connid;
    // Only a management connection in CONN_ACCEPTED is judged; daemon_periodic_next_us uses the
    // same conditions to compute the deadline, so the two must be kept in step.
    if (s->conn_state != DISCONNECTED && mgmt != 0 && connection_getstatus(mgmt) == CONN_ACCEPTED) {
      struct timeval ka;
      // One pass takes at most 32 servers. A further one keeps its state, so it is not lost from
      // sight: the next pass finds it still overdue.
      if (get_keepalive(mgmt, &ka) == 0 && ms_between(&ka, now) >= conf.c_gen.keepalive_timeout_ms &&
          lost.size() < 32) {
        DLOG_ERR("Keepalive : Connection lost with server %lx\n", static_cast<unsigned long>(mgmt));
        // Marked before the close, while synclock is held, so that another check does not collect
        // the same server in the meantime.
        s->conn_state = DISCONNECTED;
        lost.push_back(s);
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : lost) close_conn_with_server(s);
}

// Works like daemon_check_conn_status, but a single silent worker connection is enough to close
// the whole server, with its other connections.
void daemon_check_worker_conn_status(const struct timeval* now) {
  std::vector<server_data_t*> lost;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state != DISCONNECTED) {
      for (vorlin_list_head* l = vorlin_list_first(&s->workerconns); l != &s->workerconns; l = list_next(l)) {
        struct timeval ka;
        const connid wc = reinterpret_cast<worker_conn*>(l)->conn;
        if (get_keepalive(wc, &ka) == 0 && ms_between(&ka, now) >= conf.c_gen.worker_keepalive_timeout_ms &&
            lost.size() < 32) {
          DLOG_ERR("Keepalive : Worker connection [%lX] lost with server\n", static_cast<unsigned long>(wc));
          DLOG_ERR("Closing existing connection with server\n");
          s->conn_state = DISCONNECTED;
          lost.push_back(s);
          // One overdue connection settles it; going on would put the same server in the list more
          // than once.
          break;
        }
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : lost) close_conn_with_server(s);
}

// Acts on the state that the reader and the hang recovery set when a server's sessions must be
// made anew. They only mark the server; the close happens here, in the periodic work.
void disconnect_with_logged_out_servers() {
  std::vector<server_data_t*> reset;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state == SERVER_SET_RECONNECT && reset.size() < 32) {
      // Moving on from SERVER_SET_RECONNECT under the lock keeps the next pass from collecting the
      // server again.
      s->conn_state = SERVER_RECONNECT;
      reset.push_back(s);
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  // The close of a server in SERVER_RECONNECT reconnects it at once.
  for (server_data_t* s : reset) {
    const srv_log_scope scope(s);
    close_conn_with_server(s);
  }
}

void daemon_check_srv_status(const struct timeval* now) {
  std::vector<server_data_t*> timed_out;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    // A zero start time means that no handshake is being timed. A timed one is given up once 120
    // whole seconds have passed.
    if (timerisset(&s->handshake_start_time) && secs_between(&s->handshake_start_time, now) >= kHandshakeTimeoutSec &&
        timed_out.size() < 32) {
      DLOG_ERR("Handshake not completed for server [%s:%u](node %u). Re-establishing connection\n", s->hostname,
               s->port, s->nodeid);
      // Clearing the start time makes the timeout fire once per handshake. It also stops
      // daemon_periodic_next_us from asking for a run on every tick on account of this server.
      timerclear(&s->handshake_start_time);
      timed_out.push_back(s);
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : timed_out) close_conn_with_server(s);
}

// Adds the server to the cluster and then either connects at once or queues it for a later
// reconnection. Failures are logged and not returned, so the caller does not learn of them.
void pzr_reconnect_to_server(const srv_info* info, bool connect_now,
                             const std::optional<refusal_log::requester_key>& restarted_by) {
  server_data_t* rec = nullptr;
  const int rc = add_new_server(&rec, info, "daemontoserver", true);
  if (rc != 0) {
    // A result of 2 also ends the call, but without an error line.
    if (rc != 2) DLOG_ERR("Adding new server failed: [%s : %d]\n", info->hostname, info->port);
    return;
  }
  // The requester is recorded before the connection is started, so it is already in place for
  // whatever the attempt leads to.
  if (restarted_by.has_value()) {
    pthread_mutex_lock(&rec->synclock);
    rec->restarted_by_request = true;
    rec->restarted_by = refusal_log::requester_raw::from(*restarted_by);
    pthread_mutex_unlock(&rec->synclock);
  }
  const srv_log_scope scope(rec);
  int ok;
  if (connect_now) {
    DLOG_INF("Connecting to server[%s : %d]\n", info->hostname, info->port);
    ok = connect_to_server(&rec->cl_config, rec, 1);
  } else {
    DLOG_INF("Trying to add server[%s : %d] into zombie list\n", info->hostname, info->port);
    ok = reconnect_to_server(&rec->cl_config, rec, 1);
  }
  if (ok != 1) DLOG_ERR("Init conn with server failed: [%s : %d]\n", info->hostname, info->port);
}

// Returns the microseconds until the next server reaches a mark, or -1 when none is in
// APP_INIT_DONE or LOGIN_TRUE. A withdrawn server comes back when daemon_ready_ssl_readcb hears
// from it, which also restarts its idle time.
long daemon_check_idle_servers() {
  struct timeval now;
  monotonic_timeval(&now);
  bool changed = false;
  long next_us = -1;
  std::vector<server_data_t*> withdraw;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state == APP_INIT_DONE || s->conn_state == LOGIN_TRUE) {
      const long long idle_ms = ms_between(&s->srv_idle_time, &now);
      // The withdrawal is tested first, so a server found past both marks gets no heartbeat on
      // that pass.
      if (idle_ms >= conf.c_gen.server_idle_limit_ms) {
        DLOG_INF("Server %u idle for too long. Temporarily disabling server\n", s->nodeid);
        // Two idle states remember whether the daemon was logged in, so the reader can restore the
        // right one. Only a logged-in server is taken out of the load balancer, as only such a
        // server is added back to it.
        if (s->conn_state == LOGIN_TRUE) {
          s->conn_state = SERVER_IDLE_LGN_STATE;
          withdraw.push_back(s);
        } else {
          s->conn_state = SERVER_IDLE_STATE;
        }
        changed = true;
      } else if (idle_ms >= conf.c_gen.server_heartbeat_ms && !s->idle_heartbeat) {
        // One heartbeat per idle period: the flag stays set until the reader hears from the server
        // and clears it.
        s->idle_heartbeat = true;
        DLOG_DBG("Server %d idle. Sending keepalive\n", s->nodeid);
        if (s->mgmt_connid != 0) send_keepalive(s->mgmt_connid);
      }
      // The state is tested again because the branch above may just have made the server idle, in
      // which case it has no further mark.
      if (s->conn_state == APP_INIT_DONE || s->conn_state == LOGIN_TRUE) {
        // When this server's idle time next reaches a mark that matters: the heartbeat or the
        // withdrawal. A reply moves the mark later, never earlier.
        const long long mark_us =
            1000LL * (s->idle_heartbeat ? conf.c_gen.server_idle_limit_ms : conf.c_gen.server_heartbeat_ms);
        // With marks of 1000 and 3000 ms and 1200 ms of idleness, the heartbeat has just been
        // sent, so the mark is 3,000,000 us and 1,800,000 us remain.
        const long long due = (static_cast<long long>(s->srv_idle_time.tv_sec) - now.tv_sec) * 1000000LL + mark_us +
                              (s->srv_idle_time.tv_usec - now.tv_usec);
        const long us = static_cast<long>(std::max(due, 0LL));
        if (next_us < 0 || us < next_us) next_us = us;
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : withdraw) remove_server_conns_from_lb(s);
  // Runs for both kinds of withdrawal, after the states have changed, so that the preferred server
  // is chosen again without the idle ones.
  if (changed) check_preferred_srv_status_clock(nullptr, 2);
  return next_us;
}

// Returns the microseconds until the next lag mark, or -1 when no logged-in server has a pending
// request still short of the last mark.
long daemon_check_srv_last_crypto_time() {
  struct timeval now;
  monotonic_timeval(&now);
  long next_us = -1;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    if (get_state(s) != LOGIN_TRUE) continue;
    pthread_mutex_lock(&s->pending_cmd_lock);
    const bool pending = s->pending_crypto_req > 0;
    // The count and the time are read together under pending_cmd_lock, so they belong to the same
    // moment.
    const long long t = (static_cast<long long>(now.tv_sec) - s->last_crypto_rcv_time.tv_sec) * 1000000 +
                        (now.tv_usec - s->last_crypto_rcv_time.tv_usec);
    pthread_mutex_unlock(&s->pending_cmd_lock);
    if (!pending) continue;
    // The next of the 10, 20 and 30 ms marks this server's wait crosses.
    for (long long mark : {kCryptoLagFirstUs, 2 * kCryptoLagFirstUs, 3 * kCryptoLagFirstUs}) {
      if (t >= mark) continue;
      if (next_us < 0 || mark - t < next_us) next_us = static_cast<long>(mark - t);
      break;
    }
    if (t < kCryptoLagFirstUs) continue;
    DLOG_DBG("Server %d taking too long to complete crypto requests. Reducing priority\n", s->nodeid);
    // The longer the wait, the lower the value: a wait of 25,000 us gives priority 2 and a next
    // check in 5,000 us. From 30,000 us on it is 1 and no further mark is asked for.
    wrr_overwrite_priority(static_cast<int>(s->nodeid), t >= 30000 ? 1 : t >= 20000 ? 2 : 5);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  return next_us;
}

long daemon_server_state_timeout() {
  const long lag_check_us = daemon_check_srv_last_crypto_time();
  const long idle_check_us = daemon_check_idle_servers();
  // The latency check runs when a server's outstanding cryptographic requests cross the next
  // mark (the request path wakes this thread when the first one is sent and the thread would
  // otherwise wait past the first mark). The idle check runs when a usable server's idle time
  // reaches its next mark, and at least every kIdleCheckMaxUs (or half the heartbeat time when
  // that is shorter), which bounds how late a server that became usable in the meantime is
  // looked at (with the default marks its heartbeat goes out at 1 to 1.5 s of idleness, well
  // before the 3 s withdrawal). With no usable server it runs every kIdleCheckUs (or that bound).
  const long max_us = std::min<long>(kIdleCheckMaxUs, std::max(500L * conf.c_gen.server_heartbeat_ms, 1000L));
  // The extra 1000 us make the thread wake past the mark: ms_between rounds down, so waking a
  // little early would count one millisecond short and find nothing to do. A heartbeat time of 200
  // ms bounds the wait to 100,000 us.
  long wait_us = idle_check_us >= 0 ? std::min(idle_check_us + 1000, max_us) : std::min(kIdleCheckUs, max_us);
  if (lag_check_us >= 0) wait_us = std::min(wait_us, lag_check_us);
  return wait_us;
}

// Returns the microseconds until daemon_periodic_work has something to do, where 0 means on the
// next tick. A check added there with a deadline of its own needs a term here, or it may run late.
long daemon_periodic_next_us() {
  struct timeval now;
  monotonic_timeval(&now);
  // Work in progress is looked at on every 10 ms tick, as before.
  if (ha_ops_listed() || login_pending_count() != 0 || key_deletes_queued() || list_users_parked() ||
      (conf.c_gen.enable_3des_key_reuse && des3_mitigation_under_way()))
    return 0;
  long next = -1;
  // Keeps the smallest value; a negative `next` means that nothing has been taken yet.
  auto take = [&next](long us) { next = next < 0 || us < next ? us : next; };
  // Microseconds from now until `ms` milliseconds after `at` (ms_between counts whole ones).
  auto until = [&now](const struct timeval& at, long long ms) {
    // For a ping sent 400 ms ago with an interval of 1000 ms this gives 600,000. A deadline
    // already passed gives 0, not a negative wait.
    const long long us = (static_cast<long long>(at.tv_sec) - now.tv_sec) * 1000000LL + (at.tv_usec - now.tv_usec) + ms * 1000;
    return static_cast<long>(std::max(us, 0LL));
  };
  take(until(last_pingtime, conf.c_gen.keepalive_interval_ms));
  take(until(last_worker_pingtime, conf.c_gen.worker_keepalive_interval_ms));
  take(login_checks_next_us(now));
  take(sdk_version_next_us(&now));
  // Refusal counts are written, and quiet entries forgotten, when their interval ends.
  if (const long us = refusal_log::next_due_us(); us >= 0) take(us);
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_locked()) {
    pthread_mutex_lock(&s->synclock);
    // Reconnects and running handshakes have no computed deadline: they are simply looked at on
    // every tick until they are over.
    if (s->conn_state == SERVER_SET_RECONNECT || timerisset(&s->handshake_start_time)) take(0);
    if (s->conn_state != DISCONNECTED) {
      struct timeval ka;
      const connid mgmt = s->mgmt_connid;
      if (mgmt != 0 && connection_getstatus(mgmt) == CONN_ACCEPTED && get_keepalive(mgmt, &ka) == 0)
        take(until(ka, conf.c_gen.keepalive_timeout_ms));
      for (vorlin_list_head* l = vorlin_list_first(&s->workerconns); l != &s->workerconns; l = list_next(l))
        if (get_keepalive(reinterpret_cast<worker_conn*>(l)->conn, &ka) == 0)
          take(until(ka, conf.c_gen.worker_keepalive_timeout_ms));
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  return next;
}

// One reading of the clock serves the checks of this pass. The loss checks come before the
// reconnects and the automatic login, so these see the servers already marked as disconnected.
void daemon_periodic_work() {
  struct timeval now;
  monotonic_timeval(&now);
  // Counts of refused requests whose interval has passed, also when no refusal follows.
  refusal_log::flush();
  daemon_ping_servers(&now);
  daemon_ping_servers_on_workers(&now);
  daemon_check_conn_status(&now);
  daemon_check_worker_conn_status(&now);
  disconnect_with_logged_out_servers();
  auto_login_on_timeout(now);
  check_pending_logout(now);
  // Queued session-key deletions, at most every 100 ms.
  {
    // Static, so it lasts between calls. It starts at zero, which lets the first pass send at once
    // when the clock is already past 100 ms.
    static struct timeval last_key_deletes {};
    const long long since = (now.tv_sec - last_key_deletes.tv_sec) * 1000000LL + (now.tv_usec - last_key_deletes.tv_usec);
    if (since > 100000) {
      send_pending_key_deletes();
      // Updated only when deletions were sent, so the 100 ms count from the last sending and not
      // from the last pass.
      last_key_deletes = now;
    }
  }
  send_pending_timedout_login_resps();
  is_connid_exist_or_send_responses(0, 1);
  daemon_check_srv_status(&now);
  if (conf.c_gen.enable_3des_key_reuse) daemon_check_3des_key_usage_mitigation_status();
  send_sdk_version_for_all_apps(&now);
}
