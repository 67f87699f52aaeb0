/* Key generation, derivation and object creation: secret keys and key pairs generated on the HSM,
 * password-based keys, split keys, public keys created from their parts, derivations (SP800-108
 * counter mode, standard derivation with a template), the key-encryption and password-encryption
 * key exchanges, ECDH into an HSM context, the TLS premaster secret, owner changes and the atomic
 * generate-and-wrap entry points.
 *
 * Nothing is generated on the host: each function checks its arguments, builds (or takes) an
 * attribute template (vorlin_template.h) and sends one request. Forms ending in Pkcs and functions
 * given a packet_info pack the request and return the send result (the provider's form); the
 * other (direct) forms send it and return the send result, else the descriptor's status, else the
 * reply's response code, and on success hand back what the reply carries (new handles, lengths).
 * Handles of new objects are u64; bits 27-31 of their low word name the HSM that made them.
 * Integers inside commands are big-endian. */
#ifndef VORLIN_KEYS_H
#define VORLIN_KEYS_H

#include <stdbool.h>
#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_template.h"

#ifdef __cplusplus
extern "C" {
#endif


/* Generation mechanisms. */
#define VORLIN_MECH_RSA_KEY_PAIR 0x0Au
/* This value and the EC, generic secret, RC4, DES3 and AES ones below equal the PKCS #11 key
   generation mechanism numbers (CKM_DSA_KEY_PAIR_GEN is 0x10, CKM_AES_KEY_GEN is 0x1080), so they
   cannot be renumbered freely. */
#define VORLIN_MECH_DSA_KEY_PAIR 0x10u
#define VORLIN_MECH_EC_KEY_PAIR 0x1040u
#define VORLIN_MECH_GENERIC_SECRET_GEN 0x350u
#define VORLIN_MECH_RC4_GEN 0x110u
#define VORLIN_MECH_DES3_GEN 0x131u
#define VORLIN_MECH_AES_GEN 0x1080u
/* The two password-based mechanisms are picked by mechanism_selector in GeneratePBEKeyRecord
   rather than from a key type. */
#define VORLIN_MECH_PBE_SHA1 0x8203u
#define VORLIN_MECH_PBE_SHA256 0x820Du
/* Written in decimal, unlike its neighbours; in hex it is 0x1054, which is the form to look for
   next to the other mechanisms. */
#define VORLIN_MECH_ATOMIC_WRAP 4180u
/* The PRF mechanism that selects the fixed-input limit of a derivation (AES-CMAC). */
#define VORLIN_PRF_AES_CMAC 0x90000000u

/* Sizes of the fixed records of this family. */
#define VORLIN_KEY_GEN_ATTEST_SIZE 952u
/* Callers allocate attestation buffers of this size themselves, so raising it would make existing
   buffers too short for what is written into them. */
#define VORLIN_KEY_INFO_FOR_ATTEST_SIZE 336u
/* At 24 bytes this record is far smaller than a 952-byte attestation, so an attestation cannot be
   part of it and has to be accounted for separately when sizing a reply. */
#define VORLIN_GENERATE_KEY_RESPONSE_SIZE 24u
/* 984 is 952 + 32, so this record, unlike the 24-byte one for a single key, is large enough to
   hold a whole attestation. */
#define VORLIN_GENERATE_KEY_PAIR_RESPONSE_SIZE 984u
/* At the limit the caller's handle array takes 50 * 8 = 400 bytes. */
#define VORLIN_MAX_SPLIT_PARTS 50u
#define VORLIN_KDF_PARAM_BUFFER_SIZE 9000u
/* Request flags of the key-creation command (first word). */
#define VORLIN_FLAG_RETURN_KEY_DATA 0x1u
/* The flags are separate bits and can be joined with OR: returning key data and wrapping
   atomically gives 0x1 | 0x8 = 0x9. A new flag needs a bit that neither uses. */
#define VORLIN_FLAG_ATOMIC_WRAP 0x8u

/* The derivation argument record (filled by the caller; the provider's binding builds it). */
typedef struct DeriveSymKeyArgs {
  /* The provider's binding fills this record from its own side, so the order and types of the
     members are part of the interface. On common 64-bit ABIs, for example, session is at offset 0,
     base_key at 8, reserved0 at 16 and counter_width at 24; moving or resizing one member shifts
     those after it. */
  uint32_t session;        /* device bits included */
  /* Handle of the key to derive from. The record carries no key value, which fits the derivation
     being done in the HSM. */
  uint64_t base_key;
  uint8_t reserved0;
  /* In SP800-108 counter mode the width r bounds the output to 2^r - 1 PRF blocks. With r = 8 and
     a 32-byte HMAC-SHA-256 block that is 255 * 32 = 8160 bytes. The member is 64 bits wide, but
     the value it holds is a small bit count. */
  uint64_t counter_width;  /* bits; 64 is refused */
  /* Chooses between two ways of giving the PRF its input: separate label and context, or one block
     the caller has already laid out. Change it together with ulWidthInBits and the matching
     pointers, since a 0 here with a nonzero ulWidthInBits would mix the two layouts. */
  uint32_t counter_mode;   /* 1 or 2 with label/context, 0 with prfEncInfo */
  uint8_t reserved1;
  /* This is the size of the field that holds L, not the key length. For a 256-bit key with a
     32-bit field, the value here is 32 and the encoded field is 00 00 01 00. */
  uint64_t ulWidthInBits;  /* width of the encoded output length L; 0 with prfEncInfo */
  /* The choice also affects how much fixed input is accepted, so a label and context that fit with
     one PRF may be too long after switching to another. */
  uint32_t prf_mechanism;  /* HMAC mechanism of the PRF, or VORLIN_PRF_AES_CMAC */
  /* The length stands before its pointer here but after it for prfCtx and prfEncInfo, so a
     positional initialiser is easy to get wrong; assign the members by name. */
  uint32_t prfLabel_len;
  const uint8_t* prfLabel;
  const uint8_t* prfCtx;
  uint32_t prfCtx_len;
  /* Holds the fixed input as the caller encoded it, including room for the counter. Label, context
     and the encoded L are therefore the caller's business in this layout, which is why
     ulWidthInBits is 0. */
  const uint8_t* prfEncInfo;
  uint32_t prfEncInfo_len;
  /* Read this after a direct call has returned success. Bits 27-31 of the low word give the HSM: a
     low word of 0x18000005 shifted right by 27 is 3, so the object lives on HSM 3. */
  uint64_t new_key_handle;  /* out (direct forms) */
  uint32_t request_id;      /* out */
  /* Has meaning just with prfEncInfo, where the counter sits inside a block the caller built; it
     has to leave room for the whole counter before the end of that block. */
  uint32_t counter_offset;  /* position of the counter inside prfEncInfo */
  /* Separate from the extra data of DeriveKeyRecord, which goes out as TLV type 6; putting data in
     the wrong one changes its type in the request. */
  const uint8_t* extra_data; /* sent as TLV type 5 */
  uint32_t extra_data_len;
  uint32_t reserved2;
} DeriveSymKeyArgs;

/* Attributes of a derived key (Vqx2DeriveKey, Vqx2DeriveKey2). */
typedef struct DerivedKeyAttributes {
  /* The pointers run label, id, while the lengths below run id_len, label_len. Fill them by name,
     as swapped lengths have the same type and compile without complaint. */
  const uint8_t* label;
  const uint8_t* id;
  uint32_t id_len;
  uint32_t label_len;
  uint32_t value_len;
  uint32_t key_type;
  uint32_t m_value;
  /* Room for 8 entries; session_count says how many are used. The count is a uint8_t and could
     hold up to 255, so the caller has to keep it at 8 or less. */
  uint32_t sessions[8];
  /* The same limit of 8 applies to user_count. The entries are 16 bits wide while those in
     sessions are 32, so the two lists cannot be copied with the same byte count. */
  uint16_t users[8];
  uint8_t token;
  uint8_t user_count;
  uint8_t session_count;
  uint8_t extractable;
  /* Vqx2DeriveKey does not act on this member, so moving a caller from Vqx2DeriveKey2 to it
     silently drops the setting. */
  uint8_t use_key_m_value; /* Vqx2DeriveKey2 only */
} DerivedKeyAttributes;

/* Generation record (VqxGenerateKey and the atomic generate-and-wrap). The common step sets the
 * mechanism from params.key_type and builds the template. */
typedef struct GenerateKeyRecord {
  /* Takes the VORLIN_FLAG_ bits. They have to agree with the output members below: returned key
     data needs key_data and its capacity, an atomic wrap needs the wrap members. */
  uint32_t request_flags;
  uint32_t session;
  /* Derived from params.key_type in the common step, so a caller chooses the mechanism through the
     key type; a value stored here beforehand does not last. */
  uint32_t mechanism;
  /* No length member goes with this pointer, so the buffer must have the full size; a shorter one
     cannot be announced. */
  uint8_t* attestation;          /* VORLIN_KEY_GEN_ATTEST_SIZE bytes, or NULL */
  uint32_t request_id;           /* out */
  /* This member and the ones down to wrapped_key_len describe the wrapping half of an atomic
     generate-and-wrap and have to be filled as a set. */
  uint32_t wrap_mechanism;
  const uint8_t* wrap_params;
  uint32_t wrap_params_len;
  uint8_t* wrapped_key;          /* atomic generate-and-wrap output */
  /* Points to the caller's own variable, whereas key_data_len further down is stored in the
     record. Set the variable to the size of wrapped_key before the call. */
  uint32_t* wrapped_key_len;     /* in: capacity */
  uint8_t common_flag;
  uint64_t new_key_handle;       /* out */
  /* Held by value, so the record must be initialised as a whole before use; the template is built
     from what these members contain, including any left unset. */
  template_params params;
  uint8_t* key_data;             /* key-data output, or NULL */
  /* The call replaces the capacity with the returned length, so set it again before reusing the
     record. With a 64-byte buffer and a 32-byte reply, a second call would otherwise see room for
     just 32 bytes. */
  uint32_t key_data_len;         /* in: capacity; out: length returned */
} GenerateKeyRecord;

/* Key-pair record (VqxGenerateKeyPair). */
typedef struct GenerateKeyPairRecord {
  uint32_t request_flags;
  uint32_t session;
  /* As with a single key, the key type decides the mechanism in the common step; here the key type
     is taken from pub. */
  uint32_t mechanism;
  uint8_t* attestation;
  uint32_t request_id;
  uint32_t wrap_mechanism;
  const uint8_t* wrap_params;
  uint32_t wrap_params_len;
  uint8_t* wrapped_key;
  uint32_t* wrapped_key_len;
  uint8_t common_flag;
  /* Describes the public half and also the parameters of the pair as a whole, so the size or curve
     is set here and not in priv. */
  template_params pub;           /* key type, modulus bits, exponent, curve, prime, base ... */
  /* The private half gets a template of its own, which lets its label and access settings differ
     from those of the public half. */
  template_params priv;
  /* One request makes both objects, so both handles are results of the same successful call; on
     failure neither should be used. */
  uint64_t public_handle;        /* out */
  uint64_t private_handle;       /* out */
  uint8_t* key_data;
  uint32_t key_data_len;
} GenerateKeyPairRecord;

/* Password-based key record (VqxGeneratePBEKey). */
typedef struct GeneratePBEKeyRecord {
  uint32_t session;
  template_params params;
  /* Comes with an explicit length, so it needs no terminating zero, and password_len should not
     count one: an extra byte gives a different key. */
  const uint8_t* password;
  uint32_t password_len;
  const uint8_t* salt;
  uint32_t salt_len;
  /* Password, salt, iteration count and hash choice together determine the key. To get the same
     key again, all four must be repeated exactly. */
  uint32_t iterations;
  /* The test is for nonzero, so 1 and 2 both select SHA-256; this is not the place to store a
     mechanism number. */
  uint8_t mechanism_selector;    /* nonzero: SHA-256 (0x820D), else SHA-1 (0x8203) */
  /* This record has no key_data member, so unlike the other generation records it offers the
     attestation but no key data output. */
  uint8_t* attestation;
  uint64_t new_key_handle;       /* out */
  uint32_t request_id;           /* out */
} GeneratePBEKeyRecord;

/* Object-creation record (VqxCreateObject). */
typedef struct CreateObjectRecord {
  uint32_t session;
  template_params params;
  /* The object's value is supplied by the caller, for instance the modulus of an RSA public key,
     while params describes its attributes. Nothing is generated, and the record has no attestation
     member. */
  const uint8_t* value;
  uint32_t value_len;
  uint64_t new_object_handle;    /* out */
  uint8_t* key_data;
  /* Kept in the record itself, as in GenerateKeyRecord; set it to the size of key_data before each
     call. */
  uint32_t key_data_len;
  uint32_t request_id;           /* out */
} CreateObjectRecord;

/* Split record (VqxSplitSecretKey, VqxSplitSecretKeyWithTemplate). */
typedef struct SplitKeyRecord {
  uint32_t session;
  uint32_t request_flags;
  /* Handle of an existing key, so the split refers to the source by handle; the parts are new
     objects with handles of their own. */
  uint64_t key;                  /* the key to split */
  /* The call overwrites the request with the number received. Walk handles with the returned
     value, and set the member again before reusing the record. */
  uint32_t parts;                /* in: parts requested; out: parts received */
  /* The caller owns the array and sizes it from the requested count: 3 parts need 3 * 8 = 24
     bytes. */
  uint64_t* handles;             /* room for `parts` handles, at most VORLIN_MAX_SPLIT_PARTS */
  uint8_t* key_data;
  /* The outcome is the length needed, not the length copied, so it can exceed the capacity. With
     64 passed in and 96 coming back, the data did not fit; compare the two before reading
     key_data. */
  uint32_t key_data_len;         /* in: capacity; out: length needed */
  uint8_t* attestation;
  /* A pointer to the caller's length, unlike the generation records, where the attestation has a
     fixed size and no length member. */
  uint32_t* attestation_len;
  /* Shares the layout of the other records but not their use: a split does not wrap its parts.
     Clear the whole record first so that this pointer and mechanism start at zero. */
  uint8_t* wrapped_key;          /* must be NULL */
  uint32_t mechanism;            /* must be 0 */
  /* Setting this selects the packing form, whose return value tells about the send and not about
     the HSM's answer. Leave it NULL for a direct call. */
  packet_info* pinfo;
  template_params params;
  /* Belongs with tmpl_len and tmpl_count. A caller of VqxSplitSecretKeyWithTemplate fills all
     three; with VqxSplitSecretKey they come from params, so values put here beforehand are
     replaced. */
  uint8_t* tmpl;                 /* set by VqxSplitSecretKey, or given */
  uint32_t tmpl_len;
  /* Number of attributes in the template, while tmpl_len is its size in bytes; both must describe
     the same template. */
  uint32_t tmpl_count;
  uint32_t request_id;           /* out */
} SplitKeyRecord;

/* Derivation record (VqxDeriveKey): the argument record, a description of the derived key and
 * the extra TLV-6 data. */
typedef struct DeriveKeyRecord {
  /* Embedded by value, so the results are found inside it: after a direct call the handle is in
     args.new_key_handle. */
  DeriveSymKeyArgs args;
  template_params params;
  const uint8_t* extra_tlv6;
  uint32_t extra_tlv6_len;
} DeriveKeyRecord;

/* The host's key files of the key exchanges live below this directory ("/opt/orvelant" unless
 * changed; NULL restores it). Not thread-safe against a running exchange. */
void vorlin_set_key_file_dir(const char* dir);
/* Gives the directory now in effect, either the last one set or the default. The result is const
   and is not for the caller to modify or free. */
const char* vorlin_key_file_dir(void);

/* --- Template-taking forms ---------------------------------------------------------------- */
uint32_t Vqx2GenerateSymmetricKeyPkcs(uint32_t session, uint32_t key_type, uint32_t ignored,
                                      uint32_t template_len, const uint8_t* tmpl, uint32_t ignored2,
                                      uint8_t* key_data, uint32_t* key_data_len, packet_info* pinfo);
/* Each half has its own length and template, with the length first; Vqx2GenerateKeyPairTemplate
   takes the same pairs with the pointer first. */
uint32_t Vqx2GenerateKeyPairPkcs(uint32_t session, uint32_t key_type, uint32_t pub_len,
                                 const uint8_t* pub_tmpl, uint32_t priv_len, const uint8_t* priv_tmpl,
                                 uint32_t ignored, uint8_t* key_data, uint32_t* key_data_len,
                                 packet_info* pinfo);
/* The value comes as pointer then length, the template as length then pointer. The key's own data
   travels in value, beside the template that describes it. */
uint32_t Vqx2CreatePublicKeyPkcs(uint32_t session, uint32_t ignored1, uint32_t ignored2,
                                 uint32_t ignored3, const uint8_t* value, uint32_t value_len,
                                 uint32_t template_len, const uint8_t* tmpl, uint32_t ignored4,
                                 uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                 packet_info* pinfo);
/* Unlike the two generation forms above, this one takes the attribute count as well as the byte
   length, so the caller must keep both in step with the template. */
uint32_t Vqx2DeriveKeyHmacKdfpkcs(DeriveSymKeyArgs* args, const uint8_t* tmpl, uint32_t template_len,
                                  uint32_t count, packet_info* pinfo);
uint32_t Vqx2DeriveKeyWithTemplate(DeriveSymKeyArgs* args, const uint8_t* tmpl, uint32_t template_len,
                                   uint32_t count);
/* Has no handle argument; the attestation buffer is the one output parameter, and it has no length
   beside it, so it must have the full attestation size. */
uint32_t Vqx2GenerateSymmetricKeyTemplate(uint32_t session, const uint8_t* tmpl, uint32_t template_len,
                                          uint32_t ignored, uint8_t* attestation);
uint32_t Vqx2GenerateSymmetricKeyTemplate2(uint32_t session, const uint8_t* tmpl, uint32_t template_len,
                                           uint32_t ignored, uint8_t* attestation);
/* As in the secret-key form, the new handles do not come back through arguments; a caller that
   needs them directly should use a form with pub_handle and priv_handle. */
uint32_t Vqx2GenerateKeyPairTemplate(uint32_t session, const uint8_t* pub_tmpl, uint32_t pub_len,
                                     const uint8_t* priv_tmpl, uint32_t priv_len, uint32_t ignored1,
                                     uint32_t ignored2, uint32_t ignored3, uint8_t* attestation);
uint32_t Vqx2GenerateKeyPairTemplate2(uint32_t session, const uint8_t* pub_tmpl, uint32_t pub_len,
                                      const uint8_t* priv_tmpl, uint32_t priv_len, uint32_t ignored1,
                                      uint32_t ignored2, uint32_t ignored3, uint8_t* attestation);

/* --- Requests of one template (the common builders) ----------------------------------------- */
/* Secret-key generation. Without pinfo the request is sent directly. */
uint32_t Vqx2GenerateKeyWithTemplateCommon(uint32_t session, uint32_t mechanism, const uint8_t* tmpl,
                                           uint32_t template_len, uint32_t count, uint8_t* key_data,
                                           uint32_t* key_data_len, uint8_t* attestation,
                                           uint32_t request_flags, uint32_t wrap_mechanism,
                                           uint32_t wrap_params_len, const uint8_t* wrap_params,
                                           uint8_t* wrapped_key, uint32_t* wrapped_key_len,
                                           uint8_t common_flag, packet_info* pinfo);
/* pinfo stands before request_flags here but last in Vqx2GenerateKeyWithTemplateCommon, so an
   argument list cannot be carried over from one builder to the other. */
uint32_t Vqx2GenerateKeyPairWithTemplateCommon(
    uint32_t session, uint32_t mechanism, const uint8_t* pub_tmpl, uint32_t pub_len, uint32_t pub_count,
    const uint8_t* priv_tmpl, uint32_t priv_len, uint32_t priv_count, uint8_t* key_data,
    uint32_t* key_data_len, uint8_t* attestation, packet_info* pinfo, uint32_t request_flags,
    uint32_t wrap_mechanism, uint32_t wrap_params_len, const uint8_t* wrap_params, uint8_t* wrapped_key,
    uint32_t* wrapped_key_len, uint8_t common_flag);
/* Takes the object's value next to its template and has no wrap, flag or attestation arguments,
   unlike the two generation builders. */
uint32_t Vqx2CreateObjectWithTemplateCommon(uint32_t session, const uint8_t* value, uint32_t value_len,
                                            uint32_t template_len, const uint8_t* tmpl, uint32_t count,
                                            uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                            packet_info* pinfo);

/* --- Secret keys, template built from arguments (direct form) ------------------------------- */
uint32_t Vqx2GenerateSymmetricKey(uint32_t session, uint32_t key_type, uint32_t value_len,
                                  const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                  uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                  const uint8_t* label, uint32_t label_len, uint8_t token, uint64_t* handle);
/* Adds the key data output to the first form. key_data_len points to the capacity going in, so it
   must be set before the call. */
uint32_t Vqx2GenerateSymmetricKey2(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                   const uint8_t* label, uint32_t label_len, uint8_t token, uint64_t* handle,
                                   uint8_t* key_data, uint32_t* key_data_len);
/* Adds extractable, the attestation and the request id but drops the key data of form 2; the
   higher number is not a superset of the lower one. */
uint32_t Vqx2GenerateSymmetricKey3(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                   const uint8_t* label, uint32_t label_len, uint8_t token,
                                   uint8_t extractable, uint64_t* handle, uint8_t* attestation,
                                   uint32_t* reqid);
/* Brings key data and attestation together in one call and adds ext for further template settings. */
uint32_t Vqx2GenerateSymmetricKey4(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                   const uint8_t* label, uint32_t label_len, uint8_t token,
                                   uint8_t extractable, const template_ext_params* ext, uint64_t* handle,
                                   uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                                   uint32_t* reqid);
/* Differs from form 4 by use_key_m_value, inserted straight after m_value, so every later argument
   moves one place when a caller is converted. */
uint32_t Vqx2GenerateSymmetricKey5(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value,
                                   const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                   uint32_t label_len, uint8_t token, uint8_t extractable,
                                   const template_ext_params* ext, uint64_t* handle, uint8_t* key_data,
                                   uint32_t* key_data_len, uint8_t* attestation, uint32_t* reqid);
/* Looks like form 4, but key_attributes stands where form 4 has its key_data output and is an
   input here. Since a plain pointer converts to const silently, a call meant for form 4 can
   compile and have its output buffer read as an attribute list. */
uint32_t Vqx2GenerateSymmetricKey4WithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t value_len, const uint32_t* sessions,
    uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
    uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token, uint8_t ignored1,
    const template_ext_params* ext, uint64_t* handle, const uint8_t* key_attributes,
    const uint32_t* key_attributes_len, uint8_t* attestation, uint32_t* ignored2);
