// The provider's requests on existing objects and its wrap requests read back by the simulated
// HSM's own request parser (hsm_sim_core): opcodes, reply sizes, handles, values and buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "orv/bytes.h"
#include "orvelant/zeph1/objects.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_wire_decode.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::Attribute;
using AT = core::AttributeType;

constexpr uint32_t kSession = 0xC0004001;

// A range past the end gives an empty result, so a short request fails the comparison and nothing
// is read out of bounds. Asking for zero bytes right at the end is valid and gives empty too,
// which the RSA wrap cases use.
Bytes at(const hsm_sim::Command& c, size_t from, size_t n) {
  if (from + n > c.data.size()) return {};
  return Bytes(c.data.begin() + from, c.data.begin() + from + n);
}

TEST(ProviderObjectRequestsAsTheSimulatorReadsThem, GetAndSetAttribute) {
  // The values are placeholders; what counts is the number sent and the reply room set aside. For
  // Label that is 20 + 128 = 148 bytes.
  const struct {
    Attribute attr;
    uint32_t number, size;
  } cases[] = {{Attribute::of<AT::Label>("x"), 3, 128},
               {Attribute::of<AT::Token>(true), 1, 1},
               {Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger(Bytes{1})), 0x120, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr.debug());
    auto d = decode(get_attribute::create_get_attribute_request(kSession, 0x2042, c.attr));
    EXPECT_EQ(d.cmd.opcode, 19);
    EXPECT_EQ(d.cmd.rlen, 20 + c.size) << "the reply is sized to the attribute table's value size";
    // The handle fills bytes 24 to 31 and the attribute number 32 to 35. The length stays 40 for
    // all three cases, so the placeholder value is not sent.
    ASSERT_EQ(d.cmd.data.size(), 40u);
    EXPECT_EQ(orv::get_be64(d.cmd.data.data() + 24), 0x2042u);
    EXPECT_EQ(orv::get_be32(d.cmd.data.data() + 32), c.number);
  }
  auto t = decode(get_attribute::create_get_attribute_request_for_template(kSession, 0x2042,
                                                                           core::SubTemplateAttribute::WrapTemplate, 8192));
  EXPECT_EQ(orv::get_be32(t.cmd.data.data() + 32), 0x40000211u);
  // For a template the room is the caller's 8192 and not a size from the attribute table.
  EXPECT_EQ(t.cmd.rlen, 20u + 8192u);

  for (bool token : {true, false}) {
    SCOPED_TRACE(token);
    auto d = decode(set_attribute::SetAttribute::create_request(kSession, 0x2042, Attribute::of<AT::Token>(token)));
    EXPECT_EQ(d.cmd.opcode, 21);
    // 32 bytes up to and including the handle, 8 for the attribute's number and length, and 2 for
    // its value.
    ASSERT_EQ(d.cmd.data.size(), 32u + 8u + 2u);
    EXPECT_EQ(orv::get_be64(d.cmd.data.data() + 24), 0x2042u);
    // Number 1, length 2, then the ASCII digit '1' or '0' and a zero byte: a boolean is written as
    // text here, not as a single 0 or 1.
    EXPECT_EQ(at(d.cmd, 32, 10), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, static_cast<uint8_t>(token ? 0x31 : 0x30), 0}));
    EXPECT_EQ(d.cmd.rlen, 16u);
  }
}

