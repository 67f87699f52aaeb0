// The signature commands and the attestation appendix in the packing build, which has no way to
// send them.
#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_sign.h"

namespace {

TEST(SignPackingBuild, RefusedAsInvalidMessage) {
  const uint8_t msg[8] = {};
  uint8_t sig[64];
  uint32_t len = sizeof sig;
  EXPECT_EQ(Vqx2RsaSign(1, msg, sizeof msg, sig, &len, 2), BRENNMOORVALEX_INVALID_MSG);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(Vqx2EcdsaVerify(1, msg, sizeof msg, sig, 8, 2), BRENNMOORVALEX_INVALID_MSG);

  // The appendix still copies the (zero-initialised) outputs and sets the length.
  api_request_desc d = vorlin::test::zero_desc();
  uint8_t head[16] = {};
  vorlin::test::add_output(d, head, sizeof head);
  d.rlen = d.param2 = 16;
  std::vector<uint8_t> att(272, 0xEE);
  uint32_t att_len = 272;
  EXPECT_EQ(appendAttestation(&d, att.data(), &att_len), BRENNMOORVALEX_INVALID_MSG);
  EXPECT_EQ(att_len, 272u);
  EXPECT_EQ(std::vector<uint8_t>(att.begin(), att.begin() + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(att[16], 0xEE);
}

}  // namespace
