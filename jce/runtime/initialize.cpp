/*
 * Start-up in three steps: read the configuration, start the async runtime, then set up logging.
 * The order matters: the `logging` block comes from the configuration, and the log writer is
 * spawned on the runtime. A failed step does not stop the later ones; the configuration failure is
 * returned at the end, a runtime failure is only reported.
 */
#include "orvelant/sdk/initialize.h"

#include <fmt/format.h>

#include "orvelant/sdk/config.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/logging.h"
#include "orvelant/util/log.h"

namespace orvelant::sdk {

std::optional<InitializeConfigurationFromFileError> initialize(std::string path) {
  ORV_DEBUG(kStartUpTarget, "Initializing Configuration");
  std::optional<InitializeConfigurationFromFileError> read_failure;
  if (auto read = config::initialize_from_file(std::move(path)); !read) {
    read_failure.emplace(std::move(read).error());  // logged there
  }
  ORV_DEBUG(kStartUpTarget, "Initializing Runtime");
  if (auto rt = initialize_runtime(); !rt) {
    const auto& ec = rt.error();
    // Written directly, because a queued record would need a writer task, and that task needs the
    // runtime.
    logging::write_stderr(fmt::format(
        "Failed to initialize async runtime Os {{ code: {}, message: \"{}\" }}\n", ec.value(),
        ec.message()));
  } else {
    ORV_DEBUG(kStartUpTarget, "Initialized the runtime");
  }
  const auto block = config::get_config_block("logging");
  logging::initialize_logging(block ? &*block : nullptr);
  return read_failure;
}

}  // namespace orvelant::sdk
