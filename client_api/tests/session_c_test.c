/* The session, login, token and file headers used from C: build the provider's application
 * initialisation and a login through the packing build. */
#include <stdio.h>
#include <string.h>

#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_token.h"

/* Returns 1 from the enclosing function, so it fits only in functions that return int, such as
   main. The do/while makes it a single statement that is safe after an if. */
#define CHECK(c)                                                              \
  do {                                                                        \
    if (!(c)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

int main(void) {
  static const uint8_t password[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  packet_info pkt;
  uint32_t value = 0;

  memset(&pkt, 0, sizeof pkt);
  CHECK(Vqx2Initialize5(0, 0xFFFFFFFFu, 0, "PARTITION_1", 0, &pkt) == 0);
  /* 40 fixed bytes, two six-byte descriptors and 32 input bytes: 40 + 12 + 32 = 84. */
  CHECK(pkt.payload_len == 84);
  pzr_brennmoorvalex_cli_release_packet(&pkt);

  CHECK(Vqx2LoginHSMCommon(1, QD_CRYPTO_USER, "user", 4, password, 8, NULL, 0, NULL, NULL, NULL,
                           NULL, &pkt) == 0);
  /* Five buffers take 30 descriptor bytes and the inputs 549, so 40 + 30 + 549 = 619. */
  CHECK(pkt.payload_len == 40 + 5 * 6 + 549);
  pzr_brennmoorvalex_cli_release_packet(&pkt);

  /* This form has no packet_info parameter, so the packing build has nowhere to put the request
     and returns an error. */
  CHECK(Vqx2LoginHSM(1, QD_CRYPTO_USER, "user", 4, password, 8) == BRENNMOORVALEX_INVALID_MSG);
  CHECK(Vqx2GetTokenTimeout(1, &value, NULL) == RET_INVALID_INPUT);
  CHECK(t7fips_str_to_uint32(&value, "42") == 0 && value == 42);
  CHECK(is_valid_file_name("-x") == 0);
  return 0;
}
