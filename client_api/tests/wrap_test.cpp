// Key wrap, unwrap, import and export, masked objects, backup, restore, cloning, key-backup keys and
// handle hashes through the recording test transport: the bytes and descriptors each request
// carries, argument refusals, and what the direct forms read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "template_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_wrap.h"

namespace {

using vorlin::test::Bytes;
using vorlin::test::be32b;
using vorlin::test::cat;
using vorlin::test::get32;
using vorlin::test::hex;
using vorlin::test::rec;
namespace ts = vorlin::testsend;

constexpr uint32_t kSession = 0xC1234567u;  // device bits 3
// The same session without its top two bits, the form most command blocks carry: 0xC1234567
// becomes 0x01234567.
constexpr uint32_t kMasked = 0x01234567u;

// Builds a reply's 16-byte response header of four big-endian words: code, flags, total size and
// buffer size. Only the code is set, so tests that need a buffer size write byte 15 themselves.
Bytes response(uint32_t code, const Bytes& rest = {}) {
  Bytes r = cat({be32b(code), be32b(0), be32b(0), be32b(0)});
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}
Bytes be64b(uint64_t v) { return cat({be32b(static_cast<uint32_t>(v >> 32)), be32b(static_cast<uint32_t>(v))}); }

// The transport's records belong to the whole process, so it is reset before and after each test.
// The usual pattern is to queue a reply, make the call and look at the request through last().
class WrapTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  static ts::RecordedRequest last() {
    auto r = ts::recorded();
    EXPECT_FALSE(r.empty());
    // With nothing recorded the test is marked as failed and an empty request is returned, because
    // back() on an empty vector is undefined.
    return r.empty() ? ts::RecordedRequest{} : r.back();
  }
};

TEST_F(WrapTest, WrapRequestBytes) {
  Bytes out(256);
  uint32_t len = 256;
  packet_info pkt{};
  ts::queue_reply({});
  ASSERT_EQ(Vqx2WrapKey5(kSession, 0x11, 0x22, nullptr, VORLIN_MECH_AES_KEY_WRAP, 0x7, 0, out.data(), &len, 1, 0,
                         &pkt), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_WRAP_KEY2);
  EXPECT_EQ(r.desc.sess_handle, kMasked);
  ASSERT_EQ(r.desc.incnt, 2);
  // The command block has 40 bytes: four words ending in the masked session, the flags 7, the
  // mechanism 0x1090 (4240), and the two key handles as 64-bit values.
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000000" "00000000" "01234567" "00000007" "00001090"
                              "0000000000000011" "0000000000000022");
  EXPECT_EQ(r.inputs[1], Bytes(8, 0)) << "the default IV is sent as zeros";
  // 40 bytes of command block and 8 bytes of IV.
  EXPECT_EQ(r.desc.dlen, 48);
  EXPECT_EQ(r.desc.param1, 48);
  ASSERT_EQ(r.desc.outcnt, 2);
  // The first output takes the 16-byte response header and the 4-byte wrapped length. With the
  // caller's 256 bytes that makes the reply length of 276.
  EXPECT_EQ(r.desc.outsize[0], 20u);
  EXPECT_EQ(r.desc.rlen, 276);
  EXPECT_EQ(r.desc.param2, 276);
  // Mechanism 1 travels as 9 with the isPkcsPad bit and no IV.
  ts::reset();
  ts::queue_reply({});
  // The pad bit is 0x2000 in the flags word at offset 16, the mechanism sits at offset 20, and the
  // missing IV leaves one input.
  ASSERT_EQ(Vqx2WrapKey5(kSession, 1, 2, nullptr, VORLIN_MECH_RSA_PKCS, 0, 0, out.data(), &len, 1, 0, &pkt), 0u);
  r = last();
  EXPECT_EQ(r.desc.incnt, 1);
  EXPECT_EQ(get32(r.inputs[0].data() + 16), 0x2000u);
  EXPECT_EQ(get32(r.inputs[0].data() + 20), 9u);
  // 4241 takes only the zero IV.
  ts::reset();
  // A single nonzero byte at the end is enough to make this a non-default IV.
  const uint8_t iv1[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Vqx2WrapKey5(kSession, 1, 2, iv1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, 0, out.data(), &len, 1, 0, &pkt),
            uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(Vqx2WrapKey5(kSession, 1, 2, iv1, 4243, 0, 0, out.data(), &len, 1, 0, &pkt), uint32_t{ERR_INVALID_INPUT});
  // Both refusals happen before anything reaches the transport.
  EXPECT_EQ(ts::recorded_count(), 0u);
  // Direct form: the wrapped length comes from the reply (also the length needed on 0xB7).
  ts::queue_reply({0, 0, 3u, {cat({response(0), be32b(40)}), Bytes(40, 0xAB)}, {}});
  len = 256;
  ASSERT_EQ(Vqx2ExportKey(kSession, nullptr, VORLIN_MECH_AES_KEY_WRAP, 1, 2, out.data(), &len), 0u);
  EXPECT_EQ(len, 40u);
  // The length is written back on this failure too: the buffer holds 256 bytes, and 300 tells the
  // caller how much to provide for a second try.
  ts::queue_reply({0, 0, 4u, {cat({response(RET_RESULT_SIZE), be32b(300)})}, {}});
  EXPECT_EQ(Vqx2ExportKey(kSession, nullptr, VORLIN_MECH_AES_KEY_WRAP, 1, 2, out.data(), &len),
            uint32_t{RET_RESULT_SIZE});
  EXPECT_EQ(len, 300u);
}

