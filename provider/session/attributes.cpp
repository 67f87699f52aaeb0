/*
 * Reads the attributes of one HSM key over a management session and turns each answer into a value
 * entry or an error entry. A builder collects the wanted attributes and sub-templates; its fetch()
 * puts them into a request, a connection is chosen for the key, and the items are read one after
 * another into a single list. Errors go two ways: some become an entry in that list beside the
 * good ones, others end the whole fetch. The one-shot reads and the EC curve lookups further down
 * are built on these builders, and for them a refused entry is a failure too.
 */
#include "orvelant/session/attributes.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/crypto/ec_point.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/connection_choice.h"
#include "orvelant/session/key_management/key_reference.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::session {

namespace {

using AT = core::AttributeType;
using core::Attribute;
using core::GetAttributeError;
using core::GetAttributeErrorResponse;
using core::GetAttributeResponse;
using core::GetAttributeResult;
using core::GetObjectAttributesError;
using RequestError = GetAttributeRequestError;
using FetchResult = std::expected<std::vector<GetAttributeResult>, GetObjectAttributesError>;

// The buffer a whole wrap or unwrap template is read into.
constexpr uint32_t kSubTemplateBufferSize = 0x2000;

// Wraps a result that is already known in an awaitable, so that functions which are not coroutines
// can return an early failure through the same type as a real read. The value is a by-value
// parameter, so it lives in the coroutine frame until it is awaited.
template <typename T>
asio::awaitable<T> ready(T value) {
  co_return std::move(value);
}

// For a refused attribute outside any sub-template: the last field, which would name the
// sub-template, stays empty.
GetAttributeErrorResponse error_entry(AT attribute, GetAttributeError error) {
  return GetAttributeErrorResponse{attribute, std::move(error), std::nullopt};
}
// Keeps the cause as the inner error. The attribute fails alone, and the fetch goes on with the
// next one.
GetAttributeErrorResponse internal_entry(AT attribute, core::Error inner) {
  return error_entry(attribute, GetAttributeError(GetAttributeError::Kind::Internal, std::move(inner)));
}

// Shared by the tables below for causes that have no request error of their own; the original
// error stays inside.
RequestError provider_internal(core::Error inner) {
  return core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner));
}

// Table M1: a request that could not be built.
RequestError from_request_error(const zeph1::get_attribute::CreateGetAttributeRequestError& e) {
  using K = zeph1::get_attribute::CreateGetAttributeRequestError::Kind;
  // An unsupported attribute ends as AttributeTypeInvalid, the same kind the firmware's refusal of
  // a type gets, so plain_attribute answers both with an entry for that attribute alone.
  switch (e.kind()) {
    case K::DataBufferTooLarge:
      return RequestError(RequestError::Kind::DataBufferTooLarge);
    case K::DataBufferTooSmall:
      return RequestError(RequestError::Kind::DataBufferTooSmall);
    case K::UnsupportedAttribute:
      ORV_ERROR(kGetAttributeTarget, "{}", e.display());
      return RequestError(RequestError::Kind::AttributeTypeInvalid);
    case K::TypeCastFailed:
    case K::Internal:
    case K::FfiUnhandledRc:
      return provider_internal(e);
  }
  // Reached only by a value that none of the cases names. The switch has no default, so compilers
  // can warn when a kind is added without a row here.
  return provider_internal(e);
}

