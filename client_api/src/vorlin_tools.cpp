// Client-API functions that only the tool build (the socket transport) carries.
#include "vorlin/vorlin_tools.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "attr_template.h"
#include "internal.h"
#include "thread_table.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin/vorlin_wrap.h"
#include "vorlin_internal.h"
#include "vorlin_state.h"
#include "diag.h"

namespace {

using namespace vorlin::detail;
namespace tmpl = vorlin::tmpl;

// Sent to the daemon as this side's version, and also used in GetPeerVersion as both ends of the
// range the daemon's answer must fall in.
constexpr VersionNumber kOwnVersion{VORLIN_TOOL_LIB_MAJOR, VORLIN_TOOL_LIB_MINOR};
// Covers the command, the data and both blocks together, so the data itself can take at most 8192
// - 48 - 96 = 8048 bytes.
constexpr uint32_t kEapFastMaxInput = 8192;

// One template entry inside entry_len bytes, or nullopt.
std::optional<tmpl::Record> entry_of(const uint8_t* entry, uint32_t entry_len) {
  if (!entry) return std::nullopt;
  // Callers hand in a single entry, hence the count of 1. A step that yields something other than
  // a record becomes nullopt, which the validators here turn into ERR_INVALID_INPUT.
  tmpl::RecordWalker w(entry, entry_len, 1);
  tmpl::Record r;
  if (w.next(r) != tmpl::RecordWalker::Step::Record) return std::nullopt;
  return r;
}

// The value of a record read as a decimal number (negative values as their unsigned form, as the
// messages print them).
uint32_t decimal_of(const tmpl::Record& r) { return static_cast<uint32_t>(tmpl::read_decimal(r.value)); }

// Application initialisation's checks in this build: start the transport, then the daemon's
// version.
uint32_t before_app_init(uint32_t device) {
  const int dev = static_cast<int>(device);
  // A failed start ends the check here, and the daemon is not asked for its version. On a version
  // mismatch GetPeerVersion has already called Vqx2SDKCleanup by the time its code is returned
  // from this hook.
  if (const uint32_t rc = Vqx2SDKInit(dev, VQX1_driver_handle[device].load())) return rc;
  uint32_t version = 0;
  return GetPeerVersion(device, &version);
}

// Registered together with before_app_init by install_tool_build_checks. It reports the code,
// drops the threads table and sets process_id to -1, so that these do not keep the state of an
// initialisation that failed.
void app_init_failed(uint32_t rc) {
  vorlin::diag("%s:%d error %d : %s\n", "Vqx2InitializeCommon", 1050, static_cast<int>(rc), Vqx2ResultAsString(rc));
  pzr_brennmoorvalex_cli_delete_threads_table();
  process_id.store(-1);
}

// Sends a command whose first output is the response block; the result rule of these commands:
// the send's code, else the descriptor's status, else the response's first word.
uint32_t send_command(Request& r, const uint8_t* response, uint32_t req_type = 0) {
  const uint32_t rc = r.send(nullptr, req_type);
  if (rc) return rc;
  // The status is looked at before the response, whose first word counts as a result only once the
  // send and the descriptor both report 0. A null response leaves 0 as the result.
  if (r.status()) return r.status();
  return response ? get_be32(response) : 0;
}

// Bit of the duplicate mask for an attribute type: {byte, bit}; byte -1 when the type has none.
struct MaskBit {
  // Index into the duplicate mask. mask_bit gives 0 to 3; the vendor prefixes in
  // template_validate_duplicate_attribute also use byte 4.
  int byte;
  uint8_t bit;
};
// Looks the type up in a table whose row is the mask byte and whose column is the bit:
// OBJ_ATTR_WRAP sits in row 1, column 2, so it gives {1, 0x04}. The last two columns of row 3 hold
// filler because bits 0x40 and 0x80 of byte 3 belong to the vendor-defined "users:" and "sessns:"
// values; a type placed there would collide with them.
MaskBit mask_bit(uint32_t type) {
  static constexpr uint32_t kRows[4][8] = {
      {OBJ_ATTR_CLASS, OBJ_ATTR_TOKEN, OBJ_ATTR_PRIVATE, OBJ_ATTR_LABEL, OBJ_ATTR_TRUSTED, OBJ_ATTR_KEY_TYPE,
       OBJ_ATTR_SENSITIVE, OBJ_ATTR_ID},
      {OBJ_ATTR_ENCRYPT, OBJ_ATTR_DECRYPT, OBJ_ATTR_WRAP, OBJ_ATTR_UNWRAP, OBJ_ATTR_SIGN, OBJ_ATTR_VERIFY,
       OBJ_ATTR_DERIVE, OBJ_ATTR_LOCAL},
      {OBJ_ATTR_MODULUS, OBJ_ATTR_MODULUS_BITS, OBJ_ATTR_PUBLIC_EXPONENT, OBJ_ATTR_VALUE_LEN, OBJ_ATTR_EXTRACTABLE,
       OBJ_ATTR_NEVER_EXTRACTABLE, OBJ_ATTR_ALWAYS_SENSITIVE, OBJ_ATTR_MODIFIABLE},
      {OBJ_ATTR_ACCESS, OBJ_ATTR_DESTROYABLE, OBJ_ATTR_KCV, OBJ_ATTR_WRAP_WITH_TRUSTED, OBJ_ATTR_WRAP_TEMPLATE,
       OBJ_ATTR_UNWRAP_TEMPLATE, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 8; ++i)
      if (kRows[b][i] == type) return {b, static_cast<uint8_t>(1u << i)};
  return {-1, 0};
}

// The EAP-FAST commands: the command block (session handle put at 12 here), the data when there
// is any, blocks Q and P; the 16-byte response and the 56-byte result. Inputs above 8192 bytes are
// refused unsent.
uint32_t send_eap_fast(uint16_t opcode, uint32_t session, uint8_t (&cmd)[48], const uint8_t* data, uint32_t data_len,
                       const uint8_t* block_p, const uint8_t* block_q, uint8_t* result, uint32_t key_handle,
                       uint64_t context) {
  // The same masked session goes into the command block and the descriptor, so the two agree.
  const uint32_t s = masked(session);
  // Summed in 64 bits, so a data_len near the 32-bit limit cannot wrap round and pass the test.
  // With 100 bytes of data the total is 48 + 100 + 96 = 244.
  const uint64_t total = 48ull + data_len + 48 + 48;
  if (total > kEapFastMaxInput) return ERR_BUFFER_TOO_BIG;
  put_be32(cmd + 12, s);
  uint8_t response[16] = {};
  Request r(opcode);
  r.in(cmd, sizeof cmd);
  // Null data adds no block, so a caller passing null has to pass data_len 0 as well, as
  // Vqx2EapFastExportSks does; otherwise the declared length would count bytes that are not sent.
  if (data) r.in(data, data_len);
  // Q goes out before P, the reverse of the parameter order.
  r.in(block_q, 48);
  r.in(block_p, 48);
  r.data_len(static_cast<uint32_t>(total));
  r.out(response, sizeof response);
  r.out(result, 56);
  r.reply_len(16 + 56);
  r.desc().sess_handle = s;
  r.desc().key_handle = key_handle;
  r.desc().ctx_ptr = context;
  return send_command(r, response);
}

// Together with is_asymmetric_type this splits the key types accepted by
// validateUnWrapKeyWithSizeInputs; a type in neither list is refused there.
bool is_symmetric_type(uint32_t t) {
  return t == KEY_TYPE_GENERIC_SECRET || t == KEY_TYPE_RC4 || t == KEY_TYPE_DES || t == KEY_TYPE_DES3 ||
         t == KEY_TYPE_AES;
}
bool is_asymmetric_type(uint32_t t) { return t == KEY_TYPE_RSA || t == KEY_TYPE_DSA || t == KEY_TYPE_EC; }

// Value 0 to 15 of one digit in either letter case, or -1, which makes hex2bin fail.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace vorlin::detail {
void install_tool_build_checks() { set_app_init_hooks(&before_app_init, &app_init_failed); }
}  // namespace vorlin::detail

extern "C" {

// Exchanges versions with the daemon: bytes 2 and 3 of the record carry this side's major and
// minor out, bytes 0 and 1 bring the daemon's back. A failed exchange is returned unchanged. On a
// mismatch it reports both versions, stores the daemon's in out, runs Vqx2SDKCleanup and returns
// ERR_VERSION_MISMATCH, so the caller must not go on using the transport.
uint32_t GetPeerVersion(uint32_t /*device*/, uint32_t* out) {
  peer_version_record rec{};
  rec.bytes[2] = kOwnVersion.major;
  rec.bytes[3] = kOwnVersion.minor;
  if (const uint32_t rc = get_peer_version(&rec)) return rc;
  const VersionNumber theirs{rec.bytes[0], rec.bytes[1]};
  // The same version serves as lower and upper bound, so major and minor must both be equal: with
  // 5.3 on this side, a daemon at 5.2 or 5.4 is refused.
  if (version_compatible(theirs, kOwnVersion, kOwnVersion) == 0) return 0;
  vorlin::diag("Version Mismatch with daemon, received: %u.%u, supported range: %u.%u to %u.%u\n",
              theirs.major, theirs.minor, kOwnVersion.major, kOwnVersion.minor, kOwnVersion.major,
              kOwnVersion.minor);
  // Packed as major * 256 + minor, so 5.3 becomes 1283.
  if (out) *out = static_cast<uint32_t>(theirs.major) * 256u + theirs.minor;
  Vqx2SDKCleanup();
  return ERR_VERSION_MISMATCH;
}

// Creates an epoll instance that watches the driver handle of index for input and returns its
// descriptor, which the caller then passes to Vqx2EpollWait. -1 means the instance could not be
// created, -2 that event was null or the handle could not be registered.
int Vqx2EpollInit(struct epoll_event* event, int size, int index) {
  // Linux fails epoll_create for a size that is not positive and otherwise ignores the value,
  // hence the floor of 1.
  const int epfd = ::epoll_create(size > 0 ? size : 1);
  if (epfd < 0) {
    vorlin::diag("Failed to create epoll instance");
    return -1;
  }
  const int handle = vorlin_driver_handle(index);
  // The null test comes first, so the lambda that fills event runs only when there is a struct to
  // fill. The caller's struct is overwritten in the process.
  if (!event || ::epoll_ctl(epfd, EPOLL_CTL_ADD, handle, [&] {
        event->events = EPOLLIN;
        event->data.fd = handle;
        return event;
      }()) != 0) {
    vorlin::diag("epoll_ctl failed");
    return -2;
  }
  return epfd;
}

// Returns the number of ready events, or 0 when the timeout runs out first. An error becomes
// 0xFFFFFFFF, so test for that value before using the result as a count.
uint32_t Vqx2EpollWait(int epfd, struct epoll_event* events, int max_events, int timeout_ms) {
  const int n = ::epoll_wait(epfd, events, max_events, timeout_ms);
  if (n < 0) {
    vorlin::diag("epoll_wait returned error");
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

// Fills the words of the 48-byte command that belong to this request and leaves the session at
// offset 12 to send_eap_fast. Data is required here, unlike in Vqx2EapFastExportSks, and its
// length is stated at offset 32.
uint32_t Vqx2EapFastPacHs(uint32_t session, const uint8_t* data, uint32_t data_len, uint32_t value_a,
                          uint32_t value_b, uint32_t value_c, uint64_t value_d, const uint8_t block_p[48],
                          const uint8_t block_q[48], uint8_t result[56], uint32_t key_handle, uint64_t context) {
  if (!data || !block_p || !block_q || !result) return ERR_INVALID_INPUT;
  uint8_t cmd[48] = {};
  put_be32(cmd + 20, value_a);
  put_be32(cmd + 24, value_b);
  put_be32(cmd + 28, key_handle);
  put_be32(cmd + 32, data_len);
  put_be32(cmd + 36, value_c);
  put_be64(cmd + 40, value_d);
  return send_eap_fast(QD_EAP_FAST_PAC_HS, session, cmd, data, data_len, block_p, block_q, result, key_handle,
                       context);
}

// Same shape as Vqx2EapFastPacHs without the data block: value_c takes offset 32, where the other
// command states the data length, and offset 36 stays zero.
uint32_t Vqx2EapFastExportSks(uint32_t session, uint32_t value_a, uint32_t value_b, uint32_t value_c,
                              const uint8_t block_p[48], const uint8_t block_q[48], uint8_t result[56],
                              uint32_t key_handle, uint64_t value_d, uint64_t context) {
  if (!block_p || !block_q || !result) return ERR_INVALID_INPUT;
  uint8_t cmd[48] = {};
  put_be32(cmd + 20, value_a);
  put_be32(cmd + 24, value_b);
  put_be32(cmd + 28, key_handle);
  put_be32(cmd + 32, value_c);
  put_be64(cmd + 40, value_d);
  return send_eap_fast(QD_EAP_FAST_EXPORT_SKS, session, cmd, nullptr, 0, block_p, block_q, result, key_handle,
                       context);
}

// Reads up to *count audit records into logs, which must hold *count * VORLIN_AUDIT_RECORD_SIZE
// bytes. In blocking mode *count becomes the number stated in the reply. In non-blocking mode an
// accepted request returns ERR_REQUEST_PENDING and *count stays as it was; logs has to stay valid
// until the reply is collected.
uint32_t Vqx2GetAuditLogsCommon(uint32_t session, uint32_t* count, uint8_t* logs, uint32_t* req_id,
                                int non_blocking) {
  const uint32_t s = masked(session);
  if (!count || !logs) return ERR_INVALID_INPUT;
  if (*count == 0 || *count > VORLIN_AUDIT_MAX_RECORDS) return ERR_INVALID_INPUT;
  const uint32_t n = *count;
  uint8_t cmd[24] = {};
  put_be32(cmd + 12, s);
  put_be32(cmd + 20, n);
  uint8_t response[24] = {};
  Request r(QD_PARTN_GET_AUDIT_LOGS);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  // A non-blocking reply is collected after this call returns: its response block has nowhere to
  // live, so the transport is given no buffer for it and skips those bytes.
  r.out(non_blocking ? nullptr : response, sizeof response);
  r.out(logs, n * VORLIN_AUDIT_RECORD_SIZE);
  r.reply_len(sizeof response + n * VORLIN_AUDIT_RECORD_SIZE);
  r.desc().sess_handle = s;
  if (non_blocking) r.desc().req_type = VORLIN_NON_BLOCKING;
  const uint32_t rc = r.send(nullptr, non_blocking ? 1u : 0u);
  // Stored before the result is looked at, so the request number is handed back for a failed send
  // as well as for ERR_REQUEST_PENDING.
  if (req_id) *req_id = r.req_id();
  if (rc) return rc;
  if (r.status()) return r.status();
  if (non_blocking) return ERR_REQUEST_PENDING;
  const uint32_t code = get_be32(response);
  // The count at offset 20 has a meaning only if the whole response block arrived, so a success
  // code in a reply that is too short becomes kShortReply.
  if (code == 0 && head_short(r, sizeof response)) return kShortReply;
  if (code == 0) *count = get_be32(response + 20);
  return code;
}

uint32_t Vqx2GetAuditLogsNonBlocking(uint32_t session, uint32_t* count, uint8_t* logs, uint32_t* req_id) {
  return Vqx2GetAuditLogsCommon(session, count, logs, req_id, 1);
}

// The 272-byte response is a 16-byte head followed by the 256-byte signature. It is received in a
// local buffer, so the caller's array stays untouched unless the command succeeded.
uint32_t Vqx2GetAuditLogSign(uint32_t session, uint8_t signature[256]) {
  const uint32_t s = masked(session);
  if (!signature) return ERR_INVALID_INPUT;
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, s);
  uint8_t response[272] = {};
  Request r(QD_PARTN_GET_AUDIT_SIGN);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(response, sizeof response);
  r.reply_len(sizeof response);
  r.desc().sess_handle = s;
  const uint32_t rc = send_command(r, response);
  if (rc == 0) std::memcpy(signature, response + 16, 256);
  return rc;
}

// Accepts one combination, cfg_type 1 with value 1; the rest, a null argument included, gives
// ERR_INVALID_INPUT.
uint32_t validateSetHSMCfgInput(const hsm_cfg_arg* arg) {
  if (!arg) return ERR_INVALID_INPUT;
  if (arg->cfg_type == 1) {
    if (arg->value == 1) return 0;
    vorlin::diag("ERROR: only enabling the block delete user is supported");
    return ERR_INVALID_INPUT;
  }
  vorlin::diag("ERROR: invalid config type %d recieved\n", static_cast<int>(arg->cfg_type));
  return ERR_INVALID_INPUT;
}

// Checks a key size against the wrapped blob when there is no template to compare with. The blob
// less the IV length gives n, the largest key that fits, and the allowance for padding gives the
// smallest. For mechanism 4241 and a 40-byte blob n is 32, so sizes 25 to 32 pass; for 4240 the
// allowance of 8 lets 24 to 32 pass.
uint32_t validate_sym_key_size_blob_size_no_template(uint32_t key_size, uint32_t mechanism, uint32_t blob_size) {
  uint32_t allowance = 0;
  if (mechanism == 4240 || mechanism == 4242) {
    allowance = 8;
  } else if (mechanism == 4241) {
    allowance = 7;
  } else {
    vorlin::diag("key size and blob size checks invalid for mech %u", mechanism);
    return ERR_INVALID_INPUT;
  }
  const uint32_t n = blob_size - get_key_wrap_iv_len(mechanism);
  if (key_size > n) {
    vorlin::diag("Error :  Passed key size %u and atmost expected key size %u \n", key_size, n);
    return ERR_INVALID_INPUT;
  }
  // The first test deals with a small n, for which n - allowance could wrap round to a huge
  // unsigned number.
  if (allowance >= n || key_size >= n - allowance) return 0;
  vorlin::diag("Error : Passed key size %u and atleast expected key size %u", key_size, n - allowance);
  return ERR_INVALID_INPUT;
}

// Cross-checks the arguments of an unwrap with a stated key size. With a template, the key type
// and the size or modulus bits must agree with the template's own records. Without one, the class
// is derived from the key type and stored in class_out: 3 for asymmetric, 4 for symmetric types.
// The modulus-bits rule at the end applies to both paths.
uint32_t validateUnWrapKeyWithSizeInputs(int with_template, uint32_t key_type, uint32_t key_size,
                                         uint32_t modulus_bits, const uint8_t* tmpl_buf, uint32_t template_len,
                                         uint8_t* class_out, uint32_t mechanism, uint32_t blob_size) {
  if (mechanism != 4240 && mechanism != 4241 && mechanism != 4242) {
    vorlin::diag("Error : Mechanism %u not supported\n", mechanism);
    return ERR_INVALID_INPUT;
  }
  // Mechanism 4242 must come without a key size, the other two need one.
  if (mechanism != 4242 && key_size == 0) {
    vorlin::diag("Error : Key size is zero for mech %u\n", mechanism);
    return ERR_INVALID_INPUT;
  }
  if (mechanism == 4242 && key_size != 0) {
    vorlin::diag("Error : Key size should not be passed for CRYPTO_MECH_AES_KEY_WRAP_PKCS_PAD");
    return ERR_INVALID_INPUT;
  }
  bool asymmetric = false;
  // Reads one record of the template as a decimal number.
  auto template_value = [&](uint32_t type, uint32_t& v) {
    const uint8_t* rec = get_attribute_template(tmpl_buf, type, template_len);
    if (!rec) return false;
    // The length handed on runs from the found record to the end of the template, so the walk
    // stays inside the caller's buffer.
    const size_t off = static_cast<size_t>(rec - tmpl_buf);
    auto r = entry_of(rec, static_cast<uint32_t>(template_len - off));
    if (!r) return false;
    v = decimal_of(*r);
    return true;
  };
  if (with_template) {
    if (!tmpl_buf) {
      vorlin::diag("Error : Template is null");
      return ERR_INVALID_INPUT;
    }
    uint32_t t = 0;
    if (!template_value(OBJ_ATTR_KEY_TYPE, t)) {
      vorlin::diag("Error : Attribute type not found");
      return ERR_INVALID_INPUT;
    }
    if (t != key_type) {
      vorlin::diag("Error : Passed key type %d and template key type %d not macthing\n", static_cast<int>(key_type),
                  static_cast<int>(t));
      return ERR_INVALID_INPUT;
    }
    if (is_symmetric_type(key_type)) {
      if (mechanism != 4242) {
        if (!is_valid_symmetric_key_type_size(key_type, key_size)) return ERR_INVALID_INPUT;
        uint32_t len = 0;
        if (!template_value(OBJ_ATTR_VALUE_LEN, len)) {
          vorlin::diag("Error : Attribute value not found");
          return ERR_INVALID_INPUT;
        }
        if (len != key_size) {
          vorlin::diag("Error : Passed key size %d and template key size %d not matching\n",
                      static_cast<int>(key_size), static_cast<int>(len));
          return ERR_INVALID_INPUT;
        }
      }
    } else {
      if (!is_asymmetric_type(key_type)) {
        vorlin::diag("Invalid key type(%u)\n", key_type);
        return ERR_INVALID_INPUT;
      }
      if (key_type == KEY_TYPE_EC) {
        // asymmetric stays false when bits are given, so the last check of the function refuses
        // the call although there is no return here.
        if (modulus_bits != 0) vorlin::diag("Don't pass mod bits for ECDSA key type");
        else asymmetric = true;
      } else {
        uint32_t bits = 0;
        if (!template_value(OBJ_ATTR_MODULUS_BITS, bits)) {
          vorlin::diag("Error : Attribute value not found");
          return ERR_INVALID_INPUT;
        }
        if (bits != modulus_bits) {
          vorlin::diag("Error : Passed modules bits %d and template modules bits %d not matching\n",
                      static_cast<int>(modulus_bits), static_cast<int>(bits));
          return ERR_INVALID_INPUT;
        }
        asymmetric = true;
      }
    }
  } else {
    if (!class_out) {
      vorlin::diag("Error : Key class is null");
      return ERR_INVALID_INPUT;
    }
    if (is_asymmetric_type(key_type)) {
      *class_out = 3;
      asymmetric = true;
    } else {
      if (!is_symmetric_type(key_type)) {
        vorlin::diag("Error : Invalid key type(%u)\n", key_type);
        return ERR_INVALID_INPUT;
      }
      if (mechanism != 4242) {
        if (!is_valid_symmetric_key_type_size(key_type, key_size)) return ERR_INVALID_INPUT;
        if (const uint32_t rc = validate_sym_key_size_blob_size_no_template(key_size, mechanism, blob_size)) return rc;
      }
      *class_out = 4;
    }
  }
  // Zero modulus bits pass at once. Other values pass for RSA, and for DSA when with_template is
  // 1; symmetric keys, EC keys and DSA keys without a template are refused.
  if (modulus_bits == 0 || (asymmetric && (with_template == 1 || key_type == KEY_TYPE_RSA))) return 0;
  vorlin::diag("Error : Don't pass modbits for symmetric, ECDSA and DSA(no template case) modbits %u keytype %u\n",
              modulus_bits, key_type);
  return ERR_INVALID_INPUT;
}

// Called once per record with the same mask, which has to start zeroed: the first sight of an
// attribute sets its bit, a second one gives RET_INVALID_INPUT. Vendor-defined records are told
// apart by the prefix of their value, so "users:" and "sessns:" may both be present. A type
// without a mask bit is reported and let through.
uint32_t template_validate_duplicate_attribute(const uint8_t* entry, uint32_t entry_len,
                                               uint8_t mask[VORLIN_DUP_MASK_SIZE]) {
  const auto r = entry_of(entry, entry_len);
  if (!r || !mask) {
    vorlin::diag("\n\tNull parameters are passed");
    return ERR_INVALID_INPUT;
  }
  MaskBit b{-1, 0};
  if (r->type == OBJ_ATTR_VENDOR_DEFINED) {
    if (tmpl::has_prefix(r->value, "users:")) b = {3, 0x40};
    else if (tmpl::has_prefix(r->value, "sessns:")) b = {3, 0x80};
    else if (tmpl::has_prefix(r->value, "m_value:")) b = {4, 0x01};
    else b = {4, 0x02};
  } else {
    b = mask_bit(r->type);
    if (b.byte < 0) {
      vorlin::diag("\n\tPlease add %s in this list\n", attr_type_to_name(r->type));
      return 0;
    }
  }
  if ((mask[b.byte] & b.bit) == 0) {
    mask[b.byte] |= b.bit;
    return 0;
  }
  if (r->type == OBJ_ATTR_VENDOR_DEFINED) {
    // A record's value need not end in a zero byte, so the printed length is bounded by the record
    // size as well as by the first zero.
    size_t n = 0;
    while (n < r->value.size() && r->value[n] != 0) ++n;
    vorlin::diag("\n\t%s has duplicate %.*s\n", attr_type_to_name(r->type), static_cast<int>(n),
                reinterpret_cast<const char*>(r->value.data()));
  }
  return RET_INVALID_INPUT;
}

// Refuses decrypt, unwrap or sign set to 1 when op is 8, an RSA exponent that is zero or negative
// as a signed 32-bit number, and extractable 0. Types outside the switch go to
// validate_common_attribute.
uint32_t validate_public_key_attribute(const uint8_t* entry, uint32_t entry_len, uint32_t key_type, uint32_t op) {
  const auto r = entry_of(entry, entry_len);
  if (!r) return ERR_INVALID_INPUT;
  const uint32_t v = decimal_of(*r);
  bool bad = false;
  switch (r->type) {
    case OBJ_ATTR_DECRYPT:
    case OBJ_ATTR_UNWRAP:
    case OBJ_ATTR_SIGN:
      bad = op == 8 && v == 1;
      break;
    case OBJ_ATTR_PUBLIC_EXPONENT:
      bad = key_type == KEY_TYPE_RSA && static_cast<int32_t>(v) <= 0;
      break;
    case OBJ_ATTR_EXTRACTABLE:
      bad = v == 0;
      break;
    default:
      return validate_common_attribute(entry, entry_len, static_cast<uint8_t>(op));
  }
  if (!bad) return 0;
  vorlin::diag("\n\tHSM doesn't support %s value %u for Public key type 0x%x\n", attr_type_to_name(r->type), v,
              key_type);
  return ERR_INVALID_INPUT;
}

// Mirror image of validate_public_key_attribute for encrypt, wrap and verify. Those three are
// settled here, accepted values included, and other types go to the common check.
uint32_t validate_private_key_attribute(const uint8_t* entry, uint32_t entry_len, uint32_t key_type, uint32_t op) {
  const auto r = entry_of(entry, entry_len);
  if (!r) return ERR_INVALID_INPUT;
  const uint32_t v = decimal_of(*r);
  switch (r->type) {
    case OBJ_ATTR_ENCRYPT:
    case OBJ_ATTR_WRAP:
    case OBJ_ATTR_VERIFY:
      if (op == 8 && v == 1) {
        vorlin::diag("\n\tHSM doesn't support %s value %u for Private key type 0x%x \n", attr_type_to_name(r->type), v,
                    key_type);
        return ERR_INVALID_INPUT;
      }
      return 0;
    default:
      return validate_common_attribute(entry, entry_len, static_cast<uint8_t>(op));
  }
}

// Returns the number of bytes written, or -1. "0x1F" skips the prefix and gives one byte, 31; the
// single digit "A" gives one byte, 10; an empty text gives 0. When a bad digit turns up late, out
// already holds the bytes before it.
int hex2bin(const char* text, uint32_t length, uint8_t* out) {
  if (!text || !out) return -1;
  if (length == 1) {
    const int d = hex_digit(text[0]);
    if (d < 0) return -1;
    out[0] = static_cast<uint8_t>(d);
    return 1;
  }
  uint32_t pos = (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
  int n = 0;
  for (; pos < length; pos += 2) {
    // An odd digit count ends on a lone digit: refused without reading past the text.
    if (pos + 1 >= length) return -1;
    const int hi = hex_digit(text[pos]);
    const int lo = hex_digit(text[pos + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[n++] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return n;
}

// A one-byte value found in list wins over the fallback, and an entry of another size is treated
// like an absent one. With no value and use_fallback 0, nothing is added. The stored value is
// normalised to 0 or 1, so 5 becomes 1.
void set_key_attribute_with_default_uint8(uint32_t type, uint8_t* at, uint32_t* count, uint32_t* total,
                                          key_attr_array* list, uint8_t use_fallback, uint8_t fallback) {
  if (!at || !count || !total) return;
  uint32_t size = 0;
  const uint8_t* value = nullptr;
  uint8_t v = 0;
  if (list && find_key_attribute(list, type, &size, &value) && size == 1 && value) {
    v = value[0];
  } else if (use_fallback == 0) {
    return;
  } else {
    v = fallback;
  }
  set_key_attribute_uint8(type, at, count, total, v != 0 ? 1 : 0);
}

// Walks the records until both attributes have been seen. The first occurrence wins, and an empty
// value counts as found but leaves its output unchanged. The outputs receive the value's first
// byte as stored, not a parsed number.
bool get_key_class_n_type(const uint8_t* tmpl_buf, uint32_t template_len, uint32_t count, uint8_t* class_out,
                          uint8_t* key_type_out) {
  bool have_class = false, have_type = false;
  if (tmpl_buf) {
    tmpl::RecordWalker w(tmpl_buf, template_len, count);
    tmpl::Record r;
    while (!(have_class && have_type) && w.next(r) == tmpl::RecordWalker::Step::Record) {
      if (r.type == OBJ_ATTR_CLASS && !have_class) {
        have_class = true;
        if (class_out && !r.value.empty()) *class_out = r.value[0];
      } else if (r.type == OBJ_ATTR_KEY_TYPE && !have_type) {
        have_type = true;
        if (key_type_out && !r.value.empty()) *key_type_out = r.value[0];
      }
    }
  }
  if (!have_class) vorlin::diag("key class attribute is not found in the list");
  if (!have_type) vorlin::diag("key Type attribute is not found in the list");
  return have_class && have_type;
}

}  // extern "C"
