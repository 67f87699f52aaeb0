// Key generation, derivation and object creation through the recording test transport: the bytes
// and descriptors each request carries, argument refusals, and what the direct forms read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "template_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_keys.h"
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

// Drives the key functions against a recording transport that stands in for the device. A test
// queues a reply, makes the call, and then inspects the recorded request through last(), or checks
// that nothing was recorded when the arguments had to be refused. Requests are compared by
// descriptor sizes and raw input bytes, replies by the handles, lengths and codes the call hands
// back. Queue and recordings are shared by all tests, so the fixture resets them around each one,
// and tests reset again wherever they count requests.
constexpr uint32_t kSession = 0xC1234567u;  // device bits 3
// The session as requests must carry it, with the top two bits cleared: 0xC1234567 & 0x3FFFFFFF.
constexpr uint32_t kMasked = 0x01234567u;

// High word first, so the result is the 64-bit value in big-endian order, the form in which
// replies carry handles.
Bytes be64b(uint64_t v) {
  Bytes b = be32b(static_cast<uint32_t>(v >> 32));
  const Bytes lo = be32b(static_cast<uint32_t>(v));
  b.insert(b.end(), lo.begin(), lo.end());
  return b;
}

// A reply starts with 16 bytes, the result code and three zero words, and `rest` follows at offset
// 16. With one 64-bit handle that makes 24 bytes.
Bytes response(uint32_t code, const Bytes& rest = {}) {
  Bytes r = cat({be32b(code), be32b(0), be32b(0), be32b(0)});
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}

// A valid secret-key generation template of exactly `size` bytes (the label fills it up).
Bytes aes_template(size_t size) {
  // These four records take 10 + 11 + 10 + 11 = 42 bytes.
  Bytes t = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_KEY_TYPE, "31\n"), rec(OBJ_ATTR_TOKEN, "1\n"),
                 rec(OBJ_ATTR_VALUE_LEN, "16\n")});
  // The label record fills the remainder: for size 100 its text is 100 - 42 - 8 = 50 characters.
  // Sizes below 50 are not possible, as the unsigned subtraction would wrap.
  t = cat({t, rec(OBJ_ATTR_LABEL, std::string(size - t.size() - 8, 'L'))});
  EXPECT_EQ(t.size(), size);
  return t;
}

// Template for one half of an RSA pair. Class 2, the public half, also carries modulus bits and
// exponent, so its fixed records take 57 bytes against 30 for class 3. With the label's 8-byte
// header the smallest sizes are 65 and 38.
Bytes pair_template(uint32_t cls, size_t size) {
  Bytes t = cat({rec(OBJ_ATTR_CLASS, std::to_string(cls) + "\n"), rec(OBJ_ATTR_KEY_TYPE, "0\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
  if (cls == 2) t = cat({t, rec(OBJ_ATTR_MODULUS_BITS, "2048\n"), rec(OBJ_ATTR_PUBLIC_EXPONENT, "65537\n")});
  t = cat({t, rec(OBJ_ATTR_LABEL, std::string(size - t.size() - 8, 'L'))});
  EXPECT_EQ(t.size(), size);
  return t;
}

// Resetting on both sides keeps a reply left unused by one test from answering a call in the next.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  // Returns a copy of the newest recorded request, so it stays valid after a reset. With nothing
  // recorded the test is marked failed and an empty request comes back.
  static ts::RecordedRequest last() {
    auto r = ts::recorded();
    EXPECT_FALSE(r.empty());
    return r.empty() ? ts::RecordedRequest{} : r.back();
  }
};

TEST_F(KeysTest, SymmetricPkcsFormPacksTheGenerationRequest) {
  const Bytes t = aes_template(100);
  packet_info pkt{};
  for (int i = 0; i < 3; ++i) ts::queue_reply({});
  ASSERT_EQ(Vqx2GenerateSymmetricKeyPkcs(kSession, KEY_TYPE_AES, 0, 100, t.data(), 0, nullptr, nullptr, &pkt), 0u);
  auto r = last();
  const api_request_desc& d = r.desc;
  EXPECT_EQ(d.opcode, QD_GENERATE_KEY);
  EXPECT_EQ(d.sess_handle, kMasked);
  EXPECT_EQ(d.timeout, 120u);
  ASSERT_EQ(d.incnt, 3);
  EXPECT_EQ(d.insize[0], 24u);
  EXPECT_EQ(d.insize[1], 12u);
  EXPECT_EQ(d.insize[2], 100u);
  // 24 + 12 + 100, the sum of the three inputs. param1 repeats it, just as param2 repeats the
  // reply length.
  EXPECT_EQ(d.dlen, 136);
  EXPECT_EQ(d.param1, 136);
  ASSERT_EQ(d.outcnt, 1);
  // Room for the 16 leading reply bytes and one 64-bit handle.
  EXPECT_EQ(d.rlen, 24);
  EXPECT_EQ(d.param2, 24);
  // first word 0, second 0, flags 0, session, common flags (get_new_attrs 4), mechanism
  EXPECT_EQ(hex(r.inputs[0]), "00000000" "00000000" "00000000" "01234567" "00000400" "00001080");
  // The last word is 0x70 = 112: the 100 template bytes plus the 12 of this block itself.
  EXPECT_EQ(hex(r.inputs[1]), "00000000" "00000005" "00000070");
  EXPECT_EQ(r.inputs[2], t);

  // Clears the first request, so that last() below can only return the one made next.
  ts::reset();
  ts::queue_reply({});
  Bytes key_data(64);
  uint32_t kd_len = 64;
  ASSERT_EQ(Vqx2GenerateSymmetricKeyPkcs(kSession, KEY_TYPE_AES, 0, 100, t.data(), 0, key_data.data(), &kd_len, &pkt), 0u);
  r = last();
  EXPECT_EQ(get32(r.inputs[0].data()), 1u) << "key data asked for";
  // The 24 reply bytes plus the 64 offered for key data, which become a second output.
  EXPECT_EQ(r.desc.rlen, 88);
  EXPECT_EQ(r.desc.outsize[1], 64u);
  // Single DES has no mechanism: 0 goes out; the argument-built form refuses it before building.
  ts::reset();
  ts::queue_reply({});
  ASSERT_EQ(Vqx2GenerateSymmetricKeyPkcs(kSession, KEY_TYPE_DES, 0, 100, t.data(), 0, nullptr, nullptr, &pkt), 0u);
  // Offset 20 is the sixth word of the first input, the mechanism.
  EXPECT_EQ(get32(last().inputs[0].data() + 20), 0u);
  ts::reset();
  uint64_t h = 0;
  EXPECT_EQ(Vqx2GenerateSymmetricKey(kSession, KEY_TYPE_DES, 8, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                     reinterpret_cast<const uint8_t*>("k"), 1, 1, &h),
            uint32_t{ERR_INVALID_INPUT});
  // Neither refused call since the reset may have reached the transport.
  EXPECT_EQ(ts::recorded_count(), 0u);
  // A template the checks refuse is not sent.
  const Bytes bad = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_CLASS, "4\n")});
  EXPECT_EQ(Vqx2GenerateSymmetricKeyPkcs(kSession, KEY_TYPE_AES, 0, static_cast<uint32_t>(bad.size()), bad.data(), 0,
                                         nullptr, nullptr, &pkt),
            uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(ts::recorded_count(), 0u);
}

