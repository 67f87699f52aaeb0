// The start-up of the provider library: configuration, runtime, logging, in this order.
#pragma once

#include "orvelant/sdk/config.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvelant::sdk {

inline constexpr std::string_view kStartUpTarget = "orvelant_sdk_common";

// Reads the configuration file (config::initialize_from_file: ORVELANT_CONFIG_FILENAME wins over
// `path`; a failed read is logged and leaves the earlier configuration in force), starts RUNTIME
// (a failure is printed on standard error; a running runtime is kept with its tasks), and applies
// the `logging` block. Goes on whatever failed; call it again to re-read the file and re-apply the
// logging options. Gives the read's failure, if any, so that a caller that then finds no
// configuration can say why. The records written before the logging step are judged by the
// level the logger held until then (info at the first start-up: the debug records are dropped).
std::optional<InitializeConfigurationFromFileError> initialize(std::string path);

}  // namespace orvelant::sdk
