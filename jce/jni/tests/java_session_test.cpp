// The session natives in a real JVM without an HSM: a JavaSession over a scripted session is
// handed to Java as an OperationContext, and every failure of the login, logout, random and
// deletion operations must reach Java as the class, cause and message of its mapping row. Then
// the natives' refusals of bad arguments (which never reach the session), the strategies' PIN
// and password conversion, and the roles and names the strategies hand to a login.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdarg>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/error_mapping.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/util/log.h"
#include "scripted_session.h"

namespace orvelant::jni {
namespace {

using testing::env;
using testing::new_handle_object;
using testing::take_exception;
using orvelant::testing::ScriptedSession;
using LK = core::LoginError::Kind;
using LOK = core::LogoutError::Kind;
using RK = core::RandomGenerationError::Kind;

// Slash-separated names are the form JNI's FindClass takes, while the method signatures below wrap
// the same names in L and a semicolon.
constexpr const char* kChecks = "com/quendozxo/orvelant/jce/jni/SessionChecks";
constexpr const char* kStrategyClass = "com/quendozxo/orvelant/jce/jni/AuthenticationStrategy";

// The Java message of a cause with the error's text in place of {}.
template <typename E>
std::string expected(std::string_view cls_cause, std::string_view message, const E& e) {
  // The template is chosen at run time, so fmt::runtime is needed to format it. A template without
  // {} drops the error's text: "Key not found" with "KeyUsageException KEY_NOT_FOUND" gives
  // "KeyUsageException KEY_NOT_FOUND: Key not found" whatever e displays.
  return fmt::format("{}: {}", cls_cause, fmt::format(fmt::runtime(message), e.display()));
}

// Each test gets a fresh ScriptedSession that both the fixture and the native JavaSession hold. A
// test sets a script or reads a call counter through session_, and the natives meet the same
// object through the handle in context_.
class JavaSessionNatives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sdk::initialize_runtime()); }
  void SetUp() override {
    session_ = std::make_shared<ScriptedSession>();
    // into_handle turns the JavaSession into the number that the Java object carries in its native
    // handle field. The fixture keeps its own shared_ptr, so scripts can still be changed after
    // the hand-over.
    context_ = handle_object(FOREIGN_CLASS_OPERATIONCONTEXT, FOREIGN_CLASS_OPERATIONCONTEXT_MNATIVEOBJ_FIELD,
                             into_handle(JavaSession(session_)).value());
  }
  // The tests are driven from C++, so there is no return to Java that would release local
  // references between them. Whatever the helpers put in locals_ is therefore released here.
  void TearDown() override {
    for (jobject o : locals_) env()->DeleteLocalRef(o);
  }

  // The reference belongs to the fixture, so callers must not delete it. A handle of 0 makes an
  // object with no native part behind it, which the null-handle checks use.
  jobject handle_object(jclass cls, jfieldID field, jlong handle) {
    jobject o = new_handle_object(env(), cls, field, handle);
    locals_.push_back(o);
    return o;
  }
  // Each call builds a separate native key, so a deletion that consumes one leaves the others
  // usable. The number passed in is what hsm_handle() gives back inside a delete script.
  jobject key_object(uint64_t handle) {
    auto key = std::make_unique<keys::HsmKey>(std::make_shared<keys::PersistentHsmKey>(handle));
    return handle_object(FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD,
                         into_handle(JavaKey{std::move(key)}).value());
  }
  // A strategy made by its Java factory (createPinStrategy or createUsernamePasswordStrategy).
  jobject strategy(const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass cls = e->FindClass(kStrategyClass);
    jmethodID m = e->GetStaticMethodID(cls, method, sig);
    // C varargs carry no type information, so each argument must already have the exact JNI type
    // that sig names. That is why callers write jint{0} and jcharArray{nullptr} instead of a bare
    // 0 or nullptr.
    va_list ap;
    va_start(ap, sig);
    jobject o = e->CallStaticObjectMethodV(cls, m, ap);
    va_end(ap);
    e->DeleteLocalRef(cls);
    // A factory that throws leaves the exception pending, and most JNI calls are not allowed in
    // that state. take_exception fetches it here, and any text it returns fails the test.
    EXPECT_EQ(take_exception(e), "");
    locals_.push_back(o);
    return o;
  }
  // The user type is the number the Java factory takes: the last test shows 0 arriving as the
  // crypto user and 1 as the admin.
  jobject pin_strategy(int user_type, std::u16string_view pin) {
    return strategy("createPinStrategy", "(I[C)Lcom/quendozxo/orvelant/jce/jni/AuthenticationStrategy;",
                    static_cast<jint>(user_type), chars(pin));
  }
  // The 16-bit units are copied as they are, with no check of surrogate pairs, so malformed UTF-16
  // can be handed to Java on purpose. A character outside the basic plane takes two elements of
  // the array.
  jcharArray chars(std::u16string_view text) {
    jcharArray a = env()->NewCharArray(static_cast<jsize>(text.size()));
    env()->SetCharArrayRegion(a, 0, static_cast<jsize>(text.size()), reinterpret_cast<const jchar*>(text.data()));
    locals_.push_back(a);
    return a;
  }
  // A static method of SessionChecks that returns the outcome text.
  std::string outcome(const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass cls = e->FindClass(kChecks);
    jmethodID m = e->GetStaticMethodID(cls, method, sig);
    EXPECT_NE(m, nullptr) << take_exception(e);
    va_list ap;
    va_start(ap, sig);
    auto* text = static_cast<jstring>(e->CallStaticObjectMethodV(cls, m, ap));
    va_end(ap);
    e->DeleteLocalRef(cls);
    // The exception is looked at before the returned text is, because text is meaningless after a
    // throw. The prefix keeps an exception that escaped the check method from being taken for an
    // outcome it reported. Otherwise the text is copied into a std::string, so its reference can
    // be dropped at once instead of going into locals_.
    const std::string thrown = take_exception(e);
    if (!thrown.empty()) return "thrown by the check: " + thrown;
    std::string out = JavaString(e, text).to_str_lossy();
    e->DeleteLocalRef(text);
    return out;
  }
  // context_ is read at the time of the call, so a test that replaces it redirects the later calls
  // of this and the other operation helpers.
  std::string login(jobject strategy) {
    return outcome("login",
                   "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;Lcom/quendozxo/orvelant/jce/jni/AuthenticationStrategy;)Ljava/lang/String;",
                   context_, strategy);
  }
  std::string logout() {
    return outcome("logout", "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;)Ljava/lang/String;", context_);
  }
  std::string delete_object(jobject key) {
    return outcome("deleteObject",
                   "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;Lcom/quendozxo/orvelant/jce/jni/CoreKey;)Ljava/lang/String;",
                   context_, key);
  }
  // The jlong parameter matters: it widens a literal such as 32 before it enters the varargs,
  // where the signature's J makes the JVM read 64 bits.
  std::string generate_random(jlong count) {
    return outcome("generateRandom", "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;J)Ljava/lang/String;",
                   context_, count);
  }
  // The context emptied as the pool's return leaves it.
  void empty_context() {
    // Only the session inside the JavaSession is taken out, and the handle in the Java object
    // stays non-zero. Natives called afterwards therefore report kEmptySession and not the null
    // handle message.
    auto s = from_handle<JavaSession>(env()->GetLongField(context_, FOREIGN_CLASS_OPERATIONCONTEXT_MNATIVEOBJ_FIELD));
    ASSERT_TRUE(s);
    (*s)->take_session();
  }

  // Shared with the JavaSession behind context_. Its counters tell whether a native got as far as
  // the session.
  std::shared_ptr<ScriptedSession> session_;
  // The receiver of the operations. Some tests replace it with an object whose handle is 0; the
  // first one stays in locals_ and is still released.
  jobject context_ = nullptr;
  // Local references owned by the fixture and released in TearDown.
  std::vector<jobject> locals_;
};

