// The table of live native objects under several threads: objects closed while other threads hold
// them in a tight loop go exactly once, after the last holder let go, and never while one reads
// them (the sanitizers watch every read); their handles name nothing afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvelant/jni/handles.h"

namespace orvelant::jni {
namespace {

// A native object that counts its destruction and whose payload a reader checks.
struct Probe {
  std::atomic<int>* destroyed = nullptr;
  int payload = 0;
  Probe(std::atomic<int>* d, int p) : destroyed(d), payload(p) {}
  Probe(Probe&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)), payload(o.payload) {}
  ~Probe() {
    if (destroyed != nullptr) destroyed->fetch_add(1);
    payload = -1;
  }
};
// The same, served one call at a time.
struct GatedProbe : Probe {
  using Probe::Probe;
};

}  // namespace

template <>
struct HandleTraits<Probe> {
  static constexpr std::string_view kJavaClass = "Probe";
};
template <>
struct HandleTraits<GatedProbe> {
  static constexpr std::string_view kJavaClass = "GatedProbe";
  static constexpr bool kOneCallAtATime = true;
};

namespace {

constexpr int kRounds = 200;
constexpr int kReaders = 3;
constexpr int kStrangers = 2;
constexpr int kStaleRounds = 16;  // the rounds whose handles the strangers try

// A handle of the same slot with a generation that no object of the test gets.
jlong unissued_generation_of(jlong handle) {
  return static_cast<jlong>(static_cast<uint64_t>(handle) + (uint64_t{1000} << handles::kIndexBits));
}

// Threads that, until stopped, hold and let go of stale handles as objects of either kind, counted
// or claimed: those of earlier rounds (whose slots are free, or hold a later round's object
// meanwhile) and `unissued` (once set: a handle of the current object's slot); each must be refused.
class Strangers {
 public:
  // Returns once every thread is at work.
  Strangers(const std::vector<jlong>& stale, const std::atomic<jlong>& unissued, std::atomic<bool>& wrong) {
    std::latch started(kStrangers);
    for (int t = 0; t < kStrangers; ++t) {
      threads_.emplace_back([&stale, &unissued, &wrong, &started, this] {
        const auto refused = [](jlong h) { return !from_handle<Probe>(h) && !from_handle<GatedProbe>(h); };
        started.count_down();
        while (!stop_.load()) {
          for (jlong h : stale) {
            if (!refused(h)) wrong = true;
          }
          if (!refused(unissued.load())) wrong = true;
        }
      });
    }
    started.wait();
  }
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;
  ~Strangers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// With `strangers`, stale handles come and go on the slots meanwhile (from before the object is
// put in its slot until after it went).
template <typename T>
void close_while_held(bool strangers, int rounds = kRounds) {
  std::vector<jlong> earlier;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> wrong{false};
    std::vector<jlong> tried(earlier.end() - std::min<ptrdiff_t>(std::ssize(earlier), kStaleRounds), earlier.end());
    std::atomic<jlong> unissued{0};
    std::optional<Strangers> others;
    if (strangers) others.emplace(tried, unissued, wrong);
    const jlong handle = into_handle(T(&destroyed, round)).value();
    unissued = unissued_generation_of(handle);
    std::atomic<int> reading{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        bool counted = false;
        // Each read holds the object; the loop ends at the first refusal (the close).
        for (;;) {
          auto held = from_handle<T>(handle);
          if (!held) break;
          if ((*held)->payload != round) wrong = true;
          if (!counted) {
            counted = true;
            reading.fetch_add(1);
          }
        }
        if (!counted) reading.fetch_add(1);
      });
    }
    while (reading.load() < kReaders) std::this_thread::yield();
    ASSERT_TRUE(delete_handle<T>(handle).has_value());
    for (auto& t : readers) t.join();
    others.reset();  // a stranger may be the last to let go of the object, and destroy it
    ASSERT_FALSE(wrong.load()) << "round " << round;
    ASSERT_EQ(destroyed.load(), 1) << "round " << round;
    auto stale = from_handle<T>(handle);
    ASSERT_FALSE(stale.has_value());
    EXPECT_FALSE(delete_handle<T>(handle).has_value());
    earlier.push_back(handle);
  }
}

TEST(Handles, ObjectsClosedWhileThreadsHoldThemGoOnceAfterTheLastLetsGo) { close_while_held<Probe>(false); }

TEST(Handles, GatedObjectsClosedWhileThreadsWaitAtTheGateGoOnce) { close_while_held<GatedProbe>(false); }

// Gated objects count their holders in the slot, the others claim it in the threads' records; a
// stale handle of either kind held on a slot, free or holding an object of either kind, changes
// nothing for the slot's object and is refused.
TEST(Handles, StaleHandlesOnTheSlotsChangeNothing) {
  close_while_held<Probe>(true, kRounds / 4);
  close_while_held<GatedProbe>(true, kRounds / 4);
}

