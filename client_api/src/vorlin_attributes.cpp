// Attributes of existing objects (reads, changes, template rebuilding), deletion and tombstones,
// sharing and the key-information request.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "attr_template.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin_keys_internal.h"

namespace {

using namespace vorlin::detail;
namespace tmpl = vorlin::tmpl;

// The object handle ends at byte 32, the attribute type takes bytes 32-35, and the last four bytes
// stay zero.
constexpr uint32_t kAttributeCommand = 40;
constexpr uint32_t kGetNdAttrsShift = 12;
constexpr uint32_t kOptionShift = 15;
// Two big-endian words sent ahead of a template: the number of attributes, then the template's
// length in bytes.
constexpr uint32_t kSetSizes = 8;
// Zero bytes that follow the object command in a key-information request; nothing writes to them.
constexpr uint32_t kInfoPad = 40;
constexpr uint32_t kInfoWithSecondM = 2;
// Eight entries is what the reply layout holds: 8 session words fill bytes 20-51, 8 user numbers
// of two bytes fill bytes 52-67, and the second M value follows at byte 68.
constexpr uint8_t kMaxOwnerEntries = 8;
constexpr uint32_t kMaxReplyLength = 0xFFFF;

// Blocks here come from malloc or calloc, so they must go back through free, not delete.
// GetTemplate releases one to its caller, who then owes the same free.
struct FreeBlock {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeBlock>;

// Only bit 0 of flags survives, moved to bit 12, while option is shifted whole to bit 15. With
// flags 1 and option 1 the added bits are 0x9000. An option of 2 would reach bit 16, so both
// callers refuse values above 1 first.
uint32_t attribute_common_flags(uint32_t flags, uint32_t option) {
  return kGetNewAttrs4 | ((flags & 1) << kGetNdAttrsShift) | (option << kOptionShift);
}

// The object command: session header, reserved word, handle.
void object_command(uint8_t* cmd, uint32_t session, uint64_t handle, uint32_t common = 0, uint32_t flags = 0) {
  // The handle is written as given, all 64 bits. Requests that address an object by its number
  // alone mask the handle before calling.
  session_header(cmd, session, 0, common, flags);
  put_be64(cmd + 24, handle);
}

// Sends through the second entry, whose selector is bits 27-31 of the handle's low word.
uint32_t send_second_entry(Request& r, uint64_t handle) {
  // The first cast drops the upper half of the handle, so the shift leaves five bits: a low word
  // of 0x10000005 gives selector 2. Pass the unmasked handle.
  return pzr_brennmoorvalex_cli_send_daemon_new(&r.desc(), static_cast<uint8_t>(static_cast<uint32_t>(handle) >> 27));
}

// Algorithms of deletion and tombstones: the packing form is sent non-blocking with the server
// index; the direct form is sent blocking and reads the reply.
uint32_t delete_or_tombstone(uint16_t opcode, uint32_t session, uint64_t handle, uint8_t server_index,
                             packet_info* pinfo) {
  uint8_t cmd[kObjectCommand] = {};
  // The command carries the masked object number, while the descriptor below gets the full handle
  // for a deletion and zero for a tombstone.
  object_command(cmd, session, handle & kObjectNumberMask);
  uint8_t reply[kReplyHeader] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = opcode == QD_DESTROY_OBJECT ? handle : 0;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  // With a packet_info the send's own code is returned as it stands; the reply is not examined, so
  // a zero here says nothing about the HSM's verdict.
  if (pinfo) {
    r.desc().req_type = VORLIN_NON_BLOCKING;
    return pzr_brennmoorvalex_cli_send_daemon(&r.desc(), HSM_VQX1_OPERATION, VORLIN_NON_BLOCKING, server_index,
                                              pinfo);
  }
  const uint32_t rc =
      pzr_brennmoorvalex_cli_send_daemon(&r.desc(), HSM_VQX1_OPERATION, VORLIN_BLOCKING, server_index, nullptr);
  return full_chain(rc, r, reply);
}

// Decimal digits of a number, no newline, no terminating zero.
std::string digits(uint32_t v) { return std::to_string(v); }

// Big-endian value of at most the first four bytes. Shorter values work too: {01, 00} gives 256,
// and an empty value gives 0.
uint32_t list_u32(std::span<const uint8_t> v) {
  uint32_t x = 0;
  for (size_t i = 0; i < std::min<size_t>(v.size(), 4); ++i) x = x << 8 | v[i];
  return x;
}

// The copies of the owner lists in the key-information reply (steps 4 and 6 of its algorithm):
// false when the caller's capacity is below the number reported.
template <class T, size_t N>
bool copy_owners(uint8_t n, T* out, uint8_t* count, const uint8_t* src) {
  // An empty list succeeds whatever the capacity and even without an output array.
  if (n == 0) {
    *count = 0;
    return true;
  }
  // The capacity must be read before the count is overwritten. The count is stored even when the
  // copy is refused, so the caller learns how many entries to provide.
  const uint8_t capacity = *count;
  *count = n;
  // A null array asks for the number alone and is not an error.
  if (!out) return true;
  if (n > capacity) return false;
  // The count comes from the reply and could exceed the list's room (a four-bit user count reaches
  // 15), so the second bound keeps the reads inside the eight entries.
  for (uint8_t i = 0; i < n && i < kMaxOwnerEntries; ++i) {
    // N is the width of an entry in the reply, not in memory: 4 for session handles, anything else
    // is read as 16-bit user numbers.
    out[i] = N == 4 ? static_cast<T>(get_be32(src + 4 * i)) : static_cast<T>(get_be16(src + 2 * i));
  }
  return true;
}

}  // namespace

extern "C" {

// --- Attribute reads --------------------------------------------------------------------------

uint32_t Vqx2GetAttributeCommon(uint32_t session, uint64_t object, uint32_t type, uint32_t flags, uint8_t* value,
                                uint32_t* value_len, uint8_t* attestation, uint32_t* attestation_len,
                                packet_info* pinfo, uint32_t option) {
  // value_len is both input (the buffer's capacity) and output (the value's size), so it is
  // required even for a size query.
  if (!value_len || option > 1) return ERR_INVALID_INPUT;
  uint8_t cmd[kAttributeCommand] = {};
  object_command(cmd, session, object, attribute_common_flags(flags, option));
  put_be32(cmd + 32, type);
  uint8_t head[VORLIN_ATTRIBUTE_HEAD_SIZE] = {};
  // Kept aside because *value_len is replaced by the reported size before the two are compared.
  const uint32_t capacity = *value_len;
  // A null value turns the call into a size query with its own opcode and no value segment in the
  // reply.
  Request r(value ? QD_GET_ATTRIBUTE_VALUE : QD_GET_ATTRIBUTE_SIZE);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = object;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  // The reply is split over two segments: the head lands in the local buffer and the value goes
  // straight into the caller's.
  r.out(head, sizeof head);
  if (value) r.out(value, capacity);
  r.reply_len(VORLIN_ATTRIBUTE_HEAD_SIZE + (value ? capacity : 0));
  uint32_t rc = 0;
  // Attestation needs both pointers and takes precedence: pinfo is then ignored and the reply is
  // read before returning.
  if (attestation && attestation_len) {
    rc = appendAttestation(&r.desc(), attestation, attestation_len);
  } else {
    rc = r.send(pinfo);
    // The reply is not read on this path, so *value_len still holds the caller's capacity.
    if (pinfo) return rc;
  }
  // The reply's head reports the value's size; a value larger than the buffer did not fit.
  const uint32_t res = full_chain(rc, r, head);
  // RET_RESULT_SIZE passes through because the head still carries a size worth reporting; any
  // other code leaves *value_len untouched.
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  const uint32_t size = get_be32(head + 16);
  *value_len = size;
  // With a capacity of 4 and a reported size of 16, *value_len becomes 16 and the caller can retry
  // with a buffer that fits.
  if (value && size > capacity) return ERR_BUFFER_TOO_SMALL;
  return res;
}

uint32_t Vqx2GetAttribute(uint32_t session, uint64_t object, uint32_t type, uint8_t* value, uint32_t* value_len) {
  return Vqx2GetAttributeCommon(session, object, type, 0, value, value_len, nullptr, nullptr, nullptr, 0);
}

uint32_t Vqx2GetAttribute2(uint32_t session, uint64_t object, uint32_t type, uint8_t* value, uint32_t* value_len,
                           uint8_t* attestation, uint32_t* attestation_len, packet_info* pinfo) {
  return Vqx2GetAttributeCommon(session, object, type, 0, value, value_len, attestation, attestation_len, pinfo, 0);
}

uint32_t Vqx2GetAttribute3(uint32_t session, uint64_t object, uint32_t type, uint32_t flags, uint8_t* value,
                           uint32_t* value_len, uint8_t* attestation, uint32_t* attestation_len, packet_info* pinfo) {
  return Vqx2GetAttributeCommon(session, object, type, flags, value, value_len, attestation, attestation_len, pinfo,
                                0);
}

// Of the single-attribute wrappers, this one alone passes option through; the others fix it at 0.
uint32_t Vqx2GetAttributeWithFlags(uint32_t session, uint64_t object, uint32_t type, uint32_t flags, uint8_t* value,
                                   uint32_t* value_len, uint8_t* attestation, uint32_t* attestation_len,
                                   packet_info* pinfo, uint32_t option) {
  return Vqx2GetAttributeCommon(session, object, type, flags, value, value_len, attestation, attestation_len, pinfo,
                                option);
}

// Works like the single-attribute read, with two differences: the HSM's code is taken from the
// head here, after the transport rule, and *len comes back as list size plus head size, although
// the head is never placed in the caller's buffer.
uint32_t Vqx2GetAllAttributesCommon(uint32_t session, uint64_t object, uint32_t flags, uint8_t* buffer,
                                    uint32_t* len, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                    uint32_t option) {
  if (!len || option > 1) return ERR_INVALID_INPUT;
  uint8_t cmd[kObjectCommand] = {};
  object_command(cmd, session, object, attribute_common_flags(flags, option));
  uint8_t head[VORLIN_ATTRIBUTE_HEAD_SIZE] = {};
  const uint32_t capacity = *len;
  Request r(buffer ? QD_GET_ALL_ATTRIBUTE_VALUE : QD_GET_ALL_ATTRIBUTE_SIZE);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = object;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, sizeof head);
  if (buffer) r.out(buffer, capacity);
  r.reply_len(VORLIN_ATTRIBUTE_HEAD_SIZE + (buffer ? capacity : 0));
  const uint32_t rc = attestation && attestation_len ? appendAttestation(&r.desc(), attestation, attestation_len)
                                                     : r.send(nullptr);
  const uint32_t res = transport_chain(rc, r);
  // Copied before any error return, so the caller also gets it for a request that failed.
  copy_req_id(r, reqid);
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  const uint32_t code = get_be32(head);
  if (code != 0 && code != RET_RESULT_SIZE) return code;
  const uint32_t size = get_be32(head + 16);
  uint32_t out = code;
  // The size check applies only to a reply with code 0; RET_RESULT_SIZE from the HSM is returned
  // unchanged.
  if (buffer && size && capacity < size && code == 0) out = ERR_BUFFER_TOO_SMALL;
  *len = size + VORLIN_ATTRIBUTE_HEAD_SIZE;
  return out;
}

uint32_t Vqx2GetAllAttributes(uint32_t session, uint64_t object, uint8_t* buffer, uint32_t* len) {
  return Vqx2GetAllAttributesCommon(session, object, 0, buffer, len, nullptr, nullptr, nullptr, 0);
}

uint32_t Vqx2GetAllAttributes2(uint32_t session, uint64_t object, uint8_t* buffer, uint32_t* len,
                               uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid) {
  return Vqx2GetAllAttributesCommon(session, object, 0, buffer, len, attestation, attestation_len, reqid, 0);
}

uint32_t Vqx2GetAllAttributes3(uint32_t session, uint64_t object, uint32_t flags, uint8_t* buffer, uint32_t* len,
                               uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid) {
  return Vqx2GetAllAttributesCommon(session, object, flags, buffer, len, attestation, attestation_len, reqid, 0);
}

uint32_t Vqx2GetAllAttributesWithFlags(uint32_t session, uint64_t object, uint32_t flags, uint8_t* buffer,
                                       uint32_t* len, uint8_t* attestation, uint32_t* attestation_len,
                                       uint32_t* reqid, uint32_t option) {
  return Vqx2GetAllAttributesCommon(session, object, flags, buffer, len, attestation, attestation_len, reqid, option);
}

// Rebuilds a creation template from an existing object: one read for the size, one for the list, a
// first walk for class and key type, a second to write the records. Any failure returns null and
// leaves both outputs unset. On success the caller owns the block and releases it with free.
uint8_t* GetTemplate(uint32_t session, uint64_t object, uint32_t* len_out, uint32_t* count_out) {
  uint32_t length = 0;
  uint32_t rc = Vqx2GetAllAttributes2(session, object, nullptr, &length, nullptr, nullptr, nullptr);
  if ((rc != 0 && rc != RET_RESULT_SIZE) || length == 0xFFFFFFFFu) return nullptr;
  // A list longer than one reply can carry (its length field is 16 bits) is not asked for: the
  // size comes from the HSM and is not allocated blindly.
  if (length > kMaxReplyLength) return nullptr;
  // The reported length already includes the head size, so the buffer is larger than the list it
  // will receive.
  const uint32_t capacity = length;
  Block list(static_cast<uint8_t*>(std::calloc(uint64_t{capacity} + 1, 1)));
  if (!list) return nullptr;
  // Only code 0 is accepted this time. If the object's list outgrew the buffer since the first
  // read, the call fails and no template is built.
  rc = Vqx2GetAllAttributes2(session, object, list.get(), &length, nullptr, nullptr, nullptr);
  if (rc != 0) return nullptr;
  // The list lies in the buffer: its size is what the reply reported, never more than the buffer.
  if (length < VORLIN_ATTRIBUTE_HEAD_SIZE || length - VORLIN_ATTRIBUTE_HEAD_SIZE > capacity) return nullptr;
  auto header = tmpl::read_object_list(std::span<const uint8_t>(list.get(), length - VORLIN_ATTRIBUTE_HEAD_SIZE));
  if (!header) return nullptr;
  std::optional<uint32_t> cls, key_type;
  bool sensitive_seen = false;
  // Class and key type are collected in a walk of their own because the second walk filters by
  // them, and a record such as the modulus bits may precede the class. The first non-empty record
  // of each type wins, and its first byte is the value.
  auto first = tmpl::for_each_record(header->walker(), [&](const tmpl::Record& rec) {
    if (rec.type == OBJ_ATTR_CLASS && !cls && rec.size) cls = rec.value[0];
    if (rec.type == OBJ_ATTR_KEY_TYPE && !key_type && rec.size) key_type = rec.value[0];
    if (rec.type == OBJ_ATTR_SENSITIVE) sensitive_seen = true;
    return true;
  });
  // Public keys are refused, as are lists lacking a class or key type.
  if (!first || !cls || !key_type || *cls == kClassPublic) return nullptr;
  Block out(static_cast<uint8_t*>(std::calloc(VORLIN_TEMPLATE_BUFFER_SIZE, 1)));
  if (!out) return nullptr;
  tmpl::TemplateWriter w(std::span<uint8_t>(out.get(), VORLIN_TEMPLATE_BUFFER_SIZE));
  // Numbers become ASCII decimal without a terminator: 2048 is written as the four characters
  // "2048".
  auto text = [&](uint32_t type, uint32_t v) {
    const std::string s = digits(v);
    return w.bytes(type, s.data(), static_cast<uint32_t>(s.size()));
  };
  auto walked = tmpl::for_each_record(header->walker(), [&](const tmpl::Record& rec) {
    // An empty record counts as 0 and is written as the digit "0".
    const uint8_t first_byte = rec.size ? rec.value[0] : 0;
    switch (rec.type) {
      case OBJ_ATTR_CLASS:
      case OBJ_ATTR_TOKEN:
      case OBJ_ATTR_PRIVATE:
      case OBJ_ATTR_SENSITIVE:
      case OBJ_ATTR_DECRYPT:
      case OBJ_ATTR_UNWRAP:
        return text(rec.type, first_byte);
      case OBJ_ATTR_KEY_TYPE:
        return text(rec.type, *key_type);
      case OBJ_ATTR_LABEL: {
        // The label is cut at its first zero byte, or at the record's end if it has none, and
        // written with one terminator: "abc" takes four bytes.
        const size_t n = strnlen(reinterpret_cast<const char*>(rec.value.data()), rec.size);
        std::string label(reinterpret_cast<const char*>(rec.value.data()), n);
        return w.bytes(rec.type, label.c_str(), static_cast<uint32_t>(n + 1));
      }
      case OBJ_ATTR_ID:
        return w.bytes(rec.type, rec.value.data(), rec.size);
      case OBJ_ATTR_PUBLIC_EXPONENT: {
        uint32_t e = 0;
        // The exponent stays binary, unlike the other numbers: bytes 01 00 01 become 65537,
        // written as one 32-bit word.
        for (uint8_t b : rec.value) e = e << 8 | b;
        return w.be32(rec.type, e);
      }
      case OBJ_ATTR_ENCRYPT:
      case OBJ_ATTR_WRAP:
        // In these conditional cases a class that does not match yields true, which skips the
        // record without counting as a failure.
        return *cls != kClassSecret || text(rec.type, first_byte);
      case OBJ_ATTR_SIGN:
        return *cls != kClassPrivate || text(rec.type, first_byte);
      case OBJ_ATTR_MODULUS_BITS:
        return *cls != kClassPrivate || text(rec.type, list_u32(rec.value));
      case OBJ_ATTR_VALUE_LEN:
        return *cls != kClassSecret || text(rec.type, list_u32(rec.value));
      case OBJ_ATTR_VENDOR_DEFINED:
        // Kept for RSA private keys only.
        return *cls != kClassPrivate || *key_type != KEY_TYPE_RSA || text(rec.type, list_u32(rec.value));
      // Types not listed are left out of the template without an error.
      default:
        return true;
    }
  });
  static const uint8_t kOne[2] = {'1', 0};
  // The access attribute is added to every template, and the sensitive one only when the list had
  // no such record, which avoids a duplicate. Both use "1" with its terminating zero, hence length
  // 2.
  if (!walked || !w.ok() || !w.bytes(OBJ_ATTR_ACCESS, kOne, 2) ||
      (!sensitive_seen && !w.bytes(OBJ_ATTR_SENSITIVE, kOne, 2))) {
    return nullptr;
  }
  if (len_out) *len_out = w.length();
  if (count_out) *count_out = w.count();
  return out.release();
}

// --- Changes ------------------------------------------------------------------------------------

uint32_t Vqx2SetAttribute(uint32_t session, uint64_t object, uint32_t count, const uint8_t* t, uint32_t len,
                          packet_info* pinfo) {
  if (len && !t) return ERR_INVALID_INPUT;
  const uint32_t carried = t ? len : 0;
  // The sum is made in 64 bits so that a length near the 32-bit limit cannot wrap round and pass
  // the check.
  if (uint64_t{carried} + kObjectCommand + kSetSizes > kMaxRequest) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kObjectCommand] = {};
  object_command(cmd, session, object);
  uint8_t sizes[kSetSizes];
  // The count is sent as the caller gave it; it is not compared with the records in t.
  put_be32(sizes, count);
  put_be32(sizes + 4, carried);
  uint8_t reply[kReplyHeader] = {};
  Request r(QD_MODIFY_OBJECT);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = object;
  r.in(cmd, sizeof cmd);
  r.in(sizes, sizeof sizes);
  if (carried) r.in(t, carried);
  r.data_len(carried + kObjectCommand + kSetSizes);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  return full_chain(rc, r, reply);
}

