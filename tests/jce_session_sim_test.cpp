// The Java provider against a three-node simulated cluster, through a real JVM (one per process,
// each case a process of its own): start-up from a configuration file in every form of its
// argument, the device information, login, random bytes and logout, the login failures the
// simulator produces, the session pool's limits, key deletion and two connections in one JVM.
// The Java halves are the scenarios of SessionChecks; the simulator's trace is the independent
// view of what reached the HSMs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/keys/hsm_key.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace orvelant::jni {
namespace {

using nlohmann::json;
using testing::env;
using testing::take_exception;

constexpr const char* kChecks = "com/quendozxo/orvelant/jce/jni/SessionChecks";
constexpr const char* kConnectionSig = "Lcom/quendozxo/orvelant/jce/jni/Connection;";
const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
const std::string kLockUser = "cu2";
constexpr int kLoginFailLimit = 3;  // the simulator's login_fail_limit
constexpr int kTombstone = 45, kDestroy = 17, kKeyCacheNotice = 7;

// A loopback port nobody listens on (bound once, then released).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class SessionSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(sdk_config_variable());
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}},
                              {{"name", kLockUser}, {"password", "cu2-password"}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    ASSERT_EQ(sim_->nodes.size(), 3u);
  }
  void TearDown() override { ::unsetenv(sdk_config_variable()); }
  static const char* sdk_config_variable() { return "ORVELANT_CONFIG_FILENAME"; }

  // One zeph1 cluster reached through node 0 (or `port`), with a request time-out that is only a
  // hang guard.
  json cluster(std::optional<std::string> id = std::nullopt, std::optional<int> port = std::nullopt) const {
    json block = qyvtest::provider_cluster_block(kPki, port.value_or(sim_->nodes[0].port));
    block["options"] = {{"client_execution_timeout_in_seconds", 120}};
    if (id) block["cluster_id"] = *id;
    return {{"type", "zeph1"}, {"cluster", block}};
  }
  std::string write_config(const std::string& name, const json& clusters) const {
    const std::string path = dir_.file(name);
    std::ofstream(path) << json{{"clusters", clusters}}.dump();
    return path;
  }
  std::string config(std::optional<std::string> id = std::nullopt) const {
    return write_config("orvelant-jce.cfg", json::array({cluster(std::move(id))}));
  }

  jstring str(const std::string& s) {
    jstring j = env()->NewStringUTF(s.c_str());
    return j;
  }
  jclass checks() {
    jclass c = env()->FindClass(kChecks);
    EXPECT_NE(c, nullptr) << take_exception(env());
    return c;
  }
  // A static method of SessionChecks; a Java exception fails the test with its text.
  std::string call_string(const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = checks();
    jmethodID m = e->GetStaticMethodID(c, method, sig);
    EXPECT_NE(m, nullptr) << take_exception(e);
    va_list ap;
    va_start(ap, sig);
    auto* text = static_cast<jstring>(e->CallStaticObjectMethodV(c, m, ap));
    va_end(ap);
    e->DeleteLocalRef(c);
    const std::string thrown = take_exception(e);
    EXPECT_EQ(thrown, "") << "in SessionChecks." << method;
    if (text == nullptr) return {};
    std::string out = JavaString(e, text).to_str_lossy();
    e->DeleteLocalRef(text);
    return out;
  }
  jobject call_object(const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = checks();
    jmethodID m = e->GetStaticMethodID(c, method, sig);
    EXPECT_NE(m, nullptr) << take_exception(e);
    va_list ap;
    va_start(ap, sig);
    jobject o = e->CallStaticObjectMethodV(c, m, ap);
    va_end(ap);
    e->DeleteLocalRef(c);
    EXPECT_EQ(take_exception(e), "") << "in SessionChecks." << method;
    return o;
  }
  void call_void(const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = checks();
    jmethodID m = e->GetStaticMethodID(c, method, sig);
    ASSERT_NE(m, nullptr) << take_exception(e);
    va_list ap;
    va_start(ap, sig);
    e->CallStaticVoidMethodV(c, m, ap);
    va_end(ap);
    e->DeleteLocalRef(c);
    EXPECT_EQ(take_exception(e), "") << "in SessionChecks." << method;
  }
  std::string init(int form, const std::string& path = {}) {
    return call_string("initOutcome", "(ILjava/lang/String;)Ljava/lang/String;", jint{form}, str(path));
  }
  jobject open(const std::string& path) {
    return call_object("open", fmt::format("(Ljava/lang/String;){}", kConnectionSig).c_str(), str(path));
  }
  jobject key_object(uint64_t handle) {
    auto key = std::make_unique<keys::HsmKey>(std::make_shared<keys::PersistentHsmKey>(handle));
    return testing::new_handle_object(env(), FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD,
                                      into_handle(JavaKey{std::move(key)}).value());
  }
  size_t count(int node, json filter) {
    filter["cmd"] = "trace";
    filter["node"] = node;
    filter["count"] = true;
    return sim_->control(filter).value("count", 0);
  }
  // The deletion requests and key-cache notices every node saw.
  size_t deletion_traffic() {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) {
      n += count(node, {{"opcode", kTombstone}}) + count(node, {{"opcode", kDestroy}}) +
           count(node, {{"msg_type", kKeyCacheNotice}});
    }
    return n;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
};

