#include "orvelant/keys/hsm_key.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/use_awaitable.hpp>

#include <functional>
#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

PersistentHsmKey::PersistentHsmKey(uint64_t hsm_handle, std::vector<uint32_t> available_nodes,
                                   std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle)
    : hsm_handle_(hsm_handle),
      key_data_(std::move(key_data)),
      use_static_object_handle_(use_static_object_handle),
      available_nodes_(available_nodes.begin(), available_nodes.end()) {}

bool PersistentHsmKey::add_available_node(uint32_t node_id) {
  std::lock_guard lock(mu_);
  return available_nodes_.insert(node_id).second;
}

std::vector<uint32_t> PersistentHsmKey::available_nodes() const {
  std::lock_guard lock(mu_);
  return {available_nodes_.begin(), available_nodes_.end()};
}

std::string PersistentHsmKey::debug() const {
  return fmt::format("PersistentHsmKey {{ hsm_handle: {}, available_nodes: [{}] }}", hsm_handle_,
                     fmt::join(available_nodes(), ", "));
}

namespace {

uint64_t current_hsm_session(const std::optional<HsmConnectionRef>& connection) {
  auto live = connection ? connection->lock() : nullptr;
  return live ? live->hsm_session() : 0;
}

}  // namespace

EphemeralHsmKey::EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection,
                                 std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle)
    : hsm_handle_(hsm_handle),
      key_data_(std::move(key_data)),
      use_static_object_handle_(use_static_object_handle),
      hsm_session_(current_hsm_session(hsm_connection)),
      hsm_connection_(std::move(hsm_connection)) {}

EphemeralHsmKey::~EphemeralHsmKey() {
  if (!release_) return;
  try {
    release_(ReleasedSessionKey{hsm_handle_, std::move(hsm_connection_), hsm_session_});
  } catch (const std::exception& e) {
    ORV_ERROR(kHsmKeyTarget, "IE000: Session key {} was not cleaned up: {}", hsm_handle_, e.what());
  }
}

asio::awaitable<void> EphemeralHsmKey::on_release(SessionKeyRelease release) {
  auto self = shared_from_this();
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  release_ = std::move(release);
}

asio::awaitable<std::optional<HsmConnectionRef>> EphemeralHsmKey::cleanup_hsm_connection_if_present(
    std::shared_ptr<connection::HsmConnection> connection) {
  auto self = shared_from_this();
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  auto recorded = hsm_connection_ ? hsm_connection_->lock() : nullptr;
  if (!recorded || !connection || !(*recorded == *connection)) co_return std::nullopt;
  std::optional<HsmConnectionRef> taken = std::exchange(hsm_connection_, std::nullopt);
  co_return taken;
}

asio::awaitable<std::optional<HsmConnectionRef>> EphemeralHsmKey::hsm_connection() const {
  auto self = shared_from_this();
  auto guard = co_await lock_.acquire_read();
  std::optional<HsmConnectionRef> copy = hsm_connection_;
  co_return copy;
}

std::shared_ptr<connection::HsmConnection> EphemeralHsmKey::live_hsm_connection_now() const {
  auto guard = lock_.try_read();
  if (!guard || !hsm_connection_) return nullptr;
  return hsm_connection_->lock();
}

std::string EphemeralHsmKey::debug() const {
  std::string connection = "<locked>";
  if (auto guard = lock_.try_read()) connection = hsm_connection_ ? "Some((Weak))" : "None";
  return fmt::format("EphemeralHsmKey {{ hsm_handle: {}, hsm_connection: {} }}", hsm_handle_, connection);
}

uint64_t HsmKey::hsm_handle() const {
  return std::visit([](const auto& k) { return k->hsm_handle(); }, inner_);
}

std::shared_ptr<EphemeralHsmKey> HsmKey::ephemeral() const {
  auto* k = std::get_if<std::shared_ptr<EphemeralHsmKey>>(&inner_);
  return k ? *k : nullptr;
}

std::shared_ptr<PersistentHsmKey> HsmKey::persistent() const {
  auto* k = std::get_if<std::shared_ptr<PersistentHsmKey>>(&inner_);
  return k ? *k : nullptr;
}

size_t HsmKey::hash() const { return std::hash<uint64_t>()(hsm_handle()); }

bool HsmKey::equals(const core::Key& other) const {
  const auto* o = other.as<HsmKey>();
  return o != nullptr && o->hsm_handle() == hsm_handle();
}

std::optional<uint64_t> HsmKey::get_static_u64_reference() const {
  const bool use = std::visit([](const auto& k) { return k->use_static_object_handle(); }, inner_);
  return use ? std::optional<uint64_t>(hsm_handle()) : std::nullopt;
}

std::string HsmKey::debug() const {
  if (auto k = ephemeral()) return fmt::format("Ephemeral({})", k->debug());
  return fmt::format("Persistent({})", persistent()->debug());
}

}  // namespace orvelant::keys
