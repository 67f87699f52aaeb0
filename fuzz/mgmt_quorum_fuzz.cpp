// Hostile input to the shell's quorum and attribute code: a token list as listTokens prints it, an
// attribute value as getAttribute prints it (every printing form), a token template file (no
// servers configured, so nothing is sent), and the replies a server sends to the token, list,
// approval, time-out and key-registration requests (bytes waiting in the shell's socket). Nothing
// is read past what came, nothing written past a buffer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"

namespace {

std::string g_dir;
FILE* g_null = nullptr;

const char* const kNames[] = {"OBJ_ATTR_ALL",        "OBJ_ATTR_MODULUS", "OBJ_ATTR_LABEL",     "OBJ_ATTR_WRAP_TEMPLATE",
                              "OBJ_ATTR_VALUE_LEN",  "OBJ_ATTR_KCV",     "OBJ_ATTR_CLASS",     "OBJ_ATTR_UNWRAP_TEMPLATE"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  g_null = std::fopen("/dev/null", "w");
  char tmpl[] = "/tmp/mgmt_quorum_fuzz.XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    g_dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(g_dir); });
  }
  libcommand_initialize(kGlobalMode);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 60000) return 0;
  const uint8_t selector = data[0] % 4;
  const uint8_t arg = data[1];
  const std::vector<uint8_t> in(data + 2, data + size);  // exact-size copy: overreads are caught
  if (selector == 0) {
    printTokenInfo2(in.data(), static_cast<uint32_t>(in.size()), arg, arg >> 4);
    return 0;
  }
  if (selector == 1) {
    dumpAttribute(g_null, in.data(), static_cast<uint32_t>(in.size()), kNames[arg % 8]);
    return 0;
  }
  if (selector == 2) {
    if (g_dir.empty()) return 0;
    const std::string path = g_dir + "/template.txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
    approve_token_template(path.c_str());
    return 0;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (!in.empty() && send(fds[1], in.data(), in.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(in.size())) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);  // after these bytes the server is gone
  {
    server_config cfg{};
    mgmt_server s;
    s.config = &cfg;
    s.api_session = 5;
    attach_plain_socket(&s.conn, fds[0]);
    set_socket_nonblocking(fds[0]);
    s.connected.store(1);
    std::vector<uint8_t> out(kTokenBuffer);
    uint32_t n = kTokenBuffer, a = 0, b = 0;
    const uint8_t token[kTokenSize] = {};
    const uint8_t approval[kApprovalSize] = {};
    const uint8_t block[kPubKeyBlockSize] = {};
    const uint8_t sig[kSignatureSize] = {};
    switch (arg % 6) {
      case 0:
        getToken(&s, 3, 0, "fuzz", out.data(), &n, 0);
        break;
      case 1:
        listtoken_on_node(&s);
        break;
      case 2:
        approveToken(&s, nullptr, 1, token, 1, approval);
        break;
      case 3:
        getTokenTimeout(&s, &a, &b);
        break;
      case 4:
        delToken(&s, token, kTokenSize, 0);
        break;
      default:
        registerMofnPubKey(&s, 2, "fuzz", 4, token, 8, block, sig, "fuzz");
        break;
    }
    cmd_ctx = {};
    s.conn.fd = -1;
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
