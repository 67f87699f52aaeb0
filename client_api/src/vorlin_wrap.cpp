// Key wrap, unwrap, import and export: the wrap and unwrap requests (plain, carrying the template,
// extended), unwrap templates built from arguments, host buffers under the HSM's AES key wrap,
// public-key export, and the carried-template checks.
#include "vorlin/vorlin_wrap.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attr_template.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin/vorlin_template_util.h"
#include "vorlin_keys_internal.h"
#include "diag.h"

namespace {

using namespace vorlin::detail;
namespace tmpl = vorlin::tmpl;

// Bit 13 (0x2000) marks an RSA_PKCS request, which mechanism_word sends under the OAEP mechanism
// number. The caller's 8-bit common flag occupies bits 0 to 7 and the ECB pad type bits 16 and 17,
// so the three do not overlap.
constexpr uint32_t kIsPkcsPad = 1u << 13;
// Common flag used by the plain entry points that take no such argument. The extended requests
// start from 0 instead.
constexpr uint8_t kFixedCommonFlag = 0xFF;
// Upper bound for the KDF data and for the salt length an extended request may state. A salt that
// is really sent is held to the smaller kMaxIv as well, see add_kdf.
constexpr uint32_t kMaxKdfData = 1024;
// Length of an AES key wrap IV, for entry points that fix the IV length instead of looking it up
// in get_key_wrap_iv_len.
constexpr uint32_t kKwIvLen = 8;
constexpr uint32_t kMaxTemplate = VORLIN_TEMPLATE_BUFFER_SIZE;
constexpr uint32_t kMinRecord = VORLIN_RECORD_HEADER_SIZE;
// Also the size of kZeroIv, so a length checked against this bound can be served from that array.
constexpr uint32_t kMaxIv = 64;
// The zero IV the padded key wrap takes (its default IV).
constexpr uint8_t kZeroIv[kMaxIv] = {};

// The three AES key wrap forms. The wrap requests have a zero IV to fall back on for them, so the
// caller may leave the IV out.
bool is_kw(uint32_t m) {
  return m == VORLIN_MECH_AES_KEY_WRAP || m == VORLIN_MECH_AES_KEY_WRAP_PAD || m == VORLIN_MECH_AES_KEY_WRAP_PKCS7;
}

// An empty range counts as zero, so an IV of length 0 passes the zero-IV tests.
bool all_zero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The mechanism word and the common-flags bit a mechanism travels with.
void mechanism_word(uint32_t& mechanism, uint32_t& common) {
  // RSA_PKCS does not go out under its own number: it becomes RSA_OAEP with bit 13 set in the
  // flags. Since mechanism is overwritten in place, a test for RSA_PKCS has to come before this
  // call, as the IV rules in Vqx2WrapCommon do.
  if (mechanism == VORLIN_MECH_RSA_PKCS) {
    mechanism = VORLIN_MECH_RSA_OAEP;
    common |= kIsPkcsPad;
  }
}

// The wrap command (40 bytes).
void wrap_command(uint8_t* cmd, uint32_t session, uint32_t mechanism, uint32_t common, uint64_t wrapping,
                  uint64_t key) {
  // The bytes before offset 20 belong to session_header. The mechanism follows at 20, the wrapping
  // key's handle at 24 and the handle of the key to be wrapped at 32, in big-endian form.
  session_header(cmd, session, 0, common);
  put_be32(cmd + 20, mechanism);
  put_be64(cmd + 24, wrapping);
  put_be64(cmd + 32, key);
}

// After a direct wrap: the full rule; the wrapped length from the reply head (also on
// RET_RESULT_SIZE, where it is the length needed).
uint32_t finish_wrap(uint32_t rc, const Request& r, const uint8_t* head, uint32_t* out_len) {
  const uint32_t res = full_chain(rc, r, head);
  // The send's code and the descriptor's status must both be 0, so that a RET_RESULT_SIZE coming
  // from one of those is not taken for one from the reply head. Only then does head + 16 hold a
  // length worth copying.
  if ((res == 0 || res == RET_RESULT_SIZE) && rc == 0 && r.status() == 0 && out_len) *out_len = get_be32(head + 16);
  return res;
}

// After a direct unwrap: the full rule; the new handle, request number and key-data length.
uint32_t finish_unwrap(uint32_t rc, const Request& r, const uint8_t* reply, uint64_t* handle, uint32_t* reqid,
                       int key_data_output, uint32_t* key_data_len) {
  // Done ahead of the result check, so the request number is handed back for a refused unwrap too.
  copy_req_id(r, reqid);
  const uint32_t res = full_chain(rc, r, reply);
  if (res != 0) return res;
  if (handle) *handle = get_be64(reply + 16);
  // The returned length is the descriptor's size for that output. The index is -1 when no key-data
  // buffer was attached, and the caller's length then stays as it is.
  if (key_data_len && key_data_output >= 0) *key_data_len = r.desc().outsize[key_data_output];
  return 0;
}

// The KDF part of the extended requests. `hkdf_only_salt`: the salt travels for HKDF types only
// (wrap); otherwise for every type above 1 (unwrap).
struct KdfPart {
  // KDF type at offset 0, its parameter at offset 4.
  uint8_t head[8] = {};
  uint8_t salt_len[4] = {};
  uint8_t data_len[4] = {};
};
// Appends the KDF blocks to r and adds their bytes to total, which the caller later declares
// through data_len. Type 0 adds nothing and type 1 just the 8-byte head. Higher types add a length
// word with the salt, where the salt travels, and a length word with the data. With a 32-byte salt
// and 16 bytes of data, total grows by 8 + 36 + 20 = 64.
uint32_t add_kdf(Request& r, KdfPart& k, const key_wrap_params& p, bool hkdf_only_salt, uint32_t& total) {
  if (p.kdf_type == 0) return 0;
  if (p.kdf_data_len > kMaxKdfData || p.salt_len > kMaxKdfData) return ERR_INVALID_INPUT;
  // Type 1 has no place for data in its layout, so a pointer or a length given with it is refused
  // rather than dropped.
  if (p.kdf_type == 1 && (p.kdf_data || p.kdf_data_len)) return ERR_INVALID_INPUT;
  put_be32(k.head, p.kdf_type);
  put_be32(k.head + 4, p.kdf_param);
  r.in(k.head, sizeof k.head);
  total += sizeof k.head;
  if (p.kdf_type <= 1) return 0;
  if (!hkdf_only_salt || is_HKDF_kdf(p.kdf_type)) {
    // Without a salt from the caller, zero bytes as long as the KDF's hash take its place, which
    // is also the default salt HKDF defines. For a 32-byte hash the length word says 32 and 32
    // bytes of kZeroIv follow.
    const uint32_t n = p.salt_len ? p.salt_len : get_hash_size_from_kdf_type(p.kdf_type);
    // The zero salt is read from kZeroIv, so its length must not exceed that array. The limit
    // holds for a caller's salt as well.
    if (n > kMaxIv) return ERR_INVALID_INPUT;
    put_be32(k.salt_len, n);
    r.in(k.salt_len, 4);
    if (n) r.in(p.salt_len ? p.salt : kZeroIv, n);
    total += 4 + n;
  }
  // The length word goes out for empty data too, so the layout of the blocks does not depend on
  // whether there is data.
  put_be32(k.data_len, p.kdf_data_len);
  r.in(k.data_len, 4);
  if (p.kdf_data_len) r.in(p.kdf_data, p.kdf_data_len);
  total += 4 + p.kdf_data_len;
  return 0;
}

// The KDF and salt consistency rules of the extended forms.
uint32_t check_kdf_rules(uint32_t mechanism, const key_wrap_params& p) {
  // The KDF wrap has rules of its own: the reserved field must be zero, and a KDF type that takes
  // no salt must come with neither a salt pointer nor a salt length.
  if (mechanism == VORLIN_MECH_KDF_WRAP) {
    if (p.reserved) return ERR_INVALID_INPUT;
    if (!is_wrap_kdf_require_salt(p.kdf_type)) {
      if (p.salt || p.salt_len) return ERR_INVALID_INPUT;
      if (p.kdf_data_len && !p.kdf_data) return ERR_INVALID_INPUT;
    }
    return 0;
  }
  // For the other mechanisms a stated length needs its pointer; a pointer with length 0 is
  // accepted.
  if ((p.kdf_data_len && !p.kdf_data) || (p.salt_len && !p.salt)) return ERR_INVALID_INPUT;
  return 0;
}

// The pad type of AES ECB (bits 16-17 of the common flags).
uint32_t ecb_pad(uint32_t mechanism, const key_wrap_params& p, uint32_t& common) {
  if (mechanism != VORLIN_MECH_AES_ECB) return 0;
  // Types 0 to 2 are accepted, and 2 becomes 0x20000 in the flags. The bound keeps the shifted
  // value inside its two bits.
  if (p.pad_type > 2) {
    vorlin::diag("\n\tInvalid pad type for CRYPTO_MECH_AES_ECB");
    return ERR_INVALID_INPUT;
  }
  common |= static_cast<uint32_t>(p.pad_type) << 16;
  return 0;
}

// Arguments of the unwrap request (Algorithm of VqxUnwrapWithTemplate).
struct UnwrapArgs {
  uint32_t session = 0;
  // Bit 0 does not reach the command, because unwrap_request halves the value for the header: 1 is
  // sent as 0, 2 and 3 are sent as 1.
  uint32_t unwrap_flags = 0;
  uint32_t mechanism = 0;
  uint8_t common_flag = 0;
  const uint8_t* iv = nullptr;
  uint32_t iv_len = 0;
  const uint8_t* wrapped = nullptr;
  uint32_t wrapped_len = 0;
  // Packed attribute records. count below has to be the number of records in them, as both go into
  // the object header.
  const uint8_t* tmpl = nullptr;
  uint32_t tmpl_len = 0;
  uint32_t count = 0;
  uint64_t unwrapping_key = 0;
  uint64_t* handle = nullptr;
  // Key data is asked for when the buffer, the length pointer and a non-zero length are all
  // present. The length is the capacity on entry and the returned size after a success.
  uint8_t* key_data = nullptr;
  uint32_t* key_data_len = nullptr;
  uint32_t* reqid = nullptr;
};

// Builds and sends the plain unwrap request in which the non-extended unwrap and import calls end.
// The blocks go out in a fixed order: command, wrapped length, wrapped key, object header,
// template, IV. Without pinfo the reply is evaluated and handle, reqid and key-data length are
// filled in. With pinfo the function returns the send's code right after the send and does not
// touch them.
uint32_t unwrap_request(const UnwrapArgs& a, packet_info* pinfo) {
  if (!a.wrapped || a.wrapped_len == 0 || a.wrapped_len > VORLIN_MAX_WRAPPED_LEN) return ERR_INVALID_INPUT;
  // A length without its pointer is refused, and so is a template above the 4096-byte limit. An
  // empty template or IV is allowed and adds no block.
  if ((a.tmpl_len && !a.tmpl) || (a.iv_len && !a.iv) || a.tmpl_len > kMaxTemplate) return ERR_INVALID_INPUT;
  // At most the first 8 bytes are looked at, the length of a key wrap IV. A null IV passes.
  if (a.mechanism == VORLIN_MECH_AES_KEY_WRAP_PAD && a.iv && !all_zero(a.iv, a.iv_len < 8 ? a.iv_len : 8)) {
    vorlin::diag("IV must be zero for KEY_WRAP_PAD with latest fw");
    return ERR_INVALID_INPUT;
  }
  uint32_t mechanism = a.mechanism;
  // Widened to 32 bits so that flags above the caller's 8 bits can be added, here kGetNewAttrs4
  // and in the next step possibly the RSA padding bit.
  uint32_t common = a.common_flag | kGetNewAttrs4;
  mechanism_word(mechanism, common);
  uint8_t cmd[VORLIN_WRAP_COMMAND_SIZE] = {};
  uint8_t wlen[4] = {};
  uint8_t obj[kObjectHeader] = {};
  uint8_t reply[VORLIN_UNWRAP_RESPONSE_SIZE] = {};
  const bool key_data = a.key_data && a.key_data_len && *a.key_data_len;
  session_header(cmd, a.session, key_data ? 1 : 0, common, a.unwrap_flags / 2);
  put_be32(cmd + 20, mechanism);
  put_be64(cmd + 24, a.unwrapping_key);
  put_be32(wlen, a.wrapped_len);
  object_header(obj, a.count, a.tmpl_len);
  Request r(QD_UNWRAP_KEY2);
  r.desc().sess_handle = masked(a.session);
  r.desc().key_handle = a.unwrapping_key;
  r.in(cmd, sizeof cmd);
  r.in(wlen, sizeof wlen);
  r.in(a.wrapped, a.wrapped_len);
  r.in(obj, sizeof obj);
  if (a.tmpl_len) r.in(a.tmpl, a.tmpl_len);
  if (a.iv_len) r.in(a.iv, a.iv_len);
  // The 56 stands for the fixed blocks, that is the command, the wrapped-length word and the
  // object header, and has to change with them. For a 200-byte template, 40 wrapped bytes and an
  // 8-byte IV the sum is 304.
  r.data_len(a.tmpl_len + a.wrapped_len + a.iv_len + 56);
  r.out(reply, sizeof reply);
  uint32_t total_out = sizeof reply;
  int key_data_output = -1;
  if (key_data) {
    // Taken before r.out adds the buffer, so the current output count is the index the buffer will
    // get. finish_unwrap reads the returned size under that index.
    key_data_output = r.desc().outcnt;
    r.out(a.key_data, *a.key_data_len);
    total_out += *a.key_data_len;
  }
  r.reply_len(total_out);
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  return finish_unwrap(rc, r, reply, a.handle, a.reqid, key_data_output, a.key_data_len);
}

// A template given by the caller: counted and checked for unwrapping; ERR_INVALID_INPUT otherwise
// (or the check's own code when `own_code`).
uint32_t check_unwrap_template(const uint8_t* t, uint32_t len, uint32_t* count, bool own_code) {
  *count = 0;
  if (!t) return ERR_INVALID_INPUT;
  // Counts the records while checking them, so callers of this helper do not depend on a count
  // supplied from outside.
  const uint32_t rc = validateTemplateFromUser2(len, t, count, TEMPLATE_OP_UNWRAP);
  if (rc == 0) return 0;
  // Folding the codes into one keeps the reason for the refusal out of the caller's result; the
  // Vqx2UnWrapWithTemplate family asks for the check's own code instead.
  return own_code ? rc : static_cast<uint32_t>(ERR_INVALID_INPUT);
}

// A template-taking member of the unwrap family (Vqx2UnWrapWithTemplate2/3/4).
uint32_t unwrap_with_template_member(UnwrapArgs a, bool check_mechanism, packet_info* pinfo) {
  // Vqx2UnWrapWithTemplate passes false, since its mechanism is fixed and needs no test.
  if (check_mechanism) {
    if (const uint32_t rc = is_valid_key_wrap_mechanism(a.mechanism)) return rc;
  }
  // The template is checked before the pointers, so the code of a bad template wins over the
  // ERR_INVALID_INPUT for a null wrapped key or handle.
  if (const uint32_t rc = check_unwrap_template(a.tmpl, a.tmpl_len, &a.count, true)) return rc;
  if (!a.wrapped || !a.handle) return ERR_INVALID_INPUT;
  a.unwrap_flags = 1;
  return unwrap_request(a, pinfo);
}

// Algorithm 1 with the table's IV length.
uint32_t wrap_plain(uint32_t session, uint32_t mechanism, uint8_t common_flag, const uint8_t* iv, uint64_t wrapping,
                    uint64_t key, uint8_t* out, uint32_t* out_len) {
  // Goes without packet_info, so the reply has been evaluated and out_len updated when this
  // returns.
  return Vqx2WrapCommon(session, mechanism, common_flag, iv, get_key_wrap_iv_len(mechanism), wrapping, key, out,
                        out_len, nullptr);
}

// The carried template of a wrap output in front of the wrapped bytes (Algorithm 2 around a wrap).
template <class Wrap>
uint32_t with_carried_template(uint32_t session, uint8_t no_template, uint64_t key, uint8_t* out, uint32_t* out_len,
                               Wrap&& wrap) {
  // Output layout: record count and template length as two little-endian words, then the template,
  // then the wrapped key. decodeTemplate reads the same layout back. *out_len is the capacity of
  // the whole output on entry, not of the wrapped part.
  if (!out_len) return ERR_INVALID_INPUT;
  // Without a template the wrap writes straight to out, and a null out is passed on so that the
  // needed length can be asked for. The carried form insists on a buffer.
  if (no_template) return wrap(out, out_len);
  uint32_t len = 0, count = 0;
  uint8_t* t = GetTemplate(session, key, &len, &count);
  // The buffer from GetTemplate has to be released here on each way out: in the refusal below and
  // after the copy into out.
  if (!t) return ERR_GET_TEMPLATE;
  // Comparing with >= keeps at least one byte for the wrapped key, and the 64-bit sum cannot wrap
  // for a large len.
  if (!out || uint64_t{len} + VORLIN_CARRIED_TEMPLATE_HEAD >= *out_len) {
    std::free(t);
    return ERR_INVALID_INPUT;
  }
  put_le32(out, count);
  put_le32(out + 4, len);
  std::memcpy(out + VORLIN_CARRIED_TEMPLATE_HEAD, t, len);
  std::free(t);
  const uint32_t head = len + VORLIN_CARRIED_TEMPLATE_HEAD;
  // With a 200-byte template and a 1000-byte buffer, head is 208 and the wrap may use 792 bytes.
  // If it reports 40 bytes, the caller gets 40 + 208 = 248.
  uint32_t capacity = *out_len - head;
  const uint32_t rc = wrap(out + head, &capacity);
  *out_len = capacity;
  // On RET_RESULT_SIZE the wrap has put the length it needs into capacity, so adding the head
  // gives the buffer size for a second attempt.
  if (rc == 0 || rc == RET_RESULT_SIZE || rc == ERR_BUFFER_TOO_SMALL) *out_len += head;
  return rc;
}

// The common request of a template built from arguments (VqxUnwrapCommon, step 3).
uint32_t unwrap_built(UnwrapKeyRecord* rec) {
  if (!rec) {
    vorlin::diag(" Invalid Arguments ");
    return ERR_INVALID_INPUT;
  }
  if (!rec->wrapped_key) return ERR_INVALID_INPUT;
  uint32_t key_class = 0;
  // The class follows from the key type and replaces whatever class the record's params held. A
  // type outside the list ends the call before a template is built.
  switch (rec->params.key_type) {
    case KEY_TYPE_GENERIC_SECRET:
    case KEY_TYPE_RC4:
    case KEY_TYPE_DES3:
    case KEY_TYPE_AES: key_class = kClassSecret; break;
    case KEY_TYPE_RSA:
    case KEY_TYPE_DSA:
    case KEY_TYPE_EC: key_class = kClassPrivate; break;
    default: return ERR_INVALID_INPUT;
  }
  // Flags run from 0 to 3, which the halving in unwrap_request turns into 0 or 1. Token may be 0,
  // 1 or 0xFF.
  if (rec->unwrap_flags > 3 || (rec->params.token > 1 && rec->params.token != 0xFF)) return ERR_INVALID_INPUT;
  // Tested before the template is built, so that a reserved label is reported with its own code.
  if (is_reserved_label(rec->params.label, rec->params.label_len)) return ERR_BAD_LABEL;
  // Works on a copy, so the caller's params stay as they were. The check value, modulus, prime and
  // base are cleared in it, and leftovers in those fields therefore do not reach the template.
  template_params p = rec->params;
  p.operation = TEMPLATE_OP_UNWRAP;
  p.key_class = key_class;
  p.kcv = nullptr;
  p.kcv_len = 0;
  p.modulus = nullptr;
  p.prime = nullptr;
  p.base = nullptr;
  p.prime_bits = 0;
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  // A template built from arguments goes through the same check as one handed in by a caller, so a
  // bad combination of arguments is refused before anything is sent.
  if (const uint32_t rc = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_UNWRAP)) return rc;
  UnwrapArgs a;
  a.session = rec->session;
  a.unwrap_flags = rec->unwrap_flags;
  a.mechanism = rec->mechanism;
  a.common_flag = rec->common_flag;
  a.iv = rec->iv;
  a.iv_len = rec->iv ? rec->iv_len : 0;
  a.wrapped = rec->wrapped_key;
  a.wrapped_len = rec->wrapped_len;
  a.tmpl = t.buf;
  a.tmpl_len = t.len;
  a.count = t.count;
  a.unwrapping_key = rec->unwrapping_key;
  // The handle, the key-data length and the request number are written straight into the record,
  // from where import_member copies them to its own caller.
  a.handle = &rec->handle;
  a.key_data = rec->key_data;
  a.key_data_len = rec->key_data ? &rec->key_data_len : nullptr;
  a.reqid = &rec->request_id;
  return unwrap_request(a, nullptr);
}

