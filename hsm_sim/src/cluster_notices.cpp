// Messages a client daemon sends to tell the cluster about its own cluster operations: key
// pushes (4, 5, 7, 9, a key record), key operation done (19, header only) and a critical cluster
// error (18, the 280-byte record of per-node results). A node takes them silently: they are only
// recorded in its trace (the payload in "data").
#include "connection.h"

namespace hsm_sim {

const std::array<uint8_t, 6> kClusterNoticeTypes = {4, 5, 7, 9, 18, 19};

std::optional<std::vector<uint8_t>> Connection::on_cluster_notice(const Header& /*h*/, std::span<const uint8_t> payload,
                                                                  TraceEntry& t, const std::optional<Fault>& /*f*/) {
  t.data.assign(payload.begin(), payload.end());
  return std::nullopt;
}

}  // namespace hsm_sim
