// Key derivation (SP800-108 counter mode through the argument record, standard derivation with a
// template), the key-encryption and password-encryption key exchanges, ECDH into an HSM context,
// the TLS premaster secret and the change of a key's owner.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin_keys_internal.h"
#include "diag.h"

namespace {

using namespace vorlin::detail;

// The command block is 40 bytes: the PRF mechanism at offset 20, the base key at 24 and the
// parameter length at 32. The last four bytes stay zero.
constexpr uint32_t kDeriveCommand = 40;
// The parameter buffer starts with a fixed 32-byte head holding the counter width, counter mode
// and bit width. The first TLV record begins right behind it.
constexpr uint32_t kParamsHead = 32;
// Each record opens with a four-byte type and a four-byte length, both big-endian, so a 16-byte
// label takes 24 bytes in the buffer.
constexpr uint32_t kTlvHead = 8;
constexpr uint32_t kFixedInputLimit = 8192;
constexpr uint64_t kInputEstimateLimit = 8856;
constexpr uint32_t kExchangeCommand = 24;
constexpr uint32_t kExchangeValue = 32;
constexpr uint32_t kExchangeHead = 20;
constexpr uint32_t kOneSidedMinimum = 256;
constexpr uint32_t kKeyFileMax = 1024;
constexpr uint32_t kEcdhCommand = 32;
constexpr uint16_t kPremasterOpcode = 4;
constexpr uint16_t kContextCommandType = 2;
constexpr uint32_t kPremasterLen = 48;
constexpr uint32_t kOwnerCommand = 48;
constexpr uint32_t kOwnerListField = 8;
constexpr uint32_t kOwnerReply = 20;

// These numbers go on the wire as record types. They do not give the writing order, which is set
// by the table in derive_request: 4, 3, 1, 2, 6, 5.
enum TlvType : uint32_t { kLabel = 1, kContext = 2, kEncInfo = 3, kCounterOffset = 4, kExtra = 5, kExtra6 = 6 };

// Guards g_key_file_dir. The setter, the getter and key_file() each take it, so a path is not
// built from a string that another thread is replacing.
std::mutex g_dir_lock;
std::string g_key_file_dir = "/opt/orvelant";

// Wipes the whole parameter buffer before freeing it, so labels, contexts and extra data do not
// linger on the heap whichever return path is taken. unique_ptr skips the deleter for a null
// pointer, so a failed allocation is not touched.
struct FreeParams {
  void operator()(uint8_t* p) const {
    OPENSSL_cleanse(p, VORLIN_KDF_PARAM_BUFFER_SIZE);
    std::free(p);
  }
};

// The TLV records of a derivation's parameter buffer, in the order they are written.
struct Tlv {
  uint32_t type;
  // Borrowed, not owned. A null value or a zero length drops the record from both the size count
  // and the written buffer.
  const uint8_t* value;
  uint32_t len;
};

// Algorithms of the derivation request (VqxDeriveKeyWithTemplate).
uint32_t derive_request(DeriveKeyRecord* rec, const uint8_t* t, uint32_t len, uint32_t count, packet_info* pinfo) {
  if (!rec) return ERR_INVALID_INPUT;
  DeriveSymKeyArgs& a = rec->args;
  // The ready-made encoded info excludes the label, the context and the bit width. The pointers
  // decide here, not the lengths, so even a zero-length label next to prfEncInfo is refused.
  if (a.prfEncInfo && (a.prfLabel || a.prfCtx || a.ulWidthInBits)) {
    vorlin::diag("\n\t%s:%d prfEncInfo is not valid with (prfLabel, prfCtx, ulWidthInBits)\n",
                "VqxDeriveKeyWithTemplate", __LINE__);
    return ERR_INVALID_INPUT;
  }
  std::unique_ptr<uint8_t, FreeParams> params(static_cast<uint8_t*>(std::calloc(1, VORLIN_KDF_PARAM_BUFFER_SIZE)));
  if (!params) {
    vorlin::diag("%s:%d Error: Could not allocate memory for kdf params\n", "VqxDeriveKeyWithTemplate", __LINE__);
    return ERR_MEMORY_ALLOC_FAILURE;
  }
  if (a.counter_width == 64) return ERR_ARGUMENTS_BAD;
  // Lengths announced for absent bytes would be read from nowhere.
  if ((a.prfLabel_len && !a.prfLabel) || (a.prfCtx_len && !a.prfCtx) || (a.prfEncInfo_len && !a.prfEncInfo) ||
      (a.extra_data_len && !a.extra_data) || (rec->extra_tlv6_len && !rec->extra_tlv6) || (len && !t)) {
    return ERR_INVALID_INPUT;
  }
  // Summed in 64 bits because three 32-bit lengths could wrap and slip under the limits below.
  // Only values that are present count, and record heads are left out.
  const uint64_t fixed = (a.prfEncInfo ? uint64_t{a.prfEncInfo_len} : 0) + (a.prfLabel ? uint64_t{a.prfLabel_len} : 0) +
                         (a.prfCtx ? uint64_t{a.prfCtx_len} : 0);
  // The estimate is the template length plus 96, plus eight bytes and the value for each non-empty
  // input. A 200-byte template with a 16-byte label and a 32-byte context gives 200 + 96 + 24 + 40
  // = 360.
  uint64_t estimate = uint64_t{len} + 96;
  for (uint32_t n : {a.prfEncInfo ? a.prfEncInfo_len : 0u, a.prfLabel ? a.prfLabel_len : 0u,
                     a.prfCtx ? a.prfCtx_len : 0u}) {
    if (n) estimate += uint64_t{n} + kTlvHead;
  }
  // This bound applies to AES-CMAC alone and looks at the bare value bytes: 8192 pass, 8193 are
  // refused. The estimate limit that follows holds for every mechanism.
  if (a.prf_mechanism == VORLIN_PRF_AES_CMAC && fixed > kFixedInputLimit) {
    vorlin::diag("%s:%d Error: Fixed input data len %llu exceeds allowed len %d\n", "VqxDeriveKeyWithTemplate",
                __LINE__, static_cast<unsigned long long>(fixed), static_cast<int>(kFixedInputLimit));
    return ERR_INVALID_INPUT;
  }
  if (estimate > kInputEstimateLimit) {
    vorlin::diag("%s:%d Error: input size %llu exceeds limit %d\n", "VqxDeriveKeyWithTemplate", __LINE__,
                static_cast<unsigned long long>(estimate), static_cast<int>(kInputEstimateLimit));
    return ERR_INVALID_INPUT;
  }
  // The counter offset is stored big-endian in a local array that the table points to, so it has
  // to stay alive until the copy loop has run.
  uint8_t offset[4];
  put_be32(offset, a.counter_offset);
  // The array order is the order on the wire. The counter offset is written only together with
  // prfEncInfo, because its value pointer is null otherwise.
  const Tlv tlvs[] = {
      {kCounterOffset, a.prfEncInfo ? offset : nullptr, 4},
      {kEncInfo, a.prfEncInfo, a.prfEncInfo_len},
      {kLabel, a.prfLabel, a.prfLabel_len},
      {kContext, a.prfCtx, a.prfCtx_len},
      {kExtra6, rec->extra_tlv6, rec->extra_tlv6_len},
      {kExtra, a.extra_data, a.extra_data_len},
  };
  // Every record, the extra data included, must fit the parameter buffer.
  uint64_t used = kParamsHead;
  // Applies the same skip rule as the writing loop, so the two cannot disagree on the size. A
  // 16-byte label and a 32-byte context give 32 + 24 + 40 = 96 bytes.
  for (const Tlv& x : tlvs) {
    if (x.value && x.len) used += uint64_t{kTlvHead} + x.len;
  }
  if (used > VORLIN_KDF_PARAM_BUFFER_SIZE) return ERR_INVALID_INPUT;
  uint8_t* p = params.get();
  // The buffer came zeroed from calloc, so the head bytes that are not set here go out as zero.
  p[0] = 1;
  put_be64(p + 8, a.counter_width);
  put_be32(p + 16, a.counter_mode);
  p[20] = 1;
  put_be64(p + 24, a.ulWidthInBits);
  // Write position, starting behind the head. After the loop it equals the size checked above, and
  // it serves as the parameter length in the command, in the input entry and in the total.
  uint32_t at = kParamsHead;
  for (const Tlv& x : tlvs) {
    if (!x.value || !x.len) continue;
    put_be32(p + at, x.type);
    put_be32(p + at + 4, x.len);
    std::memcpy(p + at + kTlvHead, x.value, x.len);
    at += kTlvHead + x.len;
  }
  record_token_op(len, t);
  uint8_t cmd[kDeriveCommand] = {};
  session_header(cmd, a.session);
  put_be32(cmd + 20, a.prf_mechanism);
  put_be64(cmd + 24, a.base_key);
  put_be32(cmd + 32, at);
  uint8_t obj[kObjectHeader] = {};
  object_header(obj, count, len);
  uint8_t reply[24] = {};
  Request r(QD_DERIVE_KEY);
  r.desc().sess_handle = masked(a.session);
  r.desc().key_handle = a.base_key;
  r.in(cmd, sizeof cmd);
  r.in(p, at);
  r.in(obj, sizeof obj);
  if (len) r.in(t, len);
  // The total has to match the entries queued above: command block, parameters, object header and
  // template. When an entry is added or resized, this sum must change with it.
  r.data_len(at + len + kObjectHeader + kDeriveCommand);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = r.send(pinfo);
  // With a pinfo the result of the send is handed back as it is. The reply is not interpreted, and
  // request_id and new_key_handle keep their earlier values.
  if (pinfo) return rc;
  // The request id is stored even when the derivation fails, whereas the new key handle, read from
  // offset 16 of the reply, is stored on success alone.
  a.request_id = r.req_id();
  const uint32_t res = full_chain(rc, r, reply);
  if (res == 0) a.new_key_handle = get_be64(reply + 16);
  return res;
}

bool derivable_key_type(uint32_t kt) {
  return kt == KEY_TYPE_GENERIC_SECRET || kt == KEY_TYPE_RC4 || kt == KEY_TYPE_DES || kt == KEY_TYPE_DES3 ||
         kt == KEY_TYPE_AES;
}

// Vqx2DeriveKey and Vqx2DeriveKey2.
uint32_t derive_with_attributes(DeriveSymKeyArgs* args, const DerivedKeyAttributes* at, bool two_m_values) {
  if (!args || !at) {
    vorlin::diag(" Invalid Arguments ");
    return ERR_INVALID_INPUT;
  }
  if (!derivable_key_type(at->key_type)) {
    vorlin::diag(" Unsupported Key Type ");
    return ERR_INVALID_INPUT;
  }
  if (at->label_len > kMaxLabel) {
    vorlin::diag(" Derived key Label length %d is more than max supported\n", static_cast<int>(at->label_len));
    return ERR_INVALID_INPUT;
  }
  // With one M value, that value serves for both using and managing the key, so there is no pair
  // to compare. With two, the use value comes from its own attribute and is validated against the
  // other.
  const uint8_t use_m = two_m_values ? at->use_key_m_value : static_cast<uint8_t>(at->m_value);
  if (two_m_values && validate_usekey_mvalue(use_m, static_cast<uint8_t>(at->m_value), 0)) return ERR_INVALID_INPUT;
  BuiltTemplate t;
  t.buf = SetTemplate4(0, TEMPLATE_OP_DERIVE, kClassSecret, at->key_type, at->token, at->sessions, at->session_count,
                       at->users, at->user_count, at->m_value, use_m, at->id, at->id_len, at->label, at->label_len,
                       nullptr, 0, at->value_len, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, at->extractable,
                       nullptr, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  // The count filled in here serves the validation alone. The request carries the count that came
  // from building the template.
  if (const uint32_t rc = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_DERIVE)) return rc;
  return Vqx2DeriveKeyCommon(args, t.buf, t.len, t.count, nullptr);
}

// The top two bits of the session choose the directory and the next six the file suffix. Session
// 0x45000001 gives 1 and 5, so "kek_pub_key.pem" becomes "<dir>/kzbe1/kek_pub_key.pem_5". Host and
// HSM key files of a session follow the same pattern.
std::string key_file(const char* name, uint32_t session) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  char path[1024];
  std::snprintf(path, sizeof path, "%s/kzbe%d/%s_%d", g_key_file_dir.c_str(), static_cast<int>(session >> 30), name,
                static_cast<int>((session >> 24) & 0x3F));
  return path;
}

}  // namespace

