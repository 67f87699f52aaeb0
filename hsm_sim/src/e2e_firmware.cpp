#include "hsm_sim/e2e_channel.h"

namespace hsm_sim {

// The firmware record layer comes from common/ once it is available; until then the channel
// set-up is answered with an error status.
std::unique_ptr<E2eServerFactory> make_firmware_e2e_factory(const std::string& /*cert_file*/,
                                                            const std::string& /*key_file*/) {
  return nullptr;
}

}  // namespace hsm_sim