// Each row goes through both the size predicate and the generation call, which must agree. The
// limits are tried from both sides: 4096 and 4097 bytes for a generic secret, 256 and 257 for RC4.
// AES takes 16, 24 or 32 but not 20, and DES3 takes 24 but not 16.
TEST_F(KeysTest, SecretKeySizesByType) {
  struct Row {
    uint32_t key_type, len;
    bool ok;
  };
  const Row rows[] = {{KEY_TYPE_AES, 20, false},           {KEY_TYPE_AES, 16, true},  {KEY_TYPE_AES, 24, true},
                      {KEY_TYPE_AES, 32, true},            {KEY_TYPE_GENERIC_SECRET, 4096, true},
                      {KEY_TYPE_GENERIC_SECRET, 4097, false}, {KEY_TYPE_DES3, 24, true}, {KEY_TYPE_DES3, 16, false},
                      {KEY_TYPE_RC4, 256, true},           {KEY_TYPE_RC4, 257, false}, {0x77, 16, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_symmetric_key_type_size(r.key_type, r.len), r.ok) << r.key_type << "/" << r.len;
    ts::reset();
    // Queued for refused rows as well, where it stays unused until the next reset drops it.
    ts::queue_reply({0, 0, 7u, {response(0, be64b(0x08000123))}, {}});
    uint64_t h = 0;
    const uint32_t rc = Vqx2GenerateSymmetricKey(kSession, r.key_type, r.len, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                 reinterpret_cast<const uint8_t*>("k"), 1, 1, &h);
    if (r.ok) {
      EXPECT_EQ(rc, 0u) << r.key_type << "/" << r.len;
      EXPECT_EQ(h, 0x08000123u) << "the handle comes from the reply";
    } else {
      EXPECT_EQ(rc, uint32_t{ERR_INVALID_INPUT}) << r.key_type << "/" << r.len;
      EXPECT_EQ(ts::recorded_count(), 0u);
    }
  }
}

