// HSM administration, the board-configuration file, firmware updates, certificate requests, audit
// logs, diagnostics and daemon-local requests through the recording test transport: the bytes
// each request carries, what the functions read back from scripted replies, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "template_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_firmware.h"
#include "vorlin/vorlin_local.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"

namespace {

using vorlin::test::be32b;
using vorlin::test::Bytes;
using vorlin::test::cat;
using vorlin::test::hex;
namespace ts = vorlin::testsend;
namespace fs = std::filesystem;

constexpr uint32_t kSession = 0xC5234567u;  // device bits set: most requests carry the masked handle
// Differs from kSession in the two top bits: 0xC5 is 1100 0101, 0x05 is 0000 0101. Tests compare
// against one or the other to pin down whether a function masks the handle.
constexpr uint32_t kMasked = 0x05234567u;

// Builds the 16-byte big-endian response header (code, flags 0, total size, buffer size) and
// appends rest, so the first word of rest sits at offset 16 of the reply.
Bytes response(uint32_t code, const Bytes& rest = {}, uint32_t total = 0, uint32_t buffer = 0) {
  return cat({be32b(code), be32b(0), be32b(total), be32b(buffer), rest});
}
Bytes be64b(uint64_t v) { return cat({be32b(static_cast<uint32_t>(v >> 32)), be32b(static_cast<uint32_t>(v))}); }
// Widening each of the first three bytes to uint32_t before the shift keeps a top byte of 0x80 or
// more out of signed arithmetic.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Scripts the answer to one request, so it must be called before the function under test, once per
// expected request. The transport status is separate from the response code inside the output
// bytes: either can be made to fail alone.
void reply(std::vector<Bytes> outputs, uint32_t status = 0, uint32_t result = 0) {
  ts::ScriptedReply r;
  r.outputs = std::move(outputs);
  r.status = status;
  r.result = result;
  ts::queue_reply(std::move(r));
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vorlin_admin_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable data and
    // path_ is set only afterwards.
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // An existing file of the same name is replaced, so a loop can reuse one name. The temporary
  // stream is closed at the end of its statement, before the path is returned and the library
  // opens the file.
  std::string write(const char* name, const std::string& text) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Builds the path only and creates nothing: used for files that must be missing and for files
  // the library should write.
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Scripted replies and recorded requests live in the transport, outside the fixture. Resetting on
// both sides keeps an unused reply or an old request from reaching the next test.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  // Returns a copy, or an empty record if nothing was sent. Bind the result to a variable before
  // keeping a reference to its inputs: a reference into the temporary would dangle.
  static ts::RecordedRequest last() {
    auto r = ts::recorded();
    return r.empty() ? ts::RecordedRequest{} : r.back();
  }
  // What `f` prints: its output on standard output, the library's diagnostics on standard error.
  struct Printed {
    std::string out, err;
  };
  template <typename F>
  static Printed printed(F&& f) {
    // Text already buffered is flushed first so that it doesn't end up in the capture; the flush
    // after f() pushes its own output out before the capture is read.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    std::fflush(stdout);
    Printed p;
    p.err = ::testing::internal::GetCapturedStderr();
    p.out = ::testing::internal::GetCapturedStdout();
    return p;
  }
};

// The words of hsm_init_config are held big-endian in memory, so a field is read through its bytes
// and not as a number. f must refer to a member of c.
uint32_t field(const hsm_init_config& c, const uint32_t& f) {
  (void)c;
  return be32(reinterpret_cast<const uint8_t*>(&f));
}

// ------------------------------------------------------------------------------------------------
// Board-configuration file and name/value pairs

TEST_F(AdminTest, BoardFileTable) {
  TempDir dir;
  struct Case {
    std::string text;
    uint32_t rc;
  };
  // One length on each side of both limits. The group field spans 32 bytes (offsets 64 to 96 of
  // the record, see InitFromNameValuePairs), so 31 characters plus the terminating zero just fit.
  const std::string label49(49, 'L'), label50(50, 'L'), group31(31, 'g'), group32(32, 'g');
  // The refusals fall into two codes. Unknown names, a line without an equals sign and
  // fips_state=1 give ERR_INVALID_INPUT; the other bad values give RET_INVALID_CONFIGURATION,
  // including forms such as "+5" and "0x1". In a file node_id ends at 31, while the name/value
  // call below accepts far larger numbers.
  const Case cases[] = {
      {"# only comments\n\n#x=1\n", 0},
      {"fips_state=1\n", ERR_INVALID_INPUT},
      {"fips_state=3\n", 0},
      {"cloning=3\n", RET_INVALID_CONFIGURATION},
      {"cloning=2\n", 0},
      {"node_id=+5\n", RET_INVALID_CONFIGURATION},
      {"node_id=31\n", 0},
      {"node_id=32\n", RET_INVALID_CONFIGURATION},
      {"labelx=abc\n", 0},
      {"m_value=junk\n", 0},
      {"foo=1\n", ERR_INVALID_INPUT},
      {"no equals sign\n", ERR_INVALID_INPUT},
      {"label=" + label49 + "\n", 0},
      {"label=" + label50 + "\n", RET_INVALID_CONFIGURATION},
      {"group_id=" + group31 + "\n", 0},
      {"group_id=" + group32 + "\n", RET_INVALID_CONFIGURATION},
      {"min_password_length=6\n", RET_INVALID_CONFIGURATION},
      {"login_fail_count=21\n", RET_INVALID_CONFIGURATION},
      {"pfs_with_strong_crypto=0x1\n", RET_INVALID_CONFIGURATION},
  };
  for (const auto& c : cases) {
    hsm_init_config cfg{};
    const std::string path = dir.write("board.cfg", c.text);
    // Diagnostics must go to standard error alone, so standard output is expected empty for each
    // case, refused or not.
    const Printed p = printed([&] { EXPECT_EQ(read_board_configuration(path.c_str(), &cfg, nullptr, nullptr), c.rc) << c.text; });
    EXPECT_EQ(p.out, "") << c.text;
    const std::string& out = p.err;
    // The wording is compared for three cases only; an unknown name is refused without a message.
    if (c.text == "foo=1\n") {
      EXPECT_EQ(out, "");
    } else if (c.text == "cloning=3\n") {
      EXPECT_EQ(out, "\n\tError: Invalid value for \"-cloning\" field\n\n");
    } else if (c.text == "label=" + label50 + "\n") {
      EXPECT_EQ(out, "\n\tError: Invalid label length 50, max label length is 50\n");
    }
  }
  // Comments alone leave just the default label.
  hsm_init_config cfg{};
  const std::string only = dir.write("c.cfg", "# x\n\n");
  ASSERT_EQ(read_board_configuration(only.c_str(), &cfg, nullptr, nullptr), 0u);
  hsm_init_config want{};
  // Seven bytes: the six letters and the terminating zero. Everything else in the expected record
  // stays zero, so the comparison also catches a default that slips into another field.
  std::memcpy(want.label, "vorlin", 7);
  EXPECT_EQ(std::memcmp(&cfg, &want, sizeof cfg), 0);
  // Values land in their fields; the out-parameters get node id and password length.
  const std::string full = dir.write("f.cfg",
                                     "fips_state=3\nlogin_fail_count=2\nmax_password_length=20\nnode_id=7\nlabel=Lab1\n"
                                     "backup_by_mco=1\neidas_policy=1\nenable_3x_support=1\necc_caching_mode=2\n"
                                     "pfs_with_strong_crypto=13\ncert_auth=1\nlabelx=second\n");
  uint32_t max_pw = 0, node = 0;
  std::memset(&cfg, 0, sizeof cfg);
  ASSERT_EQ(read_board_configuration(full.c_str(), &cfg, &max_pw, &node), 0u);
  EXPECT_EQ(field(cfg, cfg.fips_state), 3u);
  EXPECT_EQ(field(cfg, cfg.login_fail_count), 2u);
  EXPECT_EQ(max_pw, 20u);
  EXPECT_EQ(node, 7u);
  EXPECT_STREQ(cfg.label, "second");
  // pfs_with_strong_crypto is stored shifted left by 2: 13 gives 0x34, and with the two single
  // bits the byte is 0x75. In option_a the caching mode sits in the top two bits, so mode 2 gives
  // 0x80.
  EXPECT_EQ(cfg.option_b, 0x01 | 0x40 | (13 << 2));
  EXPECT_EQ(cfg.option_a, 0x20 | 0x80);
  EXPECT_EQ(cfg.cert_auth, 1);
  EXPECT_EQ(read_board_configuration(dir.file("missing").c_str(), &cfg, nullptr, nullptr), ERR_OPEN_FILE);
  EXPECT_EQ(read_board_configuration(nullptr, &cfg, nullptr, nullptr), ERR_INVALID_INPUT);
  // Reading the file is purely local: no request may have been sent by any of these calls.
  EXPECT_EQ(ts::recorded_count(), 0u);
}

TEST_F(AdminTest, InitFromBoardFileSendsTheRecordAndTheGroupSecret) {
  TempDir dir;
  const std::string path = dir.write("board.cfg", "label=node-a\nfips_state=3\nlogin_fail_count=2\n");
  reply({response(0)});
  ASSERT_EQ(Vqx2InitHSM(kSession, path.c_str()), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_INIT_TOKEN);
  EXPECT_EQ(r.desc.sess_handle, kMasked);
  ASSERT_EQ(r.inputs.size(), 1u);
  const Bytes& in = r.inputs[0];
  // 220 bytes are a 20-byte front part, the 168-byte configuration record and 32 bytes for the
  // group secret, which therefore starts at 188.
  ASSERT_EQ(in.size(), 220u);
  EXPECT_EQ(be32(in.data() + 12), kMasked);
  // The record starts at offset 20; the second number in the sums below is the offset inside the
  // record.
  EXPECT_EQ(be32(in.data() + 20), 3u);       // fips_state
  EXPECT_EQ(be32(in.data() + 20 + 32), 2u);  // login_fail_count
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data() + 20 + 96)), "node-a");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data() + 188)), "KELP_TORVA");
  EXPECT_EQ(r.desc.dlen, 220);
  EXPECT_EQ(r.desc.rlen, 16);
  // A refused file sends nothing.
  const std::string bad = dir.write("bad.cfg", "fips_state=1\n");
  EXPECT_EQ(Vqx2InitHSM(kSession, bad.c_str()), ERR_INVALID_INPUT);
  // Still 1, the count from the successful call above: the file is judged before anything is sent.
  EXPECT_EQ(ts::recorded_count(), 1u);
  // The group secret is a setting.
  ASSERT_EQ(Vqx2SetInitGroupSecret("OTHER_SECRET"), 0u);
  reply({response(0)});
  ASSERT_EQ(Vqx2InitHSM(kSession, path.c_str()), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last().inputs[0].data() + 188)), "OTHER_SECRET");
  // 32 characters leave no room for a terminating zero in the 32 bytes between offsets 188 and
  // 220.
  EXPECT_EQ(Vqx2SetInitGroupSecret(std::string(32, 'x').c_str()), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2SetInitGroupSecret(nullptr), ERR_INVALID_INPUT);
  // The setting persists beyond a single init, so the default is put back before more requests are
  // built.
  ASSERT_EQ(Vqx2SetInitGroupSecret("KELP_TORVA"), 0u);
  // The reply's code is the result (full rule).
  reply({response(0xA1)});
  // The transport succeeds here and only the code inside the response is non-zero; it must come
  // back unchanged.
  EXPECT_EQ(Vqx2InitHSM(kSession, path.c_str()), 0xA1u);
}

