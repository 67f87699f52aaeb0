// The end-to-end channel of server connections: its set-up steps, the send path of requests and
// the reply caches of the start-up requests.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "../evmt/connection.h"
#include "../evmt/loadbalancer.h"
#include "../evmt/workqueue.h"
#include "app_route.h"
#include "daemon_e2e.h"
#include "daemon_srv.h"
#include "orv/wire.h"
#include "rsrc_tracker.h"
#include "qyvd/daemon_log.h"
#include "vorlin/vorlin_result.h"
#include "qyvd/daemon_main.h"
#include "refusal_log.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/wire.hpp"
#include "daemon_srv_internal.h"
#include "lgn_ha_ops.h"
#include "lgn_hsm.h"

using namespace srv_detail;

// ---------------------------------------------------------------------------------------------
// End-to-end handshake steps and send path

int do_e2e_encryption_handshake(connid conn, evbuffer* input, uint8_t msg_type) {
  // One call carries out one step and sends at most one message. The init request sends the
  // application id; the init reply brings the session handle and starts the client handshake; the
  // hello reply feeds it and yields the key exchange; the key exchange reply ends it and sends
  // nothing. Returns 0 on success, 1 on a failed step and -1 when the connection no longer exists.
  if (conn == 0) {
    DLOG_ERR("Invalid arguments\n");
    return 1;
  }
  connection* c = conn_of(conn);
  if (c == nullptr) return -1;
  server_data_t* s = static_cast<server_data_t*>(c->priv);
  std::vector<uint8_t> payload;
  // A null input means a step with no received message, such as the init request. The header is
  // only copied out here, so the whole message is still in the buffer for take_message.
  if (input != nullptr) {
    uint8_t hdr[QYV_MSG_FIXED_SIZE];
    if (evbuffer_copyout(input, hdr, sizeof hdr) != static_cast<ev_ssize_t>(sizeof hdr)) return 1;
    std::vector<uint8_t> msg;
    if (!take_message(input, parse_header(hdr), msg)) return 1;
    payload.assign(msg.begin() + QYV_MSG_FIXED_SIZE, msg.end());
    DLOG_DBG("Recived handshake msg of %d bytes\n", static_cast<int>(payload.size()));
  }
  std::vector<uint8_t> out;
  uint8_t send_type = 0;
  bool finished = false;
  bool master = false;
  // Held for the whole step because e2e_encrypt_msg uses the same object under this lock. The
  // step's results are kept in locals, so that authorising and sending happen after it is
  // released. The server's synclock is taken inside it, in that order.
  pthread_mutex_lock(&c->e2e_lock);
  auto* e = static_cast<e2e_encryption*>(c->e2e);
  if (e == nullptr || s == nullptr) {
    pthread_mutex_unlock(&c->e2e_lock);
    DLOG_ERR("Failed to get e2e for connection\n");
    return 1;
  }
  master = e->master != 0;
  int rc = 0;
  switch (msg_type) {
    case orv::kE2eMsgInitRequest: {
      orv::E2eInitMsg k;
      pthread_mutex_lock(&s->synclock);
      k.app_id = s->application_id;
      pthread_mutex_unlock(&s->synclock);
      k.master = e->master;
      out.resize(orv::E2eInitMsg::kSize);
      orv::WireWriter w(std::span<uint8_t>(out.data(), out.size()));
      k.write(w);
      DLOG_DBG("Sending App_id to server %x part no %d\n", k.app_id, e->master);
      send_type = orv::kE2eMsgInitRequest;
      break;
    }
    case orv::kE2eMsgInitReply: {
      orv::WireReader r(payload);
      uint32_t handle = 0;
      // Fails on a payload shorter than four bytes. The handle is little-endian: bytes 78 56 34 12
      // give 0x12345678.
      if (!r.u32le(handle)) {
        DLOG_ERR("evbuffer_remove failed \n");
        rc = 1;
        break;
      }
      e->session_handle = handle;
      // Each connection keeps its own handle in its e2e object; the master's is also stored in the
      // server record, where synclock guards it.
      if (master) {
        pthread_mutex_lock(&s->synclock);
        s->msession_handle = handle;
        pthread_mutex_unlock(&s->synclock);
      }
      DLOG_INF("session handle %x\n", handle);
      // With no input yet, this call produces the first handshake bytes, which go out as the hello
      // request.
      if (client_handshake(e, nullptr, 0, out) != 0) {
        DLOG_ERR("Failed to establish ssl connection\n");
        rc = 1;
      }
      send_type = orv::kE2eMsgHelloRequest;
      break;
    }
    case orv::kE2eMsgHelloReply:
      // The key exchange request has to carry data, so an empty result counts as a failure even
      // when the handshake call succeeds.
      if (client_handshake(e, payload.data(), payload.size(), out) != 0 || out.empty()) {
        DLOG_ERR("Failed to establish ssl connection\n");
        rc = 1;
      }
      send_type = orv::kE2eMsgKeyExchangeRequest;
      break;
    case orv::kE2eMsgKeyExchangeReply:
      if (e2e_server_finish_msg(e, payload.data(), payload.size()) != 0) {
        DLOG_ERR("Handshake failed\n");
        rc = 1;
      }
      finished = true;
      break;
    default:
      DLOG_ERR("Invalid message type %x\n", msg_type);
      rc = 1;
      break;
  }
  pthread_mutex_unlock(&c->e2e_lock);
  if (rc != 0) return 1;

  if (finished) {
    if (authorize_session_handle(conn) != 0) return 1;
    if (master) {
      DLOG_INF("Master connection:%ld\n", static_cast<long>(conn));
      pthread_mutex_lock(&s->synclock);
      // Only a server still in APP_INIT_PROGRESS moves on, so one marked DISCONNECTED in the
      // meantime is not brought back. data_path_authorised needs the state set here to reach
      // APP_INIT_DONE.
      if (s->conn_state == APP_INIT_PROGRESS) s->conn_state = MGMT_APP_INIT_DONE;
      pthread_mutex_unlock(&s->synclock);
    } else {
      // A data-path connection counts toward its server's readiness once the server has answered
      // its authorisation (data_path_authorised): until then the server may still refuse the
      // session, and a request sent on it would be refused with it.
      DLOG_INF("General connection:%ld\n", static_cast<long>(conn));
    }
    return 0;
  }
  qyv_msg_fixed h{};
  h.in_len = static_cast<uint16_t>(out.size());
  // All ones marks a message that belongs to no application connection; e2e_send_error_to_app
  // sends nothing for it.
  h.inconnid = kAllOnes;
  h.msg_type = send_type;
  h.e2e_msg = E2E_ENCRYPTION_HS_MSG;
  DLOG_DBG("Sending %d bytes data %lu\n", static_cast<int>(out.size()), static_cast<unsigned long>(conn));
  // send_msg reports success as 1, which is turned into this function's 0.
  return send_msg(conn, h, out.data(), out.size()) == 1 ? 0 : 1;
}

