/* Requests answered by the local client daemon itself (send operation 11), the audit data
 * attached to requests, and the text printers of the command-line tools: user records and user
 * attributes, secure-machine application status and diagnostics, boot-stage names. */
#ifndef VORLIN_LOCAL_H
#define VORLIN_LOCAL_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLIN_LOCAL_OPERATION 11u
#define AUDIT_UDD_MAX 32u
#define AUDIT_RECORD_TRAILER_SIZE 8u
#define VORLIN_PEK_SIZE 32u

/* Audit user-defined data (40 bytes, host order). */
typedef struct audit_udd {
  uint32_t len; /* at most 32 */
  uint8_t data[32];
  uint8_t set;
  uint8_t pad[3];
} audit_udd;

/* Secure-machine application diagnostics, as the caller holds them (host order). */
typedef struct sm_app_diag_info {
  uint8_t reserved[8];
  uint64_t mem_max;
  uint64_t mem_current;
  uint64_t mem_available;
  uint64_t storage_current;
  uint64_t storage_available;
  uint32_t cpu_load; /* hundredths of a percent */
  uint32_t dump_len;
  uint64_t success_from_host;
  uint64_t errors_from_host;
  uint64_t success_to_host;
  uint64_t errors_to_host;
  uint64_t success_from_fw;
  uint64_t errors_from_fw;
  uint64_t success_to_fw;
  uint64_t errors_to_fw;
  uint8_t health_status; /* 0 to 2 */
  uint8_t core_dump_available;
  const uint8_t* dump_data;
} sm_app_diag_info;

/* Daemon-local requests (send operation 11, sub-operations 0-3). */
uint32_t Vqx2GetAuditUDD(audit_udd* udd);
uint32_t Vqx2SetAuditUDD(audit_udd* udd);
uint32_t Vqx2GetPEK(uint8_t key[32]);
uint32_t Vqx2GetPEK2(uint8_t* key, uint32_t len);
uint32_t Vqx2GetClusterInfo(void* info);

/* The calling thread's audit data record. */
audit_udd* vorlin_thread_audit_udd(void);

/* Builds the audit record (len + 20 bytes) in a heap block the caller frees with free();
 * its length, or -1. */
int32_t create_AuditUDD_tlv(const audit_udd* udd, uint8_t** out_record);
/* Puts the daemon's audit record first among the request's inputs; *out_record receives the
 * record, which the caller frees after the request was sent. */
uint32_t insert_extra_info_in_request_buffer(api_request_desc* desc, uint8_t** out_record);

void Vqx2ListAttributes(void);

/* Printers. user is a 44-byte user record as the HSM sends it (big-endian): user id, user type,
 * 32-byte name, status word. attributes is an Object-headed user-attribute list of len bytes. */
const char* get_usertype(uint32_t type);
uint32_t dump_user_info(const char* path, const uint8_t* user, const uint8_t* attributes, uint32_t len,
                        uint32_t append);
uint32_t dump_user_attr_to_file(const char* path, const uint8_t* attributes, uint32_t len, uint32_t append);
void dump_smAppDiagInfo(const sm_app_diag_info* info, const char* path);
void print_smAppStatus(const uint8_t* status);
const char* get_boot_id_as_string(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_LOCAL_H */
