// Certificate chains and keys from PEM: chain building, key match on load, host names, the
// X.509 extension readers against the openssl command line and python3-cryptography, and the
// Certificate message's certificate_list (over a connection).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <sstream>

#include "q8z/cert_chain.h"
#include "q8z/mem.h"
#include "q8z/connection.h"
#include "tests/q8z_pki_test_util.h"
#include "tls/q8z_connection.h"

using namespace q8z_test;

namespace {

// Loads certificate records from PEM and checks the chain, key, names, extensions and stapled data
// they hold. Tests that look only at chain layout wrap random bytes with pem_block, since building
// a chain does not parse the DER; tests that load a key or read names and extensions use real
// files from the PKI directory. Record owns one certificate record and frees it at the end of its
// scope, so it must be passed by reference: a copy would free the same pointer twice.
struct Record {
    q8z_cert_chain_and_key *r = q8z_cert_chain_and_key_new();
    ~Record() { EXPECT_EQ(q8z_cert_chain_and_key_free(r), 0); }
};

std::string pem_block(const char *label, const Bytes &der) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 1000 bytes need 4 * 334 + 1 = 1337.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), der.data(), static_cast<int>(der.size()));
    // The returned length leaves out the NUL, so this cuts it off before the text is split into
    // lines.
    b64.resize(static_cast<size_t>(n));
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    // PEM lines of 64 characters: 1336 characters give 20 full lines and one of 56.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

Bytes random_bytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Passes the library's result through unchanged: 1 for a match, 0 for none. The name goes in with
// its full length, so an embedded NUL is kept.
int match_name(const Record &rec, const std::string &name) {
    Bytes bytes = bytes_of(name);
    q8z_blob blob = blob_of(bytes);
    return q8z_cert_chain_and_key_matches_dns_name(rec.r, &blob);
}

class CertChainTest : public Q8zTest {};

TEST_F(CertChainTest, ChainFromPem) {
    const Bytes leaf = random_bytes(1000), intermediate = random_bytes(1100);
    // The blank lines at the end must not be taken for the start of another block.
    const std::string text = pem_block("CERTIFICATE", leaf) + pem_block("CERTIFICATE", intermediate) + "\n\n";
    Record rec;
    ASSERT_NE(rec.r, nullptr);
    ASSERT_EQ(q8z_cert_chain_and_key_set_cert_chain(rec.r, text.c_str()), 0) << q8z_strerror_name(q8z_errno);
    // Each certificate counts with its three-byte length prefix: 1003 + 1103 = 2106.
    EXPECT_EQ(rec.r->cert_chain->chain_size, 2106u);
    uint32_t length = 0;
    ASSERT_EQ(q8z_cert_chain_get_length(rec.r, &length), 0);
    EXPECT_EQ(length, 2u);
    q8z_cert *cert = nullptr;
    const uint8_t *der = nullptr;
    uint32_t der_len = 0;
    // Index 0 is the first block of the text, the leaf, and later blocks follow in their order.
    ASSERT_EQ(q8z_cert_chain_get_cert(rec.r, &cert, 0), 0);
    ASSERT_EQ(q8z_cert_get_der(cert, &der, &der_len), 0);
    EXPECT_EQ(Bytes(der, der + der_len), leaf);
    ASSERT_EQ(q8z_cert_chain_get_cert(rec.r, &cert, 1), 0);
    ASSERT_EQ(q8z_cert_get_der(cert, &der, &der_len), 0);
    EXPECT_EQ(Bytes(der, der + der_len), intermediate);
    // Two certificates have indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_Q8Z_FAIL(q8z_cert_chain_get_cert(rec.r, &cert, 2), Q8Z_ERR_NO_CERT_FOUND);

    // The same text given as bytes.
    Record bytes_rec;
    // The function takes a non-const pointer, so it gets a copy. The size passed does not include
    // a terminating NUL.
    std::string copy = text;
    ASSERT_EQ(q8z_cert_chain_and_key_set_cert_chain_bytes(bytes_rec.r, reinterpret_cast<uint8_t *>(copy.data()),
                                                          static_cast<uint32_t>(copy.size())),
              0);
    EXPECT_EQ(bytes_rec.r->cert_chain->chain_size, 2106u);

    // The error tells two situations apart: no certificate found at all, or something that is not
    // a certificate after at least one was read.
    struct Bad {
        const char *what;
        std::string text;
        int error;
    } bad[] = {
        {"empty", "", Q8Z_ERR_NO_CERTIFICATE_IN_PEM},
        {"only a key", pem_block("PRIVATE KEY", leaf), Q8Z_ERR_NO_CERTIFICATE_IN_PEM},
        {"key after the certificate", pem_block("CERTIFICATE", leaf) + pem_block("PRIVATE KEY", leaf),
         Q8Z_ERR_INVALID_PEM},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        Record r;
        EXPECT_Q8Z_FAIL(q8z_cert_chain_and_key_set_cert_chain(r.r, b.text.c_str()), b.error);
    }
    // A new record has no chain yet, which is reported as a null error and not as a length of
    // zero.
    Record empty;
    EXPECT_Q8Z_FAIL(q8z_cert_chain_get_length(empty.r, &length), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_cert_chain_get_cert(empty.r, &cert, 0), Q8Z_ERR_NULL);
}

