// Configuration validation: one table of cases over a valid base document.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "qyvd/daemon_conf.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using qyvtest::LogCapture;
using qyvtest::TempDir;

// Builds the valid document that a case changes. Each call parses the text again, so what one case
// erases or overwrites cannot reach the next. Optional keys such as "logfiles_location",
// "enable_3des_key_reuse", the keys ending in "_ms", and "listen_address" and "CApath" of
// "dualfactor" are left out, and "valid base" relies on that to see the defaults. Adding one here
// changes what that case checks. The weight key is spelled "sucess_rate_weight" because the reader
// looks for that spelling before "success_rate_weight".
json base_config() {
  return json::parse(R"({
    "ssl": {"certificate": "/etc/c.pem", "pkey": "/etc/k.pem", "CApath": "/etc/ca", "server_ssl": "yes",
            "server_ch_ssl_ciphers": "default"},
    "client": {"socket_type": "UNIXSOCKET", "CriticalAlertScript": "", "tcp_port": 1111, "workers": 4,
               "reconnect_attempts": 3, "reconnect_interval": 10, "zoneid": 2, "daemon_id": 7,
               "log_level": "INFO", "sslreneg": 0, "e2e_owner_crt_path": "/etc/owner.crt",
               "create_object_minimum_nodes": 2},
    "loadbalance": {"enable": "yes", "prefer_same_zone": "no", "sucess_rate_weight": 30,
                    "relative_idleness_weight": 70},
    "dualfactor": {"enable": "no", "port": 2225, "certificate": "/etc/df.pem", "pkey": "/etc/dfk.pem",
                   "dualfactor_ssl": "yes", "dualfactor_ch_ssl_ciphers": "default"},
    "server": {"hostname": "10.1.2.3", "port": 2223}
  })");
}

// One row of the table. Rows are filled by position, so the order of the fields is part of every
// row: a new field belongs at the end, with a default value, or the existing rows shift. The test
// needs either `raw` or a callable `mutate`; when `raw` is set, `mutate` is not called and may be
// null, as in "corrupt JSON".
struct ConfCase {
  const char* name;
  // Edits the parsed document in place before it is written out. Values can therefore be of a JSON
  // type or size that the target field cannot hold: the sslreneg case stores 4294967296, which is
  // 2^32 and would become 0, a value in range, if it were cut to 32 bits before the range check.
  std::function<void(json&)> mutate;
  // True when get_daemon_conf must return 0. An optional key with a bad value can still be true
  // here: the reader logs the value and keeps the default, as for "server_heartbeat_ms 0".
  bool ok;
  // Texts that must appear as whole log texts; "%F" stands for the configuration path.
  std::vector<std::string> texts;
  // Looks at the global `conf` after a read that should succeed, before the test releases it. It
  // is not run for rows with `ok` false, and may be left empty when the return value and the log
  // say enough.
  std::function<void()> check;
  const char* raw = nullptr;  // file content used instead of the JSON document
  bool no_errors = false;     // the read logs no ERR line at all
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfCase. Without it, a failing case would be printed as the raw bytes of the struct instead of
// its name.
void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.name; }

// Puts the real path in place of each "%F", since the temporary directory is known only when a
// case runs. With the file "/tmp/a/daemon.cfg", "missing from %F\n" becomes "missing from
// /tmp/a/daemon.cfg\n". The search starts again at the front after each replacement, so `file`
// must not contain "%F" itself. Text without the mark comes back unchanged.
std::string subst(std::string s, const std::string& file) {
  for (size_t p; (p = s.find("%F")) != std::string::npos;) s.replace(p, 2, file);
  return s;
}

// 300 characters, above the limit of 256 for logfiles_location. That key is optional, so its case
// expects a logged complaint and an empty location, not a failed read.
const std::string kLong(300, 'x');

