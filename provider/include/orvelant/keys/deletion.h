// Removing a key from the HSMs. A session key lives on one HSM and is deleted there. A token key
// lives on every HSM of the cluster: each connected HSM is asked to tombstone it, all at once; the
// deletion stands once one HSM accepted, and the HSMs that accepted are told (key-cache tombstone
// notice) which of them did.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/keys/replication.h"

namespace orvelant::keys {

inline constexpr std::string_view kDeleteObjectTarget = "orvelant_provider::zeph1::session::delete_object";

// Deletes `key_handle` on the HSM of `connection` (delete-object over its management connection);
// a session key's deletion is sent only in the HSM session `hsm_session` it lived in, and refused
// as an invalid key handle once the connection is in another (keys/session_binding.h).
asio::awaitable<std::expected<void, core::DeleteObjectError>> delete_object_on_hsm(HsmConnectionPtr connection,
                                                                                   uint64_t key_handle,
                                                                                   std::optional<uint64_t> hsm_session);

// Tombstones `key_handle` on every connection; on success the node ids of the HSMs that accepted
// (in connection order), each of which got the tombstone notice. Fails with the first refusal (in
// connection order) when none accepted, and with the device error Disconnected when there is no
// connection to ask: a deletion that reached no HSM has deleted nothing.
asio::awaitable<std::expected<std::vector<uint32_t>, core::DeleteObjectError>> tombstone_on_every_hsm(
    std::vector<HsmConnectionPtr> connections, uint64_t key_handle, UpdateServerKeyCache& server_key_cache,
    const NodeIdsOf& node_ids);

}  // namespace orvelant::keys
