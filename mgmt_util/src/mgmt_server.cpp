// The server table, connecting and disconnecting servers, the server-level reads and writes, and
// the keep-alive steps.
#include "mgmt/mgmt_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "vorlin/wire.hpp"
#include "mgmt/mgmt_report.h"

// Owns the records; a null slot is free. New servers take the lowest free slot, which matters
// because several loops visit only the first num_servers slots.
mgmt_server* qyv_servers[kMgmtMaxServers] = {};
// Counts servers that finished connecting. It is raised after connect_server succeeds, so a record
// can be in the table for a while without being counted.
int num_servers = 0;

namespace {

constexpr int64_t kUsPerMs = 1000;
constexpr int kPingWaitMs = 5;
constexpr int kPingReplyMs = 100;

// Closes whatever connection the record still has open (TLS or plain).
void close_connection(mgmt_server* s) {
  // TLS is tested first because a TLS connection has a socket descriptor as well; testing fd first
  // would close it without the TLS shutdown path.
  if (s->conn.tls != nullptr) {
    ssl_disconnect(&s->conn);
  } else if (s->conn.fd >= 0) {
    plain_disconnect(&s->conn);
  }
}

// Releases what a session set up without talking to the server.
void drop_local_state(mgmt_server* s) {
  // The list is released with free, so it must come from malloc or its relatives. Pointers are
  // cleared afterwards because this can run twice for one record: in disconnect_server for a lost
  // server, then in free_server.
  std::free(s->key_list);
  s->key_list = nullptr;
  s->key_count = 0;
  if (s->e2e != nullptr) {
    e2e_encryption_cleanup_resources(s->e2e);
    s->e2e = nullptr;
  }
}

}  // namespace

// An index out of range and an empty slot both give null, so callers need just one test.
mgmt_server* get_server_by_id(int id) {
  if (id < 0 || id >= kMgmtMaxServers) return nullptr;
  return qyv_servers[id];
}

// Only empties the slot. The record is not freed and num_servers is not lowered; both stay with
// the caller.
void reset_server_by_id(int id) {
  if (id >= 0 && id < kMgmtMaxServers) qyv_servers[id] = nullptr;
}

int get_num_of_servers() { return num_servers; }

int get_serverid_from_fd(int fd) {
  for (int i = 0; i < num_servers && i < kMgmtMaxServers; ++i) {
    const mgmt_server* s = qyv_servers[i];
    // A lost server keeps its old descriptor number until it is closed, so records that are not
    // connected are passed over to avoid a false match.
    if (s != nullptr && s->connected.load() != 0 && s->conn.fd == fd) return i;
  }
  return -1;
}

// Returns null instead of throwing when memory runs out. Release the record with free_server,
// which also wipes its secrets.
mgmt_server* alloc_server() { return new (std::nothrow) mgmt_server(); }

// Does not close the connection, so disconnect_server has to run first on a record that was
// connected. The key and nonce are wiped before delete, which by itself would leave their bytes in
// the heap.
void free_server(mgmt_server* s) {
  if (s == nullptr) return;
  drop_local_state(s);
  OPENSSL_cleanse(s->pek, sizeof s->pek);
  OPENSSL_cleanse(&s->login_nonce, sizeof s->login_nonce);
  delete s;
}

// Changes flags and handles only. The socket, key list and end-to-end state stay until
// disconnect_server, so a read or write in progress can call this without pulling the connection
// from under its caller.
void set_server_state_disconnected(mgmt_server* server) {
  if (server == nullptr) return;
  server->logged_in.store(0);
  server->connected.store(0);
  server->app_id.store(0);
  server->session_handle.store(0);
}

int32_t server_read(mgmt_server* server, void* buf, int32_t len) {
  // A lost connection is reported ahead of bad arguments, so a caller sees MGMT_ERR_CONN_LOST even
  // for a zero length.
  if (server == nullptr || server->connected.load() == 0) return MGMT_ERR_CONN_LOST;
  if (len < 1 || buf == nullptr || server->conn.read == nullptr) return MGMT_ERR_INVALID;
  const int32_t n = server->conn.read(&server->conn, buf, len);
  // Only a lost connection changes the server's state; other errors are handed back and the server
  // stays connected. This variant does not stamp last_rx, whereas server_read_timeout does.
  if (n == MGMT_ERR_CONN_LOST) {
    shell_error("Connection terminated for server %s on port %d\n", server->conn.hostname,
                static_cast<int>(server->conn.port));
    set_server_state_disconnected(server);
  }
  return n;
}

