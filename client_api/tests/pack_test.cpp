// The packing send path: golden messages, length rules, refusals, token flags, operations.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>
#include <vector>

#include "../src/internal.h"
#include "test_util.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/wire.hpp"

using namespace vorlin::test;

namespace {

// Owns one packing result and releases its buffers when the scope ends, also after a failed
// assertion. A copy would release the same buffers twice, so it is passed by reference. The
// accessors read through the packet's pointers and need an rc of 0 first.
struct Packed {
  uint32_t rc = 0;
  packet_info pkt{};
  ~Packed() { pzr_brennmoorvalex_cli_release_packet(&pkt); }
  std::vector<uint8_t> header() const { return {pkt.header_buf, pkt.header_buf + QYV_MSG_FIXED_SIZE}; }
  std::vector<uint8_t> body() const { return {pkt.payload_buf, pkt.payload_buf + pkt.payload_len}; }
  qyv_msg_fixed parsed_header() const {
    orv::WireReader r(pkt.header_buf, QYV_MSG_FIXED_SIZE);
    qyv_msg_fixed h{};
    EXPECT_TRUE(vorlin::wire::read(r, h));
    return h;
  }
};

void pack(Packed& p, api_request_desc& d, uint32_t op = 0, uint32_t req_type = 0) {
  p.rc = pzr_brennmoorvalex_cli_send_daemon(&d, op, req_type, 7, &p.pkt);
}

// Buffers the golden cases point into; they outlive every case.
const std::array<uint8_t, 8> kIn8 = {1, 2, 3, 4, 5, 6, 7, 8};
const std::array<uint8_t, 16> kIn16 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                       0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
std::array<uint8_t, 32> g_out32;
// Large enough for the 65529-byte input that is really packed. The refusal row near 4 GiB names a
// size far beyond this buffer, so it must be turned away before any copying.
std::vector<uint8_t> g_big(70000, 0xA5);

// One row fills a descriptor and states the message it must give. The numbers are checked in every
// row, the hex strings only where present. in_len is the low half of payload_len; out_len and
// out_len2 are the low and high halves of the output total, so 0x12345 gives 0x2345 and 1.
struct GoldenCase {
  const char* name;
  std::function<void(api_request_desc&)> fill;
  uint32_t operation;
  uint32_t req_type;
  size_t payload_len;
  uint16_t in_len;
  uint16_t out_len;
  uint16_t out_len2;
  const char* header_hex;  // full header, or null
  const char* body_hex;    // full body, or null (then data_hex checks the input data)
  const char* data_hex;    // bytes after the descriptors, or null
};

// Numbers in the messages are little-endian: session 0x01020304 appears as 04030201. A body is 40
// fixed bytes, then 6 for each buffer descriptor, then the input data.
const GoldenCase kGolden[] = {
    {"empty descriptor, every scalar field",
     [](api_request_desc& d) {
       d.opcode = 0x17;
       d.sess_handle = 0x01020304;
       d.op_ctx = 0x1122334455667788;
       d.command_type = 0;
       d.timeout = 120;
       d.key_handle = 0xA1B2C3D4E5F60718;
       d.param1 = 0x0102;
       d.param2 = 0x0304;
       // Both lengths travel as given, 5 and 6, although this descriptor has no buffers: packing
       // does not work them out.
       d.dlen = 5;
       d.rlen = 6;
       d.dma_mode = 1;
       d.ctx_ptr = 0x0807060504030201;
       d.attest = 1;
       d.queue_id = 0;
       d.status = 0x55;   // out-fields and unused fields do not travel
       d.extra_info = 1;
       d.e2e_ptr1 = 9;
     },
     0, 0, 40, 40, 0, 0,
     "00000000 00000000 04030201 00000000 2800 0000 1700 0000 0000000000000000 ffffffffffffffff"
     " 8877665544332211 56 00 00 00 00 00 0000",
     "01000001 0201 0403 0500 0600 0000 0000 00000000 78000000 0102030405060708 1807f6e5d4c3b2a1",
     nullptr},
    {"two inputs and one output, operation 1, non-blocking",
     [](api_request_desc& d) {
       // The body is 40 bytes, three descriptors of 6 and 24 bytes of input: 82 = 0x52. The output
       // adds a descriptor but no data. Command type 11 becomes the letter s, 0x73.
       d.opcode = 0x0201;
       d.command_type = 11;
       d.sess_handle = 7;
       d.timeout = 10;
       add_input(d, kIn8.data(), 8);
       // The last argument is the used length, which travels in the descriptor just before the
       // size. Left out, as for the first input, it goes out as 0.
       add_input(d, kIn16.data(), 16, 16);
       add_output(d, g_out32.data(), 32, 32);
     },
     1, 1, 82, 82, 32, 0,
     "00000000 00000000 07000000 00000000 5200 2000 0102 0000 0000000000000000 ffffffffffffffff"
     " 0000000000000000 73 01 00 01 00 00 0000",
     "00020100 0000 0000 0000 0000 0b00 0000 00000000 0a000000 0000000000000000 0000000000000000"
     " 00000000 0800 00001000 1000 01002000 2000"
     " 0102030405060708 101112131415161718191a1b1c1d1e1f",
     nullptr},
    {"used length 4 of 16: rest travels as zeros",
     [](api_request_desc& d) { add_input(d, kIn16.data(), 16, 4); }, 0, 0, 62, 62, 0, 0, nullptr,
     nullptr, "10111213000000000000000000000000"},
    {"used length 0: all bytes", [](api_request_desc& d) { add_input(d, kIn16.data(), 16, 0); }, 0,
     0, 62, 62, 0, 0, nullptr, nullptr, "101112131415161718191a1b1c1d1e1f"},
    {"used length equal to size: all bytes",
     [](api_request_desc& d) { add_input(d, kIn16.data(), 16, 16); }, 0, 0, 62, 62, 0, 0, nullptr,
     nullptr, "101112131415161718191a1b1c1d1e1f"},
    {"used length above size: all bytes",
     [](api_request_desc& d) { add_input(d, kIn16.data(), 16, 20); }, 0, 0, 62, 62, 0, 0, nullptr,
     nullptr, "101112131415161718191a1b1c1d1e1f"},
    {"absent input of size 0 contributes nothing",
     [](api_request_desc& d) { add_input(d, nullptr, 0); }, 0, 0, 46, 46, 0, 0, nullptr, nullptr,
     ""},
    {"outputs totalling 0xFFFF", [](api_request_desc& d) { add_output(d, nullptr, 0xFFFF); }, 0, 0,
     46, 46, 0xFFFF, 0, nullptr, nullptr, ""},
    {"outputs totalling 0x10000",
     [](api_request_desc& d) {
       // Twice 0x8000 is 0x10000, whose low half is 0. out_len alone would look like no output at
       // all; the 1 in out_len2 carries the rest.
       add_output(d, nullptr, 0x8000);
       add_output(d, nullptr, 0x8000);
     },
     0, 0, 52, 52, 0, 1, nullptr, nullptr, ""},
    {"outputs totalling 0x12345", [](api_request_desc& d) { add_output(d, nullptr, 0x12345); }, 0,
     0, 46, 46, 0x2345, 1, nullptr, nullptr, ""},
    {"descriptors and inputs of 65535 bytes: in_len keeps the low 16 bits",
     [](api_request_desc& d) { add_input(d, g_big.data(), 65535 - 6); }, 0, 0, 65575, 65575 & 0xFFFF,
     0, 0, nullptr, nullptr, nullptr},
};

class GoldenPack : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenPack, ProducesTheExpectedMessage) {
  const GoldenCase& c = GetParam();
  api_request_desc d = zero_desc();
  c.fill(d);
  // Taken after the row has filled the descriptor, so the comparison below sees only changes made
  // by the call.
  const api_request_desc before = d;
  Packed p;
  pack(p, d, c.operation, c.req_type);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(std::memcmp(&before, &d, sizeof d), 0) << "descriptor must not change";
  ASSERT_EQ(p.pkt.payload_len, c.payload_len);
  const qyv_msg_fixed h = p.parsed_header();
  EXPECT_EQ(h.in_len, c.in_len);
  EXPECT_EQ(h.out_len, c.out_len);
  EXPECT_EQ(h.out_len2, c.out_len2);
  EXPECT_EQ(h.inconnid, ~uint64_t{0});
  EXPECT_EQ(h.req_id, 0u);
  EXPECT_EQ(h.status, 0u);
  if (c.header_hex) {
    EXPECT_EQ(hex(p.header()), hex(unhex(c.header_hex)));
  }
  if (c.body_hex) {
    EXPECT_EQ(hex(p.body()), hex(unhex(c.body_hex)));
  }
  if (c.data_hex) {
    // Outputs are counted too, because each has a descriptor even though it brings no data.
    const size_t data_at = 40 + 6 * (d.incnt + d.outcnt);
    const auto body = p.body();
    EXPECT_EQ(hex(std::vector<uint8_t>(body.begin() + data_at, body.end())), hex(unhex(c.data_hex)));
  }
  // The used length travels in the input descriptors.
  orv::WireReader r(p.pkt.payload_buf, p.pkt.payload_len);
  ASSERT_TRUE(r.skip(40));
  for (unsigned i = 0; i < d.incnt; ++i) {
    hsm_req_data dd{};
    ASSERT_TRUE(vorlin::wire::read(r, dd));
    EXPECT_EQ(dd.inout, 0);
    // The field called offset carries the used length unclamped: the row with 20 for a 16-byte
    // input expects 20 here.
    EXPECT_EQ(dd.offset, static_cast<uint16_t>(d.in_used[i]));
    EXPECT_EQ(dd.size, static_cast<uint16_t>(d.insize[i]));
  }
}

