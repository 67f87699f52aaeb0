// The tombstones the HSMs of a provider connection missed (down, or the request lost), by HSM
// (host and port), until each HSM is back and takes them: handles only, at most
// kPendingTombstoneLimit per HSM (beyond it the oldest is given up, with an error line). The
// deletions remember them; the re-send when an HSM has connected and logged in again
// (keys::resend_missed_tombstones) takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvelant::keys {

inline constexpr size_t kPendingTombstoneLimit = 100000;

class PendingTombstones {
 public:
  void remember(const std::string& hsm, uint64_t key_handle);
  // The HSM's pending handles, taken out (oldest first).
  std::vector<uint64_t> take(const std::string& hsm);
  // Handles still missed after a re-send, back at the front.
  void put_back(const std::string& hsm, const std::vector<uint64_t>& key_handles);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<uint64_t>> by_hsm_;  // guarded by mu_
};

}  // namespace orvelant::keys
