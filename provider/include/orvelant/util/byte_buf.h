// An owned byte block on the process heap that is wiped before it is freed. It can adopt a block
// that the client API library allocated (same heap), so packed request bodies are taken over
// without a copy. Request and response payloads may carry passwords and key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvelant::util {

class ByteBuf {
 public:
  ByteBuf() = default;
  // Takes over a block from malloc/calloc; it is wiped and freed with this object.
  static ByteBuf adopt(void* block, size_t size);
  static ByteBuf copy_of(std::span<const uint8_t> bytes);
  // A zero-filled block of `size` bytes.
  static ByteBuf zeroed(size_t size);
  // Copies the vector and wipes its storage.
  static ByteBuf take(std::vector<uint8_t>&& bytes);

  ByteBuf(ByteBuf&& o) noexcept;
  ByteBuf& operator=(ByteBuf&& o) noexcept;
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;
  ~ByteBuf();

  ByteBuf clone() const { return copy_of(span()); }
  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const uint8_t> span() const { return {p_, n_}; }
  std::span<uint8_t> mutable_span() { return {p_, n_}; }
  std::vector<uint8_t> to_vector() const { return {p_, p_ + n_}; }
  // Keeps the first n bytes (n at most size()) in the same block; the bytes after them are wiped.
  void truncate(size_t n);
  bool operator==(const ByteBuf& o) const;

 private:
  ByteBuf(uint8_t* p, size_t n) : p_(p), n_(n) {}
  void reset() noexcept;
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace orvelant::util