// Table M2, the firmware rows.
RequestError from_firmware_error(const zeph1::FirmwareError& e) {
  using F = zeph1::FirmwareError::Kind;
  // Logs the firmware's own text before it is replaced by a general error that does not carry it.
  // The default branch below needs no log because it keeps e as the cause.
  auto mapped = [&](RequestError r) {
    ORV_ERROR(kGetAttributeTarget, "{}", e.display());
    return r;
  };
  switch (e.kind()) {
    case F::FunctionFailed:
      return mapped(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    case F::DeviceFailure:
      return mapped(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case F::UserNotLoggedIn:
      return mapped(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    // Three firmware answers fold into InvalidObject, which fetch_error turns into a failure of
    // the whole fetch instead of an entry for one attribute.
    case F::InvalidObject:
    case F::InvalidKey:
    case F::KeyNotFound:
      return mapped(RequestError(RequestError::Kind::InvalidObject));
    case F::AttributeTypeInvalid:
      return mapped(RequestError(RequestError::Kind::AttributeTypeInvalid));
    // A missing token gives the same Disconnected that from_connection_error gives for a lost
    // connection.
    case F::TokenNotPresent:
      return mapped(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
    default:
      return provider_internal(e);
  }
}

// Table M2: a response that carries no value.
RequestError from_response_error(const zeph1::get_attribute::GetAttributeResponseError& e) {
  using K = zeph1::get_attribute::GetAttributeResponseError::Kind;
  switch (e.kind()) {
    case K::TypeCastFailed:
    case K::HeaderMalformed:
    case K::HsmOperationFailed:
    case K::ResponseLengthMismatch:
      return provider_internal(e);
    case K::DataBufferTooSmall:
      return RequestError(RequestError::Kind::DataBufferTooSmall);
    case K::FirmwareError:
      // The cast gives null for a missing inner error as well as for one of another type, so the
      // firmware rows apply only when a firmware error is really there. Otherwise the response
      // error itself is kept as the cause.
      if (const auto* fw = dynamic_cast<const zeph1::FirmwareError*>(e.inner())) return from_firmware_error(*fw);
      return provider_internal(e);
  }
  return provider_internal(e);
}

// Table M3: the request did not reach the HSM or its answer did not come back.
RequestError from_connection_error(const connection::HsmConnectionError& e) {
  // Only a lost connection is reported as Disconnected; other transport errors become internal
  // ones that keep the cause.
  if (keys::is_lost_hsm_connection(e)) return core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected);
  return provider_internal(e);
}

// The failure of the whole fetch that a round-trip error stands for.
GetObjectAttributesError fetch_error(const RequestError& e) {
  using K = RequestError::Kind;
  // A user who is not logged in gets a kind of its own. Any other authentication error leaves the
  // switch and ends as an internal provider error with e inside.
  switch (e.kind()) {
    case K::InvalidObject:
      return GetObjectAttributesError(GetObjectAttributesError::Kind::InvalidObject);
    case K::Device:
      // The inner error is cloned because e is only borrowed while the new error needs its own.
      // This branch and the next dereference inner(), so errors of these two kinds must carry one.
      return GetObjectAttributesError(GetObjectAttributesError::Kind::Device, core::Error(e.inner()->clone()));
    case K::Provider:
      return GetObjectAttributesError(GetObjectAttributesError::Kind::Provider, core::Error(e.inner()->clone()));
    case K::Authentication:
      if (const auto* a = dynamic_cast<const core::CommonAuthenticationError*>(e.inner());
          a != nullptr && a->kind() == core::CommonAuthenticationError::Kind::UserNotLoggedIn) {
        return GetObjectAttributesError(GetObjectAttributesError::Kind::UserNotLoggedIn);
      }
      break;
    // A plain read does not bring AttributeTypeInvalid here, since plain_attribute answers it
    // first. A sub-template read can, and then the whole fetch fails with an internal error.
    case K::AttributeTypeInvalid:
    case K::DataBufferTooLarge:
    case K::DataBufferTooSmall:
      break;
  }
  return GetObjectAttributesError(
      core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e)));
}

// One round trip: build the request, send it on the management channel, unpack the raw bytes of
// the value. Each stage has its own error table, so callers deal with RequestError alone.
// attribute is held by reference across the suspension, so the caller must keep it alive until the
// read is done.
asio::awaitable<std::expected<util::SecureBytes, RequestError>> get_attribute_from_hsm(
    HsmConnectionPtr connection, const Attribute& attribute, uint64_t key_handle, uint32_t session_handle) {
  ORV_TRACE(kGetAttributeTarget, "Generating a request packet to send over e2e");
  auto request = zeph1::get_attribute::create_get_attribute_request(session_handle, key_handle, attribute);
  if (!request) co_return std::unexpected(from_request_error(request.error()));
  ORV_TRACE(kGetAttributeTarget, "Sending request over e2e");
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return std::unexpected(from_connection_error(response.error()));
  auto value = zeph1::get_attribute::process_get_attribute_response(std::move(*response));
  if (!value) co_return std::unexpected(from_response_error(value.error()));
  co_return std::move(*value);
}

// The key reference of the requested length, built from the key type the HSM reports.
asio::awaitable<AttributeEntry> key_reference(HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle,
                                              size_t length) {
  ORV_TRACE(kGetAttributeTarget, "Constructing key reference");
  // Ec is a placeholder that only makes an attribute of the right type; the key type used further
  // down comes from the HSM's answer.
  Attribute kind = Attribute::of<AT::KeyType>(core::KeyType::Ec);
  auto entry = co_await get_attribute(std::move(connection), std::move(kind), key_handle, session_handle);
  // An entry has three outcomes, taken apart in this order: a failure of the whole fetch, a
  // refusal of this attribute, a value. The std::get below would throw if the refusal had not been
  // returned first.
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (auto* refused = std::get_if<GetAttributeErrorResponse>(&*entry)) co_return std::move(*refused);
  const Attribute& answer = std::get<GetAttributeResponse>(*entry).attribute;
  // The type is tested before the value is taken, so an answer of another type gives null and ends
  // as an UnexpectedAttribute entry.
  const auto* key_type = answer.type() == AT::KeyType ? answer.get<core::KeyType>() : nullptr;
  using RefError = key_management::KeyReferenceError;
  if (key_type == nullptr) {
    co_return internal_entry(AT::KeyReference,
                             RefError(RefError::Kind::UnexpectedAttribute, {core::Arg::name(answer.display())}));
  }
  ORV_TRACE(kGetAttributeTarget, "Key Type for key reference is: {}", core::to_string(*key_type));
  // The length is the size of the buffer in the caller's request, or 0 when there was none. An
  // error from the construction spoils this entry alone.
  auto reference = key_management::construct_key_reference(length, key_handle, *key_type);
  if (!reference) co_return internal_entry(AT::KeyReference, std::move(reference.error()));
  co_return GetAttributeResponse{std::move(*reference), std::nullopt};
}

// The entry of a plain attribute read through the HSM.
asio::awaitable<AttributeEntry> plain_attribute(HsmConnectionPtr connection, Attribute attribute, uint64_t key_handle,
                                                uint32_t session_handle) {
  auto value = co_await get_attribute_from_hsm(connection, attribute, key_handle, session_handle);
  if (!value) {
    // A type that is not accepted does not end the fetch: it is answered with an entry and the
    // remaining attributes are still read. Any other error goes through fetch_error and stands for
    // the whole fetch.
    if (value.error().kind() == RequestError::Kind::AttributeTypeInvalid) {
      // Modifiable has a fallback value in place of an error: when the type is refused, the key is
      // reported as modifiable.
      if (attribute.type() == AT::Modifiable) {
        co_return GetAttributeResponse{Attribute::of<AT::Modifiable>(true), std::nullopt};
      }
      co_return error_entry(attribute.type(), GetAttributeError(GetAttributeError::Kind::AttributeInvalid));
    }
    co_return std::unexpected(fetch_error(value.error()));
  }
  // Only the type is taken from the request, and the value is decoded from the HSM's bytes.
  // Placeholders such as a ModulusBits of 0 therefore do not show up in the answer.
  auto decoded = zeph1::build_attribute_with_value(attribute.type(), *value);
  if (!decoded) {
    ORV_ERROR(kGetAttributeTarget, "Error creating new Attribute with returned data: {}", decoded.error().display());
    co_return internal_entry(attribute.type(), decoded.error());
  }
  co_return GetAttributeResponse{std::move(*decoded), std::nullopt};
}

// The HSM is not asked for EcParams as such. get_ec_curve reads the curve's number, and the
// DER-encoded object identifier is built here from the curve.
asio::awaitable<AttributeEntry> ec_params(HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle) {
  auto curve = co_await get_ec_curve(std::move(connection), key_handle, session_handle);
  if (!curve) co_return std::unexpected(std::move(curve.error()));
  if (auto* entry = std::get_if<GetAttributeErrorResponse>(&*curve)) co_return std::move(*entry);
  const crypto::CurveId id = std::get<crypto::CurveId>(*curve);
  co_return GetAttributeResponse{Attribute::of_bytes<AT::EcParams>(crypto::get_der_encoded_oid(id)), std::nullopt};
}

// The public point: exported from the HSM, checked on the curve, answered as a DER OCTET STRING.
asio::awaitable<AttributeEntry> ec_point(HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle) {
  // The point comes from the public key export and not from an attribute read. A failure in the
  // export, a transport error included, becomes an entry for EcPoint and does not end the fetch.
  auto request = zeph1::export_public_key::create_export_public_key_request(key_handle, session_handle);
  if (!request) co_return internal_entry(AT::EcPoint, request.error());
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return internal_entry(AT::EcPoint, response.error());
  auto bytes = zeph1::export_public_key::process_export_public_key_response(std::move(*response));
  if (!bytes) co_return internal_entry(AT::EcPoint, bytes.error());

  // The check of the point needs the curve as a separate input, so a second read fetches it before
  // the exported bytes can be used.
  auto curve = co_await get_ec_curve(connection, key_handle, session_handle);
  if (!curve) co_return std::unexpected(std::move(curve.error()));
  if (auto* entry = std::get_if<GetAttributeErrorResponse>(&*curve)) co_return std::move(*entry);
  const crypto::EcKeyCurve ec_curve(std::get<crypto::CurveId>(*curve));

  auto value = ec_point_attribute_value(ec_curve, *bytes);
  if (!value) co_return internal_entry(AT::EcPoint, std::move(value.error()));
  co_return GetAttributeResponse{Attribute::of_bytes<AT::EcPoint>(*value), std::nullopt};
}

// An entry as a value that exists before the read completes (what join_all hands out).
asio::awaitable<std::optional<AttributeEntry>> optional_entry(asio::awaitable<AttributeEntry> read) {
  co_return co_await std::move(read);
}

// The modulus size, for RSA keys only: KeyType and ModulusBits are read together.
asio::awaitable<AttributeEntry> modulus_bits(HsmConnectionPtr connection, uint64_t key_handle,
                                             uint32_t session_handle) {
  Attribute key_type_kind = Attribute::of<AT::KeyType>(core::KeyType::Rsa);
  Attribute modulus_bits_kind = Attribute::of<AT::ModulusBits>(0);
  // These two calls only create the awaitables; an asio coroutine does not start until it is
  // awaited, which join_all does for both. Each one holds its own connection pointer and
  // attribute.
  auto key_type_read = get_attribute(connection, std::move(key_type_kind), key_handle, session_handle);
  auto modulus_bits_read = get_attribute(connection, std::move(modulus_bits_kind), key_handle, session_handle);
  std::vector<asio::awaitable<std::optional<AttributeEntry>>> both;
  both.push_back(optional_entry(std::move(key_type_read)));
  both.push_back(optional_entry(std::move(modulus_bits_read)));
  std::vector<std::optional<AttributeEntry>> answers = co_await util::async::join_all(std::move(both));
  // Relies on join_all keeping the input order: answers[0] is the key type, answers[1] the modulus
  // size. The key type is judged first, and the second answer, good or bad, is looked at only for
  // an RSA key.
  AttributeEntry& key_type = *answers[0];
  if (!key_type) co_return std::unexpected(std::move(key_type.error()));
  if (auto* entry = std::get_if<GetAttributeErrorResponse>(&*key_type)) {
    // The refusal was about KeyType, which the caller did not ask for here, so the entry is
    // renamed to ModulusBits and keeps its error.
    co_return error_entry(AT::ModulusBits, std::move(entry->error));
  }
  const auto* type = std::get<GetAttributeResponse>(*key_type).attribute.get<core::KeyType>();
  // For an EC key the same attribute holds the curve number that get_ec_curve reads, not a size,
  // so handing it out would mislead. The answer is dropped and the attribute reported as invalid;
  // a null type ends the same way.
  if (type != nullptr && *type == core::KeyType::Rsa) co_return std::move(*answers[1]);
  co_return error_entry(AT::ModulusBits, GetAttributeError(GetAttributeError::Kind::AttributeInvalid));
}

// The entries of one whole wrap or unwrap template.
asio::awaitable<std::expected<void, GetObjectAttributesError>> sub_template_from_hsm(
    HsmConnectionPtr connection, core::SubTemplateAttribute kind, uint64_t key_handle, uint32_t session_handle,
    std::vector<GetAttributeResult>& out) {
  ORV_TRACE(kGetAttributeTarget, "Generating a request packet to send over e2e for sub template");
  // The buffer size 0x2000 is 8192. The request names just the template's kind and no single
  // attributes, so what comes back decides which entries are reported.
  auto request = zeph1::get_attribute::create_get_attribute_request_for_template(session_handle, key_handle, kind,
                                                                                kSubTemplateBufferSize);
  if (!request) co_return std::unexpected(fetch_error(from_request_error(request.error())));
  ORV_TRACE(kGetAttributeTarget, "Sending request for sub template over e2e");
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return std::unexpected(fetch_error(from_connection_error(response.error())));
  auto value = zeph1::get_attribute::process_get_attribute_response(std::move(*response));
  if (!value) co_return std::unexpected(fetch_error(from_response_error(value.error())));
  auto entries = zeph1::get_attribute::build_template_from(std::move(*value));
  if (!entries) co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::Internal, entries.error()));
  // Entries go straight into the caller's list. When a later one fails, the earlier ones are
  // already there, but fetch_inner then returns the error and drops the list.
  for (auto& entry : *entries) {
    if (entry) {
      out.push_back(GetAttributeResponse{std::move(*entry), kind});
      continue;
    }
    const zeph1::CopyAttributeError& e = entry.error();
    // Only an unsupported attribute can be reported as an entry; any other copy error ends the
    // fetch.
    if (e.kind() != zeph1::CopyAttributeError::Kind::UnsupportedAttribute) {
      co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::Internal, e));
    }
    // The attribute is named by the error's argument; one the provider knows by name.
    std::optional<AT> named;
    if (!e.args().empty()) {
      if (auto text = e.args()[0].as_text()) {
        // Turns a name back into its type by comparing it with the text of each type. This relies
        // on the enum running from 0 to kAttributeTypeCount - 1 without gaps.
        for (size_t t = 0; t < core::kAttributeTypeCount; ++t) {
          if (core::to_string(static_cast<AT>(t)) == *text) named = static_cast<AT>(t);
        }
      }
    }
    // A name that is missing, is not text or matches no type leaves nothing to report the entry
    // under, so the whole fetch fails.
    if (!named) co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::Internal, e));
    out.push_back(GetAttributeErrorResponse{*named, GetAttributeError(GetAttributeError::Kind::AttributeInvalid), kind});
  }
  co_return std::expected<void, GetObjectAttributesError>{};
}

