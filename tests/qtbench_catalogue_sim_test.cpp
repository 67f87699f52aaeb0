// qtbench's catalogue against one simulated node directly (the client API's send path to a node,
// no daemon): the entries that work in an HSM context and the generic signature commands, which
// the daemon refuses to applications. RC4 encrypts in a context of each worker's own, without
// moving the key stream; the TLS offload commands reach the node and come back with its refusal of
// commands it does not know; the DSA verification's set-up signs once; the worker bodies sign and
// verify until told to stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qtbench_catalogue_support.h"
#include "sim_cluster_fixture.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_ssl.h"
#include "vorlin/vorlin_template.h"

namespace {

using namespace qtbench;
using nlohmann::json;
using qtbench_test::Once;
using qtbench_test::once;

// The node's answer to a command it does not know.
constexpr uint32_t kUnknownCommand = 0x82;

std::string hex_of(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

class QtbenchCatalogueOnANode : public vorlin::simtest::SimCluster {
 protected:
  size_t node_count() const override { return 1; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimCluster::SetUp());
    session_handle = alice().session;
    global_shutdown.store(0);
  }
  void TearDown() override {
    delete_run_keys(0);
    SimCluster::TearDown();
  }
  RunSetup set_up(int type, const std::string& answers, std::string* printed = nullptr) {
    return qtbench_test::set_up(dir_.path(), type, answers, printed);
  }
  // The opcodes of the node's commands since the last call.
  std::vector<uint64_t> opcodes() {
    const json t =
        node_->control({{"cmd", "trace"}, {"node", 0}, {"event", "message"}, {"data", false}, {"clear", true}});
    std::vector<uint64_t> out;
    for (const auto& e : t["trace"]) out.push_back(e.value("opcode", uint64_t{0}));
    return out;
  }
  static bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
};

TEST_F(QtbenchCatalogueOnANode, Rc4EncryptsInAWorkersContextWithoutMovingTheKeyStream) {
  const RunSetup r = set_up(TEST_RC4, "n\n");
  ASSERT_NE(SymKey, 0u);
  opcodes();
  const Once o = once(TEST_RC4, r);
  EXPECT_EQ(o.init, 0) << o.out;
  EXPECT_EQ(o.rc, 0u) << o.out;
  const auto sent = opcodes();
  EXPECT_TRUE(contains(sent, 0x000E)) << "RC4 without the update flag";
  EXPECT_FALSE(contains(sent, 0x200E));
}

TEST_F(QtbenchCatalogueOnANode, TlsOffloadCommandsReachTheNodeAndComeBackRefused) {
  const std::string refused = " --> " + std::string(Vqx2ResultAsString(kUnknownCommand)) + "\n";
  RunSetup r = set_up(TEST_RSA_SERVER_FULL, "n\n1024\n");
  Once o = once(TEST_RSA_SERVER_FULL, r);
  EXPECT_EQ(o.init, 0);
  EXPECT_EQ(o.rc, kUnknownCommand) << o.out;
  EXPECT_EQ(o.out, "TestRsaServerFull() = " + hex_of(kUnknownCommand) + refused);
  delete_run_keys(TEST_RSA_SERVER_FULL);

  r = set_up(TEST_ECDH_SERVER_FULL, "n\nP384\n");
  EXPECT_EQ(r.curve_id, VORLIN_SSL_P384);
  o = once(TEST_ECDH_SERVER_FULL, r);
  EXPECT_EQ(o.init, 0);
  EXPECT_EQ(o.rc, kUnknownCommand) << o.out;
  EXPECT_EQ(o.out, "TestECDHFull() = " + hex_of(kUnknownCommand) + refused);
  delete_run_keys(TEST_ECDH_SERVER_FULL);

  for (const char* cipher : {"0\n128\n", "1\n", "2\n256\n"}) {
    r = set_up(TEST_ENC_RECORD, std::string("n\n") + cipher + "100\n");
    o = once(TEST_ENC_RECORD, r);
    EXPECT_EQ(o.init, 0) << cipher;
    EXPECT_EQ(o.rc, kUnknownCommand) << cipher << o.out;
    EXPECT_EQ(o.out, "E2EVqx2EncryptRecord()=0x" + hex_of(kUnknownCommand) + refused) << cipher;
  }
}

TEST_F(QtbenchCatalogueOnANode, DsaVerificationSetUpSignsOnce) {
  std::string printed;
  set_up(TEST_DSA_VERIFY, "n\n1024\n", &printed);
  EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
  EXPECT_NE(Private, 0u);
  EXPECT_NE(Public, 0u);
}

// Each body on a thread of its own until told to stop; one whose key cannot sign stops itself and
// the run.
TEST_F(QtbenchCatalogueOnANode, WorkerBodiesSignAndVerifyUntilTold) {
  const auto label = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  struct Pair {
    uint64_t pub = 0, priv = 0;
  };
  Pair rsa, dsa, ec;
  ASSERT_EQ(Vqx2GenerateKeyPair2(session_handle, KEY_TYPE_RSA, 1024, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0,
                                 nullptr, 0, 1, nullptr, 0, label("pub"), 3, label("priv"), 4, 0, 0, &rsa.pub, &rsa.priv),
            0u);
  ASSERT_EQ(Vqx2DSAGenKeyPair(session_handle, 1024, nullptr, 0, label("pub"), 3, label("priv"), 4, 0, &dsa.pub,
                              &dsa.priv),
            0u);
  ASSERT_EQ(Vqx2GenerateKeyPair2(session_handle, KEY_TYPE_EC, 0, 0, 415 /* P-256 */, 0, nullptr, 0, nullptr, nullptr,
                                 0, nullptr, 0, 0, nullptr, 0, label("pub"), 3, label("priv"), 4, 0, 0, &ec.pub,
                                 &ec.priv),
            0u);
  struct Body {
    const char* name;
    void* (*run)(void*);
    const Pair* keys;
  };
  const Body bodies[] = {{"TestRsaSign", TestRsaSign, &rsa},   {"TestRsaVerify", TestRsaVerify, &rsa},
                         {"TestDsaSign", TestDsaSign, &dsa},   {"TestDsaVerify", TestDsaVerify, &dsa},
                         {"TestEcdsaSign", TestEcdsaSign, &ec}, {"TestEcdsaVerify", TestEcdsaVerify, &ec}};
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.name);
    apiThreadData_t t{};
    t.hPublic = b.keys->pub;
    t.hPrivate = b.keys->priv;
    ::testing::internal::CaptureStderr();
    std::thread worker(b.run, &t);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (t.stat.loop.load() < 2 && t.terminated.load() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.control.shutdown = 1;
    worker.join();
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(t.stat.loop.load(), 2u);
    EXPECT_EQ(t.terminated.load(), 1);
    EXPECT_EQ(global_shutdown.load(), 0);
  }
  // A public key cannot sign: the body prints the call and its result and stops the run.
  apiThreadData_t t{};
  t.hPrivate = rsa.pub;
  ::testing::internal::CaptureStderr();
  std::thread(TestRsaSign, &t).join();
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("Vqx2RsaSign()=", 0), 0u) << out;
  EXPECT_EQ(t.stat.loop.load(), 0u);
  EXPECT_EQ(t.terminated.load(), 1);
  EXPECT_EQ(global_shutdown.load(), 1);
}

}  // namespace
