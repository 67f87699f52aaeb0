// Key generation and object creation: secret keys, key pairs, public keys from their parts,
// password-based keys, split keys, and the helpers they share.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "attr_template.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin_keys_internal.h"
#include "diag.h"

namespace vorlin::detail {

// True when the whole label is one of two reserved words, in any letter case: "Public" matches,
// "public2" does not. The length is cut at the first zero byte, so "public" passed with length 6
// or with length 7 including its terminator gives the same answer. A null label is not reserved.
bool is_reserved_label(const uint8_t* label, uint32_t len) {
  if (!label) return false;
  const size_t n = strnlen(reinterpret_cast<const char*>(label), len);
  auto equals = [&](const char* word) {
    return n == std::strlen(word) && strncasecmp(reinterpret_cast<const char*>(label), word, n) == 0;
  };
  return equals("public") || equals("private");
}

// Leaves in token_op() whether the template describes a token object. The create, password-based
// and split requests call it before they send; a null template leaves the previous value standing.
void record_token_op(uint32_t template_len, const uint8_t* tmpl) {
  if (!tmpl) return;
  token_op() = is_token_template(template_len, tmpl) ? 1 : 0;
}

}  // namespace vorlin::detail

namespace {

using namespace vorlin::detail;
namespace tmpl = vorlin::tmpl;

// Session header plus the 4-byte mechanism at byte 20.
constexpr uint32_t kGenerateCommand = 24;
// The generation command's 24 bytes plus two 16-bit size halves at bytes 24 and 26.
constexpr uint32_t kPairCommand = 28;
constexpr uint32_t kWrapHeader = 8;
constexpr uint32_t kPairTimeout = 1080;
constexpr uint32_t kSplitCommand = 448;
// A 24-byte head followed by room for 50 handles of 8 bytes: 24 + 8 * 50 = 424.
constexpr uint32_t kSplitReply = 424;
// Inclusive upper bound: 10000 passes, 10001 is refused.
constexpr uint32_t kMaxPbeIterations = 10000;
// Marks a one-byte field as not set where 0 and 1 are both real answers. Code that needs a real
// answer has to replace or refuse it, as the key-pair check on token does.
constexpr uint8_t kNotGiven8 = 0xFF;
// The curve number that the private-key defaults leave without a derive setting.
constexpr uint32_t kEd25519 = 1087;

// The mechanism of a secret key type (0 for types without one).
uint32_t secret_mechanism(uint32_t key_type) {
  // KEY_TYPE_DES has a size rule further down but no mechanism here, so it ends in the default
  // case; VqxGenerateKeyCommon turns it away before this lookup.
  switch (key_type) {
    case KEY_TYPE_GENERIC_SECRET: return VORLIN_MECH_GENERIC_SECRET_GEN;
    case KEY_TYPE_RC4: return VORLIN_MECH_RC4_GEN;
    case KEY_TYPE_DES3: return VORLIN_MECH_DES3_GEN;
    case KEY_TYPE_AES: return VORLIN_MECH_AES_GEN;
    default: return 0;
  }
}

// Mechanism of a key-pair type. The callers that take the type from a template or an argument read
// 0 as an unsupported type and return ERR_INVALID_INPUT.
uint32_t pair_mechanism(uint32_t key_type) {
  switch (key_type) {
    case KEY_TYPE_RSA: return VORLIN_MECH_RSA_KEY_PAIR;
    case KEY_TYPE_DSA: return VORLIN_MECH_DSA_KEY_PAIR;
    case KEY_TYPE_EC: return VORLIN_MECH_EC_KEY_PAIR;
    default: return 0;
  }
}

// What a direct-form request hands back from its reply.
struct Outputs {
  uint64_t* first = nullptr;   // new handle (the public one of a pair)
  uint64_t* second = nullptr;  // the private handle of a pair
  // Written only when the request described a key-data output and succeeded.
  uint32_t* key_data_len = nullptr;
  // Written even when the request failed.
  uint32_t* req_id = nullptr;
};

// After a direct send: request number, result by the full rule, and on success the handles the
// reply carries at bytes 16 and 24, and the key-data length the transport delivered.
uint32_t finish(uint32_t rc, const Request& r, const uint8_t* reply, int key_data_output, const Outputs& out) {
  // Stored before the result is examined, so a refused request can still be identified by its
  // number.
  if (out.req_id) *out.req_id = r.req_id();
  const uint32_t res = full_chain(rc, r, reply);
  // Past this point the reply's code is zero; on failure the caller's handle and length variables
  // are not touched.
  if (res != 0) return res;
  if (out.first) *out.first = get_be64(reply + 16);
  if (out.second) *out.second = get_be64(reply + 24);
  // key_data_output is an index into the descriptor's outputs. The size found there after the send
  // is what the transport delivered, not the capacity that was offered.
  if (out.key_data_len && key_data_output >= 0) *out.key_data_len = r.desc().outsize[key_data_output];
  return 0;
}

// The atomic generate-and-wrap part of a generation request (request flags bit 3).
struct WrapArgs {
  // The field order matters: callers fill this struct by position, and flags, mechanism and len
  // have the same type, so swapping them would still compile.
  uint32_t flags = 0;
  uint32_t mechanism = 0;
  uint32_t len = 0;
  const uint8_t* params = nullptr;
  uint8_t* wrapped_key = nullptr;
  uint32_t* wrapped_key_len = nullptr;
  uint8_t common_flag = 0;
  // Decides which branch generation_tail takes, and whether the remaining fields are looked at.
  bool atomic() const { return (flags & VORLIN_FLAG_ATOMIC_WRAP) != 0; }
  // A request without the atomic flag passes with null pointers throughout. With it, the length
  // pointer must be there because generation_tail reads through it, and parameters are needed only
  // when their length is not zero.
  bool usable() const { return !atomic() || (wrapped_key_len && (len == 0 || params)); }
};

// The part of a generation request after its templates: the wrap header and parameters with the
// wrapped-key output (atomic), or the key-data output when one is given; then the attestation.
// `base_len` is the input length without wrap data. Returns the key-data output's index (-1:
// none) and writes the command's first word and common flags.
int generation_tail(Request& r, uint8_t* cmd, uint32_t session, uint8_t* wrap_header, const WrapArgs& w,
                    uint32_t base_len, uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation) {
  // The command's first word starts as the caller's request flags; asking for key data replaces
  // it.
  uint32_t first = w.flags;
  uint32_t common = kGetNewAttrs4;
  // Reads the size of the first output, so the caller must have described the reply buffer before
  // calling.
  uint32_t total_out = r.desc().outsize[0];
  int key_data_output = -1;
  if (w.atomic()) {
    common |= w.common_flag;
    put_be32(wrap_header, w.mechanism);
    put_be32(wrap_header + 4, w.len);
    // Inputs go out in the order they are added, so the wrap header and its parameters follow the
    // templates the caller has already described.
    r.in(wrap_header, kWrapHeader);
    if (w.len) r.in(w.params, w.len);
    // With 136 bytes of command and template and 16 bytes of wrap parameters, the announced length
    // is 136 + 8 + 16 = 160.
    r.data_len(base_len + kWrapHeader + w.len);
    r.out(w.wrapped_key, *w.wrapped_key_len);
    // The capacity of the wrapped-key buffer counts towards the reply length announced at the end.
    total_out += *w.wrapped_key_len;
  } else {
    r.data_len(base_len);
    // Reached only without atomic wrapping: a request returns a wrapped key or key data, not both.
    // A buffer without a length, or a length without a buffer, asks for nothing.
    if (key_data && key_data_len) {
      first = VORLIN_FLAG_RETURN_KEY_DATA;
      // Taken before out() advances the count, so it is the index the key data is about to get: 1
      // when only the reply has been described so far.
      key_data_output = r.desc().outcnt;
      r.out(key_data, *key_data_len);
      total_out += *key_data_len;
    }
  }
  // The attestation is the last output, behind the wrapped key or key data, so it does not shift
  // the index returned to the caller.
  if (attestation) {
    r.desc().attest = 1;
    r.out(attestation, VORLIN_KEY_GEN_ATTEST_SIZE);
    total_out += VORLIN_KEY_GEN_ATTEST_SIZE;
  }
  // Written last because the first word and common flags are settled only now. The descriptor
  // holds the address of cmd, not its bytes, so filling it after it was added as an input works as
  // long as it happens before the send.
  session_header(cmd, session, first, common);
  r.reply_len(total_out);
  return key_data_output;
}

// Algorithms of the secret-key generation request (Vqx2GenerateKeyWithTemplateCommon).
uint32_t generate_request(uint32_t session, uint32_t mechanism, const uint8_t* tmpl_bytes, uint32_t len,
                          uint32_t count, uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                          const WrapArgs& w, packet_info* pinfo, const Outputs& out) {
  // usable() must be checked before generation_tail, which reads through the wrap pointers without
  // testing them.
  if (!tmpl_bytes || len == 0 || !w.usable()) return ERR_INVALID_INPUT;
  uint8_t cmd[kGenerateCommand] = {};
  uint8_t obj[kObjectHeader] = {};
  uint8_t wrap[kWrapHeader] = {};
  uint8_t reply[VORLIN_GENERATE_KEY_RESPONSE_SIZE] = {};
  // The record count and byte length of the template travel in a header of their own, in front of
  // the template.
  object_header(obj, count, len);
  Request r(QD_GENERATE_KEY);
  r.desc().sess_handle = masked(session);
  // Order of the request: command, object header, template, then whatever generation_tail adds.
  r.in(cmd, sizeof cmd);
  r.in(obj, sizeof obj);
  r.in(tmpl_bytes, len);
  r.out(reply, sizeof reply);
  // 36 is the 24-byte command plus 12 for the object header; a 100-byte template makes 136 bytes.
  const int key_data_output =
      generation_tail(r, cmd, session, wrap, w, len + 36, key_data, key_data_len, attestation);
  // The last four bytes of the 24-byte command, behind the session header that generation_tail
  // wrote.
  put_be32(cmd + 20, mechanism);
  const uint32_t rc = r.send(pinfo);
  // With a packet_info the caller gets the send result alone. The reply is not read, so the
  // variables in `out`, the request number included, are left as they were.
  if (pinfo) return rc;
  return finish(rc, r, reply, key_data_output, out);
}

// Algorithms of the key-pair request (Vqx2GenerateKeyPairWithTemplateCommon).
uint32_t pair_request(uint32_t session, uint32_t mechanism, const uint8_t* pub, uint32_t pub_len,
                      uint32_t pub_count, const uint8_t* priv, uint32_t priv_len, uint32_t priv_count,
                      uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation, packet_info* pinfo,
                      const WrapArgs& w, const Outputs& out) {
  // Both templates are required, and the wrap arguments must pass usable() before generation_tail
  // reads through them.
  if (!pub || !priv || pub_len == 0 || priv_len == 0 || !w.usable()) return ERR_INVALID_INPUT;
  uint8_t cmd[kPairCommand] = {};
  uint8_t pub_obj[kObjectHeader] = {}, priv_obj[kObjectHeader] = {};
  uint8_t wrap[kWrapHeader] = {};
  uint8_t reply[VORLIN_GENERATE_KEY_PAIR_RESPONSE_SIZE] = {};
  // Each template has its own header with its own count and length, placed directly in front of
  // it.
  object_header(pub_obj, pub_count, pub_len);
  object_header(priv_obj, priv_count, priv_len);
  Request r(QD_GENERATE_KEY_PAIR);
  r.desc().sess_handle = masked(session);
  // Replaces the 120 seconds the Request constructor set; the other generation and creation
  // requests here keep that default.
  r.desc().timeout = kPairTimeout;
  // Order of the request: command, public header and template, private header and template, then
  // the tail.
  r.in(cmd, sizeof cmd);
  r.in(pub_obj, sizeof pub_obj);
  r.in(pub, pub_len);
  r.in(priv_obj, sizeof priv_obj);
  r.in(priv, priv_len);
  r.out(reply, sizeof reply);
  // 52 is the 28-byte command plus two object headers of 12. Templates of 80 and 90 bytes give
  // 222.
  const int key_data_output =
      generation_tail(r, cmd, session, wrap, w, pub_len + priv_len + 52, key_data, key_data_len, attestation);
  put_be32(cmd + 20, mechanism);
  // The upper halves of the two templates' obj_size.
  put_be16(cmd + 24, static_cast<uint16_t>((uint64_t{pub_len} + kObjectHeader) >> 16));
  // The sum is made in 64 bits so that it cannot wrap. A private template of 65524 bytes plus the
  // 12-byte header is 65536 and gives 1 here; one byte less gives 0.
  put_be16(cmd + 26, static_cast<uint16_t>((uint64_t{priv_len} + kObjectHeader) >> 16));
  const uint32_t rc = r.send(pinfo);
  // As for a single key: with a packet_info no handle is written by this call.
  if (pinfo) return rc;
  return finish(rc, r, reply, key_data_output, out);
}

// Algorithms of the create-object request (Vqx2CreateObjectWithTemplateCommon).
uint32_t create_request(uint32_t session, const uint8_t* value, uint32_t value_len, uint32_t len,
                        const uint8_t* tmpl_bytes, uint32_t count, uint64_t* handle, uint8_t* key_data,
                        uint32_t* key_data_len, packet_info* pinfo, uint32_t* req_id) {
  // The handle pointer is required even with a packet_info, although it is then not written.
  if (!tmpl_bytes || len == 0 || !handle) return ERR_INVALID_INPUT;
  // An empty value may come with a null pointer; a length without bytes may not.
  if (value_len && !value) return ERR_INVALID_INPUT;
  record_token_op(len, tmpl_bytes);
  uint8_t cmd[kSessionHeader] = {};
  uint8_t obj[kObjectHeader] = {};
  uint8_t vlen[4] = {};
  uint8_t reply[VORLIN_GENERATE_KEY_RESPONSE_SIZE] = {};
  object_header(obj, count, len);
  // The value's length is always sent as its own four bytes, also when it is 0 and no value
  // follows.
  put_be32(vlen, value_len);
  Request r(QD_CREATE_OBJECT);
  r.desc().sess_handle = masked(session);
  r.in(cmd, sizeof cmd);
  r.in(obj, sizeof obj);
  r.in(tmpl_bytes, len);
  r.in(vlen, sizeof vlen);
  if (value && value_len) r.in(value, value_len);
  // 36 stands for the session header, the object header and the 4-byte value length. A 100-byte
  // template with a 256-byte value gives 392.
  r.data_len(len + 36 + value_len);
  r.out(reply, sizeof reply);
  uint32_t first = 0;
  int key_data_output = -1;
  uint32_t total_out = sizeof reply;
  // Both the buffer and its length are needed; with one missing the request goes out without the
  // key-data flag.
  if (key_data && key_data_len) {
    first = VORLIN_FLAG_RETURN_KEY_DATA;
    // The index is taken before the output is added, so that finish reads back the delivered size
    // of this buffer.
    key_data_output = r.desc().outcnt;
    r.out(key_data, *key_data_len);
    total_out += *key_data_len;
  }
  // The header is filled once the first word is known; the descriptor already points at cmd.
  session_header(cmd, session, first, kGetNewAttrs4);
  r.reply_len(total_out);
  const uint32_t rc = r.send(pinfo);
  if (pinfo) return rc;
  Outputs out;
  // Only one handle comes back for a created object, so the second output stays null.
  out.first = handle;
  out.key_data_len = key_data_len;
  out.req_id = req_id;
  return finish(rc, r, reply, key_data_output, out);
}

// The template's records, counted and checked for the operation; ERR_INVALID_INPUT when refused.
bool checked(const uint8_t* t, uint32_t len, uint32_t* count, uint8_t operation) {
  *count = 0;
  // A null template is refused without asking the validator. Callers turn false into
  // ERR_INVALID_INPUT, so the validator's own code does not reach the user through this helper.
  return t && validateTemplateFromUser2(len, t, count, operation) == 0;
}

// The first value of `type` in a template, read as a number.
std::optional<int32_t> template_number(const uint8_t* t, uint32_t len, uint32_t type) {
  // A null template is searched as an empty one, whatever length was passed, and so has no
  // attributes.
  auto rec = tmpl::find_first(std::span<const uint8_t>(t, t ? len : 0), type);
  if (!rec) return std::nullopt;
  return tmpl::read_decimal(rec->value);
}

// Starting point for descriptions built from plain arguments. Zero is a real value for several
// fields, so those get a marker for "not given" instead; the rest stay zero or null. put_owners
// must follow, since it supplies the caller's token and extractable values.
template_params fresh_params() {
  template_params p{};
  p.key_class = VORLIN_CLASS_NOT_GIVEN;
  p.key_type = KEY_TYPE_ANY;
  p.usage_explicit = 0xFF;
  p.splittable = kNotGiven8;
  p.is_split = kNotGiven8;
  // Neither 0 nor 1, so a later step can still tell that derive was not decided. The compatibility
  // defaults set it to 1 for secret keys and for private keys on curves other than kEd25519.
  p.derive = 2;
  p.token = kNotGiven8;
  p.extractable = kNotGiven8;
  p.no_ext = 1;
  return p;
}

// The owner and identity fields every template-building member passes.
struct Owners {
  // The pointers in this struct are borrowed: nothing here copies the arrays behind them. The
  // fields are filled by position at each call, so their order must stay in step with those calls.
  const uint32_t* sessions;
  uint8_t session_count;
  const uint16_t* users;
  uint8_t user_count;
  uint32_t m_value;
  // Kept apart from m_value because the newest forms pass the two separately; older ones derive it
  // from the low byte of m_value.
  uint8_t use_key_m_value;
  const uint8_t* id;
  uint32_t id_len;
  const uint8_t* label;
  uint32_t label_len;
  uint8_t token;
  uint8_t extractable;
};

// Copies pointers and counts, not the arrays, so the caller's data must stay in place until the
// template has been built. It also overwrites the "not given" marks fresh_params put in token and
// extractable.
void put_owners(template_params& p, const Owners& o) {
  p.sessions = o.sessions;
  p.session_count = o.session_count;
  p.users = o.users;
  p.user_count = o.user_count;
  p.m_value = o.m_value;
  p.use_key_m_value = o.use_key_m_value;
  p.id = o.id;
  p.id_len = o.id_len;
  p.label = o.label;
  p.label_len = o.label_len;
  p.token = o.token;
  p.extractable = o.extractable;
}

// --- Secret keys through the generation record ------------------------------------------------

uint32_t secret_member(uint32_t session, uint32_t key_type, uint32_t value_len, const Owners& o,
                       const template_ext_params* ext, uint64_t* handle, uint8_t* key_data,
                       uint32_t* key_data_len, uint8_t* attestation, uint32_t* reqid) {
  // Common path of the numbered secret-key functions. The record is filled in layers, each able to
  // change the one before: neutral values, the caller's arguments, compatibility defaults, then
  // the extended inputs. The class stays "not given" here; VqxGenerateKeyCommon sets it.
  GenerateKeyRecord rec{};
  rec.session = session;
  rec.attestation = attestation;
  rec.params = fresh_params();
  rec.params.key_type = key_type;
  rec.params.value_len = value_len;
  put_owners(rec.params, o);
  // A class that is neither public nor private takes the last branch: usage bits 0x0F and derive
  // 1.
  default_attributes_for_backward_compatibility(&rec.params, VORLIN_CLASS_NOT_GIVEN);
  // Applied after the defaults, so that the extended inputs act on the finished values and are not
  // changed by the defaults afterwards.
  if (ext) tmpl::apply_extended_inputs(rec.params, ext);
  return Vqx2GenerateKeyCommon(&rec, handle, key_data, key_data_len, reqid);
}

// --- Key pairs through the key-pair record ----------------------------------------------------

struct PairArgs {
  // Fields that a key type has no use for are passed as zero or null: the RSA shortcut gives no
  // curve, the EC shortcut no modulus size or exponent.
  uint32_t key_type, modulus_bits, public_exponent, curve, prime_bits;
  const uint8_t* prime;
  uint32_t base_len;
  const uint8_t* base;
};

uint32_t pair_member(uint32_t session, const PairArgs& a, const Owners& o, const uint8_t* priv_label,
                     uint32_t priv_label_len, const template_ext_params* ext, uint64_t* pub_handle,
                     uint64_t* priv_handle, uint8_t* key_data, uint32_t* key_data_len, uint8_t* attestation,
                     uint32_t* reqid) {
  // Checked up front because both are written after the call, whatever its result.
  if (!pub_handle || !priv_handle) return ERR_INVALID_INPUT;
  GenerateKeyPairRecord rec{};
  rec.session = session;
  rec.attestation = attestation;
  rec.pub = fresh_params();
  rec.pub.key_type = a.key_type;
  rec.pub.modulus_bits = a.modulus_bits;
  rec.pub.public_exponent = a.public_exponent;
  rec.pub.curve = a.curve;
  rec.pub.prime_bits = a.prime_bits;
  rec.pub.prime = a.prime;
  rec.pub.base_len = a.base_len;
  rec.pub.base = a.base;
  put_owners(rec.pub, o);
  // The copy must come before the defaults. Those only add bits: 0x05 for the public key and 0x0A
  // for the private one. Copied afterwards, the private key would start with 0x05 and end up with
  // 0x0F.
  rec.priv = rec.pub;
  // The label is the one argument that differs between the two halves.
  rec.priv.label = priv_label;
  rec.priv.label_len = priv_label_len;
  default_attributes_for_backward_compatibility(&rec.pub, kClassPublic);
  default_attributes_for_backward_compatibility(&rec.priv, kClassPrivate);
  if (ext) {
    // The same extended inputs are applied to both halves, after each has received its own
    // defaults.
    tmpl::apply_extended_inputs(rec.pub, ext);
    tmpl::apply_extended_inputs(rec.priv, ext);
  }
  rec.key_data = key_data;
  rec.key_data_len = key_data_len ? *key_data_len : 0;
  // Seeds the record with the caller's number, so a refusal before anything is sent hands the same
  // number back.
  if (reqid) rec.request_id = *reqid;
  // The results are copied out whatever this returns. The record began zero-filled and handles are
  // stored only on success, so after a failure both of the caller's handles are 0.
  const uint32_t rc = VqxGenerateKeyPairCommon(&rec);
  *pub_handle = rec.public_handle;
  *priv_handle = rec.private_handle;
  // After success this is the delivered length; after a failure it is still the capacity the
  // caller passed in.
  if (key_data_len) *key_data_len = rec.key_data_len;
  if (reqid) *reqid = rec.request_id;
  return rc;
}

// Label checks of a key-pair description: ERR_INVALID_INPUT above 128, ERR_BAD_LABEL for the
// reserved labels.
uint32_t check_pair_label(const template_params& p) {
  // A missing label is accepted, even when a length comes with it.
  if (!p.label) return 0;
  if (p.label_len > kMaxLabel) return ERR_INVALID_INPUT;
  if (is_reserved_label(p.label, p.label_len)) return ERR_BAD_LABEL;
  return 0;
}

// --- Public keys through the creation record --------------------------------------------------

struct CreateArgs {
  // modulus_len and prime_len count bytes, unlike the bit counts in PairArgs; create_member
  // converts them.
  uint32_t key_type, modulus_len, public_exponent, curve, prime_len;
  const uint8_t* prime;
  uint32_t base_len;
  const uint8_t* base;
  const uint8_t* value;
  uint32_t value_len;
};

uint32_t create_member(uint32_t session, const CreateArgs& a, const Owners& o, const template_ext_params* ext,
                       uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, uint32_t* reqid) {
  // Common path of the public-key functions, layered like secret_member: neutral values,
  // arguments, defaults, extended inputs. VqxCreateObject later sets the class to public.
  CreateObjectRecord rec{};
  rec.session = session;
  rec.params = fresh_params();
  rec.params.key_type = a.key_type;
  // The description holds bits: a 256-byte modulus becomes 2048.
  rec.params.modulus_bits = a.modulus_len * 8;
  rec.params.public_exponent = a.public_exponent;
  rec.params.curve = a.curve;
  rec.params.prime_bits = a.prime_len * 8;
  rec.params.prime = a.prime;
  rec.params.base_len = a.base_len;
  rec.params.base = a.base;
  put_owners(rec.params, o);
  default_attributes_for_backward_compatibility(&rec.params, VORLIN_CLASS_NOT_GIVEN);
  if (ext) tmpl::apply_extended_inputs(rec.params, ext);
  rec.value = a.value;
  rec.value_len = a.value_len;
  return Vqx2CreateObjectCommon(&rec, handle, key_data, key_data_len, reqid);
}

// --- Password-based keys --------------------------------------------------------------------

struct PbeArgs {
  const uint8_t* password;
  uint32_t password_len;
  const uint8_t* salt;
  uint32_t salt_len;
  uint32_t iterations;
  // Zero selects the SHA-1 mechanism, any other value the SHA-256 one.
  uint8_t selector;
};

uint32_t pbe_member(uint32_t session, const Owners& o, const PbeArgs& a, uint64_t* handle, uint8_t* attestation,
                    uint32_t* reqid) {
  // Common path of the password-based functions. The secret class is named for the defaults, and
  // there are no extended inputs. Key type and sizes are not set here because
  // VqxGeneratePBEKeyCommon fixes them itself.
  GeneratePBEKeyRecord rec{};
  rec.session = session;
  rec.params = fresh_params();
  put_owners(rec.params, o);
  default_attributes_for_backward_compatibility(&rec.params, kClassSecret);
  rec.password = a.password;
  rec.password_len = a.password_len;
  rec.salt = a.salt;
  rec.salt_len = a.salt_len;
  rec.iterations = a.iterations;
  rec.mechanism_selector = a.selector;
  rec.attestation = attestation;
  return Vqx2GeneratePBEKeyCommon(&rec, handle, reqid);
}

}  // namespace