/* Carries pinfo, so it can serve both the packing and the direct way; the placeholder arguments of
   the form above are absent. */
uint32_t Vqx2GenerateKeyCommonWithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t value_len, const uint32_t* sessions,
    uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
    uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token,
    const template_ext_params* ext, uint64_t* handle, const uint8_t* key_attributes,
    const uint32_t* key_attributes_len, uint8_t* attestation, packet_info* pinfo);
/* Takes the outputs as separate pointers although the record has members for the same results; the
   argument-based forms need this because their callers never see a record. */
uint32_t Vqx2GenerateKeyCommon(GenerateKeyRecord* record, uint64_t* handle, uint8_t* key_data,
                               uint32_t* key_data_len, uint32_t* reqid);
uint32_t VqxGenerateKeyCommon(GenerateKeyRecord* record);
/* Works on the record alone: inputs are read from it, and the handle, request id and lengths are
   left in it. */
uint32_t VqxGenerateKey(GenerateKeyRecord* record);

/* --- Key pairs, template built from arguments (direct form) --------------------------------- */
uint32_t Vqx2GenerateKeyPair(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                             uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                             const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                             const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                             uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* pub_label,
                             uint32_t pub_label_len, const uint8_t* priv_label, uint32_t priv_label_len,
                             uint8_t token, uint64_t* pub_handle, uint64_t* priv_handle);
