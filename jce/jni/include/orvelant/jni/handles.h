// Handles: how a Java object names its native object. A Java object keeps its handle in its long
// field mNativeObj; the handle is a slot index of the process-wide table of live native objects
// and the generation of that slot, never an address:
//
//   bits 0..23  the slot index        bits 24..63  the slot's generation (never 0)
//
// A slot's generations do not repeat and cannot be guessed: its k-th object gets a permutation of
// k keyed by a secret of the process (handles.cpp), so that knowing the handles of the slot's
// earlier objects tells nothing about its next one, and a stale handle names none of the slot's
// next 2^40 objects.
//
// Every native holds each object it uses (its receiver and every handle argument) for the whole
// call. A delete marks the object closed, so that no new call gets it, and the object is destroyed
// once no call holds it any more, by the thread that lets it go last (or by the delete when no
// call held it). The slot then gets its next generation, so the old handle names nothing, whatever
// object takes the slot next. A handle of 0, one that names nothing (stale, or never issued), one
// of a closed object and one of another class are refused with InternalException UNEXPECTED_ERROR
// before any use.
//
// Holding costs a call no atomic read-modify-write on a line other threads write. Each thread has
// a record of the slots it holds, and the slot has a word with one bit per group of records (a
// record's group is its number modulo 64) that ever claimed the object. A thread claims a slot with
// plain stores to its record (and, the first time a thread of its group claims this object, an
// atomic OR of its group's bit), then a sequentially consistent fence, then it reads the slot's
// state; letting go clears the claim and again fences before it looks whether the object was
// closed. The thread that closes an object sets the closed bit with an atomic OR, fences, and only
// then marks the object settled. Each of the two threads fences between its own write and its read
// of the other's, so at least one of them sees the other: either the holder sees the object closed,
// or the closing thread's look (after its fence) sees the claim. A settled object whose claims no
// thread shows is destroyed, by exactly one thread (the one that sets the retiring bit). The look
// visits only the records of the groups the slot's word names, and only records of live threads:
// a record goes back when its thread ends and the next new thread takes the lowest free one, so a
// close costs the same however many threads ended before.
//
// Classes whose objects serve one call at a time (HandleTraits<T>::kOneCallAtATime: the streams,
// whose calls exchange items with one operation, and the builders, whose calls change them) also
// hold the object's gate for the whole call. A call that got the gate after the object was closed
// is refused as well. Their calls take the gate, an atomic read-modify-write on the object, in any
// case, and their objects are made and closed once per operation: so they count their holders in
// the slot's state word instead of claiming it in the threads' records. A holder adds one to the
// count before it reads the state and takes one off when it lets go; the close holds the object
// too while it marks it closed; whoever takes the count of a closed object to zero destroys it. A
// stale handle's holder adds to the count of whatever is in the slot now (another object, or none)
// until it sees the generation differ, so every change of the slot's state keeps the count, and an
// object is counted (kCounted) or claimed in the records, never both: a holder of one kind reads
// nothing of an object of the other.
//
// Creating a handle and freeing a slot take the table's lock. The table holds at most
// kMaxObjects live objects (a test may lower that): a new object beyond it is refused, and the
// creating native throws ProviderException PROVIDER_BUSY.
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
enum class Refusal : uint8_t { Null, Unknown, Closed, Foreign, TooManyHeld, TooManyThreads };

inline constexpr unsigned kIndexBits = 24;
inline constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
inline constexpr uint32_t kMaxObjects = uint32_t{1} << kIndexBits;
inline constexpr unsigned kChunkBits = 12;  // slots per chunk: 4096
inline constexpr size_t kChunks = size_t{1} << (kIndexBits - kChunkBits);

// The slot state word: the generation in the bits a handle has it in, whether a live object is in
// the slot, whether it was closed, whether the closing thread has settled it, whether a thread is
// destroying it, and, for a counted object, its holders.
inline constexpr unsigned kGenerationShift = kIndexBits;
inline constexpr unsigned kGenerationBits = 64 - kGenerationShift;
inline constexpr uint64_t kLive = uint64_t{1} << 23;
inline constexpr uint64_t kClosed = uint64_t{1} << 22;
inline constexpr uint64_t kSettled = uint64_t{1} << 21;
inline constexpr uint64_t kRetiring = uint64_t{1} << 20;
// An object of a class of one call at a time, and the count of its holders (see above).
inline constexpr uint64_t kCounted = uint64_t{1} << 19;
inline constexpr uint64_t kHolders = kCounted - 1;
// Holders beyond this are refused, so that the count never reaches the flags (a holder is a
// thread inside a call, and a refused one has let go again before it returns: the count passes
// this by at most the threads that try at the same moment).
inline constexpr uint64_t kMaxHolders = uint64_t{1} << 18;

// The threads' records: each thread holds at most a few objects at once; a record's group (its
// number modulo kRecordGroups) is its bit in the claimers of the slots it claims.
inline constexpr unsigned kClaimsPerThread = 8;
inline constexpr unsigned kRecordGroups = 64;
inline constexpr size_t kRecordChunks = 4096;  // of kRecordGroups records: 262144 threads at once

struct alignas(64) Slot {
  std::atomic<uint64_t> state{0};  // generation 0: never held an object
  // The groups of the records that claimed the current object (0 when the slot is freed).
  std::atomic<uint64_t> claimers{0};
  // Written while the slot is free, read only by threads that hold the object.
  uint64_t tag = 0;
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;
  uint64_t uses = 0;       // objects the slot has held before the current one
  uint32_t index = 0;      // fixed when the slot is made
  uint32_t next_free = 0;  // the table's lock guards it
};

