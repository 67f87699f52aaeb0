// Template checks: the whole-template check by class, key type and operation, duplicates,
// sub-templates, M values and the pre-generation cache template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template_test_util.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_check.h"

namespace {

using namespace vorlin::test;

// Booleans are written as a digit and a NUL, two bytes in all, while numbers such as a class are
// decimal text ending in a newline. The checks read both forms as decimal numbers, so some rows
// below give a boolean as "0\n" and expect the same result.
const Bytes kT{'1', 0};
const Bytes kF{'0', 0};

Bytes cls(int c) { return rec(OBJ_ATTR_CLASS, std::to_string(c) + "\n"); }
Bytes kt(int t) { return rec(OBJ_ATTR_KEY_TYPE, std::to_string(t) + "\n"); }
Bytes attr(uint32_t type, const std::string& v) { return rec(type, v); }
// Vendor records share one attribute type, so the text prefix at the start of the value tells them
// apart. vendor("m_value:", be32b(1)) has an 8-byte prefix and a 4-byte number, which makes 12
// value bytes.
Bytes vendor(const std::string& prefix, const Bytes& rest = {}) {
  return rec(OBJ_ATTR_VENDOR_DEFINED, cat({str(prefix), rest}));
}

// An AES sub-template (Object-headed) with extra records.
Bytes sub(uint32_t count, const Bytes& records) { return object_list(count, records); }

constexpr uint8_t kGen = TEMPLATE_OP_GENERATE;
constexpr uint8_t kCreate = TEMPLATE_OP_CREATE;
constexpr uint8_t kFind = TEMPLATE_OP_FIND;
constexpr uint8_t kUnwrap = TEMPLATE_OP_UNWRAP;
constexpr uint8_t kDerive = TEMPLATE_OP_DERIVE;
constexpr uint8_t kSet = TEMPLATE_OP_SET_ATTRIBUTE;

// One template, the operation it is checked for and the exact code expected. The code matters as
// much as the refusal: a repeated LABEL gives RET_INVALID_INPUT but a repeated SPLITTABLE gives
// ERR_INVALID_INPUT, so the two constants are not interchangeable.
struct Row {
  const char* name;
  Bytes tmpl;
  uint8_t op;
  uint32_t rc;
};

// A sub-template that passes its own checks, as wrap_1_with_wrap_template shows. In the rows that
// pair it with WRAP or UNWRAP set to 0, the refusal therefore comes from that contradiction and
// not from the sub-template. The count 3 must match the records that follow it.
const Bytes kAesSub = sub(3, cat({cls(4), kt(31), attr(OBJ_ATTR_VALUE_LEN, "32\n")}));

// Rows often come in pairs that differ in one point, which shows what decides the result. LOCAL 0
// on a secret key is refused for generate and accepted for create. Exponent 0 is refused for an
// RSA public key, accepted for EC, and refused again when no key type is given, because the key
// then counts as RSA. Class 9 with two TOKEN records gives the duplicate code instead of the class
// code, so duplicates must be looked for before the class range.
std::vector<Row> rows() {
  // Numbers saturate instead of wrapping: 4294967297 is 2^32 + 1 and would become a valid 1 in 32
  // bits, yet the row expects a refusal. Text without digits reads as 0, so "yes" fails where 0 is
  // not allowed. In a sub-template the announced count decides what is read: type 7 is refused
  // with count 1 but goes unnoticed with count 0, and count 5 over a single record is an error,
  // except for find, which does not look inside.
  return {
      // Duplicates and their two codes.
      {"two_labels", cat({cls(4), attr(OBJ_ATTR_LABEL, "a"), attr(OBJ_ATTR_LABEL, "b")}), kFind, RET_INVALID_INPUT},
      {"two_splittable", cat({cls(4), attr(OBJ_ATTR_SPLITTABLE, "1"), attr(OBJ_ATTR_SPLITTABLE, "1")}), kFind,
       ERR_INVALID_INPUT},
      {"two_is_split", cat({attr(OBJ_ATTR_IS_SPLIT, "1"), attr(OBJ_ATTR_IS_SPLIT, "0")}), kFind, ERR_INVALID_INPUT},
      {"two_cmac_kcv", cat({attr(OBJ_ATTR_CMAC_KCV, "1"), attr(OBJ_ATTR_CMAC_KCV, "0")}), kFind, ERR_INVALID_INPUT},
      {"two_ekcv", cat({attr(OBJ_ATTR_EKCV, "1"), attr(OBJ_ATTR_EKCV, "0")}), kFind, ERR_INVALID_INPUT},
      {"two_sign_recover", cat({attr(OBJ_ATTR_SIGN_RECOVER, "1"), attr(OBJ_ATTR_SIGN_RECOVER, "0")}), kFind,
       RET_INVALID_INPUT},
      {"two_values_not_checked", cat({cls(4), attr(OBJ_ATTR_VALUE, "a"), attr(OBJ_ATTR_VALUE, "b")}), kFind, 0},
      {"users_and_sessions", cat({vendor("users:"), vendor("sessns:")}), kFind, 0},
      {"two_users", cat({vendor("users:", {0, 0, 0, 1}), vendor("users:")}), kFind, RET_INVALID_INPUT},
      {"m_value_record_and_attribute", cat({vendor("m_value:", be32b(1)), attr(OBJ_ATTR_M_VALUE, "1")}), kFind,
       RET_INVALID_INPUT},
      {"m_value2_and_use_key", cat({attr(OBJ_ATTR_USE_KEY_MVALUE, "1"), vendor("m_value2:", be32b(1))}), kFind,
       RET_INVALID_INPUT},
      {"m_value_and_m_value2", cat({vendor("m_value:", be32b(1)), vendor("m_value2:", be32b(1))}), kFind, 0},
      {"two_other_vendor", cat({vendor("crt"), vendor("x")}), kFind, RET_INVALID_INPUT},
      {"duplicate_before_class_check", cat({cls(9), attr(OBJ_ATTR_TOKEN, "1\n"), attr(OBJ_ATTR_TOKEN, "1\n")}), kGen,
       RET_INVALID_INPUT},
      // Empty templates and the class range.
      {"empty_find", {}, kFind, 0},
      {"empty_generate", {}, kGen, ERR_INVALID_INPUT},
      {"class_9_find", cls(9), kFind, 0},
      {"class_9_generate", cls(9), kGen, ERR_INVALID_INPUT},
      {"no_class_create", kt(31), kCreate, ERR_INVALID_INPUT},
      // Private keys.
      {"private_sensitive_0_generate", cat({cls(3), kt(0), attr(OBJ_ATTR_SENSITIVE, "0\n")}), kGen, ERR_INVALID_INPUT},
      {"private_sensitive_0_unwrap", cat({cls(3), kt(0), attr(OBJ_ATTR_SENSITIVE, "0\n")}), kUnwrap, ERR_INVALID_INPUT},
      {"private_sensitive_0_derive", cat({cls(3), kt(3), rec(OBJ_ATTR_SENSITIVE, kF)}), kDerive, ERR_INVALID_INPUT},
      {"private_sensitive_1", cat({cls(3), kt(0), rec(OBJ_ATTR_SENSITIVE, kT)}), kGen, 0},
      {"private_extractable_2", cat({cls(3), kt(0), attr(OBJ_ATTR_EXTRACTABLE, "2\n")}), kGen, ERR_INVALID_INPUT},
      {"private_encrypt_set", cat({cls(3), kt(0), rec(OBJ_ATTR_ENCRYPT, kT)}), kSet, ERR_INVALID_INPUT},
      {"private_wrap_set_0", cat({cls(3), kt(0), rec(OBJ_ATTR_WRAP, kF)}), kSet, 0},
      {"private_verify_generate", cat({cls(3), kt(0), rec(OBJ_ATTR_VERIFY, kT)}), kGen, 0},
      {"private_private_0", cat({cls(3), kt(0), rec(OBJ_ATTR_PRIVATE, kF)}), kGen, ERR_INVALID_INPUT},
      // Secret keys.
      {"secret_extractable_2", cat({cls(4), kt(31), attr(OBJ_ATTR_EXTRACTABLE, "2\n")}), kGen, ERR_INVALID_INPUT},
      {"secret_extractable_1", cat({cls(4), kt(31), rec(OBJ_ATTR_EXTRACTABLE, kT)}), kGen, 0},
      {"secret_sensitive_0", cat({cls(4), kt(31), rec(OBJ_ATTR_SENSITIVE, kF)}), kCreate, ERR_INVALID_INPUT},
      {"secret_encrypt_set", cat({cls(4), kt(31), rec(OBJ_ATTR_ENCRYPT, kT)}), kSet, 0},
      {"secret_local_0_generate", cat({cls(4), kt(31), rec(OBJ_ATTR_LOCAL, kF)}), kGen, ERR_INVALID_INPUT},
      {"secret_local_0_create", cat({cls(4), kt(31), rec(OBJ_ATTR_LOCAL, kF)}), kCreate, 0},
      // Public keys.
      {"public_decrypt_set", cat({cls(2), kt(0), rec(OBJ_ATTR_DECRYPT, kT)}), kSet, ERR_INVALID_INPUT},
      {"public_decrypt_generate", cat({cls(2), kt(0), rec(OBJ_ATTR_DECRYPT, kT)}), kGen, 0},
      {"public_sign_set_0", cat({cls(2), kt(0), rec(OBJ_ATTR_SIGN, kF)}), kSet, 0},
      {"public_rsa_exponent_0", cat({cls(2), kt(0), attr(OBJ_ATTR_PUBLIC_EXPONENT, "0\n")}), kCreate, ERR_INVALID_INPUT},
      {"public_rsa_exponent_negative", cat({cls(2), kt(0), attr(OBJ_ATTR_PUBLIC_EXPONENT, "-3\n")}), kCreate,
       ERR_INVALID_INPUT},
      {"public_rsa_exponent_65537", cat({cls(2), kt(0), attr(OBJ_ATTR_PUBLIC_EXPONENT, "65537\n")}), kCreate, 0},
      {"public_ec_exponent_0", cat({cls(2), kt(3), attr(OBJ_ATTR_PUBLIC_EXPONENT, "0\n")}), kCreate, 0},
      {"public_no_key_type_is_rsa", cat({cls(2), attr(OBJ_ATTR_PUBLIC_EXPONENT, "0\n")}), kCreate, ERR_INVALID_INPUT},
      {"public_extractable_0", cat({cls(2), kt(3), rec(OBJ_ATTR_EXTRACTABLE, kF)}), kGen, ERR_INVALID_INPUT},
      {"public_private_0", cat({cls(2), kt(3), rec(OBJ_ATTR_PRIVATE, kF)}), kGen, ERR_INVALID_INPUT},
      // Values read as decimal numbers.
      {"value_with_blanks_and_sign", cat({cls(3), kt(0), attr(OBJ_ATTR_SENSITIVE, " +1")}), kGen, 0},
      {"value_digits_then_text", cat({cls(3), kt(0), attr(OBJ_ATTR_SENSITIVE, "1abc")}), kGen, 0},
      {"value_without_digits_reads_0", cat({cls(3), kt(0), attr(OBJ_ATTR_SENSITIVE, "yes")}), kGen, ERR_INVALID_INPUT},
      {"value_huge_saturates", cat({cls(4), kt(31), attr(OBJ_ATTR_SENSITIVE, "4294967297")}), kGen, ERR_INVALID_INPUT},
      {"class_as_text_with_blank", cat({attr(OBJ_ATTR_CLASS, " 4"), kt(31)}), kGen, 0},
      // Wrap and unwrap consistency, sub-templates.
      {"wrap_0_with_wrap_template", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP, kF), rec(OBJ_ATTR_WRAP_TEMPLATE, kAesSub)}),
       kGen, ERR_INVALID_INPUT},
      {"wrap_1_with_wrap_template", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP, kT), rec(OBJ_ATTR_WRAP_TEMPLATE, kAesSub)}),
       kGen, 0},
      {"unwrap_0_with_unwrap_template",
       cat({cls(4), kt(31), rec(OBJ_ATTR_UNWRAP_TEMPLATE, kAesSub), rec(OBJ_ATTR_UNWRAP, kF)}), kGen, ERR_INVALID_INPUT},
      {"wrap_0_without_template", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP, kF)}), kGen, 0},
      {"sub_value_len_801",
       cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(3, cat({cls(4), kt(31), attr(OBJ_ATTR_VALUE_LEN, "801\n")})))}),
       kGen, RET_INVALID_INPUT},
      {"sub_value_len_0",
       cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(2, cat({cls(4), attr(OBJ_ATTR_VALUE_LEN, "0\n")})))}), kGen,
       RET_INVALID_INPUT},
      {"sub_modulus_bits",
       cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(3, cat({cls(4), kt(31), attr(OBJ_ATTR_MODULUS_BITS, "1\n")})))}),
       kGen, RET_INVALID_INPUT},
      {"sub_never_extractable",
       cat({cls(4), kt(31), rec(OBJ_ATTR_UNWRAP_TEMPLATE, sub(2, cat({kt(31), rec(OBJ_ATTR_NEVER_EXTRACTABLE, kF)})))}),
       kGen, RET_INVALID_INPUT},
      {"sub_class_2", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(1, cls(2)))}), kGen, RET_INVALID_INPUT},
      {"sub_rsa_private", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(2, cat({cls(3), kt(0)})))}), kGen, 0},
      {"sub_rsa_secret_class", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(2, cat({cls(4), kt(0)})))}), kGen,
       RET_INVALID_INPUT},
      {"sub_aes_private_class", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(2, cat({cls(3), kt(31)})))}), kGen,
       RET_INVALID_INPUT},
      {"sub_type_only_modulus_bits",
       cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(2, cat({kt(16), attr(OBJ_ATTR_MODULUS_BITS, "8\n")})))}),
       kGen, RET_INVALID_INPUT},
      {"sub_unknown_key_type", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(1, kt(7)))}), kGen, RET_INVALID_INPUT},
      {"sub_class_only", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(1, cls(3)))}), kGen, 0},
      {"sub_empty_value", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, Bytes{})}), kGen, 0},
      {"sub_count_0", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(0, kt(7)))}), kGen, 0},
      {"sub_short_header", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, Bytes{0, 0, 0})}), kGen, ERR_INVALID_INPUT},
      {"sub_count_beyond_records", cat({cls(4), kt(31), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(5, kt(31)))}), kGen,
       ERR_INVALID_INPUT},
      {"sub_not_checked_for_find", cat({cls(4), rec(OBJ_ATTR_WRAP_TEMPLATE, sub(5, kt(31)))}), kFind, 0},
  };
}

