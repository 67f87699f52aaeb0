// How the RSA operations read a refusal of the HSM: one classification (firmware_refusal.h) with
// the few rows in which the RSA tables differ given by each caller; and the failures the HSM
// answered, recorded on the connection's metrics.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "../firmware_refusal.h"
#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/cipher/firmware_map.h"
#include "orvelant/ops/engine/metrics.h"

namespace orvelant::ops::rsa::detail {

// Rows an RSA table sets apart from the shared classification.
template <typename E>
struct FirmwareOverrides {
  std::optional<E> invalid_input_data;  // absent: internal
  std::optional<E> login_pending;       // absent: internal
  std::optional<E> invalid_length;      // absent: Data(DataLenRange)
};

// BadArguments is the error's ArgumentsBad where it has one; the named refusals their common
// error; the rest (and any row the error cannot carry) the firmware error whole, as an internal
// error.
template <typename E>
E rsa_error_from_firmware(const zeph1::FirmwareError& fw, FirmwareOverrides<E> overrides = {}) {
  using K = zeph1::FirmwareError::Kind;
  if (fw.kind() == K::BadArguments) {
    if constexpr (cipher::detail::kind_named<E>("ArgumentsBad").has_value()) {
      return E(*cipher::detail::kind_named<E>("ArgumentsBad"));
    }
  }
  if (fw.kind() == K::InvalidInputData && overrides.invalid_input_data) return *overrides.invalid_input_data;
  if (fw.kind() == K::LoginPending && overrides.login_pending) return *overrides.login_pending;
  if (fw.kind() == K::InvalidLength && overrides.invalid_length) return *overrides.invalid_length;
  if (auto mapped = ops::detail::refusal_as<E>(ops::detail::refusal_of(fw.kind()))) return std::move(*mapped);
  return cipher::internal_error<E>(core::Error(fw));
}

// The firmware error a response processing error carries, if it is one.
inline const zeph1::FirmwareError* firmware_of(const core::TableError& e) {
  return dynamic_cast<const zeph1::FirmwareError*>(e.inner());
}

// A failure the HSM answered: recorded on the connection's metrics (a system error), then handed
// back.
template <typename E>
asio::awaitable<E> reported(cluster::HsmConnectionPtr connection, E error) {
  co_await engine::update_connection_metrics_from_orvelant_inner_error(std::move(connection), error);
  co_return error;
}

}  // namespace orvelant::ops::rsa::detail
