// Pending messages of the event layer: entries with a time-out that the main timer expires.
#include <pthread.h>
#include <sys/time.h>

#include <list>
#include <new>

#include "libevmultithread.h"

namespace {

// `timeout` is a length of time and `entry` the monotonic moment it counts from; the entry's own
// address is the id callers hold.
struct pending_msg_entry {
  struct timeval timeout;
  struct timeval entry;
  void* priv;
};

pthread_mutex_t qlock = PTHREAD_MUTEX_INITIALIZER;
std::list<pending_msg_entry*> queue;

void now_tv(struct timeval* tv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

void* add(long sec, long usec, void* priv) {
  auto* e = new (std::nothrow) pending_msg_entry();
  if (e == nullptr) return nullptr;
  // Carries whole seconds out of usec: 1500000 becomes 1 s and 500000 us.
  e->timeout.tv_sec = sec + usec / 1000000;
  e->timeout.tv_usec = usec % 1000000;
  e->priv = priv;
  now_tv(&e->entry);
  pthread_mutex_lock(&qlock);
  queue.push_back(e);
  pthread_mutex_unlock(&qlock);
  evmt_timer_kick();
  return e;
}

long long usecs(const struct timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; }

}  // namespace

void* message_pending(long seconds, void* priv) { return add(seconds, 0, priv); }

void* message_pending_ms(long milliseconds, void* priv) {
  return add(milliseconds / 1000, (milliseconds % 1000) * 1000, priv);
}

void message_complete(void* id) {
  if (id == nullptr) return;
  auto* e = static_cast<pending_msg_entry*>(id);
  pthread_mutex_lock(&qlock);
  const size_t before = queue.size();
  // Compares pointer values only, so nothing is read through an id whose entry is gone.
  queue.remove(e);
  const bool found = queue.size() != before;
  pthread_mutex_unlock(&qlock);
  if (found) delete e;  // an id that was already expired and freed is ignored
}

void evmt_pending_tick(const struct timeval* now, int (*expired)(void* priv)) {
  pthread_mutex_lock(&qlock);
  for (auto it = queue.begin(); it != queue.end();) {
    pending_msg_entry* e = *it;
    // Strictly less: a 2 s entry made at 10 s stays at 12.000000 s and expires at 12.000001 s.
    if (usecs(e->timeout) < usecs(*now) - usecs(e->entry)) {
      // Runs with qlock held, so the callback must not add, complete or count entries: the mutex
      // is not recursive. Without a callback the entry is dropped.
      const int keep = expired != nullptr ? expired(e->priv) : 0;
      // An answer of 1 keeps the entry for another full time-out counted from this tick.
      e->entry = *now;
      if (keep != 1) {
        it = queue.erase(it);
        delete e;
        continue;
      }
    }
    ++it;
  }
  pthread_mutex_unlock(&qlock);
}

// Gives -1 for an empty queue and 0 for an overdue entry, so nothing pending differs from due now.
long evmt_pending_next_due_us(const struct timeval* now) {
  long long next = -1;
  pthread_mutex_lock(&qlock);
  for (const pending_msg_entry* e : queue) {
    // Expired once the time since `entry` exceeds `timeout`: one microsecond past it.
    const long long us = usecs(e->entry) + usecs(e->timeout) + 1 - usecs(*now);
    const long long due = us < 0 ? 0 : us;
    if (next < 0 || due < next) next = due;
  }
  pthread_mutex_unlock(&qlock);
  return static_cast<long>(next);
}

// Frees the entries without calling an expiry callback; what `priv` points to is left alone.
void evmt_pending_release_all() {
  pthread_mutex_lock(&qlock);
  for (pending_msg_entry* e : queue) delete e;
  queue.clear();
  pthread_mutex_unlock(&qlock);
}

size_t evmt_pending_count() {
  pthread_mutex_lock(&qlock);
  const size_t n = queue.size();
  pthread_mutex_unlock(&qlock);
  return n;
}