// Two threads closing one object: one close succeeds, the other is refused, the object goes once.
TEST(Handles, ClosedTwiceAtOnce) {
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> destroyed{0};
    const jlong handle = into_handle(Probe(&destroyed, round)).value();
    std::atomic<int> closed{0};
    std::thread a([&] { closed += delete_handle<Probe>(handle).has_value() ? 1 : 0; });
    std::thread b([&] { closed += delete_handle<Probe>(handle).has_value() ? 1 : 0; });
    a.join();
    b.join();
    ASSERT_EQ(closed.load(), 1);
    ASSERT_EQ(destroyed.load(), 1);
  }
}

// A close looks past the records of threads that hold nothing, but not past a claim in any entry
// of a record: an object held in a thread's second entry (its first one let go of meanwhile), with
// idle threads' records listed too, stays until that thread lets go, then goes once.
TEST(Handles, ObjectHeldInALaterEntryGoesAfterItsHolderLetsGo) {
  std::atomic<int> destroyed_first{0};
  std::atomic<int> destroyed_second{0};
  const jlong first = into_handle(Probe(&destroyed_first, 1)).value();
  const jlong second = into_handle(Probe(&destroyed_second, 2)).value();
  std::latch idle_ready(2);
  std::latch finish(1);
  std::vector<std::thread> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back([&] {
      (void)from_handle<Probe>(first);  // a record of its own, holding nothing afterwards
      idle_ready.count_down();
      finish.wait();
    });
  }
  idle_ready.wait();
  std::latch holding(1);
  std::latch closed(1);
  int read = 0;
  std::thread holder([&] {
    std::optional<Ref<Probe>> a(*from_handle<Probe>(first));
    std::optional<Ref<Probe>> b(*from_handle<Probe>(second));
    a.reset();  // the record now shows its second entry alone
    holding.count_down();
    closed.wait();
    read = (*b)->payload;
  });
  holding.wait();
  ASSERT_TRUE(delete_handle<Probe>(second).has_value());
  EXPECT_EQ(destroyed_second.load(), 0);
  closed.count_down();
  holder.join();
  EXPECT_EQ(read, 2);
  EXPECT_EQ(destroyed_second.load(), 1);
  finish.count_down();
  for (auto& t : idle) t.join();
  ASSERT_TRUE(delete_handle<Probe>(first).has_value());
  EXPECT_EQ(destroyed_first.load(), 1);
}

// A full table refuses the next object with the exception a creating native throws, and the
// refused value goes at once (with what it holds); one close makes room for one more. Both kinds
// of object count.
TEST(Handles, AFullTableRefusesTheNewObjectAndDestroysIt) {
  const uint32_t capacity = handles::capacity();
  std::atomic<int> destroyed{0};
  handles::set_capacity(handles::live_objects() + 2);
  const jlong a = into_handle(Probe(&destroyed, 1)).value();
  const jlong b = into_handle(GatedProbe(&destroyed, 2)).value();
  auto refused = into_handle(Probe(&destroyed, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause(), Cause::ProviderException_PROVIDER_BUSY);
  EXPECT_EQ(refused.error().message(),
            fmt::format("There are too many operations happening at the same time: too many open native objects ({}): "
                        "close the objects that are no longer used",
                        handles::capacity()));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(into_handle(GatedProbe(&destroyed, 4)).has_value());
  EXPECT_EQ(destroyed.load(), 2);
  ASSERT_TRUE(delete_handle<Probe>(a).has_value());
  EXPECT_EQ(destroyed.load(), 3);
  const jlong c = into_handle(Probe(&destroyed, 5)).value();
  EXPECT_FALSE(into_handle(Probe(&destroyed, 6)).has_value());
  // A closed object that a call still holds keeps its place until the call lets go.
  {
    auto held = from_handle<Probe>(c);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(delete_handle<Probe>(c).has_value());
    EXPECT_FALSE(into_handle(Probe(&destroyed, 7)).has_value());
  }
  const jlong d = into_handle(Probe(&destroyed, 8)).value();
  ASSERT_TRUE(delete_handle<GatedProbe>(b).has_value());
  ASSERT_TRUE(delete_handle<Probe>(d).has_value());
  EXPECT_EQ(destroyed.load(), 8);
  handles::set_capacity(capacity);
}

// The records of threads that ended are taken again: after threads that held objects at once have
// ended, the records in use and the end of a look for claims are what they were before them, and a
// thread that started among them moves down to a free record at its next call.
TEST(Handles, RecordsOfEndedThreadsAreTakenAgain) {
  std::atomic<int> destroyed{0};
  const jlong handle = into_handle(Probe(&destroyed, 1)).value();
  ASSERT_TRUE(from_handle<Probe>(handle).has_value());  // this thread's record
  const uint32_t in_use = handles::records_in_use();
  const uint32_t end = handles::records_end();
  constexpr int kThreads = 300;
  std::latch holding(kThreads);
  std::latch straggler_holding(1);
  std::latch go(1);
  std::latch straggler_go(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto held = from_handle<Probe>(handle);
      holding.count_down();
      go.wait();
    });
  }
  holding.wait();
  EXPECT_EQ(handles::records_in_use(), in_use + kThreads);
  EXPECT_GE(handles::records_end(), end + kThreads);
  uint32_t straggler_number = 0;
  uint32_t number_later = 0;
  std::thread straggler([&] {
    {
      auto held = from_handle<Probe>(handle);
      straggler_number = handles::t_claims->number;
      straggler_holding.count_down();
      straggler_go.wait();
    }
    auto again = from_handle<Probe>(handle);
    number_later = handles::t_claims->number;
  });
  straggler_holding.wait();
  go.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(handles::records_in_use(), in_use + 1);
  EXPECT_GE(straggler_number, end + kThreads - 1);
  straggler_go.count_down();
  straggler.join();
  EXPECT_LE(number_later, end);
  EXPECT_EQ(handles::records_in_use(), in_use);
  EXPECT_EQ(handles::records_end(), end);
  ASSERT_TRUE(delete_handle<Probe>(handle).has_value());
  EXPECT_EQ(destroyed.load(), 1);
}

