// A provider connection for the session layer's unit tests: a fixed number of usable HSMs (stand-ins
// that are never dereferenced) and a settable logged-in role.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "orvelant/cluster/provider_session.h"

namespace orvelant::cluster::testing {

// A provider connection with a fixed set of usable HSMs and a settable logged-in role. The HSMs
// are stand-ins that the session layer never dereferences here: choosing one only proves that
// some HSM is reachable.
class FakeConnection : public SessionRegistry {
 public:
  asio::awaitable<void> remove_provider_session(const VorlinSession&) override { co_return; }
  asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections() override {
    std::vector<HsmConnectionPtr> out;
    for (int i = 0; i < usable; ++i) out.push_back(stand_in(i));
    co_return out;
  }
  asio::awaitable<HsmConnectionPtr> get_hsm_connection(
      std::vector<HsmConnectionPtr> candidates) override {
    co_return candidates.empty() ? nullptr : candidates.front();
  }
  asio::awaitable<std::optional<core::Role>> logged_in_role() override { co_return role; }

  int usable = 1;
  std::optional<core::Role> role;

 private:
  HsmConnectionPtr stand_in(int i) {
    return HsmConnectionPtr(std::shared_ptr<void>(), reinterpret_cast<connection::HsmConnection*>(
                                                         &stand_ins_[static_cast<size_t>(i)]));
  }
  std::array<char, 4> stand_ins_{};
};

}  // namespace orvelant::cluster::testing
