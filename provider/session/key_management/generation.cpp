/*
 * Generates symmetric keys and key pairs on an HSM and turns the new handles into key objects.
 * Both paths lock the weak session, refuse a read-only one, get a connection with its management
 * session and send the request with a handler for an answer that comes too late. The symmetric
 * path leaves the request to SymmetricKeyGenerator, run through build. The pair path has its own
 * sequence: it copies both keys to the cluster, repairs missing copies and may delete the pair
 * again. It reads the HSM session number before sending, since later steps tie the new keys to it.
 */
#include "orvelant/session/key_management/generation.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include "orvelant/keys/availability.h"
#include "orvelant/util/async/join.h"

namespace orvelant::session::key_management {

namespace {

using core::GenerateKeyError;
using core::GenerateKeyPairError;
using core::KeyType;
using core::ObjectClass;
using core::AttributeType;
using SymKind = zeph1::symmetric_key_generation::CreateSymmetricKeyPkcsRequestError::Kind;
using PairKind = zeph1::key_pair_generation::CreateGenerateKeyPairRequestError::Kind;

// Missing, unconvertible and invalid key types and sizes all become InvalidAttributeValue, so the
// outcome alone does not tell which of them it was.
constexpr RequestRow<SymKind> kSymmetricRequestRows[] = {
    {SymKind::KeyTypeNotSpecified, RequestOutcome::InvalidAttributeValue},
    {SymKind::KeyTypeConversion, RequestOutcome::InvalidAttributeValue},
    {SymKind::KeySizeNotSpecified, RequestOutcome::InvalidAttributeValue},
    {SymKind::KeySizeConversion, RequestOutcome::InvalidAttributeValue},
    {SymKind::InvalidKeyType, RequestOutcome::InvalidAttributeValue},
    {SymKind::InvalidAttribute, RequestOutcome::InvalidAttributeNamed},
    {SymKind::UnsupportedAttribute, RequestOutcome::InvalidAttributeNamed},
    {SymKind::InvalidSubTemplate, RequestOutcome::InvalidSubTemplateNamed},
};
// Only attribute and sub-template refusals have rows; a lookup of another kind finds nothing in
// this table.
constexpr RequestRow<PairKind> kKeyPairRequestRows[] = {
    {PairKind::InvalidAttribute, RequestOutcome::InvalidAttributeNamed},
    {PairKind::InvalidSubTemplate, RequestOutcome::InvalidSubTemplateNamed},
};

GenerateKeyPairError incomplete_template() {
  return GenerateKeyPairError(core::CommonAttributeError(core::CommonAttributeError::Kind::IncompleteTemplate));
}

// One key of a new pair as a key object, with its masked object when the HSM gives it.
asio::awaitable<std::expected<keys::HsmKey, GenerateKeyPairError>> create_hsm_key(uint64_t handle,
                                                                                HsmConnectionPtr hsm_connection,
                                                                                uint32_t session_handle,
                                                                                bool use_static_object_handle,
                                                                                uint64_t made_in) {
  using Result = std::expected<keys::HsmKey, GenerateKeyPairError>;
  keys::HsmKeyBuilder builder;
  builder.key_handle = handle;
  builder.hsm_connection(hsm_connection);
  builder.use_static_object_handle = use_static_object_handle;
  // The caller passes the session the pair was made in. It is not read from the connection here,
  // because the connection may be in another session by now.
  builder.hsm_session = made_in;
  keys::MaskedObjectExtractor extractor;
  // The masked object is extra data for the key object. When it cannot be had, the key is built
  // without it and the pair is not given up; the warning is the only trace.
  auto masked = co_await extractor.extract_masked_key_object(hsm_connection, session_handle, handle);
  if (masked) {
    builder.key_data(std::move(*masked));
  } else {
    ORV_WARN(kKeyPairGenerationTarget, "CC000: Cannot retrieve cloning object for new key {} due to: {}", handle,
             masked.error().display());
  }
  auto built = co_await keys::build(std::move(builder));
  if (!built) co_return Result(std::unexpected(GenerateKeyPairError(GenerateKeyPairError::Kind::Internal, core::Error(built.error()))));
  co_return Result(std::move(*built));
}

using MadeKey = std::expected<keys::HsmKey, GenerateKeyPairError>;
// A result that join_all can hold (its slots must be default-constructible).
asio::awaitable<std::optional<MadeKey>> in_slot(asio::awaitable<MadeKey> making) { co_return co_await std::move(making); }

// Deletes one key of a refused pair through the session; a failure is only logged.
asio::awaitable<void> clean_up_key(std::shared_ptr<VorlinSession> session, keys::HsmKey key) {
  // The error stops here because the pair is already being refused and the caller has that error
  // to return. A key already gone is only a warning, as nothing is left to remove by hand.
  auto deleted = co_await session->delete_key(key);
  if (!deleted && key_already_gone(deleted.error())) {
    ORV_WARN(kKeyPairGenerationTarget,
             "KS000: Key({}) was already gone from the HSMs that held it; nothing is left to delete.", key.debug());
  } else if (!deleted) {
    ORV_ERROR(kKeyPairGenerationTarget, "UX000: Unable to delete key({}) because of {}. Please clean up the key manually.",
              key.debug(), deleted.error().display());
  }
}

// Whether both keys reached enough HSMs (the public key is asked only when the private one did);
// when not, both are deleted and the pair refused.
asio::awaitable<std::expected<void, GenerateKeyPairError>> check_synchronize_key_pair_result(
    std::shared_ptr<VorlinSession> session, keys::HsmKey private_key, keys::HsmKey public_key) {
  using Result = std::expected<void, GenerateKeyPairError>;
  if (is_key_availability_met(private_key) && is_key_availability_met(public_key)) co_return Result();
  ORV_ERROR(kKeyPairGenerationTarget, "KS000: Unable to synchronize key pair to cluster during creation, deleting key pair.");
  const std::string key_text =
      fmt::format("PrivateKey: {}, PublicKey: {}", private_key.hsm_handle(), public_key.hsm_handle());
  // Each deletion works on its own copy of a key. Both are awaited before the error is returned,
  // so the refusal does not reach the caller while a deletion is still running.
  std::vector<asio::awaitable<void>> deletions;
  deletions.push_back(clean_up_key(session, private_key));
  deletions.push_back(clean_up_key(session, public_key));
  co_await util::async::join_all(std::move(deletions));
  co_return Result(std::unexpected(GenerateKeyPairError(core::key_creation_error(key_text, keys::kKeyAvailabilityRequirement))));
}

}  // namespace

// ---- conversions ----

GenerateKeyError from_create_symmetric_key_request_error_to_generate_key_error(
    const zeph1::symmetric_key_generation::CreateSymmetricKeyPkcsRequestError& e) {
  return from_request_error<GenerateKeyError>(std::span<const RequestRow<SymKind>>(kSymmetricRequestRows), e);
}
GenerateKeyError from_firmware_error_to_generate_key_error(const zeph1::FirmwareError& e) {
  return from_firmware_error<GenerateKeyError>(kGenerateKeyFirmwareRows, e);
}
GenerateKeyPairError map_create_generate_key_pair_request_error_to_generate_key_pair_error(
    const zeph1::key_pair_generation::CreateGenerateKeyPairRequestError& e) {
  return from_request_error<GenerateKeyPairError>(std::span<const RequestRow<PairKind>>(kKeyPairRequestRows), e);
}
GenerateKeyPairError map_firmware_error_to_generate_key_pair_error(const zeph1::FirmwareError& e) {
  return from_firmware_error<GenerateKeyPairError>(kGenerateKeyPairFirmwareRows, e);
}

// ---- symmetric keys ----

asio::awaitable<std::expected<uint64_t, GenerateKeyError>> SymmetricKeyGenerator::create_key(
    HsmConnectionPtr hsm_connection, uint32_t session_handle, AttributeMap attributes,
    SubTemplateMap sub_templates) {
  using Result = std::expected<uint64_t, GenerateKeyError>;
  namespace gen = zeph1::symmetric_key_generation;
  auto request = gen::create_generate_symmetric_key_pkcs_request(session_handle, attribute_list(std::move(attributes)),
                                                                 std::move(sub_templates));
  // A refused template returns before anything is sent, so no key can have been made at this
  // point.
  if (!request) {
    co_return Result(std::unexpected(from_create_symmetric_key_request_error_to_generate_key_error(request.error())));
  }
  ORV_TRACE(kSymmetricKeyGenerationTarget, "Created generate key request");
  ORV_TRACE(kSymmetricKeyGenerationTarget, "Generating key");
  // Prepared before sending, because the answer may come after the wait was given up. It gets the
  // same decoding function as the normal path, and late_key_ to act on the handle of a key that
  // nobody waits for any more.
  connection::LateReply late =
      late_key_reply(late_key_, &gen::process_generate_symmetric_key_response, kSymmetricKeyGenerationTarget);
  auto response =
      co_await hsm_connection->send_to_management_e2e_with_late_reply(std::move(*request), session_handle, std::move(late));
  // After a connection error the HSM may or may not have made the key; only a late answer can
  // tell.
  if (!response) co_return Result(std::unexpected(from_connection_error<GenerateKeyError>(response.error())));
  ORV_TRACE(kSymmetricKeyGenerationTarget, "Processing generate key response");
  auto handle = gen::process_generate_symmetric_key_response(std::move(*response));
  if (handle) {
    ORV_DEBUG(kSymmetricKeyGenerationTarget, "key handle {}", handle_text(*handle));
    co_return Result(*handle);
  }
  // A refusal by the firmware is counted in the connection's metrics; the errors returned above
  // are not counted here. If the metrics cannot be fetched, that connection error is returned in
  // place of the firmware's.
  auto metrics = co_await hsm_connection->get_metrics();
  if (!metrics) co_return Result(std::unexpected(from_connection_error<GenerateKeyError>(metrics.error())));
  (*metrics)->add_error();
  co_return Result(std::unexpected(from_firmware_error_to_generate_key_error(handle.error())));
}

asio::awaitable<std::expected<keys::HsmKey, GenerateKeyError>> generate_symmetric_key(ProviderKeyBuilder builder) {
  using Result = std::expected<keys::HsmKey, GenerateKeyError>;
  std::shared_ptr<VorlinSession> session = builder.provider_session().lock();
  if (!session) {
    co_return Result(std::unexpected(GenerateKeyError(core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid))));
  }
  // Refused before a connection is asked for, so a read-only session causes no HSM traffic.
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(GenerateKeyError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly))));
  }
  ORV_TRACE(kSymmetricKeyGenerationTarget, "Starting to get hsm-connection and session for symmetric key generation.");
  // Whatever kept the connection from being made, the caller sees Disconnected.
  auto hsm = co_await get_hsm_connection(session);
  if (!hsm) {
    co_return Result(std::unexpected(GenerateKeyError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  HsmConnectionPtr hsm_connection = std::move(*hsm);
  auto session_handle = co_await hsm_connection->get_hsm_management_session_handle();
  if (!session_handle) co_return Result(std::unexpected(from_connection_error<GenerateKeyError>(session_handle.error())));
  ORV_TRACE(kSymmetricKeyGenerationTarget, "Using HSM session handle {}", *session_handle);
  ORV_TRACE(kSymmetricKeyGenerationTarget, "Starting the symmetric key generation process with HSM: {}.",
            hsm_connection->display());
  // build takes the creator through its base type, which keeps the general creation steps apart
  // from the request that is particular to symmetric keys.
  std::shared_ptr<CreateKey<GenerateKeyError>> creator = std::make_shared<SymmetricKeyGenerator>();
  const uint32_t handle = *session_handle;
  // Gives up the strong reference before the long part. From here this coroutine reaches the
  // session only through the builder's weak pointer and does not itself keep a closed session
  // alive.
  session.reset();
  auto key = co_await build<GenerateKeyError>(std::move(builder), std::move(creator), std::move(hsm_connection), handle);
  if (key) ORV_TRACE(kSymmetricKeyGenerationTarget, "Successfully generated the key");
  co_return key;
}

// ---- key pairs ----

asio::awaitable<std::expected<core::KeyPair, GenerateKeyPairError>> generate_key_pair(
    std::weak_ptr<VorlinSession> provider_session, KeyType key_type,
    ProviderAttributeTemplateBuilder private_template, ProviderAttributeTemplateBuilder public_template) {
  using Result = std::expected<core::KeyPair, GenerateKeyPairError>;
  // Both templates are checked as they were filled, before the defaults below are added;
  // afterwards a missing attribute could not be told from a given one. A bad template is reported
  // even when the session is gone as well.
  for (const ProviderAttributeTemplateBuilder* t : {&private_template, &public_template}) {
    if (auto checked = validate_attribute_set(t->operation_mode(), t->attributes_store()); !checked) {
      ORV_ERROR(kKeyPairGenerationTarget, "{}", checked.error().display());
      co_return Result(std::unexpected(incomplete_template()));
    }
  }
  ProviderAttributeTemplateBuilder& priv = private_template;
  ProviderAttributeTemplateBuilder& pub = public_template;
  // Each default goes in only where its template has no value yet. A private template with Token
  // set to true keeps it and still gets Derive as false if that is missing.
  const std::pair<ProviderAttributeTemplateBuilder*, core::Attribute> defaults[] = {
      {&priv, core::Attribute::of<AttributeType::KeyType>(key_type)},
      {&priv, core::Attribute::of<AttributeType::ObjectClass>(ObjectClass::PrivateKey)},
      {&pub, core::Attribute::of<AttributeType::KeyType>(key_type)},
      {&pub, core::Attribute::of<AttributeType::ObjectClass>(ObjectClass::PublicKey)},
      {&priv, core::Attribute::of<AttributeType::Token>(false)},
      {&pub, core::Attribute::of<AttributeType::Token>(false)},
      {&priv, core::Attribute::of<AttributeType::Derive>(false)},
      {&pub, core::Attribute::of<AttributeType::Derive>(false)},
  };
  for (const auto& [target, attribute] : defaults) {
    if (auto added = target->add_attribute_if_not_set(attribute); !added) {
      // The defaults come from this code and not from the user, so one that cannot be added is
      // reported as Internal.
      co_return Result(std::unexpected(GenerateKeyPairError(GenerateKeyPairError::Kind::Internal, core::Error(added.error()))));
    }
  }

  // Unlike in generate_symmetric_key, the strong reference is kept to the end, because the
  // deletions of a refused pair need the session.
  std::shared_ptr<VorlinSession> session = provider_session.lock();
  if (!session) {
    co_return Result(std::unexpected(GenerateKeyPairError(core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid))));
  }
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(GenerateKeyPairError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly))));
  }
  // Copied once, so the repairs and the creation check below follow the same settings throughout.
  std::optional<cluster::KeyOptions> options = creation_options(session);
  const GenerateKeyPairError disconnected{core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)};
  if (!options) co_return Result(std::unexpected(disconnected));
  auto hsm = co_await get_hsm_connection(session);
  if (!hsm) co_return Result(std::unexpected(disconnected));
  HsmConnectionPtr hsm_connection = std::move(*hsm);
  auto session_handle = co_await hsm_connection->get_hsm_management_session_handle();
  if (!session_handle) co_return Result(std::unexpected(from_connection_error<GenerateKeyPairError>(session_handle.error())));

  // The request takes the public template before the private one, the reverse of this function's
  // parameters. Both have the same types, so a swap would compile unnoticed.
  core::AttributeTemplate public_attributes = attribute_list(pub.drain_attributes());
  zeph1::SubTemplates public_sub_templates = pub.drain_sub_templates();
  core::AttributeTemplate private_attributes = attribute_list(priv.drain_attributes());
  zeph1::SubTemplates private_sub_templates = priv.drain_sub_templates();
  auto request = zeph1::key_pair_generation::create_generate_key_pair_request(
      *session_handle, key_type, std::move(public_attributes), std::move(public_sub_templates),
      std::move(private_attributes), std::move(private_sub_templates));
  if (!request) {
    co_return Result(std::unexpected(map_create_generate_key_pair_request_error_to_generate_key_pair_error(request.error())));
  }
  const std::chrono::steady_clock::duration timeout = kKeyPairResponseTimeout;
  // Read before sending, so it names the session the request was made in even if the connection
  // gets a new one during the wait. The key objects and the late deletion both use this value.
  const uint64_t made_in = hsm_connection->hsm_session();
  // A pair made after its request timed out is deleted when the answer comes.
  auto ex = co_await asio::this_coro::executor;
  LateKey delete_late = late_key_deleter(ex, session, hsm_connection, made_in);
  // Both handles of a late answer are passed on, or half a pair would stay on the HSM. A
  // connection error or a refusal by the firmware brings no handles, so there is nothing to
  // delete.
  connection::LateReply late = [delete_late](std::expected<zeph1::HsmResponse, connection::HsmConnectionError> reply) {
    if (!reply) return;
    auto pair = zeph1::key_pair_generation::process_generate_key_pair_response(std::move(*reply));
    if (!pair) return;
    delete_late(pair->first);
    delete_late(pair->second);
  };
  auto response = co_await hsm_connection->send_to_management_e2e_with_late_reply(std::move(*request), timeout,
                                                                                 *session_handle, std::move(late));
  if (!response) co_return Result(std::unexpected(from_connection_error<GenerateKeyPairError>(response.error())));
  auto handles = zeph1::key_pair_generation::process_generate_key_pair_response(std::move(*response));
  if (!handles) {
    GenerateKeyPairError mapped = map_firmware_error_to_generate_key_pair_error(handles.error());
    // The metrics get the mapped error, so mapping comes first and the error is moved out only
    // after this call.
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm_connection, mapped);
    co_return Result(std::unexpected(std::move(mapped)));
  }
  // The private handle comes first in the decoded response. Swapped names would still compile, as
  // both handles are plain numbers.
  const auto [private_handle, public_handle] = *handles;
  ORV_INFO(kKeyPairGenerationTarget, "Keypair created on the HSM. with handle: {}, and {}", handle_text(public_handle),
           handle_text(private_handle));

  std::vector<asio::awaitable<std::optional<MadeKey>>> making;
  // The order of this list fixes the slots below: 0 holds the private key, 1 the public key.
  for (const uint64_t handle : {private_handle, public_handle}) {
    asio::awaitable<MadeKey> one =
        create_hsm_key(handle, hsm_connection, *session_handle, options->use_static_object_handle, made_in);
    making.push_back(in_slot(std::move(one)));
  }
  std::vector<std::optional<MadeKey>> made = co_await util::async::join_all(std::move(making));
  // in_slot fills its slot whenever it returns, so the first star reaches the result and the test
  // is on the result itself. If both keys failed, the public key's error is the one returned.
  if (!*made[1]) co_return Result(std::unexpected(std::move(*made[1]).error()));
  if (!*made[0]) co_return Result(std::unexpected(std::move(*made[0]).error()));
  // The first star opens the optional, the second the result, which the tests above have shown to
  // hold a key.
  keys::HsmKey private_key = std::move(**made[0]);
  keys::HsmKey public_key = std::move(**made[1]);

  ProviderKeySynchronizer synchronizer(provider_session);
  // No result is taken from this call; whether enough copies exist is judged later from the keys
  // themselves.
  co_await synchronizer.try_synchronize_key_pair_to_cluster(public_key, private_key);
  // As for one key (creation.h): a pair short of copies is repaired; still short, it is refused
  // and deleted when the creation check is on, and kept (logged) otherwise.
  co_await repair_missing_copies(synchronizer, public_key, *options);
  co_await repair_missing_copies(synchronizer, private_key, *options);
  // Asked after the repairs, so a deletion that came during them is noticed as well. Both answers
  // are kept, because they also decide which half is cleaned up.
  const bool private_ended = deleted_while_made(private_key);
  const bool public_ended = deleted_while_made(public_key);
  if (private_ended || public_ended) {
    // The half of the pair that was not deleted goes too.
    std::vector<asio::awaitable<void>> deletions;
    // If only the private key was deleted, one deletion runs, for the public key. If both were,
    // the list stays empty and only the error is left to return.
    if (!private_ended) deletions.push_back(clean_up_key(session, private_key));
    if (!public_ended) deletions.push_back(clean_up_key(session, public_key));
    co_await util::async::join_all(std::move(deletions));
    // The caller gets the same error as for a pair short of copies. With handles 12 and 13 the
    // text is "PrivateKey: 12, PublicKey: 13".
    const std::string key_text =
        fmt::format("PrivateKey: {}, PublicKey: {}", private_key.hsm_handle(), public_key.hsm_handle());
    co_return Result(std::unexpected(GenerateKeyPairError(core::key_creation_error(key_text, keys::kKeyAvailabilityRequirement))));
  }
  if (options->check_key_availability_at_creation) {
    // The check gets copies, because the keys are still needed for the returned pair when it
    // succeeds.
    auto checked = co_await check_synchronize_key_pair_result(session, private_key, public_key);
    if (!checked) co_return Result(std::unexpected(std::move(checked).error()));
  } else {
    // With the check off, these calls do not change the outcome: the pair is returned below either
    // way.
    report_key_kept_short(private_key, *options);
    report_key_kept_short(public_key, *options);
  }
  // KeyPair takes the private key first, while the synchronizer call above takes the public one
  // first.
  co_return Result(core::KeyPair(std::make_unique<keys::HsmKey>(std::move(private_key)),
                                 std::make_unique<keys::HsmKey>(std::move(public_key))));
}