extern "C" {

// --- Helpers ----------------------------------------------------------------------------------

bool is_valid_symmetric_key_type_size(uint32_t key_type, uint32_t length) {
  // Lengths are in bytes. Generic secret and RC4 have only an upper bound, so 0 passes for them;
  // the other types need exact sizes. An unknown type has no valid size.
  switch (key_type) {
    case KEY_TYPE_GENERIC_SECRET: return length <= 4096;
    case KEY_TYPE_RC4: return length <= 256;
    case KEY_TYPE_DES: return length == 8;
    case KEY_TYPE_DES3: return length == 24;
    case KEY_TYPE_AES: return length == 16 || length == 24 || length == 32;
    default: return false;
  }
}

// A template that does not mention the token attribute counts as a token template, and so does a
// null one; a value other than 1 makes it a session object.
bool is_token_template(uint32_t template_len, const uint8_t* t) {
  auto token = template_number(t, template_len, OBJ_ATTR_TOKEN);
  return !token || *token == 1;
}

// Adds the usage bits older callers relied on without naming them. Bits are only added, never
// cleared: public keys get 0x05, private keys 0x0A, any other class both sets, 0x0F. For a public
// key derive is left as it was.
void default_attributes_for_backward_compatibility(template_params* p, uint32_t key_class) {
  if (!p) return;
  if (key_class == kClassPublic) {
    p->usage |= 0x05;
  } else if (key_class == kClassPrivate) {
    p->usage |= 0x0A;
    // On that one curve derive keeps its earlier value, which is 2 for a description from
    // fresh_params.
    if (p->curve != kEd25519) p->derive = 1;
  } else {
    p->usage |= 0x0F;
    p->derive = 1;
  }
}

// Settles the attributes by class and, unlike the compatibility defaults, also clears usage bits.
// The class must be set beforehand: with another or a "not given" class, only extractable changes.
void default_attributes(template_params* p) {
  if (!p) return;
  // The byte between usage and derive is extractable: only its bit 0 stays.
  p->extractable &= 0x01;
  if (p->key_class == kClassPrivate) {
    // The two top bits survive and the six low ones are replaced: 0xFF becomes 0xDA.
    p->usage = static_cast<uint8_t>((p->usage & 0xC0) | 0x1A);
  } else if (p->key_class == kClassSecret) {
    // The full set of six usage bits is granted only to a key marked as not splittable whose usage
    // was not given explicitly (bit 0 clear). Otherwise the six bits are cleared, which is also
    // what the starting values of fresh_params lead to.
    if (p->splittable == 0 && (p->usage_explicit & 1) == 0) {
      p->usage |= 0x3F;
    } else {
      p->usage &= 0xC0;
    }
  } else if (p->key_class == kClassPublic) {
    // Unlike the compatibility defaults, this rules derive out for public keys. Of usage the three
    // top bits survive: 0xFF becomes 0xE5.
    p->derive = 0;
    p->usage = static_cast<uint8_t>((p->usage & 0xE0) | 0x25);
  }
}

// Turns a description into one that restricts nothing by class, type, token, extractable, derive
// or split state. derive gets 0xFF here, where fresh_params uses 2. Labels, ids and the session
// and user pointers are left in place; for the last two only the counts are zeroed.
void default_search_criteria(template_params* p) {
  if (!p) return;
  p->key_class = VORLIN_CLASS_NOT_GIVEN;
  p->key_type = KEY_TYPE_ANY;
  p->token = kNotGiven8;
  p->extractable = kNotGiven8;
  p->derive = kNotGiven8;
  p->splittable = kNotGiven8;
  p->is_split = kNotGiven8;
  p->session_count = 0;
  p->user_count = 0;
}

// Brings the shared attributes of a pair over to the private half. Class, usage, derive, curve,
// prime and base are not copied, so the private half keeps its own. The label is copied too, so a
// separate private label has to be set after this call. Pointers are shared between the halves,
// not duplicated.
void copy_public_attr_to_priv_attr(GenerateKeyPairRecord* rec) {
  if (!rec) return;
  template_params& d = rec->priv;
  const template_params& s = rec->pub;
  d.key_type = s.key_type;
  d.modulus_bits = s.modulus_bits;
  d.public_exponent = s.public_exponent;
  d.crt_len = s.crt_len;
  d.token = s.token;
  d.extractable = s.extractable;
  // Only bit 1 follows the public half: private 0xFF with public 0xFD gives 0xFD, and the other
  // bits keep the private setting.
  d.usage_explicit = (d.usage_explicit & ~uint64_t{2}) | (s.usage_explicit & 2);
  d.sessions = s.sessions;
  d.session_count = s.session_count;
  d.users = s.users;
  d.user_count = s.user_count;
  d.id = s.id;
  d.id_len = s.id_len;
  d.label = s.label;
  d.label_len = s.label_len;
  d.m_value = s.m_value;
  d.use_key_m_value = s.use_key_m_value;
}

// --- Template-taking forms --------------------------------------------------------------------

uint32_t Vqx2GenerateSymmetricKeyPkcs(uint32_t session, uint32_t key_type, uint32_t, uint32_t template_len,
                                      const uint8_t* t, uint32_t, uint8_t* key_data, uint32_t* key_data_len,
                                      packet_info* pinfo) {
  // The key type argument only picks the mechanism; the template is sent as the caller wrote it.
  // No output variables are passed down, so the new handle is not handed back here even when pinfo
  // is null.
  uint32_t count = 0;
  if (!checked(t, template_len, &count, TEMPLATE_OP_GENERATE)) return ERR_INVALID_INPUT;
  // Buffer and length count as one argument: with either missing, both are passed on as null.
  const bool with_data = key_data && key_data_len;
  return generate_request(session, secret_mechanism(key_type), t, template_len, count,
                          with_data ? key_data : nullptr, with_data ? key_data_len : nullptr, nullptr, {}, pinfo, {});
}

uint32_t Vqx2GenerateKeyPairPkcs(uint32_t session, uint32_t key_type, uint32_t pub_len, const uint8_t* pub,
                                 uint32_t priv_len, const uint8_t* priv, uint32_t, uint8_t* key_data,
                                 uint32_t* key_data_len, packet_info* pinfo) {
  uint32_t pub_count = 0, priv_count = 0;
  // The public template is checked first, and the private one is not looked at when it fails. Each
  // keeps its own count for its own object header.
  if (!checked(pub, pub_len, &pub_count, TEMPLATE_OP_GENERATE) ||
      !checked(priv, priv_len, &priv_count, TEMPLATE_OP_GENERATE)) {
    return ERR_INVALID_INPUT;
  }
  const uint32_t mech = pair_mechanism(key_type);
  if (mech == 0) return ERR_INVALID_INPUT;
  // No handles are passed back from this form; without a packet_info only the result code and any
  // key data reach the caller.
  return pair_request(session, mech, pub, pub_len, pub_count, priv, priv_len, priv_count, key_data,
                      key_data_len, nullptr, pinfo, {}, {});
}

uint32_t Vqx2CreatePublicKeyPkcs(uint32_t session, uint32_t, uint32_t, uint32_t, const uint8_t* value,
                                 uint32_t value_len, uint32_t template_len, const uint8_t* t, uint32_t,
                                 uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, packet_info* pinfo) {
  // Validated for creation, not generation. The key type and parameter arguments are unnamed and
  // play no part: the template alone describes the key, next to the value bytes.
  uint32_t count = 0;
  if (!checked(t, template_len, &count, TEMPLATE_OP_CREATE)) return ERR_INVALID_INPUT;
  return create_request(session, value, value_len, template_len, t, count, handle, key_data, key_data_len,
                        pinfo, nullptr);
}

uint32_t Vqx2GenerateSymmetricKeyTemplate(uint32_t session, const uint8_t* t, uint32_t template_len, uint32_t,
                                          uint8_t* attestation) {
  // The key type has no argument here; it is read from the template after validation, and both an
  // absent type and one without a mechanism are refused. The call waits for the answer and returns
  // only the result and, if a buffer was given, the attestation.
  uint32_t count = 0;
  if (!checked(t, template_len, &count, TEMPLATE_OP_GENERATE)) return ERR_INVALID_INPUT;
  auto key_type = template_number(t, template_len, OBJ_ATTR_KEY_TYPE);
  if (!key_type) return ERR_INVALID_INPUT;
  const uint32_t mech = secret_mechanism(static_cast<uint32_t>(*key_type));
  if (mech == 0) return ERR_INVALID_INPUT;
  return generate_request(session, mech, t, template_len, count, nullptr, nullptr, attestation, {}, nullptr, {});
}

uint32_t Vqx2GenerateSymmetricKeyTemplate2(uint32_t session, const uint8_t* t, uint32_t template_len,
                                           uint32_t ignored, uint8_t* attestation) {
  return Vqx2GenerateSymmetricKeyTemplate(session, t, template_len, ignored, attestation);
}

uint32_t Vqx2GenerateKeyPairTemplate(uint32_t session, const uint8_t* pub, uint32_t pub_len, const uint8_t* priv,
                                     uint32_t priv_len, uint32_t, uint32_t, uint32_t, uint8_t* attestation) {
  // The classes are compared before either template is validated, so a swapped pair of templates
  // gets a message that names the mistake.
  auto pub_class = template_number(pub, pub_len, OBJ_ATTR_CLASS);
  if (!pub_class) {
    vorlin::diag("\n\tError: Key class attribute (OBJ_ATTR_CLASS) is not passed in Public Key Template");
    return ERR_INVALID_INPUT;
  }
  // The class constant is cast because template_number yields a signed value.
  if (*pub_class != static_cast<int32_t>(kClassPublic)) {
    vorlin::diag("\n\tError: Invalid OBJ_ATTR_CLASS attribute %d passed in Public Key Template\n", *pub_class);
    return ERR_INVALID_INPUT;
  }
  auto priv_class = template_number(priv, priv_len, OBJ_ATTR_CLASS);
  if (!priv_class) {
    vorlin::diag("\n\tError: Key class attribute (OBJ_ATTR_CLASS) is not passed in Private Key Template");
    return ERR_INVALID_INPUT;
  }
  if (*priv_class != static_cast<int32_t>(kClassPrivate)) {
    vorlin::diag("\n\tError: Invalid OBJ_ATTR_CLASS attribute %d passed in Private Key Template\n", *priv_class);
    return ERR_INVALID_INPUT;
  }
  uint32_t pub_count = 0, priv_count = 0;
  if (!checked(pub, pub_len, &pub_count, TEMPLATE_OP_GENERATE)) return ERR_INVALID_INPUT;
  if (!checked(priv, priv_len, &priv_count, TEMPLATE_OP_GENERATE)) {
    vorlin::diag("\n\tError: validateTemplateFromUser2 returned failure \r");
    return ERR_INVALID_INPUT;
  }
  // The type comes from the public template alone; the private template's type is not compared
  // with it here.
  auto key_type = template_number(pub, pub_len, OBJ_ATTR_KEY_TYPE);
  if (!key_type) {
    vorlin::diag("\n\tError: Key type attribute (OBJ_ATTR_KEY_TYPE) is not passed in Public key Template");
    return ERR_INVALID_INPUT;
  }
  const uint32_t mech = pair_mechanism(static_cast<uint32_t>(*key_type));
  if (mech == 0) return ERR_INVALID_INPUT;
  // Waits for the answer, but hands back no handles: the caller learns the result code and gets
  // the attestation.
  return pair_request(session, mech, pub, pub_len, pub_count, priv, priv_len, priv_count, nullptr, nullptr,
                      attestation, nullptr, {}, {});
}

uint32_t Vqx2GenerateKeyPairTemplate2(uint32_t session, const uint8_t* pub, uint32_t pub_len, const uint8_t* priv,
                                      uint32_t priv_len, uint32_t i1, uint32_t i2, uint32_t i3, uint8_t* attestation) {
  return Vqx2GenerateKeyPairTemplate(session, pub, pub_len, priv, priv_len, i1, i2, i3, attestation);
}

// --- Requests of one template -------------------------------------------------------------------

uint32_t Vqx2GenerateKeyWithTemplateCommon(uint32_t session, uint32_t mechanism, const uint8_t* t,
                                           uint32_t template_len, uint32_t count, uint8_t* key_data,
                                           uint32_t* key_data_len, uint8_t* attestation, uint32_t request_flags,
                                           uint32_t wrap_mechanism, uint32_t wrap_params_len,
                                           const uint8_t* wrap_params, uint8_t* wrapped_key,
                                           uint32_t* wrapped_key_len, uint8_t common_flag, packet_info* pinfo) {
  // Filled by position, in the order the fields are declared. This form does not run the template
  // through the validator: the caller's count goes straight into the object header.
  const WrapArgs w{request_flags, wrap_mechanism, wrap_params_len, wrap_params, wrapped_key, wrapped_key_len,
                   common_flag};
  return generate_request(session, mechanism, t, template_len, count, key_data, key_data_len, attestation, w, pinfo,
                          {});
}

uint32_t Vqx2GenerateKeyPairWithTemplateCommon(uint32_t session, uint32_t mechanism, const uint8_t* pub,
                                               uint32_t pub_len, uint32_t pub_count, const uint8_t* priv,
                                               uint32_t priv_len, uint32_t priv_count, uint8_t* key_data,
                                               uint32_t* key_data_len, uint8_t* attestation, packet_info* pinfo,
                                               uint32_t request_flags, uint32_t wrap_mechanism,
                                               uint32_t wrap_params_len, const uint8_t* wrap_params,
                                               uint8_t* wrapped_key, uint32_t* wrapped_key_len,
                                               uint8_t common_flag) {
  // Same positional order as for a single key. Both counts are taken from the caller without a
  // validator run.
  const WrapArgs w{request_flags, wrap_mechanism, wrap_params_len, wrap_params, wrapped_key, wrapped_key_len,
                   common_flag};
  return pair_request(session, mechanism, pub, pub_len, pub_count, priv, priv_len, priv_count, key_data,
                      key_data_len, attestation, pinfo, w, {});
}

uint32_t Vqx2CreateObjectWithTemplateCommon(uint32_t session, const uint8_t* value, uint32_t value_len,
                                            uint32_t template_len, const uint8_t* t, uint32_t count,
                                            uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                            packet_info* pinfo) {
  // The remaining checks sit in create_request; no request number is returned through this form.
  return create_request(session, value, value_len, template_len, t, count, handle, key_data, key_data_len,
                        pinfo, nullptr);
}

// --- Secret keys --------------------------------------------------------------------------------

uint32_t VqxGenerateKeyCommon(GenerateKeyRecord* rec) {
  // Turns a filled record into a template and a blocking request. The record serves both ways:
  // handle, request number and delivered key-data length are written back into it.
  if (!rec) return ERR_INVALID_INPUT;
  template_params& p = rec->params;
  // Single DES has to be named, because the size check alone would accept it with 8 bytes.
  if (p.key_type == KEY_TYPE_DES || !is_valid_symmetric_key_type_size(p.key_type, p.value_len)) {
    return ERR_INVALID_INPUT;
  }
  rec->mechanism = secret_mechanism(p.key_type);
  // Operation and class must be in place before CreateTemplate reads the description; whatever the
  // caller had there is overwritten.
  p.operation = TEMPLATE_OP_GENERATE;
  p.key_class = kClassSecret;
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  // The generated template goes through the same validator as one supplied by a user. The count it
  // reports is not used further; the request carries the one CreateTemplate gave.
  if (const uint32_t rc = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_GENERATE)) return rc;
  // Without a buffer the length pointer is withheld too, so the record's length is not changed.
  const bool with_data = rec->key_data != nullptr;
  Outputs out;
  out.first = &rec->new_key_handle;
  out.key_data_len = with_data ? &rec->key_data_len : nullptr;
  out.req_id = &rec->request_id;
  // With the atomic bit clear in request_flags, the wrap fields of the record are carried along
  // but not read.
  const WrapArgs w{rec->request_flags, rec->wrap_mechanism, rec->wrap_params_len, rec->wrap_params,
                   rec->wrapped_key, rec->wrapped_key_len, rec->common_flag};
  return generate_request(rec->session, rec->mechanism, t.buf, t.len, t.count, rec->key_data,
                          with_data ? &rec->key_data_len : nullptr, rec->attestation, w, nullptr, out);
}

