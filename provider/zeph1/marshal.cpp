/*
 * Small helpers for request and reply code: one builds a request from a message type and payload,
 * the others unpack and log bridge errors and check reply sizes.
 */
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

HsmRequest control_request(uint8_t msg_type, ByteBuf payload) {
  qyv_msg_fixed header;
  header.msg_type = msg_type;
  // from_header_and_payload stores the header as given, so the length has to be written here.
  header.in_len = static_cast<uint16_t>(payload.size());
  return HsmRequest::from_header_and_payload(header, std::move(payload));
}

uint32_t ffi_unhandled_code(const HsmRequestFfiError& e) {
  // No argument, or a first one that is not a number, gives 0.
  if (e.args().empty()) return 0;
  return static_cast<uint32_t>(e.args()[0].as_u64().value_or(0));
}

void log_ffi_error(std::string_view target, std::string_view line, const HsmRequestFfiError& e) {
  ORV_ERROR(target, fmt::runtime(line), e.debug());
}

std::expected<void, util::ConversionError> check_reply_record(std::string_view target,
                                                              std::string_view what,
                                                              std::span<const uint8_t> payload,
                                                              size_t size) {
  auto ok = util::check_element(payload, size);
  if (!ok) {
    ORV_ERROR(target, "Failed to process response of {}. Response: {} bytes. Error: {}", what,
              payload.size(), ok.error().display());
  }
  return ok;
}

}  // namespace orvelant::zeph1
