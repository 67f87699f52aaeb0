// The native objects behind the key and key-material classes and the utility classes: which
// native type each Java handle class holds.
#pragma once

#include <memory>
#include <mutex>

#include "orvelant/core/objects.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/jni/handles.h"

namespace orvelant::jni {

// Behind a CoreKey: at most one key; empty once the key was taken away (moved out of its pair,
// deleted). Java threads share keys: an operation takes its own reference to the key and keeps it
// for its whole length, so a key taken away meanwhile stays valid for the operations that already
// have it, and only later callers find none.
class JavaKey {
 public:
  JavaKey() = default;
  explicit JavaKey(std::shared_ptr<core::Key> key) : key_(std::move(key)) {}
  // For a key that is not shared yet (on its way into a handle).
  JavaKey(JavaKey&& other) noexcept : key_(other.take()) {}
  JavaKey& operator=(JavaKey&&) = delete;

  // The key for one operation; null once it was taken away.
  std::shared_ptr<const core::Key> get() const {
    const std::scoped_lock guard(mutex_);
    return key_;
  }
  // Takes the key away from later callers.
  std::shared_ptr<core::Key> take() {
    const std::scoped_lock guard(mutex_);
    return std::move(key_);
  }
  // Puts `changed` in the place of `current`, unless `current` was taken away meanwhile.
  void replace(const std::shared_ptr<const core::Key>& current, std::shared_ptr<core::Key> changed) {
    const std::scoped_lock guard(mutex_);
    if (key_ == current) key_ = std::move(changed);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<core::Key> key_;
};

// Behind a CoreKeyPair: the private key, then the public key. When the pair goes, the keys it
// still holds go private first, as the pair was made.
struct JavaKeyPair {
  JavaKeyPair(JavaKey private_key_, JavaKey public_key_)
      : private_key(std::move(private_key_)), public_key(std::move(public_key_)) {}
  JavaKeyPair(JavaKeyPair&&) noexcept = default;
  ~JavaKeyPair() { (void)private_key.take(); }

  JavaKey private_key;
  JavaKey public_key;
};

// Behind a JniUtility and a JniLogger: no data.
struct Utility {};
struct JniLoggerObject {};

using RsaCrtComponents = crypto::rsa::RsaCrtValues;

template <>
struct HandleTraits<JavaKey> {
  static constexpr std::string_view kJavaClass = "CoreKey";
};
template <>
struct HandleTraits<JavaKeyPair> {
  static constexpr std::string_view kJavaClass = "CoreKeyPair";
};
template <>
struct HandleTraits<core::EcPoint> {
  static constexpr std::string_view kJavaClass = "EcPoint";
};
template <>
struct HandleTraits<core::EcParameter> {
  static constexpr std::string_view kJavaClass = "EcParameter";
};
template <>
struct HandleTraits<crypto::ec::EcPublicKey> {
  static constexpr std::string_view kJavaClass = "EcPublicKey";
};
template <>
struct HandleTraits<crypto::ec::EcPrivateKey> {
  static constexpr std::string_view kJavaClass = "EcPrivateKey";
};
template <>
struct HandleTraits<crypto::rsa::RsaPublicKey> {
  static constexpr std::string_view kJavaClass = "RsaPublicKey";
};
template <>
struct HandleTraits<crypto::rsa::RsaPrivateKey> {
  static constexpr std::string_view kJavaClass = "RsaPrivateKey";
};
template <>
struct HandleTraits<RsaCrtComponents> {
  static constexpr std::string_view kJavaClass = "RsaPrivateKeyCrtComponents";
};
template <>
struct HandleTraits<Utility> {
  static constexpr std::string_view kJavaClass = "JniUtility";
};
template <>
struct HandleTraits<JniLoggerObject> {
  static constexpr std::string_view kJavaClass = "JniLogger";
};

}  // namespace orvelant::jni
