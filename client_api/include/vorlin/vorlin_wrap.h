/* Key wrap, unwrap, import and export: a key held by the HSM wrapped under another HSM key, a
 * wrapped key unwrapped into a new HSM object (the template built from arguments, given, or carried
 * in front of the wrapped bytes), a caller's buffer wrapped or unwrapped with the HSM's AES key
 * wrap (the import path for keys of known value: wrap the plain key under the built-in import key
 * VORLIN_IMPORT_KEY_HANDLE, then unwrap it into a new object), and the public half of a key.
 *
 * Nothing is encrypted on the host. Forms given a packet_info pack the request and return the send
 * result. Without one (the direct forms) the request is sent and the result is the send result,
 * else the descriptor's status, else the reply's response code; on success (and on RET_RESULT_SIZE
 * for the wraps) the wrapped length, the new handle or the output length is taken from the reply.
 * Integers inside commands are big-endian; handles are u64. */
#ifndef VORLIN_WRAP_H
#define VORLIN_WRAP_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_template.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wrap mechanisms. */
#define VORLIN_MECH_RSA_PKCS 1u            /* sent as 9 with the isPkcsPad bit */
/* Mechanism 1 also travels as 9, so the number in a command does not tell OAEP from PKCS#1 v1.5
   padding. The isPkcsPad bit carries that difference and has to be set together with the
   translated number. */
#define VORLIN_MECH_RSA_OAEP 9u
#define VORLIN_MECH_KDF_WRAP 4179u
/* As standardised in PKCS #11, a temporary AES key is wrapped with RSA-OAEP and the target key is
   wrapped under it with padded AES key wrap. The output is the two parts joined: with a 2048-bit
   RSA key and a 32-byte target, 256 + 40 = 296 bytes. */
#define VORLIN_MECH_RSA_AES_KEY_WRAP 4180u
/* The ECB, CBC, CBC_PAD and GCM numbers equal the PKCS #11 CKM_AES_* constants (4225 is 0x1081),
   so they must not be renumbered to close the gaps. ECB takes no IV; its padding choice is
   pad_type in key_wrap_params. */
#define VORLIN_MECH_AES_ECB 4225u
/* Plain CBC adds no padding, so the data must be a multiple of 16 bytes: a 32-byte key fits, a
   DER-encoded private key usually does not. */
#define VORLIN_MECH_AES_CBC 4226u
/* PKCS#7 padding adds 1 to 16 bytes, a full block when the input is already aligned: 32 bytes
   become 48, 40 bytes also become 48. */
#define VORLIN_MECH_AES_CBC_PAD 4229u
/* The HSM picks the IV when wrapping, so IV and tag have to be kept with the wrapped key for the
   later unwrap. key_wrap_params has writable fields for both; the plain wrap forms take iv as
   const and have no tag argument. */
#define VORLIN_MECH_AES_GCM 4231u
/* Input must be a multiple of 8 bytes and at least 16; the output is 8 bytes longer, so a 32-byte
   key wraps to 40 bytes. */
#define VORLIN_MECH_AES_KEY_WRAP 4240u      /* RFC 3394 */
/* Takes lengths that are not multiples of 8: the input is zero-padded to the next multiple and 8
   bytes are added, so 20 bytes become 24 + 8 = 32. */
#define VORLIN_MECH_AES_KEY_WRAP_PAD 4241u  /* RFC 5649 */
/* For host buffers the padding is the host's work, so the length the HSM handles includes the pad
   bytes and differs from the length of the caller's plain data. */
#define VORLIN_MECH_AES_KEY_WRAP_PKCS7 4242u

/* The built-in AES-256 import key of every partition (never extractable). */
#define VORLIN_IMPORT_KEY_HANDLE 4u

#define VORLIN_WRAP_COMMAND_SIZE 40u
/* The length is a 4-byte integer, which leaves 16 bytes for ResponseHeader; the length therefore
   sits at offset 16 and the head ends at 20. */
