/* HSM and partition information requests.
 *
 * Both requests follow the packing rule: the out-parameter is handed to the build's send function
 * and its result is returned unchanged; nothing in the reply is examined here. In the packing
 * build it is a packet_info (the request comes back packed), in the daemon build a qyv_inf
 * (vorlin_daemon_send.h). */
#ifndef VORLIN_HSM_INFO_H
#define VORLIN_HSM_INFO_H

#include <stddef.h>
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
#define HSM_INFO_SIZE 644u
#define PARTITION_INFO_SIZE 248u

typedef struct VersionBytes {
  uint8_t major;
  uint8_t minor;
} VersionBytes;

/* What the HSM reports about itself: the first 644 bytes of the HSM information after the
 * 16-byte ResponseHeader and the 4-byte data size, kept as received (numbers big-endian). */
typedef struct HSMInfo {
  uint8_t label[50];
  uint8_t model[32];
  uint8_t serialNumber[32];
  uint8_t pad0[2];
  uint32_t uiFlags;
  uint32_t uiMaxSessionCount;
  uint32_t uiSessionCount;
  uint32_t uiMaxRwSessionCount;
  uint32_t uiRwSessionCount;
  uint32_t uiMaxPinLen;
  uint32_t uiMinPinLen;
  uint32_t uiTotalRAM;
  uint32_t uiFreeRAM;
  uint32_t uiTotalFlash;
  uint32_t uiFreeFlash;
  uint32_t uiUserLoginFailureCount;
  uint32_t uiCOLoginFailureCount;
  int32_t uiFipsState;
  uint32_t uiMaxUserKeys;
  uint32_t uiOccupiedUserKeys;
  uint32_t uiMaxSSLContexts;
  uint32_t uiAvailableSSLContexts;
  uint32_t uiMasterConfig;
  uint32_t uiSlaveConfig;
  uint32_t manufacturerID[4]; /* dev_id, class_code, vendor_id, subsystem_id */
  VersionBytes hardwareVersion;
  VersionBytes firmwareVersion;
  uint8_t utcTime[16];
  uint32_t uiMaxSessionKeys;
  uint32_t uiOccupiedSessionKeys;
  uint32_t uiCloningMethod;
  uint32_t uiKekMethod;
  uint32_t uiAuthPath;
  int32_t uiTemperature;
  uint8_t buildNum[16];
  uint8_t firmwareString[64];
  uint8_t partNumber[64];
  uint8_t vendor_key_fingerprint[8];
  uint8_t MCO_key_fingerprint[8];
  uint32_t filesys_available[4];
  uint32_t fpa_que_available[4];
  uint32_t num_fds;
  char rtcTime[128];
  uint8_t bootloaderString[64];
} HSMInfo;

/* What the partition reports about itself (248 bytes after the ResponseHeader), kept as
 * received: numbers big-endian. */
typedef struct PartitionInfo {
  uint8_t name[16];
  uint8_t status;
  uint8_t reserved1[3];
  uint32_t MaxPinLen;
  uint32_t MinPinLen;
  uint32_t SessionCount;
  uint32_t RwSessionCount;
  uint32_t partn_policy_bits;
  uint16_t MaxUsers;
  uint16_t AvailableUsers;
  uint8_t status_bits; /* bits 0-1 AuditStatus */
  uint8_t reserved;
  uint8_t KeyImport;
  uint8_t KeyExport;
  int8_t FipsState; /* -1 (0xFF): zeroised */
  uint8_t reserved3[3];
  uint32_t MaxKeys;
  uint32_t OccupiedTokenKeys;
  uint32_t reserved4;
  uint32_t OccupiedSessionKeys;
  uint32_t MaxSSLContexts;
  uint32_t OccupiedSSLContexts;
  uint8_t MaxAcclrDevs;
  uint8_t reserved5[7];
  uint8_t flags;
  uint8_t CloningMethod;
  uint8_t KekMethod;
  uint8_t certAuth;
  uint16_t NValue;
  uint8_t MValue[5];
  uint8_t reserved6;
  uint32_t node_id;
  uint8_t g_id[32];
  uint8_t PCO_key_fingerprint[8];
  uint8_t reserved7[108];
} PartitionInfo;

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

/* The partition information read through the build's send path (the shell's form; the packing
 * functions above keep the name Vqx2GetPartitionInfo). A name length of 0 or above 15 prints
 * "\nInvalid partition name len [%d] and Max len [%d]" and gives ERR_INVALID_INPUT; on success
 * the 248-byte record is copied unchanged into out. Full rule: the send result, else the status,
 * else the reply's response code. */
uint32_t Vqx2GetPartitionInfoDirect(uint32_t handle, const char* name, uint32_t name_len, PartitionInfo* out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(HSMInfo) == HSM_INFO_SIZE, "HSMInfo is 644 bytes");
static_assert(offsetof(HSMInfo, uiFlags) == 116, "uiFlags at 116");
static_assert(offsetof(HSMInfo, hardwareVersion) == 212, "hardwareVersion at 212");
static_assert(offsetof(HSMInfo, uiTemperature) == 252, "uiTemperature at 252");
static_assert(offsetof(HSMInfo, rtcTime) == 452, "rtcTime at 452");
static_assert(sizeof(PartitionInfo) == PARTITION_INFO_SIZE, "PartitionInfo is 248 bytes");
static_assert(offsetof(PartitionInfo, FipsState) == 48, "FipsState at 48");
static_assert(offsetof(PartitionInfo, flags) == 84, "flags at 84");
static_assert(offsetof(PartitionInfo, node_id) == 96, "node_id at 96");
static_assert(offsetof(PartitionInfo, PCO_key_fingerprint) == 132, "fingerprint at 132");
#endif

#endif /* VORLIN_HSM_INFO_H */