// The template fields every import member passes.
struct ImportArgs {
  uint32_t session = 0;
  uint32_t key_type = 0;
  uint32_t unwrap_flags = 0;
  uint32_t mechanism = 0;
  const uint8_t* iv = nullptr;
  const uint8_t* wrapped = nullptr;
  uint32_t wrapped_len = 0;
  uint32_t crt_len = 0;
  uint32_t public_exponent = 0;
  uint32_t modulus_bits = 0;
  uint32_t curve = 0;
  const uint32_t* sessions = nullptr;
  uint8_t session_count = 0;
  const uint16_t* users = nullptr;
  uint8_t user_count = 0;
  uint32_t m_value = 0;
  uint8_t use_key_m_value = 0;
  const uint8_t* id = nullptr;
  uint32_t id_len = 0;
  const uint8_t* label = nullptr;
  uint32_t label_len = 0;
  uint8_t token = 0;
  // Import calls without such an argument, Vqx2ImportKey6 for one, keep this value.
  uint8_t extractable = 1;
  // Optional. Applied last in import_params, on top of the fields above and the defaults.
  const template_ext_params* ext = nullptr;
  uint64_t unwrapping_key = 0;
  uint64_t* handle = nullptr;
  uint8_t* key_data = nullptr;
  uint32_t* key_data_len = nullptr;
  uint8_t* attestation = nullptr;
  uint32_t* attestation_len = nullptr;
  uint32_t* reqid = nullptr;
  bool fixed_iv_len = false;  // IV length 8 whatever the table says
};

template_params import_params(const ImportArgs& a) {
  // Everything starts at zero, then the fields for which the import calls have no argument get
  // VORLIN_CLASS_NOT_GIVEN, 0xFF or 2, values that differ from a plain 0 or 1. unwrap_built later
  // replaces the class with the one the key type implies.
  template_params p{};
  p.key_class = VORLIN_CLASS_NOT_GIVEN;
  p.usage_explicit = 0xFF;
  p.splittable = 0xFF;
  p.is_split = 0xFF;
  p.derive = 2;
  p.no_ext = 1;
  p.key_type = a.key_type;
  // This is the length of the wrapped blob, not of the key inside it, which the import calls are
  // not told.
  p.value_len = a.wrapped_len;
  p.crt_len = a.crt_len;
  p.public_exponent = a.public_exponent;
  p.modulus_bits = a.modulus_bits;
  p.curve = a.curve;
  p.sessions = a.sessions;
  p.session_count = a.session_count;
  p.users = a.users;
  p.user_count = a.user_count;
  p.m_value = a.m_value;
  p.use_key_m_value = a.use_key_m_value;
  p.id = a.id;
  p.id_len = a.id_len;
  p.label = a.label;
  p.label_len = a.label_len;
  p.token = a.token;
  p.extractable = a.extractable;
  // The order matters: the defaults are worked out with the caller's fields already in place, and
  // the extended inputs come after them so that they have the last word.
  default_attributes_for_backward_compatibility(&p, VORLIN_CLASS_NOT_GIVEN);
  if (a.ext) tmpl::apply_extended_inputs(p, a.ext);
  return p;
}

// Algorithm 4: the unwrap record filled from arguments, then the common request; what the reply
// carries is stored back.
uint32_t import_member(const ImportArgs& a) {
  // The handle is read as well as written below, so it needs to be there before the record is
  // filled.
  if (!a.handle || !a.wrapped) {
    vorlin::diag(" Invalid Arguments ");
    return ERR_INVALID_INPUT;
  }
  UnwrapKeyRecord rec{};
  rec.session = a.session;
  rec.unwrap_flags = a.unwrap_flags;
  rec.mechanism = a.mechanism;
  rec.iv = a.iv;
  rec.iv_len = a.fixed_iv_len ? kKwIvLen : get_key_wrap_iv_len(a.mechanism);
  rec.wrapped_key = a.wrapped;
  rec.wrapped_len = a.wrapped_len;
  rec.unwrapping_key = a.unwrapping_key;
  // Seeded with the caller's value because the store after the request is unconditional: when no
  // new handle arrives, the caller gets its old value back. The variable should therefore be
  // initialised before the call.
  rec.handle = *a.handle;
  rec.key_data = a.key_data;
  // Capacity in and returned length out share this field. A null pointer gives capacity 0, and
  // unwrap_request then asks for no key data.
  rec.key_data_len = a.key_data_len ? *a.key_data_len : 0;
  rec.attestation = a.attestation;
  rec.attestation_len = a.attestation_len ? *a.attestation_len : 0;
  rec.common_flag = kFixedCommonFlag;
  rec.params = import_params(a);
  const uint32_t rc = VqxUnwrapCommon(&rec);
  *a.handle = rec.handle;
  if (a.attestation_len) *a.attestation_len = rec.attestation_len;
  if (a.reqid) *a.reqid = rec.request_id;
  if (a.key_data_len) *a.key_data_len = rec.key_data_len;
  return rc;
}

// The fixed import members: token 1, flags 0, mechanism 4241 with its zero IV.
uint32_t fixed_import(ImportArgs a) {
  a.unwrap_flags = 0;
  a.mechanism = VORLIN_MECH_AES_KEY_WRAP_PAD;
  a.iv = kZeroIv;
  a.fixed_iv_len = true;
  a.token = 1;
  return import_member(a);
}

