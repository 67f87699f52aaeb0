// M values, token time-outs and the registration of approvers' M-of-N public keys.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt/mgmt_request.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_result.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;
using mgmt::detail::session_request;

namespace {

constexpr uint16_t kOpTokenTimeout = 224;
constexpr uint16_t kOpRegisterKey = 9;
constexpr uint32_t kRegisterKeyFlag = 0x10;
// The last command field starts at byte 24 and takes four bytes, which gives 28. A new field needs
// a larger value here, because the body arrays are sized by it.
constexpr uint32_t kTimeoutCommand = 28;
// In a get reply the two time-outs sit at bytes 16 and 20, right after the 16-byte header, so the
// last one ends at 24.
constexpr uint32_t kTimeoutReply = 24;
constexpr uint32_t kReplyHeader = 16;
// Fixed part of a registration: the name field starts at byte 28 and takes 32 bytes, the tag
// length follows at 60, and the variable data begins at 64.
constexpr uint32_t kUserHead = 64;
constexpr uint32_t kMaxRegistration = 8192;
constexpr uint32_t kUserField = 32;
constexpr int32_t kBadArgs = 129;
constexpr uint32_t kCoNotLoggedIn = 161;
// 2041 is the smallest bit length that needs 256 bytes, since 2040 bits still fit in 255.
constexpr int kMinModulusBits = 2041, kMaxModulusBits = 2048;
constexpr size_t kMaxRegistrationToken = 245;

bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }
// Keeps the low 30 bits of the session, so 0x80000005 becomes 5. The server is dereferenced
// without a test, so callers must pass a non-null one.
uint32_t session_of(const mgmt_server* s) { return s->api_session & 0x3FFFFFFFu; }

// The bound keeps the index within entries 0 to 6 of the table; a service of 7 or more prints as
// UNKNOWN.
const char* service_name(uint32_t service) { return service < 7 ? services[service] : "UNKNOWN"; }

int ask_retry() {
  for (;;) {
    const int a = read_confirmation_option(nullptr);
    if (a == 'R' || a == 'I' || a == 'A') return a;
    std::printf("Invalid option\n");
  }
}

// Runs `run` on every connected server in id order with Retry/Ignore/Abort after a failure; the
// last result.
template <typename Run, typename Ok, typename Failed>
int32_t each_server(Run run, Ok ok, Failed failed) {
  // Starting at 0 means that a run with no connected server returns 0. Each later server
  // overwrites the value: if server 0 fails and is ignored and server 1 succeeds, the caller gets
  // 0.
  int32_t result = 0;
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    // A disconnected server is reported and recorded through note_result, but result keeps the
    // outcome of the server before it.
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    for (;;) {
      result = run(s);
      if (result == 0) {
        ok(s);
        break;
      }
      failed(s, result);
      const int a = ask_retry();
      // Abort leaves the servers with higher ids untouched. Those already done keep their change,
      // as nothing is rolled back.
      if (a == 'A') return result;
      if (a == 'I') break;
      // Retry falls through to here. If the connection was lost meanwhile, the attempts on this
      // server end and the loop goes on to the next one, with the failure still in result.
      if (!connected(s)) break;
    }
  }
  return result;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// RSA PKCS#1 v1.5 over the SHA-256 of data.
bool sign_sha256(EVP_PKEY* key, const uint8_t* data, size_t len, uint8_t sig[kSignatureSize]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The key context returned here belongs to ctx and is released with it, so it must not be freed
  // separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // Goes in as the capacity of the buffer and comes back as the length written. A shorter
  // signature, as a smaller key would give, fails the last test, because the registration body has
  // a fixed-size field for it.
  size_t n = kSignatureSize;
  return ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestSign(ctx.get(), sig, &n, data, len) == 1 && n == kSignatureSize;
}

