/* RSA requests: PKCS#1 v1.5 encryption, decryption, signature recovery and verification, OAEP,
 * PSS, modular exponentiation with host operands and raw RSA operations with a key on the HSM.
 *
 * Conventions: the key handle travels as an 8-byte big-endian input ahead of the data and in the
 * descriptor's key_handle; big numbers are big-endian byte strings; request type 0 is blocking,
 * 1 non-blocking. Opcodes are major | minor << 8 | the DMA bit: major 4 for modulus lengths 17 to
 * 128, 2 for 129 to 512.
 *
 * Result forms:
 *  - functions with a packet_info return the send result unchanged (in the builds that receive
 *    replies, a call without a packet_info falls back to the status rule, so a failed
 *    verification is never read as success);
 *  - the status-returning functions return the send result, else the descriptor's status;
 *  - the length-prefixed forms also read the reply's big-endian 16-bit length from the first
 *    two bytes of the caller's length variable into the whole variable on 0 or RET_RESULT_SIZE.
 *
 * Context mode (1): the decrypted message stays in the HSM context whose handle is the u64 at
 * the result pointer (command_type 7); nothing is returned. */
#ifndef VORLIN_RSA_H
#define VORLIN_RSA_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block types (RsaBlockType). */
#define VORLIN_RSA_BT1 0u  /* private-key padding (signatures) */
#define VORLIN_RSA_BT2 1u  /* public-key encryption padding */
#define VORLIN_RSA_OAEP 2u
#define VORLIN_RSA_PSS 3u

/* Raw operation modes of Vqx2ModExpWithKeyOnHSMCommon. */
#define VORLIN_RSA_RAW_OP 0x8000u
#define VORLIN_RSA_RAW_VERIFY_RECOVER 0x8800u
#define VORLIN_RSA_RAW_SIGN_RECOVER 0x9000u
#define VORLIN_RSA_RAW_PUBLIC 0xA000u
#define VORLIN_RSA_RAW_PRIVATE 0xC000u

/* Largest recovered block the PSS verification members receive into. */
#define VORLIN_PSS_VERIFY_AREA 520u

/* PKCS#1 v1.5, status-returning. */
uint32_t Vqx2Pkcs1v15Enc(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                         uint16_t modulus_len, uint16_t data_len, const uint8_t* data, uint8_t* result,
                         uint32_t* req_id);
uint32_t Vqx2Pkcs1v15CrtEnc(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                            uint32_t block_type, uint16_t modulus_len, uint16_t data_len, const uint8_t* data,
                            uint8_t* result, uint32_t* req_id);
uint32_t Vqx2Pkcs1v15Dec(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                         uint16_t modulus_len, const uint8_t* input, uint8_t* result, uint32_t context_mode,
                         uint16_t* length, uint32_t* req_id);
uint32_t Vqx2Pkcs1v15CrtDec(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                            uint32_t block_type, uint16_t modulus_len, const uint8_t* input, uint8_t* result,
                            uint32_t context_mode, uint16_t* length, uint32_t* req_id);

/* PKCS#1 v1.5 padding with a packet (length-prefixed reply). */
uint32_t Vqx2Pkcs1v15EncCommon(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                               uint32_t block_type, uint8_t crt, uint8_t recover, uint16_t data_len,
                               const uint8_t* data, uint8_t* result, uint64_t* length, uint32_t* req_id,
                               packet_info* info);
uint32_t Vqx2Pkcs1v15Enc2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                          uint16_t data_len, const uint8_t* data, uint8_t* result, uint64_t* length,
                          uint32_t* req_id, packet_info* info);
uint32_t Vqx2Pkcs1v15CrtEnc2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                             uint32_t block_type, uint16_t data_len, const uint8_t* data, uint8_t* result,
                             uint64_t* length, uint32_t* req_id, packet_info* info);
uint32_t Vqx2Pkcs1v15SignRecover(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                 uint32_t block_type, uint8_t crt, uint8_t recover, uint16_t data_len,
                                 const uint8_t* data, uint8_t* result, uint64_t* length, uint32_t* req_id);

/* PKCS#1 v1.5 padding removal with a packet. */
uint32_t Vqx2Pkcs1v15Dec2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                          uint16_t modulus_len, const uint8_t* input, uint8_t* result, uint32_t context_mode,
                          uint16_t* length, uint32_t* req_id, packet_info* info);
/* mode: 0 decryption, 1 signature recovery, 2 verification (against the comparison data). */
uint32_t Vqx2Pkcs1v15DecCommon(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                               uint32_t block_type, uint32_t mode, uint8_t crt, uint16_t modulus_len,
                               const uint8_t* input, uint16_t compare_len, const uint8_t* compare,
                               uint32_t context_mode, uint8_t* result, uint64_t* length, uint32_t* req_id,
                               packet_info* info);
uint32_t Vqx2Pkcs1v15CrtDec2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                             uint32_t block_type, uint16_t modulus_len, const uint8_t* input, uint8_t* result,
                             uint32_t context_mode, uint64_t* length, uint32_t* req_id, packet_info* info);
uint32_t Vqx2Pkcs1v15Verify(uint32_t session_handle, uint32_t request_type, uint8_t crt, uint64_t key_handle,
                            uint16_t modulus_len, uint16_t data_len, const uint8_t* data, const uint8_t* signature,
                            uint32_t* req_id);
uint32_t Vqx2Pkcs1v15VerifyRecover(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                   uint32_t block_type, uint8_t crt, uint16_t modulus_len, const uint8_t* input,
                                   uint8_t* result, uint32_t context_mode, uint64_t* length, uint32_t* req_id);

