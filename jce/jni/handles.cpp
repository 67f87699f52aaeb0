// The table of live native objects: slots made in chunks as it grows, and the free slots in the
// order they were freed (a freed slot is reused last, which keeps the generations of every slot
// low and a stale handle's generation from coming round again).
#include "orvelant/jni/handles.h"

#include <fmt/format.h>

#include <new>

namespace orvelant::jni::handles {

std::atomic<Slot*> g_chunks[kChunks];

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
  static FreeSlots* slots = new FreeSlots;  // never destroyed: natives may run during exit
  return *slots;
}

Slot& slot_at(uint32_t index) {
  return g_chunks[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSlots - 1)];
}

uint64_t next_generation(uint64_t generation) {
  return generation == UINT32_MAX ? 1 : generation + 1;
}

}  // namespace

jlong insert(void* object, uint64_t tag, void (*destroy)(void*)) {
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
  const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> kGenerationShift;
  slot.state.store(generation << kGenerationShift | kLive, std::memory_order_release);
  return static_cast<jlong>(generation << kIndexBits | index);
}

void retire(Slot* slot) {
  // No call holds the object and none can get it: it is this thread's alone.
  slot->destroy(slot->object);
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  slot->tag = 0;
  slot->object = nullptr;
  slot->destroy = nullptr;
  slot->next_free = kNone;
  const uint64_t generation = slot->state.load(std::memory_order_relaxed) >> kGenerationShift;
  slot->state.store(next_generation(generation) << kGenerationShift, std::memory_order_release);
  if (f.tail == kNone) {
    f.head = slot->index;
  } else {
    slot_at(f.tail).next_free = slot->index;
  }
  f.tail = slot->index;
}

bool close(jlong handle, uint64_t tag, Refusal& why) {
  Slot* slot = acquire(handle, tag, why);
  if (slot == nullptr) return false;
  const uint64_t before = slot->state.fetch_or(kClosed, std::memory_order_acq_rel);
  release(slot);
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
  }
  return exc::InternalException::UNEXPECTED_ERROR(std::string("Implementation error: refused handle"));
}

}  // namespace orvelant::jni::handles
