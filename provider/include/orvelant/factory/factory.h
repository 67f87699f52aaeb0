// The provider factory: the `clusters` block of the provider configuration turned into one
// provider connection, or the reason it could not be built, per cluster.
#pragma once

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelant/cluster/config.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/connection.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::factory {

inline constexpr std::string_view kFactoryTarget = "orvelant_provider::factory";
inline constexpr std::string_view kZeph1Target = "orvelant_provider::zeph1";

enum class ProviderType : uint8_t { Zeph1 };
// "Zeph1"
std::string_view debug(ProviderType t);
// The type words a configuration may name, joined by commas: "zeph1".
std::string supported_provider_types();

struct ProviderInitializationErrorKinds {
  static constexpr std::string_view kTypeName = "ProviderInitializationError";
  enum class Kind : uint8_t {
    MissingClusterType,      // key, value (compact JSON)
    ExpectedJsonDictionary,  // value (debug rendering)
    ClusterProviderError,    // the cluster's error
    InvalidValue,            // key, value (debug rendering)
    ClusterTypeNotString,    // key, value (compact JSON)
    UnknownClusterType,      // type word, supported words
  };
  static constexpr Kind kLast = Kind::UnknownClusterType;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("MissingClusterType",
                       "Missing cluster type (key:'{}') in the cluster configuration: {}"),
      core::caller_row("ExpectedJsonDictionary", "Expected JSON dictionary. Found: {}"),
      core::wraps_error("ClusterProviderError"),
      core::caller_row("InvalidValue", "Invalid Configuration Value for '\"{}\"'. Found: '{}'"),
      core::caller_row("ClusterTypeNotString",
                       "Cluster type (key:'{}') is expected to be string in {}"),
      core::caller_row("UnknownClusterType",
                       "Unknown cluster type '{}'. Supporter cluster types: '{}'"),
  };
};
using ProviderInitializationError = core::ErrorFamily<ProviderInitializationErrorKinds>;

struct CreateProviderConnectionFromJsonErrorKinds {
  static constexpr std::string_view kTypeName = "CreateProviderConnectionFromJsonError";
  enum class Kind : uint8_t { ExpectedJsonArray /* value */, RuntimeNotInitialized };
  static constexpr Kind kLast = Kind::RuntimeNotInitialized;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("ExpectedJsonArray", "Expected JsonArray. Found {}"),
      core::system_row("RuntimeNotInitialized",
                       "Runtime is not initialized when creating provider connection"),
  };
};
using CreateProviderConnectionFromJsonError =
    core::ErrorFamily<CreateProviderConnectionFromJsonErrorKinds>;

// The debug rendering of a JSON value in error texts: its compact form with the kind named,
// e.g. String("x"), Number(5), Object {"a":1}.
std::string json_debug(const nlohmann::json& value);

// The type named by a cluster object's `type` (ASCII letters lower-cased before comparing).
std::expected<ProviderType, ProviderInitializationError> get_cluster_provider_type(
    const nlohmann::json& cluster);

// One cluster's provider connection, or the cluster's own error.
template <typename Conn>
using ClusterResult = std::expected<std::shared_ptr<Conn>, ProviderInitializationError>;
// The set-up of one cluster of a known type: from the element, the SDK version and
// `management_only`.
template <typename Conn>
using ClusterBuilder =
    std::function<asio::awaitable<std::expected<std::shared_ptr<Conn>, core::Error>>(
        const nlohmann::json& element, core::SdkVersion sdk_version, bool management_only)>;

// One cluster: the element must be an object naming a known type; then that type's set-up.
template <typename Conn>
asio::awaitable<ClusterResult<Conn>> create_cluster_from_configuration_object(
    nlohmann::json element, core::SdkVersion sdk_version, bool management_only,
    ClusterBuilder<Conn> zeph1_builder) {
  using K = ProviderInitializationError::Kind;
  if (!element.is_object()) {
    ORV_ERROR(kFactoryTarget, "Each element of clusters config must be a json dictionary");
    co_return std::unexpected(ProviderInitializationError(K::ExpectedJsonDictionary,
                                                          {core::Arg::name(json_debug(element))}));
  }
  auto type = get_cluster_provider_type(element);
  if (!type) co_return std::unexpected(std::move(type).error());
  ORV_DEBUG(kFactoryTarget, "Instantiating cluster provider of type {}", debug(*type));
  switch (*type) {
    case ProviderType::Zeph1:
      break;
  }
  ORV_TRACE(kZeph1Target, "Cluster Configuration: {}", cluster::config_utils::loggable_text(element));
  auto conn = co_await zeph1_builder(element, std::move(sdk_version), management_only);
  if (!conn) {
    co_return std::unexpected(
        ProviderInitializationError(K::ClusterProviderError, std::move(conn).error()));
  }
  co_return std::move(*conn);
}

// Every element of `clusters`, set up at the same time; results in the elements' order. Only a
// `clusters` value that is not an array fails the call (its text, which reaches the caller, with
// its passwords hidden).
template <typename Conn>
asio::awaitable<
    std::expected<std::vector<ClusterResult<Conn>>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from_json(const nlohmann::json& clusters, core::SdkVersion sdk_version,
                                      ClusterBuilder<Conn> zeph1_builder) {
  if (!clusters.is_array()) {
    ORV_ERROR(kFactoryTarget, "clusters must be a json array");
    co_return std::unexpected(CreateProviderConnectionFromJsonError(
        CreateProviderConnectionFromJsonError::Kind::ExpectedJsonArray,
        {core::Arg::name(cluster::config_utils::loggable_text(clusters))}));
  }
  ORV_DEBUG(kFactoryTarget, "Found {} element(s) in clusters array", clusters.size());
  ORV_DEBUG(kFactoryTarget, "Instantiating cluster providers");
  std::vector<asio::awaitable<ClusterResult<Conn>>> setups;
  setups.reserve(clusters.size());
  for (const auto& element : clusters) {
    setups.push_back(
        create_cluster_from_configuration_object<Conn>(element, sdk_version, false, zeph1_builder));
  }
  auto results = co_await util::async::join_all(std::move(setups));
  ORV_DEBUG(kFactoryTarget, "Finished instantiating cluster providers");
  co_return results;
}

}  // namespace orvelant::factory
