// The conversion of provider errors by kind.
#include "orvelant/jni/error_mapping.h"

#include "orvelant/core/common_errors.h"
#include "orvelant/jni/stream_errors.h"
#include "orvelant/jni/wrap_errors.h"

namespace orvelant::jni {
namespace {

// The common error of family C that `e` wraps under the kind named after C, if it does.
template <typename C>
const C* wrapped_as(const core::TableError& e) {
  // The name is tested before the type, so an error of family C carried under another variant name
  // gives null. The cast also gives null when there is no inner error or it belongs to another
  // family.
  if (e.variant_name() != C::kinds_type::kWrapName) return nullptr;
  return dynamic_cast<const C*>(e.inner());
}

// Neither data cause takes an argument, so the text of `e` is dropped here. The return after the
// switch covers a value outside the enumerators.
ThrowJavaException data_exception(const core::CommonDataError& e) {
  switch (e.kind()) {
    case core::CommonDataError::Kind::DataInvalid:
      return exc::DataException::DATA_INVALID();
    case core::CommonDataError::Kind::DataLenRange:
      return exc::DataException::DATA_LEN_RANGE();
  }
  return exc::DataException::DATA_INVALID();
}

// Only a missing signature keeps its text, as an internal error; the other kinds share the causes
// that `data_exception` uses, also without text.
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
  // The whole conversion runs just to learn whether a family matches, and its exception is thrown
  // away. An inner error that is not a TableError, or that no family claims, gives an empty view.
  if (inner == nullptr || !convert_wrapped_common(e)) return {};
  return inner->variant_name();
}

// The families are tried in turn and the first match wins. An empty result tells the caller that
// `e` wraps none of them and has to be converted some other way.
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

// The row of the cause decides where the error's text goes: into the shown arguments when the
// message has a place for it, otherwise into the held ones when the row holds text, otherwise
// nowhere. A row with both gets it as shown only.
ThrowJavaException exception_of(Cause cause, const core::TableError& e,
                                std::string (*detail)(const core::TableError&)) {
  const CauseRow& row = cause_row(cause);
  // Only a bare {} counts as a place for the text; a placeholder with a format inside the braces
  // would not be found.
  const bool shown = row.message.find("{}") != std::string_view::npos;
  // Returning here means that neither `detail` nor `display` runs for a cause that would not use
  // the text.
  if (!shown && !row.holds_text) return ThrowJavaException(cause, {}, {});
  // A given `detail` replaces the error's own display text; it does not add to it.
  core::Arg text(detail != nullptr ? detail(e) : e.display());
  if (!shown) return ThrowJavaException(cause, {}, {std::move(text)});
  return ThrowJavaException(cause, {std::move(text)}, {});
}

namespace mapping {
// Has the signature of the `detail` parameter of `exception_of`. An error without arguments gives
// "? is not supported by this HSM." instead of reading past the end.
std::string unsupported_digest_detail(const core::TableError& e) {
  const auto args = e.args();
  return (args.empty() ? std::string("?") : args.front().display()) + " is not supported by this HSM.";
}
std::string digest_not_logged_in_detail(const core::TableError&) { return "User not logged in."; }

namespace {
std::string arg_text(const core::TableError& e, size_t i) {
  const auto args = e.args();
  // A missing argument becomes "?", so a conversion still yields an exception when the error
  // carries fewer arguments than expected.
  return i < args.size() ? args[i].display() : std::string("?");
}
}  // namespace

// Gives the bare first argument, without the sentence that `display` would build around it.
std::string carried_text(const core::TableError& e) { return arg_text(e, 0); }
ThrowJavaException oaep_unsupported_digest(const core::TableError& e) {
  return exc::RsaPkcsOaepInvalidParametersException::INVALID_MESSAGE_DIGEST(arg_text(e, 0));
}
// The mask generation function's hash is shown, the digest's held.
ThrowJavaException oaep_unsupported_mgf(const core::TableError& e) {
  return exc::RsaPkcsOaepInvalidParametersException::INVALID_MASK_GENERATION_FUNCTION(arg_text(e, 0), arg_text(e, 1));
}
ThrowJavaException pss_invalid_salt_length(const core::TableError& e) {
  const auto args = e.args();
  // A missing or non-numeric argument is reported as salt length 0; the display text passed beside
  // it still describes the error itself.
  const uint64_t salt = args.empty() ? 0 : args.front().as_u64().value_or(0);
  return exc::RsaPkcsPssInvalidParametersException::INVALID_SALT_LENGTH(salt, e.display());
}

// The context refuses any IV but its mechanism's fixed one; the error names the mechanism.
ThrowJavaException aes_wrap_invalid_iv(const core::TableError& e) {
  const std::string mechanism = arg_text(e, 0);
  // The match is on the mechanism's text, so it depends on the error carrying the same spelling as
  // `to_string`. Any other text, "?" included, selects the default IV.
  const bool zero = mechanism == core::to_string(core::WrapMechanism::AesKeyWrapZeroPad);
  return exc::AesWrapInvalidParameterException::INVALID_IV(mechanism,
                                                           zero ? kAesKeyWrapZeroPaddingIv : kAesKeyWrapDefaultIv);
}
// The error is not read: mechanism and IV are both fixed for this conversion.
ThrowJavaException aes_no_padding_unwrap_invalid_iv(const core::TableError&) {
  return exc::AesWrapInvalidParameterException::INVALID_IV(
      std::string(core::to_string(core::WrapMechanism::AesKeyWrapNoPad)), kAesKeyWrapDefaultIv);
}
ThrowJavaException rsa_aes_invalid_key_size(const core::TableError& e) {
  const auto args = e.args();
  // Missing or non-numeric sizes count as 0: with the single argument 256, size(0) is 256 and
  // size(1) is 0.
  auto size = [&](size_t i) { return i < args.size() ? args[i].as_u64().value_or(0) : 0; };
  return exc::RsaAesInvalidParametersException::INVALID_AES_KEY_SIZE(size(0), size(1));
}
ThrowJavaException rsa_aes_unsupported_digest(const core::TableError& e) {
  return exc::RsaAesInvalidParametersException::INVALID_MESSAGE_DIGEST(arg_text(e, 0));
}
ThrowJavaException rsa_aes_unsupported_mgf(const core::TableError& e) {
  return exc::RsaAesInvalidParametersException::INVALID_MASK_GENERATION_FUNCTION(arg_text(e, 0), arg_text(e, 1));
}
}  // namespace mapping

}  // namespace orvelant::jni