// Tests are named by row number, so a row inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Table, GoldenPack, ::testing::ValuesIn(kGolden),
                         [](const auto& tp) { return "case" + std::to_string(tp.index); });

TEST(Pack, MessageTypeFollowsCommandType) {
  // 1 and 0xFFFF share the W, the letter for values that have no row of their own here.
  const std::pair<uint16_t, char> rows[] = {{0, 'V'},  {2, 'Y'},      {9, 'X'}, {11, 's'},
                                            {15, 'q'}, {0xA001, 'r'}, {1, 'W'}, {0xFFFF, 'W'}};
  for (auto [ct, mt] : rows) {
    api_request_desc d = zero_desc();
    d.command_type = ct;
    Packed p;
    pack(p, d);
    ASSERT_EQ(p.rc, 0u);
    EXPECT_EQ(p.parsed_header().msg_type, static_cast<uint8_t>(mt)) << ct;
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(api_request_desc&)> fill;
  bool with_packet_info;
  uint32_t expect;
};

// The counterpart of the golden table: 65535 bytes of descriptors and inputs pass there, and one
// byte more is refused here. The rows with 33 buffers set the count alone, so the count itself
// must cause the refusal.
const RefusalCase kRefusals[] = {
    {"no packet_info", [](api_request_desc&) {}, false, BRENNMOORVALEX_INVALID_MSG},
    {"absent input of size 1", [](api_request_desc& d) { add_input(d, nullptr, 1); }, true,
     BRENNMOORVALEX_INVALID_MSG},
    {"absent second input",
     [](api_request_desc& d) {
       // A good input stands before the bad one, so checking just the first buffer would not be
       // enough.
       add_input(d, kIn8.data(), 8);
       add_input(d, nullptr, 3);
     },
     true, BRENNMOORVALEX_INVALID_MSG},
    {"descriptors and inputs of exactly 65536 bytes",
     [](api_request_desc& d) { add_input(d, g_big.data(), 65536 - 6); }, true,
     BRENNMOORVALEX_INVALID_MSG},
    {"inputs wrapping the 16-bit length",
     [](api_request_desc& d) {
       // 12 + 65530 + 100 = 65642, which cut to 16 bits is 106 and would look like a short
       // message. The sum has to be kept in a wider type.
       add_input(d, g_big.data(), 65530);
       add_input(d, g_big.data(), 100);
     },
     true, BRENNMOORVALEX_INVALID_MSG},
    {"input size near 4 GiB",
     [](api_request_desc& d) { add_input(d, g_big.data(), 0xFFFFFFF0u); }, true,
     BRENNMOORVALEX_INVALID_MSG},
    {"33 input buffers", [](api_request_desc& d) { d.incnt = 33; }, true, BRENNMOORVALEX_INVALID_MSG},
    {"33 output buffers", [](api_request_desc& d) { d.outcnt = 33; }, true,
     BRENNMOORVALEX_INVALID_MSG},
};

class PackRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PackRefusal, ReturnsItsCodeAndHandsNothingBack) {
  const RefusalCase& c = GetParam();
  api_request_desc d = zero_desc();
  c.fill(d);
  const api_request_desc before = d;
  packet_info pkt{};
  const uint32_t rc =
      pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, c.with_packet_info ? &pkt : nullptr);
  EXPECT_EQ(rc, c.expect);
  // After a refusal the packet still has null pointers and length 0, so the caller has nothing to
  // release.
  EXPECT_EQ(pkt.header_buf, nullptr);
  EXPECT_EQ(pkt.payload_buf, nullptr);
  EXPECT_EQ(pkt.payload_len, 0u);
  EXPECT_EQ(std::memcmp(&before, &d, sizeof d), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PackRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& tp) { return "case" + std::to_string(tp.index); });

