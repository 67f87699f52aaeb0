// What the command families that move keys across the node's boundary share (cmd_wrap.cpp,
// cmd_masked.cpp, cmd_backup.cpp): the wrap ciphers, the built-in import key, the node's masking
// key and key-backup key, sealing (authenticated encryption of objects, users and configuration
// under one of those keys), and the byte form of a key object. See README.md, "Keys across the
// node's boundary".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "cert_exchange.h"
#include "commands.h"
#include "key_commands.h"
#include "key_store.h"

namespace hsm_sim::keys {

// Wrap mechanisms the node carries out.
namespace mech {
inline constexpr uint32_t kRsaPkcs = 1;  // travels as 9 with the isPkcsPad bit
inline constexpr uint32_t kRsaOaep = 9;
inline constexpr uint32_t kRsaAes = 4180;
inline constexpr uint32_t kAesEcb = 4225;
inline constexpr uint32_t kAesCbc = 4226;
inline constexpr uint32_t kAesCbcPad = 4229;
inline constexpr uint32_t kAesGcm = 4231;
inline constexpr uint32_t kAesKw = 4240;
inline constexpr uint32_t kAesKwp = 4241;
inline constexpr uint32_t kAesKwPkcs7 = 4242;
}  // namespace mech

// Result codes of these families (beside those of hsm_sim/codes.h).
namespace rc_kt {
inline constexpr uint32_t kUnwrappingKeyTypeInconsistent = 0x11A;
inline constexpr uint32_t kUnwrappingKeyInvalid = 0x11B;
inline constexpr uint32_t kWrappingKeyTypeInconsistent = 0x11C;
inline constexpr uint32_t kWrappingKeyInvalid = 0x11D;
inline constexpr uint32_t kKeyUnextractable = 0x11E;
inline constexpr uint32_t kNoUsersToRestore = 0xDE;
}  // namespace rc_kt

inline constexpr uint32_t kIsPkcsPadBit = 1u << 13;  // in the common-flags word
inline constexpr uint32_t kImportKeyNumber = 4;       // the built-in import key's handle
inline constexpr size_t kMaskedObjectMax = 8152;
inline constexpr size_t kReplyHeaderSize = 16;  // ResponseHeader

// An AES secret key of a usable length.
bool is_aes_key(const KeyObject& k);

// The hash selector meaning none (UNSUPPORTED_HASH as a byte): OAEP with SHA-1.
inline constexpr uint8_t kOaepHashNone = 0xFF;

// Wrap parameters read from a command.
struct WrapParams {
  uint32_t mechanism = 0;  // 1 already folded in (isPkcsPad)
  std::vector<uint8_t> iv;
  std::vector<uint8_t> aad;
  std::vector<uint8_t> tag;  // unwrap: the tag given; wrap: the tag length wanted (size)
  size_t tag_len = 16;
  uint32_t pad_type = 0;  // AES ECB: 0 none, otherwise PKCS#7
  // RSA-OAEP and RSA-AES: the OAEP hash, also the MGF1 hash (HashType of the common-flags byte).
  uint8_t oaep_hash = kOaepHashNone;
};

// Whether `selector` names a hash OAEP can use here (none, SHA-1, -224, -256, -384, -512).
bool is_oaep_hash(uint8_t selector);

// Wraps `plain` under `key` (a secret AES key or an RSA key) with the mechanism. On success for
// AES-GCM the tag is returned in `tag_out`. Codes: RET_INVALID_CRYPTO_MECHANISM for a mechanism the
// node does not carry out, RET_WRAPPING_KEY_TYPE_INCONSISTENT for a key of the wrong type,
// RET_INVALID_INPUT for data the mechanism cannot take.
std::expected<std::vector<uint8_t>, uint32_t> wrap_bytes(const KeyObject& key, const WrapParams& p,
                                                         std::span<const uint8_t> plain,
                                                         std::vector<uint8_t>* tag_out);
// The reverse; RET_UNWRAPPING_KEY_TYPE_INCONSISTENT for a key of the wrong type, RET_INVALID_INPUT
// when the data does not decrypt or its padding is wrong.
std::expected<SecretBytes, uint32_t> unwrap_bytes(const KeyObject& key, const WrapParams& p,
                                                  std::span<const uint8_t> wrapped);

// Plain AES key wrap (RFC 3394) and with padding (RFC 5649); `iv` empty: the default IV.
std::optional<std::vector<uint8_t>> aes_kw(std::span<const uint8_t> key, std::span<const uint8_t> in,
                                           bool pad, bool wrap, std::span<const uint8_t> iv = {});

// A private key as PKCS#8 DER, and back.
std::optional<SecretBytes> private_key_der(const EVP_PKEY* k);
PkeyPtr private_key_from_der(std::span<const uint8_t> der);
// The PKCS#8 DER of an RSA private key given without its CRT values: `material` is the modulus
// (ModulusBits / 8 bytes of the template) followed by the private exponent, the public exponent
// is the template's. The primes are recovered from n, e and d. RET_INVALID_INPUT when the
// numbers do not make a key.
std::expected<SecretBytes, uint32_t> rsa_private_key_der_without_crt(const ParsedTemplate& t,
                                                                     std::span<const uint8_t> material);
// A public key: EC keys as the uncompressed point, RSA (and others) as DER SubjectPublicKeyInfo.
std::optional<std::vector<uint8_t>> public_key_export(const KeyObject& o);

// The node's key-transport state: the masking key (starts as the setting, changed by rotation and
// cloning), the key-backup key, and what the multi-step exchanges have reached.
struct CloneState {
  enum class Step : uint8_t { Idle, SourceInit, SourceStaged, TargetInit } step = Step::Idle;
  PkeyPtr ephemeral;                  // this side's X25519 key
  std::vector<uint8_t> peer;          // the other side's public key (target)
  std::vector<uint8_t> transcript;    // the messages so far
  uint32_t session = 0;               // the session that runs the exchange
};

// Certificate authentication (class 9, sub-commands 5, 6 and 8): this node's random, the peer's
// random and certificate key, this side's ephemeral key while the exchange waits for the peer's
// blob, and the key agreed at the end (cloning and the smart card's key-backup key use it).
struct CertAuthState {
  std::array<uint8_t, 64> own_random{};
  bool own_random_set = false;  // by the source random, for the next validation
  std::array<uint8_t, 64> peer_random{};
  certx::Pkey peer_key;
  certx::Pkey ephemeral;
  std::optional<std::array<uint8_t, 32>> agreed;
  void wipe_agreed();
};

class TransportState : public NodeExtension {
 public:
  static TransportState& of(NodeState& st);

