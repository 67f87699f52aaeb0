// Cluster-information messages from a server: length and count checks, version order, and the
// zones rebuilt from the message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon_srv.h"
#include "orv/wire.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_main.h"
#include "test_support.h"

namespace {

// One server as a message lists it. The sender is never an entry, since the handler takes it from
// its own argument.
struct Entry {
  std::string host;
  uint16_t port;
  uint32_t node, zone;
  bool enabled;
};

// The header is 24 bytes (version, count, 16 zeros) and each entry 148, so two entries make 320
// bytes. The count is written as given, not taken from the entries, which lets a test declare more
// servers than the bytes hold.
std::vector<uint8_t> message(int32_t version, int32_t nservers, const std::vector<Entry>& entries,
                             bool terminate = true) {
  std::vector<uint8_t> b;
  orv::WireWriter w(b);
  w.u32le(static_cast<uint32_t>(version)).u32le(static_cast<uint32_t>(nservers)).zeros(16);
  for (const auto& e : entries) {
    // The host field is a fixed 128 bytes. Filling it with 'x' leaves no NUL anywhere in it, while
    // zeros end the name right after the copied text. A host longer than 128 would overrun the
    // copy.
    std::vector<uint8_t> host(128, terminate ? 0 : 'x');
    std::memcpy(host.data(), e.host.data(), e.host.size());
    w.bytes(host).u16le(e.port).zeros(2).u32le(e.node).u32le(e.zone).u8(e.enabled ? 1 : 0).zeros(3).u32le(0);
  }
  return b;
}

class ClusterInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // An accepted message writes this file, so the global path must point into the test's own
    // directory before the handler runs.
    snprintf(cluster_info_file, sizeof cluster_info_file, "%s", dir_.file("cluster.info").c_str());
    // The configuration is global; starting from 0 makes the positive versions used here count as
    // newer.
    conf.c_clust.version = 0;
    memset(&sender_, 0, sizeof sender_);
    snprintf(sender_.hostname, sizeof sender_.hostname, "127.0.0.1");
    sender_.port = 2000;
    sender_.nodeid = 0;
    sender_.zoneid = 1;
    sender_.enabled = true;
  }
  void TearDown() override { del_daemon_conf(&conf); }
  qyvtest::TempDir dir_;
  server_data_t sender_;
};

TEST_F(ClusterInfo, ZonesFollowTheMessageOrderWithTheSenderInItsZone) {
  auto m = message(3, 3, {{"127.0.0.2", 2001, 1, 1, true}, {"127.0.0.3", 2002, 2, 2, true},
                          {"127.0.0.4", 2003, 3, 1, true}});
  handle_cluster_info_msg(m.data(), &sender_, static_cast<uint32_t>(m.size()));
  ASSERT_EQ(conf.c_clust.version, 3);
  EXPECT_EQ(conf.c_clust.nservers, 4);
  // The zones in message order are 1, 2, 1, and the later 1 opens a third zone instead of joining
  // the first. The assertion also guards the indexing below.
  ASSERT_EQ(conf.c_clust.zone_cnt, 3);
  EXPECT_EQ(conf.c_clust.zone_list[0].srv_cnt, 2);
  EXPECT_EQ(conf.c_clust.zone_list[0].srv_list[0].nodeid, 1u);
  EXPECT_EQ(conf.c_clust.zone_list[0].srv_list[1].nodeid, 0u) << "the sender joins the first zone with its id";
  EXPECT_EQ(conf.c_clust.zone_list[1].zoneid, 2);
  EXPECT_EQ(conf.c_clust.zone_list[2].zoneid, 1);
  EXPECT_TRUE(std::filesystem::exists(cluster_info_file));

  qyvtest::LogCapture log;
  // Version 3 against a current 3 is not newer, so the repeat is turned away.
  handle_cluster_info_msg(m.data(), &sender_, static_cast<uint32_t>(m.size()));
  EXPECT_TRUE(log.contains("Received cluster version[3] is less than or equal to the current cluster version[3]"));
}

