// Searches by attribute template and listings of a user's objects.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin_keys_internal.h"

namespace {

using namespace vorlin::detail;

// Sends object searches and per-user listings to the HSM and turns the big-endian replies into
// native handles plus a count. A ready attribute template goes to find_request, either directly or
// after template_checked_find has validated it. Separate search arguments pass through positional
// and Vqx2FindKeyCommon into VqxFindKey, which builds the template and then calls find_request as
// well. Listings need no template and meet in Vqx2FindAllKeysCommon. On both paths *count is read
// as the caller's capacity and later rewritten with the outcome, so it must be set before the
// call.
constexpr uint32_t kMaxReply = 0xFFFF;  // the request's 16-bit reply length

// Deleter for blocks from calloc, which must go back through free and not through delete.
struct FreeBlock {
  void operator()(uint8_t* p) const { std::free(p); }
};

// Algorithms of the search request (Vqx2FindKeyWithTemplateCommon).
uint32_t find_request(uint32_t session, uint16_t opcode, uint32_t selector, uint32_t start, const uint8_t* t,
                      uint32_t len, uint32_t record_count, uint64_t* handles, uint32_t* count, uint64_t* op_ctx,
                      packet_info* pinfo, uint32_t* reqid) {
  // count is needed even when no handles are wanted, because it carries the capacity in and the
  // number found out.
  if (!count || !t) return ERR_INVALID_INPUT;
  // Testing len alone first keeps len + 32 from wrapping: a len of 0xFFFFFFF0 would otherwise add
  // up to 16 and pass.
  if (len > kMaxRequest || len + 32u > kMaxRequest) return ERR_BUFFER_TOO_BIG;
  const uint32_t capacity = *count;
  uint32_t second = 0;
  if (pinfo) {
    // A packed request always reserves room for handles, falling back to a default size when the
    // caller gives no capacity.
    second = capacity ? capacity * 8 : VORLIN_PACKED_FIND_DEFAULT_OUTPUT;
  } else if (handles && capacity) {
    // Eight bytes per handle, so a capacity of 10 asks for 80. This 32-bit product can wrap for a
    // huge capacity, but the 64-bit check that follows rejects such a value before the size is
    // used.
    second = capacity * 8;
  }
  // A reply length the 16-bit field cannot carry would let replies land in the wrong place.
  if (uint64_t{capacity} * 8 + VORLIN_FIND_HEAD_SIZE > kMaxReply) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kSessionHeader] = {};
  // Without an explicit selector the top byte of the masked session handle is used; a masked
  // handle of 0x81000002 gives 0x81.
  const uint32_t last = selector ? selector : masked(session) >> 24;
  if (opcode == QD_FIND_OBJECTS_USING_COUNT) {
    // The count opcode takes the start index in the field right after the session, and the other
    // opcodes take it in the last field. Swapping the two would send the index where the opcode
    // expects 0.
    session_header(cmd, session, start, last, 0, 0);
  } else {
    session_header(cmd, session, 0, last, 0, start);
  }
  uint8_t obj[kObjectHeader] = {};
  // The object header announces the number of attribute records and their total byte length, so
  // both must describe the same template t.
  object_header(obj, record_count, len);
  uint8_t head[VORLIN_FIND_HEAD_SIZE] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(session);
  // The operation context goes in from the caller and, for a request that is not packed, comes
  // back updated after the send. Pass the same variable again to carry it from one call to the
  // next.
  if (op_ctx) r.desc().op_ctx = *op_ctx;
  r.in(cmd, sizeof cmd);
  r.in(obj, sizeof obj);
  r.in(t, len);
  r.data_len(len + 32);
  r.out(head, sizeof head);
  // The handles land straight in the caller's array as a second output buffer, still big-endian
  // until the loop further down converts them.
  if (second) r.out(handles, second);
  r.reply_len(VORLIN_FIND_HEAD_SIZE + second);
  const uint32_t rc = r.send(pinfo);
  // With a packet_info the reply is not parsed here: *count, *op_ctx and *reqid keep their values
  // and the handles are not converted.
  if (pinfo) return rc;
  // Stored before the status is examined, so the caller gets the request id for a failed search
  // too.
  copy_req_id(r, reqid);
  if (op_ctx) *op_ctx = r.desc().op_ctx;
  const uint32_t res = full_chain(rc, r, head);
  // RET_RESULT_SIZE is not treated as a failure: the count and handles are still delivered, and
  // the code itself is returned at the end.
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  if (head_short(r, VORLIN_FIND_HEAD_SIZE)) return kShortReply;
  const uint32_t n = get_be32(head + 16);
  // Handles past what the reply filled were not sent.
  const uint32_t filled = second != 0 && r.desc().outcnt > 1 ? r.desc().outsize[1] / 8 : 0;
  // A successful reply must hold as many handles as it claims. With capacity 10, a claimed 5 and
  // 24 bytes received, filled is 3 and the reply is refused. A claim above the capacity is not
  // judged here, since those handles could not have fitted anyway.
  if (handles && capacity && n > filled && n <= capacity && res == 0) return kShortReply;
  if (handles && capacity) {
    // Converts in place over the whole capacity and not just the n handles found, so the array
    // must really have capacity slots.
    for (uint32_t i = 0; i < capacity; ++i) {
      handles[i] = get_be64(reinterpret_cast<const uint8_t*>(handles + i));
    }
    // The count is only ever lowered when handles are returned: with capacity 10, 3 found gives 3,
    // while 25 found leaves 10. Without a handle array the branch below reports the full 25.
    if (n < *count) *count = n;
  } else if (!handles) {
    *count = n;
  }
  return res;
}

