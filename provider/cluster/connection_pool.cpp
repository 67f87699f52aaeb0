#include "orvelant/cluster/connection_pool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <unordered_set>

#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::cluster {

namespace {

// Keeps the order of the list: two entries print as "[a, b]", none as "[]".
std::string debug_list(const std::vector<HsmInfo>& infos) {
  std::string out = "[";
  for (size_t i = 0; i < infos.size(); ++i) {
    if (i) out += ", ";
    out += infos[i].debug();
  }
  return out + "]";
}

// Takes any iterable container; membership changes pass it vectors that have already been freed of
// repeats.
template <typename Set>
std::string debug_set(const Set& infos) {
  std::string out = "{";
  bool first = true;
  for (const auto& i : infos) {
    if (!first) out += ", ";
    first = false;
    out += i.debug();
  }
  return out + "}";
}

}  // namespace

// ---- StateUpdater ----------------------------------------------------------------------------

asio::awaitable<void> StateUpdater::set_user_credential(std::optional<UserCredential> credential) {
  // Waits until readers are done, among them a login in progress in update_hsm_connection_state,
  // so a credential is not replaced halfway through its use. Passing an empty optional clears it.
  auto guard = co_await user_credential_.write();
  guard.credential() = std::move(credential);
}

namespace {

// The role is copied out, so the result stays valid after the guard is released.
std::optional<core::Role> role_of(const UserCredentialStore::ReadGuard& guard) {
  if (!guard.credential()) return std::nullopt;
  return guard.credential()->role();
}

}  // namespace

// Every operation asks for the role: a free lock is read at once, without the frames of a wait.
std::optional<std::optional<core::Role>> StateUpdater::logged_in_role_now() {
  // The two optional layers mean different things: an empty outer one says the lock was busy and
  // nothing is known, an empty inner one says the lock was read and no credential is stored.
  // Callers must not take the first for "logged out".
  if (auto now = user_credential_.try_read()) return role_of(*now);
  return std::nullopt;
}

asio::awaitable<std::optional<core::Role>> StateUpdater::logged_in_role() {
  // Tests the outer optional only, so a known "nobody is logged in" is returned at once as well.
  // Just the busy case goes on to wait for the lock.
  if (auto now = logged_in_role_now()) co_return *now;
  auto guard = co_await user_credential_.read();
  co_return role_of(guard);
}

asio::awaitable<std::expected<void, connection::UpdateHsmConnectionStateError>>
StateUpdater::update_hsm_connection_state(HsmConnectionPtr connection) {
  using E = connection::UpdateHsmConnectionStateError;
  {
    // The read guard is held across the login below, because stored refers into the guarded
    // credential, which a writer could otherwise replace while login_ is still using it.
    auto guard = co_await user_credential_.read();
    const auto& stored = guard.credential();
    // With no credential there is no login to restore. This also leaves before back_in_service_ is
    // called.
    if (!stored) co_return std::expected<void, E>{};
    // Credentials with an MFA strategy are refused here before any login attempt, so such a
    // connection is not logged in again automatically.
    if (stored->mfa_strategy()) co_return std::unexpected(E(E::Kind::MfaCredentials));
    if (!login_) {
      co_return std::unexpected(E(E::Kind::Login,
                                  core::Error(core::LoginError(core::LoginError::Kind::NotImplemented))));
    }
    auto r = co_await login_(connection, *stored);
    // Being logged in already is the state this method is after, so it only warns and carries on
    // to back_in_service_. Every other login error ends the update.
    if (!r && r.error().kind() == core::LoginError::Kind::AlreadyLoggedIn) {
      ORV_WARN(kStateUpdaterTarget,
               "CC000: Cannot login to HSM {} because a user is already logged in",
               connection->get_hsm_info().debug());
    } else if (!r) {
      co_return std::unexpected(E(E::Kind::Login, core::Error(std::move(r).error())));
    }
  }
  // Logged in again, the credential's lock released: what the HSM missed meanwhile.
  if (back_in_service_) co_await back_in_service_(connection);
  co_return std::expected<void, E>{};
}

