/*
 * Has an HSM wrap one key under another and returns the wrapped bytes. Two paths share the work:
 * reusable contexts, which report WrapError, and one-shot calls, which report WrapKeyError. Each
 * turns both keys into handles on one HSM connection, then runs the payload's class check
 * alongside the request itself. The request code is one template, and WrapPath supplies the log
 * targets and error mapping that differ. The paths also differ in the IVs and key classes they
 * accept and in how a failed step affects the other one, so a change to one rarely carries over to
 * the other.
 */
#include "orvelant/session/key_management/wrap.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>
#include <variant>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/attributes.h"
#include "orvelant/session/connection_choice.h"
#include "orvelant/session/key_management/error_rows.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/wrap.h"

namespace orvelant::session::key_management {

namespace {

using namespace asio::experimental::awaitable_operators;
using core::WrapKeyError;
using core::WrapMechanism;
using core::wrap_key_context::WrapError;
using FK = zeph1::FirmwareError::Kind;
using KU = core::CommonKeyUsageError::Kind;
using SetUpFailure = ops::engine::KeyOperationSetUpFailure;
using AT = core::AttributeType;

// RsaAesKeyWrap gives false here although it involves AES: only these three mechanisms take an IV
// in the one-shot path.
constexpr bool is_aes_mechanism(WrapMechanism m) {
  return m == WrapMechanism::AesKeyWrapZeroPad || m == WrapMechanism::AesKeyWrapPkcsPad ||
         m == WrapMechanism::AesKeyWrapNoPad;
}

// ---- what differs between the two paths ----

template <typename E>
struct WrapPath;

// The context path. A missing or invalid object is reported as a bad key handle, without saying
// which of the two keys was at fault; for example FK::KeyNotFound becomes KU::KeyHandleInvalid,
// while the one-shot table turns the same kind into WrappingKeyInvalid.
template <>
struct WrapPath<WrapError> {
  static constexpr std::string_view kTarget = kWrapTarget;
  // Failures go to a log target of their own here; the one-shot path uses a single target for both
  // progress and failures.
  static constexpr std::string_view kErrorTarget = kWrapErrorTarget;
  // The HSM not finding a key: the key handle is invalid.
  static constexpr FirmwareErrorRow<WrapError> kFirmwareRows[] = {
      {FK::FunctionFailed, &make_error<WrapError, core::CommonProviderError::Kind::FunctionFailed>},
      {FK::KeyNotPermitted, &make_error<WrapError, KU::KeyFunctionNotPermitted>},
      {FK::DeviceFailure, &make_error<WrapError, core::CommonDeviceError::Kind::DeviceError>},
      {FK::UserNotLoggedIn, &make_error<WrapError, core::CommonAuthenticationError::Kind::UserNotLoggedIn>},
      {FK::InvalidObject, &make_error<WrapError, KU::KeyHandleInvalid>},
      {FK::InvalidKey, &make_error<WrapError, KU::KeyHandleInvalid>},
      {FK::KeyNotFound, &make_error<WrapError, KU::KeyHandleInvalid>},
      {FK::InvalidKeyLength, &make_error<WrapError, KU::KeySizeRange>},
      {FK::KeySize, &make_error<WrapError, KU::KeySizeRange>},
      {FK::KeyTypeInconsistent, &make_error<WrapError, KU::KeyTypeInconsistent>},
      {FK::WrappingKeyInconsistent, &make_error<WrapError, KU::KeyTypeInconsistent>},
      {FK::UnextractableKey, &make_error<WrapError, WrapError::Kind::KeyUnextractable>},
      {FK::Policy, &make_error<WrapError, WrapError::Kind::MismatchWrapTemplate>},
      {FK::WrappingKeyInvalid, &make_error<WrapError, WrapError::Kind::WrappingKeyInvalid>},
  };
  static std::string request_error_text(const zeph1::wrap_key::WrapKeyRequestError& e) { return e.display(); }
  // Goes through the exported function, which hands the rows above to the shared lookup, so a
  // direct caller and send_wrap_request get the same mapping.
  static WrapError map_firmware_error(const zeph1::FirmwareError& e) { return map_firmware_error_to_wrap_error(e); }
};

// The one-shot path. Its rows must stay in step with the context table by hand: a firmware kind
// added to one is not picked up by the other.
template <>
struct WrapPath<WrapKeyError> {
  static constexpr std::string_view kTarget = kWrapKeyTarget;
  static constexpr std::string_view kErrorTarget = kWrapKeyTarget;
  // The HSM not finding a key: the wrapping key is invalid.
  static constexpr FirmwareErrorRow<WrapKeyError> kFirmwareRows[] = {
      {FK::FunctionFailed, &make_error<WrapKeyError, core::CommonProviderError::Kind::FunctionFailed>},
      {FK::KeyNotPermitted, &make_error<WrapKeyError, KU::KeyFunctionNotPermitted>},
      {FK::DeviceFailure, &make_error<WrapKeyError, core::CommonDeviceError::Kind::DeviceError>},
      {FK::UserNotLoggedIn, &make_error<WrapKeyError, core::CommonAuthenticationError::Kind::UserNotLoggedIn>},
      {FK::InvalidObject, &make_error<WrapKeyError, WrapKeyError::Kind::WrappingKeyInvalid>},
      {FK::InvalidKey, &make_error<WrapKeyError, WrapKeyError::Kind::WrappingKeyInvalid>},
      {FK::KeyNotFound, &make_error<WrapKeyError, WrapKeyError::Kind::WrappingKeyInvalid>},
      {FK::WrappingKeyInvalid, &make_error<WrapKeyError, WrapKeyError::Kind::WrappingKeyInvalid>},
      {FK::InvalidKeyLength, &make_error<WrapKeyError, KU::KeySizeRange>},
      {FK::KeySize, &make_error<WrapKeyError, KU::KeySizeRange>},
      {FK::KeyTypeInconsistent, &make_error<WrapKeyError, KU::KeyTypeInconsistent>},
      {FK::WrappingKeyInconsistent, &make_error<WrapKeyError, KU::KeyTypeInconsistent>},
      {FK::UnextractableKey, &make_error<WrapKeyError, WrapKeyError::Kind::KeyUnextractable>},
      {FK::Policy, &make_error<WrapKeyError, WrapKeyError::Kind::MismatchWrapTemplate>},
  };
  // The debug form is logged here, where the context path logs the display form.
  static std::string request_error_text(const zeph1::wrap_key::WrapKeyRequestError& e) { return e.debug(); }
  static WrapKeyError map_firmware_error(const zeph1::FirmwareError& e) {
    return map_firmware_error_to_wrap_key_error(e);
  }
};

// ---- choosing the HSM and the handles ----

struct WrapTarget {
  // Kept because the class check still has to read this key's attributes. The wrapping key is not
  // kept, since after resolution its handle and the bound session are enough.
  keys::HsmKey payload_key;
  // The connection chosen for both keys together; the request is sent on it, and a firmware error
  // is counted against it.
  HsmConnectionPtr connection;
  // Goes both into the request packet and to the send call, so the two must come from the same
  // resolution.
  uint32_t session_handle = 0;
  // Wrapping and payload handles have the same integer type, so swapping them compiles without
  // complaint and would ask the HSM to wrap the wrong key.
  uint64_t wrapping_handle = 0;
  uint64_t payload_handle = 0;
  // The HSM session the request must be sent in (keys/session_binding.h): none for two token keys.
  std::optional<uint64_t> bound;
};

// Builds a failure in which only the details its step can supply are filled in: connection_choice
// for ChooseConnection and ResolveHandle, key_handle for AvailabilityNotMet. The other steps leave
// both at their defaults.
SetUpFailure failed(SetUpFailure::Step step, std::optional<GetHsmConnectionError> choice = std::nullopt,
                    uint64_t key_handle = 0) {
  SetUpFailure f;
  f.step = step;
  f.connection_choice = std::move(choice);
  f.key_handle = key_handle;
  return f;
}

// Both keys as the provider's key objects, the HSM that holds both, their handles (the wrapping
// key first) under the availability rule, and that HSM's session handle.
asio::awaitable<std::expected<WrapTarget, SetUpFailure>> resolve_wrap_target(std::shared_ptr<VorlinSession> session,
                                                                             std::optional<keys::HsmKey> wrapping_key,
                                                                             std::optional<keys::HsmKey> payload_key) {
  using Answer = std::expected<WrapTarget, SetUpFailure>;
  // An empty optional means as_hsm_key was given a key of another class. This is tested before the
  // first co_await, so such a call fails without any lookup.
  if (!wrapping_key || !payload_key) co_return Answer(std::unexpected(failed(SetUpFailure::Step::NotAnHsmKey)));
  // One request names both keys, so a connection is chosen for the pair rather than for each key.
  auto connection = co_await get_hsm_connection_for_keys(session, *wrapping_key, *payload_key);
  if (!connection) {
    co_return Answer(std::unexpected(failed(SetUpFailure::Step::ChooseConnection, std::move(connection).error())));
  }
  uint64_t handles[2] = {0, 0};
  // The pointers refer to the by-value parameters, which live in the coroutine frame and so stay
  // valid across the co_awaits below. Index 0 is the wrapping key, and the same index is used for
  // handles. When both keys would fail, the wrapping key's error is the one reported.
  const keys::HsmKey* in_order[2] = {&*wrapping_key, &*payload_key};
  for (size_t i = 0; i < 2; ++i) {
    auto resolved = co_await get_hsm_handle(session, *in_order[i]);
    if (!resolved) {
      co_return Answer(std::unexpected(failed(SetUpFailure::Step::ResolveHandle, std::move(resolved).error())));
    }
    // A handle was found here, yet the key does not meet the availability rule, so the wrap stops
    // and the handle travels with the failure to identify the key.
    if (!resolved->availability_met) {
      co_return Answer(
          std::unexpected(failed(SetUpFailure::Step::AvailabilityNotMet, std::nullopt, resolved->hsm_handle)));
    }
    handles[i] = resolved->hsm_handle;
  }
  // Asked for only once both handles are known, so a key problem is reported ahead of a session
  // problem.
  auto session_handle = co_await (*connection)->get_hsm_management_session_handle();
  if (!session_handle) co_return Answer(std::unexpected(failed(SetUpFailure::Step::SessionHandle)));
  // Has to be worked out before the next statement moves payload_key away.
  const std::optional<uint64_t> bound = keys::bound_hsm_session(*wrapping_key, *payload_key);
  co_return Answer(
      WrapTarget{std::move(*payload_key), std::move(*connection), *session_handle, handles[0], handles[1], bound});
}

// Returns a copy, so the result no longer depends on the caller's reference, which matters because
// the coroutines given it suspend. A key of any other class gives nullopt, which
// resolve_wrap_target turns into NotAnHsmKey.
std::optional<keys::HsmKey> as_hsm_key(const core::Key& key) {
  if (const auto* own = key.as<keys::HsmKey>()) return *own;
  return std::nullopt;
}

// ---- the wrap request ----

template <typename E>
asio::awaitable<std::expected<core::Bytes, E>> send_wrap_request(HsmConnectionPtr connection, uint32_t session_handle,
                                                                 std::optional<uint64_t> bound,
                                                                 uint64_t wrapping_handle, uint64_t payload_handle,
                                                                 std::optional<core::Bytes> iv,
                                                                 std::optional<core::HashAlgorithm> hash,
                                                                 WrapMechanism mechanism) {
  using Answer = std::expected<core::Bytes, E>;
  using Path = WrapPath<E>;
  // Building the packet is local work; if it fails, nothing has been sent and the connection's
  // metrics are left alone. The IV is moved in, so it can't be used after this call.
  auto request = zeph1::wrap_key::create_wrap_key_request(session_handle, wrapping_handle, payload_handle, mechanism,
                                                          hash, kMaxWrappedKeyLength, std::move(iv), false);
  if (!request) {
    ORV_ERROR(Path::kErrorTarget, "Error creating a request packet for wrap_key: {}",
              Path::request_error_text(request.error()));
    co_return Answer(std::unexpected(internal_error_of<E>(core::Error(request.error()))));
  }
  ORV_TRACE(Path::kTarget, "Sending request over e2e");
  // When bound is set, the request must go out in that HSM session; when it is empty, as for two
  // token keys, no particular session is required.
  auto response = co_await keys::send_naming_key(connection, bound, std::move(*request), session_handle);
  if (!response) {
    ORV_ERROR(Path::kErrorTarget, "HsmConnectionError received during wrap key request. Error: {}",
              response.error().display());
    // No answer arrived, so the error is translated from the connection failure and the firmware
    // rows play no part.
    co_return Answer(std::unexpected(ops::engine::operation_error_from_connection_error<E>(response.error())));
  }
  ORV_TRACE(Path::kTarget, "Processing response");
  // The reply is either the wrapped key or a firmware error, and only the second needs mapping and
  // counting.
  auto wrapped = zeph1::wrap_key::process_wrap_key_response_blob(std::move(*response));
  if (wrapped) {
    ORV_TRACE(Path::kTarget, "Successfully received wrapped key blob");
    co_return Answer(std::move(*wrapped));
  }
  // The mapping comes first because the metrics call takes the mapped error, not the firmware one.
  // The error is moved into the result only after that call has finished.
  E error = Path::map_firmware_error(wrapped.error());
  co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(connection, error);
  co_return Answer(std::unexpected(std::move(error)));
}

// ---- the class checks ----

asio::awaitable<std::expected<void, WrapError>> validate_payload_key_class(std::shared_ptr<VorlinSession> session,
                                                                           keys::HsmKey payload_key,
                                                                           WrapMechanism mechanism) {
  using Answer = std::expected<void, WrapError>;
  // SecretKey is only a value to build the attribute with; it says which attribute to read and
  // sets no expectation. The decision below uses the class that comes back.
  std::vector<core::Attribute> kinds{core::Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey)};
  auto read = co_await session::get_attributes(std::move(session), payload_key, std::move(kinds));
  if (!read) co_return Answer(std::unexpected(internal_error_of<WrapError>(core::Error(read.error()))));
  // An empty answer gives a null pointer, and the null test in the next condition runs before
  // read->front(), so front() is not called on an empty list. A first attribute of another type
  // ends in the same FunctionFailed error.
  const core::ObjectClass* object_class = read->empty() ? nullptr : read->front().get<core::ObjectClass>();
  if (object_class == nullptr || read->front().type() != AT::ObjectClass) {
    ORV_ERROR(kWrapTarget, "There was a failure retrieving the object class attribute for the key to wrap.");
    co_return Answer(std::unexpected(make_error<WrapError, core::CommonProviderError::Kind::FunctionFailed>()));
  }
  co_return payload_class_rule(*object_class, mechanism);
}

// One error for two cases, an empty answer and an attribute of the wrong type, so the caller can't
// tell them apart by the message.
WrapKeyError unexpected_class_read() {
  return WrapKeyError(WrapKeyError::Kind::UnexpectedError,
                      {core::Arg("There was a failure retrieving the object class attribute for the key to wrap.")});
}

// Does the one-shot path's class check through an attribute collection builder. Building it,
// adding the attribute and fetching can each fail, and all three failures come out as internal
// errors; only a class that was actually read reaches one_shot_payload_class_rule.
asio::awaitable<std::expected<void, WrapKeyError>> validate_one_shot_payload_key_class(
    std::shared_ptr<VorlinSession> session, keys::HsmKey payload_key, WrapMechanism mechanism) {
  using Answer = std::expected<void, WrapKeyError>;
  auto builder = build_get_attribute_collection_builder(std::move(session), payload_key);
  if (!builder) co_return Answer(std::unexpected(internal_error_of<WrapKeyError>(core::Error(builder.error()))));
  // As in the context path's check, the SecretKey value merely names the attribute to fetch.
  auto added = (*builder)->add_attribute(core::Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey));
  if (!added) co_return Answer(std::unexpected(internal_error_of<WrapKeyError>(core::Error(added.error()))));
  ORV_TRACE(kWrapKeyTarget, "Fetching the Object Class attribute for the key to wrap.");
  auto fetched = co_await (*builder)->fetch();
  if (!fetched) co_return Answer(std::unexpected(internal_error_of<WrapKeyError>(core::Error(fetched.error()))));
  ORV_TRACE(kWrapKeyTarget, "Found the key to wrap's Object Class attribute.");
  // Must come before front() below, which is undefined on an empty collection.
  if (fetched->empty()) co_return Answer(std::unexpected(unexpected_class_read()));
  // Extra results are logged and otherwise ignored; the first one decides.
  if (fetched->size() > 1) ORV_WARN(kWrapKeyTarget, "More than 1 attribute retrieved for the key to wrap.");
  const core::GetAttributeResult& first = fetched->front();
  // The fetch as a whole can succeed while this one attribute is refused. Returning here is also
  // what lets the std::get below take the response alternative without throwing.
  if (const auto* refused = std::get_if<core::GetAttributeErrorResponse>(&first)) {
    co_return Answer(std::unexpected(internal_error_of<WrapKeyError>(core::Error(refused->error))));
  }
  const core::Attribute& attribute = std::get<core::GetAttributeResponse>(first).attribute;
  const core::ObjectClass* object_class = attribute.get<core::ObjectClass>();
  // Both the type tag and the held value have to agree that this is an object class before the
  // pointer is dereferenced.
  if (attribute.type() != AT::ObjectClass || object_class == nullptr) {
    co_return Answer(std::unexpected(unexpected_class_read()));
  }
  co_return one_shot_payload_class_rule(*object_class, mechanism);
}

