// Searches, listings, attributes, template rebuilding, deletion, tombstones, sharing and key
// information through the recording test transport: the bytes each request carries and what the
// direct forms read back from scripted replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "template_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"

namespace {

using vorlin::test::Bytes;
using vorlin::test::be32b;
using vorlin::test::cat;
using vorlin::test::describe;
using vorlin::test::get32;
using vorlin::test::hex;
using vorlin::test::rec;
namespace ts = vorlin::testsend;

// The paged search called with selector 0 puts this 5 into the fifth word of its command; a
// selector given by the caller goes out instead. Changing the value changes the request bytes
// expected below.
constexpr uint32_t kSession = 0x05234567u;  // bits 24-29: 5

// High word first, which is the order handles have in the scripted replies: 0x08000001 becomes
// 00000000 08000001.
Bytes be64b(uint64_t v) { return cat({be32b(static_cast<uint32_t>(v >> 32)), be32b(static_cast<uint32_t>(v))}); }
Bytes be16b(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// Builds the first output of a scripted reply: the node's code, three zero words, then what the
// command adds. The number of matches in a search reply therefore starts at offset 16, and one
// more word brings it to the 24 bytes a search reserves.
Bytes response(uint32_t code, const Bytes& rest = {}) {
  return cat({be32b(code), be32b(0), be32b(0), be32b(0), rest});
}

// Scripted replies and recorded requests live in the transport, not in the test object, so both
// hooks reset it. Otherwise an unread reply or an old request would carry over into the next
// test's results.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  // Returns a copy of the newest request. An empty recording fails the test without stopping it,
  // because the fatal ASSERT forms need a function returning void; the caller then gets a default
  // request.
  static ts::RecordedRequest last() {
    auto r = ts::recorded();
    EXPECT_FALSE(r.empty());
    return r.empty() ? ts::RecordedRequest{} : r.back();
  }
};

TEST_F(ObjectsTest, PagedSearchRequestLayout) {
  // Each record is an 8-byte head plus its value. All three values are two bytes long, so the
  // template has 3 * 10 = 30 bytes.
  const Bytes t = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_TOKEN, "1\n"), rec(OBJ_ATTR_LABEL, "ab")});
  ASSERT_EQ(t.size(), 30u);
  std::vector<uint64_t> handles(1100);
  uint32_t count = 1100;
  packet_info pkt{};
  ts::queue_reply({});
  ASSERT_EQ(Vqx2FindKeyFromIndexAsCountPkcs(kSession, 0, 1100, 30, t.data(), handles.data(), &count, nullptr, &pkt,
                                            nullptr), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_FIND_OBJECTS_USING_COUNT);
  // Five big-endian words: 1100 is 0x44c, and the last word is 5 because selector 0 falls back to
  // bits 24-29 of the session.
  EXPECT_EQ(hex(r.inputs[0]), "0000044c" "00000000" "00000000" "05234567" "00000005");
  // The list head is three words: zero, the number of records, and a length that includes the head
  // itself, 12 + 30 = 42 = 0x2a. With the 20 command bytes this gives the 62 below.
  EXPECT_EQ(hex(r.inputs[1]), "00000000" "00000003" "0000002a");
  EXPECT_EQ(r.desc.dlen, 62);
  ASSERT_EQ(r.desc.outcnt, 2);
  EXPECT_EQ(r.desc.outsize[0], 24u);
  // 1100 handles of 8 bytes each; the 24-byte first output brings the reply length to 8824.
  EXPECT_EQ(r.desc.outsize[1], 8800u);
  EXPECT_EQ(r.desc.rlen, 8824);
  // Without a capacity the packing form still asks for 256 bytes of handles.
  count = 0;
  ts::queue_reply({});
  ASSERT_EQ(Vqx2FindKeyFromIndexAsCountPkcs(kSession, 9, 1100, 30, t.data(), nullptr, &count, nullptr, &pkt, nullptr),
            0u);
  r = last();
  EXPECT_EQ(r.desc.outsize[1], 256u);
  EXPECT_EQ(r.desc.rlen, 280);
  EXPECT_EQ(get32(r.inputs[0].data() + 16), 9u) << "the selector given";
  // Template limits: 8160 bytes go, 8161 do not.
  const Bytes big = rec(OBJ_ATTR_LABEL, std::string(8160 - 8, 'x'));
  count = 1;
  ts::queue_reply({});
  // The record head takes 8 of the 8160 bytes, which is why the label value is 8152 long.
  EXPECT_EQ(Vqx2FindKeyFromIndexAsCountTemplate(kSession, 0, big.data(), 8160, 1, handles.data(), &count, &pkt, nullptr),
            0u);
  EXPECT_EQ(Vqx2FindKeyFromIndexAsCountTemplate(kSession, 0, big.data(), 8161, 1, handles.data(), &count, &pkt, nullptr),
            uint32_t{ERR_BUFFER_TOO_BIG});
  EXPECT_EQ(Vqx2FindKeyFromIndexAsCountTemplate(kSession, 0, nullptr, 8, 1, handles.data(), &count, &pkt, nullptr),
            uint32_t{ERR_INVALID_INPUT});
  // A capacity the 16-bit reply length cannot carry is refused.
  std::vector<uint64_t> huge(9000);
  // 9000 * 8 + 24 = 72024, more than 65535. The call has no packet_info, so the limit holds for
  // the direct form too.
  count = 9000;
  EXPECT_EQ(Vqx2FindKeyFromIndexAsCountTemplate(kSession, 0, t.data(), 30, 3, huge.data(), &count, nullptr, nullptr),
            uint32_t{ERR_BUFFER_TOO_BIG});
}