// The two unnamed arguments are ignored.
uint32_t Vqx2SetAttribute2(uint32_t session, uint64_t object, uint32_t count, const uint8_t* t, uint32_t len,
                           uint32_t, uint32_t, packet_info* pinfo) {
  return Vqx2SetAttribute(session, object, count, t, len, pinfo);
}

// Checks one attribute change before it is sent. It reads the object's class and key type from the
// HSM, packs type, length and value into a single record, and hands all three to the template
// validator. The trusted attribute is accepted without any of this.
uint32_t validate_setAttribute_template(uint32_t session, uint64_t object, uint32_t type, const uint8_t* value,
                                        uint32_t value_len) {
  if (type == OBJ_ATTR_TRUSTED) return 0;
  if (value_len && !value) return ERR_INVALID_INPUT;
  uint8_t buf[4] = {};
  uint32_t n = sizeof buf;
  if (const uint32_t rc = Vqx2GetAttribute(session, object, OBJ_ATTR_CLASS, buf, &n)) return rc;
  // The value is parsed as decimal text, and the span is clamped to the buffer whatever size was
  // reported.
  const int32_t cls = tmpl::read_decimal(std::span<const uint8_t>(buf, std::min<uint32_t>(n, sizeof buf)));
  uint8_t kt_buf[4] = {};
  n = sizeof kt_buf;
  // A key type is optional: if its read fails, -1 stays and reaches the validator as 0xFFFFFFFF. A
  // failed class read, in contrast, ends the check.
  int32_t key_type = -1;
  if (Vqx2GetAttribute(session, object, OBJ_ATTR_KEY_TYPE, kt_buf, &n) == 0) {
    key_type = tmpl::read_decimal(std::span<const uint8_t>(kt_buf, std::min<uint32_t>(n, sizeof kt_buf)));
  }
  const uint64_t record_len = uint64_t{value_len} + VORLIN_RECORD_HEADER_SIZE;
  Block record(static_cast<uint8_t*>(std::malloc(record_len)));
  if (!record) return ERR_MEMORY_ALLOC_FAILURE;
  // Record layout: type at byte 0, length at byte 4, both big-endian, then the value from byte 8.
  put_be32(record.get(), type);
  put_be32(record.get() + 4, value_len);
  if (value_len) std::memcpy(record.get() + 8, value, value_len);
  return template_validate_attribute(record.get(), static_cast<uint32_t>(record_len), static_cast<uint32_t>(cls),
                                     static_cast<uint32_t>(key_type), TEMPLATE_OP_SET_ATTRIBUTE);
}