// Forged handles over the whole range of generations, for a slot that holds a live object, name
// nothing: among 2^20 generations spread over all 2^40, and the first 4096 (where a generation
// counted up from 1 would be), only the object's own is accepted.
TEST(Handles, ForgedGenerationsOfALiveSlotAreRefused) {
  std::atomic<int> destroyed{0};
  const jlong handle = into_handle(Probe(&destroyed, 42)).value();
  const uint64_t index = static_cast<uint64_t>(handle) & handles::kIndexMask;
  const uint64_t own = static_cast<uint64_t>(handle) >> handles::kGenerationShift;
  int accepted = 0;
  const auto try_generation = [&](uint64_t generation) {
    const auto forged = static_cast<jlong>(generation << handles::kGenerationShift | index);
    handles::Refusal why{};
    std::optional<Ref<Probe>> held;
    if (hold(forged, held, why)) {
      ++accepted;
      EXPECT_EQ(generation, own);
    }
  };
  constexpr unsigned kSpread = 20;
  for (uint64_t k = 0; k < (uint64_t{1} << kSpread); ++k) {
    try_generation((k << (handles::kGenerationBits - kSpread)) | (k * 0x9e3779b97ull & ((uint64_t{1} << 20) - 1)));
  }
  for (uint64_t g = 1; g <= 4096; ++g) try_generation(g);
  for (unsigned bit = 0; bit < handles::kGenerationBits; ++bit) try_generation(own ^ (uint64_t{1} << bit));
  try_generation(own);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ((*from_handle<Probe>(handle))->payload, 42);
  ASSERT_TRUE(delete_handle<Probe>(handle).has_value());
}

// A slot's generations never repeat and do not step: the first 65536 generations of three slots
// are distinct and never 0, and the differences of successive ones are as distinct as random
// numbers' (a generation counted up by a fixed step would repeat its step each time; of 65535
// random 40-bit differences, two are the same once in 500 runs, three practically never).
TEST(Handles, ASlotsGenerationsNeitherRepeatNorStep) {
  constexpr uint64_t kMask = (uint64_t{1} << handles::kGenerationBits) - 1;
  for (const uint32_t index : {uint32_t{0}, uint32_t{4095}, handles::kMaxObjects - 1}) {
    constexpr uint64_t kUses = 65536;
    std::set<uint64_t> seen;
    std::set<uint64_t> steps;
    uint64_t last = 0;
    for (uint64_t use = 0; use < kUses; ++use) {
      const uint64_t generation = handles::generation(index, use);
      EXPECT_NE(generation, 0u);
      EXPECT_EQ(generation & ~kMask, 0u);
      EXPECT_TRUE(seen.insert(generation).second) << "slot " << index << ", object " << use;
      if (use > 0) steps.insert((generation - last) & kMask);
      last = generation;
    }
    EXPECT_GE(steps.size(), kUses - 3) << "slot " << index;
  }
  // Two slots' sequences differ.
  EXPECT_NE(handles::generation(0, 0), handles::generation(1, 0));
}

}  // namespace
}  // namespace orvelant::jni