// The instantiation prefix makes this suite Rows/ValidateTemplate, so the plain tests below can
// use the name ValidateTemplate without mixing fixtures.
class ValidateTemplate : public ::testing::TestWithParam<Row> {};

TEST_P(ValidateTemplate, Result) {
  const Row& r = GetParam();
  // The count starts at a value other than zero and is not compared here; these rows check the
  // return code alone.
  uint32_t count = 0xEEEE;
  const uint8_t dummy = 0;
  // data() of an empty vector may be null. The dummy byte gives the empty rows a real pointer, so
  // they test zero length and not a null template.
  const uint8_t* data = r.tmpl.empty() ? &dummy : r.tmpl.data();
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(r.tmpl.size()), data, &count, r.op), r.rc);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ValidateTemplate, ::testing::ValuesIn(rows()),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(ValidateTemplate, CountsRecordsAndRefusesOverruns) {
  // Four records of 10, 11, 11 and 10 bytes, 42 in all. The count expected below is the number of
  // records, not of bytes.
  const Bytes t = cat({cls(4), kt(31), attr(OBJ_ATTR_VALUE_LEN, "16\n"), rec(OBJ_ATTR_SENSITIVE, kT)});
  uint32_t count = 0;
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(t.size()), t.data(), &count, kGen), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(validateTemplateFromUser(static_cast<uint32_t>(t.size()), t.data(), 99, &count, kFind), 0u);
  // Zero length passes for find even with a valid pointer, and the count is set to 0, replacing
  // the 4 left by the earlier calls.
  EXPECT_EQ(validate_template_from_user_ext(0, t.data(), &count, kFind), 0u);
  EXPECT_EQ(count, 0u);
  // A length that ends inside a record, a record that claims more than is there, trailing bytes.
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(t.size() - 1), t.data(), &count, kFind), ERR_INVALID_INPUT);
  Bytes lying = t;
  // Byte 7 is the low byte of the first record's size. The record now claims 255 value bytes where
  // 34 are left after its header.
  lying[7] = 0xFF;
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(lying.size()), lying.data(), &count, kGen),
            ERR_INVALID_INPUT);
  // Three bytes cannot hold the 8-byte type and size header.
  EXPECT_EQ(validateTemplateFromUser2(3, t.data(), &count, kFind), ERR_INVALID_INPUT);
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(t.size()), nullptr, &count, kGen), ERR_INVALID_INPUT);
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(t.size()), t.data(), nullptr, kGen), ERR_INVALID_INPUT);
}