asio::awaitable<std::expected<void, connection::CleanupHsmConnectionError>>
StateUpdater::cleanup_hsm_connection_state(HsmConnectionPtr connection) {
  using E = connection::CleanupHsmConnectionError;
  ORV_TRACE(kStateUpdaterTarget, "Cleanup for hsm connection {} initiated.", connection->display());
  // Declared before guard, so it is destroyed after it: the lock being released lives inside the
  // object that sessions keeps alive.
  auto sessions = provider_sessions_.lock();
  if (!sessions) co_return std::unexpected(E(E::Kind::ProviderDisconnected));
  // Held until the clean-ups have finished, so the list of sessions cannot change under them.
  auto guard = co_await sessions->lock.async_read(asio::use_awaitable);
  std::vector<asio::awaitable<void>> cleanups;
  for (const auto& weak : sessions->sessions) {
    // The list does not own its sessions. One that has ended is skipped, and one that is found is
    // kept alive by the pointer moved into its clean-up task.
    auto session = weak.lock();
    if (!session) continue;
    ORV_TRACE(kStateUpdaterTarget, "Cleaning up ephemeral keys for session {}", session->display());
    // The lambda captures nothing and takes its data as parameters, because a coroutine copies
    // parameters into its frame but not the captures of a temporary lambda, which is gone before
    // the body runs. The other coroutine lambdas here follow the same pattern.
    cleanups.push_back(
        [](std::shared_ptr<VorlinSession> s, HsmConnectionPtr c) -> asio::awaitable<void> {
          co_await s->internal().clean_up_ephemeral_keys_for_hsm_connection(std::move(c));
        }(std::move(session), connection));
  }
  co_await util::async::join_all(std::move(cleanups));
  co_return std::expected<void, E>{};
}

// ---- ConnectionPool ---------------------------------------------------------------------------

bool ConnectionPool::ReconnectsInProgress::try_claim(const HsmConnection* c) {
  std::lock_guard lock(mu_);
  return claimed_.insert(c).second;
}

void ConnectionPool::ReconnectsInProgress::release(const HsmConnection* c) {
  std::lock_guard lock(mu_);
  claimed_.erase(c);
}

// The closing check and the push happen under one lock, so no handle can slip in after abort_all
// has swapped the list away. On false the task is dropped without having run, and clean-up the
// task would have done itself falls to the caller, as monitor shows with its claim.
bool ConnectionPool::Background::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  // Drops the handles of tasks that are done; without this the list would grow with each reconnect
  // and membership message for as long as the pool lives.
  std::erase_if(handles_, [](const util::async::AbortOnDropHandle& h) { return h.finished(); });
  handles_.push_back(tasks_.spawn(ex, std::move(task)));
  return true;
}

// Deliberately kept out of handles_, so abort_all does not cut the close short. The tracking token
// lives in the completion handler, which makes wait_idle in ConnectionPool::close wait for this
// work as well.
void ConnectionPool::Background::close_released(const asio::any_io_executor& ex, HsmConnectionPtr connection) {
  asio::co_spawn(
      asio::make_strand(ex),
      [](HsmConnectionPtr c) -> asio::awaitable<void> { co_await c->close(); }(std::move(connection)),
      [token = tasks_.track()](std::exception_ptr e) {
        util::async::report_task_exception("connection close", e);
      });
}

bool ConnectionPool::Background::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

// Sets closing_ first and for good, so later spawn calls fail. The handles are moved to a local
// vector because destroying them aborts tasks, and doing that under mu_ would block or deadlock
// code that needs the same mutex.
void ConnectionPool::Background::abort_all() {
  std::vector<util::async::AbortOnDropHandle> doomed;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    doomed.swap(handles_);
  }
}  // the handles abort their tasks here, outside the lock

// Only aborts and does not wait, since a destructor cannot await; call close() first for an
// orderly shutdown. The tasks share ownership of background_, so it may outlive the pool.
ConnectionPool::~ConnectionPool() { background_->abort_all(); }

// Shuts down in a fixed order: stop new work, wait for the running work, empty the set, then close
// what was in it. A second call finds the set empty and has nothing left to close.
asio::awaitable<void> ConnectionPool::close() {
  // Keeps the pool alive through the awaits, even if the caller drops its last reference
  // meanwhile.
  auto self = shared_from_this();
  background_->abort_all();
  // Reconnects and monitoring have to be over before the connections are closed, or a reconnect
  // could bring back one that was just taken down.
  co_await background_->tasks().wait_idle();
  HsmConnectionSet connections;
  {
    auto guard = co_await hsm_connections_lock_.async_write(asio::use_awaitable);
    // The set is emptied under the lock and its connections are closed after the lock is released,
    // so readers see an empty pool at once and do not wait for the network. A membership change
    // that gets the lock later sees the closing flag and adds nothing.
    connections.swap(hsm_connections_);
  }
  std::vector<asio::awaitable<void>> closes;
  closes.reserve(connections.size());
  for (const auto& c : connections) closes.push_back(c->close());
  co_await util::async::join_all(std::move(closes));
  // Connections a membership message released meanwhile are closed by tasks of their own.
  co_await background_->tasks().wait_idle();
  ORV_DEBUG(kPoolTarget, "Connection pool closed");
}

