#include "orvelant/connection/server_connection.h"

namespace orvelant::connection {

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> Q8zServerConnection::connect(
    const cluster::AuthenticationData&, const cluster::NetworkData&, const cluster::HsmInfo&) const {
  co_return std::unexpected(ConnectionError(ConnectionError::Kind::ClientSSLInitialization,
                                            {"Client does not support ciphers required secure TLS connection."}));
}

}  // namespace orvelant::connection
