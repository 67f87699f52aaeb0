// The daemon's own binding of what the cluster-operation engine needs: the event layer's
// connections, the end-to-end send path, the server records and the monotonic clock.
#include <event2/buffer.h>
#include <sys/time.h>

#include "../evmt/connection.h"
#include "../evmt/workqueue.h"
#include "app_route.h"
#include "ha_ops.h"
#include "qyvd/daemon_log.h"

namespace {

void io_now(struct timeval* out) { monotonic_timeval(out); }

uint64_t io_wall_us() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

bool io_e2e_handle(connid conn, uint32_t* handle) { return get_e2e_sess_handle(conn, handle) == 0; }

uint32_t io_e2e_send(connid conn, const qyv_msg_fixed& h, const uint8_t* body, uint32_t len, uint32_t handle) {
  return static_cast<uint32_t>(e2e_encrypt_msg(conn, &h, body, len, handle));
}

bool io_plain_send(connid conn, const uint8_t* data, size_t len) {
  if (conn == 0) return false;
  const struct iovec part = {const_cast<uint8_t*>(data), len};
  return sendPartsToConn(conn, &part, 1) == 1;
}

bool io_app_open(connid conn) { return conn != 0 && conn != kInternalConn && connection_isopen1(conn) == 1; }

bool io_app_send(connid conn, const uint8_t* data, size_t len) {
  return conn != 0 && conn != kInternalConn && io_plain_send(conn, data, len);
}

server_data_t* io_server_of_conn(connid conn) {
  return conn_ISCONNECTEDCONN(conn) ? static_cast<server_data_t*>(conn_getpriv(conn)) : nullptr;
}

connid io_worker_conn(server_data_t* server) {
  // The calling worker's own data-path connection; a thread without one (the main thread of
  // the timer) takes any of the server's data-path connections.
  connid c = th_worker_id >= 0 ? get_worker_connid_for_server(server, th_worker_id) : 0;
  return c != 0 ? c : any_worker_connid(server);
}

const ha_io_ops kDaemonIo = {&io_now,      &io_wall_us, &io_e2e_handle,      &io_e2e_send,   &io_plain_send,
                             &io_app_open, &io_app_send, &io_server_of_conn, &io_worker_conn};
const ha_io_ops* g_io = &kDaemonIo;

}  // namespace

void set_ha_io(const ha_io_ops* ops) { g_io = ops != nullptr ? ops : &kDaemonIo; }
const ha_io_ops& ha_io() { return *g_io; }
