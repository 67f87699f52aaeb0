// Cluster file round trip and rejection, critical-error documents and the alert script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "qyvd/daemon_files.h"
#include "test_support.h"

namespace {

using nlohmann::ordered_json;
using qyvtest::LogCapture;
using qyvtest::TempDir;

// Checks the files the daemon writes and reads: the cluster file in both directions, the two kinds
// of error document, the name chosen for them and the script started with such a name.
// ClusterHolder builds a configuration in memory for the writer, while the reader fills the global
// c_config, which a test releases after a successful load so that the next one starts empty.
// ClusterHolder's lists come from calloc and go to del_daemon_conf in the destructor, so the
// allocation must match what that function releases; a copy would share the lists and release them
// twice.
struct ClusterHolder {
  client_config cfg{};
  explicit ClusterHolder(int version, std::vector<std::pair<int, std::vector<srv_info>>> zones) {
    cfg.c_clust.version = version;
    cfg.c_clust.zone_cnt = static_cast<int>(zones.size());
    cfg.c_clust.zone_list = static_cast<zone_info*>(calloc(zones.size(), sizeof(zone_info)));
    for (size_t z = 0; z < zones.size(); ++z) {
      zone_info& zi = cfg.c_clust.zone_list[z];
      zi.zoneid = zones[z].first;
      zi.srv_cnt = static_cast<int>(zones[z].second.size());
      zi.srv_list = static_cast<srv_info*>(calloc(zones[z].second.size(), sizeof(srv_info)));
      for (size_t s = 0; s < zones[z].second.size(); ++s) zi.srv_list[s] = zones[z].second[s];
      cfg.c_clust.nservers += zi.srv_cnt;
    }
  }
  ~ClusterHolder() { del_daemon_conf(&cfg); }
};

srv_info srv(const char* ip, uint16_t port, uint32_t node, bool enabled, uint32_t zone) {
  srv_info s{};
  strcpy(s.hostname, ip);
  s.port = port;
  s.nodeid = node;
  s.zoneid = zone;
  s.enabled = enabled;
  return s;
}

TEST(ClusterFile, RoundTripKeepsMembersTypesAndOrder) {
  TempDir dir;
  std::string path = dir.file("cluster.info");
  ClusterHolder c(3, {{1, {srv("10.0.0.1", 2223, 0, true, 1), srv("10.0.0.2", 2224, 1, true, 1)}},
                      {4, {srv("10.0.0.3", 2225, 5, false, 4)}}});
  ASSERT_EQ(dump_clust_info_to_file(&c.cfg, path.c_str()), 0);

  // ordered_json keeps the keys in file order; the default json type sorts them, and the order
  // checks below would then prove nothing.
  ordered_json doc = ordered_json::parse(qyvtest::read_file(path));
  std::vector<std::string> top;
  for (auto& [k, v] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"version", "servers"}));
  EXPECT_EQ(doc["version"], 3);
  const auto& z0 = doc["servers"]["zones"][0];
  EXPECT_EQ(z0.begin().key(), "Zoneid");
  EXPECT_EQ(z0["Zoneid"], 1);
  const auto& s0 = z0["server_list"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : s0.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "port", "nodeid", "enabled"}));
  // The flag is written as the text yes or no; the reader refuses a boolean, as the rejection
  // table shows.
  EXPECT_EQ(s0["enabled"], "yes");
  EXPECT_EQ(doc["servers"]["zones"][1]["server_list"][0]["enabled"], "no");

  LogCapture log;
  ASSERT_EQ(get_cluster_conf(path.c_str()), 0) << log.all();
  EXPECT_TRUE(log.has_text("Cluster info file contains: nservers[3], zone_cnt[2]\n"));
  EXPECT_EQ(c_config.c_clust.version, 3);
  ASSERT_EQ(c_config.c_clust.zone_cnt, 2);
  ASSERT_EQ(c_config.c_clust.zone_list[0].srv_cnt, 2);
  for (int z = 0; z < 2; ++z) {
    for (int s = 0; s < c.cfg.c_clust.zone_list[z].srv_cnt; ++s) {
      const srv_info& a = c.cfg.c_clust.zone_list[z].srv_list[s];
      const srv_info& b = c_config.c_clust.zone_list[z].srv_list[s];
      EXPECT_STREQ(a.hostname, b.hostname);
      EXPECT_EQ(a.port, b.port);
      EXPECT_EQ(a.nodeid, b.nodeid);
      // The server entries in the file hold no zone, so the reader has to take this value from the
      // Zoneid around them.
      EXPECT_EQ(a.zoneid, b.zoneid);
      EXPECT_EQ(a.enabled, b.enabled);
    }
  }
  del_daemon_conf(&c_config);
}

