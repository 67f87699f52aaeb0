/* Symmetric cryptography on the HSM: AES (ECB, CBC, counter mode, GCM, CCM), Triple-DES, RC4
 * through an HSM-side context, end-to-end record submission; digests, HMAC and CMAC, SHA-3 and
 * SHAKE, random numbers and the HSM's DRBG; streamed AES-GCM and decrypt-and-re-encrypt.
 *
 * Nothing is computed on the host: each function checks its arguments, describes one command and
 * hands it to the build's send function. Packing forms end in a packet_info argument: with one
 * they return the send result and read nothing back; called without one (the tools do) they
 * report like the direct forms: the request identifier is stored, then the send result, else the
 * descriptor's status is returned (so a refused MAC or tag is not read as success). Contexts are
 * allocated and freed with Vqx2AllocContext3 / Vqx2FreeContext3 (vorlin_session.h). */
#ifndef VORLIN_SYM_H
#define VORLIN_SYM_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cipher modes (CipherMode). */
enum { VORLIN_CBC = 0, VORLIN_CFB = 1, VORLIN_ECB = 2, VORLIN_GCM = 3, VORLIN_CCM = 4, VORLIN_GMAC = 15 };

/* Hash selectors (HashType). */
enum {
  /* Negative, which is why the functions below take hash_type as a signed int32_t. An unsigned
     copy would turn it into 4294967295. */
  UNSUPPORTED_HASH = -1,
  /* Types 1 to 6 carry the same numbers as the VORLIN_SSL_ hash constants of vorlin_ssl.h, so
     renumbering them here would break that match. The order is not by digest size: SHA-224 is 6,
     after SHA-512, so sizes must come from vorlin_digest_size and not from comparing selectors. */
  MD5_TYPE = 1,
  SHA1_TYPE = 2,
  SHA256_TYPE = 3,
  SHA384_TYPE = 4,
  SHA512_TYPE = 5,
  SHA224_TYPE = 6,
  /* A MAC selector that sits among the hashes. It lies inside the range 1 to 11 for which
     vorlin_digest_size gives a size, and a full AES-CMAC is one AES block, 16 bytes. */
  AESCMAC_TYPE = 7,
  SHA3_256_TYPE = 8,
  SHA3_384_TYPE = 9,
  SHA3_512_TYPE = 10,
  SHA3_224_TYPE = 11,
  /* The SHAKE functions have no fixed output length, so vorlin_digest_size gives 0 for 12 and 13.
     A result of 0 therefore does not prove that a selector is unknown. */
  SHAKE_128_TYPE = 12,
  SHAKE_256_TYPE = 13
};

/* Symmetric-cipher minor opcodes (major 0x0E). */
enum {
  /* RC4 needs one opcode for both directions, because encrypting and decrypting are the same XOR
     with the key stream. */
  RC4_ENC_DEC = 0x00,
  /* From here to AES_GCM_DEC the opcodes come in pairs whose low bit is the direction: even
     encrypts, odd decrypts, as in 0x06 and 0x07 for AES. A new pair has to keep this if code
     relies on the bit. */
  DES3_ENC = 0x04,
  DES3_DEC = 0x05,
  AES_ENC = 0x06,
  AES_DEC = 0x07,
  AES_GCM_ENC = 0x08,
  AES_GCM_DEC = 0x09,
  /* Differs from RC4_ENC_DEC in bit 0x20 alone, and so stays clear of the even and odd pairs
     above. */
  RC4_ENC_DEC_WITH_CTX_UPDATE = 0x20
};

/* 0x7FF0 is 32752 bytes, the largest multiple of 16 below 0x8000. It holds 2047 AES blocks or 4094
   DES blocks, so cutting long data at this size splits no block, and the value fits the uint16_t
   length arguments. */
#define VORLIN_SYM_MAX_DATA 0x7FF0u
/* This number and the next belong to different command types, so a number identifies a command
   only together with its type. */