// Runs the one-shot class check and wrap request together until the first failure: that step's
// error is the result and the other step is cancelled (a wrap request already sent has its
// response ignored). Both succeeding gives the wrapped bytes.
asio::awaitable<std::expected<core::Bytes, WrapKeyError>> first_failure_of_class_check_and_wrap(
    asio::awaitable<std::expected<void, WrapKeyError>> class_check,
    asio::awaitable<std::expected<core::Bytes, WrapKeyError>> request) {
  // Both steps are spawned on the awaiting coroutine's own executor. The deferred token holds each
  // one back until async_wait starts the group.
  const auto ex = co_await asio::this_coro::executor;
  auto [order, check_thrown, checked, request_thrown, wrapped] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(class_check), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(request), asio::experimental::deferred))
          .async_wait(
              [](const std::exception_ptr& thrown, const auto& r) {
                // Either an exception or an error result cancels the other step; a success lets it
                // carry on. Without the !r part, a refused class would not stop the request, since
                // an expected holding an error is an ordinary return to Asio.
                return thrown || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
              },
              asio::use_awaitable);
  // In the order they ended; a step ended by the cancellation comes after the failure that caused it.
  for (const size_t i : order) {
    // Index 0 is the class check and 1 the request, following the argument order of
    // make_parallel_group. Suppose the check refuses first: order is {0, 1}, and its error is
    // returned before the aborted request is looked at. Suppose the request succeeds first and the
    // check then refuses: order is {1, 0}, the first pass finds nothing wrong, and the second
    // returns the refusal, dropping the wrapped bytes.
    if (i == 0) {
      // The exception has to be tested before the value: a step that threw leaves a
      // default-constructed expected, which looks like success.
      if (check_thrown) std::rethrow_exception(check_thrown);
      if (!checked) co_return std::unexpected(std::move(checked).error());
    } else {
      if (request_thrown) std::rethrow_exception(request_thrown);
      if (!wrapped) co_return std::move(wrapped);
    }
  }
  co_return std::move(wrapped);
}

