// Template builders, key-attribute lists, UpdateAttribute, the record walker and encoder, and the
// attribute name tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../src/attr_template.h"
#include "template_test_util.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"

namespace {

using namespace vorlin::test;

const uint8_t kLabel[] = {'k'};

// A template_params for one operation, class and key type, with nothing optional given: token 1,
// no shared users, M value 0, label "k", no extended inputs.
template_params params(uint8_t op, uint32_t cls, uint32_t kt) {
  // Value-initialising sets every field to zero or null, so only the fields whose "not given" mark
  // is something else need setting below.
  template_params p{};
  p.operation = op;
  p.key_class = cls;
  p.key_type = kt;
  p.token = 1;
  p.label = kLabel;
  p.label_len = 1;
  // 0xFF means not given, although its lowest bit is set. Apart from that mark the lowest bit
  // decides: 1 and 3 make the usage explicit, and 2 does not.
  p.usage_explicit = 0xFF;
  p.splittable = 0xFF;
  p.is_split = 0xFF;
  p.extractable = 0xFF;
  // For derive the "not given" mark is 2. With 0 or 1 a DERIVE record can appear in the template.
  p.derive = 2;
  p.no_ext = 1;
  return p;
}

// Turns a built template into one line of text, so a row can check the records, their values and
// their order in a single comparison. A refused build gives "FAIL".
std::string build(const template_params& p) {
  uint32_t len = 0;
  uint32_t count = 0;
  // The builder hands over an allocated template, and TemplatePtr owns it from here on.
  TemplatePtr t(CreateTemplate(&p, &len, &count));
  if (!t) return "FAIL";
  // The count matches the records the template holds.
  uint32_t seen = 0;
  // Each step skips the 8-byte header and the value, whose size stands at offset 4. KEY_TYPE
  // "31\n", for example, moves the position on by 11.
  for (size_t pos = 0; pos + 8 <= len; pos += 8 + get32(t.get() + pos + 4)) ++seen;
  EXPECT_EQ(seen, count);
  return describe(t.get(), len);
}

// One build: a function that makes the parameters and the text expected from build, which is
// "FAIL" where the builder must refuse them.
struct CreateRow {
  const char* name;
  std::function<template_params()> make;
  const char* expect;
};

// Each sample array has its own leading digit, so a field copied from the wrong source shows in
// the expected text. The modulus has no length of its own: the rows pair these 4 bytes with
// modulus_bits 32, just as the 2 bytes of kPrime go with prime_bits 16.
const uint8_t kModulus[4] = {0xA1, 0xA2, 0xA3, 0xA4};
const uint8_t kPrime[2] = {0xB1, 0xB2};
const uint8_t kBase[1] = {0xC1};
// The key check values are written for find. The generate row that also passes kcv, ekcv and
// key_gen_mech expects none of the three in its template.
const uint8_t kKcv[3] = {0xD1, 0xD2, 0xD3};
const uint8_t kEkcv[2] = {0xE1, 0xE2};
// kSub serves as the wrap template and kSub2 as the unwrap template. In the rows for generated
// keys a public key keeps only the first, a private key only the second and a secret key both.
// With no_ext set they are dropped.
const uint8_t kSub[2] = {0x05, 0x5B};
const uint8_t kSub2[3] = {0x06, 0x6B, 0x6C};
// Sessions are written only for a session object, that is with token 0; the same list with token 1
// leaves no record. The last number has four different bytes and reads as 16909060, so a wrong
// byte order would show.
const uint32_t kSessions[3] = {7, 8, 0x01020304};
// The owner count is the shared users plus one, so these two users give ACCESS=3. Neither M value
// may exceed that count: with one user an M value of 2 passes and 3 fails. 0x0102 reads as 258 and
// would expose swapped bytes.
const uint16_t kUsers[2] = {5, 0x0102};

constexpr uint8_t kGen = TEMPLATE_OP_GENERATE;
constexpr uint8_t kCreate = TEMPLATE_OP_CREATE;
constexpr uint8_t kFind = TEMPLATE_OP_FIND;
constexpr uint8_t kUnwrap = TEMPLATE_OP_UNWRAP;
constexpr uint8_t kDerive = TEMPLATE_OP_DERIVE;
// As a class or key type this means not given: find leaves the record out, while generate fails
// without a key type.
constexpr uint32_t kAny = 0xFFFFFFFFu;

// The parameters are taken by value, so f changes a copy and each row starts from fresh defaults.
template_params with(template_params p, const std::function<void(template_params&)>& f) {
  f(p);
  return p;
}

// Usage bits read from the lowest up as wrap, unwrap, encrypt, decrypt, sign and verify. Explicit
// usage writes all six for a secret key: 0x15 is 010101 in binary and gives WRAP, ENCRYPT and SIGN
// true and the others false. Without explicit usage the key's class and type decide what appears.
// The public key rows get VERIFY and the private key rows SIGN with bits 4 and 5 clear, and a
// secret key gets SIGN and VERIFY only with extended inputs.
const CreateRow kCreateRows[] = {
    // Step 1: class and key type agree.
    {"secret_with_rsa_type", [] { return params(kGen, 4, KEY_TYPE_RSA); }, "FAIL"},
    {"public_with_aes_type", [] { return params(kGen, 2, KEY_TYPE_AES); }, "FAIL"},
    {"other_class_unchecked", [] { return params(kFind, 9, KEY_TYPE_AES); },
     "CLASS=9 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k'"},
    // Steps 5-17 for a generated secret key, without and with extended inputs.
    {"secret_aes_generate",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.usage = 0x0F; p.derive = 1; p.value_len = 32; }); },
     "CLASS=4 DERIVE=1 WRAP=T UNWRAP=T KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T DECRYPT=T "
     "PRIVATE=T SENSITIVE=T VALUE_LEN=32"},
    {"secret_des3_ext_sign_verify",
     [] { return with(params(kGen, 4, KEY_TYPE_DES3), [](auto& p) { p.usage = 0x1F; p.derive = 0; p.no_ext = 0; }); },
     "CLASS=4 DERIVE=0 WRAP=T UNWRAP=T SIGN=T VERIFY=F KEY_TYPE=21 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T "
     "DECRYPT=T PRIVATE=T SENSITIVE=T"},
    {"secret_generic_ext",
     [] { return with(params(kGen, 4, KEY_TYPE_GENERIC_SECRET), [](auto& p) { p.usage = 0x2F; p.derive = 1; p.no_ext = 0; }); },
     "CLASS=4 DERIVE=1 SIGN=F VERIFY=T KEY_TYPE=16 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T DECRYPT=T "
     "PRIVATE=T SENSITIVE=T"},
    {"secret_generic_no_ext",
     [] { return with(params(kGen, 4, KEY_TYPE_GENERIC_SECRET), [](auto& p) { p.usage = 0x0F; p.derive = 1; }); },
     "CLASS=4 DERIVE=1 KEY_TYPE=16 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T DECRYPT=T PRIVATE=T SENSITIVE=T"},
    {"explicit_usage",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.usage_explicit = 1; p.usage = 0x15; p.derive = 0; }); },
     "CLASS=4 WRAP=T UNWRAP=F SIGN=T VERIFY=F DERIVE=0 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T "
     "DECRYPT=F PRIVATE=T SENSITIVE=T"},
    {"explicit_usage_ignores_derive_not_given",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.usage_explicit = 0x3; p.usage = 0x0; }); },
     "CLASS=4 WRAP=F UNWRAP=F SIGN=F VERIFY=F KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=F DECRYPT=F "
     "PRIVATE=T SENSITIVE=T"},
    {"usage_explicit_bit0_clear_is_not_explicit",
     [] { return with(params(kGen, 2, KEY_TYPE_RSA), [](auto& p) { p.usage_explicit = 2; p.usage = 0x05; }); },
     "CLASS=2 WRAP=T KEY_TYPE=0 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T VERIFY=T"},
    {"splittable_makes_usage_explicit",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.splittable = 1; p.usage = 0x0C; p.derive = 1; }); },
     "CLASS=4 WRAP=F UNWRAP=F SIGN=F VERIFY=F DERIVE=1 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 SPLITTABLE=T LABEL='k' "
     "ENCRYPT=T DECRYPT=T PRIVATE=T SENSITIVE=T"},
    {"splittable_zero_is_written_false",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.splittable = 0; p.usage = 0x0F; p.derive = 1; }); },
     "CLASS=4 DERIVE=1 WRAP=T UNWRAP=T KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 SPLITTABLE=F LABEL='k' ENCRYPT=T "
     "DECRYPT=T PRIVATE=T SENSITIVE=T"},
    {"derive_operation_no_usage_defaults",
     [] { return with(params(kDerive, 4, KEY_TYPE_AES), [](auto& p) { p.usage = 0x0F; p.derive = 1; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T DECRYPT=T PRIVATE=T SENSITIVE=T"},
    // Key pairs.
    {"public_rsa_generate",
     [] { return with(params(kGen, 2, KEY_TYPE_RSA), [](auto& p) { p.usage = 0x05; p.modulus_bits = 2048; p.public_exponent = 65537; }); },
     "CLASS=2 WRAP=T KEY_TYPE=0 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T VERIFY=T PUBLIC_EXPONENT=65537 "
     "MODULUS_BITS=2048"},
    {"private_rsa_generate",
     [] { return with(params(kGen, 3, KEY_TYPE_RSA), [](auto& p) { p.usage = 0x0A; p.derive = 1; p.modulus_bits = 2048; p.public_exponent = 65537; p.extractable = 0; }); },
     "CLASS=3 UNWRAP=T KEY_TYPE=0 TOKEN=1 ACCESS=1 M=0 LABEL='k' SIGN=T DECRYPT=T PRIVATE=T SENSITIVE=T "
     "EXTRACTABLE=F"},
    {"private_ec_generate_curve",
     [] { return with(params(kGen, 3, KEY_TYPE_EC), [](auto& p) { p.usage = 0x0A; p.derive = 1; p.curve = 415; p.extractable = 1; }); },
     "CLASS=3 DERIVE=1 UNWRAP=T KEY_TYPE=3 TOKEN=1 ACCESS=1 M=0 LABEL='k' SIGN=T PRIVATE=T SENSITIVE=T "
     "EXTRACTABLE=T MODULUS_BITS=415"},
    {"public_ec_generate_curve",
     [] { return with(params(kGen, 2, KEY_TYPE_EC), [](auto& p) { p.usage = 0x05; p.curve = 715; }); },
     "CLASS=2 WRAP=T KEY_TYPE=3 TOKEN=1 ACCESS=1 M=0 LABEL='k' VERIFY=T MODULUS_BITS=715"},
    {"public_dsa_generate",
     [] { return with(params(kGen, 2, KEY_TYPE_DSA), [](auto& p) { p.usage = 0x05; p.modulus_bits = 1024; }); },
     "CLASS=2 KEY_TYPE=1 TOKEN=1 ACCESS=1 M=0 LABEL='k' VERIFY=T MODULUS_BITS=1024"},
    {"private_dsa_generate_modulus_bits",
     [] { return with(params(kGen, 3, KEY_TYPE_DSA), [](auto& p) { p.usage = 0x0A; p.modulus_bits = 1024; }); },
     "CLASS=3 KEY_TYPE=1 TOKEN=1 ACCESS=1 M=0 LABEL='k' SIGN=T PRIVATE=T SENSITIVE=T MODULUS_BITS=1024"},
    {"private_rsa_unwrap_exponent_be",
     [] { return with(params(kUnwrap, 3, KEY_TYPE_RSA), [](auto& p) { p.usage = 0x0A; p.public_exponent = 65537; p.crt_len = 128; p.modulus_bits = 2048; }); },
     "CLASS=3 UNWRAP=T KEY_TYPE=0 TOKEN=1 ACCESS=1 M=0 LABEL='k' SIGN=T DECRYPT=T PRIVATE=T SENSITIVE=T "
     "PUBLIC_EXPONENT=0x00010001 VENDOR=128 MODULUS_BITS=2048"},
    {"public_rsa_create_modulus",
     [] { return with(params(kCreate, 2, KEY_TYPE_RSA), [](auto& p) { p.usage = 0x05; p.public_exponent = 3; p.modulus = kModulus; p.modulus_bits = 32; p.crt_len = 9; }); },
     "CLASS=2 WRAP=T KEY_TYPE=0 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T VERIFY=T PUBLIC_EXPONENT=3 "
     "MODULUS=0xa1a2a3a4 MODULUS_BITS=32"},
    {"private_always_authenticate_then_unwrap_template",
     [] { return with(params(kGen, 3, KEY_TYPE_EC), [](auto& p) { p.usage = 0x0A; p.derive = 0; p.always_authenticate = 1; p.no_ext = 0; p.wrap_template = kSub; p.wrap_template_len = 2; p.unwrap_template = kSub2; p.unwrap_template_len = 3; }); },
     "CLASS=3 DERIVE=0 UNWRAP=T KEY_TYPE=3 TOKEN=1 ACCESS=1 M=0 LABEL='k' SIGN=T PRIVATE=T SENSITIVE=T "
     "ALWAYS_AUTHENTICATE=T UNWRAP_TEMPLATE=0x066b6c"},
    {"public_wrap_template_only",
     [] { return with(params(kGen, 2, KEY_TYPE_EC), [](auto& p) { p.usage = 0x05; p.no_ext = 0; p.wrap_template = kSub; p.wrap_template_len = 2; p.unwrap_template = kSub2; p.unwrap_template_len = 3; }); },
     "CLASS=2 WRAP=T KEY_TYPE=3 TOKEN=1 ACCESS=1 M=0 LABEL='k' VERIFY=T WRAP_TEMPLATE=0x055b"},
    {"secret_both_templates_and_secure_machine",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.usage = 0x0F; p.derive = 1; p.no_ext = 0; p.secure_machine_only = 1; p.wrap_template = kSub; p.wrap_template_len = 2; p.unwrap_template = kSub2; p.unwrap_template_len = 3; p.kcv = kKcv; p.kcv_len = 3; p.ekcv = kEkcv; p.ekcv_len = 2; p.key_gen_mech = 0x1080; }); },
     "CLASS=4 SECURE_MACHINE_ONLY=1 DERIVE=1 WRAP=T UNWRAP=T SIGN=F VERIFY=F KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 "
     "LABEL='k' ENCRYPT=T DECRYPT=T PRIVATE=T SENSITIVE=T WRAP_TEMPLATE=0x055b UNWRAP_TEMPLATE=0x066b6c"},
    {"no_ext_drops_sub_templates",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.usage = 0x0F; p.derive = 1; p.secure_machine_only = 1; p.wrap_template = kSub; p.wrap_template_len = 2; }); },
     "CLASS=4 DERIVE=1 WRAP=T UNWRAP=T KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T DECRYPT=T PRIVATE=T "
     "SENSITIVE=T"},
    // Find templates (steps 12, 18, 20, 22).
    {"find_public_all_parts",
     [] { return with(params(kFind, 2, KEY_TYPE_DSA), [](auto& p) { p.is_split = 0; p.prime_bits = 16; p.prime = kPrime; p.base = kBase; p.base_len = 1; p.kcv = kKcv; p.kcv_len = 3; p.curve = 415; p.public_exponent = 17; p.modulus = kModulus; p.modulus_bits = 32; }); },
     "CLASS=2 KEY_TYPE=1 TOKEN=1 ACCESS=1 M=0 IS_SPLIT=F LABEL='k' PUBLIC_EXPONENT=17 MODULUS=0xa1a2a3a4 "
     "MODULUS_BITS=32 MODULUS_BITS=415 PRIME_BITS=16 PRIME=0xb1b2 BASE=0xc1 KCV=0xd1d2d3"},
    {"find_ext_attributes",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.no_ext = 0; p.derive = 0; p.kcv = kKcv; p.kcv_len = 3; p.ekcv = kEkcv; p.ekcv_len = 2; p.key_gen_mech = 0x1080; p.wrap_template = kSub; p.wrap_template_len = 2; p.unwrap_template = kSub2; p.unwrap_template_len = 3; p.crt_len = 5; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' VENDOR=5 KCV=0xd1d2d3 EKCV=0xe1e2 KEY_GEN_MECH=4224 "
     "DERIVE=0 WRAP_TEMPLATE=0x055b UNWRAP_TEMPLATE=0x066b6c"},
    {"find_explicit_usage",
     [] { return with(params(kFind, kAny, kAny), [](auto& p) { p.usage_explicit = 1; p.usage = 0x04; p.token = 0xFF; }); },
     "ACCESS=1 M=0 LABEL='k' ENCRYPT=T DECRYPT=F"},
    // Steps 6-10: required values, sessions, owners.
    {"generate_without_key_type", [] { return params(kGen, 4, kAny); }, "FAIL"},
    {"find_without_key_type", [] { return params(kFind, 4, kAny); }, "CLASS=4 TOKEN=1 ACCESS=1 M=0 LABEL='k'"},
    {"generate_without_token",
     [] { return with(params(kGen, 4, KEY_TYPE_AES), [](auto& p) { p.token = 0xFF; }); }, "FAIL"},
    {"session_object_sessions",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.token = 0; p.sessions = kSessions; p.session_count = 3; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=0 SESSIONS(3:7,8,16909060) ACCESS=1 M=0 LABEL='k'"},
    {"token_object_never_sessions",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.sessions = kSessions; p.session_count = 3; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k'"},
    {"shared_users",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.users = kUsers; p.user_count = 2; p.m_value = 3; p.use_key_m_value = 2; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=3 USERS(5,258) M=3 LABEL='k'"},
    {"m_value_above_owners",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.users = kUsers; p.user_count = 1; p.m_value = 3; }); }, "FAIL"},
    {"m_value_equal_owners",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.users = kUsers; p.user_count = 1; p.m_value = 2; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=2 USERS(5) M=2 LABEL='k'"},
    {"use_key_m_value_above_owners",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.use_key_m_value = 2; }); }, "FAIL"},
    {"users_announced_not_given",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.user_count = 1; }); }, "FAIL"},
    {"sessions_announced_not_given",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.token = 0; p.session_count = 1; }); }, "FAIL"},
    {"id_after_label",
     [] { return with(params(kFind, 4, KEY_TYPE_AES), [](auto& p) { p.id = kKcv; p.id_len = 3; p.label_len = 0; }); },
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 ID=0xd1d2d3"},
};

