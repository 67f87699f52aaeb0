// Masked objects, backup and restore, cloning, key-backup keys, the key exchange, masking-key
// rotation and partition handle hashes.
#include "vorlin/vorlin_backup.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "vorlin_internal.h"

namespace {

using namespace vorlin::detail;

// Reply bytes that precede any payload. begin() copies the precursor back from this offset, and
// the restore calls receive nothing beyond it.
constexpr uint32_t kReplyHeader = RESPONSE_HEADER_SIZE;
// Upper bound on caller data. Most calls test it before any addition, which also keeps the 32-bit
// length sums that follow from wrapping.
constexpr uint32_t kMaxData = 8192;
constexpr uint32_t kExtractCommand = 40;
// Fixed block for mode 2 extraction: up to 16 data bytes, their length as a big-endian word at
// offset 16, then 4 zero bytes.
constexpr uint32_t kMfkBlock = 24;
constexpr uint32_t kMaxMfk = 16;
constexpr uint32_t kInsertCommand = 32;
constexpr uint32_t kInsertReply = 24;
// Replies with variable data put the data length in the word at offset 16, so 20 bytes is the
// least that holds it.
constexpr uint32_t kExtractHead = 20;
constexpr uint32_t kBeginCommand = 192;
constexpr uint32_t kBeginReply = 180;
constexpr uint32_t kUsersHead = 28;
constexpr uint32_t kKbkSlotReply = 992;
// Slot data starts here in the 992-byte reply. The offset plus VORLIN_KBK_SLOT_INFO_SIZE must stay
// within that size, because the copy out has no other bound.
constexpr uint32_t kKbkSlotOffset = 24;
// Limits the count a caller may state. The number of records sent in one request is limited
// separately by VORLIN_MAX_RESTORE_USERS.
constexpr uint32_t kMaxRestoreUsersCount = 1024;

// The partition index a request carries.
uint32_t partition_of(uint32_t handle, uint32_t partition) { return partition ? partition : (handle >> 24) & 0x3F; }

// CommandHeaderWithSession with the given session word (masked or not) and flags.
void header(uint8_t* cmd, uint32_t session_word, uint32_t flags = 0) {
  // Only bytes 8 to 15 are written. Callers pass zeroed buffers, so the first 8 bytes stay zero;
  // the user backups and hash calls need those bytes and fill their words by hand.
  put_be32(cmd + 8, flags);
  put_be32(cmd + 12, session_word);
}

// The sized-reply rule of the configuration and object backups.
uint32_t sized_reply(uint32_t rc, const Request& r, const uint8_t* head, uint32_t* len, uint32_t capacity) {
  // The size result still carries a usable length, so it is handed back for the caller to allocate
  // and try again. Other transport errors leave *len as it was.
  if (rc == RET_RESULT_SIZE) {
    *len = get_be32(head + 16);
    return rc;
  }
  // The head is not read after a real transport failure.
  if (rc) return rc;
  // The reply has its own status besides the transport result. A size status is let through here
  // so that the length is stored before it is returned.
  if (r.status() != 0 && r.status() != RET_RESULT_SIZE) return r.status();
  *len = get_be32(head + 16);
  // Only the size status can still be nonzero at this point.
  if (r.status()) return r.status();
  // A successful reply may still announce more than the buffer holds. With capacity 100 and an
  // announced length of 160, *len becomes 160 and the caller gets ERR_BUFFER_TOO_SMALL.
  return capacity >= *len ? 0 : ERR_BUFFER_TOO_SMALL;
}

// The users-reply rule of the user backups, after the transport status. A head cut short is an
// error, not a count of 0.
uint32_t users_reply(uint32_t status, const Request& r, const uint8_t* head, uint32_t* index, uint32_t* len,
                     uint32_t* count) {
  // Checked only for the two results that promise a head. For other errors the original status is
  // kept, so a short reply does not hide the cause.
  if ((status == 0 || status == RET_RESULT_SIZE) && head_short(r, kUsersHead)) return kShortReply;
  uint32_t res = status;
  // Read outside the status test because *count is written on every path below, including errors.
  // Callers zero the head first, so an unfilled head gives a count of 0.
  const uint32_t in_reply = get_be32(head + 24);
  if (status == 0 || status == RET_RESULT_SIZE) {
    const uint32_t record = get_be32(head + 16);
    const uint32_t total = get_be32(head + 20);
    // Must run before *len is replaced, since *len is still the buffer capacity here. Four records
    // of 300 bytes need 1200, so a capacity of 1000 fails. The 64-bit product cannot wrap for two
    // 32-bit factors.
    if (uint64_t{record} * in_reply > *len && res == 0) res = ERR_BUFFER_TOO_SMALL;
    *len = record;
    // More users exist than this reply holds, for example 70 in total with 30 returned. This
    // result also replaces ERR_BUFFER_TOO_SMALL from the test above.
    if (total > in_reply) res = RET_RESULT_SIZE;
  }
  *count = in_reply;
  // Hands back the position word of the reply, so that a later call can pass it in again. Callers
  // with no interest in continuing pass null.
  if (index) *index = get_be32(head + 4);
  return res;
}

// Adds two checks in front of Vqx2CloneMethodCommon, which by itself accepts a null out_len.
// Keeping them here gives the clone entry points the same error codes.
uint32_t clone_wrapper(uint32_t handle, uint32_t partition, uint16_t opcode, const uint8_t* data, uint32_t data_len,
                       const uint8_t* extra, uint32_t extra_len, uint8_t* out, uint32_t* out_len, bool check_len) {
  // Catches an oversized data_len even when data is null. The common routine leaves null data out
  // of its total but still writes data_len into the command.
  if (check_len && data_len > kMaxData) return ERR_BUFFER_TOO_BIG;
  if (!out_len) return RET_INVALID_INPUT;
  return Vqx2CloneMethodCommon(handle, partition, opcode, data, data_len, extra, extra_len, out, out_len);
}

uint32_t single_hash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out, uint64_t* version,
                     uint32_t selector) {
  return Vqx2GetPartnSingleHandleHashNew(handle, object, hash_type, out, version, selector);
}

}  // namespace

