/*
 * Turns the files of the test PKI directory into the inputs the TLS tests need. DER files are
 * joined into a certificate_list body, which validate hands to a connection's validator. PEM files
 * are loaded as a chain with its key, or supply the keys and issuer from which libcrypto signs a
 * fresh leaf. Trouble while loading a chain or issuing a leaf is recorded as a gtest failure
 * rather than thrown, so the calling test carries on.
 */
#include "tests/q8z_tls_test_util.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace q8z_test {

const std::string &tls_pki_dir() {
    static const std::string dir = Q8Z_TEST_PKI_DIR;
    return dir;
}

std::string tls_pki_file(const std::string &name) { return tls_pki_dir() + "/" + name; }

Bytes tls_cert_der(const std::string &name) { return read_file(tls_pki_file(name + ".der")); }

std::string tls_pem(const std::string &file) { return read_text(tls_pki_file(file)); }

Bytes certificate_list(const std::vector<Bytes> &ders) {
    Bytes out;
    for (const Bytes &der : ders) {
        // The length goes out as three bytes, high byte first: 1000 bytes of DER give 00 03 e8. No
        // total length is put in front of the list, and an empty input gives an empty body.
        out.push_back(static_cast<uint8_t>(der.size() >> 16));
        out.push_back(static_cast<uint8_t>(der.size() >> 8));
        out.push_back(static_cast<uint8_t>(der.size()));
        out.insert(out.end(), der.begin(), der.end());
    }
    return out;
}

Bytes certificate_list_of(const std::vector<std::string> &names) {
    std::vector<Bytes> ders;
    for (const std::string &name : names) ders.push_back(tls_cert_der(name));
    return certificate_list(ders);
}

std::string pem_of_der(const Bytes &der) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes or part of them, then a NUL,
    // hence the extra byte. For 100 bytes the buffer is 4 * 34 + 1 = 137 and n is 136; the resize
    // drops the NUL, and the loop emits lines of 64, 64 and 8.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), der.data(), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

Chain::Chain(const std::string &leaf, const std::vector<std::string> &cas) {
    // The leaf must come first, followed by the CAs in the caller's order; the key file shares the
    // leaf's base name.
    std::string chain = tls_pem(leaf + ".pem");
    for (const std::string &ca : cas) chain += tls_pem(ca + ".pem");
    const std::string key = tls_pem(leaf + ".key");
    EXPECT_EQ(q8z_cert_chain_and_key_load_pem(c, chain.c_str(), key.c_str()), 0) << leaf << ": " << q8z_strerror_name(q8z_errno);
}

namespace {

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};

// The BIO reads text in place without copying it, so the string must outlive the BIO. The callers
// below pass temporaries, which last until the end of the full expression and so past the PEM
// read.
std::unique_ptr<BIO, BioFree> bio_of(const std::string &text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::string issue_test_leaf_pem(const std::string &key_leaf,
                                const std::vector<std::pair<std::string, std::string>> &extensions) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(bio_of(tls_pem(key_leaf + ".key")).get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, PkeyFree> ca_key(
        PEM_read_bio_PrivateKey(bio_of(tls_pem("int.key")).get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(bio_of(tls_pem("int.pem")).get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (key == nullptr || ca_key == nullptr || ca == nullptr || cert == nullptr) {
        ADD_FAILURE() << "cannot read the test PKI's intermediate or the key of " << key_leaf;
        return {};
    }
    // Static, so each leaf issued in one process gets its own serial, starting at 0x7001.
    static long serial = 0x7000;
    // Version fields count from zero, so 2 means X.509 v3, which extensions require. Validity runs
    // from one day ago to 30 days ahead.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("purpose.example"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1;
    X509V3_CTX ctx;
    // Gives extension values access to issuer and subject; a subjectKeyIdentifier of hash, for
    // one, needs the public key set above.
    X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
    std::vector<std::pair<std::string, std::string>> all = {{"basicConstraints", "CA:FALSE"},
                                                            {"subjectAltName", "DNS:purpose.example"}};
    all.insert(all.end(), extensions.begin(), extensions.end());
    for (const auto &[name, value] : all) {
        X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, &ctx, name.c_str(), value.c_str());
        ok = ok && ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
        // X509_add_ext stores a copy, so ext is freed on every pass; freeing null is harmless.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all fields and extensions. Success returns
    // the signature's length, not 1.
    ok = ok && X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0;
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    ok = ok && out != nullptr && PEM_write_bio_X509(out.get(), cert.get()) == 1;
    if (!ok) {
        ADD_FAILURE() << "cannot issue a test leaf for " << key_leaf;
        return {};
    }
    char *pem = nullptr;
    const long length = BIO_get_mem_data(out.get(), &pem);
    // pem points into memory owned by out and has no terminating NUL, so the text is copied by
    // length before out is released.
    return std::string(pem, static_cast<size_t>(length));
}

int validate(q8z_connection *conn, const std::vector<std::string> &names, q8z_pkey_type *type) {
    Bytes list = certificate_list_of(names);
    q8z_pkey key{};
    q8z_pkey_type kind = Q8Z_PKEY_TYPE_UNKNOWN;
    clear_errno();
    const int rc = q8z_x509_validator_validate_cert_chain(&conn->x509_validator, conn, list.data(),
                                                         static_cast<uint32_t>(list.size()), &kind, &key);
    // Saved at once, before later calls can change q8z_errno. The key is freed and type written
    // only on success; after a failure type keeps the caller's value.
    const int error = q8z_errno;
    if (rc == 0) {
        EXPECT_EQ(q8z_pkey_free(&key), 0);
        if (type != nullptr) *type = kind;
        return 0;
    }
    return error;
}

}  // namespace q8z_test