TEST_F(KeysTest, DirectGenerationReadsTheReplyResultAndHandle) {
  // A refused generation is reported, its handle stays 0.
  ts::queue_reply({0, 0, 9u, {response(0xB0, be64b(0))}, {}});
  // Starts nonzero so that the 0 expected below proves the call wrote it.
  uint64_t h = 0x1111;
  uint32_t reqid = 0;
  EXPECT_EQ(Vqx2GenerateSymmetricKey3(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                      reinterpret_cast<const uint8_t*>("k"), 1, 1, 1, &h, nullptr, &reqid),
            0xB0u);
  EXPECT_EQ(h, 0u);
  // The request id is handed back even though the generation itself was refused.
  EXPECT_EQ(reqid, 9u);
  // A transport status wins over the reply.
  ts::queue_reply({0, 0x30000088u, std::nullopt, {response(0, be64b(5))}, {}});
  EXPECT_EQ(Vqx2GenerateSymmetricKey(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                     reinterpret_cast<const uint8_t*>("k"), 1, 1, &h),
            0x30000088u);
  // A key pair: both handles from the reply; the built templates describe the pair.
  ts::reset();
  // The public handle sits at offset 16 and the private one at 24, right behind the leading words.
  Bytes reply = response(0, cat({be64b(0x08000010), be64b(0x08000011)}));
  // The rest of the fixed-size response is filled with zeros, so that the reply has its full
  // length.
  reply.resize(VORLIN_GENERATE_KEY_PAIR_RESPONSE_SIZE, 0);
  ts::queue_reply({0, 0, std::nullopt, {reply}, {}});
  uint64_t pub = 0, priv = 0;
  ASSERT_EQ(Vqx2RSAGenKeyPair(kSession, 2048, 65537, nullptr, 0, reinterpret_cast<const uint8_t*>("pub"), 3,
                              reinterpret_cast<const uint8_t*>("priv"), 4, 1, &pub, &priv), 0u);
  EXPECT_EQ(pub, 0x08000010u);
  EXPECT_EQ(priv, 0x08000011u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_GENERATE_KEY_PAIR);
  EXPECT_EQ(r.desc.timeout, 1080u);
  EXPECT_EQ(get32(r.inputs[0].data() + 20), 0x0Au);
  // Inputs 2 and 4 hold the public and the private template. They were built from the call's
  // arguments, so their text is checked for the values passed in.
  const std::string pub_text = describe(r.inputs[2].data(), r.inputs[2].size());
  const std::string priv_text = describe(r.inputs[4].data(), r.inputs[4].size());
  EXPECT_NE(pub_text.find("CLASS=2"), std::string::npos) << pub_text;
  EXPECT_NE(pub_text.find("MODULUS_BITS=2048"), std::string::npos) << pub_text;
  EXPECT_NE(pub_text.find("PUBLIC_EXPONENT=65537"), std::string::npos) << pub_text;
  EXPECT_NE(priv_text.find("CLASS=3"), std::string::npos) << priv_text;
  EXPECT_NE(priv_text.find("LABEL='priv'"), std::string::npos) << priv_text;
}

TEST_F(KeysTest, KeyPairPkcsFormAndPairChecks) {
  // The sizes differ on purpose of the checks below: 100 and 120 show which template went into
  // which input.
  const Bytes pub = pair_template(2, 100), priv = pair_template(3, 120);
  packet_info pkt{};
  ts::queue_reply({});
  ASSERT_EQ(Vqx2GenerateKeyPairPkcs(kSession, KEY_TYPE_RSA, 100, pub.data(), 120, priv.data(), 0, nullptr, nullptr,
                                    &pkt), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_GENERATE_KEY_PAIR);
  ASSERT_EQ(r.desc.incnt, 5);
  EXPECT_EQ(r.desc.insize[0], 28u);
  EXPECT_EQ(r.desc.insize[2], 100u);
  EXPECT_EQ(r.desc.insize[4], 120u);
  // 28 + 12 + 100 + 12 + 120: the fixed part, then each template behind its own 12-byte block.
  EXPECT_EQ(r.desc.dlen, 272);
  ASSERT_EQ(r.desc.outcnt, 1);
  EXPECT_EQ(r.desc.outsize[0], 984u);
  EXPECT_EQ(r.desc.timeout, 1080u);
  // The mechanism at offset 20 is followed by one more word, which is why the fixed part is 28
  // bytes here and 24 for a single key.
  EXPECT_EQ(hex(r.inputs[0].data() + 20, 8), "0000000a" "00000000");
  EXPECT_EQ(Vqx2GenerateKeyPairPkcs(kSession, 2, 100, pub.data(), 120, priv.data(), 0, nullptr, nullptr, &pkt),
            uint32_t{ERR_INVALID_INPUT});

  // The template-building forms: table of refusals; accepted ones are sent.
  struct Row {
    const char* name;
    // m is checked for RSA, where 0 and 9 are refused, but 0 is accepted for DSA.
    uint32_t key_type, bits, exponent, m;
    const char* pub_label;
    // Also decides the expected traffic: a row with code 0 must record exactly one request, any
    // other row none.
    uint32_t code;
  };
  const Row rows[] = {
      {"rsa 1024", KEY_TYPE_RSA, 1024, 65537, 1, "pub", 0},
      {"rsa 1000", KEY_TYPE_RSA, 1000, 65537, 1, "pub", ERR_UNSUPPORTED_MOD_LEN},
      {"rsa 512", KEY_TYPE_RSA, 512, 65537, 1, "pub", ERR_UNSUPPORTED_MOD_LEN},
      {"rsa even exponent", KEY_TYPE_RSA, 1024, 65536, 1, "pub", ERR_INVALID_INPUT},
      {"rsa M 0", KEY_TYPE_RSA, 1024, 65537, 0, "pub", ERR_INVALID_INPUT},
      {"rsa M 9", KEY_TYPE_RSA, 1024, 65537, 9, "pub", ERR_INVALID_INPUT},
      {"dsa M 0", KEY_TYPE_DSA, 1024, 0, 0, "pub", 0},
      {"label PRIVATE", KEY_TYPE_RSA, 1024, 65537, 1, "PRIVATE", ERR_BAD_LABEL},
      {"key type 2", 2, 1024, 65537, 1, "pub", ERR_INVALID_INPUT},
  };
  for (const Row& row : rows) {
    ts::reset();
    Bytes reply = response(0);
    // The same 984 bytes that the request above reserved for its output.
    reply.resize(984, 0);
    ts::queue_reply({0, 0, std::nullopt, {reply}, {}});
    uint64_t hp = 0, hs = 0;
    const uint32_t rc = Vqx2GenerateKeyPair2(kSession, row.key_type, row.bits, row.exponent, 0, 0, nullptr, 0,
                                             nullptr, nullptr, 0, nullptr, 0, row.m, nullptr, 0,
                                             reinterpret_cast<const uint8_t*>(row.pub_label),
                                             static_cast<uint32_t>(std::strlen(row.pub_label)),
                                             reinterpret_cast<const uint8_t*>("priv"), 4, 1, 0, &hp, &hs);
    EXPECT_EQ(rc, row.code) << row.name;
    EXPECT_EQ(ts::recorded_count(), row.code == 0 ? 1u : 0u) << row.name;
  }
}

