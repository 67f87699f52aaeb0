// The attribute codec, key templates and the key-creating command marshalers without a peer:
// worked bytes as tables, the reading table, error rows (variant, text, cause, retry) and the
// reply processors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "orv/wire.h"
#include "orvelant/zeph1/attribute.h"
#include "orvelant/zeph1/key_mgmt.h"
#include "orvelant/zeph1/key_template.h"
#include "orvelant/zeph1/unwrap.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
using core::Attribute;
using core::AttributeType;
using core::ErrorCause;
using AT = AttributeType;

// Copies the secure buffer into a plain vector so that EXPECT_EQ can compare it with a hex() table
// value and print both sides on a mismatch.
Bytes bytes(const SecureBytes& s) { return Bytes(s.begin(), s.end()); }
// Reads two digits at a time and steps over single spaces, so "00000003 6B31" gives six bytes. The
// loop needs a full pair: an odd digit at the end is dropped without an error, and std::stoi
// throws on a pair that does not start with a hex digit. Keep each space between pairs, not inside
// one.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
// The first argument is taken by value, so appending never changes the caller's constant, and
// calls can be nested to build a longer expected buffer.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
core::BigEndianUnsignedBigInteger big(const Bytes& b) { return core::BigEndianUnsignedBigInteger(b); }

// An error's observable rows: variant, text, cause, retry.
template <typename E>
void expect_error(const E& e, std::string_view variant, std::string_view text, ErrorCause cause,
                  bool retry = false) {
  // EXPECT is used instead of ASSERT, so a wrong variant does not hide a wrong text, cause or
  // retry flag in the same error.
  EXPECT_EQ(e.variant_name(), variant);
  EXPECT_EQ(e.display(), text);
  // Cause and retry values say little on their own when they differ, so the error text is printed
  // with them to show which error was being checked.
  EXPECT_EQ(e.error_cause(), cause) << text;
  EXPECT_EQ(e.retryable(), retry) << text;
}

// An entry is a big-endian u32 id, a big-endian u32 value length and then the value. Here the id
// is 0x171, the length is 2 and the value is "1" with a newline. from_attributes_to_template puts
// this entry last in a template, so the template tests compare their tails with it.
const Bytes kAccessEntry = hex("00000171 00000002 310A");