class CreateTemplateRules : public ::testing::TestWithParam<CreateRow> {};

TEST_P(CreateTemplateRules, RecordsInOrder) {
  const CreateRow& row = GetParam();
  // The comparison covers order as well as content. A change that moves a record, such as LABEL
  // before the M value, fails here even if the values are right.
  EXPECT_EQ(build(row.make()), row.expect);
}

INSTANTIATE_TEST_SUITE_P(Rows, CreateTemplateRules, ::testing::ValuesIn(kCreateRows),
                         [](const auto& tp) { return std::string(tp.param.name); });

// --- Golden bytes ---------------------------------------------------------------------------

TEST(TemplateGolden, SingleRecords) {
  uint8_t buf[VORLIN_TEMPLATE_BUFFER_SIZE] = {};
  // The writer works directly in buf, which must therefore outlive it. Its length and count
  // describe only the records written so far.
  vorlin::tmpl::TemplateWriter w({buf, sizeof buf});
  ASSERT_TRUE(w.integer(OBJ_ATTR_KEY_TYPE, KEY_TYPE_AES));
  ASSERT_TRUE(w.boolean(OBJ_ATTR_SIGN, true));
  // Read as type, size and value: 0x100, 3, "31\n" and then 0x108, 2, "1" with a NUL. The size
  // counts the closing newline of a number and the NUL of a boolean.
  EXPECT_EQ(hexs(buf, w.length()), "00000100000000033331" "0a" "00000108000000023100");
  EXPECT_EQ(w.count(), 2u);
}

