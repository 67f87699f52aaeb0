// Keys from Java against a three-node simulated cluster, through a real JVM (-Xcheck:jni) shared
// by the cases of this program: generation of secret keys and key pairs with their attributes read
// back, persistence, search and the label list, and the public key information loaded by the
// JDK's key factories. The Java halves are the scenarios of KeyChecks; the simulator's key stores
// are the independent view of what the cluster holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdarg>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "jvm_environment.h"
#include "orvelant/jni/marshal.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace orvelant::jni {
namespace {

using nlohmann::json;
using testing::env;
using testing::take_exception;

constexpr const char* kKeyChecks = "com/quendozxo/orvelant/jce/jni/KeyChecks";
constexpr const char* kSessionChecks = "com/quendozxo/orvelant/jce/jni/SessionChecks";
constexpr const char* kContextSig = "Lcom/quendozxo/orvelant/jce/jni/OperationContext;";
constexpr const char* kConnectionSig = "Lcom/quendozxo/orvelant/jce/jni/Connection;";
const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kPassword = "cu1-password";

class KeySim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ORVELANT_CONFIG_FILENAME");
    json users = json::array({{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    json block = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    block["options"] = {{"client_execution_timeout_in_seconds", 120}};
    const std::string path = dir_.file("orvelant-jce.cfg");
    std::ofstream(path) << json{{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})}}.dump();
    connection_ = call_object(kSessionChecks, "open", fmt::format("(Ljava/lang/String;){}", kConnectionSig).c_str(), str(path));
    ASSERT_NE(connection_, nullptr);
    context_ = call_object(kSessionChecks, "loggedIn",
                           fmt::format("({}Ljava/lang/String;Ljava/lang/String;){}", kConnectionSig, kContextSig).c_str(),
                           connection_, str(kUser), str(kPassword));
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    if (connection_ != nullptr) {
      call(kSessionChecks, "closeConnection", fmt::format("({})V", kConnectionSig).c_str(), connection_);
      env()->DeleteLocalRef(connection_);
    }
    if (context_ != nullptr) env()->DeleteLocalRef(context_);
  }

  jstring str(const std::string& s) { return env()->NewStringUTF(s.c_str()); }

  jobject call_v(bool object, const char* cls_name, const char* method, const char* sig, va_list ap) {
    JNIEnv* e = env();
    jclass cls = e->FindClass(cls_name);
    EXPECT_NE(cls, nullptr) << take_exception(e);
    if (cls == nullptr) return nullptr;
    jmethodID m = e->GetStaticMethodID(cls, method, sig);
    EXPECT_NE(m, nullptr) << take_exception(e);
    jobject out = nullptr;
    if (m != nullptr) {
      if (object) {
        out = e->CallStaticObjectMethodV(cls, m, ap);
      } else {
        e->CallStaticVoidMethodV(cls, m, ap);
      }
    }
    e->DeleteLocalRef(cls);
    EXPECT_EQ(take_exception(e), "") << "in " << cls_name << "." << method;
    return out;
  }
  jobject call_object(const char* cls, const char* method, const char* sig, ...) {
    va_list ap;
    va_start(ap, sig);
    jobject o = call_v(true, cls, method, sig, ap);
    va_end(ap);
    return o;
  }
  void call(const char* cls, const char* method, const char* sig, ...) {
    va_list ap;
    va_start(ap, sig);
    call_v(false, cls, method, sig, ap);
    va_end(ap);
  }
  // A KeyChecks scenario on the logged-in context.
  void scenario(const char* method, const std::string& prefix) {
    call(kKeyChecks, method, fmt::format("({}Ljava/lang/String;)V", kContextSig).c_str(), context_, str(prefix));
  }

  // The nodes whose key store holds an object with this label.
  std::set<int> nodes_holding(const std::string& label) {
    std::set<int> out;
    const json reply = sim_->control({{"cmd", "keys"}});
    for (const auto& node : reply.value("nodes", json::array())) {
      for (const auto& key : node["keys"]) {
        if (key["attributes"].value("LABEL", std::string()) == label) out.insert(node["node"].get<int>());
      }
    }
    return out;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  jobject connection_ = nullptr;
  jobject context_ = nullptr;
};

// Session keys live on one HSM; the persisted one is replicated to every node.
TEST_F(KeySim, SymmetricKeysGeneratedReadAndPersisted) {
  scenario("symmetricKeys", "sym");
  EXPECT_EQ(nodes_holding("sym-aes"), (std::set<int>{0, 1, 2})) << "the persisted key is on every node";
  for (const char* label : {"sym-des3", "sym-generic"}) {
    EXPECT_EQ(nodes_holding(label).size(), 1u) << label << ", a session key, is on one node";
  }
}

TEST_F(KeySim, KeyPairsInTheJdksKeyFactories) {
  scenario("keyPairs", "pair");
  // A session key pair: both halves on the one HSM that made them.
  const auto holding = nodes_holding("pair-rsa-public");
  EXPECT_EQ(holding.size(), 1u);
  EXPECT_EQ(nodes_holding("pair-rsa-private"), holding);
}

TEST_F(KeySim, SearchByLabelAndClassAndListLabels) { scenario("search", "find"); }

TEST_F(KeySim, DeletedKeysAndReturnedContexts) {
  call(kKeyChecks, "emptiedKeysAndContexts", fmt::format("({}{})V", kConnectionSig, kContextSig).c_str(), connection_,
       context_);
}

}  // namespace
}  // namespace orvelant::jni
