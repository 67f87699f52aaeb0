// The provider configuration: one JSON file, read at start-up into the process-wide store CONFIG.
//
//   {"clusters": [...],                 the provider factory's block
//    "logging": {"log_type": "term"}}   the logging options (orvelant/sdk/logging_options.h)
//
// config::initialize_from_file(path) reads the file named by ORVELANT_CONFIG_FILENAME when that
// is set and not empty, else `path`, and replaces the store's content with the parsed value. A
// failed read leaves the store as it was: the earlier configuration stays in force. Blocks are
// handed out as deep copies, so no lock is held while a caller reads one.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/core/common_errors.h"

namespace orvelant::sdk {

inline constexpr std::string_view kConfigTarget = "orvelant_sdk_common::config";
inline constexpr std::string_view kSdkConfigTarget = "orvelant_sdk_common::config::sdk_config";
inline constexpr char kConfigFileVariable[] = "ORVELANT_CONFIG_FILENAME";

// The failure of one read. Every kind but the first names the path tried; Io also carries the
// I/O error's text, Json the JSON reader's. The texts of NotFound, PermissionDenied and Io are
// the error records the read writes.
struct InitializeConfigurationFromFileErrorKinds {
  static constexpr std::string_view kTypeName = "InitializeConfigurationFromFileError";
  enum class Kind : uint8_t { VariableNotUnicode, NotFound, PermissionDenied, Io, Json };
  static constexpr Kind kLast = Kind::Json;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("VariableNotUnicode", "ORVELANT_CONFIG_FILENAME is not valid Unicode"),
      core::caller_row("NotFound", "Config file, {}, was not found!"),
      core::caller_row("PermissionDenied", "Permission denied while reading, {}!"),
      // The I/O error's text, then the file it was met on.
      core::system_row("Io", "An error occurred while reading the config file, {1} ({0})"),
      core::caller_row("Json", "The config file {} is not valid JSON: {}"),
  };
};
using InitializeConfigurationFromFileError =
    core::ErrorFamily<InitializeConfigurationFromFileErrorKinds>;

struct SdkConfigInitializationErrorKinds {
  static constexpr std::string_view kTypeName = "SdkConfigInitializationError";
  enum class Kind : uint8_t { RetrievalFailed, UnsupportedClusterType /* text */, ClusterTypeMissing };
  static constexpr Kind kLast = Kind::ClusterTypeMissing;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("RetrievalFailed", "Error retrieving configuration"),
      core::caller_row("UnsupportedClusterType", "Unsupported cluster type {}"),
      core::caller_row("ClusterTypeMissing", "Cluster type not specified"),
  };
};
using SdkConfigInitializationError = core::ErrorFamily<SdkConfigInitializationErrorKinds>;

namespace config {

// Chooses the file (the variable, when set and not empty, wins over `path`), reads it as UTF-8,
// parses one JSON value of any kind and stores it. Failures are logged at error level (target
// kConfigTarget) as their texts above, the JSON reader's with its line and column; only the
// variable's is silent.
std::expected<void, InitializeConfigurationFromFileError> initialize_from_file(std::string path);

// Replaces the store's content with `value` (debug record of the whole configuration, its password
// options redacted).
void initialize_with_jsonvalue(nlohmann::json value);

// A copy of the top-level key `name`: nothing when the store is empty, holds no object or lacks
// the key; a key holding null gives a present null.
std::optional<nlohmann::json> get_config_block(std::string_view name);

}  // namespace config

// The provider-wide settings taken from the store: the `clusters` block.
class SdkConfig {
 public:
  // The `clusters` block, or RetrievalFailed (with an error record) when it is absent.
  static std::expected<SdkConfig, SdkConfigInitializationError> initialize();
  // For the provider factory; its content is not examined here.
  const nlohmann::json& cluster_configuration() const { return clusters_; }

 private:
  explicit SdkConfig(nlohmann::json clusters) : clusters_(std::move(clusters)) {}
  nlohmann::json clusters_;
};

}  // namespace orvelant::sdk
