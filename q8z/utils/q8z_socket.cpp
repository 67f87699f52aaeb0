// The socket layer of a connection that reads and writes file descriptors.
#include "utils/q8z_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/macros.h"
#include "tls/q8z_connection.h"

namespace {

// A descriptor that is not a TCP socket has no such option: its saved value is 0, and restoring
// it later changes nothing.
int get_int_option(int fd, int level, int name, int *value) {
    *value = 0;
    // getsockopt updates len to the size it wrote. A failed call leaves it at sizeof(int) and the
    // value at 0, so the check below rejects only an option of a different size.
    socklen_t len = sizeof(*value);
    (void)getsockopt(fd, level, name, value, &len);
    Q8Z_ENSURE(len == sizeof(int), Q8Z_ERR_SAFETY);
    return 0;
}

void set_int_option(int fd, int level, int name, int value) {
    // The result is ignored: an option the socket does not take changes nothing.
    (void)setsockopt(fd, level, name, &value, sizeof(value));
}

// The contexts the connection made for its descriptors (an application's own context is never
// taken for one).
int read_context(q8z_connection *conn, q8z_socket_read_io_context **ctx) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->owned_read_ctx);
    *ctx = conn->owned_read_ctx;
    return 0;
}

// Fails when the connection has no write context of its own, so the functions below never touch
// the options of an application's descriptor.
int write_context(q8z_connection *conn, q8z_socket_write_io_context **ctx) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->owned_write_ctx);
    *ctx = conn->owned_write_ctx;
    return 0;
}

}  // namespace