#define VORLIN_QD_FIPS_RAND 5u /* command_type 2 */
/* 277 does not fit in 8 bits, so a variable that holds this number must be at least 16 bits wide. */
#define VORLIN_QD_SHA3 277u    /* command_type 0 */

/* Digest size of a hash type 1..11, 0 for any other. */
uint32_t vorlin_digest_size(int32_t hash_type);

/* 1 for the message types of cryptographic commands ('W', 'q'), else 0. */
int is_crypto_cmd(uint8_t msg_type);

/* ---- AES and Triple-DES (Part of the symmetric cipher requests) ---- */
uint32_t Vqx2EncryptAesByCipherMode(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                                    uint8_t* output, uint32_t cipher_mode, const uint8_t* iv, uint64_t key,
                                    uint32_t* reqid, packet_info* pinfo);
/* mode and cipher_mode are both uint32_t, so the compiler does not notice when they are swapped.
   cipher_mode takes a CipherMode value and must be the one used for encryption, as must the IV. */
uint32_t Vqx2DecryptAesByCipherMode(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                                    uint8_t* output, uint32_t cipher_mode, const uint8_t* iv, uint64_t key,
                                    uint32_t* reqid, packet_info* pinfo);
/* There is no IV argument because ECB treats each block alone. Equal 16-byte input blocks under
   one key give equal output blocks, so patterns in the data stay visible. */
