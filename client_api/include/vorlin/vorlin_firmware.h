/* Requests that change or inspect the HSM's software and trust state: firmware, bootloader,
 * secure-machine and secure-machine-application updates, the firmware-update permission and its
 * signing key, the partition audit log, core dumps, boot error logs, the health record, the
 * diagnostic dump and the diagnostic information. The certificate-authentication requests are in
 * vorlin_cert.h. */
#ifndef VORLIN_FIRMWARE_H
#define VORLIN_FIRMWARE_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_opcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Update flags (the ulFlags word of every update request). */
#define FW_UPDATE_FLAG_EXTRA 1u
/* Each flag is its own bit, so one word can carry several: 2 | 4 = 6 sets
   FW_UPDATE_FLAG_BOOTLOADER and FW_UPDATE_FLAG_TRAILER2 together. A new flag needs a free bit, the
   next being 16. */
#define FW_UPDATE_FLAG_BOOTLOADER 2u
#define FW_UPDATE_FLAG_TRAILER2 4u
#define FW_UPDATE_FLAG_SECURE_MACHINE 8u

#define FW_UPDATE_REQUEST_SIZE 32u
/* A full chunk fills the largest request exactly: 32 bytes of FW_UPDATE_REQUEST_SIZE + 8160 =
   8192, which is FW_MAX_REQUEST. If the fixed part grows, this value has to shrink by the same
   amount. */
#define FW_UPDATE_CHUNK 8160u
#define FW_TRAILER_MAX 1024u
#define SMAPP_REQUEST_SIZE 68u
#define SMAPP_REPLY_SIZE 24u
/* Same sum as for FW_UPDATE_CHUNK but with the longer fixed part: 68 + 8124 = 8192. */
#define SMAPP_UPDATE_CHUNK 8124u
#define SMAPP_HEADER_MAX 512u
#define FW_MAX_REQUEST 8192u

#define AUDIT_COMMAND_TYPE 7u
#define AUDIT_RECORD_SIZE 128u
/* With 128-byte records this bounds the record data of one read at 68 * 128 = 8704 bytes. */
#define AUDIT_MAX_RECORDS 68u
#define AUDIT_REPLY_HEAD_SIZE 24u
/* 20 bytes more than CORE_DUMP_MAX, so a reply buffer of this size has room for a full 8192-byte
   piece and the 20 bytes that are not dump data. The two values have to change together. */
#define CORE_DUMP_REPLY_SIZE 8212u
#define CORE_DUMP_MAX 8192u
#define HSM_DIAG_INFO_SIZE 6152u
#define HSM_BOOT_LOG_SIZE 7168u
#define HSM_HEALTH_RECORD_SIZE 72u
#define DUMP_IT_BLOCK 4096u

/* Caller record of the file-driven secure-machine application update. */
typedef struct sm_app_update {
  uint32_t handle;
  uint32_t size;
  const char* image_path;
  const char* header_path;
  uint32_t header_len;
  /* Vqx2SmAppUpdateEnd takes its option as a uint8_t, so higher bits are lost: 0x0102 becomes
     0x02. */
  uint32_t option; /* its low byte is sent */
} sm_app_update;

/* Audit-log information (host order). */
typedef struct audit_log_info {
  uint8_t reserved0[16];
  uint32_t handle;
  /* The reserved arrays hold the named fields at fixed offsets: 16 + 4 + 28 puts first at 48. A
     new field has to be carved out of a reserved array, not inserted beside it. */
  uint8_t reserved1[28];
  uint64_t first;
  uint64_t last;
  uint8_t reserved2[16];
  uint32_t count;
  uint8_t reserved3[36];
  uint32_t value;
  uint8_t flag;
  uint8_t reserved4[3];
} audit_log_info;

/* An audit-log read (host order). */
typedef struct audit_log_query {
  uint64_t start;
  uint64_t end;
  uint32_t handle;
  /* Also sets how much room records needs: 3 wanted means 384 bytes, the maximum of 68 means 8704. */
  uint32_t wanted; /* records wanted, at most 68 */
  uint32_t mode;   /* 0 blocking, 1 non-blocking */
  uint8_t reserved0[12];
  uint8_t end_flag;
  uint8_t reserved1[23];
  uint32_t req_id; /* out, mode 1 */
  uint8_t reserved2[12];
  uint32_t returned; /* out */
  uint8_t reserved3[4];
  /* mode decides which member is valid. In mode 0 the head lies inside the query; in mode 1 the
     caller must set head_ptr before the call, since the same bytes are then taken as an address. A
     non-blocking read can return before its reply arrives, so the head and record buffers have to
     outlive the call. */
  union {
    uint8_t head[24];  /* mode 0: the reply head */
    uint8_t* head_ptr; /* mode 1: the caller's 24-byte reply head */
  } reply;
  uint8_t* records; /* wanted * 128 bytes */
} audit_log_query;

