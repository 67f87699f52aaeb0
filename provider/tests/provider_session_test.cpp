// Provider session ids, the session list of a provider connection, session information and
// closing over a fake connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "fake_session_registry.h"
#include "log_capture.h"
#include "orvelant/cluster/provider_session.h"
#include "orvelant/session/session.h"
#include "orvelant/util/async/notifier.h"

namespace orvelant::cluster {
namespace {

using util::async::testing::Pool;
using testing::FakeConnection;

// A fake connection that keeps a real session list and passes removals on to the library's
// function, so the tests exercise the actual matching. Sessions refer to their connection weakly,
// so a test has to hold the registry itself for as long as closing should have an effect.
class ListRegistry : public FakeConnection {
 public:
  asio::awaitable<void> remove_provider_session(const VorlinSession& s) override {
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function.
    co_await cluster::remove_provider_session(list, s);
  }
  ProviderSessionList list;
};

// Takes the id from the caller instead of a generator, which lets a test give two sessions the
// same id.
std::shared_ptr<VorlinSession> make_session(const std::shared_ptr<ListRegistry>& reg,
                                            core::SessionType type, uint64_t id) {
  return session::make_vorlin_session(
      type, std::make_unique<VorlinSessionInternal>(reg, ProviderSessionId{id}));
}

// Lists the ids in list order, with 0 for an entry whose session no longer exists; that works
// because the tests give no session the id 0. It takes no lock, so call it while no task is
// changing the list.
std::vector<uint64_t> ids(ListRegistry& reg) {
  std::vector<uint64_t> out;
  for (const auto& w : reg.list.sessions) {
    auto s = w.lock();
    out.push_back(s ? s->session_id().inner : 0);
  }
  return out;
}

TEST(ProviderSessionTest, IdsCountFromOnePerGenerator) {
  ProviderSessionIdGenerator gen;
  // The counter shows the next id to be handed out, so it reads 1 before the first call.
  EXPECT_EQ(gen.debug(), "ProviderSessionIdGenerator { counter: 1 }");
  EXPECT_EQ(gen.next(), ProviderSessionId{1});
  EXPECT_EQ(gen.next().debug(), "ProviderSessionId { inner: 2 }");
  // A new generator starts at 1 again: ids are unique within one generator, not across several.
  EXPECT_EQ(ProviderSessionIdGenerator().next().display(), "1");

  ProviderSessionIdGenerator shared;
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread
    // appends to its own vector, which leaves the generator as the one object they all modify.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(shared.next().inner);
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // Four threads with 500 calls each: 2000 distinct values from 1 to 2000 mean that no id was
  // lost, repeated or skipped.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2000u);
}

TEST(ProviderSessionTest, CloseRemovesOnlyItsOwnEntry) {
  Pool pool(2);
  auto reg = std::make_shared<ListRegistry>();
  auto rw1 = make_session(reg, core::SessionType::ReadWrite, 1);
  auto ro1 = make_session(reg, core::SessionType::ReadOnly, 1);  // same id, other type
  auto rw2 = make_session(reg, core::SessionType::ReadWrite, 2);
  auto dropped = make_session(reg, core::SessionType::ReadWrite, 3);
  // The braces copy the shared pointers into a temporary that lives until the loop ends. The list
  // itself keeps weak references, so the reset below really releases the session.
  for (auto& s : {rw1, ro1, dropped, rw2}) pool.run(track_provider_session(reg->list, s));
  dropped.reset();  // released without closing: its entry stays, unresolvable

  // The list stood at 1, 1, 0, 2. Matching on the id alone could remove rw1, which has the same id
  // but another type; the ids look the same either way, so the pointer is compared as well.
  pool.run(ro1->close());
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(reg->list.sessions[0].lock(), rw1);
  pool.run(ro1->close());  // no match: nothing changes
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 0, 2}));
  // Closing leaves the expired entry where it is. Pruning happens on tracking, which is why the 0
  // disappears only once rw4 is added.
  pool.run(rw2->close());
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(rw1->display(), "VorlinSession { id: 1, type: ReadWrite }");
  // The next session tracked drops the entry of the one released without closing.
  auto rw4 = make_session(reg, core::SessionType::ReadWrite, 4);
  pool.run(track_provider_session(reg->list, rw4));
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 4}));

  // A session whose connection is gone closes without effect.
  auto orphan = make_session(reg, core::SessionType::ReadWrite, 9);
  // This was the last strong reference, so the orphan finds no connection when it closes.
  reg.reset();
  pool.run(orphan->close());
}

