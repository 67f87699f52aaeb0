// The native objects behind the Java classes Connection, OperationContext and
// AuthenticationStrategy, and the operations their natives call.
//
// JavaConnection starts the library (configuration, runtime, logging), builds the one cluster
// connection of the configuration and a session pool on it, answers the device questions and
// lends sessions. A JavaSession holds one lent session (none once it was given back) and is the
// entry of every operation; when it goes while it still holds its session, it gives the session
// back to the pool it came from. Each operation runs on the calling Java thread, waits in block_on
// for the provider and returns its value or the Java exception that its failure maps to.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/authentication.h"
#include "orvelant/core/configuration.h"
#include "orvelant/core/connection.h"
#include "orvelant/core/session.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/key_builders.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/jni/values.h"
#include "orvelant/sdk/session_pool.h"

namespace orvelant::jni {

inline constexpr std::string_view kConnectionTarget = "orvelant_jce::jni_lib::connection";
inline constexpr std::string_view kSessionTarget = "orvelant_jce::jni_lib::session";
inline constexpr std::string_view kAuthenticationTarget =
    "orvelant_jce::jni_lib::session::authentication::java_session";

inline constexpr std::string_view kEmptySessionText = "Expected Java Session to contain valid session";
inline constexpr std::string_view kReturnedTwiceText = "Session has already been returned to the pool";
inline constexpr std::string_view kNotUtf16Text = "Could not convert to UTF-16 String";

// A blocking call that found no runtime: the error record "Runtime not initialized" under `target`
// and InternalException UNEXPECTED_ERROR with `text`.
ThrowJavaException runtime_missing(std::string_view target, std::string text);

// "/opt/orvelant/etc/orvelant-jce.cfg"
const std::filesystem::path& default_config_file_path();
// The version the library reports to the HSMs: its release numbers (fixed when it is built),
// Jce, "linux-x86_64" and the build identifier.
const core::SdkVersion& jce_sdk_version();

class JavaAuthenticationStrategy;

class JavaSession {
 public:
  // A session lent by `pool` (none: a session of no pool).
  explicit JavaSession(std::shared_ptr<core::Session> session, std::weak_ptr<sdk::SessionPool> pool = {})
      : session_(std::move(session)), pool_(std::move(pool)) {}
  // For a JavaSession that is not shared yet (on its way into a handle).
  JavaSession(JavaSession&& other) noexcept : session_(other.take_session()), pool_(std::move(other.pool_)) {}
  JavaSession& operator=(JavaSession&&) = delete;
  // Gives a session it still holds back to its pool (dropped when the pool or the runtime is gone).
  ~JavaSession();

  // A new reference to the session, or InternalException when it was given back.
  JniResult<std::shared_ptr<core::Session>> get_inner_session() const;
  // Leaves the JavaSession empty; the session it held, if any.
  std::shared_ptr<core::Session> take_session() {
    const std::scoped_lock guard(mutex_);
    return std::move(session_);
  }

  JniResult<void> login(const JavaAuthenticationStrategy& strategy) const;
  JniResult<void> logout() const;
  JniResult<util::SecureBytes> generate_random(uint64_t length) const;
  // The streams of a new digest (driven by the OrvelantDigest object that holds them).
  JniResult<core::DigestStreams> create_digest(core::DigestMechanism mechanism) const;
  // Takes the key out of `key` first, whatever follows.
  JniResult<void> delete_object(JavaKey& key) const;

