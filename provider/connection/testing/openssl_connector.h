// Tests only (library provider_connection_testing; nothing in the product links it): a connector
// that speaks TLS through OpenSSL with the rules of the product's connector - the same CA
// directory (configured or built-in), client certificate (configured or built-in), the exact
// server name "Orvelant" and the same ConnectionError kinds.
#pragma once

#include "orvelant/connection/server_connection.h"

namespace orvelant::connection::testing {

class OpenSslServerConnection final : public ConnectToServer {
 public:
  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> connect(
      const cluster::AuthenticationData& auth, const cluster::NetworkData& network,
      const cluster::HsmInfo& hsm) const override;
};

}  // namespace orvelant::connection::testing