Pkey read_pem(const char* path, bool private_key) {
  FILE* f = open_regular_file(path, "r");
  if (f == nullptr) return nullptr;
  // With no callback given, OpenSSL itself asks for the pass phrase when the private key is
  // encrypted. A file that does not parse gives null, which callers cannot tell from a file that
  // did not open.
  EVP_PKEY* k = private_key ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(k);
}

// The comparison is case-sensitive, and 0 stands for a missing or unknown word: "CU" gives 1, "cu"
// gives 0. Both registration commands stop on 0 before they ask for confirmation.
uint32_t user_type_of(const char* word) {
  if (word != nullptr && std::strcmp(word, "CO") == 0) return 2;
  if (word != nullptr && std::strcmp(word, "CU") == 0) return 1;
  return 0;
}

// Sends the same tag, block and signature to each connected server. The lambdas capture the
// arguments by reference, which works because each_server finishes before this method returns.
int32_t register_on_all_nodes(uint32_t type, const char* user, uint32_t user_len, const uint8_t* tag, uint32_t tag_len,
                              const uint8_t* block, const uint8_t* sig, const char* label) {
  if (num_servers == 0) return 0;
  return each_server(
      [&](mgmt_server* s) { return registerMofnPubKey(s, type, user, user_len, tag, tag_len, block, sig, label); },
      [&](const mgmt_server* s) { shell_error("%s success on server %d(%s)\n", label, s->index, server_name(s)); },
      [&](const mgmt_server* s, int32_t) { shell_error("%s failed on server %d(%s)\n", label, s->index, server_name(s)); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// M values

int32_t set_m_value(mgmt_server* server, uint8_t service, uint8_t m) {
  // The session is passed as stored, here and in get_m_value, unlike the time-out and key calls,
  // which pass it through session_of.
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2SetMValue(server->api_session, service, m, nullptr);
  if (rc != 0) shell_error("setMValue failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

// Prints its own error text and also hands the code back, so callers only add which server or
// service was meant. The value behind m counts only when 0 is returned.
int32_t get_m_value(mgmt_server* server, uint8_t service, uint8_t* m) {
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2GetMValue(server->api_session, service, m, nullptr);
  if (rc != 0) shell_error("getMValue failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

// Works on the current server if there is one and otherwise on the connected servers in turn. It
// returns 0 on every path, so the return value does not tell whether the M value was set.
int32_t set_m_val_end_cmd_func(libcommand_args* values) {
  uint32_t service = 0, m = 0;
  libcommand_uint32val(values, 1, &service);
  libcommand_uint32val(values, 2, &m);
  const auto svc = static_cast<uint8_t>(service), mv = static_cast<uint8_t>(m);
  if (print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  if (mgmt_server* s = current_server()) {
    if (note_result(set_m_value(s, svc, mv)) == 0) std::printf("setMValue success\n");
    return 0;
  }
  if (num_servers == 0) return 0;
  // This limit applies to the all-server path only, since with a current server the method has
  // already returned. Services 0, 1 and 2 stop here, and 3 is the first to go through.
  if (svc <= 2) {
    shell_error("Cannot set m_value for service %d in global mode\n", svc);
    shell_error("Global mode does not support BACKUP_BY_CO and CLONING services\n");
    return 0;
  }
  std::printf("Setting M Value(%d) for %d on %d nodes\n", mv, svc, num_servers);
  each_server([&](mgmt_server* s) { return set_m_value(s, svc, mv); },
              [](const mgmt_server* s) { shell_error("setMValue success on server %d(%s)\n", s->index, server_name(s)); },
              [&](const mgmt_server* s, int32_t rc) {
                shell_error("Setting mval for Service ID %d on node %d(%s) failed\n", svc, s->index, server_name(s));
                shell_error("Error message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(rc)));
              });
  return 0;
}

int32_t get_m_val_end_cmd_func(libcommand_args* values) {
  uint32_t service = 0;
  libcommand_uint32val(values, 1, &service);
  const auto svc = static_cast<uint8_t>(service);
  if (mgmt_server* s = current_server()) {
    uint8_t m = 0;
    if (get_m_value(s, svc, &m) == 0) std::printf("MValue of service %d[%s]: %d\n", svc, service_name(svc), m);
    return 0;
  }
  // Unlike each_server, which passes over an empty slot silently, this loop reports it and records
  // -1.
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = get_server_by_id(i);
    if (s == nullptr) {
      shell_error("Unable to get server info for server : %d\n", i);
      note_result(-1);
      continue;
    }
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    for (;;) {
      // Declared inside the loop so that each attempt starts from 0 and no value from a failed
      // call is carried over.
      uint8_t m = 0;
      const int32_t rc = get_m_value(s, svc, &m);
      if (rc == 0) {
        std::printf("MValue of service %d[%s] on server %d : [%d]\n", svc, service_name(svc), s->index, m);
        break;
      }
      shell_error("Getting mval for Service ID %d on node %d(%s) failed\n", svc, s->index, server_name(s));
      shell_error("Error message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(rc)));
      const int a = ask_retry();
      if (a == 'A') return 0;
      if (a == 'I') break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Token time-outs

int32_t getTokenTimeoutApi(mgmt_server* server, uint32_t session, uint32_t* creation, uint32_t* approval,
                           bool use_e2e) {
  if (creation == nullptr || approval == nullptr) return kBadArgs;
  // Zeroed so that fields not set below go out as 0. A get fills only the words at bytes 8 and 12;
  // a set also fills bytes 16 to 27.
  uint8_t body[kTimeoutCommand] = {};
  // 1 at byte 8 asks for the values, while setTokenTimeoutApi puts 3 in the same place to change
  // them.
  orv::put_be32(body + 8, 1);
  orv::put_be32(body + 12, session & 0x3FFFFFFFu);
  WipedBytes reply;
  // Two results come back: rc tells whether the exchange worked, and the first word of the reply
  // carries the server's own status. Both must be 0 for a success.
  const int32_t rc = session_request(server, kOpTokenTimeout, session, body, kTimeoutReply, &reply, use_e2e);
  if (rc != 0) {
    shell_error("getTokenTimeout failed: %s\n", result_to_string(rc));
    return rc;
  }
  // The reads at bytes 16 and 20 need all 24 bytes, so a shorter reply is refused before either
  // takes place.
  if (reply.size() < kTimeoutReply) {
    shell_error("Invalid response from server for getTokenTimeout\n");
    return MGMT_ERR_INVALID;
  }
  const auto status = static_cast<int32_t>(orv::get_be32(reply.data()));
  // The outputs are written only on status 0, so after a failure the caller still has the numbers
  // it started with.
  if (status == 0) {
    *creation = orv::get_be32(reply.data() + 16);
    *approval = orv::get_be32(reply.data() + 20);
  }
  return status;
}

// The flag value 4 marks the creation time-out as given and 8 the approval time-out. A negative
// number is refused only when its flag is set: with flags 4, creation 60 and approval -1 the call
// goes ahead, and both numbers are sent.
int32_t setTokenTimeoutApi(mgmt_server* server, uint32_t session, int32_t creation, int32_t approval, uint32_t flags,
                           bool use_e2e) {
  if (((flags & 4) != 0 && creation < 0) || ((flags & 8) != 0 && approval < 0)) return kBadArgs;
  uint8_t body[kTimeoutCommand] = {};
  orv::put_be32(body + 8, 3);
  orv::put_be32(body + 12, session & 0x3FFFFFFFu);
  orv::put_be32(body + 16, flags);
  orv::put_be32(body + 20, static_cast<uint32_t>(creation));
  orv::put_be32(body + 24, static_cast<uint32_t>(approval));
  WipedBytes reply;
  const int32_t rc = session_request(server, kOpTokenTimeout, session, body, kTimeoutReply, &reply, use_e2e);
  if (rc != 0) {
    shell_error("setTokenTimeout failed: %s\n", result_to_string(rc));
    return rc;
  }
  // Only the status word is read, so the 16-byte header is enough, although kTimeoutReply, 24, is
  // passed to the request.
  if (reply.size() < kReplyHeader) {
    shell_error("Invalid response from server for setTokenTimeout\n");
    return MGMT_ERR_INVALID;
  }
  return static_cast<int32_t>(orv::get_be32(reply.data()));
}

int32_t getTokenTimeout(mgmt_server* server, uint32_t* creation, uint32_t* approval) {
  // This has to come before the next line, which reads cmd_ctx.use_e2e for the call to this
  // server.
  set_cmd_ctx(server);
  return getTokenTimeoutApi(server, session_of(server), creation, approval, cmd_ctx.use_e2e != 0);
}

int32_t setTokenTimeout(mgmt_server* server, int32_t creation, int32_t approval, uint32_t flags) {
  set_cmd_ctx(server);
  return setTokenTimeoutApi(server, session_of(server), creation, approval, flags, cmd_ctx.use_e2e != 0);
}

int32_t gettokentimeout_cmd_end_func(libcommand_args* /*values*/) {
  const auto print = [](uint32_t c, uint32_t a) {
    std::printf("Token Creation Timeout: %d sec\n", static_cast<int32_t>(c));
    std::printf("Token Approval Timeout: %d sec\n", static_cast<int32_t>(a));
  };
  if (mgmt_server* s = current_server()) {
    uint32_t c = 0, a = 0;
    if (getTokenTimeout(s, &c, &a) != 0) {
      shell_error("getTokenTimeout failed\n");
      return 0;
    }
    print(c, a);
    std::printf("getTokenTimeout success\n");
    return 0;
  }
  // Shared by two lambdas: the first fills them and the second prints them. each_server calls the
  // second straight after a success on the same server, so the numbers of different servers do not
  // mix.
  uint32_t c = 0, a = 0;
  each_server([&](mgmt_server* s) { return getTokenTimeout(s, &c, &a); },
              [&](const mgmt_server* s) {
                print(c, a);
                std::printf("getTokenTimeout success on server %d(%s)\n\n", s->index, server_name(s));
              },
              [](const mgmt_server* s, int32_t rc) {
                shell_error("getTokenTimeout failed on server %d(%s)\n\n", s->index, server_name(s));
                shell_error("message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(rc)));
              });
  return 0;
}

// Turns the arguments that are present into flags: a creation time-out adds 4, an approval
// time-out adds 8, and both together make 12. With neither, the usage text is printed and no
// server is contacted.
int32_t settokentimeout_cmd_end_func(libcommand_args* values) {
  uint32_t creation = 0, approval = 0, flags = 0;
  if (libcommand_uint32val(values, 1, &creation) == 0) {
    // The signed view refuses 0 and also everything from 0x80000000 up, which would turn negative:
    // 4294967295 reads as -1.
    if (static_cast<int32_t>(creation) <= 0) {
      shell_error("\n Invalid timeout value\n");
      note_result(-1);
      return 0;
    }
    flags |= 4;
  }
  if (libcommand_uint32val(values, 2, &approval) == 0) {
    if (static_cast<int32_t>(approval) <= 0) {
      shell_error("\n Invalid timeout value\n");
      note_result(-1);
      return 0;
    }
    flags |= 8;
  }
  if (flags == 0) {
    shell_error("setTokenTimeout [CreationTimeout] [-a ApprovalTimeout]\n");
    shell_error("Specify atleast one parameter\n");
    return 0;
  }
  const auto c = static_cast<int32_t>(creation), a = static_cast<int32_t>(approval);
  if (mgmt_server* s = current_server()) {
    const int32_t rc = setTokenTimeout(s, c, a, flags);
    if (note_result(rc) == 0) {
      std::printf("setTokenTimeout success\n");
      return 0;
    }
    if (rc == static_cast<int32_t>(kCoNotLoggedIn)) shell_error("Only a CO can set the timeout values\n");
    shell_error("SetTokenTimeout failed\n");
    note_result(-1);
    return 0;
  }
  each_server([&](mgmt_server* s) { return setTokenTimeout(s, c, a, flags); },
              [](const mgmt_server* s) {
                std::printf("setTokenTimeout success on server %d(%s)\n\n", s->index, server_name(s));
              },
              [](const mgmt_server* s, int32_t rc) {
                shell_error("setTokenTimeout failed on server %d(%s)\n\n", s->index, server_name(s));
                shell_error("message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(rc)));
              });
  return 0;
}

// ---------------------------------------------------------------------------------------------
// M-of-N keys

int32_t registerMofNKeyApi(mgmt_server* server, uint32_t session, uint32_t user_type, const char* user,
                           uint32_t user_len, const uint8_t* tag, uint32_t tag_len, const uint8_t* key_block,
                           const uint8_t* signature, bool use_e2e, const char* label) {
  // Empty names and tags are refused along with null pointers, so each copy below has a source and
  // a length above 0.
  if (server == nullptr || tag == nullptr || user == nullptr || user_len == 0 || tag_len == 0 ||
      key_block == nullptr || signature == nullptr) {
    return static_cast<int32_t>(ERR_INVALID_INPUT);
  }
  // The name travels in a 32-byte field: a longer one is refused, never copied past it.
  if (user_len > kUserField) return static_cast<int32_t>(ERR_INVALID_INPUT);
  // Summed in 64 bits so that a tag_len near 4294967295 cannot wrap round to a small total and
  // slip under the limit.
  const uint64_t size = uint64_t{kUserHead} + tag_len + kPubKeyBlockSize + kSignatureSize;
  if (size > kMaxRegistration) return static_cast<int32_t>(ERR_BUFFER_TOO_BIG);
  WipedBytes body(static_cast<size_t>(size));
  // The head is big-endian: flag at 8, session at 12, user type at 20, name length at 24, name at
  // 28 and tag length at 60. The tag, the key block and the signature follow without gaps.
  orv::put_be32(body.data() + 8, kRegisterKeyFlag);
  orv::put_be32(body.data() + 12, session & 0x3FFFFFFFu);
  orv::put_be32(body.data() + 20, user_type);
  orv::put_be32(body.data() + 24, user_len);
  // No terminator is added, as the length just before the name tells where it ends. A full 32-byte
  // name ends at byte 59, right before the tag length.
  std::memcpy(body.data() + 28, user, user_len);
  orv::put_be32(body.data() + 60, tag_len);
  std::memcpy(body.data() + kUserHead, tag, tag_len);
  // The offset moves with the tag: a 20-byte tag puts the block at 84, and the signature follows
  // kPubKeyBlockSize bytes later.
  std::memcpy(body.data() + kUserHead + tag_len, key_block, kPubKeyBlockSize);
  std::memcpy(body.data() + kUserHead + tag_len + kPubKeyBlockSize, signature, kSignatureSize);
  WipedBytes reply;
  const int32_t rc = session_request(server, kOpRegisterKey, session, body, kReplyHeader, &reply, use_e2e);
  if (rc != 0) {
    shell_error("%s failed: %s\n", label, result_to_string(rc));
    return rc;
  }
  if (reply.size() < kReplyHeader) {
    shell_error("Invalid response from server for %s\n", label);
    return MGMT_ERR_INVALID;
  }
  return static_cast<int32_t>(orv::get_be32(reply.data()));
}

int32_t registerMofnPubKey(mgmt_server* server, uint32_t user_type, const char* user, uint32_t user_len,
                           const uint8_t* tag, uint32_t tag_len, const uint8_t* key_block, const uint8_t* signature,
                           const char* label) {
  // Tested here as well as in registerMofNKeyApi, because session_of reads the server before that
  // method gets to run.
  if (server == nullptr) return static_cast<int32_t>(ERR_INVALID_INPUT);
  set_cmd_ctx(server);
  return registerMofNKeyApi(server, session_of(server), user_type, user, user_len, tag, tag_len, key_block, signature,
                            cmd_ctx.use_e2e != 0, label);
}

namespace {

// Serves the single-server path only; register_on_all_nodes prints its own line for each server.
void report_registration(const char* label, const char* user, int32_t rc) {
  if (note_result(rc) == 0) {
    std::printf("%s success for %s\n", label, user);
  } else {
    shell_error("%s failed for %s: %s\n", label, user, result_to_string(rc));
  }
}

// Accepts 32 characters, the full field, and refuses 33. registerMofNKeyApi refuses the same names
// with a general code, while this test names the cause before a file is read or a server
// contacted.
bool name_fits(const char* label, const char* user) {
  if (std::strlen(user) <= kUserField) return true;
  shell_error("%s failed: user name longer than %u characters\n", label, kUserField);
  return false;
}

}  // namespace

// Builds the registration from a private key file: the public half goes into block, and the
// private half signs the characters of the tag. Only the block and the signature are passed on to
// the servers; the private key is released when the method returns.
int32_t reg_mofn_pubkey_cmd_end_func(libcommand_args* values) {
  constexpr const char* kLabel = "registerMofnPubKey";
  const char* type_word = libcommand_string(values, 1);
  const char* tag = libcommand_string(values, 2);
  const char* user = libcommand_string(values, 3);
  const char* key_path = libcommand_string(values, 4);
  const uint32_t type = user_type_of(type_word);
  if (type == 0) {
    shell_error("registerMofnPubKey failed: invalid user type, supported user types are CO/CU\n");
    note_result(-1);
    return 0;
  }
  if (tag == nullptr || user == nullptr || key_path == nullptr) return 0;
  if (print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  if (!name_fits(kLabel, user)) return 0;
  uint8_t block[kPubKeyBlockSize] = {};
  uint8_t sig[kSignatureSize] = {};
  // Opened once just to tell a file that cannot be opened from one that holds no usable key, since
  // read_pem returns null for both.
  FILE* f = open_regular_file(key_path, "r");
  if (f == nullptr) {
    shell_error("\n\t Failed to open %s\n", key_path);
    note_result(-1);
    return 0;
  }
  std::fclose(f);
  Pkey key = read_pem(key_path, true);
  // The type is tested before the size, because other kinds of key have a bit length too but no
  // modulus and exponent to put in the block.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    shell_error("\n\t NULL/Invalid key in %s\n", key_path);
    note_result(-1);
    return 0;
  }
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < kMinModulusBits || bits > kMaxModulusBits) {
    shell_error("\n\tInvalid modulus length\n");
    note_result(-1);
    return 0;
  }
  // 2041 to 2048 bits: the modulus fills the block's first 256 bytes, the exponent ends it.
  if (convert_rsa_pem_to_bytes_inner(key.get(), block) != 0 ||
      !sign_sha256(key.get(), reinterpret_cast<const uint8_t*>(tag), std::strlen(tag), sig)) {
    shell_error("\n\t NULL/Invalid key in %s\n", key_path);
    note_result(-1);
    return 0;
  }
  // The lengths leave out the terminator. For the tag this must match the strlen in the signing
  // call above, so that the bytes sent are exactly those that were signed.
  const auto ulen = static_cast<uint32_t>(std::strlen(user));
  const auto tlen = static_cast<uint32_t>(std::strlen(tag));
  const auto* t = reinterpret_cast<const uint8_t*>(tag);
  if (mgmt_server* s = current_server()) {
    report_registration(kLabel, user, registerMofnPubKey(s, type, user, ulen, t, tlen, block, sig, kLabel));
    return 0;
  }
  register_on_all_nodes(type, user, ulen, t, tlen, block, sig, kLabel);
  return 0;
}

// Registers a key whose signature was made beforehand, so the public key is enough: the tag bytes
// come from one file and the signature from another. The files are read before the first server is
// contacted, so a bad file leaves the servers as they were.
int32_t reg_quorum_pubkey_cmd_end_func(libcommand_args* values) {
  constexpr const char* kLabel = "registerQuorumPubKey";
  // Read in the order of the usage text: type, user name, token, signed token, public key.
  const char* type_word = libcommand_string(values, 1);
  const char* user = libcommand_string(values, 2);
  const char* token_path = libcommand_string(values, 3);
  const char* signed_path = libcommand_string(values, 4);
  const char* key_path = libcommand_string(values, 5);
  const uint32_t type = user_type_of(type_word);
  if (type == 0) {
    shell_error("registerQuorumPubKey failed: invalid user type, supported user types are CO/CU\n");
    note_result(-1);
    return 0;
  }
  if (user == nullptr || token_path == nullptr || signed_path == nullptr || key_path == nullptr) return 0;
  if (print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  if (!name_fits(kLabel, user)) return 0;
  uint8_t block[kPubKeyBlockSize] = {};
  // The null last argument says that the key object is not wanted; only the block is filled.
  if (convert_rsa_pem_to_bytes(key_path, block, nullptr) != 0) {
    shell_error("\nregisterQuorumPubKey failed: Failed to convert rsa pem to public key\n");
    note_result(-1);
    return 0;
  }
  uint8_t sig[kSignatureSize] = {};
  FILE* f = open_regular_file(signed_path, "rb");
  if (f == nullptr) {
    shell_error("\nregisterQuorumPubKey failed: Failed to open %s\n", signed_path);
    note_result(-1);
    return 0;
  }
  // The length must match exactly, so even one trailing newline after the signature makes the file
  // invalid.
  if (get_file_size(f) != static_cast<int>(kSignatureSize)) {
    std::fclose(f);
    shell_error("\nregisterQuorumPubKey failed: Invalid signature length\n");
    note_result(-1);
    return 0;
  }
  // The outcome is kept in a variable so that the file gets closed before the test, whether the
  // read was complete or not.
  const bool sig_read = std::fread(sig, 1, kSignatureSize, f) == kSignatureSize;
  std::fclose(f);
  if (!sig_read) {
    shell_error("\nregisterQuorumPubKey failed: Error in reading %s\n", signed_path);
    note_result(-1);
    return 0;
  }
  f = open_regular_file(token_path, "rb");
  if (f == nullptr) {
    shell_error("\nregisterQuorumPubKey failed: Failed to open %s\n", token_path);
    note_result(-1);
    return 0;
  }
  const int64_t tsize = get_file_size(f);
  // An empty file or a negative size fails the first half, so the cast sees only positive numbers.
  // 245 bytes pass and 246 do not.
  if (tsize < 1 || static_cast<size_t>(tsize) > kMaxRegistrationToken) {
    std::fclose(f);
    shell_error("\nregisterQuorumPubKey failed: Error in %s\n", token_path);
    note_result(-1);
    return 0;
  }
  std::vector<uint8_t> tag(static_cast<size_t>(tsize));
  const bool tag_read = std::fread(tag.data(), 1, tag.size(), f) == tag.size();
  std::fclose(f);
  if (!tag_read) {
    shell_error("\nregisterQuorumPubKey failed: Error in reading %s\n", token_path);
    note_result(-1);
    return 0;
  }
  // name_fits has already limited the name to 32 characters, so this yields its full length and
  // the bound of 1024 is not reached.
  const auto ulen = static_cast<uint32_t>(strnlen(user, 1024));
  const auto tlen = static_cast<uint32_t>(tag.size());
  if (mgmt_server* s = current_server()) {
    report_registration(kLabel, user, registerMofnPubKey(s, type, user, ulen, tag.data(), tlen, block, sig, kLabel));
    return 0;
  }
  register_on_all_nodes(type, user, ulen, tag.data(), tlen, block, sig, kLabel);
  return 0;
}