// Algorithm 5 behind a carried-template input: decode, then unwrap the bytes after it.
uint32_t unwrap_carried(uint32_t session, uint64_t unwrapping, uint8_t* input, uint32_t input_len, const uint8_t* iv,
                        uint32_t iv_len, uint32_t mechanism, uint32_t decode_mechanism, uint32_t unwrap_flags,
                        uint8_t common_flag, uint8_t token, uint64_t* handle, uint32_t* reqid) {
  // input is not const because decodeTemplate rewrites the token attribute inside it. The template
  // and the wrapped key sent afterwards are both parts of that buffer. mechanism goes into the
  // request, while decode_mechanism just selects the length rule for the wrapped part, so the two
  // may differ.
  if (!handle) return ERR_INVALID_INPUT;
  uint8_t* t = nullptr;
  uint32_t len = 0, count = 0;
  const uint32_t taken = decodeTemplate(input, input_len, token, decode_mechanism, &t, &len, &count);
  // 0 can serve as the failure mark because a successful decode takes at least the head.
  if (taken == 0) return ERR_INVALID_INPUT;
  UnwrapArgs a;
  a.session = session;
  a.unwrap_flags = unwrap_flags;
  a.mechanism = mechanism;
  a.common_flag = common_flag;
  a.iv = iv;
  a.iv_len = iv ? iv_len : 0;
  // taken covers the head and the template, so the rest is the wrapped key: of a 300-byte input
  // with a 200-byte template, 208 bytes are taken and 92 remain.
  a.wrapped = input + taken;
  a.wrapped_len = input_len - taken;
  a.tmpl = t;
  a.tmpl_len = len;
  a.count = count;
  a.unwrapping_key = unwrapping;
  a.handle = handle;
  a.reqid = reqid;
  return unwrap_request(a, nullptr);
}

// Reads a template value as text in the given base (at most 16 characters).
long value_as(const tmpl::Record& r, int base) {
  // The value need not be terminated, so up to 16 bytes are copied into a zeroed 17-byte buffer
  // for strtol. Parsing stops at the first character that is not a digit of the base, and a text
  // without digits gives 0.
  char text[17] = {};
  const size_t n = r.value.size() < 16 ? r.value.size() : 16;
  std::memcpy(text, r.value.data(), n);
  return std::strtol(text, nullptr, base);
}

}  // namespace

extern "C" {

// --- tables -----------------------------------------------------------------------------------------

uint32_t get_key_wrap_iv_len(uint32_t mechanism) {
  // Entry points without an IV length argument take it from here, so the caller's IV must have at
  // least that many bytes. A mechanism outside the table gives 0, and an IV handed in with it is
  // then not sent.
  switch (mechanism) {
    case 309: return 8;
    case 310: return 4;
    case VORLIN_MECH_AES_CBC:
    case VORLIN_MECH_AES_CBC_PAD:
    case VORLIN_MECH_AES_GCM: return 16;
    case VORLIN_MECH_AES_KEY_WRAP:
    case VORLIN_MECH_AES_KEY_WRAP_PAD:
    case VORLIN_MECH_AES_KEY_WRAP_PKCS7: return 8;
    default: return 0;
  }
}

// The initial values of AES key wrap: RFC 3394 defines the eight A6 bytes, and the padded form of
// RFC 5649 has A65959A6 in the upper half. Its lower half, where the message length goes, is left
// 0. Other mechanisms give 0.
uint64_t get_default_iv(uint32_t mechanism) {
  switch (mechanism) {
    case VORLIN_MECH_AES_KEY_WRAP:
    case VORLIN_MECH_AES_KEY_WRAP_PKCS7: return 0xA6A6A6A6A6A6A6A6ull;
    case VORLIN_MECH_AES_KEY_WRAP_PAD: return 0xA65959A600000000ull;
    default: return 0;
  }
}

// Returns 0 for an accepted mechanism, so use it as a result code and not as a boolean. Passing
// this list is not the whole story: Vqx2WrapCommon may still refuse a mechanism that comes without
// an IV.
uint32_t is_valid_key_wrap_mechanism(uint32_t mechanism) {
  switch (mechanism) {
    case 1: case 9: case 306: case 307: case 309: case 310: case 4180: case 4225: case 4226: case 4229:
    case 4231: case 4240: case 4241: case 4242:
      return 0;
    default:
      return ERR_INVALID_INPUT;
  }
}

// Wrapping (direction 1) rounds up to 8 bytes and adds an 8-byte integrity block: 20 bytes take 4
// of padding and give 32. Unwrapping (direction 0) takes the 8 bytes off again, so 32 give 24, an
// upper bound because padding may still be included. Other directions are refused.
uint32_t getAESWrapUnwrapOutputlen(uint8_t direction, uint32_t len, uint32_t* out_len, uint32_t pad) {
  if (!out_len) return ERR_INVALID_INPUT;
  if (direction == 1) {
    // The caller's pad counts only when the length is already a multiple of 8; otherwise the
    // computed padding replaces it.
    if (len % 8) pad = 8 - len % 8;
    *out_len = len + pad + 8;
    return 0;
  }
  if (direction == 0) {
    // Fewer than 8 bytes cannot hold the integrity block, and the subtraction would wrap round.
    if (len > 7) {
      *out_len = len - 8;
      return 0;
    }
    vorlin::diag("invalid input exp_out_len %d less than mininum size %d\n", static_cast<int>(len), 8);
    return ERR_INVALID_INPUT;
  }
  vorlin::diag("invalid flag type passed %d\n", direction);
  return ERR_INVALID_INPUT;
}

// --- wrap ------------------------------------------------------------------------------------------

uint32_t Vqx2WrapCommon(uint32_t session, uint32_t mechanism, uint8_t common_flag, const uint8_t* iv, uint32_t iv_len,
                        uint64_t wrapping_key, uint64_t key, uint8_t* out, uint32_t* out_len, packet_info* pinfo) {
  // Sends the plain wrap request behind the non-extended wrap calls. out may be null to learn the
  // needed length, but out_len is required: it is the capacity on entry and the wrapped length
  // afterwards. With pinfo the function returns right after the send and out_len keeps its value.
  if (!out_len) return ERR_INVALID_INPUT;
  const uint8_t* send_iv = iv;
  uint32_t send_iv_len = iv ? iv_len : 0;
  // With no IV given, the key wrap mechanisms and 310 get zero bytes of the table's length, the
  // RSA mechanisms go without one, and the rest are refused.
  if (!iv) {
    if (is_kw(mechanism) || mechanism == 310) {
      send_iv = kZeroIv;
      send_iv_len = get_key_wrap_iv_len(mechanism);
    } else if (mechanism != VORLIN_MECH_RSA_PKCS && mechanism != VORLIN_MECH_RSA_OAEP &&
               mechanism != VORLIN_MECH_RSA_AES_KEY_WRAP) {
      return ERR_INVALID_INPUT;
    }
  }
  if (send_iv_len > kMaxIv) return ERR_INVALID_INPUT;
  // A caller's IV for the padded key wrap must be zero in its first 8 bytes. A null one passes,
  // since zeros are sent in its place.
  if (mechanism == VORLIN_MECH_AES_KEY_WRAP_PAD && iv && !all_zero(iv, iv_len < 8 ? iv_len : 8)) {
    vorlin::diag("IV must be zero for KEY_WRAP_PAD");
    return ERR_INVALID_INPUT;
  }
  uint32_t common = common_flag;
  // Has to follow the IV rules above, which still look for RSA_PKCS.
  mechanism_word(mechanism, common);
  uint8_t cmd[VORLIN_WRAP_COMMAND_SIZE] = {};
  uint8_t head[VORLIN_WRAP_REPLY_HEAD_SIZE] = {};
  wrap_command(cmd, session, mechanism, common, wrapping_key, key);
  Request r(QD_WRAP_KEY2);
  r.desc().sess_handle = masked(session);
  r.in(cmd, sizeof cmd);
  if (send_iv_len) r.in(send_iv, send_iv_len);
  r.data_len(sizeof cmd + send_iv_len);
  r.out(head, sizeof head);
  uint32_t total_out = sizeof head;
  // Without a buffer the reply is limited to the head, which is enough for finish_wrap to read the
  // needed length.
  if (out) {
    r.out(out, *out_len);
    total_out += *out_len;
  }
  r.reply_len(total_out);
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  return finish_wrap(rc, r, head, out_len);
}

uint32_t Vqx2WrapWithTemplateCommon(uint32_t session, uint8_t no_template, uint32_t mechanism, uint8_t common_flag,
                                    const uint8_t* iv, uint32_t iv_len, uint64_t wrapping_key, uint64_t key,
                                    uint8_t* out, uint32_t* out_len, packet_info* pinfo) {
  // The lambda receives the position behind the carried template and the capacity left there, so
  // Vqx2WrapCommon does not have to know about the template.
  return with_carried_template(session, no_template, key, out, out_len, [&](uint8_t* o, uint32_t* l) {
    return Vqx2WrapCommon(session, mechanism, common_flag, iv, iv_len, wrapping_key, key, o, l, pinfo);
  });
}

uint32_t Vqx2WrapKey5(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint8_t common_flag, uint32_t, uint8_t* out, uint32_t* out_len, uint8_t no_template, uint32_t,
                      packet_info* pinfo) {
  // The list of accepted mechanisms is applied here. Vqx2WrapKey2 and Vqx2WrapKey4 go without it
  // and rely on the IV rules of Vqx2WrapCommon. The unnamed arguments have no effect on the
  // request.
  if (const uint32_t rc = is_valid_key_wrap_mechanism(mechanism)) return rc;
  return Vqx2WrapWithTemplateCommon(session, no_template, mechanism, common_flag, iv, get_key_wrap_iv_len(mechanism),
                                    wrapping_key, key, out, out_len, pinfo);
}

uint32_t Vqx2WrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key, uint8_t* out, uint32_t* out_len) {
  // The padded key wrap with its zero IV (its default).
  return Vqx2WrapWithTemplateCommon(session, 0, VORLIN_MECH_AES_KEY_WRAP_PAD, kFixedCommonFlag, kZeroIv, kKwIvLen,
                                    wrapping_key, key, out, out_len, nullptr);
}

// Puts the key's template in front of the wrapped bytes, as no_template is 0, and takes the IV
// length from the mechanism table.
uint32_t Vqx2WrapKey2(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint8_t* out, uint32_t* out_len) {
  return Vqx2WrapWithTemplateCommon(session, 0, mechanism, kFixedCommonFlag, iv, get_key_wrap_iv_len(mechanism),
                                    wrapping_key, key, out, out_len, nullptr);
}

// Same result as Vqx2WrapKey2; the extra argument has no effect.
uint32_t Vqx2WrapKey3(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint32_t, uint8_t* out, uint32_t* out_len) {
  return Vqx2WrapKey2(session, wrapping_key, key, iv, mechanism, out, out_len);
}

// Lets the caller choose whether the template is carried. Vqx2ExportWrapKey and Vqx2WrapKeyNew
// come down to this call.
uint32_t Vqx2WrapKey4(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                      uint8_t* out, uint32_t* out_len, uint8_t no_template) {
  return Vqx2WrapWithTemplateCommon(session, no_template, mechanism, kFixedCommonFlag, iv,
                                    get_key_wrap_iv_len(mechanism), wrapping_key, key, out, out_len, nullptr);
}

uint32_t Vqx2ExportWrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv,
                           uint32_t mechanism, uint8_t* out, uint32_t* out_len, uint8_t no_template) {
  return Vqx2WrapKey4(session, wrapping_key, key, iv, mechanism, out, out_len, no_template);
}

uint32_t Vqx2WrapKeyNew(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t* iv, uint32_t mechanism,
                        uint8_t* out, uint32_t* out_len, uint8_t no_template) {
  return Vqx2ExportWrapKey(session, wrapping_key, key, iv, mechanism, out, out_len, no_template);
}

// No template is put in front, so the output is the bare wrapped key and cannot be handed to the
// calls that decode a carried template.
uint32_t Vqx2ExportKey(uint32_t session, const uint8_t* iv, uint32_t mechanism, uint64_t wrapping_key, uint64_t key,
                       uint8_t* out, uint32_t* out_len) {
  return wrap_plain(session, mechanism, kFixedCommonFlag, iv, wrapping_key, key, out, out_len);
}

// The key comes before the wrapping key in this signature, the reverse of Vqx2WrapKey, so mind the
// order. As the padded key wrap takes a zero IV, iv_value has to be 0; other values end in
// ERR_INVALID_INPUT in Vqx2WrapCommon.
uint32_t Vqx2ExportSymmetricKey(uint32_t session, uint64_t key, uint64_t wrapping_key, uint8_t* out,
                                uint32_t* out_len, uint64_t iv_value) {
  uint8_t iv[8];
  std::memcpy(iv, &iv_value, sizeof iv);  // the value's bytes as they lie in memory
  return Vqx2WrapCommon(session, VORLIN_MECH_AES_KEY_WRAP_PAD, kFixedCommonFlag, iv, sizeof iv, wrapping_key, key,
                        out, out_len, nullptr);
}

// Private keys take the same path, including the rule that iv_value has to be 0.
uint32_t Vqx2ExportPrivateKey(uint32_t session, uint64_t key, uint64_t wrapping_key, uint8_t* out, uint32_t* out_len,
                              uint64_t iv_value) {
  return Vqx2ExportSymmetricKey(session, key, wrapping_key, out, out_len, iv_value);
}