// Pins the exact bytes of one entry per value shape. Booleans, integers and enum values travel as
// decimal text ending in a newline: 2048 becomes 32 30 34 38 0A with length 5. A label gets a
// closing zero byte, which is counted: "k1" has length 3. Byte values go out unchanged.
TEST(AttributeEncoding, WorkedEntries) {
  struct Case {
    const char* name;
    Attribute attr;
    Bytes entry;
  };
  // Two edge rows are worth keeping. A modulus of two zero bytes encodes as zero, which has no
  // significant bytes, so its length is 0. PublicExponent is written here as the three raw bytes
  // 01 00 01, while the template builder writes the same number as the text "65537" and a newline.
  const Case cases[] = {
      {"Token true", Attribute::of<AT::Token>(true), hex("00000001 00000002 310A")},
      {"Sensitive false", Attribute::of<AT::Sensitive>(false), hex("00000103 00000002 300A")},
      {"ModulusBits 2048", Attribute::of<AT::ModulusBits>(2048), hex("00000121 00000005 32303438 0A")},
      {"KeyType Aes", Attribute::of<AT::KeyType>(core::KeyType::Aes), hex("00000100 00000003 33310A")},
      {"KeyType Rsa", Attribute::of<AT::KeyType>(core::KeyType::Rsa), hex("00000100 00000002 300A")},
      {"ObjectClass SecretKey", Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
       hex("00000000 00000002 340A")},
      {"Label k1", Attribute::of<AT::Label>("k1"), hex("00000003 00000003 6B3100")},
      {"empty Id", Attribute::of_bytes<AT::Id>(Bytes{}), hex("00000102 00000000")},
      {"zero Modulus", Attribute::of<AT::Modulus>(big({0, 0})), hex("00000120 00000000")},
      {"Value bytes", Attribute::of_bytes<AT::Value>(hex("0102")), hex("00000011 00000002 0102")},
      {"PublicExponent as bytes", Attribute::of<AT::PublicExponent>(big(hex("010001"))),
       hex("00000122 00000003 010001")},
      {"Size 32", Attribute::of<AT::Size>(uint64_t{32}), hex("00000161 00000003 33320A")},
      {"WrapWithTrusted", Attribute::of<AT::WrapWithTrusted>(true), hex("00000210 00000002 310A")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = get_attribute_buffer(c.attr);
    // The assertion must come before the dereference below, since a failed result holds no value.
    // It also ends the whole test, so the rows after a refused one are not run.
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(bytes(*e), c.entry);
  }
  EXPECT_EQ(bytes(*get_access_attribute_with_value_set()), kAccessEntry);
}

// Separates three refusals: a known attribute with a value that cannot be sent, a value that
// cannot be turned into a buffer, and an attribute kind that is not supported at all. The second
// is reported as a system error, the other two as caller errors.
TEST(AttributeEncoding, RefusedAttributes) {
  auto cert = get_attribute_buffer(Attribute::of<AT::ObjectClass>(core::ObjectClass::Certificate));
  ASSERT_FALSE(cert);
  expect_error(cert.error(), "InvalidAttributeValue", "Invalid Attribute Value: ObjectClass(Certificate)",
               ErrorCause::CallerError);
  // The explicit length 3 keeps the zero byte inside the string; without it the label would be
  // just "a" and would encode normally. A label entry ends at a zero byte, so one in the middle is
  // refused.
  auto nul = get_attribute_buffer(Attribute::of<AT::Label>(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  expect_error(nul.error(), "ConversionToBufferFailed", "UX000: Failed to create Attribute request.",
               ErrorCause::SystemError);
  // The value does not matter for these kinds: even empty templates are refused. The expected text
  // is built from debug(), so it follows the kind and value of each attribute.
  for (auto a : {Attribute::of<AT::SignRecover>(true), Attribute::of<AT::VerifyRecover>(true),
                 Attribute::of_bytes<AT::KeyReference>(hex("01")),
                 Attribute::of<AT::WrapTemplate>({}), Attribute::of<AT::UnwrapTemplate>({})}) {
    auto e = get_attribute_buffer(a);
    ASSERT_FALSE(e) << a.debug();
    expect_error(e.error(), "UnsupportedAttribute", "Provider does not support Attribute: " + a.debug(),
                 ErrorCause::CallerError);
  }
}

// A sub-template starts with three u32 fields: zero, the number of attributes and the total
// length, which includes this 12-byte header. Empty gives 0x0C; one Token entry of 10 bytes gives
// 12 + 10 = 22, or 0x16.
TEST(AttributeEncoding, SubTemplates) {
  EXPECT_EQ(bytes(*get_sub_template_buffer({})), hex("00000000 00000000 0000000C"));
  EXPECT_EQ(bytes(*get_sub_template_buffer({Attribute::of<AT::Token>(true)})),
            hex("00000000 00000001 00000016 00000001 00000002 310A"));
  // The valid Token comes first, so the refusal arises on the second attribute and no partial
  // buffer comes back. The variant changes to AttributeConversion, but the text is still that of
  // the attribute's own error.
  auto bad = get_sub_template_buffer({Attribute::of<AT::Token>(true), Attribute::of<AT::SignRecover>(true)});
  ASSERT_FALSE(bad);
  expect_error(bad.error(), "AttributeConversion", "Provider does not support Attribute: SignRecover(true)",
               ErrorCause::CallerError);
  // The finished sub-template becomes the value of an outer entry. The length 0x0C is that of the
  // inner buffer alone, without the outer eight bytes of id and length.
  auto wrap = get_wrap_template_attribute(*get_sub_template_buffer({}));
  EXPECT_EQ(bytes(*wrap), hex("40000211 0000000C 00000000 00000000 0000000C"));
  auto unwrap = get_unwrap_template_attribute(*get_sub_template_buffer({}));
  EXPECT_EQ(bytes(*unwrap), hex("40000212 0000000C 00000000 00000000 0000000C"));
}

// Reading is not the mirror of writing. Numbers are read without the closing newline that the
// encoder adds, so "310A" fails for Token by its length and "2048" with a newline fails for
// ModulusBits as an invalid digit. A label keeps its closing zero byte as part of the string.
TEST(AttributeReading, Table) {
  struct Case {
    AT kind;
    Bytes value;
    // Set when the value must be accepted; nullopt marks a refused row, and only then is the error
    // text compared.
    std::optional<Attribute> want;
    std::string error;  // display text when refused
  };
  const std::string wrong_size = "The data provided for this attribute is not valid due to it's length";
  const std::string bad_string = "The String provided could not be converted to this attribute due to ";
  // Limits covered by the rows: "+7" is read as 7, but a leading space or a minus sign is refused.
  // The text "4294967296" is 2^32, one more than a u32 holds. An Id loses its trailing zero bytes,
  // so 01020000 gives 0102. Empty input is a length error for ModulusBits and Size but a valid
  // empty Value. ObjectClass and KeyType tell a known but unsupported id from an invalid one.
  const Case cases[] = {
      {AT::Token, hex("31"), Attribute::of<AT::Token>(true), ""},
      {AT::Token, hex("30"), Attribute::of<AT::Token>(false), ""},
      {AT::Token, hex("310A"), std::nullopt, wrong_size},
      {AT::Token, hex("32"), std::nullopt, "The data provided by the HSM, 50, was not expected."},
      {AT::ModulusBits, hex("32303438"), Attribute::of<AT::ModulusBits>(2048), ""},
      {AT::ModulusBits, hex("2B37"), Attribute::of<AT::ModulusBits>(7), ""},
      {AT::ModulusBits, hex("323034380A"), std::nullopt, bad_string + "invalid digit found in string"},
      {AT::ModulusBits, hex("2032303438"), std::nullopt, bad_string + "invalid digit found in string"},
      {AT::ModulusBits, hex("2D31"), std::nullopt, bad_string + "invalid digit found in string"},
      {AT::ModulusBits, hex("34323934393637323936"), std::nullopt,
       bad_string + "number too large to fit in target type"},
      {AT::ModulusBits, {}, std::nullopt, wrong_size},
      {AT::ObjectClass, hex("34"), Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey), ""},
      {AT::ObjectClass, hex("31"), std::nullopt, "The object id (1) supplied to the function is unsupported."},
      {AT::ObjectClass, hex("35"), std::nullopt, "The object class id (5) supplied to the function is invalid."},
      {AT::ObjectClass, hex("313233343536373839303132"), std::nullopt, wrong_size},
      {AT::KeyType, hex("3138"), std::nullopt, "The key type id (18) supplied to the function is unsupported."},
      {AT::KeyType, hex("37"), std::nullopt, "The key type id (7) supplied to the function is invalid."},
      {AT::KeyType, hex("3331"), Attribute::of<AT::KeyType>(core::KeyType::Aes), ""},
      {AT::Id, hex("01020000"), Attribute::of_bytes<AT::Id>(hex("0102")), ""},
      {AT::Id, hex("0000"), Attribute::of_bytes<AT::Id>(Bytes{}), ""},
      {AT::Modulus, hex("000001"), Attribute::of<AT::Modulus>(big(hex("01"))), ""},
      {AT::Label, hex("6B3100"), Attribute::of<AT::Label>(std::string("k1\0", 3)), ""},
      {AT::Label, hex("FF"), std::nullopt, bad_string + "invalid utf-8 sequence"},
      {AT::Size, hex("3332"), Attribute::of<AT::Size>(uint64_t{32}), ""},
      {AT::Size, {}, std::nullopt, wrong_size},
      {AT::Size, hex("3332 0A"), std::nullopt, bad_string + "invalid digit found in string"},
      {AT::WrapTemplate, hex("00"), std::nullopt, "Provider does not support attribute WrapTemplate"},
      {AT::Value, {}, Attribute::of_bytes<AT::Value>(Bytes{}), ""},
  };
  for (const auto& c : cases) {
    // Several rows share a kind, so the trace adds the input bytes to tell them apart.
    SCOPED_TRACE(std::string(core::to_string(c.kind)) + " " + ::testing::PrintToString(c.value));
    auto got = build_attribute_with_value(c.kind, c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
      // Each refusal in the table has the same cause and retry flag, whether the fault is the
      // length, the digits or the id, so they are checked here and not per row.
      EXPECT_EQ(got.error().error_cause(), ErrorCause::CallerError);
      EXPECT_FALSE(got.error().retryable());
    }
  }
}

// A template is the attributes in the order given, then the sub-templates, then the access entry.
// The count covers all three parts, so an empty request still gives one entry and a count of 1.
TEST(KeyTemplates, WorkedTemplates) {
  auto empty = from_attributes_to_template({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(bytes(empty->buffer), kAccessEntry);
  EXPECT_EQ(empty->count, 1u);

  // Repeated attributes are kept, not merged: both Token entries and both exponents appear in the
  // output. The count is 4 attributes + 1 sub-template + 1 access entry = 6; the Token inside the
  // sub-template is counted only in that sub-template's own header.
  auto t = from_attributes_to_template(
      {Attribute::of<AT::PublicExponent>(big(hex("010001"))), Attribute::of<AT::Token>(true),
       Attribute::of<AT::Token>(true), Attribute::of<AT::PublicExponent>(big({}))},
      {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::Token>(true)}}});
  ASSERT_TRUE(t) << t.error().display();
  const Bytes token = hex("00000001 00000002 310A");
  // In a template the exponent is decimal text: 65537 takes five digits and a newline, so the
  // length is 6. The empty exponent further on is written as "0" and a newline, length 2.
  Bytes want = hex("00000122 00000006 36353533370A");
  want = cat(cat(cat(want, token), token), hex("00000122 00000002 300A"));
  // The outer entry gives the sub-template's length, 0x16. The inner header then repeats 0x16 as
  // its own total after a zero and the count 1, and the 10-byte Token entry follows.
  want = cat(want, hex("40000211 00000016 00000000 00000001 00000016"));
  want = cat(cat(want, token), kAccessEntry);
  EXPECT_EQ(bytes(t->buffer), want);
  EXPECT_EQ(t->count, 6u);

  auto both = from_attributes_to_template({}, {{core::SubTemplateAttribute::WrapTemplate, {}},
                                               {core::SubTemplateAttribute::UnwrapTemplate, {}}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->count, 3u);
  // Each empty sub-template takes 8 bytes of id and length and 12 bytes of header, which makes 20.
  // Only the total size and the last 10 bytes are checked, so this test does not fix the order of
  // the two sub-templates.
  EXPECT_EQ(both->buffer.size(), 2 * 20 + kAccessEntry.size());
  EXPECT_EQ(Bytes(both->buffer.end() - 10, both->buffer.end()), kAccessEntry);
}

// Shows which variant each entry point reports. get_template_buffer gives InvalidAttribute, while
// from_attributes_to_template wraps the failure as AttributesToBuffer or SubTemplateToBuffer,
// depending on which argument held the bad attribute.
TEST(KeyTemplates, Errors) {
  // The exponent is 2^32 and needs five bytes. Since the template writes it as a u32 number,
  // anything longer than four bytes is refused, not cut.
  auto big_exp = get_template_buffer({Attribute::of<AT::PublicExponent>(big(hex("0100000000")))});
  ASSERT_FALSE(big_exp);
  expect_error(big_exp.error(), "InvalidAttribute",
               "Invalid attribute for Zeph1. Attribute: PublicExponent, Error: Invalid number of bytes for "
               "u32. Expected 0 to 4 bytes. Found 5",
               ErrorCause::CallerError);
  // The good Token in front shows that the message names the attribute that failed and not the
  // first one in the list.
  auto keyref = from_attributes_to_template(
      {Attribute::of<AT::Token>(true), Attribute::of_bytes<AT::KeyReference>(hex("01"))}, {});
  ASSERT_FALSE(keyref);
  expect_error(keyref.error(), "AttributesToBuffer",
               "Invalid attribute for Zeph1. Attribute: KeyReference, Error: Provider does not support "
               "Attribute: KeyReference([1])",
               ErrorCause::CallerError);
  // The wrapped error must stay reachable through source(), not only as text inside the message.
  ASSERT_NE(keyref.error().source(), nullptr);
  auto sub = from_attributes_to_template(
      {}, {{core::SubTemplateAttribute::UnwrapTemplate, {Attribute::of<AT::SignRecover>(false)}}});
  ASSERT_FALSE(sub);
  expect_error(sub.error(), "SubTemplateToBuffer",
               "Invalid sub template UnwrapTemplate for Zeph1. Error: Provider does not support Attribute: "
               "SignRecover(false)",
               ErrorCause::CallerError);
}

// A reply of the key-creating commands: the response header and the handle.
HsmResponse handle_reply(uint32_t status, uint32_t code, uint64_t handle, size_t size = kNewKeyReplySize) {
  // The record is a u32 code, three zero u32 fields and the u64 handle at offset 16, 24 bytes in
  // all. The resize then cuts or pads it with zeros: 23 loses the last handle byte, 25 adds one,
  // and 16 leaves only the header. Status goes into the message header and code into the payload,
  // so a test can make either one fail alone.
  Bytes p;
  orv::WireWriter(p).u32be(code).u32be(0).u32be(0).u32be(0).u64be(handle);
  p.resize(size);
  qyv_msg_fixed h;
  h.status = status;
  return HsmResponse(h, ByteBuf::copy_of(p));
}

// The reply must have exactly the record size, and both the message status and the payload code
// must be zero, before a handle is returned.
TEST(UnwrapCommand, Replies) {
  testing::LogCapture log;
  // Each byte of the handle is different, so a wrong offset or byte order gives a different
  // number.
  auto ok = unwrap::process_unwrap_key_response(handle_reply(0, 0, 0x0102030405060708));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 0x0102030405060708u);
  for (size_t size : {23u, 25u}) {
    auto e = unwrap::process_unwrap_key_response_common(handle_reply(0, 0, 1, size));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), FirmwareError::Kind::HsmResponseProcessing);
  }
  // The log line gives the length of the reply and not its contents.
  EXPECT_NE(log.all().find("Failed to process unwrap key response. Response: <23 bytes>."), std::string::npos)
      << log.all();
  // The code 0xA3 is logged in decimal, as 163.
  auto code = unwrap::process_unwrap_key_response(handle_reply(0, 0xA3, 1));
  ASSERT_FALSE(code);
  EXPECT_NE(log.all().find("HSM failed to unwrap key: 163."), std::string::npos);
  // Here the payload is a complete success record with code 0, so the nonzero status in the
  // message header must be enough to fail the call.
  auto status = unwrap::process_unwrap_key_response(handle_reply(0xA3, 0, 1));
  ASSERT_FALSE(status);
}