TEST_F(KeysTest, PasswordKeyIterationsLabelAndLayout) {
  const Bytes pw = {'p', 'w'}, salt = {1, 2, 3, 4};
  // Runs one password-key generation after a reset, so last() afterwards refers to this call
  // alone. Only the varied arguments are parameters, and on success the handle from the queued
  // reply is checked here. With no_label a null pointer is passed in place of the label's data.
  auto pbe = [&](uint32_t iterations, const std::string& label, bool no_label = false) {
    ts::reset();
    ts::queue_reply({0, 0, std::nullopt, {response(0, be64b(0x0800AAAA))}, {}});
    uint64_t h = 0;
    const uint32_t rc = Vqx2GeneratePBEKey(kSession, nullptr, 0, nullptr, 0, nullptr, 0,
                                           no_label ? nullptr : reinterpret_cast<const uint8_t*>(label.data()),
                                           static_cast<uint32_t>(label.size()), pw.data(), 2, salt.data(), 4,
                                           iterations, 0, 1, 1, &h);
    if (rc == 0) {
      EXPECT_EQ(h, 0x0800AAAAu);
    }
    return rc;
  };
  // The largest iteration count accepted: 10000 goes out as 0x2710 in input 5, and 10001 is
  // refused further down.
  ASSERT_EQ(pbe(10000, "pbe"), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_GENERATE_PBE_KEY);
  EXPECT_EQ(get32(r.inputs[0].data() + 20), VORLIN_MECH_PBE_SHA256);
  EXPECT_EQ(hex(r.inputs[1]), "00000002");
  EXPECT_EQ(r.inputs[2], pw);
  EXPECT_EQ(hex(r.inputs[3]), "00000004");
  EXPECT_EQ(hex(r.inputs[5]), "00002710");
  const std::string t = describe(r.inputs[7].data(), r.inputs[7].size());
  EXPECT_NE(t.find("KEY_TYPE=21"), std::string::npos) << t;
  // In order: fixed part, password length, password, salt length, salt, iteration count, the
  // template's 12-byte block and the template.
  EXPECT_EQ(r.desc.dlen, 24 + 4 + 2 + 4 + 4 + 4 + 12 + r.inputs[7].size());
  EXPECT_EQ(r.op_flags, 1) << "a token template";
  EXPECT_EQ(pbe(10001, "pbe"), uint32_t{ERR_INVALID_INPUT});
  // A label of 129 characters has a code of its own for being too long.
  EXPECT_EQ(pbe(1, std::string(129, 'x')), uint32_t{ERR_DATA_LEN_RANGE});
  // Mixed case does not get round the check: the code is the one that the key pair table expects
  // for "PRIVATE".
  EXPECT_EQ(pbe(1, "Private"), uint32_t{ERR_BAD_LABEL});
  EXPECT_EQ(pbe(1, "", true), uint32_t{ERR_INVALID_INPUT}) << "no label";
}