// Only builds the connection; connecting is left to the caller.
HsmConnectionPtr ConnectionPool::new_connection(
    const HsmInfo& info, std::shared_ptr<ClusterMessageHandler> handler) const {
  // A copy, because management_only and the link factory are set per connection and settings_ is
  // shared by all of them.
  auto options = settings_.options.connection;
  options.management_only = settings_.management_only;
  if (settings_.options.server_links) options.server_link_factory = settings_.options.server_links(info);
  return HsmConnection::create(settings_.authentication_data, settings_.network_data,
                               settings_.sdk_version, std::move(handler), info,
                               settings_.operation_configuration, std::move(options));
}

// The caller must hold the write lock of the set it passes in and await the result directly, since
// the arguments are references that the coroutine frame does not copy. The results cover only the
// connections added here, so an HSM already in the set yields none.
asio::awaitable<std::vector<ConnectionPool::CreationResult>>
ConnectionPool::connect_and_insert_into_connection_pool(
    const std::vector<HsmInfo>& hsm_infos, HsmConnectionSet& connections,
    const std::optional<std::string>& cluster_info_file,
    const std::weak_ptr<UpdateHsmConnectionState>& state_updater) {
  std::vector<HsmConnectionPtr> queued;
  for (const auto& info : hsm_infos) {
    // weak_from_this works only once a shared_ptr owns the pool, so this cannot be called from the
    // constructor. The weak pointer also avoids a cycle, because the pool owns the connection and
    // the connection gets the handler.
    auto handler = std::make_shared<ClusterMessageHandler>(weak_from_this(), state_updater,
                                                           cluster_info_file);
    auto conn = new_connection(info, std::move(handler));
    // Compares a freshly built connection with those in the set, which catches repeats within
    // hsm_infos as well as HSMs added earlier. The spare connection is dropped before it is
    // started.
    if (connections.contains(conn)) {
      ORV_INFO(kPoolTarget, "HSM Connection already in pool {}", conn->display());
      continue;
    }
    ORV_INFO(kPoolTarget, "Adding HSM connection to connection pool: {}", conn->debug());
    // Added before it is connected, and not taken out if connecting fails. The HSM thus stays in
    // the pool, where monitor looks at it in its later passes.
    connections.insert(conn);
    queued.push_back(std::move(conn));
  }
  std::vector<asio::awaitable<CreationResult>> startups;
  startups.reserve(queued.size());
  for (auto& conn : queued) {
    startups.push_back([](HsmConnectionPtr c) -> asio::awaitable<CreationResult> {
      auto r = co_await c->connect_and_update_state();
      if (r) co_return CreationResult{};
      ORV_ERROR(kPoolTarget, "Failed to connect to HSM {} with internal error: {}", c->display(),
                r.error().display());
      co_return std::unexpected(
          PoolCreationError(PoolCreationError::Kind::Internal, core::Error(std::move(r).error())));
    }(conn));
  }
  // The connections start side by side, so the wait is about that of the slowest one and not the
  // sum of all.
  co_return co_await util::async::join_all(std::move(startups));
}

asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, PoolCreationError>>
ConnectionPool::create(AuthenticationData authentication_data, NetworkData network_data,
                       std::vector<HsmInfo> hsm_infos, std::optional<std::string> cluster_info_file,
                       std::weak_ptr<UpdateHsmConnectionState> state_updater,
                       core::SdkVersion sdk_version,
                       std::weak_ptr<connection::PersistentKeyMitigationTracker> tracker,
                       OperationConfiguration operation_configuration, bool management_only,
                       ConnectionPoolOptions options) {
  // Not a coroutine itself: it moves the arguments into the frame of connect_new and returns that
  // awaitable, so nothing happens until the caller awaits it.
  return connect_new(std::move(authentication_data), std::move(network_data), std::move(hsm_infos),
                     std::move(cluster_info_file), std::move(state_updater), std::move(sdk_version),
                     std::move(tracker), std::move(operation_configuration), management_only,
                     std::move(options));
}

asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, PoolCreationError>>
ConnectionPool::connect_new(AuthenticationData authentication_data, NetworkData network_data,
                       std::vector<HsmInfo> hsm_infos, std::optional<std::string> cluster_info_file,
                       std::weak_ptr<UpdateHsmConnectionState> state_updater,
                       core::SdkVersion sdk_version,
                       std::weak_ptr<connection::PersistentKeyMitigationTracker> tracker,
                       OperationConfiguration operation_configuration, bool management_only,
                       ConnectionPoolOptions options) {
  using Result = std::expected<std::shared_ptr<ConnectionPool>, PoolCreationError>;
  if (hsm_infos.empty()) {
    co_return Result(std::unexpected(PoolCreationError(PoolCreationError::Kind::NotEnoughHsm,
                                                       {uint64_t{0}, uint64_t{kRequiredHsms}})));
  }
  ORV_DEBUG(kPoolTarget, "Initializing ConnectionPool with HSMs: {}", debug_list(hsm_infos));
  // Not `options.executor ? *options.executor : co_await ...`: g++ 12 copies the result of a
  // conditional expression with a co_await operand bitwise and destroys it twice (the caller's
  // strand was released once too often).
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (options.executor) executor = *options.executor;
  // A cluster its provider connection does not name is named by its HSMs' addresses: two
  // provider connections to the same HSMs share it, two clusters do not.
  if (options.connection.cluster.empty()) {
    std::vector<std::string> addresses;
    addresses.reserve(hsm_infos.size());
    for (const auto& info : hsm_infos) addresses.push_back(fmt::format("{}:{}", info.hostname(), info.port()));
    std::ranges::sort(addresses);
    options.connection.cluster = fmt::format("hsms {}", fmt::join(addresses, " "));
  }
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(
      Settings{std::move(authentication_data), std::move(network_data), std::move(sdk_version),
               operation_configuration, management_only, std::move(options)}));
  pool->executor_ = executor;
  pool->tracker_ = std::move(tracker);

  std::optional<PoolCreationError> failure;
  {
    auto guard = co_await pool->hsm_connections_lock_.async_write(asio::use_awaitable);
    auto results = co_await pool->connect_and_insert_into_connection_pool(
        hsm_infos, pool->hsm_connections_, cluster_info_file, state_updater);
    size_t created = 0;
    const PoolCreationError* first_failure = nullptr;
    for (const auto& r : results) {
      if (r) {
        ++created;
      } else if (!first_failure) {
        first_failure = &r.error();
      }
    }
    if (created == 0) {
      ORV_ERROR(kPoolTarget, "Not enough HSMs are created successfully. Required {}, created {}.",
                kRequiredHsms, created);
      failure = first_failure ? *first_failure
                              : PoolCreationError(PoolCreationError::Kind::NotEnoughHsm,
                                                  {static_cast<uint64_t>(hsm_infos.size()),
                                                   uint64_t{kRequiredHsms}});
    }

    // Discovery through the first healthy connection.
    HsmConnectionPtr healthy;
    for (const auto& c : pool->hsm_connections_) {
      if (failure) break;
      if (co_await c->is_healthy()) {
        healthy = c;
        break;
      }
    }
    if (healthy) {
      auto others = co_await get_other_hsms_in_cluster(healthy);
      if (!others) {
        ORV_WARN(kPoolTarget, "Failed to discover other hsms in cluster. Error: {}",
                 others.error().display());
      } else {
        co_await pool->connect_and_insert_into_connection_pool(*others, pool->hsm_connections_,
                                                               cluster_info_file, state_updater);
      }
    }
  }

  if (failure) {
    // Nothing the failed attempts started may outlive the pool.
    co_await pool->close();
    co_return Result(std::unexpected(std::move(*failure)));
  }
  pool->background_->spawn(executor, monitor(pool, state_updater, pool->settings_.options.monitor_period,
                                             pool->background_));
  co_return Result(std::move(pool));
}

// The list is not filtered and may contain the HSM that was asked;
// connect_and_insert_into_connection_pool skips those already in the set.
asio::awaitable<std::expected<std::vector<HsmInfo>, ClusterInfoFetchError>>
ConnectionPool::get_other_hsms_in_cluster(HsmConnectionPtr connection) {
  using Result = std::expected<std::vector<HsmInfo>, ClusterInfoFetchError>;
  // The node data is used without a port, so the port of the answering HSM is taken for all the
  // others. HSMs found this way are therefore expected to listen on the same port.
  const uint16_t port = connection->get_hsm_info().port();
  auto response = co_await connection->send_to_management_server(zeph1::create_cluster_info_request());
  if (!response) {
    co_return Result(std::unexpected(
        ClusterInfoFetchError(ClusterInfoFetchError::Kind::Inner, core::Error(response.error()))));
  }
  auto nodes = zeph1::process_cluster_response(std::move(*response));
  if (!nodes) {
    co_return Result(std::unexpected(
        ClusterInfoFetchError(ClusterInfoFetchError::Kind::Inner, core::Error(nodes.error()))));
  }
  std::vector<HsmInfo> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) out.emplace_back(n.hostname, port, n.zone_id, n.node_id, true);
  co_return Result(std::move(out));
}

// Every operation asks for this list: the lock is taken at once when it is free, and each
// connection's health is a look at its flags, so no task is started per connection.
asio::awaitable<std::vector<HsmConnectionPtr>> ConnectionPool::get_hsm_connections() {
  // try_read gives an empty guard when the lock is busy, and only then does the coroutine wait for
  // it.
  auto guard = hsm_connections_lock_.try_read();
  if (!guard) guard = co_await hsm_connections_lock_.async_read(asio::use_awaitable);
  std::vector<HsmConnectionPtr> out;
  out.reserve(hsm_connections_.size());
  for (const auto& c : hsm_connections_) {
    // Unhealthy connections are left out but stay in the pool, so the result may be empty while
    // the pool is not. Health can change right after the look, so callers still have to handle a
    // failing connection.
    if (c->healthy_now()) out.push_back(c);
  }
  co_return out;
}

