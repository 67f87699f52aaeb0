// Messages a client daemon sends to tell the cluster about its own cluster operations: key
// pushes (4, 5, 7, 9, a key record), key operation done (19, header only) and a critical cluster
// error (18, the 280-byte record of per-node results). They are recorded in the trace (the
// payload in "data"). A daemon's pushes carry request id 0 and are taken silently; a key addition
// (4) or key tombstone (7) that carries a request id of its own is a provider waiting for its
// matched reply, and gets a header-only reply of the same message type, status 0, the id echoed.
// Key operation done (19) is never answered. A request to refresh a triple-DES key whose
// usage ran out (20: key handle and the request's time, 24 bytes) is answered by the completion
// message 108 echoing those 24 bytes (status 0; a fault may delay or replace it), and
// the key's triple-DES usage on this node starts again.
#include "connection.h"
#include "hsm_sim/codes.h"
#include "key_store.h"
#include "orv/bytes.h"

namespace hsm_sim {

const std::array<uint8_t, 6> kClusterNoticeTypes = {4, 5, 7, 9, 18, 19};

std::optional<std::vector<uint8_t>> Connection::on_cluster_notice(const Header& h, std::span<const uint8_t> payload,
                                                                  TraceEntry& t, const std::optional<Fault>& /*f*/) {
  t.data.assign(payload.begin(), payload.end());
  const bool answered_type = h.msg_type == kKeyAdditionNotice || h.msg_type == kKeyTombstoneNotice;
  if (!answered_type || h.inconnid == 0) return std::nullopt;
  return build_message(reply_header(h, 0, 0), {});
}

std::optional<std::vector<uint8_t>> Connection::on_3des_mitigation(const Header& h, std::span<const uint8_t> payload,
                                                                   TraceEntry& t, const std::optional<Fault>& /*f*/) {
  constexpr size_t kInfo = 24;
  t.data.assign(payload.begin(), payload.end());
  if (payload.size() != kInfo) return error_reply(h, rc::kInvalidInput, t);
  // The key starts its triple-DES usage again on this node.
  const uint64_t key = orv::get_le64(payload.data());
  node_.core().inspect([key](NodeState& st) { keys::Des3Usage::of(st).refresh(key); });
  Header r = reply_header(h, 0, kInfo);
  r.msg_type = kDes3MitigationDone;
  return build_message(r, payload);
}

}  // namespace hsm_sim
