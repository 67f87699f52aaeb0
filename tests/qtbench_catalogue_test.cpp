// qtbench's catalogue in this process: the ten entries no menu letter reaches, each through
// get_test_func with its set-up dialogue scripted on standard input, against a simulated cluster
// through qyv_client_daemon; and the helpers and worker bodies the benchmark keeps beside its
// catalogue. RC4 runs in a context the daemon tracks for the worker's application; the TLS offload
// gets its context but its commands stop at the daemon's refusal here (they are shown against a
// simulated node directly by the catalogue's simulator tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "qtbench_catalogue_support.h"
#include "tool_session_support.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_ssl.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_tools.h"

namespace {

using namespace qtbench;
using nlohmann::json;
using qtbench_test::Once;
using qtbench_test::once;
using tooltest::ToolSession;

// An entry get_test_func must clear.
int filled_in(apiThreadData_t*) { return 0; }

// The daemon's answer to the TLS offload's commands and to the generic signature commands.
constexpr uint32_t kNoContext = 0x40000048;
const std::string kRefused = " --> " + std::string(Vqx2ResultAsString(kNoContext)) + "\n";

class QtbenchCatalogue : public ::testing::Test {
 protected:
  // Every request on the preferred server: RC4's worker makes its context without naming its
  // session key, which a balanced daemon may place on another server (and then refuses the key
  // with 0x40000055).
  static void SetUpTestSuite() { session_ = new ToolSession(0, {{"loadbalance", {{"enable", "no"}}}}); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(session_->ready) << std::hex << session_->login;
    session_handle = session_->session;
    global_shutdown.store(0);
  }
  void TearDown() override { delete_run_keys(0); }

  RunSetup set_up(int type, const std::string& answers, std::string* printed = nullptr, bool starts = true) {
    return qtbench_test::set_up(dir_.path(), type, answers, printed, starts);
  }

  // The attributes a node keeps for the key with this label (an empty object when none holds one;
  // the daemon's handles are not the node's).
  static json key_attributes(const std::string& label) {
    const json all = session_->rig.cluster.control({{"cmd", "keys"}});
    for (const auto& node : all["nodes"]) {
      for (const auto& k : node["keys"]) {
        if (k["attributes"].value("LABEL", "") == label) return k["attributes"];
      }
    }
    return json::object();
  }