/* OAEP (one hash for the data and MGF1, no label). */
uint32_t Vqx2Pkcs1v22Enc(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                         uint32_t hash, uint8_t crt, uint16_t modulus_len, uint16_t data_len, const uint8_t* data,
                         uint8_t* result, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22Enc2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                          uint32_t hash, uint8_t crt, uint16_t data_len, const uint8_t* data, uint8_t* result,
                          uint64_t* length, uint32_t* req_id, packet_info* info);
/* Reply: the message in the first modulus_len - 4 bytes of result, its length (4 bytes, as the
 * HSM writes them) at *length. */
uint32_t Vqx2Pkcs1v22Dec(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                         uint32_t hash, uint8_t crt, uint16_t modulus_len, const uint8_t* input, uint8_t* result,
                         uint32_t* length, uint32_t context_mode, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22Dec2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                          uint32_t hash, uint8_t crt, uint16_t modulus_len, const uint8_t* input, uint8_t* result,
                          uint64_t* length, uint32_t context_mode, uint32_t* req_id, packet_info* info);

/* PSS. */
uint32_t Vqx2Pkcs1v22Sign(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                          uint32_t hash, uint8_t crt, uint16_t modulus_len, uint16_t hash_len,
                          const uint8_t* hash_data, uint8_t* signature, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22SignCommon(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                uint32_t block_type, uint32_t hash, uint8_t crt, uint16_t hash_len,
                                const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len, uint8_t* signature,
                                uint64_t* length, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22Sign2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint32_t block_type,
                           uint32_t hash, uint8_t crt, uint16_t hash_len, const uint8_t* hash_data,
                           uint8_t* signature, uint64_t* length, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22SignWithSalt(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                  uint32_t block_type, uint32_t hash, uint8_t crt, uint16_t hash_len,
                                  const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len,
                                  uint8_t* signature, uint64_t* length, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22Verify(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                            uint32_t block_type, uint32_t hash, uint16_t modulus_len, uint16_t hash_len,
                            const uint8_t* hash_data, const uint8_t* signature, uint8_t* result, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22VerifyCommon(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                  uint32_t block_type, uint32_t hash, uint16_t signature_len, uint16_t hash_len,
                                  const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len,
                                  const uint8_t* signature, uint8_t* result, uint64_t* length, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22Verify2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                             uint32_t block_type, uint32_t hash, uint16_t signature_len, uint16_t hash_len,
                             const uint8_t* hash_data, const uint8_t* signature, uint8_t* result, uint64_t* length,
                             uint32_t* req_id);
/* Blocking only; a signature longer than VORLIN_PSS_VERIFY_AREA is refused (ERR_ARGUMENTS_BAD). */
uint32_t Vqx2Pkcs1v22VerifyWithSalt(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                    uint32_t block_type, uint32_t hash, uint16_t signature_len, uint16_t hash_len,
                                    const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len,
                                    const uint8_t* signature, uint32_t* req_id);
uint32_t Vqx2Pkcs1v22VerifyWithSalt2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                     uint32_t block_type, uint32_t hash, uint16_t hash_len, const uint8_t* hash_data,
                                     uint8_t salt_flag, uint32_t salt_len, const uint8_t* signature,
                                     uint16_t signature_len, uint32_t* req_id);

/* Modular exponentiation with host operands: result = base ^ exponent mod modulus. */
uint32_t Vqx2ModExp(uint32_t session_handle, uint32_t request_type, uint16_t base_len, const uint8_t* base,
                    uint16_t exponent_len, const uint8_t* exponent, uint16_t modulus_len, const uint8_t* modulus,
                    uint8_t* result, uint32_t* req_id);
uint32_t Vqx2ModExpCrt(uint32_t session_handle, uint32_t request_type, uint16_t base_len, const uint8_t* base,
                       uint16_t exponent_len, const uint8_t* exponent, uint16_t modulus_len, const uint8_t* modulus,
                       uint8_t* result, uint32_t* req_id);
/* The RSA operation of the named key (public or private) on the data. */
uint32_t Vqx2ModExpWithKeyOnHSM(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, uint8_t crt,
                                uint16_t data_len, const uint8_t* data, uint16_t modulus_len, uint8_t* result,
                                uint32_t* req_id, packet_info* info);
/* Raw operation by mode (VORLIN_RSA_RAW_*); *length: in the result's size, out the result's
 * length (on 0 or RET_RESULT_SIZE). */
uint32_t Vqx2ModExpWithKeyOnHSMCommon(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                      uint8_t crt, uint16_t op_mode, uint16_t data_len, const uint8_t* data,
                                      uint16_t* length, uint8_t* result, uint32_t* req_id);
uint32_t Vqx2RawRSAPubOpWithKeyOnHSM(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                     uint8_t crt, uint8_t mode_flag, uint16_t data_len, const uint8_t* data,
                                     uint16_t* length, uint8_t* result, uint32_t* req_id);
uint32_t Vqx2RawRSAPrivOpWithKeyOnHSM(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                      uint8_t crt, uint8_t mode_flag, uint16_t data_len, const uint8_t* data,
                                      uint16_t* length, uint8_t* result, uint32_t* req_id);
uint32_t Vqx2RawRSASignRecoveryWithKeyOnHSM(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                            uint8_t crt, uint16_t data_len, const uint8_t* data, uint16_t* length,
                                            uint8_t* result, uint32_t* req_id);
uint32_t Vqx2RawRSAVerifyRecoveryWithKeyOnHSM(uint32_t session_handle, uint32_t request_type, uint64_t key_handle,
                                              uint8_t crt, uint16_t data_len, const uint8_t* data, uint16_t* length,
                                              uint8_t* result, uint32_t* req_id);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_RSA_H */