TEST_F(KeysTest, DerivationParameterBufferAndLimits) {
  const Bytes label = {1, 2, 3, 4, 5}, ctx = {6, 7, 8, 9, 10, 11, 12};
  // The first four records take 42 bytes and the label's header 8, so the label is empty and the
  // template exactly 50 bytes long.
  const Bytes t = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_KEY_TYPE, "31\n"), rec(OBJ_ATTR_TOKEN, "1\n"),
                       rec(OBJ_ATTR_VALUE_LEN, "16\n"), rec(OBJ_ATTR_LABEL, std::string(50 - 42 - 8, 'x'))});
  ASSERT_EQ(t.size(), 50u);
  // This record is the accepted baseline. The variants below start from a copy of it, so each
  // refusal comes from the fields changed after the copy.
  DeriveSymKeyArgs a{};
  a.session = kSession;
  // Wider than 32 bits, so a handle cut to its low word would show up in the comparisons below.
  a.base_key = 0x1000000042ull;
  a.counter_width = 32;
  a.counter_mode = 1;
  a.ulWidthInBits = 32;
  a.prf_mechanism = 0x251;
  a.prfLabel = label.data();
  a.prfLabel_len = 5;
  a.prfCtx = ctx.data();
  a.prfCtx_len = 7;
  packet_info pkt{};
  ts::queue_reply({});
  ASSERT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&a, t.data(), 50, 5, &pkt), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_DERIVE_KEY);
  EXPECT_EQ(r.desc.key_handle, 0x1000000042ull);
  // 40 + 60 + 12 + 50: fixed part, parameter buffer, template block and template.
  EXPECT_EQ(r.desc.dlen, 162);
  // 32 leading bytes, the label record of 8 + 5 and the context record of 8 + 7.
  ASSERT_EQ(r.inputs[1].size(), 60u);
  // The word 0x3c near the end is the size of the parameter buffer, 60.
  EXPECT_EQ(hex(r.inputs[0]), "0000000000000000" "00000000" "01234567" "00000000" "00000251" "0000001000000042"
                              "0000003c" "00000000");
  // After the first 32 bytes come records of type, length and data: type 1 with the 5 label bytes,
  // then type 2 with the 7 context bytes.
  EXPECT_EQ(hex(r.inputs[1]), "01000000000000000000000000000020" "00000001" "01000000" "0000000000000020"
                              "00000001000000050102030405" "000000020000000706070809" "0a0b0c");
  // 0x3e is 62, the 50 template bytes plus this 12-byte block.
  EXPECT_EQ(hex(r.inputs[2]), "00000000" "00000005" "0000003e");

  // Counter width 64, fixed input with label, and the extra data counted in the buffer's size.
  DeriveSymKeyArgs b = a;
  // Only the width changes from the accepted request, and the refusal has a different code from
  // the other argument errors here.
  b.counter_width = 64;
  EXPECT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&b, t.data(), 50, 5, &pkt), uint32_t{ERR_ARGUMENTS_BAD});
  b = a;
  const Bytes enc(10, 0xEE);
  b.prfEncInfo = enc.data();
  b.prfEncInfo_len = 10;
  // The reason for the refusal is printed to stderr. Each capture has to be ended by
  // GetCapturedStderr before the next one starts.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&b, t.data(), 50, 5, &pkt), uint32_t{ERR_INVALID_INPUT});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("prfEncInfo is not valid with (prfLabel, prfCtx, ulWidthInBits)"),
            std::string::npos);
  // The size estimate leaves the extra data out; the buffer's own limit counts it.
  const Bytes extra(9000 - 60 - 8 + 1, 0x55);  // one byte more than the buffer holds
  b = a;
  b.extra_data = extra.data();
  b.extra_data_len = static_cast<uint32_t>(extra.size());
  ts::reset();
  EXPECT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&b, t.data(), 50, 5, &pkt), uint32_t{ERR_INVALID_INPUT});
  EXPECT_EQ(ts::recorded_count(), 0u);
  // Now 60 + 8 + 8932 = 9000 bytes, with 8 for the record's header.
  b.extra_data_len -= 1;  // fills the buffer exactly
  ts::queue_reply({});
  ASSERT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&b, t.data(), 50, 5, &pkt), 0u);
  EXPECT_EQ(last().inputs[1].size(), 9000u);

  // Fixed input data: the counter offset record first.
  b = a;
  // Label, context and width have to be cleared first, because prfEncInfo was refused above when
  // given together with them.
  b.prfLabel = nullptr;
  b.prfLabel_len = 0;
  b.prfCtx = nullptr;
  b.prfCtx_len = 0;
  b.ulWidthInBits = 0;
  b.counter_mode = 0;
  b.prfEncInfo = enc.data();
  b.prfEncInfo_len = 10;
  b.counter_offset = 4;
  ts::reset();
  ts::queue_reply({});
  ASSERT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&b, t.data(), 50, 5, &pkt), 0u);
  // Reading starts behind the 32 leading bytes: type 4, length 4 and the offset 4, then type 3,
  // length 10 and the data, 12 + 18 = 30 bytes.
  EXPECT_EQ(hex(last().inputs[1].data() + 32, 30), "0000000400000004" "00000004" "000000030000000a" "eeeeeeeeeeeeeeeeeeee");
  // AES-CMAC: at most 8192 bytes of fixed input.
  const Bytes big(8193, 1);
  // One byte over the limit that the message names, with the mechanism changed so that this limit
  // applies.
  b.prf_mechanism = VORLIN_PRF_AES_CMAC;
  b.prfEncInfo = big.data();
  b.prfEncInfo_len = 8193;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&b, t.data(), 50, 5, &pkt), uint32_t{ERR_INVALID_INPUT});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Fixed input data len 8193 exceeds allowed len 8192"),
            std::string::npos);

  // The direct form reads the new handle from the reply.
  ts::reset();
  ts::queue_reply({0, 0, 33u, {response(0, be64b(0x0800BEEF))}, {}});
  ASSERT_EQ(Vqx2DeriveKeyWithTemplate(&a, t.data(), 50, 5), 0u);
  EXPECT_EQ(a.new_key_handle, 0x0800BEEFu);
  EXPECT_EQ(a.request_id, 33u);
  ts::queue_reply({0, 0, std::nullopt, {response(0x119, be64b(0))}, {}});
  // The record still holds the handle of the successful call, so it is cleared to show that a
  // refused derivation does not store a new one.
  a.new_key_handle = 0;
  EXPECT_EQ(Vqx2DeriveKeyWithTemplate(&a, t.data(), 50, 5), 0x119u);
  EXPECT_EQ(a.new_key_handle, 0u);
}

