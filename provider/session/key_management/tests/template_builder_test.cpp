// The attribute template builder, its sub-templates and the key builder around it; and that no
// rendering of a template or its attributes puts key material into the log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/session/key_management/provider_attribute_template_builder.h"
#include "orvelant/session/key_management/provider_key_builder.h"
#include "orvelant/session/session.h"
#include "fake_session_registry.h"

namespace orvelant::session::key_management {
namespace {

using core::AddAttributeError;
using core::AddSubTemplateError;
using core::Attribute;
using core::AttributeType;
using core::KeyType;
using core::ObjectClass;
using core::SubTemplateAttribute;
using testing::LogCapture;
using util::log::Level;

Attribute token(bool v) { return Attribute::of<AttributeType::Token>(v); }

// The trace list is read after the first add and before the second, and it is compared as a whole.
// An extra, missing or reordered trace line in the builder therefore fails here, not just changed
// wording.
TEST(AttributeTemplateBuilder, AnAttributeIsValidatedAndStoredUnderItsKind) {
  ProviderAttributeTemplateBuilder builder(OperationMode::GenerateAesKey);
  LogCapture logs;
  ASSERT_TRUE(builder.add_attribute(token(true)));
  EXPECT_EQ(logs.messages(Level::Trace),
            (std::vector<std::string>{"Validating Token", "Checked duplicate for attribute Token(true)",
                                      "Validation for Token succeeded"}));
  // Adding Token twice: the second is refused, the first stays.
  auto again = builder.add_attribute(token(false));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), AddAttributeError::Kind::DuplicateAttribute);
  EXPECT_EQ(again.error().display(), "Duplicate attribute is provided");
  // The second add carried false, so a stored Token(true) shows that the duplicate was dropped and
  // did not overwrite the first. The size alone could not tell the two apart.
  EXPECT_EQ(builder.attributes_store().at(AttributeType::Token).debug(), "Token(true)");
  EXPECT_EQ(builder.attributes_store().size(), 1u);
}

// Each refusal is checked by kind and by display text, because callers see the core error type.
// Label is the single attribute accepted along the way, and it accounts for the store size of 1 at
// the end.
TEST(AttributeTemplateBuilder, RefusalsReachTheCallerConverted) {
  ProviderAttributeTemplateBuilder builder(OperationMode::GenerateAesKey);
  LogCapture logs;
  auto read_only = builder.add_attribute(
      Attribute::of_bytes<AttributeType::KeyCheckValue>(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error().kind(), AddAttributeError::Kind::AttributeReadOnly);
  // The display of a read-only refusal includes the attribute with its value, here the three bytes
  // 1, 2, 3. Error text is thus a place where attribute bytes can surface, which is why the key
  // material tests below also search it.
  EXPECT_EQ(read_only.error().display(), "Attribute KeyCheckValue([1, 2, 3]) can not be set by the user.");

  auto unsupported = builder.add_attribute(Attribute::of<AttributeType::Label>("x"));
  ASSERT_TRUE(unsupported.has_value());
  unsupported = builder.add_attribute(Attribute::of<AttributeType::SignRecover>(true));
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().kind(), AddAttributeError::Kind::UnsupportedAttribute);
  EXPECT_EQ(unsupported.error().display(), "Unsupported attribute");
  // The whole Error-level list is compared, so this also shows that the earlier read-only refusal
  // logged nothing at that level.
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Attribute SignRecover is unsupported."});

  // 17 lies between the valid sizes 16 and 24, so the value must match one of the listed sizes;
  // being within their range is not enough.
  auto invalid = builder.add_attribute(Attribute::of<AttributeType::Size>(17));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), AddAttributeError::Kind::InvalidAttributeValue);
  EXPECT_EQ(invalid.error().display(),
            "Invalid value for attribute Size. Reason: Invalid key size: 17 bytes. Valid AES key "
            "sizes in bytes are [16, 24, 32]");
  auto not_private = builder.add_attribute(Attribute::of<AttributeType::Private>(false));
  ASSERT_FALSE(not_private.has_value());
  // A wrong Private value is refused without a reason, so the expected text ends in "Reason: "
  // with its trailing space.
  EXPECT_EQ(not_private.error().display(), "Invalid value for attribute Private. Reason: ");
  // The pointers refer to errors inside the result objects, which live until the end of the test,
  // so nothing is copied. Three different kinds of refusal must all be blamed on the caller and be
  // marked as not worth retrying.
  for (const auto* e : {&read_only.error(), &unsupported.error(), &invalid.error()}) {
    EXPECT_EQ(e->error_cause(), core::ErrorCause::CallerError);
    EXPECT_FALSE(e->retryable());
  }
  // Refusals leave the template as it was.
  EXPECT_EQ(builder.attributes_store().size(), 1u);
}

