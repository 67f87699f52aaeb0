// Messages a client daemon sends to tell the cluster about its own cluster operations: key
// pushes (4, 5, 7, 9, a key record), key operation done (19, header only) and a critical cluster
// error (18, the 280-byte record of per-node results). A node takes them silently: they are only
// recorded in its trace (the payload in "data"). A persistent-key mitigation request (20: the key
// handle, little-endian, and a zero time value) is answered with its own 24 bytes, which name the
// key the answer is about.
#include "connection.h"

#include "hsm_sim/codes.h"

namespace hsm_sim {

const std::array<uint8_t, 6> kClusterNoticeTypes = {4, 5, 7, 9, 18, 19};
constexpr size_t kKeyMitigationSize = 24;

std::optional<std::vector<uint8_t>> Connection::on_cluster_notice(const Header& /*h*/, std::span<const uint8_t> payload,
                                                                  TraceEntry& t, const std::optional<Fault>& /*f*/) {
  t.data.assign(payload.begin(), payload.end());
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> Connection::on_key_mitigation(const Header& h, std::span<const uint8_t> payload,
                                                                  TraceEntry& t, const std::optional<Fault>& /*f*/) {
  t.data.assign(payload.begin(), payload.end());
  if (payload.size() != kKeyMitigationSize) return error_reply(h, rc::kInvalidInput, t);
  return build_message(reply_header(h, 0, payload.size()), payload);
}

}  // namespace hsm_sim