TEST_F(KeysTest, TokenTemplatesOwnerChangeAndSplit) {
  // Without a token record the template counts as a token template; only an explicit "0" turns
  // that off. The value "1" is accepted with a zero byte behind it as well as with a newline.
  // Shortening the "0" template by one byte makes its last record run past the end, so the default
  // applies again.
  const Bytes none = rec(OBJ_ATTR_CLASS, "4\n");
  const Bytes zero = cat({none, rec(OBJ_ATTR_TOKEN, "0\n")});
  const Bytes one = cat({none, rec(OBJ_ATTR_TOKEN, Bytes{'1', 0})});
  EXPECT_TRUE(is_token_template(static_cast<uint32_t>(none.size()), none.data()));
  EXPECT_FALSE(is_token_template(static_cast<uint32_t>(zero.size()), zero.data()));
  EXPECT_TRUE(is_token_template(static_cast<uint32_t>(one.size()), one.data()));
  // A record that runs past the length is not read.
  EXPECT_TRUE(is_token_template(static_cast<uint32_t>(zero.size() - 1), zero.data()));

  // Nine entries are one too many for the call below that passes the whole list. Pointer and count
  // must also agree: a list with count 0 and a null list with count 2 are refused, while null with
  // 0 is accepted further down.
  const uint8_t list[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(Vqx2ModifyKeyOwner(kSession, 5, 7, list, 9, nullptr), uint32_t{ERR_ARGUMENTS_BAD});
  EXPECT_EQ(Vqx2ModifyKeyOwner(kSession, 5, 7, list, 0, nullptr), uint32_t{ERR_ARGUMENTS_BAD});
  EXPECT_EQ(Vqx2ModifyKeyOwner(kSession, 5, 7, nullptr, 2, nullptr), uint32_t{ERR_ARGUMENTS_BAD});
  ts::queue_reply({0, 0, 4u, {response(0, be32b(0))}, {}});
  uint32_t reqid = 0;
  ASSERT_EQ(Vqx2ModifyKeyOwner(kSession, 0x0800000500000007ull, 7, nullptr, 0, &reqid), 0u);
  auto r = last();
  EXPECT_EQ(reqid, 4u);
  ASSERT_EQ(r.inputs[0].size(), 48u);
  // The full 64-bit handle at offset 24, then the new owner 7 as two bytes.
  EXPECT_EQ(hex(r.inputs[0].data() + 24, 10), "0800000500000007" "0007");
  EXPECT_EQ(r.inputs[0][42], 0);
  // The 16 leading reply bytes and one 32-bit word.
  EXPECT_EQ(r.desc.rlen, 20);

  // Split: a reply naming more handles than asked for is refused; the asked-for number is copied.
  SplitKeyRecord s{};
  uint64_t handles[50] = {};
  s.session = kSession;
  s.key = 0x08000099;
  s.parts = 3;
  s.handles = handles;
  s.params.key_type = KEY_TYPE_AES;
  s.params.value_len = 16;
  s.params.token = 1;
  s.params.usage_explicit = 0xFF;
  s.params.splittable = 0xFF;
  s.params.is_split = 0xFF;
  s.params.label = reinterpret_cast<const uint8_t*>("p");
  s.params.label_len = 1;
  // Builds a split reply: n as the count, a zero word, then 50 handle slots whatever n is, with
  // zeros in those not used. With n = 51 the count claims more than the slots can hold.
  auto split_reply = [](uint32_t n) {
    Bytes rep = response(0, cat({be32b(n), be32b(0)}));
    for (uint32_t i = 0; i < 50; ++i) {
      const Bytes h = be64b(i < n ? 0x08000100u + i : 0);
      rep.insert(rep.end(), h.begin(), h.end());
    }
    return rep;
  };
  ts::queue_reply({0, 0, std::nullopt, {split_reply(51)}, {}});
  EXPECT_EQ(VqxSplitSecretKey(&s), uint32_t{ERR_BUFFER_TOO_SMALL});
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_SPLIT_SECRET_KEY);
  EXPECT_EQ(r.desc.key_handle, 0x08000099u);
  ASSERT_EQ(r.inputs[0].size(), 448u);
  // After a zero word come the number of parts, 3, and the 64-bit handle of the key to split.
  EXPECT_EQ(hex(r.inputs[0].data() + 20, 16), "00000000" "00000003" "0000000008000099");
  // The fixed part of 448 bytes, a 12-byte block and the template built from s.params.
  EXPECT_EQ(r.desc.dlen, 448 + 12 + r.inputs[2].size());
  ts::queue_reply({0, 0, std::nullopt, {split_reply(3)}, {}});
  ASSERT_EQ(VqxSplitSecretKey(&s), 0u);
  EXPECT_EQ(s.parts, 3u);
  EXPECT_EQ(handles[0], 0x08000100u) << "host order";
  EXPECT_EQ(handles[2], 0x08000102u);
  // Key data: its length field is read only where it lies inside what arrived.
  Bytes kd(64, 0);
  s.key_data = kd.data();
  s.key_data_len = 64;
  Bytes kd_reply(64, 0);
  kd_reply[5] = 200;  // an offset beyond the key data
  ts::queue_reply({0, 0, std::nullopt, {split_reply(3), kd_reply}, {}});
  EXPECT_EQ(VqxSplitSecretKey(&s), 0u);
  // The call still succeeds: with the offset out of bounds no length is read, and the reported
  // size stays at what was offered.
  EXPECT_EQ(s.key_data_len, 64u);
  kd_reply[5] = 8;
  kd_reply[19] = 100;  // u32 at 8 + 8: 100 bytes of key material
  // Both capacity and result, so it is set again before the call.
  s.key_data_len = 64;
  ts::queue_reply({0, 0, std::nullopt, {split_reply(3), kd_reply}, {}});
  EXPECT_EQ(VqxSplitSecretKey(&s), uint32_t{ERR_BUFFER_TOO_SMALL});
  // The size needed comes back with the error: the length field at 16 takes 4 bytes and is
  // followed by 100 bytes of material, 120 in all against the 64 offered.
  EXPECT_EQ(s.key_data_len, 120u);
}

