// Quorum token requests, token printers and the M-of-N key registration.
#include "vorlin/vorlin_token.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin_internal.h"
#include "diag.h"

namespace {

using namespace vorlin::detail;

// Builds token requests as zeroed command blocks with fields at fixed offsets, sends them through
// a Request and reads results from a small reply head. The Common functions do the work; the plain
// and numbered variants fill in their missing arguments. When a packet_info is given, the result
// of send is returned and the reply is not read. Otherwise the request number is copied out and
// the reply head is used to settle the result before output fields are taken from it. The printers
// at the end walk a token list in memory and send nothing.
constexpr uint32_t kTokenCommand = 104;
// Fixed part of a list entry. The 16-bit count at offset VORLIN_TOKEN_RECORD tells how many
// 32-byte items follow, so an entry with two items takes 84 + 64 = 148 bytes.
constexpr uint32_t kListEntryHead = 84;

// Shared tail of the token requests: with a packet_info the send result; otherwise the request
// number is handed back and the cluster result rule applies.
uint32_t token_result(uint32_t rc, const Request& r, const uint8_t* reply, packet_info* info,
                      uint32_t* req_id_out) {
  if (info) return rc;
  // Copied before the result is worked out, so the caller gets the request number for failed
  // requests as well.
  copy_req_id(r, req_id_out);
  return cluster_chain(rc, r, reply);
}

// Shared by the get and set timeout requests. The array references fix both sizes at compile time,
// and the buffers belong to the caller because the reply is read after this function has returned.
bool token_time_request(Request& r, uint8_t (&cmd)[28], uint8_t (&reply)[24]) {
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return true;
}

}  // namespace

