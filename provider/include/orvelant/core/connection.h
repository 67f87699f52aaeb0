// The identity of the client component that the provider reports to the HSM server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvelant::core {

enum class SdkType : uint8_t { Pkcs11, OpenSSL, Jce, CLI };
std::string_view to_string(SdkType t);

struct SdkVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t revision = 0;
  SdkType sdk_type = SdkType::Jce;
  std::string platform;
  std::string build;

  // "{type}:{major}.{minor}.{revision}-{platform}:{build}"
  std::string display() const;
};

}  // namespace orvelant::core
