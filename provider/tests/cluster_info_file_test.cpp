// The cluster-information file: its exact document, its replacement on disk, its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvelant/cluster/cluster_info_file.h"
#include "orvelant/cluster/hsm_info.h"

namespace orvelant::cluster {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orv-clusterinfo-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const std::vector<ClusterInfoServer> kServers = {
    {"10.0.0.2", 2223, 2, 5, true},
    {"hsm-a.example", 2223, 1, 1, true},
    {"hsm-b.example", 2224, 1, 2, false},
};

constexpr std::string_view kDocument = R"({
  "servers": {
    "zones": [
      {
        "Zoneid": 1,
        "server_list": [
          {
            "enabled": "yes",
            "hostname": "hsm-a.example",
            "nodeid": 1,
            "port": 2223
          },
          {
            "enabled": "no",
            "hostname": "hsm-b.example",
            "nodeid": 2,
            "port": 2224
          }
        ]
      },
      {
        "Zoneid": 2,
        "server_list": [
          {
            "enabled": "yes",
            "hostname": "10.0.0.2",
            "nodeid": 5,
            "port": 2223
          }
        ]
      }
    ]
  },
  "version": 7
})";

TEST(ClusterInfoFileTest, WritesThePrettyDocument) {
  TempDir dir;
  const std::string path = dir.path + "/cluster.json";
  ASSERT_TRUE(save_cluster_info_to_file(path, 7, kServers));
  EXPECT_EQ(read(path), kDocument);

  // Replaced whole; nothing else is left in the directory.
  ASSERT_TRUE(save_cluster_info_to_file(path, 8, std::span(kServers).first(0)));
  EXPECT_EQ(read(path), "{\n  \"servers\": {\n    \"zones\": []\n  },\n  \"version\": 8\n}");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
  // Readable by others as a file created in place would be (the umask decides).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ClusterInfoFileTest, HostNamesAreEscaped) {
  const std::vector<ClusterInfoServer> odd = {{"a\"b\\c\n", 1, 0, 0, true}};
  auto doc = cluster_info_document(1, odd);
  ASSERT_TRUE(doc);
  auto text = render_cluster_info(*doc);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("hostname": "a\"b\\c\n")"), std::string::npos) << *text;
  const std::vector<ClusterInfoServer> bad = {{"\xff", 1, 0, 0, true}};
  auto bad_text = render_cluster_info(*cluster_info_document(1, bad));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().display().rfind("Error serializing to JSON: ", 0), 0u);
}

TEST(ClusterInfoFileTest, MissingIdsAndUnwritablePaths) {
  std::vector<ClusterInfoServer> servers = kServers;
  servers[1].node_id.reset();
  servers[2].zone_id.reset();
  auto doc = cluster_info_document(1, servers);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().display(), "HSM does not have a node ID yet.");  // the earlier HSM
  servers[1].node_id = 1;
  EXPECT_EQ(cluster_info_document(1, servers).error().display(),
            "HSM does not have zone id set yet.");

  TempDir dir;
  const std::string path = dir.path + "/missing/cluster.json";
  auto saved = save_cluster_info_to_file(path, 7, kServers);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "Failed to save to " + path + " due to: No such file or directory");
  // A directory in the file's place: the old content stays where it was.
  const std::string taken = dir.path + "/taken";
  std::filesystem::create_directory(taken);
  std::ofstream(taken + "/keep") << "x";
  ASSERT_FALSE(save_cluster_info_to_file(taken, 7, kServers));
  EXPECT_EQ(read(taken + "/keep"), "x");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace
// An HSM whose ids are learnt later (the server a cluster-information message came from, during
// its start-up) tells a waiter when both are known, once, with their values; every copy shares
// them.
TEST(ClusterInfoFileTest, IdsKnownLaterAreHandedToTheirWaiter) {
  cluster::HsmInfo info("10.0.0.1", 2223, std::nullopt, std::nullopt, true);
  const cluster::HsmInfo copy = info;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  copy.when_ids_known([&](uint32_t zone, uint32_t node) { seen.emplace_back(zone, node); });
  EXPECT_TRUE(seen.empty());
  info.update_node_id(7);
  EXPECT_TRUE(seen.empty()) << "the zone is still unknown";
  info.update_zone_id(3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(3u, 7u));
  info.update_zone_id(4);
  EXPECT_EQ(seen.size(), 1u) << "a waiter runs once";
  // Known ids: at once.
  copy.when_ids_known([&](uint32_t zone, uint32_t node) { seen.emplace_back(zone, node); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(4u, 7u));
}

}  // namespace orvelant::cluster