// What fetch() takes out of the builder. fetch_attributes holds it by value in its coroutine
// frame, so the reference given to fetch_inner stays valid across the awaits even if the builder
// is gone.
struct FetchRequest {
  keys::HsmKey key;
  core::AttributeTemplate attributes;
  std::shared_ptr<VorlinSession> session;
  std::vector<core::SubTemplateAttribute> sub_templates;
};

// Reads in sequence, so the list keeps the request's order: one entry per attribute, then the
// entries of each sub-template. Two attributes and one sub-template with three entries give five
// results.
asio::awaitable<FetchResult> fetch_inner(HsmConnectionPtr connection, const FetchRequest& request,
                                         uint64_t key_handle, uint32_t session_handle) {
  std::vector<GetAttributeResult> out;
  out.reserve(request.attributes.size());
  // Each read names the key: a session key whose record ended or whose HSM session is over since
  // the connection was chosen is named no more.
  auto key_named_no_more = [&] { return !keys::may_name_on(request.key, *connection); };
  for (const Attribute& attribute : request.attributes) {
    // The test is repeated for each item because the awaits in between leave time for the key or
    // its session to end.
    if (key_named_no_more()) co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::InvalidObject));
    std::optional<AttributeEntry> entry;
    switch (attribute.type()) {
      // Answered as sensitive without a round trip, and the other attributes of the request are
      // still read.
      case AT::Value:
      case AT::Coefficient:
      case AT::Exponent1:
      case AT::Exponent2:
      case AT::Prime1:
      case AT::Prime2:
      case AT::PrivateExponent:
        entry = error_entry(attribute.type(), GetAttributeError(GetAttributeError::Kind::AttributeSensitive));
        break;
      case AT::EcParams:
        entry = co_await ec_params(connection, key_handle, session_handle);
        break;
      case AT::EcPoint:
        entry = co_await ec_point(connection, key_handle, session_handle);
        break;
      case AT::ModulusBits:
        entry = co_await modulus_bits(connection, key_handle, session_handle);
        break;
      case AT::KeyReference: {
        // Only the size of the supplied buffer counts, not its content; without a buffer the
        // length is 0.
        const auto* requested = attribute.get<util::SecureBytes>();
        const size_t length = requested ? requested->size() : 0;
        entry = co_await key_reference(connection, key_handle, session_handle, length);
        break;
      }
      default:
        entry = co_await get_attribute(connection, attribute, key_handle, session_handle);
        break;
    }
    // Each branch of the switch sets entry, so the optional may be dereferenced; a new case has to
    // set it as well. The double dereference below goes through the optional and then the
    // expected.
    if (!*entry) co_return std::unexpected(std::move(entry->error()));
    out.push_back(std::move(**entry));
  }
  for (core::SubTemplateAttribute kind : request.sub_templates) {
    if (key_named_no_more()) co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::InvalidObject));
    auto done = co_await sub_template_from_hsm(connection, kind, key_handle, session_handle, out);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return out;
}

