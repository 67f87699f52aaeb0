// The table of live native objects: slots made in chunks as it grows, the free slots in the
// order they were freed (a freed slot is reused last, which keeps every slot's generation low and
// a stale handle's generation from coming round again), and the threads' records of the slots
// they hold.
#include "orvelant/jni/handles.h"

#include <fmt/format.h>

#include <bit>
#include <new>

namespace orvelant::jni::handles {

std::atomic<Slot*> g_chunks[kChunks];
__thread Claims* t_claims = nullptr;

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kChunkSlots = uint32_t{1} << kChunkBits;

struct FreeSlots {
  std::mutex lock;
  uint32_t made = 0;  // slots made so far
  uint32_t head = kNone;
  uint32_t tail = kNone;
};

FreeSlots& free_slots() {
  static auto* slots = new FreeSlots;  // never destroyed: natives may run while the process exits
  return *slots;
}

Slot& slot_at(uint32_t index) {
  return g_chunks[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSlots - 1)];
}

uint64_t next_generation(uint64_t generation) { return generation == UINT32_MAX ? 1 : generation + 1; }

// Every thread's record, never freed; a record whose thread ended is taken by the next new thread.
std::atomic<Claims*> g_records{nullptr};

// Gives the calling thread's record back when the thread ends.
struct RecordKeeper {
  Claims* record = nullptr;
  ~RecordKeeper() {
    if (record == nullptr) return;
    t_claims = nullptr;
    record->used.store(0, std::memory_order_relaxed);
    record->taken.store(false, std::memory_order_release);
  }
};
thread_local RecordKeeper t_keeper;

// Called after a full fence that follows the closing thread's settling fence or this thread's
// let-go: a claim made before its owner's fence shows here in its entry and in the record's word
// of taken entries, so a record whose word shows none holds nothing to look at.
bool claimed_by_any_thread(const Slot* slot) {
  for (Claims* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    for (uint32_t used = r->used.load(std::memory_order_acquire); used != 0; used &= used - 1) {
      if (r->slots[std::countr_zero(used)].load(std::memory_order_acquire) == slot) return true;
    }
  }
  return false;
}

// Destroys the object of a slot this thread alone may destroy, and frees the slot.
void retire(Slot* slot) {
  slot->destroy(slot->object);
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  slot->tag = 0;
  slot->object = nullptr;
  slot->destroy = nullptr;
  slot->next_free = kNone;
  // A stale handle's holder may be counted in the slot meanwhile: its count stays.
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  while (!slot->state.compare_exchange_weak(
      state, next_generation(state >> kGenerationShift) << kGenerationShift | (state & kHolders),
      std::memory_order_release, std::memory_order_relaxed)) {
  }
  if (f.tail == kNone) {
    f.head = slot->index;
  } else {
    slot_at(f.tail).next_free = slot->index;
  }
  f.tail = slot->index;
}

}  // namespace

