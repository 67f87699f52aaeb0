// The smart-card link: listener, handshake, messages and batches.
#include "mgmt/mgmt_scard.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_server.h"
#include "mgmt/mgmt_types.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_version.h"
#include "mgmt/mgmt_report.h"

namespace {

// Runs a listening socket to which a smart-card utility connects, then exchanges fixed-size
// messages with it, over TLS if configured. scard_setup stores the configuration, scard_init
// accepts the utility and compares versions, and the send and get methods then each make one
// request and read one answer. The connection is kept in a single process-wide state and shared by
// the commands of a batch. scard_end_commands marks the batch's last command, and only after that
// does scard_shutdown send the end message and close both sockets.
constexpr uint8_t kScardMajor = 2;
constexpr uint8_t kScardMinor = 4;
// Offset at which the command's own fields start in a message. The first four bytes hold the
// command in a request and the result in an answer.
constexpr size_t kUnionAt = 13;
constexpr int kIoTimeoutMs = 30000;

// init_done means that a utility is connected and its version was accepted. last_command means
// that the batch may be closed. ctx outlives single connections, while ssl belongs to the current
// one.
struct ScardState {
  scard_config cfg{};
  server_conn listen;  // the listening socket
  server_conn client;  // the accepted utility
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool init_done = false;
  bool last_command = false;
  int accept_timeout_s = 30;
};

// Nothing locks this state, so the link has to be used by one thread at a time.
ScardState& state() {
  static ScardState* s = new ScardState;  // lives for the process (the link may be used at exit)
  return *s;
}

// Can be called at any point and repeatedly, since each handle is reset once released. SSL_free
// does not close a descriptor attached with SSL_set_fd, so the socket is closed separately, after
// the TLS object that uses it.
void close_client() {
  ScardState& st = state();
  if (st.ssl != nullptr) {
    SSL_free(st.ssl);
    st.ssl = nullptr;
  }
  if (st.client.fd >= 0) {
    ::close(st.client.fd);
    st.client.fd = -1;
  }
}

void close_listener() {
  ScardState& st = state();
  if (st.listen.fd >= 0) {
    ::close(st.listen.fd);
    st.listen.fd = -1;
  }
}

// Waits until fd is readable (or writable): false on time-out or error.
bool wait_io(int fd, bool for_write) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    // An interrupting signal restarts the wait with the full time-out. A hang-up or socket error
    // also makes poll return a positive count, and the read that follows then reports it.
    const int r = poll(&p, 1, kIoTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Writes all of buf: the byte count written.
size_t write_all(const uint8_t* buf, size_t len) {
  ScardState& st = state();
  size_t done = 0;
  while (done < len) {
    if (st.ssl != nullptr) {
      const int n = SSL_write(st.ssl, buf + done, static_cast<int>(len - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the shell.
      const ssize_t n = ::send(st.client.fd, buf + done, len - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // OpenSSL keeps errors in a queue per thread. Entries left behind here could be blamed on a
  // later, unrelated TLS call.
  ERR_clear_error();
  return done;
}

// Reads until len bytes came, the peer closed or 30 s passed without data: the byte count read.
// TLS records are read on until the message is whole too.
size_t read_all(uint8_t* buf, size_t len) {
  ScardState& st = state();
  size_t done = 0;
  while (done < len) {
    if (st.ssl != nullptr) {
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling first
      // could wait 30 s for data that is already there.
      if (SSL_pending(st.ssl) == 0 && !wait_io(st.client.fd, false)) break;
      const int n = SSL_read(st.ssl, buf + done, static_cast<int>(len - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    } else {
      if (!wait_io(st.client.fd, false)) break;
      const ssize_t n = ::recv(st.client.fd, buf + done, len - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ERR_clear_error();
  return done;
}

// The layout is two little-endian words, 1 and 0, then the major and minor version in one byte
// each. do_scard_handshake expects the same two words from the utility.
void handshake_bytes(uint8_t out[kScardHandshakeSize]) {
  orv::put_le32(out, 1);
  orv::put_le32(out + 4, 0);
  out[8] = kScardMajor;
  out[9] = kScardMinor;
}

// Both sides send their version block, and send_first decides who starts. When the utility starts,
// ours is sent only after its version was accepted, so a rejected utility gets no answer.
int do_scard_handshake(bool send_first) {
  ScardState& st = state();
  if (st.client.fd < 0) {
    shell_error("Invalid scard conn\n");
    return -1;
  }
  uint8_t mine[kScardHandshakeSize];
  handshake_bytes(mine);
  if (send_first && write_all(mine, sizeof mine) != sizeof mine) {
    shell_error("Failed to send handshake\n");
    return -1;
  }
  uint8_t theirs[kScardHandshakeSize] = {};
  if (read_all(theirs, sizeof theirs) != sizeof theirs) {
    shell_error("SSL_read failed\n");
    return -1;
  }
  if (orv::get_le32(theirs) != 1 || orv::get_le32(theirs + 4) != 0) {
    shell_error("Smart card utility version validation failed\n");
    return -1;
  }
  std::printf("Dual Factor Utility version received:%d.%02d\n", theirs[8], theirs[9]);
  // Both ends of the range are this side's own version, 2.4, and a nonzero result from the
  // comparison refuses the utility.
  const VersionNumber v{theirs[8], theirs[9]};
  const VersionNumber range{kScardMajor, kScardMinor};
  if (version_compatible(v, range, range) != 0) {
    shell_error("Version Mismatch with SmartCard Util, Received Version: %d.%d, supported range: %d.%d to %d.%d\n",
                v.major, v.minor, range.major, range.minor, range.major, range.minor);
    return -1;
  }
  if (!send_first && write_all(mine, sizeof mine) != sizeof mine) {
    shell_error("Failed to send handshake\n");
    return -1;
  }
  return 0;
}

// A zeroed request of the command.
WipedBytes new_request(int32_t command) {
  WipedBytes req(kScardMsgSize, 0);
  orv::put_le32(req.data(), static_cast<uint32_t>(command));
  return req;
}

}  // namespace

void scard_set_accept_timeout(int seconds) { state().accept_timeout_s = seconds; }

// Existing connections are closed before the new configuration takes effect. Nothing is opened
// yet: scard_init starts the listener on first use. A disabled link returns 0 here, and scard_init
// then refuses to run.
int scard_setup(const scard_config& cfg) {
  ScardState& st = state();
  close_client();
  close_listener();
  st.cfg = cfg;
  st.init_done = false;
  st.last_command = false;
  if (cfg.enable == 0) return 0;
  if (cfg.port == 0) {
    shell_error("Invalid port for scard connection\n");
    return -1;
  }
  if (cfg.ssl != 0) {
    // The utility must present a certificate that verifies against the configured trust.
    if (cfg.tls.CAfile[0] == '\0' && cfg.tls.CApath[0] == '\0') {
      shell_error("scard ssl needs \"CAfile\" or \"CApath\" to verify the smart card utility's certificate\n");
      return -1;
    }
    SSL_CTX* ctx = init_server_CTX(cfg.tls);
    if (ctx == nullptr) {
      shell_error("SSL context initialization failed\n");
      return -1;
    }
    if (load_certificates(ctx, cfg.tls.certificate, cfg.tls.pkey) != 0) {
      SSL_CTX_free(ctx);
      return -1;
    }
    if (SSL_CTX_load_verify_locations(ctx, cfg.tls.CAfile[0] != '\0' ? cfg.tls.CAfile : nullptr,
                                      cfg.tls.CApath[0] != '\0' ? cfg.tls.CApath : nullptr) != 1) {
      shell_error("Unable to load the CA for the smart card utility's certificate\n");
      ERR_clear_error();
      SSL_CTX_free(ctx);
      return -1;
    }
    // Without FAIL_IF_NO_PEER_CERT a TLS server lets a client that sends no certificate complete
    // the handshake, so both flags are needed to require one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The old context is replaced only after the new one is fully set up; the failure paths above
    // free the new one and leave the old in place.
    if (st.ctx != nullptr) SSL_CTX_free(st.ctx);
    st.ctx = ctx;
  }
  // Fills in what do_listen_sock needs later. Without a configured address the listener is bound
  // to loopback, so only local programs can reach it.
  st.listen.family = AF_INET;
  st.listen.port = static_cast<uint32_t>(cfg.port);
  std::snprintf(st.listen.hostname, sizeof st.listen.hostname, "%s",
                cfg.listen_address[0] != '\0' ? cfg.listen_address : "127.0.0.1");
  return 0;
}

// Starts a batch: with init_done cleared, the next scard_init waits for a utility to connect.
void scard_first_command() {
  state().init_done = false;
  state().last_command = false;
}

void scard_end_commands() { state().last_command = true; }

// Returns at once when a utility is already connected, so each command of a batch can call it.
// Otherwise it blocks for up to the accept time-out, then runs the TLS handshake, if configured,
// before the version exchange.
int scard_init() {
  ScardState& st = state();
  if (st.cfg.enable == 0) {
    shell_error("Error Scard is not enabled in conf\n");
    return kScardFailed;
  }
  if (st.init_done) return 0;
  bool ok = false;
  if (st.listen.fd < 0) {
    std::printf("Starting server for Smart Card listening on port %d \n", st.cfg.port);
    if (do_listen_sock(&st.listen) != 0) {
      shell_error("Unable to start a listening sock for dual port server \n");
      close_client();
      return kScardFailed;
    }
  }
  std::printf("Waiting for client connection....\n");
  std::fflush(stdout);
  if (do_accept_with_timeout(&st.listen, &st.client, st.accept_timeout_s) == 0) {
    int rc = 0;
    if (st.cfg.ssl != 0) {
      st.ssl = SSL_new(st.ctx);
      if (st.ssl == nullptr || SSL_set_fd(st.ssl, st.client.fd) != 1) {
        shell_error("SSL initialize failed\n");
        rc = -1;
      } else {
        // The socket is blocking; a utility that never completes the handshake is given 30 s.
        timeval tv{kIoTimeoutMs / 1000, 0};
        // The limit stays on the socket after the handshake. It also ends a later SSL_read that
        // has received part of a record and waits for the rest.
        setsockopt(st.client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(st.ssl) != 1) {
          shell_error("SSL accept failed\n");
          rc = -1;
        }
      }
      ERR_clear_error();
    }
    // A TLS set-up failure has printed its own line; only the version handshake's failure is
    // reported as such.
    if (rc == 0) {
      if (do_scard_handshake(true) == 0) {
        std::printf("Handshake completed with smard card util\n");
        st.init_done = true;
        ok = true;
      } else {
        shell_error("Failed to complete handshake with smart card util\n");
      }
    }
  }
  if (!ok) {
    // A connection whose handshake failed is closed; the listener stays for the next attempt.
    close_client();
    return kScardFailed;
  }
  return 0;
}

// Does nothing until the batch is marked as finished and a utility is connected, so commands in
// the middle of a batch leave the link open.
void scard_shutdown() {
  ScardState& st = state();
  if (!st.last_command || !st.init_done) return;
  st.init_done = false;
  // Must come before close_client, which takes the connection away, and before last_command is
  // cleared, since scard_send_end(false) sends nothing without that flag.
  scard_send_end(false);
  close_client();
  st.last_command = false;
  close_listener();
}

void scard_destroy() {
  ScardState& st = state();
  close_client();
  close_listener();
  if (st.ctx != nullptr) SSL_CTX_free(st.ctx);
  st.ctx = nullptr;
}

// Both buffers must hold kScardMsgSize bytes. A null resp means that no answer is awaited, as for
// the end message. Otherwise a nonzero first word in the answer is the utility's refusal and makes
// the call fail.
int transfer_scard_data_over_network(const uint8_t* req, uint8_t* resp) {
  if (req == nullptr) {
    shell_error("Invalid input to transfer_scard_data_over_network\n");
    return kScardFailed;
  }
  if (state().client.fd < 0 || write_all(req, kScardMsgSize) != kScardMsgSize) {
    shell_error("Scard connection write failed\n");
    return kScardFailed;
  }
  if (resp == nullptr) return 0;
  if (read_all(resp, kScardMsgSize) != kScardMsgSize) {
    shell_error("Scard connection read failed\n");
    return kScardFailed;
  }
  if (orv::get_le32(resp) != 0) {
    shell_error("Failed SmartCard operation over network\n");
    return kScardFailed;
  }
  return 0;
}

// The certificate field runs from offset 13 for 8192 bytes, which puts the length at 8205 and the
// type at 8209. The whole message is sent whatever the certificate's length.
int scard_send_cert(const uint8_t* cert, uint32_t len, uint32_t type) {
  if (cert == nullptr || len > kScardCertMax) {
    shell_error("Failed to copy certificate\n");
    return kScardFailed;
  }
  WipedBytes req = new_request(SCARD_SEND_CERT);
  std::memcpy(req.data() + kUnionAt, cert, len);
  orv::put_le32(req.data() + 8205, len);
  orv::put_le32(req.data() + 8209, type);
  WipedBytes resp(kScardMsgSize, 0);
  if (transfer_scard_data_over_network(req.data(), resp.data()) != 0) {
    shell_error("Failed to send certificate over network\n");
    return kScardFailed;
  }
  return 0;
}

// On entry *len is the capacity of out, and on success it becomes the certificate's length. On
// failure both are left as they were.
int scard_get_cert(uint8_t* out, uint32_t* len, uint32_t type) {
  WipedBytes req = new_request(SCARD_GET_CERT);
  orv::put_le32(req.data() + kUnionAt, type);
  WipedBytes resp(kScardMsgSize, 0);
  if (transfer_scard_data_over_network(req.data(), resp.data()) != 0) {
    shell_error("Failed to get certificate over network\n");
    return kScardFailed;
  }
  const uint32_t n = orv::get_le32(resp.data() + 8205);
  // The length comes from the peer, so it is held against the caller's capacity and the field's
  // maximum before it is used for the copy.
  if (out == nullptr || len == nullptr || n > *len || n > kScardCertMax) {
    shell_error("Failed to copy certificate\n");
    return kScardFailed;
  }
  std::memcpy(out, resp.data() + kUnionAt, n);
  *len = n;
  return 0;
}

// Shared by the random, KEK and KBK senders, which differ only in the command. The data field is
// 4096 bytes long, so its length sits at 13 + 4096 = 4109, not at the certificate's offset.
int scard_send_data(int32_t command, const uint8_t* data, uint32_t len) {
  if (data == nullptr || len > kScardDataMax) {
    shell_error("Failed to copy data\n");
    return kScardFailed;
  }
  WipedBytes req = new_request(command);
  std::memcpy(req.data() + kUnionAt, data, len);
  orv::put_le32(req.data() + 4109, len);
  WipedBytes resp(kScardMsgSize, 0);
  if (transfer_scard_data_over_network(req.data(), resp.data()) != 0) {
    shell_error("Failed to send data over network\n");
    return kScardFailed;
  }
  return 0;
}

// The request carries only the command. *len works as in scard_get_cert: capacity on entry,
// received length on success.
int scard_get_data(int32_t command, uint8_t* out, uint32_t* len) {
  WipedBytes req = new_request(command);
  WipedBytes resp(kScardMsgSize, 0);
  if (transfer_scard_data_over_network(req.data(), resp.data()) != 0) {
    shell_error("Failed to get data over network\n");
    return kScardFailed;
  }
  const uint32_t n = orv::get_le32(resp.data() + 4109);
  if (out == nullptr || len == nullptr || n > *len || n > kScardDataMax) {
    shell_error("Failed to copy data\n");
    return kScardFailed;
  }
  std::memcpy(out, resp.data() + kUnionAt, n);
  *len = n;
  return 0;
}

int scard_send_random(const uint8_t* d, uint32_t n) { return scard_send_data(SCARD_SEND_RANDOM, d, n); }
int scard_get_random(uint8_t* o, uint32_t* n) { return scard_get_data(SCARD_GET_RANDOM, o, n); }
int scard_send_kek(const uint8_t* d, uint32_t n) { return scard_send_data(SCARD_SEND_KEK, d, n); }
int scard_get_kek(uint8_t* o, uint32_t* n) { return scard_get_data(SCARD_GET_KEK, o, n); }
int scard_send_kbk(const uint8_t* d, uint32_t n) { return scard_send_data(SCARD_SEND_KBK, d, n); }
int scard_get_kbk(uint8_t* o, uint32_t* n) { return scard_get_data(SCARD_GET_KBK, o, n); }

// Sends nothing and returns 0 unless the batch was marked as finished or force is set. If the send
// fails, last_command stays set, so a direct call can try again.
int scard_send_end(bool force) {
  ScardState& st = state();
  if (!st.last_command && !force) return 0;
  WipedBytes req = new_request(SCARD_END);
  const int rc = transfer_scard_data_over_network(req.data(), nullptr);
  if (rc == 0) {
    st.last_command = false;
  } else {
    shell_error("Failed to send data to scard\n");
  }
  return rc;
}

// Sends the SHA-256 digest of the data, not the data itself, and returns the signature in a new
// array of kRsaSignatureSize bytes. The caller owns it and must release it with delete[]; null
// means failure.
uint8_t* scard_get_signature(const uint8_t* data, uint32_t len) {
  auto* sig = new (std::nothrow) uint8_t[kRsaSignatureSize];
  if (sig == nullptr) {
    shell_error("Failed to allocate memory\n");
    return nullptr;
  }
  WipedBytes req = new_request(SCARD_SIGN);
  unsigned int dlen = 0;
  EVP_Digest(data, len, req.data() + kUnionAt, &dlen, EVP_sha256(), nullptr);
  // The digest's length follows a 256-byte field, at offset 13 + 256 = 269; 32 is the size of a
  // SHA-256 digest.
  orv::put_le32(req.data() + kUnionAt + 256, 32);
  WipedBytes resp(kScardMsgSize, 0);
  if (transfer_scard_data_over_network(req.data(), resp.data()) != 0) {
    shell_error("Failed to Get Signature\n");
    delete[] sig;
    return nullptr;
  }
  std::memcpy(sig, resp.data() + kUnionAt, kRsaSignatureSize);
  return sig;
}