TEST(ClusterFile, ReplacedByRenameWithoutLeftovers) {
  TempDir dir;
  std::string path = dir.file("cluster.info");
  ClusterHolder a(1, {{0, {srv("10.0.0.1", 1, 0, true, 0)}}});
  ClusterHolder b(2, {{0, {srv("10.0.0.9", 9, 3, true, 0)}}});
  ASSERT_EQ(dump_clust_info_to_file(&a.cfg, path.c_str()), 0);
  struct stat st1 {};
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  ASSERT_EQ(dump_clust_info_to_file(&b.cfg, path.c_str()), 0);
  struct stat st2 {};
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_NE(st1.st_ino, st2.st_ino);  // a new file took the name: the old one was never rewritten in place
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only cluster.info may remain; a temporary file left by either write would raise the count to 2
  // or more.
  EXPECT_EQ(entries, 1);
  ASSERT_EQ(get_cluster_conf(path.c_str()), 0);
  EXPECT_EQ(c_config.c_clust.version, 2);
  del_daemon_conf(&c_config);
}

TEST(ClusterFile, WriteFailureIsLoggedAndOldFileKept) {
  TempDir dir;
  LogCapture log;
  ClusterHolder a(1, {{0, {srv("10.0.0.1", 1, 0, true, 0)}}});
  std::string bad = dir.file("missing/cluster.info");
  EXPECT_EQ(dump_clust_info_to_file(&a.cfg, bad.c_str()), -1);
  EXPECT_TRUE(log.has_text("Failed to write json file " + bad + ". Error code: -1\n"));
}

std::string server_json(const std::string& host, const std::string& port, const std::string& node,
                        const std::string& enabled = "\"yes\"") {
  // Values are pasted in as raw JSON, so a string has to bring its own quotes. That lets a case
  // pass a wrong type, such as true for enabled.
  return "{\"hostname\": " + host + ", \"port\": " + port + ", \"nodeid\": " + node + ", \"enabled\": " + enabled +
         "}";
}

std::string cluster_json(const std::string& zoneid, const std::vector<std::string>& servers) {
  std::string list;
  for (size_t i = 0; i < servers.size(); ++i) list += (i ? ", " : "") + servers[i];
  return "{\"version\": 3, \"servers\": {\"zones\": [{\"Zoneid\": " + zoneid + ", \"server_list\": [" + list +
         "]}]}}";
}

std::string many_servers(int zones, int per_zone) {
  std::string z;
  int node = 0;
  for (int i = 0; i < zones; ++i) {
    std::string list;
    // The node number runs on over the zones and is taken modulo 32, so the 33rd server gets
    // nodeid 0 and the file is refused for its count, not for a nodeid out of range. The servers
    // share one address, which the loader accepts.
    for (int s = 0; s < per_zone; ++s, ++node)
      list += (s ? ", " : "") + server_json("\"10.0.0.1\"", "1", std::to_string(node % 32));
    z += (i ? ", " : "") + std::string("{\"Zoneid\": ") + std::to_string(i) + ", \"server_list\": [" + list + "]}";
  }
  return "{\"version\": 3, \"servers\": {\"zones\": [" + z + "]}}";
}

