/*
 * Holds secret bytes in memory that is wiped, read back and only then freed, preferring pages
 * locked against swapping. A MaybeMlockBuffer is either an mlocked block or, when that cannot be
 * had, a plain heap box. SecretVec treats the buffer's size as capacity and keeps its own length;
 * it grows by allocating, copying and replacing, so the old block goes through the same wipe.
 * SecretString adds text input and UTF-16 conversion on top.
 */
#include "orvelant/util/secret.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "orv/cleansing.h"
#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::util {

namespace {

constexpr std::string_view kLockedTarget =
    "orvelant_secret_alloc::maybe_mlock_buffer::memlocked_data_buffer";

// One hook for the whole process. The acquire load in notify_release pairs with the exchange in
// set_release_observer, so the calling thread sees what the installer prepared beforehand.
std::atomic<secret_testing::ReleaseObserver> g_observer{nullptr};

// The page size, read once; 0 when it is not available.
size_t page_size() {
  static const size_t size = [] {
    const long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{0};
  }();
  return size;
}

// Wipes a block and proves it: a block that does not read back all zero is a fatal fault.
void wipe_and_check(uint8_t* p, size_t n, bool locked) {
  if (!p || n == 0) return;
  OPENSSL_cleanse(p, n);
  // The volatile reads force real loads; otherwise the compiler could assume the result and drop
  // the check.
  const volatile uint8_t* vp = p;
  for (size_t i = 0; i < n; ++i) {
    if (vp[i] != 0) {
      std::fputs("ZeroizeOnDropBox box failed to zeroize on drop\n", stderr);
      std::abort();
    }
  }
  detail::notify_release({p, n}, locked);
}

}  // namespace

namespace detail {
void notify_release(std::span<const uint8_t> block, bool locked) {
  if (auto obs = g_observer.load(std::memory_order_acquire)) obs(block, locked);
}
}  // namespace detail

namespace secret_testing {
ReleaseObserver set_release_observer(ReleaseObserver observer) {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}
}  // namespace secret_testing

// --- MemLockedDataBuffer -------------------------------------------------------------------

std::optional<MemLockedDataBuffer> MemLockedDataBuffer::create(size_t size) {
  const size_t page = page_size();
  if (page == 0) {
    ORV_DEBUG(kLockedTarget, "Unable to determine page size");
    return std::nullopt;
  }
  // posix_memalign needs a power-of-two alignment. Size 0 is refused too, so an empty secret
  // always lands in the heap box with a null pointer.
  if ((page & (page - 1)) != 0 || size == 0 ||
      size > (size_t{1} << 63) - page) {
    return std::nullopt;
  }
  void* p = nullptr;
  // Page alignment keeps two locked blocks from sharing a page, so unlocking one cannot unlock
  // part of another. The memory is not zeroed, unlike the heap box, so bytes must be written
  // before they are read.
  if (posix_memalign(&p, page, size) != 0 || !p) return std::nullopt;
  if (mlock(p, size) != 0) {
    ORV_DEBUG(kLockedTarget, "Unable to memlock allocated memory");
    std::free(p);
    return std::nullopt;
  }
  return MemLockedDataBuffer(static_cast<uint8_t*>(p), size);
}