#define VORLIN_WRAP_REPLY_HEAD_SIZE 20u     /* ResponseHeader, wrapped length */
/* The same 16-byte ResponseHeader followed by the u64 handle at offset 16: 16 + 8 = 24. */
#define VORLIN_UNWRAP_RESPONSE_SIZE 24u     /* ResponseHeader, new handle */
#define VORLIN_HOST_BUFFER_COMMAND_SIZE 48u
#define VORLIN_EXPORT_PUB_KEY_COMMAND_SIZE 32u
#define VORLIN_MAX_WRAPPED_LEN 8192u
/* Two 4-byte integers. With 3 records taking 40 bytes, the head holds 3 and 40, the records start
   at offset 8 and the wrapped bytes at 8 + 40 = 48. Because both integers are in host order,
   unlike those inside commands, a blob moved to a machine of the other byte order would read 3 as
   0x03000000. */
#define VORLIN_CARRIED_TEMPLATE_HEAD 8u     /* record count, template length (host order) */

/* Parameters of the extended wrap and unwrap forms (filled by the caller). */
typedef struct key_wrap_params {
  /* Additional authenticated data for GCM: it is authenticated but not encrypted or stored in the
     ciphertext, so the unwrap must be given exactly the same bytes or the tag check fails. */
  const uint8_t* aad;
  uint32_t aad_len;
  /* The pointer is writable because a GCM wrap stores through it. The unwrap forms take the struct
     as const, but that protects only the pointer itself, not the bytes it refers to. */
  uint8_t* iv;        /* wrap with AES-GCM: receives the IV the HSM used */
  /* The direction of this buffer changes with the call: output of a wrap, input of an unwrap.
     Reusing one struct for a second wrap overwrites the tag of the first, so copy it out before. */
  uint8_t* tag;       /* wrap with AES-GCM: receives the tag; unwrap: the tag */
  /* One byte wide, so a length above 255 is silently truncated on assignment: 256 would be stored
     as 0. */
  uint8_t iv_len;
  uint8_t tag_len;
  uint8_t pad_type;   /* AES ECB: 0-2 */
  /* Zero-initialise the struct before filling it: that gives 0 here, meaning no derivation, and 0
     in reserved, as the KDF mechanism requires. A struct left uninitialised on the stack would
     hold arbitrary values in both. */
  uint32_t kdf_type;  /* 0: none */
  uint32_t kdf_param;
  const uint8_t* salt;
  uint32_t salt_len;
  const uint8_t* kdf_data;
  uint32_t kdf_data_len;
  uint32_t reserved;  /* 0 for VORLIN_MECH_KDF_WRAP */
} key_wrap_params;

/* The unwrap record of VqxUnwrap: the template is built from `params`. */
typedef struct UnwrapKeyRecord {
  /* The record is both request and reply: inputs are read from it and results are written back
     into it, so one record must not be shared by two calls running at the same time. */
  uint32_t session;
  uint32_t unwrap_flags;  /* 0-3 */
  uint32_t mechanism;
  /* Here the length travels with the pointer in iv_len, unlike many of the argument-list forms,
     which take a bare iv pointer. */
  const uint8_t* iv;
  uint32_t iv_len;
  const uint8_t* wrapped_key;
  uint32_t wrapped_len;
  /* Handle of the key already in the HSM that undoes the wrapping; VORLIN_IMPORT_KEY_HANDLE when
     the bytes were wrapped under the built-in import key. */
  uint64_t unwrapping_key;
  /* Taken from the reply on success, so read it only after the call has returned 0; after a
     failure it does not name a new object. */
  uint64_t handle;          /* out: the new object */
  uint8_t* key_data;        /* key-data output, or NULL */
  /* Set this again before reusing a record. With a capacity of 256 and 32 bytes received it holds
     32 afterwards, and a second call would offer only 32 bytes of room. */
  uint32_t key_data_len;    /* in: capacity; out: length received */
  uint8_t* attestation;
  uint32_t attestation_len;
  uint32_t request_id;      /* out */
  uint8_t common_flag;
  /* Describes the object to be created. It is embedded by value, but pointers inside it still
     refer to the caller's memory, which must stay valid during the call. */
  template_params params;
} UnwrapKeyRecord;

