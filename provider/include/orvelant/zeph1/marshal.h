// The frame every command marshaler follows: control messages composed from the zeroed header, the
// conversion of a bridge error into a command's own error, and the reading of fixed-size reply
// records.
//
// A marshaler has a request builder that checks typed arguments and produces an HsmRequest, a
// response processor that consumes the HsmResponse and produces a typed result, and its own error
// types. Marshalers do no I/O and keep no state; the connection stores the request's unique id in
// `inconnid`, sends it and hands the reply to the processor.
//
// Reply payloads can hold secrets (password-encryption keys, login nonces), so processors log the
// length of a reply they cannot read, never its bytes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "orvelant/core/error.h"
#include "orvelant/util/log.h"
#include "orvelant/util/slice.h"
#include "orvelant/zeph1/bridge.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::zeph1 {

// Rows the command modules' error tables share.
// A boxed FirmwareError or HsmResponseProcessingError.
constexpr KindRow hsm_operation_failed_row() {
  return {"HsmOperationFailed", "HSM returned error. Error: {inner}", CauseRule::Inner,
          RetryRule::Inner, core::SourceRule::Inner};
}
constexpr KindRow response_processing_failed_row() {
  return core::caller_row("HsmResponseProcessingFailed", "Failed to create HsmResponse structure.");
}
// A boxed bridge error other than an unhandled result code.
constexpr KindRow unexpected_request_generation_row() {
  return core::wraps_error("UnexpectedRequestGenerationError",
                           "Failed to generated HSM request. Error: {inner}");
}
// An unhandled result code: as a text formed from the code, or as the code (eight upper-case
// hexadecimal digits).
constexpr KindRow ffi_unhandled_text_row() {
  return core::system_row("FfiUnhandledRc",
                          "Unhandled return code received from zeph1_api. Error: {}.");
}
constexpr KindRow ffi_unhandled_code_row() {
  return core::system_row("FfiUnhandledRc",
                          "Unhandled return code received from zeph1_api. Error: {:X8}.");
}
// A FirmwareError value, shown after `prefix` ("{inner}" alone: its own text).
constexpr KindRow firmware_error_row(std::string_view name, std::string_view text = "{inner}",
                                     core::SourceRule source = core::SourceRule::None) {
  return {name, text, CauseRule::Inner, RetryRule::Inner, source};
}

// A control message: the zeroed header with `msg_type` and in_len set, no extended header, and the
// payload (possibly none).
HsmRequest control_request(uint8_t msg_type, ByteBuf payload = {});

// How a command module turns a bridge error into its own error. Three styles:
//   wrapping             - every bridge error becomes `wrap` holding it; nothing is logged;
//   logging, code kept   - `log_line` is logged with the bridge error's debug form; an unhandled
//                          result code becomes `unhandled` holding the code (u32); every other
//                          bridge error becomes `wrap` holding it;
//   logging, code text   - as above, but `unhandled` holds `code_text` formed from the code
//                          (decimal); `own_code` gives one code a kind of its own.
template <typename Family>
struct FfiConversion {
  using Kind = typename Family::Kind;
  std::string_view target;  // the module's log target
  Kind wrap;
  std::optional<Kind> unhandled = std::nullopt;
  std::string_view code_text = {};
  std::string_view log_line = {};
  std::optional<std::pair<uint32_t, Kind>> own_code = std::nullopt;

  static FfiConversion wrapping(Kind wrap) { return {{}, wrap}; }
  static FfiConversion logging(std::string_view target, std::string_view log_line, Kind wrap,
                               Kind unhandled, std::string_view code_text = {}) {
    return {target, wrap, unhandled, code_text, log_line};
  }
};

// The result code an FfiUnhandledRc bridge error carries.
uint32_t ffi_unhandled_code(const HsmRequestFfiError& e);
// Logs `line` with the bridge error's debug form at error level.
void log_ffi_error(std::string_view target, std::string_view line, const HsmRequestFfiError& e);

template <typename Family>
Family convert_ffi_error(HsmRequestFfiError e, const FfiConversion<Family>& how) {
  if (!how.log_line.empty()) log_ffi_error(how.target, how.log_line, e);
  if (how.unhandled && e.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
    const uint32_t code = ffi_unhandled_code(e);
    if (how.own_code && how.own_code->first == code) return Family(how.own_code->second);
    if (how.code_text.empty()) return Family(*how.unhandled, {code});
    return Family(*how.unhandled, {fmt::format(fmt::runtime(how.code_text), code)});
  }
  return Family(how.wrap, core::Error(std::move(e)));
}

// The conversion constructor of a command module's error from a bridge error. By default the
// wrapping style into the family's InternalError; a module that logs specialises it (and declares
// the specialisation in its header).
template <typename Family>
Family from_ffi_error(HsmRequestFfiError e) {
  return convert_ffi_error(std::move(e),
                           FfiConversion<Family>::wrapping(Family::Kind::InternalError));
}

// Builds a request through the library and converts a bridge failure with from_ffi_error.
template <typename Family, typename Call>
std::expected<HsmRequest, Family> request_from_vqx2(Call&& call) {
  auto req = from_vqx2_fn(std::forward<Call>(call));
  if (!req) return std::unexpected(from_ffi_error<Family>(std::move(req.error())));
  return std::move(*req);
}

// Checks that a reply payload is exactly one record of `size` bytes (it is then read with the
// bounds-checked reader; no alignment is needed). On failure logs, at error level,
// "Failed to process response of <what>. Response: <n> bytes. Error: <conversion error>".
std::expected<void, util::ConversionError> check_reply_record(std::string_view target,
                                                              std::string_view what,
                                                              std::span<const uint8_t> payload,
                                                              size_t size);

}  // namespace orvelant::zeph1