/* Boot error log query: size must be 7168; it is overwritten with the received length (BE). */
typedef struct error_log_query {
  uint32_t handle;
  /* Input and output share this field, so set it to 7168 again before each call. Convert it before
     use: a received length of 7168 is stored as the bytes 00 00 1C 00, which a little-endian host
     would read as 1835008. */
  uint32_t size;
  uint8_t* buffer;
} error_log_query;

/* Firmware, bootloader and secure-machine updates. */
uint32_t Vqx2FirmwareUpdateBeginCommon(uint32_t handle, uint32_t size, uint32_t flags);
uint32_t Vqx2BootloaderUpdateBeginCommon(uint32_t handle, uint32_t size, uint32_t flags);
uint32_t Vqx2FirmwareUpdateBegin(uint32_t handle, uint32_t size);
uint32_t Vqx2FirmwareUpdateBegin2(uint32_t handle, uint32_t size, uint32_t flags);
uint32_t Vqx2SecureMachineUpdateBegin(uint32_t handle, uint32_t size, uint32_t flags);
uint32_t Vqx2BootloaderUpdateBegin(uint32_t handle, uint32_t size);
uint32_t Vqx2BootloaderUpdateBegin2(uint32_t handle, uint32_t size, uint32_t flags);
/* An image longer than FW_UPDATE_CHUNK takes several calls between the begin and the end request:
   20000 bytes split into 8160, 8160 and 3680. */
uint32_t Vqx2FirmwareUpdateChunkCommon(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t flags);
uint32_t Vqx2FirmwareUpdateChunk(uint32_t handle, const uint8_t* data, uint32_t len);
uint32_t Vqx2FirmwareUpdateChunk2(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t flags);
uint32_t Vqx2SecureMachineUpdateChunk(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t flags);
uint32_t FirmwareUpdateEndCommon(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags,
                                 const uint8_t* trailer2, uint32_t trailer2_len);
uint32_t Vqx2FirmwareUpdateEnd(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags);
uint32_t Vqx2FirmwareUpdateEnd2(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags,
                                const uint8_t* trailer2, uint32_t trailer2_len);
uint32_t Vqx2SecureMachineUpdateEnd(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags,
                                    const uint8_t* trailer2, uint32_t trailer2_len);
/* Works from file paths, while the begin, chunk and end functions take the data from memory. The
   caller supplies the lengths along with the paths, so they have to match the files. */
uint32_t Vqx2FirmwareUpdateCommon(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                                  uint32_t trailer_len, uint32_t flag, const char* trailer2_path,
                                  uint32_t trailer2_len);
uint32_t Vqx2FirmwareUpdate(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                            uint32_t trailer_len);
uint32_t Vqx2FirmwareUpdate2(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                             uint32_t trailer_len, uint32_t flag);
uint32_t Vqx2FirmwareUpdateNew(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                               uint32_t trailer_len, uint32_t flag);
uint32_t Vqx2FirmwareUpdate3(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                             uint32_t trailer_len, uint32_t flag, const char* trailer2_path, uint32_t trailer2_len);
/* Unlike the firmware counterpart it has no flag parameter. */
uint32_t Vqx2BootloaderUpdateCommon(uint32_t handle, const char* image_path, uint32_t size,
                                    const char* trailer_path, uint32_t trailer_len, const char* trailer2_path,
                                    uint32_t trailer2_len);
uint32_t Vqx2BootloaderUpdate(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                              uint32_t trailer_len);
uint32_t Vqx2BootloaderUpdate2(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                               uint32_t trailer_len, const char* trailer2_path, uint32_t trailer2_len);

