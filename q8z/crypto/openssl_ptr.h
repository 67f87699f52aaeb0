// Owning pointers for the libcrypto objects the key, key-exchange and certificate code holds
// (private to q8z).
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace q8z {

template <class T, void (*Free)(T *)>
struct ossl_deleter {
    void operator()(T *p) const { Free(p); }
};

using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_deleter<EVP_PKEY, EVP_PKEY_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ossl_deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using x509_ptr = std::unique_ptr<X509, ossl_deleter<X509, X509_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, ossl_deleter<BIGNUM, BN_free>>;
using asn1_object_ptr = std::unique_ptr<ASN1_OBJECT, ossl_deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using general_names_ptr = std::unique_ptr<GENERAL_NAMES, ossl_deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

}  // namespace q8z
