// What the HSM of one connected state answered to the probes of its keys: the key checks of the
// operations' set-up and the ECDSA sign probe, by key handle, with the value an answer carried
// (the RSA modulus size, the ECDSA prime length; 0 for the others). Only probes the HSM accepted
// are kept, so that an operation on the same key need not ask again.
//
// The record belongs to the connected state: a reconnect (a logout reconnects every HSM) starts
// with none. Whoever deletes a key forgets its probes, and a refused operation request forgets
// every probe of its connection, since the refusal may mean that a key changed. At most
// kCapacity key handles are kept; a record that is full starts again empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace orvelant::connection {

enum class KeyProbe : uint8_t {
  AesEncrypt,
  AesDecrypt,
  RsaPkcsEncrypt,
  RsaPkcsDecrypt,
  RsaSign,
  RsaVerify,
  EcdsaSign,
  EcdsaVerify,
  CmacSign,
  CmacVerify,
};
inline constexpr size_t kKeyProbeCount = static_cast<size_t>(KeyProbe::CmacVerify) + 1;

class KeyProbeRecord {
 public:
  static constexpr size_t kCapacity = 4096;

  // The value of an accepted probe of the key, if there was one.
  std::optional<uint16_t> find(uint64_t key_handle, KeyProbe probe) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key_handle);
    if (it == entries_.end() || (it->second.accepted & bit(probe)) == 0) return std::nullopt;
    return it->second.values[static_cast<size_t>(probe)];
  }
  void accept(uint64_t key_handle, KeyProbe probe, uint16_t value) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity && !entries_.contains(key_handle)) entries_.clear();
    Entry& e = entries_[key_handle];
    e.accepted |= bit(probe);
    e.values[static_cast<size_t>(probe)] = value;
  }
  void forget(uint64_t key_handle) {
    std::lock_guard lock(mu_);
    entries_.erase(key_handle);
  }
  void forget_all() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    uint16_t accepted = 0;  // one bit per probe
    std::array<uint16_t, kKeyProbeCount> values{};
  };
  static uint16_t bit(KeyProbe p) { return static_cast<uint16_t>(1u << static_cast<unsigned>(p)); }

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace orvelant::connection
