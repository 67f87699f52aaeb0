// The configuration file of the shell (see mgmt_conf.h).
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_report.h"
#include "orv/json_fault.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>

// The one configuration shared by the shell. parse_config_text clears and refills it, so pointers
// into it, such as the TLS block a tls_link keeps, see new contents after another parse.
mgmt_config conf;

namespace {

// Putting the root releases the whole tree, so the pointers that member returns are borrowed and
// end with the root.
struct JsonFree {
  void operator()(json_object* o) const { json_object_put(o); }
};
struct TokenerFree {
  void operator()(json_tokener* t) const { json_tokener_free(t); }
};

// From read_int, kOk says only that the key is present; whether the number is acceptable comes
// back in *valid.
enum class Found { kMissing, kOk, kTooLong, kRefused };
enum class YesNo { kMissing, kYes, kNo, kBad };

// A null or non-object parent yields null, so a server entry that is, say, a number reads as one
// with every key missing and therefore as not enabled.
json_object* member(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;  // a JSON null counts as absent
}

// A text value copied into a field of `size` bytes (at most size - 1 characters). A value with an
// embedded NUL would be cut short silently: it is refused here, with the key named.
Found read_text(json_object* obj, const char* key, char* field, size_t size) {
  json_object* v = member(obj, key);
  if (v == nullptr) return Found::kMissing;
  // For a value that is not a string, json-c returns its JSON text, so a number 5 is taken as the
  // text "5".
  const char* s = json_object_get_string(v);
  if (s == nullptr) return Found::kMissing;
  const size_t n =
      json_object_is_type(v, json_type_string) ? static_cast<size_t>(json_object_get_string_len(v)) : std::strlen(s);
  // Equal is already too long, since one byte is kept for the terminator: a field of 100 takes 99
  // characters. The field is written only on the way to kOk, so in the other cases it keeps what
  // it held.
  if (n >= size) return Found::kTooLong;
  if (std::strlen(s) != n) {
    shell_error("\"%s\" value holds a NUL character\n", key);
    return Found::kRefused;
  }
  std::memcpy(field, s, n);
  field[n] = '\0';
  return Found::kOk;
}

// Only the exact lower-case strings count. A JSON true, or "Yes", is kBad, which callers report
// instead of guessing a meaning.
YesNo read_yes_no(json_object* obj, const char* key) {
  json_object* v = member(obj, key);
  if (v == nullptr) return YesNo::kMissing;
  if (!json_object_is_type(v, json_type_string)) return YesNo::kBad;
  const char* s = json_object_get_string(v);
  if (std::strcmp(s, "yes") == 0) return YesNo::kYes;
  if (std::strcmp(s, "no") == 0) return YesNo::kNo;
  return YesNo::kBad;
}

// An integer in [lo, hi]; *value receives what the file holds (for the message) when present.
Found read_int(json_object* obj, const char* key, int lo, int hi, int* value, bool* valid) {
  json_object* v = member(obj, key);
  if (v == nullptr) return Found::kMissing;
  *value = json_object_get_int(v);
  // The range is checked on the 64-bit value, because json_object_get_int clamps a larger number
  // to the int range. A quoted number such as "80" fails on its type. When the key is missing,
  // neither output is touched.
  const int64_t x = json_object_get_int64(v);
  *valid = json_object_is_type(v, json_type_int) && x >= lo && x <= hi;
  return Found::kOk;
}

// A required path or text of a TLS block: its missing and length messages.
bool tls_text(json_object* obj, const char* key, char* field, const char* path, bool scard) {
  // The limit of 100 is fixed here and not taken from the field, so a field passed to this
  // function must have at least 100 bytes.
  switch (read_text(obj, key, field, 100)) {
    case Found::kOk:
      return true;
    case Found::kMissing:
      if (scard) {
        shell_error("The key tag \"%s\" is missing from %s in scard section\n", key, path);
      } else {
        shell_error("The key tag \"%s\" is missing from %s\n", key, path);
      }
      return false;
    // read_text has already named the key in its own message, so nothing more is printed.
    case Found::kRefused:
      return false;
    case Found::kTooLong:
      shell_error("\"%s\" value should be less than %d characters\n", key, 100);
      return false;
  }
  return false;
}

// The cipher list is optional. When it is missing or empty, ssl_ciphers_set stays 0 and
// ssl_context_init leaves the library's own list in force.
bool ciphers(json_object* obj, tls_file_config& tls) {
  switch (read_text(obj, "ssl_ciphers", tls.ssl_ciphers, sizeof tls.ssl_ciphers)) {
    case Found::kOk:
      tls.ssl_ciphers_set = tls.ssl_ciphers[0] != '\0' ? 1 : 0;
      return true;
    case Found::kMissing:
      return true;
    case Found::kRefused:
      return false;
    case Found::kTooLong:
      shell_error("\"ssl_ciphers\" value should be less than %ldcharacters\n",
                  static_cast<long>(sizeof tls.ssl_ciphers));
      return false;
  }
  return false;
}

bool parse_server(json_object* el, server_config& sc, const char* path) {
  switch (read_yes_no(el, "enable")) {
    case YesNo::kYes:
      break;
    case YesNo::kBad:
      shell_error("Error server enable value should be yes/no \n ");
      return false;
    case YesNo::kMissing:
    case YesNo::kNo:
      return true;  // not enabled: nothing else is looked at
  }
  sc.enable = 1;
  switch (read_text(el, "name", sc.name, sizeof sc.name)) {
    case Found::kOk:
    case Found::kMissing:
      break;
    case Found::kRefused:
      return false;
    case Found::kTooLong:
      shell_error("Server name should be less than %ld characters\n", static_cast<long>(sizeof sc.name));
      return false;
  }
  switch (read_text(el, "hostname", sc.hostname, sizeof sc.hostname)) {
    case Found::kOk:
      break;
    case Found::kMissing:
      shell_error("\"hostname\" is missing from %s\n", path);
      return false;
    case Found::kRefused:
      return false;
    case Found::kTooLong:
      shell_error("\"hostname\" value should be less than %ld characters\n", static_cast<long>(sizeof sc.hostname));
      return false;
  }
  // The shell resolves no names: a host that is not a dotted IPv4 address would be connected to
  // as 255.255.255.255, so it is refused here, with the key and the file named.
  if (in_addr a{}; inet_pton(AF_INET, sc.hostname, &a) != 1) {
    shell_error("\"hostname\" value '%s' in %s is not a dotted IPv4 address (names are not resolved)\n",
                 sc.hostname, path);
    return false;
  }
  int port = 0;
  bool valid = false;
  if (read_int(el, "port", 1, 65535, &port, &valid) == Found::kMissing) {
    shell_error("Server \"port\" is missing from %s\n", path);
    return false;
  }
  if (!valid) {
    shell_error("Invalid port number '%d' in the server config.\n", port);
    // The line above shows the value read as a number; this one says what was written and where.
    shell_error("\"port\" in %s must be a number from 1 to 65535, not %s\n", path,
                json_object_to_json_string_ext(member(el, "port"), JSON_C_TO_STRING_PLAIN));
    return false;
  }
  sc.port = port;
  switch (read_yes_no(el, "server_ssl")) {
    case YesNo::kMissing:
    case YesNo::kYes:
      sc.ssl = 1;
      break;
    case YesNo::kNo:
      sc.ssl = 0;
      shell_error("\n\n*******Non-SSL connection to the qyv-servers is an Experimental*********\n");
      break;
    case YesNo::kBad:
      shell_error("Error server_ssl value should be yes/no\n");
      return false;
  }
  if (sc.ssl == 1) {
    if (!tls_text(el, "certificate", sc.tls.certificate, path, false) ||
        !tls_text(el, "pkey", sc.tls.pkey, path, false) || !tls_text(el, "CAfile", sc.tls.CAfile, path, false) ||
        !tls_text(el, "CApath", sc.tls.CApath, path, false) || !ciphers(el, sc.tls)) {
      return false;
    }
  }
  sc.configured = 1;
  switch (read_yes_no(el, "unencrypted_mode")) {
    case YesNo::kMissing:
    case YesNo::kNo:
      break;
    case YesNo::kYes:
      sc.unencrypted_mode = 1;
      break;
    case YesNo::kBad:
      shell_error("Error unencrypted_mode value should be yes/no\n");
      return false;
  }
  json_object* owner_src = el;
  if (json_object* e2e = member(el, "e2e_encryption")) {
    owner_src = e2e;
    if (member(e2e, "enable") != nullptr) shell_error("Ignoring E2E enable flag in the configuration file\n");
  }
  switch (read_text(owner_src, "owner_cert_path", sc.owner_cert_path, sizeof sc.owner_cert_path)) {
    case Found::kOk:
      break;
    case Found::kMissing:
      shell_error("The key tag \"ownerCertificate\" for e2e verificationis missing from %s\n", path);
      return false;
    case Found::kRefused:
      return false;
    case Found::kTooLong:
      shell_error("\"owner_cert_path\" value should be less than %ldcharacters\n",
                  static_cast<long>(sizeof sc.owner_cert_path));
      return false;
  }
  sc.e2e = 1;
  return true;
}

// The section is optional: absent, not an object or not enabled all return true and leave the
// zeroed block. False means a bad value that has already been reported.
bool parse_scard(json_object* root, scard_config& sc, const char* path) {
  json_object* s = member(root, "scard");
  if (s == nullptr || !json_object_is_type(s, json_type_object)) return true;
  switch (read_yes_no(s, "enable")) {
    case YesNo::kYes:
      break;
    case YesNo::kBad:
      shell_error("Error scard enable value should be yes/no\n ");
      return false;
    case YesNo::kMissing:
    case YesNo::kNo:
      return true;
  }
  sc.enable = 1;
  int port = 0;
  bool valid = false;
  // Unlike a server's port, this one may be missing and then stays 0; only a value that is present
  // and out of range is refused.
  if (read_int(s, "port", 1, 65535, &port, &valid) == Found::kOk) {
    if (!valid) {
      shell_error("Invalid Port Number '%d' for scard\n", port);
      return false;
    }
    sc.port = port;
  }
  // Both paths are required as soon as the section is enabled, whatever the "ssl" key below says.
  if (!tls_text(s, "certificate", sc.tls.certificate, path, true) || !tls_text(s, "pkey", sc.tls.pkey, path, true)) {
    return false;
  }
  // These three are optional, so kMissing falls through. The size travels in the tuple because the
  // array decays to a char pointer there, after which sizeof would give the pointer's size.
  for (const auto& [key, field, size] : {std::tuple{"listen_address", sc.listen_address, sizeof sc.listen_address},
                                         std::tuple{"CAfile", sc.tls.CAfile, sizeof sc.tls.CAfile},
                                         std::tuple{"CApath", sc.tls.CApath, sizeof sc.tls.CApath}}) {
    const Found f = read_text(s, key, field, size);
    if (f == Found::kRefused) return false;
    if (f == Found::kTooLong) {
      shell_error("\"%s\" value should be less than %d characters\n", key, static_cast<int>(size));
      return false;
    }
  }
  // The default is the reverse of a server's: without the key, TLS is off here.
  switch (read_yes_no(s, "ssl")) {
    case YesNo::kMissing:
    case YesNo::kNo:
      sc.ssl = 0;
      break;
    case YesNo::kYes:
      sc.ssl = 1;
      break;
    case YesNo::kBad:
      shell_error("Error scard ssl value should be yes/no\n");
      return false;
  }
  return ciphers(s, sc.tls);
}

// An empty range counts as blank. The cast is needed because isspace is undefined for negative
// char values, which bytes above 127 may be.
bool only_space(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

// Works in two stages: the whole text is parsed first, and only then is conf cleared and filled. A
// syntax error therefore leaves the previous configuration as it was, while a bad value found
// later leaves conf partly filled. The text needs no terminating NUL. Returns 0 or -1, the latter
// after printing a message.
int parse_config_text(const char* text, size_t len, const char* path) {
  if (path == nullptr) path = "";
  std::unique_ptr<json_object, JsonFree> root;
  std::string why = "the document cannot be read";
  // json-c takes the length as an int, so a longer text must not reach the cast. It then fails
  // below with the default reason, as null text does.
  if (text != nullptr && len <= static_cast<size_t>(INT32_MAX)) {
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
    if (tok) {
      // Strict mode refuses loose forms that json-c otherwise accepts, such as strings in single
      // quotes.
      json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
      root.reset(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
      json_tokener_error e = json_tokener_get_error(tok.get());
      size_t end = json_tokener_get_parse_end(tok.get());
      // "Continue" means that the input ended inside a value, as with an unclosed brace. The whole
      // document was given at once, so this is reported as an unexpected end.
      if (!root && e == json_tokener_continue) e = json_tokener_error_parse_eof;
      // The document must be complete, with nothing but white space after it.
      if (root && e == json_tokener_success && !only_space(text + end, text + len)) {
        // Dropping the root is what makes the check below fail. The position then moves past white
        // space so that the report points at the first stray character.
        root.reset();
        while (end < len && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        why = orv::json_fault({text, len}, end, "text follows the JSON value");
      } else if (!root || e != json_tokener_success) {
        root.reset();
        why = orv::json_fault({text, len}, end, json_tokener_error_desc(e));
      }
    }
  }
  if (!root) {
    // The Part's line, with where and why the reader stopped.
    shell_error("The JSON format of the file %s got corrupted. %s\n", path, why.c_str());
    return -1;
  }
  // Clearing by bytes needs mgmt_config to stay a plain struct; a member such as std::string would
  // be corrupted. It also ensures that no setting of an earlier parse survives when its key is now
  // missing.
  std::memset(&conf, 0, sizeof conf);
  // These four defaults must follow the clearing and precede the reads below, which overwrite them
  // only when a key is present.
  conf.disconnect_wait = kMgmtDefaultDisconnectWait;
  conf.startup_timeout_ms = kMgmtDefaultStartupTimeoutMs;
  conf.keepalive_idle_ms = kMgmtDefaultKeepaliveIdleMs;
  conf.keepalive_expiry_ms = kMgmtDefaultKeepaliveExpiryMs;

  json_object* servers = member(root.get(), "servers");
  // The array must exist but may be empty; the result is then a valid configuration with a count
  // of 0.
  if (servers == nullptr || !json_object_is_type(servers, json_type_array)) {
    shell_error(" Key Tag servers is missing in config file\n");
    return -1;
  }
  const size_t n = json_object_array_length(servers);
  if (n > static_cast<size_t>(kMgmtMaxServers)) {
    // The table has room for 32 entries; more would be written past it.
    shell_error("The config file %s lists %zu servers, at most %d are supported\n", path, n, kMgmtMaxServers);
    return -1;
  }
  // The count includes entries that are not enabled, so an index in the table equals the position
  // in the file. With three entries and the second one off, count is 3 and servers[1].enable is 0.
  conf.count = static_cast<int32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    if (!parse_server(json_object_array_get_idx(servers, i), conf.servers[i], path)) return -1;
  }
  if (!parse_scard(root.get(), conf.scard, path)) return -1;

  // Optional texts at the top level; a missing one stays empty from the clearing above.
  for (const auto& [key, field, size] : {std::tuple{"key_file_dir", conf.key_file_dir, sizeof conf.key_file_dir},
                                         std::tuple{"zeroize_password", conf.zeroize_password,
                                                    sizeof conf.zeroize_password},
                                         std::tuple{"init_group_password", conf.init_group_password,
                                                    sizeof conf.init_group_password},
                                         std::tuple{"appliance_user_password", conf.appliance_user_password,
                                                    sizeof conf.appliance_user_password}}) {
    const Found f = read_text(root.get(), key, field, size);
    if (f == Found::kRefused) return -1;
    if (f == Found::kTooLong) {
      shell_error("\"%s\" value should be less than %d characters\n", key, static_cast<int>(size));
      return -1;
    }
  }

  int wait = 0;
  bool valid = false;
  // Here 0 is a legal value, so the default had to be stored beforehand and cannot be inferred
  // from a zero.
  if (read_int(root.get(), "disconnect_wait", 0, kMgmtMaxDisconnectWait, &wait, &valid) == Found::kOk) {
    if (!valid) {
      shell_error("Invalid \"disconnect_wait\" value in %s, it should be 0 to %d seconds\n", path,
                  kMgmtMaxDisconnectWait);
      return -1;
    }
    conf.disconnect_wait = wait;
  }
  for (const auto& [key, field] : {std::pair{"startup_timeout_ms", &conf.startup_timeout_ms},
                                   std::pair{"keepalive_idle_ms", &conf.keepalive_idle_ms},
                                   std::pair{"keepalive_expiry_ms", &conf.keepalive_expiry_ms}}) {
    // The lowest value is 1 because the mgmt_*_ms getters take 0 as not set. The variables wait
    // and valid can be reused, since read_int writes both whenever it returns kOk.
    if (read_int(root.get(), key, 1, kMgmtMaxWaitMs, &wait, &valid) == Found::kOk) {
      if (!valid) {
        shell_error("Invalid \"%s\" value in %s, it should be 1 to %d milliseconds\n", key, path, kMgmtMaxWaitMs);
        return -1;
      }
      *field = wait;
    }
  }
  return 0;
}

// A value that is not positive counts as not set and gives the default, so a caller does not get a
// zero time-out from a conf that has not been filled. The two getters below do the same.
int32_t mgmt_startup_timeout_ms() {
  return conf.startup_timeout_ms > 0 ? conf.startup_timeout_ms : kMgmtDefaultStartupTimeoutMs;
}
int32_t mgmt_keepalive_idle_ms() {
  return conf.keepalive_idle_ms > 0 ? conf.keepalive_idle_ms : kMgmtDefaultKeepaliveIdleMs;
}
int32_t mgmt_keepalive_expiry_ms() {
  return conf.keepalive_expiry_ms > 0 ? conf.keepalive_expiry_ms : kMgmtDefaultKeepaliveExpiryMs;
}

void print_server_conf(const mgmt_config* config) {
  if (config == nullptr) return;
  // The count comes from the caller's struct, so it is limited to the table's size before it is
  // used as a loop bound. The number printed also counts entries that the loop skips.
  const int count = std::clamp(config->count, 0, kMgmtMaxServers);
  std::printf("Number of server: %d\n\n", count);
  for (int i = 0; i < count; ++i) {
    const server_config& sc = config->servers[i];
    if (sc.configured == 0) continue;
    std::printf("Server '%s' config:\n\n", sc.name);
    std::printf("Hostname: %s\n", sc.hostname);
    std::printf("Port: %d\n", sc.port);
    if (sc.tls.ssl_ciphers_set != 0) std::printf("ssl_ciphers: %s\n", sc.tls.ssl_ciphers);
    std::printf("\n");
  }
}

// Reads the whole file into memory and hands it to parse_config_text. A failure up to that point
// leaves conf unchanged.
int parse_config(const char* path) {
  if (path == nullptr) return -1;
  // The limit includes the terminating NUL, hence the refusal of an equal length.
  if (std::strlen(path) >= kMgmtConfigPathMax) {
    shell_error("Len of the config file name %s shouldbe less than %d characters\n", path,
                static_cast<int>(kMgmtConfigPathMax));
    return -1;
  }
  // Read with the C library: a read error (a directory, an I/O error) is a failure with its
  // reason, never an exception.
  std::string text;
  FILE* f = std::fopen(path, "rb");
  // errno is saved at once, because later library calls may change it before the message is
  // printed.
  int err = f == nullptr ? errno : 0;
  if (f != nullptr) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart.
    // EIO stands in when errno is 0, since an err of 0 would pass as success.
    if (std::ferror(f) != 0) err = errno != 0 ? errno : EIO;
    std::fclose(f);
  }
  if (err != 0) {
    shell_error("Cannot access the config file %s: %s\n", path, std::strerror(err));
    return -1;
  }
  // An empty file arrives here with length 0 and is refused by the parser as an incomplete
  // document.
  return parse_config_text(text.data(), text.size(), path);
}
