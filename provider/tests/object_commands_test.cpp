// The commands on existing objects, the key-cache messages and key wrap without a peer: the
// control messages byte for byte, reply processors as tables of sizes, builder refusals and error
// rows (variant, text, cause, retry).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orv/bytes.h"
#include "orvelant/zeph1/key_cache.h"
#include "orvelant/zeph1/objects.h"
#include "orvelant/zeph1/wrap.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::Attribute;
using core::ErrorCause;
using AT = core::AttributeType;

// Copies the viewed bytes into an owned vector, because std::span has no operator== and the tests
// compare whole contents with EXPECT_EQ.
Bytes bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
// The first argument is taken by value and extended, so nested calls lay a message out from left
// to right in the order its fields are written.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Replies are built from big-endian words, while the request headers below are checked as
// little-endian. be32(300) gives 00 00 01 2C.
Bytes be32(uint32_t v) {
  Bytes b(4);
  orv::put_be32(b.data(), v);
  return b;
}
Bytes be64(uint64_t v) {
  Bytes b(8);
  orv::put_be64(b.data(), v);
  return b;
}
// A response header with `code` and `buffer_size`.
Bytes response_header(uint32_t code, uint32_t buffer_size = 0) {
  // Sixteen bytes: the code at offset 0, two zero words, and the size at offset 12. Processors
  // that need a separate length word find it right after, at offset 16.
  return cat(cat(be32(code), be32(0)), cat(be32(0), be32(buffer_size)));
}
// A failure can sit in two places: the status in the message's fixed part, set here, or the code
// word that begins the payload, set by response_header. The tests make one of them non-zero at a
// time to show which one a processor reacts to.
HsmResponse reply(uint32_t status, const Bytes& payload) {
  qyv_msg_fixed h;
  h.status = status;
  return HsmResponse(h, ByteBuf::copy_of(payload));
}

// A template because each command has its own error type with the same four accessors. Leaving out
// `retry` is itself a check: the error must then not be retryable. EXPECT rather than ASSERT, so
// one run shows every field that differs.
template <typename E>
void expect_error(const E& e, std::string_view variant, std::string_view text, ErrorCause cause, bool retry = false) {
  EXPECT_EQ(e.variant_name(), variant);
  EXPECT_EQ(e.display(), text);
  EXPECT_EQ(e.error_cause(), cause) << text;
  EXPECT_EQ(e.retryable(), retry) << text;
}

// A named result code that maps to firmware error `kind`.
uint32_t code_of(FirmwareError::Kind kind) {
  // The first matching row wins. Success rows are passed over before `kind` is compared.
  for (const auto& info : result_code_table()) {
    if (!info.outcome.success && info.outcome.kind == kind) return info.code;
  }
  // ADD_FAILURE records the failure but does not leave the function, so 0 still reaches the
  // caller. The tests use status 0 for success, which makes this message the one that explains the
  // failures that follow.
  ADD_FAILURE() << "no code for the kind";
  return 0;
}
// A code whose firmware error is retryable, and one that is not.
std::pair<uint32_t, uint32_t> retryable_and_not() {
  // 0 stands for "not found yet", so the first code of each sort is kept. If the table had none of
  // one sort, 0 would be returned, and the insert test would fail on it because its processor
  // accepts status 0.
  uint32_t yes = 0, no = 0;
  for (const auto& info : result_code_table()) {
    if (info.outcome.success) continue;
    auto e = from_u32_to_firmware_error(info.code);
    if (!e && e.error().retryable() && !yes) yes = info.code;
    if (!e && !e.error().retryable() && !no) no = info.code;
  }
  return {yes, no};
}

// --- Key-cache and mitigation messages -------------------------------------------------------