// Follows a request from its earliest refusal to a successful build: first the provider's
// attribute conversion, then the library's checks, whose failures come back as Internal, and last
// the trace lines of a request that was built.
TEST(UnwrapCommand, RequestErrors) {
  testing::LogCapture log;
  auto unsupported = unwrap::create_request_inner(1, SecureBytes(24, 1), 7, HashType::UNSUPPORTED_HASH,
                                                  unwrap::kMechAesKeyWrap, std::nullopt,
                                                  {Attribute::of<AT::SignRecover>(true)}, {});
  ASSERT_FALSE(unsupported);
  expect_error(unsupported.error(), "AttributesToBuffer",
               "Invalid attribute for Zeph1. Attribute: SignRecover, Error: Provider does not support "
               "Attribute: SignRecover(true)",
               ErrorCause::CallerError);
  // The library refuses an empty wrapped key.
  auto lib = unwrap::create_request_inner(1, SecureBytes{}, 7, HashType::UNSUPPORTED_HASH,
                                          unwrap::kMechAesKeyWrap, std::nullopt, {}, {});
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().variant_name(), "Internal");
  // rfind with position 0 tests for a prefix. Only the provider's own words are fixed; the
  // library's part after them may vary.
  EXPECT_EQ(lib.error().display().rfind("Failed to create UnwrapKey request. Error: ", 0), 0u);

  // The library's template check wants an object class.
  auto classless = unwrap::create_request_inner(1, SecureBytes(24, 1), 7, HashType::UNSUPPORTED_HASH,
                                                unwrap::kMechAesKeyWrap, std::nullopt, {}, {});
  ASSERT_FALSE(classless);
  EXPECT_EQ(classless.error().variant_name(), "Internal");
  // Drops what the refused requests above logged, so that the exact comparison below sees only the
  // lines of this build.
  log.clear();
  auto built = unwrap::create_request_inner(
      1, SecureBytes(24, 1), 7, HashType::UNSUPPORTED_HASH, unwrap::kMechAesKeyWrap, std::nullopt,
      {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey), Attribute::of<AT::KeyType>(core::KeyType::Aes)},
      {});
  ASSERT_TRUE(built) << built.error().display();
  // The template length is the sum of three entries: object class 8 + 2, key type 8 + 3 and the
  // access entry 8 + 2, which gives 31. The access entry is also why the count is 3 for two
  // attributes.
  const auto trace = log.messages(util::log::Level::Trace);
  std::vector<std::string> lines;
  for (const auto& m : trace) {
    // Other trace messages are allowed and skipped by this filter; those containing " is " must
    // match the list exactly and in this order.
    if (m.find(" is ") != std::string::npos) lines.push_back(m);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Wrapped key length is 24", "Template length is 31",
                                             "Attribute count is 3"}));
}