std::vector<ConfCase> cases() {
  return {
      {"valid base", [](json&) {}, true, {},
       [] {
         // Values given in the document arrive unchanged; the checks further down turn to values
         // the reader works out or supplies itself.
         EXPECT_STREQ(conf.c_ssl.certificate, "/etc/c.pem");
         EXPECT_TRUE(conf.c_ssl.server_ssl);
         EXPECT_EQ(conf.c_gen.workers, 4);
         EXPECT_EQ(conf.c_gen.tcp_port, 1111);
         // The level name is stored as a number: ERROR is 1, INFO is 3 and DEBUG is 7. The base
         // document says INFO.
         EXPECT_EQ(conf.c_gen.log_level, 3);
         // The read also sets the process-wide log level, not just the field in `conf`. That is
         // why the test puts `log_level` back after each case.
         EXPECT_EQ(log_level, 3);
         EXPECT_EQ(conf.c_gen.daemon_id, 7);
         // Comes from create_object_minimum_nodes, which is 2 in the base document; the field has
         // a different name from its key. Without the key it would be 1.
         EXPECT_EQ(conf.c_gen.min_success_srv, 2);
         // From here to logfiles_location the document has no such keys, so these are the reader's
         // defaults. A changed default has to be changed here as well, and for the interval of 300
         // also in the log text expected by "every optional key absent".
         EXPECT_EQ(conf.c_gen.sdk_version_reporting_interval, 300);
         EXPECT_EQ(conf.c_gen.cluster_update_delay_ms, 5000);
         EXPECT_EQ(conf.c_gen.server_heartbeat_ms, 1000);
         EXPECT_EQ(conf.c_gen.server_idle_limit_ms, 3000);
         EXPECT_EQ(conf.c_gen.keepalive_interval_ms, 3000);
         EXPECT_EQ(conf.c_gen.keepalive_timeout_ms, 6000);
         EXPECT_EQ(conf.c_gen.worker_keepalive_interval_ms, 5000);
         EXPECT_EQ(conf.c_gen.worker_keepalive_timeout_ms, 11000);
         // Stays 0 although the document sets reconnect_interval to 10: the two keys fill separate
         // fields, and the one in milliseconds is not derived from the other.
         EXPECT_EQ(conf.c_gen.reconnect_interval_ms, 0);
         EXPECT_EQ(conf.c_gen.connections_per_event_thread, 0);
         EXPECT_FALSE(conf.c_gen.enable_3des_key_reuse);
         EXPECT_STREQ(conf.c_gen.logfiles_location, "");
         EXPECT_EQ(conf.c_lb.success_rate_weight, 30);
         EXPECT_EQ(conf.c_lb.relative_idleness_weight, 70);
         // With no listen_address the dual-factor listener is bound to loopback; a wider address
         // has to be configured explicitly.
         EXPECT_STREQ(conf.c_df.listen_address, "127.0.0.1");
         // The "dualfactor" block has no CApath of its own, so the one from "ssl" is taken over.
         // The case "dualfactor own CA path" shows that its own key wins.
         EXPECT_STREQ(conf.c_df.ca_path, "/etc/ca");
         // The count is asserted because the lines below index the list, and a failed read leaves
         // it at 0. ASSERT_EQ returns from this lambda only, so the test body still goes on to its
         // clean-up.
         ASSERT_EQ(conf.c_clust.zone_cnt, 1);
         EXPECT_EQ(conf.c_clust.nservers, 1);
         // The "server" block becomes a single zone holding a single server. The zone gets the id
         // -1, not the client's zoneid of 2.
         EXPECT_EQ(conf.c_clust.zone_list[0].zoneid, -1);
         ASSERT_EQ(conf.c_clust.zone_list[0].srv_cnt, 1);
         const srv_info& s = conf.c_clust.zone_list[0].srv_list[0];
         EXPECT_STREQ(s.hostname, "10.1.2.3");
         EXPECT_EQ(s.port, 2223);
         // The "server" block gives neither a node id nor a zone id, so both hold a value with all
         // 32 bits set.
         EXPECT_EQ(s.nodeid, 0xFFFFFFFFu);
         EXPECT_EQ(s.zoneid, 0xFFFFFFFFu);
         EXPECT_TRUE(s.enabled);
       }},
      // Integer ranges.
      {"workers 0", [](json& j) { j["client"]["workers"] = 0; }, false,
       {"Invalid value provided for \" workers in  client \" (range 1 - 32) \n",
        "Failed to read general info from cfg file\n"}},
      {"workers 33", [](json& j) { j["client"]["workers"] = 33; }, false,
       {"Invalid value provided for \" workers in  client \" (range 1 - 32) \n"}},
      {"workers 32", [](json& j) { j["client"]["workers"] = 32; }, true, {},
       [] { EXPECT_EQ(conf.c_gen.workers, 32); }},
      {"tcp_port 80", [](json& j) { j["client"]["tcp_port"] = 80; }, false,
       {"Invalid value provided for \" tcp_port in  client \" (range 1024 - 65535) \n"}},
      {"daemon_id 1025", [](json& j) { j["client"]["daemon_id"] = 1025; }, false,
       {"Invalid value provided for \" daemon_id in  client \" (range 0 - 1024) \n"}},
      {"reconnect_interval 0", [](json& j) { j["client"]["reconnect_interval"] = 0; }, false,
       {"Invalid value provided for \" reconnect_interval in  client \" (range 1 - 2147483647) \n"}},
      {"reconnect_attempts -1", [](json& j) { j["client"]["reconnect_attempts"] = -1; }, true, {},
       [] { EXPECT_EQ(conf.c_gen.reconnect_attempts, -1); }},
      {"reconnect_attempts -2", [](json& j) { j["client"]["reconnect_attempts"] = -2; }, false,
       {"Invalid value provided for \" reconnect_attempts in  client \" (range -1 - 2147483647) \n"}},
      {"zoneid -1", [](json& j) { j["client"]["zoneid"] = -1; }, false,
       {"Invalid value provided for \" zoneid in  client \" (range 0 - 2147483647) \n"}},
      {"sslreneg above int range", [](json& j) { j["client"]["sslreneg"] = 4294967296LL; }, false,
       {"Invalid value provided for \" sslreneg in  client \" (range 0 - 2147483647) \n"}},
      {"create_object_minimum_nodes 0", [](json& j) { j["client"]["create_object_minimum_nodes"] = 0; }, false,
       {"Invalid value provided for \" create_object_minimum_nodes in  client \" (range 1 - 32) \n"}},
      {"create_object_minimum_nodes 33", [](json& j) { j["client"]["create_object_minimum_nodes"] = 33; }, false,
       {"Invalid value provided for \" create_object_minimum_nodes in  client \" (range 1 - 32) \n"}},
      {"create_object_minimum_nodes absent", [](json& j) { j["client"].erase("create_object_minimum_nodes"); },
       true, {"Setting default value (1) for create_object_minimum_nodes\n"},
       [] { EXPECT_EQ(conf.c_gen.min_success_srv, 1); }, nullptr, true},
      {"every optional key absent",
       [](json& j) {
         // The base document has only the first of these four keys. Erasing a key that a JSON
         // object lacks does nothing, so the list can name all four and the case stays right if
         // the base document gains one of them.
         for (const char* k : {"create_object_minimum_nodes", "logfiles_location", "enable_3des_key_reuse",
                               "sdk_version_reporting_interval"})
           j["client"].erase(k);
         // Moves the weight to the other spelling with a new value: 40 instead of 30 shows that
         // the result came from success_rate_weight. One of the two spellings must be present, or
         // the read fails, as in "no success weight at all".
         j["loadbalance"].erase("sucess_rate_weight");
         j["loadbalance"]["success_rate_weight"] = 40;
       },
       true,
       {"Setting default value (1) for create_object_minimum_nodes\n",
        "logfiles_location is not set in client: critical-error files are written to the working directory\n",
        "enable_3des_key_reuse not configured, using default value (no)\n",
        "sdk_version_reporting_interval is not set in client: the default 300 is used\n",
        "tombstone_retry_ms is not set in client: the default 30000 is used\n",
        "sucess_rate_weight is not set in loadbalance: success_rate_weight is used\n"},
       [] {
         // Each missing key must give its default and its notice in the log, yet the row also sets
         // `no_errors`: falling back to a default is not logged as an error.
         EXPECT_EQ(conf.c_gen.min_success_srv, 1);
         EXPECT_STREQ(conf.c_gen.logfiles_location, "");
         EXPECT_FALSE(conf.c_gen.enable_3des_key_reuse);
         EXPECT_EQ(conf.c_lb.success_rate_weight, 40);
       },
       nullptr, true},
      {"relative_idleness_weight 101", [](json& j) { j["loadbalance"]["relative_idleness_weight"] = 101; }, false,
       {"Invalid value provided for \" relative_idleness_weight in  relative_idleness_weight \" (range 0 - 100) \n",
        "Failed to read loadbalance configuration\n"}},
      {"dualfactor port 70000", [](json& j) { j["dualfactor"]["port"] = 70000; }, false,
       {"Invalid value provided for \" port in  dualfactor \" (range 0 - 65535) \n",
        "Failed to read dualfactor configuration\n"}},
      {"server port -1", [](json& j) { j["server"]["port"] = -1; }, false,
       {"Invalid value provided for \" port in  server \" (range 0 - 65535) \n",
        "Failed to read server configuration\n"}},
      // JSON types.
      {"workers as text", [](json& j) { j["client"]["workers"] = "4"; }, false,
       {"Invalid value provided for \" workers in  client \" (range 1 - 32) \n"}},
      {"workers as double", [](json& j) { j["client"]["workers"] = 4.0; }, false,
       {"Invalid value provided for \" workers in  client \" (range 1 - 32) \n"}},
      {"workers null", [](json& j) { j["client"]["workers"] = nullptr; }, false,
       {"Invalid value provided for \" workers in  client \" (range 1 - 32) \n"}},
      {"tcp_port as text", [](json& j) { j["client"]["tcp_port"] = "1111"; }, false,
       {"Invalid value provided for \" tcp_port in  client \" (range 1024 - 65535) \n"}},
      {"certificate as number", [](json& j) { j["ssl"]["certificate"] = 5; }, false,
       {"Invalid value for key certificate\n", "Failed to read ssl info from cfg file\n"}},
      {"server_ssl JSON true", [](json& j) { j["ssl"]["server_ssl"] = true; }, false,
       {"Invalid value provided for \" server_ssl in  ssl \"  \n"}},
      {"server_ssl no", [](json& j) { j["ssl"]["server_ssl"] = "no"; }, true,
       {"*******Non-SSL connection to the qyv-servers is an Experimental*********\n"},
       [] { EXPECT_FALSE(conf.c_ssl.server_ssl); }},
      {"prefer_same_zone YES", [](json& j) { j["loadbalance"]["prefer_same_zone"] = "YES"; }, false,
       {"Invalid value provided for \" prefer_same_zone in  prefer_same_zone \"  \n"}},
      {"log_level lower case", [](json& j) { j["client"]["log_level"] = "info"; }, false,
       {"Invalid log level (log level should be ERROR/INFO/DEBUG)\n"}},
      {"log_level ERROR", [](json& j) { j["client"]["log_level"] = "ERROR"; }, true, {},
       [] { EXPECT_EQ(conf.c_gen.log_level, 1); }},
      {"log_level DEBUG", [](json& j) { j["client"]["log_level"] = "DEBUG"; }, true, {},
       [] { EXPECT_EQ(conf.c_gen.log_level, 7); }},
      // Text lengths.
      {"socket_type of 25 characters", [](json& j) { j["client"]["socket_type"] = std::string(25, 'S'); }, false,
       {" socket_type in  client should be less than 25 characters\n"}},
      // 24 characters pass the length check; a type other than the two is refused at start-up.
      {"socket_type of 24 characters", [](json& j) { j["client"]["socket_type"] = std::string(24, 'S'); }, false,
       {"Unsupported Listen socket type \"" + std::string(24, 'S') +
        "\": socket_type in client of %F is TCPSOCKET or UNIXSOCKET\n"}},
      {"socket_type TCPSOCKET", [](json& j) { j["client"]["socket_type"] = "TCPSOCKET"; }, true},
      {"certificate of 500 characters", [](json& j) { j["ssl"]["certificate"] = std::string(500, 'c'); }, false,
       {" certificate in  ssl should be less than 500 characters\n"}},
      {"ciphers of 99 characters", [](json& j) { j["ssl"]["server_ch_ssl_ciphers"] = std::string(99, 'c'); },
       true},
      {"server hostname of 128 characters", [](json& j) { j["server"]["hostname"] = std::string(128, 'h'); },
       false, {" hostname in  server should be less than 128 characters\n"}},
      {"server hostname with a NUL character",
       [](json& j) { j["server"]["hostname"] = std::string("127.0.0.1\0x", 11); }, false,
       {"Invalid value for key hostname: it holds a NUL character\n"}},
      // Required keys and blocks.
      {"certificate missing", [](json& j) { j["ssl"].erase("certificate"); }, false,
       {"The key tag  certificate  in  ssl is missing from %F\n"}},
      {"workers missing", [](json& j) { j["client"].erase("workers"); }, false,
       {"The key tag  \"workers\" in \"client\" is missing from %F\n"}},
      {"tcp_port missing", [](json& j) { j["client"].erase("tcp_port"); }, false,
       {"The key tag  tcp_port \" client \" is missing from %F\n"}},
      {"server_ssl missing", [](json& j) { j["ssl"].erase("server_ssl"); }, false,
       {"The key tag  server_ssl \" in  ssl \" is missing from %F\n"}},
      {"dualfactor pkey missing while disabled", [](json& j) { j["dualfactor"].erase("pkey"); }, false,
       {"The key tag  pkey  in  dualfactor is missing from %F\n"}},
      {"ssl block missing", [](json& j) { j.erase("ssl"); }, false,
       {" Key Tag ssl is missing in config file\n", "Failed to read ssl info from cfg file\n"}},
      {"client block missing", [](json& j) { j.erase("client"); }, false,
       {"Key tag is not found for server object\n"}},
      {"loadbalance block missing", [](json& j) { j.erase("loadbalance"); }, false,
       {" Key Tag loadbalance is missing in config file\n"}},
      {"dualfactor block missing", [](json& j) { j.erase("dualfactor"); }, false,
       {" Key Tag dualfactor is missing in config file\n"}},
      {"server block missing", [](json& j) { j.erase("server"); }, false,
       {" Key \"server\" is missing in config file\n"}},
      // Optional keys.
      {"logfiles_location too long", [](json& j) { j["client"]["logfiles_location"] = kLong; }, true,
       {" logfiles_location in  client should be less than 256 characters\n"},
       [] { EXPECT_STREQ(conf.c_gen.logfiles_location, ""); }},
      {"logfiles_location set", [](json& j) { j["client"]["logfiles_location"] = "/var/log/q"; }, true, {},
       [] { EXPECT_STREQ(conf.c_gen.logfiles_location, "/var/log/q"); }},
      {"enable_3des_key_reuse yes", [](json& j) { j["client"]["enable_3des_key_reuse"] = "yes"; }, true,
       {"3DES key reuse is enabled in client.\n"}, [] { EXPECT_TRUE(conf.c_gen.enable_3des_key_reuse); }},
      {"enable_3des_key_reuse other", [](json& j) { j["client"]["enable_3des_key_reuse"] = "on"; }, true,
       {"Invalid value provided for \" enable_3des_key_reuse in  client \"  \n",
        "enable_3des_key_reuse not configured, using default value (no)\n"},
       [] { EXPECT_FALSE(conf.c_gen.enable_3des_key_reuse); }},
      {"sdk_version_reporting_interval 0", [](json& j) { j["client"]["sdk_version_reporting_interval"] = 0; },
       true, {"Invalid value provided for \" sdk_version_reporting_interval in  client \" (range 1 - 2147483647) \n"},
       [] { EXPECT_EQ(conf.c_gen.sdk_version_reporting_interval, 300); }},
      {"sdk_version_reporting_interval 600", [](json& j) { j["client"]["sdk_version_reporting_interval"] = 600; },
       true, {}, [] { EXPECT_EQ(conf.c_gen.sdk_version_reporting_interval, 600); }},
      {"intervals in milliseconds", [](json& j) {
         // Zero is accepted for this delay, whereas server_heartbeat_ms starts at 1. The eight
         // values differ from each other and from their defaults, so a key stored in the wrong
         // field, or not read at all, makes a check fail.
         j["client"]["cluster_update_delay_ms"] = 0;
         j["client"]["server_heartbeat_ms"] = 100;
         j["client"]["server_idle_limit_ms"] = 300;
         j["client"]["keepalive_interval_ms"] = 200;
         j["client"]["keepalive_timeout_ms"] = 600;
         j["client"]["worker_keepalive_interval_ms"] = 250;
         j["client"]["worker_keepalive_timeout_ms"] = 900;
         j["client"]["reconnect_interval_ms"] = 50;
       },
       true, {},
       [] {
         // A result of 0 can only come from the document here, since the default is 5000; zero is
         // a real setting and not a sign that the key is unset.
         EXPECT_EQ(conf.c_gen.cluster_update_delay_ms, 0);
         EXPECT_EQ(conf.c_gen.server_heartbeat_ms, 100);
         EXPECT_EQ(conf.c_gen.server_idle_limit_ms, 300);
         EXPECT_EQ(conf.c_gen.keepalive_interval_ms, 200);
         EXPECT_EQ(conf.c_gen.keepalive_timeout_ms, 600);
         EXPECT_EQ(conf.c_gen.worker_keepalive_interval_ms, 250);
         EXPECT_EQ(conf.c_gen.worker_keepalive_timeout_ms, 900);
         EXPECT_EQ(conf.c_gen.reconnect_interval_ms, 50);
       }},
      {"server_heartbeat_ms 0", [](json& j) { j["client"]["server_heartbeat_ms"] = 0; }, true,
       {"Invalid value provided for \" server_heartbeat_ms in  client \" (range 1 - 86400000) \n"},
       [] { EXPECT_EQ(conf.c_gen.server_heartbeat_ms, 1000); }},
      {"keepalive_timeout_ms not a number", [](json& j) { j["client"]["keepalive_timeout_ms"] = "6s"; }, true,
       {"Invalid value provided for \" keepalive_timeout_ms in  client \" (range 1 - 86400000) \n"},
       [] { EXPECT_EQ(conf.c_gen.keepalive_timeout_ms, 6000); }},
      // Placement of application connections: optional; a bad value fails the configuration.
      {"connections_per_event_thread 8", [](json& j) { j["client"]["connections_per_event_thread"] = 8; }, true,
       {}, [] { EXPECT_EQ(conf.c_gen.connections_per_event_thread, 8); }},
      {"connections_per_event_thread 65535", [](json& j) { j["client"]["connections_per_event_thread"] = 65535; },
       true, {}, [] { EXPECT_EQ(conf.c_gen.connections_per_event_thread, 65535); }},
      {"connections_per_event_thread -1", [](json& j) { j["client"]["connections_per_event_thread"] = -1; }, false,
       {"Invalid value provided for \" connections_per_event_thread in  client \" (range 0 - 65535) \n",
        "Failed to read general info from cfg file\n"}},
      {"connections_per_event_thread 65536", [](json& j) { j["client"]["connections_per_event_thread"] = 65536; },
       false, {"Invalid value provided for \" connections_per_event_thread in  client \" (range 0 - 65535) \n"}},
      {"connections_per_event_thread not a number",
       [](json& j) { j["client"]["connections_per_event_thread"] = "8"; }, false,
       {"Invalid value provided for \" connections_per_event_thread in  client \" (range 0 - 65535) \n"}},
      {"CriticalAlertScript missing file", [](json& j) { j["client"]["CriticalAlertScript"] = "/nonexistent/alert.sh"; },
       false, {"Failed to access critical alert script /nonexistent/alert.sh: No such file or directory\n"}},
      {"only success_rate_weight", [](json& j) {
         // Leaves only the second spelling. The row sets `no_errors`, so using it must not put an
         // error line in the log.
         j["loadbalance"].erase("sucess_rate_weight");
         j["loadbalance"]["success_rate_weight"] = 50;
       },
       true, {"sucess_rate_weight is not set in loadbalance: success_rate_weight is used\n"},
       [] { EXPECT_EQ(conf.c_lb.success_rate_weight, 50); }, nullptr, true},
      {"sucess 500 falls back to success 20", [](json& j) {
         // 500 is outside 0 - 100, so the first spelling is logged as invalid and the second
         // supplies 20. The read still succeeds, unlike one with a bad relative_idleness_weight,
         // which has no second key to turn to.
         j["loadbalance"]["sucess_rate_weight"] = 500;
         j["loadbalance"]["success_rate_weight"] = 20;
       },
       true, {"Invalid value provided for \" sucess_rate_weight in  sucess_rate_weight \" (range 0 - 100) \n"},
       [] { EXPECT_EQ(conf.c_lb.success_rate_weight, 20); }},
      {"no success weight at all", [](json& j) { j["loadbalance"].erase("sucess_rate_weight"); }, false,
       {"The key tag  success_rate_weight \" success_rate_weight \" is missing from %F\n",
        "Failed to read loadbalance configuration\n"}},
      {"dualfactor listen address widened", [](json& j) { j["dualfactor"]["listen_address"] = "0.0.0.0"; }, true,
       {}, [] { EXPECT_STREQ(conf.c_df.listen_address, "0.0.0.0"); }},
      {"dualfactor listen address not IPv4", [](json& j) { j["dualfactor"]["listen_address"] = "anywhere"; },
       false, {"Invalid value provided for \" listen_address in  dualfactor \"  \n"}},
      {"dualfactor own CA path", [](json& j) { j["dualfactor"]["CApath"] = "/etc/dfca"; }, true, {},
       [] { EXPECT_STREQ(conf.c_df.ca_path, "/etc/dfca"); }},
      // Server address.
      {"server hostname localhost", [](json& j) { j["server"]["hostname"] = "localhost"; }, true,
       {"Resolved localhost to 127.0.0.1\n"},
       [] { EXPECT_STREQ(conf.c_clust.zone_list[0].srv_list[0].hostname, "127.0.0.1"); }},
      {"server hostname empty", [](json& j) { j["server"]["hostname"] = ""; }, false,
       {"Invalid hostname in the config file: \"\" (\"hostname\" of \"server\" in %F)\n"}},
      // Whole file.
      {"corrupt JSON", nullptr, false,
       {"The JSON format of the file %F is got corrupted. Line 1, column 10: unexpected end of data\n"}, nullptr,
       "{\"ssl\": {"},
  };
}

