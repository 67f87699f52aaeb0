#include "orvelant/keys/deletion.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::keys {

namespace {

using DeleteResult = std::expected<void, core::DeleteObjectError>;

// Used when a request could not even be built, so the error is a provider-internal one and not an
// HSM status.
core::DeleteObjectError request_error(core::Error error) {
  return core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(error));
}

// Best effort: a failed notice is logged and goes no further, because the HSM has already accepted
// the tombstone by then.
asio::awaitable<void> send_tombstone_key_to_connection(HsmConnectionPtr connection, uint64_t key_handle,
                                                       std::vector<uint32_t> node_ids, UpdateServerKeyCache& cache) {
  ORV_TRACE(kDeleteObjectTarget, "Updating key {} to server {}", key_handle, connection->display());
  auto told = co_await cache.mark_key_as_tombstoned_in_server_cache(connection, key_handle, node_ids);
  if (!told) {
    ORV_WARN(kDeleteObjectTarget, "Failed to tombstone handle {} in server key cache. Server address: {}. Error: {}",
             key_handle, connection->address_debug(), told.error().display());
  } else {
    ORV_TRACE(kDeleteObjectTarget, "Successfully tombstoned key {} in server {} key cache.", key_handle,
              connection->display());
  }
}

}  // namespace

asio::awaitable<DeleteResult> delete_object_on_hsm(HsmConnectionPtr connection, uint64_t key_handle,
                                                   std::optional<uint64_t> hsm_session) {
  ORV_TRACE(kDeleteObjectTarget, "Found HSM Connection to trigger deletion");
  auto session = co_await connection->get_hsm_management_session_handle();
  if (!session) co_return std::unexpected(delete_object_error_from(session.error()));
  auto request = zeph1::delete_object::create_delete_object_request(*session, key_handle);
  if (!request) co_return std::unexpected(request_error(request.error()));
  ORV_TRACE(kDeleteObjectTarget, "Sending delete object request to e2e");
  // A session object ends for the searches and lookups whose answers may be read across its
  // deletion: before the request, and again once it was answered (an answer given before it).
  const uint64_t ends_in = hsm_session.value_or(connection->hsm_session());
  const bool session_object = is_ephemeral_handle(key_handle);
  if (session_object) EphemeralHsmKey::record_end(ends_in, key_handle);
  auto response = co_await send_naming_key(connection, hsm_session, std::move(*request), *session);
  if (session_object) EphemeralHsmKey::record_end(ends_in, key_handle);
  if (!response) {
    ORV_ERROR(kDeleteObjectTarget, "Failed to delete object from {} and session {}", connection->address_debug(),
              *session);
    co_return std::unexpected(delete_object_error_from(response.error()));
  }
  ORV_TRACE(kDeleteObjectTarget, "Processing delete object response for HSM");
  if (auto status = zeph1::delete_object::get_delete_object_response(*response); !status) {
    co_return std::unexpected(map_firmware_error_to_delete_object_error(status.error()));
  }
  co_return DeleteResult();
}

