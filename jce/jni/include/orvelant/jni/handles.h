// Handles: how a Java object names its native object. A Java object keeps its handle in its long
// field mNativeObj; the handle is a slot index of the process-wide table of live native objects
// and the generation of that slot, never an address:
//
//   bits 0..23  the slot index        bits 24..55  the slot's generation (1 and up)
//
// Every native holds each object it uses (its receiver and every handle argument) for the whole
// call. A delete marks the object closed, so that no new call gets it, and the object is destroyed
// once no call holds it any more, by the thread that lets it go last (or by the delete when no
// call held it). The slot then gets a new generation, so the old handle names nothing, whatever
// object takes the slot next. A handle of 0, one that names nothing (stale, or never issued), one
// of a closed object and one of another class are refused with InternalException UNEXPECTED_ERROR
// before any use.
//
// Holding costs a call no atomic read-modify-write on a line other threads write: each thread
// claims the slots it uses in a record of its own (stores, then a full fence), then reads the
// slot's state; letting go clears the claim, again followed by a full fence, before it looks
// whether the object was closed. The thread that closes an object marks it closed and runs a full
// fence, so that each thread either shows its claim or sees the object closed; only then is the
// object settled, and only a thread that sees it settled and claimed by no thread may destroy it.
// A record shows which of its entries are taken in one word, stored with the claims before the
// fence, so that a thread looking for claims passes over the record of a thread that holds nothing.
// Creating a handle and freeing a slot take the table's lock.
//
// Classes whose objects serve one call at a time (HandleTraits<T>::kOneCallAtATime: the streams,
// whose calls exchange items with one operation, and the builders, whose calls change them) also
// hold the object's gate for the whole call. A call that got the gate after the object was closed
// is refused as well. Their calls take the gate, an atomic read-modify-write on the object, in any
// case, and their objects are made and closed once per operation: so they count their holders in
// the slot's state word instead of claiming it in the threads' records, and a close costs the
// closing thread no look at every thread's record. A holder adds one to the count before it reads
// the state and takes one off when it lets go; the close holds the object too while it marks it
// closed; whoever takes the count of a closed object to zero destroys it. A stale handle's holder
// adds to the count of whatever is in the slot now (another object, or none) until it sees the
// generation differ, so every change of the slot's state keeps the count, and an object is counted
// (kCounted) or claimed in the records, never both: a holder of one kind reads nothing of an
// object of the other.
#pragma once

#include <jni.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvelant/jni/exceptions.h"