  static ToolSession* session_;
  qyvtest::TempDir dir_;
};
ToolSession* QtbenchCatalogue::session_ = nullptr;

TEST_F(QtbenchCatalogue, Rc4MakesItsKeyAndEncryptsInAContextOfItsOwn) {
  const RunSetup r = set_up(TEST_RC4, "n\n");
  ASSERT_NE(SymKey, 0u);
  const json attrs = key_attributes("KEY_TYPE_RC4");
  EXPECT_EQ(attrs.value("KEY_TYPE", ""), std::to_string(KEY_TYPE_RC4)) << attrs.dump();
  EXPECT_EQ(attrs.value("VALUE_LEN", ""), "40") << attrs.dump();
  EXPECT_EQ(attrs.value("TOKEN", ""), "false") << attrs.dump();
  const Once o = once(TEST_RC4, r);
  EXPECT_EQ(o.init, 0) << o.out;
  EXPECT_EQ(o.rc, 0u) << o.out;
}

TEST_F(QtbenchCatalogue, RsaPublicKeyEncryptionAndPrivateKeyDecryption) {
  const RunSetup r = set_up(TEST_RSA_PUB_ENC, "n\n1024\nn\n");
  ASSERT_NE(Public, 0u);
  ASSERT_NE(Private, 0u);
  for (int type : {TEST_RSA_PUB_ENC, TEST_RSA_CRT_PUB_ENC, TEST_RSA_PRI_DEC, TEST_RSA_CRT_PRI_DEC}) {
    const Once o = once(type, r);
    EXPECT_EQ(o.init, 0) << type << "\n" << o.out;
    EXPECT_EQ(o.rc, 0u) << type << "\n" << o.out;
  }
}

TEST_F(QtbenchCatalogue, TlsOffloadDialoguesAndTheDaemonsRefusalOfItsCommands) {
  std::string printed;
  RunSetup r = set_up(TEST_RSA_SERVER_FULL, "n\n1000\n1024\n", &printed);
  EXPECT_NE(printed.find("Enter server Key size(1024/2048/3072/4096):ERROR: Key len should be 1024/2048/3072/4096\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(r.modlen, 1024u);
  EXPECT_EQ(key_attributes("PrivateKey").value("KEY_TYPE", ""), std::to_string(KEY_TYPE_RSA));
  Once o = once(TEST_RSA_SERVER_FULL, r);
  EXPECT_EQ(o.init, 0) << o.out;
  EXPECT_EQ(o.rc, kNoContext) << o.out;
  EXPECT_EQ(o.out, "TestRsaServerFull() = 40000048" + kRefused);
  delete_run_keys(TEST_RSA_SERVER_FULL);

  r = set_up(TEST_ECDH_SERVER_FULL, "n\nabc\nP521\nP256\n", &printed);
  EXPECT_NE(printed.find("Enter Curve Name(P192/P256/P384):ERROR: Invalid curve name \n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ERROR: Curve Name should be P192/P256/P384\n"), std::string::npos) << printed;
  EXPECT_EQ(r.curve_id, VORLIN_SSL_P256);
  const json scalar = key_attributes("ec private key");
  EXPECT_EQ(scalar.value("VALUE_LEN", ""), "32") << scalar.dump();
  o = once(TEST_ECDH_SERVER_FULL, r);
  EXPECT_EQ(o.init, 0) << o.out;
  EXPECT_EQ(o.rc, kNoContext) << o.out;
  EXPECT_EQ(o.out, "TestECDHFull() = 40000048" + kRefused);
  delete_run_keys(TEST_ECDH_SERVER_FULL);

  // AES-GCM, a key size of 192 asked again, 256 bits; 64-byte records. The set-up needs no
  // context; each worker's initialiser asks for one.
  r = set_up(TEST_ENC_RECORD, "n\n2\n192\n256\n64\n", &printed);
  EXPECT_NE(printed.find("ERROR: Key len should be 128/256\n"), std::string::npos) << printed;
  EXPECT_EQ(r.cipher, VORLIN_SSL_AES_GCM_256);
  EXPECT_EQ(r.msglen, 64u);
  o = once(TEST_ENC_RECORD, r);
  EXPECT_EQ(o.init, 0) << o.out;
  EXPECT_EQ(o.rc, kNoContext) << o.out;
  EXPECT_EQ(o.out, "E2EVqx2EncryptRecord()=0x40000048" + kRefused);
  // Any other cipher type is triple-DES, without a key size question.
  r = set_up(TEST_ENC_RECORD, "n\n1\n16\n", &printed);
  EXPECT_EQ(r.cipher, VORLIN_SSL_DES3_192);
  EXPECT_EQ(printed.find("key size"), std::string::npos) << printed;
}

// The DSA entries make their pair and offer no operation. The daemon refuses the generic signature
// commands of applications, so the verification's one signature ends its set-up here.
TEST_F(QtbenchCatalogue, DsaEntriesSetUpButOfferNoOperation) {
  std::string printed;
  set_up(TEST_DSA_SIGN, "n\n512\n1024\n", &printed);
  EXPECT_NE(printed.find("Enter mod size(1024/2048/3072):ERROR: Mod len should be 1024/2048/3072\n"), std::string::npos)
      << printed;
  ASSERT_NE(Private, 0u);
  EXPECT_EQ(key_attributes("PrivateKey").value("KEY_TYPE", ""), std::to_string(KEY_TYPE_DSA));
  delete_run_keys(TEST_DSA_SIGN);
  set_up(TEST_DSA_VERIFY, "n\n1024\n", &printed, false);
  EXPECT_NE(printed.find(std::string("Vqx2DsaSign is failed ") + Vqx2ResultAsString(kNoContext) + " \n"),
            std::string::npos)
      << printed;
  for (int type : {TEST_DSA_SIGN, TEST_DSA_VERIFY}) {
    func_t f{filled_in, nullptr, nullptr};
    ::testing::internal::CaptureStderr();
    get_test_func(type, &f);
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "currently not supported\n");
    EXPECT_EQ(f.test_init_func, nullptr);
    EXPECT_EQ(f.test_func, nullptr);
    EXPECT_EQ(f.test_finalize_func, nullptr);
  }
}

// ---- helpers beside the catalogue ----

TEST(QtbenchHelpers, HexConversions) {
  const uint8_t bytes[] = {0x00, 0x7f, 0xa5, 0xff};
  char hex[2 * sizeof bytes + 1];
  pt(bytes, sizeof bytes, hex);
  EXPECT_STREQ(hex, "007fa5ff");
  uint8_t back[4] = {};
  EXPECT_EQ(tostr("007FA5ff", back, sizeof back), 4);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);
  for (const char* bad : {"0", "0g", "007fa5ff00"}) EXPECT_EQ(tostr(bad, back, sizeof back), -1) << bad;
  EXPECT_EQ(tostr(nullptr, back, sizeof back), -1);
  struct Case {
    const char* line;
    int result;
  };
  for (const Case& c : {Case{"KEY = 0a0b\n", 2}, Case{"KEY=\t0a0b0c rest", 3}, Case{"KEY 0a0b", -1},
                        Case{"KEY = \n", -1}, Case{"KEY = 0a0", -1}, Case{"KEY = 00112233445566", -1}}) {
    uint8_t out[6] = {};
    EXPECT_EQ(GetData(c.line, '=', out, sizeof out), c.result) << c.line;
  }
  uint8_t out[2] = {};
  ASSERT_EQ(GetData("IV = 0a0b", '=', out, sizeof out), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0x0b);
}

TEST(QtbenchHelpers, ClockAndKeyFile) {
  const uint64_t before = apiTimeMS();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(apiTimeMS(), before);
  qyvtest::TempDir dir;
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  uint8_t key[32];
  std::memset(key, 0xEE, sizeof key);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get_enc_key_from_file(key), -1);
  qyvtest::write_file(dir.file("kek.key"), std::string(31, 'k'));
  EXPECT_EQ(get_enc_key_from_file(key), -1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 32), std::string(32, '\0')) << "nothing of a short key kept";
  qyvtest::write_file(dir.file("kek.key"), std::string(32, 'K') + "more");
  EXPECT_EQ(get_enc_key_from_file(key), 0);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 32), std::string(32, 'K'));
  EXPECT_EQ(out, "Unable to open file kek.key. Returning..\nFailed to read from file: kek.key\n");
}