namespace {

// How one HSM answered its tombstone.
enum class TombstoneOutcome : uint8_t { Accepted, NoSuchObject, Refused, Missed };

struct OneTombstone {
  TombstoneOutcome outcome = TombstoneOutcome::Missed;
  std::optional<core::DeleteObjectError> error;
  bool unanswered = false;  // Missed after the request went out: the HSM may have taken it
};

asio::awaitable<OneTombstone> tombstone_one(HsmConnectionPtr connection, uint64_t key_handle) {
  auto session = co_await connection->get_hsm_session_handle();
  if (!session) co_return OneTombstone{TombstoneOutcome::Missed, delete_object_error_from(session.error())};
  auto request = zeph1::tombstone_object::create_tombstone_object_request(*session, key_handle);
  if (!request) co_return OneTombstone{TombstoneOutcome::Refused, request_error(request.error())};
  ORV_TRACE(kDeleteObjectTarget, "Sending tombstone object request to e2e");
  // The token object ends for the searches and lookups whose answers may be read across its
  // tombstone once the HSM answered (an answer given before it), unless the HSM refused it: a
  // refused tombstone ends nothing. Key objects a search builds while the tombstone is open are
  // made before the key's end (PersistentHsmKey::end, once the deletion took), so they end with
  // it, and stay when the deletion is refused.
  auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request), *session);
  if (!response) {
    // Lost on the way (or no answer): the HSM may have taken it. An answer with a refusal status
    // ends nothing.
    const auto* status = response.error().kind() == connection::HsmConnectionError::Kind::ServerResponseError
                             ? dynamic_cast<const zeph1::FirmwareError*>(response.error().inner())
                             : nullptr;
    if (!status || is_no_such_object(*status)) record_token_end(connection->cluster(), key_handle);
    ORV_ERROR(kDeleteObjectTarget, "Failed to tombstone object from {} and session {}", connection->address_debug(),
              *session);
    co_return OneTombstone{TombstoneOutcome::Missed, delete_object_error_from(response.error()), status == nullptr};
  }
  ORV_TRACE(kDeleteObjectTarget, "Processing tombstone object response for HSM");
  if (auto status = zeph1::tombstone_object::process_tombstone_object_response(*response); !status) {
    // A tombstoned object answers as none (RET_TOMBSTONED is InvalidObject).
    const bool none_there = is_no_such_object(status.error());
    if (none_there) record_token_end(connection->cluster(), key_handle);
    co_return OneTombstone{none_there ? TombstoneOutcome::NoSuchObject : TombstoneOutcome::Refused,
                           map_firmware_error_to_delete_object_error(status.error())};
  }
  record_token_end(connection->cluster(), key_handle);
  co_return OneTombstone{TombstoneOutcome::Accepted, std::nullopt};
}

// The key-cache notices to the HSMs that accepted, naming the node ids of all of them.
asio::awaitable<std::vector<uint32_t>> tell_key_caches(std::vector<HsmConnectionPtr> accepted, uint64_t key_handle,
                                                       UpdateServerKeyCache& server_key_cache,
                                                       const NodeIdsOf& node_ids) {
  // A node id that cannot be read is left out of the list, but its HSM is still notified. If three
  // HSMs accepted and their ids read 1, none and 3, all three get a notice naming 1 and 3.
  const std::vector<std::optional<uint32_t>> read = co_await node_ids(accepted);
  std::vector<uint32_t> ids;
  for (const auto& id : read) {
    if (id) ids.push_back(*id);
  }
  std::vector<asio::awaitable<void>> notices;
  notices.reserve(accepted.size());
  for (const auto& c : accepted) notices.push_back(send_tombstone_key_to_connection(c, key_handle, ids, server_key_cache));
  co_await util::async::join_all(std::move(notices));
  co_return ids;
}

}  // namespace

asio::awaitable<TombstoneReport> tombstone_and_report(std::vector<HsmConnectionPtr> connections, uint64_t key_handle,
                                                      UpdateServerKeyCache& server_key_cache,
                                                      const NodeIdsOf& node_ids) {
  TombstoneReport report;
  if (connections.empty()) co_return report;
  ORV_TRACE(kDeleteObjectTarget, "Tombstoning persistent key on all connected hsm");
  std::vector<asio::awaitable<OneTombstone>> tombstones;
  tombstones.reserve(connections.size());
  for (const auto& c : connections) tombstones.push_back(tombstone_one(c, key_handle));
  std::vector<OneTombstone> outcomes = co_await util::async::join_all(std::move(tombstones));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    switch (outcomes[i].outcome) {
      case TombstoneOutcome::Accepted:
        report.accepted.push_back(connections[i]);
        continue;
      case TombstoneOutcome::Missed:
        report.missed.push_back(connections[i]);
        if (outcomes[i].unanswered) report.unanswered.push_back(connections[i]);
        break;
      case TombstoneOutcome::Refused:
        report.refused.push_back(connections[i]);
        break;
      case TombstoneOutcome::NoSuchObject:
        report.absent.push_back(connections[i]);
        break;
    }
    if (!report.first_error) report.first_error = std::move(outcomes[i].error);
  }
  if (report.accepted.empty()) co_return report;
  report.accepted_node_ids = co_await tell_key_caches(report.accepted, key_handle, server_key_cache, node_ids);
  co_return report;
}

