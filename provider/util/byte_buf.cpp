/*
 * Owns one heap block of bytes and wipes it before giving it back to the allocator. The factories
 * adopt, copy or zero-allocate the block, a move leaves its source null with size 0, and reset()
 * is the single release path behind both the destructor and move assignment. Since release ends in
 * std::free, an adopted block must come from malloc or calloc.
 */
#include "orvelant/util/byte_buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orvelant/util/secure_bytes.h"

namespace orvelant::util {

namespace {
[[noreturn]] void out_of_memory() {
  std::fputs("Allocation Error: out of memory\n", stderr);
  std::abort();
}

uint8_t* alloc_or_die(size_t n) {
  if (n == 0) return nullptr;
  auto* p = static_cast<uint8_t*>(std::calloc(n, 1));
  if (!p) out_of_memory();
  return p;
}
}  // namespace

ByteBuf ByteBuf::adopt(void* block, size_t size) {
  return ByteBuf(static_cast<uint8_t*>(block), block ? size : 0);
}

ByteBuf ByteBuf::copy_of(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Every byte is written at once: no zero fill first.
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!p) out_of_memory();
  std::memcpy(p, bytes.data(), bytes.size());
  return ByteBuf(p, bytes.size());
}

ByteBuf ByteBuf::zeroed(size_t size) { return ByteBuf(alloc_or_die(size), size); }

ByteBuf ByteBuf::take(std::vector<uint8_t>&& bytes) {
  ByteBuf b = copy_of(bytes);
  // Wipes the full capacity, since older bytes may lie past size(), and does so before
  // shrink_to_fit can release the storage.
  cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
  bytes.shrink_to_fit();
  return b;
}

ByteBuf::ByteBuf(ByteBuf&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

ByteBuf& ByteBuf::operator=(ByteBuf&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

ByteBuf::~ByteBuf() { reset(); }

void ByteBuf::reset() noexcept {
  if (p_) {
    cleanse(p_, n_);
    // Runs between wipe and free, so the observer can still read the block.
    detail::notify_release({p_, n_}, false);
    std::free(p_);
  }
  p_ = nullptr;
  n_ = 0;
}

void ByteBuf::truncate(size_t n) {
  if (n >= n_) return;
  cleanse(p_ + n, n_ - n);
  n_ = n;
}

bool ByteBuf::operator==(const ByteBuf& o) const {
  return n_ == o.n_ && (n_ == 0 || std::memcmp(p_, o.p_, n_) == 0);
}

}  // namespace orvelant::util
