// Host-side encryption of a login password for one server.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "qyvd/daemon_utils.h"
#include "qyvd/result_codes.h"

namespace {
constexpr uint32_t kMinPswdLen = 7;
constexpr uint32_t kMaxPswdLen = 32;
constexpr uint32_t kPekLen = 32;
constexpr int kIvLen = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// Both bounds are inclusive, so 7 and 32 pass while 6 and 33 are logged and refused.
bool pswd_length_allowed(uint32_t pswd_len) {
  if (pswd_len >= kMinPswdLen && pswd_len <= kMaxPswdLen) return true;
  DLOG_REFUSED_ERR("min pswd len %d and max pswd len %d\n", kMinPswdLen, kMaxPswdLen);
  return false;
}

// Writes a random IV followed by the AES-256-CBC ciphertext of password, session handle, nonce and
// padding. `len` works both ways: it brings in the nonce, which must not be 0, and on success
// takes the output length; on failure it keeps the nonce. `out` has no size check, so the caller
// must provide up to 64 bytes.
uint32_t encrypt_pswd2(uint32_t session_handle, const char* pswd, uint32_t pswd_len, uint8_t* out,
                       uint32_t* len, const uint8_t* pek, uint32_t pek_len) {
  if (pswd == nullptr || pswd_len == 0) return ERR_ARGUMENTS_BAD;
  if (!pswd_length_allowed(pswd_len)) return ERR_ARGUMENTS_BAD;
  if (out == nullptr || len == nullptr || *len == 0) return ERR_ARGUMENTS_BAD;
  if (pek == nullptr || pek_len != kPekLen) return RET_INVALID_INPUT;

  const uint32_t nonce = *len;
  // Always 1 to 16: a 7-byte password gives 15 + 1 = 16 bytes, an 8-byte one 16 + 16 = 32.
  const uint32_t pad = 16 - ((pswd_len + 8) % 16);
  const uint32_t plain_len = pswd_len + 8 + pad;
  uint32_t rc = 0;
  int outl = 0;
  int finl = 0;
  uint8_t iv[kIvLen];
  // Declared ahead of the first goto, since C++ forbids jumping over an initialisation into its
  // scope.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;

  // 24 is the 8 bytes of handle and nonce plus the largest pad, 16.
  uint8_t* plain = static_cast<uint8_t*>(calloc(1, pswd_len + 24));
  if (plain == nullptr) {
    DLOG_ERR("qd_alloc failed in %s at %d\n", __func__, __LINE__);
    return ERR_MEMORY_ALLOC_FAILURE;
  }
  memcpy(plain, pswd, pswd_len);
  {
    // Drops the top two bits, then stores big-endian: 0xC0000102 becomes 00 00 01 02.
    const uint32_t h = session_handle & 0x3FFFFFFF;
    plain[pswd_len + 0] = static_cast<uint8_t>(h >> 24);
    plain[pswd_len + 1] = static_cast<uint8_t>(h >> 16);
    plain[pswd_len + 2] = static_cast<uint8_t>(h >> 8);
    plain[pswd_len + 3] = static_cast<uint8_t>(h);
    // The nonce's bytes as held in memory (the server sent them in this order).
    memcpy(plain + pswd_len + 4, &nonce, 4);
    memset(plain + pswd_len + 8, static_cast<int>(pad), pad);
  }

  if (RAND_bytes(iv, kIvLen) != 1) {
    rc = RET_INVALID_INPUT;
    goto cleanup;
  }
  ctx.reset(EVP_CIPHER_CTX_new());
  // Padding is already in `plain`, so OpenSSL's own is turned off; otherwise it would append
  // another block.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pek, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kIvLen, &outl, plain, static_cast<int>(plain_len)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kIvLen + outl, &finl) != 1) {
    rc = RET_INVALID_INPUT;
    goto cleanup;
  }
  memcpy(out, iv, kIvLen);
  *len = kIvLen + plain_len;

cleanup:
  // Success and failure both pass here, so the clear password is wiped before its memory is
  // released.
  OPENSSL_cleanse(plain, pswd_len + 24);
  free(plain);
  return rc;
}

uint32_t encrypt_pswd(uint32_t session_handle, const char* pswd, uint32_t pswd_len, uint8_t* out, uint32_t* len) {
  return encrypt_pswd2(session_handle, pswd, pswd_len, out, len, nullptr, 0);
}
