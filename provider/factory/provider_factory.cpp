/*
 * Creates cluster connections from JSON, either one or a list, and plugs the session layer's
 * functions into the options the caller left empty. Both routes end in the same coroutine, which
 * fills those hooks before it creates the connection; the list route reaches it through a builder
 * that takes one JSON element at a time. The JSON is passed by reference all the way down, so the
 * caller must keep it alive until the returned awaitable has finished.
 */
#include "orvelant/factory/provider_factory.h"

#include "orvelant/session/authentication.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/session/session.h"

namespace orvelant::factory {

namespace {

// The coroutines behind the entry points, which only forward their arguments as rvalues: g++ 12
// copies a temporary argument (a default `{}` included) into a coroutine's by-value parameter
// bitwise and then destroys both.
asio::awaitable<std::expected<std::shared_ptr<cluster::VorlinConnection>, core::Error>>
create_vorlin_connection_from(const nlohmann::json& element, core::SdkVersion sdk_version,
                              bool management_only, cluster::VorlinConnectionOptions options) {
  using Result = std::expected<std::shared_ptr<cluster::VorlinConnection>, core::Error>;
  // A hook the caller has set stays: with only login given, make_session and back_in_service still
  // get the session layer's functions. This has to come before create, which takes the options by
  // move.
  if (!options.make_session) options.make_session = session::make_vorlin_session;
  if (!options.login) options.login = session::relogin_hsm;
  if (!options.back_in_service) options.back_in_service = session::hsm_back_in_service;
  auto conn = co_await cluster::VorlinConnection::create(element, std::move(sdk_version),
                                                         management_only, std::move(options));
  if (!conn) co_return Result(std::unexpected(core::Error(std::move(conn).error())));
  co_return Result(std::move(*conn));
}

asio::awaitable<
    std::expected<std::vector<ProviderConnectionResult>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from(const nlohmann::json& clusters, core::SdkVersion sdk_version,
                                 cluster::VorlinConnectionOptions options) {
  ClusterBuilder<cluster::VorlinConnection> builder =
      [options](const nlohmann::json& element, core::SdkVersion sdk, bool management_only) {
        // The builder can run more than once, so the captured options stay intact and each call
        // moves from a copy of its own. The lambda is no coroutine itself: the copy moves into the
        // parameter of the one it calls, and nothing there refers back to the captures.
        auto own = options;
        return create_vorlin_connection_from(element, std::move(sdk), management_only, std::move(own));
      };
  // The explicit template argument picks the generic function that takes a builder, not the
  // overloads of the same name below.
  co_return co_await create_provider_connections_from_json<cluster::VorlinConnection>(
      clusters, std::move(sdk_version), std::move(builder));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<cluster::VorlinConnection>, core::Error>>
zeph1::create_vorlin_connection(const nlohmann::json& element, core::SdkVersion sdk_version,
                                bool management_only, cluster::VorlinConnectionOptions options) {
  return create_vorlin_connection_from(element, std::move(sdk_version), management_only,
                                       std::move(options));
}

asio::awaitable<
    std::expected<std::vector<ProviderConnectionResult>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from_json(const nlohmann::json& clusters, core::SdkVersion sdk_version,
                                      cluster::VorlinConnectionOptions options) {
  return create_provider_connections_from(clusters, std::move(sdk_version), std::move(options));
}

asio::awaitable<
    std::expected<std::vector<ProviderConnectionResult>, CreateProviderConnectionFromJsonError>>
create_provider_connections_from_json(const nlohmann::json& clusters, core::SdkVersion sdk_version) {
  // The temporary goes to a plain function, which passes it on as an rvalue of its named
  // parameter, so no coroutine receives the temporary itself.
  return create_provider_connections_from_json(clusters, std::move(sdk_version),
                                               cluster::VorlinConnectionOptions{});
}

}  // namespace orvelant::factory