  // ---- keys: builders, search, key information, persistence and ECDH (java_keys.cpp) ----
  JniResult<JavaSymmetricKeyBuilder> create_aes_key_builder() const;
  JniResult<JavaSymmetricKeyBuilder> create_triple_des_key_builder() const;
  JniResult<JavaSymmetricKeyBuilder> create_generic_secret_key_builder() const;
  JniResult<JavaAsymmetricKeyBuilder> create_rsa_key_pair_builder() const;
  JniResult<JavaAsymmetricKeyBuilder> create_ec_key_pair_builder() const;
  // Not offered: always InternalException "This operation is not supported.".
  JniResult<JavaAsymmetricKeyBuilder> create_payment_preview_keypair_builder() const;
  // Not offered either: the import of a base derivation key (the native has checked its digests
  // and BDK type, which are not used).
  JniResult<JavaSymmetricKeyImportBuilder> import_bdk_key_builder() const;
  JniResult<JavaSymmetricKeyImportBuilder> create_import_aes_key_builder() const;
  JniResult<JavaSymmetricKeyImportBuilder> create_import_triple_des_key_builder() const;
  JniResult<JavaSymmetricKeyImportBuilder> create_import_generic_secret_key_builder() const;
  JniResult<JavaRsaPrivateKeyImportBuilder> create_import_rsa_private_key_builder() const;
  JniResult<JavaRsaPublicKeyImportBuilder> create_import_rsa_public_key_builder() const;
  JniResult<JavaEcPrivateKeyImportBuilder> create_import_ec_private_key_builder() const;
  JniResult<JavaEcPublicKeyImportBuilder> create_import_ec_public_key_builder() const;
  JniResult<JavaFindObjectsBuilder> create_find_objects_builder() const;
  // An empty key is refused before the session is looked at.
  JniResult<JavaGetAttributesBuilder> create_get_attributes_builder(const JavaKey& key) const;
  // The derived key's type must be AES, triple-DES or generic secret (checked before the session).
  JniResult<JavaEcdhKeyDerivationBuilder> init_ecdh_derived_key_builder(std::optional<core::KeyType> type) const;
  JniResult<JavaAesCmacKdfKeyDerivationBuilder> init_aes_cmac_kdf_derived_key_builder(
      std::optional<core::KeyType> type) const;
  // The label of every key the session finds, in search order; all or nothing.
  JniResult<std::vector<std::string>> find_all_labels() const;
  // The x coordinate of the peer point multiplied by the private key (the shared secret).
  JniResult<util::SecureBytes> ecdh_without_derivation(const JavaKey& private_key, std::span<const uint8_t> x,
                                                       std::span<const uint8_t> y) const;
  // Makes a session key persistent; a key that already is counts as done.
  JniResult<void> persist_key(JavaKey& key) const;
  // The RSA public key as X.509 SubjectPublicKeyInfo DER.
  JniResult<core::Bytes> rsa_to_public_key_der(const JavaKey& key) const;
  // The explicit domain parameters of an EC key's curve.
  JniResult<core::EcParameter> get_ec_parameter(const JavaKey& key) const;
  // The EC public point: its coordinates padded to the curve's length, or SubjectPublicKeyInfo DER.
  JniResult<core::EcPoint> get_ec_point_with_x_and_y_coordinates(const JavaKey& key) const;
  JniResult<core::Bytes> get_encoded_of_ec_point(const JavaKey& key) const;

 private:
  mutable std::mutex mutex_;  // Java threads share a context: one may give its session back while others use it
  std::shared_ptr<core::Session> session_;
  std::weak_ptr<sdk::SessionPool> pool_;
};

class JavaConnection {
 public:
  // Starts the library with `config_path` (none: the default path; ORVELANT_CONFIG_FILENAME
  // wins over both) and builds the connection of the one configured cluster.
  static JniResult<JavaConnection> create(std::optional<std::string> config_path);
  // The same over a connection built elsewhere (tests, benchmarks).
  static JavaConnection over(std::shared_ptr<core::Connection> connection);

  JniResult<core::DeviceInfo> get_device_info() const;
  JniResult<std::vector<core::OperationConfig>> get_supported_operation_configs() const;
  JniResult<std::shared_ptr<core::Session>> get_session_from_pool() const;
  JniResult<void> return_session_to_pool(JavaSession& session) const;

  const std::shared_ptr<core::Connection>& connection() const { return connection_; }
  const std::shared_ptr<sdk::SessionPool>& session_pool() const { return session_pool_; }

 private:
  JavaConnection(std::shared_ptr<core::Connection> connection, std::shared_ptr<sdk::SessionPool> pool)
      : connection_(std::move(connection)), session_pool_(std::move(pool)) {}
  std::shared_ptr<core::Connection> connection_;
  std::shared_ptr<sdk::SessionPool> session_pool_;
};

class JavaAuthenticationStrategy {
 public:
  // The PIN or password as UTF-16 code units (none: absent). Units that are not valid UTF-16 are
  // refused with FailedLoginException.
  static JniResult<JavaAuthenticationStrategy> create_pin_strategy(
      core::Role role, std::optional<std::span<const uint16_t>> pin);
  static JniResult<JavaAuthenticationStrategy> create_username_password_strategy(
      core::Role role, std::string user_name, std::optional<std::span<const uint16_t>> password);

  const core::AuthenticationStrategy& strategy() const { return *strategy_; }

 private:
  explicit JavaAuthenticationStrategy(std::unique_ptr<core::AuthenticationStrategy> s)
      : strategy_(std::move(s)) {}
  std::unique_ptr<core::AuthenticationStrategy> strategy_;
};

template <>
struct HandleTraits<JavaConnection> {
  static constexpr std::string_view kJavaClass = "Connection";
};
template <>
struct HandleTraits<JavaSession> {
  static constexpr std::string_view kJavaClass = "OperationContext";
};
template <>
struct HandleTraits<JavaAuthenticationStrategy> {
  static constexpr std::string_view kJavaClass = "AuthenticationStrategy";
};
template <>
struct HandleTraits<core::DeviceInfo> {
  static constexpr std::string_view kJavaClass = "DeviceInfo";
};
template <>
struct HandleTraits<core::Version> {
  static constexpr std::string_view kJavaClass = "Version";
};
template <>
struct HandleTraits<core::OperationConfig> {
  static constexpr std::string_view kJavaClass = "OperationConfig";
};

}  // namespace orvelant::jni
