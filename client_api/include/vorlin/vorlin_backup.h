/* Moving protected material between HSMs: masked objects (an object sealed by the HSM under a
 * masking key the HSMs of a cluster share, inserted into another HSM under the same handle),
 * backup and restore of configuration, users, keys and objects, cloning between a source and a
 * target HSM, key-backup keys (KBK), the source/target key exchange, rotation of the masking key,
 * and the hashes over a partition's handles that let two HSMs be compared.
 *
 * Every function fills one request and sends it. Results: argument refusals first; then, per
 * function, the transport rule (send result, else the descriptor's status) or the full rule (also
 * the reply's response code). Masked-object functions given a packet_info pack the request and
 * return the send result; their direct forms use the full rule and hand back the masked object's
 * length or the new handle. Integers inside commands are big-endian. The partition index of a
 * request is the caller's value when non-zero, else bits 24-29 of the handle. */
#ifndef VORLIN_BACKUP_H
#define VORLIN_BACKUP_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_opcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLIN_BACKUP_PRECURSOR_SIZE 164u
#define VORLIN_MASKED_OBJECT_MAX 8152u
#define VORLIN_MASKED_OBJECT_SLOT 8172u   /* the packed extraction's reply slot */
#define VORLIN_KBK_SLOT_INFO_SIZE 966u
#define VORLIN_MAX_RESTORE_USERS 30u      /* users one restore request carries */
#define VORLIN_KEY_EXCHANGE_CLASS 9u      /* command_type of the key exchange */
#define VORLIN_KEY_EXCHANGE_SOURCE 7u
#define VORLIN_KEY_EXCHANGE_TARGET 8u
/* Selectors of the handle hashes. */
#define VORLIN_HASH_KEYS 0u
#define VORLIN_HASH_KEYS_VERSIONED 1u
#define VORLIN_HASH_USERS 2u

/* The digest length of a handle hash's type (0: no digest). */
uint32_t vorlin_handle_hash_len(uint32_t hash_type);

/* Masked objects. */
uint32_t Vqx2ExtractMaskedObjectCommon(uint32_t handle, uint16_t opcode, uint64_t object, uint32_t mode,
                                       uint32_t mfk_len, const uint8_t* mfk_data, uint8_t* out, uint32_t* out_len,
                                       packet_info* pinfo, const void* user_info, uint8_t nonblocking);
uint32_t Vqx2ExtractMaskedObject(uint32_t handle, uint64_t object, uint32_t mode, uint8_t* out, uint32_t* out_len);
uint32_t Vqx2ExtractMaskedObjectWithUserInfo(uint32_t handle, uint64_t object, uint8_t* out, uint32_t* out_len,
                                             const void* user_info);
uint32_t Vqx2ExtractMaskedMFKObject(uint32_t handle, uint32_t mfk_len, const uint8_t* mfk_data, uint8_t* out,
                                    uint32_t* out_len);
uint32_t Vqx2InsertMaskedObjectCommon(uint32_t handle, uint16_t opcode, uint64_t* object, const uint8_t* data,
                                      uint32_t len, uint32_t mode, uint32_t ignored1, uint32_t ignored2,
                                      packet_info* pinfo, const void* user_info, uint8_t nonblocking);
uint32_t Vqx2InsertMaskedObject(uint32_t handle, uint64_t* object, const uint8_t* data, uint32_t len, uint32_t mode);
uint32_t Vqx2InsertMaskedObjectWithUserInfo(uint32_t handle, uint64_t* object, const uint8_t* data, uint32_t len,
                                            uint32_t mode, const void* user_info);
uint32_t Vqx2InsertMaskedMFKObject(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t ignored1,
                                   uint32_t ignored2);

/* Backup and restore sessions. */
uint32_t Vqx2BackupBeginWithPrecursor(uint32_t handle, uint32_t partition, uint32_t flags, uint8_t* precursor);
uint32_t Vqx2BackupBegin(uint32_t handle, uint32_t ignored1, uint32_t partition, uint32_t ignored2,
                         uint32_t ignored3, uint32_t flag);
uint32_t Vqx2RestoreBeginWithPrecursor(uint32_t handle, uint32_t partition, uint32_t flags,
                                       const uint8_t* precursor);
uint32_t Vqx2RestoreBegin(uint32_t handle, uint32_t ignored1, uint32_t partition, uint32_t ignored2,
                          uint32_t ignored3, uint32_t flag);