uint32_t VqxGenerateKey(GenerateKeyRecord* rec) {
  // The low byte of m_value is what gets checked: 0x102 is checked as 2. VqxGenerateKeyCommon does
  // not repeat this test, so callers that go there directly must make it themselves or do without.
  if (!rec || validate_usekey_mvalue(rec->params.use_key_m_value, static_cast<uint8_t>(rec->params.m_value), 0)) {
    return ERR_INVALID_INPUT;
  }
  return VqxGenerateKeyCommon(rec);
}

// Adapter between separate output pointers and the record: inputs are loaded before the call,
// results copied out after it. On failure *handle receives what the record held on entry, which is
// 0 for a record built by secret_member.
uint32_t Vqx2GenerateKeyCommon(GenerateKeyRecord* rec, uint64_t* handle, uint8_t* key_data,
                               uint32_t* key_data_len, uint32_t* reqid) {
  if (!rec || !handle) return ERR_INVALID_INPUT;
  rec->key_data = key_data;
  rec->key_data_len = key_data_len ? *key_data_len : 0;
  // A buffer of unknown size is dropped, so the request goes out without asking for key data.
  if (!key_data_len) rec->key_data = nullptr;
  rec->request_id = reqid ? *reqid : 0;
  const uint32_t rc = VqxGenerateKeyCommon(rec);
  *handle = rec->new_key_handle;
  if (key_data_len) *key_data_len = rec->key_data_len;
  if (reqid) *reqid = rec->request_id;
  return rc;
}

