// The encrypted session: at start-up each server either gets its end-to-end channel (encryption
// init 75, the TLS handshake through 67 and 69, and the new session authorised through the
// channel) or runs in unencrypted mode with the limited command set.
#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/wire.hpp"
#include "mgmt/mgmt_report.h"

using mgmt::detail::check_reply;
using mgmt::detail::server_name;

namespace {

// Bounds a handshake message, header included; do_e2e_encryption_handshake derives its largest
// flight from it.
constexpr size_t kMsgBuffer = 16000;
constexpr int32_t kInitTimeoutMs = 5000;
constexpr int32_t kHandshakeTimeoutMs = 10000;
// A session handle fills the low 30 bits; the device number goes into the two bits above.
constexpr uint32_t kHandleBits = 0x3FFFFFFFu;
constexpr uint32_t kDevice = 0;
constexpr int8_t kFipsZeroised = -1;

// Differs from a start-up message by the e2e_msg mark. in_len has 16 bits, so a payload must stay
// below 65536 bytes; the flight limit of the handshake keeps well under that.
WipedBytes handshake_message(uint8_t msg_type, std::span<const uint8_t> payload) {
  qyv_msg_fixed h{};
  h.msg_type = msg_type;
  h.e2e_msg = orv::kE2eHandshakeMsg;
  h.in_len = static_cast<uint16_t>(payload.size());
  WipedBytes msg(QYV_MSG_FIXED_SIZE);
  orv::WireWriter w(std::span<uint8_t>(msg.data(), msg.size()));
  vorlin::wire::write(w, h);
  msg.insert(msg.end(), payload.begin(), payload.end());
  return msg;
}

// One handshake step under the server mutex: writes the message, then reads the reply header and
// its whole payload (the payload may come in several reads; all of it must come within the
// time-out). Messages name the step; see the callers.
struct StepTexts {
  const char* write_failed;   // followed by the code's text
  const char* short_reply;    // fewer than 56 header bytes
  const char* short_payload;  // fewer payload bytes than announced
  const char* reply_failed;   // followed by the code's text
  const char* status_failed;  // followed by the status in hexadecimal, or by its text
  bool status_as_text;
};

int32_t handshake_step(mgmt_server* s, std::span<const uint8_t> msg, int32_t timeout_ms, const StepTexts& t,
                       WipedBytes* payload) {
  // Held from the write to the last payload byte, so that another thread using this lock cannot
  // send in between or take part of this reply.
  std::lock_guard<std::mutex> g(s->conn.lock);
  const int32_t w = server_write(s, msg.data(), static_cast<int32_t>(msg.size()));
  if (w != static_cast<int32_t>(msg.size())) {
    // A negative count is already an error code and is passed on; a short write has no code of its
    // own and becomes MGMT_ERR_INVALID.
    const int32_t rc = w < 0 ? w : MGMT_ERR_INVALID;
    shell_error("%s%s\n", t.write_failed, result_to_string(rc));
    return rc;
  }
  uint8_t raw[QYV_MSG_FIXED_SIZE];
  const int32_t n = server_read_full(s, raw, sizeof raw, timeout_ms);
  if (n < static_cast<int32_t>(sizeof raw)) {
    if (n > 0) {
      shell_error("%s\n", t.short_reply);
      return MGMT_ERR_INVALID;
    }
    shell_error("%s%s\n", t.reply_failed, result_to_string(n));
    return n;
  }
  qyv_msg_fixed h{};
  orv::WireReader hr(raw, sizeof raw);
  if (!vorlin::wire::read(hr, h)) return MGMT_ERR_INVALID;
  // Sized from the header before reading, so a reply without payload leaves the caller's buffer
  // empty instead of holding the previous step's bytes.
  payload->assign(h.in_len, 0);
  if (h.in_len != 0) {
    // The whole payload is read before the status counts, so that nothing of it is left behind.
    const int32_t m = server_read_full(s, payload->data(), h.in_len, timeout_ms);
    if (m < static_cast<int32_t>(h.in_len)) {
      if (m > 0) {
        shell_error("%s\n", t.short_payload);
        return MGMT_ERR_INVALID;
      }
      shell_error("%s%s\n", t.reply_failed, result_to_string(m));
      return m;
    }
  }
  // The firmware's status is only printed; callers get MGMT_ERR_INVALID whatever its value.
  if (h.status != 0) {
    if (t.status_as_text) {
      shell_error("%s%s\n", t.status_failed, Vqx2ResultAsString(h.status));
    } else {
      shell_error("%s%x\n", t.status_failed, h.status);
    }
    return MGMT_ERR_INVALID;
  }
  return 0;
}

// Printing and clearing leave the queue empty, so a later attempt does not report this one's
// errors again.
void print_ssl_errors() {
  ERR_print_errors_fp(stdout);
  ERR_clear_error();
}

}  // namespace