TEST_F(CertChainTest, LoadMatchesKeyAndReadsNames) {
    // The error depends on how the key fails to fit. An RSA certificate with another RSA key or
    // with an EC key is a plain mismatch, while two EC keys differ only once a signature is
    // verified. The dsa certificate is refused before its key matters.
    struct Case {
        const char *cert, *key;
        int error;
        q8z_pkey_type type;
    } cases[] = {
        {"rsa", "rsa", 0, Q8Z_PKEY_TYPE_RSA},
        {"ec", "ec", 0, Q8Z_PKEY_TYPE_ECDSA},
        {"pss3072", "pss3072", 0, Q8Z_PKEY_TYPE_RSA_PSS},
        {"rsa", "rsa_other", Q8Z_ERR_KEY_MISMATCH, Q8Z_PKEY_TYPE_RSA},
        {"ec", "ec_other", Q8Z_ERR_VERIFY_SIGNATURE, Q8Z_PKEY_TYPE_ECDSA},
        {"rsa", "ec", Q8Z_ERR_KEY_MISMATCH, Q8Z_PKEY_TYPE_RSA},
        {"dsa", "ec", Q8Z_ERR_DECODE_CERTIFICATE, Q8Z_PKEY_TYPE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " / " + c.key);
        Record rec;
        // A chain of the leaf and one more certificate.
        const std::string chain = read_text(pki_file(std::string(c.cert) + ".pem")) + read_text(pki_file("rsa_other.pem"));
        const std::string key = read_text(pki_file(std::string(c.key) + ".key"));
        if (c.error == 0) {
            ASSERT_EQ(q8z_cert_chain_and_key_load_pem(rec.r, chain.c_str(), key.c_str()), 0)
                << q8z_strerror_name(q8z_errno);
            EXPECT_NE(q8z_cert_chain_and_key_get_private_key(rec.r), nullptr);
        } else {
            EXPECT_Q8Z_FAIL(q8z_cert_chain_and_key_load_pem(rec.r, chain.c_str(), key.c_str()), c.error);
        }
        // Checked after failures too: the type comes from the leaf certificate and stays set when
        // the key does not match, but remains unknown when the certificate could not be decoded.
        EXPECT_EQ(q8z_cert_chain_and_key_get_pkey_type(rec.r), c.type);
    }
    // The same through byte ranges.
    std::string chain = read_text(pki_file("ec.pem")), key = read_text(pki_file("ec.key"));
    Record bytes_rec;
    EXPECT_EQ(q8z_cert_chain_and_key_load_pem_bytes(bytes_rec.r, reinterpret_cast<uint8_t *>(chain.data()),
                                                    static_cast<uint32_t>(chain.size()),
                                                    reinterpret_cast<uint8_t *>(key.data()),
                                                    static_cast<uint32_t>(key.size())),
              0);
    // A null key is refused even on a record that has already been loaded.
    EXPECT_Q8Z_FAIL(q8z_cert_chain_and_key_load_pem(bytes_rec.r, chain.c_str(), nullptr), Q8Z_ERR_NULL);

    // Names: a DNS alternative name hides the common name; an IP alternative name does not.
    Record rsa;
    ASSERT_EQ(q8z_cert_chain_and_key_load_pem(rsa.r, read_text(pki_file("rsa.pem")).c_str(),
                                              read_text(pki_file("rsa.key")).c_str()),
              0);
    EXPECT_EQ(match_name(rsa, "rsa.example.com"), 1);
    // Host names compare without regard to case.
    EXPECT_EQ(match_name(rsa, "RSA.EXAMPLE.com"), 1);
    // This name and the next are prefixes of the stored one, so a match needs equal lengths.
    EXPECT_EQ(match_name(rsa, "rsa.example"), 0);
    EXPECT_EQ(match_name(rsa, "rsa.example.co"), 0);
    Record ec;
    ASSERT_EQ(q8z_cert_chain_and_key_load_pem(ec.r, read_text(pki_file("ec.pem")).c_str(),
                                              read_text(pki_file("ec.key")).c_str()),
              0);
    // This certificate's alternative name is an IP address, so the common name still counts.
    EXPECT_EQ(match_name(ec, "cn.example"), 1);
    EXPECT_EQ(match_name(ec, "Cn.Example"), 1);
    // The address in the certificate is not offered as a DNS name, so its text form does not
    // match.
    EXPECT_EQ(match_name(ec, "127.0.0.1"), 0);
    // A name with an embedded NUL is compared over its whole length.
    EXPECT_EQ(match_name(ec, std::string("cn.example\0", 11)), 0);
    Bytes stored = bytes_of("cn.example");
    q8z_blob stored_blob = blob_of(stored);
    // Asking each source separately shows that the match above came from the common name and not
    // from the alternative names.
    EXPECT_EQ(q8z_does_cert_cn_match_hostname(ec.r, &stored_blob), 1);
    EXPECT_EQ(q8z_does_cert_san_match_hostname(ec.r, &stored_blob), 0);
    EXPECT_Q8Z_FAIL(q8z_cert_chain_and_key_matches_dns_name(ec.r, nullptr), Q8Z_ERR_NULL);
    // Stored and given names that agree only up to an embedded NUL byte do not match.
    void *slot = nullptr;
    // Adds a name straight into the record's array, as no certificate file here carries one with
    // an embedded NUL.
    ASSERT_EQ(q8z_array_pushback(ec.r->common_names, &slot), 0);
    auto *with_nul = static_cast<q8z_blob *>(slot);
    *with_nul = q8z_blob{};
    ASSERT_EQ(q8z_alloc(with_nul, 11), 0);
    // Nine letters and dots, a NUL and an 'x' make 11 bytes; memcpy is needed because a string
    // copy would stop at the NUL.
    std::memcpy(with_nul->data, "a.example\0x", 11);
    // Differs from the stored name only in the byte after the NUL, which a C string comparison
    // would not see.
    EXPECT_EQ(match_name(ec, std::string("a.example\0y", 11)), 0);
    // Equal apart from case over all 11 bytes, so the NUL alone does not prevent a match.
    EXPECT_EQ(match_name(ec, std::string("A.EXAMPLE\0x", 11)), 1);
}

