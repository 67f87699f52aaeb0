/* Objects that exist on the HSM: searches by attribute template, listings of a user's objects,
 * attribute reads and changes, template rebuilding, deletion and tombstones, sharing, and a key's
 * owners and sessions.
 *
 * Functions given a packet_info pack the request and return the send result; the others send it
 * and apply the result rule of their algorithm (the send result, else the descriptor's status,
 * else the reply's response code; searches and listings treat RET_RESULT_SIZE as a partial
 * success). Object handles are u64; the delete, tombstone, share, key-information and
 * delete-tombstoned commands carry their low 27 bits, and bits 27-31 of the low word select the
 * HSM for the second send entry. */
#ifndef VORLIN_OBJECTS_H
#define VORLIN_OBJECTS_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_template.h"

#ifdef __cplusplus
extern "C" {
#endif


/* Sizes and limits of this family. */
#define VORLIN_FIND_HEAD_SIZE 24u            /* ResponseHeader, number of handles, pad */
#define VORLIN_FIND_MAX_TEMPLATE 8160u
#define VORLIN_FIND_ALL_ENTRY_SIZE 9u        /* handle, flags */
#define VORLIN_FIND_ALL_MAX_ENTRIES 980u
#define VORLIN_FIND_ALL_MAX_START 102399u
#define VORLIN_ATTRIBUTE_HEAD_SIZE 20u       /* ResponseHeader, size */
#define VORLIN_OBJECT_INFO_SIZE 72u
#define VORLIN_PACKED_FIND_DEFAULT_OUTPUT 256u

/* The search record VqxFindKey takes (Vqx2FindKeyCommon fills it). */
typedef struct FindKeyArgs {
  template_params params;
  uint8_t* tmpl; /* set by VqxFindKey */
  uint32_t template_len;
  uint32_t template_count;
  uint32_t session;
  uint16_t opcode;   /* QD_FIND_OBJECTS, QD_FIND_OBJECTS_FROM_INDEX or QD_FIND_OBJECTS_USING_COUNT */
  uint8_t selector;  /* last word of the command header; 0: bits 24-29 of the session */
  uint64_t start_index;
  uint32_t count;    /* in: capacity of handles; out: handles found */
  uint64_t* handles;
  packet_info* pinfo;
  uint64_t op_ctx;
  uint32_t reqid;
} FindKeyArgs;

/* --- Searches with a caller-encoded template ----------------------------------------------- */
uint32_t Vqx2FindKeyWithTemplateCommon(uint32_t session, uint16_t opcode, uint32_t selector, uint32_t start,
                                       const uint8_t* tmpl, uint32_t template_len, uint32_t record_count,
                                       uint64_t* handles, uint32_t* count, uint64_t* op_ctx, packet_info* pinfo,
                                       uint32_t* reqid);
uint32_t Vqx2FindKeyPkcs(uint32_t session, uint32_t selector, uint32_t template_len, const uint8_t* tmpl,
                         uint64_t* handles, uint32_t* count);
uint32_t Vqx2FindKeyFromIndexPkcs(uint32_t session, uint32_t selector, uint32_t start, uint32_t template_len,
                                  const uint8_t* tmpl, uint64_t* handles, uint32_t* count);
uint32_t Vqx2FindKeyFromIndexAsCountPkcs(uint32_t session, uint32_t selector, uint32_t start, uint32_t template_len,
                                         const uint8_t* tmpl, uint64_t* handles, uint32_t* count, uint64_t* op_ctx,
                                         packet_info* pinfo, uint32_t* reqid);
uint32_t Vqx2FindKeyFromIndexAsCountTemplate(uint32_t session, uint32_t start, const uint8_t* tmpl,
                                             uint32_t template_len, uint32_t record_count, uint64_t* handles,
                                             uint32_t* count, packet_info* pinfo, uint32_t* reqid);

/* --- Searches with a template built from a description --------------------------------------- */
uint32_t VqxFindKey(FindKeyArgs* args);
uint32_t Vqx2FindKeyCommon(uint32_t session, uint16_t opcode, uint8_t selector, uint64_t start, uint32_t key_class,
                           uint32_t key_type, uint8_t token, const uint32_t* sessions, uint8_t session_count,
                           const uint16_t* users, uint8_t user_count, const uint8_t* id, uint32_t id_len,
                           const uint8_t* label, uint32_t label_len, const uint8_t* modulus, uint32_t modulus_len,
                           const uint8_t* kcv, uint32_t kcv_len, const template_ext_params* ext, uint64_t* handles,
                           uint32_t* count, uint64_t* op_ctx, packet_info* pinfo, uint32_t* reqid);

/* The positional members: session, selector, [start,] class, key type, token, sessions, session
 * count, users, user count, ID, ID length, label, label length, modulus, modulus length, then
 * their KCV arguments, handles and count, then their trailing arguments. */
#define VORLIN_FIND_DESCRIPTION                                                                          \
  uint32_t key_class, uint32_t key_type, uint8_t token, const uint32_t *sessions, uint8_t session_count, \
      const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len, const uint8_t *label, \
      uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len
uint32_t Vqx2FindKey(uint32_t session, uint8_t selector, VORLIN_FIND_DESCRIPTION, uint64_t kcv, uint64_t* handles,
                     uint32_t* count);
uint32_t Vqx2FindKey2(uint32_t session, uint8_t selector, VORLIN_FIND_DESCRIPTION, const uint8_t* kcv,
                      uint32_t kcv_len, uint64_t* handles, uint32_t* count);
uint32_t Vqx2FindKey3(uint32_t session, uint8_t selector, VORLIN_FIND_DESCRIPTION, const uint8_t* kcv,
                      uint32_t kcv_len, const template_ext_params* ext, uint64_t* handles, uint32_t* count,
                      packet_info* pinfo);
uint32_t Vqx2FindKeyFromIndex(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                              uint64_t kcv, uint64_t* handles, uint32_t* count);
uint32_t Vqx2FindKeyFromIndex2(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               uint64_t kcv, uint64_t* handles, uint32_t* count, uint32_t* reqid);
uint32_t Vqx2FindKeyFromIndex3(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               uint64_t* handles, uint32_t* count, packet_info* pinfo, uint32_t* reqid);
uint32_t Vqx2FindKeyFromIndex4(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               const uint8_t* kcv, uint32_t kcv_len, uint64_t* handles, uint32_t* count,
                               uint32_t* reqid);
uint32_t Vqx2FindKeyFromIndex5(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               const uint8_t* kcv, uint32_t kcv_len, const template_ext_params* ext,
                               uint64_t* handles, uint32_t* count, uint32_t* reqid);
uint32_t Vqx2FindKeyFromIndexAsCount(uint32_t session, uint8_t selector, uint32_t start, VORLIN_FIND_DESCRIPTION,
                                     uint64_t* handles, uint32_t* count);
uint32_t Vqx2FindKeyFromIndexAsCount2(uint32_t session, uint8_t selector, uint32_t start, VORLIN_FIND_DESCRIPTION,
                                      uint64_t* handles, uint32_t* count, uint32_t* reqid);
uint32_t Vqx2FindKeyFromIndexAsCount3(uint32_t session, uint8_t selector, uint32_t start, VORLIN_FIND_DESCRIPTION,
                                      const uint8_t* kcv, uint32_t kcv_len, uint64_t* handles, uint32_t* count,
                                      uint64_t* op_ctx, uint32_t* reqid);

/* --- Listings of a user's objects (direct form; user id 0: all users) ------------------------- */
uint32_t Vqx2FindAllKeysCommon(uint32_t session, uint16_t opcode, uint32_t start, uint16_t user, uint64_t* handles,
                               uint8_t* flags, uint32_t* count);
uint32_t Vqx2FindAllKeysFromIndex(uint32_t session, uint32_t start, uint16_t user, uint64_t* handles,
                                  uint8_t* flags, uint32_t* count);
uint32_t Vqx2FindAllKeysFromIndexAsCount(uint32_t session, uint32_t start, uint16_t user, uint64_t* handles,
                                         uint8_t* flags, uint32_t* count);
uint32_t Vqx2FindAllKeys(uint32_t session, uint16_t user, uint32_t* count);

/* --- Attributes --------------------------------------------------------------------------------- */
/* *value_len: in the capacity of value; out (direct form) the size the reply reports. */
uint32_t Vqx2GetAttributeCommon(uint32_t session, uint64_t object, uint32_t type, uint32_t flags, uint8_t* value,
                                uint32_t* value_len, uint8_t* attestation, uint32_t* attestation_len,
                                packet_info* pinfo, uint32_t option);
uint32_t Vqx2GetAttribute(uint32_t session, uint64_t object, uint32_t type, uint8_t* value, uint32_t* value_len);
uint32_t Vqx2GetAttribute2(uint32_t session, uint64_t object, uint32_t type, uint8_t* value, uint32_t* value_len,
                           uint8_t* attestation, uint32_t* attestation_len, packet_info* pinfo);
uint32_t Vqx2GetAttribute3(uint32_t session, uint64_t object, uint32_t type, uint32_t flags, uint8_t* value,
                           uint32_t* value_len, uint8_t* attestation, uint32_t* attestation_len, packet_info* pinfo);
uint32_t Vqx2GetAttributeWithFlags(uint32_t session, uint64_t object, uint32_t type, uint32_t flags, uint8_t* value,
                                   uint32_t* value_len, uint8_t* attestation, uint32_t* attestation_len,
                                   packet_info* pinfo, uint32_t option);
/* *len: in the capacity of buffer; out the list's size plus 20. */
uint32_t Vqx2GetAllAttributesCommon(uint32_t session, uint64_t object, uint32_t flags, uint8_t* buffer,
                                    uint32_t* len, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                    uint32_t option);
uint32_t Vqx2GetAllAttributes(uint32_t session, uint64_t object, uint8_t* buffer, uint32_t* len);
uint32_t Vqx2GetAllAttributes2(uint32_t session, uint64_t object, uint8_t* buffer, uint32_t* len,
                               uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid);
uint32_t Vqx2GetAllAttributes3(uint32_t session, uint64_t object, uint32_t flags, uint8_t* buffer, uint32_t* len,
                               uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid);
uint32_t Vqx2GetAllAttributesWithFlags(uint32_t session, uint64_t object, uint32_t flags, uint8_t* buffer,
                                       uint32_t* len, uint8_t* attestation, uint32_t* attestation_len,
                                       uint32_t* reqid, uint32_t option);
/* The template of an object's attributes (secret and private keys), or NULL; free() it. */
uint8_t* GetTemplate(uint32_t session, uint64_t object, uint32_t* len, uint32_t* count);

uint32_t Vqx2SetAttribute(uint32_t session, uint64_t object, uint32_t count, const uint8_t* tmpl,
                          uint32_t template_len, packet_info* pinfo);
uint32_t Vqx2SetAttribute2(uint32_t session, uint64_t object, uint32_t count, const uint8_t* tmpl,
                           uint32_t template_len, uint32_t ignored1, uint32_t ignored2, packet_info* pinfo);
uint32_t validate_setAttribute_template(uint32_t session, uint64_t object, uint32_t type, const uint8_t* value,
                                        uint32_t value_len);

/* --- Deletion, tombstones, sharing, key information ----------------------------------------- */
uint32_t Vqx2DeleteKeyCommon(uint32_t session, uint64_t object, uint8_t server_index, packet_info* pinfo,
                             uint32_t ignored);
uint32_t Vqx2DeleteKey(uint32_t session, uint64_t object);
uint32_t Vqx2DeleteKey2(uint32_t session, uint64_t object, uint32_t ignored);
uint32_t Vqx2TombstoneKeyCommon(uint32_t session, uint32_t object, uint8_t server_index, packet_info* pinfo);
uint32_t Vqx2TombstoneKey(uint32_t session, uint32_t object);
uint32_t Vqx2DeleteTombstoneKey(uint32_t session, uint32_t object);
uint32_t Vqx2ShareKey(uint32_t session, uint64_t object, uint8_t share, const uint32_t* sessions,
                      uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t* reqid);
/* The key-information request packed and handed back unsent (flags 0, or 1 for the second M
 * value); pinfo is required. */
uint32_t Vqx2GetKeyInfoCommon(uint32_t session, uint64_t object, uint32_t flags, packet_info* pinfo);
/* The count pointers carry the capacity of their output on entry and the number on return. */
uint32_t Vqx2GetKeyInfo(uint32_t session, uint64_t object, uint32_t* sessions, uint8_t* session_count,
                        uint16_t* users, uint8_t* user_count, uint8_t* m_value, uint32_t* reqid);
uint32_t Vqx2GetKeyInfoWithMValue(uint32_t session, uint64_t object, uint32_t* sessions, uint8_t* session_count,
                                  uint16_t* users, uint8_t* user_count, uint8_t* m_value, uint8_t* second_m_value,
                                  uint32_t* reqid);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_OBJECTS_H */