namespace orvelant::jni {

// Specialised per native type: `static constexpr std::string_view kJavaClass` (the Java class
// that keeps the handle) and, for classes of one call at a time, `static constexpr bool
// kOneCallAtATime = true`.
template <typename T>
struct HandleTraits;

namespace handles {

// Why a handle was refused.
enum class Refusal : uint8_t { Null, Unknown, Closed, Foreign, TooManyHeld };

// The slot state word: the generation, whether a live object is in the slot, whether it was
// closed, whether the closing thread has settled it, and whether a thread is destroying it.
inline constexpr unsigned kGenerationShift = 32;
inline constexpr uint64_t kLive = uint64_t{1} << 31;
inline constexpr uint64_t kClosed = uint64_t{1} << 30;
inline constexpr uint64_t kSettled = uint64_t{1} << 29;
inline constexpr uint64_t kRetiring = uint64_t{1} << 28;
// An object of a class of one call at a time, and the count of its holders (see above).
inline constexpr uint64_t kCounted = uint64_t{1} << 27;
inline constexpr uint64_t kHolders = kCounted - 1;

inline constexpr unsigned kIndexBits = 24;
inline constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
inline constexpr unsigned kChunkBits = 12;  // slots per chunk: 4096
inline constexpr size_t kChunks = size_t{1} << (kIndexBits - kChunkBits);

struct Slot {
  std::atomic<uint64_t> state{uint64_t{1} << kGenerationShift};
  // Written while the slot is free, read only by threads that hold the object.
  uint64_t tag = 0;
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;
  uint32_t index = 0;      // fixed when the slot is made
  uint32_t next_free = 0;  // the table's lock guards it
};

// The table's slots, in chunks that are made as the table grows and never freed, so that a slot
// stays where it is while threads read it without a lock.
extern std::atomic<Slot*> g_chunks[kChunks];

// The slots one thread holds: a native holds at most a few objects at once.
inline constexpr unsigned kClaimsPerThread = 8;
struct alignas(64) Claims {
  std::atomic<Slot*> slots[kClaimsPerThread] = {};
  // Which entries are taken: written by the owning thread alone (plain stores), read by the
  // others when they look for claims.
  std::atomic<uint32_t> used{0};
  std::atomic<bool> taken{false};
  Claims* next = nullptr;  // the list of every record, written before the record is listed
};

// The calling thread's record (made on its first claim, given back when the thread ends).
extern __thread Claims* t_claims;
Claims& register_thread();

// Puts a new object in a free slot (its holders counted in the slot when `counted`); its handle.
// Throws std::bad_alloc when every slot is taken.
jlong insert(void* object, uint64_t tag, void (*destroy)(void*), bool counted);
// After letting go of a closed object (and the fence that follows): destroys it if it is settled
// and no thread holds it.
void let_go_of_closed(Slot* slot);
// After taking a closed counted object's count to `state`: destroys it if no one holds it.
void let_go_of_counted(Slot* slot, uint64_t state);
ThrowJavaException refusal(Refusal why, std::string_view java_class);

// One slot held by the calling thread (claimed in its record; a counted object's has no record).
struct Claim {
  Slot* slot = nullptr;
  Claims* claims = nullptr;
  size_t entry = 0;  // a whole word, copied as one
};

// The fast paths are forced inline: a call into them from a native would be a call through the
// library's procedure linkage table.
[[gnu::always_inline]] inline void release(const Claim& claim) {
  std::atomic<uint32_t>& used = claim.claims->used;
  claim.claims->slots[claim.entry].store(nullptr, std::memory_order_release);
  used.store(used.load(std::memory_order_relaxed) & ~(uint32_t{1} << claim.entry), std::memory_order_relaxed);
  // The let-go must be visible before the state is read: either a thread that looks at the claims
  // after settling sees it, or this thread sees the object settled and looks itself.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if ((claim.slot->state.load(std::memory_order_relaxed) & kClosed) != 0) [[unlikely]] {
    let_go_of_closed(claim.slot);
  }
}

// The slot a handle names (whatever it holds now); null with the reason for a handle that cannot
// name one.
[[gnu::always_inline]] inline Slot* slot_of(jlong handle, Refusal& why) {
  if (handle == 0) {
    why = Refusal::Null;
    return nullptr;
  }
  const auto h = static_cast<uint64_t>(handle);
  const uint64_t generation = h >> kIndexBits;
  Slot* chunk = generation == 0 || generation >> 32 != 0
                    ? nullptr
                    : g_chunks[(h & kIndexMask) >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) {
    why = Refusal::Unknown;
    return nullptr;
  }
  return &chunk[h & ((uint64_t{1} << kChunkBits) - 1)];
}

// Whether the state, read while holding the slot, shows the live, open object of class `tag` that
// `handle` names, held the way `counted` says; the reason otherwise. The tag is read only when the
// object is one whose holders are counted the same way (so the hold keeps it).
[[gnu::always_inline]] inline bool names_held(jlong handle, const Slot* slot, uint64_t state, uint64_t tag,
                                              bool counted, Refusal& why) {
  if (state >> kGenerationShift != static_cast<uint64_t>(handle) >> kIndexBits || (state & kLive) == 0) [[unlikely]] {
    why = Refusal::Unknown;
  } else if ((state & kClosed) != 0) [[unlikely]] {
    why = Refusal::Closed;
  } else if (((state & kCounted) != 0) != counted || slot->tag != tag) [[unlikely]] {
    why = Refusal::Foreign;
  } else {
    return true;
  }
  return false;
}

// Lets go of a counted object.
[[gnu::always_inline]] inline void release_counted(Slot* slot) {
  const uint64_t state = slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((state & kClosed) != 0) [[unlikely]] let_go_of_counted(slot, state);
}

// Holds the live, open counted object of class `tag` behind a handle; false with the reason
// otherwise.
[[gnu::always_inline]] inline bool acquire_counted(jlong handle, uint64_t tag, Slot*& held, Refusal& why) {
  Slot* slot = slot_of(handle, why);
  if (slot == nullptr) return false;
  const uint64_t state = slot->state.fetch_add(1, std::memory_order_acq_rel);
  if (!names_held(handle, slot, state, tag, true, why)) [[unlikely]] {
    release_counted(slot);
    return false;
  }
  held = slot;
  return true;
}

// Holds the live, open object of class `tag` behind a handle for the calling thread; false with
// the reason otherwise.
[[gnu::always_inline]] inline bool acquire(jlong handle, uint64_t tag, Claim& claim, Refusal& why) {
  Slot* slot = slot_of(handle, why);
  if (slot == nullptr) return false;
  Claims* claims = t_claims;
  if (claims == nullptr) [[unlikely]] claims = &register_thread();
  const uint32_t used = claims->used.load(std::memory_order_relaxed);
  if (used == (uint32_t{1} << kClaimsPerThread) - 1) [[unlikely]] {
    why = Refusal::TooManyHeld;
    return false;
  }
  const auto entry = static_cast<size_t>(std::countr_one(used));
  claims->used.store(used | uint32_t{1} << entry, std::memory_order_relaxed);
  claims->slots[entry].store(slot, std::memory_order_relaxed);
  claim = {slot, claims, entry};
  // The claim must be visible before the state is read: either the closing thread, after its own
  // fence, sees the claim, or this thread sees the object closed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (names_held(handle, slot, slot->state.load(std::memory_order_acquire), tag, false, why)) [[likely]] return true;
  release(claim);
  return false;
}

// Marks the object of a live handle of class `tag` closed (and settles it, for an object claimed in
// the records); false with the reason when the handle is refused or the object was already closed.
bool close(jlong handle, uint64_t tag, Refusal& why);
bool close_counted(jlong handle, uint64_t tag, Refusal& why);

constexpr uint64_t tag_of(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : name) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h | 1u;  // never 0, the tag of a free slot
}