// Turns a set-up failure into the path's own error type. With log set, the reason a connection or
// handle lookup failed is written out too; failures without a connection_choice are not logged
// here in either case.
template <typename E>
E set_up_error(const SetUpFailure& failure, bool log) {
  if (log && failure.connection_choice) ORV_ERROR(kWrapErrorTarget, "{}", failure.connection_choice->display());
  return failure.to_operation_error<E>();
}

}  // namespace

// Gives the bytes as a decimal list, so the bytes 1 and 2 become "[1, 2]".
std::string iv_text(std::span<const uint8_t> iv) { return fmt::format("{}", iv); }

// Looks the firmware kind up in the context path's rows and logs under that path's error target.
WrapError map_firmware_error_to_wrap_error(const zeph1::FirmwareError& e) {
  return firmware_error_as<WrapError>(WrapPath<WrapError>::kFirmwareRows, e, kWrapErrorTarget, false);
}
// The one-shot counterpart, with its own rows and its single log target.
WrapKeyError map_firmware_error_to_wrap_key_error(const zeph1::FirmwareError& e) {
  return firmware_error_as<WrapKeyError>(WrapPath<WrapKeyError>::kFirmwareRows, e, kWrapKeyTarget, false);
}

// ---- the class rules ----

std::expected<void, WrapError> payload_class_rule(core::ObjectClass object_class, WrapMechanism mechanism) {
  // Secret keys pass with every mechanism. Private keys pass too, except under the two mechanisms
  // that encrypt the payload directly with RSA: PrivateKey with RsaAesKeyWrap succeeds, while
  // PrivateKey with RsaPkcs gives UnsupportedPayloadKeyClass. Any other class is refused whatever
  // the mechanism.
  switch (object_class) {
    case core::ObjectClass::SecretKey:
      return {};
    case core::ObjectClass::PrivateKey:
      if (mechanism == WrapMechanism::RsaOaepKeyWrap || mechanism == WrapMechanism::RsaPkcs) {
        ORV_ERROR(kWrapTarget, "{} can only be performed on a secret key.", core::to_string(mechanism));
        return std::unexpected(WrapError(WrapError::Kind::UnsupportedPayloadKeyClass, {core::object_class_arg(object_class)}));
      }
      return {};
    default:
      return std::unexpected(WrapError(WrapError::Kind::UnsupportedPayloadKeyClass, {core::object_class_arg(object_class)}));
  }
}

