#include "orvelant/util/async/errors.h"

#include <string>

namespace orvelant::util::async {

namespace {

class AsyncCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "orvelant.async"; }
  std::string message(int ev) const override {
    switch (static_cast<AsyncErrc>(ev)) {
      case AsyncErrc::Closed: return "channel closed";
    }
    return "unknown asynchronous error";
  }
};

}  // namespace

const std::error_category& async_category() {
  // Never destroyed: worker threads may still compare codes while the process exits.
  static const auto* category = new AsyncCategory();
  return *category;
}

}  // namespace orvelant::util::async