namespace {
// `c` is usable and talks to the HSM `connection` talks to (or is that connection).
bool usable_to_same_hsm(const HsmConnectionPtr& c, const HsmConnectionPtr& connection) {
  // The pointer comparison settles the common case of the very same object. Value equality then
  // finds a newer connection to the same HSM, such as one put in place by a membership change
  // after the caller got its own.
  return (c == connection || *c == *connection) && c->healthy_now();
}
}  // namespace

asio::awaitable<std::vector<HsmConnectionPtr>> ConnectionPool::get_hsm_connections_to(HsmConnectionPtr connection) {
  auto guard = hsm_connections_lock_.try_read();
  if (!guard) guard = co_await hsm_connections_lock_.async_read(asio::use_awaitable);
  std::vector<HsmConnectionPtr> out;
  for (const auto& c : hsm_connections_) {
    if (usable_to_same_hsm(c, connection)) out.push_back(c);
  }
  co_return out;
}

// Gives an answer only when it needs no wait and is unambiguous. A null result can mean a busy
// lock, a null argument, no usable connection or more than one, so it is no proof that the HSM is
// unreachable; get_hsm_connections_to gives the full answer.
HsmConnectionPtr ConnectionPool::sole_hsm_connection_to_now(const HsmConnectionPtr& connection) {
  auto guard = hsm_connections_lock_.try_read();
  if (!guard || !connection) return nullptr;
  const HsmConnectionPtr* found = nullptr;
  for (const auto& c : hsm_connections_) {
    if (usable_to_same_hsm(c, connection)) {
      if (found) return nullptr;
      found = &c;
    }
  }
  return found ? *found : nullptr;
}

// Includes unhealthy connections, which monitor needs to find the ones to repair. The result is a
// copy, so the lock is not kept while the caller works through it.
asio::awaitable<std::vector<HsmConnectionPtr>> ConnectionPool::get_all_hsm_connections() {
  auto guard = co_await hsm_connections_lock_.async_read(asio::use_awaitable);
  co_return std::vector<HsmConnectionPtr>(hsm_connections_.begin(), hsm_connections_.end());
}

std::expected<std::shared_ptr<connection::PersistentKeyMitigationTracker>,
              connection::GetPersistentKeyMitigationTrackerError>
ConnectionPool::get_persistent_key_handle_mitigation_tracker_arc() const {
  // The pool does not own the tracker; once its owner has dropped it, callers get
  // TrackerUnavailable.
  if (auto t = tracker_.lock()) return t;
  return std::unexpected(connection::GetPersistentKeyMitigationTrackerError(
      connection::GetPersistentKeyMitigationTrackerError::Kind::TrackerUnavailable));
}

// apply_cluster_info holds the write lock until a membership change is in place, so a reader waits
// for it and then sees the version that goes with the new set.
asio::awaitable<uint32_t> ConnectionPool::cluster_version() {
  auto guard = co_await cluster_version_lock_.async_read(asio::use_awaitable);
  co_return cluster_version_;
}

asio::awaitable<void> ConnectionPool::monitor(std::weak_ptr<ConnectionPool> weak,
                                              std::weak_ptr<UpdateHsmConnectionState> state_updater,
                                              std::chrono::steady_clock::duration period,
                                              std::shared_ptr<Background> background) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so the first check happens one full period after the pool was created
    // and not right at the start.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    // A strong reference is taken for each pass only. During the wait above the task holds none,
    // which lets the pool be destroyed between passes.
    auto pool = weak.lock();
    if (!pool || background->closing()) {
      ORV_DEBUG(kMonitorTarget, "Exiting connection pool monitor as connection pool has exited.");
      co_return;
    }
    const auto connections = co_await pool->get_all_hsm_connections();
    const auto executor = pool->executor_;
    // Released before the reconnects are started, so the pool can go away while they run. The
    // copied list and executor are all the loop still needs.
    pool.reset();
    for (const auto& c : connections) {
      // A reconnect still running from an earlier pass keeps the connection to itself: a second
      // one would take the connection down under the first one's start-up.
      if (!background->claims().try_claim(c.get())) continue;
      const bool started = background->spawn(
          executor,
          [](HsmConnectionPtr conn, std::weak_ptr<UpdateHsmConnectionState> updater,
             std::shared_ptr<Background> bg) -> asio::awaitable<void> {
            // Gives the claim back on every way out of the coroutine, an abort or an exception
            // included. It is a local, so it is destroyed before the parameters conn and bg, which
            // keep the address and the claims object valid until then.
            struct Release {
              ReconnectsInProgress& claims;
              const HsmConnection* conn;
              ~Release() { claims.release(conn); }
            } release{bg->claims(), conn.get()};
            co_await reconnect_unhealthy_hsm_connection(conn, std::move(updater));
          }(c, state_updater, background));
      // The refused task never ran, so its Release object was never created and the claim has to
      // be given back here.
      if (!started) {
        background->claims().release(c.get());
        co_return;  // the pool is closing
      }
    }
  }
}