// The smallest secret key template that gets past the class, type and size checks. Passing nullopt
// leaves the size out, which is how the missing-size case is made.
core::AttributeTemplate secret_attrs(core::KeyType t, std::optional<uint64_t> size = 16) {
  core::AttributeTemplate a = {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey), Attribute::of<AT::KeyType>(t)};
  if (size) a.push_back(Attribute::of<AT::Size>(*size));
  return a;
}

// EcParams bytes that match no supported curve. The key pair and public key import tests both use
// them to fail on the curve while the rest of their input is good enough to reach that check.
const Bytes kBadCurve = hex("06032B0601");
// The same code appears below in three forms: 4000021C here, 0x4000021C in the key pair error, and
// 1073742364 in the log line and the key derivation error. A change to one message format does not
// carry over to the others.
constexpr std::string_view kLibraryRefusal = "4000021C";  // the library's invalid-input code

TEST(KeyCommandErrors, SymmetricKeyGeneration) {
  testing::LogCapture log;
  namespace skg = symmetric_key_generation;
  // ASSERT cannot be used in a lambda that returns a value. If a request is built against
  // expectation, EXPECT_FALSE records the failure and a filler Internal error is returned, because
  // error() must not be called on a result that holds a value.
  const auto err = [](core::AttributeTemplate a, SubTemplates s = {}) {
    auto r = skg::create_generate_symmetric_key_pkcs_request(1, std::move(a), std::move(s));
    EXPECT_FALSE(r);
    return r ? skg::CreateSymmetricKeyPkcsRequestError(skg::CreateSymmetricKeyPkcsRequestError::Kind::Internal,
                                                      core::Error(WrapperInitializationError(WrapperInitializationError::Kind::DataLengthTooLarge)))
             : r.error();
  };
  // The cases go one check further each time: key type present, type allowed, size present, size
  // fits a u32, attributes convert, sub-templates convert, library accepts. Each input is good
  // enough to pass the checks that come before its own.
  expect_error(err({}), "KeyTypeNotSpecified", "Key type is not specified for create symmetric key operation.",
               ErrorCause::CallerError);
  expect_error(err(secret_attrs(core::KeyType::Ec)), "InvalidKeyType",
               "Invalid key type KEY_TYPE_ECDSA specified for create symmetric key operation.", ErrorCause::CallerError);
  expect_error(err(secret_attrs(core::KeyType::Rsa)), "InvalidKeyType",
               "Invalid key type KEY_TYPE_RSA specified for create symmetric key operation.", ErrorCause::CallerError);
  expect_error(err(secret_attrs(core::KeyType::Aes, std::nullopt)), "KeySizeNotSpecified",
               "Key size is not specified for create symmetric key operation.", ErrorCause::CallerError);
  // 4294967296 is 2^32, the first size that no longer fits a u32, so it must be refused and not
  // wrapped to 0.
  expect_error(err(secret_attrs(core::KeyType::Aes, 4294967296u)), "KeySizeConversion",
               "Failed to convert key size to u32.", ErrorCause::CallerError);
  auto keyref = secret_attrs(core::KeyType::Aes);
  keyref.push_back(Attribute::of_bytes<AT::KeyReference>(hex("01")));
  expect_error(err(keyref), "AttributesToBuffer",
               "Invalid attribute for Zeph1. Attribute: KeyReference, Error: Provider does not support Attribute: "
               "KeyReference([1])",
               ErrorCause::CallerError);
  expect_error(err(secret_attrs(core::KeyType::Aes),
                   {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::VerifyRecover>(true)}}}),
               "SubTemplateToBuffer",
               "Invalid sub template WrapTemplate for Zeph1. Error: Provider does not support Attribute: VerifyRecover(true)",
               ErrorCause::CallerError);
  // The library refuses a template without an object class.
  expect_error(err({Attribute::of<AT::KeyType>(core::KeyType::Aes), Attribute::of<AT::Size>(uint64_t{16})}),
               "FfiUnhandledRc", "Unhandled return code received from zeph1_api. Error: 4000021C.",
               ErrorCause::SystemError);
  // Two key types: the first decides, both are sent.
  auto two = secret_attrs(core::KeyType::Aes);
  two.push_back(Attribute::of<AT::KeyType>(core::KeyType::Des3));
  // Three attributes from secret_attrs, the second key type and the access entry make 5; the
  // duplicate key type is not removed.
  auto both = from_attributes_to_template(two, {});
  EXPECT_EQ(both->count, 5u);
}