/* The size of prime is given in bits, that of base as a length: a 2048-bit prime is a 256-byte
   buffer. Both halves get the same id, the usual PKCS #11 way of finding the private key that goes
   with a public one, while the labels are separate. */
uint32_t Vqx2GenerateKeyPair2(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                              const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                              uint32_t priv_label_len, uint8_t token, uint8_t ignored, uint64_t* pub_handle,
                              uint64_t* priv_handle);
/* The uint8_t after token is ignored here, but form 4 has extractable in that position; a value
   passed to this form has no effect. */
uint32_t Vqx2GenerateKeyPair3(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                              const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                              uint32_t priv_label_len, uint8_t token, uint8_t ignored, uint64_t* pub_handle,
                              uint64_t* priv_handle, uint8_t* key_data, uint32_t* key_data_len);
/* Trades the key data of form 3 for extractable, an attestation and the request id. */
uint32_t Vqx2GenerateKeyPair4(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                              const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                              uint32_t priv_label_len, uint8_t token, uint8_t extractable, uint8_t ignored,
                              uint64_t* pub_handle, uint64_t* priv_handle, uint8_t* attestation,
                              uint32_t* reqid);
/* Offers key data and attestation in the same call, with ext placed between extractable and the
   ignored byte. */
uint32_t Vqx2GenerateKeyPair5(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                              const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                              uint32_t priv_label_len, uint8_t token, uint8_t extractable,
                              const template_ext_params* ext, uint8_t ignored, uint64_t* pub_handle,
                              uint64_t* priv_handle, uint8_t* key_data, uint32_t* key_data_len,
                              uint8_t* attestation, uint32_t* reqid);