extern "C" {

// A null dir restores the default directory. The change affects the paths built after it, for all
// sessions of the process.
void vorlin_set_key_file_dir(const char* dir) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  g_key_file_dir = dir ? dir : "/opt/orvelant";
}

const char* vorlin_key_file_dir(void) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  return g_key_file_dir.c_str();
}

// --- Derivation ---------------------------------------------------------------------------------

uint32_t VqxDeriveKeyWithTemplate(DeriveKeyRecord* rec, const uint8_t* t, uint32_t len, uint32_t count,
                                  packet_info* pinfo) {
  return derive_request(rec, t, len, count, pinfo);
}

uint32_t Vqx2DeriveKeyCommon(DeriveSymKeyArgs* args, const uint8_t* t, uint32_t len, uint32_t count,
                             packet_info* pinfo) {
  // Stricter than derive_request, which accepts a null template when its length is zero. This
  // entry point needs a template pointer in any case.
  if (!args || !t) {
    vorlin::diag(" Invalid Arguments ");
    return ERR_INVALID_INPUT;
  }
  // Works on a zeroed record, so no type 6 record is sent from here. The arguments are copied in,
  // and just the key handle and request id are copied back, on failure as well.
  DeriveKeyRecord rec{};
  rec.args = *args;
  const uint32_t rc = derive_request(&rec, t, len, count, pinfo);
  args->new_key_handle = rec.args.new_key_handle;
  args->request_id = rec.args.request_id;
  return rc;
}

