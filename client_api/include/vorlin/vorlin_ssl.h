/* TLS offload: handshakes, Finished messages, session resumption and record protection computed
 * inside an HSM context, so that the connection's secrets never leave the HSM.
 *
 * Every operation checks its arguments, builds one request and sends it. Arguments 1-3 are always
 * the handle (bits 30-31 device, 0-29 session), the request type (0 blocking; any other value is
 * sent non-blocking and needs a request-id pointer) and the context handle of a context allocated
 * beforehand (non-zero, a multiple of 8, of 16 when its top bit is set). Each returns 0 or a
 * result code and writes the request id to its last argument when that is non-null.
 *
 * Finished outputs: for each side either its encrypted Finished record (EC / ES) or its Finished
 * message in clear (C / S) must be given; all four give both forms. A side with neither is refused
 * with ERR_ARGUMENTS_BAD. Master-secret buffers are 48 bytes and may be null.
 *
 * Pre-master secrets of the versions up to VORLIN_SSL_VER_DTLS_POST_RFC travel as two PRF halves
 * in a 512-byte area: longer ones are refused with ERR_ILLEGAL_INPUT_LENGTH. */
#ifndef VORLIN_SSL_H
#define VORLIN_SSL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ciphers. */
#define VORLIN_SSL_AES_GCM_128 4u
#define VORLIN_SSL_AES_128 5u
#define VORLIN_SSL_AES_GCM_256 6u
#define VORLIN_SSL_AES_256 7u
#define VORLIN_SSL_RC4_128 8u
#define VORLIN_SSL_RC4_EXPORT_40 9u
#define VORLIN_SSL_RC4_EXPORT_56 11u
#define VORLIN_SSL_DES 12u
#define VORLIN_SSL_DES_EXPORT_40 13u
#define VORLIN_SSL_DES3_192 14u
#define VORLIN_SSL_DES_EXPORT_56 15u

/* Suite and handshake hashes. */
#define VORLIN_SSL_MD5 1u
#define VORLIN_SSL_SHA1 2u
#define VORLIN_SSL_SHA256 3u
#define VORLIN_SSL_SHA384 4u
#define VORLIN_SSL_SHA512 5u
#define VORLIN_SSL_SHA224 6u

/* Protocol versions. */
#define VORLIN_SSL_VER_TLS 0u
#define VORLIN_SSL_VER3_0 1u
#define VORLIN_SSL_VER_DTLS 1024u
#define VORLIN_SSL_VER_TLS1_1 1025u
#define VORLIN_SSL_VER_DTLS_POST_RFC 2048u
#define VORLIN_SSL_VER_TLS1_2 2049u
#define VORLIN_SSL_VER_DTLS1_2 3072u

/* Roles. */
#define VORLIN_SSL_SERVER 0u
#define VORLIN_SSL_CLIENT 1u

/* Curves of the ECDH operations. */
#define VORLIN_SSL_P192 0u
#define VORLIN_SSL_P224 1u
#define VORLIN_SSL_P256 2u
#define VORLIN_SSL_P384 3u
#define VORLIN_SSL_P521 4u
#define VORLIN_SSL_SECP256K1 5u

/* Record content types. */
#define VORLIN_SSL_CHANGE_CIPHER_SPEC 0u
#define VORLIN_SSL_ALERT 1u
#define VORLIN_SSL_HANDSHAKE 2u
#define VORLIN_SSL_APP_DATA 3u

/* Largest record payload (encryption) or record (decryption). */
#define VORLIN_SSL_MAX_RECORD 0x4400u

uint32_t Vqx2RsaServerFull(uint32_t handle, uint32_t req_type, uint64_t context, const uint64_t* key_handle,
                           uint32_t cipher, uint32_t hash, uint32_t version, uint16_t modulus_len,
                           const uint8_t* enc_pre_master, const uint8_t* client_random,
                           const uint8_t* server_random, const uint8_t* client_dtls_state,
                           const uint8_t* client_seq, const uint8_t* client_iv, const uint8_t* server_dtls_state,
                           const uint8_t* server_seq, const uint8_t* server_iv, uint16_t handshake_len,
                           const uint8_t* handshake, uint8_t* enc_client_finished, uint8_t* enc_server_finished,
                           uint8_t* client_finished, uint8_t* server_finished, uint8_t* master_secret,
                           uint32_t* req_id);

uint32_t Vqx2OtherFull(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                       uint32_t version, uint32_t role, uint16_t pre_master_len, const uint8_t* pre_master,
                       const uint8_t* client_random, const uint8_t* server_random,
                       const uint8_t* client_dtls_state, const uint8_t* client_seq, const uint8_t* client_iv,
                       const uint8_t* server_dtls_state, const uint8_t* server_seq, const uint8_t* server_iv,
                       uint16_t handshake_len, const uint8_t* handshake, uint8_t* enc_client_finished,
                       uint8_t* enc_server_finished, uint8_t* client_finished, uint8_t* server_finished,
                       uint8_t* master_secret, uint32_t* req_id);

