// The simulator's JSON configuration.
//
// {
//   "control_socket": "/tmp/x/ctl.sock",          optional: Unix socket of the control interface
//   "ready_file": "/tmp/x/ready.json",             optional: written when every node listens
//   "log_level": "info",                           "quiet", "error", "info" or "debug"
//   "protocol_version": [2, 3],                    answer to the version exchange
//   "cluster_version": 1,                          version of the cluster information pushed
//   "push_cluster_info": true,                     push cluster information after message 244
//   "payload_timeout_ms": 5000,                    time a payload may take to follow its header
//   "initial_admin": {"username": "admin", "password": "quillfen"},
//   "default_account": {"username": "vorlin_default", "password": "mirthal"},  while zeroised
//   "group_password": "KELP_TORVA",                 checked by the shell's initialisation
//   "login_fail_limit": 20, "min_password_length": 8, "max_password_length": 32,
//   "max_users": 1024,
//   "users": [{"name": "cu1", "password": "...", "type": "CU",    crypto users made on every node
//              "public_key": "/path/key.pem"}],                   optional: its second factor (RSA)
//   "masking_key": "<64 hex digits>",             key of masked objects, shared by every node;
//   "import_key": "<64 hex digits>",              the built-in import key (handle 4) of every
//                                                partition; each drawn once at start when absent
//   "tls": {"ca": "...", "cert": "...", "key": "..."},          defaults for every node
//   "firmware": {"cert": "...", "key": "...", "ca": "..."},   end-to-end identity (ca: the
//                                                partition owner's CA), defaults for every node
//   "certificates": {"4": "...", "8": "", ...},  certificates by type (PEM files) answered by the
//                                                certificate retrieval; "" removes a type. Defaults:
//                                                4 firmware.ca, 8 and 2 firmware.cert
//   "nodes": [ {"address": "127.0.0.1", "port": 0, "node_id": 0, "zone_id": 1,
//               "partition": "PARTITION_1", "fips_state": 2, "enabled": true, "kek_method": 0,
//               "label": "...", "tls": {...}, "firmware": {...}, "certificates": {...},
//               "masking_key": "<64 hex digits>"} ]          the node's own masking key
// }
#pragma once

#include <algorithm>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hsm_sim {

struct TlsFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

struct NodeConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  uint32_t node_id = 0;
  uint32_t zone_id = 0;
  std::string partition = "PARTITION_1";
  uint8_t fips_state = 2;
  uint8_t kek_method = 0;  // the partition's KEK method: 0 ECDH, otherwise RSA
  bool enabled = true;
  std::string label;
  TlsFiles tls;
  TlsFiles firmware;
  // Certificate type (1, 2, 4, 8, 16, 32 or 64) -> PEM file answered by the certificate
  // retrieval. Types not listed are not installed.
  std::map<uint32_t, std::string> certificates;
  // The node's own masking key (empty: the cluster's). Masked objects of other nodes insert here
  // only after a clone has given it theirs.
  std::vector<uint8_t> masking_key;
};

// A user made at start ("users"): type "CU" (crypto user), "CO" (crypto officer) or "PCO" (the
// partition's primary officer); with a public key (PEM file, 2048-bit RSA) its logins need a
// signature (second factor). It is made on the nodes whose indexes `nodes` lists, on every node
// when it has none, so two entries of one name may sit on different nodes.
struct CryptoUserConfig {
  std::string name;
  std::string password;
  uint32_t type = 1;
  std::string public_key_pem;  // the key file's text
  // The user's registered M-of-N (quorum) public key, as a registration would leave it: the PEM
  // text of "quorum_key" (a file), or empty.
  std::string quorum_key_pem;
  // Indexes into the configuration's "nodes"; absent: every node.
  std::optional<std::vector<uint32_t>> nodes;
  bool on_node(uint32_t index) const {
    return !nodes || std::find(nodes->begin(), nodes->end(), index) != nodes->end();
  }
};

struct Settings {
  std::string admin_name = "admin";
  std::string admin_password = "quillfen";
  // The account a zeroised partition accepts (its name begins with "vorlin"), and the group
  // password the shell's initialisation request must carry.
  std::string default_name = "vorlin_default";
  std::string default_password = "mirthal";
  std::string group_password = "KELP_TORVA";
  uint32_t login_fail_limit = 20;
  uint32_t min_password_length = 8;
  uint32_t max_password_length = 32;
  uint32_t max_users = 1024;
  uint8_t version_major = 2;
  uint8_t version_minor = 3;
  int32_t cluster_version = 1;
  bool push_cluster_info = true;
  uint32_t payload_timeout_ms = 5000;
  // Triple-DES operations one key may serve on a node before it must be refreshed (0: no limit).
  uint32_t des3_usage_limit = 0;
  std::vector<CryptoUserConfig> users;
  // 32 bytes each, or empty: drawn once per process (so shared by its nodes).
  std::vector<uint8_t> masking_key;
  std::vector<uint8_t> import_key;
};

struct Config {
  std::string control_socket;
  std::string ready_file;
  std::string log_level = "info";
  Settings settings;
  std::vector<NodeConfig> nodes;
};

// Reads and checks a configuration; the error text names the offending member.
std::expected<Config, std::string> parse_config(const std::string& json_text);
std::expected<Config, std::string> load_config(const std::string& path);

}  // namespace hsm_sim