asio::awaitable<TombstoneReport> tombstone_copies_that_landed(std::vector<HsmConnectionPtr> absent, uint64_t key_handle,
                                                              const std::optional<ObjectFingerprint>& fingerprint,
                                                              UpdateServerKeyCache& server_key_cache,
                                                              const NodeIdsOf& node_ids) {
  TombstoneReport report;
  std::vector<asio::awaitable<FingerprintRead>> reads;
  reads.reserve(absent.size());
  for (const auto& c : absent) reads.push_back(read_fingerprint(c, key_handle));
  const std::vector<FingerprintRead> now = co_await util::async::join_all(std::move(reads));
  std::vector<HsmConnectionPtr> landed;
  for (size_t i = 0; i < absent.size(); ++i) {
    switch (now[i].outcome) {
      case FingerprintRead::Outcome::NoSuchObject:
        break;
      case FingerprintRead::Outcome::Failed:
        report.missed.push_back(absent[i]);
        break;
      case FingerprintRead::Outcome::Read:
        if (fingerprint && now[i].fingerprint == fingerprint) landed.push_back(absent[i]);
        break;
      case FingerprintRead::Outcome::None:
        if (!fingerprint) landed.push_back(absent[i]);
        break;
    }
  }
  if (landed.empty()) co_return report;
  ORV_WARN(kDeleteObjectTarget,
           "KS006: Key {} was copied to {} HSMs while it was tombstoned; the copies are tombstoned too", key_handle,
           landed.size());
  TombstoneReport second = co_await tombstone_and_report(std::move(landed), key_handle, server_key_cache, node_ids);
  second.missed.insert(second.missed.end(), report.missed.begin(), report.missed.end());
  second.absent.clear();
  co_return second;
}