TEST(TemplateGolden, SetTemplate3AesSecretKey) {
  const uint8_t label[] = {'a', 'e', 's'};
  // Through this function 0 and 1 write an EXTRACTABLE record and 2 means not given, unlike the
  // 0xFF used for the same field in template_params.
  for (const uint8_t extractable : {0, 1, 2}) {
    uint32_t len = 0;
    uint32_t count = 0;
    TemplatePtr t(SetTemplate3(0, TEMPLATE_OP_GENERATE, 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                               label, 3, nullptr, 0, 32, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, extractable,
                               nullptr, &len, &count));
    ASSERT_TRUE(t);
    // The expected bytes are put together with rec, independently of the builder. DERIVE is 1 here
    // although the call does not mention it, because this function supplies it for a generated AES
    // key.
    const Bytes expect = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_DERIVE, "1\n"),
                              rec(OBJ_ATTR_WRAP, Bytes{'1', 0}), rec(OBJ_ATTR_UNWRAP, Bytes{'1', 0}),
                              rec(OBJ_ATTR_KEY_TYPE, "31\n"), rec(OBJ_ATTR_TOKEN, "1\n"),
                              rec(OBJ_ATTR_ACCESS, "1\n"), rec(OBJ_ATTR_VENDOR_DEFINED, cat({str("m_value:"), be32b(0)})),
                              rec(OBJ_ATTR_LABEL, "aes"), rec(OBJ_ATTR_ENCRYPT, Bytes{'1', 0}),
                              rec(OBJ_ATTR_DECRYPT, Bytes{'1', 0}), rec(OBJ_ATTR_PRIVATE, Bytes{'1', 0}),
                              rec(OBJ_ATTR_SENSITIVE, Bytes{'1', 0})});
    Bytes full = expect;
    // The digit comes from adding the value to '0', so 1 gives the bytes 0x31 and 0. The record
    // has to go in before VALUE_LEN, since the comparison is byte for byte.
    if (extractable < 2) {
      const Bytes e = rec(OBJ_ATTR_EXTRACTABLE, Bytes{static_cast<uint8_t>('0' + extractable), 0});
      full.insert(full.end(), e.begin(), e.end());
    }
    const Bytes vl = rec(OBJ_ATTR_VALUE_LEN, "32\n");
    full.insert(full.end(), vl.begin(), vl.end());
    EXPECT_EQ(hexs(t.get(), len), hexs(full.data(), full.size())) << "extractable " << int{extractable};
    EXPECT_EQ(count, extractable < 2 ? 15u : 14u);
  }
}

