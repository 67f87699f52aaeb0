// Out-of-band messages: what an HSM server sends of its own accord (cluster information, 85) and
// the answers no request waits for (the triple-DES persistent-key mitigation response, 108).
// One task per HSM connection attempt reads the queue both server connections feed.
//
// The persistent-key mitigation tracker: key handle -> HSM node id -> notifier. The key layer
// inserts a notifier (or joins the one already there) before it sends a mitigation request, and
// waits on it; the out-of-band task sets the outcome (success, or the firmware's failure), which
// wakes every waiter.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "orvelant/cluster/hsm_info.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/async/latch.h"
#include "orvelant/zeph1/key_cache.h"
#include "orvelant/zeph1/packet.h"


namespace orvelant::connection {

inline constexpr std::string_view kOutOfBandTarget =
    "orvelant_provider::zeph1::hsm_connection::server_connection::out_of_band";
inline constexpr uint8_t kClusterInfoMsgType = 85;
inline constexpr uint8_t kMitigationResponseMsgType = 108;
inline constexpr size_t kClusterInfoHeaderSize = 24;

using MitigationOutcome =
    std::expected<void, zeph1::persistent_key_mitigation::PersistentKeyMitigationResponseError>;

// The notifier of one mitigation: any number of waiters, all woken with its one outcome. The
// first outcome stays (a later reply changes nothing); a wait that starts after it returns it at
// once.
class MitigationNotifier {
 public:
  void complete(MitigationOutcome outcome);
  // Waits for complete() (or returns at once if it already came) and returns its outcome.
  asio::awaitable<MitigationOutcome> wait();
  // The outcome has come.
  bool done() const { return done_.is_set(); }

 private:
  std::mutex mu_;
  std::optional<MitigationOutcome> outcome_;  // guarded by mu_; set once, before done_
  util::async::Latch done_;
};

struct PersistentKeyMitigationResponseHandlingErrorKinds {
  static constexpr std::string_view kTypeName = "PersistentKeyMitigationResponseHandlingError";
  enum class Kind : uint8_t {
    TrackerAcquisitionFailed,  // inner
    ResponseProcessing,        // inner
    SenderNodeIdUnavailable,
    KeyHandleNotTracked,  // handle
    NodeNotTracked,       // handle, node id
  };
  static constexpr Kind kLast = Kind::NodeNotTracked;
  static constexpr KindRow kVariants[] = {
      detail::inner_row("TrackerAcquisitionFailed",
                        "Failed to acquire the persistent key mitigation tracker. Reason: {inner}"),
      detail::inner_row("ResponseProcessing", "Failed to process mitigation response. Reason: {inner}"),
      core::system_row("SenderNodeIdUnavailable", "Node Id of the sender is not available."),
      core::system_row("KeyHandleNotTracked",
                       "Persistent key mitigation tracker not found for key with hsm handle {}."),
      core::system_row("NodeNotTracked",
                       "Persistent key mitigation tracker not found for key with hsm handle {} on "
                       "node with ID {}."),
  };
};
using PersistentKeyMitigationResponseHandlingError =
    ErrorFamily<PersistentKeyMitigationResponseHandlingErrorKinds>;

// key handle -> node id -> notifier. Lookups share the lock; inserts and removals take it alone.
class PersistentKeyMitigationTracker {
 public:
  // Starts the background work of a new entry (the send and await tasks of one mitigation) for
  // its notifier. It must only start tasks, not wait for them: it runs under the tracker's lock.
  using StartTasks = std::function<void(const std::shared_ptr<MitigationNotifier>&)>;

