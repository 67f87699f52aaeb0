/*
 * Holds the address, ids and enabled flag of a cluster server, and decodes a cluster info payload
 * into a list of such servers. from_payload splits off the header, from_cluster_info_message
 * checks the version and count against the record bytes, and try_from decodes one record. Decoding
 * is all or nothing: one bad record fails the message. The ids sit in a block behind a mutex
 * because they may become known later; callbacks queued by when_ids_known run once both are set.
 */
#include "orvelant/cluster/hsm_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "orvelant/util/slice.h"

namespace orvelant::cluster {


// No lock is taken because nothing else can reach the new Cells yet. The block is held by
// shared_ptr, so a memberwise copy shares its ids and waiters.
HsmInfo::HsmInfo(std::string hostname, uint16_t port, std::optional<uint32_t> zone_id,
                 std::optional<uint32_t> node_id, bool enabled)
    : hostname_(std::move(hostname)), port_(port), cells_(std::make_shared<Cells>()), enabled_(enabled) {
  cells_->zone_id = zone_id;
  cells_->node_id = node_id;
}

// Each getter locks on its own, so calling both may pair ids from different moments;
// when_ids_known reads the two under one lock.
std::optional<uint32_t> HsmInfo::node_id() const {
  std::lock_guard lock(cells_->mu);
  return cells_->node_id;
}
std::optional<uint32_t> HsmInfo::zone_id() const {
  std::lock_guard lock(cells_->mu);
  return cells_->zone_id;
}
// The caller must hold the mutex of `c`. Exchanging the list for an empty one hands each waiter
// out once; while either id is unset they stay queued.
HsmInfo::Waiters HsmInfo::take_if_known(Cells& c) {
  if (!c.zone_id || !c.node_id) return {};
  return std::exchange(c.waiting, {});
}
void HsmInfo::update_node_id(uint32_t v) {
  Waiters run;
  uint32_t zone = 0;
  {
    std::lock_guard lock(cells_->mu);
    cells_->node_id = v;
    run = take_if_known(*cells_);
    // The 0 never reaches a waiter, since `run` is empty while the zone is unset. With node 7 set
    // first nothing runs; a later update_zone_id(3) then calls f(3, 7).
    zone = cells_->zone_id.value_or(0);
  }
  // Run after the lock is released, so that a waiter may call back into this object without
  // locking the same mutex again.
  for (auto& f : run) f(zone, v);
}
void HsmInfo::update_zone_id(uint32_t v) {
  Waiters run;
  uint32_t node = 0;
  {
    std::lock_guard lock(cells_->mu);
    cells_->zone_id = v;
    run = take_if_known(*cells_);
    node = cells_->node_id.value_or(0);
  }
  for (auto& f : run) f(v, node);
}
void HsmInfo::when_ids_known(std::function<void(uint32_t, uint32_t)> then) const {
  uint32_t zone = 0, node = 0;
  {
    std::lock_guard lock(cells_->mu);
    // Test and push share one lock; otherwise an update between them could miss the new waiter and
    // leave it queued.
    if (!cells_->zone_id || !cells_->node_id) {
      cells_->waiting.push_back(std::move(then));
      return;
    }
    zone = *cells_->zone_id;
    node = *cells_->node_id;
  }
  // With both ids known the callback runs at once, on the caller's thread; a queued one runs on
  // the thread of the completing update.
  then(zone, node);
}

std::string HsmInfo::debug() const {
  return fmt::format("HSM {{ IP: {}, Port: {} }}", core::Arg(hostname_).debug(), port_);
}

std::expected<HsmInfo, std::string> HsmInfo::try_from(std::span<const uint8_t> record) {
  if (record.size() != kRecordSize) {
    return std::unexpected(fmt::format("A server record is {} bytes, not {}.", record.size(), kRecordSize));
  }
  const auto name_field = record.first(kHostnameField);
  const auto zero = std::find(name_field.begin(), name_field.end(), uint8_t{0});
  // A host name that fills its field without a terminating zero byte is refused: the record is
  // malformed and nothing beyond the field is read as part of the name.
  if (zero == name_field.end()) {
    return std::unexpected(std::string(
        "Error converting hostname to string: no terminating zero byte within 128 bytes."));
  }
  std::string host(name_field.begin(), zero);
  if (!util::is_valid_utf8(std::span<const uint8_t>(name_field.begin(), zero))) {
    return std::unexpected(std::string(
        "Error converting hostname to string: the zero-terminated host name is not valid UTF-8."));
  }
  orv::WireReader r(record.subspan(kHostnameField));
  uint16_t port = 0, unused = 0;
  uint32_t node = 0, zone = 0;
  uint8_t enabled = 0;
  // The order of these reads is the record layout, little-endian after the host name: 2 + 2 + 4 +
  // 4 + 1 = 13 bytes. `unused` must still be read to keep the ids aligned.
  if (!r.u16le(port) || !r.u16le(unused) || !r.u32le(node) || !r.u32le(zone) || !r.u8(enabled)) {
    return std::unexpected(std::string("A server record is too short."));
  }
  // The ids are signed in the record: 0xFFFFFFFF reads as -1 and is refused rather than taken as a
  // huge id.
  const auto node_id = static_cast<int32_t>(node);
  const auto zone_id = static_cast<int32_t>(zone);
  if (node_id < 0) return std::unexpected(fmt::format("Error converting node_id {} to u32.", node_id));
  if (zone_id < 0) return std::unexpected(fmt::format("Error converting zone_id {} to u32.", zone_id));
  // The record has node before zone, but the constructor takes zone first; both are uint32_t, so a
  // swap would compile.
  return HsmInfo(std::move(host), port, static_cast<uint32_t>(zone_id), static_cast<uint32_t>(node_id),
                 enabled != 0);
}

std::expected<ClusterInfo, ClusterInfoCreationError> ClusterInfo::from_cluster_info_message(
    std::span<const uint8_t> header, std::span<const uint8_t> records, const HsmInfo& sender) {
  using K = ClusterInfoCreationError::Kind;
  // The sender leads the list and is not part of the header's count: a count of 2 needs two
  // records and gives three entries.
  std::vector<HsmInfo> list{sender};
  orv::WireReader r(header);
  uint32_t version_raw = 0, count_raw = 0;
  if (!r.u32le(version_raw) || !r.u32le(count_raw)) {
    return std::unexpected(ClusterInfoCreationError(
        K::InvalidClusterInfoPayload, {fmt::format("The header is {} bytes, less than 8.", header.size())}));
  }
  const auto version = static_cast<int32_t>(version_raw);
  const auto count = static_cast<int32_t>(count_raw);
  if (version < 0) {
    ORV_INFO(kClusterInfoTarget, "Invalid Cluster Info Version {}. Ignoring the cluster info message.", version);
    return std::unexpected(ClusterInfoCreationError(K::InvalidClusterVersion, {version}));
  }
  // Must come before the division below, which by itself would silently drop a partial record at
  // the end.
  if (auto whole = util::record_count(records.size(), HsmInfo::kRecordSize); !whole) {
    return std::unexpected(ClusterInfoCreationError(K::InvalidClusterInfoPayload, {whole.error().display()}));
  }
  // Refused before the cast to size_t, where -1 would turn into the largest value.
  if (count < 0) {
    return std::unexpected(ClusterInfoCreationError(
        K::InvalidHsmCount,
        {fmt::format("Cannot convert HSM count {} to usize: out of range integral type conversion attempted",
                     count)}));
  }
  const size_t n = records.size() / HsmInfo::kRecordSize;
  if (n != static_cast<size_t>(count)) {
    return std::unexpected(ClusterInfoCreationError(
        K::InvalidHsmCount,
        {fmt::format("When processing cluster info message, expected HSM count {}. found {}.", count, n)}));
  }
  for (size_t i = 0; i < n; ++i) {
    auto h = HsmInfo::try_from(records.subspan(i * HsmInfo::kRecordSize, HsmInfo::kRecordSize));
    if (!h) return std::unexpected(ClusterInfoCreationError(K::HsmInfoCreationFailure, {h.error()}));
    list.push_back(std::move(*h));
  }
  return ClusterInfo{static_cast<uint32_t>(version), std::move(list)};
}

std::expected<ClusterInfo, ClusterInfoCreationError> ClusterInfo::from_payload(
    std::span<const uint8_t> payload, const HsmInfo& sender) {
  // first() and subspan() need this check, as going past the end is undefined. A payload of
  // exactly the header size passes on an empty record span.
  if (payload.size() < kHeaderSize) {
    return std::unexpected(ClusterInfoCreationError(
        ClusterInfoCreationError::Kind::InvalidClusterInfoPayload,
        {fmt::format("Payload length {} is smaller than the header of {} bytes.", payload.size(), kHeaderSize)}));
  }
  return from_cluster_info_message(payload.first(kHeaderSize), payload.subspan(kHeaderSize), sender);
}

}  // namespace orvelant::cluster
