// The shell's configuration file and its in-memory record `conf`.
//
// A JSON object with a "servers" array (at most 32 elements; each element one HSM server, read
// only when "enable" is "yes"), an optional "scard" block for the smart-card link and an
// optional "disconnect_wait" (seconds the shell waits after disconnecting at exit, default 5).
// Optional waits on the servers, in milliseconds (each 1 to 3600000):
//  - "startup_timeout_ms" (default 5000): how long each reply of a server's start-up exchange
//    (the version message and the server handshake) is waited for;
//  - "keepalive_idle_ms" (default 6000): a server gets a keep-alive ping once nothing has gone to
//    it or come from it for this long;
//  - "keepalive_expiry_ms" (default 19000): a server from which nothing has come for this long
//    is disconnected.
// Unknown keys are ignored. Every refusal prints one message naming the problem.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMgmtMaxServers = 32;
constexpr size_t kMgmtConfigPathMax = 500;
constexpr int32_t kMgmtDefaultDisconnectWait = 5;
constexpr int32_t kMgmtMaxDisconnectWait = 3600;
constexpr int32_t kMgmtDefaultStartupTimeoutMs = 5000;
constexpr int32_t kMgmtDefaultKeepaliveIdleMs = 6000;
constexpr int32_t kMgmtDefaultKeepaliveExpiryMs = 19000;
constexpr int32_t kMgmtMaxWaitMs = 3600000;

struct tls_file_config {
  char certificate[100];  // client (or listener) certificate chain, PEM
  char pkey[100];         // private key, PEM
  char CAfile[100];       // trust file; empty: none
  char CApath[100];       // trust directory
  char ssl_ciphers[5000];
  int32_t ssl_ciphers_set;
};

struct server_config {
  char name[21];
  char hostname[129];  // dotted IPv4 address text
  tls_file_config tls;
  int32_t e2e;  // 1 for every accepted entry
  char owner_cert_path[501];
  int32_t ssl;  // 1 TLS (default), 0 plain TCP
  int32_t port;
  int32_t enable;
  uint8_t configured;
  // "unencrypted_mode": "yes": the server may be used without its end-to-end channel, logins and
  // other password-bearing commands included (only the outer TLS protects them then).
  int32_t unencrypted_mode;
};

// The smart-card listener: "port", "certificate", "pkey", "ssl", "ssl_ciphers", and the optional
// "listen_address" (default 127.0.0.1) and "CAfile"/"CApath" (with "ssl" one of them is needed: the
// utility's client certificate is verified against it).
struct scard_config {
  int32_t enable;
  int32_t port;
  int32_t ssl;
  tls_file_config tls;
  char listen_address[129];
};

struct mgmt_config {
  server_config servers[kMgmtMaxServers];
  int32_t count;  // elements of the "servers" array, disabled ones included
  scard_config scard;
  int32_t disconnect_wait;
  // The waits on the servers (milliseconds); 0 (a record not filled from a file) stands for the
  // default.
  int32_t startup_timeout_ms;
  int32_t keepalive_idle_ms;
  int32_t keepalive_expiry_ms;
  // Optional: the directory below which the host key files live ("key_file_dir", default
  // "/opt/orvelant") and the zeroised HSM's default password ("zeroize_password").
  char key_file_dir[256];
  char zeroize_password[33];
  // Optional: initialisation's group password ("init_group_password", up to 10 characters) and the
  // default appliance user's password ("appliance_user_password", up to 32).
  char init_group_password[11];
  char appliance_user_password[33];
};

extern mgmt_config conf;

// Fills `conf` from the file at path: 0, or -1 after printing the reason.
int parse_config(const char* path);
// The same from a text already read; `path` only names the file in messages.
int parse_config_text(const char* text, size_t len, const char* path);

// Prints the number of server entries and, for each configured one, its name, host name, port
// and (when given) cipher list.
void print_server_conf(const mgmt_config* config);

// The waits of `conf` in milliseconds, the default where the record holds none.
int32_t mgmt_startup_timeout_ms();
int32_t mgmt_keepalive_idle_ms();
int32_t mgmt_keepalive_expiry_ms();
