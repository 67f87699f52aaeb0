/*
 * Gives the certificate and key tests their files, commands and key objects. Paths are built from
 * the build tree's key directory, read whole into memory and parsed into q8z keys, while scratch
 * directories hold what a test writes and run_in() works on. File helpers report trouble by
 * throwing and key helpers by gtest failures, so a caller has to watch for both.
 */
#include "tests/q8z_pki_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/evp.h>

namespace q8z_test {

ScratchDir::ScratchDir() {
    char tmpl[] = "/tmp/q8z_pki_XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so the array must be writable and path_ is taken
    // from it afterwards.
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int run_in(const std::string &dir, const std::string &command, std::string *out) {
    // The subshell makes the redirection cover the full command, even "a; b", and the && keeps it
    // from running if cd fails. dir stands in single quotes and so must not contain one.
    const std::string cmd = "cd '" + dir + "' && ( " + command + " ) 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    // Output is drained first, as a child blocked on a full pipe would not finish. The value is a
    // wait status as pclose gives it: 0 is success, while exit code 1 arrives as 256 on Linux.
    const int rc = pclose(p);
    if (out != nullptr) *out = text;
    return rc;
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

void write_file(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

const std::string &pki_dir() {
    static const std::string dir = Q8Z_TEST_KEYS_DIR;
    return dir;
}

std::string pki_file(const std::string &name) { return pki_dir() + "/" + name; }

void load_private_key(const std::string &name, q8z_pkey *key) {
    Bytes der = read_file(pki_file(name + ".key.der"));
    q8z_blob blob = blob_of(der);
    // A failed ASSERT returns from this helper but not from the test that called it, so the caller
    // goes on with an unusable key unless it checks.
    ASSERT_EQ(q8z_pkey_zero_init(key), 0);
    ASSERT_EQ(q8z_asn1der_to_private_key(key, &blob), 0) << name << ": " << q8z_strerror_name(q8z_errno);
}

q8z_pkey_type load_public_key(const std::string &name, q8z_pkey *key) {
    Bytes der = read_file(pki_file(name + ".der"));
    q8z_blob blob = blob_of(der);
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    // ASSERT needs a function returning void, hence EXPECT: after a failure the remaining calls
    // still run and type may still be unknown.
    EXPECT_EQ(q8z_pkey_zero_init(key), 0);
    EXPECT_EQ(q8z_asn1der_to_public_key_and_type(key, &type, &blob), 0) << name << ": " << q8z_strerror_name(q8z_errno);
    return type;
}

void wrap_evp_key(EVP_PKEY *evp, q8z_pkey *key) {
    ASSERT_NE(evp, nullptr);
    ASSERT_EQ(q8z_pkey_zero_init(key), 0);
    switch (EVP_PKEY_get_base_id(evp)) {
        case EVP_PKEY_RSA:
            ASSERT_EQ(q8z_rsa_pkey_init(key), 0);
            break;
        case EVP_PKEY_RSA_PSS:
            ASSERT_EQ(q8z_rsa_pss_pkey_init(key), 0);
            break;
        case EVP_PKEY_EC:
            ASSERT_EQ(q8z_ecdsa_pkey_init(key), 0);
            break;
        default:
            FAIL() << "unexpected key type";
    }
    // Ownership passes here, at the last step. If an assertion above fails, the caller still has
    // to free evp.
    key->pkey = evp;
}

}  // namespace q8z_test
