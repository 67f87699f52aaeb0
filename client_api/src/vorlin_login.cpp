// Login, logout and user management requests.
//
// Passwords, signatures and keys are handed to the send function by address and are never
// copied into buffers of this file; the login's fixed data area is padded from a shared block of
// zeros. Nothing here prints a secret.
#include "vorlin/vorlin_login.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin_internal.h"
#include "diag.h"

namespace {

using namespace vorlin::detail;

// Checks caller arguments, lays them out as fixed command records on the stack, and sends them
// through a Request that gathers input and output pieces. Pieces go out in the order they are
// added and are held by address, so a buffer must stay alive until send returns. The numbered and
// New entry points mostly funnel into a Common function that does the work. A result comes back
// through full_chain, which also gets the reply, or through transport_chain, which does not. When
// a packet_info is supplied, send's own result is returned and the reply is not read.
constexpr uint32_t kMaxRequestData = 8192;
// Size of the fixed record in VqxAuthorizeUser. The password and the optional blocks follow it, so
// together they may take at most 8192 - 352 = 7840 bytes.
constexpr uint32_t kAuthorizeCommand = 352;
constexpr uint32_t kAuthorizeReply = 152;

// Login command flags.
constexpr uint32_t kLoginFlags = 0x10000010;
// The condition for this bit differs by command: login sets it for a signature or a two-factor
// user, while user creation and password change set it for a public key block.
constexpr uint32_t kKeyBlockFlag = 0x40000000;
// A bit's meaning depends on the opcode it travels with. VqxRenamePCO and the authentication-key
// commands send the same value 1 without any attribute template.
constexpr uint32_t kTemplateFlag = 0x00000001;
constexpr uint32_t kSecondNameFlag = 0x00000040;
constexpr uint32_t kChangePswdFlag = 0x00000020;

// As large as the whole data area, because a login with an empty password and no signature takes
// its entire fill from here.
const uint8_t kZeros[VORLIN_LOGIN_DATA_AREA] = {};

using Command = uint8_t[VORLIN_LOGIN_COMMAND_SIZE];

// Fills the record shared by login, create, delete, password change and rename. Bytes not written
// here, such as offsets 0 to 7 and 16 to 19, go out as zero. The name has a 32-byte field, so
// callers must have limited name_len to 31, and they pass the handle already masked.
void login_command(Command& c, uint32_t flags, uint32_t handle, uint32_t type, const char* name,
                   uint32_t name_len, uint32_t pswd_len) {
  // Command is an array type taken by reference, so sizeof covers the full record. With a plain
  // pointer parameter it would clear only a pointer's worth of bytes.
  std::memset(c, 0, sizeof c);
  put_be32(c + 8, flags);
  put_be32(c + 12, handle);
  put_be32(c + 20, type);
  put_be32(c + 24, name_len);
  put_name(c + 28, 32, name, name_len);
  put_be32(c + 60, pswd_len);
}

// A null name fails. The scan stops at `bound`, so a name with no terminator in that range matches
// len == bound; with bound 32, a length of 32 can pass here and callers need their own check
// against 31.
bool name_matches(const char* name, uint32_t len, size_t bound) {
  return name && strnlen(name, bound) == len;
}

// The caller must have ruled out null. Lengths 1 to 15 leave room for the terminator in the
// 16-byte field, and the length has to be exact: "abc" passes with 3 but fails with 2 or 4.
bool second_name_ok(const char* second, uint32_t len) {
  return len >= 1 && len <= 15 && strnlen(second, 16) == len;
}

// Writes a big-endian length at offset 0 and the name in a 16-byte field at offset 4. It does no
// checking, so second_name_ok must have accepted the pair first.
void second_name_record(uint8_t (&r)[VORLIN_SECOND_NAME_RECORD], const char* second, uint32_t len) {
  std::memset(r, 0, sizeof r);
  put_be32(r, len);
  put_name(r + 4, 16, second, len);
}

// Accepts ASCII letters, digits and underscore, so "ops_1" passes and "ops-1" does not. An empty
// name passes because the loop never runs; length rules belong to the caller.
bool user_name_chars_ok(const char* name, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Sends a user command on `session_handle` with its 16-byte reply. The packing form returns at
// once: with a packet_info or a nonzero send result that result, else the status, else the
// reply's code.
uint32_t send_user_command(Request& r, uint32_t session_handle, packet_info* info) {
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  // The handle goes into the descriptor as well as into the command record that the caller built,
  // so both places need it.
  r.desc().sess_handle = masked(session_handle);
  const uint32_t rc = r.send(info);
  if (info || rc) return rc;
  // rc is 0 at this point, so the outcome rests on what full_chain finds in the request and the
  // reply.
  return full_chain(rc, r, reply);
}

// Reads in the machine's own byte order. Going through memcpy keeps this valid at any alignment,
// which matters because the length fields sit at arbitrary places in caller byte buffers.
uint16_t host_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put_host_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

extern "C" {

// All the login variants except VqxAuthorizeUser end here. The payload after the command has a
// constant size: password, optional signature and zero fill always add up to
// VORLIN_LOGIN_DATA_AREA, followed by one flag byte. The real password length is known to the
// receiver only from the command record.
uint32_t Vqx2LoginHSMCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                            uint32_t name_len, const uint8_t* password, uint32_t password_len,
                            const uint8_t* signature, uint8_t flag, void* /*ignored1*/,
                            void* /*ignored2*/, uint16_t* nonce_len, void* /*ignored3*/,
                            packet_info* info) {
  if (!password || !name) return ERR_INVALID_INPUT;
  // The scan covers 32 bytes, so a name of 32 or more characters passed with length 32 gets
  // through this test and is then refused below with ERR_INVALID_STRING_OP rather than
  // ERR_INVALID_INPUT.
  if (strnlen(name, 32) != name_len) return ERR_INVALID_INPUT;
  if (nonce_len && *nonce_len > VORLIN_MAX_NONCE) return ERR_INVALID_INPUT;
  if (name_len > 31) return ERR_INVALID_STRING_OP;
  // The password, the signature and the zero fill share a fixed area; a password that does not
  // fit is refused rather than overrunning it.
  const uint32_t room = VORLIN_LOGIN_DATA_AREA - (signature ? VORLIN_SIGNATURE_BLOCK : 0);
  if (password_len > room) return ERR_BUFFER_TOO_BIG;

  uint32_t flags = kLoginFlags;
  // A two-factor crypto user is not sent as a type of its own. It travels as QD_CRYPTO_USER, and
  // this flag is what sets the request apart, even when no signature was given.
  if (user_type == QD_2FA_CRYPTO_USER || signature) flags |= kKeyBlockFlag;
  const uint32_t sent_type = user_type == QD_2FA_CRYPTO_USER ? uint32_t{QD_CRYPTO_USER} : user_type;
  Command cmd;
  login_command(cmd, flags, masked(session_handle), sent_type, name, name_len, password_len);

  Request r(QD_LOGIN);
  r.in(cmd, sizeof cmd);
  if (password_len) r.in(password, password_len);
  if (signature) r.in(signature, VORLIN_SIGNATURE_BLOCK);
  // The fill must come after the password and signature and takes exactly what they leave. Without
  // a signature, a 10-byte password is followed by VORLIN_LOGIN_DATA_AREA - 10 zeros. The earlier
  // check against room keeps this subtraction from wrapping.
  r.in(kZeros, room - password_len);
  // This passes the address of the parameter itself, which stays valid because the send happens
  // before this function returns.
  r.in(&flag, 1);
  // A constant, since the pieces above add up to the same size for every password length. Changing
  // one of them means changing this sum too.
  r.data_len(VORLIN_LOGIN_COMMAND_SIZE + VORLIN_LOGIN_DATA_AREA + 1);
  return send_user_command(r, session_handle, info);
}

// Plain password login: no signature, flag byte 0.
uint32_t Vqx2LoginHSM(uint32_t h, uint32_t type, const char* name, uint32_t len, const uint8_t* pw,
                      uint32_t pw_len) {
  return Vqx2LoginHSMCommon(h, type, name, len, pw, pw_len, nullptr, 0, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
}

// Adds a signature, from which VORLIN_SIGNATURE_BLOCK bytes are read when it is not null. Passing
// null gives the same request as Vqx2LoginHSM.
uint32_t Vqx2LoginHSM2(uint32_t h, uint32_t type, const char* name, uint32_t len, const uint8_t* pw,
                       uint32_t pw_len, const uint8_t* sig) {
  return Vqx2LoginHSMCommon(h, type, name, len, pw, pw_len, sig, 0, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
}

uint32_t Vqx2LoginHSMNew(uint32_t h, uint32_t type, const char* name, uint32_t len,
                         const uint8_t* pw, uint32_t pw_len, const uint8_t* sig) {
  return Vqx2LoginHSM2(h, type, name, len, pw, pw_len, sig);
}

// Differs from Vqx2LoginHSM2 in the trailing flag byte alone, which is 1 instead of 0.
uint32_t Vqx2LoginHSM3(uint32_t h, uint32_t type, const char* name, uint32_t len, const uint8_t* pw,
                       uint32_t pw_len, const uint8_t* sig) {
  return Vqx2LoginHSMCommon(h, type, name, len, pw, pw_len, sig, 1, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
}

// The last argument has no effect, so this sends the same request as Vqx2LoginHSM.
uint32_t Vqx2LoginHSM4(uint32_t h, uint32_t type, const char* name, uint32_t len, const uint8_t* pw,
                       uint32_t pw_len, void* ignored) {
  return Vqx2LoginHSMCommon(h, type, name, len, pw, pw_len, nullptr, 0, ignored, nullptr, nullptr,
                            nullptr, nullptr);
}

// Uses second_block as the signature. Its second_len is not consulted, so a non-null block must
// hold VORLIN_SIGNATURE_BLOCK bytes. The address of nonce_len is always passed on, so an oversized
// nonce_len is refused even when nonce is null.
uint32_t VqxLoginHSM(user_auth_args* a) {
  if (!a) return ERR_INVALID_INPUT;
  return Vqx2LoginHSMCommon(a->session_handle, a->user_type, a->name, a->name_len, a->password,
                            a->password_len, a->second_block, a->flag, nullptr, nullptr,
                            &a->nonce_len, nullptr, nullptr);
}

// Sends a 352-byte record followed by the password and up to two optional blocks, and on success
// replaces the caller's nonce with the one in the reply. The structure is therefore both input and
// output: nonce and nonce_len may change, and req_id_out is handed on for the request id.
uint32_t VqxAuthorizeUser(user_auth_args* a) {
  if (!a || !a->password || !a->name) {
    vorlin::diag("NULL input passed");
    return ERR_INVALID_INPUT;
  }
  if (strnlen(a->name, 31) != a->name_len) {
    vorlin::diag("Invalid input of username or password length");
    return ERR_INVALID_INPUT;
  }
  if (a->name_len > 31) return ERR_INVALID_STRING_OP;
  // VORLIN_MAX_NONCE must not exceed 128: the command has 256 bytes from offset 96, but the reply
  // has only 128 from offset 24, and both copies below rely on this limit.
  if (a->nonce && a->nonce_len > VORLIN_MAX_NONCE) {
    vorlin::diag("Failed to copy login nonce");
    return ERR_INVALID_MEMCPY_OP;
  }
  // A block counts only with both a pointer and a nonzero length. The same two booleans steer the
  // size, the length fields and the pieces sent, which keeps the three in agreement.
  const bool send_second = a->second_block && a->second_len;
  const bool send_third = a->third_block && a->third_len;
  // Summed in 64 bits because the lengths are caller-supplied. In 32 bits a password_len of
  // 0xFFFFFFFF plus 352 would wrap to 351 and pass the limit.
  const uint64_t total = uint64_t{kAuthorizeCommand} + a->password_len +
                         (send_second ? a->second_len : 0) + (send_third ? a->third_len : 0);
  if (total > kMaxRequestData) return ERR_BUFFER_TOO_BIG;

  uint8_t cmd[kAuthorizeCommand] = {};
  // option1 takes precedence over option2, while the low bit of option3 is added independently.
  // With option1 set and option3 equal to 3 the word is 0x40000002.
  uint32_t flags = a->option1 ? 0x40000000u : (a->option2 ? 0x20000000u : 0u);
  if (a->option3 & 1) flags |= 0x00000002u;
  put_be32(cmd + 8, flags);
  put_be32(cmd + 12, masked(a->session_handle));
  // second_value comes before first_value in the record. The same two values are repeated in the
  // descriptor below as ctx_ptr and key_handle.
  put_be64(cmd + 24, a->second_value);
  put_be64(cmd + 32, a->first_value);
  put_be32(cmd + 40, a->password_len);
  put_be32(cmd + 44, a->name_len);
  put_name(cmd + 48, 32, a->name, a->name_len);
  // The length stays zero for a block that is not sent, even if the caller set one without a
  // pointer, so the record never announces absent bytes.
  if (send_second) put_be32(cmd + 80, a->second_len);
  if (send_third) put_be32(cmd + 84, a->third_len);
  if (a->nonce) {
    put_be16(cmd + 88, a->nonce_len);
    std::memcpy(cmd + 96, a->nonce, a->nonce_len);
  }

  Request r(QD_ALWAYS_AUTHORIZE_USER);
  // The order must follow the record: command, password, second block, third block. The record
  // carries lengths but no offsets for them.
  r.in(cmd, sizeof cmd);
  if (a->password_len) r.in(a->password, a->password_len);
  if (send_second) r.in(a->second_block, a->second_len);
  if (send_third) r.in(a->third_block, a->third_len);
  r.data_len(static_cast<uint32_t>(total));
  uint8_t reply[kAuthorizeReply] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(a->session_handle);
  r.desc().ctx_ptr = a->second_value;
  r.desc().key_handle = a->first_value;
  const uint32_t rc = r.send(a->info);
  OPENSSL_cleanse(cmd, sizeof cmd);  // it held the login nonce
  // In the packing form the request id and the nonce are left as they were, since no reply is
  // interpreted.
  if (a->info) return rc;
  copy_req_id(r, a->req_id_out);
  const uint32_t res = full_chain(rc, r, reply);
  // nonce_len doubles as the capacity of the caller's buffer. With 32 passed in, a fresh nonce of
  // 20 bytes is copied and nonce_len becomes 20, which is then the capacity for the next call. A
  // fresh length of 40 is refused, although the command itself succeeded by then.
  if (res == 0 && a->nonce && a->nonce_len) {
    const uint16_t fresh = get_be16(reply + 16);
    if (fresh > a->nonce_len) {
      vorlin::diag("Failed to copy login nonce");
      // This early return needs its own wipe, because the one at the end of the function is not
      // reached.
      OPENSSL_cleanse(reply, sizeof reply);
      return ERR_INVALID_MEMCPY_OP;
    }
    std::memcpy(a->nonce, reply + 24, fresh);
    a->nonce_len = fresh;
  }
  OPENSSL_cleanse(reply, sizeof reply);
  return res;
}

// The command is 20 bytes, all zero except the masked handle at offset 12. The second and third
// parameters are accepted but not used.
uint32_t Vqx2LogoutHSMCommon(uint32_t session_handle, uint32_t, void*, packet_info* info) {
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, masked(session_handle));
  Request r(QD_LOGOUT);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  return send_user_command(r, session_handle, info);
}

// Insists on a packet_info, so this entry point always takes the packing form and never reports a
// reply code.
uint32_t Vqx2LogoutHSMNew(uint32_t session_handle, void* inf) {
  if (!inf) return ERR_INVALID_INPUT;
  return Vqx2LogoutHSMCommon(session_handle, 0, nullptr, static_cast<packet_info*>(inf));
}

uint32_t Vqx2LogoutHSM2(uint32_t h) { return Vqx2LogoutHSMCommon(h, 0, nullptr, nullptr); }
uint32_t Vqx2LogoutHSM3(uint32_t h, void*) { return Vqx2LogoutHSMCommon(h, 0, nullptr, nullptr); }
// The user type is checked but not sent; the logout applies to the session handle alone.
uint32_t Vqx2LogoutHSM(uint32_t h, uint32_t user_type) {
  if (user_type != QD_CRYPTO_USER && user_type != QD_CRYPTO_OFFICER) return ERR_INVALID_INPUT;
  return Vqx2LogoutHSM2(h);
}

// Reads the state out of the general session information. `state` may be null, and it is written
// only when the query succeeds.
uint32_t Vqx2GetLoginStatus(uint32_t session_handle, uint32_t* state) {
  SessionInfo info{};
  const uint32_t rc = Vqx2GetSessionInfo(session_handle, &info);
  if (rc == 0 && state) *state = info.state;
  return rc;
}

// Lengths of 0 or above 32 give ERR_INVALID_INPUT, while exactly 32 gives ERR_INVALID_STRING_OP
// because the name would fill its field. The count is the low 30 bits of the word at reply offset
// 4: 0xC0000005 reads as 5. It is stored whatever the result, so a zero count means little without
// a zero return.
uint32_t Vqx2GetLoginFailureCount(uint32_t session_handle, uint32_t user_type, const char* name,
                                  uint32_t name_len, uint32_t* count) {
  if (name_len < 1 || name_len > 32 || !name || !count) return ERR_INVALID_INPUT;
  if (name_len == 32) return ERR_INVALID_STRING_OP;
  uint8_t cmd[36] = {};
  put_be32(cmd, user_type);
  put_name(cmd + 4, 32, name, name_len);
  Request r(QD_GET_LOGIN_FAILURE_CNT);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.desc().rlen = sizeof reply;
  r.desc().sess_handle = masked(session_handle);
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  // The count travels in the reply's flag word, also beside a failure code (a zeroed reply, as
  // when nothing came back, reads as 0).
  *count = get_be32(reply + 4) & 0x3FFFFFFFu;
  return res;
}

// The shared path for creating users. After the command come, in this order and each only if
// present: password, public key, signature, attribute header with template, and second name. The
// size sum, the flags and the list of pieces are three separate passes over the same conditions,
// so a new optional part has to be added to each that concerns it.
uint32_t Vqx2CreateUserCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                              uint32_t name_len, const uint8_t* password, uint32_t password_len,
                              const uint8_t* pubkey_block, const uint8_t* signature_block,
                              const uint8_t* attr_template, uint32_t template_len,
                              uint32_t attr_count, const char* second_name,
                              uint32_t second_name_len, packet_info* info) {
  if (!name || name_len > 31) return ERR_INVALID_INPUT;
  if (!password) return ERR_INVALID_INPUT;
  if (strnlen(name, 32) != name_len) return ERR_INVALID_INPUT;
  if (second_name && !second_name_ok(second_name, second_name_len)) return ERR_INVALID_INPUT;
  // A forbidden character is reported with RET_INVALID_INPUT, a different constant from the
  // ERR_INVALID_INPUT used by the checks above, so callers can tell the two apart.
  if (!user_name_chars_ok(name, name_len)) return RET_INVALID_INPUT;

  const bool with_template = attr_template && template_len;
  // Kept in 64 bits until it has passed the limit, so a huge password or template length cannot
  // wrap to a small total. The narrowing cast at data_len is lossless after that.
  uint64_t total = VORLIN_LOGIN_COMMAND_SIZE + uint64_t{password_len};
  if (pubkey_block) total += VORLIN_PUBKEY_BLOCK;
  if (signature_block) total += VORLIN_SIGNATURE_BLOCK;
  if (with_template) total += 12 + uint64_t{template_len};
  if (second_name) total += VORLIN_SECOND_NAME_RECORD;
  if (total > kMaxRequestData) return ERR_BUFFER_TOO_BIG;

  uint32_t flags = 0;
  // The public key alone decides this bit. A signature without a key is still sent and counted,
  // but sets no flag.
  if (pubkey_block) flags |= kKeyBlockFlag;
  if (with_template) flags |= kTemplateFlag;
  if (second_name) flags |= kSecondNameFlag;
  Command cmd;
  login_command(cmd, flags, masked(session_handle), user_type, name, name_len, password_len);
  // The header's first word stays zero, then come the attribute count and a length that includes
  // the header itself: a 40-byte template is announced as 52. It is filled in even without a
  // template but is then not added to the request.
  uint8_t attr_header[12] = {};
  put_be32(attr_header + 4, attr_count);
  put_be32(attr_header + 8, template_len + 12);
  // Declared at function level and not inside the condition, because the request refers to it by
  // address until the send. It is left unset when there is no second name.
  uint8_t second[VORLIN_SECOND_NAME_RECORD];
  if (second_name) second_name_record(second, second_name, second_name_len);

  Request r(QD_CREATE_USER);
  r.in(cmd, sizeof cmd);
  if (password_len) r.in(password, password_len);
  if (pubkey_block) r.in(pubkey_block, VORLIN_PUBKEY_BLOCK);
  if (signature_block) r.in(signature_block, VORLIN_SIGNATURE_BLOCK);
  if (with_template) {
    r.in(attr_header, sizeof attr_header);
    r.in(attr_template, template_len);
  }
  if (second_name) r.in(second, sizeof second);
  r.data_len(static_cast<uint32_t>(total));
  return send_user_command(r, session_handle, info);
}

// The simplest form: no key, signature, template or second name, and an immediate send.
uint32_t Vqx2CreateUser(uint32_t h, uint32_t type, const char* name, uint32_t len,
                        const uint8_t* pw, uint32_t pw_len) {
  return Vqx2CreateUserCommon(h, type, name, len, pw, pw_len, nullptr, nullptr, nullptr, 0, 0,
                              nullptr, 0, nullptr);
}

uint32_t Vqx2CreateUserNew(uint32_t h, uint32_t type, const char* name, uint32_t len,
                           const uint8_t* pw, uint32_t pw_len, const uint8_t* pubkey,
                           const uint8_t* sig) {
  return Vqx2CreateUserCommon(h, type, name, len, pw, pw_len, pubkey, sig, nullptr, 0, 0, nullptr,
                              0, nullptr);
}

// Takes a packet_info; with null it behaves as Vqx2CreateUserNew.
uint32_t Vqx2CreateUser2(uint32_t h, uint32_t type, const char* name, uint32_t len,
                         const uint8_t* pw, uint32_t pw_len, const uint8_t* pubkey,
                         const uint8_t* sig, packet_info* info) {
  return Vqx2CreateUserCommon(h, type, name, len, pw, pw_len, pubkey, sig, nullptr, 0, 0, nullptr,
                              0, info);
}

uint32_t Vqx2CreateUserNew2(uint32_t h, uint32_t type, const char* name, uint32_t len,
                            const uint8_t* pw, uint32_t pw_len, const uint8_t* pubkey,
                            const uint8_t* sig, packet_info* info) {
  return Vqx2CreateUser2(h, type, name, len, pw, pw_len, pubkey, sig, info);
}

uint32_t Vqx2CreateCOPIN(uint32_t h, const char* name, uint32_t len, const uint8_t* pw,
                         uint32_t pw_len) {
  return Vqx2CreateUser(h, QD_CRYPTO_OFFICER, name, len, pw, pw_len);
}

uint32_t Vqx2CreateCUPIN(uint32_t h, const char* name, uint32_t len, const uint8_t* pw,
                         uint32_t pw_len) {
  return Vqx2CreateUser(h, QD_CRYPTO_USER, name, len, pw, pw_len);
}

// The template is validated first because that is also what yields the attribute count for the
// header. Without a template the count stays 0. This is the creation entry point that accepts a
// template and a second name.
uint32_t Vqx2CreateUserWithArgs(create_user_args* a) {
  if (!a) return ERR_INVALID_INPUT;
  uint32_t count = 0;
  if (a->attr_template) {
    const uint32_t rc = validate_user_attr_template(a->attr_template, a->template_len, &count);
    if (rc) return rc;
  }
  return Vqx2CreateUserCommon(a->session_handle, a->user_type, a->name, a->name_len, a->password,
                              a->password_len, a->pubkey_block, a->signature_block,
                              a->attr_template, a->template_len, count, a->second_name,
                              a->second_name_len, a->info);
}

// Sends the command record with password length 0, plus the second-name record if one is given.
// Name lengths are 8-bit here, unlike in the other user calls.
uint32_t Vqx2DeleteUserCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                              uint8_t name_len, const char* second_name, uint8_t second_name_len,
                              packet_info* info) {
  if (!name_matches(name, name_len, 32)) return ERR_INVALID_INPUT;
  if (second_name && !second_name_ok(second_name, second_name_len)) return ERR_INVALID_INPUT;
  // Catches a 32-character name, which name_matches accepts with bound 32 but which would leave no
  // room for a terminator in the field.
  if (name_len > 31) return ERR_INVALID_STRING_OP;
  Command cmd;
  login_command(cmd, second_name ? kSecondNameFlag : 0, masked(session_handle), user_type, name,
                name_len, 0);
  // Lives outside the condition below because the request keeps its address until the send.
  uint8_t second[VORLIN_SECOND_NAME_RECORD];
  Request r(QD_DELETE_USER);
  r.in(cmd, sizeof cmd);
  if (second_name) {
    second_name_record(second, second_name, second_name_len);
    r.in(second, sizeof second);
  }
  r.data_len(VORLIN_LOGIN_COMMAND_SIZE + (second_name ? VORLIN_SECOND_NAME_RECORD : 0));
  return send_user_command(r, session_handle, info);
}

uint32_t Vqx2DeleteUser(uint32_t h, uint32_t type, const char* name, uint8_t len) {
  return Vqx2DeleteUserCommon(h, type, name, len, nullptr, 0, nullptr);
}

uint32_t Vqx2DeleteUserWithArgs(delete_user_args* a) {
  if (!a) return ERR_INVALID_INPUT;
  return Vqx2DeleteUserCommon(a->session_handle, a->user_type, a->name, a->name_len,
                              a->second_name, a->second_name_len, nullptr);
}

// Accepts two user types only, QD_CRYPTO_USER and QD_APPLIANCE_USER. The 144-byte command has a
// fixed size, so the second name sits inside it and is not appended as a record.
uint32_t Vqx2UnlockUser(unlock_user_args* a) {
  if (!a || !name_matches(a->name, a->name_len, 31)) return ERR_INVALID_INPUT;
  if (a->second_name && !second_name_ok(a->second_name, a->second_name_len)) return ERR_INVALID_INPUT;
  if (a->user_type != QD_CRYPTO_USER && a->user_type != QD_APPLIANCE_USER) return ERR_INVALID_INPUT;
  if (a->name_len > 31) return ERR_INVALID_STRING_OP;
  uint8_t cmd[144] = {};
  put_be32(cmd + 12, a->session_handle);  // this command carries the handle unmasked
  put_be32(cmd + 20, a->user_type);
  put_be32(cmd + 24, a->name_len);
  put_name(cmd + 28, 32, a->name, a->name_len);
  if (a->second_name) {
    // This length is little-endian while the other fields of the command are big-endian, so
    // second_name_record, which writes a big-endian length, cannot be reused here.
    put_le32(cmd + 60, a->second_name_len);
    put_name(cmd + 64, 16, a->second_name, a->second_name_len);
  }
  Request r(QD_UNLOCK_USER);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  // The descriptor takes the masked handle even though the command body does not.
  r.desc().sess_handle = masked(a->session_handle);
  return full_chain(r.send(nullptr), r, reply);
}

// Lists users from index `start`. *count is the number of records the buffer can hold on entry and
// the total from the reply on return. A null `records` turns the call into a count query. Limiting
// the request to 200 records also keeps the size multiplications small.
uint32_t Vqx2ListUsersCommon(uint32_t session_handle, uint32_t start, uint8_t* records,
                             uint32_t* count, uint32_t* next_out, uint32_t* req_id_out,
                             packet_info* info) {
  if (start > 1024 || !count || *count > 200) return ERR_INVALID_INPUT;
  // Saved because *count is overwritten with the total before the function ends.
  const uint32_t requested = *count;
  uint8_t cmd[28] = {};
  put_be32(cmd + 12, masked(session_handle));
  put_be32(cmd + 20, start);
  put_be32(cmd + 24, requested);
  Request r(QD_LIST_USERS);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[24] = {};
  r.out(reply, sizeof reply);
  // The records form the second output piece, straight into the caller's buffer, which is why the
  // length test further down looks at outsize[1].
  if (records) r.out(records, requested * VORLIN_USER_INFO_SIZE);
  r.reply_len(sizeof reply + (records ? requested * VORLIN_USER_INFO_SIZE : 0));
  r.desc().sess_handle = masked(session_handle);
  const uint32_t rc = r.send(info);
  if (info) return rc;
  copy_req_id(r, req_id_out);
  uint32_t res = full_chain(rc, r, reply);
  // RET_RESULT_SIZE is let through so that the caller still learns the total and the next index;
  // it is then returned as the result.
  if (res != 0 && res != RET_RESULT_SIZE) return res;
  // The total occupies the last four bytes of the 24-byte head, so the head has to be complete
  // before it is read.
  if (head_short(r, sizeof reply)) return kShortReply;
  const uint32_t total = get_be32(reply + 20);
  // Records the head announces and the reply did not bring are not read as records.
  if (records && res == 0 && total <= requested &&
      (r.desc().outcnt < 2 || r.desc().outsize[1] < total * VORLIN_USER_INFO_SIZE))
    return kShortReply;
  // With room for 10 and a total of 25 the caller gets ERR_BUFFER_TOO_SMALL and *count = 25,
  // enough to size a retry. A request for 0 records is not treated as too small, and an earlier
  // RET_RESULT_SIZE is kept.
  if (records && requested && requested < total && res == 0) res = ERR_BUFFER_TOO_SMALL;
  *count = total;
  if (next_out) *next_out = get_be32(reply + 16);
  return res;
}

uint32_t Vqx2ListUsers(uint32_t h, uint32_t start, uint8_t* records, uint32_t* count,
                       uint32_t* next_out) {
  return Vqx2ListUsersCommon(h, start, records, count, next_out, nullptr, nullptr);
}

uint32_t Vqx2ListUsers2(uint32_t h, uint32_t start, uint8_t* records, uint32_t* count,
                        uint32_t* next_out, uint32_t* req_id_out) {
  return Vqx2ListUsersCommon(h, start, records, count, next_out, req_id_out, nullptr);
}

// The shared path for changing a password, with the pieces in the same order as in user creation
// but no template. An empty password is refused at the top, so the password is added below without
// a length test.
uint32_t Vqx2ChangeUserPswdCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                                  uint32_t name_len, const uint8_t* password,
                                  uint32_t password_len, const uint8_t* pubkey_block,
                                  const uint8_t* signature_block, uint32_t second_name_len,
                                  const char* second_name, packet_info* info) {
  if (password_len == 0 || !name || !password) return ERR_INVALID_INPUT;
  if (strnlen(name, 32) != name_len) return ERR_INVALID_INPUT;
  if (second_name && !second_name_ok(second_name, second_name_len)) return ERR_INVALID_INPUT;
  if (name_len > 31) return ERR_INVALID_STRING_OP;
  uint64_t total = VORLIN_LOGIN_COMMAND_SIZE + uint64_t{password_len};
  if (pubkey_block) total += VORLIN_PUBKEY_BLOCK;
  if (signature_block) total += VORLIN_SIGNATURE_BLOCK;
  if (second_name) total += VORLIN_SECOND_NAME_RECORD;
  if (total > kMaxRequestData) return ERR_BUFFER_TOO_BIG;

  // The two flags are alternatives: a public key block replaces the plain password-change bit and
  // is not added to it.
  uint32_t flags = pubkey_block ? kKeyBlockFlag : kChangePswdFlag;
  if (second_name) flags |= kSecondNameFlag;
  Command cmd;
  login_command(cmd, flags, masked(session_handle), user_type, name, name_len, password_len);
  uint8_t second[VORLIN_SECOND_NAME_RECORD];
  Request r(QD_CHANGE_PSWD);
  r.in(cmd, sizeof cmd);
  r.in(password, password_len);
  if (pubkey_block) r.in(pubkey_block, VORLIN_PUBKEY_BLOCK);
  if (signature_block) r.in(signature_block, VORLIN_SIGNATURE_BLOCK);
  if (second_name) {
    second_name_record(second, second_name, second_name_len);
    r.in(second, sizeof second);
  }
  r.data_len(static_cast<uint32_t>(total));
  return send_user_command(r, session_handle, info);
}

uint32_t Vqx2ChangeUserPswd(uint32_t h, uint32_t type, const char* name, uint32_t len,
                            const uint8_t* pw, uint32_t pw_len, const uint8_t* pubkey,
                            const uint8_t* sig) {
  return Vqx2ChangeUserPswdCommon(h, type, name, len, pw, pw_len, pubkey, sig, 0, nullptr, nullptr);
}

uint32_t Vqx2ChangeUserPswd2(uint32_t h, uint32_t type, const char* name, uint32_t len,
                             const uint8_t* pw, uint32_t pw_len, const uint8_t* pubkey,
                             const uint8_t* sig, packet_info* info) {
  return Vqx2ChangeUserPswdCommon(h, type, name, len, pw, pw_len, pubkey, sig, 0, nullptr, info);
}

uint32_t VqxChangeUserPswd(change_pswd_args* a) {
  if (!a) return ERR_INVALID_INPUT;
  return Vqx2ChangeUserPswdCommon(a->session_handle, a->user_type, a->name, a->name_len,
                                  a->password, a->password_len, a->pubkey_block,
                                  a->signature_block, a->second_name_len, a->second_name, a->info);
}

// A rename has no opcode of its own here. It is a QD_CHANGE_PSWD command with flag word 1, user
// type 0, a password length of 0 and nothing after the record.
uint32_t VqxRenamePCO(rename_pco_args* a) {
  if (!a || !a->name || a->name_len > 31 || strnlen(a->name, 32) != a->name_len)
    return ERR_INVALID_INPUT;
  Command cmd;
  login_command(cmd, 0x00000001, masked(a->session_handle), 0, a->name, a->name_len, 0);
  Request r(QD_CHANGE_PSWD);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(a->session_handle);
  return full_chain(r.send(nullptr), r, reply);
}

// Validates the template, then sends a 60-byte command, a 12-byte attribute header and the
// template itself. The name must already be name_len characters long, since only the upper limit
// is tested here. The reply buffer is supplied, but transport_chain is not given it, so its
// contents do not enter the result.
uint32_t Vqx2SetUserAttributes(user_attr_args* a) {
  if (!a || !a->name || !a->attr_template) {
    vorlin::diag("Args or contents of args are NULL");
    return ERR_INVALID_INPUT;
  }
  if (a->name_len > 31) {
    vorlin::diag("\n\tError: Invalid user name length");
    return ERR_INVALID_INPUT;
  }
  uint32_t count = 0;
  const uint32_t vrc = validate_user_attr_template(a->attr_template, a->template_len, &count);
  if (vrc) {
    vorlin::diag("\n\tInvalid input template file");
    return vrc;
  }
  uint8_t cmd[60] = {};
  // The name and template lengths and the attribute count are little-endian in this request,
  // whereas the header's own length is big-endian. The layout is not interchangeable with that of
  // Vqx2CreateUserCommon.
  put_le32(cmd + 20, a->name_len);
  put_name(cmd + 24, 32, a->name, a->name_len);
  put_le32(cmd + 56, a->template_len);
  uint8_t attr_header[12] = {};
  put_le32(attr_header + 4, count);
  put_be32(attr_header + 8, a->template_len + 12);
  Request r(QD_SET_USER_ATTR);
  r.in(cmd, sizeof cmd);
  r.in(attr_header, sizeof attr_header);
  r.in(a->attr_template, a->template_len);
  // 72 is the 60-byte command plus the 12-byte header, so a 100-byte template gives 172. The cast
  // to 16 bits is exact for templates up to 65463 bytes.
  r.desc().dlen = static_cast<uint16_t>(72 + a->template_len);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.desc().rlen = sizeof reply;
  r.desc().sess_handle = masked(a->session_handle);
  return transport_chain(r.send(nullptr), r);
}

// Fetches a 64-byte record and, if the caller gives an `extra` buffer, further data directly into
// it. extra_len is the buffer's capacity on entry and is replaced by the reply's value on success,
// so it must be set again before the structure is reused.
uint32_t Vqx2GetUserInfo(user_info_args* a) {
  if (!a || !a->name) {
    vorlin::diag("Args or contents of args are NULL");
    return ERR_INVALID_INPUT;
  }
  if (a->name_len > 31) {
    vorlin::diag("\n\tError: Invalid user name length");
    return ERR_INVALID_INPUT;
  }
  uint8_t cmd[56] = {};
  put_le32(cmd + 20, a->name_len);
  put_name(cmd + 24, 32, a->name, a->name_len);
  Request r(QD_GET_USER_INFO);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  uint8_t reply[64] = {};
  r.out(reply, sizeof reply);
  if (a->extra) r.out(a->extra, a->extra_len);
  r.desc().rlen = static_cast<uint16_t>(sizeof reply + (a->extra ? a->extra_len : 0));
  r.desc().sess_handle = masked(a->session_handle);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // The caller's record keeps its contents unless the command succeeded.
  if (res == 0) {
    // The fields are copied byte for byte with no change of byte order. a->info may be at most 48
    // bytes, or the copy would run past the 64-byte reply.
    std::memcpy(a->info, reply + 16, sizeof a->info);
    std::memcpy(&a->info_word, reply + 56, 4);
    std::memcpy(&a->extra_len, reply + 60, 4);
  }
  return res;
}

// Registers a key either in a slot the caller names or, without one, in a slot reported back. The
// name and the key data are both optional.
uint32_t Vqx2RegisterAuthPubKey(auth_pub_key_args* a, auth_pub_key_result* result) {
  if (!a || !result) return ERR_INVALID_INPUT;
  // Bit 0 says whether a slot is given and bits 1 to 16 hold it. An index_word of 0x0B means slot
  // 5, and 0x11 means slot 8, which is refused. Without bit 0 the slot bits are ignored.
  const bool explicit_index = a->index_word & 1u;
  const uint32_t index = (a->index_word >> 1) & 0xFFFFu;
  if (explicit_index && index > 7) return ERR_INVALID_INPUT;
  // The masked value is written back into the caller's structure, and stays there even if the name
  // check below fails.
  a->session_handle = masked(a->session_handle);
  if (a->name && (a->name_len < 1 || a->name_len > 31 || strnlen(a->name, 32) != a->name_len))
    return ERR_INVALID_INPUT;
  uint8_t cmd[68] = {};
  put_be32(cmd + 8, explicit_index ? 0x00000003u : 0x00000001u);
  put_be32(cmd + 12, a->session_handle);
  if (explicit_index) put_be16(cmd + 20, static_cast<uint16_t>(index));
  if (a->name) {
    put_be32(cmd + 24, a->name_len);
    put_name(cmd + 28, 32, a->name, a->name_len);
  }
  put_be16(cmd + 60, a->first_len);
  put_be16(cmd + 62, a->second_len);
  put_be32(cmd + 64, a->key_data_len);
  Request r(QD_REGISTER_AUTH_PUB_KEY);
  r.in(cmd, sizeof cmd);
  uint32_t key_size = 0;
  if (a->key_data && a->key_data_len) {
    // With first_len zero, key_data must also hold second_len bytes after its key_data_len bytes:
    // 32 and 64 give 96 bytes sent. The length field in the command still says 32.
    key_size = a->first_len ? a->key_data_len : a->key_data_len + a->second_len;
    r.in(a->key_data, key_size);
  }
  r.data_len(sizeof cmd + key_size);
  uint8_t reply[24] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = a->session_handle;
  const uint32_t rc = r.send(nullptr);
  copy_req_id(r, result->req_id_out);
  const uint32_t res = full_chain(rc, r, reply);
  // The reply's value is stored only when the caller did not choose a slot; otherwise
  // result->value keeps its old content.
  if (res == 0 && !explicit_index) result->value = get_be32(reply + 16);
  return res;
}

// One authentication-key command record (in) and its fixed-size reply (out), full result rule.
static uint32_t auth_key_exchange(uint16_t opcode, const uint8_t* cmd, uint32_t cmd_size, uint8_t* reply,
                                  uint32_t reply_size, uint32_t session_handle, uint32_t* req_id_out) {
  Request r(opcode);
  r.in(cmd, cmd_size);
  r.data_len(cmd_size);
  r.out(reply, reply_size);
  r.reply_len(reply_size);
  r.desc().sess_handle = masked(session_handle);
  const uint32_t rc = r.send(nullptr);
  copy_req_id(r, req_id_out);
  return full_chain(rc, r, reply);
}

// Binds a slot from 0 to 7 to a named user. Flag word 1 selects setting; Vqx2ReSetAuthPubKey uses
// the same opcode with 2. *result receives a 16-bit reply field widened to 32 bits, and only on
// success.
uint32_t Vqx2SetAuthPubKey(uint32_t session_handle, uint16_t key_index, const char* name,
                           uint32_t name_len, uint32_t* result, uint32_t* req_id_out) {
  if (key_index > 7 || !result) return ERR_INVALID_INPUT;
  if (!name || name_len < 1 || name_len > 31 || strnlen(name, 32) != name_len) return ERR_INVALID_INPUT;
  uint8_t cmd[60] = {};
  put_be32(cmd + 8, 0x00000001);
  put_be32(cmd + 12, masked(session_handle));
  put_be16(cmd + 20, key_index);
  put_be32(cmd + 24, name_len);
  put_name(cmd + 28, 32, name, name_len);
  uint8_t reply[20] = {};
  const uint32_t res = auth_key_exchange(QD_SET_AUTH_PUB_KEY, cmd, sizeof cmd, reply, sizeof reply,
                                         session_handle, req_id_out);
  if (res == 0) *result = get_be16(reply + 16);
  return res;
}

// Carries a mode of 1 or 2 in the byte right after the slot number, and no name. Record and reply
// sizes match Vqx2SetAuthPubKey because the opcode is shared.
uint32_t Vqx2ReSetAuthPubKey(uint32_t session_handle, uint16_t key_index, uint32_t* result,
                             uint32_t* req_id_out, uint8_t mode) {
  if (key_index > 7 || (mode != 1 && mode != 2) || !result) return ERR_INVALID_INPUT;
  uint8_t cmd[60] = {};
  put_be32(cmd + 8, 0x00000002);
  put_be32(cmd + 12, masked(session_handle));
  put_be16(cmd + 20, key_index);
  cmd[22] = mode;
  uint8_t reply[20] = {};
  const uint32_t res = auth_key_exchange(QD_SET_AUTH_PUB_KEY, cmd, sizeof cmd, reply, sizeof reply,
                                         session_handle, req_id_out);
  if (res == 0) *result = get_be16(reply + 16);
  return res;
}

// Shares its opcode and its 68-byte record and 24-byte reply sizes with Vqx2RegisterAuthPubKey;
// flag word 2 makes it a removal. The name, length and key fields stay zero.
uint32_t Vqx2DeRegisterAuthPubKey(uint32_t session_handle, uint16_t key_index,
                                  uint32_t* req_id_out, uint8_t mode) {
  if (key_index > 7 || (mode != 1 && mode != 2)) return ERR_INVALID_INPUT;
  uint8_t cmd[68] = {};
  put_be32(cmd + 8, 0x00000002);
  put_be32(cmd + 12, masked(session_handle));
  put_be16(cmd + 20, key_index);
  cmd[22] = mode;
  uint8_t reply[24] = {};
  return auth_key_exchange(QD_REGISTER_AUTH_PUB_KEY, cmd, sizeof cmd, reply, sizeof reply,
                           session_handle, req_id_out);
}

// Copies at most eight key entries, so `entries` needs room for eight whatever *count held before
// the call; *count is output only.
uint32_t Vqx2ListUserAuthPubKeys(uint32_t session_handle, uint32_t* count, uint8_t* entries,
                                 uint32_t user_id, uint32_t* req_id_out) {
  if (!count || !entries) return ERR_INVALID_INPUT;
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, masked(session_handle));
  // A user_id of 0 means the user encoded in bits 24 to 29 of the handle: 0xC5001234 gives 5. The
  // raw handle is used for this, not the masked one.
  put_be32(cmd + 16, user_id ? user_id : (session_handle >> 24) & 0x3Fu);
  Request r(QD_LIST_AUTH_PUB_KEYS);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  // 212 is the 20-byte head plus 192 bytes, which leaves up to 24 bytes for each of eight entries.
  uint8_t reply[212] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(session_handle);
  const uint32_t rc = r.send(nullptr);
  copy_req_id(r, req_id_out);
  const uint32_t res = full_chain(rc, r, reply);
  if (res != 0) return res;
  if (head_short(r, 20)) return kShortReply;
  const uint32_t n = get_be32(reply + 16);
  *count = n;
  // This limit comes before the multiplications, so neither can overflow and the copy stays inside
  // the reply. *count has already been set and shows the refused number.
  if (n > 8) return ERR_INVALID_MEMCPY_OP;
  // Entries the count announces and the reply did not bring are not read as entries.
  if (r.desc().outsize[0] < 20 + n * VORLIN_AUTH_KEY_ENTRY) return kShortReply;
  std::memcpy(entries, reply + 20, n * VORLIN_AUTH_KEY_ENTRY);
  return 0;
}

