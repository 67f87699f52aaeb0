// Whole files, attribute/curve/user-attribute files, hash files and the small parsers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlin/vorlin_files.h"

namespace fs = std::filesystem;

namespace {

// Exercises the file readers and writers, the attribute, curve and user-attribute list builders,
// the hash files and the small string parsers. Tests that touch the file system write their input
// into a TempDir of their own, call the function and compare return code, length and bytes with
// expected values, where rec, text and cat assemble the expected lists. A list returned on success
// belongs to the test, which releases it with free. After a refused parse the list pointer must be
// null, so there is nothing to release.
constexpr uint32_t kInvalidInput = 0x4000021C;
constexpr uint32_t kOpenFile = 0x40000229;
constexpr uint32_t kWriteOutput = 0x40000224;
constexpr uint32_t kReadInput = 0x4000022A;
constexpr uint32_t kStringOp = 0x44400084;

// Owns one scratch directory for the length of a test. Cleanup hangs on the destructor, so it also
// runs when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorlin_files_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // result points into that local array, hence the copy into path_ before the constructor
    // returns.
    const char* d = mkdtemp(tmpl);
    if (d) path_ = d;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing. An exception leaving a
    // destructor would terminate the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // An existing file of the same name is truncated, which lets a loop reuse one name for several
  // contents.
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream dies at the end of this statement, so the content is flushed and the
    // file closed before the path is handed to a reader.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds one list record: type and value length as big-endian 32-bit words, then the value. The
// length leaves out the 8 header bytes: type 0x161 with "8\n" becomes 00 00 01 61, 00 00 00 02, 38
// 0A, ten bytes in all.
std::vector<uint8_t> rec(uint32_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> r;
  r.reserve(8 + value.size());
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(type >> (8 * i)));
  for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (uint8_t b : value) r.push_back(b);
  return r;
}
// No terminator is added. Cases that expect a trailing zero pass a string built with an explicit
// length, such as 7 for the six characters of "my key".
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WholeFile, ReadTable) {
  TempDir t;
  const std::string hundred(100, 'x');
  struct Case {
    const char* name;
    std::string content;
    // Serves both as the size of the buffer and as the limit passed to read_file, so "too_long"
    // offers 101 bytes against 100.
    uint32_t capacity;
    uint32_t rc;
    uint32_t len;
  } cases[] = {
      {"empty", "", 100, kReadInput, 0},
      {"exactly_100", hundred, 100, 0, 100},
      {"short", "abc", 100, 0, 3},
      {"too_long", hundred + "y", 100, kInvalidInput, 0},
      {"two_chunks", hundred + hundred + "z", 300, 0, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = t.file(c.name, c.content);
    std::vector<uint8_t> buf(c.capacity);
    // The odd starting value shows that read_file sets the length on refusal too: rows that expect
    // 0 would otherwise still see 77.
    uint32_t len = 77;
    EXPECT_EQ(read_file(p.c_str(), buf.data(), c.capacity, &len), c.rc);
    EXPECT_EQ(len, c.len);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), c.content);
    }
  }
  uint8_t b[4];
  uint32_t len = 9;
  EXPECT_EQ(read_file((t.path() + "/missing").c_str(), b, 4, &len), kOpenFile);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(read_file(nullptr, b, 4, &len), kInvalidInput);
  // Only a regular file is read: a directory, and a FIFO nobody writes to (which a plain open
  // would wait on for ever), are refused at once.
  const std::string fifo = t.path() + "/fifo";
  // Has to succeed: a missing path also gives kOpenFile, so without the FIFO the check below would
  // pass for the wrong reason.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {t.path(), fifo}) {
    // Set again for each path, because the call before left 0 there and the length check would
    // pass on that leftover.
    len = 9;
    EXPECT_EQ(read_file(p.c_str(), b, 4, &len), kOpenFile) << p;
    EXPECT_EQ(len, 0u);
  }
}

