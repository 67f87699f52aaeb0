// A synchronous read-write lock in which a waiting writer holds back new readers, so a steady
// stream of readers cannot starve a writer (std::shared_mutex on glibc prefers readers). Readers
// must not take it recursively: a second read lock on the same thread waits behind a waiting
// writer. Usable with std::unique_lock and std::shared_lock.
#pragma once

#include <pthread.h>

namespace orvelant::util::async {

class WriterPreferringRwLock {
 public:
  WriterPreferringRwLock();
  ~WriterPreferringRwLock();
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace orvelant::util::async
