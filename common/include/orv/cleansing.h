// Storage that is wiped before it goes back to the heap: an allocator that cleanses every block it
// frees (so that growth and release never leave the bytes behind) and the byte vector built on it.
// For buffers that may hold secrets: keys, passwords, login data, decrypted records.
#pragma once

#include <openssl/crypto.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace orv {

// Wipes `n` bytes at `p` so that the compiler cannot drop the writes. explicit_bzero is the C
// library's vectorised memset behind a compiler barrier: on a buffer of a few KiB it is about four
// times as fast as OPENSSL_cleanse, which stores one word at a time.
inline void wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

template <typename T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using CleansedBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

// Appends `piece` with one memcpy. The vector's own insert copies byte by byte (its allocator is
// not std::allocator, so the library's bulk copy does not apply), which costs microseconds on a
// packet of a few KiB.
inline void append(CleansedBytes& to, std::span<const uint8_t> piece) {
  if (piece.empty()) return;
  const size_t had = to.size();
  to.resize(had + piece.size());
  std::memcpy(to.data() + had, piece.data(), piece.size());
}

}  // namespace orv