// Validates a caller's raw template before sending it. The validator also counts the records, so
// callers of this path need not supply a record count; whatever error it reports becomes
// ERR_INVALID_INPUT.
uint32_t template_checked_find(uint32_t session, uint16_t opcode, uint32_t selector, uint32_t start,
                               uint32_t len, const uint8_t* t, uint64_t* handles, uint32_t* count,
                               uint64_t* op_ctx, packet_info* pinfo, uint32_t* reqid) {
  uint32_t records = 0;
  if (!t || validateTemplateFromUser2(len, t, &records, TEMPLATE_OP_FIND) != 0) return ERR_INVALID_INPUT;
  return find_request(session, opcode, selector, start, t, len, records, handles, count, op_ctx, pinfo, reqid);
}

// The description of a positional search.
struct Description {
  // The struct only borrows its pointers, so the caller's arrays must stay valid until the search
  // returns.
  uint32_t key_class, key_type;
  uint8_t token;
  const uint32_t* sessions;
  uint8_t session_count;
  const uint16_t* users;
  uint8_t user_count;
  const uint8_t* id;
  uint32_t id_len;
  const uint8_t* label;
  uint32_t label_len;
  const uint8_t* modulus;
  // Length in bytes; it is turned into bits when the template parameters are filled, so 256
  // becomes 2048.
  uint32_t modulus_len;
};

// Unpacks a Description into the long argument list of Vqx2FindKeyCommon, so the exported variants
// differ only in opcode, start, check value and optional outputs.
uint32_t positional(uint32_t session, uint16_t opcode, uint8_t selector, uint64_t start, const Description& d,
                    const uint8_t* kcv, uint32_t kcv_len, const template_ext_params* ext, uint64_t* handles,
                    uint32_t* count, uint64_t* op_ctx, packet_info* pinfo, uint32_t* reqid) {
  return Vqx2FindKeyCommon(session, opcode, selector, start, d.key_class, d.key_type, d.token, d.sessions,
                           d.session_count, d.users, d.user_count, d.id, d.id_len, d.label, d.label_len, d.modulus,
                           d.modulus_len, kcv, kcv_len, ext, handles, count, op_ctx, pinfo, reqid);
}

// Picks up the parameters by name from the enclosing function, so it works only where
// VORLIN_FIND_DESCRIPTION has declared them. The order must match the fields of Description:
// neighbours such as key_class and key_type share a type, and a swap would compile silently.
#define VORLIN_DESCRIPTION_ARGS                                                                         \
  Description { key_class, key_type, token, sessions, session_count, users, user_count, id, id_len, label, \
                label_len, modulus, modulus_len }

}  // namespace

