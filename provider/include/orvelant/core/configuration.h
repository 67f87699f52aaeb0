// The operations the provider knows, their Java ordinals and the default supported set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvelant::core {

enum class OperationType : uint8_t {
#define ORV_OPERATION_TYPE(name, java, ordinal, dflt) name,
#include "orvelant/core/operation_types.def"
#undef ORV_OPERATION_TYPE
};
inline constexpr size_t kOperationTypeCount = 81;

struct OperationTypeInfo {
  std::string_view name;           // the native name
  std::string_view java_constant;  // the constant of the Java enumeration
  uint32_t java_ordinal;           // its ordinal there
  bool default_supported;
};
// One row per OperationType, in its order.
inline constexpr OperationTypeInfo kOperationTypeInfo[] = {
#define ORV_OPERATION_TYPE(name, java, ordinal, dflt) {#name, #java, ordinal, #dflt[0] == 'y'},
#include "orvelant/core/operation_types.def"
#undef ORV_OPERATION_TYPE
};
static_assert(std::size(kOperationTypeInfo) == kOperationTypeCount);

constexpr const OperationTypeInfo& operation_type_info(OperationType t) {
  return kOperationTypeInfo[static_cast<size_t>(t)];
}
std::string_view to_string(OperationType t);
// The integer by which an operation type is handed to Java.
constexpr int32_t as_jint(OperationType t) {
  return static_cast<int32_t>(operation_type_info(t).java_ordinal);
}

// The configuration of one supported operation.
struct OperationConfig {
  OperationType operation_type;

  explicit OperationConfig(OperationType t) : operation_type(t) {}
  // The default supported operations, in OperationType order.
  static std::vector<OperationConfig> default_supported_operation_configs();
  std::string debug() const;
  bool operator==(const OperationConfig&) const = default;
};

}  // namespace orvelant::core
