/*
 * Tests how the heap blocks left by a packing call turn into an HsmRequest: the header block is
 * parsed, wiped and freed, while the body is adopted in place and wiped when the request lets go
 * of it. FakePacker produces missing blocks on demand; the PackingBridge fixture drives the real
 * library with hand-built descriptors. A release observer records the size of each freed block and
 * whether it was zeroed in g_released, which tests clear again before the step they measure. The
 * regex validator is tested separately at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "log_capture.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/bridge.h"
#include "vorlin/vorlin_api.h"

namespace orvelant::zeph1 {
namespace {

using HK = HsmRequestFfiError::Kind;

// Same shape as the client library's out-parameter.
struct PacketInfo {
  void* header_buf;
  void* payload_buf;
  uint64_t payload_len;
};

// A stand-in packer: hands back heap blocks as the library does.
struct FakePacker {
  // in_len goes into the header and body_len is reported beside the buffer, so a test can make the
  // two disagree or report a length for a body that is absent.
  uint16_t in_len;
  size_t body_len;
  bool null_body = false;
  bool null_header = false;
  uint32_t rc = 0;
  void* body = nullptr;

  uint32_t operator()(PacketInfo* out) {
    // A failing code returns before the out-parameter is touched, so no block is left for anyone
    // to free.
    if (rc) return rc;
    if (!null_header) {
      qyv_msg_fixed h;
      h.in_len = in_len;
      h.opcode = 13;
      h.inconnid = ~uint64_t{0};
      // The blocks come from the C heap because the receiver takes ownership of them, as it does
      // with the library's own.
      out->header_buf = std::calloc(1, qyv_msg_fixed::kSize);
      const auto b = h.to_bytes();
      std::memcpy(out->header_buf, b.data(), b.size());
    }
    if (!null_body) {
      // Asks for at least one byte, since calloc may return null for size 0 and that would turn an
      // empty body into a missing one.
      body = std::calloc(1, body_len ? body_len : 1);
      std::memset(body, 0x3C, body_len);
      out->payload_buf = body;
    }
    out->payload_len = body_len;
    return 0;
  }
};

TEST(Bridge, AdoptsTheBodyWithoutACopy) {
  FakePacker p{40, 40};
  // std::ref keeps the call on p itself; a copied packer would leave p.body null and the address
  // check below without meaning.
  auto req = from_packing_call<PacketInfo>(std::ref(p));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload().data(), static_cast<const uint8_t*>(p.body));
  EXPECT_EQ(req->payload().size(), 40u);
  EXPECT_TRUE(req->extended_header().empty());
  EXPECT_EQ(req->header().inconnid, ~uint64_t{0});
  // 56 header bytes and 40 body bytes make 96. The conversion consumes the request, so it comes
  // last.
  EXPECT_EQ(std::move(*req).into_vec().size(), 96u);
}

TEST(Bridge, MissingBlocks) {
  // A null body is an error only if its reported length is not 0: 8 fails here, while 0 gives a
  // request with an empty payload below.
  FakePacker no_body{0, 8};
  no_body.null_body = true;
  EXPECT_EQ(from_packing_call<PacketInfo>(std::ref(no_body)).error().kind(), HK::SliceGenerationFailed);

  FakePacker empty_body{0, 0};
  empty_body.null_body = true;
  auto empty = from_packing_call<PacketInfo>(std::ref(empty_body));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload().empty());

  FakePacker no_header{40, 40};
  no_header.null_header = true;
  auto req = from_packing_call<PacketInfo>(std::ref(no_header));
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().kind(), HK::PointerConversionFailed);
  EXPECT_EQ(req.error().error_cause(), core::ErrorCause::SystemError);
  EXPECT_FALSE(req.error().retryable());
  ASSERT_NE(req.error().source(), nullptr);
  EXPECT_EQ(req.error().display(),
            "Header pointer to structure conversion failed with error Failed to process the "
            "header: Length for null pointer is expected to be 0. Found `56`..");
}

// --- Over the client library's packing path ---------------------------------------------------

struct Released {
  size_t size;
  bool all_zero;
};
// Global because the observer is installed as a plain function address and cannot carry state of
// its own.
std::vector<Released> g_released;
void observe(std::span<const uint8_t> block, bool) {
  bool zero = true;
  // Stays true only while every byte is 0, so one leftover byte marks the block as not wiped.
  for (uint8_t b : block) zero = zero && b == 0;
  g_released.push_back({block.size(), zero});
}

class PackingBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    // The previous observer is kept and put back in TearDown, so later tests do not record into
    // this list.
    prev_ = util::secret_testing::set_release_observer(&observe);
  }
  void TearDown() override { util::secret_testing::set_release_observer(prev_); }

  // A descriptor with the given inputs (all present) and output sizes.
  static api_request_desc descriptor(const std::vector<std::vector<uint8_t>*>& inputs,
                                     std::vector<uint32_t> outputs, uint16_t opcode = 13) {
    // Value initialization zeroes the unused slots. The descriptor stores bare addresses, so the
    // input vectors must neither be resized nor destroyed until packing is done.
    api_request_desc d{};
    d.opcode = opcode;
    d.sess_handle = 0x21;
    d.timeout = 120;
    d.incnt = static_cast<uint16_t>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      d.inptr[i] = reinterpret_cast<uint64_t>(inputs[i]->data());
      d.insize[i] = static_cast<uint32_t>(inputs[i]->size());
    }
    d.outcnt = static_cast<uint16_t>(outputs.size());
    for (size_t j = 0; j < outputs.size(); ++j) d.outsize[j] = outputs[j];
    return d;
  }
  static std::expected<HsmRequest, HsmRequestFfiError> pack(api_request_desc& d) {
    return from_vqx2_fn([&](packet_info* out) {
      return pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, out);
    });
  }
  util::secret_testing::ReleaseObserver prev_ = nullptr;
};

TEST_F(PackingBridge, RequestWithoutBuffers) {
  api_request_desc d = descriptor({}, {});
  auto req = pack(d);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload().size(), 40u);
  EXPECT_EQ(req->header().in_len, 40);
  EXPECT_EQ(req->header().opcode, 13);
  EXPECT_EQ(req->header().sess_handle, 0x21u);
  // The connection id is all ones after packing and stays so until set_header_inconnid is called.
  EXPECT_EQ(req->header().inconnid, ~uint64_t{0});
  EXPECT_TRUE(req->extended_header().empty());
  EXPECT_TRUE(req->verify_request());
  EXPECT_EQ(std::move(*req).into_vec().size(), 96u);
  // The header block went back to the heap wiped.
  ASSERT_FALSE(g_released.empty());
  // The header block is the first one released, since it is no longer needed once its fields have
  // been read.
  EXPECT_EQ(g_released.front().size, 56u);
  EXPECT_TRUE(g_released.front().all_zero);
}

TEST_F(PackingBridge, BodyCarriesTheInputsAndIsWipedWhenReleased) {
  std::vector<uint8_t> password(8, 0x50), key(16, 0x4B);
  api_request_desc d = descriptor({&password, &key}, {32});
  {
    auto req = pack(d);
    ASSERT_TRUE(req);
    // 40 fixed bytes, 18 for the buffer entries, that is 6 for each of two inputs and one output,
    // and 24 input bytes: 82. The password therefore starts at 58 and the key at 66.
    ASSERT_EQ(req->payload().size(), 40u + 18 + 24);
    EXPECT_EQ(req->header().out_len, 32);
    EXPECT_EQ(req->payload()[58], 0x50);
    EXPECT_EQ(req->payload()[66], 0x4B);
    // Drops the record of the header released during packing, so that exactly one entry, the body,
    // remains after the scope ends.
    g_released.clear();
  }
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].size, 82u);
  EXPECT_TRUE(g_released[0].all_zero);
}

TEST_F(PackingBridge, LibraryRefusalsBecomeTypedErrors) {
  api_request_desc d = descriptor({}, {});
  d.incnt = 1;
  d.insize[0] = 1;  // present size, absent buffer
  auto req = pack(d);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().kind(), HK::CApiInvalidParameters);
  EXPECT_EQ(req.error().error_cause(), core::ErrorCause::CallerError);
  // The refusal comes before any block is handed over, so nothing is released either.
  EXPECT_TRUE(g_released.empty());
  // An operation the packing build refuses.
  auto refused = from_vqx2_fn([&](packet_info* out) { return pzr_brennmoorvalex_cli_send_daemon(&d, 7, 0, 0, out); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HK::FfiUnhandledRc);
  // An unknown code is kept in the text in decimal; 1073741896 is 0x40000048.
  EXPECT_EQ(refused.error().display(),
            "Unahndled response code received from zeph1_api. Response code: 1073741896");
  // The library's allocation failure.
  auto malloc_fail = from_vqx2_fn([](packet_info*) { return uint32_t{0x4000004A}; });
  ASSERT_FALSE(malloc_fail);
  EXPECT_EQ(malloc_fail.error().kind(), HK::CApiMallocFailed);
  EXPECT_TRUE(malloc_fail.error().retryable());
}

TEST_F(PackingBridge, BodyOfSixteenBitsIsTheLimit) {
  // One input of n bytes gives a body of 40 + 6 + n bytes.
  std::vector<uint8_t> fits(0xFFFF - 46, 0x11);
  api_request_desc ok = descriptor({&fits}, {});
  auto req = pack(ok);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload().size(), 0xFFFFu);
  EXPECT_EQ(req->header().in_len, 0xFFFF);

  // One byte more makes the body 65536 long, which no longer fits the 16-bit in_len and would be
  // truncated to 0.
  std::vector<uint8_t> too_big(0x10000 - 46, 0x22);
  api_request_desc big = descriptor({&too_big}, {});
  g_released.clear();
  testing::LogCapture logs;
  auto refused = pack(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HK::SliceGenerationFailed);
  EXPECT_EQ(logs.messages(util::log::Level::Error).back(),
            "Invalid payload length for the generated request. Payload length: 65536. Error: "
            "TryFromIntError(())");
  // Both blocks were wiped and freed (the sanitizer build proves nothing is left allocated).
  ASSERT_EQ(g_released.size(), 2u);
  // On this path the body goes first and the header second, the reverse of the length mismatch
  // test below.
  EXPECT_EQ(g_released[0].size, 0x10000u);
  EXPECT_TRUE(g_released[0].all_zero);
  EXPECT_EQ(g_released[1].size, 56u);
}

TEST_F(PackingBridge, BodyWhoseLengthDisagreesWithInLenIsRefused) {
  std::vector<uint8_t> in(6, 0x33);
  // The 6-byte input gives a body of 40 + 6 + 6 = 52 bytes, which the header initially states
  // correctly.
  api_request_desc d = descriptor({&in}, {});
  // The wrapper changes the header after the library has filled it and before the bridge reads it;
  // in_len sits at offset 16, low byte first.
  auto req = from_vqx2_fn([&](packet_info* out) {
    const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, out);
    out->header_buf[16] = 40;  // in_len now claims 40 bytes of a 52-byte body
    out->header_buf[17] = 0;
    return rc;
  });
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().kind(), HK::InvalidRequestFormat);
  EXPECT_EQ(req.error().display(), "Invalid format of the request generated by C API.");
  ASSERT_EQ(g_released.size(), 2u);  // header, then the adopted body
  EXPECT_EQ(g_released[1].size, 52u);
  EXPECT_TRUE(g_released[1].all_zero);
}

TEST_F(PackingBridge, HeaderReadsAsTheLibraryWroteIt) {
  std::vector<uint8_t> in(4, 1);
  api_request_desc d = descriptor({&in}, {0x12345});
  d.command_type = 2;
  d.op_ctx = 0xABCDEF;
  auto req = pack(d);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header().msg_type, 'Y');
  // The output size is split into 16-bit halves: 0x12345 leaves 0x2345 in out_len and 1 in
  // out_len2.
  EXPECT_EQ(req->header().out_len, 0x2345);
  EXPECT_EQ(req->header().out_len2, 1);
  EXPECT_EQ(req->header().op_ctx, 0xABCDEFu);
  // The id has to be set before into_vec consumes the request; its low byte then appears at offset
  // 32 of the wire form.
  req->set_header_inconnid(77);
  const ByteBuf wire = std::move(*req).into_vec();
  EXPECT_EQ(wire.data()[32], 77);
}

TEST(RegexValidator, Cases) {
  EXPECT_TRUE(regex_validator("^[a-z]+$", "abc", "bad name"));
  auto bad = regex_validator("^[a-z]+$", "ab1", "bad name");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad name");
  EXPECT_TRUE(regex_validator("[0-9]", "ab1", "x"));  // unanchored search
  // A pattern that does not compile is reported with its own prefix and not with the caller's
  // message, so a broken pattern is not mistaken for a bad value.
  auto broken = regex_validator("(", "x", "bad");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("UX000: ", 0), 0u);
}

// The sv suffix keeps the bytes after the NUL in the literal's length. Code that passed the value
// on as a C string would see only "abc" and accept it. In the second literal the c also keeps the
// digit out of the escape, since \01 would be a single character.
TEST(RegexValidator, WholeValueIsCheckedPastEmbeddedNul) {
  using namespace std::string_view_literals;
  // Only the text before the NUL is lower-case letters; the whole value is not.
  auto hidden = regex_validator("^[a-z]+$", "abc\0../etc"sv, "bad name");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "bad name");
  // What follows the NUL is part of the value that is searched.
  EXPECT_TRUE(regex_validator("[0-9]", "ab\0c1"sv, "x"));
}

}  // namespace
}  // namespace orvelant::zeph1
