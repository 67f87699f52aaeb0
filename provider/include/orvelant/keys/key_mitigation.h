// Key renewal for triple-DES. An HSM counts the triple-DES records a key has served and, past its
// limit, refuses the key with "too many records" until the key is renewed there:
//
//   token key    the provider asks the HSM's server to renew it (message 20 on the cryptographic
//                connection); the server answers later, out of band (108). One request per key
//                and HSM is outstanding at a time: a send task sends it, an await task waits for
//                the answer (at most KeyTimings::persistent_mitigation_reply_limit) and then
//                forgets the request. The caller does not wait for either.
//   session key  the provider renews it itself: it extracts the key's masked object from its HSM
//                and inserts it there again. The repair is one shared computation in the key's
//                operation tracker: concurrent callers join it and all see its one result; it
//                holds the tracker's write lock, so it waits for the triple-DES requests under
//                way (they hold the read lock) and keeps new ones out.
//
// Every triple-DES request and key check runs through
// do_des3_operation_under_crypto_operation_tracking.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/keys/ephemeral_keys.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/mitigation_errors.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

inline constexpr std::string_view kKeyMitigationTarget = "orvelant_provider::zeph1::object::key";

// Renews the key on the HSM of `connection` (see above). A token key: starts the request unless
// one is outstanding and returns at once. A session key: runs (or joins) the repair and waits for
// it; a failed repair is logged ("Mitigation failed. Reason: ...") and not returned.
asio::awaitable<std::expected<void, MitigateKeyError>> initiate_key_mitigation(
    const HsmKey& key, std::shared_ptr<cluster::VorlinSession> session, cluster::HsmConnectionPtr connection);

// The session key's operation tracker (KeyUnavailable when it has none, GetProviderConnection
// when the provider connection is gone).
asio::awaitable<std::expected<std::shared_ptr<OperationTracker>, OperationTrackerError>> find_operation_tracker(
    uint64_t key_handle, const std::shared_ptr<cluster::VorlinSession>& session);

// Runs `operation` (a callable returning asio::awaitable<T>) under the key's operation tracking
// and returns its result unchanged. A token key runs it directly. A session key runs it under
// the read lock of its tracker, so that a repair of the key (which takes the write lock) waits
// for it and it waits for a repair.
//
// Only the one request may run inside: the operation must never wait for a mitigation of the same
// key, nor sleep between attempts. A repair waits for the write lock while the caller would hold
// the read lock and wait for the repair: a deadlock. Retries therefore leave the tracking between
// attempts and call initiate_key_mitigation outside it.
template <typename Operation>
auto do_des3_operation_under_crypto_operation_tracking(const HsmKey& key,
                                                        std::shared_ptr<cluster::VorlinSession> session,
                                                        Operation operation)
    -> asio::awaitable<std::expected<typename std::invoke_result_t<Operation&>::value_type, OperationTrackerError>> {
  using T = typename std::invoke_result_t<Operation&>::value_type;
  using Result = std::expected<T, OperationTrackerError>;
  if (key.persistent()) co_return Result(std::in_place, co_await operation());
  const uint64_t handle = key.hsm_handle();
  ORV_TRACE(kKeyMitigationTarget, "Performing crypto operation for key with hsm_handle with tracker: {}", handle);
  auto tracker = co_await find_operation_tracker(handle, session);
  if (!tracker) co_return Result(std::unexpected(std::move(tracker).error()));
  auto guard = co_await (*tracker)->lock.async_read(asio::use_awaitable);
  Result result(std::in_place, co_await operation());
  co_return result;
}

}  // namespace orvelant::keys
