/*
 * Creates a node's configured users and checks the RSA signature that a user with a public key
 * must add to a login. Keys come either as PEM text from the configuration or as a raw block of
 * modulus and exponent, and both forms end as OpenSSL key objects. They are kept per node by user
 * id: provisioning and set_second_factor_key put them there, and check_second_factor looks them up
 * at login. Quorum keys from the configuration go to the separate quorum state.
 */
#include "crypto_users.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "hsm_sim/codes.h"
#include "node_state.h"
#include "quorum_state.h"

namespace hsm_sim {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr read_public_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  PkeyPtr k(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in OpenSSL's error queue for this thread; they are dropped so
  // that a later call does not report them as its own.
  ERR_clear_error();
  return k;
}

// The second-factor keys of the node's users, by user id.
struct SecondFactorKeys : NodeExtension {
  // The presence of an entry is what makes the signature mandatory for that user.
  std::map<uint32_t, PkeyPtr> keys;
};

}  // namespace

bool usable_public_key(const std::string& pem, std::string& why) {
  PkeyPtr k = read_public_key(pem);
  if (!k) {
    why = "not a PEM public key";
    return false;
  }
  // EVP_PKEY_get_size counts bytes, and an RSA signature is as long as the modulus: 2048 / 8 =
  // 256.
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(k.get()) != kLoginSignatureSize) {
    why = "not a 2048-bit RSA key";
    return false;
  }
  return true;
}

void provision_crypto_users(NodeState& st) {
  for (CryptoUserConfig& cu : st.settings.users) {
    // The password of a user meant for other nodes is wiped here as well, as this node has no use
    // for it.
    if (!cu.on_node(st.node_index)) {
      OPENSSL_cleanse(cu.password.data(), cu.password.size());
      cu.password.clear();
      continue;
    }
    NodeState::User u;
    // Only users created here use up a number: if the next id is 5 and the second of three users
    // is skipped, the others get 5 and 6.
    u.id = st.next_user_id++;
    u.type = cu.type;
    u.name = cu.name;
    st.set_password(u, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cu.password.data()),
                                                 cu.password.size()));
    // Must follow set_password, which reads these bytes. The wipe comes before clear(), because
    // clear() only resets the length and may leave the characters in memory.
    OPENSSL_cleanse(cu.password.data(), cu.password.size());
    cu.password.clear();
    if (!cu.public_key_pem.empty()) {
      PkeyPtr k = read_public_key(cu.public_key_pem);
      if (k) st.ext<SecondFactorKeys>().keys[u.id] = std::move(k);
    }
    if (!cu.quorum_key_pem.empty()) {
      PkeyPtr k = read_public_key(cu.quorum_key_pem);
      // The quorum state has its own smart pointer type, so release() hands the key over without
      // freeing it.
      if (k) quorum::QuorumState::of(st).keys[u.id] = keys::PkeyPtr(k.release());
    }
    st.users.emplace(u.id, std::move(u));
  }
}

namespace {

// The 2048-bit RSA key of a public-key block, or null.
PkeyPtr key_from_block(std::span<const uint8_t> block) {
  // A nonzero first byte ensures that the modulus fills its 256 bytes; a shorter one would start
  // with zeros.
  if (block.size() < kPublicKeyBlockSize || block[0] == 0) return nullptr;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(block.data(), 256, nullptr), BN_free);
  // Read as a big-endian number, so leading zeros do not matter: exponent 65537 is 01 00 01 in
  // bytes 509 to 511.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(block.data() + 256, 256, nullptr), BN_free);
  if (!n || !e || BN_is_zero(e.get())) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must live
  // until then.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(raw);
}

bool signature_verifies(EVP_PKEY* key, std::span<const uint8_t> enc_pswd, std::span<const uint8_t> sig) {
  // Bytes behind the first 256 are ignored; a shorter input is refused before OpenSSL reads from
  // it.
  if (sig.size() < kLoginSignatureSize) return false;
  uint8_t digest[32];
  unsigned int dlen = 0;
  // EVP_PKEY_verify expects a finished digest, not the message. The hash is therefore computed
  // here, and the context is told that it is SHA-256 so that the padding is checked for that
  // algorithm.
  if (EVP_Digest(enc_pswd.data(), enc_pswd.size(), digest, &dlen, EVP_sha256(), nullptr) != 1) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), sig.data(), kLoginSignatureSize, digest, dlen) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

uint32_t set_second_factor_key(NodeState& st, uint32_t user_id, std::span<const uint8_t> enc_pswd,
                               std::span<const uint8_t> after_pswd) {
  // At least 512 + 256 = 768 bytes must follow the password; this also keeps the two slices below
  // in range.
  if (after_pswd.size() < kPublicKeyBlockSize + kLoginSignatureSize) return rc::kInvalidInput;
  PkeyPtr key = key_from_block(after_pswd.first(kPublicKeyBlockSize));
  if (!key) return rc::kInvalidInput;
  // The signature is checked with the very key being brought, which shows that the sender holds
  // its private half. Until that succeeds, a key already kept for the user stays in place.
  if (!signature_verifies(key.get(), enc_pswd, after_pswd.subspan(kPublicKeyBlockSize, kLoginSignatureSize))) {
    return rc::kInvalidAuthInput;
  }
  st.ext<SecondFactorKeys>().keys[user_id] = std::move(key);
  return rc::kOk;
}

bool has_second_factor_key(NodeState& st, uint32_t user_id) { return st.ext<SecondFactorKeys>().keys.contains(user_id); }

void forget_second_factor_key(NodeState& st, uint32_t user_id) { st.ext<SecondFactorKeys>().keys.erase(user_id); }

uint32_t check_second_factor(NodeState& st, uint32_t user_id, uint32_t login_flags, std::span<const uint8_t> enc_pswd,
                             std::span<const uint8_t> after_pswd) {
  auto& keys = st.ext<SecondFactorKeys>().keys;
  auto it = keys.find(user_id);
  const bool flagged = (login_flags & kLoginSecondFactorFlag) != 0;
  // Without a key the flag must be absent, since there is nothing to check a signature against.
  if (it == keys.end()) return flagged ? rc::kUserLoginFailure : rc::kOk;
  // A user with a key logs in only with its signature.
  if (!flagged) return rc::kUserLoginFailure;
  return signature_verifies(it->second.get(), enc_pswd, after_pswd) ? rc::kOk : rc::kUserLoginFailure;
}

}  // namespace hsm_sim
