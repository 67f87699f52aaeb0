// Memory for passwords, PINs and key material: locked into RAM where the system allows it and
// wiped before it is released. Failing to lock is never an error; the secret then lives in
// ordinary heap memory, still wiped on release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvelant/util/secure_bytes.h"

namespace orvelant::util {

// A page-aligned block locked with mlock for its whole life.
class MemLockedDataBuffer {
 public:
  // A locked block of exactly `size` bytes, or nothing when the page size is unknown, the block
  // cannot be allocated or it cannot be locked (size 0 gives nothing).
  static std::optional<MemLockedDataBuffer> create(size_t size);
  MemLockedDataBuffer(MemLockedDataBuffer&& o) noexcept;
  MemLockedDataBuffer& operator=(MemLockedDataBuffer&& o) noexcept;
  MemLockedDataBuffer(const MemLockedDataBuffer&) = delete;
  MemLockedDataBuffer& operator=(const MemLockedDataBuffer&) = delete;
  ~MemLockedDataBuffer();

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  MemLockedDataBuffer(uint8_t* p, size_t n) : p_(p), n_(n) {}
  void reset() noexcept;
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// An unlocked, zero-filled heap block that is wiped before it is freed.
class ZeroizeOnDropBox {
 public:
  explicit ZeroizeOnDropBox(size_t size);
  ZeroizeOnDropBox(ZeroizeOnDropBox&& o) noexcept;
  ZeroizeOnDropBox& operator=(ZeroizeOnDropBox&& o) noexcept;
  ZeroizeOnDropBox(const ZeroizeOnDropBox&) = delete;
  ZeroizeOnDropBox& operator=(const ZeroizeOnDropBox&) = delete;
  ~ZeroizeOnDropBox();

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  void reset() noexcept;
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// A locked block when one can be had, else an unlocked one. Its length is its capacity.
class MaybeMlockBuffer {
 public:
  // A buffer of `size` bytes: locked when possible, else zero-filled heap memory.
  static MaybeMlockBuffer allocate(size_t size);
  // Takes a heap block over: copies it into a locked block (wiping and freeing the original) when
  // one can be had, else keeps it as the unlocked form.
  static MaybeMlockBuffer from(ZeroizeOnDropBox&& block);

  uint8_t* data();
  const uint8_t* data() const;
  size_t size() const;
  bool is_locked() const { return std::holds_alternative<MemLockedDataBuffer>(b_); }

 private:
  explicit MaybeMlockBuffer(MemLockedDataBuffer&& b) : b_(std::move(b)) {}
  explicit MaybeMlockBuffer(ZeroizeOnDropBox&& b) : b_(std::move(b)) {}
  std::variant<MemLockedDataBuffer, ZeroizeOnDropBox> b_;
};

// A growable secret byte string. Growth moves the bytes to a new buffer and wipes the old one.
class SecretVec {
 public:
  static constexpr size_t kInitialCapacity = 64;
  SecretVec();
  // Copies the bytes in.
  static SecretVec from(std::span<const uint8_t> bytes);
  // Takes the bytes over and wipes the vector's storage.
  static SecretVec from(std::vector<uint8_t>&& bytes);
  // The moved-from vector is left empty (its buffer went with the move).
  SecretVec(SecretVec&& o) noexcept
      : buffer_(std::move(o.buffer_)), len_(std::exchange(o.len_, 0)) {}
  SecretVec& operator=(SecretVec&& o) noexcept {
    if (this != &o) {
      buffer_ = std::move(o.buffer_);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  SecretVec(const SecretVec&) = delete;
  SecretVec& operator=(const SecretVec&) = delete;

  std::span<const uint8_t> inner_secret() const { return {buffer_.data(), len_}; }
  std::span<uint8_t> inner_secret_mut() { return {buffer_.data(), len_}; }
  void extend_from_slice(std::span<const uint8_t> bytes);
  size_t len() const { return len_; }
  size_t capacity() const { return buffer_.size(); }
  bool is_locked() const { return buffer_.is_locked(); }

 protected:
  explicit SecretVec(MaybeMlockBuffer&& b, size_t len) : buffer_(std::move(b)), len_(len) {}
  void reallocate_if_needed(size_t additional);
  MaybeMlockBuffer buffer_;
  size_t len_ = 0;
};

// A secret UTF-8 text. A copy has capacity equal to its length.
class SecretString : private SecretVec {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& o);
  SecretString& operator=(const SecretString& o);
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;

  // Decodes UTF-16 code units; nothing on an unpaired surrogate.
  static std::optional<SecretString> from_utf16(std::span<const uint16_t> units);

  void push_str(std::string_view text);
  std::string_view inner_secret() const;
  std::span<const uint8_t> bytes() const { return SecretVec::inner_secret(); }
  using SecretVec::capacity;
  using SecretVec::is_locked;
  using SecretVec::len;

 private:
  SecretString(MaybeMlockBuffer&& b, size_t len) : SecretVec(std::move(b), len) {}
};


}  // namespace orvelant::util
