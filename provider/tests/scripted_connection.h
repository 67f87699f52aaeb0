// A cluster connection scripted by tests: it opens ScriptedSessions (or answers what the test's
// script says) and counts the opens, the opens in progress and the most at one time. Each open
// gives the executor up `open_yields` times while it is in progress, so that overlapping opens
// would show in the count.
#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelant/core/device.h"
#include "scripted_session.h"

namespace orvelant::testing {

class ScriptedConnection : public core::Connection {
 public:
  using OpenResult = std::expected<std::shared_ptr<core::Session>, core::OpenSessionError>;

  // Unset: a new ScriptedSession.
  std::function<OpenResult()> open_script;
  int open_yields = 1;

  std::atomic<int> opens{0};         // open_session calls
  std::atomic<int> in_flight{0};     // opens in progress now
  std::atomic<int> max_in_flight{0}; // most opens in progress at once

  std::vector<core::SessionType> session_types() const {
    std::lock_guard lock(mu_);
    return types_;
  }

  std::string debug() const override { return "ScriptedConnection"; }

  core::AsyncResult<std::shared_ptr<core::Session>, core::OpenSessionError> open_session(
      core::SessionType session_type) override {
    ++opens;
    {
      std::lock_guard lock(mu_);
      types_.push_back(session_type);
    }
    const int now = ++in_flight;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < open_yields; ++i) co_await asio::post(ex, asio::use_awaitable);
    OpenResult result = open_script ? open_script() : OpenResult(std::make_shared<ScriptedSession>());
    --in_flight;
    co_return result;
  }

  asio::awaitable<bool> is_device_present() override { co_return true; }
  core::AsyncResult<core::DeviceInfo, core::DeviceInfoError> get_device_info() override {
    co_return std::unexpected(core::DeviceInfoError(core::DeviceInfoError::Kind::FunctionFailed));
  }
  core::AsyncResult<std::vector<core::OperationConfig>, core::SupportedOperationConfigsError>
  get_supported_operation_configs() override {
    co_return std::unexpected(
        not_implemented<core::SupportedOperationConfigsError>("get_supported_operation_configs"));
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::SessionType> types_;
};

}  // namespace orvelant::testing
