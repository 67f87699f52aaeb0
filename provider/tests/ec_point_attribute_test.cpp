// The EcPoint value of an exported public key: a DER answer passes through byte for byte, a raw
// uncompressed point is DER-encoded, and a point off the curve or bytes of another shape are
// refused (the P-256 generator is the point).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "crypto_oracle.h"
#include "orvelant/session/attributes.h"

namespace orvelant::session {
namespace {

using orvelant::testing::Bytes;
using orvelant::testing::unhex;

const Bytes kGenerator = unhex(
    "04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");

Bytes der(const Bytes& raw) {
  Bytes out(raw.size() + 2);
  out[0] = 0x04;
  out[1] = static_cast<uint8_t>(raw.size());
  std::copy(raw.begin(), raw.end(), out.begin() + 2);
  return out;
}

TEST(EcPointAttributeValue, DerPassesThroughAndRawIsEncodedOffCurveIsRefused) {
  const crypto::EcKeyCurve p256(crypto::CurveId::Prime256v1);
  Bytes off_curve = kGenerator;
  off_curve.back() ^= 0x01;
  const struct {
    const char* name;
    Bytes exported;
    std::optional<Bytes> want;
  } cases[] = {
      {"raw point", kGenerator, der(kGenerator)},
      {"DER point", der(kGenerator), der(kGenerator)},
      {"raw point off the curve", off_curve, std::nullopt},
      {"DER point off the curve", der(off_curve), std::nullopt},
      {"compressed point", Bytes(kGenerator.begin(), kGenerator.begin() + 33), std::nullopt},
      {"point of another curve's length", Bytes(kGenerator.begin(), kGenerator.end() - 2), std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = ec_point_attribute_value(p256, c.exported);
    if (c.want) {
      ASSERT_TRUE(value) << value.error().display();
      EXPECT_EQ(*value, *c.want);
    } else {
      EXPECT_FALSE(value);
    }
  }
}

}  // namespace
}  // namespace orvelant::session
