// The connection to one cluster: opening sessions, and what the device says about itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvelant/core/authentication.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/configuration.h"
#include "orvelant/core/error.h"
#include "orvelant/core/streams.h"

namespace orvelant::core {

// A declaration is enough here because sessions are handed out as shared_ptr<Session>; code that
// calls into a session needs the full definition.
class Session;

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
  std::string debug() const;
  bool operator==(const Version&) const = default;
};

// The device's description (field names as the Java layer reads them).
struct DeviceInfo {
  std::string deviceLabel;
  std::string deviceManufacturerID;
  std::string deviceModel;
  // The maximum is declared before the minimum, so positional initialisation must follow that
  // order or the limits are silently swapped.
  uint32_t maxPinLen = 0;
  uint32_t minPinLen = 0;
  Version hardwareVersion;
  Version firmwareVersion;
  bool isHardware = false;
  // Starts as zero bytes and has no room for a terminator once 16 characters are stored, so it
  // must be read with its length. It also takes part in operator==, so two readings of one device
  // differ when their times do.
  std::array<uint8_t, 16> utcTime{};  // the device's time as 16 characters
  std::string debug() const;
  bool operator==(const DeviceInfo&) const = default;
};

struct OpenSessionErrorKinds {
  static constexpr std::string_view kTypeName = "OpenSessionError";
  enum class Kind : uint8_t {
    TooManySessions, CryptoOfficerLoggedIn, Disconnected, InternalError, ReadOnlyConnection,
    UnexpectedError,
  };
  static constexpr Kind kLast = Kind::UnexpectedError;
  // This table has no wraps_common row, so common errors do not convert into it implicitly.
  // InternalError and UnexpectedError print just the wrapped text, which leaves the kind to tell
  // them apart.
  static constexpr KindRow kVariants[] = {
      system_row("TooManySessions", "Too many sessions already opened"),
      caller_row("CryptoOfficerLoggedIn",
                 "Cannot open Read-Only session when Crypto Officer is logged in"),
      system_row("Disconnected", "Underlying connection to provider was lost"),
      wraps_error("InternalError"),
      caller_row("ReadOnlyConnection",
                 "The requested action could not be performed because connection is in ReadOnly "
                 "mode"),
      wraps_error("UnexpectedError"),
  };
};
using OpenSessionError = ErrorFamily<OpenSessionErrorKinds>;

struct DeviceInfoErrorKinds {
  static constexpr std::string_view kTypeName = "DeviceInfoError";
  enum class Kind : uint8_t {
    SerialNumberConversion, SerialNumberParse, Utf8Conversion /* reason */, FunctionFailed, Device,
    UnexpectedError,
  };
  static constexpr Kind kLast = Kind::UnexpectedError;
  // A CommonDeviceError converts implicitly through the "Device" row. UnexpectedError puts its own
  // sentence before the wrapped text, and Utf8Conversion needs one argument, the reason.
  static constexpr KindRow kVariants[] = {
      system_row("SerialNumberConversion", "Unable to process serial number from device into string"),
      system_row("SerialNumberParse", "Unable to parse serial number"),
      system_row("Utf8Conversion", "Error converting field into UTf-8: {}"),
      system_row("FunctionFailed", "The requested function could not be performed."),
      wraps_common("Device"),
      wraps_error("UnexpectedError",
                  "An unexpected error has occurred that indicates a bug with the Orvelant "
                  "software. {inner}"),
  };
};
using DeviceInfoError = ErrorFamily<DeviceInfoErrorKinds>;

struct SupportedOperationConfigsErrorKinds {
  static constexpr std::string_view kTypeName = "SupportedOperationConfigsError";
  enum class Kind : uint8_t { DeviceInfo, Provider };
  static constexpr Kind kLast = Kind::Provider;
  static constexpr KindRow kVariants[] = {
      {"DeviceInfo", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::Inner},
      wraps_common("Provider"),
  };
  // DeviceInfoError declares no kWrapName, so this overload is what lets it convert implicitly. A
  // lost connection can thus travel as CommonDeviceError, then DeviceInfoError, then this family,
  // with its text, cause and retry flag unchanged. The first step must be made explicitly, as this
  // table has no "Device" row.
  static constexpr Kind kind_for(std::type_identity<DeviceInfoError>) { return Kind::DeviceInfo; }
};
using SupportedOperationConfigsError = ErrorFamily<SupportedOperationConfigsErrorKinds>;

class SessionCreation {
 public:
  virtual ~SessionCreation() = default;
  // The result is shared ownership of the session or an OpenSessionError, so a failure arrives as
  // a value that the caller must check before using the pointer.
  virtual AsyncResult<std::shared_ptr<Session>, OpenSessionError> open_session(
      SessionType session_type) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // True while the connection holds at least one HSM connection.
  virtual asio::awaitable<bool> is_device_present() = 0;
  virtual AsyncResult<DeviceInfo, DeviceInfoError> get_device_info() = 0;
  // A failure is either a wrapped DeviceInfoError or a common provider error; the kind tells
  // which.
  virtual AsyncResult<std::vector<OperationConfig>, SupportedOperationConfigsError>
  get_supported_operation_configs() = 0;
};

// A connection to one cluster, held shared by the session pool and the Java layer.
class Connection : public SessionCreation, public Device {
 public:
  virtual std::string debug() const = 0;
};

}  // namespace orvelant::core
