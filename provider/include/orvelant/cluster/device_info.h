// The cluster seen as one device: the HSM information record turned into the device's
// description, and the mapping of the failures met on the way.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/configuration.h"
#include "orvelant/core/device.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/info.h"

namespace orvelant::cluster {

inline constexpr std::string_view kDeviceTarget = "orvelant_provider::zeph1::connection::device";
inline constexpr std::string_view kSessionUtilsTarget = "orvelant_provider::zeph1::session::utils";
inline constexpr std::string_view kManufacturerId = "Tessaly Semiconductors, Inc.";
inline constexpr std::string_view kDefaultDeviceLabel = "zeph1";

// Record offsets of the fields the description reads (numbers are big-endian).
inline constexpr size_t kModelOffset = 50, kModelSize = 32;
inline constexpr size_t kSerialOffset = 82, kSerialSize = 32;
inline constexpr size_t kMaxPinLenOffset = 136, kMinPinLenOffset = 140;
inline constexpr size_t kFirmwareVersionOffset = 214;
inline constexpr size_t kUtcTimeOffset = 216;

// The hardware version from a serial number: "<major>.<minor><word>" (leading white space
// allowed before each number, as a scanf pattern "%hhu.%hhu%s" reads it, but with numbers over 255
// refused); nothing when the text does not match. `why` receives the scanner's complaint.
std::optional<core::Version> parse_serial_number_version(std::string_view serial, std::string* why);

// The device description of an HSM information record; `label` is the cluster id, if any.
std::expected<core::DeviceInfo, core::DeviceInfoError> populate_device_info_from_response(
    const zeph1::HSMInfo& hsm_info, const std::optional<std::string>& label);

core::DeviceInfoError map_firmware_error_to_device_info_error(const zeph1::FirmwareError& error);
core::DeviceInfoError map_hsm_create_get_hsm_info_request_error_to_device_info_error(
    const zeph1::CreateGetHSMInfoRequestError& error);
core::DeviceInfoError map_hsm_process_get_hsm_info_response_error_to_device_info_error(
    const zeph1::ProcessGetHSMInfoResponseError& error);

// The default supported operations, without the four ECDH types unless `ecdh_without_kdf`.
std::vector<core::OperationConfig> supported_operation_configs(bool ecdh_without_kdf);

}  // namespace orvelant::cluster