TEST(ProviderObjectRequestsAsTheSimulatorReadsThem, SearchesDeletionAndMaskedObjects) {
  const core::AttributeTemplate attrs = {Attribute::of<AT::Label>("k1"), Attribute::of<AT::Token>(true)};
  // The expected template is encoded separately from the same attributes, so the search request
  // can be compared with it byte for byte.
  auto want = from_attributes_to_template(attrs, {});
  ASSERT_TRUE(want);
  auto search = find_objects::create_find_objects_from_index_request(kSession, 5, attrs, {});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->second, 1100u);
  // The builder returns the request in a pair with the handle limit, so the request is wrapped
  // into a plain result again, the form decode() takes.
  auto s = decode(std::expected<HsmRequest, find_objects::CreateFindObjectsRequestError>(std::move(search->first)));
  EXPECT_EQ(s.cmd.opcode, 205);
  EXPECT_EQ(s.cmd.rlen, 24u + 8u * 1100u);
  const Bytes tmpl(want->buffer.begin(), want->buffer.end());
  // Guards the next line, where stepping back from end() by more than the size would be undefined.
  ASSERT_GE(s.cmd.data.size(), tmpl.size());
  EXPECT_EQ(Bytes(s.cmd.data.end() - tmpl.size(), s.cmd.data.end()), tmpl);

  auto probe = decode(find_objects::create_find_key_by_handle_request(kSession, 0x2042));
  EXPECT_EQ(probe.cmd.opcode, 191);
  EXPECT_EQ(probe.cmd.rlen, 24u + 8u) << "room for exactly one handle";

  // 0x7FFFFFF is the largest handle with zero node bits; with every lower bit set, a truncated
  // handle would show.
  auto del = decode(delete_object::create_delete_object_request(kSession, 0x7FFFFFF));
  auto tomb = decode(tombstone_object::create_tombstone_object_request(kSession, 0x7FFFFFF));
  EXPECT_EQ(del.cmd.opcode, 17);
  EXPECT_EQ(tomb.cmd.opcode, 45);
  for (const auto* d : {&del, &tomb}) {
    ASSERT_EQ(d->cmd.data.size(), 32u);
    EXPECT_EQ(orv::get_be64(d->cmd.data.data() + 24), 0x7FFFFFFu);
    EXPECT_EQ(d->cmd.rlen, 16u);
  }

  auto ext = decode(object_extraction::create_extract_masked_object_request(kSession, 0x2042));
  EXPECT_EQ(ext.cmd.opcode, 240);
  ASSERT_EQ(ext.cmd.data.size(), 40u);
  EXPECT_EQ(orv::get_be64(ext.cmd.data.data() + 24), 0x2042u);
  EXPECT_EQ(ext.cmd.rlen, 8192u);

  const Bytes masked(40, 0x4D);
  auto ins = decode(insert_masked_key::create_insert_masked_object_request(kSession, 0x2042, masked));
  EXPECT_EQ(ins.cmd.opcode, 241);
  // The masked bytes follow a four-byte length at offset 32, so they start at 36 and the whole is
  // 32 + 4 + 40 = 76 bytes.
  ASSERT_EQ(ins.cmd.data.size(), 32u + 4u + masked.size());
  EXPECT_EQ(orv::get_be32(ins.cmd.data.data() + 16), 1u) << "mode 1";
  EXPECT_EQ(orv::get_be64(ins.cmd.data.data() + 24), 0x2042u);
  EXPECT_EQ(orv::get_be32(ins.cmd.data.data() + 32), masked.size());
  EXPECT_EQ(at(ins.cmd, 36, masked.size()), masked);

  auto exp = decode(export_public_key::create_export_public_key_request(0x2042, kSession));
  EXPECT_EQ(exp.cmd.opcode, 31);
  ASSERT_EQ(exp.cmd.data.size(), 32u);
  EXPECT_EQ(orv::get_be64(exp.cmd.data.data() + 24), 0x2042u);
  EXPECT_EQ(exp.cmd.rlen, 16u + 1024u + 1u);
}

