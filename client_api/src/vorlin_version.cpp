// Library version helpers.
#include "vorlin/vorlin_version.h"

#include <cstring>

// Returns 0 when v lies between lo and hi inclusive, else 1. The minor matters only at the end
// majors: for 2.3 to 4.1, 3.9 passes but 2.2 and 4.2 do not.
extern "C" int version_compatible(VersionNumber v, VersionNumber lo, VersionNumber hi) {
  if (v.major < lo.major || v.major > hi.major) return 1;
  if (v.major == lo.major && v.minor < lo.minor) return 1;
  if (v.major == hi.major && v.minor > hi.minor) return 1;
  return 0;
}

// The bytes travel both ways, so buffer must be filled before the call; it is written back on
// failure too.
extern "C" uint32_t get_version(uint8_t buffer[4]) {
  if (buffer == nullptr) return get_peer_version(nullptr);
  peer_version_record rec{};
  std::memcpy(rec.bytes, buffer, sizeof rec.bytes);
  const uint32_t rc = get_peer_version(&rec);
  std::memcpy(buffer, rec.bytes, sizeof rec.bytes);
  return rc;
}
