// Provider sessions as the cluster connection keeps them: session ids, the session list of one
// provider connection, and the session object the connection hands out. The session object holds
// its type, its id and a weak reference to its connection; its operations are the session layer's
// (provider/session/, library provider_session), which the connection reaches only through the
// session maker it is given.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/cluster/user_credential.h"
#include "orvelant/core/authentication.h"
#include "orvelant/core/unimplemented_session.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/secret.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::cluster {

inline constexpr std::string_view kSessionCreationTarget =
    "orvelant_provider::zeph1::connection::session_creation";
inline constexpr std::string_view kSessionTarget = "orvelant_provider::zeph1::session";

using HsmConnectionPtr = std::shared_ptr<connection::HsmConnection>;

// The initial administrator's password on a fresh cluster, unless the cluster option
// `initial_admin_password` names another.
inline constexpr std::string_view kDefaultInitialAdminPassword = "quillfen";

// Unique within one provider connection; every connection counts from 1.
struct ProviderSessionId {
  uint64_t inner = 0;
  std::string display() const { return std::to_string(inner); }
  std::string debug() const;
  bool operator==(const ProviderSessionId&) const = default;
};

class ProviderSessionIdGenerator {
 public:
  ProviderSessionIdGenerator() = default;
  // The next id: the counter read and incremented in one atomic step.
  ProviderSessionId next() { return {counter_.fetch_add(1, std::memory_order_relaxed)}; }
  std::string debug() const;

 private:
  std::atomic<uint64_t> counter_{1};
};

class VorlinSession;

// The sessions opened on one provider connection (weak: a session lives as long as its holders).
struct ProviderSessionList {
  util::async::AsyncRwLock lock;
  std::vector<std::weak_ptr<VorlinSession>> sessions;  // guarded by `lock`
};

// Appends a session under the write lock.
asio::awaitable<void> track_provider_session(ProviderSessionList& list,
                                             const std::shared_ptr<VorlinSession>& session);
// Removes the first entry whose session still exists and has the id and type of `session`;
// entries whose session is gone are skipped and stay.
asio::awaitable<void> remove_provider_session(ProviderSessionList& list,
                                              const VorlinSession& session);

// What a session needs of its connection.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual asio::awaitable<void> remove_provider_session(const VorlinSession& session) = 0;
  // The usable HSM connections, in pool order.
  virtual asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections() = 0;
  // The load balancer's choice among the candidates (null for none).
  virtual asio::awaitable<HsmConnectionPtr> get_hsm_connection(
      std::vector<HsmConnectionPtr> candidates) = 0;
  // The role of the user logged in on the connection, read under the credential's read lock.
  virtual asio::awaitable<std::optional<core::Role>> logged_in_role() = 0;
  // The password the initial administrator of a fresh cluster has (cluster option
  // `initial_admin_password`; the default serves connections without a configuration, fakes).
  virtual util::SecretString initial_admin_password() const {
    return util::SecretString(kDefaultInitialAdminPassword);
  }

  // What login and logout need; the defaults serve connections without an HSM pool (fakes).
  // The logged-in credential of the connection.
  virtual UserCredentialStore& user_credential_store() { return user_credential_store_; }
  // Every HSM connection, whatever its state.
  virtual asio::awaitable<std::vector<HsmConnectionPtr>> get_all_hsm_connections() {
    co_return co_await get_hsm_connections();
  }
  // The sessions that still exist, copied under the session list's read lock.
  virtual asio::awaitable<std::vector<std::shared_ptr<VorlinSession>>> live_sessions() {
    co_return std::vector<std::shared_ptr<VorlinSession>>{};
  }
  // Disconnects the HSM connection and starts it again (with the re-login); failures are left to
  // the pool's monitor.
  virtual asio::awaitable<void> reconnect_hsm_connection(HsmConnectionPtr connection) {
    (void)connection;
    co_return;
  }

 private:
  UserCredentialStore user_credential_store_;
};

class VorlinSessionInternal {
 public:
  VorlinSessionInternal(std::weak_ptr<SessionRegistry> connection, ProviderSessionId id)
      : connection_(std::move(connection)), id_(id) {}
  const ProviderSessionId& session_id() const { return id_; }
  // The provider connection, or null when it is gone (logged at trace level when found).
  std::shared_ptr<SessionRegistry> provider_connection_arc() const;
  // "Session id: N"
  std::string display() const;
  // "VorlinSessionInternal { provider_connection: (Weak), session_id: ProviderSessionId {...} }"
  std::string debug() const;
  // Forgets the session keys that lived on a lost HSM connection. The session keeps no keys of
  // its own yet (the key layer adds them), so there is nothing to forget here.
  asio::awaitable<void> clean_up_ephemeral_keys_for_hsm_connection(
      std::shared_ptr<connection::HsmConnection> connection);
  // Deletes every session key of the session from the HSMs that hold it (closing and logout).
  // Nothing to delete yet, as above.
  asio::awaitable<void> clean_up_ephemeral_keys();

 private:
  std::weak_ptr<SessionRegistry> connection_;
  ProviderSessionId id_;
};

// Always owned by a shared_ptr (make_shared): a member coroutine keeps the session alive across
// its suspensions through shared_from_this. Session information and closing are the session
// layer's (library provider_session), whose session maker makes the concrete object.
class VorlinSession : public core::UnimplementedSession,
                      public std::enable_shared_from_this<VorlinSession> {
 public:
  VorlinSession(core::SessionType type, std::unique_ptr<VorlinSessionInternal> internal)
      : type_(type), internal_(std::move(internal)) {}
  ~VorlinSession() override;
  core::SessionType session_type() const override { return type_; }
  const ProviderSessionId& session_id() const { return internal_->session_id(); }
  VorlinSessionInternal& internal() { return *internal_; }
  // "VorlinSession { id: N, type: ReadWrite }"
  std::string display() const;
  // "ReadWrite(VorlinSessionInternal { ... })"
  std::string debug() const override;
  // Removes the session from its connection (nothing when the connection is gone).
  asio::awaitable<void> close();

 private:
  core::SessionType type_;
  std::unique_ptr<VorlinSessionInternal> internal_;
};

}  // namespace orvelant::cluster