// Sends a 56-byte request and receives a 196-byte reply plus a variable part whose size the
// request states at offset 54. `variable` must hold that many bytes. Both length fields are in
// host order for the caller and big-endian on the wire.
uint32_t VqxGetChallengeCO(uint32_t session_handle, uint8_t* request, uint8_t* reply,
                           uint8_t* variable) {
  if (!request || !reply || !variable) return RET_INVALID_INPUT;
  const uint16_t len = host_u16(request + 54);
  // The variable part is sized as a signed 16-bit length: larger values mean nothing sound.
  if (len >= 0x8000) return RET_INVALID_INPUT;
  // Converts the caller's request in place, so it cannot be sent again as it stands. On a
  // little-endian machine a length of 1 would be read back as 256 the second time.
  put_be16(request + 54, len);
  Request r(QD_GET_CHALLENGE_CO);
  r.in(request, 56);
  r.data_len(56);
  r.out(reply, 196);
  r.out(variable, len);
  // With len below 0x8000 the sum is at most 196 + 32767 = 32963.
  r.reply_len(196u + len);
  r.desc().sess_handle = masked(session_handle);
  const uint32_t res = transport_chain(r.send(nullptr), r);
  // Turns the length in the reply back into host order for the caller.
  put_host_u16(reply + 192, get_be16(reply + 192));
  return res;
}

// Sends a 52-byte request, whose length field at offset 50 says how many bytes of `data` follow.
// As in VqxGetChallengeCO, that field is switched to big-endian in the caller's buffer and must be
// reset before reuse. No reply buffer is attached, so the result comes from transport_chain alone.
uint32_t VqxUnlockCO(uint32_t session_handle, uint8_t* request, const uint8_t* data) {
  if (!request || !data) return RET_INVALID_INPUT;
  const uint16_t len = host_u16(request + 50);
  put_be16(request + 50, len);
  Request r(QD_UNLOCK_CO);
  r.in(request, 52);
  r.in(data, len);
  r.desc().dlen = static_cast<uint16_t>(len + 52);
  // Both descriptor fields derive from the same length but with different constants: 256 bytes of
  // data give dlen 308 and param1 360.
  r.desc().param1 = static_cast<uint16_t>(len + 104);
  r.desc().sess_handle = masked(session_handle);
  return transport_chain(r.send(nullptr), r);
}

}  // extern "C"