/* The widest of the argument forms; use_key_m_value follows m_value just as in
   Vqx2GenerateSymmetricKey5. */
uint32_t Vqx2GenerateKeyPair6(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value,
                              const uint8_t* id, uint32_t id_len, const uint8_t* pub_label,
                              uint32_t pub_label_len, const uint8_t* priv_label, uint32_t priv_label_len,
                              uint8_t token, uint8_t extractable, const template_ext_params* ext,
                              uint8_t ignored, uint64_t* pub_handle, uint64_t* priv_handle,
                              uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                              uint32_t* reqid);
/* A short form without session or user lists; a pair that has to be shared with others needs one
   of the Vqx2GenerateKeyPair forms. The exponent is a 32-bit integer, which holds the common
   65537. */
uint32_t Vqx2RSAGenKeyPair(uint32_t session, uint32_t modulus_bits, uint32_t public_exponent,
                           const uint8_t* id, uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                           const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token,
                           uint64_t* pub_handle, uint64_t* priv_handle);
/* Takes a size but no prime or base, so a caller with domain parameters of its own has to use a
   Vqx2GenerateKeyPair form. */
uint32_t Vqx2DSAGenKeyPair(uint32_t session, uint32_t modulus_bits, const uint8_t* id, uint32_t id_len,
                           const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                           uint32_t priv_label_len, uint8_t token, uint64_t* pub_handle, uint64_t* priv_handle);