uint32_t Vqx2EncryptAesECB(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                           uint8_t* output, uint64_t key, uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2DecryptAesECB(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                           uint8_t* output, uint64_t key, uint32_t* reqid, packet_info* pinfo);
/* This form has neither a cipher mode nor a packet_info argument, so it cannot be used to pack a
   command for later sending. The ByCipherMode, ECB and Aes2 forms can. */
uint32_t Vqx2EncryptAes(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input, uint8_t* output,
                        const uint8_t* iv, uint64_t key, uint32_t* reqid);
uint32_t Vqx2DecryptAes(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input, uint8_t* output,
                        const uint8_t* iv, uint64_t key, uint32_t* reqid);
/* The IV is const, so the chaining value does not come back through it. To continue one CBC
   message in a second call, pass the last 16 bytes of the ciphertext just produced as the next IV. */
uint32_t Vqx2EncryptAesCBC(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                           uint8_t* output, const uint8_t* iv, uint64_t key, uint32_t* reqid);
/* When a message is split, the IV of the next piece is the last ciphertext block of this call's
   input, not of its output. Keep a copy if the input buffer is about to be reused. */
uint32_t Vqx2DecryptAesCBC(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                           uint8_t* output, const uint8_t* iv, uint64_t key, uint32_t* reqid);
/* output_len points to a 64-bit integer although length has 16 bits. Passing the address of a
   smaller variable through a cast would let the write run past it. */
uint32_t Vqx2EncryptAes2(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input, uint8_t* output,
                         uint64_t* output_len, const uint8_t* iv, uint64_t key, uint32_t* reqid,
                         packet_info* pinfo);
uint32_t Vqx2DecryptAes2(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input, uint8_t* output,
                         uint64_t* output_len, const uint8_t* iv, uint64_t key, uint32_t* reqid,
                         packet_info* pinfo);
/* Triple-DES works on 8-byte blocks, so the IV is 8 bytes here and not the 16 of the AES functions
   with the same argument list. */
uint32_t Vqx2Encrypt3Des(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                         uint8_t* output, const uint8_t* iv, uint64_t key, uint32_t* reqid);
uint32_t Vqx2Decrypt3Des(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                         uint8_t* output, const uint8_t* iv, uint64_t key, uint32_t* reqid);
uint32_t Vqx2Encrypt3DesCBC(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                            uint8_t* output, const uint8_t* iv, uint64_t key, uint32_t* reqid);
uint32_t Vqx2Decrypt3DesCBC(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                            uint8_t* output, const uint8_t* iv, uint64_t key, uint32_t* reqid);
uint32_t Vqx2Encrypt3Des2(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                          uint8_t* output, uint64_t* output_len, const uint8_t* iv, uint64_t key,
                          uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2Decrypt3Des2(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                          uint8_t* output, uint64_t* output_len, const uint8_t* iv, uint64_t key,
                          uint32_t* reqid, packet_info* pinfo);
/* The argument list matches the AES function, but GCM, CCM and GMAC are defined for 128-bit block
   ciphers, so those CipherMode values have no standard meaning with a Triple-DES key. */
uint32_t Vqx2Encrypt3DesByCipherMode(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                                     uint8_t* output, uint32_t cipher_mode, const uint8_t* iv, uint64_t key,
                                     uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2Decrypt3DesByCipherMode(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                                     uint8_t* output, uint32_t cipher_mode, const uint8_t* iv, uint64_t key,
                                     uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2Encrypt3DesECB(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                            uint8_t* output, uint64_t key, uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2Decrypt3DesECB(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                            uint8_t* output, uint64_t key, uint32_t* reqid, packet_info* pinfo);
/* counter_block is const, so the caller must advance it between pieces of one message by the
   number of blocks used: after 0x7FF0 bytes, by 2047. Using a counter value twice under one key
   repeats the key stream and reveals the XOR of the two plaintexts. Split only at multiples of 16,
   as the rest of a partly used key stream block cannot be resumed. */
uint32_t Vqx2EncryptAesCtr(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                           uint8_t* output, const uint8_t* counter_block, uint64_t key, uint32_t* reqid,
                           packet_info* pinfo);
/* Counter mode decrypts with the same XOR as it encrypts, so it needs the counter block that
   encryption started from. It detects no change to the data; a separate MAC is needed for that. */
uint32_t Vqx2DecryptAesCtr(uint32_t session, uint32_t mode, uint16_t length, const uint8_t* input,
                           uint8_t* output, const uint8_t* counter_block, uint64_t key, uint32_t* reqid,
                           packet_info* pinfo);

/* ---- RC4 through a context ---- */
uint32_t Vqx2InitializeRc4(uint32_t session, uint32_t mode, uint64_t context, uint64_t key, uint32_t* reqid);
/* No key is passed here: the context must first have been given one by Vqx2InitializeRc4. RC4
   output depends on the position in the key stream, so the pieces of a stream must be processed in
   their original order. The same call decrypts. */
uint32_t Vqx2EncryptRc4(uint32_t session, uint32_t mode, uint64_t context, uint32_t update, uint16_t length,
                        const uint8_t* input, uint8_t* output, uint32_t* reqid);

/* ---- AES-GCM in one call. The reply is IV (16) . ciphertext . tag (16). ---- */
uint32_t Vqx2EncryptAesGcmCommon(uint32_t session, uint32_t mode, uint8_t* iv, uint64_t iv_len,
                                 uint8_t external_iv, uint64_t key, uint16_t aad_len, const uint8_t* aad,
                                 uint16_t plain_len, const uint8_t* plain, uint8_t* cipher,
                                 uint64_t* cipher_len, uint8_t* tag, uint32_t* reqid, packet_info* pinfo);
/* The argument list of Vqx2EncryptAesGcmCommon without iv_len and external_iv, so a caller can
   state neither here. The IV buffer is writable, unlike that of the decryption forms, and the IV
   in it after the call must be kept with the ciphertext. */
uint32_t Vqx2EncryptAesGcm2(uint32_t session, uint32_t mode, uint8_t* iv, uint64_t key, uint16_t aad_len,
                            const uint8_t* aad, uint16_t plain_len, const uint8_t* plain, uint8_t* cipher,
                            uint64_t* cipher_len, uint8_t* tag, uint32_t* reqid, packet_info* pinfo);
/* Lets the caller give an IV length but not the external_iv choice, and has no packing form. */
uint32_t Vqx2EncryptAesGcm3(uint32_t session, uint32_t mode, uint8_t* iv, uint64_t iv_len, uint64_t key,
                            uint16_t aad_len, const uint8_t* aad, uint16_t plain_len, const uint8_t* plain,
                            uint8_t* cipher, uint64_t* cipher_len, uint8_t* tag, uint32_t* reqid);
/* With an IV supplied from outside, uniqueness is up to the caller: repeating one under the same
   GCM key exposes plaintext relations and allows tags to be forged. */
uint32_t Vqx2EncryptAesGcmWithExternalIV(uint32_t session, uint32_t mode, uint8_t* iv, uint64_t iv_len,
                                         uint8_t external_iv, uint64_t key, uint16_t aad_len,
                                         const uint8_t* aad, uint16_t plain_len, const uint8_t* plain,
                                         uint8_t* cipher, uint64_t* cipher_len, uint8_t* tag, uint32_t* reqid);
/* Decryption takes a tag length while encryption takes none, since the encryption reply carries a
   full 16-byte tag. The IV, the AAD and their lengths must equal those of the encryption, or the
   tag does not match. */
uint32_t Vqx2DecryptAesGcmCommon(uint32_t session, uint32_t mode, const uint8_t* iv, uint64_t iv_len,
                                 uint64_t key, uint16_t aad_len, const uint8_t* aad, uint16_t cipher_len,
                                 const uint8_t* cipher, uint16_t tag_len, const uint8_t* tag, uint8_t* plain,
                                 uint64_t* plain_len, uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2DecryptAesGcm2(uint32_t session, uint32_t mode, const uint8_t* iv, uint64_t key, uint16_t aad_len,
                            const uint8_t* aad, uint16_t cipher_len, const uint8_t* cipher, uint16_t tag_len,
                            const uint8_t* tag, uint8_t* plain, uint64_t* plain_len, uint32_t* reqid,
                            packet_info* pinfo);
uint32_t Vqx2DecryptAesGcm3(uint32_t session, uint32_t mode, const uint8_t* iv, uint64_t iv_len, uint64_t key,
                            uint16_t aad_len, const uint8_t* aad, uint16_t cipher_len, const uint8_t* cipher,
                            uint16_t tag_len, const uint8_t* tag, uint8_t* plain, uint64_t* plain_len,
                            uint32_t* reqid);
/* Has no cipher_len argument: GCM adds no padding, so the ciphertext is as long as the plaintext.
   The tag goes to its own buffer and is not appended to cipher. */
uint32_t Vqx2EncryptAesGcm(uint32_t session, uint32_t mode, uint8_t* iv, uint64_t key, uint16_t aad_len,
                           const uint8_t* aad, uint16_t plain_len, const uint8_t* plain, uint8_t* cipher,
                           uint8_t* tag, uint32_t* reqid);
/* Has no plain_len argument; the plaintext is as long as cipher_len, which does not include the
   tag. Do not use the output unless the call reports success. */
uint32_t Vqx2DecryptAesGcm(uint32_t session, uint32_t mode, const uint8_t* iv, uint64_t key, uint16_t aad_len,
                           const uint8_t* aad, uint16_t cipher_len, const uint8_t* cipher, uint16_t tag_len,
                           const uint8_t* tag, uint8_t* plain, uint32_t* reqid);

/* ---- AES-CCM ---- */
uint32_t Vqx2EncryptAesCommon(uint32_t session, uint32_t mode, uint64_t key, uint16_t nonce_len, uint8_t* nonce,
                              uint16_t aad_len, const uint8_t* aad, uint16_t plain_len, const uint8_t* plain,
                              uint8_t* cipher, uint16_t tag_len, uint8_t* tag, uint8_t external_nonce,
                              uint8_t whole_block, uint32_t* reqid);
/* Here the key comes before the nonce, and each length before its buffer, unlike the GCM functions
   where the IV comes before the key. CCM trades nonce length against message length: a 13-byte
   nonce leaves a 2-byte length field, enough for 65535 bytes, which is also the limit of
   plain_len. */
uint32_t Vqx2EncryptAesCCM(uint32_t session, uint32_t mode, uint64_t key, uint16_t nonce_len, uint8_t* nonce,
                           uint16_t aad_len, const uint8_t* aad, uint16_t plain_len, const uint8_t* plain,
                           uint8_t* cipher, uint16_t tag_len, uint8_t* tag, uint8_t external_nonce,
                           uint32_t* reqid);
/* Same argument list as Vqx2EncryptAesCCM, so the compiler cannot tell a mix-up of the two.
   Neither exposes the whole_block argument of Vqx2EncryptAesCommon. */
uint32_t Vqx2EncryptAesCCM2(uint32_t session, uint32_t mode, uint64_t key, uint16_t nonce_len, uint8_t* nonce,
                            uint16_t aad_len, const uint8_t* aad, uint16_t plain_len, const uint8_t* plain,
                            uint8_t* cipher, uint16_t tag_len, uint8_t* tag, uint8_t external_nonce,
                            uint32_t* reqid);
/* The nonce is const here but writable on encryption, so pass the nonce that was in the buffer
   after encrypting. In CCM the tag length is part of the authenticated data, so tag_len must be
   the one used then; a shortened tag does not verify. */
uint32_t Vqx2DecryptAesCommon(uint32_t session, uint32_t mode, uint64_t key, uint16_t nonce_len,
                              const uint8_t* nonce, uint16_t aad_len, const uint8_t* aad, uint16_t cipher_len,
                              const uint8_t* cipher, uint16_t tag_len, const uint8_t* tag, uint8_t* plain,
                              uint32_t* reqid);
uint32_t Vqx2DecryptAesCCM(uint32_t session, uint32_t mode, uint64_t key, uint16_t nonce_len,
                           const uint8_t* nonce, uint16_t aad_len, const uint8_t* aad, uint16_t cipher_len,
                           const uint8_t* cipher, uint16_t tag_len, const uint8_t* tag, uint8_t* plain,
                           uint32_t* reqid);

/* ---- End-to-end records ---- */
uint32_t Vqx2E2ESubmitRecord(uint32_t handle, uint32_t mode, const uint8_t* prefix, const uint8_t* record,
                             uint32_t record_len, uint8_t* out_prefix, uint8_t* out_record,
                             uint32_t out_record_len, uint32_t timeout, uint32_t* reqid);
/* The two extra pointers stand between out_record_len and timeout, not at the end, so a call to
   Vqx2E2ESubmitRecord cannot be converted by appending arguments. */
uint32_t Vqx2E2ESubmitRecordErr(uint32_t handle, uint32_t mode, const uint8_t* prefix, const uint8_t* record,
                                uint32_t record_len, uint8_t* out_prefix, uint8_t* out_record,
                                uint32_t out_record_len, void* err1, void* err2, uint32_t timeout,
                                uint32_t* reqid);

/* ---- Digests, MACs, random numbers ---- */
uint32_t Vqx2Hash(uint32_t session, uint32_t mode, int32_t hash_type, uint16_t length, const uint8_t* data,
                  uint8_t* digest, uint32_t* reqid);
/* Opens a digest that is spread over several calls. The running state lives in the context, so one
   context serves one message at a time, and start, updates and finish must name the same context
   and hash type. */
uint32_t Vqx2HashStart(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                       const uint8_t* data, uint32_t* reqid);
uint32_t Vqx2HashUpdate(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                        const uint8_t* data, uint32_t* reqid);
/* Takes a last piece of data as well as closing the digest. The digest buffer needs
   vorlin_digest_size(hash_type) bytes, for example 64 for SHA512_TYPE. */
uint32_t Vqx2HashFinish(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                        const uint8_t* data, uint8_t* digest, uint32_t* reqid);
/* Of the three HMAC steps only the start takes the key; later steps depend on the context for it.
   verify is the last argument, after reqid, and has to be the same through a whole sequence. */
uint32_t HmacStartCommon(uint32_t session, uint32_t mode, uint64_t context, uint64_t key, int32_t hash_type,
                         uint16_t length, const uint8_t* data, uint32_t* reqid, uint8_t verify);
uint32_t Vqx2HmacStart(uint32_t session, uint32_t mode, uint64_t context, uint64_t key, int32_t hash_type,
                       uint16_t length, const uint8_t* data, uint32_t* reqid);
uint32_t Vqx2HmacVerifyStart(uint32_t session, uint32_t mode, uint64_t context, uint64_t key, int32_t hash_type,
                             uint16_t length, const uint8_t* data, uint32_t* reqid);
uint32_t HmacUpdateCommon(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                          const uint8_t* data, uint32_t* reqid, uint8_t verify);
uint32_t Vqx2HmacUpdate(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                        const uint8_t* data, uint32_t* reqid);
uint32_t Vqx2HmacVerifyUpdate(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type,
                              uint16_t length, const uint8_t* data, uint32_t* reqid);
/* mac is writable because this form covers both directions: it receives the MAC when generating
   and holds the expected one when verifying. The order is mac then mac_len, the reverse of
   Vqx2HmacVerifyFinish. */
uint32_t HmacFinishCommon(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                          const uint8_t* data, uint8_t* mac, uint32_t mac_len, uint32_t* reqid, uint8_t verify);
/* No MAC length can be given, so the buffer must hold the full MAC of the hash, 32 bytes for
   SHA256_TYPE. */
uint32_t Vqx2HmacFinish(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type, uint16_t length,
                        const uint8_t* data, uint8_t* mac, uint32_t* reqid);
/* Has no output for the verdict, so the outcome of the request is the only sign of a mismatch and
   must be checked. */
uint32_t Vqx2HmacVerifyFinish(uint32_t session, uint32_t mode, uint64_t context, int32_t hash_type,
                              uint16_t length, const uint8_t* data, uint32_t mac_len, const uint8_t* mac,
                              uint32_t* reqid);
/* length is 64 bits wide here but 16 in Vqx2Hmac. A length passed on to that function without a
   check is cut silently: 65536 becomes 0. */
uint32_t Vqx2Mac(uint32_t session, uint32_t mode, uint32_t kind, int32_t hash_type, uint64_t key, uint64_t length,
                 const uint8_t* data, uint8_t* mac, uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2Hmac(uint32_t session, uint32_t mode, int32_t hash_type, uint64_t key, uint16_t length,
                  const uint8_t* data, uint8_t* mac, uint32_t* reqid, packet_info* pinfo);
uint32_t Vqx2MacVerify(uint32_t session, uint32_t mode, uint32_t kind, int32_t hash_type, uint64_t key,
                       uint64_t length, const uint8_t* data, uint32_t mac_len, const uint8_t* mac,
                       uint32_t* reqid, packet_info* pinfo);

/* One request serves a whole CMAC sequence: keep session and context, and change data and data_len
   between calls. It has no field for a request mode or a request id, unlike the argument lists
   above. */
typedef struct aes_cmac_request {
  uint64_t context;
  uint64_t key;
  uint32_t session;
  uint32_t data_len;
  const uint8_t* data;
  /* Output for Vqx2AesCmacFinal, but the expected MAC for Vqx2AesCmacVerifyFinal, so it must be
     filled in before the latter. */
  uint8_t* mac;
  uint32_t mac_len;
} aes_cmac_request;
/* The six calls below take the same request without kind, so the step is chosen by the function
   called and not by a field of the request. */
uint32_t AesCmacMulticallCommon(aes_cmac_request* req, uint32_t kind);
uint32_t Vqx2AesCmacInit(aes_cmac_request* req);
uint32_t Vqx2AesCmacUpdate(aes_cmac_request* req);
uint32_t Vqx2AesCmacFinal(aes_cmac_request* req);
/* Verification has its own three steps. Do not mix them with the generating ones on one context. */
uint32_t Vqx2AesCmacVerifyInit(aes_cmac_request* req);
uint32_t Vqx2AesCmacVerifyUpdate(aes_cmac_request* req);
uint32_t Vqx2AesCmacVerifyFinal(aes_cmac_request* req);

/* For the SHAKE types the output buffer cannot be sized with vorlin_digest_size, which gives 0;
   the caller has to decide the length. */
uint32_t Vqx2SHA3(uint32_t session, uint32_t mode, int32_t hash_type, uint16_t length, const uint8_t* data,
                  uint16_t* output_len, uint8_t* output, uint32_t* reqid);
/* The 16-bit length limits one call to 65535 bytes. A larger value is cut silently, so 70000 would
   ask for 4464; loop for more. */
uint32_t Vqx2Random(uint32_t session, uint32_t mode, uint16_t length, uint8_t* output, uint32_t* reqid);
/* Here output comes before length, the reverse of Vqx2Random, and the length has 32 bits. */
uint32_t GenerateFipsRandom(uint32_t session, uint8_t* output, uint32_t length, packet_info* pinfo);
uint32_t Vqx2GenerateFipsRandom(uint32_t session, uint8_t* output, uint32_t length);

/* The first of three requests that work on one context: initialise, then generate, with reseeds in
   between. Each needs the same context handle. The pointers and their lengths are not adjacent, so
   fill them in by name. */
typedef struct drbg_init_request {
  uint64_t context;
  /* In DRBG terms, how many generate requests may follow one seeding. It needs 64 bits because the
     standard allows up to 2^48 for common mechanisms. */
  uint64_t reseed_interval;
  const uint8_t* personalization;
  uint32_t* reqid;
  const uint8_t* extra_input;
  uint32_t session;
  uint16_t init_value;
  uint16_t personalization_len;
  uint16_t extra_input_len;
  uint8_t mode;
  uint8_t option;
} drbg_init_request;
/* Has no personalization or interval fields; those are given once, at initialisation. */
typedef struct drbg_reseed_request {
  uint64_t context;
  const uint8_t* additional_input;
  uint32_t* reqid;
  const uint8_t* extra_input;
  uint32_t session;
  uint16_t additional_input_len;
  uint16_t extra_input_len;
  uint8_t mode;
  uint8_t option;
} drbg_reseed_request;
typedef struct drbg_generate_request {
  uint64_t context;
  const uint8_t* additional_input;
  uint32_t* reqid;
  uint8_t* output;
  uint32_t session;
  uint16_t additional_input_len;
  /* At most 65535 bytes per request: 100000 bytes take two, one of 65535 and one of 34465. */
  uint16_t output_len;
  uint8_t mode;
  uint8_t option;
} drbg_generate_request;
uint32_t Vqx2DrbgInit(drbg_init_request* req);
uint32_t Vqx2DrbgReseed(drbg_reseed_request* req);
uint32_t Vqx2DrbgGenerate(drbg_generate_request* req);

/* ---- Streamed AES-GCM and decrypt-and-re-encrypt ---- */
typedef struct gcm_iv_aad_tag {
  /* Writable, unlike aad, so it can carry an IV back to the caller. Do not point it at constant
     data. */
  uint8_t* iv;
  uint16_t iv_len; /* 12 or 16 */
  const uint8_t* aad;
  uint16_t aad_len;
  uint8_t* tag;
  uint16_t tag_len;
} gcm_iv_aad_tag;

/* Shared by the encryption and decryption streams. Clearing it to zero before filling it in
   selects no re-encryption through reenc_mode. Buffers of a non-blocking request must stay valid
   until it completes. */
typedef struct gcm_stream_request {
  uint32_t session;
  uint32_t mode; /* 1 is refused */
  uint64_t key;
  /* Holds the state between the calls of a stream, so it must stay the same from the first to the
     last, and two open streams must not share it. */
  uint64_t context;
  uint8_t external_iv;
  gcm_iv_aad_tag* block;
  const uint8_t* reenc_aad;
  uint16_t reenc_aad_len;
  uint64_t reenc_key;
  /* Not the full CipherMode numbering: 3 equals VORLIN_GCM, but 0 means none here and not
     VORLIN_CBC. */
  uint16_t reenc_mode; /* 0 none, 3 AES-GCM (not at a decryption start) */
  const uint8_t* input;
  uint16_t input_len;
  uint8_t* output;
  uint32_t* reqid;
  /* Kept apart from block->tag, because a re-encrypting decryption has two tags: the one to check
     for the source data and the new one for the output. */
  uint8_t* reenc_tag;
  uint8_t* result_a;
  uint32_t* result_a_len;
  uint8_t* result_b;
  uint32_t* result_b_len;
} gcm_stream_request;

/* Describes a decryption and an encryption in one command: src_ fields for the input, dst_ fields
   for the output. There is no field for the plaintext between them, so it is not returned to the
   host. */
typedef struct decrypt_encrypt_request {
  /* Cipher types and cipher modes are separate numberings: 2 is AES as a type but ECB as a
     CipherMode. */
  uint32_t src_type; /* 1 Triple-DES, 2 AES, 3 AES counter mode */
  uint32_t src_mode;
  uint8_t src_iv_len;
  const uint8_t* src_iv;
  const uint8_t* src_aad;
  const uint8_t* src_tag;
  const uint8_t* src_nonce;
  uint16_t src_aad_len;
  uint16_t src_tag_len;
  uint16_t src_nonce_len;
  uint64_t src_key;
  uint8_t streaming;
  /* The start comes once, then any number of updates, then the end, all with the same context. */
  uint16_t stage; /* 0x1000 start, 0x2000 update, 0x3000 end */
  uint64_t context;
  uint32_t dst_type;
  uint32_t dst_mode;
  uint8_t dst_iv_len;
  /* Writable, while src_iv is const, because the HSM may return the IV it chose. Keep it: the new
     ciphertext cannot be decrypted without it. */
  uint8_t* dst_iv;
  const uint8_t* dst_aad;
  uint8_t* dst_tag;
  uint8_t* dst_nonce;
  uint8_t dst_external_iv;
  uint16_t dst_aad_len;
  uint16_t dst_tag_len;
  uint16_t dst_nonce_len;
  uint64_t dst_key;
  uint8_t* result_a;
  uint32_t* result_a_len;
  uint8_t* result_b;
  uint32_t* result_b_len;
  uint8_t* dst_tag_out;
  uint64_t reenc_key;
  uint32_t session;
  const uint8_t* input;
  uint16_t input_len;
  uint8_t* output;
  /* Points to 16 bits, not to 64 as in Vqx2EncryptAes2 and its relatives, so a length variable
     cannot be shared between them. */
  uint16_t* output_len;
  uint32_t* reqid;
  uint32_t mode; /* 1 is refused */
} decrypt_encrypt_request;

uint32_t Vqx2EncryptAesGcmInit(gcm_stream_request* req);
uint32_t Vqx2EncryptAesGcmUpdate(gcm_stream_request* req);
uint32_t Vqx2EncryptAesGcmFinal(gcm_stream_request* req);
/* The start of a decryption stream takes re-encryption mode 0 only: a re-encrypting start returns
 * the IV the HSM chose for the re-encryption, and this structure has no field to receive it. Mode 3
 * is refused with ERR_INVALID_INPUT, nothing sent; start a re-encrypting stream with
 * Vqx2DecryptAndEncrypt (stage 0x1000, destination IV buffer given), then continue it with
 * Vqx2DecryptAesGcmUpdate and Vqx2DecryptAesGcmFinal in mode 3. */
uint32_t Vqx2DecryptAesGcmInit(gcm_stream_request* req);
uint32_t Vqx2DecryptAesGcmUpdate(gcm_stream_request* req);
/* The tag covers the whole message, so output from earlier updates is unverified until this call
   succeeds. Hold it back or be ready to discard it. */
uint32_t Vqx2DecryptAesGcmFinal(gcm_stream_request* req);
uint32_t Vqx2DecryptAndEncrypt(decrypt_encrypt_request* req);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_SYM_H */
