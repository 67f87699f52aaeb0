// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Raw RSA: the HSM applies the private or the public exponent to the collected message as it is.
//
// The key check is one init request (sign-, verify-, encrypt- or decrypt-init), created at set-up
// and run at most once: at set-up with the provider option `validate_key_at_init`, else at the end
// of input. At the end of input the check is settled first; for the checked forms the message is
// then compared with the key's public modulus (read from set-up on); the operation's request is
// sent only when every check passed, so the HSM never applies a key to input the operation is
// going to refuse.

#include <asio/this_coro.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <utility>

#include "firmware.h"
#include "frame.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/rsa/operations.h"
#include "orvelant/session/attributes.h"
#include "orvelant/util/async/shared_future.h"
#include "orvelant/util/async/sharable_maybe_done.h"
#include "orvelant/zeph1/rsa.h"

namespace orvelant::ops::rsa {

namespace {

using core::RsaNoPaddingDecryptStreamError;
using core::RsaNoPaddingEncryptStreamError;
using core::RsaNoPaddingSignStreamError;
using core::RsaNoPaddingVerifyStreamError;
using SignVerifySetUpError = core::rsa_no_padding::sign_verify::OperationError;
using CipherSetUpError = core::rsa_no_padding::encrypt_decrypt::OperationError;
using detail::firmware_of;
using detail::reported;
namespace zrsa = zeph1::rsa;
namespace zraw = zeph1::rsa::rsa_no_padding;

// ---- the key check's own error ----

#define ORV_RAW_INIT_ERROR(Name)                                                                 \
  struct Name##Kinds {                                                                           \
    static constexpr std::string_view kTypeName = #Name;                                         \
    enum class Kind : uint8_t { Device, InternalError, FirmwareError, UnexpectedNoResponse };    \
    static constexpr Kind kLast = Kind::UnexpectedNoResponse;                                    \
    static constexpr core::KindRow kVariants[] = {                                               \
        {"Device", "{inner}", core::CauseRule::System, core::RetryRule::No,                      \
         core::SourceRule::InnerSource},                                                         \
        core::wraps_error("InternalError"),                                                      \
        core::wraps_error("FirmwareError"),                                                      \
        core::system_row("UnexpectedNoResponse",                                                 \
                         "UX000: No response was received for init operation when one was "     \
                         "expected."),                                                           \
    };                                                                                           \
  };                                                                                             \
  using Name = core::ErrorFamily<Name##Kinds>
// Each line makes a separate type with the same four kinds, so the error of one operation's check
// cannot be handed to another operation's conversions. FirmwareError is kept apart from
// InternalError because both conversions below look inside it for the HSM's answer.
ORV_RAW_INIT_ERROR(RsaNoPaddingSignConfigurableInitError);
ORV_RAW_INIT_ERROR(RsaNoPaddingVerifyConfigurableInitError);
ORV_RAW_INIT_ERROR(RsaNoPaddingEncryptConfigurableInitError);
ORV_RAW_INIT_ERROR(RsaNoPaddingDecryptConfigurableInitError);
#undef ORV_RAW_INIT_ERROR

// ---- the four operations: their requests, texts and errors ----

// The common device error a wrapping kind holds.
inline core::CommonDeviceError device_of(const core::TableError& e) {
  // Returns a copy, so the result does not depend on the wrapping error staying alive. A missing
  // inner error and one of another type both make the cast yield null and end as the general
  // DeviceError.
  if (const auto* d = dynamic_cast<const core::CommonDeviceError*>(e.inner())) return *d;
  return core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError);
}

// Nests the cause in two steps: `inner` becomes the source of a common InternalError, and that in
// turn becomes the operation's own error E.
template <typename E>
E provider_internal(core::Error inner) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
}
template <typename E>
E data_len_range() {
  return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}

// The members are filled by position in each operation's kTexts, thirteen strings in a row of one
// type. Swapping two of them still compiles and just logs the wrong line, so a new member has to
// be added at the same place in all four tables.
struct Texts {
  std::string_view target;
  // The key check: request created, response received, response processed; the connection
  // error line; the set-up's firmware error line.
  std::string_view probe_created, probe_received, probe_processed, probe_connection, init_firmware;
  // The final request: created, received, processed; the connection error line.
  std::string_view created, received, processed, connection;
  // The calculator: its name, first and second trace lines.
  std::string_view calculator, calc_entry, calc_result;
};