TEST(KeyCacheMessages, AdditionTombstoneAndDone) {
  using server_key_cache::ServerKeyCache;
  // Out of order and with a duplicate on purpose: the message must come out as if the list were
  // {0, 3}.
  const uint32_t nodes[] = {3, 0, 3};
  auto add = ServerKeyCache::create_request_for_addition(0x2000, nodes);
  ASSERT_TRUE(add);
  // into_vec consumes the request, hence the move; `add` must not be used afterwards.
  const Bytes msg = std::move(*add).into_vec().to_vector();
  ASSERT_EQ(msg.size(), 56u + 152u);
  // The header is zero except for three fields: the payload length at offset 16 (152,
  // little-endian 98 00), 23 at offset 20 and 4 at offset 48. Comparing all 56 bytes also catches
  // a stray value in any other field.
  Bytes want_header(56, 0);
  orv::put_le16(want_header.data() + 16, 152);
  orv::put_le16(want_header.data() + 20, 23);
  want_header[48] = 4;
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 56), want_header);
  Bytes want(152, 0);
  // The handle 0x2000 is little-endian at the start of the payload, so only its second byte is
  // non-zero.
  want[1] = 0x20;
  // The 32 slots of four bytes start at offset 16 and are indexed by node ID, not by position in
  // the list. Slot i holds i when node i was named and 0xFFFFFFFF otherwise, so {3, 0, 3} fills
  // slots 0 and 3 only.
  for (size_t i = 0; i < 32; ++i) orv::put_le32(want.data() + 16 + 4 * i, i == 0 || i == 3 ? uint32_t(i) : 0xFFFFFFFF);
  // The slots end at 16 + 32 * 4 = 144. The byte there is 1 for an addition, and the last seven
  // stay zero.
  want[144] = 1;
  EXPECT_EQ(Bytes(msg.begin() + 56, msg.end()), want);

  // An empty node list is accepted, and every slot then holds the unused marker.
  auto tomb = ServerKeyCache::create_request_for_tombstone(0x2000, {});
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->header().msg_type, 7);
  EXPECT_EQ(tomb->header().opcode, 45);
  const auto empty = tomb->payload();
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(orv::get_le32(empty.data() + 16 + 4 * i), 0xFFFFFFFFu) << "slot " << i;

  {
    // The capture has to exist before the call, or the warning would be missed. An ID with no slot
    // (40, where slots run from 0 to 31) is skipped with a warning and does not fail the request;
    // node 1 beside it is still written.
    testing::LogCapture logs;
    const uint32_t with_40[] = {1, 40};
    auto r = ServerKeyCache::create_request_for_addition(7, with_40);
    ASSERT_TRUE(r);
    EXPECT_EQ(orv::get_le32(r->payload().data() + 16 + 4), 1u);
    // The whole list is compared, so exactly one warning is allowed, and none for node 1.
    EXPECT_EQ(logs.messages(util::log::Level::Warn),
              std::vector<std::string>{"KS001 Unrecognized node ID: 40. Skipping key sync for this node."});
  }
  // The limit is on the length of the list, not on distinct IDs: 32 copies of node 1 pass and 33
  // are refused.
  std::vector<uint32_t> many(33, 1);
  EXPECT_TRUE(ServerKeyCache::create_request_for_addition(7, std::vector<uint32_t>(32, 1)));
  auto refused = ServerKeyCache::create_request_for_addition(7, many);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), "InvalidNodeIdListParameter", "Invalid parameters supplied to the key cache request.",
               ErrorCause::CallerError);

  // This message has no payload: it is the 56-byte header alone, with one non-zero byte at offset
  // 48.
  HsmRequest done = ServerKeyCache::create_request_for_key_op_done();
  Bytes done_header(56, 0);
  done_header[48] = 19;
  EXPECT_EQ(std::move(done).into_vec().to_vector(), done_header);
}

