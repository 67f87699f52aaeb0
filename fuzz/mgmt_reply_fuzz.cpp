// What a server sends the shell, of arbitrary content and length: the bytes wait in the shell's
// socket (plain TCP) and the shell runs one of its exchanges over them: reading a matched reply,
// the whole start-up (version, server information, application, session), a library request
// through the handler (replies scattered over two outputs), the reading of a decrypted reply
// packet, or the configuration parser on the bytes as a file. Nothing is read past what came,
// nothing written past a buffer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The shell reports on standard output; keep the fuzzer's output readable.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  const uint8_t selector = data[0] % 5;
  const std::vector<uint8_t> in(data + 1, data + size);  // exact-size copy: overreads are caught
  if (selector == 3) {
    WipedBytes reply;
    qyv_msg_fixed h{};
    get_response_buffer(in, &reply, &h, (data[0] & 0x80) != 0);
    return 0;
  }
  if (selector == 4) {
    parse_config_text(reinterpret_cast<const char*>(in.data()), in.size(), "fuzz.cfg");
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
    cfg.e2e = 1;
    mgmt_server s;
    s.config = &cfg;
    attach_plain_socket(&s.conn, fds[0]);
    set_socket_nonblocking(fds[0]);
    s.connected.store(1);
    if (selector == 0) {
      WipedBytes reply;
      qyv_msg_fixed h{};
      server_read_response(&s, &reply, 0x56, 148, false, 50, &h);
    } else if (selector == 1) {
      if (serverHandShakeCommand(&s) == 0) login_hsm(&s);
    } else {
      set_cmd_ctx(&s);
      uint8_t out0[4], out1[24];
      api_request_desc d{};
      d.opcode = 148;
      d.timeout = 1;
      d.outcnt = 2;
      d.outptr[0] = reinterpret_cast<uintptr_t>(out0);
      d.outsize[0] = sizeof out0;
      d.outptr[1] = reinterpret_cast<uintptr_t>(out1);
      d.outsize[1] = sizeof out1;
      d.rlen = d.param2 = sizeof out0 + sizeof out1;
      qyv_mgmt_common_request_handler(0, 0, &d);
      cmd_ctx = {};
    }
    std::free(s.key_list);
    s.key_list = nullptr;
    s.conn.fd = -1;
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