// The operation types hold no data. They are template arguments that choose the error families,
// the init request and the texts, so the steps below are written once and branch with `if
// constexpr` where the operations differ.
struct SignOp {
  using StreamError = RsaNoPaddingSignStreamError;
  using InitError = RsaNoPaddingSignConfigurableInitError;
  using SetUpError = SignVerifySetUpError;
  using Probe = zrsa::rsa_pkcs::PrivateKeyRsaPkcsSignInit;
  // Tells wrapped_internal which form an internal error takes at set-up. Sign and verify use
  // Provider(InternalError), encrypt and decrypt use the InternalError kind of their own family.
  // The second flag decides the same for errors met while streaming.
  static constexpr bool kSetUpInternalAsProvider = true;
  static constexpr bool kStreamInternalAsProvider = true;
  static constexpr Texts kTexts{
      "orvelant_provider::zeph1::session::rsa_no_padding::private_key_encrypt",
      "Successfully created RSA No Padding sign init HSM request.",
      "Successfully received Rsa NoPadding sign init response from HSM.",
      "Successfully processed Rsa NoPadding sign init response from HSM.",
      "Received hsm connection error for Rsa No Padding sign operation. Error: {}",
      "Rsa No Padding sign init operation received firmware error: {}",
      "Successfully created RSA No Padding sign HSM request.",
      "Successfully received Rsa No Padding sign response from HSM.",
      "Successfully processed Rsa No Padding sign response from HSM.",
      "Hsm connection error during Rsa No Padding sign: {}",
      "RsaNoPaddingSignExpectedLengthCalculator",
      "Computing Rsa No Padding Encrypt Length. Expected Input Length: {}, is_final: {}",
      "Expected output length: {}, Expected Input Length: {}, is_final: {}",
  };
  // These two forwarders give the init calls one name for all operations. The probe types name
  // theirs differently (create_request here, create_encrypt_init_request for encryption), and
  // validate_key relies on the common names.
  static auto probe_request(uint32_t s, uint64_t k) { return Probe::create_request(s, k); }
  static auto probe_response(zeph1::HsmResponse r) { return Probe::process_response(std::move(r)); }
};
// Verification sends the collected signature to the HSM, not the message. That is why its length
// errors speak of signature data where the other operations report a data length.
struct VerifyOp {
  using StreamError = RsaNoPaddingVerifyStreamError;
  using InitError = RsaNoPaddingVerifyConfigurableInitError;
  using SetUpError = SignVerifySetUpError;
  using Probe = zrsa::rsa_pkcs::PublicKeyRsaPkcsVerifyInit;
  // Set as for signing, with which it shares the set-up error type SignVerifySetUpError.
  static constexpr bool kSetUpInternalAsProvider = true;
  static constexpr bool kStreamInternalAsProvider = true;
  static constexpr Texts kTexts{
      "orvelant_provider::zeph1::session::rsa_no_padding::public_key_decrypt",
      "Successfully created RSA No Padding verify init HSM request.",
      "Successfully received Rsa No Padding verify init response from HSM.",
      "Successfully processed Rsa No Padding verify init response from HSM.",
      "Received hsm connection error for Rsa No Padding verify operation. Error: {}",
      "Rsa No Padding verify init operation received firmware error: {}",
      "Successfully created RSA No Padding verify HSM request.",
      "Successfully received Rsa No Padding verify response from HSM.",
      "Successfully processed Rsa No Padding verify response from HSM.",
      "Hsm connection error during Rsa No Padding verify: {}",
      "RsaNoPaddingVerifyExpectedLengthCalculator",
      "Computing Rsa No Padding Decrypt Length. Expected Input Length: {}, is_final: {}",
      "Expected Output length: {}, Expected Input Length: {}, is_final: {}",
  };
  static auto probe_request(uint32_t s, uint64_t k) { return Probe::create_request(s, k); }
  static auto probe_response(zeph1::HsmResponse r) { return Probe::process_response(std::move(r)); }
};
// The one operation whose final request also needs the modulus size, so the value settle_checks
// yields is really used here and not just tested for failure.
struct EncryptOp {
  using StreamError = RsaNoPaddingEncryptStreamError;
  using InitError = RsaNoPaddingEncryptConfigurableInitError;
  using SetUpError = CipherSetUpError;
  using Probe = zrsa::rsa_pkcs::RsaPkcsEncryptInit;
  // False picks the family's own InternalError kind. A connection error of the final request does
  // not follow this flag: stream_error_from_connection uses the provider form for all four
  // operations.
  static constexpr bool kSetUpInternalAsProvider = false;
  static constexpr bool kStreamInternalAsProvider = false;
  static constexpr Texts kTexts{
      "orvelant_provider::zeph1::session::rsa_no_padding::public_key_encrypt",
      "Successfully created RSA No Padding encrypt init HSM request.",
      "Successfully received Rsa NoPadding encrypt init response from HSM.",
      "Successfully processed Rsa NoPadding encrypt init response from HSM.",
      "Received hsm connection error for Rsa No Padding Encrypt operation. Error: {}",
      "Rsa pkcs no padding encrypt init operation received firmware error: {}",
      "Successfully created RSA No Padding encrypt HSM request.",
      "Successfully received Rsa No Padding encrypt response from HSM.",
      "Successfully processed Rsa No Padding encrypt response from HSM.",
      "Hsm connection error during Rsa No Padding encrypt: {}",
      "RsaNoPaddingEncryptExpectedLengthCalculator",
      "Computing Rsa No Padding Encrypt Length. Expected Input Length: {}, is_final: {}",
      "Expected ciphertext length: {}, Expected Input Length: {}, is_final: {}",
  };
  static auto probe_request(uint32_t s, uint64_t k) { return Probe::create_encrypt_init_request(s, k); }
  static auto probe_response(zeph1::HsmResponse r) { return Probe::process_encrypt_init_response(std::move(r)); }
};
// Has no checked form: its entry point passes `false` and no modulus, so a decryption's message is
// not compared with the modulus on this side.
struct DecryptOp {
  using StreamError = RsaNoPaddingDecryptStreamError;
  using InitError = RsaNoPaddingDecryptConfigurableInitError;
  using SetUpError = CipherSetUpError;
  using Probe = zrsa::rsa_pkcs::RsaPkcsDecryptInit;
  static constexpr bool kSetUpInternalAsProvider = false;
  static constexpr bool kStreamInternalAsProvider = false;
  static constexpr Texts kTexts{
      "orvelant_provider::zeph1::session::rsa_no_padding::private_key_decrypt",
      "Successfully created RSA No Padding decrypt init HSM request.",
      "Successfully received Rsa No Padding decrypt init response from HSM.",
      "Successfully processed Rsa No Padding decrypt init response from HSM.",
      "Received hsm connection error for Rsa No Padding Decrypt operation. Error: {}",
      "Rsa no padding decrypt init operation received firmware error: {}",
      "Successfully created RSA No Padding decrypt HSM request.",
      "Successfully received Rsa No Padding decrypt response from HSM.",
      "Successfully processed Rsa No Padding decrypt response from HSM.",
      "Hsm connection error during Rsa No Padding decrypt: {}",
      "RsaNoPaddingDecryptExpectedLengthCalculator",
      "Computing Rsa No Padding Decrypt Length. Expected Input Length: {}, is_final: {}",
      "Expected Output length: {}, Expected Input Length: {}, is_final: {}",
  };
  static auto probe_request(uint32_t s, uint64_t k) { return Probe::create_decrypt_init_request(s, k); }
  // The decrypt probe names its request builder differently but its response handler as the
  // signature probes do, so this pair mixes both naming forms.
  static auto probe_response(zeph1::HsmResponse r) { return Probe::process_response(std::move(r)); }
};

