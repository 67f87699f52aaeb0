#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "orvelant/core/sp800_108.h"

namespace orvelant::core {
namespace {

using testing::LogCapture;
using util::log::Level;

TEST(Sp800_108, FixedInputOffsetsUpToTheLengthAreAccepted) {
  const std::vector<uint8_t> enc_info(10, 0xA5);
  for (uint32_t offset = 0; offset <= 10; ++offset) {
    LogCapture logs;
    auto d = Sp800_108FixedInputData::create(Sp800_108CounterFormat::create(16), enc_info, offset);
    ASSERT_TRUE(d.has_value()) << offset;
    EXPECT_EQ(d->counter_offset(), offset);
    EXPECT_EQ(d->counter_format().width_bits, 16u);
    EXPECT_EQ(std::vector<uint8_t>(d->enc_info().begin(), d->enc_info().end()), enc_info);
    EXPECT_TRUE(logs.records().empty());
  }
  for (uint32_t offset : {11u, 0xFFFFFFFFu}) {
    LogCapture logs;
    auto d = Sp800_108FixedInputData::create(Sp800_108CounterFormat::create(16), enc_info, offset);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().display(), "The input data to the cryptographic operation was invalid.");
    EXPECT_EQ(d.error().error_cause(), ErrorCause::CallerError);
    EXPECT_FALSE(d.error().retryable());
    ASSERT_NE(d.error().source(), nullptr);
    EXPECT_EQ(d.error().source()->debug(), "DataInvalid");
    EXPECT_EQ(logs.messages(Level::Error),
              std::vector<std::string>{"The counter offset can't be larger than the size of enc_info."});
  }
  // Empty fixed input: only offset 0.
  EXPECT_TRUE(Sp800_108FixedInputData::create({8}, {}, 0).has_value());
  EXPECT_FALSE(Sp800_108FixedInputData::create({8}, {}, 1).has_value());
}

TEST(Sp800_108, DataFormsKeepTheirFields) {
  auto fixed = Sp800_108FixedInputData::create({32}, {1, 2, 3}, 3);
  ASSERT_TRUE(fixed);
  const auto d1 = Sp800_108DataType::fixed_input(*fixed);
  ASSERT_NE(d1.as_fixed_input(), nullptr);
  EXPECT_EQ(d1.as_counter(), nullptr);
  EXPECT_EQ(d1.as_fixed_input()->counter_offset(), 3u);
  const auto d2 = Sp800_108DataType::counter({{24}, 64, true, {'l'}, {'c', 'x'}});
  ASSERT_NE(d2.as_counter(), nullptr);
  EXPECT_EQ(d2.as_counter()->counter_format.width_bits, 24u);
  EXPECT_EQ(d2.as_counter()->dkm_length_bits, 64u);
  EXPECT_TRUE(d2.as_counter()->dkm_length_method);
  EXPECT_EQ(d2.as_counter()->context.size(), 2u);
}

}  // namespace
}  // namespace orvelant::core