TEST_F(AdminTest, InitFromNameValuePairs) {
  const std::string label49(49, 'a'), label50(50, 'a'), group31(31, 'g'), group32(32, 'g');
  struct Case {
    std::vector<const char*> pairs;
    uint32_t rc;
  };
  // Here each refusal is ERR_INVALID_INPUT, including those the file reader reports as
  // RET_INVALID_CONFIGURATION. 99999999999 is past the 32-bit maximum of 4294967295. "1x" is
  // refused for enable_3x_support, while plain "x" is accepted for pfs_with_strong_crypto.
  const Case cases[] = {
      {{"label", label49.c_str()}, 0},
      {{"label", label50.c_str()}, ERR_INVALID_INPUT},
      {{"label", nullptr}, ERR_INVALID_INPUT},
      {{"m_value", "junk"}, 0},
      {{"fips_state", "1"}, ERR_INVALID_INPUT},
      {{"fips_state", "3"}, 0},
      {{"group_id", group31.c_str()}, 0},
      {{"group_id", group32.c_str()}, ERR_INVALID_INPUT},
      {{"enable_3x_support", "2"}, ERR_INVALID_INPUT},
      {{"enable_3x_support", "1x"}, ERR_INVALID_INPUT},
      {{"eidas_policy", "99999999999"}, ERR_INVALID_INPUT},
      {{"pfs_with_strong_crypto", "x"}, 0},
      {{"unknown", "1"}, ERR_INVALID_INPUT},
      {{"label", "a", "cloning"}, ERR_INVALID_INPUT},  // odd count: no value to read
  };
  for (const auto& c : cases) {
    ts::reset();
    // A reply is queued for refused cases too. They leave it unused, and the reset at the top of
    // the loop discards it.
    reply({response(0)});
    // The last argument counts strings, not pairs; that is how the odd case with three strings can
    // be expressed.
    EXPECT_EQ(Vqx2InitHSMNew(kSession, const_cast<const char**>(c.pairs.data()), static_cast<uint32_t>(c.pairs.size())),
              c.rc)
        << (c.pairs[0] ? c.pairs[0] : "") << " " << c.pairs.size();
    EXPECT_EQ(ts::recorded_count(), c.rc == 0 ? 1u : 0u);
  }
  EXPECT_EQ(Vqx2InitHSMNew(kSession, nullptr, 0), ERR_INVALID_INPUT);
  // Defaults, and the values the pairs set.
  ts::reset();
  reply({response(0)});
  // The values are picked to overflow their fields, to show which bits survive: 1048577 is
  // 0x100001, 257 is 0x101 and 17 is 0x11.
  const char* pairs[] = {"node_id", "1048577", "cert_auth", "257", "ecc_caching_mode", "3", "pfs_with_strong_crypto", "17"};
  ASSERT_EQ(Vqx2InitHSMNew(kSession, pairs, 8), 0u);
  const auto rec_ = last();
    const Bytes& in = rec_.inputs[0];
  const uint8_t* cfg = in.data() + 20;
  // These words were not named in the pairs, so they show the defaults. Offset 0 is fips_state and
  // 32 is login_fail_count, as in the board-file test above.
  EXPECT_EQ(be32(cfg + 0), 2u);
  EXPECT_EQ(be32(cfg + 32), 20u);
  EXPECT_EQ(be32(cfg + 36), 1u);
  EXPECT_EQ(be32(cfg + 52), 32u);
  EXPECT_EQ(be32(cfg + 56), 8u);
  EXPECT_EQ(be32(cfg + 60), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(cfg + 64), "group0");
  EXPECT_STREQ(reinterpret_cast<const char*>(cfg + 96), "vorlin");
  EXPECT_EQ(be32(cfg + 156), 1u);  // low 20 bits of 0x100001
  EXPECT_EQ(cfg[152], 1);          // low byte of 257
  // Caching mode 3 shifted left by 6 is 0xC0.
  EXPECT_EQ(cfg[30], 0xC0);
  // Only the low four bits of 17 are kept, which is 1, and these are shifted left by 2.
  EXPECT_EQ(cfg[31], 1 << 2);
}

