/* Elliptic-curve requests: point addition, doubling and scalar multiplication on host values,
 * scalar multiplication by a private key on the HSM (ECDH), ECDSA and EdDSA (pure, pre-hashed and
 * with a context, RFC 8032) signatures and verifications.
 *
 * Curve values are big-endian byte strings of the curve's prime length L; on the wire each sits
 * in a buffer of the padded length T (L rounded up to 8). The host-value functions take L-byte
 * buffers; the cores and the WithLen members take buffers that already have T bytes.
 *
 * Curve identifiers: 0-4 P-192, P-224, P-256, P-384, P-521; the others in vorlin_ec_curve_lengths.
 * Identifiers 128-255 are single-coordinate curves (no y), 256-383 Edwards curves.
 *
 * Result rules as in vorlin_rsa.h: the status rule (send result, else the descriptor's status);
 * functions with a packet_info return the send result, or apply the status rule when called
 * without one. */
#ifndef VORLIN_EC_H
#define VORLIN_EC_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* EdDSA modes: pure, pre-hashed (64-byte SHA-512 of the message), any other value the context
 * form. */
#define VORLIN_EDDSA_PURE 0u
#define VORLIN_EDDSA_PREHASH 1u
#define VORLIN_EDDSA_CONTEXT 2u

/* Largest EdDSA message (less the context length). */
#define VORLIN_EDDSA_MAX_MESSAGE 16000u

/* The prime length and padded length of a curve identifier; 0 when the library does not know it. */
uint32_t vorlin_ec_curve_lengths(uint32_t curve, uint32_t* padded);

/* Point operations on host values (cores and members). */
uint32_t Vqx2PointAddcommon(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* prime,
                            uint16_t prime_len, const uint8_t* x1, uint16_t x1_len, const uint8_t* y1,
                            uint16_t y1_len, const uint8_t* x2, uint16_t x2_len, const uint8_t* y2, uint16_t y2_len,
                            uint8_t* rx, uint16_t rx_len, uint8_t* ry, uint16_t ry_len, uint32_t* req_id);
uint32_t Vqx2PointDoubleCommon(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* prime,
                               uint16_t prime_len, const uint8_t* x, uint16_t x_len, const uint8_t* y, uint16_t y_len,
                               uint8_t* rx, uint16_t rx_len, uint8_t* ry, uint16_t ry_len, uint32_t* req_id);
uint32_t Vqx2PointMulCommon(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* scalar,
                            uint16_t scalar_len, const uint8_t* prime, uint16_t prime_len, const uint8_t* x,
                            uint16_t x_len, const uint8_t* y, uint16_t y_len, uint8_t* rx, uint16_t rx_len,
                            uint8_t* ry, uint16_t ry_len, uint32_t* req_id);
uint32_t Vqx2PointAddWithLen(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* prime,
                             uint16_t prime_len, const uint8_t* x1, uint16_t x1_len, const uint8_t* y1,
                             uint16_t y1_len, const uint8_t* x2, uint16_t x2_len, const uint8_t* y2, uint16_t y2_len,
                             uint8_t* rx, uint16_t rx_len, uint8_t* ry, uint16_t ry_len, uint32_t* req_id);
uint32_t Vqx2PointDoubleWithLen(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* prime,
                                uint16_t prime_len, const uint8_t* x, uint16_t x_len, const uint8_t* y,
                                uint16_t y_len, uint8_t* rx, uint16_t rx_len, uint8_t* ry, uint16_t ry_len,
                                uint32_t* req_id);
uint32_t Vqx2PointMulWithLen(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* scalar,
                             uint16_t scalar_len, const uint8_t* prime, uint16_t prime_len, const uint8_t* x,
                             uint16_t x_len, const uint8_t* y, uint16_t y_len, uint8_t* rx, uint16_t rx_len,
                             uint8_t* ry, uint16_t ry_len, uint32_t* req_id);
uint32_t Vqx2PointAdd(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* prime,
                      const uint8_t* x1, const uint8_t* y1, const uint8_t* x2, const uint8_t* y2, uint8_t* rx,
                      uint8_t* ry, uint32_t* req_id);
uint32_t Vqx2PointDouble(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* prime,
                         const uint8_t* x, const uint8_t* y, uint8_t* rx, uint8_t* ry, uint32_t* req_id);
uint32_t Vqx2PointMul(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* scalar,
                      const uint8_t* prime, uint32_t unused, const uint8_t* x, const uint8_t* y, uint8_t* rx,
                      uint8_t* ry, uint32_t* req_id);

/* Scalar multiplication by the private key on the HSM (ECDH). */
uint32_t Vqx2PointMulWithScalarOnHSMCommon(uint32_t session_handle, uint32_t request_type, uint32_t curve,
                                           const uint8_t* prime, uint16_t prime_len, uint64_t key_handle,
                                           const uint8_t* x, uint16_t x_len, const uint8_t* y, uint16_t y_len,
                                           uint8_t* rx, uint16_t rx_len, uint8_t* ry, uint16_t ry_len,
                                           uint32_t* req_id, packet_info* info);
