/* The key-management headers used from C: a generation request packed by the provider's build,
 * argument refusals and the record types. */
#include <stdio.h>
#include <string.h>

#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_rsa.h"

/* Calls the key, EC and RSA functions from plain C, which also proves that their headers compile
   as C. Each failed check prints its place and returns 1 from main, so CHECK works only in a
   function returning int, and the first failure ends the run. The do/while wrapper makes it a
   single statement. */
#define CHECK(c)                                                            \
  do {                                                                      \
    if (!(c)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      return 1;                                                             \
    }                                                                       \
  } while (0)

int main(void) {
  /* Four big-endian records of type, length and text: 0 is "4\n", 0x100 is "31\n", 1 is "1\n" and
     0x161 is "16\n", 42 bytes together. */
  static const uint8_t tmpl[] = {0, 0, 0, 0, 0, 0, 0, 2, '4', '\n', 0, 0, 1, 0, 0, 0, 0, 3, '3', '1', '\n',
                                 0, 0, 0, 1, 0, 0, 0, 2, '1', '\n', 0, 0, 1, 0x61, 0, 0, 0, 3, '1', '6', '\n'};
  packet_info pkt;
  GenerateKeyRecord rec;
  FindKeyArgs find;
  DeriveSymKeyArgs args;
  uint32_t padded = 0;
  uint64_t rsa_len = 256;
  packet_info rsa_pkt;
  uint32_t count = 0;
  memset(&pkt, 0, sizeof pkt);
  memset(&rec, 0, sizeof rec);
  memset(&find, 0, sizeof find);
  memset(&args, 0, sizeof args);
  CHECK(Vqx2GenerateSymmetricKeyPkcs(1, KEY_TYPE_AES, 0, sizeof tmpl, tmpl, 0, NULL, NULL, &pkt) == 0);
  CHECK(pkt.header_buf != NULL && pkt.payload_len > 0);
  /* A packet built successfully holds buffers that the caller has to release. */
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  CHECK(VqxGenerateKey(NULL) == ERR_INVALID_INPUT);
  CHECK(VqxFindKey(NULL) == RET_INVALID_INPUT);
  CHECK(Vqx2DeriveKeyCommon(&args, NULL, 0, 0, NULL) == ERR_INVALID_INPUT);
  CHECK(Vqx2FindAllKeysCommon(1, QD_FIND_ALL_OBJECTS, 0, 0, NULL, NULL, NULL) == ERR_INVALID_INPUT);
  CHECK(is_valid_symmetric_key_type_size(KEY_TYPE_AES, 24));
  CHECK(is_token_template(sizeof tmpl, tmpl));
  CHECK(Vqx2ShareKey(1, 9, 1, NULL, 0, NULL, 0, NULL) == ERR_INVALID_INPUT);
  CHECK(Vqx2GetAttribute(1, 9, 3, NULL, NULL) == ERR_INVALID_INPUT);
  /* Both results are checked in one go: 66 bytes is returned, and 72, the next multiple of 8, goes
     to the pointer. */
  CHECK(vorlin_ec_curve_lengths(4, &padded) == 66 && padded == 72);
  memset(&rsa_pkt, 0, sizeof rsa_pkt);
  /* The first four template bytes merely serve as data to encrypt. */
  CHECK(Vqx2Pkcs1v15Enc2(1, 0, 9, VORLIN_RSA_BT2, 4, tmpl, NULL, &rsa_len, NULL, &rsa_pkt) == 0);
  pzr_brennmoorvalex_cli_release_packet(&rsa_pkt);
  (void)count;
  (void)rec;
  (void)find;
  return 0;
}