std::expected<void, WrapKeyError> one_shot_payload_class_rule(core::ObjectClass object_class, WrapMechanism mechanism) {
  // Differs from payload_class_rule for private keys: only RsaOaepKeyWrap is refused here, so
  // PrivateKey with RsaPkcs passes this check. The error kind is UnsupportedWrapKeyClass, again
  // carrying the class that was read.
  switch (object_class) {
    case core::ObjectClass::SecretKey:
      return {};
    case core::ObjectClass::PrivateKey:
      if (mechanism == WrapMechanism::RsaOaepKeyWrap) {
        ORV_TRACE(kWrapKeyTarget, "RSA OAEP can only be performed on a secret key.");
        return std::unexpected(WrapKeyError(WrapKeyError::Kind::UnsupportedWrapKeyClass, {core::object_class_arg(object_class)}));
      }
      return {};
    default:
      return std::unexpected(WrapKeyError(WrapKeyError::Kind::UnsupportedWrapKeyClass, {core::object_class_arg(object_class)}));
  }
}

// ---- the wrap of the contexts ----

asio::awaitable<std::expected<core::Bytes, WrapError>> wrap(std::shared_ptr<VorlinSession> session,
                                                            const core::Key& wrapping_key, const core::Key& payload_key,
                                                            std::optional<core::Bytes> iv,
                                                            std::optional<core::HashAlgorithm> hash,
                                                            WrapMechanism mechanism) {
  using Answer = std::expected<core::Bytes, WrapError>;
  // The key references are first read when the coroutine is resumed, not when wrap is called, so
  // both keys must still be alive when the result is awaited. From here on only the copies made by
  // as_hsm_key are used.
  auto target = co_await resolve_wrap_target(session, as_hsm_key(wrapping_key), as_hsm_key(payload_key));
  if (!target) co_return Answer(std::unexpected(set_up_error<WrapError>(target.error(), true)));
  // Both steps run to their end; a failed class check decides whatever the request's outcome.
  auto [checked, wrapped] = co_await (validate_payload_key_class(session, target->payload_key, mechanism) &&
                                      send_wrap_request<WrapError>(target->connection, target->session_handle,
                                                                   target->bound, target->wrapping_handle, target->payload_handle,
                                                                   std::move(iv), hash, mechanism));
  // Tested before the request's result, so a payload of a refused class yields no bytes even if
  // the HSM has already wrapped it.
  if (!checked) co_return Answer(std::unexpected(std::move(checked).error()));
  co_return std::move(wrapped);
}