// One request carries two templates, public and private, so the failures are raised in each of
// them in turn, with the other one left valid.
TEST(KeyCommandErrors, KeyPairGeneration) {
  namespace kpg = key_pair_generation;
  const core::AttributeTemplate pub = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey),
                                       Attribute::of<AT::KeyType>(core::KeyType::Ec),
                                       Attribute::of_bytes<AT::EcParams>(hex("06082A8648CE3D030107"))};
  const core::AttributeTemplate priv = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                        Attribute::of<AT::KeyType>(core::KeyType::Ec)};
  auto aes = kpg::create_generate_key_pair_request(1, core::KeyType::Aes, pub, {}, priv, {});
  // Both templates describe an EC key, yet the call fails, since the key type argument itself is
  // checked and AES has no key pair.
  ASSERT_FALSE(aes);
  expect_error(aes.error(), "UnsupportedKeyType", "Unsupported Key Type Aes", ErrorCause::CallerError);
  core::AttributeTemplate bad_pub = pub;
  // Index 2 relies on EcParams being the third attribute of the public template above; keep that
  // order when adding attributes.
  bad_pub[2] = Attribute::of_bytes<AT::EcParams>(kBadCurve);
  auto curve = kpg::create_generate_key_pair_request(1, core::KeyType::Ec, bad_pub, {}, priv, {});
  ASSERT_FALSE(curve);
  EXPECT_EQ(curve.error().variant_name(), "InvalidAttribute");
  EXPECT_EQ(curve.error().display().rfind("Invalid attribute for Zeph1. Attribute: EcParams, Error: ", 0), 0u)
      << curve.error().display();
  core::AttributeTemplate bad_priv = priv;
  bad_priv.push_back(Attribute::of<AT::SignRecover>(true));
  // The public template is valid here, so this shows that the private one is converted as well.
  // The error names the attribute but not which of the two templates held it.
  auto second = kpg::create_generate_key_pair_request(1, core::KeyType::Ec, pub, {}, bad_priv, {});
  ASSERT_FALSE(second);
  expect_error(second.error(), "InvalidAttribute",
               "Invalid attribute for Zeph1. Attribute: SignRecover, Error: Provider does not support Attribute: "
               "SignRecover(true)",
               ErrorCause::CallerError);
  auto sub = kpg::create_generate_key_pair_request(
      1, core::KeyType::Ec, pub, {}, priv, {{core::SubTemplateAttribute::UnwrapTemplate, {Attribute::of<AT::SignRecover>(true)}}});
  ASSERT_FALSE(sub);
  expect_error(sub.error(), "InvalidSubTemplate",
               "Invalid sub template UnwrapTemplate for Zeph1. Error: Provider does not support Attribute: SignRecover(true)",
               ErrorCause::CallerError);
  // An UnsupportedAttribute error becomes InvalidAttribute holding it.
  auto mapped = kpg::map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(
      AttributesToBufferError(AttributesToBufferError::Kind::UnsupportedAttribute, {Arg::name("Label")}));
  // The name appears twice because the outer text embeds the whole text of the error it holds.
  expect_error(mapped, "InvalidAttribute",
               "Invalid attribute for Zeph1. Attribute: Label, Error: Unsupported attribute for Zeph1. Attribute: Label",
               ErrorCause::CallerError);
  // The public template has a key type but no object class. The provider converts it without
  // complaint, and the refusal comes from the library as a system error.
  auto lib = kpg::create_generate_key_pair_request(1, core::KeyType::Ec, {Attribute::of<AT::KeyType>(core::KeyType::Ec)}, {},
                                                   priv, {});
  ASSERT_FALSE(lib);
  expect_error(lib.error(), "FfiUnhandledRc", "Unhandled return code received from zeph1_api. Error: 0x4000021C.",
               ErrorCause::SystemError);
  // The EC rule alone: prime256v1 as ModulusBits 415.
  EXPECT_EQ(bytes(*get_template_buffer_for_ec_key({Attribute::of_bytes<AT::EcParams>(hex("06082A8648CE3D030107"))})),
            hex("00000121 00000004 3431350A"));
  // Without EcParams the rule adds nothing, not even the access entry, so the result is an empty
  // buffer and not an error.
  EXPECT_TRUE(bytes(*get_template_buffer_for_ec_key({})).empty());
  // Parameters that name no supported curve: the EC parameter handling error is the inner error.
  auto unknown = get_template_buffer_for_ec_key({Attribute::of_bytes<AT::EcParams>(hex("06032B0601"))});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().variant_name(), "InvalidAttribute");
  // Checked first because the next lines dereference the pointer; the inner error carries the
  // reason for the refusal.
  ASSERT_NE(unknown.error().inner(), nullptr);
  EXPECT_EQ(unknown.error().inner()->display().rfind("Invalid Ec Params attribute value specified. Reason: ", 0), 0u)
      << unknown.error().inner()->display();
}

