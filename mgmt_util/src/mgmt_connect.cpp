// Sockets and TLS of the shell's server connections, and the listening socket of the smart-card
// link. Every wait is a poll with the call's time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>


#include "mgmt/mgmt_main.h"
#include "mgmt/mgmt_server.h"
#include "orv/tls_files.h"
#include "mgmt/mgmt_report.h"

namespace {

// Returns true when the pointer is null, so callers write "if (invalid(...)) return". The second
// argument is the caller's name for the message.
bool invalid(const void* p, const char* fn) {
  if (p != nullptr) return false;
  shell_error("%s: Invalid inputs\n", fn);
  return true;
}

// Negative like a plain failure, so callers that treat an interrupt differently must test for this
// value before they test r < 0.
constexpr int kWaitInterrupted = -2;

// Waits for the descriptor to become readable (or writable). 1 ready, 0 timed out, -1 failed,
// kWaitInterrupted once the shell's interrupt is armed (a signal is ending the shell).
int wait_fd(int fd, bool for_write, int timeout_ms) {
  const int stop = mgmt_interrupt_fd();
  // The second entry watches the interrupt descriptor. When there is none (negative), only the
  // first entry is passed to poll.
  pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {stop, POLLIN, 0}};
  for (;;) {
    // A time-out of 0 or less becomes -1, which makes poll wait without limit; the write functions
    // use this by passing 0.
    const int r = poll(p, stop >= 0 ? 2 : 1, timeout_ms > 0 ? timeout_ms : -1);
    // A signal handled during the wait does not end it: poll starts again with the full time-out.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // Checked before the socket's own result, so the interrupt wins when both are ready and a busy
    // connection cannot delay the end of the shell.
    if (stop >= 0 && (p[1].revents & POLLIN) != 0) return kWaitInterrupted;
    // Errors and hang-ups on the socket also count as ready. The read or write that follows then
    // finds out the actual cause.
    return r == 0 ? 0 : 1;
  }
}

// A TLS failure that means the peer or the socket went away.
bool connection_gone(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) return true;
  if (ssl_error == SSL_ERROR_SSL) {
    // OpenSSL 3 reports a peer that closes without a TLS close message as SSL_ERROR_SSL with this
    // reason. Peeking leaves the error in the queue.
    const unsigned long e = ERR_peek_last_error();
    return ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
  return false;
}

// Setting -1 makes a second call do nothing. Without it, the same number might by then belong to
// another open file and be closed by mistake.
void close_fd(server_conn* conn) {
  if (conn->fd >= 0) ::close(conn->fd);
  conn->fd = -1;
}

}  // namespace

void ssl_library_init() {
  // OPENSSL_INIT_NO_LOAD_CONFIG keeps this call from loading the system's OpenSSL configuration
  // file.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                       OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                   nullptr);
}

// OpenSSL 3 frees its tables itself when the process ends and needs no locking callbacks; what is
// left to do is the calling thread's error state.
void ssl_library_exit() { OPENSSL_thread_stop(); }

int set_socket_nonblocking(int fd) {
  if (fd < 0) return -1;
  // The present flags are read first, so that adding O_NONBLOCK does not drop the others.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  return 0;
}

// Makes a blocking TCP connection to conn->hostname and conn->port. The descriptor is stored in
// conn only after success; each earlier exit closes it here, so a caller has no socket to clean up
// after -1.
int do_connect(server_conn* conn) {
  if (invalid(conn, "do_connect")) return -1;
  // SOCK_CLOEXEC keeps the socket from being inherited by a program the shell may execute.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    shell_error("Socket creation failed [%s]\n", std::strerror(errno));
    return -1;
  }
  const int one = 1;
  // Turns off the delay that gathers small writes, so a short request is sent at once instead of
  // waiting for an acknowledgement.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    shell_error("setsockopt failed:%s\n", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(conn->port));
  // The shell resolves no names: a host text that is not a dotted IPv4 address is refused, never
  // turned into 255.255.255.255 and connected to.
  if (inet_pton(AF_INET, conn->hostname, &sa.sin_addr) != 1) {
    shell_error("Connetion to server %s on port %d failed:not a dotted IPv4 address\n", conn->hostname,
                 static_cast<int>(conn->port));
    ::close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before inet_ntop and the output can change errno, so the message gives the reason of
    // the failed connect.
    const int err = errno;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    shell_error("Connetion to server %s(%s) on port %d failed:%s\n", conn->hostname, dotted,
                static_cast<int>(conn->port), std::strerror(err));
    ::close(fd);
    return -1;
  }
  conn->family = AF_INET;
  conn->fd = fd;
  return 0;
}

