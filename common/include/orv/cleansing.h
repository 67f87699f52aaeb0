// Storage that is wiped before it goes back to the heap: an allocator that cleanses every block it
// frees (so that growth and release never leave the bytes behind) and the byte vector built on it.
// For buffers that may hold secrets: keys, passwords, login data, decrypted records.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orv {

template <typename T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using CleansedBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

}  // namespace orv
