// Key values made natively and used from Java: takes from a key pair and a private key without
// CRT components.
#include <gtest/gtest.h>

#include <algorithm>

#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/values.h"

namespace orvelant::jni {
namespace {

using testing::env;

// Each destructor run adds one to the slot id_ of destroyed_, so a test can tell a key never freed
// (0) from one freed once (1) or twice (2). The array belongs to the test and must outlive every
// key that points into it. Equality is object identity, so two keys with the same id still differ.
struct CountingKey final : core::Key {
  CountingKey(int* destroyed, int id) : destroyed_(destroyed), id_(id) {}
  ~CountingKey() override { destroyed_[id_]++; }
  std::string debug() const override { return "CountingKey"; }
  size_t hash() const override { return 0; }
  bool equals(const core::Key& o) const override { return &o == this; }
  std::optional<uint64_t> get_static_u64_reference() const override { return std::nullopt; }
  int* destroyed_;
  int id_;
};

TEST(KeyValues, TakesMoveEachKeyOnceAndKeysOutliveThePair) {
  JNIEnv* e = env();
  int destroyed[2] = {0, 0};
  // Ids 0 and 1 give each half of the pair its own counter. From here the keys are reachable
  // natively only through the handle, which the Java object receives next.
  const jlong pair = into_handle(JavaKeyPair{JavaKey{std::make_unique<CountingKey>(destroyed, 0)},
                                             JavaKey{std::make_unique<CountingKey>(destroyed, 1)}}).value();
  jobject java_pair = testing::new_handle_object(e, FOREIGN_CLASS_COREKEYPAIR,
                                                 FOREIGN_CLASS_COREKEYPAIR_MNATIVEOBJ_FIELD, pair);
  ASSERT_NE(java_pair, nullptr);
  // The Java side takes twice, closes the pair (nothing destroyed) and then the keys.
  testing::call_check("takeTwice", "(Lcom/quendozxo/orvelant/jce/jni/CoreKeyPair;)V", java_pair);
  // Read only after the Java call has returned, since the keys are closed there.
  EXPECT_EQ(destroyed[0], 1);
  EXPECT_EQ(destroyed[1], 1);
}

TEST(KeyValues, PrivateKeyWithoutCrtComponents) {
  JNIEnv* e = env();
  // The final nullopt is the absent CRT part, the case under test.
  crypto::rsa::RsaPrivateKey key{{1, 0, 1}, {3}, {}, std::nullopt};
  const jlong h = into_handle(std::move(key)).value();
  jobject java_key = testing::new_handle_object(e, FOREIGN_CLASS_RSAPRIVATEKEY,
                                                FOREIGN_CLASS_RSAPRIVATEKEY_MNATIVEOBJ_FIELD, h);
  testing::call_check("noCrt", "(Lcom/quendozxo/orvelant/jce/jni/RsaPrivateKey;)V", java_key);
}

}  // namespace
}  // namespace orvelant::jni