// ---- the session's builders ----

namespace {

// Adapts the core builder interface to generate_symmetric_key. generate moves builder_ out, so an
// object of this class is meant for one call.
class ProviderSymmetricKeyBuilder final : public ProviderKeyBuilderAs<core::SymmetricKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  std::string debug() const override { return builder_.debug(); }
  core::AsyncResult<std::unique_ptr<core::Key>, GenerateKeyError> generate() override {
    return generate_key_object(std::move(builder_));
  }

 private:
  // Static and given the builder by value, so the running coroutine works from its own frame. The
  // builder object may be destroyed while the key is still being made.
  static core::AsyncResult<std::unique_ptr<core::Key>, GenerateKeyError> generate_key_object(ProviderKeyBuilder builder) {
    using Result = std::expected<std::unique_ptr<core::Key>, GenerateKeyError>;
    auto key = co_await generate_symmetric_key(std::move(builder));
    if (!key) co_return Result(std::unexpected(std::move(key).error()));
    co_return Result(std::make_unique<keys::HsmKey>(std::move(*key)));
  }
};

}  // namespace

// The session is stored but not checked. A builder for a session that has ended can still be made,
// and generate then reports SessionHandleInvalid.
std::unique_ptr<core::SymmetricKeyBuilder> create_symmetric_key_builder(std::weak_ptr<VorlinSession> session,
                                                                        OperationMode mode) {
  return std::make_unique<ProviderSymmetricKeyBuilder>(
      ProviderKeyBuilder(std::move(session), ProviderAttributeTemplateBuilder(mode)));
}

