#include "orvelant/factory/provider_factory.h"

namespace orvelant::factory {

asio::awaitable<std::expected<std::shared_ptr<cluster::VorlinConnection>, core::Error>>
zeph1::create_vorlin_connection(const nlohmann::json& element, core::SdkVersion sdk_version,
                                bool management_only, cluster::VorlinConnectionOptions options) {
  using Result = std::expected<std::shared_ptr<cluster::VorlinConnection>, core::Error>;
  auto conn = co_await cluster::VorlinConnection::create(element, std::move(sdk_version),
                                                         management_only, std::move(options));
  if (!conn) co_return Result(std::unexpected(core::Error(std::move(conn).error())));
  co_return Result(std::move(*conn));
}

asio::awaitable<
    std::expected<std::vector<ProviderConnectionResult>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from_json(const nlohmann::json& clusters, core::SdkVersion sdk_version,
                                      cluster::VorlinConnectionOptions options) {
  cluster::register_per_thread_clean_up();
  ClusterBuilder<cluster::VorlinConnection> builder =
      [options](const nlohmann::json& element, core::SdkVersion sdk, bool management_only) {
        return zeph1::create_vorlin_connection(element, std::move(sdk), management_only, options);
      };
  co_return co_await create_provider_connections_from_json<cluster::VorlinConnection>(
      clusters, std::move(sdk_version), std::move(builder));
}

}  // namespace orvelant::factory