// The six worker bodies through the daemon, which refuses the generic signature commands of
// applications: each prints its first call and the refusal, marks itself terminated and stops the
// run (their loops run against a simulated node in the catalogue's simulator tests).
TEST_F(QtbenchCatalogue, WorkerBodiesStopAtTheDaemonsRefusal) {
  struct Body {
    void* (*run)(void*);
    const char* first_call;
  };
  for (const Body& b : {Body{TestRsaSign, "Vqx2RsaSign"}, Body{TestRsaVerify, "Vqx2RsaSign"},
                        Body{TestDsaSign, "Vqx2DsaSign"}, Body{TestDsaVerify, "Vqx2DsaSign"},
                        Body{TestEcdsaSign, "Vqx2EcdsaSign"}, Body{TestEcdsaVerify, "Vqx2EcdsaSign"}}) {
    SCOPED_TRACE(b.first_call);
    global_shutdown.store(0);
    apiThreadData_t t{};
    t.hPublic = 1;
    t.hPrivate = 2;
    ::testing::internal::CaptureStderr();
    std::thread worker([&] {
      b.run(&t);
      pzr_brennmoorvalex_cli_unregister_thread();
    });
    worker.join();
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(b.first_call) + "()=40000048 " + Vqx2ResultAsString(kNoContext) + "\n");
    EXPECT_EQ(t.stat.loop.load(), 0u);
    EXPECT_EQ(t.terminated.load(), 1);
    EXPECT_EQ(global_shutdown.load(), 1);
  }
}

}  // namespace
