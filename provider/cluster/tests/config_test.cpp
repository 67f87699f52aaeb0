// The cluster configuration readers and the HSM and cluster-information records.
#include <gtest/gtest.h>

#include "orvelant/cluster/config.h"

namespace orvelant::cluster {
namespace {

TEST(HsmInfo, DebugFormAndSharedCells) {
  HsmInfo a("127.0.0.1", 2225, std::nullopt, std::nullopt, true);
  HsmInfo b = a;
  b.update_node_id(4);
  EXPECT_EQ(a.node_id(), 4u);
  EXPECT_EQ(a.debug(), "HSM { IP: \"127.0.0.1\", Port: 2225 }");
}

}  // namespace
}  // namespace orvelant::cluster
