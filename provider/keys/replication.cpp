#include "orvelant/keys/replication.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/deletion.h"
#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

namespace {

// One origin's answer: nothing when it cannot be asked (no session, or its probe failed twice).
asio::awaitable<std::optional<KeyPresence>> probe_origin(HsmConnectionPtr connection, uint64_t key_handle,
                                                         std::string& why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await connection->get_hsm_management_session_handle();
    if (!session) {
      why = fmt::format("{}: {}", connection->display(), session.error().display());
      continue;
    }
    auto presence = co_await probe_key_by_hsm_handle(connection, key_handle, *session);
    if (presence) co_return *presence;
    why = fmt::format("{}: {}", connection->display(), presence.error().display());
  }
  co_return std::nullopt;
}

// One HSM during the replication of a key.
struct AvailabilityTracker {
  HsmConnectionPtr connection;
  // Empty when no id could be had for this HSM. It can still take the object and receive the push,
  // but it appears in no list of ids.
  std::optional<uint32_t> node_id;
  bool available = false;
};

// Inserts the masked object into one HSM; whether it now holds the key.
asio::awaitable<bool> insert_into_connection(HsmConnectionPtr connection, uint64_t key_handle,
                                             std::span<const uint8_t> masked_object, InsertMaskedObject& inserter) {
  // Failing to get a session counts the same as a refused insertion: the result is false, and the
  // HSM is left out of the holders.
  auto session = co_await connection->get_hsm_management_session_handle();
  if (!session) co_return false;
  ORV_TRACE(kSynchronizeClusterTarget, "Inserting Masked key {} into {}", key_handle, connection->address_debug());
  auto inserted = co_await inserter.insert_masked_object(connection, key_handle, masked_object, *session);
  if (!inserted) co_return false;
  ORV_TRACE(kSynchronizeClusterTarget, "Masked key {} inserted into {}", key_handle, connection->address_debug());
  co_return true;
}

// A failed push is logged and goes no further: the HSM already holds the key, so its id stays in
// the list that replicate_persistent_key returns.
asio::awaitable<void> send_key_push_to_connection(HsmConnectionPtr connection, uint64_t key_handle,
                                                  std::vector<uint32_t> node_ids, UpdateServerKeyCache& cache) {
  const std::string address = connection->address_debug();
  ORV_TRACE(kSynchronizeClusterTarget, "Sending key {} to {}", key_handle, address);
  auto pushed = co_await cache.add_key_to_server_cache(connection, key_handle, node_ids);
  if (!pushed) {
    ORV_WARN(kSynchronizeClusterTarget, "KS001: Cannot replicate new key {} to connection {} due to error {}",
             key_handle, address, pushed.error().display());
  } else {
    ORV_TRACE(kSynchronizeClusterTarget, "Successfully inserted key {} in {} key cache.", key_handle, address);
  }
}

std::vector<HsmConnectionPtr> connections_of(const std::vector<AvailabilityTracker>& trackers) {
  std::vector<HsmConnectionPtr> out;
  out.reserve(trackers.size());
  for (const auto& t : trackers) out.push_back(t.connection);
  return out;
}

