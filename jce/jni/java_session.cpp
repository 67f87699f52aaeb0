// The Java connection, session and authentication strategies.
#include "orvelant/jni/java_session.h"

#include <fmt/format.h>

#include <cstdlib>

#include "orvelant/factory/provider_factory.h"
#include "orvelant/jni/error_mapping.h"
#include "orvelant/sdk/authentication.h"
#include "orvelant/sdk/config.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/initialize.h"
#include "orvelant/util/log.h"

#ifndef ORV_JCE_VERSION_MAJOR
#error "the build defines ORV_JCE_VERSION_MAJOR, ORV_JCE_VERSION_MINOR, ORV_JCE_VERSION_REVISION and ORV_JCE_BUILD_ID"
#endif

namespace orvelant::jni {
namespace {

// The release numbers are checked when the library is built: each must be a number from 0 to 255.
constexpr long long kMajor = ORV_JCE_VERSION_MAJOR;
constexpr long long kMinor = ORV_JCE_VERSION_MINOR;
constexpr long long kRevision = ORV_JCE_VERSION_REVISION;
// The numbers are held as long long so that the range is tested before jce_sdk_version casts them
// to uint8_t: 256 fails here, where the cast alone would make it 0.
static_assert(kMajor >= 0 && kMajor <= 255, "the major version must fit 8 bits");
static_assert(kMinor >= 0 && kMinor <= 255, "the minor version must fit 8 bits");
static_assert(kRevision >= 0 && kRevision <= 255, "the revision must fit 8 bits");
constexpr std::string_view kBuildId = ORV_JCE_BUILD_ID;
static_assert(!kBuildId.empty());

constexpr std::string_view kRandomRuntimeText = "Failed to generate random because runtime is not initialized";
constexpr std::string_view kDeleteRuntimeText = "Failed to delete object because runtime is not initialized";

// Shared by both strategies. A failed conversion becomes a login exception here, before any
// strategy exists or a request is sent.
JniResult<util::SecretString> secret_from_utf16(std::span<const uint16_t> units) {
  auto secret = util::SecretString::from_utf16(units);
  if (!secret) {
    return std::unexpected(exc::FailedLoginException::INCORRECT_CREDENTIALS(std::string(kNotUtf16Text)));
  }
  return std::move(*secret);
}

}  // namespace

// Logs under the caller's target and builds the exception without throwing it; callers return it
// as their error. They use it when block_on itself gives no result, while a failure inside that
// result is turned into an exception separately.
ThrowJavaException runtime_missing(std::string_view target, std::string text) {
  ORV_ERROR(target, "Runtime not initialized");
  return exc::InternalException::UNEXPECTED_ERROR(std::move(text));
}

// Both live until the process ends, never destroyed: natives may still read them while the VM
// runs its exit (System.exit does not wait for threads inside natives).
const std::filesystem::path& default_config_file_path() {
  static const auto* path = new std::filesystem::path(std::filesystem::path("/opt/orvelant/etc") / "orvelant-jce.cfg");
  return *path;
}

// Built on the first call, which the language makes safe between threads. The casts lose nothing,
// because the assertions above bound the three numbers.
const core::SdkVersion& jce_sdk_version() {
  static const auto* version =
      new core::SdkVersion{static_cast<uint8_t>(kMajor), static_cast<uint8_t>(kMinor), static_cast<uint8_t>(kRevision),
                           core::SdkType::Jce, "linux-x86_64", std::string(kBuildId)};
  return *version;
}

// ---- JavaConnection ----

JniResult<JavaConnection> JavaConnection::create(std::optional<std::string> config_path) {
  ORV_TRACE(kConnectionTarget, "Calling JavaConnection::new");
  // The path is kept because it is needed twice: for the read and, further down, to name the file
  // in the error text.
  const std::string asked = config_path ? std::move(*config_path) : default_config_file_path().string();
  // A value here is the failure; an empty result means that the file was read.
  auto read_failure = sdk::initialize(asked);
  if (read_failure) {
    // The file asked for could not be read: refused with the reason, also when an earlier start-up
    // of this process left a configuration behind, which would otherwise be used in its place.
    return std::unexpected(exc::ProviderInitializationException::INVALID_CONFIG(
        sdk::SdkConfigInitializationError(sdk::SdkConfigInitializationError::Kind::RetrievalFailed).display() +
        ": " + read_failure->display()));
  }
  // Must follow the read above, which puts the configuration in place for the process.
  auto settings = sdk::SdkConfig::initialize();
  if (!settings) {
    // The text of the missing configuration, and the file that lacks it (the variable, when set,
    // names the file that was read).
    const char* named = std::getenv("ORVELANT_CONFIG_FILENAME");
    // A variable that is set but empty counts as unset, and the message then names the path that
    // was asked for.
    const std::string file = named != nullptr && *named != '\0' ? named : asked;
    return std::unexpected(exc::ProviderInitializationException::INVALID_CONFIG(
        settings.error().display() + ": " + file + " has no `clusters` block"));
  }
  ORV_TRACE(kConnectionTarget, "Successfully initialized SDK configuration");
  // The result has three layers, unpacked in this order: none at all when the runtime is missing,
  // the factory's refusal of the whole configuration, and a list in which each entry is a
  // connection or its own failure.
  auto created = sdk::block_on(
      factory::create_provider_connections_from_json(settings->cluster_configuration(), jce_sdk_version()));
  if (!created) {
    return std::unexpected(runtime_missing(
        kConnectionTarget, "Failed to create connection with HSM because runtime is not initialized"));
  }
  if (!*created) {
    const auto& e = created->error();
    using K = factory::CreateProviderConnectionFromJsonError::Kind;
    // Each case returns, because the code after this block reads the list, which does not exist on
    // failure. A new kind needs a case that returns too.
    switch (e.kind()) {
      case K::RuntimeNotInitialized:
        return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(e.display()));
      case K::ExpectedJsonArray:
        return std::unexpected(exc::ProviderInitializationException::INVALID_CONFIG(e.display()));
    }
  }
  ORV_TRACE(kConnectionTarget, "Received result for creating provider connection");
  auto& results = **created;
  // Zero is refused as well as two or more: an empty list gives "found 0" and skips the loop. The
  // call to front() below relies on this check.
  if (results.size() != 1) {
    // Nothing is kept: the connections that came up are closed before they are dropped.
    for (auto& r : results) {
      // A failure to close is ignored, since the caller is told of the wrong number of connections
      // either way.
      if (r) (void)sdk::block_on((*r)->close());
    }
    return std::unexpected(exc::ProviderInitializationException::INVALID_CONFIG(
        fmt::format("Only one connection is supported in JCE, but found {}", results.size())));
  }
  ORV_TRACE(kConnectionTarget, "One provider connection creation result is received");
  auto& result = results.front();
  if (!result) {
    // The cluster's own failure is the caller's to mend when its cause says so (a value of the
    // configuration, a partition the provider cannot use): a ProviderInitializationException like
    // the factory's own refusals. What failed in the provider or the network stays internal.
    const auto& e = result.error();
    // For example, a ClusterProviderError caused by the caller falls through to INVALID_CONFIG,
    // and the same kind with another cause is internal. Any other kind is INVALID_CONFIG without a
    // look at its cause.
    if (e.kind() == factory::ProviderInitializationError::Kind::ClusterProviderError &&
        e.error_cause() != core::ErrorCause::CallerError) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(e.display()));
    }
    return std::unexpected(exc::ProviderInitializationException::INVALID_CONFIG(e.display()));
  }
  return over(std::move(*result));
}

