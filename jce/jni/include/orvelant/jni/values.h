// The native objects behind the key and key-material classes and the utility classes: which
// native type each Java handle class holds.
#pragma once

#include <memory>

#include "orvelant/core/objects.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/jni/handles.h"

namespace orvelant::jni {

// Behind a CoreKey: at most one key; empty once the key was moved out or removed.
struct JavaKey {
  std::unique_ptr<core::Key> key;
};

// Behind a CoreKeyPair: the private key, then the public key.
struct JavaKeyPair {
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
