// Random bytes drawn from an HSM's generator: one request to one connected HSM, chosen by the
// load balancer, over the end-to-end channel of its management connection.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/random.h"

namespace orvelant::ops {

inline constexpr std::string_view kRandomTarget = "orvelant_provider::zeph1::session::generate_random";

// The most bytes one call serves.
inline constexpr uint64_t kMaxRandomLength = 8856;

// Exactly `length` bytes in wiping storage, or the error. The length is checked only once a
// connection was taken; random bytes that are not handed out (a reply of the wrong length) are
// wiped.
asio::awaitable<std::expected<util::SecureBytes, core::RandomGenerationError>> generate_random(
    std::shared_ptr<cluster::VorlinSession> session, uint64_t length);

// The conversions of this operation.
core::RandomGenerationError map_firmware_error_to_random_generation_error(const zeph1::FirmwareError& error);
core::RandomGenerationError map_generate_request_error_to_generate_random_error(
    const zeph1::CreateRandomGenerationRequestError& error);
core::RandomGenerationError random_generation_error_from(const connection::HsmConnectionError& error);

}  // namespace orvelant::ops