uint32_t Vqx2DeriveKeyHmacKdfpkcs(DeriveSymKeyArgs* args, const uint8_t* t, uint32_t len, uint32_t count,
                                  packet_info* pinfo) {
  return Vqx2DeriveKeyCommon(args, t, len, count, pinfo);
}

uint32_t Vqx2DeriveKeyWithTemplate(DeriveSymKeyArgs* args, const uint8_t* t, uint32_t len, uint32_t count) {
  return Vqx2DeriveKeyCommon(args, t, len, count, nullptr);
}

uint32_t Vqx2DeriveKey(DeriveSymKeyArgs* args, const DerivedKeyAttributes* attributes) {
  return derive_with_attributes(args, attributes, false);
}

uint32_t Vqx2DeriveKey2(DeriveSymKeyArgs* args, const DerivedKeyAttributes* attributes) {
  return derive_with_attributes(args, attributes, true);
}

uint32_t VqxDeriveKey(DeriveKeyRecord* rec) {
  if (!rec) return ERR_INVALID_INPUT;
  // A reference into the caller's record, so the fields overwritten below stay changed after the
  // call returns.
  template_params& p = rec->params;
  if (validate_usekey_mvalue(p.use_key_m_value, static_cast<uint8_t>(p.m_value), 0)) return ERR_INVALID_INPUT;
  if (!derivable_key_type(p.key_type)) {
    vorlin::diag(" Unsupported Key Type ");
    return ERR_INVALID_INPUT;
  }
  if (p.label_len > kMaxLabel) {
    vorlin::diag(" Derived key Label length %d is more than max supported\n", static_cast<int>(p.label_len));
    return ERR_INVALID_INPUT;
  }
  // Forces the parts of the template that a derived secret key does not leave to the caller:
  // operation, class, and no check value, modulus, prime or base. Whatever the caller had put
  // there is ignored.
  p.operation = TEMPLATE_OP_DERIVE;
  p.key_class = kClassSecret;
  p.kcv = nullptr;
  p.kcv_len = 0;
  p.modulus = nullptr;
  p.modulus_bits = 0;
  p.prime = nullptr;
  p.prime_bits = 0;
  p.base = nullptr;
  p.base_len = 0;
  p.no_ext = 1;
  default_attributes_for_backward_compatibility(&p, kClassSecret);
  BuiltTemplate t;
  t.buf = CreateTemplate(&p, &t.len, &t.count);
  if (!t) return ERR_SET_TEMPLATE;
  uint32_t count = 0;
  if (const uint32_t rc = validateTemplateFromUser2(t.len, t.buf, &count, TEMPLATE_OP_DERIVE)) return rc;
  return derive_request(rec, t.buf, t.len, t.count, nullptr);
}