// ---- the one-shot operations ----

std::expected<std::optional<core::Bytes>, WrapKeyError> one_shot_wrap_iv(WrapMechanism mechanism,
                                                                         std::optional<core::Bytes> iv) {
  using Answer = std::expected<std::optional<core::Bytes>, WrapKeyError>;
  // Other mechanisms send no IV, and one passed by the caller is dropped without an error.
  if (!is_aes_mechanism(mechanism)) return Answer(std::nullopt);
  // Zero padding accepts no explicit IV at all.
  std::vector<Iv8> accepted;
  // The list serves both as the set of allowed explicit IVs and as the text of the error. For zero
  // padding it stays empty, so even an IV equal to kZeroPaddingIv is refused, and the message
  // shows "[]".
  if (mechanism != WrapMechanism::AesKeyWrapZeroPad) accepted.push_back(kDefaultKeyWrapIv);
  const Iv8 default_iv = fixed_key_wrap_iv(mechanism);
  // An absent IV is replaced by the mechanism's fixed one, so a request for these three mechanisms
  // always carries an IV.
  if (!iv) return Answer(core::Bytes(default_iv.begin(), default_iv.end()));
  for (const Iv8& a : accepted) {
    // The comparison covers length as well as content, so an IV that is too short or too long
    // doesn't match.
    if (std::ranges::equal(*iv, a)) return Answer(std::move(iv));
  }
  return std::unexpected(WrapKeyError(WrapKeyError::Kind::InvalidIV,
                                      {core::Arg::name(fmt::format("{}", accepted)), core::wrap_mechanism_arg(mechanism)}));
}