// The wrap request with the KDF, GCM and ECB options from p. Inputs go out as command, KDF blocks,
// IV and additional data; outputs come back as head, for GCM the IV and tag, then the wrapped key.
// p is also written to: the IV length is filled in when the IV is defaulted, and GCM returns its
// IV and tag through p->iv and p->tag.
uint32_t Vqx2WrapCommonExtended(uint32_t session, uint32_t mechanism, uint64_t wrapping_key, uint64_t key,
                                uint8_t* out, uint32_t* out_len, key_wrap_params* p, packet_info* pinfo) {
  if (!out_len || !p) return ERR_INVALID_INPUT;
  const uint8_t* iv = p->iv;
  if (!iv) {
    if (is_kw(mechanism) || mechanism == 310) {
      // Stored in the caller's struct because the length is read from there below. p->iv itself
      // stays null.
      p->iv_len = static_cast<uint8_t>(get_key_wrap_iv_len(mechanism));
      iv = kZeroIv;
    } else if (mechanism == VORLIN_MECH_AES_ECB || mechanism == VORLIN_MECH_KDF_WRAP) {
      // no IV
    } else {
      return ERR_INVALID_INPUT;
    }
  }
  // An IV length given without an IV is ignored, so p->iv_len counts only together with a pointer
  // or the zero IV.
  const uint32_t iv_len = iv ? p->iv_len : 0;
  uint32_t common = 0;
  mechanism_word(mechanism, common);
  if (const uint32_t rc = ecb_pad(mechanism, *p, common)) return rc;
  if (const uint32_t rc = check_kdf_rules(mechanism, *p)) return rc;
  // GCM needs real buffers for IV and tag, since the reply writes to both. Additional data is
  // optional, but a length needs its pointer.
  if (mechanism == VORLIN_MECH_AES_GCM && ((p->aad_len && !p->aad) || !p->tag || !p->iv)) return ERR_INVALID_INPUT;
  uint8_t cmd[VORLIN_WRAP_COMMAND_SIZE] = {};
  uint8_t head[VORLIN_WRAP_REPLY_HEAD_SIZE] = {};
  wrap_command(cmd, session, mechanism, common, wrapping_key, key);
  Request r(QD_WRAP_KEY2);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = key;
  r.in(cmd, sizeof cmd);
  uint32_t total_in = sizeof cmd;
  KdfPart kdf;
  // The KDF blocks follow the command directly, ahead of the IV, whereas the extended unwrap puts
  // them at the end. The argument true limits the salt to HKDF types.
  if (const uint32_t rc = add_kdf(r, kdf, *p, true, total_in)) return rc;
  if (iv_len) r.in(iv, iv_len);
  total_in += iv_len;
  if (mechanism == VORLIN_MECH_AES_GCM && p->aad_len) {
    r.in(p->aad, p->aad_len);
    total_in += p->aad_len;
  }
  r.data_len(total_in);
  r.out(head, sizeof head);
  uint32_t total_out = sizeof head;
  if (mechanism == VORLIN_MECH_AES_GCM) {
    // The order of the outputs is part of the reply's format: IV and tag lie between the head and
    // the wrapped bytes, and their lengths count towards reply_len. The IV buffer has already
    // served as an input, so its content may change.
    r.out(p->iv, p->iv_len);
    r.out(p->tag, p->tag_len);
    total_out += p->iv_len + p->tag_len;
  }
  if (out) {
    r.out(out, *out_len);
    total_out += *out_len;
  }
  r.reply_len(total_out);
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  return finish_wrap(rc, r, head, out_len);
}

uint32_t Vqx2WrapWithTemplateExtended(uint32_t session, uint8_t no_template, uint32_t, uint32_t mechanism,
                                      uint64_t wrapping_key, uint64_t key, uint8_t* out, uint32_t* out_len,
                                      key_wrap_params* params, uint32_t, packet_info* pinfo) {
  // Works like Vqx2WrapWithTemplateCommon with params in place of the IV arguments. The inner call
  // gets the caller's own struct, so an IV length filled in there is visible to the caller.
  return with_carried_template(session, no_template, key, out, out_len, [&](uint8_t* o, uint32_t* l) {
    return Vqx2WrapCommonExtended(session, mechanism, wrapping_key, key, o, l, params, pinfo);
  });
}

uint32_t Vqx2WrapKeyExtended(uint32_t session, uint64_t wrapping_key, uint64_t key, uint32_t mechanism,
                             uint32_t flags, uint8_t* out, uint32_t* out_len, key_wrap_params* params,
                             packet_info* pinfo) {
  // no_template is 0, so the template goes in front of the wrapped key. Vqx2UnWrapKeyExtended
  // reads this form back.
  return Vqx2WrapWithTemplateExtended(session, 0, flags | 1, mechanism, wrapping_key, key, out, out_len, params, 0,
                                      pinfo);
}

// --- unwrap with a given template -------------------------------------------------------------------

uint32_t Vqx2UnwrapWithTemplateCommon(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                      uint8_t common_flag, const uint8_t* iv, uint32_t iv_len,
                                      const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                      uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t* handle,
                                      uint8_t* key_data, uint32_t* key_data_len, uint8_t*, uint32_t*,
                                      uint32_t* reqid, uint8_t, packet_info* pinfo) {
  // Passes template and count on as given. Unlike the Vqx2UnWrapWithTemplate calls it does not
  // check the records, so count has to match them. The unnamed arguments have no effect.
  UnwrapArgs a;
  a.session = session;
  a.unwrap_flags = unwrap_flags;
  a.mechanism = mechanism;
  a.common_flag = common_flag;
  a.iv = iv;
  a.iv_len = iv ? iv_len : 0;
  a.wrapped = wrapped;
  a.wrapped_len = wrapped_len;
  a.tmpl = tmpl;
  a.tmpl_len = tmpl_len;
  a.count = count;
  a.unwrapping_key = unwrapping_key;
  a.handle = handle;
  a.key_data = key_data;
  a.key_data_len = key_data_len;
  a.reqid = reqid;
  return unwrap_request(a, pinfo);
}

// The form without key data: null pointers are passed on, and unwrap_request then attaches no
// buffer for it.
uint32_t Vqx2UnWrapWithTemplate2(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                 uint64_t unwrapping_key, const uint8_t* iv, uint32_t iv_len, uint32_t mechanism,
                                 uint8_t common_flag, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t,
                                 uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                 packet_info* pinfo, uint8_t token) {
  return Vqx2UnWrapWithTemplate3(session, wrapped, wrapped_len, unwrapping_key, iv, iv_len, mechanism, common_flag,
                                 tmpl, tmpl_len, 0, handle, attestation, attestation_len, reqid, pinfo, nullptr,
                                 nullptr, token);
}

// Vqx2UnWrapWithTemplate2 and Vqx2UnWrapWithTemplate4 both go through here. The mechanism must be
// on the accepted list, and the record count comes from the template check, not from the argument.
uint32_t Vqx2UnWrapWithTemplate3(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                 uint64_t unwrapping_key, const uint8_t* iv, uint32_t iv_len, uint32_t mechanism,
                                 uint8_t common_flag, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t,
                                 uint64_t* handle, uint8_t*, uint32_t*, uint32_t* reqid, packet_info* pinfo,
                                 uint8_t* key_data, uint32_t* key_data_len, uint8_t) {
  UnwrapArgs a;
  a.session = session;
  a.mechanism = mechanism;
  a.common_flag = common_flag;
  a.iv = iv;
  a.iv_len = iv ? iv_len : 0;
  a.wrapped = wrapped;
  a.wrapped_len = wrapped_len;
  a.tmpl = tmpl;
  a.tmpl_len = tmpl_len;
  a.unwrapping_key = unwrapping_key;
  a.handle = handle;
  a.reqid = reqid;
  a.key_data = key_data;
  a.key_data_len = key_data_len;
  return unwrap_with_template_member(a, true, pinfo);
}

// Offers the key data of Vqx2UnWrapWithTemplate3 but no packet_info, so the reply has been
// evaluated when this returns.
uint32_t Vqx2UnWrapWithTemplate4(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                 uint64_t unwrapping_key, const uint8_t* iv, uint32_t iv_len, uint32_t mechanism,
                                 uint8_t common_flag, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t,
                                 uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len, uint32_t* reqid,
                                 uint8_t* key_data, uint32_t* key_data_len, uint8_t token) {
  return Vqx2UnWrapWithTemplate3(session, wrapped, wrapped_len, unwrapping_key, iv, iv_len, mechanism, common_flag,
                                 tmpl, tmpl_len, 0, handle, attestation, attestation_len, reqid, nullptr, key_data,
                                 key_data_len, token);
}

// Fixed to the padded key wrap, so an IV that is given must consist of 8 zero bytes; a null one is
// simply not sent.
uint32_t Vqx2UnWrapWithTemplate(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                uint64_t unwrapping_key, const uint8_t* iv, const uint8_t* tmpl, uint32_t tmpl_len,
                                uint32_t, uint64_t* handle, uint8_t*, uint32_t*, uint32_t* reqid, uint8_t) {
  UnwrapArgs a;
  a.session = session;
  a.mechanism = VORLIN_MECH_AES_KEY_WRAP_PAD;
  a.common_flag = kFixedCommonFlag;
  a.iv = iv;
  a.iv_len = iv ? kKwIvLen : 0;
  a.wrapped = wrapped;
  a.wrapped_len = wrapped_len;
  a.tmpl = tmpl;
  a.tmpl_len = tmpl_len;
  a.unwrapping_key = unwrapping_key;
  a.handle = handle;
  a.reqid = reqid;
  return unwrap_with_template_member(a, false, nullptr);
}

// Takes the unwrap flags from the caller, where the Vqx2UnWrapWithTemplate calls use a fixed 1. A
// failed template check comes back as ERR_INVALID_INPUT whatever its own code was.
uint32_t Vqx2ImportKeyPkcs(uint32_t session, uint32_t, uint32_t unwrap_flags, const uint8_t* wrapped,
                           uint32_t wrapped_len, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t* iv,
                           uint32_t mechanism, uint32_t tmpl_len, const uint8_t* tmpl, uint64_t unwrapping_key,
                           uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, packet_info* pinfo) {
  UnwrapArgs a;
  // Also fills in a.count, so the record count sent is the one found by the check.
  if (check_unwrap_template(tmpl, tmpl_len, &a.count, false)) return ERR_INVALID_INPUT;
  if (!wrapped || !handle) return ERR_INVALID_INPUT;
  a.session = session;
  a.unwrap_flags = unwrap_flags;
  a.mechanism = mechanism;
  a.common_flag = kFixedCommonFlag;
  a.iv = iv;
  a.iv_len = iv ? get_key_wrap_iv_len(mechanism) : 0;
  a.wrapped = wrapped;
  a.wrapped_len = wrapped_len;
  a.tmpl = tmpl;
  a.tmpl_len = tmpl_len;
  a.unwrapping_key = unwrapping_key;
  a.handle = handle;
  a.key_data = key_data;
  a.key_data_len = key_data_len;
  return unwrap_request(a, pinfo);
}

// Reorders its arguments for Vqx2ImportKeyPkcs and leaves out key data and packet_info, so the
// handle is the one result besides the code.
uint32_t Vqx2ImportKeyTemplate(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism, const uint8_t* iv,
                               const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl, uint32_t tmpl_len,
                               uint64_t unwrapping_key, uint64_t* handle, uint8_t*, uint32_t*) {
  return Vqx2ImportKeyPkcs(session, 0, unwrap_flags, wrapped, wrapped_len, 0, 0, 0, 0, iv, mechanism, tmpl_len, tmpl,
                           unwrapping_key, handle, nullptr, nullptr, nullptr);
}

// Fixed to VORLIN_MECH_AES_KEY_WRAP_PKCS7 and an 8-byte IV. Template and count go out as given, so
// the caller has to make them agree.
uint32_t Vqx2ImportUnWrapKey(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len, uint64_t unwrapping_key,
                             const uint8_t* iv, const uint8_t* tmpl, uint32_t tmpl_len, uint32_t count,
                             uint64_t* handle, uint8_t*, uint32_t*, uint32_t* reqid, uint8_t) {
  if (!wrapped || !handle) return ERR_INVALID_INPUT;
  UnwrapArgs a;
  a.session = session;
  a.mechanism = VORLIN_MECH_AES_KEY_WRAP_PKCS7;
  a.common_flag = kFixedCommonFlag;
  a.iv = iv;
  a.iv_len = iv ? kKwIvLen : 0;
  a.wrapped = wrapped;
  a.wrapped_len = wrapped_len;
  a.tmpl = tmpl;
  a.tmpl_len = tmpl_len;
  a.count = count;
  a.unwrapping_key = unwrapping_key;
  a.handle = handle;
  a.reqid = reqid;
  return unwrap_request(a, nullptr);
}

uint32_t Vqx2ImportUnWrapKeySeperateMVal(uint32_t session, const uint8_t* wrapped, uint32_t wrapped_len,
                                         uint64_t unwrapping_key, const uint8_t* iv, const uint8_t* tmpl,
                                         uint32_t tmpl_len, uint32_t count, uint64_t* handle, uint8_t* attestation,
                                         uint32_t* attestation_len, uint32_t* reqid, uint8_t token) {
  return Vqx2ImportUnWrapKey(session, wrapped, wrapped_len, unwrapping_key, iv, tmpl, tmpl_len, count, handle,
                             attestation, attestation_len, reqid, token);
}