namespace srv_detail {

void data_path_authorised(server_data_t* s) {
  pthread_mutex_lock(&s->synclock);
  const int n = ++s->n_init_conn;
  pthread_mutex_unlock(&s->synclock);
  if (n != conf.c_gen.workers) return;
  reset_srv_handshake_time(s);
  pthread_mutex_lock(&s->synclock);
  if (s->conn_state == MGMT_APP_INIT_DONE) s->conn_state = APP_INIT_DONE;
  pthread_mutex_unlock(&s->synclock);
  check_preferred_srv_status_clock(s, 1);
  DLOG_INF("Trying to login to server as new server connection is established\n");
  login_to_all_servers();
  set_logout_reconnect(false);
  // User listings parked while no server was usable are looked at again.
  is_connid_exist_or_send_responses(0, 0);
  // The server's start-up is done: a restart a request's log-out asked for is over, and what the
  // server tells from now on is the daemon's own again.
  pthread_mutex_lock(&s->synclock);
  s->restarted_by_request = false;
  pthread_mutex_unlock(&s->synclock);
}

}  // namespace srv_detail

void e2e_send_error_to_app(qyv_msg_fixed* header, uint32_t code) {
  if (refusal_log::for_a_requester())
    DLOG_REFUSED_ERR("Sending error %u to app\n", code);
  else
    DLOG_ERR("Sending error %u to app\n", code);
  header->status = code;
  header->in_len = 0;
  header->out_len = 0;
  header->out_len2 = 0;
  if (header->inconnid == kAllOnes || header->inconnid == 0) return;
  uint8_t hdr[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(*header, hdr);
  const struct iovec part = {hdr, sizeof hdr};
  (void)sendPartsToConn(header->inconnid, &part, 1);
}

namespace {

// Per-thread scratch of the encrypted send path, made once per thread rather than per request: the
// command copy that packing rewrites, and the firmware packet. Each use wipes the bytes it wrote.
struct SendScratch {
  // Cleared after each request, which keeps its capacity for the next one on this thread.
  std::vector<uint8_t> in;
  std::unique_ptr<uint8_t[]> packet;
};
thread_local SendScratch t_send_scratch;

}  // namespace

int e2e_encrypt_msg(connid conn, const qyv_msg_fixed* header, const uint8_t* body, uint32_t body_len,
                    uint32_t session_handle) {
  if (header == nullptr) {
    DLOG_ERR("Failed to allocate header\n");
    return 1;
  }
  qyv_msg_fixed h = *header;
  SendScratch& scratch = t_send_scratch;
  std::vector<uint8_t>& in = scratch.in;
  try {
    if (body != nullptr) in.assign(body, body + body_len);
    if (!scratch.packet) scratch.packet.reset(new uint8_t[E2E_MAX_PACKET]);
  } catch (const std::bad_alloc&) {
    in.clear();
  }
  uint32_t result = 0;
  // The record: its prefix, then the sealed body.
  uint8_t prefix[orv::E2eEncRecord::kPrefixSize];
  orv::E2eSealed sealed;
  uint8_t ext[vorlin::wire::kTripleDesExtensionSize];
  size_t ext_len = 0;
  uint8_t* packet = scratch.packet.get();
  if (body == nullptr || body_len == 0) {
    DLOG_ERR("Invalid thread_info object/inbuf\n");
    result = E2E_ERR_INVALID_INPUT;
  } else if (packet == nullptr || in.size() != body_len) {
    DLOG_ERR("Failed to allocate memory (17000 bytes) for full_packet\n");
    result = E2E_ERR_NO_MEMORY;
  }
  uint32_t total = 0, rf0 = 0, rf1 = 0;
  size_t used = E2E_MAX_PACKET;  // bytes of the packet to wipe: all of it unless packing succeeded
  if (result == 0) {
    result = prepare_packet_data(in.data(), body_len, &h, packet, &total, &rf0, &rf1, session_handle);
    if (result != 0) {
      // An application's request is refused (bounded); the daemon's own is its own event.
      if (refusal_log::for_a_requester())
        DLOG_REFUSED_ERR("Failed to create patcket data\n");
      else
        DLOG_ERR("Failed to create patcket data\n");
    }
    if (result == 0 && total <= E2E_MAX_PACKET) used = total;
  }
  connection* c = result == 0 ? conn_of(conn) : nullptr;
  if (result == 0 && c == nullptr) {
    DLOG_ERR("Server connection is gone\n");
    result = 1;
  }
  // The channel's records must reach the server in the order they are sealed (each carries the
  // next sequence number): the lock is held from sealing until the record is in the connection's
  // output, so that another thread's record sealed after this one cannot overtake it.
  bool holds_channel = false;
  if (result == 0) {
    pthread_mutex_lock(&c->e2e_lock);
    holds_channel = true;
    auto* e = static_cast<e2e_encryption*>(c->e2e);
    if (e == nullptr || !is_bio_handshake_done(e)) {
      DLOG_ERR("E2E handshake not complete\n");
      result = E2E_ERR_NOT_READY;
    } else if (e2e_encrypt_record_from_buffer(e, packet, total, rf0, rf1, prefix, sealed) != 0) {
      DLOG_ERR("Failed to encrypt command\n");
      result = E2E_ERR_ENCRYPT;
    }
    if (result != 0) {
      pthread_mutex_unlock(&c->e2e_lock);
      holds_channel = false;
    }
  }
  if (packet != nullptr) OPENSSL_cleanse(packet, used);
  OPENSSL_cleanse(in.data(), in.size());
  in.clear();
  if (result == 0) {
    const auto sealed_body = sealed.body();
    h.in_len = static_cast<uint16_t>(sizeof prefix + sealed_body.size());
    hsm_request_buffer rb{};
    orv::WireReader r(body, body_len);
    if (conf.c_gen.enable_3des_key_reuse && (h.srv_flag & QYV_SRV_FLAG_EXTENDED) != 0 && vorlin::wire::read(r, rb)) {
      orv::WireWriter w(std::span<uint8_t>(ext, sizeof ext));
      vorlin::wire::write_3des_key_extension(w, rb.key_handle);
      ext_len = sizeof ext;
      h.in_len = static_cast<uint16_t>(h.in_len + ext_len);
    } else {
      h.srv_flag &= static_cast<uint8_t>(~QYV_SRV_FLAG_EXTENDED);
    }
    h.e2e_msg = E2E_ENCRYPTED_MSG;
    if (h.pending_req.data == 0) h.pending_req.data = next_pending_req_id();
    uint8_t hdr[QYV_MSG_FIXED_SIZE];
    vorlin::wire::write_header(h, hdr);
    const struct iovec parts[4] = {
        {hdr, sizeof hdr}, {ext, ext_len}, {prefix, sizeof prefix},
        {const_cast<uint8_t*>(sealed_body.data()), sealed_body.size()}};
    if (const int sent = sendPartsToConn(conn, parts, 4); sent != 1) {
      if (sent == kSendNoBuffer)
        DLOG_ERR("Failed to allocate evbuffer\n");
      else if (sent == kSendNotAdded)
        DLOG_ERR("evbuffer_add failed \n");
      else
        DLOG_ERR("Failed to send to connection \n");
      result = E2E_ERR_ENCRYPT;
    }
  }
  if (holds_channel) pthread_mutex_unlock(&c->e2e_lock);
  if (result != 0) {
    if (h.inconnid != kAllOnes)
      e2e_send_error_to_app(&h, result);
    else
      DLOG_ERR("CRITICAL : This response should not send to APP\n");
  }
  return static_cast<int>(result);
}

// Copies a whole cached reply or nothing. Returns 0 when the cache is not available, the opcode
// has no cache or the buffer is smaller than the cached size.
size_t copy_cached_info(uint16_t opcode, uint8_t* out, size_t cap) {
  size_t n = 0;
  pthread_mutex_lock(&cache_info_lock);
  if (cached_info_available) {
    const uint8_t* src = opcode == QD_TOKEN_INFO ? global_GetHSMInfoResponse
                         : opcode == QD_PARTITION_INFO ? global_PartitionInfoResponse
                                                       : nullptr;
    const size_t len = opcode == QD_TOKEN_INFO ? kHsmInfoCacheSize : kPartitionInfoCacheSize;
    if (src != nullptr && cap >= len) {
      memcpy(out, src, len);
      n = len;
    }
  }
  pthread_mutex_unlock(&cache_info_lock);
  return n;
}

void update_global_info_cache(uint16_t opcode, const uint8_t* data, uint32_t len) {
  uint8_t* dst = opcode == QD_TOKEN_INFO ? global_GetHSMInfoResponse
                 : opcode == QD_PARTITION_INFO ? global_PartitionInfoResponse
                                               : nullptr;
  if (dst == nullptr) {
    DLOG_ERR("Unsupported opcode:%x for cache info\n", opcode);
    return;
  }
  const size_t size = opcode == QD_TOKEN_INFO ? kHsmInfoCacheSize : kPartitionInfoCacheSize;
  // A reply with a non-zero response code, or one too short to hold the fields read from it, is
  // not cached.
  const size_t need = opcode == QD_TOKEN_INFO ? kFirmwareOffset + 50 : kFipsStateOffset + 1;
  // The first four bytes are the response code. Testing each against zero needs no byte order.
  if (data == nullptr || len < need || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 0) return;
  pthread_mutex_lock(&cache_info_lock);
  // Cleared first, so a reply shorter than the cache leaves zeros behind it and not the tail of
  // the previous one. A longer reply is cut to the cache size.
  memset(dst, 0, size);
  memcpy(dst, data, std::min<size_t>(len, size));
  pthread_mutex_unlock(&cache_info_lock);
}

