// A provider HSM connection's end-to-end path (its management session) as a link for the key
// import helpers of provider_key_import.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "async_test_util.h"
#include "orvelant/connection/hsm_connection.h"
#include "provider_key_import.h"

namespace orvelant::zeph1 {
namespace {

// The end-to-end path of a provider connection as a link (its management session).
struct ConnectionLink {
  util::async::testing::Pool* pool;
  std::shared_ptr<connection::HsmConnection> connection;
  uint32_t session;
  std::optional<HsmResponse> call(HsmRequest req) {
    auto r = pool->run(connection->send_to_management_e2e(std::move(req), session));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

}  // namespace
}  // namespace orvelant::zeph1
