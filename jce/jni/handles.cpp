// The table of live native objects: slots made in chunks as it grows, the free slots in the
// order they were freed (a freed slot is reused last), the generations of the slots, and the
// threads' records of the slots they hold.
#include "orvelant/jni/handles.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "orvelant/util/log.h"

namespace orvelant::jni::handles {

std::atomic<Slot*> g_chunks[kChunks];
std::atomic<Claims*> g_record_chunks[kRecordChunks];
std::atomic<uint32_t> g_records_end{0};
std::atomic<uint32_t> g_records_in_use{0};
__thread Claims* t_claims = nullptr;

namespace {

constexpr std::string_view kTarget = "orvelant_jce::jni_lib::handles";
constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kChunkSlots = uint32_t{1} << kChunkBits;
constexpr uint64_t kGenerationMask = (uint64_t{1} << kGenerationBits) - 1;

// ---- generations ----
//
// The k-th object of slot i gets the generation P(i, k): a three-round Feistel network over the 40
// bits of k, whose round function is AES-128 (under a key drawn from the kernel's random source
// when the table is first used) of the slot, the round and the half, cut to 20 bits. For each slot
// it is a permutation of k, so a slot's generations repeat only after 2^40 objects; and three
// rounds of a pseudo-random function make a pseudo-random permutation for whoever sees only its
// outputs (no one here can ask for P's inverse), so without the key the earlier generations of a
// slot say nothing about its next one. (P is 0 for at most one k per slot: that k is passed over.)
constexpr unsigned kHalfBits = kGenerationBits / 2;
constexpr uint64_t kHalfMask = (uint64_t{1} << kHalfBits) - 1;
constexpr int kRounds = 3;

struct GenerationKey {
  std::array<unsigned char, 16> key{};
  GenerationKey() {
    size_t filled = 0;
    while (filled < key.size()) {
      const ssize_t n = getrandom(key.data() + filled, key.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    if (filled < key.size() && RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      ORV_ERROR(kTarget, "no random key for the generations of native handles");
    }
  }
};

const GenerationKey& generation_key() {
  static const auto* key = new GenerationKey;  // never destroyed: natives may run while the process exits
  return *key;
}

// One AES context per thread (a context is not shared between threads).
struct RoundCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool ready = false;
  RoundCipher() {
    ctx = EVP_CIPHER_CTX_new();
    ready = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, generation_key().key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (!ready) ORV_ERROR(kTarget, "AES is not available for the generations of native handles");
  }
  ~RoundCipher() { EVP_CIPHER_CTX_free(ctx); }
  RoundCipher(const RoundCipher&) = delete;
  RoundCipher& operator=(const RoundCipher&) = delete;
};

RoundCipher& round_cipher() {
  thread_local RoundCipher cipher;
  return cipher;
}

uint64_t round_function(const RoundCipher& cipher, uint32_t index, int round, uint64_t half) {
  std::array<unsigned char, 16> in{};
  std::memcpy(in.data(), &index, sizeof index);
  in[4] = static_cast<unsigned char>(round);
  std::memcpy(in.data() + 8, &half, sizeof half);
  std::array<unsigned char, 16> out{};
  int length = 0;
  if (!cipher.ready || EVP_EncryptUpdate(cipher.ctx, out.data(), &length, in.data(), static_cast<int>(in.size())) != 1 ||
      length != static_cast<int>(out.size())) {
    // Never seen: a mix of the key and the input (the generations still never repeat).
    uint64_t key = 0;
    std::memcpy(&key, generation_key().key.data(), sizeof key);
    uint64_t z = key ^ (uint64_t{index} << 8 | static_cast<uint64_t>(round)) ^ (half * 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (z ^ (z >> 31)) & kHalfMask;
  }
  uint64_t r = 0;
  std::memcpy(&r, out.data(), sizeof r);
  return r & kHalfMask;
}

uint64_t permuted(uint32_t index, uint64_t k) {
  const RoundCipher& cipher = round_cipher();
  uint64_t left = (k >> kHalfBits) & kHalfMask;
  uint64_t right = k & kHalfMask;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t next = left ^ round_function(cipher, index, round, right);
    left = right;
    right = next;
  }
  return left << kHalfBits | right;
}

// The generation of the `uses`-th object of slot `index` (and `uses` moved past a k whose
// generation would be 0).
uint64_t generation_of(uint32_t index, uint64_t& uses) {
  for (;;) {
    const uint64_t g = permuted(index, uses & kGenerationMask);
    if (g != 0) return g;
    ++uses;
  }
}

// ---- the slots ----

struct FreeSlots {
  std::mutex lock;
  uint32_t made = 0;  // slots made so far
  uint32_t head = kNone;
  uint32_t tail = kNone;
  uint32_t live = 0;  // objects in slots (open, or closed and not yet destroyed)
  uint32_t capacity = kMaxObjects;
};

FreeSlots& free_slots() {
  static auto* slots = new FreeSlots;  // never destroyed: natives may run while the process exits
  return *slots;
}

Slot& slot_at(uint32_t index) {
  return g_chunks[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSlots - 1)];
}

// ---- the records ----

struct Records {
  std::mutex lock;
  std::array<uint64_t, kRecordChunks> taken{};  // one bit per record number
  uint32_t end = 0;                              // one more than the highest number taken
  uint32_t in_use = 0;

