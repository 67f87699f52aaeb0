// The provider's key-creating requests read back by the simulated HSM's own request parser
// (hsm_sim_core): opcode, mechanism, key-type codes, templates and counts, field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsm_sim/frame.h"
#include "orv/wire.h"
#include "orvelant/zeph1/unwrap.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::Attribute;
using AT = core::AttributeType;

struct Decoded {
  hsm_sim::Header header;
  hsm_sim::Command cmd;
};

template <typename E>
Decoded decode(std::expected<HsmRequest, E> req) {
  EXPECT_TRUE(req) << (req ? "" : req.error().display());
  if (!req) return {};
  const Bytes bytes = std::move(*req).into_vec().to_vector();
  auto h = hsm_sim::Header::parse(bytes);
  EXPECT_TRUE(h);
  hsm_sim::ParseError err;
  auto cmd = hsm_sim::parse_plain_command(*h, std::span<const uint8_t>(bytes).subspan(56), err);
  EXPECT_TRUE(cmd) << err.what;
  return {*h, cmd ? *cmd : hsm_sim::Command{}};
}

Bytes bytes(const SecureBytes& s) { return Bytes(s.begin(), s.end()); }

// The secret-key template the tests send: class, key type, a label, the access entry.
core::AttributeTemplate secret_key_template() {
  return {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
          Attribute::of<AT::KeyType>(core::KeyType::Aes), Attribute::of<AT::Label>("k1"),
          Attribute::of<AT::Token>(true)};
}

TEST(ProviderKeyRequestsAsTheSimulatorReadsThem, Unwrap) {
  const Bytes iv(8, 0xA6);
  for (bool with_iv : {true, false}) {
    SCOPED_TRACE(with_iv);
    const SubTemplates subs = {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::Token>(true)}}};
    auto want = from_attributes_to_template(secret_key_template(), subs);
    ASSERT_TRUE(want);
    auto d = decode(unwrap::create_request_inner(
        0xC0004001, SecureBytes(40, 0x5C), 0x1234, with_iv ? HashType::UNSUPPORTED_HASH : HashType::SHA256_TYPE,
        with_iv ? unwrap::kMechAesKeyWrap : unwrap::kMechRsaOaep,
        with_iv ? std::optional<std::span<const uint8_t>>(iv) : std::nullopt, secret_key_template(), subs));
    EXPECT_EQ(d.cmd.opcode, 226);
    orv::WireReader r(d.cmd.data);
    uint32_t w[5] = {}, mech = 0, wrapped_len = 0, reserved = 1, count = 0, size = 0;
    uint64_t key = 0, zero = 1;
    for (auto& x : w) ASSERT_TRUE(r.u32be(x));
    EXPECT_EQ(w[3], 0x4001u) << "session handle with its top bits cleared";
    EXPECT_EQ(w[4] & 0xFF, with_iv ? 0xFFu : 3u) << "the hash selector travels in the flag byte";
    ASSERT_TRUE(r.u32be(mech) && r.u64be(key) && r.u64be(zero) && r.u32be(wrapped_len));
    EXPECT_EQ(mech, with_iv ? 4240u : 9u);
    EXPECT_EQ(key, 0x1234u);
    EXPECT_EQ(zero, 0u);
    ASSERT_EQ(wrapped_len, 40u);
    std::span<const uint8_t> wrapped, tmpl, rest;
    ASSERT_TRUE(r.bytes(40, wrapped));
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.end()), Bytes(40, 0x5C));
    ASSERT_TRUE(r.u32be(reserved) && r.u32be(count) && r.u32be(size));
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(count, want->count);
    ASSERT_EQ(size, 12 + want->buffer.size());
    ASSERT_TRUE(r.bytes(size - 12, tmpl));
    EXPECT_EQ(Bytes(tmpl.begin(), tmpl.end()), bytes(want->buffer));
    rest = r.rest();
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), with_iv ? iv : Bytes{});
  }
}

}  // namespace
}  // namespace orvelant::zeph1
