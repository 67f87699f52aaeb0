/*
 * Wraps a pthread read-write lock in the method names that std::unique_lock and std::shared_lock
 * call. Blocking acquisitions throw std::system_error on failure; the try variants turn every
 * nonzero code into false.
 */
#include "orvelant/util/async/sync_rwlock.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace orvelant::util::async {

namespace {
// pthread functions return the error number rather than set errno, so rc goes straight into the
// exception.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}
}  // namespace

WriterPreferringRwLock::WriterPreferringRwLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // glibc: a waiting writer blocks new readers (readers must not recurse).
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  // Checked only after attr is destroyed, since throwing here would skip that cleanup.
  int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  check(rc, "pthread_rwlock_init");
}

WriterPreferringRwLock::~WriterPreferringRwLock() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringRwLock::lock() { check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
bool WriterPreferringRwLock::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void WriterPreferringRwLock::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterPreferringRwLock::lock_shared() {
  check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock");
}
// Can fail while only readers hold the lock, because a waiting writer also turns new readers away.
bool WriterPreferringRwLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterPreferringRwLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace orvelant::util::async
