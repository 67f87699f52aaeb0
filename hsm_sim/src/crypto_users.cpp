#include "crypto_users.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "hsm_sim/codes.h"
#include "node_state.h"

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
  ERR_clear_error();
  return k;
}

// The second-factor keys of the node's users, by user id.
struct SecondFactorKeys : NodeExtension {
  std::map<uint32_t, PkeyPtr> keys;
};

}  // namespace

bool usable_public_key(const std::string& pem, std::string& why) {
  PkeyPtr k = read_public_key(pem);
  if (!k) {
    why = "not a PEM public key";
    return false;
  }
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(k.get()) != kLoginSignatureSize) {
    why = "not a 2048-bit RSA key";
    return false;
  }
  return true;
}

void provision_crypto_users(NodeState& st) {
  for (CryptoUserConfig& cu : st.settings.users) {
    NodeState::User u;
    u.id = st.next_user_id++;
    u.type = cu.type;
    u.name = cu.name;
    st.set_password(u, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cu.password.data()),
                                                 cu.password.size()));
    OPENSSL_cleanse(cu.password.data(), cu.password.size());
    cu.password.clear();
    if (!cu.public_key_pem.empty()) {
      PkeyPtr k = read_public_key(cu.public_key_pem);
      if (k) st.ext<SecondFactorKeys>().keys[u.id] = std::move(k);
    }
    st.users.emplace(u.id, std::move(u));
  }
}

uint32_t check_second_factor(NodeState& st, uint32_t user_id, uint32_t login_flags, std::span<const uint8_t> enc_pswd,
                             std::span<const uint8_t> after_pswd) {
  auto& keys = st.ext<SecondFactorKeys>().keys;
  auto it = keys.find(user_id);
  const bool flagged = (login_flags & kLoginSecondFactorFlag) != 0;
  if (it == keys.end()) return flagged ? rc::kUserLoginFailure : rc::kOk;
  // A user with a key logs in only with its signature.
  if (!flagged || after_pswd.size() < kLoginSignatureSize) return rc::kUserLoginFailure;
  uint8_t digest[32];
  unsigned int dlen = 0;
  if (EVP_Digest(enc_pswd.data(), enc_pswd.size(), digest, &dlen, EVP_sha256(), nullptr) != 1) return rc::kUserLoginFailure;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(it->second.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), after_pswd.data(), kLoginSignatureSize, digest, dlen) == 1;
  ERR_clear_error();
  return ok ? rc::kOk : rc::kUserLoginFailure;
}

}  // namespace hsm_sim
