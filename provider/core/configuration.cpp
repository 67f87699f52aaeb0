/*
 * Turns operation types, SDK types and SDK versions into text, and builds the default operation
 * list from a table indexed by the numeric value of the operation type.
 */
#include <fmt/format.h>

#include "orvelant/core/configuration.h"
#include "orvelant/core/connection.h"

namespace orvelant::core {

std::string_view to_string(OperationType t) { return operation_type_info(t).name; }

std::vector<OperationConfig> OperationConfig::default_supported_operation_configs() {
  std::vector<OperationConfig> out;
  // The cast from i is right only while the table rows follow the enum's numeric order from 0; the
  // result keeps that order.
  for (size_t i = 0; i < kOperationTypeCount; ++i) {
    if (kOperationTypeInfo[i].default_supported) {
      out.emplace_back(static_cast<OperationType>(i));
    }
  }
  return out;
}

std::string OperationConfig::debug() const {
  return fmt::format("OperationConfig {{ operation_type: {} }}", to_string(operation_type));
}

std::string_view to_string(SdkType t) {
  switch (t) {
    case SdkType::Pkcs11: return "Pkcs11";
    case SdkType::OpenSSL: return "OpenSSL";
    case SdkType::Jce: return "Jce";
    case SdkType::CLI: return "CLI";
  }
  return "?";
}

std::string SdkVersion::display() const {
  return fmt::format("{}:{}.{}.{}-{}:{}", to_string(sdk_type), major, minor, revision, platform,
                     build);
}

}  // namespace orvelant::core