TEST_F(ObjectsTest, DirectSearchConvertsHandlesAndKeepsThePartialResult) {
  // 40 handles announced for a capacity of 32: all 32 converted, count stays, result 0xB7.
  Bytes list;
  for (uint32_t i = 0; i < 32; ++i) list = cat({list, be64b(0x08000000u + i)});
  // The optional third field is a request id, and the fourth has one byte string for each output
  // buffer. Here the first output announces 40 matches while the second holds just the 32 handles
  // that fit.
  ts::queue_reply({0, RET_RESULT_SIZE, std::nullopt, {response(RET_RESULT_SIZE, cat({be32b(40), be32b(0)})), list}, {}});
  std::vector<uint64_t> handles(32);
  uint32_t count = 32, reqid = 0;
  const Bytes label = {'k'};
  EXPECT_EQ(Vqx2FindKeyFromIndex4(kSession, 0, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, label.data(), 1,
                                  nullptr, 0, nullptr, 0, handles.data(), &count, &reqid),
            uint32_t{RET_RESULT_SIZE});
  // The count is not raised to 40: the result code tells the caller that more matches exist, and
  // the 32 converted handles stay usable.
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(handles[31], 0x0800001Fu);
  // 10 handles with code 0: the count becomes 10.
  ts::queue_reply({0, 0, std::nullopt, {response(0, cat({be32b(10), be32b(0)})), Bytes(32 * 8, 0)}, {}});
  count = 32;
  // The ten comes from the word after the 16-byte reply head, not from the size of the list, which
  // still has room for 32 handles.
  EXPECT_EQ(Vqx2FindKey2(kSession, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, label.data(), 1, nullptr, 0,
                         nullptr, 0, handles.data(), &count),
            0u);
  EXPECT_EQ(count, 10u);
  // Without a handle buffer: the number only.
  ts::queue_reply({0, 0, std::nullopt, {response(0, cat({be32b(77), be32b(0)}))}, {}});
  count = 0;
  EXPECT_EQ(Vqx2FindKeyFromIndexAsCount(kSession, 0, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, &count),
            0u);
  EXPECT_EQ(count, 77u);
  // A single output buffer: without a place for handles the list is not requested at all.
  EXPECT_EQ(last().desc.outcnt, 1);
  // A refusal from the node is returned and the count left alone.
  ts::queue_reply({0, 0, std::nullopt, {response(0xAF)}, {}});
  count = 5;
  // The record is a temporary that lives until the end of this full expression, so its pointer
  // stays valid during the call. Its length is 8 + 2 = 10.
  EXPECT_EQ(Vqx2FindKeyPkcs(kSession, 0, 10, rec(OBJ_ATTR_CLASS, "4\n").data(), handles.data(), &count), 0xAFu);
  EXPECT_EQ(count, 5u);
}