/* The curve identifier fixes the key size, so no bit length is asked for. */
uint32_t Vqx2ECCGenKeyPair(uint32_t session, uint32_t curve, const uint8_t* id, uint32_t id_len,
                           const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                           uint32_t priv_label_len, uint8_t token, uint64_t* pub_handle, uint64_t* priv_handle);
/* Packing form: the templates are built with SetTemplate3WithKeyAttributes from the key-attribute
 * list (a second list for the private key may follow the first, Object header included). */
uint32_t Vqx2GenerateKeyPair5WithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_bits, const uint8_t* prime, uint32_t base_len, const uint8_t* base,
    const uint32_t* sessions, uint8_t session_count, const uint16_t* users, uint8_t user_count,
    uint32_t m_value, const uint8_t* id, uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
    const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token, uint8_t ignored1,
    const template_ext_params* ext, uint8_t ignored2, uint64_t* ignored3, uint64_t* ignored4,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len, uint8_t* attestation,
    packet_info* pinfo);
uint32_t Vqx2GenerateKeyPairCommon(GenerateKeyPairRecord* record, uint64_t* pub_handle,
                                   uint64_t* priv_handle, uint8_t* key_data, uint32_t* key_data_len,
                                   uint32_t* reqid);
uint32_t VqxGenerateKeyPairCommon(GenerateKeyPairRecord* record);
/* Both handles, the request id and the key data length come back in the record, so it must outlive
   the call and be filled anew before reuse. */
