// The pool of provider sessions lent to the Java side over one cluster connection.
//
// Sessions are opened lazily, one at a time, and lent in first-in first-out order: a borrow takes
// the idle session returned longest ago, or, when none is idle, opens a new read-write session
// while it holds the pool's lock (so every other borrower and returner waits for that open). A
// pool opens at most kMaxSessions sessions in its life; past that, a borrow that finds no idle
// session fails at once. The pool never closes, tests or drops a session; returning one makes no
// check at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>

#include "orvelant/core/device.h"
#include "orvelant/core/session.h"
#include "orvelant/util/async/mutex.h"

namespace orvelant::sdk {

inline constexpr std::string_view kSessionPoolTarget = "orvelant_sdk_common::session_pool";

struct SessionPoolErrorKinds {
  static constexpr std::string_view kTypeName = "SessionPoolError";
  enum class Kind : uint8_t { OpenSession /* OpenSessionError */, LimitReached /* count */, ConnectionLost };
  static constexpr Kind kLast = Kind::ConnectionLost;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_error("OpenSession"),
      core::system_row("LimitReached", "Reached max number of sessions in session pool: {}"),
      core::system_row("ConnectionLost",
                       "Communication with the device was lost while creating a new session."),
  };
};
using SessionPoolError = core::ErrorFamily<SessionPoolErrorKinds>;

// The connection's lost-connection answer becomes ConnectionLost; every other one is carried in
// OpenSession unchanged.
SessionPoolError session_pool_error_from(core::OpenSessionError e);

class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  static constexpr size_t kMaxSessions = 1000;

  static std::shared_ptr<SessionPool> create(std::shared_ptr<core::Connection> connection);
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  core::AsyncResult<std::shared_ptr<core::Session>, SessionPoolError> get_session();
  // Always succeeds.
  core::AsyncResult<void, SessionPoolError> return_session(std::shared_ptr<core::Session> session);
  // True while fewer than kMaxSessions sessions were opened.
  bool can_add_new_session() const;
  // The number of sessions this pool ever opened.
  size_t get_pool_size() const;

 private:
  explicit SessionPool(std::shared_ptr<core::Connection> connection)
      : connection_(std::move(connection)) {}
  core::AsyncResult<std::shared_ptr<core::Session>, core::OpenSessionError> create_new_session();

  util::async::AsyncRwLock lock_;  // taken for writing by both operations
  std::deque<std::shared_ptr<core::Session>> idle_;  // guarded by lock_
  std::shared_ptr<core::Connection> connection_;
  std::atomic<size_t> created_{0};
};

}  // namespace orvelant::sdk
