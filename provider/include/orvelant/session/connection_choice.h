// The choice of HSM connections for an operation on a key: the usable connections that hold a
// persistent key (its node ids) or the one of an ephemeral key (its connection, or one to the same
// host and port), one of them as the load balancer picks, and one that holds both keys of a
// wrap. The choices without a key (every usable connection, any one) are in session.h.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <vector>

#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/session.h"

namespace orvelant::session {

// The connections whose HSM's node id (read concurrently) is one the key lists, in the order
// given. A connection whose node id cannot be read is left out.
asio::awaitable<std::vector<HsmConnectionPtr>> get_persistent_key_available_connections(
    std::vector<HsmConnectionPtr> connections, std::shared_ptr<keys::PersistentHsmKey> key);

// The usable connections that hold the key, in pool order (may be empty).
asio::awaitable<std::expected<std::vector<HsmConnectionPtr>, GetHsmConnectionError>>
get_hsm_connections_for_persistent_key(std::shared_ptr<VorlinSession> session,
                                       std::shared_ptr<keys::PersistentHsmKey> key);
// The usable connections equal to the key's connection (never empty): NoMatchingHsmFound when
// the key records none or its HSM session has ended (the key is then detached), ProviderDisconnected
// when that connection is gone, HsmDisconnected when none of them is usable.
asio::awaitable<std::expected<std::vector<HsmConnectionPtr>, GetHsmConnectionError>>
get_hsm_connections_for_ephemeral_key(std::shared_ptr<VorlinSession> session,
                                      std::shared_ptr<keys::EphemeralHsmKey> key);
// The one connection of the key (the last, with a warning, if several are equal to it).
asio::awaitable<std::expected<HsmConnectionPtr, GetHsmConnectionError>>
get_hsm_connection_for_ephemeral_key(std::shared_ptr<VorlinSession> session,
                                     std::shared_ptr<keys::EphemeralHsmKey> key);
// One connection that holds the key: an ephemeral key's own, or the load balancer's choice among
// those that hold a persistent key.
asio::awaitable<std::expected<HsmConnectionPtr, GetHsmConnectionError>> get_hsm_connection_for_key(
    std::shared_ptr<VorlinSession> session, keys::HsmKey key);
// One connection that holds both keys, as the load balancer picks; NoMatchingHsmFound when no
// usable connection holds both.
asio::awaitable<std::expected<HsmConnectionPtr, GetHsmConnectionError>> get_hsm_connection_for_keys(
    std::shared_ptr<VorlinSession> session, keys::HsmKey first, keys::HsmKey second);

}  // namespace orvelant::session
