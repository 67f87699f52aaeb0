// Protocol versions (major x 10 + minor, 0 unknown) and the library-wide TLS 1.3 switch: the
// highest version new connections start from and the flag that makes new configurations start
// from the TLS 1.3 default policy. Private to q8z.
#pragma once

#include <cstdint>

#define Q8Z_UNKNOWN_PROTOCOL_VERSION 0
#define Q8Z_SSLv2 20
#define Q8Z_SSLv3 30
#define Q8Z_TLS10 31
#define Q8Z_TLS11 32
#define Q8Z_TLS12 33
#define Q8Z_TLS13 34

extern "C" {

extern uint8_t q8z_unknown_protocol_version;
extern uint8_t q8z_highest_protocol_version;

int q8z_enable_tls13(void);
// Unit-test mode only (else Q8Z_ERR_NOT_IN_UNIT_TEST): highest version 33 and flag off / highest
// version 34 and flag off.
int q8z_disable_tls13(void);
int q8z_reset_tls13(void);
bool q8z_use_default_tls13_config(void);
// True for the TLS 1.3 suite values 13 01 to 13 05.
bool q8z_is_valid_tls13_cipher(const uint8_t version[2]);
// The version two wire bytes name: 3.0 to 3.4 are SSLv3 to TLS 1.3, anything else is unknown.
// The bytes are compared, never combined into major x 10 + minor (2.13 is no TLS 1.2).
uint8_t q8z_protocol_version_from_wire(const uint8_t version[2]);
// The highest version a client hello's legacy_version (or an SSLv2 hello's version) asks for:
// below 3.0 unknown, which every policy's minimum refuses; above TLS 1.2 TLS 1.2, since a
// client asks for TLS 1.3 only in supported_versions (RFC 5246 Appendix E.1, RFC 8446 4.2.1).
uint8_t q8z_legacy_version_from_wire(const uint8_t version[2]);

}  // extern "C"
