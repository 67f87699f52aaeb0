// Requests of the client library for the command table's tests: one call of every function that
// builds a distinct request, with recognisable key handles in its key arguments, run through the
// library's recording build (client_api_testsend).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_table.h"

namespace library_requests {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kSession = 0x00404005u;
// Key handles a request can only carry where the caller put them.
inline constexpr uint64_t K1 = 0x01230011, K2 = 0x01230022, K3 = 0x01230033;
// A context number, where the caller names a context.
inline constexpr uint64_t kContext = 0x1230;

using Want = std::multiset<std::pair<key_role, uint64_t>>;

struct Build {
  const char* what;
  std::function<uint32_t()> call;
  Want keys;  // (role, handle) of every key position that is not empty, in each request
  // A build that sends other requests first (a size probe, an attribute read): the opcode whose
  // request carries `keys`; the others may name only the caller's keys.
  uint16_t opcode = 0;
  // The context the request names (the caller's kContext, or 0).
  uint64_t context = 0;
};

// A template record: type, length, value.
std::vector<Build> builds();

// Every request the builds send, as the recording build packs them (header and body), in the plain
// and the DMA form, each build answered with empty successful replies so that a function that asks
// twice sends its second request too.
struct Recorded {
  std::string what;
  Bytes header;
  Bytes body;
};
std::vector<Recorded> record_all();

}  // namespace library_requests