TEST(Pack, NullDescriptorIsRefused) {
  packet_info pkt{};
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(nullptr, 0, 0, 0, &pkt), BRENNMOORVALEX_INVALID_MSG);
  EXPECT_EQ(pkt.header_buf, nullptr);
}

TEST(Pack, ReleaseWipesAndClearsAndAcceptsNull) {
  api_request_desc d = zero_desc();
  add_input(d, kIn16.data(), 16);
  packet_info pkt{};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &pkt), 0u);
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  EXPECT_EQ(pkt.header_buf, nullptr);
  EXPECT_EQ(pkt.payload_buf, nullptr);
  EXPECT_EQ(pkt.payload_len, 0u);
  // The second release meets fields already cleared, and the last one gets no packet at all; both
  // must be accepted.
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  pzr_brennmoorvalex_cli_release_packet(nullptr);
}

// Every key-creating opcode consumes the flags; every other opcode leaves them alone.
TEST(TokenFlags, ConsumedOnlyByKeyCreatingOpcodes) {
  // This list is kept by hand beside the library's own predicate. A key-creating opcode below 300
  // added to one of them and not to the other makes the sweep at the end fail.
  const uint16_t key_creating[] = {15, 23, 24, 25, 27, 69, 130, 155, 226, 241};
  const uint16_t others[] = {0, 13, 14, 16, 17, 18, 21, 22, 26, 28, 68, 70, 131, 156, 225, 227, 240, 242, 0x202, 0xFFFF};
  auto run = [](uint16_t opcode) {
    // Both flags start opposite to their resting values of 1 and 0, which tells the outcomes
    // apart: a consumed pair goes from 0, 1 to 1, 0, and an untouched one stays 0, 1.
    update_thread_token_op(0);
    vorlin::detail::token_and_session_op() = 1;
    api_request_desc d = zero_desc();
    d.opcode = opcode;
    Packed p;
    pack(p, d);
    EXPECT_EQ(p.rc, 0u);
    // The packing build writes no op_flags.
    EXPECT_EQ(p.parsed_header().srv.op_flags, 0);
    return std::pair{vorlin::detail::token_op(), vorlin::detail::token_and_session_op()};
  };
  for (uint16_t op : key_creating) EXPECT_EQ(run(op), (std::pair<uint8_t, uint8_t>{1, 0})) << op;
  for (uint16_t op : others) EXPECT_EQ(run(op), (std::pair<uint8_t, uint8_t>{0, 1})) << op;
  for (uint16_t op = 0; op < 300; ++op) {
    const bool listed = std::find(std::begin(key_creating), std::end(key_creating), op) != std::end(key_creating);
    EXPECT_EQ(vorlin::detail::is_key_creating_opcode(op), listed) << op;
  }
  // The flags outlive the test on this thread, so they go back to their resting values for the
  // tests that follow.
  vorlin::detail::token_and_session_op() = 0;
  update_thread_token_op(1);
}