// A registry whose removal reports that it started and then waits for the test's word.
class GatedRegistry : public FakeConnection {
 public:
  asio::awaitable<void> remove_provider_session(const VorlinSession& s) override {
    // A promise can be fulfilled once, so each GatedRegistry serves a single removal; a second one
    // would throw here.
    entered.set_value();
    co_await gate.async_wait(asio::use_awaitable);
    removed_id = s.session_id().inner;  // reads the session after the suspension
  }
  std::promise<void> entered;
  util::async::Notifier gate;
  uint64_t removed_id = 0;
};

// close() keeps its session alive while it waits, even when every other holder lets go.
TEST(ProviderSessionTest, CloseHoldsItsSessionAcrossTheWait) {
  Pool pool{2};
  auto reg = std::make_shared<GatedRegistry>();
  auto session = session::make_vorlin_session(
      core::SessionType::ReadWrite, std::make_unique<VorlinSessionInternal>(reg, ProviderSessionId{7}));
  // Observes the session without keeping it alive, so the test can tell when the last owner has
  // let go.
  std::weak_ptr<VorlinSession> weak = session;
  auto entered = reg->entered.get_future();
  auto done = asio::co_spawn(pool.strand(), session->close(), asio::use_future);
  // Waits until the removal is really under way. Without this the reset below could come before
  // the suspension that the test is about.
  Pool::wait_or_die(entered);
  // From here on the running close() is what keeps the session alive; if it held no reference, the
  // removal would read a destroyed object after the gate opens.
  session.reset();
  EXPECT_FALSE(weak.expired());
  reg->gate.notify_one();
  // Must come before removed_id is read: the coroutine writes it on a pool thread, and the
  // finished future orders that write before the read.
  Pool::wait_or_die(done);
  EXPECT_EQ(reg->removed_id, 7u);
  EXPECT_TRUE(weak.expired());
}

// The PKCS #11 state of every session type with every role, through the session interface.
TEST(ProviderSessionTest, SessionInfoStates) {
  using core::Role;
  using core::SessionType;
  // A row sets either `state` or `error`. A failing row needs a non-empty text, because searching
  // for an empty string succeeds on any message.
  struct Case {
    SessionType type;
    std::optional<Role> role;
    std::optional<uint32_t> state;  // nothing: the error below
    std::string error;
  };
  // Read-write sessions report 2 without a login, 3 for a crypto user and 4 for an admin;
  // read-only ones report 0 and 1. PKCS #11 has no read-only state for its security officer, so an
  // admin there is an error and not a number.
  const std::vector<Case> cases = {
      {SessionType::ReadWrite, std::nullopt, 2, ""},
      {SessionType::ReadWrite, Role::crypto_user(), 3, ""},
      {SessionType::ReadWrite, Role::admin(), 4, ""},
      {SessionType::ReadOnly, std::nullopt, 0, ""},
      {SessionType::ReadOnly, Role::crypto_user(), 1, ""},
      {SessionType::ReadOnly, Role::admin(), std::nullopt, "CryptoOfficerInReadOnlySession"},
      {SessionType::ReadWrite, Role::unactivated_admin(), std::nullopt,
       "UnsupportedRole(UnactivatedAdmin)"},
      {SessionType::ReadOnly, Role::unactivated_admin(), std::nullopt,
       "UnsupportedRole(UnactivatedAdmin)"},
      {SessionType::ReadWrite, Role::internal("2FA_CRYPTO_USER"), std::nullopt,
       "UnsupportedRole(Internal(\"2FA_CRYPTO_USER\"))"},
  };
  Pool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::to_string(c.type)) + " " + (c.role ? c.role->debug() : "none"));
    // A new connection for each row keeps one role from carrying over to the next. It also has to
    // stay in scope during the call, as the session holds it weakly.
    auto conn = std::make_shared<FakeConnection>();
    conn->role = c.role;
    std::shared_ptr<core::Session> session = session::make_vorlin_session(
        c.type, std::make_unique<VorlinSessionInternal>(conn, ProviderSessionId{1}));
    EXPECT_EQ(session->session_type(), c.type);
    auto info = pool.run(session->get_session_info());
    if (c.state) {
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(*info, (core::SessionInfo{0, *c.state, 0, 0}));
    } else {
      ASSERT_FALSE(info);
      // Looks for a substring so that the check does not depend on the text around the cause.
      EXPECT_NE(info.error().debug().find(c.error), std::string::npos) << info.error().debug();
    }
  }
}