uint32_t Vqx2GenerateSymmetricKey(uint32_t session, uint32_t key_type, uint32_t value_len, const uint32_t* sessions,
                                  uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value,
                                  const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                                  uint8_t token, uint64_t* handle) {
  // This form has no separate use_key_m_value, so the low byte of m_value fills both: m_value 2
  // gives 2 and 2. The last field makes the key extractable, since the caller has no say in it.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 label, label_len, token, 1};
  return secret_member(session, key_type, value_len, o, nullptr, handle, nullptr, nullptr, nullptr, nullptr);
}

uint32_t Vqx2GenerateSymmetricKey2(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                   const uint8_t* label, uint32_t label_len, uint8_t token, uint64_t* handle,
                                   uint8_t* key_data, uint32_t* key_data_len) {
  // Same defaults as the first form; the addition is the key-data buffer, whose length variable is
  // capacity on entry and delivered size on return.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 label, label_len, token, 1};
  return secret_member(session, key_type, value_len, o, nullptr, handle, key_data, key_data_len, nullptr, nullptr);
}

uint32_t Vqx2GenerateSymmetricKey3(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                   const uint8_t* label, uint32_t label_len, uint8_t token, uint8_t extractable,
                                   uint64_t* handle, uint8_t* attestation, uint32_t* reqid) {
  // extractable now comes from the caller, and attestation and request number are available; key
  // data is not.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 label, label_len, token, extractable};
  return secret_member(session, key_type, value_len, o, nullptr, handle, nullptr, nullptr, attestation, reqid);
}

uint32_t Vqx2GenerateSymmetricKey4(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                                   const uint8_t* label, uint32_t label_len, uint8_t token, uint8_t extractable,
                                   const template_ext_params* ext, uint64_t* handle, uint8_t* key_data,
                                   uint32_t* key_data_len, uint8_t* attestation, uint32_t* reqid) {
  // The first form that accepts extended inputs; they are applied over the compatibility defaults
  // in secret_member.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 label, label_len, token, extractable};
  return secret_member(session, key_type, value_len, o, ext, handle, key_data, key_data_len, attestation, reqid);
}

uint32_t Vqx2GenerateSymmetricKey5(uint32_t session, uint32_t key_type, uint32_t value_len,
                                   const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                                   uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value,
                                   const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                                   uint8_t token, uint8_t extractable, const template_ext_params* ext,
                                   uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                   uint8_t* attestation, uint32_t* reqid) {
  // Tested here because secret_member goes through Vqx2GenerateKeyCommon, which skips the check
  // made in VqxGenerateKey. The older forms have no second value to compare and do not call it.
  if (validate_usekey_mvalue(use_key_m_value, static_cast<uint8_t>(m_value), 0)) return ERR_INVALID_INPUT;
  const Owners o{sessions, session_count, users, user_count, m_value, use_key_m_value, id, id_len,
                 label, label_len, token, extractable};
  return secret_member(session, key_type, value_len, o, ext, handle, key_data, key_data_len, attestation, reqid);
}