asio::awaitable<std::expected<std::vector<uint32_t>, core::DeleteObjectError>> tombstone_on_every_hsm(
    std::vector<HsmConnectionPtr> connections, uint64_t key_handle, UpdateServerKeyCache& server_key_cache,
    const NodeIdsOf& node_ids) {
  using Result = std::expected<std::vector<uint32_t>, core::DeleteObjectError>;
  if (connections.empty()) {
    co_return std::unexpected(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  TombstoneReport report = co_await tombstone_and_report(std::move(connections), key_handle, server_key_cache, node_ids);
  // One acceptance is enough for success. If one HSM accepts, one misses and one refuses, the
  // result is the accepting HSM's node id and the error is dropped. The error is returned only
  // when nobody accepted.
  if (report.accepted.empty() && report.first_error) co_return std::unexpected(std::move(*report.first_error));
  co_return Result(std::move(report.accepted_node_ids));
}

namespace {

using Fingerprint = ObjectFingerprint::Attribute;
using AT = core::AttributeType;

std::string_view attribute_name(Fingerprint attribute) {
  switch (attribute) {
    case Fingerprint::KeyCheckValue:
      return "key check value";
    case Fingerprint::Modulus:
      return "modulus";
    case Fingerprint::EcPoint:
      return "EC point";
    case Fingerprint::CreationAttributes:
      return "class, key type, length, label, id or creation attributes";
  }
  return "fingerprint";
}

core::Attribute asked_attribute(Fingerprint attribute) {
  switch (attribute) {
    case Fingerprint::Modulus:
      return core::Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger{});
    case Fingerprint::EcPoint:
      return core::Attribute::of_bytes<AT::EcPoint>(std::span<const uint8_t>());
    case Fingerprint::KeyCheckValue:
    case Fingerprint::CreationAttributes:
      break;
  }
  return core::Attribute::of_bytes<AT::KeyCheckValue>(std::span<const uint8_t>());
}

// The attributes an object gets when it is made and keeps (the HSM sets the class, key type,
// length and the creation flags; the label and id come with the creation template): read one by
// one, for an object with no value derived from the key itself. Only the attribute's number goes
// into the request; the values here are placeholders.
std::vector<core::Attribute> creation_attributes() {
  return {core::Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
          core::Attribute::of<AT::KeyType>(core::KeyType::Aes),
          core::Attribute::of<AT::Size>(0),
          core::Attribute::of<AT::Local>(false),
          core::Attribute::of<AT::AlwaysSensitive>(false),
          core::Attribute::of<AT::NeverExtractable>(false),
          core::Attribute::of<AT::Label>(std::string()),
          core::Attribute::of_bytes<AT::Id>(std::span<const uint8_t>())};
}

enum class AttributeRead : uint8_t { Value, Absent, NoSuchObject, Failed };

struct OneAttribute {
  AttributeRead outcome = AttributeRead::Failed;
  std::vector<uint8_t> value;
  std::string failure;
  bool answered = true;  // Failed: whether the HSM answered (false: no session, not sent, no reply)
};

asio::awaitable<OneAttribute> read_one_attribute(const HsmConnectionPtr& connection, uint64_t key_handle,
                                                 core::Attribute asked) {
  auto session = co_await connection->get_hsm_management_session_handle();
  if (!session) co_return OneAttribute{AttributeRead::Failed, {}, session.error().display(), false};
  auto request = zeph1::get_attribute::create_get_attribute_request(*session, key_handle, asked);
  if (!request) co_return OneAttribute{AttributeRead::Failed, {}, request.error().display(), false};
  auto response = co_await connection->send_to_management_e2e(std::move(*request), *session);
  if (!response) {
    // Not answered: the time-out, a lost connection or a send that never left. Any other error
    // (an error code in the reply, a reply that would not decrypt) came from the HSM.
    using CK = HsmConnectionError::Kind;
    const CK kind = response.error().kind();
    const bool answered = kind != CK::Timeout && kind != CK::Disconnected && kind != CK::FailedToSend &&
                          kind != CK::ConnectingInProgress && kind != CK::SessionUnavailable &&
                          kind != CK::HsmSessionEnded;
    co_return OneAttribute{AttributeRead::Failed, {}, response.error().display(), answered};
  }
  auto value = zeph1::get_attribute::process_get_attribute_response(std::move(*response));
  if (!value) {
    using RK = zeph1::get_attribute::GetAttributeResponseError::Kind;
    if (value.error().kind() == RK::FirmwareError) {
      if (const auto* fw = dynamic_cast<const zeph1::FirmwareError*>(value.error().inner())) {
        if (is_no_such_object(*fw)) co_return OneAttribute{AttributeRead::NoSuchObject, {}, fw->display()};
        if (fw->kind() == zeph1::FirmwareError::Kind::AttributeTypeInvalid) {
          co_return OneAttribute{AttributeRead::Absent, {}, fw->display()};
        }
      }
    }
    co_return OneAttribute{AttributeRead::Failed, {}, value.error().display()};
  }
  co_return OneAttribute{AttributeRead::Value, std::vector<uint8_t>(value->begin(), value->end()), {}};
}

// The creation attributes of the object, one record each in their order: 1 and the value's length
// (u32 big-endian) and bytes, or 0 for an attribute it lacks.
asio::awaitable<FingerprintRead> read_creation_attributes(const HsmConnectionPtr& connection, uint64_t key_handle) {
  using O = FingerprintRead::Outcome;
  std::vector<uint8_t> record;
  for (const core::Attribute& asked : creation_attributes()) {
    OneAttribute one = co_await read_one_attribute(connection, key_handle, asked);
    switch (one.outcome) {
      case AttributeRead::NoSuchObject:
        co_return FingerprintRead{O::NoSuchObject, std::nullopt, {}};
      case AttributeRead::Failed:
        co_return FingerprintRead{O::Failed, std::nullopt, std::move(one.failure), one.answered};
      case AttributeRead::Absent:
        record.push_back(0);
        continue;
      case AttributeRead::Value:
        break;
    }
    record.push_back(1);
    const auto length = static_cast<uint32_t>(one.value.size());
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(length >> shift));
    record.insert(record.end(), one.value.begin(), one.value.end());
  }
  co_return FingerprintRead{O::Read, ObjectFingerprint{Fingerprint::CreationAttributes, std::move(record)}, {}};
}

}  // namespace