TEST(TokenFlags, StartAsTokenAndBelongToTheirThread) {
  update_thread_token_op(0);
  // 0xEE is neither flag value, so a thread that wrote nothing would be noticed. The join has to
  // come before the reads.
  uint8_t other_tok = 0xEE, other_both = 0xEE;
  std::thread t([&] {
    other_tok = vorlin::detail::token_op();
    other_both = vorlin::detail::token_and_session_op();
  });
  t.join();
  EXPECT_EQ(other_tok, 1);
  EXPECT_EQ(other_both, 0);
  EXPECT_EQ(vorlin::detail::token_op(), 0);
  // 7 is stored as 1, which also leaves the flag at its starting value for later tests.
  update_thread_token_op(7);
  EXPECT_EQ(vorlin::detail::token_op(), 1);
}

TEST(SendOperations, ClusterStatusMarksEveryEntryUnknown) {
  cluster_status_record rec{};
  rec.req_id = 5;
  rec.status = 6;
  // For this operation the first argument is the status record itself, not a descriptor, and no
  // packet is needed. The entries are filled with all ones; req_id and status keep what the caller
  // put there.
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&rec, CLUSTER_REQUEST_STATUS, 0, 0, nullptr), 0u);
  EXPECT_EQ(rec.req_id, 5u);
  EXPECT_EQ(rec.status, 6u);
  for (const auto& e : rec.op_err) {
    EXPECT_EQ(e.node, 0xFFFFFFFFu);
    EXPECT_EQ(e.rc, 0xFFFFFFFFu);
  }
}