TEST(ValidateTemplate, Messages) {
  const Bytes dup = cat({attr(OBJ_ATTR_LABEL, "a"), attr(OBJ_ATTR_LABEL, "b")});
  uint32_t count = 0;
  // Only one stderr capture can be open at a time, so each one starts just before its call and is
  // closed by GetCapturedStderr before the next begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(dup.size()), dup.data(), &count, kFind), RET_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\tOBJ_ATTR_LABEL repeated in the template\n");
  // The two bodies differ, so the repeat is recognised by the "users:" prefix alone. It is
  // reported twice, first with the prefix and then by the general message for a repeated
  // attribute.
  const Bytes users = cat({vendor("users:", {0, 0, 0, 5}), vendor("users:")});
  testing::internal::CaptureStderr();
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(users.size()), users.data(), &count, kFind),
            RET_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n\tOBJ_ATTR_VENDOR_DEFINED has duplicate users:\n\n\tOBJ_ATTR_VENDOR_DEFINED repeated in the template\n");
  const Bytes pub = cat({cls(2), kt(0), rec(OBJ_ATTR_DECRYPT, kT)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(pub.size()), pub.data(), &count, kSet), ERR_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n\tHSM doesn't support OBJ_ATTR_DECRYPT value 1 for Public key type 0x0\n");
  // The value 2 lies outside 0 and 1. Unlike the other messages here, the one expected below has
  // no closing newline.
  const Bytes ext = cat({cls(4), kt(31), attr(OBJ_ATTR_EXTRACTABLE, "2\n")});
  testing::internal::CaptureStderr();
  EXPECT_EQ(validateTemplateFromUser2(static_cast<uint32_t>(ext.size()), ext.data(), &count, kGen), ERR_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\tERROR: This attribute can only take a boolean value.");
}

TEST(ValidateAttribute, SingleRecordForms) {
  const Bytes sens = rec(OBJ_ATTR_SENSITIVE, kF);
  // The numbers after the length are the class and the key type. The same SENSITIVE 0 record is
  // refused for a private key (3), accepted for a public key (2) and refused for class 1, which
  // lies outside the range 2 to 4.
  EXPECT_EQ(template_validate_attribute(sens.data(), static_cast<uint32_t>(sens.size()), 3, 0, kGen), ERR_INVALID_INPUT);
  EXPECT_EQ(template_validate_attribute(sens.data(), static_cast<uint32_t>(sens.size()), 2, 0, kGen), 0u);
  EXPECT_EQ(template_validate_attribute(sens.data(), static_cast<uint32_t>(sens.size()), 1, 0, kGen), ERR_INVALID_INPUT);
  // The record must lie inside the stated length.
  EXPECT_EQ(template_validate_attribute(sens.data(), static_cast<uint32_t>(sens.size() - 1), 2, 0, kGen),
            ERR_INVALID_INPUT);
  EXPECT_EQ(template_validate_attribute(nullptr, 10, 2, 0, kGen), ERR_INVALID_INPUT);
  const Bytes priv = rec(OBJ_ATTR_PRIVATE, kF);
  EXPECT_EQ(validate_common_attribute(priv.data(), static_cast<uint32_t>(priv.size()), kFind), ERR_INVALID_INPUT);
  const Bytes local = rec(OBJ_ATTR_LOCAL, kF);
  // LOCAL 0 contradicts an operation that generates the key, so generate refuses it while unwrap
  // accepts it.
  EXPECT_EQ(validate_common_attribute(local.data(), static_cast<uint32_t>(local.size()), kGen), ERR_INVALID_INPUT);
  EXPECT_EQ(validate_common_attribute(local.data(), static_cast<uint32_t>(local.size()), kUnwrap), 0u);
  EXPECT_EQ(is_valid_bool_attr_value(0, 0, 0), 0u);
  EXPECT_EQ(is_valid_bool_attr_value(0, 1, 0), 0u);
  // The test is for exactly 0 or 1, not for zero against nonzero, so -1 is refused.
  EXPECT_EQ(is_valid_bool_attr_value(0, -1, 0), ERR_INVALID_INPUT);
  // This check takes the sub-template value itself, beginning at its Object header, without the
  // record header that would surround it in a template.
  EXPECT_EQ(validate_wrap_unwrap_template(OBJ_ATTR_WRAP_TEMPLATE, kAesSub.data(), static_cast<uint32_t>(kAesSub.size())),
            0u);
  // A null pointer with length 0 counts as an empty sub-template and passes. One byte cut from a
  // real one, as below, leaves its last record incomplete and is refused.
  EXPECT_EQ(validate_wrap_unwrap_template(OBJ_ATTR_WRAP_TEMPLATE, nullptr, 0), 0u);
  EXPECT_EQ(validate_wrap_unwrap_template(OBJ_ATTR_WRAP_TEMPLATE, kAesSub.data(),
                                          static_cast<uint32_t>(kAesSub.size() - 1)),
            ERR_INVALID_INPUT);
}

TEST(ArgumentChecks, ClassTypeAndMValue) {
  // These argument checks return 1 for valid and 0 for invalid, the reverse of the template
  // checks, where 0 is success.
  for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(validate_key_class_arg(c), (c >= 2 && c <= 4) ? 1 : 0) << c;
  EXPECT_EQ(validate_key_class_arg(0xFFFFFFFFu), 1);
  for (uint32_t t = 0; t < 0x40; ++t) {
    // The loop covers 0 to 0x3F, so the gaps are tested as well: 2, 0x11 and 0x14 are refused
    // although their neighbours are accepted.
    const bool ok = t == 0 || t == 1 || t == 3 || t == 0x10 || t == 0x12 || t == 0x13 || t == 0x15 || t == 0x1F;
    EXPECT_EQ(validate_key_type_arg(t), ok ? 1 : 0) << t;
  }
  EXPECT_EQ(validate_key_type_arg(0xFFFFFFFFu), 1);
  // The wildcard is the exact value 0xFFFFFFFF; having the top bit set is not enough.
  EXPECT_EQ(validate_key_type_arg(0x80000000u), 0);
  struct M {
    uint8_t use_key, m;
    uint32_t rc;
  };
  // A use_key of 8 is the highest accepted and 9 is refused. A use_key of 0 passes together with m
  // 0 but not with m 2, so the two values must be judged together.
  for (const M& r : {M{0, 0, 0}, M{8, 3, 0}, M{1, 0, 0}, M{9, 0, RET_ERROR}, M{0, 2, RET_ERROR}, M{255, 1, RET_ERROR}})
    EXPECT_EQ(validate_usekey_mvalue(r.use_key, r.m, 0), r.rc) << int{r.use_key} << " " << int{r.m};
  testing::internal::CaptureStderr();
  (void)validate_usekey_mvalue(9, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n Error: Valid range for USE_KEY m_value is 1..8 \r\n");
}

TEST(PregenCacheTemplate, CurvesOnceEach) {
  uint32_t count = 0;
  // Here the record type is a curve number instead of an attribute number, and each curve may
  // appear once.
  const Bytes two = cat({rec(415, "1\n"), rec(716, "2\n")});
  EXPECT_EQ(validate_config_pregen_cache_template(two.data(), static_cast<uint32_t>(two.size()), &count), 0u);
  EXPECT_EQ(count, 2u);
  // The two records for 415 are neither adjacent nor equal in value. The type alone makes them
  // duplicates, and the message names the curve rather than its number.
  const Bytes dup = cat({rec(415, "1\n"), rec(716, "2\n"), rec(415, "3\n")});
  testing::internal::CaptureStderr();
  EXPECT_EQ(validate_config_pregen_cache_template(dup.data(), static_cast<uint32_t>(dup.size()), &count),
            ERR_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n\tError: Duplicate user attribute NID_X9_62_prime256v1 in template\n");
  const Bytes unknown = rec(408, "1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(validate_config_pregen_cache_template(unknown.data(), static_cast<uint32_t>(unknown.size()), &count),
            ERR_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\tError: Invalid curve in template");
  // Taking off two bytes removes the whole value of the last record, whose header still claims
  // two.
  EXPECT_EQ(validate_config_pregen_cache_template(two.data(), static_cast<uint32_t>(two.size() - 2), &count),
            ERR_INVALID_INPUT);
  EXPECT_EQ(validate_config_pregen_cache_template(nullptr, 0, &count), 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