TEST_F(KeysTest, KeyExchangesReadTheHostKeyFileAndBoundReturnedLengths) {
  char dir[] = "/tmp/vorlin_keys_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The directory setting outlives this test, so it has to be put back at the end.
  vorlin_set_key_file_dir(dir);
  EXPECT_STREQ(vorlin_key_file_dir(), dir);
  const uint8_t host[32] = {1};
  uint8_t out[512] = {};
  // Capacity on entry and returned length on exit; the first successful call changes it from 512
  // to 300.
  uint32_t len = sizeof out;
  // No key file: refused before anything is sent.
  EXPECT_EQ(Vqx2GenPswdEncKey(kSession, host, &len, out), uint32_t{ERR_PUBLIC_KEY});
  const std::string sub = std::string(dir) + "/kzbe3";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  {
    std::ofstream(sub + "/pek_pub_key.pem_1") << pem;  // session bits 24-29: 1
    std::ofstream(sub + "/kek_pub_key.pem_1") << pem;
  }
  const Bytes node_pem(300, 'N');
  // Two reply parts: the leading words with the length 300 behind them, then the key bytes that
  // this length describes.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(300)), node_pem}, {}});
  ASSERT_EQ(Vqx2GenPswdEncKey(kSession, host, &len, out), 0u);
  EXPECT_EQ(len, 300u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_GEN_PSWD_ENC_KEY);
  // The word at offset 20 counts the key file's text and the 32 host bytes together.
  EXPECT_EQ(get32(r.inputs[0].data() + 20), pem.size() + 32);
  EXPECT_EQ(std::string(r.inputs[2].begin(), r.inputs[2].end()), pem);
  // The same sum plus the 24 bytes of the fixed part.
  EXPECT_EQ(r.desc.dlen, pem.size() + 56);
  // A length above what the output holds is refused instead of handed on.
  len = 100;
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(300)), node_pem}, {}});
  EXPECT_EQ(Vqx2DeriveStandardKeyCommon(kSession, QD_GEN_PSWD_ENC_KEY, 1, host, nullptr, 0, out, &len, nullptr,
                                        nullptr), uint32_t{ERR_BUFFER_TOO_SMALL});
  // Two-sided: 32 bytes, then the node's key, written to the HSM key file.
  ts::queue_reply({0, 0, std::nullopt, {response(0, be32b(32 + 300)), Bytes(32, 7), node_pem}, {}});
  // Of the 332 bytes announced, the first 32 are kept apart from the node's key, and only the 300
  // after them may end up in the file read below.
  ASSERT_EQ(Vqx2GenKeyEncKey(kSession, host, out), 0u);
  std::ifstream written(sub + "/kek_hsm_pub_key.pem_1");
  std::string got((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string(node_pem.begin(), node_pem.end()));
  // Null brings back the default directory, which later tests would otherwise find replaced by the
  // one deleted here.
  vorlin_set_key_file_dir(nullptr);
  EXPECT_STREQ(vorlin_key_file_dir(), "/opt/orvelant");
  std::filesystem::remove_all(dir);
}