TEST(TemplateGolden, OwnerCountNineTakesTenBytes) {
  // Nine shared users and the owner make ten, the first owner count with two digits. Counts up to
  // nine fit the usual two bytes of digit and newline.
  const uint16_t users[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  template_params p = params(kFind, 4, KEY_TYPE_AES);
  p.users = users;
  p.user_count = 9;
  uint32_t len = 0;
  uint32_t count = 0;
  TemplatePtr t(CreateTemplate(&p, &len, &count));
  ASSERT_TRUE(t);
  // CLASS (10) KEY_TYPE (11) TOKEN (10), then the owner count: size 2, "10", and the users record
  // starting ten bytes on (the newline was overwritten by it).
  const size_t at = 10 + 11 + 10;
  EXPECT_EQ(hexs(t.get() + at, 10), "00000171000000023130");
  EXPECT_EQ(get32(t.get() + at + 10), 0x80000000u);
  // The value has 8 fixed bytes, 6 of them the "users:" prefix, followed by nine users of two
  // bytes each, 26 in all.
  EXPECT_EQ(get32(t.get() + at + 14), 8u + 18u);
  EXPECT_EQ(describe(t.get(), len), "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS='10' USERS(1,2,3,4,5,6,7,8,9) M=0 LABEL='k'");
}

TEST(TemplateGolden, ThreeSessionsSize21) {
  const uint32_t sessions[3] = {0x11, 0x22, 0x33};
  template_params p = params(kFind, 4, KEY_TYPE_AES);
  // Without token 0 the builder would leave the sessions out, and the search below would find
  // nothing.
  p.token = 0;
  p.sessions = sessions;
  p.session_count = 3;
  uint32_t len = 0;
  uint32_t count = 0;
  TemplatePtr t(CreateTemplate(&p, &len, &count));
  ASSERT_TRUE(t);
  // The value is the 7-byte prefix, a 2-byte count and three 4-byte sessions: 7 + 2 + 12 = 21. The
  // size is asserted first, so a mistake in the expected record is not taken for one in the
  // template.
  const Bytes want = rec(OBJ_ATTR_VENDOR_DEFINED,
                         cat({str("sessns:"), Bytes{0, 3}, be32b(0x11), be32b(0x22), be32b(0x33)}));
  ASSERT_EQ(want.size(), 8u + 21u);
  // The search is for the whole record, header included, so a wrong size field fails too.
  const std::string all = hexs(t.get(), len);
  EXPECT_NE(all.find(hexs(want.data(), want.size())), std::string::npos);
}

TEST(TemplateGolden, PublicExponentForms) {
  // Unwrapped RSA private key: 4 bytes big-endian; RSA public key: decimal text.
  uint32_t len = 0;
  uint32_t count = 0;
  TemplatePtr priv(SetTemplate3(0, kUnwrap, 3, KEY_TYPE_RSA, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1,
                                nullptr, 0, 0, 0, nullptr, 0, 65537, 0, 0, nullptr, 0, nullptr, 2, nullptr, &len,
                                &count));
  ASSERT_TRUE(priv);
  // 65537 is 0x00010001, hence the bytes 0, 1, 0, 1.
  const Bytes be = rec(OBJ_ATTR_PUBLIC_EXPONENT, Bytes{0, 1, 0, 1});
  EXPECT_NE(hexs(priv.get(), len).find(hexs(be.data(), be.size())), std::string::npos);
  // This call overwrites len, so the private template has to be checked before it, while len still
  // describes that template.
  TemplatePtr pub(SetTemplate3(0, kGen, 2, KEY_TYPE_RSA, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, nullptr,
                               0, 0, 2048, nullptr, 0, 65537, 0, 0, nullptr, 0, nullptr, 2, nullptr, &len, &count));
  ASSERT_TRUE(pub);
  const Bytes text = rec(OBJ_ATTR_PUBLIC_EXPONENT, "65537\n");
  EXPECT_EQ(text.size(), 8u + 6u);
  EXPECT_NE(hexs(pub.get(), len).find(hexs(text.data(), text.size())), std::string::npos);
}

TEST(TemplateGolden, CurveTravelsInModulusBits) {
  uint32_t len = 0;
  uint32_t count = 0;
  // The modulus size passed here is 0 and the curve is 415. Code that reads MODULUS_BITS must look
  // at the key type first, because for EC keys the number is a curve and not a size.
  TemplatePtr t(SetTemplate3(0, kGen, 2, KEY_TYPE_EC, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, nullptr, 0,
                             0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, 2, nullptr, &len, &count));
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(t.get(), len),
            "CLASS=2 WRAP=T KEY_TYPE=3 TOKEN=1 ACCESS=1 M=0 LABEL='k' VERIFY=T MODULUS_BITS=415");
}

TEST(TemplateGolden, LabelTooLongForTheBuffer) {
  // The label alone is shorter than the buffer, but its 8-byte header and the records before it
  // push the end past the limit.
  std::vector<uint8_t> label(4090, 'L');
  template_params p = params(kGen, 4, KEY_TYPE_AES);
  p.label = label.data();
  p.label_len = static_cast<uint32_t>(label.size());
  // Values other than zero make it visible if a failing call writes to its outputs.
  uint32_t len = 7;
  uint32_t count = 7;
  EXPECT_EQ(CreateTemplate(&p, &len, &count), nullptr);
  EXPECT_EQ(len, 7u);  // outputs untouched on failure
  // The longest label that still fits: it ends exactly at the value limit.
  template_params q = params(kFind, kAny, kAny);
  // With class, key type and token all left out, only the owner count and the M value come before
  // the label, which keeps the arithmetic below short.
  q.token = 0xFF;
  // The owner count takes 8 header bytes and 2 for "1\n". The M value takes 8 header bytes, the
  // 8-byte prefix and a 4-byte number.
  const uint32_t before = 10 + 20;  // owner count and M value
  // The limit for this value lies 8 bytes before the end of the buffer. In a 4096-byte buffer that
  // leaves 4096 - 8 - 30 - 8 = 4050 label bytes, which end at 30 + 8 + 4050 = 4088.
  std::vector<uint8_t> fit(VORLIN_TEMPLATE_BUFFER_SIZE - 8 - before - 8, 'x');
  q.label = fit.data();
  q.label_len = static_cast<uint32_t>(fit.size());
  TemplatePtr t(CreateTemplate(&q, &len, &count));
  ASSERT_TRUE(t);
  EXPECT_EQ(len, VORLIN_TEMPLATE_BUFFER_SIZE - 8);
  // One more byte would end at 4089, past the limit although still inside the buffer, so the build
  // has to fail.
  q.label_len += 1;
  EXPECT_EQ(CreateTemplate(&q, &len, &count), nullptr);
}

TEST(TemplateWriter, NothingWrittenPastTheBuffer) {
  // The writer's buffer is the first 4096 bytes of a larger block whose tail must stay intact.
  std::vector<uint8_t> block(VORLIN_TEMPLATE_BUFFER_SIZE + 64, 0);
  // The 64 marked bytes behind the buffer belong to the same allocation, so a write past the end
  // changes a mark that the loops below can detect.
  std::memset(block.data() + VORLIN_TEMPLATE_BUFFER_SIZE, 0xAA, 64);
  vorlin::tmpl::TemplateWriter w({block.data(), VORLIN_TEMPLATE_BUFFER_SIZE});
  // 4072 bytes and the 8-byte header bring the position to 4080, so 16 bytes of the buffer remain.
  std::vector<uint8_t> filler(4072, 'f');
  ASSERT_TRUE(w.bytes(OBJ_ATTR_LABEL, filler.data(), static_cast<uint32_t>(filler.size())));  // ends at 4080
  // "12345\n" would end at 4094: inside the buffer but past the value limit.
  EXPECT_FALSE(w.integer(OBJ_ATTR_VALUE_LEN, 12345));
  EXPECT_EQ(w.failure(), vorlin::tmpl::TemplateWriter::Failure::PastValueLimit);
  // By size alone this boolean would fit, ending at 4090, so its refusal can only come from the
  // earlier failure.
  EXPECT_FALSE(w.boolean(OBJ_ATTR_VERIFY, true));  // the failure is sticky
  // A refused record leaves the length and count as they were, so the records already written
  // still form a complete template.
  EXPECT_EQ(w.length(), 4080u);
  EXPECT_EQ(w.count(), 1u);
  for (size_t i = VORLIN_TEMPLATE_BUFFER_SIZE; i < block.size(); ++i) ASSERT_EQ(block[i], 0xAA) << i;

  vorlin::tmpl::TemplateWriter w2({block.data(), VORLIN_TEMPLATE_BUFFER_SIZE});
  // 4078 and the header end at 4086, leaving exactly the 10 bytes a boolean needs. The boolean is
  // accepted although it ends past 4088, so it is bounded by the end of the buffer and not by the
  // value limit that stops numbers and byte values.
  std::vector<uint8_t> big(4078, 'g');
  ASSERT_TRUE(w2.bytes(OBJ_ATTR_LABEL, big.data(), static_cast<uint32_t>(big.size())));  // ends at 4086
  EXPECT_TRUE(w2.boolean(OBJ_ATTR_SIGN, true));                                           // ends at 4096
  // The buffer is exactly full, so the reason reported is PastBuffer and not PastValueLimit as
  // above.
  EXPECT_FALSE(w2.boolean(OBJ_ATTR_VERIFY, true));
  EXPECT_EQ(w2.failure(), vorlin::tmpl::TemplateWriter::Failure::PastBuffer);
  for (size_t i = VORLIN_TEMPLATE_BUFFER_SIZE; i < block.size(); ++i) ASSERT_EQ(block[i], 0xAA) << i;
}