// The first part is the exception class and its cause as SessionChecks reports them, and the
// second is the message template. Together they form the row for errors that have no more specific
// mapping.
constexpr std::string_view kInternal = "InternalException UNEXPECTED_ERROR";
constexpr std::string_view kInternalMessage = "Unexpected error with the Provider: {}";
// Complete outcome text, compared as it stands without going through expected().
const std::string kEmptySession =
    "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Expected Java Session to contain valid session";

// cls_cause is the Java class name and cause separated by a space. message is the template whose
// {} takes the error's display text.
struct LoginRow {
  core::LoginError error;
  std::string_view cls_cause;
  std::string_view message;
};

TEST_F(JavaSessionNatives, EveryLoginErrorReachesJavaAsItsRow) {
  // The mapping goes by the outer kind. LK::Disconnected has a row of its own, but an
  // InternalError that wraps a device Disconnected falls into the internal row. The two
  // already-logged-in kinds share one row, and a wrong role is reported like wrong credentials.
  const LoginRow rows[] = {
      {core::LoginError(LK::AlreadyLoggedIn), "AccountAlreadyLoggedInException ACCOUNT_ALREADY_LOGGED_IN",
       "Account is already logged in on the Provider: {}."},
      {core::LoginError(LK::AnotherUserAlreadyLoggedIn), "AccountAlreadyLoggedInException ACCOUNT_ALREADY_LOGGED_IN",
       "Account is already logged in on the Provider: {}."},
      {core::LoginError(LK::IncorrectAuthenticationCredentials), "FailedLoginException INCORRECT_CREDENTIALS",
       "Incorrect credentials are passed for this operation: {}."},
      {core::invalid_role_error(core::Role::admin()), "FailedLoginException INCORRECT_CREDENTIALS",
       "Incorrect credentials are passed for this operation: {}."},
      {core::LoginError(LK::UserLocked), "AccountLockedException ACCOUNT_LOCKED", "Account is locked on the Provider: {}."},
      {core::LoginError(LK::Disconnected), "ProviderException DISCONNECTED", "The underlying Provider connection was lost: {}"},
      {core::LoginError(LK::NotImplemented), kInternal, kInternalMessage},
      {core::LoginError(LK::AuthenticationCredentialRetrievalFailure,
                        core::Error(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))),
       kInternal, kInternalMessage},
      {core::LoginError(LK::CryptoOfficerLoginDuringReadOnlySession), kInternal, kInternalMessage},
      {core::LoginError(LK::InvalidSession), kInternal, kInternalMessage},
      {core::LoginError(LK::InternalError, core::Error(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))),
       kInternal, kInternalMessage},
      {core::login_error_from(core::TokenSignError(core::TokenSignError::Kind::MissingSignedToken)), kInternal,
       kInternalMessage},
  };
  // One strategy serves all the calls below, so a login, failed or not, must leave it usable.
  jobject pin = pin_strategy(0, u"cu1:secret");
  for (const auto& row : rows) {
    // Capturing row by reference works because the script is run by the login on the next line and
    // replaced before the following row.
    session_->login_script = [&](const core::AuthenticationStrategy&) { return std::unexpected(row.error); };
    EXPECT_EQ(login(pin), expected(row.cls_cause, row.message, row.error)) << row.error.debug();
  }
  // The success comes after all the failures and on the same context, so it also shows that a
  // mapped error does not spoil the session for later calls.
  session_->login_script = [](const core::AuthenticationStrategy&) { return std::expected<void, core::LoginError>(); };
  EXPECT_EQ(login(pin), "ok");
  // The Part's own texts, as the Java side sees them.
  session_->login_script = [](const core::AuthenticationStrategy&) {
    return std::unexpected(core::LoginError(LK::AlreadyLoggedIn));
  };
  // The loop builds its expectation from the error's own display(), so a change in that text would
  // go unnoticed there. This literal pins the whole message: the template ends in "{}." and
  // supplies the final full stop.
  EXPECT_EQ(login(pin),
            "AccountAlreadyLoggedInException ACCOUNT_ALREADY_LOGGED_IN: Account is already logged in on the Provider: "
            "User is already logged in.");
}