// ------------------------------------------------------------------------------------------------
// Configuration, completion, zeroisation

TEST_F(AdminTest, ConfigurationKeysAndValues) {
  struct Case {
    uint32_t key, value;
    bool ok;
  };
  // Keys are tried at or beyond the edges of their ranges. Key 7 shows both ends: 100 and 260
  // pass, 99 and 261 don't. Key 2 is refused with a value that keys 1 and 3 accept.
  const Case cases[] = {{1, 1, true}, {1, 0, false}, {3, 1, true}, {3, 21, false}, {6, 8, true}, {6, 33, false},
                        {7, 100, true}, {7, 260, true}, {7, 99, false}, {7, 261, false}, {8, 2, true}, {2, 1, false}};
  for (const auto& c : cases) {
    ts::reset();
    reply({response(0)});
    hsm_config_item item{kSession, c.key, c.value};
    EXPECT_EQ(Vqx2SetHSMConfig(&item), c.ok ? 0u : uint32_t{ERR_INVALID_INPUT}) << c.key << "=" << c.value;
    if (!c.ok) continue;
    // The call changes the caller's structure: the handle in it is replaced by the masked one.
    EXPECT_EQ(item.handle, kMasked);
    const auto rec_ = last();
    const Bytes& in = rec_.inputs[0];
    ASSERT_EQ(in.size(), 44u);
    EXPECT_EQ(be32(in.data() + 20), c.key);
    EXPECT_EQ(be32(in.data() + 24), c.value);
  }
  EXPECT_EQ(Vqx2SetHSMConfig(nullptr), ERR_INVALID_INPUT);
}

TEST_F(AdminTest, ZeroiseShutdownFipsAndMValues) {
  reply({response(0)});
  ASSERT_EQ(Vqx2VendorZeroizeHSM2(kSession, 7, 0), 0u);
  EXPECT_EQ(last().desc.opcode, QD_VENDOR_ZEROIZE);
  // In bytes: twelve zeros, the masked handle big-endian at offset 12, four zeros, then the
  // argument 7 in byte 20 with three zero bytes after it.
  EXPECT_EQ(hex(last().inputs[0]), "000000000000000000000000052345670000000007000000");
  reply({response(0)});
  ASSERT_EQ(Vqx2ZeroizeHSM2(kSession, 0), 0u);
  EXPECT_EQ(last().desc.opcode, QD_ZEROIZE);
  // The plain zeroise sends only the 20-byte front part, without the extra word of the vendor
  // variant.
  EXPECT_EQ(last().inputs[0].size(), 20u);
  reply({response(0x9E)});
  EXPECT_EQ(Vqx2ShutdownHSM(kSession), 0x9Eu);
  EXPECT_EQ(last().desc.opcode, QD_SHUTDOWN);
  // The FIPS self-test: the second word at offset 0, no handle in the buffer, 360 s, no output.
  const uint32_t args[2] = {kSession, 0x01020304};
  // This request has no output to carry a response code, so the transport status 0x81 is what the
  // function must return.
  reply({}, 0x81);
  EXPECT_EQ(Vqx2InvokeFips2(args), 0x81u);
  auto r = last();
  EXPECT_EQ(r.desc.timeout, 360u);
  EXPECT_EQ(r.desc.sess_handle, kMasked);
  EXPECT_EQ(r.desc.dlen, 32);
  EXPECT_EQ(r.desc.param1, 0);
  EXPECT_EQ(r.desc.outcnt, 0);
  EXPECT_EQ(hex(r.inputs[0]).substr(0, 16), "0102030400000000");
  // M values: handle unmasked; the value is the low byte of ulTotalSize.
  uint8_t m = 0;
  reply({response(0, {}, 0x00000305)});
  ASSERT_EQ(Vqx2GetMValue(kSession, 9, &m, nullptr), 0u);
  EXPECT_EQ(m, 5);
  EXPECT_EQ(last().desc.sess_handle, kSession);
  // The handle travels only in the descriptor: its usual place at offset 12 is zero. The index 9
  // is at offset 16.
  EXPECT_EQ(hex(last().inputs[0]), "00000000000000000000000000000000" "00000009");
  reply({response(0)});
  ASSERT_EQ(Vqx2SetMValue(kSession, 9, 3, nullptr), 0u);
  // Setting uses the same layout, with the value 3 in the first word.
  EXPECT_EQ(hex(last().inputs[0]), "00000003000000000000000000000000" "00000009");
}

// ------------------------------------------------------------------------------------------------
// Partitions and private data

TEST_F(AdminTest, PartitionRequestLayouts) {
  reply({response(0)});
  ASSERT_EQ(Vqx2CreatePartitionCommon(kSession, "PART_B", 6, 10, 20, 30, 0xFF, "SECOND", 6, 0x42, 1, 2), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_CREATE_PARTITION);
  // 72 bytes: 20 in front, a 16-byte name, three size words at 36, 40 and 44, the flags at 48, a
  // second 16-byte name at 52, then two single bytes and padding.
  ASSERT_EQ(r.inputs[0].size(), 72u);
  const uint8_t* c = r.inputs[0].data();
  EXPECT_STREQ(reinterpret_cast<const char*>(c + 20), "PART_B");
  EXPECT_EQ(be32(c + 36), 10u);
  EXPECT_EQ(be32(c + 44), 30u);
  // The caller passed 0xFF; just 0x17 of it reaches the wire, so unknown flag bits are dropped
  // instead of refused.
  EXPECT_EQ(be32(c + 48), 0x13u | 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(c + 52), "SECOND");
  EXPECT_EQ(c[68], 0x42);
  EXPECT_EQ(c[69], 0xC0);  // selector 2, present
  EXPECT_EQ(r.desc.rlen, 32);
  // Refusals.
  EXPECT_EQ(Vqx2CreatePartition(kSession, "PART_B", 5, 1, 1, 1, 0), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2CreatePartitionCommon(kSession, "P", 1, 1, 1, 1, 0, nullptr, 0, 0, 2, -1), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2CreatePartitionCommon(kSession, "P", 1, 1, 1, 1, 0, nullptr, 0, 0, 0, 4), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2CreatePartition2(kSession, "P", 1, 1, 1, 1, 0, "X", 16), ERR_INVALID_STRING_OP);
  EXPECT_EQ(VqxCreatePartition(nullptr), ERR_ARGUMENTS_BAD);
  // All numeric arguments after the name length are zero, so the resize asks for nothing.
  EXPECT_EQ(Vqx2ResizePartition(kSession, "P", 1, 0, 0, 0, 0, 0, 0, 0), ERR_INVALID_INPUT);
  // Only the successful create was sent; none of the refusals above reached the transport.
  EXPECT_EQ(ts::recorded_count(), 1u);
  reply({response(0)});
  ASSERT_EQ(Vqx2ResizePartition(kSession, "P", 1, 5, 1, 0, 0, 7, 2, 0), 0u);
  // 72 hex digits are skipped: 36 bytes, the front part and the name.
  EXPECT_EQ(hex(last().inputs[0]).substr(72),
            "01000000" "00000005" "00000000" "00000000" "02000000" "00000007");
  reply({response(0)});
  ASSERT_EQ(Vqx2DeletePartitionCommon(kSession, "P", 1, 3), 0u);
  EXPECT_EQ(be32(last().inputs[0].data() + 8), 1u);  // flag AND 1
}

