// Triple-DES key-usage mitigation: when a server refuses a triple-DES operation for the key's
// usage (status 153) and `enable_3des_key_reuse` is set, the daemon asks that server to refresh
// the key (message type 20 on its management connection) and waits for its completion message
// (type 108); meanwhile the router keeps triple-DES requests on the key away from that server.
// Entries expire after 240 s and go with the server's connection; a completed mitigation drops
// the key's approved quorum tokens on that server.
//
// The list has a lock of its own (the outermost of the tracker's locks while a mitigation starts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "daemon_srv.h"
#include "vorlin/wire_types.h"

inline constexpr uint8_t D2S_INIT_3DES_KEY_USAGE_MITIGATION = 20;
inline constexpr uint8_t S2D_3DES_KEY_USAGE_MITIGATION_DONE = 108;
inline constexpr size_t k3desMitiInfoSize = 24;
inline constexpr long k3desMitiExpirySeconds = 240;
inline constexpr long k3desMitiCheckSeconds = 3;

// Sends the mitigation request of a persistent key on a server's management connection (the
// whole message: header and 24-byte body). Installed by the server side; tests install their own.
using des3_miti_sender = bool (*)(server_data_t* server, const uint8_t* msg, size_t len);
void set_des3_miti_sender(des3_miti_sender fn);

// A server's answer that qualifies (status 153 to a cryptographic request): starts a mitigation
// of the request's key on that server unless one is under way. `key_handle` is the one recorded
// with the request and `app_sess_handle` the application's session.
void initiate_3des_key_usage_mitigation(uint64_t key_handle, uint32_t app_sess_handle, server_data_t* server);
// Session keys: the masked extract of the key on its server (the answer names the key in
// pending_req and the application's session), its answer (which sends the insert of the same
// object there) and the insert's answer (which ends the mitigation). 0 sent / done, else 1.
int extract_3des_key_info(uint64_t key_hdl, uint32_t app_sess_hdl, server_data_t* server);
int handle_3des_key_extract_response(const qyv_msg_fixed* header, server_data_t* server, const uint8_t* msg,
                                     int msg_len);
int handle_3des_key_insert_response(const qyv_msg_fixed* header, server_data_t* server, const uint8_t* msg,
                                    int msg_len);
// A server's completion message (type 108) with its payload.
void handle_3des_key_usage_mitigation_msg(const uint8_t* msg, server_data_t* server, int msg_len,
                                          const qyv_msg_fixed* header);
bool is_3des_key_usage_miti_inprogress(uint64_t key_hdl, uint32_t node_id);
bool check_3des_key_usage_mitigation(uint64_t key_hdl);
// Bit (node id & 31) for every server where the key is under mitigation.
uint32_t get_3des_key_usage_servers_to_exclude(uint64_t key_handle);
// Periodic upkeep: every 3 s at most, entries older than 240 s go.
void daemon_check_3des_key_usage_mitigation_status();
// Whether any entry is under way (the periodic upkeep then looks at every tick).
bool des3_mitigation_under_way();
void del_3des_key_usage_mitigation_info(uint64_t key_hdl, uint32_t node_id);
void del_server_3des_key_usage_mitigation_list(uint32_t node_id);
// Tests and logs: entries under way, and dropping them all.
size_t des3_miti_entries();
void clear_3des_key_usage_mitigation_list();
// The 24-byte body (little-endian key handle, seconds, nanoseconds).
void encode_3des_miti_info(uint64_t key_handle, const struct timespec& t, uint8_t out[k3desMitiInfoSize]);