TEST_F(JavaSessionNatives, EveryLogoutErrorReachesJavaAsItsRow) {
  // Each row pairs an error with its class-and-cause text and message template. As with login, a
  // direct Disconnected has its own row while a wrapped session error becomes the internal one.
  const std::pair<core::LogoutError, std::pair<std::string_view, std::string_view>> rows[] = {
      {core::LogoutError(LOK::UserNotLoggedIn),
       {"LogoutException UNAUTHENTICATED", "Unable to log out because the Provider is unauthenticated: {}."}},
      {core::LogoutError(LOK::Disconnected), {"ProviderException DISCONNECTED", "The underlying Provider connection was lost: {}"}},
      {core::LogoutError(LOK::InvalidSession), {kInternal, kInternalMessage}},
      {core::LogoutError(LOK::InternalError, core::Error(core::CommonSessionError(core::CommonSessionError::Kind::SessionClosed))),
       {kInternal, kInternalMessage}},
  };
  for (const auto& [error, want] : rows) {
    // The script stays installed until the next assignment, so the success case after the loop
    // must set its own.
    session_->logout_script = [&] { return std::unexpected(error); };
    EXPECT_EQ(logout(), expected(want.first, want.second, error)) << error.debug();
  }
  session_->logout_script = [] { return std::expected<void, core::LogoutError>(); };
  EXPECT_EQ(logout(), "ok");
}