TEST_F(CertChainTest, ExtensionReadersAgreeWithOpenssl) {
    Record rec;
    // Index 0 has extensions and index 1 has none. Only the chain is set, because the extension
    // readers need no private key.
    ASSERT_EQ(q8z_cert_chain_and_key_set_cert_chain(rec.r, (read_text(pki_file("ext.pem")) +
                                                            read_text(pki_file("noext.pem"))).c_str()),
              0);
    q8z_cert *leaf = nullptr, *plain = nullptr;
    ASSERT_EQ(q8z_cert_chain_get_cert(rec.r, &leaf, 0), 0);
    ASSERT_EQ(q8z_cert_chain_get_cert(rec.r, &plain, 1), 0);

    // Gets the expected values from an independent parser, one line per extension with the OID,
    // the value in hex and the critical flag. An extension the Python library does not know gives
    // its raw bytes, and a known one is encoded again as DER.
    const std::string py = run_python(
        "from cryptography import x509\n"
        "c = x509.load_pem_x509_certificate(open('" + pki_file("ext.pem") + "', 'rb').read())\n"
        "for oid in ['2.5.29.19', '2.5.29.15', '1.2.3.4.5.6']:\n"
        "    e = c.extensions.get_extension_for_oid(x509.ObjectIdentifier(oid))\n"
        "    v = e.value.value if isinstance(e.value, x509.UnrecognizedExtension) else e.value.public_bytes()\n"
        "    print(oid, v.hex(), int(e.critical))\n");
    std::string openssl_text;
    ASSERT_EQ(run_in(pki_dir(), "openssl x509 -in ext.pem -noout -ext basicConstraints,keyUsage", &openssl_text), 0);
    // A second opinion on the critical flags: set for the basic constraints, not set for the key
    // usage.
    EXPECT_NE(openssl_text.find("Basic Constraints: critical"), std::string::npos);
    EXPECT_EQ(openssl_text.find("Key Usage: critical"), std::string::npos);

    std::istringstream lines(py);
    std::string oid, value_hex;
    int critical = 0;
    int seen = 0;
    while (lines >> oid >> value_hex >> critical) {
        SCOPED_TRACE(oid);
        const auto *oid_text = reinterpret_cast<const uint8_t *>(oid.c_str());
        uint32_t len = 0;
        // The value is read in two steps: the length first, to size the buffer, then the bytes,
        // with len going in as the capacity and coming back as the size.
        ASSERT_EQ(q8z_cert_get_x509_extension_value_length(leaf, oid_text, &len), 0);
        // Two hex digits stand for one byte.
        EXPECT_EQ(len, value_hex.size() / 2);
        Bytes value(len);
        bool is_critical = false;
        ASSERT_EQ(q8z_cert_get_x509_extension_value(leaf, oid_text, value.data(), &len, &is_critical), 0);
        EXPECT_EQ(to_hex(value), value_hex);
        EXPECT_EQ(is_critical, critical == 1);
        ++seen;
    }
    // Without this count a script that printed nothing would skip the loop and pass.
    EXPECT_EQ(seen, 3);
    // libcrypto's names are accepted as well as dotted numbers.
    uint32_t len = 0;
    ASSERT_EQ(q8z_cert_get_x509_extension_value_length(leaf, reinterpret_cast<const uint8_t *>("basicConstraints"), &len),
              0);
    EXPECT_EQ(len, 5u);
    // Too small a buffer, a missing extension, a certificate without extensions.
    uint8_t two[2];
    // Two bytes cannot hold the 5-byte value, and the reader must report that instead of cutting
    // it short.
    len = sizeof(two);
    bool critical_flag = false;
    EXPECT_Q8Z_FAIL(q8z_cert_get_x509_extension_value(leaf, reinterpret_cast<const uint8_t *>("2.5.29.19"), two, &len,
                                                      &critical_flag),
                    Q8Z_ERR_INSUFFICIENT_MEM_SIZE);
    EXPECT_Q8Z_FAIL(q8z_cert_get_x509_extension_value_length(leaf, reinterpret_cast<const uint8_t *>("2.5.29.17"), &len),
                    Q8Z_ERR_X509_EXTENSION_VALUE_NOT_FOUND);
    // A certificate with no extensions at all gives a different error from one that merely lacks
    // the requested extension.
    EXPECT_Q8Z_FAIL(q8z_cert_get_x509_extension_value_length(plain, reinterpret_cast<const uint8_t *>("2.5.29.19"), &len),
                    Q8Z_ERR_SAFETY);
    // Text that is neither a known name nor a dotted number cannot be turned into an object
    // identifier.
    EXPECT_Q8Z_FAIL(q8z_cert_get_x509_extension_value_length(leaf, reinterpret_cast<const uint8_t *>("no such"), &len),
                    Q8Z_ERR_NULL);

    // The UTF8String reader on the custom extension's value, and on a value of another type.
    Bytes custom(32);
    len = static_cast<uint32_t>(custom.size());
    ASSERT_EQ(q8z_cert_get_x509_extension_value(leaf, reinterpret_cast<const uint8_t *>("1.2.3.4.5.6"), custom.data(),
                                                &len, &critical_flag),
              0);
    // Cuts the 32-byte buffer down to the size reported by the reader, so the string reader sees
    // the value and no padding.
    custom.resize(len);
    uint32_t str_len = 0;
    ASSERT_EQ(q8z_cert_get_utf8_string_from_extension_data_length(custom.data(), len, &str_len), 0);
    // Counts the characters of "q8z-ext" only, without the DER tag and length in front of them.
    EXPECT_EQ(str_len, 7u);
    Bytes str(str_len);
    ASSERT_EQ(q8z_cert_get_utf8_string_from_extension_data(custom.data(), len, str.data(), &str_len), 0);
    EXPECT_EQ(std::string(str.begin(), str.end()), "q8z-ext");
    // Less than the 7 bytes needed, so the copy must be refused.
    uint32_t small = 3;
    EXPECT_Q8Z_FAIL(q8z_cert_get_utf8_string_from_extension_data(custom.data(), len, str.data(), &small),
                    Q8Z_ERR_INSUFFICIENT_MEM_SIZE);
    // A well-formed DER value that is a sequence and not a string, so the failure comes from the
    // type check and not from broken encoding.
    const Bytes basic = from_hex("30030101ff");
    EXPECT_Q8Z_FAIL(q8z_cert_get_utf8_string_from_extension_data_length(basic.data(), 5, &str_len),
                    Q8Z_ERR_INVALID_X509_EXTENSION_TYPE);
    EXPECT_Q8Z_FAIL(q8z_cert_get_utf8_string_from_extension_data_length(basic.data(), 0, &str_len), Q8Z_ERR_SAFETY);
}