TEST_F(KeysTest, CreateObjectPremasterAndEcdhLayouts) {
  const Bytes modulus(256, 0xC5);
  ts::queue_reply({0, 0, std::nullopt, {response(0, be64b(0x08000777))}, {}});
  uint64_t h = 0;
  ASSERT_EQ(Vqx2CreateRSAPublicKey(kSession, modulus.data(), 256, 65537, nullptr, 0,
                                   reinterpret_cast<const uint8_t*>("pub"), 3, 1, &h), 0u);
  EXPECT_EQ(h, 0x08000777u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, QD_CREATE_OBJECT);
  ASSERT_EQ(r.desc.incnt, 5);
  // The modulus length, 256, travels in an input of its own ahead of the modulus.
  EXPECT_EQ(hex(r.inputs[3]), "00000100");
  EXPECT_EQ(r.inputs[4], modulus);
  const std::string t = describe(r.inputs[2].data(), r.inputs[2].size());
  EXPECT_NE(t.find("CLASS=2"), std::string::npos) << t;
  EXPECT_NE(t.find("PUBLIC_EXPONENT=65537"), std::string::npos) << t;
  EXPECT_EQ(r.op_flags, 1);
  // A modulus length beyond the value is refused (the template would copy past it).
  EXPECT_EQ(Vqx2CreatePublicKey(kSession, KEY_TYPE_RSA, 300, 65537, 0, 0, nullptr, 0, nullptr, modulus.data(), 256,
                                nullptr, 0, nullptr, 0, nullptr, 0, reinterpret_cast<const uint8_t*>("p"), 1, 1, &h),
            uint32_t{ERR_INVALID_INPUT});
  // No exponent: refused by the creation step.
  EXPECT_EQ(Vqx2ImportRSAPublicKey(kSession, nullptr, 0, reinterpret_cast<const uint8_t*>("p"), 1, modulus.data(), 256,
                                   1, &h),
            uint32_t{ERR_INVALID_INPUT});

  // Drops the requests and replies of the object creation part before the premaster call is
  // checked.
  ts::reset();
  uint8_t pms[48] = {};
  ts::queue_reply({0, 0, std::nullopt, {response(0), Bytes(48, 0x4D)}, {}});
  ASSERT_EQ(Vqx2GeneratePremasterSecret(kSession, 0x1122, 3, 3, pms), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, 4);
  EXPECT_EQ(r.desc.command_type, 2);
  EXPECT_EQ(r.desc.ctx_ptr, 0x1122u);
  EXPECT_EQ(r.desc.dlen, 24);
  EXPECT_EQ(r.desc.param1, 0);
  // 16 leading reply bytes plus the 48 bytes of the secret.
  EXPECT_EQ(r.desc.rlen, 64);
  // The two version numbers take one byte each, followed by the secret's length, 0x30 = 48, in two
  // bytes.
  EXPECT_EQ(hex(r.inputs[0].data() + 20, 4), "03030030");
  EXPECT_EQ(pms[0], 0x4D);

  const Bytes point(65, 4);
  ts::queue_reply({0, 0, std::nullopt, {response(0)}, {}});
  ASSERT_EQ(Vqx2Ecdh(kSession, point.data(), 65, 0x0800000A00000009ull, 0x77, 0x55), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, QD_ECC_DH);
  EXPECT_EQ(r.desc.key_handle, 0x0800000A00000009ull);
  EXPECT_EQ(r.desc.ctx_ptr, 0x55u);
  // The second word is the point's length, 65. The third holds only the low half of the key
  // handle, whose full value is in the descriptor.
  EXPECT_EQ(hex(r.inputs[0].data() + 20, 12), "00000077" "00000041" "00000009");
  // The 32-byte fixed part plus the 65 bytes of the point.
  EXPECT_EQ(r.desc.dlen, 97);
  // With the same fixed part this would make a command of 8161 + 32 = 8193 bytes.
  const Bytes huge(8161, 1);
  EXPECT_EQ(Vqx2Ecdh(kSession, huge.data(), 8161, 1, 0, 0), uint32_t{ERR_BUFFER_TOO_BIG});
}

}  // namespace