TEST_F(JavaSessionNatives, EveryDeleteErrorReachesJavaAsItsRow) {
  using core::CommonAuthenticationError;
  using core::CommonDeviceError;
  using core::CommonKeyUsageError;
  // The Common errors convert to DeleteObjectError as the rows are built. Unlike login and logout,
  // a lost device connection has no row of its own here and is reported as internal. The two key
  // usage rows have templates without {}, so the error's text does not reach Java.
  const std::pair<core::DeleteObjectError, std::pair<std::string_view, std::string_view>> rows[] = {
      {CommonAuthenticationError(CommonAuthenticationError::Kind::PinExpired),
       {"CredentialExpiredException CREDENTIAL_EXPIRED", "Incorrect credentials are passed for this operation: {}."}},
      {CommonAuthenticationError(CommonAuthenticationError::Kind::UserNotLoggedIn),
       {"FailedLoginException INCORRECT_CREDENTIALS", "Incorrect credentials are passed for this operation: {}."}},
      {CommonKeyUsageError(CommonKeyUsageError::Kind::KeyHandleInvalid), {"KeyUsageException KEY_NOT_FOUND", "Key not found"}},
      {CommonKeyUsageError(CommonKeyUsageError::Kind::KeyFunctionNotPermitted),
       {"KeyUsageException KEY_FUNCTION_NOT_PERMITTED",
        "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to allow it to do."}},
      {CommonDeviceError(CommonDeviceError::Kind::Disconnected), {kInternal, kInternalMessage}},
      {CommonDeviceError(CommonDeviceError::Kind::DeviceError), {kInternal, kInternalMessage}},
      {core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed), {kInternal, kInternalMessage}},
      {core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly), {kInternal, kInternalMessage}},
  };
  for (const auto& [error, want] : rows) {
    session_->delete_key_script = [&](const core::Key&) { return std::unexpected(error); };
    // A deletion takes the key out of its Java object, even when the context is empty, as a later
    // test shows. Reusing one object across rows could yield the KeyRemovalException instead of
    // the mapped error.
    jobject key = key_object(0x1234);
    EXPECT_EQ(delete_object(key), expected(want.first, want.second, error)) << error.debug();
  }
  // Stays empty unless the script runs, so the comparison with 0x77 proves both that the session
  // was reached and that it was given the right key.
  std::optional<uint64_t> deleted;
  session_->delete_key_script = [&](const core::Key& k) {
    deleted = k.as<keys::HsmKey>()->hsm_handle();
    return std::expected<void, core::DeleteObjectError>();
  };
  jobject key = key_object(0x77);
  EXPECT_EQ(delete_object(key), "ok");
  EXPECT_EQ(deleted, 0x77u);
  // The key was taken out: a second deletion never reaches the session.
  const int calls = session_->delete_key_calls;
  EXPECT_EQ(delete_object(key), "KeyRemovalException KEY_NOT_FOUND: Key was not found in the cluster.");
  EXPECT_EQ(session_->delete_key_calls, calls);
}

