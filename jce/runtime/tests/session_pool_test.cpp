// The session pool over a scripted connection, driven as the Java layer drives it: every borrow
// and return blocks the calling thread on RUNTIME.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/session_pool.h"
#include "scripted_connection.h"

namespace orvelant::sdk {
namespace {

using orvelant::testing::ScriptedConnection;
using util::log::Level;
using SessionPtr = std::shared_ptr<core::Session>;

// Every test gets a new connection and pool, so open counts and pool sizes start from zero in each
// one. The tests read what the pool did from conn_'s counters.
class SessionPoolTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test reaches block_on without a
  // runtime.
  void SetUp() override { ASSERT_TRUE(initialize_runtime()); }

  // Two results are nested: the outer one is block_on's, the inner one the pool's answer. Only the
  // outer is unwrapped, so callers still test or dereference the inner.
  std::expected<SessionPtr, SessionPoolError> borrow() {
    auto r = block_on(pool_->get_session());
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
  void give_back(SessionPtr s) {
    auto r = block_on(pool_->return_session(std::move(s)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }

  // Must stay declared before pool_, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<ScriptedConnection> conn_ = std::make_shared<ScriptedConnection>();
  std::shared_ptr<SessionPool> pool_ = SessionPool::create(conn_);
};

TEST_F(SessionPoolTest, FirstBorrowOpensOneReadWriteSessionAndLogsThePoolSize) {
  orvelant::testing::LogCapture logs(Level::Trace);
  auto s = borrow();
  ASSERT_TRUE(s);
  EXPECT_NE(*s, nullptr);
  EXPECT_EQ(conn_->opens.load(), 1);
  EXPECT_EQ(conn_->session_types(), std::vector{core::SessionType::ReadWrite});
  std::vector<std::string> pool_records;
  for (const auto& r : logs.records()) {
    if (r.target == kSessionPoolTarget) pool_records.push_back(r.message);
  }
  // The comparison is exact, so order and count matter too. The get_pool_size record stems from
  // the borrow itself, as the test's own call comes later.
  EXPECT_EQ(pool_records, (std::vector<std::string>{
                              "Calling get_session",
                              "Calling can_add_new_session",
                              "Calling get_pool_size",
                              "No sessions available in the session pool, creating a new session",
                              "Calling create_new_session",
                              "Created new session, session pool size is now 1",
                          }));
  EXPECT_EQ(pool_->get_pool_size(), 1u);
}

TEST_F(SessionPoolTest, AReturnedSessionIsLentAgainInFirstInFirstOutOrder) {
  auto a = *borrow();
  give_back(a);
  auto again = *borrow();
  EXPECT_EQ(again, a) << "borrow, return, borrow gives the same session";
  EXPECT_EQ(conn_->opens.load(), 1);

  // a is still lent and nothing is queued, so this borrow has to open a second session.
  auto b = *borrow();
  EXPECT_NE(b, a);
  give_back(a);
  give_back(b);
  // a went back first and comes out first; a last-in-first-out pool would give b here.
  EXPECT_EQ(*borrow(), a);
  EXPECT_EQ(*borrow(), b);
  EXPECT_EQ(conn_->opens.load(), 2);
  EXPECT_EQ(pool_->get_pool_size(), 2u);

  // No check on return: the same session given back twice is queued twice.
  give_back(a);
  give_back(a);
  EXPECT_EQ(*borrow(), a);
  EXPECT_EQ(*borrow(), a);
  EXPECT_EQ(conn_->opens.load(), 2);
}

TEST_F(SessionPoolTest, TheThousandthSessionIsTheLastAndLaterBorrowsWaitForAReturn) {
  std::vector<SessionPtr> lent;
  // Keeping every session in lent leaves the queue empty, so each round opens a new one until the
  // limit is reached.
  for (size_t i = 0; i < SessionPool::kMaxSessions; ++i) {
    auto s = block_on(pool_->get_session());
    ASSERT_TRUE(s && *s);
    lent.push_back(**s);
  }
  EXPECT_FALSE(pool_->can_add_new_session());
  orvelant::testing::LogCapture logs(Level::Trace);
  // Nobody returns a session during this call, yet it ends: at the limit the pool answers with an
  // error instead of blocking.
  auto refused = block_on(pool_->get_session());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), SessionPoolError::Kind::LimitReached);
  EXPECT_EQ(refused->error().display(), "Reached max number of sessions in session pool: 1000");
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Reached max number of sessions!"});
  EXPECT_EQ(conn_->opens.load(), 1000) << "nothing was sent to open a session";

  // The pool still counts 1000 sessions; the borrow succeeds because a returned session is reused
  // without opening another.
  give_back(lent[17]);
  EXPECT_EQ(*borrow(), lent[17]);
  EXPECT_EQ(conn_->opens.load(), 1000);
}

TEST_F(SessionPoolTest, OpenFailuresAreConvertedAndLeaveTheCounterAlone) {
  using OKind = core::OpenSessionError::Kind;
  struct Case {
    const char* name;
    core::OpenSessionError answer;
    SessionPoolError::Kind kind;
    std::string text;
  };
  // Only Disconnected becomes ConnectionLost. The other answers become OpenSession and show the
  // text of their cause, down to the provider error inside the wrapped one.
  const std::vector<Case> cases = {
      {"lost connection", core::OpenSessionError(OKind::Disconnected),
       SessionPoolError::Kind::ConnectionLost,
       "Communication with the device was lost while creating a new session."},
      {"too many sessions", core::OpenSessionError(OKind::TooManySessions),
       SessionPoolError::Kind::OpenSession, "Too many sessions already opened"},
      {"crypto officer", core::OpenSessionError(OKind::CryptoOfficerLoggedIn),
       SessionPoolError::Kind::OpenSession,
       "Cannot open Read-Only session when Crypto Officer is logged in"},
      {"read-only connection", core::OpenSessionError(OKind::ReadOnlyConnection),
       SessionPoolError::Kind::OpenSession,
       "The requested action could not be performed because connection is in ReadOnly mode"},
      {"wrapped error",
       core::OpenSessionError(OKind::InternalError,
                              core::Error(core::CommonProviderError(
                                  core::CommonProviderError::Kind::FunctionFailed))),
       SessionPoolError::Kind::OpenSession, "The requested function could not be performed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int opens_before = conn_->opens.load();
    // The lambda refers to the current case in cases; it is replaced each round and cleared after
    // the loop, while cases still exists.
    conn_->open_script = [&] { return ScriptedConnection::OpenResult(std::unexpected(c.answer)); };
    auto r = block_on(pool_->get_session());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), c.kind);
    EXPECT_EQ(r->error().display(), c.text);
    // opens counts attempts, failed ones included, whereas the pool size grows only on success:
    // after five failures it is still 0.
    EXPECT_EQ(conn_->opens.load(), opens_before + 1);
    EXPECT_EQ(pool_->get_pool_size(), 0u);
  }
  conn_->open_script = nullptr;
  ASSERT_TRUE(borrow()) << "the next borrow tries again";
  EXPECT_EQ(pool_->get_pool_size(), 1u);
}

// Java threads borrowing and returning at once: no session is ever held by two threads, and the
// pool never opens two sessions at the same time.
TEST_F(SessionPoolTest, ManyThreadsNeverShareASessionAndOpenOneAtATime) {
  constexpr int kThreads = 64;
  constexpr int kRounds = 50;
  conn_->open_yields = 4;
  std::mutex mu;
  std::set<core::Session*> held;
  // Workers count problems in atomics and the main thread checks them after the joins, since a
  // fatal assertion in a worker would end only its lambda.
  std::atomic<int> shared{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = block_on(pool_->get_session());
        if (!s || !*s) {
          ++failures;
          return;
        }
        SessionPtr session = **s;
        {
          std::lock_guard lock(mu);
          // insert reports false when the pointer is already present, meaning another thread holds
          // this session now.
          if (!held.insert(session.get()).second) ++shared;
        }
        std::this_thread::yield();
        {
          std::lock_guard lock(mu);
          // Must come before the return: once the session is back, another thread may borrow and
          // insert it at once, and a late erase would count as sharing.
          held.erase(session.get());
        }
        if (!block_on(pool_->return_session(std::move(session)))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(conn_->max_in_flight.load(), 1);
  // A thread holds at most one session at a time, so 64 threads never need more than 64, however
  // the 3200 borrows interleave.
  EXPECT_LE(conn_->opens.load(), kThreads);
  EXPECT_EQ(static_cast<size_t>(conn_->opens.load()), pool_->get_pool_size());
}

}  // namespace
}  // namespace orvelant::sdk