// The unwrap request with KDF, GCM and ECB options. The input order is fixed: command, wrapped
// length, wrapped key, for GCM a tag length and the tag, object header, template, IV, for GCM the
// additional data, and last the KDF blocks. total_in is raised along with the blocks so that
// data_len matches what was attached; a new block has to do both.
uint32_t Vqx2UnwrapWithTemplateCommonExtended(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                              const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                              uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key,
                                              uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                              const key_wrap_params* p, packet_info* pinfo) {
  if (!wrapped || !handle || !p || wrapped_len == 0 || wrapped_len > VORLIN_MAX_WRAPPED_LEN) return ERR_INVALID_INPUT;
  if ((tmpl_len && !tmpl) || tmpl_len > kMaxTemplate || (p->iv_len && !p->iv)) return ERR_INVALID_INPUT;
  uint32_t common = 0;
  if (const uint32_t rc = ecb_pad(mechanism, *p, common)) return rc;
  if (const uint32_t rc = check_kdf_rules(mechanism, *p)) return rc;
  const bool gcm = mechanism == VORLIN_MECH_AES_GCM;
  if (gcm && ((p->tag_len && !p->tag) || (p->aad_len && !p->aad))) return ERR_INVALID_INPUT;
  // common may already hold the ECB pad bits and can gain bit 13 here. kGetNewAttrs4 is added when
  // the header is written.
  mechanism_word(mechanism, common);
  const bool key_data_out = key_data && key_data_len;
  uint8_t cmd[VORLIN_WRAP_COMMAND_SIZE] = {};
  uint8_t wlen[4] = {};
  // A single byte in the request, so a tag can have at most 255 bytes. It is sent for GCM alone,
  // and there even when it is 0.
  uint8_t tag_len[1] = {p->tag_len};
  uint8_t obj[kObjectHeader] = {};
  uint8_t reply[VORLIN_UNWRAP_RESPONSE_SIZE] = {};
  session_header(cmd, session, key_data_out ? 1 : 0, common | kGetNewAttrs4, unwrap_flags / 2);
  put_be32(cmd + 20, mechanism);
  put_be64(cmd + 24, unwrapping_key);
  put_be32(wlen, wrapped_len);
  object_header(obj, count, tmpl_len);
  Request r(QD_UNWRAP_KEY2);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = unwrapping_key;
  r.in(cmd, sizeof cmd);
  r.in(wlen, sizeof wlen);
  r.in(wrapped, wrapped_len);
  uint32_t total_in = sizeof cmd + sizeof wlen + wrapped_len;
  if (gcm) {
    r.in(tag_len, 1);
    if (p->tag_len) r.in(p->tag, p->tag_len);
    total_in += 1 + p->tag_len;
  }
  r.in(obj, sizeof obj);
  if (tmpl_len) r.in(tmpl, tmpl_len);
  if (p->iv_len) r.in(p->iv, p->iv_len);
  total_in += sizeof obj + tmpl_len + p->iv_len;
  if (gcm && p->aad_len) {
    r.in(p->aad, p->aad_len);
    total_in += p->aad_len;
  }
  KdfPart kdf;
  // The argument false makes the salt travel for each KDF type above 1, with zero bytes standing
  // in for one not given. The wrap side sends it for HKDF types only.
  if (const uint32_t rc = add_kdf(r, kdf, *p, false, total_in)) return rc;
  r.data_len(total_in);
  r.out(reply, sizeof reply);
  uint32_t total_out = sizeof reply;
  int key_data_output = -1;
  if (key_data_out) {
    key_data_output = r.desc().outcnt;
    r.out(key_data, *key_data_len);
    total_out += *key_data_len;
  }
  r.reply_len(total_out);
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  // The extended calls have no argument for the request number, hence the null pointer.
  return finish_unwrap(rc, r, reply, handle, nullptr, key_data_output, key_data_len);
}

// The unnamed arguments do not influence the request. Vqx2UnwrapWithTemplateExtended2 forwards in
// exactly the same way.
uint32_t Vqx2UnwrapWithTemplateExtended(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                        const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                        uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t* handle,
                                        uint8_t* key_data, uint32_t* key_data_len, uint32_t, uint32_t, uint32_t,
                                        const key_wrap_params* params, uint32_t, packet_info* pinfo) {
  return Vqx2UnwrapWithTemplateCommonExtended(session, unwrap_flags, mechanism, wrapped, wrapped_len, tmpl, tmpl_len,
                                              count, unwrapping_key, handle, key_data, key_data_len, params, pinfo);
}

uint32_t Vqx2UnwrapWithTemplateExtended2(uint32_t session, uint32_t unwrap_flags, uint32_t mechanism,
                                         const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* tmpl,
                                         uint32_t tmpl_len, uint32_t count, uint64_t unwrapping_key, uint64_t* handle,
                                         uint8_t* key_data, uint32_t* key_data_len, uint32_t, uint32_t, uint32_t,
                                         const key_wrap_params* params, uint32_t, packet_info* pinfo) {
  return Vqx2UnwrapWithTemplateCommonExtended(session, unwrap_flags, mechanism, wrapped, wrapped_len, tmpl, tmpl_len,
                                              count, unwrapping_key, handle, key_data, key_data_len, params, pinfo);
}

// --- unwrap of a carried template -------------------------------------------------------------------

uint32_t Vqx2UnWrapKeyExtended(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                               uint32_t mechanism, uint32_t unwrap_flags, uint8_t token, uint64_t* handle, uint32_t,
                               uint32_t, const key_wrap_params* params, uint32_t, packet_info* pinfo) {
  // Reads the form Vqx2WrapKeyExtended produces, the template first and the wrapped key behind it.
  // Decoding overwrites the token attribute inside input, so the buffer must be writable.
  uint8_t* t = nullptr;
  uint32_t len = 0, count = 0;
  const uint32_t taken = decodeTemplate(input, input_len, token, mechanism, &t, &len, &count);
  if (taken == 0) return ERR_INVALID_INPUT;
  // t points into input, so there is nothing to release afterwards. ORing in bit 0 leaves the
  // header unchanged, as the flags are halved on the way: 2 becomes 3 and is sent as 1.
  return Vqx2UnwrapWithTemplateCommonExtended(session, unwrap_flags | 1, mechanism, input + taken, input_len - taken,
                                              t, len, count, unwrapping_key, handle, nullptr, nullptr, params, pinfo);
}

// Counterpart of Vqx2WrapKey. Token 1 is written into the carried template, whatever value it held
// before.
uint32_t Vqx2UnWrapKey(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                       uint64_t* handle) {
  // The padded key wrap with its zero IV (its default).
  return unwrap_carried(session, unwrapping_key, input, input_len, kZeroIv, kKwIvLen, VORLIN_MECH_AES_KEY_WRAP_PAD,
                        VORLIN_MECH_AES_KEY_WRAP_PAD, 1, kFixedCommonFlag, 1, handle, nullptr);
}

// token decides the token attribute of the new key: 1 gives '1', other values give '0'. An IV that
// is given is taken as 8 bytes.
uint32_t Vqx2UnWrapKey2(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                        const uint8_t* iv, uint32_t mechanism, uint8_t token, uint64_t* handle) {
  return unwrap_carried(session, unwrapping_key, input, input_len, iv, kKwIvLen, VORLIN_MECH_AES_KEY_WRAP_PAD,
                        mechanism, 1, kFixedCommonFlag, token, handle, nullptr);
}

// The given mechanism selects the IV length, the length rule of the decoding and the request's
// mechanism alike.
uint32_t Vqx2UnWrapKeyNew(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                          const uint8_t* iv, uint32_t mechanism, uint32_t unwrap_flags, uint8_t token,
                          uint64_t* handle) {
  return unwrap_carried(session, unwrapping_key, input, input_len, iv, get_key_wrap_iv_len(mechanism), mechanism,
                        mechanism, unwrap_flags | 1, kFixedCommonFlag, token, handle, nullptr);
}

uint32_t Vqx2UnWrapKey3(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                        const uint8_t* iv, uint32_t mechanism, uint32_t unwrap_flags, uint8_t token,
                        uint64_t* handle) {
  return Vqx2UnWrapKeyNew(session, unwrapping_key, input, input_len, iv, mechanism, unwrap_flags, token, handle);
}

// Adds the list of accepted mechanisms, a caller-chosen common flag and the request number to what
// Vqx2UnWrapKeyNew does.
uint32_t Vqx2UnWrapKey5(uint32_t session, uint64_t unwrapping_key, uint8_t* input, uint32_t input_len,
                        const uint8_t* iv, uint32_t mechanism, uint8_t common_flag, uint32_t unwrap_flags,
                        uint8_t token, uint64_t* handle, uint8_t*, uint32_t*, uint32_t* reqid) {
  if (const uint32_t rc = is_valid_key_wrap_mechanism(mechanism)) return rc;
  return unwrap_carried(session, unwrapping_key, input, input_len, iv, get_key_wrap_iv_len(mechanism), mechanism,
                        mechanism, unwrap_flags | 1, common_flag, token, handle, reqid);
}

// Unwraps a key whose type and length the caller states, and checks both before sending. With
// carried set, the template is decoded from the front of input and compared with the arguments;
// otherwise one is built from them. Both paths leave their result in t, len and count, a value
// length is added if there is none, and one common request follows.
uint32_t Vqx2UnWrapKeyWithSize(uint32_t session, uint8_t* input, uint32_t input_len, uint64_t unwrapping_key,
                               const uint8_t* iv, uint32_t key_type, uint32_t key_len, uint32_t modulus_bits,
                               uint8_t carried, const uint8_t* label, uint32_t label_len, uint64_t* handle,
                               uint8_t token, uint8_t extractable, uint32_t mechanism, uint32_t* reqid) {
  if (!is_kw(mechanism)) return ERR_INVALID_INPUT;
  // The PKCS7 form must come with key_len 0, the other two with a real length.
  if (mechanism == VORLIN_MECH_AES_KEY_WRAP_PKCS7 ? key_len != 0 : key_len == 0) return ERR_INVALID_INPUT;
  if (!input || !handle) return ERR_INVALID_INPUT;
  const bool secret = key_type == KEY_TYPE_GENERIC_SECRET || key_type == KEY_TYPE_RC4 || key_type == KEY_TYPE_DES ||
                      key_type == KEY_TYPE_DES3 || key_type == KEY_TYPE_AES;
  uint8_t* t = nullptr;
  uint32_t len = 0, count = 0;
  BuiltTemplate built;
  const uint8_t* wrapped = input;
  uint32_t wrapped_len = input_len;
  if (!carried) {
    uint32_t key_class = 0;
    // Types above 3 are handled as secret keys and must then be in the list above. The lower ones
    // must be RSA, DSA or EC.
    if (key_type > 3) {
      if (!secret) return ERR_INVALID_INPUT;
      if (mechanism != VORLIN_MECH_AES_KEY_WRAP_PKCS7) {
        if (!is_valid_symmetric_key_type_size(key_type, key_len)) return ERR_INVALID_INPUT;
        // The wrapped bytes less the 8-byte integrity block may exceed the key by at most the 7
        // bytes of the largest padding.
        const uint32_t w = 7;
        // For a 40-byte input rest is 32, so a key_len of 25 to 32 passes. The test rest > w keeps
        // rest - w from wrapping round when the blob is very short.
        const uint32_t rest = input_len >= 8 ? input_len - 8 : 0;
        if (input_len < 8 || rest < key_len || (rest > w && key_len < rest - w)) return ERR_INVALID_INPUT;
      }
      if (modulus_bits) return ERR_INVALID_INPUT;
      key_class = kClassSecret;
    } else if (key_type == KEY_TYPE_RSA || key_type == KEY_TYPE_DSA || key_type == KEY_TYPE_EC) {
      if (modulus_bits && key_type != KEY_TYPE_RSA) return ERR_INVALID_INPUT;
      key_class = kClassPrivate;
    } else {
      return ERR_INVALID_INPUT;
    }
    // key_len goes in as the value length. The session list, the user list and the id are left
    // empty, so a key that needs those has to come with a carried template.
    built.buf = SetTemplate3(0, TEMPLATE_OP_UNWRAP, key_class, key_type, token, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                             label, label_len, nullptr, 0, key_len, modulus_bits, nullptr, 0, 0, 0, 0, nullptr, 0,
                             nullptr, extractable, nullptr, &built.len, &built.count);
    if (!built) return ERR_SET_TEMPLATE;
    uint32_t checked_count = 0;
    // The template just built has to pass the same check as a carried one, so arguments that do
    // not fit together are refused before anything is sent.
    if (const uint32_t rc = validateTemplateFromUser2(built.len, built.buf, &checked_count, TEMPLATE_OP_UNWRAP)) {
      return rc;
    }
    t = built.buf;
    len = built.len;
    count = built.count;
  } else {
    const uint32_t taken = decodeTemplate(input, input_len, token, mechanism, &t, &len, &count);
    if (taken == 0) return ERR_INVALID_INPUT;
    wrapped = input + taken;
    wrapped_len = input_len - taken;
    // An absent attribute gives nullopt, which the comparisons below treat as a mismatch. A
    // carried template must therefore state its key type and, depending on that type, a value
    // length or modulus bits.
    auto number = [&](uint32_t type) -> std::optional<int32_t> {
      auto rec = tmpl::find_first(std::span<const uint8_t>(t, len), type);
      if (!rec) return std::nullopt;
      return tmpl::read_decimal(rec->value);
    };
    const auto type = number(OBJ_ATTR_KEY_TYPE);
    if (!type || static_cast<uint32_t>(*type) != key_type) return ERR_INVALID_INPUT;
    if (secret) {
      if (mechanism != VORLIN_MECH_AES_KEY_WRAP_PKCS7) {
        const auto value_len = number(OBJ_ATTR_VALUE_LEN);
        if (!is_valid_symmetric_key_type_size(key_type, key_len) || !value_len ||
            static_cast<uint32_t>(*value_len) != key_len) {
          return ERR_INVALID_INPUT;
        }
      }
      if (modulus_bits) return ERR_INVALID_INPUT;
    } else if (key_type == KEY_TYPE_RSA || key_type == KEY_TYPE_DSA) {
      const auto bits = number(OBJ_ATTR_MODULUS_BITS);
      // Compared even when modulus_bits is 0, so leaving the argument at 0 does not skip the test.
      if (!bits || static_cast<uint32_t>(*bits) != modulus_bits) return ERR_INVALID_INPUT;
    } else if (key_type == KEY_TYPE_EC) {
      if (modulus_bits) return ERR_INVALID_INPUT;
    } else {
      return ERR_INVALID_INPUT;
    }
    uint32_t checked_count = 0;
    if (const uint32_t rc = validateTemplateFromUser2(len, t, &checked_count, TEMPLATE_OP_UNWRAP)) return rc;
  }
  // A template without a value length gets one: in a copy of 4096 bytes, which must hold it.
  BuiltTemplate completed;
  // The new record is appended behind the existing ones in a copy, so neither input nor a built
  // template grows in place. A key_len of 32 is stored as the text "32" and count rises by one.
  // For the PKCS7 form key_len is 0, so the text is "0".
  if (!tmpl::find_first(std::span<const uint8_t>(t, len), OBJ_ATTR_VALUE_LEN)) {
    // The template must hold at least one record header and must fit into the copy.
    if (len > kMaxTemplate || len < kMinRecord) {
      vorlin::diag("template is null or ulCurTemplateSize less than min attr size or ulCurTemplateSize more than max "
                  "supported");
      return ERR_INVALID_INPUT;
    }
    completed.buf = static_cast<uint8_t*>(std::calloc(kMaxTemplate, 1));
    if (!completed) {
      vorlin::diag("memory allocation failure for new template");
      return ERR_MEMORY_ALLOC_FAILURE;
    }
    std::memcpy(completed.buf, t, len);
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%u", key_len);
    // Checked in 64 bits before the writes below, which go beyond len: a template close to 4096
    // bytes would otherwise run past the end of the copy.
    if (n <= 0 || uint64_t{len} + kMinRecord + static_cast<uint32_t>(n) > kMaxTemplate) return ERR_INVALID_INPUT;
    // A record is laid out as type and value length, both big-endian, followed by the value
    // itself, here decimal digits without a terminator.
    put_be32(completed.buf + len, OBJ_ATTR_VALUE_LEN);
    put_be32(completed.buf + len + 4, static_cast<uint32_t>(n));
    std::memcpy(completed.buf + len + kMinRecord, digits, static_cast<size_t>(n));
    completed.len = len + kMinRecord + static_cast<uint32_t>(n);
    completed.count = count + 1;
    // From here on t points into completed, which has to stay in scope until unwrap_request has
    // returned. The same holds for built when no copy was needed.
    t = completed.buf;
    len = completed.len;
    count = completed.count;
  }
  UnwrapArgs a;
  a.session = session;
  a.unwrap_flags = 1;
  a.mechanism = mechanism;
  a.common_flag = kFixedCommonFlag;
  a.iv = iv;
  a.iv_len = iv ? kKwIvLen : 0;
  a.wrapped = wrapped;
  a.wrapped_len = wrapped_len;
  a.tmpl = t;
  a.tmpl_len = len;
  a.count = count;
  a.unwrapping_key = unwrapping_key;
  a.handle = handle;
  a.reqid = reqid;
  return unwrap_request(a, nullptr);
}