TEST_F(JavaSessionNatives, EveryRandomErrorReachesJavaAsItsRow) {
  using core::Arg;
  using core::RandomGenerationError;
  const std::string_view unauthenticated = "Unable to perform the requested operation because Provider is unauthenticated: {}.";
  // An unauthenticated session is an AuthenticationException here, not the FailedLoginException
  // that deletion gives. RandomLengthTooLarge carries 70000 and 65536, but its template has no {},
  // so neither number appears in the Java message.
  const std::pair<RandomGenerationError, std::pair<std::string_view, std::string_view>> rows[] = {
      {RandomGenerationError(RK::UserNotLoggedIn), {"AuthenticationException UNAUTHENTICATED", unauthenticated}},
      {RandomGenerationError(RK::RandomLengthTooLarge, {Arg(uint64_t{70000}), Arg(uint64_t{65536})}),
       {"DataException DATA_LEN_RANGE", "The input data to a cryptographic operation has a bad length."}},
      {core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected), {kInternal, kInternalMessage}},
      {core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed), {kInternal, kInternalMessage}},
      {core::CommonSessionError(core::CommonSessionError::Kind::SessionClosed), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::ArgumentsBad), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::NotInitialized), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::OperationActive), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::NoRandomNumberGenerator), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::RandomLengthMismatch, {Arg(uint64_t{32}), Arg(uint64_t{16})}), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::ValueConversion, {Arg(uint64_t{1}), Arg("too large")}), {kInternal, kInternalMessage}},
      {RandomGenerationError(RK::InternalError, core::Error(core::CommonProviderError(core::CommonProviderError::Kind::HostMemory))),
       {kInternal, kInternalMessage}},
  };
  for (const auto& [error, want] : rows) {
    session_->generate_random_script = [&](uint64_t) { return std::unexpected(error); };
    EXPECT_EQ(generate_random(32), expected(want.first, want.second, error)) << error.debug();
  }
  // The scripted bytes follow the requested count, so the outcome shows that the count arrived
  // unchanged: 3 gives three bytes, printed in hex as a5a5a5.
  session_->generate_random_script = [](uint64_t n) {
    return std::expected<util::SecureBytes, RandomGenerationError>(util::SecureBytes(n, 0xA5));
  };
  EXPECT_EQ(generate_random(3), "ok a5a5a5");
  // Zero is a valid count. It gives "ok " with the trailing space and no hex digits, which differs
  // from the plain "ok" of operations without a result.
  EXPECT_EQ(generate_random(0), "ok ");
  // A negative count never reaches the session, and is refused before the receiver is looked at.
  const int calls = session_->generate_random_calls;
  // The text does not contain the refused number, so -1 and the smallest jlong share one
  // expectation.
  const std::string negative =
      "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: invalid jlong, in jlong => u64 conversion";
  EXPECT_EQ(generate_random(-1), negative);
  EXPECT_EQ(generate_random(std::numeric_limits<jlong>::min()), negative);
  // With a null receiver as well, two refusals are possible. Getting the conversion message and
  // not the null OperationContext one shows which check comes first.
  context_ = handle_object(FOREIGN_CLASS_OPERATIONCONTEXT, FOREIGN_CLASS_OPERATIONCONTEXT_MNATIVEOBJ_FIELD, 0);
  EXPECT_EQ(generate_random(-1), negative);
  EXPECT_EQ(session_->generate_random_calls, calls);
}

