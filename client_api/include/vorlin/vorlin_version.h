/* Library version helpers of the tool and shell builds. */
#ifndef VORLIN_VERSION_H
#define VORLIN_VERSION_H

#include <stdint.h>

#include "vorlin/vorlin_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VersionNumber {
  uint8_t major;
  uint8_t minor;
} VersionNumber;

/* 0 when version lies in the inclusive range lowest..highest, 1 when it does not. */
int version_compatible(VersionNumber version, VersionNumber lowest, VersionNumber highest);

/* get_peer_version on a 4-byte record: bytes 0-1 the peer's version, 2-3 this library's. */
uint32_t get_version(uint8_t buffer[4]);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_VERSION_H */