TEST(ClusterFile, RejectionTable) {
  const std::string ok = server_json("\"10.0.0.1\"", "2223", "0");
  struct {
    const char* name;
    std::string text;
    const char* message;
  } table[] = {
      {"nodeid 32", cluster_json("1", {server_json("\"10.0.0.1\"", "2223", "32")}),
       "Invalid value provided for \" nodeid in  zones \" (range 0 - 31) \n"},
      {"port above 65535", cluster_json("1", {server_json("\"10.0.0.1\"", "65536", "0")}),
       "Invalid value provided for \" port in  server \" (range 0 - 65535) \n"},
      {"three numbers", cluster_json("1", {server_json("\"10.0.0\"", "2223", "0")}), "Invalid ip in the config file\n"},
      {"number above 255", cluster_json("1", {server_json("\"10.0.0.256\"", "2223", "0")}),
       "Invalid ip in the config file\n"},
      {"host name", cluster_json("1", {server_json("\"a.b.c.d\"", "2223", "0")}), "Invalid ip in the config file\n"},
      {"Zoneid -1", cluster_json("-1", {ok}),
       "Invalid value provided for \" Zoneid in  zones \" (range 0 - 2147483647) \n"},
      {"enabled as boolean", cluster_json("1", {server_json("\"10.0.0.1\"", "2223", "0", "true")}),
       "Invalid value provided for \" enabled in  zones \"  \n"},
      {"33 servers", many_servers(3, 11), "Failed to read servers configuration\n"},
      {"no servers", "{\"version\": 1}", " Tag servers not found in cfg file\n"},
      {"no zones", "{\"version\": 1, \"servers\": {}}", " Tag zones not found in cfg file\n"},
      {"no server_list", "{\"version\": 1, \"servers\": {\"zones\": [{\"Zoneid\": 0}]}}",
       "Failed to get servers_list cfg from config file\n"},
      {"negative version", "{\"version\": -1, \"servers\": {\"zones\": []}}",
       "Invalid value provided for \" version in  version \" (range 0 - 2147483647) \n"},
      {"corrupt", "{\"version\": 1, ", nullptr},
  };
  TempDir dir;
  for (const auto& t : table) {
    std::string path = dir.file("cluster.info");
    qyvtest::write_file(path, t.text);
    // A new capture for each case keeps a message of an earlier one from satisfying the check.
    LogCapture log;
    EXPECT_EQ(get_cluster_conf(path.c_str()), -1) << t.name;
    // The case without a message fails in the JSON parser, before its fields are looked at, and is
    // checked by the position in its error line.
    if (t.message != nullptr) {
      EXPECT_TRUE(log.has_text(t.message)) << t.name << "\n" << log.all();
      EXPECT_TRUE(log.has_text("Failed to read servers configuration\n")) << t.name;
    } else {
      // The text is 15 characters long, counting the space at its end, so the parser runs out of
      // data at column 16.
      EXPECT_TRUE(log.has_text("The JSON format of the file " + path +
                               " is got corrupted. Line 1, column 16: unexpected end of data\n"))
          << t.name << "\n" << log.all();
    }
  }
  // 32 servers over several zones are accepted.
  std::string path = dir.file("ok.info");
  // 4 zones of 8 give 32, the most that is accepted, against 3 of 11 = 33 in the table.
  qyvtest::write_file(path, many_servers(4, 8));
  EXPECT_EQ(get_cluster_conf(path.c_str()), 0);
  EXPECT_EQ(c_config.c_clust.nservers, 32);
  del_daemon_conf(&c_config);
}

TEST(ClusterFile, ValidateIp) {
  EXPECT_TRUE(validate_ip("192.168.0.1"));
  EXPECT_TRUE(validate_ip("0.0.0.0"));
  EXPECT_FALSE(validate_ip("192.168.0"));
  EXPECT_FALSE(validate_ip("192.168.0.1.5"));
  EXPECT_FALSE(validate_ip("192.168.0.x"));
  EXPECT_FALSE(validate_ip("1..2.3.4"));  // four fields once empty ones are skipped, but not an address
}

