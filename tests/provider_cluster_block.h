#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qyvtest {

// The provider configuration's "cluster" block for a simulated cluster reached through one seed
// server on 127.0.0.1:`port`, trusting the test PKI in `pki` (an "options" block is the caller's).
inline nlohmann::json provider_cluster_block(const std::string& pki, int port) {
  return {{"hsm_ca_file", pki + "/owner.crt"},
          {"ca_cert_path", pki + "/cadir"},
          {"client_cert_path", pki + "/client.crt"},
          {"client_key_path", pki + "/client.key"},
          {"servers", nlohmann::json::array({{{"hostname", "127.0.0.1"}, {"port", port}, {"enable", true}}})}};
}

}  // namespace qyvtest
