// The simulator's symmetric engine (cmd_sym*.cpp): what its command families share. Keys are
// looked up and their rights checked with the node's lock held; the cryptography then runs
// outside it (Reply::outside_lock) on a copy of the key's value.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "commands.h"
#include "key_store.h"
#include "sym_context.h"

namespace hsm_sim::sym {

// Codes the engine answers besides the key store's.
inline constexpr uint32_t kTagMismatch = 0x12C;       // RET_TAG_MISMATCH
inline constexpr uint32_t kMacMismatch = 0x12;        // ERR_SIGNATURE_MISMATCH
inline constexpr uint32_t kNotInitialized = 0x224;    // RET_OPERATION_NOT_INITIALIZED
inline constexpr uint32_t kKeySanityOk = 0x123;      // RET_KEY_OPERATION_SANITY_OK: the key may be used
inline constexpr uint32_t kDmaBit = 0x80;

// Command classes of the crypto commands (their numbers are their own).
inline constexpr uint16_t kClassStream = 1;   // stream parts, hashes, random numbers
inline constexpr uint16_t kClassContext = 2;  // contexts, FIPS random, premaster secret
inline constexpr uint16_t kClassCrypto = 4;   // keyed one-call commands and stream starts
inline constexpr uint16_t kClassReencrypt = 15;

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

// A usable secret key: its value (copied out of the store) and type.
struct KeyUse {
  std::shared_ptr<keys::SecretBytes> value;
  uint32_t key_type = 0;
};
// The key `handle` for a command of the caller on `session`: the caller may use it, it is a secret
// key with a value, carries the right `right` (an attribute such as attr::kEncrypt) and is of one
// of `types` (a `right` of 0 asks for none). AES keys must be 16, 24 or 32 bytes, Triple-DES keys 24.
std::expected<KeyUse, uint32_t> use_key(NodeState& st, uint32_t session, uint64_t handle, uint32_t right,
                                        std::initializer_list<uint32_t> types);

// Answers.
inline Reply fail(uint32_t code) { return Reply{code, {}}; }
inline Reply ok(std::vector<uint8_t> out) { return Reply{0, std::move(out)}; }
// Runs `work` outside the node's lock.
inline Reply later(std::function<Reply()> work) {
  Reply r;
  r.outside_lock = std::move(work);
  return r;
}

// Ciphers by key length.
const EVP_CIPHER* aes_cipher(const char* mode, size_t key_len);  // "ecb", "cbc", "ctr", "gcm", "ccm"
// RC4 from the legacy provider (in a library context of its own); null when it is not there.
const EVP_CIPHER* rc4_cipher();

// One EVP pass without padding; false on failure.
bool evp_crypt(const EVP_CIPHER* cipher, bool encrypt, std::span<const uint8_t> key, const uint8_t* iv,
               std::span<const uint8_t> in, std::vector<uint8_t>& out);

// The digest of a hash type (1..6, 8..11); null for any other.
const EVP_MD* digest_of(uint32_t hash_type);
// The size of the standard initial hash value a request carries for the type (0: none; types 7
// to 11 carry an empty entry), and whether `given` is that value.
size_t initial_value_size(uint32_t hash_type);
bool is_initial_value(uint32_t hash_type, std::span<const uint8_t> given);

void register_with_dma(CommandTable& t, uint16_t command_class, uint16_t opcode, const char* name,
                       CommandHandler run, bool dma = true, bool secret_input = false);

}  // namespace hsm_sim::sym
