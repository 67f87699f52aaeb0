/*
 * Sends key-cache notices to an HSM's cryptographic server: a key was added, a key was tombstoned,
 * or a key operation is done. The first two build a record from the handle and node ids and share
 * one helper that sends it and waits for the reply. The third is sent without waiting for a reply.
 * Whichever step fails, its error comes back inside the error type of that notice.
 */
#include "orvelant/keys/server_key_cache.h"

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/key_cache.h"

namespace orvelant::keys {

using zeph1::server_key_cache::ServerKeyCache;

namespace {

// The notice's own error (each has one kind) around the builder's or the connection's error.
template <typename Wrap, typename E>
std::unexpected<Wrap> wrapped(const E& error) {
  // Taking kLast from the error type itself lets one template serve all three notices. Wrap cannot
  // be deduced from the argument, so callers have to spell it out.
  return std::unexpected(Wrap(Wrap::kinds_type::kLast, core::Error(error)));
}

// Sends a built key-record notice on the cryptographic server connection and releases its reply
// unread.
template <typename Wrap>
asio::awaitable<std::expected<void, Wrap>> send_key_record(std::shared_ptr<connection::HsmConnection> conn,
                                                           zeph1::HsmRequest request) {
  // Success means only that a reply arrived. A failure status inside it goes unnoticed, and only
  // an error from the connection is reported.
  auto reply = co_await conn->send_to_cryptographic_server(std::move(request));
  if (!reply) co_return wrapped<Wrap>(reply.error());
  ORV_TRACE(kServerKeyCacheTarget, "Received response for server key cache update.");
  co_return std::expected<void, Wrap>();
}

}  // namespace

asio::awaitable<std::expected<void, ServerKeyAdditionError>> UpdateServerKeyCacheImpl::add_key_to_server_cache(
    Connection hsm_connection, uint64_t key_handle, std::vector<uint32_t> node_ids) {
  // An empty node_ids is valid and gives a record that lists no node.
  auto request = ServerKeyCache::create_request_for_addition(key_handle, node_ids);
  if (!request) co_return wrapped<ServerKeyAdditionError>(request.error());
  ORV_TRACE(kServerKeyCacheTarget, "Successfully created the request for server key cache addition.");
  co_return co_await send_key_record<ServerKeyAdditionError>(hsm_connection, std::move(*request));
}

asio::awaitable<std::expected<void, ServerKeyTombstoneError>>
UpdateServerKeyCacheImpl::mark_key_as_tombstoned_in_server_cache(Connection hsm_connection, uint64_t key_handle,
                                                                 std::vector<uint32_t> node_ids) {
  auto request = ServerKeyCache::create_request_for_tombstone(key_handle, node_ids);
  if (!request) co_return wrapped<ServerKeyTombstoneError>(request.error());
  ORV_TRACE(kServerKeyCacheTarget, "Successfully created the request for server key cache tombstone.");
  co_return co_await send_key_record<ServerKeyTombstoneError>(hsm_connection, std::move(*request));
}

asio::awaitable<std::expected<void, ServerKeyOpDoneError>> UpdateServerKeyCacheImpl::mark_key_op_done_in_server(
    Connection hsm_connection) {
  auto request = ServerKeyCache::create_request_for_key_op_done();
  ORV_TRACE(kServerKeyCacheTarget, "Successfully created the request for server key cache op done.");
  // With no reply to wait for, success here does not show that the server has already processed
  // the notice.
  auto sent = co_await hsm_connection->send_to_cryptographic_server_no_response(std::move(request));
  if (!sent) co_return wrapped<ServerKeyOpDoneError>(sent.error());
  ORV_TRACE(kServerKeyCacheTarget, "Sent key op done request to server key cache.");
  co_return std::expected<void, ServerKeyOpDoneError>();
}

}  // namespace orvelant::keys