Claims& register_thread() {
  Claims* record = g_records.load(std::memory_order_acquire);
  for (; record != nullptr; record = record->next) {
    bool free = false;
    if (record->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) break;
  }
  if (record == nullptr) {
    record = new Claims;
    record->taken.store(true, std::memory_order_relaxed);
    record->next = g_records.load(std::memory_order_relaxed);
    while (!g_records.compare_exchange_weak(record->next, record, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
  }
  t_keeper.record = record;
  t_claims = record;
  return *record;
}

jlong insert(void* object, uint64_t tag, void (*destroy)(void*), bool counted) {
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  uint32_t index = f.head;
  if (index != kNone) {
    f.head = slot_at(index).next_free;
    if (f.head == kNone) f.tail = kNone;
  } else {
    if (f.made == uint32_t{1} << kIndexBits) throw std::bad_alloc();
    index = f.made;
    if ((index & (kChunkSlots - 1)) == 0) {
      auto* chunk = new Slot[kChunkSlots];
      for (uint32_t i = 0; i < kChunkSlots; ++i) chunk[i].index = index + i;
      g_chunks[index >> kChunkBits].store(chunk, std::memory_order_release);
    }
    ++f.made;
  }
  Slot& slot = slot_at(index);
  slot.tag = tag;
  slot.object = object;
  slot.destroy = destroy;
  // Keeps the count of stale handles' holders (which see the object live, but of another
  // generation than theirs).
  const uint64_t generation =
      slot.state.fetch_or(kLive | (counted ? kCounted : 0), std::memory_order_release) >> kGenerationShift;
  return static_cast<jlong>(generation << kIndexBits | index);
}

void let_go_of_closed(Slot* slot) {
  // The let-go's fence made this thread's let-go visible before it looks at the others' (two
  // threads letting go at once: at least one of them sees the other's).
  uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    // Not settled yet: the closing thread lets go after settling, and looks then. (A stale handle's
    // holder may let go of a counted object here: that is not its to look at.)
    if ((state & (kClosed | kSettled | kRetiring | kCounted)) != (kClosed | kSettled)) return;
    // Held: the last thread to let go destroys it.
    if (claimed_by_any_thread(slot)) return;
    if (slot->state.compare_exchange_weak(state, state | kRetiring, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      break;
    }
  }
  retire(slot);
}

bool close(jlong handle, uint64_t tag, Refusal& why) {
  Claim claim;
  if (!acquire(handle, tag, claim, why)) return false;
  const uint64_t before = claim.slot->state.fetch_or(kClosed, std::memory_order_acq_rel);
  if ((before & kClosed) != 0) {
    release(claim);
    why = Refusal::Closed;  // another thread closed it first
    return false;
  }
  // From here each thread either shows its claim on the slot or sees it closed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  claim.slot->state.fetch_or(kSettled, std::memory_order_acq_rel);
  release(claim);
  return true;
}

void let_go_of_counted(Slot* slot, uint64_t state) {
  // Held, being destroyed, or (for a stale handle's holder) an object that is not counted: not
  // this thread's to destroy.
  while ((state & (kLive | kClosed | kCounted | kRetiring | kHolders)) == (kLive | kClosed | kCounted)) {
    if (slot->state.compare_exchange_weak(state, state | kRetiring, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      retire(slot);
      return;
    }
  }
}

bool close_counted(jlong handle, uint64_t tag, Refusal& why) {
  Slot* slot = nullptr;
  if (!acquire_counted(handle, tag, slot, why)) return false;
  const uint64_t before = slot->state.fetch_or(kClosed, std::memory_order_acq_rel);
  // The last holder to let go, this one or a call in progress, destroys it.
  release_counted(slot);
  if ((before & kClosed) != 0) {
    why = Refusal::Closed;  // another thread closed it first
    return false;
  }
  return true;
}

ThrowJavaException refusal(Refusal why, std::string_view java_class) {
  switch (why) {
    case Refusal::Null:
      return exc::InternalException::UNEXPECTED_ERROR(fmt::format("Implementation error: null {} handle", java_class));
    case Refusal::Unknown:
      return exc::InternalException::UNEXPECTED_ERROR(
          fmt::format("Implementation error: unknown {} handle", java_class));
    case Refusal::Closed:
      return exc::InternalException::UNEXPECTED_ERROR(
          fmt::format("Implementation error: closed {} handle", java_class));
    case Refusal::Foreign:
      return exc::InternalException::UNEXPECTED_ERROR(
          fmt::format("Implementation error: the handle is not one of {}", java_class));
    case Refusal::TooManyHeld:
      return exc::InternalException::UNEXPECTED_ERROR(
          fmt::format("Implementation error: too many objects held by one call for {}", java_class));
  }
  return exc::InternalException::UNEXPECTED_ERROR(std::string("Implementation error: refused handle"));
}

}  // namespace orvelant::jni::handles
