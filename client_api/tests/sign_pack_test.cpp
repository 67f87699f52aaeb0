// The signature commands and the attestation appendix in the packing build, which has no way to
// send them.
#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_rsa.h"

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


// The provider's RSA and EC requests are packed and handed back; the others are refused by the
// send path after their checks.
TEST(PkPackingBuild, PacketFormsPackAndTheOthersAreRefused) {
  const std::vector<uint8_t> data(32, 7), sig(256, 9);
  uint64_t len = 256;
  std::vector<uint8_t> out(256);
  packet_info info{};
  ASSERT_EQ(Vqx2Pkcs1v15Enc2(1, 0, 2, 0, 32, data.data(), out.data(), &len, nullptr, &info), 0u);
  ASSERT_NE(info.header_buf, nullptr);
  pzr_brennmoorvalex_cli_release_packet(&info);
  uint16_t plen = 0;
  packet_info probe{};
  ASSERT_EQ(Vqx2ECDSASign2(1, 0, 2, nullptr, &plen, nullptr, 0, nullptr, nullptr, nullptr, &probe), 0u);
  pzr_brennmoorvalex_cli_release_packet(&probe);
  EXPECT_EQ(Vqx2Pkcs1v15Verify(1, 0, 0, 2, 256, 32, data.data(), sig.data(), nullptr), BRENNMOORVALEX_INVALID_MSG);
  EXPECT_EQ(Vqx2Pkcs1v15Verify(1, 0, 0, 2, 16, 32, data.data(), sig.data(), nullptr), ERR_ILLEGAL_INPUT_LENGTH);
  uint16_t vlen = 0;
  EXPECT_EQ(Vqx2EcdsaGetPrimeLenAndVerify(1, 0, &vlen, 2, nullptr, 0, nullptr, nullptr, 1, nullptr),
            BRENNMOORVALEX_INVALID_MSG);
}

}  // namespace