// The pool is made first because the next line moves the pointer away; the connection object and
// its pool work on the same connection.
JavaConnection JavaConnection::over(std::shared_ptr<core::Connection> connection) {
  auto pool = sdk::SessionPool::create(connection);
  return JavaConnection(std::move(connection), std::move(pool));
}

// Blocks the calling thread until the answer is there. Two results are unpacked, here and in the
// methods below: the outer one is empty when the runtime is missing, the inner one carries the
// operation's own failure.
JniResult<core::DeviceInfo> JavaConnection::get_device_info() const {
  ORV_TRACE(kConnectionTarget, "Calling get_device_info");
  auto info = sdk::block_on(connection_->get_device_info());
  if (!info) {
    return std::unexpected(runtime_missing(
        kConnectionTarget, "Failed to retrieve device information because runtime is not initialized"));
  }
  if (!*info) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(info->error().display()));
  return std::move(**info);
}

JniResult<std::vector<core::OperationConfig>> JavaConnection::get_supported_operation_configs() const {
  ORV_TRACE(kConnectionTarget, "Calling get_supported_operation_configs");
  auto configs = sdk::block_on(connection_->get_supported_operation_configs());
  if (!configs) {
    return std::unexpected(runtime_missing(
        kConnectionTarget, "Failed to retrieve supported operation configs because runtime is not initialized"));
  }
  if (!*configs) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(configs->error().display()));
  return std::move(**configs);
}

