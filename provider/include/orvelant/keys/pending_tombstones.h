// The tombstones the HSMs of a cluster missed (down, or the request lost), by HSM (host and
// port), until each HSM is back and takes them, at most kPendingTombstoneLimit per HSM (beyond it
// the oldest is given up, with an error line naming the key). Kept for the whole process, one
// record per cluster (pending_tombstones): a deletion's provider connection may close before the
// HSM is back, and the next login of its user to the cluster, from any provider connection of the
// process, sends them. Each names the key's handle, the user who deleted it (the HSM is asked
// again only in that user's logins: another user's answer that it holds no such object says
// nothing of the key) and what tells the deleted object from another under the same handle (its
// fingerprint, compared before the re-send). The deletions remember them; the re-send when an HSM
// has connected and logged in again (keys::resend_missed_tombstones) takes them out, so that two
// logins at once do not both send one. A tombstone given up is kept (per handle) until the key's
// next deletion or search reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvelant::keys {

inline constexpr size_t kPendingTombstoneLimit = 100000;
// How many given-up tombstones are kept for their report (the oldest goes first).
inline constexpr size_t kGivenUpTombstoneLimit = 10000;

// What an HSM is asked to tell one object under a handle from another: a value it derives from the
// key itself, which another key under the same handle does not share: the key check value, or,
// for an object without one, its public value (an RSA modulus, an EC point). An object with none
// of them (a generic secret) is told by the attributes it got when it was made and keeps: its
// class, key type, value length, the HSM's creation flags (local, always sensitive, never
// extractable), label and id. Those tell a key made on the HSM from one put there, and keys of
// another kind, length, label or id apart, but not two keys of one template and label both
// generated there: another such key under the handle takes the tombstone too.
struct ObjectFingerprint {
  enum class Attribute : uint8_t { KeyCheckValue, Modulus, EcPoint, CreationAttributes };
  Attribute attribute = Attribute::KeyCheckValue;
  std::vector<uint8_t> value;
  bool operator==(const ObjectFingerprint&) const = default;
};

struct PendingTombstone {
  uint64_t key_handle = 0;
  std::string user;                              // who deleted the key (keys::user_identity)
  std::optional<ObjectFingerprint> fingerprint;  // of the deleted object; none: it could not be read
  // The token-key ends' stamp at the deletion (keys::token_key_ends_clock; 0: set by remember):
  // the key objects of the handle made up to it name the deleted key.
  uint64_t deleted_at = 0;
};

class PendingTombstones {
 public:
  void remember(const std::string& hsm, PendingTombstone tombstone);
  // The HSM's pending tombstones of `user`, taken out (oldest first); the others stay.
  std::vector<PendingTombstone> take(const std::string& hsm, const std::string& user);
  // Tombstones still missed after a re-send, back at the front (one the HSM's record got again
  // meanwhile stays once); beyond the limit the newest are given up, with an error line.
  void put_back(const std::string& hsm, const std::vector<PendingTombstone>& tombstones);
  size_t size() const;

  // A tombstone that will not be sent again (`why` says what the HSM answered).
  void give_up(const std::string& hsm, uint64_t key_handle, std::string why);
  // The given-up tombstones of the key (one text per HSM: "HSM <hsm>: <why>"), taken out.
  std::vector<std::string> take_given_up(uint64_t key_handle);

 private:
  void give_up_locked(const std::string& hsm, uint64_t key_handle, std::string why);
  mutable std::mutex mu_;
  std::map<std::string, std::deque<PendingTombstone>> by_hsm_;  // guarded by mu_
  std::multimap<uint64_t, std::string> given_up_;               // guarded by mu_
  std::deque<uint64_t> given_up_order_;                         // guarded by mu_
};

// The process's record of the tombstones the HSMs of `cluster` (HsmConnection::cluster) missed.
PendingTombstones& pending_tombstones(const std::string& cluster);

// The copies of a token key whose judgment was still open when the provider connection that made
// them closed, or when its later asks ran out: the key's origins could not be asked whether the
// key is still there (it may have been deleted, by another provider connection, while the copies
// were under way). Kept for the whole process, by cluster and by the maker's user, until the next
// login of that user to the cluster, or the return to service of one of its HSMs while that user is
// logged in, asks the origins again (keys::judge_undecided_copies): the key gone from them (no
// object under the handle, or another one than the key), the copies are tombstoned (each only while its object has the fingerprint
// read when the copy landed); there, they stay. At most kUndecidedCopiesLimit (beyond it the
// oldest is given up, with an error line).
inline constexpr size_t kUndecidedCopiesLimit = 10000;

struct UndecidedCopies {
  struct Copy {
    std::string hsm;                               // as PendingTombstones names HSMs
    std::optional<ObjectFingerprint> fingerprint;  // read when the copy landed; none: unread
  };
  std::string cluster;  // HsmConnection::cluster
  uint64_t key_handle = 0;
  std::string user;                  // the maker's (keys::user_identity)
  std::vector<std::string> origins;  // the HSMs that held the key before the copies went
  std::vector<Copy> copies;
  // The key's own fingerprint (read on an origin, or a copy's key check value or public value,
  // which every object of the key shares), compared on the origins when they are asked again: a
  // handle that names another object there now tells that the key is gone. None: unread, the
  // origins are asked only whether some object is under the handle.
  std::optional<ObjectFingerprint> fingerprint;
};

class UndecidedCopiesRecord {
 public:
  void keep(UndecidedCopies copies);
  // Those of `user` on `cluster`, taken out (oldest first).
  std::vector<UndecidedCopies> take(const std::string& cluster, const std::string& user);
  // Judgments still open after a login, back at the front.
  void put_back(std::vector<UndecidedCopies> copies);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<UndecidedCopies> open_;  // guarded by mu_
};

// The process's record.
UndecidedCopiesRecord& undecided_copies();

}  // namespace orvelant::keys