int32_t server_read_timeout(mgmt_server* server, void* buf, int32_t len, int32_t timeout_ms) {
  if (server == nullptr || server->connected.load() == 0) return MGMT_ERR_CONN_LOST;
  if (len < 1 || buf == nullptr || server->conn.read_timeout == nullptr) return MGMT_ERR_INVALID;
  const int32_t n = server->conn.read_timeout(&server->conn, buf, len, timeout_ms);
  if (n > 0) {
    // This stamp is what ping_servers and check_server_status measure idleness from, so received
    // data puts off both the ping and the expiry.
    server->conn.last_rx.store(mgmt_now_us());
  } else if (n == MGMT_ERR_CONN_LOST) {
    shell_error("Connection terminated for server %s on port %d\n", server->conn.hostname,
                static_cast<int>(server->conn.port));
    set_server_state_disconnected(server);
  }
  return n;
}

// The length goes to the transport unchecked, and last_tx is not stamped here: a caller that wants
// the send to count as activity does that itself, as ping_servers does.
int32_t server_write(mgmt_server* server, const void* buf, int32_t len) {
  if (server == nullptr || server->connected.load() == 0) return MGMT_ERR_CONN_LOST;
  if (buf == nullptr || server->conn.write == nullptr) return MGMT_ERR_INVALID;
  const int32_t n = server->conn.write(&server->conn, buf, len);
  if (n == MGMT_ERR_CONN_LOST) {
    shell_error("Connection terminated for server %s on port %d\n", server->conn.hostname,
                static_cast<int>(server->conn.port));
    set_server_state_disconnected(server);
  }
  return n;
}

// May return fewer bytes than asked. If 10 are wanted and 6 arrive before the time is up, the
// result is 6, so callers must compare it with len. A timeout of 0 or less sets no limit.
int32_t server_read_full(mgmt_server* server, void* buf, int32_t len, int32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole read. Restarting the timeout for each piece would let a slow
  // sender stretch the wait without end.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto* p = static_cast<uint8_t*>(buf);
  int32_t got = 0;
  while (got < len) {
    int32_t wait = 0;  // no limit
    if (timeout_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast drops fractions, so 0.4 ms left becomes 0 and ends the read here. Passing that 0
      // on would mean waiting without a limit.
      if (left <= 0) return got > 0 ? got : MGMT_ERR_TIMEOUT;
      wait = static_cast<int32_t>(left);
    }
    const int32_t n = server_read_timeout(server, p + got, len - got, wait);
    // Bytes already received win over the error. After a lost connection the next call still
    // reports it, because the server has been marked disconnected by then.
    if (n <= 0) return got > 0 ? got : n;
    got += n;
  }
  return got;
}

int32_t connect_server(mgmt_server* server) {
  if (server == nullptr || server->config == nullptr) return MGMT_ERR_INVALID;
  const server_config* cfg = server->config;
  server_conn& c = server->conn;
  c.family = AF_INET;
  c.port = static_cast<uint32_t>(cfg->port);
  std::snprintf(c.hostname, sizeof c.hostname, "%s", cfg->hostname);
  // Only the value 1 selects TLS; any other setting connects in plain.
  const int32_t rc = cfg->ssl == 1 ? ssl_connect(&c, &cfg->tls) : plain_connect(&c);
  if (rc != 0) return MGMT_ERR_INVALID;

  bool ok = true;
  if (set_socket_nonblocking(c.fd) != 0) {
    shell_error("Setting socket to non-blocking failed\n");
    ok = false;
  }
  if (ok) {
    // The flag goes up before the handshake because the server reads and writes refuse a server
    // that is not connected. The failure branch below takes it back.
    server->connected.store(1);
    if (serverHandShakeCommand(server) != 0) {
      shell_error("Server Handshake failed\n");
      ok = false;
    } else if (login_hsm(server) != 0) {
      ok = false;
    }
  }
  if (!ok) {
    server->connected.store(0);
    close_connection(server);
    return MGMT_ERR_INVALID;
  }
  // Both clocks start at the moment of connection. Otherwise the idle and expiry tests would
  // measure from stale values and could drop a fresh server at once.
  const int64_t now = mgmt_now_us();
  c.last_rx.store(now);
  c.last_tx.store(now);
  return 0;
}

