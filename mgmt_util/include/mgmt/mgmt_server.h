// The shell's server table and its connections to the HSM servers: TLS 1.2 (or plain TCP) with
// the read and write primitives and their result codes, connecting every enabled server at
// start-up and disconnecting at exit, and the keep-alive pings and silence detection that the
// keep-alive thread runs every 100 ms.
//
// Threads: the main thread runs start-up, commands and exit; the keep-alive thread pings and
// checks. `conn.lock` serialises every request-response exchange on a server (the keep-alive
// thread only try-locks it). The fields both threads touch (`connected`, `last_rx`, `last_tx`,
// `logged_in`, `app_id`, `session_handle`) are atomics; a server's TLS state is used only under
// its lock.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_types.h"
#include "vorlin/vorlin_hsm_info.h"

struct e2e_encryption;

struct tls_link {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  const tls_file_config* cfg = nullptr;
};

struct server_conn {
  uint32_t family = 0;
  uint32_t port = 0;
  char hostname[136] = {};
  tls_link* tls = nullptr;  // null for plain TCP
  int fd = -1;
  std::mutex lock;                  // held for one whole request-response exchange, a keep-alive ping, a close
  std::atomic<int64_t> last_rx{0};  // mgmt_now_us() of the last successful read with time-out
  std::atomic<int64_t> last_tx{0};  // of the last keep-alive ping sent
  int32_t (*read)(server_conn* c, void* buf, int32_t len) = nullptr;
  int32_t (*read_timeout)(server_conn* c, void* buf, int32_t len, int32_t timeout_ms) = nullptr;
  int32_t (*write)(server_conn* c, const void* buf, int32_t len) = nullptr;
};

// One connected server. Values the HSM hands out (application id, login nonce, open-session
// handle) are kept as they arrived: the four bytes in received order, read with wire_u32().
struct mgmt_server {
  server_config* config = nullptr;
  uint8_t pek[32] = {};  // the partition's password-encryption key (wiped when freed)
  char partition_name[16] = {};
  uint32_t node_id = 0;
  std::atomic<uint32_t> app_id{0};
  uint32_t login_nonce = 0;
  std::atomic<int32_t> logged_in{0};
  std::atomic<uint32_t> session_handle{0};  // non-zero while a session is open
  char user_name[256] = {};
  char user_type[16] = {};
  HSMInfo hsm_info{};
  PartitionInfo partition_info{};
  uint32_t cert_types = 0;  // 4: owner certificate found, 8: partition certificate found
  server_conn conn;
  e2e_encryption* e2e = nullptr;
  int32_t index = 0;
  std::atomic<int32_t> connected{0};
  int32_t needs_relaunch = 0;
  uint32_t api_session = 0;  // host order, device index in bits 30-31 (always 0)
  int32_t unencrypted = 0;
  uint64_t* key_list = nullptr;  // kMgmtKeyListSize handles
  int32_t key_count = 0;
};

constexpr size_t kMgmtKeyListSize = 102400;

// The numeric value of four bytes kept in the order they arrived (big-endian on the wire).
uint32_t wire_u32(uint32_t raw);
// The four received bytes at p, kept as they are.
uint32_t raw_u32(const uint8_t* p);

// Server table: slots 0 .. num_servers - 1 hold the connected servers in configuration order.
extern mgmt_server* qyv_servers[kMgmtMaxServers];
extern int num_servers;

mgmt_server* get_server_by_id(int id);
void reset_server_by_id(int id);
int get_num_of_servers();
int get_serverid_from_fd(int fd);

// A new zeroed record, and its release (the PEK and key list are wiped/freed).
mgmt_server* alloc_server();
void free_server(mgmt_server* s);

void ssl_library_init();
void ssl_library_exit();

int32_t connect_to_servers(mgmt_config* cfg);
int32_t connect_server(mgmt_server* server);
int32_t disconnect_server(mgmt_server* server);
void disconnect_server_by_id(int id);
void disconnect_servers();
void set_server_state_disconnected(mgmt_server* server);

int32_t server_read(mgmt_server* server, void* buf, int32_t len);
int32_t server_read_timeout(mgmt_server* server, void* buf, int32_t len, int32_t timeout_ms);
int32_t server_write(mgmt_server* server, const void* buf, int32_t len);
// Reads until len bytes came, a read fails or timeout_ms (0: no limit) has passed since the
// first read: the number of bytes read when some came, else the failing read's code.
int32_t server_read_full(mgmt_server* server, void* buf, int32_t len, int32_t timeout_ms);

void ping_servers();
void check_server_status();

// Socket and TLS helpers.
int do_connect(server_conn* conn);
int do_listen_sock(server_conn* conn);
int do_accept_with_timeout(server_conn* listen_conn, server_conn* out_conn, int timeout_s);
int do_disconnect(server_conn* conn);
int set_socket_nonblocking(int fd);
tls_link* ssl_context_init(const tls_file_config* cfg);
void ssl_context_free(tls_link* link);
int32_t ssl_connect(server_conn* conn, const tls_file_config* cfg);
int32_t ssl_disconnect(server_conn* conn);
int32_t plain_connect(server_conn* conn);
int32_t plain_disconnect(server_conn* conn);
int ssl_cert_verify_callback(int ok, X509_STORE_CTX* store);

int32_t ssl_read(server_conn* c, void* buf, int32_t len);
int32_t ssl_read_timeout(server_conn* c, void* buf, int32_t len, int32_t timeout_ms);
int32_t ssl_write(server_conn* c, const void* buf, int32_t len);
int32_t plain_read(server_conn* c, void* buf, int32_t len);
int32_t plain_read_timeout(server_conn* c, void* buf, int32_t len, int32_t timeout_ms);
int32_t plain_write(server_conn* c, const void* buf, int32_t len);
// Installs the plain function slots on a connection whose socket `fd` is already open (the
// plain connect does this after connecting; tests attach one end of a socket pair).
void attach_plain_socket(server_conn* conn, int fd);
