// The notices that keep an HSM server's key cache current, sent as plain requests on the
// cryptographic server connection: a key added (message 4, with the node ids that hold it), a key
// tombstoned (7, the same record) and a key operation done (19, no payload, no reply). They are
// best-effort: the callers log a failure and go on, and nobody reads the server's reply.
//
// An interface with one implementation, so the replication and the deletion can be run against a
// recorder in tests.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::keys {

inline constexpr std::string_view kServerKeyCacheTarget =
    "orvelant_provider::zeph1::session::server_key_cache::server_key_cache_impl";

// Each wraps the request builder's or the connection's error and shows its text.
#define ORV_SERVER_KEY_CACHE_ERROR(Name)                                          \
  struct Name##Kinds {                                                            \
    static constexpr std::string_view kTypeName = #Name;                          \
    enum class Kind : uint8_t { Name };                                           \
    static constexpr Kind kLast = Kind::Name;                                     \
    static constexpr core::KindRow kVariants[] = {core::wraps_error(#Name)};      \
  };                                                                              \
  using Name = core::ErrorFamily<Name##Kinds>;
ORV_SERVER_KEY_CACHE_ERROR(ServerKeyAdditionError)
ORV_SERVER_KEY_CACHE_ERROR(ServerKeyTombstoneError)
ORV_SERVER_KEY_CACHE_ERROR(ServerKeyOpDoneError)
#undef ORV_SERVER_KEY_CACHE_ERROR

class UpdateServerKeyCache {
 public:
  using Connection = std::shared_ptr<connection::HsmConnection>;
  virtual ~UpdateServerKeyCache() = default;
  // Message 4 (opcode 23) with the key record; waits for the matched reply, whose content is not
  // read. More than 32 node ids are refused before anything is sent.
  virtual asio::awaitable<std::expected<void, ServerKeyAdditionError>> add_key_to_server_cache(
      Connection hsm_connection, uint64_t key_handle, std::vector<uint32_t> node_ids) = 0;
  // Message 7 (opcode 45), as the addition.
  virtual asio::awaitable<std::expected<void, ServerKeyTombstoneError>> mark_key_as_tombstoned_in_server_cache(
      Connection hsm_connection, uint64_t key_handle, std::vector<uint32_t> node_ids) = 0;
  // Message 19, queued for writing; no reply is awaited.
  virtual asio::awaitable<std::expected<void, ServerKeyOpDoneError>> mark_key_op_done_in_server(
      Connection hsm_connection) = 0;
};

// Holds no state.
class UpdateServerKeyCacheImpl final : public UpdateServerKeyCache {
 public:
  asio::awaitable<std::expected<void, ServerKeyAdditionError>> add_key_to_server_cache(
      Connection hsm_connection, uint64_t key_handle, std::vector<uint32_t> node_ids) override;
  asio::awaitable<std::expected<void, ServerKeyTombstoneError>> mark_key_as_tombstoned_in_server_cache(
      Connection hsm_connection, uint64_t key_handle, std::vector<uint32_t> node_ids) override;
  asio::awaitable<std::expected<void, ServerKeyOpDoneError>> mark_key_op_done_in_server(
      Connection hsm_connection) override;
};

}  // namespace orvelant::keys
