// What the tests of the key-creation conversions share: a firmware refusal of each kind, the
// shape of an operation error, and every firmware kind run through one conversion against the
// rows a test writes out (the code's tables are not read).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"
#include "orvelant/core/error.h"
#include "orvelant/zeph1/firmware_error.h"

namespace key_creation_test {

using FK = orvelant::zeph1::FirmwareError::Kind;

// A firmware refusal of kind `k` (with a code where its text has one).
inline orvelant::zeph1::FirmwareError firmware(FK k) {
  std::vector<orvelant::core::Arg> args;
  const std::string text(orvelant::zeph1::FirmwareErrorKinds::kVariants[static_cast<size_t>(k)].text);
  if (text.find("{:code}") != std::string::npos) args.emplace_back(uint64_t{0x42});
  return orvelant::zeph1::FirmwareError(k, std::move(args));
}

// "Variant(inner variant)" of an operation error wrapping a common error; the variant alone for
// `Internal` and for the kinds in `bare` (those that carry an error of their own).
template <typename E>
std::string shape(const E& e, std::initializer_list<std::string_view> bare = {}) {
  const auto* inner = dynamic_cast<const orvelant::core::TableError*>(e.inner());
  std::string out(e.variant_name());
  if (out == "Internal") return out;
  for (std::string_view b : bare) {
    if (out == b) return out;
  }
  if (inner != nullptr) out += "(" + std::string(inner->variant_name()) + ")";
  return out;
}

struct Expect {
  std::string shape;
  bool logged;
};

// Every firmware kind through `convert`: the kinds of `rows` give their shape (and an error line
// when `logged`: the firmware error's own display form when `exact_line`), every other kind
// Provider(InternalError) carrying the firmware error, with no error line.
template <typename E, typename F>
void check_every_firmware_kind(F convert, const std::map<FK, Expect>& rows, bool exact_line = false) {
  using Level = orvelant::util::log::Level;
  for (size_t i = 0; i <= static_cast<size_t>(orvelant::zeph1::FirmwareErrorKinds::kLast); ++i) {
    const auto k = static_cast<FK>(i);
    SCOPED_TRACE(orvelant::zeph1::FirmwareErrorKinds::kVariants[i].name);
    orvelant::testing::LogCapture log(Level::Error);
    const E e = convert(firmware(k));
    auto row = rows.find(k);
    const Expect want = row == rows.end() ? Expect{"Provider(InternalError)", false} : row->second;
    EXPECT_EQ(shape(e), want.shape);
    if (exact_line) {
      EXPECT_EQ(log.messages(Level::Error),
                want.logged ? std::vector<std::string>{firmware(k).display()} : std::vector<std::string>{});
    } else {
      EXPECT_EQ(!log.messages(Level::Error).empty(), want.logged);
    }
    if (row == rows.end()) {
      // The firmware error travels inside.
      ASSERT_NE(e.source(), nullptr);
      EXPECT_EQ(e.source()->display(), firmware(k).display());
    }
  }
}

}  // namespace key_creation_test