// --- Deletion and tombstones ------------------------------------------------------------------

uint32_t Vqx2DeleteKeyCommon(uint32_t session, uint64_t object, uint8_t server_index, packet_info* pinfo, uint32_t) {
  return delete_or_tombstone(QD_DESTROY_OBJECT, session, object, server_index, pinfo);
}

uint32_t Vqx2DeleteKey(uint32_t session, uint64_t object) { return Vqx2DeleteKeyCommon(session, object, 0, nullptr, 0); }

uint32_t Vqx2DeleteKey2(uint32_t session, uint64_t object, uint32_t) {
  return Vqx2DeleteKeyCommon(session, object, 0, nullptr, 0);
}

// The handle is 32 bits wide here, so the upper half is zero once widened.
uint32_t Vqx2TombstoneKeyCommon(uint32_t session, uint32_t object, uint8_t server_index, packet_info* pinfo) {
  return delete_or_tombstone(QD_TOMBSTONE_OBJECT, session, object, server_index, pinfo);
}

uint32_t Vqx2TombstoneKey(uint32_t session, uint32_t object) {
  return Vqx2TombstoneKeyCommon(session, object, 0, nullptr);
}

uint32_t Vqx2DeleteTombstoneKey(uint32_t session, uint32_t object) {
  uint8_t cmd[kObjectCommand] = {};
  object_command(cmd, session, object & kObjectNumberMask);
  uint8_t reply[kReplyHeader] = {};
  Request r(QD_DELETE_TOMBSTONED_OBJECT);
  r.desc().sess_handle = masked(session);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  // The unmasked handle goes in because the selector sits in its bits 27-31; the command above
  // holds only the object number.
  const uint32_t rc = send_second_entry(r, object);
  return full_chain(rc, r, reply);
}

