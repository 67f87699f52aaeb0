/*
 * Checks what layered errors say about themselves: who caused a failure, whether a retry makes
 * sense, what text they show and which error lies beneath. SampleOperationError plays the
 * per-operation error; common errors are nested in it, one to three layers deep, and compared with
 * the answers of the error at the bottom. The expected cause and retry flag come from
 * decision_table, so one list drives the checks at each depth. Later tests cover implicit
 * conversion through a std::expected return, and the type-erased Error after it is copied or moved
 * from.
 */
#include <gtest/gtest.h>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"

#include <expected>
#include <type_traits>

namespace orvelant::core {
namespace {

// A per-operation error in the shape every operation's error takes: kinds that wrap a common
// family, one that wraps an arbitrary error, and its own kinds.
struct SampleOperationErrorKinds {
  static constexpr std::string_view kTypeName = "SampleOperationError";
  // The rows of kVariants stand in the same order as these enumerators, and kLast names the final
  // one, so a kind added or moved here needs its row moved with it.
  enum class Kind : uint8_t { Provider, Session, KeyUsage, KeyCreation, Internal, AlreadyLoggedIn };
  static constexpr Kind kLast = Kind::AlreadyLoggedIn;
  static constexpr KindRow kVariants[] = {
      wraps_common("Provider"),
      wraps_common("Session"),
      wraps_common("KeyUsage"),
      wraps_common("KeyCreation"),
      wraps_error("Internal", "Sample failed: {inner}"),
      caller_row("AlreadyLoggedIn", "User {:?} is already logged in."),
  };
  // Each overload ties one common family to the kind that wraps it, chosen by the tag type alone.
  // This is how fails_in_session can return a bare CommonSessionError that arrives as
  // Kind::Session. A family without an overload, such as CommonDataError, must not convert; the
  // static_assert further down holds to that.
  static constexpr Kind kind_for(std::type_identity<CommonProviderError>) { return Kind::Provider; }
  static constexpr Kind kind_for(std::type_identity<CommonSessionError>) { return Kind::Session; }
  static constexpr Kind kind_for(std::type_identity<CommonKeyUsageError>) { return Kind::KeyUsage; }
  static constexpr Kind kind_for(std::type_identity<CommonKeyCreationError>) {
    return Kind::KeyCreation;
  }
};
using SampleOperationError = ErrorFamily<SampleOperationErrorKinds>;
using SK = SampleOperationError::Kind;

TEST(ErrorCause, DefaultsToSystemError) {
  EXPECT_EQ(kDefaultErrorCause, ErrorCause::SystemError);
  EXPECT_EQ(to_string(ErrorCause::CallerError), "CallerError");
}

TEST(RenderTemplate, FormsOfArguments) {
  // 0x21C is 540 in decimal, which is how it appears under a plain placeholder. The string holds a
  // quote so that the debug form has something to escape, and the last argument is negative to
  // show its sign is kept.
  const std::vector<Arg> args = {uint32_t{0x21C}, std::string("a\"b"), int64_t{-3}};
  EXPECT_EQ(render_template("{:code}|{:?}|{}", args, nullptr), "0x0000021C|\"a\\\"b\"|-3");
  EXPECT_EQ(render_template("{:X8}.", args, nullptr), "0000021C.");
  // A number in the braces picks the argument by position from zero, so {2} gives -3 and {0} gives
  // 540, with the string between them left out.
  EXPECT_EQ(render_template("{2} then {0}", args, nullptr), "-3 then 540");
  // A missing argument renders as nothing rather than reading past the payload.
  EXPECT_EQ(render_template("x{}{}{}{}y", args, nullptr), "x540a\"b-3y");
}

// The cause and retry flag of every common error, as seen through a per-operation wrapper.
struct DecisionRow {
  const char* what;
  Error common;
  ErrorCause cause;
  bool retry;
};

// Two InternalError rows share a kind but expect opposite answers: with the key availability error
// inside, the result is SystemError and retryable; with DataInvalid inside, it is CallerError and
// not retryable. The answer therefore comes from the wrapped error, not from the kind.
std::vector<DecisionRow> decision_table() {
  using P = CommonProviderError::Kind;
  using U = CommonKeyUsageError::Kind;
  const CommonDeviceError device(CommonDeviceError::Kind::Disconnected);
  const CommonKeyUsageError available = key_availability_error("k1", 2);
  return {
      {"provider host memory", CommonProviderError(P::HostMemory), ErrorCause::SystemError, false},
      {"provider function failed", CommonProviderError(P::FunctionFailed), ErrorCause::SystemError,
       false},
      {"provider not implemented", CommonProviderError(P::OperationNotImplemented, {"x"}),
       ErrorCause::CallerError, false},
      {"provider internal(retryable system)", CommonProviderError(P::InternalError, available),
       ErrorCause::SystemError, true},
      {"provider internal(caller)",
       CommonProviderError(P::InternalError, CommonDataError(CommonDataError::Kind::DataInvalid)),
       ErrorCause::CallerError, false},
      {"session", CommonSessionError(CommonSessionError::Kind::SessionClosed), ErrorCause::CallerError,
       false},
      {"device disconnected", device, ErrorCause::SystemError, false},
      {"device memory", CommonDeviceError(CommonDeviceError::Kind::DeviceMemory),
       ErrorCause::SystemError, false},
      {"key availability", available, ErrorCause::SystemError, true},
      {"key handle invalid", CommonKeyUsageError(U::KeyHandleInvalid), ErrorCause::CallerError, false},
      {"key type inconsistent", CommonKeyUsageError(U::KeyTypeInconsistent), ErrorCause::CallerError,
       false},
      {"attribute", CommonAttributeError(CommonAttributeError::Kind::InvalidTemplate),
       ErrorCause::CallerError, false},
      {"authentication", CommonAuthenticationError(CommonAuthenticationError::Kind::PinExpired),
       ErrorCause::CallerError, false},
      {"data", CommonDataError(CommonDataError::Kind::DataLenRange), ErrorCause::CallerError, false},
      {"mechanism", CommonMechanismUsageError(CommonMechanismUsageError::Kind::MechanismInvalid),
       ErrorCause::CallerError, false},
      {"key creation", key_creation_error("k2", 2), ErrorCause::SystemError, true},
  };
}

TEST(CommonErrors, CauseAndRetryDecisionTableHoldsDirectlyAndThroughWrappers) {
  for (const DecisionRow& row : decision_table()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.common.error_cause(), row.cause);
    EXPECT_EQ(row.common.retryable(), row.retry);
    // Wrapped in a per-operation error, then wrapped again as an inner error of another
    // operation: both questions are forwarded all the way down.
    const SampleOperationError wrapped(SK::Provider, row.common);
    // SK::Provider is named explicitly for each row, also for device or data errors, so
    // construction with a given kind does not depend on the family matching it. This wrapper adds
    // no text: display() equals that of the error inside.
    EXPECT_EQ(wrapped.error_cause(), row.cause);
    EXPECT_EQ(wrapped.retryable(), row.retry);
    EXPECT_EQ(wrapped.display(), row.common.display());
    // Internal does add text, because its template puts the inner display() behind a prefix. The
    // closed session, for example, reads "Sample failed: The session was closed during the
    // execution of the function."
    const SampleOperationError outer(SK::Internal, wrapped);
    EXPECT_EQ(outer.error_cause(), row.cause);
    EXPECT_EQ(outer.retryable(), row.retry);
    EXPECT_EQ(outer.display(), "Sample failed: " + row.common.display());
    // A third layer puts the operation error back inside a common InternalError, so the question
    // passes from a common family through an operation and down again before it is answered.
    const CommonProviderError boxed(CommonProviderError::Kind::InternalError, outer);
    EXPECT_EQ(boxed.error_cause(), row.cause);
    EXPECT_EQ(boxed.retryable(), row.retry);
  }
}

TEST(CommonErrors, OwnKindsOfAnOperationAreCallerErrorsAndNotRetryable) {
  // There is no inner error to ask, so the answers come from the kind's own caller_row entry. The
  // {:?} in its template puts the quotes around alice.
  const SampleOperationError e(SK::AlreadyLoggedIn, {"alice"});
  EXPECT_EQ(e.error_cause(), ErrorCause::CallerError);
  EXPECT_FALSE(e.retryable());
  EXPECT_EQ(e.display(), "User \"alice\" is already logged in.");
  EXPECT_EQ(e.debug(), "AlreadyLoggedIn(\"alice\")");
}

TEST(CommonErrors, SourceChains) {
  const CommonDeviceError device(CommonDeviceError::Kind::DeviceError);
  // InternalError reports the wrapped error as its source.
  const CommonProviderError internal(CommonProviderError::Kind::InternalError, device);
  ASSERT_NE(internal.source(), nullptr);
  EXPECT_EQ(internal.source()->display(), device.display());
  // HostMemory wraps nothing, so code that walks a source chain must expect null.
  EXPECT_EQ(CommonProviderError(CommonProviderError::Kind::HostMemory).source(), nullptr);
  // A family-named wrapper is transparent: a wrapped InternalError reports its inner error,
  // any other common error reports none.
  EXPECT_EQ(SampleOperationError(SK::Provider, internal).source()->display(), device.display());
  EXPECT_EQ(SampleOperationError(SK::Session,
                                 CommonSessionError(CommonSessionError::Kind::SessionClosed))
                .source(),
            nullptr);
  // An Internal wrapper reports the wrapped error itself.
  const SampleOperationError outer(SK::Internal, internal);
  // Comparing debug() tells the layers apart: the wrapped error names InternalError with the
  // device error in brackets, while the device error one level further down would not mention
  // InternalError.
  EXPECT_EQ(outer.source()->debug(), internal.debug());
}

TEST(CommonErrors, Texts) {
  EXPECT_EQ(CommonProviderError(CommonProviderError::Kind::OperationNotImplemented,
                                {"DES3 ECB DUKPT for BDK IPEK"})
                .display(),
            "The following operation is not implemented: DES3 ECB DUKPT for BDK IPEK.");
  EXPECT_EQ(CommonProviderError(CommonProviderError::Kind::OperationNotImplemented,
                                {"DES3 CBC DUKPT for BDK IPEK"})
                .debug(),
            "OperationNotImplemented(\"DES3 CBC DUKPT for BDK IPEK\")");
  EXPECT_EQ(key_availability_error("k1", 2).display(),
            "Key k1 does not meet the availability requirements - The key must be available on at "
            "least 2 HSMs before being used.");
  EXPECT_EQ(key_creation_error("k1", 3).display(),
            "Key k1 does not meet the availability requirements - The key must be available on at "
            "least 3 HSMs during creation.");
  EXPECT_EQ(SampleOperationError(SK::Session,
                                 CommonSessionError(CommonSessionError::Kind::SessionClosed))
                .display(),
            "The session was closed during the execution of the function.");
  // The label's value must not reach the text. Both display() and debug() below show only the
  // attribute type, Label, and nothing of the string given here.
  const Attribute label = Attribute::of<AttributeType::Label>("secret label");
  EXPECT_EQ(CommonAttributeError(CommonAttributeError::Kind::InvalidAttribute, {ErrorAttribute(label)})
                .display(),
            "Attribute (Label) is invalid");
  EXPECT_EQ(CommonAttributeError(CommonAttributeError::Kind::InvalidAttribute, {ErrorAttribute(label)})
                .debug(),
            "InvalidAttribute(Label)");
  EXPECT_EQ(CommonAttributeError(CommonAttributeError::Kind::InvalidAttribute,
                                 {ErrorAttribute::unknown()})
                .display(),
            "Attribute (Unknown) is invalid");
  EXPECT_EQ(CommonAttributeError(CommonAttributeError::Kind::InvalidSubTemplate,
                                 {sub_template_arg(SubTemplateAttribute::WrapTemplate)})
                .display(),
            "SubTemplate (WrapTemplate) is invalid");
  EXPECT_EQ(ErrorString().display(), "");
  EXPECT_EQ(render_template("Reason: {}", std::vector<Arg>{ErrorString()}, nullptr), "Reason: ");
}

std::expected<int, SampleOperationError> fails_in_session() {
  // std::unexpected holds a CommonSessionError, and the std::expected return type turns it into a
  // SampleOperationError through kind_for. If that conversion were explicit, this return would not
  // compile.
  return std::unexpected(CommonSessionError(CommonSessionError::Kind::SessionReadOnly));
}
std::expected<int, SampleOperationError> fails_creating() { return std::unexpected(key_creation_error("k9", 2)); }

TEST(CommonErrors, WrappedFamiliesConvertImplicitly) {
  auto r = fails_in_session();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SK::Session);
  EXPECT_EQ(r.error().display(), "A write operation was attempted on a read-only session");
  EXPECT_EQ(r.error().debug(), "Session(SessionReadOnly)");
  auto c = fails_creating();
  EXPECT_EQ(c.error().kind(), SK::KeyCreation);
  EXPECT_TRUE(c.error().retryable());
  EXPECT_EQ(fmt::format("[{}]", c.error()), "[" + c.error().display() + "]");
  static_assert(!std::is_convertible_v<CommonDataError, SampleOperationError>,
                "only the families an operation embeds convert into it");
}

