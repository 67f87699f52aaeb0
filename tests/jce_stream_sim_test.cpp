// The provider's streaming classes from a real JVM (-Xcheck:jni) against a three-node simulated
// cluster: AES and triple-DES ciphers in every mode, AES-GCM with the IV the HSM chooses, RSA
// PKCS#1 v1.5 and OAEP encryption, RSA PKCS#1 v1.5, PSS and ECDSA signatures, digests, HMAC and
// AES-CMAC, their lifecycle and refusals. One JVM, one cluster and one logged-in operation context
// serve every case. Secret keys of known value are seeded on every node through the simulator's
// control socket, RSA key pairs of the JDK come in through the key-import natives; the oracles are
// the JDK's own provider in the same VM, openssl and the NIST vectors of
// python3-cryptography-vectors; the simulator's trace shows what reached the HSMs.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "crypto_oracle.h"
#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/keys/hsm_key.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace orvelant::jni {
namespace {

using nlohmann::json;
using orvelant::testing::read_vectors;
using orvelant::testing::VectorRecord;
using testing::env;
using testing::take_exception;
using Bytes = std::vector<uint8_t>;

constexpr const char* kChecks = "com/quendozxo/orvelant/jce/jni/StreamChecks";
constexpr const char* kWrapChecks = "com/quendozxo/orvelant/jce/jni/WrapChecks";
constexpr const char* kCtx = "Lcom/quendozxo/orvelant/jce/jni/OperationContext;";
constexpr const char* kKey = "Lcom/quendozxo/orvelant/jce/jni/CoreKey;";
const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
constexpr uint32_t kAes = 0x1F, kGeneric = 0x10, kDes3 = 0x15;
constexpr int kAesEncryptOpcode = 0x060E;  // ECB and CBC encryption
const std::string kDataInvalid = "DataException DATA_INVALID: The input data to the cryptographic operation was invalid.";
const std::string kDataLenRange = "DataException DATA_LEN_RANGE: The input data to a cryptographic operation has a bad length.";

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (n != 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

using VectorFiles = std::initializer_list<std::pair<const char*, const char*>>;

class StreamSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hsm_sim::test::TempDir();
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = new hsm_sim::test::SimProcess(*dir_, json{{"users", users}});
    json block = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    block["options"] = {{"client_execution_timeout_in_seconds", 120}};
    const std::string path = dir_->file("orvelant-jce.cfg");
    std::filesystem::create_directories(dir_->file("logs"));
    const json logging = {{"log_type", "file"}, {"log_file", dir_->file("logs/jce")}, {"log_interval", "never"},
                          {"log_level", "warn"}};
    std::ofstream(path) << json{{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})},
                                {"logging", logging}}.dump();
    JNIEnv* e = env();
    jclass sessions = e->FindClass("com/quendozxo/orvelant/jce/jni/SessionChecks");
    ASSERT_NE(sessions, nullptr) << take_exception(e);
    jmethodID open = e->GetStaticMethodID(sessions, "open", "(Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/Connection;");
    jobject c = e->CallStaticObjectMethod(sessions, open, e->NewStringUTF(path.c_str()));
    ASSERT_EQ(take_exception(e), "");
    connection_ = e->NewGlobalRef(c);
    jmethodID logged_in = e->GetStaticMethodID(
        sessions, "loggedIn",
        "(Lcom/quendozxo/orvelant/jce/jni/Connection;Ljava/lang/String;Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/OperationContext;");
    jobject ctx = e->CallStaticObjectMethod(sessions, logged_in, c, e->NewStringUTF(kUser.c_str()),
                                            e->NewStringUTF(kUserPassword.c_str()));
    ASSERT_EQ(take_exception(e), "");
    context_ = e->NewGlobalRef(ctx);
  }
  static void TearDownTestSuite() {
    JNIEnv* e = env();
    if (connection_ != nullptr) {
      jclass sessions = e->FindClass("com/quendozxo/orvelant/jce/jni/SessionChecks");
      e->CallStaticVoidMethod(sessions, e->GetStaticMethodID(sessions, "closeConnection",
                                                             "(Lcom/quendozxo/orvelant/jce/jni/Connection;)V"),
                              connection_);
      take_exception(e);
      e->DeleteGlobalRef(connection_);
      e->DeleteGlobalRef(context_);
    }
    delete sim_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(context_, nullptr); }

  // A key of this value and type on every node, as a new CoreKey (one per value and type).
  static jobject key(const Bytes& value, uint32_t type = kAes) { return core_key(seeded(value, type, false), {}); }
  // The same for the two keys of a wrap (that may also wrap and unwrap when `may_wrap`): the
  // CoreKey names the nodes that hold it, from which the wrap picks the HSM that holds both.
  static jobject paired_key(const Bytes& value, uint32_t type = kAes, bool may_wrap = false) {
    return core_key(seeded(value, type, may_wrap), {0, 1, 2});
  }
  // The handle of a key of this value, type and use on every node (seeded once).
  static uint64_t seeded(const Bytes& value, uint32_t type, bool may_wrap) {
    auto& handle = keys_[{value, type, may_wrap}];
    if (handle == 0) {
      json seeded = sim_->control(
          {{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"value", hex(value)}, {"key_type", type}, {"wrap", may_wrap}});
      EXPECT_TRUE(seeded.value("ok", false)) << seeded.dump();
      if (!seeded.value("ok", false)) return 0;
      handle = seeded["handles"][0].get<uint64_t>();
    }
    return handle;
  }
  static jobject core_key(uint64_t handle, std::vector<uint32_t> nodes) {
    if (handle == 0) return nullptr;
    auto k = std::make_unique<keys::HsmKey>(std::make_shared<keys::PersistentHsmKey>(handle, std::move(nodes)));
    return testing::new_handle_object(env(), FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD,
                                      into_handle(JavaKey{std::move(k)}).value());
  }
  // A CoreKey that holds no key (removed).
  static jobject removed_key() {
    return testing::new_handle_object(env(), FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD,
                                      into_handle(JavaKey{}).value());
  }
  static std::string hex(const Bytes& b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
  }
  static jbyteArray bytes(const Bytes& b) {
    jbyteArray a = env()->NewByteArray(static_cast<jsize>(b.size()));
    env()->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()), reinterpret_cast<const jbyte*>(b.data()));
    return a;
  }
  static jstring str(const std::string& s) { return env()->NewStringUTF(s.c_str()); }

  // A static method of StreamChecks (or of `cls`) returning void, an object or a boolean; a Java
  // exception fails the test with its text.
  template <typename R, typename... Args>
  static R call(const char* method, const std::string& sig, Args... args) {
    return call_in<R>(kChecks, method, sig, args...);
  }
  template <typename R, typename... Args>
  static R call_in(const char* cls, const char* method, const std::string& sig, Args... args) {
    JNIEnv* e = env();
    jclass c = e->FindClass(cls);
    EXPECT_NE(c, nullptr) << take_exception(e);
    jmethodID m = e->GetStaticMethodID(c, method, sig.c_str());
    EXPECT_NE(m, nullptr) << method << take_exception(e);
    R r{};
    if constexpr (std::is_same_v<R, std::string>) {
      auto* text = static_cast<jstring>(e->CallStaticObjectMethod(c, m, args...));
      if (text != nullptr && e->ExceptionCheck() == JNI_FALSE) {
        r = JavaString(e, text).to_str_lossy();
        e->DeleteLocalRef(text);
      }
    } else if constexpr (std::is_same_v<R, bool>) {
      r = e->CallStaticBooleanMethod(c, m, args...) == JNI_TRUE;
    } else if constexpr (std::is_same_v<R, jobject>) {
      r = e->CallStaticObjectMethod(c, m, args...);
    } else {
      e->CallStaticVoidMethod(c, m, args...);
    }
    e->DeleteLocalRef(c);
    EXPECT_EQ(take_exception(e), "") << "in " << cls << "." << method;
    return r;
  }
  struct Void {};
  // The local references a test makes on this (native) thread are freed when it goes.
  struct LocalFrame {
    LocalFrame() { EXPECT_EQ(env()->PushLocalFrame(16), JNI_OK); }
    ~LocalFrame() { env()->PopLocalFrame(nullptr); }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
  };

  static size_t requests(int opcode) {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) {
      n += sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"count", true}}).value("count", 0);
    }
    return n;
  }

  // Waits (bounded by kLogWait) for a provider log line that holds `text`.
  static bool logged(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kLogWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& f : std::filesystem::directory_iterator(dir_->file("logs"))) {
        std::ifstream in(f.path());
        std::string line;
        while (std::getline(in, line)) {
          if (line.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }
  // A hang guard, not a pace: the line is written by the runtime thread that drops the stream.
  static constexpr auto kLogWait = std::chrono::seconds(90);
  static constexpr auto kLogPoll = std::chrono::milliseconds(20);

  // The first four ENCRYPT records of each (file, transformation) through keys of their value.
  static void known_answers(VectorFiles files, uint32_t key_type);

  static hsm_sim::test::TempDir* dir_;
  static hsm_sim::test::SimProcess* sim_;
  static jobject connection_;
  static jobject context_;
  static std::map<std::tuple<Bytes, uint32_t, bool>, uint64_t> keys_;
};

hsm_sim::test::TempDir* StreamSim::dir_ = nullptr;
hsm_sim::test::SimProcess* StreamSim::sim_ = nullptr;
jobject StreamSim::connection_ = nullptr;
jobject StreamSim::context_ = nullptr;
std::map<std::tuple<Bytes, uint32_t, bool>, uint64_t> StreamSim::keys_;

const std::string kCtxKey = fmt::format("({}{}", kCtx, kKey);

// Every AES mode against the JDK, both ways, in every chunking, for AES-128 and AES-256.
TEST_F(StreamSim, AesModesAgainstTheJdk) {
  for (size_t length : {16u, 32u}) {
    const Bytes value = random_bytes(length);
    jobject k = key(value);
    for (const char* t : {"AES/ECB/NoPadding", "AES/ECB/PKCS5Padding", "AES/CBC/NoPadding", "AES/CBC/PKCS5Padding",
                          "AES/CTR/NoPadding"}) {
      SCOPED_TRACE(fmt::format("{} AES-{}", t, length * 8));
      call<Void>("againstJdk", kCtxKey + "[BLjava/lang/String;)V", context_, k, bytes(value), str(t));
    }
  }
}

// The provider encrypts each record's plain text to its cipher text and decrypts it back.
void StreamSim::known_answers(VectorFiles files, uint32_t key_type) {
  for (const auto& [file, transformation] : files) {
    size_t n = 0;
    for (const VectorRecord& v : read_vectors(file, "COUNT")) {
      if (v.get("section") != "ENCRYPT" || n++ >= 4) continue;
      SCOPED_TRACE(fmt::format("{} COUNT {}", file, v.get("COUNT")));
      const LocalFrame frame;
      const bool ecb = std::string(transformation).find("ECB") != std::string::npos;
      jbyteArray iv = ecb ? nullptr : bytes(unhex(v.get("IV")));
      // AES files name one KEY, the triple-DES ones KEY1 to KEY3.
      const bool one = std::ranges::any_of(v.fields, [](const auto& f) { return f.first == "KEY"; });
      const Bytes value = unhex(one ? v.get("KEY") : v.get("KEY1") + v.get("KEY2") + v.get("KEY3"));
      call<Void>("knownAnswer", kCtxKey + "Ljava/lang/String;[B[B[B)V", context_, key(value, key_type), str(transformation),
                 iv, bytes(unhex(v.get("PLAINTEXT"))), bytes(unhex(v.get("CIPHERTEXT"))));
    }
    EXPECT_GT(n, 0u) << file;
  }
}

// The NIST MMT vectors of ECB and CBC and the RFC 3686 CTR vectors.
TEST_F(StreamSim, NistVectors) {
  known_answers({{"ciphers/AES/ECB/ECBMMT128.rsp", "AES/ECB/NoPadding"}, {"ciphers/AES/ECB/ECBMMT256.rsp", "AES/ECB/NoPadding"},
                 {"ciphers/AES/CBC/CBCMMT128.rsp", "AES/CBC/NoPadding"}, {"ciphers/AES/CBC/CBCMMT256.rsp", "AES/CBC/NoPadding"},
                 {"ciphers/AES/CTR/aes-128-ctr.txt", "AES/CTR/NoPadding"},
                 {"ciphers/AES/CTR/aes-256-ctr.txt", "AES/CTR/NoPadding"}},
                kAes);
}

// Triple-DES ECB and CBC against the JDK's DESede, both ways, in every chunking (two-key keys are
// covered by the keying-option-2 vectors).
TEST_F(StreamSim, Des3AgainstTheJdk) {
  const Bytes value = random_bytes(24);
  jobject k = key(value, kDes3);
  for (const char* t : {"DESede/ECB/NoPadding", "DESede/ECB/PKCS5Padding", "DESede/CBC/NoPadding", "DESede/CBC/PKCS5Padding"}) {
    SCOPED_TRACE(t);
    call<Void>("againstJdk", kCtxKey + "[BLjava/lang/String;)V", context_, k, bytes(value), str(t));
  }
}

// The TDES MMT vectors of ECB and CBC (two-key and three-key).
TEST_F(StreamSim, Des3MmtVectors) {
  known_answers({{"ciphers/3DES/ECB/TECBMMT2.rsp", "DESede/ECB/NoPadding"},
                 {"ciphers/3DES/ECB/TECBMMT3.rsp", "DESede/ECB/NoPadding"},
                 {"ciphers/3DES/CBC/TCBCMMT2.rsp", "DESede/CBC/NoPadding"},
                 {"ciphers/3DES/CBC/TCBCMMT3.rsp", "DESede/CBC/NoPadding"}},
                kDes3);
}

// RSA PKCS#1 v1.5 signatures with a key pair of the JDK imported into the HSM: byte for byte the
// JDK's with every digest, and the JDK's verify (true). The HSM refuses a changed signature byte
// as an invalid signature (DATA_INVALID); a changed message verifies false; a signature one byte
// short is one of wrong length.
TEST_F(StreamSim, RsaPkcsSignaturesAgainstTheJdk) {
  EXPECT_EQ(call<std::string>("rsaPkcsSignatures", fmt::format("({})Ljava/lang/String;", kCtx), context_),
            kDataInvalid + "\nfalse\n" + kDataLenRange + "\n");
}

// RSA-PSS signatures (SHA-1, SHA-256, SHA-512, salts of 0 and the digest's length) verified by the
// JDK and one by openssl pkeyutl; the JDK's verified by the provider. A changed signature whose
// block does not end in 0xBC is refused as invalid (DATA_INVALID); a changed message verifies false.
TEST_F(StreamSim, RsaPssSignaturesAgainstTheJdk) {
  EXPECT_EQ(call<std::string>("rsaPssSignatures", fmt::format("({})Ljava/lang/String;", kCtx), context_),
            kDataInvalid + "\nfalse\n");
}

// RSA PKCS#1 v1.5, OAEP and raw RSA encryption both ways against the JDK (raw RSA refuses a number
// not below the modulus); OAEP's MGF1 digest must be the message digest (the exception names the MGF1 digest); 246 bytes do not fit PKCS#1 v1.5 on
// 2048 bits; a cipher text whose block does not decode is refused.
TEST_F(StreamSim, RsaEncryptionAgainstTheJdk) {
  EXPECT_EQ(call<std::string>("rsaEncryption", fmt::format("({})Ljava/lang/String;", kCtx), context_),
            kDataLenRange + "\n" +
            "RsaPkcsOaepInvalidParametersException INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation "
            "function for supplied digest algorithm. Reason: Sha1\n"
            "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: 5 not expected for HashAlgorithm\n" +
                kDataLenRange + "\n" + kDataInvalid + "\n");
}

// GCM vectors with a 96-bit IV and tags of 64, 96 and 128 bits open through the provider; a
// changed tag bit is refused.
TEST_F(StreamSim, GcmVectorsDecrypt) {
  size_t checked = 0;
  std::string tampered;
  for (const char* file : {"ciphers/AES/GCM/gcmEncryptExtIV128.rsp", "ciphers/AES/GCM/gcmEncryptExtIV256.rsp"}) {
    std::map<std::string, int> per_tag;
    for (const VectorRecord& v : read_vectors(file, "Count")) {
      const std::string tag_bits = v.get("section");
      if (v.get("IV").size() != 24) continue;
      if (tag_bits != "Taglen = 64" && tag_bits != "Taglen = 96" && tag_bits != "Taglen = 128") continue;
      if (per_tag[tag_bits]++ >= 3 || v.get("PT").empty() == (per_tag[tag_bits] == 2)) continue;
      SCOPED_TRACE(fmt::format("{} {} Count {}", file, tag_bits, v.get("Count")));
      const LocalFrame frame;
      jobject k = key(unhex(v.get("Key")));
      call<Void>("gcmDecrypt", kCtxKey + "[B[B[B[B[B)V", context_, k, bytes(unhex(v.get("IV"))),
                 bytes(unhex(v.get("AAD"))), bytes(unhex(v.get("CT"))), bytes(unhex(v.get("Tag"))),
                 bytes(unhex(v.get("PT"))));
      ++checked;
      if (tampered.empty()) {
        tampered = call<std::string>("gcmTamperedTag", kCtxKey + "[B[B[B[B)Ljava/lang/String;", context_, k,
                                     bytes(unhex(v.get("IV"))), bytes(unhex(v.get("AAD"))), bytes(unhex(v.get("CT"))),
                                     bytes(unhex(v.get("Tag"))));
      }
    }
  }
  EXPECT_GE(checked, 6u);
  // The HSM's refusal of the tag reaches the provider as a device error (converted by its kind).
  EXPECT_EQ(tampered, "InternalException INTERNAL_ERROR: System error with the Provider: A problem has occurred with the device.");
}

TEST_F(StreamSim, GcmEncryptionWithTheIvTheHsmChooses) {
  const Bytes value = random_bytes(32);
  call<Void>("gcmEncryptWithHsmIv", kCtxKey + "[B)V", context_, key(value), bytes(value));
}

TEST_F(StreamSim, DigestsAgainstTheJdk) { call<Void>("digests", fmt::format("({})V", kCtx), context_); }

TEST_F(StreamSim, HmacAgainstTheJdk) {
  const Bytes value = random_bytes(32);
  call<Void>("hmacs", kCtxKey + "[B)V", context_, key(value, kGeneric), bytes(value));
}

// ECDSA with key pairs the HSM generates, checked by the JDK's Signature on its three curves; the
// digest mechanism's range is checked before the key.
TEST_F(StreamSim, EcdsaAgainstTheJdk) {
  call<Void>("ecdsaAgainstJdk", fmt::format("({})V", kCtx), context_);
  const std::string bad = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
  EXPECT_EQ(call<std::string>("ecdsaDigestRange", kCtxKey + ")Ljava/lang/String;", context_, removed_key()),
            bad + "-2 not expected for DigestMechanism\n" + bad + "-2 not expected for DigestMechanism\n" + bad +
                "5 not expected for DigestMechanism\n" + bad + "5 not expected for DigestMechanism\n" +
                "KeyUsageException KEY_NOT_FOUND: Key not found\n");
}

// The vectors of SP 800-38B (those of RFC 4493 for AES-128); the JDK has no AES-CMAC to compare.
TEST_F(StreamSim, AesCmacVectors) {
  EXPECT_FALSE(call<bool>("jdkHasCmac", "()Z"));
  size_t n = 0;
  for (const char* file : {"CMAC/nist-800-38b-aes128.txt", "CMAC/nist-800-38b-aes256.txt"}) {
    for (const VectorRecord& v : read_vectors(file, "COUNT")) {
      SCOPED_TRACE(fmt::format("{} COUNT {}", file, v.get("COUNT")));
      const LocalFrame frame;
      call<Void>("cmacVector", kCtxKey + "[B[B)V", context_, key(unhex(v.get("KEY"))), bytes(unhex(v.get("MESSAGE"))),
                 bytes(unhex(v.get("OUTPUT"))));
      ++n;
    }
  }
  EXPECT_GE(n, 8u);
}

// Every class's lifecycle and the refusals of the natives and initialisers (a table in Java).
TEST_F(StreamSim, LifecycleAndRefusals) {
  jobject aes = key(random_bytes(16));
  jobject mac = key(random_bytes(32), kGeneric);
  EXPECT_EQ(call<std::string>("lifecycle", kCtxKey + kKey + kKey + ")Ljava/lang/String;", context_, aes, mac,
                              removed_key()),
            "");
  const std::string not_found = "KeyUsageException KEY_NOT_FOUND: Key not found";
  for (int which = 0; which < 5; ++which) {
    EXPECT_EQ(call<std::string>("withRemovedKey", kCtxKey + "I)Ljava/lang/String;", context_, removed_key(), jint{which}),
              not_found)
        << which;
  }
}

// The refusals of the triple-DES, DUKPT and RSA initialisers and natives (a table in Java).
TEST_F(StreamSim, Des3DukptRsaRefusals) {
  EXPECT_EQ(call<std::string>("des3DukptRsaRefusals", kCtxKey + kKey + ")Ljava/lang/String;", context_,
                              key(random_bytes(24), kDes3), removed_key()),
            "");
}

// Deleting a cipher before its final step ends the operation's loop task: its final item finds no
// receiver (the warning in the log), and no request follows (the 4 pending bytes make no block).
TEST_F(StreamSim, DeleteBeforeTheFinalStep) {
  jobject k = key(random_bytes(16));
  auto c = call<jobject>("openedCbc", kCtxKey + ")Lcom/quendozxo/orvelant/jce/jni/OrvelantCipher;", context_, k);
  ASSERT_NE(c, nullptr);
  const size_t before = requests(kAesEncryptOpcode);
  EXPECT_GT(before, 0u);
  JNIEnv* e = env();
  jclass cls = e->GetObjectClass(c);
  e->CallVoidMethod(c, e->GetMethodID(cls, "close", "()V"));
  ASSERT_EQ(take_exception(e), "");
  EXPECT_TRUE(logged("UX000: Unable to finalize operation: channel closed"));
  EXPECT_EQ(requests(kAesEncryptOpcode), before);
}

// Two Java threads updating one cipher at once (run under ASan+UBSan as well): each call holds the
// cipher's gate, so every update succeeds and no byte is lost.
TEST_F(StreamSim, TwoThreadsOnOneCipher) {
  call<Void>("twoThreadsOneCipher", kCtxKey + "I)V", context_, key(random_bytes(16)), jint{150});
}


// ---- key wrap and unwrap ----

// AES key wrap in its three paddings against the JDK's AES/KW/NoPadding, AES/KWP/NoPadding and
// AES/KW/PKCS5Padding, both ways, under AES-128 and AES-256 keys.
TEST_F(StreamSim, AesKeyWrapAgainstTheJdk) {
  const LocalFrame frame;
  for (size_t length : {16u, 32u}) {
    SCOPED_TRACE(fmt::format("AES-{} key", length * 8));
    const Bytes kek = random_bytes(length);
    const Bytes payload = random_bytes(32);
    call_in<Void>(kWrapChecks, "aesKeyWrapAgainstJdk", kCtxKey + "[B" + kKey + "[B)V", context_, paired_key(kek, kAes, true),
                  bytes(kek), paired_key(payload), bytes(payload));
  }
}

// The SP 800-38F known answers of KW and KWP under AES-128 and AES-256 keys: the vector's P as a
// generic secret wraps to exactly C, and C unwraps into a secret whose HMAC is P's.
TEST_F(StreamSim, KeyWrapVectors) {
  size_t n = 0;
  for (const char* file : {"keywrap/kwtestvectors/KW_AE_128.txt", "keywrap/kwtestvectors/KW_AE_256.txt",
                           "keywrap/kwtestvectors/KWP_AE_128.txt", "keywrap/kwtestvectors/KWP_AE_256.txt"}) {
    const bool kwp = std::string(file).find("KWP") != std::string::npos;
    std::map<std::string, int> per_length;
    for (const VectorRecord& v : read_vectors(file, "COUNT")) {
      const Bytes p = unhex(v.get("P"));
      if (p.size() > 64 || per_length[v.get("section")]++ >= 2) continue;
      SCOPED_TRACE(fmt::format("{} {} COUNT {}", file, v.get("section"), v.get("COUNT")));
      const LocalFrame frame;
      call_in<Void>(kWrapChecks, "keyWrapVector", kCtxKey + kKey + "Z[B[B)V", context_, paired_key(unhex(v.get("K")), kAes, true),
                    paired_key(p, kGeneric), jboolean{kwp}, bytes(p), bytes(unhex(v.get("C"))));
      ++n;
    }
  }
  EXPECT_GE(n, 16u);
}

// RSA-AES (SHA-1 and SHA-256) both ways: under the JDK's public key imported into the cluster,
// opened by the JDK; formed by the JDK under the HSM's public key, unwrapped by the provider.
TEST_F(StreamSim, RsaAesWrapAgainstTheJdk) {
  const LocalFrame frame;
  const Bytes payload = random_bytes(32);
  call_in<Void>(kWrapChecks, "rsaAesAgainstJdk", kCtxKey + "[B)V", context_, paired_key(payload), bytes(payload));
}

// RSA-OAEP (SHA-1 and SHA-256, the JDK given MGF1 with the digest's hash) and RSA PKCS#1 v1.5
// both ways, as RSA-AES.
TEST_F(StreamSim, RsaOaepAndPkcs1WrapsAgainstTheJdk) {
  const LocalFrame frame;
  const Bytes payload = random_bytes(32);
  call_in<Void>(kWrapChecks, "rsaOaepAndPkcsAgainstJdk", kCtxKey + "[B)V", context_, paired_key(payload), bytes(payload));
}

// AES-GCM both ways with the IV the HSM chooses, and AES-CBC without padding into the provider.
TEST_F(StreamSim, AesGcmAndCbcWrapsAgainstTheJdk) {
  const LocalFrame frame;
  const Bytes kek = random_bytes(32);
  const Bytes payload = random_bytes(32);
  call_in<Void>(kWrapChecks, "aesGcmAndCbcAgainstJdk", kCtxKey + "[B" + kKey + "[B)V", context_, paired_key(kek, kAes, true),
                bytes(kek), paired_key(payload), bytes(payload));
}

// The refusals of the AES-GCM, AES-CBC and RSA-OAEP wrap contexts and unwraps as Java sees them.
TEST_F(StreamSim, AesGcmCbcAndRsaOaepRefusals) {
  const LocalFrame frame;
  EXPECT_EQ(call_in<std::string>(kWrapChecks, "gcmCbcAndOaepRefusals", kCtxKey + kKey + kKey + ")Ljava/lang/String;",
                                 context_, paired_key(random_bytes(32), kAes, true), paired_key(random_bytes(16)),
                                 removed_key()),
            "");
}

// A wrap the HSM refuses reaches Java as KeyWrapException with the cause of the key at fault: a
// wrapping key that may not wrap, a key to be wrapped that may not leave the HSM.
TEST_F(StreamSim, RefusedWrapsAreKeyWrapExceptions) {
  const LocalFrame frame;
  const json kept = sim_->control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"value", hex(random_bytes(32))},
                                   {"key_type", kAes}, {"extractable", false}});
  ASSERT_TRUE(kept.value("ok", false)) << kept.dump();
  EXPECT_EQ(call_in<std::string>(kWrapChecks, "refusedWraps", kCtxKey + kKey + kKey + ")Ljava/lang/String;", context_,
                                 paired_key(random_bytes(32), kAes, true), paired_key(random_bytes(16)),
                                 core_key(kept["handles"][0].get<uint64_t>(), {0, 1, 2})),
            "");
}

// The refusals of the wrap and unwrap entries, the wrap-mode and unwrap-mode ciphers (the IV and
// block size each reports, the warning of a missing AES key wrap IV), the wrap errors as Java sees
// them and the builders' once-only rule.
TEST_F(StreamSim, WrapRefusalsAndUnwrapModes) {
  const LocalFrame frame;
  EXPECT_EQ(call_in<std::string>(kWrapChecks, "refusals",
                                 fmt::format("(Lcom/quendozxo/orvelant/jce/jni/Connection;{}{}{}{})Ljava/lang/String;", kCtx,
                                             kKey, kKey, kKey),
                                 connection_, context_, paired_key(random_bytes(32), kAes, true), paired_key(random_bytes(16)),
                                 removed_key()),
            "");
  // An AES key wrap unwrap-mode cipher without IV takes the padding's own, with a warning.
  EXPECT_TRUE(logged("No IV provided, using default."));
}

}  // namespace
}  // namespace orvelant::jni