// Symmetric types pair only with SecretKey in the accepted rows, and Ec and Rsa with PublicKey or
// PrivateKey. The refused rows cross these groups, or use Certificate, to cover pairs that have no
// generation template.
TEST(AttributeTemplateBuilder, GenerationTemplatesByKeyTypeAndClass) {
  struct Case {
    KeyType type;
    ObjectClass object_class;
    std::string mode;  // empty: refused
  };
  const std::vector<Case> cases = {
      {KeyType::Aes, ObjectClass::SecretKey, "GenerateAesKey"},
      {KeyType::Des3, ObjectClass::SecretKey, "GenerateTripleDesKey"},
      {KeyType::GenericSecret, ObjectClass::SecretKey, "GenerateGenericSecretKey"},
      {KeyType::Ec, ObjectClass::PublicKey, "GenerateEcPublicKey"},
      {KeyType::Ec, ObjectClass::PrivateKey, "GenerateEcPrivateKey"},
      {KeyType::Rsa, ObjectClass::PublicKey, "GenerateRsaPublicKey"},
      {KeyType::Rsa, ObjectClass::PrivateKey, "GenerateRsaPrivateKey"},
      {KeyType::Aes, ObjectClass::PublicKey, ""},
      {KeyType::Ec, ObjectClass::SecretKey, ""},
      {KeyType::Rsa, ObjectClass::Certificate, ""},
      {KeyType::GenericSecret, ObjectClass::PrivateKey, ""},
  };
  for (const Case& c : cases) {
    auto t = ProviderAttributeTemplateBuilder::new_key_generation(c.type, c.object_class);
    // An empty mode marks a pair that must be refused. The accepted rows leave the loop body
    // early, so error() is read only on a result that holds an error.
    if (!c.mode.empty()) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(to_string(t->operation_mode()), c.mode);
      continue;
    }
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), core::AddAttributeTemplateError::Kind::UnsupportedTemplate);
    // The expected text is built with the same to_string functions for type and class, so this
    // pins the wording around the names but not how the names themselves are spelled.
    EXPECT_EQ(t.error().display(), fmt::format("Template for {} {} not supported",
                                               core::to_string(c.type), core::to_string(c.object_class)));
  }
}

TEST(AttributeTemplateBuilder, SubTemplatesOfTheModesKindsOnceEach) {
  ProviderAttributeTemplateBuilder builder(OperationMode::GenerateRsaPrivateKey);
  LogCapture logs;
  // An RSA private key template takes an unwrap sub-template but no wrap sub-template, so this
  // refusal comes from the mode and not from a duplicate.
  auto wrap = builder.add_sub_template(SubTemplateAttribute::WrapTemplate);
  ASSERT_FALSE(wrap.has_value());
  EXPECT_EQ(wrap.error().kind(), AddSubTemplateError::Kind::UnsupportedSubTemplate);
  // Clearing drops anything the refused call may have logged, so the exact list below covers the
  // accepted call alone.
  logs.clear();
  auto unwrap = builder.add_sub_template(SubTemplateAttribute::UnwrapTemplate);
  ASSERT_TRUE(unwrap.has_value());
  EXPECT_EQ(logs.messages(Level::Trace),
            (std::vector<std::string>{"Checked duplicate for sub template attribute UnwrapTemplate",
                                      "Created sub template builder for attribute UnwrapTemplate",
                                      "Retuning sub template builder for attribute UnwrapTemplate"}));
  // The kind is allowed in this mode and was added just before, so the refusal has to be
  // DuplicateSubTemplate and not UnsupportedSubTemplate.
  auto second = builder.add_sub_template(SubTemplateAttribute::UnwrapTemplate);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), AddSubTemplateError::Kind::DuplicateSubTemplate);
}

