/* The public client API headers used from C: pack a request through the packing build. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_result.h"

/* Packs one request with a 16-byte input and a 32-byte output buffer, checks the resulting header
   and payload bytes, then releases the packet and checks that its fields are cleared. A last call
   without a packet must return the error code. The first failed check prints its place and makes
   main return 1, skipping later steps, the release included. */
#define CHECK(c)                                                   \
  do {                                                             \
    if (!(c)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      return 1;                                                    \
    }                                                              \
  } while (0)

int main(void) {
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t outbuf[32];
  api_request_desc desc;
  packet_info pkt;
  uint32_t rc;

  memset(&desc, 0, sizeof desc);
  memset(&pkt, 0, sizeof pkt);
  desc.opcode = 0x0201;
  desc.command_type = 11;
  desc.sess_handle = 0x1234;
  desc.timeout = 10;
  desc.incnt = 1;
  /* Addresses travel as 64-bit integers, so key must stay alive through the send call. */
  desc.inptr[0] = (uint64_t)(uintptr_t)key;
  desc.insize[0] = sizeof key;
  desc.outcnt = 1;
  desc.outptr[0] = (uint64_t)(uintptr_t)outbuf;
  desc.outsize[0] = sizeof outbuf;

  rc = pzr_brennmoorvalex_cli_send_daemon(&desc, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, &pkt);
  CHECK(rc == 0);
  CHECK(pkt.header_buf != NULL && pkt.payload_buf != NULL);
  /* 68 bytes in all; the key fills the last 16, from offset 52. */
  CHECK(pkt.payload_len == 40 + 12 + 16);
  /* Matches the low length byte alone, which works while the payload stays under 256 bytes. */
  CHECK(pkt.header_buf[16] == pkt.payload_len); /* in_len, little-endian */
  CHECK(pkt.header_buf[48] == 's');             /* msg_type */
  CHECK(memcmp(pkt.payload_buf + 52, key, sizeof key) == 0);
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  CHECK(pkt.header_buf == NULL && pkt.payload_buf == NULL && pkt.payload_len == 0);

  /* No packet_info: refused. */
  CHECK(pzr_brennmoorvalex_cli_send_daemon(&desc, 0, 0, 0, NULL) == BRENNMOORVALEX_INVALID_MSG);
  CHECK(BRENNMOORVALEX_INVALID_MSG == 0x4000004B);
  return 0;
}