TEST(SendOperations, OperationsWithoutADaemonAreRefused) {
  uint8_t record[512] = {};
  const uint32_t refused[] = {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 100, 0xC008C00A};
  for (uint32_t op : refused)
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(record, op, 0, 0, record), BRENNMOORVALEX_INVALID_OPERATION)
        << op;
  uint32_t sub = 0;
  // Operation 11 is kept out of the list because its last argument matters: without it the message
  // is invalid, while with a sub-operation from 0 to 5 behind it the operation is refused.
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(record, 11, 0, 0, nullptr), BRENNMOORVALEX_INVALID_MSG);
  for (sub = 0; sub <= 5; ++sub)
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(record, 11, 0, 0, &sub), BRENNMOORVALEX_INVALID_OPERATION)
        << sub;
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(nullptr, CLUSTER_REQUEST_STATUS, 0, 0, nullptr),
            BRENNMOORVALEX_INVALID_MSG);
}

TEST(Pack, ManyThreadsPackAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    // The failure counter is shared, hence atomic.
    threads.emplace_back([&, t] {
      // Length and contents both depend on the thread number, so a mix-up between threads would
      // show in payload_len or in the first data byte, at 40 + 6 = 46.
      std::vector<uint8_t> in(64 + t, static_cast<uint8_t>(t));
      for (int i = 0; i < 200; ++i) {
        api_request_desc d = zero_desc();
        // Opcode 23 consumes the token flags and 0x201 does not, so both paths run side by side.
        d.opcode = static_cast<uint16_t>(i % 2 ? 23 : 0x201);
        add_input(d, in.data(), static_cast<uint32_t>(in.size()));
        packet_info pkt{};
        // The result is tested first, so a failed call is counted without reading through the
        // payload pointer.
        if (pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &pkt) != 0 ||
            pkt.payload_len != 40 + 6 + in.size() || pkt.payload_buf[46] != t)
          ++failures;
        pzr_brennmoorvalex_cli_release_packet(&pkt);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
