// The cluster configuration readers and the HSM and cluster-information records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "orv/wire.h"
#include "orvelant/cluster/config.h"

namespace orvelant::cluster {
namespace {

using config_utils::Json;
using K = VorlinProviderInitializationError::Kind;
using orvelant::testing::LogCapture;
using util::log::Level;

Json servers(Json list) { return Json{{"hsm_ca_file", "/ca.pem"}, {"servers", std::move(list)}}; }
// A braced list is always an array here (a one-element braced Json would be that element itself
// with some compilers).
Json servers(std::initializer_list<Json> items) {
  Json list = Json::array();
  for (const Json& i : items) list.push_back(i);
  return servers(std::move(list));
}
Json server(Json host, Json port, Json enable) {
  Json s = Json::object();
  if (!host.is_null()) s["hostname"] = host;
  if (!port.is_null()) s["port"] = port;
  if (!enable.is_null()) s["enable"] = enable;
  return s;
}

TEST(ClusterConfig, ServerListErrors) {
  struct Row {
    Json cluster;
    std::string debug;
    std::string text;
  };
  const std::vector<Row> rows = {
      {servers({server("h", 65536, true)}), "InvalidConfigurationValue(\"port\", \"65536\")",
       "Config key port has invalid value 65536"},
      {servers({server("h", -1, true)}), "InvalidConfigurationValue(\"port\", \"-1\")", "Config key port has invalid value -1"},
      {servers({server("h", "2225", true)}), "InvalidConfigurationValue(\"port\", \"\\\"2225\\\"\")",
       "Config key port has invalid value \"2225\""},
      {servers({server("h", 1, nullptr)}), "MissingConfigurationKey(\"enable\")", "Configuration key enable not found."},
      {servers(Json::array()), "InvalidConfigurationValue(\"servers\", \"[]\")", "Config key servers has invalid value []"},
      {servers({1}), "InvalidConfigurationValue(\"servers\", \"[1]\")", "Config key servers has invalid value [1]"},
      {Json{{"hsm_ca_file", "x"}}, "MissingConfigurationKey(\"servers\")", "Configuration key servers not found."},
      {servers({server("h", 1, true), server("h", 1, true)}), "InvalidConfigurationMap(\"Duplicate HSM addresses found in config.\")",
       "Provided configuration map is invalid: Duplicate HSM addresses found in config."},
  };
  for (const auto& r : rows) {
    auto l = config_utils::get_hsm_info_list(r.cluster);
    ASSERT_FALSE(l) << r.cluster.dump();
    EXPECT_EQ(l.error().debug(), r.debug);
    EXPECT_EQ(l.error().display(), r.text);
    EXPECT_EQ(l.error().error_cause(), core::ErrorCause::CallerError);
    EXPECT_FALSE(l.error().retryable());
  }
  LogCapture logs(Level::Error);
  (void)config_utils::get_hsm_info_list(servers(Json::array()));
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{"Invalid configuration. Error: InvalidConfigurationValue(\"servers\", \"[]\")"});
}

TEST(ClusterConfig, ServerListKeepsEnabledServersOnly) {
  auto l = config_utils::get_hsm_info_list(
      servers({server("a", 1, true), server("a", 1, false), server("b", 2, false), server("a", 2, true)}));
  ASSERT_TRUE(l) << l.error().display();
  ASSERT_EQ(l->size(), 2u);
  for (const auto& h : *l) {
    EXPECT_EQ(h.hostname(), "a");
    EXPECT_FALSE(h.node_id());
  }
  auto none = config_utils::get_hsm_info_list(servers({server("a", 1, false)}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

struct Files {
  std::filesystem::path dir;
  Files() {
    char t[] = "/tmp/orv-config-XXXXXX";
    dir = mkdtemp(t);
    std::ofstream(dir / "c.pem") << "CERT";
    std::ofstream(dir / "k.pem") << "-----BEGIN PRIVATE KEY-----SECRET";
  }
  ~Files() { std::filesystem::remove_all(dir); }
  std::string f(const char* n) const { return (dir / n).string(); }
};

TEST(ClusterConfig, AuthenticationData) {
  Files files;
  auto a = config_utils::get_authentication_data(
      Json{{"hsm_ca_file", "/ca.pem"}, {"ca_cert_path", "/cadir"}, {"client_cert_path", files.f("c.pem")},
           {"client_key_path", files.f("k.pem")}});
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->client_certificate, "CERT");
  EXPECT_EQ(a->client_private_key->inner_secret(), "-----BEGIN PRIVATE KEY-----SECRET");
  EXPECT_EQ(a->debug(),
            "AuthenticationData { hsm_ca_file: \"/ca.pem\", ca_cert_path: Some(\"/cadir\"), client_certificate: "
            "Some(\"CERT\"), client_private_key: Some(<redacted>) }");

  LogCapture logs(Level::Error);
  auto only_key = config_utils::get_authentication_data(Json{{"hsm_ca_file", "x"}, {"client_key_path", files.f("k.pem")}});
  ASSERT_FALSE(only_key);
  EXPECT_EQ(only_key.error().debug(), "MissingConfigurationKey(\"client_cert_path\")");
  auto only_cert = config_utils::get_authentication_data(Json{{"hsm_ca_file", "x"}, {"client_cert_path", files.f("c.pem")}});
  ASSERT_FALSE(only_cert);
  EXPECT_EQ(only_cert.error().debug(), "MissingConfigurationKey(\"client_key_path\")");
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Client private key was provided but the associated certificate was not provided.",
                                      "Client certificate was provided but the associated private key was not provided."}));
  // An unreadable file is reported before a missing partner.
  auto missing = config_utils::get_authentication_data(Json{{"hsm_ca_file", "x"}, {"client_key_path", "/nope/k.pem"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Could not read configuration-referenced file client_key_path at location /nope/k.pem: No such file or "
            "directory (os error 2)");
  auto no_ca = config_utils::get_authentication_data(Json{{"ca_cert_path", "x"}});
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().debug(), "MissingConfigurationKey(\"hsm_ca_file\")");
  auto wrong = config_utils::get_authentication_data(Json{{"hsm_ca_file", "x"}, {"ca_cert_path", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().debug(), "InvalidConfigurationValue(\"ca_cert_path\", \"5\")");
}

TEST(ClusterConfig, Options) {
  const Json opts = {{"client_execution_timeout_in_seconds", 0}, {"neg", -5}, {"frac", 2.5}, {"flag", "yes"}, {"s", 3}};
  auto zero = config_utils::get_configuration_option_u64(&opts, "client_execution_timeout_in_seconds");
  ASSERT_TRUE(zero && *zero);
  auto v = config_utils::validate_timeout_value(**zero);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().debug(), "InvalidConfigurationValue(\"client_execution_timeout_in_seconds\", \"0\")");
  auto neg = config_utils::get_configuration_option_u64(&opts, "neg");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().display(), "Config key neg has invalid value -5");
  auto frac = config_utils::get_configuration_option_u64(&opts, "frac");
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error().display(), "Config key frac has invalid value 2.5");
  EXPECT_FALSE(config_utils::get_configuration_option_bool(&opts, "flag"));
  EXPECT_FALSE(config_utils::get_configuration_option_string(&opts, "s"));
  EXPECT_EQ(config_utils::get_configuration_option_u64(&opts, "absent").value(), std::nullopt);
  const Json not_object = "options";
  EXPECT_EQ(config_utils::get_configuration_option_bool(&not_object, "flag").value(), std::nullopt);
  EXPECT_EQ(config_utils::get_configuration_option_bool(nullptr, "flag").value(), std::nullopt);
  const Json arr = Json::array({1});
  EXPECT_EQ(config_utils::get_configuration_option_string(&arr, "s").value(), std::nullopt);
}

