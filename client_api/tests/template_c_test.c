/* The template, template-check, helper and signature headers used from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin/vorlin_template_util.h"

/* On a failed condition this prints the place and the condition's own text, then returns 1 from
   the enclosing function, so it can stand only where returning an int is valid. The do/while
   wrapper makes it one statement that takes its own semicolon. */
#define CHECK(c)                                                            \
  do {                                                                      \
    if (!(c)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      return 1;                                                             \
    }                                                                       \
  } while (0)

int main(void) {
  static const uint8_t label[3] = {'a', 'e', 's'};
  uint32_t len = 0;
  uint32_t count = 0;
  uint32_t checked = 0;
  /* The 0 just before the last NULL is the extractable choice. A value of 0 or 1 adds an
     EXTRACTABLE record and 2 leaves it out, so this call gives 15 records rather than 14. */
  uint8_t* t = SetTemplate3(0, TEMPLATE_OP_GENERATE, 4, KEY_TYPE_AES, 1, NULL, 0, NULL, 0, 0, NULL, 0, label, 3,
                            NULL, 0, 32, 0, NULL, 0, 0, 0, 0, NULL, 0, NULL, 0, NULL, &len, &count);
  CHECK(t != NULL);
  CHECK(count == 15);
  CHECK(validateTemplateFromUser2(len, t, &checked, TEMPLATE_OP_GENERATE) == 0);
  CHECK(checked == count);
  /* Two bytes go over the start of the three-byte label in place. Its last byte and the template's
     length stay as they were. */
  CHECK(UpdateAttribute(t, len, (uint32_t)OBJ_ATTR_LABEL, (const uint8_t*)"AE", 2) == 0);
  free(t);
  CHECK(attr_name_to_type("OBJ_ATTR_M_VALUE") == 0xF000000Du);
  CHECK(strcmp(attr_type_to_name((uint32_t)OBJ_ATTR_VENDOR_DEFINED), "OBJ_ATTR_VENDOR_DEFINED") == 0);
  CHECK((uint32_t)KEY_TYPE_ANY == 0xFFFFFFFFu);
  CHECK(curve_name_to_type("NID_secp384r1") == 715);
  CHECK(strcmp(tlvConvertTypeToString(0xF000000Du), "M value") == 0);
  {
    uint8_t sig[8];
    uint32_t sig_len = sizeof sig;
    CHECK(Vqx2RsaSign(1, label, 3, sig, &sig_len, 2) == BRENNMOORVALEX_INVALID_MSG);
  }
  puts("template headers from C: ok");
  return 0;
}
