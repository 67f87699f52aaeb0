// Start-up exchange of a server, the shell's application and session, HSM and partition
// information, and certificate look-ups.
#include "mgmt/mgmt_hsm.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_request.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_version.h"
#include "vorlin/wire.hpp"
#include "mgmt/mgmt_report.h"

using mgmt::detail::check_reply;
using mgmt::detail::server_name;
using mgmt::detail::session_request;

namespace {

// The same limit twice: milliseconds for the wait on the connection and seconds for the request
// descriptor. Change both together.
constexpr int32_t kSessionTimeoutMs = 120000;
constexpr uint32_t kSessionTimeoutS = 120;
constexpr uint32_t kAppBits = 0x3FFFC000u;
constexpr uint32_t kHandleBits = 0x3FFFFFFFu;
constexpr uint32_t kDevice = 0;  // the shell always talks to device 0
constexpr size_t kCertBuffer = 4096;
constexpr const char* kBuildText = "brennmoor_mgmt_util 2.03";

// A ready start-up message: header with the type and payload length, then the payload.
WipedBytes ready_message(uint8_t msg_type, std::span<const uint8_t> payload) {
  // in_len has 16 bits, so the payload must stay below 65536 bytes.
  qyv_msg_fixed h{};
  h.msg_type = msg_type;
  h.in_len = static_cast<uint16_t>(payload.size());
  WipedBytes msg(QYV_MSG_FIXED_SIZE);
  orv::WireWriter w(std::span<uint8_t>(msg.data(), msg.size()));
  vorlin::wire::write(w, h);
  msg.insert(msg.end(), payload.begin(), payload.end());
  return msg;
}

// The application handle of the server: the application id in host order, bits 14-29.
uint32_t app_handle(const mgmt_server* s) {
  const uint32_t raw = s->app_id.load();
  return raw == 0 ? 0 : wire_u32(raw) & kAppBits;
}

// Copies the value without changing its byte order, for fields such as login_nonce that are sent
// back exactly as received.
void put_raw(uint8_t* p, uint32_t raw) { std::memcpy(p, &raw, sizeof raw); }

uint64_t now_wall_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

namespace mgmt::detail {

// Gives an empty text instead of null, so the result can go straight to a %s. The name belongs to
// the server's configuration and must not be freed.
const char* server_name(const mgmt_server* s) { return s->config != nullptr ? s->config->name : ""; }

// Makes received text fit for a terminal: it stops at the first zero byte or after n bytes, and
// writes control bytes as hexadecimal, so 0x1B becomes \x1b. Bytes from 0x80 up pass unchanged;
// read as signed char they would count as below 0x20.
std::string printable_text(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  std::string out;
  if (b == nullptr) return out;
  for (size_t i = 0; i < n && b[i] != 0; ++i) {
    if (b[i] < 0x20 || b[i] == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b[i] >> 4];
      out += kHex[b[i] & 0xF];
    } else {
      out += static_cast<char>(b[i]);
    }
  }
  return out;
}

// Builds a descriptor with one input and one output buffer. Lengths are stored in 16-bit fields
// too, so in and out_len must stay below 65536 bytes.
int32_t session_request(mgmt_server* s, uint16_t opcode, uint32_t sess_handle, std::span<const uint8_t> in,
                        uint32_t out_len, WipedBytes* reply, bool use_e2e, std::optional<uint16_t> param2) {
  api_request_desc d{};
  WipedBytes out(out_len);
  d.opcode = opcode;
  d.sess_handle = sess_handle;
  d.timeout = kSessionTimeoutS;
  if (!in.empty()) {
    d.incnt = 1;
    // The descriptor holds bare addresses, so in and out must stay alive and unmoved until
    // server_do_op returns.
    d.inptr[0] = reinterpret_cast<uintptr_t>(in.data());
    d.insize[0] = static_cast<uint32_t>(in.size());
  }
  d.param1 = d.dlen = static_cast<uint16_t>(in.size());
  d.outcnt = 1;
  d.outptr[0] = reinterpret_cast<uintptr_t>(out.data());
  d.outsize[0] = out_len;
  d.rlen = static_cast<uint16_t>(out_len);
  // param2 normally repeats the reply length. AuthorizeSession overrides it: 24 bytes in and 16
  // out give param1 = dlen = 24, rlen = 16 and param2 = 24.
  d.param2 = param2.value_or(d.rlen);
  return server_do_op(s, &d, kMgmtDescriptor, use_e2e, 0, reply, 0x56, opcode, kSessionTimeoutMs, nullptr);
}

// Checks from the outside in: the transport's result, then the length, then the firmware's status.
// min_len must be at least 4, because the status is read from the first four bytes after the
// length check.
int32_t check_reply(const ReplyTexts& t, int32_t rc, const WipedBytes& reply, size_t min_len) {
  if (rc != 0) {
    shell_error("%s failed: %s\n", t.what, result_to_string(rc));
    return rc;
  }
  if (reply.size() < min_len) {
    shell_error("%s failed: %s\n", t.what, t.invalid);
    return MGMT_ERR_INVALID;
  }
  if (const uint32_t status = orv::get_be32(reply.data())) {
    shell_error("%s failed%s%s%s", t.what, t.sep, Vqx2ResultAsString(status), t.end);
    // The firmware's own status becomes the return value, so callers can get codes other than the
    // MGMT_ERR ones.
    return static_cast<int32_t>(status);
  }
  return 0;
}

}  // namespace mgmt::detail