asio::awaitable<FetchResult> fetch_attributes(FetchRequest request) {
  auto connection = co_await get_hsm_connection_for_key(request.session, request.key);
  if (!connection) {
    // Finding no matching HSM is taken as a statement about the key, hence InvalidObject. Other
    // reasons count as a lost device.
    if (connection.error().kind() == GetHsmConnectionError::Kind::NoMatchingHsmFound) {
      co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::InvalidObject));
    }
    co_return std::unexpected(GetObjectAttributesError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  }
  // Fetched once per request; the same handle then serves the plain reads, the export and the
  // sub-templates.
  auto session_handle = co_await (*connection)->get_hsm_management_session_handle();
  if (!session_handle) co_return std::unexpected(GetObjectAttributesError(GetObjectAttributesError::Kind::Disconnected));
  auto result = co_await fetch_inner(*connection, request, request.key.hsm_handle(), *session_handle);
  // Runs only for an error that ended the whole fetch; refused entries inside a good result are
  // not reported here.
  if (!result) co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(*connection, result.error());
  co_return result;
}

}  // namespace

// Takes the exported point in either form and returns it DER encoded. DER is tried first, and only
// the error for input that is not DER leads to the raw form, so other faults in a DER point are
// returned at once. Both ways check the point before it is returned. On a 256-bit curve, a raw
// point of 65 bytes (04 and two 32-byte coordinates) comes back as 67 bytes, with 04 41 in front.
std::expected<std::vector<uint8_t>, core::Error> ec_point_attribute_value(crypto::EcKeyCurve curve,
                                                                          std::span<const uint8_t> exported) {
  using Result = std::expected<std::vector<uint8_t>, core::Error>;
  auto der = crypto::UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(curve, exported);
  if (der) {
    ORV_TRACE(kGetAttributeTarget, "EC Point already encoded");
    if (auto checked = der->check_public_key(); !checked) return Result(std::unexpected(std::move(checked.error())));
    ORV_TRACE(kGetAttributeTarget, "Successfully validated the public key point.");
    // The input already has the wanted form, so it is copied unchanged; encoding it again would
    // wrap it twice.
    return std::vector<uint8_t>(exported.begin(), exported.end());
  }
  using DerKind = crypto::UnCompressedEcPointInitFromDerUncompressedBytesError::Kind;
  if (der.error().kind() != DerKind::InputNotDerEncodedEcPoint) return Result(std::unexpected(std::move(der.error())));
  ORV_TRACE(kGetAttributeTarget, "DER encoding EC Point");
  auto raw = crypto::UnCompressedEcPoint::try_from_uncompressed_ec_point_bytes(curve, exported);
  if (!raw) return Result(std::unexpected(std::move(raw.error())));
  if (auto checked = raw->check_public_key(); !checked) return Result(std::unexpected(std::move(checked.error())));
  ORV_TRACE(kGetAttributeTarget, "Successfully validated the public key point.");
  auto encoded = std::move(*raw).try_into_der_encoded_ec_point();
  if (!encoded) return Result(std::unexpected(std::move(encoded.error())));
  ORV_TRACE(kGetAttributeTarget, "Successfully DER encoded ec point value.");
  return std::move(*encoded);
}

