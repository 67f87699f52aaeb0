// Keys and certificates made once per build tree by make_q8z_test_keys (the openssl command
// line), and helpers to run openssl and python3 over files in a scratch directory.
#pragma once

#include <string>

#include "q8z/mem.h"
#include "q8z/pkey.h"
#include "tests/q8z_test_util.h"

namespace q8z_test {

// A temporary directory, removed with everything in it when destroyed.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs a shell command in dir; returns its exit status, standard output in *out when given.
int run_in(const std::string &dir, const std::string &command, std::string *out = nullptr);
Bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
void write_file(const std::string &path, const Bytes &data);

// The build tree's set of keys and self-signed certificates. For each name N below the
// directory holds N.key (PEM private key), N.key.der (DER), N.pem (certificate) and N.der.
//   rsa, rsa_other         RSA 2048 (rsa's certificate: CN rsa.example, SAN DNS:Rsa.Example.COM)
//   pss, pss_other         RSA-PSS 2048;  pss3072: RSA-PSS 3072
//   ec, ec_other           P-256 (ec's certificate: CN cn.example, SAN IP 127.0.0.1 only)
//   ec384                  P-384
//   dsa                    DSA 1024
//   noext                  a version 1 certificate (no extensions) of the ec key; no .key files
//   ext                    a certificate of the ec key with critical basicConstraints CA:TRUE,
//                          keyUsage and 1.2.3.4.5.6 = UTF8String "q8z-ext"; no .key files
const std::string &pki_dir();
std::string pki_file(const std::string &name);

// Parses a DER private key / a certificate's public key into a key object (asserts success).
void load_private_key(const std::string &name, q8z_pkey *key);
q8z_pkey_type load_public_key(const std::string &name, q8z_pkey *key);

// A key object over an EVP_PKEY (the object takes ownership).
void wrap_evp_key(EVP_PKEY *evp, q8z_pkey *key);

// A blob the library allocates (a shared secret), freed with the holder.
struct OwnedBlob {
    q8z_blob blob{};
    ~OwnedBlob() {
        if (blob.allocated != 0) q8z_free(&blob);
    }
    Bytes bytes() const { return Bytes(blob.data, blob.data + blob.size); }
};

// A growable output stuffer, freed with the holder.
struct OutStuffer {
    q8z_stuffer s{};
    OutStuffer() { EXPECT_EQ(q8z_stuffer_growable_alloc(&s, 16), 0); }
    ~OutStuffer() { q8z_stuffer_free(&s); }
    Bytes unread() const { return Bytes(s.blob.data + s.read_cursor, s.blob.data + s.write_cursor); }
};

}  // namespace q8z_test
