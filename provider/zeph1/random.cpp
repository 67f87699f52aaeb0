/*
 * Builds the request for HSM random bytes and unpacks the reply. The request names a session and a
 * byte count, and the payload of a successful reply goes back to the caller as it arrives.
 */
#include "orvelant/zeph1/random.h"

#include <vector>

#include "crypto_cmds.h"
#include "vorlin/vorlin_sym.h"

namespace orvelant::zeph1 {

std::expected<HsmRequest, CreateRandomGenerationRequestError> create_generate_random_request(
    uint32_t session_handle, uint16_t length) {
  using K = CreateRandomGenerationRequestError::Kind;
  // The random bytes come later in the HsmResponse, so nothing may be read from scratch here.
  uint8_t* scratch = detail::output_description(length);  // describes the reply; none for 0
  auto req = from_vqx2_fn([&](packet_info* out) {
    return GenerateFipsRandom(session_handle, length ? scratch : nullptr, length, out);
  });
  if (req) return std::move(*req);
  return std::unexpected(convert_ffi_error(
      std::move(req.error()),
      FfiConversion<CreateRandomGenerationRequestError>::logging(
          "zeph1_marshaling::random", "HsmRequestFfiError: {}", K::Internal, K::FfiUnhandledRc,
          "brennmoor_api Return Code: {}")));
}

std::expected<ByteBuf, FirmwareError> get_generate_random_response(HsmResponse response) {
  return detail::output_on_success(std::move(response), "zeph1_marshaling::random", {});
}

}  // namespace orvelant::zeph1