// --- Positional builders --------------------------------------------------------------------

TEST(SetTemplate4, DefaultsAndExtendedInputs) {
  uint32_t len = 0;
  uint32_t count = 0;
  // Private EC key on Ed25519 keeps derive unset; with extended inputs sign/verify bits come
  // from the ext record and derive replaces the default.
  TemplatePtr ed(SetTemplate4(0, kGen, 3, KEY_TYPE_EC, 1, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, kLabel, 1, nullptr,
                              0, 0, 0, nullptr, 0, 0, 1087, 0, nullptr, 0, nullptr, 2, nullptr, &len, &count));
  ASSERT_TRUE(ed);
  EXPECT_EQ(describe(ed.get(), len),
            "CLASS=3 DERIVE=0 UNWRAP=T KEY_TYPE=3 TOKEN=1 ACCESS=1 M=0 LABEL='k' SIGN=T PRIVATE=T SENSITIVE=T "
            "MODULUS_BITS=1087");
  // Fields not set below stay zero or null, so no unwrap template is given and none is expected in
  // the result.
  template_ext_params ext{};
  // This 0 takes the place of the DERIVE=1 that a generated AES key gets from SetTemplate3 when no
  // extended inputs are given.
  ext.derive = 0;
  ext.sign = 1;
  ext.verify = 0;
  ext.wrap_template = kSub;
  ext.wrap_template_len = 2;
  TemplatePtr aes(SetTemplate4(0, kGen, 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, kLabel, 1,
                               nullptr, 0, 16, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &ext, &len, &count));
  ASSERT_TRUE(aes);
  EXPECT_EQ(describe(aes.get(), len),
            "CLASS=4 DERIVE=0 WRAP=T UNWRAP=T SIGN=T VERIFY=F KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k' ENCRYPT=T "
            "DECRYPT=T PRIVATE=T SENSITIVE=T EXTRACTABLE=T VALUE_LEN=16 WRAP_TEMPLATE=0x055b");
}

TEST(SetTemplate4, MValueGate) {
  const uint16_t users[1] = {4};
  uint32_t len = 0;
  uint32_t count = 0;
  // The fields stand in the order use_key, m_value, but the call below passes the M value first
  // and the use-key value after it.
  struct Row {
    uint8_t use_key;
    uint32_t m_value;
    uint8_t user_count;
    bool ok;
  };
  // The owners are the shared users plus one. Use-key 9 is above the limit of 8. M value 2 would
  // fit two owners but fails with use-key 0, and passes with use-key 2. With one shared user a 3
  // in either place exceeds the two owners; the last two rows both carry it as the M value.
  for (const Row& r : {Row{0, 0, 0, true}, Row{9, 0, 0, false}, Row{0, 2, 1, false}, Row{2, 2, 1, true},
                       Row{3, 3, 1, false}, Row{2, 3, 1, false}}) {
    TemplatePtr t(SetTemplate4(0, kFind, 4, KEY_TYPE_AES, 1, nullptr, 0, users, r.user_count, r.m_value, r.use_key,
                               nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 2,
                               nullptr, &len, &count));
    EXPECT_EQ(t != nullptr, r.ok) << int{r.use_key} << " " << r.m_value << " " << int{r.user_count};
  }
  // SetTemplate3: one M value serves both; M 2 with one shared user passes, M 3 fails.
  TemplatePtr two(SetTemplate3(0, kFind, 4, KEY_TYPE_AES, 1, nullptr, 0, users, 1, 2, nullptr, 0, nullptr, 0, nullptr,
                               0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 2, nullptr, &len, &count));
  EXPECT_TRUE(two);
  TemplatePtr three(SetTemplate3(0, kFind, 4, KEY_TYPE_AES, 1, nullptr, 0, users, 1, 3, nullptr, 0, nullptr, 0,
                                 nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 2, nullptr, &len, &count));
  EXPECT_FALSE(three);
}

TEST(SetTemplate2, NoKcvNoExtended) {
  uint32_t len = 0;
  uint32_t count = 0;
  // The argument list has no KCV pair after the label and no ext pointer before the outputs.
  // Arguments copied from a SetTemplate3 call would therefore land in the wrong places.
  TemplatePtr t(SetTemplate2(0, kFind, 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, 0, 0,
                             nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 2, &len, &count));
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(t.get(), len), "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 M=0 LABEL='k'");
}

// One SetTemplate call. The rows vary only what decides which records appear; all other arguments
// are fixed in the test. 0xFF in token or user_count means not given.
struct BasicRow {
  const char* name;
  uint8_t op;
  uint32_t cls, kt;
  uint8_t token, user_count;
  bool label;
  const char* expect;
};

// SetTemplate follows rules of its own. Generate needs a key type, a token, an owner count and a
// label, while unwrap does without the label. The M value is written only when there are shared
// users, so the value 2 passed in each call shows up as M=2 in a single row. The KCV is written
// for generate too, unlike with CreateTemplate.
const BasicRow kBasicRows[] = {
    {"secret_aes_generate", kGen, 4, KEY_TYPE_AES, 1, 0, true,
     "CLASS=4 EXTRACTABLE=T WRAP=T UNWRAP=T KEY_TYPE=31 TOKEN=1 ACCESS=1 LABEL='k' KCV=0xd1d2d3 ENCRYPT=T DECRYPT=T "
     "PRIVATE=T SENSITIVE=T VALUE_LEN=24"},
    {"private_rsa_unwrap", kUnwrap, 3, KEY_TYPE_RSA, 1, 1, false,
     "CLASS=3 EXTRACTABLE=T KEY_TYPE=0 TOKEN=1 ACCESS=2 USERS(9) M=2 KCV=0xd1d2d3 SIGN=T DECRYPT=T PRIVATE=T "
     "SENSITIVE=T PUBLIC_EXPONENT=0x00010001 VENDOR=64 MODULUS_BITS=1024"},
    {"public_rsa_find", kFind, 2, KEY_TYPE_RSA, 0xFF, 0xFF, true,
     "CLASS=2 KEY_TYPE=0 LABEL='k' KCV=0xd1d2d3 VERIFY=T PUBLIC_EXPONENT=65537 VENDOR=64 MODULUS_BITS=1024 "
     "PRIME_BITS=16 PRIME=0xb1b2 BASE=0xc1"},
    {"other_class_rsa_create", kCreate, 9, KEY_TYPE_RSA, 1, 0, true,
     "CLASS=9 EXTRACTABLE=T KEY_TYPE=0 TOKEN=1 ACCESS=1 LABEL='k' KCV=0xd1d2d3 ENCRYPT=T DECRYPT=T"},
    {"generate_without_label", kGen, 4, KEY_TYPE_AES, 1, 0, false, "FAIL"},
    {"unwrap_without_label", kUnwrap, 4, KEY_TYPE_AES, 1, 0, false,
     "CLASS=4 EXTRACTABLE=T WRAP=T UNWRAP=T KEY_TYPE=31 TOKEN=1 ACCESS=1 KCV=0xd1d2d3 ENCRYPT=T DECRYPT=T PRIVATE=T "
     "SENSITIVE=T VALUE_LEN=24"},
    {"generate_without_owners", kGen, 4, KEY_TYPE_AES, 1, 0xFF, true, "FAIL"},
    {"generate_without_token", kGen, 4, KEY_TYPE_AES, 0xFF, 0, true, "FAIL"},
    {"generate_without_key_type", kGen, 4, kAny, 1, 0, true, "FAIL"},
};

