/*
 * Checks how JSON text becomes the settings and node list a simulator starts from, and how bad
 * input is reported. Each test starts from the same minimal document, changes some members, dumps
 * it to text and passes it to parse_config, which yields either a configuration or an error
 * message. Error checks look for the quoted member name in that message, so rewording must keep
 * it. The last test goes on to start a Simulator, where certificate files and listening addresses
 * matter.
 */
#include "hsm_sim/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hsm_sim/sim.h"

namespace hsm_sim {
namespace {

using nlohmann::json;

// The paths need not exist: parsing accepts them unopened, and the start test relies on their
// absence.
json base() {
  return {{"tls", {{"ca", "/x/ca.crt"}, {"cert", "/x/server.crt"}, {"key", "/x/server.key"}}},
          {"nodes", {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}}}};
}

TEST(Config, DefaultsAndNodeValues) {
  json j = base();
  j["initial_admin"] = {{"username", "boss"}, {"password", "a-long-pass"}};
  j["protocol_version"] = {2, 8};
  j["nodes"][0]["fips_state"] = 3;
  j["nodes"][0]["partition"] = "PARTITION_7";
  auto c = parse_config(j.dump());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->settings.admin_name, "boss");
  EXPECT_EQ(c->settings.admin_password, "a-long-pass");
  EXPECT_EQ(c->settings.version_minor, 8);
  EXPECT_EQ(c->settings.login_fail_limit, 20u);
  ASSERT_EQ(c->nodes.size(), 1u);
  EXPECT_EQ(c->nodes[0].fips_state, 3);
  EXPECT_EQ(c->nodes[0].partition, "PARTITION_7");
  // The TLS paths stand at the top level of the document, yet each node carries them in its own
  // entry.
  EXPECT_EQ(c->nodes[0].tls.ca, "/x/ca.crt");
  EXPECT_EQ(c->nodes[0].label, "hsm-sim-0");
  // Without a password in the file, the administrator gets the default one.
  auto d = parse_config(base().dump());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->settings.admin_password, "quillfen");
}

TEST(Config, CertificatesByTypeWithDefaultsFromTheFirmware) {
  json j = base();
  j["firmware"] = {{"cert", "/x/fw.crt"}, {"key", "/x/fw.key"}, {"ca", "/x/owner.crt"}};
  j["nodes"].push_back({{"address", "127.0.0.2"}, {"node_id", 1}, {"certificates", {{"8", ""}, {"32", "/x/c.crt"}}}});
  j["nodes"].push_back({{"address", "127.0.0.3"}, {"node_id", 2}, {"firmware", {{"ca", ""}}}});
  auto c = parse_config(j.dump());
  ASSERT_TRUE(c) << c.error();
  using M = std::map<uint32_t, std::string>;
  // The firmware certificate fills types 2 and 8 and its CA fills type 4. In the second node an
  // empty path removes type 8 while 32 is added; in the third an empty CA removes type 4, but the
  // certificate is still inherited.
  EXPECT_EQ(c->nodes[0].certificates, (M{{2, "/x/fw.crt"}, {4, "/x/owner.crt"}, {8, "/x/fw.crt"}}));
  EXPECT_EQ(c->nodes[1].certificates, (M{{2, "/x/fw.crt"}, {4, "/x/owner.crt"}, {32, "/x/c.crt"}}));
  EXPECT_EQ(c->nodes[2].certificates, (M{{2, "/x/fw.crt"}, {8, "/x/fw.crt"}}));
  for (json bad : {json{{"3", "/x"}}, json{{"4", 7}}, json::array()}) {
    json k = base();
    k["certificates"] = bad;
    auto r = parse_config(k.dump());
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_NE(r.error().find("\"certificates\""), std::string::npos);
  }
}

TEST(Config, BadValuesNameTheirMember) {
  struct Case {
    const char* name;
    json patch;
    const char* expect;
  };
  // Several values sit just outside a limit: 16 characters for a partition name, 62 hex digits (31
  // bytes) for a key. The import key has the right 64 characters, but its last is no hex digit.
  const Case cases[] = {
      {"port", {{"nodes", {{{"address", "127.0.0.1"}, {"port", 70000}}}}}, "\"port\""},
      {"node id", {{"nodes", {{{"node_id", 32}}}}}, "\"node_id\""},
      {"partition", {{"nodes", {{{"partition", "A_NAME_OF_16_CHR"}}}}}, "\"partition\""},
      {"no nodes", {{"nodes", json::array()}}, "\"nodes\""},
      {"version", {{"protocol_version", {2}}}, "\"protocol_version\""},
      {"short admin password", {{"initial_admin", {{"password", "short"}}}}, "password"},
      {"log level", {{"log_level", "loud"}}, "\"log_level\""},
      {"tls missing", {{"tls", nullptr}}, "\"tls\""},
      {"fail limit", {{"login_fail_limit", "many"}}, "\"login_fail_limit\""},
      {"masking key length", {{"masking_key", std::string(62, 'a')}}, "\"masking_key\""},
      {"import key digits", {{"import_key", std::string(63, 'a') + "g"}}, "\"import_key\""},
  };
  for (const auto& c : cases) {
    json j = base();
    // A merge patch replaces arrays whole, so a patched node has just the members its case lists;
    // a null removes the member, which is how "tls" goes missing.
    j.merge_patch(c.patch);
    auto r = parse_config(j.dump());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_FALSE(parse_config("{"));
  json keys = base();
  // 62 zeros and "ff" make 64 digits, hence 32 bytes ending in 0xFF.
  keys["masking_key"] = std::string(62, '0') + "ff";
  auto with_keys = parse_config(keys.dump());
  ASSERT_TRUE(with_keys) << with_keys.error();
  ASSERT_EQ(with_keys->settings.masking_key.size(), 32u);
  EXPECT_EQ(with_keys->settings.masking_key.back(), 0xFF);
  EXPECT_TRUE(with_keys->settings.import_key.empty()) << "drawn at start";
  json twice = base();
  twice["nodes"].push_back(twice["nodes"][0]);
  EXPECT_FALSE(parse_config(twice.dump()));
}

TEST(Config, StartFailsCleanlyOnUnusableFilesOrAddresses) {
  auto c = parse_config(base().dump());
  ASSERT_TRUE(c);
  Simulator missing_files(*c);
  auto err = missing_files.start();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("/x/server.crt"), std::string::npos);
  json outside = base();
  outside["nodes"][0]["address"] = "10.1.2.3";
  auto o = parse_config(outside.dump());
  ASSERT_TRUE(o);
  // Real files let the start get past the TLS step, so that the address causes the failure.
  o->nodes[0].tls = {ORV_TEST_PKI_DIR "/ca.crt", ORV_TEST_PKI_DIR "/server.crt",
                     ORV_TEST_PKI_DIR "/server.key"};
  Simulator not_loopback(*o);
  err = not_loopback.start();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("loopback"), std::string::npos);
}

}  // namespace
}  // namespace hsm_sim