/* Mechanism tables. */
uint32_t get_key_wrap_iv_len(uint32_t mechanism);
/* The IV comes back as a value of 8 bytes, the size of the RFC 3394 integrity value and of the
   iv_value arguments below. A 16-byte CBC IV does not fit in this type. */
uint64_t get_default_iv(uint32_t mechanism);
/* 0 or ERR_INVALID_INPUT. */
uint32_t is_valid_key_wrap_mechanism(uint32_t mechanism);
/* The output length of a host-buffer wrap (direction 1) or unwrap (0) of `len` bytes. */
uint32_t getAESWrapUnwrapOutputlen(uint8_t direction, uint32_t len, uint32_t* out_len, uint32_t pad);

/* Wrap. The output of the forms "with template" begins with the record count and length of the
 * wrapped key's template (host order), then the template, then the wrapped bytes. */
uint32_t Vqx2WrapCommon(uint32_t session, uint32_t mechanism, uint8_t common_flag, const uint8_t* iv, uint32_t iv_len,
                        uint64_t wrapping_key, uint64_t key, uint8_t* out, uint32_t* out_len, packet_info* pinfo);
/* Adds no_template to the arguments of Vqx2WrapCommon. When a template is carried, size out for
   all three parts: with 40 bytes of records and a 32-byte key under RFC 3394 that is 8 + 40 + 40 =
   88 bytes. */
uint32_t Vqx2WrapWithTemplateCommon(uint32_t session, uint8_t no_template, uint32_t mechanism, uint8_t common_flag,
                                    const uint8_t* iv, uint32_t iv_len, uint64_t wrapping_key, uint64_t key,
                                    uint8_t* out, uint32_t* out_len, packet_info* pinfo);
/* No IV length is passed, so the buffer behind iv must hold as many bytes as the mechanism uses;
   get_key_wrap_iv_len gives the length by mechanism. When pinfo is given, a result of 0 says that
   the request was sent, not that the key has been wrapped. */
uint32_t Vqx2WrapKey5(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint8_t common_flag, uint32_t ignored, uint8_t* out, uint32_t* out_len, uint8_t no_template,
                      uint32_t ignored2, packet_info* pinfo);
/* The shortest form, with no IV or mechanism to choose. On RET_RESULT_SIZE the length in the reply
   is still stored in *out_len, so a caller can tell that case from other failures and learn the
   size involved. */
uint32_t Vqx2WrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key, uint8_t* out, uint32_t* out_len);
/* Whoever unwraps the result needs the same mechanism and IV, so both have to be recorded next to
   the wrapped bytes unless they are fixed by convention. */
uint32_t Vqx2WrapKey2(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint8_t* out, uint32_t* out_len);
/* An unused argument stands between mechanism and out; otherwise the list matches Vqx2WrapKey2. */
uint32_t Vqx2WrapKey3(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint32_t ignored, uint8_t* out, uint32_t* out_len);
/* Has no packet_info, so it waits for the reply, and the result covers the HSM's response code as
   well as the sending. */
uint32_t Vqx2WrapKey4(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint8_t* out, uint32_t* out_len, uint8_t no_template);
/* Shares its exact parameter list with Vqx2WrapKey4 and Vqx2WrapKeyNew, so the compiler cannot
   notice when one is called in place of another. */
uint32_t Vqx2ExportWrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv,
                           uint32_t mechanism, uint8_t* out, uint32_t* out_len, uint8_t no_template);
uint32_t Vqx2WrapKeyNew(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                        uint8_t* out, uint32_t* out_len, uint8_t no_template);
/* IV and mechanism come before the two handles here, the other way round from Vqx2WrapKey2. */
uint32_t Vqx2ExportKey(uint32_t session, const uint8_t* iv, uint32_t mechanism, uint64_t wrapping_key, uint64_t key,
                       uint8_t* out, uint32_t* out_len);