// Borrows a session. It goes back through return_session_to_pool or, if that is not called, when
// the JavaSession holding it is destroyed.
JniResult<std::shared_ptr<core::Session>> JavaConnection::get_session_from_pool() const {
  ORV_TRACE(kConnectionTarget, "Calling get_session_from_pool");
  auto session = sdk::block_on(session_pool_->get_session());
  if (!session) {
    return std::unexpected(runtime_missing(
        kConnectionTarget, "Failed to get session from pool because runtime is not initialized"));
  }
  // Pool errors go through a mapping table, unlike those of the two queries above, which end as
  // InternalException whatever the cause.
  if (!*session) return std::unexpected(map_error<sdk::SessionPoolError>(session->error(), mapping::kBorrow));
  return std::move(**session);
}

JniResult<void> JavaConnection::return_session_to_pool(JavaSession& java_session) const {
  ORV_TRACE(kConnectionTarget, "Calling return_session_to_pool");
  // Taking the session out before the return means that a second call finds none and is refused,
  // so one session cannot enter the pool twice. It stays out of the JavaSession even if the return
  // then fails.
  auto session = java_session.take_session();
  if (!session) {
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kReturnedTwiceText)));
  }
  auto returned = sdk::block_on(session_pool_->return_session(std::move(session)));
  if (!returned) {
    return std::unexpected(runtime_missing(
        kConnectionTarget, "Failed to return session to pool because runtime is not initialized"));
  }
  if (!*returned) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(returned->error().display()));
  return {};
}

// ---- JavaSession ----

JavaSession::~JavaSession() {
  // Finds nothing when return_session_to_pool has already run, so an explicit return followed by
  // destruction gives the session back once.
  auto session = take_session();
  if (!session) return;
  // The session does not keep its pool alive. If the pool has gone with its connection, there is
  // nowhere to return to and the pointer is simply dropped.
  if (auto pool = pool_.lock()) {
    ORV_TRACE(kConnectionTarget, "Giving the session of a closed context back to the pool");
    // A destructor throws nothing: a return that failed (no memory for its task) drops the session.
    try {
      (void)sdk::block_on(pool->return_session(std::move(session)));
    } catch (...) {
      // Logging can throw as well, and an exception that leaves a destructor ends the process, VM
      // included.
      try {
        ORV_ERROR(kConnectionTarget, "The session of a closed context could not go back to the pool");
      } catch (...) {  // the record could not be made either
      }
    }
  }
}

// Hands out a shared pointer and lets go of the lock before the caller starts its request. A slow
// HSM call therefore does not hold the mutex, and the session stays alive for that call even if
// the JavaSession is emptied meanwhile.
JniResult<std::shared_ptr<core::Session>> JavaSession::get_inner_session() const {
  const std::scoped_lock guard(mutex_);
  if (!session_) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kEmptySessionText)));
  return session_;
}

// The methods from here to delete_object share one path: get the session or fail, block on the
// request, report a missing runtime, then map the operation's own error with the table for that
// operation. The method is const because the login state lives in the session, not in this object.
JniResult<void> JavaSession::login(const JavaAuthenticationStrategy& strategy) const {
  ORV_TRACE(kAuthenticationTarget, "Calling login");
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto done = sdk::block_on((*session)->login(strategy.strategy()));
  if (!done) {
    return std::unexpected(runtime_missing(
        kAuthenticationTarget, "Internal error: Spawn blocking failed because runtime not initialized"));
  }
  if (!*done) return std::unexpected(map_error<core::LoginError>(done->error(), mapping::kLogin));
  return {};
}