uint32_t Vqx2GenerateKeyCommonWithKeyAttributes(uint32_t session, uint32_t key_type, uint32_t value_len,
                                                const uint32_t* sessions, uint8_t session_count,
                                                const uint16_t* users, uint8_t user_count, uint32_t m_value,
                                                const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                                uint32_t label_len, uint8_t token, const template_ext_params* ext,
                                                uint64_t* handle, const uint8_t* key_attributes,
                                                const uint32_t* key_attributes_len, uint8_t* attestation,
                                                packet_info* pinfo) {
  // Builds the template with SetTemplate3WithKeyAttributes instead of a parameter record, so the
  // compatibility defaults of secret_member are not applied on this path.
  BuiltTemplate t;
  // The two top bits of the session are its device number: 0x80001234 gives 2.
  const uint32_t rc = SetTemplate3WithKeyAttributes(
      session >> 30, TEMPLATE_OP_GENERATE, kClassSecret, key_type, token, sessions, session_count, users,
      user_count, m_value, id, id_len, label, label_len, nullptr, 0, value_len, 0, nullptr, 0, 0, 0, 0, nullptr, 0,
      nullptr, ext, &t.len, &t.count, key_attributes, key_attributes_len, &t.buf);
  if (rc) return rc;
  uint32_t count = 0;
  if (const uint32_t v = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_GENERATE)) return v;
  Outputs out;
  // Filled only when pinfo is null; otherwise the request returns before the reply is read.
  out.first = handle;
  return generate_request(session, secret_mechanism(key_type), t.buf, t.len, t.count, nullptr, nullptr,
                          attestation, {}, pinfo, out);
}

uint32_t Vqx2GenerateSymmetricKey4WithKeyAttributes(uint32_t session, uint32_t key_type, uint32_t value_len,
                                                    const uint32_t* sessions, uint8_t session_count,
                                                    const uint16_t* users, uint8_t user_count, uint32_t m_value,
                                                    const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                                    uint32_t label_len, uint8_t token, uint8_t,
                                                    const template_ext_params* ext, uint64_t* handle,
                                                    const uint8_t* key_attributes,
                                                    const uint32_t* key_attributes_len, uint8_t* attestation,
                                                    uint32_t*) {
  // The unnamed byte and the unnamed pointer at the end are ignored, so no request number is
  // written. The null packet_info makes the call wait and fill *handle.
  return Vqx2GenerateKeyCommonWithKeyAttributes(session, key_type, value_len, sessions, session_count, users,
                                                user_count, m_value, id, id_len, label, label_len, token, ext,
                                                handle, key_attributes, key_attributes_len, attestation, nullptr);
}

// --- Key pairs ----------------------------------------------------------------------------------

uint32_t VqxGenerateKeyPairCommon(GenerateKeyPairRecord* rec) {
  // Both templates are built and validated before anything is sent, so a fault in the private half
  // does not leave a public key behind. The checks come first because the public description is
  // changed from the middle of the function on.
  if (!rec) return ERR_INVALID_INPUT;
  template_params& pub = rec->pub;
  template_params& priv = rec->priv;
  // Range 1 to 8, for RSA only; DSA and EC pairs may carry 0.
  if (priv.key_type == KEY_TYPE_RSA && (priv.m_value < 1 || priv.m_value > 8)) return ERR_INVALID_INPUT;
  // Refuses the "not given" mark 0xFF as well: a pair must say where it is to live.
  if (pub.token > 1) return ERR_INVALID_INPUT;
  if (const uint32_t rc = check_pair_label(pub)) return rc;
  if (const uint32_t rc = check_pair_label(priv)) return rc;
  switch (pub.key_type) {
    case KEY_TYPE_DSA:
    case KEY_TYPE_EC:
      rec->mechanism = pair_mechanism(pub.key_type);
      break;
    case KEY_TYPE_RSA:
      // Read as signed, so 0 and values from 0x80000000 up are refused, and so are even ones;
      // 65537 passes.
      if (static_cast<int32_t>(pub.public_exponent) <= 0 || pub.public_exponent % 2 == 0) return ERR_INVALID_INPUT;
      // Has its own error code. 768, 1024 and 2048 pass; 512 is too small and 1000 is not a
      // multiple of 256.
      if (pub.modulus_bits <= 512 || pub.modulus_bits % 256 != 0) return ERR_UNSUPPORTED_MOD_LEN;
      rec->mechanism = VORLIN_MECH_RSA_KEY_PAIR;
      break;
    default:
      return ERR_INVALID_INPUT;
  }
  pub.operation = TEMPLATE_OP_GENERATE;
  pub.key_class = kClassPublic;
  // Fields with no meaning for a generated key are cleared, so that leftovers from the caller do
  // not end up in the template.
  pub.kcv = nullptr;
  pub.kcv_len = 0;
  pub.value_len = 0;
  pub.modulus = nullptr;
  pub.crt_len = 0;
  // Cleared in the public half only; the private half keeps the values checked above.
  pub.m_value = 0;
  pub.use_key_m_value = 0;
  BuiltTemplate pt;
  pt.buf = CreateTemplate(&pub, &pt.len, &pt.count);
  if (!pt) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  // A failure here ends the call before the private description has been touched.
  if (const uint32_t rc = validateTemplateFromUser2(pt.len, pt.buf, &count, TEMPLATE_OP_GENERATE)) return rc;
  priv.operation = TEMPLATE_OP_GENERATE;
  priv.key_class = kClassPrivate;
  priv.kcv = nullptr;
  priv.kcv_len = 0;
  priv.value_len = 0;
  priv.modulus = nullptr;
  priv.crt_len = 0;
  BuiltTemplate st;
  st.buf = CreateTemplate(&priv, &st.len, &st.count);
  if (!st) return ERR_SET_TEMPLATE;
  // The shared count is overwritten and not used; the request takes each template's own count.
  if (const uint32_t rc = validateTemplateFromUser2(st.len, st.buf, &count, TEMPLATE_OP_GENERATE)) return rc;
  const bool with_data = rec->key_data != nullptr;
  Outputs out;
  out.first = &rec->public_handle;
  out.second = &rec->private_handle;
  out.key_data_len = with_data ? &rec->key_data_len : nullptr;
  out.req_id = &rec->request_id;
  // The wrap settings come from the record as they are; VqxAtomicGenAndWrapASymKey sets them
  // before it arrives here.
  const WrapArgs w{rec->request_flags, rec->wrap_mechanism, rec->wrap_params_len, rec->wrap_params,
                   rec->wrapped_key, rec->wrapped_key_len, rec->common_flag};
  // The null packet_info makes this a waiting call, so both handles are in the record on success.
  return pair_request(rec->session, rec->mechanism, pt.buf, pt.len, pt.count, st.buf, st.len, st.count,
                      rec->key_data, with_data ? &rec->key_data_len : nullptr, rec->attestation, nullptr, w, out);
}

uint32_t VqxGenerateKeyPair(GenerateKeyPairRecord* rec) {
  // Only the private half is tested, because the common function zeroes these two fields in the
  // public one.
  if (!rec || validate_usekey_mvalue(rec->priv.use_key_m_value, static_cast<uint8_t>(rec->priv.m_value), 0)) {
    return ERR_INVALID_INPUT;
  }
  return VqxGenerateKeyPairCommon(rec);
}

uint32_t Vqx2GenerateKeyPairCommon(GenerateKeyPairRecord* rec, uint64_t* pub_handle, uint64_t* priv_handle,
                                   uint8_t* key_data, uint32_t* key_data_len, uint32_t* reqid) {
  // The two handle pointers are written without a test after the call.
  if (!rec || !pub_handle || !priv_handle) return ERR_INVALID_INPUT;
  const uint8_t* label = rec->priv.label;
  const uint32_t label_len = rec->priv.label_len;
  // The private half is rebuilt from the public one and keeps only its own label. Anything else
  // the caller set in rec->priv is lost, so shared settings belong in rec->pub.
  rec->priv = rec->pub;
  rec->priv.label = label;
  rec->priv.label_len = label_len;
  // After the copy, as in pair_member, so that the public default bits do not slip into the
  // private half. Usage bits the caller set in rec->pub do reach both.
  default_attributes_for_backward_compatibility(&rec->pub, kClassPublic);
  default_attributes_for_backward_compatibility(&rec->priv, kClassPrivate);
  rec->key_data = key_data_len ? key_data : nullptr;
  rec->key_data_len = key_data_len ? *key_data_len : 0;
  if (reqid) rec->request_id = *reqid;
  // The results are copied out even after a failure; the handles are then whatever the record held
  // before the call.
  const uint32_t rc = VqxGenerateKeyPairCommon(rec);
  *pub_handle = rec->public_handle;
  *priv_handle = rec->private_handle;
  if (key_data_len) *key_data_len = rec->key_data_len;
  if (reqid) *reqid = rec->request_id;
  return rc;
}

uint32_t Vqx2GenerateKeyPair6(uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint32_t* sessions, uint8_t session_count,
                              const uint16_t* users, uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value,
                              const uint8_t* id, uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                              const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token,
                              uint8_t extractable, const template_ext_params* ext, uint8_t, uint64_t* pub_handle,
                              uint64_t* priv_handle, uint8_t* key_data, uint32_t* key_data_len,
                              uint8_t* attestation, uint32_t* reqid) {
  // pair_member calls the common function directly and so bypasses the check in
  // VqxGenerateKeyPair; it is made here instead.
  if (validate_usekey_mvalue(use_key_m_value, static_cast<uint8_t>(m_value), 0)) return ERR_INVALID_INPUT;
  const PairArgs a{key_type, modulus_bits, public_exponent, curve, prime_bits, prime, base_len, base};
  // The public label travels with the owner fields; the private one is passed beside them and
  // replaces it in the private half.
  const Owners o{sessions, session_count, users, user_count, m_value, use_key_m_value, id, id_len,
                 pub_label, pub_label_len, token, extractable};
  return pair_member(session, a, o, priv_label, priv_label_len, ext, pub_handle, priv_handle, key_data,
                     key_data_len, attestation, reqid);
}

uint32_t Vqx2GenerateKeyPair5(uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint32_t* sessions, uint8_t session_count,
                              const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
                              uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                              const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token,
                              uint8_t extractable, const template_ext_params* ext, uint8_t, uint64_t* pub_handle,
                              uint64_t* priv_handle, uint8_t* key_data, uint32_t* key_data_len,
                              uint8_t* attestation, uint32_t* reqid) {
  const PairArgs a{key_type, modulus_bits, public_exponent, curve, prime_bits, prime, base_len, base};
  // Without a use_key_m_value argument the low byte of m_value takes its place, and no combination
  // check is made.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 pub_label, pub_label_len, token, extractable};
  return pair_member(session, a, o, priv_label, priv_label_len, ext, pub_handle, priv_handle, key_data,
                     key_data_len, attestation, reqid);
}

uint32_t Vqx2GenerateKeyPair4(uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint32_t* sessions, uint8_t session_count,
                              const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
                              uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                              const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token,
                              uint8_t extractable, uint8_t, uint64_t* pub_handle, uint64_t* priv_handle,
                              uint8_t* attestation, uint32_t* reqid) {
  const PairArgs a{key_type, modulus_bits, public_exponent, curve, prime_bits, prime, base_len, base};
  // Like the fifth form, but with neither extended inputs nor key data.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 pub_label, pub_label_len, token, extractable};
  return pair_member(session, a, o, priv_label, priv_label_len, nullptr, pub_handle, priv_handle, nullptr, nullptr,
                     attestation, reqid);
}

