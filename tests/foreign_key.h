// A key object of another implementation than the provider's, for the refusals of keys the
// provider did not make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvelant/core/objects.h"

namespace orvelant_test {

class ForeignKey final : public orvelant::core::Key {
 public:
  std::string debug() const override { return "ForeignKey"; }
  size_t hash() const override { return 1; }
  bool equals(const orvelant::core::Key& other) const override { return other.as<ForeignKey>() != nullptr; }
  std::optional<uint64_t> get_static_u64_reference() const override { return 7; }
};

}  // namespace orvelant_test