// --- unwrap with a template built from arguments ------------------------------------------------------

uint32_t VqxUnwrapCommon(UnwrapKeyRecord* rec) { return unwrap_built(rec); }

// Prepares the record, then runs the common request. The IV length is taken from the mechanism and
// extractable is forced to 1, and both changes are made in the caller's record. VqxUnwrapCommon
// uses these fields as the caller set them.
uint32_t VqxUnwrap(UnwrapKeyRecord* rec) {
  if (!rec) {
    vorlin::diag(" Invalid Arguments ");
    return ERR_INVALID_INPUT;
  }
  rec->iv_len = get_key_wrap_iv_len(rec->mechanism);
  rec->params.extractable = 1;
  // unwrap_built does not make this check, so it has to happen here. Vqx2ImportKey7 does the same
  // for its arguments.
  if (validate_usekey_mvalue(rec->params.use_key_m_value, static_cast<uint8_t>(rec->params.m_value), 0)) {
    return ERR_INVALID_INPUT;
  }
  return unwrap_built(rec);
}

// The shortest form, with extractable 1. The calls from Vqx2ImportKey to Vqx2ImportKey7 all come
// down to import_member and differ in the arguments they offer.
uint32_t Vqx2ImportKey(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                       uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                       uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                       uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                       uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                       uint64_t unwrapping_key, uint64_t* handle) {
  return Vqx2ImportKey4(session, key_type, unwrap_flags, wrapped, wrapped_len, crt_len, public_exponent,
                        modulus_bits, curve, sessions, session_count, users, user_count, id, id_len, label, label_len,
                        iv, mechanism, token, unwrapping_key, handle, nullptr, nullptr, 1);
}

// Adds key data to Vqx2ImportKey. It goes through Vqx2ImportKey6 with m_value 0, without extended
// inputs and without a request number.
uint32_t Vqx2ImportKey2(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                        uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                        uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                        uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                        uint64_t unwrapping_key, uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len) {
  return Vqx2ImportKey6(session, key_type, unwrap_flags, mechanism, iv, wrapped, wrapped_len, crt_len,
                        public_exponent, modulus_bits, curve, sessions, session_count, users, user_count, 0, id,
                        id_len, label, label_len, token, nullptr, unwrapping_key, handle, key_data, key_data_len,
                        nullptr, nullptr, nullptr);
}

uint32_t Vqx2ImportKey3(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                        uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                        uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                        uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                        uint64_t unwrapping_key, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len) {
  return Vqx2ImportKey4(session, key_type, unwrap_flags, wrapped, wrapped_len, crt_len, public_exponent,
                        modulus_bits, curve, sessions, session_count, users, user_count, id, id_len, label, label_len,
                        iv, mechanism, token, unwrapping_key, handle, attestation, attestation_len, 1);
}

// The variant in which the caller chooses extractable. The m-value fields, the extended inputs,
// key data and the request number keep their ImportArgs defaults.
uint32_t Vqx2ImportKey4(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped,
                        uint32_t wrapped_len, uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits,
                        uint32_t curve, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                        uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
                        uint64_t unwrapping_key, uint64_t* handle, uint8_t* attestation, uint32_t* attestation_len,
                        uint8_t extractable) {
  ImportArgs a;
  a.session = session; a.key_type = key_type; a.unwrap_flags = unwrap_flags; a.wrapped = wrapped;
  a.wrapped_len = wrapped_len; a.crt_len = crt_len; a.public_exponent = public_exponent;
  a.modulus_bits = modulus_bits; a.curve = curve; a.sessions = sessions; a.session_count = session_count;
  a.users = users; a.user_count = user_count; a.id = id; a.id_len = id_len; a.label = label;
  a.label_len = label_len; a.iv = iv; a.mechanism = mechanism; a.token = token;
  a.unwrapping_key = unwrapping_key; a.handle = handle; a.attestation = attestation;
  a.attestation_len = attestation_len; a.extractable = extractable;
  return import_member(a);
}

// Vqx2ImportKey6 with m_value fixed to 0; the extended inputs and the request number are passed
// through.
uint32_t Vqx2ImportKey5(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, uint32_t mechanism,
                        const uint8_t* iv, const uint8_t* wrapped, uint32_t wrapped_len, uint32_t crt_len,
                        uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
                        uint8_t session_count, const uint16_t* users, uint8_t user_count, const uint8_t* id,
                        uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token,
                        const template_ext_params* ext, uint64_t unwrapping_key, uint64_t* handle,
                        uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation, uint32_t* attestation_len,
                        uint32_t* reqid) {
  return Vqx2ImportKey6(session, key_type, unwrap_flags, mechanism, iv, wrapped, wrapped_len, crt_len,
                        public_exponent, modulus_bits, curve, sessions, session_count, users, user_count, 0, id,
                        id_len, label, label_len, token, ext, unwrapping_key, handle, key_data, key_data_len,
                        attestation, attestation_len, reqid);
}

uint32_t Vqx2ImportKey6(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, uint32_t mechanism,
                        const uint8_t* iv, const uint8_t* wrapped, uint32_t wrapped_len, uint32_t crt_len,
                        uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
                        uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value,
                        const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token,
                        const template_ext_params* ext, uint64_t unwrapping_key, uint64_t* handle,
                        uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation, uint32_t* attestation_len,
                        uint32_t* reqid) {
  ImportArgs a;
  a.session = session; a.key_type = key_type; a.unwrap_flags = unwrap_flags; a.mechanism = mechanism; a.iv = iv;
  a.wrapped = wrapped; a.wrapped_len = wrapped_len; a.crt_len = crt_len; a.public_exponent = public_exponent;
  a.modulus_bits = modulus_bits; a.curve = curve; a.sessions = sessions; a.session_count = session_count;
  a.users = users; a.user_count = user_count; a.m_value = m_value;
  // One number fills both m-value fields, narrowed to 8 bits for this one. Vqx2ImportKey7 takes
  // the two separately.
  a.use_key_m_value = static_cast<uint8_t>(m_value); a.id = id; a.id_len = id_len; a.label = label;
  a.label_len = label_len; a.token = token; a.ext = ext; a.unwrapping_key = unwrapping_key; a.handle = handle;
  a.key_data = key_data; a.key_data_len = key_data_len; a.attestation = attestation;
  a.attestation_len = attestation_len; a.reqid = reqid;
  return import_member(a);
}

uint32_t Vqx2ImportKey7(uint32_t session, uint32_t key_type, uint32_t unwrap_flags, uint32_t mechanism,
                        const uint8_t* iv, const uint8_t* wrapped, uint32_t wrapped_len, uint32_t crt_len,
                        uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
                        uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value,
                        uint8_t use_key_m_value, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                        uint32_t label_len, uint8_t token, const template_ext_params* ext, uint64_t unwrapping_key,
                        uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                        uint32_t* attestation_len, uint32_t* reqid) {
  // The two m-values are independent arguments here, unlike in Vqx2ImportKey6, so the pair is
  // checked before the record is filled.
  if (validate_usekey_mvalue(use_key_m_value, static_cast<uint8_t>(m_value), 0)) return ERR_INVALID_INPUT;
  ImportArgs a;
  a.session = session; a.key_type = key_type; a.unwrap_flags = unwrap_flags; a.mechanism = mechanism; a.iv = iv;
  a.wrapped = wrapped; a.wrapped_len = wrapped_len; a.crt_len = crt_len; a.public_exponent = public_exponent;
  a.modulus_bits = modulus_bits; a.curve = curve; a.sessions = sessions; a.session_count = session_count;
  a.users = users; a.user_count = user_count; a.m_value = m_value; a.use_key_m_value = use_key_m_value;
  a.id = id; a.id_len = id_len; a.label = label; a.label_len = label_len; a.token = token; a.ext = ext;
  a.unwrapping_key = unwrapping_key; a.handle = handle; a.key_data = key_data; a.key_data_len = key_data_len;
  a.attestation = attestation; a.attestation_len = attestation_len; a.reqid = reqid;
  return import_member(a);
}

// The four fixed importers fill in what describes their kind of key and leave mechanism, IV, flags
// and token to fixed_import. For RSA that is the CRT length and the public exponent, while
// modulus_bits stays 0.
uint32_t Vqx2ImportRSAPrivateKey(uint32_t session, uint32_t, uint32_t, uint64_t unwrapping_key,
                                 const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                 uint32_t label_len, uint32_t crt_len, uint32_t public_exponent, uint64_t* handle) {
  ImportArgs a;
  a.session = session; a.key_type = KEY_TYPE_RSA; a.unwrapping_key = unwrapping_key; a.wrapped = wrapped;
  a.wrapped_len = wrapped_len; a.label = label; a.label_len = label_len; a.crt_len = crt_len;
  a.public_exponent = public_exponent; a.handle = handle;
  return fixed_import(a);
}

// A DSA key is described by its modulus bits; the CRT length and public exponent stay 0.
uint32_t Vqx2ImportDSAPrivateKey(uint32_t session, uint32_t, uint32_t, uint64_t unwrapping_key,
                                 const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                 uint32_t label_len, uint32_t modulus_bits, uint64_t* handle) {
  ImportArgs a;
  a.session = session; a.key_type = KEY_TYPE_DSA; a.unwrapping_key = unwrapping_key; a.wrapped = wrapped;
  a.wrapped_len = wrapped_len; a.label = label; a.label_len = label_len; a.modulus_bits = modulus_bits;
  a.handle = handle;
  return fixed_import(a);
}

// An EC key is described by its curve alone, and modulus_bits stays 0.
uint32_t Vqx2ImportECDSAPrivateKey(uint32_t session, uint32_t, uint32_t, uint64_t unwrapping_key,
                                   const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                   uint32_t label_len, uint32_t curve, uint64_t* handle) {
  ImportArgs a;
  a.session = session; a.key_type = KEY_TYPE_EC; a.unwrapping_key = unwrapping_key; a.wrapped = wrapped;
  a.wrapped_len = wrapped_len; a.label = label; a.label_len = label_len; a.curve = curve; a.handle = handle;
  return fixed_import(a);
}