uint32_t Vqx2GenerateKeyPair3(uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint32_t* sessions, uint8_t session_count,
                              const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
                              uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                              const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token, uint8_t,
                              uint64_t* pub_handle, uint64_t* priv_handle, uint8_t* key_data,
                              uint32_t* key_data_len) {
  const PairArgs a{key_type, modulus_bits, public_exponent, curve, prime_bits, prime, base_len, base};
  // The caller's byte after token is ignored and extractable is fixed at 1. Key data can be
  // returned; attestation and request number cannot.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 pub_label, pub_label_len, token, 1};
  return pair_member(session, a, o, priv_label, priv_label_len, nullptr, pub_handle, priv_handle, key_data,
                     key_data_len, nullptr, nullptr);
}

uint32_t Vqx2GenerateKeyPair2(uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint32_t* sessions, uint8_t session_count,
                              const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
                              uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                              const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token, uint8_t ignored,
                              uint64_t* pub_handle, uint64_t* priv_handle) {
  // Gives up key data; otherwise identical to the third form, including the ignored byte.
  return Vqx2GenerateKeyPair3(session, key_type, modulus_bits, public_exponent, curve, prime_bits, prime, base_len,
                              base, sessions, session_count, users, user_count, m_value, id, id_len, pub_label,
                              pub_label_len, priv_label, priv_label_len, token, ignored, pub_handle, priv_handle,
                              nullptr, nullptr);
}

uint32_t Vqx2GenerateKeyPair(uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent,
                             uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                             const uint8_t* base, const uint32_t* sessions, uint8_t session_count,
                             const uint16_t* users, uint8_t user_count, const uint8_t* id, uint32_t id_len,
                             const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                             uint32_t priv_label_len, uint8_t token, uint64_t* pub_handle, uint64_t* priv_handle) {
  // Passes 1 for m_value, which an RSA pair needs: the common check refuses 0 for that type.
  return Vqx2GenerateKeyPair2(session, key_type, modulus_bits, public_exponent, curve, prime_bits, prime, base_len,
                              base, sessions, session_count, users, user_count, 1, id, id_len, pub_label,
                              pub_label_len, priv_label, priv_label_len, token, 0, pub_handle, priv_handle);
}

uint32_t Vqx2RSAGenKeyPair(uint32_t session, uint32_t modulus_bits, uint32_t public_exponent, const uint8_t* id,
                           uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len,
                           const uint8_t* priv_label, uint32_t priv_label_len, uint8_t token, uint64_t* pub_handle,
                           uint64_t* priv_handle) {
  // Only modulus size and exponent matter for RSA. No sessions or users are named, and m_value is
  // the 1 set by the function called.
  return Vqx2GenerateKeyPair(session, KEY_TYPE_RSA, modulus_bits, public_exponent, 0, 0, nullptr, 0, nullptr,
                             nullptr, 0, nullptr, 0, id, id_len, pub_label, pub_label_len, priv_label,
                             priv_label_len, token, pub_handle, priv_handle);
}

uint32_t Vqx2DSAGenKeyPair(uint32_t session, uint32_t modulus_bits, const uint8_t* id, uint32_t id_len,
                           const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                           uint32_t priv_label_len, uint8_t token, uint64_t* pub_handle, uint64_t* priv_handle) {
  // Goes to the second form directly because it passes 0 for m_value, which Vqx2GenerateKeyPair
  // would replace by 1. The range check that refuses 0 applies to RSA only.
  return Vqx2GenerateKeyPair2(session, KEY_TYPE_DSA, modulus_bits, 0, 0, 0, nullptr, 0, nullptr, nullptr, 0,
                              nullptr, 0, 0, id, id_len, pub_label, pub_label_len, priv_label, priv_label_len,
                              token, 0, pub_handle, priv_handle);
}

uint32_t Vqx2ECCGenKeyPair(uint32_t session, uint32_t curve, const uint8_t* id, uint32_t id_len,
                           const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
                           uint32_t priv_label_len, uint8_t token, uint64_t* pub_handle, uint64_t* priv_handle) {
  // The curve number alone describes the key; modulus size and exponent are passed as 0.
  return Vqx2GenerateKeyPair(session, KEY_TYPE_EC, 0, 0, curve, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, id,
                             id_len, pub_label, pub_label_len, priv_label, priv_label_len, token, pub_handle,
                             priv_handle);
}

uint32_t Vqx2GenerateKeyPair5WithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t modulus_bits, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_bits, const uint8_t* prime, uint32_t base_len, const uint8_t* base, const uint32_t* sessions,
    uint8_t session_count, const uint16_t* users, uint8_t user_count, uint32_t m_value, const uint8_t* id,
    uint32_t id_len, const uint8_t* pub_label, uint32_t pub_label_len, const uint8_t* priv_label,
    uint32_t priv_label_len, uint8_t token, uint8_t, const template_ext_params* ext, uint8_t, uint64_t*, uint64_t*,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len, uint8_t* attestation, packet_info* pinfo) {
  // Checked before any template is built. The record-based checks on exponent, modulus size and
  // labels are not part of this path.
  const uint32_t mech = pair_mechanism(key_type);
  if (mech == 0) return ERR_INVALID_INPUT;
  BuiltTemplate pt, st;
  // The public half is built with 0 in the m_value position; the private half further down gets
  // the caller's value.
  uint32_t rc = SetTemplate3WithKeyAttributes(
      session >> 30, TEMPLATE_OP_GENERATE, kClassPublic, key_type, token, sessions, session_count, users,
      user_count, 0, id, id_len, pub_label, pub_label_len, nullptr, 0, 0, modulus_bits, nullptr, 0,
      public_exponent, curve, prime_bits, prime, base_len, base, ext, &pt.len, &pt.count, key_attributes,
      key_attributes_len, &pt.buf);
  if (rc) return rc;
  // The private key's list follows the public one when the block holds two.
  const uint8_t* priv_list = key_attributes;
  // By default the private half reuses the same attribute list at full length.
  uint32_t priv_list_len = key_attributes_len ? *key_attributes_len : 0;
  // The size is stored at byte 8 of the block, so a complete object header must be present before
  // it can be read.
  if (key_attributes && key_attributes_len && *key_attributes_len >= kObjectHeader) {
    const uint64_t obj_size = get_be32(key_attributes + 8);
    // The second list starts 12 bytes past obj_size, and 33 demands at least 21 bytes there. With
    // 200 bytes and obj_size 80, 200 >= 113 holds: the private list starts at 92 and is 108 long.
    // The 64-bit obj_size keeps the sum from wrapping on a huge stored value.
    if (*key_attributes_len >= obj_size + 33) {
      priv_list = key_attributes + obj_size + kObjectHeader;
      priv_list_len = static_cast<uint32_t>(*key_attributes_len - obj_size - kObjectHeader);
    }
  }
  // The length pointer is null only if the caller's was; otherwise it refers to the local length,
  // which may be shorter than the caller's.
  rc = SetTemplate3WithKeyAttributes(session >> 30, TEMPLATE_OP_GENERATE, kClassPrivate, key_type, token, sessions,
                                     session_count, users, user_count, m_value, id, id_len, priv_label,
                                     priv_label_len, nullptr, 0, 0, modulus_bits, nullptr, 0, public_exponent, curve,
                                     prime_bits, prime, base_len, base, ext, &st.len, &st.count, priv_list,
                                     key_attributes_len ? &priv_list_len : nullptr, &st.buf);
  if (rc) return rc;
  uint32_t count = 0;
  // Both templates are validated before the request is built, the public one first.
  if ((rc = validateTemplateFromUser2(pt.len, pt.buf, &count, TEMPLATE_OP_GENERATE))) return rc;
  if ((rc = validateTemplateFromUser2(st.len, st.buf, &count, TEMPLATE_OP_GENERATE))) return rc;
  // The handle parameters of this function are unnamed and not written; with a packet_info the
  // caller follows the answer through it.
  return pair_request(session, mech, pt.buf, pt.len, pt.count, st.buf, st.len, st.count, nullptr, nullptr,
                      attestation, pinfo, {}, {});
}

// --- Public keys --------------------------------------------------------------------------------

uint32_t VqxCreateObject(CreateObjectRecord* rec) {
  // Registers a public key from its value bytes. The record carries the value, the description and
  // the results; on success the handle and request number are written back into it.
  if (!rec) return RET_INVALID_INPUT;
  template_params& p = rec->params;
  // An overlong label gives ERR_DATA_LEN_RANGE here, while key pairs answer ERR_INVALID_INPUT for
  // the same mistake.
  if (p.label_len > kMaxLabel) return ERR_DATA_LEN_RANGE;
  if (p.key_type == KEY_TYPE_RSA && static_cast<int32_t>(p.public_exponent) <= 0) return ERR_INVALID_INPUT;
  // The modulus record copies modulus_bits / 8 bytes of the value: never more than it has.
  if (p.modulus_bits / 8 > rec->value_len || (rec->value_len && !rec->value)) return ERR_INVALID_INPUT;
  p.key_class = kClassPublic;
  p.operation = TEMPLATE_OP_CREATE;
  // Replaces whatever the record held, including the "not given" mark that Vqx2CreatePublicKey4
  // passes.
  p.extractable = 1;
  // The value doubles as the modulus for the template, which is what ties modulus_bits to
  // value_len in the check above.
  p.modulus = rec->value;
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  if (const uint32_t rc = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_CREATE)) return rc;
  const bool with_data = rec->key_data != nullptr;
  // The value is sent beside the template as well. The null packet_info makes the call wait for
  // its reply.
  return create_request(rec->session, rec->value, rec->value_len, t.len, t.buf, t.count, &rec->new_object_handle,
                        rec->key_data, with_data ? &rec->key_data_len : nullptr, nullptr, &rec->request_id);
}

uint32_t Vqx2CreateObjectCommon(CreateObjectRecord* rec, uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len,
                                uint32_t* reqid) {
  if (!rec || !handle) return ERR_INVALID_INPUT;
  // Loaded with the caller's current handle, so a failed call gives that same value back instead
  // of 0.
  rec->new_object_handle = *handle;
  // A buffer without a length is dropped, and no key data is requested.
  rec->key_data = key_data_len ? key_data : nullptr;
  rec->key_data_len = key_data_len ? *key_data_len : 0;
  if (reqid) rec->request_id = *reqid;
  const uint32_t rc = VqxCreateObject(rec);
  *handle = rec->new_object_handle;
  if (key_data_len) *key_data_len = rec->key_data_len;
  if (reqid) *reqid = rec->request_id;
  return rc;
}

uint32_t Vqx2CreatePublicKey4(uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_len, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint8_t* value, uint32_t value_len,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                              uint32_t label_len, uint8_t token, const template_ext_params* ext, uint8_t,
                              uint64_t* handle, uint8_t* key_data, uint32_t* key_data_len, uint32_t* reqid) {
  // The lengths are bytes; create_member turns them into bits.
  const CreateArgs a{key_type, modulus_len, public_exponent, curve, prime_len, prime, base_len, base, value, value_len};
  // Public keys get 0 for both m_value fields. extractable is left as not given, since
  // VqxCreateObject sets it to 1 in any case.
  const Owners o{sessions, session_count, users, user_count, 0, 0, id, id_len, label, label_len, token, kNotGiven8};
  return create_member(session, a, o, ext, handle, key_data, key_data_len, reqid);
}