// The missing configuration and the read's failure that left it missing.
std::string no_configuration(const std::string& file) {
  return "ProviderInitializationException INVALID_CONFIG: Invalid config when initializing Provider: Error retrieving "
         "configuration: Config file, " + file + ", was not found!";
}

// Before any configuration was read, the empty path, no path and an empty Optional find no file
// (the default is not there); the variable then wins over the path given.
TEST_F(SessionSim, InitTakesEachFormOfItsArgument) {
  if (std::filesystem::exists(default_config_file_path())) GTEST_SKIP() << "a configuration at the default path";
  const std::string path = config("from-path");
  const std::string fallback = default_config_file_path().string();
  EXPECT_EQ(init(2, ""), no_configuration(""));
  EXPECT_EQ(init(0), no_configuration(fallback));
  EXPECT_EQ(init(1), no_configuration(fallback));
  EXPECT_EQ(init(2, path), "ok from-path");
  const std::string by_variable = write_config("by-variable.cfg", json::array({cluster("from-variable")}));
  ASSERT_EQ(::setenv(sdk_config_variable(), by_variable.c_str(), 1), 0);
  EXPECT_EQ(init(2, path), "ok from-variable");
  EXPECT_EQ(init(0), "ok from-variable");
  EXPECT_EQ(init(1), "ok from-variable");
}

TEST_F(SessionSim, DeviceInformationAndSupportedOperations) {
  jobject c = open(config());
  ASSERT_NE(c, nullptr);
  const std::string text =
      "DeviceInfo { deviceLabel: \"zeph1\", deviceManufacturerID: \"Tessaly Semiconductors, Inc.\", deviceModel: "
      "\"SIM-HSM\", maxPinLen: 32, minPinLen: 8, hardwareVersion: Version { major: 1, minor: 0 }, firmwareVersion: "
      "Version { major: 3, minor: 4 }, isHardware: true, utcTime: ";
  call_void("deviceInfo", fmt::format("({}Ljava/lang/String;I)V", kConnectionSig).c_str(), c, str(text), jint{74});
  call_void("closeConnection", fmt::format("({})V", kConnectionSig).c_str(), c);
}

