/* Library initialisation, applications, sessions and HSM operation contexts.
 *
 * Application ids and session handles (u32): bits 30-31 device index 0-3, bits 14-29 application
 * part (bits 14-23 the application slot, bits 24-29 the partition field), bits 0-13 the session
 * part. Commands carry the masked handle (bits 30-31 cleared). */
#ifndef VORLIN_SESSION_H
#define VORLIN_SESSION_H

#include <stdbool.h>
#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four is all that the two-bit device index in bits 30-31 can express, so raising this value would
   also mean changing the handle layout. */
#define VORLIN_MAX_DEVICES 4
/* 1024 is 2 to the 10th, the range of the ten slot bits 14-23. For example, handle 0x4000C005
   splits into device 1, application slot 3 and session part 5, and its masked form is 0x0000C005. */
#define VORLIN_APP_SLOTS 1024
/* Sizes the nonce arrays below and is also the upper limit of nonce_len, so the two must change
   together. */
#define VORLIN_MAX_NONCE 128

/* Session flags. */
enum { FLAG_RW_SESSION = 2, FLAG_SERIAL_SESSION = 4 };

/* Session states reported by Vqx2GetSessionInfo. */
enum {
  /* Values 0 to 4 match the PKCS#11 session states, with CO in the place of the standard's SO; 5
     to 7 go beyond the standard. Zero is a real state, so it cannot be used to mean "no session". */
  STATE_RO_PUBLIC_SESSION = 0,
  STATE_RO_USER_FUNCTIONS = 1,
  STATE_RW_PUBLIC_SESSION = 2,
  STATE_RW_USER_FUNCTIONS = 3,
  STATE_RW_CO_FUNCTIONS = 4,
  STATE_RW_APP_USER_FUNCTIONS = 5,
  STATE_RW_PRE_CO_FUNCTIONS = 6,
  STATE_RW_PUBLIC_CO_DEFAULT_SESSION = 7,
};

typedef struct app_init_args {
  uint32_t device;
  uint32_t spare;
  uint32_t dma_mode;
  /* Fixed 16-byte field: a NUL-terminated name has room for at most 15 characters. */
  char name[16];
  uint16_t nonce_len; /* 0 or 4-128 */
  uint8_t nonce_flag;
} app_init_args;

/* app_id is the value the session and shutdown calls take. Only the first nonce_len bytes of nonce
   are meaningful, not the whole array. */
typedef struct app_init_result {
  uint32_t app_id;
  uint32_t spare;
  uint8_t nonce[VORLIN_MAX_NONCE];
  uint16_t nonce_len;
  uint64_t value; /* carried for the caller, not used */
} app_init_result;

/* Shared by Vqx2AppFinalizeWithExtNonce and Vqx2CloseSessionWithExtNonce, which is why handle has
   two meanings; fill it to suit the call being made. */
typedef struct ext_nonce_args {
  uint32_t handle; /* application id or session handle */
  uint8_t nonce[VORLIN_MAX_NONCE];
  uint16_t nonce_len;
  uint8_t spare;
  uint8_t release; /* 1: release the library's client state after a successful finalise */
  api_request_desc* desc;
  uint32_t non_blocking;
  packet_info* info;
} ext_nonce_args;

/* Mixes inputs with output pointers: the handle and the server random are written through the last
   two members, so their targets must outlive the call. */
typedef struct open_session_args {
  uint16_t slot_id;
  uint32_t app_id;
  uint32_t session_type;
  uint8_t make_master;
  uint8_t spare[8];
  uint32_t* session_handle_out;
  uint8_t* server_random; /* 32 bytes, optional */
} open_session_args;

typedef struct open_session_v2_request {
  uint32_t app_id;
  uint8_t make_master;
} open_session_v2_request;

/* Same fields as PKCS#11's CK_SESSION_INFO, but each is 32 bits wide. Where CK_ULONG is 64 bits
   the layouts differ, so copy field by field instead of casting. In flags, a read/write serial
   session shows as 2 | 4 = 6. */
typedef struct SessionInfo {
  uint32_t slotID;
  uint32_t state;
  uint32_t flags;
  uint32_t deviceError;
} SessionInfo;

typedef struct peer_version_record {
  uint8_t bytes[4]; /* peer major, peer minor, own major, own minor */
} peer_version_record;

/* Each version takes five bytes at the start of an eight-byte half, so bytes 5-7 and 13-15 belong
   to neither. */
typedef struct sdk_version_record {
  uint8_t bytes[16]; /* 0-4 peer version, 8-12 own SDK API version (major, minor, patch, build, tag) */
} sdk_version_record;