// Sends the shell's version and checks the server's against a range of one version, since the same
// value serves as lower and upper bound.
int32_t do_version_sharing(mgmt_server* server) {
  const uint8_t mine[2] = {2, 2};
  const WipedBytes msg = ready_message(10, mine);
  WipedBytes reply;
  const int32_t rc = server_do_op(server, msg.data(), kMgmtReadyMessage, false, static_cast<uint32_t>(msg.size()),
                                  &reply, 10, 0, mgmt_startup_timeout_ms(), nullptr);
  if (rc != 0) {
    shell_error("server handshake failed for %s(%d): %s\n", server_name(server), server->index, result_to_string(rc));
    return rc;
  }
  VersionNumber theirs{0, 0};
  // A reply shorter than two bytes leaves 0.0, which then goes through the same check and shows up
  // in the mismatch message.
  if (reply.size() >= 2) theirs = VersionNumber{reply[0], reply[1]};
  const VersionNumber range{kMgmtShellMajor, kMgmtShellMinor};
  if (version_compatible(theirs, range, range) != 0) {
    shell_error("Version Mismatch with qyv-server, received: %u.%u, supported range: %u.%u to %u.%u\n", theirs.major,
                theirs.minor, range.major, range.minor, range.major, range.minor);
    return MGMT_ERR_INVALID;
  }
  return 0;
}

// Only sends and waits for no reply. The lock keeps the message whole when another thread uses the
// same connection.
int32_t send_zxo_version_to_server(mgmt_server* server) {
  uint8_t version[kZxoVersionSize] = {};
  orv::WireWriter w(std::span<uint8_t>(version, sizeof version));
  // Four 32-bit fields and one byte take 17 bytes; the 24 characters of the build text follow, 41
  // in all. The remainder of the array stays zero.
  w.u32le(kZxoMagic).u32le(3).u32le(4).u32le(4).u8(static_cast<uint8_t>(kZxoComponentMgmt));
  w.raw(kBuildText, std::strlen(kBuildText));
  const WipedBytes msg = ready_message(170, version);
  std::lock_guard<std::mutex> g(server->conn.lock);
  const int32_t rc =
      server_send_request(server, msg.data(), kMgmtReadyMessage, false, static_cast<uint32_t>(msg.size()));
  if (rc != 0) {
    shell_error("sending version information failed %s(%d): %s\n", server_name(server), server->index,
                result_to_string(rc));
  }
  return rc;
}

// Sends an identifier for this process and takes the partition's name, node id and PEK from the
// reply. With process id 4096 and socket 5 the identifier is 0x7F00000100001005 before the time is
// mixed in.
int32_t do_server_handshake(mgmt_server* server) {
  // daemonid: the loopback address in the high word, process id and socket in the low word,
  // mixed with the time.
  const uint64_t id = ((uint64_t{0x7F000001u} << 32) | static_cast<uint64_t>(getpid()) |
                       static_cast<uint64_t>(static_cast<uint32_t>(server->conn.fd))) ^
                      now_wall_us();
  uint8_t hs[kHandshakeMsgSize] = {};
  orv::WireWriter w(std::span<uint8_t>(hs, sizeof hs));
  w.u64le(id);  // halb and pek stay zero
  const WipedBytes msg = ready_message(244, hs);
  WipedBytes reply;
  const int32_t rc = server_do_op(server, msg.data(), kMgmtReadyMessage, false, static_cast<uint32_t>(msg.size()),
                                  &reply, 244, 0, mgmt_startup_timeout_ms(), nullptr);
  if (rc != 0) {
    shell_error("server handshake failed for %s(%d): %s\n", server_name(server), server->index, result_to_string(rc));
    return rc;
  }
  // An empty reply is a success too, and the partition name, node id and PEK then keep their
  // earlier values.
  if (reply.empty()) return 0;
  // A reply that carries data must hold the partition name, node id, zone id and PEK.
  if (reply.size() < kHandshakeReplyMin) {
    shell_error("server handshake failed for %s(%d): %s\n", server_name(server), server->index,
                result_to_string(MGMT_ERR_INVALID));
    return MGMT_ERR_INVALID;
  }
  std::memcpy(server->partition_name, reply.data(), sizeof server->partition_name);
  server->node_id = orv::get_le32(reply.data() + 16);
  std::memcpy(server->pek, reply.data() + 24, sizeof server->pek);
  return 0;
}