// The steps share one file and depend on their order: three bytes are written, two appended, the
// five read back, and the file then emptied.
TEST(WholeFile, WriteAppendClear) {
  TempDir t;
  const std::string p = t.path() + "/out";
  EXPECT_EQ(write_file(p.c_str(), "abc", 3), 0u);
  EXPECT_EQ(append_file(p.c_str(), "de", 2), 0u);
  uint8_t buf[16];
  uint32_t len = 0;
  ASSERT_EQ(read_file(p.c_str(), buf, sizeof buf, &len), 0u);
  EXPECT_EQ(std::string(buf, buf + len), "abcde");
  EXPECT_EQ(write_file(p.c_str(), "abc", 0), kWriteOutput);  // a write of no bytes fails
  EXPECT_EQ(clear_file(p.c_str()), 0u);
  // Also shows that clearing keeps the file, since file_size throws for a path that does not
  // exist.
  EXPECT_EQ(fs::file_size(p), 0u);
  // The parent directories are absent, so the open fails. That has its own code, apart from the
  // failed write of no bytes above.
  EXPECT_EQ(write_file((t.path() + "/no/such/dir").c_str(), "a", 1), kOpenFile);
  EXPECT_EQ(write_file(nullptr, "a", 1), kInvalidInput);
  EXPECT_EQ(clear_file(nullptr), kInvalidInput);
}

// A leading dash makes a name invalid, while a dash further in is accepted.
TEST(WholeFile, NamesAndAccess) {
  TempDir t;
  EXPECT_EQ(is_valid_file_name("-rf"), 0);
  EXPECT_EQ(is_valid_file_name("file-1"), 1);
  EXPECT_EQ(is_valid_file_name(nullptr), 0);
  const std::string p = t.file("f", "x");
  EXPECT_EQ(is_accessible_file(p.c_str()), 1);
  EXPECT_EQ(is_accessible_file(t.path().c_str()), 0);  // a directory
  EXPECT_EQ(is_accessible_file((t.path() + "/none").c_str()), 0);
}

// Eleven bytes arrive in two writes. The first read asks for 8 and has to span both, taking "hello
// " and "wo"; the second asks for 20 and ends with the remaining 3 when the peer closes.
TEST(Socket, ReadsUntilCountOrClose) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The thread takes its descriptor by value and closes it. That close is what ends the 20-byte
  // read, which would otherwise wait for more data.
  std::thread writer([fd = sv[1]] {
    EXPECT_EQ(write(fd, "hello ", 6), 6);
    EXPECT_EQ(write(fd, "world", 5), 5);
    close(fd);
  });
  char buf[32] = {};
  EXPECT_EQ(read_conn_data(sv[0], buf, 8), 8u);
  EXPECT_EQ(std::string(buf, 8), "hello wo");
  writer.join();
  EXPECT_EQ(read_conn_data(sv[0], buf, 20), 3u);  // the peer closed after three more
  // Errors return all ones and a request for no bytes returns 0, so a caller can tell a failure
  // from an empty read.
  EXPECT_EQ(read_conn_data(sv[0], nullptr, 4), 0xFFFFFFFFu);
  EXPECT_EQ(read_conn_data(sv[0], buf, 0), 0u);
  close(sv[0]);
  EXPECT_EQ(read_conn_data(-1, buf, 4), 0xFFFFFFFFu);
}