uint32_t VqxGenerateKeyPair(GenerateKeyPairRecord* record);

/* --- Public keys from their parts (direct form) -------------------------------------------- */
uint32_t Vqx2CreatePublicKey(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                             uint32_t public_exponent, uint32_t curve, uint32_t prime_len,
                             const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                             const uint8_t* value, uint32_t value_len, const uint32_t* sessions,
                             uint8_t session_count, const uint16_t* users, uint8_t user_count,
                             const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                             uint8_t token, uint64_t* handle);
/* Its one addition, a byte before handle, is ignored, so it gives the caller no control beyond
   that of the first form. */
uint32_t Vqx2CreatePublicKey2(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_len,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint8_t* value, uint32_t value_len, const uint32_t* sessions,
                              uint8_t session_count, const uint16_t* users, uint8_t user_count,
                              const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                              uint8_t token, uint8_t ignored, uint64_t* handle);
/* Adds key data and the request id as outputs; key_data_len has to hold the capacity on entry. */
uint32_t Vqx2CreatePublicKey3(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_len,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint8_t* value, uint32_t value_len, const uint32_t* sessions,
                              uint8_t session_count, const uint16_t* users, uint8_t user_count,
                              const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                              uint8_t token, uint8_t ignored, uint64_t* handle, uint8_t* key_data,
                              uint32_t* key_data_len, uint32_t* reqid);