std::expected<void, WrapKeyError> check_rsa_aes_wrap_params(const core::RsaAesParams& params) {
  // Only 256 is accepted; 128, for instance, gives InvalidAesKeySize carrying the required 256 but
  // not the value asked for.
  if (params.aes_key_length != 256) {
    return std::unexpected(WrapKeyError(WrapKeyError::Kind::InvalidAesKeySize, {uint64_t{256}}));
  }
  // The request has room for a single hash, so digest and mgf must be the same. The error lists
  // mgf first and digest second.
  if (params.oaep_params.digest != params.oaep_params.mgf) {
    return std::unexpected(WrapKeyError(WrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                        {core::hash_arg(params.oaep_params.mgf), core::hash_arg(params.oaep_params.digest)}));
  }
  ORV_TRACE(kWrapKeyTarget, "Successfully validated that RSA AES key wrap supports the hash algorithm.");
  return {};
}

// The same hash rule as for RSA AES, read from the OAEP parameters directly as there is no AES key
// length to check.
std::expected<void, WrapKeyError> check_rsa_oaep_wrap_params(const core::RsaPkcsOaepParams& params) {
  if (params.digest != params.mgf) {
    return std::unexpected(WrapKeyError(WrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                        {core::hash_arg(params.mgf), core::hash_arg(params.digest)}));
  }
  ORV_TRACE(kWrapKeyTarget, "Successfully validated that RSA OAEP key wrap supports the hash algorithm.");
  return {};
}