// Without a usable HSM, or without the provider connection, there is no session state.
TEST(ProviderSessionTest, SessionInfoNeedsAReachableHsm) {
  Pool pool(2);
  auto conn = std::make_shared<FakeConnection>();
  // The connection exists but offers no usable HSM. The callers report this differently: session
  // information and the choice of one connection fail, while listing the connections succeeds with
  // an empty list.
  conn->usable = 0;
  auto session = session::make_vorlin_session(
      core::SessionType::ReadWrite, std::make_unique<VorlinSessionInternal>(conn, ProviderSessionId{1}));
  auto none = pool.run(session->get_session_info());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().debug().find("Device(Disconnected)"), std::string::npos) << none.error().debug();
  auto choice = pool.run(session::get_hsm_connection(session));
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().kind(), session::GetHsmConnectionError::Kind::HsmDisconnected);
  auto listed = pool.run(session::get_hsm_connections(session));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Now the connection itself is gone. Session information gives the same error as before, but
  // get_hsm_connection tells the cases apart: HsmDisconnected above, ProviderDisconnected here.
  conn.reset();
  auto gone = pool.run(session->get_session_info());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().debug().find("Device(Disconnected)"), std::string::npos) << gone.error().debug();
  EXPECT_EQ(pool.run(session::get_hsm_connection(session)).error().kind(),
            session::GetHsmConnectionError::Kind::ProviderDisconnected);
}

// close_session takes the session out of its connection's list; twice is harmless; with the
// connection gone it reports ProviderDisconnected.
TEST(ProviderSessionTest, CloseSessionTwiceAndWithoutConnection) {
  Pool pool(2);
  auto reg = std::make_shared<ListRegistry>();
  auto session = session::make_vorlin_session(
      core::SessionType::ReadOnly, std::make_unique<VorlinSessionInternal>(reg, ProviderSessionId{1}));
  pool.run(track_provider_session(reg->list, session));
  EXPECT_EQ(session->internal().display(), "Session id: 1");
  EXPECT_EQ(session->debug(),
            "ReadOnly(VorlinSessionInternal { provider_connection: (Weak), session_id: "
            "ProviderSessionId { inner: 1 }, ephemeral_key_tracker: Mutex { data: [] } })");
  // The tracker's entries are weak references; while a task holds its lock it shows as locked.
  auto& tracker = session->internal().ephemeral_keys();
  // Empty weak references are enough, since the debug text shows one (Weak) per entry and neither
  // the key 7 nor 8.
  tracker.keys.emplace(7, decltype(tracker.keys)::mapped_type{});
  tracker.keys.emplace(8, decltype(tracker.keys)::mapped_type{});
  EXPECT_NE(session->debug().find("ephemeral_key_tracker: Mutex { data: [(Weak), (Weak)] } })"), std::string::npos)
      << session->debug();
  {
    // Held on the same thread that prints: debug() must not wait for this lock, or the test would
    // hang. The inner scope releases it before the tracker is used again.
    auto held = tracker.lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_NE(session->internal().debug().find("ephemeral_key_tracker: Mutex { data: <locked> } }"),
              std::string::npos)
        << session->internal().debug();
  }
  tracker.keys.clear();
  orvelant::testing::LogCapture logs;
  // Closes through the core interface, to show that the virtual call reaches the list of this
  // connection.
  std::shared_ptr<core::Session> as_core = session;
  pool.run(as_core->close_session());
  EXPECT_TRUE(reg->list.sessions.empty());
  auto debug = logs.messages(util::log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Closing session ProviderSessionId { inner: 1 }"),
            debug.end());
  // The entry is already gone, and the call still succeeds because the connection is there. After
  // the reset below the same call fails, so the error depends on the connection and not on whether
  // the session is listed.
  EXPECT_TRUE(pool.run(session::close_session(session)));
  reg.reset();
  auto gone = pool.run(session::close_session(session));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), session::CloseSessionError::Kind::ProviderDisconnected);
}

}  // namespace
}  // namespace orvelant::cluster