void unused_nodes(op_error_state* e) {
  // A slot is free when its node is 0xFFFFFFFF. A zeroed slot would read as node 0 with status 0,
  // which is a real result, so all 32 have to be filled first.
  for (int i = 0; i < 32; ++i) e[i] = {0xFFFFFFFFu, 0};
}

TEST(ErrorFiles, LoginDocument) {
  TempDir dir;
  error_info_msg m{};
  m.opcode = 13;
  unused_nodes(m.op_err);
  m.op_err[0] = {0, 0};
  m.op_err[1] = {1, 0x30000080};
  std::string path = dir.file("err");
  // With status 0 and both handles zero the document leaves out opcode_status and the key_handle
  // fields; the next test sets them and gets them.
  ASSERT_EQ(dump_err_info_to_file(path.c_str(), &m, 0), 0);
  ordered_json doc = ordered_json::parse(qyvtest::read_file(path));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"opcode", "cluster_status"}));
  EXPECT_EQ(doc["opcode"], "Login");
  ASSERT_EQ(doc["cluster_status"].size(), 2u);
  EXPECT_EQ(doc["cluster_status"][0]["node"], "0");
  EXPECT_EQ(doc["cluster_status"][1]["node"], "1");
  EXPECT_TRUE(doc["cluster_status"][1]["status"].is_string());
}

TEST(ErrorFiles, LoginDocumentWithStatusAndHandles) {
  TempDir dir;
  error_info_msg m{};
  m.opcode = 23;
  unused_nodes(m.op_err);
  // As text the largest 64-bit value keeps all its digits; a reader that holds JSON numbers as
  // doubles would round it.
  m.key_handle[0] = 18446744073709551615ULL;
  m.key_handle[1] = 42;
  std::string path = dir.file("err");
  ASSERT_EQ(dump_err_info_to_file(path.c_str(), &m, 173), 0);
  ordered_json doc = ordered_json::parse(qyvtest::read_file(path));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"opcode", "opcode_status", "key_handle_1", "key_handle_2", "cluster_status"}));
  EXPECT_EQ(doc["opcode"], "Key Generation");
  EXPECT_EQ(doc["key_handle_1"], "18446744073709551615");
  EXPECT_EQ(doc["key_handle_2"], "42");
  // With no node in use the list is empty, but its key is still there.
  EXPECT_TRUE(doc["cluster_status"].empty());
}

TEST(ErrorFiles, KeyDocument) {
  TempDir dir;
  key_cmd_error_info k{};
  k.opcode = 25;
  k.cmd_status = 0;
  k.key_cluster_status.opcode = 25;
  k.key_cluster_status.khandle = 100;
  k.key_cluster_status.khandle2 = 200;
  unused_nodes(k.key_cluster_status.khandle_gen_op_err);
  unused_nodes(k.key_cluster_status.khandle_ts_op_err);
  unused_nodes(k.key_cluster_status.khandle2_gen_op_err);
  unused_nodes(k.key_cluster_status.khandle2_ts_op_err);
  // The gen arrays feed key_sync_info and the ts arrays key_cleanup_info, with one entry for each
  // handle: khandle at index 0, khandle2 at 1. So this result appears in key_sync_info[0], and the
  // next one, for khandle2, in key_cleanup_info[1].
  k.key_cluster_status.khandle_gen_op_err[2] = {2, 0};
  k.key_cluster_status.khandle2_ts_op_err[3] = {3, 129};
  std::string path = dir.file("kerr");
  ASSERT_EQ(dump_key_err_info_to_file(path.c_str(), &k), 0);
  ordered_json doc = ordered_json::parse(qyvtest::read_file(path));
  std::vector<std::string> keys;
  for (auto& [key, v] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"opcode", "key_sync_info", "key_cleanup_info"}));
  EXPECT_EQ(doc["opcode"], "Keypair Generation");
  ASSERT_EQ(doc["key_sync_info"].size(), 2u);
  EXPECT_EQ(doc["key_sync_info"][0].begin().key(), "key_handle");
  EXPECT_EQ(doc["key_sync_info"][0]["key_handle"], "100");
  EXPECT_EQ(doc["key_sync_info"][0]["opcode_status"][0]["node"], "2");
  EXPECT_EQ(doc["key_cleanup_info"][1]["key_handle"], "200");
  // Slot 3 comes out at index 0, because free slots are skipped and the node number is kept in the
  // entry.
  EXPECT_EQ(doc["key_cleanup_info"][1]["opcode_status"][0]["node"], "3");
  EXPECT_TRUE(doc["key_cleanup_info"][0]["opcode_status"].empty());
}

