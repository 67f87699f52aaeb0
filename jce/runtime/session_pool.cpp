/*
 * Hands out read-write sessions on one connection, reusing returned ones before opening more. A
 * caller takes a session with get_session and gives it back through return_session, which puts it
 * at the end of the idle queue that get_session takes from the front. Both hold the write lock
 * until they finish, including the wait for a new session to open, so the limit check and the
 * later count cannot interleave between callers. created_ counts the sessions opened, whether idle
 * or handed out.
 */
#include "orvelant/sdk/session_pool.h"

#include "orvelant/util/log.h"

namespace orvelant::sdk {

SessionPoolError session_pool_error_from(core::OpenSessionError e) {
  if (e.kind() == core::OpenSessionError::Kind::Disconnected) {
    return SessionPoolError(SessionPoolError::Kind::ConnectionLost);
  }
  return SessionPoolError(SessionPoolError::Kind::OpenSession, core::Error(std::move(e)));
}

std::shared_ptr<SessionPool> SessionPool::create(std::shared_ptr<core::Connection> connection) {
  return std::shared_ptr<SessionPool>(new SessionPool(std::move(connection)));
}

bool SessionPool::can_add_new_session() const {
  ORV_TRACE(kSessionPoolTarget, "Calling can_add_new_session");
  return get_pool_size() < kMaxSessions;
}

size_t SessionPool::get_pool_size() const {
  ORV_TRACE(kSessionPoolTarget, "Calling get_pool_size");
  return created_.load();
}

core::AsyncResult<std::shared_ptr<core::Session>, SessionPoolError> SessionPool::get_session() {
  // The coroutine's own reference keeps the pool alive across its suspensions; shared_from_this
  // needs an owning shared_ptr, which create supplies.
  auto self = shared_from_this();
  ORV_TRACE(kSessionPoolTarget, "Calling get_session");
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  if (!idle_.empty()) {
    auto session = std::move(idle_.front());
    idle_.pop_front();
    co_return session;
  }
  if (!can_add_new_session()) {
    ORV_ERROR(kSessionPoolTarget, "Reached max number of sessions!");
    co_return std::unexpected(SessionPoolError(SessionPoolError::Kind::LimitReached, {kMaxSessions}));
  }
  ORV_DEBUG(kSessionPoolTarget, "No sessions available in the session pool, creating a new session");
  auto opened = co_await create_new_session();
  if (!opened) co_return std::unexpected(session_pool_error_from(std::move(opened).error()));
  // Counted only after a successful open, so a failed attempt uses up none of the kMaxSessions
  // places.
  const size_t size = created_.fetch_add(1) + 1;
  ORV_DEBUG(kSessionPoolTarget, "Created new session, session pool size is now {}", size);
  co_return std::move(*opened);
}

core::AsyncResult<void, SessionPoolError> SessionPool::return_session(
    std::shared_ptr<core::Session> session) {
  auto self = shared_from_this();
  ORV_TRACE(kSessionPoolTarget, "Calling return_session");
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  idle_.push_back(std::move(session));
  co_return std::expected<void, SessionPoolError>{};
}

core::AsyncResult<std::shared_ptr<core::Session>, core::OpenSessionError>
SessionPool::create_new_session() {
  auto self = shared_from_this();
  ORV_TRACE(kSessionPoolTarget, "Calling create_new_session");
  co_return co_await connection_->open_session(core::SessionType::ReadWrite);
}

}  // namespace orvelant::sdk
