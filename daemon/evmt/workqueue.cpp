/*
 * Runs a fixed pool of pthread workers that each take one long-lived role and afterwards, unless
 * told to terminate, serve a shared job list. workqueue_init starts the workers parked;
 * createEventThreads then pairs each with an eventThread record and signals it to run role_job.
 * Stopping sets a worker's terminate flag and then wakes whatever its thread blocks in, a
 * condition variable or a libevent loop. releaseAllEventThreads stops the roles, joins the workers
 * and only then frees bases and records. The job serialiser shares the global queue's list and
 * mutex but runs its jobs on the callers' threads.
 */
#include "workqueue.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "evmt_assert.h"
#include "qyvd/daemon_log.h"

workqueue_t workqueue = {nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                         PTHREAD_MUTEX_INITIALIZER, nullptr};
// Set once by worker_main; it stays -1 on threads outside the pool.
thread_local int th_worker_id = -1;
eventThread* connectionHandlerTh = nullptr;
eventThread* serverStateHandlerTh = nullptr;
eventThread* pollingTh = nullptr;
lbResourcePool threadPool;
eventThreadHooks evthread_hooks = {nullptr, nullptr, 0, nullptr};

namespace {

constexpr unsigned kEventThreadResource = 4;

std::vector<eventThread*> g_event_threads;  // every role thread created, for shutdown

// Wake-up of the server-state thread: `g_state_woken` asks for a pass at once; while the thread
// waits, `g_state_until` is the end of its wait.
std::mutex g_state_m;
std::condition_variable g_state_cv;
bool g_state_woken = false;
bool g_state_waiting = false;
std::chrono::steady_clock::time_point g_state_until;
// Guards g_event_threads only. It is not held while threads are being stopped, because that waits
// for them.
pthread_mutex_t g_threads_lock = PTHREAD_MUTEX_INITIALIZER;

void* worker_main(void* arg) {
  worker* w = static_cast<worker*>(arg);
  th_worker_id = w->id;
  for (;;) {
    pthread_mutex_lock(&w->wait_mutex);
    while (!w->start_signalled && w->terminate.load() == 0) pthread_cond_wait(&w->wait_cond, &w->wait_mutex);
    w->start_signalled = false;
    job* j = w->notifiedJob;
    w->notifiedJob = nullptr;
    pthread_mutex_unlock(&w->wait_mutex);
    // A role job already handed over runs even when terminate is set by now: role_job then skips
    // its loops and sets done, which stop_threads waits for.
    if (j != nullptr) j->job_function(j);
    if (w->terminate.load() != 0) break;
    while (w->waitforjobs) {
      workqueue_t* wq = w->wq;
      pthread_mutex_lock(&wq->jobs_mutex);
      while (wq->waiting_jobs == nullptr && w->terminate.load() == 0) pthread_cond_wait(&wq->jobs_cond, &wq->jobs_mutex);
      if (w->terminate.load() != 0) {
        pthread_mutex_unlock(&wq->jobs_mutex);
        break;
      }
      job* next = wq->waiting_jobs;
      wq->waiting_jobs = next->next;
      if (wq->waiting_jobs != nullptr) wq->waiting_jobs->prev = nullptr;
      next->next = next->prev = nullptr;
      pthread_mutex_unlock(&wq->jobs_mutex);
      // Runs outside the lock, so the job may queue further jobs. It is not touched afterwards, so
      // its function may free it.
      next->job_function(next);
    }
    if (w->terminate.load() != 0) break;
  }
  return nullptr;
}

void free_worker(worker* w) {
  pthread_mutex_destroy(&w->wait_mutex);
  pthread_cond_destroy(&w->wait_cond);
  delete w;
}

void role_job(job* j) {
  eventThread* th = static_cast<eventThread*>(j->user_data);
  DLOG_DBG("Server Job function - for thread : [%u]\n", static_cast<unsigned>(th->wk->id));
  switch (eventThreadRoleOf(th)) {
    case ROLE_POLLING:
      while (th->wk->terminate.load() == 0) {
        if (evthread_hooks.pollfunc != nullptr) evthread_hooks.pollfunc();
        if (evthread_hooks.polling_interval > 0) usleep(static_cast<useconds_t>(evthread_hooks.polling_interval));
      }
      DLOG_DBG("Exiting polling thread \n");
      break;
    case ROLE_SERVER_STATE:
      // Waits between passes for as long as the pass asks, or until woken: no polling while
      // nothing is due. The first pass runs at once (a wake-up left from an earlier run of the
      // layer in this process is void).
      {
        std::lock_guard l(g_state_m);
        g_state_woken = false;
      }
      while (th->wk->terminate.load() == 0) {
        // The pass runs without g_state_m, so other threads can post a wake-up meanwhile;
        // g_state_woken keeps it and the wait below then ends at once.
        const long wait_us =
            evthread_hooks.onServerStateTimeOut != nullptr ? evthread_hooks.onServerStateTimeOut() : 100000;
        std::unique_lock l(g_state_m);
        // An answer of 0 or less still waits 100 microseconds, so a pass that keeps asking for an
        // immediate repeat does not spin.
        g_state_until = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(wait_us, 100L));
        g_state_waiting = true;
        g_state_cv.wait_until(l, g_state_until, [&] { return g_state_woken || th->wk->terminate.load() != 0; });
        g_state_waiting = false;
        g_state_woken = false;
      }
      DLOG_DBG("Exiting server state check thread\n");
      break;
    case ROLE_CONNECTION_HANDLER:
    case ROLE_EVENT:
      // The loop keeps blocking even with no events registered, so setting terminate does not end
      // it: releaseEventThread must also break the loop.
      if (th->evbase != nullptr && th->wk->terminate.load() == 0) event_base_loop(th->evbase, EVLOOP_NO_EXIT_ON_EMPTY);
      break;
  }
  DLOG_DBG("Server Job function exiting\n");
  // Tells stop_threads that the role's loop has ended and its base is no longer being run by this
  // thread.
  th->done.store(true);
  OPENSSL_thread_stop();
}

}  // namespace