TEST_F(ObjectsTest, DescribedSearchesLabelsKcvAndStartValue) {
  uint64_t handles[4];
  uint32_t count = 4;
  const Bytes upper = {'P', 'U', 'B', 'L', 'I', 'C'};
  // PUBLIC is turned away before anything is sent, as the recorded count of zero shows, while
  // publicx further down reaches the node.
  EXPECT_EQ(Vqx2FindKey2(kSession, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, upper.data(), 6, nullptr, 0,
                         nullptr, 0, handles, &count),
            uint32_t{ERR_BAD_LABEL});
  EXPECT_EQ(ts::recorded_count(), 0u);
  const Bytes longer = {'p', 'u', 'b', 'l', 'i', 'c', 'x'};
  ts::queue_reply({0, 0, std::nullopt, {response(0, cat({be32b(0), be32b(0)}))}, {}});
  EXPECT_EQ(Vqx2FindKey2(kSession, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, longer.data(), 7, nullptr, 0,
                         nullptr, 0, handles, &count),
            0u);
  // The 64-bit KCV form always carries its 8 bytes, also a KCV of 0.
  ts::queue_reply({0, 0, std::nullopt, {response(0, cat({be32b(0), be32b(0)}))}, {}});
  count = 4;
  // This form takes the KCV as a number, so 0 cannot mean that none was given and still goes out
  // as a record.
  ASSERT_EQ(Vqx2FindKey(kSession, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                        handles, &count),
            0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_FIND_OBJECTS);
  // Input 0 is the command and input 1 the list head, so the search records are found in input 2.
  const std::string text = describe(r.inputs[2].data(), r.inputs[2].size());
  EXPECT_NE(text.find("KCV=0x0000000000000000"), std::string::npos) << "[" << text << "]";
  // A start value with bit 32 set: its low 32 bits go out.
  packet_info pkt{};
  ts::queue_reply({});
  count = 4;
  // 0xFFFFFFFF is accepted as class and key type here, unlike the values 7 and 0x33 further down.
  ASSERT_EQ(Vqx2FindKeyFromIndex3(kSession, 0, (uint64_t{1} << 32) | 5, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF, nullptr, 0,
                                  nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, handles, &count, &pkt, nullptr),
            0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_FIND_OBJECTS_FROM_INDEX);
  // The whole start value would read 0000000100000005; bit 32 is dropped, not refused.
  EXPECT_EQ(hex(r.inputs[0].data(), 8), "0000000000000005");
  // Classes and key types the search does not know; a description without a count.
  EXPECT_EQ(Vqx2FindKey2(kSession, 0, 7, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                         0, handles, &count),
            uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(Vqx2FindKey2(kSession, 0, 4, 0x33, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                         0, handles, &count),
            uint32_t{ERR_INVALID_INPUT});
  FindKeyArgs a{};
  a.opcode = 206;
  // An unsupported opcode has a code of its own. The missing argument block below is compared with
  // RET_INVALID_INPUT, whereas the refused descriptions above return ERR_INVALID_INPUT.
  EXPECT_EQ(VqxFindKey(&a), uint32_t{ERR_INVALID_OPCODE});
  EXPECT_EQ(VqxFindKey(nullptr), uint32_t{RET_INVALID_INPUT});
}

TEST_F(ObjectsTest, ListingsCapTheCountAndTheStartIndex) {
  std::vector<uint64_t> handles(5000);
  std::vector<uint8_t> flags(5000);
  uint32_t count = 5000;
  Bytes entries;
  // Handle and flag are interleaved, nine bytes an entry. The zero padding below fills the list to
  // its reserved size, so only the count word ends the reading at three entries.
  for (uint32_t i = 0; i < 3; ++i) entries = cat({entries, be64b(0x08000100u + i), Bytes{static_cast<uint8_t>(i)}});
  entries.resize(980 * 9, 0);
  ts::queue_reply({0, 0, std::nullopt, {response(0, cat({be32b(3), be32b(0)})), entries}, {}});
  // 102399 is the last start index accepted; 102400 is refused further down.
  ASSERT_EQ(Vqx2FindAllKeysFromIndex(kSession, 102399, 7, handles.data(), flags.data(), &count), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_FIND_ALL_OBJECTS_IN_RANGE);
  // The capacity of 5000 is cut to 980 entries: 980 * 9 = 8820, and the 24-byte first output makes
  // the reply 8844.
  EXPECT_EQ(r.desc.outsize[1], 8820u);
  EXPECT_EQ(r.desc.rlen, 8844);
  EXPECT_EQ(hex(r.inputs[0]), "00018fff" "00000000" "00000000" "05234567" "00000007");
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(handles[2], 0x08000102u);
  EXPECT_EQ(flags[2], 2);
  count = 10;
  EXPECT_EQ(Vqx2FindAllKeysFromIndex(kSession, 102400, 7, handles.data(), flags.data(), &count),
            uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(Vqx2FindAllKeysFromIndex(kSession, 0, 7, handles.data(), flags.data(), nullptr), uint32_t{ERR_INVALID_INPUT});
  ts::queue_reply({0, 0, std::nullopt, {response(0, cat({be32b(41), be32b(0)}))}, {}});
  // This form takes no buffers: it sends start index 0, asks for the first output alone and
  // returns the number of objects in the count.
  ASSERT_EQ(Vqx2FindAllKeys(kSession, 7, &count), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_FIND_ALL_OBJECTS);
  EXPECT_EQ(r.desc.outcnt, 1);
  EXPECT_EQ(get32(r.inputs[0].data()), 0u);
  EXPECT_EQ(count, 41u);
}

TEST_F(ObjectsTest, AttributeReadsFlagsSizesAndSmallBuffers) {
  uint8_t value[8] = {};
  uint32_t len = sizeof value;
  // The last argument is a one-bit option: 2 is refused, while the 1 passed below sets bit 15 of
  // the flag word.
  EXPECT_EQ(Vqx2GetAttributeWithFlags(kSession, 5, OBJ_ATTR_LABEL, 0, value, &len, nullptr, nullptr, nullptr, 2),
            uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(Vqx2GetAttribute(kSession, 5, OBJ_ATTR_LABEL, value, nullptr), uint32_t{ERR_INVALID_INPUT});
  packet_info pkt{};
  ts::queue_reply({});
  // The flag word expected below is 0x9400: 0x0400 for the 4, 0x1000 for the lowest bit of the
  // argument 3, and 0x8000 for the option.
  ASSERT_EQ(Vqx2GetAttributeWithFlags(kSession, 0x0800000500000009ull, OBJ_ATTR_LABEL, 3, value, &len, nullptr,
                                      nullptr, &pkt, 1), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_GET_ATTRIBUTE_VALUE);
  EXPECT_EQ(r.desc.key_handle, 0x0800000500000009ull);
  // common flags: get_new_attrs 4, get_nd_attrs from bit 0 only, the option in bit 15
  EXPECT_EQ(hex(r.inputs[0]), "0000000000000000" "00000000" "05234567" "00009400" "00000000" "0800000500000009"
                              "00000003" "00000000");
  // 20 bytes for the reply head and its length word, plus the 8 of the value buffer.
  EXPECT_EQ(r.desc.rlen, 28);
  // The direct form reports the size from the reply; a value larger than the buffer does not fit.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(3)), Bytes{'a', 'b', 'c'}}, {}});
  len = sizeof value;
  ASSERT_EQ(Vqx2GetAttribute(kSession, 9, OBJ_ATTR_LABEL, value, &len), 0u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), 3), "abc");
  ts::queue_reply({0, RET_RESULT_SIZE, std::nullopt, {response(RET_RESULT_SIZE, be32b(100))}, {}});
  len = sizeof value;
  // RET_RESULT_SIZE from the node is turned into the library's own code, and the length becomes
  // the 100 needed, so a caller can retry with a larger buffer.
  EXPECT_EQ(Vqx2GetAttribute(kSession, 9, OBJ_ATTR_LABEL, value, &len), uint32_t{ERR_BUFFER_TOO_SMALL});
  EXPECT_EQ(len, 100u);
  // Size only.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(42))}, {}});
  len = 0;
  // A null value pointer switches to another opcode, which brings back the size without the value.
  ASSERT_EQ(Vqx2GetAttribute(kSession, 9, OBJ_ATTR_MODULUS, nullptr, &len), 0u);
  EXPECT_EQ(last().desc.opcode, QD_GET_ATTRIBUTE_SIZE);
  EXPECT_EQ(len, 42u);
  // A refusal is the node's code.
  ts::queue_reply({0, 0xC6, std::nullopt, {response(0xC6)}, {}});
  EXPECT_EQ(Vqx2GetAttribute(kSession, 9, OBJ_ATTR_LABEL, value, &len), 0xC6u);
}

TEST_F(ObjectsTest, AllAttributesAndTheRebuiltTemplate) {
  // An all-attributes reply announcing 100 bytes for a 64-byte buffer.
  uint8_t buf[64];
  uint32_t len = sizeof buf;
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(100)), Bytes(64, 0)}, {}});
  // The length comes back as 120: the announced 100 plus 20, the size of the reply head and its
  // length word. The single read reports the bare 100.
  EXPECT_EQ(Vqx2GetAllAttributes(kSession, 9, buf, &len), uint32_t{ERR_BUFFER_TOO_SMALL});
  EXPECT_EQ(len, 120u);

  // GetTemplate of a secret key: the records of its table, access, no second sensitive record.
  const Bytes records = cat({rec(OBJ_ATTR_CLASS, Bytes{4}), rec(OBJ_ATTR_KEY_TYPE, Bytes{31}),
                             rec(OBJ_ATTR_LABEL, Bytes{'a', 'b', 0}), rec(OBJ_ATTR_VALUE_LEN, be32b(32)),
                             rec(OBJ_ATTR_SENSITIVE, Bytes{1}), rec(OBJ_ATTR_ENCRYPT, Bytes{1}),
                             rec(OBJ_ATTR_SIGN, Bytes{1})});
  const Bytes list = vorlin::test::object_list(7, records);
  // GetTemplate sends two requests, first for the size of the list and then for the list itself,
  // so two replies have to be queued in this order.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(list.size())))}, {}});
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(list.size()))), list}, {}});
  uint32_t tlen = 0, tcount = 0;
  uint8_t* t = GetTemplate(kSession, 9, &tlen, &tcount);
  ASSERT_NE(t, nullptr);
  // Seven again, but not the same seven: the sign record is left out and an access record is added
  // at the end.
  EXPECT_EQ(tcount, 7u);
  // Binary numbers become decimal text: the key type byte 31 turns into two characters, as does
  // the four-byte length 32. The label passes through with its trailing zero.
  EXPECT_EQ(hex(t, tlen), hex(cat({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"),
                                   rec(OBJ_ATTR_LABEL, Bytes{'a', 'b', 0}), rec(OBJ_ATTR_VALUE_LEN, "32"),
                                   rec(OBJ_ATTR_SENSITIVE, "1"), rec(OBJ_ATTR_ENCRYPT, "1"),
                                   rec(OBJ_ATTR_ACCESS, Bytes{'1', 0})})));
  // The template is heap memory that belongs to the caller and is released with free.
  std::free(t);
  // A public key gives none; a list whose records overrun it gives none.
  const Bytes pub = vorlin::test::object_list(2, cat({rec(OBJ_ATTR_CLASS, Bytes{2}), rec(OBJ_ATTR_KEY_TYPE, Bytes{0})}));
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(pub.size())))}, {}});
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(pub.size()))), pub}, {}});
  EXPECT_EQ(GetTemplate(kSession, 9, &tlen, &tcount), nullptr);
  Bytes lying = list;
  // The record count is the big-endian word at offset 4, so offset 7 is its lowest byte. The list
  // keeps its true length, and walking nine records would run past its end.
  lying[4 + 3] = 9;  // nine records announced, seven present
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(lying.size())))}, {}});
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(lying.size()))), lying}, {}});
  EXPECT_EQ(GetTemplate(kSession, 9, &tlen, &tcount), nullptr);
  // A size no reply can carry is not allocated: one request, no template.
  ts::reset();
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(0xFFFFFF00u))}, {}});
  EXPECT_EQ(GetTemplate(kSession, 9, &tlen, &tcount), nullptr);
  // Counting starts from the reset above, so one request means that the second, for the list
  // itself, was not sent.
  EXPECT_EQ(ts::recorded_count(), 1u);
  // A reply claiming more than the buffer it was given is not read past.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(static_cast<uint32_t>(list.size())))}, {}});
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(50000)), list}, {}});
  EXPECT_EQ(GetTemplate(kSession, 9, &tlen, &tcount), nullptr);
}