uint32_t Vqx2BackupEndCommon(uint32_t handle, uint32_t partition, uint8_t hsm, uint8_t* out, uint32_t* out_len);
uint32_t Vqx2BackupEnd(uint32_t handle, uint32_t partition, uint8_t hsm);
uint32_t Vqx2BackupEnd2(uint32_t handle, uint32_t partition, uint8_t hsm, uint8_t* out, uint32_t* out_len);
uint32_t Vqx2RestoreEndCommon(uint32_t handle, uint32_t partition, uint8_t hsm, const uint8_t* data, uint32_t len);
uint32_t Vqx2RestoreEnd(uint32_t handle, uint32_t partition, uint8_t hsm);
uint32_t Vqx2RestoreEnd2(uint32_t handle, uint32_t partition, uint8_t hsm, const uint8_t* data, uint32_t len);

/* Configuration, keys and objects. */
uint32_t Vqx2BackupConfig(uint32_t handle, uint32_t partition, uint8_t* out, uint32_t* len);
uint32_t Vqx2BackupHSMConfig(uint32_t handle, uint8_t* out, uint32_t* len, uint32_t ignored);
uint32_t Vqx2BackupObject(uint32_t handle, uint32_t partition, uint8_t selector1, uint8_t selector2, uint8_t* out,
                          uint32_t* len);
uint32_t Vqx2BackupKey(uint32_t handle, uint32_t partition, uint64_t object, uint8_t* out, uint32_t* len);
uint32_t Vqx2RestoreConfig(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t len);
uint32_t Vqx2RestoreHSMConfig(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t count, uint32_t size1,
                              uint32_t size2, uint32_t size3, const char* name);
uint32_t Vqx2RestoreKey(uint32_t handle, uint32_t partition, uint8_t replace, const uint8_t* data, uint32_t len,
                        uint64_t* object);
uint32_t Vqx2RestoreObject(uint32_t handle, uint32_t partition, uint8_t selector1, uint8_t selector2,
                           const uint8_t* data, uint32_t len);

/* Users. A backup continues from *index while the result is RET_RESULT_SIZE; *len receives the
 * record size and *count the users of this reply. */
uint32_t Vqx2BackupUsersCommon(uint32_t handle, uint32_t partition, uint32_t* index, uint8_t* out, uint32_t* len,
                               uint32_t* count, uint32_t user_type);
uint32_t Vqx2BackupUsersFromIndex(uint32_t handle, uint32_t partition, uint32_t* index, uint8_t* out, uint32_t* len,
                                  uint32_t* count, uint32_t user_type);
uint32_t Vqx2BackupUsers(uint32_t handle, uint32_t partition, uint8_t* out, uint32_t* len, uint32_t* count,
                         uint32_t user_type);
uint32_t Vqx2BackupHSMUsersCommon(uint32_t handle, uint32_t* index, uint8_t* out, uint32_t* len, uint32_t* count,
                                  uint8_t scope, uint8_t mode);
uint32_t Vqx2BackupHSMUsersFromIndex(uint32_t handle, uint32_t* index, uint8_t* out, uint32_t* len, uint32_t* count,
                                     uint8_t scope, uint8_t mode);
uint32_t Vqx2BackupHSMUsers(uint32_t handle, uint8_t* out, uint32_t* len, uint32_t* count, uint8_t scope,
                            uint8_t mode);
/* At most VORLIN_MAX_RESTORE_USERS records travel; the request states the whole count. */
uint32_t Vqx2RestoreUsersCommon(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t record_size,
                                uint32_t* out, uint32_t count, uint32_t user_type);
uint32_t Vqx2RestoreUsersFromIndex(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t record_size,
                                   uint32_t* out, uint32_t count, uint32_t user_type);
uint32_t Vqx2RestoreUsers(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t record_size,
                          uint32_t count, uint32_t user_type);
/* count at most VORLIN_MAX_RESTORE_USERS (ERR_ARGUMENTS_BAD otherwise). */
uint32_t Vqx2RestoreHSMUsersCommon(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t* out, uint32_t count,
                                   uint8_t scope, uint32_t mode);
uint32_t Vqx2RestoreHSMUsersFromIndex(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t* out,
                                      uint32_t count, uint8_t scope, uint32_t mode);
uint32_t Vqx2RestoreHSMUsers(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t count, uint8_t scope,
                             uint32_t mode);