// --- Sharing and key information ----------------------------------------------------------------

uint32_t Vqx2ShareKey(uint32_t session, uint64_t object, uint8_t share, const uint32_t* sessions,
                      uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t* reqid) {
  // Each list holds at most eight entries and at least one list must be non-empty; a null pointer
  // is accepted only with a count of zero.
  if (user_count > kMaxOwnerEntries || session_count > kMaxOwnerEntries || (user_count == 0 && session_count == 0) ||
      (user_count && !users) || (session_count && !sessions)) {
    return ERR_INVALID_INPUT;
  }
  // Each list present costs an 8-byte tag field and a count byte, plus its entries. Two sessions
  // and three users take 17 + 15 = 32 bytes.
  const uint32_t size = (session_count ? 9u + 4u * session_count : 0) + (user_count ? 9u + 2u * user_count : 0);
  Block block(static_cast<uint8_t*>(std::calloc(size, 1)));
  if (!block) return ERR_MEMORY_ALLOC_FAILURE;
  uint8_t* p = block.get();
  if (session_count) {
    // The tag is shorter than its 8-byte field; calloc has already zeroed the rest. The count
    // follows at byte 8 and the entries at byte 9.
    std::memcpy(p, "sessns:", 7);
    p[8] = session_count;
    for (uint8_t i = 0; i < session_count; ++i) put_be32(p + 9 + 4 * i, sessions[i]);
    // The user list follows directly, or starts the block when there are no sessions.
    p += 9 + 4 * session_count;
  }
  if (user_count) {
    std::memcpy(p, "users:", 6);
    p[8] = user_count;
    for (uint8_t i = 0; i < user_count; ++i) put_be16(p + 9 + 2 * i, users[i]);
  }
  uint8_t cmd[kObjectCommand] = {};
  // Any non-zero share value is sent as 1, and zero as 0.
  object_command(cmd, session, object & kObjectNumberMask, share ? 1 : 0);
  uint8_t reply[kReplyHeader] = {};
  Request r(QD_SHARE_OBJECT);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = object;
  r.in(cmd, sizeof cmd);
  r.in(block.get(), size);
  r.data_len(kObjectCommand + size);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = send_second_entry(r, object);
  copy_req_id(r, reqid);
  return cluster_chain(rc, r, reply);
}

