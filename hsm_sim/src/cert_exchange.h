// Certificate authentication between two parties that hold certificates from one owner CA (two
// nodes, or a node and the smart card): each side sends its certificate chain and a 64-byte
// random, checks the other's chain against the owner CA, and sends a key-exchange blob: an
// ephemeral P-256 public key signed with its certificate key over that key and both randoms
// (its own first). Both sides then hold the same 32-byte key: HKDF-SHA256 of the ECDH secret,
// salted with the two randoms in ascending order. The simulated nodes and scard_util_sim share
// this code; it depends on libcrypto alone.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace certx {

constexpr size_t kRandom = 64;
constexpr size_t kKey = 32;
// Every key-exchange blob begins with this tag.
inline constexpr uint8_t kBlobTag[4] = {'C', 'A', 'X', '1'};

struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;

// The public key of the first certificate of a chain (concatenated PEM certificates) when every
// certificate of it verifies against the CA file (the others serving as intermediates); null
// otherwise.
Pkey verify_chain(std::span<const uint8_t> chain, const std::string& ca_file);
Pkey load_private_key(const std::string& pem_file);

// True for bytes that begin with the blob tag.
bool is_exchange_blob(std::span<const uint8_t> blob);

// This side's blob: a fresh ephemeral key (returned in *ephemeral) signed with `signer` over the
// key, own random and peer random. Empty on failure.
std::vector<uint8_t> make_blob(EVP_PKEY* signer, std::span<const uint8_t> own_random,
                               std::span<const uint8_t> peer_random, Pkey* ephemeral);
// The peer's ephemeral public key (uncompressed point) when the blob's signature by `peer_key`
// covers it with the peer's random first; nothing otherwise.
std::optional<std::vector<uint8_t>> open_blob(EVP_PKEY* peer_key, std::span<const uint8_t> blob,
                                              std::span<const uint8_t> peer_random,
                                              std::span<const uint8_t> own_random);
// The agreed key of an ephemeral key and the peer's ephemeral point.
std::optional<std::array<uint8_t, kKey>> agree(EVP_PKEY* ephemeral, std::span<const uint8_t> peer_point,
                                               std::span<const uint8_t> random_a, std::span<const uint8_t> random_b);

}  // namespace certx
