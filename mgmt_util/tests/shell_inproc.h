// The shell's library in this process, connected to a simulated cluster of this process: start-up
// as the program runs it, and the shutdown.
#pragma once

#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "shell_test_util.h"
#include "vorlin/vorlin_shell_send.h"

namespace shelltest {

// The shell connected to every node of a cluster, as its start-up leaves it (steps 9 and 10).
class Shell {
 public:
  Shell(Cluster& c, json cfg = json()) {
    if (cfg.is_null()) cfg = shell_config(c);
    write_file(dir_.file("shell.cfg"), cfg.dump());
    qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler;
    ssl_library_init();
    OutputCapture out;
    ok = parse_config(dir_.file("shell.cfg").c_str()) == 0 && connect_to_servers(&conf) == 0 &&
         set_servers_encrypted_state() == 0;
    text = out.text();
  }
  ~Shell() {
    OutputCapture out;  // the goodbye lines
    disconnect_servers();
  }
  mgmt_server& server(int i) { return *qyv_servers[i]; }

  bool ok = false;
  std::string text;

 private:
  TempDir dir_;
};

}  // namespace shelltest
