// The conversions of key-management errors that are more than a row.
#include "orvelant/jni/key_error_mapping.h"

#include <fmt/format.h>

#include "orvelant/util/log.h"

namespace orvelant::jni::mapping {

// Converts key-management errors for which a table row alone is not enough, because the text or
// the exception depends on what the error carries. A refused attribute gets its text first and
// then an exception by kind. Errors that wrap another one are unwrapped and passed to the rows of
// the inner type, with an InternalException as the last resort. One persist error is turned into
// success.
std::string device_disconnected_detail(const core::TableError&) {
  return core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected).display();
}

std::string attribute_response_text(const core::GetAttributeErrorResponse& response) {
  const auto& error = response.error;
  std::string per_attribute(error.variant_name());
  if (error.kind() == core::GetAttributeError::Kind::Internal) {
    // Only an internal error carries a cause worth showing. It is added in brackets, which stay
    // empty when there is none.
    per_attribute += fmt::format("({})", error.inner() != nullptr ? error.inner()->debug() : std::string());
  }
  return fmt::format("Error getting attribute Discriminant({}). Error: {}", static_cast<int>(response.attribute),
                     per_attribute);
}

ThrowJavaException to_java_exception(const core::GetAttributeErrorResponse& response) {
  // The text is made before the switch because each outcome carries it, including the internal
  // error after the switch.
  std::string text = attribute_response_text(response);
  switch (response.error.kind()) {
    case core::GetAttributeError::Kind::AttributeSensitive:
      return exc::AttributeException::SENSITIVE_ATTRIBUTE(std::move(text));
    case core::GetAttributeError::Kind::AttributeInvalid:
      return exc::AttributeException::INVALID_ATTRIBUTE(std::move(text));
    case core::GetAttributeError::Kind::Internal:
      break;
  }
  return exc::InternalException::UNEXPECTED_ERROR(std::move(text));
}

ThrowJavaException to_java_exception(const session::GetAttributesError& e) {
  using K = session::GetAttributesError::Kind;
  const auto* inner = e.inner();
  switch (e.kind()) {
    case K::Fetch:
      // The kind says which type to expect inside, and the cast confirms it. If it does not match,
      // the outer error is reported as internal.
      if (const auto* f = dynamic_cast<const core::GetObjectAttributesError*>(inner)) {
        return map_error<core::GetObjectAttributesError>(*f, kGetObjectAttributes);
      }
      break;
    case K::CreateBuilder:
      if (const auto* c = dynamic_cast<const core::CreateGetAttributesBuilderError*>(inner)) {
        return map_error<core::CreateGetAttributesBuilderError>(*c, kCreateGetAttributesBuilder);
      }
      break;
    case K::Provider:
      if (auto common = convert_wrapped_common(e)) return std::move(*common);
      break;
    case K::UnexpectedNumberOfResponse:
    case K::AddAttribute:
      break;
  }
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}

// No value means success: a key that is already persistent is in the state the caller asked for,
// so this is only logged at debug level.
std::optional<ThrowJavaException> map_persist_key_error_to_result(core::PersistKeyError e) {
  if (e.kind() == core::PersistKeyError::Kind::KeyAlreadyPersistent) {
    ORV_DEBUG(kPersistKeyTarget, "{}", e.display());
    return std::nullopt;
  }
  return map_error<core::PersistKeyError>(e, kPersistKey);
}

}  // namespace orvelant::jni::mapping