  std::span<const uint8_t, 32> masking_key() const { return masking_; }
  void set_masking_key(std::span<const uint8_t, 32> k);
  std::span<const uint8_t, 32> kbk() const { return kbk_; }
  void set_kbk(std::span<const uint8_t, 32> k);
  // The built-in import key (handle 4): an AES-256 key for wrap, unwrap and host buffers.
  const KeyObject& import_key() const { return import_; }

  CloneState clone;
  CertAuthState certauth;
  // The key-backup key of the open backup or restore: the one all nodes share (pre-shared flag
  // set in the begin request), else the random one handed out or taken in wrapped under the key
  // agreed with the smart card.
  bool preshared_kbk = true;
  std::optional<std::array<uint8_t, 32>> session_kbk;
  // The key backups and restores use now (null: none available, the session key was not set).
  const std::array<uint8_t, 32>* active_kbk() const;
  bool backup_open = false;
  bool restore_open = false;
  uint8_t kbk_primary = 1;
  std::array<std::vector<uint8_t>, 3> kbk_shares;  // stored shares by slot (sealed)
  // Handle-hash versions: a counter per selector that grows whenever the digested set changes.
  struct Version {
    std::vector<uint8_t> last;
    uint64_t version = 0;
  };
  std::array<Version, 3> versions;

  ~TransportState() override;

 private:
  void init(const NodeState& st);
  bool ready_ = false;


  std::array<uint8_t, 32> masking_{};
  std::array<uint8_t, 32> kbk_{};
  KeyObject import_;
};

// A key a wrap command names: the built-in import key for handle 4, else an object the caller may
// use (KeyStore::use).
std::expected<const KeyObject*, uint32_t> wrap_key(NodeState& st, uint64_t handle, const Caller& c);

// Sealing: 8 bytes of nonce, the AES-256-GCM encryption of the PKCS#7-padded content, the 16-byte
// tag; 8 + 16·k bytes. `purpose` is bound as associated data, so a blob of one kind never opens as
// another. Open fails (nothing) for a blob altered, sealed under another key or of another purpose.
std::vector<uint8_t> seal(std::span<const uint8_t, 32> key, std::string_view purpose,
                          std::span<const uint8_t> content);
std::optional<SecretBytes> open_sealed(std::span<const uint8_t, 32> key, std::string_view purpose,
                                       std::span<const uint8_t> blob);

// A key object as bytes (handle, owner, users, M values, attributes, material) and back. Sessions,
// application and connection are not carried: an object read back lives where it is inserted.
SecretBytes serialize_object(const KeyObject& o);
std::optional<KeyObject> deserialize_object(std::span<const uint8_t> bytes);

// A user as bytes (id, type, name, the password's salt and hash) and back: what user backups and
// masked users carry under the masking key.
inline constexpr size_t kUserRecordPlain = 4 + 4 + 32 + 16 + 32;
SecretBytes serialize_user(const NodeState::User& u);
std::optional<NodeState::User> deserialize_user(std::span<const uint8_t> bytes);

// Handle digests (hash types 1-6, 8-11); nothing for another type. The digest of `data`.
std::optional<std::vector<uint8_t>> handle_digest(uint32_t hash_type, std::span<const uint8_t> data);

// The node's replies never exceed what the sender asked for: a longer one is answered with
// RET_RESULT_SIZE alone. `fitted<handler>` registers a handler with that rule.
Reply fit_reply(const Command& c, Reply r);
template <CommandHandler H>
Reply fitted(NodeState& st, const Command& c, const Origin& o) {
  return fit_reply(c, H(st, c, o));
}

// Parses the unwrap template and builds the new object from unwrapped material; the status to
// answer otherwise (template refused by the store, material that does not fit the template).
std::expected<NewObject, uint32_t> object_from_material(NodeState& st, const Caller& c,
                                                        const ParsedTemplate& t,
                                                        std::span<const uint8_t> material);

}  // namespace hsm_sim::keys
