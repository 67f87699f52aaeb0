// Keys from Java against a three-node simulated cluster, through a real JVM (-Xcheck:jni) shared
// by the cases of this program: generation of secret keys and key pairs with their attributes read
// back, persistence, search and the label list, the public key information loaded by the JDK's
// key factories, and keys of known value imported or derived and checked by the JDK through their
// use. The Java halves are the scenarios of KeyChecks and KeyOracleChecks; the simulator's key
// stores are the independent view of what the cluster holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdarg>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "jvm_environment.h"
#include "kbkdf_vectors.h"
#include "orvelant/jni/marshal.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace orvelant::jni {
namespace {

using nlohmann::json;
using testing::env;
using testing::take_exception;

constexpr const char* kKeyChecks = "com/quendozxo/orvelant/jce/jni/KeyChecks";
constexpr const char* kOracleChecks = "com/quendozxo/orvelant/jce/jni/KeyOracleChecks";
constexpr const char* kSessionChecks = "com/quendozxo/orvelant/jce/jni/SessionChecks";
constexpr const char* kContextSig = "Lcom/quendozxo/orvelant/jce/jni/OperationContext;";
constexpr const char* kConnectionSig = "Lcom/quendozxo/orvelant/jce/jni/Connection;";
const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kPassword = "cu1-password";
// What a passing test never comes near: the bound of a wait for an event.
constexpr auto kHangGuard = std::chrono::seconds(60);

class KeySim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ORVELANT_CONFIG_FILENAME");
    json users = json::array({{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    json block = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    // Raw ECDH and ECDH derivation run only with the cluster's consent.
    block["options"] = {{"client_execution_timeout_in_seconds", 120}, {"ecdh_without_kdf", true}};
    block["options"].update(options());
    const std::string path = dir_.file("orvelant-jce.cfg");
    std::ofstream(path) << json{{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})}}.dump();
    connection_ = call_object(kSessionChecks, "open", fmt::format("(Ljava/lang/String;){}", kConnectionSig).c_str(), str(path));
    ASSERT_NE(connection_, nullptr);
    context_ = call_object(kSessionChecks, "loggedIn",
                           fmt::format("({}Ljava/lang/String;Ljava/lang/String;){}", kConnectionSig, kContextSig).c_str(),
                           connection_, str(kUser), str(kPassword));
    ASSERT_NE(context_, nullptr);
  }
  // Options of the provider connection besides the ones every test here needs.
  virtual json options() const { return json::object(); }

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

  // A KeyOracleChecks scenario on the logged-in context.
  void oracle(const char* method) {
    call(kOracleChecks, method, fmt::format("({})V", kContextSig).c_str(), context_);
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

  // Whether no node holds an object with this label any more, within the hang guard (a session
  // key is deleted once its last holder has let it go).
  bool gone_from_every_node(const std::string& label) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!nodes_holding(label).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  jobject connection_ = nullptr;
  jobject context_ = nullptr;
};

// The persisted key is replicated to every node and stays. Session keys end with their last
// holder: the scenario closes its key objects, and each session key is then deleted on its HSM.
TEST_F(KeySim, SymmetricKeysGeneratedReadAndPersisted) {
  scenario("symmetricKeys", "sym");
  EXPECT_EQ(nodes_holding("sym-aes"), (std::set<int>{0, 1, 2})) << "the persisted key is on every node";
  for (const char* label : {"sym-des3", "sym-generic"}) {
    EXPECT_TRUE(gone_from_every_node(label)) << label << ", a session key, goes with its key object";
  }
}

TEST_F(KeySim, KeyPairsInTheJdksKeyFactories) {
  scenario("keyPairs", "pair");
  // A session key pair: both halves go with their closed key objects.
  for (const char* label : {"pair-rsa-public", "pair-rsa-private"}) {
    EXPECT_TRUE(gone_from_every_node(label)) << label;
  }
}

TEST_F(KeySim, SearchByLabelAndClassAndListLabels) { scenario("search", "find"); }

// A session key found again shares one record with the Java key that made it: closing the maker
// deletes nothing while the found key is open; closing both deletes the key once.
TEST_F(KeySim, AFoundSessionKeyOutlivesTheKeyThatMadeIt) {
  scenario("sharedSessionKey", "shared");
  EXPECT_TRUE(gone_from_every_node("shared"));
}

TEST_F(KeySim, DeletedKeysAndReturnedContexts) {
  call(kKeyChecks, "emptiedKeysAndContexts", fmt::format("({}{})V", kConnectionSig, kContextSig).c_str(), connection_,
       context_);
}

// Keys made by the JDK and by openssl, imported and then used: the provider's results are the
// JDK's for the same key value.
TEST_F(KeySim, ImportedSecretKeysComputeAsTheJdk) { oracle("importedSecretKeys"); }
TEST_F(KeySim, ImportedRsaKeysReadBackTheirSource) { oracle("importedRsaKeys"); }
TEST_F(KeySim, ImportedEcKeysSignAndVerifyWithTheJdk) { oracle("importedEcKeys"); }

// Without the key check at start, a signature's sign probe runs in the background on the runtime
// while the Java thread goes on; the signatures are the same.
class KeySimNoCheckAtStart : public KeySim {
 protected:
  json options() const override { return {{"validate_key_at_init", false}}; }
};
TEST_F(KeySimNoCheckAtStart, ImportedEcKeysSignAndVerifyWithTheJdk) { oracle("importedEcKeys"); }

TEST_F(KeySim, EcdhAgreesWithTheJdksKeyAgreement) { oracle("ecdhAgainstJdk"); }

// The first AES-CMAC row of each counter place and output length (128 and 256 bits: AES keys) at
// the 16-bit counter the derivation always uses; the derived key is checked by using it, as an AES
// key and as a generic secret.
TEST_F(KeySim, Sp800_108WithAesCmacMatchesTheNistRows) {
  std::set<std::string> taken;
  for (const auto& v : hsm_sim::test::kbkdf_vectors()) {
    if (v.prf.rfind("CMAC_AES", 0) != 0 || v.prf == "CMAC_AES192" || v.rlen != 16 || (v.l != 128 && v.l != 256)) continue;
    const std::string what = fmt::format("{} {} L={}", v.prf, v.location, v.l);
    if (!taken.insert(what).second) continue;
    hsm_sim::test::Bytes fixed = v.before;
    fixed.insert(fixed.end(), v.after.begin(), v.after.end());
    JNIEnv* e = env();
    jbyteArray ki = new_byte_array(e, v.ki);
    jbyteArray data = new_byte_array(e, fixed);
    jbyteArray ko = new_byte_array(e, v.ko);
    jstring name = str(what);
    call(kOracleChecks, "kbkdfRow", fmt::format("({}[B[BJ[BLjava/lang/String;)V", kContextSig).c_str(), context_, ki,
         data, static_cast<jlong>(v.before.size()), ko, name);
    for (jobject o : {static_cast<jobject>(ki), static_cast<jobject>(data), static_cast<jobject>(ko), static_cast<jobject>(name)}) {
      e->DeleteLocalRef(o);
    }
  }
  EXPECT_EQ(taken.size(), 12u) << "two PRFs, three counter places, two lengths";
}

TEST_F(KeySim, Sp800_108Refusals) { oracle("kbkdfRefusals"); }

TEST_F(KeySim, BaseDerivationKeyImportIsNotOffered) {
  call(kOracleChecks, "bdkImportRefused", fmt::format("({}{})V", kConnectionSig, kContextSig).c_str(), connection_,
       context_);
}

}  // namespace
}  // namespace orvelant::jni