/* Local status records exchanged with the local transport. */
typedef struct request_status_record {
  uint32_t req_id;
  uint32_t status;
  uint32_t spare;
} request_status_record;

typedef struct all_results_record {
  uint32_t count;
  uint32_t returned;
  /* An entry is as long as the three 32-bit fields of request_status_record. */
  uint8_t* buffer; /* 12-byte entries */
} all_results_record;

/* Library state. */
uint32_t Vqx2SDKInit(int device, int state);
void Vqx2SDKCleanup(void);
uint32_t Vqx2GetDriverState(int device);
uint32_t Vqx2FlushRequest(void);
uint32_t Vqx2FlushAllRequests(void);

/* Process-wide values kept by the library. */
int32_t vorlin_driver_handle(int device);
int32_t vorlin_process_id(void);
uint32_t vorlin_global_application_id(int device);
uint32_t vorlin_global_dma_mode(void);
uint16_t vorlin_login_nonce_len(int device, uint32_t slot);

/* Versions. */
uint32_t get_peer_version(peer_version_record* record);
uint32_t get_peer_version_new_dev(sdk_version_record* record, int device);
uint32_t get_peer_version_new(sdk_version_record* record);
bool is_sdk_version_compatible(const sdk_version_record* record, const uint8_t component[5]);
uint32_t OrvelantSendVersion(const void* component_version_164, packet_info* info);

/* Applications. */
uint32_t Vqx2AppInitWithExtNonce(app_init_args* args, app_init_result* result, packet_info* info);
/* Gives no application id back; Vqx2Initialize2 is the form that does. Vqx2OpenSession and
   Vqx2Shutdown likewise work from the device number. */
uint32_t Vqx2Initialize(uint32_t device, uint32_t dma_mode);
uint32_t Vqx2Initialize2(uint32_t device, uint32_t dma_mode, uint32_t* app_id);
uint32_t Vqx2Initialize3(uint32_t device, uint32_t dma_mode, const char* name, uint32_t* app_id);
uint32_t Vqx2Initialize5(uint32_t device, uint32_t spare, uint32_t dma_mode, const char* name,
                         uint64_t value, packet_info* info);
/* The array bound on nonce is not enforced in C: the argument is a plain pointer, and the caller
   must supply four bytes. Four is also the shortest non-zero nonce_len, and the width of the nonce
   Vqx2Shutdown3 takes. */
uint32_t Vqx2Initialize6(uint32_t device, uint32_t dma_mode, const char* name, uint32_t* app_id,
                         uint8_t nonce[4]);
uint32_t Vqx2InitializeNew(uint32_t device, uint32_t dma_mode, const char* name);
uint32_t Vqx2Initialize4(uint32_t device, uint32_t dma_mode, const char* name);
uint32_t Vqx2AppFinalizeWithExtNonce(ext_nonce_args* args, uint8_t** output_holder);
uint32_t Vqx2Shutdown2(uint32_t app_id);
uint32_t Vqx2Shutdown3(uint32_t app_id, uint32_t nonce, uint8_t release);
/* Takes a device number where Vqx2Shutdown2 and Vqx2Shutdown3 take an application id. Both are
   uint32_t, so the compiler will not catch a mix-up. */
uint32_t Vqx2Shutdown(uint32_t device);

/* Sessions. */
uint32_t Vqx2OpenSessionCommon(open_session_args* args, uint32_t login_nonce, packet_info* info);
uint32_t Vqx2OpenSession(uint32_t device, uint32_t* session_handle);
/* The first argument is an application id here, but a device number in Vqx2OpenSession. */
uint32_t Vqx2OpenSession2(uint32_t app_id, uint32_t* session_handle);
uint32_t Vqx2OpenSession3(uint32_t app_id, uint32_t session_type, uint32_t* session_handle);
uint32_t Vqx2OpenSession4(uint16_t slot_id, uint32_t app_id, uint32_t session_type,
                          uint32_t* session_handle);
uint32_t Vqx2OpenSession5(uint16_t slot_id, uint32_t app_id, uint32_t session_type,
                          uint32_t* session_handle, uint8_t make_master, uint8_t* server_random,
                          uint32_t login_nonce, packet_info* info);
uint32_t Vqx2OpenSession6(open_session_args* args);
uint32_t Vqx2OpenEncryptSession(uint32_t app_id, uint32_t* session_handle, uint8_t make_master,
                                uint8_t* server_random);