class SetTemplateBasic : public ::testing::TestWithParam<BasicRow> {};

TEST_P(SetTemplateBasic, Records) {
  const BasicRow& r = GetParam();
  const uint16_t users[1] = {9};
  uint32_t len = 0;
  uint32_t count = 0;
  // Each row receives values for AES, RSA and prime parameters at once, so the expected text also
  // shows which of them must be ignored. A value length of 24, for instance, appears only for AES
  // secret keys.
  TemplatePtr t(SetTemplate(0, r.op, r.cls, r.kt, r.token, nullptr, 0, users, r.user_count, 2, nullptr, 0,
                            r.label ? kLabel : nullptr, r.label ? 1 : 0, kKcv, 3, 24, 1024, nullptr, 64, 65537, 0, 16,
                            kPrime, 1, kBase, &len, &count));
  EXPECT_EQ(t ? describe(t.get(), len) : "FAIL", r.expect);
}

INSTANTIATE_TEST_SUITE_P(Rows, SetTemplateBasic, ::testing::ValuesIn(kBasicRows),
                         [](const auto& tp) { return std::string(tp.param.name); });

// --- Key-attribute builder --------------------------------------------------------------------

struct KeyAttrRow {
  const char* name;
  uint8_t op;
  uint32_t cls;
  uint32_t kt;
  // The caller's attribute list in its original order. It may hold repeats and attributes the
  // builder does not take.
  std::vector<std::pair<uint32_t, Bytes>> list;
  bool with_ext;
  uint32_t rc;
  // Null in the rows that expect an error; the test returns before reading it.
  const char* expect;
};

// Packs the entries behind an Object header whose count equals the number of entries. Tests of a
// wrong count or size change the finished bytes afterwards.
Bytes list_of(const std::vector<std::pair<uint32_t, Bytes>>& entries) {
  Bytes recs;
  for (const auto& [t, v] : entries) {
    const Bytes r = rec(t, v);
    recs.insert(recs.end(), r.begin(), r.end());
  }
  return object_list(static_cast<uint32_t>(entries.size()), recs);
}

// In a key-attribute list a boolean is one raw byte, not the digit and NUL used in templates. The
// builder converts between them, and a two-byte '1', 0 in the list is not taken as a boolean.
const Bytes kOne{1};
const Bytes kZero{0};

