// Fuzzes the reading of the `logging` block (any JSON the configuration file may hold) and of
// level texts: every input is read or refused with a text, never anything else.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "orvelant/sdk/logging_options.h"
#include "orvelant/util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::sdk::logging;
  static const bool quiet = [] {
    orvelant::util::log::set_level(orvelant::util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_log_level(text);
  auto block = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (block.is_discarded()) return 0;
  auto options = parse_logging_options(block);
  if (options) {
    if (const auto* f = std::get_if<FileLogOptions>(&*options)) {
      if (f->log_file.empty() || f->log_file.front() != '/') std::abort();  // only absolute paths
    }
  } else if (options.error().empty()) {
    std::abort();  // every refusal has a text
  }
  return 0;
}
