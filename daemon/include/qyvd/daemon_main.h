// Entry of qyv_client_daemon: command line, start-up, signals and shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qyvd/daemon_conf.h"

struct listenon;

constexpr const char* QYV_DAEMON_VERSION = "2.03-15.12.03";
constexpr int QYV_DF_SERVER_VERSION_MAJOR = 2;
constexpr int QYV_DF_SERVER_VERSION_MINOR = 4;
constexpr const char* QYV_DEFAULT_ROOT = "/opt/orvelant";
// Environment variable that replaces the default root of the state directory.
constexpr const char* QYV_ROOT_ENV = "ORVELANT_ROOT";

extern char cluster_info_file[256];

// Runs the daemon; returns the process exit status (0, or 255 on any start-up failure).
int qyv_daemon_main(int argc, char** argv);
int start_daemon();
int init_daemon();
void sighandler(int sig);
void init_locks();
void kill_locks();
void ssl_initialize();
void ssl_cleanup();

// True when major.minor lies in the supported client API range 2.3 to 2.3.
bool sdk_version_supported(uint8_t major, uint8_t minor);
// "%s/daemon/%d" from the root (ORVELANT_ROOT or /opt/orvelant) and the daemon id. 0 or -1.
int form_state_dir(char* out, size_t size, int daemon_id);
// The application listener entry "listenmain" for the configured socket type; -1 for an
// unsupported type (the entry then has no address family).
int build_main_listener(listenon* entry, const general_cfg* gen);
// The dual-factor listener entry "listendf" (configured address, loopback by default).
int build_df_listener(listenon* entry, const dualfactor_cfg* df);

// TLS 1.2 context for the server connections (client side) or the dual-factor listener (server
// side; the peer's certificate must verify against `ca_path`). Null on failure (logged).
SSL_CTX* create_ssl_ctx(const char* cert_path, const char* pkey_path, const char* ca_path, const char* cipher,
                        bool is_server);