int32_t disconnect_server(mgmt_server* server) {
  if (server == nullptr) return 0;
  // Logging out needs a live connection. For a lost server there is nobody to tell, so only the
  // local state is released.
  if (server->connected.load() != 0) {
    logout_hsm(server);
  } else {
    drop_local_state(server);
  }
  // A server found lost keeps its socket until now: close it in either case.
  close_connection(server);
  server->connected.store(0);
  return 0;
}

void disconnect_server_by_id(int id) { disconnect_server(get_server_by_id(id)); }

void disconnect_servers() {
  std::printf("disconnecting from servers, please wait...\n");
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    // The slot is emptied before the record is torn down, so a lookup by index cannot return a
    // server that is about to be freed.
    qyv_servers[i] = nullptr;
    disconnect_server(s);
    free_server(s);
  }
  num_servers = 0;
  std::fflush(stdout);
  if (conf.disconnect_wait > 0) std::this_thread::sleep_for(std::chrono::seconds(conf.disconnect_wait));
}

// All or nothing: the first server that fails stops the loop, and the end of the function then
// disconnects those already in the table. On success the connected servers stay in the table.
int32_t connect_to_servers(mgmt_config* cfg) {
  if (cfg == nullptr) return MGMT_ERR_INVALID;
  std::printf("\nConnecting to the server(s), it may take time\ndepending on the server(s) load, please wait...\n");
  int32_t result = 0;
  bool any_enabled = false;
  for (int i = 0; i < cfg->count && i < kMgmtMaxServers; ++i) {
    server_config& sc = cfg->servers[i];
    if (sc.enable == 0) continue;
    any_enabled = true;
    mgmt_server* s = alloc_server();
    if (s == nullptr) {
      shell_error("%s: Memory allocation failed\n", "connect_to_servers");
      result = MGMT_ERR_NOMEM;
      break;
    }
    // The record keeps a pointer into cfg rather than a copy, so the configuration must outlive
    // the server.
    s->config = &sc;
    int slot = -1;
    for (int k = 0; k < kMgmtMaxServers; ++k) {
      if (qyv_servers[k] == nullptr) {
        slot = k;
        break;
      }
    }
    if (slot < 0) {
      shell_error("Reached maximum servers\n");
      free_server(s);
      result = MGMT_ERR_NOMEM;
      break;
    }
    // The record enters the table before connecting and is taken out again if that fails, ahead of
    // the common cleanup, which would otherwise free it a second time.
    qyv_servers[slot] = s;
    s->index = slot;
    std::printf("\nConnecting to server '%s': hostname '%s', port %d...\n", sc.name, sc.hostname, sc.port);
    const int32_t rc = connect_server(s);
    if (rc != 0) {
      qyv_servers[slot] = nullptr;
      free_server(s);
      result = rc;
      break;
    }
    ++num_servers;
    std::printf("Connected to server '%s': hostname '%s', port %d.\n", sc.name, sc.hostname, sc.port);
  }
  if (result == 0 && !any_enabled) {
    shell_error("No servers enabled in config file\n");
    // Positive, unlike the negative errors; no connection was opened, so there is nothing to undo.
    return 1;
  }
  if (result == 0) {
    if (scard_setup(cfg->scard) != 0) result = MGMT_ERR_INVALID;
  }
  if (result != 0) {
    // Suppose three servers are enabled and the third fails: it was freed in the loop and never
    // counted, so this pass releases the first two and num_servers goes from 2 to 0.
    for (int k = 0; k < kMgmtMaxServers; ++k) {
      mgmt_server* s = qyv_servers[k];
      if (s == nullptr) continue;
      qyv_servers[k] = nullptr;
      disconnect_server(s);
      free_server(s);
      --num_servers;
    }
  }
  return result;
}

