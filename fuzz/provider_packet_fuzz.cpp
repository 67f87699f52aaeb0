// Fuzzes what the provider reads from an HSM: a whole reply message, the response-header check of
// its payload, and length-value arrays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvelant/util/log.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/packet.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant;
  static const bool quiet = [] {
    util::log::set_level(util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> in(data, size);

  auto response = zeph1::HsmResponse::from_slice(in);
  if (response) {
    // Accepted replies keep the length rule and print without their payload.
    const auto& h = response->header();
    check(response->payload().size() == h.in_len || response->payload().size() == h.out_len);
    check(response->payload().size() + zeph1::qyv_msg_fixed::kSize == size);
    (void)response->debug();
    (void)zeph1::verify_response_headers(std::move(*response), "fuzz");
  } else {
    check(size < zeph1::qyv_msg_fixed::kSize ||
          size - zeph1::qyv_msg_fixed::kSize > 0xFFFF ||
          response.error().kind() == zeph1::HsmResponseProcessingError::Kind::InvalidResponsePayloadReceived);
  }

  auto value = zeph1::get_value_from_length_value_array(util::ByteBuf::copy_of(in));
  if (value) check(size >= 2 && value->size() == (static_cast<size_t>(data[0]) << 8 | data[1]));

  orv::WireReader r(in);
  while (zeph1::ResponseHeader::read(r)) {
  }
  check(r.remaining() < zeph1::ResponseHeader::kSize);
  return 0;
}