TEST_F(AdminTest, PartitionCountBoundsTheReportedCount) {
  uint8_t count = 0, ids[33];
  uint32_t v1[33], v2[33], v3[33];
  // The caller's arrays hold 33 entries, so the valid counts are 1 to 33; 0 and 34 are the nearest
  // values outside.
  for (uint8_t bad : {0, 34}) {
    Bytes rep(432, 0);
    rep[396] = bad;
    reply({rep});
    EXPECT_EQ(Vqx2GetPartitionCount(kSession, &count, ids, v1, v2, v3), 0xFFFFFFFFu) << int{bad};
  }
  // The reply starts with three tables of 33 big-endian words at offsets 0, 132 and 264. The count
  // follows at 396 and the ids from 397 on. So byte 3 is the low byte of v1[0], byte 132 + 7 the
  // low byte of v2[1], and byte 398 is ids[1].
  Bytes rep(432, 0);
  rep[396] = 2;
  rep[397] = 0;
  rep[398] = 5;
  rep[3] = 9;
  rep[132 + 7] = 4;
  reply({rep});
  ASSERT_EQ(Vqx2GetPartitionCount(kSession, &count, ids, v1, v2, v3), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids[1], 5);
  EXPECT_EQ(v1[0], 9u);
  EXPECT_EQ(v2[1], 4u);
  // A transport status is returned after the copy, which stops at 33 entries.
  rep[396] = 200;
  reply({rep}, 0x30000088);
  EXPECT_EQ(Vqx2GetPartitionCount(kSession, &count, ids, v1, v2, v3), 0x30000088u);
}

// The daemon query has no answering party yet: its bytes only.
TEST_F(AdminTest, DaemonPartitionQueryAndTranslation) {
  uint8_t buffer[1024];
  uint32_t state = 0;
  EXPECT_EQ(Vqx2PartitionInfo(0, nullptr, &state, kSession), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2PartitionInfo(0, buffer, nullptr, kSession), ERR_INVALID_INPUT);
  // Two outputs: a single state byte, widened into the caller's 32-bit variable, and 1024 bytes of
  // information. Together they make the rlen of 1025 checked below.
  reply({Bytes{7}, Bytes(1024, 1)});
  ASSERT_EQ(Vqx2PartitionInfo(0, buffer, &state, kSession), 0u);
  EXPECT_EQ(state, 7u);
  auto r = last();
  EXPECT_EQ(r.desc.command_type, 0xFEFF);
  EXPECT_EQ(r.desc.sess_handle, kSession);  // unmasked
  EXPECT_EQ(r.desc.rlen, 1025);
  EXPECT_EQ(r.desc.param2, 0);
  EXPECT_EQ(r.desc.timeout, 10u);
  EXPECT_EQ(r.desc.outcnt, 2);
  EXPECT_EQ(r.desc.outsize[0], 1u);
  EXPECT_EQ(r.desc.outsize[1], 1024u);
  state = 0;
  // The state byte 7 is delivered together with a failing status. The caller's variable must stay
  // at 0: results are handed over only on success.
  reply({Bytes{7}}, 0x30000088);
  EXPECT_EQ(Vqx2PartitionInfo(0, buffer, &state, kSession), 0x30000088u);
  EXPECT_EQ(state, 0u);
  uint8_t in = 0, out = 0;
  reply({});
  ASSERT_EQ(Vqx2TranslatePartitionInfo(0, &out, &in), 0u);
  EXPECT_EQ(last().operation, static_cast<uint32_t>(HSM_VQX1_TRANSLATE_PARTITION_INFO));
  EXPECT_EQ(last().desc.incnt, 1);
  EXPECT_EQ(last().desc.outcnt, 1);
}