// Has none of fetch_inner's special cases, and get_ec_curve depends on that: it needs the
// ModulusBits of an EC key as the HSM reports them, which modulus_bits would answer as invalid.
asio::awaitable<AttributeEntry> get_attribute(HsmConnectionPtr connection, Attribute attribute, uint64_t key_handle,
                                              uint32_t session_handle) {
  co_return co_await plain_attribute(std::move(connection), std::move(attribute), key_handle, session_handle);
}

asio::awaitable<CurveEntry> get_ec_curve(HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle) {
  // For an EC key the curve's number is read from ModulusBits. The 0 only makes an attribute of
  // that type.
  Attribute kind = Attribute::of<AT::ModulusBits>(0);
  auto entry = co_await get_attribute(std::move(connection), std::move(kind), key_handle, session_handle);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (auto* refused = std::get_if<GetAttributeErrorResponse>(&*entry)) co_return std::move(*refused);
  const auto& answer = std::get<GetAttributeResponse>(*entry).attribute;
  const uint32_t* value = answer.type() == AT::ModulusBits ? answer.get<uint32_t>() : nullptr;
  if (value == nullptr) {
    co_return internal_entry(AT::EcParams, GetEcCurveError(GetEcCurveError::Kind::IncorrectAttributeResponse));
  }
  // The lookup takes a signed int, so larger values are refused before the cast: 0x7FFFFFFF still
  // goes to the lookup, 0x80000000 ends as CurveIdInvalid.
  if (*value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    co_return internal_entry(AT::EcParams, GetEcCurveError(GetEcCurveError::Kind::CurveIdInvalid, {*value}));
  }
  const int nid = static_cast<int>(*value);
  auto curve = crypto::curve_id_from_nid(nid);
  if (!curve) {
    co_return internal_entry(AT::EcParams, GetEcCurveError(GetEcCurveError::Kind::NidInvalid,
                                                           {core::Arg::name(fmt::format("Nid({})", nid))}));
  }
  co_return *curve;
}

