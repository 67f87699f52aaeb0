// The library constructor: installs the provider logger when the dynamic loader maps the
// library, before the VM calls the load hook.
#include "orvelant/sdk/logging.h"

extern "C" __attribute__((constructor)) void bootstrap_logger() {
  orvelant::sdk::logging::bootstrap();
}
