// Text helpers: bounded copies, IP address text (RFC 5952 for IPv6) for certificate name checks,
// and ASN.1 GeneralizedTime text as nanoseconds since the epoch for OCSP responses. Private to
// q8z; 0 / -1 with the thread's error set unless stated.
#pragma once

#include <cstdint>

#include "q8z/blob.h"

extern "C" {

// Copies at most last - first - 1 characters of text into [first, last) and a terminating zero;
// returns the address of that zero (first when the range is empty), so calls can be chained.
char *q8z_strcpy(char *first, const char *last, const char *text);

// AF_INET: 4 bytes, out->size >= 16; AF_INET6: 16 bytes, out->size >= 40. NUL-terminated text.
int q8z_inet_ntop(int family, const void *address, struct q8z_blob *out);

// YYYYMMDDHHMMSS[.fraction][Z | z | (+|-)HHMM]; without a zone the time is local time.
int q8z_asn1_time_to_nano_since_epoch_ticks(const char *asn1_time, uint32_t len, uint64_t *ticks);

}  // extern "C"