std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError>
Zeph1GetAttributesBuilder::add_sub_template(core::SubTemplateAttribute kind) {
  // At most one builder exists per kind. Asking for a kind again is an error and does not hand out
  // the first builder a second time.
  for (const auto& s : sub_templates_) {
    if (s->kind() == kind) {
      return std::unexpected(
          core::AddSubTemplateError(core::AddSubTemplateError::Kind::DuplicateSubTemplate, {core::sub_template_arg(kind)}));
    }
  }
  sub_templates_.push_back(std::make_unique<Zeph1GetSubAttributesBuilder>(kind));
  // The reference points to a heap object that sub_templates_ owns, so it survives later
  // additions. It dangles once fetch() clears the list.
  return std::ref(static_cast<core::AddAttribute&>(*sub_templates_.back()));
}

core::AsyncResult<std::vector<GetAttributeResult>, GetObjectAttributesError> Zeph1GetAttributesBuilder::fetch() {
  // The key is copied while attributes and session are moved out, so a builder is good for one
  // fetch. The function is not a coroutine: the request is complete before the awaitable is
  // returned, and the awaitable does not refer back to the builder.
  FetchRequest request{key_, std::move(attributes_), std::move(session_), {}};
  for (const auto& s : sub_templates_) request.sub_templates.push_back(s->kind());
  sub_templates_.clear();
  return fetch_attributes(std::move(request));
}

