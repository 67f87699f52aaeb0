// The device description from an HSM information record, and the mapping of firmware errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "orvelant/cluster/device_info.h"

namespace orvelant::cluster {
namespace {

using core::DeviceInfoError;
using K = DeviceInfoError::Kind;

// Feeds hand-built HSM information records to the code that turns them into a device description,
// and checks the values and errors that come back. This helper fills a record at the fixed offsets
// with valid PIN lengths, firmware version and time, so a test varies just the serial number, the
// model or the label argument. The serial is cut to its field size, while the model is copied
// uncut and has to fit its field. The remaining tests check how firmware error kinds map to device
// errors and which operations are listed with and without ECDH.
zeph1::HSMInfo record(std::string_view serial, std::string_view model = "Tessaly-ZX",
                      size_t model_len = 0) {
  zeph1::HSMInfo info;
  auto& b = info.bytes;
  std::memcpy(b.data() + kModelOffset, model.data(), model_len ? model_len : model.size());
  std::memcpy(b.data() + kSerialOffset, serial.data(), std::min(serial.size(), kSerialSize));
  // The record holds these lengths as four bytes with the most significant first, so 0, 0, 0, 32
  // has to come back as 32 and not as 32 shifted up by 24 bits.
  const uint8_t max_pin[] = {0, 0, 0, 32}, min_pin[] = {0, 0, 0, 8};
  std::memcpy(b.data() + kMaxPinLenOffset, max_pin, 4);
  std::memcpy(b.data() + kMinPinLenOffset, min_pin, 4);
  b[kFirmwareVersionOffset] = 3;
  b[kFirmwareVersionOffset + 1] = 7;
  // Copies the 16 digits without the literal's terminating NUL, because the field is fixed-width
  // text.
  std::memcpy(b.data() + kUtcTimeOffset, "2026121401020300", 16);
  return info;
}

TEST(DeviceInfoTest, DescribesTheRecord) {
  const auto info = populate_device_info_from_response(record("1.0-ZX00017"), std::nullopt);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->deviceLabel, "zeph1");
  EXPECT_EQ(info->deviceManufacturerID, "Tessaly Semiconductors, Inc.");
  EXPECT_EQ(info->deviceModel, "Tessaly-ZX");
  EXPECT_EQ(info->maxPinLen, 32u);
  EXPECT_EQ(info->minPinLen, 8u);
  EXPECT_EQ(info->hardwareVersion, (core::Version{1, 0}));
  EXPECT_EQ(info->firmwareVersion, (core::Version{3, 7}));
  EXPECT_TRUE(info->isHardware);
  EXPECT_EQ(std::string(info->utcTime.begin(), info->utcTime.end()), "2026121401020300");