// The versions come first, so that a mismatch stops the start-up before anything else is
// exchanged. The first step that fails ends the sequence with its code.
int32_t serverHandShakeCommand(mgmt_server* server) {
  if (const int32_t rc = do_version_sharing(server)) return rc;
  if (const int32_t rc = send_zxo_version_to_server(server)) return rc;
  return do_server_handshake(server);
}

int32_t appInitCommand(mgmt_server* server) {
  // A name of 16 or more characters is refused. With at most 15 copied to offset 16 of the 32-byte
  // request, the last byte stays zero and ends the name.
  if (strnlen(server->partition_name, sizeof server->partition_name) > 15) {
    shell_error("appInit failed: invalid partition\n");
    return MGMT_ERR_INVALID;
  }
  uint8_t in[32] = {};
  std::memcpy(in + 16, server->partition_name, strnlen(server->partition_name, sizeof server->partition_name));
  WipedBytes reply;
  // No application or session exists yet, hence the handle 0.
  const int32_t rc = session_request(server, QD_APP_INITIALIZE, 0, in, 20, &reply);
  if (const int32_t failed = check_reply({"appInit"}, rc, reply, 20)) return failed;
  // Both values are kept as received. The application id is the base of the open and shutdown
  // requests, and the nonce goes back in the open, close and shutdown requests.
  server->app_id.store(raw_u32(reply.data() + 16));
  server->login_nonce = raw_u32(reply.data() + 4);
  return 0;
}

// Needs appInitCommand to have run, as the request carries its nonce at byte 12 and the
// application handle at byte 28. That handle also stands in for the session handle in the
// descriptor.
int32_t openSessionCommand(mgmt_server* server) {
  const uint32_t app = app_handle(server);
  uint8_t in[36] = {};
  put_raw(in + 12, server->login_nonce);
  orv::put_be32(in + 16, 2);
  orv::put_be16(in + 20, 1);
  orv::put_be32(in + 28, app);
  WipedBytes reply;
  const int32_t rc = session_request(server, QD_OPEN_SESSION, app, in, 20, &reply);
  if (const int32_t failed = check_reply({"openSession"}, rc, reply, 20)) return failed;
  const uint32_t raw = raw_u32(reply.data() + 16);
  server->session_handle.store(raw);
  // Requests use this form: host order, low 30 bits, device number on top. A received value of
  // 0xC0000005 becomes 0x00000005.
  server->api_session = (wire_u32(raw) & kHandleBits) | (kDevice << 30);
  return 0;
}

// The handles are cleared only after the firmware has confirmed, so a failed close leaves them for
// another try.
int32_t closeSessionCommand(mgmt_server* server) {
  const uint32_t handle = server->api_session & kHandleBits;
  uint8_t in[20] = {};
  put_raw(in + 8, server->login_nonce);
  orv::put_be32(in + 12, handle);
  WipedBytes reply;
  const int32_t rc = session_request(server, QD_CLOSE_SESSION, handle, in, 16, &reply);
  const mgmt::detail::ReplyTexts texts{"closeSession", "invalid response from server", ": ", " \n"};
  if (const int32_t failed = check_reply(texts, rc, reply, 16)) return failed;
  server->api_session = 0;
  server->session_handle.store(0);
  return 0;
}

int32_t appShutdownCommand(mgmt_server* server) {
  const uint32_t app = app_handle(server);
  // Without an application there is nothing to end, so a repeated shutdown succeeds without
  // traffic.
  if (app == 0) return 0;
  uint8_t in[24] = {};
  orv::put_be32(in + 16, app);
  put_raw(in + 20, server->login_nonce);
  WipedBytes reply;
  const int32_t rc = session_request(server, QD_APP_FINALIZE, app, in, 16, &reply);
  if (const int32_t failed = check_reply({"appShutdown"}, rc, reply, 16)) return failed;
  server->app_id.store(0);
  return 0;
}