TEST_F(ObjectsTest, SetAttributeDeleteAndTombstone) {
  const Bytes t = rec(OBJ_ATTR_TOKEN, Bytes{'1', 0});
  ts::queue_reply({0, 0, std::nullopt, {response(0xAE)}, {}});
  // The scripted status is 0 and 0xAE stands only in the first word of the reply, so the result
  // must come from there.
  EXPECT_EQ(Vqx2SetAttribute(kSession, 0x08000005, 1, t.data(), static_cast<uint32_t>(t.size()), nullptr), 0xAEu)
      << "the direct form reads the reply";
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_MODIFY_OBJECT);
  EXPECT_EQ(r.desc.dlen, 50);
  // The head is two words here and its length counts the record alone, 10 = 0x0a, whereas the
  // search head includes itself. The total of 50 is 32 command bytes, 8 of head and 10 of record.
  EXPECT_EQ(hex(r.inputs[1]), "00000001" "0000000a");
  const Bytes big(8153, 0);
  // The limit is lower than for a search: 8153 bytes are refused here, while 8160 pass there.
  EXPECT_EQ(Vqx2SetAttribute(kSession, 5, 1, big.data(), 8153, nullptr), uint32_t{ERR_BUFFER_TOO_BIG});

  // Packing form: non-blocking, the handle's low 27 bits in the command, the whole as key_handle.
  packet_info pkt{};
  ts::queue_reply({});
  // The server index 2 is the argument given, not a part of the handle, whose bits 27-31 hold 1.
  ASSERT_EQ(Vqx2DeleteKeyCommon(kSession, 0x08000005, 2, &pkt, 0), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_DESTROY_OBJECT);
  EXPECT_EQ(r.req_type, 1u);
  EXPECT_EQ(r.serveridx, 2);
  EXPECT_EQ(r.desc.key_handle, 0x08000005u);
  // Masking 0x08000005 to 27 bits leaves 5, which fills the last 8 of the 32 command bytes.
  EXPECT_EQ(hex(r.inputs[0].data() + 24, 8), "0000000000000005");
  // Direct form: blocking, the node's code.
  ts::queue_reply({0, 0, std::nullopt, {response(0xA8)}, {}});
  EXPECT_EQ(Vqx2DeleteKey(kSession, 0x08000005), 0xA8u);
  EXPECT_EQ(last().req_type, 0u);
  ts::queue_reply({0, 0, std::nullopt, {response(0)}, {}});
  ASSERT_EQ(Vqx2TombstoneKey(kSession, 0x08000005), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_TOMBSTONE_OBJECT);
  // Unlike a delete, a tombstone request leaves the descriptor's key_handle at zero.
  EXPECT_EQ(r.desc.key_handle, 0u);
  // Deleting a tombstoned object goes through the second entry with bits 27-31 as selector.
  ts::queue_reply({0, 0, std::nullopt, {response(0x102)}, {}});
  EXPECT_EQ(Vqx2DeleteTombstoneKey(kSession, 0x18000005), 0x102u);
  r = last();
  EXPECT_TRUE(r.second_entry);
  // 0x18000005 shifted right by 27 is 3, and its low 27 bits are 5.
  EXPECT_EQ(r.serveridx, 3);
  EXPECT_EQ(r.desc.opcode, QD_DELETE_TOMBSTONED_OBJECT);
  EXPECT_EQ(hex(r.inputs[0].data() + 24, 8), "0000000000000005");
}