/* ext is inserted before the ignored byte, so the arguments from there on shift against form 3. */
uint32_t Vqx2CreatePublicKey4(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                              uint32_t public_exponent, uint32_t curve, uint32_t prime_len,
                              const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                              const uint8_t* value, uint32_t value_len, const uint32_t* sessions,
                              uint8_t session_count, const uint16_t* users, uint8_t user_count,
                              const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                              uint8_t token, const template_ext_params* ext, uint8_t ignored,
                              uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, uint32_t* reqid);
/* modulus_len is the length of the modulus buffer, where Vqx2RSAGenKeyPair counts bits: a 2048-bit
   key is 256 here and 2048 there. */
uint32_t Vqx2CreateRSAPublicKey(uint32_t session, const uint8_t* modulus, uint32_t modulus_len,
                                uint32_t public_exponent, const uint8_t* id, uint32_t id_len,
                                const uint8_t* label, uint32_t label_len, uint8_t token, uint64_t* handle);
/* Has no exponent argument and puts id and label before the value, the reverse of
   Vqx2CreateRSAPublicKey; the two are not interchangeable. */
uint32_t Vqx2ImportRSAPublicKey(uint32_t session, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                uint32_t label_len, const uint8_t* value, uint32_t value_len, uint8_t token,
                                uint64_t* handle);
/* key_attributes and its length are inputs, both const; the handle is the one output parameter. */
uint32_t Vqx2CreatePublicKeyWithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_len, const uint8_t* prime, uint32_t base_len, const uint8_t* base, const uint8_t* value,
    uint32_t value_len, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
    uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
    uint8_t token, uint64_t* handle, const uint8_t* key_attributes, const uint32_t* key_attributes_len);
uint32_t Vqx2CreateRSAPublicKeyWithKeyAttributes(uint32_t session, const uint8_t* modulus,
                                                 uint32_t modulus_len, uint32_t public_exponent,
                                                 const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                                 uint32_t label_len, uint8_t token, uint64_t* handle,
                                                 const uint8_t* key_attributes,
                                                 const uint32_t* key_attributes_len);
/* The parameter list matches Vqx2CreatePublicKeyWithKeyAttributes exactly, so a change to one
   signature has to be made to both. */
uint32_t Vqx2CreateObjectCommonWithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_len, const uint8_t* prime, uint32_t base_len, const uint8_t* base, const uint8_t* value,
    uint32_t value_len, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
    uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
    uint8_t token, uint64_t* handle, const uint8_t* key_attributes, const uint32_t* key_attributes_len);
uint32_t Vqx2CreateObjectCommon(CreateObjectRecord* record, uint64_t* handle, uint8_t* key_data,
                                uint32_t* key_data_len, uint32_t* reqid);
uint32_t VqxCreateObject(CreateObjectRecord* record);

/* --- Password-based keys (direct form) ------------------------------------------------------- */
uint32_t Vqx2GeneratePBEKey(uint32_t session, const uint32_t* sessions, uint8_t session_count,
                            const uint16_t* users, uint8_t user_count, const uint8_t* id, uint32_t id_len,
                            const uint8_t* label, uint32_t label_len, const uint8_t* password,
                            uint32_t password_len, const uint8_t* salt, uint32_t salt_len,
                            uint32_t iterations, uint32_t ignored, uint8_t token, uint8_t mechanism_selector,
                            uint64_t* handle);
/* token, mechanism_selector and extractable are neighbouring uint8_t arguments; if two are
   swapped, the compiler says nothing and a different hash or key attribute results. */
uint32_t Vqx2GeneratePBEKey2(uint32_t session, const uint32_t* sessions, uint8_t session_count,
                             const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
                             uint32_t id_len, const uint8_t* label, uint32_t label_len, const uint8_t* password,
                             uint32_t password_len, const uint8_t* salt, uint32_t salt_len, uint32_t iterations,
                             uint32_t ignored, uint8_t token, uint8_t mechanism_selector, uint8_t extractable,
                             uint64_t* handle, uint8_t* attestation, uint32_t* reqid);
/* Adds use_key_m_value after m_value; the rest follows form 2 in the same order. */
uint32_t Vqx2GeneratePBEKey3(uint32_t session, const uint32_t* sessions, uint8_t session_count,
                             const uint16_t* users, uint8_t user_count, uint32_t m_value,
                             uint8_t use_key_m_value, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                             uint32_t label_len, const uint8_t* password, uint32_t password_len,
                             const uint8_t* salt, uint32_t salt_len, uint32_t iterations, uint32_t ignored,
                             uint8_t token, uint8_t mechanism_selector, uint8_t extractable, uint64_t* handle,
                             uint8_t* attestation, uint32_t* reqid);