// Covers encrypted keys and public keys. Both need a key type in the template before anything
// else, and each reports a missing one as KeyTypeNotSpecified.
TEST(KeyCommandErrors, Imports) {
  testing::LogCapture log;
  using IK = key_import::ImportEncryptedKey;
  using PK = key_import::ImportPublicKey;
  auto no_type = IK::create_request_for_symmetric_keys(1, SecureBytes(24, 1), {}, {});
  ASSERT_FALSE(no_type);
  expect_error(no_type.error(), "KeyTypeNotSpecified", "Key type is not specified for import operation.",
               ErrorCause::CallerError);
  // The exponent is 0x0100000001, five bytes, so RSA import hits the same four-byte limit as the
  // plain template builder.
  auto exp = IK::create_request_for_rsa_private_key_with_crt_components(
      1, SecureBytes(24, 1),
      {Attribute::of<AT::KeyType>(core::KeyType::Rsa), Attribute::of<AT::PublicExponent>(big(hex("0100000001")))}, {});
  ASSERT_FALSE(exp);
  expect_error(exp.error(), "InvalidAttribute",
               "Invalid attribute for Zeph1. Attribute: PublicExponent, Error: Invalid number of bytes for u32. "
               "Expected 0 to 4 bytes. Found 5",
               ErrorCause::CallerError);
  // The key type is enough for the provider's own check, so the request gets as far as the
  // library, which refuses it for lack of an object class.
  auto lib = IK::create_request_for_symmetric_keys(1, SecureBytes(24, 1), {Attribute::of<AT::KeyType>(core::KeyType::Aes)}, {});
  ASSERT_FALSE(lib);
  expect_error(lib.error(), "FfiUnhandledRc",
               "Unhandled return code received from zeph1_api. Error: " + std::string(kLibraryRefusal) + ".",
               ErrorCause::SystemError);
  // The log shows the raw decimal return code, while the error returned to the caller shows it in
  // hex: 1073742364 is 0x4000021C.
  EXPECT_NE(log.all().find("HsmRequestFfiError: FfiUnhandledRc(1073742364)"), std::string::npos);

  auto sym = PK::create_request(1, {1}, secret_attrs(core::KeyType::Aes), {});
  ASSERT_FALSE(sym);
  expect_error(sym.error(), "InvalidKeyType", "Invalid key type specified for public key import.", ErrorCause::CallerError);
  // The message leaves out the refused type, but the error keeps it as its first argument: 31, the
  // same number that the encoder writes for AES.
  EXPECT_EQ(sym.error().args()[0], Arg(uint32_t{31}));
  auto pub_none = PK::create_request(1, {1}, {}, {});
  ASSERT_FALSE(pub_none);
  EXPECT_EQ(pub_none.error().variant_name(), "KeyTypeNotSpecified");
  auto curve = PK::create_request(
      1, {1}, {Attribute::of<AT::KeyType>(core::KeyType::Ec), Attribute::of_bytes<AT::EcParams>(kBadCurve)}, {});
  ASSERT_FALSE(curve);
  EXPECT_EQ(curve.error().variant_name(), "InvalidAttribute");
  EXPECT_EQ(curve.error().display().rfind("Invalid attribute for Zeph1. Attribute: EcParams, Error: ", 0), 0u);
}

