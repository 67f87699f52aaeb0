// The socket layer of a connection that was given file descriptors: the read and write
// callbacks over a descriptor, snapshots of the application's TCP_CORK and SO_RCVLOWAT (restored
// when the library is done with the descriptor), corking and quick acknowledgements, and the
// IPv6 probe. Private to q8z; 0 / -1 with the thread's error set unless stated.
#pragma once

#include <cstdint>

extern "C" {

struct q8z_connection;

struct q8z_socket_read_io_context {
    int fd;
    unsigned tcp_quickack_set : 1;
    unsigned rcvlowat_saved : 1;
    int saved_rcvlowat;
};

struct q8z_socket_write_io_context {
    int fd;
    unsigned cork_saved : 1;
    int saved_cork;
};

// The connection's receive and send callbacks: the result of read(2) / write(2) unchanged (-1
// with the system errno and no library error for a failing call).
int q8z_socket_read(void *io_context, uint8_t *buf, uint32_t len);
int q8z_socket_write(void *io_context, const uint8_t *buf, uint32_t len);

int q8z_socket_read_snapshot(struct q8z_connection *conn);
int q8z_socket_write_snapshot(struct q8z_connection *conn);
int q8z_socket_read_restore(struct q8z_connection *conn);
int q8z_socket_write_restore(struct q8z_connection *conn);
int q8z_socket_was_corked(struct q8z_connection *conn);
int q8z_socket_write_cork(struct q8z_connection *conn);
int q8z_socket_write_uncork(struct q8z_connection *conn);
int q8z_socket_set_read_size(struct q8z_connection *conn, int size);
int q8z_socket_quickack(struct q8z_connection *conn);
// -1 without touching the error state when the peer address cannot be read.
int q8z_socket_is_ipv6(int fd, bool *ipv6);

}  // extern "C"