// --- Key exchanges --------------------------------------------------------------------------------

uint32_t Vqx2DeriveStandardKeyCommon(uint32_t session, uint16_t opcode, uint8_t one_sided, const uint8_t* host_value,
                                     const uint8_t* key_text, uint32_t key_text_len, uint8_t* output,
                                     uint32_t* output_len, uint8_t* second_output, uint32_t* second_len) {
  // The host value has no length parameter: exactly 32 bytes are read from it. The output needs
  // room for at least 32 bytes in both forms.
  if (!output || !output_len || !host_value || *output_len < kExchangeValue) return ERR_INVALID_INPUT;
  if (!one_sided && (!second_output || !second_len)) return ERR_INVALID_INPUT;
  if (key_text_len && !key_text) return ERR_INVALID_INPUT;
  // In the two-sided form the first output takes exactly 32 bytes, even if the caller offers more.
  // Otherwise the start of the second output would land in the first buffer.
  if (!one_sided) *output_len = kExchangeValue;
  if (uint64_t{key_text_len} + kExchangeCommand + kExchangeValue > kMaxRequest) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kExchangeCommand] = {};
  session_header(cmd, session);
  // This length covers the host value and the key text but not the command block. An 800-byte key
  // text gives 832 here and 856 as the total data length.
  put_be32(cmd + 20, key_text_len + kExchangeValue);
  uint8_t head[kExchangeHead] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(session);
  r.in(cmd, sizeof cmd);
  r.in(host_value, kExchangeValue);
  if (key_text_len) r.in(key_text, key_text_len);
  r.data_len(key_text_len + kExchangeCommand + kExchangeValue);
  r.out(head, sizeof head);
  r.out(output, *output_len);
  // The expected reply is the 20-byte head plus the full capacity of each output. How much of that
  // was really filled is learned from the head afterwards.
  uint32_t total = kExchangeHead + *output_len;
  if (!one_sided) {
    r.out(second_output, *second_len);
    total += *second_len;
  }
  r.reply_len(total);
  const uint32_t rc = r.send(nullptr);
  // Transport errors come first. The head starts out as zeros, so after a failed transfer its
  // status field could be taken for success.
  if (const uint32_t t = transport_chain(rc, r)) return t;
  const uint32_t code = get_be32(head);
  if (code != 0) return code;
  // Counts the bytes behind the head, over both outputs. In the two-sided form 832 means 32 for
  // the first output and 800 for the second.
  const uint32_t returned = get_be32(head + 16);
  // A length above what the outputs hold would have callers read past them.
  if (one_sided) {
    // The length the HSM reported is handed back with the error, so the caller can see how large
    // the buffer would have to be.
    if (returned > *output_len) {
      *output_len = returned;
      return ERR_BUFFER_TOO_SMALL;
    }
    *output_len = returned;
  } else {
    // The first test keeps the subtraction from wrapping below zero, so its order before the
    // second one matters.
    if (returned < *output_len || returned - *output_len > *second_len) return ERR_BUFFER_TOO_SMALL;
    *second_len = returned - *output_len;
  }
  return 0;
}