// The KDF parameters are checked before the attributes are converted, and each group has its own
// variant. The last case reaches the attribute error only because its PRF, counter width and
// output width were accepted.
TEST(KeyCommandErrors, Derivation) {
  using E = derive::CreateZeph1Sp800_108KeyDerivationRequestError;
  // As in the symmetric key test, a filler error is returned after a recorded failure, so that
  // error() is never called on a successful result.
  const auto err = [](core::Sp800_108KdfType prf, core::Sp800_108DataType data, core::AttributeTemplate a) {
    auto r = derive::Zeph1Sp800_108KeyDerivation::create_request(1, 2, prf, std::move(data), std::move(a), {});
    EXPECT_FALSE(r);
    return r ? E(E::Kind::FfiUnhandledRc, std::vector<Arg>{0u}) : r.error();
  };
  const auto counter = [](size_t width, size_t dkm) {
    return core::Sp800_108DataType::counter({core::Sp800_108CounterFormat::create(width), dkm, false, hex("4C"), hex("43")});
  };
  const auto sha256 = core::Sp800_108KdfType::hmac(core::DigestMechanism::DigestSha256);
  // Each row changes one thing from the accepted set of HMAC SHA-256, counter width 32 and output
  // width 32: the PRF, then the counter width to 12, then the output width to 24.
  const struct {
    core::Sp800_108KdfType prf;
    core::Sp800_108DataType data;
    std::string inner;
  } refused[] = {
      {core::Sp800_108KdfType::aes_cmac(), counter(32, 32), "KDF type AesCmac is not supported for this operation."},
      {sha256, counter(12, 32), "Counter width provided was 12. The supported widths are: 8, 16, 24 and 32."},
      {sha256, counter(32, 24), "DKM width provided was 24. The supported widths are: 16, 32 and 64."},
  };
  for (const auto& c : refused) {
    const E e = err(c.prf, c.data, secret_attrs(core::KeyType::Aes));
    SCOPED_TRACE(e.display());
    EXPECT_EQ(e.variant_name(), "DeriveSymKeyArgsCreation");
    EXPECT_EQ(e.error_cause(), ErrorCause::CallerError);
    EXPECT_FALSE(e.retryable());
    EXPECT_NE(e.display().find("Failed to create derive symmetric key args. Error: "), std::string::npos);
  }
  // A label the library's parameter buffer cannot hold.
  const auto huge = core::Sp800_108DataType::counter(
      {core::Sp800_108CounterFormat::create(32), 32, false, Bytes(10000, 0x4C), hex("43")});
  expect_error(err(sha256, huge, secret_attrs(core::KeyType::Aes)), "InvalidSp800_108Data",
               "The provided SP800-108 PRF data provided is invalid with error code: 1073742364", ErrorCause::CallerError);
  auto keyref = secret_attrs(core::KeyType::Aes);
  keyref.push_back(Attribute::of<AT::SignRecover>(true));
  expect_error(err(sha256, counter(32, 32), keyref), "InvalidAttribute",
               "Invalid attribute for Zeph1. Attribute: SignRecover, Error: Provider does not support Attribute: "
               "SignRecover(true)",
               ErrorCause::CallerError);
}

// Takes the payload as it is, with no record layout added, so a test can send an empty or cut-off
// one.
HsmResponse payload_reply(uint32_t status, const Bytes& p) {
  qyv_msg_fixed h;
  h.status = status;
  return HsmResponse(h, ByteBuf::copy_of(p));
}

// The fourth header field holds the claimed length of the data, while total is the real length of
// the payload with its 16-byte header, so the two can disagree. Filling with 0xEE makes returned
// data easy to tell from zeroed memory.
Bytes reply_bytes(uint32_t code, uint32_t buffer_size, size_t total) {
  Bytes p;
  orv::WireWriter(p).u32be(code).u32be(0).u32be(0).u32be(buffer_size);
  p.resize(total, 0xEE);
  return p;
}

TEST(KeyCommandReplies, HandlesAndWrappedKeys) {
  testing::LogCapture log;
  // Key pair: (private at 24, public at 16).
  Bytes pair = reply_bytes(0, 0, 984);
  // The two handles get different high digits, 1 for the public and 2 for the private one, so a
  // swap or a shifted offset shows up in the comparison.
  for (int i = 0; i < 8; ++i) {
    pair[16 + i] = static_cast<uint8_t>(0x10 + i);
    pair[24 + i] = static_cast<uint8_t>(0x20 + i);
  }
  auto kp = key_pair_generation::process_generate_key_pair_response(payload_reply(0, pair));
  ASSERT_TRUE(kp);
  // The private handle comes first in the pair although it lies second in the reply; code that
  // unpacks the result must keep this order.
  EXPECT_EQ(kp->first, 0x2021222324252627u);
  EXPECT_EQ(kp->second, 0x1011121314151617u);
  // One byte less than 984 is enough for a refusal, even though both handles are still complete.
  pair.pop_back();
  EXPECT_EQ(key_pair_generation::process_generate_key_pair_response(payload_reply(0, pair)).error().kind(),
            FirmwareError::Kind::HsmResponseProcessing);

  // Symmetric generation and derivation share the 24-byte record.
  EXPECT_EQ(*symmetric_key_generation::process_generate_symmetric_key_response(handle_reply(0, 0, 9)), 9u);
  EXPECT_FALSE(symmetric_key_generation::process_generate_symmetric_key_response(handle_reply(0, 0, 9, 25)));
  EXPECT_EQ(*derive::Zeph1Sp800_108KeyDerivation::process_response(handle_reply(0, 0, 10)), 10u);
  EXPECT_FALSE(derive::Zeph1Sp800_108KeyDerivation::process_response(handle_reply(0, 0xA3, 10)));
  EXPECT_NE(log.all().find("HSM failed to handle SP800-108 key derivation: 163."), std::string::npos);

  using EK = key_import::EncryptPlaintextKeyForImportRequest;
  // The header claims 40 bytes of data, so at least 16 + 40 = 56 are needed and 50 are too few.
  auto short_payload = EK::process_response(payload_reply(0, reply_bytes(0, 40, 50)));
  ASSERT_FALSE(short_payload);
  expect_error(short_payload.error(), "PayloadMissingResponsePayload",
               "Payload is missing the encrypt response payload. Payload length: 50, expected min: 56",
               ErrorCause::SystemError);
  // The payload has 44 bytes after its header. Only the claimed 40 are returned, and the four
  // surplus bytes are ignored without an error.
  auto wrapped = EK::process_response(payload_reply(0, reply_bytes(0, 40, 60)));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(bytes(*wrapped), Bytes(40, 0xEE));
  auto no_header = EK::process_response(payload_reply(0, Bytes(15, 0)));
  expect_error(no_header.error(), "PayloadMissingResponseHeader",
               "Payload is missing the encrypt response header. Payload length: 15", ErrorCause::SystemError);
  auto refused = EK::process_response(payload_reply(0, reply_bytes(0xA3, 0, 16)));
  EXPECT_EQ(refused.error().variant_name(), "FirmwareError");
  // An empty payload would by itself be reported as a missing header. Getting FirmwareError shows
  // that the message status is looked at before the payload length.
  auto status = EK::process_response(payload_reply(0xA3, {}));
  EXPECT_EQ(status.error().variant_name(), "FirmwareError");

  for (bool pub : {false, true}) {
    SCOPED_TRACE(pub);
    // The two importers return different error types, so each is flattened to "variant:text",
    // which lets one set of checks serve both.
    const auto process = [&](HsmResponse r) -> std::expected<uint64_t, std::string> {
      if (pub) {
        auto v = key_import::ImportPublicKey::process_response(std::move(r));
        if (!v) return std::unexpected(std::string(v.error().variant_name()) + ":" + v.error().display());
        return *v;
      }
      auto v = key_import::ImportEncryptedKey::process_response(std::move(r));
      if (!v) return std::unexpected(std::string(v.error().variant_name()) + ":" + v.error().display());
      return *v;
    };
    EXPECT_EQ(*process(handle_reply(0, 0, 11)), 11u);
    // A 16-byte reply has a full header but no handle and counts as a missing header. At 32 bytes
    // the length is enough but does not match the record, which gives a parsing failure. Only the
    // encrypted key importer has the word "encrypt" in its text.
    EXPECT_EQ(process(handle_reply(0, 0, 11, 16)).error(),
              std::string("PayloadMissingResponseHeader:Payload is missing the ") + (pub ? "" : "encrypt ") +
                  "response header. Payload length: 16");
    EXPECT_EQ(process(handle_reply(0, 0, 11, 32)).error().rfind("ResponseProcessingFailed:Payload parsing failed: ", 0), 0u);
    EXPECT_EQ(process(handle_reply(0, 0xA3, 11)).error().rfind("FirmwareError:", 0), 0u);
  }
}

