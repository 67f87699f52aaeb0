/* Generic signature requests (QD_SIGN, QD_VERIFY: hash and sign or verify a message with a key
 * object under a PKCS#11 mechanism) and the attestation appendix of requests.
 *
 * The signature commands take no packet_info: they are sent through the build's send path
 * directly (the packing build refuses them with BRENNMOORVALEX_INVALID_MSG). Their result is the
 * send result, else the descriptor's status, else the reply's big-endian response code. */
#ifndef VORLIN_SIGN_H
#define VORLIN_SIGN_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest message (and signature plus message) the commands carry, counting the 40-byte command. */
#define VORLIN_SIGN_MAX_DATA 8192u
/* Size of the attestation appended to a reply, and the largest reply it may follow. */
#define VORLIN_ATTESTATION_SIZE 256u
#define VORLIN_ATTESTATION_MAX_REPLY 8744u

/* PKCS#11 mechanisms fixed by the members below. */
#define VORLIN_MECH_SHA1_RSA_PKCS 0x6u
#define VORLIN_MECH_DSA_SHA1 0x12u
#define VORLIN_MECH_ECDSA_SHA1 0x1042u

/* *signature_len: in the signature buffer's capacity, out (on 0 or RET_RESULT_SIZE) the
 * signature's length or the length needed. */
uint32_t Vqx2SignCommon(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                        uint8_t* signature, uint32_t* signature_len, uint64_t key_handle,
                        uint32_t mechanism, uint32_t flags);
uint32_t Vqx2Sign(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                  uint8_t* signature, uint32_t* signature_len, uint64_t key_handle, uint32_t mechanism);
uint32_t Vqx2Sign2(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                   uint8_t* signature, uint32_t* signature_len, uint64_t key_handle, uint32_t mechanism,
                   uint32_t flags);
uint32_t Vqx2RsaSign(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                     uint8_t* signature, uint32_t* signature_len, uint64_t key_handle);
uint32_t Vqx2DsaSign(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                     uint8_t* signature, uint32_t* signature_len, uint64_t key_handle);
uint32_t Vqx2EcdsaSign(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                       uint8_t* signature, uint32_t* signature_len, uint64_t key_handle);

/* The reply's response code says whether the signature verified. */
uint32_t Vqx2VerifyCommon(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                          const uint8_t* signature, uint32_t signature_len, uint64_t key_handle,
                          uint32_t mechanism, uint32_t flags);
uint32_t Vqx2Verify(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                    const uint8_t* signature, uint32_t signature_len, uint64_t key_handle,
                    uint32_t mechanism);
uint32_t Vqx2Verify2(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                     const uint8_t* signature, uint32_t signature_len, uint64_t key_handle,
                     uint32_t mechanism, uint32_t flags);
uint32_t Vqx2RsaVerify(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                       const uint8_t* signature, uint32_t signature_len, uint64_t key_handle);
uint32_t Vqx2DsaVerify(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                       const uint8_t* signature, uint32_t signature_len, uint64_t key_handle);
uint32_t Vqx2EcdsaVerify(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                         const uint8_t* signature, uint32_t signature_len, uint64_t key_handle);

/* Sends a filled request descriptor with one more output of VORLIN_ATTESTATION_SIZE bytes at
 * attestation + R (R = the descriptor's rlen) and the attest flag set. Whatever the send
 * returns, the request's outputs (at most R bytes, in order) are then copied to the start of
 * `attestation`, so it holds the whole output followed by the attestation, and *attestation_len
 * becomes R + VORLIN_ATTESTATION_SIZE. Every output buffer must therefore be initialised by the
 * caller: its bytes reach the attestation buffer even when the send fails.
 * Returns the send result (the caller applies its own result rule), or ERR_INVALID_INPUT (absent
 * argument, no room for one more output), ERR_BUFFER_TOO_SMALL (capacity below R + 256),
 * ERR_BUFFER_TOO_BIG (R above VORLIN_ATTESTATION_MAX_REPLY) before anything is sent. */
uint32_t appendAttestation(api_request_desc* desc, uint8_t* attestation, uint32_t* attestation_len);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_SIGN_H */