TEST_F(AdminTest, PrivateDataGoesInChunksOf8140) {
  // One byte more than a chunk holds, so the same buffer serves the single-chunk case and the
  // smallest split.
  std::vector<uint8_t> data(8141);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  reply({response(0)});
  ASSERT_EQ(Vqx2UpdatePartnPriveData(kSession, "P1", 2, data.data(), 8140, 100), 0u);
  ASSERT_EQ(ts::recorded_count(), 1u);
  // Bytes 20 to 35 are four words: chunk length, total length, offset, position flag. 0x1fcc is
  // 8140. The flag is 1 for the first chunk and 2 for the last, so a lone chunk carries 3.
  EXPECT_EQ(hex(last().inputs[0]).substr(40, 32), "00001fcc" "00001fcc" "00000064" "00000003");
  ts::reset();
  reply({response(0)});
  reply({response(0)});
  ASSERT_EQ(Vqx2UpdatePartnPriveData(kSession, "P1", 2, data.data(), 8141, 100), 0u);
  auto rs = ts::recorded();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(hex(rs[0].inputs[0]).substr(40, 32), "00001fcc" "00001fcd" "00000064" "00000001");
  // The second chunk has one byte of a total of 8141 (0x1fcd). Its offset is the caller's 100 plus
  // the 8140 already sent: 8240, or 0x2030.
  EXPECT_EQ(hex(rs[1].inputs[0]).substr(40, 32), "00000001" "00001fcd" "00002030" "00000002");
  EXPECT_EQ(rs[1].inputs[1], Bytes{static_cast<uint8_t>(8140 & 0xFF)});
  // 52 fixed bytes plus the one data byte.
  EXPECT_EQ(rs[1].desc.dlen, 53);
  EXPECT_EQ(be32(rs[0].inputs[0].data() + 12), 0u);  // no handle in the buffer
  // A chunk read that reports more than the buffer holds.
  uint8_t buf[16];
  uint32_t len = sizeof buf;
  // The fourth header word reports 17 bytes for a 16-byte buffer. The call refuses and leaves len
  // as the caller set it.
  reply({response(0, {}, 0, 17), Bytes(16, 1)});
  EXPECT_EQ(Vqx2GetPartnPriveDatachunk(kSession, "P1", 2, buf, &len, 0), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  // With RET_RESULT_SIZE the reported size is passed back through len instead, so the caller
  // learns how much room to provide.
  reply({response(RET_RESULT_SIZE, {}, 0, 40)});
  EXPECT_EQ(Vqx2GetPartnPriveDatachunk(kSession, "P1", 2, buf, &len, 0), RET_RESULT_SIZE);
  EXPECT_EQ(len, 40u);
}

// ------------------------------------------------------------------------------------------------
// Policies and statistics

TEST_F(AdminTest, PolicyNamesAndPrintedLines) {
  EXPECT_STREQ(policyToString(2), "CRYPTO_LOGGING");
  EXPECT_STREQ(policyToString(0x207), "PFS_WITH_STRONG_CRYPTO");
  EXPECT_STREQ(policyToString(8), "UNKNOWN_POLICY");
  EXPECT_STREQ(policyToString(2048 | 1), "UNKNOWN_POLICY");
  struct Case {
    uint32_t id;
    uint8_t value;
    const char* line;
  };
  // The high byte of the id picks the heading and with it the set of names: number 2 is
  // CRYPTO_LOGGING under 0x02 but Audit Policy under 0x01. That is also why 8 has a name here
  // although policyToString(8) has none.
  const Case cases[] = {
      {0x0202, 1, "PCO Policy: CRYPTO_LOGGING"},
      {0x0102, 0, "MCO Partitions Policy: Audit Policy"},
      {0x0105, 0, "MCO Partitions Policy: UNKNOWN_POLICY"},
      {8, 1, "MCO HSM Policy: AUTH_ZEROIZE"},
      {0, 1, "MCO HSM Policy: UNKNOWN_POLICY"},
      {12, 1, "MCO HSM Policy: UNKNOWN_POLICY"},
  };
  for (const auto& c : cases) {
    // The second member is the value's length. Length 1 prints one decimal number, length 4 prints
    // a hexadecimal mask and the partitions.
    policy_entry e{c.id, 1, {c.value}};
    char want[256];
    std::snprintf(want, sizeof want, "\n\t%-50s [%3d%-10s %u", c.line, static_cast<int>(c.id), "]", c.value);
    EXPECT_EQ(printed([&] { print_policy_str(&e, kSession); }).out, want);
  }
  // 0x0300 has 3 in its high byte, beyond the three known kinds, so the entry is skipped with a
  // note on standard error.
  policy_entry bad{0x0300, 1, {1}};
  const Printed ignored = printed([&] { print_policy_str(&bad, kSession); });
  EXPECT_EQ(ignored.out, "");
  EXPECT_EQ(ignored.err, "\n\t\n\tIgnoring invalid policy type : 3\n");
  EXPECT_EQ(ts::recorded_count(), 0u);
  // Kind 4: the mask, then one line per partition in use from the all-partition information.
  Bytes all(ALL_PARTITION_INFO_RESPONSE_SIZE, 0);
  // Entries are 248 bytes each from offset 36, with the name first and the in-use byte at 16.
  // Entries 0 and 2 are filled and entry 1 is left empty, to show that unused ones print no line.
  std::memcpy(all.data() + 36, "PARTITION_1", 11);
  all[36 + 16] = 1;
  std::memcpy(all.data() + 36 + 248 * 2, "PART_C", 6);
  all[36 + 248 * 2 + 16] = 1;
  reply({all});
  // The mask is stored big-endian; 5 has bits 0 and 2 set, matching the two entries filled in
  // above.
  policy_entry mask{0x0102, 4, {0, 0, 0, 5}};
  char want[512];
  std::snprintf(want, sizeof want, "\n\t%-50s [%3d%-10s 0x%08X\n%54s %10u\n%54s %10u",
                "MCO Partitions Policy: Audit Policy", 0x102, "]", 5u, "PARTITION_1", 1u, "PART_C", 1u);
  EXPECT_EQ(printed([&] { print_policy_str(&mask, kSession); }).out, want);
  EXPECT_EQ(last().desc.opcode, QD_ALL_PARTITION_INFO);
  // The partition query fails after the policy line was printed, so that line stays on standard
  // output and only the error goes to standard error.
  reply({}, 0x30000088);
  char head[256];
  std::snprintf(head, sizeof head, "\n\t%-50s [%3d%-10s 0x%08X", "MCO Partitions Policy: Audit Policy", 0x102, "]", 5u);
  const Printed failed = printed([&] { print_policy_str(&mask, kSession); });
  EXPECT_EQ(failed.out, head);
  EXPECT_EQ(failed.err, "\nFailed to getAllPartitionInfo, error: 0x30000088\n");
}

TEST_F(AdminTest, PolicySetReadsSizesAndRefusesOversizedReports) {
  // A null buffer with size 0 asks only for the count and the size. The reply holds them as
  // big-endian 16-bit numbers: 0, 2 and 0, 18.
  policy_set_query q{kSession, 0, 0, nullptr};
  reply({Bytes{0, 2, 0, 18, 0, 0, 0, 0}});
  ASSERT_EQ(Vqx2GetPolicySet(&q), 0u);
  EXPECT_EQ(q.count, 2);
  EXPECT_EQ(q.size, 18);
  EXPECT_EQ(last().desc.rlen, 8);
  uint8_t buf[8];
  q.buffer = buf;
  q.size = sizeof buf;
  // 18 bytes are reported for a buffer of 8: the call refuses, and q.size keeps the caller's
  // value.
  reply({Bytes{0, 2, 0, 18, 0, 0, 0, 0}, Bytes(8, 0)});
  EXPECT_EQ(Vqx2GetPolicySet(&q), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(q.size, 8);
  // Set: id and length at 64 and 68, the value as a second input.
  uint8_t rec[12] = {};
  const uint32_t id = 0x0202, len = 1;
  // The record holds id and length in the machine's own byte order; the request must carry them
  // big-endian, as the check at byte 64 (128 hex digits) shows.
  std::memcpy(rec, &id, 4);
  std::memcpy(rec + 4, &len, 4);
  rec[8] = 1;
  policy_update u{kSession, rec};
  reply({});
  ASSERT_EQ(Vqx2SetPolicy(&u), 0u);
  auto r = last();
  EXPECT_EQ(hex(r.inputs[0]).substr(128), "00000202" "00000001");
  EXPECT_EQ(r.inputs[1], Bytes{1});
  // 72 fixed bytes plus the single value byte.
  EXPECT_EQ(r.desc.dlen, 73);
  EXPECT_EQ(r.desc.rlen, 0);
}

TEST_F(AdminTest, StatisticsSizes) {
  EXPECT_EQ(get_hsm_stats_group_len(0x0602, 4), 7416u);
  EXPECT_EQ(get_hsm_stats_group_len(0x0502, 4), 0u);
  EXPECT_EQ(get_partition_stats_group_len(0x010602, 0), 216u);
  EXPECT_EQ(get_partition_stats_group_len(0x0602, 0), 0u);
  // Exactly what groups 4 and 5 need: 8 bytes in front, 7416 for group 4 and 2972 for group 5. One
  // byte less, as in the next line, is refused before sending.
  std::vector<uint8_t> buf(10396);
  uint32_t size = 10395;
  hsm_stats_query q{buf.data(), &size, kSession, 0x0602, 2, {4, 5}};
  EXPECT_EQ(Vqx2GetHSMStats(&q), ERR_INVALID_INPUT);
  size = 10396;
  reply({response(0, be32b(10396)), Bytes(10396, 7)});
  ASSERT_EQ(Vqx2GetHSMStats(&q), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.command_type, 8);
  EXPECT_EQ(r.desc.opcode, 0);
  // The 20-byte front of the reply plus the 10396 bytes of statistics.
  EXPECT_EQ(r.desc.rlen, 10416);
  // From byte 20 on: the buffer size 10396 (0x289c) big-endian, then the version 0x0602
  // little-endian, the group count, and the group numbers in a field of seven bytes.
  EXPECT_EQ(hex(r.inputs[0]).substr(40), "0000289c" "02060000" "02" "04050000000000");
  // Version 0x0502: every group counts 0, so 8 bytes suffice.
  uint32_t small = 8;
  hsm_stats_query q2{buf.data(), &small, kSession, 0x0502, 2, {4, 5}};
  reply({response(0, be32b(8)), Bytes(8, 0)});
  EXPECT_EQ(Vqx2GetHSMStats(&q2), 0u);
  // A reported size beyond the buffer is refused.
  reply({response(0, be32b(9)), Bytes(8, 0)});
  small = 8;
  EXPECT_EQ(Vqx2GetHSMStats(&q2), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 8u);
  hsm_stats_query q3{buf.data(), &small, kSession, 0x0602, 1, {6}};
  EXPECT_EQ(Vqx2GetHSMStats(&q3), ERR_INVALID_INPUT);
  // Only the group changes between these two calls. Group 3 gets as far as a string error, while
  // group 4 is refused as invalid input, so the group is checked first.
  partition_stats_query p{buf.data(), &size, kSession, 0x010602, {}, 1, {3}};
  EXPECT_EQ(Vqx2GetPartitionStats(&p), ERR_INVALID_STRING_OP);
  p.groups[0] = 4;
  EXPECT_EQ(Vqx2GetPartitionStats(&p), ERR_INVALID_INPUT);
}

TEST_F(AdminTest, LabelAndVersion) {
  char label[50];
  // Fifty bytes without a terminating zero: the label can't be returned as a C string and is
  // refused.
  reply({Bytes(50, 'x')});
  EXPECT_EQ(Vqx2GetHSMLabel(kSession, label), ERR_INVALID_STRING_OP);
  EXPECT_EQ(last().desc.sess_handle, kSession);  // unmasked
  Bytes l(50, 0);
  std::memcpy(l.data(), "lab", 3);
  reply({l});
  ASSERT_EQ(Vqx2GetHSMLabel(kSession, label), 0u);
  EXPECT_STREQ(label, "lab");
  EXPECT_EQ(Vqx2GetHSMLabel1(kSession, nullptr, 5), ERR_INVALID_INPUT);
}

// ------------------------------------------------------------------------------------------------
// Firmware updates

TEST_F(AdminTest, FirmwareUpdateFromFiles) {
  TempDir dir;
  // 16320 is twice 8160, so the image fills exactly two chunks and no partial or empty third one
  // may follow.
  const std::string image = dir.write("fw.bin", std::string(16320, 'F'));
  const std::string trailer = dir.write("fw.trl", std::string(100, 'T'));
  for (int i = 0; i < 4; ++i) reply({response(0)});
  // One reply more than the four requests need: begin, two chunks and end. It would be used only
  // if the update sent something extra, and the count below rules that out.
  reply({response(RET_ZEROIZE)});
  ASSERT_EQ(Vqx2FirmwareUpdate(kSession, image.c_str(), 16320, trailer.c_str(), 100), 0u);
  auto rs = ts::recorded();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].desc.opcode, QD_FW_UPDATE_BEGIN);
  EXPECT_EQ(be32(rs[0].inputs[0].data() + 24), 16320u);
  for (int i : {1, 2}) {
    EXPECT_EQ(rs[i].desc.opcode, QD_FW_UPDATE);
    EXPECT_EQ(rs[i].inputs[1].size(), 8160u);
    // A 32-byte front part plus 8160 data bytes gives 8192, the most a request may carry.
    EXPECT_EQ(rs[i].desc.dlen, 8192);
  }
  EXPECT_EQ(rs[3].desc.opcode, QD_FW_UPDATE_END);
  EXPECT_EQ(be32(rs[3].inputs[0].data() + 20), 100u);
  // The bootloader: the begin request carries bit 2; RET_ZEROIZE is returned as it came.
  ts::reset();
  for (int i = 0; i < 3; ++i) reply({response(0)});
  // The fourth request is the end, so this is the code of the final step.
  reply({response(RET_ZEROIZE)});
  EXPECT_EQ(Vqx2BootloaderUpdate(kSession, image.c_str(), 16320, trailer.c_str(), 100), RET_ZEROIZE);
  EXPECT_EQ(be32(ts::recorded()[0].inputs[0].data() + 8), FW_UPDATE_FLAG_BOOTLOADER);
  EXPECT_EQ(be32(ts::recorded()[1].inputs[0].data() + 8), 0u);
  // A short trailer ends the update after every chunk went.
  ts::reset();
  for (int i = 0; i < 3; ++i) reply({response(0)});
  // The trailer file has 100 bytes but 101 are asked for. It is read only after the chunks, so
  // begin and both chunks were sent and the end request was not.
  EXPECT_EQ(Vqx2FirmwareUpdate(kSession, image.c_str(), 16320, trailer.c_str(), 101), ERR_READ_INPUT_FILE);
  EXPECT_EQ(ts::recorded_count(), 3u);
  EXPECT_EQ(Vqx2FirmwareUpdate(kSession, dir.file("none").c_str(), 1, trailer.c_str(), 100), ERR_OPEN_FILE);
  EXPECT_EQ(Vqx2FirmwareUpdate(kSession, nullptr, 1, trailer.c_str(), 100), ERR_INVALID_INPUT);
  // An empty image goes straight from begin to end.
  ts::reset();
  const std::string empty = dir.write("empty.bin", "");
  reply({response(0)});
  reply({response(0)});
  EXPECT_EQ(Vqx2FirmwareUpdate(kSession, empty.c_str(), 0, trailer.c_str(), 100), 0u);
  EXPECT_EQ(ts::recorded()[1].desc.opcode, QD_FW_UPDATE_END);
}