MemLockedDataBuffer::MemLockedDataBuffer(MemLockedDataBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

MemLockedDataBuffer& MemLockedDataBuffer::operator=(MemLockedDataBuffer&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

MemLockedDataBuffer::~MemLockedDataBuffer() { reset(); }

void MemLockedDataBuffer::reset() noexcept {
  if (!p_) return;
  // The wipe comes before munlock: once unlocked, the page could be swapped out with the secret
  // still in it. A failed munlock is only logged and the block is freed anyway.
  wipe_and_check(p_, n_, true);
  if (munlock(p_, n_) != 0) {
    ORV_WARN(kLockedTarget, "Unable to unlock memlocked memory");
  }
  std::free(p_);
  p_ = nullptr;
  n_ = 0;
}

// --- ZeroizeOnDropBox ----------------------------------------------------------------------

ZeroizeOnDropBox::ZeroizeOnDropBox(size_t size) : n_(size) {
  // Size 0 allocates nothing and leaves the pointer null.
  if (size) {
    p_ = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!p_) {
      std::fputs("Allocation Error: out of memory\n", stderr);
      std::abort();
    }
  }
}

ZeroizeOnDropBox::ZeroizeOnDropBox(ZeroizeOnDropBox&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

ZeroizeOnDropBox& ZeroizeOnDropBox::operator=(ZeroizeOnDropBox&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

ZeroizeOnDropBox::~ZeroizeOnDropBox() { reset(); }

void ZeroizeOnDropBox::reset() noexcept {
  if (p_) {
    wipe_and_check(p_, n_, false);
    std::free(p_);
  }
  p_ = nullptr;
  n_ = 0;
}

// --- MaybeMlockBuffer ----------------------------------------------------------------------

MaybeMlockBuffer MaybeMlockBuffer::allocate(size_t size) {
  // Falling back is silent for the caller: failure to lock costs swap protection, not the
  // allocation.
  if (auto locked = MemLockedDataBuffer::create(size)) return MaybeMlockBuffer(std::move(*locked));
  return MaybeMlockBuffer(ZeroizeOnDropBox(size));
}

MaybeMlockBuffer MaybeMlockBuffer::from(ZeroizeOnDropBox&& block) {
  if (auto locked = MemLockedDataBuffer::create(block.size())) {
    std::memcpy(locked->data(), block.data(), block.size());
    // Moving into a local ends the unlocked copy's life at this return instead of whenever the
    // caller's object dies. If locking fails, the block itself is moved on and no second copy
    // arises.
    ZeroizeOnDropBox gone = std::move(block);  // wiped and freed here
    return MaybeMlockBuffer(std::move(*locked));
  }
  return MaybeMlockBuffer(std::move(block));
}

uint8_t* MaybeMlockBuffer::data() {
  return std::visit([](auto& b) { return b.data(); }, b_);
}
const uint8_t* MaybeMlockBuffer::data() const {
  return std::visit([](const auto& b) { return b.data(); }, b_);
}
size_t MaybeMlockBuffer::size() const {
  return std::visit([](const auto& b) { return b.size(); }, b_);
}

// --- SecretVec -----------------------------------------------------------------------------

SecretVec::SecretVec() : buffer_(MaybeMlockBuffer::allocate(kInitialCapacity)) {}

SecretVec SecretVec::from(std::span<const uint8_t> bytes) {
  ZeroizeOnDropBox block(bytes.size());
  if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), bytes.size());
  return SecretVec(MaybeMlockBuffer::from(std::move(block)), bytes.size());
}

SecretVec SecretVec::from(std::vector<uint8_t>&& bytes) {
  SecretVec v = from(std::span<const uint8_t>(bytes));
  OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
  bytes.shrink_to_fit();
  return v;
}

void SecretVec::reallocate_if_needed(size_t additional) {
  const size_t cap = buffer_.size();
  // Compares by subtraction so that the test itself cannot wrap, as len_ + additional could.
  if (additional > std::numeric_limits<size_t>::max() - len_) {
    std::fputs("Allocation Error: Too much memory requested\n", stderr);
    std::abort();
  }
  const size_t required = len_ + additional;
  if (required <= cap) return;
  const size_t doubled = cap > std::numeric_limits<size_t>::max() / 2
                             ? std::numeric_limits<size_t>::max()
                             : cap * 2;
  // Picks the next power of two that covers both a doubling and the request. With capacity 100,
  // length 90 and 20 more bytes, required is 110, doubled 200, and the new capacity 256. If no
  // power of two is large enough, the exact requirement is used.
  const size_t want = std::max(doubled, required);
  size_t next = 1;
  while (next < want && next <= std::numeric_limits<size_t>::max() / 2) next <<= 1;
  const size_t new_cap = next >= want ? next : required;
  MaybeMlockBuffer fresh = MaybeMlockBuffer::allocate(new_cap);
  if (len_) std::memcpy(fresh.data(), buffer_.data(), len_);
  buffer_ = std::move(fresh);  // the old buffer is wiped as it goes
}

void SecretVec::extend_from_slice(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // The input must not point into this object's own buffer, because growth wipes and frees the old
  // block before the copy below reads from it.
  reallocate_if_needed(bytes.size());
  std::memcpy(buffer_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

// --- SecretString --------------------------------------------------------------------------

SecretString::SecretString(std::string_view text) { push_str(text); }

SecretString::SecretString(const SecretString& o)
    : SecretVec(SecretVec::from(o.bytes())) {}

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) *this = SecretString(o);
  return *this;
}

void SecretString::push_str(std::string_view text) {
  extend_from_slice({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string_view SecretString::inner_secret() const {
  auto b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::optional<SecretString> SecretString::from_utf16(std::span<const uint16_t> units) {
  // Reserves one byte per unit, which is exact for ASCII; other text may grow the buffer.
  SecretString out(MaybeMlockBuffer::allocate(units.size()), 0);
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate must be followed by a low one. A lone or reversed surrogate fails the
      // whole conversion, and the partial output is wiped as it is destroyed.
      if (cp > 0xDBFF || i + 1 >= units.size()) return std::nullopt;
      const uint32_t lo = units[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    uint8_t enc[4];
    size_t n = 0;
    if (cp < 0x80) {
      enc[n++] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      enc[n++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      enc[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // For example, U+20AC becomes E2 82 AC.
      enc[n++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      enc[n++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      enc[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      enc[n++] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      enc[n++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      enc[n++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      enc[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
    out.extend_from_slice({enc, n});
    // The scratch bytes hold a piece of the secret on the stack, so they are cleared after each
    // character.
    OPENSSL_cleanse(enc, sizeof enc);
  }
  return out;
}

// Does not notify the observer by itself; ByteBuf::reset and free_malloced_pointer make that call
// after wiping.
void cleanse(void* p, size_t n) {
  orv::wipe(p, n);
}

}  // namespace orvelant::util