// Works in two phases: sends the ping to every idle server whose lock is free, then polls their
// sockets until the replies are in or time runs out. The ping is encoded once and the same bytes
// go to each server.
void ping_servers() {
  uint8_t ping[QYV_MSG_FIXED_SIZE] = {};
  {
    qyv_msg_fixed h{};
    h.msg_type = 3;
    orv::WireWriter w(std::span<uint8_t>(ping, sizeof ping));
    vorlin::wire::write(w, h);
  }
  // Each lock is held from the send until the reply is read, so that no command on that server can
  // pick up the ping's reply as its own. Locks still held at the end are released by the
  // destructors.
  std::unique_lock<std::mutex> held[kMgmtMaxServers];
  int fds[kMgmtMaxServers];
  // Bit i stands for slot i, so kMgmtMaxServers must not exceed 32.
  uint32_t pending = 0;
  const int64_t idle_us = int64_t{mgmt_keepalive_idle_ms()} * kUsPerMs;
  const int n = num_servers < kMgmtMaxServers ? num_servers : kMgmtMaxServers;
  for (int i = 0; i < n; ++i) {
    fds[i] = -1;
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr || s->connected.load() == 0) continue;
    const int64_t now = mgmt_now_us();
    // A ping goes out once both directions have been idle for the keep-alive idle time.
    if (now - s->conn.last_tx.load() < idle_us || now - s->conn.last_rx.load() < idle_us) continue;
    // Only tried, never waited for: a long command on one server must not hold up the pings to the
    // others.
    std::unique_lock<std::mutex> l(s->conn.lock, std::try_to_lock);
    if (!l.owns_lock()) {
      // A command is running on this server: it is not idle.
      s->conn.last_rx.store(now);
      continue;
    }
    // After a failed or short write the lock stays in `l` and is released at the end of this
    // iteration, and the server is not waited for.
    if (server_write(s, ping, sizeof ping) == static_cast<int32_t>(sizeof ping)) {
      held[i] = std::move(l);
      fds[i] = s->conn.fd;
      s->conn.last_tx.store(now);
      pending |= 1u << i;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  while (pending != 0) {
    pollfd p[kMgmtMaxServers];
    int slot_of[kMgmtMaxServers];
    nfds_t np = 0;
    bool buffered = false;
    for (int i = 0; i < n; ++i) {
      if ((pending & (1u << i)) == 0) continue;
      const mgmt_server* s = qyv_servers[i];
      // Bytes TLS already holds are ready without the socket saying so.
      if (s->conn.tls != nullptr && s->conn.tls->ssl != nullptr && SSL_pending(s->conn.tls->ssl) > 0) buffered = true;
      p[np] = pollfd{fds[i], POLLIN, 0};
      slot_of[np] = i;
      ++np;
    }
    // With bytes already held by TLS the poll only looks and does not sleep. A signal is no reason
    // to give up; other poll errors end the wait.
    if (poll(p, np, buffered ? 0 : kPingWaitMs) < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < np; ++k) {
      const int i = slot_of[k];
      mgmt_server* s = qyv_servers[i];
      const bool tls_ready = s->conn.tls != nullptr && s->conn.tls->ssl != nullptr && SSL_pending(s->conn.tls->ssl) > 0;
      if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && !tls_ready) continue;
      // Looked up again because the server may have been marked disconnected since the ping. It
      // then gives -1 and the read is skipped, but the pending bit and the lock are released all
      // the same.
      const int id = get_serverid_from_fd(fds[i]);
      fds[i] = -1;
      if (id >= 0) {
        WipedBytes reply;
        server_read_response(qyv_servers[id], &reply, 3, 0, false, kPingReplyMs, nullptr);
      }
      pending &= ~(1u << i);
      held[i].unlock();
    }
    // The cast drops fractions, so 1.9 seconds counts as 1 and the wait goes on; it ends once 2
    // full seconds have passed.
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() > 1) break;
  }
  // Servers whose reply did not come are left as they are; their locks are released here.
}

void check_server_status() {
  // Read once for the whole loop. Data that arrives meanwhile makes the difference negative, which
  // is below the expiry time, so that server is kept.
  const int64_t now = mgmt_now_us();
  const int64_t expiry_us = int64_t{mgmt_keepalive_expiry_ms()} * kUsPerMs;
  const int n = num_servers < kMgmtMaxServers ? num_servers : kMgmtMaxServers;
  for (int i = 0; i < n; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr || s->connected.load() == 0) continue;
    // A server from which nothing has come for the expiry time is dropped.
    if (now - s->conn.last_rx.load() >= expiry_us) {
      shell_error("%s: Keepalive expired, disconnecting server[ %s ]\n", "check_server_status", s->conn.hostname);
      // Only marks the server. Its socket and local state are released later by disconnect_server.
      set_server_state_disconnected(s);
    }
  }
}
