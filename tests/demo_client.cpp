// A small client-API application that talks to qyv_client_daemon over the local socket (the
// socket build of the client API). It prints one line per step, "<step> 0x<result> [details]".
//
//   demo_client session      connect, initialise, open a session, HSM and partition information, close
//   demo_client unprivileged initialise, open a session, then a command that needs a login
//   demo_client hsminfo      initialise, open a session, one HSM information request
//   demo_client listusers    initialise, open a session, list the first users
//   demo_client login        initialise, open a session, log in as the crypto user named by
//                            DEMO_CRYPTO_USER and DEMO_CRYPTO_PASSWORD, read the session's state,
//                            log out, close
//   demo_client streams      log in as `login` does, make a session AES key, then hash, HMAC,
//                            AES-CMAC, AES-GCM and the DRBG in parts in one HSM context (each
//                            stream compared with the one-call result), free the context and try
//                            it once more
//
// The daemon is named by the environment (brennmoorvalex_daemon_socket_type, _tcp_port, _id).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cstdlib>

#include "orv/wire.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_session.h"

namespace {

void step(const char* name, uint32_t rc, const std::string& detail = "") {
  std::printf("%s 0x%08X%s%s\n", name, rc, detail.empty() ? "" : " ", detail.c_str());
  std::fflush(stdout);
}

uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

std::string text_at(const std::vector<uint8_t>& b, size_t off, size_t n) {
  if (off >= b.size()) return "";
  n = std::min(n, b.size() - off);
  std::string s(reinterpret_cast<const char*>(b.data() + off), n);
  s.resize(strnlen(s.c_str(), s.size()));
  return s;
}

uint32_t be32_at(const std::vector<uint8_t>& b, size_t off) {
  orv::WireReader r(std::span<const uint8_t>(b).subspan(std::min(off, b.size())));
  uint32_t v = 0;
  (void)r.u32be(v);
  return v;
}

constexpr uint32_t kHandleMask = 0x3FFFFFFFu;

// One blocking request through the daemon: `cmd` (none when empty) in, the whole of `reply` out.
// The send result, else the reply's status.
uint32_t exchange(uint32_t opcode, uint32_t session, std::span<const uint8_t> cmd, std::vector<uint8_t>& reply) {
  api_request_desc d{};
  d.opcode = opcode;
  d.sess_handle = session & kHandleMask;
  if (!cmd.empty()) {
    d.param1 = d.dlen = static_cast<uint16_t>(cmd.size());
    d.incnt = 1;
    d.inptr[0] = addr(cmd.data());
    d.insize[0] = static_cast<uint32_t>(cmd.size());
  }
  d.param2 = d.rlen = static_cast<uint16_t>(reply.size());
  d.timeout = 20;
  d.outcnt = 1;
  d.outptr[0] = addr(reply.data());
  d.outsize[0] = static_cast<uint32_t>(reply.size());
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&d, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, nullptr);
  return rc != 0 ? rc : d.status;
}

// The send result, else the reply's status, else the command's response code.
uint32_t command(uint32_t opcode, uint32_t session, std::span<const uint8_t> cmd, std::vector<uint8_t>& reply) {
  const uint32_t rc = exchange(opcode, session, cmd, reply);
  return rc != 0 ? rc : be32_at(reply, 0);
}

// HSM information with the reply kept (the API functions do not hand it to the caller).
uint32_t hsm_info(uint32_t session, std::vector<uint8_t>& reply) {
  reply.assign(GET_HSM_INFO_RESPONSE_SIZE, 0);
  return command(QD_TOKEN_INFO, session, {}, reply);
}

uint32_t partition_info(uint32_t session, const char* name, std::vector<uint8_t>& reply) {
  uint8_t cmd[GET_PARTITION_INFO_COMMAND_SIZE] = {};
  orv::WireWriter w(std::span<uint8_t>(cmd, sizeof cmd));
  w.zeros(12).u32be(session & kHandleMask).zeros(4).raw(name, strnlen(name, 15));
  reply.assign(GET_PARTITION_INFO_RESPONSE_SIZE, 0);
  return command(QD_PARTITION_INFO, session, cmd, reply);
}

// Firmware version text (answered by the daemon from what its servers reported).
uint32_t firmware_version(uint32_t session, std::vector<uint8_t>& reply) {
  reply.assign(50, 0);
  return exchange(152, session, {}, reply);
}

// The first users of the partition (user listing, answered by a server).
uint32_t list_users(uint32_t session, std::vector<uint8_t>& reply) {
  constexpr uint32_t kCount = 10;
  uint8_t cmd[28] = {};
  orv::WireWriter w(std::span<uint8_t>(cmd, sizeof cmd));
  w.zeros(12).u32be(session & kHandleMask).zeros(4).u32be(0).u32be(kCount);
  reply.assign(24 + 44 * kCount, 0);
  return command(253, session, cmd, reply);
}

// A management command that the daemon forwards only for a logged-in session (find objects).
uint32_t find_objects(uint32_t session) {
  uint8_t cmd[40] = {};
  orv::WireWriter w(std::span<uint8_t>(cmd, sizeof cmd));
  w.zeros(12).u32be(session & kHandleMask).zeros(24);
  std::vector<uint8_t> reply(64);
  return command(22, session, cmd, reply);
}

