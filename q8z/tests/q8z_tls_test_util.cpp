/*
 * Turns the test PKI's files into the forms the TLS tests need: paths, PEM text, DER bytes,
 * certificate lists and loaded chains. The validation helper joins these steps: names become DER
 * files, the files become one length-prefixed list, and the list goes to the connection's
 * validator.
 */
#include "tests/q8z_tls_test_util.h"

#include <openssl/evp.h>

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
        // The length is big-endian in three bytes: a 700-byte certificate gets 00 02 BC.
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
    // Base64 needs four characters per started group of three bytes, plus the NUL that
    // EVP_EncodeBlock appends. For 700 bytes that is 936 + 1; the resize drops the NUL, and the
    // text wraps into 14 lines of 64 and one of 40.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), der.data(), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

Chain::Chain(const std::string &leaf, const std::vector<std::string> &cas) {
    std::string chain = tls_pem(leaf + ".pem");
    for (const std::string &ca : cas) chain += tls_pem(ca + ".pem");
    const std::string key = tls_pem(leaf + ".key");
    EXPECT_EQ(q8z_cert_chain_and_key_load_pem(c, chain.c_str(), key.c_str()), 0) << leaf << ": " << q8z_strerror_name(q8z_errno);
}

int validate(q8z_connection *conn, const std::vector<std::string> &names, q8z_pkey_type *type) {
    Bytes list = certificate_list_of(names);
    q8z_pkey key{};
    q8z_pkey_type kind = Q8Z_PKEY_TYPE_UNKNOWN;
    clear_errno();
    const int rc = q8z_x509_validator_validate_cert_chain(&conn->x509_validator, conn, list.data(),
                                                         static_cast<uint32_t>(list.size()), &kind, &key);
    // Saved at once, before another library call can change it. On success the validator has
    // filled key, which must be freed here.
    const int error = q8z_errno;
    if (rc == 0) {
        EXPECT_EQ(q8z_pkey_free(&key), 0);
        if (type != nullptr) *type = kind;
        return 0;
    }
    return error;
}

}  // namespace q8z_test
