// The Kyber512-90s XOF and PRF: AES-256-CTR keystream with a 12-byte nonce and a 32-bit
// big-endian block counter. Both are keyed with secrets (the noise seed, the coins) or with the
// matrix seed, so the blocks come from libcrypto's AES-256 (hardware AES or constant-time code),
// never from the table cipher of aes_c.cpp. The counter blocks are built here and encrypted in
// ECB mode, which gives exactly the counter arithmetic above (wrapping in 32 bits).
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "pq-crypto/kyber_90s_r2/aes.h"
#include "pq-crypto/pq_common.h"
#include "pq-crypto/pq_evp.h"

namespace q8z::pq {
namespace {

int cipher_init(CipherCtx *out, const uint8_t key[32]) {
    const EVP_CIPHER *cipher = aes256_ecb_cipher();
    Q8Z_ENSURE(cipher != nullptr, Q8Z_ERR_PQ_CRYPTO);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_ALLOC);
    Q8Z_ENSURE(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) == 1 &&
                   EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
               Q8Z_ERR_PQ_CRYPTO);
    *out = std::move(ctx);
    return 0;
}

// len bytes of keystream from block `counter` of nonce.
int ctr_keystream(EVP_CIPHER_CTX *ctx, const uint8_t nonce[12], uint32_t counter, uint8_t *out, size_t len) {
    const size_t whole = len - len % 16;
    for (size_t i = 0; i < whole; i += 16) {
        std::memcpy(out + i, nonce, 12);
        orv::put_be32(out + i + 12, counter++);
    }
    int outl = 0;
    if (whole > 0) {
        Q8Z_ENSURE(EVP_EncryptUpdate(ctx, out, &outl, out, static_cast<int>(whole)) == 1 &&
                       static_cast<size_t>(outl) == whole,
                   Q8Z_ERR_PQ_CRYPTO);
    }
    if (len > whole) {
        uint8_t block[16];
        std::memcpy(block, nonce, 12);
        orv::put_be32(block + 12, counter);
        const bool ok = EVP_EncryptUpdate(ctx, block, &outl, block, 16) == 1 && outl == 16;
        if (ok) std::memcpy(out + whole, block, len - whole);
        OPENSSL_cleanse(block, sizeof(block));
        Q8Z_ENSURE(ok, Q8Z_ERR_PQ_CRYPTO);
    }
    return 0;
}

}  // namespace

int KYBER51290S_aes256xof_absorb(aes256xof_ctx *s, const uint8_t key[32], uint8_t x, uint8_t y) {
    CipherCtx ctx;
    s->cipher = nullptr;
    Q8Z_GUARD(cipher_init(&ctx, key));
    s->cipher = ctx.release();
    std::memset(s->nonce, 0, sizeof(s->nonce));
    s->nonce[0] = x;
    s->nonce[1] = y;
    s->counter = 0;
    return 0;
}

int KYBER51290S_aes256xof_squeezeblocks(uint8_t *out, size_t nblocks, aes256xof_ctx *s) {
    Q8Z_GUARD(ctr_keystream(s->cipher, s->nonce, s->counter, out, 64 * nblocks));
    s->counter += static_cast<uint32_t>(4 * nblocks);
    return 0;
}

void KYBER51290S_aes256xof_ctx_release(aes256xof_ctx *s) {
    CipherCtx(s->cipher).reset();
    s->cipher = nullptr;
}

int KYBER51290S_aes256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    uint8_t n[12] = {nonce};
    CipherCtx ctx;
    Q8Z_GUARD(cipher_init(&ctx, key));
    return ctr_keystream(ctx.get(), n, 0, out, outlen);
}

}  // namespace q8z::pq
