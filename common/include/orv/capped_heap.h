// For tests: the global allocation functions of a test program replaced, so that a test can make
// every allocation above a size fail as an exhausted heap would. Exactly one file of a program
// includes this header (it defines the replacement functions).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orv::testing {

// The largest single allocation the program allows; SIZE_MAX while no test has lowered it.
inline std::atomic<size_t> alloc_cap{SIZE_MAX};

namespace capped_heap_detail {
[[gnu::noinline]] inline void* take(size_t n) { return std::malloc(n ? n : 1); }
[[gnu::noinline]] inline void give_back(void* p) { std::free(p); }
}  // namespace capped_heap_detail

}  // namespace orv::testing

void* operator new(size_t n) {
  if (n > orv::testing::alloc_cap.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = orv::testing::capped_heap_detail::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
// Every unaligned form goes through the two above, so that each block is freed as it was taken.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { orv::testing::capped_heap_detail::give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { orv::testing::capped_heap_detail::give_back(p); }
void operator delete(void* p) noexcept { orv::testing::capped_heap_detail::give_back(p); }
void operator delete[](void* p) noexcept { orv::testing::capped_heap_detail::give_back(p); }
void operator delete(void* p, size_t) noexcept { orv::testing::capped_heap_detail::give_back(p); }
void operator delete[](void* p, size_t) noexcept { orv::testing::capped_heap_detail::give_back(p); }