// Only sets the flag and sends nothing. Once a channel's handshake is done the switch is refused,
// so an established channel is never downgraded by this call.
int32_t unencryptSessionCommand(mgmt_server* server) {
  if (server->unencrypted != 0) return 0;
  if (server->e2e != nullptr && server->e2e->handshake_done != 0) {
    shell_error("unencryptSession failed: cannot enable 'unencrypted' mode in 'E2E' mode, please relaunch the app\n");
    return MGMT_ERR_INVALID;
  }
  server->unencrypted = 1;
  return 0;
}

// Names the current session at byte 12 and the handle to authorise at byte 20, both big-endian, in
// a 24-byte request. After an encryption init the two are equal, because openEncryptedSession
// stores the new handle in both places first.
int32_t AuthorizeSession(mgmt_server* server, uint32_t handle, bool use_e2e) {
  const uint32_t session = server->api_session & kHandleBits;
  uint8_t in[24] = {};
  orv::put_be32(in + 12, session);
  orv::put_be32(in + 20, handle);
  WipedBytes reply;
  // param2 carries the request's length, as param1 does; the reply is 16 bytes.
  const int32_t rc = mgmt::detail::session_request(server, QD_AUTHORIZE_SESSION, session, in, 16, &reply, use_e2e,
                                                   static_cast<uint16_t>(sizeof in));
  if (const int32_t failed = check_reply({"AuthorizeSession"}, rc, reply, 16)) return failed;
  return 0;
}

// Sends the request through the channel, so it also shows that both sides can use the new keys
// before the session is put to use.
int32_t authorize_session_handle(mgmt_server* server) {
  if (server->e2e == nullptr) return MGMT_ERR_INVALID;
  return AuthorizeSession(server, server->e2e->session_handle, true);
}

// Two round trips carry the TLS handshake. The opening flight goes out in the hello request, the
// firmware's answer is fed back to produce the key-exchange flight, and the reply to that one must
// hold the firmware's change-cipher-spec and Finished records.
int32_t do_e2e_encryption_handshake(mgmt_server* s) {
  // The flight and its header must fit the message buffer together: with the 56-byte header this
  // leaves 16000 - 56 = 15944 bytes.
  constexpr size_t kFlightMax = kMsgBuffer - QYV_MSG_FIXED_SIZE;
  WipedBytes flight;
  if (client_handshake(s->e2e, {}, &flight, kFlightMax) != 0) {
    shell_error("E2E failed: unable to establish ssl connection\n");
    return MGMT_ERR_SSL_SETUP;
  }
  WipedBytes reply;
  const StepTexts hello{"E2E failed: ",
                        "E2E failed: invalid response for E2E_SERVER_HELLO",
                        "E2E failed: invalid response from server",
                        "E2E failed: ",
                        "E2E handshake failed:",
                        false};
  if (const int32_t rc =
          handshake_step(s, handshake_message(orv::kE2eMsgHelloRequest, flight), kHandshakeTimeoutMs, hello, &reply)) {
    return rc;
  }
  // An empty reply with status 0 fails here, because client_handshake wants input after its first
  // call. flight is replaced by the second flight.
  if (client_handshake(s->e2e, reply, &flight, kFlightMax) != 0) {
    shell_error("E2E failed: unable to establish ssl connection\n");
    return MGMT_ERR_SSL_SETUP;
  }
  const StepTexts key_ex{"E2E failed: CLIENT_KEY_EX failure: ",
                         "E2E failed: invalid Response from server for E2E_SERVER_FINISH",
                         "E2E failed: invalid Response from server for E2E_SERVER_FINISH",
                         "E2E failed: E2E_SERVER_FINISH response failure: ",
                         "E2E failed: handshake failed: ",
                         false};
  if (const int32_t rc = handshake_step(s, handshake_message(orv::kE2eMsgKeyExchangeRequest, flight),
                                        kHandshakeTimeoutMs, key_ex, &reply)) {
    return rc;
  }
  // There is no further round trip, so the "still waiting" result 1 fails as an error does.
  if (e2e_server_finish_msg(s->e2e, reply) != 0) {
    shell_error("E2E failed: handshake failed\n");
    return MGMT_ERR_INVALID;
  }
  return 0;
}

