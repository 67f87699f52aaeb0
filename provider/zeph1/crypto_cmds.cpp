/*
 * Turns HSM status codes and short replies into typed results for the request modules, and lends
 * out the buffer they describe expected output with. output_on_success hands over a payload only
 * once the status maps to success, while leading_length looks at the bytes alone and leaves the
 * status to its caller.
 */
#include "crypto_cmds.h"

#include <vector>

#include "orv/bytes.h"

namespace orvelant::zeph1::detail {

uint8_t* output_description(size_t n) {
  // 65600 bytes cover any u16 length, so the block grows only for a larger n and then keeps that
  // size.
  thread_local std::vector<uint8_t> zeros(65536 + 64);
  if (zeros.size() < n) zeros.resize(n);
  return zeros.data();
}

std::expected<ByteBuf, FirmwareError> output_on_success(HsmResponse response, std::string_view target,
                                                        std::string_view trace) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  ByteBuf payload = std::move(response).into_payload();
  if (!trace.empty()) ORV_TRACE(target, fmt::runtime(trace), payload.size());
  return payload;
}

std::expected<ProbeAnswer, FirmwareError> invalid_length_probe(uint32_t status) {
  auto mapped = from_u32_to_firmware_error(status);
  if (mapped) return ProbeAnswer::UnexpectedSuccess;
  if (mapped.error().kind() == FirmwareError::Kind::InvalidLength) return ProbeAnswer::Usable;
  return std::unexpected(std::move(mapped.error()));
}

std::expected<uint16_t, ReadValueFromArrayError> leading_length(std::span<const uint8_t> payload,
                                                                std::string_view target) {
  if (payload.size() < 2) {
    return std::unexpected(ReadValueFromArrayError(ReadValueFromArrayError::Kind::PayloadLength,
                                                   {uint64_t{payload.size()}, uint64_t{2}}));
  }
  // Bytes 00 40 give 64.
  const uint16_t n = orv::get_be16(payload.data());
  ORV_TRACE(target, "Successfully parsed length of inner payload: {}", n);
  return n;
}

}  // namespace orvelant::zeph1::detail
