// Built while the cluster configuration's records are not part of the tree: a connection then
// exists only in its plain form, and these are never reached.
#include <cstdlib>

#include "hsm_glue.h"

namespace orvelant::connection::glue {

const cluster::HsmInfo& cluster_hsm_info(const Endpoint::Cluster&) { std::abort(); }
std::optional<uint32_t> cluster_node_id(const Endpoint::Cluster&) { std::abort(); }
asio::awaitable<void> cluster_update_ids(const Endpoint::Cluster&, uint32_t, uint32_t) { std::abort(); }
ServerLinkFactory cluster_server_links(const Endpoint::Cluster&, const ServerConnectSettings&) { std::abort(); }
std::shared_ptr<OutOfBandContext> cluster_out_of_band_context(const Endpoint::Cluster&) { std::abort(); }

}  // namespace orvelant::connection::glue
