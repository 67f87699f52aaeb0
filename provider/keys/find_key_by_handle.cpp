#include "orvelant/keys/find_key_by_handle.h"

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::keys {

std::expected<KeyPresence, FindSingleKeyError> judge_probe_answer(uint64_t key_handle,
                                                                  std::span<const uint64_t> handles) {
  // No handle gives NoKey, two give TooManyKeysFound carrying 2, and a single one counts as Held
  // only if same_object() matches it with the handle asked for.
  if (handles.empty()) return KeyPresence::NoKey;
  if (handles.size() > 1) {
    return std::unexpected(FindSingleKeyError(FindSingleKeyError::Kind::TooManyKeysFound, {handles.size()}));
  }
  return same_object(handles.front(), key_handle) ? KeyPresence::Held : KeyPresence::NoKey;
}

asio::awaitable<std::expected<KeyPresence, FindSingleKeyError>> probe_key_by_hsm_handle(
    std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle, uint32_t session_handle) {
  namespace find = zeph1::find_objects;
  auto request = find::create_find_key_by_handle_request(session_handle, key_handle);
  if (!request) co_return std::unexpected(find_single_key_error_from(request.error()));
  ORV_TRACE(kFindKeyByHandleTarget, "Request generated to find key: {} on {}", key_handle, hsm_connection->display());
  auto response = co_await hsm_connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return std::unexpected(find_single_key_error_from(response.error()));
  ORV_TRACE(kFindKeyByHandleTarget, "Response received to find key by handle");
  auto handles = find::process_find_objects_response(std::move(*response), 1);
  if (!handles) co_return std::unexpected(find_single_key_error_from(handles.error()));
  co_return judge_probe_answer(key_handle, *handles);
}

asio::awaitable<std::expected<std::optional<HsmKey>, FindSingleKeyError>> find_key_by_hsm_handle(
    std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle, uint32_t session_handle,
    bool use_static_object_handle) {
  using Result = std::expected<std::optional<HsmKey>, FindSingleKeyError>;
  const uint64_t asked_in = hsm_connection->hsm_session();
  // A session object deleted after this read is not built from the answer (it may predate the
  // deletion).
  const ObjectEndRead ends;
  auto presence = co_await probe_key_by_hsm_handle(hsm_connection, key_handle, session_handle);
  if (!presence) co_return Result(std::unexpected(std::move(presence.error())));
  if (*presence == KeyPresence::NoKey) co_return Result(std::nullopt);
  HsmKeyBuilder builder;
  builder.key_handle = key_handle;
  builder.hsm_connection(hsm_connection);
  builder.use_static_object_handle = use_static_object_handle;
  builder.hsm_session = asked_in;
  builder.ends_read = ends.stamp();
  auto key = co_await build(std::move(builder));
  if (!key && key.error().kind() == HsmKeyBuilderError::Kind::ObjectEnded) co_return Result(std::nullopt);
  if (!key) co_return Result(std::unexpected(FindSingleKeyError(FindSingleKeyError::Kind::Internal, core::Error(key.error()))));
  co_return Result(std::move(*key));
}

}  // namespace orvelant::keys