// Opens the listening socket on conn->port; here conn->hostname is the local address to listen on,
// not a peer. do_accept_with_timeout then takes one connection from it.
int do_listen_sock(server_conn* conn) {
  if (invalid(conn, "do_listen_sock")) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    shell_error("Socket creation failed [%s]\n", std::strerror(errno));
    return -1;
  }
  const int one = 1;
  // Lets the shell bind the port again soon after a restart, while old connections on it are still
  // in their closing wait.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    shell_error("setsockopt(SO_REUSEADDR) failed, %s\n", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(conn->port));
  // The configured address, or the loopback address: the listener is not opened to every
  // network by default.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a text that is not empty replaces the loopback address set above; an empty one keeps
  // 127.0.0.1.
  if (conn->hostname[0] != '\0' && inet_pton(AF_INET, conn->hostname, &sa.sin_addr) != 1) {
    shell_error("Invalid listen address %s\n", conn->hostname);
    ::close(fd);
    conn->fd = -1;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    shell_error("Bind on port %d failed:%s\n", static_cast<int>(conn->port), std::strerror(errno));
    ::close(fd);
    conn->fd = -1;
    return -1;
  }
  if (listen(fd, 10) != 0) {
    ::close(fd);
    conn->fd = -1;
    return -1;
  }
  conn->family = AF_INET;
  conn->fd = fd;
  return 0;
}