  // The lowest number not taken (the end of all numbers when every one is).
  uint32_t lowest_free() const {
    for (size_t w = 0; w < taken.size(); ++w) {
      if (taken[w] != ~uint64_t{0}) return static_cast<uint32_t>(w * 64 + std::countr_one(taken[w]));
    }
    return kRecordChunks * kRecordGroups;
  }
  void set(uint32_t number, bool on) {
    const uint64_t bit = uint64_t{1} << (number % 64);
    taken[number / 64] = on ? taken[number / 64] | bit : taken[number / 64] & ~bit;
  }
  bool is_taken(uint32_t number) const { return (taken[number / 64] >> (number % 64) & 1) != 0; }
  // After a change: the end moves down past numbers no thread has, and the figures are published.
  void publish() {
    while (end > 0 && !is_taken(end - 1)) --end;
    g_records_end.store(end, std::memory_order_release);
    g_records_in_use.store(in_use, std::memory_order_relaxed);
  }
};

Records& records() {
  static auto* r = new Records;  // never destroyed
  return *r;
}

Claims& record_at(uint32_t number) {
  return g_record_chunks[number / kRecordGroups].load(std::memory_order_acquire)[number % kRecordGroups];
}

// Takes the lowest free number, making its chunk when it has none; null when none is left.
Claims* take_record(Records& r) {
  const uint32_t number = r.lowest_free();
  if (number == kRecordChunks * kRecordGroups) return nullptr;
  std::atomic<Claims*>& chunk = g_record_chunks[number / kRecordGroups];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    auto* made = new (std::nothrow) Claims[kRecordGroups];
    if (made == nullptr) return nullptr;
    const uint32_t first = number - number % kRecordGroups;
    for (uint32_t i = 0; i < kRecordGroups; ++i) {
      made[i].number = first + i;
      made[i].group = uint64_t{1} << i;
    }
    chunk.store(made, std::memory_order_release);
  }
  r.set(number, true);
  r.end = std::max(r.end, number + 1);
  return &record_at(number);
}

// Gives the calling thread's record back when the thread ends.
struct RecordKeeper {
  Claims* record = nullptr;
  ~RecordKeeper();
};
thread_local RecordKeeper t_keeper;
// Set once the thread's keeper is gone: a record taken after that is never given back.
__thread bool t_exiting = false;

RecordKeeper::~RecordKeeper() {
  t_exiting = true;
  if (record == nullptr) return;
  t_claims = nullptr;
  record->used.store(0, std::memory_order_relaxed);
  Records& r = records();
  const std::scoped_lock guard(r.lock);
  r.set(record->number, false);
  --r.in_use;
  r.publish();
}

// Called after a full fence that follows the closing thread's settling fence or this thread's
// let-go: a claim made before its owner's fence shows here in its entry and in the record's word of
// taken entries, and its group's bit in the slot's claimers, so only the records of those groups
// below the end are looked at, and a record whose word shows none holds nothing to look at.
bool claimed_by_any_thread(const Slot* slot) {
  const uint64_t groups = slot->claimers.load(std::memory_order_acquire);
  const uint32_t end = g_records_end.load(std::memory_order_acquire);
  for (uint64_t g = groups; g != 0; g &= g - 1) {
    const auto group = static_cast<uint32_t>(std::countr_zero(g));
    for (uint32_t number = group; number < end; number += kRecordGroups) {
      const Claims& r = record_at(number);
      for (uint32_t used = r.used.load(std::memory_order_acquire); used != 0; used &= used - 1) {
        if (r.slots[std::countr_zero(used)].load(std::memory_order_acquire) == slot) return true;
      }
    }
  }
  return false;
}

// Destroys the object of a slot this thread alone may destroy, and frees the slot.
void retire(Slot* slot) {
  slot->destroy(slot->object);
  uint64_t uses = slot->uses + 1;
  const uint64_t generation = generation_of(slot->index, uses);
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  slot->uses = uses;
  slot->tag = 0;
  slot->object = nullptr;
  slot->destroy = nullptr;
  slot->next_free = kNone;
  slot->claimers.store(0, std::memory_order_relaxed);
  // A stale handle's holder may be counted in the slot meanwhile: its count stays.
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  while (!slot->state.compare_exchange_weak(state, generation << kGenerationShift | (state & kHolders),
                                            std::memory_order_release, std::memory_order_relaxed)) {
  }
  if (f.tail == kNone) {
    f.head = slot->index;
  } else {
    slot_at(f.tail).next_free = slot->index;
  }
  f.tail = slot->index;
  --f.live;
}

}  // namespace

