// The tool build's own client-API functions: the daemon version check at application
// initialisation against a fake daemon, the command functions' argument checks and what they send,
// the unwrap-with-size and set-configuration checks, and the template helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/thread_table.h"
#include "fake_daemon.h"
#include "test_util.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_tools.h"

using namespace vorlin::test::fake;
namespace detail = vorlin::detail;

namespace {

// A template record: type and length big-endian, then the value.
Bytes record(uint32_t type, const std::string& value) {
  Bytes b(8);
  // Byte i takes the bits at shift 24 - 8 * i, so the most significant byte comes first: a 16-byte
  // value gives the length bytes 0, 0, 0, 16.
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(type >> (24 - 8 * i));
    b[4 + i] = static_cast<uint8_t>(value.size() >> (24 - 8 * i));
  }
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Answers the version query with `major.minor`, application initialisation with success and
// application id 7, anything else with status 0 and a zero payload of the declared length.
FakeDaemon::Script versioned(Recorder* rec, uint8_t major, uint8_t minor) {
  // The script keeps the raw pointer rec, so the Recorder has to outlive the daemon. The tests
  // declare the Recorder before the FakeDaemon, and destruction in reverse order then takes the
  // daemon down first.
  return [rec, major, minor](int fd) {
    // An empty result from read_message ends the loop; the empty record added after it is the mark
    // that closed() looks for.
    while (auto m = read_message(fd)) {
      rec->add(*m);
      // The declared reply length is split into a low half at offset 18 and a high half at offset
      // 54. A length of 530312 (0x81788) arrives as 0x1788 and 8.
      const uint32_t len = get16(*m, 18) | static_cast<uint32_t>(get16(*m, 54)) << 16;
      Bytes p(len, 0);
      // The version answer replaces the zero payload with exactly two bytes, whatever length the
      // request declared.
      if ((*m)[48] == 'U' && (*m)[49] == 8) p = {major, minor};
      // The first 16 payload bytes are the response header, left zero for success. Byte 19 is the
      // lowest byte of the big-endian word behind it, where the client finds the application id;
      // the size test keeps the write inside a shorter payload.
      if (get16(*m, 20) == 146 && p.size() >= 20) p[19] = 7;
      write_all(fd, reply(get32(*m, 4), 0, p, (*m)[51], (*m)[48], get16(*m, 20)));
    }
    rec->add(Bytes{});  // the client closed its connection
  };
}

// A test starts a fake daemon, calls point_at() before the first client call that connects, and
// then reads what arrived through opcodes() and closed(). The environment and the client's
// connections belong to the whole process, so TearDown() has to undo both for the next test.
class ToolBuild : public ::testing::Test {
 protected:
  void TearDown() override {
    // The locals of the test body, the fake daemon among them, are already destroyed when
    // TearDown() runs, so this cleanup happens with the daemon gone.
    Vqx2SDKCleanup();
    for (const char* v : {"brennmoorvalex_daemon_socket_type", "brennmoorvalex_daemon_tcp_port",
                          "brennmoorvalex_daemon_id"})
      ::unsetenv(v);
  }
  // The port is only known once the daemon object exists, so the daemon comes first. The last
  // argument 1 of setenv overwrites an earlier value, which lets one test move on to a second
  // daemon.
  void point_at(const FakeDaemon& d) {
    ::setenv("brennmoorvalex_daemon_socket_type", "TCPSOCKET", 1);
    ::setenv("brennmoorvalex_daemon_tcp_port", std::to_string(d.port()).c_str(), 1);
    ::setenv("brennmoorvalex_daemon_id", "1", 1);
  }
  // Messages of type 'U' are listed as 0xFF00 plus their operation byte, so the version query
  // shows up as 0xFF08 and stands apart from ordinary opcodes such as 146. The size test drops the
  // empty end mark.
  static std::vector<uint16_t> opcodes(Recorder& rec) {
    std::vector<uint16_t> out;
    for (const auto& m : rec.all())
      if (m.size() >= 56) out.push_back((m[48] == 'U') ? 0xFF00 | m[49] : get16(m, 20));
    return out;
  }
  // The daemon's script notes the end of the connection on its own side, possibly after the client
  // call has returned, so this polls every 10 ms instead of looking once.
  static bool closed(Recorder& rec) {
    for (int i = 0; i < 6000; ++i) {  // a hang guard of 60 s
      for (const auto& m : rec.all())
        if (m.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(ToolVersion, CompatibleRange) {
  struct Case {
    VersionNumber v, lo, hi;
    int result;
  } cases[] = {{{2, 3}, {2, 3}, {2, 3}, 0}, {{2, 2}, {2, 3}, {2, 3}, 1}, {{2, 4}, {2, 3}, {2, 3}, 1},
               {{1, 9}, {2, 3}, {2, 3}, 1}, {{3, 0}, {2, 3}, {2, 3}, 1}, {{2, 9}, {2, 3}, {3, 1}, 0},
               {{3, 0}, {2, 3}, {3, 1}, 0}, {{3, 2}, {2, 3}, {3, 1}, 1}, {{2, 2}, {2, 3}, {3, 1}, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(version_compatible(c.v, c.lo, c.hi), c.result) << int(c.v.major) << "." << int(c.v.minor);
}

TEST_F(ToolBuild, InitialisationChecksTheDaemonVersionFirst) {
  Recorder rec;
  FakeDaemon d(false, versioned(&rec, 2, 3));
  point_at(d);
  uint32_t app = 0;
  ASSERT_EQ(Vqx2Initialize3(0, 0, "PARTITION_1", &app), 0u);
  // The mask drops the top two bits, which hold device bits in a handle, so that only the id given
  // by the daemon is compared.
  EXPECT_EQ(app & 0x3FFFFFFFu, 7u);
  const auto ops = opcodes(rec);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], 0xFF08);  // version query, then the initialisation
  EXPECT_EQ(ops[1], 146);
}

TEST_F(ToolBuild, DaemonOutsideTheRangeEndsInitialisationAndClosesTheSockets) {
  Recorder rec;
  // 2.4 is one minor version above the only supported one, 2.3, so the smallest step out of the
  // range is already refused.
  FakeDaemon d(false, versioned(&rec, 2, 4));
  point_at(d);
  testing::internal::CaptureStderr();
  // The start value 77 makes the later check for 0 meaningful: it shows that a failed
  // initialisation writes the output and does not just leave it alone.
  uint32_t app = 77;
  EXPECT_EQ(Vqx2Initialize3(0, 0, "PARTITION_1", &app), ERR_VERSION_MISMATCH);
  EXPECT_EQ(app, 0u);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Version Mismatch with daemon, received: 2.4, supported range: 2.3 to 2.3\n"), std::string::npos);
  // Waiting for the end mark comes before reading the opcodes, so an initialisation request sent
  // late on that connection would already be in the list.
  EXPECT_TRUE(closed(rec));
  for (uint16_t op : opcodes(rec)) EXPECT_NE(op, 146);
  EXPECT_EQ(vorlin_driver_handle(0), -1);

  // A new recorder is needed here, because the first one already holds an end mark and closed()
  // would return true at once.
  Recorder rec2;
  FakeDaemon d2(false, versioned(&rec2, 2, 4));
  point_at(d2);
  uint32_t version = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetPeerVersion(0, &version), ERR_VERSION_MISMATCH);
  testing::internal::GetCapturedStderr();
  // The version is handed back even though the call fails, with the major number in the high byte:
  // 2.4 becomes 0x0204.
  EXPECT_EQ(version, 0x0204u);
  EXPECT_TRUE(closed(rec2));
}

TEST_F(ToolBuild, CommandsCheckTheirArgumentsBeforeSending) {
  Recorder rec;
  FakeDaemon d(false, versioned(&rec, 2, 3));
  point_at(d);
  uint32_t app = 0;
  ASSERT_EQ(Vqx2Initialize3(0, 0, "PARTITION_1", &app), 0u);
  // The initialisation has already recorded its own messages, so the later checks count from here
  // instead of from zero.
  const size_t before = rec.all().size();

  uint8_t p[48] = {}, q[48] = {}, result[56] = {};
  // The limit is 8192 - 3 * 48 = 8048 bytes; this buffer holds 8049, one byte more than the
  // command accepts.
  std::vector<uint8_t> data(8192 - 3 * 48 + 1);
  EXPECT_EQ(Vqx2EapFastPacHs(5, data.data(), static_cast<uint32_t>(data.size()), 1, 2, 3, 4, p, q, result, 9, 0),
            ERR_BUFFER_TOO_BIG);
  EXPECT_EQ(Vqx2EapFastPacHs(5, nullptr, 4, 1, 2, 3, 4, p, q, result, 9, 0), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2EapFastExportSks(5, 1, 2, 3, p, nullptr, result, 9, 4, 0), ERR_INVALID_INPUT);

  std::vector<uint8_t> logs(VORLIN_AUDIT_RECORD_SIZE * VORLIN_AUDIT_MAX_RECORDS);
  // The two values lie just outside the accepted range of 1 to 6026 records. The count is passed
  // by pointer, so each round hands over its own copy.
  for (uint32_t bad : {0u, 6027u}) {
    uint32_t count = bad;
    EXPECT_EQ(Vqx2GetAuditLogsCommon(5, &count, logs.data(), nullptr, 0), ERR_INVALID_INPUT) << bad;
  }
  uint32_t count = 1;
  EXPECT_EQ(Vqx2GetAuditLogsCommon(5, &count, nullptr, nullptr, 0), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2GetAuditLogSign(5, nullptr), ERR_INVALID_INPUT);
  EXPECT_EQ(rec.all().size(), before);  // nothing was sent

  // Within the limits the commands go out with their command blocks and output sizes.
  std::vector<uint8_t> small(8192 - 3 * 48);
  EXPECT_EQ(Vqx2EapFastPacHs(0x40000005, small.data(), static_cast<uint32_t>(small.size()), 1, 2, 3,
                             0x1122334455667788ull, p, q, result, 9, 0xABCD),
            0u);
  count = VORLIN_AUDIT_MAX_RECORDS;
  // Starting from 0 lets the check after the call show that a request id was really written.
  uint32_t req = 0;
  EXPECT_EQ(Vqx2GetAuditLogsCommon(0x40000005, &count, logs.data(), &req, 0), 0u);
  EXPECT_NE(req, 0u);
  const auto all = rec.all();
  // The two messages are indexed right below, so a wrong number has to stop the test here.
  ASSERT_EQ(all.size(), before + 2);
  const Bytes& eap = all[before];
  EXPECT_EQ(get16(eap, 20), 96);
  // The 64-bit argument is expected with its most significant byte first. The search accepts it at
  // any offset, so this does not pin down its place in the command block.
  const Bytes value_d{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_NE(std::search(eap.begin(), eap.end(), value_d.begin(), value_d.end()), eap.end());
  const Bytes& audit = all[before + 1];
  EXPECT_EQ(get16(audit, 20), 209);
  const uint32_t out_len = get16(audit, 18) | static_cast<uint32_t>(get16(audit, 54)) << 16;
  // The total of 530312 bytes does not fit in 16 bits, so this also covers the high half of the
  // declared reply length.
  EXPECT_EQ(out_len, 24u + 6026u * 88u);
  EXPECT_EQ(count, 0u);  // the fake answered a zero record count
}

// The two refusals differ in one field each: off clears the last one, other sets the config type
// to 2. The messages are matched letter for letter, so a change of wording in the library shows up
// here.
TEST(ToolChecks, SetHsmConfig) {
  const hsm_cfg_arg ok{1, 1, 1}, off{1, 1, 0}, other{1, 2, 1};
  EXPECT_EQ(validateSetHSMCfgInput(&ok), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(validateSetHSMCfgInput(&off), ERR_INVALID_INPUT);
  EXPECT_EQ(validateSetHSMCfgInput(&other), ERR_INVALID_INPUT);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("ERROR: only enabling the block delete user is supported"), std::string::npos);
  EXPECT_NE(out.find("ERROR: invalid config type 2 recieved\n"), std::string::npos);
}

TEST(ToolChecks, UnwrapWithSize) {
  // Each row holds the arguments of one call, the expected code and a text that must appear on
  // stderr. Rows that succeed carry an empty text, which is found in any output and so checks
  // nothing.
  struct Case {
    int with_template;
    uint32_t type, size, modbits, mech, blob;
    Bytes tmpl;
    uint32_t rc;
    const char* text;
  };
  const Bytes aes16 = concat({record(OBJ_ATTR_KEY_TYPE, "31"), record(OBJ_ATTR_VALUE_LEN, "16")});
  const Bytes rsa = concat({record(OBJ_ATTR_KEY_TYPE, "0"), record(OBJ_ATTR_MODULUS_BITS, "2048")});
  std::vector<Case> cases;
  // For mechanism 4241 the key size must lie between blob - 15 and blob - 8. A 16-byte key
  // therefore fits blobs of 24 (9 to 16) up to 31 (16 to 23); 23 allows at most 15 and 32 needs at
  // least 17, as the next two rows show.
  for (uint32_t blob = 24; blob <= 31; ++blob) cases.push_back({0, 31, 16, 0, 4241, blob, {}, 0, ""});
  cases.push_back({0, 31, 16, 0, 4241, 23, {}, ERR_INVALID_INPUT,
                   "Error :  Passed key size 16 and atmost expected key size 15 \n"});
  cases.push_back({0, 31, 16, 0, 4241, 32, {}, ERR_INVALID_INPUT,
                   "Error : Passed key size 16 and atleast expected key size 17"});
  cases.push_back({0, 31, 16, 0, 4242, 32, {}, ERR_INVALID_INPUT,
                   "Error : Key size should not be passed for CRYPTO_MECH_AES_KEY_WRAP_PKCS_PAD"});
  cases.push_back({0, 31, 0, 0, 4240, 32, {}, ERR_INVALID_INPUT, "Error : Key size is zero for mech 4240\n"});
  cases.push_back({0, 31, 16, 0, 4239, 32, {}, ERR_INVALID_INPUT, "Error : Mechanism 4239 not supported\n"});
  // Mechanism 4242 works with a key size of 0 and refuses one that is given, while 4240 above
  // refuses 0.
  cases.push_back({0, 31, 0, 0, 4242, 40, {}, 0, ""});
  // For key type 0 the size window does not apply: a blob of 40 would ask for 25 to 32 bytes, yet
  // 16 passes.
  cases.push_back({0, 0, 16, 2048, 4241, 40, {}, 0, ""});
  cases.push_back({0, 3, 16, 256, 4241, 40, {}, ERR_INVALID_INPUT,
                   "Error : Don't pass modbits for symmetric, ECDSA and DSA(no template case) modbits 256 keytype 3\n"});
  // With a template, the type, size and modulus bits passed as arguments must agree with the
  // template's own records, whose values are decimal text.
  cases.push_back({1, 31, 16, 0, 4241, 24, aes16, 0, ""});
  cases.push_back({1, 31, 24, 0, 4241, 32, aes16, ERR_INVALID_INPUT,
                   "Error : Passed key size 24 and template key size 16 not matching\n"});
  cases.push_back({1, 21, 24, 0, 4241, 32, aes16, ERR_INVALID_INPUT,
                   "Error : Passed key type 21 and template key type 31 not macthing\n"});
  cases.push_back({1, 0, 16, 2048, 4241, 40, rsa, 0, ""});
  cases.push_back({1, 0, 16, 1024, 4241, 40, rsa, ERR_INVALID_INPUT,
                   "Error : Passed modules bits 1024 and template modules bits 2048 not matching\n"});
  cases.push_back({1, 31, 16, 0, 4241, 24, {}, ERR_INVALID_INPUT, "Error : Template is null"});
  for (const auto& c : cases) {
    uint8_t cls = 0;
    testing::internal::CaptureStderr();
    // An empty template is passed as a null pointer with length 0, which is what the last row with
    // with_template set relies on.
    const uint32_t rc = validateUnWrapKeyWithSizeInputs(c.with_template, c.type, c.size, c.modbits,
                                                        c.tmpl.empty() ? nullptr : c.tmpl.data(),
                                                        static_cast<uint32_t>(c.tmpl.size()), &cls, c.mech, c.blob);
    const std::string out = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.mech) + "/" + std::to_string(c.blob));
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    if (rc == 0 && !c.with_template) {
      // Without a template the class is derived from the key type: types up to 3 give class 3,
      // higher ones class 4. With type 0 the result is 3, with 31 it is 4.
      EXPECT_EQ(cls, c.type <= 3 ? 3 : 4);
    }
  }
}

TEST(ToolTemplates, DuplicateMask) {
  // The mask carries the attributes seen so far from one call to the next, so the order of the
  // checks below matters: each record is accepted once and refused when it returns.
  uint8_t mask[VORLIN_DUP_MASK_SIZE] = {};
  const Bytes token = record(OBJ_ATTR_TOKEN, "1");
  // The explicit length 10 keeps the trailing zero byte in the value: nine characters and the
  // terminator.
  const Bytes users = record(OBJ_ATTR_VENDOR_DEFINED, std::string("users:1,2\0", 10));
  const Bytes sessions = record(OBJ_ATTR_VENDOR_DEFINED, "sessns:4");
  const Bytes users2 = record(OBJ_ATTR_VENDOR_DEFINED, "users:3");
  auto check = [&](const Bytes& r) { return template_validate_duplicate_attribute(r.data(), r.size(), mask); };
  EXPECT_EQ(check(token), 0u);
  EXPECT_EQ(mask[0], 0x02);
  EXPECT_EQ(check(users), 0u);
  EXPECT_EQ(check(sessions), 0u);
  // The users and sessions records share one attribute type but take a bit each, so both are
  // accepted and together give 0xC0.
  EXPECT_EQ(mask[3], 0xC0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(check(token), RET_INVALID_INPUT);
  // The prefix of the value decides, not its content: users:3 repeats users:1,2. Repeats give
  // RET_INVALID_INPUT, whereas null or cut input gives ERR_INVALID_INPUT.
  EXPECT_EQ(check(users2), RET_INVALID_INPUT);
  EXPECT_EQ(template_validate_duplicate_attribute(nullptr, 0, mask), ERR_INVALID_INPUT);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\n\tOBJ_ATTR_VENDOR_DEFINED has duplicate users:3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\tNull parameters are passed"), std::string::npos);
  // A record that claims more bytes than it has is no entry.
  Bytes cut = record(OBJ_ATTR_LABEL, "abc");
  // The record has 8 + 3 = 11 bytes and only 10 are passed, while its length field still says 3.
  EXPECT_EQ(template_validate_duplicate_attribute(cut.data(), cut.size() - 1, mask), ERR_INVALID_INPUT);
}

// Some rules depend on the key type and some on the last argument. A public exponent of 0 is
// refused for RSA but not for EC, and sign on a public key or encrypt on a private key passes with
// 4 and fails with 8.
TEST(ToolTemplates, KeyAttributeRules) {
  const Bytes extract0 = record(OBJ_ATTR_EXTRACTABLE, "0");
  const Bytes exp0 = record(OBJ_ATTR_PUBLIC_EXPONENT, "0");
  const Bytes sign1 = record(OBJ_ATTR_SIGN, "1");
  const Bytes encrypt1 = record(OBJ_ATTR_ENCRYPT, "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(validate_public_key_attribute(extract0.data(), extract0.size(), KEY_TYPE_EC, 4), ERR_INVALID_INPUT);
  EXPECT_EQ(validate_public_key_attribute(exp0.data(), exp0.size(), KEY_TYPE_RSA, 4), ERR_INVALID_INPUT);
  EXPECT_EQ(validate_public_key_attribute(exp0.data(), exp0.size(), KEY_TYPE_EC, 4), 0u);
  EXPECT_EQ(validate_public_key_attribute(sign1.data(), sign1.size(), KEY_TYPE_RSA, 4), 0u);
  EXPECT_EQ(validate_public_key_attribute(sign1.data(), sign1.size(), KEY_TYPE_RSA, 8), ERR_INVALID_INPUT);
  EXPECT_EQ(validate_private_key_attribute(encrypt1.data(), encrypt1.size(), KEY_TYPE_RSA, 8), ERR_INVALID_INPUT);
  EXPECT_EQ(validate_private_key_attribute(encrypt1.data(), encrypt1.size(), KEY_TYPE_RSA, 4), 0u);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\n\tHSM doesn't support OBJ_ATTR_EXTRACTABLE value 0 for Public key type 0x3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n\tHSM doesn't support OBJ_ATTR_ENCRYPT value 1 for Private key type 0x0 \n"),
            std::string::npos);
}

TEST(ToolTemplates, Hex2Bin) {
  // The field n is the number of bytes written, or -1 for refused text. A single digit is taken as
  // one byte, but three digits are refused, with or without the prefix, and a bare prefix gives 0
  // bytes.
  struct Case {
    std::string text;
    int n;
    Bytes bytes;
  } cases[] = {{"0x0aFF", 2, {0x0A, 0xFF}}, {"A", 1, {0x0A}}, {"abc", -1, {}}, {"0g", -1, {}},
               {"0X10", 1, {0x10}}, {"0x", 0, {}}, {"0xabc", -1, {}}};
  for (const auto& c : cases) {
    // The text is copied into a buffer of exactly its length, so a read past it is caught.
    std::vector<char> t(c.text.begin(), c.text.end());
    uint8_t out[8] = {};
    EXPECT_EQ(hex2bin(t.data(), static_cast<uint32_t>(t.size()), out), c.n) << c.text;
    if (c.n > 0) {
      EXPECT_EQ(Bytes(out, out + c.n), c.bytes) << c.text;
    }
  }
}

TEST(ToolTemplates, DefaultedBooleanAndClassAndType) {
  // A key-attribute list holding OBJ_ATTR_SIGN = 0 (one byte).
  Bytes list(12, 0);
  list[7] = 1;  // one record
  // The record is type 0x108, length 1 and one binary byte 0.
  const Bytes sign = concat({Bytes{0, 0, 1, 8, 0, 0, 0, 1}, Bytes{0}});
  list.insert(list.end(), sign.begin(), sign.end());
  // The list header ends with the length of the records behind it, here 21 - 12 = 9 bytes, so it
  // can only be filled in after the insert.
  list[11] = static_cast<uint8_t>(list.size() - 12);
  key_attr_array arr{};
  // On success the array holds an allocated entries block that the caller releases with free(), as
  // done further down.
  ASSERT_EQ(init_keyattr_array(list.data(), static_cast<uint32_t>(list.size()), &arr), 0u);
  uint8_t buf[40] = {};
  uint32_t count = 0, total = 0;
  // The list says 0 and the default is 1, and the list wins. The binary 0 is written as the text
  // "0" with a terminator, so the record takes 8 + 2 = 10 bytes.
  set_key_attribute_with_default_uint8(OBJ_ATTR_SIGN, buf, &count, &total, &arr, 1, 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(Bytes(buf, buf + 10), concat({record(OBJ_ATTR_SIGN, std::string("0\0", 2))}));
  // The list has no entry for this attribute. With 0 as the last but one argument nothing is
  // written and the count stays at 1; with 1 in the next call the default goes out.
  set_key_attribute_with_default_uint8(OBJ_ATTR_VERIFY, buf + 10, &count, &total, &arr, 0, 1);
  EXPECT_EQ(count, 1u);
  set_key_attribute_with_default_uint8(OBJ_ATTR_VERIFY, buf + 10, &count, &total, &arr, 1, 1);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buf[18], '1');
  free(arr.entries);

  // Here the type and class values are single binary bytes, 0x1f for 31 and 0x04 for 4, not
  // decimal text.
  const Bytes t = concat({record(OBJ_ATTR_LABEL, "x"), record(OBJ_ATTR_KEY_TYPE, "\x1f"), record(OBJ_ATTR_CLASS, "\x04")});
  uint8_t cls = 0, type = 0;
  EXPECT_TRUE(get_key_class_n_type(t.data(), static_cast<uint32_t>(t.size()), 3, &cls, &type));
  EXPECT_EQ(cls, 4);
  EXPECT_EQ(type, 31);
  testing::internal::CaptureStderr();
  // A count of 2 ends the search before the class record, which is third. The type pointer may be
  // null when only the class is wanted.
  EXPECT_FALSE(get_key_class_n_type(t.data(), static_cast<uint32_t>(t.size()), 2, &cls, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "key class attribute is not found in the list");
}

}  // namespace
