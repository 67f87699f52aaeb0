// The dual-factor client: the outside smart-card utility that signs the login of two-factor users.
// One such client is served at a time, on the dual-factor listener. The daemon greets it with its
// protocol version, checks the version it answers with, and then passes the utility's replies to
// the cluster-operation engine.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../evmt/libevmultithread.h"

// Handshake message, both directions: 10 bytes, little-endian, packed.
struct sc_version_t {
  uint8_t major;
  uint8_t minor;
};
struct sc_handshake_t {
  int32_t command_type;
  int32_t response_code;
  sc_version_t version;
};
constexpr size_t SC_HANDSHAKE_SIZE = 10;

// Which cluster operation and server a message belongs to.
struct df_ser_ctx_t {
  uint64_t op_ctx;
  uint8_t server_num;
};
constexpr size_t DF_SER_CTX_SIZE = 9;
constexpr size_t DF_UNION_SIZE = 8200;
// Reply of the utility: `response_code` i32, `df_ser_ctx`, then the 8200-byte body.
constexpr size_t DF_RESPONSE_SIZE = 4 + DF_SER_CTX_SIZE + DF_UNION_SIZE;
static_assert(DF_RESPONSE_SIZE == 8213);
// Length of the signature data handed to the engine from a successful reply.
constexpr size_t DF_SIGN_DATA_LEN = 256;

struct df_response_t {
  int32_t response_code;
  df_ser_ctx_t df_ser_ctx;
  std::array<uint8_t, DF_UNION_SIZE> data;
};

// The greeting the daemon sends: command type 1, response code 0, its own version.
constexpr int32_t SC_CMD_HANDSHAKE = 1;
constexpr uint8_t QYV_DF_VERSION_MIN_MAJOR = 2;
constexpr uint8_t QYV_DF_VERSION_MIN_MINOR = 4;
constexpr uint8_t QYV_DF_VERSION_MAX_MAJOR = 2;
constexpr uint8_t QYV_DF_VERSION_MAX_MINOR = 4;

std::array<uint8_t, SC_HANDSHAKE_SIZE> encode_sc_handshake(const sc_handshake_t& h);
std::optional<sc_handshake_t> decode_sc_handshake(std::span<const uint8_t> bytes);
// Decodes one reply; `out.data` must be cleansed by the caller.
bool decode_df_response(std::span<const uint8_t> bytes, df_response_t& out);
// Whether `v` lies within min..max, comparing the major number first, both ends included.
bool df_version_compatible(sc_version_t v, sc_version_t min, sc_version_t max);

// The connection of the client whose handshake succeeded (0 until then), and whether a
// dual-factor client is connected at all.
extern std::atomic<connid> df_client_connid;
extern std::atomic<bool> df_client_connected;

// Event-layer callbacks for dual-factor connections.
void* df_newconn(connid conn);
void dualfactor_client_readcb(connid conn, evbuffer* input);
void df_closeconn(connid conn, DisconnectionStatus status);