// Answers 0 with every worker running but parked, or 1 after stopping those already started. A
// count below 1 is raised to 1.
int workqueue_init(workqueue_t* wq, int count) {
  if (count < 1) count = 1;
  wq->workers = nullptr;
  wq->waiting_jobs = nullptr;
  wq->scheduledjob = nullptr;
  pthread_mutex_init(&wq->jobs_mutex, nullptr);
  pthread_cond_init(&wq->jobs_cond, nullptr);
  pthread_mutex_init(&wq->sync_mutex, nullptr);
  for (int i = 0; i < count; ++i) {
    worker* w = new (std::nothrow) worker();
    if (w == nullptr) {
      DLOG_ERR("Failed to allocate all workers\n");
      workqueue_shutdown(wq);
      return 1;
    }
    w->id = i;
    w->waitforjobs = 1;
    w->wq = wq;
    pthread_mutex_init(&w->wait_mutex, nullptr);
    pthread_cond_init(&w->wait_cond, nullptr);
    // The thread may run at once, so every field worker_main reads is set before this call; the
    // list links set below are not among them.
    if (const int err = pthread_create(&w->thread, nullptr, worker_main, w); err != 0) {
      DLOG_ERR("Failed to start all worker threads: %s\n", strerror(err));
      // This worker has no thread to join and is not in the list yet, so workqueue_shutdown would
      // not reach it.
      free_worker(w);
      workqueue_shutdown(wq);
      return 1;
    }
    // New workers go to the head, so the list runs from the highest id down: a count of 4 gives 3,
    // 2, 1, 0. createEventThreads hands out the roles in this order.
    w->next = wq->workers;
    if (wq->workers != nullptr) wq->workers->prev = w;
    wq->workers = w;
  }
  return 0;
}