/* The key to export comes before the wrapping key, the reverse of the Vqx2WrapKey forms. Both are
   uint64_t, so swapped handles compile without a warning and ask the HSM to wrap the wrong key.
   The IV is passed as a value, not as a pointer. */
uint32_t Vqx2ExportSymmetricKey(uint32_t session, uint64_t key, uint64_t wrapping_key, uint8_t* out,
                                uint32_t* out_len, uint64_t iv_value);
/* Same order as Vqx2ExportSymmetricKey: exported key first, wrapping key second. */
uint32_t Vqx2ExportPrivateKey(uint32_t session, uint64_t key, uint64_t wrapping_key, uint8_t* out, uint32_t* out_len,
                              uint64_t iv_value);
/* params replaces the iv, iv_len and common_flag arguments and is not const, since a GCM wrap
   hands back its IV and tag through it. */
uint32_t Vqx2WrapCommonExtended(uint32_t session, uint32_t mechanism, uint64_t wrapping_key, uint64_t key,
                                uint8_t* out, uint32_t* out_len, key_wrap_params* params, packet_info* pinfo);
/* The first ignored argument stands directly before mechanism and has the same type. A mechanism
   placed one position too early compiles and is dropped. */
uint32_t Vqx2WrapWithTemplateExtended(uint32_t session, uint8_t no_template, uint32_t ignored, uint32_t mechanism,
                                      uint64_t wrapping_key, uint64_t key, uint8_t* out, uint32_t* out_len,
                                      key_wrap_params* params, uint32_t ignored2, packet_info* pinfo);
uint32_t Vqx2WrapKeyExtended(uint32_t session, uint64_t wrapping_key, uint64_t key, uint32_t mechanism,
                             uint32_t flags, uint8_t* out, uint32_t* out_len, key_wrap_params* params,
                             packet_info* pinfo);

/* Unwrap with a given template (Object-less run of records). *handle receives the new object in
 * the direct forms. */
uint32_t Vqx2UnwrapWithTemplateCommon(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                      uint8_t common_flag, const uint8_t* iv, uint32_t iv_len,
                                      const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                      uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t* handle,
                                      uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                                      uint32_t* attestation_len, uint32_t* reqid, uint8_t token, packet_info* pinfo);
/* Takes no record count: the position after tmpl_len, where Vqx2UnwrapWithTemplateCommon has
   count, is ignored. It has no unwrap_flags or key_data arguments either. */
uint32_t Vqx2UnWrapWithTemplate2(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                 uint64_t unwrapping_key, const uint8_t* iv, uint32_t iv_len, uint32_t mechanism,
                                 uint8_t common_flag, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t ignored,
                                 uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                 packet_info* pinfo, uint8_t token);
/* Adds the key-data output to the arguments of Vqx2UnWrapWithTemplate2. The new pair goes between
   pinfo and token, so token stays last. */
uint32_t Vqx2UnWrapWithTemplate3(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                 uint64_t unwrapping_key, const uint8_t* iv, uint32_t iv_len, uint32_t mechanism,
                                 uint8_t common_flag, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t ignored,
                                 uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                 packet_info* pinfo, uint8_t* key_data, uint32_t* key_data_len, uint8_t token);
/* The arguments of Vqx2UnWrapWithTemplate3 without packet_info, so *handle is filled on success by
   the time the call returns. */
uint32_t Vqx2UnWrapWithTemplate4(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                 uint64_t unwrapping_key, const uint8_t* iv, uint32_t iv_len, uint32_t mechanism,
                                 uint8_t common_flag, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t ignored,
                                 uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                 uint8_t* key_data, uint32_t* key_data_len, uint8_t token);
/* Leaves out iv_len, mechanism and common_flag, so a caller that needs to choose the mechanism has
   to use one of the numbered forms. */
uint32_t Vqx2UnWrapWithTemplate(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                uint64_t unwrapping_key, const uint8_t* iv, const uint8_t* tmpl, uint32_t tmpl_len,
                                uint32_t ignored, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len,
                                uint32_t* reqid, uint8_t token);