// Needs a fresh channel record and a session handle already stored in it. The server leaves
// unencrypted mode only after both the handshake and the authorisation have succeeded.
int32_t encryptSessionCommand(mgmt_server* server) {
  if (server->e2e == nullptr) {
    shell_error("E2E not enabled in config file\n");
    return MGMT_ERR_INVALID;
  }
  int32_t rc = do_e2e_encryption_handshake(server);
  // This already needs handshake_done, which e2e_server_finish_msg sets on success: replies are
  // not decrypted while it is 0.
  if (rc == 0) rc = authorize_session_handle(server);
  if (rc != 0) {
    print_ssl_errors();
    return rc;
  }
  server->e2e->handshake_done = 1;
  server->unencrypted = 0;
  return 0;
}

// Replaces the plain session by a new one bound to the channel. The firmware hands out the new
// handle in its reply to the init message, and encryptSessionCommand then runs the handshake and
// authorises that handle.
int32_t openEncryptedSession(mgmt_server* server) {
  if (server == nullptr) return MGMT_ERR_INVALID;
  // An encrypted server is left alone: no partition read, no traffic.
  if (server->e2e != nullptr && server->e2e->handshake_done != 0) return 0;

  PartitionInfo info{};
  if (const int32_t rc = getPartitionInfo(server, server->partition_name, &info)) {
    shell_error("E2E Session failed: unable to get partition info\n");
    return rc;
  }
  server->partition_info = info;
  if (info.FipsState == kFipsZeroised) {
    shell_error("E2E Session failed: partition is in zeroize state, cannot do E2E\n");
    return MGMT_ERR_INVALID;
  }
  if (server->e2e == nullptr) {
    if (server->config->e2e == 0) {
      shell_error("E2E Session failed: E2E is not enabled in config file\n");
      return MGMT_ERR_INVALID;
    }
    // Built before the old session is closed, so a missing or unreadable certificate leaves that
    // session in place.
    server->e2e = setup_e2e_encryption(server, server->conn.fd);
    if (server->e2e == nullptr) {
      shell_error("E2E Session failed: E2E setup failed\n");
      ERR_clear_error();
      return MGMT_ERR_INVALID;
    }
  }

  // The init message creates a session of its own, so the present one is given up first. A login
  // belongs to the closed session, hence the flag is reset below.
  int32_t rc = closeSessionCommand(server);
  if (rc != 0) {
    shell_error("E2E Session failed: unable to close current Session\n");
  } else {
    if (server->logged_in.load() != 0) {
      std::printf("logging out\n");
      server->logged_in.store(0);
    }
    uint8_t init[orv::E2eInitMsg::kSize] = {};
    // app_id is kept as it came from the wire; it is turned to host order first and then written
    // little-endian into bytes 0 to 3.
    orv::put_le32(init, wire_u32(server->app_id.load()));
    init[4] = 1;
    WipedBytes reply;
    const StepTexts texts{
        "E2E Session failed: E2E_ENCRYPTION_INIT failure: ", "E2E Session failed: invalid response from server",
        "E2E Session failed: invalid response from server",  "E2E Session failed: ",
        "E2E Session failed: E2E_ENCRYPTION_INIT failed: ",  true};
    rc = handshake_step(server, handshake_message(orv::kE2eMsgInitRequest, init), kInitTimeoutMs, texts, &reply);
    if (rc == 0 && reply.size() < 4) {
      // The reply must carry the new session's handle.
      shell_error("E2E Session failed: invalid response from server\n");
      rc = MGMT_ERR_INVALID;
    }
    if (rc == 0) {
      // Reply bytes 78 56 34 C2 read little-endian as 0xC2345678, and the mask leaves 0x02345678.
      // With device 0 the top two bits stay clear.
      const uint32_t handle = (orv::get_le32(reply.data()) & kHandleBits) | (kDevice << 30);
      server->e2e->session_handle = handle;
      server->api_session = handle;
      server->session_handle.store(handle);
      // The handle must be stored in both places before this call, because the authorisation reads
      // e2e->session_handle and api_session.
      rc = encryptSessionCommand(server);
    }
  }
  // A TLS object that has begun a handshake cannot start over: client_handshake would refuse the
  // empty first input. Dropping the record makes the next attempt build a new one.
  if (rc != 0) {
    e2e_encryption_cleanup_resources(server->e2e);
    server->e2e = nullptr;
  }
  return rc;
}

