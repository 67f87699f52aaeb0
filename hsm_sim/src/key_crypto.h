// The cryptography behind the simulated HSM's key store, on OpenSSL: secret buffers that wipe
// themselves, key generation, key check values, the SP 800-108 counter-mode KDF, PBKDF2, public
// keys from their parts and the parts of a key, and signatures of the node's firmware key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hsm_sim::keys {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Secret bytes: wiped when released, moved from or resized.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : v_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> b) : v_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }

  void wipe();
  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::span<const uint8_t> span() const { return v_; }
  std::span<uint8_t> span() { return v_; }

 private:
  std::vector<uint8_t> v_;
};

// Random secret bytes; nullopt when the generator fails.
std::optional<SecretBytes> random_secret(size_t n);
// Sets odd parity in every byte (DES key bytes).
void set_des_parity(std::span<uint8_t> key);

// The key check value of an AES or Triple-DES key: the first 3 bytes of the ECB encryption of
// one zero block. Nothing for other key types or unusable lengths.
std::optional<std::vector<uint8_t>> key_check_value(uint32_t key_type, std::span<const uint8_t> key);

// Key pairs.
PkeyPtr generate_rsa(uint32_t bits, uint32_t public_exponent);
PkeyPtr generate_ec(int nid);
PkeyPtr generate_dsa(uint32_t bits);
PkeyPtr rsa_public_key(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent);
// A public EC key of the curve from an encoded (uncompressed or compressed) point.
PkeyPtr ec_public_key(int nid, std::span<const uint8_t> point);

// The NID of an EC curve named by a NID or by the client library's curve id (1-29); 0 when the
// number names no curve OpenSSL can use.
int curve_nid(uint32_t curve);
// The NID of the curve named by DER-encoded parameters (a named-curve OID); 0 when none.
int curve_from_params(std::span<const uint8_t> der);

// Parts of a key (public values only).
std::vector<uint8_t> bn_param(const EVP_PKEY* k, const char* name);  // big-endian, no leading 0
std::vector<uint8_t> ec_params_der(const EVP_PKEY* k);
std::vector<uint8_t> ec_point(const EVP_PKEY* k);  // uncompressed
int ec_nid(const EVP_PKEY* k);
uint32_t key_bits(const EVP_PKEY* k);
// A fresh key holding only the public half.
PkeyPtr public_half(const EVP_PKEY* k);
// The public key in PEM ("-----BEGIN PUBLIC KEY-----").
std::string public_pem(const EVP_PKEY* k);
bool parses_as_public_pem(std::span<const uint8_t> pem);

// The HMAC digest of a PKCS#11 HMAC mechanism number (0x221, 0x256, 0x251, 0x261, 0x271).
const EVP_MD* hmac_prf_digest(uint32_t mechanism);

// SP 800-108 KDF in counter mode with an HMAC PRF: K(i) = PRF(key, before || [i]_r || after),
// i = 1, 2, ... until `out_len` bytes. `counter_bits` is 8, 16, 24 or 32.
std::expected<SecretBytes, std::string> kbkdf_counter(const EVP_MD* md, std::span<const uint8_t> key,
                                                      uint32_t counter_bits,
                                                      std::span<const uint8_t> before,
                                                      std::span<const uint8_t> after, size_t out_len);
// The same with the AES-CMAC PRF (16-byte blocks); the key is 16, 24 or 32 bytes.
std::expected<SecretBytes, std::string> kbkdf_counter_aes_cmac(std::span<const uint8_t> key, uint32_t counter_bits,
                                                               std::span<const uint8_t> before,
                                                               std::span<const uint8_t> after, size_t out_len);

std::optional<SecretBytes> pbkdf2(const EVP_MD* md, std::span<const uint8_t> password,
                                  std::span<const uint8_t> salt, uint32_t iterations, size_t out_len);

// RSA PKCS#1 v1.5 with SHA-256 (or the key's default scheme for other key types).
std::optional<std::vector<uint8_t>> sign_sha256(EVP_PKEY* key, std::span<const uint8_t> data);

// A private key read from a PEM file; null when unreadable.
PkeyPtr load_private_key(const std::string& path);

}  // namespace hsm_sim::keys