/* Template length comes before the template pointer here, opposite to the neighbouring forms, and
   five positions are ignored. Check each argument by position when moving a call to or from this
   function. */
uint32_t Vqx2ImportKeyPkcs(uint32_t session, uint32_t ignored, uint32_t unwrap_flags, const uint8_t* wrapped,
                           uint32_t wrapped_len, uint32_t ignored2, uint32_t ignored3, uint32_t ignored4,
                           uint32_t ignored5, const uint8_t* iv, uint32_t mechanism, uint32_t tmpl_len,
                           const uint8_t* tmpl, uint64_t unwrapping_key, uint64_t* handle, uint8_t* key_data,
                           uint32_t* key_data_len, packet_info* pinfo);
/* Has no token, record count or request id argument; unwrap_flags, mechanism and iv come before
   the wrapped bytes. */
uint32_t Vqx2ImportKeyTemplate(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism, const uint8_t* iv,
                               const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl, uint32_t tmpl_len,
                               uint64_t unwrapping_key, uint64_t* handle, uint8_t* attestation,
                               uint32_t* attestation_len);
/* Unlike Vqx2UnWrapWithTemplate, the position after tmpl_len is a real record count here and must
   match the records in tmpl. */
uint32_t Vqx2ImportUnWrapKey(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len, uint64_t unwrapping_key,
                             const uint8_t* iv, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t count,
                             uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                             uint8_t token);
/* The parameter list equals that of Vqx2ImportUnWrapKey, so only the name at the call site decides
   which of the two runs. */
uint32_t Vqx2ImportUnWrapKeySeperateMVal(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                         uint64_t unwrapping_key, const uint8_t* iv, const uint8_t* tmpl,
                                         uint32_t tmpl_len, uint32_t count, uint64_t* handle, uint8_t* attestation,
                                         uint32_t* attestation_len, uint32_t* reqid, uint8_t token);
/* params is const: for an unwrap the IV and tag are inputs. For a GCM key pass the values the wrap
   stored, with the same additional data. */
uint32_t Vqx2UnwrapWithTemplateCommonExtended(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                              const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                              uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key,
                                              uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                              const key_wrap_params* params, packet_info* pinfo);
/* Three ignored arguments stand before params and one after it; the rest follows
   Vqx2UnwrapWithTemplateCommonExtended. */
uint32_t Vqx2UnwrapWithTemplateExtended(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                        const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                        uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t* handle,
                                        uint8_t* key_data, uint32_t* key_data_len, uint32_t ignored,
                                        uint32_t ignored2, uint32_t ignored3, const key_wrap_params* params,
                                        uint32_t ignored4, packet_info* pinfo);
uint32_t Vqx2UnwrapWithTemplateExtended2(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                         const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                         uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t* handle,
                                         uint8_t* key_data, uint32_t* key_data_len, uint32_t ignored,
                                         uint32_t ignored2, uint32_t ignored3, const key_wrap_params* params,
                                         uint32_t ignored4, packet_info* pinfo);

/* Unwrap of a carried-template input (the output of a wrap "with template"). decodeTemplate
 * rewrites the template's token record inside the input. */
uint32_t Vqx2UnWrapKeyExtended(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                               uint32_t mechanism, uint32_t unwrap_flags, uint8_t token, uint64_t* handle,
                               uint32_t ignored, uint32_t ignored2, const key_wrap_params* params, uint32_t ignored3,
                               packet_info* pinfo);
/* input must be writable, because decoding changes the token record in place; a blob in read-only
   memory has to be copied first. Keep a separate copy too if the stored blob must stay byte for
   byte the same. */
uint32_t Vqx2UnWrapKey(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                       uint64_t* handle);
/* iv and mechanism must be those of the wrap. They are not among the parts carried in front of the
   wrapped bytes, which are the record count, the template length and the template. */
