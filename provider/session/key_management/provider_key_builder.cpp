/*
 * Renders the builder as debug text around the nested template builder's own, with a fixed (Weak)
 * for the session.
 */
#include "orvelant/session/key_management/provider_key_builder.h"

#include <fmt/format.h>

namespace orvelant::session::key_management {

std::string ProviderKeyBuilder::debug() const {
  return fmt::format("ProviderKeyBuilder {{ provider_session: (Weak), attribute_template_builder: {} }}",
                     attribute_template_builder_.debug());
}

}  // namespace orvelant::session::key_management