Claims* register_thread() {
  Records& r = records();
  Claims* record = nullptr;
  {
    const std::scoped_lock guard(r.lock);
    record = take_record(r);
    if (record == nullptr) return nullptr;
    ++r.in_use;
    r.publish();
  }
  if (!t_exiting) t_keeper.record = record;
  t_claims = record;
  return record;
}

Claims* move_record_down(Claims* record) {
  if (t_exiting || t_claims != record || record->used.load(std::memory_order_relaxed) != 0) return record;
  Records& r = records();
  const std::scoped_lock guard(r.lock);
  if (r.lowest_free() > record->number) return record;
  Claims* lower = take_record(r);
  if (lower == nullptr) return record;
  // This thread holds nothing: the old record shows no claim to a thread that looks at it still.
  r.set(record->number, false);
  r.publish();
  t_keeper.record = lower;
  t_claims = lower;
  return lower;
}

jlong insert(void* object, uint64_t tag, void (*destroy)(void*), bool counted) {
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  if (f.live >= f.capacity) return 0;
  uint32_t index = f.head;
  uint64_t generation = 0;  // set for a slot that never held an object
  if (index != kNone) {
    f.head = slot_at(index).next_free;
    if (f.head == kNone) f.tail = kNone;
  } else {
    index = f.made;
    if ((index & (kChunkSlots - 1)) == 0) {
      auto* chunk = new Slot[kChunkSlots];  // std::bad_alloc leaves the table as it was
      for (uint32_t i = 0; i < kChunkSlots; ++i) chunk[i].index = index + i;
      g_chunks[index >> kChunkBits].store(chunk, std::memory_order_release);
    }
    ++f.made;
    generation = generation_of(index, slot_at(index).uses);
  }
  Slot& slot = slot_at(index);
  slot.tag = tag;
  slot.object = object;
  slot.destroy = destroy;
  ++f.live;
  // Keeps the count of stale handles' holders (which see the object live, but of another
  // generation than theirs).
  const uint64_t state = slot.state.fetch_or(generation << kGenerationShift | kLive | (counted ? kCounted : 0),
                                             std::memory_order_release);
  return static_cast<jlong>(((state | generation << kGenerationShift) & ~kIndexMask) | index);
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
    case Refusal::TooManyThreads:
      return exc::InternalException::UNEXPECTED_ERROR(
          fmt::format("Implementation error: too many threads hold native objects for {}", java_class));
  }
  return exc::InternalException::UNEXPECTED_ERROR(std::string("Implementation error: refused handle"));
}

ThrowJavaException table_full() {
  return exc::ProviderException::PROVIDER_BUSY(
      fmt::format("too many open native objects ({}): close the objects that are no longer used", capacity()));
}

void set_capacity(uint32_t objects) {
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  f.capacity = std::min(objects, kMaxObjects);
}

uint32_t capacity() {
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  return f.capacity;
}

uint32_t live_objects() {
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  return f.live;
}

uint32_t slots_made() {
  FreeSlots& f = free_slots();
  const std::scoped_lock guard(f.lock);
  return f.made;
}

uint32_t records_in_use() {
  Records& r = records();
  const std::scoped_lock guard(r.lock);
  return r.in_use;
}

uint32_t records_end() { return g_records_end.load(std::memory_order_acquire); }

uint64_t generation(uint32_t index, uint64_t use) { return generation_of(index, use); }

}  // namespace orvelant::jni::handles