extern "C" {

// Sends the template without validating it; the record count is the caller's and goes into the
// object header as given.
uint32_t Vqx2FindKeyWithTemplateCommon(uint32_t session, uint16_t opcode, uint32_t selector, uint32_t start,
                                       const uint8_t* t, uint32_t template_len, uint32_t record_count,
                                       uint64_t* handles, uint32_t* count, uint64_t* op_ctx, packet_info* pinfo,
                                       uint32_t* reqid) {
  return find_request(session, opcode, selector, start, t, template_len, record_count, handles, count, op_ctx,
                      pinfo, reqid);
}

uint32_t Vqx2FindKeyPkcs(uint32_t session, uint32_t selector, uint32_t template_len, const uint8_t* t,
                         uint64_t* handles, uint32_t* count) {
  return template_checked_find(session, QD_FIND_OBJECTS, selector, 0, template_len, t, handles, count, nullptr,
                               nullptr, nullptr);
}

uint32_t Vqx2FindKeyFromIndexPkcs(uint32_t session, uint32_t selector, uint32_t start, uint32_t template_len,
                                  const uint8_t* t, uint64_t* handles, uint32_t* count) {
  return template_checked_find(session, QD_FIND_OBJECTS_FROM_INDEX, selector, start, template_len, t, handles,
                               count, nullptr, nullptr, nullptr);
}

// The one template-checked variant that exposes the operation context, packet_info and request id.
uint32_t Vqx2FindKeyFromIndexAsCountPkcs(uint32_t session, uint32_t selector, uint32_t start,
                                         uint32_t template_len, const uint8_t* t, uint64_t* handles,
                                         uint32_t* count, uint64_t* op_ctx, packet_info* pinfo, uint32_t* reqid) {
  return template_checked_find(session, QD_FIND_OBJECTS_USING_COUNT, selector, start, template_len, t, handles,
                               count, op_ctx, pinfo, reqid);
}

// Passes selector 0, so the session handle's top byte is used, and trusts the caller's record
// count since no validation runs.
uint32_t Vqx2FindKeyFromIndexAsCountTemplate(uint32_t session, uint32_t start, const uint8_t* t,
                                             uint32_t template_len, uint32_t record_count, uint64_t* handles,
                                             uint32_t* count, packet_info* pinfo, uint32_t* reqid) {
  return find_request(session, QD_FIND_OBJECTS_USING_COUNT, 0, start, t, template_len, record_count, handles,
                      count, nullptr, pinfo, reqid);
}

// Builds a template from a->params and searches with it. The structure is both input and output:
// params is partly overwritten, and count, op_ctx and reqid are updated in place.
uint32_t VqxFindKey(FindKeyArgs* a) {
  if (!a) return RET_INVALID_INPUT;
  // Only these three opcodes take the template request layout that find_request builds.
  if (a->opcode != QD_FIND_OBJECTS && a->opcode != QD_FIND_OBJECTS_FROM_INDEX &&
      a->opcode != QD_FIND_OBJECTS_USING_COUNT) {
    return ERR_INVALID_OPCODE;
  }
  template_params& p = a->params;
  if (p.label && is_reserved_label(p.label, p.label_len)) return ERR_BAD_LABEL;
  if (!validate_key_class_arg(p.key_class) || !validate_key_type_arg(p.key_type)) return ERR_INVALID_INPUT;
  // From here to extractable, fields that play no part in a search are overwritten, so stale
  // values in the caller's structure cannot reach the template.
  p.operation = TEMPLATE_OP_FIND;
  p.m_value = 0;
  p.value_len = 0;
  p.crt_len = 0;
  p.public_exponent = 0;
  p.curve = 0;
  p.prime_bits = 0;
  p.base_len = 0;
  p.prime = nullptr;
  p.base = nullptr;
  p.extractable = 0xFF;
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  // Lent to the structure for the length of the search only; it is cleared again below so the
  // caller is not left holding a pointer to this function's local template. The length and record
  // count stay filled in.
  a->tmpl = t.buf;
  a->template_len = t.len;
  a->template_count = t.count;
  const uint32_t rc = find_request(a->session, a->opcode, a->selector, static_cast<uint32_t>(a->start_index), t.buf,
                                   t.len, t.count, a->handles, &a->count, &a->op_ctx, a->pinfo, &a->reqid);
  a->tmpl = nullptr;
  return rc;
}

// Gathers the flat arguments into a FindKeyArgs, runs VqxFindKey and copies the results back.
uint32_t Vqx2FindKeyCommon(uint32_t session, uint16_t opcode, uint8_t selector, uint64_t start, uint32_t key_class,
                           uint32_t key_type, uint8_t token, const uint32_t* sessions, uint8_t session_count,
                           const uint16_t* users, uint8_t user_count, const uint8_t* id, uint32_t id_len,
                           const uint8_t* label, uint32_t label_len, const uint8_t* modulus, uint32_t modulus_len,
                           const uint8_t* kcv, uint32_t kcv_len, const template_ext_params* ext, uint64_t* handles,
                           uint32_t* count, uint64_t* op_ctx, packet_info* pinfo, uint32_t* reqid) {
  // Zero-initialised, so parameters not assigned below, including the extension fields when ext is
  // null, start as zero or null.
  FindKeyArgs a{};
  a.session = session;
  a.opcode = opcode;
  a.selector = selector;
  a.start_index = start;
  template_params& p = a.params;
  p.key_class = key_class;
  p.key_type = key_type;
  p.token = token;
  p.sessions = sessions;
  p.session_count = session_count;
  p.users = users;
  p.user_count = user_count;
  p.id = id;
  p.id_len = id_len;
  p.label = label;
  p.label_len = label_len;
  p.modulus = modulus;
  p.modulus_bits = modulus_len * 8;
  p.kcv = kcv;
  p.kcv_len = kcv_len;
  a.handles = handles;
  a.pinfo = pinfo;
  // The optional pointers are read with a fallback of 0, as count has not been refused yet at this
  // point.
  a.count = count ? *count : 0;
  a.op_ctx = op_ctx ? *op_ctx : 0;
  a.reqid = reqid ? *reqid : 0;
  p.usage_explicit = 0xFF;
  p.splittable = 0xFF;
  p.is_split = 0xFF;
  p.usage = 0;
  if (ext) {
    p.wrap_template = ext->wrap_template;
    p.wrap_template_len = ext->wrap_template_len;
    p.unwrap_template = ext->unwrap_template;
    p.unwrap_template_len = ext->unwrap_template_len;
    p.derive = ext->derive;
    p.ekcv = ext->ekcv;
    p.ekcv_len = ext->ekcv_len;
    p.key_gen_mech = ext->key_gen_mech;
    // Only the lowest bit of each flag counts: sign 1 with verify 0 gives 0x10, both at 1 give
    // 0x30, and a sign of 2 adds nothing.
    p.usage = static_cast<uint8_t>(((ext->sign & 1) ? 0x10 : 0) | ((ext->verify & 1) ? 0x20 : 0));
    p.no_ext = 0;
  } else {
    p.no_ext = 1;
  }
  // Without a count pointer the search is refused before anything is built.
  if (!count) return ERR_INVALID_INPUT;
  const uint32_t rc = VqxFindKey(&a);
  *count = a.count;
  // Written back on failure too; since the structure was seeded from these variables, an early
  // refusal leaves them unchanged.
  if (op_ctx) *op_ctx = a.op_ctx;
  if (reqid) *reqid = a.reqid;
  return rc;
}

// Takes the check value as an integer and passes it as 8 big-endian bytes: 0x0102030405060708
// becomes 01 02 up to 08. For other lengths use the variants that take a pointer and a length.
uint32_t Vqx2FindKey(uint32_t session, uint8_t selector, VORLIN_FIND_DESCRIPTION, uint64_t kcv, uint64_t* handles,
                     uint32_t* count) {
  uint8_t k[8];
  put_be64(k, kcv);
  return positional(session, QD_FIND_OBJECTS, selector, 0, VORLIN_DESCRIPTION_ARGS, k, sizeof k, nullptr, handles,
                    count, nullptr, nullptr, nullptr);
}

uint32_t Vqx2FindKey2(uint32_t session, uint8_t selector, VORLIN_FIND_DESCRIPTION, const uint8_t* kcv,
                      uint32_t kcv_len, uint64_t* handles, uint32_t* count) {
  return positional(session, QD_FIND_OBJECTS, selector, 0, VORLIN_DESCRIPTION_ARGS, kcv, kcv_len, nullptr, handles,
                    count, nullptr, nullptr, nullptr);
}

// Adds extension parameters and packing. When pinfo is given, *count comes back as it went in.
uint32_t Vqx2FindKey3(uint32_t session, uint8_t selector, VORLIN_FIND_DESCRIPTION, const uint8_t* kcv,
                      uint32_t kcv_len, const template_ext_params* ext, uint64_t* handles, uint32_t* count,
                      packet_info* pinfo) {
  return positional(session, QD_FIND_OBJECTS, selector, 0, VORLIN_DESCRIPTION_ARGS, kcv, kcv_len, ext, handles,
                    count, nullptr, pinfo, nullptr);
}

uint32_t Vqx2FindKeyFromIndex(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                              uint64_t kcv, uint64_t* handles, uint32_t* count) {
  uint8_t k[8];
  put_be64(k, kcv);
  return positional(session, QD_FIND_OBJECTS_FROM_INDEX, selector, start, VORLIN_DESCRIPTION_ARGS, k, sizeof k,
                    nullptr, handles, count, nullptr, nullptr, nullptr);
}

uint32_t Vqx2FindKeyFromIndex2(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               uint64_t kcv, uint64_t* handles, uint32_t* count, uint32_t* reqid) {
  uint8_t k[8];
  put_be64(k, kcv);
  return positional(session, QD_FIND_OBJECTS_FROM_INDEX, selector, start, VORLIN_DESCRIPTION_ARGS, k, sizeof k,
                    nullptr, handles, count, nullptr, nullptr, reqid);
}

// Searches without a check value, hence the null pointer and zero length.
uint32_t Vqx2FindKeyFromIndex3(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               uint64_t* handles, uint32_t* count, packet_info* pinfo, uint32_t* reqid) {
  return positional(session, QD_FIND_OBJECTS_FROM_INDEX, selector, start, VORLIN_DESCRIPTION_ARGS, nullptr, 0,
                    nullptr, handles, count, nullptr, pinfo, reqid);
}

uint32_t Vqx2FindKeyFromIndex4(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               const uint8_t* kcv, uint32_t kcv_len, uint64_t* handles, uint32_t* count,
                               uint32_t* reqid) {
  return positional(session, QD_FIND_OBJECTS_FROM_INDEX, selector, start, VORLIN_DESCRIPTION_ARGS, kcv, kcv_len,
                    nullptr, handles, count, nullptr, nullptr, reqid);
}

uint32_t Vqx2FindKeyFromIndex5(uint32_t session, uint8_t selector, uint64_t start, VORLIN_FIND_DESCRIPTION,
                               const uint8_t* kcv, uint32_t kcv_len, const template_ext_params* ext,
                               uint64_t* handles, uint32_t* count, uint32_t* reqid) {
  return positional(session, QD_FIND_OBJECTS_FROM_INDEX, selector, start, VORLIN_DESCRIPTION_ARGS, kcv, kcv_len,
                    ext, handles, count, nullptr, nullptr, reqid);
}

// Uses the count opcode, for which find_request places start in a different header field than for
// the FROM_INDEX calls.
uint32_t Vqx2FindKeyFromIndexAsCount(uint32_t session, uint8_t selector, uint32_t start, VORLIN_FIND_DESCRIPTION,
                                     uint64_t* handles, uint32_t* count) {
  return positional(session, QD_FIND_OBJECTS_USING_COUNT, selector, start, VORLIN_DESCRIPTION_ARGS, nullptr, 0,
                    nullptr, handles, count, nullptr, nullptr, nullptr);
}

uint32_t Vqx2FindKeyFromIndexAsCount2(uint32_t session, uint8_t selector, uint32_t start, VORLIN_FIND_DESCRIPTION,
                                      uint64_t* handles, uint32_t* count, uint32_t* reqid) {
  return positional(session, QD_FIND_OBJECTS_USING_COUNT, selector, start, VORLIN_DESCRIPTION_ARGS, nullptr, 0,
                    nullptr, handles, count, nullptr, nullptr, reqid);
}

// Of the positional count searches, the one that carries an operation context between calls.
uint32_t Vqx2FindKeyFromIndexAsCount3(uint32_t session, uint8_t selector, uint32_t start, VORLIN_FIND_DESCRIPTION,
                                      const uint8_t* kcv, uint32_t kcv_len, uint64_t* handles, uint32_t* count,
                                      uint64_t* op_ctx, uint32_t* reqid) {
  return positional(session, QD_FIND_OBJECTS_USING_COUNT, selector, start, VORLIN_DESCRIPTION_ARGS, kcv, kcv_len,
                    nullptr, handles, count, op_ctx, nullptr, reqid);
}

// --- Listings -------------------------------------------------------------------------------

uint32_t Vqx2FindAllKeysCommon(uint32_t session, uint16_t opcode, uint32_t start, uint16_t user, uint64_t* handles,
                               uint8_t* flags, uint32_t* count) {
  if (!count || start > VORLIN_FIND_ALL_MAX_START) return ERR_INVALID_INPUT;
  // The cap is written back at once, so the caller sees the reduced value even if the request
  // later fails.
  if (*count > VORLIN_FIND_ALL_MAX_ENTRIES) *count = VORLIN_FIND_ALL_MAX_ENTRIES;
  const uint32_t capacity = *count;
  std::unique_ptr<uint8_t, FreeBlock> entries;
  if (capacity) {
    // Handles and flags arrive interleaved, so they go to a temporary block before being split
    // into the caller's two arrays. Zeroing it makes entries the reply did not fill read as handle
    // 0 and flag 0.
    entries.reset(static_cast<uint8_t*>(std::calloc(capacity, VORLIN_FIND_ALL_ENTRY_SIZE)));
    if (!entries) return ERR_MEMORY_ALLOC_FAILURE;
  }
  uint8_t cmd[kSessionHeader] = {};
  session_header(cmd, session, start, user);
  uint8_t head[VORLIN_FIND_HEAD_SIZE] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(session);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, sizeof head);
  // With capacity 0 there is no entry buffer and the reply is the head alone, which still holds
  // the number of objects.
  if (entries) r.out(entries.get(), capacity * VORLIN_FIND_ALL_ENTRY_SIZE);
  r.reply_len(VORLIN_FIND_HEAD_SIZE + capacity * VORLIN_FIND_ALL_ENTRY_SIZE);
  const uint32_t rc = r.send(nullptr);
  const uint32_t res = full_chain(rc, r, head);
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  if (head_short(r, VORLIN_FIND_HEAD_SIZE)) return kShortReply;
  const uint32_t n = get_be32(head + 16);
  // Entries past what the reply filled were not sent.
  const uint32_t filled = entries && r.desc().outcnt > 1 ? r.desc().outsize[1] / VORLIN_FIND_ALL_ENTRY_SIZE : 0;
  // The same short-reply rule as in find_request, measured in whole entries.
  if (entries && n > filled && n <= capacity && res == 0) return kShortReply;
  if (entries && (handles || flags)) {
    // Runs over the whole capacity, so both arrays, where given, need that many slots.
    for (uint32_t i = 0; i < capacity; ++i) {
      const uint8_t* e = entries.get() + i * VORLIN_FIND_ALL_ENTRY_SIZE;
      if (handles) handles[i] = get_be64(e);
      // The flag byte follows the 8-byte handle inside an entry.
      if (flags) flags[i] = e[8];
    }
    // With an array to fill, the count never exceeds the capacity. If there was no capacity or
    // neither array was wanted, the branch below stores the HSM's full number instead.
    if (n < *count) *count = n;
  } else {
    *count = n;
  }
  // May be RET_RESULT_SIZE, in which case the outputs above have been filled all the same.
  return res;
}

uint32_t Vqx2FindAllKeysFromIndex(uint32_t session, uint32_t start, uint16_t user, uint64_t* handles,
                                  uint8_t* flags, uint32_t* count) {
  return Vqx2FindAllKeysCommon(session, QD_FIND_ALL_OBJECTS_IN_RANGE, start, user, handles, flags, count);
}

uint32_t Vqx2FindAllKeysFromIndexAsCount(uint32_t session, uint32_t start, uint16_t user, uint64_t* handles,
                                         uint8_t* flags, uint32_t* count) {
  return Vqx2FindAllKeysCommon(session, QD_FIND_ALL_OBJECTS_USING_COUNT, start, user, handles, flags, count);
}

// Only counts a user's objects: setting *count to 0 makes the capacity zero, so no entries are
// requested. A null count is passed on and refused by the common function.
uint32_t Vqx2FindAllKeys(uint32_t session, uint16_t user, uint32_t* count) {
  if (count) *count = 0;
  return Vqx2FindAllKeysCommon(session, QD_FIND_ALL_OBJECTS, 0, user, nullptr, nullptr, count);
}

}  // extern "C"