uint32_t Vqx2UnWrapKey2(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                        const uint8_t* iv, uint32_t mechanism, uint8_t token, uint64_t* handle);
/* Identical in its parameter list to Vqx2UnWrapKey3; both add unwrap_flags, in the range 0-3, to
   Vqx2UnWrapKey2. */
uint32_t Vqx2UnWrapKeyNew(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                          const uint8_t* iv, uint32_t mechanism, uint32_t unwrap_flags, uint8_t token,
                          uint64_t* handle);
uint32_t Vqx2UnWrapKey3(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                        const uint8_t* iv, uint32_t mechanism, uint32_t unwrap_flags, uint8_t token,
                        uint64_t* handle);
/* common_flag comes directly before unwrap_flags. Both are integers and small values fit either
   type, so exchanging them compiles silently. */
uint32_t Vqx2UnWrapKey5(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                        const uint8_t* iv, uint32_t mechanism, uint8_t common_flag, uint32_t unwrap_flags,
                        uint8_t token, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len,
                        uint32_t* reqid);
/* The wrapped bytes come before the key handle here, unlike the other carried-template forms.
   token and extractable are neighbours of the same type, so a swap passes the compiler and would
   change the attributes asked for the new object. */
uint32_t Vqx2UnWrapKeyWithSize(uint32_t session, uint8_t* input, uint32_t input_len, uint64_t unwrapping_key,
                               const uint8_t* iv, uint32_t key_type, uint32_t key_len, uint32_t modulus_bits,
                               uint8_t carried, const uint8_t* label, uint32_t label_len, uint64_t* handle,
                               uint8_t token, uint8_t extractable, uint32_t mechanism, uint32_t* reqid);

/* Unwrap with a template built from arguments. */
uint32_t VqxUnwrap(UnwrapKeyRecord* rec);
/* Takes the same record as VqxUnwrap and no packet_info; the new handle and the request id are
   read from the record afterwards. */
uint32_t VqxUnwrapCommon(UnwrapKeyRecord* rec);
/* wrapped must already be wrapped. To import a known 32-byte AES key with RFC 3394, wrap it as a
   host buffer under handle 4, which gives 40 bytes, then pass those with wrapped_len 40,
   unwrapping_key 4 and the same IV and mechanism. session_count and user_count count array
   elements, not bytes, and cannot exceed 255. */
uint32_t Vqx2ImportKey(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                       uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                       uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                       uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                       uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                       uint64_t unwrapping_key, uint64_t* handle);
/* The trailing pair receives key data. Vqx2ImportKey3 has the same argument types but returns an
   attestation there, so a mix-up is not caught at compile time. */
uint32_t Vqx2ImportKey2(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                        uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                        uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                        uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                        uint64_t unwrapping_key, uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len);
uint32_t Vqx2ImportKey3(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                        uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                        uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                        uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                        uint64_t unwrapping_key, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len);
/* The list of Vqx2ImportKey3 with extractable appended, which lets the caller state that attribute
   of the new object. */
uint32_t Vqx2ImportKey4(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                        uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                        uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                        uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                        uint64_t unwrapping_key, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len,
                        uint8_t extractable);
/* Not an extension of the earlier order: mechanism and iv move in front of the wrapped bytes. It
   offers key data, attestation and request id together, and takes further template settings
   through ext. */
uint32_t Vqx2ImportKey5(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, uint32_t mechanism,
                        const uint8_t* iv, const uint8_t* wrapped, uint32_t wrapped_len, uint32_t crt_len,
                        uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
                        uint8_t session_count, const uint16_t* users, uint8_t user_count, const uint8_t* id,
                        uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token,
                        const template_ext_params* ext, uint64_t unwrapping_key, uint64_t* handle,
                        uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation, uint32_t* attestation_len,
                        uint32_t* reqid);
/* Inserts m_value between user_count and id, so every later argument sits one position further on
   than in Vqx2ImportKey5. */
uint32_t Vqx2ImportKey6(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, uint32_t mechanism,
                        const uint8_t* iv, const uint8_t* wrapped, uint32_t wrapped_len, uint32_t crt_len,
                        uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
                        uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value,
                        const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token,
                        const template_ext_params* ext, uint64_t unwrapping_key, uint64_t* handle,
                        uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation, uint32_t* attestation_len,
                        uint32_t* reqid);