TEST_F(AdminTest, UpdateRequestSizesAndFlags) {
  std::vector<uint8_t> data(8161);
  // The true sum is checked: a length that a 16-bit sum would wrap past 8192 is refused.
  EXPECT_EQ(Vqx2FirmwareUpdateChunk(kSession, data.data(), 8161), ERR_BUFFER_TOO_BIG);
  // With the 32 bytes in front added, this length would wrap to 16 even in 32-bit arithmetic.
  EXPECT_EQ(Vqx2FirmwareUpdateChunk(kSession, data.data(), 0xFFFFFFF0u), ERR_BUFFER_TOO_BIG);
  EXPECT_EQ(Vqx2SmAppUpdateChunk(kSession, data.data(), 8125), ERR_BUFFER_TOO_BIG);
  EXPECT_EQ(Vqx2SmAppUpdateChunk(kSession, data.data(), 0xFFFFFFC0u), ERR_BUFFER_TOO_BIG);
  const uint8_t p[1] = {1};
  // The three lengths add up to exactly 2 to the power of 32, so a 32-bit sum would be 0 and look
  // acceptable. The tiny buffer is never read because the refusal comes first.
  EXPECT_EQ(Vqx2RotateCert(kSession, 32, p, 0xFFFFFFF0u, p, 8, p, 8, 0), ERR_BUFFER_TOO_BIG);
  EXPECT_EQ(Vqx2RotateCert(kSession, 8, p, 1, p, 1, p, 1, 0), RET_INVALID_INPUT);
  EXPECT_EQ(ts::recorded_count(), 0u);
  reply({response(0)});
  ASSERT_EQ(Vqx2SecureMachineUpdateBegin(kSession, 10, 1), 0u);
  EXPECT_EQ(be32(last().inputs[0].data() + 8), 9u);
  // Permission: limits with their printed texts.
  std::vector<uint8_t> control(4097), sig(513);
  reply({response(0)});
  EXPECT_EQ(Vqx2AllowFWUpdate(kSession, control.data(), 4096, sig.data(), 512), 0u);
  EXPECT_EQ(last().desc.dlen, 32 + 4096 + 512);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Vqx2AllowFWUpdate(kSession, control.data(), 4097, sig.data(), 1), ERR_INVALID_INPUT); }).err,
            "\n Invalid control message \r");
  EXPECT_EQ(printed([&] { EXPECT_EQ(Vqx2AllowFWUpdate(kSession, control.data(), 1, sig.data(), 513), ERR_INVALID_INPUT); }).err,
            "\n\tInvalid signature \r");
}

// ------------------------------------------------------------------------------------------------
// Certificates

