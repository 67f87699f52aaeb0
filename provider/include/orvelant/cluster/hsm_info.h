// One HSM of a cluster (address, port, node id, zone id, enabled flag) and the content of a
// cluster-information message (a version and the cluster's HSMs), read from its wire form.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/core/common_errors.h"

namespace orvelant::cluster {

inline constexpr std::string_view kClusterInfoTarget = "orvelant_provider::zeph1::common::cluster_info";

// Copies share the node id and zone id, so an id learnt through one copy is seen by every copy.
// Equality and hash cover host name and port only.
class HsmInfo {
 public:
  static constexpr size_t kRecordSize = 148;
  static constexpr size_t kHostnameField = 128;

  HsmInfo(std::string hostname, uint16_t port, std::optional<uint32_t> zone_id,
          std::optional<uint32_t> node_id, bool enabled);
  // One 148-byte record of a cluster-information message; the error is a text.
  static std::expected<HsmInfo, std::string> try_from(std::span<const uint8_t> record);

  const std::string& hostname() const { return hostname_; }
  uint16_t port() const { return port_; }
  bool enabled() const { return enabled_; }
  std::optional<uint32_t> node_id() const;
  std::optional<uint32_t> zone_id() const;
  void update_node_id(uint32_t v);
  void update_zone_id(uint32_t v);
  // Runs `then` with the zone id and the node id once both are known: at once (on the calling
  // thread) when they are, else on the thread whose update makes them so. Nothing runs for an HSM
  // whose ids never come. (`then` must not hold a copy of this HsmInfo: it would keep itself.)
  void when_ids_known(std::function<void(uint32_t zone_id, uint32_t node_id)> then) const;
  // HSM { IP: "<host>", Port: <port> }
  std::string debug() const;
  bool operator==(const HsmInfo& o) const { return hostname_ == o.hostname_ && port_ == o.port_; }

 private:
  struct Cells {
    mutable std::mutex mu;
    std::optional<uint32_t> zone_id;
    std::optional<uint32_t> node_id;
    std::vector<std::function<void(uint32_t, uint32_t)>> waiting;  // for both ids, guarded by mu
  };
  using Waiters = std::vector<std::function<void(uint32_t, uint32_t)>>;
  // The waiters to run now that an id was updated (none until both are known).
  static Waiters take_if_known(Cells& c);
  std::string hostname_;
  uint16_t port_;
  std::shared_ptr<Cells> cells_;
  bool enabled_;
};

struct HsmInfoHash {
  size_t operator()(const HsmInfo& h) const {
    return std::hash<std::string>()(h.hostname()) * 31 + h.port();
  }
};

struct ClusterInfoCreationErrorKinds {
  static constexpr std::string_view kTypeName = "ClusterInfoCreationError";
  enum class Kind : uint8_t { InvalidHsmCount, InvalidClusterInfoPayload, HsmInfoCreationFailure, InvalidClusterVersion };
  static constexpr Kind kLast = Kind::InvalidClusterVersion;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("InvalidHsmCount", "{}"),
      core::system_row("InvalidClusterInfoPayload", "Invalid ClusterInfo payload. Error: {}"),
      core::system_row("HsmInfoCreationFailure", "Failed to create server info. Error: {}", true),
      core::system_row("InvalidClusterVersion", "Invalid cluster version {} found. Unable to convert to u32."),
  };
};
using ClusterInfoCreationError = core::ErrorFamily<ClusterInfoCreationErrorKinds>;

struct ConnectionPoolTerminatedKinds {
  enum class Kind : uint8_t { ConnectionPoolTerminated };
  static constexpr Kind kLast = Kind::ConnectionPoolTerminated;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("ConnectionPoolTerminated", "Underlying ConnectionPool was terminated"),
  };
};
struct HandleClusterInfoMessageErrorKinds : ConnectionPoolTerminatedKinds {
  static constexpr std::string_view kTypeName = "HandleClusterInfoMessageError";
};
struct GetConnectionPoolErrorKinds : ConnectionPoolTerminatedKinds {
  static constexpr std::string_view kTypeName = "GetConnectionPoolError";
};
using HandleClusterInfoMessageError = core::ErrorFamily<HandleClusterInfoMessageErrorKinds>;
using GetConnectionPoolError = core::ErrorFamily<GetConnectionPoolErrorKinds>;

struct ClusterInfo {
  static constexpr size_t kHeaderSize = 24;
  uint32_t version = 0;
  std::vector<HsmInfo> hsm_infos;  // message order, the receiving HSM first

  // The payload of a cluster-information message split after its 24-byte header; `sender` is
  // the HSM whose connection received it.
  static std::expected<ClusterInfo, ClusterInfoCreationError> from_cluster_info_message(
      std::span<const uint8_t> header, std::span<const uint8_t> records, const HsmInfo& sender);
  // The same from the whole payload (at least 24 bytes).
  static std::expected<ClusterInfo, ClusterInfoCreationError> from_payload(
      std::span<const uint8_t> payload, const HsmInfo& sender);
};

}  // namespace orvelant::cluster