extern "C" {

// Digest size in bytes for a hash type code. Codes 7 to 11 repeat the sizes of codes 1, 3, 4, 5
// and 6. The hash calls take no buffer length, so their callers must provide at least this many
// bytes.
uint32_t vorlin_handle_hash_len(uint32_t hash_type) {
  switch (hash_type) {
    case 1: return 16;
    case 2: return 20;
    case 3: return 32;
    case 4: return 48;
    case 5: return 64;
    case 6: return 28;
    case 7: return 16;
    case 8: return 32;
    case 9: return 48;
    case 10: return 64;
    case 11: return 28;
    // Zero means an unknown code. The hash calls then register no digest buffer and leave out
    // untouched, but still send the request.
    default: return 0;
  }
}

// --- masked objects ----------------------------------------------------------------------------------

uint32_t Vqx2ExtractMaskedObjectCommon(uint32_t handle, uint16_t opcode, uint64_t object, uint32_t mode,
                                       uint32_t mfk_len, const uint8_t* mfk_data, uint8_t* out, uint32_t* out_len,
                                       packet_info* pinfo, const void*, uint8_t nonblocking) {
  // Without pinfo the result is parsed here, so both output pointers are needed. With pinfo the
  // call returns before parsing, and the outputs may be null.
  if (!pinfo && (!out || !out_len)) return ERR_INVALID_INPUT;
  // The length limit protects the copy into the 16 data bytes of the block. A length of 0 is valid
  // and needs no pointer.
  if (mode == 2 && (mfk_len > kMaxMfk || (mfk_len && !mfk_data))) return ERR_INVALID_INPUT;
  uint8_t cmd[kExtractCommand] = {};
  uint8_t mfk[kMfkBlock] = {};
  uint8_t head[kExtractHead] = {};
  header(cmd, masked(handle));
  put_be32(cmd + 16, mode);
  put_be64(cmd + 24, object);
  // The handle and object appear in both the command bytes and the request descriptor, and the two
  // must agree.
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  r.desc().key_handle = object;
  r.desc().req_type = nonblocking;
  r.in(cmd, sizeof cmd);
  if (mode == 2) {
    // Shorter data is padded by the zeroed block. With 10 bytes, offsets 10 to 15 stay zero and
    // the word at offset 16 says 10. The guard avoids memcpy from a null pointer.
    if (mfk_len) std::memcpy(mfk, mfk_data, mfk_len);
    put_be32(mfk + 16, mfk_len);
    r.in(mfk, sizeof mfk);
  }
  // Must equal the sum of the inputs registered above: 40 bytes, or 40 + 24 = 64 in mode 2.
  r.data_len(mode == 2 ? kExtractCommand + kMfkBlock : kExtractCommand);
  r.out(head, sizeof head);
  uint32_t second = 0;
  // A caller buffer of nonzero size is used directly. Otherwise, when pinfo is given, a null
  // output of fixed slot size still reserves room for the object in the reply length.
  if (out && out_len && *out_len) {
    second = *out_len;
    r.out(out, second);
  } else if (pinfo) {
    second = VORLIN_MASKED_OBJECT_SLOT;
    r.out(nullptr, second);
  }
  r.reply_len(kExtractHead + second);
  const uint32_t rc = r.send(pinfo, nonblocking);
  // *out_len is not updated on this path, because the reply head is not examined here.
  if (pinfo) return rc;
  const uint32_t res = full_chain(rc, r, head);
  // out_len cannot be null here: without pinfo, the first check has already required it.
  if (res == 0) *out_len = get_be32(head + 16);
  return res;
}

uint32_t Vqx2ExtractMaskedObject(uint32_t handle, uint64_t object, uint32_t mode, uint8_t* out, uint32_t* out_len) {
  return Vqx2ExtractMaskedObjectCommon(handle, QD_EXTRACT_MASKED_OBJECT, object, mode, 0, nullptr, out, out_len,
                                       nullptr, nullptr, 0);
}

// Differs from Vqx2ExtractMaskedObject in its opcode, and the mode is fixed at 0, so no extra
// block is sent.
uint32_t Vqx2ExtractMaskedObjectWithUserInfo(uint32_t handle, uint64_t object, uint8_t* out, uint32_t* out_len,
                                             const void* user_info) {
  return Vqx2ExtractMaskedObjectCommon(handle, QD_EXTRACT_MASKED_OBJECT_USER, object, 0, 0, nullptr, out, out_len,
                                       nullptr, user_info, 0);
}

// Mode 2 with an object handle of 0: the request is described by the mfk block alone. An mfk_len
// above 16 is refused by the common routine.
uint32_t Vqx2ExtractMaskedMFKObject(uint32_t handle, uint32_t mfk_len, const uint8_t* mfk_data, uint8_t* out,
                                    uint32_t* out_len) {
  return Vqx2ExtractMaskedObjectCommon(handle, QD_EXTRACT_MASKED_OBJECT, 0, 2, mfk_len, mfk_data, out, out_len,
                                       nullptr, nullptr, 0);
}

uint32_t Vqx2InsertMaskedObjectCommon(uint32_t handle, uint16_t opcode, uint64_t* object, const uint8_t* data,
                                      uint32_t len, uint32_t mode, uint32_t, uint32_t, packet_info* pinfo,
                                      const void*, uint8_t nonblocking) {
  // Accepts 8 bytes plus whole 16-byte blocks: 8, 24, 40 and so on. For len below 8 the unsigned
  // subtraction wraps, and the separate len < 8 test makes the refusal explicit.
  if (len == 0 || (len - 8) % 16 != 0 || len < 8 || !data || !object) return ERR_INVALID_INPUT;
  // The request adds 32 command bytes and a 4-byte length word, hence 36. The first test keeps len
  // + 36 from wrapping. Together with the block rule, the largest accepted length is 8152.
  if (len > kMaxData || len + 36 > kMaxData) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kInsertCommand] = {};
  uint8_t len_be[4] = {};
  uint8_t reply[kInsertReply] = {};
  uint8_t extra[kInsertReply] = {};
  header(cmd, masked(handle));
  put_be32(cmd + 16, mode);
  // *object is both input and output. A nonzero handle goes into the command, zero leaves the
  // field clear, and success overwrites it with the handle in the reply.
  if (*object) put_be64(cmd + 24, *object);
  put_be32(len_be, len);
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  r.desc().req_type = nonblocking;
  r.in(cmd, sizeof cmd);
  r.in(len_be, sizeof len_be);
  r.in(data, len);
  r.data_len(len + 36);
  r.out(reply, sizeof reply);
  // Mode 2 needs room for a second 24-byte reply area, which brings the reply length to 48. The
  // handle is still taken from the first area.
  if (mode == 2) r.out(extra, sizeof extra);
  r.reply_len(mode == 2 ? 2 * kInsertReply : kInsertReply);
  const uint32_t rc = r.send(pinfo, nonblocking);
  // With pinfo the reply is not parsed here, so *object keeps its input value.
  if (pinfo) return rc;
  const uint32_t res = full_chain(rc, r, reply);
  if (res == 0) *object = get_be64(reply + 16);
  return res;
}

// Only the low byte of mode is used, so 0x102 acts as mode 2 and gets the longer reply.
uint32_t Vqx2InsertMaskedObject(uint32_t handle, uint64_t* object, const uint8_t* data, uint32_t len, uint32_t mode) {
  return Vqx2InsertMaskedObjectCommon(handle, QD_INSERT_MASKED_OBJECT, object, data, len, mode & 0xFF, 0, 0, nullptr,
                                      nullptr, 0);
}

