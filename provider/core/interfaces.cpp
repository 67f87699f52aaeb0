// Default bodies of the core interfaces.
#include "orvelant/core/streams.h"

namespace orvelant::core {

std::string_view to_string(VerifyStatus s) {
  switch (s) {
    case VerifyStatus::Valid:
      return "Valid";
    case VerifyStatus::Invalid:
      return "Invalid";
    case VerifyStatus::InProgress:
      return "InProgress";
  }
  return "InProgress";
}

}  // namespace orvelant::core