TEST_F(WrapTest, EntryPointsWithThePaddedWrapSendItsZeroIv) {
  // Vqx2WrapKey carries the template first: the two attribute reads of GetTemplate fail here, so
  // only the IV rule is checked through Vqx2ExportSymmetricKey and the imports.
  Bytes out(64);
  uint32_t len = 64;
  ts::queue_reply({0, 0, 1u, {cat({response(0), be32b(24)})}, {}});
  ASSERT_EQ(Vqx2ExportSymmetricKey(kSession, 2, 1, out.data(), &len, 0), 0u);
  auto r = last();
  // Neither call names a mechanism; the library chooses the padded wrap itself and puts it at
  // offset 20 of the command block.
  EXPECT_EQ(get32(r.inputs[0].data() + 20), VORLIN_MECH_AES_KEY_WRAP_PAD);
  EXPECT_EQ(r.inputs[1], Bytes(8, 0));
  const Bytes wrapped(40, 1);
  uint64_t h = 0;
  // The new key handle is a 64-bit big-endian value directly behind the 16-byte response header.
  ts::queue_reply({0, 0, 2u, {response(0, be64b(0x0800001Du))}, {}});
  ASSERT_EQ(Vqx2ImportSymmetricKey(kSession, 0, 0, 4, KEY_TYPE_AES, wrapped.data(), 40,
                                   reinterpret_cast<const uint8_t*>("k"), 1, &h), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_UNWRAP_KEY2);
  EXPECT_EQ(get32(r.inputs[0].data() + 20), VORLIN_MECH_AES_KEY_WRAP_PAD);
  EXPECT_EQ(r.inputs.back(), Bytes(8, 0)) << "the zero IV last";
  EXPECT_EQ(h, 0x0800001Du) << "the new handle from the reply";
}

TEST_F(WrapTest, UnwrapRequestBytesAndLimits) {
  // The records take 10 + 11 + 10 = 31 bytes and the label's own header 8, so 21 letters bring the
  // template to exactly 60.
  const Bytes t = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_KEY_TYPE, "31\n"), rec(OBJ_ATTR_TOKEN, "1\n"),
                       rec(OBJ_ATTR_LABEL, std::string(60 - 31 - 8, 'L'))});
  ASSERT_EQ(t.size(), 60u);
  const Bytes iv(8, 0);
  uint64_t h = 0;
  packet_info pkt{};
  Bytes big(8193, 1);
  // The two lengths lie just outside the accepted range of 1 to 8192; the call with 8192 further
  // down succeeds.
  for (uint32_t n : {0u, 8193u}) {
    EXPECT_EQ(Vqx2UnWrapWithTemplate2(kSession, big.data(), n, 4, iv.data(), 8, VORLIN_MECH_AES_KEY_WRAP, 0, t.data(),
                                      60, 0, &h, nullptr, nullptr, nullptr, &pkt, 1),
              uint32_t{ERR_INVALID_INPUT}) << n;
  }
  EXPECT_EQ(ts::recorded_count(), 0u);
  ts::queue_reply({});
  ASSERT_EQ(Vqx2UnWrapWithTemplate2(kSession, big.data(), 8192, 4, iv.data(), 8, VORLIN_MECH_AES_KEY_WRAP, 0,
                                    t.data(), 60, 0, &h, nullptr, nullptr, nullptr, &pkt, 1), 0u);
  ts::reset();
  ts::queue_reply({});
  ASSERT_EQ(Vqx2UnWrapWithTemplate2(kSession, big.data(), 40, 4, iv.data(), 8, VORLIN_MECH_AES_KEY_WRAP, 0, t.data(),
                                    60, 0, &h, nullptr, nullptr, nullptr, &pkt, 1), 0u);
  auto r = last();
  // The sum of the six inputs: 40 command block, 4 length, 40 wrapped key, 12 template header, 60
  // template and 8 IV.
  EXPECT_EQ(r.desc.dlen, 164);
  // Room for the response header of 16 bytes and the 8-byte handle of the new key.
  EXPECT_EQ(r.desc.rlen, 24);
  EXPECT_EQ(r.desc.key_handle, 4u);
  ASSERT_EQ(r.desc.incnt, 6);
  // flags = unwrap flags 1 / 2 = 0; common flags: get_new_attrs 4.
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000000" "00000000" "01234567" "00000400" "00001090"
                              "0000000000000004" "0000000000000000");
  EXPECT_EQ(hex(r.inputs[1]), "00000028");
  // The template header holds a zero word, the number of records, and a length of 72, which counts
  // the header's own 12 bytes along with the 60 of the template.
  EXPECT_EQ(hex(r.inputs[3]), "00000000" "00000004" "00000048");
  EXPECT_EQ(r.inputs[4], t);
  EXPECT_EQ(r.inputs[5], iv);
}

