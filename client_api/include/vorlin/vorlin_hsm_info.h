/* HSM and partition information requests.
 *
 * Both requests follow the packing rule: the out-parameter is handed to the build's send function
 * and its result is returned unchanged; nothing in the reply is examined here. In the packing
 * build it is a packet_info (the request comes back packed), in the daemon build a qyv_inf
 * (vorlin_daemon_send.h). */
#ifndef VORLIN_HSM_INFO_H
#define VORLIN_HSM_INFO_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_opcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GET_HSM_INFO_RESPONSE_SIZE 748u
#define GET_HSM_INFO_SHORT_RESPONSE_SIZE 420u
#define GET_PARTITION_INFO_COMMAND_SIZE 36u
#define GET_PARTITION_INFO_RESPONSE_SIZE 264u

/* flags bit 0: do not read the temperature sensor (only bits 0 and 1 are sent). */
uint32_t Vqx2GetHSMInfoCommon(uint32_t handle, packet_info* info, uint32_t flags);
/* handle = device << 30, flags 0. */
uint32_t Vqx2GetHSMInfo(uint32_t device, packet_info* info);
uint32_t Vqx2GetHSMInfo2(uint32_t handle, packet_info* info);
uint32_t Vqx2GetHSMInfoNew(uint32_t handle, packet_info* info);
uint32_t Vqx2GetHSMInfoWithoutTempRead(uint32_t handle, packet_info* info);
uint32_t Vqx2GetHSMInfoWithFlags(uint32_t handle, packet_info* info, uint32_t flags);

/* name_len must be 1 to 15 and name non-null. */
uint32_t Vqx2GetPartitionInfoCommon(uint32_t handle, const char* name, uint32_t name_len, packet_info* info);
uint32_t Vqx2GetPartitionInfo(uint32_t handle, const char* name, uint32_t name_len, packet_info* info);
uint32_t Vqx2GetPartitionInfo2(uint32_t handle, const char* name, uint32_t name_len, packet_info* info);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_HSM_INFO_H */