// Passes mode on unmasked, unlike Vqx2InsertMaskedObject: here 0x102 does not take the mode 2
// path.
uint32_t Vqx2InsertMaskedObjectWithUserInfo(uint32_t handle, uint64_t* object, const uint8_t* data, uint32_t len,
                                            uint32_t mode, const void* user_info) {
  return Vqx2InsertMaskedObjectCommon(handle, QD_INSERT_MASKED_OBJECT_USER, object, data, len, mode, 0, 0, nullptr,
                                      user_info, 0);
}

// Always inserts with mode 2 and a zero handle. The handle that comes back stays in the local
// variable, so the caller learns only the status.
uint32_t Vqx2InsertMaskedMFKObject(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t, uint32_t) {
  uint64_t object = 0;
  return Vqx2InsertMaskedObjectCommon(handle, QD_INSERT_MASKED_OBJECT, &object, data, len, 2, 0, 0, nullptr, nullptr,
                                      0);
}

// --- backup and restore sessions ---------------------------------------------------------------------

namespace {
// Shared start of backup and restore. The handle is sent as given, without masked(), in both the
// command and the descriptor. Both precursor and back may be null; when set, each must cover
// VORLIN_BACKUP_PRECURSOR_SIZE bytes.
uint32_t begin(uint16_t opcode, uint32_t handle, uint32_t partition, uint32_t flags, const uint8_t* precursor,
               uint8_t* back) {
  uint8_t cmd[kBeginCommand] = {};
  uint8_t reply[kBeginReply] = {};
  header(cmd, handle, flags);
  put_be32(cmd + 24, partition_of(handle, partition));
  if (precursor) std::memcpy(cmd + 28, precursor, VORLIN_BACKUP_PRECURSOR_SIZE);
  Request r(opcode);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // Copied only on success, so a failed begin leaves the caller's precursor as it was.
  if (res == 0 && back) std::memcpy(back, reply + kReplyHeader, VORLIN_BACKUP_PRECURSOR_SIZE);
  // Runs on success and failure alike, after the copy. OPENSSL_cleanse is used because a plain
  // memset on a dying local may be optimized away.
  OPENSSL_cleanse(reply, sizeof reply);
  return res;
}
}  // namespace

// The same buffer is input and output: it is copied into the command first and overwritten on
// success. Null sends zeros in that field and returns nothing.
uint32_t Vqx2BackupBeginWithPrecursor(uint32_t handle, uint32_t partition, uint32_t flags, uint8_t* precursor) {
  return begin(QD_BACKUP_BEGIN, handle, partition, flags, precursor, precursor);
}

// Any nonzero low byte of flag becomes flag word 1. The higher bits do not count, so 0x100 gives
// 0.
uint32_t Vqx2BackupBegin(uint32_t handle, uint32_t, uint32_t partition, uint32_t, uint32_t, uint32_t flag) {
  return begin(QD_BACKUP_BEGIN, handle, partition, (flag & 0xFF) ? 1 : 0, nullptr, nullptr);
}

// Bit 0 of flags says that a precursor is supplied. If it is set, the pointer is required; if it
// is clear, the pointer is ignored and the field stays zero. Nothing is written back.
uint32_t Vqx2RestoreBeginWithPrecursor(uint32_t handle, uint32_t partition, uint32_t flags,
                                       const uint8_t* precursor) {
  if ((flags & 1) && !precursor) return ERR_ARGUMENTS_BAD;
  return begin(QD_RESTORE_BEGIN, handle, partition, flags, (flags & 1) ? precursor : nullptr, nullptr);
}

// Refuses every call whatever its arguments. Vqx2RestoreBeginWithPrecursor is the entry that sends
// a restore begin.
uint32_t Vqx2RestoreBegin(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return ERR_OPERATION_NOT_SUPPORTED;
}

// Ends a backup session, with hsm choosing between two opcodes. The partition word sits at offset
// 20 here, not at 24 as in begin().
uint32_t Vqx2BackupEndCommon(uint32_t handle, uint32_t partition, uint8_t hsm, uint8_t* out, uint32_t* out_len) {
  uint8_t cmd[24] = {};
  uint8_t len_be[4] = {};
  header(cmd, handle);
  put_be32(cmd + 20, partition_of(handle, partition));
  Request r(hsm ? QD_BACKUP_HSM_END : QD_BACKUP_END);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  // Output is all or nothing: if either pointer is null, no reply buffer is registered and the
  // call only reports a status.
  const bool outputs = out && out_len;
  if (outputs) {
    r.out(len_be, sizeof len_be);
    r.out(out, *out_len);
    // The reply is a 4-byte length followed by the data. *out_len is the capacity up to this point
    // and becomes the received length on success.
    r.reply_len(4 + *out_len);
  }
  const uint32_t res = transport_chain(r.send(nullptr), r);
  if (res == 0 && outputs) *out_len = get_be32(len_be);
  return res;
}

uint32_t Vqx2BackupEnd(uint32_t handle, uint32_t partition, uint8_t hsm) {
  return Vqx2BackupEndCommon(handle, partition, hsm, nullptr, nullptr);
}

uint32_t Vqx2BackupEnd2(uint32_t handle, uint32_t partition, uint8_t hsm, uint8_t* out, uint32_t* out_len) {
  return Vqx2BackupEndCommon(handle, partition, hsm, out, out_len);
}