// The table's slots, in chunks that are made as the table grows and never freed, so that a slot
// stays where it is while threads read it without a lock.
extern std::atomic<Slot*> g_chunks[kChunks];

struct alignas(64) Claims {
  std::atomic<Slot*> slots[kClaimsPerThread] = {};
  // Which entries are taken: written by the owning thread alone (plain stores), read by the
  // others when they look for claims.
  std::atomic<uint32_t> used{0};
  uint32_t number = 0;  // fixed: the record's place
  uint64_t group = 0;   // 1 << (number % kRecordGroups)
};

// The records, in chunks of kRecordGroups made as more threads hold objects at once and never
// freed; a record goes back when its thread ends, and a new thread takes the lowest free one.
// (kRecordChunks * kRecordGroups threads may hold objects at once; a call of one more is refused.)
extern std::atomic<Claims*> g_record_chunks[kRecordChunks];
// One more than the highest number a live thread's record has: a look for claims ends there.
extern std::atomic<uint32_t> g_records_end;
// The number of records live threads have. A thread whose record's number is at or above it has
// a free record below its own: at its next claim made while it holds nothing, it moves to the
// lowest free one first, so that the records in use gather at the low numbers again after a burst
// of threads ended.
extern std::atomic<uint32_t> g_records_in_use;

// The calling thread's record (taken on its first claim, given back when the thread ends).
extern __thread Claims* t_claims;
// Null when every record is taken.
Claims* register_thread();
// Moves the calling thread, which holds nothing, from `record` to the lowest free record when that
// is lower; the thread's record now.
Claims* move_record_down(Claims* record);

// Puts a new object in a free slot (its holders counted in the slot when `counted`); its handle, or
// 0 when the table already holds as many objects as it may.
jlong insert(void* object, uint64_t tag, void (*destroy)(void*), bool counted);
// After letting go of a closed object (and the fence that follows): destroys it if it is settled
// and no thread holds it.
void let_go_of_closed(Slot* slot);
// After taking a closed counted object's count to `state`: destroys it if no one holds it.
void let_go_of_counted(Slot* slot, uint64_t state);
ThrowJavaException refusal(Refusal why, std::string_view java_class);
// What a creating native throws when the table is full.
ThrowJavaException table_full();

// Test seams and figures: the number of live objects the table may hold (at most kMaxObjects;
// lowered by tests to reach a full table quickly), the objects it holds now (live, or closed and
// not yet destroyed), the slots it has made, the records live threads have, and where a look for
// claims ends.
void set_capacity(uint32_t objects);
// The generation of the `use`-th object (counted from 0) that slot `index` holds.
uint64_t generation(uint32_t index, uint64_t use);
uint32_t capacity();
uint32_t live_objects();
// The slots made so far: the table keeps them (sizeof(Slot) bytes each) once made.
uint32_t slots_made();
uint32_t records_in_use();
uint32_t records_end();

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
  Slot* chunk = h >> kIndexBits == 0 ? nullptr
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
  if ((state ^ static_cast<uint64_t>(handle)) >> kGenerationShift != 0 || (state & kLive) == 0) [[unlikely]] {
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
  if ((state & kHolders) >= kMaxHolders) [[unlikely]] {
    why = Refusal::TooManyHeld;
  } else if (names_held(handle, slot, state, tag, true, why)) [[likely]] {
    held = slot;
    return true;
  }
  release_counted(slot);
  return false;
}

// Holds the live, open object of class `tag` behind a handle for the calling thread; false with
// the reason otherwise.
[[gnu::always_inline]] inline bool acquire(jlong handle, uint64_t tag, Claim& claim, Refusal& why) {
  Slot* slot = slot_of(handle, why);
  if (slot == nullptr) return false;
  Claims* claims = t_claims;
  if (claims == nullptr) [[unlikely]] {
    claims = register_thread();
    if (claims == nullptr) {
      why = Refusal::TooManyThreads;
      return false;
    }
  }
  const uint32_t used = claims->used.load(std::memory_order_relaxed);
  // A thread that holds nothing and has a free record below its own moves down first.
  if (used == 0 && claims->number >= g_records_in_use.load(std::memory_order_relaxed)) [[unlikely]] {
    claims = move_record_down(claims);
  }
  if (used == (uint32_t{1} << kClaimsPerThread) - 1) [[unlikely]] {
    why = Refusal::TooManyHeld;
    return false;
  }
  const auto entry = static_cast<size_t>(std::countr_one(used));
  claims->used.store(used | uint32_t{1} << entry, std::memory_order_relaxed);
  claims->slots[entry].store(slot, std::memory_order_relaxed);
  // The group's bit goes in before the fence too (set once per object and group: later claims
  // only read it, on the line of the state).
  if ((slot->claimers.load(std::memory_order_relaxed) & claims->group) == 0) [[unlikely]] {
    slot->claimers.fetch_or(claims->group, std::memory_order_relaxed);
  }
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

// Puts a value in the table; the new handle, or ProviderException PROVIDER_BUSY when the table is
// full: the value is then destroyed here, and what it held goes with it (a context's session back
// to its pool, a key's reference).
template <typename T>
std::expected<jlong, ThrowJavaException> into_handle(T value) {
  auto held = std::make_unique<handles::Held<T>>(std::move(value));
  const jlong handle =
      handles::insert(held.get(), handles::Held<T>::kTag, &handles::Held<T>::destroy, handles::OneCallAtATime<T>);
  if (handle == 0) return std::unexpected(handles::table_full());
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
