// Helpers the cryptographic command modules share (private to provider/zeph1/): converting a bridge
// error into a module's FfiUnhandledRc or wrapping kind, reading a reply whose payload is the
// output, and reading the answer to a key probe.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "orvelant/util/log.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1::detail {

// The output buffer a packing call describes the expected reply with: `n` zero bytes. The library
// only records where the reply would go while it packs a request and never writes there, so one
// zero-filled block per thread serves every request (no allocation per chunk). Valid until the
// next call on this thread.
uint8_t* output_description(size_t n);

// The HSM's answer to a CMAC probe (and an ECDSA verification probe) for a usable key.
inline constexpr uint32_t kRetKeyOperationSanityOk = 0x123;

// An unhandled result code of the library becomes `unhandled` holding the code; every other bridge
// error becomes `wrap` holding it.
template <typename Family>
Family code_or_wrap(HsmRequestFfiError e, typename Family::Kind unhandled, typename Family::Kind wrap) {
  if (e.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
    return Family(unhandled, {ffi_unhandled_code(e)});
  }
  return Family(wrap, core::Error(std::move(e)));
}

// The header status; on success the whole payload is the output (logged by length with `trace`,
// one {}; empty: no log line).
std::expected<ByteBuf, FirmwareError> output_on_success(HsmResponse response, std::string_view target,
                                                        std::string_view trace);

// The answer to a probe that the HSM refuses with InvalidLength for a usable key.
enum class ProbeAnswer : uint8_t { Usable, UnexpectedSuccess };
std::expected<ProbeAnswer, FirmwareError> invalid_length_probe(uint32_t status);

// The big-endian u16 at the start of a probe's refusal; fewer than 2 bytes: PayloadLength(n, 2).
std::expected<uint16_t, ReadValueFromArrayError> leading_length(std::span<const uint8_t> payload,
                                                                std::string_view target);

}  // namespace orvelant::zeph1::detail