// The key type comes from the caller and is judged in unwrap_built, which refuses types outside
// its list. The value length given to the template is the wrapped length, as set in import_params.
uint32_t Vqx2ImportSymmetricKey(uint32_t session, uint32_t, uint32_t, uint64_t unwrapping_key, uint32_t key_type,
                                const uint8_t* wrapped, uint32_t wrapped_len, const uint8_t* label,
                                uint32_t label_len, uint64_t* handle) {
  ImportArgs a;
  a.session = session; a.key_type = key_type; a.unwrapping_key = unwrapping_key; a.wrapped = wrapped;
  a.wrapped_len = wrapped_len; a.label = label; a.label_len = label_len; a.handle = handle;
  return fixed_import(a);
}

uint32_t Vqx2ImportKey4WithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t unwrap_flags, const uint8_t* wrapped, uint32_t wrapped_len,
    uint32_t crt_len, uint32_t public_exponent, uint32_t modulus_bits, uint32_t curve, const uint32_t* sessions,
    uint8_t session_count, const uint16_t* users, uint8_t user_count, const uint8_t* id, uint32_t id_len,
    const uint8_t* label, uint32_t label_len, const uint8_t* iv, uint32_t mechanism, uint8_t token,
    uint64_t unwrapping_key, uint64_t* handle, uint8_t*, uint32_t*, uint32_t, const uint8_t* key_attributes,
    const uint32_t* key_attributes_len) {
  if (!wrapped || !handle) return ERR_INVALID_INPUT;
  uint32_t key_class = VORLIN_CLASS_NOT_GIVEN;
  // A type outside the list keeps VORLIN_CLASS_NOT_GIVEN and is left for the template builder to
  // judge, whereas unwrap_built refuses it outright.
  switch (key_type) {
    case KEY_TYPE_GENERIC_SECRET: case KEY_TYPE_RC4: case KEY_TYPE_DES3: case KEY_TYPE_AES: key_class = kClassSecret; break;
    case KEY_TYPE_RSA: case KEY_TYPE_DSA: case KEY_TYPE_EC: key_class = kClassPrivate; break;
    default: break;
  }
  BuiltTemplate t;
  // The builder returns its code and the buffer separately, so both are tested: a failure code is
  // passed on, and success without a buffer becomes ERR_SET_TEMPLATE. wrapped_len is given as the
  // value length, as in import_params.
  const uint32_t rc = SetTemplate3WithKeyAttributes(
      0, TEMPLATE_OP_UNWRAP, key_class, key_type, token, sessions, session_count, users, user_count, 0, id, id_len,
      label, label_len, nullptr, 0, wrapped_len, modulus_bits, nullptr, crt_len, public_exponent, curve, 0, nullptr, 0,
      nullptr, nullptr, &t.len, &t.count, key_attributes, key_attributes_len, &t.buf);
  if (rc) return rc;
  if (!t) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  if (const uint32_t vr = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_UNWRAP)) return vr;
  return Vqx2UnwrapWithTemplateCommon(session, unwrap_flags, mechanism, kFixedCommonFlag, iv,
                                      get_key_wrap_iv_len(mechanism), wrapped, wrapped_len, t.buf, t.len, t.count,
                                      unwrapping_key, handle, nullptr, nullptr, nullptr, nullptr, nullptr, token,
                                      nullptr);
}

// --- host buffers -----------------------------------------------------------------------------------

uint32_t Vqx2AesWrapUnwrapBufferCommon(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                       uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction,
                                       uint32_t mechanism, uint32_t, packet_info* pinfo) {
  // Sends one host buffer through the HSM's key wrap, direction 1 wrapping and 0 unwrapping.
  // Wrapped data consists of 8-byte blocks, so an unwrap input of another length is refused; a
  // wrap input is not held to that here. An output buffer needs out_len to state its capacity.
  if (!input || input_len == 0 || input_len > VORLIN_MAX_WRAPPED_LEN || direction > 1 ||
      (direction == 0 && input_len % 8 != 0) || (out && !out_len)) {
    return ERR_INVALID_INPUT;
  }
  // Zero is the one IV value accepted for the padded form, so calls fixed to this mechanism work
  // only with iv_value 0.
  if (mechanism == VORLIN_MECH_AES_KEY_WRAP_PAD && iv_value != 0) {
    vorlin::diag("IV should not be passed for AES_WRAP_PAD");
    return ERR_INVALID_INPUT;
  }
  uint8_t cmd[VORLIN_HOST_BUFFER_COMMAND_SIZE] = {};
  uint8_t head[RESPONSE_HEADER_SIZE] = {};
  put_be32(cmd + 8, mechanism);
  put_be32(cmd + 12, session);
  put_be64(cmd + 24, key);
  put_be32(cmd + 32, direction);
  put_be32(cmd + 36, input_len);
  put_be64(cmd + 40, iv_value);
  Request r(QD_NIST_AES_WRAP_UNWRAP2);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = key;
  r.in(cmd, sizeof cmd);
  r.in(input, input_len);
  r.data_len(input_len + sizeof cmd);
  r.out(head, sizeof head);
  uint32_t total_out = sizeof head;
  if (out) {
    r.out(out, *out_len);
    total_out += *out_len;
  }
  r.reply_len(total_out);
  const uint32_t rc = r.send(pinfo);
  // With pinfo the head is not evaluated, so *out_len still holds the capacity and not the output
  // length.
  if (pinfo) return rc;
  const uint32_t res = full_chain(rc, r, head);
  // The reply states the output length in ulBufferSize.
  if (res == 0 && out_len) *out_len = get_be32(head + 12);
  return res;
}

uint32_t Vqx2AesWrapUnwrapBufferPad(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                    uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction, uint32_t,
                                    uint32_t mechanism) {
  // Adds to Vqx2AesWrapUnwrapBufferCommon the size calculation, the test that the key may encrypt
  // or decrypt, and the padding of the PKCS7 form. A null or too small out gives
  // ERR_BUFFER_TOO_SMALL with the needed size in *out_len, so a first call can be used to ask for
  // the size.
  if (!out_len || !input) return ERR_INVALID_INPUT;
  const bool plain_kw = mechanism == VORLIN_MECH_AES_KEY_WRAP || mechanism == VORLIN_MECH_AES_KEY_WRAP_PKCS7;
  if (direction == 0 && input_len < 8) {
    vorlin::diag("\n\tError: Invalid input to Unwrap");
    // For other mechanisms the same short input is refused a few lines further down by
    // getAESWrapUnwrapOutputlen.
    if (plain_kw) return ERR_INVALID_INPUT;
  }
  uint32_t expected = 0;
  if (plain_kw) {
    if (direction > 1) {
      vorlin::diag("invalid flag type passed %d\n", direction);
      return ERR_INVALID_INPUT;
    }
    // These two forms add or remove just the 8-byte integrity block, so 16 bytes give 24. The
    // padding of a PKCS7 wrap is added to expected further down.
    expected = direction == 0 ? input_len - 8 : input_len + 8;
  } else if (const uint32_t rc = getAESWrapUnwrapOutputlen(direction, input_len, &expected, 0)) {
    return rc;
  }
  if (direction == 0) {
    if (input_len % 8 != 0) return ERR_INVALID_INPUT;
    // The import key handle is exempt from the attribute query. Other keys must have the decrypt
    // attribute set before they may unwrap.
    if (key != VORLIN_IMPORT_KEY_HANDLE) {
      uint8_t flag[4] = {};
      uint32_t flag_len = sizeof flag;
      const uint32_t rc = Vqx2GetAttribute3(session, key, OBJ_ATTR_DECRYPT, 0, flag, &flag_len, nullptr, nullptr, nullptr);
      if (rc) {
        vorlin::diag("Failed to get OBJ_ATTR_DECRYPT attribute");
        return rc;
      }
      // The attribute arrives as text, so a set flag is the single character '1' and not the
      // number 1.
      if (flag_len != 1 || flag[0] != '1') {
        vorlin::diag("Error: Decrypt flag is not set for unwrapping key %llu \n", static_cast<unsigned long long>(key));
        return RET_UNWRAPPING_KEY_INVALID;
      }
    }
    // For the PKCS7 form expected still includes the padding, so the buffer has to be up to 8
    // bytes larger than the data finally returned.
    if (!out || *out_len < expected) {
      *out_len = expected;
      return ERR_BUFFER_TOO_SMALL;
    }
    const uint32_t rc = Vqx2AesWrapUnwrapBufferCommon(session, key, input, input_len, iv_value, out, out_len, 0,
                                                      mechanism, 0, nullptr);
    // PKCS7 padding is checked and removed on the host after the request, which is why out is
    // passed together with a pointer to its length.
    if (rc == 0 && mechanism == VORLIN_MECH_AES_KEY_WRAP_PKCS7 && verify_and_remove_aes_padding(out, out_len) != 0) {
      // The padding is wrong: nothing of the output is handed back.
      OPENSSL_cleanse(out, expected);
      *out_len = 0;
      return RET_INVALID_INPUT;
    }
    return rc;
  }
  // Wrapping asks for the encrypt attribute, as unwrapping asks for decrypt above, with the same
  // exemption for the import key handle.
  if (key != VORLIN_IMPORT_KEY_HANDLE) {
    uint8_t flag[4] = {};
    uint32_t flag_len = sizeof flag;
    const uint32_t rc = Vqx2GetAttribute3(session, key, OBJ_ATTR_ENCRYPT, 0, flag, &flag_len, nullptr, nullptr, nullptr);
    if (rc) {
      vorlin::diag("Failed to get OBJ_ATTR_ENCRYPT attribute");
      return rc;
    }
    if (flag_len != 1 || flag[0] != '1') {
      vorlin::diag("Error: Encrypt attribute is not set for wrapping key %llu\n", static_cast<unsigned long long>(key));
      return RET_WRAPPING_KEY_INVALID;
    }
  }
  // These forms need no change to the input, so the caller's buffer is sent directly. The PKCS7
  // form goes on below with a padded copy.
  if (mechanism != VORLIN_MECH_AES_KEY_WRAP_PKCS7) {
    if (!out || *out_len < expected) {
      *out_len = expected;
      return ERR_BUFFER_TOO_SMALL;
    }
    return Vqx2AesWrapUnwrapBufferCommon(session, key, input, input_len, iv_value, out, out_len, 1, mechanism, 0,
                                         nullptr);
  }
  // The padding runs from 1 to 8 bytes. A 16-byte input gets a full block of 8, so expected is 24
  // + 8 = 32; a 20-byte input gets 4, so it is 28 + 4 = 32.
  const uint32_t k = 8 - input_len % 8;
  expected += k;
  // The padding must lie directly behind the data, and input is const and ends there, hence the
  // copy.
  uint8_t* padded = static_cast<uint8_t*>(std::calloc(uint64_t{input_len} + k, 1));
  if (!padded) {
    vorlin::diag("%s memory allocation failed\n", "Vqx2AesWrapUnwrapBufferPad");
    return ERR_MEMORY_ALLOC_FAILURE;
  }
  std::memcpy(padded, input, input_len);
  add_padding(padded + input_len, k);
  uint32_t rc = 0;
  if (!out || *out_len < expected) {
    *out_len = expected;
    rc = ERR_BUFFER_TOO_SMALL;
  } else {
    rc = Vqx2AesWrapUnwrapBufferCommon(session, key, padded, input_len + k, iv_value, out, out_len, 1,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7, 0, nullptr);
  }
  // The copy holds the data to be wrapped in plain form, so it is wiped before release. The
  // branches above set rc instead of returning, so that the too-small case comes through here as
  // well.
  cleanse_free(padded, uint64_t{input_len} + k);
  return rc;
}

// There is no length argument, so out must hold the computed size: 32 bytes for wrapping 20, 24
// for unwrapping 32. The length written is not handed back, and the key's attributes are not
// queried on this path.
uint32_t Vqx2AesWrapUnwrapBuffer(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                 uint64_t iv_value, uint8_t* out, uint8_t direction) {
  uint32_t expected = 0;
  if (const uint32_t rc = getAESWrapUnwrapOutputlen(direction, input_len, &expected, 0)) return rc;
  return Vqx2AesWrapUnwrapBufferCommon(session, key, input, input_len, iv_value, out, &expected, direction,
                                       VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr);
}

uint32_t Vqx2AesWrapUnwrapBuffer2(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                  uint64_t iv_value, uint8_t* out, uint8_t direction, uint32_t) {
  return Vqx2AesWrapUnwrapBuffer(session, key, input, input_len, iv_value, out, direction);
}

// Fixed to the padded key wrap, so iv_value has to be 0. Unlike Vqx2AesWrapUnwrapBuffer it reports
// the length and tests the key's attributes.
uint32_t Vqx2AesWrapUnwrapBuffer3(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                  uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction, uint32_t) {
  return Vqx2AesWrapUnwrapBufferPad(session, key, input, input_len, iv_value, out, out_len, direction, 0,
                                    VORLIN_MECH_AES_KEY_WRAP_PAD);
}

// Accepts the three key wrap mechanisms; a different one is refused before the key's attributes
// are queried.
uint32_t Vqx2AesWrapUnwrapBuffer4(uint32_t session, uint64_t key, const uint8_t* input, uint32_t input_len,
                                  uint64_t iv_value, uint8_t* out, uint32_t* out_len, uint8_t direction,
                                  uint32_t mechanism, uint32_t) {
  if (!is_kw(mechanism)) return ERR_INVALID_INPUT;
  return Vqx2AesWrapUnwrapBufferPad(session, key, input, input_len, iv_value, out, out_len, direction, 0, mechanism);
}

