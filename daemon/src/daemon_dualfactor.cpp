// The dual-factor client connection: greeting, version handshake and the utility's replies.
#include "daemon_dualfactor.h"

#include <event2/buffer.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "../evmt/connection.h"
#include "orv/wire.h"
#include "ha_ops.h"
#include "lgn_ha_ops.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"

std::atomic<connid> df_client_connid{0};
std::atomic<bool> df_client_connected{false};

namespace {

// The connection that holds `df_client_connected` (a refused second client never does), and a
// connection whose close has been asked for: its further bytes are dropped unread.
std::atomic<connid> g_df_owner{0};
// Holds 0 while no close is pending; close_df_conn sets it and df_closeconn resets it.
std::atomic<connid> g_df_closing{0};

// The mark is set before the drain, so a read callback that runs while the close is still under
// way discards its input instead of parsing it.
void close_df_conn(connid conn, evbuffer* input) {
  g_df_closing = conn;
  evbuffer_drain(input, evbuffer_get_length(input));
  (void)closeConnection(conn);
}

int send_greeting(connid conn) {
  const sc_handshake_t h{SC_CMD_HANDSHAKE, 0, {QYV_DF_VERSION_MAX_MAJOR, QYV_DF_VERSION_MAX_MINOR}};
  const auto bytes = encode_sc_handshake(h);
  evbuffer* buf = evbuffer_new();
  if (buf == nullptr) {
    DLOG_ERR("Failed to allocate evbuffer\n");
    return -1;
  }
  int rc = -1;
  // The two calls report success differently, evbuffer_add with 0 and sendToConn with 1, so rc
  // becomes 0 only when both have worked.
  if (evbuffer_add(buf, bytes.data(), bytes.size()) != 0)
    DLOG_ERR("Failed to allocate evbuffer\n");
  else if (sendToConn(conn, buf) != 1)
    DLOG_ERR("Failed to send to connection \n");
  else
    rc = 0;
  evbuffer_free(buf);
  return rc;
}

// Before the handshake: one `sc_handshake_t` from the client. Returns whether reading may go on.
bool read_handshake(connid conn, evbuffer* input) {
  // A short input stays in the buffer untouched: with 7 of the 10 bytes present nothing is
  // consumed, and the next callback starts again from the first byte.
  if (evbuffer_get_length(input) < SC_HANDSHAKE_SIZE) return false;
  uint8_t raw[SC_HANDSHAKE_SIZE];
  if (evbuffer_remove(input, raw, sizeof raw) != static_cast<int>(sizeof raw)) {
    DLOG_ERR("evbuffer_remove failed \n");
    close_df_conn(conn, input);
    return false;
  }
  const auto h = decode_sc_handshake(raw);
  if (!h) {
    close_df_conn(conn, input);
    return false;
  }
  DLOG_INF("SmartCard handshake reply :%d\n", h->response_code);
  if (h->response_code != 0) {
    DLOG_ERR("Failed to complete handshake with SmartCard Util\n");
    close_df_conn(conn, input);
    return false;
  }
  DLOG_INF("Dual Factor Client version received:%d.%02d\n", h->version.major, h->version.minor);
  const sc_version_t min{QYV_DF_VERSION_MIN_MAJOR, QYV_DF_VERSION_MIN_MINOR};
  const sc_version_t max{QYV_DF_VERSION_MAX_MAJOR, QYV_DF_VERSION_MAX_MINOR};
  if (!df_version_compatible(h->version, min, max)) {
    DLOG_ERR("Version Mismatch with SmartCard Util, Received Version: %d.%d, supported range: %d.%d to %d.%d\n",
             h->version.major, h->version.minor, min.major, min.minor, max.major, max.minor);
    close_df_conn(conn, input);
    return false;
  }
  // Storing the id moves the connection into its second phase, because dualfactor_client_readcb
  // chooses read_response once it equals conn. It is stored before the logins start, so code they
  // reach already finds the bound client.
  df_client_connid = conn;
  conn_settled(conn);  // the utility may now wait for requests as long as it likes
  DLOG_INF("Trying to login to servers as dual factor connection is established\n");
  login_to_all_servers();
  return true;
}

// After the handshake: one `df_response_t`, handed to the cluster-operation engine.
bool read_response(connid conn, evbuffer* input) {
  if (evbuffer_get_length(input) < DF_RESPONSE_SIZE) return false;
  std::vector<uint8_t> raw(DF_RESPONSE_SIZE);
  const bool got = evbuffer_remove(input, raw.data(), raw.size()) == static_cast<int>(raw.size());
  df_response_t r{};
  const bool ok = got && decode_df_response(raw, r);
  // The raw copy can hold signature data, so it is wiped whether or not decoding worked; r is
  // wiped separately on both paths below.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!ok) {
    DLOG_ERR("evbuffer_remove failed \n");
    OPENSSL_cleanse(r.data.data(), r.data.size());
    close_df_conn(conn, input);
    return false;
  }
  DLOG_INF("Value read for dual factor client:%d\n", r.response_code);
  qyv_msg_fixed h{};
  h.status = static_cast<uint32_t>(r.response_code);
  h.op_ctx = r.df_ser_ctx.op_ctx;
  h.srv.serveridx = r.df_ser_ctx.server_num;
  // A failed reply still goes to the engine, carrying its status but a null buffer and length 0.
  // On success the first 256 of the 8200 body bytes are offered, and cd.buf points into the local
  // r, so it is usable only during the engine call.
  const bool success = r.response_code == 0;
  op_common_data cd{};
  cd.header = h;
  cd.buf = success ? r.data.data() : nullptr;
  cd.buf_len = success ? static_cast<int32_t>(DF_SIGN_DATA_LEN) : 0;
  cd.from_df_client = true;
  cd.app_id = kNoApp;
  // A reply that no live operation takes (-1, or -2 for an id that names none) is dropped.
  if (ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REPLY) != 0) DLOG_ERR("Failed to handle HA reply operation \n");
  OPENSSL_cleanse(r.data.data(), r.data.size());
  // True is returned even if the engine refused the reply, which keeps the connection open and
  // lets the read loop go on to the next message.
  return true;
}

}  // namespace