asio::awaitable<std::expected<core::Bytes, WrapKeyError>> wrap_key(std::shared_ptr<VorlinSession> session,
                                                                   const core::Key& wrapping_key,
                                                                   const core::Key& payload_key,
                                                                   std::optional<core::Bytes> iv,
                                                                   std::optional<core::HashAlgorithm> hash,
                                                                   WrapMechanism mechanism) {
  using Answer = std::expected<core::Bytes, WrapKeyError>;
  auto target = co_await resolve_wrap_target(session, as_hsm_key(wrapping_key), as_hsm_key(payload_key));
  if (!target) co_return Answer(std::unexpected(set_up_error<WrapKeyError>(target.error(), false)));
  // The IV is settled before any request is built.
  auto sent_iv = one_shot_wrap_iv(mechanism, std::move(iv));
  if (!sent_iv) co_return Answer(std::unexpected(std::move(sent_iv).error()));
  // Unlike in the context path, a refused class cancels the request instead of waiting for it, and
  // whichever step fails first supplies the error.
  co_return co_await first_failure_of_class_check_and_wrap(
      validate_one_shot_payload_key_class(session, target->payload_key, mechanism),
      send_wrap_request<WrapKeyError>(target->connection, target->session_handle, target->bound,
                                      target->wrapping_handle,
                                      target->payload_handle, std::move(*sent_iv), hash, mechanism));
}

asio::awaitable<std::expected<core::Bytes, WrapKeyError>> wrap_key_rsa_aes(std::shared_ptr<VorlinSession> session,
                                                                           const core::Key& wrapping_key,
                                                                           const core::Key& payload_key,
                                                                           core::RsaAesParams params) {
  using Answer = std::expected<core::Bytes, WrapKeyError>;
  // The parameters are judged before any key is looked at, but only once the coroutine is awaited,
  // since an Asio awaitable does not start on its own.
  if (auto checked = check_rsa_aes_wrap_params(params); !checked) co_return Answer(std::unexpected(checked.error()));
  // The check has shown mgf to be equal, so the digest stands for both.
  std::optional<core::HashAlgorithm> hash = params.oaep_params.digest;
  co_return co_await wrap_key(std::move(session), wrapping_key, payload_key, std::nullopt, hash,
                              WrapMechanism::RsaAesKeyWrap);
}

asio::awaitable<std::expected<core::Bytes, WrapKeyError>> wrap_key_rsa_oaep(std::shared_ptr<VorlinSession> session,
                                                                            const core::Key& wrapping_key,
                                                                            const core::Key& payload_key,
                                                                            core::RsaPkcsOaepParams params) {
  using Answer = std::expected<core::Bytes, WrapKeyError>;
  // Refuses mismatched hashes before wrap_key does any lookup, which is what allows the digest
  // alone to be passed on below.
  if (auto checked = check_rsa_oaep_wrap_params(params); !checked) co_return Answer(std::unexpected(checked.error()));
  std::optional<core::HashAlgorithm> hash = params.digest;
  co_return co_await wrap_key(std::move(session), wrapping_key, payload_key, std::nullopt, hash,
                              WrapMechanism::RsaOaepKeyWrap);
}