void evmt_wake_server_state() {
  {
    std::lock_guard l(g_state_m);
    g_state_woken = true;
  }
  g_state_cv.notify_all();
}

bool evmt_server_state_waits() {
  std::lock_guard l(g_state_m);
  return g_state_waiting && !g_state_woken;
}

// With 50 ms of the current wait left, a request within 100 ms returns without a wake-up, while
// one within 10 ms wakes the thread. A negative bound counts as 0.
void evmt_wake_server_state_within(long within_us) {
  {
    std::lock_guard l(g_state_m);
    // A wait that ends in time needs no wake-up (and a pass under way is followed by another).
    if (g_state_waiting &&
        g_state_until <= std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(within_us, 0L)))
      return;
    g_state_woken = true;
    // During a pass the flag is enough, since the wait that follows tests it before blocking.
    if (!g_state_waiting) return;
  }
  g_state_cv.notify_all();
}

// Does not break libevent loops: a worker still inside one has to be stopped through
// releaseEventThread, or joining it would block.
void workqueue_notify_threads(workqueue_t* wq) {
  for (worker* w = wq->workers; w != nullptr; w = w->next) {
    // Storing the flag under wait_mutex means a worker cannot test its predicate, miss the signal
    // and then block.
    pthread_mutex_lock(&w->wait_mutex);
    w->terminate.store(1);
    pthread_cond_signal(&w->wait_cond);
    pthread_mutex_unlock(&w->wait_mutex);
  }
  evmt_wake_server_state();
  // The flags were stored without this mutex. Taking it here ensures that a worker which still saw
  // the old value is already waiting when the broadcast comes.
  pthread_mutex_lock(&wq->jobs_mutex);
  pthread_cond_broadcast(&wq->jobs_cond);
  pthread_mutex_unlock(&wq->jobs_mutex);
}

void workqueue_join_workers(workqueue_t* wq) {
  for (worker* w = wq->workers; w != nullptr; w = w->next) pthread_join(w->thread, nullptr);
}

// Call only after the workers were joined, as their threads use these records. Jobs still waiting
// are not freed.
void workqueue_delete(workqueue_t* wq) {
  worker* w = wq->workers;
  while (w != nullptr) {
    worker* n = w->next;
    free_worker(w);
    w = n;
  }
  wq->workers = nullptr;
}

void workqueue_shutdown(workqueue_t* wq) {
  workqueue_notify_threads(wq);
  workqueue_join_workers(wq);
  workqueue_delete(wq);
}

void workqueue_count_threads(workqueue_t* wq, int* count) {
  int n = 0;
  for (worker* w = wq->workers; w != nullptr; w = w->next) ++n;
  *count = n;
}

// Last in, first out: A, B and C queued before a worker is free are taken as C, B, A. The list
// links through the job's own fields, so a job may be queued only once at a time and must stay
// valid until it runs.
void workqueue_add_job(workqueue_t* wq, job* j) {
  pthread_mutex_lock(&wq->jobs_mutex);
  j->prev = nullptr;
  j->next = wq->waiting_jobs;
  if (wq->waiting_jobs != nullptr) wq->waiting_jobs->prev = j;
  wq->waiting_jobs = j;
  pthread_cond_signal(&wq->jobs_cond);
  pthread_mutex_unlock(&wq->jobs_mutex);
}

// Serialiser: caller holds jobs_mutex. Pushes the job at the head of the waiting list.
void workqueue_queue_job(workqueue_t* wq, job* j) {
  j->prev = nullptr;
  j->next = wq->waiting_jobs;
  if (wq->waiting_jobs != nullptr) wq->waiting_jobs->prev = j;
  wq->waiting_jobs = j;
}

// Serialiser: caller holds jobs_mutex.
job* workqueue_get_next_job(workqueue_t* wq) {
  job* j = wq->waiting_jobs;
  if (j != nullptr) {
    wq->waiting_jobs = j->next;
    if (wq->waiting_jobs != nullptr) wq->waiting_jobs->prev = nullptr;
    j->next = j->prev = nullptr;
  }
  return j;
}

