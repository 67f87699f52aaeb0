// Crypto users provisioned on every node from the configuration ("users"), and the second factor
// of a user that has a public key: its logins carry the flag 0x40000000 and, behind the encrypted
// password, a 256-byte RSA PKCS#1 v1.5 signature over the SHA-256 of that encrypted password.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hsm_sim {

struct NodeState;

inline constexpr uint32_t kLoginSecondFactorFlag = 0x40000000u;
inline constexpr size_t kLoginSignatureSize = 256;

// Creates the configured users on the node (their passwords are kept only as salted hashes) and
// forgets the configured passwords.
void provision_crypto_users(NodeState& st);

// The second factor of a login by `user_id`: 0 when in order (no key and no flag, or a key and a
// signature it verifies), else the status to answer.
uint32_t check_second_factor(NodeState& st, uint32_t user_id, uint32_t login_flags, std::span<const uint8_t> enc_pswd,
                             std::span<const uint8_t> after_pswd);

// The second factor a creation or password change brings (flag 0x40000000): behind the encrypted
// password a 512-byte public-key block (2048-bit modulus in bytes 0-255, exponent right-aligned in
// 256-511) and a 256-byte signature over the SHA-256 of the encrypted password. The key is kept
// for the user when the signature verifies: 0, else the status to answer.
uint32_t set_second_factor_key(NodeState& st, uint32_t user_id, std::span<const uint8_t> enc_pswd,
                               std::span<const uint8_t> after_pswd);
bool has_second_factor_key(NodeState& st, uint32_t user_id);
void forget_second_factor_key(NodeState& st, uint32_t user_id);
inline constexpr size_t kPublicKeyBlockSize = 512;

// Whether `pem` holds a public key this node can verify signatures with (configuration check).
bool usable_public_key(const std::string& pem, std::string& why);

}  // namespace hsm_sim