/* Secure-machine applications and images. */
uint32_t Vqx2SmAppUpdateBegin(uint32_t handle, uint32_t size);
uint32_t Vqx2SmAppUpdateChunk(uint32_t handle, const uint8_t* data, uint32_t len);
uint32_t Vqx2SmAppUpdateEnd(uint32_t handle, const uint8_t* header, uint32_t header_len, uint8_t option);
uint32_t Vqx2SmAppUpdateCommon(sm_app_update* args);
uint32_t Vqx2SmAppUpdate(sm_app_update* args);
uint32_t Vqx2SmImageDelete(uint32_t handle);
uint32_t Vqx2SmAppDelete(uint32_t handle);

/* Firmware-update permission and signing key. */
uint32_t Vqx2AllowFWUpdate(uint32_t handle, const uint8_t* control, uint32_t control_len,
                           const uint8_t* signature, uint32_t signature_len);
uint32_t Vqx2ImportMCOFwSigningPubKey(uint32_t handle, const uint8_t* key, uint32_t key_len,
                                      const uint8_t* signature, uint32_t signature_len);

/* Audit logs. */
uint32_t Vqx2GetAuditLogInfo(audit_log_info* info);
/* The query is not const because results come back in it: returned, the reply head and, in mode 1,
   req_id. */
uint32_t Vqx2GetAuditLogs(audit_log_query* query);
/* The array sizes in the parameters are not enforced by the language, which passes plain pointers;
   the caller must provide the full 32 and 256 bytes. */
uint32_t Vqx2GetAuditSign(uint32_t handle, uint32_t with_number, uint64_t number, uint8_t block32[32],
                          uint8_t block256[256], uint64_t* value);
/* Takes blocks of the same sizes as those Vqx2GetAuditSign hands out, here as input. */
uint32_t Vqx2AckAuditSign(uint32_t handle, const uint8_t block32[32], const uint8_t block256[256]);
uint32_t Vqx2FinalizeLogs(uint32_t handle, const char* name, uint32_t len);

/* Core dumps, error logs and dumps. */
uint32_t Vqx2GetCoreFlag(uint32_t ignored);
uint32_t Vqx2ResetCoreFlag(uint32_t ignored, uint32_t value);
uint32_t Vqx2GetCoreDump(uint32_t handle, const char* path, uint32_t selector, uint32_t allow, uint32_t force);
uint32_t Vqx2DeleteCoreDump(uint32_t handle, uint32_t selector, uint32_t force);
uint32_t Vqx2GetHSMErrorLogs(error_log_query* query);
uint32_t Vqx2HealthDump(uint32_t ignored, uint8_t out[72]);
uint32_t Vqx2DumpItFetch(uint32_t handle, uint8_t* out, uint32_t* len);
uint32_t Vqx2DumpIt(uint32_t handle, const char* path);
/* out must have room for HSM_DIAG_INFO_SIZE bytes. The two functions below have the same buffer
   rule but leave out the without_temperature argument. */
uint32_t Vqx2GetHSMDiagInfoCommon(uint32_t handle, uint8_t out[6152], uint32_t without_temperature);
uint32_t Vqx2GetHSMDiagInfo(uint32_t handle, uint8_t out[6152]);
uint32_t Vqx2GetHSMDiagInfoWithoutTempRead(uint32_t handle, uint8_t out[6152]);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
/* These checks pin the record layouts at compile time, but a C translation unit skips them, so a
   layout change has to be built as C++ to be caught. */
static_assert(offsetof(audit_log_info, handle) == 16, "handle at 16");
static_assert(offsetof(audit_log_info, first) == 48, "first record at 48");
static_assert(offsetof(audit_log_info, count) == 80, "count at 80");
static_assert(offsetof(audit_log_info, value) == 120, "value at 120");
static_assert(offsetof(audit_log_info, flag) == 124, "flag at 124");
static_assert(offsetof(audit_log_query, handle) == 16, "handle at 16");
static_assert(offsetof(audit_log_query, end_flag) == 40, "end flag at 40");
static_assert(offsetof(audit_log_query, req_id) == 64, "request number at 64");
static_assert(offsetof(audit_log_query, returned) == 80, "records returned at 80");
static_assert(offsetof(audit_log_query, reply) == 88, "reply head at 88");
/* The 24-byte head array sets the union's size whichever member is in use, so records follows at
   88 + 24 = 112 in both modes. */
static_assert(offsetof(audit_log_query, records) == 112, "records at 112");
#endif

#endif /* VORLIN_FIRMWARE_H */
