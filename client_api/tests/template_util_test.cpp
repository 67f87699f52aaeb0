// Curve table (against OpenSSL), KDF types, padding, length checks, the sign-or-decrypt opcode
// class, display labels and the attribute-list printers.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstdio>
#include <string>
#include <vector>

#include "template_test_util.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_util.h"

namespace {

using namespace vorlin::test;

// Drives the template helpers with tables of inputs and compares return codes, lengths changed in
// place and printed text. Curve numbers are checked against OpenSSL's own name lookup, so the
// table is tested against an independent source. The printer tests build attribute lists with
// `object_list`, `rec` and `cat`, run a printer inside `captured`, and compare what reached the
// two standard streams. The tests share no data and can run in any order.
TEST(Curves, TableAgreesWithOpenSsl) {
  for (uint32_t id = 1; id <= 29; ++id) {
    const char* name = get_curve_name_from_type(id);
    ASSERT_NE(name, nullptr) << id;
    // The name goes to a number and the number back to the id, so a row shifted in either table
    // breaks the round trip.
    const uint32_t nid = curve_name_to_type(name);
    EXPECT_EQ(get_curveid_from_nid(nid), id) << name;
    std::string sn = name;
    // This name starts with neither prefix stripped below, so it is held against the library's own
    // constant and skips the OpenSSL lookup.
    if (sn == "CUSTOMIZED_NID_FRP256V1") {
      EXPECT_EQ(nid, VORLIN_NID_FRP256V1);
      continue;
    }
    // The order matters: NID_X9_62_prime256v1 first loses NID_ and then X9_62_, leaving the short
    // name prime256v1. Tried the other way round, X9_62_ would not yet be at the front and would
    // stay.
    for (const std::string prefix : {"NID_", "X9_62_"})
      if (sn.rfind(prefix, 0) == 0) sn = sn.substr(prefix.size());
    // Both lookups give 0 for a name they do not know, so two failures would compare equal here.
    // The round trip above rules that out, since number 0 maps to id 0 and the loop starts at 1.
    EXPECT_EQ(static_cast<int>(nid), OBJ_sn2nid(sn.c_str())) << name;
  }
  // Ids 0 and 30 lie just outside the range 1 to 29 and give null, not an empty name.
  EXPECT_EQ(get_curve_name_from_type(0), nullptr);
  EXPECT_EQ(get_curve_name_from_type(30), nullptr);
  EXPECT_EQ(curve_name_to_type("NID_secp256k1"), 714u);
  EXPECT_EQ(get_curveid_from_nid(714), 16u);
  // The lookup is case-sensitive, so a lower-case prefix makes the name unknown.
  EXPECT_EQ(curve_name_to_type("nid_secp256k1"), 0u);
  EXPECT_EQ(curve_name_to_type(nullptr), 0u);
  EXPECT_EQ(get_curveid_from_nid(0), 0u);
}

TEST(Curves, PrimeLengths) {
  struct Row {
    uint32_t nid, len;
  };
  // Lengths are whole bytes: curve 716 has a 521-bit prime, and 65 bytes hold just 520 bits, hence
  // 66. A number without a length gives 0xFFFFFFFF, not 0, so a caller has to test for that value
  // before using the result as a size.
  for (const Row& r : {Row{415, 32}, Row{1034, 32}, Row{715, 48}, Row{716, 66}, Row{409, 0xFFFFFFFFu},
                       Row{1087, 0xFFFFFFFFu}, Row{0, 0xFFFFFFFFu}})
    EXPECT_EQ(get_prime_length_from_NID(r.nid), r.len) << r.nid;
}

TEST(KdfTypes, Table) {
  struct Row {
    uint32_t type;
    bool hkdf;
    uint32_t hash;
    bool salt;
  };
  // Types 7 to 11 are the HKDF ones, with 6 and 12 as the neighbours on either side; outside them
  // the hash size is 0. Salt is a separate property: 0 and 12 need one without being HKDF, so it
  // cannot be derived from the HKDF test.
  for (const Row& r : {Row{0, false, 0, true}, Row{1, false, 0, false}, Row{6, false, 0, false}, Row{7, true, 20, true},
                       Row{8, true, 28, true}, Row{9, true, 32, true}, Row{10, true, 48, true},
                       Row{11, true, 64, true}, Row{12, false, 0, true}}) {
    EXPECT_EQ(is_HKDF_kdf(r.type), r.hkdf) << r.type;
    EXPECT_EQ(get_hash_size_from_kdf_type(r.type), r.hash) << r.type;
    EXPECT_EQ(is_wrap_kdf_require_salt(r.type), r.salt) << r.type;
  }
}

// The last byte n gives the padding length, and the last n bytes must all equal n. For 1 2 3 4 4 4
// 4 that is n = 4, so the length drops from 7 to 3. The data is passed as const; success shows
// only in the shortened length.
TEST(Padding, RemoveTable) {
  struct Row {
    const char* name;
    Bytes data;
    uint32_t rc;
    // Length left in the caller's variable; in the refused rows it equals the input size, because
    // a refusal must not change it.
    uint32_t len_after;
  };
  // Eight is the largest value accepted, and it may use up the whole buffer. The row of nine nines
  // is consistent in itself, so it is refused for the value and not for a mismatch.
  const Row rows[] = {
      {"four", {1, 2, 3, 4, 4, 4, 4}, 0, 3},
      {"one", {9, 1}, 0, 1},
      {"eight_whole", Bytes(8, 8), 0, 0},
      {"nine", Bytes(9, 9), RET_INVALID_INPUT, 9},
      {"zero", {1, 0}, RET_INVALID_INPUT, 2},
      {"longer_than_data", {3, 3}, RET_INVALID_INPUT, 2},
      {"mismatch", {1, 3, 2, 3}, RET_INVALID_INPUT, 4},
      {"empty", {}, RET_INVALID_INPUT, 0},
  };
  for (const Row& r : rows) {
    uint32_t len = static_cast<uint32_t>(r.data.size());
    const uint8_t dummy = 0;
    // An empty vector may return a null pointer, so the dummy byte makes the "empty" row test
    // length 0 and not the null check.
    EXPECT_EQ(verify_and_remove_aes_padding(r.data.empty() ? &dummy : r.data.data(), &len), r.rc) << r.name;
    EXPECT_EQ(len, r.len_after) << r.name;
  }
  uint32_t len = 1;
  EXPECT_EQ(verify_and_remove_aes_padding(nullptr, &len), RET_INVALID_INPUT);
  uint8_t buf[8] = {};
  add_padding(buf, 0x105);  // low 8 bits: five bytes of 05
  EXPECT_EQ(hexs(buf, 8), "0505050505000000");
  // Nothing can be compared here; the call passes if it returns without writing through the null
  // pointer.
  add_padding(nullptr, 3);
}

TEST(LengthChecks, HashAndCounterWidth) {
  for (uint32_t n = 0; n <= 80; ++n) {
    // Length 0 counts as valid, so a caller that needs a hash must check for 0 itself.
    const bool ok = n == 0 || n == 16 || n == 20 || n == 28 || n == 32 || n == 48 || n == 64;
    EXPECT_EQ(is_valid_hashlen(n), ok ? 1 : 0) << n;
    // Setting bit 16 does not change the answer: 0x10020 is accepted like 0x20, and 0x10001 is
    // refused like 1.
    EXPECT_EQ(is_valid_hashlen(n | 0x10000u), ok ? 1 : 0) << n;
  }
  for (uint32_t b : {8u, 16u, 24u, 32u}) EXPECT_TRUE(is_valid_counter_width(b));
  // 12 and 7 are not whole bytes; 64 is, but lies above the largest accepted width, 32.
  for (uint32_t b : {0u, 12u, 64u, 7u}) EXPECT_FALSE(is_valid_counter_width(b));
}

TEST(SignDecryptOpcode, Table) {
  struct Row {
    // The opcode has the major command in its low byte, where bit 7 is the DMA bit, and the minor
    // in the high byte: 0x0302 is major 2, minor 3. In `parameter`, c sits in the low bits and h
    // is 0x8000.
    uint32_t opcode, flag, parameter;
    bool expect;
  };
  // The rules differ by major. 0x0082 passes like 0x0002, but 0x0198 fails where 0x0118 passes, so
  // the DMA bit is not ignored everywhere. Major 7 depends on `flag`: 0 passes and 1 fails, while
  // parameters 0 and 7 both pass.
  const Row rows[] = {
      {0x0002, 0, 0, true},        // minor 0, no parameter
      {0x0082, 0, 0, true},        // DMA bit does not count
      {0x0802, 0, 0, true},        // minor 8: bit 11 is not among the bits that must be clear
      {0x0004, 0, 0, true},        // major 4 as 2
      {0x0102, 0, 0, false},       // minor 1, c 0
      {0x0102, 0, 1, true},        // minor 1, c 1
      {0x0202, 0, 2, true},        // minor 2, c 2
      {0x0302, 0, 0, true},        // minor 3, c 0
      {0x0402, 0, 3, true},        // minor 4, c 3
      {0x0302, 0, 1, true},        // minor 3, c 1, h clear
      {0x0502, 0, 1, false},       // minor 5
      {0x0702, 0, 1, false},       // minor 7
      {0x0902, 0, 1, false},       // minor 9
      {0x0002, 0, 0x8000, true},   // minor 0, c 0, h set
      {0x0002, 0, 0x0001, true},   // minor 0, c 1, h clear
      {0x0002, 0, 0x8001, false},  // minor 0, c 1, h set
      {0x0102, 0, 0x8000, false},  // h only counts for minors 0 and 8
      {0x0007, 0, 7, true},
      {0x0007, 1, 0, false},
      {0x0007, 0, 0, true},
      {0x070E, 0, 0, true},
      {0x090E, 0, 0, true},
      {0x170E, 0, 0, true},
      {0x080E, 0, 0, false},
      {0x0118, 0, 0, true},
      {0x0198, 0, 0, false},
      {0x0018, 0, 0, false},
      {0x601E, 0, 0, true},
      {0x501E, 0, 0, false},
      {0x0003, 0, 0, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(is_sign_decrypt_opcode(r.opcode, r.flag, r.parameter), r.expect)
        << std::hex << r.opcode << " " << r.flag << " " << r.parameter;
}

TEST(DisplayLabels, Table) {
  struct Row {
    uint32_t type;
    const char* label;
  };
  // An unknown type gives a fixed text and not null, so the result can be printed directly. 0x109
  // is such a gap between the known 0x108 and 0x10A.
  for (const Row& r : {Row{1, "Token key"}, Row{2, "Private key"}, Row{3, "Label"}, Row{0x102, "ID"},
                       Row{0x103, "Sensitive"}, Row{0x104, "Encrypt allowed"}, Row{0x105, "Decrypt allowed"},
                       Row{0x106, "Wrap allowed"}, Row{0x107, "Unwrap allowed"}, Row{0x108, "Sign allowed"},
                       Row{0x10A, "Verify allowed"}, Row{0x10C, "Derive allowed"}, Row{0x120, "Modulus"},
                       Row{0x162, "Extractable"}, Row{0x163, "Generated in adapter"}, Row{0x173, "KCV"},
                       Row{0x1003, "EKCV"}, Row{0xF0000001, "Mod bits"}, Row{0xF0000005, "Key class"},
                       Row{0xF0000006, "Key type"}, Row{0xF000000A, "Key owner"}, Row{0xF000000D, "M value"},
                       Row{0xF000000E, "Node ID"}, Row{0xFFFFFF00, "Parking Key KCV"}, Row{0xFFFFFF01, "Random"},
                       Row{0xFFFFFF02, "Timestamp"}, Row{0x109, "INVALID_ATTRIBUTE"}, Row{0, "INVALID_ATTRIBUTE"}})
    EXPECT_STREQ(tlvConvertTypeToString(r.type), r.label) << std::hex << r.type;
}

// What `f` prints: the dump on standard output, then "|" and the library's diagnostics (standard
// error) when there are any.
std::string captured(const std::function<void()>& f) {
  // Standard output is buffered: this flush keeps earlier text out of the capture, and the one
  // after `f` brings its last text in.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  std::fflush(stdout);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // The two streams are collected apart, so their relative order is lost; diagnostics come last
  // even if they were written first.
  return err.empty() ? out : out + "|" + err;
}

TEST(Dumps, ListSizeCheck) {
  const Bytes good = object_list(2, cat({rec(3, "ab"), rec(0x102, "c")}));
  // A well-formed list prints nothing either, so empty output is the sign that the size check
  // passed.
  EXPECT_EQ(captured([&] { dumpTemplate(good.data(), static_cast<uint32_t>(good.size())); }), "");
  // One byte short: the last record does not fit.
  EXPECT_EQ(captured([&] { dumpTemplate(good.data(), static_cast<uint32_t>(good.size() - 1)); }),
            "|Invalid attribute size");
  // More records announced than present.
  const Bytes more = object_list(3, cat({rec(3, "ab"), rec(0x102, "c")}));
  EXPECT_EQ(captured([&] { dumpTemplate(more.data(), static_cast<uint32_t>(more.size())); }), "|Invalid attribute size");
  // An empty record ends the walk quietly, whatever follows.
  const Bytes stop = object_list(3, cat({rec(3, ""), Bytes{0xFF, 0xFF}}));
  // The two trailing bytes are too few for another record, so a walk that went on past the empty
  // one would report a size error.
  EXPECT_EQ(captured([&] { dumpTemplate(stop.data(), static_cast<uint32_t>(stop.size())); }), "");
  // Below 20 bytes or with no records: nothing.
  const Bytes small = object_list(5, rec(3, ""));
  EXPECT_EQ(captured([&] { dumpTemplate(small.data(), static_cast<uint32_t>(small.size())); }), "");
  EXPECT_EQ(captured([] { dumpTemplate(nullptr, 100); }), "");
}

TEST(Dumps, AttributePrinter) {
  // Eight bytes, most significant first, with the value 3: bits 0 and 1 are set, which the printer
  // shows as Parking 1 and Parkable 1.
  const Bytes ext = cat({Bytes(7, 0), Bytes{0x03}});
  // Announces two records but holds one, so walking it as a nested template must give the size
  // error.
  const Bytes inner_bad = object_list(2, rec(3, "x"));
  const Bytes all = object_list(3, cat({rec(OBJ_ATTR_LABEL, "key"), rec(OBJ_EXT_ATTR1, ext),
                                        rec(OBJ_ATTR_WRAP_TEMPLATE, inner_bad)}));
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string out = captured([&] {
    // The result is 0 although the nested template is malformed: that error is only printed, never
    // returned.
    EXPECT_EQ(dumpAttribute_utils(f, all.data(), static_cast<uint32_t>(all.size()), "OBJ_ATTR_ALL"), 0u);
  });
  EXPECT_EQ(out, "\nAttribute size: " + std::to_string(all.size()) + ", count: 3\n|Invalid attribute size");
  // The stream was just written, and C requires a repositioning call before it may be read.
  std::rewind(f);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The label adds no text to the file, and the heading with size and count went to standard
  // output instead.
  EXPECT_EQ(std::string(buf, n),
            "OBJ_EXT_ATTR1 : 0x0000000000000003\n\tParking  [0]       : 1\n\tParkable [1]       : 1\n"
            "\tReserved [63..2]   : 0\n");
  // Without a file nothing is written for the parking bits.
  EXPECT_EQ(captured([&] { (void)dumpAttribute_utils(nullptr, all.data(), static_cast<uint32_t>(all.size()), "OBJ_ATTR_ALL"); }),
            "\nAttribute size: " + std::to_string(all.size()) + ", count: 3\n|Invalid attribute size");
  // Under a template name the buffer itself is walked as a list: no heading appears, and the size
  // error again leaves the result at 0.
  EXPECT_EQ(captured([&] {
              EXPECT_EQ(dumpAttribute_utils(nullptr, inner_bad.data(), static_cast<uint32_t>(inner_bad.size()),
                                            "OBJ_ATTR_UNWRAP_TEMPLATE"),
                        0u);
            }),
            "|Invalid attribute size");
  EXPECT_EQ(captured([&] { (void)dumpAttribute_utils(nullptr, all.data(), 12, "OBJ_ATTR_LABEL"); }), "");
  EXPECT_EQ(captured([&] {
              // Unlike `dumpTemplate`, which ignores a null list silently, this printer reports it
              // in both the text and the return code.
              EXPECT_EQ(dumpAttribute_utils(nullptr, nullptr, 0, "OBJ_ATTR_ALL"), ERR_INVALID_ARGUMENTS);
            }),
            "|Invalid buffers\n ");
  EXPECT_EQ(dumpAttribute_utils(nullptr, all.data(), 12, nullptr), ERR_INVALID_ARGUMENTS);
}

}  // namespace