// The handle is a reference to an object held on the template's side. The test follows it through
// the object's life: filling, moving the owner, adding a sibling, draining, and one use after the
// drain.
TEST(AttributeTemplateBuilder, SubTemplateHandleFillsItsOwnSubTemplate) {
  ProviderAttributeTemplateBuilder builder(OperationMode::GenerateAesKey);
  core::AddAttribute& unwrap = builder.add_sub_template(SubTemplateAttribute::UnwrapTemplate).value().get();
  ASSERT_TRUE(unwrap.add_attribute(Attribute::of<AttributeType::KeyType>(KeyType::Aes)));
  // The sub-template's own rules: Aes, then PrivateKey is refused.
  auto refused = unwrap.add_attribute(Attribute::of<AttributeType::ObjectClass>(ObjectClass::PrivateKey));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AddAttributeError::Kind::InvalidAttributeValue);
  EXPECT_EQ(refused.error().display(), "Invalid value for attribute ObjectClass. Reason: ");
  // This second ObjectClass succeeds only because the refused PrivateKey was never stored;
  // otherwise it would be turned away as a duplicate.
  ASSERT_TRUE(unwrap.add_attribute(Attribute::of<AttributeType::ObjectClass>(ObjectClass::SecretKey)));
  // Label is accepted by the top-level template in this same mode, as an earlier test shows, but
  // not by the sub-template. The two keep separate lists of supported attributes.
  auto label = unwrap.add_attribute(Attribute::of<AttributeType::Label>("x"));
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().kind(), AddAttributeError::Kind::UnsupportedAttribute);
  // add_attribute_if_not_set works on the handle too.
  ASSERT_TRUE(unwrap.add_attribute_if_not_set(Attribute::of<AttributeType::KeyType>(KeyType::Des3)));

  // The handle survives moving the template and adding more to it.
  ProviderAttributeTemplateBuilder moved = std::move(builder);
  // Both the move above and this added sibling could relocate a sub-template stored by value. The
  // reference taken at the start must stay valid through both, so the sub-template object has to
  // keep its address.
  ASSERT_TRUE(moved.add_sub_template(SubTemplateAttribute::WrapTemplate));
  ASSERT_TRUE(moved.add_attribute(token(true)));
  // This goes through the old handle after the move. It must turn up in what the moved-to template
  // drains, which proves that the handle still reaches the live sub-template.
  ASSERT_TRUE(unwrap.add_attribute(Attribute::of<AttributeType::Extractable>(true)));
  // Nothing of the sub-template is in the template's own attributes.
  EXPECT_EQ(moved.attributes_store().size(), 1u);

  auto subs = moved.drain_sub_templates();
  ASSERT_EQ(subs.size(), 2u);
  std::vector<std::string> unwrap_attributes;
  for (const auto& a : subs.at(SubTemplateAttribute::UnwrapTemplate)) unwrap_attributes.push_back(a.debug());
  // KeyType(Aes) shows that add_attribute_if_not_set with Des3 reported success but kept the
  // existing value. KeyType was added before ObjectClass, so the drained order is not the order of
  // insertion.
  EXPECT_EQ(unwrap_attributes, (std::vector<std::string>{"ObjectClass(SecretKey)", "KeyType(Aes)",
                                                         "Extractable(true)"}));
  // A sub-template that was added but never filled is still drained, as an entry with an empty
  // list, so adding one is visible even without attributes.
  EXPECT_TRUE(subs.at(SubTemplateAttribute::WrapTemplate).empty());
  // Draining twice gives nothing the second time, and a sub-template of a drained kind may be
  // added anew.
  EXPECT_TRUE(moved.drain_sub_templates().empty());
  // A late use of a drained sub-template's handle touches live memory and reaches no request.
  EXPECT_TRUE(unwrap.add_attribute(Attribute::of<AttributeType::Token>(true)));
  ASSERT_TRUE(moved.add_sub_template(SubTemplateAttribute::UnwrapTemplate));
  auto fresh = moved.drain_sub_templates();
  // The old handle had just been given a Token. An empty list here shows that the new sub-template
  // of the same kind is a separate object that the stale handle does not feed.
  EXPECT_TRUE(fresh.at(SubTemplateAttribute::UnwrapTemplate).empty());
}

TEST(AttributeTemplateBuilder, DrainingEmptiesTheTemplate) {
  ProviderAttributeTemplateBuilder builder(OperationMode::GenerateAesKey);
  ASSERT_TRUE(builder.add_attribute(Attribute::of<AttributeType::Size>(32)));
  ASSERT_TRUE(builder.ensure_default_attributes());
  auto attributes = builder.drain_attributes();
  // Only Size was set by hand, so the other four attributes come from ensure_default_attributes().
  // The next check shows that filling in defaults leaves the given Size of 32 alone.
  EXPECT_EQ(attributes.size(), 5u);
  EXPECT_EQ(attributes.at(AttributeType::Size).debug(), "Size(32)");
  EXPECT_TRUE(builder.drain_attributes().empty());
  EXPECT_TRUE(builder.attributes_store().empty());
}

