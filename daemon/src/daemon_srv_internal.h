// What the files of the server side share (daemon_srv_conn.cpp: helpers and the event-layer
// callbacks; daemon_srv_startup.cpp: the start-up handshake and the replies to the daemon's own
// requests; daemon_srv_e2e_send.cpp: the end-to-end channel's set-up steps and send path;
// daemon_srv_reader.cpp: the reader of ready servers; daemon_srv_health.cpp: keep-alive, idle,
// latency and loss checks). Not an interface of the daemon.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon_srv.h"
#include "vorlin/wire.hpp"

struct evbuffer;

namespace srv_detail {

inline constexpr uint64_t kAllOnes = ~uint64_t{0};
inline constexpr uint8_t kMsgKeepAlive = 3;
inline constexpr uint8_t kMsgVersion = 10;
inline constexpr uint8_t kMsgRenegStart = 64;
inline constexpr uint8_t kMsgRenegRequest = 65;
inline constexpr uint8_t kMsgRenegDone = 66;
inline constexpr uint8_t kMsgClusterInfo = 85;
inline constexpr uint8_t kMsgHangStage1 = 111;
inline constexpr uint8_t kMsgHang = 112;
inline constexpr uint8_t kMsgHangRecovery = 113;
inline constexpr uint8_t kMsgComponentVersion = 170;
inline constexpr uint8_t kMsgHandshakeMgmt = 244;
inline constexpr uint8_t kMsgHandshakeData = 245;
inline constexpr uint32_t kServerInfoSize = 64;
inline constexpr uint32_t kHandshakeMsgSize = 48;
inline constexpr long kHandshakeTimeoutSec = 120;
inline constexpr size_t kHsmInfoCacheSize = 664;
inline constexpr size_t kPartitionInfoCacheSize = 264;
inline constexpr size_t kFirmwareOffset = 292;
inline constexpr size_t kFipsStateOffset = 64;

// Reply caches of the start-up requests (read when no server is usable), under cache_info_lock.
extern pthread_mutex_t cache_info_lock;
extern uint8_t global_GetHSMInfoResponse[kHsmInfoCacheSize];
extern uint8_t global_PartitionInfoResponse[kPartitionInfoCacheSize];
extern bool cached_info_available;

using vorlin::wire::parse_header;

const char* rtext(uint32_t code);
long secs_between(const struct timeval* from, const struct timeval* to);
// Whole milliseconds from `from` to `to` (rounded down).
long long ms_between(const struct timeval* from, const struct timeval* to);
// Sends a header and its payload as one buffer. 1 sent, 0 not.
int send_msg(connid conn, const qyv_msg_fixed& h, const uint8_t* payload, size_t len);
// Takes one whole message (header and in_len bytes) from the input; false while incomplete.
bool take_message(evbuffer* input, const qyv_msg_fixed& h, std::vector<uint8_t>& msg);
void drain_message(evbuffer* input, const qyv_msg_fixed& h);
void set_state(server_data_t* s, srv_conn_state st);
srv_conn_state get_state(server_data_t* s);
// A start-up step of this server failed: the periodic work closes and reconnects it.
void reset_server(server_data_t* s);
bool is_master_conn(connid conn);
const char* partition_text(const server_data_t* s);
// Sends one request the daemon built for itself through the connection's end-to-end channel.
int send_own_request(connid conn, uint8_t* msg, uint32_t session_handle);

// Hands a server's reply (header, payload) to the cluster-operation engine in phase `gstate`;
// the engine's result (-2: not a cluster operation's).
int engine_reply(connid conn, const qyv_msg_fixed& h, const uint8_t* data, uint32_t len, int gstate);

// The version record the daemon reports of itself.
zxo_component_version daemon_component_version();

// Replies to the daemon's own requests (daemon_srv_startup.cpp).
// A data-path connection's session is authorised: when it is the server's last one, the server is
// ready (APP_INIT_DONE), the preferred server is chosen again and the daemon logs in on it.
void data_path_authorised(server_data_t* s);
void e2e_handle_client_request(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* data,
                               uint32_t len);
void handle_app_init_reply(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* payload,
                           uint32_t len);
void handle_server_info_reply(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* payload,
                              uint32_t len);
void handle_version_reply(connid conn, server_data_t* s, const uint8_t* payload, uint32_t len);

}  // namespace srv_detail