// Start-up failures, in one process: a missing file (nothing read yet), then configurations the
// factory refuses (each read replaces the one before).
TEST_F(SessionSim, StartUpFailures) {
  const std::string invalid = "ProviderInitializationException INVALID_CONFIG: Invalid config when initializing Provider: ";
  EXPECT_EQ(init(2, dir_.file("missing.cfg")), no_configuration(dir_.file("missing.cfg")));
  const json as_object = cluster();
  EXPECT_EQ(init(2, write_config("object.cfg", as_object)),
            invalid + "Expected JsonArray. Found " + as_object.dump());
  EXPECT_EQ(init(2, write_config("empty.cfg", json::array())),
            invalid + "Only one connection is supported in JCE, but found 0");
  EXPECT_EQ(init(2, write_config("two.cfg", json::array({cluster("a"), cluster("b")}))),
            invalid + "Only one connection is supported in JCE, but found 2");
  // A misspelt top-level block: the file and what it lacks.
  const std::string misspelt = dir_.file("misspelt.cfg");
  std::ofstream(misspelt) << json{{"cluster", json::array({cluster()})}}.dump();
  EXPECT_EQ(init(2, misspelt), invalid + "Error retrieving configuration: " + misspelt + " has no `clusters` block");
  json untyped = cluster();
  untyped.erase("type");
  const std::string missing_type = init(2, write_config("untyped.cfg", json::array({untyped})));
  EXPECT_EQ(missing_type.rfind(invalid + "Missing cluster type (key:'type')", 0), 0u) << missing_type;
}

// A cluster whose only server refuses connections: the factory gives up after its attempts.
TEST_F(SessionSim, ClusterThatCannotComeUp) {
  const int closed = closed_port();
  ASSERT_NE(closed, 0);
  const std::string r = init(2, write_config("down.cfg", json::array({cluster(std::nullopt, closed)})));
  EXPECT_EQ(r.rfind("InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ", 0), 0u) << r;
}

TEST_F(SessionSim, PoolLimitAndReturnedContexts) {
  jobject c = open(config());
  ASSERT_NE(c, nullptr);
  jobject key = key_object(0x4242);
  call_void("pool", fmt::format("({}ILcom/quendozxo/orvelant/jce/jni/CoreKey;)V", kConnectionSig).c_str(), c,
            jint{static_cast<jint>(sdk::SessionPool::kMaxSessions)}, key);
  call_void("closeConnection", fmt::format("({})V", kConnectionSig).c_str(), c);
}

TEST_F(SessionSim, WrongPasswordThenLocked) {
  jobject c = open(config());
  ASSERT_NE(c, nullptr);
  call_void("wrongPasswordLocks", fmt::format("({}Ljava/lang/String;I)V", kConnectionSig).c_str(), c, str(kLockUser),
            jint{kLoginFailLimit});
  call_void("closeConnection", fmt::format("({})V", kConnectionSig).c_str(), c);
}

// The milestone: borrow, login with a PIN and by name, random bytes, the login errors, logout, return.
TEST_F(SessionSim, LoginRandomLogout) {
  jobject c = open(config());
  ASSERT_NE(c, nullptr);
  call_void("loginRandomLogout", fmt::format("({}Ljava/lang/String;Ljava/lang/String;)V", kConnectionSig).c_str(), c,
            str(kUser), str(kUserPassword));
  call_void("closeConnection", fmt::format("({})V", kConnectionSig).c_str(), c);
}

// A second start-up in the same JVM gives a second connection; the first goes on working.
TEST_F(SessionSim, TwoConnectionsInOneJvm) {
  call_void("twoConnections", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", str(config()), str(kUser),
            str(kUserPassword));
}

// The key is deleted once; the second deletion fails before any request reaches a node.
TEST_F(SessionSim, DeleteObjectTwice) {
  json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"count", 1}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  const uint64_t handle = seeded["handles"][0].get<uint64_t>();
  jobject c = open(config());
  ASSERT_NE(c, nullptr);
  jobject context = call_object("loggedIn",
                                fmt::format("({}Ljava/lang/String;Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/OperationContext;",
                                            kConnectionSig).c_str(),
                                c, str(kUser), str(kUserPassword));
  ASSERT_NE(context, nullptr);
  jobject key = key_object(handle);
  const char* sig = "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;Lcom/quendozxo/orvelant/jce/jni/CoreKey;)Ljava/lang/String;";
  for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  EXPECT_EQ(call_string("deleteObject", sig, context, key), "ok");
  const size_t first = deletion_traffic();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(call_string("deleteObject", sig, context, key),
            "KeyRemovalException KEY_NOT_FOUND: Key was not found in the cluster.");
  EXPECT_EQ(deletion_traffic(), first);
  call_void("closeConnection", fmt::format("({})V", kConnectionSig).c_str(), c);
}

}  // namespace
}  // namespace orvelant::jni