// The copies of a key deleted while they were made go (with those taken late and kept
// meanwhile), and the key ends; a copy whose tombstone is missed is remembered for its HSM's
// return, with the copy's fingerprint read before the tombstones.
asio::awaitable<void> undo_copies(std::vector<HsmConnectionPtr> copies, uint64_t key_handle,
                                  const ReplicationParts& parts, const CopiesJudge& judge) {
  ORV_WARN(kSynchronizeClusterTarget,
           "KS006: Key {} was deleted while it was copied to other HSMs; its {} new copies are tombstoned", key_handle,
           copies.size());
  if (judge.key) {
    for (const HsmConnectionRef& late : judge.key->end()) {
      auto live = late.lock();
      if (live && std::ranges::find(copies, live) == copies.end()) copies.push_back(std::move(live));
    }
  }
  std::vector<asio::awaitable<FingerprintRead>> reads;
  reads.reserve(copies.size());
  for (const auto& c : copies) reads.push_back(read_fingerprint(c, key_handle));
  const std::vector<FingerprintRead> fingerprints = co_await util::async::join_all(std::move(reads));
  std::optional<ObjectFingerprint> any_fingerprint;
  for (const auto& f : fingerprints) {
    if (f.fingerprint && !any_fingerprint) any_fingerprint = f.fingerprint;
  }
  // A missed copy's stamp: taken before the tombstones go (see PendingTombstone::deleted_at).
  const uint64_t deleted_at = token_key_ends_clock();
  TombstoneReport report =
      co_await tombstone_and_report(copies, key_handle, *parts.server_key_cache, parts.node_ids);
  if (!report.refused.empty()) {
    ORV_ERROR(kSynchronizeClusterTarget, "UX000: Unable to tombstone the new copies of deleted key {}: {}", key_handle,
              report.first_error ? report.first_error->display() : std::string("refused"));
  }
  if (report.missed.empty()) co_return;
  std::vector<std::string> named;
  for (const auto& c : report.missed) named.push_back(c->display());
  if (!judge.pending) {
    ORV_ERROR(kSynchronizeClusterTarget, "UX000: Unable to tombstone the new copies of deleted key {} on {}",
              key_handle, fmt::join(named, ", "));
    co_return;
  }
  // (g++ 12 mishandles a co_await inside a conditional expression.)
  std::string user;
  if (judge.user) user = co_await judge.user();
  for (const auto& c : report.missed) {
    PendingTombstone pending{key_handle, user, any_fingerprint, deleted_at};
    if (auto at = std::ranges::find(copies, c); at != copies.end()) {
      const FingerprintRead& own = fingerprints[static_cast<size_t>(at - copies.begin())];
      if (own.fingerprint) pending.fingerprint = own.fingerprint;
    }
    judge.pending->remember(c->display(), std::move(pending));
  }
  ORV_WARN(kSynchronizeClusterTarget,
           "KS005: Key {} is tombstoned on {} of {} HSMs; not on {}; the tombstone goes again to each HSM that missed "
           "it when it is back",
           key_handle, report.accepted.size(), copies.size(), fmt::join(named, ", "));
}

std::vector<std::string> displays_of(const std::vector<HsmConnectionPtr>& connections) {
  std::vector<std::string> out;
  out.reserve(connections.size());
  for (const auto& c : connections) out.push_back(c->display());
  return out;
}

// The later judgment of copies whose origins could not be asked: the origins are asked again until
// they answer; the copies go if the key is gone from them. When the provider connection closes or
// the tries run out first, the judgment is kept for the next login of the maker's user to the
// cluster (undecided_copies), with the copies' fingerprints read here: a close does not wait for
// the origins, and the copies of a key that may be live are not undone on a guess.
asio::awaitable<void> judge_copies_later(std::vector<HsmConnectionPtr> origins, std::vector<HsmConnectionPtr> copies,
                                         uint64_t key_handle, ReplicationParts parts, CopiesJudge judge) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::awaitable<FingerprintRead>> reads;
  reads.reserve(copies.size() + origins.size());
  for (const auto& c : copies) reads.push_back(read_fingerprint(c, key_handle));
  for (const auto& o : origins) reads.push_back(read_fingerprint(o, key_handle));
  std::vector<FingerprintRead> fingerprints = co_await util::async::join_all(std::move(reads));
  // The key's own fingerprint, for a later ask of the origins: an origin's, else a copy's that
  // every object of the key shares (its creation attributes may differ between the object made
  // and the ones inserted).
  std::optional<ObjectFingerprint> key_fingerprint;
  for (size_t i = copies.size(); i < fingerprints.size() && !key_fingerprint; ++i) {
    key_fingerprint = fingerprints[i].fingerprint;
  }
  fingerprints.resize(copies.size());
  for (size_t i = 0; i < fingerprints.size() && !key_fingerprint; ++i) {
    const std::optional<ObjectFingerprint>& f = fingerprints[i].fingerprint;
    if (f && f->attribute != ObjectFingerprint::Attribute::CreationAttributes) key_fingerprint = f;
  }
  std::string user;
  if (judge.user) user = co_await judge.user();
  std::string why;
  for (int check = 0; check < kLaterOriginChecks; ++check) {
    asio::steady_timer pause(ex, kLaterOriginCheckPause);
    if (judge.closing) {
      co_await (pause.async_wait(asio::use_awaitable) || judge.closing->async_wait(asio::use_awaitable));
      if (judge.closing->is_set()) break;
    } else {
      co_await pause.async_wait(asio::use_awaitable);
    }
    OriginAnswers answers = co_await ask_origins(origins, key_handle);
    if (answers.says == OriginsSay::Held) {
      ORV_INFO(kSynchronizeClusterTarget, "Key {} is still on the HSMs it was made on; its new copies stay",
               key_handle);
      co_return;
    }
    if (answers.says == OriginsSay::Gone) {
      co_await undo_copies(std::move(copies), key_handle, parts, judge);
      co_return;
    }
    why = std::move(answers.why);
  }
  if (why.empty()) why = "the provider connection closed";
  if (user.empty() || copies.empty()) {
    ORV_ERROR(kSynchronizeClusterTarget,
              "UX000: The HSMs key {} was made on could not be asked whether it is still there ({}); its {} new "
              "copies stay",
              key_handle, why, copies.size());
    co_return;
  }
  std::optional<ObjectFingerprint> any_fingerprint;
  for (const auto& f : fingerprints) {
    if (f.fingerprint && !any_fingerprint) any_fingerprint = f.fingerprint;
  }
  UndecidedCopies open{copies.front()->cluster(), key_handle, user, displays_of(origins), {},
                       std::move(key_fingerprint)};
  for (size_t i = 0; i < copies.size(); ++i) {
    const std::optional<ObjectFingerprint>& own = fingerprints[i].fingerprint;
    open.copies.push_back({copies[i]->display(), own ? own : any_fingerprint});
  }
  undecided_copies().keep(std::move(open));
  ORV_WARN(kSynchronizeClusterTarget,
           "KS006: Key {} could not be checked on the HSMs it was made on ({}); its {} new copies stay until its "
           "maker's user logs in to the cluster again, when they are judged once more",
           key_handle, why, copies.size());
}