// Accepts one connection and then closes the listener, also when accept itself fails. After a
// time-out or a failed wait the listener stays open and is still the caller's to close. The read
// and write functions of out_conn are not set here; attach_plain_socket sets them for a plain
// link.
int do_accept_with_timeout(server_conn* listen_conn, server_conn* out_conn, int timeout_s) {
  if (invalid(listen_conn, "do_accept_with_timeout") || invalid(out_conn, "do_accept_with_timeout")) return -1;
  // The time-out is in seconds, so 5 becomes 5000 ms for wait_fd. With 0 the wait is skipped, and
  // accept4 itself blocks on a blocking listener.
  if (timeout_s != 0) {
    const int r = wait_fd(listen_conn->fd, false, timeout_s * 1000);
    if (r < 0) {
      shell_error("select failed\n");
      // Passes r on unchanged, so the caller can tell an interrupt (-2) from a failure (-1).
      return r;
    }
    if (r == 0) {
      shell_error("timeout occured.. waiting for connection \n");
      return -1;
    }
  }
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  const int fd = accept4(listen_conn->fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  if (fd < 0) {
    shell_error("Accept on listening sock failed:%s\n", std::strerror(errno));
    close_fd(listen_conn);
    return -1;
  }
  close_fd(listen_conn);
  // From here on out_conn describes the peer: its address and port replace whatever hostname and
  // port held before.
  out_conn->fd = fd;
  out_conn->family = AF_INET;
  out_conn->port = ntohs(peer.sin_port);
  inet_ntop(AF_INET, &peer.sin_addr, out_conn->hostname, sizeof out_conn->hostname);
  std::printf("Connection established from %s:%d\n", out_conn->hostname, static_cast<int>(out_conn->port));
  return 0;
}

// Closes the socket only. A connection with TLS goes through ssl_disconnect, which also releases
// the TLS state.
int do_disconnect(server_conn* conn) {
  if (invalid(conn, "do_disconnect")) return -1;
  close_fd(conn);
  return 0;
}

// Only reports: the verdict is handed back unchanged, so a certificate that OpenSSL refused stays
// refused. It also runs for certificates that passed, hence the test of the error code.
int ssl_cert_verify_callback(int ok, X509_STORE_CTX* store) {
  const int err = X509_STORE_CTX_get_error(store);
  if (err != X509_V_OK) {
    char subject[257] = {};
    // There may be no current certificate for an error; the subject in the message is then empty.
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    shell_error("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
                X509_verify_cert_error_string(err), subject, X509_STORE_CTX_get_error_depth(store));
  }
  return ok;
}

// Builds the client's TLS settings from the file paths in cfg. The returned link belongs to the
// caller, who frees it with ssl_context_free; it keeps the cfg pointer, not a copy, so cfg must
// outlive it. Null is returned after a message that names the cause.
tls_link* ssl_context_init(const tls_file_config* cfg) {
  if (invalid(cfg, "ssl_context_init")) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Common exit for failures: prints, frees the context if there is one and returns null, so each
  // check below stays a single return.
  auto fail = [&](const std::string& msg) -> tls_link* {
    shell_error("%s\n", msg.c_str());
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return nullptr;
  };
  // Minimum and maximum are the same, so only TLS 1.2 is negotiated.
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return fail("Could not create SSLcontext");
  }
  // The P-256 curve is the only one offered, so a key exchange over elliptic curves succeeds only
  // with a server that supports it.
  const int groups[] = {NID_X9_62_prime256v1};
  if (SSL_CTX_set1_groups(ctx, groups, 1) != 1) return fail("Unable to create ECC curve");
  // Each refusal names the file and the cause.
  if (SSL_CTX_use_certificate_chain_file(ctx, cfg->certificate) != 1) {
    return fail(std::string("Could not load the certificate/key: certificate ") + cfg->certificate + ": " +
                orv::tls_file_cause(cfg->certificate));
  }
  // The order matters: with the certificate already loaded, OpenSSL also checks that this key
  // belongs to it, and a mismatch fails here instead of during the handshake.
  if (SSL_CTX_use_PrivateKey_file(ctx, cfg->pkey, SSL_FILETYPE_PEM) != 1) {
    return fail(std::string("Could not load the certificate/key: key ") + cfg->pkey + ": " +
                orv::tls_file_cause(cfg->pkey));
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_SINGLE_ECDH_USE);
  if (cfg->ssl_ciphers_set != 0 && SSL_CTX_set_cipher_list(ctx, cfg->ssl_ciphers) != 1) {
    return fail(std::string("Failed to set ciphers: \"") + cfg->ssl_ciphers + "\": " +
                orv::openssl_reason("no cipher matches"));
  }
  // OpenSSL expects null, not an empty string, for a location that is not given. With both null
  // the call below fails, which gives the "neither CAfile nor CApath" message.
  const char* file = cfg->CAfile[0] != '\0' ? cfg->CAfile : nullptr;
  const char* dir = cfg->CApath[0] != '\0' ? cfg->CApath : nullptr;
  if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
    // The file's cause when there is one (a directory is read only at verification time).
    const std::string named = file != nullptr ? std::string(file) : (dir != nullptr ? std::string(dir) : "no CA");
    const std::string cause = file != nullptr ? orv::tls_file_cause(file)
                                              : (dir != nullptr ? orv::tls_file_cause(dir)
                                                                : std::string("neither CAfile nor CApath is set"));
    return fail("Could not load the certificate trust chain: " + named + ": " + cause);
  }
  // With SSL_VERIFY_PEER on a client, the handshake fails when the server's certificate chain does
  // not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ssl_cert_verify_callback);
  if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) != 1) {
    return fail("Setting an Invalid Certificate Purpose in SSLCTX to verify");
  }
  // Removes errors that the setup may have left in the thread's queue, so they are not mistaken
  // for the cause of a later failure.
  ERR_clear_error();
  auto* link = new (std::nothrow) tls_link;
  if (link == nullptr) return fail("Could not create SSLcontext");
  link->ctx = ctx;
  link->cfg = cfg;
  return link;
}

// Frees the session, the context and the link itself; null is accepted. The socket is not closed
// here, so callers pair this with close_fd.
void ssl_context_free(tls_link* link) {
  if (link == nullptr) return;
  if (link->ssl != nullptr) SSL_free(link->ssl);
  if (link->ctx != nullptr) SSL_CTX_free(link->ctx);
  delete link;
}

// The TLS settings are prepared before the socket is opened, so an unusable certificate or key
// file is found without contacting the server. conn gets its tls link and functions only after a
// complete handshake; each earlier failure undoes the steps taken so far.
int32_t ssl_connect(server_conn* conn, const tls_file_config* cfg) {
  if (invalid(conn, "ssl_connect")) return MGMT_ERR_INVALID;
  tls_link* link = ssl_context_init(cfg);
  if (link == nullptr) return MGMT_ERR_NOMEM;
  // do_connect has closed its own socket on failure, so only the link is left to free.
  if (do_connect(conn) != 0) {
    ssl_context_free(link);
    return MGMT_ERR_INVALID;
  }
  link->ssl = SSL_new(link->ctx);
  if (link->ssl == nullptr) {
    shell_error("SSL Data creation failed\n");
    ssl_context_free(link);
    close_fd(conn);
    return MGMT_ERR_NOMEM;
  }
  // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, which is why the
  // failure paths also call close_fd.
  if (SSL_set_fd(link->ssl, conn->fd) != 1) {
    shell_error("%s:SSL_set_fd failed \n", "ssl_connect");
    ssl_context_free(link);
    close_fd(conn);
    return MGMT_ERR_SSL_SETUP;
  }
  // The socket is still blocking here: the handshake runs to its end.
  if (SSL_connect(link->ssl) != 1) {
    ERR_print_errors_fp(stderr);
    ssl_context_free(link);
    close_fd(conn);
    return MGMT_ERR_INVALID;
  }
  // From here conn owns the link, and ssl_disconnect frees it.
  conn->tls = link;
  conn->read = ssl_read;
  conn->read_timeout = ssl_read_timeout;
  conn->write = ssl_write;
  return 0;
}

