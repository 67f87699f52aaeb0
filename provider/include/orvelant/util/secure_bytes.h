// Byte vectors whose storage is wiped before it is returned to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orv/cleansing.h"

namespace orvelant::util {

// Wipes a memory range so that the compiler cannot drop the writes (OPENSSL_cleanse).
void cleanse(void* p, size_t n);

// A std::allocator that wipes every block before freeing it, so that reallocation and release
// never leave the bytes behind (the one shared with the other components).
template <typename T>
using CleansingAllocator = orv::CleansingAllocator<T>;

using SecureBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

namespace secret_testing {
// Called for every block that the secret types, ByteBuf and free_malloced_pointer release, after
// it was wiped and before it is freed (locked: whether it was a locked block).
using ReleaseObserver = void (*)(std::span<const uint8_t> block, bool locked);
ReleaseObserver set_release_observer(ReleaseObserver observer);
}  // namespace secret_testing

namespace detail {
void notify_release(std::span<const uint8_t> block, bool locked);
}  // namespace detail

inline SecureBytes secure_copy(std::span<const uint8_t> b) { return SecureBytes(b.begin(), b.end()); }

}  // namespace orvelant::util
