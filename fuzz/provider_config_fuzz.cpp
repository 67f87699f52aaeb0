// Fuzzes the reading of the configuration file: whatever bytes the file holds are stored (one
// JSON value in UTF-8) or refused with an error that leaves the store as it was.
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvelant/sdk/config.h"
#include "orvelant/util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::sdk;
  // One in-memory file, rewritten for every input.
  static const int fd = [] {
    orvelant::util::log::set_level(orvelant::util::log::Level::Off);
    unsetenv(kConfigFileVariable);
    return memfd_create("provider-config", MFD_CLOEXEC);
  }();
  if (fd < 0) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  config::initialize_with_jsonvalue(nlohmann::json{{"clusters", "before"}});
  auto read = config::initialize_from_file(path);
  auto clusters = config::get_config_block("clusters");
  if (!read) {
    // A refused file leaves the earlier configuration in force.
    if (!clusters || *clusters != "before") std::abort();
    if (read.error().display().empty()) std::abort();
    return 0;
  }
  auto settings = SdkConfig::initialize();
  if (settings.has_value() != clusters.has_value()) std::abort();
  (void)config::get_config_block("logging");
  return 0;
}