// Sends the host's public key, read from the session's key file, together with the host value. In
// the two-sided form the HSM's public key is then written to a second file of the same session.
uint32_t Vqx2GenKeyEncKeyNew(uint32_t session, uint8_t one_sided, const uint8_t* host_value, uint32_t* output_len,
                             uint8_t* output) {
  if (!output_len) return ERR_INVALID_INPUT;
  if (one_sided && *output_len < kOneSidedMinimum) return ERR_INVALID_INPUT;
  std::vector<uint8_t> buf(kKeyFileMax, 0);
  uint32_t n = 0;
  if (read_file(key_file("kek_pub_key.pem", session).c_str(), buf.data(), kKeyFileMax, &n) != 0) {
    return ERR_PUBLIC_KEY;
  }
  // The HSM's public key comes back into the same buffer; its whole size is the capacity (the
  // HSM's key may be longer than the host's).
  uint32_t second_len = kKeyFileMax;
  const uint32_t rc = Vqx2DeriveStandardKeyCommon(session, QD_GEN_KEY_ENC_KEY, one_sided, host_value, buf.data(), n,
                                                  output, output_len, buf.data(), &second_len);
  // The file is written only after a successful exchange. If writing fails, the caller gets an
  // error although output already holds the exchanged value.
  if (rc == 0 && !one_sided &&
      write_file(key_file("kek_hsm_pub_key.pem", session).c_str(), buf.data(), second_len) != 0) {
    return ERR_WRITE_OUTPUT_FILE;
  }
  return rc;
}

uint32_t Vqx2GenKeyEncKey(uint32_t session, const uint8_t* host_value, uint8_t* output) {
  // The two-sided form returns exactly 32 bytes in the first output, so the length needs no way
  // back to the caller, whose buffer must hold that many.
  uint32_t len = kExchangeValue;
  return Vqx2GenKeyEncKeyNew(session, 0, host_value, &len, output);
}