/* Adds use_key_m_value directly after m_value, the same pair in the same order that
   Vqx2CreateUnwrapTemplate takes. */
uint32_t Vqx2ImportKey7(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, uint32_t mechanism,
                        const uint8_t* iv, const uint8_t* wrapped, uint32_t wrapped_len, uint32_t crt_len,
                        uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
                        uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value,
                        uint8_t use_key_m_value, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, uint8_t token, const template_ext_params* ext, uint64_t unwrapping_key,
                        uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                        uint32_t* attestation_len, uint32_t* reqid);
/* Has no IV, mechanism or token argument. crt_len and public_exponent are neighbours of the same
   type, so keep their order: length first. */
uint32_t Vqx2ImportRSAPrivateKey(uint32_t session, uint32_t ignored, uint32_t ignored2, uint64_t unwrapping_key,
                                 const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                 uint32_t label_len, uint32_t crt_len, uint32_t public_exponent, uint64_t* handle);
/* modulus_bits is a size in bits, while wrapped_len and label_len count bytes: a 2048-bit modulus
   is passed as 2048, not 256. */
uint32_t Vqx2ImportDSAPrivateKey(uint32_t session, uint32_t ignored, uint32_t ignored2, uint64_t unwrapping_key,
                                 const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                 uint32_t label_len, uint32_t modulus_bits, uint64_t* handle);
uint32_t Vqx2ImportECDSAPrivateKey(uint32_t session, uint32_t ignored, uint32_t ignored2, uint64_t unwrapping_key,
                                   const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                   uint32_t label_len, uint32_t curve, uint64_t* handle);
/* key_type comes before the wrapped bytes, whereas the three private-key forms place their
   key-specific arguments after the label. */
uint32_t Vqx2ImportSymmetricKey(uint32_t session, uint32_t ignored, uint32_t ignored2, uint64_t unwrapping_key,
                                uint32_t key_type, const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                uint32_t label_len, uint64_t* handle);
/* Follows Vqx2ImportKey4 up to the attestation, but the position of extractable is ignored here.
   key_attributes and its length are both const pointers, so the length is passed by address
   although it is an input. */
uint32_t Vqx2ImportKey4WithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped, uint32_t wrapped_len,
    uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
    uint8_t session_count, const uint16_t* users, uint8_t user_count, const uint8_t* id, uint32_t id_len,
    const uint8_t* label, uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
    uint64_t unwrapping_key, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t ignored,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len);

/* Host buffers: the HSM's AES key wrap over a caller's bytes (direction 1 wraps, 0 unwraps). The
 * direct forms set *out_len to the output length the reply states. With mechanism 4242 the host
 * pads (PKCS#7) before wrapping and checks and removes the padding after unwrapping. */
uint32_t Vqx2AesWrapUnwrapBufferCommon(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                       uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction,
                                       uint32_t mechanism, uint32_t ignored, packet_info* pinfo);
/* ignored comes before mechanism, the reverse of Vqx2AesWrapUnwrapBuffer4. Both are uint32_t, so a
   call copied from one to the other compiles with the mechanism in the unused position. */
uint32_t Vqx2AesWrapUnwrapBufferPad(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                    uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction,
                                    uint32_t ignored, uint32_t mechanism);
/* Neither takes a capacity nor returns a length, so out must be large enough beforehand.
   getAESWrapUnwrapOutputlen computes the size; with RFC 3394, 32 bytes wrap to 40 and 40 unwrap to
   32. */
uint32_t Vqx2AesWrapUnwrapBuffer(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                 uint64_t iv_value, uint8_t* out, uint8_t direction);
uint32_t Vqx2AesWrapUnwrapBuffer2(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                  uint64_t iv_value, uint8_t* out, uint8_t direction, uint32_t ignored);
/* Adds out_len to Vqx2AesWrapUnwrapBuffer2, so the caller learns the real output length; this
   matters where padding makes it hard to predict from input_len. */