TEST_F(WrapTest, ExtendedUnwrapWithGcmOrdersItsInputs) {
  const Bytes t = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_KEY_TYPE, "31\n")});
  Bytes iv(12, 2), tag(16, 3), aad = {'a', 'a', 'd'};
  // The structure only points at the buffers above, so they have to stay alive until the call
  // returns.
  key_wrap_params p{};
  p.iv = iv.data();
  p.iv_len = 12;
  p.tag = tag.data();
  p.tag_len = 16;
  p.aad = aad.data();
  p.aad_len = 3;
  const Bytes wrapped(32, 7);
  uint64_t h = 0;
  packet_info pkt{};
  ts::queue_reply({});
  ASSERT_EQ(Vqx2UnwrapWithTemplateExtended(kSession, 1, VORLIN_MECH_AES_GCM, wrapped.data(), 32, t.data(),
                                           static_cast<uint32_t>(t.size()), 2, 9, &h, nullptr, nullptr, 0, 0, 0, &p,
                                           0, &pkt), 0u);
  auto r = last();
  // The authentication data is spread over the request: the tag, led by its length in a single
  // byte, comes before the template, while the IV and the additional data come last. The order is
  // fixed by position, so a moved input would be read as something else.
  ASSERT_EQ(r.desc.incnt, 9);
  EXPECT_EQ(r.inputs[0].size(), 40u);
  EXPECT_EQ(hex(r.inputs[1]), "00000020");
  EXPECT_EQ(r.inputs[2], wrapped);
  EXPECT_EQ(hex(r.inputs[3]), "10");
  EXPECT_EQ(r.inputs[4], tag);
  EXPECT_EQ(r.inputs[5].size(), 12u);
  EXPECT_EQ(r.inputs[6], t);
  EXPECT_EQ(r.inputs[7], iv);
  EXPECT_EQ(r.inputs[8], aad);
  EXPECT_EQ(r.desc.dlen, 40 + 4 + 32 + 1 + 16 + 12 + t.size() + 12 + 3);
}

