/*
 * A function-local static fetches each algorithm once, thread-safely, on first call; a failed
 * fetch stays null.
 */
#include "pq-crypto/pq_evp.h"

namespace q8z::pq {

const EVP_CIPHER *aes256_ecb_cipher() {
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return cipher;
}

const EVP_MD *sha384_md() {
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    return md;
}

}  // namespace q8z::pq