// The reply has no header: the payload is x followed by y, split in the middle. The length must
// therefore be even, but it is not compared with the size of any curve.
TEST(KeyCommandReplies, PointMultiplication) {
  Bytes p(64);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  auto point = derive::process_ec_point_multiplication_response(payload_reply(0, p));
  ASSERT_TRUE(point);
  EXPECT_EQ(bytes(point->x), Bytes(p.begin(), p.begin() + 32));
  EXPECT_EQ(bytes(point->y), Bytes(p.begin() + 32, p.end()));
  p.push_back(0);
  auto odd = derive::process_ec_point_multiplication_response(payload_reply(0, p));
  ASSERT_FALSE(odd);
  expect_error(odd.error(), "PayloadProcessing", "Expected payload length to be divisible by 2.", ErrorCause::SystemError);
  // Zero is even, so an empty payload with status 0 succeeds with two empty coordinates. A caller
  // that needs a real point has to check for this.
  auto empty = derive::process_ec_point_multiplication_response(payload_reply(0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->x.empty() && empty->y.empty());
  // The payload is the same as in the successful case above, so only the status makes this call
  // fail.
  auto refused = derive::process_ec_point_multiplication_response(payload_reply(0xA3, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant_name(), "Firmware");
  EXPECT_EQ(refused.error().source(), nullptr);

  using crypto::CurveId;
  // The codes are not a plain running index, as the jump from 4 to 34 shows, so each curve has to
  // be mapped on its own.
  const std::pair<CurveId, uint32_t> codes[] = {{CurveId::Prime192v1, 0}, {CurveId::Secp224r1, 1},
                                                {CurveId::Prime256v1, 2}, {CurveId::Secp384r1, 3},
                                                {CurveId::Secp521r1, 4}, {CurveId::Secp256k1, 34}};
  for (const auto& [curve, code] : codes) EXPECT_EQ(derive::hsm_curve_code(curve), code) << crypto::to_string(curve);
}

TEST(KeyCommandErrors, PointMultiplicationRequest) {
  using E = derive::CreateEcPointMultiplicationRequestError;
  auto prime = crypto::EcKeyCurve(crypto::CurveId::Prime256v1).into_prime_info();
  ASSERT_TRUE(prime);
  // A coordinate whose significant bytes exceed the prime length would be cut by the library: it is
  // refused before anything is built, with the library's bad-argument code.
  const Bytes long_x = cat(Bytes{0x01}, Bytes(32, 0x11));
  // Each row makes just one input too long and keeps the other two at 32 bytes, so all three
  // lengths must be checked separately.
  const struct {
    const char* name;
    Bytes prime, x, y;
  } refused[] = {{"x too long", *prime, long_x, Bytes(32, 1)},
                 {"y too long", *prime, Bytes(32, 1), long_x},
                 {"prime too long", cat(Bytes{0x01}, *prime), Bytes(32, 1), Bytes(32, 1)}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = derive::create_ec_point_multiplication_request(1, 2, crypto::CurveId::Prime256v1, c.prime,
                                                            core::EcPoint{c.x, c.y});
    ASSERT_FALSE(r);
    expect_error(r.error(), "FfiUnhandledRc",
                 "Unhandled return code received when creating ec point multiplication request. Error: 40000206.",
                 ErrorCause::SystemError);
  }
  // Leading zero bytes beyond the prime length are not significant.
  auto ok = derive::create_ec_point_multiplication_request(1, 2, crypto::CurveId::Prime256v1, *prime,
                                                           core::EcPoint{cat(Bytes(3, 0), Bytes(32, 7)), Bytes{9}});
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  // A failed allocation is hard to bring about in a test, so the error is built by hand. It is the
  // only one in these tests that must be retryable. Its text ends in two full stops, which the
  // exact comparison needs.
  const E internal(E::Kind::Internal, core::Error(HsmRequestFfiError(HsmRequestFfiError::Kind::CApiMallocFailed)));
  expect_error(internal, "Internal", "Ec point multiplication request creation failed with C library malloc failed..",
               ErrorCause::SystemError, true);
}

}  // namespace
}  // namespace orvelant::zeph1