uint32_t Vqx2RestoreEndCommon(uint32_t handle, uint32_t partition, uint8_t hsm, const uint8_t* data, uint32_t len) {
  // Applies even when data is null, and keeps the later sum of 24 + 4 + len from wrapping.
  if (len > kMaxData) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[24] = {};
  uint8_t len_be[4] = {};
  header(cmd, handle);
  put_be32(cmd + 20, partition_of(handle, partition));
  put_be32(len_be, len);
  Request r(hsm ? QD_RESTORE_HSM_END : QD_RESTORE_END);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  uint32_t total = sizeof cmd;
  // With no data the length word is left out as well, so the request is just the 24 command bytes.
  // With 100 bytes of data it is 24 + 4 + 100 = 128.
  if (data && len) {
    r.in(len_be, sizeof len_be);
    r.in(data, len);
    total += 4 + len;
  }
  r.data_len(total);
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2RestoreEnd(uint32_t handle, uint32_t partition, uint8_t hsm) {
  return Vqx2RestoreEndCommon(handle, partition, hsm, nullptr, 0);
}

uint32_t Vqx2RestoreEnd2(uint32_t handle, uint32_t partition, uint8_t hsm, const uint8_t* data, uint32_t len) {
  return Vqx2RestoreEndCommon(handle, partition, hsm, data, len);
}

// --- configuration, keys and objects -------------------------------------------------------------------

namespace {
// Sends a prepared command of exactly 24 bytes and receives a head followed by data. Callers must
// have checked out and len for null, since *len is read at once.
uint32_t sized_backup(uint16_t opcode, uint32_t handle, const uint8_t* cmd, uint8_t* out, uint32_t* len) {
  uint8_t head[kExtractHead] = {};
  // Saved because sized_reply replaces *len with the announced length and still needs the capacity
  // to compare against.
  const uint32_t capacity = *len;
  Request r(opcode);
  r.desc().sess_handle = handle;
  r.in(cmd, 24);
  r.out(head, sizeof head);
  r.out(out, capacity);
  // Sets the length fields of the descriptor directly instead of through data_len(). Both describe
  // the 24-byte command.
  r.desc().param1 = 24;
  r.desc().dlen = 24;
  r.reply_len(capacity + sizeof head);
  return sized_reply(r.send(nullptr), r, head, len, capacity);
}
}  // namespace

uint32_t Vqx2BackupConfig(uint32_t handle, uint32_t partition, uint8_t* out, uint32_t* len) {
  if (!out || !len) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[24] = {};
  header(cmd, handle);
  put_be32(cmd + 20, partition_of(handle, partition));
  return sized_backup(QD_BACKUP_CONFIG, handle, cmd, out, len);
}

// Same exchange as Vqx2BackupConfig, but no partition is written, so bytes 16 to 23 of the command
// stay zero.
uint32_t Vqx2BackupHSMConfig(uint32_t handle, uint8_t* out, uint32_t* len, uint32_t) {
  if (!out || !len) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[24] = {};
  header(cmd, handle);
  return sized_backup(QD_BACKUP_HSM_CONFIG, handle, cmd, out, len);
}

uint32_t Vqx2BackupObject(uint32_t handle, uint32_t partition, uint8_t selector1, uint8_t selector2, uint8_t* out,
                          uint32_t* len) {
  if (!out || !len) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[24] = {};
  header(cmd, handle);
  // The partition goes to offset 16 here, because bytes 20 and 21 hold the two selectors.
  put_be32(cmd + 16, partition_of(handle, partition));
  cmd[20] = selector1;
  cmd[21] = selector2;
  return sized_backup(QD_BACKUP_OBJECT, handle, cmd, out, len);
}

// out may be null, in which case only the 20-byte head is requested and *len receives the size.
uint32_t Vqx2BackupKey(uint32_t handle, uint32_t partition, uint64_t object, uint8_t* out, uint32_t* len) {
  if (!len) return RET_INVALID_INPUT;
  uint8_t cmd[32] = {};
  uint8_t head[kExtractHead] = {};
  header(cmd, handle);
  put_be32(cmd + 16, partition_of(handle, partition));
  put_be64(cmd + 24, object);
  const uint32_t capacity = *len;
  Request r(QD_BACKUP_KEY);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  r.out(head, sizeof head);
  if (out) r.out(out, capacity);
  r.reply_len(sizeof head + (out ? capacity : 0));
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // Unlike sized_reply, a size result returns here without touching *len.
  if (res != 0) return res;
  *len = get_be32(head + 16);
  // *len already holds the announced length when this fails. With *len of 0 on entry and an
  // announced 200, the caller sees 200 together with ERR_ARGUMENTS_BAD.
  return *len > capacity ? ERR_ARGUMENTS_BAD : 0;
}

uint32_t Vqx2RestoreConfig(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t len) {
  if (len == 0 || len > kMaxData || !data) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[32] = {};
  uint8_t reply[kReplyHeader] = {};
  header(cmd, handle);
  // Data length at offset 24 and partition at 28 complete the 32-byte command; the data follows as
  // a separate input.
  put_be32(cmd + 24, len);
  put_be32(cmd + 28, partition_of(handle, partition));
  Request r(QD_RESTORE_CONFIG);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.in(data, len);
  r.data_len(len + sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2RestoreHSMConfig(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t count, uint32_t size1,
                              uint32_t size2, uint32_t size3, const char* name) {
  if (len == 0 || count > 32 || !data) return ERR_ARGUMENTS_BAD;
  // A count asks for all three sizes to be nonzero. With a count of 0 they are not checked, though
  // they are still written into the command.
  if (count && (!size1 || !size2 || !size3)) return ERR_ARGUMENTS_BAD;
  // A name must end within its first 16 bytes, so 15 characters is the longest accepted. strnlen
  // stops at 16 and does not run past an unterminated buffer.
  if (count && name && strnlen(name, 16) > 15) return ERR_INVALID_STRING_OP;
  if (len > kMaxData) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[72] = {};
  uint8_t reply[kReplyHeader] = {};
  header(cmd, handle);
  put_be32(cmd + 20, len);
  if (count) put_be32(cmd + 24, count);
  put_be32(cmd + 28, size1);
  put_be32(cmd + 32, size2);
  put_be32(cmd + 36, size3);
  // Copies at most 15 bytes without the terminator, which the zeroed command already supplies. The
  // name is ignored when count is 0.
  if (count && name) std::memcpy(cmd + 40, name, strnlen(name, 15));
  Request r(QD_RESTORE_HSM_CONFIG);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.in(data, len);
  r.data_len(len + sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2RestoreKey(uint32_t handle, uint32_t partition, uint8_t replace, const uint8_t* data, uint32_t len,
                        uint64_t* object) {
  // data must be non-null even for a length of 0, and bad input gives RET_INVALID_INPUT here where
  // the neighbouring restore calls give ERR_ARGUMENTS_BAD.
  if (!object || len > kMaxData || !data) return RET_INVALID_INPUT;
  uint8_t cmd[28] = {};
  uint8_t reply[32] = {};
  // Any nonzero replace value is reduced to flag word 1.
  header(cmd, handle, replace ? 1 : 0);
  put_be32(cmd + 20, partition_of(handle, partition));
  put_be32(cmd + 24, len);
  Request r(QD_RESTORE_KEY);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.in(data, len);
  r.data_len(len + sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // The handle lies at offset 24 of the 32-byte reply. On failure *object is unchanged.
  if (res == 0) *object = get_be64(reply + 24);
  return res;
}

uint32_t Vqx2RestoreObject(uint32_t handle, uint32_t partition, uint8_t selector1, uint8_t selector2,
                           const uint8_t* data, uint32_t len) {
  // An empty object is accepted: len 0 allows null data, and the request is then the 32 command
  // bytes alone.
  if (len > kMaxData || (len && !data)) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[32] = {};
  uint8_t reply[kReplyHeader] = {};
  header(cmd, handle);
  put_be32(cmd + 16, partition_of(handle, partition));
  // The selectors sit at offsets 24 and 25 here, while Vqx2BackupObject puts them at 20 and 21.
  cmd[24] = selector1;
  cmd[25] = selector2;
  put_be32(cmd + 28, len);
  Request r(QD_RESTORE_OBJECT);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  if (len) r.in(data, len);
  r.data_len(len + sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return transport_chain(r.send(nullptr), r);
}

// --- users ---------------------------------------------------------------------------------------------

uint32_t Vqx2BackupUsersCommon(uint32_t handle, uint32_t partition, uint32_t* index, uint8_t* out, uint32_t* len,
                               uint32_t* count, uint32_t user_type) {
  if (!out || !len || !count) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[28] = {};
  uint8_t head[kUsersHead] = {};
  // This command starts with the index and the constant 1, so the fields are written directly and
  // not through header(). A null index starts at 0.
  put_be32(cmd, index ? *index : 0);
  put_be32(cmd + 4, 1);
  put_be32(cmd + 12, handle);
  put_be32(cmd + 20, user_type);
  put_be32(cmd + 24, partition_of(handle, partition));
  Request r(QD_BACKUP_USERS);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, sizeof head);
  r.out(out, *len);
  r.reply_len(kUsersHead + *len);
  // *len must still be the capacity when users_reply runs, and it comes back as the size of one
  // record. Before continuing with the same variable, the caller has to set the capacity again.
  return users_reply(transport_chain(r.send(nullptr), r), r, head, index, len, count);
}

// Lets the caller continue: pass the index from the previous call for as long as RET_RESULT_SIZE
// is returned.
uint32_t Vqx2BackupUsersFromIndex(uint32_t handle, uint32_t partition, uint32_t* index, uint8_t* out, uint32_t* len,
                                  uint32_t* count, uint32_t user_type) {
  return Vqx2BackupUsersCommon(handle, partition, index, out, len, count, user_type);
}

// Starts at index 0 and does not return a position, so RET_RESULT_SIZE only tells that more users
// remain. Reading them takes the FromIndex form.
uint32_t Vqx2BackupUsers(uint32_t handle, uint32_t partition, uint8_t* out, uint32_t* len, uint32_t* count,
                         uint32_t user_type) {
  return Vqx2BackupUsersCommon(handle, partition, nullptr, out, len, count, user_type);
}

uint32_t Vqx2BackupHSMUsersCommon(uint32_t handle, uint32_t* index, uint8_t* out, uint32_t* len, uint32_t* count,
                                  uint8_t scope, uint8_t mode) {
  // Only scopes 1 and 2 are accepted, and this is tested before anything is sent.
  if (!out || !len || !count || (scope != 1 && scope != 2)) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[24] = {};
  uint8_t head[kUsersHead] = {};
  put_be32(cmd, index ? *index : 0);
  put_be32(cmd + 4, 1);
  put_be32(cmd + 12, handle);
  // Mode and scope are single bytes at offsets 20 and 21. No partition is sent, which makes the
  // command 24 bytes against 28 for the partition form. The head and the reply rule are the same.
  cmd[20] = mode;
  cmd[21] = scope;
  Request r(QD_BACKUP_HSM_USERS);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, sizeof head);
  r.out(out, *len);
  r.reply_len(kUsersHead + *len);
  return users_reply(transport_chain(r.send(nullptr), r), r, head, index, len, count);
}

uint32_t Vqx2BackupHSMUsersFromIndex(uint32_t handle, uint32_t* index, uint8_t* out, uint32_t* len, uint32_t* count,
                                     uint8_t scope, uint8_t mode) {
  return Vqx2BackupHSMUsersCommon(handle, index, out, len, count, scope, mode);
}

uint32_t Vqx2BackupHSMUsers(uint32_t handle, uint8_t* out, uint32_t* len, uint32_t* count, uint8_t scope,
                            uint8_t mode) {
  return Vqx2BackupHSMUsersCommon(handle, nullptr, out, len, count, scope, mode);
}

uint32_t Vqx2RestoreUsersCommon(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t record_size,
                                uint32_t* out, uint32_t count, uint32_t user_type) {
  // data must hold min(count, VORLIN_MAX_RESTORE_USERS) records of exactly record_size bytes,
  // packed one after another.
  if (record_size == 0 || record_size > kMaxData || !data || count > kMaxRestoreUsersCount) return ERR_ARGUMENTS_BAD;
  // Reported only after the argument checks, so an empty list with bad arguments still gives
  // ERR_ARGUMENTS_BAD.
  if (count == 0) return RET_NO_USERS_TO_RESTORE;
  // One request carries at most this many records. The full count still goes into the command at
  // offset 24, so count may be larger than the number sent.
  const uint32_t k = count < VORLIN_MAX_RESTORE_USERS ? count : VORLIN_MAX_RESTORE_USERS;
  // The request length has to fit in 16 bits. With records of 8192 bytes, 7 give 57344 + 32 + 28 =
  // 57404 and pass, while 8 give 65600 and are refused. The product is taken in 64 bits.
  if (uint64_t{record_size} * k + 32 + 4 * k > 0xFFFF) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[32] = {};
  uint8_t sizes[VORLIN_MAX_RESTORE_USERS][4] = {};
  uint8_t reply[kReplyHeader] = {};
  put_be32(cmd, 1);
  put_be32(cmd + 12, handle);
  cmd[20] = static_cast<uint8_t>(user_type);
  put_be32(cmd + 24, count);
  put_be32(cmd + 28, partition_of(handle, partition));
  Request r(QD_RESTORE_USERS);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  // Each record has its own length buffer, all with the same value, and they must come before the
  // record data in the request.
  for (uint32_t i = 0; i < k; ++i) {
    put_be32(sizes[i], record_size);
    r.in(sizes[i], 4);
  }
  r.in(data, record_size * k);
  r.data_len(32 + 4 * k + record_size * k);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // Taken from the same offset at which users_reply reads its index. Callers that send more than
  // one batch need it; others pass null.
  if (res == 0 && out) *out = get_be32(reply + 4);
  return res;
}

uint32_t Vqx2RestoreUsersFromIndex(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t record_size,
                                   uint32_t* out, uint32_t count, uint32_t user_type) {
  return Vqx2RestoreUsersCommon(handle, partition, data, record_size, out, count, user_type);
}

// Drops the returned word by passing null, so it suits lists that fit into one request.
uint32_t Vqx2RestoreUsers(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t record_size,
                          uint32_t count, uint32_t user_type) {
  return Vqx2RestoreUsersCommon(handle, partition, data, record_size, nullptr, count, user_type);
}

uint32_t Vqx2RestoreHSMUsersCommon(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t* out, uint32_t count,
                                   uint8_t scope, uint32_t mode) {
  // The request has room for 30 length buffers (32 input slots in all).
  if (!data || len == 0 || count > VORLIN_MAX_RESTORE_USERS) return ERR_ARGUMENTS_BAD;
  // Keeps the total within 16 bits: a len of 1000 with a count of 10 gives 1000 + 32 + 40 = 1072.
  // The count is already bounded, so 4 * count cannot wrap.
  if (uint64_t{len} + 32 + 4 * count > 0xFFFF) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[32] = {};
  uint8_t sizes[VORLIN_MAX_RESTORE_USERS][4] = {};
  uint8_t reply[kReplyHeader] = {};
  // The first words stay zero here, whereas Vqx2RestoreUsersCommon writes 1 at offset 0. Count,
  // mode and scope follow at 20, 24 and 28.
  put_be32(cmd + 12, handle);
  put_be32(cmd + 20, count);
  put_be32(cmd + 24, mode);
  cmd[28] = scope;
  Request r(QD_RESTORE_HSM_USERS);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  // A count of 0 is not refused: no length buffers are added and the data follows the command
  // directly.
  for (uint32_t i = 0; i < count; ++i) {
    put_be32(sizes[i], len);
    r.in(sizes[i], 4);
  }
  r.in(data, len);
  r.data_len(32 + 4 * count + len);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  if (res == 0 && out) *out = get_be32(reply + 4);
  return res;
}

uint32_t Vqx2RestoreHSMUsersFromIndex(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t* out,
                                      uint32_t count, uint8_t scope, uint32_t mode) {
  return Vqx2RestoreHSMUsersCommon(handle, data, len, out, count, scope, mode);
}

uint32_t Vqx2RestoreHSMUsers(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t count, uint8_t scope,
                             uint32_t mode) {
  return Vqx2RestoreHSMUsersCommon(handle, data, len, nullptr, count, scope, mode);
}

// --- key-backup keys and key exchange ---------------------------------------------------------------------

uint32_t Vqx2ImportKBK(uint32_t handle, const uint8_t* kbk, const uint8_t* part2, const uint8_t* part3,
                       uint32_t kbk_len, uint32_t part2_len, uint32_t part3_len, uint32_t partition, uint32_t mode) {
  if (!kbk || kbk_len == 0) return ERR_ARGUMENTS_BAD;
  // Mode 0 means the key comes in three parts, all of which are required. In other modes part2 and
  // part3 are ignored and their length fields stay zero.
  const bool split = mode == 0;
  if (split && (!part2 || !part3 || !part2_len || !part3_len)) return ERR_ARGUMENTS_BAD;
  // Added in 64 bits so that large part lengths cannot wrap below the limit. Three parts of 32
  // bytes give 40 + 96 = 136; a single one gives 72.
  const uint64_t total = 40 + uint64_t{kbk_len} + (split ? uint64_t{part2_len} + part3_len : 0);
  if (total > kMaxData) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[40] = {};
  uint8_t reply[kReplyHeader] = {};
  header(cmd, handle);
  put_be32(cmd + 20, mode);
  put_be32(cmd + 24, partition_of(handle, partition));
  put_be32(cmd + 28, kbk_len);
  if (split) {
    put_be32(cmd + 32, part2_len);
    put_be32(cmd + 36, part3_len);
  }
  Request r(QD_UNWRAP_KBK);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.in(kbk, kbk_len);
  if (split) {
    r.in(part2, part2_len);
    r.in(part3, part3_len);
  }
  // The narrowing loses nothing, because total was checked against kMaxData. The order of the
  // inputs must match the order of the length fields.
  r.data_len(static_cast<uint32_t>(total));
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2ExportKBK(uint32_t handle, uint8_t* out, uint32_t* len, uint32_t* len2, uint32_t* len3,
                       uint32_t partition, uint32_t mode) {
  // Mode 0 returns three lengths, so it needs all three pointers. Other modes use only len.
  if (!len || !out || (mode == 0 && (!len2 || !len3))) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[28] = {};
  uint8_t head[28] = {};
  header(cmd, handle);
  put_be32(cmd + 20, mode);
  put_be32(cmd + 24, partition_of(handle, partition));
  const uint32_t capacity = *len;
  Request r(QD_WRAP_KBK);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  r.desc().param1 = sizeof cmd;
  r.desc().dlen = sizeof cmd;
  r.out(head, sizeof head);
  r.out(out, capacity);
  r.reply_len(sizeof head + capacity);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // A size result continues so that the required lengths still reach the caller.
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  const uint32_t l1 = get_be32(head + 16), l2 = get_be32(head + 20), l3 = get_be32(head + 24);
  *len = l1;
  // On return *len is the length of the first part, not the total. In mode 0 the caller adds the
  // three lengths to find how much of out is filled.
  if (mode == 0) {
    *len2 = l2;
    *len3 = l3;
  }
  // The parts share one buffer, so their sum counts: 48 + 32 + 32 = 112 does not fit in 100. The
  // second and third lengths count in every mode, even when they are not reported.
  if (res == 0 && uint64_t{l1} + l2 + l3 > capacity) return ERR_BUFFER_TOO_SMALL;
  return res;
}

// The low byte of value must be 1, 2 or 3. The next byte is passed on unchecked and higher bits
// are dropped, so 0x0203 gives cmd[22] = 2 and cmd[23] = 3.
uint32_t Vqx2SetKBKPrimary(uint32_t handle, uint32_t value) {
  const uint8_t low = value & 0xFF;
  if (low < 1 || low > 3) return RET_INVALID_INPUT;
  uint8_t cmd[56] = {};
  cmd[22] = static_cast<uint8_t>(value >> 8);
  cmd[23] = low;
  Request r(QD_SET_KBK_PRIMARY);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2GetKBKSlotInfo(uint32_t handle, uint32_t slot, uint32_t value, uint8_t* out) {
  const uint8_t low = slot & 0xFF;
  // 0xFF is accepted besides slots 1 to 3. Only the low byte is tested; the second byte of slot
  // travels in cmd[26].
  if (low != 1 && low != 2 && low != 3 && low != 0xFF) return RET_INVALID_INPUT;
  if (!out) return ERR_ARGUMENTS_BAD;
  // Allocated after the argument checks, so those early returns have nothing to release. Every
  // path from here on must reach the free below.
  uint8_t* reply = static_cast<uint8_t*>(std::calloc(kKbkSlotReply, 1));
  if (!reply) return ERR_MEMORY_ALLOC_FAILURE;
  uint8_t cmd[28] = {};
  put_be32(cmd + 20, value);
  cmd[26] = static_cast<uint8_t>(slot >> 8);
  cmd[27] = low;
  Request r(QD_GET_KBK_SLOT_INFO);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  r.out(reply, kKbkSlotReply);
  r.desc().rlen = kKbkSlotReply;
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  // out must hold VORLIN_KBK_SLOT_INFO_SIZE bytes and is written only on success.
  if (res == 0) std::memcpy(out, reply + kKbkSlotOffset, VORLIN_KBK_SLOT_INFO_SIZE);
  std::free(reply);
  return res;
}

uint32_t Vqx2StoreKBKShare1(uint32_t handle, uint32_t share_id, uint32_t, uint8_t selector, uint8_t index,
                            const uint8_t* first, uint32_t first_len, const uint8_t* second, uint32_t second_len) {
  // Either part may be empty and then needs no pointer. The sum is taken in 64 bits before the
  // limit is applied, so the 32-bit total further down cannot wrap.
  if ((first_len && !first) || (second_len && !second) || uint64_t{first_len} + second_len + 52 > kMaxData) {
    return ERR_ARGUMENTS_BAD;
  }
  uint8_t cmd[52] = {};
  uint8_t reply[kReplyHeader] = {};
  put_be32(cmd + 20, share_id);
  put_be32(cmd + 24, first_len);
  put_be32(cmd + 28, second_len);
  cmd[48] = index;
  cmd[49] = selector;
  Request r(QD_STORE_KBK_SHARE);
  r.desc().sess_handle = handle;
  r.in(cmd, sizeof cmd);
  // The second part goes before the first in the payload, although the command lists first_len
  // before second_len. Swapping these lines would make the data disagree with the lengths.
  if (second_len) r.in(second, second_len);
  if (first_len) r.in(first, first_len);
  r.data_len(52 + first_len + second_len);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}

// Same request with the selector byte fixed at 0.
uint32_t Vqx2StoreKBKShare(uint32_t handle, uint32_t share_id, uint32_t ignored, uint8_t index, const uint8_t* first,
                           uint32_t first_len, const uint8_t* second, uint32_t second_len) {
  return Vqx2StoreKBKShare1(handle, share_id, ignored, 0, index, first, first_len, second, second_len);
}

uint32_t Vqx2SourceKeyExchange(uint32_t handle, uint32_t mode, uint8_t* out, uint32_t* len) {
  if (!out || !len) return ERR_INVALID_INPUT;
  uint8_t len_be[4] = {};
  Request r(VORLIN_KEY_EXCHANGE_SOURCE);
  r.desc().sess_handle = masked(handle);
  // The key exchange calls have no command buffer. The command class and the low byte of mode
  // travel in the descriptor alone.
  r.desc().command_type = VORLIN_KEY_EXCHANGE_CLASS;
  r.desc().param1 = mode & 0xFF;
  r.out(len_be, sizeof len_be);
  r.out(out, *len);
  r.desc().rlen = static_cast<uint16_t>(*len + 4);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // On entry *len is the capacity, on success the length the reply announces. It is unchanged on
  // failure.
  if (res == 0) *len = get_be32(len_be);
  return res;
}

uint32_t Vqx2TargetKeyExchange(uint32_t handle, uint32_t mode, const uint8_t* data, uint32_t len) {
  if (!data) return ERR_INVALID_INPUT;
  // Besides limiting the request, this keeps the 16-bit cast of the length below lossless.
  if (len > kMaxData) return ERR_BUFFER_TOO_BIG;
  Request r(VORLIN_KEY_EXCHANGE_TARGET);
  r.desc().sess_handle = masked(handle);
  r.desc().command_type = VORLIN_KEY_EXCHANGE_CLASS;
  r.desc().param1 = mode & 0xFF;
  r.in(data, len);
  r.desc().dlen = static_cast<uint16_t>(len);
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2RotateMaskingKey(uint32_t handle) {
  uint8_t cmd[28] = {};
  // Shares its opcode with the clone target stage 1 calls. Flag word 1 tells the two apart, since
  // Vqx2CloneMethodCommon sends 0 there.
  header(cmd, masked(handle), 1);
  Request r(QD_CLONE_TARGET_STAGE1);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  return transport_chain(r.send(nullptr), r);
}

// --- cloning ---------------------------------------------------------------------------------------------

uint32_t Vqx2CloneMethodCommon(uint32_t handle, uint32_t partition, uint16_t opcode, const uint8_t* data,
                               uint32_t data_len, const uint8_t* extra, uint32_t extra_len, uint8_t* out,
                               uint32_t* out_len) {
  const bool with_data = data && data_len;
  const bool with_extra = extra && extra_len;
  // Fixed command, optional data, then optional extra with its own 4-byte length. With 100 bytes
  // of data and 20 of extra this is 28 + 100 + 24 = 152. The 64-bit sum cannot wrap before the
  // limit check.
  const uint64_t total = 28 + (with_data ? uint64_t{data_len} : 0) + (with_extra ? 4 + uint64_t{extra_len} : 0);
  if (total > kMaxData) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[28] = {};
  uint8_t extra_be[4] = {};
  uint8_t head[kExtractHead] = {};
  header(cmd, masked(handle));
  // Not partition_of: an explicit partition is cut to its low byte, and the default comes from the
  // masked handle.
  put_be32(cmd + 16, partition ? (partition & 0xFF) : (masked(handle) >> 24) & 0x3F);
  put_be32(cmd + 20, data_len);
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  if (with_data) r.in(data, data_len);
  if (with_extra) {
    put_be32(extra_be, extra_len);
    r.in(extra_be, 4);
    r.in(extra, extra_len);
  }
  r.data_len(static_cast<uint32_t>(total));
  r.out(head, sizeof head);
  // A null buffer or a capacity of 0 requests only the 20-byte head, and capacity is then 0 for
  // the check at the end.
  const bool with_out = out && out_len && *out_len;
  const uint32_t capacity = with_out ? *out_len : 0;
  if (with_out) r.out(out, capacity);
  r.reply_len(sizeof head + capacity);
  const uint32_t res = full_chain(r.send(nullptr), r, head);
  // The length is stored for a size result as well, so the caller can allocate and repeat the
  // call.
  if ((res == 0 || res == RET_RESULT_SIZE) && out_len) {
    const uint32_t n = get_be32(head + 16);
    *out_len = n;
    // With a capacity of 0 and an announced length of 300, *out_len becomes 300 and this error
    // follows, which lets a caller ask for the size first.
    if (res == 0 && n > capacity) return ERR_BUFFER_TOO_SMALL;
  }
  return res;
}

// Sends neither data nor extra, and partition 0 selects the one carried in the masked handle.
uint32_t Vqx2CloneSourceInit(uint32_t handle, uint8_t* out, uint32_t* out_len) {
  return clone_wrapper(handle, 0, QD_CLONE_SOURCE_INIT, nullptr, 0, nullptr, 0, out, out_len, false);
}

// Adds an explicit partition and the extra block. With extra null or empty and partition 0 it
// sends the same request as Vqx2CloneSourceInit.
uint32_t Vqx2Clone2SourceInit(uint32_t handle, uint32_t partition, const uint8_t* extra, uint32_t extra_len,
                              uint8_t* out, uint32_t* out_len) {
  return clone_wrapper(handle, partition, QD_CLONE_SOURCE_INIT, nullptr, 0, extra, extra_len, out, out_len, false);
}

uint32_t Vqx2CloneTargetInit(uint32_t handle, const uint8_t* data, uint32_t data_len, uint8_t* out,
                             uint32_t* out_len) {
  return clone_wrapper(handle, 0, QD_CLONE_TARGET_INIT, data, data_len, nullptr, 0, out, out_len, true);
}

// The one clone call that can send both data and extra. Their sum is limited by the common
// routine, not only each length by itself.
uint32_t Vqx2Clone2TargetInit(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t data_len,
                              const uint8_t* extra, uint32_t extra_len, uint8_t* out, uint32_t* out_len) {
  return clone_wrapper(handle, partition, QD_CLONE_TARGET_INIT, data, data_len, extra, extra_len, out, out_len, true);
}

uint32_t Vqx2CloneSourceStage1(uint32_t handle, const uint8_t* data, uint32_t data_len, uint8_t* out,
                               uint32_t* out_len) {
  return clone_wrapper(handle, 0, QD_CLONE_SOURCE_STAGE1, data, data_len, nullptr, 0, out, out_len, true);
}

uint32_t Vqx2CloneTargetStage1(uint32_t handle, const uint8_t* data, uint32_t data_len, uint8_t* out,
                               uint32_t* out_len) {
  return clone_wrapper(handle, 0, QD_CLONE_TARGET_STAGE1, data, data_len, nullptr, 0, out, out_len, true);
}

uint32_t Vqx2Clone2SourceStage1(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t data_len,
                                uint8_t* out, uint32_t* out_len) {
  return clone_wrapper(handle, partition, QD_CLONE_SOURCE_STAGE1, data, data_len, nullptr, 0, out, out_len, true);
}

uint32_t Vqx2Clone2TargetStage1(uint32_t handle, uint32_t partition, const uint8_t* data, uint32_t data_len,
                                uint8_t* out, uint32_t* out_len) {
  return clone_wrapper(handle, partition, QD_CLONE_TARGET_STAGE1, data, data_len, nullptr, 0, out, out_len, true);
}

// --- handle hashes -----------------------------------------------------------------------------------------

uint32_t Vqx2GetPartnSingleHandleHashNew(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out,
                                         uint64_t* version, uint32_t selector) {
  if (!out || !version) return ERR_INVALID_INPUT;
  uint8_t cmd[40] = {};
  uint8_t reply[kReplyHeader] = {};
  // The 64-bit version goes out as two big-endian words, low half first: 0x0000000100000002 is
  // sent as 2, then 1. This differs from put_be64, which the object handle uses.
  put_be32(cmd, static_cast<uint32_t>(*version));
  put_be32(cmd + 4, static_cast<uint32_t>(*version >> 32));
  put_be32(cmd + 8, selector);
  put_be32(cmd + 12, masked(handle));
  put_be64(cmd + 24, object);
  cmd[32] = static_cast<uint8_t>(hash_type);
  const uint32_t digest = vorlin_handle_hash_len(hash_type);
  Request r(QD_GET_PARTN_SINGLE_KEYHANDLE_HASH);
  r.desc().sess_handle = masked(handle);
  r.desc().key_handle = object;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  // The digest goes straight into the caller's buffer behind the reply header. For an unknown hash
  // type nothing is registered and the reply length is the header alone.
  if (digest) r.out(out, digest);
  r.reply_len(sizeof reply + digest);
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  // Joins the halves in the order they were sent, low word at offset 4 and high word at 8.
  // *version changes only on success.
  if (res == 0) *version = uint64_t{get_be32(reply + 8)} << 32 | get_be32(reply + 4);
  return res;
}

uint32_t Vqx2GetPartnHandlesHashNew(uint32_t handle, uint32_t hash_type, uint8_t* out, uint64_t* version,
                                    uint32_t selector) {
  if (!out || !version) return ERR_INVALID_INPUT;
  uint8_t cmd[24] = {};
  uint8_t reply[kReplyHeader] = {};
  put_be32(cmd, static_cast<uint32_t>(*version));
  put_be32(cmd + 4, static_cast<uint32_t>(*version >> 32));
  put_be32(cmd + 8, selector);
  put_be32(cmd + 12, masked(handle));
  // This command has no object handle, so the hash type sits at offset 20 and the length is 24
  // bytes. The version, digest and reply rules match the single-handle call.
  cmd[20] = static_cast<uint8_t>(hash_type);
  const uint32_t digest = vorlin_handle_hash_len(hash_type);
  Request r(QD_ADMIN_GET_PARTN_KEYHANDLES_HASH);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  if (digest) r.out(out, digest);
  r.reply_len(sizeof reply + digest);
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  if (res == 0) *version = uint64_t{get_be32(reply + 8)} << 32 | get_be32(reply + 4);
  return res;
}

// Sends version 0 and drops the one returned. Use the version-based form to keep it.
uint32_t Vqx2GetPartnSingleKeyHandleHash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out) {
  uint64_t version = 0;
  return single_hash(handle, object, hash_type, out, &version, VORLIN_HASH_KEYS);
}

// The caller's version is sent and, on success, replaced by the one in the reply, so it must be
// initialized before the call.
uint32_t Vqx2GetPartnVersionBasedSingleKeyHash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out,
                                               uint64_t* version) {
  return single_hash(handle, object, hash_type, out, version, VORLIN_HASH_KEYS);
}

// Same request as for a key; the selector word alone marks the object as a user.
uint32_t Vqx2GetPartnSingleUserHandleHash(uint32_t handle, uint64_t object, uint32_t hash_type, uint8_t* out) {
  uint64_t version = 0;
  return single_hash(handle, object, hash_type, out, &version, VORLIN_HASH_USERS);
}

uint32_t Vqx2GetPartnKeyHandlesHash(uint32_t handle, uint32_t hash_type, uint8_t* out) {
  uint64_t version = 0;
  return Vqx2GetPartnHandlesHashNew(handle, hash_type, out, &version, VORLIN_HASH_KEYS);
}

// Any nonzero flag selects the versioned selector. The caller's version is sent and updated in
// both cases.
uint32_t Vqx2GetPartnVersionBasedKeysHash(uint32_t handle, uint32_t hash_type, uint8_t* out, uint64_t* version,
                                          uint8_t flag) {
  return Vqx2GetPartnHandlesHashNew(handle, hash_type, out, version,
                                    flag ? VORLIN_HASH_KEYS_VERSIONED : VORLIN_HASH_KEYS);
}

uint32_t Vqx2GetPartnUserHandlesHash(uint32_t handle, uint32_t hash_type, uint8_t* out) {
  uint64_t version = 0;
  return Vqx2GetPartnHandlesHashNew(handle, hash_type, out, &version, VORLIN_HASH_USERS);
}

}  // extern "C"