// Sets up conn for a descriptor that is already connected. The three function pointers let callers
// read and write without knowing whether TLS is in use.
void attach_plain_socket(server_conn* conn, int fd) {
  conn->fd = fd;
  conn->family = AF_INET;
  conn->tls = nullptr;
  conn->read = plain_read;
  conn->read_timeout = plain_read_timeout;
  conn->write = plain_write;
}

int32_t plain_connect(server_conn* conn) {
  if (invalid(conn, "plain_connect")) return MGMT_ERR_INVALID;
  if (do_connect(conn) != 0) return MGMT_ERR_INVALID;
  attach_plain_socket(conn, conn->fd);
  return 0;
}

// Ends a TLS connection; a second call finds tls null and returns MGMT_ERR_INVALID.
int32_t ssl_disconnect(server_conn* conn) {
  if (conn == nullptr || conn->tls == nullptr) {
    shell_error("%s: Invalid inputs\n", "ssl_disconnect");
    return MGMT_ERR_INVALID;
  }
  std::lock_guard<std::mutex> g(conn->lock);
  // Sends the close message while the socket is still open, and does not wait for the peer's
  // answer. The result is ignored because the connection is dropped either way.
  if (conn->tls->ssl != nullptr) SSL_shutdown(conn->tls->ssl);
  ssl_context_free(conn->tls);
  conn->tls = nullptr;
  close_fd(conn);
  return 0;
}

int32_t plain_disconnect(server_conn* conn) {
  if (invalid(conn, "plain_disconnect")) return MGMT_ERR_INVALID;
  std::lock_guard<std::mutex> g(conn->lock);
  close_fd(conn);
  return 0;
}

// Returns the number of bytes read, which may be fewer than len, or an error code. timeout_ms
// limits each wait for the socket and not the whole call; 0 or less waits without limit.
int32_t ssl_read_timeout(server_conn* c, void* buf, int32_t len, int32_t timeout_ms) {
  if (c == nullptr || c->tls == nullptr || c->tls->ssl == nullptr) {
    shell_error("%s: Invalid inputs\n", "ssl_read_timeout");
    return MGMT_ERR_INVALID;
  }
  SSL* ssl = c->tls->ssl;
  // Nothing buffered in TLS: wait for the socket first rather than try a read that would block.
  if (SSL_pending(ssl) == 0 && SSL_has_pending(ssl) == 0) {
    const int r = wait_fd(c->fd, false, timeout_ms);
    if (r == 0) return MGMT_ERR_TIMEOUT;
    if (r == kWaitInterrupted) return MGMT_ERR_WAIT;
    if (r < 0) return MGMT_ERR_SSL_READ;
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there would make
    // this result look like a different failure.
    ERR_clear_error();
    const int n = SSL_read(ssl, buf, len);
    if (n > 0) return n;
    const int err = SSL_get_error(ssl, n);
    // A read can need more of a partly received record, or even need to write during a
    // renegotiation. The loop waits for the direction that TLS asks for and then repeats the read.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const bool want_write = err == SSL_ERROR_WANT_WRITE;
      const int fd = want_write ? SSL_get_wfd(ssl) : SSL_get_rfd(ssl);
      if (fd < 0) {
        shell_error(want_write ? "SSL_get_wfd failed\n" : "SSL_get_rfd failed\n");
        return MGMT_ERR_SSL_READ;
      }
      const int r = wait_fd(fd, want_write, timeout_ms);
      if (r == 0) return MGMT_ERR_TIMEOUT;
      if (r == kWaitInterrupted) return MGMT_ERR_WAIT;
      if (r < 0) return MGMT_ERR_SSL_READ;
      continue;
    }
    return connection_gone(err) ? MGMT_ERR_CONN_LOST : MGMT_ERR_SSL_READ;
  }
}

