// PKCS #7 padding removal: the table of outcomes with their log lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/ops/engine/padding.h"

namespace orvelant::ops::engine {
namespace {

using DK = core::CommonDataError::Kind;
using util::log::Level;

util::SecureBytes bytes(std::initializer_list<uint8_t> b) { return util::SecureBytes(b); }
util::SecureBytes filled(size_t n, uint8_t v) { return util::SecureBytes(n, v); }
// Builds n bytes that end in the given tail, with 0x61 as filler. The tail must not be longer than
// n, or the unsigned subtraction wraps.
util::SecureBytes with_tail(size_t n, std::vector<uint8_t> tail) {
  util::SecureBytes out(n - tail.size(), 0x61);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(PaddingRemoval, Table) {
  struct Case {
    std::string name;
    util::SecureBytes plaintext;
    uint64_t block;
    // Each case sets either this or the error, and the check below picks its branch by this one.
    std::optional<size_t> kept;   // the length left on success
    std::optional<DK> error;
    std::vector<std::string> logged;  // error-level lines
  };
  // Several rows pin the order of the checks: the single byte 9 is both over the block size of 8
  // and longer than its data, and must report the former.
  const std::vector<Case> cases = {
      {"whole block of padding", filled(16, 0x10), 16, 0, std::nullopt, {}},
      {"four bytes of padding", with_tail(32, {4, 4, 4, 4}), 16, 28, std::nullopt, {}},
      {"one byte of padding", with_tail(8, {1}), 8, 7, std::nullopt, {}},
      {"a padding byte differs", with_tail(32, {3, 4, 4, 4}), 16, std::nullopt, DK::DataInvalid,
       {"Padding bytes must all equal 4"}},
      {"padding over the block size", with_tail(32, {0x11}), 16, std::nullopt, DK::DataInvalid,
       {"Found padding length greater than 16 bytes: 17"}},
      {"block 8, last byte 9", with_tail(16, {9}), 8, std::nullopt, DK::DataInvalid,
       {"Found padding length greater than 8 bytes: 9"}},
      {"block 8, last byte 9, short", bytes({9}), 8, std::nullopt, DK::DataInvalid,
       {"Found padding length greater than 8 bytes: 9"}},
      {"last byte 0", with_tail(16, {0}), 16, std::nullopt, DK::DataInvalid, {}},
      {"empty", bytes({}), 16, std::nullopt, DK::DataLenRange, {"Expected plaintext in final to be non-empty"}},
      {"shorter than its padding", bytes({5, 5, 5}), 8, std::nullopt, DK::DataLenRange, {}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's lines out of the next.
    orvelant::testing::LogCapture log(Level::Trace);
    // The case is const, so the call works on a copy and the original stays available for the
    // comparison below.
    auto r = get_plaintext_with_padding_removed(c.plaintext, c.block);
    if (c.kept) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->size(), *c.kept) << c.name;
      // Compares only the bytes that were kept, which must be the unchanged start of the input.
      EXPECT_TRUE(std::equal(r->begin(), r->end(), c.plaintext.begin())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    }
    // An empty list is a check too: a last byte of 0 and data shorter than its padding must be
    // refused without an error line.
    EXPECT_EQ(log.messages(Level::Error), c.logged) << c.name;
    // Captured from trace level up, so the target is checked on lines of lower levels as well.
    for (const auto& rec : log.records()) {
      EXPECT_EQ(rec.target, "orvelant_provider::zeph1::session::utils") << c.name;
    }
  }
}

}  // namespace
}  // namespace orvelant::ops::engine