TEST_F(AdminTest, CertificateRequestsAndReportedLengths) {
  uint8_t out[64];
  uint32_t len = sizeof out;
  EXPECT_EQ(Vqx2GetCert(kSession, 3, out, &len), RET_INVALID_INPUT);
  // The reply has two outputs: a big-endian length word, then the certificate. The length word,
  // not the buffer size, decides what len becomes.
  reply({be32b(10), Bytes(10, 'c')});
  EXPECT_EQ(Vqx2GetCert(kSession, 16, out, &len), 0u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Vqx2GetCertReq(kSession, 4, out, &len), RET_INVALID_INPUT); }).err,
            "\n\tCert Subject is neither PARTITION nor HSM for GET_CERT_REQ command");
  // The call above set len to 10, so the capacity must be restored before the next one.
  len = sizeof out;
  // One byte more than the buffer holds is reported: the call refuses and len keeps the capacity.
  reply({be32b(65), Bytes(64, 'c')});
  EXPECT_EQ(Vqx2GetCertReq(kSession, 8, out, &len), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(last().desc.param2, 8);
  // Validation with only a certificate: two inputs, no outputs.
  const uint8_t cert[3] = {1, 2, 3};
  reply({});
  ASSERT_EQ(Vqx2ValidateCert(kSession, 0x105, cert, 3, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.incnt, 2);
  EXPECT_EQ(r.desc.outcnt, 0);
  EXPECT_EQ(r.desc.param2, 0);
  // Only the low byte of 0x105 is sent.
  EXPECT_EQ(r.desc.param1, 5);
  EXPECT_EQ(r.desc.command_type, VORLIN_CERT_COMMAND_TYPE);
  EXPECT_EQ(r.desc.opcode, VORLIN_CERT_VALIDATE);
  uint8_t o2[4];
  uint32_t o2len = sizeof o2;
  // The reported 5 is held against o2len, which is 4.
  reply({be32b(5), Bytes(4, 0)});
  EXPECT_EQ(Vqx2ValidateCert(kSession, 0, cert, 3, nullptr, nullptr, 0, nullptr, o2, &o2len), ERR_BUFFER_TOO_SMALL);
  // An output buffer without a length pointer gives no capacity to check against, so the call is
  // refused.
  EXPECT_EQ(Vqx2ValidateCert(kSession, 0, cert, 3, nullptr, nullptr, 0, nullptr, o2, nullptr), ERR_INVALID_INPUT);
  // Peer verification: the reported length is held against the buffer.
  uint32_t olen = sizeof out;
  // Here the length is in the fourth word of the response header, not in an output of its own.
  reply({response(0, be32b(0), 0, 65), Bytes(64, 0)});
  EXPECT_EQ(Vqx2CertAuthPeerCertVerify(kSession, cert, 3, 1, out, &olen), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(olen, 64u);
  reply({response(0, be32b(0), 0, 12), Bytes(64, 0)});
  EXPECT_EQ(Vqx2CertAuthPeerCertVerify(kSession, cert, 3, 1, out, &olen), 0u);
  EXPECT_EQ(olen, 12u);
}

// ------------------------------------------------------------------------------------------------
// Audit logs, core dumps

TEST_F(AdminTest, AuditLogRequests) {
  // 69 records is one above the limit: 68 records of 128 bytes are 8704 bytes.
  std::vector<uint8_t> records(69 * AUDIT_RECORD_SIZE);
  audit_log_query q{};
  q.handle = kSession;
  q.wanted = 69;
  q.start = 1;
  q.records = records.data();
  EXPECT_EQ(Vqx2GetAuditLogs(&q), ERR_INVALID_INPUT);
  q.wanted = 68;
  reply({response(0, be32b(68)), Bytes(68 * 128, 0)});
  ASSERT_EQ(Vqx2GetAuditLogs(&q), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.rlen, 24 + 8704);
  EXPECT_EQ(r.desc.command_type, AUDIT_COMMAND_TYPE);
  // From byte 24 on, the second 64-bit number is the start, 1, and 0x44 is the wanted count, 68.
  EXPECT_EQ(hex(r.inputs[0]).substr(48), "0000000000000000" "0000000000000001" "00000044" "00000000");
  EXPECT_EQ(q.returned, 68u);
  // More records reported than the buffer holds.
  q.wanted = 2;
  reply({response(0, be32b(3)), Bytes(256, 0)});
  EXPECT_EQ(Vqx2GetAuditLogs(&q), ERR_BUFFER_TOO_SMALL);
  // The end flag with a start below the end number.
  q.end_flag = 1;
  q.end = 5;
  EXPECT_EQ(Vqx2GetAuditLogs(&q), ERR_INVALID_INPUT);
  audit_log_query nb{};
  nb.mode = 1;
  EXPECT_EQ(Vqx2GetAuditLogs(&nb), ERR_INVALID_INPUT);
  // Information: count = last - first.
  audit_log_info info{};
  info.handle = kSession;
  // Offset 16 onwards: first and last as 64-bit big-endian numbers, a 32-bit value, then the flag
  // byte.
  reply({response(0, cat({be64b(3), be64b(10), be32b(7), Bytes{1, 0, 0, 0}}))});
  ASSERT_EQ(Vqx2GetAuditLogInfo(&info), 0u);
  EXPECT_EQ(info.first, 3u);
  EXPECT_EQ(info.last, 10u);
  // 10 minus 3. That it equals info.value is a coincidence of the numbers: count is computed,
  // value is copied from the reply.
  EXPECT_EQ(info.count, 7u);
  EXPECT_EQ(info.value, 7u);
  EXPECT_EQ(info.flag, 1);
  EXPECT_EQ(Vqx2GetAuditSign(kSession, 0, 0, nullptr, nullptr, nullptr), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2FinalizeLogs(kSession, "P", 0x100), ERR_INVALID_INPUT);
}

TEST_F(AdminTest, CoreDumpLengthIsHeldAgainstTheReply) {
  TempDir dir;
  const std::string path = dir.file("core.bin");
  // Without the force bit and with allow 0, a core flag of 0 (no send path answers it) refuses.
  EXPECT_EQ(Vqx2GetCoreDump(kSession, path.c_str(), 0, 0, 0), RET_INVALID_INPUT);
  EXPECT_EQ(ts::recorded_count(), 1u);  // only the core-flag query
  // 8193 is one above the data limit; 0xFFFFFFFF would wrap to 19 if the 20 bytes in front were
  // added in 32 bits. The file must not exist afterwards, so the length is checked before the file
  // is created.
  for (uint32_t bad : {8193u, 0xFFFFFFFFu}) {
    ts::reset();
    reply({cat({response(0, be32b(bad)), Bytes(100, 'd')})});
    EXPECT_EQ(Vqx2GetCoreDump(kSession, path.c_str(), 1, 1, 1), ERR_INVALID_LENGTH) << bad;
    EXPECT_FALSE(fs::exists(path));
  }
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_GET_CORE_DUMP);
  EXPECT_EQ(r.desc.out_used[0], 20u);
  EXPECT_EQ(r.desc.param2, 1);
  // 20 bytes in front plus at most 8192 of dump data.
  EXPECT_EQ(r.desc.rlen, 8212);
  ts::reset();
  reply({cat({response(0, be32b(100)), Bytes(100, 'd')})});
  std::string out = printed([&] { EXPECT_EQ(Vqx2GetCoreDump(kSession, path.c_str(), 1, 1, 1), 0u); }).out;
  // The file holds the dump alone: its size is the reported length, without the 20 bytes in front.
  EXPECT_EQ(fs::file_size(path), 100u);
  EXPECT_NE(out.find("\nDump file is stored at: " + path + "\n\n"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Daemon-local requests, audit data, printers

TEST_F(AdminTest, LocalRequestsAndAuditData) {
  audit_udd udd{};
  // The data field takes 32 bytes, so 33 is refused locally and no request is recorded.
  udd.len = 33;
  EXPECT_EQ(Vqx2SetAuditUDD(&udd), ERR_INVALID_INPUT);
  EXPECT_EQ(ts::recorded_count(), 0u);
  udd.len = 32;
  reply({});
  EXPECT_EQ(Vqx2SetAuditUDD(&udd), 0u);
  EXPECT_EQ(last().operation, VORLIN_LOCAL_OPERATION);
  uint8_t key[32];
  EXPECT_EQ(Vqx2GetPEK2(key, 16), ERR_INVALID_INPUT);
  // The audit record for 5 data bytes.
  audit_udd five{};
  five.len = 5;
  std::memcpy(five.data, "\x01\x02\x03\x04\x05", 5);
  uint8_t* rec = nullptr;
  // Five parts: a length word, a zero word, the data length 5, the data, and an 8-byte trailer.
  // The first word counts what follows it: 25 - 4 = 21, or 0x15. The record is allocated for the
  // caller, who releases it with free.
  ASSERT_EQ(create_AuditUDD_tlv(&five, &rec), 25);
  EXPECT_EQ(hex(rec, 25), "00000015" "00000000" "00000005" "0102030405" "deaddead00000000");
  std::free(rec);
  // Inserted ahead of 31 inputs: the daemon's data (answered through send operation 11 by the
  // recording transport) becomes input 0, the others move up in order.
  std::vector<uint8_t> bufs(31);
  // One single-byte buffer per input, each at its own address, so the order can be checked by
  // pointer later. 31 inputs leave exactly one slot free.
  api_request_desc d{};
  for (uint8_t i = 0; i < 31; ++i) {
    bufs[i] = i;
    d.inptr[i] = reinterpret_cast<uintptr_t>(&bufs[i]);
    d.insize[i] = 1;
    d.in_used[i] = 1;
  }
  d.incnt = 31;
  d.dlen = 31;
  ts::ScriptedReply daemon;
  // The raw bytes of the structure stand for the daemon's answer, so the scripted data is the same
  // five bytes as in the record above.
  daemon.record.assign(reinterpret_cast<const uint8_t*>(&five), reinterpret_cast<const uint8_t*>(&five) + sizeof five);
  ts::queue_reply(daemon);
  // Marks this thread as having audit data waiting. The insertion clears the mark again, so the
  // data goes with one request only.
  vorlin_thread_audit_udd()->set = 1;
  ASSERT_EQ(insert_extra_info_in_request_buffer(&d, &rec), 0u);
  EXPECT_EQ(last().operation, VORLIN_LOCAL_OPERATION);
  EXPECT_EQ(d.incnt, 32);
  EXPECT_EQ(d.dlen, 31 + 25);
  EXPECT_EQ(d.extra_info, 1);
  EXPECT_EQ(d.insize[0], 25u);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.inptr[0])), 12), "000000150000000000000005");
  for (unsigned i = 1; i < 32; ++i) EXPECT_EQ(d.inptr[i], reinterpret_cast<uintptr_t>(&bufs[i - 1])) << i;
  EXPECT_EQ(vorlin_thread_audit_udd()->set, 0);
  std::free(rec);
  // At 32 inputs the request is left unchanged.
  const api_request_desc before = d;
  EXPECT_EQ(printed([&] { EXPECT_EQ(insert_extra_info_in_request_buffer(&d, &rec), RET_ERROR); }).err,
            "No place for extra info in the buffer.");
  EXPECT_EQ(std::memcmp(&before, &d, sizeof d), 0);
  // With this command type the call succeeds although all 32 slots are taken, so it returns before
  // it looks for a free one.
  d.command_type = 0xA001;
  EXPECT_EQ(insert_extra_info_in_request_buffer(&d, &rec), 0u);
}