JniResult<void> JavaSession::logout() const {
  ORV_TRACE(kAuthenticationTarget, "Calling logout");
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto done = sdk::block_on((*session)->logout());
  if (!done) {
    return std::unexpected(
        runtime_missing(kAuthenticationTarget, "Failed to logout because runtime is not initialized"));
  }
  if (!*done) return std::unexpected(map_error<core::LogoutError>(done->error(), mapping::kLogout));
  return {};
}

// The length goes to the session as given, so a length it will not serve comes back as a mapped
// RandomGenerationError. The bytes are moved out in their SecureBytes holder, not copied to plain
// memory.
JniResult<util::SecureBytes> JavaSession::generate_random(uint64_t length) const {
  ORV_TRACE(kSessionTarget, "Calling generate random");
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto bytes = sdk::block_on((*session)->generate_random(length));
  if (!bytes) return std::unexpected(runtime_missing(kSessionTarget, std::string(kRandomRuntimeText)));
  if (!*bytes) return std::unexpected(map_error<core::RandomGenerationError>(bytes->error(), mapping::kRandom));
  return std::move(**bytes);
}

// Only starts the digest: the data goes through the returned streams, not through this object.
JniResult<core::DigestStreams> JavaSession::create_digest(core::DigestMechanism mechanism) const {
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto streams = sdk::block_on((*session)->create_digest(mechanism));
  if (!streams) {
    return std::unexpected(runtime_missing(kSessionTarget, "Failed to start digest because runtime is not initialized"));
  }
  if (!*streams) return std::unexpected(map_error<core::DigestError>(streams->error(), mapping::kDigest));
  return std::move(**streams);
}

JniResult<void> JavaSession::delete_object(JavaKey& java_key) const {
  // Later callers find no key; operations that already hold it finish with it.
  const std::shared_ptr<core::Key> key = java_key.take();
  // An emptied JavaKey ends here, so a second delete of the same object sends no second request.
  // The key is not put back when a later step fails, whether the session is empty or the HSM
  // refuses.
  if (!key) return std::unexpected(exc::KeyRemovalException::KEY_NOT_FOUND());
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto done = sdk::block_on((*session)->delete_key(*key));
  if (!done) return std::unexpected(runtime_missing(kSessionTarget, std::string(kDeleteRuntimeText)));
  if (!*done) return std::unexpected(map_error<core::DeleteObjectError>(done->error(), mapping::kDelete));
  return {};
}

// ---- JavaAuthenticationStrategy ----

JniResult<JavaAuthenticationStrategy> JavaAuthenticationStrategy::create_pin_strategy(
    core::Role role, std::optional<std::span<const uint16_t>> pin) {
  // An absent PIN stays absent and is passed on as such, which differs from a PIN of length zero:
  // that one is converted and becomes a secret.
  std::optional<util::SecretString> secret;
  if (pin) {
    auto converted = secret_from_utf16(*pin);
    // Returns before the strategy is built, so a strategy never holds a PIN that was given but
    // could not be converted.
    if (!converted) return std::unexpected(std::move(converted).error());
    secret = std::move(*converted);
  }
  return JavaAuthenticationStrategy(
      std::make_unique<sdk::PinBasedAuthentication>(std::move(role), std::move(secret), ":"));
}

JniResult<JavaAuthenticationStrategy> JavaAuthenticationStrategy::create_username_password_strategy(
    core::Role role, std::string user_name, std::optional<std::span<const uint16_t>> password) {
  // Handled like the PIN above: null stays absent, and a failed conversion ends the call. The user
  // name needs no such step, since it already arrives as a string.
  std::optional<util::SecretString> secret;
  if (password) {
    auto converted = secret_from_utf16(*password);
    if (!converted) return std::unexpected(std::move(converted).error());
    secret = std::move(*converted);
  }
  return JavaAuthenticationStrategy(std::make_unique<sdk::UsernamePasswordBasedAuthentication>(
      std::move(role), std::move(user_name), std::move(secret)));
}

}  // namespace orvelant::jni
