// Small certificates made in memory with libcrypto, for the programs that need a chain without
// the test PKI on disk (fuzz targets, benchmarks): a CA or leaf certificate, its DER and PEM, and
// a TLS certificate_list built from DER certificates.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace q8z_test {

// A certificate for key, signed by issuer_key (self-signed when issuer is null), valid from a
// day ago for ten years, with basicConstraints and an optional subjectAltName ("DNS:...").
inline X509 *make_cert(EVP_PKEY *key, EVP_PKEY *issuer_key, X509 *issuer, const char *cn, bool ca, long serial,
                       const char *san = nullptr) {
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 3650);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    if (san != nullptr) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

inline std::vector<uint8_t> der_of(X509 *cert) {
    unsigned char *der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

inline std::string pem_of(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *pem = nullptr;
    const long len = BIO_get_mem_data(bio, &pem);
    std::string out(pem, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

// Appends one entry of a TLS 1.2 certificate_list: the DER with its 3-byte length.
inline void append_certificate(std::vector<uint8_t> &list, const std::vector<uint8_t> &der) {
    list.push_back(static_cast<uint8_t>(der.size() >> 16));
    list.push_back(static_cast<uint8_t>(der.size() >> 8));
    list.push_back(static_cast<uint8_t>(der.size()));
    list.insert(list.end(), der.begin(), der.end());
}

}  // namespace q8z_test