TEST(KeyCacheMessages, PersistentKeyMitigation) {
  using persistent_key_mitigation::PersistentKeyMitigation;
  // 0x0102 has two different bytes, so a swapped byte order would show. The handle must appear
  // twice, at offset 24 of the header and again at the start of the payload, both times as 02 01
  // and six zeros.
  const Bytes msg = PersistentKeyMitigation::create_request(0x0102).into_vec().to_vector();
  ASSERT_EQ(msg.size(), 56u + 24u);
  EXPECT_EQ(msg[16] | msg[17] << 8, 24);
  EXPECT_EQ(Bytes(msg.begin() + 24, msg.begin() + 32), (Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(msg[48], 20);
  EXPECT_EQ(Bytes(msg.begin() + 56, msg.end()), cat(Bytes{2, 1, 0, 0, 0, 0, 0, 0}, Bytes(16, 0)));

  // The answer carries the handle little-endian in its first eight bytes. value_or(0) turns an
  // unexpected error into a plain mismatch instead of an access to a missing value.
  Bytes answer(24, 0);
  orv::put_le64(answer.data(), 0xABCDEF);
  EXPECT_EQ(PersistentKeyMitigation::read_key_handle_from_response(reply(0, answer)).value_or(0), 0xABCDEFu);
  // Sixteen bytes would be enough to hold the handle, yet they are refused: the size of the whole
  // structure is checked, not just that of the field being read.
  auto short_answer = PersistentKeyMitigation::read_key_handle_from_response(reply(0, Bytes(16, 0)));
  ASSERT_FALSE(short_answer);
  expect_error(short_answer.error(), "ResponseProcessing", "Failed to process the response received.",
               ErrorCause::SystemError);
  EXPECT_TRUE(PersistentKeyMitigation::process_response(reply(0, answer)));
  auto failed = PersistentKeyMitigation::process_response(reply(0xA8, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant_name(), "Internal");
  EXPECT_EQ(failed.error().error_cause(), ErrorCause::SystemError);
  EXPECT_FALSE(failed.error().retryable());
  // rfind with position 0 is a "starts with" test. The reason after the prefix is left open.
  EXPECT_EQ(failed.error().display().rfind("Persistent key mitigation failed. Reason: ", 0), 0u);
}

// --- Attributes ------------------------------------------------------------------------------

TEST(GetAttribute, BuilderRefusals) {
  using get_attribute::create_get_attribute_request;
  for (const Attribute& a : {Attribute::of<AT::SignRecover>(true), Attribute::of<AT::VerifyRecover>(true),
                             Attribute::of_bytes<AT::KeyReference>(Bytes{1})}) {
    auto r = create_get_attribute_request(1, 2, a);
    ASSERT_FALSE(r) << a.debug();
    EXPECT_EQ(r.error().variant_name(), "UnsupportedAttribute");
    EXPECT_EQ(r.error().error_cause(), ErrorCause::CallerError);
  }
  // Same call, two sizes: 70000 is refused by the builder itself and 8192 is accepted, so the
  // limit lies between them.
  auto big = get_attribute::create_get_attribute_request_for_template(1, 2, core::SubTemplateAttribute::WrapTemplate,
                                                                      70000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().variant_name(), "DataBufferTooLarge");
  EXPECT_TRUE(get_attribute::create_get_attribute_request_for_template(1, 2, core::SubTemplateAttribute::UnwrapTemplate,
                                                                       8192));
  // Built directly, since this error is checked for its text only. The code is printed as eight
  // hexadecimal digits without a prefix.
  const get_attribute::CreateGetAttributeRequestError unhandled(
      get_attribute::CreateGetAttributeRequestError::Kind::FfiUnhandledRc, {uint32_t{0x4000021C}});
  expect_error(unhandled, "FfiUnhandledRc", "Unhandled return code received from zeph1_api. Error: 4000021C.",
               ErrorCause::SystemError);
}

TEST(GetAttribute, Replies) {
  using get_attribute::process_get_attribute_response;
  // `len` is what the reply claims and `value` is what it really holds; keeping them apart lets a
  // row claim more or fewer bytes than it has.
  const auto value_reply = [](uint32_t code, uint32_t len, const Bytes& value) {
    return reply(0, cat(cat(response_header(code), be32(len)), value));
  };
  auto ok = process_get_attribute_response(value_reply(0, 3, Bytes{1, 2, 3, 9, 9}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(bytes(*ok), (Bytes{1, 2, 3})) << "bytes after the value are ignored";
  // A length of zero is a valid empty value, not an error.
  auto empty = process_get_attribute_response(value_reply(0, 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Not const, because each response is moved into the processor and can be used only once. The
  // "short" row is one byte below the minimum of 20, which is the 16-byte header plus the length
  // word. Among these rows only that one is retryable.
  struct {
    const char* name;
    HsmResponse response;
    const char* variant;
    std::string text;
    bool retry;
  } failures[] = {
      {"short", reply(0, Bytes(19, 0)), "HeaderMalformed",
       "Response header could not be parsed due to Response is 19 bytes, but expected at least 20 bytes.", true},
      {"code", value_reply(5, 0, {}), "HsmOperationFailed", "Response header has a non-zero response code of 5.", false},
      {"mismatch", value_reply(0, 5, Bytes{1, 2, 3}), "ResponseLengthMismatch",
       "Expected attribute data to be 5 bytes, but was 3 bytes.", false},
      {"too small", reply(code_of(FirmwareError::Kind::InvalidLength), {}), "DataBufferTooSmall",
       "Data buffer provided is too small", false},
  };
  for (auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto r = process_get_attribute_response(std::move(c.response));
    ASSERT_FALSE(r);
    expect_error(r.error(), c.variant, c.text, ErrorCause::SystemError, c.retry);
  }
  // Compare the "too small" row above: the InvalidLength status gets a variant of its own, while
  // this status is passed on as a firmware error.
  auto firmware = process_get_attribute_response(reply(0xA8, {}));
  ASSERT_FALSE(firmware);
  EXPECT_EQ(firmware.error().variant_name(), "FirmwareError");
}

// A returned template: the object header with `count`, then the entries.
Bytes container(uint32_t count, const Bytes& entries) { return cat(cat(be32(0), be32(count)), cat(be32(12 + entries.size()), entries)); }
// Eight bytes of entry header (number, value length), then the value. entry(354, {'1'}) is 9
// bytes, and the container around it records 12 + 9 = 21.
Bytes entry(uint32_t number, const Bytes& value) { return cat(cat(be32(number), be32(value.size())), value); }

TEST(GetAttribute, BuildTemplateFrom) {
  using get_attribute::build_template_from;
  auto none = build_template_from(util::secure_copy(container(0, {})));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Token with the request's line-feed form cannot be read; the entries around it still are.
  const Bytes entries = cat(cat(entry(1, Bytes{'1', '\n'}), entry(3, Bytes{'k', '1', 0})), entry(0x10C, Bytes{'1'}));
  // The entries take 10, 11 and 9 bytes. Each one has its own result inside the list, so a value
  // that cannot be decoded costs only that entry: its length still tells where the next one
  // starts.
  auto list = build_template_from(util::secure_copy(container(3, entries)));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  ASSERT_FALSE((*list)[0]);
  EXPECT_EQ((*list)[0].error().variant_name(), "DataWrongSize");
  ASSERT_TRUE((*list)[1]);
  EXPECT_EQ((*list)[1]->type(), AT::Label);
  ASSERT_TRUE((*list)[2]);
  EXPECT_EQ(*(*list)[2], Attribute::of<AT::Derive>(true));

  // Unlike an undecodable value, these make the whole call fail: broken framing, or an attribute
  // number the reader does not accept. In "entry header cut" the count promises two entries, the
  // first uses 9 bytes, and the 5 left are fewer than the 8 a header needs.
  const struct {
    const char* name;
    Bytes value;
    const char* variant;
    std::string text;
  } refused[] = {
      {"short header", Bytes(11, 0), "DataMalformed",
       "HSM response could not be interpreted due to Expected 12 bytes for Zeph1AttributeList, but got 11 from the HSM"},
      {"stray bytes", cat(container(0, {}), Bytes(4, 0)), "DataMalformed",
       "HSM response could not be interpreted due to After processing results, 4 bytes were not consumed."},
      {"Extractable", container(1, entry(354, Bytes{'1'})), "UnexpectedHsmAttribute",
       "HSM response included an unknown attribute ID 354"},
      {"Value", container(1, entry(17, Bytes{1, 2})), "UnexpectedHsmAttribute",
       "HSM response included an unknown attribute ID 17"},
      {"entry header cut", cat(container(2, entry(1, Bytes{'1'})), Bytes(5, 0)), "DataMalformed",
       "HSM response could not be interpreted due to Wanted to consume 8 bytes to get attribute header, but was only 5 "
       "bytes left."},
      {"value cut", container(1, cat(cat(be32(3), be32(10)), Bytes(4, 'a'))), "DataMalformed",
       "HSM response could not be interpreted due to Wanted to consume 10 bytes to get attribute value, but were only 4 "
       "bytes left."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = build_template_from(util::secure_copy(c.value));
    ASSERT_FALSE(r);
    expect_error(r.error(), c.variant, c.text, ErrorCause::SystemError);
  }
}

TEST(SetAttribute, BuilderAndReplies) {
  using set_attribute::SetAttribute;
  // Label is a normal search attribute in the find tests below, but it cannot be set on an
  // existing object.
  auto label = SetAttribute::create_request(1, 2, Attribute::of<AT::Label>("k"));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().variant_name(), "UnsupportedAttribute");
  EXPECT_EQ(label.error().error_cause(), ErrorCause::CallerError);
  EXPECT_EQ(SetAttribute::create_request(1, 2, Attribute::of<AT::SignRecover>(true)).error().variant_name(),
            "UnsupportedAttribute");

  EXPECT_TRUE(SetAttribute::process_response(reply(0, response_header(0))));
  // Twenty zero bytes hold a success code, but they are four more than the header. This processor
  // refuses the surplus, where the attribute reader ignores it.
  auto long_reply = SetAttribute::process_response(reply(0, Bytes(20, 0)));
  ASSERT_FALSE(long_reply);
  EXPECT_EQ(long_reply.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
  // The status is 0 here and the failure comes from the code word in the payload. The kind is a
  // broad one, so firmware_error_code must still give back the exact number.
  auto code = SetAttribute::process_response(reply(0, response_header(0xAE)));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), FirmwareError::Kind::InternalError);
  EXPECT_EQ(firmware_error_code(code.error()), 0xAEu);
}

// --- Find, delete, tombstone -----------------------------------------------------------------

TEST(FindObjects, Replies) {
  using find_objects::process_find_objects_response;
  // The count sits at offset 16, a zero word follows, and the handles start at offset 24, eight
  // bytes each, numbered 0x100, 0x101 and so on. `count` and `handles` are independent, so a reply
  // can claim more or fewer than it carries.
  const auto found = [](uint32_t status, uint32_t count, size_t handles) {
    Bytes p = cat(cat(response_header(0), be32(count)), be32(0));
    for (size_t i = 0; i < handles; ++i) p = cat(p, be64(0x100 + i));
    return reply(status, p);
  };
  const uint32_t invalid_length = code_of(FirmwareError::Kind::InvalidLength);
  // The result holds the smaller of the count found and the maximum: 5000 found with a maximum of
  // 1100 gives 1100, and the reply needs only that many handles. In "too few bytes" three handles
  // need 24 bytes and 16 are there, so the call fails rather than return a partial list.
  const struct {
    const char* name;
    uint32_t status, count;
    size_t handles, max;
    size_t want;  // SIZE_MAX: HsmResponseProcessing
  } cases[] = {
      {"none", 0, 0, 0, 1100, 0},
      {"InvalidLength read like success", invalid_length, 2, 2, 1100, 2},
      {"found above the maximum", 0, 5000, 1100, 1100, 1100},
      {"more bytes than found", 0, 3, 10, 1100, 3},
      {"too few bytes", 0, 3, 2, 1100, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = process_find_objects_response(found(c.status, c.count, c.handles), c.max);
    if (c.want == SIZE_MAX) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), c.want);
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ((*r)[i], 0x100 + i);
  }
  // One byte short of the 24 that come before the first handle.
  auto short_reply = process_find_objects_response(reply(0, Bytes(23, 0)), 1);
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
  // Only the InvalidLength status is tolerated among the two tried here; this one fails the call.
  EXPECT_FALSE(process_find_objects_response(reply(0xA8, {}), 1));
}

TEST(FindObjects, BuilderErrors) {
  using find_objects::create_find_objects_from_index_request;
  // With no maximum given, the builder uses 1100 and returns it beside the request. The reply
  // processor takes a maximum too, so the caller can pass the same number on.
  auto dflt = create_find_objects_from_index_request(1, 0, {Attribute::of<AT::Label>("k")}, {});
  ASSERT_TRUE(dflt) << dflt.error().display();
  EXPECT_EQ(dflt->second, 1100u);
  // The encoder's own error is kept as the source, so the cause is not lost behind
  // InvalidAttribute.
  auto keyref = create_find_objects_from_index_request(1, 0, {Attribute::of_bytes<AT::KeyReference>(Bytes{1})}, {});
  ASSERT_FALSE(keyref);
  EXPECT_EQ(keyref.error().variant_name(), "InvalidAttribute");
  EXPECT_NE(keyref.error().source(), nullptr);
  // At eight bytes each, 9000 handles would need 72000 bytes.
  auto too_many = create_find_objects_from_index_request(1, 0, {Attribute::of<AT::Label>("k")}, {}, 9000);
  ASSERT_FALSE(too_many) << "a reply cannot carry 9000 handles";
  EXPECT_EQ(too_many.error().variant_name(), "FfiUnhandledRc");
}

TEST(DeleteAndTombstone, HandlesAndReplies) {
  using delete_object::create_delete_object_request;
  using tombstone_object::create_tombstone_object_request;
  // Bits 27-31 (the index of the node that made the object) are dropped: the object command (the
  // request's one input, its last 32 bytes) is the one for the object's number alone. (A delete's
  // request buffer also names the whole handle as its key handle, as the library always does.)
  const auto same_request = [](const auto& with_node, const auto& number_only) {
    // The size check comes first because last(32) on a shorter span is undefined behaviour. A
    // request that could not be built counts as "not the same".
    if (!with_node || !number_only || with_node->payload().size() < 32 ||
        with_node->payload().size() != number_only->payload().size()) {
      return false;
    }
    const auto a = with_node->payload().last(32);
    const auto b = number_only->payload().last(32);
    return std::equal(a.begin(), a.end(), b.begin());
  };
  // The first is the largest number with no node bits. The second has only bit 27 set and comes
  // down to 5; the third has all five bits set and comes down to 0x20005.
  for (uint64_t handle : {uint64_t{0x7FFFFFF}, uint64_t{0x8000005}, uint64_t{0xF8020005}}) {
    SCOPED_TRACE(handle);
    EXPECT_TRUE(same_request(create_delete_object_request(1, handle), create_delete_object_request(1, handle & 0x7FFFFFF)));
    EXPECT_TRUE(
        same_request(create_tombstone_object_request(1, handle), create_tombstone_object_request(1, handle & 0x7FFFFFF)));
  }
  // Keeps the helper honest: if it compared bytes that do not depend on the object, the checks
  // above would pass for any handle.
  EXPECT_FALSE(same_request(create_delete_object_request(1, 5), create_delete_object_request(1, 6)));
  // Bits above the low 32 are refused, not dropped. Masking 0x100000005 would give 5, and the
  // command would destroy a different object.
  for (uint64_t handle : {uint64_t{0x100000005}, ~uint64_t{0}}) {
    auto d = create_delete_object_request(1, handle);
    ASSERT_FALSE(d) << "the request would name handle " << (handle & 0x7FFFFFF);
    EXPECT_EQ(d.error().variant_name(), "InvalidObjectHandle");
    EXPECT_EQ(d.error().error_cause(), ErrorCause::CallerError);
    auto t = create_tombstone_object_request(1, handle);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().variant_name(), "InvalidObjectHandle");
  }
  using DE = delete_object::CreateDeleteObjectRequestError;
  expect_error(DE(DE::Kind::FfiUnhandledRc, {uint32_t{0x40000232}}), "FfiUnhandledRc",
               "Unhandled return code received from zeph1_api. Error: 40000232.", ErrorCause::SystemError);
  // Small codes are padded with zeros to eight digits.
  expect_error(DE(DE::Kind::FfiUnhandledRc, {uint32_t{1}}), "FfiUnhandledRc",
               "Unhandled return code received from zeph1_api. Error: 00000001.", ErrorCause::SystemError);
  // Only the status decides here: a delete reply may be empty, or carry 40 bytes that are not a
  // zero code word, and still succeed.
  EXPECT_TRUE(delete_object::get_delete_object_response(reply(0, {})));
  EXPECT_TRUE(delete_object::get_delete_object_response(reply(0, Bytes(40, 7))));
  EXPECT_TRUE(tombstone_object::process_tombstone_object_response(reply(0, {})));
  EXPECT_FALSE(tombstone_object::process_tombstone_object_response(reply(0xA8, {})));
}

// --- Masked objects and export ---------------------------------------------------------------

TEST(MaskedObjects, ExtractReplies) {
  using object_extraction::process_hsm_response_to_extract_masked_object;
  // A 20-byte prefix (header and length word), then `have` bytes of filler, which may differ from
  // the claimed `len`.
  const auto extracted = [](uint32_t code, uint32_t len, size_t have) {
    return reply(0, cat(cat(response_header(code), be32(len)), Bytes(have, 0x6D)));
  };
  // 5120 is the longest object accepted; 5121 is refused even though all its bytes are present.
  // Bytes beyond the claimed length are ignored, but one missing byte is an error.
  struct {
    const char* name;
    HsmResponse r;
    size_t want;  // SIZE_MAX: InvalidObjectLen
  } cases[] = {
      {"5120", extracted(0, 5120, 5120), 5120},
      {"5121", extracted(0, 5121, 5121), SIZE_MAX},
      {"19 bytes", reply(0, Bytes(19, 0)), SIZE_MAX},
      {"100 with 99", extracted(0, 100, 99), SIZE_MAX},
      {"extra ignored", extracted(0, 40, 50), 40},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = process_hsm_response_to_extract_masked_object(std::move(c.r));
    if (c.want == SIZE_MAX) {
      ASSERT_FALSE(r);
      expect_error(r.error(), "InvalidObjectLen", "Length of the object is invalid", ErrorCause::CallerError);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, Bytes(c.want, 0x6D));
    }
  }
  // A code in the payload ends up in the text, in decimal, even though the claimed length is zero.
  auto code = process_hsm_response_to_extract_masked_object(extracted(7, 0, 0));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().display(), "HSM returned error. Error: General HSM Error: \"ExtractMaskedObject Failed\". "
                                    "Response Code: 7");
  auto status = process_hsm_response_to_extract_masked_object(reply(0xA8, {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().variant_name(), "HsmOperationFailed");
}

TEST(MaskedObjects, InsertBuilderAndReplies) {
  using insert_masked_key::create_insert_masked_object_request;
  // The two calls differ only in the length of the masked object, so it is the 20 bytes that cause
  // the refusal.
  EXPECT_TRUE(create_insert_masked_object_request(1, 0x2000, Bytes(24, 1)));
  auto bad = create_insert_masked_object_request(1, 0x2000, Bytes(20, 1));
  ASSERT_FALSE(bad);
  expect_error(bad.error(), "FfiUnhandledRc", "Unhandled return code received from zeph1_api. Error: 4000021C.",
               ErrorCause::SystemError);
  // The variant is the same for both codes; whether a retry makes sense is taken from the firmware
  // error inside it.
  const auto [yes, no] = retryable_and_not();
  for (uint32_t c : {yes, no}) {
    auto r = insert_masked_key::process_hsm_response_to_insert_masked_object(reply(c, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant_name(), "HsmOperationFailed");
    EXPECT_EQ(r.error().retryable(), c == yes);
  }
  EXPECT_TRUE(insert_masked_key::process_hsm_response_to_insert_masked_object(reply(0, {})));
}

TEST(ExportPublicKey, Replies) {
  using export_public_key::process_export_public_key_response;
  // The key's length is the last word of the response header itself, and the key follows at offset
  // 16 with no separate length word: 316 bytes in all.
  const Bytes key(300, 0x30);
  auto ok = process_export_public_key_response(reply(0, cat(response_header(0, 300), key)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, key);
  // A reply cut short is reported as retryable, and the text gives both the claimed and the
  // received size.
  auto cut = process_export_public_key_response(reply(0, cat(response_header(0, 300), Bytes(299, 0x30))));
  ASSERT_FALSE(cut);
  expect_error(cut.error(), "ResponseMalformed",
               "IE000: HSM reported the response was 300 bytes, but the response was only 299 bytes long.",
               ErrorCause::SystemError, true);
  auto tiny = process_export_public_key_response(reply(0, Bytes(10, 0)));
  ASSERT_FALSE(tiny);
  expect_error(tiny.error(), "ResponseMalformed", "IE000: Expected at least 16 bytes, but only received 10.",
               ErrorCause::SystemError, true);
  auto code = process_export_public_key_response(reply(0, response_header(0xA8)));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().variant_name(), "Firmware");
}

// --- Key wrap --------------------------------------------------------------------------------

TEST(WrapKey, IvRulesAndReplies) {
  using core::WrapMechanism;
  using wrap_key::create_wrap_key_request;
  // The IV rule depends on the mechanism. Sixteen bytes are too many for AesKeyWrapNoPad,
  // RsaOaepKeyWrap takes no IV at all (one byte is refused, an empty one passes), and
  // AesKeyWrapPkcsPad accepts eight.
  auto aes16 = create_wrap_key_request(1, 2, 3, WrapMechanism::AesKeyWrapNoPad, std::nullopt, 8192, Bytes(16, 0), false);
  ASSERT_FALSE(aes16);
  expect_error(aes16.error(), "InvalidIVLength", "IV provided is an invalid size (16 bytes) for this mechanism.",
               ErrorCause::CallerError);
  auto oaep = create_wrap_key_request(1, 2, 3, WrapMechanism::RsaOaepKeyWrap, core::HashAlgorithm::Sha256, 8192,
                                      Bytes(1, 0), false);
  ASSERT_FALSE(oaep);
  EXPECT_EQ(oaep.error().variant_name(), "InvalidIVLength");
  EXPECT_TRUE(create_wrap_key_request(1, 2, 3, WrapMechanism::RsaOaepKeyWrap, core::HashAlgorithm::Sha1, 8192, Bytes{},
                                      false));
  EXPECT_TRUE(create_wrap_key_request(1, 2, 3, WrapMechanism::AesKeyWrapPkcsPad, std::nullopt, 8192, Bytes(8, 0xA6),
                                      false));

  using wrap_key::process_wrap_key_response_blob;
  const auto wrapped = [](uint32_t len, size_t have) {
    return reply(0, cat(cat(response_header(0), be32(len)), Bytes(have, 0x77)));
  };
  // A claimed length of 0 gives an empty key; a claimed 1 with nothing behind it is an error. With
  // 42 bytes present and 32 claimed, the surplus is dropped.
  auto empty = process_wrap_key_response_blob(wrapped(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto cut = process_wrap_key_response_blob(wrapped(1, 0));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
  auto more = process_wrap_key_response_blob(wrapped(32, 42));
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, Bytes(32, 0x77));
  EXPECT_EQ(process_wrap_key_response_blob(reply(0, Bytes(19, 0))).error().kind(),
            FirmwareError::Kind::HsmResponseProcessing);
  EXPECT_FALSE(process_wrap_key_response_blob(reply(0, response_header(0xA8, 0))));
}

TEST(AesGcmWrap, RepliesAndUnwrapRefusals) {
  using aes_gcm_wrap_unwrap::process_aes_gcm_wrap_response_blob;
  // The IV field is 16 bytes wide but the IV fills only the first 12; the zero padding must not
  // reach the caller. IV and tag bytes use different ranges, so a wrong offset would show.
  Bytes iv_field(16, 0);
  for (size_t i = 0; i < 12; ++i) iv_field[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes tag(16);
  for (size_t i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(0x70 + i);
  // Header 16, length 4, IV field 16 and tag 16 make 52 bytes before the key. That is why the
  // 51-byte reply below is refused.
  const auto gcm = [&](uint32_t len, const Bytes& key) {
    return reply(0, cat(cat(cat(response_header(0), be32(len)), cat(iv_field, tag)), key));
  };
  auto full = process_aes_gcm_wrap_response_blob(gcm(0, {}), 16);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->first, Bytes(iv_field.begin(), iv_field.begin() + 12));
  EXPECT_EQ(full->second, tag);
  // The second part of the result is the key followed by the tag. Four claimed key bytes (the
  // fifth is ignored) and the tag cut to its first 12 give 16 bytes; with an empty key, as above,
  // only the tag is left.
  auto twelve = process_aes_gcm_wrap_response_blob(gcm(4, Bytes{1, 2, 3, 4, 5}), 12);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->second, cat(Bytes{1, 2, 3, 4}, Bytes(tag.begin(), tag.begin() + 12)));
  struct {
    const char* name;
    HsmResponse r;
    size_t tag_len;
  } refused_replies[] = {{"51 bytes", reply(0, Bytes(51, 0)), 16}, {"tag above 16", gcm(0, {}), 17},
                         {"key cut", gcm(8, Bytes(7, 0)), 16}};
  for (auto& c : refused_replies) {
    SCOPED_TRACE(c.name);
    auto e = process_aes_gcm_wrap_response_blob(std::move(c.r), c.tag_len);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
  }

  using aes_gcm_wrap_unwrap::create_aes_gcm_unwrap_key_request;
  const std::array<uint8_t, 16> zero_iv{};
  const core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                         Attribute::of<AT::KeyType>(core::KeyType::Aes)};
  // The wrapped data includes the tag, so it must be at least `tag_len` long, and that is checked
  // first: 15 bytes with a tag of 17 break both rules and get the length error. Only with enough
  // data, 40 bytes, does the tag's own maximum of 16 come up.
  const struct {
    size_t data_len, tag_len;
    const char* variant;
    std::string text;
  } refused[] = {
      {15, 16, "InvalidWrappedKeyLength", "Invalid wrapped key length. Reason: Expect wrapped key data to be at least 16 bytes"},
      {15, 17, "InvalidWrappedKeyLength", "Invalid wrapped key length. Reason: Expect wrapped key data to be at least 17 bytes"},
      {40, 17, "InvalidTagLength", "Invalid tag length. Reason: Expect tag length to be at maximum of 16 bytes, but got 17 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = create_aes_gcm_unwrap_key_request(1, SecureBytes(c.data_len, 1), 2, zero_iv, std::nullopt, c.tag_len, attrs, {});
    ASSERT_FALSE(r);
    expect_error(r.error(), c.variant, c.text, ErrorCause::CallerError);
  }
  // 40 and 16 pass both length rules, so the request gets as far as encoding the template, and the
  // refusal comes from there.
  auto keyref = create_aes_gcm_unwrap_key_request(1, SecureBytes(40, 1), 2, zero_iv, std::nullopt, 16,
                                                  {Attribute::of_bytes<AT::KeyReference>(Bytes{1})}, {});
  ASSERT_FALSE(keyref);
  EXPECT_EQ(keyref.error().variant_name(), "InvalidAttribute") << "the template encoder refuses it";
  EXPECT_NE(keyref.error().source(), nullptr);
}

}  // namespace
}  // namespace orvelant::zeph1