// Whether the objects under the handle on the origins are still the key (they have its
// fingerprint): gone when one holds no object there or another one; unknown when one cannot be
// read.
asio::awaitable<OriginAnswers> compare_origins(std::vector<HsmConnectionPtr> origins, uint64_t key_handle,
                                               const ObjectFingerprint& fingerprint) {
  std::vector<asio::awaitable<FingerprintRead>> reads;
  reads.reserve(origins.size());
  for (const auto& o : origins) reads.push_back(read_fingerprint(o, key_handle));
  const std::vector<FingerprintRead> now = co_await util::async::join_all(std::move(reads));
  OriginAnswers out;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i].outcome == FingerprintRead::Outcome::Failed) {
      if (out.says == OriginsSay::Held) {
        out = OriginAnswers{OriginsSay::Unknown, fmt::format("{}: {}", origins[i]->display(), now[i].failure)};
      }
      continue;
    }
    if (now[i].fingerprint != fingerprint) {
      ORV_INFO(kSynchronizeClusterTarget, "Key {}: the object under its handle on {} is another key", key_handle,
               origins[i]->display());
      co_return OriginAnswers{OriginsSay::Gone, {}};
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<OriginAnswers> ask_origins(std::vector<HsmConnectionPtr> origins, uint64_t key_handle) {
  std::vector<std::string> whys(origins.size());
  std::vector<asio::awaitable<std::optional<KeyPresence>>> probes;
  probes.reserve(origins.size());
  for (size_t i = 0; i < origins.size(); ++i) probes.push_back(probe_origin(origins[i], key_handle, whys[i]));
  const std::vector<std::optional<KeyPresence>> answers = co_await util::async::join_all(std::move(probes));
  OriginAnswers out;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] && *answers[i] == KeyPresence::NoKey) co_return OriginAnswers{OriginsSay::Gone, {}};
    if (!answers[i] && out.says == OriginsSay::Held) out = OriginAnswers{OriginsSay::Unknown, whys[i]};
  }
  co_return out;
}

asio::awaitable<bool> judge_undecided_copies(std::vector<HsmConnectionPtr> logged_in, const std::string& user,
                                            PendingTombstones& pending) {
  if (logged_in.empty() || user.empty()) co_return false;
  bool tombstoned = false;
  std::vector<UndecidedCopies> open = undecided_copies().take(logged_in.front()->cluster(), user);
  std::vector<UndecidedCopies> still_open;
  for (UndecidedCopies& u : open) {
    std::vector<HsmConnectionPtr> asked;
    for (const std::string& origin : u.origins) {
      auto at = std::ranges::find_if(logged_in, [&](const HsmConnectionPtr& c) { return c->display() == origin; });
      if (at != logged_in.end()) asked.push_back(*at);
    }
    OriginAnswers answers{OriginsSay::Unknown, "not logged in"};
    const bool every_origin = asked.size() == u.origins.size();
    if (!asked.empty()) answers = co_await ask_origins(asked, u.key_handle);
    // An object under the handle is the key only while it has the key's fingerprint (a device
    // that reuses token handles may have put another key there).
    if (!asked.empty() && answers.says != OriginsSay::Gone && u.fingerprint) {
      OriginAnswers compared = co_await compare_origins(asked, u.key_handle, *u.fingerprint);
      if (compared.says == OriginsSay::Gone || answers.says == OriginsSay::Held) answers = std::move(compared);
    }
    if (answers.says == OriginsSay::Held && every_origin) {
      ORV_INFO(kSynchronizeClusterTarget, "Key {} is still on the HSMs it was made on; its new copies stay",
               u.key_handle);
      continue;
    }
    if (answers.says != OriginsSay::Gone) {
      still_open.push_back(std::move(u));
      continue;
    }
    ORV_WARN(kSynchronizeClusterTarget,
             "KS006: Key {} was deleted while it was copied to other HSMs; its {} new copies are tombstoned",
             u.key_handle, u.copies.size());
    for (UndecidedCopies::Copy& c : u.copies) {
      pending.remember(c.hsm, PendingTombstone{u.key_handle, u.user, std::move(c.fingerprint)});
      tombstoned = true;
    }
  }
  undecided_copies().put_back(std::move(still_open));
  co_return tombstoned;
}