// Returns an error only for a missing certificate file or unreadable partition information. A
// channel that cannot be opened is no error: the server stays in limited mode and the result is 0.
int32_t set_encrypted_state(mgmt_server* server) {
  // A configured certificate that is not there is a mistake of the configuration, not a reason to
  // go without the channel: the start-up stops with the path named.
  if (const char* owner = server->config->owner_cert_path; owner != nullptr) {
    struct stat st {};
    if (stat(owner, &st) != 0) {
      const int err = errno;
      shell_error("Error: partition owner certificate doesn't exist at given path. %s: %s\n", owner,
                  std::strerror(err));
      return MGMT_ERR_INVALID;
    }
  }
  // Unencrypted mode is the starting point for the look-ups below; encryptSessionCommand ends it
  // when the channel stands.
  unencryptSessionCommand(server);
  PartitionInfo info{};
  if (const int32_t rc = getPartitionInfo(server, server->partition_name, &info)) {
    shell_error("unable to get partition info for Server %d(%s)\n", server->index, server_name(server));
    return rc;
  }
  server->partition_info = info;

  bool attempt = false;
  if (info.FipsState != kFipsZeroised) {
    // Both certificates are looked up even if the first is missing, so that both gaps are reported
    // and cert_types records whichever was found.
    const bool owner_found = qyvMgmtFindCert(server, VORLIN_CERT_TYPE_PARTITION_OWNER) == 0;
    if (owner_found) {
      server->cert_types |= VORLIN_CERT_TYPE_PARTITION_OWNER;
    } else {
      shell_error("Unable to find Partition owner Cert in HSM\n");
    }
    const bool partition_found = qyvMgmtFindCert(server, VORLIN_CERT_TYPE_PARTITION) == 0;
    if (partition_found) {
      server->cert_types |= VORLIN_CERT_TYPE_PARTITION;
    } else {
      shell_error("Unable to find Partition Cert in HSM\n");
    }
    attempt = owner_found && partition_found;
  }
  if (attempt) {
    if (openEncryptedSession(server) == 0) {
      std::printf("E2E enabled on server %d(%s)\n", server->index, server_name(server));
    } else {
      shell_error("enabled_e2e failed on server %d(%s)\n", server->index, server_name(server));
      attempt = false;
    }
  }
  // Reached for a zeroised partition, for a missing certificate and for a failed attempt alike,
  // which is why attempt is reset above.
  if (!attempt) {
    std::printf("Server %d(%s) is in unencrypted mode now...\nrunning in limited commands mode\n", server->index,
                server_name(server));
    if (!password_may_go_in_clear(server))
      std::printf("Server %d(%s) is not configured for unencrypted mode: no login or other password is sent to it\n",
                  server->index, server_name(server));
  }
  return 0;
}

// One server's failure does not keep the others from being set up. The first error is the one
// returned: results 0, A, B give A. A server that is not connected is reported but does not count
// as an error.
int32_t set_servers_encrypted_state() {
  int32_t result = 0;
  for (int i = 0; i < num_servers && i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (s->connected.load() == 0) {
      shell_error("Server %d(%s) is not connected\n", i, server_name(s));
      continue;
    }
    const int32_t rc = set_encrypted_state(s);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}
