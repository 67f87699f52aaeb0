// The factory's entry point for the provider: every cluster of the `clusters` block becomes a
// provider connection (VorlinConnection) or that cluster's error.
#pragma once

#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/factory/factory.h"

namespace orvelant::factory {

using ProviderConnectionResult = ClusterResult<cluster::VorlinConnection>;

asio::awaitable<
    std::expected<std::vector<ProviderConnectionResult>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from_json(const nlohmann::json& clusters, core::SdkVersion sdk_version,
                                      cluster::VorlinConnectionOptions options);
// With the default options (an overload rather than a default argument: see VorlinConnection).
asio::awaitable<
    std::expected<std::vector<ProviderConnectionResult>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from_json(const nlohmann::json& clusters, core::SdkVersion sdk_version);

namespace zeph1 {
// One cluster of type zeph1.
asio::awaitable<std::expected<std::shared_ptr<cluster::VorlinConnection>, core::Error>>
create_vorlin_connection(const nlohmann::json& element, core::SdkVersion sdk_version,
                         bool management_only, cluster::VorlinConnectionOptions options);
}  // namespace zeph1

}  // namespace orvelant::factory
