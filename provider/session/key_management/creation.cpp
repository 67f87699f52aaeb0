/*
 * Supplies shared steps of key creation: it turns template, attribute and firmware errors into the
 * caller's error kinds, reads the provider's options and judges whether a new key reached enough
 * HSMs. The firmware tables are plain data searched by find_firmware_row, and the generation code
 * passes them to its error conversions. check_synchronize_key_result belongs after the copying of
 * a key to the cluster, because it deletes a key that is short of copies.
 */
#include "orvelant/session/key_management/creation.h"

#include <algorithm>

#include "orvelant/keys/availability.h"

namespace orvelant::session::key_management {

namespace {

using A = core::CommonAttributeError;
using FK = zeph1::FirmwareError::Kind;
using O = FirmwareOutcome;

// An attribute named by a read-only refusal, whose text is the attribute's debug form
// ("Token(true)"): its name.
core::Arg attribute_name_of_debug_text(const core::Arg& debug_text) {
  // Cuts at the first bracket: in "Token(true)" it is at position 5, which leaves "Token". Text
  // without a bracket is kept whole, since substr accepts npos as a length.
  std::string_view text = debug_text.as_text().value_or(std::string_view("Unknown"));
  return core::Arg::name(std::string(text.substr(0, text.find('('))));
}

}  // namespace

core::AttributeTemplate attribute_list(AttributeMap attributes) {
  core::AttributeTemplate list;
  list.reserve(attributes.size());
  for (auto& [kind, attribute] : attributes) list.push_back(std::move(attribute));
  return list;
}

// Pads the hex part to at least 8 digits: 255 becomes 255(0x000000FF). A handle above 32 bits gets
// more digits and is not cut.
std::string handle_text(uint64_t handle) { return fmt::format("{}(0x{:08X})", handle, handle); }

core::Error internal_of(const EnsureDefaultAttributesError& e) {
  const core::AddAttributeError* added = e.add_attribute_error();
  // The innermost error is preferred as the most exact one. It is cloned because e keeps its own.
  if (added != nullptr && added->inner() != nullptr) return core::Error(added->inner()->clone());
  if (added != nullptr) return core::Error(*added);
  return core::Error(core::CommonAttributeError(core::CommonAttributeError::Kind::IncompleteTemplate));
}

AttributeFailure attribute_failure_from(const AttributeSetValidationError&) {
  return {A(A::Kind::IncompleteTemplate), true};
}

std::optional<AttributeFailure> attribute_failure_from(const core::AddAttributeError& e) {
  using K = core::AddAttributeError::Kind;
  const auto args = e.args();
  switch (e.kind()) {
    case K::AttributeReadOnly:
      return AttributeFailure{A(A::Kind::AttributeReadOnly, {attribute_name_of_debug_text(args.empty() ? core::Arg("") : args[0])}),
                              false};
    case K::UnsupportedAttribute:
      return AttributeFailure{A(A::Kind::InvalidAttribute, {core::ErrorAttribute::unknown()}), true};
    case K::DuplicateAttribute:
      return AttributeFailure{A(A::Kind::InvalidTemplate), true};
    case K::InvalidAttributeValue:
      return AttributeFailure{
          A(A::Kind::InvalidAttributeValue, {args.empty() ? core::Arg(core::ErrorAttribute::unknown()) : args[0]}), true};
    case K::Internal:
      // Internal has no matching attribute error, so the empty result leaves the caller to report
      // it in another way.
      break;
  }
  return std::nullopt;
}

std::optional<AttributeFailure> attribute_failure_from(const EnsureDefaultAttributesError& e) {
  if (const core::AddAttributeError* added = e.add_attribute_error()) return attribute_failure_from(*added);
  return AttributeFailure{A(A::Kind::IncompleteTemplate), true};
}

const FirmwareRow kGenerateKeyFirmwareRows[6] = {
    {FK::DeviceFailure, O::DeviceError, true},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, false},
    {FK::AttributeValueInvalid, O::InvalidAttributeValue, true},
    {FK::AttributeTypeInvalid, O::InvalidAttribute, true},
    {FK::AttributeReadOnly, O::AttributeReadOnly, true},
    {FK::TemplateInconsistent, O::InvalidTemplate, true},
};
// FunctionFailed has a row here but none in the table above, where looking it up gives null.
const FirmwareRow kGenerateKeyPairFirmwareRows[7] = {
    {FK::FunctionFailed, O::ProviderFunctionFailed, false},
    {FK::DeviceFailure, O::DeviceError, false},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, false},
    {FK::AttributeValueInvalid, O::InvalidAttributeValue, false},
    {FK::AttributeTypeInvalid, O::InvalidAttribute, false},
    {FK::AttributeReadOnly, O::AttributeReadOnly, false},
    {FK::TemplateInconsistent, O::InvalidTemplate, false},
};

// Returns the first matching row, or null for a kind the table does not list. The pointer leads
// into the caller's table, so that table has to outlive it.
const FirmwareRow* find_firmware_row(std::span<const FirmwareRow> table, zeph1::FirmwareError::Kind kind) {
  auto it = std::find_if(table.begin(), table.end(), [&](const FirmwareRow& r) { return r.firmware == kind; });
  return it == table.end() ? nullptr : &*it;
}

// The options are returned by value, so the caller keeps one fixed set even after the provider
// connection has gone.
std::optional<cluster::KeyOptions> creation_options(const std::shared_ptr<VorlinSession>& session) {
  auto provider = session->internal().provider_connection_arc();
  if (!provider) return std::nullopt;
  return provider->key_options();
}

asio::awaitable<std::expected<void, core::CommonKeyCreationError>> check_synchronize_key_result(
    keys::HsmKey key, std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<void, core::CommonKeyCreationError>;
  if (is_key_availability_met(key)) co_return Result();
  const std::string key_text = key.debug();
  ORV_ERROR(kKeyBuilderTarget, "KS000: Unable to synchronize key({}) to cluster during creation, deleting key.",
            key_text);
  // The outcome of the deletion changes only what is logged; the caller gets the creation error in
  // either case.
  auto deleted = co_await session->delete_key(key);
  if (!deleted && key_already_gone(deleted.error())) {
    ORV_WARN(kKeyBuilderTarget, "KS000: Key({}) was already gone from the HSMs that held it; nothing is left to delete.",
             key_text);
  } else if (!deleted) {
    ORV_ERROR(kKeyBuilderTarget, "UX000: Unable to delete key({}) because of {}. Please clean up the key manually.",
              key_text, deleted.error().display());
  }
  co_return Result(std::unexpected(core::key_creation_error(key_text, keys::kKeyAvailabilityRequirement)));
}

}  // namespace orvelant::session::key_management
