// Channels and one-shot: ordering, closing, capacity, cancellation windows, executors.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "async_test_util.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/async/oneshot.h"

#ifndef ORV_ASYNC_TEST_ITEMS
#define ORV_ASYNC_TEST_ITEMS 100000
#endif

namespace orvelant::util::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Counted;
using testing::Pool;

struct Item {
  uint32_t producer;
  uint32_t seq;
};

struct ConsumeStats {
  std::vector<uint32_t> next;  // per producer: the next sequence number expected
  uint64_t received = 0;
  uint64_t out_of_order = 0;
  uint64_t timeouts = 0;
  uint64_t races = 0;
  bool closed = false;
};

// Receives until "closed". Every 64th receive, and every receive after one that timed out, races
// a 1 ms timer (an `||` costs far more than a receive; racing them all would only slow the test,
// since a race matters only while the consumer actually waits).
asio::awaitable<ConsumeStats> consume_with_timeouts(Receiver<Item> rx, size_t producers,
                                                    uint64_t race_every) {
  ConsumeStats st;
  st.next.assign(producers, 0);
  auto ex = co_await asio::this_coro::executor;
  bool race = true;
  for (uint64_t n = 0;; ++n) {
    std::optional<Item> item;
    if (race || n % race_every == 0) {
      ++st.races;
      asio::steady_timer timer(ex, 1ms);
      auto r = co_await (rx.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      race = r.index() == 1;
      if (race) {
        ++st.timeouts;
        continue;
      }
      item = std::move(std::get<0>(r));
    } else {
      item = co_await rx.async_receive(asio::use_awaitable);
    }
    if (!item) {
      st.closed = true;
      break;
    }
    ++st.received;
    if (item->producer >= producers || item->seq != st.next[item->producer]) {
      ++st.out_of_order;
    } else {
      ++st.next[item->producer];
    }
  }
  co_return st;
}

// Producers send in bursts with 1 ms pauses, so that the consumer often waits and its 1 ms
// timers fire while items are on their way.
constexpr uint32_t kBurst = 256;

// A task producer.
template <typename Tx>
asio::awaitable<void> produce_task(Tx tx, uint32_t producer, uint32_t items) {
  for (uint32_t seq = 0; seq < items; ++seq) {
    if constexpr (requires { tx.send(Item{}); }) {
      if (!tx.send(Item{producer, seq})) co_return;
    } else {
      co_await tx.async_send(Item{producer, seq}, asio::use_awaitable);
    }
    if (seq % kBurst == kBurst - 1) co_await testing::sleep_for(1ms);
  }
}

void check_all_received(const ConsumeStats& st, uint32_t items) {
  ::testing::Test::RecordProperty("races", std::to_string(st.races));
  ::testing::Test::RecordProperty("timeouts", std::to_string(st.timeouts));
  EXPECT_TRUE(st.closed);
  EXPECT_EQ(st.out_of_order, 0u);
  EXPECT_EQ(st.received, uint64_t{items} * st.next.size());
  for (size_t p = 0; p < st.next.size(); ++p) EXPECT_EQ(st.next[p], items) << "producer " << p;
}

// Eight producers, half plain threads and half tasks, on an 8-thread pool; the consumer races
// receives against a 1 ms time-out. Every item arrives exactly once, in order per producer,
// and "closed" comes only after the last one.
template <typename MakeChannel, typename PlainSend>
void eight_producers(uint32_t items, MakeChannel make, PlainSend plain_send) {
  constexpr uint32_t kProducers = 8;
  Pool pool(8);
  std::vector<std::thread> plain;
  std::optional<Receiver<Item>> rx;
  {
    auto [tx, r] = make();
    rx.emplace(std::move(r));
    for (uint32_t p = 0; p < kProducers / 2; ++p) {
      plain.emplace_back([sender = tx, p, items, plain_send] {
        for (uint32_t seq = 0; seq < items; ++seq) {
          if (!plain_send(sender, Item{p, seq})) return;
          if (seq % kBurst == kBurst - 1) std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (uint32_t p = kProducers / 2; p < kProducers; ++p) {
      asio::co_spawn(pool.strand(), produce_task(tx, p, items), asio::detached);
    }
  }  // the original sender is gone; the channel closes when every producer is done
  auto st = pool.run(consume_with_timeouts(std::move(*rx), kProducers, 64));
  for (auto& t : plain) t.join();
  check_all_received(st, items);
}

TEST(Channel, UnboundedEightProducersLoseAndDuplicateNothing) {
  eight_producers(
      ORV_ASYNC_TEST_ITEMS, [] { return unbounded_channel<Item>(); },
      [](const UnboundedSender<Item>& tx, Item i) { return tx.send(i).has_value(); });
}

// Bounded: plain threads block in blocking_send, tasks wait in async_send.
TEST(Channel, BoundedEightProducersLoseAndDuplicateNothing) {
  eight_producers(
      ORV_ASYNC_TEST_ITEMS / 10, [] { return bounded_channel<Item>(64); },
      [](const Sender<Item>& tx, Item i) { return !tx.blocking_send(i); });
}

// Items arriving about as often as the consumer's 1 ms time-outs fire: every receive races its
// timer, and many are decided within the window between an item's hand-over and the receive's
// resumption. Nothing is lost or received twice.
TEST(Channel, ReceivesRacingTheirTimeOutLoseNothing) {
  constexpr uint32_t kProducers = 2;
  constexpr uint32_t kItems = 400;
  Pool pool(4);
  std::vector<std::thread> plain;
  std::optional<Receiver<Item>> rx;
  {
    auto [tx, r] = unbounded_channel<Item>();
    rx.emplace(std::move(r));
    for (uint32_t p = 0; p < kProducers / 2; ++p) {
      plain.emplace_back([sender = tx, p] {
        for (uint32_t seq = 0; seq < kItems; ++seq) {
          if (!sender.send(Item{p, seq})) return;
          std::this_thread::sleep_for(std::chrono::microseconds(800 + 400 * (seq % 3)));
        }
      });
    }
    for (uint32_t p = kProducers / 2; p < kProducers; ++p) {
      asio::co_spawn(pool.strand(),
                     [](UnboundedSender<Item> out, uint32_t id) -> asio::awaitable<void> {
                       for (uint32_t seq = 0; seq < kItems; ++seq) {
                         if (!out.send(Item{id, seq})) co_return;
                         co_await testing::sleep_for(std::chrono::microseconds(800 + 400 * (seq % 3)));
                       }
                     }(tx, p),
                     asio::detached);
    }
  }
  auto st = pool.run(consume_with_timeouts(std::move(*rx), kProducers, 1));
  for (auto& t : plain) t.join();
  check_all_received(st, kItems);
}

TEST(Channel, ClosedOnlyAfterEveryQueuedItem) {
  Pool pool(2);
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  auto got = pool.run([](Receiver<int> r) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 5; ++i) out.push_back(co_await r.async_receive(asio::use_awaitable));
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(Channel, ReceiverCloseRefusesSendsButKeepsQueuedItems) {
  Pool pool(2);
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, 2);
  auto got = pool.run([](Receiver<int> r) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    out.push_back(co_await r.async_receive(asio::use_awaitable));
    out.push_back(co_await r.async_receive(asio::use_awaitable));
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(Channel, DroppedReceiverFailsSendsAndDestroysQueuedItems) {
  Pool pool(2);
  const int before = Counted::live.load();
  auto [tx, rx] = bounded_channel<Counted>(2);
  ASSERT_TRUE(tx.try_send(Counted(1)));
  ASSERT_TRUE(tx.try_send(Counted(2)));
  EXPECT_EQ(Counted::live.load(), before + 2);
  // A sender waiting for room.
  std::promise<std::error_code> waiting;
  tx.async_send(Counted(3), [&](std::error_code ec) { waiting.set_value(ec); });
  { auto gone = std::move(rx); }
  auto f = waiting.get_future();
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), make_error_code(AsyncErrc::Closed));
  EXPECT_EQ(Counted::live.load(), before);  // the queued items went with the receiver
  auto r = tx.try_send(Counted(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrySendError<Counted>::Kind::Closed);
  EXPECT_EQ(r.error().value.v, 4);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.blocking_send(Counted(5)), make_error_code(AsyncErrc::Closed));
}

TEST(Channel, TrySendIsFullAtExactlyTheCapacity) {
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bounded_channel<int>(capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(tx.try_send(static_cast<int>(i)));
    auto full = tx.try_send(-1);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::Full);
    EXPECT_EQ(full.error().value, -1);
    EXPECT_EQ(rx.try_receive(), 0);
    EXPECT_TRUE(tx.try_send(-2));
    EXPECT_FALSE(tx.try_send(-3));
  }
  EXPECT_THROW((void)bounded_channel<int>(0), std::invalid_argument);
}

// The window between handing an item to a waiting receive and that receive resuming: a
// cancellation arriving there puts the item back, and the next receive gets it.
TEST(Channel, ReceiveCancelledAfterGrantLeavesTheItem) {
  Pool pool(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto ec = testing::cancel_after_grant(
      pool, [&](auto token) { rx.async_receive(std::move(token)); },
      [&] {
        ASSERT_TRUE(tx.send(7));
        ASSERT_TRUE(tx.send(8));
      });
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_EQ(rx.try_receive(), 8);
}

TEST(Channel, ReceiveCancelledWhileWaitingTakesNothing) {
  Pool pool(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto r = pool.run([](Receiver<int>& in) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto res = co_await (in.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return res.index() == 1;
  }(rx));
  EXPECT_TRUE(r);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_receive(), 5);
}

// A send granted a slot but cancelled before it resumed sends nothing and frees the slot.
TEST(Channel, SendCancelledAfterGrantSendsNothing) {
  Pool pool(2);
  auto [tx, rx] = bounded_channel<int>(1);
  auto ec = testing::cancel_after_grant(
      pool, [&](auto token) { tx.async_send(5, std::move(token)); }, [] {});
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(tx.try_send(6));
  EXPECT_EQ(rx.try_receive(), 6);
}

TEST(Channel, SendTimingOutOnAFullChannelSendsNothing) {
  Pool pool(2);
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  bool timed_out = pool.run([](Sender<int> out) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto res = co_await (out.async_send(2, asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return res.index() == 1;
  }(tx));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(tx.try_send(3));
}

// A waiter resumes on its own executor, whichever thread made the item available.
TEST(Channel, ReceiverResumesOnItsOwnStrand) {
  Pool pool(4);
  auto [tx, rx] = unbounded_channel<int>();
  std::promise<void> waiting;
  std::thread producer([&waiting, sender = tx] {
    waiting.get_future().wait();
    for (int i = 0; i < 100; ++i) (void)sender.send(i);
  });
  bool all_on_strand = pool.run([](Receiver<int>& in, std::promise<void>& w) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    bool ok = strand != nullptr;
    w.set_value();
    for (int i = 0; i < 100; ++i) {
      auto v = co_await in.async_receive(asio::use_awaitable);
      ok = ok && v == i && strand->running_in_this_thread();
    }
    co_return ok;
  }(rx, waiting));
  producer.join();
  EXPECT_TRUE(all_on_strand);
}

TEST(Oneshot, ValueSentIsReceived) {
  Pool pool(2);
  auto [tx, rx] = oneshot<std::string>();
  std::thread t([sender = std::move(tx)]() mutable { ASSERT_TRUE(sender.send("reply")); });
  auto v = pool.run(rx.async_receive(asio::use_awaitable));
  t.join();
  EXPECT_EQ(v, "reply");
}

TEST(Oneshot, DroppedSenderEndsTheReceive) {
  Pool pool(2);
  auto [tx, rx] = oneshot<int>();
  std::thread t([sender = std::move(tx)] {});
  auto v = pool.run(rx.async_receive(asio::use_awaitable));
  t.join();
  EXPECT_EQ(v, std::nullopt);
}

TEST(Oneshot, SenderLearnsTheReceiverIsGone) {
  Pool pool(2);
  auto [tx, rx] = oneshot<Counted>();
  EXPECT_FALSE(tx.is_closed());
  std::promise<std::error_code> closed;
  tx.async_wait_closed([&](std::error_code ec) { closed.set_value(ec); });
  { auto gone = std::move(rx); }
  auto f = closed.get_future();
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), std::error_code());
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(Counted(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().v, 9);
}

TEST(Oneshot, ReceiveCancelledAfterGrantKeepsTheValue) {
  Pool pool(2);
  auto [tx, rx] = oneshot<int>();
  auto ec = testing::cancel_after_grant(
      pool, [&](auto token) { rx.async_receive(std::move(token)); },
      [&] { ASSERT_TRUE(tx.send(42)); }, asio::cancellation_type::partial);
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_receive(), 42);
}

}  // namespace
}  // namespace orvelant::util::async