// An inner error as the operation's internal error: Provider(InternalError) or its own
// InternalError kind.
template <typename E, bool kAsProvider>
E wrapped_internal(core::Error inner) {
  // The branch has to be `if constexpr`: the one not taken is not instantiated, so an error family
  // used with kAsProvider set need not have a kind called InternalError.
  if constexpr (kAsProvider) {
    return provider_internal<E>(std::move(inner));
  } else {
    return E(E::Kind::InternalError, std::move(inner));
  }
}

// A firmware refusal of a final request (or of a key check met at the end of input): logged, then
// the table's common error; InvalidLength is the verification's signature length.
template <typename Op>
typename Op::StreamError stream_error_from_firmware(const zeph1::FirmwareError& fw) {
  using E = typename Op::StreamError;
  ORV_ERROR(Op::kTexts.target, "Operation failed on the HSM. Error: {}", fw.display());
  // Starts with no overrides, which leaves each refusal to the common RSA table. Only verification
  // fills one in: the HSM's InvalidLength then becomes SignatureData with SignatureDataLenRange,
  // since the signature is what was sent.
  detail::FirmwareOverrides<E> overrides;
  if constexpr (std::is_same_v<Op, VerifyOp>) {
    overrides.invalid_length = E(E::Kind::SignatureData, core::Error(core::CommonSignatureVerificationError(
                                                             core::CommonSignatureVerificationError::Kind::SignatureDataLenRange)));
  }
  return detail::rsa_error_from_firmware<E>(fw, std::move(overrides));
}

// A failed key check as a stream error (the check ran at the end of input).
template <typename Op>
typename Op::StreamError stream_error_from_init(const typename Op::InitError& e) {
  using E = typename Op::StreamError;
  using K = typename Op::InitError::Kind;
  // Two kinds are unpacked so the caller sees the same error as if the final request had met the
  // problem: a device error comes out bare, and a firmware error takes the path of a refused final
  // request, including its log line. What breaks out of the switch is wrapped whole.
  switch (e.kind()) {
    case K::Device:
      return E(device_of(e));
    case K::FirmwareError:
      // A FirmwareError kind whose inner error is not a zeph1::FirmwareError falls through to the
      // wrapping below, so no case ends without an error to return.
      if (const auto* fw = dynamic_cast<const zeph1::FirmwareError*>(e.inner())) {
        return stream_error_from_firmware<Op>(*fw);
      }
      break;
    case K::InternalError:
    case K::UnexpectedNoResponse:
      break;
  }
  return wrapped_internal<E, Op::kStreamInternalAsProvider>(core::Error(e));
}

// A failed key check as the set-up error (the check ran at set-up).
template <typename Op>
typename Op::SetUpError setup_error_from_init(const typename Op::InitError& e) {
  using E = typename Op::SetUpError;
  using K = typename Op::InitError::Kind;
  // Follows the same kinds as stream_error_from_init but maps to the set-up error, which has its
  // own refusal table and its own wrapping flag.
  switch (e.kind()) {
    case K::Device:
      return E(device_of(e));
    case K::FirmwareError: {
      const auto* fwp = dynamic_cast<const zeph1::FirmwareError*>(e.inner());
      if (fwp == nullptr) break;
      const auto& fw = *fwp;
      // Logged before any mapping, so the HSM's text is in the log even for refusals that reach
      // the caller as a plain internal error.
      ORV_ERROR(Op::kTexts.target, fmt::runtime(Op::kTexts.init_firmware), fw.display());
      // The set-up table names no argument or length refusal: those are internal.
      if (fw.kind() == zeph1::FirmwareError::Kind::BadArguments) break;
      // refusal_as yields an empty optional when the set-up error has no counterpart for the
      // refusal. The next line then wraps the firmware error alone, whereas the BadArguments path
      // above leaves the switch and wraps the whole init error around it.
      if (auto mapped = ops::detail::refusal_as<E>(ops::detail::refusal_of(fw.kind()))) return std::move(*mapped);
      return wrapped_internal<E, Op::kSetUpInternalAsProvider>(core::Error(fw));
    }
    case K::InternalError:
    case K::UnexpectedNoResponse:
      break;
  }
  return wrapped_internal<E, Op::kSetUpInternalAsProvider>(core::Error(e));
}

