/*
 * Turns the JSON cluster configuration into the typed settings a connection pool is built from:
 * TLS credentials, address translation and the list of HSMs. The readers in config_utils share one
 * path: contains_key checks that a key is there, get_typed checks its JSON type, and the
 * higher-level functions add range and cross-field checks before they build AuthenticationData,
 * NetworkData or HsmInfo values. Failures travel back as error values that name the configuration
 * key, and the first one ends the reading. Secrets have readers of their own, so that their text
 * does not reach errors or logs. At run time NetworkData answers hostname and port lookups from
 * the map built here.
 */
#include "orvelant/cluster/config.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/util/slice.h"

namespace orvelant::cluster {

using K = VorlinProviderInitializationError::Kind;

// Takes ownership of values that have already been read. Only ca_cert_path is turned into a
// filesystem path, and nothing is opened or checked here; the rule that certificate and key come
// together is enforced by get_authentication_data before it calls this.
AuthenticationData AuthenticationData::create(std::optional<std::string> ca_cert_path, std::string hsm_ca_file,
                                              std::optional<std::string> client_certificate,
                                              std::optional<util::SecretString> client_private_key) {
  AuthenticationData a;
  a.hsm_ca_file = std::move(hsm_ca_file);
  if (ca_cert_path) a.ca_cert_path = std::filesystem::path(*ca_cert_path);
  a.client_certificate = std::move(client_certificate);
  a.client_private_key = std::move(client_private_key);
  return a;
}

namespace {
// f runs only when a value is present, so the formatters passed in may use their argument without
// a check.
template <typename T, typename F>
std::string opt_debug(const std::optional<T>& v, F&& f) {
  return v ? fmt::format("Some({})", f(*v)) : std::string("None");
}
}  // namespace

// The formatter for the private key ignores its argument, so the output shows whether a key is set
// but not a byte of it. The certificate is printed in full. Keep the key's formatter this way when
// adding fields, since the result is meant for display.
std::string AuthenticationData::debug() const {
  return fmt::format(
      "AuthenticationData {{ hsm_ca_file: {}, ca_cert_path: {}, client_certificate: {}, client_private_key: {} }}",
      core::Arg(hsm_ca_file).debug(),
      opt_debug(ca_cert_path, [](const std::filesystem::path& p) { return core::Arg(p.string()).debug(); }),
      opt_debug(client_certificate, [](const std::string& s) { return core::Arg(s).debug(); }),
      opt_debug(client_private_key, [](const util::SecretString&) { return std::string("<redacted>"); }));
}

// --- address translation -------------------------------------------------------------------------

std::expected<NetworkAddress, NetworkDataError> NetworkAddress::from_string(std::string_view text) {
  using NK = NetworkDataError::Kind;
  // The accepted form is an optional host, then optionally a colon and a port, and either side may
  // be left empty. "hsm1:2300" sets both, "hsm1" and "hsm1:" set only the host, ":2300" sets only
  // the port. A lone ":" passes with neither set, while the empty string is refused here.
  if (text.empty()) return std::unexpected(NetworkDataError{NK::InvalidAddressFormat, std::string(text)});
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at each colon and keeps empty pieces, so there is at least one part and parts[0] below
  // exists. The final piece is pushed before the break, which is why "hsm1:" yields two parts, the
  // second one empty.
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Two colons or more are refused, which rules out bare IPv6 literals: "::1" splits into "", ""
  // and "1".
  if (parts.size() >= 3) return std::unexpected(NetworkDataError{NK::InvalidAddressFormat, std::string(text)});
  NetworkAddress a;
  // An empty host leaves hostname unset, which lookup_hostname reads as "keep the name that was
  // asked for".
  if (!parts[0].empty()) {
    if (parts[0].size() > kMaxHostname) {
      return std::unexpected(NetworkDataError{NK::HostnameTooLong, std::string(parts[0])});
    }
    a.hostname = std::string(parts[0]);
  }
  if (parts.size() == 2 && !parts[1].empty()) {
    uint16_t port = 0;
    const auto* b = parts[1].data();
    const auto* e = b + parts[1].size();
    auto [p, ec] = std::from_chars(b, e, port);
    // The number must fill the whole part and fit 16 bits. "65535" passes, "70000" sets ec as out
    // of range, and "22x" stops early so p differs from e. front() may be called because the part
    // is known not to be empty.
    if (ec != std::errc() || p != e || parts[1].front() == '-' || parts[1].front() == '+') {
      return std::unexpected(NetworkDataError{NK::InvalidPort, std::string(parts[1])});
    }
    a.port = port;
  }
  return a;
}

// Without a map, address_map stays empty. In a mode other than Strict the lookups then hand back
// whatever they are given, which is how Passthrough gets its effect without a case of its own.
NetworkData NetworkData::create(AddressTranslation mode,
                                std::optional<std::unordered_map<std::string, NetworkAddress>> map) {
  NetworkData d;
  d.mode = mode;
  if (map) d.address_map = std::move(*map);
  return d;
}

// Strict mode makes an unlisted host an error; the other modes return it unchanged. A listed host
// whose entry has no hostname also comes back unchanged, in Strict mode too, because the entry may
// exist only to change the port.
std::expected<std::string, NetworkDataError> NetworkData::lookup_hostname(const std::string& host) const {
  auto it = address_map.find(host);
  if (it == address_map.end()) {
    if (mode == AddressTranslation::Strict) {
      return std::unexpected(NetworkDataError{NetworkDataError::Kind::AddressNotMapped, host});
    }
    return host;
  }
  return it->second.hostname.value_or(host);
}

// Keyed by the original host, not by the translated one, so call it with the same name that was
// given to lookup_hostname. With "hsm1" mapped to ":2300", lookup_hostname("hsm1") gives "hsm1"
// and lookup_port("hsm1", 2223) gives 2300.
std::expected<uint16_t, NetworkDataError> NetworkData::lookup_port(const std::string& host, uint16_t port) const {
  auto it = address_map.find(host);
  if (it == address_map.end()) {
    if (mode == AddressTranslation::Strict) {
      return std::unexpected(NetworkDataError{NetworkDataError::Kind::AddressNotMapped, host});
    }
    return port;
  }
  return it->second.port.value_or(port);
}

// --- readers -------------------------------------------------------------------------------------

namespace config_utils {

// A value that is not an object counts as one that lacks the key, so callers need no type check of
// their own first. The miss is logged only at trace level because the optional readers come
// through here too, and for them an absent key is normal.
Result<void> contains_key(const Json& object, std::string_view key) {
  if (object.is_object() && object.contains(key)) return {};
  VorlinProviderInitializationError e(K::MissingConfigurationKey, {std::string(key)});
  ORV_TRACE(kConfigUtilsTarget, "{}", e.display());
  return std::unexpected(std::move(e));
}

// The key must be present, since at() throws otherwise; the callers here have all checked that
// before. The offending value goes into both the error and the log, so a reader of secret values
// must not use this and has to build its own error, as get_configuration_option_secret does.
VorlinProviderInitializationError invalid_config_value(const Json& object, std::string_view key) {
  VorlinProviderInitializationError e(K::InvalidConfigurationValue,
                                      {std::string(key), object.at(std::string(key)).dump()});
  ORV_ERROR(kConfigUtilsTarget, "Invalid configuration. Error: {}", e.debug());
  return e;
}

namespace {
// Shared core of the typed readers: presence first, then type, then extraction. The order matters,
// because at() needs the key to exist and get may assume that check has passed. A JSON null counts
// as present and fails the type check, so it is an invalid value and not a missing one.
template <typename T, typename Check, typename Get>
Result<T> get_typed(const Json& object, std::string_view key, Check check, Get get) {
  if (auto c = contains_key(object, key); !c) return std::unexpected(std::move(c.error()));
  const Json& v = object.at(std::string(key));
  if (!check(v)) return std::unexpected(invalid_config_value(object, key));
  return get(v);
}
}  // namespace

Result<std::string> get_string(const Json& object, std::string_view key) {
  return get_typed<std::string>(object, key, [](const Json& v) { return v.is_string(); },
                                [](const Json& v) { return v.get<std::string>(); });
}

// Nothing is converted: 2223 is accepted, while 2223.0 and "2223" are reported as invalid.
Result<int64_t> get_i64(const Json& object, std::string_view key) {
  return get_typed<int64_t>(object, key, [](const Json& v) { return v.is_number_integer(); },
                            [](const Json& v) { return v.get<int64_t>(); });
}

Result<bool> get_bool(const Json& object, std::string_view key) {
  return get_typed<bool>(object, key, [](const Json& v) { return v.is_boolean(); },
                         [](const Json& v) { return v.get<bool>(); });
}

// The pointer refers into the caller's JSON document and not to a copy, so it may be used only
// while that document lives and is not modified.
Result<const Json*> get_object(const Json& object, std::string_view key) {
  return get_typed<const Json*>(object, key, [](const Json& v) { return v.is_object(); },
                                [](const Json& v) { return &v; });
}

// Only a missing key becomes an empty result. A key that is present with the wrong type, null
// included, remains an error, so a mistyped setting is not silently ignored.
Result<std::optional<std::string>> get_string_maybe(const Json& object, std::string_view key) {
  auto s = get_string(object, key);
  if (s) return std::optional<std::string>(std::move(*s));
  if (s.error().kind() == K::MissingConfigurationKey) return std::optional<std::string>();
  return std::unexpected(std::move(s.error()));
}

// A null options pointer, a value that is not an object and an absent key all mean "not set".
// Presence is tested here before get_string is called, so an unset option leaves no trace line. An
// empty string is returned as a set value.
Result<std::optional<std::string>> get_configuration_option_string(const Json* options, std::string_view key) {
  if (!options || !options->is_object() || !options->contains(key)) return std::optional<std::string>();
  auto s = get_string(*options, key);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<uint64_t>> get_configuration_option_u64(const Json* options, std::string_view key) {
  if (!options || !options->is_object() || !options->contains(key)) return std::optional<uint64_t>();
  auto v = get_i64(*options, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Must come before the cast: -1 would otherwise turn into 18446744073709551615 and pass as an
  // enormous setting.
  if (*v < 0) return std::unexpected(invalid_config_value(*options, key));
  return std::optional<uint64_t>(static_cast<uint64_t>(*v));
}

Result<std::optional<bool>> get_configuration_option_bool(const Json* options, std::string_view key) {
  if (!options || !options->is_object() || !options->contains(key)) return std::optional<bool>();
  auto v = get_bool(*options, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<bool>(*v);
}

// Follows the other option readers for unset values but is stricter for set ones: an empty string
// is refused as well as a wrong type.
Result<std::optional<util::SecretString>> get_configuration_option_secret(const Json* options,
                                                                          std::string_view key) {
  if (!options || !options->is_object() || !options->contains(key)) {
    return std::optional<util::SecretString>();
  }
  const Json& v = options->at(std::string(key));
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
    // Built by hand because invalid_config_value would put the value itself into the error and the
    // log line. The key name is enough to find the faulty setting.
    VorlinProviderInitializationError e(K::InvalidConfigurationValue,
                                        {std::string(key), core::Arg::name("<redacted>")});
    ORV_ERROR(kConfigUtilsTarget, "Invalid configuration. Error: {}", e.debug());
    return std::unexpected(std::move(e));
  }
  return std::optional<util::SecretString>(util::SecretString(v.get_ref<const std::string&>()));
}

namespace {

// Returns a copy and leaves the input alone. It descends through arrays and objects, so a secret
// key is found at any depth.
Json redacted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(redacted(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    // Keys are compared exactly, and a match replaces the whole member whatever its type, without
    // descending into it. With a listed key k, {"k": {"a": 1}} becomes {"k": "<redacted>"}. A new
    // secret option has to be added to kSecretOptionKeys to be masked in logged text.
    const bool secret = std::ranges::find(kSecretOptionKeys, std::string_view(key)) != std::end(kSecretOptionKeys);
    out[key] = secret ? Json("<redacted>") : redacted(member);
  }
  return out;
}

}  // namespace

std::string loggable_text(const Json& value) {
  // The replace handler substitutes invalid UTF-8 where the default one would throw, so that
  // writing a log line cannot fail on odd input.
  return redacted(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Reads the whole file at `path` in chunks handed to `append`; the chunk buffer is wiped after
// each use and no stream buffer holds the bytes, so a secret file leaves nothing behind but what
// `append` keeps. The errors name the configuration key and the path.
template <typename Append>
Result<void> read_file_chunks(const std::string& path, std::string_view key, Append&& append) {
  auto fail = [&](std::string reason) {
    return std::unexpected(
        VorlinProviderInitializationError(K::InvalidConfigurationPath, {std::string(key), path, std::move(reason)}));
  };
  auto os_fail = [&](int e) { return fail(fmt::format("{} (os error {})", std::strerror(e), e)); };
  std::error_code ec;
  // Opening a directory read-only succeeds on POSIX and only the read fails, so this case is
  // caught up front. If the check itself fails, it yields false through ec and the open below
  // reports the actual reason.
  if (std::filesystem::is_directory(path, ec)) return fail("Is a directory (os error 21)");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::array<char, 4096> chunk;
  Result<void> out;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal may interrupt the read before any byte arrives; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built at once, while errno still belongs to the read, and the loop is left by
      // break and not by return, so that the buffer is wiped and the descriptor closed on this
      // path too.
      out = os_fail(errno);
      break;
    }
    // End of file. A file with no content therefore counts as success and append is never called.
    if (n == 0) break;
    append(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  util::cleanse(chunk.data(), chunk.size());
  ::close(fd);
  return out;
}

bool valid_utf8(std::string_view text) {
  return util::is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

Result<std::optional<std::string>> read_file_to_string_maybe(const std::optional<std::string>& path,
                                                             std::string_view key) {
  // No path means nothing to read, which is a success without a value and not an error.
  if (!path) return std::optional<std::string>();
  std::string text;
  if (auto r = read_file_chunks(*path, key, [&](std::string_view c) { text.append(c); }); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Checked on the whole text and not per chunk, because a multi-byte character may straddle the
  // 4096-byte boundary and would then look broken in both halves.
  if (!valid_utf8(text)) {
    return std::unexpected(VorlinProviderInitializationError(
        K::InvalidConfigurationPath, {std::string(key), *path, "stream did not contain valid UTF-8"}));
  }
  return std::optional<std::string>(std::move(text));
}

// Same steps as read_file_to_string_maybe, but the bytes are gathered directly in a SecretString,
// with no ordinary string in between. The errors name the key and the path and never the content.
Result<std::optional<util::SecretString>> read_secret_file_maybe(const std::optional<std::string>& path,
                                                                 std::string_view key) {
  if (!path) return std::optional<util::SecretString>();
  util::SecretString text;
  if (auto r = read_file_chunks(*path, key, [&](std::string_view c) { text.push_str(c); }); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (!valid_utf8(text.inner_secret())) {
    return std::unexpected(VorlinProviderInitializationError(
        K::InvalidConfigurationPath, {std::string(key), *path, "stream did not contain valid UTF-8"}));
  }
  return std::optional<util::SecretString>(std::move(text));
}

// Reads all four settings before opening any file, so a mistyped key is reported ahead of an
// unreadable path. hsm_ca_file is the only required one. It and ca_cert_path are passed on as
// given, and only the client certificate and its key are loaded here.
Result<AuthenticationData> get_authentication_data(const Json& cluster) {
  auto hsm_ca_file = get_string(cluster, "hsm_ca_file");
  if (!hsm_ca_file) return std::unexpected(std::move(hsm_ca_file.error()));
  auto ca_cert_path = get_string_maybe(cluster, "ca_cert_path");
  if (!ca_cert_path) return std::unexpected(std::move(ca_cert_path.error()));
  auto cert_path = get_string_maybe(cluster, "client_cert_path");
  if (!cert_path) return std::unexpected(std::move(cert_path.error()));
  auto key_path = get_string_maybe(cluster, "client_key_path");
  if (!key_path) return std::unexpected(std::move(key_path.error()));
  auto cert = read_file_to_string_maybe(*cert_path, "client_cert_path");
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read_secret_file_maybe(*key_path, "client_key_path");
  if (!key) return std::unexpected(std::move(key.error()));
  std::optional<util::SecretString> secret_key = std::move(*key);
  // Certificate and key are useful only as a pair, so either both are present or neither is. The
  // test is for presence and not for content: an empty certificate file still counts as provided.
  // The error names the setting that has to be added.
  if (secret_key && !*cert) {
    ORV_ERROR(kConfigUtilsTarget, "Client private key was provided but the associated certificate was not provided.");
    return std::unexpected(VorlinProviderInitializationError(K::MissingConfigurationKey, {"client_cert_path"}));
  }
  if (*cert && !secret_key) {
    ORV_ERROR(kConfigUtilsTarget, "Client certificate was provided but the associated private key was not provided.");
    return std::unexpected(VorlinProviderInitializationError(K::MissingConfigurationKey, {"client_key_path"}));
  }
  return AuthenticationData::create(std::move(*ca_cert_path), std::move(*hsm_ca_file), std::move(*cert),
                                    std::move(secret_key));
}

Result<NetworkData> get_network_data(const Json& cluster) {
  auto nd = get_object(cluster, "network_data");
  if (!nd) {
    // Leaving out network_data is the normal way to ask for no translation. Only absence gets this
    // default; a network_data that is not an object is an error.
    if (nd.error().kind() == K::MissingConfigurationKey) return NetworkData::create(AddressTranslation::Passthrough);
    return std::unexpected(std::move(nd.error()));
  }
  auto type = get_string(**nd, "translation_type");
  if (!type) return std::unexpected(std::move(type.error()));
  std::string lower = *type;
  // Makes the mode name case-insensitive, so "Strict" and "STRICT" both select Strict. The cast to
  // unsigned char is required, since std::tolower is undefined for negative char values. An
  // unknown name is reported in its lowered form.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  AddressTranslation mode;
  // Returns before address_map is looked at, so that key may be absent here and is ignored if
  // present. Strict and Loose both require it below.
  if (lower == "passthrough") return NetworkData::create(AddressTranslation::Passthrough);
  if (lower == "strict") {
    mode = AddressTranslation::Strict;
  } else if (lower == "loose") {
    mode = AddressTranslation::Loose;
  } else {
    return std::unexpected(VorlinProviderInitializationError(K::InvalidConfigurationType, {lower}));
  }
  auto map = get_object(**nd, "address_map");
  if (!map) return std::unexpected(std::move(map.error()));
  // Each entry is checked to be a string before any address is parsed, so a wrong type in a later
  // entry is reported ahead of a malformed address in an earlier one.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : (*map)->items()) {
    auto s = get_string(**map, k);
    if (!s) return std::unexpected(std::move(s.error()));
    pairs.emplace_back(k, std::move(*s));
  }
  std::unordered_map<std::string, NetworkAddress> out;
  for (auto& [k, v] : pairs) {
    auto a = NetworkAddress::from_string(v);
    // The particular parse error is dropped; the caller learns the host key and the text that was
    // refused.
    if (!a) return std::unexpected(VorlinProviderInitializationError(K::InvalidConfigurationValue, {k, v}));
    out.emplace(k, std::move(*a));
  }
  return NetworkData::create(mode, std::move(out));
}

// Disabled servers are checked like the others and then left out, so the result is empty when all
// of them are disabled; ConnectionPool::connect_new refuses such a list. The order of the result
// is that of the hash set and not that of the configuration, so callers must not rely on it.
Result<std::vector<HsmInfo>> get_hsm_info_list(const Json& cluster) {
  if (auto c = contains_key(cluster, "servers"); !c) return std::unexpected(std::move(c.error()));
  const Json& servers = cluster.at("servers");
  if (!servers.is_array() || servers.empty()) return std::unexpected(invalid_config_value(cluster, "servers"));
  std::unordered_set<HsmInfo, HsmInfoHash> set;
  for (const Json& server : servers) {
    if (!server.is_object()) return std::unexpected(invalid_config_value(cluster, "servers"));
    ORV_DEBUG(kConfigUtilsTarget, "server_blob: {}", server.dump());
    ORV_DEBUG(kConfigUtilsTarget, "server_info_map: {}", server.dump());
    auto host = get_string(server, "hostname");
    if (!host) return std::unexpected(std::move(host.error()));
    auto port = get_i64(server, "port");
    if (!port) return std::unexpected(std::move(port.error()));
    // Has to precede the cast to uint16_t below, which would silently turn 65536 into port 0.
    if (*port < 0 || *port > 65535) return std::unexpected(invalid_config_value(server, "port"));
    auto enable = get_bool(server, "enable");
    if (!enable) return std::unexpected(std::move(enable.error()));
    if (!*enable) {
      ORV_TRACE(kConfigUtilsTarget, "Skipping connection initialization for disabled server with address {}", *host);
      continue;
    }
    ORV_TRACE(kConfigUtilsTarget, "Found server with address: {}", *host);
    // Zone and node ids are not part of the configuration and start out empty. The insert doubles
    // as the duplicate test: it reports false when an equal HsmInfo is already in the set.
    // Disabled servers never get this far, so they cannot clash with an enabled one.
    if (!set.emplace(*host, static_cast<uint16_t>(*port), std::nullopt, std::nullopt, true).second) {
      ORV_ERROR(kConfigUtilsTarget, "Duplicate addresses found in config. Please remove duplicate HSMs from the config.");
      return std::unexpected(
          VorlinProviderInitializationError(K::InvalidConfigurationMap, {"Duplicate HSM addresses found in config."}));
    }
  }
  return std::vector<HsmInfo>(set.begin(), set.end());
}

// Zero is the only value refused, which is why the error can carry a fixed "0".
Result<void> validate_timeout_value(uint64_t seconds) {
  if (seconds != 0) return {};
  return std::unexpected(
      VorlinProviderInitializationError(K::InvalidConfigurationValue, {"client_execution_timeout_in_seconds", "0"}));
}

}  // namespace config_utils

}  // namespace orvelant::cluster