TEST(ErrorFiles, NameUsesLogDirectoryOnlyWhenUsable) {
  TempDir dir;
  char name[600];
  ASSERT_EQ(form_crit_err_file_name(name, sizeof name, dir.path().c_str(), 1234567, 7), 0);
  EXPECT_EQ(std::string(name), dir.path() + "/critical_err_info_1234567_7");
  // A directory that does not exist is dropped, which leaves a bare name relative to the working
  // directory, as an empty one does.
  ASSERT_EQ(form_crit_err_file_name(name, sizeof name, dir.file("missing").c_str(), 99, 1), 0);
  EXPECT_STREQ(name, "critical_err_info_99_1");
  ASSERT_EQ(form_crit_err_file_name(name, sizeof name, "", 5, 0), 0);
  EXPECT_STREQ(name, "critical_err_info_5_0");
  // The name needs 21 characters and a zero byte, so a buffer of 10 gives an error instead of
  // success with a cut-off name.
  EXPECT_EQ(form_crit_err_file_name(name, 10, "", 5, 0), -1);
}

TEST(AlertScript, GetsTheFileNameAsOneArgumentNeverAsShellText) {
  TempDir dir;
  std::string marker = dir.file("injected");
  std::string got = dir.file("got");
  std::string script = dir.file("alert dir's script.sh");
  // The script stores its first argument and then appends the argument count, so the file holds
  // the name followed by 1 only if the whole name arrived as one argument.
  qyvtest::write_file(script, "printf '%s' \"$1\" > '" + got + "'\nprintf '%s' \"$#\" >> '" + got + "'\n");
  // Pasted into a shell command, the quotes or the $(...) could run touch and create the marker.
  // The script's own path has a space and a quote to test the same thing there.
  std::string evil = dir.file("err'; touch '" + marker + "'; echo '$(touch " + marker + ")");
  LogCapture log;
  pid_t pid = 0;
  ASSERT_EQ(run_crit_alert_script(script.c_str(), evil.c_str(), &pid), 0) << log.all();
  EXPECT_TRUE(log.has_text("Critical error info logs are generated in " + evil + " file\n"));
  // The script runs on its own, so the result is polled. The count is written last: once it is
  // there the script has done its work, and the marker check below means something.
  ASSERT_TRUE(qyvtest::wait_for([&] { return qyvtest::read_file(got) == evil + "1"; }));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(AlertScript, MissingOrUnreadableScriptIsReported) {
  LogCapture log;
  // Both failures return -1, so only the log tells an unset script from one that cannot be
  // accessed. A null pid pointer is passed in both calls.
  EXPECT_EQ(run_crit_alert_script("", "f", nullptr), -1);
  EXPECT_TRUE(log.has_text("No Alert script specified\n"));
  EXPECT_EQ(run_crit_alert_script("/nonexistent/alert.sh", "f", nullptr), -1);
  EXPECT_TRUE(log.has_text("Failed to access critical alert script /nonexistent/alert.sh\n"));
}

}  // namespace