TEST(AttributeTemplateBuilder, DebugForms) {
  ProviderAttributeTemplateBuilder builder(OperationMode::GenerateAesKey);
  ASSERT_TRUE(builder.add_attribute(token(true)));
  ASSERT_TRUE(builder.add_attribute(Attribute::of<AttributeType::Size>(16)));
  auto& wrap = builder.add_sub_template(SubTemplateAttribute::WrapTemplate).value().get();
  ASSERT_TRUE(wrap.add_attribute(Attribute::of<AttributeType::Encrypt>(false)));
  // Token was added first but Size is printed first, so the text does not depend on insertion
  // order. The sub-template prints the same operation mode as the template that created it.
  EXPECT_EQ(builder.debug(),
            "ProviderAttributeTemplateBuilder { operation_mode: GenerateAesKey, attributes_store: "
            "{Size: Size(16), Token: Token(true)}, sub_template_builders: {WrapTemplate: "
            "SubTemplateBuilder { operation_mode: GenerateAesKey, sub_template_attribute_type: "
            "WrapTemplate, added_attributes: {Encrypt: Encrypt(false)} }} }");
  // An empty session pointer is enough here. The debug form prints a fixed (Weak) mark for the
  // session, so it needs no live one.
  ProviderKeyBuilder key_builder({}, ProviderAttributeTemplateBuilder(OperationMode::QueryObject));
  EXPECT_EQ(key_builder.debug(),
            "ProviderKeyBuilder { provider_session: (Weak), attribute_template_builder: "
            "ProviderAttributeTemplateBuilder { operation_mode: QueryObject, attributes_store: {}, "
            "sub_template_builders: {} } }");
}

// ---- the key builder ----

std::shared_ptr<cluster::VorlinSession> new_session(
    const std::shared_ptr<cluster::testing::FakeConnection>& connection) {
  // The caller keeps its own share of the fake connection, while the returned pointer is the only
  // owner of the session that this helper hands out. The weak ownership test relies on that.
  return make_vorlin_session(core::SessionType::ReadWrite,
                             std::make_unique<cluster::VorlinSessionInternal>(
                                 connection, cluster::ProviderSessionId{1}));
}

// A symmetric key builder whose action only reports the template it would send.
class ReportingBuilder final : public ProviderKeyBuilderAs<core::SymmetricKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  std::string debug() const override { return builder_.debug(); }
  // The co_return makes this a coroutine. It finishes with a Disconnected device error without
  // looking at the template, and none of these tests calls it.
  core::AsyncResult<std::unique_ptr<core::Key>, core::GenerateKeyError> generate() override {
    co_return std::unexpected(core::GenerateKeyError(core::CommonDeviceError(
        core::CommonDeviceError::Kind::Disconnected)));
  }
};

TEST(ProviderKeyBuilder, ForwardsToItsTemplateAndHoldsItsSessionWeakly) {
  auto connection = std::make_shared<cluster::testing::FakeConnection>();
  auto session = new_session(connection);
  ProviderKeyBuilder builder(session, ProviderAttributeTemplateBuilder(OperationMode::GenerateAesKey));
  ASSERT_TRUE(builder.add_attribute(Attribute::of<AttributeType::Size>(24)));
  // 32 is a valid AES size, so the refusal can only be about the Size of 24 already stored through
  // the same builder.
  auto refused = builder.add_attribute(Attribute::of<AttributeType::Size>(32));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AddAttributeError::Kind::DuplicateAttribute);
  auto sub = builder.add_sub_template(SubTemplateAttribute::WrapTemplate);
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(builder.add_attribute_if_not_set(token(false)));
  EXPECT_EQ(builder.operation_mode(), OperationMode::GenerateAesKey);
  // The two attributes are Size and the Token that add_attribute_if_not_set stored because none
  // was present. The wrap sub-template is kept apart and does not count.
  EXPECT_EQ(builder.attribute_template_builder().attributes_store().size(), 2u);
  // lock() makes a temporary shared owner that is gone at the end of this statement. Keeping it in
  // a variable would hold the session alive past the reset below and make the expiry check fail.
  EXPECT_EQ(builder.provider_session().lock(), session);
  // The builder does not keep its session alive.
  session.reset();
  EXPECT_TRUE(builder.provider_session().expired());

  // Behind a core builder interface, the attribute calls reach the same template.
  ReportingBuilder symmetric(ProviderKeyBuilder({}, ProviderAttributeTemplateBuilder(OperationMode::GenerateTripleDesKey)));
  core::SymmetricKeyBuilder& as_core = symmetric;
  ASSERT_TRUE(as_core.add_attribute(Attribute::of<AttributeType::Size>(24)));
  // The refusal text names 3DES, so the call made through the core interface was judged by the
  // mode of the wrapped template.
  auto wrong = as_core.add_attribute(Attribute::of<AttributeType::KeyType>(KeyType::Aes));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Invalid value for attribute KeyType. Reason: Key Type (Aes) is not supported for 3DES "
            "key generation.");
  ASSERT_TRUE(as_core.add_sub_template(SubTemplateAttribute::UnwrapTemplate));
  EXPECT_EQ(symmetric.builder().attribute_template_builder().attributes_store().size(), 1u);
}