// Allocates the key list, registers the application and opens a session, undoing the earlier steps
// when a later one fails.
int32_t login_hsm(mgmt_server* server) {
  // A repeated login would otherwise leak the previous list; free accepts null on the first one.
  std::free(server->key_list);
  server->key_list = static_cast<uint64_t*>(std::calloc(kMgmtKeyListSize, sizeof(uint64_t)));
  server->key_count = 0;
  if (server->key_list == nullptr) {
    shell_error("%s: Memory allocation failed\n", "login_hsm");
    return MGMT_ERR_NOMEM;
  }
  int32_t rc = appInitCommand(server);
  if (rc != 0) {
    shell_error("login_hsm failed: appInit failure\n");
  } else if ((rc = openSessionCommand(server)) != 0) {
    shell_error("login_hsm failed: openSession failure\n");
    // The application was registered just before, so it is ended again. The result is ignored
    // because the caller should see why the session failed to open.
    appShutdownCommand(server);
  }
  if (rc != 0) {
    std::free(server->key_list);
    server->key_list = nullptr;
    return rc;
  }
  server->unencrypted = 0;
  return 0;
}

// The result of the close is ignored, so the key list and the channel are released even if the
// server no longer answers. The application stays registered; appShutdownCommand ends it.
void logout_hsm(mgmt_server* server) {
  if (server->session_handle.load() != 0) closeSessionCommand(server);
  std::free(server->key_list);
  server->key_list = nullptr;
  server->key_count = 0;
  if (server->e2e != nullptr) {
    e2e_encryption_cleanup_resources(server->e2e);
    server->e2e = nullptr;
  }
}

// The request has no input, and the information starts at byte 20 of the 664-byte reply. It goes
// through the channel when the server uses one.
int32_t getHSMInfoCommand(mgmt_server* server, HSMInfo* info) {
  constexpr uint32_t kReply = 664;
  WipedBytes reply;
  const int32_t rc = session_request(server, QD_TOKEN_INFO, server->api_session & kHandleBits, {}, kReply, &reply,
                                     server_uses_e2e(server));
  if (const int32_t failed = check_reply({"getHSMInfo", "invalid reponse from server", ":"}, rc, reply, kReply)) {
    return failed;
  }
  std::memcpy(info, reply.data() + 20, sizeof *info);
  // The hardware version comes from the serial number's "<major>.<minor>" start.
  char serial[sizeof info->serialNumber + 1] = {};
  // The extra zero byte ends the text for sscanf, since the serial number field may be filled to
  // its last byte.
  std::memcpy(serial, info->serialNumber, sizeof info->serialNumber);
  char major = 0, minor = 0;
  const int got = std::sscanf(serial, "%c.%c", &major, &minor);
  // A part that was not matched leaves the version field as the reply gave it.
  if (got >= 1) info->hardwareVersion.major = static_cast<uint8_t>(major);
  if (got >= 2) info->hardwareVersion.minor = static_cast<uint8_t>(minor);
  return 0;
}

int32_t getPartitionInfo(mgmt_server* server, const char* partition_name, PartitionInfo* out) {
  if (server == nullptr || partition_name == nullptr || out == nullptr) {
    shell_error("%s: Invalid arguments\n", "getPartitionInfo");
    return MGMT_ERR_INVALID;
  }
  // The library call below takes a session handle but no server, so the server has to be selected
  // first.
  set_cmd_ctx(server);
  // A name that fills 16 bytes needs no zero byte at its end, because its length is passed along.
  const uint32_t name_len = static_cast<uint32_t>(strnlen(partition_name, 16));
  const auto rc = static_cast<int32_t>(Vqx2GetPartitionInfoDirect(server->api_session, partition_name, name_len, out));
  if (rc != 0) shell_error("getPartitionInfo failed: %s\n", result_to_string(rc));
  return rc;
}

// Only tells whether the certificate can be fetched: the bytes are discarded and 0 means found.
// Other results are not printed, and set_encrypted_state treats them all as "not found".
int32_t qyvMgmtFindCert(mgmt_server* server, uint32_t type) {
  if (server == nullptr) return MGMT_ERR_INVALID;
  set_cmd_ctx(server);
  uint8_t cert[kCertBuffer];
  // Holds the buffer's capacity on the way in.
  uint32_t len = sizeof cert;
  return static_cast<int32_t>(Vqx2GetCert(server->api_session, type, cert, &len));
}