// A password option comes back in wiping storage; a refused one is never shown, in the error or
// in the log.
TEST(ClusterConfig, SecretOptions) {
  const Json opts = {{"initial_admin_password", "Vx9-initial"}, {"number", 81234567},
                     {"empty", ""}, {"list", {"Vx9-in-a-list"}}};
  auto set = config_utils::get_configuration_option_secret(&opts, "initial_admin_password");
  ASSERT_TRUE(set && *set);
  EXPECT_EQ((*set)->inner_secret(), "Vx9-initial");
  EXPECT_EQ(config_utils::get_configuration_option_secret(&opts, "absent").value(), std::nullopt);
  EXPECT_EQ(config_utils::get_configuration_option_secret(nullptr, "absent").value(), std::nullopt);
  for (const char* key : {"number", "empty", "list"}) {
    LogCapture log;
    auto refused = config_utils::get_configuration_option_secret(&opts, key);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().display(), fmt::format("Config key {} has invalid value <redacted>", key));
    for (const std::string& shown : {refused.error().debug(), log.all()}) {
      EXPECT_EQ(shown.find("81234567"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("Vx9"), std::string::npos) << shown;
    }
  }
}

// The text of a configuration for the logs: password options at any depth show as <redacted>,
// everything else as it stands.
TEST(ClusterConfig, LoggableTextRedactsPasswordOptions) {
  const Json config = {{"clusters", {{{"type", "zeph1"},
                                      {"cluster", {{"options", {{"initial_admin_password", "Vx9-initial"},
                                                                {"cluster_info_file", "/x/ci.json"}}}}}}}},
                       {"initial_admin_password", {{"nested", "Vx9-object"}}},
                       {"list", {"initial_admin_password", 5}}};
  const std::string text = config_utils::loggable_text(config);
  EXPECT_EQ(text.find("Vx9"), std::string::npos) << text;
  EXPECT_EQ(text,
            R"({"clusters":[{"cluster":{"options":{"cluster_info_file":"/x/ci.json",)"
            R"("initial_admin_password":"<redacted>"}},"type":"zeph1"}],"initial_admin_password":"<redacted>",)"
            R"("list":["initial_admin_password",5]})");
  EXPECT_EQ(config_utils::loggable_text(Json("plain")), R"("plain")");
}

