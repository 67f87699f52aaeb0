/* Client-API functions of the tool build (library client_api_socket only): the daemon version
 * check made at application initialisation, readiness over the device handle, EAP-FAST commands,
 * audit-log retrieval and signing, argument checks of set-HSM-configuration and of
 * unwrap-with-size, and template helpers (duplicate mask, key-attribute rules, hexadecimal
 * values, one-byte attributes with a default, class and key type of a template).
 *
 * Template entries here are single records in the library's encoding: type u32 big-endian, value
 * length u32 big-endian, then the value. Entries given by pointer must lie inside the buffer the
 * caller owns; `entry_len` arguments bound every read. Messages go to standard output. */
#ifndef VORLIN_TOOLS_H
#define VORLIN_TOOLS_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/epoll.h>

#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the calling thread's record of the daemon transport and closes its daemon socket (also
 * the socket that carried the application's initialisation). The thread's next request connects
 * again, its request numbers starting afresh. Nothing happens when the thread has no record. */
void pzr_brennmoorvalex_cli_unregister_thread(void);
/* The same for another thread of this process, named as pthread_create named it; an exchange
 * that thread is running ends first. */
void pzr_brennmoorvalex_cli_unregister_thread_new(pthread_t thread);
/* The application file this process reads the daemon's socket from when the environment does not
   name it: "$ORVELANT_ROOT/data/application.cfg", else the installation's. The text stays valid
   until the calling thread calls again. */
const char* vorlin_application_file(void);

/* The release of the client package the tools belong to, which --version prints (the daemon of
   the same release reports it too). */
#define VORLIN_CLIENT_RELEASE "2.03-15.12.03"

/* The version this build carries and the daemon versions it accepts (inclusive range). */
#define VORLIN_TOOL_LIB_MAJOR 2
#define VORLIN_TOOL_LIB_MINOR 3

/* Asks the daemon for its version (device is not used). 0 when accepted; else the exchange's
 * code, or ERR_VERSION_MISMATCH after the mismatch message with *out = major * 256 + minor and
 * the library's sockets and thread table released. */
uint32_t GetPeerVersion(uint32_t device, uint32_t* out);

/* An epoll instance watching the device handle of `index` for input: its descriptor, -1 when it
 * cannot be made, -2 when the handle cannot be added (the instance stays open). */
int Vqx2EpollInit(struct epoll_event* event, int size, int index);
/* epoll_wait; the number of ready events or 0xFFFFFFFF. */
uint32_t Vqx2EpollWait(int epfd, struct epoll_event* events, int max_events, int timeout_ms);

/* EAP-FAST commands (96 and 97). Null buffers: ERR_INVALID_INPUT; inputs above 8192 bytes:
 * ERR_BUFFER_TOO_BIG, nothing sent. */
uint32_t Vqx2EapFastPacHs(uint32_t session, const uint8_t* data, uint32_t data_len, uint32_t value_a,
                          uint32_t value_b, uint32_t value_c, uint64_t value_d, const uint8_t block_p[48],
                          const uint8_t block_q[48], uint8_t result[56], uint32_t key_handle, uint64_t context);
uint32_t Vqx2EapFastExportSks(uint32_t session, uint32_t value_a, uint32_t value_b, uint32_t value_c,
                              const uint8_t block_p[48], const uint8_t block_q[48], uint8_t result[56],
                              uint32_t key_handle, uint64_t value_d, uint64_t context);

/* Audit-log records (88 bytes each, 1 to 6026 per request). Blocking: *count becomes the number
 * delivered. Non-blocking: ERR_REQUEST_PENDING with the request id stored; the records arrive in
 * `logs` when the request is polled and *count is left alone. */
#define VORLIN_AUDIT_RECORD_SIZE 88
#define VORLIN_AUDIT_MAX_RECORDS 6026
uint32_t Vqx2GetAuditLogsCommon(uint32_t session, uint32_t* count, uint8_t* logs, uint32_t* req_id,
                                int non_blocking);
uint32_t Vqx2GetAuditLogsNonBlocking(uint32_t session, uint32_t* count, uint8_t* logs, uint32_t* req_id);
/* The 256-byte signature block of the audit log. */
uint32_t Vqx2GetAuditLogSign(uint32_t session, uint8_t signature[256]);

/* Set-HSM-configuration argument: only type 1 with value 1 is accepted. */
typedef struct hsm_cfg_arg {
  uint32_t session;
  uint32_t cfg_type;
  uint32_t value;
} hsm_cfg_arg;
uint32_t validateSetHSMCfgInput(const hsm_cfg_arg* arg);

/* Unwrap-with-size checks (mechanisms 4240, 4241, 4242). 0 or ERR_INVALID_INPUT. */
uint32_t validate_sym_key_size_blob_size_no_template(uint32_t key_size, uint32_t mechanism, uint32_t blob_size);
uint32_t validateUnWrapKeyWithSizeInputs(int with_template, uint32_t key_type, uint32_t key_size,
                                         uint32_t modulus_bits, const uint8_t* tmpl, uint32_t template_len,
                                         uint8_t* class_out, uint32_t mechanism, uint32_t blob_size);

/* Duplicate detection over a 5-byte mask (zero at the start of a template): 0, RET_INVALID_INPUT
 * (129) for a repeat, ERR_INVALID_INPUT for a missing entry. */
#define VORLIN_DUP_MASK_SIZE 5
uint32_t template_validate_duplicate_attribute(const uint8_t* entry, uint32_t entry_len,
                                               uint8_t mask[VORLIN_DUP_MASK_SIZE]);
/* Key-attribute rules for public and private keys (op: the template operation code). */
uint32_t validate_public_key_attribute(const uint8_t* entry, uint32_t entry_len, uint32_t key_type, uint32_t op);
uint32_t validate_private_key_attribute(const uint8_t* entry, uint32_t entry_len, uint32_t key_type, uint32_t op);

/* Hexadecimal text (an optional "0x" prefix) to bytes: the count written, or -1. `out` must hold
 * length / 2 + 1 bytes. */
int hex2bin(const char* text, uint32_t length, uint8_t* out);

/* A boolean record of `type` appended at `at` from the key-attribute list (a one-byte value),
 * else from the fallback when use_fallback is nonzero; *count += 1 and *total += 10 when one is
 * written. The caller makes sure 10 bytes are free at `at`. */
void set_key_attribute_with_default_uint8(uint32_t type, uint8_t* at, uint32_t* count, uint32_t* total,
                                          key_attr_array* list, uint8_t use_fallback, uint8_t fallback);

/* Class and key type (first value byte of each record) of a template of `count` records within
 * `template_len` bytes; true when both were found. */
bool get_key_class_n_type(const uint8_t* tmpl, uint32_t template_len, uint32_t count, uint8_t* class_out,
                          uint8_t* key_type_out);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_TOOLS_H */