// Holds no state; it only ties the parameter type to the test below. What cases share is the
// global `conf` and `log_level`, which the test body resets itself.
class ConfTable : public ::testing::TestWithParam<ConfCase> {};

// Runs one row from start to finish: write the file, read it, compare the result and the log,
// check the stored values, then clean up. The checks are EXPECT and not ASSERT, because an early
// return would skip the clean-up and leave this row's values in the globals for the next.
TEST_P(ConfTable, ValidatesWithExactMessages) {
  const ConfCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("daemon.cfg");
  // Raw text goes to the file untouched, as a document that does not parse cannot be built through
  // the JSON type.
  if (c.raw != nullptr) {
    qyvtest::write_file(path, c.raw);
  } else {
    json j = base_config();
    c.mutate(j);
    qyvtest::write_file(path, j.dump(2));
  }
  // Starts just before the read, so the captured lines belong to this case's read, and it must
  // exist before the call for the messages to be seen.
  LogCapture log;
  int rc = get_daemon_conf(path.c_str());
  // Any result other than 0 counts as a refusal. The captured log is added to the failure message,
  // since it usually tells which key was turned down.
  EXPECT_EQ(rc == 0, c.ok) << log.all();
  // Each listed text must be present, but further lines are allowed; a row need not list
  // everything its read logs.
  for (const auto& t : c.texts) {
    EXPECT_TRUE(log.has_text(subst(t, path))) << "missing: " << subst(t, path) << "\n" << log.all();
  }
  // Depends on the expected outcome, not on `rc`: after a read that failed unexpectedly the check
  // still runs and sees what is left in `conf`.
  if (c.ok && c.check) c.check();
  // The spaces and colon belong to the level mark within a log line, so the letters ERR inside a
  // message or a path do not count.
  if (c.no_errors) { EXPECT_FALSE(log.contains(" ERR: ")) << log.all(); }
  if (!c.ok) {
    EXPECT_EQ(conf.c_clust.zone_cnt, 0);  // nothing of a failed read is kept
  }
  // `conf` is global and outlives the case, so its contents are released here after a refused read
  // as well as after a good one, and only once the checks above have finished with them.
  del_daemon_conf(&conf);
  // Undoes the level the read may have set. After "log_level ERROR", for example, the level would
  // otherwise stay at 1 for the tests that follow in the same process.
  log_level = 7;
}