// The key-information request of one object, with its command and reply buffers.
struct KeyInfoRequest {
  // The request refers to these two buffers, so the object must stay in place until the reply has
  // been read; a copy would still point at the original's buffers.
  uint8_t cmd[kObjectCommand + kInfoPad] = {};
  uint8_t reply[VORLIN_OBJECT_INFO_SIZE] = {};
  Request r{QD_GET_OBJECT_INFO};
  KeyInfoRequest(uint32_t session, uint64_t object, uint32_t flags) {
    object_command(cmd, session, object & kObjectNumberMask, 0, flags);
    r.desc().sess_handle = masked(session);
    r.desc().key_handle = object;
    r.in(cmd, sizeof cmd);
    r.data_len(sizeof cmd);
    r.out(reply, sizeof reply);
    r.reply_len(sizeof reply);
  }
};

// Shared body of the two blocking forms. The session and user arrays may be null to ask for counts
// only, but both counts and m_value are required.
static uint32_t key_info(uint32_t session, uint64_t object, uint32_t flags, uint32_t* sessions,
                         uint8_t* session_count, uint16_t* users, uint8_t* user_count, uint8_t* m_value,
                         uint8_t* second_m_value, uint32_t* reqid) {
  if (!session_count || !user_count || !m_value) return ERR_INVALID_INPUT;
  KeyInfoRequest k(session, object, flags);
  const uint8_t* reply = k.reply;
  const uint32_t rc = send_second_entry(k.r, object);
  copy_req_id(k.r, reqid);
  if (const uint32_t res = full_chain(rc, k.r, reply)) return res;
  // Sessions are handled first: if their array is too small, the call ends with the needed session
  // count stored and the user count and M values untouched.
  if (!copy_owners<uint32_t, 4>(reply[16], sessions, session_count, reply + 20)) return RET_RESULT_SIZE;
  *m_value = reply[17] & 0x0F;
  if (second_m_value) *second_m_value = reply[68];
  // Byte 17 holds two values: the low half is the M value, the high half the number of users. 0x32
  // means three users and M value 2. Both M values are already stored if the user array proves too
  // small.
  if (!copy_owners<uint16_t, 2>(static_cast<uint8_t>(reply[17] >> 4), users, user_count, reply + 52)) {
    return RET_RESULT_SIZE;
  }
  return 0;
}