asio::awaitable<FingerprintRead> read_fingerprint(HsmConnectionPtr connection, uint64_t key_handle) {
  using O = FingerprintRead::Outcome;
  for (const Fingerprint attribute : {Fingerprint::KeyCheckValue, Fingerprint::Modulus, Fingerprint::EcPoint}) {
    OneAttribute one = co_await read_one_attribute(connection, key_handle, asked_attribute(attribute));
    switch (one.outcome) {
      case AttributeRead::Value:
        co_return FingerprintRead{O::Read, ObjectFingerprint{attribute, std::move(one.value)}, {}};
      case AttributeRead::NoSuchObject:
        co_return FingerprintRead{O::NoSuchObject, std::nullopt, {}};
      case AttributeRead::Failed:
        co_return FingerprintRead{O::Failed, std::nullopt, std::move(one.failure), one.answered};
      case AttributeRead::Absent:
        continue;
    }
  }
  co_return co_await read_creation_attributes(connection, key_handle);
}

std::string user_identity(zeph1::UserType user_type, const std::optional<std::string>& username) {
  return fmt::format("{}:{}", zeph1::to_string(user_type), username.value_or(std::string()));
}

namespace {

// Whether the object under the handle on `connection`'s HSM is still the deleted one.
enum class Sameness : uint8_t { Same, Other, Gone, Unknown };

struct Compared {
  Sameness sameness = Sameness::Unknown;
  std::string why;  // for Other and Unknown
};

asio::awaitable<Compared> compare_fingerprint(const HsmConnectionPtr& connection, const PendingTombstone& pending) {
  if (!pending.fingerprint) {
    co_return Compared{Sameness::Other,
                       "the deleted object's fingerprint (its key check value, public value or creation attributes) "
                       "could not be read"};
  }
  FingerprintRead now = co_await read_fingerprint(connection, pending.key_handle);
  switch (now.outcome) {
    case FingerprintRead::Outcome::NoSuchObject:
      co_return Compared{Sameness::Gone, {}};
    case FingerprintRead::Outcome::None:  // it has none of the deleted object's
      break;
    case FingerprintRead::Outcome::Failed:
      co_return Compared{Sameness::Unknown, std::move(now.failure)};
    case FingerprintRead::Outcome::Read:
      break;
  }
  if (now.fingerprint == pending.fingerprint) co_return Compared{Sameness::Same, {}};
  co_return Compared{Sameness::Other, fmt::format("the object under its handle is another key (its {} differs)",
                                                  attribute_name(pending.fingerprint->attribute))};
}

// The stamps of the key objects of the tombstone's handle made after its deletion that name the
// deleted key: the object under the handle on an HSM they list has the deleted object's
// fingerprint (on `connection`'s HSM it had, just before the tombstone it took). The others name
// whatever holds the handle now, or an HSM that cannot tell.
asio::awaitable<std::vector<uint64_t>> later_objects_of_deleted_key(const HsmConnectionPtr& connection,
                                                                     const PendingTombstone& t,
                                                                     const NodeIdsOf& node_ids,
                                                                     const ClusterHsmsOf& cluster_hsms) {
  std::vector<uint64_t> out;
  const std::vector<TokenKeyObject> objects =
      token_key_objects_made_after(connection->cluster(), t.key_handle, t.deleted_at);
  if (objects.empty()) co_return out;
  std::vector<HsmConnectionPtr> hsms;
  if (cluster_hsms) hsms = co_await cluster_hsms();
  std::erase_if(hsms, [&](const HsmConnectionPtr& c) {
    return !c || c == connection || c->display() == connection->display();
  });
  hsms.insert(hsms.begin(), connection);
  const std::vector<std::optional<uint32_t>> ids = co_await node_ids(hsms);
  std::map<uint32_t, Sameness> sameness;  // by node id, read once
  if (!ids.empty() && ids[0]) sameness.emplace(*ids[0], Sameness::Same);
  for (const TokenKeyObject& object : objects) {
    for (const uint32_t node : object.available_nodes) {
      auto known = sameness.find(node);
      if (known == sameness.end()) {
        Sameness read = Sameness::Unknown;
        for (size_t i = 1; i < hsms.size() && i < ids.size(); ++i) {
          if (ids[i] == node) {
            read = (co_await compare_fingerprint(hsms[i], t)).sameness;
            break;
          }
        }
        known = sameness.emplace(node, read).first;
      }
      if (known->second == Sameness::Same) {
        out.push_back(object.born);
        break;
      }
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<void> resend_missed_tombstones(HsmConnectionPtr connection, const std::string& user,
                                               PendingTombstones& pending, UpdateServerKeyCache& server_key_cache,
                                               const NodeIdsOf& node_ids, const ClusterHsmsOf& cluster_hsms) {
  const std::string hsm = connection->display();
  std::vector<PendingTombstone> tombstones = pending.take(hsm, user);
  std::vector<PendingTombstone> missed_again;
  for (PendingTombstone& t : tombstones) {
    const uint64_t handle = t.key_handle;
    const auto give_up = [&](std::string why) {
      ORV_ERROR(kDeleteObjectTarget, "UX000: The tombstone of key {} on HSM {} is given up: {}", handle, hsm, why);
      pending.give_up(hsm, handle, std::move(why));
    };
    Compared compared = co_await compare_fingerprint(connection, t);
    if (compared.sameness == Sameness::Gone) continue;
    if (compared.sameness == Sameness::Unknown) {
      // Not asked (the connection failed): asked again at the next login.
      missed_again.push_back(std::move(t));
      continue;
    }
    if (compared.sameness == Sameness::Other) {
      give_up(std::move(compared.why));
      continue;
    }
    OneTombstone one = co_await tombstone_one(connection, handle);
    switch (one.outcome) {
      case TombstoneOutcome::Accepted: {
        ORV_INFO(kDeleteObjectTarget, "Tombstoned key {} on HSM {}, which had missed its tombstone", handle, hsm);
        std::vector<HsmConnectionPtr> accepted{connection};
        co_await tell_key_caches(std::move(accepted), handle, server_key_cache, node_ids);
        // The key is gone there now: the key objects of the deleted key end with it, as after a
        // deletion that stands (also those a search after a deletion that went unanswered built),
        // and the copies they kept go. Objects of another key under the handle stay.
        const std::vector<uint64_t> later = co_await later_objects_of_deleted_key(connection, t, node_ids, cluster_hsms);
        std::vector<HsmConnectionPtr> late;
        for (const HsmConnectionRef& weak : end_token_key_objects(connection->cluster(), handle, t.deleted_at, later)) {
          if (auto c = weak.lock(); c && c != connection && std::ranges::find(late, c) == late.end()) {
            late.push_back(std::move(c));
          }
        }
        if (!late.empty()) {
          auto tombstoned = co_await tombstone_on_every_hsm(std::move(late), handle, server_key_cache, node_ids);
          if (!tombstoned) {
            ORV_ERROR(kDeleteObjectTarget, "UX000: Unable to tombstone the late copies of deleted key {}: {}", handle,
                      tombstoned.error().display());
          }
        }
        break;
      }
      case TombstoneOutcome::NoSuchObject:
        break;
      case TombstoneOutcome::Refused:
        give_up(fmt::format("the HSM refused it once more: {}", one.error ? one.error->display() : std::string()));
        break;
      case TombstoneOutcome::Missed:
        missed_again.push_back(std::move(t));
        break;
    }
  }
  pending.put_back(hsm, missed_again);
}

}  // namespace orvelant::keys