worker* get_worker(workqueue_t* wq, pthread_t id) {
  for (worker* w = wq->workers; w != nullptr; w = w->next) {
    if (pthread_equal(w->thread, id)) return w;
  }
  return nullptr;
}

// Runs the job on the calling thread when none is scheduled, else leaves it for job_complete. The
// function is called after the mutex is released, so it may itself call add_job or job_complete.
void add_job(job* j) {
  j->completed = 0;
  pthread_mutex_lock(&workqueue.jobs_mutex);
  if (workqueue.scheduledjob != nullptr) {
    workqueue_queue_job(&workqueue, j);
    pthread_mutex_unlock(&workqueue.jobs_mutex);
    return;
  }
  workqueue.scheduledjob = j;
  pthread_mutex_unlock(&workqueue.jobs_mutex);
  j->job_function(j);
}

// Must follow each job run through add_job: until then scheduledjob stays set and later jobs only
// queue up. The next job runs here, on the completing thread and before this call returns. With B
// and then C queued behind A, completing A starts C.
void job_complete(job* j) {
  j->completed = 1;
  pthread_mutex_lock(&workqueue.jobs_mutex);
  job* next = workqueue_get_next_job(&workqueue);
  workqueue.scheduledjob = next;
  pthread_mutex_unlock(&workqueue.jobs_mutex);
  if (next != nullptr) next->job_function(next);
}

// Bypasses the serialiser: the job runs at once, whatever is scheduled.
void fire_job(job* j, void* priv, job_function_t fn) {
  j->user_data = priv;
  j->job_function = fn;
  fn(j);
}

// Compares against the global role pointers, so they must be set before startWorker; a thread
// matching none of them is treated as an event thread.
eventThreadRole eventThreadRoleOf(const eventThread* th) {
  if (th == connectionHandlerTh) return ROLE_CONNECTION_HANDLER;
  if (th == serverStateHandlerTh) return ROLE_SERVER_STATE;
  if (th == pollingTh) return ROLE_POLLING;
  return ROLE_EVENT;
}

eventThread* createEventThread(worker* w, bool lbrsrc) {
  eventThread* th = new (std::nothrow) eventThread();
  EVMT_ASSERT(th == NULL);
  th->role_job = new (std::nothrow) job();
  if (th->role_job == nullptr) evmt_fatal("Memory allocation failed", __LINE__);
  th->info = kEventThreadResource;
  th->wk = w;
  if (lbrsrc) {
    lb_addResource(-1, w->id, &threadPool, th, false, false, false);
    th->thread_pool = true;
  }
  DLOG_DBG("Created event thread id [%lu] \n", static_cast<unsigned long>(w->thread));
  initlb(&th->thServerPool);
  pthread_mutex_lock(&g_threads_lock);
  g_event_threads.push_back(th);
  pthread_mutex_unlock(&g_threads_lock);
  return th;
}

// The worker holds one notified job at a time, and the flag keeps the signal if the thread is not
// waiting yet.
void startWorker(eventThread* th) {
  worker* w = th->wk;
  th->role_job->job_function = role_job;
  th->role_job->user_data = th;
  pthread_mutex_lock(&w->wait_mutex);
  w->notifiedJob = th->role_job;
  w->start_signalled = true;
  pthread_cond_signal(&w->wait_cond);
  pthread_mutex_unlock(&w->wait_mutex);
  DLOG_DBG("Started worker thread [%lu]\n", static_cast<unsigned long>(w->thread));
}

// Signals without a job, so a parked worker skips the role step and goes on to serve waiting_jobs.
void releaseWorker(eventThread* th) {
  worker* w = th->wk;
  pthread_mutex_lock(&w->wait_mutex);
  w->start_signalled = true;
  pthread_cond_signal(&w->wait_cond);
  pthread_mutex_unlock(&w->wait_mutex);
}

