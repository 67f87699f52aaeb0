// The library-wide TLS 1.3 switch.
#include "tls/q8z_tls13.h"

#include "internal/macros.h"
#include "utils/q8z_safety.h"

extern "C" {

// Keeps the process-wide protocol ceiling and default-configuration flag, and turns two wire bytes
// into the version numbers the library compares. The ceiling starts at TLS 1.3 while the flag
// starts off, so from the start state enabling changes only the flag. Both are plain globals
// shared by all connections.
uint8_t q8z_unknown_protocol_version = Q8Z_UNKNOWN_PROTOCOL_VERSION;
uint8_t q8z_highest_protocol_version = Q8Z_TLS13;

namespace {
bool use_tls13_default_config = false;
}

int q8z_enable_tls13(void) {
    q8z_highest_protocol_version = Q8Z_TLS13;
    use_tls13_default_config = true;
    return 0;
}

int q8z_disable_tls13(void) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    q8z_highest_protocol_version = Q8Z_TLS12;
    use_tls13_default_config = false;
    return 0;
}

int q8z_reset_tls13(void) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    q8z_highest_protocol_version = Q8Z_TLS13;
    use_tls13_default_config = false;
    return 0;
}

bool q8z_use_default_tls13_config(void) { return use_tls13_default_config; }

bool q8z_is_valid_tls13_cipher(const uint8_t version[2]) {
    return version != nullptr && version[0] == 0x13 && version[1] >= 0x01 && version[1] <= 0x05;
}

uint8_t q8z_protocol_version_from_wire(const uint8_t version[2]) {
    // The minor byte may be at most 34 - 30 = 4: bytes 3, 3 give 33, and 3, 5 are unknown.
    if (version == nullptr || version[0] != 3 || version[1] > Q8Z_TLS13 - Q8Z_SSLv3) {
        return Q8Z_UNKNOWN_PROTOCOL_VERSION;
    }
    return static_cast<uint8_t>(Q8Z_SSLv3 + version[1]);
}

uint8_t q8z_legacy_version_from_wire(const uint8_t version[2]) {
    if (version == nullptr || version[0] < 3) {
        return Q8Z_UNKNOWN_PROTOCOL_VERSION;
    }
    // Bytes 3, 2 fall through to 32; 3, 3 and 3, 4 both end here as 33.
    if (version[0] > 3 || version[1] >= Q8Z_TLS12 - Q8Z_SSLv3) {
        return Q8Z_TLS12;
    }
    return static_cast<uint8_t>(Q8Z_SSLv3 + version[1]);
}

}  // extern "C"
