/* The daemon's build of the send function (library client_api_daemon).
 *
 * In the daemon the client API only builds requests: pzr_brennmoorvalex_cli_send_daemon packs the
 * descriptor into one wire message (56-byte header, 40-byte request buffer, 6-byte descriptors,
 * input data) and either writes it to a server connection's buffered event or hands it back, as
 * the qyv_inf out-parameter says. Library functions that take a packet_info* receive a qyv_inf*
 * in its place in this build. */
#ifndef VORLIN_DAEMON_SEND_H
#define VORLIN_DAEMON_SEND_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum qyv_buf_type {
  BUFFER_EV = 1, /* bufptr is a server connection's struct bufferevent*: write the message to it */
  RET_PTR = 2    /* store the message's address in bufptr; the caller frees it */
};

typedef struct qyv_inf {
  uint8_t buf_type;
  void* bufptr;
} qyv_inf;

VORLIN_STATIC_ASSERT(sizeof(qyv_inf) == 16, "qyv_inf is 16 bytes");

/* Length of a message handed back with RET_PTR: the 56-byte header plus its in_len. */
uint32_t vorlin_daemon_msg_len(const uint8_t* msg);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_DAEMON_SEND_H */