TEST_F(WrapTest, CarriedTemplateChecks) {
  // Builds the input form that has its template in front: the record count and the template length
  // as 4-byte words in the host's byte order, the records, then the wrapped key, here filled with
  // 0x5A.
  auto carried = [](const Bytes& t, uint32_t count, size_t wrapped) {
    Bytes in(8);
    std::memcpy(in.data(), &count, 4);
    const uint32_t len = static_cast<uint32_t>(t.size());
    std::memcpy(in.data() + 4, &len, 4);
    in.insert(in.end(), t.begin(), t.end());
    in.insert(in.end(), wrapped, 0x5A);
    return in;
  };
  const Bytes good = cat({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"), rec(OBJ_ATTR_TOKEN, "0"),
                          rec(OBJ_ATTR_ID, "id")});
  uint8_t* t = nullptr;
  uint32_t len = 0, count = 0;
  Bytes in = carried(good, 4, 40);
  // The result is the offset at which the wrapped key starts, here 8 + 38 = 46. A result of 0
  // means that the template was refused.
  EXPECT_EQ(decodeTemplate(in.data(), static_cast<uint32_t>(in.size()), 1, VORLIN_MECH_AES_KEY_WRAP_PAD, &t, &len,
                           &count), good.size() + 8);
  // The returned pointer leads into the caller's own buffer and not to a copy, so it is only valid
  // as long as that buffer is.
  EXPECT_EQ(t, in.data() + 8);
  EXPECT_EQ(count, 4u);
  // The index skips the 8-byte prefix, the class record of 9 bytes, the type record of 10 and the
  // token record's own 8-byte header. The value there went in as 0, so the caller's input is
  // changed by the call.
  EXPECT_EQ(in[8 + 9 + 10 + 8], '1') << "the token record rewritten in place";
  const Bytes no_id = cat({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"), rec(OBJ_ATTR_TOKEN, "0")});
  in = carried(no_id, 3, 40);
  EXPECT_EQ(decodeTemplate(in.data(), static_cast<uint32_t>(in.size()), 1, 0, &t, &len, &count), 0u);
  const Bytes public_class = cat({rec(OBJ_ATTR_CLASS, "2"), rec(OBJ_ATTR_TOKEN, "0"), rec(OBJ_ATTR_ID, "id")});
  in = carried(public_class, 3, 40);
  EXPECT_EQ(decodeTemplate(in.data(), static_cast<uint32_t>(in.size()), 1, 0, &t, &len, &count), 0u);
  // With RSA OAEP the length of the wrapped part matters too: 256 bytes are accepted, 100 and 520
  // are not.
  for (const auto& [part, ok] : {std::pair{size_t{100}, false}, {size_t{520}, false}, {size_t{256}, true}}) {
    in = carried(good, 4, part);
    EXPECT_EQ(decodeTemplate(in.data(), static_cast<uint32_t>(in.size()), 1, VORLIN_MECH_RSA_OAEP, &t, &len, &count) != 0,
              ok) << part;
  }
  // A count that does not match, and a record that runs past the length, are refused.
  in = carried(good, 5, 40);
  // The template holds four records while the prefix says five.
  EXPECT_EQ(decodeTemplate(in.data(), static_cast<uint32_t>(in.size()), 1, 0, &t, &len, &count), 0u);
  in = carried(good, 4, 40);
  // Byte 4 is the low byte of the stored length. With 37 instead of 38 the last record ends one
  // byte past the stated template.
  in[4] = static_cast<uint8_t>(good.size() - 1);
  EXPECT_EQ(decodeTemplate(in.data(), static_cast<uint32_t>(in.size()), 1, 0, &t, &len, &count), 0u);
  // The pointer leads to the start of the record and not to its value: the ID record is the last
  // one and has 8 + 2 = 10 bytes. With one byte less it no longer fits, and the search gives null.
  EXPECT_EQ(get_attribute_template(good.data(), OBJ_ATTR_ID, static_cast<uint32_t>(good.size())),
            good.data() + good.size() - 10);
  EXPECT_EQ(get_attribute_template(good.data(), OBJ_ATTR_ID, static_cast<uint32_t>(good.size()) - 1), nullptr);
}

TEST_F(WrapTest, UnwrapWithSizeRules) {
  Bytes in40(40, 1), in48(48, 1);
  uint64_t h = 0;
  // The PKCS7 mechanism takes its length from the padding, so a key size given with it is refused.
  EXPECT_EQ(Vqx2UnWrapKeyWithSize(kSession, in40.data(), 40, 4, nullptr, KEY_TYPE_AES, 16, 0, 0, nullptr, 0, &h, 1, 1,
                                  VORLIN_MECH_AES_KEY_WRAP_PKCS7, nullptr), uint32_t{ERR_INVALID_INPUT});
  ts::queue_reply({});
  // A 32-byte key wraps to 32 + 8 = 40 bytes, so the size rule is met. The queued reply is empty,
  // which is why the test only asks for some result other than the size refusal and for one
  // recorded request.
  EXPECT_NE(Vqx2UnWrapKeyWithSize(kSession, in40.data(), 40, 4, nullptr, KEY_TYPE_AES, 32, 0, 0, nullptr, 0, &h, 1, 1,
                                  VORLIN_MECH_AES_KEY_WRAP, nullptr), uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(ts::recorded_count(), 1u) << "40 bytes pass the size rule";
  ts::reset();
  // 48 bytes would unwrap to 40, which does not match the stated 32.
  EXPECT_EQ(Vqx2UnWrapKeyWithSize(kSession, in48.data(), 48, 4, nullptr, KEY_TYPE_AES, 32, 0, 0, nullptr, 0, &h, 1, 1,
                                  VORLIN_MECH_AES_KEY_WRAP, nullptr), uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(ts::recorded_count(), 0u);
  // A carried template without a value length that leaves no room for one is refused.
  const Bytes filler = rec(OBJ_ATTR_VENDOR_DEFINED, std::string(4096 - 9 - 10 - 9 - 8 - 8 - 4, 'v'));
  const Bytes t = cat({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"), rec(OBJ_ATTR_TOKEN, "1"),
                       rec(OBJ_ATTR_ID, "i"), filler});
  // These two checks guard the arithmetic above: if a record changes its size, the test stops here
  // and does not pass for another reason.
  ASSERT_GT(t.size() + 10, 4096u);
  ASSERT_LE(t.size(), 4096u);
  Bytes in(8);
  // The count must match the five records, since a wrong count would be refused on its own and
  // hide the rule under test.
  const uint32_t count = 5, len = static_cast<uint32_t>(t.size());
  std::memcpy(in.data(), &count, 4);
  std::memcpy(in.data() + 4, &len, 4);
  in.insert(in.end(), t.begin(), t.end());
  in.insert(in.end(), 40, 0x11);
  EXPECT_EQ(Vqx2UnWrapKeyWithSize(kSession, in.data(), static_cast<uint32_t>(in.size()), 4, nullptr, KEY_TYPE_AES, 0,
                                  0, 1, nullptr, 0, &h, 1, 1, VORLIN_MECH_AES_KEY_WRAP_PKCS7, nullptr),
            uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(ts::recorded_count(), 0u);
}

TEST_F(WrapTest, HostBuffersPadAndUnpad) {
  // Key handle 4 skips the attribute reads: the request is the only one recorded.
  const Bytes thirteen(13, 0x31);
  Bytes out(24);
  uint32_t len = 16;
  // 13 bytes are padded to 16 and wrapping adds 8, so 24 are needed and 16 are too few.
  EXPECT_EQ(Vqx2AesWrapUnwrapBufferPad(kSession, 4, thirteen.data(), 13, 0, out.data(), &len, 1, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), uint32_t{ERR_BUFFER_TOO_SMALL});
  EXPECT_EQ(len, 24u) << "the output 13 bytes need";
  ts::queue_reply({0, 0, 1u, {response(0), Bytes(24, 0xCC)}, {}});
  // This call depends on len still holding the 24 that the refused call wrote.
  ASSERT_EQ(Vqx2AesWrapUnwrapBufferPad(kSession, 4, thirteen.data(), 13, 0, out.data(), &len, 1, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), 0u);
  auto r = last();
  // One record in total also shows that the refused call before it sent nothing.
  ASSERT_EQ(ts::recorded_count(), 1u);
  EXPECT_EQ(r.desc.opcode, QD_NIST_AES_WRAP_UNWRAP2);
  EXPECT_EQ(r.desc.key_handle, 4u);
  // This block carries the session with its device bits, unlike most others here. 0x1092 is
  // mechanism 4242, the word 1 asks for wrapping, and 0x10 is the length after padding, not the
  // caller's 13.
  EXPECT_EQ(hex(r.inputs[0]), "0000000000000000" "00001092" "c1234567" "0000000000000000" "0000000000000004"
                              "00000001" "00000010" "0000000000000000");
  // Padding fills up to the next multiple of 8 with bytes that hold their own number: three bytes
  // of 3 after 13 bytes.
  EXPECT_EQ(r.inputs[1], cat({thirteen, Bytes(3, 3)}));
  EXPECT_EQ(r.desc.dlen, 64);
  ts::reset();
  const Bytes sixteen(16, 0x32);
  len = 32;
  ts::queue_reply({});
  (void)Vqx2AesWrapUnwrapBufferPad(kSession, 4, sixteen.data(), 16, 0, out.data(), &len, 1, 0,
                                   VORLIN_MECH_AES_KEY_WRAP_PKCS7);
  // Input that is already a multiple of 8 gets a whole block of eight more bytes. Without it the
  // unwrapping side could not tell data from padding.
  EXPECT_EQ(last().inputs[1], cat({sixteen, Bytes(8, 8)}));
  // Unwrapping: five bytes of padding removed.
  ts::reset();
  Bytes plain = cat({Bytes(11, 0x41), Bytes(5, 5)});
  Bytes reply_head = response(0);
  // Byte 15 is the lowest byte of the big-endian buffer size, so the reply announces 16 bytes of
  // unwrapped data.
  reply_head[15] = 16;  // ulBufferSize
  ts::queue_reply({0, 0, 1u, {reply_head, plain}, {}});
  Bytes back(16);
  len = 16;
  // 24 wrapped bytes come back as 16, and the last one, 5, says how many to take off, which leaves
  // 11.
  ASSERT_EQ(Vqx2AesWrapUnwrapBufferPad(kSession, 4, Bytes(24, 0).data(), 24, 0, back.data(), &len, 0, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), 0u);
  EXPECT_EQ(len, 11u);
  // Padding that is wrong (last byte 5, the one before it not) is refused and nothing handed back.
  plain[12] = 0;
  ts::queue_reply({0, 0, 1u, {reply_head, plain}, {}});
  len = 16;
  EXPECT_EQ(Vqx2AesWrapUnwrapBufferPad(kSession, 4, Bytes(24, 0).data(), 24, 0, back.data(), &len, 0, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), uint32_t{RET_INVALID_INPUT});
  EXPECT_EQ(len, 0u);
  // The buffer still held the plain text of the call before, so the zeros show that it is cleared
  // on failure and not just left unwritten.
  EXPECT_EQ(back, Bytes(16, 0));
  // A length of zero padding (last byte 0) too.
  plain.back() = 0;
  ts::queue_reply({0, 0, 1u, {reply_head, plain}, {}});
  len = 16;
  EXPECT_EQ(Vqx2AesWrapUnwrapBufferPad(kSession, 4, Bytes(24, 0).data(), 24, 0, back.data(), &len, 0, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), uint32_t{RET_INVALID_INPUT});
  // 12 bytes are no key-wrap output: refused before any attribute read.
  ts::reset();
  len = 16;
  // Handle 0x55 would need attribute reads, unlike handle 4, so an empty record proves that the
  // length is checked ahead of them.
  EXPECT_EQ(Vqx2AesWrapUnwrapBufferPad(kSession, 0x55, Bytes(12, 0).data(), 12, 0, back.data(), &len, 0, 0,
                                       VORLIN_MECH_AES_KEY_WRAP), uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(ts::recorded_count(), 0u);
  // The padded wrap refuses an IV value.
  EXPECT_EQ(Vqx2AesWrapUnwrapBufferCommon(kSession, 4, sixteen.data(), 16, 1, out.data(), &len, 1,
                                          VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr), uint32_t{ERR_INVALID_INPUT});
}

TEST_F(WrapTest, PublicKeyExportReadsTheLength) {
  Bytes out(100);
  uint32_t len = 100;
  Bytes head = response(0);
  // The key's length is taken from the buffer size word of the reply, here 65, and not from the
  // room of 100 bytes that was offered.
  head[15] = 65;
  ts::queue_reply({0, 0, 1u, {head, Bytes(65, 4), Bytes(1, 0)}, {}});
  ASSERT_EQ(Vqx2ExportPublicKey(kSession, 0x99, out.data(), &len, nullptr), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_EXPORT_PUB_KEY);
  // 16 bytes of response header, the caller's 100, and one byte more; the queued reply has such a
  // byte behind the key as well.
  EXPECT_EQ(r.desc.rlen, 117);
  EXPECT_EQ(r.desc.dlen, 32);
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000000" "00000000" "01234567" "00000000" "00000000" "0000000000000099");
  EXPECT_EQ(len, 65u);
}

// --- masked objects, backup, restore, cloning, key-backup keys, handle hashes ------------------------

TEST_F(WrapTest, MaskedObjectLengths) {
  Bytes data(8200, 1);
  uint64_t object = 0;
  packet_info pkt{};
  struct Row {
    uint32_t len, rc;
  };
  // The accepted lengths leave 8 when divided by 16: 8 does, and so does 8152 = 509 * 16 + 8,
  // while 16 and 8153 do not. 8168 has the right form but is over the limit, which is why it gets
  // an error of its own.
  for (const Row& row : {Row{8, 0}, Row{8152, 0}, Row{8153, ERR_INVALID_INPUT}, Row{16, ERR_INVALID_INPUT},
                         Row{8168, ERR_BUFFER_TOO_BIG}, Row{0, ERR_INVALID_INPUT}}) {
    ts::reset();
    ts::queue_reply({});
    EXPECT_EQ(Vqx2InsertMaskedObjectCommon(kSession, QD_INSERT_MASKED_OBJECT_USER, &object, data.data(), row.len, 1,
                                           0, 0, &pkt, nullptr, 0), row.rc) << row.len;
    // Only accepted lengths may reach the transport, so the record count is checked along with the
    // code.
    EXPECT_EQ(ts::recorded_count(), row.rc == 0 ? 1u : 0u) << row.len;
  }
  // The object value goes out when it is not zero; the direct form reads the handle back.
  ts::reset();
  object = 0x0800002Au;
  ts::queue_reply({0, 0, 1u, {response(0, be64b(0x0800002Au))}, {}});
  ASSERT_EQ(Vqx2InsertMaskedObject(kSession, &object, data.data(), 40, 0x101), 0u);
  auto r = last();
  // The value 0x101 passed to the call goes out as 1, and the caller's object follows as the
  // 64-bit value at the end.
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000000" "00000000" "01234567" "00000001" "00000000" "000000000800002a");
  EXPECT_EQ(hex(r.inputs[1]), "00000028");
  // 32 bytes of command block, the 4-byte length and 40 bytes of data.
  EXPECT_EQ(r.desc.dlen, 76);
  EXPECT_EQ(r.desc.rlen, 24);
  ts::reset();
  object = 0;
  ts::queue_reply({});
  (void)Vqx2InsertMaskedObject(kSession, &object, data.data(), 40, 1);
  // The low word of the object is at offset 28; with an object of 0 it must stay zero.
  EXPECT_EQ(get32(last().inputs[0].data() + 28), 0u);
  // A refused insertion is not reported as success.
  ts::reset();
  object = 0;
  ts::queue_reply({0, 0, 1u, {response(0x81)}, {}});
  EXPECT_EQ(Vqx2InsertMaskedObject(kSession, &object, data.data(), 40, 1), 0x81u);
}

TEST_F(WrapTest, MaskedMasterKeyExtractionSendsItsBlock) {
  const Bytes mfk(16, 0xEE);
  Bytes out(100);
  uint32_t len = 100;
  ts::queue_reply({0, 0, 1u, {cat({response(0), be32b(40)}), Bytes(40, 1)}, {}});
  ASSERT_EQ(Vqx2ExtractMaskedMFKObject(kSession, 16, mfk.data(), out.data(), &len), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_EXTRACT_MASKED_OBJECT);
  // 40 bytes of command block and 24 of the second input, which holds the 16 key bytes, their
  // length and a zero word.
  EXPECT_EQ(r.desc.dlen, 64);
  ASSERT_EQ(r.desc.incnt, 2);
  EXPECT_EQ(get32(r.inputs[0].data() + 16), 2u) << "mode";
  EXPECT_EQ(r.inputs[1], cat({mfk, be32b(16), be32b(0)}));
  EXPECT_EQ(len, 40u);
  // The key length is limited to 16 here, so 17 is refused.
  EXPECT_EQ(Vqx2ExtractMaskedMFKObject(kSession, 17, mfk.data(), out.data(), &len), uint32_t{ERR_INVALID_INPUT});
  // The packing form sizes its reply to 20 + 8172 bytes.
  ts::reset();
  ts::queue_reply({});
  packet_info pkt{};
  ASSERT_EQ(Vqx2ExtractMaskedObjectCommon(kSession, QD_EXTRACT_MASKED_OBJECT_USER, 0x44, 0, 0, nullptr, nullptr,
                                          nullptr, &pkt, nullptr, 0), 0u);
  EXPECT_EQ(last().desc.rlen, 8192);
  EXPECT_EQ(last().desc.key_handle, 0x44u);
}

TEST_F(WrapTest, UserBackupAndRestoreLimits) {
  Bytes buf(400);
  uint32_t len = 400, count = 0;
  // Behind the response header come three words, of which the first is read back as the length and
  // the third as the number of users.
  const Bytes head = cat({response(0), be32b(100), be32b(10), be32b(4)});
  ts::queue_reply({0, 0, 1u, {head, Bytes(400, 1)}, {}});
  EXPECT_EQ(Vqx2BackupUsers(kSession, 0, buf.data(), &len, &count, 1), uint32_t{RET_RESULT_SIZE});
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(count, 4u);
  auto r = last();
  // The user commands also send the session with its device bits, so the masked value must not be
  // expected here.
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000001" "00000000" "c1234567" "00000000" "00000001" "00000001");
  // 45 users: 30 length buffers and 30 records travel; the request states 45.
  ts::reset();
  Bytes records(45 * 10, 7);
  ts::queue_reply({});
  ASSERT_EQ(Vqx2RestoreUsers(kSession, 0, records.data(), 10, 45, 1), 0u);
  r = last();
  // One command block, 30 length buffers and a single buffer with the records make up the 32 input
  // slots.
  ASSERT_EQ(r.desc.incnt, 32);
  EXPECT_EQ(get32(r.inputs[0].data() + 24), 45u);
  EXPECT_EQ(hex(r.inputs[1]), "0000000a");
  // The 30 records of 10 bytes travel together in the last input; the other 15 users are only
  // counted in the command block.
  EXPECT_EQ(r.inputs[31].size(), 300u);
  // 32 bytes of command block, 30 lengths of 4 bytes each, and the records.
  EXPECT_EQ(r.desc.dlen, 32 + 120 + 300);
  ts::reset();
  // An empty list has a code of its own and is not treated as a success with nothing to do.
  EXPECT_EQ(Vqx2RestoreUsers(kSession, 0, records.data(), 10, 0, 1), uint32_t{RET_NO_USERS_TO_RESTORE});
  // HSM users: at most 30 per request (31 would overrun the 32 input slots).
  EXPECT_EQ(Vqx2RestoreHSMUsers(kSession, records.data(), 310, 31, 1, 0), uint32_t{ERR_ARGUMENTS_BAD});
  EXPECT_EQ(ts::recorded_count(), 0u);
  ts::queue_reply({});
  ASSERT_EQ(Vqx2RestoreHSMUsers(kSession, records.data(), 300, 30, 1, 0), 0u);
  // 30 users fill the request exactly: one command block, 30 lengths and the records.
  EXPECT_EQ(last().desc.incnt, 32);
  EXPECT_EQ(Vqx2RestoreBegin(kSession, 0, 0, 0, 0, 0), uint32_t{ERR_OPERATION_NOT_SUPPORTED});
}

TEST_F(WrapTest, PartitionIndexAndHashLengths) {
  // The partition index sits in the bits from 24 upwards, so this handle belongs to partition 5.
  // Its top two bits are clear, which makes the masked and the raw handle equal.
  const uint32_t handle = 5u << 24 | 0x123;
  Bytes out(64);
  uint32_t len = 64;
  ts::queue_reply({0, 0, 1u, {cat({response(0), be32b(10)})}, {}});
  ASSERT_EQ(Vqx2BackupConfig(handle, 0, out.data(), &len), 0u);
  EXPECT_EQ(get32(last().inputs[0].data() + 20), 5u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(last().desc.sess_handle, handle);
  ts::reset();
  ts::queue_reply({0, 0, 1u, {cat({response(0), be32b(100)})}, {}});
  len = 64;
  // The daemon answers with success, but the stated 100 bytes exceed the 64 offered. The library
  // itself turns that into an error and still reports the length needed.
  EXPECT_EQ(Vqx2BackupConfig(handle, 0, out.data(), &len), uint32_t{ERR_BUFFER_TOO_SMALL});
  EXPECT_EQ(len, 100u);
  ts::reset();
  ts::queue_reply({});
  (void)Vqx2GetPartnSingleKeyHandleHash(kSession, 0x77, 3, out.data());
  // Type 3 expects a 32-byte hash behind the 16-byte response header.
  EXPECT_EQ(last().desc.rlen, 48);
  EXPECT_EQ(last().desc.dlen, 40);
  ts::reset();
  ts::queue_reply({});
  (void)Vqx2GetPartnSingleKeyHandleHash(kSession, 0x77, 12, out.data());
  // For type 12 no room for a hash is reserved: the request still goes out, but with the response
  // header as its only output.
  EXPECT_EQ(last().desc.rlen, 16);
  EXPECT_EQ(last().desc.outcnt, 1);
  // The version comes back from the reply's flags and total-size words.
  ts::reset();
  Bytes head = cat({be32b(0), be32b(0x22), be32b(0x11), be32b(0)});
  ts::queue_reply({0, 0, 1u, {head, Bytes(32, 9)}, {}});
  // The version is used in both directions. The request sends its low word 6 before its high word
  // 5, and the reply's flags become the new low word and its total size the new high word.
  uint64_t version = 0x0000000500000006ull;
  ASSERT_EQ(Vqx2GetPartnVersionBasedKeysHash(kSession, 3, out.data(), &version, 1), 0u);
  auto r = last();
  // The hash type 3 travels in the highest byte of the last word, hence 03000000.
  EXPECT_EQ(hex(r.inputs[0]), "00000006" "00000005" "00000001" "01234567" "00000000" "03000000");
  EXPECT_EQ(version, 0x0000001100000022ull);
}

TEST_F(WrapTest, CloneStepsAndKeyExchange) {
  Bytes out(64);
  uint32_t len = 64;
  // The limit is 8192 bytes, and the length is refused before the data is used, so the small
  // buffer behind it does no harm.
  EXPECT_EQ(Vqx2CloneTargetInit(kSession, out.data(), 8193, out.data(), &len), uint32_t{ERR_BUFFER_TOO_BIG});
  EXPECT_EQ(Vqx2CloneSourceInit(kSession, out.data(), nullptr), uint32_t{RET_INVALID_INPUT});
  ts::queue_reply({0, 0, 1u, {cat({response(0), be32b(100)})}, {}});
  // The reply announces 100 bytes for a buffer of 64, so the call fails on the client side and
  // reports the length in len. The temporary input buffer lives until the end of the whole
  // statement, which covers the call.
  EXPECT_EQ(Vqx2Clone2SourceInit(kSession, 3, Bytes(4, 1).data(), 4, out.data(), &len), uint32_t{ERR_BUFFER_TOO_SMALL});
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_CLONE_SOURCE_INIT);
  ASSERT_EQ(r.desc.incnt, 3);
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000000" "00000000" "01234567" "00000003" "00000000" "00000000");
  EXPECT_EQ(hex(r.inputs[1]), "00000004");
  EXPECT_EQ(len, 100u);
  ts::reset();
  ts::queue_reply({});
  ASSERT_EQ(Vqx2RotateMaskingKey(kSession), 0u);
  r = last();
  // Rotating the masking key has no opcode of its own. It goes out as the first clone target
  // stage, marked by a 1 in the third word of the command block.
  EXPECT_EQ(r.desc.opcode, QD_CLONE_TARGET_STAGE1);
  EXPECT_EQ(get32(r.inputs[0].data() + 8), 1u);
  ts::reset();
  // This reply has no response header: it starts directly with the 4-byte length of the data.
  ts::queue_reply({0, 0, 1u, {be32b(12), Bytes(12, 1)}, {}});
  len = 64;
  ASSERT_EQ(Vqx2SourceKeyExchange(kSession, 0x102, out.data(), &len), 0u);
  r = last();
  EXPECT_EQ(r.desc.command_type, 9);
  EXPECT_EQ(r.desc.opcode, 7);
  // The argument 0x102 arrives as 2, so only its low byte is sent.
  EXPECT_EQ(r.desc.param1, 2);
  // The 4-byte length and the caller's 64 bytes, without the 16 bytes of a response header.
  EXPECT_EQ(r.desc.rlen, 68);
  EXPECT_EQ(len, 12u);
}

}  // namespace