uint32_t Vqx2AesWrapUnwrapBuffer3(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                  uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction,
                                  uint32_t ignored);
uint32_t Vqx2AesWrapUnwrapBuffer4(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                  uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction,
                                  uint32_t mechanism, uint32_t ignored);
/* No direction argument, and iv is a pointer instead of the iv_value of the buffer forms. input is
   the plain key, and since the HSM does the encryption, those bytes are part of the request. */
uint32_t Vqx2WrapHostKey2(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                          uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t ignored);
/* Reverses Vqx2WrapHostKey2 when given the same key, mechanism and IV. AES key wrap checks its
   integrity value on unwrap, so a different IV gives an error and not wrong key bytes. */
uint32_t Vqx2UnWrapHostKey2(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                            uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t ignored);
/* Output of this step is what the import forms take as wrapped, with *out_len as their
   wrapped_len. */
uint32_t Vqx2ImportWrapKey(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                           uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t ignored);
/* Has the same parameter list as Vqx2ImportWrapKey. out receives key bytes in the clear, so the
   caller should wipe it after use. */
uint32_t Vqx2ExportUnwrapKey(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                             uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv,
                             uint32_t ignored);

/* Public keys: EC keys as the uncompressed point, RSA keys as DER SubjectPublicKeyInfo. The direct
 * forms (no packet_info) set *out_len to the key's length. */
uint32_t Vqx2ExportPublicKey2(uint32_t session, uint64_t key, uint8_t* out, uint32_t* out_len, uint32_t ignored,
                              packet_info* pinfo);
/* Typical sizes for out: an uncompressed P-256 point is 1 + 32 + 32 = 65 bytes, and a 2048-bit RSA
   key with exponent 65537 is 294 bytes as SubjectPublicKeyInfo. */
uint32_t Vqx2ExportPublicKey(uint32_t session, uint64_t key, uint8_t* out, uint32_t* out_len, packet_info* pinfo);
/* Gives the two RSA numbers separately, without DER around them. A 2048-bit modulus takes 256
   bytes. Only the modulus has a length argument, so the caller cannot state the room behind
   exponent. */
uint32_t Vqx2ExportRSAPublicKeyPlain(uint32_t session, uint64_t key, uint8_t* modulus, uint32_t* modulus_len,
                                     uint8_t* exponent);

/* Carried templates. decodeTemplate returns the bytes the carried template takes (record count,
 * length and records), 0 when refused; *out_template points into `input`. */
uint32_t decodeTemplate(uint8_t* input, uint32_t input_len, uint8_t token, uint32_t mechanism,
                        uint8_t** out_template, uint32_t* out_len, uint32_t* out_count);
/* The arguments match what decodeTemplate hands out: template pointer, length in bytes and record
   count. tmpl is const here, so the check leaves the records unchanged. */
uint32_t validateWrappedKeyTemplate(const uint8_t* tmpl, uint32_t len, uint32_t count);
/* One record of `record_len` bytes (header and value). 0 or ERR_INVALID_INPUT. */
uint32_t checkValidAttribute(const uint8_t* record, uint32_t record_len);
/* The first record of `type` inside `len` bytes, or NULL. */
const uint8_t* get_attribute_template(const uint8_t* tmpl, uint32_t type, uint32_t len);
/* Builds an unwrap template into `out`, which must hold VORLIN_TEMPLATE_BUFFER_SIZE bytes. */
uint32_t Vqx2CreateUnwrapTemplate(uint32_t key_class, uint32_t key_type, uint8_t token, const uint16_t* users,
                                  uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value, const uint8_t* id,
                                  uint32_t id_len, const uint8_t* label, uint32_t label_len, uint32_t value_len,
                                  uint32_t modulus_bits, uint32_t public_exponent, uint32_t curve,
                                  uint8_t extractable, uint8_t* out, uint32_t* out_len, uint32_t* out_count);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_WRAP_H */