std::expected<std::unique_ptr<core::GetAttributesBuilder>, core::CreateGetAttributesBuilderError>
build_get_attribute_collection_builder(std::shared_ptr<VorlinSession> session, const core::Key& key) {
  // A key that is not an HsmKey has no HSM handle to read with, so it is refused before a builder
  // exists.
  const auto* own = key.as<keys::HsmKey>();
  if (own == nullptr) {
    return std::unexpected(core::CreateGetAttributesBuilderError(core::CreateGetAttributesBuilderError::Kind::InvalidObject));
  }
  return std::make_unique<Zeph1GetAttributesBuilder>(*own, std::move(session));
}

// ---- the one-shot read ----

namespace {

using GetAttributesResult = std::expected<std::vector<Attribute>, GetAttributesError>;

// All or nothing: the values come back in the order fetch() gives them, or the read fails. The
// builder can come from any implementation of the core interface, so the number of entries is
// checked; two kinds answered by three entries fail with the arguments 2 and 3. The builder stays
// in this frame until the fetch is done.
asio::awaitable<GetAttributesResult> fetch_exactly(std::unique_ptr<core::GetAttributesBuilder> builder, size_t count) {
  auto fetched = co_await builder->fetch();
  if (!fetched) co_return std::unexpected(GetAttributesError(GetAttributesError::Kind::Fetch, std::move(fetched.error())));
  if (fetched->size() != count) {
    co_return std::unexpected(
        GetAttributesError(GetAttributesError::Kind::UnexpectedNumberOfResponse, {count, fetched->size()}));
  }
  std::vector<Attribute> out;
  out.reserve(count);
  for (auto& entry : *fetched) {
    // The returned list has no place for an error, so one refused attribute fails the whole read,
    // with the refusal kept as the cause.
    if (auto* refused = std::get_if<GetAttributeErrorResponse>(&entry)) {
      co_return std::unexpected(GetAttributesError(
          core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(refused->error))));
    }
    out.push_back(std::move(std::get<GetAttributeResponse>(entry).attribute));
  }
  co_return out;
}

}  // namespace

namespace {

// Not a coroutine: the builder is filled and its errors are found before this returns, and only
// the fetch is left to the awaitable. Early failures leave through ready().
asio::awaitable<GetAttributesResult> read_exactly(
    std::expected<std::unique_ptr<core::GetAttributesBuilder>, core::CreateGetAttributesBuilderError> builder,
    std::vector<Attribute> kinds) {
  if (!builder) {
    GetAttributesResult failed =
        std::unexpected(GetAttributesError(GetAttributesError::Kind::CreateBuilder, std::move(builder.error())));
    return ready(std::move(failed));
  }
  const size_t count = kinds.size();
  for (auto& k : kinds) {
    if (auto added = (*builder)->add_attribute(std::move(k)); !added) {
      GetAttributesResult failed =
          std::unexpected(GetAttributesError(GetAttributesError::Kind::AddAttribute, std::move(added.error())));
      return ready(std::move(failed));
    }
  }
  return fetch_exactly(std::move(*builder), count);
}

}  // namespace

// key is used only while the builder is made, which happens during the call; the coroutine that
// runs later does not receive the reference.
asio::awaitable<GetAttributesResult> get_attributes(std::shared_ptr<VorlinSession> session, const core::Key& key,
                                                    std::vector<Attribute> kinds) {
  return read_exactly(build_get_attribute_collection_builder(std::move(session), key), std::move(kinds));
}

// The same read for callers that hold just the core interface; the session is used during the call
// to make the builder.
asio::awaitable<GetAttributesResult> get_attributes(core::CreateGetAttributesBuilder& session, const core::Key& key,
                                                    std::vector<Attribute> kinds) {
  return read_exactly(session.build_get_attribute_collection_builder(key), std::move(kinds));
}

// ---- the curve of an EC key ----

namespace {

using CurveIdResult = std::expected<crypto::CurveId, GetCurveIdOfEcKeyError>;

// For error texts: the bytes 06 and 2A become "[06, 2A]", and an empty span becomes "[]".
std::string hex_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ", ", bytes[i]);
  return out + "]";
}

