// The tombstones the HSMs of a provider connection missed (down, or the request lost), by HSM
// (host and port), until each HSM is back and takes them, at most kPendingTombstoneLimit per HSM
// (beyond it the oldest is given up, with an error line). Each names the key's handle, the user
// who deleted it (the HSM is asked again only in that user's logins: another user's answer that
// it holds no such object says nothing of the key) and what tells the deleted object from another
// under the same handle (its fingerprint, compared before the re-send). The deletions remember
// them; the re-send when an HSM has connected and logged in again (keys::resend_missed_tombstones)
// takes them. A tombstone given up is kept (per handle) until the key's next deletion or search
// reports it.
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
// for an object without one, its public value (an RSA modulus, an EC point). A label or any other
// attribute a caller chooses tells nothing: another key may carry the same. An object with none
// of them has no fingerprint, and a missed tombstone of it is not sent again.
struct ObjectFingerprint {
  enum class Attribute : uint8_t { KeyCheckValue, Modulus, EcPoint };
  Attribute attribute = Attribute::KeyCheckValue;
  std::vector<uint8_t> value;
  bool operator==(const ObjectFingerprint&) const = default;
};

struct PendingTombstone {
  uint64_t key_handle = 0;
  std::string user;                              // who deleted the key (keys::user_identity)
  std::optional<ObjectFingerprint> fingerprint;  // of the deleted object; none: it could not be read
};

class PendingTombstones {
 public:
  void remember(const std::string& hsm, PendingTombstone tombstone);
  // The HSM's pending tombstones of `user`, taken out (oldest first); the others stay.
  std::vector<PendingTombstone> take(const std::string& hsm, const std::string& user);
  // Tombstones still missed after a re-send, back at the front.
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

}  // namespace orvelant::keys
