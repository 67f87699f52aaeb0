/*
 * Turns the fixed-layout record of an HSM info response into a core::DeviceInfo and maps the
 * errors of that exchange to DeviceInfoError. The serial number comes first, because the hardware
 * version is parsed out of it; the text fields follow, then the numbers at their fixed offsets.
 * The first field that fails ends the work, so a caller gets a complete DeviceInfo or an error. A
 * separate filter narrows the default operation configurations when ECDH without a KDF is not
 * supported.
 */
#include "orvelant/cluster/device_info.h"

#include <fmt/format.h>

#include <cctype>
#include <span>

#include "orv/bytes.h"
#include "orvelant/util/log.h"
#include "orvelant/util/slice.h"

namespace orvelant::cluster {

namespace {

using core::DeviceInfoError;
using K = core::DeviceInfoError::Kind;

// The cast matters: std::isspace is undefined for negative values other than EOF, and bytes above
// 0x7F are negative where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A decimal number of 0..255 at `pos`, after optional white space.
std::optional<uint8_t> scan_u8(std::string_view s, size_t& pos, std::string* why) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  // Taken after the white space, so that messages give the offset of the number itself.
  const size_t start = pos;
  unsigned value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
    // Tested after each digit, so value never passes 2559 and cannot wrap however long the digits
    // run. "256" goes 2, 25, 256 and is refused, while "007" gives 7.
    if (value > 255) {
      if (why) *why = fmt::format("number at offset {} does not fit in u8", start);
      return std::nullopt;
    }
  }
  if (pos == start) {
    if (why) *why = fmt::format("expected a decimal number at offset {}", start);
    return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

// The text of a field up to its first NUL, when it is UTF-8.
std::optional<std::string> text_field(std::span<const uint8_t> bytes) {
  size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  auto text = bytes.first(n);
  // Only the part before the NUL is checked; whatever pads the field after it is ignored. Without
  // a NUL the whole field is the text.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return std::string(text.begin(), text.end());
}

// Wraps text_field so that a failure carries the name of the offending field.
std::expected<std::string, DeviceInfoError> field(std::span<const uint8_t> bytes,
                                                  std::string_view name) {
  auto t = text_field(bytes);
  if (!t) return std::unexpected(DeviceInfoError(K::Utf8Conversion, {std::string(name)}));
  return std::move(*t);
}

// The span borrows from `s`, whose characters must outlive it.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Expects "major.minor" and then at least one more character that is not white space: "3.1 AB"
// gives {3, 1}, while "3.1" alone fails. The word itself is not examined. `why` may be null and is
// written only on failure.
std::optional<core::Version> parse_serial_number_version(std::string_view serial, std::string* why) {
  size_t pos = 0;
  const auto major = scan_u8(serial, pos, why);
  if (!major) return std::nullopt;
  if (pos >= serial.size() || serial[pos] != '.') {
    if (why) *why = fmt::format("expected '.' at offset {}", pos);
    return std::nullopt;
  }
  ++pos;
  const auto minor = scan_u8(serial, pos, why);
  if (!minor) return std::nullopt;
  while (pos < serial.size() && is_space(serial[pos])) ++pos;
  if (pos >= serial.size()) {
    if (why) *why = "expected a word after the version";
    return std::nullopt;
  }
  return core::Version{*major, *minor};
}

std::expected<core::DeviceInfo, DeviceInfoError> populate_device_info_from_response(
    const zeph1::HSMInfo& hsm_info, const std::optional<std::string>& label) {
  // Views into hsm_info without copying. Span access outside its range is undefined, so the offset
  // and size constants must stay within the record.
  const std::span<const uint8_t> record(hsm_info.bytes);
  const auto serial_bytes = record.subspan(kSerialOffset, kSerialSize);
  // Unlike the other text fields, the serial is not cut at a NUL: its full width must be UTF-8,
  // and any NULs stay in the string.
  if (!util::is_valid_utf8(serial_bytes)) {
    ORV_ERROR(kDeviceTarget, "Unable to process serial number into string: Utf8Error {{ }}");
    return std::unexpected(DeviceInfoError(K::SerialNumberConversion));
  }
  const std::string serial(serial_bytes.begin(), serial_bytes.end());
  std::string why;
  const auto hardware = parse_serial_number_version(serial, &why);
  if (!hardware) {
    std::string shown;
    // Escapes the quoted serial for the log, so that embedded NULs, quotes and backslashes stay
    // visible: A, a quote and a NUL are shown as A\"\0.
    for (char c : serial) {
      if (c == '\0') {
        shown += "\\0";
      } else if (c == '"' || c == '\\') {
        shown += '\\';
        shown += c;
      } else {
        shown += c;
      }
    }
    ORV_ERROR(kDeviceTarget, "Unable to parse serial number string \"{}\", {}", shown, why);
    return std::unexpected(DeviceInfoError(K::SerialNumberParse));
  }

  core::DeviceInfo info;
  info.hardwareVersion = *hardware;
  // The default applies only when no label was given. A given label is cut at its first NUL like a
  // record field, and the result is an own copy, independent of the argument.
  auto label_text = field(as_bytes(label ? std::string_view(*label) : kDefaultDeviceLabel), "Label");
  if (!label_text) return std::unexpected(std::move(label_text).error());
  info.deviceLabel = std::move(*label_text);
  auto manufacturer = field(as_bytes(kManufacturerId), "Manufacturer ID");
  if (!manufacturer) return std::unexpected(std::move(manufacturer).error());
  info.deviceManufacturerID = std::move(*manufacturer);
  auto model = field(record.subspan(kModelOffset, kModelSize), "Model");
  if (!model) return std::unexpected(std::move(model).error());
  info.deviceModel = std::move(*model);
  info.maxPinLen = orv::get_be32(record.data() + kMaxPinLenOffset);
  info.minPinLen = orv::get_be32(record.data() + kMinPinLenOffset);
  // Two adjacent bytes, the first going to the first member.
  info.firmwareVersion = {record[kFirmwareVersionOffset], record[kFirmwareVersionOffset + 1]};
  info.isHardware = true;
  // The length comes from the destination, so enlarging utcTime would read further into the
  // record.
  std::copy_n(record.begin() + kUtcTimeOffset, info.utcTime.size(), info.utcTime.begin());
  return info;
}

DeviceInfoError map_firmware_error_to_device_info_error(const zeph1::FirmwareError& error) {
  using F = zeph1::FirmwareError::Kind;
  switch (error.kind()) {
    case F::FunctionFailed:
      return DeviceInfoError(K::FunctionFailed);
    case F::DeviceFailure:
      return DeviceInfoError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case F::TokenNotPresent:
      return DeviceInfoError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
    // Kinds without a case of their own keep the original error inside, so its detail is not lost.
    default:
      return DeviceInfoError(K::UnexpectedError, core::Error(error));
  }
}

DeviceInfoError map_hsm_create_get_hsm_info_request_error_to_device_info_error(
    const zeph1::CreateGetHSMInfoRequestError& error) {
  ORV_ERROR(kDeviceTarget, "Error creating get info request: {}", error.debug());
  return DeviceInfoError(K::UnexpectedError, core::Error(error));
}

DeviceInfoError map_hsm_process_get_hsm_info_response_error_to_device_info_error(
    const zeph1::ProcessGetHSMInfoResponseError& error) {
  return DeviceInfoError(K::UnexpectedError, core::Error(error));
}

// With the flag set the default list is returned whole. Otherwise the three ECDH derivations and
// the plain ECDH type are dropped, and the rest keep their order.
std::vector<core::OperationConfig> supported_operation_configs(bool ecdh_without_kdf) {
  auto configs = core::OperationConfig::default_supported_operation_configs();
  if (ecdh_without_kdf) return configs;
  using T = core::OperationType;
  std::erase_if(configs, [](const core::OperationConfig& c) {
    return c.operation_type == T::EcdhDeriveAes || c.operation_type == T::EcdhDeriveGenericSecret ||
           c.operation_type == T::EcdhDeriveDes3 || c.operation_type == T::EcdhWithoutDerivation;
  });
  return configs;
}

}  // namespace orvelant::cluster
