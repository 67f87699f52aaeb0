/* Quorum (M of N) tokens: get, inspect, approve, list, print and delete tokens, token time-outs
 * and the registration of a user's M-of-N key. Token functions carry the session handle as
 * given (device bits included). */
#ifndef VORLIN_TOKEN_H
#define VORLIN_TOKEN_H

#include <stdint.h>

#include "vorlin/vorlin_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The u suffix keeps size arithmetic unsigned: a uint16_t count is promoted to int and then
   converted, so 65535 * VORLIN_TOKEN_RECORD gives 5242800 with no signed step. */
#define VORLIN_TOKEN_RECORD 80u
/* A product with this constant needs 32 bits even when the count is a uint16_t: 300 * 289 is
   86700, past the 65535 a uint16_t can hold. */
#define VORLIN_TOKEN_APPROVAL 289u
#define VORLIN_TOKEN_APPROVAL_RESULT 4u

/* key_handle is 64 bits wide, so a caller that keeps it in a uint32_t loses the upper half. No
   length comes with user_name, unlike Vqx2RegisterMofNKeyCommon, where name_len accompanies it. */
uint32_t Vqx2GetTokenCommon(uint32_t session_handle, uint16_t service, uint64_t key_handle,
                            const char* user_name, uint8_t* token, uint32_t* token_len,
                            uint32_t flags, packet_info* info, uint32_t* req_id_out);
/* C linkage rules out overloading, so each parameter list needs a name of its own. This form has
   no info or req_id_out, while Vqx2GetToken2 takes the same list as the common form. */
uint32_t Vqx2GetToken(uint32_t session_handle, uint16_t service, uint64_t key_handle,
                      const char* user_name, uint8_t* token, uint32_t* token_len, uint32_t flags);
uint32_t Vqx2GetToken2(uint32_t session_handle, uint16_t service, uint64_t key_handle,
                       const char* user_name, uint8_t* token, uint32_t* token_len, uint32_t flags,
                       packet_info* info, uint32_t* req_id_out);

/* token_record arrives without a length, so the callee cannot tell how many bytes are readable;
   the caller must pass a complete record. */
uint32_t Vqx2GetTokenInfoCommon(uint32_t session_handle, const uint8_t* token_record,
                                uint8_t* reply, uint32_t* reply_len, packet_info* info,
                                uint32_t* req_id_out);
uint32_t Vqx2GetTokenInfo(uint32_t session_handle, const uint8_t* token_record, uint8_t* reply,
                          uint32_t* reply_len);
uint32_t Vqx2GetTokenInfo2(uint32_t session_handle, const uint8_t* token_record, uint8_t* reply,
                           uint32_t* reply_len, packet_info* info, uint32_t* req_id_out);

/* token_data_len and mode are neighbours of the same type, so exchanging them compiles without
   complaint. */
uint32_t Vqx2DeleteTokenCommon(uint32_t session_handle, const uint8_t* token_data,
                               uint32_t token_data_len, uint32_t mode, packet_info* info,
                               uint32_t* req_id_out);
uint32_t Vqx2DeleteToken(uint32_t session_handle, const uint8_t* token_data,
                         uint32_t token_data_len, uint32_t mode);
uint32_t Vqx2DeleteToken2(uint32_t session_handle, const uint8_t* token_data,
                          uint32_t token_data_len, uint32_t mode, packet_info* info,
                          uint32_t* req_id_out);

/* Both counts are uint16_t: a caller's 65537 arrives as 1 after conversion, so larger sets must be
   split before the call. The record and approval pointers share one type and carry no byte
   lengths, so only their position tells them apart. flags exists in this form alone; the three
   shorter-named variants give their callers no way to choose it. */
uint32_t Vqx2ApproveTokenCommon(uint32_t session_handle, const uint8_t* token_record,
                                uint16_t record_count, const uint8_t* token_records,
                                uint16_t approval_count, const uint8_t* approvals,
                                uint8_t* approval_results, packet_info* info,
                                uint32_t* req_id_out, uint32_t flags);
uint32_t Vqx2ApproveToken(uint32_t session_handle, const uint8_t* token_record,
                          uint16_t record_count, const uint8_t* token_records,
                          uint16_t approval_count, const uint8_t* approvals,
                          uint8_t* approval_results);
uint32_t Vqx2ApproveToken2(uint32_t session_handle, const uint8_t* token_record,
                           uint16_t record_count, const uint8_t* token_records,
                           uint16_t approval_count, const uint8_t* approvals,
                           uint8_t* approval_results, packet_info* info, uint32_t* req_id_out);
