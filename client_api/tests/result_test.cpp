// Result texts, the code table and the classifiers.
#include <gtest/gtest.h>
#include <openssl/err.h>  // our code names live beside libcrypto's

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorlin/result_codes.hpp"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_result.h"

namespace {

// Compares the library's result lookups, classifiers, hex helpers and device-index checks with
// expected values written out here. The text tests work from two sides: a listed set of codes goes
// through the lookup, and the library's own table is read back and compared as sets, so an
// addition or removal on one side alone fails. The classifier tests sweep whole ranges so that
// unlisted values are covered too. Printed output is checked by capturing the standard streams,
// which works only while no diagnostic sink is installed.
struct TextRow {
  uint32_t code;
  const char* text;
};

const TextRow kTexts[] = {
#include "result_texts.inc"
};

const std::string kFallback =
    "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode";

TEST(ResultText, EveryListedCodeHasItsExactText) {
  for (const auto& row : kTexts) EXPECT_STREQ(Vqx2ResultAsString(row.code), row.text) << std::hex << row.code;
}

TEST(ResultText, EveryTableRowIsCheckedAndEveryNamedCodeListed) {
  std::set<uint32_t> expected;
  for (const auto& row : kTexts) expected.insert(row.code);
  std::set<uint32_t> table;
  for (const auto& row : vorlin::result_code_table()) table.insert(row.code);
  EXPECT_EQ(expected, table);
  // The set folds duplicates, so the comparison above cannot see them. Two rows with one code
  // would leave the table one row longer than the set.
  EXPECT_EQ(vorlin::result_code_table().size(), table.size()) << "a code is listed twice";
}

TEST(ResultText, FallbacksAndUnnamedValues) {
  // Several values sit just outside a range of named codes, such as 0x3000007F and 0x3000008C
  // around 0x30000080 to 0x3000008B. Others, such as 0x4000005E, have a name but no text.
  // 0x2000000E + 0x100 shares its low byte with a code inside a range, so the whole code has to be
  // compared.
  const uint32_t fallback[] = {
      0x11, 0x04, 0x05, 0x7F, 0x43, 0xE2, 0xF8, 0xF9, 0xFC, 0x100, 0x27A, 0x1000,
      0x20000011, 0x2000000E + 0x100, 0x30000084, 0x30000089, 0x3000008C, 0x3000007F,
      0x4000003F, 0x4000004E, 0x40000052, 0x4000005E, 0x4000005F, 0x4000008D, 0x40000119,
      0x4000011A, 0x4000017F, 0x4000018C, 0x40000225, 0x40000226, 0x40000237, 0x44000089,
      0x44000200, 0x44000204, 0x44000206, 0x44000209, 0x44000210, 0x4440008B, 0x44400107,
      0x44400112, 0x44400114, 0x44400118, 0x4440011A, 0xFFFFFFFF, 0xFFFFFF91, 0xFFFFFFF1,
      0x80000000};
  for (uint32_t c : fallback) EXPECT_EQ(Vqx2ResultAsString(c), kFallback) << std::hex << c;
  EXPECT_EQ(std::string(VQX2_FALLBACK_TEXT), kFallback);
}

TEST(ResultText, NamedFallbackCodesAreExactlyThese) {
  const std::set<std::string> want = {
      "RET_INVALID_USER_COUNT", "RET_ZEROIZE", "RET_MGMT_SE_QUEUE_FULL", "RET_MGMT_SE_LOOPBACK_QUEUE_FULL",
      "RET_INVALID_RECORD_SIZE", "RET_DRBG_INTERNAL_REQUEST", "RET_DRBG_HEALTH_TEST_FAILED",
      "RET_KEY_NOT_WRAPPABLE", "RET_SESSION_KEY_NOT_ALLOWED", "RET_INVALID_AUTHORIZATION_KEY",
      "RET_KEY_GEN_PIPELINE_FULL", "RET_TIME_INTEGRITY_CHECK_FAILED", "RET_RTC_NOT_INITIALIZED",
      "RET_POLICY_ALREADY_ENABLED", "RET_KEY_IN_CTX_PRESENT", "RET_KEY_IN_CTX_INVALID", "RET_CTX_IN_USE",
      "RET_OPERATION_NOT_INITIALIZED", "RET_AES_CMAC_DATA_EMPTY", "RET_CLUSTER_OPERATION_MEM_ERROR",
      "RET_SENT_TO_SERVER", "BRENNMOORVALEX_OP_FAIL", "BRENNMOORVALEX_REQ_REJECTED",
      "BRENNMOORVALEX_ERR_END", "ERR_UNKNOWN_ERROR", "ERR_CREATE_PUB_TEMPLATE", "ERR_CREATE_PRIV_TEMPLATE"};
  std::set<std::string> got;
  for (const auto& row : vorlin::result_code_table()) {
    if (row.text == nullptr) {
      // A null text marks a code that has only a name. ASSERT stops here because building a
      // std::string from a null name is undefined.
      ASSERT_NE(row.name, nullptr);
      got.insert(row.name);
      EXPECT_EQ(Vqx2ResultAsString(row.code), kFallback);
    }
  }
  EXPECT_EQ(got, want);
}

// Apart from the few codes that share a text on purpose, every code has a text of its own.
TEST(ResultText, EveryCodeWithATextHasItsOwnText) {
  // Sets of sets, so neither the order of codes in a group nor the order of groups matters. A new
  // shared text and a lost alias both fail the comparison.
  const std::set<std::set<uint32_t>> aliases = {
      {0x12, 0x13, 0x1A, 0x40}, {0x8B, 0x90}, {0xAC, 0xAD}, {0x40000102, 0x40000206},
      {0x44000201, 0x4400020B}, {0x44000202, 0x44000205}, {0x4400020A, 0x4400020C}};
  std::map<std::string, std::set<uint32_t>> by_text;
  for (const auto& row : vorlin::result_code_table())
    if (row.text) by_text[row.text].insert(row.code);
  std::set<std::set<uint32_t>> shared;
  for (const auto& [text, codes] : by_text) {
    // A code without a text must carry a null pointer. Spelling the fallback out in its row would
    // hide it from the test of named fallback codes.
    EXPECT_NE(text, kFallback);
    if (codes.size() > 1) shared.insert(codes);
  }
  EXPECT_EQ(shared, aliases);
}

TEST(ResultTable, NamesPerRangeAndLookups) {
  struct Range {
    uint32_t lo, hi;
    size_t names;
  };
  // Both bounds are inclusive. Some ranges are full, such as 0x40000200 to 0x40000236 with 55
  // values and 55 names; others have gaps, such as 0x01 to 0x42 with 27 names for 66 values.
  const Range ranges[] = {{0, 0, 1},
                          {0x01, 0x42, 27},
                          {0x80, 0x279, 252},
                          {0x20000000, 0x20000010, 17},
                          {0x30000080, 0x3000008B, 12},
                          {0x40000040, 0x4000005E, 31},
                          {0x40000080, 0x4000008C, 13},
                          {0x40000100, 0x4000018B, 38},
                          {0x40000200, 0x40000236, 55},
                          {0x44400080, 0x44400085, 6}};
  size_t total = 0;
  for (const auto& r : ranges) {
    size_t n = 0;
    for (const auto& row : vorlin::result_code_table())
      if (row.name && row.code >= r.lo && row.code <= r.hi) ++n;
    EXPECT_EQ(n, r.names) << std::hex << r.lo;
    total += n;
  }
  size_t named = 0;
  for (const auto& row : vorlin::result_code_table()) named += row.name != nullptr;
  // The ranges do not overlap, so their sum counts no name twice. Equality therefore means that no
  // named code lies outside them.
  EXPECT_EQ(named, total);
  EXPECT_EQ(vorlin::result_code_name(0x4000004B), "BRENNMOORVALEX_INVALID_MSG");
  // 0x22 lies inside the range 0x01 to 0x42 but has no name, and the lookup says so with an empty
  // optional instead of a placeholder.
  EXPECT_EQ(vorlin::result_code_name(0x22), std::nullopt);
  EXPECT_EQ(vorlin::result_code_name(0x30000081), "RET_CLUSTER_OPERATION_INCOMPLETE");
  EXPECT_EQ(ERR_INVALID_INPUT, 0x4000021C);
  EXPECT_EQ(ERR_SETUP_SCATTER_GATHER, 0x20000010);
  EXPECT_EQ(ERR_GET_TEMPLATE, 0x4000008C);
  EXPECT_EQ(RET_SM_APP_BUSY, 0x279);
}

TEST(Classifiers, DaemonCodes) {
  // Both ends, 0x40000040 and 0x4000005E, are included and their outer neighbours are not.
  // 0x40000057 is a hole inside the range.
  const std::pair<uint32_t, int> rows[] = {{0x4000003F, 0}, {0x40000040, 1}, {0x4000004B, 1},
                                           {0x40000056, 1}, {0x40000057, 0}, {0x40000058, 1},
                                           {0x4000005E, 1}, {0x4000005F, 0}, {0, 0}, {0xFFFFFFFF, 0}};
  for (auto [c, want] : rows) EXPECT_EQ(brennmoorvalex_error_code(c), want) << std::hex << c;
}

TEST(Classifiers, ClusterWideOperations) {
  struct Row {
    char type;
    uint16_t opcode;
    uint32_t flags, count;
    bool want;
  };
  // Type, opcode, flags and count all matter. For 'r' with opcode 5 and flags 4, counts 0, 3 and 6
  // pass while 1 and 8 do not, and flags 0 fails even with count 3. Opcode 0x202 passes under 's'
  // but not under 'X'.
  std::vector<Row> rows = {
      {'r', 5, 4, 0, true},  {'r', 5, 4, 3, true},  {'r', 5, 4, 8, false}, {'r', 5, 0, 3, false},
      {'r', 5, 4, 1, false}, {'r', 5, 4, 6, true},  {'r', 5, 0xFF, 0x80000000u, false},
      {'r', 1, 0, 0, true},  {'r', 2, 0, 1, true},  {'r', 3, 0, 0, false}, {'V', 17, 0, 0, false},
      {'V', 0, 0, 0, false}, {'V', 190, 0, 0, false}, {'V', 267, 0, 0, false},
      {'s', 0x202, 0, 0, true}, {'s', 0x402, 0, 0, false}, {'s', 0x203, 0, 0, false},
      {'W', 13, 0, 0, false}, {'X', 0x202, 0, 0, false}, {'U', 1, 4, 0, false}};
  for (uint16_t op : {0x202, 0x302, 0x602, 0x702, 0x902, 0xA02, 0xC02, 0xE02}) rows.push_back({'s', op, 0, 0, true});
  const uint16_t mgmt[] = {9, 13, 14, 15, 18, 21, 23, 24, 25, 27, 45, 69, 130, 155, 191, 205,
                           218, 219, 220, 222, 226, 231, 241, 266};
  // Sweeping 0 to 299 goes past 266, the largest listed opcode, so an extra opcode accepted
  // anywhere in between fails as well.
  for (uint16_t op = 0; op < 300; ++op) {
    const bool listed = std::find(std::begin(mgmt), std::end(mgmt), op) != std::end(mgmt);
    rows.push_back({'V', op, 0, 0, listed});
  }
  for (const auto& r : rows)
    EXPECT_EQ(is_valid_ha_op(r.type, r.opcode, r.flags, r.count), r.want)
        << r.type << " " << r.opcode << " " << r.flags << " " << r.count;
}

TEST(Classifiers, IncompleteClusterResponse) {
  // A subset of the 'V' opcodes above: 9, 13, 14, 45, 191, 205 and 266 are cluster-wide
  // operations, yet an incomplete response to them is not accepted. For the rest only 0x30000081
  // will do, not its neighbour 0x30000080 and not success.
  const uint16_t accepted[] = {15, 18, 21, 23, 24, 25, 27, 69, 130, 155, 218, 219, 220, 222, 226, 231, 241};
  for (uint16_t op = 0; op < 300; ++op) {
    const bool listed = std::find(std::begin(accepted), std::end(accepted), op) != std::end(accepted);
    EXPECT_EQ(is_valid_cluster_ha_op_response(op, 0x30000081), listed) << op;
    EXPECT_FALSE(is_valid_cluster_ha_op_response(op, 0x30000080)) << op;
    EXPECT_FALSE(is_valid_cluster_ha_op_response(op, 0)) << op;
  }
  EXPECT_FALSE(is_valid_cluster_ha_op_response(191, 0x30000081));
}

TEST(Classifiers, SmFlagsAndServiceNames) {
  // Zero or one of the three lowest bits. Combinations such as 3 are refused, and so are the
  // higher single bits 8 and 16.
  for (uint32_t f = 0; f < 20; ++f) EXPECT_EQ(is_valid_sm_flags(f), f == 0 || f == 1 || f == 2 || f == 4) << f;
  EXPECT_FALSE(is_valid_sm_flags(0xFFFFFFFF));
  const char* names[] = {"AUDIT_MGMT", "BACKUP_BY_CO", "CLONING", "USER_MGMT", "MISC_CO", "USE_KEY",
                         "MANAGE_KEY", "SET_PARTITION_DATA", "SET_ATTR_TRUSTED", "SM_MGMT",
                         "USER_MGMT_EXTENDED"};
  for (uint32_t i = 0; i < 11; ++i) EXPECT_STREQ(get_service_name_by_id(i), names[i]);
  EXPECT_STREQ(get_service_name_by_id(11), "Unsupported Service id");
  EXPECT_STREQ(get_service_name_by_id(0xFFFFFFFF), "Unsupported Service id");
}

struct HexRow {
  std::vector<uint8_t> in;
  uint32_t size;
  uint32_t rc;
  std::string out;  // what out holds afterwards (up to the NUL when rc is 0)
  std::string line;
};

TEST(Hex, Byte2HexTable) {
  const std::string ok_line, short_line = "byte2hex failed: insufficient buffer length.\n";
  // Three bytes need 3 * 2 + 1 = 7 characters. With size 5 two pairs fit and the third would need
  // 6, so "0AFF" stays behind without a terminator. Empty input still needs one character for the
  // NUL, hence the failure at size 0.
  const HexRow rows[] = {
      {{0x0A, 0xFF, 0x00}, 7, 0, "0AFF00", ok_line},
      {{0x0A, 0xFF, 0x00}, 6, 0x81, "0AFF00", short_line},  // digits written, no terminator
      {{0x0A, 0xFF, 0x00}, 5, 0x81, "0AFF", short_line},
      {{0x0A, 0xFF, 0x00}, 1, 0x81, "", short_line},
      {{}, 1, 0, "", ok_line},
      {{}, 0, 0x81, "", short_line},
      {{0x12}, 3, 0, "12", ok_line},
      {{0x12}, 2, 0x81, "12", short_line},
  };
  for (const auto& r : rows) {
    char out[16];
    // The '#' filler shows where writing stopped: on failure the character after the digits must
    // still be '#'.
    std::memset(out, '#', sizeof out);
    testing::internal::CaptureStderr();
    // An empty vector may return a null data(), which would be refused as invalid input. A real
    // address keeps the empty rows on the length check.
    const uint8_t none = 0;
    const uint32_t rc = byte2hex(r.in.empty() ? &none : r.in.data(), out, static_cast<uint32_t>(r.in.size()), r.size);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(std::string(out, r.out.size()), r.out);
    if (rc == 0) {
      EXPECT_EQ(out[r.out.size()], '\0');
    } else {
      EXPECT_EQ(out[r.out.size()], '#');
    }
  }
  char out[4];
  const uint8_t b = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(byte2hex(nullptr, out, 1, 4), 0x81u);
  EXPECT_EQ(byte2hex(&b, nullptr, 1, 4), 0x81u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "byte2hex failed: Invalid inputs.\nbyte2hex failed: Invalid inputs.\n");
}

TEST(Hex, DumpFormat) {
  // 17 bytes are one more than a dump line holds, so the last byte 0xA0 + 16 = 0xB0 starts a
  // second line at offset 0x10.
  std::vector<uint8_t> data(17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  testing::internal::CaptureStdout();
  hex_dump("T", data.data(), 17);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "T\n00000000:a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af \n00000010:b0 \nT\n");
  testing::internal::CaptureStdout();
  hex_dump("E", nullptr, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "E\nE\n");
}

// A program that keeps a log takes the library's diagnostics: each one's text reaches its sink, and
// nothing is written to either stream; without a sink they go to standard error again.
std::vector<std::string> g_sunk;
void sink(const char* text) { g_sunk.emplace_back(text); }

TEST(Diagnostics, GoToTheInstalledSinkElseToStandardError) {
  char out[4];
  vorlin_set_diag_sink(&sink);
  // Text still buffered in stdout could otherwise be flushed into the capture and break the check
  // that it is empty.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(byte2hex(nullptr, out, 1, 4), 0x81u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The sink is process-wide. Left installed, it would take the diagnostics that other tests
  // expect on standard error. The checks before this are EXPECT, so a failure there cannot skip
  // the removal.
  vorlin_set_diag_sink(nullptr);
  EXPECT_EQ(g_sunk, std::vector<std::string>{"byte2hex failed: Invalid inputs.\n"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(byte2hex(nullptr, out, 1, 4), 0x81u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "byte2hex failed: Invalid inputs.\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(g_sunk.size(), 1u);
}

TEST(Csp, IndexesAndClosedDevices) {
  uint8_t block[16] = {};
  EXPECT_EQ(CspInitialize(4), 0xFFFFFFFFu);
  EXPECT_EQ(CspInitialize(-1), 0xFFFFFFFFu);
  EXPECT_EQ(CspDebug(nullptr, 0), static_cast<uint32_t>(ERR_INVALID_INPUT));
  EXPECT_EQ(CspDebug(block, 4), 0xFFFFFFFFu);
  EXPECT_EQ(CspDebug(block, 3), 0xFFFFFFFFu);  // closed
  EXPECT_EQ(CspShutdown(3), 0u);
  // Runs only where this device node does not exist, since the failing open is what is tested.
  if (::access("/dev/t7fips1", F_OK) != 0) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(CspInitialize(1), 1u);
    // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary
    // by system.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Couldn't open file\n: ", 0), 0u);
    // The failed open must leave device 1 closed, so it answers like the device that was never
    // opened.
    EXPECT_EQ(CspDebug(block, 1), 0xFFFFFFFFu);
  }
}

}  // namespace