uint32_t Vqx2CreatePublicKey3(uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_len, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint8_t* value, uint32_t value_len,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                              uint32_t label_len, uint8_t token, uint8_t ignored, uint64_t* handle,
                              uint8_t* key_data, uint32_t* key_data_len, uint32_t* reqid) {
  // The third form leaves out the extended inputs; the unnamed byte is handed on and ignored at
  // the end of the chain.
  return Vqx2CreatePublicKey4(session, key_type, modulus_len, public_exponent, curve, prime_len, prime, base_len,
                              base, value, value_len, sessions, session_count, users, user_count, id, id_len, label,
                              label_len, token, nullptr, ignored, handle, key_data, key_data_len, reqid);
}

uint32_t Vqx2CreatePublicKey2(uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent,
                              uint32_t curve, uint32_t prime_len, const uint8_t* prime, uint32_t base_len,
                              const uint8_t* base, const uint8_t* value, uint32_t value_len,
                              const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                              uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                              uint32_t label_len, uint8_t token, uint8_t ignored, uint64_t* handle) {
  // Drops key data and the request number, so the handle is the only result besides the return
  // code.
  return Vqx2CreatePublicKey3(session, key_type, modulus_len, public_exponent, curve, prime_len, prime, base_len,
                              base, value, value_len, sessions, session_count, users, user_count, id, id_len, label,
                              label_len, token, ignored, handle, nullptr, nullptr, nullptr);
}

uint32_t Vqx2CreatePublicKey(uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent,
                             uint32_t curve, uint32_t prime_len, const uint8_t* prime, uint32_t base_len,
                             const uint8_t* base, const uint8_t* value, uint32_t value_len, const uint32_t* sessions,
                             uint8_t session_count, const uint16_t* users, uint8_t user_count, const uint8_t* id,
                             uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token,
                             uint64_t* handle) {
  return Vqx2CreatePublicKey2(session, key_type, modulus_len, public_exponent, curve, prime_len, prime, base_len,
                              base, value, value_len, sessions, session_count, users, user_count, id, id_len, label,
                              label_len, token, 0, handle);
}

uint32_t Vqx2CreateRSAPublicKey(uint32_t session, const uint8_t* modulus, uint32_t modulus_len,
                                uint32_t public_exponent, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                uint32_t label_len, uint8_t token, uint64_t* handle) {
  // The modulus is also the whole value, so its length is passed twice and the check in
  // VqxCreateObject compares equal lengths.
  return Vqx2CreatePublicKey(session, KEY_TYPE_RSA, modulus_len, public_exponent, 0, 0, nullptr, 0, nullptr, modulus,
                             modulus_len, nullptr, 0, nullptr, 0, id, id_len, label, label_len, token, handle);
}

uint32_t Vqx2ImportRSAPublicKey(uint32_t session, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                                uint32_t label_len, const uint8_t* value, uint32_t value_len, uint8_t token,
                                uint64_t* handle) {
  return Vqx2CreatePublicKey(session, KEY_TYPE_RSA, 0, 0, 0, 0, nullptr, 0, nullptr, value, value_len, nullptr, 0,
                             nullptr, 0, id, id_len, label, label_len, token, handle);
}

uint32_t Vqx2CreateObjectCommonWithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_len, const uint8_t* prime, uint32_t base_len, const uint8_t* base, const uint8_t* value,
    uint32_t value_len, const uint32_t* sessions, uint8_t session_count, const uint16_t* users, uint8_t user_count,
    const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token, uint64_t* handle,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len) {
  // The rule of VqxCreateObject, in bytes: a modulus may not claim more than the value holds, and
  // a length needs a pointer. It must come before the template is built, because the value is
  // passed there as the modulus.
  if (modulus_len > value_len || (value_len && !value)) return ERR_INVALID_INPUT;
  BuiltTemplate t;
  // No description record and no extended inputs are involved. Modulus and prime lengths are
  // turned into bits here: 256 bytes become 2048.
  const uint32_t rc = SetTemplate3WithKeyAttributes(
      session >> 30, TEMPLATE_OP_CREATE, kClassPublic, key_type, token, sessions, session_count, users, user_count, 0,
      id, id_len, label, label_len, nullptr, 0, 0, modulus_len * 8, value, 0, public_exponent, curve, prime_len * 8,
      prime, base_len, base, nullptr, &t.len, &t.count, key_attributes, key_attributes_len, &t.buf);
  if (rc) return rc;
  uint32_t count = 0;
  if (const uint32_t v = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_CREATE)) return v;
  // Waits for the reply; a null handle is refused inside create_request.
  return create_request(session, value, value_len, t.len, t.buf, t.count, handle, nullptr, nullptr, nullptr, nullptr);
}

uint32_t Vqx2CreatePublicKeyWithKeyAttributes(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_len, const uint8_t* prime, uint32_t base_len, const uint8_t* base, const uint8_t* value,
    uint32_t value_len, const uint32_t* sessions, uint8_t session_count, const uint16_t* users, uint8_t user_count,
    const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len, uint8_t token, uint64_t* handle,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len) {
  return Vqx2CreateObjectCommonWithKeyAttributes(session, key_type, modulus_len, public_exponent, curve, prime_len,
                                                 prime, base_len, base, value, value_len, sessions, session_count,
                                                 users, user_count, id, id_len, label, label_len, token, handle,
                                                 key_attributes, key_attributes_len);
}

uint32_t Vqx2CreateRSAPublicKeyWithKeyAttributes(uint32_t session, const uint8_t* modulus, uint32_t modulus_len,
                                                 uint32_t public_exponent, const uint8_t* id, uint32_t id_len,
                                                 const uint8_t* label, uint32_t label_len, uint8_t token,
                                                 uint64_t* handle, const uint8_t* key_attributes,
                                                 const uint32_t* key_attributes_len) {
  // The modulus serves as the value too, with the same length for both.
  return Vqx2CreateObjectCommonWithKeyAttributes(session, KEY_TYPE_RSA, modulus_len, public_exponent, 0, 0, nullptr,
                                                 0, nullptr, modulus, modulus_len, nullptr, 0, nullptr, 0, id, id_len,
                                                 label, label_len, token, handle, key_attributes, key_attributes_len);
}

// --- Password-based keys --------------------------------------------------------------------------

uint32_t VqxGeneratePBEKeyCommon(GeneratePBEKeyRecord* rec) {
  // Derives a key from a password and salt. The request is assembled here and not in
  // generate_request, because password, salt and iteration count travel between the command and
  // the template.
  if (!rec) return ERR_INVALID_INPUT;
  template_params& p = rec->params;
  if (p.label_len > kMaxLabel) return ERR_DATA_LEN_RANGE;
  // A label is mandatory here, unlike in the other creation paths, where a null label is passed
  // over.
  if (!p.label) return ERR_INVALID_INPUT;
  if (is_reserved_label(p.label, p.label_len)) return ERR_BAD_LABEL;
  if (rec->iterations > kMaxPbeIterations) return ERR_INVALID_INPUT;
  // A length announced for a password or salt that is not given would be read from nowhere.
  if ((rec->password_len && !rec->password) || (rec->salt_len && !rec->salt)) return ERR_INVALID_INPUT;
  const uint32_t mech = rec->mechanism_selector ? VORLIN_MECH_PBE_SHA256 : VORLIN_MECH_PBE_SHA1;
  p.operation = TEMPLATE_OP_GENERATE;
  p.key_class = kClassSecret;
  // The key type is fixed whatever the record says. The fields below are cleared so that no size,
  // modulus or curve from the caller reaches the template.
  p.key_type = KEY_TYPE_DES3;
  p.kcv = nullptr;
  p.kcv_len = 0;
  p.value_len = 0;
  p.modulus = nullptr;
  p.modulus_bits = 0;
  p.prime = nullptr;
  p.prime_bits = 0;
  p.base = nullptr;
  p.base_len = 0;
  p.crt_len = 0;
  p.curve = 0;
  p.no_ext = 1;
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  // An early refusal for the template alone; the complete request is measured again further down.
  if (t.len > kMaxRequest) return ERR_BUFFER_TOO_BIG;
  uint32_t count = 0;
  if (const uint32_t rc = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_GENERATE)) return rc;
  // Done only after the template has passed, so a refused one does not change the recorded state.
  record_token_op(t.len, t.buf);
  uint8_t cmd[kGenerateCommand] = {};
  session_header(cmd, rec->session);
  put_be32(cmd + 20, mech);
  uint8_t pw_len[4], salt_len[4], iterations[4];
  // The three numbers go out as separate 4-byte big-endian inputs, each length directly in front
  // of its data.
  put_be32(pw_len, rec->password_len);
  put_be32(salt_len, rec->salt_len);
  put_be32(iterations, rec->iterations);
  uint8_t obj[kObjectHeader] = {};
  object_header(obj, t.count, t.len);
  uint8_t reply[VORLIN_GENERATE_KEY_RESPONSE_SIZE] = {};
  Request r(QD_GENERATE_PBE_KEY);
  r.desc().sess_handle = masked(rec->session);
  r.in(cmd, sizeof cmd);
  r.in(pw_len, sizeof pw_len);
  // An empty password contributes no bytes, but its zero length has still been sent, which keeps
  // the layout readable.
  if (rec->password && rec->password_len) r.in(rec->password, rec->password_len);
  r.in(salt_len, sizeof salt_len);
  if (rec->salt && rec->salt_len) r.in(rec->salt, rec->salt_len);
  r.in(iterations, sizeof iterations);
  r.in(obj, sizeof obj);
  r.in(t.buf, t.len);
  // 12 is the three 4-byte numbers. Password 8, salt 16 and template 200 give 24 + 12 + 8 + 16 +
  // 12 + 200 = 272. The sum is made in 64 bits, so large lengths cannot wrap to a small total.
  const uint64_t total = uint64_t{kGenerateCommand} + 12 + rec->password_len + rec->salt_len + kObjectHeader + t.len;
  // Must precede data_len, which narrows the total to 16 bits.
  if (total > kMaxRequest) return ERR_BUFFER_TOO_BIG;
  r.data_len(static_cast<uint32_t>(total));
  r.out(reply, sizeof reply);
  uint32_t out_total = sizeof reply;
  if (rec->attestation) {
    r.desc().attest = 1;
    // The attestation becomes the second output, as there is no key data in this request.
    r.out(rec->attestation, VORLIN_KEY_GEN_ATTEST_SIZE);
    out_total += VORLIN_KEY_GEN_ATTEST_SIZE;
  }
  r.reply_len(out_total);
  const uint32_t rc = r.send(nullptr);
  Outputs out;
  out.first = &rec->new_key_handle;
  out.req_id = &rec->request_id;
  // -1 says that no output holds key data.
  return finish(rc, r, reply, -1, out);
}

uint32_t VqxGeneratePBEKey(GeneratePBEKeyRecord* rec) {
  // The same gate as for the other record forms; the numbered functions that use the common path
  // make the check themselves where they take both values.
  if (!rec || validate_usekey_mvalue(rec->params.use_key_m_value, static_cast<uint8_t>(rec->params.m_value), 0)) {
    return ERR_INVALID_INPUT;
  }
  return VqxGeneratePBEKeyCommon(rec);
}

uint32_t Vqx2GeneratePBEKeyCommon(GeneratePBEKeyRecord* rec, uint64_t* handle, uint32_t* reqid) {
  if (!rec || !handle) return ERR_INVALID_INPUT;
  // The handle is copied out even after a failure; a record from pbe_member then still holds 0.
  const uint32_t rc = VqxGeneratePBEKeyCommon(rec);
  *handle = rec->new_key_handle;
  if (reqid) *reqid = rec->request_id;
  return rc;
}