TEST_F(JavaSessionNatives, DigestMechanismIsCheckedAndDigestErrorsMapped) {
  using DK = core::DigestError::Kind;
  const auto create = [&](jint m) {
    return outcome("createDigest", "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;I)Ljava/lang/String;", context_, m);
  };
  // Values on both sides of the accepted range. The refused number is part of the message, so 5
  // gives "5 not expected for DigestMechanism".
  for (jint m : {-1, -2, 5, 1000}) {
    EXPECT_EQ(create(m), fmt::format("InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: {} not "
                                     "expected for DigestMechanism", m));
  }
  // No script has been set yet, and none is needed: the number is refused before the session is
  // asked for a digest.
  EXPECT_EQ(session_->create_digest_calls, 0);
  // This row has the cause INTERNAL_ERROR and a "System error" text, unlike kInternal with its
  // UNEXPECTED_ERROR, so both internal rows appear below.
  const std::string system = "InternalException INTERNAL_ERROR: System error with the Provider: ";
  // The texts are written out in full instead of being built by expected(), which pins the display
  // texts too. The double full stop after "User not logged in" is right: one comes from the error
  // and one from the template. String arguments are shown in quotes, so x appears as '"x"'.
  const std::pair<core::DigestError, std::string> rows[] = {
      {core::DigestError(DK::UnsupportedMechanismError, {core::digest_mechanism_arg(core::DigestMechanism::DigestSha224)}),
       system + "DigestSha224 is not supported by this HSM."},
      {core::DigestError(DK::UserNotLoggedIn),
       "AuthenticationException UNAUTHENTICATED: Unable to perform the requested operation because Provider is "
       "unauthenticated: User not logged in.."},
      {core::DigestError(DK::InvalidMechanismError), system + "The specified mechanism is not a valid Digest mechanism"},
      {core::DigestError(DK::InvalidSessionError), system + "Digest Failure: Invalid Session"},
      {core::DigestError(DK::GenericError, {core::Arg("x")}),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Generic Digest Failure: '\"x\"'"},
      {core::DigestError(DK::ProviderError, {core::Arg("y")}),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Provider-Specific Digest Failure: '\"y\"'"},
  };
  // Records the mechanism the native passed on, which ties the Java number 1 to DigestSha224.
  std::optional<core::DigestMechanism> asked;
  for (const auto& [error, want] : rows) {
    session_->create_digest_script = [&](core::DigestMechanism m) {
      asked = m;
      return std::unexpected(error);
    };
    EXPECT_EQ(create(1), want) << error.debug();
  }
  EXPECT_EQ(asked, core::DigestMechanism::DigestSha224);
  empty_context();
  // The number 2 is acceptable, so the refusal can only come from the missing session.
  EXPECT_EQ(create(2), kEmptySession);
}

// A given-back context refuses every session operation; the deletion still consumes its key.
TEST_F(JavaSessionNatives, EmptiedContextRefusesTheSessionOperations) {
  jobject pin = pin_strategy(0, u"cu1:secret");
  jobject key = key_object(5);
  empty_context();
  EXPECT_EQ(login(pin), kEmptySession);
  EXPECT_EQ(logout(), kEmptySession);
  // The first call reports the empty session, yet the second finds no key. The key is thus taken
  // out of its object before the session is looked at, and a refusal does not put it back.
  EXPECT_EQ(delete_object(key), kEmptySession);
  EXPECT_EQ(delete_object(key), "KeyRemovalException KEY_NOT_FOUND: Key was not found in the cluster.");
  EXPECT_EQ(generate_random(8), kEmptySession);
  EXPECT_EQ(session_->delete_key_calls, 0);
  EXPECT_EQ(session_->generate_random_calls, 0);
}

// The import builders look at the session before they write their creation line; the generation
// builders write theirs first.
TEST_F(JavaSessionNatives, EmptiedContextRefusesImportBuildersBeforeAnyLogLine) {
  // Filled by the log sink. The mutex guards it because a sink can be called from whichever thread
  // writes a log line.
  std::vector<std::string> lines;
  std::mutex lines_m;
  // Only messages that mention a builder are kept, so unrelated trace output cannot upset the
  // exact comparison at the end. The previous sink is kept so that it can be put back.
  const util::log::Sink previous = util::log::set_sink(
      [&](util::log::Level, std::string_view, std::string_view message) {
        std::lock_guard<std::mutex> l(lines_m);
        if (message.find("builder") != std::string_view::npos) lines.emplace_back(message);
      });
  const util::log::Level previous_level = util::log::level();
  // The level is lowered to Trace so that creation lines are not filtered out before they reach
  // the sink. Otherwise an empty list would prove nothing.
  util::log::set_level(util::log::Level::Trace);
  empty_context();
  const std::string pkg = "Lcom/quendozxo/orvelant/jce/jni/";
  // Java method and the simple name of its return type. Seven import builders come first and one
  // generation builder last, as the contrast.
  const struct {
    const char* method;
    const char* result;
  } creators[] = {
      {"createImportAesKeyBuilder", "SymmetricKeyImportBuilder"},
      {"createImportTripleDesKeyBuilder", "SymmetricKeyImportBuilder"},
      {"createImportGenericSecretKeyBuilder", "SymmetricKeyImportBuilder"},
      {"createImportRsaPrivateKeyBuilder", "RsaPrivateKeyImportBuilder"},
      {"createImportRsaPublicKeyBuilder", "RsaPublicKeyImportBuilder"},
      {"createImportEcPrivateKeyBuilder", "EcPrivateKeyImportBuilder"},
      {"createImportEcPublicKeyBuilder", "EcPublicKeyImportBuilder"},
      {"createAesKeyBuilder", "SymmetricKeyBuilder"},
  };
  JNIEnv* e = env();
  jclass cls = e->GetObjectClass(context_);
  // Collected first and compared once logging has been restored.
  std::vector<std::string> outcomes;
  for (const auto& c : creators) {
    // A builder method takes no arguments, so the signature is "()" plus the return type. For the
    // last row that is "()Lcom/quendozxo/orvelant/jce/jni/SymmetricKeyBuilder;".
    jmethodID m = e->GetMethodID(cls, c.method, ("()" + pkg + c.result + ";").c_str());
    ASSERT_NE(m, nullptr) << c.method << ": " << take_exception(e);
    // Called directly on the context and not through SessionChecks, so the exception arrives
    // pending in this thread. It has to be taken before the next JNI call in the loop.
    jobject made = e->CallObjectMethod(context_, m);
    EXPECT_EQ(made, nullptr) << c.method;
    outcomes.push_back(take_exception(e));
  }
  e->DeleteLocalRef(cls);
  util::log::set_level(previous_level);
  // The installed sink refers to lines and lines_m, which are locals of this test, so it must be
  // replaced before they go out of scope.
  util::log::set_sink(previous);
  // These texts come from take_exception and not from SessionChecks, so they carry no cause. Only
  // the end is compared, from the simple class name onwards.
  for (size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_TRUE(outcomes[i].ends_with("InternalException: Unexpected error with the Provider: Expected Java Session to "
                                      "contain valid session"))
        << creators[i].method << ": " << outcomes[i];
  // A single line for eight calls shows that the seven import builders logged nothing. The
  // generation builder logged its line although its call failed as well.
  EXPECT_EQ(lines, std::vector<std::string>{"Calling create_aes_key_builder"});
}

// Handles are examined before the session is used: the second handle first, the receiver last.
TEST_F(JavaSessionNatives, HandlesAreCheckedSecondHandleFirst) {
  const std::string null_strategy =
      "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Implementation error: null "
      "AuthenticationStrategy handle";
  const std::string null_key =
      "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Implementation error: null CoreKey handle";
  const std::string null_context =
      "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Implementation error: null "
      "OperationContext handle";
  jobject pin = pin_strategy(0, u"cu1:secret");
  // Java objects that exist but hold a zero handle, as opposed to null references.
  jobject no_strategy = handle_object(FOREIGN_CLASS_AUTHENTICATIONSTRATEGY,
                                      FOREIGN_CLASS_AUTHENTICATIONSTRATEGY_MNATIVEOBJ_FIELD, 0);
  jobject no_key = handle_object(FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD, 0);
  int logins = 0;
  session_->login_script = [&](const core::AuthenticationStrategy&) {
    ++logins;
    return std::expected<void, core::LoginError>();
  };
  EXPECT_EQ(login(no_strategy), null_strategy);
  EXPECT_EQ(delete_object(no_key), null_key);
  // From here the receiver is null too. A login with both handles null still names the
  // AuthenticationStrategy, and only with a good strategy does the OperationContext message
  // appear. Logout has no second handle, so it names the context directly.
  context_ = handle_object(FOREIGN_CLASS_OPERATIONCONTEXT, FOREIGN_CLASS_OPERATIONCONTEXT_MNATIVEOBJ_FIELD, 0);
  EXPECT_EQ(login(no_strategy), null_strategy);
  EXPECT_EQ(login(pin), null_context);
  EXPECT_EQ(logout(), null_context);
  // The login script would have succeeded and counted, so zero shows that every refusal came
  // before the session.
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(session_->delete_key_calls, 0);
}

// PINs and passwords are converted from UTF-16 into the secret; an unpaired surrogate is refused
// and the Java array is left as it was (checked on the Java side).
TEST_F(JavaSessionNatives, StrategiesRefuseCharactersThatAreNotUtf16) {
  const std::string refused =
      "FailedLoginException INCORRECT_CREDENTIALS: Incorrect credentials are passed for this operation: Could not "
      "convert to UTF-16 String.";
  // U+1F511 is the proper pair D83D DD11 and is accepted. The refused rows are a high surrogate
  // followed by an ordinary letter, a low surrogate with no high one before it, and a high
  // surrogate at the very end of the text.
  const struct {
    std::u16string pin;
    bool valid;
  } rows[] = {
      {u"cu1:pw", true},
      {u"", true},
      {u"cu1:p\U0001F511w", true},
      {std::u16string(u"cu1:p") + char16_t(0xD800) + u"w", false},
      {std::u16string(u"cu1:p") + char16_t(0xDC00), false},
      {std::u16string(u"cu1:") + char16_t(0xD83D), false},
  };
  for (const auto& row : rows) {
    const std::string want = row.valid ? "ok" : refused;
    // chars() makes a new array for each call, so the PIN and password checks do not share one.
    EXPECT_EQ(outcome("pinStrategy", "(I[C)Ljava/lang/String;", jint{0}, chars(row.pin)), want);
    jstring name = env()->NewStringUTF("cu1");
    locals_.push_back(name);
    EXPECT_EQ(outcome("passwordStrategy", "(ILjava/lang/String;[C)Ljava/lang/String;", jint{1}, name, chars(row.pin)),
              want);
  }
  // A null PIN array is accepted just as the empty one is.
  EXPECT_EQ(outcome("pinStrategy", "(I[C)Ljava/lang/String;", jint{0}, jcharArray{nullptr}), "ok");
  // The PIN is well formed here, so the refusal is about the user type alone: 0 and 1 are known, 2
  // is not.
  EXPECT_EQ(outcome("pinStrategy", "(I[C)Ljava/lang/String;", jint{2}, chars(u"a:b")),
            "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: 2 not expected for UserType");
}

// What a login receives from each kind of strategy: the role of the user type, the user name and
// the password (a PIN split at ":"; no PIN: neither; no user name: the empty one).
TEST_F(JavaSessionNatives, StrategiesHandTheLoginTheirRoleNameAndPassword) {
  // has_password separates an absent password from an empty one, since password is "" in both
  // cases.
  struct Seen {
    std::string role, name, password;
    bool has_password = false;
  };
  const auto credential_of = [&](jobject strategy) -> Seen {
    // The pointer is used after login has returned, so this relies on the native strategy living
    // on behind its Java object, which locals_ keeps referenced.
    const core::AuthenticationStrategy* captured = nullptr;
    session_->login_script = [&](const core::AuthenticationStrategy& s) {
      captured = &s;
      return std::expected<void, core::LoginError>();
    };
    EXPECT_EQ(login(strategy), "ok");
    // If the script never ran, every field stays empty and the role comparisons in the callers
    // fail.
    if (captured == nullptr) return {};
    auto c = sdk::block_on(captured->to_user_credential());
    // The outer test catches an error and the inner one a missing credential. "failed" lands in
    // role, the first field, so it shows up in the failure output.
    if (!c || !*c) return {"failed"};
    Seen out{(*c)->role().debug(), (*c)->username(), "", (*c)->password() != nullptr};
    if ((*c)->password()) {
      auto p = (*c)->password()->inner_secret();
      out.password.assign(p.begin(), p.end());
    }
    return out;
  };
  // "officer:pw1" is split at the colon into the name officer and the password pw1.
  const Seen admin_pin = credential_of(pin_strategy(1, u"officer:pw1"));
  EXPECT_EQ(admin_pin.role, core::Role::admin().debug());
  EXPECT_EQ(admin_pin.name, "officer");
  EXPECT_EQ(admin_pin.password, "pw1");
  const Seen user_pin = credential_of(pin_strategy(0, u"cu1:p\U0001F511"));
  EXPECT_EQ(user_pin.role, core::Role::crypto_user().debug());
  // The surrogate pair from the Java array must arrive as the four UTF-8 bytes of U+1F511, not as
  // two separately encoded halves.
  EXPECT_EQ(user_pin.password, "p\xF0\x9F\x94\x91");
  const Seen no_pin = credential_of(strategy("createPinStrategy", "(I[C)Lcom/quendozxo/orvelant/jce/jni/AuthenticationStrategy;",
                                             jint{0}, jcharArray{nullptr}));
  EXPECT_EQ(no_pin.name, "");
  EXPECT_FALSE(no_pin.has_password);
  jstring name = env()->NewStringUTF("cu2");
  locals_.push_back(name);
  const char* by_name = "(ILjava/lang/String;[C)Lcom/quendozxo/orvelant/jce/jni/AuthenticationStrategy;";
  // With a separate user name the password is not split: "pw:2" keeps its colon.
  const Seen named = credential_of(strategy("createUsernamePasswordStrategy", by_name, jint{1}, name, chars(u"pw:2")));
  EXPECT_EQ(named.role, core::Role::admin().debug());
  EXPECT_EQ(named.name, "cu2");
  EXPECT_EQ(named.password, "pw:2");
  // A null user name arrives as an empty string, while a null password stays absent and does not
  // turn into an empty one.
  const Seen anonymous = credential_of(strategy("createUsernamePasswordStrategy", by_name, jint{0}, jstring{nullptr},
                                                jcharArray{nullptr}));
  EXPECT_EQ(anonymous.role, core::Role::crypto_user().debug());
  EXPECT_EQ(anonymous.name, "");
  EXPECT_FALSE(anonymous.has_password);
}

}  // namespace
}  // namespace orvelant::jni