// Makes one test per row, so a single case can be selected by name, such as
// Daemon/ConfTable.ValidatesWithExactMessages/workers_0.
INSTANTIATE_TEST_SUITE_P(Daemon, ConfTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ConfCase>& pinfo) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and the names must be unique. Two rows whose names
                           // differ only in punctuation would collide.
                           std::string n = pinfo.param.name;
                           // "reconnect_attempts -1" becomes "reconnect_attempts__1", as the space
                           // and the minus sign each turn into an underscore. The cast to unsigned
                           // char is needed because isalnum is undefined for negative values,
                           // which a plain char can hold.
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Both paths are refused with -1 and a message of their own, which tells these refusals apart from
// a file that cannot be opened.
TEST(ConfPath, NullAndOverlongPathsAreRefused) {
  LogCapture log;
  EXPECT_EQ(get_daemon_conf(nullptr), -1);
  EXPECT_TRUE(log.has_text("cfg_file is NULL\n"));
  // 500 is the shortest length refused, since a name has to be shorter than 500 characters. The
  // message repeats the whole name, so the expected text is built from the same string.
  std::string longp(500, 'p');
  EXPECT_EQ(get_daemon_conf(longp.c_str()), -1);
  EXPECT_TRUE(log.has_text("Size of the config file name " + longp + " should be less than 500 characters\n"));
}

// Calls the two number readers directly with a lower limit of 5 and an upper limit of 1, a range
// that no value can meet. Such a call returns -1 and logs that the input is invalid.
TEST(ConfReaders, MinimumAboveMaximumIsRefused) {
  LogCapture log;
  // Stays null: the calls are meant to be refused for their limits, so no document is needed.
  json_object* obj = nullptr;
  int v = 0;
  uint16_t u = 0;
  EXPECT_EQ(cfg_readint(obj, "k", &v, 5, 1, "c", "f"), -1);
  EXPECT_EQ(cfg_readushort(obj, "k", &u, 5, 1, "c"), -1);
  EXPECT_TRUE(log.has_text("Invalid input.\n"));
}

}  // namespace