TEST(AttrFile, ParsingTable) {
  TempDir t;
  // A value may follow its name on the same line or on a later one. Numbers are stored as decimal
  // text with a newline, so 0x1f becomes "31\n" and octal 010 becomes "8\n". ID and label keep
  // their text plus a zero byte, and KCV digits become raw bytes.
  struct Case {
    const char* name;
    std::string content;
    // Selects how a public exponent is stored: 1 gives decimal text, 2 gives four big-endian bytes
    // (0x10001 becomes 00 01 00 01), and 0 is refused.
    int exp_form;
    // When false, the list and count columns are not looked at.
    bool ok;
    std::vector<uint8_t> list;
    uint32_t count;
  } cases[] = {
      {"class_next_line", "OBJ_ATTR_CLASS\n4\n", 1, true, rec(0, text("4\n")), 1},
      {"id_is_text", "OBJ_ATTR_ID 0x0a0B\n", 1, true, rec(0x102, text(std::string("0x0a0B", 7))), 1},
      {"kcv_bytes", "OBJ_ATTR_KCV 0a0b0c\n", 1, true, rec(0x173, {0x0A, 0x0B, 0x0C}), 1},
      {"kcv_prefix_upper", "OBJ_ATTR_KCV 0XABcd\n", 1, true, rec(0x173, {0xAB, 0xCD}), 1},
      {"kcv_one_digit", "OBJ_ATTR_KCV f\n", 1, true, rec(0x173, {0x0F}), 1},
      {"kcv_odd", "OBJ_ATTR_KCV abc\n", 1, false, {}, 0},
      {"kcv_bad_char", "OBJ_ATTR_KCV 0g\n", 1, false, {}, 0},
      {"label_blank_lines", "OBJ_ATTR_LABEL\n\n   my key\n", 1, true,
       rec(3, text(std::string("my key", 7))), 1},
      {"hex_and_octal", "OBJ_ATTR_KEY_TYPE 0x1f\nOBJ_ATTR_VALUE_LEN 010\n", 1, true,
       cat({rec(0x100, text("31\n")), rec(0x161, text("8\n"))}), 2},
      {"exp_text", "OBJ_ATTR_PUBLIC_EXPONENT 65537\n", 1, true, rec(0x122, text("65537\n")), 1},
      {"exp_be", "OBJ_ATTR_PUBLIC_EXPONENT 0x10001\n", 2, true, rec(0x122, {0, 1, 0, 1}), 1},
      {"exp_bad_form", "OBJ_ATTR_PUBLIC_EXPONENT 3\n", 0, false, {}, 0},
      {"seven_digits", "OBJ_ATTR_VALUE_LEN 1234567\n", 1, false, {}, 0},
      {"six_digits", "OBJ_ATTR_VALUE_LEN 123456\n", 1, true, rec(0x161, text("123456\n")), 1},
      {"trailing_chars", "OBJ_ATTR_VALUE_LEN 12x\n", 1, false, {}, 0},
      {"all_ones", "OBJ_ATTR_VALUE_LEN 0xFFFFFFFFFFFFFFFF\n", 1, false, {}, 0},
      {"missing_value", "OBJ_ATTR_VALUE_LEN\n", 1, false, {}, 0},
      {"unknown_name", "OBJ_ATTR_NOPE 1\n", 1, false, {}, 0},
      {"empty_file", "", 1, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = t.file(c.name, c.content);
    // A non-null marker that is not dereferenced. It makes the null check meaningful, as the
    // reader must overwrite it when it refuses a file.
    uint8_t* list = reinterpret_cast<uint8_t*>(0x1);
    uint32_t len = 0;
    uint32_t count = 0;
    const int rc = read_attr_file(p.c_str(), &list, &len, &count, c.exp_form);
    if (!c.ok) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    // Holds for the empty file as well: success with no records still returns an allocated list,
    // of length 0.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(list, list + len), c.list);
    EXPECT_EQ(count, c.count);
    std::free(list);
  }
}

TEST(AttrFile, RecordPastBufferEndFails) {
  TempDir t;
  // 4000 bytes of label plus the next label cannot fit in the 4096-byte list.
  const std::string big(3000, 'a');
  // A label record takes 8 header bytes, 3000 characters and a zero, 3009 in all. The first fits
  // in the list; the second would end at 6018.
  const std::string p = t.file("big", "OBJ_ATTR_LABEL " + big + "\nOBJ_ATTR_LABEL " + big + "\n");
  uint8_t* list = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(read_attr_file(p.c_str(), &list, &len, nullptr, 1), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(read_attr_file((t.path() + "/none").c_str(), &list, &len, nullptr, 1), 1);
}

// The record type is the OpenSSL NID of the named curve, 714 and 415 here, and the number after it
// is kept as text with a newline.
TEST(CurveFile, NamesBecomeNids) {
  TempDir t;
  const std::string p = t.file("c", "NID_secp256k1 3\nNID_X9_62_prime256v1\n 10\n");
  uint8_t* list = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(read_ec_curve_config(p.c_str(), &list, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(list, list + len),
            cat({rec(714, text("3\n")), rec(415, text("10\n"))}));
  std::free(list);
  // Names are matched with their case, so the lower-case prefix is unknown. The pointer still
  // holds the address freed above, and the null check shows the reader replaced it.
  const std::string bad = t.file("b", "nid_secp256k1 3\n");
  EXPECT_EQ(read_ec_curve_config(bad.c_str(), &list, &len), 1);
  EXPECT_EQ(list, nullptr);
  const std::string badv = t.file("v", "NID_secp256k1 many\n");
  EXPECT_EQ(read_ec_curve_config(badv.c_str(), &list, &len), 1);
  EXPECT_EQ(list, nullptr);
}

TEST(UserAttrFile, ReadsAndRefusesBadValues) {
  TempDir t;
  const std::string p = t.file("u", "CKA_USER_SIGN 1\nCKA_MANAGE_BY_CO\n0\n");
  uint8_t* list = nullptr;
  uint32_t len = 0;
  uint32_t count = 0;
  ASSERT_EQ(read_user_attribute_file(p.c_str(), &list, &len, &count), 0);
  EXPECT_EQ(std::vector<uint8_t>(list, list + len), cat({rec(1, text("1\n")), rec(7, text("0\n"))}));
  EXPECT_EQ(count, 2u);
  uint32_t vcount = 0;
  // The reader's output goes straight into the validator, which ties the two together: a list read
  // from a file must pass the template rules.
  EXPECT_EQ(validate_user_attr_template(list, len, &vcount), 0u);
  EXPECT_EQ(vcount, 2u);
  std::free(list);

  // A value that is not a number is refused (no "255" stand-in) and nothing stays allocated.
  for (const char* content : {"CKA_USER_WRAP yes\n", "CKA_USER_WRAP\n", "CKA_USER_NOPE 1\n"}) {
    SCOPED_TRACE(content);
    const std::string q = t.file("bad", content);
    list = reinterpret_cast<uint8_t*>(0x1);
    EXPECT_EQ(read_user_attribute_file(q.c_str(), &list, &len, &count), 1);
    EXPECT_EQ(list, nullptr);
  }
}

// The lookup needs the full CKA_ name and returns all ones for an unknown one. Types 0 and 8 lie
// just outside the known range 1 to 7 and give a fixed text, not null.
TEST(UserAttr, Names) {
  EXPECT_EQ(user_attr_name_to_type("CKA_USER_KEYGEN"), 6u);
  EXPECT_EQ(user_attr_name_to_type("KEYGEN"), 0xFFFFFFFFu);
  EXPECT_STREQ(user_attr_type_to_name(4), "MODIFY OBJECT");
  EXPECT_STREQ(user_attr_type_to_ext_name(7), "CKA_MANAGE_BY_CO");
  EXPECT_STREQ(user_attr_type_to_name(0), "INVALID_USER_ATTR");
  EXPECT_STREQ(user_attr_type_to_ext_name(8), "INVALID_USER_ATTR");
}

TEST(UserAttr, ValidateTemplateTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    uint32_t rc;
    // Only compared when rc is 0; the zeros in the refused rows are fillers.
    uint32_t count;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"two", cat({rec(1, text("1\n")), rec(2, text("0\n"))}), 0, 2},
      {"boolean_form", rec(3, {'1', 0}), 0, 1},
      {"type_zero", rec(0, text("1\n")), kInvalidInput, 0},
      {"type_eight", rec(8, text("1\n")), kInvalidInput, 0},
      {"duplicate", cat({rec(5, text("1\n")), rec(5, text("0\n"))}), kInvalidInput, 0},
      {"value_two", rec(6, text("2\n")), kInvalidInput, 0},
      {"value_too_long", rec(6, text("01\n\n")), kInvalidInput, 0},
      {"size_past_end", {0, 0, 0, 1, 0, 0, 0, 9, '1'}, kInvalidInput, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t count = 99;
    // For the empty row data() may be null with size 0, and that is a valid template with no
    // attributes.
    EXPECT_EQ(validate_user_attr_template(c.list.data(), static_cast<uint32_t>(c.list.size()), &count), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST(UserAttr, DisableUserAccessList) {
  uint8_t* list = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(fill_disable_user_access_attribute_file(&list, &len), 0u);
  // One record: 8 header bytes plus the two bytes of "0\n".
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(std::vector<uint8_t>(list, list + len), rec(7, text("0\n")));
  std::free(list);
}

// The hash goes to partition_<number>/hash below the given directory. Reading it back takes the
// same partition number and flag that it was saved with.
TEST(HashFile, SaveAndRead) {
  TempDir t;
  const std::vector<uint8_t> hash(48, 0x5A);
  ASSERT_EQ(SaveHash(hash.data(), 48, 1, t.path().c_str(), 3), 0u);
  EXPECT_TRUE(fs::exists(t.path() + "/partition_3/hash"));
  std::vector<uint8_t> buf(64);
  // In and out: the buffer's capacity on entry, the length of the hash on return. It is therefore
  // set again before each further read.
  uint32_t cap = 32;
  EXPECT_EQ(ReadHash(t.path().c_str(), buf.data(), &cap, 3, 1), 0xFFFFFFFFu);  // buffer is small
  cap = 64;
  ASSERT_EQ(ReadHash(t.path().c_str(), buf.data(), &cap, 3, 1), 0u);
  EXPECT_EQ(cap, 48u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 48), hash);

  ASSERT_EQ(SaveHash(hash.data(), 20, 0, t.path().c_str(), 0), 0u);
  cap = 64;
  ASSERT_EQ(ReadHash(t.path().c_str(), buf.data(), &cap, 0, 0), 0u);
  EXPECT_EQ(cap, 20u);
  cap = 64;
  EXPECT_EQ(ReadHash(t.path().c_str(), buf.data(), &cap, 9, 1), 0xFFFFFFFFu);
  // SaveHash made the partition directory itself above, but here the base directory is missing and
  // the call fails.
  EXPECT_EQ(SaveHash(hash.data(), 20, 1, (t.path() + "/no/such").c_str(), 1), 0xFFFFFFFFu);
}

// The output has two slots, so a third value is an error, while an empty string is accepted. 258
// is 0x102 and is stored as 2.
TEST(Parsers, MValues) {
  uint8_t out[2] = {};
  char a[] = "3,2";
  EXPECT_EQ(read_mvalues_from_string(a, out), 0u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 2);
  char b[] = "3,2,1";
  EXPECT_EQ(read_mvalues_from_string(b, out), 0xFFFFFFFFu);
  char c[] = "";
  EXPECT_EQ(read_mvalues_from_string(c, out), 0u);
  char d[] = "258";
  EXPECT_EQ(read_mvalues_from_string(d, out), 0u);
  EXPECT_EQ(out[0], 2);  // low 8 bits
}

// Order follows the number in the name, not the text: 7 sorts before 12, and /y/key_1 comes first
// despite its directory. The comparator receives pointers to the array's elements, as qsort passes
// them, hence the address-of in the direct calls. A name without a number counts as 0, giving 0 -
// 7 = -7.
TEST(Parsers, KeyFileOrder) {
  std::vector<const char*> names = {"/x/key_12", "/x/key_7", "/y/key_1"};
  std::qsort(names.data(), names.size(), sizeof(const char*), cmpstring_nodeid);
  EXPECT_STREQ(names[0], "/y/key_1");
  EXPECT_STREQ(names[1], "/x/key_7");
  EXPECT_STREQ(names[2], "/x/key_12");
  const char* a = "/x/key_1_20";
  const char* b = "/x/key_2_10";
  EXPECT_EQ(cmpstring_nodeid(&a, &b), 10);  // compared by the second numbers
  const char* none = "/x/other";
  const char* seven = "key_7";
  EXPECT_EQ(cmpstring_nodeid(&none, &seven), -7);
}

TEST(Parsers, StrictDecimal) {
  struct Case {
    const char* text;
    uint32_t rc;
    uint32_t value;
  } cases[] = {
      {"0", 0, 0},           {"4294967295", 0, 0xFFFFFFFFu}, {"4294967296", kStringOp, 7},
      {"", kStringOp, 7},    {"-1", kStringOp, 7},           {" 1", kStringOp, 7},
      {"12a", kStringOp, 7}, {"+5", kStringOp, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Refused input must leave the output untouched, so those rows expect this 7 back. The largest
    // accepted value is 4294967295; one more no longer fits in 32 bits.
    uint32_t v = 7;
    EXPECT_EQ(t7fips_str_to_uint32(&v, c.text), c.rc);
    EXPECT_EQ(v, c.value);
  }
}

}  // namespace