template <typename T>
concept OneCallAtATime = HandleTraits<T>::kOneCallAtATime;

struct NoGate {};
// Stands for the gate's lock where there is no gate.
struct NoLock {
  static constexpr bool owns_lock() { return false; }
  void unlock() {}
};

// What a slot holds for an object of class T.
template <typename T>
struct Held {
  static constexpr uint64_t kTag = tag_of(HandleTraits<T>::kJavaClass);
  explicit Held(T v) : value(std::move(v)) {}
  [[no_unique_address]] std::conditional_t<OneCallAtATime<T>, std::mutex, NoGate> gate;
  T value;
  static void destroy(void* held) { delete static_cast<Held*>(held); }
};

}  // namespace handles

// The object behind a handle, held by the calling thread for one call: the object lives at least
// as long as this. Never handed to another thread.
template <typename T>
class Ref {
 public:
  // Takes over a claim that handles::acquire made for this thread (from_handle does).
  explicit Ref(const handles::Claim& claim) noexcept : claim_(claim) {
    if constexpr (handles::OneCallAtATime<T>) gate_ = std::unique_lock(held()->gate);
  }
  Ref(Ref&& other) noexcept
      : claim_(std::exchange(other.claim_, handles::Claim{})), gate_(std::move(other.gate_)) {}
  Ref& operator=(Ref&&) = delete;
  Ref(const Ref&) = delete;
  [[gnu::always_inline]] ~Ref() {
    if (gate_.owns_lock()) gate_.unlock();
    if (claim_.slot == nullptr) return;
    if constexpr (handles::OneCallAtATime<T>) {
      handles::release_counted(claim_.slot);
    } else {
      handles::release(claim_);
    }
  }
  T& operator*() const { return held()->value; }
  T* operator->() const { return &held()->value; }
  // The object was closed (a call that waited at its gate meanwhile is refused).
  bool closed() const { return (claim_.slot->state.load(std::memory_order_acquire) & handles::kClosed) != 0; }

 private:
  handles::Held<T>* held() const { return static_cast<handles::Held<T>*>(claim_.slot->object); }

  handles::Claim claim_;
  // Held for the whole call for classes of one call at a time.
  [[no_unique_address]] std::conditional_t<handles::OneCallAtATime<T>, std::unique_lock<std::mutex>, handles::NoLock>
      gate_;
};

// Puts a value in the table; the new handle.
template <typename T>
jlong into_handle(T value) {
  auto held = std::make_unique<handles::Held<T>>(std::move(value));
  const jlong handle =
      handles::insert(held.get(), handles::Held<T>::kTag, &handles::Held<T>::destroy, handles::OneCallAtATime<T>);
  held.release();  // the table owns it now
  return handle;
}

// Holds the object behind a live handle of class T in `ref` for the caller's call; false with the
// reason otherwise. (In place: a native's hold costs no move.)
template <typename T>
[[gnu::always_inline]] inline bool hold(jlong handle, std::optional<Ref<T>>& ref, handles::Refusal& why) {
  handles::Claim claim;
  if constexpr (handles::OneCallAtATime<T>) {
    if (!handles::acquire_counted(handle, handles::Held<T>::kTag, claim.slot, why)) [[unlikely]] return false;
  } else {
    if (!handles::acquire(handle, handles::Held<T>::kTag, claim, why)) [[unlikely]] return false;
  }
  ref.emplace(claim);
  if (handles::OneCallAtATime<T> && ref->closed()) [[unlikely]] {
    ref.reset();
    why = handles::Refusal::Closed;
    return false;
  }
  return true;
}

// The object behind a live handle of class T, held for the caller's call.
template <typename T>
std::expected<Ref<T>, ThrowJavaException> from_handle(jlong handle) {
  handles::Refusal why{};
  std::optional<Ref<T>> ref;
  if (!hold(handle, ref, why)) return std::unexpected(handles::refusal(why, HandleTraits<T>::kJavaClass));
  return std::move(*ref);
}

// Closes the object behind a handle of class T: no new call gets it, and it is destroyed once
// the calls in progress have let go of it.
template <typename T>
std::expected<void, ThrowJavaException> delete_handle(jlong handle) {
  handles::Refusal why{};
  const bool closed = handles::OneCallAtATime<T> ? handles::close_counted(handle, handles::Held<T>::kTag, why)
                                                 : handles::close(handle, handles::Held<T>::kTag, why);
  if (!closed) {
    return std::unexpected(handles::refusal(why, HandleTraits<T>::kJavaClass));
  }
  return {};
}

}  // namespace orvelant::jni