// A session AES-256 key that may encrypt, decrypt, sign and verify.
uint32_t session_aes_key(uint32_t session, uint64_t* key) {
  // Object header (4 records, 44 bytes), then encrypt, decrypt, sign and verify true.
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 48,
                           0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1,
                           0, 0, 1, 8, 0, 0, 0, 1, 1, 0, 0, 1, 10, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  const uint8_t label[] = "stream";
  return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                label, 6, 0, nullptr, key, attrs, &attrs_len, nullptr, nullptr);
}

// The streams of one context, each against its one-call result; failures counted.
int streams(uint32_t session) {
  int failures = 0;
  uint64_t key = 0;
  uint32_t rc = session_aes_key(session, &key);
  step("session_key", rc);
  if (rc != 0) return 1;
  uint64_t ctx = 0;
  rc = Vqx2AllocContext3(session, &ctx);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ctx));
  step("alloc_context", rc, std::string("context=0x") + hex);
  if (rc != 0) return 1;
  const uint8_t msg[48] = "the quick brown fox jumps over the lazy dog 012";
  // Hash in three parts.
  uint8_t whole[64] = {}, parts[64] = {};
  uint32_t a = Vqx2Hash(session, 0, SHA256_TYPE, sizeof msg, msg, whole, nullptr);
  uint32_t b = Vqx2HashStart(session, 0, ctx, SHA256_TYPE, 16, msg, nullptr);
  if (b == 0) b = Vqx2HashUpdate(session, 0, ctx, SHA256_TYPE, 16, msg + 16, nullptr);
  if (b == 0) b = Vqx2HashFinish(session, 0, ctx, SHA256_TYPE, 16, msg + 32, parts, nullptr);
  rc = a != 0 ? a : b;
  step("hash_stream", rc, "same=" + std::to_string(rc == 0 && std::memcmp(whole, parts, 32) == 0));
  failures += rc != 0 || std::memcmp(whole, parts, 32) != 0;
  // HMAC-SHA-256 in three parts.
  std::memset(whole, 0, sizeof whole);
  std::memset(parts, 0, sizeof parts);
  a = Vqx2Hmac(session, 0, SHA256_TYPE, key, sizeof msg, msg, whole, nullptr, nullptr);
  b = Vqx2HmacStart(session, 0, ctx, key, SHA256_TYPE, 16, msg, nullptr);
  if (b == 0) b = Vqx2HmacUpdate(session, 0, ctx, SHA256_TYPE, 16, msg + 16, nullptr);
  if (b == 0) b = Vqx2HmacFinish(session, 0, ctx, SHA256_TYPE, 16, msg + 32, parts, nullptr);
  rc = a != 0 ? a : b;
  step("hmac_stream", rc, "same=" + std::to_string(rc == 0 && std::memcmp(whole, parts, 32) == 0));
  failures += rc != 0 || std::memcmp(whole, parts, 32) != 0;
  // AES-CMAC in three parts.
  std::memset(whole, 0, sizeof whole);
  std::memset(parts, 0, sizeof parts);
  a = Vqx2Mac(session, 0, 1, 0, key, sizeof msg, msg, whole, nullptr, nullptr);
  aes_cmac_request q{ctx, key, session, 16, msg, nullptr, 0};
  b = Vqx2AesCmacInit(&q);
  q.data = msg + 16;
  if (b == 0) b = Vqx2AesCmacUpdate(&q);
  q.data = msg + 32;
  q.mac = parts;
  q.mac_len = 16;
  if (b == 0) b = Vqx2AesCmacFinal(&q);
  rc = a != 0 ? a : b;
  step("cmac_stream", rc, "same=" + std::to_string(rc == 0 && std::memcmp(whole, parts, 16) == 0));
  failures += rc != 0 || std::memcmp(whole, parts, 16) != 0;
  // AES-GCM encryption in three parts, decrypted in one call.
  uint8_t iv[16] = {}, tag[16] = {}, cipher[48] = {}, plain[48] = {};
  gcm_iv_aad_tag blk{iv, 12, nullptr, 0, tag, 16};
  gcm_stream_request g{};
  g.session = session;
  g.key = key;
  g.context = ctx;
  g.block = &blk;
  g.input = msg;
  g.input_len = 16;
  g.output = cipher;
  b = Vqx2EncryptAesGcmInit(&g);
  gcm_stream_request u{};
  u.session = session;
  u.context = ctx;
  u.input = msg + 16;
  u.input_len = 16;
  u.output = cipher + 16;
  if (b == 0) b = Vqx2EncryptAesGcmUpdate(&u);
  g.key = 0;
  g.input = msg + 32;
  g.output = cipher + 32;
  if (b == 0) b = Vqx2EncryptAesGcmFinal(&g);
  uint64_t plain_len = sizeof plain;
  a = b != 0 ? b
             : Vqx2DecryptAesGcmCommon(session, 0, iv, 12, key, 0, nullptr, sizeof cipher, cipher, 16, tag, plain,
                                       &plain_len, nullptr, nullptr);
  step("gcm_stream", a, "same=" + std::to_string(a == 0 && std::memcmp(plain, msg, sizeof msg) == 0));
  failures += a != 0 || std::memcmp(plain, msg, sizeof msg) != 0;
  // The deterministic generator of the context.
  drbg_init_request di{};
  di.context = ctx;
  di.session = session;
  di.personalization = msg;
  di.personalization_len = 8;
  uint8_t random[32] = {};
  drbg_generate_request dg{};
  dg.context = ctx;
  dg.session = session;
  dg.output = random;
  dg.output_len = sizeof random;
  rc = Vqx2DrbgInit(&di);
  if (rc == 0) rc = Vqx2DrbgGenerate(&dg);
  step("drbg", rc);
  failures += rc != 0;
  rc = Vqx2FreeContext3(session, ctx);
  step("free_context", rc);
  failures += rc != 0;
  // A context freed is no context any more.
  rc = Vqx2HashStart(session, 0, ctx, SHA256_TYPE, 16, msg, nullptr);
  step("freed_context", rc);
  failures += rc == 0;
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "session";
  const char* partition = argc > 2 ? argv[2] : "PARTITION_1";
  uint32_t app = 0, session = 0;
  uint32_t rc = Vqx2SDKInit(0, 0);
  step("connect", rc);
  if (rc != 0) return 1;
  rc = Vqx2Initialize3(0, 0, partition, &app);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", app);
  step("initialize", rc, std::string("app=0x") + hex);
  if (rc != 0) return 1;
  rc = Vqx2OpenSession2(app, &session);
  std::snprintf(hex, sizeof hex, "%08X", session);
  step("open_session", rc, std::string("session=0x") + hex);
  if (rc != 0) return 1;
  int failures = 0;
  if (mode == "session" || mode == "hsminfo") {
    std::vector<uint8_t> r;
    rc = hsm_info(session, r);
    // HSMInfo behind the 20-byte reply head: label (50), model (32), serial (32).
    step("hsm_info", rc,
         rc == 0 ? "label=\"" + text_at(r, 20, 50) + "\" model=\"" + text_at(r, 70, 32) + "\" serial=\"" +
                       text_at(r, 102, 32) + "\""
                 : "");
    failures += rc != 0;
  }
  if (mode == "session") {
    packet_info unused{};
    rc = Vqx2GetHSMInfo2(session, &unused);
    step("hsm_info_api", rc);
    failures += rc != 0;
    std::vector<uint8_t> r;
    rc = firmware_version(session, r);
    step("firmware_version", rc, rc == 0 ? "\"" + text_at(r, 0, 50) + "\"" : "");
    failures += rc != 0;
    rc = partition_info(session, partition, r);
    // Partition information behind the 16-byte reply head: name (16), ..., FIPS state at 64.
    step("partition_info", rc,
         rc == 0 ? "name=\"" + text_at(r, 16, 16) + "\" fips_state=" + std::to_string(r.size() > 64 ? r[64] : 0) +
                       " max_users=" + std::to_string(be32_at(r, 56) >> 16)
                 : "");
    failures += rc != 0;
  }
  if (mode == "listusers") {
    std::vector<uint8_t> r;
    rc = list_users(session, r);
    // Records behind the 24-byte reply head: id, type, name (32), failures.
    step("list_users", rc, rc == 0 ? "count=" + std::to_string(be32_at(r, 20)) + " first=\"" + text_at(r, 32, 32) + "\"" : "");
    failures += rc != 0;
  }
  if (mode == "login" || mode == "streams") {
    // The credentials come from the environment, never from the command line.
    const char* user = std::getenv("DEMO_CRYPTO_USER");
    const char* pswd = std::getenv("DEMO_CRYPTO_PASSWORD");
    if (user == nullptr || pswd == nullptr) {
      step("login", ERR_INVALID_INPUT, "DEMO_CRYPTO_USER and DEMO_CRYPTO_PASSWORD are not set");
      failures += 1;
    } else {
      rc = Vqx2LoginHSM(session, QD_CRYPTO_USER, user, static_cast<uint32_t>(strlen(user)),
                        reinterpret_cast<const uint8_t*>(pswd), static_cast<uint32_t>(strlen(pswd)));
      step("login", rc, std::string("user=\"") + user + "\"");
      failures += rc != 0;
      SessionInfo info{};
      const uint32_t st = Vqx2GetSessionInfo(session, &info);
      step("session_info", st, "state=" + std::to_string(info.state));
      failures += st != 0;
      if (rc == 0 && mode == "streams") failures += streams(session);
      if (rc == 0) {
        rc = Vqx2LogoutHSM2(session);
        step("logout", rc);
        failures += rc != 0;
      }
    }
  }
  if (mode == "unprivileged") {
    rc = find_objects(session);
    step("find_objects", rc);
  }
  rc = Vqx2CloseSession(session);
  step("close_session", rc);
  failures += rc != 0;
  rc = Vqx2Shutdown2(app);
  step("finalize", rc);
  Vqx2SDKCleanup();
  return failures == 0 ? 0 : 1;
}
