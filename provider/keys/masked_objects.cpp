/*
 * Moves masked key objects out of and into an HSM over the management channel. Both directions
 * build a request, send it end to end under the caller's session handle, and decode the response,
 * returning at the first step that fails with that step's error wrapped as the cause. Insertion
 * also deals with an answer that comes after its request has timed out: the HSM may then hold a
 * copy although the caller was told of a failure, so a handler is registered to have that copy
 * undone.
 */
#include "orvelant/keys/masked_objects.h"

#include <asio/this_coro.hpp>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::keys {

namespace {

using EK = ExtractMaskedObjectError::Kind;
using ExtractResult = std::expected<std::vector<uint8_t>, ExtractMaskedObjectError>;
using InsertResult = std::expected<void, InsertMaskedObjectError>;

template <typename E>
std::unexpected<ExtractMaskedObjectError> extract_failure(const E& error) {
  return std::unexpected(ExtractMaskedObjectError(EK::InternalError, core::Error(error)));
}
// Building, sending and a refusal by the HSM all end in this one kind; only the wrapped error
// tells them apart.
template <typename E>
std::unexpected<InsertMaskedObjectError> insert_failure(const E& error) {
  return std::unexpected(
      InsertMaskedObjectError(InsertMaskedObjectError::Kind::InsertMaskedObjectError, core::Error(error)));
}

}  // namespace

// The session handle is used twice, inside the request and again for the send, and both must be
// the same session.
asio::awaitable<ExtractResult> MaskedObjectExtractor::extract_masked_key_object(
    std::shared_ptr<connection::HsmConnection> hsm_connection, uint32_t session_handle, uint64_t key_handle) {
  using namespace zeph1::object_extraction;
  ORV_TRACE(kExtractMaskedObjectTarget, "Extracting masked object for key {} on {} with session handle {}",
            key_handle, hsm_connection->address_debug(), session_handle);
  auto request = create_extract_masked_object_request(session_handle, key_handle);
  if (!request) co_return extract_failure(request.error());
  ORV_TRACE(kExtractMaskedObjectTarget, "Generated extract masked key object request for key handle {}", key_handle);
  ORV_TRACE(kExtractMaskedObjectTarget, "Extracting masked key");
  auto response = co_await hsm_connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return extract_failure(response.error());
  ORV_TRACE(kExtractMaskedObjectTarget, "Processing extract masked key response");
  auto masked = process_hsm_response_to_extract_masked_object(std::move(*response));
  if (!masked) {
    // A bad object length keeps a kind of its own, so a caller can tell it from the other
    // failures, which become InternalError.
    if (masked.error().kind() == ProcessExtractMaskedObjectResponseError::Kind::InvalidObjectLen) {
      co_return std::unexpected(ExtractMaskedObjectError(EK::InvalidMaskedObjectLength));
    }
    co_return extract_failure(masked.error());
  }
  ORV_TRACE(kExtractMaskedObjectTarget, "Mask object extraction successful for key_handle {}", key_handle);
  co_return ExtractResult(std::move(*masked));
}

// masked_object is a view: the caller's bytes must stay alive until the awaitable has run, as
// replicate_persistent_key ensures by awaiting its inserts.
asio::awaitable<InsertResult> MaskedObjectInserter::insert_masked_object(
    std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle,
    std::span<const uint8_t> masked_object, uint32_t session_handle) {
  using namespace zeph1::insert_masked_key;
  ORV_TRACE(kInsertMaskedObjectTarget, "Preparing insert masked object {} request", key_handle);
  auto request = create_insert_masked_object_request(session_handle, key_handle, masked_object);
  if (!request) co_return insert_failure(request.error());
  ORV_TRACE(kInsertMaskedObjectTarget, "Dispatching insert masked object request to {}",
            hsm_connection->address_debug());
  // Stays empty when no late_ handler is set, and a late answer is then not acted on here.
  connection::LateReply late;
  if (late_) {
    // A copy taken after the request timed out is one no key object counts: it is undone.
    std::weak_ptr<connection::HsmConnection> weak = hsm_connection;
    // Fetched now because the callback is a plain function that cannot await, and it may run after
    // this coroutine has returned.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The captures are copies, so the callback does not depend on this inserter still existing.
    // The connection is held weakly so that a pending late reply does not keep it alive.
    late = [late = late_, ex, weak, key_handle](std::expected<zeph1::HsmResponse, connection::HsmConnectionError> reply) {
      // A failed reply or a refusal means no copy was reported as made, so there is nothing to
      // undo.
      if (!reply || !process_hsm_response_to_insert_masked_object(*reply)) return;
      if (auto live = weak.lock()) late(ex, std::move(live), key_handle);
    };
  }
  auto response = co_await hsm_connection->send_to_management_e2e_with_late_reply(std::move(*request), session_handle,
                                                                                 std::move(late));
  if (!response) co_return insert_failure(response.error());
  ORV_TRACE(kInsertMaskedObjectTarget, "Processing Insert Masked Object Response");
  if (auto status = process_hsm_response_to_insert_masked_object(*response); !status) {
    co_return insert_failure(status.error());
  }
  co_return InsertResult();
}

}  // namespace orvelant::keys