/* Key-backup keys and key exchange. */
uint32_t Vqx2ImportKBK(uint32_t handle, const uint8_t* kbk, const uint8_t* part2, const uint8_t* part3,
                       uint32_t kbk_len, uint32_t part2_len, uint32_t part3_len, uint32_t partition, uint32_t mode);
uint32_t Vqx2ExportKBK(uint32_t handle, uint8_t* out, uint32_t* len, uint32_t* len2, uint32_t* len3,
                       uint32_t partition, uint32_t mode);
uint32_t Vqx2SetKBKPrimary(uint32_t handle, uint32_t value);
uint32_t Vqx2GetKBKSlotInfo(uint32_t handle, uint32_t slot, uint32_t value, uint8_t* out);
uint32_t Vqx2StoreKBKShare1(uint32_t handle, uint32_t share_id, uint32_t ignored, uint8_t selector, uint8_t index,
                            const uint8_t* first, uint32_t first_len, const uint8_t* second, uint32_t second_len);
uint32_t Vqx2StoreKBKShare(uint32_t handle, uint32_t share_id, uint32_t ignored, uint8_t index, const uint8_t* first,
                           uint32_t first_len, const uint8_t* second, uint32_t second_len);
uint32_t Vqx2SourceKeyExchange(uint32_t handle, uint32_t mode, uint8_t* out, uint32_t* len);
uint32_t Vqx2TargetKeyExchange(uint32_t handle, uint32_t mode, const uint8_t* data, uint32_t len);
uint32_t Vqx2RotateMaskingKey(uint32_t handle);

/* Cloning: source init, target init with its output, then each side's stage 1 with the other's
 * output; each output is the next call's data. */
uint32_t Vqx2CloneMethodCommon(uint32_t handle, uint32_t partition, uint16_t opcode, const uint8_t* data,
                               uint32_t data_len, const uint8_t* extra, uint32_t extra_len, uint8_t* out,
                               uint32_t* out_len);
uint32_t Vqx2CloneSourceInit(uint32_t handle, uint8_t* out, uint32_t* out_len);
uint32_t Vqx2Clone2SourceInit(uint32_t handle, uint32_t partition, const uint8_t* extra, uint32_t extra_len,
                              uint8_t* out, uint32_t* out_len);
uint32_t Vqx2CloneTargetInit(uint32_t handle, const uint8_t* data, uint32_t data_len, uint8_t* out,
                             uint32_t* out_len);
uint32_t Vqx2Clone2TargetInit(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t data_len,
                              const uint8_t* extra, uint32_t extra_len, uint8_t* out, uint32_t* out_len);
uint32_t Vqx2CloneSourceStage1(uint32_t handle, const uint8_t* data, uint32_t data_len, uint8_t* out,
                               uint32_t* out_len);
uint32_t Vqx2CloneTargetStage1(uint32_t handle, const uint8_t* data, uint32_t data_len, uint8_t* out,
                               uint32_t* out_len);
uint32_t Vqx2Clone2SourceStage1(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t data_len,
                                uint8_t* out, uint32_t* out_len);
uint32_t Vqx2Clone2TargetStage1(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t data_len,
                                uint8_t* out, uint32_t* out_len);

/* Partition handle hashes. `out` holds vorlin_handle_hash_len(hash_type) bytes. */
uint32_t Vqx2GetPartnSingleHandleHashNew(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out,
                                         uint64_t* version, uint32_t selector);
uint32_t Vqx2GetPartnHandlesHashNew(uint32_t handle, uint32_t hash_type, uint8_t* out, uint64_t* version,
                                    uint32_t selector);
uint32_t Vqx2GetPartnSingleKeyHandleHash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out);
uint32_t Vqx2GetPartnVersionBasedSingleKeyHash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out,
                                               uint64_t* version);
uint32_t Vqx2GetPartnSingleUserHandleHash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out);
uint32_t Vqx2GetPartnKeyHandlesHash(uint32_t handle, uint32_t hash_type, uint8_t* out);
uint32_t Vqx2GetPartnVersionBasedKeysHash(uint32_t handle, uint32_t hash_type, uint8_t* out, uint64_t* version,
                                          uint8_t flag);
uint32_t Vqx2GetPartnUserHandlesHash(uint32_t handle, uint32_t hash_type, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_BACKUP_H */