// A connection error of a final request.
template <typename Op>
typename Op::StreamError stream_error_from_connection(const connection::HsmConnectionError& ce) {
  using E = typename Op::StreamError;
  // Tested before the lost-connection case, so an error that would satisfy both is reported as an
  // invalid key handle. This answer is returned without a log line, unlike the disconnect below.
  if (engine::names_ended_session_key(ce)) {
    return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  if (engine::is_lost_hsm_connection(ce)) {
    ORV_ERROR(Op::kTexts.target, fmt::runtime(Op::kTexts.connection), ce.display());
    return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  // Any other connection error keeps its cause inside Provider(InternalError), for encryption and
  // decryption too.
  return provider_internal<E>(core::Error(ce));
}

// ---- the key check ----

using KeyCheckOutput = uint64_t;  // the modulus size k

// Holds either k in bytes or the operation's init error. For a 2048-bit key k is 2048 / 8 = 256.
template <typename Op>
using KeyCheckResult = std::expected<KeyCheckOutput, typename Op::InitError>;

// The operation's init request alone; the HSM's InvalidLength answer carries k.
template <typename Op>
asio::awaitable<KeyCheckResult<Op>> validate_key(RsaTarget target) {
  using I = typename Op::InitError;
  using Result = KeyCheckResult<Op>;
  const auto& t = Op::kTexts;
  // `target` is taken by value because this coroutine is created at set-up but may first run at
  // the end of input. Its frame must own the handles by then and not refer to something from the
  // set-up call. A request that cannot be built ends as InternalError with nothing sent.
  auto request = Op::probe_request(target.session_handle, target.key_handle);
  if (!request) co_return Result(std::unexpected(I(I::Kind::InternalError, core::Error(request.error()))));
  ORV_TRACE(t.target, "{}", t.probe_created);
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) {
    // A lost connection becomes Device(Disconnected), which both conversions above pass on as a
    // device error. Other connection errors stay internal with their cause kept.
    const auto& ce = response.error();
    if (engine::is_lost_hsm_connection(ce)) {
      ORV_ERROR(t.target, fmt::runtime(t.probe_connection), ce.display());
      co_return Result(std::unexpected(I(I::Kind::Device, core::Error(core::CommonDeviceError(
                                                              core::CommonDeviceError::Kind::Disconnected)))));
    }
    co_return Result(std::unexpected(I(I::Kind::InternalError, core::Error(ce))));
  }
  ORV_TRACE(t.target, "{}", t.probe_received);
  auto k = Op::probe_response(std::move(*response));
  if (!k) {
    // firmware_of gives a null pointer when the failure is not an HSM refusal. The distinction
    // matters later: a FirmwareError can be mapped to a specific key or login error, while an
    // InternalError is merely wrapped.
    if (const auto* fw = firmware_of(k.error())) {
      co_return Result(std::unexpected(I(I::Kind::FirmwareError, core::Error(*fw))));
    }
    co_return Result(std::unexpected(I(I::Kind::InternalError, core::Error(k.error()))));
  }
  ORV_TRACE(t.target, "{}", t.probe_processed);
  // The braces reject a narrowing conversion at compile time, so the size cannot be cut silently
  // if the probe's return type changes.
  co_return Result(uint64_t{*k});
}

// Lets set-up and the end of input share one check. try_get_output returns an optional around the
// check's result, so callers must tell three cases apart: no output, a failed check and a k.
template <typename Op>
using DeferredKeyCheck = util::async::SharableMaybeDone<KeyCheckResult<Op>>;

// ---- the public modulus ----

using ModulusResult = std::expected<std::vector<uint8_t>, ModulusValidationError>;
using SharedModulus = util::async::SharedFuture<ModulusResult>;

// Carries the cause as text alone, not as a nested error. stream_error_from_modulus logs that text
// and gives the caller a bare FunctionFailed.
ModulusValidationError modulus_failure(std::string text) {
  return ModulusValidationError(ModulusValidationError::Kind::Failure, {core::Arg::name(std::move(text))});
}
std::string function_failed_text() {
  return core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed).display();
}