uint32_t Vqx2ApproveToken3(uint32_t session_handle, const uint8_t* token_record,
                           uint16_t record_count, const uint8_t* token_records,
                           uint16_t approval_count, const uint8_t* approvals,
                           uint8_t* approval_results, packet_info* info, uint32_t* req_id_out);

/* The variants expose different parts of this list. Vqx2ListTokens and Vqx2ListTokens2 offer
   neither start nor flags_out, Vqx2ListTokens3 offers both but no info or req_id_out, and
   Vqx2ListTokens4 offers start without flags_out. */
uint32_t Vqx2ListTokensCommon(uint32_t session_handle, uint32_t start, uint8_t* list,
                              uint32_t* size, uint32_t* count, uint32_t* flags_out,
                              packet_info* info, uint32_t* req_id_out);
uint32_t Vqx2ListTokens(uint32_t session_handle, uint8_t* list, uint32_t* size, uint32_t* count);
uint32_t Vqx2ListTokens2(uint32_t session_handle, uint8_t* list, uint32_t* size, uint32_t* count,
                         packet_info* info, uint32_t* req_id_out);
uint32_t Vqx2ListTokens3(uint32_t session_handle, uint32_t start, uint8_t* list, uint32_t* size,
                         uint32_t* count, uint32_t* flags_out);
uint32_t Vqx2ListTokens4(uint32_t session_handle, uint32_t start, uint8_t* list, uint32_t* size,
                         uint32_t* count, packet_info* info, uint32_t* req_id_out);

uint32_t Vqx2GetTokenTimeoutCommon(uint32_t session_handle, uint32_t* first, uint32_t* second,
                                   packet_info* info, uint32_t* req_id_out);
uint32_t Vqx2GetTokenTimeout(uint32_t session_handle, uint32_t* first, uint32_t* second);
uint32_t Vqx2GetTokenTimeout2(uint32_t session_handle, uint32_t* first, uint32_t* second,
                              packet_info* info, uint32_t* req_id_out);
/* The values are signed here but come back through uint32_t pointers in Vqx2GetTokenTimeoutCommon.
   A value read there fits int32_t only up to 2147483647, so check the range before passing it
   back. */
uint32_t Vqx2SetTokenTimeoutCommon(uint32_t session_handle, int32_t first, int32_t second,
                                   uint32_t flags, packet_info* info, uint32_t* req_id_out);
uint32_t Vqx2SetTokenTimeout(uint32_t session_handle, int32_t first, int32_t second,
                             uint32_t flags);
uint32_t Vqx2SetTokenTimeout2(uint32_t session_handle, int32_t first, int32_t second,
                              uint32_t flags, packet_info* info, uint32_t* req_id_out);

void Vqx2PrintToken(const uint8_t* token, uint32_t size, void* ignored);
/* start comes last here, whereas the list functions take it right after the session handle. With
   three uint32_t arguments in a row, a wrong order goes unnoticed by the compiler. */
void Vqx2PrintTokenInfo2(const uint8_t* data, uint32_t data_len, uint32_t count, uint32_t start);
/* Unlike the other print functions, this one returns a value, so a caller that must learn the
   outcome needs this form. */
uint32_t Vqx2PrintTokenInfo3(const uint8_t* data, uint32_t data_len, uint32_t count,
                             uint32_t start);
void Vqx2PrintTokenInfo(const uint8_t* data, uint32_t data_len, uint32_t count);

/* The name and the key each travel with a length, but pubkey_block and signature_block do not, so
   their extent has to be agreed between caller and callee. Both blocks have the same type; keep
   their order. */
uint32_t Vqx2RegisterMofNKeyCommon(uint32_t session_handle, uint32_t user_type,
                                   const char* user_name, uint32_t name_len,
                                   const uint8_t* public_key, uint32_t key_len,
                                   const uint8_t* pubkey_block, const uint8_t* signature_block,
                                   packet_info* info, uint32_t* req_id_out);
uint32_t Vqx2RegisterMofNKey(uint32_t session_handle, uint32_t user_type, const char* user_name,
                             uint32_t name_len, const uint8_t* public_key, uint32_t key_len,
                             const uint8_t* pubkey_block, const uint8_t* signature_block);
uint32_t Vqx2RegisterMofNKey2(uint32_t session_handle, uint32_t user_type, const char* user_name,
                              uint32_t name_len, const uint8_t* public_key, uint32_t key_len,
                              const uint8_t* pubkey_block, const uint8_t* signature_block,
                              packet_info* info, uint32_t* req_id_out);

#ifdef __cplusplus
}
#endif

#endif
