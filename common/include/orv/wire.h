// Bounds-checked readers and writers for wire data with explicit byte order.
//
// WireReader is forward-only over a span; every read either succeeds and advances, or fails and
// leaves the cursor where it was. WireWriter appends to a vector or fills a fixed span; a failed
// write makes the writer fail for good (sticky), so a sequence of writes is checked once at the end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace orv {

// An unsigned integer of 1, 2, 4 or 8 bytes between this machine's byte order and the wire's (big
// endian when BE, else little endian): the same conversion both ways.
template <bool BE, typename T>
constexpr T wire_order(T v) {
  static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1 || BE == (std::endian::native == std::endian::big)) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}
  WireReader(const void* p, size_t n) : data_(static_cast<const uint8_t*>(p), n) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  // True when everything was consumed.
  [[nodiscard]] bool done() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  [[nodiscard]] bool u8(uint8_t& v) { return get<1, false>(v); }
  [[nodiscard]] bool u16le(uint16_t& v) { return get<2, false>(v); }
  [[nodiscard]] bool u32le(uint32_t& v) { return get<4, false>(v); }
  [[nodiscard]] bool u64le(uint64_t& v) { return get<8, false>(v); }
  [[nodiscard]] bool u16be(uint16_t& v) { return get<2, true>(v); }
  [[nodiscard]] bool u32be(uint32_t& v) { return get<4, true>(v); }
  [[nodiscard]] bool u64be(uint64_t& v) { return get<8, true>(v); }

  // A view of the next n bytes.
  [[nodiscard]] bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Copies the next n bytes into dst.
  [[nodiscard]] bool copy(void* dst, size_t n) {
    if (n > remaining()) return false;
    if (n) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // A reader over the next n bytes (a length-delimited section).
  [[nodiscard]] bool sub(size_t n, WireReader& out) {
    std::span<const uint8_t> s;
    if (!bytes(n, s)) return false;
    out = WireReader(s);
    return true;
  }

 private:
  template <size_t N, bool BE, typename T>
  bool get(T& v) {
    static_assert(sizeof(T) == N);
    if (N > remaining()) return false;
    T x;
    std::memcpy(&x, data_.data() + pos_, N);
    v = wire_order<BE>(x);
    pos_ += N;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class WireWriter {
 public:
  // Appends to a growing vector.
  explicit WireWriter(std::vector<uint8_t>& out) : vec_(&out), base_(out.size()) {}
  // Fills a fixed buffer; writing past its end fails.
  explicit WireWriter(std::span<uint8_t> fixed) : fixed_(fixed) {}

  bool ok() const { return ok_; }
  size_t size() const { return vec_ ? vec_->size() - base_ : pos_; }

  WireWriter& u8(uint8_t v) { return put<1, false>(v); }
  WireWriter& u16le(uint16_t v) { return put<2, false>(v); }
  WireWriter& u32le(uint32_t v) { return put<4, false>(v); }
  WireWriter& u64le(uint64_t v) { return put<8, false>(v); }
  WireWriter& u16be(uint16_t v) { return put<2, true>(v); }
  WireWriter& u32be(uint32_t v) { return put<4, true>(v); }
  WireWriter& u64be(uint64_t v) { return put<8, true>(v); }
  WireWriter& bytes(std::span<const uint8_t> b) { return raw(b.data(), b.size()); }
  WireWriter& raw(const void* p, size_t n) {
    uint8_t* dst = reserve(n);
    if (dst && n) std::memcpy(dst, p, n);
    return *this;
  }
  WireWriter& zeros(size_t n) {
    uint8_t* dst = reserve(n);
    if (dst && n) std::memset(dst, 0, n);
    return *this;
  }

  // A length-prefixed section: begin_u16be()/begin_u32be() reserve the length field,
  // end_section() fills it with the number of bytes written since (fails if it does not fit).
  size_t begin_u16be() { return begin(2); }
  size_t begin_u32be() { return begin(4); }
  WireWriter& end_section(size_t mark) {
    if (!ok_) return *this;
    const size_t width = mark >> 56;
    const size_t at = mark & ((size_t{1} << 56) - 1);
    const size_t len = size() - at - width;
    if (width == 2 && len > 0xFFFF) {
      ok_ = false;
      return *this;
    }
    if (width == 4 && len > 0xFFFFFFFFu) {
      ok_ = false;
      return *this;
    }
    uint8_t* p = at_offset(at);
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(len >> (8 * (width - 1 - i)));
    return *this;
  }

 private:
  size_t begin(size_t width) {
    const size_t at = size();
    zeros(width);
    return (width << 56) | at;
  }
  uint8_t* at_offset(size_t off) { return vec_ ? vec_->data() + base_ + off : fixed_.data() + off; }
  uint8_t* reserve(size_t n) {
    if (!ok_) return nullptr;
    if (vec_) {
      const size_t old = vec_->size();
      if (n > vec_->max_size() - old) {
        ok_ = false;
        return nullptr;
      }
      vec_->resize(old + n);
      return vec_->data() + old;
    }
    if (n > fixed_.size() - pos_) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* p = fixed_.data() + pos_;
    pos_ += n;
    return p;
  }
  template <size_t N, bool BE, typename T>
  WireWriter& put(T v) {
    static_assert(sizeof(T) == N);
    uint8_t* p = reserve(N);
    if (!p) return *this;
    const T x = wire_order<BE>(v);
    std::memcpy(p, &x, N);
    return *this;
  }

  std::vector<uint8_t>* vec_ = nullptr;
  size_t base_ = 0;
  std::span<uint8_t> fixed_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace orv
