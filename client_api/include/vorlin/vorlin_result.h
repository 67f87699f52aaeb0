/* Result codes, their texts, and the small classifiers and helpers of the same module. */
#ifndef VORLIN_RESULT_H
#define VORLIN_RESULT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every named result code. Values are 32-bit unsigned on the wire and in every API result. */
typedef enum HSMReturnValue {
#define VQX_CODE(name, value, text) name = value,
#define VQX_TEXT(value, text)
#include "vorlin/result_codes.def"
#undef VQX_CODE
#undef VQX_TEXT
  VORLIN_RESULT_CODE_END_ = 0x7FFFFFFF
} HSMReturnValue;

/* Text of every code no row names. */
#define VQX2_FALLBACK_TEXT "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode"

/* Text for a result code: a constant, NUL-terminated text with static lifetime; never null. */
const char* Vqx2ResultAsString(uint32_t code);

/* 1 for the client-to-daemon transport and daemon codes (except the server-critical state), else 0. */
int brennmoorvalex_error_code(uint32_t code);

/* Whether a command of this message type and opcode is a cluster-wide (replicated) operation. */
bool is_valid_ha_op(char msg_type, uint16_t opcode, uint32_t flags, uint32_t count);

/* Whether code is the "incomplete" outcome of a replicated key or token operation. */
bool is_valid_cluster_ha_op_response(uint16_t opcode, uint32_t code);

/* Whether flags is 0, 1, 2 or 4. */
bool is_valid_sm_flags(uint32_t flags);

/* Name of a quorum service, or "Unsupported Service id". */
const char* get_service_name_by_id(uint32_t id);

/* Writes n bytes as upper-case hexadecimal and a NUL into out (size bytes). 0, or RET_INVALID_INPUT
 * (0x81) after printing a line when in or out is null or out is shorter than 2n + 1. */
uint32_t byte2hex(const uint8_t* in, char* out, uint32_t n, uint32_t size);

/* Prints title, the bytes 16 to a line with their offsets, and the title again. */
void hex_dump(const char* title, const uint8_t* data, uint32_t len);

/* Local HSM device nodes, index 0 to 3. */
uint32_t CspInitialize(int32_t dev);
uint32_t CspShutdown(int32_t dev);
uint32_t CspDebug(void* block, int32_t dev);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_RESULT_H */
