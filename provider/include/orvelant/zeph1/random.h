// The random generation command: the HSM draws up to 65,535 random bytes per request; the reply's
// payload is the random data.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

struct CreateRandomGenerationRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateRandomGenerationRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::system_row("FfiUnhandledRc", "Unhandled return code received from brennmoor_api. Error: {:?}."),
      // Always a retryable system error, whatever the bridge error says.
      {"Internal", "FFI API call error, {inner}.", CauseRule::System, RetryRule::Yes, core::SourceRule::Inner},
  };
};
using CreateRandomGenerationRequestError = ErrorFamily<CreateRandomGenerationRequestErrorKinds>;

std::expected<HsmRequest, CreateRandomGenerationRequestError> create_generate_random_request(
    uint32_t session_handle, uint16_t length);
// The whole payload, whatever its length.
std::expected<ByteBuf, FirmwareError> get_generate_random_response(HsmResponse response);

}  // namespace orvelant::zeph1
