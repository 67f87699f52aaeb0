// Arbitrary input to the shell's command language and record printouts: a typed line run by the
// parser over the real command set (one configured server, not connected, so no traffic), the
// completion analysis of a line at any cursor position, or a cluster, HSM or partition record as
// a server sends it. Nothing is read past the line or a record's fields.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_server.h"

namespace {

server_config g_cfg{};

void setup() {
  std::strcpy(g_cfg.name, "fuzz");
  std::strcpy(g_cfg.hostname, "127.0.0.1");
  g_cfg.port = 1;
  mgmt_server* s = alloc_server();
  s->config = &g_cfg;
  s->needs_relaunch = 1;  // no reconnect: nothing leaves the process
  qyv_servers[0] = s;
  num_servers = 1;
  libcommand_initialize(kGlobalMode);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  // Commands write the files typed lines name (listings, dumps, token files,
  // authentication data): in a directory of
  // their own.
  static char dir[] = "/tmp/mgmt_cli_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  std::atexit([] { std::filesystem::remove_all(dir); });
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 40000) return 0;
  const uint8_t selector = data[0] % 4;
  const std::vector<uint8_t> in(data + 1, data + size);
  if (selector <= 1) {
    // quit deletes the commands: register them again for every input.
    if (libcommand_mode_commands(kGlobalMode).empty()) register_all_commands();
    const std::string line(reinterpret_cast<const char*>(in.data()), in.size());
    if (selector == 0) {
      // Lines separated by newlines, as typed; the prompts read nothing (their input ends).
      FILE* none = std::fopen("/dev/null", "r");
      mgmt_set_input(none);
      size_t at = 0;
      for (int n = 0; at <= line.size() && n < 8; ++n) {
        const size_t nl = line.find('\n', at);
        const std::string one = line.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        libcommand_execute_command(one.c_str());
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      mgmt_set_input(nullptr);
      std::fclose(none);
      while (libcommand_get_mode() == kServerMode) exit_cmd_fun(nullptr);
    } else {
      const std::string text = line.c_str();
      std::vector<libcommand_node*> partial;
      int status = 0;
      const int point = text.empty() ? 0 : static_cast<int>(data[0] >> 2) % static_cast<int>(text.size() + 1);
      libcommand_describe_node(kGlobalMode, text.c_str(), point, &partial, &status);
      libcommand_describe_node(kServerMode, text.c_str(), static_cast<int>(text.size()), &partial, &status);
    }
    return 0;
  }
  if (selector == 2) {
    uint8_t record[kClusterInfoSize] = {};
    if (!in.empty()) std::memcpy(record, in.data(), std::min(in.size(), sizeof record));
    print_cluster_info(qyv_servers[0], record);
    return 0;
  }
  HSMInfo h{};
  PartitionInfo p{};
  if (!in.empty()) std::memcpy(&h, in.data(), std::min(in.size(), sizeof h));
  if (in.size() > sizeof h) std::memcpy(&p, in.data() + sizeof h, std::min(in.size() - sizeof h, sizeof p));
  print_hsm_info(h);
  print_partition_info(p);
  return 0;
}
