// One cluster's configuration: the `clusters` block's readers and the values they produce
// (TLS material, address translation, the request time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orvelant/cluster/hsm_info.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/util/secret.h"

namespace orvelant::cluster {

inline constexpr std::string_view kConfigUtilsTarget = "orvelant_provider::zeph1::connection::config_utils";

// A cluster's TLS material. The private key lives in wiped memory and never prints.
struct AuthenticationData {
  std::string hsm_ca_file;
  std::optional<std::filesystem::path> ca_cert_path;
  std::optional<std::string> client_certificate;
  std::optional<util::SecretString> client_private_key;

  static AuthenticationData create(std::optional<std::string> ca_cert_path, std::string hsm_ca_file,
                                   std::optional<std::string> client_certificate,
                                   std::optional<util::SecretString> client_private_key);
  // Every field; the private key as "<redacted>".
  std::string debug() const;
};

enum class AddressTranslation : uint8_t { Passthrough = 0, Strict = 1, Loose = 2 };

struct NetworkDataError {
  enum class Kind : uint8_t { AddressNotMapped, InvalidAddressFormat, HostnameTooLong, InvalidPort };
  Kind kind;
  std::string text;  // the host name, the whole text, the host text or the port text
};

struct NetworkAddress {
  static constexpr size_t kMaxHostname = 254;
  std::optional<std::string> hostname;
  std::optional<uint16_t> port;
  // "host", "host:port", ":port" or "host:".
  static std::expected<NetworkAddress, NetworkDataError> from_string(std::string_view text);
  bool operator==(const NetworkAddress&) const = default;
};

struct NetworkData {
  AddressTranslation mode = AddressTranslation::Passthrough;
  std::unordered_map<std::string, NetworkAddress> address_map;

  static NetworkData create(AddressTranslation mode,
                            std::optional<std::unordered_map<std::string, NetworkAddress>> map = std::nullopt);
  std::expected<std::string, NetworkDataError> lookup_hostname(const std::string& host) const;
  std::expected<uint16_t, NetworkDataError> lookup_port(const std::string& host, uint16_t port) const;
};

struct OperationConfiguration {
  std::chrono::steady_clock::duration timeout;
  static OperationConfiguration create(std::chrono::steady_clock::duration t) { return {t}; }
  // 20 s: connection attempts and start-up requests.
  static OperationConfiguration zeph1_default() { return {std::chrono::seconds(20)}; }
};

struct VorlinProviderInitializationErrorKinds {
  static constexpr std::string_view kTypeName = "VorlinProviderInitializationError";
  enum class Kind : uint8_t {
    InvalidConfigurationType,   // text
    JsonParseError,
    InvalidConfigurationMap,    // text
    MissingConfigurationKey,    // key
    InvalidConfigurationValue,  // key, value text
    InvalidConfigurationPath,   // key, path, reason
    InitializationError,        // inner
  };
  static constexpr Kind kLast = Kind::InitializationError;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("InvalidConfigurationType", "Provided configuration type is invalid: {}"),
      core::caller_row("JsonParseError", "Failed to read JSON map"),
      core::caller_row("InvalidConfigurationMap", "Provided configuration map is invalid: {}"),
      core::caller_row("MissingConfigurationKey", "Configuration key {} not found."),
      core::caller_row("InvalidConfigurationValue", "Config key {} has invalid value {}"),
      core::caller_row("InvalidConfigurationPath",
                       "Could not read configuration-referenced file {} at location {}: {}"),
      core::wraps_error("InitializationError"),
  };
};
using VorlinProviderInitializationError = core::ErrorFamily<VorlinProviderInitializationErrorKinds>;

// The readers of one cluster's configuration (a JSON object). Each returns its first error.
namespace config_utils {

template <typename T>
using Result = std::expected<T, VorlinProviderInitializationError>;
using Json = nlohmann::json;

Result<void> contains_key(const Json& object, std::string_view key);
Result<std::string> get_string(const Json& object, std::string_view key);
Result<int64_t> get_i64(const Json& object, std::string_view key);
Result<bool> get_bool(const Json& object, std::string_view key);
Result<const Json*> get_object(const Json& object, std::string_view key);
Result<std::optional<std::string>> get_string_maybe(const Json& object, std::string_view key);
// InvalidConfigurationValue(key, the value as compact JSON), logged at error level.
VorlinProviderInitializationError invalid_config_value(const Json& object, std::string_view key);
// `options` absent or not an object, or the key missing: absent.
Result<std::optional<std::string>> get_configuration_option_string(const Json* options, std::string_view key);
Result<std::optional<uint64_t>> get_configuration_option_u64(const Json* options, std::string_view key);
Result<std::optional<bool>> get_configuration_option_bool(const Json* options, std::string_view key);
// A secret option (a password): a non-empty string, copied into wiping storage. A value of
// another type, or an empty one, is refused without showing it.
Result<std::optional<util::SecretString>> get_configuration_option_secret(const Json* options,
                                                                          std::string_view key);
// The options read by get_configuration_option_secret.
inline constexpr std::string_view kSecretOptionKeys[] = {"initial_admin_password"};
// A configuration (or any part of one) as compact JSON for a log record: the value of every
// member named in kSecretOptionKeys, at any depth, shows as "<redacted>".
std::string loggable_text(const Json& value);
Result<std::optional<std::string>> read_file_to_string_maybe(const std::optional<std::string>& path,
                                                             std::string_view key);
// The same for a secret file (the client key): read straight into wiping storage.
Result<std::optional<util::SecretString>> read_secret_file_maybe(const std::optional<std::string>& path,
                                                                 std::string_view key);
Result<AuthenticationData> get_authentication_data(const Json& cluster);
Result<NetworkData> get_network_data(const Json& cluster);
// The enabled servers, in no defined order.
Result<std::vector<HsmInfo>> get_hsm_info_list(const Json& cluster);
Result<void> validate_timeout_value(uint64_t seconds);

}  // namespace config_utils

}  // namespace orvelant::cluster
