// The class cache in the embedded JVM: every item resolved at load, the unload hook clears the
// classes and leaves the ids, and a second load fills the cache again.
#include <gtest/gtest.h>

#include <map>

#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"

namespace orvelant::jni {
namespace {

using Kind = CacheEntry::Kind;

TEST(ClassCache, HoldsEveryClassAndMember) {
  size_t classes = 0, members = 0;
  for (const CacheEntry& e : cache_entries()) {
    if (e.kind == Kind::Class) {
      ++classes;
      EXPECT_NE(*static_cast<jclass*>(e.global), nullptr) << e.class_path;
    } else {
      ++members;
      EXPECT_NE(*static_cast<void**>(e.global), nullptr) << e.class_path << " " << e.member;
    }
  }
  EXPECT_EQ(classes, kCachedClassCount);
  EXPECT_EQ(members, kCachedMemberCount);
  EXPECT_NE(FOREIGN_ENUM_OPERATIONTYPE_SP800_108_DERIVE_DES3, nullptr);
  EXPECT_NE(JAVA_LANG_LONG_VALUE_FIELD, nullptr);
}

TEST(ClassCache, OperationTypeConstantsFollowTheirJavaIntegers) {
  std::vector<std::string> names;
  for (const CacheEntry& e : cache_entries()) {
    if (e.class_path == "com/quendozxo/orvelant/jce/jni/OperationType" && e.kind == Kind::StaticField) {
      names.push_back(e.member);
    }
  }
  ASSERT_EQ(names.size(), 81u);
  EXPECT_EQ(names[0], "AES_CBC_ENCRYPT");
  EXPECT_EQ(names[4], "AES_CBC_UNWRAP");
  EXPECT_EQ(names[27], "CMAC_SIGN");
  EXPECT_EQ(names[67], "ENCRYPT_RSA_NO_PADDING");
  EXPECT_EQ(names[80], "SP800_108_DERIVE_DES3");
}

TEST(ClassCache, UnloadClearsTheClassesAndKeepsTheIds) {
  std::map<const void*, void*> ids;
  for (const CacheEntry& e : cache_entries()) {
    if (e.kind != Kind::Class) ids[e.global] = *static_cast<void**>(e.global);
  }
  JNI_OnUnload(testing::vm(), nullptr);
  for (const CacheEntry& e : cache_entries()) {
    if (e.kind == Kind::Class) {
      EXPECT_EQ(*static_cast<jclass*>(e.global), nullptr) << e.class_path;
    } else {
      EXPECT_EQ(*static_cast<void**>(e.global), ids[e.global]) << e.class_path << " " << e.member;
    }
  }
  // The VM still holds the library: load the cache again for the tests that follow.
  EXPECT_EQ(JNI_OnLoad(testing::vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_EQ(testing::take_exception(testing::env()), "");
  EXPECT_NE(FOREIGN_CLASS_COREKEY, nullptr);
}

}  // namespace
}  // namespace orvelant::jni