  // The notifier of (key_handle, node_id). An entry there is joined: its notifier is returned and
  // `start_tasks` is released unused. Otherwise, under the same lock, a new notifier is made,
  // "Inserting a new mitigation notifier for key with hsm handle: " is logged (trace),
  // `start_tasks` starts its work, and the notifier is stored and returned. An entry is never
  // replaced, so one mitigation runs per key and node however many callers ask at once.
  std::shared_ptr<MitigationNotifier> insert_or_join(uint64_t key_handle, uint32_t node_id,
                                                     StartTasks start_tasks);
  // Removes the entry (and the key's map once empty).
  void remove(uint64_t key_handle, uint32_t node_id);
  // Removes every entry of the key (a tombstoned key is repaired nowhere).
  void remove_key(uint64_t key_handle);
  // Whether the key has an entry.
  bool contains(uint64_t key_handle) const;
  std::expected<std::shared_ptr<MitigationNotifier>, PersistentKeyMitigationResponseHandlingError>
  find(uint64_t key_handle, uint32_t node_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::unordered_map<uint32_t, std::shared_ptr<MitigationNotifier>>>
      map_;
};

struct GetPersistentKeyMitigationTrackerErrorKinds {
  static constexpr std::string_view kTypeName = "GetPersistentKeyMitigationTrackerError";
  enum class Kind : uint8_t { TrackerUnavailable };
  static constexpr Kind kLast = Kind::TrackerUnavailable;
  static constexpr KindRow kVariants[] = {
      core::system_row("TrackerUnavailable", "Persistent key mitigation tracker is unavailable."),
  };
};
using GetPersistentKeyMitigationTrackerError = ErrorFamily<GetPersistentKeyMitigationTrackerErrorKinds>;

// The handler's errors are those of the cluster records.
using cluster::GetConnectionPoolError;
using cluster::HandleClusterInfoMessageError;

// What the out-of-band task needs of the connection pool (the pool implements it).
class MitigationTrackerSource {
 public:
  virtual ~MitigationTrackerSource() = default;
  virtual std::expected<std::shared_ptr<PersistentKeyMitigationTracker>,
                        GetPersistentKeyMitigationTrackerError>
  get_persistent_key_handle_mitigation_tracker_arc() const = 0;
};

// The cluster message handler as the out-of-band task sees it.
class ClusterMessageReceiver {
 public:
  virtual ~ClusterMessageReceiver() = default;
  virtual std::string debug() const = 0;
  virtual asio::awaitable<std::expected<void, HandleClusterInfoMessageError>>
  handle_cluster_info_message(cluster::ClusterInfo cluster_info) = 0;
  virtual asio::awaitable<
      std::expected<std::shared_ptr<MitigationTrackerSource>, GetConnectionPoolError>>
  get_connection_pool_arc() = 0;
};

struct OutOfBandMessageHandlingErrorKinds {
  static constexpr std::string_view kTypeName = "OutOfBandMessageHandlingError";
  enum class Kind : uint8_t { PayloadTooSmall, MessageConversion /* text */, InternalFailure };
  static constexpr Kind kLast = Kind::InternalFailure;
  static constexpr KindRow kVariants[] = {
      core::system_row("PayloadTooSmall", "Unable to read payload. Cluster Info payload is too small."),
      core::system_row("MessageConversion", "{}"),
      detail::inner_row("InternalFailure",
                        "Internal failure while handling out of band message. Error: {inner}"),
  };
};
using OutOfBandMessageHandlingError = ErrorFamily<OutOfBandMessageHandlingErrorKinds>;

// What the out-of-band task needs of its HSM: the node id, and the conversion of a cluster
// information message (its 24-byte header and its record area) for the handler.
class OutOfBandContext {
 public:
  virtual ~OutOfBandContext() = default;
  virtual asio::awaitable<std::optional<uint32_t>> node_id() const = 0;
  virtual asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>> handle_cluster_info(
      ClusterMessageReceiver& handler, std::span<const uint8_t> header, std::span<const uint8_t> records) = 0;
};

// One message: 85 to the handler, 108 to the tracker, anything else logged and dropped.
asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>> handle_oob_response(
    const std::shared_ptr<ClusterMessageReceiver>& handler, OutOfBandContext& context,
    zeph1::HsmResponse response);
// The mitigation response against a tracker; `sender_node_id` is the receiving HSM's node id.
// The notifier gets the outcome (success or the firmware's failure) before it is woken.
std::expected<void, PersistentKeyMitigationResponseHandlingError>
handle_3des_persistent_key_mitigation_response_inner(const PersistentKeyMitigationTracker& tracker,
                                                     const zeph1::HsmResponse& response,
                                                     std::optional<uint32_t> sender_node_id);

// The task: handles messages one at a time until every sender is gone.
asio::awaitable<void> out_of_band_task(std::shared_ptr<ClusterMessageReceiver> handler,
                                       std::shared_ptr<OutOfBandContext> context,
                                       util::async::Receiver<zeph1::HsmResponse> queue);

}  // namespace orvelant::connection