uint32_t Vqx2GeneratePBEKeyCommon(GeneratePBEKeyRecord* record, uint64_t* handle, uint32_t* reqid);
uint32_t VqxGeneratePBEKeyCommon(GeneratePBEKeyRecord* record);
uint32_t VqxGeneratePBEKey(GeneratePBEKeyRecord* record);

/* --- Splitting a secret key ---------------------------------------------------------------- */
uint32_t VqxSplitSecretKey(SplitKeyRecord* record);
/* For callers that already have a template. The rules for wrapped_key and mechanism hold here too. */
uint32_t VqxSplitSecretKeyWithTemplate(SplitKeyRecord* record);

/* --- Derivation ------------------------------------------------------------------------------ */
uint32_t Vqx2DeriveKeyCommon(DeriveSymKeyArgs* args, const uint8_t* tmpl, uint32_t template_len,
                             uint32_t count, packet_info* pinfo);
/* The template is passed beside the record, so it must be built before the call, and count has to
   match the attributes in it. */
uint32_t VqxDeriveKeyWithTemplate(DeriveKeyRecord* record, const uint8_t* tmpl, uint32_t template_len,
                                  uint32_t count, packet_info* pinfo);
uint32_t Vqx2DeriveKey(DeriveSymKeyArgs* args, const DerivedKeyAttributes* attributes);
/* Use this form when use_key_m_value has to take effect; in other respects the signature is that
   of Vqx2DeriveKey. */
uint32_t Vqx2DeriveKey2(DeriveSymKeyArgs* args, const DerivedKeyAttributes* attributes);
uint32_t VqxDeriveKey(DeriveKeyRecord* record);

/* --- Key exchanges, ECDH, premaster secret, owner change (direct form) ------------------------- */
uint32_t Vqx2DeriveStandardKeyCommon(uint32_t session, uint16_t opcode, uint8_t one_sided,
                                     const uint8_t* host_value, const uint8_t* key_text, uint32_t key_text_len,
                                     uint8_t* output, uint32_t* output_len, uint8_t* second_output,
                                     uint32_t* second_len);
/* output_len is a pointer placed before output, so the length comes back with the data. The
   exchange relies on the host's key files, so the key file directory must not be changed while it
   runs. */
uint32_t Vqx2GenKeyEncKeyNew(uint32_t session, uint8_t one_sided, const uint8_t* host_value,
                             uint32_t* output_len, uint8_t* output);
/* Has neither one_sided nor an output length, so the caller must know the size of the result and
   provide a buffer to match. */
uint32_t Vqx2GenKeyEncKey(uint32_t session, const uint8_t* host_value, uint8_t* output);
uint32_t Vqx2GenPswdEncKey(uint32_t session, const uint8_t* host_value, uint32_t* output_len, uint8_t* output);
/* No output buffer: the shared secret goes into the HSM context given by context, and later steps
   refer to that context. The private key is likewise named by handle. */
uint32_t Vqx2Ecdh(uint32_t session, const uint8_t* point, uint32_t point_len, uint64_t private_key,
                  uint32_t value, uint64_t context);
/* In TLS, an RSA premaster secret is 48 bytes, the two version bytes followed by 46 random ones.
   major and minor supply those first two: TLS 1.2 is 3 and 3. */
uint32_t Vqx2GeneratePremasterSecret(uint32_t session, uint64_t context, uint8_t major, uint8_t minor,
                                     uint8_t* output);
/* user_list: user_list_len bytes (at most 8). */
uint32_t Vqx2ModifyKeyOwner(uint32_t session, uint64_t key, uint16_t new_owner, const uint8_t* user_list,
                            uint8_t user_list_len, uint32_t* reqid);

/* --- Atomic generate-and-wrap ---------------------------------------------------------------- */
uint32_t VqxAtomicGenAndWrapSymKey(GenerateKeyRecord* record);
/* Generating and wrapping in one request leaves no gap in which the pair exists but the wrapped
   copy does not. The wrap members of the record and the variable behind wrapped_key_len must be
   set first. */
uint32_t VqxAtomicGenAndWrapASymKey(GenerateKeyPairRecord* record);

/* --- Helpers --------------------------------------------------------------------------------- */
bool is_valid_symmetric_key_type_size(uint32_t key_type, uint32_t length);
/* Whether a template makes a token object (its OBJ_ATTR_TOKEN reads 1, or it has none). Records
 * are read only within template_len. */
bool is_token_template(uint32_t template_len, const uint8_t* tmpl);
/* Like the other helpers here, it returns nothing and so cannot report a failure; it works
   directly on the caller's params. key_class lets one function serve different kinds of object. */
void default_attributes_for_backward_compatibility(template_params* params, uint32_t key_class);
void default_attributes(template_params* params);
/* Searches use the same template_params type as creation but need their own starting values,
   because an attribute in a search narrows the result instead of describing a new key. */
void default_search_criteria(template_params* params);
/* Needs the whole record because both halves live in it. Call it after pub is complete and before
   the private template is built, or the private key will miss the shared settings. */
void copy_public_attr_to_priv_attr(GenerateKeyPairRecord* record);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_KEYS_H */
