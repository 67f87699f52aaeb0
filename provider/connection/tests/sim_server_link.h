// A server connection for tests: TLS 1.2 to one hsm_sim node with the test PKI's client
// certificate, a reader thread that matches replies to requests by inconnid and hands the rest
// to the out-of-band queue. The HSM connection's tests run on it until the product's server
// connection is in the tree; it is no product path.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelant/connection/server_link.h"
#include "orvelant/util/async/notifier.h"
#include "test_support.h"

namespace orvelant::connection::testing {

// The request errors of this link; the names are those the connection converts.
struct SimRequestErrorKinds {
  static constexpr std::string_view kTypeName = "RequestError";
  enum class Kind : uint8_t { SendFailure, ReceiveFailure, RequestTimeout, Disconnected };
  static constexpr Kind kLast = Kind::Disconnected;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("SendFailure", "Failed to send request: {}", true),
      core::system_row("ReceiveFailure", "Failed to receive response", true),
      core::system_row("RequestTimeout", "Request timed out", true),
      core::system_row("Disconnected", "{}"),
  };
};
using SimRequestError = core::ErrorFamily<SimRequestErrorKinds>;

class SimServerLink final : public ServerLink {
 public:
  SimServerLink(const std::string& pki, const std::string& address, uint16_t port,
                OutOfBandSender oob)
      : st_(std::make_shared<State>(pki, address, port, std::move(oob))) {
    if (!st_->client.ok()) return;
    {
      std::lock_guard l(registry_mu());
      auto& live = registry();
      std::erase_if(live, [](const std::weak_ptr<State>& w) { return w.expired(); });
      live.push_back(st_);
    }
    reader_ = std::thread([st = st_] { read_loop(*st); });
  }
  ~SimServerLink() override {
    st_->stop = true;
    if (!reader_.joinable()) return;
    // The last reference can go on the reader thread itself (a reply it delivered ended a
    // request that held the connection); the thread then ends on its own.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  bool ok() const { return st_->client.ok(); }

  // Stops the reader of every link still alive and waits (at most 60 s) until each has ended.
  // A request still waiting for its reply then completes as Disconnected on its runtime, so the
  // runtime must still run: a test calls this before it stops its pool. Without it, a link held
  // only by such a request (a keep-alive in flight at the end of a test) outlives the pool and its
  // reader wakes the request through the freed runtime.
  static void stop_all_readers() {
    std::vector<std::shared_ptr<State>> live;
    {
      std::lock_guard l(registry_mu());
      for (const auto& w : registry()) {
        if (auto st = w.lock()) live.push_back(std::move(st));
      }
      registry().clear();
    }
    for (const auto& st : live) st->stop = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& st : live) {
      while (!st->done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  using ServerLink::send;
  asio::awaitable<std::expected<zeph1::HsmResponse, core::Error>> send(zeph1::HsmRequest request,
                                                                       std::chrono::steady_clock::duration timeout,
                                                                       RequestHooks hooks) override {
    using namespace asio::experimental::awaitable_operators;
    using K = SimRequestError::Kind;
    auto st = st_;
    auto waiter = std::make_shared<Waiter>();
    waiter->on_reply = std::move(hooks.on_reply);
    const uint64_t id = st->next_id.fetch_add(1);
    bool sent;
    {
      // The order of the writes: the write hook runs in it.
      std::lock_guard order(st->ssl_mu);
      request.set_header_inconnid(id);
      {
        std::lock_guard l(st->mu);
        if (st->closed) {
          co_return std::unexpected(core::Error(SimRequestError(K::Disconnected, {"HSM actively closed the connection."})));
        }
        st->pending[id] = waiter;
      }
      auto bytes = std::move(request).into_vec();
      if (hooks.on_write) {
        if (auto written = hooks.on_write(bytes.mutable_span()); !written) {
          st->forget(id);
          co_return std::unexpected(std::move(written.error()));
        }
      }
      sent = st->client.send_raw(bytes.span());
    }
    if (!sent) {
      st->forget(id);
      co_return std::unexpected(core::Error(SimRequestError(K::SendFailure, {"write failed"})));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto which = co_await (waiter->ready.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    st->forget(id);
    std::optional<zeph1::HsmResponse> response;
    {
      std::lock_guard l(st->mu);
      response = std::move(waiter->response);
    }
    if (response) co_return std::move(*response);
    if (which.index() == 1) co_return std::unexpected(core::Error(SimRequestError(K::RequestTimeout)));
    co_return std::unexpected(core::Error(SimRequestError(K::Disconnected, {"HSM actively closed the connection."})));
  }

  asio::awaitable<std::expected<void, core::Error>> send_no_response(zeph1::HsmRequest request) override {
    request.set_header_inconnid(st_->next_id.fetch_add(1));
    auto bytes = std::move(request).into_vec();
    bool sent;
    {
      std::lock_guard l(st_->ssl_mu);
      sent = st_->client.send_raw(bytes.span());
    }
    if (!sent) {
      co_return std::unexpected(core::Error(SimRequestError(SimRequestError::Kind::SendFailure, {"write failed"})));
    }
    co_return std::expected<void, core::Error>{};
  }

  bool is_healthy() const override {
    std::lock_guard l(st_->mu);
    return !st_->closed;
  }

  // A factory for HsmConnectionOptions.
  static ServerLinkFactory factory(std::string pki, std::string address, uint16_t port) {
    return [pki, address, port](OutOfBandSender oob)
               -> asio::awaitable<std::expected<std::shared_ptr<ServerLink>, core::Error>> {
      auto link = std::make_shared<SimServerLink>(pki, address, port, std::move(oob));
      if (!link->ok()) {
        co_return std::unexpected(core::Error(SimRequestError(SimRequestError::Kind::Disconnected, {"cannot connect"})));
      }
      co_return link;
    };
  }

 private:
  struct Waiter {
    util::async::Notifier ready;
    decltype(RequestHooks::on_reply) on_reply;
    std::optional<zeph1::HsmResponse> response;
  };
  struct State {
    State(const std::string& pki, const std::string& address, uint16_t port,
          OutOfBandSender o)
        : client(pki, address, port), oob(std::move(o)) {}
    void forget(uint64_t id) {
      std::lock_guard l(mu);
      pending.erase(id);
    }
    hsm_sim::test::TlsClient client;
    std::mutex ssl_mu;
    std::mutex mu;
    bool closed = false;
    std::map<uint64_t, std::shared_ptr<Waiter>> pending;
    std::atomic<uint64_t> next_id{1};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::optional<OutOfBandSender> oob;
  };
  static std::mutex& registry_mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::weak_ptr<State>>& registry() {
    static std::vector<std::weak_ptr<State>> live;
    return live;
  }

  static void read_loop(State& st) {
    while (!st.stop) {
      std::optional<hsm_sim::test::Msg> m;
      bool closed;
      {
        std::lock_guard l(st.ssl_mu);
        m = st.client.recv(5);
        closed = st.client.closed();
      }
      if (closed) break;
      if (!m) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      std::vector<uint8_t> wire;
      m->h.write(wire);
      wire.insert(wire.end(), m->payload.begin(), m->payload.end());
      auto response = zeph1::HsmResponse::from_slice(wire);
      if (!response) continue;
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard l(st.mu);
        auto it = st.pending.find(response->header().inconnid);
        if (it != st.pending.end()) {
          w = it->second;
          st.pending.erase(it);
        }
      }
      if (w) {
        // The reader alone runs the hooks, in the order the replies arrive.
        if (w->on_reply) w->on_reply(*response);
        {
          std::lock_guard l(st.mu);
          w->response.emplace(std::move(*response));
        }
        w->ready.notify_one();
      } else if (st.oob) {
        (void)st.oob->try_send(std::move(*response));
      }
    }
    std::map<uint64_t, std::shared_ptr<Waiter>> left;
    {
      std::lock_guard l(st.mu);
      st.closed = true;
      left.swap(st.pending);
    }
    for (auto& [id, w] : left) w->ready.notify_one();
    st.oob.reset();
    st.done = true;
  }

  std::shared_ptr<State> st_;
  std::thread reader_;
};

}  // namespace orvelant::connection::testing