extern "C" {

// Passes on what read returned: a short count, 0 at the end of the stream, or -1 with errno set,
// so the caller can tell a would-block from a real failure.
int q8z_socket_read(void *io_context, uint8_t *buf, uint32_t len) {
    Q8Z_ENSURE_REF(io_context);
    Q8Z_ENSURE_REF(buf);
    auto *ctx = static_cast<q8z_socket_read_io_context *>(io_context);
    // Sets the errno that read itself would give for such a descriptor, so callers looking at
    // errno see the same thing either way.
    if (ctx->fd < 0) {
        errno = EBADF;
        Q8Z_BAIL(Q8Z_ERR_BAD_FD);
    }
    // A quick acknowledgement lasts until the next read.
    ctx->tcp_quickack_set = 0;
    const ssize_t result = read(ctx->fd, buf, len);
    // The result narrows from ssize_t to int; a count that does not fit is refused rather than
    // cut.
    Q8Z_ENSURE(result >= INT_MIN && result <= INT_MAX, Q8Z_ERR_SAFETY);
    return static_cast<int>(result);
}

// One write call, which may take fewer than len bytes; sending the rest is up to the caller.
int q8z_socket_write(void *io_context, const uint8_t *buf, uint32_t len) {
    Q8Z_ENSURE_REF(io_context);
    Q8Z_ENSURE_REF(buf);
    auto *ctx = static_cast<q8z_socket_write_io_context *>(io_context);
    if (ctx->fd < 0) {
        errno = EBADF;
        Q8Z_BAIL(Q8Z_ERR_BAD_FD);
    }
    const ssize_t result = write(ctx->fd, buf, len);
    Q8Z_ENSURE(result >= INT_MIN && result <= INT_MAX, Q8Z_ERR_SAFETY);
    return static_cast<int>(result);
}

// Saves the receive low-water mark, the number of bytes that must arrive before the socket counts
// as readable, so that q8z_socket_read_restore can undo q8z_socket_set_read_size. It has to run
// before the first change, or the changed value is what gets saved.
int q8z_socket_read_snapshot(q8z_connection *conn) {
    q8z_socket_read_io_context *ctx = nullptr;
    Q8Z_GUARD(read_context(conn, &ctx));
    Q8Z_GUARD(get_int_option(ctx->fd, SOL_SOCKET, SO_RCVLOWAT, &ctx->saved_rcvlowat));
    ctx->rcvlowat_saved = 1;
    return 0;
}

// The same for TCP_CORK, which holds back partial segments while it is on: take it before
// q8z_socket_write_cork or q8z_socket_write_uncork.
int q8z_socket_write_snapshot(q8z_connection *conn) {
    q8z_socket_write_io_context *ctx = nullptr;
    Q8Z_GUARD(write_context(conn, &ctx));
    Q8Z_GUARD(get_int_option(ctx->fd, IPPROTO_TCP, TCP_CORK, &ctx->saved_cork));
    ctx->cork_saved = 1;
    return 0;
}

int q8z_socket_read_restore(q8z_connection *conn) {
    q8z_socket_read_io_context *ctx = nullptr;
    Q8Z_GUARD(read_context(conn, &ctx));
    // Acts once per snapshot. Clearing the flag keeps a second call from overwriting a value that
    // the application has set since.
    if (ctx->rcvlowat_saved) {
        set_int_option(ctx->fd, SOL_SOCKET, SO_RCVLOWAT, ctx->saved_rcvlowat);
        ctx->rcvlowat_saved = 0;
    }
    return 0;
}

int q8z_socket_write_restore(q8z_connection *conn) {
    q8z_socket_write_io_context *ctx = nullptr;
    Q8Z_GUARD(write_context(conn, &ctx));
    // Without a snapshot there is no known value to put back, so the socket is left as it is.
    if (ctx->cork_saved) {
        set_int_option(ctx->fd, IPPROTO_TCP, TCP_CORK, ctx->saved_cork);
        ctx->cork_saved = 0;
    }
    return 0;
}

// Answers from the snapshot, not from the live socket, so corking by this layer does not change
// the result. A connection without managed I/O or a send callback counts as not corked.
int q8z_socket_was_corked(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (!conn->managed_io || conn->send == nullptr) {
        return 0;
    }
    q8z_socket_write_io_context *ctx = nullptr;
    Q8Z_GUARD(write_context(conn, &ctx));
    return ctx->saved_cork;
}

int q8z_socket_write_cork(q8z_connection *conn) {
    q8z_socket_write_io_context *ctx = nullptr;
    Q8Z_GUARD(write_context(conn, &ctx));
    set_int_option(ctx->fd, IPPROTO_TCP, TCP_CORK, 1);
    return 0;
}

int q8z_socket_write_uncork(q8z_connection *conn) {
    q8z_socket_write_io_context *ctx = nullptr;
    Q8Z_GUARD(write_context(conn, &ctx));
    set_int_option(ctx->fd, IPPROTO_TCP, TCP_CORK, 0);
    return 0;
}

// Lets a reader sleep until a useful amount has arrived: with size 5, poll does not report the
// socket readable at 3 bytes.
int q8z_socket_set_read_size(q8z_connection *conn, int size) {
    q8z_socket_read_io_context *ctx = nullptr;
    Q8Z_GUARD(read_context(conn, &ctx));
    set_int_option(ctx->fd, SOL_SOCKET, SO_RCVLOWAT, size);
    return 0;
}

int q8z_socket_quickack(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (!conn->managed_io) {
        return 0;
    }
    q8z_socket_read_io_context *ctx = nullptr;
    Q8Z_GUARD(read_context(conn, &ctx));
    // Saves a system call when the option is already on; q8z_socket_read clears the flag, so the
    // next call after a read sets the option again.
    if (ctx->tcp_quickack_set) {
        return 0;
    }
    const int on = 1;
    // The flag is raised only on success, so a failed attempt is repeated next time. The failure
    // is not reported: quick acknowledgement affects speed, not correctness.
    if (setsockopt(ctx->fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on)) == 0) {
        ctx->tcp_quickack_set = 1;
    }
    return 0;
}

// Looks at the peer's address, so the socket must be connected; otherwise it returns -1 and leaves
// *ipv6 alone. An IPv4 peer reached through an IPv6 socket has a mapped address and counts as
// IPv6.
int q8z_socket_is_ipv6(int fd, bool *ipv6) {
    Q8Z_ENSURE_REF(ipv6);
    sockaddr_storage address{};
    socklen_t len = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &len) < 0) {
        return -1;
    }
    *ipv6 = address.ss_family == AF_INET6;
    return 0;
}

}  // extern "C"