TEST_F(CertChainTest, CertificateListOfTheCertificateMessage) {
    // With 300 bytes the length needs more than its lowest byte, which checks the byte order of
    // the prefix; the 20-byte one covers a short entry.
    const Bytes a = random_bytes(300), b = random_bytes(20);
    Record rec;
    ASSERT_EQ(q8z_cert_chain_and_key_set_cert_chain(
                  rec.r, (pem_block("CERTIFICATE", a) + pem_block("CERTIFICATE", b)).c_str()),
              0);
    // Three-byte big-endian length as TLS writes it: 300 becomes 00 01 2c.
    auto u24 = [](size_t n) { return Bytes{static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    ASSERT_NE(conn, nullptr);
    for (uint8_t version : {Q8Z_TLS10, Q8Z_TLS12}) {
        SCOPED_TRACE(version);
        conn->actual_protocol_version = version;
        q8z_stuffer out{};
        // Starts far smaller than the message, so the writer depends on the stuffer growing.
        ASSERT_EQ(q8z_stuffer_growable_alloc(&out, 16), 0);
        ASSERT_EQ(q8z_send_cert_chain(conn, &out, rec.r), 0);
        const Bytes written(out.blob.data, out.blob.data + out.write_cursor);
        // The entries take 3 + 300 + 3 + 20 = 326 bytes; with the length of the whole list in
        // front the message is 329.
        const Bytes body = cat({u24(300), a, u24(20), b});
        EXPECT_EQ(to_hex(written), to_hex(cat({u24(body.size()), body})));
        // The stored chain size already includes the prefix of each certificate, so only the three
        // bytes of the list length are added.
        EXPECT_EQ(written.size(), rec.r->cert_chain->chain_size + 3);
        q8z_stuffer_free(&out);
    }
    // A client that has not negotiated yet proposes TLS 1.3, whose certificate entries carry
    // extensions: none was asked for, so every entry ends in an empty extension block.
    ASSERT_EQ(q8z_connection_wipe(conn), 0);
    ASSERT_EQ(q8z_connection_get_protocol_version(conn), Q8Z_TLS13);
    {
        q8z_stuffer out{};
        ASSERT_EQ(q8z_stuffer_growable_alloc(&out, 16), 0);
        ASSERT_EQ(q8z_send_cert_chain(conn, &out, rec.r), 0);
        // Two zero bytes after each certificate are its empty extension block, which raises the
        // body from 326 to 330 bytes.
        const Bytes body = cat({u24(300), a, Bytes{0, 0}, u24(20), b, Bytes{0, 0}});
        EXPECT_EQ(to_hex(out.blob.data, out.write_cursor), to_hex(cat({u24(body.size()), body})));
        q8z_stuffer_free(&out);
    }
    conn->actual_protocol_version = Q8Z_TLS12;
    q8z_stuffer out{};
    ASSERT_EQ(q8z_stuffer_growable_alloc(&out, 16), 0);
    ASSERT_EQ(q8z_send_empty_cert_chain(&out), 0);
    // An empty list is still written, as a three-byte length of zero.
    EXPECT_EQ(to_hex(out.blob.data, out.write_cursor), "000000");
    Record empty;
    // A record without a chain is an error here; the empty message has to be asked for through its
    // own function.
    EXPECT_Q8Z_FAIL(q8z_send_cert_chain(conn, &out, empty.r), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_send_cert_chain(nullptr, &out, rec.r), Q8Z_ERR_NULL);
    q8z_stuffer_free(&out);
    EXPECT_EQ(q8z_connection_free(conn), 0);
}

TEST_F(CertChainTest, StapledDataAndContext) {
    Record rec;
    const uint8_t ocsp[] = {1, 2, 3};
    ASSERT_EQ(q8z_cert_chain_and_key_set_ocsp_data(rec.r, ocsp, 3), 0);
    EXPECT_EQ(to_hex(rec.r->ocsp_status.data, rec.r->ocsp_status.size), "010203");
    // A size of zero clears the response stored before, even though the data pointer is valid.
    ASSERT_EQ(q8z_cert_chain_and_key_set_ocsp_data(rec.r, ocsp, 0), 0);
    EXPECT_EQ(rec.r->ocsp_status.size, 0u);
    ASSERT_EQ(q8z_cert_chain_and_key_set_sct_list(rec.r, ocsp, 2), 0);
    EXPECT_EQ(to_hex(rec.r->sct_list.data, rec.r->sct_list.size), "0102");
    // A null pointer clears the list as well, whatever size comes with it.
    ASSERT_EQ(q8z_cert_chain_and_key_set_sct_list(rec.r, nullptr, 5), 0);
    EXPECT_EQ(rec.r->sct_list.size, 0u);
    int marker = 0;
    // The record hands back the same pointer it was given and does not look at what it points to.
    ASSERT_EQ(q8z_cert_chain_and_key_set_ctx(rec.r, &marker), 0);
    EXPECT_EQ(q8z_cert_chain_and_key_get_ctx(rec.r), &marker);
    EXPECT_Q8Z_NULL_FAIL(q8z_cert_chain_and_key_get_private_key(nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_cert_chain_and_key_set_ocsp_data(nullptr, ocsp, 3), Q8Z_ERR_NULL);
    // Freeing a null record succeeds, so cleanup code needs no check of its own.
    EXPECT_EQ(q8z_cert_chain_and_key_free(nullptr), 0);
    // Every allocation of a new record failing in turn leaves nothing behind.
    for (int i = 0; i < 6; ++i) {
        FailingAllocator fail(i);
        q8z_cert_chain_and_key *r = q8z_cert_chain_and_key_new();
        // A run may get through without a failed allocation, and the record is then real and has
        // to be freed like any other.
        if (r != nullptr) {
            EXPECT_EQ(q8z_cert_chain_and_key_free(r), 0);
        }
    }
}

}  // namespace