// ---- key material stays out of the log ----

// The renderings of a byte string a log line could carry: hexadecimal (both cases, with and
// without separators) and the decimal list of a byte-list debug form, each of a 4-byte window.
std::vector<std::string> renderings(const std::vector<uint8_t>& b) {
  std::vector<std::string> out;
  // Windows start at 0, 4, 8 and so on without overlapping, so 32 bytes give 8 windows of 5 forms,
  // 40 strings. Input shorter than 4 bytes gives none, and a tail of 1 to 3 bytes is left out. Any
  // unbroken run of 7 bytes within the windowed part contains a whole window, so a partial dump of
  // that length is still caught.
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    // The order of the five forms matters: the recognition test below picks index 0 for plain
    // lower-case hexadecimal and index 4 for the decimal list, both of the first window.
    out.push_back(fmt::format("{:02x}{:02x}{:02x}{:02x}", b[i], b[i + 1], b[i + 2], b[i + 3]));
    out.push_back(fmt::format("{:02X}{:02X}{:02X}{:02X}", b[i], b[i + 1], b[i + 2], b[i + 3]));
    out.push_back(fmt::format("{:02x} {:02x} {:02x} {:02x}", b[i], b[i + 1], b[i + 2], b[i + 3]));
    out.push_back(fmt::format("{:02X}:{:02X}:{:02X}:{:02X}", b[i], b[i + 1], b[i + 2], b[i + 3]));
    out.push_back(fmt::format("{}, {}, {}, {}", b[i], b[i + 1], b[i + 2], b[i + 3]));
  }
  return out;
}
void expect_no_rendering(const std::string& text, const std::vector<uint8_t>& secret) {
  // An empty or very short secret yields no strings and would pass without checking anything, so
  // callers must hand in at least 4 bytes. EXPECT lets one run report every window that leaked.
  for (const auto& r : renderings(secret)) {
    EXPECT_EQ(text.find(r), std::string::npos) << "'" << r << "' in: " << text;
  }
}
// Fixed pseudo-random bytes: different seeds give byte strings that share no 4-byte window.
std::vector<uint8_t> known_bytes(size_t n, uint32_t seed) {
  // The C++ standard fixes the output sequence of mt19937 for a given seed, so the bytes are the
  // same on every platform and a failure can be repeated.
  std::mt19937 gen(seed);
  std::vector<uint8_t> b(n);
  // Each 32-bit output gives one byte, its top eight bits: 0x12345678 would become 0x12.
  for (auto& x : b) x = static_cast<uint8_t>(gen() >> 24);
  return b;
}

TEST(KeyMaterialInLogs, TheRenderingsAreRecognised) {
  // The check is not vacuous: a plain rendering of the bytes is caught.
  const auto secret = known_bytes(32, 0x91);
  // Index 4 is the decimal form of bytes 0 to 3. If debug_bytes changed its separators, the
  // searches for absent text would go on passing while missing a real leak; this check fails
  // instead.
  EXPECT_NE(core::debug_bytes(secret).find(renderings(secret)[4]), std::string::npos);
  EXPECT_NE(fmt::format("{:02x}", fmt::join(secret, "")).find(renderings(secret)[0]),
            std::string::npos);
}