TEST_F(ObjectsTest, ShareBlockAndKeyInformation) {
  const uint16_t users[2] = {3, 7};
  ts::queue_reply({0, 0, 12u, {response(0)}, {}});
  uint32_t reqid = 0;
  ASSERT_EQ(Vqx2ShareKey(kSession, 0x10000009, 1, nullptr, 0, users, 2, &reqid), 0u);
  EXPECT_EQ(reqid, 12u);
  auto r = last();
  EXPECT_TRUE(r.second_entry);
  EXPECT_EQ(r.serveridx, 2);
  EXPECT_EQ(r.desc.dlen, 45);
  // The tag "users:" is padded with zeros to 8 bytes, then come a one-byte count and two bytes for
  // each id. These 13 bytes and 32 of command make the 45 above.
  EXPECT_EQ(hex(r.inputs[1]), "7573657273" "3a" "0000" "02" "0003" "0007");
  EXPECT_EQ(get32(r.inputs[0].data() + 16), 1u) << "share";
  const uint16_t nine[9] = {};
  // Nine users are too many, and the next call is refused because it names neither a session nor a
  // user.
  EXPECT_EQ(Vqx2ShareKey(kSession, 9, 1, nullptr, 0, nine, 9, nullptr), uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(Vqx2ShareKey(kSession, 9, 1, nullptr, 0, nullptr, 0, nullptr), uint32_t{ERR_INVALID_INPUT});
  const uint32_t sess[1] = {0x11};
  ts::queue_reply({0, 0, std::nullopt, {response(0)}, {}});
  ASSERT_EQ(Vqx2ShareKey(kSession, 9, 0, sess, 1, users, 1, nullptr), 0u);
  // Sessions come first and take four bytes each. Their tag has seven characters and gets one zero
  // to reach 8 bytes; the users tag has six and gets two.
  EXPECT_EQ(hex(last().inputs[1]), hex(cat({Bytes{'s', 'e', 's', 's', 'n', 's', ':', 0, 1}, be32b(0x11),
                                             Bytes{'u', 's', 'e', 'r', 's', ':', 0, 0, 1}, be16b(3)})));

  // Key information: two sessions for a capacity of one → 0xB7, the rest untouched.
  Bytes info = response(0, cat({Bytes{2, 0x31, 0, 0}, be32b(0x21), be32b(0x22)}));
  info.resize(72, 0);
  ts::queue_reply({0, 0, std::nullopt, {info}, {}});
  uint32_t sessions[8] = {};
  uint16_t ids[8] = {};
  uint8_t ns = 1, nu = 8, m = 0x55;
  // The counters go in as capacities. In the reply, byte 16 is the number of sessions and byte 17,
  // 0x31, holds the number of users in its high half and the M value in its low half.
  EXPECT_EQ(Vqx2GetKeyInfo(kSession, 0x08000009, sessions, &ns, ids, &nu, &m, nullptr), uint32_t{RET_RESULT_SIZE});
  // The needed number is reported although it does not fit, and nothing after it is filled in: the
  // M value and the user count keep their old contents.
  EXPECT_EQ(ns, 2);
  EXPECT_EQ(m, 0x55) << "left as it was";
  EXPECT_EQ(nu, 8);
  r = last();
  EXPECT_TRUE(r.second_entry);
  EXPECT_EQ(r.serveridx, 1);
  EXPECT_EQ(r.desc.dlen, 72);
  EXPECT_EQ(r.desc.rlen, 72);
  // With room: sessions, M value, users and the second M value.
  info = response(0, cat({Bytes{1, 0x23, 0, 0}, be32b(0x21)}));
  // Fixed places in the 72-byte reply: eight sessions of four bytes from offset 20, eight users of
  // two bytes from 52, and the second M value at 68. Unused places stay zero.
  info.resize(52, 0);
  // Three ids are present, but the 2 in the high half of 0x23 limits the result to the first two.
  info = cat({info, be16b(5), be16b(6), be16b(7)});
  info.resize(72, 0);
  info[68] = 4;
  ts::queue_reply({0, 0, std::nullopt, {info}, {}});
  uint8_t m2 = 0;
  ns = 8;
  nu = 8;
  ASSERT_EQ(Vqx2GetKeyInfoWithMValue(kSession, 9, sessions, &ns, ids, &nu, &m, &m2, nullptr), 0u);
  EXPECT_EQ(hex(last().inputs[0].data() + 8, 4), "00000002") << "flags 2";
  EXPECT_EQ(ns, 1);
  EXPECT_EQ(sessions[0], 0x21u);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(nu, 2);
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 6);
  EXPECT_EQ(m2, 4);
  // The session counter is both capacity and result, so the call cannot do without it.
  EXPECT_EQ(Vqx2GetKeyInfo(kSession, 9, sessions, nullptr, ids, &nu, &m, nullptr), uint32_t{ERR_INVALID_INPUT});
}

TEST_F(ObjectsTest, SetAttributeCheckReadsClassAndKeyType) {
  // The check reads two attributes from the node, the class and then the key type. Both arrive as
  // decimal text, 4 and 31.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(1)), Bytes{'4'}}, {}});
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(2)), Bytes{'3', '1'}}, {}});
  const Bytes label = {'n', 'e', 'w'};
  EXPECT_EQ(validate_setAttribute_template(kSession, 9, OBJ_ATTR_LABEL, label.data(), 3), 0u);
  EXPECT_EQ(ts::recorded_count(), 2u);
  EXPECT_EQ(validate_setAttribute_template(kSession, 9, OBJ_ATTR_TRUSTED, nullptr, 0), 0u);
  EXPECT_EQ(ts::recorded_count(), 2u) << "trusted is not checked";
  ts::queue_reply({0, 0, std::nullopt, {response(0xA8)}, {}});
  // One reply is enough: a refusal of the first read ends the check with the node's code.
  EXPECT_EQ(validate_setAttribute_template(kSession, 9, OBJ_ATTR_LABEL, label.data(), 3), 0xA8u);
}

}  // namespace
