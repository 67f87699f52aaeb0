/*
 * Exercises the interface layer from a caller's side: the SP 800-108 input data, the default
 * method bodies inherited by sessions, templates and unwrap builders, and the small value types.
 * Default bodies run against doubles whose inner operation is scripted, so a test can compare the
 * result, the arguments handed inward and the log lines. Asynchronous calls go through run(),
 * which drives one coroutine to its end on a private event loop. Where log lines matter, a
 * LogCapture is opened in the scope of the call under test, so each case sees its own messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "orvelant/core/sp800_108.h"

namespace orvelant::core {
namespace {

using testing::LogCapture;
using util::log::Level;

// The bound is inclusive: with 10 bytes of enc_info, offset 10 names the position just past the
// last byte and is accepted, while 11 is refused.
TEST(Sp800_108, FixedInputOffsetsUpToTheLengthAreAccepted) {
  const std::vector<uint8_t> enc_info(10, 0xA5);
  for (uint32_t offset = 0; offset <= 10; ++offset) {
    LogCapture logs;
    auto d = Sp800_108FixedInputData::create(Sp800_108CounterFormat::create(16), enc_info, offset);
    ASSERT_TRUE(d.has_value()) << offset;
    EXPECT_EQ(d->counter_offset(), offset);
    EXPECT_EQ(d->counter_format().width_bits, 16u);
    EXPECT_EQ(std::vector<uint8_t>(d->enc_info().begin(), d->enc_info().end()), enc_info);
    // records() is not filtered by level, so success must be silent at all of them.
    EXPECT_TRUE(logs.records().empty());
  }
  // 11 is the first value past the bound. 0xFFFFFFFF is the largest uint32_t, so a bound check
  // that added to the offset in 32 bits would wrap around and let it through.
  for (uint32_t offset : {11u, 0xFFFFFFFFu}) {
    LogCapture logs;
    auto d = Sp800_108FixedInputData::create(Sp800_108CounterFormat::create(16), enc_info, offset);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().display(), "The input data to the cryptographic operation was invalid.");
    EXPECT_EQ(d.error().error_cause(), ErrorCause::CallerError);
    EXPECT_FALSE(d.error().retryable());
    // The display text is general. The specific kind, DataInvalid, is reachable only by following
    // source(), and the reason itself is in the log message.
    ASSERT_NE(d.error().source(), nullptr);
    EXPECT_EQ(d.error().source()->debug(), "DataInvalid");
    EXPECT_EQ(logs.messages(Level::Error),
              std::vector<std::string>{"The counter offset can't be larger than the size of enc_info."});
  }
  // Empty fixed input: only offset 0.
  EXPECT_TRUE(Sp800_108FixedInputData::create({8}, {}, 0).has_value());
  EXPECT_FALSE(Sp800_108FixedInputData::create({8}, {}, 1).has_value());
}

TEST(Sp800_108, DataFormsKeepTheirFields) {
  auto fixed = Sp800_108FixedInputData::create({32}, {1, 2, 3}, 3);
  ASSERT_TRUE(fixed);
  // The data type holds one of two forms, and each accessor returns null when the other form is
  // held, so callers test the pointer before using it.
  const auto d1 = Sp800_108DataType::fixed_input(*fixed);
  ASSERT_NE(d1.as_fixed_input(), nullptr);
  EXPECT_EQ(d1.as_counter(), nullptr);
  EXPECT_EQ(d1.as_fixed_input()->counter_offset(), 3u);
  // The braces fill the fields in order: a 24-bit counter, a length of 64 bits, the length method
  // flag, then two byte strings, the second being the two-byte context.
  const auto d2 = Sp800_108DataType::counter({{24}, 64, true, {'l'}, {'c', 'x'}});
  ASSERT_NE(d2.as_counter(), nullptr);
  EXPECT_EQ(d2.as_counter()->counter_format.width_bits, 24u);
  EXPECT_EQ(d2.as_counter()->dkm_length_bits, 64u);
  EXPECT_TRUE(d2.as_counter()->dkm_length_method);
  EXPECT_EQ(d2.as_counter()->context.size(), 2u);
}

}  // namespace
}  // namespace orvelant::core

// ---- default bodies, against a scripted session ----

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <map>

#include "orvelant/core/device.h"
#include "scripted_session.h"

namespace orvelant::core {
namespace {

using testing::ScriptedSession;

// Wraps the result because co_spawn with a future must hand over some value of the result type
// even when the coroutine throws. An empty optional serves for that, so T itself need not be
// default constructible. Taking the awaitable by value keeps it in this coroutine's frame until it
// is awaited.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

// Runs `a` on a loop of its own (the results need no default value, unlike co_spawn's).
template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context ctx;
  // void takes its own branch because std::optional<void> cannot be formed.
  if constexpr (std::is_void_v<T>) {
    auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
    // The loop has to run before get(). This thread is the only one driving it, so waiting on the
    // future first would block forever. ctx.run() returns once no work is left, and by then the
    // future is ready.
    ctx.run();
    f.get();
  } else {
    auto f = asio::co_spawn(ctx, as_optional(std::move(a)), asio::use_future);
    ctx.run();
    // An exception from the coroutine is rethrown by get(), so the dereference happens only when
    // as_optional has stored a value. The move into the returned T happens while the temporary
    // optional is still alive.
    return std::move(*f.get());
  }
}

// A key whose whole identity is its handle. hash() and equals() both derive from it, so equal keys
// hash alike, and a null result from as<TestKey>() counts as unequal.
class TestKey final : public Key {
 public:
  explicit TestKey(uint64_t handle) : handle_(handle) {}
  std::string debug() const override { return "TestKey(" + std::to_string(handle_) + ")"; }
  size_t hash() const override { return handle_; }
  bool equals(const Key& o) const override {
    const auto* k = o.as<TestKey>();
    return k && k->handle_ == handle_;
  }
  // Exposes the handle through the base interface, which lets a test recognise a key it holds only
  // as a Key, such as the one with handle 99 made by the unwrap double.
  std::optional<uint64_t> get_static_u64_reference() const override { return handle_; }

 private:
  uint64_t handle_;
};

// Builds n consecutive bytes from start, wrapping modulo 256: seq(3, 0xFF) gives FF 00 01. Because
// neighbouring bytes differ, a split or join at the wrong position shows up in a comparison.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(DefaultBodies, OrvelantAesGcmWrapPutsTheIvInFront) {
  auto session = std::make_shared<ScriptedSession>();
  const TestKey wrapping(1), key(2);
  // The scripted struct lists the wrapped key first and the IV second, the reverse of the order
  // expected in the output.
  session->wrap_aes_gcm_script = [] { return AesGcm::WrappedWithIv{seq(40, 0x80), seq(12, 0x10)}; };
  LogCapture logs;
  auto r = run(session->wrap_key_orvelant_aes_gcm(wrapping, key, Bytes{1, 2, 3}, 128));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The expected result is 52 bytes: the IV 0x10 to 0x1B, then the wrapped key 0x80 to 0xA7. No
  // length field separates them, which is why the IV must have a fixed size.
  Bytes expected = seq(12, 0x10);
  const Bytes wrapped = seq(40, 0x80);
  expected.insert(expected.end(), wrapped.begin(), wrapped.end());
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(session->wrap_aes_gcm_calls, 1);
  // The HSM chooses the IV.
  EXPECT_FALSE(session->last_wrap_iv_argument.has_value());
  EXPECT_TRUE(logs.messages(Level::Error).empty());
}

// The unwrap side cuts the IV off at 12 bytes, so output with an IV of another size could not be
// split again. The IV comes from the session and not from the caller, hence a Provider error with
// SystemError as its cause.
TEST(DefaultBodies, OrvelantAesGcmWrapRefusesAnIvOfAnotherLength) {
  auto session = std::make_shared<ScriptedSession>();
  const TestKey wrapping(1), key(2);
  // The lengths cover an IV that is too long, one that is a single byte short, and an empty one.
  for (size_t iv_len : {16u, 11u, 0u}) {
    session->wrap_aes_gcm_script = [iv_len] { return AesGcm::WrappedWithIv{seq(40, 0), seq(iv_len, 1)}; };
    LogCapture logs;
    auto r = run(session->wrap_key_orvelant_aes_gcm(wrapping, key, {}, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), aes_gcm::WrapError::Kind::Provider);
    EXPECT_EQ(r.error().display(), "The requested function could not be performed.");
    EXPECT_EQ(r.error().error_cause(), ErrorCause::SystemError);
    EXPECT_EQ(logs.messages(Level::Error),
              std::vector<std::string>{"AES GCM IV unexpected byte length: " + std::to_string(iv_len)});
  }
  // The underlying wrap's error comes back unchanged.
  session->wrap_aes_gcm_script = []() -> std::expected<AesGcm::WrappedWithIv, aes_gcm::WrapError> {
    // KeyUnextractable differs from the Provider kind used for a bad IV length, so this shows that
    // inner errors are not folded into that kind.
    return std::unexpected(aes_gcm::WrapError(aes_gcm::WrapError::Kind::KeyUnextractable));
  };
  auto r = run(session->wrap_key_orvelant_aes_gcm(wrapping, key, {}, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), aes_gcm::WrapError::Kind::KeyUnextractable);
}

// The refusal arrives as an error value in the awaited result, so callers handle it like other
// failures of the operation. The text names the mode, which tells the CBC and ECB refusals apart.
TEST(DefaultBodies, DukptDecryptionIsNotOffered) {
  auto session = std::make_shared<ScriptedSession>();
  const TestKey key(7);
  auto cbc = run(session->des3_cbc_dukpt_decrypt_for_bdk_ipek(key, Iv8{}, 1, Ksn{}, 2));
  ASSERT_FALSE(cbc.has_value());
  EXPECT_EQ(cbc.error().kind(), des3_dukpt::OperationError::Kind::Provider);
  EXPECT_EQ(cbc.error().display(),
            "The following operation is not implemented: DES3 CBC DUKPT for BDK IPEK.");
  EXPECT_EQ(cbc.error().error_cause(), ErrorCause::CallerError);
  auto ecb = run(session->des3_ecb_dukpt_decrypt_for_bdk_ipek(key, 1, Ksn{}, 2));
  ASSERT_FALSE(ecb.has_value());
  EXPECT_EQ(ecb.error().display(),
            "The following operation is not implemented: DES3 ECB DUKPT for BDK IPEK.");
}

TEST(DefaultBodies, SetAttributesIsNotOffered) {
  std::shared_ptr<Session> session = std::make_shared<ScriptedSession>();
  // This call returns its result directly, without a coroutine, so it needs no run().
  auto r = session->create_set_attributes_builder();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "The following operation is not implemented: Set Attributes.");
  EXPECT_EQ(r.error().error_cause(), ErrorCause::CallerError);
  EXPECT_FALSE(r.error().retryable());
}

// A template that refuses a second attribute of a kind and the read-only Local.
class TestTemplate final : public AttributeTemplateBuilder {
 public:
  // Local is checked first, so it is refused as read-only and never enters the map.
  // DuplicateAttribute is the one error here that add_attribute_if_not_set turns into success.
  std::expected<void, AddAttributeError> add_attribute(Attribute a) override {
    if (a.type() == AttributeType::Local) return std::unexpected(attribute_read_only_error(a));
    if (attrs.contains(a.type())) {
      return std::unexpected(AddAttributeError(AddAttributeError::Kind::DuplicateAttribute));
    }
    // std::move is only a cast at this point. The attribute is moved from inside emplace, after
    // a.type() has been evaluated.
    attrs.emplace(a.type(), std::move(a));
    return {};
  }
  std::expected<std::reference_wrapper<AddAttribute>, AddSubTemplateError> add_sub_template(
      SubTemplateAttribute kind) override {
    return std::unexpected(AddSubTemplateError(AddSubTemplateError::Kind::UnsupportedSubTemplate,
                                               {sub_template_arg(kind)}));
  }
  std::map<AttributeType, Attribute> attrs;
};

// The blocks share one template and depend on their order: the first stores Token(true), and the
// second needs it there to meet the duplicate case.
TEST(DefaultBodies, AddAttributeIfNotSet) {
  TestTemplate t;
  {
    LogCapture logs;
    ASSERT_TRUE(t.add_attribute_if_not_set(Attribute::of<AttributeType::Token>(true)));
    EXPECT_EQ(logs.messages(Level::Debug),
              std::vector<std::string>{"Setting Token(true) since it's not set"});
    // Counts records of all levels, so the debug line must be the only output. Its target string
    // is checked too, since log filters can select by it.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "orvelant_core::session::attribute::add_attribute");
  }
  {
    // Already set: succeeds, and the value in the template stays.
    LogCapture logs;
    ASSERT_TRUE(t.add_attribute_if_not_set(Attribute::of<AttributeType::Token>(false)));
    EXPECT_EQ(logs.messages(Level::Debug),
              std::vector<std::string>{"Not setting Token(false) since it's already set"});
    EXPECT_EQ(*t.attrs.at(AttributeType::Token).get<bool>(), true);
  }
  {
    // A read-only attribute comes back refused, nothing logged.
    LogCapture logs;
    // Only a duplicate is swallowed. Other errors from add_attribute pass through to the caller
    // with their kind intact.
    auto r = t.add_attribute_if_not_set(Attribute::of<AttributeType::Local>(true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AddAttributeError::Kind::AttributeReadOnly);
    EXPECT_TRUE(logs.records().empty());
  }
  // A secret value is never logged.
  LogCapture logs;
  ASSERT_TRUE(t.add_attribute_if_not_set(Attribute::of_bytes<AttributeType::Value>(std::vector<uint8_t>{0xAB, 0xCD})));
  // 171 is 0xAB, the first byte of the value, written in decimal as a printed byte list would show
  // it.
  EXPECT_EQ(logs.all().find("171"), std::string::npos) << logs.all();
}

// An AES-GCM unwrap builder whose inner unwrap is scripted.
class TestGcmUnwrapBuilder final : public AesGcmUnwrapKeyBuilder {
 public:
  // Accepts and drops attributes, because these tests look only at the unwrap.
  std::expected<void, AddAttributeError> add_attribute(Attribute) override { return {}; }
  std::expected<std::reference_wrapper<AddAttribute>, AddSubTemplateError> add_sub_template(
      SubTemplateAttribute kind) override {
    return std::unexpected(AddSubTemplateError(AddSubTemplateError::Kind::UnsupportedSubTemplate,
                                               {sub_template_arg(kind)}));
  }
  AsyncResult<std::unique_ptr<Key>, AesGcmUnwrapKeyError> unwrap_key_aes_gcm(
      const Key&, Bytes wrapped, Bytes iv, Bytes aad, std::optional<uint64_t> tag) override {
    // The call is recorded before the scripted error is considered, so an empty list proves that
    // the inner unwrap was never reached, and failed unwraps are listed as well.
    calls.push_back({std::move(wrapped), std::move(iv), std::move(aad), tag});
    if (error) co_return std::unexpected(*error);
    co_return std::make_unique<TestKey>(99);
  }
  struct Call {
    Bytes wrapped, iv, aad;
    std::optional<uint64_t> tag;
  };
  std::vector<Call> calls;
  // While this is set, each unwrap fails with a copy of it. Left empty, the unwrap yields a key
  // with handle 99.
  std::optional<AesGcmUnwrapKeyError> error;
};

// The input is laid out as a 12-byte IV followed by the wrapped key. The default body checks the
// length, splits the buffer there and passes the AAD and tag length on unchanged.
TEST(DefaultBodies, OrvelantAesGcmUnwrapTakesTheIvFromTheFront) {
  const TestKey unwrapping(5);
  {
    // 11 bytes: refused without an unwrap.
    TestGcmUnwrapBuilder b;
    LogCapture logs;
    auto r = run(b.unwrap_key_orvelant_aes_gcm(unwrapping, seq(11, 0), Bytes{9}, 96));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), OrvelantAesGcmUnwrapKeyError::Kind::Data);
    EXPECT_EQ(r.error().display(), "The input data to the cryptographic operation was invalid.");
    EXPECT_TRUE(b.calls.empty());
    EXPECT_EQ(logs.messages(Level::Error),
              std::vector<std::string>{"Expect length of wrapped key data to be at least 12 bytes"});
  }
  {
    // Exactly 12 bytes: an unwrap of empty key data under that IV.
    TestGcmUnwrapBuilder b;
    // The minimum is inclusive, so 12 bytes pass and leave nothing after the IV. Whether empty key
    // data is acceptable is left to the inner unwrap.
    auto r = run(b.unwrap_key_orvelant_aes_gcm(unwrapping, seq(12, 0x40), Bytes{9}, 96));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->get_static_u64_reference(), 99u);
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.calls[0].iv, seq(12, 0x40));
    EXPECT_TRUE(b.calls[0].wrapped.empty());
    EXPECT_EQ(b.calls[0].aad, Bytes{9});
    EXPECT_EQ(b.calls[0].tag, 96u);
  }
  {
    TestGcmUnwrapBuilder b;
    // 44 bytes split into 12 and 32: values 0 to 11 become the IV and 12 to 43 the wrapped key,
    // hence seq(32, 12).
    auto r = run(b.unwrap_key_orvelant_aes_gcm(unwrapping, seq(44, 0), {}, std::nullopt));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(b.calls[0].iv, seq(12, 0));
    EXPECT_EQ(b.calls[0].wrapped, seq(32, 12));
    EXPECT_EQ(b.calls[0].tag, std::nullopt);
  }
}

TEST(DefaultBodies, OrvelantAesGcmUnwrapConvertsTheErrors) {
  using In = AesGcmUnwrapKeyError;
  using Out = OrvelantAesGcmUnwrapKeyError;
  // One row pairs an inner error with the outer kind, the display text and the exact Error-level
  // messages expected after conversion.
  struct Case {
    In error;
    Out::Kind kind;
    std::string text;
    std::vector<std::string> logged;
  };
  // The two IV errors change kind, as the caller passes no separate IV. A missing IV is then an
  // internal failure (Provider), and an invalid one means bad input bytes (Data), with the reason
  // kept only in the log. The other rows keep their meaning and detail in the returned error and
  // log nothing at Error level.
  const std::vector<Case> cases = {
      {In(In::Kind::IvRequired), Out::Kind::Provider, "The requested function could not be performed.",
       {"Unexpected failure. IV is not provided for Orvelant AES GCM Unwrap"}},
      {In(In::Kind::IvInvalid, {"too short"}), Out::Kind::Data,
       "The input data to the cryptographic operation was invalid.",
       {"Invalid IV provided for AES GCM Unwrap. Reason: too short"}},
      {In(In::Kind::TagLengthInvalid, {"not a multiple of 8"}), Out::Kind::TagLengthInvalid,
       "Invalid tag length provided for AES GCM Unwrap. Reason: not a multiple of 8", {}},
      {In(key_creation_error("0x7", 2)), Out::Kind::KeyCreation,
       "Key 0x7 does not meet the availability requirements - The key must be available on at "
       "least 2 HSMs during creation.",
       {}},
      {In(CommonSessionError(CommonSessionError::Kind::SessionHandleInvalid)), Out::Kind::Session,
       "The specified session handle was invalid at the time that the function was invoked.", {}},
  };
  const TestKey unwrapping(5);
  for (const Case& c : cases) {
    TestGcmUnwrapBuilder b;
    b.error = c.error;
    LogCapture logs;
    // 20 bytes pass the length check, as 12 of IV and 8 of key data, so the failure can only come
    // from the scripted error.
    auto r = run(b.unwrap_key_orvelant_aes_gcm(unwrapping, seq(20, 0), {}, 128));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
    // Conversion must not alter whether a caller may retry, so the flag is compared with that of
    // the inner error.
    EXPECT_EQ(r.error().retryable(), c.error.retryable());
    EXPECT_EQ(logs.messages(Level::Error), c.logged);
  }
}

TEST(DefaultBodies, TheSessionIsEveryInterface) {
  std::shared_ptr<Session> session = std::make_shared<ScriptedSession>();
  const TestKey key(1);
  // A few operations reached through the composite, each through its own interface.
  auto random = run(session->generate_random(16));
  ASSERT_FALSE(random.has_value());
  EXPECT_EQ(random.error().display(), "The following operation is not implemented: generate_random.");
  auto digest = run(session->create_digest(DigestMechanism::DigestSha256));
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().kind(), DigestError::Kind::ProviderError);
  run(session->close_session());
  // close_calls belongs to the double and not to Session, hence the downcast.
  EXPECT_EQ(static_cast<ScriptedSession&>(*session).close_calls, 1);
  EXPECT_EQ(session->session_type(), SessionType::ReadWrite);
  // These bindings compile only while each interface is an unambiguous, accessible base of
  // Session.
  AesGcm& gcm = *session;
  Des3Dukpt& dukpt = *session;
  // Different addresses show that the interfaces are separate subobjects. Moving from one to
  // another therefore needs a real conversion through Session, not a reinterpreted pointer.
  EXPECT_EQ(static_cast<void*>(&gcm) != static_cast<void*>(&dukpt), true);
}

// ---- data of the interfaces ----

TEST(InterfaceData, UserCredentialKeepsThePasswordSecret) {
  // An absent password and an empty one are distinct: nullopt gives a null pointer, while an empty
  // span gives a secret of length 0.
  const auto none = UserCredential::create(Role::crypto_user(), "alice", std::nullopt);
  EXPECT_EQ(none.password(), nullptr);
  const std::vector<uint8_t> empty;
  const auto blank = UserCredential::create(Role::admin(), "bob", std::span<const uint8_t>(empty));
  ASSERT_NE(blank.password(), nullptr);
  EXPECT_EQ(blank.password()->len(), 0u);
  const std::string pw = "hunter2!";
  const auto with = UserCredential::create(Role::admin(), "carol",
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()));
  ASSERT_NE(with.password(), nullptr);
  EXPECT_EQ(std::string(with.password()->inner_secret().begin(), with.password()->inner_secret().end()), pw);
  EXPECT_EQ(with.username(), "carol");
  EXPECT_EQ(with.role(), Role::admin());
  // The debug text must show that a password exists, through the placeholder, without showing its
  // content.
  EXPECT_EQ(with.debug().find("hunter2"), std::string::npos) << with.debug();
  EXPECT_NE(with.debug().find("<redacted>"), std::string::npos);
}

TEST(InterfaceData, UserAttributes) {
  const auto pw = UserAttribute::password(util::SecretString("s3cret-pw"));
  EXPECT_EQ(pw.kind(), UserAttributeDiscriminants::Credential);
  // display() gives only the kind, whereas debug() and name() add which sort of credential it is.
  // The secret appears in none of them.
  EXPECT_EQ(pw.display(), "Credential");
  EXPECT_EQ(pw.debug(), "Credential(Password)");
  EXPECT_EQ(pw.name(), "Credential(Password)");
  const struct {
    UserAttribute a;
    UserAttributeDiscriminants kind;
    uint8_t value;
    const char* name;
  } rows[] = {
      {UserAttribute::role(Role::admin()), UserAttributeDiscriminants::Role, 0, "Role"},
      {UserAttribute::username("u"), UserAttributeDiscriminants::Username, 2, "Username"},
      {UserAttribute::mfa(MfaUserUpdate{}),
       UserAttributeDiscriminants::Mfa, 3, "Mfa"},
  };
  // For these kinds display() and debug() agree, and the fixed numbers guard against reordering
  // the enumerators.
  for (const auto& r : rows) {
    EXPECT_EQ(r.a.kind(), r.kind);
    EXPECT_EQ(static_cast<uint8_t>(r.kind), r.value);
    EXPECT_EQ(r.a.display(), r.name);
    EXPECT_EQ(r.a.debug(), r.name);
  }
  // Credential fills the gap between 0 and 2. It is checked outside the table because its debug
  // text differs from its display text.
  EXPECT_EQ(static_cast<uint8_t>(UserAttributeDiscriminants::Credential), 1);
  // The arguments mix an attribute kind with free text: the kind prints bare and the text in
  // quotes.
  EXPECT_EQ(AddUserAttributeError(AddUserAttributeError::Kind::UnsupportedAttribute,
                                  {user_attribute_arg(UserAttributeDiscriminants::Role),
                                   "List Users does not take any parameters"})
                .display(),
            "UnsupportedAttribute(Role, \"List Users does not take any parameters\")");
  EXPECT_EQ(UserAttributeError(UserAttributeError::Kind::MissingRequiredAttribute,
                               {user_attribute_arg(UserAttributeDiscriminants::Credential)})
                .display(),
            "Missing required attribute: Credential");
}

TEST(InterfaceData, SmallValues) {
  // The mapping is the inverse of casting the bool: true becomes 0 and false becomes 1.
  EXPECT_EQ(static_cast<uint8_t>(mfa_token_sign_status_from(true)), 0);
  EXPECT_EQ(static_cast<uint8_t>(mfa_token_sign_status_from(false)), 1);
  EXPECT_EQ(MfaStatus::create(std::nullopt).status, std::nullopt);
  EXPECT_EQ(static_cast<uint8_t>(SessionType::ReadOnly), 1);
  EXPECT_EQ(to_string(SessionType::ReadWrite), "ReadWrite");

  // Each mechanism has two texts: to_string() gives a readable description and debug_name() the
  // enumerator's own name. The numbers are pinned as well, so inserting a mechanism in the middle
  // would fail here.
  const struct {
    WrapMechanism m;
    uint8_t value;
    const char* text;
    const char* name;
  } mechanisms[] = {
      {WrapMechanism::AesKeyWrapZeroPad, 0, "AES zero padding", "AesKeyWrapZeroPad"},
      {WrapMechanism::AesKeyWrapPkcsPad, 1, "AES PKCS5 padding", "AesKeyWrapPkcsPad"},
      {WrapMechanism::AesKeyWrapNoPad, 2, "AES no padding", "AesKeyWrapNoPad"},
      {WrapMechanism::RsaAesKeyWrap, 3, "RSA AES", "RsaAesKeyWrap"},
      {WrapMechanism::RsaOaepKeyWrap, 4, "RSA OAEP", "RsaOaepKeyWrap"},
      {WrapMechanism::RsaPkcs, 5, "RSA PKCS", "RsaPkcs"},
  };
  for (const auto& m : mechanisms) {
    EXPECT_EQ(static_cast<uint8_t>(m.m), m.value);
    EXPECT_EQ(to_string(m.m), m.text);
    EXPECT_EQ(debug_name(m.m), m.name);
  }

  // Two different hashes are used so that swapping the digest and the mask generation hash would
  // be noticed.
  const auto oaep = RsaPkcsOaepParams::create(HashAlgorithm::Sha384, HashAlgorithm::Sha1);
  EXPECT_EQ(oaep.digest, HashAlgorithm::Sha384);
  EXPECT_EQ(oaep.mgf, HashAlgorithm::Sha1);
  const auto rsa_aes = RsaAesParams::create(256, oaep);
  EXPECT_EQ(rsa_aes.aes_key_length, 256u);
  EXPECT_EQ(rsa_aes.oaep_params, oaep);

  const EcPoint peer{{1, 2}, {3, 4}};
  // An omitted kdf becomes 5, while the explicit 0 further down stays 0. The default must
  // therefore depend on the optional being empty and not on the value being zero.
  const auto absent = EcdhParams::create(peer, std::nullopt, std::nullopt);
  EXPECT_EQ(absent.kdf, 5);
  EXPECT_EQ(absent.peer_point, peer);
  EXPECT_FALSE(absent.shared_data.has_value());
  const auto given = EcdhParams::create(peer, Bytes{7}, 0);
  EXPECT_EQ(given.kdf, 0);
  EXPECT_EQ(given.shared_data, Bytes{7});

  DeviceInfo info;
  info.deviceLabel = "hsm";
  info.hardwareVersion = {2, 1};
  EXPECT_EQ(info.hardwareVersion.debug(), "Version { major: 2, minor: 1 }");
  // Only the start of the text is compared, which fixes the field order and shows that an unset
  // string prints as empty quotes.
  EXPECT_TRUE(info.debug().starts_with("DeviceInfo { deviceLabel: \"hsm\", deviceManufacturerID: \"\""))
      << info.debug();
  EXPECT_EQ(to_string(VerifyStatus::Invalid), "Invalid");
}

}  // namespace
}  // namespace orvelant::core