TEST(KeyMaterialInLogs, AnImportedAesKeyValueIsNeverRendered) {
  const auto secret = known_bytes(32, 0x91);
  // The capture starts before the builder exists and takes in the Trace level, so lines logged
  // during construction and validation are searched as well.
  LogCapture logs(Level::Trace);
  ProviderKeyBuilder builder({}, ProviderAttributeTemplateBuilder(OperationMode::ImportAesKey));
  ASSERT_TRUE(builder.add_attribute(Attribute::of_bytes<AttributeType::Value>(secret)));
  // A second Value, a Value in a sub-template and in a mode that refuses it: every refusal path.
  EXPECT_FALSE(builder.add_attribute(Attribute::of_bytes<AttributeType::Value>(secret)));
  auto& unwrap = builder.add_sub_template(SubTemplateAttribute::UnwrapTemplate).value().get();
  EXPECT_FALSE(unwrap.add_attribute(Attribute::of_bytes<AttributeType::Value>(secret)));
  ProviderAttributeTemplateBuilder query(OperationMode::QueryObject);
  auto refused = query.add_attribute(Attribute::of_bytes<AttributeType::Value>(secret));
  ASSERT_FALSE(refused.has_value());
  // Value is the only attribute stored at this point, and it is enough for an AES import. The set
  // is validated before the defaults are added, so the log of both steps ends up in the search.
  ASSERT_TRUE(validate_attribute_set(builder.operation_mode(), builder.attribute_template_builder().attributes_store()));
  ASSERT_TRUE(builder.attribute_template_builder().ensure_default_attributes());
  const std::string debug = builder.debug();
  // Finding the redacted form proves that the attribute was rendered at all. Without it, the
  // absence checks would also pass if Value were simply left out. The log gets the same positive
  // check below.
  EXPECT_NE(debug.find("Value: Value(<redacted>)"), std::string::npos) << debug;
  const std::string all = logs.all();
  EXPECT_NE(all.find("Checked duplicate for attribute Value(<redacted>)"), std::string::npos) << all;
  expect_no_rendering(all, secret);
  expect_no_rendering(debug, secret);
  expect_no_rendering(refused.error().display() + refused.error().debug(), secret);
  // The drained value is the caller's, unchanged.
  auto attributes = builder.attribute_template_builder().drain_attributes();
  // The pointer leads into the drained attributes, so they must outlive it. Comparing the bytes
  // with the secret shows that redaction affects only the text and not the stored value.
  const auto* value = attributes.at(AttributeType::Value).get<util::SecureBytes>();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(value->begin(), value->end()), secret);
}

TEST(KeyMaterialInLogs, ImportedRsaPrivateComponentsAreNeverRendered) {
  LogCapture logs(Level::Trace);
  ProviderAttributeTemplateBuilder builder(OperationMode::ImportRsaPrivateKey);
  std::vector<std::vector<uint8_t>> secrets;
  // The six components get seeds 0x81 to 0x86, one each, so a leaked window identifies the
  // component it came from.
  uint32_t seed = 0x81;
  for (AttributeType t : {AttributeType::PrivateExponent, AttributeType::Prime1, AttributeType::Prime2,
                          AttributeType::Exponent1, AttributeType::Exponent2, AttributeType::Coefficient}) {
    secrets.push_back(known_bytes(64, seed));
    ++seed;
    // The attribute type is a loop variable here, while of<> needs it as a template argument at
    // compile time, so the attribute is built with from_value.
    auto a = Attribute::from_value(
        t, Attribute::Value(core::BigEndianUnsignedBigInteger(secrets.back())));
    // This add is given the attribute as an lvalue so that it can be used again. Only the
    // duplicate attempt after it may move from it.
    ASSERT_TRUE(builder.add_attribute(*a));
    // And refused as a duplicate.
    EXPECT_FALSE(builder.add_attribute(std::move(*a)));
  }
  // The modulus is part of the public key, so its bytes are not put in the list of secrets and may
  // appear in the text.
  ASSERT_TRUE(builder.add_attribute(Attribute::of<AttributeType::Modulus>(
      core::BigEndianUnsignedBigInteger(known_bytes(256, 0x05)))));
  ASSERT_TRUE(builder.ensure_default_attributes());
  // The text is gathered after the defaults are filled in, so it covers the accepted adds, the
  // duplicate refusals and the defaults, plus the debug form of the full template.
  const std::string text = logs.all() + builder.debug();
  for (const auto& s : secrets) expect_no_rendering(text, s);
}

}  // namespace
}  // namespace orvelant::session::key_management
