// A configuration for running the daemon as a process in a temporary directory.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qyvtest {

// Parses a fixed JSON template into a daemon configuration, then puts the caller's port and daemon
// id into its client section. SSL and dual-factor are switched off there and the server is port 1
// on the loopback address.
inline nlohmann::json process_config(int tcp_port, int daemon_id) {
  nlohmann::json j = nlohmann::json::parse(R"({
    "ssl": {"certificate": "", "pkey": "", "CApath": "", "server_ssl": "no", "server_ch_ssl_ciphers": "default"},
    "client": {"socket_type": "TCPSOCKET", "CriticalAlertScript": "", "tcp_port": 1024, "workers": 2,
               "reconnect_attempts": -1, "reconnect_interval": 5, "zoneid": 0, "daemon_id": 0,
               "log_level": "DEBUG", "sslreneg": 0, "e2e_owner_crt_path": "", "create_object_minimum_nodes": 1},
    "loadbalance": {"enable": "yes", "prefer_same_zone": "no", "sucess_rate_weight": 50,
                    "relative_idleness_weight": 50},
    "dualfactor": {"enable": "no", "port": 0, "certificate": "", "pkey": "", "dualfactor_ssl": "no",
                   "dualfactor_ch_ssl_ciphers": "default"},
    "server": {"hostname": "127.0.0.1", "port": 1}
  })");
  // Both keys already exist in the template, so these assignments replace its 1024 and 0; a
  // misspelt key would be added silently.
  j["client"]["tcp_port"] = tcp_port;
  j["client"]["daemon_id"] = daemon_id;
  return j;
}

}  // namespace qyvtest