extern "C" {

// token_len works both ways: on entry it is the room in token, on return the length stated by the
// reply. The key handle and session go into the descriptor too, not just the command block.
uint32_t Vqx2GetTokenCommon(uint32_t session_handle, uint16_t service, uint64_t key_handle,
                            const char* user_name, uint8_t* token, uint32_t* token_len,
                            uint32_t flags, packet_info* info, uint32_t* req_id_out) {
  if (!token_len || !user_name || !token) return ERR_INVALID_INPUT;
  // The name field is 32 bytes, so 31 characters leave at least one zero byte after the name.
  if (std::strlen(user_name) > 31) return ERR_INVALID_STRING_OP;
  // Zeroed so that the gaps between the fields are sent as zeros.
  uint8_t cmd[kTokenCommand] = {};
  put_be32(cmd + 8, flags);
  put_be16(cmd + 26, service);
  put_be64(cmd + 32, key_handle);
  put_name(cmd + 56, 32, user_name, std::strlen(user_name));
  Request r(QD_GET_TOKEN);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.out(token, *token_len);
  // The announced reply covers the 16-byte head and the token buffer, so room for 48 bytes gives
  // 64. It has to match the two out() calls.
  r.reply_len(*token_len + 16);
  r.desc().key_handle = key_handle;
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  // Must come before token_len is overwritten, because the reply is not read when a packet_info is
  // given.
  if (info) return rc;
  // The length below is stored whatever this result is, so callers should check the return code
  // before they use it.
  const uint32_t res = token_result(rc, r, reply, info, req_id_out);
  // The reply states the token's length big-endian.
  *token_len = get_be32(reply + 8);
  return res;
}

// Passes no packet_info, so the reply is read and token_len is updated before returning.
uint32_t Vqx2GetToken(uint32_t h, uint16_t service, uint64_t key, const char* name, uint8_t* token,
                      uint32_t* token_len, uint32_t flags) {
  return Vqx2GetTokenCommon(h, service, key, name, token, token_len, flags, nullptr, nullptr);
}

uint32_t Vqx2GetToken2(uint32_t h, uint16_t service, uint64_t key, const char* name,
                       uint8_t* token, uint32_t* token_len, uint32_t flags, packet_info* info,
                       uint32_t* req_id_out) {
  return Vqx2GetTokenCommon(h, service, key, name, token, token_len, flags, info, req_id_out);
}

// Uses the same opcode as Vqx2GetTokenCommon, but with 1 in the word at offset 8 and a whole token
// record where the separate fields would be. token_record must hold VORLIN_TOKEN_RECORD bytes.
uint32_t Vqx2GetTokenInfoCommon(uint32_t session_handle, const uint8_t* token_record,
                                uint8_t* reply_buf, uint32_t* reply_len, packet_info* info,
                                uint32_t* req_id_out) {
  if (!token_record) return ERR_INVALID_INPUT;
  uint8_t cmd[kTokenCommand] = {};
  put_be32(cmd + 8, 1);
  std::memcpy(cmd + 24, token_record, VORLIN_TOKEN_RECORD);
  Request r(QD_GET_TOKEN);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  // Both the buffer and its length are needed before a body is attached. reply_len is the buffer's
  // room on entry.
  if (reply_buf && reply_len) {
    r.out(reply_buf, *reply_len);
    r.reply_len(*reply_len + 16);
  } else {
    r.reply_len(96);
  }
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  if (info) return rc;
  uint32_t res = token_result(rc, r, reply, info, req_id_out);
  if (reply_len) *reply_len = get_be32(reply + 12);
  // Adds a marker bit on top of the result, so a call that otherwise succeeded returns 0x20000000
  // and not 0. Callers comparing with 0 must allow for that.
  if (get_be32(reply + 4) == 2) res |= 0x20000000u;
  return res;
}

uint32_t Vqx2GetTokenInfo(uint32_t h, const uint8_t* record, uint8_t* reply, uint32_t* reply_len) {
  return Vqx2GetTokenInfoCommon(h, record, reply, reply_len, nullptr, nullptr);
}

uint32_t Vqx2GetTokenInfo2(uint32_t h, const uint8_t* record, uint8_t* reply, uint32_t* reply_len,
                           packet_info* info, uint32_t* req_id_out) {
  return Vqx2GetTokenInfoCommon(h, record, reply, reply_len, info, req_id_out);
}

// Sends a 24-byte head followed by the optional token data. The mode must be one of the four
// listed values; anything else is refused before a request is built.
uint32_t Vqx2DeleteTokenCommon(uint32_t session_handle, const uint8_t* token_data,
                               uint32_t token_data_len, uint32_t mode, packet_info* info,
                               uint32_t* req_id_out) {
  if (mode != 0 && mode != 2 && mode != 4 && mode != 8) return RET_INVALID_INPUT;
  // Mode 8 names the key by the handle inside the token data, which must hold it.
  if (mode == 8 && token_data && token_data_len < 16) return RET_INVALID_INPUT;
  uint8_t head[20] = {};
  put_be32(head + 8, mode);
  // This length is little-endian while the mode above is big-endian, so the two calls must not be
  // made alike.
  put_le32(head + 16, token_data_len);
  static const uint8_t kPad[4] = {};
  Request r(QD_DELETE_TOKEN);
  r.in(head, sizeof head);
  // These 4 bytes bring the 20-byte head to the 24 counted in data_len. With 64 bytes of token
  // data the total is 88.
  r.in(kPad, sizeof kPad);
  if (token_data) r.in(token_data, token_data_len);
  r.data_len(24 + (token_data ? token_data_len : 0));
  // Reads bytes 8 to 15 of the token data, which is why mode 8 needs at least 16 bytes.
  if (mode == 8 && token_data) r.desc().key_handle = get_be64(token_data + 8);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  return token_result(rc, r, reply, info, req_id_out);
}

uint32_t Vqx2DeleteToken(uint32_t h, const uint8_t* data, uint32_t len, uint32_t mode) {
  return Vqx2DeleteTokenCommon(h, data, len, mode, nullptr, nullptr);
}

uint32_t Vqx2DeleteToken2(uint32_t h, const uint8_t* data, uint32_t len, uint32_t mode,
                          packet_info* info, uint32_t* req_id_out) {
  return Vqx2DeleteTokenCommon(h, data, len, mode, info, req_id_out);
}

// Sends the command block, then the token records, then the approvals, and receives one result per
// approval. The caller's arrays must match the counts: record_count records, and approval_count
// entries in both approvals and approval_results. token_record alone may be null.
uint32_t Vqx2ApproveTokenCommon(uint32_t session_handle, const uint8_t* token_record,
                                uint16_t record_count, const uint8_t* token_records,
                                uint16_t approval_count, const uint8_t* approvals,
                                uint8_t* approval_results, packet_info* info,
                                uint32_t* req_id_out, uint32_t flags) {
  if (!approvals || !approval_results || !token_records) return RET_INVALID_INPUT;
  uint8_t cmd[112] = {};
  // Adding 1 marks a request without a token record. The wrappers below pass 0 or 2, so the sum is
  // 0 to 3 and the addition just sets bit 0; an odd flags value would carry into the next bit.
  put_be32(cmd + 8, flags + (token_record ? 0u : 1u));
  put_be32(cmd + 12, session_handle);
  if (token_record) std::memcpy(cmd + 24, token_record, VORLIN_TOKEN_RECORD);
  put_be16(cmd + 104, record_count);
  put_be16(cmd + 106, approval_count);
  Request r(QD_APPROVE_TOKEN);
  r.in(cmd, sizeof cmd);
  r.in(token_records, VORLIN_TOKEN_RECORD * record_count);
  r.in(approvals, VORLIN_TOKEN_APPROVAL * approval_count);
  // Must equal the sum of the three in() sizes above.
  r.data_len(sizeof cmd + VORLIN_TOKEN_RECORD * record_count + VORLIN_TOKEN_APPROVAL * approval_count);
  uint8_t reply[24] = {};
  r.out(reply, sizeof reply);
  r.out(approval_results, VORLIN_TOKEN_APPROVAL_RESULT * approval_count);
  r.reply_len(sizeof reply + VORLIN_TOKEN_APPROVAL_RESULT * approval_count);
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  return token_result(rc, r, reply, info, req_id_out);
}

uint32_t Vqx2ApproveToken(uint32_t h, const uint8_t* record, uint16_t rcount,
                          const uint8_t* records, uint16_t acount, const uint8_t* approvals,
                          uint8_t* results) {
  return Vqx2ApproveTokenCommon(h, record, rcount, records, acount, approvals, results, nullptr,
                                nullptr, 0);
}

uint32_t Vqx2ApproveToken2(uint32_t h, const uint8_t* record, uint16_t rcount,
                           const uint8_t* records, uint16_t acount, const uint8_t* approvals,
                           uint8_t* results, packet_info* info, uint32_t* req_id_out) {
  return Vqx2ApproveTokenCommon(h, record, rcount, records, acount, approvals, results, info,
                                req_id_out, 0);
}

// Differs from Vqx2ApproveToken2 in the flags value, 2 instead of 0.
uint32_t Vqx2ApproveToken3(uint32_t h, const uint8_t* record, uint16_t rcount,
                           const uint8_t* records, uint16_t acount, const uint8_t* approvals,
                           uint8_t* results, packet_info* info, uint32_t* req_id_out) {
  return Vqx2ApproveTokenCommon(h, record, rcount, records, acount, approvals, results, info,
                                req_id_out, 2);
}

// size is the room in list on entry and the size stated by the reply on return. A call with
// neither list nor packet_info asks for the 20-byte head alone, which still yields the count and
// size.
uint32_t Vqx2ListTokensCommon(uint32_t session_handle, uint32_t start, uint8_t* list,
                              uint32_t* size, uint32_t* count, uint32_t* flags_out,
                              packet_info* info, uint32_t* req_id_out) {
  if (!size || !count) return RET_INVALID_INPUT;
  uint8_t cmd[24] = {};
  put_be32(cmd + 12, session_handle);
  put_be32(cmd + 20, start);
  Request r(QD_LIST_TOKENS);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[20] = {};
  r.out(reply, sizeof reply);
  if (list || info) {
    r.out(list, *size);
    r.reply_len(*size + 20);
  } else {
    r.reply_len(20);
  }
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  if (info) return rc;
  const uint32_t res = token_result(rc, r, reply, info, req_id_out);
  // A head that did not arrive in full would leave zeros from the initializer, and these could
  // pass for an empty list, so it is rejected before any field is read.
  if ((res == 0 || res == RET_RESULT_SIZE) && head_short(r, sizeof reply)) return kShortReply;
  // RET_RESULT_SIZE is treated like success here, so the caller still learns the count along with
  // the size.
  if (res == 0 || res == RET_RESULT_SIZE) {
    *count = get_be32(reply + 16);
    // Copied byte for byte, so unlike count and size this value is not converted from big-endian.
    if (flags_out) std::memcpy(flags_out, reply + 4, 4);
  }
  *size = get_be32(reply + 12);
  return res;
}

uint32_t Vqx2ListTokens(uint32_t h, uint8_t* list, uint32_t* size, uint32_t* count) {
  return Vqx2ListTokensCommon(h, 0, list, size, count, nullptr, nullptr, nullptr);
}

uint32_t Vqx2ListTokens2(uint32_t h, uint8_t* list, uint32_t* size, uint32_t* count,
                         packet_info* info, uint32_t* req_id_out) {
  return Vqx2ListTokensCommon(h, 0, list, size, count, nullptr, info, req_id_out);
}

// Adds a start position and the reply flags, without a packet_info.
uint32_t Vqx2ListTokens3(uint32_t h, uint32_t start, uint8_t* list, uint32_t* size,
                         uint32_t* count, uint32_t* flags_out) {
  return Vqx2ListTokensCommon(h, start, list, size, count, flags_out, nullptr, nullptr);
}

uint32_t Vqx2ListTokens4(uint32_t h, uint32_t start, uint8_t* list, uint32_t* size,
                         uint32_t* count, packet_info* info, uint32_t* req_id_out) {
  return Vqx2ListTokensCommon(h, start, list, size, count, nullptr, info, req_id_out);
}

// Shares its opcode with the set request below; the word at offset 8 tells them apart, 1 here and
// 3 there.
uint32_t Vqx2GetTokenTimeoutCommon(uint32_t session_handle, uint32_t* first, uint32_t* second,
                                   packet_info* info, uint32_t* req_id_out) {
  if (!first || !second) return RET_INVALID_INPUT;
  uint8_t cmd[28] = {};
  put_be32(cmd + 8, 1);
  uint8_t reply[24] = {};
  Request r(QD_TOKEN_TIMEOUT);
  token_time_request(r, cmd, reply);
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  if (info) return rc;
  const uint32_t res = token_result(rc, r, reply, info, req_id_out);
  // The outputs are written only on success, so on failure they keep the caller's values.
  if (res == 0) {
    *first = get_be32(reply + 16);
    *second = get_be32(reply + 20);
  }
  return res;
}

uint32_t Vqx2GetTokenTimeout(uint32_t h, uint32_t* first, uint32_t* second) {
  return Vqx2GetTokenTimeoutCommon(h, first, second, nullptr, nullptr);
}

uint32_t Vqx2GetTokenTimeout2(uint32_t h, uint32_t* first, uint32_t* second, packet_info* info,
                              uint32_t* req_id_out) {
  return Vqx2GetTokenTimeoutCommon(h, first, second, info, req_id_out);
}

uint32_t Vqx2SetTokenTimeoutCommon(uint32_t session_handle, int32_t first, int32_t second,
                                   uint32_t flags, packet_info* info, uint32_t* req_id_out) {
  // Bit 0x4 of flags covers first and bit 0x8 covers second, and a value is checked only when its
  // bit is set. With flags 0x8, first = -1 is accepted and second = -1 is refused.
  if (((flags & 0x4) && first < 0) || ((flags & 0x8) && second < 0)) return RET_INVALID_INPUT;
  uint8_t cmd[28] = {};
  put_be32(cmd + 8, 3);
  put_be32(cmd + 16, flags);
  // Both values are sent whatever the flags say; a negative one goes out as its 32-bit pattern, so
  // -1 becomes 0xFFFFFFFF.
  put_be32(cmd + 20, static_cast<uint32_t>(first));
  put_be32(cmd + 24, static_cast<uint32_t>(second));
  uint8_t reply[24] = {};
  Request r(QD_TOKEN_TIMEOUT);
  token_time_request(r, cmd, reply);
  r.desc().sess_handle = session_handle;
  const uint32_t rc = r.send(info);
  return token_result(rc, r, reply, info, req_id_out);
}

uint32_t Vqx2SetTokenTimeout(uint32_t h, int32_t first, int32_t second, uint32_t flags) {
  return Vqx2SetTokenTimeoutCommon(h, first, second, flags, nullptr, nullptr);
}

uint32_t Vqx2SetTokenTimeout2(uint32_t h, int32_t first, int32_t second, uint32_t flags,
                              packet_info* info, uint32_t* req_id_out) {
  return Vqx2SetTokenTimeoutCommon(h, first, second, flags, info, req_id_out);
}

// Prints one token record to standard output. A larger size is refused with a message, so lists
// have to go through the functions below, which call this once per entry. The last argument is
// ignored.
void Vqx2PrintToken(const uint8_t* token, uint32_t size, void*) {
  if (size > VORLIN_TOKEN_RECORD) {
    vorlin::diag("Multi token print is not supported by %s\n", "Vqx2PrintToken");
    return;
  }
  if (!token) return;
  const uint16_t service = get_be16(token + 2);
  std::printf("Token:");
  std::printf("Id:%0x\n", get_be16(token));
  std::printf("Service:%0x\n", service);
  std::printf("Node:%d\n", static_cast<int32_t>(get_be32(token + 4)));
  // The key handle is shown for these two services only.
  if (service == 5 || service == 6)
    std::printf("Key Handle:%lld\n", static_cast<long long>(get_be64(token + 8)));
  // The precision stops the print after 32 bytes, since a name that fills its field has no NUL.
  std::printf("User:%.32s\n", reinterpret_cast<const char*>(token + 32));
}

// Steps through entries of varying length. start shifts the entry numbers but not the position, so
// data must already begin at the first entry to print.
void Vqx2PrintTokenInfo2(const uint8_t* data, uint32_t data_len, uint32_t count, uint32_t start) {
  if (!data) return;
  uint32_t pos = 0;
  for (uint32_t n = start; n < start + count; ++n) {
    // The first test keeps the subtraction from wrapping when pos has passed the end.
    if (pos >= data_len || data_len - pos < kListEntryHead) return;
    Vqx2PrintToken(data + pos, VORLIN_TOKEN_RECORD, nullptr);
    pos += kListEntryHead + 32u * get_be16(data + pos + VORLIN_TOKEN_RECORD);
  }
}

// Like Vqx2PrintTokenInfo2, but prints an entry only when all of it lies in the data, and returns
// the number of the first entry not printed. With start 10, count 5 and three whole entries it
// returns 13, from which a caller can go on. Null data returns start.
uint32_t Vqx2PrintTokenInfo3(const uint8_t* data, uint32_t data_len, uint32_t count,
                             uint32_t start) {
  uint32_t n = start;
  if (!data) return n;
  // Kept in 64 bits so that adding an entry's length cannot wrap before it is compared with
  // data_len.
  uint64_t pos = 0;
  for (; n < start + count; ++n) {
    if (pos + kListEntryHead > data_len) break;
    const uint64_t next = pos + kListEntryHead + 32u * get_be16(data + pos + VORLIN_TOKEN_RECORD);
    if (next > data_len) break;
    Vqx2PrintToken(data + pos, VORLIN_TOKEN_RECORD, nullptr);
    pos = next;
  }
  return n;
}

void Vqx2PrintTokenInfo(const uint8_t* data, uint32_t data_len, uint32_t count) {
  Vqx2PrintTokenInfo2(data, data_len, count, 0);
}

// Sends the login-sized command block, then the public key, then whichever of the two optional
// blocks is given. Unlike the token requests above, it settles the result with full_chain.
uint32_t Vqx2RegisterMofNKeyCommon(uint32_t session_handle, uint32_t user_type,
                                   const char* user_name, uint32_t name_len,
                                   const uint8_t* public_key, uint32_t key_len,
                                   const uint8_t* pubkey_block, const uint8_t* signature_block,
                                   packet_info* info, uint32_t* req_id_out) {
  if (!public_key || key_len == 0 || !user_name || name_len == 0) return ERR_INVALID_INPUT;
  // name_len must be the true length of the string. A 40-character name given as 40 fails here,
  // because strnlen stops at 32; the same name given as 32 gets through and is refused by the next
  // check.
  if (strnlen(user_name, 32) != name_len) return ERR_INVALID_INPUT;
  if (name_len > 31) return ERR_INVALID_STRING_OP;
  uint8_t cmd[VORLIN_LOGIN_COMMAND_SIZE] = {};
  put_be32(cmd + 8, 0x00000010);
  // The handle is masked here and again in the descriptor, so both carry the same value.
  put_be32(cmd + 12, masked(session_handle));
  put_be32(cmd + 20, user_type);
  put_be32(cmd + 24, name_len);
  put_name(cmd + 28, 32, user_name, name_len);
  put_be32(cmd + 60, key_len);
  Request r(QD_CHANGE_PSWD);
  r.in(cmd, sizeof cmd);
  r.in(public_key, key_len);
  // Grows with each block attached below, since data_len must cover everything passed to in().
  uint32_t total = sizeof cmd + key_len;
  if (pubkey_block) {
    r.in(pubkey_block, VORLIN_PUBKEY_BLOCK);
    total += VORLIN_PUBKEY_BLOCK;
  }
  if (signature_block) {
    r.in(signature_block, VORLIN_SIGNATURE_BLOCK);
    total += VORLIN_SIGNATURE_BLOCK;
  }
  r.data_len(total);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(session_handle);
  const uint32_t rc = r.send(info);
  if (info) return rc;
  copy_req_id(r, req_id_out);
  return full_chain(rc, r, reply);
}

uint32_t Vqx2RegisterMofNKey(uint32_t h, uint32_t type, const char* name, uint32_t len,
                             const uint8_t* key, uint32_t key_len, const uint8_t* pubkey,
                             const uint8_t* sig) {
  return Vqx2RegisterMofNKeyCommon(h, type, name, len, key, key_len, pubkey, sig, nullptr, nullptr);
}

uint32_t Vqx2RegisterMofNKey2(uint32_t h, uint32_t type, const char* name, uint32_t len,
                              const uint8_t* key, uint32_t key_len, const uint8_t* pubkey,
                              const uint8_t* sig, packet_info* info, uint32_t* req_id_out) {
  return Vqx2RegisterMofNKeyCommon(h, type, name, len, key, key_len, pubkey, sig, info, req_id_out);
}

}  // extern "C"
