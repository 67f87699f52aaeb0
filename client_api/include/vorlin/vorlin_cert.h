/* Certificate-authentication requests (command class 9). */
#ifndef VORLIN_CERT_H
#define VORLIN_CERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command class of the certificate-authentication requests and the sub-command (opcode) that
 * retrieves a certificate. */
#define VORLIN_CERT_COMMAND_TYPE 9u
#define VORLIN_CERT_GET 4u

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

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_CERT_H */