// ---- the wrap contexts ----

Iv8 fixed_key_wrap_iv(WrapMechanism mechanism) {
  // Any mechanism other than zero padding gets kDefaultKeyWrapIv, RSA ones included, so callers
  // must decide beforehand whether an IV applies. Both the one-shot default and the contexts'
  // required IV come from here.
  return mechanism == WrapMechanism::AesKeyWrapZeroPad ? kZeroPaddingIv : kDefaultKeyWrapIv;
}

core::AsyncResult<core::Bytes, WrapError> AesWrapKeyContext::wrap(const core::Key& wrapping_key,
                                                                 const core::Key& key_to_wrap) {
  // Copied afresh for each call, so moving it into the request leaves iv_ intact and the context
  // can wrap again. The keys are passed on by reference and must outlive the wait for the result.
  std::optional<core::Bytes> iv(std::in_place, iv_.begin(), iv_.end());
  return key_management::wrap(session_, wrapping_key, key_to_wrap, std::move(iv), std::nullopt, mechanism_);
}

std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateAesWrapKeyContextError> create_aes_wrap_key_context(
    std::shared_ptr<VorlinSession> session, std::optional<core::Bytes> iv, WrapMechanism mechanism) {
  // A context allows just one IV per mechanism, and the caller may omit it or spell it out. For
  // AesKeyWrapZeroPad an explicit kZeroPaddingIv is therefore accepted here, whereas
  // one_shot_wrap_iv refuses it.
  const Iv8 fixed = fixed_key_wrap_iv(mechanism);
  if (!iv) {
    ORV_TRACE(kAesWrapUnwrapTarget, "No IV provided, using default.");
  } else if (!std::ranges::equal(*iv, fixed)) {
    return std::unexpected(core::CreateAesWrapKeyContextError(
        core::CreateAesWrapKeyContextError::Kind::InvalidIv,
        {core::wrap_mechanism_arg(mechanism), core::Arg::name(iv_text(fixed))}));
  }
  // Storing fixed loses nothing: a given IV has been shown to be equal to it.
  return std::make_unique<AesWrapKeyContext>(std::move(session), fixed, mechanism);
}

std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateRsaAesWrapKeyContextError>
create_rsa_aes_wrap_key_context(std::shared_ptr<VorlinSession> session, const core::RsaAesParams& params) {
  using E = core::CreateRsaAesWrapKeyContextError;
  // The error carries the required and the requested length, so 128 gives {256, 128}; the one-shot
  // check reports only the 256.
  if (params.aes_key_length != 256) {
    return std::unexpected(E(E::Kind::InvalidAesKeySize, {uint64_t{256}, params.aes_key_length}));
  }
  if (params.oaep_params.digest != params.oaep_params.mgf) {
    return std::unexpected(E(E::Kind::UnsupportedMaskGenerationFunctionForDigest,
                             {core::hash_arg(params.oaep_params.mgf), core::hash_arg(params.oaep_params.digest)}));
  }
  // Only the digest is kept, since mgf is equal to it and the AES length can only be 256.
  return std::make_unique<RsaAesWrapKeyContext>(std::move(session), params.oaep_params.digest);
}

std::unique_ptr<core::WrapKeyContext> create_rsa_pkcs_wrap_key_context(std::shared_ptr<VorlinSession> session) {
  // There are no parameters to refuse, so this returns the context itself rather than an expected.
  return std::make_unique<RsaPkcsWrapKeyContext>(std::move(session));
}

std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateRsaPkcsOaepWrapKeyContextError>
create_rsa_pcks_oaep_wrap_context(std::shared_ptr<VorlinSession> session, const core::RsaPkcsOaepParams& params) {
  using E = core::CreateRsaPkcsOaepWrapKeyContextError;
  // Checked at creation, so a mismatch shows up here and not at the first wrap; the context then
  // needs to hold only the digest.
  if (params.digest != params.mgf) {
    return std::unexpected(
        E(E::Kind::UnsupportedMaskGenerationFunctionForDigest, {core::hash_arg(params.mgf), core::hash_arg(params.digest)}));
  }
  return std::make_unique<RsaPkcsOaepWrapKeyContext>(std::move(session), params.digest);
}

}  // namespace orvelant::session::key_management