// The order of the writes is the wire layout, 4 + 4 + 1 + 1 = 10 bytes. Command 1, response 0 and
// version 2.4 give 01 00 00 00 00 00 00 00 02 04.
std::array<uint8_t, SC_HANDSHAKE_SIZE> encode_sc_handshake(const sc_handshake_t& h) {
  std::array<uint8_t, SC_HANDSHAKE_SIZE> out{};
  orv::WireWriter w{std::span<uint8_t>(out)};
  w.u32le(static_cast<uint32_t>(h.command_type))
      .u32le(static_cast<uint32_t>(h.response_code))
      .u8(h.version.major)
      .u8(h.version.minor);
  return out;
}

std::optional<sc_handshake_t> decode_sc_handshake(std::span<const uint8_t> bytes) {
  if (bytes.size() != SC_HANDSHAKE_SIZE) return std::nullopt;
  orv::WireReader r(bytes);
  uint32_t cmd = 0, rc = 0;
  sc_handshake_t h{};
  if (!r.u32le(cmd) || !r.u32le(rc) || !r.u8(h.version.major) || !r.u8(h.version.minor)) return std::nullopt;
  h.command_type = static_cast<int32_t>(cmd);
  h.response_code = static_cast<int32_t>(rc);
  return h;
}

// Fields go into `out` as they are read, so `out` may be partly filled when a later read fails.
bool decode_df_response(std::span<const uint8_t> bytes, df_response_t& out) {
  if (bytes.size() != DF_RESPONSE_SIZE) return false;
  orv::WireReader r(bytes);
  uint32_t rc = 0;
  if (!r.u32le(rc) || !r.u64le(out.df_ser_ctx.op_ctx) || !r.u8(out.df_ser_ctx.server_num) ||
      !r.copy(out.data.data(), out.data.size()))
    return false;
  out.response_code = static_cast<int32_t>(rc);
  return true;
}

bool df_version_compatible(sc_version_t v, sc_version_t min, sc_version_t max) {
  // The major number fills the bits above the minor one, so a plain integer comparison orders
  // versions: 2.4 is 516, 2.5 is 517 and 3.0 is 768. With both limits at 2.4, only 516 passes.
  const auto key = [](sc_version_t x) { return (x.major << 8) | x.minor; };
  return key(v) >= key(min) && key(v) <= key(max);
}

void* df_newconn(connid conn) {
  bool expected = false;
  if (!df_client_connected.compare_exchange_strong(expected, true)) {
    // Any local process may connect: a second utility's refusal is bounded under its connection.
    {
      const refusal_log::requester who(refusal_log::requester_key::connection(static_cast<uint64_t>(conn)));
      DLOG_REFUSED_ERR("Already connected to smartcard util\n");
    }
    new_connection_error(conn);
    return nullptr;
  }
  g_df_owner = conn;
  // A connection is a peer's until its handshake: its coming and going are debug lines.
  DLOG_DBG("New Dual Factor Client Connection : %lu\n", static_cast<unsigned long>(conn));
  if (send_greeting(conn) != 0) new_connection_error(conn);
  return nullptr;
}

void dualfactor_client_readcb(connid conn, evbuffer* input) {
  if (input == nullptr) return;
  if (conn != g_df_owner.load() || conn == g_df_closing.load()) {
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  // Every turn takes one whole message off the input; a partial one waits for more bytes.
  for (;;) {
    // The phase is looked up again on each turn, so a reply that arrived together with the
    // handshake is read as a reply within the same callback.
    const bool more = df_client_connid.load() == conn ? read_response(conn, input) : read_handshake(conn, input);
    if (!more) return;
  }
}

void df_closeconn(connid conn, DisconnectionStatus /*status*/) {
  connid closing = conn;
  g_df_closing.compare_exchange_strong(closing, 0);
  connid owner = conn;
  if (!g_df_owner.compare_exchange_strong(owner, 0)) {  // a refused second client
    refusal_log::requester_closed(refusal_log::requester_key::connection(static_cast<uint64_t>(conn)), true);
    return;
  }
  DLOG_DBG("Lost connection with dual factor client\n");
  connid bound = conn;
  df_client_connid.compare_exchange_strong(bound, 0);
  df_client_connected = false;
}