uint32_t Vqx2ECDHFull(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                      uint32_t version, uint32_t role, uint32_t curve, const uint8_t* prime, uint64_t key_handle,
                      const uint8_t* peer_x, const uint8_t* peer_y, const uint8_t* base_x, const uint8_t* base_y,
                      const uint8_t* client_random, const uint8_t* server_random,
                      const uint8_t* client_dtls_state, const uint8_t* client_seq, const uint8_t* client_iv,
                      const uint8_t* server_dtls_state, const uint8_t* server_seq, const uint8_t* server_iv,
                      uint16_t handshake_len, const uint8_t* handshake, uint8_t* eph_x, uint8_t* eph_y,
                      uint8_t* enc_client_finished, uint8_t* enc_server_finished, uint8_t* client_finished,
                      uint8_t* server_finished, uint8_t* master_secret, uint32_t* req_id);

uint32_t Vqx2RsaServerVerify(uint32_t handle, uint32_t req_type, uint64_t context, const uint64_t* key_handle,
                             uint32_t cipher, uint32_t hash, uint32_t handshake_hash, uint32_t version,
                             uint16_t modulus_len, const uint8_t* enc_pre_master, const uint8_t* client_random,
                             const uint8_t* server_random, uint16_t handshake_len, const uint8_t* handshake,
                             uint8_t* digest, uint8_t* master_secret, uint32_t* req_id);

uint32_t Vqx2OtherVerify(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                         uint32_t handshake_hash, uint32_t version, uint16_t pre_master_len,
                         const uint8_t* pre_master, const uint8_t* client_random, const uint8_t* server_random,
                         uint16_t handshake_len, const uint8_t* handshake, uint8_t* digest, uint8_t* master_secret,
                         uint32_t* req_id);

uint32_t Vqx2ECDHVerify(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                        uint32_t handshake_hash, uint32_t version, uint32_t curve, const uint8_t* prime,
                        uint64_t key_handle, const uint8_t* peer_x, const uint8_t* peer_y, const uint8_t* base_x,
                        const uint8_t* base_y, const uint8_t* client_random, const uint8_t* server_random,
                        uint16_t handshake_len, const uint8_t* handshake, uint8_t* eph_x, uint8_t* eph_y,
                        uint8_t* digest, uint8_t* master_secret, uint32_t* req_id);

uint32_t Vqx2FinishedFinish(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                            uint32_t version, uint32_t role, const uint8_t* client_dtls_state,
                            const uint8_t* client_seq, const uint8_t* client_iv, const uint8_t* server_dtls_state,
                            const uint8_t* server_seq, const uint8_t* server_iv, uint16_t handshake_len,
                            const uint8_t* handshake, uint8_t* enc_client_finished, uint8_t* enc_server_finished,
                            uint8_t* client_finished, uint8_t* server_finished, uint32_t* req_id);

uint32_t Vqx2Resume(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                    uint32_t version, uint32_t role, const uint8_t* client_random, const uint8_t* server_random,
                    const uint8_t* master_secret, const uint8_t* client_dtls_state, const uint8_t* client_seq,
                    const uint8_t* client_iv, const uint8_t* server_dtls_state, const uint8_t* server_seq,
                    const uint8_t* server_iv, uint16_t handshake_len, const uint8_t* handshake,
                    uint8_t* enc_client_finished, uint8_t* enc_server_finished, uint8_t* client_finished,
                    uint8_t* server_finished, uint32_t* req_id);

/* Protects one record; *protected_len receives the size of the protected record (with its
 * explicit IV) before the request is sent. */
uint32_t Vqx2EncryptRecord(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                           uint32_t version, uint32_t role, uint8_t content_type, uint16_t extra_pad_blocks,
                           const uint8_t* seq, const uint8_t* iv, uint16_t payload_len, const uint8_t* payload,
                           uint16_t* protected_len, uint8_t* out, uint32_t* req_id);

/* Unprotects one record into out (record_len bytes). For block ciphers the padding is checked
 * here (in constant time); a bad pad, or a record too short for its MAC and pad, gives
 * ERR_BAD_RECORD with *plain_len 0. */
uint32_t Vqx2DecryptRecord(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                           uint32_t version, uint32_t role, uint32_t content_type, const uint8_t* seq,
                           const uint8_t* iv, uint16_t record_len, const uint8_t* record, uint16_t* plain_len,
                           uint8_t* out, uint32_t* req_id);

#ifdef __cplusplus
}

#include <cstddef>
#include <span>

namespace vorlin::ssl {
// Explicit IV bytes of a cipher, -1 for a refused cipher.
int get_ssl_explicit_iv_length(uint32_t cipher);
// True for the GCM ciphers.
bool get_cipher_mode(uint32_t cipher);
// Digest size of a suite hash (1..6), 0 otherwise.
uint32_t get_hash_size(uint32_t hash);
// Finished message size with its header, 0 for an unknown version.
uint32_t get_finished_size(uint32_t version);
// Coordinate length of a curve, 0 for an unknown one.
uint32_t get_prime_length(uint32_t curve);
// Protected size of a payload of len bytes with mac bytes and extra padding blocks (16 bits).
uint16_t get_record_size(uint32_t cipher, uint32_t len, uint32_t mac, uint32_t extra_blocks);
// Initial hash value (big-endian) of SHA-384, SHA-512 and SHA-224; empty for other hashes.
std::span<const uint8_t> get_sha2_iv(uint32_t hash);
// Offset of the key and sequence state inside the context (direction 1 encrypt, 0 decrypt).
uint32_t get_context_offset(uint32_t direction, uint32_t role, uint32_t version, uint32_t cipher);
}  // namespace vorlin::ssl
#endif

#endif