asio::awaitable<void> ConnectionPool::reconnect_unhealthy_hsm_connection(
    HsmConnectionPtr connection, std::weak_ptr<UpdateHsmConnectionState> state_updater) {
  using S = connection::HsmConnectionState;
  const auto state = co_await connection->state();
  bool unhealthy = false;
  // A disconnected connection is retried without asking further, and a ready one only if its
  // health check fails. The remaining states are left alone: two belong to a start-up in progress,
  // and after a failed authentication this pass does not try again.
  switch (state) {
    case S::Disconnected:
      unhealthy = true;
      break;
    case S::Ready:
      unhealthy = !co_await connection->is_healthy();
      break;
    case S::Connecting:
    case S::Connected:
    case S::FailedAuthentication:
      break;
  }
  if (!unhealthy) co_return;
  ORV_INFO(kMonitorTarget, "Connection {} is unhealthy, attempting to reconnect",
           connection->get_hsm_info().debug());
  // A failure is only logged. The claim is released when the task ends, so the next monitor pass
  // can try this connection again.
  auto r = co_await connection->reconnect_if_unhealthy(std::move(state_updater));
  if (!r) {
    ORV_WARN(kMonitorTarget, "CC000: Failed to reconnect {}. Error: {}",
             connection->get_hsm_info().debug(), r.error().display());
  }
}

// ---- Cluster information ----------------------------------------------------------------------

std::string ClusterMessageHandler::debug() const {
  if (!cluster_info_filepath_) return "ClusterMessageHandler { cluster_info_filepath: None }";
  return fmt::format("ClusterMessageHandler {{ cluster_info_filepath: Some(\"{}\") }}",
                     *cluster_info_filepath_);
}

asio::awaitable<std::expected<std::shared_ptr<connection::MitigationTrackerSource>,
                              connection::GetConnectionPoolError>>
ClusterMessageHandler::get_connection_pool_arc() {
  using Result = std::expected<std::shared_ptr<connection::MitigationTrackerSource>,
                               connection::GetConnectionPoolError>;
  // The handler holds the pool weakly, so a message that arrives after the pool is gone gets an
  // error instead of reviving it.
  if (auto pool = pool_.lock()) co_return Result(std::move(pool));
  co_return Result(std::unexpected(connection::GetConnectionPoolError(
      connection::GetConnectionPoolError::Kind::ConnectionPoolTerminated)));
}

asio::awaitable<std::expected<void, connection::HandleClusterInfoMessageError>>
ClusterMessageHandler::handle_cluster_info_message(ClusterInfo cluster_info) {
  using Result = std::expected<void, connection::HandleClusterInfoMessageError>;
  auto pool = pool_.lock();
  if (!pool) {
    co_return Result(std::unexpected(connection::HandleClusterInfoMessageError(
        connection::HandleClusterInfoMessageError::Kind::ConnectionPoolTerminated)));
  }
  // The membership change waits for the pool's locks (the set's lock is held through every
  // initial connect); it runs as the pool's background work so that the out-of-band task, and
  // the queue behind it, never wait for it.
  auto self = std::make_shared<ClusterMessageHandler>(*this);
  const bool started = pool->background_->spawn(
      pool->executor_,
      [](std::shared_ptr<ClusterMessageHandler> handler, ClusterInfo info) -> asio::awaitable<void> {
        auto r = co_await handler->apply_cluster_info(std::move(info));
        if (!r) {
          ORV_WARN(kClusterMessageTarget, "Failed to apply cluster information: {}", r.error().display());
        }
      }(std::move(self), std::move(cluster_info)));
  if (!started) {
    ORV_DEBUG(kClusterMessageTarget, "Connection pool is closing. Ignoring cluster information.");
  }
  // Success means only that the message was accepted. Errors while applying it are logged by the
  // task, and a message dropped because the pool is closing is reported as success too.
  co_return Result{};
}

