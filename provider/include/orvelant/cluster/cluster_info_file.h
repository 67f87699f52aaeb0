// The cluster-information file: the cluster's membership as a JSON document, replaced whole on
// every change (a temporary file in the same directory, flushed, then renamed over the old one,
// so a reader never sees a partial document).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvelant/core/common_errors.h"

namespace orvelant::cluster {


struct ClusterInfoSaveToFileErrorKinds {
  static constexpr std::string_view kTypeName = "ClusterInfoSaveToFileError";
  enum class Kind : uint8_t {
    FileWriteFailed,          // path, system error text
    JsonSerializationFailed,  // error text
    ZoneIdNotSet,
    NodeIdNotSet,
  };
  static constexpr Kind kLast = Kind::NodeIdNotSet;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("FileWriteFailed", "Failed to save to {} due to: {}"),
      core::system_row("JsonSerializationFailed", "Error serializing to JSON: {}"),
      core::system_row("ZoneIdNotSet", "HSM does not have zone id set yet."),
      core::system_row("NodeIdNotSet", "HSM does not have a node ID yet."),
  };
};
using ClusterInfoSaveToFileError = core::ErrorFamily<ClusterInfoSaveToFileErrorKinds>;

// One HSM as the file lists it (the values read from its HsmInfo).
struct ClusterInfoServer {
  std::string hostname;
  uint16_t port = 0;
  std::optional<uint32_t> zone_id;
  std::optional<uint32_t> node_id;
  bool enabled = true;
};

// {"servers": {"zones": [{"Zoneid": z, "server_list": [...]}, ...]}, "version": v}; every HSM
// object holds "enabled" ("yes"/"no"), "hostname", "nodeid" and "port". Zones in ascending order,
// HSMs of a zone in list order. Fails on the first HSM without zone id, then node id.
std::expected<nlohmann::json, ClusterInfoSaveToFileError> cluster_info_document(
    uint32_t version, std::span<const ClusterInfoServer> servers);

// The pretty form: two spaces per level, ": " after names, no final line break.
std::expected<std::string, ClusterInfoSaveToFileError> render_cluster_info(
    const nlohmann::json& document);

// Replaces `path` with `bytes`: written to a new file beside it, flushed to disk, renamed over it.
std::expected<void, ClusterInfoSaveToFileError> replace_file_contents(const std::string& path,
                                                                      std::string_view bytes);

// The three steps together.
std::expected<void, ClusterInfoSaveToFileError> save_cluster_info_to_file(
    const std::string& path, uint32_t version, std::span<const ClusterInfoServer> servers);

}  // namespace orvelant::cluster