// The strings are compared exactly as the tables spell them, DEAMON_INIT included, and the two
// unknown user types differ in case: "Unknown" for 0, "UnKnown" for 7. Numbers in gaps and past
// the end must give the unknown text, not a neighbour's.
TEST_F(AdminTest, NameTables) {
  EXPECT_STREQ(get_boot_id_as_string(7), "UNKNOWN_ID");
  EXPECT_STREQ(get_boot_id_as_string(200), "UNKNOWN_ID");
  EXPECT_STREQ(get_boot_id_as_string(64), "BMPAY_MFK_INIT");
  EXPECT_STREQ(get_boot_id_as_string(0), "INIT_SUCCESS");
  EXPECT_STREQ(get_boot_id_as_string(10), "DEAMON_INIT");
  EXPECT_STREQ(get_boot_id_as_string(100), "UNKNOWN_ID");
  EXPECT_STREQ(get_boot_id_as_string(101), "MAILBOX_INIT");
  EXPECT_STREQ(get_boot_id_as_string(122), "WDT_INIT");
  EXPECT_STREQ(get_boot_id_as_string(123), "UNKNOWN_ID");
  // Only the low byte counts: 0x102 is type 2.
  EXPECT_STREQ(get_usertype(0x102), "CO");
  EXPECT_STREQ(get_usertype(6), "PRECO");
  EXPECT_STREQ(get_usertype(0), "Unknown");
  EXPECT_STREQ(get_usertype(7), "UnKnown");
  // A user whose status word is 0x40000003.
  Bytes user = cat({be32b(12), be32b(2), Bytes(32, 0), be32b(0x40000003)});
  std::memcpy(user.data() + 8, "alice", 5);
  // A 12-byte front part (0, attribute count 2, total length 30) and two attributes of 9 bytes
  // each: type, value length 1, and the value.
  const Bytes attrs = cat({be32b(0), be32b(2), be32b(12 + 18), be32b(1), be32b(1), Bytes{1}, be32b(7), be32b(1), Bytes{0}});
  // With a null first argument the text goes to standard output, where it can be captured. The low
  // part of the status word, 3, appears as the login failure count.
  const std::string out = printed([&] { EXPECT_EQ(dump_user_info(nullptr, user.data(), attrs.data(), 30, 0), 0u); }).out;
  EXPECT_EQ(out, std::string("\n\tUser ID: 12 \n\tUser Type: CO \n\tUser Name: alice \n\tMofnPubKey: YES \n\t2FA: YES \n"
                             "\tLoginFailureCnt: 3 \n\tUSER ATTRIBUTES:") +
                     "\t\t|-- " + user_attr_type_to_name(1) + ": ENABLED \n\t\t|-- " + user_attr_type_to_name(7) +
                     ": DISABLED \n");
  // The first attribute ends at byte 21 and the second would need 30. With 25 bytes the first is
  // still printed before the cut is noticed, so output can precede the error.
  const Printed cut = printed([&] { EXPECT_EQ(dump_user_attr_to_file(nullptr, attrs.data(), 25, 0), ERR_INVALID_LENGTH); });
  EXPECT_EQ(cut.out, std::string("\t\t|-- ") + user_attr_type_to_name(1) + ": ENABLED \n");
  EXPECT_EQ(cut.err, "Invalid template length");
  EXPECT_EQ(dump_user_info(nullptr, nullptr, attrs.data(), 30, 0), ERR_INVALID_ARGUMENTS);
}

}  // namespace