TEST(Error, CopiesAreDeepAndKeepTheConcreteType) {
  const Error e = CommonProviderError(CommonProviderError::Kind::InternalError,
                                      CommonDeviceError(CommonDeviceError::Kind::Disconnected));
  const Error copy = e;  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_NE(copy.as<CommonProviderError>(), nullptr);
  EXPECT_EQ(copy.as<CommonProviderError>()->kind(), CommonProviderError::Kind::InternalError);
  // Copying clones the held error together with what it wraps, so the copy has its own object and
  // its own source at different addresses.
  EXPECT_NE(&copy.get(), &e.get());
  EXPECT_NE(copy.source(), e.source());
  EXPECT_EQ(copy.debug(), "InternalError(Disconnected)");
  // as<T>() looks only at the outermost error. The device error is inside, as the debug text above
  // shows, yet asking for its type gives null.
  EXPECT_EQ(copy.as<CommonDeviceError>(), nullptr);
}

// Two waiters handed one result: the first takes the error by moving it, the second still reads,
// copies and wraps what is left, which is a valid internal error.
TEST(Error, AMovedFromErrorStaysAValidError) {
  Error shared = CommonDeviceError(CommonDeviceError::Kind::Disconnected);
  const std::string original = shared.display();
  // The move takes the device error out and leaves shared holding a MovedAway error instead of
  // nothing, so the later uses of shared in this test still reach a real object.
  const Error first = std::move(shared);
  const Error second = shared;  // NOLINT(bugprone-use-after-move): the case under test
  EXPECT_EQ(first.display(), original);
  EXPECT_EQ(second.display(), "Error value was moved away.");
  EXPECT_EQ(second.debug(), "MovedAway");
  EXPECT_EQ(second.error_cause(), ErrorCause::SystemError);
  EXPECT_FALSE(second.retryable());
  EXPECT_EQ(second.source(), nullptr);
  EXPECT_EQ(second.as<CommonDeviceError>(), nullptr);
  Error assigned = first;
  assigned = shared;  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.display(), "Error value was moved away.");
  const Error wrapped = CommonProviderError(CommonProviderError::Kind::InternalError, Error(shared));
  EXPECT_EQ(wrapped.source()->display(), "Error value was moved away.");
  // release() hands over the held object itself, and even after the earlier move there is one to
  // hand over.
  auto released = std::move(shared).release();
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->display(), "Error value was moved away.");
}

}  // namespace
}  // namespace orvelant::core