asio::awaitable<std::vector<uint32_t>> replicate_persistent_key(std::vector<HsmConnectionPtr> connections,
                                                                uint64_t key_handle,
                                                                std::optional<std::span<const uint8_t>> masked_object,
                                                                std::vector<uint32_t> known_nodes,
                                                                const ReplicationParts& parts, CopiesJudge judge) {
  // A deletion of the handle that starts from here on, or runs now, undoes the copies.
  const TokenKeyDeletions::Watch deletions(judge.deletions, key_handle);
  // Which HSMs are known to hold the key.
  const std::vector<std::optional<uint32_t>> ids = co_await parts.node_ids(connections);
  std::vector<AvailabilityTracker> available;
  std::vector<AvailabilityTracker> others;
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::optional<uint32_t> id = i < ids.size() ? ids[i] : std::nullopt;
    const bool known = id && std::ranges::find(known_nodes, *id) != known_nodes.end();
    (known ? available : others).push_back({connections[i], id, known});
  }
  // The others get the masked object, all at once; those that took it count as holding the key.
  if (masked_object) {
    ORV_TRACE(kSynchronizeClusterTarget, "Replicating to {} connections", others.size());
    std::vector<asio::awaitable<bool>> inserts;
    inserts.reserve(others.size());
    for (const auto& t : others) {
      inserts.push_back(insert_into_connection(t.connection, key_handle, *masked_object, *parts.inserter));
    }
    const std::vector<bool> inserted = co_await util::async::join_all(std::move(inserts));
    std::vector<HsmConnectionPtr> copies;
    for (size_t i = 0; i < others.size(); ++i) {
      if (inserted[i]) copies.push_back(others[i].connection);
    }
    bool deleted = !copies.empty() && deletions.deleted();
    OriginAnswers origins;
    if (!copies.empty() && !deleted) {
      std::vector<HsmConnectionPtr> asked = connections_of(available);
      origins = co_await ask_origins(std::move(asked), key_handle);
      deleted = origins.says == OriginsSay::Gone;
    }
    if (deleted) {
      co_await undo_copies(std::move(copies), key_handle, parts, judge);
      co_return std::vector<uint32_t>{};
    }
    if (origins.says == OriginsSay::Unknown) {
      ORV_WARN(kSynchronizeClusterTarget,
               "KS006: Key {} could not be checked on the HSMs it was made on ({}); its {} new copies stay until "
               "they answer",
               key_handle, origins.why, copies.size());
      if (judge.detach) {
        std::vector<HsmConnectionPtr> asked = connections_of(available);
        std::vector<HsmConnectionPtr> kept = copies;
        ReplicationParts later_parts = parts;
        CopiesJudge later_judge = judge;
        judge.detach(judge_copies_later(std::move(asked), std::move(kept), key_handle, std::move(later_parts),
                                        std::move(later_judge)));
      }
    }
    for (size_t i = 0; i < others.size(); ++i) {
      if (!inserted[i]) continue;
      others[i].available = true;
      available.push_back(std::move(others[i]));
    }
  }
  ORV_TRACE(kSynchronizeClusterTarget, "Available in {} connections", available.size());
  std::vector<uint32_t> node_ids;
  for (const auto& t : available) {
    if (t.node_id) node_ids.push_back(*t.node_id);
  }
  // Every HSM that holds the key learns the whole list.
  std::vector<asio::awaitable<void>> pushes;
  pushes.reserve(available.size());
  for (const auto& t : available) {
    pushes.push_back(send_key_push_to_connection(t.connection, key_handle, node_ids, *parts.server_key_cache));
  }
  co_await util::async::join_all(std::move(pushes));
  co_return node_ids;
}

}  // namespace orvelant::keys
