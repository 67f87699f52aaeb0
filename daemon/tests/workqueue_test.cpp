// Work queue, event-thread roles and the job serialiser.
#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "test_support.h"
#include "workqueue.h"

namespace {

// Atomic because an event thread increments it while the test thread polls it.
std::atomic<int> g_state_ticks{0};
// Stands in for the server-state pass; the return value is the wait before the next pass in
// microseconds, so passes follow about 1 ms apart.
long count_tick() {
  ++g_state_ticks;
  return 1000;
}

// Starts at -2, an id no test waits for, so a wait cannot succeed before the callback has run.
struct RanOn {
  std::atomic<int> worker{-2};
};

// Runs on the thread that drives the event base, so the id it stores tells which worker that is.
void record_worker(evutil_socket_t, short, void* arg) { static_cast<RanOn*>(arg)->worker = th_worker_id; }

// Runs the event threads on the global workqueue and threadPool. Libevent's locking has to be
// switched on before any event base is created, and the hooks are in place before
// createEventThreads starts the threads that use them. TearDown only destroys the pool's mutex, so
// each test ends by calling releaseAllEventThreads itself.
class EventThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    evthread_use_pthreads();
    initlb(&threadPool);
    evthread_hooks = {count_tick, nullptr, 0};
    g_state_ticks = 0;
  }
  void TearDown() override { pthread_mutex_destroy(&threadPool.sync_mutex); }
};

TEST_F(EventThreads, OneWorkerGivesThreeThreadsWithTheirRoles) {
  // One pool worker plus two threads with fixed roles: the connection handler and the server-state
  // thread.
  ASSERT_EQ(workqueue_init(&workqueue, 1 + 2), 0);
  int n = 0;
  workqueue_count_threads(&workqueue, &n);
  EXPECT_EQ(n, 3);
  // The result counts the pool workers only, not all three threads.
  EXPECT_EQ(createEventThreads(), 1);
  ASSERT_NE(connectionHandlerTh, nullptr);
  EXPECT_NE(connectionHandlerTh->evbase, nullptr);
  EXPECT_FALSE(connectionHandlerTh->thread_pool);
  ASSERT_NE(serverStateHandlerTh, nullptr);
  EXPECT_EQ(serverStateHandlerTh->evbase, nullptr);
  EXPECT_EQ(pollingTh, nullptr);
  EXPECT_EQ(threadPool.resources, 1);
  auto* th = static_cast<eventThread*>(get_resource_from_index(&threadPool, 0)->resource);
  EXPECT_EQ(th->wk->id, 0);
  EXPECT_TRUE(qyvtest::wait_for([] { return g_state_ticks.load() > 0; }));
  RanOn ran;
  // With no descriptor and no timeout the callback becomes active at once and runs inside the
  // worker's own loop. The wait below also keeps ran alive until the callback has written to it.
  ASSERT_EQ(event_base_once(th->evbase, -1, EV_TIMEOUT, record_worker, &ran, nullptr), 0);
  EXPECT_TRUE(qyvtest::wait_for([&] { return ran.worker.load() == 0; }));
  releaseAllEventThreads();
  EXPECT_EQ(threadPool.resources, 0);
  // The emptied worker list lets the next test initialise the same global queue again.
  EXPECT_EQ(workqueue.workers, nullptr);
}

TEST_F(EventThreads, PoolIndexIsTheWorkerId) {
  // Five threads take ids 0 to 4: the pool has 0 to 2, and the two role threads have 3 and 4.
  ASSERT_EQ(workqueue_init(&workqueue, 3 + 2), 0);
  EXPECT_EQ(createEventThreads(), 3);
  for (int i = 0; i < 3; ++i) {
    auto* th = static_cast<eventThread*>(get_resource_from_index(&threadPool, i)->resource);
    EXPECT_EQ(th->wk->id, i);
    RanOn ran;
    ASSERT_EQ(event_base_once(th->evbase, -1, EV_TIMEOUT, record_worker, &ran, nullptr), 0);
    EXPECT_TRUE(qyvtest::wait_for([&] { return ran.worker.load() == i; }));
  }
  // The connection handler is the highest worker id, the server-state thread the next.
  EXPECT_EQ(connectionHandlerTh->wk->id, 4);
  EXPECT_EQ(serverStateHandlerTh->wk->id, 3);
  releaseAllEventThreads();
}

TEST_F(EventThreads, PollingFunctionTakesTheThirdWorker) {
  // Static storage lets the lambda use the counter without a capture, which it must do to convert
  // to a plain function pointer.
  static std::atomic<int> polls{0};
  evthread_hooks.pollfunc = [] { ++polls; };
  evthread_hooks.polling_interval = 100;
  // A polling function needs a thread of its own, hence three threads beside the pool worker.
  ASSERT_EQ(workqueue_init(&workqueue, 1 + 3), 0);
  EXPECT_EQ(createEventThreads(), 1);
  ASSERT_NE(pollingTh, nullptr);
  EXPECT_EQ(pollingTh->wk->id, 1);
  EXPECT_TRUE(qyvtest::wait_for([] { return polls.load() > 0; }));
  releaseAllEventThreads();
}