TEST_F(ClusterInfo, MessagesThatDoNotHoldTheirEntriesChangeNothing) {
  qyvtest::LogCapture log;
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
  };
  // Version 5 is newer than the current 0, so a rejection below comes from the length or count,
  // not from the version.
  auto two = message(5, 2, {{"127.0.0.2", 2001, 1, 1, true}, {"127.0.0.3", 2002, 2, 1, true}});
  // 319 bytes where two entries need 320.
  std::vector<uint8_t> cut(two.begin(), two.end() - 1);
  // All 32 entries are really present, so only the limit on the count can reject this message.
  std::vector<Entry> many(32, Entry{"127.0.0.9", 2009, 9, 1, true});
  Case cases[] = {
      {"count beyond the bytes", message(5, 3, {{"127.0.0.2", 2001, 1, 1, true}})},
      {"one byte short", cut},
      {"negative count", message(5, -1, {})},
      {"more than 31 others", message(5, 32, many)},
      {"shorter than the header", std::vector<uint8_t>(10, 0)},
  };
  for (const auto& c : cases) {
    // Without clearing, the line logged for an earlier case would satisfy the next one.
    log.clear();
    handle_cluster_info_msg(c.msg.data(), &sender_, static_cast<uint32_t>(c.msg.size()));
    EXPECT_TRUE(log.contains("Invalid cluster_info message length")) << c.what;
    EXPECT_EQ(conf.c_clust.version, 0) << c.what;
  }
}

TEST_F(ClusterInfo, UnterminatedHostNameIsCutAtItsField) {
  auto m = message(2, 1, {{"127.0.0.2", 2001, 1, 1, true}}, /*terminate=*/false);
  handle_cluster_info_msg(m.data(), &sender_, static_cast<uint32_t>(m.size()));
  ASSERT_EQ(conf.c_clust.version, 2);
  const srv_info& s = conf.c_clust.zone_list[0].srv_list[0];
  // strnlen would return the full size if no NUL were stored; one less means the terminator sits
  // in the last byte.
  EXPECT_EQ(strnlen(s.hostname, sizeof s.hostname), sizeof s.hostname - 1);
}

TEST_F(ClusterInfo, AMessageListingNobodyLeavesTheSenderAlone) {
  // Just the 24-byte header: a count of zero is valid, and the sender alone forms the one zone.
  auto m = message(4, 0, {});
  handle_cluster_info_msg(m.data(), &sender_, static_cast<uint32_t>(m.size()));
  ASSERT_EQ(conf.c_clust.zone_cnt, 1);
  EXPECT_EQ(conf.c_clust.nservers, 1);
  EXPECT_EQ(conf.c_clust.zone_list[0].srv_list[0].port, 2000);
}

// Server records live until the exit, and the exit frees each record made once: the one a
// reconnection replaced while one of its connections was never reported released (a close the
// event layer had not handled when the exit began), one removed from the cluster with nothing
// left on it, and the ones still listed. Under AddressSanitizer a record lost is reported at exit
// and one freed twice at once.
TEST(ServerRecords, EveryRecordMadeIsFreedOnceAtExit) {
  auto info = [](const char* host, uint32_t node) {
    srv_info i{};
    snprintf(i.hostname, sizeof i.hostname, "%s", host);
    i.port = 2001;
    i.nodeid = node;
    i.zoneid = 1;
    i.enabled = true;
    return i;
  };
  const srv_info node1 = info("127.0.0.2", 1), node2 = info("127.0.0.3", 2);
  // The later counts are absolute, so they hold only if no record is left over when this test
  // starts.
  ASSERT_EQ(server_records_held(), 0u);
  server_data_t* replaced = nullptr;
  ASSERT_EQ(add_new_server(&replaced, &node1, "daemontoserver", true), 0);
  replaced->n_conn_down = 1;  // a connection made on it, whose release never comes
  server_data_t* current = nullptr;
  // The same node added again takes the place of the first record, which leaves the cluster but
  // stays allocated because of its outstanding connection.
  ASSERT_EQ(add_new_server(&current, &node1, "daemontoserver", true), 0);
  EXPECT_FALSE(replaced->in_cluster);
  EXPECT_TRUE(current->in_cluster);
  server_data_t* removed = nullptr;
  ASSERT_EQ(add_new_server(&removed, &node2, "daemontoserver", true), 0);
  remove_server(removed);
  release_server_if_unused(removed);
  EXPECT_TRUE(is_valid_connected_conn(current));
  // Asking about records outside the cluster is possible only because their memory is kept until
  // the exit.
  EXPECT_FALSE(is_valid_connected_conn(replaced));
  EXPECT_FALSE(is_valid_connected_conn(removed));
  // One current, one replaced and one removed: leaving the cluster does not lower the count.
  EXPECT_EQ(server_records_held(), 3u);

  // The list is freed with its lock held, and all three pointers are dangling afterwards.
  pthread_mutex_lock(&clust_srv_lock);
  free_cluster_list();
  pthread_mutex_unlock(&clust_srv_lock);
  EXPECT_EQ(server_records_held(), 0u);
  EXPECT_TRUE(list_empty(&clust_list));
}

}  // namespace
