/* Wire message layouts shared by every sender and receiver of HSM and daemon messages.
 *
 * These structures describe field names, widths and offsets. They are filled and read field by
 * field; bytes on the wire are produced and consumed only by the encoders and parsers of
 * vorlin/wire.hpp, never by copying a structure over a buffer.
 *
 * Byte order on the wire: the message header, the extended header, the request buffer and the
 * buffer descriptors are little-endian; command and reply records inside the data (such as
 * ResponseHeader) are big-endian. */
#ifndef VORLIN_WIRE_TYPES_H
#define VORLIN_WIRE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QYV_MSG_FIXED_SIZE 56u
#define HSM_REQUEST_BUFFER_SIZE 40u
#define HSM_REQ_DATA_SIZE 6u
#define EXTENDED_MSG_HDR_SIZE 12u
#define RESPONSE_HEADER_SIZE 16u
/* Maximum number of input buffers and of output buffers of one request. */
#define VORLIN_MAX_BUFFERS 32u

/* srv_flag bit: an extended header follows the message header. */
#define QYV_SRV_FLAG_EXTENDED 0x10u
/* op_flags bits of key-creating commands. */
#define QYV_OP_FLAG_TOKEN 0x01u
#define QYV_OP_FLAG_TOKEN_AND_SESSION 0x02u

/* Message types (msg_type). */
#define QYV_MSG_TYPE_MGMT 'V'
#define QYV_MSG_TYPE_CONTROL 'U'

typedef enum request_type {
  VORLIN_BLOCKING = 0,
  VORLIN_NON_BLOCKING = 1,
  VORLIN_SPEED = 2,
  VORLIN_KERNEL = 3
} request_type;

typedef enum DmaMode { VORLIN_DIRECT = 0, VORLIN_SCATTER_GATHER = 1 } DmaMode;

typedef enum HSM_VQX1_OPERATION_E {
  HSM_VQX1_OPERATION = 0,
  HSM_VQX1_TRANSLATE_PARTITION_INFO = 1,
  HSM_REQUEST_STATUS = 2,
  HSM_ALL_REQUEST_STATUS = 3,
  HSM_HEALTH_DUMP = 4,
  HSM_GET_FW_VERSION = 5,
  HSM_GET_DRIVER_STATE = 6,
  PARTITION_CERT_OP = 7,
  GET_DAEMON_VERSION = 8,
  HSM_QYV_SERVER_OPERATION = 9,
  CLUSTER_REQUEST_STATUS = 10,
  HSM_REGISTER_PROCESS = 15
} HSM_VQX1_OPERATION_E;

typedef enum extended_msg_type {
  EXTENDED_MSG_TYPE_INVALIE = 0,
  EXTENDED_MSG_TYPE_3DES_KEY_HANDLE = 1
} extended_msg_type;

/* The 56-byte header of every message. */
typedef struct qyv_msg_fixed {
  uint32_t status;
  uint32_t req_id;
  uint32_t sess_handle;
  uint32_t app_sess_handle;
  uint16_t in_len;
  uint16_t out_len;
  uint16_t opcode;
  uint16_t serv_pending_req;
  union {
    uint64_t link;
    uint64_t data;
  } pending_req;
  uint64_t inconnid;
  uint64_t op_ctx;
  uint8_t msg_type;
  uint8_t operation;
  union {
    uint8_t serveridx;
    uint8_t op_flags;
  } srv;
  uint8_t req_type;
  uint8_t e2e_msg;
  uint8_t srv_flag;
  uint16_t out_len2;
} qyv_msg_fixed;

/* The 40-byte parameter block at the start of a request body. */
typedef struct hsm_request_buffer {
  uint8_t dma_mode;
  uint8_t incnt;
  uint8_t outcnt;
  uint8_t attest;
  uint16_t param1;
  uint16_t param2;
  uint16_t dlen;
  uint16_t rlen;
  uint16_t command_type;
  uint16_t pad;
  uint32_t queue_id;
  uint32_t timeout;
  uint64_t ctx_ptr;
  uint64_t key_handle;
} hsm_request_buffer;

/* One 6-byte buffer descriptor per input and per output buffer. */
typedef struct hsm_req_data {
  uint8_t inout; /* 0 input, 1 output */
  uint8_t pad;
  uint16_t offset; /* used length as declared by the caller, 0 = not declared */
  uint16_t size;   /* full size of the buffer */
} hsm_req_data;

/* Fixed part of the extended header; msg_size bytes of message follow it. */
typedef struct extended_msg_t {
  uint16_t msg_type;
  uint16_t pad;
  uint32_t msg_size;
  uint32_t reserved;
} extended_msg_t;

/* 16-byte header at the start of most HSM reply payloads (big-endian on the wire). */
typedef struct ResponseHeader {
  uint32_t ulResponseCode;
  uint32_t ulFlags;
  uint32_t ulTotalSize;
  uint32_t ulBufferSize;
} ResponseHeader;

#ifdef __cplusplus
#define VORLIN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VORLIN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VORLIN_STATIC_ASSERT(sizeof(qyv_msg_fixed) == QYV_MSG_FIXED_SIZE, "qyv_msg_fixed is 56 bytes");
VORLIN_STATIC_ASSERT(offsetof(qyv_msg_fixed, pending_req) == 24, "pending_req at 24");
VORLIN_STATIC_ASSERT(offsetof(qyv_msg_fixed, msg_type) == 48, "msg_type at 48");
VORLIN_STATIC_ASSERT(offsetof(qyv_msg_fixed, out_len2) == 54, "out_len2 at 54");
VORLIN_STATIC_ASSERT(sizeof(hsm_request_buffer) == HSM_REQUEST_BUFFER_SIZE, "request buffer is 40 bytes");
VORLIN_STATIC_ASSERT(offsetof(hsm_request_buffer, queue_id) == 16, "queue_id at 16");
VORLIN_STATIC_ASSERT(offsetof(hsm_request_buffer, key_handle) == 32, "key_handle at 32");
VORLIN_STATIC_ASSERT(sizeof(hsm_req_data) == HSM_REQ_DATA_SIZE, "descriptor is 6 bytes");
VORLIN_STATIC_ASSERT(sizeof(extended_msg_t) == EXTENDED_MSG_HDR_SIZE, "extended header is 12 bytes");
VORLIN_STATIC_ASSERT(sizeof(ResponseHeader) == RESPONSE_HEADER_SIZE, "response header is 16 bytes");

/* msg_type of a request from the command_type of its descriptor. */
uint8_t vorlin_msg_type_for_command_type(uint32_t command_type);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_WIRE_TYPES_H */
