// The event layer's fixed pool of threads: connection-handler thread, server-state thread,
// optional polling thread and the event threads (one libevent base each), plus the job serialiser.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "loadbalancer.h"

struct event_base;
struct job;
struct workqueue_t;

typedef void (*job_function_t)(job* j);

struct job {
  job_function_t job_function;
  void* user_data;
  int completed;
  job* prev;
  job* next;
};

struct worker {
  pthread_t thread;
  int id;
  std::atomic<int> terminate;
  workqueue_t* wq;
  worker* prev;
  worker* next;
  pthread_mutex_t wait_mutex;
  pthread_cond_t wait_cond;
  bool start_signalled;  // predicate of the start signal, so no start-up pause is needed
  job* notifiedJob;
  unsigned r_count;
  unsigned w_count;
  char waitforjobs;
};

struct workqueue_t {
  worker* workers;
  job* waiting_jobs;
  pthread_mutex_t jobs_mutex;
  pthread_cond_t jobs_cond;
  pthread_mutex_t sync_mutex;
  job* scheduledjob;
};

struct eventThread {
  unsigned info;  // resource type bits (4: event thread)
  worker* wk;
  event_base* evbase;
  lbResourcePool thServerPool;
  bool thread_pool;
  std::atomic<bool> done;
  job* role_job;
};

enum eventThreadRole { ROLE_CONNECTION_HANDLER, ROLE_SERVER_STATE, ROLE_POLLING, ROLE_EVENT };

extern workqueue_t workqueue;
extern thread_local int th_worker_id;
extern eventThread* connectionHandlerTh;
extern eventThread* serverStateHandlerTh;
extern eventThread* pollingTh;
extern lbResourcePool threadPool;

// Role callbacks the threads run (set by the event layer before createEventThreads).
struct eventThreadHooks {
  // One pass of the server-state thread; answers how many microseconds to wait before the next
  // pass (the wait ends early when evmt_wake_server_state is called).
  long (*onServerStateTimeOut)();
  void (*pollfunc)();
  int polling_interval;  // microseconds
  // Called by releaseAllEventThreads after the threads stopped and before their bases are freed.
  void (*release_connections)();
};
extern eventThreadHooks evthread_hooks;

int workqueue_init(workqueue_t* wq, int count);
void workqueue_shutdown(workqueue_t* wq);
void workqueue_notify_threads(workqueue_t* wq);
void workqueue_join_workers(workqueue_t* wq);
void workqueue_delete(workqueue_t* wq);
void workqueue_add_job(workqueue_t* wq, job* j);
void workqueue_queue_job(workqueue_t* wq, job* j);
job* workqueue_get_next_job(workqueue_t* wq);
worker* get_worker(workqueue_t* wq, pthread_t id);
void workqueue_count_threads(workqueue_t* wq, int* count);

// Gives every worker its role and starts it. Returns the number of event threads.
int createEventThreads();
eventThread* createEventThread(worker* w, bool lbrsrc);
void startWorker(eventThread* th);
void releaseEventThread(eventThread* th);
void releaseWorker(eventThread* th);
// Stops every role thread and waits until each has finished its job (nothing runs on them
// afterwards); the records stay. May be called again.
void stopAllEventThreads();
// Stops every role thread, waits for each to finish and frees the records.
void releaseAllEventThreads();
eventThreadRole eventThreadRoleOf(const eventThread* th);

// Ends the server-state thread's wait: work that needs a pass soon has arrived.
void evmt_wake_server_state();
// Work needs a pass of the server-state thread within `within_us` microseconds: the thread is woken
// only when its current wait would end later, so work that arrives often costs no wake-up each time.
void evmt_wake_server_state_within(long within_us);
// True while the server-state thread waits between passes (for tests).
bool evmt_server_state_waits();

// Job serialiser: jobs run one at a time on the callers' threads.
void add_job(job* j);
void job_complete(job* j);
void fire_job(job* j, void* priv, job_function_t fn);
