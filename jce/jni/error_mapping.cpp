// The conversion of provider errors by kind.
#include "orvelant/jni/error_mapping.h"

#include "orvelant/core/common_errors.h"

namespace orvelant::jni {
namespace {

// The common error of family C that `e` wraps under the kind named after C, if it does.
template <typename C>
const C* wrapped_as(const core::TableError& e) {
  if (e.variant_name() != C::kinds_type::kWrapName) return nullptr;
  return dynamic_cast<const C*>(e.inner());
}

ThrowJavaException data_exception(const core::CommonDataError& e) {
  switch (e.kind()) {
    case core::CommonDataError::Kind::DataInvalid:
      return exc::DataException::DATA_INVALID();
    case core::CommonDataError::Kind::DataLenRange:
      return exc::DataException::DATA_LEN_RANGE();
  }
  return exc::DataException::DATA_INVALID();
}

ThrowJavaException signature_exception(const core::CommonSignatureVerificationError& e) {
  using K = core::CommonSignatureVerificationError::Kind;
  switch (e.kind()) {
    case K::SignatureMissing:
      return exc::InternalException::UNEXPECTED_ERROR(e.display());
    case K::SignatureInvalid:
      return exc::DataException::DATA_INVALID();
    case K::SignatureDataLenRange:
      return exc::DataException::DATA_LEN_RANGE();
  }
  return exc::DataException::DATA_INVALID();
}

}  // namespace

std::string_view wrapped_common_kind(const core::TableError& e) {
  const auto* inner = dynamic_cast<const core::TableError*>(e.inner());
  if (inner == nullptr || !convert_wrapped_common(e)) return {};
  return inner->variant_name();
}

std::optional<ThrowJavaException> convert_wrapped_common(const core::TableError& e) {
  if (const auto* c = wrapped_as<core::CommonAuthenticationError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonDeviceError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonKeyUsageError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonAttributeError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonKeyCreationError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonProviderError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonSessionError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonMechanismUsageError>(e)) return to_java_exception(*c);
  if (const auto* c = wrapped_as<core::CommonDataError>(e)) return data_exception(*c);
  if (const auto* c = wrapped_as<core::CommonSignatureVerificationError>(e)) return signature_exception(*c);
  return std::nullopt;
}

ThrowJavaException exception_of(Cause cause, const core::TableError& e,
                                std::string (*detail)(const core::TableError&)) {
  if (cause_row(cause).message.find("{}") == std::string_view::npos) return ThrowJavaException(cause, {}, {});
  return ThrowJavaException(cause, {core::Arg(detail != nullptr ? detail(e) : e.display())}, {});
}

namespace mapping {
std::string unsupported_digest_detail(const core::TableError& e) {
  const auto args = e.args();
  return (args.empty() ? std::string("?") : args.front().display()) + " is not supported by this HSM.";
}
std::string digest_not_logged_in_detail(const core::TableError&) { return "User not logged in."; }
}  // namespace mapping

}  // namespace orvelant::jni