asio::awaitable<std::expected<void, connection::HandleClusterInfoMessageError>>
ClusterMessageHandler::apply_cluster_info(ClusterInfo cluster_info) {
  using Result = std::expected<void, connection::HandleClusterInfoMessageError>;
  auto pool = pool_.lock();
  if (!pool) {
    co_return Result(std::unexpected(connection::HandleClusterInfoMessageError(
        connection::HandleClusterInfoMessageError::Kind::ConnectionPoolTerminated)));
  }
  const uint32_t incoming = cluster_info.version;
  {
    // A first look under the shared lock, so that repeated or outdated messages are turned away
    // without blocking other readers. With current at 5, incoming 5 and 4 are both ignored and 6
    // goes on.
    auto read = co_await pool->cluster_version_lock_.async_read(asio::use_awaitable);
    const uint32_t current = pool->cluster_version_;
    ORV_INFO(kClusterMessageTarget, "Current cluster version is {}; incoming cluster version is {}",
             current, incoming);
    if (incoming <= current) {
      ORV_DEBUG(kClusterMessageTarget,
                "Cluster version {} is up to date. Ignoring cluster version received: {}.", current,
                incoming);
      co_return Result{};
    }
  }
  auto version_guard = co_await pool->cluster_version_lock_.async_write(asio::use_awaitable);
  // The check is repeated because the lock was free between the two guards: another message may
  // have moved the version on. If 6 and 7 both pass the first check at version 5 and 7 gets the
  // write lock first, 6 is dropped here. The guard is then held to the end, so changes are applied
  // one at a time.
  if (incoming <= pool->cluster_version_) {
    ORV_INFO(kClusterMessageTarget,
             "Cluster version {} is up to date. Ignoring cluster version received: {}.",
             pool->cluster_version_, incoming);
    co_return Result{};
  }

  if (cluster_info_filepath_) {
    // An HSM whose ids are not known yet (the server the message came from, while its start-up
    // still runs) is filled in when they are, and the file written then: the file lists every
    // HSM with its zone and node, and is not refused for the one it was sent by.
    struct Pending {
      // Guards servers and missing, since the callbacks of different HSMs may arrive on different
      // threads.
      std::mutex mu;
      std::vector<ClusterInfoServer> servers;
      size_t missing = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->servers = cluster_info_servers(cluster_info);
    std::vector<size_t> unknown;
    for (size_t i = 0; i < pending->servers.size(); ++i) {
      if (!pending->servers[i].zone_id || !pending->servers[i].node_id) unknown.push_back(i);
    }
    if (unknown.empty()) {
      pool->save_cluster_info(*cluster_info_filepath_, cluster_info.version, pending->servers);
    } else {
      ORV_DEBUG(kClusterMessageTarget,
                "Cluster info version {} is saved to file once the zone and node of {} HSM(s) are known",
                cluster_info.version, unknown.size());
      // Set in full before any callback is registered, so that one that runs right away cannot
      // reach zero too early.
      pending->missing = unknown.size();
      // The callback may outlive the pool, so it holds the pool weakly and writes nothing once the
      // pool is gone.
      const std::weak_ptr<ConnectionPool> weak = pool;
      for (size_t i : unknown) {
        cluster_info.hsm_infos[i].when_ids_known(
            [weak, pending, i, path = *cluster_info_filepath_, version = cluster_info.version](uint32_t zone,
                                                                                            uint32_t node) {
              std::vector<ClusterInfoServer> ready;
              {
                std::lock_guard lock(pending->mu);
                pending->servers[i].zone_id = zone;
                pending->servers[i].node_id = node;
                // Only the callback that fills the last gap goes on. With two HSMs unknown, the
                // first lowers missing to 1 and returns, and the second reaches 0 and takes the
                // finished list.
                if (--pending->missing != 0) return;
                // Copied so that the file is written after pending->mu is released.
                ready = pending->servers;
              }
              if (auto p = weak.lock()) p->save_cluster_info(path, version, ready);
            });
      }
    }
  }
  ORV_DEBUG(kClusterMessageTarget, "Incoming HSMs list: {}", debug_list(cluster_info.hsm_infos));

  std::vector<HsmInfo> to_add, to_remove;  // in message order, without repeats
  std::unordered_set<HsmInfo, HsmInfoHash> add_seen, remove_seen;
  // An HSM listed both as enabled and as disabled ends up in both sets, and the loops below depend
  // on that. to_remove itself is used only for the log line; what gets released is decided by the
  // two seen sets.
  for (const auto& info : cluster_info.hsm_infos) {
    if (info.enabled()) {
      if (add_seen.insert(info).second) to_add.push_back(info);
    } else if (remove_seen.insert(info).second) {
      to_remove.push_back(info);
    }
  }
  ORV_INFO(kClusterMessageTarget, "HSMs to be added: {}", debug_set(to_add));
  ORV_INFO(kClusterMessageTarget, "HSMs to be removed: {}", debug_set(to_remove));

  std::vector<HsmConnectionPtr> started, released;
  {
    auto set_guard = co_await pool->hsm_connections_lock_.async_write(asio::use_awaitable);
    // Checked under the set's lock, which close() takes after marking the pool closing: a
    // closed pool gets no connection back.
    if (pool->background_->closing()) {
      ORV_DEBUG(kClusterMessageTarget, "Connection pool is closing. Ignoring cluster version {}.",
                incoming);
      co_return Result{};
    }
    auto& set = pool->hsm_connections_;
    for (auto it = set.begin(); it != set.end();) {
      const auto& info = (*it)->get_hsm_info();
      // A connection stays only if its HSM is listed as enabled and not as disabled as well. One
      // the message does not mention fails the first test, so the message is taken as the full
      // membership and not as a list of changes.
      if (add_seen.contains(info) && !remove_seen.contains(info)) {
        ++it;
      } else {
        released.push_back(*it);
        // Continues from the iterator erase returns, since the old one is no longer valid. The
        // connection itself lives on in released until its close runs.
        it = set.erase(it);
      }
    }
    for (const auto& info : to_add) {
      auto handler = std::make_shared<ClusterMessageHandler>(pool_, state_updater_,
                                                             cluster_info_filepath_);
      auto conn = pool->new_connection(info, std::move(handler));
      // HSMs whose connection was kept above are skipped here, so their running connection is left
      // untouched.
      if (set.contains(conn)) continue;
      set.insert(conn);
      ORV_INFO(kClusterMessageTarget, "Adding new connection: {} to cluster configuration.",
               info.debug());
      started.push_back(std::move(conn));
    }
  }
  // A released connection ends with its tasks (this one may be running on one of them, so the
  // close runs apart and does not wait here).
  for (auto& conn : released) pool->background_->close_released(pool->executor_, std::move(conn));
  for (auto& conn : started) {
    ORV_DEBUG(kClusterMessageTarget, "Spawning task to attempt connection to {}",
              conn->get_hsm_info().debug());
    // The result is not checked: if the pool began to close in the meantime, the task is dropped,
    // and the connection is already in the set that close() empties.
    pool->background_->spawn(
        pool->executor_,
        [](HsmConnectionPtr c,
           std::weak_ptr<UpdateHsmConnectionState> updater) -> asio::awaitable<void> {
          // Unlike the first connects in connect_new, this passes the state updater along, because
          // the pool may already be in use with a user logged in, and the new HSM has to be
          // brought to the same state.
          auto r = co_await c->connect_and_update_state(std::move(updater));
          if (!r) {
            ORV_WARN(kClusterMessageTarget, "CC001: Connection to HSM failed with error {}",
                     r.error().display());
          }
        }(std::move(conn), state_updater_));
  }
  // Recorded last, while the write lock is still held. The early return for a closing pool leaves
  // the old version in place, as the change was not applied.
  pool->cluster_version_ = incoming;
  co_return Result{};
}

void ConnectionPool::save_cluster_info(const std::string& path, uint32_t version,
                                       const std::vector<ClusterInfoServer>& servers) {
  std::lock_guard lock(cluster_file_mu_);
  // Writes can come out of order, because one that waits for ids may finish after a newer one. If
  // version 8 is already in the file, a late 7 is dropped; the same version may be written again.
  if (cluster_file_version_ && *cluster_file_version_ > version) return;
  auto saved = save_cluster_info_to_file(path, version, servers);
  if (!saved) {
    ORV_WARN(kClusterMessageTarget, "Failed to save cluster info to file due to {}", saved.error().display());
    // Leaves cluster_file_version_ as it was, so a failed write does not count and the number
    // keeps describing what was last saved.
    return;
  }
  cluster_file_version_ = version;
}

// One entry per HSM in the same order, disabled ones included. apply_cluster_info relies on this,
// since it uses one index for both lists.
std::vector<ClusterInfoServer> cluster_info_servers(const ClusterInfo& info) {
  std::vector<ClusterInfoServer> out;
  out.reserve(info.hsm_infos.size());
  for (const auto& h : info.hsm_infos) {
    out.push_back({h.hostname(), h.port(), h.zone_id(), h.node_id(), h.enabled()});
  }
  return out;
}

// The result has one entry per connection in the same order; an unknown id is an empty optional
// and is not left out, so callers can pair the two lists by index.
asio::awaitable<std::vector<std::optional<uint32_t>>> get_node_ids(
    std::vector<HsmConnectionPtr> connections) {
  // Each id is read from its cell: no wait, so no task per connection.
  std::vector<std::optional<uint32_t>> ids;
  ids.reserve(connections.size());
  for (const auto& c : connections) {
    auto id = c->node_id_now();
    if (!id) {
      ORV_WARN(kNodeIdTarget, "CC003: Unable to retrieve node ID from connection: {}", c->get_hsm_info().debug());
    }
    ids.push_back(id);
  }
  co_return ids;
}

}  // namespace orvelant::cluster
