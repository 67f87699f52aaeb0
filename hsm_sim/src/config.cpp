/*
 * Turns JSON text into a checked Config, or into one message saying what is wrong. load_config
 * reads the file and hands its text to parse_config, which runs the small get_* readers and then
 * checks the values they leave behind. A reader takes an absent key as success and leaves its
 * output alone, so defaults, cluster-wide values and node values can be layered by calling order.
 * Order matters in parse_config: the password limits and the administrator's name must be settled
 * before the users are read, and the nodes must be known before the users' node indexes can be
 * checked. The first failure ends the parse and the partly filled Config is dropped.
 */
#include "hsm_sim/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto_users.h"

namespace hsm_sim {

namespace {

using nlohmann::json;

// Reads an integer within lo to hi, both included; a number written as 2.0 is a float to the
// parser and is refused. The range is checked in long long before the cast to T, so with the
// limits passed here a port of 65536 is reported instead of wrapping to 0 in a narrower field.
template <typename T>
bool get_number(const json& j, const char* key, T& out, long long lo, long long hi,
                std::string& err) {
  if (!j.contains(key)) return true;
  const json& v = j.at(key);
  if (!v.is_number_integer()) {
    err = fmt::format("\"{}\" must be an integer", key);
    return false;
  }
  const long long x = v.get<long long>();
  if (x < lo || x > hi) {
    err = fmt::format("\"{}\" must be between {} and {}", key, lo, hi);
    return false;
  }
  out = static_cast<T>(x);
  return true;
}

// Writes `out` only when the key holds a string; an empty string counts as given and replaces the
// default.
bool get_string(const json& j, const char* key, std::string& out, std::string& err) {
  if (!j.contains(key)) return true;
  if (!j.at(key).is_string()) {
    err = fmt::format("\"{}\" must be a string", key);
    return false;
  }
  out = j.at(key).get<std::string>();
  return true;
}

bool get_bool(const json& j, const char* key, bool& out, std::string& err) {
  if (!j.contains(key)) return true;
  if (!j.at(key).is_boolean()) {
    err = fmt::format("\"{}\" must be true or false", key);
    return false;
  }
  out = j.at(key).get<bool>();
  return true;
}

// Each of the three names is optional and overwrites only its own field. A node that gives just
// "cert" therefore keeps the "ca" and "key" already in `out`.
bool get_files(const json& j, const char* key, TlsFiles& out, std::string& err) {
  if (!j.contains(key)) return true;
  const json& v = j.at(key);
  if (!v.is_object()) {
    err = fmt::format("\"{}\" must be an object", key);
    return false;
  }
  return get_string(v, "ca", out.ca, err) && get_string(v, "cert", out.cert, err) &&
         get_string(v, "key", out.key, err);
}

// Appends the configured users to s.users. It compares against s.admin_name and the password
// limits, so those must hold their final values before the call.
bool get_users(const json& j, Settings& s, std::string& err) {
  if (!j.contains("users")) return true;
  const json& list = j.at("users");
  if (!list.is_array()) {
    err = "\"users\" must be an array";
    return false;
  }
  for (const json& u : list) {
    CryptoUserConfig cu;
    std::string type = "CU", key_file, quorum_file;
    if (!u.is_object() || !get_string(u, "name", cu.name, err) || !get_string(u, "password", cu.password, err) ||
        !get_string(u, "type", type, err) || !get_string(u, "public_key", key_file, err) ||
        !get_string(u, "quorum_key", quorum_file, err)) {
      // The readers fill err themselves, so an empty err here means the entry was not an object.
      if (err.empty()) err = "every entry of \"users\" must be an object";
      return false;
    }
    if (u.contains("nodes")) {
      const json& on = u.at("nodes");
      std::vector<uint32_t> indexes;
      // An empty list is refused: a user meant for every node leaves "nodes" out.
      bool ok = on.is_array() && !on.empty();
      // The empty array stands in when "nodes" is no usable list, because iterating a JSON object
      // would walk its values as if they were list entries.
      for (const json& n : ok ? on : json::array()) {
        // The parser stores negative numbers as signed, so the unsigned test refuses them. The
        // bound of 31 matches the 32-node limit; whether the index exists in this configuration is
        // checked at the end of parse_config.
        if (!n.is_number_unsigned() || n.get<uint64_t>() > 31) {
          ok = false;
          break;
        }
        indexes.push_back(n.get<uint32_t>());
      }
      if (!ok) {
        err = fmt::format("\"users\": \"nodes\" of {} must list node indexes", cu.name);
        return false;
      }
      cu.nodes = std::move(indexes);
    }
    if (cu.name.empty() || cu.name.size() > 31 || cu.name == s.admin_name) {
      err = "\"users\": a name must have 1 to 31 characters and be unique";
      return false;
    }
    // One name may appear twice only on different nodes.
    for (const CryptoUserConfig& other : s.users) {
      if (other.name != cu.name) continue;
      // A user without a node list is on every node and so clashes with any namesake. Otherwise
      // the lists must not meet: [0, 1] and [2] may share a name, [0, 1] and [1, 2] may not,
      // because of node 1.
      bool shared = !other.nodes || !cu.nodes;
      for (uint32_t n : cu.nodes.value_or(std::vector<uint32_t>{})) shared = shared || other.on_node(n);
      if (shared) {
        err = "\"users\": a name must have 1 to 31 characters and be unique";
        return false;
      }
    }
    if (cu.password.size() < s.min_password_length || cu.password.size() > s.max_password_length) {
      err = fmt::format("\"users\": the password of {} is outside the password length limits", cu.name);
      return false;
    }
    if (type != "CU" && type != "CO" && type != "PCO") {
      err = "\"users\": \"type\" must be CU, CO or PCO";
      return false;
    }
    cu.type = type == "CU" ? 1 : type == "CO" ? 2 : 3;
    if (!quorum_file.empty()) {
      std::ifstream in(quorum_file);
      std::stringstream ss;
      ss << in.rdbuf();
      cu.quorum_key_pem = ss.str();
      std::string why;
      // Copying through rdbuf() leaves the state of `in` as the open left it, so !in means the
      // file could not be opened. An opened file is judged by usable_public_key, which supplies
      // the reason in `why`.
      if (!in || !usable_public_key(cu.quorum_key_pem, why)) {
        err = fmt::format("\"users\": quorum key {} of {}: {}", quorum_file, cu.name, in ? why : "cannot be read");
        return false;
      }
    }
    if (!key_file.empty()) {
      std::ifstream in(key_file);
      std::stringstream ss;
      ss << in.rdbuf();
      cu.public_key_pem = ss.str();
      std::string why;
      if (!in || !usable_public_key(cu.public_key_pem, why)) {
        err = fmt::format("\"users\": public key {} of {}: {}", key_file, cu.name, in ? why : "cannot be read");
        return false;
      }
    }
    s.users.push_back(std::move(cu));
  }
  return true;
}

// "certificates": {"<type>": "file", ...}; an empty file name removes the type.
// A 32-byte key given as 64 hexadecimal digits (absent: left as it is).
bool get_key_hex(const json& j, const char* name, std::vector<uint8_t>& key) {
  if (!j.contains(name)) return true;
  const json& v = j.at(name);
  if (!v.is_string() || v.get<std::string>().size() != 64) return false;
  const std::string hex = v.get<std::string>();
  key.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned int byte = 0;
    // Both digits are tested first because sscanf with %2x would also take a leading blank or
    // sign, or a single digit. "0a" gives 10 and "ff" gives 255.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])) ||
        std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) {
      // Drops the bytes converted so far, so that a failed read leaves no partial key.
      key.clear();
      return false;
    }
    key.push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

// Changes the map it is given instead of building a new one, so calls can be stacked, with a later
// call overriding or removing what an earlier one set.
bool get_certificates(const json& j, std::map<uint32_t, std::string>& out, std::string& err) {
  if (!j.contains("certificates")) return true;
  const json& v = j.at("certificates");
  if (!v.is_object()) {
    err = "\"certificates\" must be an object";
    return false;
  }
  for (const auto& [key, file] : v.items()) {
    const bool known = key == "1" || key == "2" || key == "4" || key == "8" || key == "16" || key == "32" ||
                       key == "64";
    if (!known || !file.is_string()) {
      err = "\"certificates\" maps the types 1, 2, 4, 8, 16, 32 and 64 to file names";
      return false;
    }
    // The type was matched against the fixed list above, so stoul cannot throw here.
    const uint32_t type = static_cast<uint32_t>(std::stoul(key));
    const std::string name = file.get<std::string>();
    if (name.empty()) {
      out.erase(type);
    } else {
      out[type] = name;
    }
  }
  return true;
}

// The certificates a node holds when its configuration names none: the owner's CA as the
// partition owner certificate, the firmware certificate as partition and HSM certificate.
std::map<uint32_t, std::string> default_certificates(const TlsFiles& firmware) {
  std::map<uint32_t, std::string> m;
  if (!firmware.ca.empty()) m[4] = firmware.ca;
  if (!firmware.cert.empty()) {
    m[8] = firmware.cert;
    m[2] = firmware.cert;
  }
  return m;
}

}  // namespace

std::expected<Config, std::string> parse_config(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser's own words say where the text stops being JSON (a truncated file: at its end).
    return std::unexpected(fmt::format("configuration is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return std::unexpected(fmt::format("configuration is not a JSON object but {}", j.type_name()));
  Config c;
  std::string err;
  Settings& s = c.settings;
  TlsFiles tls, fw;
  // The && chain stops at the first failing reader, so err holds the message for that one key.
  bool ok = get_string(j, "control_socket", c.control_socket, err) &&
            get_string(j, "ready_file", c.ready_file, err) &&
            get_string(j, "log_level", c.log_level, err) &&
            get_number(j, "login_fail_limit", s.login_fail_limit, 1, 1000000, err) &&
            get_number(j, "min_password_length", s.min_password_length, 1, 256, err) &&
            get_number(j, "max_password_length", s.max_password_length, 1, 256, err) &&
            get_number(j, "max_users", s.max_users, 1, 1024, err) &&
            get_number(j, "cluster_version", s.cluster_version, 0, 0x7FFFFFFF, err) &&
            get_bool(j, "push_cluster_info", s.push_cluster_info, err) &&
            get_number(j, "payload_timeout_ms", s.payload_timeout_ms, 1, 3600000, err) &&
            get_number(j, "des3_usage_limit", s.des3_usage_limit, 0, 0xFFFFFFFFLL, err) &&
            get_files(j, "tls", tls, err) && get_files(j, "firmware", fw, err);
  if (!ok) return std::unexpected(err);
  if (c.log_level != "quiet" && c.log_level != "error" && c.log_level != "info" &&
      c.log_level != "debug") {
    return std::unexpected("\"log_level\" must be quiet, error, info or debug");
  }
  // Comparable only now that both limits are read; each one passed its own range check already.
  if (s.min_password_length > s.max_password_length) {
    return std::unexpected("\"min_password_length\" is above \"max_password_length\"");
  }
  if (j.contains("protocol_version")) {
    const json& v = j.at("protocol_version");
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer() ||
        v[0].get<int>() < 0 || v[0].get<int>() > 255 || v[1].get<int>() < 0 ||
        v[1].get<int>() > 255) {
      return std::unexpected("\"protocol_version\" must be [major, minor], each 0 to 255");
    }
    s.version_major = static_cast<uint8_t>(v[0].get<int>());
    s.version_minor = static_cast<uint8_t>(v[1].get<int>());
  }
  // The pairs hold pointers, so get_key_hex writes straight into the settings.
  for (auto [name, key] : {std::pair{"masking_key", &s.masking_key}, std::pair{"import_key", &s.import_key}}) {
    if (!get_key_hex(j, name, *key)) return std::unexpected(std::string("\"") + name + "\" must be 64 hexadecimal digits");
  }
  if (j.contains("initial_admin")) {
    const json& a = j.at("initial_admin");
    if (!a.is_object() || !get_string(a, "username", s.admin_name, err) ||
        !get_string(a, "password", s.admin_password, err)) {
      return std::unexpected(err.empty() ? "\"initial_admin\" must be an object" : err);
    }
  }
  if (j.contains("default_account")) {
    const json& a = j.at("default_account");
    if (!a.is_object() || !get_string(a, "username", s.default_name, err) ||
        !get_string(a, "password", s.default_password, err)) {
      return std::unexpected(err.empty() ? "\"default_account\" must be an object" : err);
    }
  }
  if (!get_string(j, "group_password", s.group_password, err)) return std::unexpected(err);
  // rfind with position 0 can match only at the start, which makes it a prefix test. This check
  // and those after it run even when the section is absent, so the defaults must pass them too.
  if (s.default_name.rfind("vorlin", 0) != 0 || s.default_name.size() > 31) {
    return std::unexpected("\"default_account.username\" must begin with \"vorlin\" and have at most 31 characters");
  }
  if (s.group_password.empty() || s.group_password.size() > 10) {
    return std::unexpected("\"group_password\" must have 1 to 10 characters");
  }
  if (s.admin_name.empty() || s.admin_name.size() > 31) {
    return std::unexpected("\"initial_admin.username\" must have 1 to 31 characters");
  }
  if (s.admin_password.size() < s.min_password_length ||
      s.admin_password.size() > s.max_password_length) {
    return std::unexpected("\"initial_admin.password\" is outside the password length limits");
  }
  // Must follow the password limits and "initial_admin", which get_users checks against.
  if (!get_users(j, s, err)) return std::unexpected(err);
  if (!j.contains("nodes") || !j.at("nodes").is_array() || j.at("nodes").empty()) {
    return std::unexpected("\"nodes\" must be a non-empty array");
  }
  if (j.at("nodes").size() > 32) return std::unexpected("a cluster has at most 32 nodes");
  for (const json& n : j.at("nodes")) {
    if (!n.is_object()) return std::unexpected("every entry of \"nodes\" must be an object");
    NodeConfig nc;
    // Each node starts from the cluster-wide file names, and its own "tls" and "firmware" then
    // replace single fields.
    nc.tls = tls;
    nc.firmware = fw;
    // Read ahead of the other node keys because the default certificates are derived from the
    // node's final firmware files.
    ok = get_files(n, "firmware", nc.firmware, err);
    if (ok) {
      nc.certificates = default_certificates(nc.firmware);
      // Top level first, then the node, so the node wins. With "4" set to "" at the top level the
      // default type 4 is removed, and a node naming a file for "4" puts it back.
      ok = get_certificates(j, nc.certificates, err) && get_certificates(n, nc.certificates, err);
    }
    ok = ok && get_string(n, "address", nc.address, err) &&
         get_number(n, "port", nc.port, 0, 65535, err) &&
         get_number(n, "node_id", nc.node_id, 0, 31, err) &&
         get_number(n, "zone_id", nc.zone_id, 0, 0xFFFF, err) &&
         get_string(n, "partition", nc.partition, err) &&
         get_number(n, "fips_state", nc.fips_state, 0, 255, err) &&
         get_number(n, "kek_method", nc.kek_method, 0, 255, err) &&
         get_bool(n, "enabled", nc.enabled, err) && get_string(n, "label", nc.label, err) &&
         get_files(n, "tls", nc.tls, err);
    // c.nodes.size() is the index of the node being read, since it is appended only after passing
    // its checks.
    if (!ok) return std::unexpected(fmt::format("node {}: {}", c.nodes.size(), err));
    if (!get_key_hex(n, "masking_key", nc.masking_key)) {
      return std::unexpected(fmt::format("node {}: \"masking_key\" must be 64 hexadecimal digits", c.nodes.size()));
    }
    if (nc.partition.empty() || nc.partition.size() > 15) {
      return std::unexpected(fmt::format("node {}: \"partition\" must have 1 to 15 characters",
                                         c.nodes.size()));
    }
    if (nc.tls.cert.empty() || nc.tls.key.empty() || nc.tls.ca.empty()) {
      return std::unexpected(
          fmt::format("node {}: \"tls\" needs \"ca\", \"cert\" and \"key\"", c.nodes.size()));
    }
    // Needs node_id to be read already: a node with id 3 and no label becomes "hsm-sim-3".
    if (nc.label.empty()) nc.label = fmt::format("hsm-sim-{}", nc.node_id);
    for (const NodeConfig& other : c.nodes) {
      if (other.node_id == nc.node_id) {
        return std::unexpected(fmt::format("node id {} is used twice", nc.node_id));
      }
    }
    c.nodes.push_back(std::move(nc));
  }
  // Users name nodes by position in "nodes", not by node_id. With two nodes configured, 0 and 1
  // are valid and 2 is refused, whatever ids the nodes carry.
  for (const CryptoUserConfig& u : s.users) {
    for (uint32_t n : u.nodes.value_or(std::vector<uint32_t>{})) {
      if (n >= c.nodes.size()) {
        return std::unexpected(fmt::format("\"users\": {} names node {}, which is not configured", u.name, n));
      }
    }
  }
  return c;
}

// Directories are refused up front because opening one as a stream can succeed on Linux and fail
// only on reading. With `ec` the test does not throw, and a missing path goes on to the open
// below, which reports it.
std::expected<Config, std::string> load_config(const std::string& path) {
  std::error_code ec;
  // The caller names the file; the error says why it cannot be used.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string("cannot be read: Is a directory"));
  // Cleared so that a value found after a failed open comes from that open; the stream need not
  // set errno, hence the fallback to EIO.
  errno = 0;
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("cannot be read: {}", std::strerror(errno != 0 ? errno : EIO)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot be read: {}", std::strerror(EIO)));
  return parse_config(ss.str());
}

}  // namespace hsm_sim