uint32_t Vqx2PointMulWithScalarOnHSM(uint32_t session_handle, uint32_t request_type, uint32_t curve,
                                     const uint8_t* prime, uint64_t key_handle, const uint8_t* x, const uint8_t* y,
                                     uint8_t* rx, uint8_t* ry, uint32_t* req_id, packet_info* info);
uint32_t Vqx2PointMulWithScalarOnHSMWithLen(uint32_t session_handle, uint32_t request_type, uint32_t curve,
                                            const uint8_t* prime, uint16_t prime_len, uint64_t key_handle,
                                            const uint8_t* x, uint16_t x_len, const uint8_t* y, uint16_t y_len,
                                            uint8_t* rx, uint16_t rx_len, uint8_t* ry, uint16_t ry_len,
                                            uint32_t* req_id);

/* ECDSA. A k of all zeros lets the HSM draw the nonce. r and s receive L bytes each. */
uint32_t Vqx2ECDSASign(uint32_t session_handle, uint32_t request_type, uint32_t curve, uint64_t key_handle,
                       const uint8_t* k, uint32_t k_len, const uint8_t* hash, uint32_t hash_len, uint8_t* r,
                       uint8_t* s, uint32_t* req_id);
/* *prime_len: the curve's prime length; 0 asks the HSM for it (the probe). */
uint32_t Vqx2ECDSASign2(uint32_t session_handle, uint32_t request_type, uint64_t key_handle, const uint8_t* k,
                        uint16_t* prime_len, const uint8_t* hash, uint16_t hash_len, uint8_t* r, uint8_t* s,
                        uint32_t* req_id, packet_info* info);
uint32_t Vqx2ECDSAVerify(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* public_x,
                         const uint8_t* public_y, const uint8_t* hash, uint32_t hash_len, const uint8_t* r,
                         const uint8_t* s, uint32_t* req_id);
uint32_t Vqx2EcdsaVerifyCommon(uint32_t session_handle, uint32_t request_type, uint16_t* prime_len,
                               uint64_t key_handle, const uint8_t* hash, uint16_t hash_len, const uint8_t* r,
                               const uint8_t* s, uint8_t partial, uint8_t probe, uint32_t* req_id, packet_info* info);
uint32_t Vqx2EcdsaGetPrimeLenAndVerify(uint32_t session_handle, uint32_t request_type, uint16_t* prime_len,
                                       uint64_t key_handle, const uint8_t* hash, uint16_t hash_len, const uint8_t* r,
                                       const uint8_t* s, uint8_t partial, uint32_t* req_id);
uint32_t Vqx2ECDSAVerify2(uint32_t session_handle, uint32_t request_type, uint16_t prime_len, uint64_t key_handle,
                          const uint8_t* hash, uint16_t hash_len, const uint8_t* r, const uint8_t* s, uint8_t partial,
                          uint32_t* req_id, packet_info* info);

/* EdDSA with the key on the HSM. *prime_len 0 asks for the prime length. */
uint32_t Vqx2EdDSASign(uint32_t session_handle, uint32_t request_type, uint16_t* prime_len, uint64_t key_handle,
                       uint32_t mode, const uint8_t* context, uint8_t context_len, const uint8_t* message,
                       uint16_t message_len, uint8_t* R, uint8_t* S, uint32_t* req_id);
uint32_t Vqx2EdDSAVerifyCommon(uint32_t session_handle, uint32_t request_type, uint32_t* prime_len,
                               uint64_t key_handle, uint32_t mode, const uint8_t* context, uint8_t context_len,
                               const uint8_t* message, uint16_t message_len, const uint8_t* signature,
                               const uint8_t* S, uint8_t probe, uint32_t* req_id);
uint32_t Vqx2EdDSAGetPrimeLenAndVerify(uint32_t session_handle, uint32_t request_type, uint32_t* prime_len,
                                       uint64_t key_handle, uint32_t mode, const uint8_t* context,
                                       uint8_t context_len, const uint8_t* message, uint16_t message_len,
                                       const uint8_t* signature, const uint8_t* S, uint32_t* req_id);
uint32_t Vqx2EdDSAVerifyWithKeyOnHSM(uint32_t session_handle, uint32_t request_type, uint32_t prime_len,
                                     uint64_t key_handle, uint32_t mode, const uint8_t* context, uint8_t context_len,
                                     const uint8_t* message, uint16_t message_len, const uint8_t* signature,
                                     const uint8_t* S, uint32_t* req_id);
/* EdDSA verification with a host public key (an Edwards curve). */
uint32_t Vqx2EdDSAVerify(uint32_t session_handle, uint32_t request_type, uint32_t curve, const uint8_t* public_key,
                         uint32_t mode, const uint8_t* context, uint8_t context_len, const uint8_t* message,
                         uint16_t message_len, const uint8_t* signature, const uint8_t* S, uint32_t* req_id);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_EC_H */