// The builder takes attributes from the list as it reaches their places, so the output order is
// that of the template and not of the list. Generate fails if anything is left over: a LABEL,
// SENSITIVE for a public key, or a second SIGN after the first was taken. Find ignores leftovers.
// A raw 7 counts as true. The USERS record appears here even with no users, which CreateTemplate
// would leave out.
const KeyAttrRow kKeyAttrRows[] = {
    {"secret_generate_all_takeable", kGen, 4, KEY_TYPE_AES,
     {{OBJ_ATTR_MODIFIABLE, kZero}, {OBJ_ATTR_SENSITIVE, kOne}, {OBJ_ATTR_EXTRACTABLE, kZero}, {OBJ_ATTR_SIGN, kOne},
      {OBJ_ATTR_WRAP, kOne}, {OBJ_ATTR_DERIVE, kZero}, {OBJ_ATTR_TRUSTED, kOne}, {OBJ_ATTR_DESTROYABLE, kOne},
      {OBJ_ATTR_WRAP_WITH_TRUSTED, kZero}, {OBJ_ATTR_UNWRAP, kOne}, {OBJ_ATTR_ENCRYPT, kOne}, {OBJ_ATTR_VERIFY, kZero},
      {OBJ_ATTR_DECRYPT, kOne}, {OBJ_ATTR_PRIVATE, kOne}},
     true, 0,
     "CLASS=4 EXTRACTABLE=F TRUSTED=T WRAP_WITH_TRUSTED=F DESTROYABLE=T WRAP=T UNWRAP=T KEY_TYPE=31 TOKEN=1 ACCESS=1 "
     "USERS() M=0 LABEL='k' SIGN=T ENCRYPT=T VERIFY=F DECRYPT=T PRIVATE=T SENSITIVE=T VALUE_LEN=32 DERIVE=F "
     "MODIFIABLE=F WRAP_TEMPLATE=0x055b UNWRAP_TEMPLATE=0x066b6c"},
    {"public_generate_no_unwrap_template", kGen, 2, KEY_TYPE_RSA, {{OBJ_ATTR_VERIFY, kOne}}, true, 0,
     "CLASS=2 KEY_TYPE=0 TOKEN=1 ACCESS=1 USERS() M=0 LABEL='k' VERIFY=T PUBLIC_EXPONENT=3 MODULUS_BITS=1024 "
     "WRAP_TEMPLATE=0x055b"},
    {"private_generate_only_unwrap_template", kGen, 3, KEY_TYPE_EC, {{OBJ_ATTR_SENSITIVE, kOne}}, true, 0,
     "CLASS=3 KEY_TYPE=3 TOKEN=1 ACCESS=1 USERS() M=0 LABEL='k' SENSITIVE=T MODULUS_BITS=415 UNWRAP_TEMPLATE=0x066b6c"},
    {"public_sensitive_left_over", kGen, 2, KEY_TYPE_RSA, {{OBJ_ATTR_SENSITIVE, kOne}}, false,
     ERR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"label_not_takeable_generate", kGen, 4, KEY_TYPE_AES, {{OBJ_ATTR_LABEL, kOne}}, false,
     ERR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"label_left_over_find", kFind, 4, KEY_TYPE_AES, {{OBJ_ATTR_LABEL, kOne}}, false, 0,
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 USERS() M=0 LABEL='k' VALUE_LEN=32 KCV=0xd1d2d3"},
    {"two_byte_boolean_not_taken", kGen, 4, KEY_TYPE_AES, {{OBJ_ATTR_SIGN, Bytes{'1', 0}}}, false,
     ERR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"repeat_left_over", kGen, 4, KEY_TYPE_AES, {{OBJ_ATTR_SIGN, kOne}, {OBJ_ATTR_SIGN, kZero}}, false,
     ERR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"find_takes_private_and_modifiable", kFind, 4, KEY_TYPE_AES,
     {{OBJ_ATTR_SIGN, kOne}, {OBJ_ATTR_PRIVATE, Bytes{7}}, {OBJ_ATTR_MODIFIABLE, kOne}}, false, 0,
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 USERS() M=0 LABEL='k' PRIVATE=T VALUE_LEN=32 KCV=0xd1d2d3 MODIFIABLE=T"},
    {"find_with_ext", kFind, 4, KEY_TYPE_AES, {{OBJ_ATTR_MODIFIABLE, kZero}}, true, 0,
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 USERS() M=0 LABEL='k' VALUE_LEN=32 KCV=0xd1d2d3 EKCV=0xe1e2 DERIVE=1 "
     "MODIFIABLE=F WRAP_TEMPLATE=0x055b UNWRAP_TEMPLATE=0x066b6c"},
    {"empty_list", kGen, 4, KEY_TYPE_AES, {}, false, 0,
     "CLASS=4 KEY_TYPE=31 TOKEN=1 ACCESS=1 USERS() M=0 LABEL='k' VALUE_LEN=32"},
    {"secret_rsa_gate", kGen, 4, KEY_TYPE_RSA, {}, false, ERR_SET_TEMPLATE, nullptr},
    {"generate_without_key_type", kGen, 4, kAny, {}, false, ERR_SET_TEMPLATE, nullptr},
};

class KeyAttributeBuilder : public ::testing::TestWithParam<KeyAttrRow> {};

TEST_P(KeyAttributeBuilder, TakesFromTheList) {
  const KeyAttrRow& r = GetParam();
  const Bytes list = list_of(r.list);
  const uint32_t list_len = static_cast<uint32_t>(list.size());
  // The same extended inputs are prepared for each row but passed only if with_ext is set. The
  // rows then show which parts are used: EKCV, for example, appears for find and not for generate.
  template_ext_params ext{};
  ext.derive = 1;
  ext.ekcv = kEkcv;
  ext.ekcv_len = 2;
  ext.wrap_template = kSub;
  ext.wrap_template_len = 2;
  ext.unwrap_template = kSub2;
  ext.unwrap_template_len = 3;
  uint32_t len = 0;
  uint32_t count = 0;
  // The starting pointer is deliberately not null, so the null check on the error path proves that
  // the call itself cleared it.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  const uint32_t rc = SetTemplate3WithKeyAttributes(
      0, r.op, r.cls, r.kt, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, kKcv, 3, 32,
      r.kt == KEY_TYPE_RSA ? 1024 : 0, nullptr, 0, 3, r.kt == KEY_TYPE_EC ? 415 : 0, 0, nullptr, 0, nullptr,
      r.with_ext ? &ext : nullptr, &len, &count, list.data(), &list_len, &out);
  // Ownership is taken before any assertion can leave the test. This relies on a failing call
  // having set out to null.
  TemplatePtr t(out);
  ASSERT_EQ(rc, r.rc);
  if (rc) {
    EXPECT_EQ(out, nullptr);
    return;
  }
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(t.get(), len), r.expect);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyAttributeBuilder, ::testing::ValuesIn(kKeyAttrRows),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(KeyAttributeBuilder, ListBoundedByItsLength) {
  uint32_t len = 0;
  uint32_t count = 0;
  uint8_t* out = nullptr;
  // Each call frees its result at once and clears the pointer, so the cases share one variable and
  // only the code matters. Freeing null after a refusal has no effect.
  auto call = [&](const Bytes& list, const uint32_t* list_len) {
    const uint32_t rc = SetTemplate3WithKeyAttributes(0, kGen, 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, 0,
                                                      nullptr, 0, kLabel, 1, nullptr, 0, 16, 0, nullptr, 0, 0, 0, 0,
                                                      nullptr, 0, nullptr, nullptr, &len, &count, list.data(),
                                                      list_len, &out);
    std::free(out);
    out = nullptr;
    return rc;
  };
  // The list is a 12-byte header and one 9-byte record, 21 bytes in all.
  const Bytes good = list_of({{OBJ_ATTR_SIGN, kOne}});
  uint32_t n = static_cast<uint32_t>(good.size());
  EXPECT_EQ(call(good, &n), 0u);
  // No length: the list cannot be read safely.
  EXPECT_EQ(call(good, nullptr), ERR_ATTRIBUTE_TYPE_INVALID);
  // A length one byte short of the record.
  n = static_cast<uint32_t>(good.size() - 1);
  EXPECT_EQ(call(good, &n), ERR_ATTRIBUTE_TYPE_INVALID);
  // A record that claims more bytes than the list has.
  Bytes lying = good;
  // The first record starts after the 12-byte header, and byte 7 of it is the low byte of its
  // size. It now claims 64 value bytes where there is one.
  lying[12 + 7] = 0x40;
  n = static_cast<uint32_t>(lying.size());
  EXPECT_EQ(call(lying, &n), ERR_ATTRIBUTE_TYPE_INVALID);
  // A huge count: refused without reserving room for it.
  Bytes huge = good;
  // Bytes 4 to 7 of the Object header hold the record count, here set to the largest 32-bit
  // number.
  huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
  EXPECT_EQ(call(huge, &n), ERR_ATTRIBUTE_TYPE_INVALID);
  // Shorter than the Object header.
  n = 11;
  EXPECT_EQ(call(good, &n), ERR_ATTRIBUTE_TYPE_INVALID);
  // Bytes after the announced records (a second list following) are not read.
  Bytes two = cat({good, list_of({{OBJ_ATTR_LABEL, kOne}})});
  n = static_cast<uint32_t>(two.size());
  EXPECT_EQ(call(two, &n), 0u);
}

// --- Key-attribute list helpers ----------------------------------------------------------------

TEST(KeyAttrArray, ParseFindTake) {
  // The list has two SIGN entries with different values, so the order in which they are taken
  // shows, and a four-byte ENCRYPT value that cannot pass as a boolean.
  const Bytes list = list_of({{OBJ_ATTR_SIGN, kOne}, {OBJ_ATTR_ENCRYPT, Bytes{0, 0, 1, 0}}, {OBJ_ATTR_SIGN, kZero}});
  key_attr_array a{};
  // The entries are allocated for the caller, which must free them, as this test does before
  // reusing the array.
  ASSERT_EQ(init_keyattr_array(list.data(), static_cast<uint32_t>(list.size()), &a), 0u);
  ASSERT_EQ(a.count, 3u);
  EXPECT_EQ(a.entries[1].type, static_cast<uint32_t>(OBJ_ATTR_ENCRYPT));
  EXPECT_EQ(a.entries[1].size, 4u);
  // The bytes 0, 0, 1, 0 are read with the highest byte first and give 0x100.
  EXPECT_EQ(read_uint32_from_key_attr_buf(a.entries[1].value), 0x100u);
  uint32_t size = 0;
  const uint8_t* value = nullptr;
  // A hit returns the first match and overwrites its type with the taken mark, so the same search
  // does not find that entry again.
  ASSERT_TRUE(find_key_attribute(&a, OBJ_ATTR_SIGN, &size, &value));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(read_uint8_from_key_attr_buf(value), 1);
  EXPECT_EQ(a.entries[0].type, VORLIN_KEY_ATTR_TAKEN);
  // The second SIGN is found next.
  uint8_t rec_buf[10] = {};
  uint32_t count = 0;
  uint32_t pos = 0;
  // Writes at pos and moves both pos and count on. The raw 0 of the second SIGN becomes the digit
  // '0', 0x30, in the record.
  ASSERT_TRUE(set_bool_attribute_if_exists(OBJ_ATTR_SIGN, rec_buf, &count, &pos, &a));
  EXPECT_EQ(hexs(rec_buf, 10), "00000108000000023000");
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(pos, 10u);
  // Both SIGN entries are taken by now, so nothing is written, and pos stays at the end of the
  // 10-byte buffer.
  EXPECT_FALSE(set_bool_attribute_if_exists(OBJ_ATTR_SIGN, rec_buf, &count, &pos, &a));
  // A four-byte value is not a boolean: not written, not taken.
  EXPECT_FALSE(set_bool_attribute_if_exists(OBJ_ATTR_ENCRYPT, rec_buf, &count, &pos, &a));
  EXPECT_EQ(a.entries[1].type, static_cast<uint32_t>(OBJ_ATTR_ENCRYPT));
  EXPECT_FALSE(find_key_attribute(nullptr, OBJ_ATTR_SIGN, &size, &value));
  EXPECT_FALSE(find_key_attribute(&a, OBJ_ATTR_SIGN, nullptr, &value));
  std::free(a.entries);

  // A null list of length 0 is an empty list and not an error.
  EXPECT_EQ(init_keyattr_array(nullptr, 0, &a), 0u);
  EXPECT_EQ(a.count, 0u);
  // The missing byte is the value of the last record. The whole list is refused and entries is
  // null, so there is nothing to free.
  EXPECT_EQ(init_keyattr_array(list.data(), static_cast<uint32_t>(list.size() - 1), &a), ERR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(a.entries, nullptr);
}

// --- UpdateAttribute -----------------------------------------------------------------------------

TEST(UpdateAttribute, Cases) {
  // Records of 10, 12 and 10 bytes. The repeated LABEL shows that only the first match is changed.
  const Bytes base = cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_LABEL, "abcd"), rec(OBJ_ATTR_LABEL, "zz")});
  struct Row {
    const char* name;
    Bytes tmpl;
    uint32_t type;
    Bytes value;
    uint32_t rc;
    Bytes after;
  };
  Bytes lying = base;
  // After the first header only 24 of the 32 bytes are left, so the walk cannot get past this
  // record to a LABEL.
  lying[7] = 0x70;  // the first record claims 112 value bytes
  // A shorter value replaces the start of the old one and leaves the rest and the size field
  // alone, so "XY" over "abcd" gives "XYcd". A longer value is refused, since the records behind
  // it cannot move. A type that is absent and a walk stopped by a bad size give the same code.
  const Row rows[] = {
      {"first_of_type", base, OBJ_ATTR_LABEL, str("XY"), 0,
       cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_LABEL, "XYcd"), rec(OBJ_ATTR_LABEL, "zz")})},
      {"whole_value", base, OBJ_ATTR_CLASS, str("3\n"), 0,
       cat({rec(OBJ_ATTR_CLASS, "3\n"), rec(OBJ_ATTR_LABEL, "abcd"), rec(OBJ_ATTR_LABEL, "zz")})},
      {"absent_type", base, OBJ_ATTR_ID, str("1"), ERR_DATA_LEN_RANGE, base},
      {"value_longer_than_record", base, OBJ_ATTR_CLASS, str("123"), ERR_INVALID_MEMCPY_OP, base},
      {"lying_size", lying, OBJ_ATTR_LABEL, str("q"), ERR_DATA_LEN_RANGE, lying},
      {"short_template", Bytes(7, 0), OBJ_ATTR_CLASS, str("1"), ERR_INVALID_INPUT, Bytes(7, 0)},
  };
  for (const Row& r : rows) {
    // The update writes in place, so each row works on its own copy.
    Bytes t = r.tmpl;
    EXPECT_EQ(UpdateAttribute(t.data(), static_cast<uint32_t>(t.size()), r.type, r.value.data(),
                              static_cast<uint32_t>(r.value.size())),
              r.rc)
        << r.name;
    // The whole template is compared, which also shows that a refused update changed nothing.
    EXPECT_EQ(t, r.after) << r.name;
  }
  // The CLASS record fills the first 10 bytes, so a stated length of 11 leaves one byte, too few
  // for the header of the LABEL record.
  Bytes t = base;
  EXPECT_EQ(UpdateAttribute(nullptr, 20, OBJ_ATTR_CLASS, t.data(), 1), ERR_INVALID_INPUT);
  EXPECT_EQ(UpdateAttribute(t.data(), 20, OBJ_ATTR_CLASS, nullptr, 1), ERR_INVALID_INPUT);
  // A record that lies inside the stated length is found; one beyond it is not.
  EXPECT_EQ(UpdateAttribute(t.data(), 11, OBJ_ATTR_LABEL, t.data(), 1), ERR_DATA_LEN_RANGE);
}

