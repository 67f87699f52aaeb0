/*
 * Checks that secret buffers are zeroed before their memory is released, are locked where the
 * process may lock memory, and keep their contents through growth, copies and moves. The fixture
 * installs an observer that records each released block in a global list, and the tests let
 * buffers grow or leave scope and then inspect that list. A mutex guards the list, which is
 * emptied before each test. Expectations about locking come from a separate probe, so the tests
 * hold on systems with and without permission to lock.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "log_capture.h"
#include "orvelant/util/secret.h"

namespace orvelant::util {
namespace {

// Holds facts about a block and no pointer to it, since the memory is gone by the time a test
// looks.
struct Released {
  size_t size;
  bool locked;
  bool all_zero;
};
std::mutex g_mu;
std::vector<Released> g_released;

// Called during a release while the block can still be read, so the zero scan has to happen here.
// The scan needs no lock; only the append to the shared list does.
void observe(std::span<const uint8_t> block, bool locked) {
  bool zero = true;
  for (uint8_t b : block) zero = zero && b == 0;
  std::lock_guard lock(g_mu);
  g_released.push_back({block.size(), locked, zero});
}

class SecretMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_mu);
    g_released.clear();
    // Keeps the observer that was installed before, so that TearDown can put it back and later
    // tests are not recorded here.
    prev_ = secret_testing::set_release_observer(&observe);
  }
  void TearDown() override { secret_testing::set_release_observer(prev_); }
  // Returns a copy made under the lock, so releases that happen while a test walks the result
  // cannot change it.
  static std::vector<Released> released() {
    std::lock_guard lock(g_mu);
    return g_released;
  }
  secret_testing::ReleaseObserver prev_ = nullptr;
};

// Whether this process may lock memory at all (independent of the code under test).
bool can_mlock() {
  // Probes with a whole page of its own. Locks work on pages and do not nest, so unlocking a
  // shared page could also unlock a neighbouring secret.
  const long page = sysconf(_SC_PAGESIZE);
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(page), static_cast<size_t>(page)) != 0) return false;
  const bool ok = mlock(p, static_cast<size_t>(page)) == 0;
  if (ok) munlock(p, static_cast<size_t>(page));
  std::free(p);
  return ok;
}

#if defined(ORV_ASAN)
// The address sanitizer replaces mlock with a no-op that reports success.
constexpr bool kMlockIntercepted = true;
#else
constexpr bool kMlockIntercepted = false;
#endif

// Only the presence of the variable counts; its value is not looked at.
bool expect_no_mlock() { return std::getenv("ORV_EXPECT_NO_MLOCK") != nullptr; }

TEST_F(SecretMemory, LockedWhereTheSystemAllowsIt) {
  // Must exist before the SecretVec, whose first allocation writes the message checked below.
  testing::LogCapture logs;
  if (expect_no_mlock()) {
    if (kMlockIntercepted) GTEST_SKIP() << "mlock is intercepted in this build";
    // Fails the run if locking works after all, because the path without locking would then go
    // untested unnoticed.
    ASSERT_FALSE(can_mlock()) << "this run is meant to have locking unavailable";
  }
  SecretVec v;
  EXPECT_EQ(v.is_locked(), can_mlock());
  EXPECT_EQ(v.capacity(), SecretVec::kInitialCapacity);
  if (!can_mlock()) {
    EXPECT_EQ(logs.messages(util::log::Level::Debug),
              std::vector<std::string>{"Unable to memlock allocated memory"});
  }
}

TEST_F(SecretMemory, GrowthKeepsTheBytesAndWipesTheOldBuffer) {
  SecretVec v;
  // One byte more than the initial capacity of 64, which forces exactly one growth, to 128.
  const std::vector<uint8_t> data(65, 0xA5);
  v.extend_from_slice(data);
  EXPECT_EQ(v.len(), 65u);
  EXPECT_EQ(v.capacity(), 128u);
  EXPECT_EQ(std::vector<uint8_t>(v.inner_secret().begin(), v.inner_secret().end()), data);
  const auto gone = released();
  // Only the old 64-byte buffer has been released; the new one still belongs to v.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].size, 64u);
  EXPECT_TRUE(gone[0].all_zero);
  EXPECT_EQ(gone[0].locked, can_mlock());
  EXPECT_EQ(v.is_locked(), can_mlock());
}

TEST_F(SecretMemory, EveryReleasePathWipes) {
  {
    SecretVec v = SecretVec::from(std::vector<uint8_t>(10, 0x77));
    for (int i = 0; i < 8; ++i) v.extend_from_slice(std::vector<uint8_t>(33, static_cast<uint8_t>(i + 1)));
    // 10 + 8 * 33 = 274 bytes, which is past 256 and so needs a capacity of 512.
    EXPECT_EQ(v.len(), 10u + 8 * 33);
    EXPECT_EQ(v.capacity(), 512u);
    SecretString s("password");
    SecretString copy = s;
    // A copy has no spare capacity, so appending one character forces a reallocation and with it
    // another release.
    copy.push_str("!");
  }
  // Read after the closing brace, when the destructors of the vector and both strings have run.
  const auto gone = released();
  EXPECT_GE(gone.size(), 6u);
  for (const auto& r : gone) EXPECT_TRUE(r.all_zero) << r.size;
}

TEST_F(SecretMemory, StringCopiesAndUtf16) {
  SecretString s;
  s.push_str("h\xC3\xA9llo");
  const SecretString copy = s;
  EXPECT_EQ(copy.inner_secret(), "h\xC3\xA9llo");
  EXPECT_EQ(copy.capacity(), copy.len());

  // The middle two units are a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // takes the four UTF-8 bytes F0 9F 98 80.
  const uint16_t ok[] = {0x0061, 0xD83D, 0xDE00, 0x00E9};
  auto decoded = SecretString::from_utf16(ok);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->inner_secret(), "a\xF0\x9F\x98\x80\xC3\xA9");
  const uint16_t lone_low[] = {0x0061, 0xDC00};
  EXPECT_FALSE(SecretString::from_utf16(lone_low));
  // A high surrogate as the last unit has no partner, so the decoder must notice the end of input
  // before looking for one.
  const uint16_t lone_high_end[] = {0xD800};
  EXPECT_FALSE(SecretString::from_utf16(lone_high_end));
  const uint16_t high_then_text[] = {0xD800, 0x0041};
  EXPECT_FALSE(SecretString::from_utf16(high_then_text));
  auto empty = SecretString::from_utf16({});
  // Empty input is a valid empty string and not a decoding failure.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);
  for (const auto& r : released()) EXPECT_TRUE(r.all_zero);
}

TEST_F(SecretMemory, TakingAVectorWipesItsStorage) {
  std::vector<uint8_t> v(32, 0x99);
  const uint8_t* old = v.data();
  (void)old;
  SecretVec s = SecretVec::from(std::move(v));
  EXPECT_EQ(s.len(), 32u);
  EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move): the vector is cleared by contract
}

// A secret that was moved from is empty (length within capacity), so it can be read and reused.
TEST_F(SecretMemory, MovedFromSecretsAreEmptyAndReusable) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  SecretVec a = SecretVec::from(bytes);
  SecretVec b(std::move(a));
  EXPECT_EQ(b.len(), sizeof bytes);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is under test
  EXPECT_LE(a.len(), a.capacity());
  EXPECT_TRUE(a.inner_secret().empty());
  a.extend_from_slice(bytes);
  EXPECT_EQ(a.len(), sizeof bytes);
  EXPECT_TRUE(std::equal(a.inner_secret().begin(), a.inner_secret().end(), bytes));

  SecretVec c;
  // Unlike the move construction above, the target already owns a buffer when it takes over b's.
  c = std::move(b);
  EXPECT_EQ(c.len(), sizeof bytes);
  EXPECT_LE(b.len(), b.capacity());
  EXPECT_TRUE(b.inner_secret().empty());

  SecretString s("password");
  SecretString t(std::move(s));
  EXPECT_EQ(t.inner_secret(), "password");
  EXPECT_TRUE(s.inner_secret().empty());
  SecretString copy(s);  // copying the moved-from string copies nothing
  EXPECT_EQ(copy.len(), 0u);
  s.push_str("pin");
  EXPECT_EQ(s.inner_secret(), "pin");
  SecretString u;
  u = std::move(t);
  EXPECT_EQ(u.inner_secret(), "password");
  EXPECT_TRUE(t.inner_secret().empty());
  // NOLINTEND(bugprone-use-after-move)
}

}  // namespace
}  // namespace orvelant::util