/* When non_blocking is set, keep the reply buffers valid until the request has completed; the id
   stored at req_id_out is what Vqx2CheckForCompletion takes. */
uint32_t Vqx2OpenEncryptSession2(uint32_t app_id, int non_blocking, uint8_t* reply20,
                                 uint8_t make_master, uint8_t* server_random,
                                 uint32_t* req_id_out);
uint32_t Vqx2OpenSessionV2(int non_blocking, uint32_t* req_id_out,
                           open_session_v2_request* request, uint8_t* reply24);
uint32_t Vqx2AuthorizeSessionCommon(uint32_t session_handle, uint32_t target_handle,
                                    packet_info* info);
uint32_t Vqx2AuthorizeSession(uint32_t session_handle, uint32_t target_handle);
/* Only in_var comes with a length. The other buffers have none, so their sizes are a contract the
   caller must meet. */
uint32_t Vqx2EncryptSession(uint32_t session_handle, int non_blocking, const uint8_t* in256,
                            const uint8_t* in32, const uint8_t* in8, const uint8_t* in_var,
                            uint16_t in_var_len, uint8_t* out40a, uint8_t* out40b,
                            uint32_t* req_id_out);
uint32_t Vqx2EncryptSessionV2(int non_blocking, uint32_t* req_id_out, uint8_t* request,
                              uint8_t* reply80);
uint32_t Vqx2GetServerParams(int non_blocking, uint32_t* req_id_out, uint8_t* request52,
                             uint8_t* reply4664);
uint32_t Vqx2GetSessionInfo(uint32_t session_handle, SessionInfo* info);
/* Delivers the reply as bytes, not as a SessionInfo, whose four fields fill only 16. */
uint32_t Vqx2GetSessionInfo2(uint32_t session_handle, uint8_t* reply32, int non_blocking,
                             uint32_t* req_id_out);
uint32_t Vqx2CloseSessionWithExtNonce(ext_nonce_args* args, packet_info* info);
uint32_t Vqx2CloseSession(uint32_t session_handle);
uint32_t Vqx2CloseSession2(uint32_t session_handle, uint32_t nonce, packet_info* info);
uint32_t Vqx2CloseAllSessions(uint32_t handle);
/* name_len is eight bits wide, so a longer length is cut silently: 256 would arrive as 0. */
uint32_t Vqx2ClosePartitionSessions(uint32_t handle, const char* name, uint8_t name_len);
uint32_t Vqx2ClosePartitionSessions2(uint32_t handle, const char* name, uint8_t name_len,
                                     uint8_t release);

/* HSM operation contexts. */
uint32_t Vqx2AllocContextCommon(uint32_t handle, uint64_t* context, uint64_t base_context,
                                uint64_t key_handle);
/* The new context handle is written through context; pass that value, not the pointer, to one of
   the free calls when done. */
uint32_t Vqx2AllocContext(uint32_t handle, uint32_t ignored, uint64_t* context);
uint32_t Vqx2AllocContext3(uint32_t handle, uint64_t* context);
uint32_t Vqx2AllocContextNew(uint32_t handle, uint64_t* context);
uint32_t Vqx2AllocContextWithKey(uint32_t handle, uint64_t* context, uint64_t key_handle);
uint32_t Vqx2AllocContextWithContext(uint32_t handle, uint64_t* context, uint64_t base_context,
                                     uint64_t key_handle);
uint32_t Vqx2FreeContextCommon(uint32_t handle, uint64_t context, packet_info* info);
uint32_t Vqx2FreeContext(uint32_t handle, uint32_t ignored, uint64_t context);
uint32_t Vqx2FreeContext3(uint32_t handle, uint64_t context);
uint32_t Vqx2FreeContextNew(uint32_t handle, uint64_t context);
uint32_t Vqx2FreeContextCli(uint32_t handle, uint64_t context, packet_info* info);

/* Requests of the local transport. */
uint32_t Vqx2CheckForCompletionCommon(uint32_t req_id);
uint32_t Vqx2CheckForCompletion(uint32_t req_id);
/* The id goes second; an id passed first is ignored. */
uint32_t Vqx2CheckForCompletion2(uint32_t ignored, uint32_t req_id);
/* At 12 bytes an entry, a 120-byte buffer has room for ten results. */
uint32_t Vqx2GetAllResults(uint32_t ignored, uint8_t* buffer, uint32_t size, uint32_t* returned);
uint32_t Vqx2GetReqClusterStatus(uint32_t ignored, uint8_t* status_out256, uint32_t req_id);

#ifdef __cplusplus
}
#endif

#endif
