/* Certificate-authentication requests (command class 9). */
#ifndef VORLIN_CERT_H
#define VORLIN_CERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command class of the certificate-authentication requests and its sub-commands (opcodes). */
#define VORLIN_CERT_COMMAND_TYPE 9u
#define VORLIN_CERT_PEER_VERIFY 0u
#define VORLIN_CERT_SECURE_BOOT 1u
#define VORLIN_CERT_STORE 2u
#define VORLIN_CERT_REQUEST 3u
#define VORLIN_CERT_GET 4u
#define VORLIN_CERT_SOURCE_RANDOM 5u
#define VORLIN_CERT_VALIDATE 6u
/* param2 of a certificate store that rotates a certificate. */
#define VORLIN_CERT_ROTATE 255u

/* Certificate types: one bit each. 2 the HSM certificate, 4 the partition owner certificate,
 * 8 the partition certificate. */
#define VORLIN_CERT_TYPE_HSM 2u
#define VORLIN_CERT_TYPE_PARTITION_OWNER 4u
#define VORLIN_CERT_TYPE_PARTITION 8u

/* Reads the certificate of cert_type (1, 2, 4, 8, 16, 32 or 64; another type: RET_INVALID_INPUT)
 * into out, which holds *len bytes (null out or len: ERR_ARGUMENTS_BAD). The reply is a 4-byte
 * big-endian length and the certificate (PEM). On success *len is the certificate's length; a
 * length the HSM reports above the buffer gives ERR_BUFFER_TOO_SMALL and leaves *len alone.
 * Transport rule: the send result, else the status the HSM answered (a partition without that
 * certificate answers a non-zero status). */
uint32_t Vqx2GetCert(uint32_t handle, uint32_t cert_type, uint8_t* out, uint32_t* len);

/* Sub-command 0: verifies a peer certificate; *out_len in: capacity of out, out: the length the
 * HSM reports (ERR_BUFFER_TOO_SMALL when that is beyond the capacity). Full rule. */
uint32_t Vqx2CertAuthPeerCertVerify(uint32_t handle, const uint8_t* cert, uint32_t cert_len, uint8_t cert_type,
                                    uint8_t* out, uint32_t* out_len);
/* Sub-command 1. Full rule. */
uint32_t Vqx2CertAuthSecureBoot(uint32_t ignored, const uint8_t* data, uint32_t len);
/* Sub-command 2: stores a certificate of type 2, 4, 8, 32 or 64. Transport rule. */
uint32_t Vqx2StoreCert(uint32_t handle, uint32_t cert_type, const uint8_t* cert, uint32_t len);
/* Sub-command 2 with param2 255: rotates the certificate of type 32 or 4 (three parts and a word;
 * the request must fit 8192 bytes). Transport rule. */
uint32_t Vqx2RotateCert(uint32_t handle, uint32_t cert_type, const uint8_t* part1, uint32_t part1_len,
                        const uint8_t* part2, uint32_t part2_len, const uint8_t* part3, uint32_t part3_len,
                        uint32_t word);
/* Sub-command 3: a certificate request for subject 2 (HSM) or 8 (partition); *len as in
 * Vqx2GetCert. Transport rule. */
uint32_t Vqx2GetCertReq(uint32_t handle, uint32_t subject, uint8_t* out, uint32_t* len);
/* Sub-command 5: 64 bytes of the HSM's source of randomness. Transport rule. */
uint32_t Vqx2GetSourceRandom(uint32_t handle, uint32_t selector, uint8_t out[64]);
/* Sub-command 6: certificate validation; inputs and outputs as given (random 64 bytes, extra,
 * a 64-byte output, a second output with its length). Transport rule. */
uint32_t Vqx2ValidateCert(uint32_t handle, uint32_t selector, const uint8_t* cert, uint32_t cert_len,
                          const uint8_t* random, const uint8_t* extra, uint32_t extra_len, uint8_t* out64,
                          uint8_t* out2, uint32_t* out2_len);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_CERT_H */