TEST(ClusterConfig, NetworkData) {
  auto absent = config_utils::get_network_data(Json::object());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->mode, AddressTranslation::Passthrough);
  auto pass = config_utils::get_network_data(Json{{"network_data", {{"translation_type", "PassThrough"}, {"address_map", 5}}}});
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->address_map.empty());
  auto none = config_utils::get_network_data(Json{{"network_data", {{"translation_type", "None"}}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "InvalidConfigurationType(\"none\")");
  const std::string long_host(255, 'h');
  for (const std::string& bad : std::vector<std::string>{"a:b:c", long_host, ":x", "h:65536", ""}) {
    auto r = config_utils::get_network_data(
        Json{{"network_data", {{"translation_type", "strict"}, {"address_map", {{"k", bad}}}}}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Config key k has invalid value " + bad);
  }
  auto strict = config_utils::get_network_data(Json{
      {"network_data",
       {{"translation_type", "Strict"}, {"address_map", {{"a", "x.example"}, {"b", "y:99"}, {"c", ":77"}, {"d", "z:"}}}}}});
  ASSERT_TRUE(strict) << strict.error().display();
  EXPECT_EQ(strict->mode, AddressTranslation::Strict);
  struct Lookup {
    std::string host;
    std::string want_host;
    uint16_t want_port;
  };
  for (const auto& l : std::vector<Lookup>{{"a", "x.example", 5}, {"b", "y", 99}, {"c", "c", 77}, {"d", "z", 5}}) {
    EXPECT_EQ(strict->lookup_hostname(l.host).value(), l.want_host);
    EXPECT_EQ(strict->lookup_port(l.host, 5).value(), l.want_port);
  }
  auto unmapped = strict->lookup_hostname("e");
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().kind, NetworkDataError::Kind::AddressNotMapped);
  NetworkData loose = *strict;
  loose.mode = AddressTranslation::Loose;
  EXPECT_EQ(loose.lookup_hostname("e").value(), "e");
  EXPECT_EQ(loose.lookup_port("e", 6).value(), 6);
  auto not_string = config_utils::get_network_data(
      Json{{"network_data", {{"translation_type", "loose"}, {"address_map", {{"k", 5}}}}}});
  ASSERT_FALSE(not_string);
  EXPECT_EQ(not_string.error().debug(), "InvalidConfigurationValue(\"k\", \"5\")");
}

TEST(ClusterConfig, AddressTexts) {
  using NK = NetworkDataError::Kind;
  struct Row {
    std::string text;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::optional<NK> error;
  };
  const std::vector<Row> rows = {
      {"host", "host", std::nullopt, std::nullopt}, {"host:1", "host", 1, std::nullopt},
      {":65535", std::nullopt, 65535, std::nullopt}, {"host:", "host", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, NK::InvalidAddressFormat}, {"a:b:c", std::nullopt, std::nullopt, NK::InvalidAddressFormat},
      {std::string(254, 'h'), std::string(254, 'h'), std::nullopt, std::nullopt},
      {std::string(255, 'h'), std::nullopt, std::nullopt, NK::HostnameTooLong},
      {"h:-1", std::nullopt, std::nullopt, NK::InvalidPort}, {"h:65536", std::nullopt, std::nullopt, NK::InvalidPort},
  };
  for (const auto& r : rows) {
    auto a = NetworkAddress::from_string(r.text);
    if (r.error) {
      ASSERT_FALSE(a) << r.text;
      EXPECT_EQ(a.error().kind, *r.error) << r.text;
    } else {
      ASSERT_TRUE(a) << r.text;
      EXPECT_EQ(a->hostname, r.host);
      EXPECT_EQ(a->port, r.port);
    }
  }
}

// --- records ---------------------------------------------------------------------------------------

std::vector<uint8_t> record(std::string host, uint16_t port, int32_t node, int32_t zone, uint8_t enabled) {
  std::vector<uint8_t> r(HsmInfo::kRecordSize, 0);
  std::memcpy(r.data(), host.data(), std::min<size_t>(host.size(), 128));
  orv::WireWriter w(std::span<uint8_t>(r).subspan(128));
  w.u16le(port).zeros(2).u32le(static_cast<uint32_t>(node)).u32le(static_cast<uint32_t>(zone)).u8(enabled);
  return r;
}

std::vector<uint8_t> message(int32_t version, int32_t count, std::vector<std::vector<uint8_t>> records, size_t extra = 0) {
  std::vector<uint8_t> p(ClusterInfo::kHeaderSize, 0);
  orv::WireWriter w{std::span<uint8_t>(p)};
  w.u32le(static_cast<uint32_t>(version)).u32le(static_cast<uint32_t>(count));
  for (auto& r : records) p.insert(p.end(), r.begin(), r.end());
  p.resize(p.size() + extra, 0);
  return p;
}

TEST(ClusterInfoRecords, MessagesAndTheirErrors) {
  const HsmInfo sender("10.0.0.1", 2225, 1, 0, true);
  auto ok = ClusterInfo::from_payload(
      message(7, 2, {record("10.0.0.2", 2226, 3, 4, 1), record("10.0.0.3", 2227, 5, 6, 0)}), sender);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->version, 7u);
  ASSERT_EQ(ok->hsm_infos.size(), 3u);
  EXPECT_EQ(ok->hsm_infos[0], sender);
  EXPECT_EQ(ok->hsm_infos[1].debug(), "HSM { IP: \"10.0.0.2\", Port: 2226 }");
  EXPECT_EQ(ok->hsm_infos[1].node_id(), 3u);
  EXPECT_EQ(ok->hsm_infos[1].zone_id(), 4u);
  EXPECT_TRUE(ok->hsm_infos[1].enabled());
  EXPECT_FALSE(ok->hsm_infos[2].enabled());

  struct Row {
    std::vector<uint8_t> payload;
    ClusterInfoCreationError::Kind kind;
    std::string text;
    bool retry;
  };
  const auto r1 = record("a", 1, 0, 0, 1);
  const std::vector<Row> rows = {
      {message(-1, 0, {}), ClusterInfoCreationError::Kind::InvalidClusterVersion,
       "Invalid cluster version -1 found. Unable to convert to u32.", false},
      {message(1, 3, {r1, r1}), ClusterInfoCreationError::Kind::InvalidHsmCount,
       "When processing cluster info message, expected HSM count 3. found 2.", false},
      {message(1, 1, {r1}, 2), ClusterInfoCreationError::Kind::InvalidClusterInfoPayload,
       "Invalid ClusterInfo payload. Error: Expected pointer to be integral multiples of 148. Found `150`", false},
      {message(1, 1, {record("a", 1, -1, 0, 1)}), ClusterInfoCreationError::Kind::HsmInfoCreationFailure,
       "Failed to create server info. Error: Error converting node_id -1 to u32.", true},
      {message(1, 1, {record("a", 1, 0, -2, 1)}), ClusterInfoCreationError::Kind::HsmInfoCreationFailure,
       "Failed to create server info. Error: Error converting zone_id -2 to u32.", true},
      {message(1, -1, {}), ClusterInfoCreationError::Kind::InvalidHsmCount, "", false},
      {message(1, 1, {record(std::string(128, 'h'), 1, 0, 0, 1)}), ClusterInfoCreationError::Kind::HsmInfoCreationFailure,
       "", true},
      {message(1, 1, {record("\xff\xfe", 1, 0, 0, 1)}), ClusterInfoCreationError::Kind::HsmInfoCreationFailure, "", true},
      {std::vector<uint8_t>(10), ClusterInfoCreationError::Kind::InvalidClusterInfoPayload, "", false},
  };
  for (const auto& r : rows) {
    auto e = ClusterInfo::from_payload(r.payload, sender);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), r.kind) << e.error().display();
    if (!r.text.empty()) {
      EXPECT_EQ(e.error().display(), r.text);
    }
    EXPECT_EQ(e.error().retryable(), r.retry);
    EXPECT_EQ(e.error().error_cause(), core::ErrorCause::SystemError);
  }
  auto unterminated = HsmInfo::try_from(record(std::string(128, 'h'), 1, 0, 0, 1));
  ASSERT_FALSE(unterminated);
  EXPECT_TRUE(unterminated.error().starts_with("Error converting hostname ")) << unterminated.error();
  LogCapture logs(Level::Info);
  (void)ClusterInfo::from_payload(message(-1, 0, {}), sender);
  EXPECT_EQ(logs.messages(Level::Info),
            std::vector<std::string>{"Invalid Cluster Info Version -1. Ignoring the cluster info message."});
  EXPECT_EQ(HandleClusterInfoMessageError(HandleClusterInfoMessageError::Kind::ConnectionPoolTerminated).display(),
            "Underlying ConnectionPool was terminated");
}

TEST(ClusterInfoRecords, CopiesShareIdsAndCompareByAddress) {
  HsmInfo a("127.0.0.1", 2225, std::nullopt, std::nullopt, true);
  HsmInfo b = a;
  b.update_node_id(4);
  b.update_zone_id(2);
  EXPECT_EQ(a.node_id(), 4u);
  EXPECT_EQ(a.zone_id(), 2u);
  EXPECT_EQ(a, HsmInfo("127.0.0.1", 2225, 9, 9, false));
  EXPECT_FALSE(a == HsmInfo("127.0.0.1", 2226, std::nullopt, std::nullopt, true));
  EXPECT_EQ(HsmInfoHash()(a), HsmInfoHash()(HsmInfo("127.0.0.1", 2225, 1, 1, false)));
}

}  // namespace
}  // namespace orvelant::cluster