// Expects a builder to which EcParams has already been added. Causes are passed on as text, not as
// inner errors.
asio::awaitable<CurveIdResult> curve_id_from(std::unique_ptr<core::GetAttributesBuilder> builder) {
  using K = GetCurveIdOfEcKeyError::Kind;
  ORV_TRACE(kEcCommonTarget, "Fetching EC params attribute of the EC key");
  auto fetched = co_await builder->fetch();
  if (!fetched) co_return std::unexpected(GetCurveIdOfEcKeyError(K::GetAttribute, {fetched.error().display()}));
  ORV_TRACE(kEcCommonTarget, "Received GetAttribute result");
  if (fetched->empty()) {
    co_return std::unexpected(GetCurveIdOfEcKeyError(K::NoAttributeFound, {core::Arg::name("EcParams")}));
  }
  // One attribute was requested, so the last entry is the one expected. The test for an empty list
  // above keeps back() valid.
  GetAttributeResult& last = fetched->back();
  if (auto* refused = std::get_if<GetAttributeErrorResponse>(&last)) {
    co_return std::unexpected(GetCurveIdOfEcKeyError(K::GetAttribute, {refused->error.display()}));
  }
  const Attribute& attribute = std::get<GetAttributeResponse>(last).attribute;
  const auto* bytes = attribute.type() == AT::EcParams ? attribute.get<util::SecureBytes>() : nullptr;
  if (bytes == nullptr) {
    co_return std::unexpected(GetCurveIdOfEcKeyError(K::GetWrongAttribute, {core::Arg::name(attribute.display())}));
  }
  // Parses the DER parameters back into a curve. On failure the raw bytes go into the message, so
  // that the curve in question can still be identified.
  auto curve = crypto::EcKeyCurve::from_ec_params(*bytes);
  if (!curve) {
    co_return std::unexpected(GetCurveIdOfEcKeyError(
        K::UnsupportedEcParams, {fmt::format("Unsupported EC Params, {}, {}", curve.error().display(), hex_list(*bytes))}));
  }
  ORV_TRACE(kEcCommonTarget, "CurveId of the EC key is {}", crypto::to_string(curve->curve_id()));
  co_return curve->curve_id();
}

asio::awaitable<std::expected<crypto::EcKeyCurve, ec_common::GetEcCurveError>> ec_key_curve_from(
    asio::awaitable<GetAttributesResult> read) {
  using R = std::expected<crypto::EcKeyCurve, ec_common::GetEcCurveError>;
  auto attributes = co_await std::move(read);
  // The cause of a failed read goes to the log alone; the caller sees KeyTypeInconsistent.
  if (!attributes) {
    ORV_ERROR(kEcCommonTarget, "{}", attributes.error().display());
    co_return R(std::unexpected(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyTypeInconsistent)));
  }
  // front() needs an element, and the caller ensures it: get_ec_curve asks for one kind, and
  // fetch_exactly refuses any other number of entries.
  const Attribute& attribute = attributes->front();
  const auto* bytes = attribute.type() == AT::EcParams ? attribute.get<util::SecureBytes>() : nullptr;
  if (bytes == nullptr) {
    ORV_ERROR(kEcCommonTarget, "IE000: Expect EcParams, but received {}.", attribute.display());
    co_return R(std::unexpected(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
  }
  auto curve = crypto::EcKeyCurve::from_ec_params(*bytes);
  if (!curve) {
    co_return R(std::unexpected(
        core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(curve.error()))));
  }
  co_return *curve;
}

}  // namespace

// Makes and fills the builder during the call and leaves the fetch to curve_id_from. It reports
// which stage failed, whereas ec_common::get_ec_curve folds failures into common errors.
asio::awaitable<CurveIdResult> get_curve_id_of_ec_key(std::shared_ptr<VorlinSession> session, const core::Key& key) {
  using K = GetCurveIdOfEcKeyError::Kind;
  auto builder = build_get_attribute_collection_builder(std::move(session), key);
  if (!builder) {
    CurveIdResult failed = std::unexpected(GetCurveIdOfEcKeyError(K::CreateGetAttributesBuilder, {builder.error().display()}));
    return ready(std::move(failed));
  }
  ORV_TRACE(kEcCommonTarget, "Successfully created the GetAttribute builder");
  // The empty value only selects the attribute; the parameters come with the answer.
  if (auto added = (*builder)->add_attribute(Attribute::of<AT::EcParams>({})); !added) {
    CurveIdResult failed = std::unexpected(GetCurveIdOfEcKeyError(K::AddAttribute, {added.error().display()}));
    return ready(std::move(failed));
  }
  return curve_id_from(std::move(*builder));
}

namespace ec_common {

// Not to be confused with the get_ec_curve of the enclosing namespace, which takes a connection
// and handles and reads the curve's number. This one goes through a full fetch of EcParams,
// including the choice of a connection for the key.
asio::awaitable<std::expected<crypto::EcKeyCurve, GetEcCurveError>> get_ec_curve(std::shared_ptr<VorlinSession> session,
                                                                                  const core::Key& key) {
  std::vector<Attribute> kinds;
  kinds.push_back(Attribute::of<AT::EcParams>({}));
  auto read = get_attributes(std::move(session), key, std::move(kinds));
  return ec_key_curve_from(std::move(read));
}

}  // namespace ec_common

}  // namespace orvelant::session