// Each mechanism is checked for its number, its padding flag and whether an IV field follows the
// two handles: 40 + 8 = 48 bytes for the AES wraps, 40 for the RSA ones.
TEST(ProviderObjectRequestsAsTheSimulatorReadsThem, KeyWrap) {
  using core::WrapMechanism;
  const struct {
    WrapMechanism m;
    uint32_t number;
    size_t iv_bytes;
  } cases[] = {{WrapMechanism::AesKeyWrapNoPad, 4240, 8}, {WrapMechanism::AesKeyWrapZeroPad, 4241, 8},
               {WrapMechanism::AesKeyWrapPkcsPad, 4242, 8}, {WrapMechanism::RsaOaepKeyWrap, 9, 0},
               // PKCS#1 v1.5 travels as 9 with the padding bit (13) of the common flags.
               {WrapMechanism::RsaPkcs, 9, 0},           {WrapMechanism::RsaAesKeyWrap, 4180, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto d = decode(wrap_key::create_wrap_key_request(kSession, 0x11, 0x22, c.m, core::HashAlgorithm::Sha1, 8192,
                                                      std::nullopt, false));
    EXPECT_EQ(d.cmd.opcode, 225);
    ASSERT_EQ(d.cmd.data.size(), 40u + c.iv_bytes);
    EXPECT_EQ(orv::get_be32(d.cmd.data.data() + 20), c.number);
    // Both RSA OAEP and PKCS#1 v1.5 send number 9, so this bit is the only thing here that tells
    // them apart.
    EXPECT_EQ((orv::get_be32(d.cmd.data.data() + 16) >> 13) & 1, c.m == WrapMechanism::RsaPkcs ? 1u : 0u);
    EXPECT_EQ(orv::get_be64(d.cmd.data.data() + 24), 0x11u);
    EXPECT_EQ(orv::get_be64(d.cmd.data.data() + 32), 0x22u);
    EXPECT_EQ(at(d.cmd, 40, c.iv_bytes), Bytes(c.iv_bytes, 0)) << "the library's zero IV when none is given";
    EXPECT_EQ(d.cmd.rlen, 20u + 8192u);
  }

  const std::array<uint8_t, 16> zero_iv{};
  const Bytes aad = {'h', 'd', 'r'};
  auto gw = decode(aes_gcm_wrap_unwrap::create_aes_gcm_wrap_key_request(kSession, 0x11, 0x22, 8192, zero_iv, aad));
  EXPECT_EQ(gw.cmd.opcode, 225);
  EXPECT_EQ(orv::get_be32(gw.cmd.data.data() + 20), 0x1087u);
  EXPECT_EQ(at(gw.cmd, 40, 16), Bytes(16, 0)) << "the zero IV field of 16 bytes";
  EXPECT_EQ(at(gw.cmd, 56, 3), aad);
  // The four reply buffers are listed one by one, and the order matters: the node's IV and the tag
  // each get their own 16 bytes ahead of the wrapped key.
  EXPECT_EQ(gw.cmd.out_sizes, (std::vector<uint16_t>{20, 16, 16, 8192})) << "head, IV, tag buffer, wrapped key";

  Bytes wrapped(40);
  // Every byte equals its own index, so a wrong split between key and tag shows up as wrong
  // values.
  for (size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = static_cast<uint8_t>(i);
  const core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                         Attribute::of<AT::KeyType>(core::KeyType::Aes), Attribute::of<AT::Token>(false)};
  auto gu = decode(aes_gcm_wrap_unwrap::create_aes_gcm_unwrap_key_request(kSession, util::secure_copy(wrapped), 0x11,
                                                                          zero_iv, std::nullopt, 12, attrs, {}));
  EXPECT_EQ(gu.cmd.opcode, 226);
  EXPECT_EQ(orv::get_be32(gu.cmd.data.data() + 20), 0x1087u);
  // The builder cuts the tag off the end: 40 - 12 = 28. After the length at 40, the key fills 44
  // to 71, the tag length sits at 72 and the tag, bytes 28 to 39 of the input, starts at 73.
  ASSERT_EQ(orv::get_be32(gu.cmd.data.data() + 40), 28u) << "the wrapped key without its 12-byte tag";
  EXPECT_EQ(at(gu.cmd, 44, 28), Bytes(wrapped.begin(), wrapped.begin() + 28));
  EXPECT_EQ(gu.cmd.data[72], 12) << "tag length";
  EXPECT_EQ(at(gu.cmd, 73, 12), Bytes(wrapped.begin() + 28, wrapped.end()));
  EXPECT_EQ(Bytes(gu.cmd.data.end() - 16, gu.cmd.data.end()), Bytes(16, 0)) << "the IV field last";
}

}  // namespace
}  // namespace orvelant::zeph1
