// Handles: how a Java object names its native object. A Java object keeps its handle in its long
// field mNativeObj; the handle is a slot index of the process-wide table of live native objects
// and the generation of that slot, never an address:
//
//   bits 0..23  the slot index        bits 24..55  the slot's generation (1 and up)
//
// Every native holds each object it uses (its receiver and every handle argument) for the whole
// call: acquiring it counts one more call in the slot, releasing it counts one less. A delete marks
// the object closed, so that no new call gets it, and the object is destroyed when the last call
// leaves, by the thread whose call that was (or by the delete when none was in progress). The slot
// then gets a new generation, so the old handle names nothing, whatever object takes the slot next.
// A handle of 0, one that names nothing (stale, or never issued), one of a closed object and one of
// another class are refused with InternalException UNEXPECTED_ERROR before any use.
//
// A call counts itself in with one compare-and-swap on the slot's state word and out with one
// atomic subtraction; no lock is taken. Creating a handle and freeing a slot take the table's lock.
//
// Classes whose objects serve one call at a time (HandleTraits<T>::kOneCallAtATime: the streams,
// whose calls exchange items with one operation, and the builders, whose calls change them) also
// hold the object's gate for the whole call. A call that got the gate after the object was closed
// is refused as well.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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
enum class Refusal : uint8_t { Null, Unknown, Closed, Foreign };

// The slot state word: the generation, whether a live object is in the slot, whether it was
// closed, and the calls in progress.
inline constexpr unsigned kGenerationShift = 32;
inline constexpr uint64_t kLive = uint64_t{1} << 31;
inline constexpr uint64_t kClosed = uint64_t{1} << 30;
inline constexpr uint64_t kCalls = kClosed - 1;

inline constexpr unsigned kIndexBits = 24;
inline constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
inline constexpr unsigned kChunkBits = 12;  // slots per chunk: 4096
inline constexpr size_t kChunks = size_t{1} << (kIndexBits - kChunkBits);

struct Slot {
  std::atomic<uint64_t> state{uint64_t{1} << kGenerationShift};
  // Written while the slot is free, read only by calls that hold the object.
  uint64_t tag = 0;
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;
  uint32_t index = 0;      // fixed when the slot is made
  uint32_t next_free = 0;  // the table's lock guards it
};

// The table's slots, in chunks that are made as the table grows and never freed, so that a slot
// stays where it is while calls read it without a lock.
extern std::atomic<Slot*> g_chunks[kChunks];

// Puts a new object in a free slot; its handle. Throws std::bad_alloc when every slot is taken.
jlong insert(void* object, uint64_t tag, void (*destroy)(void*));
// Destroys the object of a closed slot that no call holds any more, and frees the slot.
void retire(Slot* slot);
ThrowJavaException refusal(Refusal why, std::string_view java_class);

inline void release(Slot* slot) {
  const uint64_t left = slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((left & kClosed) != 0 && (left & kCalls) == 0) retire(slot);
}

inline bool closed(const Slot* slot) { return (slot->state.load(std::memory_order_acquire) & kClosed) != 0; }

// The slot of a live, open object of class `tag`, counted in for one call; null with the reason
// otherwise.
inline Slot* acquire(jlong handle, uint64_t tag, Refusal& why) {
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
  Slot* slot = &chunk[h & ((uint64_t{1} << kChunkBits) - 1)];
  uint64_t state = slot->state.load(std::memory_order_acquire);
  do {
    if (state >> kGenerationShift != generation || (state & kLive) == 0) {
      why = Refusal::Unknown;
      return nullptr;
    }
    if ((state & kClosed) != 0) {
      why = Refusal::Closed;
      return nullptr;
    }
  } while (!slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                              std::memory_order_acquire));
  if (slot->tag != tag) {
    release(slot);
    why = Refusal::Foreign;
    return nullptr;
  }
  return slot;
}

// Marks the object of a live handle of class `tag` closed; false with the reason when the handle
// is refused or the object was already closed.
bool close(jlong handle, uint64_t tag, Refusal& why);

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

// The object behind a handle, held for one call: the object lives at least as long as this.
template <typename T>
class Ref {
 public:
  Ref(Ref&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)), gate_(std::move(other.gate_)) {}
  Ref& operator=(Ref&&) = delete;
  Ref(const Ref&) = delete;
  ~Ref() {
    if (gate_.owns_lock()) gate_.unlock();
    if (slot_ != nullptr) handles::release(slot_);
  }
  T& operator*() const { return held()->value; }
  T* operator->() const { return &held()->value; }

 private:
  template <typename U>
  friend std::expected<Ref<U>, ThrowJavaException> from_handle(jlong handle);
  explicit Ref(handles::Slot* slot) : slot_(slot) {}
  handles::Held<T>* held() const { return static_cast<handles::Held<T>*>(slot_->object); }

  handles::Slot* slot_;
  std::unique_lock<std::mutex> gate_;  // taken for classes of one call at a time
};

// Puts a value in the table; the new handle.
template <typename T>
jlong into_handle(T value) {
  auto held = std::make_unique<handles::Held<T>>(std::move(value));
  const jlong handle = handles::insert(held.get(), handles::Held<T>::kTag, &handles::Held<T>::destroy);
  held.release();  // the table owns it now
  return handle;
}

// The object behind a live handle of class T, held for the caller's call.
template <typename T>
std::expected<Ref<T>, ThrowJavaException> from_handle(jlong handle) {
  handles::Refusal why{};
  handles::Slot* slot = handles::acquire(handle, handles::Held<T>::kTag, why);
  if (slot == nullptr) return std::unexpected(handles::refusal(why, HandleTraits<T>::kJavaClass));
  Ref<T> ref(slot);
  if constexpr (handles::OneCallAtATime<T>) {
    ref.gate_ = std::unique_lock(ref.held()->gate);
    if (handles::closed(slot)) {
      return std::unexpected(handles::refusal(handles::Refusal::Closed, HandleTraits<T>::kJavaClass));
    }
  }
  return ref;
}

// Closes the object behind a handle of class T: no new call gets it, and it is destroyed once the
// calls in progress have left.
template <typename T>
std::expected<void, ThrowJavaException> delete_handle(jlong handle) {
  handles::Refusal why{};
  if (!handles::close(handle, handles::Held<T>::kTag, why)) {
    return std::unexpected(handles::refusal(why, HandleTraits<T>::kJavaClass));
  }
  return {};
}

}  // namespace orvelant::jni
