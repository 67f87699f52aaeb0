// The libcrypto algorithms the KEMs use (AES-256-ECB as a block function, SHA-384), fetched once
// per process: libcrypto's implicit fetch on every init costs more than a whole PRF call.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace q8z::pq {

// AES-256-ECB, or null when libcrypto cannot provide it.
const EVP_CIPHER *aes256_ecb_cipher();
// SHA-384, or null when libcrypto cannot provide it.
const EVP_MD *sha384_md();

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }  // cleanses the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace q8z::pq