uint32_t Vqx2GenPswdEncKey(uint32_t session, const uint8_t* host_value, uint32_t* output_len, uint8_t* output) {
  std::vector<uint8_t> buf(kKeyFileMax, 0);
  uint32_t n = 0;
  if (read_file(key_file("pek_pub_key.pem", session).c_str(), buf.data(), kKeyFileMax, &n) != 0) {
    return ERR_PUBLIC_KEY;
  }
  // One-sided by design: no HSM public key is expected, which is why both second-output arguments
  // may be null. The null checks on output and output_len are left to the common function.
  return Vqx2DeriveStandardKeyCommon(session, QD_GEN_PSWD_ENC_KEY, 1, host_value, buf.data(), n, output,
                                     output_len, nullptr, nullptr);
}

// --- ECDH, premaster secret, owner change ----------------------------------------------------

uint32_t Vqx2Ecdh(uint32_t session, const uint8_t* point, uint32_t point_len, uint64_t private_key, uint32_t value,
                  uint64_t context) {
  if (!point) return ERR_INVALID_INPUT;
  if (uint64_t{point_len} + kEcdhCommand > kMaxRequest) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kEcdhCommand] = {};
  session_header(cmd, session);
  put_be32(cmd + 20, value);
  put_be32(cmd + 24, point_len);
  // The command has room for the low 32 bits of the private key handle; the full 64-bit handle
  // travels in the descriptor.
  put_be32(cmd + 28, static_cast<uint32_t>(private_key));
  uint8_t reply[kReplyHeader] = {};
  Request r(QD_ECC_DH);
  r.desc().sess_handle = masked(session);
  r.desc().ctx_ptr = context;
  r.desc().key_handle = private_key;
  r.in(cmd, sizeof cmd);
  if (point_len) r.in(point, point_len);
  r.data_len(point_len + kEcdhCommand);
  // Nothing but the reply header comes back to the host. The shared secret is not among the
  // outputs, and the context named in the descriptor is where the request points the HSM.
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = r.send(nullptr);
  return full_chain(rc, r, reply);
}

uint32_t Vqx2GeneratePremasterSecret(uint32_t session, uint64_t context, uint8_t major, uint8_t minor,
                                     uint8_t* output) {
  if (!output) return ERR_INVALID_INPUT;
  // No session header is written here: the first 20 bytes stay zero and the session is named in
  // the descriptor alone. The version bytes and the length 48 follow at offset 20.
  uint8_t cmd[24] = {};
  cmd[20] = major;
  cmd[21] = minor;
  put_be16(cmd + 22, kPremasterLen);
  uint8_t reply[kReplyHeader] = {};
  Request r(kPremasterOpcode);
  r.desc().command_type = kContextCommandType;
  r.desc().sess_handle = masked(session);
  r.desc().ctx_ptr = context;
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  r.desc().param1 = 0;
  r.out(reply, sizeof reply);
  r.out(output, kPremasterLen);
  r.reply_len(sizeof reply + kPremasterLen);
  const uint32_t rc = r.send(nullptr);
  return full_chain(rc, r, reply);
}

uint32_t Vqx2ModifyKeyOwner(uint32_t session, uint64_t key, uint16_t new_owner, const uint8_t* user_list,
                            uint8_t user_list_len, uint32_t* reqid) {
  // Pointer and length must agree: an empty list needs a null pointer, and a non-empty one a real
  // pointer. The upper bound of eight keeps the copy inside its field.
  if (user_list_len > kOwnerListField || (user_list_len == 0 && user_list) || (user_list_len && !user_list)) {
    return ERR_ARGUMENTS_BAD;
  }
  uint8_t cmd[kOwnerCommand] = {};
  session_header(cmd, session);
  put_be64(cmd + 24, key);
  put_be16(cmd + 32, new_owner);
  // The list fills offsets 34 to 41 and its length sits at 42. With three entries, bytes 34 to 36
  // are set, 37 to 41 stay zero and byte 42 is 3.
  if (user_list_len) std::memcpy(cmd + 34, user_list, user_list_len);
  cmd[42] = user_list_len;
  uint8_t reply[kOwnerReply] = {};
  Request r(QD_MODIFY_KEY_OWNER);
  r.desc().sess_handle = masked(session);
  r.desc().key_handle = key;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = r.send(nullptr);
  // Done before the result is evaluated, so the caller gets the request id for a failed request
  // too.
  copy_req_id(r, reqid);
  return full_chain(rc, r, reply);
}

}  // extern "C"
