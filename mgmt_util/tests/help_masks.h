// The mask column of the shell's help table, written out here so that the help lists are checked
// against a list the command set did not make.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace helptest {

inline const std::vector<std::pair<const char*, int>>& masks() {
  static const std::vector<std::pair<const char*, int>> m = {
      {"approveToken", 11}, {"changePswd", 11},     {"closeSession", 6},      {"createUser", 11},
      {"deleteUser", 11},   {"delToken", 11},       {"enable_e2e", 15},       {"exit", 14},
      {"findAllKeys", 11},  {"generateKEK", 10},    {"getAttribute", 11},     {"getClusterInfo", 15},
      {"getHSMInfo", 15},   {"getKeyDiffMap", 11},  {"getKeyInfo", 11},       {"getMValue", 11},
      {"getPartitionInfo", 14}, {"getToken", 11},   {"getTokenTimeout", 11},  {"help", 15},
      {"info", 13},         {"listAttributes", 11}, {"listTokens", 11},       {"listUsers", 15},
      {"loginHSM", 15},     {"logoutHSM", 15},      {"quit", 13},             {"reconnect", 14},
      {"registerMofnPubKey", 11}, {"registerQuorumPubKey", 11}, {"server", 13}, {"setAttribute", 11},
      {"setMValue", 11},    {"setnodeID", 6},       {"setTokenTimeout", 11},  {"shareKey", 11},
      {"storeFixedKey", 11}, {"syncKey", 10},       {"syncUser", 10}};
  return m;
}

// The names whose mask holds every bit of `mask`, one per line, in table order.
inline std::string expected_list(int mask) {
  std::string out;
  for (const auto& [name, m] : masks()) {
    if ((m & mask) == mask) out += std::string(name) + "\n";
  }
  return out;
}

}  // namespace helptest