// Made for a blocking socket: there is no wait and no retry, and a result that is not positive is
// reported as a lost connection.
int32_t ssl_read(server_conn* c, void* buf, int32_t len) {
  if (c == nullptr || c->tls == nullptr || c->tls->ssl == nullptr) {
    shell_error("%s: Invalid inputs\n", "ssl_read");
    return MGMT_ERR_INVALID;
  }
  const int n = SSL_read(c->tls->ssl, buf, len);
  return n > 0 ? n : MGMT_ERR_CONN_LOST;
}

int32_t ssl_write(server_conn* c, const void* buf, int32_t len) {
  if (c == nullptr || c->tls == nullptr || c->tls->ssl == nullptr) {
    shell_error("%s: Invalid inputs\n", "ssl_write");
    return MGMT_ERR_INVALID;
  }
  SSL* ssl = c->tls->ssl;
  for (;;) {
    ERR_clear_error();
    // After a wait the loop repeats the call with the same buffer and length, as OpenSSL requires
    // for a write that was not finished.
    const int n = SSL_write(ssl, buf, len);
    if (n > 0) return n;
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const bool want_write = err == SSL_ERROR_WANT_WRITE;
      const int fd = want_write ? SSL_get_wfd(ssl) : SSL_get_rfd(ssl);
      if (fd < 0) return MGMT_ERR_SSL_WRITE;
      // The 0 means no time limit: a peer that stops reading holds the write until it reads again,
      // the connection fails or the shell is interrupted.
      const int r = wait_fd(fd, want_write, 0);
      if (r == kWaitInterrupted) return MGMT_ERR_WAIT;
      if (r < 0) return MGMT_ERR_SSL_WRITE;
      continue;
    }
    return connection_gone(err) ? MGMT_ERR_CONN_LOST : MGMT_ERR_SSL_WRITE;
  }
}

int32_t plain_read_timeout(server_conn* c, void* buf, int32_t len, int32_t timeout_ms) {
  if (c == nullptr || c->fd < 0) {
    shell_error("%s: Invalid inputs\n", "plain_read_timeout");
    return MGMT_ERR_INVALID;
  }
  for (;;) {
    // The interrupt is tested before r < 0, because it is negative too and would otherwise print a
    // message about a failed wait.
    const int r = wait_fd(c->fd, false, timeout_ms);
    if (r == kWaitInterrupted) return MGMT_ERR_WAIT;
    if (r < 0) {
      shell_error("epoll_wait:%s\n", std::strerror(errno));
      return MGMT_ERR_WAIT;
    }
    if (r == 0) return MGMT_ERR_TIMEOUT;
    const ssize_t n = ::read(c->fd, buf, static_cast<size_t>(len));
    if (n > 0) return static_cast<int32_t>(n);
    // Ready does not guarantee data: the read may still find nothing or be broken off by a signal,
    // and then the wait starts again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Reached when read returns 0, meaning the peer has closed, and for the remaining errors.
    return MGMT_ERR_CONN_LOST;
  }
}

int32_t plain_read(server_conn* c, void* buf, int32_t len) {
  if (c == nullptr || c->fd < 0) {
    shell_error("%s: Invalid inputs\n", "plain_read");
    return MGMT_ERR_INVALID;
  }
  const ssize_t n = ::read(c->fd, buf, static_cast<size_t>(len));
  return n > 0 ? static_cast<int32_t>(n) : MGMT_ERR_CONN_LOST;
}

// May send only part of the buffer and returns the number of bytes taken, so a caller with more to
// send must call again with the rest.
int32_t plain_write(server_conn* c, const void* buf, int32_t len) {
  if (c == nullptr || c->fd < 0) {
    shell_error("%s: Invalid inputs\n", "plain_write");
    return MGMT_ERR_INVALID;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the shell by default.
    const ssize_t n = ::send(c->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n > 0) return static_cast<int32_t>(n);
    // The socket is non-blocking: a full send buffer is waited out, not a failure.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const int r = wait_fd(c->fd, true, 0);
      if (r == kWaitInterrupted) return MGMT_ERR_WAIT;
      if (r < 0) return MGMT_ERR_CONN_LOST;
      continue;
    }
    return MGMT_ERR_CONN_LOST;
  }
}