// The server-state thread waits as long as its pass asks; work that needs a pass within some time
// wakes it only when its wait would end later than that.
std::atomic<long> g_state_wait_us{0};
long tick_and_wait() {
  ++g_state_ticks;
  return g_state_wait_us.load();
}

TEST_F(EventThreads, ServerStateThreadIsWokenOnlyWhenItWouldWaitTooLong) {
  // Replaces the fixture's 1 ms hook, whose constant passes would make the tick count useless
  // here.
  evthread_hooks.onServerStateTimeOut = tick_and_wait;
  g_state_wait_us = 30L * 1000 * 1000;  // 30 s
  ASSERT_EQ(workqueue_init(&workqueue, 1 + 2), 0);
  EXPECT_EQ(createEventThreads(), 1);
  // Waits until the first pass is over and the thread has begun its 30 s wait; a wake request sent
  // earlier would not test the decision.
  ASSERT_TRUE(qyvtest::wait_for([] { return g_state_ticks.load() == 1 && evmt_server_state_waits(); }));
  // Needed within a minute: the 30 s wait ends in time, nothing is woken.
  evmt_wake_server_state_within(60L * 1000 * 1000);
  EXPECT_TRUE(evmt_server_state_waits());
  // Needed within 5 ms: the thread runs a pass now.
  evmt_wake_server_state_within(5000);
  EXPECT_TRUE(qyvtest::wait_for([] { return g_state_ticks.load() == 2 && evmt_server_state_waits(); }));
  // Exactly one extra pass: the 60 s request caused none and the 5 ms request caused one.
  EXPECT_EQ(g_state_ticks.load(), 2);
  releaseAllEventThreads();
}

TEST(WorkQueue, ZeroOrNegativeCountStartsOneWorker) {
  for (int count : {0, -3}) {
    // A local queue for each count, so it must be shut down before the loop goes round.
    workqueue_t wq{};
    ASSERT_EQ(workqueue_init(&wq, count), 0);
    int n = 0;
    workqueue_count_threads(&wq, &n);
    EXPECT_EQ(n, 1);
    workqueue_shutdown(&wq);
  }
}

TEST(WorkQueue, IdleWorkersRunQueuedJobs) {
  workqueue_t wq{};
  ASSERT_EQ(workqueue_init(&wq, 2), 0);
  // A worker without a role is released into the job loop.
  for (worker* w = wq.workers; w != nullptr; w = w->next) {
    // The flag is set under the mutex that goes with the condition, so a worker that has not begun
    // to wait yet still finds it set and does not depend on catching the signal.
    pthread_mutex_lock(&w->wait_mutex);
    w->start_signalled = true;
    pthread_cond_signal(&w->wait_cond);
    pthread_mutex_unlock(&w->wait_mutex);
  }
  static std::atomic<int> ran{0};
  job j{};
  j.job_function = [](job*) { ++ran; };
  workqueue_add_job(&wq, &j);
  EXPECT_TRUE(qyvtest::wait_for([] { return ran.load() == 1; }));
  // The job and the queue live on this stack, so the workers are stopped before either goes out of
  // scope.
  workqueue_shutdown(&wq);
}

// A plain vector is enough, since the serialiser's jobs run on the thread that calls add_job or
// job_complete.
std::vector<int> g_order;
std::vector<job*> g_to_complete;

void serial_job(job* j) { g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(j->user_data))); }
// Completes itself from inside its own function, which starts the next queued job before this one
// returns.
void completing_job(job* j) {
  serial_job(j);
  job_complete(j);
}

TEST(Serialiser, QueuedJobsRunLastQueuedFirst) {
  g_order.clear();
  job first{}, a{}, b{}, c{};
  first.job_function = serial_job;
  first.user_data = reinterpret_cast<void*>(1);
  for (auto [jb, id] : {std::pair{&a, 2}, std::pair{&b, 3}, std::pair{&c, 4}}) {
    jb->job_function = completing_job;
    jb->user_data = reinterpret_cast<void*>(static_cast<intptr_t>(id));
  }
  add_job(&first);  // runs at once on this thread and stays scheduled
  EXPECT_EQ(g_order, std::vector<int>{1});
  add_job(&a);
  add_job(&b);
  add_job(&c);
  EXPECT_EQ(g_order, std::vector<int>{1});
  EXPECT_EQ(a.completed, 0);
  // Completing the first job sets off the whole chain inside this call: c was queued last and runs
  // first, its completion starts b, and b's starts a, which gives 4, 3, 2 after the initial 1.
  job_complete(&first);
  EXPECT_EQ(g_order, (std::vector<int>{1, 4, 3, 2}));
  EXPECT_EQ(first.completed, 1);
  EXPECT_EQ(a.completed, 1);
  // With nothing scheduled, the next job added would again run at once.
  EXPECT_EQ(workqueue.scheduledjob, nullptr);
}

}  // namespace