  EXPECT_EQ(populate_device_info_from_response(record("1.0-A"), "blue")->deviceLabel, "blue");
  // The explicit length 5 keeps the NUL inside the string; the label ends at that NUL, so "ue" is
  // dropped.
  EXPECT_EQ(populate_device_info_from_response(record("1.0-A"), std::string("bl\0ue", 5))
                ->deviceLabel,
            "bl");
  const std::string full_model(32, 'M');
  EXPECT_EQ(populate_device_info_from_response(record("1.0-A", full_model), std::nullopt)
                ->deviceModel,
            full_model);
  // The length 4 is given because a plain literal would end at its leading NUL. Text stops at the
  // first NUL, so "abc" behind it does not show up in the model.
  EXPECT_EQ(populate_device_info_from_response(record("1.0-A", std::string_view("\0abc", 4)),
                                               std::nullopt)
                ->deviceModel,
            "");
}

TEST(DeviceInfoTest, SerialNumberTable) {
  struct Case {
    std::string serial;  // padded with NUL bytes to 32
    std::optional<core::Version> version;
  };
  // A serial starts with major.minor, each number at most 255, and something other than blanks
  // must follow. "5.3" passes because NUL bytes fill the field after it, whereas 3 characters and
  // 29 spaces fill all 32 bytes and leave no word.
  const Case cases[] = {
      {"5.3ABC", core::Version{5, 3}},
      {"5.3", core::Version{5, 3}},  // the NUL padding is the word
      {"255.0-x", core::Version{255, 0}},
      {" 7.12 word", core::Version{7, 12}},
      {"256.1X", std::nullopt},
      {"53ABC", std::nullopt},
      {"5.3" + std::string(29, ' '), std::nullopt},  // only blanks after the version
      {"5.", std::nullopt},
      {"", std::nullopt},
      {"x5.3", std::nullopt},
  };
  for (const auto& c : cases) {
    // A capture per row keeps the count of exactly one error message tied to that row's serial.
    testing::LogCapture logs;
    const auto info = populate_device_info_from_response(record(c.serial), std::nullopt);
    if (c.version) {
      ASSERT_TRUE(info) << c.serial;
      EXPECT_EQ(info->hardwareVersion, *c.version) << c.serial;
    } else {
      ASSERT_FALSE(info) << c.serial;
      EXPECT_EQ(info.error().kind(), K::SerialNumberParse) << c.serial;
      EXPECT_EQ(info.error().display(), "Unable to parse serial number");
      const auto errors = logs.messages(util::log::Level::Error);
      ASSERT_EQ(errors.size(), 1u);
      // A result of 0 from rfind with start 0 means the message begins with this text; the quoted
      // serial after it is not compared.
      EXPECT_EQ(errors[0].rfind("Unable to parse serial number string \"", 0), 0u) << errors[0];
    }
  }
}

TEST(DeviceInfoTest, TextThatIsNotUtf8) {
  // The version part "1.0" is well formed, so the conversion error shows that the text check comes
  // before parsing.
  const auto serial = populate_device_info_from_response(record("1.0\xff"), std::nullopt);
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().kind(), K::SerialNumberConversion);
  EXPECT_EQ(serial.error().display(), "Unable to process serial number from device into string");

  // The byte c3 opens a two-byte UTF-8 sequence that has no second byte here. The serial is valid,
  // so the error can come from the model alone.
  const auto model = populate_device_info_from_response(record("1.0-A", "ab\xc3"), std::nullopt);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().display(), "Error converting field into UTf-8: Model");
  const auto label = populate_device_info_from_response(record("1.0-A"), std::string("\xfe"));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().display(), "Error converting field into UTf-8: Label");
}

TEST(DeviceInfoTest, FirmwareErrorsMap) {
  using F = zeph1::FirmwareError::Kind;
  const auto mapped = [](F f) {
    return map_firmware_error_to_device_info_error(zeph1::make_firmware_error(f, 0x1234));
  };
  EXPECT_EQ(mapped(F::FunctionFailed).kind(), K::FunctionFailed);
  EXPECT_EQ(mapped(F::DeviceFailure).display(), "A problem has occurred with the device.");
  EXPECT_EQ(mapped(F::TokenNotPresent).display(),
            "Communication with the device was lost during the execution of the function.");
  const auto other = mapped(F::InvalidLength);
  EXPECT_EQ(other.kind(), K::UnexpectedError);
  EXPECT_EQ(other.display().rfind("An unexpected error has occurred that indicates a bug with the "
                                  "Orvelant software. Response buffer size",
                                  0),
            0u)
      << other.display();
  EXPECT_EQ(mapped(F::InternalError).kind(), K::UnexpectedError);
}

TEST(DeviceInfoTest, SupportedOperations) {
  const auto without = supported_operation_configs(false);
  const auto with = supported_operation_configs(true);
  // The two lists differ by the four ECDH operations named below: 74 + 4 = 78.
  EXPECT_EQ(without.size(), 74u);
  EXPECT_EQ(with.size(), 78u);
  EXPECT_EQ(with, core::OperationConfig::default_supported_operation_configs());
  for (auto t : {core::OperationType::EcdhDeriveAes, core::OperationType::EcdhDeriveGenericSecret,
                 core::OperationType::EcdhDeriveDes3, core::OperationType::EcdhWithoutDerivation}) {
    EXPECT_EQ(std::count(without.begin(), without.end(), core::OperationConfig(t)), 0);
  }
  // The comparison is on the operation type alone, so neighbours of equal type may stand in either
  // order.
  EXPECT_TRUE(std::is_sorted(without.begin(), without.end(), [](const auto& a, const auto& b) {
    return a.operation_type < b.operation_type;
  }));
}

}  // namespace
}  // namespace orvelant::cluster