// Non-blocking form only, hence the required pinfo. It returns the send's code and does not decode
// the reply.
uint32_t Vqx2GetKeyInfoCommon(uint32_t session, uint64_t object, uint32_t flags, packet_info* pinfo) {
  if (!pinfo) return ERR_INVALID_INPUT;
  KeyInfoRequest k(session, object, flags);
  k.r.desc().req_type = VORLIN_NON_BLOCKING;
  return pzr_brennmoorvalex_cli_send_daemon(&k.r.desc(), HSM_VQX1_OPERATION, VORLIN_NON_BLOCKING, 0, pinfo);
}

uint32_t Vqx2GetKeyInfo(uint32_t session, uint64_t object, uint32_t* sessions, uint8_t* session_count,
                        uint16_t* users, uint8_t* user_count, uint8_t* m_value, uint32_t* reqid) {
  return key_info(session, object, 0, sessions, session_count, users, user_count, m_value, nullptr, reqid);
}

// Differs from the plain form in the flag it sends and in storing byte 68 of the reply;
// second_m_value may be null.
uint32_t Vqx2GetKeyInfoWithMValue(uint32_t session, uint64_t object, uint32_t* sessions, uint8_t* session_count,
                                  uint16_t* users, uint8_t* user_count, uint8_t* m_value, uint8_t* second_m_value,
                                  uint32_t* reqid) {
  return key_info(session, object, kInfoWithSecondM, sessions, session_count, users, user_count, m_value,
                  second_m_value, reqid);
}

}  // extern "C"