uint32_t Vqx2GeneratePBEKey3(uint32_t session, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                             uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value, const uint8_t* id,
                             uint32_t id_len, const uint8_t* label, uint32_t label_len, const uint8_t* password,
                             uint32_t password_len, const uint8_t* salt, uint32_t salt_len, uint32_t iterations,
                             uint32_t, uint8_t token, uint8_t selector, uint8_t extractable, uint64_t* handle,
                             uint8_t* attestation, uint32_t* reqid) {
  // pbe_member uses the common path, which does not make this check.
  if (validate_usekey_mvalue(use_key_m_value, static_cast<uint8_t>(m_value), 0)) return ERR_INVALID_INPUT;
  const Owners o{sessions, session_count, users, user_count, m_value, use_key_m_value, id, id_len, label, label_len,
                 token, extractable};
  return pbe_member(session, o, {password, password_len, salt, salt_len, iterations, selector}, handle, attestation,
                    reqid);
}

uint32_t Vqx2GeneratePBEKey2(uint32_t session, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                             uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                             const uint8_t* label, uint32_t label_len, const uint8_t* password,
                             uint32_t password_len, const uint8_t* salt, uint32_t salt_len, uint32_t iterations,
                             uint32_t, uint8_t token, uint8_t selector, uint8_t extractable, uint64_t* handle,
                             uint8_t* attestation, uint32_t* reqid) {
  // One m_value argument again fills both fields, by its low byte for the second.
  const Owners o{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                 label, label_len, token, extractable};
  return pbe_member(session, o, {password, password_len, salt, salt_len, iterations, selector}, handle, attestation,
                    reqid);
}

uint32_t Vqx2GeneratePBEKey(uint32_t session, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                            uint8_t user_count, const uint8_t* id, uint32_t id_len, const uint8_t* label,
                            uint32_t label_len, const uint8_t* password, uint32_t password_len, const uint8_t* salt,
                            uint32_t salt_len, uint32_t iterations, uint32_t, uint8_t token, uint8_t selector,
                            uint64_t* handle) {
  // The simplest form: both m_value fields 0, the key extractable, and neither attestation nor
  // request number returned.
  const Owners o{sessions, session_count, users, user_count, 0, 0, id, id_len, label, label_len, token, 1};
  return pbe_member(session, o, {password, password_len, salt, salt_len, iterations, selector}, handle, nullptr,
                    nullptr);
}

// --- Splitting a secret key -----------------------------------------------------------------------

uint32_t VqxSplitSecretKeyWithTemplate(SplitKeyRecord* rec) {
  // Splits one secret key into several new objects described by a single template. A record with a
  // wrapped-key buffer is refused, so this request carries no wrap data.
  if (!rec || !rec->tmpl || rec->tmpl_len == 0 || rec->wrapped_key) return ERR_INVALID_INPUT;
  // parts has two roles: on entry the number of handles the caller has room for, on success the
  // number that came back.
  if (!rec->handles || rec->parts > VORLIN_MAX_SPLIT_PARTS) return ERR_INVALID_INPUT;
  record_token_op(rec->tmpl_len, rec->tmpl);
  uint8_t cmd[kSplitCommand] = {};
  const bool with_data = rec->key_data && rec->key_data_len;
  session_header(cmd, rec->session, with_data ? VORLIN_FLAG_RETURN_KEY_DATA : 0, kGetNewAttrs4);
  // Part count at byte 24 and the 8-byte key handle at 28; the rest of the 448 bytes behind them
  // stays zero.
  put_be32(cmd + 24, rec->parts);
  put_be64(cmd + 28, rec->key);
  uint8_t obj[kObjectHeader] = {};
  object_header(obj, rec->tmpl_count, rec->tmpl_len);
  uint8_t reply[kSplitReply] = {};
  Request r(QD_SPLIT_SECRET_KEY);
  r.desc().sess_handle = masked(rec->session);
  // The key is named in the descriptor as well as in the command.
  r.desc().key_handle = rec->key;
  r.in(cmd, sizeof cmd);
  r.in(obj, sizeof obj);
  r.in(rec->tmpl, rec->tmpl_len);
  // A 100-byte template gives 100 + 448 + 12 = 560.
  r.data_len(rec->tmpl_len + kSplitCommand + kObjectHeader);
  r.out(reply, sizeof reply);
  // Must be the second output: the length is read back from index 1 below.
  if (with_data) r.out(rec->key_data, rec->key_data_len);
  r.reply_len(sizeof reply + (with_data ? rec->key_data_len : 0));
  // A buffer, a length pointer and a nonzero length are needed together; otherwise the request
  // goes out without attestation.
  const bool attest = rec->attestation && rec->attestation_len && *rec->attestation_len;
  uint32_t rc = 0;
  if (attest) {
    // The descriptor goes through appendAttestation here instead of send(), and rec->pinfo plays
    // no part on this path.
    rc = appendAttestation(&r.desc(), rec->attestation, rec->attestation_len);
  } else {
    rc = r.send(rec->pinfo);
    // With a packet_info the call ends here, and no handle, count or request number is written to
    // the record.
    if (rec->pinfo) return rc;
  }
  rec->request_id = r.req_id();
  if (attest && !is_token_template(rec->tmpl_len, rec->tmpl)) {
    // Session objects: bit 41 in each handle of the reply's copy in the attestation buffer.
    for (uint32_t i = 0; i < VORLIN_MAX_SPLIT_PARTS; ++i) {
      // The handles sit behind a 24-byte head, at the same offsets as in the reply itself.
      uint8_t* h = rec->attestation + 24 + 8 * i;
      // The first zero handle marks the end of the parts that were made.
      if (get_be64(h) == 0) break;
      // Handle 5 becomes 0x20000000005.
      put_be64(h, get_be64(h) | (uint64_t{1} << 41));
    }
  }
  const uint32_t res = full_chain(rc, r, reply);
  // RET_RESULT_SIZE is let through so that the caller still learns the handles and the length its
  // key-data buffer needs; that code is returned at the end.
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  // The count is at bytes 16 to 19, inside the head that has to have arrived in full.
  if (head_short(r, 24)) return kShortReply;
  const uint32_t count = get_be32(reply + 16);
  // Tested before any handle is written, since the caller's array is only known to hold rec->parts
  // entries.
  if (count > rec->parts || count > VORLIN_MAX_SPLIT_PARTS) return res ? res : static_cast<uint32_t>(ERR_BUFFER_TOO_SMALL);
  // The handles themselves must have arrived: three parts need 24 + 24 = 48 bytes.
  if (head_short(r, 24 + 8 * count)) return kShortReply;
  // Handles travel big-endian; the caller gets them in host order.
  for (uint32_t i = 0; i < count; ++i) rec->handles[i] = get_be64(reply + 24 + 8 * i);
  rec->parts = count;
  if (with_data) {
    // The needed length is read from the key data, only where it lies inside what arrived.
    const uint32_t got = r.desc().outsize[1];
    uint32_t needed = got;
    // The 16-bit offset is at bytes 4 and 5. What it points to must have arrived too: four bytes
    // are read at offset + 8, hence offset + 12 <= got. With offset 16 and a stored 100, at least
    // 28 bytes are required and needed becomes 120.
    if (got >= 6) {
      const uint32_t at = get_be16(rec->key_data + 4);
      if (uint64_t{at} + 12 <= got) needed = 20 + get_be32(rec->key_data + at + 8);
    }
    // Saved before the field is overwritten with the needed length, which the caller can use to
    // size a second attempt.
    const uint32_t capacity = rec->key_data_len;
    rec->key_data_len = needed;
    // Reported only when the request itself succeeded; otherwise the code already in res goes
    // back.
    if (capacity < needed && res == 0) return ERR_BUFFER_TOO_SMALL;
  }
  return res;
}

uint32_t VqxSplitSecretKey(SplitKeyRecord* rec) {
  if (!rec) return ERR_INVALID_INPUT;
  // Checks a plain description, builds its template and passes both on to the template form.
  template_params& p = rec->params;
  const uint32_t len = p.value_len;
  // Narrower limits than is_valid_symmetric_key_type_size: RC4 ends at 255 instead of 256, a
  // generic secret at 800 instead of 4096, and neither may be empty.
  bool size_ok = false;
  switch (p.key_type) {
    case KEY_TYPE_RC4: size_ok = len >= 1 && len <= 255; break;
    case KEY_TYPE_DES3: size_ok = len == 24; break;
    case KEY_TYPE_AES: size_ok = len == 16 || len == 24 || len == 32; break;
    case KEY_TYPE_GENERIC_SECRET: size_ok = len >= 1 && len <= 800; break;
    default: break;
  }
  if (!size_ok) return ERR_INVALID_INPUT;
  // An overlong label is ERR_BAD_LABEL in this function; the same limit on an id answers
  // ERR_DATA_LEN_RANGE.
  if (p.label_len > kMaxLabel) return ERR_BAD_LABEL;
  if (p.id && p.id_len > kMaxLabel) return ERR_DATA_LEN_RANGE;
  // At most 8 users and 8 sessions, and a count needs its array.
  if (p.user_count > 8 || p.session_count > 8 || (p.user_count && !p.users) ||
      (p.session_count && !p.sessions)) {
    return ERR_INVALID_INPUT;
  }
  const uint32_t f = rec->request_flags;
  // Flags must fit in four bits, and bit 2 is accepted only together with bits 0, 1 and 3: 15 and
  // 11 pass, 4 and 7 are refused. The mechanism field must be left at 0.
  if (f >= 16 || ((f & 4) && (f & 0xB) != 0xB) || rec->mechanism != 0) return ERR_INVALID_INPUT;
  p.operation = TEMPLATE_OP_GENERATE;
  p.key_class = kClassSecret;
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  // The record borrows the local template for the length of the call below, which reads it from
  // there.
  rec->tmpl = t.buf;
  rec->tmpl_len = t.len;
  rec->tmpl_count = t.count;
  const uint32_t rc = VqxSplitSecretKeyWithTemplate(rec);
  // Cleared on success and failure alike, so the record does not keep a pointer to a template that
  // belongs to this call.
  rec->tmpl = nullptr;
  rec->tmpl_len = 0;
  rec->tmpl_count = 0;
  return rc;
}

// --- Atomic generate-and-wrap -------------------------------------------------------------------

uint32_t VqxAtomicGenAndWrapSymKey(GenerateKeyRecord* rec) {
  // Stricter than WrapArgs::usable(): the parameters and the wrapped-key buffer must be present
  // even when the parameter length is 0.
  if (!rec || !rec->wrap_params || rec->wrap_params_len > kMaxRequest || !rec->wrapped_key ||
      !rec->wrapped_key_len) {
    return ERR_INVALID_INPUT;
  }
  // Other request flags stay set. With this one, generation_tail takes the wrap branch and does
  // not describe a key-data buffer, even if the record has one. The flag and mechanism remain in
  // the record after the call, so reusing it for plain generation means resetting the flag.
  rec->request_flags |= VORLIN_FLAG_ATOMIC_WRAP;
  rec->wrap_mechanism = VORLIN_MECH_ATOMIC_WRAP;
  // Goes through the checked entry point, so the m_value test and the key-size rules apply here
  // too.
  return VqxGenerateKey(rec);
}

uint32_t VqxAtomicGenAndWrapASymKey(GenerateKeyPairRecord* rec) {
  // The same conditions as for a secret key, tested before the record is changed.
  if (!rec || !rec->wrap_params || rec->wrap_params_len > kMaxRequest || !rec->wrapped_key ||
      !rec->wrapped_key_len) {
    return ERR_INVALID_INPUT;
  }
  rec->request_flags |= VORLIN_FLAG_ATOMIC_WRAP;
  rec->wrap_mechanism = VORLIN_MECH_ATOMIC_WRAP;
  // The wrap data goes out behind both templates; the two handles end up in the record as in an
  // ordinary pair generation.
  return VqxGenerateKeyPair(rec);
}

}  // extern "C"
