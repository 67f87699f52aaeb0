// Host digests through the operation loop: the NIST SHA-1 and SHA-2 vectors fed in random chunk
// splits, the answers of the stream, and the two helpers of the signature operations.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/ops/digest.h"

namespace orvelant::ops {
namespace {

using core::Bytes;
using core::DigestMechanism;
using orvelant::testing::hex;
using orvelant::testing::read_vectors;
using orvelant::testing::unhex;
using util::async::testing::Pool;

// The seed of the chunk splits: ORV_TEST_SEED, or a fresh one (printed, so a failure can be replayed).
uint32_t test_seed() {
  // Text that is no number parses as 0 and is then used as the seed 0; a random seed is drawn only
  // while the variable is unset.
  if (const char* s = std::getenv("ORV_TEST_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// The streams take the hash over and run on the pool's executor. One call serves one message: the
// digest is the stream's last item, so the NIST test opens new streams for each record.
core::DigestStreams open(Pool& pool, DigestMechanism m) {
  auto hash = Hash::create(m);
  EXPECT_TRUE(hash);
  return open_digest_streams(pool.ctx().get_executor(), std::move(*hash));
}

// Feeds `message` cut at random points; "" when every update answered an empty item and the final
// item carries `want`, else what went wrong.
asio::awaitable<std::string> digest_in_chunks(core::DigestStreams s, Bytes message, std::vector<size_t> cuts,
                                              std::string want) {
  // `at` is the end of the previous chunk, so each chunk is the half-open range from `at` to
  // `cut`. The cuts must be in ascending order and end with the message size: for 10 bytes, cuts
  // 3, 3, 10 give chunks of 3, 0 and 7 bytes.
  size_t at = 0;
  for (size_t cut : cuts) {
    Bytes chunk(message.begin() + static_cast<ptrdiff_t>(at), message.begin() + static_cast<ptrdiff_t>(cut));
    at = cut;
    // Each chunk waits for its own answer before the next one is cut, so an answer can be tied to
    // the update that caused it.
    auto a = co_await s.exchange(std::move(chunk));
    // Three layers are told apart: the exchange itself, the item it returned, and the optional
    // bytes inside the item. For an update the first two must be there and the third must be
    // empty.
    if (!a || !*a) co_return std::string("update failed");
    if ((*a)->has_value()) co_return std::string("an update carried bytes");
  }
  auto last = co_await s.finish();
  // Here the innermost layer must be filled, the reverse of an update's answer.
  if (!last || !*last || !(*last)->has_value()) co_return std::string("no digest");
  if (hex(***last) != want) co_return "digest " + hex(***last);
  // The digest must also end the stream: one more receive has to come back without an item.
  auto end = co_await s.receive();
  if (end) co_return std::string("an item after the digest");
  co_return std::string();
}

// A response file and the hash that its MD values belong to. The path does more than locate the
// file: the test looks for "Short" in it to decide whether an empty message must be present.
struct VectorFile {
  std::string path;
  DigestMechanism mechanism;
};

TEST(HostDigest, NistVectorsInRandomChunkSplits) {
  const uint32_t seed = test_seed();
  // One generator runs through all files and records, so the cuts of a record depend on every draw
  // made before it. Replaying a failure needs the same seed, the same files in the same order and
  // the same standard library, whose distributions may differ from another's.
  std::mt19937 rng(seed);
  Pool pool(3);
  const std::vector<VectorFile> files = {
      {"hashes/SHA1/SHA1ShortMsg.rsp", DigestMechanism::DigestSha1},
      {"hashes/SHA1/SHA1LongMsg.rsp", DigestMechanism::DigestSha1},
      {"hashes/SHA2/SHA224ShortMsg.rsp", DigestMechanism::DigestSha224},
      {"hashes/SHA2/SHA224LongMsg.rsp", DigestMechanism::DigestSha224},
      {"hashes/SHA2/SHA256ShortMsg.rsp", DigestMechanism::DigestSha256},
      {"hashes/SHA2/SHA256LongMsg.rsp", DigestMechanism::DigestSha256},
      {"hashes/SHA2/SHA384ShortMsg.rsp", DigestMechanism::DigestSha384},
      {"hashes/SHA2/SHA384LongMsg.rsp", DigestMechanism::DigestSha384},
      {"hashes/SHA2/SHA512ShortMsg.rsp", DigestMechanism::DigestSha512},
      {"hashes/SHA2/SHA512LongMsg.rsp", DigestMechanism::DigestSha512},
  };
  for (const auto& f : files) {
    const auto records = read_vectors(f.path, "Len");
    // Without this stop a file that yields no records would pass, because the loop below would
    // check nothing.
    ASSERT_FALSE(records.empty()) << f.path;
    size_t empty_messages = 0;
    for (const auto& r : records) {
      // Len counts bits: Len 24 is a message of 3 bytes.
      const size_t length = std::stoul(r.get("Len")) / 8;
      Bytes message = unhex(r.get("Msg"));
      message.resize(length);  // Len 0 is written as "Msg = 00"
      empty_messages += length == 0 ? 1 : 0;
      // Up to 6 cut points; empty chunks included.
      std::vector<size_t> cuts;
      // Both ends are included, so a cut at 0 or at `length` can be drawn and gives an empty first
      // or last chunk.
      std::uniform_int_distribution<size_t> pick(0, length);
      const size_t n = std::uniform_int_distribution<size_t>(0, 6)(rng);
      for (size_t i = 0; i < n; ++i) cuts.push_back(pick(rng));
      // The chunk loop slices from one cut to the next and would form a reversed range if a cut
      // were smaller than the one before.
      std::sort(cuts.begin(), cuts.end());
      // The last cut makes sure the tail is fed. For an empty message every cut is 0, so between
      // one and seven empty chunks are sent before the finish.
      cuts.push_back(length);
      auto s = open(pool, f.mechanism);
      std::string want = r.get("MD");
      EXPECT_EQ(pool.run(digest_in_chunks(std::move(s), message, cuts, std::move(want))), "")
          << f.path << " Len " << r.get("Len") << " seed " << seed;
    }
    // Every ShortMsg file starts with the empty message: input closed before any chunk.
    if (f.path.find("Short") != std::string::npos) {
      // Exactly one record may have length 0, which also shows that the empty message was really
      // among those digested.
      EXPECT_EQ(empty_messages, 1u) << f.path;
    }
  }
}

// ---- the helpers of the signature operations ----

asio::awaitable<std::string> helpers_in_order() {
  // Failures come back as text, because the ASSERT macros contain a plain return, which a
  // coroutine may not have. An empty string means that every step passed.
  auto hash = Hash::create(DigestMechanism::DigestSha256);
  auto slot = make_digest_slot(std::move(*hash));
  // The chunks are named locals, so they outlive the co_await that uses them, whichever way the
  // helper takes them.
  Bytes ab{'a', 'b'};
  auto first = co_await do_digest_update_operation(slot, ab);
  Bytes c{'c'};
  auto second = co_await do_digest_update_operation(slot, c);
  if (!first || !second) co_return std::string("update");
  auto digest = co_await do_digest_final_operation(slot);
  if (!digest) co_return "final: " + digest.error().display();
  // SHA-256("abc")
  if (hex(*digest) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
    co_return "digest " + hex(*digest);
  }
  // The first final step used up the slot. A second one must report that rather than return the
  // digest again, and the update below must meet the same empty slot.
  auto again = co_await do_digest_final_operation(slot);
  if (again || again.error().kind() != DigestOperationError::Kind::NotInitialized) co_return std::string("second final");
  if (again.error().display() != "Digest streams are not initialized for use") co_return std::string("text");
  Bytes late{'d'};
  auto after = co_await do_digest_update_operation(slot, late);
  if (after || after.error().kind() != DigestOperationError::Kind::NotInitialized) co_return std::string("update after final");
  co_return std::string();
}

TEST(DigestHelpers, FinalTwiceAndUpdateAfterFinalAreNotInitialized) {
  Pool pool(2);
  EXPECT_EQ(pool.run(helpers_in_order()), "");
}

// Each chunk the update helper takes is taken as the digest's loop takes an item (the engine's
// line), then traced twice under the helpers' target: handed over, then digested; the final helper
// runs the final step (its line); a helper that finds its slot empty writes nothing.
TEST(DigestHelpers, UpdateAndFinalLines) {
  Pool pool(2);
  // The capture has to go down to Trace, since two of the three lines of an update are written at
  // that level.
  orvelant::testing::LogCapture log(util::log::Level::Trace);
  auto hash = Hash::create(DigestMechanism::DigestSha256);
  ASSERT_TRUE(hash);
  auto slot = make_digest_slot(std::move(*hash));
  Bytes ab{'a', 'b'};
  Bytes c{'c'};
  ASSERT_TRUE(pool.run(do_digest_update_operation(slot, ab)));
  ASSERT_TRUE(pool.run(do_digest_update_operation(slot, c)));
  ASSERT_TRUE(pool.run(do_digest_final_operation(slot)));
  Bytes late{'d'};
  EXPECT_FALSE(pool.run(do_digest_update_operation(slot, late)));
  EXPECT_FALSE(pool.run(do_digest_final_operation(slot)));
  using L = util::log::Level;
  std::vector<std::pair<L, std::string>> lines;
  for (const auto& r : log.records()) {
    // Both targets go into one list, so the order between the engine's lines and the helpers'
    // lines is checked too; records of other targets are left out.
    if (r.target == kDigestHelperTarget || r.target == "orvelant_provider::zeph1::session::utils") {
      lines.emplace_back(r.level, r.message);
    }
  }
  const std::pair<L, std::string> taken{L::Debug, "Message received, going to call update closure"};
  const std::pair<L, std::string> sent{L::Trace, "Sent data to be digested to ZEPH1 digest operation"};
  const std::pair<L, std::string> digested{L::Trace, "Received digested data from ZEPH1 digest operation"};
  const std::pair<L, std::string> final{L::Debug, "No message anymore, going to call final closure"};
  // Two updates of three lines and one final line make seven. As the whole list is compared, the
  // two refused calls at the end are shown to have added nothing.
  EXPECT_EQ(lines, (std::vector<std::pair<L, std::string>>{taken, sent, digested, taken, sent, digested, final}));
}

TEST(DigestHelpers, ErrorTable) {
  using K = DigestOperationError::Kind;
  struct Row {
    K kind;
    std::string text;
    core::ErrorCause cause;
  };
  const std::vector<Row> rows = {
      {K::InputStreamDrop, "Digest input stream is unexpectedly dropped", core::ErrorCause::SystemError},
      {K::OutputStreamDrop, "Digest output stream is unexpectedly dropped", core::ErrorCause::SystemError},
      {K::DigestedDataReceivedDuringUpdate, "Did not expect to receive digested data during update operation",
       core::ErrorCause::SystemError},
      {K::DigestedDataRetrievalFailure, "Did not receive digested data during final operation",
       core::ErrorCause::SystemError},
      {K::NotInitialized, "Digest streams are not initialized for use", core::ErrorCause::SystemError},
  };
  for (const auto& r : rows) {
    DigestOperationError e(r.kind);
    EXPECT_EQ(e.display(), r.text);
    EXPECT_EQ(e.error_cause(), r.cause) << r.text;
    EXPECT_FALSE(e.retryable()) << r.text;
  }
  // The Digest kind has no text or cause of its own: both come from the error inside. Hence a
  // caller error here, while the kinds in the table are all system errors.
  DigestOperationError wrapped(K::Digest, core::Error(core::DigestError(core::DigestError::Kind::UserNotLoggedIn)));
  EXPECT_EQ(wrapped.display(), core::DigestError(core::DigestError::Kind::UserNotLoggedIn).display());
  EXPECT_EQ(wrapped.error_cause(), core::ErrorCause::CallerError);
  // The wrapper does not offer the inner error as its source, although it shows that error's text
  // as its own.
  EXPECT_EQ(wrapped.source(), nullptr);
  // rfind from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(wrapped.debug().rfind("Digest(", 0), 0u) << wrapped.debug();
}

}  // namespace
}  // namespace orvelant::ops