// --- Walker ----------------------------------------------------------------------------------

TEST(RecordWalker, BoundsAndCounts) {
  using vorlin::tmpl::RecordWalker;
  using vorlin::tmpl::WalkError;
  // 9 and 8 bytes. The second record has no value at all, which is valid.
  const Bytes two = cat({rec(1, "a"), rec(2, "")});
  // Returns the walk's result, a record count or an error, along with the types visited. Without n
  // the records must fill the range exactly.
  auto walk = [](const Bytes& b, std::optional<uint32_t> n) {
    std::vector<uint32_t> types;
    auto r = vorlin::tmpl::for_each_record(RecordWalker(std::span<const uint8_t>(b), n), [&](const auto& rec) {
      types.push_back(rec.type);
      return true;
    });
    return std::make_pair(r, types);
  };
  auto [r1, t1] = walk(two, std::nullopt);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, 2u);
  EXPECT_EQ(t1, (std::vector<uint32_t>{1, 2}));
  // Trailing bytes that cannot hold a header, and a size past the end.
  Bytes tail = two;
  tail.push_back(0);
  EXPECT_EQ(walk(tail, std::nullopt).first, std::unexpected(WalkError::Overrun));
  Bytes lying = two;
  // The first record now takes 10 of the 17 bytes, including one from the next header. The 7 bytes
  // left cannot hold a header.
  lying[7] = 2;
  EXPECT_EQ(walk(lying, std::nullopt).first, std::unexpected(WalkError::Overrun));
  // With a count: stops after it whatever follows; a range too short for it overruns.
  EXPECT_EQ(walk(tail, 1u).first, 1u);
  EXPECT_EQ(walk(two, 3u).first, std::unexpected(WalkError::Overrun));
  EXPECT_EQ(walk(Bytes{}, std::nullopt).first, 0u);
  EXPECT_EQ(walk(Bytes{}, 0u).first, 0u);
  // Size fields near 2^32 do not wrap the bounds check.
  Bytes wrap = rec(1, "abc");
  // The size becomes 0xFFFFFFFC. Added to the 8-byte header in 32 bits it would wrap to 4 and seem
  // to fit the 11 bytes present.
  wrap[4] = wrap[5] = wrap[6] = 0xFF;
  wrap[7] = 0xFC;
  EXPECT_EQ(walk(wrap, std::nullopt).first, std::unexpected(WalkError::Overrun));
  // The value reader only reads the value's bytes.
  const uint8_t digits[] = {'1', '2', '3'};
  // Two of the three digits belong to the value, so the result is 12. The value needs no
  // terminator, because its length ends it.
  EXPECT_EQ(vorlin::tmpl::read_decimal({digits, 2}), 12);
  // Leading blanks and one sign are skipped, and reading ends at the first character that is not a
  // digit.
  EXPECT_EQ(vorlin::tmpl::read_decimal(str(" \t-42x")), -42);
  EXPECT_EQ(vorlin::tmpl::read_decimal(str("+7")), 7);
  EXPECT_EQ(vorlin::tmpl::read_decimal(str("x1")), 0);
  // Numbers outside the 32-bit range stop at its nearest end instead of wrapping, so an oversized
  // value cannot turn into a small valid one.
  EXPECT_EQ(vorlin::tmpl::read_decimal(str("99999999999")), INT32_MAX);
  EXPECT_EQ(vorlin::tmpl::read_decimal(str("-99999999999")), INT32_MIN);
}

// --- Name tables -----------------------------------------------------------------------------

TEST(AttributeNames, TablesAgree) {
  std::set<uint32_t> numbers;
  std::set<std::string> names;
  size_t n_rows = 0;
  for (const auto& row : vorlin::tmpl::attribute_rows()) {
    // insert reports false for a value already present, so a number or name used in two rows fails
    // here and the row's name is printed.
    EXPECT_TRUE(numbers.insert(row.type).second) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Each row states separately whether its name can be looked up and whether its number can be
    // turned back into a name. A row may support one direction only, and the other must then give
    // the "unknown" answer.
    if (row.in_names) {
      EXPECT_EQ(attr_name_to_type(row.name), row.type) << row.name;
      ++n_rows;
    } else {
      EXPECT_EQ(attr_name_to_type(row.name), VORLIN_UNKNOWN_ATTRIBUTE) << row.name;
    }
    EXPECT_STREQ(attr_type_to_name(row.type), row.in_types ? row.name : "INVALID_ATTRIBUTE");
  }
  // 72 rows in all, 57 of them found by name. Adding or removing an attribute means changing these
  // totals along with the table.
  EXPECT_EQ(numbers.size(), 72u);
  EXPECT_EQ(n_rows, 57u);
  // Lookup by name is exact: a trailing blank, a different case or a null name gives the same
  // unknown number.
  EXPECT_EQ(attr_name_to_type("OBJ_ATTR_LABEL "), 0x11111111u);
  EXPECT_EQ(attr_name_to_type("obj_attr_label"), 0x11111111u);
  EXPECT_EQ(attr_name_to_type(nullptr), 0x11111111u);
  EXPECT_STREQ(attr_type_to_name(0x12345), "INVALID_ATTRIBUTE");
  EXPECT_EQ(static_cast<uint32_t>(OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE), 0xF0000010u);
  EXPECT_EQ(static_cast<uint32_t>(KEY_TYPE_ANY), 0xFFFFFFFFu);
}

}  // namespace