// Both templates are made before the builder is, so a failure in either returns an InternalError
// and no half-filled builder. The session is not looked at until generate runs.
std::expected<ProviderKeyPairBuilder, core::CommonProviderError> ProviderKeyPairBuilder::make(
    std::weak_ptr<VorlinSession> session, KeyType key_type) {
  using Result = std::expected<ProviderKeyPairBuilder, core::CommonProviderError>;
  auto private_template = ProviderAttributeTemplateBuilder::new_key_generation(key_type, ObjectClass::PrivateKey);
  if (!private_template) {
    return Result(std::unexpected(core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                                            core::Error(private_template.error()))));
  }
  auto public_template = ProviderAttributeTemplateBuilder::new_key_generation(key_type, ObjectClass::PublicKey);
  if (!public_template) {
    return Result(std::unexpected(core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                                            core::Error(public_template.error()))));
  }
  return Result(ProviderKeyPairBuilder(std::move(session), std::move(*private_template), std::move(*public_template),
                                       key_type));
}
// RSA and EC builders differ only in the key type given to make, which shapes both templates and
// is later sent with the request.
std::expected<ProviderKeyPairBuilder, core::CommonProviderError> ProviderKeyPairBuilder::new_rsa(
    std::weak_ptr<VorlinSession> session) {
  return make(std::move(session), KeyType::Rsa);
}
std::expected<ProviderKeyPairBuilder, core::CommonProviderError> ProviderKeyPairBuilder::new_ec(
    std::weak_ptr<VorlinSession> session) {
  return make(std::move(session), KeyType::Ec);
}

// The session is shown as a fixed word, so the weak pointer is not locked for a debug text.
std::string ProviderKeyPairBuilder::debug() const {
  return fmt::format(
      "ProviderKeyPairBuilder {{ provider_session: (Weak), private_attributes_template: {}, "
      "public_attributes_template: {}, key_type: {} }}",
      private_attributes_template_.debug(), public_attributes_template_.debug(), core::to_string(key_type_));
}

// Moves the session and both templates out, so the builder is spent after one call.
// generate_key_pair takes them by value and does not depend on this object while it runs.
core::AsyncResult<core::KeyPair, GenerateKeyPairError> ProviderKeyPairBuilder::generate() {
  return generate_key_pair(std::move(provider_session_), key_type_, std::move(private_attributes_template_),
                           std::move(public_attributes_template_));
}

}  // namespace orvelant::session::key_management