// Attribute errors with a clear meaning for the caller keep it (invalid key handle, not logged in,
// disconnected). The rest shrink to Failure with the most specific text at hand: the inner error's
// if there is one, else the outer error's.
ModulusValidationError modulus_error_from_attributes(const session::GetAttributesError& e) {
  using K = session::GetAttributesError::Kind;
  if (e.kind() == K::UnexpectedNumberOfResponse) return modulus_failure(function_failed_text());
  // Covers a kind other than Fetch and a Fetch without an inner error. Past this line e.inner() is
  // not null, which the cast and the display call below depend on.
  if (e.kind() != K::Fetch || e.inner() == nullptr) return modulus_failure(e.inner() ? e.inner()->display() : e.display());
  const auto* fetch = dynamic_cast<const core::GetObjectAttributesError*>(e.inner());
  if (fetch == nullptr) return modulus_failure(e.inner()->display());
  using F = core::GetObjectAttributesError::Kind;
  switch (fetch->kind()) {
    case F::InvalidObject:
      return ModulusValidationError(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
    case F::UserNotLoggedIn:
      return ModulusValidationError(
          core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    case F::Disconnected:
      return ModulusValidationError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
    case F::Device:
    case F::Session:
      // An empty result means ModulusValidationError has no kind of that name. The switch is then
      // left and the error ends as a Failure text, not lost.
      if (auto same = core::convert_by_name<ModulusValidationError>(*fetch)) return std::move(*same);
      break;
    case F::Internal:
    case F::Provider:
      break;
  }
  return modulus_failure(fetch->inner() ? fetch->inner()->display() : fetch->display());
}

// The caller's modulus as given, else the key's Modulus attribute (big-endian, no leading zeros).
asio::awaitable<ModulusResult> get_public_modulus(std::shared_ptr<cluster::VorlinSession> session, keys::HsmKey key,
                                                  core::RsaNoPaddingConfig public_modulus) {
  // A modulus given by the caller costs no request to the HSM and keeps any leading zeros. That
  // does not change the later comparison, which is done on numbers and not on byte strings.
  if (public_modulus) co_return ModulusResult(std::move(*public_modulus));
  std::vector<core::Attribute> kinds = {core::Attribute::of<core::AttributeType::Modulus>({})};
  auto read = co_await session::get_attributes(std::move(session), key, std::move(kinds));
  if (!read) co_return ModulusResult(std::unexpected(modulus_error_from_attributes(read.error())));
  // Accepts exactly one attribute of type Modulus. An empty answer, a second attribute, another
  // type or a missing value all leave the pointer null and end as the FunctionFailed text on the
  // next step.
  const auto* modulus = read->size() == 1 && read->front().type() == core::AttributeType::Modulus
                            ? read->front().get<core::BigEndianUnsignedBigInteger>()
                            : nullptr;
  if (modulus == nullptr) co_return ModulusResult(std::unexpected(modulus_failure(function_failed_text())));
  // `bytes` is a view into `read`, so the stripped range is copied into a vector before the
  // coroutine ends. For example 00 C1 05 becomes C1 05, and a value of zeros alone becomes an
  // empty vector, which then compares as the number 0.
  auto bytes = modulus->bytes();
  while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
  co_return ModulusResult(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

template <typename E>
E stream_error_from_modulus(const ModulusValidationError& e, std::string_view target) {
  // A Failure is the one kind whose text would otherwise vanish, as the caller receives
  // FunctionFailed without it, so it is logged here. The other kinds are carried over by name, or
  // wrapped as a provider internal error if E has no such kind.
  if (e.kind() == ModulusValidationError::Kind::Failure) {
    ORV_ERROR(target, "{}", e.display());
    return E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
  }
  if (auto same = core::convert_by_name<E>(e)) return std::move(*same);
  return provider_internal<E>(core::Error(e));
}

// ---- state and steps ----

template <typename Op>
struct RawState {
  // The state is held through a shared_ptr by the update and final callables of a stream and by
  // each coroutine they start, so it lives until the last of them is done.
  RsaTarget target;
  uint64_t max_input = 0;  // k, or 512 without a check at set-up
  // The message collected so far. It is a shared pointer of its own because the length calculator
  // is given this buffer as well, next to the steps that fill and take it.
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();
  std::shared_ptr<PendingBuffer> signature = engine::make_pending_buffer();  // verification
  // Created for each operation, even when set-up has already run it, so settle_checks can ask it
  // without a null test.
  std::shared_ptr<DeferredKeyCheck<Op>> key_check;
  std::optional<SharedModulus> modulus;  // the checked forms
  // Remembers the first refused piece. Later updates and the end of input return that same error,
  // so a stream with a gap in its data can never reach the HSM.
  Refusal<typename Op::StreamError> refused;
};

// An empty optional inside a successful item means the piece was accepted and there is no output
// yet.
template <typename Op>
using CipherItem = core::StreamResult<std::optional<core::StreamBytes>, typename Op::StreamError>;
using SignItem = core::StreamResult<core::SignStatus<core::Bytes>, RsaNoPaddingSignStreamError>;
using VerifyItem = core::StreamResult<core::VerifyStatus, RsaNoPaddingVerifyStreamError>;

// Appends a piece within the maximum input; a refused piece ends the operation.
template <typename Op>
asio::awaitable<std::optional<typename Op::StreamError>> collect(std::shared_ptr<RawState<Op>> s,
                                                                 std::shared_ptr<PendingBuffer> buffer,
                                                                 std::span<const uint8_t> piece,
                                                                 typename Op::StreamError refusal) {
  // Returns the earlier refusal before taking the lock, so a later piece is not appended even if
  // it would fit. With a limit of 256, 200 bytes followed by 100 are refused, and a further 10 get
  // the same error.
  if (s->refused.first) co_return s->refused.first;
  // The write lock is held in `w` until the coroutine returns, so the length test and the append
  // happen as one step. `piece` is just a view: the caller must keep the bytes alive while it
  // awaits this call, which the update functions do by owning the chunk in their own frames.
  auto w = co_await engine::lock_for_write(std::move(buffer));
  if (!append_within_limit(*w, piece, s->max_input, kValidationTarget)) co_return s->refused.note(std::move(refusal));
  co_return std::nullopt;
}

template <typename Op>
asio::awaitable<CipherItem<Op>> cipher_update(std::shared_ptr<RawState<Op>> s, core::StreamBytes chunk) {
  using E = typename Op::StreamError;
  // `chunk` is a by-value parameter and so outlives the view passed on. An update gives back no
  // bytes, since raw RSA works on the whole message at once and the HSM is asked at the end.
  auto refused = co_await collect<Op>(s, s->pending, chunk, data_len_range<E>());
  if (refused) co_return CipherItem<Op>(std::unexpected(std::move(*refused)));
  co_return CipherItem<Op>(std::optional<core::StreamBytes>());
}

asio::awaitable<SignItem> sign_update(std::shared_ptr<RawState<SignOp>> s, core::StreamBytes chunk) {
  // Differs from cipher_update in the item type alone: a signing stream reports in_progress where
  // a cipher stream gives an empty optional.
  auto refused = co_await collect<SignOp>(s, s->pending, chunk, data_len_range<RsaNoPaddingSignStreamError>());
  if (refused) co_return SignItem(std::unexpected(std::move(*refused)));
  co_return SignItem(core::SignStatus<core::Bytes>::in_progress());
}

asio::awaitable<VerifyItem> verify_update(std::shared_ptr<RawState<VerifyOp>> s, core::VerifyInputData piece) {
  using E = RsaNoPaddingVerifyStreamError;
  // Message and signature pieces may come in any order and mixed, because each kind goes to its
  // own buffer and neither is used before the end of input.
  const bool is_signature = piece.kind == core::VerifyInputData::Kind::Signature;
  ORV_TRACE(VerifyOp::kTexts.target, "{}",
            is_signature ? "Updating signature used for Rsa No Padding signature verification."
                         : "Updating the plaintext with additional message data.");
  E refusal = is_signature ? E(E::Kind::SignatureData, core::Error(core::CommonSignatureVerificationError(
                                                           core::CommonSignatureVerificationError::Kind::SignatureDataLenRange)))
                           : data_len_range<E>();
  // Each buffer is measured against max_input separately, but both share the one `refused` slot.
  // An oversized signature therefore also stops later message pieces, and the first error is the
  // one reported.
  auto& collected = is_signature ? s->signature : s->pending;
  auto refused = co_await collect<VerifyOp>(s, collected, piece.bytes, std::move(refusal));
  if (refused) co_return VerifyItem(std::unexpected(std::move(*refused)));
  co_return VerifyItem(core::VerifyStatus::InProgress);
}

// What the end of input settles before anything is sent: an earlier refusal, the deferred key
// check, and for the checked forms the modulus lookup and the comparison (in that order of
// decision: the lookup's failure, the key check's, the comparison's). Yields k (from the check,
// else the one found at set-up) when the message may be sent.
template <typename Op>
asio::awaitable<std::expected<uint64_t, typename Op::StreamError>> settle_checks(std::shared_ptr<RawState<Op>> s,
                                                                                 std::span<const uint8_t> message) {
  using E = typename Op::StreamError;
  using Result = std::expected<uint64_t, E>;
  // Comes first so that a refused stream causes no key check request and no wait for the modulus.
  if (s->refused.first) co_return Result(std::unexpected(*s->refused.first));
  // Runs the deferred check if it has not run yet. An empty optional stands for a check whose
  // result set-up has already taken; it succeeded then, or there would be no stream.
  std::optional<KeyCheckResult<Op>> checked = co_await s->key_check->try_get_output();
  // The encryption answers its key check before anything else; the signature the lookup first.
  if constexpr (std::is_same_v<Op, EncryptOp>) {
    // Returning here also means a failed encryption check does not wait for the modulus lookup.
    // For the other operations the same test comes after the lookup.
    if (checked && !*checked) co_return Result(std::unexpected(stream_error_from_init<Op>(checked->error())));
  }
  std::optional<ModulusResult> modulus;
  // Waits for the lookup that set-up started in the background, which may have finished long ago.
  // Without a modulus in the state (the unchecked forms) `modulus` stays empty and both the
  // failure test and the comparison are skipped.
  if (s->modulus) modulus = co_await s->modulus->get();
  if (modulus && !*modulus) co_return Result(std::unexpected(stream_error_from_modulus<E>(modulus->error(), Op::kTexts.target)));
  if (checked && !*checked) co_return Result(std::unexpected(stream_error_from_init<Op>(checked->error())));
  if (modulus) {
    // Needs both earlier results to be good: `**modulus` is read only after the failure test
    // above, and a bad key is reported before a message that is too large.
    auto below = validate_input_data(**modulus, message);
    if (!below) co_return Result(std::unexpected(stream_error_from_modulus<E>(below.error(), Op::kTexts.target)));
  }
  // Without a fresh check result max_input holds the k found at set-up, not the 512 default,
  // because set-up overwrites the default in exactly that case.
  co_return Result(checked ? **checked : s->max_input);
}

// Sends the operation's one request and returns the HSM's whole payload.
template <typename Op, typename Build, typename Process>
asio::awaitable<std::expected<zeph1::ByteBuf, typename Op::StreamError>> final_request(const RsaTarget& t, Build build,
                                                                                     Process process) {
  using E = typename Op::StreamError;
  using Result = std::expected<zeph1::ByteBuf, E>;
  // Separates the signature operations from the ciphers in two places: the form of an internal
  // error, and the handling of an HSM refusal, which signatures pass through `reported` with the
  // connection and ciphers log here.
  constexpr bool kSignature = std::is_same_v<Op, SignOp> || std::is_same_v<Op, VerifyOp>;
  // `build` and `process` refer to locals of the calling coroutine. That holds because the caller
  // awaits this one directly, so its frame stays in place until the result is back.
  auto request = build();
  if (!request) {
    if constexpr (std::is_same_v<Op, VerifyOp>) {
      // The buffer in a verification request is the signature, so one that is too large is the
      // caller's bad signature and not an internal error. Any other reason for a failed build is
      // treated as internal below.
      if (request.error().kind() == zraw::CreatePublicKeyRsaNoPaddingDecryptRequestError::Kind::DataBufferTooLarge) {
        ORV_ERROR(Op::kTexts.target, "Failed to create RSA No Padding verify request: {}", request.error().display());
        co_return Result(std::unexpected(E(E::Kind::SignatureData, core::Error(core::CommonSignatureVerificationError(
                                                                       core::CommonSignatureVerificationError::Kind::SignatureDataLenRange)))));
      }
    }
    co_return Result(std::unexpected(wrapped_internal<E, kSignature>(core::Error(request.error()))));
  }
  ORV_TRACE(Op::kTexts.target, "{}", Op::kTexts.created);
  auto response = co_await send_naming_key(t, std::move(*request));
  if (!response) co_return Result(std::unexpected(stream_error_from_connection<Op>(response.error())));
  ORV_TRACE(Op::kTexts.target, "{}", Op::kTexts.received);
  auto out = process(std::move(*response));
  if (!out) {
    if constexpr (kSignature) {
      co_return Result(std::unexpected(co_await reported(t.connection, stream_error_from_firmware<Op>(out.error()))));
    } else {
      ORV_ERROR(Op::kTexts.target, "{}", out.error().display());
      co_return Result(std::unexpected(stream_error_from_firmware<Op>(out.error())));
    }
  }
  ORV_TRACE(Op::kTexts.target, "{}", Op::kTexts.processed);
  co_return Result(std::move(*out));
}

asio::awaitable<SignItem> sign_final(std::shared_ptr<RawState<SignOp>> s) {
  // Takes the collected bytes out of the shared buffer into this frame before the first check. The
  // checks and the request then see the same message, and the view given to settle_checks stays
  // valid across its waits.
  util::SecureBytes message = co_await engine::take_pending(s->pending);
  // The value of k is not needed for signing, as its request carries no modulus size. The call
  // matters for its refusals.
  auto k = co_await settle_checks<SignOp>(s, message);
  if (!k) co_return SignItem(std::unexpected(std::move(k).error()));
  const RsaTarget& t = s->target;
  auto out = co_await final_request<SignOp>(
      t, [&] { return zraw::PrivateKeyRsaNoPaddingEncrypt::create_request(t.session_handle, t.key_handle, message); },
      [](zeph1::HsmResponse r) { return zraw::PrivateKeyRsaNoPaddingEncrypt::process_response(std::move(r)); });
  if (!out) co_return SignItem(std::unexpected(std::move(out).error()));
  // `b` views the HSM's buffer, which ends with this coroutine, so the signature is copied into
  // the item.
  const auto b = out->span();
  co_return SignItem(core::SignStatus<core::Bytes>::complete(core::Bytes(b.begin(), b.end())));
}

asio::awaitable<VerifyItem> verify_final(std::shared_ptr<RawState<VerifyOp>> s) {
  util::SecureBytes message = co_await engine::take_pending(s->pending);
  // Both buffers are taken before the checks. The message stays here for the comparison, while the
  // signature is what the HSM raises to the public exponent.
  util::SecureBytes signature = co_await engine::take_pending(s->signature);
  auto k = co_await settle_checks<VerifyOp>(s, message);
  if (!k) co_return VerifyItem(std::unexpected(std::move(k).error()));
  const RsaTarget& t = s->target;
  auto out = co_await final_request<VerifyOp>(
      t, [&] { return zraw::PublicKeyRsaNoPaddingDecrypt::create_request(t.session_handle, t.key_handle, signature); },
      [](zeph1::HsmResponse r) { return zraw::PublicKeyRsaNoPaddingDecrypt::process_response(std::move(r)); });
  if (!out) co_return VerifyItem(std::unexpected(std::move(out).error()));
  const auto got = out->span();
  // The sizes must match first, since CRYPTO_memcmp reads message.size() bytes from both sides. A
  // result of 256 bytes against a message of 255 is Invalid at once, so a message has to include
  // its leading zeros. CRYPTO_memcmp takes the same time wherever the bytes differ.
  const bool equal =
      got.size() == message.size() && CRYPTO_memcmp(got.data(), message.data(), message.size()) == 0;
  // A mismatch is a normal result with status Invalid. Errors are kept for the cases where no
  // comparison could be made.
  co_return VerifyItem(equal ? core::VerifyStatus::Valid : core::VerifyStatus::Invalid);
}

template <typename Op>
asio::awaitable<CipherItem<Op>> cipher_final(std::shared_ptr<RawState<Op>> s) {
  util::SecureBytes message = co_await engine::take_pending(s->pending);
  auto k = co_await settle_checks<Op>(s, message);
  if (!k) co_return CipherItem<Op>(std::unexpected(std::move(k).error()));
  const RsaTarget& t = s->target;
  // The starting error is a mere placeholder that lets `out` be declared ahead of the two
  // branches. Each branch assigns it, so this value does not reach the caller.
  std::expected<zeph1::ByteBuf, typename Op::StreamError> out = std::unexpected(data_len_range<typename Op::StreamError>());
  if constexpr (std::is_same_v<Op, EncryptOp>) {
    // The k that settle_checks returned, from the check at the end of input or from set-up. It
    // goes into the encryption request along with the message.
    const auto modulus_size = static_cast<size_t>(*k);
    out = co_await final_request<Op>(
        t,
        [&] {
          return zraw::PublicKeyRsaNoPaddingEncrypt::create_request(t.session_handle, t.key_handle, message,
                                                                    modulus_size);
        },
        [](zeph1::HsmResponse r) { return zraw::PublicKeyRsaNoPaddingEncrypt::process_response(std::move(r)); });
  } else {
    // Decryption sends the ciphertext as collected. Its request has no size argument, so k is
    // dropped here.
    out = co_await final_request<Op>(
        t, [&] { return zraw::PrivateKeyRsaNoPaddingDecrypt::create_request(t.session_handle, t.key_handle, message); },
        [](zeph1::HsmResponse r) { return zraw::PrivateKeyRsaNoPaddingDecrypt::process_response(std::move(r)); });
  }
  if (!out) co_return CipherItem<Op>(std::unexpected(std::move(out).error()));
  co_return CipherItem<Op>(std::optional<core::StreamBytes>(util::secure_copy(out->span())));
}

// ---- set-up ----

// The key frame, the modulus lookup of a checked form (started at once, in the background), the
// deferred key check, run now when the provider option asks for it, and the state.
template <typename Op>
asio::awaitable<std::expected<std::shared_ptr<RawState<Op>>, typename Op::SetUpError>> set_up_raw(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, bool checked,
    core::RsaNoPaddingConfig public_modulus) {
  using E = typename Op::SetUpError;
  using Result = std::expected<std::shared_ptr<RawState<Op>>, E>;
  // Must come first: it accepts the key and yields the target that the check and the final request
  // use, as well as the provider option read further down. On failure no state is created and no
  // lookup is started.
  auto set_up = co_await detail::set_up_rsa_operation<E>(session, key, Op::kTexts.target);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto s = std::make_shared<RawState<Op>>();
  s->target = set_up->target;
  if (checked) {
    const auto* hsm_key = key.as<keys::HsmKey>();  // the key frame has accepted it
    // The lookup gets its own copies of the session pointer and the key, because it can still be
    // running after this function and the caller's key reference are gone.
    s->modulus.emplace(get_public_modulus(session, *hsm_key, std::move(public_modulus)));
    // Starting it here lets the lookup overlap with the arrival of input, so the wait in
    // settle_checks is short or none. An error in it does not fail the set-up; it is reported at
    // the end of input.
    s->modulus->start(co_await asio::this_coro::executor);
  }
  // Creating the coroutine sends nothing, since an asio awaitable does not run before it is
  // awaited. It is first driven by try_get_output, either a few lines below or in settle_checks.
  s->key_check = std::make_shared<DeferredKeyCheck<Op>>(validate_key<Op>(s->target));
  // The limit while k is unknown. A 2048-bit key takes 256 bytes, yet a 300-byte message is still
  // collected under the 512 limit, and its refusal comes at the end of input.
  s->max_input = detail::kUnprobedModulusSize;
  if (set_up->validate_key_at_init) {
    auto k = co_await s->key_check->try_get_output();
    // The check was created just above and nobody else has asked for its output, so an empty
    // optional is unexpected here and is reported as UnexpectedNoResponse.
    if (!k) {
      co_return Result(std::unexpected(provider_internal<E>(
          core::Error(typename Op::InitError(Op::InitError::Kind::UnexpectedNoResponse)))));
    }
    if (!*k) co_return Result(std::unexpected(setup_error_from_init<Op>(k->error())));
    // Replaces the 512 limit by the real k, so an oversized piece is refused as it arrives. It has
    // to happen before the streams and the length calculator are made, as they work from this
    // value.
    s->max_input = **k;
  }
  co_return Result(std::move(s));
}

// To be called after set_up_raw, because max_input is read here, when the calculator is built. The
// rule gets the message buffer and not the signature's, so a verification's calculator works from
// the message.
template <typename Op>
std::unique_ptr<detail::RsaLengthCalculator<typename Op::StreamError>> raw_calculator(const RawState<Op>& s) {
  typename detail::RsaLengthCalculator<typename Op::StreamError>::Rule rule{
      Op::kTexts.calculator, Op::kTexts.target, s.pending, s.max_input, s.max_input};
  rule.entry_trace = Op::kTexts.calc_entry;
  rule.result_trace = Op::kTexts.calc_result;
  return std::make_unique<detail::RsaLengthCalculator<typename Op::StreamError>>(std::move(rule));
}

}  // namespace

// Raw RSA works modulo n, so a message must be smaller than n or it could not be recovered. Both
// inputs are read as big-endian numbers, which makes leading zeros irrelevant: with n = 0F, the
// messages 0E and 00 0E pass and 0F is refused.
std::expected<void, ModulusValidationError> validate_input_data(std::span<const uint8_t> modulus,
                                                                std::span<const uint8_t> data) {
  using Result = std::expected<void, ModulusValidationError>;
  // With a null third argument OpenSSL allocates a new number, which this function owns and has to
  // free on every path. An empty message becomes 0 and passes for any modulus above zero.
  BIGNUM* m = BN_bin2bn(data.data(), static_cast<int>(data.size()), nullptr);
  if (m == nullptr) {
    return Result(std::unexpected(ModulusValidationError(core::CommonDataError(core::CommonDataError::Kind::DataInvalid))));
  }
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  if (n == nullptr) {
    // The message number already exists at this point, so this early exit must release it. It uses
    // the clearing form because the number holds the caller's data.
    BN_clear_free(m);
    ORV_ERROR(SignOp::kTexts.target, "Failed to convert modulus to BIGNUM");
    return Result(std::unexpected(modulus_failure(function_failed_text())));
  }
  // Strictly greater, so a message equal to the modulus is refused. The answer is stored first
  // because both numbers are freed before it is used. The modulus is public and needs no clearing,
  // the message does.
  const bool below = BN_ucmp(n, m) > 0;
  BN_free(n);
  BN_clear_free(m);
  if (below) return Result();
  return Result(std::unexpected(ModulusValidationError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange))));
}

// `key` is a reference inside a coroutine, so the caller must keep the key alive until the awaited
// set-up has finished. The streams returned afterwards do not use it, as they work from the
// handles in the state.
core::RsaNoPaddingSignVerify::SignResult rsa_no_padding_sign(std::shared_ptr<cluster::VorlinSession> session,
                                                             const core::Key& key, bool checked,
                                                             core::RsaNoPaddingConfig public_modulus) {
  using Streams = core::SignStreams<RsaNoPaddingSignStreamError>;
  using Result = std::expected<Streams, SignVerifySetUpError>;
  auto set_up = co_await set_up_raw<SignOp>(std::move(session), key, checked, std::move(public_modulus));
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto s = *set_up;
  auto executor = co_await asio::this_coro::executor;
  // The lambdas are not coroutines themselves. They pass `s` by value into sign_update and
  // sign_final, so each running step holds its own share of the state and does not depend on the
  // lambda still existing.
  co_return Result(detail::start_streams<core::StreamBytes, SignItem, Streams>(
      executor, [s](core::StreamBytes c) { return sign_update(s, std::move(c)); }, [s]() { return sign_final(s); },
      raw_calculator(*s)));
}

core::RsaNoPaddingSignVerify::VerifyResult rsa_no_padding_verify(std::shared_ptr<cluster::VorlinSession> session,
                                                                 const core::Key& key) {
  using Streams = core::VerifyStreams<RsaNoPaddingVerifyStreamError>;
  using Result = std::expected<Streams, SignVerifySetUpError>;
  // Passes no check request and no modulus, so the state has no lookup and settle_checks skips the
  // comparison. An oversized signature is caught by the buffer limit, the request builder or the
  // HSM.
  auto set_up = co_await set_up_raw<VerifyOp>(std::move(session), key, false, std::nullopt);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto s = *set_up;
  auto executor = co_await asio::this_coro::executor;
  // One update stream carries both message and signature pieces, told apart by the kind in
  // VerifyInputData, and verify_final takes both buffers when the input ends.
  co_return Result(detail::start_streams<core::VerifyInputData, VerifyItem, Streams>(
      executor, [s](core::VerifyInputData p) { return verify_update(s, std::move(p)); },
      [s]() { return verify_final(s); }, raw_calculator(*s)));
}

namespace {

// Shared by encryption and decryption. Result is a template parameter of its own because the
// coroutine's return type has to name the full expected type, with the set-up error that both
// ciphers share.
template <typename Op, typename Result>
asio::awaitable<Result> raw_cipher(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                   bool checked, core::RsaNoPaddingConfig public_modulus) {
  using Streams = core::CipherStreams<typename Op::StreamError>;
  auto set_up = co_await set_up_raw<Op>(std::move(session), key, checked, std::move(public_modulus));
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto s = *set_up;
  auto executor = co_await asio::this_coro::executor;
  co_return Result(detail::start_streams<core::StreamBytes, CipherItem<Op>, Streams>(
      executor, [s](core::StreamBytes c) { return cipher_update<Op>(s, std::move(c)); },
      [s]() { return cipher_final<Op>(s); }, raw_calculator(*s)));
}

}  // namespace

core::RsaNoPaddingEncryptDecrypt::EncryptResult rsa_no_padding_public_key_encrypt(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, bool checked,
    core::RsaNoPaddingConfig public_modulus) {
  using Result = std::expected<core::CipherStreams<RsaNoPaddingEncryptStreamError>, CipherSetUpError>;
  // Not a coroutine: it hands back the awaitable of raw_cipher, which keeps the reference to
  // `key`. The key must therefore live until that awaitable has completed, not just until this
  // call returns.
  return raw_cipher<EncryptOp, Result>(std::move(session), key, checked, std::move(public_modulus));
}

core::RsaNoPaddingEncryptDecrypt::DecryptResult rsa_no_padding_private_key_decrypt(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key) {
  using Result = std::expected<core::CipherStreams<RsaNoPaddingDecryptStreamError>, CipherSetUpError>;
  // Without a modulus lookup, a ciphertext that is not below the modulus is left to the HSM to
  // refuse, and the refusal comes back through stream_error_from_firmware.
  return raw_cipher<DecryptOp, Result>(std::move(session), key, false, std::nullopt);
}

}  // namespace orvelant::ops::rsa