// With four workers and a pollfunc, ids 3, 2 and 1 become connection handler, server state and
// polling, and id 0 the single event thread, so 1 is returned. Without a pollfunc, ids 1 and 0 are
// both event threads and the answer is 2.
int createEventThreads() {
  int index = 0;
  int events = 0;
  for (worker* w = workqueue.workers; w != nullptr; w = w->next, ++index) {
    eventThread* th = nullptr;
    if (index == 0) {
      th = createEventThread(w, false);
      th->evbase = event_base_new();
      EVMT_ASSERT(th->evbase == NULL);
      connectionHandlerTh = th;
    } else if (index == 1) {
      th = createEventThread(w, false);
      serverStateHandlerTh = th;
    } else if (index == 2 && evthread_hooks.pollfunc != nullptr) {
      th = createEventThread(w, false);
      pollingTh = th;
    } else {
      th = createEventThread(w, true);
      th->evbase = event_base_new();
      EVMT_ASSERT(th->evbase == NULL);
      ++events;
    }
    startWorker(th);
  }
  return events;
}

// Only asks the thread to stop and does not wait. Repeated calls are harmless, as thread_pool is
// cleared once the thread has left the pool.
void releaseEventThread(eventThread* th) {
  if (th == nullptr) return;
  // Set before the wake-ups below, so that a thread they release sees it. worker_main tests the
  // same flag, so the worker ends along with its role.
  th->wk->terminate.store(1);
  if (th == serverStateHandlerTh) evmt_wake_server_state();
  if (th->evbase != nullptr) event_base_loopbreak(th->evbase);
  if (th->thread_pool) {
    lb_remResource(th->wk->id, &threadPool, th, false, false);
    th->thread_pool = false;
  }
}

namespace {

// Each thread listed must have been started, and the caller must not be one of them: otherwise its
// done flag is never set and this waits forever.
void stop_threads(const std::vector<eventThread*>& threads) {
  for (eventThread* th : threads) releaseEventThread(th);
  // A break that arrives before a thread has entered its loop is lost (the loop clears it on
  // entry), so keep breaking until every role job has returned.
  for (;;) {
    bool all_done = true;
    for (eventThread* th : threads) {
      if (th->done.load()) continue;
      all_done = false;
      if (th->evbase != nullptr) event_base_loopbreak(th->evbase);
    }
    if (all_done) break;
    usleep(1000);
  }
}

}  // namespace

void stopAllEventThreads() {
  pthread_mutex_lock(&g_threads_lock);
  const std::vector<eventThread*> threads = g_event_threads;
  pthread_mutex_unlock(&g_threads_lock);
  stop_threads(threads);
}

void releaseAllEventThreads() {
  pthread_mutex_lock(&g_threads_lock);
  std::vector<eventThread*> threads;
  // Emptying the shared list means a second call finds no records to free again.
  threads.swap(g_event_threads);
  pthread_mutex_unlock(&g_threads_lock);
  stop_threads(threads);
  if (evthread_hooks.release_connections != nullptr) evthread_hooks.release_connections();
  workqueue_shutdown(&workqueue);
  for (eventThread* th : threads) {
    if (th->evbase == nullptr) continue;
    // A bufferevent freed while a deferred callback of it was queued is only released when that
    // callback runs; event_base_free would drop the callback and leak the bufferevent (and its
    // TLS session). The threads have stopped and every callback was cleared, so run the queued
    // work here, a bounded number of passes.
    for (int pass = 0; pass < 4; ++pass) event_base_loop(th->evbase, EVLOOP_NONBLOCK);
  }
  // A separate loop, so that while the queued callbacks above run, every base and record still
  // exists.
  for (eventThread* th : threads) {
    if (th->evbase != nullptr) event_base_free(th->evbase);
    delete th->role_job;
    pthread_mutex_destroy(&th->thServerPool.sync_mutex);
    delete th;
  }
  connectionHandlerTh = serverStateHandlerTh = pollingTh = nullptr;
}
