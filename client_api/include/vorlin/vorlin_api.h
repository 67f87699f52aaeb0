/* Request descriptor, packed-request hand-back and the send-path entry points of the client API.
 *
 * Every API function fills one api_request_desc and hands it to the send function of its build:
 * the packing build (library client_api_pack) packs it into a wire message and hands the message
 * back through packet_info; the other builds deliver it and write the reply into the output
 * buffers the descriptor names. */
#ifndef VORLIN_API_H
#define VORLIN_API_H

#include <stddef.h>
#include <stdint.h>

#include "vorlin/vorlin_result.h"
#include "vorlin/wire_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The request descriptor (1128 bytes). Zero-fill it, then fill it. Buffer addresses are stored as
 * 64-bit integers ((uint64_t)(uintptr_t)ptr). */
typedef struct api_request_desc {
  uint64_t inptr[VORLIN_MAX_BUFFERS];
  uint64_t outptr[VORLIN_MAX_BUFFERS];
  uint32_t insize[VORLIN_MAX_BUFFERS];
  uint32_t outsize[VORLIN_MAX_BUFFERS];
  uint32_t in_used[VORLIN_MAX_BUFFERS];
  uint32_t out_used[VORLIN_MAX_BUFFERS];
  uint16_t incnt;
  uint16_t outcnt;
  uint32_t dma_mode;
  uint16_t opcode;
  uint16_t param1;
  uint16_t param2;
  uint16_t dlen;
  uint16_t rlen;
  uint16_t reserved0;
  uint32_t req_type;
  uint16_t command_type;
  uint16_t reserved1;
  uint32_t queue_id;
  uint32_t sess_handle;
  uint32_t timeout;
  uint64_t ctx_ptr;
  uint8_t reserved2[8];
  uint32_t status;
  uint32_t req_id;
  uint8_t attest;
  uint8_t extra_info;
  uint8_t reserved3[6];
  uint64_t e2e_ptr1;
  uint64_t e2e_ptr2;
  uint64_t key_handle;
  uint64_t op_ctx;
} api_request_desc;

VORLIN_STATIC_ASSERT(sizeof(api_request_desc) == 1128, "api_request_desc is 1128 bytes");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, outptr) == 256, "outptr at 256");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, insize) == 512, "insize at 512");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, outsize) == 640, "outsize at 640");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, in_used) == 768, "in_used at 768");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, out_used) == 896, "out_used at 896");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, incnt) == 1024, "incnt at 1024");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, outcnt) == 1026, "outcnt at 1026");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, dma_mode) == 1028, "dma_mode at 1028");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, opcode) == 1032, "opcode at 1032");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, param1) == 1034, "param1 at 1034");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, param2) == 1036, "param2 at 1036");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, dlen) == 1038, "dlen at 1038");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, rlen) == 1040, "rlen at 1040");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, req_type) == 1044, "req_type at 1044");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, command_type) == 1048, "command_type at 1048");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, queue_id) == 1052, "queue_id at 1052");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, sess_handle) == 1056, "sess_handle at 1056");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, timeout) == 1060, "timeout at 1060");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, ctx_ptr) == 1064, "ctx_ptr at 1064");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, status) == 1080, "status at 1080");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, req_id) == 1084, "req_id at 1084");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, attest) == 1088, "attest at 1088");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, extra_info) == 1089, "extra_info at 1089");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, e2e_ptr1) == 1096, "e2e_ptr1 at 1096");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, e2e_ptr2) == 1104, "e2e_ptr2 at 1104");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, key_handle) == 1112, "key_handle at 1112");
VORLIN_STATIC_ASSERT(offsetof(api_request_desc, op_ctx) == 1120, "op_ctx at 1120");

/* A packed request handed back by the packing build. Zero-fill it before the call. Both buffers
 * come from the process heap; the caller owns them afterwards and releases them with
 * pzr_brennmoorvalex_cli_release_packet (which wipes them), or wipes and frees them itself. */
typedef struct packet_info {
  uint8_t* header_buf;  /* the 56-byte message header */
  uint8_t* payload_buf; /* the request body */
  size_t payload_len;   /* body length in bytes */
} packet_info;

/* Record of send operation 10 (CLUSTER_REQUEST_STATUS). */
typedef struct op_error_state {
  uint32_t node;
  uint32_t rc;
} op_error_state;

typedef struct cluster_status_record {
  uint32_t req_id;
  uint32_t status;
  op_error_state op_err[32];
} cluster_status_record;

/* The process-wide client identity. */
typedef struct cli_unique_info {
  uint16_t id16;
  uint64_t id64;
} cli_unique_info;

/* Key-creating opcodes: they consume the calling thread's token flags. */
#define VORLIN_KEY_CREATING_OPCODES 15, 23, 24, 25, 27, 69, 130, 155, 226, 241

/* The send function of this build. desc is the request descriptor for operations 0 and 1 (another
 * record for some operations); out is the packet_info for operations 0 and 1 (the sub-operation
 * record for operation 11). serveridx is ignored by the packing build. */
uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation, uint32_t req_type,
                                            uint8_t serveridx, void* out);

/* The packer behind pzr_brennmoorvalex_cli_send_daemon (same arguments minus serveridx). */
uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation, uint32_t req_type, void* out);

/* The second send entry (key information, sharing and tombstone deletion). */
uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t serveridx);

/* Wipes and frees both buffers of a packed request and clears the record. Null is accepted. */
void pzr_brennmoorvalex_cli_release_packet(packet_info* pkt);

/* Sets the calling thread's token flag for the next key-creating command (1 = token key). */
void update_thread_token_op(uint8_t is_token);

/* Client identity. */
uint32_t pzr_brennmoorvalex_cli_get_cli_unique_info(cli_unique_info* info);
uint32_t pzr_brennmoorvalex_cli_compare_cli_unique_info(const cli_unique_info* info);
uint32_t pzr_brennmoorvalex_cli_update_interface(const cli_unique_info* info);

/* Creates the per-thread table, or re-creates it (force, or after a fork). */
uint32_t pzr_brennmoorvalex_cli_recreate_threads_table(int force);

/* The library's own diagnostics (a refused argument, a failed step) go to standard error; a
 * program that keeps a log installs a sink that receives each one's text instead (null restores
 * standard error). The sink may be called from any thread. */
typedef void (*vorlin_diag_sink)(const char* text);
void vorlin_set_diag_sink(vorlin_diag_sink sink);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_API_H */