namespace {
uint32_t host_key(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out, uint32_t* out_len,
                  uint64_t key, uint32_t mechanism, const uint8_t* iv, uint8_t direction, bool kw_pad_only) {
  // A null IV is refused here and not replaced by zeros. Its 8 bytes are read further down, so the
  // buffer must be at least that long.
  if (!iv) return RET_INVALID_INPUT;
  // Vqx2ImportWrapKey and Vqx2ExportUnwrapKey set kw_pad_only, which shuts out the form without
  // padding.
  if (kw_pad_only && mechanism != VORLIN_MECH_AES_KEY_WRAP_PAD && mechanism != VORLIN_MECH_AES_KEY_WRAP_PKCS7) {
    return ERR_INVALID_INPUT;
  }
  // The IV's bytes travel as they lie in memory.
  return Vqx2AesWrapUnwrapBufferPad(session, key, input, input_len, get_be64(iv), out, out_len, direction, 0,
                                    mechanism);
}
}  // namespace

// Direction 1 with no narrowing of the mechanism at this level. The key argument is the wrapping
// key, and input is the data to be wrapped.
uint32_t Vqx2WrapHostKey2(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                          uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t) {
  return host_key(session, input, input_len, out, out_len, key, mechanism, iv, 1, false);
}

uint32_t Vqx2UnWrapHostKey2(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                            uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t) {
  return host_key(session, input, input_len, out, out_len, key, mechanism, iv, 0, false);
}

// Wraps like Vqx2WrapHostKey2, but for the two padding mechanisms alone.
uint32_t Vqx2ImportWrapKey(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                           uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t) {
  return host_key(session, input, input_len, out, out_len, key, mechanism, iv, 1, true);
}

// Unwraps like Vqx2UnWrapHostKey2, but for the two padding mechanisms alone.
uint32_t Vqx2ExportUnwrapKey(uint32_t session, const uint8_t* input, uint32_t input_len, uint8_t* out,
                             uint32_t* out_len, uint64_t key, uint32_t mechanism, const uint8_t* iv, uint32_t) {
  return host_key(session, input, input_len, out, out_len, key, mechanism, iv, 0, true);
}

// --- public keys ------------------------------------------------------------------------------------

uint32_t Vqx2ExportPublicKey2(uint32_t session, uint64_t key, uint8_t* out, uint32_t* out_len, uint32_t,
                              packet_info* pinfo) {
  // A null out asks for the length alone. out_len is needed in both cases: it gives the capacity
  // and receives the length stated in the reply.
  if (!out_len) return ERR_INVALID_INPUT;
  uint8_t cmd[VORLIN_EXPORT_PUB_KEY_COMMAND_SIZE] = {};
  uint8_t head[RESPONSE_HEADER_SIZE] = {};
  uint8_t extra[1] = {};
  session_header(cmd, session);
  put_be64(cmd + 24, key);
  Request r(QD_EXPORT_PUB_KEY);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = key;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, sizeof head);
  if (out) {
    r.out(out, *out_len);
    r.out(extra, sizeof extra);
    // The 17 counts the response header and the one byte that follows the key; that byte goes into
    // extra, so out receives nothing but the key's part. For a 500-byte buffer the reply length is
    // 517.
    r.reply_len(*out_len + 17);
  } else {
    r.reply_len(sizeof head);
  }
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  const uint32_t res = full_chain(rc, r, head);
  // Same condition as in finish_wrap: the length field counts on success and on RET_RESULT_SIZE,
  // provided the send and the status were both 0. It lies at offset 12 in this reply, not at 16.
  if ((res == 0 || res == RET_RESULT_SIZE) && rc == 0 && r.status() == 0) *out_len = get_be32(head + 12);
  return res;
}

uint32_t Vqx2ExportPublicKey(uint32_t session, uint64_t key, uint8_t* out, uint32_t* out_len, packet_info* pinfo) {
  return Vqx2ExportPublicKey2(session, key, out, out_len, 0, pinfo);
}

uint32_t Vqx2ExportRSAPublicKeyPlain(uint32_t session, uint64_t key, uint8_t* modulus, uint32_t* modulus_len,
                                     uint8_t* exponent) {
  // Two attribute reads, the exponent first; if that fails, the modulus is not asked for. exponent
  // must have room for 4 bytes, and the length actually returned for it is not passed on.
  // modulus_len is handed to the second read for the modulus.
  if (!modulus_len || !exponent) return ERR_INVALID_INPUT;
  uint32_t exponent_len = 4;
  if (const uint32_t rc = Vqx2GetAttribute(session, key, OBJ_ATTR_PUBLIC_EXPONENT, exponent, &exponent_len)) {
    return rc;
  }
  return Vqx2GetAttribute(session, key, OBJ_ATTR_MODULUS, modulus, modulus_len);
}

// --- carried templates ------------------------------------------------------------------------------

const uint8_t* get_attribute_template(const uint8_t* t, uint32_t type, uint32_t len) {
  if (!t) {
    vorlin::diag("%s %d pTemplate is NULL\n", "get_attribute_template", __LINE__);
    return nullptr;
  }
  auto rec = tmpl::find_first(std::span<const uint8_t>(t, len), type);
  if (!rec) return nullptr;
  // Steps back from the value to the start of its record, so the result can be given to code that
  // walks records. The pointer lies inside t and is valid only as long as that buffer is.
  return rec->value.data() - VORLIN_RECORD_HEADER_SIZE;
}

// Checks type and size of one record, and its value where the rule needs it. The list of types is
// closed: a type without a case is refused, and through validateWrappedKeyTemplate a single such
// record makes the whole carried template unusable.
uint32_t checkValidAttribute(const uint8_t* record, uint32_t record_len) {
  if (!record || record_len < VORLIN_RECORD_HEADER_SIZE) return ERR_INVALID_INPUT;
  tmpl::RecordWalker w(std::span<const uint8_t>(record, record_len), 1);
  tmpl::Record r;
  if (w.next(r) != tmpl::RecordWalker::Step::Record) return ERR_INVALID_INPUT;
  const uint32_t n = r.size;
  switch (r.type) {
    case OBJ_ATTR_CLASS: {
      if (n != 1) return ERR_INVALID_INPUT;
      // The class is one text digit, so the characters '3' and '4' pass and a raw byte 3 does not.
      const long v = value_as(r, 16);
      return v == 3 || v == 4 ? 0 : ERR_INVALID_INPUT;
    }
    case OBJ_ATTR_TOKEN: case OBJ_ATTR_PRIVATE: case OBJ_ATTR_SENSITIVE: case OBJ_ATTR_ENCRYPT:
    case OBJ_ATTR_DECRYPT: case OBJ_ATTR_WRAP: case OBJ_ATTR_UNWRAP: case OBJ_ATTR_SIGN:
      return n == 1 ? 0 : ERR_INVALID_INPUT;
    case OBJ_ATTR_LABEL: case OBJ_ATTR_ID:
      return n >= 1 && n <= 128 ? 0 : ERR_INVALID_INPUT;
    case OBJ_ATTR_KEY_TYPE:
      return n == 1 || n == 2 ? 0 : ERR_INVALID_INPUT;
    case OBJ_ATTR_MODULUS_BITS:
      // One to four bytes pass without a look at the content. Five pass only if the text reads as
      // hexadecimal FFFF, for example FFFF followed by a zero byte, at which strtol stops.
      if (n >= 1 && n <= 4) return 0;
      return n == 5 && value_as(r, 16) == 0xFFFF ? 0 : ERR_INVALID_INPUT;
    case OBJ_ATTR_PUBLIC_EXPONENT:
      return n == 4 ? 0 : ERR_INVALID_INPUT;
    case OBJ_ATTR_ACCESS:
      return n == 2 ? 0 : ERR_INVALID_INPUT;
    case OBJ_ATTR_VALUE_LEN: case OBJ_ATTR_VENDOR_DEFINED:
      return n != 0 ? 0 : ERR_INVALID_INPUT;
    default:
      return ERR_INVALID_INPUT;
  }
}

uint32_t validateWrappedKeyTemplate(const uint8_t* t, uint32_t len, uint32_t count) {
  // The template is accepted if the walk succeeds, the records pass checkValidAttribute and their
  // number equals count exactly. An empty template or a count of 0 is refused at once.
  if (!t || len == 0 || len > kMaxTemplate || count == 0) return ERR_INVALID_INPUT;
  bool bad = false;
  auto walked = tmpl::for_each_record(tmpl::RecordWalker(std::span<const uint8_t>(t, len)), [&](const tmpl::Record& r) {
    // r.value points behind the record's header, so the header length is taken off again to hand
    // over the complete record.
    const uint8_t* start = r.value.data() - VORLIN_RECORD_HEADER_SIZE;
    if (checkValidAttribute(start, VORLIN_RECORD_HEADER_SIZE + r.size) != 0) bad = true;
    // Returning false ends the walk at the first bad record. bad is then tested separately, so the
    // result does not depend on what a stopped walk reports.
    return !bad;
  });
  if (!walked || bad || *walked != count) return ERR_INVALID_INPUT;
  return 0;
}

// Splits an input that starts with a carried template. It returns the number of bytes taken by
// head and template, or 0 on refusal, and sets the outputs on success alone. The template is not
// copied: out_template points into input. The records must pass their check and include an id, and
// the token attribute is rewritten to the caller's choice.
uint32_t decodeTemplate(uint8_t* input, uint32_t input_len, uint8_t token, uint32_t mechanism, uint8_t** out_template,
                        uint32_t* out_len, uint32_t* out_count) {
  if (!input || !out_template || !out_len || !out_count || input_len < 9 || input_len > VORLIN_MAX_WRAPPED_LEN) {
    return 0;
  }
  const uint32_t count = get_le32(input);
  const uint32_t len = get_le32(input + 4);
  // At least one byte must follow the template, so a 200-byte template needs an input of 209 bytes
  // or more. The 64-bit sum keeps a huge len from wrapping round.
  if (uint64_t{len} + VORLIN_CARRIED_TEMPLATE_HEAD >= input_len) return 0;
  uint8_t* t = input + VORLIN_CARRIED_TEMPLATE_HEAD;
  if (validateWrappedKeyTemplate(t, len, count) != 0) return 0;
  // Length of the wrapped key itself. The cases below compare it with the lengths the mechanism
  // can produce; mechanisms without a case are not restricted here.
  const uint32_t part = input_len - len - VORLIN_CARRIED_TEMPLATE_HEAD;
  switch (mechanism) {
    case VORLIN_MECH_RSA_OAEP:
      // An RSA block of 1024 to 4096 bits in steps of 256 bits: 256 bytes pass, 250 do not.
      if (part < 128 || part > 512 || part % 32 != 0) return 0;
      break;
    case 310:
      if (part % 4 != 0) return 0;
      break;
    case VORLIN_MECH_RSA_AES_KEY_WRAP:
      // This form consists of an RSA block followed by the AES-wrapped key, so it must be longer
      // than the smallest block of 128 bytes, and the total must stay a multiple of 8.
      if (part <= 128 || part % 8 != 0) return 0;
      break;
    case VORLIN_MECH_AES_KEY_WRAP_PAD:
      if (part % 8 != 0) return 0;
      break;
    default:
      break;
  }
  const uint8_t value = token == 1 ? '1' : '0';
  // Writes into the caller's input. It runs before the id test, so a refusal there leaves the
  // token attribute already changed.
  if (UpdateAttribute(t, len, OBJ_ATTR_TOKEN, &value, 1) != 0) return 0;
  if (!tmpl::find_first(std::span<const uint8_t>(t, len), OBJ_ATTR_ID)) return 0;
  *out_template = t;
  *out_len = len;
  *out_count = count;
  return len + VORLIN_CARRIED_TEMPLATE_HEAD;
}

uint32_t Vqx2CreateUnwrapTemplate(uint32_t key_class, uint32_t key_type, uint8_t token, const uint16_t* users,
                                  uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value, const uint8_t* id,
                                  uint32_t id_len, const uint8_t* label, uint32_t label_len, uint32_t value_len,
                                  uint32_t modulus_bits, uint32_t public_exponent, uint32_t curve,
                                  uint8_t extractable, uint8_t* out, uint32_t* out_len, uint32_t* out_count) {
  // There is no capacity argument, and *out_len is output only, so out must have room for the
  // largest template, 4096 bytes.
  if (!out || !out_len || !out_count) return RET_INVALID_INPUT;
  BuiltTemplate t;
  // The CRT length is derived from the modulus as five values of half its size: for 2048 bits,
  // 2048 / 8 * 5 / 2 = 640 bytes. With modulus_bits 0 it is 0.
  t.buf = SetTemplate4(0, TEMPLATE_OP_UNWRAP, key_class, key_type, token, nullptr, 0, users, user_count, m_value,
                       use_key_m_value, id, id_len, label, label_len, nullptr, 0, value_len, modulus_bits, nullptr,
                       modulus_bits / 8 * 5 / 2, public_exponent, curve, 0, nullptr, 0, nullptr, extractable, nullptr,
                       &t.len, &t.count);
  // Both a failed build and a template above the limit end here, before out or the two counters
  // have been touched.
  if (!t || t.len > kMaxTemplate) return RET_INVALID_INPUT;
  std::memcpy(out, t.buf, t.len);
  *out_len = t.len;
  *out_count = t.count;
  return 0;
}

}  // extern "C"
