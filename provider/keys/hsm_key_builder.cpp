/*
 * Builds an HsmKey from the parts held in a builder, with the handle alone deciding between an
 * ephemeral and a persistent key. The object may end while the key is being made, so both paths
 * compare the ends recorded for it with the point marked by ends_read. The ephemeral path looks
 * once, after creation; the persistent path looks before and after, because its creation can
 * suspend while it asks for a node ID. Without ends_read these comparisons are skipped.
 */
#include "orvelant/keys/hsm_key_builder.h"

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

asio::awaitable<std::expected<HsmKey, HsmKeyBuilderError>> build(HsmKeyBuilder builder) {
  using K = HsmKeyBuilderError::Kind;
  if (!builder.key_handle) co_return std::unexpected(HsmKeyBuilderError(K::KeyHandleRequired));
  const uint64_t handle = *builder.key_handle;
  if (is_ephemeral_handle(handle)) {
    // An ephemeral key cannot be made without a connection, since its creation takes the reference
    // itself; the persistent path accepts an absent one.
    if (!builder.connection) co_return std::unexpected(HsmKeyBuilderError(K::HsmConnectionRequired));
    HsmKey key = create_ephemeral_hsm_key(handle, std::move(*builder.connection), std::move(builder.masked_object),
                                          builder.use_static_object_handle, builder.hsm_session, builder.ends_read);
    // Tested before the session check below, so an object with a recorded end is reported as
    // ObjectEnded and not as a lost connection.
    if (builder.ends_read && key.ephemeral()->ended() &&
        EphemeralHsmKey::ended_since(key.ephemeral()->hsm_session(), handle, *builder.ends_read)) {
      co_return std::unexpected(HsmKeyBuilderError(K::ObjectEnded));
    }
    // An ended key that gets this far had no recorded end to blame, or came without ends_read. If
    // the builder named a session, the caller gets Disconnected instead of a dead key.
    if (builder.hsm_session && key.ephemeral()->ended()) {
      co_return std::unexpected(HsmKeyBuilderError(
          K::HsmConnectionDisconnected, core::Error(connection::HsmConnectionError(connection::HsmConnectionError::Kind::Disconnected))));
    }
    co_return key;
  }
  // A token object tombstoned after the answer's read: the handle may name another key by now.
  const auto live = builder.connection ? builder.connection->lock() : nullptr;
  // Copied out before the connection is moved into the creation call, because the second look
  // needs the same cluster name.
  const std::string cluster = live ? live->cluster() : std::string();
  if (builder.ends_read && token_ended_since(cluster, handle, *builder.ends_read)) {
    co_return std::unexpected(HsmKeyBuilderError(K::ObjectEnded));
  }
  if (auto pause = token_object_pause_for_tests.load(std::memory_order_acquire)) pause(cluster, handle);
  auto key = co_await create_persistent_hsm_key(handle, std::move(builder.connection),
                                                std::move(builder.masked_object), builder.use_static_object_handle);
  // Looked at again once the object is made (and counted among the handle's objects): an end
  // stamped before this look is seen here; a later one comes with the key's end
  // (PersistentHsmKey::end, which a deletion runs after it stamps the end) and ends this object.
  if (builder.ends_read && token_ended_since(cluster, handle, *builder.ends_read)) {
    co_return std::unexpected(HsmKeyBuilderError(K::ObjectEnded));
  }
  co_return HsmKey(std::move(key));
}

// The node list starts with at most one ID, that of the HSM behind the connection. An absent or
// expired connection is no error: the key is made with no nodes and an empty cluster name.
asio::awaitable<std::shared_ptr<PersistentHsmKey>> create_persistent_hsm_key(
    uint64_t key_handle, std::optional<HsmConnectionRef> connection, std::optional<std::vector<uint8_t>> key_data,
    bool use_static_object_handle) {
  ORV_TRACE(kHsmKeyTarget, "Creating Persistent Key.");
  std::vector<uint32_t> nodes;
  std::string cluster;
  if (auto live = connection ? connection->lock() : nullptr) {
    cluster = live->cluster();
    const std::optional<uint32_t> id = co_await live->get_node_id();
    if (id) {
      nodes.push_back(*id);
    } else {
      // A missing node ID does not stop the creation; the key just starts with an empty node list.
      ORV_WARN(kHsmKeyTarget, "KS001: Unable to retrieve node ID from connection {}. Skipping key sync on this node",
               live->debug());
    }
  }
  co_return std::make_shared<PersistentHsmKey>(key_handle, std::move(nodes), std::move(key_data),
                                               use_static_object_handle, std::move(cluster));
}

HsmKey create_ephemeral_hsm_key(uint64_t key_handle, HsmConnectionRef connection,
                                std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle,
                                std::optional<uint64_t> hsm_session, std::optional<uint64_t> ends_read) {
  ORV_TRACE(kHsmKeyTarget, "Creating Ephemeral Key.");
  // ends_read is passed on only together with a session; without one, build still compares it
  // after the key is made.
  if (hsm_session) {
    return HsmKey(EphemeralHsmKey::record_for_session(key_handle, std::move(connection), *hsm_session,
                                                      std::move(key_data), use_static_object_handle, ends_read));
  }
  return HsmKey(EphemeralHsmKey::record_for(key_handle, std::move(connection), std::move(key_data),
                                            use_static_object_handle));
}

}  // namespace orvelant::keys
