// The command registry and the family state hooks that later command families build on.
#include <gtest/gtest.h>

#include "commands.h"
#include "hsm_sim/codes.h"
#include "node_state.h"

namespace hsm_sim {
namespace {

Reply nothing(NodeState&, const Command&, const Origin&) { return {}; }

TEST(CommandTable, RegisteredFamiliesAnswerTheirNumbersAndNothingElse) {
  const CommandTable& t = command_table();
  for (uint16_t op : {op::kAppInitialize, op::kAppFinalize, op::kOpenSession, op::kCloseSession,
                      op::kAuthorizeSession, op::kTokenInfo, op::kPartitionInfo, op::kLogin,
                      op::kLogout, op::kCreateUser, op::kChangePassword, op::kDeleteUser,
                      op::kListUsers}) {
    ASSERT_NE(t.find(op), nullptr) << op;
    EXPECT_EQ(t.find(op)->opcode, op);
  }
  EXPECT_EQ(t.find(0x7FFF), nullptr);
  EXPECT_EQ(t.find(0xFFFF), nullptr);
  EXPECT_TRUE(t.find(op::kTokenInfo)->sizes_own_reply);
  // Certificate authentication (class 9) has numbers of its own.
  ASSERT_NE(t.find(9, 4), nullptr);
  EXPECT_EQ(t.find(9, 4)->command_class, 9);
  // Management number 4 is the officer creation, not the certificate request.
  ASSERT_NE(t.find(4), nullptr);
  EXPECT_EQ(t.find(4)->command_class, 0);
  EXPECT_STREQ(t.find(4)->name, "create_officer");
  EXPECT_EQ(t.find(0, 4), t.find(4));
  EXPECT_EQ(t.find(9, op::kPartitionInfo), nullptr);
  // A class no family registered names no command: it is not taken for the management numbers.
  for (uint16_t cls : {3, 0xEEE0, 0xFEFF, 0xFFFF})
    for (uint16_t op : {op::kPartitionInfo, op::kAppFinalize, op::kDestroyObject, op::kGetAttributeValue})
      EXPECT_EQ(t.find(cls, op), nullptr) << cls << " " << op;
  // The crypto classes (1, 2, 4, 15) have numbers of their own: 0x000E is RC4 in class 1, logout
  // (14) in the management numbering; the DMA bit names the same command.
  ASSERT_NE(t.find(1, 0x000E), nullptr);
  EXPECT_STREQ(t.find(1, 0x000E)->name, "rc4");
  EXPECT_EQ(t.find(0, 0x000E), t.find(op::kLogout));
  EXPECT_EQ(t.find(4, 0x068E)->run, t.find(4, 0x060E)->run);
  EXPECT_EQ(t.find(1, op::kPartitionInfo), nullptr);
  ASSERT_NE(t.find(15, 0x0101), nullptr);
  EXPECT_NE(t.find(15, 0x0101)->run, t.find(1, 0x0101)->run);
  // The cryptographic classes (1 host values, 4 a key of the node) have numbers of their own.
  ASSERT_NE(t.find(4, 0x0304), nullptr);
  EXPECT_EQ(t.find(4, 0x0304)->command_class, 4);
  EXPECT_NE(t.find(1, 0x001E), nullptr);
  EXPECT_EQ(t.find(1, op::kPartitionInfo), nullptr);
}

TEST(CommandTableDeathTest, AClassNumberRegisteredTwiceStopsTheProgram) {
  CommandTable t;
  t.add({4, "first", nothing, false, 9});
  t.add({4, "management four", nothing});
  EXPECT_DEATH(t.add({4, "second", nothing, false, 9}), "registered twice");
}

TEST(CommandTableDeathTest, ANumberRegisteredTwiceStopsTheProgram) {
  CommandTable t;
  t.add({500, "first", nothing});
  EXPECT_DEATH(t.add({500, "second", nothing}), "registered twice");
}

// Family state sees every session, application and connection that ends.
struct Probe : NodeExtension {
  std::vector<uint32_t> sessions, apps;
  std::vector<uint64_t> conns;
  void session_closed(NodeState&, uint32_t h) override { sessions.push_back(h); }
  void app_removed(NodeState&, uint32_t a) override { apps.push_back(a); }
  void connection_closed(NodeState&, uint64_t c) override { conns.push_back(c); }
};

TEST(NodeExtension, ToldOfEndedSessionsApplicationsAndConnections) {
  NodeState st(NodeConfig{}, Settings{});
  Probe& p = st.ext<Probe>();
  EXPECT_EQ(&st.ext<Probe>(), &p);
  st.apps[1u << 14] = NodeState::App{.id = 1u << 14, .conn = 7};
  st.apps[2u << 14] = NodeState::App{.id = 2u << 14, .conn = 8};
  st.sessions[(1u << 14) | 1] = NodeState::Session{.handle = (1u << 14) | 1, .app = 1u << 14, .conn = 7};
  st.sessions[(2u << 14) | 1] = NodeState::Session{.handle = (2u << 14) | 1, .app = 2u << 14, .conn = 8};
  st.sessions[(2u << 14) | 2] =
      NodeState::Session{.handle = (2u << 14) | 2, .app = 2u << 14, .conn = 7, .e2e = true};

  st.remove_session(0x12345);  // unknown: no call
  EXPECT_TRUE(p.sessions.empty());
  st.connection_closed(7);
  EXPECT_EQ(p.apps, std::vector<uint32_t>{1u << 14});
  EXPECT_EQ(p.sessions, (std::vector<uint32_t>{(1u << 14) | 1, (2u << 14) | 2}));
  EXPECT_EQ(p.conns, std::vector<uint64_t>{7});
  EXPECT_EQ(st.sessions.size(), 1u);
}

}  // namespace
}  // namespace hsm_sim
